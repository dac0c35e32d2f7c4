// Screen-space reflections: the march into the raw SSR target and the temporal pass into the
// ping-pong history that compositing reads, with the history's per-pixel diagnostics.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/core/matrix_bounds.hpp"

namespace alder {

struct Profiler;

inline constexpr uint64_t kSsrParamsBytes = 224;
inline constexpr uint64_t kSsrTemporalParamsBytes = 144;

struct SsrSettings {
    float strength = 1.0f;
    float max_distance = 20.0f;
    uint32_t steps = 32;
    float step_curve = 1.0f;
    float env_intensity = 1.0f;
    float cloud_cover = -1.0f;  // negative: unset
};

std::array<uint8_t, kSsrParamsBytes> ssr_params_bytes(const Mat4& inv_proj, const Mat4& proj, const Mat4& view,
                                                      const SsrSettings& s, uint64_t frame_counter);
// Blend 1 until the first temporal pass has run, then 0.1; y 1 for a perspective projection.
std::array<uint8_t, kSsrTemporalParamsBytes> ssr_temporal_params_bytes(bool history_valid, const Mat4& proj,
                                                                       const Mat4& inv_view_proj,
                                                                       const Mat4& prev_view_proj);

// The diagnostic variant of the temporal shader text; stops when an edit's anchor is missing.
std::string ssr_temporal_diagnostic_source(std::string_view temporal_text);
std::string ssr_temporal_shader_text();

struct SsrTemporalDiagnostics {
    std::array<gpu::Texture, 2> textures;  // "ssr-rejection-reason", "ssr-temporal-confidence"
    std::array<gpu::TextureView, 2> views;
    gpu::RenderPipeline pipeline;
    uint32_t width = 0;
    uint32_t height = 0;
};
SsrTemporalDiagnostics ssr_temporal_diagnostics_record(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                                       uint32_t width, uint32_t height);

struct SsrPass {
    gpu::Device device;
    gpu::BindGroupLayout layout;           // "ssr_layout"
    gpu::BindGroupLayout temporal_layout;  // "ssr_temporal_layout"
    LazyPipelineRef pipeline;              // "ssr_pipeline"
    LazyPipelineRef temporal_pipeline;     // "ssr_temporal_pipeline"
    gpu::Buffer uniform;                   // "ssr_uniform_buffer"
    gpu::Buffer temporal_uniform;
    gpu::Sampler filtering_sampler;
    gpu::Sampler depth_sampler;
    gpu::BindGroup bind_group;  // "ssr_bg"
    std::array<gpu::BindGroup, 2> temporal_bgs;
    uint32_t temporal_bgs_created = 0;  // saturating
    std::optional<SsrTemporalDiagnostics> diagnostics;
};

SsrPass ssr_pass_create(const gpu::Device& device);
void ssr_pass_forget(SsrPass& p);

struct SsrInputs {
    const gpu::TextureView* depth = nullptr;
    const gpu::TextureView* hdr = nullptr;
    const gpu::TextureView* material = nullptr;
    const gpu::TextureView* albedo = nullptr;
    const gpu::TextureView* env = nullptr;
    const gpu::TextureView* raw = nullptr;  // the raw SSR target
    // Thin-film transport, all or none: its pipeline and layout, the metadata target and the
    // bind group kept for it (made anew whenever the ordinary one is).
    const gpu::RenderPipeline* iridescence_pipeline = nullptr;
    const gpu::BindGroupLayout* iridescence_layout = nullptr;
    const gpu::TextureView* iridescence_metadata = nullptr;
    gpu::BindGroup* iridescence_bind_group = nullptr;
    std::array<const gpu::TextureView*, 2> history{};
    const gpu::TextureView* velocity = nullptr;
    uint32_t raw_width = 1;
    uint32_t raw_height = 1;
    Mat4 proj{}, inv_proj{}, view{}, inv_view_proj{}, prev_view_proj{};
    SsrSettings settings{};
    uint64_t frame_counter = 0;
    uint64_t history_index = 0;
    bool enabled = false;  // SSR on and no ray-traced lighting override
    bool history_valid = false;
    bool diagnostics = false;  // a quality capture asks for the history's channels
    Profiler* profiler = nullptr;
};
void ssr_march_record(SsrPass& p, const gpu::Queue& queue, gpu::CommandEncoder& encoder, const SsrInputs& in);
// Returns the new history-valid flag (set once the pass has run).
bool ssr_temporal_record(SsrPass& p, const gpu::Queue& queue, gpu::CommandEncoder& encoder, const SsrInputs& in);

}  // namespace alder
