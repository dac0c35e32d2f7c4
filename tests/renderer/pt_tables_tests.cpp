// The ray scene: GI instance records, layered material records, megabuffers, skinning and the
// acceleration structures of the accel_rebuild pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>

#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/gi/embedded_wgsl.hpp"
#include "engine/renderer/path_tracer/embedded_wgsl.hpp"
#include "engine/renderer/path_tracer/layered_pbr_pt_resources.hpp"
#include "engine/renderer/path_tracer/pt_geometry.hpp"
#include "engine/renderer/path_tracer/pt_layered.hpp"
#include "engine/renderer/path_tracer/pt_pass.hpp"
#include "platform/gpu/wgsl/wgsl.hpp"
#include "scene_fixture.hpp"

namespace alder {
namespace {

using scene_test::quad;
using scene_test::quad_node;
using scene_test::vertex;

// ---- layouts against the translator ----

uint64_t wgsl_element_size(std::string_view type, std::string_view declarations) {
    // Wraps the record type in a tiny compute shader so that the translator, not a hand count,
    // gives its stride. The call to arrayLength(&x) matters: a binding that main never uses is not
    // part of the entry point's interface, and the search below would not find x.
    const std::string text = std::string(declarations) + "\n@group(0) @binding(0) var<storage, read> x: array<" +
                             std::string(type) + ">;\n@group(0) @binding(1) var<storage, read_write> n: u32;\n"
                             "@compute @workgroup_size(1) fn main() { n = arrayLength(&x); }\n";
    auto t = wgsl::translate(text, "layout", "main");
    if (!t) {
        // Returning 0 after the failure also makes the caller's comparison fail, since no C++
        // struct has a size of 0.
        ADD_FAILURE() << t.error.text();
        return 0;
    }
    // The minimum binding size of a runtime-sized array counts one element, so for x it equals the
    // stride of the record, trailing padding included.
    for (const wgsl::Binding& b : t->info.bindings)
        if (b.name == "x") return b.min_binding_size;
    ADD_FAILURE() << type << ": " << t->info.bindings.size() << " bindings";
    return 0;
}

// Guards the byte copies between C++ and the shaders: each record is memcpy'd or uploaded as it
// stands, so a field added on one side alone would shift every later array element.
TEST(PtRecords, LayoutsMatchTheShaderDeclarations) {
    const struct {
        const char* type;
        uint64_t bytes;
    } cases[] = {{"PtParams", sizeof(PtParams)},
                 {"InstanceGiData", sizeof(InstanceGiData)},
                 {"PtLayeredMaterial", sizeof(PtLayeredMaterial)},
                 {"PtLayeredTexture", sizeof(PtTextureRecord)},
                 {"PtClearcoatTexture", sizeof(PtTextureRecord)},
                 {"PtSheenTexture", sizeof(PtTextureRecord)},
                 {"PtIridescenceTexture", sizeof(PtTextureRecord)},
                 {"PtAnisotropyTexture", sizeof(PtTextureRecord)},
                 {"PtClearcoatNormalTexture", sizeof(PtClearcoatNormalTexture)}};
    for (const auto& c : cases) {
        // InstanceGiData is declared in the GI shader text, the other records in pt_records; the
        // wrong text would leave the type undeclared and the translation would fail.
        const std::string_view text = std::string_view(c.type) == "InstanceGiData" ? gi_wgsl::gi_instance : pt_wgsl::pt_records;
        EXPECT_EQ(wgsl_element_size(c.type, text), c.bytes) << c.type;
    }
    // Comparing the two sides would still pass if both changed together, so the sizes are pinned
    // as numbers too. Tests further down use 144 and 96 as plain byte strides and need changing
    // along with these.
    EXPECT_EQ(sizeof(InstanceGiData), 144u);
    EXPECT_EQ(sizeof(PtLayeredMaterial), 96u);
    EXPECT_EQ(sizeof(PtClearcoatNormalTexture), 48u);
    auto skin = wgsl::translate(pt_wgsl::pt_skin, "pt_skin_shader", "cs_skin");
    ASSERT_TRUE(skin);
    // Asserted rather than expected, because the next checks index binding 0. Its name is checked
    // as well, so that the size is known to belong to the parameter block and not to a reordered
    // neighbour.
    ASSERT_FALSE(skin->info.bindings.empty());
    EXPECT_EQ(skin->info.bindings[0].name, "sp");
    EXPECT_EQ(skin->info.bindings[0].min_binding_size, sizeof(SkinParams));
    EXPECT_EQ(skin->info.workgroup_size[0], 64u);
    auto atrous = wgsl::translate(pt_wgsl::pt_atrous, "pt_atrous_shader", "cs_mid");
    ASSERT_TRUE(atrous);
    ASSERT_FALSE(atrous->info.bindings.empty());
    EXPECT_EQ(atrous->info.bindings[0].name, "ap");
    EXPECT_EQ(atrous->info.bindings[0].min_binding_size, sizeof(AtrousParams));
}

// ---- transmission terms ----

TEST(PtRecords, TransmissionTermsFollowIorMetalnessAndAttenuation) {
    // The six results are the attenuation per colour channel in [0] to [2], the mix in [3], the
    // transmission in [4] and the share of light that is not reflected, 1 - F0, in [5].
    TransmissionInputs t;
    t.enabled = 1;
    t.transmission_factor = 0.5f;
    const Mat4f id = mat4_identity();
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // F0 is ((ior - 1) / (ior + 1))^2, so 1.5 gives (0.5 / 2.5)^2 = 0.04 and leaves 0.96. Infinity
    // and NaN fall back to 1.5. A value of 0.5 counts as 1, where F0 is 0 and everything passes.
    // Zero stands for an IOR of 1,000,000, which leaves about 0.000004.
    struct Case {
        float ior;
        float fresnel;
    } iors[] = {{0.0f, 1.0f - std::pow(999999.0f / 1000001.0f, 2.0f)}, {inf, 0.96f}, {nan, 0.96f}, {0.5f, 1.0f}, {1.5f, 0.96f}};
    for (const Case& c : iors) {
        t.ior = c.ior;
        const auto f = transmission_gi_factors(t, 0.0f, 1.0f, 0, id, true);
        EXPECT_NEAR(f[5], c.fresnel, 1e-5f) << c.ior;
        EXPECT_FLOAT_EQ(f[4], 0.5f);
    }
    t.ior = 0.0f;
    EXPECT_NEAR(transmission_gi_factors(t, 0.0f, 1.0f, 0, id, true)[5], 0.0f, 1e-5f) << "l = 1,000,000";
    // The neutral result: no tint, full mix and no transmission. Full metalness, the switched-off
    // feature and a NaN factor must all give exactly this, hence the comparison without a
    // tolerance.
    const std::array<float, 6> none{1, 1, 1, 1, 0, 0};
    EXPECT_EQ(transmission_gi_factors(t, 1.0f, 1.0f, 0, id, true), none) << "metalness 1";
    EXPECT_EQ(transmission_gi_factors(t, 0.0f, 1.0f, 0, id, false), none) << "transparent GI off";
    t.transmission_factor = nan;
    EXPECT_EQ(transmission_gi_factors(t, 0.0f, 1.0f, 0, id, true), none);
    // Attenuation over thickness x object scale; blend mode 2 takes the opacity as the mix.
    t.transmission_factor = 2.0f;
    t.ior = 1.5f;
    t.thickness_factor = 1.0f;
    t.attenuation_distance = 2.0f;
    t.attenuation_color[0] = 0.25f;
    t.attenuation_color[1] = 0.0f;
    t.attenuation_color[2] = 4.0f;
    Mat4f scaled = id;
    scaled[0] = scaled[5] = scaled[10] = 2.0f;
    // The scaled matrix doubles the thickness to 2, and 2 over the attenuation distance 2 gives
    // the exponent 1. Red stays 0.25, the zero green is raised to 0.000001 before the power, and
    // the blue of 4 is cut to 1. Opacity 0.4 becomes the mix.
    const auto f = transmission_gi_factors(t, 0.0f, 0.4f, 2, scaled, true);
    EXPECT_NEAR(f[0], std::pow(0.25f, 1.0f), 1e-6f);
    EXPECT_NEAR(f[1], std::pow(1e-6f, 1.0f), 1e-9f);
    EXPECT_FLOAT_EQ(f[2], 1.0f);
    EXPECT_FLOAT_EQ(f[3], 0.4f);
    EXPECT_FLOAT_EQ(f[4], 1.0f) << "min(1, T)";
    t.thickness_scale = -3.0f;  // a negative scale counts as 1
    // With the identity matrix the thickness is 1 x 1, so the exponent is 1 / 2 and red becomes
    // 0.5.
    EXPECT_NEAR(transmission_gi_factors(t, 0.0f, 1.0f, 0, id, true)[0], std::pow(0.25f, 0.5f), 1e-6f);
    t.thickness_scale = 0.0f;
    // Zero is kept as a scale, unlike a negative one: the exponent is 0 and the tint vanishes.
    EXPECT_FLOAT_EQ(transmission_gi_factors(t, 0.0f, 1.0f, 0, id, true)[0], 1.0f);
}

TEST(PtRecords, VertexUnitsJointPagesSkinWindowsAndTransforms) {
    // The unit is the smallest number of 96-byte vertices whose bytes are a multiple of the given
    // alignment: 8 x 96 = 768 = 3 x 256, and 2 x 96 = 192 = 3 x 64. An alignment of 0 gives 1,
    // which keeps the unit usable as a divisor.
    EXPECT_EQ(pt_vertex_unit(256), 8u);
    EXPECT_EQ(pt_vertex_unit(64), 2u);
    EXPECT_EQ(pt_vertex_unit(0), 1u);
    EXPECT_EQ(pt_vertex_unit(32), 1u);
    // A page holds 1024 joints, so 2050 = 2 x 1024 + 2 is joint 2 of page 2. The offset arrives as
    // a float: fractions are cut off, and NaN or a negative value goes to the first joint.
    const auto page = pt_joint_page_index(2050.0f);
    EXPECT_EQ(page[0], 2u);
    EXPECT_EQ(page[1], 2u);
    EXPECT_EQ(pt_joint_page_index(std::nanf("")), (std::array<uint64_t, 2>{0, 0}));
    EXPECT_EQ(pt_joint_page_index(-7.0f), (std::array<uint64_t, 2>{0, 0}));
    EXPECT_EQ(pt_joint_page_index(1023.9f), (std::array<uint64_t, 2>{0, 1023}));
    // A binding offset has to be aligned, so the window starts at the last multiple of 8 at or
    // before vertex 1003, which is 1000. The 3 vertices skipped over are reported in
    // first_in_window and added to the size: 3 + 100 = 103.
    const PtSkinBinding w = pt_skin_binding(1003, 100, 8);
    EXPECT_EQ(w.first_in_window, 3u);
    EXPECT_EQ(w.offset, 1000u * 96);
    EXPECT_EQ(w.size, 103u * 96);
    // Mat4f keeps its translation in elements 12 to 14, while the TLAS takes three rows of four,
    // so the x offset moves from index 12 to index 3.
    Mat4f m = mat4_identity();
    m[12] = 5.0f;
    EXPECT_EQ(pt_tlas_transform(m), (std::array<float, 12>{1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 0}));
}

TEST(PtRecords, DegenerateAndNonFiniteTrianglesAreLeftOutOfTheTracedLists) {
    // Vertices 0, 1 and 3 lie on the x axis and span no area, vertex 4 has no finite position, and
    // the list ends at index 4.
    std::vector<Vertex3D> v = {vertex(0, 0, 0), vertex(1, 0, 0), vertex(0, 1, 0), vertex(2, 0, 0),
                               vertex(std::nanf(""), 0, 0)};
    bool removed = false;
    EXPECT_EQ(pt_clean_triangles(v, {0, 1, 2}, removed), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_FALSE(removed);
    // Collinear, NaN vertex, index past the list: out; the good triangle keeps its order.
    EXPECT_EQ(pt_clean_triangles(v, {0, 1, 3, 0, 1, 4, 0, 1, 9, 2, 1, 0}, removed), (std::vector<uint32_t>{2, 1, 0}));
    EXPECT_TRUE(removed);
    // A repeated index has no area either. A list can lose all its triangles, so callers must be
    // ready for an empty result.
    EXPECT_TRUE(pt_clean_triangles(v, {0, 0, 0}, removed).empty());
}

// The digits are the shortest that read back as the same float, so 0.1f does not turn into
// 0.10000000149. The last value is 2^32 + 1, which a float cannot hold, so it shows that a double
// argument keeps its own precision.
TEST(PtRecords, FloatTextIsShortestWithoutExponent) {
    EXPECT_EQ(pt_float_text(300.0f), "300");
    EXPECT_EQ(pt_float_text(0.1f), "0.1");
    EXPECT_EQ(pt_float_text(-2.5f), "-2.5");
    EXPECT_EQ(pt_float_text(1e-7f), "0.0000001");
    EXPECT_EQ(pt_float_text(4294967297.0), "4294967297");
}

// ---- layered records ----

LayeredTextureSlot texture(uint32_t id, uint32_t set = 0) { return scene_test::texture_slot(id, set); }

// A lobe is on when its inputs differ from the neutral material, whose IOR is 1.5 and whose
// specular colour is white. Each step changes one input and restores it before the next, so a set
// bit can be traced to one cause.
TEST(PtRecords, LobeMasksFollowTheFactorsAndTextures) {
    LayeredMaterialInputs m;
    EXPECT_EQ(layered_lobe_mask(m), 0u) << "IOR 1.5, specular 1 and white";
    m.ior = 1.45f;
    EXPECT_EQ(layered_lobe_mask(m), kLobeSpecular);
    m.ior = 1.5f;
    m.specular_color[1] = std::nanf("");
    EXPECT_EQ(layered_lobe_mask(m), kLobeSpecular) << "NaN differs from 1";
    m.specular_color[1] = 1.0f;
    m.iridescence_present = 1;
    m.iridescence_factor = 1.0f;
    // The factor alone does not switch the film on: with a maximum thickness of 0 there is nothing
    // to interfere. A thickness texture could supply a thickness, so filling that slot with state
    // 0 is enough to bring the lobe back.
    m.iridescence_thickness_min = 100.0f;
    m.iridescence_thickness_max = 0.0f;
    EXPECT_EQ(layered_lobe_mask(m), 0u) << "no thickness range and no thickness texture";
    m.slots[kSlotIridescenceThickness].state = 0;
    EXPECT_EQ(layered_lobe_mask(m), kLobeIridescence);
    EXPECT_EQ(layered_textured_lobe_mask(m), kLobeIridescence) << "presence alone counts";
}

TEST(PtRecords, TextureReferencesAndTransforms) {
    // Index 0 means no texture. Index 300 is refused although the count is 400, so there is a
    // fixed upper limit besides the count. UV set 1 works if the mesh has secondary UVs, and set 2
    // is refused even then.
    const struct {
        LayeredTextureSlot slot;
        uint32_t count;
        bool uv1;
        bool usable;
        const char* what;
    } cases[] = {{texture(3), 10, false, true, "plain"},
                 {texture(0), 10, false, false, "index 0"},
                 {texture(300), 400, false, false, "index 300"},
                 {texture(12), 10, false, false, "past the count"},
                 {texture(3, 1), 10, false, false, "set 1 without secondary UVs"},
                 {texture(3, 1), 10, true, true, "set 1 with secondary UVs"},
                 {texture(3, 2), 10, true, false, "set 2"}};
    for (const auto& c : cases) EXPECT_EQ(layered_texture_usable(c.slot, c.count, c.uv1), c.usable) << c.what;
    LayeredTextureSlot s = texture(3);
    // One non-finite number in the transform makes the whole slot unusable, so it never reaches
    // the matrix.
    s.uv_transform[0] = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(layered_texture_usable(s, 10, false));
    s = texture(3);
    s.rotation = std::numbers::pi_v<float> / 2.0f;
    s.uv_transform[2] = 2.0f;
    s.uv_transform[3] = 3.0f;
    // The entries are cos x sx, sin x sx, -sin x sy and cos x sy, that is, scale first and rotate
    // after. A quarter turn with scales 2 and 3 gives 0, 2, -3 and 0.
    const std::array<float, 4> m = layered_texture_matrix(s);
    EXPECT_NEAR(m[0], 0.0f, 1e-6f);
    EXPECT_NEAR(m[1], 2.0f, 1e-6f);
    EXPECT_NEAR(m[2], -3.0f, 1e-6f);
    EXPECT_NEAR(m[3], 0.0f, 1e-6f);
}

// The two records answer different questions. The texture record says what can be sampled;
// header[2] of the material record says which lobes came with a texture, usable or not. Keeping
// that bit lets a reader of the tables tell a failed texture from a lobe that never had one.
TEST(PtRecords, AnUnusableClearcoatTextureGivesTheDefaultRecordButKeepsTheTexturedBit) {
    LayeredMaterialInputs m;
    m.clearcoat_present = 1;
    m.clearcoat_factor = 1.0f;
    for (uint32_t id : {0u, 300u, 12u}) {
        m.slots[kSlotClearcoat] = texture(id);
        const PtTextureRecord r = clearcoat_texture_record(m, 10, false);
        const PtTextureRecord d = layered_texture_default(false);
        EXPECT_EQ(std::memcmp(&r, &d, sizeof r), 0) << id;
        EXPECT_EQ(layered_material_record(m).header[2] & kLobeClearcoat, kLobeClearcoat) << id;
    }
    m.slots[kSlotClearcoat] = texture(4, 1);
    const PtTextureRecord r = clearcoat_texture_record(m, 10, true);
    // header[1] combines the lobe with the flag for UV set 1, header[2] holds the first texture
    // and header[3] the second, where 0 means none.
    EXPECT_EQ(r.header[1], kLobeClearcoat | kFirstTextureUv1);
    EXPECT_EQ(r.header[2], 4u);
    EXPECT_EQ(r.header[3], 0u);
    EXPECT_EQ(r.second[0], 1.0f) << "the absent second texture keeps the identity";
    // The identity carries a negative zero here, as -sin(0) x scale gives. Since -0 == 0, only the
    // sign bit shows it, and the memcmp comparisons of these records do depend on it.
    EXPECT_TRUE(std::signbit(r.second[2]));
}

TEST(PtRecords, MaterialRecordsSanitiseTheirFactors) {
    LayeredMaterialInputs m;
    m.clearcoat_present = 1;
    m.clearcoat_factor = 3.0f;
    m.clearcoat_roughness = std::nanf("");
    m.clearcoat_normal_scale = std::numeric_limits<float>::infinity();
    m.ior = std::numeric_limits<float>::infinity();
    m.specular_color[0] = -1.0f;
    m.specular_color[1] = 5.0f;
    m.iridescence_ior = 0.5f;
    const PtLayeredMaterial r = layered_material_record(m);
    // The mask is taken from the raw inputs and the factors are cleaned separately. An infinite
    // IOR therefore switches the specular lobe on even though the stored IOR is the fallback 1.5.
    EXPECT_EQ(r.header[1], kLobeClearcoat | kLobeSpecular) << "an infinite IOR is not 1.5 for the mask";
    EXPECT_EQ(r.clearcoat_ior[0], 1.0f);
    EXPECT_EQ(r.clearcoat_ior[1], 0.0f);
    EXPECT_EQ(r.clearcoat_ior[2], 1.0f);
    EXPECT_EQ(r.clearcoat_ior[3], 1.5f);
    EXPECT_EQ(r.specular[0], 0.0f);
    // Specular colour is cut off below 0 but not above 1, unlike the clearcoat factor, where 3
    // becomes 1.
    EXPECT_EQ(r.specular[1], 5.0f);
    EXPECT_EQ(r.iridescence[1], 1.0f);
    LayeredMaterialInputs plain;
    // Plain inputs must give the default record byte for byte, because the tables fill the rows of
    // earlier plain instances with defaults.
    const PtLayeredMaterial a = layered_material_record(plain), b = layered_material_default();
    EXPECT_EQ(std::memcmp(&a, &b, 96), 0);
}

TEST(PtRecords, TablesAppearAtTheFirstInstanceThatNeedsThemAndChangesRestartAccumulation) {
    PtLayeredTables t;
    LayeredMaterialInputs plain;
    // While no instance needs a layered record, no table exists, so an ordinary scene pays nothing
    // for the feature.
    for (uint32_t i = 0; i < 5; ++i) EXPECT_FALSE(push_layered_records(t, i, plain, 10, false));
    EXPECT_FALSE(t.material);
    LayeredMaterialInputs coat;
    coat.clearcoat_present = 1;
    coat.clearcoat_factor = 1.0f;
    coat.slots[kSlotClearcoatRoughness] = texture(2, 1);
    // Instance 5 creates the table, and rows 0 to 4 are filled in behind it, because rows are
    // looked up by instance id. From then on plain instances add a row too: ids 0 to 6 give 7
    // rows.
    EXPECT_TRUE(push_layered_records(t, 5, coat, 10, true)) << "a valid record samples set 1";
    EXPECT_FALSE(push_layered_records(t, 6, plain, 10, false));
    ASSERT_TRUE(t.material);
    ASSERT_EQ(t.material->size(), 7u);
    EXPECT_EQ((*t.material)[4].header[1], 0u);
    EXPECT_EQ((*t.material)[5].header[1], kLobeClearcoat);
    ASSERT_TRUE(t.textures[1]);
    EXPECT_EQ(t.textures[1]->size(), 7u);
    // The clearcoat roughness texture goes into the second place of the clearcoat record,
    // header[3].
    EXPECT_EQ((*t.textures[1])[5].header[3], 2u);
    EXPECT_FALSE(t.textures[0]) << "no specular texture anywhere";
    EXPECT_FALSE(t.clearcoat_normal);

    // Accumulated samples are valid for one set of materials, so storing a changed table resets
    // the count. A pending flag is raised for a table that was stored, and the later upload clears
    // it.
    PtState pt;
    pt.accumulation_count = 9;
    pt.path_traced_frame = true;
    EXPECT_TRUE(store_layered_tables(pt, t));
    EXPECT_EQ(pt.accumulation_count, 0u);
    EXPECT_TRUE(pt.layered_pending[kPtLayeredMaterial]);
    EXPECT_TRUE(pt.layered_pending[kPtLayeredClearcoat]);
    EXPECT_FALSE(pt.layered_pending[kPtLayeredSheen]);
    pt.accumulation_count = 9;
    EXPECT_FALSE(store_layered_tables(pt, t)) << "identical tables";
    EXPECT_EQ(pt.accumulation_count, 9u);
    (*t.material)[5].clearcoat_ior[1] = 0.5f;
    EXPECT_TRUE(store_layered_tables(pt, t));
    EXPECT_EQ(pt.accumulation_count, 0u);
    (*t.material)[5].clearcoat_ior[1] = std::nanf("");
    // The first call stores the NaN and the second compares it with itself. NaN never equals NaN,
    // so such a table would restart accumulation on every store; this is why
    // layered_material_record replaces non-finite factors.
    store_layered_tables(pt, t);
    pt.accumulation_count = 4;
    EXPECT_TRUE(store_layered_tables(pt, t)) << "NaN never equals";
}

// ---- the ray scene on the device ----

class PtRayScene : public scene_test::SceneGpuTest {
protected:
    void SetUp() override {
        SceneGpuTest::SetUp();
        // The skip in SetUp also keeps the test body from running, so the tests below can count on
        // ray queries.
        if (!device().features().contains(gpu::Feature::RayQuery)) GTEST_SKIP() << "the device has no ray queries";
        r_.device = device();
        r_.queue = queue();
        r_.hardware_ray_query = true;
        r_.pt_mode = 1;
        // 65536 bytes hold 1024 matrices of 4 x 4 floats, as many as one joint page has joints.
        r_.joint_buffer = device().create_buffer(
            {.label = "joint_buffer", .size = 65536, .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    }
    // One frame's rebuild, submitted.
    void rebuild(Scene& s) {
        // The scene has to be prepared first, because that step queues the BLAS requests which the
        // rebuild then works off. Submitting at the end lets the tests read the buffers back
        // afterwards.
        prepare(s);
        gpu::CommandEncoder enc = device().create_command_encoder({.label = "accel_rebuild"});
        rebuild_ray_scene(r_, s, enc, &models_);
        queue().submit(enc.finish());
    }
    // Reads the first n records whether or not they are still in use, which the test of dropped
    // instances relies on. n must stay within the buffer's capacity.
    std::vector<InstanceGiData> records(uint32_t n) {
        const std::vector<uint8_t> bytes = read_buffer(pt_state(r_).instance_buffer, 0, uint64_t(n) * 144);
        std::vector<InstanceGiData> out(n);
        std::memcpy(out.data(), bytes.data(), bytes.size());
        return out;
    }
    // The mesh is handed out as a shared pointer so that several nodes can refer to one geometry:
    // 4 vertices and 6 indices, spanning -h to h.
    std::shared_ptr<const Mesh> quad_mesh(float h = 0.25f) {
        auto m = std::make_shared<Mesh>();
        quad(0, 0, h, m->vertices, m->indices);
        return m;
    }
    Renderer r_;
    ModelPrimitiveMap models_;
};

// The instance buffer is created even for an empty scene, at the starting capacity of 64 records
// or 9216 bytes, but there is no TLAS.
TEST_F(PtRayScene, AnEmptyRebuildMakesSixtyFourRecordsAndUploadsNone) {
    Scene s = scene_create(true);
    rebuild(s);
    const PtState& pt = *r_.path_tracer;
    ASSERT_TRUE(pt.instance_buffer);
    EXPECT_EQ(pt.instance_buffer.size(), 64u * 144);
    EXPECT_EQ(pt.instance_capacity, 64u);
    EXPECT_EQ(pt.instance_uploaded, 0u);
    EXPECT_EQ(pt.geometry_generation, 0u) << "no instance: not recorded, so the next frame tries again";
    EXPECT_FALSE(pt.tlas);
}

TEST_F(PtRayScene, SharedGeometryTakesOneWindowAndTheLastBlasWritesTheProvenanceCsv) {
    // The folder is removed beforehand, so a file found later comes from this run, and the writer
    // has to create the folder itself.
    const std::filesystem::path csv = std::filesystem::temp_directory_path() / "pt_provenance_test" / "p.csv";
    std::filesystem::remove_all(csv.parent_path());
    setenv("ALDER_SSGI_PROVENANCE_CSV", csv.c_str(), 1);
    Scene s = scene_create(true);
    auto mesh = quad_mesh();
    double h[3];
    for (double& handle : h) {
        handle = scene_insert_node(s);
        scene_set_shared_mesh(s, handle, mesh);
    }
    // One of the three nodes gets a texture index beyond the table. Its GI record must fall back
    // to 0, while the CSV still shows the requested 300 together with false.
    NodeMaterialInputs mat = scene_node_material(*scene_node(s, h[1]));
    mat.textures[0] = 300;
    scene_set_material(s, h[1], mat);
    testing::internal::CaptureStderr();
    rebuild(s);
    const std::string err = testing::internal::GetCapturedStderr();
    // The variable belongs to the whole process; left set, it would make later tests write the
    // file too.
    unsetenv("ALDER_SSGI_PROVENANCE_CSV");
    const PtState& pt = *r_.path_tracer;
    ASSERT_EQ(pt.instance_count, 3u) << "the batch's key brings all three in";
    const std::vector<InstanceGiData> g = records(3);
    // All three records point at the same range: vertex base 0, index base 0 and 6 indices.
    // Separate copies would give rising bases.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(g[i].geo[0], 0u);
        EXPECT_EQ(g[i].geo[1], 0u);
        EXPECT_EQ(g[i].geo[2], 6u);
    }
    EXPECT_EQ(g[1].geo[3], 0u) << "texture 300 is past the table";
    EXPECT_TRUE(pt.tlas);
    for (double handle : h) EXPECT_TRUE(scene_node(s, handle)->blas_built);

    std::ifstream in(csv);
    ASSERT_TRUE(in) << err;
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].substr(0, 33), "instance_id,one_based_source,node");
    EXPECT_NE(lines[2].find(",300,false,"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[1].substr(0, 4), "0,1,");
    EXPECT_NE(err.find("alder: SSGI provenance CSV -> '"), std::string::npos);
    std::filesystem::remove_all(csv.parent_path());
}

TEST_F(PtRayScene, OneNodeBlasIsBuiltPerFrameAndEachJoinsInTheFrameOfItsBuild) {
    // The three quads differ in size, so none can share geometry with another and three separate
    // builds are needed.
    Scene s = scene_create(true);
    for (int i = 0; i < 3; ++i) quad_node(s, float(i), 0.0f, 0.1f + 0.05f * float(i));
    prepare(s);
    // Preparing here shows the full queue before any build. The rebuild prepares the scene again,
    // and the count of 2 after the first frame shows that waiting requests are not queued twice.
    ASSERT_EQ(s.blas_requests.size(), 3u);
    const PtState* pt = nullptr;
    for (uint32_t frame = 1; frame <= 3; ++frame) {
        rebuild(s);
        pt = r_.path_tracer.get();
        EXPECT_EQ(pt->blas_builds_recorded, frame);
        EXPECT_EQ(pt->instance_count, frame);
        EXPECT_EQ(s.blas_requests.size(), 3u - frame);
        EXPECT_EQ(pt->geometry_generation, s.generation);
    }
    // A fourth frame sees the generation raised by the last batch and rebuilds without a build;
    // the frame after does nothing.
    rebuild(s);
    EXPECT_EQ(pt->blas_builds_recorded, 3u);
    EXPECT_EQ(pt->instance_count, 3u);
    // Once the recorded generation matches the scene's, a frame must not raise it again, or the
    // rebuild would trigger itself in every frame.
    const uint64_t generation = s.generation;
    rebuild(s);
    EXPECT_EQ(s.generation, generation);
}

TEST_F(PtRayScene, DroppedInstancesAreZeroedAndSixtyFiveGrowTheTlasTo128) {
    Scene s = scene_create(true);
    auto mesh = quad_mesh();
    std::vector<double> h;
    for (int i = 0; i < 10; ++i) {
        h.push_back(scene_insert_node(s));
        scene_set_shared_mesh(s, h.back(), mesh);
    }
    rebuild(s);
    ASSERT_EQ(r_.path_tracer->instance_count, 10u);
    // Hiding six nodes shortens the live list to 4 while the buffer keeps its size. Records 4 to 9
    // would still hold the old data if the rebuild did not clear them.
    for (int i = 4; i < 10; ++i) scene_set_flags(s, h[size_t(i)], NodeFlags{.visible = 0});
    rebuild(s);
    const PtState& pt = *r_.path_tracer;
    ASSERT_EQ(pt.instance_count, 4u);
    const std::vector<InstanceGiData> g = records(10);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g[i].geo[2], 6u);
    const InstanceGiData zero{};
    for (int i = 4; i < 10; ++i) EXPECT_EQ(std::memcmp(&g[i], &zero, 144), 0) << i;
    // The capacity stays at 64 when the count falls.
    EXPECT_EQ(pt.tlas_capacity, 64u);

    // Showing the six again and adding 55 gives 65 instances, one more than fits. The record
    // buffer and the TLAS both double to 128 and have to grow together, since they hold the same
    // instances.
    for (int i = 4; i < 10; ++i) scene_set_flags(s, h[size_t(i)], NodeFlags{});
    for (int i = 10; i < 65; ++i) {
        h.push_back(scene_insert_node(s));
        scene_set_shared_mesh(s, h.back(), mesh);
    }
    rebuild(s);
    EXPECT_EQ(pt.instance_count, 65u);
    EXPECT_EQ(pt.instance_capacity, 128u);
    EXPECT_EQ(pt.tlas_capacity, 128u);
    EXPECT_EQ(pt.tlas.max_instances(), 128u);
}

TEST_F(PtRayScene, RecordsCarryTheNodesMaterialBoundsAndCards) {
    Scene s = scene_create(true);
    const double h = quad_node(s);
    NodeMaterialInputs mat = scene_node_material(*scene_node(s, h));
    mat.base_color[0] = 0.5f;
    mat.emissive[0] = 3.0f;
    mat.roughness = 0.25f;
    mat.metallic = 0.75f;
    mat.textures[0] = 7;
    mat.double_sided = 1;
    scene_set_material(s, h, mat);
    rebuild(s);
    const InstanceGiData g = records(1)[0];
    EXPECT_FLOAT_EQ(g.albedo[0], 0.5f);
    // Red counts for one third, so an emission of 3 in red alone gives 1.
    EXPECT_FLOAT_EQ(g.emissive_luma, 3.0f * 0.33333334f);
    EXPECT_FLOAT_EQ(g.normal_ws[2], 1.0f);
    EXPECT_EQ(g.double_sided, 1.0f);
    EXPECT_EQ(g.card_slot[3], 0.0f) << "no card captured yet";
    EXPECT_EQ(g.geo[3], 7u);
    EXPECT_EQ(g.mat_params[0], 0.25f);
    EXPECT_EQ(g.mat_params[1], 0.75f);
    // The bounds follow the quad's half size of 0.25. Their fourth components carry unrelated
    // values, here transmission terms, which are 1 for an opaque material as in the neutral result
    // of transmission_gi_factors.
    EXPECT_EQ(g.card_aabb_min[0], -0.25f);
    EXPECT_EQ(g.card_aabb_max[3], 1.0f) << "transmittance g";
    EXPECT_EQ(g.world_aabb_max[3], 1.0f) << "mix";
    // Four vertices of 96 bytes each, with x of the position as the first float.
    const std::vector<uint8_t> v = read_buffer(r_.path_tracer->geo_vertices, 0, 4 * 96);
    float x0;
    std::memcpy(&x0, v.data(), 4);
    EXPECT_EQ(x0, -0.25f) << "vertices copied unchanged";
    EXPECT_FLOAT_EQ(r_.path_tracer->scene_albedo[0], 0.5f);
}

TEST_F(PtRayScene, OutsideTracedModeNoGeometryIsCopied) {
    // Set before the rebuild, as the mode decides whether geometry is copied. Without it the
    // record has an index count of 0, yet the TLAS is still built.
    r_.pt_mode = 0;
    Scene s = scene_create(true);
    quad_node(s);
    rebuild(s);
    const PtState& pt = *r_.path_tracer;
    ASSERT_EQ(pt.instance_count, 1u) << "the GI passes still see the instance";
    EXPECT_EQ(records(1)[0].geo[2], 0u);
    EXPECT_FALSE(pt.geo_vertices);
    EXPECT_TRUE(pt.tlas);
}

TEST_F(PtRayScene, SkinnedRequestsAreSkinnedIntoTheMegabufferOrRejected) {
    // A primitive of three unweighted vertices placed by its model matrix at x + 5.
    auto vertices = std::make_shared<std::vector<Vertex3D>>();
    *vertices = {vertex(0, 0, 0), vertex(1, 0, 0), vertex(0, 1, 0)};
    auto indices = std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{0, 1, 2});
    ModelPrimitive p;
    p.cpu_vertices = vertices;
    p.cpu_indices = indices;
    // The skinning shader reads the primitive from this GPU buffer, hence the Storage usage; the
    // same vertices also stay in the CPU list that the checks below compare against.
    p.vertex_buffer = device().create_buffer(
        {.label = "primitive_vb", .size = 3 * 96, .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst});
    queue().write_buffer(*p.vertex_buffer, 0, vertices->data(), 3 * 96);
    p.roughness = 0.3f;
    p.double_sided = 1;
    // Far beyond the texture table, so geo[3] of the record must come out as 0.
    p.base_texture = 999;
    models_[42].emplace(std::vector<ModelPrimitive>{p});

    Scene s = scene_create(true);
    quad_node(s);
    // The state is fetched before the first rebuild because the skin requests have to be waiting
    // in it when the rebuild runs.
    PtState& pt = pt_state(r_);
    PtSkinRequest q;
    q.model[12] = 5.0f;
    q.model_key = 42;
    q.joint_offset = 2050.0f;
    q.world_max[0] = 6.0f;
    // Three requests go in and one comes out. An unknown model or primitive index drops that
    // request alone and leaves the valid one in place.
    pt.skin_requests = {q, q};
    pt.skin_requests[1].model_key = 7;  // unknown model: rejected
    PtSkinRequest bad = q;
    bad.primitive_index = 3;  // past the list
    pt.skin_requests.push_back(bad);
    rebuild(s);
    // instance_count covers the static quad and the skinned primitive, while pt.instances lists
    // the skinned one only. Static geometry goes first, so the skinned ranges start after its 4
    // vertices and 6 indices, and the skinned record is number 1.
    ASSERT_EQ(pt.instance_count, 2u);
    ASSERT_EQ(pt.instances.size(), 1u);
    EXPECT_EQ(pt.instances[0].vertex_base, 4u) << "after the static quad";
    EXPECT_EQ(pt.instances[0].index_base, 6u);
    ASSERT_EQ(pt.dynamic_blas.size(), 1u);
    EXPECT_TRUE(pt.skin_requests.empty());
    const InstanceGiData g = records(2)[1];
    EXPECT_EQ(g.geo[0], 4u);
    EXPECT_EQ(g.geo[2], 3u);
    EXPECT_EQ(g.geo[3], 0u);
    EXPECT_EQ(g.albedo[1], 1.0f);
    EXPECT_EQ(g.normal_ws[1], 1.0f);
    EXPECT_EQ(g.double_sided, 1.0f);
    EXPECT_EQ(g.world_aabb_max[0], 6.0f);
    EXPECT_FLOAT_EQ(g.mat_params[0], 0.3f);
    device().poll(gpu::PollType::Wait);
    // Skips the static quad's 4 vertices and reads the 3 skinned ones. The first 24 bytes of a
    // vertex are position and normal, so pos[5] is the normal's z. The model matrix is already
    // applied: x grows by 5 and the normal is unchanged.
    const std::vector<uint8_t> v = read_buffer(pt.geo_vertices, 4 * 96, 3 * 96);
    for (int k = 0; k < 3; ++k) {
        float pos[6];
        std::memcpy(pos, v.data() + k * 96, 24);
        EXPECT_FLOAT_EQ(pos[0], (*vertices)[size_t(k)].position[0] + 5.0f) << k;
        EXPECT_FLOAT_EQ(pos[5], 1.0f) << "normal";
    }
    // A frame without requests or changes does no work; the next rebuild without requests drops
    // the skinned instance, and the dynamic BLAS stays cached.
    rebuild(s);
    EXPECT_EQ(pt.instance_count, 2u);
    // Raising the generation by hand makes it differ from the recorded one, which forces a rebuild
    // without editing any node.
    s.generation += 1;
    rebuild(s);
    EXPECT_EQ(pt.instance_count, 1u);
    EXPECT_TRUE(pt.instances.empty());
    EXPECT_EQ(pt.dynamic_blas.size(), 1u);
}

TEST_F(PtRayScene, NonFiniteTransformsAndIndexCountsStayOutOfHarmsWay) {
    Scene s = scene_create(true);
    const double h = quad_node(s);
    Mat4f m = mat4_identity();
    m[12] = std::nanf("");
    scene_set_transform(s, h, m);
    // Seven indices: not whole triangles, no BLAS request.
    const double odd = scene_insert_node(s);
    std::vector<Vertex3D> v;
    std::vector<uint32_t> ix;
    quad(0, 0, 0.5f, v, ix);
    // The extra index makes 7, so the list is no longer a whole number of triangles.
    ix.push_back(0);
    scene_set_geometry(s, odd, std::move(v), std::move(ix));
    testing::internal::CaptureStderr();
    rebuild(s);
    const std::string err = testing::internal::GetCapturedStderr();
    // The quad's request was worked off in this frame and the odd mesh never made one. The single
    // instance counted next is thus the node with the NaN transform.
    EXPECT_TRUE(s.blas_requests.empty());
    EXPECT_EQ(r_.path_tracer->instance_count, 1u) << "the record is kept";
    EXPECT_FALSE(scene_node(s, odd)->blas);
    EXPECT_NE(err.find("not a multiple of 3"), std::string::npos) << err;
}

// ---- layered features, kernel edits and sidecars ----

TEST(PtLayered, FeaturesAndKeysFollowTheActiveLobesAndTextureRecords) {
    // Builds a default record, sets the active lobes in header[1] and the lobes waiting for a
    // texture in header[2], then lets the case fill in its factors. In the masks below 1 is
    // clearcoat, 2 sheen, 4 anisotropy, 8 iridescence and 16 specular with IOR.
    const auto material = [](uint32_t lobes, uint32_t pending, auto&& set) {
        PtLayeredMaterial m = layered_material_default();
        m.header[1] = lobes;
        m.header[2] = pending;
        set(m);
        return m;
    };
    const auto none = [](PtLayeredMaterial&) {};
    PtTextureRecord spec_uv1 = layered_texture_default(false);
    spec_uv1.header[0] = 1;
    spec_uv1.header[1] = kPtLobeSpecularIor | kFirstTextureUv1;
    spec_uv1.header[2] = 3;
    // This record names the clearcoat lobe but no texture. It is added to every case and must
    // never switch the clearcoat normals on.
    PtClearcoatNormalTexture normal_without_texture = clearcoat_normal_default();
    normal_without_texture.header[0] = 1;
    normal_without_texture.header[1] = kPtLobeClearcoat;
    struct Case {
        const char* name;
        std::vector<PtLayeredMaterial> materials;
        std::vector<PtTextureRecord> specular_textures;
        bool texture_arrays;
        bool needed;
        // The two keys are separate because a feature may need another pipeline without needing
        // more bindings: sheen changes both, anisotropy the pipeline key alone, and a plain
        // clearcoat neither.
        uint32_t pipeline_key, bind_group_key;
    } cases[] = {
        {"a pending sheen without its texture",
         {material(2, 2, [](auto& m) { m.sheen[0] = 0.5f; })},
         {},
         true,
         false,
         0,
         0},
        {"specular and IOR alone", {material(16, 0, none)}, {}, true, true, 0, 0},
        {"an active sheen", {material(2, 0, [](auto& m) { m.sheen[1] = 0.5f; })}, {}, true, true, 1, 1},
        {"a clearcoat of factor 0",
         {material(1, 0, [](auto& m) { m.clearcoat_ior[0] = 0.0f; })},
         {},
         true,
         false,
         0,
         0},
        {"a clearcoat", {material(1, 0, [](auto& m) { m.clearcoat_ior[0] = 1.0f; })}, {}, true, true, 0, 0},
        {"anisotropy", {material(4, 0, [](auto& m) { m.anisotropy[0] = 0.5f; })}, {}, true, true, 2, 0},
        {"a film without thickness",
         {material(8, 0,
                   [](auto& m) {
                       // The lobe bit is set and the factor is 1, but the thickness is 0. A set
                       // bit is not enough; the factors must give the lobe an effect.
                       m.iridescence[0] = 1.0f;
                       m.iridescence[3] = 0.0f;
                   })},
         {},
         true,
         false,
         0,
         0},
        {"a specular texture on the second UV set", {}, {spec_uv1}, true, true, 8 | 16, 2 | 4},
        {"texture records without texture arrays", {}, {spec_uv1}, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        PtState pt;
        pt.layered_material = c.materials;
        pt.layered_textures[0] = c.specular_textures;
        pt.layered_clearcoat_normal = {normal_without_texture};
        const PtLayeredFeatures f = pt_layered_features(pt, c.texture_arrays);
        EXPECT_EQ(f.needed, c.needed) << c.name;
        EXPECT_EQ(f.pipeline_key, c.pipeline_key) << c.name;
        EXPECT_EQ(f.bind_group_key, c.bind_group_key) << c.name;
        EXPECT_FALSE(f.clearcoat_normals) << c.name << ": a clearcoat normal needs a texture";
    }
}

// The layered kernel is made by replacing pieces of the kernel's text. An anchor that is missing
// or occurs twice would leave the edit undone or put it in an ambiguous place, so both variants of
// the source are checked.
TEST(PtLayered, AnAnchorMustOccurOnce) {
    for (const bool diagnostics : {false, true}) {
        const std::string kernel = pt_kernel_source(diagnostics);
        for (std::string_view a : kPtLayeredAnchors) {
            const size_t at = kernel.find(a);
            ASSERT_NE(at, std::string::npos) << a;
            // Searching again from at + 1 also finds a second copy that overlaps the first.
            EXPECT_EQ(kernel.find(a, at + 1), std::string::npos) << a;
        }
    }
    // Appending one anchor to the valid kernel makes it occur twice. The replacement must then end
    // the process with a message that names the count and the anchor, rather than pick one of the
    // two places.
    const std::string twice = pt_kernel_source(false) + "\n" + std::string(kPtLayeredAnchors[3]) + "\n";
    EXPECT_DEATH(layered_pt_replace_anchor(twice, kPtLayeredAnchors[3], ""), "found 2:         let s = sample_brdf");
    EXPECT_EQ(layered_pt_replace_anchor("a\n    let x = 1;\nb", "    let x = 1;", "    let x = 2;"),
              "a\n    let x = 2;\nb");
    EXPECT_DEATH(layered_pt_replace_anchor("x; x;", "x;", ""), "expected one source anchor, found 2: x;");
    EXPECT_DEATH(layered_pt_replace_anchor("y", "x;", ""), "found 0: x;");
}

// These tests use buffers and bind groups but no acceleration structures, so they do not need the
// ray query check of PtRayScene.
class PtSidecars : public scene_test::SceneGpuTest {};

TEST_F(PtSidecars, BuffersGrowByPowersOfTwoAndANewBufferDropsTheBindGroups) {
    PtState pt;
    pt.layered_material.assign(3, layered_material_default());
    pt.layered_pending[kPtLayeredMaterial] = true;
    gpu::Device d = device();
    const gpu::BindGroupLayout layout =
        d.create_bind_group_layout({.label = "sidecar",
                                    .entries = {{.binding = 0,
                                                 .visibility = gpu::ShaderStage::Compute,
                                                 .buffer = {.type = gpu::BufferBindingType::ReadOnlyStorage}}}});
    // With no feature set, the material table is the one table to upload.
    const PtLayeredFeatures f;
    // The result tells whether a buffer was created. Three records round up to four, 384 bytes,
    // and the upload clears the pending flag.
    EXPECT_TRUE(pt_layered_sidecars_upload(pt, d, queue(), f));
    const gpu::Buffer first = pt.sidecars[kPtLayeredMaterial];
    EXPECT_EQ(first.size(), 4u * 96);
    EXPECT_FALSE(pt.layered_pending[kPtLayeredMaterial]);
    // A bind group keeps referring to the buffer it was made with. It stays valid while the table
    // is written in place and has to go once the buffer is replaced.
    pt.layered_bind_groups = {
        d.create_bind_group({.label = "g", .layout = layout, .entries = {{.binding = 0, .buffer = first}}})};
    // Unchanged, then changed within the size: written in place, the group kept.
    EXPECT_FALSE(pt_layered_sidecars_upload(pt, d, queue(), f));
    pt.layered_material[2].clearcoat_ior[0] = 0.5f;
    pt.layered_pending[kPtLayeredMaterial] = true;
    EXPECT_FALSE(pt_layered_sidecars_upload(pt, d, queue(), f));
    EXPECT_TRUE(pt.sidecars[kPtLayeredMaterial] == first);
    EXPECT_FALSE(pt.layered_pending[kPtLayeredMaterial]);
    ASSERT_TRUE(pt.layered_bind_groups[0]);
    // A fifth record: a buffer of eight and no cached group.
    pt.layered_material.resize(5, layered_material_default());
    pt.layered_pending[kPtLayeredMaterial] = true;
    EXPECT_TRUE(pt_layered_sidecars_upload(pt, d, queue(), f));
    EXPECT_EQ(pt.sidecars[kPtLayeredMaterial].size(), 8u * 96);
    // The list keeps its length and the entry is emptied, so positions in the cache stay the same
    // and the group can be made again in its place.
    ASSERT_EQ(pt.layered_bind_groups.size(), 1u);
    EXPECT_FALSE(pt.layered_bind_groups[0]);
    EXPECT_FALSE(pt.sidecars[kPtLayeredSpecular]) << "a texture table without its feature is not uploaded";
}

}  // namespace
}  // namespace alder
