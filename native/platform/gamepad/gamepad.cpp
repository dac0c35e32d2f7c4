/*
 * Reads one controller and sets its rumble, through SDL unless set_backend has put other functions
 * in place. A read starts the SDL subsystem if needed, finds the pad and converts its axes and
 * buttons to RawState. The open pad stays in g_pad between calls, and rumble uses it without
 * looking for one, so a successful read must come first. Nothing here locks these globals.
 */
#include "platform/gamepad/gamepad.hpp"

#include <SDL.h>

namespace alder::gamepad {
namespace {
GetStateFn g_get = nullptr;
SetVibrationFn g_vibrate = nullptr;
SDL_GameController* g_pad = nullptr;
// Once set, SDL is not tried again, which spares each poll a repeated failing start.
bool g_init_failed = false;

bool bring_up() {
    if (g_init_failed) return false;
    if (!SDL_WasInit(SDL_INIT_GAMECONTROLLER)) {
        // Must come before the init call, or SDL may put in its own SIGINT and SIGTERM handlers.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
            g_init_failed = true;
            return false;
        }
    }
    return true;
}

SDL_GameController* pad0() {
    if (!bring_up()) return nullptr;
    SDL_GameControllerUpdate();
    // An unplugged pad is closed and the search below runs in the same call, so another pad can
    // take over at once.
    if (g_pad && !SDL_GameControllerGetAttached(g_pad)) {
        SDL_GameControllerClose(g_pad);
        g_pad = nullptr;
    }
    if (!g_pad) {
        int n = SDL_NumJoysticks();
        for (int i = 0; i < n && !g_pad; ++i) {
            if (SDL_IsGameController(i)) g_pad = SDL_GameControllerOpen(i);
        }
    }
    return g_pad;
}

int sdl_get_state(uint32_t index, RawState& out) {
    if (index != 0) return kNotConnected;
    SDL_GameController* p = pad0();
    if (!p) return kNotConnected;
    auto axis = [&](SDL_GameControllerAxis a) { return SDL_GameControllerGetAxis(p, a); };
    out.thumb_lx = stick_from_library(axis(SDL_CONTROLLER_AXIS_LEFTX), false);
    out.thumb_ly = stick_from_library(axis(SDL_CONTROLLER_AXIS_LEFTY), true);
    out.thumb_rx = stick_from_library(axis(SDL_CONTROLLER_AXIS_RIGHTX), false);
    out.thumb_ry = stick_from_library(axis(SDL_CONTROLLER_AXIS_RIGHTY), true);
    out.left_trigger = trigger_from_library(axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT));
    out.right_trigger = trigger_from_library(axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
    struct Map {
        SDL_GameControllerButton b;
        uint16_t bit;
    };
    static constexpr Map kMap[] = {
        {SDL_CONTROLLER_BUTTON_DPAD_UP, kDpadUp},
        {SDL_CONTROLLER_BUTTON_DPAD_DOWN, kDpadDown},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, kDpadLeft},
        {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, kDpadRight},
        {SDL_CONTROLLER_BUTTON_START, kStart},
        {SDL_CONTROLLER_BUTTON_BACK, kBack},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, kLeftThumb},
        {SDL_CONTROLLER_BUTTON_RIGHTSTICK, kRightThumb},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, kLeftShoulder},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, kRightShoulder},
        {SDL_CONTROLLER_BUTTON_A, kA},
        {SDL_CONTROLLER_BUTTON_B, kB},
        {SDL_CONTROLLER_BUTTON_X, kX},
        {SDL_CONTROLLER_BUTTON_Y, kY},
    };
    uint16_t bits = 0;
    for (const Map& m : kMap)
        if (SDL_GameControllerGetButton(p, m.b)) bits |= m.bit;
    out.buttons = bits;
    return 0;
}

int sdl_set_vibration(uint32_t index, uint16_t low, uint16_t high) {
    // 65535 ms is about 65 seconds, so the rumble ends unless this is called again.
    if (index != 0 || !g_pad) return kNotConnected;
    // The library needs a duration; use its longest.
    return SDL_GameControllerRumble(g_pad, low, high, 0xFFFF) == 0 ? 0 : kNotConnected;
}
}  // namespace

int16_t stick_from_library(int16_t v, bool vertical) {
    if (!vertical) return v;
    // SDL counts down as positive, so the sign flips. Negated in 32 bits, as -32768 gives 32768,
    // which is then cut to 32767.
    int32_t up = -static_cast<int32_t>(v);
    return static_cast<int16_t>(up > 32767 ? 32767 : up);
}

uint8_t trigger_from_library(int16_t v) {
    int32_t t = v < 0 ? 0 : v;
    // Adding 16383, half the divisor, rounds to nearest: 16384 gives 128, 64 gives 0 and 32767
    // gives 255.
    return static_cast<uint8_t>((t * 255 + 16383) / 32767);
}

int get_state(uint32_t index, RawState& out) { return g_get ? g_get(index, out) : sdl_get_state(index, out); }

void init() { bring_up(); }

int set_vibration(uint32_t index, uint16_t low, uint16_t high) {
    return g_vibrate ? g_vibrate(index, low, high) : sdl_set_vibration(index, low, high);
}
void set_backend(GetStateFn get, SetVibrationFn vibrate) {
    // Null puts the SDL function back; the two are chosen separately.
    g_get = get;
    g_vibrate = vibrate;
}

}  // namespace alder::gamepad
