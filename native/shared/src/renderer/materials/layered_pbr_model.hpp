// The layered material model shared by the raster layered paths and the path tracer: which lobes a
// material declares, the per-slot texture gates, the factors with non-finite values replaced, the
// LayeredPbrFactors uniform, and the sheen directional-albedo table.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/scene/scene.hpp"

namespace alder {

struct Renderer;

inline constexpr uint32_t kLobeClearcoat = 1;
inline constexpr uint32_t kLobeSheen = 2;
inline constexpr uint32_t kLobeAnisotropy = 4;
inline constexpr uint32_t kLobeIridescence = 8;
inline constexpr uint32_t kLobeSpecular = 16;

// Texture slots of a layered description, in their stored order.
enum LayeredSlot : uint8_t {
    kSlotClearcoat = 0,
    kSlotClearcoatRoughness,
    kSlotClearcoatNormal,
    kSlotSpecular,
    kSlotSpecularColor,
    kSlotSheenColor,
    kSlotSheenRoughness,
    kSlotAnisotropy,
    kSlotIridescence,
    kSlotIridescenceThickness
};

using LayeredSlotFlags = std::array<bool, 10>;

// Bits of the lobes the material declares (clearcoat 1, sheen 2, anisotropy 4, iridescence 8,
// specular/IOR 16); a material is layered when it is non-zero.
uint32_t layered_lobe_mask(const LayeredMaterialInputs& m);
// Per slot: the slot's lobe is on, so its texture may be resolved.
LayeredSlotFlags layered_slot_gates(const LayeredMaterialInputs& m);

// The factors with every non-finite value replaced and the ranges shaders assume: coat factor
// and roughness, sheen colour and roughness, anisotropy strength and iridescence factor in
// [0, 1]; specular colour at least 0, specular factor in [0, 1]; an IOR at most 0 is 0 (F0 = 1),
// a non-finite one 1.5; the film IOR at least 1 (1.3 when not finite); thickness bounds at
// least 0 (100 and 400 when not finite); a non-finite rotation 0 and normal scale 1.
struct LayeredFactors {
    float clearcoat_factor, clearcoat_roughness, clearcoat_normal_scale, ior;
    float specular_color[3], specular_factor;
    float sheen_color[3], sheen_roughness;
    float anisotropy_strength, anisotropy_rotation;
    float iridescence_factor, iridescence_ior, iridescence_thickness_min, iridescence_thickness_max;
};
LayeredFactors layered_factors_sanitise(const LayeredMaterialInputs& m);

// The per-material uniform `layered_material` (400 bytes).
struct LayeredPbrFactors {
    float clearcoat_ior[4];
    float specular[4];
    float sheen[4];
    float anisotropy[4];
    float iridescence[4];
    struct Slot {
        float uv[4];        // offset xy, scale xy
        float rotation[4];  // cos, sin, usable, TEXCOORD set
    } slots[10];
};
static_assert(sizeof(LayeredPbrFactors) == 400);

// Packs the sanitised factors; a lobe whose gate is off packs 0 for its factor (coat factor,
// sheen colour, anisotropy strength, iridescence factor). `usable` marks the slots the shader
// samples; an absent slot packs the transform (0, 0, 1, 1), angle 0 and set 0.
LayeredPbrFactors layered_factors_pack(const LayeredMaterialInputs& m, const LayeredSlotFlags& usable);

// The shared closed forms (WGSL), included by the layered shaders and the path tracer's kernel.
std::string_view layered_pbr_common_wgsl();

// The sheen table: 128 x 128 R16Float texels, cos theta along x, sheen roughness along y.
inline constexpr uint32_t k_sheen_lut_size = 128;
std::span<const uint8_t> sheen_albedo_lut_bytes();
float sheen_albedo_lut_texel(uint32_t x, uint32_t y);
// Creates "scene_sheen_albedo_lut" once; later calls return at once.
void sheen_albedo_lut_create(Renderer& r);
// The table's view, or nullptr before it exists.
const gpu::TextureView* sheen_albedo_lut_view(const Renderer& r);

}  // namespace alder
