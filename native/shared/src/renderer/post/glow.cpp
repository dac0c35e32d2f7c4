/*
 * Spreads bright parts of the HDR image by shrinking it through four levels and then adding the
 * small levels back into the larger ones. The pipelines are made once, while a GlowChain holds the
 * textures, parameter buffers and bind groups for one render size and one HDR view. Each frame,
 * glow_record refreshes the threshold if it changed and records the passes in a fixed order, since
 * each pass after the first samples what the one before it wrote. Index i means the level being
 * written in both the downsample and the upsample lists.
 */
#include "engine/renderer/post/glow.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/profiler.hpp"

namespace alder {
namespace post_wgsl {
extern const std::string_view glow;
}  // namespace post_wgsl

namespace {

// The buffer is created mapped, so the four floats can be copied in directly and `usage` needs no
// CopyDst for this first fill. It must be unmapped before the GPU may use it.
gpu::Buffer params_buffer(const gpu::Device& device, const float p[4], gpu::BufferUsage usage, const char* label) {
    gpu::Buffer b = device.create_buffer({.label = label, .size = 16, .usage = usage, .mapped_at_creation = true});
    std::memcpy(b.get_mapped_range(0, 16), p, 16);
    b.unmap();
    return b;
}

// The additive form sums colour (source x 1 + target x 1) but replaces alpha (source x 1 + target
// x 0), so alpha does not build up over the upsamples. Without it no blend state is set and the
// target is overwritten.
gpu::RenderPipelineDescriptor glow_pipeline_desc(const GlowPipelines& p, const char* fragment, bool additive) {
    gpu::ColorTargetState target{.format = gpu::TextureFormat::Rgba16Float};
    if (additive) {
        target.blend =
            gpu::BlendState{.color = {gpu::BlendOperation::Add, gpu::BlendFactor::One, gpu::BlendFactor::One},
                            .alpha = {gpu::BlendOperation::Add, gpu::BlendFactor::One, gpu::BlendFactor::Zero}};
    }
    return {.label = "glow_pipeline",
            .layout = p.pl_layout,
            .vertex = {.module = p.shader, .entry_point = "vs_main"},
            .fragment = gpu::FragmentState{.module = p.shader, .entry_point = fragment, .targets = {target}}};
}

}  // namespace

// The shader and pipeline layout come first because glow_pipeline_desc reads both from `p`. All
// three pipelines share one layout, so any glow bind group fits any of them.
GlowPipelines glow_pipelines_create(const gpu::Device& device) {
    GlowPipelines p;
    p.shader = device.create_shader_module({.label = "glow_shader", .code = std::string(post_wgsl::glow)});
    const gpu::ShaderStage f = gpu::ShaderStage::Fragment;
    p.layout = device.create_bind_group_layout(
        {.label = "glow_layout",
         .entries = {{.binding = 0, .visibility = f, .buffer = {.type = gpu::BufferBindingType::Uniform}},
                     {.binding = 1, .visibility = f, .texture = {.sample_type = gpu::TextureSampleType::Float}},
                     {.binding = 2, .visibility = f, .sampler = {.type = gpu::SamplerBindingType::Filtering}}}});
    p.pl_layout = device.create_pipeline_layout({.label = "glow_pl_layout", .bind_group_layouts = {p.layout}});
    p.threshold_downsample = lazy_render_pipeline_new(device, glow_pipeline_desc(p, "fs_threshold_downsample", false));
    p.downsample = lazy_render_pipeline_new(device, glow_pipeline_desc(p, "fs_downsample", false));
    p.upsample = lazy_render_pipeline_new(device, glow_pipeline_desc(p, "fs_upsample", true));
    return p;
}

// 1920 x 1080 gives 960 x 540, 480 x 270, 240 x 135 and 120 x 67, with odd sizes rounded down. The
// lower bound of 1 keeps tiny render sizes from asking for an empty texture.
std::array<std::array<uint32_t, 2>, kGlowLevels> glow_level_sizes(uint32_t w, uint32_t h) {
    std::array<std::array<uint32_t, 2>, kGlowLevels> out{};
    for (uint32_t i = 0; i < kGlowLevels; ++i)
        out[i] = {std::max<uint32_t>(1, (w / 2) >> i), std::max<uint32_t>(1, (h / 2) >> i)};
    return out;
}

// A manual exposure of 2 gives 1.25. An exposure of 0 is raised to 0.05 and gives 50, so the
// division never meets zero.
float glow_threshold(bool auto_exposure, float manual_exposure) {
    if (auto_exposure) return 2.5f;
    // A NaN exposure counts as the smallest one.
    const float e = manual_exposure > 0.05f ? manual_exposure : 0.05f;
    return 2.5f / e;
}

// The first two floats are the texel size of the image a pass reads, not of the level it writes.
// At 1920 x 1080, level 0 gets 1/1920 and 1/1080 from the HDR image, and level 1 gets 1/960 and
// 1/540 from level 0.
std::vector<gpu::Buffer> glow_downsample_params_create(const gpu::Device& device, uint32_t w, uint32_t h, float radius,
                                                       float threshold) {
    const auto sizes = glow_level_sizes(w, h);
    std::vector<gpu::Buffer> out;
    for (uint32_t level = 0; level < kGlowLevels; ++level) {
        const uint32_t sw = level == 0 ? std::max<uint32_t>(w, 1) : sizes[level - 1][0];
        const uint32_t sh = level == 0 ? std::max<uint32_t>(h, 1) : sizes[level - 1][1];
        const float p[4] = {1.0f / float(sw), 1.0f / float(sh), radius, threshold};
        // Only level 0 is rewritten later, by glow_record when the threshold changes, so only that
        // buffer needs CopyDst.
        const gpu::BufferUsage usage =
            level == 0 ? gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst : gpu::BufferUsage::Uniform;
        out.push_back(params_buffer(device, p, usage, "glow_downsample_params"));
    }
    return out;
}

// Upsample i writes level i and reads level i + 1, so the texel size is that of the smaller level.
// The smallest level has nothing below it, hence three buffers for four levels. The threshold
// place is filled with 0.
std::vector<gpu::Buffer> glow_upsample_params_create(const gpu::Device& device, uint32_t w, uint32_t h, float radius) {
    const auto sizes = glow_level_sizes(w, h);
    std::vector<gpu::Buffer> out;
    for (uint32_t level = 0; level + 1 < kGlowLevels; ++level) {
        const float p[4] = {1.0f / float(sizes[level + 1][0]), 1.0f / float(sizes[level + 1][1]), radius, 0.0f};
        out.push_back(params_buffer(device, p, gpu::BufferUsage::Uniform, "glow_upsample_params"));
    }
    return out;
}

// Level 0 reads the HDR view and the others read the level above, so no pass samples the texture
// it renders to. The groups refer to `hdr_view`, so a new HDR target needs a new chain. `params`
// must hold at least four buffers, or at() throws.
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
                         {.binding = 2, .sampler = sampler}}}));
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
                                                            {.binding = 2, .sampler = sampler}}}));
    }
    return out;
}

// The views and parameter buffers must exist before the bind groups that refer to them. Sizes are
// raised to at least 1 here, which keeps the texel-size divisions finite for a zero-sized target.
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
    // The buffers were just written with this threshold, so a first frame with the same value
    // needs no queue write.
    c.threshold_cache = threshold;
    return c;
}

GlowChain glow_chain_create(const gpu::Device& device, const GlowPipelines& pipelines, const gpu::TextureView& hdr_view,
                            uint32_t w, uint32_t h, const gpu::Sampler& sampler, float threshold,
                            gpu::TextureUsage extra_usage) {
    const auto sizes = glow_level_sizes(std::max<uint32_t>(w, 1), std::max<uint32_t>(h, 1));
    std::array<gpu::Texture, kGlowLevels> levels;
    for (uint32_t i = 0; i < kGlowLevels; ++i) {
        // Each level is rendered to by one pass and sampled by another, so it needs both usages.
        // The format must equal the target format in glow_pipeline_desc, or the pipelines would
        // not fit the passes.
        levels[i] = device.create_texture(
            {.label = "glow_mip_tex",
             .size = {sizes[i][0], sizes[i][1], 1},
             .format = gpu::TextureFormat::Rgba16Float,
             .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::RenderAttachment | extra_usage});
    }
    return glow_chain_over(device, pipelines, hdr_view, levels, w, h, sampler, threshold);
}

uint32_t glow_record(GlowChain& chain, GlowPipelines& pipelines, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                     Profiler& profiler, const GlowFrame& frame) {
    if (skip_list_contains("glow")) return 0;
    if (!frame.enabled) return 0;
    const uint32_t w = std::max<uint32_t>(frame.width, 1);
    const uint32_t h = std::max<uint32_t>(frame.height, 1);
    const float threshold = glow_threshold(frame.auto_exposure, frame.manual_exposure);
    uint32_t a = 0, b = 0;
    // The bits are compared, not the values, so any change at all triggers a write. The NaN that a
    // chain starts with matches no threshold from glow_threshold, so it forces the first write.
    std::memcpy(&a, &threshold, 4);
    std::memcpy(&b, &chain.threshold_cache, 4);
    if (a != b) {
        const float p[4] = {1.0f / float(w), 1.0f / float(h), kGlowRadius, threshold};
        queue.write_buffer(chain.downsample_params.at(0), 0, p, sizeof p);
        chain.threshold_cache = threshold;
    }
    struct Step {
        const char* label;
        std::string_view profile;
        uint32_t level;
        bool clear;
        LazyPipeline* pipeline;
        const gpu::BindGroup* bg;
        // Equals 2 to the power of level + 1, so it must change together with `level`.
        uint32_t divisor;
    };
    // The order carries the result: level 3 is added into 2, the sum into 1, and that sum into 0.
    // Running the upsamples the other way round would leave the smallest levels out of level 0.
    // The pointers refer to `pipelines` and `chain`, which outlive this array.
    const Step steps[7] = {
        {"glow_downsample_pass", "glow_downsample_0", 0, true, pipelines.threshold_downsample.get(),
         &chain.downsample_bind_groups.at(0), 2},
        {"glow_downsample_pass", "glow_downsample_1", 1, true, pipelines.downsample.get(),
         &chain.downsample_bind_groups.at(1), 4},
        {"glow_downsample_pass", "glow_downsample_2", 2, true, pipelines.downsample.get(),
         &chain.downsample_bind_groups.at(2), 8},
        {"glow_downsample_pass", "glow_downsample_3", 3, true, pipelines.downsample.get(),
         &chain.downsample_bind_groups.at(3), 16},
        {"glow_upsample_pass", "glow_upsample_2", 2, false, pipelines.upsample.get(), &chain.upsample_bind_groups.at(2),
         8},
        {"glow_upsample_pass", "glow_upsample_1", 1, false, pipelines.upsample.get(), &chain.upsample_bind_groups.at(1),
         4},
        {"glow_upsample_pass", "glow_upsample_0", 0, false, pipelines.upsample.get(), &chain.upsample_bind_groups.at(0),
         2},
    };
    for (const Step& s : steps) {
        gpu::RenderPassDescriptor d{.label = s.label};
        // Downsamples clear because they replace the level. Upsamples must load, since they add to
        // what the downsample left there; a clear would drop that level's own share.
        d.color_attachments.push_back({.view = chain.views.at(s.level),
                                       .load_op = s.clear ? gpu::LoadOp::Clear : gpu::LoadOp::Load,
                                       .store_op = gpu::StoreOp::Store});
        d.timestamp_writes = profiler_pass_timestamps(profiler, s.profile);
        gpu::RenderPassEncoder pass = encoder.begin_render_pass(d);
        // The viewport follows the frame's size inside the level, which never exceeds it.
        const float vw = float(std::min(std::max<uint32_t>(1, w / s.divisor), chain.levels[s.level].width()));
        // A 1280 x 720 frame in a chain built for 1920 x 1080 draws 640 x 360 of the 960 x 540
        // level 0. At equal sizes the viewport fills the level: 1080 / 16 and (1080 / 2) >> 3 both
        // round down to 67.
        const float vh = float(std::min(std::max<uint32_t>(1, h / s.divisor), chain.levels[s.level].height()));
        pass.set_viewport(0.0f, 0.0f, vw, vh, 0.0f, 1.0f);
        pass.set_pipeline(s.pipeline->render_pipeline());
        pass.set_bind_group(0, *s.bg);
        pass.draw(3, 1, 0, 0);
        pass.end();
    }
    // Must stay equal to the length of `steps`.
    return 7;
}

}  // namespace alder
