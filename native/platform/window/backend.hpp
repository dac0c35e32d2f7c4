// Internal: the operations each window backend provides.
#pragma once

#include "platform/window/window.hpp"

namespace alder::window::detail {

class Backend {
public:
    virtual ~Backend() = default;
    virtual bool create(int32_t outer_width, int32_t outer_height, const std::string& title, std::string& error) = 0;
    virtual void* native_handle() = 0;
    virtual bool next_message(Message& out) = 0;
    // Default handling of Close: hide the window (the surface stays valid) and report Destroy.
    virtual void destroy() = 0;
    virtual uint32_t system_dpi() = 0;
    virtual uint32_t window_dpi() = 0;
    virtual bool client_size(uint32_t& width, uint32_t& height) = 0;
    virtual bool window_rect(Rect& out) = 0;
    virtual bool set_window_rect(const Rect& r) = 0;
    virtual bool monitor_rect(Rect& out) = 0;
    virtual bool set_borderless_fullscreen(bool on) = 0;
    virtual bool borderless_fullscreen() = 0;
    virtual bool occluded() = 0;
    virtual bool set_cursor_pos(int32_t x, int32_t y) = 0;
    virtual void post_close_request() = 0;
    virtual void release() = 0;
};

Backend& sdl_backend();
Backend& headless_backend();

}  // namespace alder::window::detail
