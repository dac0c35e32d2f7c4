// Ambient occlusion: the horizon pass at half resolution with its ping-pong history, and the
// depth-aware blur into the target compositing reads (cleared to no occlusion when AO is off).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/core/matrix_bounds.hpp"

namespace alder {

struct Profiler;

inline constexpr uint64_t kSsaoParamsBytes = 96;

// Radical inverse of n in base 5: Halton base 5 of the AO counter + 1.
float halton_base5(uint32_t n);

struct SsaoFrame {
    uint32_t ao_width = 1;
    uint32_t ao_height = 1;
    float radius = 0.5f;
    float strength = 1.0f;
    Mat4 projection{};
    Mat4 view{};
    std::array<float, 3> sun_direction{0.0f, 1.0f, 0.0f};  // world space
    uint32_t counter = 0;                                  // the AO frame counter
};
std::array<uint8_t, kSsaoParamsBytes> ssao_params_bytes(const SsaoFrame& f);

struct SsaoPass {
    gpu::Device device;
    gpu::BindGroupLayout layout;       // "ssao_layout"
    gpu::BindGroupLayout blur_layout;  // "ssao_blur_layout"
    LazyPipelineRef pipeline;          // "ssao_pipeline"
    LazyPipelineRef blur_pipeline;     // "ssao_blur_pipeline"
    gpu::Buffer uniform;               // "ssao_uniform_buffer"
    gpu::Buffer blur_uniform;
    gpu::Sampler hiz_sampler;
    gpu::Sampler filtering_sampler;
    gpu::Sampler depth_sampler;
    std::array<gpu::BindGroup, 2> bind_groups;  // by history index
    gpu::BindGroup blur_bg;
    uint32_t history_index = 0;
    uint32_t counter = 0;
};

SsaoPass ssao_pass_create(const gpu::Device& device);
// Target rebuild: the cached groups go and the counter and history index restart.
void ssao_pass_reset(SsaoPass& p);

struct SsaoInputs {
    std::span<const gpu::TextureView> hiz;             // five levels
    const gpu::TextureView* raw = nullptr;             // the raw AO target
    std::array<const gpu::TextureView*, 2> history{};  // A and B
    const gpu::TextureView* velocity = nullptr;
    uint32_t ao_width = 1;
    uint32_t ao_height = 1;
    SsaoFrame frame;             // its counter is taken from the pass
    bool skip_dispatch = false;  // "ao_compute"
    Profiler* profiler = nullptr;
};
void gtao_record(SsaoPass& p, const gpu::Queue& queue, gpu::CommandEncoder& encoder, const SsaoInputs& in);

struct SsaoBlurInputs {
    const gpu::TextureView* raw = nullptr;
    const gpu::TextureView* depth = nullptr;
    const gpu::TextureView* target = nullptr;  // the filtered AO target
    uint32_t ao_width = 1;
    uint32_t ao_height = 1;
    bool enabled = false;    // AO on and no ray-traced lighting override
    bool skip_draw = false;  // "ao_blur"
    Profiler* profiler = nullptr;
};
void ssao_blur_record(SsaoPass& p, const gpu::Queue& queue, gpu::CommandEncoder& encoder, const SsaoBlurInputs& in);

}  // namespace alder
