// The virtual character: falling and landing, sliding, slopes, stairs, pushing and shape swaps.
#include "fixture.hpp"

namespace {

using namespace physics_test;

// Drives a capsule character through the bridge and checks where it ends up, what it stands on and
// how it moves other bodies. update() moves the character alone, with gravity passed in by the
// caller, while step() advances the rigid bodies, so tests in which a body must react call both,
// update first. Ground states seen here are 0 for standing, 1 for too steep and 3 for in the air.
// Characters are listed in the fixture and destroyed before the world they belong to.
constexpr float radius = 0.3f, half_height = 0.5f, padding = 0.02f;
constexpr float stand_y = half_height + radius;  // capsule centre standing on y = 0

class CharacterTest : public WorldTest {
public:
    void TearDown() override {
        for (PhysicsCharacter* c : characters) alder_jolt_character_destroy(world, c);
        WorldTest::TearDown();
    }
    // The character is listed for TearDown, so a test that destroys one itself must also clear the
    // list. The 50 degree slope limit lies between the 20 and 65 degree cases of the slope test.
    PhysicsCharacter* character(float x, float y, float z, float strength = 200) {
        CharacterDesc d{};
        d.up[1] = 1;
        d.max_slope_angle = 50.0f * 3.14159265f / 180.0f;
        d.character_padding = padding;
        d.penetration_recovery_speed = 1;
        d.predictive_contact_distance = 0.1f;
        d.max_strength = strength;
        d.mass = 70;
        d.object_layer = 1;
        const float p[3] = {x, y, z}, q[4] = {0, 0, 0, 1};
        PhysicsCharacter* c =
            alder_jolt_character_create(world, keep(alder_jolt_shape_capsule(half_height, radius)), &d, p, q);
        EXPECT_NE(c, nullptr);
        characters.push_back(c);
        return c;
    }
    uint64_t static_box(float x, float y, float z, float hx, float hy, float hz, float angle_z = 0) {
        PhysicsBodyDesc d = body_desc(0, x, y, z);
        // A quaternion for a turn about z takes the sine and cosine of half the angle; the default
        // angle of 0 gives (0, 0, 0, 1), no turn.
        d.rotation[2] = std::sin(angle_z / 2);
        d.rotation[3] = std::cos(angle_z / 2);
        return add(box(hx, hy, hz), d);
    }
    void update(PhysicsCharacter* c, int frames = 1) {
        const float gravity[3] = {0, -g, 0};
        for (int i = 0; i < frames; ++i) alder_jolt_character_update(world, c, dt, gravity);
    }
    // Keeps asking for a horizontal velocity, as a game's input would.
    void walk(PhysicsCharacter* c, float vx, float vz, int frames) {
        for (int i = 0; i < frames; ++i) {
            // The current vertical speed is carried over, so gravity keeps building up between
            // frames; writing 0 here would restart a fall every frame.
            Vec v = vel(c);
            const float want[3] = {vx, v.y, vz};
            alder_jolt_character_set_linear_velocity(world, c, want);
            update(c);
            step();
        }
    }
    // Being static, this and vel() have no world to hand over and pass null, so they rely on the
    // getters working from the character alone.
    static Vec pos(PhysicsCharacter* c) {
        float p[3];
        alder_jolt_character_get_position(nullptr, c, p);
        return {p[0], p[1], p[2]};
    }
    static Vec vel(PhysicsCharacter* c) {
        float v[3];
        alder_jolt_character_get_linear_velocity(nullptr, c, v);
        return {v[0], v[1], v[2]};
    }
    std::vector<PhysicsCharacter*> characters;
};

TEST_F(CharacterTest, FallsInAirThenLandsOnGroundWithUpNormal) {
    uint64_t ground = floor();
    PhysicsCharacter* c = character(0, 2, 0);
    update(c);
    EXPECT_NEAR(vel(c).y, -g * dt, 1e-5f);  // gravity added before the move
    EXPECT_EQ(alder_jolt_character_ground_state(world, c), 3u);
    int frames = 1;
    // The cap of 120 frames ends the loop if the character never lands, and the upper bound below
    // then fails instead of the test hanging.
    while (alder_jolt_character_ground_state(world, c) == 3 && frames < 120) {
        EXPECT_GT(pos(c).y, stand_y - 0.01f);
        update(c);
        ++frames;
    }
    // Free fall from 1.2 m above standing height takes about 0.5 s.
    EXPECT_GT(frames, 25);
    // sqrt(2 * 1.2 / 9.81) is about 0.49 s, or some 30 frames at 60 Hz, well inside the two
    // bounds.
    EXPECT_LT(frames, 40);
    update(c, 30);
    EXPECT_EQ(alder_jolt_character_ground_state(world, c), 0u);
    float n[3];
    alder_jolt_character_ground_normal(world, c, n);
    EXPECT_NEAR(n[0], 0, 1e-3f);
    EXPECT_NEAR(n[1], 1, 1e-3f);
    EXPECT_NEAR(n[2], 0, 1e-3f);
    EXPECT_EQ(alder_jolt_character_ground_body(world, c), ground);
    EXPECT_NEAR(pos(c).y, stand_y + padding, 0.005f);  // kept at its padding from the floor
    EXPECT_NEAR(vel(c).y, 0, 1e-3f);                   // resting, not accumulating gravity
    float gp[3];
    alder_jolt_character_ground_position(world, c, gp);
    EXPECT_NEAR(gp[1], 0, 0.02f);
}

TEST_F(CharacterTest, SlidesAlongAWall) {
    floor();
    static_box(1.1f, 1, 0, 0.2f, 2, 10);  // face at x = 0.9
    PhysicsCharacter* c = character(0, stand_y + padding, 0);
    update(c, 5);
    walk(c, 2, 2, 60);
    Vec p = pos(c);
    // The centre must stop one radius short of the face, at 0.9 - 0.3 = 0.6, so x has to end
    // between 0.55 and 0.61: neither inside the wall nor held well away from it.
    EXPECT_LE(p.x, 0.9f - radius + 0.01f);
    EXPECT_GT(p.x, 0.9f - radius - 0.05f);
    EXPECT_GT(p.z, 1.5f);  // most of the 2 m along the wall
    EXPECT_NEAR(p.y, stand_y, 0.05f);
}

TEST_F(CharacterTest, GroundStateFollowsSlopeAngle) {
    struct Case {
        float degrees;
        uint32_t state;
    };
    for (Case k : {Case{20, 0}, Case{65, 1}}) {
        SCOPED_TRACE(k.degrees);
        float a = k.degrees * 3.14159265f / 180.0f;
        // The slope is static, so no world step is needed. Its half-length of 30 leaves room for
        // the character to slide on the 65 degree case during the 60 updates.
        uint64_t slope = static_box(0, 0, 0, 30, 0.5f, 5, a);
        PhysicsCharacter* c = character(0, 2.5f, 0);
        update(c, 60);
        EXPECT_EQ(alder_jolt_character_ground_state(world, c), k.state);
        float n[3];
        alder_jolt_character_ground_normal(world, c, n);
        EXPECT_NEAR(n[1], std::cos(a), 0.02f);
        alder_jolt_character_destroy(world, c);
        // Without this, TearDown would destroy the same character a second time.
        characters.clear();
        alder_jolt_body_destroy(world, slope);
    }
}

TEST_F(CharacterTest, ClimbsStepsBelowStepHeightOnly) {
    struct Case {
        float height;
        bool climbs;
    };
    for (Case k : {Case{0.25f, true}, Case{0.6f, false}}) {
        SCOPED_TRACE(k.height);
        uint64_t f = floor();
        // The centre sits at half the height, so the top face is at k.height. Walking 60 frames at
        // 2 m/s covers up to 2 m, enough to get past the edge at x = 1 when the step can be
        // climbed.
        uint64_t s = static_box(2.5f, k.height / 2, 0, 1.5f, k.height / 2, 2);  // from x = 1
        PhysicsCharacter* c = character(0, stand_y + padding, 0);
        update(c, 5);
        walk(c, 2, 0, 60);
        Vec p = pos(c);
        if (k.climbs) {
            EXPECT_GT(p.x, 1.5f);
            EXPECT_NEAR(p.y, stand_y + k.height, 0.06f);
            EXPECT_EQ(alder_jolt_character_ground_state(world, c), 0u);
            EXPECT_EQ(alder_jolt_character_ground_body(world, c), s);
        } else {
            // When blocked, the centre stays about one radius before the edge, below 1.0 - 0.3 +
            // 0.01 = 0.71, and at floor height.
            EXPECT_LT(p.x, 1.0f - radius + 0.01f);
            EXPECT_NEAR(p.y, stand_y, 0.06f);
        }
        alder_jolt_character_destroy(world, c);
        characters.clear();
        alder_jolt_body_destroy(world, s);
        alder_jolt_body_destroy(world, f);
    }
}

TEST_F(CharacterTest, PushesALightDynamicBox) {
    floor();
    PhysicsBodyDesc d = body_desc(2, 1.5f, 0.25f, 0);
    d.mass = 5;
    uint64_t crate = add(box(0.25f, 0.25f, 0.25f), d);
    step(30);  // the crate settles
    float start = position(crate).x;
    PhysicsCharacter* c = character(0, stand_y + padding, 0);
    // walk() steps the world after each update, which lets the crate move on under the push. The
    // 90 frames allow up to 3 m of travel; the gap to the crate takes about 0.95 m of it, leaving
    // ample room for the 1 m asked for below.
    walk(c, 2, 0, 90);
    EXPECT_GT(position(crate).x - start, 1.0f);
    // The character stays behind the crate rather than passing through it.
    EXPECT_LT(pos(c).x, position(crate).x - 0.25f - radius + 0.02f);
}

TEST_F(CharacterTest, WeighsDownADynamicBodyItStandsOn) {
    PhysicsBodyDesc d = body_desc(2, 0, 0, 0);
    d.gravity_factor = 0;  // floats until something presses on it
    d.mass = 70;
    uint64_t raft = add(box(1, 0.25f, 1), d);
    // The raft's top is at 0.25, so the centre starts at 0.25 + 0.8 + 0.02 = 1.07, already
    // standing. With the raft's own gravity off, its downward motion has to come from the
    // character.
    PhysicsCharacter* c = character(0, 0.25f + stand_y + padding, 0);
    for (int i = 0; i < 30; ++i) {
        update(c);
        step();
    }
    EXPECT_EQ(alder_jolt_character_ground_body(world, c), raft);
    EXPECT_LT(velocity(raft).y, -1.0f);  // pushed down by the character's weight
    EXPECT_LT(position(raft).y, -0.2f);
}

TEST_F(CharacterTest, LargerShapeWhileTouchingAWallIsTakenAndPushedOut) {
    floor();
    static_box(1.1f, 1, 0, 0.2f, 2, 10);
    PhysicsCharacter* c = character(0.9f - radius - padding, stand_y + padding, 0);
    update(c, 5);
    // The centre starts at x = 0.58, so the new radius of 0.5 reaches 1.08, 0.18 into the wall.
    // The swap must be accepted despite this overlap, and the updates after it push the character
    // out. Half height plus radius is 0.8 for both capsules, so the standing height stays the
    // same.
    alder_jolt_character_set_shape(world, c, keep(alder_jolt_shape_capsule(0.3f, 0.5f)));
    update(c, 10);
    Vec p = pos(c);
    EXPECT_LE(p.x, 0.9f - 0.5f + 0.01f);   // out of the wall with the new radius
    EXPECT_NEAR(p.y, 0.3f + 0.5f, 0.06f);  // standing on the new, shorter capsule
    EXPECT_EQ(alder_jolt_character_ground_state(world, c), 0u);
}

TEST_F(CharacterTest, NullAndBadArgumentsGiveDefaults) {
    // Filled with 7 so that a getter which leaves its output untouched is caught. Elements are set
    // to 7 again further down where an earlier call has already left the expected default behind.
    float v[4] = {7, 7, 7, 7};
    alder_jolt_character_get_position(world, nullptr, v);
    EXPECT_EQ((std::array<float, 3>{v[0], v[1], v[2]}), (std::array<float, 3>{0, 0, 0}));
    alder_jolt_character_get_rotation(world, nullptr, v);
    EXPECT_EQ((std::array<float, 4>{v[0], v[1], v[2], v[3]}), (std::array<float, 4>{0, 0, 0, 1}));
    v[0] = 7;
    alder_jolt_character_get_linear_velocity(world, nullptr, v);
    EXPECT_EQ((std::array<float, 3>{v[0], v[1], v[2]}), (std::array<float, 3>{0, 0, 0}));
    alder_jolt_character_ground_normal(world, nullptr, v);
    EXPECT_EQ((std::array<float, 3>{v[0], v[1], v[2]}), (std::array<float, 3>{0, 1, 0}));
    v[1] = 7;
    alder_jolt_character_ground_position(world, nullptr, v);
    EXPECT_EQ((std::array<float, 3>{v[0], v[1], v[2]}), (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(alder_jolt_character_ground_state(world, nullptr), 3u);
    EXPECT_EQ(alder_jolt_character_ground_body(world, nullptr), 0u);
    const float g3[3] = {0, -g, 0};
    // These two calls have no result to check; getting past them is the test.
    alder_jolt_character_update(world, nullptr, dt, g3);
    alder_jolt_character_destroy(world, nullptr);

    CharacterDesc d{};
    d.up[1] = 1;
    const float p[3] = {0, 1, 0}, q[4] = {0, 0, 0, 1};
    PhysicsShape* s = sphere(0.5f);
    // Each of these calls has one bad argument while the others stay usable, so a null result can
    // be traced to that argument.
    EXPECT_EQ(alder_jolt_character_create(nullptr, s, &d, p, q), nullptr);
    EXPECT_EQ(alder_jolt_character_create(world, nullptr, &d, p, q), nullptr);
    EXPECT_EQ(alder_jolt_character_create(world, s, nullptr, p, q), nullptr);
    const float nan_p[3] = {NAN, 0, 0};
    EXPECT_EQ(alder_jolt_character_create(world, s, &d, nan_p, q), nullptr);

    // A fresh character in the air, with its setters round-tripping and ignoring NaN.
    PhysicsCharacter* c = character(0, 5, 0);
    EXPECT_EQ(alder_jolt_character_ground_state(world, c), 3u);
    const float at[3] = {1, 2, 3}, turn[4] = {0, 0.7071068f, 0, 0.7071068f}, speed[3] = {4, 5, 6};
    alder_jolt_character_set_position(world, c, at);
    // Sent after a valid position, so reading back (1, 2, 3) shows that the NaN call changed
    // nothing. The rotation is a quarter turn about y, with sine and cosine of 45 degrees both
    // 0.7071068.
    alder_jolt_character_set_position(world, c, nan_p);
    alder_jolt_character_set_rotation(world, c, turn);
    alder_jolt_character_set_linear_velocity(world, c, speed);
    Vec got = pos(c);
    EXPECT_EQ((std::array<float, 3>{got.x, got.y, got.z}), (std::array<float, 3>{1, 2, 3}));
    alder_jolt_character_get_rotation(world, c, v);
    EXPECT_NEAR(v[1], 0.7071068f, 1e-6f);
    EXPECT_NEAR(v[3], 0.7071068f, 1e-6f);
    EXPECT_EQ(vel(c).z, 6);
    alder_jolt_character_update(world, c, NAN, g3);  // ignored
    EXPECT_EQ(pos(c).y, 2);
    alder_jolt_character_set_shape(world, c, nullptr);  // keeps the old shape
    // An update after the null shape shows that the character still has a usable shape to move
    // with.
    update(c);
    EXPECT_TRUE(std::isfinite(pos(c).y));
}

}  // namespace
