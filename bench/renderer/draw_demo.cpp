// Draws shapes in a window through the 2D-only frame. F12 writes a screenshot, Escape quits.
// Options: --frames N (stop after N frames), --screenshot-at K (request a screenshot at frame K).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "platform/window/window.hpp"

namespace {

// Opens a window, negotiates a renderer for it and runs one loop that pumps messages, begins a
// frame, records shapes and renders the 2D frame. The message procedure reaches that loop through
// the globals below: quit and screenshot requests are flags the loop reads, while a resize acts on
// the renderer directly. main sets g_renderer once the renderer exists and clears it before the
// renderer goes out of scope, so the procedure has to cope with null.
alder::Renderer* g_renderer = nullptr;
bool g_quit = false;
bool g_shot = false;
uint32_t g_dpi = 96;

void proc(const alder::window::Message& m) {
    using alder::window::MsgType;
    switch (m.type) {
        case MsgType::Size:
            // A size message can come before main has set the pointer. A zero width or height is
            // skipped too, so the renderer keeps its last size.
            if (g_renderer && m.width && m.height) {
                // At 144 dpi the scale is 1.5, so a client area of 1200 x 900 pixels is passed on
                // with a logical size of 800 x 600.
                const double scale = g_dpi / 96.0;
                alder::renderer_resize(*g_renderer, m.width, m.height, uint32_t(m.width / scale),
                                       uint32_t(m.height / scale));
            }
            break;
        case MsgType::KeyDown:
            if (m.vk == 123) g_shot = true;  // F12
            if (m.vk == 27) g_quit = true;   // Escape
            break;
        case MsgType::Close: g_quit = true; break;
        default: alder::window::default_proc(m);
    }
}

void draw_scene(alder::Renderer& r, uint64_t frame) {
    const double t = double(frame) / 60.0;
    r.clear_color = {0.05, 0.07, 0.12, 1.0};
    alder::batch_draw_rect(r, 0, 500, 800, 100, 60, 140, 60, 255);
    for (int i = 0; i < 8; ++i) {
        alder::batch_draw_rect(r, 40 + i * 90, 420 - 20 * (i % 3), 60, 60, 200, 120 + i * 15, 40, 255);
    }
    alder::batch_draw_circle(r, 650, 110, 50, 250, 220, 80, 255);
    alder::batch_draw_triangle(r, 100, 400, 200, 250, 300, 400, 120, 120, 140, 255);
    alder::batch_draw_rect(r, 320, 200, 200, 120, 80, 160, 255, 128);
    // A world camera that follows a moving point, zoomed and slightly turned.
    alder::camera_push(r, 400, 300, float(200 + 100 * std::sin(t)), 150, float(5 * std::sin(t * 0.7)), 1.5f);
    for (int i = 0; i < 5; ++i) alder::batch_draw_circle(r, 100 + i * 60, 150, 12, 255, 80, 80, 220);
    alder::camera_reset(r);
    alder::batch_draw_rect(r, 10, 10, 180, 24, 0, 0, 0, 160);
}

}  // namespace

int main(int argc, char** argv) {
    const auto start = std::chrono::steady_clock::now();
    long frames = -1;
    long shot_at = -1;
    // Stops one short of the last argument because each option takes a value; a trailing option
    // without one is ignored.
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--frames"))
            frames = std::atol(argv[++i]);
        else if (!std::strcmp(argv[i], "--screenshot-at"))
            shot_at = std::atol(argv[++i]);
    }
    std::string error;
    if (!alder::window::create(800, 600, "Alder draw demo", proc, error)) {
        std::fprintf(stderr, "alder demo: no window: %s\n", error.c_str());
        return 1;
    }
    // A reported dpi of 0 becomes 96, which keeps the scale at 1 and the divisions by it finite.
    g_dpi = alder::window::window_dpi() ? alder::window::window_dpi() : 96;
    uint32_t w = 800, h = 600;
    alder::window::client_size(w, h);
    const double scale = g_dpi / 96.0;
    // The logical size comes first here and the pixel size second, the reverse of renderer_resize
    // above.
    alder::Renderer renderer = alder::negotiate_renderer_device(alder::window::native_handle(), uint32_t(w / scale),
                                                                uint32_t(h / scale), w, h);
    g_renderer = &renderer;
    // A negative count, the default, runs until a quit request; --frames 0 draws nothing.
    for (uint64_t frame = 0; !g_quit && (frames < 0 || long(frame) < frames); ++frame) {
        alder::window::pump();
        alder::renderer_begin_frame(renderer);
        draw_scene(renderer, frame);
        if (g_shot || long(frame) == shot_at) {
            alder::renderer_request_screenshot(renderer);
            std::fprintf(stderr, "alder demo: screenshot %s\n", renderer.screenshot_path->c_str());
            g_shot = false;
        }
        alder::render_frame_2d(renderer);
        // The clock started at the top of main, so this span includes creating the window and
        // negotiating the device.
        if (frame == 0) {
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            std::fprintf(stderr, "alder demo: first frame presented after %.1f ms\n", ms);
        }
    }
    g_renderer = nullptr;
    return 0;
}
