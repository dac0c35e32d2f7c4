// Temporal anti-aliasing: the CPU state and weights, the provenance code, the reactive and
// diagnostic shader splices, and the TAA step over explicit targets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/renderer/core/compare.hpp"
#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/core/matrix_bounds.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct Profiler;


float pack_temporal_history(float confidence, float reactive, float lock);
struct TemporalHistory {
    float confidence = 0.0f;
    bool lock = false;
    bool reactive = false;
    bool operator==(const TemporalHistory&) const = default;
};
TemporalHistory unpack_temporal_history(float payload);

struct TaaState {
    uint32_t write_index = 0;
    bool history_valid = false;
    bool ran_this_frame = false;
    uint32_t frame_count = 0;
    Mat4 prev_view_proj{};
    Mat4 prev_view{};
    Mat4 prev_proj{};
    bool pt_exclusive_seen = false;
};

struct TaaFrameInput {
    bool reconstruct = true;
    float dynamic_resolution_scale = 1.0f;
    bool pt_enabled = false;
    bool pt_owns_frame = false;
    bool pt_exclusive = false;
    Mat4 view{}, proj{}, view_proj{};
    std::array<float, 2> jitter{};  // this frame's projection offset, normalised device units
};

// The path-tracing hand-over: a change of ownership resets the history.
void taa_path_tracing_handover(TaaState& s, const TaaFrameInput& f);
float taa_render_scale(const TaaFrameInput& f);
// 0.05 + 0.05 s^2 once the history is valid for four frames, else 1.
float taa_current_weight(const TaaState& s, float scale);
inline constexpr size_t kTaaParamsBytes = 144;
std::array<uint8_t, kTaaParamsBytes> taa_params_bytes(const TaaState& s, const TaaFrameInput& f);
// End of a frame: flips the write index and keeps the matrices when TAA ran; otherwise (TAA off)
// the history is invalid.
void taa_end_frame(TaaState& s, const TaaFrameInput& f, bool taa_enabled);
// A target rebuild (resize, render-scale change).
void taa_reset(TaaState& s);

// Shader texts.
std::string taa_shader_text();
// The reactive variant: coverage at binding 10, kept prior coverage; stops with a sentence
// naming the anchor when the source changed.
std::string taa_reactive_splice(std::string_view source);
// The diagnostics variant of group 0 or 1 (four rgba8unorm outputs each).
std::string taa_diagnostic_splice(std::string_view source, bool reactive, uint32_t group);

struct TaaPipelines {
    gpu::ShaderModule shader;       // "taa_shader"
    gpu::BindGroupLayout layout;    // "taa_layout"
    gpu::PipelineLayout pl_layout;  // "taa_pl_layout"
    LazyPipelineRef pipeline;       // "taa_pipeline"
    LazyPipelineRef pipeline_fast;  // "taa_pipeline_fast"
    gpu::Buffer uniform_buffer;     // "taa_uniform_buffer", 144 bytes
};
gpu::BindGroupLayout taa_layout_create(const gpu::Device& device, const std::string& label, bool reactive);
TaaPipelines taa_pipelines_create(const gpu::Device& device);

struct TaaTargets {
    std::array<gpu::TextureView, 2> color;       // "taa_a", "taa_b"
    std::array<gpu::TextureView, 2> provenance;  // "taa_depth_history_a", "taa_depth_history_b"
    uint32_t width = 1, height = 1;              // of the colour targets
};
struct TaaInputs {
    gpu::TextureView composed, depth, velocity;
    gpu::Sampler sampler, depth_sampler;
};
struct TaaBindGroups {
    std::array<gpu::BindGroup, 2> slots{};
    uint32_t builds = 0;
};

// The reactive variant's objects, built directly on the first reactive frame and kept.
struct TaaReactive {
    gpu::BindGroupLayout layout;    // "taa_reactive_layout"
    gpu::ShaderModule shader;       // "taa_reactive_shader"
    gpu::PipelineLayout pl_layout;  // "taa_reactive_pipeline_layout"
    gpu::RenderPipeline pipeline;   // "taa_reactive_pipeline"
    std::array<gpu::BindGroup, 2> slots{};
    std::array<uint64_t, 2> slot_plan{}, slot_table{};
    std::array<gpu::TextureView, 2> slot_coverage{};
    uint32_t bind_group_builds = 0;
    uint64_t pipeline_builds = 0;
};
void taa_reactive_ensure(TaaReactive& r, const gpu::Device& device);

// A reactive frame's coverage mask with the frame plan and physical table it belongs to.
struct TaaCoverage {
    gpu::TextureView view;
    uint64_t plan_id = 0;
    uint64_t table_id = 0;
};

// The diagnostic views, in attachment order: group 0 the first four, group 1 the last four.
inline constexpr std::array<const char*, 8> kTaaDiagnosticChannels = {
    "taa-rejection-reason", "taa-motion",         "taa-reprojected-uv",           "taa-temporal-confidence",
    "taa-reactive-history", "taa-history-policy", "taa-reconstruction-footprint", "taa-detail-lock"};

struct TaaDiagnostics {
    std::array<gpu::Texture, 8> textures;  // rgba8unorm, render attachment and copy source
    std::array<gpu::TextureView, 8> views;
    std::array<gpu::RenderPipeline, 2> pipelines;           // groups 0 and 1
    std::array<gpu::RenderPipeline, 2> reactive_pipelines;  // built on the first reactive frame
    uint32_t width = 0, height = 0;
};

// "taa_diagnostic_pipeline" of group 0 or 1 over `layout` (the reactive layout when reactive).
gpu::RenderPipeline taa_diagnostic_pipeline_create(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                                   bool reactive, uint32_t group);
// The eight views at width x height with the two ordinary pipelines.
TaaDiagnostics taa_diagnostic_pass_record(const gpu::Device& device, const gpu::BindGroupLayout& layout, uint32_t width,
                                          uint32_t height);

// One TAA frame: the hand-over, the parameters, the pass into target write_index reading the
// other pair as history; sets history_valid and ran_this_frame. With `reactive` the coverage
// mask joins as binding 10 and the reactive pipeline draws. With `diagnostics` (a diagnostics
// request) the two diagnostic passes follow, the record made again for another target size.
void taa_record(TaaPipelines& p, TaaBindGroups& g, TaaState& s, const gpu::Device& device, const gpu::Queue& queue,
                gpu::CommandEncoder& encoder, Profiler& profiler, const TaaFrameInput& f, bool fast,
                const TaaInputs& in, const TaaTargets& t, TaaReactive* reactive = nullptr,
                const TaaCoverage* coverage = nullptr, std::optional<TaaDiagnostics>* diagnostics = nullptr);

}  // namespace alder
