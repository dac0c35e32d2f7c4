// Ray queries on the device: 1,048,576 primary (a camera's grid) and incoherent (random) rays
// against a 100,000-triangle height field, each dispatch waited for; and bottom-level builds of
// 10,000 and 100,000 triangles. (A soup of random overlapping triangles is a poor case for the
// software driver's tree: its trace time grows with the triangle count.)
#include "platform/gpu/gpu.hpp"
#include "ray_trace_shader.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>

namespace {

// The ray count must stay a multiple of 64, the shader's workgroup size, because the dispatch
// count is a whole division.
constexpr uint32_t kSide = 1024;  // rays per dispatch: kSide * kSide

// Must match the shader's Ray, two vec4f or 32 bytes. The shader reads dir[3] as the far distance
// and does not read origin[3].
struct Ray {
    float origin[4];
    float dir[4];
};

// The device shared by the benches of this file. If it could not be had, why says so; callers test
// that string before they touch the device.
struct Context {
    gpu::Instance instance{gpu::InstanceDescriptor{}};
    gpu::Device device;
    gpu::Queue queue;
    std::string why;

    Context() {
        gpu::Adapter a = instance.request_adapter().get();
        // Tested before the device request, which names ray queries as a required feature.
        if (!a || !a.features().contains(gpu::Feature::RayQuery)) {
            why = "the adapter has no ray queries";
            return;
        }
        // Asks for the adapter's own limits instead of the defaults.
        auto r =
            a.request_device(
                 {.label = "ray bench", .required_features = gpu::Feature::RayQuery, .required_limits = a.limits()})
                .get();
        device = r.device;
        queue = r.queue;
        if (!device) why = r.error;
    }
};

Context& context() {
    // Built on first use and kept for the whole run, so the benches share one device.
    static Context c;
    return c;
}

// Three floats per vertex and three indices per triangle.
struct Mesh {
    std::vector<float> vertices;
    std::vector<uint32_t> indices;
};
Mesh grid_mesh(uint32_t triangles) {
    // A gently rolling height field over the unit square at z = 0.5: a terrain-like surface of
    // cols x rows quads, as square as gives exactly the number asked for (an even one).
    const uint32_t quads = triangles / 2;
    // Starts at the whole part of the square root and steps down to a divisor. For 100,000
    // triangles there are 50,000 quads: 223 steps down to 200 columns, leaving 250 rows. At least
    // 2 triangles are needed, or the remainder would be taken by zero.
    uint32_t cols = uint32_t(std::sqrt(double(quads)));
    while (quads % cols) --cols;
    const uint32_t rows = quads / cols;
    Mesh m;
    // The bounds are inclusive because a line of n quads has n + 1 vertices: 200 x 250 quads need
    // 201 x 251 = 50,451.
    for (uint32_t y = 0; y <= rows; ++y)
        for (uint32_t x = 0; x <= cols; ++x) {
            const float u = float(x) / cols, v = float(y) / rows;
            m.vertices.insert(m.vertices.end(), {u, v, 0.5f + 0.05f * std::sin(12.0f * u) * std::cos(9.0f * v)});
        }
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < cols; ++x) {
            // The corners of one quad in a vertex array with cols + 1 entries per row. With 200
            // columns, x = 0 and y = 1 give a = 201, b = 202, c = 402 and d = 403. Both triangles
            // share the diagonal from a to d.
            const uint32_t a = y * (cols + 1) + x, b = a + 1, c = a + cols + 1, d = c + 1;
            m.indices.insert(m.indices.end(), {a, b, d, a, d, c});
        }
    return m;
}

// The mesh buffers and their acceleration structure. The same size descriptor serves for creating
// the structure and for each build entry, so the two cannot drift apart.
struct Geometry {
    gpu::Buffer vb, ib;
    gpu::BlasTriangleGeometrySizeDescriptor size;
    gpu::Blas blas;
    gpu::BlasBuildEntry entry() const { return {blas, {{.size = size, .vertex_buffer = vb, .index_buffer = ib}}}; }
};

// Creates the buffers and the bottom-level structure but does not build it; the caller records the
// build from entry().
Geometry upload(Context& c, const Mesh& m) {
    Geometry g;
    auto input = [&](const void* data, uint64_t bytes) {
        gpu::Buffer b = c.device.create_buffer(
            {.label = "mesh", .size = bytes, .usage = gpu::BufferUsage::BlasInput | gpu::BufferUsage::CopyDst});
        c.queue.write_buffer(b, 0, data, bytes);
        return b;
    };
    // Floats and 32-bit indices both take 4 bytes per element.
    g.vb = input(m.vertices.data(), m.vertices.size() * 4);
    g.ib = input(m.indices.data(), m.indices.size() * 4);
    g.size = {.vertex_count = uint32_t(m.vertices.size() / 3),
              .index_format = gpu::IndexFormat::Uint32,
              .index_count = uint32_t(m.indices.size())};
    g.blas = c.device.create_blas({.label = "bench_blas", .geometries = {g.size}});
    return g;
}

// The built scene, the trace pipeline and the hit buffer, made once and used by both ray benches.
struct Tracer {
    Geometry geometry;
    gpu::Tlas tlas;
    gpu::ComputePipeline pipeline;
    gpu::Buffer hits;

    explicit Tracer(Context& c) {
        geometry = upload(c, grid_mesh(100000));
        tlas = c.device.create_tlas({.label = "bench_tlas", .max_instances = 1});
        gpu::BlasBuildEntry e = geometry.entry();
        gpu::TlasPackage p{tlas, {gpu::TlasInstance{.blas = geometry.blas}}};
        auto enc = c.device.create_command_encoder({.label = "build"});
        // One call builds both levels, since the top-level instance refers to the bottom-level
        // structure built beside it.
        enc.build_acceleration_structures({&e, 1}, {&p, 1});
        c.queue.submit(enc.finish());
        auto m = c.device.create_shader_module({.label = "trace_shader", .code = kRayTraceShader});
        pipeline = c.device.create_compute_pipeline({.label = "trace_pipeline", .module = m, .entry_point = "main"});
        // One u32 per ray for kSide * kSide rays, 4 MiB. The shader checks its index against the
        // ray buffer only, so a run must not pass more rays than this holds.
        hits = c.device.create_buffer(
            {.label = "hits", .size = uint64_t(kSide) * kSide * 4, .usage = gpu::BufferUsage::Storage});
        c.device.poll(gpu::PollType::Wait);
    }

    // Uploads the rays, then times dispatches of the same bind group. The pipeline and scene are
    // already built by the constructor.
    void run(benchmark::State& state, const std::vector<Ray>& rays) {
        Context& c = context();
        gpu::Buffer rb = c.device.create_buffer({.label = "rays",
                                                 .size = rays.size() * sizeof(Ray),
                                                 .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst});
        c.queue.write_buffer(rb, 0, rays.data(), rays.size() * sizeof(Ray));
        // The layout comes from the pipeline, so the binding numbers 0 to 2 must follow the
        // shader's declarations.
        gpu::BindGroup bg = c.device.create_bind_group({.label = "trace_bg",
                                                        .layout = pipeline.get_bind_group_layout(0),
                                                        .entries = {{.binding = 0, .acceleration_structure = tlas},
                                                                    {.binding = 1, .buffer = rb},
                                                                    {.binding = 2, .buffer = hits}}});
        // Lets the uploads finish before the first timed iteration.
        c.device.poll(gpu::PollType::Wait);
        for (auto _ : state) {
            auto enc = c.device.create_command_encoder({.label = "trace"});
            auto pass = enc.begin_compute_pass();
            pass.set_pipeline(pipeline);
            pass.set_bind_group(0, bg);
            // 1,048,576 / 64 = 16,384 workgroups, one invocation per ray.
            pass.dispatch_workgroups(uint32_t(rays.size() / 64));
            pass.end();
            c.queue.submit(enc.finish());
            // The wait is inside the timed region on purpose: without it the loop would measure
            // recording and submission, not tracing.
            c.device.poll(gpu::PollType::Wait);
        }
        state.counters["rays_per_second"] =
            benchmark::Counter(double(rays.size()), benchmark::Counter::kIsIterationInvariantRate);
    }
};

// Gives null after marking the benchmark as skipped, so callers must return at once. The tracer is
// created only past that check, on first use.
Tracer* tracer(benchmark::State& state) {
    Context& c = context();
    if (!c.why.empty()) {
        state.SkipWithError(c.why.c_str());
        return nullptr;
    }
    static std::unique_ptr<Tracer> t = std::make_unique<Tracer>(c);
    return t.get();
}

void BM_PrimaryRays(benchmark::State& state) {
    Tracer* t = tracer(state);
    if (!t) return;
    // A pinhole camera below the surface looking up at it, one ray per pixel of a 1024 x 1024 image.
    std::vector<Ray> rays;
    rays.reserve(size_t(kSide) * kSide);
    for (uint32_t y = 0; y < kSide; ++y)
        for (uint32_t x = 0; x < kSide; ++x) {
            // The image plane lies 1 from the eye and spans 1 unit. At the surface, about 1.5
            // away, the view covers 1.5 x 1.5, so roughly four rays in nine meet the unit square
            // and the rest pass by.
            float d[3] = {(x + 0.5f) / kSide - 0.5f, (y + 0.5f) / kSide - 0.5f, 1.0f};
            const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            rays.push_back(Ray{{0.5f, 0.5f, -1.0f, 0}, {d[0] / len, d[1] / len, d[2] / len, 100.0f}});
        }
    t->run(state, rays);
}
BENCHMARK(BM_PrimaryRays)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IncoherentRays(benchmark::State& state) {
    Tracer* t = tracer(state);
    if (!t) return;
    // Random origins in the unit cube, random directions: each ray walks its own part of the tree.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // Three normal samples, once normalised, give directions spread evenly over the sphere, which
    // uniform samples from a cube would not.
    std::normal_distribution<float> normal;
    std::vector<Ray> rays;
    rays.reserve(size_t(kSide) * kSide);
    while (rays.size() < size_t(kSide) * kSide) {
        float d[3] = {normal(rng), normal(rng), normal(rng)};
        const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // Drops vectors too short to normalise well; the loop runs on until the count is full.
        if (len < 1e-3f) continue;
        rays.push_back(Ray{{unit(rng), unit(rng), unit(rng), 0}, {d[0] / len, d[1] / len, d[2] / len, 100.0f}});
    }
    t->run(state, rays);
}
BENCHMARK(BM_IncoherentRays)->Unit(benchmark::kMillisecond)->UseRealTime();

// One bottom-level build of the given number of triangles, submitted and waited for.
void BM_BlasBuild(benchmark::State& state) {
    Context& c = context();
    if (!c.why.empty()) return state.SkipWithError(c.why.c_str());
    Geometry g = upload(c, grid_mesh(uint32_t(state.range(0))));
    // Keeps the mesh upload out of the first timed build.
    c.device.poll(gpu::PollType::Wait);
    for (auto _ : state) {
        gpu::BlasBuildEntry e = g.entry();
        auto enc = c.device.create_command_encoder({.label = "build"});
        // The list of top-level structures is empty, so only the bottom-level build is measured,
        // repeated on the same structure.
        enc.build_acceleration_structures({&e, 1}, {});
        c.queue.submit(enc.finish());
        c.device.poll(gpu::PollType::Wait);
    }
    state.counters["triangles_per_second"] =
        benchmark::Counter(double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}
// Wall time, because the CPU is partly just waiting for the device.
BENCHMARK(BM_BlasBuild)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
