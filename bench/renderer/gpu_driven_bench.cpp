// The GPU-driven cull pass over 100,000 records, timed on the GPU with its own timestamp pair
// (manual time: the GPU span of the cull pass per iteration).
//   gpu_driven_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/passes/gpu_driven.hpp"

namespace {

using namespace alder;

struct Rig {
    gpu::Device device;
    gpu::Queue queue;
    std::optional<GpuDrivenState> state;
    gpu::QuerySet queries;
    gpu::Buffer resolved;
    gpu::Buffer readback;
};

Rig& rig() {
    static Rig* r = [] {
        auto* out = new Rig;
        gpu::Instance instance(gpu::InstanceDescriptor{});
        gpu::Adapter adapter = instance.request_adapter().get();
        if (!adapter) return out;
        auto d = adapter.request_device({.label = "gpu_driven_bench", .required_features = adapter.features()}).get();
        out->device = d.device;
        out->queue = d.queue;
        gpu::BindGroupLayout empty = out->device.create_bind_group_layout({.label = "empty"});
        const std::string text = scene_shader_modules_create(out->device, false, false).scene_text;
        out->state = gpu_driven_create_with(out->device, empty, empty, empty, text,
                                            {.allowed = true, .indirect_first_instance = true, .indirect_count = true});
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
    const std::array<std::array<float, 4>, 6> planes = {
        {{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, 1, 1}, {0, 0, -1, 1}}};
    gpu_driven_reserve(s, r.device, n);
    const std::array<uint8_t, 112> params = cull_params_pack(planes, n);
    r.queue.write_buffer(s.draw_records, 0, s.records.data(), size_t(n) * sizeof(GpuDrawRecord));
    r.queue.write_buffer(s.cull_params, 0, params.data(), params.size());
    const double period = r.queue.timestamp_period();
    for (auto _ : st) {
        const uint32_t counters[4] = {n, 0, 0, 0};
        r.queue.write_buffer(s.counters, 0, counters, sizeof counters);
        gpu::CommandEncoder e = r.device.create_command_encoder({.label = "cull_bench"});
        gpu::ComputePassEncoder pass = e.begin_compute_pass(
            {.label = "gpu_driven_frustum_cull",
             .timestamp_writes = gpu::PassTimestampWrites{
                 .query_set = r.queries, .beginning_of_pass_write_index = 0, .end_of_pass_write_index = 1}});
        pass.set_pipeline(s.cull_pipeline->compute_pipeline());
        pass.set_bind_group(0, s.cull_bind_group);
        pass.dispatch_workgroups((n + 63) / 64);
        pass.end();
        e.resolve_query_set(r.queries, 0, 2, r.resolved, 0);
        e.copy_buffer_to_buffer(r.resolved, 0, r.readback, 0, 16);
        r.queue.submit({e.finish()});
        r.readback.map_async(gpu::MapMode::Read, 0, 16, [](gpu::MapAsyncStatus, std::string_view) {});
        r.device.poll(gpu::PollType::Wait);
        uint64_t t[2];
        std::memcpy(t, r.readback.get_mapped_range(0, 16), 16);
        r.readback.unmap();
        st.SetIterationTime(double(t[1] - t[0]) * period * 1e-9);
    }
    st.SetItemsProcessed(int64_t(st.iterations()) * n);
}
BENCHMARK(BM_GpuDrivenCull)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
