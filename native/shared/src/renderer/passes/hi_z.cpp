/*
 * Records the compute work that turns the scene depth into a five-level pyramid of linear depth.
 * Creation builds two pipelines, linearize and downsample, with their layouts and uniform buffers;
 * recording then writes level 0 from the depth texture and, when asked, each coarser level from
 * the one before it. Bind groups are made on first use and kept in HizPass, so the pass has to be
 * told to forget them before it records against other texture views.
 */
#include "engine/renderer/passes/hi_z.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/stop.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/passes/embedded_wgsl.hpp"

namespace alder {

namespace {

constexpr gpu::ShaderStage kC = gpu::ShaderStage::Compute;

// Without a profiler the pass descriptor gets no timestamp writes, so recording needs no separate
// path.
std::optional<gpu::PassTimestampWrites> timestamps(Profiler* p, std::string_view label) {
    return p ? profiler_pass_timestamps(*p, label) : std::nullopt;
}

}  // namespace

HizPass hiz_pass_create(const gpu::Device& device) {
    HizPass p;
    p.device = device;
    const gpu::BufferUsage usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst;
    // Each pass as shader, layout, pipeline layout, pipeline and uniform buffers.
    gpu::ShaderModule lin =
        device.create_shader_module({.label = "hiz_linearize_shader", .code = std::string(passes_wgsl::hiz_linearize)});
    p.linearize_layout = device.create_bind_group_layout(
        {.label = "hiz_linearize_layout",
         .entries = {layout_entry::uniform(0, kC, 32), layout_entry::texture(1, kC, gpu::TextureSampleType::Depth),
                     layout_entry::sampler(2, kC, gpu::SamplerBindingType::NonFiltering),
                     layout_entry::storage_texture(3, kC, gpu::TextureFormat::R32Float)}});
    p.linearize_pipeline = lazy_compute_pipeline_new(
        device, {.label = "hiz_linearize_pipeline",
                 .layout = device.create_pipeline_layout(
                     {.label = "hiz_linearize_pl_layout", .bind_group_layouts = {p.linearize_layout}}),
                 .module = lin,
                 .entry_point = "cs_main"});
    p.linearize_uniform = device.create_buffer({.label = "hiz_linearize_uniform_buffer", .size = 32, .usage = usage});
    gpu::ShaderModule down = device.create_shader_module(
        {.label = "hiz_downsample_shader", .code = std::string(passes_wgsl::hiz_downsample)});
    p.downsample_layout = device.create_bind_group_layout(
        {.label = "hiz_downsample_layout",
         .entries = {layout_entry::uniform(0, kC, 16),
                     layout_entry::texture(1, kC, gpu::TextureSampleType::UnfilterableFloat),
                     layout_entry::storage_texture(2, kC, gpu::TextureFormat::R32Float)}});
    p.downsample_pipeline = lazy_compute_pipeline_new(
        device, {.label = "hiz_downsample_pipeline",
                 .layout = device.create_pipeline_layout(
                     {.label = "hiz_downsample_pl_layout", .bind_group_layouts = {p.downsample_layout}}),
                 .module = down,
                 .entry_point = "cs_main"});
    // One buffer per coarse level, because queue writes land before the submitted commands run: a
    // single shared buffer would show every downsample pass the size written last.
    for (gpu::Buffer& b : p.downsample_uniforms)
        b = device.create_buffer({.label = "hiz_downsample_uniform_buffer", .size = 16, .usage = usage});
    p.depth_sampler = device.create_sampler({.label = "hiz_sampler"});
    return p;
}

// Recording creates a bind group only where the cached one is empty, so clearing them is what
// makes it pick up new views. Pipelines, buffers and the sampler do not depend on the targets and
// stay.
void hiz_pass_forget(HizPass& p) {
    p.linearize_bg = {};
    p.downsample_bgs = {};
}

std::array<uint8_t, 32> hiz_linearize_params(uint32_t w0, uint32_t h0, const Mat4& projection) {
    std::array<uint8_t, 32> b{};
    // The size is clamped to 1 only for the reciprocals, to avoid dividing by zero; the integers
    // below carry it as given. A 960 x 540 level gives 1/960, 1/540 and then 960, 540, 0, 0.
    const float f[4] = {1.0f / float(std::max(w0, 1u)), 1.0f / float(std::max(h0, 1u)), projection[10], projection[14]};
    const uint32_t u[4] = {w0, h0, 0, 0};
    std::memcpy(b.data(), f, 16);
    std::memcpy(b.data() + 16, u, 16);
    return b;
}

float hiz_linear_depth(float depth, const Mat4& projection) {
    if (depth >= 0.99999994f) return kHizSkyZ;
    // With projection[10] = -1.001 and projection[14] = -0.1001, depth 0 gives 0.1 and depth 0.5
    // about 0.2. The comparison below is written so that a NaN quotient also ends up as 0.0001.
    const float q = projection[14] / (depth + projection[10]);
    return q > 0.0001f ? q : 0.0001f;
}

void hiz_record(HizPass& p, const gpu::Queue& queue, gpu::CommandEncoder& encoder, const HizInputs& in) {
    if (in.levels.size() < kHizLevels)
        stop("the Hi-Z pyramid has five level views (" + std::to_string(in.levels.size()) + ")");
    if (!in.depth) stop("the Hi-Z pass reads the scene depth");
    const uint32_t w0 = std::max(1u, in.render_width / 2), h0 = std::max(1u, in.render_height / 2);
    const std::array<uint8_t, 32> params = hiz_linearize_params(w0, h0, in.projection);
    queue.write_buffer(p.linearize_uniform, 0, params.data(), params.size());
    // Only emptiness is tested here, so a different depth or level 0 view is not noticed while the
    // old group is cached.
    if (!p.linearize_bg) {
        p.linearize_bg = p.device.create_bind_group({.label = "hiz_linearize_bg",
                                                     .layout = p.linearize_layout,
                                                     .entries = {{.binding = 0, .buffer = p.linearize_uniform},
                                                                 {.binding = 1, .texture_view = *in.depth},
                                                                 {.binding = 2, .sampler = p.depth_sampler},
                                                                 {.binding = 3, .texture_view = in.levels[0]}}});
    }
    {
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass(
            {.label = "hiz_linearize_pass", .timestamp_writes = timestamps(in.profiler, "hiz_linearize_pass")});
        pass.set_pipeline(p.linearize_pipeline->compute_pipeline());
        pass.set_bind_group(0, p.linearize_bg);
        // Rounds up to one group per 8 x 8 texels, so a partial block at the edge is still
        // covered: 960 x 540 dispatches 120 x 68 groups.
        pass.dispatch_workgroups((w0 + 7) / 8, (h0 + 7) / 8, 1);
        pass.end();
    }
    // Level 0 is complete at this point. Returning here records nothing for levels 1 to 4,
    // although the check above still asks for their views.
    if (!in.downsample) return;
    static constexpr const char* kLabels[4] = {"hiz_downsample_pass_1", "hiz_downsample_pass_2",
                                               "hiz_downsample_pass_3", "hiz_downsample_pass_4"};
    for (uint32_t level = 1; level < kHizLevels; ++level) {
        // Halves with rounding down and stops at 1: from 960 x 540 the levels are 480 x 270, 240 x
        // 135, 120 x 67 and 60 x 33.
        const uint32_t wl = std::max(1u, w0 >> level), hl = std::max(1u, h0 >> level);
        const uint32_t size[4] = {wl, hl, 0, 0};
        queue.write_buffer(p.downsample_uniforms[level - 1], 0, size, sizeof size);
        gpu::BindGroup& bg = p.downsample_bgs[level - 1];
        if (!bg) {
            bg = p.device.create_bind_group({.label = "hiz_downsample_bg",
                                             .layout = p.downsample_layout,
                                             .entries = {{.binding = 0, .buffer = p.downsample_uniforms[level - 1]},
                                                         {.binding = 1, .texture_view = in.levels[level - 1]},
                                                         {.binding = 2, .texture_view = in.levels[level]}}});
        }
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass(
            {.label = kLabels[level - 1], .timestamp_writes = timestamps(in.profiler, kLabels[level - 1])});
        pass.set_pipeline(p.downsample_pipeline->compute_pipeline());
        pass.set_bind_group(0, bg);
        pass.dispatch_workgroups((wl + 7) / 8, (hl + 7) / 8, 1);
        pass.end();
    }
}

}  // namespace alder
