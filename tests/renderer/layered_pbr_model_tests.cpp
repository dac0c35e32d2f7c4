// The layered material model: lobe mask and slot gates, the sanitised factors and the uniform's
// bytes, the CPU port of the closed forms against the WGSL file on the device, the sheen table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/materials/layered_pbr_formulas.hpp"
#include "engine/renderer/materials/layered_pbr_model.hpp"
#include "engine/renderer/materials/layered_pbr_resources.hpp"
#include "engine/renderer/path_tracer/layered_pbr_pt_resources.hpp"
#include "engine/renderer/scene/materials.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

using namespace shader_test;

// Starts from a default LayeredMaterialInputs, edits a few fields, and checks what the mask, gate,
// packing and path-tracer record functions derive from it. The closed forms are tested on the CPU
// against known limits and identities, and that port then serves as the reference for the same
// functions run in WGSL. Device tests go through run_compute, which returns caught validation
// errors as text, so results are read back only after an empty string. The sheen table follows the
// same order: its CPU values are pinned first, then two texels loaded from the created texture
// must equal them.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds a slot with state 1 and a source index that differs from the runtime id: bound_slot(4, 1)
// gives runtime id 4, source index 104 and texcoord set 1. The UV transform and rotation keep
// their defaults, so a test that needs others sets them afterwards.
LayeredTextureSlot bound_slot(uint32_t id, uint32_t set = 0) {
    LayeredTextureSlot s;
    s.state = 1;
    s.runtime_id = id;
    s.source_index = id + 100;
    s.texcoord = set;
    return s;
}

// One row of the gate table. edit is a plain function pointer, so the lambdas in the table must
// stay captureless to convert to it. It receives freshly defaulted inputs, and mask and gates are
// the results expected after the edit.
struct GateCase {
    const char* name;
    void (*edit)(LayeredMaterialInputs&);
    uint32_t mask;
    LayeredSlotFlags gates;
};

constexpr LayeredSlotFlags kNone{};
// Turns slot indices into a flag set. As the table below shows, slots 0 to 2 go with the coat, 3
// and 4 with specular, 5 and 6 with sheen, 7 with anisotropy, 8 and 9 with the film. flags({3, 4})
// therefore expects just the two specular slots open.
constexpr LayeredSlotFlags flags(std::initializer_list<int> on) {
    LayeredSlotFlags f{};
    for (int i : on) f[size_t(i)] = true;
    return f;
}

TEST(LayeredModel, LobeMaskAndSlotGates) {
    // Mask and gates are separate answers: an IOR of 1.45 with specular factor 0 keeps the
    // specular lobe but opens no slot. Bad numbers also differ by field, since a NaN IOR counts as
    // changed and turns its lobe on, while a NaN or infinite coat factor leaves the lobe off.
    const GateCase cases[] = {
        {"defaults", [](LayeredMaterialInputs&) {}, 0, kNone},
        {"coat gate off keeps factor out", [](LayeredMaterialInputs& m) { m.clearcoat_factor = 0.8f; }, 0, kNone},
        {"coat", [](LayeredMaterialInputs& m) { m.clearcoat_present = 1, m.clearcoat_factor = 0.8f; }, kLobeClearcoat,
         flags({0, 1, 2})},
        {"coat factor NaN", [](LayeredMaterialInputs& m) { m.clearcoat_present = 1, m.clearcoat_factor = kNaN; }, 0,
         kNone},
        {"coat factor inf", [](LayeredMaterialInputs& m) { m.clearcoat_present = 1, m.clearcoat_factor = kInf; }, 0,
         kNone},
        {"IOR 1.45", [](LayeredMaterialInputs& m) { m.ior = 1.45f; }, kLobeSpecular, flags({3, 4})},
        {"IOR NaN counts as different", [](LayeredMaterialInputs& m) { m.ior = kNaN; }, kLobeSpecular, flags({3, 4})},
        {"IOR 1.45 with specular factor 0", [](LayeredMaterialInputs& m) { m.ior = 1.45f, m.specular_factor = 0.0f; },
         kLobeSpecular, kNone},
        {"lone specular-colour texture", [](LayeredMaterialInputs& m) { m.slots[4] = bound_slot(3); }, kLobeSpecular,
         flags({3, 4})},
        {"sheen black", [](LayeredMaterialInputs& m) { m.sheen_present = 1; }, 0, kNone},
        {"sheen NaN channel", [](LayeredMaterialInputs& m) { m.sheen_present = 1, m.sheen_color[0] = kNaN; }, 0, kNone},
        {"sheen", [](LayeredMaterialInputs& m) { m.sheen_present = 1, m.sheen_color[2] = 0.3f; }, kLobeSheen,
         flags({5, 6})},
        {"anisotropy", [](LayeredMaterialInputs& m) { m.anisotropy_present = 1, m.anisotropy_strength = 0.5f; },
         kLobeAnisotropy, flags({7})},
        {"anisotropy -inf", [](LayeredMaterialInputs& m) { m.anisotropy_present = 1, m.anisotropy_strength = -kInf; },
         0, kNone},
        {"film", [](LayeredMaterialInputs& m) { m.iridescence_present = 1, m.iridescence_factor = 1.0f; },
         kLobeIridescence, flags({8, 9})},
        {"film thickness 0/0 without texture",
         [](LayeredMaterialInputs& m) {
             m.iridescence_present = 1, m.iridescence_factor = 1.0f;
             // With both bounds at 0 and no texture the film has no thickness, so the lobe stays
             // off although its factor is 1. This matches the ThinFilm test, where a thickness of
             // 0 gives plain Schlick.
             m.iridescence_thickness_min = m.iridescence_thickness_max = 0.0f;
         },
         0, kNone},
        {"film thickness (100, 0) with a thickness texture",
         [](LayeredMaterialInputs& m) {
             // Only the maximum is zeroed; the minimum keeps its default, 100 by the case name.
             // With a thickness texture bound, that non-zero minimum is enough to keep the lobe,
             // so a test of the maximum alone would wrongly drop it.
             m.iridescence_present = 1, m.iridescence_factor = 1.0f, m.iridescence_thickness_max = 0.0f;
             m.slots[9] = bound_slot(2);
         },
         kLobeIridescence, flags({8, 9})},
        {"film thickness (0, 0) with a thickness texture",
         [](LayeredMaterialInputs& m) {
             m.iridescence_present = 1, m.iridescence_factor = 1.0f;
             // A texture cannot bring back a film whose two bounds are both 0, because every value
             // between them is 0 as well. The bound slot must not switch the lobe on by itself.
             m.iridescence_thickness_min = m.iridescence_thickness_max = 0.0f;
             m.slots[9] = bound_slot(2);
         },
         0, kNone},
        {"film bound NaN",
         [](LayeredMaterialInputs& m) {
             // One NaN bound drops the whole lobe, even though the factor is 1 and the maximum is
             // left at its default.
             m.iridescence_present = 1, m.iridescence_factor = 1.0f, m.iridescence_thickness_min = kNaN;
         },
         0, kNone},
        {"film min > max",
         [](LayeredMaterialInputs& m) {
             m.iridescence_present = 1, m.iridescence_factor = 1.0f;
             // Reversed bounds are valid input: 500 to 100 keeps the lobe and both film slots
             // open. A check that demanded min <= max would break this case.
             m.iridescence_thickness_min = 500.0f, m.iridescence_thickness_max = 100.0f;
         },
         kLobeIridescence, flags({8, 9})},
    };
    for (const GateCase& c : cases) {
        // The inputs are rebuilt for each case, so an edit such as a bound slot cannot leak into
        // the next row.
        LayeredMaterialInputs m;
        c.edit(m);
        EXPECT_EQ(layered_lobe_mask(m), c.mask) << c.name;
        EXPECT_EQ(material_uses_layered_pbr(m), c.mask != 0) << c.name;
        // The path tracer's record carries the lobe mask in header[1]. Comparing it with the same
        // expected value keeps the two renderers from disagreeing on which lobes a material has.
        EXPECT_EQ(layered_material_record(m).header[1], c.mask) << c.name;
        EXPECT_EQ(layered_slot_gates(m), c.gates) << c.name;
    }
}

// Reads a value at a raw byte offset instead of through a field name, so a reordered or padded
// struct fails the test even when the C++ fields still hold the right numbers. The memcpy avoids
// alignment and aliasing trouble; T must be trivially copyable.
template <class T>
T read_at(const LayeredPbrFactors& f, size_t offset) {
    T v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(&f) + offset, sizeof v);
    return v;
}
using Vec4 = std::array<float, 4>;

TEST(LayeredModel, PackedBytesAtTheirOffsets) {
    LayeredMaterialInputs m;
    // The inputs mix values in and out of range to show which factors are clamped and how. The
    // coat factor 1.5 packs as 1, while the normal scale 2 passes through unchanged.
    m.clearcoat_present = 1, m.clearcoat_factor = 1.5f, m.clearcoat_roughness = 0.25f, m.clearcoat_normal_scale = 2.0f;
    // Specular colour is limited from below only: 2.0 survives and -1.0 becomes 0. The sheen
    // colour set next is also capped at 1, so its 1.5 packs as 1.
    m.ior = 1.6f, m.specular_factor = 0.5f, m.specular_color[0] = 2.0f, m.specular_color[1] = -1.0f;
    m.sheen_present = 1, m.sheen_color[0] = 0.5f, m.sheen_color[1] = 1.5f, m.sheen_roughness = 0.75f;
    m.anisotropy_present = 1, m.anisotropy_strength = 0.5f, m.anisotropy_rotation = 1.0f;
    // A film IOR of 0.5 is raised to 1, and the minimum thickness of -5 on the next line is raised
    // to 0.
    m.iridescence_present = 1, m.iridescence_factor = 0.5f, m.iridescence_ior = 0.5f;
    m.iridescence_thickness_min = -5.0f, m.iridescence_thickness_max = 300.0f;
    m.slots[2] = bound_slot(4, 1);
    m.slots[2].uv_transform[0] = 0.25f, m.slots[2].uv_transform[3] = 3.0f, m.slots[2].rotation = 0.5f;
    m.slots[6] = bound_slot(7);
    m.slots[6].state = 0;  // present, no runtime texture: its transform packs, not usable
    m.slots[6].uv_transform[2] = 2.0f;
    m.slots[7].uv_transform[0] = 9.0f;  // absent: its authored transform is ignored
    // Usability is passed in by the caller and not worked out from the slot state by the packer.
    // Here only slot 2 is marked, so its last lane packs 1 and the last lane of slot 6 packs 0.
    LayeredSlotFlags usable{};
    usable[2] = true;

    const LayeredPbrFactors f = layered_factors_pack(m, usable);
    // The 400 bytes are five vec4 of factors (80 bytes) and ten slots of two vec4 each (320
    // bytes). Slot k starts at 80 + 32 * k, so slot 2 sits at 144 and 160, and slot 9 ends exactly
    // at 400.
    ASSERT_EQ(sizeof f, 400u);
    EXPECT_EQ(read_at<Vec4>(f, 0), (Vec4{1.0f, 0.25f, 2.0f, 1.6f}));
    EXPECT_EQ(read_at<Vec4>(f, 16), (Vec4{2.0f, 0.0f, 1.0f, 0.5f}));
    EXPECT_EQ(read_at<Vec4>(f, 32), (Vec4{0.5f, 1.0f, 0.0f, 0.75f}));
    // The rotation is stored as its cosine and sine and not as an angle; the slot rotations below
    // are packed the same way.
    EXPECT_EQ(read_at<Vec4>(f, 48), (Vec4{0.5f, std::cos(1.0f), std::sin(1.0f), 0.0f}));
    EXPECT_EQ(read_at<Vec4>(f, 64), (Vec4{0.5f, 1.0f, 0.0f, 300.0f}));
    EXPECT_EQ(read_at<Vec4>(f, 80 + 32 * 2), (Vec4{0.25f, 0.0f, 1.0f, 3.0f}));
    // The second vec4 of a slot holds the cosine and sine of the rotation, the texcoord set and
    // the usable flag. Slot 2 was bound with set 1 and marked usable, hence the two trailing ones.
    EXPECT_EQ(read_at<Vec4>(f, 96 + 32 * 2), (Vec4{std::cos(0.5f), std::sin(0.5f), 1.0f, 1.0f}));
    EXPECT_EQ(read_at<Vec4>(f, 80 + 32 * 6), (Vec4{0.0f, 0.0f, 2.0f, 1.0f}));
    EXPECT_EQ(read_at<Vec4>(f, 96 + 32 * 6), (Vec4{1.0f, 0.0f, 0.0f, 0.0f}));
    // Slots left absent pack an identity transform: offset 0, scale 1, rotation 0. Slot 7 is the
    // telling one, since its authored 9.0 must not show up.
    for (int k : {0, 7, 9}) {
        EXPECT_EQ(read_at<Vec4>(f, 80 + 32 * size_t(k)), (Vec4{0.0f, 0.0f, 1.0f, 1.0f})) << k;
        EXPECT_EQ(read_at<Vec4>(f, 96 + 32 * size_t(k)), (Vec4{1.0f, 0.0f, 0.0f, 0.0f})) << k;
    }
}

TEST(LayeredModel, GatedOffLobesPackZeroFactors) {
    LayeredMaterialInputs m;
    m.ior = 1.4f;  // layered through the specular lobe only
    // These factors are all non-zero, but their present flags stay at the default of 0. The packer
    // must apply the flags itself, otherwise a lobe missing from the mask would still bring a
    // non-zero factor to the shader.
    m.clearcoat_factor = 0.8f, m.sheen_color[0] = 1.0f, m.anisotropy_strength = 1.0f, m.iridescence_factor = 1.0f;
    const LayeredPbrFactors f = layered_factors_pack(m, {});
    EXPECT_EQ(f.clearcoat_ior[0], 0.0f);
    EXPECT_EQ((Vec4{f.sheen[0], f.sheen[1], f.sheen[2], 0.0f}), (Vec4{0, 0, 0, 0}));
    EXPECT_EQ(f.anisotropy[0], 0.0f);
    EXPECT_EQ(f.iridescence[0], 0.0f);
    EXPECT_EQ(f.clearcoat_ior[3], 1.4f);
}

// Every factor, bound and transform non-finite or negative: every lane finite and in range, and
// the path tracer's record carries the same sanitised values.
TEST(LayeredModel, NonFiniteInputIsSanitisedNeverPacked) {
    for (float bad : {kNaN, kInf, -kInf, -3.0f}) {
        LayeredMaterialInputs m;
        // The four present flags are on so that the bad values get past the gates. With a lobe
        // gated off its factor would pack as 0 and the test would prove nothing about sanitising.
        m.clearcoat_present = m.sheen_present = m.anisotropy_present = m.iridescence_present = 1;
        float* factors[] = {&m.clearcoat_factor,
                            &m.clearcoat_roughness,
                            &m.clearcoat_normal_scale,
                            &m.specular_factor,
                            &m.specular_color[0],
                            &m.ior,
                            &m.sheen_color[1],
                            &m.sheen_roughness,
                            &m.anisotropy_strength,
                            &m.anisotropy_rotation,
                            &m.iridescence_factor,
                            &m.iridescence_ior,
                            &m.iridescence_thickness_min,
                            &m.iridescence_thickness_max};
        for (float* v : factors) *v = bad;
        for (LayeredTextureSlot& s : m.slots) {
            // The slot is bound first and spoiled afterwards, because an absent slot packs an
            // identity transform and would hide the bad numbers.
            s = bound_slot(1);
            for (float& t : s.uv_transform) t = bad;
            s.rotation = bad;
        }
        LayeredSlotFlags all{};
        all.fill(true);
        const LayeredPbrFactors f = layered_factors_pack(m, all);
        const float* lanes = reinterpret_cast<const float*>(&f);
        // 100 lanes of 4 bytes cover the whole 400-byte struct, slot transforms included. The
        // ASSERT stops at the first bad lane, and the message names the input that caused it.
        for (size_t i = 0; i < 100; ++i) ASSERT_TRUE(std::isfinite(lanes[i])) << "lane " << i << " for " << bad;
        const float ior = f.clearcoat_ior[3];
        // A non-finite IOR falls back to 1.5, while a finite negative one is clamped to 0. The two
        // must not be merged: an IOR of 0 gives an F0 of 1, a full mirror, whereas 1.5 gives 0.04.
        EXPECT_TRUE(std::isnan(bad) || std::isinf(bad) ? ior == 1.5f : ior == 0.0f) << bad;
        EXPECT_GE(f.iridescence[1], 1.0f);
        EXPECT_GE(f.iridescence[2], 0.0f);
        EXPECT_GE(f.specular[0], 0.0f);

        // The record is built straight from the inputs, not from f, so these comparisons catch a
        // sanitising rule that was changed for one renderer and not for the other.
        const PtLayeredMaterial r = layered_material_record(m);
        EXPECT_EQ(r.clearcoat_ior[1], f.clearcoat_ior[1]) << bad;
        EXPECT_EQ(r.clearcoat_ior[3], f.clearcoat_ior[3]) << bad;
        EXPECT_EQ(r.iridescence[2], f.iridescence[2]) << bad;
        EXPECT_EQ(r.specular[0], f.specular[0]) << bad;
    }
}

// ---- the CPU port ----

float isotropic_ggx_d(float n_dot_h, float alpha) {
    const float a2 = alpha * alpha;
    const float d = n_dot_h * n_dot_h * (a2 - 1.0f) + 1.0f;
    return a2 / (3.14159265f * d * d);
}
// Height-correlated Smith visibility with the 1 / (4 n.l n.v) of the specular BRDF already folded
// in, which is why the numerator is 0.5 and no masking term is returned alone. Both cosines at 0
// would divide by 0, so callers must pass directions above the surface.
float isotropic_smith_v(float n_dot_l, float n_dot_v, float alpha) {
    const float a2 = alpha * alpha;
    const float gv = n_dot_l * std::sqrt(n_dot_v * n_dot_v * (1.0f - a2) + a2);
    const float gl = n_dot_v * std::sqrt(n_dot_l * n_dot_l * (1.0f - a2) + a2);
    return 0.5f / (gv + gl);
}

TEST(LayeredFormulas, FresnelAndIorEdges) {
    // An IOR of 0 is a special value meaning full reflection, and 0.8 shows that other values
    // below 1 give 0 and not the 0.012 of the plain formula. At 1.5 the formula gives (0.5 /
    // 2.5)^2 = 0.04.
    EXPECT_EQ(layered_ior_f0(0.0f), 1.0f);
    EXPECT_EQ(layered_ior_f0(0.8f), 0.0f);
    EXPECT_NEAR(layered_ior_f0(1.5f), 0.04f, 1e-6f);
    const LayeredRgb f0 = {0.04f, 0.5f, 0.9f};
    // The round trip goes through an IOR relative to an outside medium of 1. For 0.04 it is (1 +
    // 0.2) / (1 - 0.2) = 1.5, which maps back to 0.04.
    const LayeredRgb back = layered_ior_to_fresnel0(layered_fresnel0_to_ior(f0), 1.0f);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(back[c], f0[c], 1e-5f) << c;
    EXPECT_EQ(layered_fresnel_schlick_f90(1.0f, f0, 0.3f), f0);
    EXPECT_EQ(layered_fresnel_schlick_f90(0.0f, f0, 0.3f), (LayeredRgb{0.3f, 0.3f, 0.3f}));
}

TEST(LayeredFormulas, ThinFilm) {
    // A film below the outside medium reflects totally where cos^2 theta2 < 0, not at normal incidence.
    EXPECT_EQ(layered_eval_iridescence(1.5f, 1.2f, 0.2f, 400.0f, {0.04f, 0.04f, 0.04f}), (LayeredRgb{1, 1, 1}));
    // With outside 1.5 and film 1.2, a cosine of 0.2 gives sin^2 theta2 = 1.5625 * 0.96 = 1.5, so
    // cos^2 theta2 is -0.5 and the reflection is total. At a cosine of 1 the sine is 0 and light
    // enters the film.
    EXPECT_NE(layered_eval_iridescence(1.5f, 1.2f, 1.0f, 400.0f, {0.04f, 0.04f, 0.04f}), (LayeredRgb{1, 1, 1}));
    // A 400 nm film over a grey base tints it: the channels part by more than 0.1.
    const LayeredRgb film = layered_eval_iridescence(1.0f, 1.3f, 0.8f, 400.0f, {0.5f, 0.5f, 0.5f});
    EXPECT_GT(std::max({film[0], film[1], film[2]}) - std::min({film[0], film[1], film[2]}), 0.1f);
    // Zero thickness switches the film off: plain Schlick.
    const LayeredRgb f0 = {0.04f, 0.04f, 0.04f};
    // The equality is exact, so zero thickness has to take the Schlick result itself and not a
    // film result that merely comes close. The check after the loop shows that 400 nm does change
    // it.
    for (float cos_theta : {0.1f, 0.5f, 1.0f})
        EXPECT_EQ(layered_dielectric_fresnel(cos_theta, f0, 1.0f, 1.0f, 1.3f, 0.0f),
                  layered_fresnel_schlick_f90(cos_theta, f0, 1.0f))
            << cos_theta;
    EXPECT_NE(layered_dielectric_fresnel(0.5f, f0, 1.0f, 1.0f, 1.3f, 400.0f),
              layered_fresnel_schlick_f90(0.5f, f0, 1.0f));
}

TEST(LayeredFormulas, SheenTermsAreContinuousAndNormalised) {
    for (float alpha : {1e-4f, 0.25f, 1.0f}) {
        // The fit changes branch at a cosine of 0.5, so it is sampled just on either side. A ratio
        // is used because the size of lambda varies with alpha.
        const float below = layered_sheen_lambda(0.5f - 1e-4f, alpha),
                    above = layered_sheen_lambda(0.5f + 1e-4f, alpha);
        EXPECT_NEAR(below / above, 1.0f, 2e-3f) << alpha;
        EXPECT_EQ(layered_sheen_lambda(-0.3f, alpha), layered_sheen_lambda(0.3f, alpha));
    }
    // The distribution integrates to 1 against the cosine.
    for (float r : {0.3f, 0.7f, 1.0f}) {
        // Midpoint sum of 2 pi D(u) u du over the hemisphere, with u the cosine. The half-step
        // offset keeps u off both ends, and summing in double keeps the rounding of 20000
        // additions far below the 2e-3 tolerance.
        double sum = 0.0;
        const int n = 20000;
        for (int i = 0; i < n; ++i) {
            const double u = (i + 0.5) / n;
            sum += layered_sheen_distribution(float(u), r) * u * 2.0 * 3.14159265358979 / n;
        }
        EXPECT_NEAR(sum, 1.0, 2e-3) << r;
    }
    // Both cosines at 0 make the usual 1 / (4 n.l n.v) a division by zero, so the function has to
    // guard its denominator.
    EXPECT_TRUE(std::isfinite(layered_sheen_visibility(0.0f, 0.0f, 0.5f)));
}

TEST(LayeredFormulas, AnisotropicGgxReducesToIsotropic) {
    const float alpha = 0.3f;
    // Half vector and directions in a frame (t, b, n).
    const float h[3] = {0.3f, 0.2f, std::sqrt(1.0f - 0.13f)};
    const float v[3] = {0.5f, -0.1f, std::sqrt(1.0f - 0.26f)};
    const float l[3] = {-0.4f, 0.3f, std::sqrt(1.0f - 0.25f)};
    EXPECT_NEAR(layered_d_ggx_anisotropic(h[2], h[0], h[1], alpha, alpha), isotropic_ggx_d(h[2], alpha), 1e-4f);
    EXPECT_NEAR(layered_v_ggx_anisotropic(l[2], v[2], v[0], v[1], l[0], l[1], alpha, alpha),
                isotropic_smith_v(l[2], v[2], alpha), 1e-5f);
    // Stretching along t widens the lobe along t.
    EXPECT_LT(layered_d_ggx_anisotropic(0.95f, 0.3f, 0.0f, 0.1f, 0.1f),
              layered_d_ggx_anisotropic(0.95f, 0.3f, 0.0f, 0.6f, 0.1f));
}

// The WGSL closed forms on the device against the CPU port.
class LayeredFormulasGpu : public ShaderGpuTest {
public:
    using ShaderGpuTest::validation_error;
};

// Runs one workgroup of `code`'s "main" with group 0 bound to `entries`; "" when nothing was caught.
std::string run_compute(LayeredFormulasGpu& t, const gpu::Device& d, const std::string& code,
                        std::vector<gpu::BindGroupEntry> entries) {
    // The lambda spans creation, encoding and submission, so an error raised at any of these steps
    // ends up in the returned string. The bind group layout comes from the pipeline, so entries
    // must match the group 0 bindings that the shader really uses.
    return t.validation_error([&] {
        gpu::ShaderModule m = d.create_shader_module({.label = "layered compute", .code = code});
        gpu::ComputePipeline p =
            d.create_compute_pipeline({.label = "layered compute", .module = m, .entry_point = "main"});
        gpu::BindGroup bg = d.create_bind_group(
            {.label = "layered compute", .layout = p.get_bind_group_layout(0), .entries = std::move(entries)});
        auto enc = d.create_command_encoder({.label = "layered compute"});
        auto pass = enc.begin_compute_pass();
        pass.set_pipeline(p);
        pass.set_bind_group(0, bg);
        pass.dispatch_workgroups(1);
        pass.end();
        d.queue().submit(enc.finish());
    });
}

TEST_F(LayeredFormulasGpu, WgslMatchesTheCpuPort) {
    struct In {
        float outside, film_ior, cos_theta, thickness;
    };
    // The rows aim at branches as well as ordinary values: the third is total reflection (film 1.2
    // under 1.5), the fourth a film of almost no thickness, the fifth none at all. Thickness also
    // drives the sheen roughness as thickness / 800, so 0 and 800 reach the ends 0 and 1.
    const In inputs[] = {{1.0f, 1.3f, 0.9f, 400.0f}, {1.0f, 1.8f, 0.4f, 250.0f}, {1.5f, 1.2f, 0.2f, 300.0f},
                         {1.33f, 1.5f, 0.7f, 0.02f}, {1.0f, 1.3f, 1.0f, 0.0f},   {1.0f, 2.0f, 0.05f, 800.0f}};
    // This count is repeated by hand in the WGSL as the input array size, the workgroup size and,
    // doubled, the output array size. Change them together, since run_compute dispatches one
    // workgroup and each invocation handles one row.
    constexpr uint32_t n = 6;
    std::string code = std::string(layered_pbr_common_wgsl()) + R"(
@group(0) @binding(0) var<storage, read> inputs: array<vec4<f32>, 6>;
@group(0) @binding(1) var<storage, read_write> out: array<vec4<f32>, 12>;
@compute @workgroup_size(6)
fn main(@builtin(local_invocation_index) i: u32) {
    let p = inputs[i];
    out[i * 2u] = vec4<f32>(layered_eval_iridescence(p.x, p.y, p.z, p.w, vec3<f32>(0.04, 0.3, 0.9)),
                            layered_ior_f0(p.y));
    out[i * 2u + 1u] = vec4<f32>(layered_sheen_distribution(p.z, p.w / 800.0),
                                 layered_sheen_visibility(p.z, 0.5, p.w / 800.0 + 0.05),
                                 layered_d_ggx_anisotropic(p.z, 0.2, 0.1, p.y / 4.0, 0.2),
                                 layered_v_ggx_anisotropic(p.z, 0.6, 0.3, 0.1, -0.2, 0.4, p.y / 4.0, 0.2));
}
)";
    const gpu::Device& d = device();
    gpu::Buffer in = d.create_buffer({.label = "layered formulas in",
                                      .size = sizeof inputs,
                                      .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst});
    d.queue().write_buffer(in, 0, inputs, sizeof inputs);
    // Each row yields two vec4, or 32 bytes, so the buffer holds 192 bytes, read below as 48
    // floats.
    gpu::Buffer out = d.create_buffer({.label = "layered formulas out",
                                       .size = n * 32,
                                       .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc});
    const std::string err = run_compute(*this, d, code, {{.binding = 0, .buffer = in}, {.binding = 1, .buffer = out}});
    ASSERT_EQ(err, "");
    const std::vector<uint8_t> bytes = read_buffer(out);
    std::vector<float> v(n * 8);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    // The tolerance is 2e-3 absolute for values up to 1 and relative above that, so an expected 50
    // may be off by 0.1. A NaN from the device fails, because the comparison is then false.
    auto near = [](float gpu_value, float cpu_value) {
        return std::abs(gpu_value - cpu_value) <= 2e-3f * std::max(1.0f, std::abs(cpu_value));
    };
    for (uint32_t i = 0; i < n; ++i) {
        const In& p = inputs[i];
        const LayeredRgb film =
            layered_eval_iridescence(p.outside, p.film_ior, p.cos_theta, p.thickness, {0.04f, 0.3f, 0.9f});
        // The order must follow the two vec4 the shader writes, and the constants must equal those
        // in the WGSL text: the base colour, the 0.05 roughness offset and the direction
        // components.
        const float expect[8] = {
            film[0],
            film[1],
            film[2],
            layered_ior_f0(p.film_ior),
            layered_sheen_distribution(p.cos_theta, p.thickness / 800.0f),
            layered_sheen_visibility(p.cos_theta, 0.5f, p.thickness / 800.0f + 0.05f),
            layered_d_ggx_anisotropic(p.cos_theta, 0.2f, 0.1f, p.film_ior / 4.0f, 0.2f),
            layered_v_ggx_anisotropic(p.cos_theta, 0.6f, 0.3f, 0.1f, -0.2f, 0.4f, p.film_ior / 4.0f, 0.2f)};
        for (int k = 0; k < 8; ++k) EXPECT_PRED2(near, v[i * 8 + k], expect[k]) << "input " << i << " lane " << k;
    }
}

// ---- the sheen table ----

TEST(LayeredSheenTable, TellingValues) {
    struct Texel {
        uint32_t x, y;
        float value, tolerance;
    };
    const Texel texels[] = {
        {32, 127, 0.5309f, 0.002f}, {64, 127, 0.3539f, 0.002f}, {127, 127, 0.1643f, 0.002f},
        {127, 64, 0.0287f, 0.002f}, {0, 0, 1.0f, 0.002f},       {1, 0, 0.7887f, 0.002f},
        {2, 0, 0.0289f, 0.002f},    {0, 127, 0.9414f, 0.015f},  {3, 0, 0.0015f, 0.015f},
    };
    for (const Texel& t : texels)
        EXPECT_NEAR(sheen_albedo_lut_texel(t.x, t.y), t.value, t.tolerance) << t.x << "," << t.y;
    // Row 0 drops steeply, from 1.0 through 0.7887 and 0.0289 to 0.0015 at x = 3, and has to stay
    // near 0 from there on.
    for (uint32_t x = 4; x < k_sheen_lut_size; ++x) ASSERT_LT(sheen_albedo_lut_texel(x, 0), 0.002f) << x;
    // 128 * 128 texels of 2 bytes each, in line with the R16Float format checked below.
    EXPECT_EQ(sheen_albedo_lut_bytes().size(), 32768u);
    for (uint32_t y = 0; y < k_sheen_lut_size; ++y)
        for (uint32_t x = 0; x < k_sheen_lut_size; ++x) {
            const float e = sheen_albedo_lut_texel(x, y);
            // Written as a positive range test so that a NaN texel fails too.
            ASSERT_TRUE(e >= 0.0f && e <= 1.0f) << x << "," << y;
        }
}

TEST_F(LayeredFormulasGpu, SheenTableIsCreatedOnce) {
    Renderer r;
    r.device = device();
    r.queue = device().queue();
    EXPECT_EQ(sheen_albedo_lut_view(r), nullptr);
    ASSERT_EQ(validation_error([&] { sheen_albedo_lut_create(r); }), "");
    ASSERT_NE(sheen_albedo_lut_view(r), nullptr);
    // The pointer is kept across the second create call, which must leave the existing view in
    // place. It is dereferenced again for the bind group further down.
    const gpu::TextureView* first = sheen_albedo_lut_view(r);
    sheen_albedo_lut_create(r);
    EXPECT_EQ(sheen_albedo_lut_view(r), first);
    const gpu::Texture& t = r.layered->sheen_lut.texture;
    EXPECT_EQ(t.label(), "scene_sheen_albedo_lut");
    EXPECT_EQ(t.format(), gpu::TextureFormat::R16Float);
    // The texture is not a copy source: load two texels in a shader.
    const std::string code = R"(
@group(0) @binding(0) var lut: texture_2d<f32>;
@group(0) @binding(1) var<storage, read_write> out: array<f32, 2>;
@compute @workgroup_size(1)
fn main() {
    out[0] = textureLoad(lut, vec2<i32>(64, 127), 0).r;
    out[1] = textureLoad(lut, vec2<i32>(1, 0), 0).r;
}
)";
    const gpu::Device& d = device();
    gpu::Buffer out = d.create_buffer(
        {.label = "sheen texels", .size = 8, .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc});
    ASSERT_EQ(run_compute(*this, d, code, {{.binding = 0, .texture_view = *first}, {.binding = 1, .buffer = out}}), "");
    float v[2];
    std::memcpy(v, read_buffer(out).data(), 8);
    // Exact equality works because widening a half float loses nothing, so sheen_albedo_lut_texel
    // must return the value already rounded to half precision. Texel (1, 0) also differs strongly
    // from (0, 1) in a swapped table, so mixed-up axes would show.
    EXPECT_EQ(v[0], sheen_albedo_lut_texel(64, 127));
    EXPECT_EQ(v[1], sheen_albedo_lut_texel(1, 0));
}

}  // namespace
}  // namespace alder
