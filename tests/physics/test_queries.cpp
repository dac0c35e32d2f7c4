// Rays, shape casts and overlaps with their layer masks.
#include "fixture.hpp"

namespace {

using namespace physics_test;

// gtest builds a new fixture object for each test, so hit starts zeroed every time. Within one
// test, successive casts share it, so its values have to be checked before the next cast.
class QueryTest : public WorldTest {
public:
    // A static slab whose face toward the origin lies at z = face, on the given layer.
    uint64_t wall_at_z(float face, uint16_t layer) {
        // The slab is 0.25 thick on either side of its centre, so the centre sits that far behind
        // the face: face 4 gives a centre at 4.25 and a slab from z = 4 to z = 4.5. The distances
        // in the tests below are measured to the near face.
        PhysicsBodyDesc d = body_desc(0, 0, 0, face + 0.25f);
        d.object_layer = layer;
        return add(box(2, 2, 0.25f), d);
    }
    RayHit hit{};
};

// The fourth argument alone sets how far the ray reaches; the direction gives only its heading.
// Directions of length 10 and 0.1 must therefore give the same body and the same fraction.
TEST_F(QueryTest, RayLengthOfDirectionDoesNotMatter) {
    uint64_t wall = wall_at_z(4, 1);
    const float o[3] = {0, 0, 0}, d1[3] = {0, 0, 10}, d2[3] = {0, 0, 0.1f};
    ASSERT_EQ(alder_jolt_ray_cast(world, o, d1, 10, 0xFFFFFFFFu, &hit), 1);
    EXPECT_EQ(hit.body, wall);
    // The fraction is a share of the maximum distance: the face is 4 away and the ray is 10 long,
    // so 4 / 10 = 0.4.
    EXPECT_NEAR(hit.fraction, 0.4f, 1e-4f);
    EXPECT_NEAR(hit.position[2], 4.0f, 1e-3f);
    // The normal points out of the wall, back toward the ray's start.
    EXPECT_NEAR(hit.normal[2], -1.0f, 1e-4f);
    RayHit second{};
    ASSERT_EQ(alder_jolt_ray_cast(world, o, d2, 10, 0xFFFFFFFFu, &second), 1);
    EXPECT_EQ(second.body, hit.body);
    EXPECT_FLOAT_EQ(second.fraction, hit.fraction);
}

// The wall stands in reach of a valid ray along +z, so the zeros for bad arguments come from those
// arguments and not from an empty world. Zero or NaN directions, NaN origins and lengths, and null
// pointers all count as a miss.
TEST_F(QueryTest, DegenerateRaysFindNothing) {
    wall_at_z(4, 1);
    const float o[3] = {0, 0, 0}, zero[3] = {0, 0, 0}, nan3[3] = {0, NAN, 1}, d[3] = {0, 0, 1};
    EXPECT_EQ(alder_jolt_ray_cast(world, o, zero, 10, ~0u, &hit), 0);
    EXPECT_EQ(alder_jolt_ray_cast(world, o, nan3, 10, ~0u, &hit), 0);
    EXPECT_EQ(alder_jolt_ray_cast(world, nan3, d, 10, ~0u, &hit), 0);
    EXPECT_EQ(alder_jolt_ray_cast(world, o, d, NAN, ~0u, &hit), 0);
    EXPECT_EQ(alder_jolt_ray_cast(world, o, d, 10, ~0u, nullptr), 0);
    EXPECT_EQ(alder_jolt_ray_cast(nullptr, o, d, 10, ~0u, &hit), 0);
    EXPECT_EQ(alder_jolt_ray_cast(world, o, d, 3, ~0u, &hit), 0);  // too short
    RayHit hits[2];
    // A capacity of zero answers 0 even though this ray would meet the wall.
    EXPECT_EQ(alder_jolt_ray_cast_all(world, o, d, 10, ~0u, hits, 0), 0u);
    EXPECT_EQ(alder_jolt_ray_cast_all(world, o, zero, 10, ~0u, hits, 2), 0u);
}

// Bit n of the mask selects layer n for the low layers tried here, and a wall whose layer is
// masked out doesn't block the ones behind it. Layer 20 differs: bit 20 alone doesn't find its
// wall, while bits 20 and 1 together do.
TEST_F(QueryTest, LayerMasks) {
    uint64_t near0 = wall_at_z(2, 0);
    uint64_t mid3 = wall_at_z(4, 3);
    uint64_t far20 = wall_at_z(6, 20);
    const float o[3] = {0, 0, 0}, d[3] = {0, 0, 1};
    struct Case {
        uint32_t mask;
        uint64_t expected;  // 0: no hit
    };
    // All three walls are in line at 2, 4 and 6. Mask 1 << 3 passes through the wall at 2 and
    // stops at the one at 4; a mask of 0 finds nothing.
    for (Case c : {Case{0xFFFFFFFFu, near0}, Case{1u, near0}, Case{1u << 3, mid3}, Case{1u << 20, 0},
                   Case{(1u << 20) | (1u << 1), far20}, Case{0, 0}}) {
        uint8_t got = alder_jolt_ray_cast(world, o, d, 10, c.mask, &hit);
        EXPECT_EQ(got, c.expected ? 1 : 0) << std::hex << c.mask;
        // hit is shared by all the cases, so it is compared only when this cast reported a hit;
        // otherwise it could still describe an earlier one.
        if (got) {
            EXPECT_EQ(hit.body, c.expected) << std::hex << c.mask;
        }
    }
}

TEST_F(QueryTest, RayCastAllReturnsTheNearestInOrder) {
    uint64_t a = wall_at_z(2, 1), b = wall_at_z(4, 1);
    wall_at_z(6, 1);
    const float o[3] = {0, 0, 0}, d[3] = {0, 0, 1};
    // Room for two out of three walls: the farthest has to be the one left out, and the kept ones
    // come sorted by distance, 2 / 10 and 4 / 10.
    RayHit hits[2];
    ASSERT_EQ(alder_jolt_ray_cast_all(world, o, d, 10, ~0u, hits, 2), 2u);
    EXPECT_EQ(hits[0].body, a);
    EXPECT_EQ(hits[1].body, b);
    EXPECT_NEAR(hits[0].fraction, 0.2f, 1e-4f);
    EXPECT_NEAR(hits[1].fraction, 0.4f, 1e-4f);
    RayHit all[8];
    // With spare capacity the answer is the number of hits, 3, not the size of the array.
    EXPECT_EQ(alder_jolt_ray_cast_all(world, o, d, 10, ~0u, all, 8), 3u);
}

// Boxes and spheres count as solid: a ray that begins inside one hits it at once, at fraction 0,
// with the start as the hit position.
TEST_F(QueryTest, RayStartingInsideABoxHitsAtZero) {
    uint64_t inside = add(box(1, 1, 1), body_desc(0, 0, 0, 0));
    wall_at_z(4, 1);
    const float o[3] = {0.2f, 0.1f, 0}, d[3] = {0, 0, 1};
    ASSERT_EQ(alder_jolt_ray_cast(world, o, d, 10, ~0u, &hit), 1);
    EXPECT_EQ(hit.body, inside);
    EXPECT_EQ(hit.fraction, 0.0f);
    EXPECT_FLOAT_EQ(hit.position[0], 0.2f);
    RayHit hits[4];
    // Two hits, one for each body: leaving the box through its far face at z = 1 adds no second
    // entry for it.
    ASSERT_EQ(alder_jolt_ray_cast_all(world, o, d, 10, ~0u, hits, 4), 2u);
    EXPECT_EQ(hits[0].body, inside);
    EXPECT_EQ(hits[0].fraction, 0.0f);
    // Off the centre of a sphere, and just inside a box's face (its rounded margin).
    uint64_t ball = add(sphere(1), body_desc(0, 10, 0, 0));
    // The first point is (0.6, 0.5) from the ball's centre, about 0.78 away and so within the
    // radius of 1. The second is 0.02 inside the box's face at x = 1.
    const float in_ball[3] = {10.6f, 0.5f, 0}, in_rim[3] = {0.98f, 0, 0};
    ASSERT_EQ(alder_jolt_ray_cast(world, in_ball, d, 10, ~0u, &hit), 1);
    EXPECT_EQ(hit.body, ball);
    EXPECT_EQ(hit.fraction, 0.0f);
    ASSERT_EQ(alder_jolt_ray_cast(world, in_rim, d, 10, ~0u, &hit), 1);
    EXPECT_EQ(hit.body, inside);
    EXPECT_EQ(hit.fraction, 0.0f);
}

TEST_F(QueryTest, ShapeCastPositionIsRelativeToTheStart) {
    PhysicsBodyDesc d = body_desc(0, 103.25f, 0, 0);
    uint64_t wall = add(box(0.25f, 2, 2), d);  // face at x = 103
    PhysicsShape* ball = sphere(0.5f);
    // The start is a position followed by a quaternion with w last, here without rotation. The
    // sweep is the whole displacement, so unlike a ray's direction its length matters.
    const float start[7] = {100, 0, 0, 0, 0, 0, 1}, sweep[3] = {10, 0, 0};
    ASSERT_EQ(alder_jolt_shape_cast(world, ball, start, sweep, ~0u, &hit), 1);
    EXPECT_EQ(hit.body, wall);
    // The contact point is at x = 103 in the world and is reported less the start's x of 100. A
    // caller who wants a world position has to add the start back.
    EXPECT_NEAR(hit.position[0], 3.0f, 0.02f);
    // The ball touches when its centre is one radius before the face: (103 - 0.5 - 100) / 10 =
    // 0.25.
    EXPECT_NEAR(hit.fraction, 0.25f, 0.005f);
    EXPECT_NEAR(hit.normal[0], -1.0f, 1e-3f);
    EXPECT_EQ(alder_jolt_shape_cast(world, nullptr, start, sweep, ~0u, &hit), 0);
    EXPECT_EQ(alder_jolt_shape_cast(world, ball, nullptr, sweep, ~0u, &hit), 0);
    EXPECT_EQ(alder_jolt_shape_cast(world, ball, start, sweep, 1u, &hit), 0);  // layer 1 masked out
}

TEST_F(QueryTest, OverlapsUseBoundingBoxes) {
    // A small ball at (0.75, 0.75, 0): outside a 45°-turned thin box of half length 1, but
    // inside that box's axis-aligned bounds (±0.78).
    uint64_t ball = add(sphere(0.01f), body_desc(0, 0.75f, 0.75f, 0));
    // A quaternion holds the sine and cosine of half the angle, so a 45° turn about z uses pi / 8.
    const float s = std::sin(3.14159265f / 8), c = std::cos(3.14159265f / 8);
    const float turned[7] = {0, 0, 0, 0, 0, s, c}, half[3] = {1, 0.1f, 0.1f};
    uint64_t out[4] = {};
    ASSERT_EQ(alder_jolt_overlap_box(world, turned, half, ~0u, out, 4), 1u);
    EXPECT_EQ(out[0], ball);
    const float straight[7] = {0, 0, 0, 0, 0, 0, 1};
    // Without the turn the box reaches only 0.1 in y, well below the ball. The hit above thus
    // comes from bounds taken after the rotation.
    EXPECT_EQ(alder_jolt_overlap_box(world, straight, half, ~0u, out, 4), 0u);

    const float p[3] = {0.75f, 0.75f, 0}, far[3] = {5, 5, 5}, centre[3] = {0, 0.75f, 0};
    EXPECT_EQ(alder_jolt_overlap_point(world, p, ~0u, out, 4), 1u);
    EXPECT_EQ(alder_jolt_overlap_point(world, far, ~0u, out, 4), 0u);
    // The ball's nearest side is at x = 0.75 - 0.01 = 0.74, which a radius of 0.74 just reaches
    // and a radius of 0.5 does not.
    EXPECT_EQ(alder_jolt_overlap_sphere(world, centre, 0.74f, ~0u, out, 4), 1u);
    EXPECT_EQ(alder_jolt_overlap_sphere(world, centre, 0.5f, ~0u, out, 4), 0u);
    EXPECT_EQ(alder_jolt_overlap_point(world, p, 1u << 2, out, 4), 0u);
    EXPECT_EQ(alder_jolt_overlap_point(world, p, ~0u, out, 0), 0u);
    EXPECT_EQ(alder_jolt_overlap_box(world, nullptr, half, ~0u, out, 4), 0u);
}

TEST_F(QueryTest, OverlapsOfAMovingBodyUseItsOwnBounds) {
    PhysicsBodyDesc d = body_desc(2, 0, 0, 0);
    // Without gravity the ball stays at the origin through the step, so its surface remains at x =
    // 0.5 for the checks below.
    d.gravity_factor = 0;
    d.allow_sleeping = 0;
    uint64_t ball = add(sphere(0.5f), d);
    step();  // a stepped body's broad-phase box is larger than the body
    uint64_t out[2] = {};
    // The second point is only 0.015 beyond the surface. An answer taken straight from the
    // enlarged broad-phase box could include it, so the body's own bounds have to decide.
    const float inside[3] = {0.49f, 0, 0}, outside[3] = {0.515f, 0, 0};
    ASSERT_EQ(alder_jolt_overlap_point(world, inside, ~0u, out, 2), 1u);
    EXPECT_EQ(out[0], ball);
    EXPECT_EQ(alder_jolt_overlap_point(world, outside, ~0u, out, 2), 0u);
    const float near[3] = {0.52f, 0, 0};
    // From x = 0.52 a radius of 0.015 reaches 0.505, short of the ball at 0.5; a radius of 0.025
    // reaches 0.495 and overlaps.
    EXPECT_EQ(alder_jolt_overlap_sphere(world, near, 0.015f, ~0u, out, 2), 0u);
    EXPECT_EQ(alder_jolt_overlap_sphere(world, near, 0.025f, ~0u, out, 2), 1u);
}

TEST_F(QueryTest, OverlapStopsAtTheCapacity) {
    for (int i = 0; i < 3; ++i) add(sphere(0.5f), body_desc(0, 0.1f * float(i), 0, 0));
    const float centre[3] = {0, 0, 0};
    uint64_t out[3] = {0, 0, 0};
    // All three balls overlap the query, but the answer is the number of ids written, not the
    // number found, and the slots past the capacity stay untouched. Which ball fills the single
    // slot is left open, so only a nonzero id is checked.
    EXPECT_EQ(alder_jolt_overlap_sphere(world, centre, 1, ~0u, out, 1), 1u);
    EXPECT_NE(out[0], 0u);
    EXPECT_EQ(out[1], 0u);
    EXPECT_EQ(alder_jolt_overlap_sphere(world, centre, 1, ~0u, out, 3), 3u);
}

}  // namespace
