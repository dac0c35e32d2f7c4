// Coloured sun shadows of transmissive surfaces: per cascade a colour map holding the
// transmittance of the transmissive caster nearest to the sun and a depth map of that caster,
// drawn after the opaque cascades and reused while nothing they depend on changed; a full-screen
// resolve then replaces the direct sunlight behind such casters by the part they let through.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/renderer/core/matrix_bounds.hpp"
#include "engine/renderer/scene/queries.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct Renderer;
struct Scene;
struct Profiler;
struct TransmissionInputs;

inline constexpr uint32_t k_transmitted_map_size = 1024;
inline constexpr uint32_t k_transmitted_caster_budget = 2048;
inline constexpr uint64_t k_transmitted_slot = 256;
inline constexpr uint64_t k_transmitted_cascade_window = 524288;
inline constexpr uint64_t k_transmitted_draw_buffer_size = 1572864;
inline constexpr uint64_t k_transmitted_draw_uniform_size = 160;
inline constexpr uint64_t k_transmitted_resolve_uniform_size = 368;

struct TransmittedDrawUniforms {
    float light_vp[16];
    float model[16];
    float tint[4];
    float misc[4];  // x: joint offset within its page, y: 1 for a skinned caster
};
static_assert(sizeof(TransmittedDrawUniforms) == 160);

struct TransmittedResolveUniforms {
    float inv_vp[16];
    float cascade_vps[3][16];
    float camera_pos[4];
    float cascade_splits[4];
    float sun_dir[4];  // towards the sun; w intensity
    float sun_color[4];
    float wind[4];
    float cloud[4];
    float target_size[4];
};
static_assert(sizeof(TransmittedResolveUniforms) == 368);

// One transmissive caster of the frame.
struct TransmittedCaster {
    gpu::Buffer vertex_buffer;
    gpu::Buffer index_buffer;
    gpu::BindGroup material_bind_group;
    std::optional<gpu::Buffer> uv1_buffer;
    uint64_t vertex_offset = 0;
    uint64_t index_offset = 0;
    Mat4 model{};
    std::array<float, 4> tint{1, 1, 1, 1};
    uint64_t hash = 0;
    uint32_t first_index = 0;
    uint32_t index_count = 0;
    int32_t base_vertex = 0;
    float bounds_min[3] = {1, 1, 1};  // min.x > max.x: no bounds, drawn into every cascade
    float bounds_max[3] = {-1, -1, -1};
    float joint_offset = 0.0f;  // (page + 1) x 1024 + offset within the page
    bool skinned = false;       // its vertices are placed by the joint palette
};

struct TransmittedShadows {
    gpu::Buffer draw_uniforms;     // "transmitted_shadow_draw_uniforms"
    gpu::Buffer resolve_uniforms;  // "transmitted_shadow_resolve_uniforms"
    std::array<gpu::Texture, 3> color_maps;
    std::array<gpu::Texture, 3> depth_maps;
    std::array<gpu::TextureView, 3> color_views;
    std::array<gpu::TextureView, 3> depth_views;
    gpu::BindGroupLayout draw_layout;
    gpu::BindGroup draw_bind_group;
    gpu::BindGroupLayout blocker_layout;
    std::array<gpu::BindGroup, 3> blocker_bind_groups;
    gpu::PipelineLayout caster_pipeline_layout;
    gpu::RenderPipeline caster_pipeline;
    std::optional<gpu::RenderPipeline> uv1_caster_pipeline;
    gpu::BindGroupLayout resolve_layout;
    gpu::ShaderModule resolve_shader;
    gpu::PipelineLayout resolve_pipeline_layout;
    gpu::RenderPipeline resolve_pipeline;
    // "transmitted_shadow_resolve_bg" and the scene targets it was made over.
    gpu::BindGroup resolve_bind_group;
    std::array<gpu::TextureView, 3> resolve_inputs;
    // What the maps were last drawn from.
    uint32_t caster_count = 0;
    std::optional<std::array<Mat4, 3>> cached_cascades;
    std::array<uint64_t, 3> cached_hashes{};
    std::array<uint64_t, 3> cached_opaque_counters{};
    bool budget_warned = false;
};

// What one run of the maps did (statistics and tests).
struct TransmittedMapsReport {
    uint32_t collected = 0;
    std::array<bool, 3> rendered{};
    std::array<uint32_t, 3> draws{};
};

// The caster text with its map size, and the secondary-UV form.
std::string transmitted_shadow_caster_text(bool uv1);
// The same injection over any text; stops when its anchors are gone.
std::string transmitted_shadow_uv1_inject(std::string text);
std::string transmitted_shadow_resolve_text();

gpu::RenderPipeline transmitted_shadow_caster_shaders(const gpu::Device& device, const gpu::PipelineLayout& layout,
                                                      bool uv1);
// The maps, views, layouts, bind groups, caster pipeline and resolve objects. `opaque_views`
// are the opaque cascades' depth views.
TransmittedShadows transmitted_shadow_maps_create(const gpu::Device& device,
                                                  std::span<const gpu::TextureView, 3> opaque_views,
                                                  const gpu::BindGroupLayout& material_layout,
                                                  const gpu::BindGroupLayout& joint_layout);

// Creates the renderer's state when the switch is on, it is absent and the refractive material
// layout exists; true when the state exists afterwards.
bool transmitted_shadows_enable(Renderer& r);
// The same, then the secondary-UV caster pipeline when the renderer's shadows are on.
void transmitted_shadows_enable_for_material(Renderer& r);

// Continues an FNV-1a 64 hash over every field of a transmission description.
uint64_t transmission_material_fold(uint64_t key, const TransmissionInputs& t);

// Planes of cascade i (0 to 2; any other index stops).
Frustum transmitted_cascade_frustum(const std::array<Mat4, 3>& matrices, uint32_t i);

// The frame's transmissive casters: scene nodes in slot order, then cached models.
std::vector<TransmittedCaster> transmitted_casters_collect(Renderer& r, const Scene& scene);

// The frame's decision: whether the maps and the resolve run (creating the state when needed).
bool transmitted_shadows_frame_decide(Renderer& r, const Scene& scene);

// The maps after the opaque shadow pass (when the frame is transmitted-active).
TransmittedMapsReport transmitted_shadow_maps_render(Renderer& r, gpu::CommandEncoder& encoder, Profiler& profiler,
                                                     const Scene& scene);

// The resolve into the renderer's HDR target at the render size; false when the frame is not
// transmitted-active or the state is absent (nothing recorded).
bool transmitted_shadow_resolve_record(Renderer& r, gpu::CommandEncoder& encoder, Profiler& profiler, uint32_t width,
                                       uint32_t height);

}  // namespace alder
