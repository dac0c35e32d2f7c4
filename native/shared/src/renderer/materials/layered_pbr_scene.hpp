// The layered variants of the scene shader: the text edit that puts the layered contract into
// the scene shader, the lazily built layered pipelines, and each layered material's bind group.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/materials/layered_pbr_model.hpp"
#include "engine/renderer/scene/materials.hpp"

namespace alder {

struct ModelPrimitive;
struct Renderer;

inline constexpr std::string_view kLayeredSceneTarget = "alder_shared::renderer::layered_pbr_scene";
inline constexpr uint32_t kLayeredSceneBaseBinding = 11;

// The contract: its first line, the shared closed forms, then the rest.
std::string layered_contract_source();
// The thirteen layered declarations of group 2 from `base_binding`.
std::string layered_bindings_source(uint32_t base_binding);
// The scene shader edited to shade with the layered lobes; a missing anchor stops the program.
std::string layered_scene_shader_splice(std::string_view scene_source, bool uv1, uint32_t base_binding);
// `value` of ALDER_LAYERED_DEBUG: a diagnostic colour in place of the final composition; a value
// outside the table leaves the source as it is.
std::string layered_debug_output_splice(std::string_view source, std::string_view value);
// The text without the prepass block (its markers and the alpha-mask discard between them).
std::string layered_prepass_strip(std::string_view source);
// Splice, scene specialisation (froxel loop, virtual shadows) and the diagnostic of the variable.
std::string layered_scene_source(bool uv1, bool froxel, bool vsm);

// Whether the sampled textures per fragment stage (the negotiated tier's figure, else the device's
// limit) reach `required`; when not, warns once per `once` at `target` naming both numbers.
bool layered_texture_budget_ok(const Renderer& r, uint32_t required, std::once_flag& once, std::string_view target,
                               std::string_view what, std::string_view fallback);
// The sampled textures a fragment stage of the layered scene pipelines needs.
uint32_t layered_scene_required_textures(bool virtual_shadows);

struct LayeredSceneResources {
    gpu::BindGroupLayout material_layout;  // "scene_layered_pbr_material_layout"
    gpu::PipelineLayout pipeline_layout;   // "scene_layered_pbr_pipeline_layout"
    // Opaque, by 2 x UV1 + prepassed: the table the scene passes draw layered nodes with.
    std::array<gpu::RenderPipeline, 4> opaque;
    // The same with clockwise front faces, for mirrored draws; made on first need from `modules`.
    std::array<gpu::RenderPipeline, 4> opaque_mirrored;
    std::array<gpu::ShaderModule, 4> modules;
    // Transparent, by 2 x UV1 + double-sided.
    std::array<gpu::RenderPipeline, 4> transparent;
    // The translucent pass's reactive and weighted families, by 2 x UV1 + double-sided; their
    // shaders by UV1.
    std::array<gpu::RenderPipeline, 4> reactive;
    std::array<gpu::RenderPipeline, 4> weighted;
    std::array<gpu::ShaderModule, 2> reactive_modules;
    std::array<gpu::ShaderModule, 2> weighted_modules;
    gpu::PipelineLayout reactive_layout;  // "scene_layered_pbr_reactive_pipeline_layout"
    gpu::PipelineLayout weighted_layout;  // "scene_layered_pbr_weighted_pipeline_layout"
    std::vector<gpu::ColorTargetState> reactive_targets, weighted_targets;
    // Clockwise twins of the transparent, reactive and weighted tables, for mirrored draws; made
    // on first need.
    std::array<gpu::RenderPipeline, 4> transparent_mirrored, reactive_mirrored, weighted_mirrored;
};

// The base material's layout entries (0-10) and the layered ones from `base` (ten slots and the
// sheen table, the sampler, the uniform), all fragment-visible, the factors at 8 also vertex.
void layered_layout_entries(uint32_t base, std::vector<gpu::BindGroupLayoutEntry>& entries);
// "scene_layered_pbr_material_layout": the base material bindings 0-10, the layered ones 11-23.
gpu::BindGroupLayout layered_material_layout_create(const gpu::Device& device);
// Builds the layered pipelines on the first call the device allows; true when they exist.
bool layered_scene_pipelines_ensure(Renderer& r);
// The resources, or nullptr before they are built.
const LayeredSceneResources* layered_scene_resources(const Renderer& r);
// The mirrored opaque table, built on the first call; nullptr before the layered pipelines exist.
const std::array<gpu::RenderPipeline, 4>* layered_scene_mirrored_pipelines(Renderer& r);

// A pipeline layout named `label` over the scene groups with the layered material layout as
// group 2; stops when the layered resources are not built.
gpu::PipelineLayout layered_resources_ready(Renderer& r, const char* label);
// A transparent-family pipeline: vs_main_scene (with the secondary UV buffer in UV1 variants),
// `entry` with `targets`, depth tested less-or-equal without writes, back faces culled unless
// double-sided.
gpu::RenderPipeline layered_transparent_pipeline_create(const gpu::Device& device, const gpu::PipelineLayout& layout,
                                                        const gpu::ShaderModule& shader, const char* entry,
                                                        std::vector<gpu::ColorTargetState> targets, bool uv1,
                                                        bool double_sided, const char* label);
// The translucent pass's weighted (or reactive) layered family with the pass's colour targets,
// once the layered resources exist; nothing once built. Returns the number of pipelines built.
uint32_t layered_transparent_family_create(Renderer& r, bool weighted, const std::vector<gpu::ColorTargetState>& targets);
// The pipeline of a translucent layered draw: weighted over reactive over the plain transparent
// ones; a family not built stops the program.
const gpu::RenderPipeline& layered_transparency_resources_ready(const LayeredSceneResources& res, bool uv1,
                                                                bool double_sided, bool reactive, bool weighted);

// The clockwise twins of the table `layered_transparency_resources_ready` picks from, made on the
// first call; the table itself must exist.
const std::array<gpu::RenderPipeline, 4>& layered_transparency_mirrored_pipelines(Renderer& r, bool reactive,
                                                                                  bool weighted);

// The material's layered binding, or none when it is not layered or the pipelines cannot be
// built. Unusable textures fall back to their scalar factors with a warning each.
std::optional<LayeredBinding> layered_scene_material_bind(Renderer& r, const SceneMaterialServices& services,
                                                          const SceneNode& n, const gpu::Buffer& material_factors,
                                                          bool has_uv1);

// The same for a cached model's primitive from its layered description, base textures and material
// factors: sets its layered bind group, factors buffer and secondary-UV variant (UV1 textures are
// usable when it has a layered secondary-UV buffer), or clears them; true when bound.
bool layered_model_primitive_bind(Renderer& r, ModelPrimitive& p, const uint32_t textures[5],
                                  const gpu::Buffer& material_factors);

// What a layered bind group is made from, for a node or a model primitive alike.
struct LayeredBindSource {
    const LayeredMaterialInputs& layered;
    uint8_t alpha_mode;
    const uint32_t* textures;  // the five base texture ids
    const std::vector<gpu::Texture>* store;
    const gpu::Sampler& sampler;
    const gpu::TextureView& default_normal_view;
};
// Appends the base material entries (0-10, the factors at 8) and the layered ones from `base`:
// the ten slots (unusable ones bind texture 0, the coat normal the default normal map), the sheen
// table, the sampler and the layered uniform.
void layered_material_entries(Renderer& r, const LayeredBindSource& src, const LayeredSlotFlags& usable,
                              const gpu::Buffer& material_factors, const gpu::Buffer& layered_uniform, uint32_t base,
                              std::vector<gpu::BindGroupEntry>& entries);
// Some usable slot reads the second UV set.
bool layered_slots_need_uv1(const LayeredMaterialInputs& m, const LayeredSlotFlags& usable);
// The sheen table, when a sheen colour channel is positive.
void layered_sheen_table_ensure(Renderer& r, const LayeredMaterialInputs& m);
// A uniform buffer holding the packed factors.
gpu::Buffer layered_uniform_create(Renderer& r, const LayeredMaterialInputs& m, const LayeredSlotFlags& usable,
                                   const char* label);

// Usable flags of the slots: gate on, bound to a runtime texture inside the store, set 0, or 1
// with a secondary UV stream. With `warn` the unusable present ones are reported.
LayeredSlotFlags layered_slots_resolve(const LayeredMaterialInputs& m, uint64_t texture_count, bool has_uv1, bool warn);

}  // namespace alder
