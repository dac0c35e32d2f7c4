// Scene preparation of 10,000 nodes sharing 1,000 meshes: every node moving each frame, and a
// frame with nothing changed since the last.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/scene/building.hpp"
#include "engine/renderer/scene/prepare.hpp"

namespace {

using namespace alder;

struct BenchGpu {
    gpu::Instance instance;
    gpu::Device device;
    gpu::Queue queue;
    gpu::BindGroupLayout layout;
};

BenchGpu& bench_gpu() {
    // Made once on first use and shared by both benchmarks. It is never deleted, so no GPU object
    // is destroyed during static teardown at exit.
    static BenchGpu* g = [] {
        auto* b = new BenchGpu;
        b->instance = gpu::Instance(gpu::InstanceDescriptor{});
        gpu::Adapter a = b->instance.request_adapter().get();
        auto r = a.request_device({.label = "scene bench"}).get();
        b->device = r.device;
        b->queue = r.queue;
        b->layout = uniform_3d_layout_create(b->device);
        return b;
    }();
    return *g;
}

// `size` is half the edge length. The three low bits of c choose the signs of x, y and z, so
// corner 5 (binary 101) is (+, -, +).
std::shared_ptr<Mesh> cube(float size) {
    auto m = std::make_shared<Mesh>();
    for (int c = 0; c < 8; ++c) {
        Vertex3D v{};
        v.position[0] = c & 1 ? size : -size;
        v.position[1] = c & 2 ? size : -size;
        v.position[2] = c & 4 ? size : -size;
        v.normal[1] = 1.0f;
        m->vertices.push_back(v);
    }
    // Each row walks around one face, so the two triangles made from it share the diagonal from
    // f[0] to f[2].
    const uint32_t faces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
    for (const auto& f : faces)
        for (uint32_t k : {f[0], f[1], f[2], f[0], f[2], f[3]}) m->indices.push_back(k);
    return m;
}

// The scale of 0.02 maps -50..50 to -1..1, and z from -50 to 50 lands in depth 0..1, so the whole
// grid lies in view.
Mat4f camera() {
    Mat4f vp = mat4_identity();
    vp[0] = vp[5] = 0.02f;  // a 100 x 100 field
    vp[10] = 0.01f;
    vp[14] = 0.5f;
    return vp;
}

// Every mesh is shared by ten nodes, 1,000 apart. Node 1234 uses mesh 234 and stands at (-16,
// -38).
void build(Scene& s, std::vector<double>& handles) {
    std::vector<std::shared_ptr<Mesh>> meshes;
    for (int k = 0; k < 1000; ++k) meshes.push_back(cube(0.1f + 0.001f * float(k)));
    for (int k = 0; k < 10000; ++k) {
        Mat4f t = mat4_identity();
        t[12] = float(k % 100) - 50.0f;
        t[13] = float(k / 100) - 50.0f;
        double h = scene_insert_node(s, t);
        scene_set_shared_mesh(s, h, meshes[size_t(k % 1000)]);
        handles.push_back(h);
    }
}

void run(benchmark::State& state, bool moving) {
    BenchGpu& g = bench_gpu();
    Scene s = scene_create(false);
    std::vector<double> handles;
    build(s, handles);
    Mat4f vp = camera();
    // The first preparation meets every node and mesh for the first time, so it runs before the
    // timed loop.
    scene_prepare_nodes(s, g.device, g.queue, vp, vp, g.layout, nullptr, nullptr, 0);
    float phase = 0.0f;
    for (auto _ : state) {
        if (moving) {
            state.PauseTiming();
            // A new depth each iteration makes every transform differ from the last frame's;
            // writing them is kept out of the timing.
            phase += 0.001f;
            for (SceneNode& n : s.nodes) n.transform[14] = phase;
            state.ResumeTiming();
        }
        scene_prepare_nodes(s, g.device, g.queue, vp, vp, g.layout, nullptr, nullptr, 0);
        state.PauseTiming();
        // The empty submission flushes buffer writes still queued, and the wait lets them finish,
        // so they neither pile up nor spill into the next timed call.
        g.queue.submit(g.device.create_command_encoder().finish());
        g.device.poll(gpu::PollType::Wait);
        state.ResumeTiming();
    }
}

void BM_ScenePrepareMoving(benchmark::State& state) { run(state, true); }
void BM_ScenePrepareUnchanged(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_ScenePrepareMoving)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScenePrepareUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace
