// Game controllers as a state query and a vibration call, with raw values shaped like the classic
// desktop controller interface: sticks -32768..32767 with up positive, triggers 0..255.
#pragma once

#include <cstdint>

namespace alder::gamepad {

enum Button : uint16_t {
    kDpadUp = 0x0001,
    kDpadDown = 0x0002,
    kDpadLeft = 0x0004,
    kDpadRight = 0x0008,
    kStart = 0x0010,
    kBack = 0x0020,
    kLeftThumb = 0x0040,
    kRightThumb = 0x0080,
    kLeftShoulder = 0x0100,
    kRightShoulder = 0x0200,
    kA = 0x1000,
    kB = 0x2000,
    kX = 0x4000,
    kY = 0x8000,
};

struct RawState {
    uint16_t buttons = 0;
    uint8_t left_trigger = 0, right_trigger = 0;
    int16_t thumb_lx = 0, thumb_ly = 0, thumb_rx = 0, thumb_ry = 0;
};

inline constexpr int kNotConnected = 1167;

// 0 on success, non-zero (kNotConnected) when no controller answers at that index.
int get_state(uint32_t index, RawState& out);
// Sets up the controller library now (the first get_state does it otherwise). Its setup is not
// thread-safe against other library setup, so call it before starting threads that use the library.
void init();
int set_vibration(uint32_t index, uint16_t low_motor, uint16_t high_motor);

// Conversions from the controller library's ranges.
int16_t stick_from_library(int16_t value, bool vertical);  // library vertical axes point down
uint8_t trigger_from_library(int16_t value);               // 0..32767 -> 0..255

// Test hooks: replace the real controller (nullptr restores it).
using GetStateFn = int (*)(uint32_t, RawState&);
using SetVibrationFn = int (*)(uint32_t, uint16_t, uint16_t);
void set_backend(GetStateFn get, SetVibrationFn vibrate);

}  // namespace alder::gamepad
