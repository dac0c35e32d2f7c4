// Physical keys (USB HID keyboard usages) to virtual-key codes.
#include "platform/window/window.hpp"

namespace alder::window {
namespace {
struct Entry {
    uint16_t usage;
    uint16_t vk;
    uint8_t scan;
    bool extended;
};

// Keys outside letters, digits and F1..F12.
constexpr Entry kTable[] = {
    {40, 13, 0x1C, false},   // Enter
    {41, 27, 0x01, false},   // Escape
    {42, 8, 0x0E, false},    // Backspace
    {43, 9, 0x0F, false},    // Tab
    {44, 32, 0x39, false},   // Space
    {45, 189, 0x0C, false},  // -
    {46, 187, 0x0D, false},  // =
    {47, 219, 0x1A, false},  // [
    {48, 221, 0x1B, false},  // ]
    {49, 220, 0x2B, false},  // backslash
    {51, 186, 0x27, false},  // ;
    {52, 222, 0x28, false},  // '
    {53, 192, 0x29, false},  // `
    {54, 188, 0x33, false},  // ,
    {55, 190, 0x34, false},  // .
    {56, 191, 0x35, false},  // /
    {57, 20, 0x3A, false},   // Caps Lock
    {70, 44, 0x37, true},    // Print Screen
    {71, 145, 0x46, false},  // Scroll Lock
    {72, 19, 0x45, false},   // Pause
    {73, 45, 0x52, true},    // Insert
    {74, 36, 0x47, true},    // Home
    {75, 33, 0x49, true},    // Page Up
    {76, 46, 0x53, true},    // Delete
    {77, 35, 0x4F, true},    // End
    {78, 34, 0x51, true},    // Page Down
    {79, 39, 0x4D, true},    // Right
    {80, 37, 0x4B, true},    // Left
    {81, 40, 0x50, true},    // Down
    {82, 38, 0x48, true},    // Up
    {83, 144, 0x45, true},   // Num Lock
    {84, 111, 0x35, true},   // keypad /
    {85, 106, 0x37, false},  // keypad *
    {86, 109, 0x4A, false},  // keypad -
    {87, 107, 0x4E, false},  // keypad +
    {88, 13, 0x1C, true},    // keypad Enter
    {89, 97, 0x4F, false},   // keypad 1 .. 9
    {90, 98, 0x50, false},  {91, 99, 0x51, false},  {92, 100, 0x4B, false},
    {93, 101, 0x4C, false}, {94, 102, 0x4D, false}, {95, 103, 0x47, false},
    {96, 104, 0x48, false}, {97, 105, 0x49, false}, {98, 96, 0x52, false},  // keypad 0
    {99, 110, 0x53, false},                                                 // keypad .
    {101, 93, 0x5D, true},                                                  // Menu
    {224, 17, 0x1D, false},                                                 // left Control
    {225, 16, 0x2A, false},                                                 // left Shift
    {226, 18, 0x38, false},                                                 // left Alt
    {227, 91, 0x5B, true},                                                  // left system key
    {228, 17, 0x1D, true},                                                  // right Control
    {229, 16, 0x36, false},                                                 // right Shift
    {230, 18, 0x38, true},                                                  // right Alt
    {231, 92, 0x5C, true},                                                  // right system key
};

// Set-1 scan codes of the letters A..Z (usage order).
constexpr uint8_t kLetterScan[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                     0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
}  // namespace

KeyInfo key_from_usage(uint32_t usage) {
    KeyInfo k;
    if (usage >= 4 && usage <= 29) {  // A..Z
        k.vk = 65 + (usage - 4);
        k.scan_code = kLetterScan[usage - 4];
    } else if (usage >= 30 && usage <= 38) {  // 1..9
        k.vk = 49 + (usage - 30);
        k.scan_code = 0x02 + (usage - 30);
    } else if (usage == 39) {  // 0
        k.vk = 48;
        k.scan_code = 0x0B;
    } else if (usage >= 58 && usage <= 69) {  // F1..F12
        k.vk = 112 + (usage - 58);
        k.scan_code = usage <= 67 ? 0x3B + (usage - 58) : 0x57 + (usage - 68);
    } else {
        for (const Entry& e : kTable) {
            if (e.usage == usage) {
                k.vk = e.vk;
                k.scan_code = e.scan;
                k.extended = e.extended;
                break;
            }
        }
    }
    return k;
}

bool is_system_key(uint32_t vk, bool alt_held, bool ctrl_held) {
    if (vk == 121) return true;  // F10
    return (alt_held || vk == 18) && !ctrl_held;
}

}  // namespace alder::window
