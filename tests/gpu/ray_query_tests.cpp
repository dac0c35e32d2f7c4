// Acceleration structures traced by ray queries in compute shaders, against the CPU; and the
// structures' bad input, each one error naming the object.
#include "fixture.hpp"

#include <cmath>
#include <cstring>
#include <random>

using namespace gpu;

namespace {

// Traces rays through acceleration structures on the GPU and compares the hits with known or
// CPU-computed answers, then feeds in bad input and checks the error text. Geometry goes through
// input() into a bottom-level structure, build() puts that into a top-level structure with one
// instance, and trace() runs this shader and reads the hits back as floats. Ray and Hit have to
// keep the byte layout the shader uses, two vec4f each. The error tests go through errors_of(),
// which collects messages until the device's work is done.
const char* const kTraceShader = R"(
enable wgpu_ray_query;
struct Ray { origin: vec4f, dir: vec4f }  // dir.w: t_max
@group(0) @binding(0) var scene: acceleration_structure;
@group(0) @binding(1) var<storage, read> rays: array<Ray>;
@group(0) @binding(2) var<storage, read_write> hits: array<vec4f>;
@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3u) {
    let i = id.x;
    if (i >= arrayLength(&rays)) { return; }
    var rq: ray_query;
    rayQueryInitialize(&rq, scene, RayDesc(0u, 0xFFu, 0.001, rays[i].dir.w, rays[i].origin.xyz, rays[i].dir.xyz));
    while (rayQueryProceed(&rq)) {}
    let h = rayQueryGetCommittedIntersection(&rq);
    hits[2u * i] = vec4f(f32(h.kind), h.t, h.barycentrics);
    hits[2u * i + 1u] = vec4f(select(0.0, 1.0, h.front_face), f32(h.primitive_index), f32(h.instance_custom_data), 0.0);
}
)";

// Has to match the shader's Ray byte for byte: two vec4f, 32 bytes. The shader reads only xyz of
// the origin, so origin[3] is padding.
struct Ray {
    float origin[4];
    float dir[4];  // w: t_max
};
// The two vec4f the shader writes for a ray, in the same order. Indices travel as floats, which
// hold whole numbers exactly up to 2^24, far above the 10000 triangles traced here.
struct Hit {
    float kind, t, u, v;
    float front, primitive, custom, pad;
};

// Every test on this fixture needs a device with ray queries, even the one that goes on to request
// a second device without them.
class RayQuery : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        // The base SetUp has to run first because device() is used here. A skip inside SetUp also
        // keeps the test body from running.
        if (!device().features().contains(Feature::RayQuery)) GTEST_SKIP() << "the device has no ray queries";
    }

    // Serves vertices and indices alike. BlasInput lets a build read the buffer, and CopyDst is
    // needed because the bytes arrive through write_buffer.
    Buffer input(const void* data, uint64_t size) {
        Buffer b = device().create_buffer(
            {.label = "geometry", .size = size, .usage = BufferUsage::BlasInput | BufferUsage::CopyDst});
        queue().write_buffer(b, 0, data, size);
        return b;
    }

    // One instance of `blas` with `custom` as its custom index, built with it in one encoder.
    Tlas build(const BlasBuildEntry& entry, uint32_t custom) {
        // One slot is enough for the single instance. No transform is set, and the tests expect
        // distances in the vertices' own coordinates.
        Tlas tlas = device().create_tlas({.label = "scene_tlas", .max_instances = 1});
        TlasPackage package{tlas, {TlasInstance{.blas = entry.blas, .custom_index = custom}}};
        CommandEncoder enc = device().create_command_encoder({.label = "build"});
        // Both levels go into one call, since the instance refers to a bottom-level structure that
        // the callers have created but not yet built.
        enc.build_acceleration_structures({&entry, 1}, {&package, 1});
        queue().submit(enc.finish());
        return tlas;
    }

    // Returns one Hit per ray in the order of `rays`, because invocation i reads ray i and writes
    // slots 2i and 2i + 1.
    std::vector<Hit> trace(const Tlas& tlas, const std::vector<Ray>& rays) {
        ShaderModule m = wgsl(kTraceShader, "trace_shader");
        ComputePipeline p =
            device().create_compute_pipeline({.label = "trace_pipeline", .module = m, .entry_point = "main"});
        Buffer rb = upload(rays.data(), rays.size() * sizeof(Ray), BufferUsage::Storage);
        Buffer hb = make_buffer(rays.size() * sizeof(Hit), BufferUsage::Storage | BufferUsage::CopySrc, "hits");
        BindGroup bg = device().create_bind_group({.label = "trace_bg",
                                                   .layout = p.get_bind_group_layout(0),
                                                   .entries = {{.binding = 0, .acceleration_structure = tlas},
                                                               {.binding = 1, .buffer = rb},
                                                               {.binding = 2, .buffer = hb}}});
        CommandEncoder enc = device().create_command_encoder({.label = "trace"});
        ComputePassEncoder pass = enc.begin_compute_pass();
        pass.set_pipeline(p);
        pass.set_bind_group(0, bg);
        // Rounds up so that a partly filled group still runs: 5 rays give 68 / 64 = 1 group, 4096
        // rays give exactly 64. The length check in the shader stops the spare invocations.
        pass.dispatch_workgroups(uint32_t((rays.size() + 63) / 64));
        pass.end();
        queue().submit(enc.finish());
        std::vector<uint8_t> bytes = read_buffer(hb);
        std::vector<Hit> hits(rays.size());
        std::memcpy(hits.data(), bytes.data(), hits.size() * sizeof(Hit));
        return hits;
    }

    // Errors the device reports while `fn` runs and its work completes, wherever they go.
    std::vector<std::string> errors_of(const std::function<void()>& fn, Device dev = {}) {
        // An empty Device stands for the fixture's own, because a default argument cannot call the
        // member device().
        if (!dev) dev = device();
        std::vector<std::string> out;
        // The handler writes into the local `out` by reference, so it has to be removed before
        // this function returns.
        dev.set_uncaptured_error_handler([&](const Error& e) { out.push_back(e.message); });
        fn();
        // Waiting while the handler is still set also catches errors that surface only when
        // submitted work finishes.
        dev.poll(PollType::Wait);
        dev.set_uncaptured_error_handler(nullptr);
        return out;
    }
};

// Puts tmax into dir[3], where the shader looks for it. The direction is not normalised here, so t
// counts in lengths of the given direction.
Ray ray(float ox, float oy, float oz, float dx, float dy, float dz, float tmax = 100.0f) {
    return Ray{{ox, oy, oz, 0}, {dx, dy, dz, tmax}};
}

TEST_F(RayQuery, OneTriangleHitsMissesFacesAndTmax) {
    const float verts[] = {0, 0, 5, 1, 0, 5, 0, 1, 5};
    Buffer vb = input(verts, sizeof verts);
    // Without indices, three consecutive vertices form a triangle, hence the primitive count of 1
    // below.
    BlasTriangleGeometrySizeDescriptor size{.vertex_count = 3};
    Blas blas = device().create_blas({.label = "triangle_blas", .geometries = {size}});
    ASSERT_TRUE(blas.is_valid());
    EXPECT_GT(blas.sizes().structure, 0u);
    EXPECT_GT(blas.sizes().build_scratch, 0u);
    EXPECT_EQ(blas.primitive_count(), 1u);
    Tlas tlas = build({blas, {{.size = size, .vertex_buffer = vb}}}, 7);

    // The triangle lies in the plane z = 5. Ray 0 starts at z = 0 and ray 1 at z = 10, so both
    // meet it at t = 5. Ray 2 misses because 0.8 + 0.8 is more than 1, and ray 3 ends at t = 4,
    // before the plane.
    const std::vector<Ray> rays = {
        ray(0.25f, 0.5f, 0, 0, 0, 1),     // hit from below
        ray(0.25f, 0.5f, 10, 0, 0, -1),   // the same point from above: the other face
        ray(0.8f, 0.8f, 0, 0, 0, 1),      // beside the hypotenuse: a miss
        ray(0.25f, 0.5f, 0, 0, 0, 1, 4),  // t_max short of the triangle
        ray(0.25f, 0.5f, 0, 0, 0, -1),    // pointing away
    };
    const std::vector<Hit> h = trace(tlas, rays);
    EXPECT_EQ(h[0].kind, 1.0f);  // triangle
    EXPECT_NEAR(h[0].t, 5.0f, 1e-5f);
    EXPECT_NEAR(h[0].u, 0.25f, 1e-5f);  // weight of the second vertex
    EXPECT_NEAR(h[0].v, 0.5f, 1e-5f);   // weight of the third
    EXPECT_EQ(h[0].primitive, 0.0f);
    EXPECT_EQ(h[0].custom, 7.0f);
    EXPECT_EQ(h[1].kind, 1.0f);
    EXPECT_NEAR(h[1].t, 5.0f, 1e-5f);
    EXPECT_NEAR(h[1].u, 0.25f, 1e-5f);
    // Only the difference between the two sides is checked, not which of them counts as the front.
    EXPECT_NE(h[0].front, h[1].front);
    for (size_t i : {2, 3, 4}) EXPECT_EQ(h[i].kind, 0.0f) << "ray " << i;
}

// Nearest hit of a ray among triangles, in doubles; false when the ray passes so near an edge or
// a second hit that float arithmetic may decide otherwise.
bool brute_force(const std::vector<float>& v, const std::vector<uint32_t>& idx, const Ray& r, int* primitive) {
    // The margin serves both for the barycentric weights and for distances. A result closer to a
    // limit than this counts as undecided.
    const double eps = 1e-4;
    double best = INFINITY;
    *primitive = -1;
    for (size_t t = 0; t < idx.size() / 3; ++t) {
        double p[3][3];
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 3; ++c) p[k][c] = v[3 * idx[3 * t + k] + c];
        // Solves origin + t * dir = p0 + u * e1 + v * e2 by Cramer's rule. For the triangle and
        // first ray of the test above, q = (-1, 0, 0) and det = -1, s = (0.25, 0.5, -5) and w =
        // (0, -5, -0.5), which gives u = 0.25, v = 0.5 and t = 5.
        const double e1[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        const double e2[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        const double d[3] = {r.dir[0], r.dir[1], r.dir[2]};
        const double q[3] = {d[1] * e2[2] - d[2] * e2[1], d[2] * e2[0] - d[0] * e2[2], d[0] * e2[1] - d[1] * e2[0]};
        const double det = e1[0] * q[0] + e1[1] * q[1] + e1[2] * q[2];
        // A determinant this small means a ray parallel to the plane or a triangle without area;
        // dividing by it would be meaningless, so it counts as a miss.
        if (std::fabs(det) < 1e-12) continue;
        const double s[3] = {r.origin[0] - p[0][0], r.origin[1] - p[0][1], r.origin[2] - p[0][2]};
        const double u = (s[0] * q[0] + s[1] * q[1] + s[2] * q[2]) / det;
        const double w[3] = {s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2], s[0] * e1[1] - s[1] * e1[0]};
        const double vv = (d[0] * w[0] + d[1] * w[1] + d[2] * w[2]) / det;
        const double tt = (e2[0] * w[0] + e2[1] * w[1] + e2[2] * w[2]) / det;
        // Outside by more than the margin is a sure miss. The 0.001 is the t_min the shader passes
        // to RayDesc, and the two have to stay equal.
        const bool outside = u < -eps || vv < -eps || u + vv > 1 + eps || tt < 0.001 - eps || tt > r.dir[3] + eps;
        if (outside) continue;
        const bool inside = u > eps && vv > eps && u + vv < 1 - eps && tt > 0.001 + eps && tt < r.dir[3] - eps;
        // Neither clearly outside nor clearly inside, so the whole ray is given up, even if
        // another triangle is nearer. That costs little, as the caller draws a new ray.
        // `*primitive` has no meaning after a false return.
        if (!inside) return false;
        // The tolerance grows with distance: at best = 4 two hits must be 0.0004 apart. For the
        // first hit best is infinite, both sides are infinite, and the comparison is false, so the
        // hit is accepted.
        if (std::fabs(tt - best) < eps * std::max(1.0, best)) return false;
        if (tt < best) {
            best = tt;
            *primitive = int(t);
        }
    }
    // True with `*primitive` still -1 is a definite miss.
    return true;
}

TEST_F(RayQuery, TenThousandTrianglesMatchABruteForceTrace) {
    // The fixed seed gives the same mesh and rays on each run with the same standard library.
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f), small(-0.02f, 0.02f);
    const uint32_t kTriangles = 10000;
    std::vector<float> verts;
    std::vector<uint32_t> idx;
    for (uint32_t t = 0; t < kTriangles; ++t) {
        // Each triangle gets three vertices of its own, within 0.02 of a random centre in the unit
        // cube, so no two triangles share an edge.
        const float c[3] = {unit(rng), unit(rng), unit(rng)};
        for (int k = 0; k < 3; ++k) {
            idx.push_back(uint32_t(verts.size() / 3));
            for (float x : c) verts.push_back(x + small(rng));
        }
    }
    // Triangle 0 now uses vertices 29999, 29998 and 29997. A build that ignored the index buffer
    // would report other primitive numbers than brute_force, which reads the same `idx`.
    std::reverse(idx.begin(), idx.end());  // indices that are not simply 0, 1, 2, ...
    Buffer vb = input(verts.data(), verts.size() * 4);
    Buffer ib = input(idx.data(), idx.size() * 4);
    BlasTriangleGeometrySizeDescriptor size{.vertex_count = uint32_t(verts.size() / 3),
                                            .index_format = IndexFormat::Uint32,
                                            .index_count = uint32_t(idx.size())};
    Blas blas = device().create_blas({.label = "mesh_blas", .geometries = {size}});
    Tlas tlas = build({blas, {{.size = size, .vertex_buffer = vb, .index_buffer = ib}}}, 0);

    std::vector<Ray> rays;
    std::vector<int> expected;
    // Ambiguous rays are dropped and drawn again, so there are always 4096 rays with a sure
    // answer.
    while (rays.size() < 4096) {
        // From outside the box towards a point inside it, or in any direction from inside.
        const float o[3] = {unit(rng) * 3 - 1, unit(rng) * 3 - 1, -1.0f + unit(rng) * 0.5f};
        const float to[3] = {unit(rng), unit(rng), unit(rng)};
        float d[3] = {to[0] - o[0], to[1] - o[1], to[2] - o[2]};
        // The origin's z is at most -0.5 and the target's at least 0, so the length is never zero.
        // Normalising makes t a distance, and the limit of 10 reaches past the whole mesh.
        const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (float& x : d) x /= len;
        Ray r = ray(o[0], o[1], o[2], d[0], d[1], d[2], 10.0f);
        int primitive = 0;
        if (!brute_force(verts, idx, r, &primitive)) continue;
        rays.push_back(r);
        expected.push_back(primitive);
    }
    const std::vector<Hit> h = trace(tlas, rays);
    size_t hits = 0, wrong = 0;
    for (size_t i = 0; i < rays.size(); ++i) {
        // A miss becomes -1, the value brute_force leaves for one.
        const int got = h[i].kind == 1.0f ? int(h[i].primitive) : -1;
        hits += expected[i] >= 0;
        // The count goes up only on a mismatch, because && stops early. Messages end after five
        // while `wrong` counts on.
        if (got != expected[i] && ++wrong <= 5)
            ADD_FAILURE() << "ray " << i << ": " << got << " instead of " << expected[i];
    }
    EXPECT_EQ(wrong, 0u);
    // Guards against a scene in which nearly all rays hit or nearly all miss, where agreement
    // would prove little.
    EXPECT_GT(hits, 500u);  // the rays find triangles and miss them
    EXPECT_LT(hits, 3500u);
}

// Every bad input is one validation error that names the object, and nothing crashes.
TEST_F(RayQuery, BadInputGivesOneErrorNamingTheLabel) {
    const Limits& l = device().limits();
    const float flat[] = {0, 0, 0, 1, 1, 1, 2, 2, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0};  // a line, then a good triangle
    const float nan[] = {0, 0, 0, NAN, 0, 0, 0, 1, 0};
    // `fn` is run under errors_of(), and `needle` has to occur in the one message it causes. The
    // lambdas hold references to the locals above, so they may run only inside this test.
    struct Case {
        const char* what;
        std::function<void()> fn;
        std::string needle;
    };
    const BlasTriangleGeometrySizeDescriptor two{.vertex_count = 6};
    const BlasTriangleGeometrySizeDescriptor one{.vertex_count = 3};
    const std::vector<Case> cases = {
        {"no geometry", [&] { device().create_blas({.label = "empty_blas"}); }, "Blas 'empty_blas': "},
        {"a build without geometry",
         [&] {
             Blas b = device().create_blas({.label = "unfed_blas", .geometries = {one}});
             BlasBuildEntry entry{b, {}};
             CommandEncoder enc = device().create_command_encoder({.label = "unfed"});
             // The error comes from recording the build; this case never finishes or submits the
             // encoder.
             enc.build_acceleration_structures({&entry, 1}, {});
         },
         "Blas 'unfed_blas': a build needs at least one geometry"},
        {"a degenerate triangle",
         [&] {
             Blas b = device().create_blas({.label = "flat_blas", .geometries = {two}});
             BlasBuildEntry entry{b, {{.size = two, .vertex_buffer = input(flat, sizeof flat)}}};
             CommandEncoder enc = device().create_command_encoder({.label = "flat"});
             enc.build_acceleration_structures({&entry, 1}, {});
             // Submitted, unlike the build without geometry, so that the build runs and
             // errors_of() can wait for what it reports. The good second triangle must not hide
             // the bad first one.
             queue().submit(enc.finish());
         },
         "Blas 'flat_blas': geometry 0: triangle 0 is degenerate"},
        {"a NaN vertex",
         [&] {
             Blas b = device().create_blas({.label = "nan_blas", .geometries = {one}});
             BlasBuildEntry entry{b, {{.size = one, .vertex_buffer = input(nan, sizeof nan)}}};
             CommandEncoder enc = device().create_command_encoder({.label = "nan"});
             enc.build_acceleration_structures({&entry, 1}, {});
             queue().submit(enc.finish());
         },
         "Blas 'nan_blas': geometry 0: triangle 0 has a NaN or infinite vertex"},
        {"more instances than the device allows",
         [&] { device().create_tlas({.label = "huge_tlas", .max_instances = l.max_tlas_instance_count + 1}); },
         "Tlas 'huge_tlas': " + std::to_string(l.max_tlas_instance_count + 1) +
             " instances exceed max_tlas_instance_count"},
        {"more instances than the structure holds",
         [&] {
             Tlas t = device().create_tlas({.label = "small_tlas", .max_instances = 1});
             // Empty slots count as instances too, so two of them overfill a structure made for
             // one.
             TlasPackage p{t, {std::nullopt, std::nullopt}};
             CommandEncoder enc = device().create_command_encoder({.label = "small"});
             enc.build_acceleration_structures({}, {&p, 1});
         },
         "Tlas 'small_tlas': 2 instances exceed its max_instances 1"},
        {"a binding array beyond the limit",
         [&] {
             device().create_bind_group_layout(
                 {.label = "huge_array_layout",
                  .entries = {{.binding = 0,
                               .visibility = ShaderStage::Fragment,
                               .texture = {.sample_type = TextureSampleType::Float},
                               .count = l.max_binding_array_elements_per_shader_stage + 1}}});
         },
         "BindGroupLayout 'huge_array_layout': entry 0: a binding array of " +
             std::to_string(l.max_binding_array_elements_per_shader_stage + 1) + " elements exceeds"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> errors = errors_of(c.fn);
        // Has to be an ASSERT, since the next line reads errors[0]. Exactly one also means that a
        // failed object sets off no further errors.
        ASSERT_EQ(errors.size(), 1u) << c.what << (errors.empty() ? "" : ": " + errors[0]);
        EXPECT_NE(errors[0].find(c.needle), std::string::npos) << c.what << ": " << errors[0];
    }
}

TEST_F(RayQuery, DeviceWithoutRayQueriesRefusesTheirShadersAndStructures) {
    // A device has only the features it was requested with, so this one lacks ray queries even
    // though the adapter offers them.
    auto plain = gpu_context().adapter.request_device({.label = "plain"}).get();
    ASSERT_TRUE(plain.ok()) << plain.error;
    Device dev = plain.device;
    std::vector<std::string> errors =
        errors_of([&] { dev.create_shader_module({.label = "rq_shader", .code = kTraceShader}); }, dev);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "ShaderModule 'rq_shader': ray queries require the feature ray-query");
    // The geometry itself is acceptable, which leaves the absent feature as the only reason to
    // refuse. `dev` is passed on because errors_of() would otherwise listen to the fixture's
    // device.
    errors = errors_of([&] { dev.create_blas({.label = "blas", .geometries = {{.vertex_count = 3}}}); }, dev);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Blas 'blas': acceleration structures require the feature ray-query");
}

}  // namespace
