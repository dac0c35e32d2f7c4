/*
 * Turns raw key, mouse, pad and touch state into per-frame values. Events update held state and
 * latches between frames; input_begin_frame derives pressed and released edges against the
 * previous frame's copy, and input_end_frame stores the mouse position and retires ended touches.
 * gamepad_poll fills pad_held, so it must run before input_begin_frame for its edges to show in
 * that frame. The motor strengths last sent are file globals, outside InputState.
 */
#include "engine/core/input.hpp"

#include <cmath>
#include <cstring>

#include "platform/gamepad/gamepad.hpp"

namespace alder {

void input_reset(InputState& in) { std::memset(&in, 0, sizeof in); }

void input_key_down(InputState& in, uint32_t key, bool repeat) {
    if (key == 0 || key >= kKeyCount) return;
    in.key_held[key] = 1;
    if (repeat) in.key_repeat_latch[key] = 1;
}

void input_key_up(InputState& in, uint32_t key) {
    if (key == 0 || key >= kKeyCount) return;
    in.key_held[key] = 0;
}

void input_mouse_button(InputState& in, uint32_t b, bool down) {
    if (b >= kMouseButtons) return;
    if (down) {
        // Latches only a real change from up to down, so a click that starts and ends between two
        // frames is still reported.
        if (!in.mouse_down[b]) in.mouse_press_latch[b] = 1;
        in.mouse_down[b] = 1;
    } else {
        if (in.mouse_down[b]) in.mouse_release_latch[b] = 1;
        in.mouse_down[b] = 0;
    }
}

void input_begin_frame(InputState& in) {
    for (int k = 0; k < kKeyCount; ++k) {
        if (in.key_down_latch[k]) {
            in.key_held[k] = 1;
            in.key_down_latch[k] = 0;
        }
        if (in.key_up_latch[k]) {
            in.key_held[k] = 0;
            in.key_up_latch[k] = 0;
        }
    }
    // While locked, movement comes from the accumulated lock delta, which is consumed here;
    // otherwise it is the distance from the position saved at the end of the last frame.
    if (in.mouse_locked) {
        in.mouse_delta = in.mouse_lock_delta;
        in.mouse_lock_delta = Vec2d{};
    } else {
        in.mouse_delta = Vec2d{in.mouse.x - in.mouse_last.x, in.mouse.y - in.mouse_last.y};
    }
    for (int k = 0; k < kKeyCount; ++k) {
        in.key_pressed[k] = in.key_held[k] && !in.key_previous[k];
        in.key_released[k] = in.key_previous[k] && !in.key_held[k];
        in.key_repeat[k] = in.key_repeat_latch[k];
        in.key_repeat_latch[k] = 0;
    }
    for (int b = 0; b < kMouseButtons; ++b) {
        // A button held last frame, then released and pressed again before this one, looks
        // unchanged in mouse_down; the latches make it report both edges.
        if (in.mouse_down[b]) {
            in.mouse_pressed[b] = in.mouse_previous[b] ? in.mouse_press_latch[b] : 1;
            in.mouse_released[b] = in.mouse_release_latch[b];
        } else {
            in.mouse_pressed[b] = in.mouse_press_latch[b];
            in.mouse_released[b] = in.mouse_previous[b] ? 1 : in.mouse_release_latch[b];
        }
        in.mouse_press_latch[b] = 0;
        in.mouse_release_latch[b] = 0;
    }
    // The copies must follow the edge loops, which still need last frame's values.
    std::memcpy(in.key_previous, in.key_held, sizeof in.key_previous);
    std::memcpy(in.mouse_previous, in.mouse_down, sizeof in.mouse_previous);
    for (int b = 0; b < kPadButtons; ++b) {
        in.pad_pressed[b] = in.pad_held[b] && !in.pad_previous[b];
        in.pad_released[b] = in.pad_previous[b] && !in.pad_held[b];
    }
    std::memcpy(in.pad_previous, in.pad_held, sizeof in.pad_previous);
}

void input_end_frame(InputState& in) {
    in.mouse_last = in.mouse;
    bool any = false;
    for (int i = 0; i < kTouchPoints; ++i) {
        // An ended touch stays active until here, so the frame's code can still see it. The count
        // is rebuilt only when a touch was retired.
        if (in.touch_end_latch[i]) {
            in.touch[i].active = 0;
            in.touch_end_latch[i] = 0;
            any = true;
        }
    }
    if (any) {
        uint64_t n = 0;
        for (const TouchPoint& t : in.touch) n += t.active ? 1 : 0;
        in.touch_count = n;
    }
}

float pad_stick_normalise(int16_t raw) {
    // Separate divisors make both ends exact: -32768 gives -1 and 32767 gives 1.
    return raw <= 0 ? static_cast<float>(raw) / 32768.0f : static_cast<float>(raw) / 32767.0f;
}

float pad_trigger_normalise(uint8_t raw) { return static_cast<float>(raw) / 255.0f; }

void pad_apply(InputState& in, const gamepad::RawState& raw) {
    using namespace gamepad;
    in.pad_axes[0] = pad_stick_normalise(raw.thumb_lx);
    // Both vertical axes change sign, so a positive raw value becomes a negative axis value.
    in.pad_axes[1] = -pad_stick_normalise(raw.thumb_ly);
    in.pad_axes[2] = pad_stick_normalise(raw.thumb_rx);
    in.pad_axes[3] = -pad_stick_normalise(raw.thumb_ry);
    in.pad_axes[4] = pad_trigger_normalise(raw.left_trigger);
    in.pad_axes[5] = pad_trigger_normalise(raw.right_trigger);
    in.pad_axis_count = 6;
    // The position in this table is the engine's button index; pad_held entries 14 and 15 are not
    // written.
    static constexpr uint16_t kOrder[14] = {
        kA,     kB,         kX,          kY,      kLeftShoulder, kRightShoulder, kBack,
        kStart, kLeftThumb, kRightThumb, kDpadUp, kDpadDown,     kDpadLeft,      kDpadRight};
    for (int i = 0; i < 14; ++i) in.pad_held[i] = (raw.buttons & kOrder[i]) ? 1 : 0;
}

namespace {
float g_sent_low = 0.0f;
float g_sent_high = 0.0f;

uint16_t motor_speed(float v) {
    float s = std::fmin(std::fmax(v * 65535.0f, 0.0f), 65535.0f);  // NaN gives 0
    // The cast truncates, so 0.5 becomes 32767.
    return static_cast<uint16_t>(s);
}
}  // namespace

void gamepad_reset_sent() {
    g_sent_low = 0.0f;
    g_sent_high = 0.0f;
}

void gamepad_poll(InputState& in, double last_dt) {
    gamepad::RawState raw;
    if (gamepad::get_state(0, raw) != 0) {
        in.pad_available = 0;
        // Zeroing the sent strengths makes a rumble still running when the pad returns be sent
        // again.
        g_sent_low = 0.0f;
        g_sent_high = 0.0f;
        return;
    }
    in.pad_available = 1;
    pad_apply(in, raw);

    float low = in.rumble_time > 0.0f ? in.rumble_low : 0.0f;
    float high = in.rumble_time > 0.0f ? in.rumble_high : 0.0f;
    // The motors are written only on a change. Once the timer reaches zero, the next poll computes
    // zero strengths and so sends the stop.
    if (low != g_sent_low || high != g_sent_high) {  // also true for NaN
        gamepad::set_vibration(0, motor_speed(low), motor_speed(high));
        g_sent_low = low;
        g_sent_high = high;
    }
    if (in.rumble_time > 0.0f) {
        float left = in.rumble_time - static_cast<float>(last_dt);
        in.rumble_time = left > 0.0f ? left : 0.0f;
    }
}

}  // namespace alder
