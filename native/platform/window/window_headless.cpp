// A window that exists only in memory; tests feed it messages.
#include <deque>

#include "platform/window/backend.hpp"

namespace alder::window {
namespace {
// Keeps the window as plain fields plus a message queue. Resizing calls update the fields and
// queue a Size message, while headless_feed writes to the same object directly. rect is treated as
// the client area, and the frame is added or removed only in window_rect and set_window_rect.
class Headless final : public detail::Backend {
public:
    std::deque<Message> queue;
    uint32_t sys_dpi = 96, win_dpi = 96;
    uint32_t cw = 0, ch = 0;
    Rect rect{}, monitor{0, 0, 1920, 1080}, saved{};  // client rectangles
    Rect frame{};                                     // frame widths, and those reported now
    Rect frame_seen{};
    bool fullscreen = false, hidden = false;
    Rect cursor{};
    int token = 0;

    bool create(int32_t w, int32_t h, const std::string&, std::string&) override {
        rect = Rect{100, 100, 100 + w, 100 + h};
        // The client size is at least 1 x 1 even for zero or negative requests; no Size message is
        // queued for it.
        cw = w > 1 ? static_cast<uint32_t>(w) : 1;
        ch = h > 1 ? static_cast<uint32_t>(h) : 1;
        hidden = false;
        return true;
    }
    void* native_handle() override { return nullptr; }
    bool next_message(Message& out) override {
        // Done before the empty check, so a pump() with nothing queued still picks up a new frame.
        // In fullscreen the reported frame stays zero.
        if (!fullscreen) frame_seen = frame;
        if (queue.empty()) return false;
        out = queue.front();
        queue.pop_front();
        return true;
    }
    void destroy() override { hidden = true; }
    uint32_t system_dpi() override { return sys_dpi; }
    uint32_t window_dpi() override { return win_dpi; }
    bool client_size(uint32_t& w, uint32_t& h) override {
        w = cw;
        h = ch;
        return true;
    }
    bool window_rect(Rect& out) override {
        // With a client area of 100, 100, 900, 700 and frame widths 8, 31, 8, 8, this reports 92,
        // 69, 908, 708.
        out = Rect{rect.left - frame_seen.left, rect.top - frame_seen.top, rect.right + frame_seen.right,
                   rect.bottom + frame_seen.bottom};
        return true;
    }
    bool set_window_rect(const Rect& r) override {
        // The inverse of window_rect, so passing back the reported rectangle leaves rect
        // unchanged, though it still queues a Size message.
        set_client_rect(Rect{r.left + frame_seen.left, r.top + frame_seen.top, r.right - frame_seen.right,
                             r.bottom - frame_seen.bottom});
        return true;
    }
    void set_client_rect(const Rect& r) {
        rect = r;
        resized(static_cast<uint32_t>(r.right - r.left), static_cast<uint32_t>(r.bottom - r.top));
    }
    bool monitor_rect(Rect& out) override {
        out = monitor;
        return true;
    }
    bool set_borderless_fullscreen(bool on) override {
        // Without this, a second switch to fullscreen would overwrite saved with the monitor
        // rectangle.
        if (on == fullscreen) return true;
        if (on) {
            saved = rect;
            fullscreen = true;
            frame_seen = Rect{};
            set_client_rect(monitor);
        } else {
            fullscreen = false;
            // saved is a client rectangle, so the restore does not depend on the frame, which is
            // still reported as zero until next_message runs.
            set_client_rect(saved);
        }
        return true;
    }
    bool borderless_fullscreen() override { return fullscreen; }
    bool occluded() override { return hidden; }
    bool set_cursor_pos(int32_t x, int32_t y) override {
        cursor = Rect{x, y, x, y};
        return true;
    }
    // Also drops queued messages and the DPI, monitor and frame settings, so tests must feed those
    // again after reset().
    void release() override { *this = Headless{}; }
    void post_close_request() override {
        Message m;
        m.type = MsgType::Close;
        queue.push_back(m);
    }
    void resized(uint32_t w, uint32_t h) {
        // The fields change at once, so client_size gives the new size before the Size message is
        // dispatched.
        cw = w;
        ch = h;
        Message m;
        m.type = MsgType::Size;
        m.width = w;
        m.height = h;
        queue.push_back(m);
    }
};

Headless g_headless;
}  // namespace

namespace detail {
Backend& headless_backend() { return g_headless; }
}  // namespace detail

namespace headless_feed {
void push(const Message& msg) {
    // Keeps client_size in step with a fed Size message as soon as it is queued; rect is not
    // touched.
    if (msg.type == MsgType::Size) {
        g_headless.cw = msg.width;
        g_headless.ch = msg.height;
    }
    g_headless.queue.push_back(msg);
}

void key(uint32_t usage, bool down, bool repeat, bool alt_held, bool ctrl_held) {
    KeyInfo k = key_from_usage(usage);
    Message m;
    bool sys = is_system_key(k.vk, alt_held, ctrl_held);
    m.type = down ? (sys ? MsgType::SysKeyDown : MsgType::KeyDown) : (sys ? MsgType::SysKeyUp : MsgType::KeyUp);
    m.vk = k.vk;
    m.scan_code = k.scan_code;
    m.extended = k.extended;
    // A release implies the key was down, so repeat matters only for presses.
    m.was_down = down ? repeat : true;
    g_headless.queue.push_back(m);
}

void set_dpi(uint32_t system, uint32_t window) {
    g_headless.sys_dpi = system;
    g_headless.win_dpi = window;
}
// Changes the size without queuing a Size message, unlike push.
void set_client_size(uint32_t w, uint32_t h) {
    g_headless.cw = w;
    g_headless.ch = h;
}
void set_monitor_rect(const Rect& r) { g_headless.monitor = r; }
void set_frame(const Rect& widths) { g_headless.frame = widths; }
Rect last_cursor_pos() { return g_headless.cursor; }
}  // namespace headless_feed

}  // namespace alder::window
