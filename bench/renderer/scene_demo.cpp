// The 3D renderer's demo: a ground plane, a row of spheres from rough dielectric to smooth metal,
// a few cubes, a normal-mapped brick panel, the sun and the procedural sky.
//
//   alder_scene_demo                      a window; drag with the left button to orbit, the wheel
//                                         to zoom, WASD to move, F12 for a screenshot, Escape quits
//   alder_scene_demo --frames N --screenshot FILE [--size WxH]
//                                         headless: N frames, the last one written to FILE
//   --nodes N                             N more small nodes, each with its own geometry and material
//   --crowd N                             N cubes of 0.3 m on a ground grid, a third behind the camera
//   --warmup N                            frames left out of the timing (default 60); at exit a line
//                                         "TIMED frames=N warmup=W mean_ms=M median_ms=D" over the rest
//   --profile                             GPU timing on; per-pass GPU medians over the frames after the
//                                         warm-up and the frame's wall median printed at exit
//   --ao, --ssr, --ssgi                   ambient occlusion, screen-space reflections, screen-space GI
//   --post                                temporal anti-aliasing in the frame's post chain
//   --vsm-lights                          a spot and a point light by a wall and a cube, shadowed
//                                         through the virtual shadow pages (ALDER_VSM=1)
//   --vsm-pan                             the camera moves one level-0 virtual page along x a frame
//   --glass                               a red glass pane, a clear thick slab before the bricks and
//                                         three half-transparent panes
//   --capture DIR                         a quality capture of the last frame into DIR
//   --dof FOCUS APERTURE                  that with depth of field focused at FOCUS m
//                                         (a metre each side sharp; APERTURE 0.03 is moderate)
//   --stream                              the panel's base colour streamed from a generated KTX2
//                                         file (512 x 512, levels 0 to 3 red, the rest blue)
//   --path-trace SAMPLES                  progressive path tracing (ALDER_PT=1); headless runs
//                                         until SAMPLES samples have accumulated
//   --path-trace-realtime                 realtime path tracing (ALDER_PT=2)
//   --layered                             a row of layered spheres (coat, sheen, brushed metal, film,
//                                         all lobes, no lobes) in front of the base row, SSR on;
//                                         with --glass also a coated, filmed glass sphere and its
//                                         plain glass twin above the row
//   --layered-plain                       the same row with its lobes removed (for timing against it)
//   --planar                              a planar reflection probe at height 0.02, normal (0, 1, 0)
//   --virtual-geometry                    a bumped sphere drawn as virtual geometry (visibility
//                                         shading on), casting no shadow
//   --dense-ordinary                      the same sphere's full-detail triangles as a plain node
//   --vg-stream                           --virtual-geometry with the pages read from the archive
//                                         file by the page worker, along the zoom path; at exit a
//                                         line "VG_STREAM ..." with the per-frame upload maxima
//   --vg-zoom                             the zoom path alone: 12 m to 3.2 m from the sphere over
//                                         the frames (120 when windowed)
//   --gi                                  in place of the scene: a light grey floor and an emissive
//                                         red wall 2 m behind the camera, a low sun behind the wall
//                                         (its shadow covers the floor in view), SSGI and the GI
//                                         caches on; with a screenshot, the R/G of three floor
//                                         pixels printed
//   --gi-wall white|red                   the wall's emission (default red)
//   --gi-screen                           the probes trace the screen only (no distance field)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <unistd.h>

#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/core/texture_streaming.hpp"
#include "engine/renderer/frame/pass_context.hpp"
#include "engine/renderer/passes/planar_pass.hpp"
#include "engine/renderer/passes/screen_space.hpp"
#include "engine/renderer/path_tracer/pt_state.hpp"
#include "engine/renderer/post/post_chain_frame.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "platform/image/image.hpp"
#include "platform/window/window.hpp"
#include "scene_demo_content.hpp"
#include "scene_demo_frame.hpp"
#include "scene_demo_overlay.hpp"
#include "scene_demo_timing.hpp"
#include "scene_demo_vg.hpp"
#include "stream_fixture.hpp"

namespace {

using namespace alder;

struct Input {
    bool quit = false;
    bool shot = false;
    bool dragging = false;
    int32_t last_x = 0, last_y = 0;
    float yaw_delta = 0, pitch_delta = 0, zoom = 0;
    bool keys[256] = {};
    bool held(uint32_t vk) const { return vk < 256 && keys[vk]; }
};
Input g_in;
Renderer* g_renderer = nullptr;

void proc(const window::Message& m) {
    using window::MsgType;
    switch (m.type) {
        case MsgType::Size:
            if (g_renderer && m.width && m.height) renderer_resize(*g_renderer, m.width, m.height, m.width, m.height);
            break;
        case MsgType::KeyDown:
            if (m.vk == 123) g_in.shot = true;  // F12
            if (m.vk == 27) g_in.quit = true;   // Escape
            if (m.vk < 256) g_in.keys[m.vk] = true;
            break;
        case MsgType::KeyUp:
            if (m.vk < 256) g_in.keys[m.vk] = false;
            break;
        case MsgType::LButtonDown:
            g_in.dragging = true;
            g_in.last_x = m.x;
            g_in.last_y = m.y;
            break;
        case MsgType::LButtonUp: g_in.dragging = false; break;
        case MsgType::MouseMove:
            if (g_in.dragging) {
                g_in.yaw_delta -= float(m.x - g_in.last_x) * 0.01f;
                g_in.pitch_delta += float(m.y - g_in.last_y) * 0.01f;
                g_in.last_x = m.x;
                g_in.last_y = m.y;
            }
            break;
        case MsgType::MouseWheel: g_in.zoom -= float(m.wheel); break;
        case MsgType::Close: g_in.quit = true; break;
        default: window::default_proc(m);
    }
}

void camera_update(demo::OrbitCamera& c, float dt) {
    c.yaw += g_in.yaw_delta;
    c.pitch = std::clamp(c.pitch + g_in.pitch_delta, -0.05f, 1.45f);
    c.distance = std::clamp(c.distance * std::pow(0.9f, -g_in.zoom), 2.0f, 60.0f);
    g_in.yaw_delta = g_in.pitch_delta = g_in.zoom = 0;
    const float speed = 4.0f * dt;
    const float fx = -std::sin(c.yaw), fz = -std::cos(c.yaw);  // forward on the ground
    if (g_in.held('W')) c.target[0] += fx * speed, c.target[2] += fz * speed;
    if (g_in.held('S')) c.target[0] -= fx * speed, c.target[2] -= fz * speed;
    if (g_in.held('A')) c.target[0] += fz * speed, c.target[2] -= fx * speed;
    if (g_in.held('D')) c.target[0] -= fz * speed, c.target[2] += fx * speed;
}

bool parse_size(const char* s, uint32_t& w, uint32_t& h) {
    unsigned a = 0, b = 0;
    if (std::sscanf(s, "%ux%u", &a, &b) != 2 || a == 0 || b == 0 || a > 8192 || b > 8192) return false;
    w = a;
    h = b;
    return true;
}

void print_profile(const Profiler& p, const demo::DemoTiming& t) {
    if (t.wall_ms.empty()) {
        std::printf("alder_scene_demo: no frame ran after the %u warm-up frames; nothing to profile\n", t.warmup);
        return;
    }
    std::printf("alder_scene_demo: %zu frames after %u of warm-up, wall median %.3f ms per frame\n", t.wall_ms.size(),
                t.warmup, demo::median_of(t.wall_ms));
    for (const auto& [name, ms] : demo::timing_pass_medians(t)) std::printf("  %-24s %8.3f ms GPU\n", name.c_str(), ms);
    // CPU time (the profiler's last frames) of the scopes that record passes, and of the waits
    // for a swap-chain image, the submission and the present.
    for (const char* name :
         {"scene_prepare", "shadow_pass", "depth_prepass", "main_hdr_pass", "surface_acquire", "queue_submit", "swap_present"}) {
        const auto it = p.scope_histories.find(name);
        if (it == p.scope_histories.end()) continue;
        const uint64_t n = std::min<uint64_t>(it->second.count, kProfilerHistory);
        if (n == 0) continue;
        const std::vector<double> us(it->second.cpu_us.begin(), it->second.cpu_us.begin() + std::ptrdiff_t(n));
        std::printf("  %-24s %8.3f ms CPU\n", name, demo::median_of(us) / 1000.0);
    }
}

// Frames go out as soon as they are drawn: under FIFO the software driver holds each present
// back for display refreshes, and the frame times would measure that wait. Mailbox where the
// surface offers it (no tearing), else immediate, else FIFO as configured.
void present_unpaced(Renderer& r) {
    if (!r.surface) return;
    for (const gpu::PresentMode mode : {gpu::PresentMode::Mailbox, gpu::PresentMode::Immediate}) {
        gpu::SurfaceConfiguration c = r.surface_config;
        c.present_mode = mode;
        r.device.push_error_scope(gpu::ErrorFilter::Validation);
        r.surface->configure(r.device, c);
        if (!r.device.pop_error_scope()) {
            r.surface_config = c;
            return;
        }
    }
}

// R/G of the screenshot's pixels at the GI floor points: "alder_scene_demo: gi floor R/G left(x,y)=..".
void print_gi_floor_ratios(const std::string& path, const demo::OrbitCamera& camera,
                           const demo::GiLayout& layout) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::optional<image::DecodedImage> img = image::decode(png.data(), png.size());
    if (!img) {
        std::fprintf(stderr, "alder_scene_demo: the screenshot %s could not be read back\n", path.c_str());
        return;
    }
    const image::Rgba8Image rgba = image::to_rgba8(*img);
    std::printf("alder_scene_demo: gi floor R/G");
    const char* names[3] = {"left", "centre", "right"};
    for (size_t k = 0; k < 3; ++k) {
        const auto px = demo::orbit_pixel(camera, layout.floor_points[k], rgba.width, rgba.height);
        const int x = std::clamp(px[0], 0, int(rgba.width) - 1), y = std::clamp(px[1], 0, int(rgba.height) - 1);
        const uint8_t* t = rgba.pixels.data() + (size_t(y) * rgba.width + size_t(x)) * 4;
        std::printf(" %s(%d,%d)=%.4f", names[k], x, y, double(t[0]) / std::max(1.0, double(t[1])));
    }
    std::printf("\n");
}

// The probes without the distance-field trace.
void ssgi_screen_only_body(FramePassContext& ctx) { ssgi_body(ctx, {}); }

}  // namespace

int main(int argc, char** argv) {
    long frames = -1;
    std::string screenshot;
    uint32_t width = 800, height = 600;
    bool profile = false;
    uint32_t crowd = 0;
    uint32_t cube_grid = 0;
    bool post = false;  // temporal anti-aliasing (and the tail settings below) on
    bool stream = false;
    bool vsm_lights = false;
    bool vsm_pan = false;
    bool glass = false;
    bool layered = false;
    bool layered_plain = false;
    bool planar = false;
    bool virtual_geometry = false, dense_ordinary = false, vg_stream = false, vg_zoom = false;
    std::string capture_dir;
    TailSettings tail;
    long pt_samples = 0;
    demo::DemoTiming timing;
    bool ao = false, ssr = false, ssgi = false;
    bool gi = false, gi_red = true, gi_screen = false;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (!std::strcmp(argv[i], "--frames") && has_value) {
            frames = std::atol(argv[++i]);
        } else if (!std::strcmp(argv[i], "--screenshot") && has_value) {
            screenshot = argv[++i];
        } else if (!std::strcmp(argv[i], "--size") && has_value) {
            if (!parse_size(argv[++i], width, height)) {
                std::fprintf(stderr, "alder_scene_demo: --size wants WxH (1 to 8192 each), got '%s'\n", argv[i]);
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--nodes") && has_value) {
            crowd = uint32_t(std::clamp(std::atol(argv[++i]), 0L, 1000000L));
        } else if (!std::strcmp(argv[i], "--crowd") && has_value) {
            cube_grid = uint32_t(std::clamp(std::atol(argv[++i]), 0L, 1000000L));
        } else if (!std::strcmp(argv[i], "--warmup") && has_value) {
            timing.warmup = uint32_t(std::clamp(std::atol(argv[++i]), 0L, 1000000L));
        } else if (!std::strcmp(argv[i], "--profile")) {
            profile = true;
        } else if (!std::strcmp(argv[i], "--ao")) {
            ao = true;
        } else if (!std::strcmp(argv[i], "--ssr")) {
            ssr = true;
        } else if (!std::strcmp(argv[i], "--ssgi")) {
            ssgi = true;
        } else if (!std::strcmp(argv[i], "--gi")) {
            gi = true;
        } else if (!std::strcmp(argv[i], "--gi-wall") && has_value &&
                   (!std::strcmp(argv[i + 1], "white") || !std::strcmp(argv[i + 1], "red"))) {
            gi_red = !std::strcmp(argv[++i], "red");
        } else if (!std::strcmp(argv[i], "--gi-screen")) {
            gi_screen = true;
        } else if (!std::strcmp(argv[i], "--stream")) {
            stream = true;
        } else if (!std::strcmp(argv[i], "--post")) {
            post = true;
        } else if (!std::strcmp(argv[i], "--virtual-geometry")) {
            virtual_geometry = true;
        } else if (!std::strcmp(argv[i], "--dense-ordinary")) {
            dense_ordinary = true;
        } else if (!std::strcmp(argv[i], "--vg-stream")) {
            virtual_geometry = vg_stream = vg_zoom = true;
        } else if (!std::strcmp(argv[i], "--vg-zoom")) {
            vg_zoom = true;
        } else if (!std::strcmp(argv[i], "--glass")) {
            glass = true;
        } else if (!std::strcmp(argv[i], "--layered")) {
            layered = true;
        } else if (!std::strcmp(argv[i], "--layered-plain")) {
            layered_plain = true;
        } else if (!std::strcmp(argv[i], "--planar")) {
            planar = true;
        } else if (!std::strcmp(argv[i], "--vsm-lights")) {
            vsm_lights = true;
        } else if (!std::strcmp(argv[i], "--vsm-pan")) {
            vsm_pan = true;
        } else if (!std::strcmp(argv[i], "--path-trace") && has_value) {
            pt_samples = std::clamp(std::atol(argv[++i]), 1L, 1000000L);
            setenv("ALDER_PT", "1", 1);  // before negotiation: it asks for ray queries
        } else if (!std::strcmp(argv[i], "--path-trace-realtime")) {
            setenv("ALDER_PT", "2", 1);
        } else if (!std::strcmp(argv[i], "--capture") && has_value) {
            capture_dir = argv[++i];
        } else if (!std::strcmp(argv[i], "--dof") && i + 2 < argc) {
            post = true;
            tail.dof_enabled = true;
            tail.dof_focus_distance = float(std::atof(argv[++i]));
            tail.dof_aperture = float(std::atof(argv[++i]));
            tail.dof_max_radius = 0.012f;
            tail.dof_sharp_near = tail.dof_sharp_far = 1.0f;
        } else {
            std::fprintf(stderr,
                         "usage: alder_scene_demo [--frames N] [--screenshot FILE] [--size WxH] [--nodes N] [--crowd N] "
                         "[--warmup N] [--profile] [--ao] [--ssr] [--ssgi] [--post] [--dof FOCUS APERTURE] [--vsm-lights] [--vsm-pan] [--capture DIR] [--glass] [--layered] [--layered-plain] "
                         "[--path-trace SAMPLES] [--path-trace-realtime] [--stream] [--planar] [--gi] [--gi-wall white|red] "
                         "[--gi-screen] [--virtual-geometry] [--dense-ordinary] [--vg-stream] [--vg-zoom]\n");
            return 2;
        }
    }
    const bool headless = !screenshot.empty() || !capture_dir.empty();
    if (headless && frames < 1) frames = 1;

    // Virtual geometry shades through the visibility buffer.
    if (virtual_geometry) setenv("ALDER_VISIBILITY_BUFFER", "shade", 1);
    void* native = nullptr;
    if (!headless) {
        std::string error;
        if (!window::create(int32_t(width), int32_t(height), "Alder scene demo", proc, error)) {
            std::fprintf(stderr, "alder_scene_demo: no window: %s\n", error.c_str());
            return 1;
        }
        window::client_size(width, height);
        native = window::native_handle();
    }
    Renderer renderer = negotiate_renderer_device(native, width, height, width, height);
    renderer.render_scale = 1.0f;
    // The size-dependent targets were made at the construction scale.
    render_targets_create(renderer, width, height, width, height);
    present_unpaced(renderer);
    renderer.shadows_enabled = true;
    renderer.ambient_occlusion = ao;
    renderer.ssr_enabled = ssr || layered || layered_plain;
    renderer.ssgi_enabled = ssgi || gi;
    g_renderer = &renderer;

    Scene scene = scene_create(renderer.hardware_ray_query);
    demo::GiLayout gi_layout;
    demo::DemoLayout layout;
    if (gi) {
        gi_layout = demo::demo_scene_build_gi(scene, gi_red);
        renderer.sky_color = {0.45f, 0.55f, 0.75f};
        renderer.sky_intensity = 1.0f;
        if (gi_screen) frame_pass_install("ssgi", ssgi_screen_only_body);
    } else {
        layout = demo::demo_scene_build(scene);
    }
    demo::demo_scene_add_crowd(scene, crowd);
    demo::demo_scene_add_cube_grid(scene, cube_grid);
    if (vsm_lights) demo::demo_scene_add_vsm_props(scene);
    if (glass) demo::demo_scene_add_glass(scene);
    if (layered || layered_plain) demo::demo_scene_add_layered(scene, layered);
    if (layered && glass) demo::demo_scene_add_layered_glass(scene);
    demo::demo_renderer_setup(renderer);
    demo::DemoVg vg;
    vg.stream_from_file = vg_stream;
    demo::DemoVgStreamWatch vg_watch;
    if (virtual_geometry || dense_ordinary) {
        if (auto e = demo::demo_vg_setup(renderer, scene, virtual_geometry, vg)) {
            std::fprintf(stderr, "alder_scene_demo: %s\n", e->c_str());
            return 1;
        }
    }
    if (planar) renderer_planar_reflection_add(renderer, 0.02f, {0.0f, 1.0f, 0.0f});
    std::string stream_file;
    if (stream) {
        stream_file = (std::filesystem::temp_directory_path() /
                       ("alder_scene_demo_stream_" + std::to_string(::getpid()) + ".ktx2"))
                          .string();
        const std::vector<uint8_t> bytes = stream_fixture_bytes();
        const uint32_t index = write_file(stream_file, bytes)
                                   ? texture_stream_register(renderer, stream_file, 0, bytes.size(), false, false)
                                   : 0;
        if (index == 0) {
            std::fprintf(stderr, "alder_scene_demo: the streamed texture %s was not registered\n", stream_file.c_str());
            std::filesystem::remove(stream_file);
            return 1;
        }
        NodeMaterialInputs m;
        m.textures[0] = index;
        m.textures[1] = demo::kBrickNormal;
        m.roughness = 0.8f;
        scene_set_material(scene, layout.panel, m);
    }
    if (post) {
        renderer.taa_enabled = true;
        post_chain_state(renderer).tail = tail;
    }
    demo::OrbitCamera camera;
    if (gi) camera = {.target = {0.0f, 0.0f, 0.0f}, .yaw = 0.0f, .pitch = 0.35f, .distance = 5.0f};

    Profiler profiler;
    if (profile) {
        profiler.enabled = 1;
        profiler_enable_gpu_timing(profiler, renderer.device, renderer.queue);
    }
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    // A frame's wall time runs from its loop start to the next one's (the last one's to after the
    // final wait).
    std::optional<std::chrono::steady_clock::time_point> frame_start;
    const auto frame_done = [&](std::chrono::steady_clock::time_point at) {
        if (frame_start)
            demo::timing_add_frame(timing, std::chrono::duration<double, std::milli>(at - *frame_start).count(),
                                   profiler);
        frame_start = at;
    };
    // With a sample count the run ends on the frame after the count is reached (the first frames'
    // BLAS builds restart it), at most 100,000 frames.
    const auto samples_reached = [&] {
        return pt_samples > 0 && renderer.path_tracer && renderer.path_tracer->accumulation_count >= uint32_t(pt_samples);
    };
    if (pt_samples > 0 && headless) frames = 100000;
    bool last_frame = false;
    for (long n = 0; !g_in.quit && !last_frame && (frames < 0 || n < frames); ++n) {
        const auto now = std::chrono::steady_clock::now();
        frame_done(now);
        if (!headless) window::pump();
        const float dt = std::min(0.1f, std::chrono::duration<float>(now - last).count());
        last = now;
        camera_update(camera, dt);
        if (vg_zoom) demo::demo_vg_zoom(camera, n, frames);
        if (vsm_pan && renderer.shadows)
            camera.target[0] += 2.0f * std::ceil(renderer.shadows->splits[0] * 1.1f * 16.0f) * 0.0625f / 32.0f;
        renderer_begin_frame(renderer);
        const std::vector<std::string> lines = demo::timing_overlay_lines(timing);
        demo::overlay_draw_lines(renderer, std::vector<std::string_view>(lines.begin(), lines.end()));
        if (g_in.shot) {
            renderer_request_screenshot(renderer);
            g_in.shot = false;
        }
        if (headless && (pt_samples > 0 ? samples_reached() : n + 1 == frames)) {
            last_frame = true;
            if (!screenshot.empty()) {
                renderer.screenshot_path = screenshot;
                renderer.screenshot_requested = true;
            }
            if (!capture_dir.empty()) renderer.quality_capture_dir = capture_dir;
        }
        if (vsm_lights) demo::demo_vsm_lights(renderer);
        demo::demo_frame(renderer, scene, camera, profiler, std::chrono::duration<float>(now - start).count(), dt,
                         gi ? demo::demo_gi_sun_behind_the_wall : nullptr);
        if (vg_stream) demo::demo_vg_stream_watch(renderer, vg_watch);
    }
    renderer.device.poll(gpu::PollType::Wait);
    frame_done(std::chrono::steady_clock::now());
    if (!stream_file.empty()) std::filesystem::remove(stream_file);
    if (profile) print_profile(profiler, timing);
    if (gi && !screenshot.empty()) print_gi_floor_ratios(screenshot, camera, gi_layout);
    std::printf("%s\n", demo::timing_line(timing).c_str());
    if (const std::string vg_line = demo::demo_vg_report(renderer); !vg_line.empty()) std::printf("%s\n", vg_line.c_str());
    if (vg_stream) std::printf("%s\n", demo::demo_vg_stream_line(renderer, vg_watch).c_str());
    const uint64_t messages = gpu::backend_validation_message_count();
    if (messages)
        std::fprintf(stderr, "alder_scene_demo: %llu validation messages\n", static_cast<unsigned long long>(messages));
    if (messages) return 3;
    return vg_watch.over_budget_frames ? 4 : 0;
}
