// The demo scene with N extra nodes (each with its own geometry and material) through the full 3D
// frame: shadows, ambient occlusion, reflections, glow and temporal anti-aliasing, headless.
// Prints the wall time per frame and where the CPU time goes (preparation, recording and
// submission, waiting for the device), then the profiler's CPU scopes; exits with 3 on any
// validation message.
//
//   scene_nodes_bench [--nodes N] [--frames F] [--size WxH]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/frame_3d.hpp"
#include "engine/renderer/frame/scene_frame.hpp"
#include "engine/renderer/passes/screen_space.hpp"
#include "engine/renderer/passes/sky.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "scene_demo_content.hpp"
#include "scene_demo_frame.hpp"

namespace {

using namespace alder;
using Clock = std::chrono::steady_clock;

// The steady clock never steps back, so a difference is never negative.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

// Runs the frames one at a time, with the device idle between them, and prints the averages.
// Returns 2 for bad arguments and 3 when validation messages were counted, after the figures are
// printed.
int main(int argc, char** argv) {
    uint32_t nodes = 1000, frames = 5, width = 320, height = 240;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (!std::strcmp(argv[i], "--nodes") && has_value) {
            // Text that is not a number reads as 0, which is a valid count here; the frame count
            // below is raised to at least 1.
            nodes = uint32_t(std::clamp(std::atol(argv[++i]), 0L, 1000000L));
        } else if (!std::strcmp(argv[i], "--frames") && has_value) {
            frames = uint32_t(std::clamp(std::atol(argv[++i]), 1L, 10000L));
        } else if (!std::strcmp(argv[i], "--size") && has_value) {
            unsigned a = 0, b = 0;
            // Both numbers must be read, so "320x" is refused; the upper limit also catches a
            // negative number, which wraps to a huge unsigned one.
            if (std::sscanf(argv[++i], "%ux%u", &a, &b) != 2 || a == 0 || b == 0 || a > 8192 || b > 8192) {
                std::fprintf(stderr, "scene_nodes_bench: --size wants WxH (1 to 8192 each)\n");
                return 2;
            }
            width = a;
            height = b;
        } else {
            std::fprintf(stderr, "usage: scene_nodes_bench [--nodes N] [--frames F] [--size WxH]\n");
            return 2;
        }
    }
    Renderer r = negotiate_renderer_device(nullptr, width, height, width, height);
    r.render_scale = 1.0f;
    render_targets_create(r, width, height, width, height);
    r.shadows_enabled = true;
    r.ambient_occlusion = true;
    r.ssr_enabled = true;
    r.taa_enabled = true;
    Scene scene = scene_create(r.hardware_ray_query);
    demo::demo_scene_build(scene);
    demo::demo_scene_add_crowd(scene, nodes);
    demo::demo_renderer_setup(r);  // glow on
    const demo::OrbitCamera camera;
    // GPU timing is not turned on here, so the table at the end uses CPU times only.
    Profiler profiler;
    profiler.enabled = 1;

    double prepare_ms = 0, frame_ms = 0, wait_ms = 0, wall_ms = 0, first_ms = 0;
    std::vector<double> walls;
    for (uint32_t f = 0; f < frames; ++f) {
        const auto start = Clock::now();
        renderer_begin_frame(r);
        // The parts are timed from here but the wall time from start, so renderer_begin_frame
        // counts in the wall time and in none of the three parts.
        const auto t0 = Clock::now();
        renderer_camera_3d_set(r, demo::orbit_view(camera),
                               demo::perspective(camera.fov_y, float(width) / float(height), 0.1f, 500.0f));
        demo::demo_sun_light(r);
        screen_space_before_prepare(r, scene);
        renderer_scene_prepare(r, scene, profiler);
        // Constants instead of clock readings, so the machine's speed does not change the
        // uniforms.
        frame_uniforms_update(r, 0.0f, 1.0f / 60.0f);
        const double prep = ms_since(t0);
        const auto t1 = Clock::now();
        render_frame_3d(r, scene, profiler);
        profiler_end_frame(profiler, r.device);
        const double rec = ms_since(t1);
        const auto t2 = Clock::now();
        // Waiting here keeps frames from overlapping: each wall time holds its own device work,
        // and none is left over for the next frame.
        r.device.poll(gpu::PollType::Wait);
        const double wait = ms_since(t2);
        const double wall = ms_since(start);
        // The first frame builds pipelines and uploads every node: it is reported apart.
        if (f == 0) {
            first_ms = wall;
            // Drops the first frame's scopes too, so the table below covers the same frames as the
            // averages.
            profiler.scope_histories.clear();
            continue;
        }
        walls.push_back(wall);
        prepare_ms += prep, frame_ms += rec, wait_ms += wait, wall_ms += wall;
    }
    // The first frame is not in the sums: 5 frames are divided by 4. The floor of 1 avoids
    // dividing by zero when only one frame ran.
    const double n = std::max<double>(frames - 1, 1);
    std::printf("scene_nodes_bench: %u extra nodes, %ux%u, first frame %.1f ms\n", nodes, width, height, first_ms);
    if (frames > 1) {
        std::sort(walls.begin(), walls.end());
        std::printf("  per frame: wall %.2f ms = preparation %.2f + frame recording and submission %.2f + device wait %.2f\n",
                    wall_ms / n, prepare_ms / n, frame_ms / n, wait_ms / n);
        // With an even count this is the upper of the two middle values: of 4 sorted times, the
        // third.
        std::printf("  wall per frame: least %.2f ms, median %.2f ms\n", walls.front(), walls[walls.size() / 2]);
    }
    // Sorted with the costliest first; a multimap keeps scopes whose averages are equal.
    std::multimap<double, std::string, std::greater<>> by_cost;
    for (const auto& [name, h] : profiler.scope_histories) {
        // The history is a ring, so count can pass its size. Before it is full the first k entries
        // are the written ones; afterwards every entry is, and their order does not matter to a
        // mean.
        const uint64_t k = std::min<uint64_t>(h.count, kProfilerHistory);
        if (k == 0) continue;
        double sum = 0;
        for (uint64_t i = 0; i < k; ++i) sum += h.cpu_us[i];
        by_cost.emplace(sum / double(k) / 1000.0, name);
    }
    int shown = 0;
    for (const auto& [ms, name] : by_cost) {
        // Stops after the twelve costliest scopes.
        if (shown++ == 12) break;
        std::printf("  %-28s %8.3f ms CPU\n", name.c_str(), ms);
    }
    const uint64_t messages = gpu::backend_validation_message_count();
    if (messages) std::fprintf(stderr, "scene_nodes_bench: %llu validation messages\n", (unsigned long long)messages);
    return messages ? 3 : 0;
}
