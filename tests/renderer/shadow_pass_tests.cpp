// The shadow pass: cache decisions and caps on the recording device, and a cube over a plane
// drawn into cascade 0 on the software driver.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/frame_3d.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/scene/building.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "engine/renderer/shadows/shadow_pass.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "platform/gpu/recording.hpp"
#include "shader_support.hpp"
#include "test_device.hpp"

namespace alder {
namespace {

using shader_test::EnvGuard;

// Two uniform buffers for the vertex stage at bindings 0 and 1. The shadow resources and the joint
// groups made further down must both use this shape to be compatible.
gpu::BindGroupLayout joint_layout(const gpu::Device& d) {
    gpu::BindGroupLayoutEntry e{.visibility = gpu::ShaderStage::Vertex,
                                .buffer = {.type = gpu::BufferBindingType::Uniform}};
    gpu::BindGroupLayoutEntry e1 = e;
    e1.binding = 1;
    return d.create_bind_group_layout({.label = "joint_layout", .entries = {e, e1}});
}

// Right-handed and column-major with depth from 0 to 1: at z = -n the numerator is (-nf + nf) / (n
// - f) = 0, and at z = -f it is f, which divided by w = f gives 1.
Mat4 perspective(float fov_y, float aspect, float n, float f) {
    const float t = 1.0f / std::tan(fov_y * 0.5f);
    Mat4 m{};
    m[0] = t / aspect;
    m[5] = t;
    m[10] = f / (n - f);
    m[11] = -1.0f;
    m[14] = n * f / (n - f);
    return m;
}

// A camera at (0, 3, 8) looking at the origin.
Mat4 look_at_origin() {
    const float e[3] = {0, 3, 8};
    // 3 * 3 + 8 * 8 = 73, the squared distance from the camera to the origin.
    const float len = std::sqrt(73.0f);
    const float f[3] = {-e[0] / len, -e[1] / len, -e[2] / len};
    const float s[3] = {1, 0, 0};  // normalize(cross(f, up)) for a camera in the x = 0 plane
    // cross(s, f) = (0, 8, -3) / sqrt(73): mostly up, tilted forward, as it must be for a camera
    // that looks down.
    const float u[3] = {s[1] * f[2] - s[2] * f[1], s[2] * f[0] - s[0] * f[2], s[0] * f[1] - s[1] * f[0]};
    auto dot = [](const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    // Stored column by column, so the rows are s, u and -f. The last entry, dot(f, e), is
    // -sqrt(73), which puts the origin about 8.54 units ahead on the negative z axis.
    return {s[0], u[0], -f[0], 0, s[1], u[1], -f[1], 0, s[2], u[2], -f[2], 0, -dot(s, e), -dot(u, e), dot(f, e), 1};
}

struct Geometry {
    std::vector<Vertex3D> vertices;
    std::vector<uint32_t> indices;
};

Geometry box(float hx, float hy, float hz) {
    Geometry g;
    // The bits of `k` choose the corner: bit 0 for x, bit 1 for y, bit 2 for z. Corner 5, for
    // example, is (+hx, -hy, +hz), and the face table below relies on this numbering.
    for (int k = 0; k < 8; ++k) {
        Vertex3D v{};
        v.position[0] = (k & 1) ? hx : -hx;
        v.position[1] = (k & 2) ? hy : -hy;
        v.position[2] = (k & 4) ? hz : -hz;
        v.color[3] = 1.0f;
        g.vertices.push_back(v);
    }
    // All six quads run clockwise seen from outside, so culling treats every face alike. Each
    // becomes two triangles, 36 indices in total; a changed entry must keep that direction.
    const uint32_t faces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
    for (const auto& q : faces) g.indices.insert(g.indices.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});
    return g;
}

// Scene nodes made by hand: geometry buffers, a translation and world bounds.
struct SceneRig {
    gpu::Device device;
    Scene scene;

    // The returned reference points into the node vector and can be invalidated by the next `add`.
    // Tests that need a node later go through its index or handle instead.
    SceneNode& add(const Geometry& g, std::array<float, 3> at, std::array<float, 3> half, bool bounded = true) {
        SceneNode n;
        n.state = kNodeOccupied;
        n.indices = g.indices;
        n.index_count = uint32_t(g.indices.size());
        n.vertex_count = uint32_t(g.vertices.size());
        n.vertex_buffer = device.create_buffer({.label = "node_vb",
                                                .size = g.vertices.size() * sizeof(Vertex3D),
                                                .usage = gpu::BufferUsage::Vertex | gpu::BufferUsage::CopyDst});
        n.index_buffer = device.create_buffer({.label = "node_ib",
                                               .size = g.indices.size() * 4,
                                               .usage = gpu::BufferUsage::Index | gpu::BufferUsage::CopyDst});
        device.queue().write_buffer(n.vertex_buffer, 0, g.vertices.data(), g.vertices.size() * sizeof(Vertex3D));
        device.queue().write_buffer(n.index_buffer, 0, g.indices.data(), g.indices.size() * 4);
        n.transform = mat4_identity();
        for (int a = 0; a < 3; ++a) {
            n.transform[12 + a] = at[a];
            n.local_bounds_min[a] = -half[a];
            n.local_bounds_max[a] = half[a];
            // Without bounds the box is inverted, 1 to -1 on each axis, which stands for no
            // bounds. The local bounds stay valid either way.
            n.world_bounds_min[a] = bounded ? at[a] - half[a] : 1.0f;
            n.world_bounds_max[a] = bounded ? at[a] + half[a] : -1.0f;
        }
        scene.nodes.push_back(std::move(n));
        // The generations run parallel to the nodes, so both must grow together for handles to
        // match.
        scene.generations.push_back(0);
        return scene.nodes.back();
    }
};

// The frame holds pointers to this object's own resources, scene and lighting block. A copied or
// moved rig would still point into the old one, so it has to be built in place.
struct PassRig : SceneRig {
    ShadowResources s;
    Profiler profiler;
    LightingBlock lighting = lighting_block_initial();
    ShadowPassFrame frame;

    explicit PassRig(gpu::Device d) {
        device = d;
        s = shadow_resources_create_for_tier(device, scene_vertex_buffer_layout(), joint_layout(device), 2);
        frame.queue = device.queue();
        frame.shadows = &s;
        frame.scene = &scene;
        frame.shadows_on = true;
        // The vector points towards the light, not along its rays: the cube test further down uses
        // (0, 1, 0) for a sun straight above.
        frame.light_dir = {0.3f, 1.0f, 0.2f};
        frame.view = look_at_origin();
        frame.projection = perspective(0.9f, 1.0f, 0.1f, 200.0f);
        frame.lighting = &lighting;
        frame.wind = {1, 0, 0, 0};
    }
    // One call is one frame. The encoder is submitted even when the pass records nothing, so idle
    // frames take the same path as busy ones.
    ShadowPassReport run() {
        gpu::CommandEncoder enc = device.create_command_encoder({.label = "shadow test"});
        const ShadowPassReport r = shadow_pass_execute(frame, enc, profiler);
        device.queue().submit(enc.finish());
        return r;
    }
};

gpu::Device software_recording_device() {
    gpu::RecordingDeviceDescriptor desc;
    // When a test device exists, its features and limits are copied, so the recorded choices are
    // the ones that device would get. Otherwise the descriptor's defaults apply.
    if (test_device().device) {
        desc.features = test_device().device.features();
        desc.limits = test_device().device.limits();
    }
    return gpu::create_recording_device(desc);
}

class ShadowPassRecording : public testing::Test {
protected:
    void SetUp() override { switches_reset(); }
    void TearDown() override { switches_reset(); }
    size_t count(std::string_view op, std::string_view label) const {
        size_t n = 0;
        for (const gpu::RecordedCall& c : gpu::recorded_calls(rig.device)) n += c.op == op && c.label == label;
        return n;
    }
    size_t passes(std::string_view label) const { return count("begin_render_pass", label); }
    // The copies from static cache to live map are labelled per cascade, so the total is a sum
    // over the three labels.
    size_t copies() const {
        return count("copy_texture_to_texture", "shadow_static_depth_cascade_0") +
               count("copy_texture_to_texture", "shadow_static_depth_cascade_1") +
               count("copy_texture_to_texture", "shadow_static_depth_cascade_2");
    }
    void clear() { gpu::clear_recording(rig.device); }

    // Declared before the rig, because members are built in order and the rig creates its shadow
    // resources in its constructor. SetUp runs only after both.
    EnvGuard vsm_off{"ALDER_VSM", std::nullopt};
    PassRig rig{software_recording_device()};
};

TEST_F(ShadowPassRecording, FirstFrameFillsEveryCacheAndAnIdenticalFrameRecordsNothing) {
    rig.add(box(0.5f, 0.5f, 0.5f), {0, 0.5f, 0}, {0.5f, 0.5f, 0.5f});
    clear();
    ShadowPassReport r = rig.run();
    // Three cascades, each with one static pass and one copy into the live map. Nodes present in
    // the very first frame count as static at once, unlike later arrivals.
    EXPECT_EQ(passes("shadow_pass_static"), 3u);
    EXPECT_EQ(copies(), 3u);
    EXPECT_EQ(passes("shadow_pass_dynamic"), 0u);
    EXPECT_EQ(r.static_draws[0], 1u);
    // The per-view tail: one write of 272 bytes at 8896 when the buffer is given; here the mirror.
    EXPECT_EQ(rig.lighting.f32(lighting_offset::shadow_cascade_splits + 8), 80.0f);

    clear();
    r = rig.run();
    EXPECT_EQ(passes("shadow_pass_static") + passes("shadow_pass_dynamic"), 0u);
    EXPECT_EQ(copies(), 0u);

    // A write that leaves every caster as it was re-renders nothing; a material write to the
    // caster re-renders each cache it casts into, once.
    const double node = scene_node_handle(rig.scene, 0);
    // The group does not affect how the caster is drawn, so this shows that a scene write alone
    // does not invalidate a cache.
    ASSERT_TRUE(scene_set_group(rig.scene, node, 3));
    clear();
    rig.run();
    EXPECT_EQ(passes("shadow_pass_static") + copies(), 0u);
    // The node's own material is written back unchanged and still forces a re-render: the write
    // itself is what counts, with no comparison of values.
    ASSERT_TRUE(scene_set_material(rig.scene, node, scene_node_material(rig.scene.nodes[0])));
    clear();
    rig.run();
    EXPECT_EQ(passes("shadow_pass_static"), 3u);
    clear();
    rig.run();
    EXPECT_EQ(passes("shadow_pass_static"), 0u);

    // Shadows off: nothing recorded.
    rig.frame.shadows_on = false;
    clear();
    EXPECT_FALSE(rig.run().ran);
    EXPECT_EQ(passes("shadow_pass_static") + passes("shadow_pass_dynamic") + copies(), 0u);
    // Frames with shadows off must not upload uniforms either, which the pass and copy counts
    // alone would not show.
    for (const gpu::RecordedCall& c : gpu::recorded_calls(rig.device)) EXPECT_NE(c.op, "write_buffer") << c.text();
}

TEST_F(ShadowPassRecording, NewCasterIsDynamicForOneFrameThenEntersTheStaticCache) {
    rig.add(box(0.5f, 0.5f, 0.5f), {0, 0.5f, 0}, {0.5f, 0.5f, 0.5f});
    rig.run();
    rig.run();
    // Frame 3 adds a caster: drawn dynamically over a copy of the unchanged caches.
    rig.add(box(0.5f, 0.5f, 0.5f), {1.5f, 0.5f, 0}, {0.5f, 0.5f, 0.5f});
    clear();
    ShadowPassReport r = rig.run();
    EXPECT_EQ(passes("shadow_pass_static"), 0u);
    EXPECT_EQ(passes("shadow_pass_dynamic"), 3u);
    // The live map has to be restored from its cache before the dynamic caster is drawn over it,
    // so copies occur although no cache changed.
    EXPECT_EQ(copies(), 3u);
    EXPECT_EQ(r.dynamic_draws[0], 1u);
    // Frame 4: static now, so each cache re-renders once with both casters.
    clear();
    r = rig.run();
    EXPECT_EQ(passes("shadow_pass_static"), 3u);
    EXPECT_EQ(passes("shadow_pass_dynamic"), 0u);
    // The second caster is now part of the cache, which leaves no dynamic pass and needs no
    // further draws.
    EXPECT_EQ(r.static_draws[0], 2u);
    // Frame 5: nothing.
    clear();
    rig.run();
    EXPECT_EQ(passes("shadow_pass_static") + passes("shadow_pass_dynamic") + copies(), 0u);
}

TEST_F(ShadowPassRecording, MovingNodeRedrawsOnlyTheCascadesItCastsInto) {
    // The slab is 120 by 120 units, so each cascade always has a static caster to keep in its
    // cache.
    rig.add(box(60.0f, 0.5f, 60.0f), {0, -0.5f, 0}, {60.0f, 0.5f, 60.0f});  // ground in every cascade
    rig.add(box(0.25f, 0.25f, 0.25f), {0, 0.25f, 0}, {0.25f, 0.25f, 0.25f});
    // The search below reads the cascade matrices, which hold a fit for this camera only after a
    // frame has run.
    rig.run();
    // The later cascades' fits hold cascade 0's range, so the node moves where cascade 0 does not
    // reach (along the 0.6 m it travels) and the other two do.
    auto covered = [&](float x, float z) {
        // These are the mover's bounds at rest on the ground, 0.5 units a side, the same ones
        // `place` writes to the node. A mismatch would make the search pick a wrong spot.
        const float mn[3] = {x - 0.25f, 0.0f, z - 0.25f}, mx[3] = {x + 0.25f, 0.5f, z + 0.25f};
        std::array<bool, 3> in{};
        for (uint32_t c = 0; c < 3; ++c) in[c] = !frustum_culls_aabb(cascade_frustum(rig.s.cascade_vps, c), mn, mx);
        return in;
    };
    const std::array<bool, 3> wanted{false, true, true};
    float start_z = 0.0f;
    bool found = false;
    // The camera stands at z = 8 and looks towards the origin, so stepping to negative z moves
    // away from it and out of cascade 0. Both ends of the 0.6 unit path must qualify.
    for (float z = 0.0f; z >= -60.0f && !found; z -= 0.5f)
        if (covered(0.0f, z) == wanted && covered(0.6f, z) == wanted) start_z = z, found = true;
    ASSERT_TRUE(found) << "no place lies in cascades 1 and 2 alone";
    const double mover = scene_node_handle(rig.scene, 1);
    auto place = [&](float x) {
        Mat4f t = mat4_identity();
        t[12] = x;
        t[13] = 0.25f;
        t[14] = start_z;
        ASSERT_TRUE(scene_set_transform(rig.scene, mover, t));
        SceneNode& n = rig.scene.nodes[1];
        // The pass culls by world bounds, so the test sets them together with the transform. Stale
        // bounds would leave the mover counted in the cascades of its old place.
        for (int a = 0; a < 3; ++a) {
            n.world_bounds_min[a] = t[12 + a] - 0.25f;
            n.world_bounds_max[a] = t[12 + a] + 0.25f;
        }
    };
    auto cascade_copies = [&](int c) {
        return count("copy_texture_to_texture", "shadow_static_depth_cascade_" + std::to_string(c));
    };
    // The jump to the start is itself a movement. Two runs let the node count as moving once and
    // then settle into the static caches, so the loop starts from a steady state.
    place(0.0f);
    rig.run();
    rig.run();
    std::array<uint32_t, 3> static_passes{};
    for (int frame = 1; frame <= 60; ++frame) {
        place(0.01f * float(frame));
        clear();
        const ShadowPassReport r = rig.run();
        SCOPED_TRACE(frame);
        // Drawn where it casts, over a fresh copy of each such cache; cascade 0 is left alone.
        EXPECT_EQ(r.dynamic_draws, (std::array<uint32_t, 3>{0, 1, 1}));
        EXPECT_EQ(cascade_copies(0), 0u);
        EXPECT_EQ(cascade_copies(1), 1u);
        EXPECT_EQ(cascade_copies(2), 1u);
        for (int c = 0; c < 3; ++c) static_passes[size_t(c)] += r.static_pass[size_t(c)];
    }
    // The static caches that held it re-rendered once, when it started moving.
    EXPECT_EQ(static_passes, (std::array<uint32_t, 3>{0, 1, 1}));
    // At rest it enters those caches again, and then nothing is recorded.
    clear();
    // The node is not placed again, so it has kept its transform since the last frame and counts
    // as static.
    ShadowPassReport r = rig.run();
    EXPECT_EQ(r.static_pass, (std::array<bool, 3>{false, true, true}));
    EXPECT_EQ(cascade_copies(0), 0u);
    clear();
    r = rig.run();
    EXPECT_EQ(passes("shadow_pass_static") + passes("shadow_pass_dynamic") + copies(), 0u);
}

TEST_F(ShadowPassRecording, StaticAndDynamicCaps) {
    const Geometry g = box(0.1f, 0.1f, 0.1f);
    rig.add(g, {0, 0, 0}, {0.1f, 0.1f, 0.1f});
    rig.run();
    // 2,000 casters without bounds arrive at once (dynamic this frame), then stay.
    for (int i = 0; i < 2000; ++i) rig.add(g, {0, 0, 0}, {0.1f, 0.1f, 0.1f}, false);
    ShadowPassReport r = rig.run();
    for (int c = 0; c < 3; ++c) EXPECT_EQ(r.dynamic_draws[c], 256u) << c;
    r = rig.run();
    // The static limit of 1792 and the dynamic one of 256 add up to 2048 draws per cascade.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(r.static_draws[c], 1792u) << c;
    // The caps limit the draws and not the gathering: all 2001 casters are still counted.
    EXPECT_EQ(r.casters, 2001u);

    // The cut keeps the first 256 after the stable draw-class sort: skinned, plain, then wind.
    std::vector<ShadowCaster> cs(300);
    std::vector<uint64_t> list;
    for (uint64_t i = 0; i < 300; ++i) {
        cs[i].dynamic = 1;
        cs[i].skinned = i % 15 == 0;  // 20
        cs[i].wind_amount = i % 4 == 1 ? 0.5f : 0.0f;
        list.push_back(i);
    }
    cs[7].dynamic = 0;
    const std::vector<uint64_t> kept = cascade_dynamic_draws(list, cs);
    ASSERT_EQ(kept.size(), 256u);
    for (size_t i = 0; i < 20; ++i) EXPECT_TRUE(cs[kept[i]].skinned) << i;
    for (size_t i = 1; i < kept.size(); ++i) {
        EXPECT_LE(caster_draw_class(cs[kept[i - 1]]), caster_draw_class(cs[kept[i]]));
        // Within a class the indices must still rise, as they did in the input list. This is what
        // shows the sort to be stable.
        if (caster_draw_class(cs[kept[i - 1]]) == caster_draw_class(cs[kept[i]])) {
            EXPECT_LT(kept[i - 1], kept[i]);
        }
    }
    EXPECT_EQ(caster_draw_class(cs[kept.back()]), 2u);  // the cut falls among the wind casters
}

TEST_F(ShadowPassRecording, StaggerFreezesCascadesOneAndTwoInTurn) {
    rig.add(box(0.5f, 0.5f, 0.5f), {0, 0.5f, 0}, {0.5f, 0.5f, 0.5f});
    rig.run();
    // Switched on only after the first frame, so every cascade already has a matrix and a filled
    // cache to be frozen with.
    rig.s.pass_state->stagger = true;
    for (int frame = 1; frame <= 4; ++frame) {
        // A material write to the caster: every cascade that is not frozen re-renders.
        ASSERT_TRUE(scene_set_material(rig.scene, scene_node_handle(rig.scene, 0),
                                       scene_node_material(rig.scene.nodes[0])));
        const Mat4 before_1 = rig.s.cascade_vps[1], before_2 = rig.s.cascade_vps[2];
        const ShadowPassReport r = rig.run();
        // Odd frames freeze cascade 2 and even ones cascade 1, and 3 - frozen names the other of
        // the two. Cascade 0 is never frozen.
        const int frozen = frame % 2 == 0 ? 1 : 2;  // stagger count 1 on the first steady frame
        SCOPED_TRACE(frame);
        EXPECT_TRUE(r.skipped[frozen]);
        EXPECT_FALSE(r.skipped[0]);
        EXPECT_FALSE(r.skipped[3 - frozen]);
        EXPECT_FALSE(r.static_pass[frozen]);
        EXPECT_TRUE(r.static_pass[0] && r.static_pass[3 - frozen]);
        // A frozen cascade must keep its matrix along with its contents, because a map drawn with
        // one matrix and sampled with another would misplace the shadows.
        EXPECT_EQ(rig.s.cascade_vps[frozen], frozen == 1 ? before_1 : before_2);
    }
}

TEST_F(ShadowPassRecording, NanLightInvalidatesEveryFrameAndNeverStaggers) {
    rig.add(box(0.5f, 0.5f, 0.5f), {0, 0.5f, 0}, {0.5f, 0.5f, 0.5f});
    // NaN never compares equal, not even to itself, so the light looks changed in each frame. All
    // caches are redrawn every time, and the steady state that staggering needs is never reached.
    rig.frame.light_dir = {std::numeric_limits<float>::quiet_NaN(), 1, 0};
    rig.run();
    rig.s.pass_state->stagger = true;
    for (int i = 0; i < 3; ++i) {
        const ShadowPassReport r = rig.run();
        EXPECT_EQ(r.skipped, (std::array<bool, 3>{}));
        EXPECT_EQ(r.static_pass, (std::array<bool, 3>{true, true, true}));
    }
    for (const Mat4& m : rig.s.cascade_vps)
        for (float v : m) EXPECT_TRUE(std::isfinite(v));
    // 192 bytes are three matrices of 64, read from the lighting block's mirror. A NaN there would
    // reach the scene's shaders even if the fitted matrices were fine.
    for (size_t at = lighting_offset::shadow_cascade_vps; at < lighting_offset::shadow_cascade_vps + 192; at += 4)
        EXPECT_TRUE(std::isfinite(rig.lighting.f32(at)));
}

TEST_F(ShadowPassRecording, SplitTailCarriesTheResolutionBias) {
    // The buffer ends exactly with the tail: 8896 + 272 = 9168.
    rig.frame.per_view_buffer = rig.device.create_buffer(
        {.label = "material_per_view", .size = 9168, .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    // The bias is the base-2 logarithm of the render scale: 0.5 gives -1 and 0.25 gives -2. For
    // 0.999 it would be about -0.0014, but exactly 0 is expected, so scales this close to 1 count
    // as full resolution.
    const struct {
        float scale;
        float w;
    } cases[] = {{0.5f, -1.0f}, {0.999f, 0.0f}, {1.0f, 0.0f}, {0.25f, -2.0f}};
    for (const auto& c : cases) {
        rig.frame.render_scale = c.scale;
        clear();
        rig.run();
        EXPECT_EQ(rig.lighting.f32(lighting_offset::shadow_cascade_splits + 12), c.w) << c.scale;
        // The tail is written in each frame that has the buffer, even when no cache needs
        // rendering.
        EXPECT_EQ(count("write_buffer", "material_per_view"), 1u);
    }
    bool found = false;
    // The recording is cleared before each case, so this looks at the last case only.
    for (const gpu::RecordedCall& call : gpu::recorded_calls(rig.device))
        found = found ||
                (call.label == "material_per_view" && call.detail.find("offset=8896 size=272") != std::string::npos);
    EXPECT_TRUE(found);
}

TEST_F(ShadowPassRecording, ModelCastersKeysWindBudgetAndSkips) {
    const gpu::Device& d = rig.device;
    ModelPrimitiveMap prims;
    auto prim = [&](uint8_t alpha_mode, float transmission) {
        ModelPrimitive p;
        p.vertex_buffer = d.create_buffer({.label = "mesh_vb", .size = 288, .usage = gpu::BufferUsage::Vertex});
        p.index_buffer = d.create_buffer({.label = "mesh_ib", .size = 12, .usage = gpu::BufferUsage::Index});
        p.index_count = 3;
        p.alpha_mode = alpha_mode;
        p.transmission_enabled = transmission > 0 ? 1 : 0;
        p.transmission_factor = transmission;
        // Every primitive is a unit cube about its origin, so a model moved to x = i has world
        // bounds starting at i - 0.5, as checked below.
        for (int a = 0; a < 3; ++a) p.local_min[a] = -0.5f, p.local_max[a] = 0.5f;
        return std::vector<ModelPrimitive>{p};
    };
    prims[1] = prim(0, 0);     // foliage
    prims[2] = prim(2, 0);     // blended: no caster
    prims[3] = prim(0, 1.0f);  // transmissive: no caster while the switch is on
    prims[4] = std::nullopt;   // no primitive list
    std::vector<CachedModel> models;
    for (int i = 0; i < 30; ++i) {
        CachedModel m;
        m.transform = mat4_identity();
        m.transform[12] = float(i);
        m.mesh_key = 1;
        models.push_back(m);
    }
    CachedModel skinned = models[0];
    skinned.skinned = 1;
    // With 1024 joints to a page this is joint 5 on page 2. The caster must carry the combined
    // value 2053 unchanged, because page and base are split only at draw time.
    skinned.joint_offset = 2048.0f + 5.0f;
    models.push_back(skinned);
    // Key 9 is not in the map at all, while key 4 is there without a primitive list. Both must be
    // skipped.
    for (uint64_t key : {2ull, 3ull, 4ull, 9ull}) {
        CachedModel m = models[0];
        m.mesh_key = key;
        models.push_back(m);
    }
    CachedModel bad_index = models[0];
    // The mesh has a single primitive, so index 1 is the first one out of range.
    bad_index.primitive_index = 1;
    models.push_back(bad_index);
    const std::unordered_map<uint64_t, float> wind = {{1, 0.7f}};
    // The entries differ only in the last field, where 1 excludes the draw.
    std::vector<SecondModelDraw> second = {{mat4_identity(), 1, 0, 0}, {mat4_identity(), 1, 0, 1}};

    ShadowCasterSet set;
    const ModelCasterSources src{&models, &prims, &second, &wind, true, {}, {}};
    // The argument 1 turns on the rule that leaves out transmissive meshes, and 77 is the key that
    // every dynamic caster shares.
    shadow_casters_gather_models(set, src, 1, 77, false, Frustum{}, {});
    // 30 foliage models, 1 skinned, 1 second-list entry: the blended, transmissive, missing and
    // out-of-range primitives and the excluded entry are left out.
    ASSERT_EQ(set.casters.size(), 32u);
    uint32_t windy = 0;
    for (int i = 0; i < 30; ++i) {
        const ShadowCaster& c = set.casters[size_t(i)];
        // Wind goes to at most 24 casters, in list order. Models 24 to 29 use the same mesh but
        // lose their sway, which makes them static and cacheable.
        const bool moving = i < 24;
        windy += moving;
        EXPECT_EQ(c.dynamic, moving) << i;
        EXPECT_EQ(c.wind_amount, moving ? 0.7f : 0.0f) << i;
        EXPECT_EQ(c.identity_key, shadow_caster_cache_key(1, 1, 0, models[size_t(i)].transform));
        // A dynamic caster's cache key is the shared one, while its identity key still describes
        // mesh and transform. Static casters use the identity for both.
        EXPECT_EQ(c.cache_key, moving ? 77u : c.identity_key);
        EXPECT_EQ(c.bounds_min[0], float(i) - 0.5f);
    }
    EXPECT_EQ(windy, 24u);
    const ShadowCaster& sk = set.casters[30];
    EXPECT_TRUE(sk.skinned && sk.dynamic);
    // A skinned caster's shape depends on its joints as well as its transform, so it gets no
    // identity of its own.
    EXPECT_EQ(sk.identity_key, 0u);
    EXPECT_EQ(sk.cache_key, 77u);
    EXPECT_EQ(sk.joint_address, 2053.0f);
    EXPECT_GT(sk.bounds_min[0], sk.bounds_max[0]);  // no explicit bounds: none
    const ShadowCaster& listed = set.casters[31];
    // The first argument tells the lists apart: 1 for the models and 2 for the second list. The
    // same mesh at the same transform therefore has a different key in each.
    EXPECT_EQ(listed.identity_key, shadow_caster_cache_key(2, 1, 0, mat4_identity()));
    EXPECT_FALSE(listed.dynamic);
    // Buffers are pushed in pairs: both slots of a caster hold the same number.
    for (const ShadowCaster& c : set.casters) EXPECT_EQ(c.vertex_buffer, c.index_buffer);

    // With the switch off the transmissive mesh casts; an empty map gives nothing at all.
    ShadowCasterSet off;
    // The same sources with the first switch at 0: the transmissive model adds one to the 32
    // casters.
    shadow_casters_gather_models(off, src, 0, 77, false, Frustum{}, {});
    EXPECT_EQ(off.casters.size(), 33u);
    ModelPrimitiveMap none;
    ShadowCasterSet empty;
    shadow_casters_gather_models(empty, {&models, &none, &second, &wind, true, {}, {}}, 0, 77, false, Frustum{}, {});
    EXPECT_TRUE(empty.casters.empty());
}

TEST_F(ShadowPassRecording, JointAddressesPickTheirPageAndBase) {
    const gpu::Device& d = rig.device;
    gpu::BindGroupLayout layout = joint_layout(d);
    auto group = [&](const char* label) {
        gpu::Buffer b = d.create_buffer({.label = label, .size = 65536, .usage = gpu::BufferUsage::Uniform});
        return d.create_bind_group(
            {.label = label, .layout = layout, .entries = {{.binding = 0, .buffer = b}, {.binding = 1, .buffer = b}}});
    };
    // Address page 1 is the first extra joint page; page 2 has none here and takes the default.
    const gpu::BindGroup def = group("default_joints"), extra0 = group("joint_page_0");
    const std::vector<gpu::BindGroup> pages = {extra0};
    // A page holds 1024 joints: 1031 is page 1, base 7, and 2057 is page 2, base 9. Page 0, a page
    // that is not there, a negative address and NaN all take the default group, and the last two
    // also fall back to base 0.
    const struct {
        float address;
        float base;
        const gpu::BindGroup* want;
    } cases[] = {{5.0f, 5.0f, &def},           {1024.0f + 7.0f, 7.0f, &extra0},
                 {2048.0f + 9.0f, 9.0f, &def}, {3072.0f + 1.0f, 1.0f, &def},
                 {-3.0f, 0.0f, &def},          {std::numeric_limits<float>::quiet_NaN(), 0.0f, &def}};
    for (const auto& c : cases) {
        EXPECT_EQ(caster_joint_base(c.address), c.base) << c.address;
        EXPECT_TRUE(caster_joint_group(c.address, def, pages) == *c.want) << c.address;
    }
}

// ---- on the software driver ----

TEST(ShadowFrame3D, TheShadowFramePassRunsTheCascadesInsideThe3DFrame) {
    unsetenv("ALDER_SKIP");
    switches_reset();
    Renderer r = negotiate_renderer_device(nullptr, 64, 64, 64, 64);
    ASSERT_TRUE(r.shadows);
    r.shadows_enabled = true;
    // The scene has no nodes, yet the pass must still fit its cascades and publish them to the
    // lighting block.
    Scene scene = scene_create(false);
    Profiler profiler;
    for (int i = 0; i < 2; ++i) {
        renderer_begin_frame(r);
        frame_uniforms_update(r, 0.5f, 1.0f / 60.0f);
        render_frame_3d(r, scene, profiler);
    }
    // Waiting for the device lets all submitted work finish before the state and the validation
    // count are read.
    r.device.poll(gpu::PollType::Wait);
    ASSERT_TRUE(r.shadows->pass_state);
    EXPECT_EQ(r.shadows->pass_state->frame_counter, 2u);
    EXPECT_TRUE(r.shadows->directional_shadows_enabled);
    // The frame's lighting carries the fitted cascades and the shadows-on flag to the scene.
    EXPECT_EQ(r.lighting.f32(lighting_offset::dir_light_count + 4), 1.0f);
    EXPECT_EQ(
        std::memcmp(r.lighting.bytes.data() + lighting_offset::shadow_cascade_vps, r.shadows->cascade_vps.data(), 192),
        0);
    EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
}

class ShadowPassGpu : public shader_test::ShaderGpuTest {};

TEST_F(ShadowPassGpu, CubeOverPlaneGivesTheExpectedCascadeZeroDepth) {
    EnvGuard vsm_off("ALDER_VSM", std::nullopt);
    switches_reset();
    PassRig rig(device());
    rig.frame.light_dir = {0.0f, 1.0f, 0.0f};  // the sun straight above
    // A 20 x 20 ground slab (top at y = 0) and a unit cube resting on it.
    rig.add(box(10.0f, 0.05f, 10.0f), {0, -0.05f, 0}, {10.0f, 0.05f, 10.0f});
    rig.add(box(0.5f, 0.5f, 0.5f), {0, 0.5f, 0}, {0.5f, 0.5f, 0.5f});
    // The frame runs inside a validation scope, so a bad pass setup fails here with its message
    // and not later as an odd depth value.
    std::string err = validation_error([&] { rig.run(); });
    ASSERT_EQ(err, "");

    // Read cascade 0 back.
    constexpr uint32_t side = k_cascade_map_size;
    gpu::Buffer rb = device().create_buffer({.label = "cascade readback",
                                             .size = uint64_t(side) * side * 4,
                                             .usage = gpu::BufferUsage::CopySrc | gpu::BufferUsage::CopyDst});
    gpu::CommandEncoder enc = device().create_command_encoder({.label = "cascade readback"});
    // Cascade 0 is layer 0 of the depth array, and the depth aspect is copied as one 32-bit float
    // per texel, which gives the row size of side * 4.
    enc.copy_texture_to_buffer(
        {.texture = rig.s.depth_cascades, .origin = {0, 0, 0}, .aspect = gpu::TextureAspect::DepthOnly},
        {.buffer = rb, .layout = {.bytes_per_row = side * 4, .rows_per_image = side}}, {side, side, 1});
    device().queue().submit(enc.finish());
    const std::vector<uint8_t> bytes = shader_test::read_buffer(rb);
    // Projects a world point with cascade 0's matrix, stores the depth it should have in `depth`
    // and returns the depth in the map at that texel. Nothing is clamped, so the point must lie
    // inside the cascade.
    auto texel_of = [&](float x, float y, float z, float* depth) {
        const std::array<float, 4> p = mat4_transform_point(rig.s.cascade_vps[0], x, y, z);
        *depth = p[2] / p[3];
        const uint32_t tx = uint32_t((p[0] / p[3] * 0.5f + 0.5f) * side);
        // Clip space has y pointing up while texture rows run down, hence the flip: y = 1 lands in
        // row 0.
        const uint32_t ty = uint32_t((1.0f - (p[1] / p[3] * 0.5f + 0.5f)) * side);
        float got;
        std::memcpy(&got, &bytes[(size_t(ty) * side + tx) * 4], 4);
        return got;
    };
    // Under the cube's centre: the cube's top (y = 1); beside it: the ground (y = 0); both flat
    // towards the light, so the slope bias adds nothing and the constant bias one float unit.
    float want_top = 0, want_ground = 0;
    const float top = texel_of(0.0f, 1.0f, 0.0f, &want_top);
    // x = 3 and z = 2 are well clear of the cube's half width of 0.5. With the sun straight above,
    // the ground is the surface nearest the light there.
    const float ground = texel_of(3.0f, 0.0f, 2.0f, &want_ground);
    EXPECT_NEAR(top, want_top, 1e-5f);
    EXPECT_NEAR(ground, want_ground, 1e-5f);
    // Nearer to the light is smaller depth; one unit of height is 1 / (toward + away) of depth.
    const float range = rig.s.depth_extents[0][0] + rig.s.depth_extents[0][1];
    EXPECT_NEAR(ground - top, 1.0f / range, 1e-5f);
    EXPECT_LT(top, ground);
    EXPECT_LT(ground, 1.0f);
}

}  // namespace
}  // namespace alder
