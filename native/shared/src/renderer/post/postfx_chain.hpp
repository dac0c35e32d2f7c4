// The HDR post chain after the glow: scene compose, auto exposure and the tail (upscale, depth of
// field, motion blur, subsurface, sharpen). Records and choices are plain functions; the GPU
// objects are built once and each step records one full-screen triangle from explicit inputs.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/core/matrix_bounds.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct Profiler;

// ---- scene compose ----

struct ComposeSettings {
    bool glow_enabled = true;
    float glow_intensity = 0.04f;
    bool procedural_sky = false;
    bool ssgi_on = false;
    bool ssr_on = false;  // the reflections target holds this frame's reflections
    bool pt_owns_frame = false;
    bool indirect_weight = true;  // a later pass reads the indirect-light weight (alpha)
    std::array<float, 3> fog_color{0.7f, 0.75f, 0.82f};
    float fog_density = 0.0f;
    float fog_height = 0.0f;
    float fog_falloff = 0.25f;
    float shaft_strength = 0.0f;
    float shaft_decay = 0.96f;
    std::array<float, 3> shaft_tint{1.0f, 0.92f, 0.78f};
};

struct SunUv {
    float u = 0.0f;
    float v = 0.0f;
    float strength = 0.0f;
    bool operator==(const SunUv&) const = default;
};
// The sun 1000 units along `sun_dir` through the view-projection; zero when it is behind the
// camera or a coordinate leaves [-1, 2].
SunUv compose_sun_uv(const Mat4& view_proj, const std::array<float, 3>& sun_dir, float strength);

inline constexpr size_t kSceneComposeParamsBytes = 144;
std::array<uint8_t, kSceneComposeParamsBytes> scene_compose_params_bytes(const ComposeSettings& s,
                                                                         const Mat4& inv_view_proj, const SunUv& sun);

// Slot of the compose bind-group cache: SSGI history index + 2 x SSR source (0 raw, 1 or 2 the
// history slot + 1).
inline constexpr uint32_t kComposeBindGroupSlots = 6;
uint32_t compose_bind_group_slot(uint32_t ssgi_index, uint32_t ssr_source);

// ---- post-chain sources ----

// Shared numbering of the images a step can read.
enum PostSource : uint32_t {
    kSourceHdr = 0,
    kSourceComposed = 1,
    kSourceUpscale = 2,
    kSourceTaaA = 3,
    kSourceTaaB = 4,
    kSourceDof = 5,
    kSourceMotionBlur = 6,
    kSourceSss = 7,
    kSourceSharpen = 8,
};

struct TailSettings {
    uint32_t upscale_mode = 1;  // 0 bilinear, 1 Catmull-Rom
    bool dof_enabled = false;
    float dof_focus_distance = 10.0f;
    float dof_aperture = 0.0f;
    float dof_max_radius = 0.006f;
    float dof_sharp_near = 0.0f;
    float dof_sharp_far = 0.0f;
    bool motion_blur_enabled = false;
    float motion_blur_strength = 1.0f;
    float motion_blur_max = 0.05f;
    bool sss_enabled = false;
    float sss_strength = 0.5f;
    float sss_width = 0.01f;
    float sharpen_strength = 0.0f;
};

struct TailFrame {
    bool taa_on = false;
    bool taa_reconstruct = true;
    float dynamic_resolution_scale = 1.0f;
    uint32_t taa_write_index = 0;  // the TAA target written this frame
};

bool tail_dof_runs(const TailSettings& s);
bool tail_motion_blur_runs(const TailSettings& s);
bool tail_sss_runs(const TailSettings& s);
bool tail_sharpen_runs(const TailSettings& s);
bool tail_upscale_runs(const TailFrame& f);  // with or without TAA

// What each step reads (kNoSource when it does not run) and what the chain leaves for the
// exposure and the composite.
inline constexpr uint32_t kNoSource = 0xffffffffu;
struct TailSources {
    uint32_t dof = kNoSource;
    uint32_t motion_blur = kNoSource;
    uint32_t sss = kNoSource;
    uint32_t sharpen = kNoSource;
    uint32_t output = kSourceComposed;
    bool operator==(const TailSources&) const = default;
};
TailSources tail_sources(const TailSettings& s, const TailFrame& f);

struct UpscaleParams {
    std::array<float, 4> params;
};
std::array<float, 4> upscale_params(const TailSettings& s);
std::array<float, 12> dof_params(const TailSettings& s, uint32_t output_width, uint32_t output_height,
                                 const Mat4& proj);
std::array<float, 4> motion_blur_params(const TailSettings& s);
std::array<float, 4> sss_params(const TailSettings& s);
std::array<float, 4> cas_params(const TailSettings& s);

// ---- auto exposure ----

struct ExposureSettings {
    float key = 0.18f;
    float adapt_rate = 0.05f;
};
inline constexpr float kExposureMin = 0.1f;
inline constexpr float kExposureMax = 10.0f;
// (key, rate or -1 while seeding, 0.1, 10). A non-finite or non-positive key measures as the
// smallest exposure; a rate outside [0, 1] is clamped so it never reads as the seed code.
std::array<float, 4> exposure_params(const ExposureSettings& s, bool active);
// Slot h + 2 x variant of the 16-slot cache; stops for h above 1 or a slot beyond 16.
inline constexpr uint32_t kExposureBindGroupSlots = 16;
uint32_t exposure_bind_group_slot(uint32_t history_index, uint32_t variant);

// The shader's measurement over 1,024 sample lumas, for checking it: returns (smoothed, anchor).
std::array<float, 2> exposure_evaluate(const float* lumas, size_t count, const std::array<float, 4>& params,
                                       std::array<float, 2> previous);

// ---- GPU objects ----

struct FullscreenStep {
    gpu::ShaderModule shader;
    gpu::BindGroupLayout layout;
    gpu::PipelineLayout pl_layout;
    LazyPipelineRef pipeline;
    gpu::Buffer uniform_buffer;
};

struct PostChainPipelines {
    FullscreenStep compose;      // "scene_compose_*", 144 bytes
    FullscreenStep exposure;     // "exposure_*", 16 bytes, rg16float
    FullscreenStep upscale;      // "upscale_*", 16 bytes
    FullscreenStep dof;          // "dof_*", 48 bytes
    FullscreenStep motion_blur;  // "motion_blur_*", 16 bytes
    FullscreenStep sss;          // "sss_*", 16 bytes
    FullscreenStep cas;          // "cas_*", 16 bytes
};
// One step's objects (shader, layout, pipeline layout, lazy pipeline, uniform buffer).
enum class PostStep { Compose, Exposure, Upscale, Dof, MotionBlur, Sss, Sharpen };
FullscreenStep post_step_create(const gpu::Device& device, PostStep step);
// Every step, in construction's order: upscale, sharpen, compose, depth of field, motion blur,
// subsurface, exposure.
PostChainPipelines post_chain_pipelines_create(const gpu::Device& device);

std::string scene_compose_shader_text();
std::string exposure_shader_text();
std::string upscale_shader_text();
std::string dof_shader_text();
std::string motion_blur_shader_text();
std::string sss_shader_text();
std::string cas_shader_text();

// Cached bind groups with their saturating build counters; emptied with the targets.
struct PostChainBindGroups {
    std::array<gpu::BindGroup, kComposeBindGroupSlots> compose{};
    std::array<gpu::BindGroup, kExposureBindGroupSlots> exposure{};
    std::array<gpu::BindGroup, 3> upscale{};                           // composed, taa_a, taa_b
    std::array<gpu::BindGroup, 9> dof{}, motion_blur{}, sss{}, cas{};  // by source index
    uint32_t compose_builds = 0, exposure_builds = 0, upscale_builds = 0, dof_builds = 0, motion_blur_builds = 0,
             sss_builds = 0, cas_builds = 0;
};
void post_chain_bind_groups_reset(PostChainBindGroups& g);

struct ComposeInputs {
    gpu::TextureView hdr, ssr, ssgi, glow, albedo, depth, aerial;
    gpu::Sampler sampler, depth_sampler, aerial_sampler;
};
void scene_compose_record(PostChainPipelines& p, PostChainBindGroups& g, const gpu::Device& device,
                          const gpu::Queue& queue, gpu::CommandEncoder& encoder, Profiler& profiler,
                          const std::array<uint8_t, kSceneComposeParamsBytes>& params, uint32_t slot,
                          const ComposeInputs& in, const gpu::TextureView& composed);

struct ExposureInputs {
    gpu::TextureView source;
    gpu::TextureView previous;  // exposure texture h
    gpu::Sampler sampler;
};
void exposure_record(PostChainPipelines& p, PostChainBindGroups& g, const gpu::Device& device, const gpu::Queue& queue,
                     gpu::CommandEncoder& encoder, Profiler& profiler, const std::array<float, 4>& params,
                     uint32_t slot, const ExposureInputs& in, const gpu::TextureView& target);

// The views the tail's steps read, by source index (empty entries are not read).
struct TailViews {
    std::array<gpu::TextureView, 9> source;
    gpu::TextureView depth, velocity;
    gpu::Sampler sampler, depth_sampler;
    // Targets written: upscale, dof, motion blur, sss and sharpen outputs.
    gpu::TextureView upscale_out, dof_out, motion_blur_out, sss_out, cas_out;
};
// Upscale from source 1, 3 or 4 into the upscale output.
void upscale_record(PostChainPipelines& p, PostChainBindGroups& g, const gpu::Device& device, const gpu::Queue& queue,
                    gpu::CommandEncoder& encoder, Profiler& profiler, const TailSettings& s, uint32_t source,
                    const TailViews& v);
// Depth of field, motion blur, subsurface and sharpen, each when it runs, in that order; returns
// the number of steps recorded.
uint32_t tail_effects_record(PostChainPipelines& p, PostChainBindGroups& g, const gpu::Device& device,
                             const gpu::Queue& queue, gpu::CommandEncoder& encoder, Profiler& profiler,
                             const TailSettings& s, const TailSources& sources, uint32_t output_width,
                             uint32_t output_height, const Mat4& proj, const TailViews& v);

}  // namespace alder
