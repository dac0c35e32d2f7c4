/*
 * Checks how raw key, mouse, touch and controller events become per-frame input state. Events are
 * recorded first; input_begin_frame turns them into held flags and one-frame pressed and released
 * edges, and input_end_frame closes the frame. Controller tests replace the device with a scripted
 * one, whose state gamepad_poll copies in before the frame begins.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/core/input.hpp"

namespace {
using namespace alder;

// Gives each test a freshly reset state, so no latch or held key carries over.
class Input : public testing::Test {
protected:
    InputState in;
    void SetUp() override { input_reset(in); }
};

TEST_F(Input, KeyEdgesAcrossFrames) {
    input_key_down(in, 65, false);
    input_begin_frame(in);
    EXPECT_EQ(in.key_pressed[65], 1);
    EXPECT_EQ(in.key_held[65], 1);
    input_end_frame(in);
    input_begin_frame(in);
    EXPECT_EQ(in.key_pressed[65], 0);
    EXPECT_EQ(in.key_held[65], 1);
    input_key_up(in, 65);
    input_begin_frame(in);
    EXPECT_EQ(in.key_released[65], 1);
    // Beginning another frame is enough to drop the release edge, even without input_end_frame in
    // between.
    input_begin_frame(in);
    EXPECT_EQ(in.key_released[65], 0);
    // Key 0 and out-of-range keys are ignored.
    input_key_down(in, 0, false);
    input_key_down(in, 512, false);
    EXPECT_EQ(in.key_held[0], 0);
}

TEST_F(Input, RepeatLastsOneFrameAndLatchesResolve) {
    input_key_down(in, 32, false);
    input_begin_frame(in);
    // The third argument marks a repeat of a key that is already down.
    input_key_down(in, 32, true);
    input_begin_frame(in);
    EXPECT_EQ(in.key_repeat[32], 1);
    input_begin_frame(in);
    EXPECT_EQ(in.key_repeat[32], 0);
    // Both latches set leave the key up.
    in.key_down_latch[70] = 1;
    in.key_up_latch[70] = 1;
    input_begin_frame(in);
    EXPECT_EQ(in.key_held[70], 0);
    EXPECT_EQ(in.key_down_latch[70] + in.key_up_latch[70], 0);
}

TEST_F(Input, MouseHeldAcrossFramesPressesOnce) {
    input_mouse_button(in, 1, true);
    input_begin_frame(in);
    EXPECT_EQ(in.mouse_pressed[1], 1);
    // No new event arrives while the button stays down, so the press edge has to end by itself.
    input_begin_frame(in);
    EXPECT_EQ(in.mouse_pressed[1], 0);
    input_mouse_button(in, 1, false);
    input_begin_frame(in);
    EXPECT_EQ(in.mouse_released[1], 1);
    input_mouse_button(in, 8, true);  // out of range: ignored
}

TEST_F(Input, MouseDeltaAndTouchEnd) {
    in.mouse = {10, 20};
    input_begin_frame(in);
    // After a reset the first delta is measured from (0, 0).
    EXPECT_EQ(in.mouse_delta.x, 10);
    input_end_frame(in);
    in.mouse = {15, 18};
    input_begin_frame(in);
    // Measured from the previous frame's position: 15 - 10 = 5 and 18 - 20 = -2.
    EXPECT_EQ(in.mouse_delta.x, 5);
    EXPECT_EQ(in.mouse_delta.y, -2);
    // While the mouse is locked, the delta comes from the accumulated relative motion, not from
    // the position, and beginning the frame uses that motion up.
    in.mouse_locked = 1;
    in.mouse_lock_delta = {3, 4};
    input_begin_frame(in);
    EXPECT_EQ(in.mouse_delta.y, 4);
    EXPECT_EQ(in.mouse_lock_delta.x, 0);

    in.touch[2].active = 1;
    in.touch[4].active = 1;
    in.touch_count = 2;
    in.touch_end_latch[2] = 1;
    // A finished touch stays active until the frame ends. Then slot 2 is cleared and the count
    // drops from 2 to 1, while slot 4 keeps its place.
    input_end_frame(in);
    EXPECT_EQ(in.touch_count, 1u);
    EXPECT_EQ(in.touch[2].active, 0);
}

TEST(PadNormalise, SticksAndTriggers) {
    // The raw range is lopsided, yet both ends must land on exactly -1 and 1.
    EXPECT_EQ(pad_stick_normalise(-32768), -1.0f);
    EXPECT_EQ(pad_stick_normalise(0), 0.0f);
    EXPECT_EQ(pad_stick_normalise(32767), 1.0f);
    EXPECT_EQ(pad_trigger_normalise(0), 0.0f);
    EXPECT_EQ(pad_trigger_normalise(255), 1.0f);
    InputState in;
    input_reset(in);
    const int16_t raws[] = {-32768, 0, 32767};
    // Vertical axes change sign: a raw 32767 becomes -1.
    const float x[] = {-1, 0, 1}, y[] = {1, 0, -1};
    for (int i = 0; i < 3; ++i) {
        gamepad::RawState r;
        r.thumb_lx = r.thumb_ly = r.thumb_rx = r.thumb_ry = raws[i];
        r.right_trigger = 255;
        pad_apply(in, r);
        EXPECT_EQ(in.pad_axes[0], x[i]);
        EXPECT_EQ(in.pad_axes[1], y[i]);
        EXPECT_EQ(in.pad_axes[2], x[i]);
        EXPECT_EQ(in.pad_axes[3], y[i]);
        EXPECT_EQ(in.pad_axes[5], 1.0f);
        EXPECT_EQ(in.pad_axis_count, 6u);
    }
    // Library ranges: vertical axes point down, triggers 0..32767.
    EXPECT_EQ(gamepad::stick_from_library(-32768, true), 32767);
    // Negating -32768 would give 32768, which does not fit in 16 bits, so that end is cut to 32767
    // while this one becomes -32767.
    EXPECT_EQ(gamepad::stick_from_library(32767, true), -32767);
    EXPECT_EQ(gamepad::stick_from_library(-32768, false), -32768);
    // The trigger range is scaled down to 0..255, and negative input counts as 0.
    EXPECT_EQ(gamepad::trigger_from_library(32767), 255);
    EXPECT_EQ(gamepad::trigger_from_library(0), 0);
    EXPECT_EQ(gamepad::trigger_from_library(-5), 0);
}

// A scripted controller.
struct FakePad {
    // Static because the backend is a pair of plain functions with no object behind them. The
    // values outlive a test, so the fixture's SetUp restores them.
    static inline bool connected = true;
    static inline gamepad::RawState state;
    static inline std::vector<std::pair<uint16_t, uint16_t>> vibrations;
    static int get(uint32_t index, gamepad::RawState& out) {
        // Controller 0 is the one that can be connected; other indices report as absent.
        if (!connected || index != 0) return gamepad::kNotConnected;
        out = state;
        return 0;
    }
    static int vibrate(uint32_t, uint16_t lo, uint16_t hi) {
        vibrations.emplace_back(lo, hi);
        return 0;
    }
};

class Gamepad : public testing::Test {
protected:
    InputState in;
    void SetUp() override {
        input_reset(in);
        FakePad::connected = true;
        FakePad::state = {};
        FakePad::vibrations.clear();
        // The last strengths sent are remembered outside InputState. Without this reset, a rumble
        // left by an earlier test could make the first frame send a command.
        gamepad_reset_sent();
        gamepad::set_backend(FakePad::get, FakePad::vibrate);
    }
    void TearDown() override { gamepad::set_backend(nullptr, nullptr); }
    // Polling comes first so that input_begin_frame can turn the new button state into edges in
    // the same frame. The 0.1 s step is also what the rumble time counts down by.
    void frame() {
        gamepad_poll(in, 0.1);
        input_begin_frame(in);
    }
};

TEST_F(Gamepad, ButtonEdgesAndNumbering) {
    // The backend's button bits are renumbered: A becomes 0, Start 7 and right on the pad 13.
    FakePad::state.buttons = gamepad::kA | gamepad::kDpadRight | gamepad::kStart;
    std::vector<int> pressed;
    for (int f = 0; f < 3; ++f) {
        frame();
        pressed.push_back(in.pad_pressed[0]);
    }
    EXPECT_EQ(pressed, (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(in.pad_held[13], 1);
    EXPECT_EQ(in.pad_held[7], 1);
    EXPECT_EQ(in.pad_held[6], 0);
    FakePad::state.buttons = 0;
    frame();
    EXPECT_EQ(in.pad_released[0], 1);
}

TEST_F(Gamepad, PullingThePadOutKeepsLastValues) {
    FakePad::state.buttons = gamepad::kY;
    FakePad::state.thumb_lx = 32767;
    frame();
    EXPECT_EQ(in.pad_available, 1);
    FakePad::connected = false;
    frame();
    EXPECT_EQ(in.pad_available, 0);
    // Losing the controller clears the available flag but leaves its buttons and axes as they
    // were.
    EXPECT_EQ(in.pad_held[3], 1);
    EXPECT_EQ(in.pad_axes[0], 1.0f);
}

TEST_F(Gamepad, RumbleSentOnChangeAndCountsDown) {
    frame();
    EXPECT_TRUE(FakePad::vibrations.empty());  // strengths 0, as remembered
    in.rumble_low = 0.5f;
    in.rumble_high = 2.0f;
    in.rumble_time = 0.15f;
    frame();
    ASSERT_EQ(FakePad::vibrations.size(), 1u);
    // 0.5 * 65535 = 32767.5 is cut to 32767, and a strength of 2.0 is limited to full power,
    // 65535.
    EXPECT_EQ(FakePad::vibrations[0], (std::pair<uint16_t, uint16_t>{32767, 65535}));
    EXPECT_NEAR(in.rumble_time, 0.05f, 1e-6);
    frame();  // unchanged: nothing sent
    EXPECT_EQ(FakePad::vibrations.size(), 1u);
    // 0.05 s less a 0.1 s frame stops at 0 instead of going negative.
    EXPECT_EQ(in.rumble_time, 0.0f);
    frame();  // time is up: motors off
    ASSERT_EQ(FakePad::vibrations.size(), 2u);
    EXPECT_EQ(FakePad::vibrations[1], (std::pair<uint16_t, uint16_t>{0, 0}));
    in.rumble_low = std::nanf("");
    in.rumble_time = 1.0f;
    frame();
    frame();  // NaN never equals the remembered value: sent each time, as 0
    EXPECT_EQ(FakePad::vibrations.size(), 4u);
    EXPECT_EQ(FakePad::vibrations[3].first, 0);
}
}  // namespace
