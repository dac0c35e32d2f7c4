// The translucent pass: its pipeline families (weighted blended, reactive transparent, weighted
// resolves), made on the first frame that needs them and kept for the renderer's life, the
// frame's transparency decision, and the pass body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/renderer/materials/material_system.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct Renderer;
struct Scene;
struct FramePassContext;

struct TransparencyState {
    // Weighted blended transparency.
    gpu::ShaderModule weighted_shader;       // "scene_weighted_transparency_shader"
    gpu::PipelineLayout weighted_layout;     // "scene_weighted_transparency_pipeline_layout"
    gpu::RenderPipeline weighted;            // "scene_weighted_transparency_pipeline"
    gpu::RenderPipeline weighted_double_sided;
    gpu::RenderPipeline weighted_mirrored;  // the two above with clockwise front faces, made on first need
    gpu::RenderPipeline weighted_double_sided_mirrored;
    gpu::BindGroupLayout resolve_layout;     // "weighted_transparency_resolve_layout"
    gpu::ShaderModule resolve_shader;        // "weighted_transparency_resolve_shader"
    gpu::PipelineLayout resolve_pipeline_layout;
    gpu::RenderPipeline resolve;             // "weighted_transparency_resolve_pipeline"
    gpu::ShaderModule reactive_resolve_shader;
    gpu::PipelineLayout reactive_resolve_pipeline_layout;
    gpu::RenderPipeline reactive_resolve;    // "weighted_transparency_reactive_resolve_pipeline"
    // "weighted_transparency_resolve_bind_group" and the key it was built under.
    gpu::BindGroup resolve_bind_group;
    bool resolve_built = false;
    uint64_t resolve_graph_key = 0;
    uint64_t resolve_generation = 0;
    // Reactive transparent draws.
    gpu::ShaderModule reactive_shader;    // "scene_transparent_reactive_shader"
    gpu::PipelineLayout reactive_layout;  // "scene_transparent_reactive_pipeline_layout"
    gpu::RenderPipeline reactive;         // "scene_transparent_reactive_pipeline"
    gpu::RenderPipeline reactive_double_sided;
    gpu::RenderPipeline reactive_mirrored;  // the two above with clockwise front faces, made on first need
    gpu::RenderPipeline reactive_double_sided_mirrored;
    // Physical refraction.
    gpu::BindGroupLayout refractive_material_layout;  // "scene_refractive_material_layout"
    gpu::ShaderModule refractive_shader;              // "scene_refractive_shader"
    gpu::PipelineLayout refractive_layout;            // "scene_refractive_pipeline_layout"
    gpu::RenderPipeline refractive;                   // "scene_refractive_pipeline"
    gpu::RenderPipeline refractive_double_sided;
    gpu::RenderPipeline refractive_mirrored;  // the two above with clockwise front faces, made on first need
    gpu::RenderPipeline refractive_double_sided_mirrored;
    gpu::ShaderModule refractive_reactive_shader;     // "scene_refractive_reactive_shader"
    gpu::PipelineLayout refractive_reactive_layout;
    gpu::RenderPipeline refractive_reactive;          // "scene_refractive_reactive_pipeline"
    gpu::RenderPipeline refractive_reactive_double_sided;
    gpu::RenderPipeline refractive_reactive_mirrored;  // as above, clockwise
    gpu::RenderPipeline refractive_reactive_double_sided_mirrored;
    // The secondary-UV variants (a transmission or thickness map on the second UV set).
    gpu::ShaderModule refractive_uv1_shader;  // "scene_refractive_uv1_shader"
    gpu::PipelineLayout refractive_uv1_layout;
    gpu::RenderPipeline refractive_uv1;  // "scene_refractive_uv1_pipeline"
    gpu::RenderPipeline refractive_uv1_double_sided;
    gpu::RenderPipeline refractive_uv1_mirrored;  // the two above with clockwise front faces, made on first need
    gpu::RenderPipeline refractive_uv1_double_sided_mirrored;
    gpu::ShaderModule refractive_reactive_uv1_shader;  // "scene_refractive_reactive_uv1_shader"
    gpu::PipelineLayout refractive_reactive_uv1_layout;
    gpu::RenderPipeline refractive_reactive_uv1;  // "scene_refractive_reactive_uv1_pipeline"
    gpu::RenderPipeline refractive_reactive_uv1_double_sided;
    gpu::RenderPipeline refractive_reactive_uv1_mirrored;  // as above, clockwise
    gpu::RenderPipeline refractive_reactive_uv1_double_sided_mirrored;
    // Native reflection inputs of group 4: unset until the refractive pipelines are made, which
    // settle it from ALDER_REFRACTIVE_REFLECTIONS (a caller may set it first).
    std::optional<bool> native_reflections;
    gpu::BindGroupLayout refractive_inputs_layout;  // "scene_refractive_inputs_layout"
    gpu::Buffer refractive_reflection_params;       // "scene_refractive_reflection_params"
    gpu::BindGroup refractive_inputs_bg;            // "scene_refractive_inputs_bg", rebuilt each frame
    bool refractive_reflections = false;            // this frame's group had a probe or the march on
    // The ordinary, weighted and refractive pairs without material-texture reads, for items whose
    // texture slots all hold the defaults; made on the first frame that has such an item.
    gpu::ShaderModule transparent_default_textures_shader;  // "scene_transparent_default_textures_shader"
    gpu::PipelineLayout transparent_default_textures_layout;
    gpu::RenderPipeline transparent_default_textures;  // "scene_transparent_default_textures_pipeline"
    gpu::RenderPipeline transparent_default_textures_double_sided;
    gpu::ShaderModule weighted_default_textures_shader;  // "scene_weighted_transparency_default_textures_shader"
    gpu::RenderPipeline weighted_default_textures;  // "scene_weighted_transparency_default_textures_pipeline"
    gpu::RenderPipeline weighted_default_textures_double_sided;
    gpu::ShaderModule refractive_default_textures_shader;  // "scene_refractive_default_textures_shader"
    gpu::RenderPipeline refractive_default_textures;       // "scene_refractive_default_textures_pipeline"
    gpu::RenderPipeline refractive_default_textures_double_sided;
    // What the custom-draw lookup hands out (one primitive at a time).
    MaterialPrimitive lookup_scratch;
};

// The renderer's state, made empty on first use.
TransparencyState& transparency_state(Renderer& r);

// Weighted scene pipelines, resolve layout, shader and pipeline; nothing once built. Returns the
// number of pipelines built.
uint32_t weighted_transparency_init(Renderer& r);
// The resolve that also blends the coverage into the reactive mask.
uint32_t weighted_reactive_resolve_create(Renderer& r);
// "scene_transparent_reactive_pipeline" and its double-sided twin.
uint32_t transparent_reactive_pipelines_create(Renderer& r);
// The weighted (or reactive) pair's clockwise-front-face twins for mirrored draws, once the pair
// exists; nothing once built. Returns the number of pipelines built.
uint32_t transparency_mirrored_pipelines_create(Renderer& r, bool weighted, bool reactive);

// The ordinary (or weighted) transparent pair without material-texture reads; nothing once built.
// Returns the number of pipelines built.
uint32_t transparency_default_textures_pipelines_create(Renderer& r, bool weighted);

// A scene-shader variant over vs_main_scene with the 96-byte vertex layout, depth tested
// less-or-equal without writes.
gpu::RenderPipeline scene_variant_pipeline(Renderer& r, const char* label, const gpu::PipelineLayout& layout,
                                           const gpu::ShaderModule& module, const char* entry,
                                           std::vector<gpu::ColorTargetState> targets, gpu::CullMode cull,
                                           gpu::FrontFace front = gpu::FrontFace::Ccw, bool secondary_uv = false);

// The resolve text, and the same with the reactive second output.
std::string weighted_resolve_source();
std::string weighted_reactive_resolve_source();

// The frame's two transparency flags from the mode, the visible transparent draws T and what
// else in the frame is reactive.
struct TransparencyDecision {
    bool weighted = false;
    bool reactive = false;
};
struct TransparencyDecisionInputs {
    uint32_t mode = 1;  // 0 sorted, 1 auto, 2 weighted
    uint64_t transparent_draws = 0;
    bool taa = false;
    bool reactive_switch = false;
    bool custom_reactive = false;  // a custom translucent draw writes reactive coverage
    uint64_t transmissive_draws = 0;
};
TransparencyDecision transparency_decide(const TransparencyDecisionInputs& in);
// The 3D frame's decision over the renderer and scene (counting only what it needs).
TransparencyDecision transparency_frame_decision(Renderer& r, Scene& scene);

// Custom translucent draws look their geometry up among the cached models' primitives.
MaterialPrimitiveLookup transparency_material_lookup(Renderer& r);
std::optional<MaterialGeometry> transparency_custom_geometry(const MaterialPrimitiveLookup& lookup,
                                                             const SharedGeometryBuffers& shared,
                                                             const MaterialDrawItem& d);

// The body of the "translucent" frame pass.
void translucent_pass_body(FramePassContext& ctx);

}  // namespace alder
