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

std::string scene_text() {
    static const std::string text = [] {
        gpu::Device d = gpu::create_recording_device();
        return scene_shader_modules_create(d, false, false).scene_text;
    }();
    return text;
}

GpuDrawRecord box_record(const std::array<float, 3>& mn, const std::array<float, 3>& mx, uint32_t flags,
                         uint32_t index) {
    GpuDrawRecord r{};
    for (int a = 0; a < 3; ++a) {
        r.bounds_min[a] = mn[a];
        r.bounds_max[a] = mx[a];
    }
    std::memcpy(&r.bounds_min[3], &flags, 4);
    r.draw[0] = 3 + index;
    r.draw[1] = 10 * index;
    const int32_t base = -int32_t(index);
    std::memcpy(&r.draw[2], &base, 4);
    r.draw[3] = 0;
    return r;
}

// A death-test pattern matching `text` literally.
std::string literal(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::strchr(".[]()\\{}*+?^$|", c)) out += '\\';
        out += c;
    }
    return out;
}

// The unit cube around the origin: x, y, z in [-1, 1].
std::array<std::array<float, 4>, 6> cube_planes() {
    return {{{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, 1, 1}, {0, 0, -1, 1}}};
}

Frustum cube_frustum() {
    Frustum f;
    f.planes = cube_planes();
    return f;
}

struct CullRun {
    std::vector<DrawIndexedIndirect> commands;
    std::vector<DrawIndexedIndirect> compat;
    uint32_t counters[4] = {};
};

class GpuDrivenCull : public shader_test::ShaderGpuTest {
protected:
    GpuDrivenState make(bool compatibility) {
        const gpu::Device& d = device();
        gpu::BindGroupLayout empty = d.create_bind_group_layout({.label = "empty"});
        GpuDrivenOptions o{
            .allowed = true, .indirect_first_instance = true, .indirect_count = true, .compatibility = compatibility};
        return gpu_driven_create_with(d, empty, empty, empty, scene_text(), o);
    }

    CullRun run(GpuDrivenState& s, const std::vector<GpuDrawRecord>& records) {
        const gpu::Device& d = device();
        gpu::Queue q = gpu_context().queue;
        s.records = records;
        gpu::CommandEncoder e = d.create_command_encoder({.label = "cull_test"});
        gpu_driven_cull_dispatch(s, d, q, e, cube_planes(), 7, 0, 0);
        q.submit({e.finish()});
        CullRun out;
        auto commands = [&](const gpu::Buffer& b) {
            const std::vector<uint8_t> raw = read_buffer(b);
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
    const std::vector<GpuDrawRecord> records = {
        box_record({0, 0, 0}, {0.5f, 0.5f, 0.5f}, 3, 0),  // inside
        box_record({5, 5, 5}, {6, 6, 6}, 3, 1),           // outside
        box_record({7, 0, 0}, {-7, 0, 0}, 3, 2),          // inverted, far outside: drawn
        box_record({1, 0, 0}, {2, 0.5f, 0.5f}, 3, 3),     // touches x = 1 at distance 0: inside
        box_record({1.001f, 0, 0}, {2, 0.5f, 0.5f}, 3, 4),
        box_record({nan, nan, nan}, {nan, nan, nan}, 3, 5),  // NaN: drawn, never faults
    };
    const CullRun r = run(s, records);
    const uint32_t expected[] = {1, 0, 1, 1, 0, 1};
    for (uint32_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(r.commands[i].instance_count, expected[i]) << i;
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
    EXPECT_EQ(r.counters[1] + r.counters[2], 1000u);
    EXPECT_EQ(r.counters[1], cpu_visible);
    for (uint32_t i = 0; i < records.size(); ++i) {
        const bool culled = frustum_culls_aabb(f, records[i].bounds_min, records[i].bounds_max);
        ASSERT_EQ(r.commands[i].instance_count, culled ? 0u : 1u) << i;
        ASSERT_EQ(r.commands[i].first_instance, i);
    }
    EXPECT_EQ(s.capacity, 1024u);
}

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
        EXPECT_EQ(r.compat[i].index_count, r.commands[i].index_count);
    }
}

TEST_F(GpuDrivenCull, RewrittenSceneShaderAndCullShadersCompile) {
    const std::string scene = gpu_driven_scene_source(scene_text());
    EXPECT_NE(scene.find("var<storage, read> gpu_draws"), std::string::npos);
    EXPECT_EQ(scene.find("base_color_tex"), std::string::npos);
    EXPECT_EQ(shader_test::translate_all(scene, "gpu_driven_scene_shader"), "");
    EXPECT_EQ(shader_test::translate_all(prepass_strip(scene), "gpu_driven_scene_prepassed_shader"), "");
    EXPECT_EQ(shader_test::translate_all(gpu_driven_compat_source(scene), "compat"), "");
    EXPECT_EQ(shader_test::translate_all(gpu_driven_depth_records_source(scene), "depth_records"), "");
    EXPECT_EQ(shader_test::translate_all(gpu_driven_main_records_source(prepass_strip(scene)), "main_records"), "");
    EXPECT_EQ(shader_test::translate_all(gpu_driven_cull_source(false), "cull"), "");
    EXPECT_EQ(shader_test::translate_all(gpu_driven_cull_source(true), "cull_compat"), "");
}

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
        EXPECT_EQ(s.draw_records.size(), 34816u);
        EXPECT_EQ(s.indirect_commands.size(), 2560u);
        EXPECT_EQ(s.compatibility_commands.has_value(), compatibility);
        if (compatibility) {
            EXPECT_EQ(s.compatibility_commands->size(), 2560u);
        }
        EXPECT_GE(s.records.capacity(), 128u);
        s.records.assign(3, box_record({0, 0, 0}, {1, 1, 1}, 3, 0));
        gpu::CommandEncoder e = d.create_command_encoder({});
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
    gpu::clear_recording(d);
    gpu::CommandEncoder e = d.create_command_encoder({});
    gpu_driven_cull_dispatch(s, d, q, e, cube_planes(), 9, 4, 5);
    q.submit({e.finish()});
    for (const gpu::RecordedCall& c : gpu::recorded_calls(d)) {
        EXPECT_NE(c.op, "write_buffer") << c.text();
        EXPECT_NE(c.op, "dispatch") << c.text();
    }
    EXPECT_EQ(s.stats.records, 0u);
    EXPECT_EQ(s.stats.fallback, 9u);
    EXPECT_EQ(s.stats.has_records, 0u);
}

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
        "textureSample(mr_tex, mr_samp, mr_uv)",
    };
    for (const char* a : anchors) {
        std::string dropped = text;
        const size_t at = dropped.find(a);
        ASSERT_NE(at, std::string::npos) << a;
        ASSERT_EQ(dropped.find(a, at + 1), std::string::npos) << a;
        dropped.erase(at, std::strlen(a));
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
        EXPECT_DEATH(gpu_driven_main_records_source(prepass_strip(text)), "found 0\\): @location\\(7\\)");
    }
    const std::string cull = gpu_driven_cull_source(false);
    for (const char* fragment : {"var<storage, read_write> counters: Counters;", "indirect.commands[draw_index] ="}) {
        const size_t at = cull.find(fragment);
        ASSERT_NE(at, std::string::npos) << fragment;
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
