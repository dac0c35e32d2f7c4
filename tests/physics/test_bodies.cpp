// Bodies: creation from the descriptor, transforms at the shape's origin, handles and settings.
#include "fixture.hpp"

namespace {

using namespace physics_test;
using BodyTest = WorldTest;

// Checks the rigid-body calls of the C API: a descriptor and a shape go in, a 64-bit handle comes
// out, and later calls use that handle to read or change the body. Many tests change something,
// step the world and compare the position or velocity with a value worked out by hand. Others pass
// handle 0, handles of destroyed bodies, null pointers or non-finite numbers, which must give
// neutral results and leave the remaining bodies alone. Motion codes in the descriptors are 0 for
// static, 1 for kinematic and 2 for dynamic.
TEST_F(BodyTest, MassComesFromTheOverrideOrTheShape) {
    PhysicsShape* b = box(0.5f, 0.5f, 0.5f);
    PhysicsBodyDesc d = body_desc(2, 0, 0, 0);
    d.mass = 10;
    EXPECT_FLOAT_EQ(alder_jolt_body_get_mass(world, add(b, d)), 10.0f);
    d.mass = 0;
    EXPECT_NEAR(alder_jolt_body_get_mass(world, add(b, d)), 1000.0f, 0.01f);  // 1 m³ at 1000 kg/m³
    // A negative mass, even minus infinity, counts as no override, just like 0.
    for (float below : {-1.0f, -INFINITY}) {
        d.mass = below;
        EXPECT_NEAR(alder_jolt_body_get_mass(world, add(b, d)), 1000.0f, 0.01f) << below;
    }
    // A static body reports mass 0, the same answer as an invalid handle or a null world.
    EXPECT_EQ(alder_jolt_body_get_mass(world, add(b, body_desc(0, 5, 0, 0))), 0.0f);
    EXPECT_EQ(alder_jolt_body_get_mass(world, 0), 0.0f);
    EXPECT_EQ(alder_jolt_body_get_mass(nullptr, 1), 0.0f);
}

TEST_F(BodyTest, UnknownMotionCodeIsDynamic) {
    // 7 is none of the known motion codes; the body must still fall and have a mass.
    uint64_t b = add(sphere(0.5f), body_desc(7, 0, 10, 0));
    step(10);
    EXPECT_LT(position(b).y, 10.0f);
    EXPECT_GT(alder_jolt_body_get_mass(world, b), 0.0f);
}

TEST_F(BodyTest, InactiveCreationWaitsForAForce) {
    PhysicsBodyDesc d = body_desc(2, 0, 10, 0);
    d.activate = 0;
    uint64_t b = add(sphere(0.5f), d);
    EXPECT_EQ(alder_jolt_body_is_active(world, b), 0);
    // Stepping does not wake a sleeping body, so its height stays exactly 10 despite gravity.
    step(10);
    EXPECT_EQ(position(b).y, 10.0f);
    const float up[3] = {0, 1, 0};
    alder_jolt_body_add_force(world, b, up);
    EXPECT_EQ(alder_jolt_body_is_active(world, b), 1);
    // The second body is woken directly, without a force, so both count as active below.
    uint64_t c = add(sphere(0.5f), d);
    alder_jolt_body_activate(world, c);
    EXPECT_EQ(alder_jolt_body_is_active(world, c), 1);
    EXPECT_EQ(alder_jolt_world_active_body_count(world), 2u);
    EXPECT_EQ(alder_jolt_world_body_count(world), 2u);
}

TEST_F(BodyTest, GetTransformsSkipsZeroAndStaleHandles) {
    uint64_t a = add(sphere(0.5f), body_desc(0, 1, 2, 3));
    uint64_t b = add(sphere(0.5f), body_desc(0, 4, 5, 6));
    uint64_t handles[3] = {a, 0, b};
    float t[21];
    // Fills the output with a marker, so the entry of the skipped handle is seen to be
    // overwritten.
    for (float& v : t) v = 9;
    EXPECT_EQ(alder_jolt_body_get_transforms(world, handles, 3, t), 2u);
    const float id[7] = {0, 0, 0, 0, 0, 0, 1};
    // Each handle owns seven floats, so the zero handle in slot 1 fills t[7] to t[13] with the
    // identity transform. Entries keep their places: t[16] is 2 * 7 + 2, the z of the third
    // handle.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(t[7 + i], id[i]);
    EXPECT_FLOAT_EQ(t[0], 1);
    EXPECT_FLOAT_EQ(t[16], 6);
    alder_jolt_body_destroy(world, b);
    // The return value counts only live bodies: b is now stale, which leaves a.
    EXPECT_EQ(alder_jolt_body_get_transforms(world, handles, 3, t), 1u);
    EXPECT_EQ(alder_jolt_body_get_transforms(world, handles, 0, t), 0u);
    EXPECT_EQ(alder_jolt_body_get_transforms(world, nullptr, 3, t), 0u);
}

TEST_F(BodyTest, StaleHandleIsRefusedAfterTheSlotIsReused) {
    uint64_t a = add(sphere(0.5f), body_desc(2, 0, 0, 0));
    alder_jolt_body_destroy(world, a);
    // Created right after a was destroyed and placed at x = 3, so any effect of the old handle on
    // this body would show.
    uint64_t b = add(sphere(0.5f), body_desc(2, 3, 0, 0));
    EXPECT_NE(a, b);
    EXPECT_EQ(alder_jolt_body_is_added(world, a), 0);
    EXPECT_EQ(alder_jolt_body_is_added(world, b), 1);
    float p[3] = {7, 7, 7};
    alder_jolt_body_get_position(world, a, p);
    EXPECT_EQ(p[0], 0);
    const float to[3] = {9, 9, 9};
    alder_jolt_body_set_position(world, a, to, 0);  // must not move the new body
    EXPECT_FLOAT_EQ(position(b).x, 3.0f);
    // Destroying through the stale handle must do nothing either, so the count stays at 1.
    alder_jolt_body_destroy(world, a);
    EXPECT_EQ(alder_jolt_world_body_count(world), 1u);
}

TEST_F(BodyTest, StaleHandleOutlivesManyRespawnsWhileSlotsAreFree) {
    // Eight free slots; the last one freed is where a most-recent-first reuse would go each time.
    std::vector<uint64_t> old;
    for (int i = 0; i < 8; ++i) old.push_back(add(sphere(0.5f), body_desc(2, float(i), 0, 0)));
    for (uint64_t h : old) alder_jolt_body_destroy(world, h);
    const uint64_t stale = old.back();
    // A per-slot counter that wraps after 256 reuses, like the 8-bit sequence number in Jolt's
    // body IDs, would bring the stale handle back if the same slot were taken every time. 600
    // rounds go past that point twice.
    for (int cycle = 0; cycle < 600; ++cycle) {
        uint64_t b = add(sphere(0.5f), body_desc(2, 0, 0, 0));
        ASSERT_NE(b, 0u);
        ASSERT_NE(b, stale) << "cycle " << cycle;
        EXPECT_EQ(alder_jolt_body_is_added(world, stale), 0);
        alder_jolt_body_destroy(world, b);
    }
    EXPECT_EQ(alder_jolt_world_body_count(world), 0u);
}

TEST_F(BodyTest, ForcesWaitForAStepThatSimulates) {
    PhysicsBodyDesc d = body_desc(2, 0, 0, 0);
    // Without gravity the push is the only thing that changes the velocity.
    d.gravity_factor = 0;
    d.mass = 2;
    uint64_t b = add(sphere(0.5f), d);
    const float push[3] = {120, 0, 0};  // 60 m/s² on 2 kg
    alder_jolt_body_add_force(world, b, push);
    // A step of zero, negative or NaN length returns 0 and must not use up the waiting force.
    for (float refused : {0.0f, -1.0f, NAN}) EXPECT_EQ(alder_jolt_world_step(world, refused, 1), 0);
    step();
    // One step at 60 m/s² adds 60 * dt. The second step below adds nothing more, because a force
    // lasts for a single step.
    EXPECT_NEAR(velocity(b).x, 60 * dt, 1e-4f);
    step();  // applied once
    EXPECT_NEAR(velocity(b).x, 60 * dt, 1e-4f);
}

TEST_F(BodyTest, PositionIsTheShapeOriginWithAnOffsetCentreOfMass) {
    const float off[3] = {1, 0, 0};
    // Moves the centre of mass 1 m along the shape's x axis, away from the shape's origin.
    PhysicsShape* s = keep(alder_jolt_shape_offset_center_of_mass(box(0.5f, 0.5f, 0.5f), off));
    PhysicsBodyDesc d = body_desc(2, 2, 3, 4);
    d.gravity_factor = 0;
    // A quarter turn about y, which takes +x to -z. The centre of mass therefore lies at (2, 3, 4)
    // + (0, 0, -1) = (2, 3, 3), while the reported position stays (2, 3, 4).
    const float q[4] = {0, 0.70710678f, 0, 0.70710678f};
    for (int i = 0; i < 4; ++i) d.rotation[i] = q[i];
    uint64_t b = add(s, d);
    float t[7];
    alder_jolt_body_get_transform(world, b, t);
    EXPECT_NEAR(t[0], 2, 1e-5f);
    EXPECT_NEAR(t[1], 3, 1e-5f);
    EXPECT_NEAR(t[2], 4, 1e-5f);
    // The absolute value allows for the negated quaternion, which is the same rotation.
    EXPECT_NEAR(std::fabs(t[4]), q[1], 1e-5f);
    // Spinning about the centre of mass moves the origin on a circle of radius 1 around it.
    const float spin[3] = {0, 3.14159265f, 0};
    alder_jolt_body_set_angular_velocity(world, b, spin);
    step(60);
    Vec p = position(b);
    EXPECT_NEAR(std::hypot(p.x - 2, p.z - 3), 1.0f, 0.02f);  // the centre of mass sits at (2, 3, 3)
    EXPECT_NEAR(p.y, 3.0f, 1e-4f);
}

TEST_F(BodyTest, LockedRotationAxesStayLocked) {
    PhysicsBodyDesc d = body_desc(2, 0, 0, 0);
    d.gravity_factor = 0;
    uint64_t b = add(box(0.5f, 0.5f, 0.5f), d);
    alder_jolt_body_lock_rotation_axes(world, b, 1, 0, 0);
    // Locking the same axis twice does no harm, and the call after it shows that a 0 leaves an
    // existing lock in place instead of releasing it.
    alder_jolt_body_lock_rotation_axes(world, b, 1, 0, 0);
    alder_jolt_body_lock_rotation_axes(world, b, 0, 0, 0);
    // Equal impulses about x and y: the locked x axis must stay at exactly 0 while y starts to
    // spin.
    const float torque[3] = {1000, 1000, 0};
    alder_jolt_body_add_angular_impulse(world, b, torque);
    float w[3];
    alder_jolt_body_get_angular_velocity(world, b, w);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_GT(w[1], 0.5f);
}

TEST_F(BodyTest, StaticBodiesIgnoreMotionSettings) {
    uint64_t s = add(box(1, 1, 1), body_desc(0, 0, 0, 0));
    // None of these calls may move or wake a static body, although they are given a real velocity
    // and force.
    alder_jolt_body_set_linear_damping(world, s, 0.5f);
    alder_jolt_body_lock_rotation_axes(world, s, 1, 1, 1);
    const float v[3] = {1, 0, 0};
    alder_jolt_body_set_linear_velocity(world, s, v);
    alder_jolt_body_add_force(world, s, v);
    step(10);
    EXPECT_EQ(position(s).x, 0.0f);
    EXPECT_EQ(alder_jolt_body_is_active(world, s), 0);
}

TEST_F(BodyTest, SettingsRoundTrip) {
    uint64_t b = add(sphere(0.5f), body_desc(2, 0, 0, 0));
    alder_jolt_body_set_friction(world, b, 0.25f);
    alder_jolt_body_set_restitution(world, b, 0.75f);
    alder_jolt_body_set_object_layer(world, b, 9);
    // The value needs 40 bits, so cutting it to 32 would show up in the read below.
    alder_jolt_body_set_user_data(world, b, 0xABCDEF0123ull);
    EXPECT_FLOAT_EQ(alder_jolt_body_get_friction(world, b), 0.25f);
    EXPECT_FLOAT_EQ(alder_jolt_body_get_restitution(world, b), 0.75f);
    EXPECT_EQ(alder_jolt_body_get_object_layer(world, b), 9);
    EXPECT_EQ(alder_jolt_body_get_user_data(world, b), 0xABCDEF0123ull);
    EXPECT_EQ(alder_jolt_body_get_user_data(world, 0), 0u);
    float r[4] = {9, 9, 9, 9};
    // With a null world the result is the identity rotation, not the 9s set above.
    alder_jolt_body_get_rotation(nullptr, b, r);
    EXPECT_EQ(r[3], 1.0f);
    EXPECT_EQ(r[0], 0.0f);
    alder_jolt_body_get_rotation(world, b, nullptr);
}

TEST_F(BodyTest, MotionTypeShapeAndVelocityAxisChanges) {
    uint64_t b = add(sphere(0.5f), body_desc(0, 0, 10, 0));
    step(10);
    EXPECT_EQ(position(b).y, 10.0f);
    alder_jolt_body_set_motion_type(world, b, 2, 0);  // static to dynamic, activated
    step(10);
    EXPECT_LT(position(b).y, 10.0f);

    // A new shape keeps the origin where it is; its mass follows the shape when asked.
    Vec before = position(b);
    // The first flag asks for a new mass: a cube with 2 m sides holds 8 m³, which gives 8000 kg.
    // The sphere further down is set with that flag at 0, so it keeps the 8000 kg however small it
    // is.
    alder_jolt_body_set_shape(world, b, box(1, 1, 1), 1, 0);
    EXPECT_NEAR(alder_jolt_body_get_mass(world, b), 8000.0f, 0.1f);
    EXPECT_NEAR(position(b).y, before.y, 1e-5f);
    alder_jolt_body_set_shape(world, b, sphere(0.1f), 0, 0);
    EXPECT_NEAR(alder_jolt_body_get_mass(world, b), 8000.0f, 0.1f);

    const float v[3] = {1, 2, 3};
    alder_jolt_body_set_linear_velocity(world, b, v);
    // The flags pick the axes to clear, here x and z. The velocity is read before any step, so
    // gravity has not yet altered y.
    alder_jolt_body_zero_linear_velocity_axes(world, b, 1, 0, 1);
    Vec w = velocity(b);
    EXPECT_EQ(w.x, 0.0f);
    EXPECT_EQ(w.y, 2.0f);
    EXPECT_EQ(w.z, 0.0f);
}

TEST_F(BodyTest, KinematicBodyMovesToItsTarget) {
    uint64_t k = add(box(0.5f, 0.5f, 0.5f), body_desc(1, 0, 0, 0));
    const float target[7] = {1, 0, 0, 0, 0, 0, 1};
    // A velocity cannot be derived from a time of 0, so the call is ignored.
    alder_jolt_body_move_kinematic(world, k, target, 0);  // dt 0: nothing
    EXPECT_EQ(velocity(k).x, 0.0f);
    // Gives the body the velocity that covers the distance in dt, so one step of that length lands
    // it on the target.
    alder_jolt_body_move_kinematic(world, k, target, dt);
    step();
    EXPECT_NEAR(position(k).x, 1.0f, 1e-3f);
    EXPECT_NEAR(position(k).y, 0.0f, 1e-6f);  // kinematic bodies do not fall
}

TEST_F(BodyTest, SensorsReportContactsButDoNotPush) {
    floor();
    // The sensor box spans y from -0.5 to 1.5, so a ball dropped from 3 has to cross it before it
    // can reach the floor.
    PhysicsBodyDesc sd = body_desc(1, 0, 0.5f, 0);
    sd.sensor = 1;
    uint64_t sensor = add(box(1, 1, 1), sd);
    uint64_t ball = add(sphere(0.25f), body_desc(2, 0, 3, 0));
    alder_jolt_body_set_allow_sleeping(world, ball, 0);
    bool reported = false;
    for (int i = 0; i < 90; ++i) {
        step();
        // Events are drained after every step, and either body may come first in a pair, so both
        // orders are accepted.
        for (const ContactEvent& e : drain())
            reported |= (e.body1 == ball && e.body2 == sensor) || (e.body2 == ball && e.body1 == sensor);
    }
    EXPECT_TRUE(reported);
    EXPECT_NEAR(position(ball).y, 0.25f, 0.05f);  // fell through the sensor onto the floor
}

TEST_F(BodyTest, BadInputNeverReachesTheWorld) {
    PhysicsShape* s = sphere(0.5f);
    // Each descriptor spoils a single field and is rebuilt before the next, so every refusal has
    // one cause.
    PhysicsBodyDesc d = body_desc(2, NAN, 0, 0);
    EXPECT_EQ(add(s, d), 0u);
    d = body_desc(2, 0, 0, 0);
    d.rotation[3] = 0;  // (0, 0, 0, 0) is no rotation
    EXPECT_EQ(add(s, d), 0u);
    d = body_desc(2, 0, 0, 0);
    d.mass = INFINITY;
    EXPECT_EQ(add(s, d), 0u);
    d = body_desc(2, 0, 0, 0);
    d.linear_velocity[1] = NAN;
    EXPECT_EQ(add(s, d), 0u);
    EXPECT_EQ(alder_jolt_body_create(world, nullptr, &d), 0u);
    EXPECT_EQ(alder_jolt_body_create(world, s, nullptr), 0u);
    EXPECT_EQ(alder_jolt_body_create(nullptr, s, &d), 0u);

    // From here on the body is valid and the values are bad. Each call has to drop its input, as a
    // single NaN or infinity let through would spread to the transform or velocity.
    uint64_t b = add(s, body_desc(2, 0, 0, 0));
    const float nan3[3] = {NAN, 0, 0};
    const float inf3[3] = {0, INFINITY, 0};
    const float zero_q[4] = {0, 0, 0, 0};
    const float nan_t[7] = {0, 0, 0, NAN, 0, 0, 1};
    alder_jolt_body_set_position(world, b, nan3, 0);
    alder_jolt_body_set_rotation(world, b, zero_q, 0);
    alder_jolt_body_set_transform(world, b, nan_t, 0);
    alder_jolt_body_set_linear_velocity(world, b, inf3);
    alder_jolt_body_set_angular_velocity(world, b, nan3);
    alder_jolt_body_add_force(world, b, nan3);
    alder_jolt_body_add_impulse(world, b, inf3);
    alder_jolt_body_add_force_at_point(world, b, inf3, nan3);
    alder_jolt_body_set_gravity_factor(world, b, NAN);
    alder_jolt_body_move_kinematic(world, b, nan_t, dt);
    // Steps the world so that a bad force or velocity that had been kept would reach the values
    // read below.
    step(5);
    float t[7];
    alder_jolt_body_get_transform(world, b, t);
    for (float v : t) EXPECT_TRUE(std::isfinite(v));
    Vec v = velocity(b);
    EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z));
    // Handles of another range or of nothing at all.
    for (uint64_t h : {uint64_t(0), uint64_t(12345), uint64_t(1) << 40}) {
        alder_jolt_body_destroy(world, h);
        EXPECT_EQ(alder_jolt_body_is_added(world, h), 0);
    }
    // The made-up handles destroyed nothing, so b is still there.
    EXPECT_EQ(alder_jolt_world_body_count(world), 1u);
}

float length(const float* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

TEST_F(BodyTest, VelocitiesStayWithinTheLimits) {
    // The angular limit works out at about 47.1 rad/s; the linear one is 500 m/s.
    const float max_linear = 500, max_angular = 0.25f * 3.14159265f * 60;
    PhysicsBodyDesc d = body_desc(2, 0, 0, 0);
    d.gravity_factor = 0;
    d.allow_sleeping = 0;
    d.linear_velocity[0] = 900;
    uint64_t fast = add(box(0.5f, 0.5f, 0.5f), d);
    float v[3];
    alder_jolt_body_get_linear_velocity(world, fast, v);
    // The limit applies at creation, before any step: 900 along x becomes 500 with the direction
    // kept.
    EXPECT_NEAR(length(v), max_linear, 1e-3f);
    EXPECT_GT(v[0], 0);
    // Huge finite inputs are limited, never overflowing into infinity or NaN.
    const float huge[3] = {3e38f, -3e38f, 3e38f}, far[3] = {3e38f, 3e38f, -3e38f};
    uint64_t spun = add(box(0.5f, 0.5f, 0.5f), body_desc(2, 5, 0, 0));
    // These components are close to the float maximum of about 3.4e38, so squaring them overflows.
    // The result must still have the limit as its length and keep the sign of each component.
    alder_jolt_body_set_angular_velocity(world, spun, huge);
    alder_jolt_body_get_angular_velocity(world, spun, v);
    EXPECT_NEAR(length(v), max_angular, 1e-3f);
    EXPECT_GT(v[0], 0);
    EXPECT_LT(v[1], 0);
    uint64_t pushed = add(box(0.5f, 0.5f, 0.5f), body_desc(2, 10, 0, 0));
    alder_jolt_body_add_impulse(world, pushed, huge);
    alder_jolt_body_add_angular_impulse(world, pushed, huge);
    // The point is as far out as the force is large, so their cross product overflows as well.
    alder_jolt_body_add_force_at_point(world, pushed, huge, far);
    alder_jolt_body_add_impulse_at_point(world, pushed, huge, far);
    alder_jolt_body_add_force(world, pushed, huge);
    alder_jolt_body_add_torque(world, pushed, huge);
    alder_jolt_body_add_torque(world, pushed, huge);  // the sum would overflow
    // Under a hard pull a body speeds up only to the limit.
    const float pull[3] = {0, -2000, 0};
    // This acts on every body here except the first, whose gravity factor is 0.
    alder_jolt_world_set_gravity(world, pull);
    uint64_t falling = add(sphere(0.5f), body_desc(2, 20, 0, 0));
    step(30);
    for (uint64_t b : {fast, spun, pushed, falling}) {
        float t[7], w[3];
        alder_jolt_body_get_transform(world, b, t);
        alder_jolt_body_get_linear_velocity(world, b, v);
        alder_jolt_body_get_angular_velocity(world, b, w);
        for (float x : t) EXPECT_TRUE(std::isfinite(x)) << b;
        // The factor leaves 0.05 m/s of room above 500 for rounding.
        EXPECT_LE(length(v), max_linear * 1.0001f) << b;
        EXPECT_LE(length(w), max_angular * 1.0001f) << b;
    }
    alder_jolt_body_get_linear_velocity(world, falling, v);
    // The falling sphere must have reached the limit, not merely stayed under it.
    EXPECT_NEAR(v[1], -max_linear, 1e-2f);
}

TEST_F(BodyTest, FullWorldRefusesBodies) {
    // Replaces the fixture's world with one limited to two bodies, kept in the same member so that
    // the helpers use it.
    alder_jolt_world_destroy(world);
    PhysicsWorldDesc d{};
    d.max_bodies = 2;
    world = alder_jolt_world_create(&d);
    PhysicsShape* s = sphere(0.5f);
    EXPECT_NE(add(s, body_desc(0, 0, 0, 0)), 0u);
    uint64_t b = add(s, body_desc(0, 2, 0, 0));
    EXPECT_NE(b, 0u);
    EXPECT_EQ(add(s, body_desc(0, 4, 0, 0)), 0u);
    // Destroying a body frees its place, so the same request that was just refused now succeeds.
    alder_jolt_body_destroy(world, b);
    EXPECT_NE(add(s, body_desc(0, 4, 0, 0)), 0u);
}

}  // namespace
