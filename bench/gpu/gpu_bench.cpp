// CPU cost of encoding and submitting 10,000 indexed draws: one pipeline, a bind-group change
// every 100 draws. The GPU's own work is waited for outside the timed region.
#include "platform/gpu/gpu.hpp"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

// Positions are already in clip space; the uniform only shifts them. The constant colour keeps
// fragment work small.
const char* kShader = R"(
struct Cam { offset: vec4f }
@group(0) @binding(0) var<uniform> cam: Cam;
@vertex fn vs(@location(0) p: vec2f) -> @builtin(position) vec4f { return vec4f(p + cam.offset.xy, 0.0, 1.0); }
@fragment fn fs() -> @location(0) vec4f { return vec4f(1.0, 0.5, 0.25, 1.0); }
)";

// Everything the draws need, built once by the constructor: the device, one pipeline, 100 bind
// groups, a one-triangle mesh and a small target. The benchmark loop then only records and
// submits.
struct Scene {
    gpu::Instance instance{gpu::InstanceDescriptor{}};
    gpu::Device device;
    gpu::Queue queue;
    gpu::RenderPipeline pipeline;
    std::vector<gpu::BindGroup> groups;
    gpu::Buffer vb, ib;
    gpu::Texture target;
    gpu::TextureView view;

    Scene() {
        gpu::Adapter a = instance.request_adapter().get();
        auto r = a.request_device({.label = "bench"}).get();
        device = r.device;
        queue = r.queue;
        auto m = device.create_shader_module({.label = "bench shader", .code = kShader});
        auto bgl =
            device.create_bind_group_layout({.label = "cam",
                                             .entries = {{.binding = 0,
                                                          .visibility = gpu::ShaderStage::Vertex,
                                                          .buffer = {.type = gpu::BufferBindingType::Uniform}}}});
        auto pl = device.create_pipeline_layout({.label = "bench pl", .bind_group_layouts = {bgl}});
        // The stride of 8 bytes is one vec2f position, matching location 0 of the shader. The
        // target format must equal that of the texture created below.
        pipeline = device.create_render_pipeline(
            {.label = "bench pipeline",
             .layout = pl,
             .vertex = {.module = m,
                        .buffers = {{.array_stride = 8, .attributes = {{gpu::VertexFormat::Float32x2, 0, 0}}}}},
             .fragment = gpu::FragmentState{.module = m, .targets = {{.format = gpu::TextureFormat::Rgba8Unorm}}}});
        // One 256-byte slot for each bind group, 25,600 bytes in all. Uniform offsets must be
        // aligned, and 256 is WebGPU's default minimum, though each slot uses only 16 bytes.
        auto ub = device.create_buffer(
            {.label = "cams", .size = 256 * 100, .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
        // Group i sees the 16 bytes at i * 256, so group 3 starts at byte 768. The groups are
        // separate objects, which makes each switch in the pass a change of binding.
        for (uint64_t i = 0; i < 100; ++i)
            groups.push_back(
                device.create_bind_group({.label = "cam bg",
                                          .layout = bgl,
                                          .entries = {{.binding = 0, .buffer = ub, .offset = i * 256, .size = 16}}}));
        // The triangle is 0.02 wide in clip space, about 0.64 of a pixel on the 64 x 64 target, so
        // rasterising costs little.
        float tri[6] = {-0.01f, -0.01f, 0.01f, -0.01f, 0.0f, 0.01f};
        uint32_t idx[3] = {0, 1, 2};
        vb = device.create_buffer(
            {.label = "vb", .size = sizeof tri, .usage = gpu::BufferUsage::Vertex | gpu::BufferUsage::CopyDst});
        ib = device.create_buffer(
            {.label = "ib", .size = sizeof idx, .usage = gpu::BufferUsage::Index | gpu::BufferUsage::CopyDst});
        queue.write_buffer(vb, 0, tri, sizeof tri);
        queue.write_buffer(ib, 0, idx, sizeof idx);
        target = device.create_texture({.label = "bench target",
                                        .size = {64, 64, 1},
                                        .format = gpu::TextureFormat::Rgba8Unorm,
                                        .usage = gpu::TextureUsage::RenderAttachment});
        view = target.create_view();
    }
};

void BM_TenThousandIndexedDraws(benchmark::State& state) {
    // Static, because the library may call this function several times while it settles on an
    // iteration count; the scene is built on the first call only.
    static Scene s;
    if (!s.pipeline.is_valid()) {
        state.SkipWithError("no pipeline");
        return;
    }
    const int draws = 10000;
    for (auto _ : state) {
        auto enc = s.device.create_command_encoder({.label = "bench"});
        auto pass = enc.begin_render_pass({.label = "bench pass", .color_attachments = {{.view = s.view}}});
        pass.set_pipeline(s.pipeline);
        // Pipeline, vertex buffer and index buffer are set once for the pass, so the loop below
        // holds just the draws and the group changes.
        pass.set_vertex_buffer(0, s.vb);
        pass.set_index_buffer(s.ib, gpu::IndexFormat::Uint32);
        for (int i = 0; i < draws; ++i) {
            // i / 100 runs from 0 to 99 and matches the 100 groups. A draw count above 10000 would
            // index past them.
            if (i % 100 == 0) pass.set_bind_group(0, s.groups[size_t(i / 100)]);
            pass.draw_indexed(3);
        }
        // The pass has to end before the encoder can be finished and submitted.
        pass.end();
        s.queue.submit(enc.finish());
        state.PauseTiming();
        // Waiting here keeps submitted work from piling up across iterations, and the paused timer
        // keeps the wait out of the result.
        s.device.poll(gpu::PollType::Wait);
        state.ResumeTiming();
    }
    // Seconds per draw (the figure to keep below 0.5 us).
    state.counters["per_draw"] =
        benchmark::Counter(double(draws), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TenThousandIndexedDraws)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
