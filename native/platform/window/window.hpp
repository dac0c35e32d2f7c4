// One top-level window and its message stream, shaped like a classic desktop window system:
// messages (size, DPI, focus, keys with repeat flag, mouse, wheel, close) are taken from a queue
// by pump() and handed to the window procedure installed at creation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace alder::window {

enum class MsgType : uint8_t {
    Close,       // the user asked to close; default handling destroys the window
    Destroy,     // the window is gone (sent by the default handling of Close)
    Size,        // new physical client size; 0 x 0 when minimised
    DpiChanged,  // new DPI and a suggested window rectangle
    SetFocus,
    KillFocus,
    KeyDown,
    KeyUp,
    SysKeyDown,  // Alt combinations and F10
    SysKeyUp,
    MouseMove,
    LButtonDown,
    LButtonUp,
    RButtonDown,
    RButtonUp,
    MButtonDown,
    MButtonUp,
    MouseWheel,
};

struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct Message {
    MsgType type = MsgType::Close;
    // Keys: virtual-key code, hardware scan code, extended-key flag, key already down (auto-repeat).
    uint32_t vk = 0;
    uint32_t scan_code = 0;
    bool extended = false;
    bool was_down = false;
    // Mouse: client position in physical pixels; wheel steps (positive away from the user).
    int32_t x = 0, y = 0;
    int32_t wheel = 0;
    // Size: physical client size.
    uint32_t width = 0, height = 0;
    // DPI change.
    uint32_t dpi = 0;
    Rect suggested{};
};

using Proc = void (*)(const Message&);

// Selects the backend for the next create(): the real windowing system or a headless one that is
// fed with synthetic messages (tests). Must be called before a window exists.
void use_headless(bool on);
bool headless();

// Creates and shows the window with the given outer size. Returns false with a reason on failure.
bool create(int32_t outer_width, int32_t outer_height, std::string_view title, Proc proc, std::string& error);
bool exists();
// Opaque native handle for the GPU layer (an SDL_Window*); null for the headless backend.
void* native_handle();

// What the GPU layer needs of a window given by its native handle (one made with Vulkan support):
// a Vulkan surface for `vk_instance` (a VkInstance), returned as the VkSurfaceKHR's bits, 0 with
// `error` set on failure; and the refresh rate in Hz of the display showing it, 0 when unknown.
uint64_t create_vulkan_surface(void* native_window, void* vk_instance, std::string& error);
uint32_t refresh_rate(void* native_window);

// Takes every queued message with removal and dispatches it to the window procedure.
void pump();
// What the system does with a message the procedure does not handle.
void default_proc(const Message& msg);
// Queues a close request, as the user closing the window would.
void post_close_request();
// Asks the message loop to end; the window layer only records it.
void post_quit(int exit_code);
bool quit_posted();

// DPI of the primary display (system) and of the window's display; 0 when unknown.
uint32_t system_dpi();
uint32_t window_dpi();

// Physical client size; false when it cannot be read.
bool client_size(uint32_t& width, uint32_t& height);
// Window rectangle in screen coordinates.
bool window_rect(Rect& out);
bool set_window_rect(const Rect& r);
// Rectangle of the monitor nearest the window.
bool monitor_rect(Rect& out);
// Borderless window covering the whole monitor (on) or an ordinary framed window (off); leaving
// puts the window back at the place and client size it had before.
bool set_borderless_fullscreen(bool on);
bool borderless_fullscreen();
// Minimised or hidden: nothing to present to.
bool occluded();
// Puts the pointer at a client position.
bool set_cursor_pos(int32_t client_x, int32_t client_y);

// Key translation from a USB HID keyboard usage (the physical key) to the message fields.
struct KeyInfo {
    uint32_t vk = 0;
    uint32_t scan_code = 0;
    bool extended = false;
};
KeyInfo key_from_usage(uint32_t usage);
// Key messages are system-key messages for F10 and while Alt is held without Control.
bool is_system_key(uint32_t vk, bool alt_held, bool ctrl_held);

namespace headless_feed {
// Queues a message for the next pump().
void push(const Message& msg);
// Queues a key event for a physical key, as the real backend would deliver it.
void key(uint32_t usage, bool down, bool repeat = false, bool alt_held = false, bool ctrl_held = false);
void set_dpi(uint32_t system, uint32_t window);
void set_client_size(uint32_t width, uint32_t height);
void set_monitor_rect(const Rect& r);
// Gives the window a frame of these widths (left, top, right, bottom), reported the way a window
// manager does: none while fullscreen, and after leaving only from the next pump() on.
void set_frame(const Rect& widths);
Rect last_cursor_pos();  // left/top hold the last placed client position
}  // namespace headless_feed

// Test hook: releases the window (either backend) so that another one can be created.
void reset();

}  // namespace alder::window
