// The renderer record: every GPU object and the CPU-side renderer state, and its frame entries.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/draw2d/draw2d.hpp"
#include "engine/renderer/core/formats.hpp"
#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/core/lighting_upload.hpp"
#include "engine/renderer/core/matrix_bounds.hpp"
#include "engine/renderer/core/render_tier.hpp"
#include "engine/renderer/graph/runtime.hpp"
#include "engine/renderer/textures/texture_store.hpp"

namespace alder {

// Objects of later subsystems; the record holds them empty until their own work builds them.
struct FroxelState;
struct MaterialSystem;
struct ShadowResources;
struct GpuDrivenState;
struct ImpulseField;
struct VirtualGeometryState;
struct VgSubmissionState;
struct OcclusionState;
struct SkyResources;
struct ScenePipelines;
struct PostFxResources;
struct GiResources;

struct FrameStats {
    uint32_t encoders_this_frame = 0;
    uint64_t pipelines_at_frame_start = 0;
    uint32_t pipelines_built_this_frame = 0;
};

enum class AcquireKind : uint8_t { Frame, Headless, Skip };
struct AcquireOutcome {
    AcquireKind kind = AcquireKind::Skip;
    gpu::Texture texture;  // the surface texture for Frame
};

struct JointPage {
    gpu::Buffer joint_buffer;       // "joint_page_buffer"
    gpu::Buffer joint_prev_buffer;  // "joint_page_prev_buffer"
    gpu::BindGroup bind_group;      // "joint_page_bg"
};

inline constexpr uint64_t kPersistentVb2dBytes = 262144;
inline constexpr uint64_t kPersistentIb2dBytes = 131072;
inline constexpr uint64_t kPersistentVb3dBytes = 1048576;
inline constexpr uint64_t kPersistentIb3dBytes = 524288;

struct PersistentBuffer {
    gpu::Buffer buffer;
    uint64_t capacity = 0;
};

struct Renderer {
    Renderer() = default;
    Renderer(Renderer&&) = default;
    Renderer& operator=(Renderer&&) = default;
    ~Renderer();

    // Tier and capability flags.
    TierSelection tier;
    bool hardware_ray_query = false;
    bool bindless_textures = false;
    bool froxel_present = false;
    uint32_t pt_mode = 0;
    uint32_t pt_debug_mode = 0;
    bool restir = true;
    uint32_t transparency_mode = 1;
    bool virtual_shadows = false;

    // Declared first, so released last; ~Renderer joins the warm-up threads before anything goes.
    gpu::Device device;
    gpu::Queue queue;

    // Surface; the headless target stands in for it without a window.
    std::optional<gpu::Surface> surface;
    gpu::SurfaceConfiguration surface_config;
    std::optional<gpu::Texture> headless_target;  // "headless_swapchain"
    std::deque<gpu::SubmissionIndex> in_flight_submissions;

    // 2D path.
    LazyPipelineRef pipeline_2d;
    LazyPipelineRef pipeline_3d;  // built by the 3D immediate path's own work; empty until then
    std::vector<gpu::Buffer> camera_buffers;         // "uniform_2d_0".."uniform_2d_7"
    std::vector<gpu::BindGroup> camera_bind_groups;  // "uniform_2d_bg_0".."uniform_2d_bg_7"

    // 3D immediate path and lighting.
    gpu::Buffer lighting_buffer;  // 8,880 bytes
    gpu::BindGroup lighting_bg;   // built with the material system
    gpu::Buffer joint_buffer;
    gpu::Buffer joint_prev_buffer;
    gpu::BindGroupLayout joint_layout;
    gpu::BindGroup joint_bg;
    std::vector<JointPage> joint_pages;
    std::vector<Mat4> joints_current;
    std::vector<Mat4> joints_previous;
    LightingBlock lighting;
    LightingUploadRecord lighting_upload;

    gpu::BindGroupLayout texture_layout;
    TextureStore texture_store;  // entry 0 is the white texture
    gpu::Sampler alder_sampler;
    gpu::Sampler alder_nearest_sampler;

    // Objects of later work, absent for now.
    std::shared_ptr<FroxelState> froxel;
    std::shared_ptr<ShadowResources> shadows;
    std::shared_ptr<SkyResources> sky;
    std::shared_ptr<ScenePipelines> scene;
    std::shared_ptr<PostFxResources> postfx;
    std::shared_ptr<GiResources> gi;
    std::shared_ptr<MaterialSystem> material_system;
    std::shared_ptr<GpuDrivenState> gpu_driven;
    std::shared_ptr<ImpulseField> impulse_field;
    std::shared_ptr<VgSubmissionState> vg_submission;
    std::shared_ptr<VirtualGeometryState> virtual_geometry;
    std::shared_ptr<OcclusionState> occlusion;
    // The render graph: compiled graphs by frame key, transient objects by plan, plans dumped.
    GraphCache graph_cache;
    PhysicalResourceStore graph_physical;
    std::unordered_set<uint64_t> graph_dumped;

    // Persistent geometry buffers.
    PersistentBuffer persistent_vb_3d;
    PersistentBuffer persistent_ib_3d;
    PersistentBuffer persistent_vb_2d;
    PersistentBuffer persistent_ib_2d;

    // Camera block: six matrices, then (0, 420, 0.0035, 8) and (-1, 0, 0, 0).
    std::array<Mat4, 6> camera_matrices{};
    std::array<float, 4> cloud{0.0f, 420.0f, 0.0035f, 8.0f};
    std::array<float, 4> weather{-1.0f, 0.0f, 0.0f, 0.0f};

    std::array<double, 4> clear_color{0.0, 0.0, 0.0, 1.0};

    Batch2D batch_2d;
    Camera2DState camera_2d;

    gpu::TextureFormat output_format = gpu::TextureFormat::Undefined;  // the render format
    uint32_t logical_width = 1;
    uint32_t logical_height = 1;

    // Dynamic-resolution block.
    uint32_t drs_frame_counter = 0;
    float drs_low = 0.01f;
    float drs_high = 1000.0f;
    float render_scale = 0.75f;  // dynamic-resolution scale
    float output_scale = 1.0f;   // render-target scale
    uint32_t last_target_width = 0;
    uint32_t last_target_height = 0;

    Size2 physical_size;
    Size2 render_size_px;
    bool temporal_upscale = false;
    bool history_reset = false;

    uint64_t warm_key = ~uint64_t(0);
    PipelineWarmer warmer;
    uint64_t pipelines_built_total = 0;
    FrameStats frame_stats;
    FrameStats last_frame_stats;
    uint64_t frame_counter = 0;

    std::optional<std::string> negotiation_summary;

    // Screenshot request (F12): the path "screenshot_<ms>.png" and the flag.
    std::optional<std::string> screenshot_path;
    bool screenshot_requested = false;
};

// Builders of the renderer families above the core, called by construction at their place in its
// order; the engine installs them (engine_renderer_families_install) before any renderer is built.
struct RendererFamilyBuilders {
    void (*material_system)(Renderer&) = nullptr;  // step 24
};
RendererFamilyBuilders& renderer_family_builders();

// Construction. surface absent: headless (a "headless_swapchain" texture is the target).
Renderer renderer_new(gpu::Device device, gpu::Queue queue, std::optional<gpu::Surface> surface,
                      const gpu::SurfaceConfiguration& config, uint32_t logical_width, uint32_t logical_height);

// The sRGB companion of a surface format (Rgba8Unorm and Bgra8Unorm only; else the format).
gpu::TextureFormat srgb_companion(gpu::TextureFormat f);

// Path-tracing switches: ALDER_PT (mode, at most 2), ALDER_PT_DEBUG, ALDER_PT_RESTIR (off only for "0").
uint32_t pt_mode_from_text(const std::optional<std::string>& text);
uint32_t pt_debug_mode_from_text(const std::optional<std::string>& text);
bool restir_from_text(const std::optional<std::string>& text);

void renderer_set_negotiation_summary(Renderer& r, std::string summary);

// Frame start: empties the per-frame lists and resets per-frame state.
void renderer_begin_frame(Renderer& r);
// The whole frame in direct-2D mode.
void render_frame_2d(Renderer& r);

AcquireOutcome surface_acquire(Renderer& r);
// Reconfigure policy of a failed acquire: log at n == 1 or every 300th; reconfigure per status.
bool surface_failure_logs(uint32_t n);
bool surface_failure_reconfigures(gpu::SurfaceStatus status, uint32_t n);
// The process-wide count of consecutive failed acquires.
std::atomic<uint32_t>& surface_failure_count();

void renderer_resize(Renderer& r, uint32_t physical_width, uint32_t physical_height, uint32_t logical_width,
                     uint32_t logical_height);
void render_targets_create(Renderer& r, uint32_t width, uint32_t height, uint32_t logical_width,
                           uint32_t logical_height);

void reserve_persistent_2d(Renderer& r, uint64_t vertex_bytes, uint64_t index_bytes);
void reserve_persistent_3d(Renderer& r, uint64_t vertex_bytes, uint64_t index_bytes);
// Smallest power of two at or above the need (1 for a need below 2).
uint64_t persistent_capacity_for(uint64_t needed);

// Warm-up of the pipelines the frame's configuration needs.
uint64_t pipeline_warm_key(const Renderer& r, bool is_3d);
void pipeline_warm_request(Renderer& r, bool is_3d);

void joint_pages_flush(Renderer& r);
void lighting_upload(Renderer& r);

// Texture size by texture index, none when outside the store.
std::optional<std::pair<uint32_t, uint32_t>> renderer_texture_size(const Renderer& r, uint32_t texture_id);
void renderer_write_camera_slot(Renderer& r, uint32_t slot, const Uniforms2D& u);

// Asks the next presented frame to be written as "screenshot_<ms>.png" in the current directory.
void renderer_request_screenshot(Renderer& r);

}  // namespace alder
