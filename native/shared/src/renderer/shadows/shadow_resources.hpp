// The renderer's shadow record, made once at construction: cascade targets, comparison sampler,
// per-draw uniform pool, the three caster pipelines, and the virtual shadow map objects and
// page-cache state when that path is on.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/scene/materials.hpp"
#include "engine/renderer/scene/queries.hpp"
#include "engine/renderer/shadows/virtual_shadows.hpp"
#include "engine/renderer/shadows/vsm_gpu_casters.hpp"
#include "engine/renderer/shadows/vsm_gpu_receiver.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

inline constexpr uint32_t k_cascade_map_size = 2048;
inline constexpr uint32_t k_cascade_count = 3;
inline constexpr uint32_t k_vsm_pages_per_axis = 32;
inline constexpr uint32_t k_vsm_levels = 3;
inline constexpr uint32_t k_vsm_page_texels = 132;
inline constexpr uint64_t k_shadow_uniform_size = 160;
inline constexpr uint64_t k_shadow_uniform_slot = 256;
inline constexpr uint64_t k_shadow_uniform_buffer_size = 1572864;
inline constexpr uint64_t k_vsm_uniform_bytes_per_page = 524288;
inline constexpr uint64_t k_vsm_sampling_params_size = 6384;

struct ShadowUniforms {
    float light_vp[16];
    float model[16];
    float misc[4];
    float wind[4];
};
static_assert(sizeof(ShadowUniforms) == 160);

// CutoutUniforms (cutoff, two UV rows; 48 bytes) is the scene materials' record.

// Raw text of a 16-bit setting: optional "+", then digits only, at most 65535; anything else
// (or none) gives the default. The result is clamped to [1, upper_bound].
uint16_t vsm_u16_parse(std::optional<std::string_view> raw, uint16_t default_value, uint16_t upper_bound);
// The same over an environment variable (raw bytes, no trimming).
uint16_t vsm_env_u16(const char* name, uint16_t default_value, uint16_t upper_bound);

// The once-per-process VSM decision and sizes.
struct VsmConfig {
    bool requested = false;
    bool high_tier = false;
    bool enabled = false;
    std::string reason;
    uint16_t physical_pages = 1;
    uint16_t page_budget = 1;
};
// render_tier 0: not yet determined. The two settings are the raw variable values.
VsmConfig vsm_config_decide(bool requested, uint8_t render_tier, uint32_t max_texture_array_layers,
                            uint64_t max_buffer_size, std::optional<std::string_view> physical_pages_raw,
                            std::optional<std::string_view> page_budget_raw);

// The 224 directional pages around the grid centre, in ring order, levels interleaved.
std::vector<VirtualShadowPageKey> vsm_centre_fallback_pages();

// Made at a placeholder size (one light of 1 x 1 faces); the local-light shadow code resizes it.
struct LocalLightShadowResources {
    std::vector<gpu::TextureView> face_views;         // capacity x 6, one layer each
    std::vector<gpu::TextureView> static_face_views;  // likewise over static_cache
    gpu::Texture maps;                                // "local_light_shadow_maps"
    gpu::Texture static_cache;                        // "local_light_shadow_static_cache"
    gpu::TextureView maps_view;                       // 2D array over every layer
    uint64_t capacity = 1;
    uint32_t resolution = 1;
    gpu::Buffer params_buffer;  // "local_light_shadow_params"
    gpu::Buffer draw_uniforms;  // "local_light_shadow_draw_uniforms"
    gpu::BindGroup draw_bind_group;
};

// A light offered for local shadows this frame.
struct LocalShadowLight {
    float position[3] = {0, 0, 0};
    float range = 0.0f;
    uint32_t light_index = 0;  // below 256
};

// One cached shadow slot: six faces (+X, -X, +Y, -Y, +Z, -Z) at layers 6k .. 6k + 5.
struct LocalShadowSlot {
    std::array<std::array<float, 16>, 6> face_view_proj{};
    std::array<Frustum, 6> face_frusta{};
    std::array<std::unordered_map<uint64_t, WorldBox>, 6> face_static;  // caster key -> box
    uint64_t last_frame = 0;
    float position[3] = {0, 0, 0};
    float range = 0.0f;
    float strength = 0.0f;
    uint16_t light_index = 0;
    std::array<bool, 6> cache_valid{};
    std::array<bool, 6> dirty{};
    bool visible = false;
    bool occupied = false;
};

struct LocalShadowStats {
    uint32_t requested = 0;
    uint32_t shadowed_now = 0;
    uint32_t faces_built = 0;
    uint32_t added_to = 0;
    uint32_t movers_redrawn = 0;
    uint32_t draws = 0;
};

struct LocalLightShadows {
    std::vector<LocalShadowLight> lights;
    std::optional<LocalLightShadowResources> resources;
    std::array<LocalShadowSlot, 4> slots{};
    uint32_t budget = 0;  // shadowed lights at most; 0 switches the feature off
    uint64_t frame = 0;
    uint64_t removal_rebuild_frame = 0;
    std::optional<std::vector<uint8_t>> last_params;  // 5,712 bytes
    LocalShadowStats stats;
    std::array<uint32_t, 4> window_totals{};
    bool log = false;           // ALDER_LOCAL_LIGHT_SHADOW_LOG set
    bool log_detailed = false;  // ... and exactly "2": caster diagnostics
};

// The last fit of one cascade: snapped centre (along the light's right and up axes, and in the
// world), half side and the depth reach towards and away from the light.
struct CascadeFitCache {
    bool valid = false;
    float u = 0.0f;
    float v = 0.0f;
    std::array<float, 3> centre{};
    float half_size = 0.0f;
    float depth_toward = 0.0f;
    float depth_away = 0.0f;
};

struct ShadowPassState;

struct ShadowResources {
    // Cascade targets.
    gpu::Texture depth_cascades;
    std::array<gpu::TextureView, 3> cascade_views;
    gpu::TextureView cascades_array_view;
    std::array<gpu::Texture, 3> static_depth;
    std::array<gpu::TextureView, 3> static_depth_views;
    // Sampling.
    gpu::Sampler sampler;
    gpu::BindGroupLayout sample_layout;
    gpu::BindGroup sample_bg;
    // Per-draw uniforms.
    gpu::BindGroupLayout uniform_layout;
    gpu::Buffer uniform_buf;
    gpu::BindGroup uniform_bg;
    // Caster pipelines.
    gpu::BindGroupLayout cutout_tex_layout;
    LazyPipelineRef pipeline;
    LazyPipelineRef pipeline_cutout;
    LazyPipelineRef pipeline_skinned;
    // Cascade state.
    std::array<std::array<float, 16>, 3> cascade_vps{};
    std::array<float, 3> splits{8.0f, 25.0f, 80.0f};
    float shadow_distance = 80.0f;
    uint32_t frame_counter = 0;
    std::optional<std::array<float, 3>> last_light_dir;
    std::array<CascadeFitCache, 3> fit_caches{};
    std::array<std::array<float, 2>, 3> depth_extents{};
    std::optional<std::array<float, 3>> static_light_dir;
    // Switches.
    bool directional_shadows_enabled = false;
    bool shadow_caches_dirty = true;
    bool cascade_cache_disabled = false;
    bool static_cache_enabled = false;
    bool further_switch = false;
    std::array<bool, 3> cascade_static_valid{};
    // VSM configuration.
    VsmConfig vsm;
    // VSM GPU objects (only when enabled).
    gpu::Texture vsm_physical_depth_pages;
    std::vector<gpu::TextureView> vsm_physical_page_views;
    gpu::TextureView vsm_physical_depth_array;
    gpu::Texture vsm_directional_page_table;
    gpu::TextureView vsm_directional_page_table_array;
    gpu::Buffer vsm_render_uniforms;
    gpu::BindGroup vsm_render_uniform_bg;
    gpu::Buffer vsm_sampling_params;
    // VSM CPU state: the page pool, selection and uploads.
    std::optional<VsmGpuReceiver> gpu_receiver;
    VsmGpuCasters gpu_casters;  // set up by renderer construction
    VirtualShadowState vsm_state;
    // Local lights offered for virtual faces this frame (emptied by the shadow pass).
    std::vector<ShadowLocalLight> vsm_offered_lights;
    std::vector<ShadowLocalLight> vsm_submitted_lights;  // the frame's offer, for the report
    VsmLocalLightCounts vsm_light_counts;
    LocalLightShadows local_light;
    // What the shadow pass keeps between frames; made by its first run.
    std::shared_ptr<ShadowPassState> pass_state;
};

// Depth-only caster passes: Depth32Float, writes, less, constant bias 1, slope 1.
gpu::DepthStencilState shadow_caster_depth_state();

// The WGSL of the three caster modules (the wind text is at the head of the first two).
std::string shadow_shader_text();
std::string shadow_shader_cutout_text();
std::string shadow_shader_skinned_text();

// `vertex_layout` is the scene's 96-byte vertex; `joint_layout` the renderer's joint bind group
// layout. Reads ALDER_VSM, the render-tier cell, the local-light shadow switch and the VSM and
// local-light log settings.
ShadowResources shadow_resources_create(const gpu::Device& device, const gpu::VertexBufferLayout& vertex_layout,
                                        const gpu::BindGroupLayout& joint_layout);
// The same for a given render tier (0: not yet determined) in place of the process's tier cell.
ShadowResources shadow_resources_create_for_tier(const gpu::Device& device,
                                                 const gpu::VertexBufferLayout& vertex_layout,
                                                 const gpu::BindGroupLayout& joint_layout, uint8_t render_tier);

}  // namespace alder
