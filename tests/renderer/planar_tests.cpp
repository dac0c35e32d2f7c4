// Planar reflection probes: the mirror and oblique-clip matrices, the probe's draw list and its
// slot limit, the reflect shader, and probes rendered in the demo scene.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/passes/planar_pass.hpp"
#include "scene_demo_frame.hpp"

namespace alder {
namespace {

std::array<float, 4> apply(const Mat4& m, std::array<float, 4> v) {
    std::array<float, 4> o{0, 0, 0, 0};
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) o[row] += m[col * 4 + row] * v[col];
    return o;
}

float ndc_depth(const Mat4& m, std::array<float, 3> p) {
    const auto c = apply(m, {p[0], p[1], p[2], 1.0f});
    return c[2] / c[3];
}

TEST(PlanarMath, MirrorMapsPointsAcrossThePlaneForAnyNormalLength) {
    const Mat4 id = mat4_identity();
    struct Case {
        float h;
        std::array<float, 3> normal;
        std::array<float, 3> point, expected;
    };
    const Case cases[] = {
        {2.0f, {0, 1, 0}, {3, 3, -1}, {3, 1, -1}},  // y = h + 1 maps to h - 1
        {2.0f, {0, 7, 0}, {3, 3, -1}, {3, 1, -1}},  // the length does not matter
        {2.0f, {0, 0, 0}, {3, 3, -1}, {3, 1, -1}},  // a zero normal acts as (0, 1, 0)
        {-0.5f, {0, 1, 0}, {0, 0.5f, 0}, {0, -1.5f, 0}},
        {1.0f, {1, 1, 0}, {0, 1, 0}, {0, 1, 0}},   // (0, h, 0) lies on every plane of the probe
        {1.0f, {1, 1, 0}, {1, 2, 0}, {-1, 0, 0}},  // x + y = 1: (1, 2) and (-1, 0) mirror each other
    };
    for (const Case& c : cases) {
        const Mat4 m = view_reflect_across_plane(id, c.h, c.normal);
        const auto out = apply(m, {c.point[0], c.point[1], c.point[2], 1.0f});
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(out[a], c.expected[a], 1e-5f) << "h " << c.h << " normal (" << c.normal[0] << ", "
                                                      << c.normal[1] << ", " << c.normal[2] << ") axis " << a;
        EXPECT_NEAR(out[3], 1.0f, 1e-6f);
    }
    // The mirror applies after the view: V x R.
    Mat4 view = mat4_identity();
    view[12] = 5.0f;
    const auto moved = apply(view_reflect_across_plane(view, 2.0f, {0, 1, 0}), {0, 3, 0, 1});
    EXPECT_NEAR(moved[0], 5.0f, 1e-6f);
    EXPECT_NEAR(moved[1], 1.0f, 1e-6f);
}

TEST(PlanarMath, ReflectedCameraPositionTreatsAZeroNormalAsUp) {
    const Mat4 proj = demo::perspective(1.0f, 1.0f, 0.1f, 100.0f);
    for (const auto& normal : {std::array<float, 3>{0, 0, 0}, std::array<float, 3>{0, 3, 0}}) {
        const PlanarCamera cam = planar_camera(mat4_identity(), proj, {1, 5, 2}, 1.0f, normal);
        EXPECT_NEAR(cam.position[0], 1.0f, 1e-6f);
        EXPECT_NEAR(cam.position[1], -3.0f, 1e-5f);
        EXPECT_NEAR(cam.position[2], 2.0f, 1e-6f);
        // The clip plane uses the unit normal: y - 1 = 0, mirrored into view space.
        EXPECT_TRUE(std::isfinite(cam.clip_plane[0] + cam.clip_plane[1] + cam.clip_plane[2] + cam.clip_plane[3]));
        EXPECT_NEAR(std::hypot(cam.clip_plane[0], cam.clip_plane[1], cam.clip_plane[2]), 1.0f, 1e-5f);
    }
}

TEST(PlanarMath, ObliqueClipPutsTheNearPlaneOnTheMirror) {
    const Mat4 proj = demo::perspective(1.0f, 4.0f / 3.0f, 0.1f, 500.0f);
    demo::OrbitCamera orbit;
    const Mat4 view = demo::orbit_view(orbit);
    const Mat4 world = mat4_inverse(view);
    const PlanarCamera cam = planar_camera(view, proj, {world[12], world[13], world[14]}, 0.25f, {0, 1, 0});
    // Points on the mirror plane that the mirrored camera sees have depth 0; above it, inside
    // (0, 1]; below it (behind the mirror), negative.
    for (const auto& xz : {std::array<float, 2>{0, 0}, std::array<float, 2>{-3, 1}, std::array<float, 2>{2, -4}}) {
        EXPECT_NEAR(ndc_depth(cam.view_proj, {xz[0], 0.25f, xz[1]}), 0.0f, 1e-4f) << xz[0] << ", " << xz[1];
        const float above = ndc_depth(cam.view_proj, {xz[0], 0.75f, xz[1]});
        EXPECT_GT(above, 0.0f);
        EXPECT_LE(above, 1.0f);
        EXPECT_LT(ndc_depth(cam.view_proj, {xz[0], -0.25f, xz[1]}), 0.0f);
    }
    // The other rows are untouched.
    for (int col = 0; col < 4; ++col)
        for (int row : {0, 1, 3}) EXPECT_EQ(cam.projection[col * 4 + row], proj[col * 4 + row]);
}

TEST(PlanarMath, ObliqueClipLeavesTheProjectionWhenThePlaneMissesTheFarCorner) {
    const Mat4 proj = demo::perspective(1.0f, 1.0f, 0.1f, 100.0f);
    // q for non-negative c.x and c.y; a plane with c . q = 0 and those signs.
    const auto q = apply(mat4_inverse(proj), {1, 1, 1, 1});
    const float a = 0.5f, b = 0.25f;
    const std::array<float, 4> c{a, b, -(a * q[0] + b * q[1]) / q[2], 0.0f};
    EXPECT_EQ(projection_oblique_clip(proj, c), proj);
    EXPECT_EQ(projection_oblique_clip(proj, {0, 0, 0, 0}), proj);
    EXPECT_NE(projection_oblique_clip(proj, {0, 1, 0, 1}), proj);
}

TEST(PlanarMath, TargetsAreHalfTheRenderSizeRoundedUp) {
    EXPECT_EQ(planar_target_size(800, 600), (std::array<uint32_t, 2>{400, 300}));
    EXPECT_EQ(planar_target_size(255, 1), (std::array<uint32_t, 2>{128, 1}));
    EXPECT_EQ(planar_target_size(0, 0), (std::array<uint32_t, 2>{1, 1}));
}

// Clip space [-1, 1] x [-1, 1] x [0, 1] is the probe's view under an identity view-projection.
Mat4 translated(float x, float y, float z) {
    Mat4 m = mat4_identity();
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

PlanarDrawItem item_at(float x) {
    PlanarDrawItem it;
    it.model = translated(x, 0, 0.5f);
    it.index_count = 3;
    for (int a = 0; a < 3; ++a) {
        it.world_min[a] = (a == 0 ? x : a == 2 ? 0.5f : 0.0f) - 0.1f;
        it.world_max[a] = (a == 0 ? x : a == 2 ? 0.5f : 0.0f) + 0.1f;
    }
    it.tint[0] = x;
    return it;
}

TEST(PlanarDrawList, ModelsFirstCulledByTheProbeFrustumAndCappedAt1024Slots) {
    ModelPrimitiveMap primitives;
    auto prim = [](float lo, float hi, uint8_t alpha_mode) {
        ModelPrimitive p;
        for (int a = 0; a < 3; ++a) {
            p.local_min[a] = lo;
            p.local_max[a] = hi;
        }
        p.alpha_mode = alpha_mode;
        p.index_count = 6;
        return p;
    };
    primitives[1] = std::vector<ModelPrimitive>{prim(-0.1f, 0.1f, 0)};
    primitives[2] = std::vector<ModelPrimitive>{prim(1.0f, -1.0f, 0)};  // inverted box
    primitives[3] = std::vector<ModelPrimitive>{prim(-0.1f, 0.1f, 2)};  // blended
    auto model = [](uint64_t key, float x, uint8_t skinned = 0) {
        CachedModel m;
        m.mesh_key = key;
        m.transform = translated(x, 0, 0.5f);
        m.skinned = skinned;
        return m;
    };
    const std::vector<CachedModel> models = {model(1, 0.0f),  model(1, 9.0f),     // in view, culled
                                             model(2, 50.0f),                     // inverted: drawn
                                             model(3, 0.0f),  model(1, 0.0f, 1),  // blended, skinned
                                             model(7, 0.0f)};                     // no primitive
    std::vector<PlanarDrawItem> items;
    for (int i = 0; i < 1100; ++i) items.push_back(item_at(i == 5 ? 9.0f : 0.5f * float(i % 3) - 0.5f));
    const Mat4 vp = mat4_identity();
    const PlanarDraws d = planar_draws_build(models, primitives, items, 0, vp);

    ASSERT_EQ(d.models.size(), 2u);
    EXPECT_EQ(d.models[0].mesh_key, 1u);
    EXPECT_EQ(d.models[0].slot, 0u);
    EXPECT_EQ(d.models[1].mesh_key, 2u);
    EXPECT_EQ(d.models[1].slot, 1u);
    ASSERT_EQ(d.nodes.size(), 1022u);
    EXPECT_EQ(d.nodes.front().item, 0u);
    EXPECT_EQ(d.nodes.front().slot, 2u);
    EXPECT_EQ(d.nodes[5].item, 6u);  // item 5 is culled
    EXPECT_EQ(d.nodes.back().item, 1022u);
    EXPECT_EQ(d.nodes.back().slot, 1023u);
    EXPECT_EQ(d.dropped, 1100u - 1u - 1022u);
    ASSERT_EQ(d.slots.size(), 1024u * kPlanarSlotBytes);
    // A slot holds mvp = VP x model, the model and the tint.
    Mat4 mvp, m;
    float tint[4];
    const uint8_t* s = d.slots.data() + 1023 * kPlanarSlotBytes;
    std::memcpy(mvp.data(), s, 64);
    std::memcpy(m.data(), s + 64, 64);
    std::memcpy(tint, s + 128, 16);
    EXPECT_EQ(m, items[1022].model);
    EXPECT_EQ(mvp, mat4_mul(vp, items[1022].model));
    EXPECT_EQ(tint[0], items[1022].tint[0]);
    for (size_t b = 144; b < kPlanarSlotBytes; ++b) ASSERT_EQ(s[b], 0) << b;

    // Transmissive primitives leave the probe only while imported refraction takes them.
    ModelPrimitiveMap glass;
    ModelPrimitive g = prim(-0.1f, 0.1f, 0);
    g.transmission_enabled = 1;
    g.transmission_factor = 0.5f;
    glass[1] = std::vector<ModelPrimitive>{g};
    EXPECT_EQ(planar_draws_build({model(1, 0.0f)}, glass, {}, 1, vp).models.size(), 0u);
    EXPECT_EQ(planar_draws_build({model(1, 0.0f)}, glass, {}, 0, vp).models.size(), 1u);
}

TEST(PlanarDrawList, ABoxWithoutAnOrderedXIsDrawnAndNothingVisibleGivesNoSlots) {
    PlanarDrawItem nan_item = item_at(30.0f);
    nan_item.world_min[0] = std::nanf("");
    const PlanarDraws d = planar_draws_build({}, {}, {nan_item, item_at(30.0f)}, 0, mat4_identity());
    ASSERT_EQ(d.nodes.size(), 1u);
    EXPECT_EQ(d.nodes[0].item, 0u);
    EXPECT_TRUE(planar_draws_build({}, {}, {item_at(30.0f)}, 0, mat4_identity()).slots.empty());
}

}  // namespace
}  // namespace alder
