#include "engine/renderer/post/glow.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/profiler.hpp"

namespace alder {
namespace post_wgsl {
extern const std::string_view glow;
}  // namespace post_wgsl

namespace {

// Parameters of one step: four floats, then the written region and the level's size.
struct GlowStepParams {
    float p[4];
    uint32_t region[4];
};
static_assert(sizeof(GlowStepParams) == 32);

gpu::Buffer params_buffer(const gpu::Device& device, const GlowStepParams& p, gpu::BufferUsage usage,
                          const char* label) {
    gpu::Buffer b =
        device.create_buffer({.label = label, .size = sizeof p, .usage = usage, .mapped_at_creation = true});
    std::memcpy(b.get_mapped_range(0, sizeof p), &p, sizeof p);
    b.unmap();
    return b;
}

// The frame's share of a level: the render size over `divisor`, never beyond the level.
std::array<uint32_t, 4> step_region(uint32_t w, uint32_t h, uint32_t divisor, const std::array<uint32_t, 2>& level) {
    return {std::min(std::max<uint32_t>(1, w / divisor), level[0]),
            std::min(std::max<uint32_t>(1, h / divisor), level[1]), level[0], level[1]};
}

GlowStepParams step_params(float sx, float sy, float radius, float threshold, const std::array<uint32_t, 4>& region) {
    return {{sx, sy, radius, threshold}, {region[0], region[1], region[2], region[3]}};
}

LazyPipelineRef glow_pipeline(const gpu::Device& device, const GlowPipelines& p, const char* entry) {
    return lazy_compute_pipeline_new(
        device, {.label = "glow_pipeline", .layout = p.pl_layout, .module = p.shader, .entry_point = entry});
}

}  // namespace

GlowPipelines glow_pipelines_create(const gpu::Device& device) {
    GlowPipelines p;
    p.shader = device.create_shader_module({.label = "glow_shader", .code = std::string(post_wgsl::glow)});
    const gpu::ShaderStage c = gpu::ShaderStage::Compute;
    p.layout = device.create_bind_group_layout(
        {.label = "glow_layout",
         .entries = {layout_entry::uniform(0, c),
                     layout_entry::texture(1, c),
                     layout_entry::sampler(2, c),
                     {.binding = 3,
                      .visibility = c,
                      .storage_texture = {.access = gpu::StorageTextureAccess::ReadWrite,
                                          .format = gpu::TextureFormat::Rgba16Float}}}});
    p.pl_layout = device.create_pipeline_layout({.label = "glow_pl_layout", .bind_group_layouts = {p.layout}});
    p.threshold_downsample = glow_pipeline(device, p, "cs_threshold_downsample");
    p.downsample = glow_pipeline(device, p, "cs_downsample");
    p.upsample = glow_pipeline(device, p, "cs_upsample");
    return p;
}

std::array<std::array<uint32_t, 2>, kGlowLevels> glow_level_sizes(uint32_t w, uint32_t h) {
    std::array<std::array<uint32_t, 2>, kGlowLevels> out{};
    for (uint32_t i = 0; i < kGlowLevels; ++i)
        out[i] = {std::max<uint32_t>(1, (w / 2) >> i), std::max<uint32_t>(1, (h / 2) >> i)};
    return out;
}

float glow_threshold(bool auto_exposure, float manual_exposure) {
    if (auto_exposure) return 2.5f;
    // A NaN exposure counts as the smallest one.
    const float e = manual_exposure > 0.05f ? manual_exposure : 0.05f;
    return 2.5f / e;
}

std::vector<gpu::Buffer> glow_downsample_params_create(const gpu::Device& device, uint32_t w, uint32_t h, float radius,
                                                       float threshold) {
    const auto sizes = glow_level_sizes(w, h);
    std::vector<gpu::Buffer> out;
    w = std::max<uint32_t>(w, 1);
    h = std::max<uint32_t>(h, 1);
    for (uint32_t level = 0; level < kGlowLevels; ++level) {
        const uint32_t sw = level == 0 ? w : sizes[level - 1][0];
        const uint32_t sh = level == 0 ? h : sizes[level - 1][1];
        const GlowStepParams p = step_params(1.0f / float(sw), 1.0f / float(sh), radius, threshold,
                                             step_region(w, h, 2u << level, sizes[level]));
        const gpu::BufferUsage usage =
            level == 0 ? gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst : gpu::BufferUsage::Uniform;
        out.push_back(params_buffer(device, p, usage, "glow_downsample_params"));
    }
    return out;
}

std::vector<gpu::Buffer> glow_upsample_params_create(const gpu::Device& device, uint32_t w, uint32_t h, float radius) {
    const auto sizes = glow_level_sizes(w, h);
    std::vector<gpu::Buffer> out;
    w = std::max<uint32_t>(w, 1);
    h = std::max<uint32_t>(h, 1);
    for (uint32_t level = 0; level + 1 < kGlowLevels; ++level) {
        const GlowStepParams p = step_params(1.0f / float(sizes[level + 1][0]), 1.0f / float(sizes[level + 1][1]),
                                             radius, 0.0f, step_region(w, h, 2u << level, sizes[level]));
        out.push_back(params_buffer(device, p, gpu::BufferUsage::Uniform, "glow_upsample_params"));
    }
    return out;
}

std::vector<gpu::BindGroup> glow_downsample_bind_groups(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                                        const gpu::TextureView& hdr_view,
                                                        const std::array<gpu::TextureView, kGlowLevels>& levels,
                                                        const gpu::Sampler& sampler,
                                                        const std::vector<gpu::Buffer>& params) {
    std::vector<gpu::BindGroup> out;
    for (uint32_t level = 0; level < kGlowLevels; ++level) {
        out.push_back(device.create_bind_group(
            {.label = "glow_downsample_bg",
             .layout = layout,
             .entries = {{.binding = 0, .buffer = params.at(level)},
                         {.binding = 1, .texture_view = level == 0 ? hdr_view : levels[level - 1]},
                         {.binding = 2, .sampler = sampler},
                         {.binding = 3, .texture_view = levels[level]}}}));
    }
    return out;
}

std::vector<gpu::BindGroup> glow_upsample_bind_groups(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                                      const std::array<gpu::TextureView, kGlowLevels>& levels,
                                                      const gpu::Sampler& sampler,
                                                      const std::vector<gpu::Buffer>& params) {
    std::vector<gpu::BindGroup> out;
    for (uint32_t level = 0; level + 1 < kGlowLevels; ++level) {
        out.push_back(device.create_bind_group({.label = "glow_upsample_bg",
                                                .layout = layout,
                                                .entries = {{.binding = 0, .buffer = params.at(level)},
                                                            {.binding = 1, .texture_view = levels[level + 1]},
                                                            {.binding = 2, .sampler = sampler},
                                                            {.binding = 3, .texture_view = levels[level]}}}));
    }
    return out;
}

GlowChain glow_chain_over(const gpu::Device& device, const GlowPipelines& pipelines, const gpu::TextureView& hdr_view,
                          const std::array<gpu::Texture, kGlowLevels>& levels, uint32_t w, uint32_t h,
                          const gpu::Sampler& sampler, float threshold) {
    GlowChain c;
    c.render_width = std::max<uint32_t>(w, 1);
    c.render_height = std::max<uint32_t>(h, 1);
    for (uint32_t i = 0; i < kGlowLevels; ++i) {
        c.levels[i] = levels[i];
        c.views[i] = c.levels[i].create_view();
    }
    c.downsample_params =
        glow_downsample_params_create(device, c.render_width, c.render_height, kGlowRadius, threshold);
    c.upsample_params = glow_upsample_params_create(device, c.render_width, c.render_height, kGlowRadius);
    c.downsample_bind_groups =
        glow_downsample_bind_groups(device, pipelines.layout, hdr_view, c.views, sampler, c.downsample_params);
    c.upsample_bind_groups = glow_upsample_bind_groups(device, pipelines.layout, c.views, sampler, c.upsample_params);
    c.threshold_cache = threshold;
    return c;
}

GlowChain glow_chain_create(const gpu::Device& device, const GlowPipelines& pipelines, const gpu::TextureView& hdr_view,
                            uint32_t w, uint32_t h, const gpu::Sampler& sampler, float threshold,
                            gpu::TextureUsage extra_usage) {
    const auto sizes = glow_level_sizes(std::max<uint32_t>(w, 1), std::max<uint32_t>(h, 1));
    std::array<gpu::Texture, kGlowLevels> levels;
    for (uint32_t i = 0; i < kGlowLevels; ++i) {
        levels[i] = device.create_texture(
            {.label = "glow_mip_tex",
             .size = {sizes[i][0], sizes[i][1], 1},
             .format = gpu::TextureFormat::Rgba16Float,
             .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::StorageBinding | extra_usage});
    }
    return glow_chain_over(device, pipelines, hdr_view, levels, w, h, sampler, threshold);
}

uint32_t glow_record(GlowChain& chain, GlowPipelines& pipelines, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                     Profiler& profiler, const GlowFrame& frame) {
    if (skip_list_contains("glow")) return 0;
    if (!frame.enabled) return 0;
    const float threshold = glow_threshold(frame.auto_exposure, frame.manual_exposure);
    uint32_t a = 0, b = 0;
    std::memcpy(&a, &threshold, 4);
    std::memcpy(&b, &chain.threshold_cache, 4);
    if (a != b) {
        // Only the threshold changes: the rest of the first step's parameters stay.
        queue.write_buffer(chain.downsample_params.at(0), 12, &threshold, 4);
        chain.threshold_cache = threshold;
    }
    struct Step {
        std::string_view label;
        uint32_t level;
        LazyPipeline* pipeline;
        const gpu::BindGroup* bg;
    };
    const Step steps[7] = {
        {"glow_downsample_0", 0, pipelines.threshold_downsample.get(), &chain.downsample_bind_groups.at(0)},
        {"glow_downsample_1", 1, pipelines.downsample.get(), &chain.downsample_bind_groups.at(1)},
        {"glow_downsample_2", 2, pipelines.downsample.get(), &chain.downsample_bind_groups.at(2)},
        {"glow_downsample_3", 3, pipelines.downsample.get(), &chain.downsample_bind_groups.at(3)},
        {"glow_upsample_2", 2, pipelines.upsample.get(), &chain.upsample_bind_groups.at(2)},
        {"glow_upsample_1", 1, pipelines.upsample.get(), &chain.upsample_bind_groups.at(1)},
        {"glow_upsample_0", 0, pipelines.upsample.get(), &chain.upsample_bind_groups.at(0)},
    };
    gpu::ComputePassDescriptor d{.label = "glow_pass"};
    d.timestamp_writes = profiler_pass_timestamps(profiler, "glow_chain");
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass(d);
    for (const Step& s : steps) {
        const gpu::Texture& level = chain.levels.at(s.level);
        pass.push_debug_group(s.label);
        pass.set_pipeline(s.pipeline->compute_pipeline());
        pass.set_bind_group(0, *s.bg);
        pass.dispatch_workgroups((level.width() + 7) / 8, (level.height() + 7) / 8, 1);
        pass.pop_debug_group();
    }
    pass.end();
    return 7;
}

}  // namespace alder
