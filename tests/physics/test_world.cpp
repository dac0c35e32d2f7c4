// Worlds: descriptor defaults, null handles, stepping and the layer model.
#include <thread>

#include "fixture.hpp"
#include "inspect.hpp"

namespace {

using namespace physics_test;

// Zero means "use the default" for the limits, but for gravity it is a real value: a world made
// from an empty descriptor has no gravity.
TEST(PhysicsWorld, AllZeroDescriptorTakesTheDefaults) {
    alder_jolt_init();
    PhysicsWorldDesc d{};
    PhysicsWorld* w = alder_jolt_world_create(&d);
    ASSERT_NE(w, nullptr);
    alder::jolt::WorldLimits l = alder::jolt::world_limits(w);
    EXPECT_EQ(l.max_bodies, 65536u);
    EXPECT_EQ(l.max_body_pairs, 65536u);
    EXPECT_EQ(l.max_contact_constraints, 10240u);
    // One thread fewer than the hardware offers, but at least one. hardware_concurrency may answer
    // 0 when the number is unknown; the cast to int turns that into -1, which max lifts to 1.
    EXPECT_EQ(l.num_threads, uint32_t(std::max(1, int(std::thread::hardware_concurrency()) - 1)));
    EXPECT_EQ(l.temp_allocator_size, 10485760u);
    // Starts at ones so that the zeros checked below must have been written by the call.
    float gr[3] = {1, 1, 1};
    alder_jolt_world_get_gravity(w, gr);
    EXPECT_EQ(gr[0], 0);
    EXPECT_EQ(gr[1], 0);
    EXPECT_EQ(gr[2], 0);
    // A second world is independent of the first.
    d.gravity[1] = -1;
    PhysicsWorld* w2 = alder_jolt_world_create(&d);
    alder_jolt_world_get_gravity(w2, gr);
    EXPECT_EQ(gr[1], -1);
    alder_jolt_world_get_gravity(w, gr);
    EXPECT_EQ(gr[1], 0);
    // Both worlds go before the shutdown, which has to come last.
    alder_jolt_world_destroy(w2);
    alder_jolt_world_destroy(w);
    alder_jolt_shutdown();
}

// There is no alder_jolt_init here, so these calls have to notice the null world without relying
// on the library being started. Getters still fill their outputs, with zeros.
TEST(PhysicsWorld, NullWorldAnswersDefaults) {
    EXPECT_EQ(alder_jolt_world_create(nullptr), nullptr);
    // 2 is the answer for a null world, distinct from 0 for a normal step and from 3 for an
    // exceeded pair limit.
    EXPECT_EQ(alder_jolt_world_step(nullptr, dt, 1), 2);
    float gr[3] = {5, 5, 5};
    alder_jolt_world_get_gravity(nullptr, gr);
    EXPECT_EQ(gr[0], 0);
    EXPECT_EQ(gr[1], 0);
    EXPECT_EQ(gr[2], 0);
    alder_jolt_world_get_gravity(nullptr, nullptr);
    alder_jolt_world_set_gravity(nullptr, gr);
    alder_jolt_world_set_layer_pair(nullptr, 1, 2, 1);
    alder_jolt_world_optimize_broad_phase(nullptr);
    alder_jolt_world_destroy(nullptr);
    alder_jolt_contact_clear(nullptr);
    EXPECT_EQ(alder_jolt_world_layer_pair_collides(nullptr, 1, 1), 0);
    EXPECT_EQ(alder_jolt_world_body_count(nullptr), 0u);
    EXPECT_EQ(alder_jolt_world_active_body_count(nullptr), 0u);
    EXPECT_EQ(alder_jolt_contact_count(nullptr), 0u);
    ContactEvent e;
    EXPECT_EQ(alder_jolt_contact_drain(nullptr, &e, 1), 0u);
}

using WorldStepTest = WorldTest;

TEST_F(WorldStepTest, ZeroCollisionStepsRunOne) {
    // Three falling spheres stepped with 0, 1 and 2 collision steps: 0 behaves like 1.
    float y[3];
    const int counts[3] = {0, 1, 2};
    for (int i = 0; i < 3; ++i) {
        uint64_t b = add(sphere(0.5f), body_desc(2, float(10 * i), 10, 0));
        ASSERT_EQ(alder_jolt_world_step(world, 0.1f, counts[i]), 0);
        y[i] = position(b).y;
        // Removed before the next round, so each step moves a single sphere and the three runs can
        // be compared.
        alder_jolt_body_destroy(world, b);
    }
    EXPECT_FLOAT_EQ(y[0], y[1]);
    EXPECT_LT(y[0], 10.0f);
    // Position follows the already updated velocity, so finer steps fall less far. One step of 0.1
    // s drops about 0.01 g, while two of 0.05 s drop about 0.0025 g + 0.005 g = 0.0075 g.
    EXPECT_NE(y[1], y[2]);
}

TEST_F(WorldStepTest, BadStepArgumentsLeaveTheWorldFinite) {
    uint64_t b = add(sphere(0.5f), body_desc(2, 0, 10, 0));
    // A NaN, negative or infinite time step answers 0 like a normal step but moves nothing: the
    // sphere stays at exactly 10. The return value doesn't tell the caller that the step was
    // skipped.
    EXPECT_EQ(alder_jolt_world_step(world, NAN, 1), 0);
    EXPECT_EQ(alder_jolt_world_step(world, -1.0f, 1), 0);
    EXPECT_EQ(alder_jolt_world_step(world, INFINITY, 4), 0);
    EXPECT_EQ(position(b).y, 10.0f);
    const float bad[3] = {0, NAN, 0};
    // A vector with one bad component is ignored as a whole, so the earlier gravity stays in
    // force. At creation there is no earlier value, and the infinite gravity below gives a null
    // world instead.
    alder_jolt_world_set_gravity(world, bad);
    float gr[3];
    alder_jolt_world_get_gravity(world, gr);
    EXPECT_FLOAT_EQ(gr[1], -g);
    PhysicsWorldDesc d{};
    d.gravity[0] = INFINITY;
    EXPECT_EQ(alder_jolt_world_create(&d), nullptr);
}

// By default layer 0 doesn't meet itself, the other pairs tried below 16 collide, and pairs with
// layer 16 don't.
TEST_F(WorldStepTest, LayerPairTable) {
    struct Case {
        uint32_t a, b;
        uint8_t collides;
    };
    for (Case c : {Case{0, 0, 0}, Case{0, 1, 1}, Case{1, 1, 1}, Case{15, 15, 1}, Case{0, 16, 0}, Case{16, 0, 0},
                   Case{16, 16, 0}}) {
        EXPECT_EQ(alder_jolt_world_layer_pair_collides(world, c.a, c.b), c.collides) << c.a << "," << c.b;
    }
    // Set as (3, 5) but read in both orders: a pair has one entry whichever layer is named first.
    // The neighbouring pair (3, 4) keeps its value.
    alder_jolt_world_set_layer_pair(world, 3, 5, 0);
    EXPECT_EQ(alder_jolt_world_layer_pair_collides(world, 5, 3), 0);
    EXPECT_EQ(alder_jolt_world_layer_pair_collides(world, 3, 5), 0);
    EXPECT_EQ(alder_jolt_world_layer_pair_collides(world, 3, 4), 1);
    // Layer 16 is outside the table, so this call changes nothing.
    alder_jolt_world_set_layer_pair(world, 16, 0, 1);
    EXPECT_EQ(alder_jolt_world_layer_pair_collides(world, 16, 0), 0);
    // The table accepts this pair, but that alone doesn't make two bodies on layer 0 collide;
    // LayerZeroNeverMeetsLayerZero below checks that.
    alder_jolt_world_set_layer_pair(world, 0, 0, 1);
    EXPECT_EQ(alder_jolt_world_layer_pair_collides(world, 0, 0), 1);
}

// Drops a box onto a floor of the given layers and answers whether it is held up.
class LayerCollisionTest : public WorldTest {
protected:
    // The floor's top is at y = -1 + 1 = 0 and the box starts with its underside at 0.5. A held
    // box rests with its centre near 0.5, while one that passes through is far below 0 after 60
    // steps, so 0.3 separates the two. A floor_motion of 2 makes the floor a dynamic body like the
    // box.
    bool lands(uint16_t floor_layer, uint16_t box_layer, uint32_t floor_motion = 0) {
        PhysicsBodyDesc fd = body_desc(floor_motion, 0, -1, 0);
        fd.object_layer = floor_layer;
        // Keeps a dynamic floor from falling along with the box, which would leave the result to
        // more than the layers.
        fd.gravity_factor = 0;
        fd.allow_sleeping = 0;
        add(box(5, 1, 5), fd);
        PhysicsBodyDesc d = body_desc(2, 0, 1, 0);
        d.object_layer = box_layer;
        uint64_t b = add(box(0.5f, 0.5f, 0.5f), d);
        step(60);
        return position(b).y > 0.3f;
    }
};

TEST_F(LayerCollisionTest, MovingLayersMeetEachOtherAndLayerZero) { EXPECT_TRUE(lands(0, 1)); }

TEST_F(LayerCollisionTest, LayerZeroNeverMeetsLayerZero) {
    // Even with the pair switched on in the table the box falls through, so the rule for layer 0
    // stands above the table.
    alder_jolt_world_set_layer_pair(world, 0, 0, 1);
    EXPECT_FALSE(lands(0, 0, 2));
}

TEST_F(LayerCollisionTest, ClearedPairDoesNotCollide) {
    alder_jolt_world_set_layer_pair(world, 3, 5, 0);
    EXPECT_FALSE(lands(3, 5, 2));
}

TEST_F(LayerCollisionTest, LayersFromSixteenCollideWithNothing) { EXPECT_FALSE(lands(1, 16)); }

}  // namespace

namespace {

using namespace physics_test;

TEST(PhysicsWorldLimits, ExceededPairLimitAnswersThreeAndTheWorldGoesOn) {
    alder_jolt_init();
    PhysicsWorldDesc d{};
    // The boxes are 1 wide and sit at x = 0, 0.3 and 0.6, so all three pairs overlap, against room
    // for one.
    d.max_body_pairs = 1;
    d.gravity[1] = -g;
    PhysicsWorld* w = alder_jolt_world_create(&d);
    const float h[3] = {0.5f, 0.5f, 0.5f};
    PhysicsShape* s = alder_jolt_shape_box(h, 0.05f);
    std::vector<uint64_t> bodies;
    for (int i = 0; i < 3; ++i) {
        PhysicsBodyDesc bd = body_desc(2, 0.3f * float(i), 0, 0);  // three overlapping boxes
        bodies.push_back(alder_jolt_body_create(w, s, &bd));
    }
    EXPECT_EQ(alder_jolt_world_step(w, dt, 1), 3);
    // With one body left there are no pairs, so the next step is back under the limit and answers
    // 0. The overflow doesn't leave the world in a failed state.
    for (uint64_t b : {bodies[1], bodies[2]}) alder_jolt_body_destroy(w, b);
    EXPECT_EQ(alder_jolt_world_step(w, dt, 1), 0);
    float p[3];
    alder_jolt_body_get_position(w, bodies[0], p);
    EXPECT_LT(p[1], 0.0f);  // still falling, still simulated
    alder_jolt_shape_release(s);
    alder_jolt_world_destroy(w);
    alder_jolt_shutdown();
}

}  // namespace
