// The glow chain: four half-float levels at 1/2 to 1/16 of the render size, four downsamples
// (the first with a soft threshold) and three additive upsamples, the result in level 0.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/renderer/core/lazy_pipeline.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct Profiler;

inline constexpr uint32_t kGlowLevels = 4;
inline constexpr float kGlowRadius = 1.0f;

// Objects made once at renderer construction.
struct GlowPipelines {
    gpu::ShaderModule shader;       // "glow_shader"
    gpu::BindGroupLayout layout;    // "glow_layout"
    gpu::PipelineLayout pl_layout;  // "glow_pl_layout"
    LazyPipelineRef threshold_downsample;
    LazyPipelineRef downsample;
    LazyPipelineRef upsample;
};
GlowPipelines glow_pipelines_create(const gpu::Device& device);

// The size-dependent part, rebuilt with the render targets.
struct GlowChain {
    std::array<gpu::Texture, kGlowLevels> levels;  // "glow_mip_tex"
    std::array<gpu::TextureView, kGlowLevels> views;
    std::vector<gpu::Buffer> downsample_params;  // four
    std::vector<gpu::Buffer> upsample_params;    // three
    std::vector<gpu::BindGroup> downsample_bind_groups;
    std::vector<gpu::BindGroup> upsample_bind_groups;
    float threshold_cache = std::numeric_limits<float>::quiet_NaN();
    uint32_t render_width = 1;
    uint32_t render_height = 1;
};

// Level i: max(1, (w / 2) >> i) x max(1, (h / 2) >> i).
std::array<std::array<uint32_t, 2>, kGlowLevels> glow_level_sizes(uint32_t render_width, uint32_t render_height);
// 2.5 with auto exposure, else 2.5 / max(manual exposure, 0.05).
float glow_threshold(bool auto_exposure, float manual_exposure);

std::vector<gpu::Buffer> glow_downsample_params_create(const gpu::Device& device, uint32_t w, uint32_t h, float radius,
                                                       float threshold);
std::vector<gpu::Buffer> glow_upsample_params_create(const gpu::Device& device, uint32_t w, uint32_t h, float radius);
std::vector<gpu::BindGroup> glow_downsample_bind_groups(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                                        const gpu::TextureView& hdr_view,
                                                        const std::array<gpu::TextureView, kGlowLevels>& levels,
                                                        const gpu::Sampler& sampler,
                                                        const std::vector<gpu::Buffer>& params);
std::vector<gpu::BindGroup> glow_upsample_bind_groups(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                                      const std::array<gpu::TextureView, kGlowLevels>& levels,
                                                      const gpu::Sampler& sampler,
                                                      const std::vector<gpu::Buffer>& params);

// The pyramid, its parameter buffers and bind groups for a render size, over the HDR target.
// `extra_usage` is added to the levels' usages (tests read them back).
GlowChain glow_chain_create(const gpu::Device& device, const GlowPipelines& pipelines, const gpu::TextureView& hdr_view,
                            uint32_t render_width, uint32_t render_height, const gpu::Sampler& sampler, float threshold,
                            gpu::TextureUsage extra_usage = gpu::TextureUsage::None);

// The same over levels made elsewhere (the renderer's glow targets, sized as glow_level_sizes says).
GlowChain glow_chain_over(const gpu::Device& device, const GlowPipelines& pipelines, const gpu::TextureView& hdr_view,
                          const std::array<gpu::Texture, kGlowLevels>& levels, uint32_t render_width,
                          uint32_t render_height, const gpu::Sampler& sampler, float threshold);

// The pass body's work: skip and switch tests, the threshold cache, seven passes.
struct GlowFrame {
    bool enabled = true;
    bool auto_exposure = false;
    float manual_exposure = 1.0f;
    uint32_t width = 1;  // render size of the frame
    uint32_t height = 1;
};
// Returns the number of passes recorded (0 or 7).
uint32_t glow_record(GlowChain& chain, GlowPipelines& pipelines, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                     Profiler& profiler, const GlowFrame& frame);

}  // namespace alder
