// Scene preparation: scene flags, GPU-driven thresholds, bounds and culling, levels of detail and
// the node uniform pool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "engine/renderer/scene/materials.hpp"
#include "engine/renderer/scene/prepare.hpp"
#include "scene_fixture.hpp"

namespace alder {
namespace {

using scene_test::quad_node;

// Runs scene preparation on small scenes and checks what it leaves behind: flags on the scene,
// bounds, visibility and level of detail on the nodes, and the bytes staged for the uniform pool.
// The base SetUp must run first because the arena is created from its device. The GPU-driven state
// gd takes effect just in tests that pass it to prepare(); the others run without it. Several
// tests prepare the same scene repeatedly, since placements, motion history and skipped writes
// depend on earlier frames. The level-of-detail tests need no device and call their functions
// directly.
class ScenePrepare : public scene_test::SceneGpuTest {
protected:
    void SetUp() override {
        SceneGpuTest::SetUp();
        gd.arena = geometry_arena_create(device(), geometry_arena_size_limit(device().limits()));
        gd.gpu_driven_enabled = true;
    }
    GpuDrivenState gd;
};

// Works on one scene that keeps changing, so each step depends on the state left by the one
// before: 31 nodes, then 32, then a translucent node that is later hidden, then a cutout node.
TEST_F(ScenePrepare, GpuDrivenNeedsThirtyTwoPlainNodesAndAllOpaque) {
    Scene s = scene_create(false);
    for (int k = 0; k < 31; ++k) quad_node(s);
    prepare(s, &gd);
    EXPECT_EQ(s.gpu_driven_active, 0);
    quad_node(s);
    prepare(s, &gd);
    EXPECT_EQ(s.gpu_driven_active, 1);
    EXPECT_EQ(s.nodes[0].arena_placed, 1u);

    // One visible translucent node switches the path off for the whole scene, including the 32
    // plain nodes that would still meet the threshold.
    double translucent = quad_node(s);
    NodeMaterialInputs m;
    m.opacity = 0.5f;
    scene_set_material(s, translucent, m);
    prepare(s, &gd);
    EXPECT_EQ(s.gpu_driven_active, 0);
    EXPECT_EQ(s.nodes[0].arena_placed, 0u) << "placements are released when the path is off";
    EXPECT_EQ(s.retired_allocations.size(), 0u) << "handed to the arena in the same frame";
    EXPECT_EQ(gd.arena.pending_frees.size(), 1u);

    NodeFlags hidden;
    hidden.hidden = 1;
    scene_set_flags(s, translucent, hidden);
    prepare(s, &gd);
    EXPECT_EQ(s.gpu_driven_active, 1) << "a hidden translucent node does not count";

    double cutout = quad_node(s);
    // m is reused, so opacity has to return to 1 or this node would count as translucent and hide
    // the effect of the cutout mode.
    m.opacity = 1.0f;
    m.alpha_cutoff = 0.5f;
    m.alpha_mode = 1;
    scene_set_material(s, cutout, m);
    prepare(s, &gd);
    EXPECT_EQ(s.gpu_driven_active, 0) << "no compatibility command stream";
    // The scene is unchanged between the two calls, so the stream alone decides whether a cutout
    // node is accepted.
    gd.compatibility_stream = true;
    prepare(s, &gd);
    EXPECT_EQ(s.gpu_driven_active, 1);
}

// The flags are recomputed on each preparation: the second round unhides the blend node and lowers
// metallic from 1 to 0.5, and both flags that were 0 turn to 1.
TEST_F(ScenePrepare, NodeClassFlags) {
    Scene s = scene_create(false);
    double blend = quad_node(s);
    NodeMaterialInputs m;
    m.alpha_mode = 2;
    scene_set_material(s, blend, m);
    NodeFlags hidden;
    hidden.hidden = 1;
    scene_set_flags(s, blend, hidden);
    double glass = quad_node(s);
    NodeMaterialInputs g;
    g.transmission.enabled = 1;
    g.transmission.transmission_factor = 1.0f;
    g.metallic = 1.0f;
    scene_set_material(s, glass, g);
    prepare(s);
    EXPECT_EQ(s.has_blend_nodes, 0) << "a hidden blend node";
    EXPECT_EQ(s.has_transmissive_nodes, 1);
    EXPECT_EQ(s.has_transmissive_dielectric_nodes, 0) << "metal";
    scene_set_flags(s, blend, NodeFlags{});
    g.metallic = 0.5f;
    scene_set_material(s, glass, g);
    prepare(s);
    EXPECT_EQ(s.has_blend_nodes, 1);
    EXPECT_EQ(s.has_transmissive_dielectric_nodes, 1);
}

// Quads reach 0.25 to each side of their centre. The inside one, moved by 0.5 in y, covers 0.25 to
// 0.75; the outside one covers 4.75 to 5.25 in x, beyond the clip limit of 1.
TEST_F(ScenePrepare, BoundsFrustumAndEmptyBoxes) {
    Scene s = scene_create(false);
    double inside = quad_node(s, 0.0f, 0.0f, 0.25f);
    double outside = quad_node(s, 5.0f, 0.0f, 0.25f);
    double empty = scene_insert_node(s);
    {
        SceneNode* e = scene_node(s, empty);
        // Filled by direct writes instead of scene_set_geometry, so the local bounds are not
        // computed and the box stays empty although there is a triangle.
        e->indices = {0, 1, 2};
        e->vertices = {scene_test::vertex(0, 0, 0), scene_test::vertex(1, 0, 0), scene_test::vertex(0, 1, 0)};
        e->lod = 3;  // kept: the box is empty
    }
    Mat4f t = mat4_identity();
    t[13] = 0.5f;
    scene_set_transform(s, inside, t);
    prepare(s);
    // A flat box counts as visible to the occlusion test; give the inside node some depth.
    SceneNode* in = scene_node(s, inside);
    // Only z changes here, so the y bounds checked below are still those of the preparation above.
    // The new range lies within the clip depth of 0 to 1.
    in->local_bounds_min[2] = 0.4f;
    in->local_bounds_max[2] = 0.6f;
    const SceneNode& a = *scene_node(s, inside);
    EXPECT_EQ(a.world_bounds_min[1], 0.25f);
    EXPECT_EQ(a.world_bounds_max[1], 0.75f);
    EXPECT_EQ(a.in_frustum, 1);
    EXPECT_EQ(scene_node(s, outside)->in_frustum, 0);
    EXPECT_EQ(scene_node(s, outside)->occluded, 0);
    const SceneNode& e = *scene_node(s, empty);
    EXPECT_EQ(e.in_frustum, 1);
    EXPECT_EQ(e.occluded, 0);
    EXPECT_EQ(e.lod, 3);
    // The largest finite float, the starting minimum of an empty box: the transform is not applied
    // to it.
    EXPECT_EQ(e.world_bounds_min[0], 3.4028235e38f);

    OcclusionState occ;
    // Reports each tested box as not visible, so a node that stays unoccluded was exempted by
    // preparation itself.
    occ.test = [](const float*, const float*, const Mat4f&) { return false; };
    scene_prepare_nodes(s, device(), queue(), mat4_identity(), mat4_identity(), scene_test::scene_gpu().uniform_layout,
                        &occ, nullptr, 0);
    EXPECT_EQ(scene_node(s, inside)->occluded, 1);
    EXPECT_EQ(scene_node(s, outside)->occluded, 0) << "outside the frustum is never occluded";
}

// Level -1 is the base geometry. The cases bracket a band of five percent around each threshold:
// for 0.5, level 0 is entered below 0.475 and left above 0.525; for 0.1 the limits are 0.095 and
// 0.105. Inside the band the current level stays, which prevents flicker between levels.
TEST(ScenePrepareLod, HysteresisAroundTheCurrentLevel) {
    std::vector<LodLevel> lods(2);
    lods[0].coverage_threshold = 0.5f;
    lods[1].coverage_threshold = 0.1f;
    struct Case {
        int32_t current;
        float coverage;
        int32_t expect;
    } cases[] = {{-1, 0.48f, -1}, {-1, 0.47f, 0}, {0, 0.52f, 0},  {0, 0.53f, -1},
                 {0, 0.096f, 0},  {0, 0.094f, 1}, {1, 0.104f, 1}, {1, 0.106f, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(lod_select(lods, c.coverage, c.current), c.expect) << c.current << " at " << c.coverage;
}

TEST(ScenePrepareLod, CoverageFromProjectedCornersAndCameraInside) {
    float mn[3] = {-0.25f, -0.1f, 0.5f}, mx[3] = {0.25f, 0.1f, 0.6f};
    // The box is 0.5 wide and 0.2 high on a screen that is 2 units across, so the fractions are
    // 0.25 and 0.1, and the larger one is the coverage.
    EXPECT_FLOAT_EQ(screen_coverage(mn, mx, mat4_identity()), 0.25f);
    Mat4f behind = mat4_identity();
    behind[15] = 0.0f;  // w = z: the corners at z <= 0.001 are behind the camera
    float mn2[3] = {-1, -1, -1}, mx2[3] = {1, 1, 1};
    // A box with corners behind the camera counts as full coverage instead of being divided by a w
    // that is not positive.
    EXPECT_EQ(screen_coverage(mn2, mx2, behind), 1.0f);
    std::vector<LodLevel> lods(1);
    lods[0].coverage_threshold = 0.5f;
    EXPECT_EQ(lod_select(lods, 1.0f, -1), -1) << "the base geometry unless a threshold exceeds 1";
    lods[0].coverage_threshold = 1.5f;
    EXPECT_EQ(lod_select(lods, 1.0f, -1), 0);
}

// The pool starts at 64 slots of 256 bytes, 16384 in all, and the 65th node doubles it. Bind
// groups refer to a particular buffer, so nodes that already had one need a new one as well.
TEST_F(ScenePrepare, UniformPoolGrowsAndRebuildsBindGroups) {
    Scene s = scene_create(false);
    prepare(s);
    EXPECT_EQ(s.uniform_pool_capacity, 64u) << "made even for an empty scene";
    EXPECT_EQ(s.uniform_pool.size(), 16384u);
    std::vector<double> nodes;
    for (int k = 0; k < 64; ++k) nodes.push_back(quad_node(s));
    prepare(s);
    // Holding this handle keeps the old group alive, so the later comparison cannot match a new
    // object by accident.
    gpu::BindGroup before = scene_node(s, nodes[0])->uniform_bind_group;
    ASSERT_TRUE(before);
    EXPECT_EQ(before.label(), "scene_node_uniform_bg");
    nodes.push_back(quad_node(s));
    prepare(s);
    EXPECT_EQ(s.uniform_pool_capacity, 128u);
    EXPECT_EQ(s.uniform_staging.size(), 128u * 256u);
    for (double h : nodes) EXPECT_TRUE(scene_node(s, h)->uniform_bind_group);
    EXPECT_FALSE(scene_node(s, nodes[0])->uniform_bind_group == before) << "rebuilt over the new pool";
    EXPECT_EQ(scene_node(s, nodes[64])->uniform_slot, 64u);
}

TEST_F(ScenePrepare, UniformBytesCarryNonFiniteOpacityAsOne) {
    Scene s = scene_create(false);
    double a = quad_node(s);
    double hidden = quad_node(s);
    NodeMaterialInputs m;
    m.opacity = std::nanf("");
    m.base_color[0] = 0.5f;
    scene_set_material(s, a, m);
    NodeFlags f;
    f.hidden = 1;
    scene_set_flags(s, hidden, f);
    Mat4f t = mat4_identity();
    t[12] = 0.125f;
    scene_set_transform(s, a, t);
    prepare(s);
    const SceneNode& n = *scene_node(s, a);
    // An assertion, because the copy below would read past the staging bytes if the slot did not
    // fit.
    ASSERT_GE(s.uniform_staging.size(), uint64_t(n.uniform_slot) * 256 + 224);
    Uniforms3D u;
    std::memcpy(&u, s.uniform_staging.data() + uint64_t(n.uniform_slot) * 256, sizeof u);
    EXPECT_EQ(u.model_tint[3], 1.0f);
    EXPECT_EQ(u.model_tint[0], 0.5f);
    EXPECT_EQ(u.model[12], 0.125f);
    EXPECT_EQ(n.prev_transform, t) << "motion history follows the written frame";
    EXPECT_EQ(scene_node(s, hidden)->uniform_slot_assigned, 1) << "hidden nodes still get uniforms";
}

// Copies out the uniform block last staged for a node. The node must exist and have been prepared,
// since its slot is used unchecked as an offset: slot 2 starts at byte 512. The const_cast serves
// a lookup that takes a mutable scene; nothing is written through it.
Uniforms3D staged(const Scene& s, double h) {
    Uniforms3D u;
    std::memcpy(&u, s.uniform_staging.data() + uint64_t(scene_node(const_cast<Scene&>(s), h)->uniform_slot) * 256,
                sizeof u);
    return u;
}

TEST_F(ScenePrepare, UnchangedFramesKeepTheirBytesAndChangesReachThem) {
    Scene s = scene_create(false);
    double h = quad_node(s);
    Mat4f vp = mat4_identity();
    prepare(s, nullptr, vp);
    Mat4f moved = mat4_identity();
    moved[12] = 0.5f;
    scene_node(s, h)->transform = moved;  // a direct write, without a setter
    prepare(s, nullptr, vp);
    EXPECT_EQ(staged(s, h).mvp[12], 0.5f);
    EXPECT_EQ(staged(s, h).prev_mvp[12], 0.0f) << "motion from the previous frame";
    // Nothing changed since the last call, yet the block must be written once more: if it were
    // skipped, the previous matrix would stay at 0 and the resting node would keep showing motion.
    prepare(s, nullptr, vp);
    EXPECT_EQ(staged(s, h).prev_mvp[12], 0.5f) << "the frame after the motion stops";

    NodeMaterialInputs m;
    m.base_color[1] = 0.25f;
    scene_set_material(s, h, m);
    prepare(s, nullptr, vp);
    EXPECT_EQ(staged(s, h).model_tint[1], 0.25f);
    // Another direct write. It must reach both the matrix and the bounds: a shift of 2 minus the
    // half size of 0.25 gives a minimum of 1.75.
    scene_node(s, h)->mesh_transform[13] = 2.0f;
    prepare(s, nullptr, vp);
    EXPECT_EQ(staged(s, h).model[13], 2.0f);
    EXPECT_EQ(scene_node(s, h)->world_bounds_min[1], 1.75f);
    Mat4f far = mat4_identity();
    far[12] = 10.0f;
    prepare(s, nullptr, far);
    // The camera shift of 10 adds to the 0.5 still in the node's transform.
    EXPECT_EQ(staged(s, h).mvp[12], 10.5f);
    EXPECT_EQ(scene_node(s, h)->in_frustum, 0) << "a camera change re-tests the frustum";
}

// A node that is left out keeps its old block. Comparing the camera with the previous frame alone
// would miss the change, because the camera has already settled when the node returns, so the
// stale matrix would survive.
TEST_F(ScenePrepare, ANodeSkippedWhileTheCameraMovedIsWrittenAgain) {
    Scene s = scene_create(false);
    double h = quad_node(s);
    prepare(s, nullptr, mat4_identity());
    Mat4f away = mat4_identity();
    away[12] = 10.0f;
    struct Case {
        const char* what;
        std::function<void()> skip, restore;
    };
    std::vector<Vertex3D> v;
    std::vector<uint32_t> i;
    scene_test::quad(0, 0, 0.25f, v, i);
    // The lambdas capture locals by reference, so v and i must outlive the loop. Visible = 0
    // leaves the node out, unlike hidden, which still gets uniforms.
    const Case cases[] = {
        {"invisible", [&] { scene_set_flags(s, h, NodeFlags{.visible = 0}); },
         [&] { scene_set_flags(s, h, NodeFlags{}); }},
        {"without geometry", [&] { scene_set_geometry(s, h, {}, {}); }, [&] { scene_set_geometry(s, h, v, i); }},
    };
    for (const Case& c : cases) {
        c.skip();
        prepare(s, nullptr, away);  // the camera moves and settles while the node is left out
        prepare(s, nullptr, away);
        c.restore();
        prepare(s, nullptr, away);
        EXPECT_EQ(staged(s, h).mvp[12], 10.0f) << c.what;
        EXPECT_EQ(scene_node(s, h)->in_frustum, 0) << c.what;
        // Brings the camera back to identity and lets it settle, so the next case starts from the
        // same state.
        prepare(s, nullptr, mat4_identity());
        prepare(s, nullptr, mat4_identity());
        EXPECT_EQ(staged(s, h).mvp[12], 0.0f) << c.what;
    }
}

// Spreads bad values over transform, vertices, opacity, cutoff and level threshold, and expects
// preparation to finish with both nodes given a slot and left at the base level.
TEST_F(ScenePrepare, NonFiniteInputsNeitherStopNorReachTheReplacedLanes) {
    Scene s = scene_create(false);
    const float nan = std::nanf("");
    double bad_transform = quad_node(s);
    Mat4f t = mat4_identity();
    t[12] = nan;
    t[0] = INFINITY;
    scene_set_transform(s, bad_transform, t);
    double bad_bounds = scene_insert_node(s);
    scene_set_geometry(
        s, bad_bounds,
        {scene_test::vertex(nan, 0, 0), scene_test::vertex(INFINITY, 1, 0), scene_test::vertex(0, nan, 0)}, {0, 1, 2});
    NodeMaterialInputs m;
    m.opacity = -INFINITY;
    m.alpha_cutoff = nan;
    m.alpha_mode = 1;
    scene_set_material(s, bad_bounds, m);
    scene_set_lods(s, bad_bounds,
                   {LodInput{.vertices = {scene_test::vertex(0, 0, 0)},
                             .indices = {0, 0, 0},
                             .uv1 = std::nullopt,
                             .shared_mesh = nullptr,
                             .coverage_threshold = nan}});
    // The second frame runs with the NaN transform as motion history, and NaN compares unequal
    // even to itself.
    for (int frame = 0; frame < 2; ++frame) prepare(s);
    for (double h : {bad_transform, bad_bounds}) {
        const SceneNode& n = *scene_node(s, h);
        EXPECT_EQ(n.uniform_slot_assigned, 1);
        float tint_w;
        // Byte 204 is the fourth lane of the tint, where opacity ends up.
        std::memcpy(&tint_w, s.uniform_staging.data() + uint64_t(n.uniform_slot) * 256 + 204, 4);
        EXPECT_TRUE(std::isfinite(tint_w));
        EXPECT_EQ(n.lod, -1);
    }
    EXPECT_EQ(material_factors_pack(*scene_node(s, bad_bounds)).metal_rough[3], 0.0f);
    const SceneNode& b = *scene_node(s, bad_bounds);
    // The x values are NaN, infinity and 0, so the minimum comes from the remaining numbers and is
    // 0.
    EXPECT_FALSE(std::isnan(b.local_bounds_min[0])) << "a NaN coordinate is passed over";
}

}  // namespace
}  // namespace alder
