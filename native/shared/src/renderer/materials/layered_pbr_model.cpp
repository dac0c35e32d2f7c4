/*
 * Turns a material's authored layer inputs into the values its shader reads, and owns the upload
 * of the sheen albedo table. The inputs pass through two independent steps: the lobe tests decide
 * from the raw values which layers are active, and layered_factors_sanitise replaces or clamps
 * values that are out of range. layered_factors_pack joins both into one block, zeroing the
 * strength of inactive layers. The sheen table is created on the renderer on demand, and
 * sheen_albedo_lut_view returns null until that has happened.
 */
#include "engine/renderer/materials/layered_pbr_model.hpp"

#include <algorithm>
#include <cmath>

#include "base/half_float.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/materials/embedded_wgsl.hpp"
#include "engine/renderer/materials/layered_pbr_resources.hpp"

namespace alder {

// The explicit array bound makes the type complete here, which sizeof in sheen_albedo_lut_bytes
// relies on. Each texel is a 16-bit half float.
extern const uint16_t k_sheen_lut_texels[k_sheen_lut_size * k_sheen_lut_size];

namespace {

// State 2 alone marks a slot without a texture; the other states count as present even if the
// texture cannot be used yet.
bool present(const LayeredTextureSlot& s) { return s.state != 2; }
bool finite(float v) { return std::isfinite(v); }
float finite_or(float v, float fallback) { return finite(v) ? v : fallback; }
float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

bool clearcoat_on(const LayeredMaterialInputs& m) { return m.clearcoat_present && finite_positive(m.clearcoat_factor); }
bool sheen_on(const LayeredMaterialInputs& m) {
    return m.sheen_present && (finite_positive(m.sheen_color[0]) || finite_positive(m.sheen_color[1]) ||
                               finite_positive(m.sheen_color[2]));
}
bool anisotropy_on(const LayeredMaterialInputs& m) {
    return m.anisotropy_present && finite_positive(m.anisotropy_strength);
}
// A thickness limit that is not finite turns the layer off here, even though
// layered_factors_sanitise would replace it with 100 or 400.
bool iridescence_base(const LayeredMaterialInputs& m) {
    return m.iridescence_present && finite_positive(m.iridescence_factor) && finite(m.iridescence_thickness_min) &&
           finite(m.iridescence_thickness_max);
}
// The factor gate: a positive maximum, or a thickness texture with a positive minimum.
bool iridescence_on(const LayeredMaterialInputs& m) {
    return iridescence_base(m) && (m.iridescence_thickness_max > 0.0f ||
                                   (present(m.slots[kSlotIridescenceThickness]) && m.iridescence_thickness_min > 0.0f));
}
// The comparisons are exact, and a NaN compares unequal, so it counts as a changed value and
// switches the specular lobe on.
bool specular_defaults(const LayeredMaterialInputs& m) {
    return m.ior == 1.5f && m.specular_factor == 1.0f && m.specular_color[0] == 1.0f && m.specular_color[1] == 1.0f &&
           m.specular_color[2] == 1.0f;
}
bool specular_textured(const LayeredMaterialInputs& m) {
    return present(m.slots[kSlotSpecular]) || present(m.slots[kSlotSpecularColor]);
}

}  // namespace

uint32_t layered_lobe_mask(const LayeredMaterialInputs& m) {
    uint32_t mask = 0;
    if (clearcoat_on(m)) mask |= kLobeClearcoat;
    if (sheen_on(m)) mask |= kLobeSheen;
    if (anisotropy_on(m)) mask |= kLobeAnisotropy;
    if (iridescence_on(m)) mask |= kLobeIridescence;
    // A specular_factor of 0 also sets this bit, because it differs from the default of 1 and the
    // reflection has to be changed by it.
    if (specular_textured(m) || !specular_defaults(m)) mask |= kLobeSpecular;
    return mask;
}

LayeredSlotFlags layered_slot_gates(const LayeredMaterialInputs& m) {
    LayeredSlotFlags g{};
    const bool coat = clearcoat_on(m);
    g[kSlotClearcoat] = g[kSlotClearcoatRoughness] = g[kSlotClearcoatNormal] = coat;
    // Unlike the lobe mask, a factor of 0 closes both texture slots.
    const bool specular = m.specular_factor > 0.0f && (!specular_defaults(m) || specular_textured(m));
    g[kSlotSpecular] = g[kSlotSpecularColor] = specular;
    g[kSlotSheenColor] = g[kSlotSheenRoughness] = sheen_on(m);
    g[kSlotAnisotropy] = anisotropy_on(m);
    g[kSlotIridescence] = iridescence_on(m);
    const bool thickness_textured = present(m.slots[kSlotIridescenceThickness]);
    // Without a texture only the maximum counts; with one, either limit is enough. A minimum of
    // 100 and a maximum of 0 therefore open the slot only when a thickness texture is present.
    // This agrees with iridescence_on and must be kept in step with it.
    g[kSlotIridescenceThickness] =
        iridescence_base(m) &&
        (thickness_textured ? (m.iridescence_thickness_min > 0.0f || m.iridescence_thickness_max > 0.0f)
                            : m.iridescence_thickness_max > 0.0f);
    return g;
}

// Values that are not finite are replaced before clamping, since std::clamp would let a NaN
// through.
LayeredFactors layered_factors_sanitise(const LayeredMaterialInputs& m) {
    LayeredFactors f{};
    f.clearcoat_factor = clamp01(finite_or(m.clearcoat_factor, 0.0f));
    f.clearcoat_roughness = clamp01(finite_or(m.clearcoat_roughness, 0.0f));
    f.clearcoat_normal_scale = finite_or(m.clearcoat_normal_scale, 1.0f);
    // Negative indices become 0, which layered_ior_f0 treats as full reflection, while values
    // between 0 and 1 are passed on unchanged.
    f.ior = !finite(m.ior) ? 1.5f : (m.ior > 0.0f ? m.ior : 0.0f);
    // Specular colour has only a lower bound and may exceed 1; sheen colour below is held to the
    // range 0 to 1.
    for (int c = 0; c < 3; ++c)
        f.specular_color[c] = finite(m.specular_color[c]) ? std::max(0.0f, m.specular_color[c]) : 1.0f;
    f.specular_factor = clamp01(finite_or(m.specular_factor, 1.0f));
    for (int c = 0; c < 3; ++c) f.sheen_color[c] = clamp01(finite_or(m.sheen_color[c], 0.0f));
    f.sheen_roughness = clamp01(finite_or(m.sheen_roughness, 0.0f));
    f.anisotropy_strength = clamp01(finite_or(m.anisotropy_strength, 0.0f));
    f.anisotropy_rotation = finite_or(m.anisotropy_rotation, 0.0f);
    f.iridescence_factor = clamp01(finite_or(m.iridescence_factor, 0.0f));
    f.iridescence_ior = finite(m.iridescence_ior) ? std::max(1.0f, m.iridescence_ior) : 1.3f;
    f.iridescence_thickness_min =
        finite(m.iridescence_thickness_min) ? std::max(0.0f, m.iridescence_thickness_min) : 100.0f;
    f.iridescence_thickness_max =
        finite(m.iridescence_thickness_max) ? std::max(0.0f, m.iridescence_thickness_max) : 400.0f;
    return f;
}

LayeredPbrFactors layered_factors_pack(const LayeredMaterialInputs& m, const LayeredSlotFlags& usable) {
    const LayeredFactors f = layered_factors_sanitise(m);
    const LayeredSlotFlags gates = layered_slot_gates(m);
    LayeredPbrFactors p{};
    // A closed gate zeroes only the layer's strength. Roughness, scale and index are still
    // written, so the block holds finite values in every field.
    p.clearcoat_ior[0] = gates[kSlotClearcoat] ? f.clearcoat_factor : 0.0f;
    p.clearcoat_ior[1] = f.clearcoat_roughness;
    p.clearcoat_ior[2] = f.clearcoat_normal_scale;
    p.clearcoat_ior[3] = f.ior;
    for (int c = 0; c < 3; ++c) p.specular[c] = f.specular_color[c];
    p.specular[3] = f.specular_factor;
    for (int c = 0; c < 3; ++c) p.sheen[c] = gates[kSlotSheenColor] ? f.sheen_color[c] : 0.0f;
    p.sheen[3] = f.sheen_roughness;
    p.anisotropy[0] = gates[kSlotAnisotropy] ? f.anisotropy_strength : 0.0f;
    // Stored as cosine and sine, so a rotation of 0 gives 1 and 0.
    p.anisotropy[1] = std::cos(f.anisotropy_rotation);
    p.anisotropy[2] = std::sin(f.anisotropy_rotation);
    p.iridescence[0] = gates[kSlotIridescence] ? f.iridescence_factor : 0.0f;
    p.iridescence[1] = f.iridescence_ior;
    p.iridescence[2] = f.iridescence_thickness_min;
    p.iridescence[3] = f.iridescence_thickness_max;
    // A slot without a texture gets the identity transform: offset 0, scale 1, angle 0 and
    // coordinate set 0.
    for (size_t k = 0; k < 10; ++k) {
        const LayeredTextureSlot& s = m.slots[k];
        LayeredPbrFactors::Slot& o = p.slots[k];
        const bool has = present(s);
        o.uv[0] = has ? finite_or(s.uv_transform[0], 0.0f) : 0.0f;
        o.uv[1] = has ? finite_or(s.uv_transform[1], 0.0f) : 0.0f;
        o.uv[2] = has ? finite_or(s.uv_transform[2], 1.0f) : 1.0f;
        o.uv[3] = has ? finite_or(s.uv_transform[3], 1.0f) : 1.0f;
        const float angle = has ? finite_or(s.rotation, 0.0f) : 0.0f;
        o.rotation[0] = std::cos(angle);
        o.rotation[1] = std::sin(angle);
        // This flag comes from the caller alone; neither the slot's state nor its gate is checked
        // here, so the caller must have taken both into account.
        o.rotation[2] = usable[k] ? 1.0f : 0.0f;
        o.rotation[3] = has ? float(s.texcoord) : 0.0f;
    }
    return p;
}

std::string_view layered_pbr_common_wgsl() { return embedded_wgsl::layered_pbr_common; }

// The span points at the static table itself, so it stays valid for the whole run and nothing has
// to be freed.
std::span<const uint8_t> sheen_albedo_lut_bytes() {
    return {reinterpret_cast<const uint8_t*>(k_sheen_lut_texels), sizeof(k_sheen_lut_texels)};
}

// Coordinates beyond the edge read the last column or row, and rows follow each other with x
// running fastest.
float sheen_albedo_lut_texel(uint32_t x, uint32_t y) {
    return f16_to_f32(k_sheen_lut_texels[size_t(std::min(y, k_sheen_lut_size - 1)) * k_sheen_lut_size +
                                         std::min(x, k_sheen_lut_size - 1)]);
}

void sheen_albedo_lut_create(Renderer& r) {
    if (!r.layered) r.layered = family_make<LayeredResources>();
    // Makes repeated calls harmless: the table is uploaded once and the existing texture is kept.
    if (r.layered->sheen_lut.texture) return;
    constexpr uint32_t n = k_sheen_lut_size;
    TargetTexture t;
    t.texture = r.device.create_texture({.label = "scene_sheen_albedo_lut",
                                         .size = {n, n, 1},
                                         .format = gpu::TextureFormat::R16Float,
                                         .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
    const std::span<const uint8_t> bytes = sheen_albedo_lut_bytes();
    // A row is n texels of 2 bytes with no padding, matching the table's layout; queue texture
    // writes do not need the 256-byte row alignment that buffer copies do.
    r.queue.write_texture({.texture = t.texture}, bytes.data(), bytes.size(),
                          {.offset = 0, .bytes_per_row = n * 2, .rows_per_image = n}, {n, n, 1});
    t.view = t.texture.create_view();
    // Stored last, after the upload and the view, because the texture's presence is what the check
    // above and sheen_albedo_lut_view take as proof that the table is ready.
    r.layered->sheen_lut = std::move(t);
}

// The pointer leads into r.layered, so it must not be kept beyond the life of that object.
const gpu::TextureView* sheen_albedo_lut_view(const Renderer& r) {
    if (!r.layered || !r.layered->sheen_lut.texture) return nullptr;
    return &r.layered->sheen_lut.view;
}

}  // namespace alder
