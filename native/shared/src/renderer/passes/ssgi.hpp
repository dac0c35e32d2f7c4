// Screen-space GI probes: placement on the half-resolution surface, eight rays a probe through
// the Hi-Z pyramid, a 16-phase temporal ring, a cross-probe filter and the resolve to a
// half-resolution image; with the probe pipeline's diagnostic channels.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/core/compare.hpp"
#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/core/matrix_bounds.hpp"

namespace alder {

struct Profiler;

inline constexpr uint64_t kProbeHeaderBytes = 112;
inline constexpr uint64_t kPlaceParamsBytes = 112;
inline constexpr uint64_t kTraceParamsBytes = 576;
inline constexpr uint64_t kTemporalParamsBytes = 64;
inline constexpr uint64_t kResolveParamsBytes = 192;

enum class SsgiBackend : uint8_t { HizScreen, SdfClipmap, HwRayQuery };
const char* ssgi_backend_name(SsgiBackend b);
struct SsgiBackendInputs {
    bool ray_query = false;
    bool hw_pipeline = false;
    bool acceleration_structure = false;
    bool instance_data = false;
    bool clipmap = false;
};
SsgiBackend ssgi_choose_backend(const SsgiBackendInputs& in);

// FNV-1a 64 over the words' little-endian bytes, folded to 32 bits, at least 1.
uint32_t ssgi_cache_seed(const std::array<uint32_t, 4>& words);
// The coherent-lighting fade: grows by 1/48 a frame to 1 while card lighting is on, else 0.
float ssgi_fade_step(float fade, bool card_lighting);
// The WGSL text of a probe stage as its pipelines are built from it: "place", "trace", "trace_sdf",
// "temporal", "resolve", "diagnostics" or "resolve_support" (empty for another name).
std::string ssgi_shader_text(std::string_view stage);
// The ray-query probe trace's text: the ray-query enable line, the preamble, the probe text.
std::string ssgi_trace_hw_text(std::string_view ray_query_preamble);

struct SsgiSettings {
    float intensity = 1.0f;
    float max_distance = 8.0f;
};

struct SsgiFrame {
    uint32_t half_width = 1, half_height = 1;
    uint32_t grid_width = 1, grid_height = 1;
    Mat4 view{}, proj{}, inv_view{}, prev_view{};
    std::array<float, 3> sun_direction{0.0f, 1.0f, 0.0f};
    float sun_intensity = 1.0f;
    std::array<float, 3> sun_color{1.0f, 1.0f, 1.0f};
    std::array<float, 3> sky_color{0.0f, 0.0f, 0.0f};
    float sky_intensity = 0.0f;
    SsgiSettings settings;
    uint32_t frame_counter = 0;
    float fade = 0.0f;
    bool reset = false;
    bool hw_backend = false;
    bool card_lighting = false;  // the cards' radiance is lit with ray-traced visibility
    uint32_t cache_seed = 1;
    uint32_t cache_capacity = 0;
    bool seed_changed = false;
    // The distance-field trace's scene: clipmap centre and extent, radiance-cache cascades
    // (origin, extent; extent 0 for a cascade that does not exist) and the GI instance count.
    std::array<float, 4> clipmap{0.0f, 0.0f, 0.0f, 40.0f};
    std::array<std::array<float, 4>, 3> wsrc_cascades{};
    uint32_t gi_instances = 0;
};
std::array<uint8_t, kPlaceParamsBytes> ssgi_place_params(const SsgiFrame& f);
std::array<uint8_t, kTraceParamsBytes> ssgi_trace_params(const SsgiFrame& f);
std::array<uint8_t, kTemporalParamsBytes> ssgi_temporal_params(const SsgiFrame& f);
std::array<uint8_t, kResolveParamsBytes> ssgi_resolve_params(const SsgiFrame& f);

// The twelve diagnostic channels, in capture order.
inline constexpr std::array<const char*, 12> kSsgiDiagnosticChannels = {
    "ssgi-rejection-reason",   "ssgi-temporal-confidence", "ssgi-current-radiance",     "ssgi-source-identity",
    "ssgi-current-integrated", "ssgi-history-integrated",  "ssgi-spatial-integrated",   "ssgi-ring-integrated",
    "ssgi-resolve-support",    "ssgi-resolve-geometry",    "ssgi-resolve-plane-ratios", "ssgi-resolve-plane-ratio-w"};

struct SsgiDiagnostics {
    std::array<gpu::Texture, 12> textures;
    std::array<gpu::TextureView, 12> views;
    gpu::BindGroupLayout temporal_layout;
    gpu::BindGroupLayout integrated_layout;
    gpu::BindGroupLayout resolve_support_layout;
    gpu::ComputePipeline temporal_pipeline;
    gpu::ComputePipeline integrated_pipeline;
    gpu::ComputePipeline resolve_support_pipeline;
    std::array<uint32_t, 4> size_key{};  // probe-tile width, height, half width, height
};
SsgiDiagnostics ssgi_diagnostics_create(const gpu::Device& device, uint32_t tile_width, uint32_t tile_height,
                                        uint32_t half_width, uint32_t half_height);

struct SsgiPass {
    gpu::Device device;
    gpu::BindGroupLayout place_layout, trace_layout, temporal_layout, resolve_layout;
    LazyPipelineRef place_pipeline, trace_pipeline, temporal_pipeline, spatial_pipeline, resolve_pipeline;
    gpu::Buffer place_uniform, trace_uniform, temporal_uniform, resolve_uniform;
    gpu::Sampler point_sampler, linear_sampler;
    gpu::BindGroup place_bg;
    std::array<gpu::BindGroup, 2> trace_bgs, temporal_bgs, resolve_bgs;
    // The distance-field trace, and what its cached groups bind.
    gpu::BindGroupLayout trace_sdf_layout;
    LazyPipelineRef trace_sdf_pipeline;
    std::array<gpu::BindGroup, 2> trace_sdf_bgs;
    std::array<gpu::Buffer, 2> trace_sdf_bg_instances;
    std::array<gpu::TextureView, 2> trace_sdf_bg_wsrc;
    gpu::Texture card_placeholder, wsrc_placeholder;  // 1 x 1 black, bound while the caches have none
    gpu::TextureView card_placeholder_view, wsrc_placeholder_view;
    // The ray-query trace: made only on devices with ray queries that bind an acceleration
    // structure; its groups are remade when what they bind is replaced.
    gpu::BindGroupLayout trace_hw_layout;
    LazyPipelineRef trace_hw_pipeline;
    std::array<gpu::BindGroup, 2> trace_hw_bgs;
    struct HwBound {
        gpu::Tlas tlas;
        gpu::Buffer instances;
        std::array<gpu::TextureView, 7> views;  // albedo, emissive, radiance, cache, three cascades
        bool operator==(const HwBound&) const = default;
    };
    std::array<HwBound, 2> trace_hw_bound;
    std::string ray_query_preamble;  // kept for the transparent variant
    // The traces' transparent-GI variants, made on the first frame that needs them.
    gpu::ComputePipeline trace_sdf_transparent, trace_hw_transparent;
    std::optional<SsgiDiagnostics> diagnostics;
    // Renderer-kept state of the pass.
    bool history_valid = false;
    std::optional<std::string> last_backend;
    uint32_t cache_seed = 0;
    float fade = 0.0f;
};
// With a ray-query preamble (empty: none) the ray-query trace is made too, when the device's limits
// allow an acceleration structure per stage.
SsgiPass ssgi_pass_create(const gpu::Device& device, std::string_view ray_query_preamble = {});
void ssgi_pass_forget(SsgiPass& p);
// Makes the transparent-GI trace variants still missing: the distance-field one, and with `hw` the
// ray-query one when the pass has the ray-query trace. Returns how many were made.
uint32_t ssgi_transparent_pipelines_ensure(SsgiPass& p, bool hw);
// Prints "alder: ssgi trace backend = <name>" when the backend differs from the last frame's.
bool ssgi_backend_announce(SsgiPass& p, SsgiBackend backend, std::FILE* out = stderr);

// What the distance-field trace reads of the GI caches; null views and buffers are absent.
struct SsgiSdfScene {
    bool clipmap_baked = false;  // the clipmap was installed at least once
    const gpu::TextureView* clipmap = nullptr;
    std::array<float, 4> clipmap_params{0.0f, 0.0f, 0.0f, 40.0f};
    const gpu::Buffer* instances = nullptr;  // "tlas_instance_data"
    uint32_t instance_count = 0;
    const gpu::TextureView* card_radiance = nullptr;
    const gpu::TextureView* wsrc_atlas = nullptr;
    std::array<std::array<float, 4>, 3> wsrc_cascades{};
    bool ray_query = false;  // ray queries on and hardware GI wanted
    bool acceleration_structure = false;
    bool card_lighting = false;  // the renderer's card-lighting flag: cards lit with ray-traced visibility
    // What the ray-query trace binds besides: the scene's acceleration structure, the card
    // albedo and emissive atlases (alpha: the packed normal), the cascade shadow maps.
    const gpu::Tlas* tlas = nullptr;
    const gpu::TextureView* card_albedo = nullptr;
    const gpu::TextureView* card_emissive = nullptr;
    std::span<const gpu::TextureView> cascades;  // three depth views
    const gpu::Sampler* shadow_sampler = nullptr;
};

struct SsgiInputs {
    std::span<const gpu::TextureView> hiz;  // five levels
    const gpu::TextureView* hdr = nullptr;
    const gpu::TextureView* velocity = nullptr;
    const gpu::Buffer* probes = nullptr;               // "probe_header_buffer"
    const gpu::TextureView* radiance = nullptr;        // 3D
    std::array<const gpu::TextureView*, 2> history{};  // 3D, 64 layers
    std::array<const gpu::TextureView*, 2> resolve{};  // half size
    uint64_t history_index = 0;
    bool enabled = false;  // SSGI on and no ray-traced lighting override
    bool reset_request = false;
    bool card_lighting = false;
    bool transparent_gi = false;  // the traces run their transparent variants
    bool diagnostics = false;
    std::array<uint32_t, 4> seed_words{};
    SsgiFrame frame;  // sizes, matrices, settings, sun and sky, frame counter
    SsgiSdfScene sdf;
    Profiler* profiler = nullptr;
    std::FILE* log = stderr;
};
// Records the pass; returns true when it ran (the history is then valid).
bool ssgi_record(SsgiPass& p, const gpu::Queue& queue, gpu::CommandEncoder& encoder, const SsgiInputs& in);

}  // namespace alder
