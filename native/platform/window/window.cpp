/*
 * Holds the state of the single window and forwards calls to the backend chosen by g_headless.
 * pump() drains the backend's queue into the window procedure, or into default_proc when none is
 * installed. default_proc turns the first Close into a backend destroy followed by a direct
 * Destroy call to the procedure. The window still counts as existing after that; only reset()
 * releases the backend and makes another create() possible.
 */
#include "platform/window/backend.hpp"

#include <atomic>

namespace alder::window {
namespace {
bool g_headless = false;
bool g_exists = false;
bool g_destroyed = false;
bool g_quit = false;
Proc g_proc = nullptr;

detail::Backend& backend() { return g_headless ? detail::headless_backend() : detail::sdl_backend(); }
}  // namespace

void use_headless(bool on) {
    // Switching while a window exists would send its calls to a backend that did not create it.
    if (!g_exists) g_headless = on;
}
bool headless() { return g_headless; }

bool create(int32_t outer_width, int32_t outer_height, std::string_view title, Proc proc, std::string& error) {
    if (g_exists) {
        error = "window already exists";
        return false;
    }
    g_proc = proc;
    if (!backend().create(outer_width, outer_height, std::string(title), error)) {
        g_proc = nullptr;
        return false;
    }
    g_exists = true;
    g_destroyed = false;
    g_quit = false;
    return true;
}

bool exists() { return g_exists; }
void* native_handle() { return g_exists ? backend().native_handle() : nullptr; }

void pump() {
    if (!g_exists) return;
    Message msg;
    while (backend().next_message(msg)) {
        if (g_proc) {
            g_proc(msg);
        } else {
            default_proc(msg);
        }
    }
}

void default_proc(const Message& msg) {
    if (msg.type == MsgType::Close && g_exists && !g_destroyed) {
        // Set before the procedure is called, so a further Close handled from inside it does
        // nothing.
        g_destroyed = true;
        backend().destroy();
        Message d;
        d.type = MsgType::Destroy;
        if (g_proc) g_proc(d);
    }
}

void post_close_request() {
    if (g_exists) backend().post_close_request();
}

void post_quit(int) { g_quit = true; }
bool quit_posted() { return g_quit; }

uint32_t system_dpi() { return backend().system_dpi(); }
uint32_t window_dpi() { return g_exists ? backend().window_dpi() : 0; }
bool client_size(uint32_t& w, uint32_t& h) { return g_exists && backend().client_size(w, h); }
bool window_rect(Rect& out) { return g_exists && backend().window_rect(out); }
bool set_window_rect(const Rect& r) { return g_exists && backend().set_window_rect(r); }
bool monitor_rect(Rect& out) { return g_exists && backend().monitor_rect(out); }
bool set_borderless_fullscreen(bool on) { return g_exists && backend().set_borderless_fullscreen(on); }
bool borderless_fullscreen() { return g_exists && backend().borderless_fullscreen(); }
bool occluded() { return g_exists && (g_destroyed || backend().occluded()); }
bool set_cursor_pos(int32_t x, int32_t y) { return g_exists && backend().set_cursor_pos(x, y); }

void reset() {
    // Released through the same g_headless value the window was created with; that choice survives
    // the reset.
    backend().release();
    g_exists = false;
    g_destroyed = false;
    g_quit = false;
    g_proc = nullptr;
}

}  // namespace alder::window
