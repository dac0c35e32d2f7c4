/*
 * Records two GPU passes per frame: a compute pass that writes raw AO from five Hi-Z levels, the
 * velocity and the previous history, then a fullscreen draw that blurs it into the target.
 * SsaoPass holds the pipelines, uniforms and cached bind groups, with the counter and history
 * index that gtao_record advances. gtao_record must be recorded before ssao_blur_record, which
 * reads its raw output. The bind groups are cached by presence alone, so ssao_pass_reset must run
 * whenever a view bound in them is replaced.
 */
#include "engine/renderer/passes/ssao.hpp"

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

std::optional<gpu::PassTimestampWrites> timestamps(Profiler* p, std::string_view label) {
    return p ? profiler_pass_timestamps(*p, label) : std::nullopt;
}

}  // namespace

// Mirrors the base-5 digits of n behind the point, lowest digit first: 7 is 12 in base 5, which
// gives 2/5 + 1/25 = 0.44. For n = 0 the loop is skipped and the result is 0.
float halton_base5(uint32_t n) {
    double f = 1.0, r = 0.0;
    while (n > 0) {
        f /= 5.0;
        r += f * double(n % 5);
        n /= 5;
    }
    return float(r);
}

// Packs three blocks at fixed offsets: 16 floats at byte 0, four integers at 64 and four floats at
// 80, which fills the 96 bytes. Sizes are raised to 1 so that their reciprocals stay finite.
std::array<uint8_t, kSsaoParamsBytes> ssao_params_bytes(const SsaoFrame& f) {
    std::array<uint8_t, kSsaoParamsBytes> b{};
    const Mat4& p = f.projection;
    const uint32_t w = std::max(f.ao_width, 1u), h = std::max(f.ao_height, 1u);
    // The sun direction in view space: the view matrix's rotation applied to it.
    const auto& s = f.sun_direction;
    float l[3];
    // Columns lie four floats apart, so these are the 3x3 rotation terms. The translation at 12 to
    // 14 is left out, as a direction has no position.
    for (int row = 0; row < 3; ++row) l[row] = f.view[row] * s[0] + f.view[4 + row] * s[1] + f.view[8 + row] * s[2];
    // Sixteen entries are filled, and the copy below takes just those 64 bytes. The projection's
    // entries 0 and 5 must be non-zero, since their reciprocals are sent.
    const float v[20] = {1.0f / float(w), 1.0f / float(h), f.radius,    f.strength,  p[0], p[5], p[8], p[9],
                         p[10],           p[14],           1.0f / p[0], 1.0f / p[5], l[0], l[1], l[2], 0.0f};
    std::memcpy(b.data(), v, 64);
    // The third value cycles through 0 to 3, and the fourth is 1 for the first four frames after a
    // reset: counter 3 sends (3, 1), counter 4 sends (0, 0).
    const uint32_t size[4] = {w, h, f.counter % 4, f.counter < 4 ? 1u : 0u};
    std::memcpy(b.data() + 64, size, 16);
    // The + 1 makes the first frame send 0.2 instead of the 0 that n = 0 would give.
    const float temporal[4] = {0.25f, halton_base5(f.counter + 1), 0.0f, 0.0f};
    std::memcpy(b.data() + 80, temporal, 16);
    return b;
}

// Creates what does not depend on the targets. The record functions make the bind groups later,
// and their entries must match the binding numbers and types declared here.
SsaoPass ssao_pass_create(const gpu::Device& device) {
    SsaoPass p;
    p.device = device;
    using T = gpu::TextureSampleType;
    using S = gpu::SamplerBindingType;
    const gpu::BufferUsage usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst;
    // The AO pass, then its blur, each as shader, layout, pipeline layout, pipeline, uniform buffer.
    gpu::ShaderModule ao =
        device.create_shader_module({.label = "ssao_shader", .code = std::string(passes_wgsl::ssao)});
    std::vector<gpu::BindGroupLayoutEntry> entries = {
        layout_entry::uniform(0, kC, kSsaoParamsBytes),
        layout_entry::storage_texture(1, kC, gpu::TextureFormat::Rgba8Unorm),
        layout_entry::sampler(2, kC, S::NonFiltering)};
    for (uint32_t i = 0; i < 5; ++i) entries.push_back(layout_entry::texture(3 + i, kC, T::UnfilterableFloat));
    entries.push_back(layout_entry::texture(8, kC, T::UnfilterableFloat));
    entries.push_back(layout_entry::texture(9, kC, T::Float));
    entries.push_back(layout_entry::sampler(10, kC, S::Filtering));
    entries.push_back(layout_entry::storage_texture(11, kC, gpu::TextureFormat::Rgba8Unorm));
    p.layout = device.create_bind_group_layout({.label = "ssao_layout", .entries = std::move(entries)});
    p.pipeline = lazy_compute_pipeline_new(
        device, {.label = "ssao_pipeline",
                 .layout = device.create_pipeline_layout({.label = "ssao_pl_layout", .bind_group_layouts = {p.layout}}),
                 .module = ao,
                 .entry_point = "cs_main"});
    p.uniform = device.create_buffer({.label = "ssao_uniform_buffer", .size = kSsaoParamsBytes, .usage = usage});
    // This sampler and the next fill NonFiltering slots, so they must not ask for linear
    // filtering.
    p.depth_sampler = device.create_sampler({.label = "ssao_depth_sampler"});
    p.hiz_sampler = device.create_sampler({.label = "ssao_hiz_sampler"});
    p.filtering_sampler = device.create_sampler({.label = "ssao_filtering_sampler",
                                                 .mag_filter = gpu::FilterMode::Linear,
                                                 .min_filter = gpu::FilterMode::Linear});
    const gpu::ShaderStage frag = gpu::ShaderStage::Fragment;
    gpu::ShaderModule blur = device.create_shader_module(
        {.label = "ssao_blur_shader", .code = passes_wgsl::with_fullscreen_triangle(passes_wgsl::ssao_blur)});
    p.blur_layout = device.create_bind_group_layout(
        {.label = "ssao_blur_layout",
         .entries = {layout_entry::uniform(0, frag, 16), layout_entry::texture(1, frag, T::Float),
                     layout_entry::sampler(2, frag, S::Filtering), layout_entry::texture(3, frag, T::Depth),
                     layout_entry::sampler(4, frag, S::NonFiltering)}});
    p.blur_pipeline = lazy_render_pipeline_new(
        device,
        {.label = "ssao_blur_pipeline",
         .layout =
             device.create_pipeline_layout({.label = "ssao_blur_pl_layout", .bind_group_layouts = {p.blur_layout}}),
         .vertex = {.module = blur, .entry_point = "vs_main"},
         .fragment = gpu::FragmentState{
             .module = blur, .entry_point = "fs_main", .targets = {{.format = gpu::TextureFormat::Rgba8Unorm}}}});
    p.blur_uniform = device.create_buffer({.label = "ssao_blur_uniform_buffer", .size = 16, .usage = usage});
    return p;
}

// Pipelines, uniforms and samplers survive. The zeroed counter also raises the first-four-frames
// flag again.
void ssao_pass_reset(SsaoPass& p) {
    p.bind_groups = {};
    p.blur_bg = {};
    p.history_index = 0;
    p.counter = 0;
}

// Queue writes land before the encoder's commands execute, so record this once per submission: a
// second call would replace the parameters of both.
void gtao_record(SsaoPass& p, const gpu::Queue& queue, gpu::CommandEncoder& encoder, const SsaoInputs& in) {
    if (in.hiz.size() < 5) stop("the AO pass reads five Hi-Z levels");
    if (!in.raw || !in.history[0] || !in.history[1] || !in.velocity) stop("the AO pass has its targets");
    SsaoFrame frame = in.frame;
    frame.ao_width = std::max(in.ao_width, 1u);
    frame.ao_height = std::max(in.ao_height, 1u);
    frame.counter = p.counter;
    const auto params = ssao_params_bytes(frame);
    queue.write_buffer(p.uniform, 0, params.data(), params.size());
    const uint32_t h = p.history_index & 1;
    // Index 0 reads B and writes A; index 1 reads A and writes B.
    const gpu::TextureView& read = *in.history[h == 0 ? 1 : 0];
    const gpu::TextureView& write = *in.history[h == 0 ? 0 : 1];
    // There is one group per index because the read and write views swap. A group is kept until
    // the reset, so its views must stay the same until then.
    if (!p.bind_groups[h]) {
        std::vector<gpu::BindGroupEntry> e = {{.binding = 0, .buffer = p.uniform},
                                              {.binding = 1, .texture_view = *in.raw},
                                              {.binding = 2, .sampler = p.hiz_sampler}};
        for (uint32_t i = 0; i < 5; ++i) e.push_back({.binding = 3 + i, .texture_view = in.hiz[i]});
        e.push_back({.binding = 8, .texture_view = *in.velocity});
        e.push_back({.binding = 9, .texture_view = read});
        e.push_back({.binding = 10, .sampler = p.filtering_sampler});
        e.push_back({.binding = 11, .texture_view = write});
        p.bind_groups[h] =
            p.device.create_bind_group({.label = "ssao_bg", .layout = p.layout, .entries = std::move(e)});
    }
    gpu::ComputePassEncoder pass =
        encoder.begin_compute_pass({.label = "ssao_pass", .timestamp_writes = timestamps(in.profiler, "ssao_pass")});
    // A skipped dispatch still opens the pass, so its timestamps are written, and the index and
    // counter below still advance.
    if (!in.skip_dispatch) {
        pass.set_pipeline(p.pipeline->compute_pipeline());
        pass.set_bind_group(0, p.bind_groups[h]);
        // Rounded up so that the edge is covered: a width of 961 gives 968 / 8 = 121 groups, 960
        // gives 120.
        pass.dispatch_workgroups((frame.ao_width + 7) / 8, (frame.ao_height + 7) / 8, 1);
    }
    pass.end();
    p.history_index = 1 - h;
    // Saturates because a wrap to 0 would raise the first-four-frames flag again.
    p.counter = p.counter == UINT32_MAX ? p.counter : p.counter + 1;
}

// The target is an attachment and not part of the cached group, so it may change between calls.
// The raw AO and depth views may not change without a reset.
void ssao_blur_record(SsaoPass& p, const gpu::Queue& queue, gpu::CommandEncoder& encoder, const SsaoBlurInputs& in) {
    if (!in.target) stop("the AO blur has its filtered target");
    // White stands for no occlusion and is what remains when AO is disabled or the draw is
    // skipped.
    const gpu::RenderPassColorAttachment clear{.view = *in.target,
                                               .load_op = gpu::LoadOp::Clear,
                                               .store_op = gpu::StoreOp::Store,
                                               .clear_value = {1.0, 1.0, 1.0, 1.0}};
    // This path returns before the raw AO and depth are checked, so a caller with AO off may leave
    // them null.
    if (!in.enabled) {
        gpu::RenderPassEncoder pass =
            encoder.begin_render_pass({.label = "ssao_blur_disabled_clear", .color_attachments = {clear}});
        pass.end();
        return;
    }
    if (!in.raw || !in.depth) stop("the AO blur reads the raw AO and the scene depth");
    const float params[4] = {1.0f / float(std::max(in.ao_width, 1u)), 1.0f / float(std::max(in.ao_height, 1u)), 0.05f,
                             0.0f};
    queue.write_buffer(p.blur_uniform, 0, params, sizeof params);
    if (!p.blur_bg) {
        p.blur_bg = p.device.create_bind_group({.label = "ssao_blur_bg",
                                                .layout = p.blur_layout,
                                                .entries = {{.binding = 0, .buffer = p.blur_uniform},
                                                            {.binding = 1, .texture_view = *in.raw},
                                                            {.binding = 2, .sampler = p.filtering_sampler},
                                                            {.binding = 3, .texture_view = *in.depth},
                                                            {.binding = 4, .sampler = p.depth_sampler}}});
    }
    gpu::RenderPassEncoder pass =
        encoder.begin_render_pass({.label = "ssao_blur_pass",
                                   .color_attachments = {clear},
                                   .timestamp_writes = timestamps(in.profiler, "ssao_blur_pass")});
    if (!in.skip_draw) {
        pass.set_pipeline(p.blur_pipeline->render_pipeline());
        pass.set_bind_group(0, p.blur_bg);
        // No vertex buffer is bound: the fullscreen-triangle code put in front of the blur shader
        // places the three vertices.
        pass.draw(3, 1, 0, 0);
    }
    pass.end();
}

}  // namespace alder
