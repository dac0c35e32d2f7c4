// The GPU-driven cull pass over 100,000 records, timed on the GPU with its own timestamp pair
// (manual time: the GPU span of the cull pass per iteration); and the demo's crowd of 1,024 cubes
// at 800 x 600, frames alternating between the GPU-driven path and the per-draw path, so that both
// see the same machine load: counters are the medians of depth prepass + main HDR pass GPU time
// and of their CPU recording time, per path. Then the crowd's scale: two renderers at 800 x 600,
// one with 1,024 cubes and one with 16,384, frames alternating between them; counters are the
// median frame times (recording, submission and the wait for the device) and their ratio.
//   gpu_driven_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/passes/gpu_driven.hpp"
#include "engine/renderer/scene/arena.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "scene_demo_content.hpp"
#include "scene_demo_frame.hpp"
#include "scene_demo_timing.hpp"

namespace {

using namespace alder;

// Measures GPU-driven culling in three ways: the cull pass alone, a crowd's depth and main passes
// with the path switched on and off, and whole frames at two crowd sizes. The first benchmark
// takes its device, cull state, queries and buffers from one shared Rig; the other two negotiate
// renderers of their own without a window. Each loop reports manual time, so work outside the
// measured span stays out of the iteration time, and the comparisons between paths or sizes are
// left in counters.
struct Rig {
    gpu::Device device;
    gpu::Queue queue;
    std::optional<GpuDrivenState> state;
    gpu::QuerySet queries;
    gpu::Buffer resolved;
    gpu::Buffer readback;
};

// Builds the rig on the first call and hands out the same one afterwards. It is allocated with new
// and not deleted, so its GPU handles live until the process ends. Without an adapter the optional
// state stays empty, which the caller must test before it touches the device.
Rig& rig() {
    static Rig* r = [] {
        auto* out = new Rig;
        gpu::Instance instance(gpu::InstanceDescriptor{});
        gpu::Adapter adapter = instance.request_adapter().get();
        if (!adapter) return out;
        auto d = adapter.request_device({.label = "gpu_driven_bench", .required_features = adapter.features()}).get();
        out->device = d.device;
        out->queue = d.queue;
        // One empty layout fills three layout parameters; the benchmark dispatches only the cull
        // pipeline and sets only its bind group.
        gpu::BindGroupLayout empty = out->device.create_bind_group_layout({.label = "empty"});
        const std::string text = scene_shader_modules_create(out->device, false, false).scene_text;
        out->state = gpu_driven_create_with(out->device, empty, empty, empty, text,
                                            {.allowed = true, .indirect_first_instance = true, .indirect_count = true});
        // Two 64-bit timestamps take 16 bytes, the size of both buffers below. They are resolved
        // into one and copied to the other because WebGPU's usage rules let a MapRead buffer be
        // combined only with CopyDst.
        out->queries = out->device.create_query_set({.label = "cull_timestamps", .count = 2});
        out->resolved = out->device.create_buffer(
            {.label = "cull_resolved", .size = 16, .usage = gpu::BufferUsage::QueryResolve | gpu::BufferUsage::CopySrc});
        out->readback = out->device.create_buffer(
            {.label = "cull_readback", .size = 16, .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
        return out;
    }();
    return *r;
}

void BM_GpuDrivenCull(benchmark::State& st) {
    Rig& r = rig();
    if (!r.state) {
        st.SkipWithError("no adapter");
        return;
    }
    GpuDrivenState& s = *r.state;
    const uint32_t n = uint32_t(st.range(0));
    // The fixed seed gives the same boxes on each run. Centres lie within 3 of the origin on each
    // axis and boxes reach 0.1 to either side, so a box touches the cube from -1 to 1 when each
    // centre coordinate is within 1.1. That is a chance of (2.2 / 6) cubed, or about 4,900 of
    // 100,000 boxes.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> c(-3.0f, 3.0f);
    s.records.resize(n);
    for (GpuDrawRecord& rec : s.records) {
        rec = {};
        for (int a = 0; a < 3; ++a) {
            const float x = c(rng);
            rec.bounds_min[a] = x - 0.1f;
            rec.bounds_max[a] = x + 0.1f;
        }
        rec.draw[0] = 36;
    }
    // Six inward-facing planes, read as ax + by + cz + d >= 0: the first keeps x >= -1, the second
    // x <= 1, and so on for y and z.
    const std::array<std::array<float, 4>, 6> planes = {
        {{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, 1, 1}, {0, 0, -1, 1}}};
    gpu_driven_reserve(s, r.device, n);
    const std::array<uint8_t, 112> params = cull_params_pack(planes, n);
    r.queue.write_buffer(s.draw_records, 0, s.records.data(), size_t(n) * sizeof(GpuDrawRecord));
    r.queue.write_buffer(s.cull_params, 0, params.data(), params.size());
    const double period = r.queue.timestamp_period();
    for (auto _ : st) {
        // Written again before each dispatch, so that no iteration starts from values the previous
        // one left in the buffer.
        const uint32_t counters[4] = {n, 0, 0, 0};
        r.queue.write_buffer(s.counters, 0, counters, sizeof counters);
        gpu::CommandEncoder e = r.device.create_command_encoder({.label = "cull_bench"});
        gpu::ComputePassEncoder pass = e.begin_compute_pass(
            {.label = "gpu_driven_frustum_cull",
             .timestamp_writes = gpu::PassTimestampWrites{
                 .query_set = r.queries, .beginning_of_pass_write_index = 0, .end_of_pass_write_index = 1}});
        pass.set_pipeline(s.cull_pipeline->compute_pipeline());
        pass.set_bind_group(0, s.cull_bind_group);
        // Rounds up so that a partial group is still dispatched: 100,000 records give 1,563 groups
        // of 64, which is 100,032 slots, 32 more than there are records.
        pass.dispatch_workgroups((n + 63) / 64);
        pass.end();
        e.resolve_query_set(r.queries, 0, 2, r.resolved, 0);
        e.copy_buffer_to_buffer(r.resolved, 0, r.readback, 0, 16);
        r.queue.submit({e.finish()});
        // The callback can be empty because the blocking poll below waits for the mapping. The
        // unmap must come before the next iteration, as a mapped buffer cannot be the target of a
        // submitted copy.
        r.readback.map_async(gpu::MapMode::Read, 0, 16, [](gpu::MapAsyncStatus, std::string_view) {});
        r.device.poll(gpu::PollType::Wait);
        uint64_t t[2];
        std::memcpy(t, r.readback.get_mapped_range(0, 16), 16);
        r.readback.unmap();
        // Ticks times nanoseconds per tick times 1e-9 gives the seconds that SetIterationTime
        // expects: 50,000 ticks at a period of 10 are 0.0005 s, shown as 0.5 ms.
        st.SetIterationTime(double(t[1] - t[0]) * period * 1e-9);
    }
    st.SetItemsProcessed(int64_t(st.iterations()) * n);
}
BENCHMARK(BM_GpuDrivenCull)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

// The CPU median of a profiler scope over its history (ms).
double scope_cpu_ms(const Profiler& p, const char* name) {
    const auto it = p.scope_histories.find(name);
    if (it == p.scope_histories.end()) return 0.0;
    // The clamp keeps the copy inside the history array if the count runs past its capacity. The
    // order of the samples does not matter to a median.
    const uint64_t n = std::min<uint64_t>(it->second.count, kProfilerHistory);
    const std::vector<double> us(it->second.cpu_us.begin(), it->second.cpu_us.begin() + std::ptrdiff_t(n));
    return demo::median_of(us) / 1000.0;
}

// Manual time: the GPU-driven frames' depth prepass + main HDR pass.
void BM_CrowdPassesGpuDrivenAgainstPerDraw(benchmark::State& st) {
    constexpr uint32_t kW = 800, kH = 600;
    Renderer r = negotiate_renderer_device(nullptr, kW, kH, kW, kH);
    // Set before the targets are created, so that they are made with this scale in force.
    r.render_scale = 1.0f;
    render_targets_create(r, kW, kH, kW, kH);
    Scene scene = scene_create(r.hardware_ray_query);
    demo::demo_scene_build(scene);
    demo::demo_scene_add_crowd(scene, uint32_t(st.range(0)));
    demo::demo_renderer_setup(r);
    // This has to be tested before the loop, since each frame overwrites gpu_driven_on with the
    // path it wants.
    if (!r.gpu_driven_on || !r.gpu_driven) {
        st.SkipWithError("the GPU-driven path is off on this device");
        return;
    }
    Profiler profiler[2];  // per path, so that each history holds one path's frames
    for (Profiler& p : profiler) {
        p.enabled = 1;
        profiler_enable_gpu_timing(p, r.device, r.queue);
    }
    demo::DemoTiming timing[2];
    timing[0].warmup = timing[1].warmup = 3;
    // The bool doubles as the index: slot 0 of the profilers and timings belongs to the per-draw
    // path and slot 1 to the GPU-driven one.
    auto frame = [&](bool gpu_driven) {
        r.gpu_driven_on = gpu_driven;
        renderer_begin_frame(r);
        demo::demo_frame(r, scene, {}, profiler[gpu_driven], 0.0f, 1.0f / 60.0f);
        demo::timing_add_frame(timing[gpu_driven], 0.0, profiler[gpu_driven]);
    };
    auto passes_ms = [&](const demo::DemoTiming& t) {
        double sum = 0.0;
        // Adds the two per-pass medians, which is not the same as the median of the per-frame
        // sums.
        for (const auto& [name, ms] : demo::timing_pass_medians(t))
            if (name == "depth_prepass" || name == "main_hdr_pass") sum += ms;
        return sum;
    };
    for (auto _ : st) {
        frame(false);
        frame(true);
        const auto& on = timing[1].pass_gpu_ms;
        const auto depth = on.find("depth_prepass"), main = on.find("main_hdr_pass");
        // Reports 0 while either pass has no sample yet, because back() on an empty vector is
        // undefined.
        const double last = depth != on.end() && main != on.end() && !depth->second.empty() && !main->second.empty()
                                ? depth->second.back() + main->second.back()
                                : 0.0;
        st.SetIterationTime(last * 1e-3);
    }
    r.gpu_driven_on = true;
    for (int k = 0; k < 2; ++k)
        for (const auto& [name, ms] : demo::timing_pass_medians(timing[k]))
            if (name == "depth_prepass" || name == "main_hdr_pass") st.counters[(k ? "on_" : "off_") + name] = ms;
    st.counters["off_gpu_ms"] = passes_ms(timing[0]);
    st.counters["on_gpu_ms"] = passes_ms(timing[1]);
    // Below 1 means the GPU-driven path takes less GPU time. The floor of 1e-9 prevents a division
    // by zero when the per-draw passes gave no samples.
    st.counters["on_over_off"] = passes_ms(timing[1]) / std::max(passes_ms(timing[0]), 1e-9);
    const double off_cpu = scope_cpu_ms(profiler[0], "depth_prepass") + scope_cpu_ms(profiler[0], "main_hdr_pass");
    const double on_cpu = scope_cpu_ms(profiler[1], "depth_prepass") + scope_cpu_ms(profiler[1], "main_hdr_pass");
    st.counters["off_record_ms"] = off_cpu;
    st.counters["on_record_ms"] = on_cpu;
    // Turned the other way round from on_over_off: 0.6 ms of recording per draw against 0.2 ms
    // GPU-driven gives 3, so higher favours the GPU-driven path.
    st.counters["record_off_over_on"] = off_cpu / std::max(on_cpu, 1e-9);
}
BENCHMARK(BM_CrowdPassesGpuDrivenAgainstPerDraw)
    ->Arg(1024)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Manual time: the large crowd's frame.
void BM_CrowdFrameScale(benchmark::State& st) {
    constexpr uint32_t kW = 800, kH = 600;
    // Each crowd gets its own renderer, scene and profiler, so alternating frames do not mix their
    // state or samples.
    struct Side {
        Renderer r;
        Scene scene;
        Profiler profiler;
        std::vector<double> ms;
    };
    auto make = [&](uint32_t crowd) {
        // The scene starts out empty and is created a few lines later, because scene_create needs
        // the ray query flag of the finished renderer.
        auto s = std::make_unique<Side>(Side{negotiate_renderer_device(nullptr, kW, kH, kW, kH), {}, {}, {}});
        s->r.render_scale = 1.0f;
        render_targets_create(s->r, kW, kH, kW, kH);
        s->scene = scene_create(s->r.hardware_ray_query);
        demo::demo_scene_build(s->scene);
        demo::demo_scene_add_crowd(s->scene, crowd);
        demo::demo_renderer_setup(s->r);
        return s;
    };
    std::unique_ptr<Side> sides[2] = {make(uint32_t(st.range(0))), make(uint32_t(st.range(1)))};
    // Returns wall time in milliseconds. The poll sits inside the span, so the wait for the GPU
    // counts as well as the recording.
    auto frame = [](Side& s) {
        const auto start = std::chrono::steady_clock::now();
        renderer_begin_frame(s.r);
        demo::demo_frame(s.r, s.scene, {}, s.profiler, 0.0f, 1.0f / 60.0f);
        s.r.device.poll(gpu::PollType::Wait);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    // The returned times are dropped, which keeps these one-off costs out of the medians.
    for (int k = 0; k < 3; ++k)  // pipelines, uploads and the scenes' tables
        for (auto& s : sides) frame(*s);
    for (auto _ : st) {
        for (auto& s : sides) s->ms.push_back(frame(*s));
        st.SetIterationTime(sides[1]->ms.back() * 1e-3);
    }
    const double small = demo::median_of(sides[0]->ms), large = demo::median_of(sides[1]->ms);
    st.counters["small_ms"] = small;
    st.counters["large_ms"] = large;
    // The large crowd has 16 times the cubes, so a ratio near 16 means frame time grows in step
    // with the crowd, and one near 1 means it hardly depends on it.
    st.counters["large_over_small"] = large / std::max(small, 1e-9);
}
BENCHMARK(BM_CrowdFrameScale)->Args({1024, 16384})->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
