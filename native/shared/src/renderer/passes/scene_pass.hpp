// The HDR scene pass: the sky bakes, the depth prepass and the main HDR pass over cached models,
// scene nodes and the 3D immediate batch, and the overlay pass of group-1 nodes. The
// GPU-driven, visibility-buffer and virtual-geometry paths enter through their hooks and stay
// absent here until their own work exists.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/core/matrix_bounds.hpp"
#include "engine/renderer/scene/queries.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct IridescenceSsrResources;

struct GpuDrivenState;
struct Profiler;
struct SkyPass;
struct SkyUniformInputs;

// One entry of the renderer's cached model list.
struct CachedModel {
    Mat4 transform{};
    uint64_t uniform_slot = 0;
    uint64_t mesh_key = 0;
    uint64_t primitive_index = 0;
    float joint_offset = 0.0f;    // (joint page + 1) x 1024 + base offset; pages below 1 use the default
    uint8_t explicit_bounds = 0;  // bit 0
    float bounds_min[3] = {0, 0, 0};
    float bounds_max[3] = {0, 0, 0};
    uint8_t skinned = 0;
};

// The GPU record of one primitive of a cached model's mesh.
struct ModelPrimitive {
    LayeredMaterialInputs layered{};
    gpu::BindGroup material_bind_group;
    std::optional<gpu::Buffer> vertex_buffer;  // absent: the primitive lives in the shared arena
    uint64_t vertex_offset = 0;
    std::optional<gpu::Buffer> index_buffer;
    uint64_t index_offset = 0;
    uint32_t arena_first_index = 0;
    int32_t arena_base_vertex = 0;
    gpu::BindGroup refraction_bind_group;
    // A layered refractive primitive's material in the physical layout (coloured shadows), and the
    // uniforms its layered group reads.
    gpu::BindGroup refraction_caster_bind_group;
    std::array<gpu::Buffer, 2> layered_refractive_buffers{};
    // This primitive's own secondary UVs (vertex 0 = its first vertex); read when refraction_uv1 is set.
    gpu::Buffer refraction_uv1_buffer;
    gpu::BindGroup layered_bind_group;
    gpu::Buffer layered_factors_buffer;
    gpu::Buffer layered_uv1_buffer;
    gpu::BindGroup alpha_test_bind_group;
    float transmission_factor = 0.0f;
    uint8_t transmission_enabled = 0;
    uint32_t index_count = 0;
    uint32_t material_id = 0;
    float local_min[3] = {1, 1, 1};
    float local_max[3] = {-1, -1, -1};
    uint8_t double_sided = 0;
    uint8_t layered_refractive = 0;  // refraction_bind_group is a layered refractive group
    uint8_t refraction_uv1 = 0;      // its transmission or thickness map reads the secondary UVs
    uint8_t layered_uv1_variant = 0;
    uint8_t alpha_mode = 0;  // 0 opaque, 1 masked, 2 blended
    // CPU copies for the ray scene's skinned instances (absent when not kept).
    std::shared_ptr<const std::vector<Vertex3D>> cpu_vertices;
    std::shared_ptr<const std::vector<uint32_t>> cpu_indices;
    std::shared_ptr<const std::vector<std::array<float, 2>>> cpu_uv1;
    float roughness = 1.0f;
    float metalness = 0.0f;
    uint32_t base_texture = 0;
};

using ModelPrimitiveMap = std::unordered_map<uint64_t, std::optional<std::vector<ModelPrimitive>>>;

// The primitive a model resolves to, or none.
const ModelPrimitive* cached_model_primitive(const ModelPrimitiveMap& map, const CachedModel& m);
// Imported refraction draws it (the switch is on, transmission enabled with a positive finite factor).
bool primitive_routed_to_refraction(const ModelPrimitive& p, uint8_t imported_refraction);
// Prepass phase of a primitive: 0 opaque without alpha test, 1 alpha-tested or masked, none for blended.
std::optional<int> primitive_prepass_phase(const ModelPrimitive& p);
// The GPU-driven draws take it (given that the path is enabled and has records).
bool model_left_to_gpu_driven(const CachedModel& m, const ModelPrimitive& p);
// World bounds (explicit or transformed); culled by the planes unless min.x > max.x.
bool cached_model_culled(const CachedModel& m, const ModelPrimitive& p, const Frustum& planes);
// Joint page of an offset: floor(max(offset, 0)) / 1024; 0 is the default joint bind group.
uint32_t joint_page_of(float joint_offset);
// The planes of (culling projection x view): left, right, bottom, top, near (third row alone), far.
Frustum scene_pass_frustum(const Mat4& culling_projection, const Mat4& view);

// The GPU-driven record list: model records first, node records after them. Records exist only
// from 32 on; below that the list is emptied and everything draws per draw.
struct GpuDrivenRecords {
    uint32_t per_draw = 0;
    ScenePassCounts scene_counts{};
};
inline constexpr size_t kGpuDrivenMinRecords = 32;
// Appends the records of the eligible models; returns the number of models left per draw.
// `arena_indices` is the index arena's size in indices: a primitive reaching past it is refused.
uint32_t gpu_driven_model_records(const std::vector<CachedModel>& models, const ModelPrimitiveMap& primitives,
                                  std::span<const uint8_t> uniform_pool, uint8_t imported_refraction,
                                  uint64_t arena_indices, std::vector<GpuDrawRecord>& out);
// Applies the threshold and the table-size limit to the whole list (models and nodes).
GpuDrivenRecords gpu_driven_records_finish(std::vector<GpuDrawRecord>& list, uint32_t per_draw,
                                           const ScenePassCounts& scene_counts, uint64_t max_records,
                                           bool* oversize_warned);
// A primitive in the arena whose index range ends inside the index arena.
bool arena_primitive_in_range(const ModelPrimitive& p, uint64_t arena_indices);

// Render size: surface size x the dynamic-resolution scale clamped to [0.15, 1], at least 1.
std::array<uint32_t, 2> scene_render_size(uint32_t surface_width, uint32_t surface_height, float scale);

struct ScenePassPipelines {
    LazyPipelineRef depth_prepass;         // "scene_depth_prepass_pipeline" (alpha-tested)
    LazyPipelineRef depth_prepass_opaque;  // "scene_depth_prepass_opaque_pipeline"
    LazyPipelineRef depth_visibility;      // optional
    LazyPipelineRef node_depth_prepass;    // "scene_node_depth_prepass_pipeline" (alpha-tested nodes)
    LazyPipelineRef node_depth_prepass_opaque;  // "scene_node_depth_prepass_opaque_pipeline", optional
    LazyPipelineRef scene;                 // "scene_pipeline"
    LazyPipelineRef scene_prepassed;       // "scene_pipeline_prepassed"
    LazyPipelineRef node_prepassed;        // "scene_node_pipeline_prepassed"
    // The node pipelines' counterparts for mirrored nodes (clockwise front faces); optional.
    LazyPipelineRef node_depth_prepass_mirrored;
    LazyPipelineRef scene_mirrored;
    LazyPipelineRef node_prepassed_mirrored;
    // Opaque nodes whose texture slots all hold the default textures; optional.
    LazyPipelineRef node_prepassed_default_textures;
    LazyPipelineRef node_prepassed_default_textures_mirrored;
    LazyPipelineRef immediate;             // the 3D immediate batch's
};

struct ScenePassTargets {
    gpu::TextureView depth;          // "depth_texture"
    gpu::TextureView overlay_depth;  // the second depth texture
    gpu::TextureView hdr;            // "hdr_rt"
    gpu::TextureView material;       // "material_rt"
    gpu::TextureView velocity;       // "velocity_rt"
    gpu::TextureView albedo;         // "albedo_rt"
};

// The 3D immediate batch as the main pass draws it.
struct ImmediateBatch {
    gpu::Buffer vertex_buffer;  // "persistent_vb_3d"
    gpu::Buffer index_buffer;   // "persistent_ib_3d"
    uint64_t vertex_bytes = 0;
    uint64_t index_bytes = 0;
    uint32_t vertex_count = 0;
    uint32_t index_count = 0;
    std::vector<std::pair<uint32_t, uint32_t>> segments;  // texture id, first index
    gpu::BindGroup uniform_bind_group;
    const std::vector<gpu::BindGroup>* texture_bind_groups = nullptr;
};

// What the pass reads of the renderer for one frame.
struct ScenePassFrame {
    gpu::Device device;
    gpu::Queue queue;
    Scene* scene = nullptr;
    ScenePassPipelines pipelines;
    // The layered pipelines by 2 x secondary UV + prepassed, once a layered material made them.
    const std::array<gpu::RenderPipeline, 4>* layered_pipelines = nullptr;
    // The same with clockwise front faces, when a mirrored node or model may need them.
    const std::array<gpu::RenderPipeline, 4>* layered_mirrored_pipelines = nullptr;
    ScenePassTargets targets;
    gpu::BindGroup lighting_bg;
    gpu::BindGroup joint_bg;
    const std::vector<gpu::BindGroup>* joint_page_bgs = nullptr;  // page p at index p - 1
    const std::vector<CachedModel>* models = nullptr;
    const ModelPrimitiveMap* primitives = nullptr;
    const std::vector<gpu::BindGroup>* model_bind_groups = nullptr;  // by uniform slot
    gpu::Buffer arena_vertex;
    gpu::Buffer arena_index;
    std::span<const uint8_t> uniform_pool;
    Mat4 view{};
    Mat4 projection{};
    Mat4 culling_projection{};
    std::array<double, 4> clear_color{0, 0, 0, 1};
    uint8_t imported_refraction = 0;
    bool gpu_driven_enabled = false;
    GpuDrivenState* gpu_driven = nullptr;
    gpu::BindGroup global_material_bg;  // tier A only
    uint32_t render_width = 1;
    uint32_t render_height = 1;
    ImmediateBatch immediate;
    // Sky: the state and objects, the uniform inputs, the CPU transmittance table and the
    // binding of the procedural environment into the lighting bind group.
    SkyPass* sky = nullptr;
    const SkyUniformInputs* sky_inputs = nullptr;
    std::span<const uint16_t> transmittance;
    std::function<void()> bind_procedural_lighting;
    // The planar reflection probes, recorded after the main pass into the same encoder.
    std::function<void(gpu::CommandEncoder&, Profiler&)> planar_reflections;
    // Virtual geometry: its per-frame service and raster after the depth prepass (over the scene
    // depth at the render size), and its visibility shading in the HDR pass after the sky.
    std::function<void(gpu::CommandEncoder&, Profiler&, const gpu::TextureView&, uint32_t, uint32_t)>
        virtual_geometry_raster;
    std::function<bool(gpu::RenderPassEncoder&)> virtual_geometry_shade;
    // Thin-film reflections: with SSR in use and the layered pipelines built, `iridescence_ensure`
    // gives the metadata pipelines and target (nullptr when they cannot be built); the flag is
    // cleared each frame and set once the metadata target was drawn.
    bool ssr_in_use = false;
    std::function<IridescenceSsrResources*()> iridescence_ensure;
    bool* iridescence_active = nullptr;
};

// What the pass did (for the GPU-driven statistics and tests).
struct ScenePassReport {
    uint32_t gpu_driven_fallback = 0;
    uint32_t gpu_driven_records = 0;
    bool gpu_driven_prepass_drawn = false;
    bool gpu_driven_main_drawn = false;
    uint32_t prepass_model_draws = 0;
    uint32_t main_model_draws = 0;
    uint32_t prepass_node_draws = 0;  // per-node draws of group 0
    uint32_t main_node_draws = 0;
    bool prepass_recorded = false;
    bool main_recorded = false;
    bool overlay_recorded = false;
    uint32_t iridescence_draws = 0;
    bool sky_drawn = false;
    bool visibility_shaded = false;
    bool virtual_geometry_shaded = false;
};

// The body: nothing when ALDER_SKIP lists "hdr_scene", else hdr_scene_record.
ScenePassReport hdr_scene(ScenePassFrame& f, gpu::CommandEncoder& encoder, Profiler& profiler);
ScenePassReport hdr_scene_record(ScenePassFrame& f, gpu::CommandEncoder& encoder, Profiler& profiler);

}  // namespace alder
