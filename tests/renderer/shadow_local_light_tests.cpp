// Local-light shadow maps: candidates, order and face matrices (pure), and slot selection, face
// budgets, the static cache, the parameter block and the log on the recording device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/shadows/local_light_shadows.hpp"
#include "platform/gpu/recording.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Everything within 100 units of the origin.
Frustum wide_frustum() {
    // The matrix is orthographic: w stays 1, x and y scale by 1/100, and depth is 0.005 z + 0.5,
    // so z = -100 maps to 0 and z = 100 to 1. No viewing direction is involved, so the tests can
    // place lights on any side of the origin.
    Mat4 m = mat4_identity();
    m[0] = m[5] = 0.01f;
    m[10] = 0.005f;
    m[14] = 0.5f;
    return frustum_from_view_proj(m);
}

LocalShadowLight light(float x, float y, float z, float range, uint32_t index) {
    LocalShadowLight l;
    l.position[0] = x, l.position[1] = y, l.position[2] = z;
    l.range = range;
    l.light_index = index;
    return l;
}

TEST(LocalShadowCandidates, ScoresCullingAndSlotHysteresis) {
    // Slot 1 is given only a position and a range, no light index, so the bonus expected for light
    // 2 must come from matching those two values.
    std::array<LocalShadowSlot, 4> slots{};
    slots[1].occupied = true;
    slots[1].range = 2.0f;
    slots[1].position[0] = 10.0f;
    const std::vector<LocalShadowLight> lights = {
        light(0.5f, 0, 0, 2, 0),       // camera inside: 0.5 - 2
        light(1000, 0, 0, 1, 1),       // culled: 999 + 10
        light(10.005f, 0, 0, 2, 2),    // moved 0.005 from slot 1: 8 - 4
        light(10.01f, 0, 0, 2, 3),     // moved 0.01: no bonus
        light(10.0f, 0, 0, 2.001f, 4)  // other range: no bonus
    };
    std::vector<LocalShadowCandidate> c;
    // A score is the camera distance minus the range, plus 10 when culled, minus 4 when the light
    // still matches an occupied slot. The results keep the input order; sorting is a separate
    // step.
    local_light_faces_collect(lights, wide_frustum(), {0, 0, 0}, slots, c);
    ASSERT_EQ(c.size(), 5u);
    EXPECT_FLOAT_EQ(c[0].priority, -1.5f);
    EXPECT_FLOAT_EQ(c[1].priority, 1009.0f);
    // A culled light stays in the list with its penalty, so it can still be picked when nothing
    // better competes.
    EXPECT_EQ(c[1].visible, 0);
    // 10.005 - 2 - 4 = 4.005. The moved positions are not exact in float, hence a tolerance here
    // and in the next two checks.
    EXPECT_NEAR(c[2].priority, 4.005f, 1e-5f);
    EXPECT_NEAR(c[3].priority, 8.01f, 1e-5f);
    EXPECT_NEAR(c[4].priority, 7.999f, 1e-5f);
}

TEST(LocalShadowCandidates, OrderByTotalPriorityThenIndex) {
    auto cand = [](float p, uint16_t i) {
        LocalShadowCandidate c;
        c.priority = p;
        c.light_index = i;
        return c;
    };
    // A culled light at distance 1 (11) after a visible one at 10.5; equal scores by index;
    // NaN by its sign at the ends.
    std::vector<LocalShadowCandidate> v = {cand(11, 0), cand(10.5f, 1), cand(3, 9),
                                           cand(3, 2),  cand(kNaN, 5),  cand(-kNaN, 6)};
    // A plain less-than is not a valid ordering once a NaN is present. The sort therefore needs a
    // total order, which puts the negative NaN before all numbers and the positive one after them.
    local_shadow_candidates_sort(v);
    std::vector<uint16_t> got;
    for (const auto& c : v) got.push_back(c.light_index);
    EXPECT_EQ(got, (std::vector<uint16_t>{6, 2, 9, 1, 0, 5}));
}

// Depth of the point `t` units from the light along face `f`'s direction.
float face_depth(const Mat4& m, const Vec3& p, uint32_t f, float t) {
    // The order +X, -X, +Y, -Y, +Z, -Z is the face numbering that the matrices are checked
    // against; a different order here would test the wrong face.
    const Vec3 dirs[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    const std::array<float, 4> c =
        mat4_transform_point(m, p[0] + dirs[f][0] * t, p[1] + dirs[f][1] * t, p[2] + dirs[f][2] * t);
    // The faces are perspective projections, so depth exists only after the divide by w: 0 on the
    // near plane and 1 at the light's range.
    return c[2] / c[3];
}

TEST(LocalShadowMatrices, NearFarAndFaces) {
    const Vec3 p{1, 2, 3};
    // Shadow-map faces: near min(r / 2, 0.1), far r, every face centred on its direction.
    const std::array<Mat4, 6> m = local_light_shadow_matrices(p, 8.0f, 256);
    // With range 8, near is min(4, 0.1) = 0.1. Elements 0, 4 and 8 form the matrix's first row,
    // whose length is the x scale however the face is turned: 1 / (1 + 5/256) = 0.98084, squared
    // 0.96205.
    for (uint32_t f = 0; f < 6; ++f) {
        EXPECT_NEAR(face_depth(m[f], p, f, 0.1f), 0.0f, 1e-5f) << f;
        EXPECT_NEAR(face_depth(m[f], p, f, 8.0f), 1.0f, 1e-5f) << f;
        // The comparisons turn into 0 or 1, which gives the point one unit along the face's axis.
        // It must project to the middle of the map, x = y = 0.
        const std::array<float, 4> c = mat4_transform_point(m[f], p[0] + (f == 0) - (f == 1),
                                                            p[1] + (f == 2) - (f == 3), p[2] + (f == 4) - (f == 5));
        EXPECT_NEAR(c[0] / c[3], 0.0f, 1e-5f);
        EXPECT_NEAR(c[1] / c[3], 0.0f, 1e-5f);
        // The x scale leaves room for five texels of overlap.
        EXPECT_NEAR(m[f][0] * m[f][0] + m[f][4] * m[f][4] + m[f][8] * m[f][8],
                    std::pow(1.0f / (1.0f + 5.0f / 256.0f), 2.0f), 1e-5f);
    }
    // For a tiny range the other branch of the minimum applies: 0.1 / 2 = 0.05 is below 0.1, so
    // near moves in and stays in front of the far plane.
    EXPECT_NEAR(face_depth(local_light_shadow_matrices(p, 0.1f, 256)[0], p, 0, 0.05f), 0.0f, 1e-5f);

    // Local virtual-shadow faces: near clamp(0.002 r, 0.02, 0.25), at most r / 2.
    const struct { float range, near_d; } cases[] = {{4, 0.02f}, {50, 0.1f}, {200, 0.25f}, {0.01f, 0.005f}};
    for (const auto& c : cases) {
        VsmLocalFaceLight l;
        l.position = p;
        l.range = c.range;
        const std::array<Mat4, 6> v = local_vsm_face_matrices(l);
        EXPECT_NEAR(face_depth(v[3], p, 3, c.near_d), 0.0f, 1e-4f) << c.range;
        EXPECT_NEAR(face_depth(v[3], p, 3, c.range), 1.0f, 1e-4f) << c.range;
    }
    // A spot light straight down uses up (0, 0, 1) and only face 0; a NaN range stays finite.
    VsmLocalFaceLight spot{
        .kind = 1, .spot_projection_scale = 2.0f, .position = p, .direction = {0, -1, 0}, .range = 10};
    const std::array<Mat4, 6> s = local_vsm_face_matrices(spot);
    // Matrix 0 is paired with direction 3 on purpose: a spot's single matrix looks along the
    // light's own direction, here -Y, and not along face 0's +X.
    EXPECT_NEAR(face_depth(s[0], p, 3, 10.0f), 1.0f, 1e-4f);
    for (int f = 1; f < 6; ++f) EXPECT_EQ(s[f], mat4_identity());
    // A direction parallel to the up vector would give a zero cross product and NaN after
    // normalizing; this check catches a wrong choice of up.
    for (float x : s[0]) EXPECT_TRUE(std::isfinite(x));
    VsmLocalFaceLight broken{.position = p, .range = kNaN};
    for (const Mat4& f : local_vsm_face_matrices(broken))
        for (float x : f) EXPECT_TRUE(std::isfinite(x));
    // Faces run from 0 to 5, so 6 is the first invalid index, and it must abort instead of reading
    // past the table.
    EXPECT_DEATH(local_light_face_view_proj(p, 6, mat4_identity()), "index out of bounds");
}

// `h` is the half extent on each axis. The keys are left alone because the fixture's `add` sets
// them; tests that only look at reach do not need them.
ShadowCaster box_caster(float x, float y, float z, float h, bool dynamic = false) {
    ShadowCaster c;
    c.bounds_min[0] = x - h, c.bounds_min[1] = y - h, c.bounds_min[2] = z - h;
    c.bounds_max[0] = x + h, c.bounds_max[1] = y + h, c.bounds_max[2] = z + h;
    c.dynamic = dynamic;
    c.index_count = 3;
    c.model = mat4_identity();
    return c;
}

TEST(LocalShadowCasters, ReachOfStaticAndDynamicCasters) {
    // Nearest distances to the light are 8, 8, none, 19.5, 6.5 and NaN. A static caster counts up
    // to the full range of 10 and a dynamic one up to 7.5, so casters 1 and 3 drop out and caster
    // 4 stays in.
    std::vector<ShadowCaster> cs = {
        box_caster(8.5f, 0, 0, 0.5f), box_caster(8.5f, 0, 0, 0.5f, true), ShadowCaster{},
        box_caster(20, 0, 0, 0.5f),   box_caster(7.0f, 0, 0, 0.5f, true), box_caster(kNaN, 0, 0, 0.5f)};
    // Distance 8 with range 10: static in, dynamic out (7.5); no bounds always. NaN bounds: each
    // per-axis max passes over the NaN, so the distance is 0 (the face frusta cull such a box).
    EXPECT_EQ(local_light_casters_collect(cs, {0, 0, 0}, 10.0f), (std::vector<uint64_t>{0, 2, 4, 5}));
    const Frustum face = frustum_from_view_proj(local_light_shadow_matrices({0, 0, 0}, 10.0f, 64)[0]);
    EXPECT_TRUE(frustum_culls_aabb(face, cs[5].bounds_min, cs[5].bounds_max));
}

// ---- the update on the recording device ----

class LocalShadowUpdate : public testing::Test {
protected:
    void SetUp() override {
        switches_reset();
        device = gpu::create_recording_device();
        gpu::BindGroupLayoutEntry e{.visibility = gpu::ShaderStage::Vertex,
                                    .buffer = {.type = gpu::BufferBindingType::Uniform}};
        gpu::BindGroupLayoutEntry e1 = e;
        e1.binding = 1;
        joints = device.create_bind_group_layout({.label = "joint_layout", .entries = {e, e1}});
        s = shadow_resources_create_for_tier(device, scene_vertex_buffer_layout(), joints, 3);
        // The next line dereferences the resources. A fatal failure in SetUp also keeps the test
        // body from running on a half-built fixture.
        ASSERT_TRUE(s.local_light.resources.has_value());
        // Faces of 64 texels and four slots: the parameter checks below rely on the 64, and the
        // slot checks on indices 0 to 3.
        local_light_shadow_maps_create(device, *s.local_light.resources, 64, 4);
        vb = device.create_buffer({.label = "vb", .size = 96 * 3, .usage = gpu::BufferUsage::Vertex});
        ib = device.create_buffer({.label = "ib", .size = 12, .usage = gpu::BufferUsage::Index});
        set.vertex_buffers = {vb};
        set.index_buffers = {ib};
        list.queue = device.queue();
        // The list points at the fixture's own caster set and resources, so a test can change
        // `set.casters` between updates and the next update sees it without any rewiring.
        list.set = &set;
        list.shadows = &s;
        list.camera = wide_frustum();
    }
    void TearDown() override { switches_reset(); }
    // Static casters get distinct nonzero keys, by which an addition or a removal is noticed; the
    // mover in the parity test is given 0.
    void add(ShadowCaster c, uint64_t key) {
        c.identity_key = c.cache_key = key;
        set.casters.push_back(c);
    }
    // One call is one frame. The update both records into the encoder and writes through the
    // queue, so the counts below cover passes, copies and buffer writes alike.
    void update() {
        gpu::CommandEncoder enc = device.create_command_encoder({.label = "local"});
        local_light_shadows_update(s.local_light, enc, profiler, list);
        device.queue().submit(enc.finish());
    }
    size_t count(std::string_view op, std::string_view label) const {
        size_t n = 0;
        for (const gpu::RecordedCall& c : gpu::recorded_calls(device)) n += c.op == op && c.label == label;
        return n;
    }
    uint32_t slot_of(uint32_t light_index) const {
        uint32_t v;
        // The block begins with 16 bytes, then holds one 16-byte entry per light index; the first
        // word is 0 for no shadow, else the slot number plus one. An update must have run first,
        // because there is no block to read before that.
        std::memcpy(&v, s.local_light.last_params->data() + 16 + 16 * light_index, 4);
        return v;
    }

    // The guards are members, so they are in force before SetUp resets the switches and stay so
    // until after TearDown.
    shader_test::EnvGuard vsm_off{"ALDER_VSM", std::nullopt};
    shader_test::EnvGuard local_on{"ALDER_LOCAL_LIGHT_SHADOWS", std::nullopt};
    gpu::Device device;
    gpu::BindGroupLayout joints;
    gpu::Buffer vb, ib;
    ShadowResources s;
    ShadowCasterSet set;
    LocalShadowCasterList list;
    Profiler profiler;
};

TEST_F(LocalShadowUpdate, BudgetZeroAdvancesTheFrameAndUploadsTheEmptyBlockOnce) {
    LocalLightShadows& st = s.local_light;
    // The budget is left at its default, under which the light is counted as requested but never
    // gets a slot.
    st.lights = {light(0, 0, 0, 5, 0)};
    // Without an enabled profiler the missing scope at the end of the test would prove nothing.
    profiler.enabled = 1;
    gpu::clear_recording(device);
    update();
    update();
    EXPECT_EQ(st.frame, 2u);
    EXPECT_EQ(st.stats.requested, 1u);
    EXPECT_FALSE(st.slots[0].occupied);
    // The second update produces the same bytes as the first, so it skips the upload.
    EXPECT_EQ(count("write_buffer", "local_light_shadow_params"), 1u);
    EXPECT_EQ(count("begin_render_pass", "local_light_shadow_face"), 0u);
    bool scope = false;
    for (const ScopeSample& sample : profiler.scope_samples) scope = scope || sample.name == "local_light_shadows";
    EXPECT_FALSE(scope);
}

TEST_F(LocalShadowUpdate, EqualScoresByIndexAndTheBudgetLimitsTheSlots) {
    LocalLightShadows& st = s.local_light;
    st.budget = 2;
    // Three lights at the same surface distance, offered in index order 7, 3, 5.
    st.lights = {light(10, 0, 0, 2, 7), light(0, 10, 0, 2, 3), light(0, 0, 10, 2, 5)};
    update();
    EXPECT_EQ(st.slots[0].light_index, 3);
    EXPECT_EQ(st.slots[1].light_index, 5);
    EXPECT_FALSE(st.slots[2].occupied);
    EXPECT_FALSE(st.slots[3].occupied);
}

TEST_F(LocalShadowUpdate, EvictionMoveThresholdAndNewcomersWithoutRoom) {
    LocalLightShadows& st = s.local_light;
    st.budget = 2;
    // All three differ by far more than the 0.01 threshold, so none can be taken for another. The
    // light at the origin scores -3 and the other two score 2.
    const LocalShadowLight a = light(0, 0, 0, 3, 0), b = light(0, 0, 5, 3, 1), c = light(0, 5, 0, 3, 2);
    st.lights = {a, b};
    update();
    ASSERT_EQ(st.slots[0].light_index, 0);
    ASSERT_EQ(st.slots[1].light_index, 1);
    st.lights = {a};
    update();  // b not selected: slot 1 is now the least recently selected
    st.lights = {a, c};
    update();
    EXPECT_EQ(st.slots[0].light_index, 0);
    EXPECT_EQ(st.slots[1].light_index, 2);
    // a moves by 0.0099: it keeps slot 0 and its matrices; by exactly 0.01 it is a newcomer.
    LocalShadowLight moved = a;
    moved.position[0] += 0.0099f;
    const auto before = st.slots[0].face_view_proj;
    st.lights = {moved, c};
    update();
    EXPECT_EQ(st.slots[0].face_view_proj, before);
    // The offset is taken from the original position again. Adding to the previous step would give
    // 0.0199 and miss the boundary that this case is about.
    moved.position[0] = a.position[0] + 0.01f;
    st.lights = {moved, c};
    update();
    // c keeps slot 1; slot 0 was not selected this frame, so the moved light takes it afresh.
    EXPECT_NE(st.slots[0].face_view_proj, before);
    // A newcomer starts at zero strength even when it lands in the slot it held before, since its
    // faces have to be built anew.
    EXPECT_EQ(st.slots[0].strength, 0.0f);
    // Three newcomers for two slots in one frame: the third gets nothing.
    st.lights = {light(30, 0, 0, 3, 10), light(31, 0, 0, 3, 11), light(32, 0, 0, 3, 12)};
    // The scores are 27, 28 and 29, so light 12 falls outside the budget. Slots 2 and 3 are free
    // but unused: a budget of 2 limits which slots exist for selection, not just how many lights
    // are chosen.
    update();
    EXPECT_EQ(st.slots[0].light_index, 10);
    EXPECT_EQ(st.slots[1].light_index, 11);
    for (const LocalShadowSlot& slot : st.slots) EXPECT_NE(slot.light_index, 12);
}

TEST_F(LocalShadowUpdate, TwoRebuildsPerUpdateFadeInAndTheBlockSettles) {
    LocalLightShadows& st = s.local_light;
    st.budget = 1;
    st.lights = {light(0, 0, 0, 10, 4)};
    add(box_caster(3, 0, 0, 0.5f), 1);
    // Six faces at two per update take three updates. Until the slot has some strength the light's
    // table entry stays 0, so a half-built shadow is not sampled.
    update();
    EXPECT_EQ(st.stats.faces_built, 2u);
    EXPECT_EQ(slot_of(4), 0u);  // not faded in yet
    update();
    update();
    EXPECT_EQ(st.stats.faces_built, 2u);
    // The update that builds the last two faces also takes the first fade step, 1/12.
    EXPECT_FLOAT_EQ(st.slots[0].strength, 0.083333336f);
    EXPECT_EQ(slot_of(4), 1u);
    float params[4];
    // The light table has 256 entries of 16 bytes, so it ends at 16 + 4096 = 4112. Slot 0's six
    // matrices of 64 bytes follow, 384 in all, and then these four floats. The first is 2 *
    // 1.078125 / 64 = 0.033691.
    std::memcpy(params, st.last_params->data() + 4112 + 384, 16);
    EXPECT_FLOAT_EQ(params[0], 2.0f * (1.0f + 5.0f / 64.0f) / 64.0f);
    EXPECT_FLOAT_EQ(params[2], 0.0f);
    EXPECT_FLOAT_EQ(params[3], 1.0f / 64.0f);
    // Eleven more steps of 1/12 would reach 1; the twelfth allows for rounding, and the exact
    // comparison below holds only if the strength is clamped.
    for (int i = 0; i < 12; ++i) update();
    EXPECT_EQ(st.slots[0].strength, 1.0f);
    gpu::clear_recording(device);
    update();
    EXPECT_EQ(count("write_buffer", "local_light_shadow_params"), 0u);
    EXPECT_EQ(count("begin_render_pass", "local_light_shadow_face"), 0u);
    EXPECT_EQ(count("copy_texture_to_texture", "local_light_shadow_static_cache"), 0u);
}

TEST_F(LocalShadowUpdate, MoversRefreshByParityAndStaticAddsDrawOnce) {
    LocalLightShadows& st = s.local_light;
    st.budget = 1;
    st.lights = {light(0, 0, 0, 10, 0)};
    add(box_caster(3, 0, 0, 0.5f), 1);
    for (int i = 0; i < 3; ++i) update();     // all six faces built
    add(box_caster(4, 0, 0, 0.3f, true), 0);  // a mover in face +X (f = 0)
    std::vector<uint32_t> redrawn;
    for (int i = 0; i < 4; ++i) {
        update();
        redrawn.push_back(st.stats.movers_redrawn);
    }
    // The frame number equals the updates so far, so these four are frames 4 to 7. Face 0 redraws
    // its movers on even frames, giving 1, 0, 1, 0.
    for (size_t i = 0; i < redrawn.size(); ++i) EXPECT_EQ(redrawn[i], (st.frame - 3 + i) % 2 == 0 ? 1u : 0u) << i;
    // A new static caster in face +X is added once, without clearing the layer.
    add(box_caster(5, 0, 0, 0.3f), 2);
    update();
    // The box lies wholly within the +X face, so one face is touched and the other five stay as
    // they are.
    EXPECT_EQ(st.stats.added_to, 1u);
    update();
    EXPECT_EQ(st.stats.added_to, 0u);
}

TEST_F(LocalShadowUpdate, VisibleRemovalRebuildsOnceThenWaitsThirtyFrames) {
    LocalLightShadows& st = s.local_light;
    st.budget = 1;
    st.lights = {light(0, 0, 0, 10, 0)};
    add(box_caster(3, 0, 0, 0.4f), 1);
    add(box_caster(4, 1, 0, 0.4f), 2);
    for (int i = 0; i < 3; ++i) update();
    set.casters.erase(set.casters.begin());  // caster 1 goes, in view of the camera
    update();
    // Both casters fit inside the +X face, so a removal costs one face and not six.
    EXPECT_EQ(st.stats.faces_built, 1u);
    EXPECT_EQ(st.removal_rebuild_frame, st.frame + 30);
    set.casters.clear();  // caster 2 goes too: within the hold-off, no rebuild
    const uint64_t until = st.removal_rebuild_frame;
    // The first removal is handled in frame 4, which puts the limit at 34. The loop runs frames 5
    // to 33 with no rebuild, and the update after it is frame 34, the first one allowed.
    while (st.frame + 1 < until) {
        update();
        ASSERT_EQ(st.stats.faces_built, 0u) << st.frame;
    }
    update();
    EXPECT_EQ(st.stats.faces_built, 1u);
}

TEST_F(LocalShadowUpdate, DegenerateLightsCastNothingAndTheLogFiresAtFrame120) {
    LocalLightShadows& st = s.local_light;
    st.budget = 4;
    st.log = true;
    // One light per defect: NaN position, zero range, NaN range, negative range, and index 300,
    // beyond the table's 256 entries. Only the last light, index 4, is valid, hence 6 requested
    // and 1 shadowed.
    st.lights = {light(kNaN, 0, 0, 5, 0), light(0, 0, 0, 0, 1),   light(1, 0, 0, kNaN, 2),
                 light(2, 0, 0, -3, 3),   light(0, 0, 0, 5, 300), light(1, 1, 1, 5, 4)};
    add(box_caster(3, 0, 0, 0.5f), 1);
    testing::internal::CaptureStderr();
    // The capture is closed after 119 updates and opened again for one more, which pins the
    // message to the 120th. Its totals cover all 120 frames: the valid light's six faces, built
    // once each.
    for (int i = 0; i < 119; ++i) update();
    const std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet.find("alder: local light shadows"), std::string::npos);
    testing::internal::CaptureStderr();
    update();
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        line.find(
            "alder: local light shadows, 120 frames: 6 requested, 1 shadowed now; 6 faces built, 0 added to, 0 with movers redrawn, "),
        std::string::npos)
        << line;
    EXPECT_TRUE(st.slots[0].occupied);
    EXPECT_EQ(st.slots[0].light_index, 4);
    EXPECT_FALSE(st.slots[1].occupied);
    // Everything past the light table is read as floats, so a NaN from a rejected light would show
    // up in whichever slot it leaked into.
    for (size_t at = 4112; at < k_local_shadow_params_size; at += 4) {
        float v;
        std::memcpy(&v, st.last_params->data() + at, 4);
        ASSERT_TRUE(std::isfinite(v)) << at;
    }
}

}  // namespace
}  // namespace alder
