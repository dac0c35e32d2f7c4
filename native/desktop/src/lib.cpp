// Native functions: window, frame, time and input; releasing returned strings.
#include <alder/natives.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "engine/core/asset_paths.hpp"
#include "platform/crash/crash.hpp"
#include "engine/engine/engine_state.hpp"
#include "engine/engine/frame.hpp"
#include "engine/core/language.hpp"
#include "base/numeric.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/core/string_header.hpp"
#include "window_proc.hpp"

namespace {
using namespace alder;

// The window procedure's view of the engine.
struct EngineSink final : WindowSink {
    // The sink is registered before the engine is stored, so a call can come while there is no
    // engine. The caller must then accept null, and the other overrides drop the event.
    InputState* input() override {
        EngineState* e = engine_if_exists();
        return e ? &e->input : nullptr;
    }
    void resize(uint32_t pw, uint32_t ph, uint32_t lw, uint32_t lh) override {
        if (EngineState* e = engine_if_exists()) renderer_resize(e->renderer, pw, ph, lw, lh);
    }
    void set_should_close() override {
        if (EngineState* e = engine_if_exists()) e->should_close = true;
    }
    void request_screenshot(const std::string& path) override {
        if (EngineState* e = engine_if_exists()) {
            // There is one pending path, so a later request replaces an earlier one that has not
            // been taken.
            e->renderer.screenshot_path = path;
            e->renderer.screenshot_requested = true;
        }
    }
};
EngineSink g_sink;

void install_crash_filter_once() {
    static bool done = false;
    if (done) return;
    // Set before the work, so a later call does nothing even if this one fails part way.
    done = true;
    std::filesystem::path dir = resolve_asset_path("tools/.testout/dumps");
    std::error_code ec;
    // With the error-code overload a failed lookup yields an empty path and dir stays relative,
    // where the plain overload would throw.
    if (dir.is_relative()) dir = std::filesystem::current_path(ec) / dir;  // fixed now, not at crash time
    crash::install(dir.string());
    std::fprintf(stderr, "alder: crash filter installed (dumps -> tools/.testout/dumps)\n");
}

// A start-up the user's system cannot serve (no display, no surface for the window) ends the
// program with one plain line and a failing status; crash reports are for broken invariants.
[[noreturn]] void end_start_up(const std::string& sentence) {
    std::fprintf(stderr, "alder: %s\n", sentence.c_str());
    std::fflush(stderr);
    // Runs static destructors and exit handlers, unlike the abort in stop.
    std::exit(1);
}

// Flag out: 1.0 or 0.0.
double flag_at(const uint8_t* flags, size_t count, double index) {
    // The index is truncated and clamped before the bounds check: 2.9 reads entry 2, NaN and
    // negatives read entry 0, and a huge value saturates and gives 0.0.
    uint64_t i = num::to_index(index);
    return i < count ? num::from_bool(flags[i] != 0) : 0.0;
}
}  // namespace

extern "C" {

void alder_init_window(double width, double height, AlderText title, double fullscreen) {
    std::string_view t = string_header_validate(title);
    if (game_window_exists()) {
        // One window per process: a second call would build a second window and device for nothing.
        std::fprintf(stderr, "alder: alder_init_window called again; the existing window and engine stay\n");
        return;
    }
    init_asset_base_dir();
    install_crash_filter_once();
    window_set_sink(&g_sink);
    std::string error;
    const std::optional<GameWindow> w = create_game_window(width, height, t, error);
    // end_start_up does not return, so w holds a window from here on.
    if (!w) end_start_up("no window could be opened: " + error);
    auto r = negotiate_renderer_device_for_window(w->handle, num::to_size(width), num::to_size(height),
                                                  w->client_width, w->client_height);
    // Must come before the std::get below, which throws if r holds the error text.
    if (auto* failure = std::get_if<std::string>(&r)) end_start_up(*failure);
    engine_store(engine_construct(std::move(std::get<Renderer>(r))));
    // Comes after engine_store, so that a resize reported during the switch finds an engine to
    // pass it to.
    if (fullscreen != 0.0) set_fullscreen(true);  // NaN counts as set
}

double alder_close_window(void) {
    // Raises the flag and nothing more; the caller's loop sees it through
    // alder_window_should_close.
    engine().should_close = true;
    return 0.0;
}

double alder_window_should_close(void) { return num::from_bool(engine().should_close); }

void alder_begin_drawing(void) {
    // Pumped first, so that input from window messages is in place before engine_begin_frame runs.
    // The gamepad poll gets last_dt as it stood before that call.
    window::pump();
    EngineState& e = engine();
    gamepad_poll(e.input, e.last_dt);
    engine_begin_frame(e);
}

void alder_end_drawing(void) { engine_end_frame(engine()); }

double alder_set_target_fps(double fps) {
    engine().target_fps = fps;
    return 0.0;
}

double alder_set_direct_2d_mode(double on) {
    // 0.5 itself and NaN turn the mode off, whereas the fullscreen argument of alder_init_window
    // takes any nonzero value as set.
    engine().direct_2d = num::flag(on);
    return 0.0;
}

// Asks for the current state on each call, so there is no second copy here to keep in step.
void alder_toggle_fullscreen(void) { set_fullscreen(!fullscreen_active()); }

double alder_get_time(void) { return engine_time(engine()); }
double alder_get_delta_time(void) { return engine().last_dt; }
double alder_get_screen_width(void) { return static_cast<double>(engine().renderer.logical_width); }
double alder_get_screen_height(void) { return static_cast<double>(engine().renderer.logical_height); }

double alder_is_key_down(double key) { return flag_at(engine().input.key_held, kKeyCount, key); }
double alder_is_key_pressed(double key) { return flag_at(engine().input.key_pressed, kKeyCount, key); }
double alder_is_mouse_button_pressed(double b) { return flag_at(engine().input.mouse_pressed, kMouseButtons, b); }
double alder_get_mouse_x(void) { return engine().input.mouse.x; }
double alder_get_mouse_y(void) { return engine().input.mouse.y; }

double alder_is_gamepad_available(void) { return num::from_bool(engine().input.pad_available != 0); }
double alder_is_gamepad_button_down(double b) { return flag_at(engine().input.pad_held, kPadButtons, b); }
double alder_is_gamepad_button_pressed(double b) { return flag_at(engine().input.pad_pressed, kPadButtons, b); }
double alder_get_gamepad_axis(double axis) {
    const InputState& in = engine().input;
    uint64_t i = num::to_index(axis);
    // Axis 1.9 reads entry 1, and NaN or a negative reads entry 0; from 8 up the result is 0.0.
    return i < 8 ? static_cast<double>(in.pad_axes[i]) : 0.0;
}

double alder_get_touch_count(void) { return static_cast<double>(engine().input.touch_count); }
double alder_get_touch_x(double index) {
    const InputState& in = engine().input;
    uint64_t i = num::to_index(index);
    // The bound is kTouchPoints, not touch_count, so an index past the current count still returns
    // what that entry holds.
    return i < kTouchPoints ? in.touch[i].x : 0.0;
}
double alder_get_touch_y(double index) {
    const InputState& in = engine().input;
    uint64_t i = num::to_index(index);
    return i < kTouchPoints ? in.touch[i].y : 0.0;
}

double alder_get_crown_rotation(void) {
    InputState& in = engine().input;
    double r = in.crown_rotation;
    // Reading consumes the rotation: a second call returns 0.0 unless more has arrived in between,
    // so a caller that needs the value twice must keep it.
    in.crown_rotation = 0.0;
    return r;
}

double alder_get_platform(void) { return 3.0; }
double alder_get_language(void) { return language_code(); }
void alder_run_game(AlderFrameFn) {}

void alder_free_string(AlderString s) { string_header_free(s); }

}  // extern "C"
