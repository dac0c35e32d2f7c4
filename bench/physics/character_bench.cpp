// One character update (collide and slide, stairs, ground test) walking among 100 crates and
// over a floor, per benchmark iteration.
#include <benchmark/benchmark.h>

#include <cmath>

#include "alder/alder_jolt.h"

namespace {

void BM_CharacterUpdate(benchmark::State& state) {
    alder_jolt_init();
    PhysicsWorldDesc wd{};
    wd.gravity[1] = -9.81f;
    PhysicsWorld* w = alder_jolt_world_create(&wd);
    const float floor_half[3] = {100, 1, 100}, crate_half[3] = {0.4f, 0.4f, 0.4f};
    PhysicsShape* floor_shape = alder_jolt_shape_box(floor_half, 0.05f);
    PhysicsShape* crate_shape = alder_jolt_shape_box(crate_half, 0.05f);
    PhysicsShape* capsule = alder_jolt_shape_capsule(0.5f, 0.3f);
    PhysicsBodyDesc d{};
    d.rotation[3] = 1;
    d.friction = 0.5f;
    // The floor is 1 thick on each side of its centre, so at y = -1 its top lies at 0.
    d.position[1] = -1;
    alder_jolt_body_create(w, floor_shape, &d);
    d.object_layer = 1;
    for (int i = 0; i < 100; ++i) {  // a ring of fixed crates the walk keeps running into
        // 100 steps of 0.0628 rad make one full turn. At radius 6 the crates stand about 0.38
        // apart but are 0.8 wide, so they overlap into a closed wall.
        float a = float(i) * 0.0628f;
        d.position[0] = 6 * std::cos(a);
        d.position[1] = 0.4f;
        d.position[2] = 6 * std::sin(a);
        alder_jolt_body_create(w, crate_shape, &d);
    }
    CharacterDesc cd{};
    cd.up[1] = 1;
    cd.max_slope_angle = 0.87f;
    cd.character_padding = 0.02f;
    cd.penetration_recovery_speed = 1;
    cd.predictive_contact_distance = 0.1f;
    cd.max_strength = 100;
    cd.mass = 70;
    cd.object_layer = 1;
    // The start height is the capsule's 0.5 + 0.3 plus the padding of 0.02, which puts it just
    // above the floor.
    const float start[3] = {0, 0.82f, 0}, q[4] = {0, 0, 0, 1}, gravity[3] = {0, -9.81f, 0};
    PhysicsCharacter* c = alder_jolt_character_create(w, capsule, &cd, start, q);
    float t = 0;
    for (auto _ : state) {
        float v[3];
        // Read first so that v[1] keeps its value; only the horizontal parts are replaced below.
        alder_jolt_character_get_linear_velocity(w, c, v);
        t += 1.0f / 60.0f;
        // Speed 4 with a heading that turns at 0.3 rad/s would trace a circle of radius 13.3,
        // wider than the ring, so the walk meets the crates.
        v[0] = 4 * std::cos(t * 0.3f);
        v[2] = 4 * std::sin(t * 0.3f);
        alder_jolt_character_set_linear_velocity(w, c, v);
        alder_jolt_character_update(w, c, 1.0f / 60.0f, gravity);
    }
    float p[3];
    alder_jolt_character_get_position(w, c, p);
    // Written as a negated comparison so that a NaN height fails as well.
    if (!(std::fabs(p[1]) < 10)) state.SkipWithError("character left the floor");
    // The character goes while its world still exists.
    alder_jolt_character_destroy(w, c);
    alder_jolt_world_destroy(w);
    for (PhysicsShape* s : {floor_shape, crate_shape, capsule}) alder_jolt_shape_release(s);
    alder_jolt_shutdown();
}
BENCHMARK(BM_CharacterUpdate);

}  // namespace
