// Shared set-up of the physics tests: an initialised bridge and a world with Earth's gravity.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "alder/alder_jolt.h"

namespace physics_test {

// Gives each test its own physics world, plus helpers that create bodies, advance time and read
// state back. Shapes made by box() and sphere() pass through keep(), which holds them until
// TearDown. There the world is destroyed first, then the shapes are released, and the bridge shuts
// down last. Bodies are plain ids that the fixture does not track.
constexpr float g = 9.81f;
constexpr float dt = 1.0f / 60.0f;

// Motion type 0 is static and 2 dynamic in these tests. The rotation is a quaternion with w last,
// so the zeroed descriptor needs rotation[3] = 1 to mean "no turn". Mass stays 0 unless a test
// sets it.
inline PhysicsBodyDesc body_desc(uint32_t motion, float x, float y, float z) {
    PhysicsBodyDesc d{};
    d.motion_type = motion;
    d.position[0] = x;
    d.position[1] = y;
    d.position[2] = z;
    d.rotation[3] = 1;
    d.gravity_factor = 1;
    d.friction = 0.5f;
    d.allow_sleeping = 1;
    d.activate = 1;
    d.object_layer = 1;
    return d;
}

struct Vec {
    float x, y, z;
};

class WorldTest : public ::testing::Test {
public:
    void SetUp() override {
        alder_jolt_init();
        PhysicsWorldDesc d{};
        d.gravity[1] = -g;
        world = alder_jolt_world_create(&d);
        ASSERT_NE(world, nullptr);
    }
    void TearDown() override {
        alder_jolt_world_destroy(world);
        for (PhysicsShape* s : shapes) alder_jolt_shape_release(s);
        alder_jolt_shutdown();
    }
    PhysicsShape* keep(PhysicsShape* s) {
        shapes.push_back(s);
        return s;
    }
    PhysicsShape* box(float hx, float hy, float hz) {
        const float h[3] = {hx, hy, hz};
        return keep(alder_jolt_shape_box(h, 0.05f));
    }
    PhysicsShape* sphere(float r) { return keep(alder_jolt_shape_sphere(r)); }
    // A static floor whose top face is at y = 0.
    uint64_t floor(float friction = 0.5f, uint16_t layer = 0) {
        PhysicsBodyDesc d = body_desc(0, 0, -1, 0);
        d.friction = friction;
        d.object_layer = layer;
        return alder_jolt_body_create(world, box(50, 1, 50), &d);
    }
    uint64_t add(PhysicsShape* s, const PhysicsBodyDesc& d) { return alder_jolt_body_create(world, s, &d); }
    Vec position(uint64_t b) {
        float p[3];
        alder_jolt_body_get_position(world, b, p);
        return {p[0], p[1], p[2]};
    }
    Vec velocity(uint64_t b) {
        float v[3];
        alder_jolt_body_get_linear_velocity(world, b, v);
        return {v[0], v[1], v[2]};
    }
    void step(int n = 1) {
        for (int i = 0; i < n; ++i) ASSERT_EQ(alder_jolt_world_step(world, dt, 1), 0);
    }
    std::vector<ContactEvent> drain() {
        // The spare element keeps data() pointing at real storage when there are no contacts; the
        // resize then trims the list to the count the drain returns.
        std::vector<ContactEvent> out(alder_jolt_contact_count(world) + 1);
        out.resize(alder_jolt_contact_drain(world, out.data(), uint32_t(out.size())));
        return out;
    }

    PhysicsWorld* world = nullptr;
    std::vector<PhysicsShape*> shapes;
};

}  // namespace physics_test
