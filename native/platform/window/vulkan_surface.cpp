// Vulkan surfaces of SDL windows, so that the GPU layer needs no SDL.
#include <SDL.h>
#include <SDL_vulkan.h>

#include <cstring>

#include "platform/window/window.hpp"

namespace alder::window {

uint64_t create_vulkan_surface(void* native_window, void* vk_instance, std::string& error) {
    if (!native_window) {
        error = "no window";
        return 0;
    }
    VkSurfaceKHR surface{};
    // The Vulkan headers define this handle as a pointer or an integer depending on the target, so
    // the bits are copied with memcpy, which suits both; the build stops if the sizes differ.
    static_assert(sizeof surface == sizeof(uint64_t));
    if (!SDL_Vulkan_CreateSurface(static_cast<SDL_Window*>(native_window), static_cast<VkInstance>(vk_instance),
                                  &surface)) {
        error = std::string("SDL_Vulkan_CreateSurface: ") + SDL_GetError();
        return 0;
    }
    uint64_t bits = 0;
    std::memcpy(&bits, &surface, sizeof bits);
    return bits;
}

uint32_t refresh_rate(void* native_window) {
    if (!native_window) return 0;
    const int display = SDL_GetWindowDisplayIndex(static_cast<SDL_Window*>(native_window));
    SDL_DisplayMode mode{};
    // The index is tested first, so no mode is queried for a failed lookup. SDL reports an
    // unspecified rate as 0, which joins the failures.
    if (display < 0 || SDL_GetCurrentDisplayMode(display, &mode) != 0 || mode.refresh_rate <= 0) return 0;
    return static_cast<uint32_t>(mode.refresh_rate);
}

}  // namespace alder::window
