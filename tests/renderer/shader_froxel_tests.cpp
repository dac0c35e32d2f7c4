// The lighting layout and the froxel light assignment: layout entries, frame parameters, the
// compute shader against a CPU reference of every cell, and the clustered point-light loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/renderer/materials/froxel.hpp"
#include "engine/renderer/materials/lighting.hpp"
#include "engine/renderer/materials/scene_shader.hpp"
#include "engine/renderer/materials/scene_specialize.hpp"
#include "shader_scene_rig.hpp"
#include "shader_support.hpp"
#include "engine/core/switches.hpp"

namespace alder {
namespace {

using namespace shader_test;

// The binding list is compared as a whole, so order matters as well as content. The eight base
// bindings are always expected, froxel adds 10 to 12, vsm adds 13 to 15 and local adds 16 and 17.
// A new or renumbered binding has to be entered here too.
TEST(LightingLayout, EntriesFollowTheFlags) {
    struct Case {
        bool froxel, vsm, local;
        std::vector<uint32_t> bindings;
    };
    const std::vector<uint32_t> base = {0, 1, 2, 3, 4, 5, 8, 9};
    // Appends to a copy of `base`. Every extra number is above 9, so each expected list stays in
    // ascending order as long as the groups are passed in that order.
    auto with = [&](std::vector<uint32_t> extra) {
        std::vector<uint32_t> b = base;
        b.insert(b.end(), extra.begin(), extra.end());
        return b;
    };
    const Case cases[] = {
        {false, false, false, base},
        {true, false, false, with({10, 11, 12})},
        {false, true, false, with({13, 14, 15})},
        {false, false, true, with({16, 17})},
        {true, true, false, with({10, 11, 12, 13, 14, 15})},
        {true, false, true, with({10, 11, 12, 16, 17})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "froxel " << c.froxel << " vsm " << c.vsm << " local " << c.local);
        auto entries = lighting_layout_entries(c.froxel, c.vsm, c.local);
        std::vector<uint32_t> got;
        for (const auto& e : entries) got.push_back(e.binding);
        EXPECT_EQ(got, c.bindings);
        // Visibility is checked for equality, not for containing a bit, so opening a binding to
        // one more stage fails here. Binding 0 is the single entry that the vertex stage sees as
        // well.
        for (const auto& e : entries) {
            EXPECT_EQ(e.visibility, e.binding == 0 ? (gpu::ShaderStage::Vertex | gpu::ShaderStage::Fragment)
                                                   : gpu::ShaderStage::Fragment);
            if (e.binding == 11 || e.binding == 12) {
                EXPECT_EQ(e.buffer.type, gpu::BufferBindingType::ReadOnlyStorage);
            }
            if (e.binding == 15) {
                EXPECT_EQ(e.buffer.min_binding_size, 6384u);
            }
            if (e.binding == 17) {
                EXPECT_EQ(e.buffer.min_binding_size, 5712u);
            }
            if (e.binding == 13) {
                EXPECT_EQ(e.texture.sample_type, gpu::TextureSampleType::Uint);
            }
        }
    }
}

// The size limit is the index list of the whole grid: 16 x 9 x 24 = 3456 cells, 256 slots each, 4
// bytes a slot, which gives 3538944 bytes. Both limits are inclusive, so the exact value passes
// and one byte or one buffer less fails.
TEST(FroxelResources, AvailabilityFollowsTheSwitchAndTheLimits) {
    gpu::Limits limits;
    limits.max_storage_buffers_per_shader_stage = 2;
    limits.max_storage_buffer_binding_size = 3538944;
    {
        EnvGuard unset("ALDER_DISABLE_FROXEL", std::nullopt);
        EXPECT_TRUE(froxel_resources_allowed(limits));
        gpu::Limits small = limits;
        small.max_storage_buffer_binding_size = 3538943;
        EXPECT_FALSE(froxel_resources_allowed(small));
        small = limits;
        small.max_storage_buffers_per_shader_stage = 1;
        EXPECT_FALSE(froxel_resources_allowed(small));
    }
    EnvGuard off("ALDER_DISABLE_FROXEL", "1");
    EXPECT_FALSE(froxel_resources_allowed(limits));
    // Only the value "1" turns froxels off here; "true" leaves them on. This guard overrides
    // `off`, and being declared later it is destroyed first.
    EnvGuard other("ALDER_DISABLE_FROXEL", "true");
    EXPECT_TRUE(froxel_resources_allowed(limits));
}

// Goes from the projection terms to the depth range, then through the size and count clamps, and
// last pins the byte layout of the parameter block that the compute shader reads.
TEST(FroxelParams, DepthRangeSizesAndBytes) {
    Mat4 proj = mat_perspective(1.0f, 16.0f / 9.0f, 0.25f, 80.0f);
    auto [c, d] = froxel_projection_terms(proj);
    FroxelDepthRange r = froxel_depth_range(c, d);
    EXPECT_NEAR(r.near, 0.25f, 1e-6f);
    EXPECT_NEAR(r.far, 80.0f, 1e-2f);
    // Degenerate terms stay finite and ordered.
    for (auto [cc, dd] : {std::pair{0.0f, 0.0f}, std::pair{NAN, 1.0f}, std::pair{-1.0f, 1.0f}}) {
        FroxelDepthRange bad = froxel_depth_range(cc, dd);
        EXPECT_TRUE(std::isfinite(bad.near) && std::isfinite(bad.far));
        EXPECT_GE(bad.near, 0.001f);
        // Far has to stay about 0.1% beyond near, so that log(far / near) is positive and the
        // depth slices have thickness. The factor 0.9999 is slack for float rounding.
        EXPECT_GE(bad.far, bad.near * 1.001f * 0.9999f);
        EXPECT_LE(bad.far, 1e9f);
    }
    // The scale is clamped to 0.15 at the low end and 1 at the high end: 0.1 gives 1000 x 0.15 =
    // 150, and 2.0 keeps 1000. A side never reaches zero: 3 x 0.15 = 0.45 still yields 1.
    EXPECT_EQ(froxel_render_size(1000, 500, 0.1f), (std::array<uint32_t, 2>{150, 75}));
    EXPECT_EQ(froxel_render_size(1000, 500, 2.0f), (std::array<uint32_t, 2>{1000, 500}));
    EXPECT_EQ(froxel_render_size(3, 3, 0.15f), (std::array<uint32_t, 2>{1, 1}));
    // Counts are truncated and held in 0 to 256, with NaN mapped to 0. The cap matches the 256
    // index slots of a cell.
    EXPECT_EQ(froxel_light_count(300.0), 256u);
    EXPECT_EQ(froxel_light_count(-4.0), 0u);
    EXPECT_EQ(froxel_light_count(NAN), 0u);
    EXPECT_EQ(froxel_light_count(7.9), 7u);

    FroxelFrame f;
    f.view = mat_look_at({1, 2, 3}, {0, 0, 0}, {0, 1, 0});
    f.projection = proj;
    f.inverse_projection = mat_inverse(proj);
    f.render_width = 320;
    f.render_height = 180;
    f.light_count = 5;
    auto b = froxel_params_bytes(f);
    // Copies four bytes out instead of casting the pointer, which avoids alignment and aliasing
    // trouble when reading floats from a byte buffer.
    auto f32 = [&](size_t at) {
        float v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    // Layout by byte offset: view matrix at 0, grid size and light count at 64, near, far, their
    // log ratio and a zero at 80, tiles per pixel at 96, projection terms at 104, inverse
    // projection at 112. The end is at 112 + 64 = 176 bytes, the eleven vec4s that copy_out reads
    // back.
    EXPECT_EQ(std::memcmp(b.data(), f.view.data(), 64), 0);
    EXPECT_EQ(u32(64), 16u);
    EXPECT_EQ(u32(68), 9u);
    EXPECT_EQ(u32(72), 24u);
    EXPECT_EQ(u32(76), 5u);
    EXPECT_NEAR(f32(80), 0.25f, 1e-6f);
    EXPECT_NEAR(f32(84), 80.0f, 1e-2f);
    EXPECT_NEAR(f32(88), std::log(80.0f / 0.25f), 1e-4f);
    EXPECT_EQ(f32(92), 0.0f);
    EXPECT_EQ(f32(96), 16.0f / 320.0f);
    EXPECT_EQ(f32(100), 9.0f / 180.0f);
    // Compared exactly, because the two terms must be passed through as they came from the
    // projection rather than derived again from near and far.
    EXPECT_EQ(f32(104), c);
    EXPECT_EQ(f32(108), d);
    EXPECT_EQ(std::memcmp(b.data() + 112, f.inverse_projection.data(), 64), 0);
}

// Centre in world space and radius. `run` writes these four floats as the first half of a 32-byte
// light record.
struct Light {
    float x, y, z, radius;
};

// cs_main on the CPU, in the same single-precision steps; `margin` is |d^2 - r^2| / r^2 per light.
struct CellReference {
    // Indices are pushed in loop order, so the list is ascending, without duplicates.
    std::vector<uint32_t> lights;
    std::vector<float> margin;  // for every light
};

// For each cell, builds the view-space box around its eight corners (four tile corners at two
// depths) and keeps the lights whose sphere reaches that box. The box is larger than the tapered
// cell itself, so a light may be listed without touching the true cell. The shader has to use the
// same box for the results to agree.
std::vector<CellReference> froxel_reference(const FroxelFrame& f, const std::vector<Light>& lights) {
    auto [c, d] = froxel_projection_terms(f.projection);
    FroxelDepthRange r = froxel_depth_range(c, d);
    float ln = std::log(r.far / r.near);
    // Matrices are column-major: element (row, column) is m[column * 4 + row].
    auto mul = [](const Mat4& m, float x, float y, float z, float w) {
        std::array<float, 4> o{};
        for (int row = 0; row < 4; ++row) o[row] = m[row] * x + m[4 + row] * y + m[8 + row] * z + m[12 + row] * w;
        return o;
    };
    std::vector<CellReference> out(kFroxelCells);
    uint32_t count = std::min<uint32_t>(uint32_t(lights.size()), 256);
    for (uint32_t z = 0; z < 24; ++z)
        for (uint32_t y = 0; y < 9; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                // Slice bounds grow by a constant factor: bound k is near * (far / near)^(k / 24).
                // With near 0.5 and far 50, slice 0 runs from 0.5 to about 0.606. Neighbouring
                // slices compute their common bound from the same expression, so no gap opens
                // between them.
                float z0 = r.near * std::exp(float(z) / 24.0f * ln), z1 = r.near * std::exp(float(z + 1) / 24.0f * ln);
                float xs[2] = {float(x) / 16.0f * 2 - 1, float(x + 1) / 16.0f * 2 - 1};
                // Row 0 is the top of the screen while clip-space y points up, hence the flip: row
                // 0 covers y from 1 - 2/9 = 0.778 up to 1.
                float ys[2] = {1 - float(y + 1) / 9.0f * 2, 1 - float(y) / 9.0f * 2};
                // Starts inverted, so that the first corner replaces both bounds on each axis.
                float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
                for (float cx : xs)
                    for (float cy : ys) {
                        // The depth 0.5 is arbitrary: any point on the corner's ray would do,
                        // since dividing by its distance along -z leaves just x and y per unit of
                        // depth. The 1e-6 floor keeps that division away from zero.
                        auto h = mul(f.inverse_projection, cx, cy, 0.5f, 1.0f);
                        float p[3] = {h[0] / h[3], h[1] / h[3], h[2] / h[3]};
                        float s = std::max(-p[2], 1e-6f);
                        float ray[2] = {p[0] / s, p[1] / s};
                        for (float depth : {z0, z1}) {
                            // The camera looks down -z, so a positive depth becomes a negative z.
                            float q[3] = {ray[0] * depth, ray[1] * depth, -depth};
                            for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], q[k]), hi[k] = std::max(hi[k], q[k]);
                        }
                    }
                // x runs fastest, then y, then z, with 144 = 16 x 9 cells in a slice. The shader's
                // buffers are read with the same index, so tile 7 of row 4 in slice 0 is cell 71.
                CellReference& cell = out[x + y * 16 + z * 144];
                for (uint32_t i = 0; i < count; ++i) {
                    auto centre = mul(f.view, lights[i].x, lights[i].y, lights[i].z, 1.0f);
                    float d2 = 0;
                    for (int k = 0; k < 3; ++k) {
                        // Clamping the centre to the box gives the nearest point of the box. A
                        // centre inside yields zero on every axis, so even a light of radius 0 is
                        // kept by the cell that holds it.
                        float delta = centre[k] - std::clamp(centre[k], lo[k], hi[k]);
                        d2 += delta * delta;
                    }
                    float r2 = lights[i].radius * lights[i].radius;
                    // Equality counts as a hit: a sphere that just touches the box is assigned.
                    if (d2 <= r2) cell.lights.push_back(i);
                    // Recorded for misses too, so that it can be indexed by light number. The
                    // floor on r^2 avoids dividing by zero for a light of radius 0.
                    cell.margin.push_back(std::fabs(d2 - r2) / std::max(r2, 1e-12f));
                }
            }
    return out;
}

class FroxelAssign : public ShaderGpuTest {
protected:
    void SetUp() override {
        ShaderGpuTest::SetUp();
        // Leaving the base SetUp early does not stop this one, so the device is tested again
        // before resources are created on it.
        if (gpu_context().device) froxel_ = froxel_assign_create(gpu_context().device);
    }

    // Runs the dispatch; returns (counts, indices).
    std::pair<std::vector<uint32_t>, std::vector<uint32_t>> run(const FroxelFrame& f,
                                                                const std::vector<Light>& lights) {
        Gpu& g = gpu_context();
        // The record buffer has the full 256 slots whatever the number of lights. Unused slots
        // stay zero and lights past the cap are not copied.
        std::vector<uint8_t> records(32 * 256, 0);
        for (size_t i = 0; i < lights.size() && i < 256; ++i) {
            float rec[8] = {lights[i].x, lights[i].y, lights[i].z, lights[i].radius, 1, 1, 1, 1};
            std::memcpy(records.data() + 32 * i, rec, 32);
        }
        // Works on a copy, and the light count is set here from the list, so whatever count the
        // caller left in its frame has no effect.
        FroxelFrame frame = f;
        frame.light_count = froxel_light_count(double(lights.size()));
        auto enc = g.device.create_command_encoder({.label = "froxel_test"});
        froxel_assign_record(froxel_, g.queue, enc, froxel_params_bytes(frame),
                             froxel_lights_bytes(frame.light_count, records.data()));
        g.queue.submit(enc.finish());
        // Each read-back submits its own copy pass. The assignment was submitted before, and the
        // queue runs submissions in order, so the copies see its results.
        return {storage_words(froxel_.counts), storage_words(froxel_.indices)};
    }

    // The froxel buffers have no copy-source usage: a compute pass copies them out, as words
    // of a storage buffer or as the eleven vec4s of FroxelParams.
    static std::vector<uint32_t> copy_out(const gpu::Buffer& src, bool uniform) {
        Gpu& g = gpu_context();
        // The dispatch is folded into rows of 1024 groups x 64 = 65536 invocations, which is why
        // id.y counts in steps of 65536. The last row may run past the data, so the index is
        // checked against the array length.
        static const char* kStorage = R"(
@group(0) @binding(0) var<storage, read> src: array<u32>;
@group(0) @binding(1) var<storage, read_write> dst: array<u32>;
@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let i = id.x + id.y * 65536u;
    if (i < arrayLength(&src)) { dst[i] = src[i]; }
})";
        // Arrays in a uniform block need a 16-byte stride, so the parameters are read as vec4s and
        // not as single words. One group of 64 runs and 11 of its invocations copy.
        static const char* kUniform = R"(
@group(0) @binding(0) var<uniform> src: array<vec4<u32>, 11>;
@group(0) @binding(1) var<storage, read_write> dst: array<vec4<u32>, 11>;
@compute @workgroup_size(64) fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    if (id.x < 11u) { dst[id.x] = src[id.x]; }
})";
        gpu::ShaderModule m =
            g.device.create_shader_module({.label = "copy_out_shader", .code = uniform ? kUniform : kStorage});
        gpu::ComputePipeline p =
            g.device.create_compute_pipeline({.label = "copy_out_pipeline", .module = m, .entry_point = "main"});
        // The copy has the copy-source usage that the froxel buffers lack, so it can be read back.
        gpu::Buffer dst = g.device.create_buffer(
            {.label = "copy_out", .size = src.size(), .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc});
        gpu::BindGroup bg =
            g.device.create_bind_group({.label = "copy_out_bg",
                                        .layout = p.get_bind_group_layout(0),
                                        .entries = {{.binding = 0, .buffer = src}, {.binding = 1, .buffer = dst}}});
        auto enc = g.device.create_command_encoder({.label = "copy_out"});
        auto pass = enc.begin_compute_pass();
        pass.set_pipeline(p);
        pass.set_bind_group(0, bg);
        // One invocation per 4-byte word, rounded up to whole groups and then to whole rows. The
        // index buffer's 3456 x 256 = 884736 words need 13824 groups, dispatched as 1024 x 14.
        uint32_t groups = uint32_t((src.size() / 4 + 63) / 64);
        pass.dispatch_workgroups(std::min(groups, 1024u), (groups + 1023) / 1024);
        pass.end();
        g.queue.submit(enc.finish());
        std::vector<uint8_t> raw = read_buffer(dst);
        std::vector<uint32_t> w(raw.size() / 4);
        std::memcpy(w.data(), raw.data(), raw.size());
        return w;
    }
    static std::vector<uint32_t> storage_words(const gpu::Buffer& src) { return copy_out(src, false); }
    static std::vector<uint32_t> uniform_words(const gpu::Buffer& src) { return copy_out(src, true); }

    // The render size is a placeholder for tests that look at cells only: froxel_reference does
    // not read it. The inverse must belong to the same projection, since cell corners come from
    // one and slice depths from the other.
    static FroxelFrame frame(const Mat4& view, const Mat4& proj) {
        FroxelFrame f;
        f.view = view;
        f.projection = proj;
        f.inverse_projection = mat_inverse(proj);
        f.render_width = 64;
        f.render_height = 64;
        return f;
    }

    FroxelResources froxel_;
};

TEST_F(FroxelAssign, MatchesTheCpuReferenceInEveryCell) {
    FroxelFrame f =
        frame(mat_look_at({0.5f, 1.5f, 6.0f}, {0, 0, 0}, {0, 1, 0}), mat_perspective(1.1f, 1.0f, 0.3f, 40.0f));
    std::vector<Light> lights = {{0, 0, 0, 1.0f},          {2, 0.5f, -3, 2.5f}, {-3, 1, 1, 0.7f},
                                 {0, 4, -10, 6.0f},        {5, -1, 2, 1.5f},    {-1, -2, -20, 4.0f},
                                 {0.2f, 0.1f, 5.5f, 0.3f}, {30, 0, 0, 2.0f},  // behind the far sides: nowhere
                                 {1, 1, 1, 0.0f}};
    auto [counts, indices] = run(f, lights);
    auto ref = froxel_reference(f, lights);
    size_t assigned = 0, marginal = 0;
    for (uint32_t cell = 0; cell < kFroxelCells; ++cell) {
        SCOPED_TRACE(testing::Message() << "cell " << cell);
        // Has to stop the test and not merely record a failure, because the count is used as a
        // range length on the next line.
        ASSERT_LE(counts[cell], lights.size());
        std::vector<uint32_t> got(indices.begin() + cell * 256, indices.begin() + cell * 256 + counts[cell]);
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
        for (uint32_t i = 0; i < lights.size(); ++i) {
            bool gpu_has = std::find(got.begin(), got.end(), i) != got.end();
            bool cpu_has = std::find(ref[cell].lights.begin(), ref[cell].lights.end(), i) != ref[cell].lights.end();
            if (gpu_has == cpu_has) continue;
            // Shader and CPU may round differently, so a disagreement is accepted only when the
            // sphere's surface passes within a relative 1e-4 of the box, and fewer than five times
            // in the whole grid.
            ++marginal;
            EXPECT_LT(ref[cell].margin[i], 1e-4f) << "light " << i << " differs away from the cell's surface";
        }
        assigned += counts[cell];
    }
    // Two empty results would agree in every cell, so a minimum number of assignments is required.
    EXPECT_GT(assigned, 100u);
    EXPECT_LT(marginal, 5u);
}

TEST_F(FroxelAssign, ASphereTouchingACellFaceIsAssigned) {
    // View = identity and near 0.5: the near face of slice 0 lies at z = -0.5 exactly.
    FroxelFrame f = frame(mat_identity(), mat_perspective(1.0f, 1.0f, 0.5f, 50.0f));
    // Both centres are 0.25 in front of the near face. Radius 0.25 gives d^2 = r^2 = 0.0625, an
    // exact touch that counts; 0.2499 gives about 0.06245 and misses. These values are exact in
    // binary apart from 0.2499, so the touch does not hinge on rounding.
    std::vector<Light> lights = {{0, 0, -0.25f, 0.25f}, {0, 0, -0.25f, 0.2499f}};
    auto [counts, indices] = run(f, lights);
    std::vector<uint32_t> cells_of_touching, cells_of_short;
    for (uint32_t cell = 0; cell < kFroxelCells; ++cell)
        for (uint32_t k = 0; k < counts[cell]; ++k)
            (indices[cell * 256 + k] == 0 ? cells_of_touching : cells_of_short).push_back(cell);
    // Tiles 7 and 8 of row 4 meet on the view axis.
    EXPECT_EQ(cells_of_touching, (std::vector<uint32_t>{7 + 4 * 16, 8 + 4 * 16}));
    EXPECT_TRUE(cells_of_short.empty());
}

TEST_F(FroxelAssign, MoreThan256LightsAreCappedAndZeroLightsClearEveryCount) {
    FroxelFrame f = frame(mat_identity(), mat_perspective(1.0f, 1.0f, 0.5f, 50.0f));
    // The radius of 1e6 makes every light reach every cell, so each list is filled to the cap.
    std::vector<Light> many(300, Light{0, 0, -10, 1e6f});
    auto [counts, indices] = run(f, many);
    for (uint32_t cell = 0; cell < kFroxelCells; cell += 97) {
        ASSERT_EQ(counts[cell], 256u);
        // Steps of 51 visit slots 0, 51 and so on up to 255, so the last slot is covered. Slot k
        // holding light k shows that the first 256 lights are the ones kept.
        for (uint32_t k = 0; k < 256; k += 51) EXPECT_EQ(indices[cell * 256 + k], k);
    }
    // Runs on the same buffers, which still hold counts of 256, so zeros can only come from the
    // dispatch writing every cell.
    auto [none, unused] = run(f, {});
    (void)unused;
    EXPECT_EQ(std::count(none.begin(), none.end(), 0u), std::ptrdiff_t(kFroxelCells));
}

TEST_F(FroxelAssign, ThePassUsesTheRenderSizeAndHonoursTheSkipList) {
    Gpu& g = gpu_context();
    FroxelPassInputs in;
    in.view = mat_identity();
    in.projection = mat_perspective(1.0f, 1.0f, 0.5f, 50.0f);
    in.inverse_projection = mat_inverse(in.projection);
    in.surface_width = 1000;
    in.surface_height = 400;
    // Half of 1000 x 400 is 500 x 200, the size the tile scale is checked against below.
    in.resolution_scale = 0.5f;
    in.point_light_count = 1.0;
    std::vector<uint8_t> records(32 * 256, 0);
    const float light[8] = {0, 0, -5, 100, 1, 1, 1, 1};
    std::memcpy(records.data(), light, 32);
    in.point_lights = records.data();
    {
        // The name stands second, after a comma and a space, so the list has to be split and
        // trimmed for the skip to work.
        EnvGuard skip("ALDER_SKIP", "shadow, froxel_assign");
        // The environment change takes effect only after a reset, so one is needed here and again
        // once the guard has restored the variable.
        switches_reset();
        auto enc = g.device.create_command_encoder({.label = "froxel_skipped"});
        EXPECT_FALSE(froxel_assign_pass(froxel_, g.queue, enc, in));
        g.queue.submit(enc.finish());
        // SetUp made fresh resources for this test and new buffers start zeroed, so a zero count
        // means that no dispatch wrote to them.
        EXPECT_EQ(storage_words(froxel_.counts)[0], 0u) << "nothing ran";
    }
    switches_reset();
    auto enc = g.device.create_command_encoder({.label = "froxel_pass"});
    EXPECT_TRUE(froxel_assign_pass(froxel_, g.queue, enc, in));
    g.queue.submit(enc.finish());
    std::vector<uint32_t> params = uniform_words(froxel_.params);
    float screen[2];
    // Word 24 is byte 96, where froxel_params_bytes puts tiles per pixel in x and y.
    std::memcpy(screen, params.data() + 24, 8);
    EXPECT_EQ(screen[0], 16.0f / 500.0f);
    EXPECT_EQ(screen[1], 9.0f / 200.0f);
    std::vector<uint32_t> counts = storage_words(froxel_.counts);
    EXPECT_EQ(std::count(counts.begin(), counts.end(), 1u), std::ptrdiff_t(kFroxelCells)) << "one light everywhere";
}

using FroxelScene = ShaderGpuTest;

// Renders one floor twice, with the plain loop over all six lights and with the loop over each
// pixel's cell list, and expects the same image. A light missing from a cell shows up as a darker
// pixel.
TEST_F(FroxelScene, ClusteredLoopLightsTheSamePixelsAsThePlainLoop) {
    Mat4 view = mat_look_at({0.0f, 2.5f, 4.0f}, {0, 0, -1}, {0, 1, 0});
    Mat4 proj = mat_perspective(1.2f, 1.0f, 0.2f, 30.0f);
    const float lights[][8] = {{-1.5f, 0.3f, 0.0f, 1.5f, 1, 0.2f, 0.2f, 3}, {1.0f, 0.2f, -1.0f, 2.0f, 0.2f, 1, 0.2f, 3},
                               {0.0f, 0.5f, -3.0f, 2.5f, 0.2f, 0.2f, 1, 4}, {2.5f, 0.4f, 1.5f, 1.2f, 1, 1, 0.2f, 3},
                               {-2.0f, 0.2f, -2.5f, 1.8f, 1, 0.5f, 1, 3},   {0.3f, 0.1f, 0.8f, 0.6f, 1, 1, 1, 5}};
    // A floor quad in y = 0 seen from above.
    std::vector<RigVertex> floor;
    const float corners[4][2] = {{-4, -6}, {4, -6}, {4, 2}, {-4, 2}};
    for (const auto& c : corners)
        floor.push_back(RigVertex{{c[0], 0, c[1]}, {0, 1, 0}, {0.8f, 0.8f, 0.8f, 1}, {0, 0}, {}, {}, {}});

    auto render = [&](bool clustered) {
        SceneRig rig(clustered);
        // Both variants start from the same scene source; the splice swaps in the clustered light
        // loop, so a difference in the image comes from light selection.
        std::string text =
            clustered ? froxel_light_loop_splice(scene_shader_source()) : std::string(scene_shader_source());
        gpu::ShaderModule module = rig.device.create_shader_module({.label = "scene_shader", .code = text});
        rig.lighting.set_vec4(lighting_offset::camera_pos, 0.0f, 2.5f, 4.0f, 1);
        rig.lighting.set_vec4(lighting_offset::light_dir, 0, 1, 0, 0);  // no sun
        rig.lighting.set_vec4(lighting_offset::point_light_count, 6, 0, 0, 0);
        std::memcpy(rig.lighting.bytes.data() + lighting_offset::point_lights, lights, sizeof(lights));
        if (clustered) {
            FroxelFrame f{.view = view,
                          .projection = proj,
                          .inverse_projection = mat_inverse(proj),
                          .render_width = kRigSize,
                          .render_height = kRigSize,
                          .light_count = 6};
            std::vector<uint8_t> records(32 * 256, 0);
            std::memcpy(records.data(), lights, sizeof(lights));
            auto enc = rig.device.create_command_encoder({.label = "froxel_assign"});
            // Submitted before the draw, which reads the cell lists. The view, projection and
            // render size must be those of the draw, or pixels would look up the wrong cells.
            froxel_assign_record(*rig.froxel, rig.queue, enc, froxel_params_bytes(f),
                                 froxel_lights_bytes(6, records.data()));
            rig.queue.submit(enc.finish());
        }
        rig.write_uniforms(mat_mul(proj, view), mat_identity());
        RigTargets t = rig.targets();
        rig.draw(t, rig.main_pipeline(module, gpu::CompareFunction::Less, true), rig.material({}),
                 rig.vertex_buffer(floor), rig.index_buffer({0, 1, 2, 0, 2, 3}), 6);
        return rig.read(t);
    };
    SceneRig::Images plain = render(false), clustered = render(true);
    size_t lit = 0;
    for (uint32_t y = 0; y < kRigSize; ++y)
        for (uint32_t x = 0; x < kRigSize; ++x) {
            RigPixel a = plain.at(x, y), b = clustered.at(x, y);
            // The tolerance is a fixed part plus 0.2% of the value, so a channel at 0.5 may differ
            // by 0.002. Bright pixels get more room for lights being summed with different
            // rounding.
            for (int c = 0; c < 3; ++c)
                ASSERT_NEAR(a.color[c], b.color[c], 1e-3f + 2e-3f * a.color[c]) << x << "," << y;
            if (a.color[0] + a.color[1] + a.color[2] > 0.05f) ++lit;
        }
    // Guards against two black images passing as equal: over a tenth of the pixels must be visibly
    // lit.
    EXPECT_GT(lit, kRigSize * kRigSize / 10) << "the lights reach a good share of the floor";
}

}  // namespace
}  // namespace alder
