// The Hi-Z pyramid: level 0 at half the render size holds the positive view depth of each pixel
// (HIZ_SKY_Z for sky), levels 1 to 4 the nearest depth of each 2 x 2 block below.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/core/matrix_bounds.hpp"

namespace alder {

struct Profiler;

inline constexpr float kHizSkyZ = 10000.0f;
inline constexpr float kHizSkyThreshold = 5000.0f;  // readers treat depths at or above it as sky
inline constexpr uint32_t kHizLevels = 5;

struct HizPass {
    gpu::Device device;
    gpu::BindGroupLayout linearize_layout;
    gpu::BindGroupLayout downsample_layout;  // "hiz_downsample_layout"
    LazyPipelineRef linearize_pipeline;      // "hiz_linearize_pipeline"
    LazyPipelineRef downsample_pipeline;     // "hiz_downsample_pipeline"
    gpu::Buffer linearize_uniform;           // "hiz_linearize_uniform_buffer"
    std::array<gpu::Buffer, 4> downsample_uniforms;
    gpu::Sampler depth_sampler;
    // Cached groups, emptied by hiz_pass_forget when the targets are rebuilt.
    gpu::BindGroup linearize_bg;
    std::array<gpu::BindGroup, 4> downsample_bgs;
};

HizPass hiz_pass_create(const gpu::Device& device);
void hiz_pass_forget(HizPass& p);

// The linearize parameters: (1 / w0, 1 / h0, proj[2][2], proj[3][2]) and (w0, h0, 0, 0).
std::array<uint8_t, 32> hiz_linearize_params(uint32_t w0, uint32_t h0, const Mat4& projection);
// Level 0 of a depth: sky at or above 0.99999994, else max(0.0001, p32 / (d + p22)).
float hiz_linear_depth(float depth, const Mat4& projection);

struct HizInputs {
    const gpu::TextureView* depth = nullptr;
    std::span<const gpu::TextureView> levels;  // at least five
    uint32_t render_width = 1;
    uint32_t render_height = 1;
    Mat4 projection{};
    bool downsample = false;  // the coarse levels have a reader (AO or SSGI)
    Profiler* profiler = nullptr;
};
void hiz_record(HizPass& p, const gpu::Queue& queue, gpu::CommandEncoder& encoder, const HizInputs& in);

}  // namespace alder
