// Constraints: creation rules, limits, the distance joint, collision groups and a pendulum.
#include <set>
#include <string>
#include <utility>

#include "fixture.hpp"

namespace {

using namespace physics_test;

class ConstraintTest : public WorldTest {
public:
    void TearDown() override {
        for (PhysicsConstraint* c : held) alder_jolt_constraint_destroy(world, c);
        WorldTest::TearDown();
    }
    // Keeps a constraint until the end of the test.
    PhysicsConstraint* hold(PhysicsConstraint* c) {
        if (c) held.push_back(c);
        return c;
    }
    // A dynamic ball without gravity.
    uint64_t floating(float x, float y, float z) {
        PhysicsBodyDesc d = body_desc(2, x, y, z);
        d.gravity_factor = 0;
        d.allow_sleeping = 0;
        return add(sphere(0.25f), d);
    }
    ConstraintDesc to_world(uint64_t body, float x, float y, float z) {
        ConstraintDesc c{};
        c.body1 = body;
        c.point1[0] = c.point2[0] = x;
        c.point1[1] = c.point2[1] = y;
        c.point1[2] = c.point2[2] = z;
        c.world_space = 1;
        return c;
    }
    void spin_z(uint64_t b, float w) {
        const float v[3] = {0, 0, w};
        alder_jolt_body_set_angular_velocity(world, b, v);
    }
    float angle_z(uint64_t b) {
        float q[4];
        alder_jolt_body_get_rotation(world, b, q);
        return 2 * std::atan2(q[2], q[3]);
    }
    std::vector<PhysicsConstraint*> held;
};

TEST_F(ConstraintTest, CreationNeedsABodyOne) {
    uint64_t a = floating(0, 0, 0), b = floating(1, 0, 0);
    ConstraintDesc c = to_world(0, 0, 0, 0);
    EXPECT_EQ(alder_jolt_constraint_point(world, &c), nullptr);
    c.body1 = a;
    c.body2 = a;  // a body with itself
    EXPECT_EQ(alder_jolt_constraint_point(world, &c), nullptr);
    c.body2 = b;
    alder_jolt_body_destroy(world, b);
    EXPECT_EQ(alder_jolt_constraint_fixed(world, &c), nullptr);
    EXPECT_EQ(alder_jolt_constraint_point(nullptr, &c), nullptr);
    EXPECT_EQ(alder_jolt_constraint_point(world, nullptr), nullptr);
    const float zero[3] = {0, 0, 0}, x[3] = {1, 0, 0};
    c.body2 = 0;
    EXPECT_EQ(alder_jolt_constraint_distance(world, &c, INFINITY, INFINITY), nullptr);
    EXPECT_EQ(alder_jolt_constraint_distance(world, &c, NAN, 1), nullptr);
    EXPECT_EQ(alder_jolt_constraint_hinge(world, &c, zero, 0, 1), nullptr);
    EXPECT_EQ(alder_jolt_constraint_swing_twist(world, &c, zero, x, 0.5f, 0.5f, -0.5f, 0.5f), nullptr);
    PhysicsConstraint* parallel = alder_jolt_constraint_swing_twist(world, &c, x, x, 0.5f, 0.5f, -0.5f, 0.5f);
    EXPECT_NE(parallel, nullptr);
    alder_jolt_constraint_destroy(world, parallel);
    alder_jolt_constraint_destroy(nullptr, nullptr);
    alder_jolt_constraint_set_enabled(world, nullptr, 1);
}

TEST_F(ConstraintTest, PointConstraintPinsABodyToTheWorld) {
    uint64_t b = add(sphere(0.25f), body_desc(2, 0, 5, 0));
    ConstraintDesc c = to_world(b, 0, 5.25f, 0);
    PhysicsConstraint* pin = alder_jolt_constraint_point(world, &c);
    ASSERT_NE(pin, nullptr);
    step(60);
    EXPECT_NEAR(position(b).y, 5.0f, 0.02f);
    alder_jolt_constraint_set_enabled(world, pin, 0);
    step(30);
    EXPECT_LT(position(b).y, 4.0f);
    alder_jolt_constraint_destroy(world, pin);
}

TEST_F(ConstraintTest, LocalPointsAreRelativeToEachCentreOfMass) {
    // Body 1 is turned a quarter about z and its centre of mass lies 1 along its own x from its
    // origin, so at (0, 1, 0). Its local point (2, 0, 0) and body 2's (0, -2, 0) from (0, 5, 0)
    // are both the world point (0, 3, 0): the joint holds as the bodies are placed.
    const float off[3] = {1, 0, 0};
    PhysicsShape* shifted = keep(alder_jolt_shape_offset_center_of_mass(sphere(0.25f), off));
    PhysicsBodyDesc d = body_desc(2, 0, 0, 0);
    d.gravity_factor = 0;
    d.allow_sleeping = 0;
    d.rotation[2] = d.rotation[3] = 0.70710678f;
    uint64_t a = add(shifted, d);
    uint64_t b = floating(0, 5, 0);
    ConstraintDesc c{};
    c.body1 = a;
    c.body2 = b;
    c.point1[0] = 2;
    c.point2[1] = -2;
    ASSERT_NE(hold(alder_jolt_constraint_point(world, &c)), nullptr);
    step(30);
    Vec pa = position(a), pb = position(b);
    EXPECT_NEAR(std::hypot(pa.x, pa.y, pa.z), 0, 1e-3f);
    EXPECT_NEAR(std::hypot(pb.x, pb.y - 5, pb.z), 0, 1e-3f);
    // Body 2 pulled away at 3 m/s drags body 1 on the taut joint: the centres stay 4 apart and
    // the pair's middle (equal masses) moves at half that speed.
    const float pull[3] = {3, 0, 0};
    alder_jolt_body_set_linear_velocity(world, b, pull);
    step(60);
    pa = position(a);
    pb = position(b);
    float q[4];
    alder_jolt_body_get_rotation(world, a, q);
    // Body 1's centre of mass: its origin plus its own x axis.
    Vec com{pa.x + 1 - 2 * (q[1] * q[1] + q[2] * q[2]), pa.y + 2 * (q[0] * q[1] + q[2] * q[3]),
            pa.z + 2 * (q[0] * q[2] - q[1] * q[3])};
    EXPECT_NEAR(std::hypot(pb.x - com.x, pb.y - com.y, pb.z - com.z), 4, 0.02f);
    EXPECT_NEAR((pb.x + com.x) / 2, 1.5f, 0.05f);
}

TEST_F(ConstraintTest, DestroyTakesTheConstraintOutOfTheWorld) {
    uint64_t b = add(sphere(0.25f), body_desc(2, 0, 5, 0));
    alder_jolt_body_set_allow_sleeping(world, b, 0);
    ConstraintDesc c = to_world(b, 0, 5, 0);
    PhysicsConstraint* pin = alder_jolt_constraint_fixed(world, &c);
    ASSERT_NE(pin, nullptr);
    step(30);
    EXPECT_NEAR(position(b).y, 5.0f, 0.02f);
    alder_jolt_constraint_destroy(world, pin);
    step(30);
    EXPECT_LT(position(b).y, 4.0f);
}

TEST_F(ConstraintTest, ConstraintOfADestroyedBodyGoesWithIt) {
    uint64_t a = floating(0, 0, 0), b = floating(1, 0, 0);
    ConstraintDesc c = to_world(a, 0.5f, 0, 0);
    c.body2 = b;
    PhysicsConstraint* joint = alder_jolt_constraint_point(world, &c);
    ASSERT_NE(joint, nullptr);
    alder_jolt_body_destroy(world, b);
    step(10);  // must not touch the destroyed body
    alder_jolt_constraint_set_enabled(world, joint, 1);
    alder_jolt_constraint_destroy(world, joint);
    EXPECT_EQ(alder_jolt_world_body_count(world), 1u);
}

TEST_F(ConstraintTest, SliderMovesOnlyAlongItsAxisWithinLimits) {
    uint64_t b = floating(0, 0, 0);
    const float x[3] = {2, 0, 0};  // normalised by the bridge
    ConstraintDesc c = to_world(b, 0, 0, 0);
    ASSERT_NE(hold(alder_jolt_constraint_slider(world, &c, x, -0.5f, 0.5f)), nullptr);
    const float v[3] = {2, 2, 0}, w[3] = {0, 0, 3};
    alder_jolt_body_set_linear_velocity(world, b, v);
    alder_jolt_body_set_angular_velocity(world, b, w);
    float reach = 0;
    for (int i = 0; i < 60; ++i) {
        step();
        Vec p = position(b);
        reach = std::max(reach, p.x);
        EXPECT_LE(p.x, 0.55f);
        EXPECT_NEAR(p.y, 0.0f, 0.02f);
        EXPECT_NEAR(angle_z(b), 0.0f, 0.02f);
    }
    EXPECT_GT(reach, 0.45f);
    EXPECT_NEAR(position(b).x, 0.5f, 0.02f);  // stopped at the limit, not thrown back

    // The limits hold the world's offset from the body, [-0.2, 0.6]: the body's own x stays
    // within [-0.6, 0.2].
    uint64_t s = floating(0, 5, 0);
    ConstraintDesc cs = to_world(s, 0, 5, 0);
    ASSERT_NE(hold(alder_jolt_constraint_slider(world, &cs, x, -0.2f, 0.6f)), nullptr);
    const float forward[3] = {2, 0, 0}, back[3] = {-2, 0, 0};
    alder_jolt_body_set_linear_velocity(world, s, forward);
    step(30);
    EXPECT_NEAR(position(s).x, 0.2f, 0.02f);
    alder_jolt_body_set_linear_velocity(world, s, back);
    step(60);
    EXPECT_NEAR(position(s).x, -0.6f, 0.02f);
}

TEST_F(ConstraintTest, SwingTwistLimitsTheTwist) {
    // Body 2 (the world) may twist within [-0.2, 0.6] relative to body 1, so body 1 within
    // [-0.6, 0.2] of the world: spins either way stop at their end of that range.
    const float x[3] = {1, 0, 0}, y[3] = {0, 1, 0};
    uint64_t pos = floating(0, 0, 0), neg = floating(5, 0, 0);
    ConstraintDesc cp = to_world(pos, 0, 0, 0), cn = to_world(neg, 5, 0, 0);
    ASSERT_NE(hold(alder_jolt_constraint_swing_twist(world, &cp, x, y, 0.3f, 0.3f, -0.2f, 0.6f)), nullptr);
    ASSERT_NE(hold(alder_jolt_constraint_swing_twist(world, &cn, x, y, 0.3f, 0.3f, -0.2f, 0.6f)), nullptr);
    const float spin[3] = {2, 0, 0}, back[3] = {-2, 0, 0};
    alder_jolt_body_set_angular_velocity(world, pos, spin);
    alder_jolt_body_set_angular_velocity(world, neg, back);
    auto twist = [&](uint64_t b) {
        float q[4];
        alder_jolt_body_get_rotation(world, b, q);
        return 2 * std::atan2(q[0], q[3]);
    };
    float high = -1, low = 1;
    for (int i = 0; i < 60; ++i) {
        step();
        high = std::max(high, twist(pos));
        low = std::min(low, twist(neg));
    }
    EXPECT_NEAR(high, 0.2f, 0.06f);
    EXPECT_NEAR(low, -0.6f, 0.06f);
}

TEST_F(ConstraintTest, HingeWithMinAboveMaxIsFree) {
    const float z[3] = {0, 0, 1};
    uint64_t free_body = floating(0, 0, 0), limited = floating(5, 0, 0);
    ConstraintDesc c1 = to_world(free_body, 0, 0, 0), c2 = to_world(limited, 5, 0, 0);
    ASSERT_NE(hold(alder_jolt_constraint_hinge(world, &c1, z, 1, -1)), nullptr);
    ASSERT_NE(hold(alder_jolt_constraint_hinge(world, &c2, z, -0.5f, 0.5f)), nullptr);
    spin_z(free_body, 2);
    spin_z(limited, 2);
    float free_total = 0, last = 0;
    for (int i = 0; i < 45; ++i) {
        step();
        float a = angle_z(free_body);
        float d = a - last;
        if (d < -3.14159265f) d += 6.2831853f;
        free_total += d;
        last = a;
        EXPECT_LT(angle_z(limited), 0.6f);
    }
    EXPECT_NEAR(free_total, 1.5f, 0.05f);        // 2 rad/s for 0.75 s, past the ignored limit of 1
    EXPECT_NEAR(angle_z(limited), 0.5f, 0.03f);  // resting at its limit
}

TEST_F(ConstraintTest, HingeLimitsBeyondAHalfTurnAreNeverMet) {
    // The hinge angle is body 2's (the world's) turn relative to body 1: spinning body 1 the
    // positive way lowers it.
    const float z[3] = {0, 0, 1};
    struct Case {
        float min, max, spin;
        bool stops;  // at angle -min of body 1
    };
    for (Case k : {Case{-INFINITY, INFINITY, 2, false}, Case{-4, 4, 2, false}, Case{-0.5f, 4, 2, true},
                   Case{-0.5f, 4, -2, false}, Case{-4, 0.5f, -2, true}}) {
        SCOPED_TRACE(testing::Message() << k.min << ", " << k.max << ", " << k.spin);
        uint64_t b = floating(0, 0, 0);
        ConstraintDesc c = to_world(b, 0, 0, 0);
        PhysicsConstraint* h = alder_jolt_constraint_hinge(world, &c, z, k.min, k.max);
        ASSERT_NE(h, nullptr);
        spin_z(b, k.spin);
        step(45);  // 1.5 rad of turn when free
        float w[3];
        alder_jolt_body_get_angular_velocity(world, b, w);
        if (k.stops) {
            EXPECT_NEAR(angle_z(b), k.spin > 0 ? 0.5f : -0.5f, 0.03f);
        } else {
            EXPECT_NEAR(w[2], k.spin, 0.01f);
            EXPECT_NEAR(std::fabs(angle_z(b)), 1.5f, 0.05f);
        }
        alder_jolt_constraint_destroy(world, h);
        alder_jolt_body_destroy(world, b);
    }
}

TEST_F(ConstraintTest, SixDofFixesLimitsAndFrees) {
    uint64_t b = floating(0, 0, 0), f = floating(10, 0, 0);
    ConstraintDesc c = to_world(b, 0, 0, 0), cf = to_world(f, 10, 0, 0);
    const float translation[6] = {0, 0, -1, 1, 5, 2};
    ASSERT_NE(hold(alder_jolt_constraint_six_dof(world, &c, translation, nullptr)), nullptr);
    ASSERT_NE(hold(alder_jolt_constraint_six_dof(world, &cf, nullptr, nullptr)), nullptr);
    const float v[3] = {1, 3, 1};
    alder_jolt_body_set_linear_velocity(world, b, v);
    alder_jolt_body_set_linear_velocity(world, f, v);
    step(60);
    Vec p = position(b);
    EXPECT_NEAR(p.x, 0.0f, 0.02f);
    EXPECT_NEAR(p.z, 0.0f, 0.02f);
    EXPECT_GT(p.y, 0.9f);
    EXPECT_LT(p.y, 1.05f);
    Vec q = position(f);
    EXPECT_NEAR(q.x, 11.0f, 0.02f);
    EXPECT_NEAR(q.y, 3.0f, 0.02f);

    // Rotation about z limited to [-0.2, 0.6] for the world relative to the body: spun the
    // positive way, the body stops at 0.2; the other way at -0.6.
    const float rotation[6] = {0, 0, 0, 0, -0.2f, 0.6f};
    uint64_t pos = floating(20, 0, 0), neg = floating(25, 0, 0);
    ConstraintDesc cp = to_world(pos, 20, 0, 0), cn = to_world(neg, 25, 0, 0);
    ASSERT_NE(hold(alder_jolt_constraint_six_dof(world, &cp, nullptr, rotation)), nullptr);
    ASSERT_NE(hold(alder_jolt_constraint_six_dof(world, &cn, nullptr, rotation)), nullptr);
    spin_z(pos, 2);
    spin_z(neg, -2);
    step(60);
    EXPECT_NEAR(angle_z(pos), 0.2f, 0.03f);
    EXPECT_NEAR(angle_z(neg), -0.6f, 0.03f);
}

TEST_F(ConstraintTest, DistanceStaysWithinItsRange) {
    PhysicsBodyDesc ad = body_desc(0, 0, 10, 0);
    uint64_t anchor = add(sphere(0.1f), ad);
    uint64_t bob = add(sphere(0.1f), body_desc(2, 0, 8, 0));
    alder_jolt_body_set_allow_sleeping(world, bob, 0);
    ConstraintDesc c{};
    c.body1 = bob;
    c.body2 = anchor;
    c.point1[1] = 8;
    c.point2[1] = 10;
    c.world_space = 1;
    ASSERT_NE(hold(alder_jolt_constraint_distance(world, &c, 1, 3)), nullptr);
    const float up[3] = {0.5f, 9, 0};  // towards the anchor first, then falling back
    alder_jolt_body_set_linear_velocity(world, bob, up);
    float lo = 10, hi = 0;
    for (int i = 0; i < 120; ++i) {
        step();
        Vec p = position(bob);
        float d = std::sqrt(p.x * p.x + (p.y - 10) * (p.y - 10) + p.z * p.z);
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
    EXPECT_GE(lo, 0.95f);
    EXPECT_LE(hi, 3.05f);
    EXPECT_LT(lo, 1.2f);  // it did reach the minimum
    EXPECT_GT(hi, 2.9f);  // and the maximum
}

TEST_F(ConstraintTest, CollisionGroupsFollowTheParentTable) {
    const float none[3] = {0, 0, 0};
    alder_jolt_world_set_gravity(world, none);
    std::vector<uint64_t> parts;
    for (int i = 0; i < 4; ++i) parts.push_back(add(box(0.5f, 0.5f, 0.5f), body_desc(2, 0.1f * float(i), 0, 0)));
    const int32_t parents[4] = {-1, 0, 0, 1};
    alder_jolt_collision_groups(world, parts.data(), parents, 4, 7);
    step();
    std::set<std::pair<int, int>> touching;
    for (const ContactEvent& e : drain()) {
        int a = int(std::find(parts.begin(), parts.end(), e.body1) - parts.begin());
        int b = int(std::find(parts.begin(), parts.end(), e.body2) - parts.begin());
        touching.insert({std::min(a, b), std::max(a, b)});
    }
    std::set<std::pair<int, int>> expected = {{0, 3}, {2, 3}};
    EXPECT_EQ(touching, expected);
}

TEST_F(ConstraintTest, PendulumKeepsItsPeriod) {
    // A ball of radius r on a massless arm of length L, pinned by a hinge or a point joint:
    // T = 2π √((L² + 2r²/5) / (g L)), lengthened by θ²/16 at amplitude θ.
    struct Case {
        bool hinge;
        float length, theta, step;
    };
    const Case cases[] = {{true, 1, 0.1f, 1.0f / 240.0f},
                          {true, 2, 10 * 3.14159265f / 180, 1.0f / 60.0f},
                          {false, 2, 10 * 3.14159265f / 180, 1.0f / 60.0f}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << (k.hinge ? "hinge" : "point") << ", " << k.length << " m, step "
                                        << k.step << " s");
        PhysicsBodyDesc d = body_desc(2, k.length * std::sin(k.theta), 10 - k.length * std::cos(k.theta), 0);
        d.allow_sleeping = 0;
        const float r = 0.1f;
        uint64_t bob = add(sphere(r), d);
        const float z[3] = {0, 0, 1};
        ConstraintDesc c = to_world(bob, 0, 10, 0);
        PhysicsConstraint* joint =
            k.hinge ? alder_jolt_constraint_hinge(world, &c, z, 1, -1) : alder_jolt_constraint_point(world, &c);
        ASSERT_NE(joint, nullptr);
        std::vector<float> crossings;  // times the bob passes x = 0 going left
        float last_x = position(bob).x;
        for (int i = 1; i <= int(12 / k.step); ++i) {
            ASSERT_EQ(alder_jolt_world_step(world, k.step, 1), 0);
            float x = position(bob).x;
            if (last_x > 0 && x <= 0) crossings.push_back(float(i) * k.step - k.step * x / (x - last_x));
            last_x = x;
        }
        alder_jolt_constraint_destroy(world, joint);
        alder_jolt_body_destroy(world, bob);
        ASSERT_GE(crossings.size(), 3u);
        float period = (crossings.back() - crossings.front()) / float(crossings.size() - 1);
        float arm = k.length * k.length + 0.4f * r * r;
        float expected = 2 * 3.14159265f * std::sqrt(arm / (g * k.length)) * (1 + k.theta * k.theta / 16);
        EXPECT_NEAR(period, expected, 0.03f * expected);
    }
}

TEST_F(ConstraintTest, SecondDestroyOfAHandleDoesNothing) {
    uint64_t a = floating(0, 5, 0), b = floating(3, 5, 0);
    alder_jolt_body_set_gravity_factor(world, b, 1);
    ConstraintDesc ca = to_world(a, 0, 5, 0);
    PhysicsConstraint* first = alder_jolt_constraint_fixed(world, &ca);
    ASSERT_NE(first, nullptr);
    alder_jolt_constraint_destroy(world, first);
    // A constraint made next may take the freed one's memory; the stale handle must not reach it.
    ConstraintDesc cb = to_world(b, 3, 5, 0);
    PhysicsConstraint* second = hold(alder_jolt_constraint_fixed(world, &cb));
    ASSERT_NE(second, nullptr);
    alder_jolt_constraint_destroy(world, first);
    alder_jolt_constraint_destroy(world, first);
    alder_jolt_constraint_set_enabled(world, first, 1);
    step(30);
    EXPECT_NEAR(position(b).y, 5.0f, 0.02f);  // still held
}

TEST_F(ConstraintTest, CollisionGroupsRefuseMoreThanTheirBound) {
    // Far past the bound: a count² table would not fit in memory.
    const uint32_t count = 1u << 20;
    uint64_t part = add(box(0.5f, 0.5f, 0.5f), body_desc(2, 0, 0, 0));
    std::vector<uint64_t> bodies(count, 0);
    std::vector<int32_t> parents(count, 0);
    bodies[0] = part;
    parents[0] = -1;
    for (uint32_t n : {1025u, count}) {
        testing::internal::CaptureStderr();
        alder_jolt_collision_groups(world, bodies.data(), parents.data(), n, 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("1024"), std::string::npos) << err;
    }
    // At the bound the table is built: part 0 and its children no longer meet.
    uint64_t child = add(box(0.5f, 0.5f, 0.5f), body_desc(2, 0.1f, 0, 0));
    bodies[1] = child;
    const float none[3] = {0, 0, 0};
    alder_jolt_world_set_gravity(world, none);
    alder_jolt_collision_groups(world, bodies.data(), parents.data(), 1024, 1);
    step();
    EXPECT_TRUE(drain().empty());
}

}  // namespace
