// Layered refraction: the physical refraction shader with the layered lobes, its lazily built
// pipeline family (plain, secondary-UV and reactive pairs) and each layered transmissive
// material's bind group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/renderer/passes/sorted_transparency.hpp"
#include "engine/renderer/scene/materials.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct ModelPrimitive;
struct Renderer;

inline constexpr std::string_view kLayeredRefractionTarget = "alder_shared::renderer::layered_pbr_refraction";
inline constexpr uint32_t kLayeredRefractiveBaseBinding = 16;

struct LayeredRefractivePair {
    gpu::ShaderModule shader;
    gpu::PipelineLayout layout;
    gpu::RenderPipeline single_sided;
    gpu::RenderPipeline double_sided;
    // The two with clockwise front faces, for mirrored draws; made on first need.
    gpu::RenderPipeline single_sided_mirrored;
    gpu::RenderPipeline double_sided_mirrored;
};

struct LayeredRefractiveResources {
    // "scene_layered_refractive_material_layout"; the family exists once it is set.
    gpu::BindGroupLayout material_layout;
    LayeredRefractivePair plain;         // "scene_layered_refractive_pipeline"
    LayeredRefractivePair uv1;           // "scene_layered_refractive_uv1_pipeline"
    LayeredRefractivePair reactive;      // "scene_layered_refractive_reactive_pipeline"
    LayeredRefractivePair reactive_uv1;  // "scene_layered_refractive_reactive_uv1_pipeline"
};

// The layered refractive text from a specialised scene source: the layered splice (bindings from
// 16), the refraction conversion, then the layered Fresnel, reflection direction and energy
// partition; reactive adds the coverage output. A missing anchor stops the program.
std::string layered_refractive_fresnel_splice(std::string_view specialised_scene, bool folded, bool reflection_inputs,
                                              bool uv1, bool reactive);
// The last three edits (and the reactive check) over the converted refractive text.
std::string layered_refractive_lobe_edits(std::string converted, bool reactive);
// The text the renderer's family is built from (its froxel, shadow and reflection-input choices).
std::string layered_refractive_source(const Renderer& r, bool uv1, bool reactive);

// Sampled textures a fragment stage of the family needs.
uint32_t layered_refractive_required_textures(bool virtual_shadows, bool has_inputs_layout);

gpu::BindGroupLayout layered_refractive_material_layout_create(const gpu::Device& device);
gpu::RenderPipeline layered_refractive_pipeline_create(Renderer& r, const gpu::PipelineLayout& layout,
                                                       const gpu::ShaderModule& shader, bool uv1, bool double_sided,
                                                       bool reactive, const char* label);

// Builds the plain pair on the first call the device (and ALDER_SKIP) allows; true when it exists.
bool layered_refractive_pipelines_ensure(Renderer& r);
bool layered_refractive_uv1_pipelines_create(Renderer& r);
// The non-UV1 reactive pair (made by the translucent pass in reactive frames).
bool layered_refractive_reactive_pipelines_create(Renderer& r);
bool layered_refractive_reactive_uv1_pipelines_create(Renderer& r);
// The family, or nullptr before it is built.
const LayeredRefractiveResources* layered_refractive_resources(const Renderer& r);
// The pipeline for a draw; a missing pair stops the program.
const gpu::RenderPipeline& layered_refractive_resources_ready(const LayeredRefractiveResources& res, bool uv1,
                                                              bool double_sided, bool reactive);

// The pipelines of the layered items of an imported-refraction draw list (the secondary-UV pair
// only when one of them has a secondary-UV buffer; the mirrored twins, made then, only when one
// of them is mirrored).
SortedPipelinePair layered_refractive_draw_pipelines(Renderer& r, const std::vector<SortedDrawItem>& items,
                                                     bool reactive);

// A layered transmissive node's refraction binding, or none (not layered, not transmissive,
// imported refraction off, or the family declined): the node then keeps physical refraction.
std::optional<RefractionBinding> layered_refractive_material_bind(Renderer& r, const SceneMaterialServices& services,
                                                                  const SceneNode& n,
                                                                  const gpu::Buffer& material_factors, bool has_uv1);
// The same for a cached model's primitive, from its layered description, base textures,
// transmission inputs and material factors (TEXCOORD_1 maps usable when it has its refraction
// secondary-UV buffer): sets its refraction and caster bind groups, the layered-refractive and
// refraction secondary-UV flags; declined, a layered group it held is dropped (the caller keeps
// or makes the physical one). True when bound.
bool layered_refractive_model_primitive_bind(Renderer& r, ModelPrimitive& p, const uint32_t textures[5],
                                             const TransmissionInputs& transmission,
                                             const gpu::Buffer& material_factors);

}  // namespace alder
