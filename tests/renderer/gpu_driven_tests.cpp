// GPU-driven drawing: the shader rewrites and their anchors, the cull pass on the software driver
// (counters, commands, first instances, the compatibility stream), buffer growth and the
// statistics of an empty frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/passes/gpu_driven.hpp"
#include "engine/renderer/scene/queries.hpp"
#include "platform/gpu/recording.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

using shader_test::gpu_context;
using shader_test::read_buffer;

// Creating the shader modules is needed just to obtain the scene text, so a recording device is
// enough, and the function-local static does the work once per process. Callers get their own
// copy, which lets the anchor tests cut pieces out of it without disturbing one another.
std::string scene_text() {
    static const std::string text = [] {
        gpu::Device d = gpu::create_recording_device();
        return scene_shader_modules_create(d, false, false).scene_text;
    }();
    return text;
}

// Builds a record whose draw arguments all derive from the index, so a command that lands in the
// wrong slot is recognisable. Index 4, for example, gives index count 7, first index 40 and base
// vertex -4. The transform bytes stay zero because the cull tests look at bounds, flags and draw
// arguments.
GpuDrawRecord box_record(const std::array<float, 3>& mn, const std::array<float, 3>& mx, uint32_t flags,
                         uint32_t index) {
    GpuDrawRecord r{};
    for (int a = 0; a < 3; ++a) {
        r.bounds_min[a] = mn[a];
        r.bounds_max[a] = mx[a];
    }
    // The flags travel as raw bits in the fourth lane of the float bounds. An ordinary assignment
    // would convert 3 to 3.0f, whose bit pattern is a different integer once the shader reads it
    // back as one.
    std::memcpy(&r.bounds_min[3], &flags, 4);
    r.draw[0] = 3 + index;
    r.draw[1] = 10 * index;
    // Base vertex is signed while the other draw arguments are not, so the negative value is
    // copied bit for bit. Index 0 gives 0 and every later index a negative base, which would
    // expose a lost sign.
    const int32_t base = -int32_t(index);
    std::memcpy(&r.draw[2], &base, 4);
    r.draw[3] = 0;
    return r;
}

// A death-test pattern matching `text` literally.
std::string literal(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Death-test patterns are regular expressions, and the shader lines being matched are full
        // of parentheses and braces. A backslash in front of each special character makes it match
        // itself, so "return o(" becomes "return o\\(" in C++ source spelling.
        if (std::strchr(".[]()\\{}*+?^$|", c)) out += '\\';
        out += c;
    }
    return out;
}

// The unit cube around the origin: x, y, z in [-1, 1].
std::array<std::array<float, 4>, 6> cube_planes() {
    // A plane is (normal, distance) and a point is inside when dot(normal, p) + distance is not
    // negative. The second plane, (-1, 0, 0, 1), therefore gives 0 at x = 1 and -0.001 at x =
    // 1.001, the two cases the touching-box test relies on.
    return {{{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, 1, 1}, {0, 0, -1, 1}}};
}

// Wraps the same six planes that the dispatch receives, so the CPU test and the shader decide
// against identical input and any disagreement comes from the test itself.
Frustum cube_frustum() {
    Frustum f;
    f.planes = cube_planes();
    return f;
}

// Results of one cull pass, read back to the CPU. Entry i of either command list belongs to record
// i, culled or not; compat stays empty when the state was made without the compatibility stream.
// Of the counters, 0 holds the records tested, 1 the visible ones and 2 the culled ones.
struct CullRun {
    std::vector<DrawIndexedIndirect> commands;
    std::vector<DrawIndexedIndirect> compat;
    uint32_t counters[4] = {};
};

class GpuDrivenCull : public shader_test::ShaderGpuTest {
protected:
    // The three bind group layouts passed in are empty because these tests run the cull pass and
    // never bind scene resources. Both indirect features are switched on, leaving the
    // compatibility stream as the one thing that varies between tests.
    GpuDrivenState make(bool compatibility) {
        const gpu::Device& d = device();
        gpu::BindGroupLayout empty = d.create_bind_group_layout({.label = "empty"});
        GpuDrivenOptions o{
            .allowed = true, .indirect_first_instance = true, .indirect_count = true, .compatibility = compatibility};
        return gpu_driven_create_with(d, empty, empty, empty, scene_text(), o);
    }

    // Runs one complete cull: replace the state's records, encode the dispatch, submit it, then
    // read the buffers. The readback has to follow the submit, since encoding alone executes
    // nothing on the device. The state is taken by reference so that a test can inspect its
    // statistics and capacity afterwards.
    CullRun run(GpuDrivenState& s, const std::vector<GpuDrawRecord>& records) {
        const gpu::Device& d = device();
        gpu::Queue q = gpu_context().queue;
        s.records = records;
        gpu::CommandEncoder e = d.create_command_encoder({.label = "cull_test"});
        // The 7 is the number of fallback draws. It has no influence on culling and comes back in
        // stats.fallback, where a test checks it.
        gpu_driven_cull_dispatch(s, d, q, e, cube_planes(), 7, 0, 0);
        q.submit({e.finish()});
        CullRun out;
        auto commands = [&](const gpu::Buffer& b) {
            const std::vector<uint8_t> raw = read_buffer(b);
            // The command buffer is sized by the state's capacity, which can exceed the record
            // count, so just the leading records.size() commands are copied. Slots past that were
            // not produced by this run.
            std::vector<DrawIndexedIndirect> c(records.size());
            std::memcpy(c.data(), raw.data(), c.size() * sizeof(DrawIndexedIndirect));
            return c;
        };
        out.commands = commands(s.indirect_commands);
        if (s.compatibility_commands) out.compat = commands(*s.compatibility_commands);
        const std::vector<uint8_t> raw = read_buffer(s.counters);
        std::memcpy(out.counters, raw.data(), 16);
        return out;
    }
};

TEST_F(GpuDrivenCull, InvertedBoxesAreDrawnTouchingBoxesAreInsideAndCommandsCarryTheirRecordIndex) {
    GpuDrivenState s = make(false);
    const float nan = std::nanf("");
    // Every record has flags 3, so differences in the outcome come from the bounds alone. A plain
    // plane test would reject the inverted box: for the plane x + 1 >= 0 its maximum x of -7 gives
    // -6. The expected 1 pins the rule that malformed bounds are drawn instead of dropped.
    const std::vector<GpuDrawRecord> records = {
        box_record({0, 0, 0}, {0.5f, 0.5f, 0.5f}, 3, 0),  // inside
        box_record({5, 5, 5}, {6, 6, 6}, 3, 1),           // outside
        box_record({7, 0, 0}, {-7, 0, 0}, 3, 2),          // inverted, far outside: drawn
        box_record({1, 0, 0}, {2, 0.5f, 0.5f}, 3, 3),     // touches x = 1 at distance 0: inside
        box_record({1.001f, 0, 0}, {2, 0.5f, 0.5f}, 3, 4),
        box_record({nan, nan, nan}, {nan, nan, nan}, 3, 5),  // NaN: drawn, never faults
    };
    const CullRun r = run(s, records);
    // Records 0, 2, 3 and 5 survive, which gives the 4 visible and 2 culled counted below.
    const uint32_t expected[] = {1, 0, 1, 1, 0, 1};
    for (uint32_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(r.commands[i].instance_count, expected[i]) << i;
        // Checked for culled records too: the pass does not compact its output. A rejected record
        // keeps its slot with an instance count of 0, and first_instance stays equal to the record
        // index, which is how a draw finds its record.
        EXPECT_EQ(r.commands[i].first_instance, i);
        EXPECT_EQ(r.commands[i].index_count, 3 + i);
        EXPECT_EQ(r.commands[i].first_index, 10 * i);
        EXPECT_EQ(r.commands[i].base_vertex, -int32_t(i));
    }
    EXPECT_EQ(r.counters[0], 6u);
    EXPECT_EQ(r.counters[1], 4u);
    EXPECT_EQ(r.counters[2], 2u);
    EXPECT_EQ(s.stats.records, 6u);
    EXPECT_EQ(s.stats.fallback, 7u);
    EXPECT_EQ(s.stats.has_records, 1u);
}

TEST_F(GpuDrivenCull, CountersAgreeWithTheCpuFrustumTestOverRandomBoxes) {
    GpuDrivenState s = make(false);
    // The fixed seed makes a failure repeatable. Centres reach 3 units out while the cube ends at
    // 1, so the set mixes boxes inside, outside and straddling the planes. The half extent is at
    // least 0.01, so none of them is inverted and the CPU test needs no special case.
    std::mt19937 rng(33);
    std::uniform_real_distribution<float> centre(-3.0f, 3.0f);
    std::uniform_real_distribution<float> half(0.01f, 1.0f);
    std::vector<GpuDrawRecord> records;
    uint32_t cpu_visible = 0;
    const Frustum f = cube_frustum();
    for (uint32_t i = 0; i < 1000; ++i) {
        std::array<float, 3> mn, mx;
        for (int a = 0; a < 3; ++a) {
            const float c = centre(rng), h = half(rng);
            mn[a] = c - h;
            mx[a] = c + h;
        }
        records.push_back(box_record(mn, mx, 3, i));
        if (!frustum_culls_aabb(f, mn.data(), mx.data())) ++cpu_visible;
    }
    const CullRun r = run(s, records);
    // Matching totals could still hide two opposite mistakes, so the loop below also compares the
    // decision record by record.
    EXPECT_EQ(r.counters[1] + r.counters[2], 1000u);
    EXPECT_EQ(r.counters[1], cpu_visible);
    for (uint32_t i = 0; i < records.size(); ++i) {
        const bool culled = frustum_culls_aabb(f, records[i].bounds_min, records[i].bounds_max);
        ASSERT_EQ(r.commands[i].instance_count, culled ? 0u : 1u) << i;
        ASSERT_EQ(r.commands[i].first_instance, i);
    }
    // Capacity grows in doublings, so 1000 records end up in room for 1024.
    EXPECT_EQ(s.capacity, 1024u);
}

// The two streams differ in flag value 2. A visible record that has it (flags 3) is drawn by the
// normal stream and gets instance count 0 in the compatibility stream; one without it (flags 1) is
// drawn by both. Culled records are 0 in both, whatever their flags.
TEST_F(GpuDrivenCull, CompatibilityStreamSuppressesVisibilityEligibleRecords) {
    GpuDrivenState s = make(true);
    ASSERT_TRUE(s.compatibility_commands.has_value());
    const std::vector<GpuDrawRecord> records = {
        box_record({0, 0, 0}, {0.5f, 0.5f, 0.5f}, 3, 0),  // visible, eligible
        box_record({0, 0, 0}, {0.5f, 0.5f, 0.5f}, 1, 1),  // visible, not eligible
        box_record({5, 5, 5}, {6, 6, 6}, 3, 2),           // culled
        box_record({5, 5, 5}, {6, 6, 6}, 1, 3),           // culled
    };
    const CullRun r = run(s, records);
    const uint32_t normal[] = {1, 1, 0, 0};
    const uint32_t compat[] = {0, 1, 0, 0};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.commands[i].instance_count, normal[i]) << i;
        EXPECT_EQ(r.compat[i].instance_count, compat[i]) << i;
        EXPECT_EQ(r.compat[i].first_instance, i);
        // Suppression touches the instance count alone. The remaining arguments must still match
        // the normal stream, so that slot i means the same draw in either buffer.
        EXPECT_EQ(r.compat[i].index_count, r.commands[i].index_count);
    }
}

// Feeds each rewritten shader variant through translation, where an empty string means no errors.
// The order of rewrites matters: the scene rewrite comes first, the prepass strip works on its
// result, and the main record entries are added to the stripped text.
TEST_F(GpuDrivenCull, RewrittenSceneShaderAndCullShadersCompile) {
    const std::string scene = gpu_driven_scene_source(scene_text());
    EXPECT_NE(scene.find("var<storage, read> gpu_draws"), std::string::npos);
    // The rewrite must drop the individually bound material textures altogether, so even a
    // leftover mention of this name counts as a failure.
    EXPECT_EQ(scene.find("base_color_tex"), std::string::npos);
    EXPECT_EQ(shader_test::translate_all(scene, "gpu_driven_scene_shader"), "");
    EXPECT_EQ(shader_test::translate_all(prepass_strip(scene), "gpu_driven_scene_prepassed_shader"), "");
    EXPECT_EQ(shader_test::translate_all(gpu_driven_compat_source(scene), "compat"), "");
    EXPECT_EQ(shader_test::translate_all(gpu_driven_depth_records_source(scene), "depth_records"), "");
    EXPECT_EQ(shader_test::translate_all(gpu_driven_main_records_source(prepass_strip(scene)), "main_records"), "");
    EXPECT_EQ(shader_test::translate_all(gpu_driven_cull_source(false), "cull"), "");
    EXPECT_EQ(shader_test::translate_all(gpu_driven_cull_source(true), "cull_compat"), "");
}

// Fragments that write a vertex's outputs, two vec4 at a time.
constexpr char kRecordProbes[] = R"(
struct ProbeOut {
    @location(0) a: vec4<f32>,
    @location(1) b: vec4<f32>,
};
@fragment
fn fs_probe_position(in: VertexOutputScene) -> ProbeOut {
    return ProbeOut(vec4<f32>(in.world_pos, f32(in.material_id)), in.prev_clip);
}
@fragment
fn fs_probe_surface(in: VertexOutputScene) -> ProbeOut {
    return ProbeOut(vec4<f32>(in.normal, in.uv.x), in.color);
}
@fragment
fn fs_probe_frame(in: VertexOutputScene) -> ProbeOut {
    return ProbeOut(in.tangent, vec4<f32>(in.uv.y, f32(in.draw_flags), in.curr_clip.z, in.curr_clip.w));
}
)";

using V4 = std::array<double, 4>;
// Matrices are column-major, so row r of column c sits at m[c * 4 + r] and the translation
// occupies elements 12 to 14. Summing in double keeps the reference more precise than the shader's
// floats.
V4 transform(const shader_test::Mat4& m, const V4& v) {
    V4 out{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out[r] += double(m[c * 4 + r]) * v[c];
    return out;
}
// Normalises x, y and z and puts an unrelated value in the fourth lane, because the probes pack a
// spare scalar there: uv.x next to the normal, the tangent's own w next to the tangent. The vector
// must not have zero length.
V4 normalized3(const V4& v, double w) {
    const double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return {v[0] / l, v[1] / l, v[2] / l, w};
}

class GpuDrivenRecords : public shader_test::ShaderGpuTest {};

// The rigid record entries draw small triangles, one per texel (column: sample, row: record,
// chosen by the first instance), whose centroid falls on the texel centre; probe fragments write
// the interpolated outputs, which must be the CPU transform of the centroid by the instance's
// record. The main entry draws over the depth entry's triangles with an equal-depth test, so a
// texel is written only where both computed the same positions.
TEST_F(GpuDrivenRecords, RigidEntriesTransformEveryVertexByTheRecordOfItsInstance) {
    const gpu::Device& d = device();
    gpu::Queue q = gpu_context().queue;
    constexpr uint32_t kSamples = 4, kRecords = 2;
    struct VertexIn {
        float position[3], normal[3], color[4], uv[2], joints[4], weights[4], tangent[4];
    };
    // The struct is uploaded as raw bytes, so it has to be 24 floats with no padding.
    static_assert(sizeof(VertexIn) == 96);
    // Record r places a sample along axis `across[r]` (x on the target), spreads its triangle
    // along axis `extent[r]` (y) and keeps the third axis free, so that every matrix column counts.
    const int across[kRecords] = {0, 1}, extent[kRecords] = {1, 2}, free_axis[kRecords] = {2, 0};
    std::vector<VertexIn> vertices;
    std::vector<std::array<double, 3>> centroid;
    for (uint32_t r = 0; r < kRecords; ++r) {
        for (uint32_t v = 0; v < kSamples; ++v) {
            const float f = float(v);
            std::array<double, 3> c{};
            c[size_t(across[r])] = f;
            // The free axis takes a different value per sample, 0.1 up to 0.7, so the matrix
            // column belonging to it contributes to the result. The extent axis stays 0 in the
            // centroid.
            c[size_t(free_axis[r])] = 0.1 + 0.2 * f;
            centroid.push_back(c);
            // The three offsets sum to zero on both axes, which keeps the triangle's centroid
            // exactly at c. After the matrix scales of 0.5 and 1 they reach at most 0.15 across
            // and 0.4 along the extent, within the texel's half sizes of 0.25 and 0.5, so a
            // triangle never spills into a neighbour.
            const float offsets[3][2] = {{-0.3f, -0.2f}, {0.3f, -0.2f}, {0.0f, 0.4f}};
            for (const auto& o : offsets) {
                // All attributes except position are the same on the three vertices, so
                // interpolation cannot change them. Joints and weights are filled with nonzero
                // values although the expected results ignore them: a rigid entry that applied
                // skinning would give itself away.
                VertexIn x = {{},
                              {0.2f + 0.1f * f, 0.9f, -0.3f},
                              {0.1f + 0.2f * f, 0.5f, 0.9f - 0.1f * f, 0.7f},
                              {0.25f * f, 1.0f - 0.125f * f},
                              {3, 2, 1, 0},
                              {0.5f, 0.5f, 0, 0},
                              {1.0f, 0.1f * f, 0.2f, v % 2 ? 1.0f : -1.0f}};
                for (int k = 0; k < 3; ++k) x.position[k] = float(c[size_t(k)]);
                x.position[across[r]] += o[0];
                x.position[extent[r]] += o[1];
                vertices.push_back(x);
            }
        }
    }
    // Readable CPU copy of what gets packed into the GPU record; the expected values are computed
    // from it later.
    struct RecordIn {
        shader_test::Mat4 mvp{}, model{}, prev_mvp{};
        std::array<float, 4> tint{};
        uint32_t flags = 0, material = 0;
    };
    std::vector<RecordIn> in(kRecords);
    std::vector<GpuDrawRecord> records(kRecords);
    for (uint32_t r = 0; r < kRecords; ++r) {
        RecordIn& x = in[r];
        // Texel centres of the 4 x 2 target: x = 0.5 v - 0.75, y = 0.5 - r; depth near 0.4.
        x.mvp[size_t(across[r]) * 4 + 0] = 0.5f;
        x.mvp[size_t(extent[r]) * 4 + 1] = 1.0f;
        // Depth slopes along the extent and free axes, so a position that differs between the
        // depth and main entries also changes the depth and fails the equal test.
        x.mvp[size_t(extent[r]) * 4 + 2] = 0.01f;
        x.mvp[size_t(free_axis[r]) * 4 + 2] = 0.02f;
        x.mvp[12] = -0.75f;
        x.mvp[13] = 0.5f - float(r);
        x.mvp[14] = 0.4f;
        // The last row is (0, 0, 0, 1), so clip w is 1 and interpolation is linear in screen
        // space. That is why the value at the texel centre equals the transform of the centroid.
        x.mvp[15] = 1.0f;
        const float a = 0.3f + float(r), cs = std::cos(a), sn = std::sin(a);
        // Rotation about y with unequal scales of 1.5, 0.7 and 1.2, then a translation that
        // depends on the record. Using the wrong record, or the matrix transposed, changes the
        // result.
        x.model = {1.5f * cs, 0, -1.5f * sn, 0, 0, 0.7f, 0, 0, 1.2f * sn, 0, 1.2f * cs, 0, 1.0f + r, -2, 0.5f, 1};
        for (int i = 0; i < 16; ++i)
            x.prev_mvp[size_t(i)] = 0.05f * float(i + 1) * (r ? -1.0f : 1.0f) + (i % 5 == 0 ? 1.0f : 0.0f);
        x.tint = {0.9f, 0.6f + 0.2f * r, 0.3f, 1.0f - 0.25f * r};
        x.flags = 2u | r;
        // The id needs more than 16 bits, so losing its upper half would show, yet it is small
        // enough for a 32-bit float to hold exactly when the probe writes it as one.
        x.material = 0x10005u + r;
        GpuDrawRecord& g = records[r];
        g = {};
        // Byte offsets inside the uniform block: mvp at 0, model at 64, previous mvp at 128 and
        // tint at 192. Flags share the fourth bounds lane as in box_record, and the material id
        // uses the last draw word.
        std::memcpy(g.uniforms, x.mvp.data(), 64);
        std::memcpy(g.uniforms + 64, x.model.data(), 64);
        std::memcpy(g.uniforms + 128, x.prev_mvp.data(), 64);
        std::memcpy(g.uniforms + 192, x.tint.data(), 16);
        std::memcpy(&g.bounds_min[3], &x.flags, 4);
        g.draw[3] = x.material;
    }
    auto buffer = [&](const char* label, const void* data, size_t size, gpu::BufferUsage usage) {
        gpu::Buffer b = d.create_buffer({.label = label, .size = size, .usage = usage | gpu::BufferUsage::CopyDst});
        q.write_buffer(b, 0, data, size);
        return b;
    };
    const gpu::Buffer vb =
        buffer("probe_vertices", vertices.data(), vertices.size() * sizeof(VertexIn), gpu::BufferUsage::Vertex);
    // The records are bound in two ways, as the second vertex buffer and as read-only storage in
    // group 0, hence both usage bits.
    const gpu::Buffer rb = buffer("probe_records", records.data(), records.size() * sizeof(GpuDrawRecord),
                                  gpu::BufferUsage::Vertex | gpu::BufferUsage::Storage);
    const gpu::BindGroupLayout layout =
        d.create_bind_group_layout({.label = "probe_draws",
                                    .entries = {{.binding = 0,
                                                 .visibility = gpu::ShaderStage::Vertex,
                                                 .buffer = {.type = gpu::BufferBindingType::ReadOnlyStorage}}}});
    const gpu::BindGroup group =
        d.create_bind_group({.label = "probe_draws", .layout = layout, .entries = {{.binding = 0, .buffer = rb}}});
    const gpu::PipelineLayout pl = d.create_pipeline_layout({.label = "probe", .bind_group_layouts = {layout}});
    const std::string scene = gpu_driven_scene_source(scene_text());
    const gpu::ShaderModule depth_module =
        d.create_shader_module({.label = "probe_depth", .code = gpu_driven_depth_records_source(scene)});
    // The probes take VertexOutputScene as their input, so they are appended to the module that
    // declares it.
    const gpu::ShaderModule main_module = d.create_shader_module(
        {.label = "probe_main", .code = gpu_driven_main_records_source(prepass_strip(scene)) + kRecordProbes});
    using TF = gpu::TextureFormat;
    // A null fs selects the depth-only pipeline, which writes depth with a Less test. With a probe
    // the test becomes Equal and depth writes are off, so the three probes all compare against the
    // same untouched depth image.
    auto pipeline = [&](const gpu::ShaderModule& m, const char* vs, const char* fs) {
        gpu::RenderPipelineDescriptor desc{
            .label = fs ? fs : vs,
            .layout = pl,
            .vertex = {.module = m, .entry_point = vs, .buffers = gpu_driven_vertex_buffers(vs)},
            .depth_stencil =
                gpu::DepthStencilState{.format = TF::Depth32Float,
                                       .depth_write_enabled = fs == nullptr,
                                       .depth_compare = fs ? gpu::CompareFunction::Equal : gpu::CompareFunction::Less}};
        if (fs)
            desc.fragment = gpu::FragmentState{
                .module = m, .entry_point = fs, .targets = {{.format = TF::Rgba32Float}, {.format = TF::Rgba32Float}}};
        return d.create_render_pipeline(desc);
    };
    auto texture = [&](TF f) {
        return d.create_texture({.label = "probe_target",
                                 .size = {kSamples, kRecords, 1},
                                 .format = f,
                                 .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc});
    };
    const gpu::Texture depth = texture(TF::Depth32Float);
    auto draw_points = [&](gpu::RenderPassEncoder& pass, const gpu::RenderPipeline& p) {
        pass.set_pipeline(p);
        pass.set_bind_group(0, group);
        pass.set_vertex_buffer(0, vb);
        pass.set_vertex_buffer(1, rb);
        // Each record owns 12 consecutive vertices, 4 samples of 3. Record 1 thus starts at vertex
        // 12 and is drawn as instance 1, and that first instance is what selects the record.
        for (uint32_t r = 0; r < kRecords; ++r) pass.draw(3 * kSamples, 1, 3 * kSamples * r, r);
    };
    {
        gpu::CommandEncoder e = d.create_command_encoder({.label = "probe_depth"});
        gpu::RenderPassEncoder pass = e.begin_render_pass(
            {.label = "probe_depth",
             .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{
                 .view = depth.create_view(), .depth_load_op = gpu::LoadOp::Clear, .depth_clear_value = 1.0f}});
        draw_points(pass, pipeline(depth_module, "vs_depth_records", nullptr));
        pass.end();
        q.submit({e.finish()});
    }
    // Texel (v, r) of each probe's two targets, as floats.
    auto probe = [&](const char* fs) {
        const gpu::Texture a = texture(TF::Rgba32Float), b = texture(TF::Rgba32Float);
        gpu::CommandEncoder e = d.create_command_encoder({.label = fs});
        gpu::RenderPassEncoder pass =
            e.begin_render_pass({.label = fs,
                                 .color_attachments = {{.view = a.create_view(), .clear_value = {-7, -7, -7, -7}},
                                                       {.view = b.create_view(), .clear_value = {-7, -7, -7, -7}}},
                                 .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{
                                     .view = depth.create_view(), .depth_load_op = gpu::LoadOp::Load}});
        draw_points(pass, pipeline(main_module, "vs_main_records", fs));
        pass.end();
        q.submit({e.finish()});
        std::array<std::vector<float>, 2> out;
        for (int k = 0; k < 2; ++k) {
            const std::vector<uint8_t> raw = shader_test::read_texture(k ? b : a, 16);
            out[k].resize(raw.size() / 4);
            std::memcpy(out[k].data(), raw.data(), raw.size());
        }
        return out;
    };
    const auto position = probe("fs_probe_position"), surface = probe("fs_probe_surface"),
               frame = probe("fs_probe_frame");
    for (uint32_t r = 0; r < kRecords; ++r) {
        for (uint32_t v = 0; v < kSamples; ++v) {
            SCOPED_TRACE("record " + std::to_string(r) + ", sample " + std::to_string(v));
            // The first vertex of the triangle stands for all three, since their non-position
            // attributes agree. The position comes from the stored centroid instead.
            const VertexIn& x = vertices[3 * (r * kSamples + v)];
            const RecordIn& rec = in[r];
            const std::array<double, 3>& c = centroid[r * kSamples + v];
            const V4 p{c[0], c[1], c[2], 1.0};
            const V4 world = transform(rec.model, p), prev = transform(rec.prev_mvp, p), clip = transform(rec.mvp, p);
            // A w of 0 leaves the translation out. The normal goes through the model matrix itself
            // and not its inverse transpose; with unequal scales the two differ, so this fixes
            // which one the shader has to use.
            const V4 n = normalized3(transform(rec.model, {x.normal[0], x.normal[1], x.normal[2], 0.0}), x.uv[0]);
            const V4 t =
                normalized3(transform(rec.model, {x.tangent[0], x.tangent[1], x.tangent[2], 0.0}), x.tangent[3]);
            V4 color;
            for (int c = 0; c < 4; ++c) color[c] = double(x.color[c]) * rec.tint[c];
            const std::array<std::pair<const std::vector<float>*, V4>, 6> expect = {{
                {&position[0], {world[0], world[1], world[2], double(rec.material)}},
                {&position[1], prev},
                {&surface[0], n},
                {&surface[1], color},
                {&frame[0], t},
                {&frame[1], {x.uv[1], double(rec.flags), clip[2], clip[3]}},
            }};
            // Index of the texel's first float, with four floats per texel and rows stored back to
            // back: record 1, sample 2 begins at (4 + 2) * 4 = 24.
            const size_t texel = (size_t(r) * kSamples + v) * 4;
            // The tolerance is an absolute 2e-5 for values up to 1 and scales with the magnitude
            // above that, so an expected 3 may be off by 6e-5.
            for (size_t k = 0; k < expect.size(); ++k)
                for (int c = 0; c < 4; ++c)
                    EXPECT_NEAR((*expect[k].first)[texel + c], expect[k].second[c],
                                2e-5 * std::max(1.0, std::abs(expect[k].second[c])))
                        << "output " << k << " lane " << c;
        }
    }
    EXPECT_EQ(gpu::backend_validation_message_count(), messages_before_);
}

// Uses the recording device because the subject is allocation, not shader results. Filling to 64
// and then to 65 crosses a capacity boundary by a single record, and both settings of the
// compatibility stream are tried since its buffer has to grow along with the others.
TEST(GpuDrivenState, SixtyFiveRecordsAfterSixtyFourGrowTheBuffersToOneHundredTwentyEight) {
    gpu::Device d = gpu::create_recording_device();
    gpu::Queue q = d.queue();
    gpu::BindGroupLayout empty = d.create_bind_group_layout({.label = "empty"});
    for (bool compatibility : {false, true}) {
        GpuDrivenOptions o{
            .allowed = true, .indirect_first_instance = true, .indirect_count = false, .compatibility = compatibility};
        GpuDrivenState s = gpu_driven_create_with(d, empty, empty, empty, scene_text(), o);
        for (size_t n : {64u, 65u}) {
            s.records.assign(n, box_record({0, 0, 0}, {1, 1, 1}, 3, 0));
            gpu::CommandEncoder e = d.create_command_encoder({});
            gpu_driven_cull_dispatch(s, d, q, e, cube_planes(), 0, 0, 0);
            q.submit({e.finish()});
        }
        EXPECT_EQ(s.capacity, 128u);
        // 128 records of 272 bytes each; the command buffers below hold 128 commands of 20 bytes.
        EXPECT_EQ(s.draw_records.size(), 34816u);
        EXPECT_EQ(s.indirect_commands.size(), 2560u);
        EXPECT_EQ(s.compatibility_commands.has_value(), compatibility);
        if (compatibility) {
            EXPECT_EQ(s.compatibility_commands->size(), 2560u);
        }
        EXPECT_GE(s.records.capacity(), 128u);
        s.records.assign(3, box_record({0, 0, 0}, {1, 1, 1}, 3, 0));
        gpu::CommandEncoder e = d.create_command_encoder({});
        // Three records after a capacity of 128. Nothing is submitted here, because the capacity
        // is already settled while the dispatch is being encoded.
        gpu_driven_cull_dispatch(s, d, q, e, cube_planes(), 0, 0, 0);
        EXPECT_EQ(s.capacity, 128u);  // never shrinks
    }
}

TEST(GpuDrivenState, NoRecordsUploadAndDispatchNothing) {
    gpu::Device d = gpu::create_recording_device();
    gpu::Queue q = d.queue();
    gpu::BindGroupLayout empty = d.create_bind_group_layout({.label = "empty"});
    GpuDrivenState s = gpu_driven_create_with(d, empty, empty, empty, scene_text(),
                                              {.allowed = true, .indirect_first_instance = true});
    // Creation may record calls of its own. Clearing the log first means the loop below judges
    // nothing but the empty dispatch.
    gpu::clear_recording(d);
    gpu::CommandEncoder e = d.create_command_encoder({});
    gpu_driven_cull_dispatch(s, d, q, e, cube_planes(), 9, 4, 5);
    q.submit({e.finish()});
    for (const gpu::RecordedCall& c : gpu::recorded_calls(d)) {
        EXPECT_NE(c.op, "write_buffer") << c.text();
        EXPECT_NE(c.op, "dispatch") << c.text();
    }
    EXPECT_EQ(s.stats.records, 0u);
    // The statistics are refreshed even when there is nothing to cull, so the fallback count of
    // this frame is reported beside zero records.
    EXPECT_EQ(s.stats.fallback, 9u);
    EXPECT_EQ(s.stats.has_records, 0u);
}

// Each case withholds one of three requirements: permission, first-instance support in indirect
// draws, or the optional global layout. Any one missing turns the path off, while buffers, bind
// groups and the geometry arena still exist, so code that refers to them keeps valid handles.
TEST(GpuDrivenState, DisabledPathKeepsBuffersAndBindGroupsButNoPipelines) {
    gpu::Device d = gpu::create_recording_device();
    gpu::BindGroupLayout empty = d.create_bind_group_layout({.label = "empty"});
    struct Case {
        GpuDrivenOptions options;
        bool global_layout;
    };
    const Case cases[] = {
        {{.allowed = false, .indirect_first_instance = true}, true},
        {{.allowed = true, .indirect_first_instance = false}, true},
        {{.allowed = true, .indirect_first_instance = true}, false},
    };
    for (const Case& c : cases) {
        const std::optional<gpu::BindGroupLayout> g = c.global_layout ? std::optional(empty) : std::nullopt;
        GpuDrivenState s = gpu_driven_create_with(d, empty, empty, g, scene_text(), c.options);
        EXPECT_FALSE(s.gpu_driven_enabled);
        EXPECT_TRUE(s.draw_records && s.indirect_commands && s.counters && s.cull_params);
        EXPECT_TRUE(s.cull_bind_group && s.draw_bind_group);
        EXPECT_TRUE(s.arena.vertex_buffer && s.arena.index_buffer);
        EXPECT_FALSE(s.cull_pipeline || s.depth_pipeline || s.main_prepassed_pipeline);
    }
}

TEST(GpuDrivenShaderText, EveryAnchorIsRequiredExactlyOnce) {
    // In this style the test binary is started again for each death check instead of merely being
    // forked, which is the dependable choice when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string text = scene_text();
    const char* anchors[] = {
        "@group(0) @binding(0) var<uniform> u: Uniforms3D;\n",
        "@group(2) @binding(8) var<uniform> material: MaterialFactors;\n",
        "    @location(6) prev_clip: vec4<f32>,\n};\n",
        "fn vs_main_scene(in: VertexInputScene) -> VertexOutputScene {\n",
        "        return o;\n",
        "    return out;\n",
        "fn fs_depth_prepass(in: VertexOutputScene) {\n",
        "fn shade_main_scene(in: VertexOutputScene, front_facing: bool) -> SceneOut {\n",
        "material_sample(mr_tex, mr_samp, mr_uv)",
    };
    for (const char* a : anchors) {
        std::string dropped = text;
        const size_t at = dropped.find(a);
        ASSERT_NE(at, std::string::npos) << a;
        // The anchor has to be unique before it is erased. With a second copy left in the text the
        // rewrite would still find one and would not abort.
        ASSERT_EQ(dropped.find(a, at + 1), std::string::npos) << a;
        dropped.erase(at, std::strlen(a));
        // The message is matched against the anchor's first line, cut to 30 characters, since some
        // anchors span several lines. An anchor without a newline is kept whole before the cut,
        // because find then returns npos.
        std::string first_line(a);
        first_line = first_line.substr(0, first_line.find('\n'));
        EXPECT_DEATH(gpu_driven_scene_source(dropped), literal(first_line.substr(0, 30))) << a;
    }
    {
        // The record entries need the output structures they fill.
        const std::string scene = gpu_driven_scene_source(text);
        auto without = [](std::string t, std::string_view what) { return t.erase(t.find(what), what.size()); };
        EXPECT_DEATH(gpu_driven_depth_records_source(without(scene, "struct DepthOnlyOutput {\n")),
                     "exactly once \\(found 0\\): struct DepthOnlyOutput");
        const std::string prepassed = prepass_strip(scene);
        EXPECT_DEATH(gpu_driven_main_records_source(without(prepassed, "struct VertexOutputScene {\n")),
                     "exactly once \\(found 0\\): struct VertexOutputScene");
        // Here the strip is applied to the plain scene text, skipping the scene rewrite. The
        // output at location 7 is then absent and the call aborts, which pins the rule that the
        // scene rewrite must come before the record entries.
        EXPECT_DEATH(gpu_driven_main_records_source(prepass_strip(text)), "found 0\\): @location\\(7\\)");
    }
    const std::string cull = gpu_driven_cull_source(false);
    for (const char* fragment : {"var<storage, read_write> counters: Counters;", "indirect.commands[draw_index] ="}) {
        const size_t at = cull.find(fragment);
        ASSERT_NE(at, std::string::npos) << fragment;
        // Widens the fragment to its whole line, newline included, so that removing or repeating
        // it leaves the neighbouring lines intact. If the fragment were on the first line, rfind
        // would return npos and adding 1 wraps to 0, the correct start.
        const size_t begin = cull.rfind('\n', at) + 1;
        const std::string line = cull.substr(begin, cull.find('\n', at) + 1 - begin);
        std::string dropped = cull;
        dropped.erase(begin, line.size());
        EXPECT_DEATH(gpu_driven_cull_compat_edit(dropped), "exactly once \\(found 0\\)") << fragment;
        std::string doubled = cull;
        doubled.insert(begin, line);
        EXPECT_DEATH(gpu_driven_cull_compat_edit(doubled), "exactly once \\(found 2\\)") << fragment;
    }
}

TEST(GpuDrivenShaderText, CullParamsHoldThePlanesThenTheCount) {
    const auto bytes = cull_params_pack(cube_planes(), 77);
    // Six planes of four floats fill the first 96 bytes. Entries 22 and 23 are the z and distance
    // of the last plane, (0, 0, -1, 1), so checking both ends confirms the plane order. The record
    // count follows at byte 96, with three zero words after it.
    float p[24];
    std::memcpy(p, bytes.data(), 96);
    EXPECT_EQ(p[0], 1.0f);
    EXPECT_EQ(p[23], 1.0f);
    EXPECT_EQ(p[22], -1.0f);
    uint32_t info[4];
    std::memcpy(info, bytes.data() + 96, 16);
    EXPECT_EQ(info[0], 77u);
    EXPECT_EQ(info[1] | info[2] | info[3], 0u);
}

}  // namespace
}  // namespace alder
