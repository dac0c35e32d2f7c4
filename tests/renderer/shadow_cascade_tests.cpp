// Cascade fits, clipmap levels, caster keys and the caster selection steps and orderings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/renderer/shadows/cascades.hpp"
#include "engine/renderer/shadows/casters.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"

namespace alder {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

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

// World-to-view of a camera at `eye` turned by `yaw` around +y (0 looks along -z).
Mat4 camera_view(Vec3 eye, float yaw) {
    const float c = std::cos(yaw), s = std::sin(yaw);
    // Rotation R(-yaw) about y, then the translation.
    Mat4 m{c, 0, s, 0, 0, 1, 0, 0, -s, 0, c, 0, 0, 0, 0, 1};
    m[12] = -(c * eye[0] - s * eye[2]);
    m[13] = -eye[1];
    m[14] = -(s * eye[0] + c * eye[2]);
    return m;
}

bool bit_equal(const Mat4& a, const Mat4& b) { return std::memcmp(a.data(), b.data(), 64) == 0; }

bool finite(const Mat4& m) {
    for (float v : m)
        if (!std::isfinite(v)) return false;
    return true;
}

struct CascadeRig {
    ShadowResources s;
    Mat4 proj = perspective(0.9f, 1.5f, 0.1f, 500.0f);
    Vec3 light{0.3f, 1.0f, 0.2f};
    void fit(Vec3 eye, float yaw = 0.0f, std::optional<WorldBox> bounds = std::nullopt) {
        compute_cascade_vps(s, light, camera_view(eye, yaw), proj, 0.5f, 80.0f, bounds);
    }
};

TEST(ShadowCascades, SplitsOfTheExample) {
    const std::array<float, 3> sp = cascade_splits(0.5f, 80.0f);
    EXPECT_NEAR(sp[0], 14.857f, 5e-4f);
    EXPECT_NEAR(sp[1], 34.118f, 5e-4f);
    EXPECT_EQ(sp[2], 80.0f);
    CascadeRig rig;
    rig.fit({0, 2, 0});
    EXPECT_EQ(rig.s.splits, sp);
    for (const CascadeFitCache& c : rig.s.fit_caches) EXPECT_TRUE(c.valid);
}

TEST(ShadowCascades, RotationKeepsSizesAndSmallMovesKeepMatricesBitIdentical) {
    CascadeRig rig;
    rig.fit({0, 2, 0});
    std::array<float, 3> sizes;
    for (int i = 0; i < 3; ++i) sizes[i] = rig.s.fit_caches[i].half_size;
    const std::array<Mat4, 3> first = rig.s.cascade_vps;

    // Turning in place: the square sizes never change (whether or not a cascade re-fits).
    for (float yaw : {0.3f, 1.2f, 2.5f, -2.0f}) {
        rig.fit({0, 2, 0}, yaw);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.s.fit_caches[i].half_size, sizes[i]) << yaw;
    }

    // Back to the start, then a move of 2 cm: every matrix bit-identical to the first fit's
    // re-fit at the start.
    CascadeRig steady;
    steady.fit({0, 2, 0});
    const std::array<Mat4, 3> base = steady.s.cascade_vps;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(bit_equal(base[i], first[i]));
    steady.fit({0.02f, 2, 0.01f});
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(bit_equal(steady.s.cascade_vps[i], base[i])) << i;

    // A move of 2.5 along the light's right axis leaves cascade 0's square (margin about 2.2)
    // but not those of cascades 1 and 2 (about 4.7 and 11): only cascade 0 re-fits.
    const Vec3 right = light_axes(steady.light).right;
    steady.fit({2.5f * right[0], 2, 2.5f * right[2]});
    EXPECT_FALSE(bit_equal(steady.s.cascade_vps[0], base[0]));
    EXPECT_TRUE(bit_equal(steady.s.cascade_vps[1], base[1]));
    EXPECT_TRUE(bit_equal(steady.s.cascade_vps[2], base[2]));
}

TEST(ShadowCascades, LightChangeAndNoCacheSwitchInvalidate) {
    CascadeRig rig;
    rig.fit({0, 2, 0});
    const std::array<Mat4, 3> base = rig.s.cascade_vps;
    rig.light = {0.31f, 1.0f, 0.2f};
    rig.fit({0, 2, 0});
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(bit_equal(rig.s.cascade_vps[i], base[i])) << i;
    rig.s.cascade_cache_disabled = true;
    rig.s.depth_extents[0] = {50.0f, 50.0f};
    rig.fit({0, 2, 0});
    // Cleared, then re-fitted from zero: the smallest even extents above the radius.
    EXPECT_LT(rig.s.depth_extents[0][0], 50.0f);
}

TEST(ShadowCascades, UpVectorSwitchesNearTheVertical) {
    struct Case {
        Vec3 light;
        Vec3 up;
    };
    const Case cases[] = {
        {{0, 1, 0}, {1, 0, 0}},     {{0, -1, 0}, {1, 0, 0}}, {{0.1f, 1, 0}, {1, 0, 0}},  // |d.y| = 0.995
        {{0.15f, 1, 0}, {0, 1, 0}},                                                      // |d.y| = 0.989
        {{0, 0, 0}, {1, 0, 0}},                                                          // zero length: straight up
    };
    for (const Case& c : cases) {
        const LightAxes a = light_axes(c.light);
        EXPECT_EQ(a.up, c.up) << c.light[0] << "," << c.light[1];
        EXPECT_NEAR(a.right[0] * a.right[0] + a.right[1] * a.right[1] + a.right[2] * a.right[2], 1.0f, 1e-5f);
        CascadeRig rig;
        rig.light = c.light;
        rig.fit({0, 2, 0});
        for (const Mat4& m : rig.s.cascade_vps) EXPECT_TRUE(finite(m));
    }
}

TEST(ShadowCascades, DepthExtentHysteresis) {
    CascadeRig rig;
    rig.light = {0, 1, 0};
    rig.fit({0, 2, 0});
    const float rq = rig.s.fit_caches[2].half_size;
    const float e0 = rig.s.depth_extents[2][0];
    EXPECT_EQ(e0, 2.0f * std::ceil(rq * 0.5f));
    const Vec3 c = rig.s.fit_caches[2].centre;
    auto box_up_to = [&](float top) {
        return WorldBox{{c[0] - 1, c[1] - 1, c[2] - 1}, {c[0] + 1, c[1] + top, c[2] + 1}};
    };

    // Casters that reach 3 units above the cached reach: a re-fit raises E to an even number.
    rig.s.fit_caches[2].valid = false;
    rig.fit({0, 2, 0}, 0.0f, box_up_to(e0 + 3.0f));
    const float raised = rig.s.depth_extents[2][0];
    EXPECT_EQ(raised, 2.0f * std::ceil((e0 + 3.0f) * 0.5f));
    // Growing within E keeps it (and the cache, since the fit still holds).
    const Mat4 held = rig.s.cascade_vps[2];
    rig.fit({0, 2, 0}, 0.0f, box_up_to(raised - 0.5f));
    EXPECT_EQ(rig.s.depth_extents[2][0], raised);
    EXPECT_TRUE(bit_equal(rig.s.cascade_vps[2], held));
    // Shrinking by no more than 4 keeps E on a re-fit; by more, E drops to the need rounded up.
    rig.s.fit_caches[2].valid = false;
    rig.fit({0, 2, 0}, 0.0f, box_up_to(raised - 3.5f));
    EXPECT_EQ(rig.s.depth_extents[2][0], raised);
    rig.s.fit_caches[2].valid = false;
    rig.fit({0, 2, 0});
    EXPECT_EQ(rig.s.depth_extents[2][0], e0);
}

TEST(ShadowCascades, DegenerateLightAndCasterBoundsStayFinite) {
    CascadeRig rig;
    rig.light = {kNaN, 1.0f, 0.0f};
    const WorldBox broken{{kNaN, 0, 0}, {kInf, 1, 1}};
    for (int frame = 0; frame < 2; ++frame) {
        rig.fit({0, 2, 0}, 0.0f, broken);
        for (const Mat4& m : rig.s.cascade_vps) EXPECT_TRUE(finite(m));
        for (const auto& e : rig.s.depth_extents) EXPECT_TRUE(std::isfinite(e[0]) && std::isfinite(e[1]));
    }
    // A NaN direction never matches the stored one: the caches do not survive to the next frame.
    rig.fit({0, 2, 0});
    ASSERT_TRUE(rig.s.last_light_dir.has_value());
    EXPECT_TRUE(std::isnan((*rig.s.last_light_dir)[0]));
}

TEST(ShadowClipmap, LevelSizesOriginsAndDepth) {
    ClipmapContext ctx;
    ctx.radii = {10.0f, 0.2f, kNaN};
    ctx.right = {1, 0, 0};
    ctx.up = {0, 0, 1};
    ctx.forward = {0, 1, 0};
    ctx.camera = {-0.1f, 0.0f, 0.0f};
    const ClipmapLevel l0 = directional_clipmap_level(ctx, 0);
    EXPECT_FLOAT_EQ(l0.view_proj[0], 1.0f / 11.0f);  // h = 11
    EXPECT_EQ(l0.origin_x, -1);                      // floor(-0.1 / 0.6875)
    EXPECT_FLOAT_EQ(l0.view_proj[12], 0.6875f / 11.0f);
    EXPECT_FLOAT_EQ(directional_clipmap_level(ctx, 1).view_proj[0], 1.0f / 0.5625f);
    EXPECT_FLOAT_EQ(directional_clipmap_level(ctx, 2).view_proj[0], 1.0f / 0.5625f);  // NaN radius: 0.5

    // Casters 100.3 along +F from the depth centre: far' = 102; near keeps h = 11 rounded to 12.
    ctx.camera = {0, 0, 0};
    ctx.caster_bounds = WorldBox{{-1, 0.0f, -1}, {1, 100.3f, 1}};
    const ClipmapLevel deep = directional_clipmap_level(ctx, 0);
    EXPECT_FLOAT_EQ(deep.view_proj[6], -1.0f / (102.0f + 12.0f));
    EXPECT_FLOAT_EQ(deep.view_proj[14], 102.0f / (102.0f + 12.0f));
    // The 14-entry copy drops elements 12 and 13 only.
    EXPECT_EQ(deep.view_proj_no_xy[11], deep.view_proj[11]);
    EXPECT_EQ(deep.view_proj_no_xy[12], deep.view_proj[14]);
    EXPECT_EQ(deep.view_proj_no_xy[13], deep.view_proj[15]);

    // Moving by less than a page keeps the matrix; a non-finite camera gives origin 0.
    ctx.caster_bounds.reset();
    ClipmapContext moved = ctx;
    ctx.camera = {0.3f, 0, 0.2f};
    moved.camera = {0.1f, 0, 0.1f};
    EXPECT_TRUE(bit_equal(directional_clipmap_level(ctx, 0).view_proj, directional_clipmap_level(moved, 0).view_proj));
    ctx.camera = {kInf, kNaN, 0};
    EXPECT_EQ(directional_clipmap_level(ctx, 0).origin_x, 0);
    EXPECT_EQ(directional_clipmap_level(ctx, 0).origin_y, 0);
    EXPECT_DEATH(directional_clipmap_level(ctx, 3), "index out of bounds");
}

TEST(ShadowCasterKeys, KeyCoversKindValuesAndEveryMatrixElement) {
    Mat4 m = mat4_identity();
    m[13] = 2.0f;
    const uint64_t k = shadow_caster_cache_key(0, 7, 36, m);
    EXPECT_EQ(k, shadow_caster_cache_key(0, 7, 36, m));
    EXPECT_NE(k, shadow_caster_cache_key(1, 7, 36, m));
    EXPECT_NE(k, shadow_caster_cache_key(0, 8, 36, m));
    EXPECT_NE(k, shadow_caster_cache_key(0, 7, 37, m));
    EXPECT_NE(k, shadow_caster_cache_key(0, 7ull << 40, 36, m));
    for (int i = 0; i < 16; ++i) {
        Mat4 n = m;
        n[i] += 0.5f;
        EXPECT_NE(k, shadow_caster_cache_key(0, 7, 36, n)) << i;
    }
    // FNV-1a of 81 zero bytes apart from the identity's ones, computed independently.
    uint64_t h = 0xcbf29ce484222325ull;
    uint8_t bytes[81] = {};
    const Mat4 id = mat4_identity();
    std::memcpy(bytes + 17, id.data(), 64);
    for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    EXPECT_EQ(shadow_caster_cache_key(0, 0, 0, id), h);
}

// ---- selection steps ----

ShadowCaster caster(float x, bool dynamic = false, bool skinned = false, float wind = 0.0f) {
    ShadowCaster c;
    c.bounds_min[0] = x - 0.5f, c.bounds_min[1] = -0.5f, c.bounds_min[2] = -0.5f;
    c.bounds_max[0] = x + 0.5f, c.bounds_max[1] = 0.5f, c.bounds_max[2] = 0.5f;
    c.dynamic = dynamic;
    c.skinned = skinned;
    c.wind_amount = wind;
    return c;
}

// The box x, y, z in [-1, 1].
Frustum unit_frustum() {
    Mat4 m = mat4_identity();
    m[10] = 0.5f;
    m[14] = 0.5f;
    return frustum_from_view_proj(m);
}

TEST(ShadowCasterFilters, VisibilityAndBoxes) {
    const Frustum f = unit_frustum();
    std::vector<ShadowCaster> cs = {caster(0), caster(5), caster(0, true), caster(5, true), caster(0)};
    cs[1].bounds_min[0] = 9.0f;  // inverted in x: no bounds, visible whatever the frustum
    // All-NaN bounds: "has bounds" (NaN is not greater) and every corner is outside: culled.
    for (int a = 0; a < 3; ++a) cs[4].bounds_min[a] = cs[4].bounds_max[a] = kNaN;
    const std::vector<uint64_t> all = {0, 1, 2, 3, 4};
    EXPECT_EQ(dynamic_casters(all, cs), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(visible_dynamic_casters(all, cs, f), (std::vector<uint64_t>{2}));
    EXPECT_EQ(first_static_casters(all, cs, 2), (std::vector<uint64_t>{0, 1}));
    EXPECT_TRUE(first_static_casters(all, cs, 0).empty());
    std::vector<uint64_t> out = {99};
    append_visible_static_casters(out, all, cs, f, 5);
    EXPECT_EQ(out, (std::vector<uint64_t>{99, 0, 1}));
    EXPECT_EQ(visible_caster_positions(cs, 10, f), (std::vector<uint64_t>{10, 11, 12}));
    EXPECT_EQ(dynamic_caster_boxes(cs).size(), 2u);

    std::vector<WorldBox> boxes;
    collect_visible_box(boxes, f, {{0, 0, 0}, {1, 1, 1}});
    collect_visible_box(boxes, f, {{0, 0, 0}, {kInf, 1, 1}});  // infinite: dropped though visible
    collect_visible_box(boxes, f, {{1, 0, 0}, {0, 1, 1}});     // inverted: dropped
    collect_visible_box(boxes, f, {{5, 5, 5}, {6, 6, 6}});     // culled
    EXPECT_EQ(boxes.size(), 1u);
}

TEST(ShadowCasterFilters, DrawOrderGroupsSkinnedPlainThenWind) {
    // (plain, skinned, foliage, plain) gives (skinned, plain, plain, foliage).
    std::vector<ShadowCaster> cs = {caster(0), caster(0, true, true), caster(0, true, false, 0.5f), caster(0)};
    cs[3].wind_amount = kNaN;  // NaN wind counts as still
    std::vector<uint64_t> order = {0, 1, 2, 3};
    caster_draw_order(order, cs);
    EXPECT_EQ(order, (std::vector<uint64_t>{1, 0, 3, 2}));
}

ShadowLocalLight light(float x, float range, float intensity, uint16_t index, uint32_t kind = 0) {
    ShadowLocalLight l;
    l.kind = kind;
    l.position[0] = x;
    l.range = range;
    l.intensity = intensity;
    l.light_index = index;
    return l;
}

TEST(ShadowCasterFilters, LocalLightSelectionAndOrder) {
    const Frustum f = unit_frustum();
    const std::vector<ShadowLocalLight> lights = {light(0, 1, 1, 0, 2), light(0, 1, 1, 1, 1), light(20, 1, 1, 2)};
    const std::vector<ShadowLocalLight> seen = visible_shadow_local_lights(lights, f);
    ASSERT_EQ(seen.size(), 1u);  // kind 2 never, the far one is culled
    EXPECT_EQ(seen[0].light_index, 1);

    // Same surface distance 4: larger intensity x range^2 first, then the lower index; the
    // camera inside a sphere sorts first; NaN distances sort by sign at the ends.
    std::vector<ShadowLocalLight> l = {light(6, 2, 1, 5), light(6, 2, 1, 3),    light(7, 3, 1, 4),
                                       light(1, 2, 1, 9), light(kNaN, 1, 1, 7), light(-kNaN, 1, 1, 8)};
    local_light_shadow_order(l, {0, 0, 0});
    std::vector<uint16_t> got;
    for (const auto& x : l) got.push_back(x.light_index);
    EXPECT_EQ(got, (std::vector<uint16_t>{8, 9, 4, 3, 5, 7}));
}

TEST(ShadowCasterFilters, TotalOrderKeys) {
    const float vals[] = {-kNaN, -kInf, -1.0f, -0.0f, 0.0f, 1.0f, kInf, kNaN};
    for (size_t i = 0; i + 1 < std::size(vals); ++i)
        EXPECT_LT(float_total_order_key(vals[i]), float_total_order_key(vals[i + 1])) << i;
}

}  // namespace
}  // namespace alder
