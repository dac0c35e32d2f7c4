// The simulation checked against the laws of motion.
#include "fixture.hpp"

namespace {

using namespace physics_test;
using LawsTest = WorldTest;

float offset(Vec a, Vec b) { return std::hypot(a.x - b.x, a.y - b.y, a.z - b.z); }

TEST_F(LawsTest, FreeFallLandsAfterTheFallTime) {
    uint64_t ground = floor();
    PhysicsBodyDesc d = body_desc(2, 0, 10.5f, 0);  // the sphere's bottom 10 m above the floor
    uint64_t ball = add(sphere(0.5f), d);
    const float h = 10, step_dt = 1.0f / 240.0f;
    float landed = -1;
    for (int i = 1; i <= 480 && landed < 0; ++i) {
        ASSERT_EQ(alder_jolt_world_step(world, step_dt, 1), 0);
        for (const ContactEvent& e : drain())
            if (e.kind == 0 && (e.body1 == ball || e.body2 == ball) && (e.body1 == ground || e.body2 == ground))
                landed = float(i) * step_dt;
    }
    float expected = std::sqrt(2 * h / g);
    EXPECT_NEAR(landed, expected, 0.02f * expected);
}

// A box resting on a slope of the given angle, both with friction 0.5 (friction angle 26.6°);
// answers how far it moved along the slope in 2 s.
float slide_distance(LawsTest& t, PhysicsWorld* world, float degrees) {
    float a = degrees * 3.14159265f / 180.0f;
    const float q[4] = {0, 0, std::sin(a / 2), std::cos(a / 2)};
    PhysicsBodyDesc sd = body_desc(0, 0, 0, 0);
    for (int i = 0; i < 4; ++i) sd.rotation[i] = q[i];
    t.add(t.box(10, 0.5f, 10), sd);
    // Resting on the surface: one metre from the slab's centre along its normal.
    PhysicsBodyDesc bd = body_desc(2, -std::sin(a), std::cos(a), 0);
    for (int i = 0; i < 4; ++i) bd.rotation[i] = q[i];
    uint64_t b = t.add(t.box(0.5f, 0.5f, 0.5f), bd);
    for (int i = 0; i < 120; ++i) EXPECT_EQ(alder_jolt_world_step(world, dt, 1), 0);
    Vec p = t.position(b);
    return std::hypot(p.x + std::sin(a), p.y - std::cos(a));
}

TEST_F(LawsTest, BoxBelowTheFrictionAngleStays) { EXPECT_LT(slide_distance(*this, world, 24), 0.01f); }

TEST_F(LawsTest, BoxAboveTheFrictionAngleSlides) { EXPECT_GT(slide_distance(*this, world, 30), 0.5f); }

TEST_F(LawsTest, SlidingBoxAcceleratesAsFrictionAllows) {
    // a = g (sin θ − μ cos θ) ≈ 2.55 m/s² at 40°: ½ a t² ≈ 5.1 m in 2 s.
    float a = 40 * 3.14159265f / 180.0f;
    float law = 0.5f * g * (std::sin(a) - 0.5f * std::cos(a)) * 2 * 2;
    EXPECT_NEAR(slide_distance(*this, world, 40), law, 0.1f * law);
}

TEST_F(LawsTest, HalfRestitutionBouncesToAQuarterOfTheHeight) {
    // The game's step and a fine one; the rebound height is (restitution)² times the drop.
    struct Case {
        float step, drop;
    };
    for (Case c : {Case{1.0f / 60.0f, 2.0f}, Case{1.0f / 60.0f, 4.0f}, Case{1.0f / 240.0f, 4.0f}}) {
        SCOPED_TRACE(testing::Message() << "step " << c.step << " s, drop " << c.drop << " m");
        uint64_t ground = floor();
        PhysicsBodyDesc d = body_desc(2, 0, c.drop + 0.5f, 0);
        d.restitution = 0.5f;
        uint64_t ball = add(sphere(0.5f), d);
        bool bounced = false;
        float peak = 0;
        for (int i = 0; i < int(4 / c.step); ++i) {
            ASSERT_EQ(alder_jolt_world_step(world, c.step, 1), 0);
            Vec v = velocity(ball);
            if (!bounced && v.y > 0) bounced = true;
            if (bounced) {
                peak = std::max(peak, position(ball).y - 0.5f);
                if (v.y < 0) break;
            }
        }
        ASSERT_TRUE(bounced);
        const float expected = 0.25f * c.drop;
        EXPECT_NEAR(peak, expected, 0.1f * expected);
        alder_jolt_body_destroy(world, ball);
        alder_jolt_body_destroy(world, ground);
    }
}

TEST_F(LawsTest, StackOfTenBoxesStandsStill) {
    // Ten seconds at 60 Hz, one collision step a frame.
    floor();
    std::vector<uint64_t> stack;
    for (int i = 0; i < 10; ++i) stack.push_back(add(box(0.5f, 0.5f, 0.5f), body_desc(2, 0, 0.5f + float(i), 0)));
    // After the first second of settling, the largest distance of any box from where it stood
    // then, at any step; and at the end, from where it was placed.
    std::vector<Vec> settled;
    float drift = 0;
    for (int s = 1; s <= 600; ++s) {
        ASSERT_EQ(alder_jolt_world_step(world, dt, 1), 0);
        for (int i = 0; i < 10 && s >= 60; ++i) {
            Vec p = position(stack[size_t(i)]);
            if (s == 60) settled.push_back(p);
            drift = std::max(drift, offset(p, settled[size_t(i)]));
        }
    }
    EXPECT_LT(drift, 0.01f);
    for (int i = 0; i < 10; ++i)
        EXPECT_LT(offset(position(stack[size_t(i)]), Vec{0, 0.5f + float(i), 0}), 0.01f) << "box " << i;
}

TEST_F(LawsTest, GravityFactorAndDampingScaleTheFall) {
    PhysicsBodyDesc d = body_desc(2, 0, 0, 0);
    d.gravity_factor = 0.5f;
    uint64_t half = add(sphere(0.5f), d);
    d = body_desc(2, 5, 0, 0);
    d.linear_damping = 1;  // v' = v (1 - c dt): about e^-1 after one second
    d.gravity_factor = 0;
    d.linear_velocity[0] = 1;
    uint64_t damped = add(sphere(0.5f), d);
    step(60);
    EXPECT_NEAR(velocity(half).y, -0.5f * g, 0.01f);
    EXPECT_NEAR(velocity(damped).x, std::exp(-1.0f), 0.01f);
}

}  // namespace
