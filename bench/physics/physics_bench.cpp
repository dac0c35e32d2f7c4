// 1,000 boxes falling onto a floor, 600 steps at 60 Hz: through the bridge and, in the same run,
// the same scene written directly against Bullet. Counter ms_per_step is the figure to compare.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "alder/alder_jolt.h"
#include "direct_scene.hpp"

namespace {

constexpr uint32_t box_count = 1000;
constexpr int steps = 600;
constexpr float dt = 1.0f / 60.0f;

using Clock = std::chrono::steady_clock;

// Shared by both falling-box benches, so their counters are worked out alike. The time is averaged
// over the steps of all iterations; first_y comes from the last one.
void report(benchmark::State& state, double seconds, long total_steps, float first_y) {
    state.counters["ms_per_step"] = 1000.0 * seconds / double(total_steps);
    // The boxes must have landed, or the scene measured nothing.
    if (!(first_y < 1.0f)) state.SkipWithError("boxes did not land");
}

// Each iteration builds a new world with the timer paused, so every run starts from the same
// unsettled stack. The shapes are made once and shared by all the worlds.
void BM_BridgeFallingBoxes(benchmark::State& state) {
    alder_jolt_init();
    const float floor_half[3] = {100, 1, 100}, box_half[3] = {0.5f, 0.5f, 0.5f};
    PhysicsShape* floor_shape = alder_jolt_shape_box(floor_half, 0.05f);
    PhysicsShape* box_shape = alder_jolt_shape_box(box_half, 0.05f);
    double seconds = 0;
    long total = 0;
    float first_y = 0;
    for (auto _ : state) {
        state.PauseTiming();
        PhysicsWorldDesc wd{};
        wd.gravity[1] = -9.81f;
        PhysicsWorld* w = alder_jolt_world_create(&wd);
        PhysicsBodyDesc d{};
        d.rotation[3] = 1;
        d.gravity_factor = 1;
        d.friction = 0.5f;
        d.allow_sleeping = 1;
        d.activate = 1;
        d.position[1] = -1;
        // The floor is created before motion_type and object_layer change; the same descriptor
        // then serves for the boxes, so this order matters.
        alder_jolt_body_create(w, floor_shape, &d);
        d.motion_type = 2;
        d.object_layer = 1;
        uint64_t first = 0;
        for (uint32_t i = 0; i < box_count; ++i) {
            // Ten layers of 10 x 10 boxes, 1.5 apart with sides of 1, so they start with gaps of
            // 0.5. Box 234 sits at x = 4 * 1.5 - 7 = -1, y = 2 + 2 * 1.5 = 5, z = 3 * 1.5 - 7 =
            // -2.5.
            d.position[0] = float(i % 10) * 1.5f - 7;
            d.position[1] = 2 + float(i / 100) * 1.5f;
            d.position[2] = float((i / 10) % 10) * 1.5f - 7;
            uint64_t b = alder_jolt_body_create(w, box_shape, &d);
            // Box 0 is in the lowest layer at a corner. Its final height tells whether the stack
            // fell: flat on the floor its centre is near 0.5.
            if (i == 0) first = b;
        }
        std::vector<ContactEvent> events(4096);
        state.ResumeTiming();
        auto t0 = Clock::now();
        for (int s = 0; s < steps; ++s) {
            alder_jolt_world_step(w, dt, 1);
            // A full buffer may mean that more events are waiting, so draining repeats until a
            // call returns fewer than 4096. This is part of the timed cost.
            while (alder_jolt_contact_drain(w, events.data(), uint32_t(events.size())) == events.size()) {}
        }
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        total += steps;
        state.PauseTiming();
        float p[3];
        // Read before the world is destroyed, since the body belongs to it.
        alder_jolt_body_get_position(w, first, p);
        first_y = p[1];
        alder_jolt_world_destroy(w);
        state.ResumeTiming();
    }
    report(state, seconds, total, first_y);
    alder_jolt_shape_release(box_shape);
    alder_jolt_shape_release(floor_shape);
    alder_jolt_shutdown();
}

// The same box count, step count and time step as the bridge bench, with scene set-up and removal
// outside the timed region. The loop here only steps; it drains no contact events.
void BM_DirectBulletFallingBoxes(benchmark::State& state) {
    double seconds = 0;
    long total = 0;
    float first_y = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto* scene = alder::jolt::direct::falling_boxes_create(box_count);
        state.ResumeTiming();
        auto t0 = Clock::now();
        for (int s = 0; s < steps; ++s) alder::jolt::direct::falling_boxes_step(scene, dt);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        total += steps;
        state.PauseTiming();
        first_y = alder::jolt::direct::falling_boxes_first_height(scene);
        alder::jolt::direct::falling_boxes_destroy(scene);
        state.ResumeTiming();
    }
    report(state, seconds, total, first_y);
}

}  // namespace

// Three iterations of 600 steps, so each counter averages 1800 steps.
BENCHMARK(BM_DirectBulletFallingBoxes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BridgeFallingBoxes)->Unit(benchmark::kMillisecond)->Iterations(3);

namespace {

// 1,000 boxes in a 10 × 10 × 10 grid; each iteration casts 100 rays (range 0) or 100 spheres
// (range 1) through it. Counter per_query is the time of one cast.
void BM_BridgeQueries(benchmark::State& state) {
    alder_jolt_init();
    PhysicsWorldDesc wd{};
    PhysicsWorld* w = alder_jolt_world_create(&wd);
    const float half[3] = {0.4f, 0.4f, 0.4f};
    PhysicsShape* box = alder_jolt_shape_box(half, 0.05f);
    PhysicsShape* ball = alder_jolt_shape_sphere(0.2f);
    PhysicsBodyDesc d{};
    d.rotation[3] = 1;
    d.object_layer = 1;
    for (uint32_t i = 0; i < box_count; ++i) {
        // The grid runs from 0 to 13.5 on each axis. The boxes are 0.8 wide, which leaves gaps of
        // 0.7. The world is never stepped, so they stay in place.
        d.position[0] = float(i % 10) * 1.5f;
        d.position[1] = float(i / 100) * 1.5f;
        d.position[2] = float((i / 10) % 10) * 1.5f;
        alder_jolt_body_create(w, box, &d);
    }
    // Done after the last body is added and before the first query, outside the timed loop.
    alder_jolt_world_optimize_broad_phase(w);
    bool rays = state.range(0) == 0;
    uint32_t hits = 0;
    for (auto _ : state) {
        for (int q = 0; q < 100; ++q) {
            RayHit hit;
            if (rays) {
                // Up through the grid's columns and the gaps between them.
                const float o[3] = {float(q % 10) * 1.5f + 0.1f * float(q / 10), -5, float(q / 10) * 1.5f};
                // The x offset grows by 0.1 with each ten rays. q = 23 starts at x = 4.7, 0.2 off
                // a column's centre, and meets a box; q = 70 starts at 0.7, between columns, and
                // misses. From y = -5 a length of 30 reaches past the top.
                const float up[3] = {0, 1, 0};
                hits += alder_jolt_ray_cast(w, o, up, 30, ~0u, &hit);
            } else {
                // A position followed by an identity rotation. The z offset is at most 0.1, well
                // inside a box's half width of 0.4, so each sphere is aimed at a row.
                const float start[7] = {-5, float(q % 10) * 1.5f, float(q / 10) * 1.5f + 0.05f * float(q % 3), 0, 0, 0,
                                        1};
                const float sweep[3] = {30, 0, 0};
                hits += alder_jolt_shape_cast(w, ball, start, sweep, ~0u, &hit);
            }
        }
    }
    if (hits == 0) state.SkipWithError("no query hit anything");
    // The count is multiplied by the iterations here because this rate flag does not do so itself.
    // An iteration of 1 ms gives 10 us per cast.
    state.counters["per_query"] =
        benchmark::Counter(double(state.iterations()) * 100, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    alder_jolt_shape_release(ball);
    alder_jolt_shape_release(box);
    alder_jolt_world_destroy(w);
    alder_jolt_shutdown();
}

}  // namespace

BENCHMARK(BM_BridgeQueries)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
