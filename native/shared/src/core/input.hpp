// Keyboard, mouse, gamepad and touch input, and the per-frame edge steps.
#pragma once

#include <cstdint>

#include "platform/gamepad/gamepad.hpp"

namespace alder {

// Plain records so that InputState stays trivially copyable and zero-fillable.
struct TouchPoint {
    double x, y;
    uint8_t active;
};
struct Vec2d {
    double x, y;
};

inline constexpr int kKeyCount = 512;
inline constexpr int kMouseButtons = 8;
inline constexpr int kPadButtons = 16;
inline constexpr int kTouchPoints = 10;

struct InputState {
    uint8_t key_pressed[kKeyCount];
    uint8_t key_held[kKeyCount];
    uint8_t key_released[kKeyCount];
    uint8_t key_previous[kKeyCount];
    uint8_t key_down_latch[kKeyCount];
    uint8_t key_up_latch[kKeyCount];
    uint8_t mouse_pressed[kMouseButtons];
    uint8_t mouse_down[kMouseButtons];
    uint8_t mouse_released[kMouseButtons];
    uint8_t mouse_previous[kMouseButtons];
    uint8_t mouse_press_latch[kMouseButtons];
    uint8_t mouse_release_latch[kMouseButtons];
    uint8_t pad_held[kPadButtons];
    uint8_t pad_pressed[kPadButtons];
    uint8_t pad_released[kPadButtons];
    uint8_t pad_previous[kPadButtons];
    uint8_t key_repeat[kKeyCount];
    uint8_t key_repeat_latch[kKeyCount];
    TouchPoint touch[kTouchPoints];
    Vec2d mouse;
    Vec2d mouse_delta;
    Vec2d mouse_last;
    Vec2d mouse_lock_delta;
    double crown_rotation;
    float pad_axes[8];
    uint64_t pad_axis_count;
    uint64_t touch_count;
    float rumble_low;
    float rumble_high;
    float rumble_time;
    uint8_t touch_end_latch[kTouchPoints];
    uint8_t mouse_locked;
    uint8_t pad_available;
};

// All zero.
void input_reset(InputState& in);

// Writes of the window procedure (engine key codes, 0 is ignored).
void input_key_down(InputState& in, uint32_t key, bool repeat);
void input_key_up(InputState& in, uint32_t key);
void input_mouse_button(InputState& in, uint32_t button, bool down);

void input_begin_frame(InputState& in);
void input_end_frame(InputState& in);

float pad_stick_normalise(int16_t raw);
float pad_trigger_normalise(uint8_t raw);
// Axes and buttons of a successful poll.
void pad_apply(InputState& in, const gamepad::RawState& raw);

// Polls controller 0 and drives its rumble; last_dt is the previous frame's delta time.
void gamepad_poll(InputState& in, double last_dt);
// Test hook: forgets the motor strengths last sent.
void gamepad_reset_sent();

}  // namespace alder
