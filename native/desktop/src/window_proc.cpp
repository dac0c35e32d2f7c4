/*
 * Turns window messages into input state and engine requests, and keeps the one record of the game
 * window. The window is created with window_proc as its callback; each message then updates the
 * InputState obtained from the sink, or calls the sink for resizing, closing and screenshots.
 * Until a sink is set and its engine exists, messages are still handled but change nothing in the
 * engine. Positions and sizes arrive in physical pixels and are divided by the DPI scale to give
 * logical ones.
 */
#include "window_proc.hpp"

#include <cmath>
#include <cstdio>

#include "base/numeric.hpp"
#include "platform/os/os.hpp"

namespace alder {
namespace {
using window::Message;
using window::MsgType;

// The process-wide window record; it exists before the engine does.
struct WindowRecord {
    bool exists = false;
    void* handle = nullptr;
    bool fullscreen = false;
};
WindowRecord g_window;
// Borrowed, not owned: the sink must outlive its use here or be replaced through window_set_sink
// first.
WindowSink* g_sink = nullptr;

// A non-null result also proves that g_sink is set, which is why window_proc tests only the input
// before calling the sink.
InputState* engine_input() { return g_sink ? g_sink->input() : nullptr; }

// 96 DPI is scale 1, so 144 gives 1.5. An unknown DPI of 0 counts as 1, which keeps the callers'
// divisions valid.
double dpi_scale(uint32_t dpi) { return dpi == 0 ? 1.0 : static_cast<double>(dpi) / 96.0; }

// Needs a non-null g_sink, which the caller has checked. The millisecond time in the name keeps
// successive screenshots apart.
void screenshot_request() {
    std::string name = "screenshot_" + std::to_string(os::unix_time_ms()) + ".png";
    std::fprintf(stderr, "alder: F12 screenshot -> %s\n", name.c_str());
    g_sink->request_screenshot(name);
}

void mouse_move(InputState& in, const Message& m) {
    double scale = dpi_scale(window::window_dpi());
    // An unlocked mouse reports an absolute logical position: x 300 at 144 DPI is stored as 200.
    if (!in.mouse_locked) {
        in.mouse = Vec2d{m.x / scale, m.y / scale};
        return;
    }
    uint32_t cw = 0, ch = 0;
    window::client_size(cw, ch);
    int32_t cx = static_cast<int32_t>(cw / 2), cy = static_cast<int32_t>(ch / 2);
    // While locked, only the distance from the client area's centre counts. In a 1280 x 720 area
    // at 96 DPI, x 655 adds 15, and the cursor goes back to 640, 360. A message at exactly the
    // centre is skipped, so the move caused by recentring neither adds motion nor recentres again.
    // The sums grow until other code clears them, so several moves between two reads are not lost.
    if (m.x != cx || m.y != cy) {
        in.mouse_lock_delta.x += (m.x - cx) / scale;
        in.mouse_lock_delta.y += (m.y - cy) / scale;
        window::set_cursor_pos(cx, cy);
    }
}
}  // namespace

void window_set_sink(WindowSink* sink) { g_sink = sink; }

uint32_t key_code_from_vk(uint32_t vk, uint32_t scan_code, bool extended) {
    // The extended flag does not mark the right Shift, so its scan code 0x36 decides; Control and
    // Alt use the flag. A right Shift thus goes from 16 to 161 and comes out as 281.
    if (vk == 16) vk = scan_code == 0x36 ? 161 : 160;
    if (vk == 17) vk = extended ? 163 : 162;
    if (vk == 18) vk = extended ? 165 : 164;
    if (vk == 8 || vk == 9 || vk == 27 || vk == 32) return vk;
    // Digits, letters and F1 to F12 keep their virtual-key numbers. Most other keys get codes from
    // 256 up, which cannot collide with these because virtual keys fit in one byte.
    if ((vk >= 48 && vk <= 57) || (vk >= 65 && vk <= 90) || (vk >= 112 && vk <= 123)) return vk;
    switch (vk) {
        // The keypad's Enter has the same virtual key, so both Enter keys give 265.
        case 13: return 265;
        case 33: return 263;
        case 34: return 264;
        case 35: return 262;
        case 36: return 261;
        case 37: return 258;
        case 38: return 256;
        case 39: return 259;
        case 40: return 257;
        case 45: return 260;
        case 46: return 127;
        case 91: return 286;
        case 92: return 287;
        case 160: return 280;
        case 161: return 281;
        case 162: return 282;
        case 163: return 283;
        case 164: return 284;
        case 165: return 285;
        default: return 0;
    }
}

int32_t outer_size_for(double logical, uint32_t system_dpi) {
    // A DPI below 96 is raised to 96, so the window is never made smaller than its logical size.
    // 1280 at 144 DPI gives 1920.
    double scale = static_cast<double>(system_dpi > 96 ? system_dpi : 96) / 96.0;
    return num::to_i32(std::round(logical * scale));
}

uint32_t logical_size_for(uint32_t physical, uint32_t window_dpi) {
    // Unlike outer_size_for, a DPI below 96 is used as it is: 960 at 72 DPI gives 1280.
    return num::to_u32(std::round(physical / dpi_scale(window_dpi)));
}

std::optional<GameWindow> create_game_window(double logical_width, double logical_height, std::string_view title,
                                             std::string& error) {
    // No window exists yet to ask for its own DPI, so the system's value sets the first size.
    const uint32_t dpi = window::system_dpi();
    int32_t w = outer_size_for(logical_width, dpi);
    int32_t h = outer_size_for(logical_height, dpi);
    // The record is filled in only after this succeeds, so a failed attempt leaves it unchanged.
    if (!window::create(w, h, title, window_proc, error)) return std::nullopt;
    g_window.exists = true;
    g_window.handle = window::native_handle();
    GameWindow out;
    out.handle = g_window.handle;
    uint32_t cw = 0, ch = 0;
    window::client_size(cw, ch);  // a failure leaves 0 x 0
    // Kept at 1 or more, so the caller never receives an empty drawing area.
    out.client_width = cw > 1 ? cw : 1;
    out.client_height = ch > 1 ? ch : 1;
    return out;
}

bool game_window_exists() { return g_window.exists; }

void window_proc(const Message& m) {
    InputState* in = engine_input();
    switch (m.type) {
        case MsgType::Close:
            std::fprintf(stderr, "alder: WM_CLOSE received\n");
            // Closing sets nothing in the engine; should_close is set only when the Destroy
            // message arrives.
            window::default_proc(m);
            return;
        case MsgType::Destroy:
            std::fprintf(stderr, "alder: WM_DESTROY \xE2\x80\x94 should_close set, main loop will exit cleanly\n");
            window::post_quit(0);
            if (in) g_sink->set_should_close();
            return;
        case MsgType::Size:
            // A minimised window reports a size of 0, which is skipped so that the engine keeps
            // its last usable size.
            if (m.width != 0 && m.height != 0 && in) {
                uint32_t dpi = window::window_dpi();
                g_sink->resize(m.width, m.height, logical_size_for(m.width, dpi), logical_size_for(m.height, dpi));
            }
            break;
        case MsgType::KeyDown: {
            uint32_t k = key_code_from_vk(m.vk, m.scan_code, m.extended);
            if (k != 0 && in) input_key_down(*in, k, m.was_down);
            // 123 is F12. Auto-repeat arrives with was_down set, so holding the key takes one
            // screenshot; the press is still recorded as input above.
            if (m.vk == 123 && !m.was_down && in) screenshot_request();
            break;
        }
        case MsgType::KeyUp:
        case MsgType::SysKeyUp: {
            // A key let go while Alt is down comes as a system-key release; it ends the held
            // state too. System-key presses are not recorded.
            uint32_t k = key_code_from_vk(m.vk, m.scan_code, m.extended);
            if (k != 0 && in) input_key_up(*in, k);
            break;
        }
        case MsgType::MouseMove:
            if (in) mouse_move(*in, m);
            break;
        case MsgType::LButtonDown:
        case MsgType::LButtonUp:
            if (in) input_mouse_button(*in, 0, m.type == MsgType::LButtonDown);
            break;
        case MsgType::RButtonDown:
        case MsgType::RButtonUp:
            if (in) input_mouse_button(*in, 1, m.type == MsgType::RButtonDown);
            break;
        case MsgType::DpiChanged:
            // Only the window's rectangle changes here; the engine learns a new size through the
            // Size case.
            window::set_window_rect(m.suggested);  // a failure is ignored
            return;
        default: break;
    }
    window::default_proc(m);
}

void set_fullscreen(bool on) {
    if (!g_window.exists) return;
    if (on == g_window.fullscreen) return;
    // The window layer keeps the framed window's place and size and puts them back itself: moving
    // it here by its outer rectangle would go wrong while a window manager has not yet put the
    // frame back, and the window would grow by the frame on every round trip.
    window::set_borderless_fullscreen(on);  // a failure is ignored
    // Holds the last state asked for, whether or not the window layer managed it, and
    // fullscreen_active reports this value.
    g_window.fullscreen = on;
}

bool fullscreen_active() { return g_window.fullscreen; }

// The sink is not part of the record, so it stays set.
void game_window_reset() { g_window = WindowRecord{}; }

}  // namespace alder
