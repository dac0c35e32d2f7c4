// The screen-space passes at 800 x 600 on one device, timed by the GPU profiler: Hi-Z, AO and
// its blur, the SSR march and temporal pass, the SSGI probes. The scene is a floor running to a
// lit wall with a block standing on the floor, written straight into the scene targets.
//   screen_space_bench [frames]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/renderer/core/formats.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/passes/hi_z.hpp"
#include "engine/renderer/passes/ssao.hpp"
#include "engine/renderer/passes/ssgi.hpp"
#include "engine/renderer/passes/ssr.hpp"

namespace {

using namespace alder;
// The CPU arrays, the uploads' row sizes and the render targets all follow from these two.
constexpr uint32_t kW = 800, kH = 600;

// Keeps a texture beside its default view. The passes get pointers to the views, so each target
// has to outlive the frame loop.
struct Target {
    gpu::Texture texture;
    gpu::TextureView view;
};

// A depth above 1 makes a 3D texture, as for the probe volumes of 64 slices; otherwise it is a
// plain 2D one.
Target make(const gpu::Device& d, const char* label, uint32_t w, uint32_t h, gpu::TextureFormat f, gpu::TextureUsage u,
            uint32_t depth = 1) {
    Target t;
    t.texture = d.create_texture({.label = label,
                                  .size = {w, h, depth},
                                  .dimension = depth > 1 ? gpu::TextureDimension::D3 : gpu::TextureDimension::D2,
                                  .format = f,
                                  .usage = u});
    t.view = t.texture.create_view();
    return t;
}

uint16_t half_of(float f) {
    // Values here are small and finite: a plain truncating conversion is enough.
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000;
    // Moves the exponent from a bias of 127 to one of 15, a difference of 112. For 0.8 the stored
    // exponent 126 becomes 14 and the mantissa's top ten bits are 0x266, which gives 0x3A66.
    const int32_t e = int32_t((x >> 23) & 0xff) - 112;
    // Anything below 2^-14 becomes a signed zero instead of a subnormal. There is no clamp at the
    // other end, so inputs must stay under 65536.
    if (e <= 0) return uint16_t(sign);
    return uint16_t(sign | (uint32_t(e) << 10) | ((x & 0x7fffff) >> 13));
}

// Column-major, looking down -z, with depth from 0 at the near plane to 1 at the far one; m[11] =
// -1 makes w the distance in front of the camera. The scene's depth values below are worked out
// for this same mapping.
Mat4 perspective(float fovy, float aspect, float n, float f) {
    const float t = 1.0f / std::tan(fovy / 2);
    Mat4 m{};
    m[0] = t / aspect;
    m[5] = t;
    m[10] = f / (n - f);
    m[11] = -1;
    m[14] = n * f / (n - f);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    // Missing means 30; text or a number below 1 means 1, so at least one frame is measured and
    // the means never divide by zero.
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    gpu::Instance instance(gpu::InstanceDescriptor{});
    gpu::Adapter adapter = instance.request_adapter().get();
    if (!adapter) {
        std::fprintf(stderr, "no adapter\n");
        return 1;
    }
    // Asks for everything the adapter offers, so that optional features such as GPU timestamps are
    // there whenever the hardware has them.
    auto dev = adapter
                   .request_device({.label = "screen_space_bench",
                                    .required_features = adapter.features(),
                                    .required_limits = adapter.limits()})
                   .get();
    // The near and far planes, 0.1 and 100, are written out again in the depth formula below;
    // change them together.
    const Mat4 proj = perspective(1.0f, float(kW) / float(kH), 0.1f, 100.0f);
    const Mat4 inv_proj = mat4_inverse(proj);

    // Scene values: depth, HDR colour, material.
    std::vector<float> depth(kW * kH);
    std::vector<uint16_t> hdr(kW * kH * 4), mat(kW * kH * 4), albedo(kW * kH * 4, half_of(0.8f));
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            // Pixel centres to clip coordinates: x = 0 gives -0.99875. Row 0 is the top of the
            // image, so y is turned over in the next line.
            const float ndc_x = 2.0f * (float(x) + 0.5f) / float(kW) - 1.0f;
            const float ndc_y = 1.0f - 2.0f * (float(y) + 0.5f) / float(kH);
            // The height the view ray gains per unit of distance, so a ray at distance d is at
            // height dy * d.
            const float dy = ndc_y / proj[5];
            float dist = 6.0f;
            // The floor lies at height -1 and the wall at distance 6. A ray meets the floor first
            // when -1 / dy is under 6, that is when dy is below -1/6: dy = -0.25 hits it at
            // distance 4.
            bool floor = dy < -1.0f / 6.0f;
            if (floor) dist = -1.0f / dy;
            const bool block = std::fabs(ndc_x) < 0.2f && ndc_y > -0.45f && ndc_y < 0.0f;
            // Where the floor is nearer than 4.5 its distance stays, so the block's front meets
            // the floor instead of hanging before it. A ray with dy = -0.24 reaches the floor at
            // about 4.17 and keeps that.
            if (block) dist = std::min(dist, 4.5f);
            const size_t i = size_t(y) * kW + x;
            // What the projection gives after dividing by w: far * (d - near) / (d * (far -
            // near)). The wall at 6 becomes 590 / 599.4, about 0.984. The passes rebuild positions
            // with the same matrix, so the two have to agree.
            depth[i] = (100.0f * (dist - 0.1f)) / (dist * (100.0f - 0.1f));
            const float light = floor ? 0.3f : (block ? 0.8f : 2.5f);
            for (int c = 0; c < 3; ++c) hdr[i * 4 + c] = half_of(light);
            hdr[i * 4 + 3] = half_of(1.0f);
            mat[i * 4 + 0] = half_of(floor ? 1.0f : 0.0f);
            mat[i * 4 + 1] = half_of(floor ? 0.2f : 0.8f);
        }
    using U = gpu::TextureUsage;
    using F = gpu::TextureFormat;
    const U sampled = U::TextureBinding | U::CopyDst;
    // WebGPU does not let the CPU copy into a Depth32Float texture, so the values go into a float
    // colour texture first and a draw moves them over.
    Target depth_src = make(dev.device, "bench_depth_source", kW, kH, F::R32Float, sampled);
    dev.queue.write_texture({.texture = depth_src.texture}, depth.data(), depth.size() * 4,
                            {.bytes_per_row = kW * 4, .rows_per_image = kH}, {kW, kH, 1});
    Target depth_t =
        make(dev.device, "depth_texture", kW, kH, F::Depth32Float, U::TextureBinding | U::RenderAttachment);
    Target hdr_t = make(dev.device, "hdr_rt", kW, kH, F::Rgba16Float, sampled);
    Target mat_t = make(dev.device, "material_rt", kW, kH, F::Rgba16Float, sampled);
    Target albedo_t = make(dev.device, "albedo_rt", kW, kH, F::Rgba16Float, sampled);
    // Four half floats make 8 bytes a pixel, hence rows of kW * 8 and a byte size of twice the
    // element count.
    for (auto [t, data] : {std::pair{&hdr_t, &hdr}, std::pair{&mat_t, &mat}, std::pair{&albedo_t, &albedo}})
        dev.queue.write_texture({.texture = t->texture}, data->data(), data->size() * 2,
                                {.bytes_per_row = kW * 8, .rows_per_image = kH}, {kW, kH, 1});
    Target velocity = make(dev.device, "velocity_rt", kW, kH, F::Rg16Float, sampled);
    // One 32-bit zero is a pair of zero halves, so each pixel has no motion. That fits the camera,
    // which is the same in every frame.
    std::vector<uint32_t> zeros(kW * kH, 0);
    dev.queue.write_texture({.texture = velocity.texture}, zeros.data(), zeros.size() * 4,
                            {.bytes_per_row = kW * 4, .rows_per_image = kH}, {kW, kH, 1});
    // A single texel, so a ray that misses the scene finds the same sky colour in whatever
    // direction it goes.
    Target env = make(dev.device, "env", 1, 1, F::Rgba16Float, sampled);
    const uint16_t sky[4] = {half_of(0.4f), half_of(0.5f), half_of(0.7f), half_of(1.0f)};
    dev.queue.write_texture({.texture = env.texture}, sky, 8, {.bytes_per_row = 8, .rows_per_image = 1}, {1, 1, 1});
    {
        // Depth from the R32 source through a full-screen draw.
        const char* code = R"(
@group(0) @binding(0) var src: texture_2d<f32>;
@vertex fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    return vec4<f32>(f32(i & 1u) * 4.0 - 1.0, f32(i >> 1u) * 4.0 - 1.0, 0.0, 1.0);
}
struct Out { @builtin(frag_depth) depth: f32 };
@fragment fn fs_main(@builtin(position) p: vec4<f32>) -> Out {
    var o: Out;
    o.depth = textureLoad(src, vec2<i32>(p.xy), 0).r;
    return o;
})";
        gpu::ShaderModule m = dev.device.create_shader_module({.label = "bench_depth_fill", .code = code});
        // R32Float cannot be filtered without an extra feature, so the layout has to say so; the
        // shader uses textureLoad and needs no sampler.
        gpu::BindGroupLayout l = dev.device.create_bind_group_layout(
            {.label = "bench_depth_fill",
             .entries = {{.binding = 0,
                          .visibility = gpu::ShaderStage::Fragment,
                          .texture = {.sample_type = gpu::TextureSampleType::UnfilterableFloat}}}});
        // Always passing the test makes each pixel take the shader's depth, whatever the
        // attachment held before. There is no colour target.
        gpu::RenderPipeline pipe = dev.device.create_render_pipeline(
            {.label = "bench_depth_fill",
             .layout = dev.device.create_pipeline_layout({.label = "bench_depth_fill", .bind_group_layouts = {l}}),
             .vertex = {.module = m, .entry_point = "vs_main"},
             .depth_stencil = gpu::DepthStencilState{.format = F::Depth32Float,
                                                     .depth_write_enabled = true,
                                                     .depth_compare = gpu::CompareFunction::Always},
             .fragment = gpu::FragmentState{.module = m, .entry_point = "fs_main"}});
        gpu::BindGroup bg = dev.device.create_bind_group(
            {.label = "bench_depth_fill", .layout = l, .entries = {{.binding = 0, .texture_view = depth_src.view}}});
        gpu::CommandEncoder enc = dev.device.create_command_encoder({.label = "bench_depth_fill"});
        gpu::RenderPassEncoder pass = enc.begin_render_pass(
            {.label = "bench_depth_fill",
             .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = depth_t.view}});
        pass.set_pipeline(pipe);
        pass.set_bind_group(0, bg);
        // The three corners are (-1, -1), (3, -1) and (-1, 3), one triangle that covers the whole
        // target without a vertex buffer.
        pass.draw(3);
        pass.end();
        // Submitted once, ahead of the loop; the frames only read this depth, so the fill is not
        // in their times.
        dev.queue.submit(enc.finish());
    }

    // Screen-space targets at the renderer's sizes.
    const Size2 render{kW, kH}, half = half_size(render), quarter = quarter_size(render), grid = probe_grid(render);
    const U storage = U::TextureBinding | U::StorageBinding;
    std::vector<Target> hiz_targets;
    std::vector<gpu::TextureView> hiz;
    // Each level is a texture of its own, not a mip of one texture. hiz_targets holds the textures
    // and hiz the views the passes take, in the same order.
    for (const Size2 s : hiz_levels(render)) {
        hiz_targets.push_back(make(dev.device, "linear_depth_hiz_mip", s.width, s.height, F::R32Float, storage));
        hiz.push_back(hiz_targets.back().view);
    }
    Target ao_raw = make(dev.device, "ssao_rt", half.width, half.height, F::Rgba8Unorm, storage);
    Target ao_a = make(dev.device, "ssao_history_a", half.width, half.height, F::Rgba8Unorm, storage);
    Target ao_b = make(dev.device, "ssao_history_b", half.width, half.height, F::Rgba8Unorm, storage);
    Target ao_blur = make(dev.device, "ssao_blur_rt", half.width, half.height, F::Rgba8Unorm,
                          U::TextureBinding | U::RenderAttachment);
    const U rt = U::TextureBinding | U::RenderAttachment;
    // One raw result and two histories: frame by frame the temporal pass swaps which history it
    // reads and which it writes. The probe volumes and the resolved SSGI targets below come in
    // pairs for the same reason.
    Target ssr_raw = make(dev.device, "ssr_rt", quarter.width, quarter.height, F::Rgba16Float, rt);
    Target ssr_a = make(dev.device, "ssr_history", quarter.width, quarter.height, F::Rgba16Float, rt);
    Target ssr_b = make(dev.device, "ssr_history", quarter.width, quarter.height, F::Rgba16Float, rt);
    Target radiance = make(dev.device, "probe_trace", grid.width, grid.height, F::Rgba16Float, storage, 64);
    Target ph0 = make(dev.device, "probe_history_0", grid.width, grid.height, F::Rgba16Float, storage, 64);
    Target ph1 = make(dev.device, "probe_history_1", grid.width, grid.height, F::Rgba16Float, storage, 64);
    Target gi0 = make(dev.device, "ssgi_rt", half.width, half.height, F::Rgba16Float, storage | U::RenderAttachment);
    Target gi1 = make(dev.device, "ssgi_rt", half.width, half.height, F::Rgba16Float, storage | U::RenderAttachment);
    gpu::Buffer probes = dev.device.create_buffer({.label = "probe_header_buffer",
                                                   .size = probe_header_bytes(grid, false),
                                                   .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst});

    HizPass hiz_pass = hiz_pass_create(dev.device);
    SsaoPass ao_pass = ssao_pass_create(dev.device);
    SsrPass ssr_pass = ssr_pass_create(dev.device);
    SsgiPass gi_pass = ssgi_pass_create(dev.device);
    Profiler profiler;
    profiler.enabled = 1;
    // The table is made of GPU times, so timing has to be on before the first frame is recorded.
    profiler_enable_gpu_timing(profiler, dev.device, dev.queue);

    // Sums and least values per scope name, filled together, so a name in one map is also in the
    // other.
    std::map<std::string, double> gpu_ms, gpu_min;
    double cpu_ms = 0;
    int measured = 0;
    // False for the first frame, when the history textures hold nothing yet; after that it is
    // whatever the temporal pass returned in the frame before.
    bool ssr_valid = false;
    // Two more frames than asked for, because the first two are thrown away.
    for (int f = 0; f < frames + 2; ++f) {
        const auto t0 = std::chrono::steady_clock::now();
        gpu::CommandEncoder enc = dev.device.create_command_encoder({.label = "screen_space_bench"});
        // Hi-Z is recorded first because the AO and the SSGI probes of the same frame read its
        // levels.
        hiz_record(hiz_pass, dev.queue, enc,
                   {.depth = &depth_t.view,
                    .levels = hiz,
                    .render_width = kW,
                    .render_height = kH,
                    .projection = proj,
                    .downsample = true,
                    .profiler = &profiler});
        SsaoFrame ao;
        ao.projection = proj;
        ao.view = mat4_identity();
        gtao_record(ao_pass, dev.queue, enc,
                    {.hiz = hiz,
                     .raw = &ao_raw.view,
                     .history = {&ao_a.view, &ao_b.view},
                     .velocity = &velocity.view,
                     .ao_width = half.width,
                     .ao_height = half.height,
                     .frame = ao,
                     .profiler = &profiler});
        // Reads the raw AO that gtao_record was given just above, so it has to follow it in the
        // encoder.
        ssao_blur_record(ao_pass, dev.queue, enc,
                         {.raw = &ao_raw.view,
                          .depth = &depth_t.view,
                          .target = &ao_blur.view,
                          .ao_width = half.width,
                          .ao_height = half.height,
                          .enabled = true,
                          .profiler = &profiler});
        // One set of inputs serves both SSR passes, which hand over through the raw target.
        SsrInputs s;
        s.depth = &depth_t.view;
        s.hdr = &hdr_t.view;
        s.material = &mat_t.view;
        s.albedo = &albedo_t.view;
        s.env = &env.view;
        s.raw = &ssr_raw.view;
        s.history = {&ssr_a.view, &ssr_b.view};
        s.velocity = &velocity.view;
        s.raw_width = quarter.width;
        s.raw_height = quarter.height;
        s.proj = proj;
        s.inv_proj = inv_proj;
        s.view = mat4_identity();
        // The view is the identity, so the inverse of view and projection together is just the
        // inverse projection. The camera never moves, so last frame's matrix is the current one.
        s.inv_view_proj = inv_proj;
        s.prev_view_proj = proj;
        s.frame_counter = uint64_t(f);
        // Alternates 0, 1, 0, 1 to swap the two histories; the SSGI inputs below use the same
        // scheme.
        s.history_index = uint64_t(f & 1);
        s.history_valid = ssr_valid;
        s.enabled = true;
        s.profiler = &profiler;
        ssr_march_record(ssr_pass, dev.queue, enc, s);
        // Has to come after the march, whose raw result it blends with the history. Its return
        // value tells the next frame whether there is a history to use.
        ssr_valid = ssr_temporal_record(ssr_pass, dev.queue, enc, s);
        SsgiInputs g;
        g.hiz = hiz;
        g.hdr = &hdr_t.view;
        g.velocity = &velocity.view;
        g.probes = &probes;
        g.radiance = &radiance.view;
        g.history = {&ph0.view, &ph1.view};
        g.resolve = {&gi0.view, &gi1.view};
        g.history_index = uint64_t(f & 1);
        g.enabled = true;
        g.frame.half_width = half.width;
        g.frame.half_height = half.height;
        g.frame.grid_width = grid.width;
        g.frame.grid_height = grid.height;
        g.frame.proj = proj;
        g.frame.view = g.frame.inv_view = g.frame.prev_view = mat4_identity();
        g.frame.frame_counter = uint32_t(f);
        g.profiler = &profiler;
        // Logs in the first frame only, which is not measured, so the printing does not disturb
        // the times.
        g.log = f == 0 ? stderr : nullptr;
        ssgi_record(gi_pass, dev.queue, enc, g);
        // Has to be recorded after the last timed pass and before the encoder is finished, so that
        // it covers every scope of the frame.
        profiler_resolve(profiler, enc);
        dev.queue.submit(enc.finish());
        profiler_end_frame(profiler, dev.device);
        // Waits for the device inside the timed span, so the wall time includes the GPU's work and
        // frames do not overlap.
        dev.device.poll(gpu::PollType::Wait);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (f < 2) continue;  // pipelines are built in the first frames
        ++measured;
        cpu_ms += ms;
        // Takes only scopes that have GPU times and were seen in the frame just ended; otherwise
        // an old value of a scope that did not run would be added again.
        for (const auto& [name, h] : profiler.scope_histories)
            if (h.has_gpu && h.last_seen + 1 == profiler.frame_counter) {
                // index is the slot to be written next, so the newest value sits one before it.
                // Adding the ring's size less one instead of subtracting 1 keeps index 0 from
                // going below zero: it wraps to the last slot. The division turns microseconds
                // into milliseconds.
                const double ms_pass = h.gpu_us[(h.index + kProfilerHistory - 1) % kProfilerHistory] / 1000.0;
                gpu_ms[name] += ms_pass;
                // The first value of a name is stored as it is; later ones replace it only when
                // smaller.
                auto [it, fresh] = gpu_min.try_emplace(name, ms_pass);
                if (!fresh) it->second = std::min(it->second, ms_pass);
            }
    }
    std::printf(
        "screen-space passes at %u x %u, %d frames (GPU ms a frame from the profiler; the minimum is the\n"
        "steadier figure on a busy machine):\n  %-28s %8s %8s\n",
        kW, kH, measured, "pass", "mean", "min");
    double total = 0, total_min = 0;
    for (const auto& [name, ms] : gpu_ms) {
        // Divides by all the measured frames, so a scope that was missing from some of them shows
        // a lower mean.
        std::printf("  %-28s %8.3f %8.3f\n", name.c_str(), ms / measured, gpu_min[name]);
        total += ms / measured;
        // The least times may come from different frames, so their sum can be lower than any
        // single frame took.
        total_min += gpu_min[name];
    }
    std::printf("  %-28s %8.3f %8.3f\n", "sum of the passes", total, total_min);
    // Covers recording, submission and the wait for the device, so it is normally larger than the
    // sum of the passes.
    std::printf("  %-28s %8.3f\n", "frame wall time", cpu_ms / measured);
    return 0;
}
