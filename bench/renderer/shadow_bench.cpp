// The shadow pass over the demo scene on the frame's device, timed by the profiler: the three
// cascades re-rendered every frame (scene change each frame), the same with nothing changed,
// and both with four shadowed point lights; then, with virtual shadow pages, a still view, a pan of
// about one level-0 page per frame and five local lights with virtual faces. Prints the GPU and
// CPU milliseconds per frame.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>
#include <cstdlib>
#include <string>

#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/passes/gpu_driven.hpp"
#include "engine/renderer/scene/prepare.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "engine/renderer/shadows/local_light_shadows.hpp"
#include "engine/core/switches.hpp"
#include "engine/renderer/shadows/shadow_pass.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "engine/renderer/shadows/vsm_pages.hpp"
#include "scene_demo_content.hpp"
#include "scene_demo_frame.hpp"

using namespace alder;

namespace {

// The cascades and the local lights come from separate profiler scopes, so their GPU times have to
// be added for a total. cpu_ms covers the cascade scope alone.
struct Figures {
    double gpu_ms = 0, local_gpu_ms = 0, cpu_ms = 0;
    double local_build_gpu_ms = 0;  // all face work of the run (the faces are built in frames 1 to 3)
};

// Mean in milliseconds of the newest samples of a profiler ring, stored in microseconds. At most
// `last` samples are used, fewer if the ring holds fewer, and an empty history gives 0 instead of
// a division by zero.
double mean(const ScopeHistory& h, bool gpu, uint64_t last) {
    const uint64_t n = std::min<uint64_t>({h.count, kProfilerHistory, last});
    if (!n) return 0.0;
    double s = 0;
    // The index is the slot written next, so the newest sample is one before it and i steps
    // further back: with index 2 the slots read are 1, 0, then kProfilerHistory - 1. Adding
    // kProfilerHistory before subtracting keeps the unsigned value from wrapping below zero.
    for (uint64_t i = 0; i < n; ++i)
        s += (gpu ? h.gpu_us : h.cpu_us)[(h.index + kProfilerHistory - 1 - i) % kProfilerHistory];
    return s / double(n) / 1000.0;
}

// Renders `frames` frames with a fixed camera and light, so the dirty flag is what separates a
// changing run from a steady one. Each frame is recorded, submitted and waited for before the next
// begins.
Figures run(Renderer& r, Scene& scene, bool changing, bool local, int frames) {
    ShadowResources& s = *r.shadows;
    // The pass state and the local-light slots outlive a run because they belong to the renderer.
    // Resetting them here keeps a case from starting with the faces of the one before; a budget of
    // 0 turns local-light updates off for the cascade-only cases.
    s.pass_state.reset();
    s.local_light.budget = local ? 4 : 0;
    s.local_light.slots = {};
    // The point lights of the lighting block are the ones offered each frame.
    namespace lo = lighting_offset;
    const float at[4][3] = {{-3, 2, 1.5f}, {1, 2.5f, 1.5f}, {4, 2, -1}, {-1, 3, -3}};
    // The count is stored as a float in the lighting block. The four lights below are written in
    // both cases, and with a count of 0 they are left out.
    r.lighting.set_f32(lo::point_light_count, local ? 4.0f : 0.0f);
    for (uint32_t i = 0; i < 4; ++i) {
        // A light takes 32 bytes, two vec4s: position with range 8, then white with intensity 10.
        // Light 2 is thus written at offsets 64 and 80 from the start of the array.
        r.lighting.set_vec4(lo::point_lights + 32 * i, at[i][0], at[i][1], at[i][2], 8.0f);
        r.lighting.set_vec4(lo::point_lights + 32 * i + 16, 1, 1, 1, 10);
    }
    // A fresh profiler per run keeps samples of earlier cases out of the histories read below.
    Profiler profiler;
    profiler.enabled = 1;
    profiler_enable_gpu_timing(profiler, r.device, r.queue);
    const demo::OrbitCamera cam;
    for (int n = 0; n < frames; ++n) {
        // Has to be set again every frame, before the pass runs, to have the cascades rendered
        // anew each time.
        if (changing) s.shadow_caches_dirty = true;
        ShadowPassFrame f = shadow_pass_frame(r, scene);
        f.view = demo::orbit_view(cam);
        f.projection = demo::perspective(cam.fov_y, 1.0f, 0.1f, 500.0f);
        f.camera_position = demo::orbit_position(cam);
        f.light_dir = {0.55f, 0.42f, 0.35f};
        gpu::CommandEncoder enc = r.device.create_command_encoder({.label = "shadow_bench"});
        shadow_pass_execute(f, enc, profiler);
        // The timestamp resolve is recorded into the same encoder, so it must come after the pass
        // and before finish().
        profiler_resolve(profiler, enc);
        r.queue.submit(enc.finish());
        // Waiting for the GPU here lets profiler_end_frame work on a finished frame and keeps
        // frames from overlapping in the timings.
        r.device.poll(gpu::PollType::Wait);
        profiler_end_frame(profiler, r.device);
    }
    Figures out;
    // Averaging over the second half leaves the first builds out of the means: with 40 frames the
    // newest 20 samples count.
    const uint64_t last = uint64_t(frames) / 2;
    // A scope that never ran has no history, and its figures then stay at 0.
    if (auto it = profiler.scope_histories.find("shadow_pass"); it != profiler.scope_histories.end()) {
        out.gpu_ms = mean(it->second, true, last);
        out.cpu_ms = mean(it->second, false, last);
    }
    if (auto it = profiler.scope_histories.find("local_light_shadows"); it != profiler.scope_histories.end()) {
        out.local_gpu_ms = mean(it->second, true, last);
        const ScopeHistory& h = it->second;
        // A plain sum, so the ring's order does not matter. Unlike the means it includes the early
        // samples, since the faces are built in the first frames.
        for (uint64_t i = 0; i < std::min<uint64_t>(kProfilerHistory, h.count); ++i)
            out.local_build_gpu_ms += h.gpu_us[i] / 1000.0;
    }
    return out;
}

// Times are means per measured frame, while the page and caster counts are totals over those
// frames. A cost per page therefore needs the mean multiplied by the frame count first, as main()
// does.
struct VsmFigures {
    double pages_gpu_ms = 0;   // mean over the measured frames (0 for a frame without page work)
    double pages_cpu_ms = 0;   // the same for the CPU side of the page work
    uint64_t pages = 0;        // pages rendered in the measured frames
    uint64_t gpu_pages = 0;    // of them, pages that drew arena casters indirectly
    uint64_t gpu_records = 0;  // arena casters drawn indirectly
};

// Virtual pages: `pan` moves the camera by `step` along x every frame; `lights` local lights are
// offered for virtual faces.
// `from_start` measures every frame, the first builds included; otherwise the second half.
VsmFigures run_vsm(Renderer& r, Scene& scene, float step, uint32_t lights, bool from_start, int frames) {
    // Same frame loop as run(), but the camera target may move and the lights are also offered to
    // the virtual shadow code. The reset makes pages build anew in each case.
    ShadowResources& s = *r.shadows;
    s.pass_state.reset();
    namespace lo = lighting_offset;
    r.lighting.set_f32(lo::point_light_count, float(lights));
    std::vector<ShadowLocalLight> offered;
    // The lights stand in a row two units apart: five of them have x = -4, -2, 0, 2 and 4. Each is
    // described twice, in the lighting block and in the offered list, and position, range,
    // intensity and index have to agree between the two.
    for (uint32_t i = 0; i < lights; ++i) {
        const float p[3] = {-4.0f + 2.0f * float(i), 2.5f, 1.0f};
        r.lighting.set_vec4(lo::point_lights + 32 * i, p[0], p[1], p[2], 6.0f);
        r.lighting.set_vec4(lo::point_lights + 32 * i + 16, 1, 1, 1, 10);
        ShadowLocalLight l;
        // 12 bytes are the three floats of the position.
        std::memcpy(l.position, p, 12);
        l.range = 6.0f;
        l.intensity = 10.0f;
        l.light_index = uint16_t(i);
        offered.push_back(l);
    }
    Profiler profiler;
    profiler.enabled = 1;
    profiler_enable_gpu_timing(profiler, r.device, r.queue);
    demo::OrbitCamera cam;
    VsmFigures out;
    // For an odd count the extra frame goes to the unmeasured part: 5 frames give first_measured =
    // 3 and 2 measured frames, which matches the frames / 2 that main() prints.
    const int first_measured = from_start ? 0 : frames - frames / 2;
    double pages_us = 0, pages_cpu_us = 0;
    for (int n = 0; n < frames; ++n) {
        // The offset is computed from the frame number, not accumulated, so frame 0 is unmoved and
        // no rounding error builds up over the pan.
        cam.target[0] = step * float(n);
        // The offer is repeated each frame and comes before the pass that uses it.
        vsm_local_lights_offer(s, offered);
        ShadowPassFrame f = shadow_pass_frame(r, scene);
        f.view = demo::orbit_view(cam);
        f.projection = demo::perspective(cam.fov_y, 1.0f, 0.1f, 500.0f);
        f.camera_position = demo::orbit_position(cam);
        f.light_dir = {0.55f, 0.42f, 0.35f};
        gpu::CommandEncoder enc = r.device.create_command_encoder({.label = "shadow_bench"});
        const ShadowPassReport rep = shadow_pass_execute(f, enc, profiler);
        profiler_resolve(profiler, enc);
        r.queue.submit(enc.finish());
        r.device.poll(gpu::PollType::Wait);
        profiler_end_frame(profiler, r.device);
        // Unmeasured frames still go through the full submit and wait above, since they bring the
        // pages to the state that is to be measured.
        if (n < first_measured) continue;
        out.pages += rep.pages_rendered;
        out.gpu_pages += s.gpu_casters.stats.drawn_pages;
        out.gpu_records += s.gpu_casters.stats.records;
        // Without page work this frame, the newest sample could be one of an earlier frame.
        // Skipping it counts the frame as 0 ms while it still weighs in the divisor.
        if (rep.pages_rendered == 0) continue;
        const auto it = profiler.scope_histories.find("virtual_shadow_pages");
        if (it == profiler.scope_histories.end()) continue;
        // One slot before the next write, with kProfilerHistory added so that index 0 wraps to the
        // last slot and not below zero.
        const uint64_t newest = (it->second.index + kProfilerHistory - 1) % kProfilerHistory;
        // GPU time is added only when the scope has GPU samples; the CPU time is taken either way.
        if (it->second.has_gpu) pages_us += it->second.gpu_us[newest];
        pages_cpu_us += it->second.cpu_us[newest];
    }
    // Divided by all measured frames, not just those with pages: 5 frames of 2000 us among 20
    // measured give 10000 / 20 / 1000 = 0.5 ms.
    out.pages_gpu_ms = pages_us / double(frames - first_measured) / 1000.0;
    out.pages_cpu_ms = pages_cpu_us / double(frames - first_measured) / 1000.0;
    return out;
}

}  // namespace

// The one optional argument is the frame count, 40 by default and at least 4. Text that is not a
// number is read as 0 by atoi and so becomes 4; the minimum also keeps the halves used for
// averaging from being empty.
int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(4, std::atoi(argv[1])) : 40;
    // Set before the renderer is created, so the cascade cases run with virtual pages off.
    setenv("ALDER_VSM", "0", 1);
    Renderer r = negotiate_renderer_device(nullptr, 256, 256, 256, 256);
    if (!r.shadows) {
        std::fprintf(stderr, "shadow_bench: the renderer has no shadow resources\n");
        return 1;
    }
    r.shadows_enabled = true;
    Scene scene = scene_create(r.hardware_ray_query);
    demo::demo_scene_build(scene);
    const demo::OrbitCamera cam;
    // The same camera and projection as in the runs. Nodes are prepared once, with this matrix
    // passed for both matrix parameters, and the prepared scene is reused by the cascade cases.
    const Mat4 vp = mat4_mul(demo::perspective(cam.fov_y, 1.0f, 0.1f, 500.0f), demo::orbit_view(cam));
    gpu::BindGroupLayout uniform_layout = uniform_3d_layout_create(r.device);
    scene_prepare_nodes(scene, r.device, r.queue, vp, vp, uniform_layout, nullptr, nullptr, 0);
    // The local-light resources are optional. When absent the maps are not created, and the loop
    // below prints a note in place of the local cases.
    const bool local_possible = r.shadows->local_light.resources.has_value();
    if (local_possible) local_light_shadow_maps_create(r.device, *r.shadows->local_light.resources, 512, 4);
    std::printf("shadow pass, demo scene (%zu nodes), 2048^2 cascades, mean of the last %d of %d frames:\n",
                scene.nodes.size(), frames / 2, frames);
    for (const bool local : {false, true}) {
        if (local && !local_possible) {
            std::printf("  local-light shadows are switched off on this device\n");
            continue;
        }
        for (const bool changing : {true, false}) {
            const Figures f = run(r, scene, changing, local, frames);
            std::printf("  %-40s %8.3f ms GPU (cascades %8.3f, local lights %8.3f), %6.3f ms CPU\n",
                        (std::string(local ? "cascades + 4 point lights" : "cascades only") +
                         (changing ? ", re-rendered" : ", steady"))
                            .c_str(),
                        f.gpu_ms + f.local_gpu_ms, f.gpu_ms, f.local_gpu_ms, f.cpu_ms);
            // Printed for the changing case alone, so the line appears once. The 24 faces are 4
            // lights with 6 cube faces each.
            if (local && changing)
                std::printf("  %-40s %8.3f ms GPU in all (two faces built per update)\n",
                            "building the 24 point-light faces", f.local_build_gpu_ms);
        }
    }
    // Virtual shadow pages on a second renderer.
    setenv("ALDER_VSM", "1", 1);
    // Both variables must be set and the switches reset before the second renderer is created;
    // otherwise it could still see the values read for the first one.
    setenv("ALDER_VSM_PAGE_BUDGET", "64", 1);
    switches_reset();
    Renderer v = negotiate_renderer_device(nullptr, 256, 256, 256, 256);
    // A device without virtual pages is not an error: the cascade figures are already printed, so
    // the exit code is 0.
    if (!v.shadows || !v.shadows->vsm.enabled) {
        std::printf("  virtual shadow pages are off on this device\n");
        return 0;
    }
    v.shadows_enabled = true;
    Scene vscene = scene_create(v.hardware_ray_query);
    demo::demo_scene_build(vscene);
    for (SceneNode& n : vscene.nodes) n.static_shadow = 1;
    scene_prepare_nodes(vscene, v.device, v.queue, vp, vp, uniform_3d_layout_create(v.device), nullptr, nullptr, 0);
    // Pan step of one page, from the first split distance: enlarged by a tenth, rounded up to a
    // sixteenth of a unit, doubled to a full width and divided by 32. A split of 4.5 gives 4.95,
    // then 79.2 sixteenths rounded up to 80, so 5 units, a width of 10 and a step of 0.3125.
    const float page = 2.0f * std::ceil(v.shadows->splits[0] * 1.1f * 16.0f) * 0.0625f / 32.0f;
    struct Case {
        const char* name;
        float step;
        uint32_t lights;
        bool from_start;
    };
    for (const Case c : {Case{"virtual pages, still", 0.0f, 0, false}, Case{"virtual pages, one-page pan", page, 0, false},
                         Case{"virtual pages, 5 local lights, building", 0.0f, 5, true},
                         Case{"virtual pages, 5 local lights, steady", 0.0f, 5, false}}) {
        const VsmFigures f = run_vsm(v, vscene, c.step, c.lights, c.from_start, frames);
        // Must match the number of frames run_vsm() averages over, because the cost per page is
        // worked out from it: 0.5 ms over 20 frames with 50 pages is 0.2 ms each. With no pages a
        // dash is printed, which avoids dividing by zero.
        const int measured = c.from_start ? frames : frames / 2;
        std::printf("  %-40s %8.3f ms GPU of page work per frame over %d frames, %llu pages (%s ms each)\n",
                    c.name, f.pages_gpu_ms, measured, static_cast<unsigned long long>(f.pages),
                    f.pages ? std::to_string(f.pages_gpu_ms * measured / double(f.pages)).c_str() : "-");
    }
    // A crowd of arena-placed cubes: page casters drawn indirectly, then all by the CPU loop.
    Scene crowd = scene_create(v.hardware_ray_query);
    demo::demo_scene_build(crowd);
    demo::demo_scene_add_crowd(crowd, 4096);
    for (SceneNode& n : crowd.nodes) n.static_shadow = 1;
    // Unlike the earlier scenes this one is prepared with the renderer's GPU-driven state. The
    // arena_placed flags are counted after this step.
    scene_prepare_nodes(crowd, v.device, v.queue, vp, vp, uniform_3d_layout_create(v.device), nullptr,
                        v.gpu_driven.get(), 0);
    VsmGpuCasters& g = v.shadows->gpu_casters;
    // Remembered because the loop switches the flag for each variant; it is put back after the
    // loop.
    const uint8_t indirect_on = g.enabled;
    size_t placed = 0;
    for (const SceneNode& n : crowd.nodes) placed += n.arena_placed ? 1 : 0;
    std::printf("  crowd of %zu nodes (%zu in the geometry arena), indirect page casters %s on this device:\n",
                crowd.nodes.size(), placed, indirect_on ? "available" : "not available");
    for (const bool indirect : {true, false}) {
        // The indirect variant is skipped where the device lacks it, while the CPU loop runs in
        // any case and gives the figure to compare with.
        if (indirect && !indirect_on) continue;
        g.enabled = indirect ? 1 : 0;
        // Measured from the first frame, so building the pages is included and the divisor is the
        // full frame count.
        const VsmFigures f = run_vsm(v, crowd, page, 0, true, frames);
        std::printf("  %-40s %8.3f ms GPU, %6.3f ms CPU of page work per frame over %d frames, %llu pages (%s ms "
                    "GPU each), %llu of them with %llu casters drawn indirectly\n",
                    indirect ? "crowd, building + pan, indirect casters" : "crowd, building + pan, CPU loop",
                    f.pages_gpu_ms, f.pages_cpu_ms, frames, static_cast<unsigned long long>(f.pages),
                    f.pages ? std::to_string(f.pages_gpu_ms * frames / double(f.pages)).c_str() : "-",
                    static_cast<unsigned long long>(f.gpu_pages), static_cast<unsigned long long>(f.gpu_records));
    }
    g.enabled = indirect_on;
    return 0;
}
