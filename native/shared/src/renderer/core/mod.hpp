// The renderer record: every GPU object and the CPU-side renderer state, and its frame entries.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/draw2d/draw2d.hpp"
#include "engine/renderer/core/family_ptr.hpp"
#include "engine/renderer/core/formats.hpp"
#include "engine/renderer/core/frame_view.hpp"
#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/core/lighting_upload.hpp"
#include "engine/renderer/core/matrix_bounds.hpp"
#include "engine/renderer/core/render_tier.hpp"
#include "engine/renderer/core/targets.hpp"
#include "engine/renderer/core/texture_streaming.hpp"
#include "engine/renderer/graph/runtime.hpp"
#include "engine/renderer/textures/texture_store.hpp"

namespace alder {

// Objects of later subsystems; the record holds them empty until their own work builds them.
struct FroxelResources;
struct MaterialSystem;
struct ShadowResources;
struct GpuDrivenState;
struct ImpulseField;
struct VirtualGeometryState;
struct VgSubmissionState;
struct OcclusionState;
struct SkyPass;
struct ScreenSpaceState;
struct ScenePipelines;
struct PostFxResources;
struct ScenePassState;
struct PostChainState;
struct GiResources;
struct TransparencyState;
struct TransmittedShadows;
struct PtState;
struct LayeredResources;
struct AtmosphereLuts;
struct BrdfLut;
struct CompiledGraph;
struct PlanarState;

// Counters of one frame (saturating); reset at frame start.
struct FrameStats {
    uint32_t encoders_this_frame = 0;
    uint64_t pipelines_at_frame_start = 0;
    uint32_t pipelines_built_this_frame = 0;
    uint32_t graph_compilations = 0;
    uint32_t graph_textures_realized = 0;
    uint32_t graph_buffers_realized = 0;
};

// The five matrices of the camera block, by position (the previous frame's are in the frame view).
enum CameraMatrix : uint8_t { kCamViewProj = 0, kCamView, kCamProj, kCamCullProj, kCamInvProj };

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

// The path-tracer kernel's switches (read only with hardware ray query).
struct PtKernelSwitches {
    bool diagnostics = false;  // ALDER_GOLDEN_DIAGNOSTICS, or ALDER_PT_DEBUG 6 to 19
    enum class TestFault : uint8_t { None, BrdfEnergy, Reprojection } test_fault = TestFault::None;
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
    // ALDER_PT_DEBUG, read once at construction: as an unsigned mode and as the float view code
    // the path-tracing pass writes into its parameters (8.0 is 8.0 here, 0 as a mode).
    uint32_t pt_debug_mode = 0;
    float pt_debug_view = 0.0f;
    bool restir = true;
    uint32_t transparency_mode = 1;
    bool virtual_shadows = false;
    PtKernelSwitches pt_kernel;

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
    LazyPipelineRef pipeline_3d;                     // built by the 3D immediate path's own work; empty until then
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
    gpu::BindGroupLayout uniform_3d_layout;
    gpu::Buffer uniform_3d;  // 224 bytes
    gpu::BindGroup uniform_3d_bg;
    gpu::Buffer model_uniform_pool;                 // 1,024 slots of 256 bytes
    std::vector<gpu::BindGroup> model_uniform_bgs;  // "model_uniform_bg", one per slot
    gpu::BindGroupLayout lighting_layout;           // the material-side "lighting_layout"
    gpu::BindGroupLayout uniform_2d_layout;         // kept for the 2D overlay of the 3D frame

    gpu::BindGroupLayout texture_layout;
    TextureStore texture_store;  // entry 0 is the white texture
    gpu::Sampler alder_sampler;
    gpu::Sampler alder_nearest_sampler;
    gpu::Sampler env_sampler;
    gpu::Sampler post_pass_depth_sampler;
    TargetTexture scene_env_default;  // "scene_env_default_texture"
    TargetTexture default_normal;     // "default_normal_texture"
    FamilyPtr<BrdfLut> brdf;
    FamilyPtr<AtmosphereLuts> atmosphere;

    // Size-dependent targets and their histories.
    RenderTargets targets;
    TargetHistories histories;
    Size2 probe_grid_size{1, 1};
    float glow_param = 2.5f;
    std::array<std::vector<Mat4>, 4> previous_frame_lists;  // two current/previous pairs
    bool gi_mode_flag = false;                              // the probe header's per-probe tail (hardware-ray GI)

    // Objects of later work, absent for now.
    FamilyPtr<FroxelResources> froxel;
    FamilyPtr<ShadowResources> shadows;
    FamilyPtr<SkyPass> sky;
    FamilyPtr<ScenePipelines> scene;
    FamilyPtr<PostFxResources> postfx;
    FamilyPtr<ScenePassState> scene_pass;
    FamilyPtr<PostChainState> post_chain;  // compose, exposure, TAA and tail; made by construction
    FamilyPtr<GiResources> gi;
    FamilyPtr<PtState> path_tracer;  // the ray scene and the path tracer, made on first need
    FamilyPtr<MaterialSystem> material_system;
    FamilyPtr<GpuDrivenState> gpu_driven;
    FamilyPtr<ImpulseField> impulse_field;
    FamilyPtr<TransparencyState> transparency;  // the translucent pass's families, made on first use
    FamilyPtr<TransmittedShadows> transmitted_shadows;  // coloured sun shadows, made on first need
    FamilyPtr<LayeredResources> layered;        // the layered materials' table and pipelines, made on first use
    FamilyPtr<VgSubmissionState> vg_submission;
    FamilyPtr<VirtualGeometryState> virtual_geometry;
    // Set by the virtual-geometry family while it is enabled; run at the start of every frame.
    void (*virtual_geometry_frame_begin)(Renderer&) = nullptr;
    FamilyPtr<OcclusionState> occlusion;
    FamilyPtr<ScreenSpaceState> screen_space;  // Hi-Z, AO, SSR, SSGI and the occlusion readback
    FamilyPtr<PlanarState> planar;             // the planar reflection probes, made on first add
    std::shared_ptr<const CompiledGraph> current_graph;
    std::optional<OutputTarget> external_target;
    // The render graph: compiled graphs by frame key, transient objects by plan, plans dumped.
    GraphCache graph_cache;
    PhysicalResourceStore graph_physical;
    std::unordered_set<uint64_t> graph_dumped;

    // Persistent geometry buffers.
    PersistentBuffer persistent_vb_3d;
    PersistentBuffer persistent_ib_3d;
    PersistentBuffer persistent_vb_2d;
    PersistentBuffer persistent_ib_2d;

    // Camera block: five matrices, then (0, 420, 0.0035, 8) and (-1, 0, 0, 0).
    std::array<Mat4, 5> camera_matrices{};
    // This frame's and the previous frame's view, read by every pass of the 3D frame.
    FrameView frame_view;
    std::array<float, 4> cloud{0.0f, 420.0f, 0.0035f, 8.0f};
    std::array<float, 4> weather{-1.0f, 0.0f, 0.0f, 0.0f};

    std::array<float, 3> camera_position{0.0f, 0.0f, 0.0f};
    // The sky record the GI caches light with: colour and intensity.
    std::array<float, 3> sky_color{1.0f, 1.0f, 1.0f};
    float sky_intensity = 0.0f;
    std::array<float, 4> fog{0.0f, 0.0f, 0.0f, 0.0f};
    std::array<float, 4> wind{1.0f, 0.0f, 0.0f, 0.0f};

    std::array<double, 4> clear_color{0.0, 0.0, 0.0, 1.0};

    // Feature switches of the 3D frame. A switch stays off while its pass has no body.
    bool shadows_enabled = false;
    bool ambient_occlusion = false;
    bool glow_enabled = false;
    bool taa_enabled = false;
    bool ssr_enabled = false;
    bool ssgi_enabled = false;
    bool motion_blur = false;
    bool sss_enabled = false;
    bool auto_exposure = false;
    bool dof_enabled = false;
    float sharpen_strength = 0.0f;
    float manual_exposure = 1.0f;
    bool hw_gi = false;  // hardware-ray GI
    bool physical_transmission = false;
    bool gpu_driven_on = false;

    // Per-frame inputs (cleared at frame start) and decisions (rewritten by the 3D frame).
    bool imported_model_frame = false;
    bool imported_transmission_frame = false;
    bool scene_transmission = false;
    bool weighted_transparency = false;
    bool reactive_taa = false;
    bool transmitted_shadows_frame = false;
    uint32_t alpha_fade_count = 0;
    bool transparent_gi = false;
    bool ssgi_reset_request = false;

    // Temporal histories.
    uint64_t taa_history_index = 0;
    uint64_t ssgi_history_index = 0;
    uint64_t ssr_history_index = 0;
    uint64_t exposure_index = 0;
    bool ssgi_valid = false;
    bool exposure_valid = false;
    bool exposure_written = false;
    bool pt_output_ready = false;
    uint32_t taa_frame_counter = 0;
    uint32_t ssgi_frame_counter = 0;

    // Streamed textures by texture index (their demand is filled by the 3D frame), the loading
    // worker (started on first need), an optional budget in bytes over the switch, and the
    // textures replaced since the scene materials last looked.
    std::unordered_map<uint32_t, TextureStreamEntry> texture_stream;
    std::shared_ptr<TextureStreamWorker> texture_stream_worker;
    std::optional<uint64_t> texture_stream_budget_override;
    std::vector<uint32_t> replaced_textures;
    uint64_t texture_replacements = 0;                        // raised by every replacement; never taken
    std::vector<TextureStreamRecord> texture_stream_records;  // the planner's input, reused
    bool texture_stream_spawn_refused = false;                // as if no thread could be started
    // UV density by vertex list.
    std::unordered_map<const void*, float> uv_density_cache;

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
    // One-shot: the next 3D frame writes a quality capture into this directory.
    std::optional<std::string> quality_capture_dir;
};

// Construction. surface absent: headless (a "headless_swapchain" texture is the target).
Renderer renderer_new(gpu::Device device, gpu::Queue queue, std::optional<gpu::Surface> surface,
                      const gpu::SurfaceConfiguration& config, uint32_t logical_width, uint32_t logical_height);

// The sRGB companion of a surface format (Rgba8Unorm and Bgra8Unorm only; else the format).
gpu::TextureFormat srgb_companion(gpu::TextureFormat f);

// Path-tracing switches: ALDER_PT (mode, at most 2), ALDER_PT_DEBUG, ALDER_PT_RESTIR (off only for "0").
uint32_t pt_mode_from_text(const std::optional<std::string>& text);
uint32_t pt_debug_mode_from_text(const std::optional<std::string>& text);
// The same text as a 32-bit float; 0 when unset, unparsable or not finite.
float pt_debug_view_from_text(const std::optional<std::string>& text);
bool restir_from_text(const std::optional<std::string>& text);

void renderer_set_negotiation_summary(Renderer& r, std::string summary);

// Pipelines created so far by the renderer and by its material system (saturating).
uint64_t renderer_pipeline_count(const Renderer& r);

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

// Warm-up of the pipelines the frame's configuration needs: the key bits, and the pipelines of
// the configuration in their order.
uint64_t pipeline_warm_key(const Renderer& r, bool is_3d);
std::vector<LazyPipelineRef> pipeline_warm_list(const Renderer& r, uint64_t key);
void pipeline_warm_request(Renderer& r, bool is_3d);

// Frame and view uniform blocks and the lighting tail, before the 3D frame.
void frame_uniforms_update(Renderer& r, float time, float delta_time);
std::array<uint8_t, 80> per_frame_bytes(const Renderer& r, float time, float delta_time);
std::vector<uint8_t> per_view_bytes(const Renderer& r);
// The frame view from the 3D camera, the render size and the TAA switch (idempotent within a
// frame; the 3D frame advances it).
void renderer_frame_view_refresh(Renderer& r);
// A camera cut: the next frame reads no history of the frames before it.
void renderer_camera_cut(Renderer& r);

// Texture demand: 2 / max(|P[1][1]|, 0.001) / max(1, surface height).
float texture_demand_pixel_angle(const Mat4& projection, uint32_t surface_height);
// max(0, floor(log2(size * footprint) - 1)), saturating to u32.
uint32_t texture_demand_level(uint32_t size, float footprint);
void texture_demand_accumulate(Renderer& r, const std::array<uint32_t, 5>& ids, float uv_density, float distance,
                               float pixel_angle);

void joint_pages_flush(Renderer& r);
void lighting_upload(Renderer& r);

// Texture size by texture index, none when outside the store.
std::optional<std::pair<uint32_t, uint32_t>> renderer_texture_size(const Renderer& r, uint32_t texture_id);
void renderer_write_camera_slot(Renderer& r, uint32_t slot, const Uniforms2D& u);

// Asks the next presented frame to be written as "screenshot_<ms>.png" in the current directory.
void renderer_request_screenshot(Renderer& r);

}  // namespace alder
