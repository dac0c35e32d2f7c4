// The shadow pass over the demo scene on the frame's device, timed by the profiler: the three
// cascades re-rendered every frame (scene change each frame), the same with nothing changed,
// and both with four shadowed point lights. Prints the GPU and CPU milliseconds per frame.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/scene/prepare.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "engine/renderer/shadows/local_light_shadows.hpp"
#include "engine/renderer/shadows/shadow_pass.hpp"
#include "scene_demo_content.hpp"
#include "scene_demo_frame.hpp"

using namespace alder;

namespace {

struct Figures {
    double gpu_ms = 0, local_gpu_ms = 0, cpu_ms = 0;
    double local_build_gpu_ms = 0;  // all face work of the run (the faces are built in frames 1 to 3)
};

double mean(const ScopeHistory& h, bool gpu, uint64_t last) {
    const uint64_t n = std::min<uint64_t>({h.count, kProfilerHistory, last});
    if (!n) return 0.0;
    double s = 0;
    for (uint64_t i = 0; i < n; ++i)
        s += (gpu ? h.gpu_us : h.cpu_us)[(h.index + kProfilerHistory - 1 - i) % kProfilerHistory];
    return s / double(n) / 1000.0;
}

Figures run(Renderer& r, Scene& scene, bool changing, bool local, int frames) {
    ShadowResources& s = *r.shadows;
    s.pass_state.reset();
    s.local_light.budget = local ? 4 : 0;
    s.local_light.slots = {};
    // The point lights of the lighting block are the ones offered each frame.
    namespace lo = lighting_offset;
    const float at[4][3] = {{-3, 2, 1.5f}, {1, 2.5f, 1.5f}, {4, 2, -1}, {-1, 3, -3}};
    r.lighting.set_f32(lo::point_light_count, local ? 4.0f : 0.0f);
    for (uint32_t i = 0; i < 4; ++i) {
        r.lighting.set_vec4(lo::point_lights + 32 * i, at[i][0], at[i][1], at[i][2], 8.0f);
        r.lighting.set_vec4(lo::point_lights + 32 * i + 16, 1, 1, 1, 10);
    }
    Profiler profiler;
    profiler.enabled = 1;
    profiler_enable_gpu_timing(profiler, r.device, r.queue);
    const demo::OrbitCamera cam;
    for (int n = 0; n < frames; ++n) {
        if (changing) s.shadow_caches_dirty = true;
        ShadowPassFrame f = shadow_pass_frame(r, scene);
        f.view = demo::orbit_view(cam);
        f.projection = demo::perspective(cam.fov_y, 1.0f, 0.1f, 500.0f);
        f.camera_position = demo::orbit_position(cam);
        f.light_dir = {0.55f, 0.42f, 0.35f};
        gpu::CommandEncoder enc = r.device.create_command_encoder({.label = "shadow_bench"});
        shadow_pass_execute(f, enc, profiler);
        profiler_resolve(profiler, enc);
        r.queue.submit(enc.finish());
        r.device.poll(gpu::PollType::Wait);
        profiler_end_frame(profiler, r.device);
    }
    Figures out;
    const uint64_t last = uint64_t(frames) / 2;
    if (auto it = profiler.scope_histories.find("shadow_pass"); it != profiler.scope_histories.end()) {
        out.gpu_ms = mean(it->second, true, last);
        out.cpu_ms = mean(it->second, false, last);
    }
    if (auto it = profiler.scope_histories.find("local_light_shadows"); it != profiler.scope_histories.end()) {
        out.local_gpu_ms = mean(it->second, true, last);
        const ScopeHistory& h = it->second;
        for (uint64_t i = 0; i < std::min<uint64_t>(kProfilerHistory, h.count); ++i)
            out.local_build_gpu_ms += h.gpu_us[i] / 1000.0;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(4, std::atoi(argv[1])) : 40;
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
    const Mat4 vp = mat4_mul(demo::perspective(cam.fov_y, 1.0f, 0.1f, 500.0f), demo::orbit_view(cam));
    gpu::BindGroupLayout uniform_layout = uniform_3d_layout_create(r.device);
    scene_prepare_nodes(scene, r.device, r.queue, vp, vp, uniform_layout, nullptr, nullptr, 0);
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
            if (local && changing)
                std::printf("  %-40s %8.3f ms GPU in all (two faces built per update)\n",
                            "building the 24 point-light faces", f.local_build_gpu_ms);
        }
    }
    return 0;
}
