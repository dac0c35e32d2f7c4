// The real window, over SDL2.
#include <SDL.h>
#include <SDL_syswm.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

#include "platform/window/backend.hpp"

namespace alder::window {
namespace {

// The windowing system reports a physical DPI, which is noisy (93, 101, ...). Desktop scaling
// settings come in steps of 25 %, so the DPI is taken to the nearest step of 24, at least 96.
uint32_t display_dpi(int display) {
    float ddpi = 0.0f;
    if (display < 0 || SDL_GetDisplayDPI(display, &ddpi, nullptr, nullptr) != 0) return 0;
    if (!(ddpi > 0.0f) || ddpi > 10000.0f) return 0;
    uint32_t step = static_cast<uint32_t>(std::lround(ddpi / 24.0f)) * 24;
    return step < 96 ? 96 : step;
}

// SDL falls back to a headless driver when the X server refuses the connection, which it does for
// a moment while it resets after its last client left. With a display named and no driver asked
// for, a headless driver means the connection failed: try again briefly, then report it.
bool start_video(std::string& error) {
    if (SDL_WasInit(SDL_INIT_VIDEO)) return true;
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* asked = std::getenv("SDL_VIDEODRIVER");
    const bool display_named = (display && *display) || (wayland && *wayland);
    for (int attempt = 0;; ++attempt) {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            error = SDL_GetError();
            return false;
        }
        const char* driver = SDL_GetCurrentVideoDriver();
        const bool headless = driver && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0);
        if (!headless || (asked && *asked)) return true;
        // A headless driver nobody asked for shows no window and gives the GPU no surface.
        if (!display_named) {
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
            error = "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)";
            return false;
        }
        if (attempt == 4) {
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
            error = std::string("cannot connect to the display \"") + (display && *display ? display : wayland) + "\"";
            return false;
        }
        std::fprintf(stderr, "alder: the display did not answer (SDL chose \"%s\"); trying again\n", driver);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        SDL_Delay(200);
    }
}

// True when a window manager runs that offers EWMH fullscreen (it then also puts the window back
// where it was when fullscreen ends); always true on systems other than X11.
bool wm_offers_fullscreen(SDL_Window* win) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!win || !SDL_GetWindowWMInfo(win, &info) || info.subsystem != SDL_SYSWM_X11) return true;
#if defined(SDL_VIDEO_DRIVER_X11)
    Display* d = info.info.x11.display;
    const Window root = DefaultRootWindow(d);
    auto property = [&](Window w, const char* name, Atom type, std::vector<unsigned long>& out) {
        out.clear();
        Atom actual = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False, type, &actual, &format, &count,
                               &after, &data) == Success &&
            data && actual == type && format == 32) {
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            out.assign(items, items + count);
        }
        if (data) XFree(data);
    };
    std::vector<unsigned long> check, self, supported;
    property(root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, check);
    if (check.size() != 1) return false;
    // A stale check window left by a manager that has gone names no window, or not itself.
    int (*previous)(Display*, XErrorEvent*) = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XSync(d, False);
    property(static_cast<Window>(check[0]), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, self);
    XSync(d, False);
    XSetErrorHandler(previous);
    if (self.size() != 1 || self[0] != check[0]) return false;
    property(root, "_NET_SUPPORTED", XA_ATOM, supported);
    const Atom fullscreen = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
    return std::find(supported.begin(), supported.end(), fullscreen) != supported.end();
#else
    return true;
#endif
}

// The pointer's position in the window's client area, asked of the windowing system (SDL's own
// copy changes only with pointer motion); false when the pointer is on another screen.
bool pointer_in_client(SDL_Window* win, int& x, int& y) {
    if (!win) return false;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
#if defined(SDL_VIDEO_DRIVER_X11)
    if (SDL_GetWindowWMInfo(win, &info) && info.subsystem == SDL_SYSWM_X11) {
        Window root = 0, child = 0;
        int rx = 0, ry = 0;
        unsigned int mask = 0;
        return XQueryPointer(info.info.x11.display, info.info.x11.window, &root, &child, &rx, &ry, &x, &y, &mask) ==
               True;
    }
#endif
    int gx = 0, gy = 0, wx = 0, wy = 0;
    SDL_GetGlobalMouseState(&gx, &gy);
    SDL_GetWindowPosition(win, &wx, &wy);
    x = gx - wx;
    y = gy - wy;
    return true;
}

class Sdl final : public detail::Backend {
public:
    SDL_Window* win = nullptr;
    bool fullscreen = false;
    SDL_Rect windowed{0, 0, 0, 0};  // client rectangle before entering fullscreen
    uint32_t last_dpi = 0;
    // The window moved or changed size under a pointer that did not move: its client position
    // is refreshed with the next message.
    bool pointer_pending = false;
    // Why the display could not be opened when the system DPI was asked for; the window that is
    // created next fails for that reason without trying the display all over again.
    std::string video_error;

    bool create(int32_t w, int32_t h, const std::string& title, std::string& error) override {
        SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
        if (!video_error.empty()) {
            error = std::move(video_error);
            video_error.clear();
            return false;
        }
        if (!start_video(error)) return false;
        // X11 window sizes are 16-bit; far beyond any monitor anyway.
        w = w < 1 ? 1 : (w > 16384 ? 16384 : w);
        h = h < 1 ? 1 : (h > 16384 ? 16384 : h);
        Uint32 flags = SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
        win = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h,
                               flags | SDL_WINDOW_VULKAN);
        // Without a Vulkan loader the window can still exist; the GPU layer reports its own failure.
        if (!win) {
            std::fprintf(stderr, "alder: no Vulkan window (%s); creating a plain one\n", SDL_GetError());
            win = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h, flags);
        }
        if (!win) {
            error = SDL_GetError();
            return false;
        }
        last_dpi = window_dpi();
        return true;
    }

    void* native_handle() override { return win; }

    bool next_message(Message& out) override {
        SDL_Event e;
        for (;;) {
            if (pointer_pending) {
                pointer_pending = false;
                int x = 0, y = 0;
                if (pointer_in_client(win, x, y)) {
                    out = Message{};
                    out.type = MsgType::MouseMove;
                    out.x = x;
                    out.y = y;
                    return true;
                }
            }
            if (!SDL_PollEvent(&e)) return false;
            if (translate(e, out)) return true;
        }
    }

    bool translate(const SDL_Event& e, Message& m) {
        m = Message{};
        switch (e.type) {
            case SDL_WINDOWEVENT:
                switch (e.window.event) {
                    case SDL_WINDOWEVENT_CLOSE: m.type = MsgType::Close; return true;
                    case SDL_WINDOWEVENT_MOVED: pointer_pending = true; return false;
                    case SDL_WINDOWEVENT_SIZE_CHANGED: {
                        pointer_pending = true;
                        int pw = 0, ph = 0;
                        SDL_GetWindowSizeInPixels(win, &pw, &ph);
                        m.type = MsgType::Size;
                        m.width = pw > 0 ? static_cast<uint32_t>(pw) : 0;
                        m.height = ph > 0 ? static_cast<uint32_t>(ph) : 0;
                        return true;
                    }
                    case SDL_WINDOWEVENT_MINIMIZED: m.type = MsgType::Size; return true;
                    case SDL_WINDOWEVENT_FOCUS_GAINED: m.type = MsgType::SetFocus; return true;
                    case SDL_WINDOWEVENT_FOCUS_LOST: m.type = MsgType::KillFocus; return true;
                    case SDL_WINDOWEVENT_DISPLAY_CHANGED: {
                        uint32_t dpi = window_dpi();
                        if (dpi == 0 || dpi == last_dpi) return false;
                        Rect r{};
                        window_rect(r);
                        double f = last_dpi ? static_cast<double>(dpi) / last_dpi : 1.0;
                        m.type = MsgType::DpiChanged;
                        m.dpi = dpi;
                        m.suggested =
                            Rect{r.left, r.top, r.left + static_cast<int32_t>(std::lround((r.right - r.left) * f)),
                                 r.top + static_cast<int32_t>(std::lround((r.bottom - r.top) * f))};
                        last_dpi = dpi;
                        return true;
                    }
                    default: return false;
                }
            case SDL_KEYDOWN:
            case SDL_KEYUP: {
                KeyInfo k = key_from_usage(static_cast<uint32_t>(e.key.keysym.scancode));
                if (k.vk == 0) return false;
                Uint16 mod = e.key.keysym.mod;
                bool sys = is_system_key(k.vk, (mod & KMOD_ALT) != 0, (mod & KMOD_CTRL) != 0);
                bool down = e.type == SDL_KEYDOWN;
                m.type =
                    down ? (sys ? MsgType::SysKeyDown : MsgType::KeyDown) : (sys ? MsgType::SysKeyUp : MsgType::KeyUp);
                m.vk = k.vk;
                m.scan_code = k.scan_code;
                m.extended = k.extended;
                m.was_down = down ? e.key.repeat != 0 : true;
                return true;
            }
            case SDL_MOUSEMOTION:
                m.type = MsgType::MouseMove;
                m.x = e.motion.x;
                m.y = e.motion.y;
                return true;
            case SDL_MOUSEBUTTONDOWN:
            case SDL_MOUSEBUTTONUP: {
                bool down = e.type == SDL_MOUSEBUTTONDOWN;
                switch (e.button.button) {
                    case SDL_BUTTON_LEFT: m.type = down ? MsgType::LButtonDown : MsgType::LButtonUp; break;
                    case SDL_BUTTON_RIGHT: m.type = down ? MsgType::RButtonDown : MsgType::RButtonUp; break;
                    case SDL_BUTTON_MIDDLE: m.type = down ? MsgType::MButtonDown : MsgType::MButtonUp; break;
                    default: return false;
                }
                m.x = e.button.x;
                m.y = e.button.y;
                return true;
            }
            case SDL_MOUSEWHEEL:
                m.type = MsgType::MouseWheel;
                m.wheel = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.y : e.wheel.y;
                return true;
            default: return false;
        }
    }

    void destroy() override {
        // The GPU surface refers to this window for the rest of the process: hide it, keep it.
        if (win) SDL_HideWindow(win);
    }

    // Asked before the window exists (its size depends on it), so the display is opened here.
    uint32_t system_dpi() override {
        std::string error;
        if (!start_video(error)) {
            video_error = error;
            return 0;
        }
        video_error.clear();
        return display_dpi(0);
    }
    uint32_t window_dpi() override { return win ? display_dpi(SDL_GetWindowDisplayIndex(win)) : 0; }

    bool client_size(uint32_t& w, uint32_t& h) override {
        if (!win) return false;
        int pw = 0, ph = 0;
        SDL_GetWindowSizeInPixels(win, &pw, &ph);
        w = pw > 0 ? static_cast<uint32_t>(pw) : 0;
        h = ph > 0 ? static_cast<uint32_t>(ph) : 0;
        return true;
    }
    bool window_rect(Rect& out) override {
        if (!win) return false;
        int x = 0, y = 0, w = 0, h = 0;
        SDL_GetWindowPosition(win, &x, &y);
        SDL_GetWindowSize(win, &w, &h);
        int top = 0, left = 0, bottom = 0, right = 0;
        if (SDL_GetWindowBordersSize(win, &top, &left, &bottom, &right) != 0) top = left = bottom = right = 0;
        out = Rect{x - left, y - top, x + w + right, y + h + bottom};
        return true;
    }
    bool set_window_rect(const Rect& r) override {
        if (!win) return false;
        int top = 0, left = 0, bottom = 0, right = 0;
        if (SDL_GetWindowBordersSize(win, &top, &left, &bottom, &right) != 0) top = left = bottom = right = 0;
        int w = r.right - r.left - left - right, h = r.bottom - r.top - top - bottom;
        SDL_SetWindowPosition(win, r.left + left, r.top + top);
        SDL_SetWindowSize(win, w > 1 ? w : 1, h > 1 ? h : 1);
        return true;
    }
    bool monitor_rect(Rect& out) override {
        if (!win) return false;
        int d = SDL_GetWindowDisplayIndex(win);
        SDL_Rect b;
        if (d < 0 || SDL_GetDisplayBounds(d, &b) != 0) return false;
        out = Rect{b.x, b.y, b.x + b.w, b.y + b.h};
        return true;
    }
    bool set_borderless_fullscreen(bool on) override {
        if (!win) return false;
        if (on && !fullscreen) {
            SDL_GetWindowPosition(win, &windowed.x, &windowed.y);
            SDL_GetWindowSize(win, &windowed.w, &windowed.h);
        }
        const bool wm = wm_offers_fullscreen(win);
        if (on && !fullscreen && !wm)
            std::fprintf(stderr, "alder: fullscreen needs a window manager that offers it, and none is running\n");
        if (SDL_SetWindowFullscreen(win, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0) return false;
        if (!on && fullscreen && !wm) {
            // Without a window manager nothing restores the framed size: do it here. A manager
            // puts the window back itself; moving it as well, before the manager has put its frame
            // back, would shift it by the frame.
            SDL_SetWindowSize(win, windowed.w, windowed.h);
            SDL_SetWindowPosition(win, windowed.x, windowed.y);
        }
        fullscreen = on;
        pointer_pending = true;
        return true;
    }
    bool borderless_fullscreen() override {
        return win && (SDL_GetWindowFlags(win) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP;
    }
    bool occluded() override {
        return !win || (SDL_GetWindowFlags(win) & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) != 0;
    }
    void release() override {
        if (win) SDL_DestroyWindow(win);
        win = nullptr;
        fullscreen = false;
        pointer_pending = false;
        last_dpi = 0;
        video_error.clear();
    }
    void post_close_request() override {
        if (!win) return;
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.event = SDL_WINDOWEVENT_CLOSE;
        e.window.windowID = SDL_GetWindowID(win);
        SDL_PushEvent(&e);
    }
    bool set_cursor_pos(int32_t x, int32_t y) override {
        if (!win) return false;
        SDL_WarpMouseInWindow(win, x, y);
        return true;
    }
};

Sdl g_sdl;
}  // namespace

namespace detail {
Backend& sdl_backend() { return g_sdl; }
}  // namespace detail

}  // namespace alder::window
