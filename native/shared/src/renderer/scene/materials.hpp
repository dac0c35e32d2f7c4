// Node material preparation: the material tests, the uniform packers, the mesh-card projection,
// the path tracer's iridescence texture record and the per-frame refresh of node material objects.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/scene/scene.hpp"

namespace alder {

bool material_uses_layered_pbr(const LayeredMaterialInputs& m);
bool layered_inputs_use_uv_set(const LayeredMaterialInputs& m, uint32_t set);
bool layered_textures_use_uv_set(const LayeredMaterialInputs& m, uint32_t set);
bool transmission_textures_use_uv_set(const TransmissionInputs& t, uint32_t set);
bool layered_iridescent(const LayeredMaterialInputs& m);
// Refreshes the node's kept material tests when its material changed since.
void node_material_class_update(SceneNode& n);
// Whether the node's material is layered: the kept class, or the inputs while it is stale.
bool node_layered(const SceneNode& n);

// Emission is packed within [0, the largest half float], the HDR target's range.
inline constexpr float kEmissionMax = 65504.0f;

// The scene shader's MaterialFactors block (208 bytes). Roughness and metallic are packed clamped
// to [0, 1] and emission to [0, kEmissionMax]; a NaN factor packs as its default (roughness 1,
// metallic 0, emission 0).
struct MaterialFactors {
    float metal_rough[4];
    float emissive[4];
    float spec_gloss[4];
    float uv_transforms[10][4];
};
static_assert(sizeof(MaterialFactors) == 208);
MaterialFactors material_factors_pack(const SceneNode& n);

struct CutoutUniforms {
    float cutoff[4];
    float uv_row_0[4];
    float uv_row_1[4];
};
static_assert(sizeof(CutoutUniforms) == 48);
CutoutUniforms cutout_uniforms_pack(const SceneNode& n);

struct TransmissionFactors {
    float transmission[4];
    float attenuation[4];
    float transmission_uv[4];
    float transmission_rotation[4];
    float thickness_uv[4];
    float thickness_rotation[4];
};
static_assert(sizeof(TransmissionFactors) == 96);
TransmissionFactors transmission_factors_pack(const TransmissionInputs& t, bool transmission_usable,
                                              bool thickness_usable);

MaterialKey material_key_build(const SceneNode& n);

// Column-major projection of a box onto one of its six faces (direction 0..5: +X, -X, +Y, -Y, +Z, -Z).
Mat4f mesh_card_capture_projection(uint32_t direction, const float mn[3], const float mx[3]);

struct IridescenceTextureRecord {
    uint32_t header[4];
    float factor_matrix[4];
    float thickness_matrix[4];
    float offsets[4];
};
static_assert(sizeof(IridescenceTextureRecord) == 64);
IridescenceTextureRecord pt_iridescence_texture_record(const LayeredMaterialInputs& m, uint64_t table_size,
                                                       bool mesh_has_uv1);

// What a refraction or layered binder gives a node.
struct RefractionBinding {
    gpu::BindGroup bind_group;
    std::array<gpu::Buffer, 2> buffers{};
    uint8_t needs_uv1 = 0;
    // Layered bindings: the same material in the physical refractive layout (shadow casters).
    gpu::BindGroup caster_bind_group;
};
struct LayeredBinding {
    gpu::BindGroup bind_group;
    gpu::Buffer factors_buffer;
    uint8_t needs_uv1 = 0;
};

// The renderer services the refresh uses. Binders left empty decline; the record maker left empty
// refuses (id 0).
struct SceneMaterialServices {
    gpu::Device device;
    gpu::Queue queue;
    gpu::BindGroupLayout scene_material_layout;  // "scene_material_layout"
    gpu::BindGroupLayout shadow_cutout_layout;   // "shadow_cutout_tex_layout"
    gpu::Sampler material_sampler;
    const std::vector<gpu::Texture>* textures = nullptr;  // texture store; entry 0 always present
    gpu::TextureView default_normal_view;
    uint8_t imported_refraction = 0;
    bool gpu_driven_enabled = false;
    std::vector<uint32_t>* replaced_textures = nullptr;  // taken and emptied by the refresh
    std::function<uint32_t(const SceneNode&)> material_record_from_node;
    std::function<void(std::vector<uint32_t>&)> material_records_retire;
    std::function<void(const SceneNode&)> texture_stream_complete_material;
    std::function<std::optional<RefractionBinding>(const SceneNode&, const gpu::Buffer&, bool has_uv1)>
        layered_refractive_material_bind;
    std::function<std::optional<RefractionBinding>(const SceneNode&, const gpu::Buffer&, bool has_uv1)>
        physical_refraction_bind;
    std::function<std::optional<LayeredBinding>(const SceneNode&, const gpu::Buffer&, bool has_uv1)>
        layered_scene_material_bind;
};

// Drops the node's reference to its global material record (the last one retires the record).
void node_material_record_release(Scene& s, SceneNode& n);

void scene_materials_refresh(Scene& s, const SceneMaterialServices& r);

gpu::BindGroup scene_material_bind_group_create(const SceneMaterialServices& r, const uint32_t textures[5],
                                                const gpu::Buffer& factors);
gpu::BindGroup shadow_cutout_bind_group_create(const SceneMaterialServices& r, const SceneNode& n);
// The layout "scene_material_layout" of the material bind group (eleven entries).
gpu::BindGroupLayout scene_material_layout_create(const gpu::Device& device);
gpu::BindGroupLayout shadow_cutout_layout_create(const gpu::Device& device);

}  // namespace alder
