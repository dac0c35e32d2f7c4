// Shapes: validation, bounds, volumes, composition and reference counting.
#include <string>

#include "fixture.hpp"

namespace {

using namespace physics_test;

struct Bounds {
    float lo[3], hi[3];
};
Bounds bounds(const PhysicsShape* s) {
    Bounds b;
    alder_jolt_shape_local_bounds(s, b.lo, b.hi);
    return b;
}
// Compares the corners one component at a time with non-fatal checks, so a failure reports each
// component that is off rather than only the first.
void expect_bounds(const PhysicsShape* s, Vec lo, Vec hi, float tol = 1e-4f) {
    Bounds b = bounds(s);
    EXPECT_NEAR(b.lo[0], lo.x, tol);
    EXPECT_NEAR(b.lo[1], lo.y, tol);
    EXPECT_NEAR(b.lo[2], lo.z, tol);
    EXPECT_NEAR(b.hi[0], hi.x, tol);
    EXPECT_NEAR(b.hi[1], hi.y, tol);
    EXPECT_NEAR(b.hi[2], hi.z, tol);
}

TEST(PhysicsShape, BoxBoundsAndVolume) {
    const float h[3] = {1, 2, 3};
    // The second argument rounds the edges inward. The bounds stay at the half extents and the
    // volume stays that of the sharp box, 8 * 1 * 2 * 3 = 48.
    PhysicsShape* s = alder_jolt_shape_box(h, 0.05f);
    ASSERT_NE(s, nullptr);
    expect_bounds(s, {-1, -2, -3}, {1, 2, 3});
    EXPECT_FLOAT_EQ(alder_jolt_shape_volume(s), 48.0f);
    alder_jolt_shape_release(s);
}

// Each builder answers null for input it can't use, so a caller has to test the result before
// using it. Nothing is created here, and so nothing is released.
TEST(PhysicsShape, InvalidArgumentsGiveNull) {
    const float h[3] = {1, 2, 3};
    const float neg[3] = {-1, 2, 3};
    const float nan3[3] = {1, NAN, 1};
    EXPECT_EQ(alder_jolt_shape_box(h, 1.5f), nullptr);  // radius above a half extent
    EXPECT_EQ(alder_jolt_shape_box(h, -0.1f), nullptr);
    EXPECT_EQ(alder_jolt_shape_box(neg, 0), nullptr);
    EXPECT_EQ(alder_jolt_shape_box(nan3, 0), nullptr);
    EXPECT_EQ(alder_jolt_shape_box(nullptr, 0), nullptr);
    EXPECT_EQ(alder_jolt_shape_sphere(0), nullptr);
    EXPECT_EQ(alder_jolt_shape_sphere(-1), nullptr);
    EXPECT_EQ(alder_jolt_shape_sphere(NAN), nullptr);
    EXPECT_EQ(alder_jolt_shape_capsule(1, 0), nullptr);
    // The rounding radius of 2 is larger than both the half height and the radius, the same rule
    // as for the box above.
    EXPECT_EQ(alder_jolt_shape_cylinder(1, 1, 2), nullptr);
    EXPECT_EQ(alder_jolt_shape_cylinder(1, INFINITY, 0), nullptr);
    const float two[6] = {0, 0, 0, 1, 0, 0};
    EXPECT_EQ(alder_jolt_shape_convex_hull(two, 2, 0), nullptr);
    // Four points are enough in number, but they all lie in the plane z = 0 and enclose no volume.
    const float flat[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    EXPECT_EQ(alder_jolt_shape_convex_hull(flat, 4, 0), nullptr);
    EXPECT_EQ(alder_jolt_shape_convex_hull(nullptr, 4, 0), nullptr);
    const float tri[9] = {0, 0, 0, 1, 0, 0, 0, 0, 1};
    const uint32_t idx[3] = {0, 1, 2};
    const uint32_t out_of_range[3] = {0, 1, 3};
    // The indices are valid, but a triangle count of zero leaves the mesh empty.
    EXPECT_EQ(alder_jolt_shape_mesh(tri, 3, idx, 0), nullptr);
    // Three vertices allow the indices 0 to 2, so index 3 would read past the end of the array.
    EXPECT_EQ(alder_jolt_shape_mesh(tri, 3, out_of_range, 1), nullptr);
    // Vertex 1 appears twice, so the triangle has no area. Once it is dropped no triangle remains,
    // and an empty mesh is refused.
    const uint32_t degenerate[3] = {0, 1, 1};
    EXPECT_EQ(alder_jolt_shape_mesh(tri, 3, degenerate, 1), nullptr);
    const float samples[4] = {0, 0, 0, 0};
    const float zero[3] = {0, 0, 0}, one[3] = {1, 1, 1};
    // One sample per side forms no cell, so there is no surface to build.
    EXPECT_EQ(alder_jolt_shape_height_field(samples, 1, zero, one, 0), nullptr);
    EXPECT_EQ(alder_jolt_shape_scaled(nullptr, one), nullptr);
    EXPECT_EQ(alder_jolt_shape_offset_center_of_mass(nullptr, zero), nullptr);
    EXPECT_EQ(alder_jolt_shape_volume(nullptr), 0.0f);
}

TEST(PhysicsShape, TetrahedronHullHasItsVolumeAndBounds) {
    const float pts[12] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    PhysicsShape* s = alder_jolt_shape_convex_hull(pts, 4, 0.0f);
    ASSERT_NE(s, nullptr);
    // A third of the base area times the height: 1 / 3 * 1 / 2 * 1 = 1 / 6.
    EXPECT_NEAR(alder_jolt_shape_volume(s), 1.0f / 6.0f, 1e-5f);
    // The bounds are in the coordinates of the given points. Measured from the centre of mass at
    // (0.25, 0.25, 0.25), the low corner would be -0.25 instead of 0.
    expect_bounds(s, {0, 0, 0}, {1, 1, 1});
    // The rounded hull keeps the points' bounds.
    PhysicsShape* r = alder_jolt_shape_convex_hull(pts, 4, 0.05f);
    ASSERT_NE(r, nullptr);
    expect_bounds(r, {0, 0, 0}, {1, 1, 1});
    alder_jolt_shape_release(r);
    alder_jolt_shape_release(s);
}

TEST(PhysicsShape, PrimitiveVolumes) {
    PhysicsShape* sphere = alder_jolt_shape_sphere(2);
    PhysicsShape* capsule = alder_jolt_shape_capsule(1, 0.5f);
    PhysicsShape* cylinder = alder_jolt_shape_cylinder(1, 0.5f, 0.05f);
    const float pi = 3.14159265f;
    EXPECT_NEAR(alder_jolt_shape_volume(sphere), 4.0f / 3.0f * pi * 8, 1e-3f);
    // The first argument is half the height of the straight part, without the caps: a cylinder of
    // height 2 and radius 0.5, plus one full sphere made of the two caps. The same rule puts the
    // ends at y = 1 + 0.5 = 1.5 in the bounds below.
    EXPECT_NEAR(alder_jolt_shape_volume(capsule), pi * 0.25f * 2 + 4.0f / 3.0f * pi * 0.125f, 1e-4f);
    // The rounding of 0.05 isn't taken off the volume, which is that of the sharp cylinder.
    EXPECT_NEAR(alder_jolt_shape_volume(cylinder), pi * 0.25f * 2, 1e-4f);
    expect_bounds(capsule, {-0.5f, -1.5f, -0.5f}, {0.5f, 1.5f, 0.5f});
    for (PhysicsShape* s : {sphere, capsule, cylinder}) alder_jolt_shape_release(s);
}

TEST(PhysicsShape, CompoundWithANullChildIsNull) {
    const float h[3] = {0.5f, 0.5f, 0.5f};
    PhysicsShape* b = alder_jolt_shape_box(h, 0);
    PhysicsShape* kids[2] = {b, nullptr};
    // Seven floats for each child: a position, then a quaternion with w last. The second child
    // sits at x = 2.
    const float places[14] = {0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 1};
    // One null child refuses the whole compound; it isn't built from the remaining ones.
    EXPECT_EQ(alder_jolt_shape_static_compound(kids, places, 2), nullptr);
    // The same shape may be used for several children, as the placements tell them apart.
    kids[1] = b;
    PhysicsShape* c = alder_jolt_shape_static_compound(kids, places, 2);
    ASSERT_NE(c, nullptr);
    // The first cube spans -0.5 to 0.5 in x and the second 1.5 to 2.5. The gap between them counts
    // toward the bounds but not toward the volume, which is two unit cubes.
    expect_bounds(c, {-0.5f, -0.5f, -0.5f}, {2.5f, 0.5f, 0.5f});
    EXPECT_FLOAT_EQ(alder_jolt_shape_volume(c), 2.0f);
    alder_jolt_shape_release(b);  // the compound keeps its children
    expect_bounds(c, {-0.5f, -0.5f, -0.5f}, {2.5f, 0.5f, 0.5f});
    alder_jolt_shape_release(c);
}

TEST(PhysicsShape, ScaledAndOffsetShapesKeepTheirBounds) {
    const float h[3] = {1, 2, 3};
    PhysicsShape* b = alder_jolt_shape_box(h, 0.05f);
    // The negative z factor mirrors the box. The bounds still come out with low below high, 3 *
    // 0.5 = 1.5 on either side, and the volume uses the factor's size: 48 * 2 * 1 * 0.5 = 48.
    const float sc[3] = {2, 1, -0.5f};
    PhysicsShape* scaled = alder_jolt_shape_scaled(b, sc);
    ASSERT_NE(scaled, nullptr);
    expect_bounds(scaled, {-2, -2, -1.5f}, {2, 2, 1.5f});
    EXPECT_FLOAT_EQ(alder_jolt_shape_volume(scaled), 48.0f);
    const float off[3] = {0.5f, -1, 0};
    // Moving the centre of mass changes how a body balances, not where the surface is, so the
    // bounds stay in the box's own coordinates.
    PhysicsShape* shifted = alder_jolt_shape_offset_center_of_mass(b, off);
    ASSERT_NE(shifted, nullptr);
    expect_bounds(shifted, {-1, -2, -3}, {1, 2, 3});
    EXPECT_FLOAT_EQ(alder_jolt_shape_volume(shifted), 48.0f);
    // A compound scales its placements and its children.
    PhysicsShape* kids[2] = {b, b};
    const float places[14] = {0, 0, 0, 0, 0, 0, 1, 3, 0, 0, 0, 0, 0, 1};
    PhysicsShape* pair = alder_jolt_shape_static_compound(kids, places, 2);
    const float sx[3] = {2, 1, 1};
    PhysicsShape* wide = alder_jolt_shape_scaled(pair, sx);
    ASSERT_NE(wide, nullptr);
    // Unscaled, the pair spans x from -1 to 3 + 1 = 4. Doubling gives -2 to 8, which holds only if
    // the placement at 3 is scaled to 6 along with the boxes. The volume is 2 * 48 * 2 = 192.
    expect_bounds(wide, {-2, -2, -3}, {8, 2, 3});
    EXPECT_FLOAT_EQ(alder_jolt_shape_volume(wide), 192.0f);
    alder_jolt_shape_release(wide);
    alder_jolt_shape_release(pair);
    // A sphere cannot be scaled unevenly.
    PhysicsShape* s = alder_jolt_shape_sphere(1);
    EXPECT_EQ(alder_jolt_shape_scaled(s, sc), nullptr);
    // Each shape made by a builder is released once by its caller, including b, which the scaled
    // and shifted shapes were built from.
    for (PhysicsShape* x : {b, scaled, shifted, s}) alder_jolt_shape_release(x);
}

TEST(PhysicsShape, LocalBoundsOfNullAndOneOutput) {
    // The sevens show that the call writes zeros for a null shape rather than leaving the outputs
    // as they were.
    float lo[3] = {7, 7, 7}, hi[3] = {7, 7, 7};
    alder_jolt_shape_local_bounds(nullptr, lo, hi);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lo[i], 0);
        EXPECT_EQ(hi[i], 0);
    }
    PhysicsShape* s = alder_jolt_shape_sphere(1);
    hi[0] = 7;
    // Either output may be null; the other one is still filled in.
    alder_jolt_shape_local_bounds(s, nullptr, hi);
    EXPECT_EQ(hi[0], 1);
    alder_jolt_shape_release(s);
}

TEST(PhysicsShape, MeshDropsDegenerateAndDuplicateTriangles) {
    const float v[12] = {0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 1};
    // The second triangle is the first with its corners rotated, and the third names vertex 1
    // twice. That leaves (0, 2, 1) and (1, 2, 3), which together cover the unit square.
    const uint32_t idx[12] = {0, 2, 1, 2, 1, 0, 1, 1, 3, 1, 2, 3};
    PhysicsShape* m = alder_jolt_shape_mesh(v, 4, idx, 4);
    ASSERT_NE(m, nullptr);
    expect_bounds(m, {0, 0, 0}, {1, 0, 1});
    // A mesh is a surface and not a solid, so its volume is reported as 0.
    EXPECT_EQ(alder_jolt_shape_volume(m), 0.0f);
    alder_jolt_shape_release(m);
}

TEST(PhysicsShape, HeightFieldBoundsFollowOffsetAndScale) {
    const float samples[9] = {0, 1, 0, 1, 2, 1, 0, 1, 0};
    const float off[3] = {-1, 0, -1}, sc[3] = {1, 0.5f, 1};
    PhysicsShape* h = alder_jolt_shape_height_field(samples, 3, off, sc, 0);
    ASSERT_NE(h, nullptr);
    // Sample i lies at offset + i * scale, so three samples per side run from -1 to -1 + 2 * 1 =
    // 1. The heights 0 to 2 are halved to 0 to 1.
    expect_bounds(h, {-1, 0, -1}, {1, 1, 1});
    alder_jolt_shape_release(h);
}

using ShapeInWorldTest = WorldTest;

TEST(PhysicsShape, HeightFieldRefusesMoreSamplesThanItsBound) {
    const float zero[3] = {0, 0, 0}, one[3] = {1, 1, 1};
    const uint32_t bound = 4096;
    // The buffer really holds 4097 * 4097 samples, so the refusal has to come from the count and
    // not from missing data.
    std::vector<float> samples(size_t(bound + 1) * (bound + 1), 0.0f);
    // Capturing has to start before the call. The refusal must write exactly one line to stderr,
    // and that line has to name the limit.
    testing::internal::CaptureStderr();
    EXPECT_EQ(alder_jolt_shape_height_field(samples.data(), bound + 1, zero, one, 0), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("4096"), std::string::npos) << err;
    // The same buffer with 64 samples per side is accepted, so the refusal above was about the
    // size alone.
    PhysicsShape* s = alder_jolt_shape_height_field(samples.data(), 64, zero, one, 0);
    EXPECT_NE(s, nullptr);
    alder_jolt_shape_release(s);
}

TEST_F(ShapeInWorldTest, ReleasingAShapeKeepsTheBodysShape) {
    const float h[3] = {0.5f, 0.5f, 0.5f};
    PhysicsShape* b = alder_jolt_shape_box(h, 0.05f);
    floor();
    uint64_t body = add(b, body_desc(2, 0, 2, 0));
    // Released while the body is still falling, so the steps that follow depend on the body
    // holding its own reference.
    alder_jolt_shape_release(b);
    step(120);
    EXPECT_NEAR(position(body).y, 0.5f, 0.05f);  // still a half-metre box resting on the floor
}

TEST_F(ShapeInWorldTest, HeightFieldAndMeshHoldBodiesUp) {
    const float samples[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    const float off[3] = {-5, 0, -5}, sc[3] = {5, 1, 5};
    const float v[12] = {-5, 0, -5, 5, 0, -5, -5, 0, 5, 5, 0, 5};
    // Both triangles wind so that their normals point up, toward the falling balls: for (0, 2, 1),
    // the edges (0, 0, 10) and (10, 0, 0) have the cross product (0, 100, 0). Keep this winding if
    // the indices change.
    const uint32_t idx[6] = {0, 2, 1, 1, 2, 3};
    PhysicsShape* ground[2] = {keep(alder_jolt_shape_height_field(samples, 3, off, sc, 0)),
                               keep(alder_jolt_shape_mesh(v, 4, idx, 2))};
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(ground[i], nullptr);
        // The two grounds are 10 wide and 20 apart, so each ball can meet only the one below it.
        PhysicsBodyDesc fd = body_desc(0, 20.0f * i, 0, 0);
        fd.object_layer = 0;
        add(ground[i], fd);
    }
    uint64_t a = add(sphere(0.5f), body_desc(2, 0, 2, 0));
    uint64_t b = add(sphere(0.5f), body_desc(2, 20, 2, 0));
    step(120);
    EXPECT_NEAR(position(a).y, 0.5f, 0.05f);
    EXPECT_NEAR(position(b).y, 0.5f, 0.05f);
}

}  // namespace
