/*
 * Forwards window, input, file and platform calls to the alder natives. Numbers pass straight
 * through, while booleans are converted by truthy and flagOut, and text goes in as a TextRecord.
 * Outside the web platform, runGame calls beginDrawing and endDrawing around each update, so the
 * update function should not call them itself.
 */
#include "core/index.hpp"

#include <alder/natives.h>

#include "core/text_record.hpp"

namespace {

// A predicate is true when the native's number is not 0 (NaN counts as true).
bool truthy(double v) { return v != 0.0; }
// The reverse of truthy: natives take a flag as 1.0 or 0.0.
double flagOut(bool b) { return b ? 1.0 : 0.0; }

}  // namespace

void initCoreModule() {}

void initWindow(double width, double height, std::string_view title, bool fullscreen) {
    // Named so that it lives until the native call has returned.
    TextRecord t(title);
    alder_init_window(width, height, t.get(), flagOut(fullscreen));
}

void closeWindow() { alder_close_window(); }
bool windowShouldClose() { return truthy(alder_window_should_close()); }
void beginDrawing() { alder_begin_drawing(); }
void endDrawing() { alder_end_drawing(); }

// Channels are passed on unscaled, so Snow arrives as 245, 245, 245, 255.
void clearBackground(const Color& color) { alder_clear_background(color.r, color.g, color.b, color.a); }

void setTargetFPS(double fps) { alder_set_target_fps(fps); }
void setDirect2DMode(bool on) { alder_set_direct_2d_mode(flagOut(on)); }
double getDeltaTime() { return alder_get_delta_time(); }
double getTime() { return alder_get_time(); }
double getScreenWidth() { return alder_get_screen_width(); }
double getScreenHeight() { return alder_get_screen_height(); }
bool isKeyPressed(double key) { return truthy(alder_is_key_pressed(key)); }
bool isKeyDown(double key) { return truthy(alder_is_key_down(key)); }
double getMouseX() { return alder_get_mouse_x(); }
double getMouseY() { return alder_get_mouse_y(); }
bool isMouseButtonPressed(double button) { return truthy(alder_is_mouse_button_pressed(button)); }

void beginMode2DRaw(double offsetX, double offsetY, double targetX, double targetY, double rotation, double zoom) {
    alder_begin_mode_2d(offsetX, offsetY, targetX, targetY, rotation, zoom);
}

void endMode2D() { alder_end_mode_2d(); }
// The argument is ignored because the native takes none; ids 0 and 3 ask the same question.
bool isGamepadAvailable(double) { return truthy(alder_is_gamepad_available()); }
double getGamepadAxis(double axis) { return alder_get_gamepad_axis(axis); }
bool isGamepadButtonPressed(double button) { return truthy(alder_is_gamepad_button_pressed(button)); }
bool isGamepadButtonDown(double button) { return truthy(alder_is_gamepad_button_down(button)); }
double getTouchX(double index) { return alder_get_touch_x(index); }
double getTouchY(double index) { return alder_get_touch_y(index); }
double getTouchCount() { return alder_get_touch_count(); }
void toggleFullscreen() { alder_toggle_fullscreen(); }

bool fileExists(std::string_view path) {
    TextRecord p(path);
    return truthy(alder_file_exists(p.get()));
}

std::string readFile(std::string_view path) {
    TextRecord p(path);
    return takeEngineString(alder_read_file(p.get()));
}

double getPlatform() { return alder_get_platform(); }
double getLanguage() { return alder_get_language(); }
double getCrownRotation() { return alder_get_crown_rotation(); }

void runGame(UpdateFn update) {
    const double platform = alder_get_platform();
    // The platform number is a double, so a range around 7 is tested instead of equality: 6.9
    // matches, 7.5 does not.
    if (platform > 6.5 && platform < 7.5) {
        alder_run_game(update);
        return;
    }
    // The close request is tested before each frame, so a window already asked to close gets no
    // update at all.
    while (!windowShouldClose()) {
        beginDrawing();
        update(getDeltaTime());
        endDrawing();
    }
}
