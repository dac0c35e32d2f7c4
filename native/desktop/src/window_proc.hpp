// The game window: creation, the window procedure, borderless fullscreen, key codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/input.hpp"
#include "platform/window/window.hpp"

namespace alder {

// What the window procedure changes in the engine; every method is called only while it exists.
struct WindowSink {
    virtual ~WindowSink() = default;
    virtual InputState* input() = 0;  // null while the engine does not exist
    virtual void resize(uint32_t physical_w, uint32_t physical_h, uint32_t logical_w, uint32_t logical_h) = 0;
    virtual void set_should_close() = 0;
    virtual void request_screenshot(const std::string& path) = 0;
};
void window_set_sink(WindowSink* sink);

struct GameWindow {
    void* handle = nullptr;  // native handle for the GPU layer (null when headless)
    uint32_t client_width = 1;
    uint32_t client_height = 1;
};
// Creates and shows the window with the logical size scaled by the system DPI; nothing, with the
// reason in `error`, when no window can be opened.
std::optional<GameWindow> create_game_window(double logical_width, double logical_height, std::string_view title,
                                             std::string& error);
bool game_window_exists();

void window_proc(const window::Message& msg);

// Borderless fullscreen on the nearest monitor; nothing before the window exists.
void set_fullscreen(bool on);
bool fullscreen_active();

// Engine key code of a virtual key (generic Shift, Control and Alt made specific first); 0 for none.
uint32_t key_code_from_vk(uint32_t vk, uint32_t scan_code, bool extended);

// Window size for a logical size at a DPI: rounded half away from zero, clamped, NaN gives 0.
int32_t outer_size_for(double logical, uint32_t system_dpi);
// Logical pixels for physical pixels at a DPI (scale 1 when the DPI is 0).
uint32_t logical_size_for(uint32_t physical, uint32_t window_dpi);

// Test hook: forgets the window record (the window layer must be reset too).
void game_window_reset();

}  // namespace alder
