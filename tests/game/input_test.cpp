/*
 * Drives the touch, watch crown and gamepad readers one frame at a time through faked native calls
 * and checks the globals they leave behind. Each test puts raw input into fake::state(), runs an
 * update and reads aj::touch, aj::crownState or aj::pad. Those globals carry over from one update
 * to the next, so the order of calls inside a test matters: press edges and the fields ending in
 * Last depend on the frame before.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "fake_natives.hpp"
#include "input.hpp"
#include "state.hpp"

namespace {

class GameInput : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        aj::resetGameState();
        aj::setPlatformFlags(2);  // touch screen
        aj::uiScale = 1;
    }
    // Platform flags are global and outlive the fixture, so the desktop value is put back for
    // whatever test runs next.
    void TearDown() override { aj::setPlatformFlags(3); }

    // Runs one whole frame. The points replace those of the call before, so an empty list means
    // the fingers were lifted. At 800 x 600 and scale 1 the stick is centred on (180, 400), the
    // jump button on (640, 420) and the pause button on (740, 60).
    void touchAt(std::vector<std::pair<double, double>> points) {
        fake::state().input.touches = std::move(points);
        aj::updateTouchInput(800, 600);
    }
};

TEST_F(GameInput, DesktopReadsNoTouch) {
    aj::setPlatformFlags(3);
    fake::state().input.touches = {{640, 420}};
    aj::touch.jumpHeld = 1;  // left over from a previous frame
    aj::updateTouchInput(800, 600);
    EXPECT_EQ(aj::touch.jumpHeldLast, 1);
    // The first update moves the stale jumpHeld into jumpHeldLast, and it takes this second one to
    // clear that too. Comparing bytes covers fields added to Touch later as well.
    aj::updateTouchInput(800, 600);
    const aj::Touch zero{};
    EXPECT_EQ(std::memcmp(&aj::touch, &zero, sizeof zero), 0);
    EXPECT_EQ(fake::count("alder_get_touch_count"), 0);
    EXPECT_EQ(fake::count("alder_get_touch_x"), 0);
}

TEST_F(GameInput, StickDeadZoneAndDeflection) {
    touchAt({{185, 400}});  // exactly 5 px: inside the dead zone
    EXPECT_EQ(aj::touch.stickActive, 0);
    touchAt({{185.1, 400}});
    EXPECT_EQ(aj::touch.stickActive, 1);
    // The offset is divided by a reach of 70 px without taking off the dead zone, then capped: 5.1
    // px gives about 0.073, 120 px gives 1.
    EXPECT_NEAR(aj::touch.stickX, 5.1 / 70, 1e-12);
    touchAt({{300, 400}});  // 120 px right
    EXPECT_EQ(aj::touch.stickX, 1);
    EXPECT_EQ(aj::touch.stickY, 0);
    touchAt({{230, 450}});  // estimate 50 + 0.4 * 50 = 70
    EXPECT_DOUBLE_EQ(aj::touch.stickX, 50.0 / 70);
    EXPECT_DOUBLE_EQ(aj::touch.stickY, 50.0 / 70);
    // The last point outside the dead zone decides.
    touchAt({{300, 400}, {180, 300}, {181, 401}});
    EXPECT_EQ(aj::touch.stickX, 0);
    EXPECT_EQ(aj::touch.stickY, -1);
}

TEST_F(GameInput, StickOfAZeroSizedScreenStaysInRange) {
    // A drawing area 0 pixels high gives the layout scale 0 and a stick of no reach.
    aj::uiScale = 0;
    // At scale 0 the stick centre falls on (0, 0), so the points are plain offsets. The last one
    // has an estimated length of 40 + 12 = 52, and dividing by that instead of the zero reach
    // keeps the result finite.
    fake::state().input.touches = {{100, 0}, {-30, 40}};
    aj::updateTouchInput(800, 0);
    EXPECT_EQ(aj::touch.stickActive, 1);
    EXPECT_DOUBLE_EQ(aj::touch.stickX, -30.0 / (40 + 0.4 * 30));  // full deflection of the last point
    EXPECT_DOUBLE_EQ(aj::touch.stickY, 40.0 / (40 + 0.4 * 30));
    EXPECT_EQ(aj::touch.jumpHeld, 0);
    EXPECT_EQ(aj::touch.pausePressed, 0);
}

TEST_F(GameInput, StickRegionEdgeAndWideJumpArea) {
    touchAt({{320, 500}});  // x = 0.4 w: outside the stick region
    EXPECT_EQ(aj::touch.stickActive, 0);
    EXPECT_EQ(aj::touch.jumpHeld, 0);
    aj::setPlatformFlags(9);
    // The same point that did nothing on a plain touch screen now jumps, far from the round
    // button: x = 0.4 w already belongs to the wide area.
    touchAt({{320, 500}});
    EXPECT_EQ(aj::touch.jumpHeld, 1);
    touchAt({{500, 132}});  // y = 0.22 h: not in the wide area
    EXPECT_EQ(aj::touch.jumpHeld, 0);
}

TEST_F(GameInput, JumpEdgeAndPauseHold) {
    touchAt({{640, 420}, {650, 430}});  // two fingers on the jump button: one hold
    EXPECT_EQ(aj::touch.jumpHeld, 1);
    EXPECT_EQ(aj::touch.jumpPressed, 1);
    touchAt({{640, 420}});
    EXPECT_EQ(aj::touch.jumpPressed, 0);
    EXPECT_EQ(aj::touch.jumpHeldLast, 1);
    // A frame without fingers has to come between, because jumpPressed is set only when the hold
    // begins.
    touchAt({});
    touchAt({{640, 420}});
    EXPECT_EQ(aj::touch.jumpPressed, 1);
    touchAt({{700, 420}});  // distance 60: outside
    EXPECT_EQ(aj::touch.jumpHeld, 0);
    // Pause has no such edge: it stays 1 on each frame the finger rests there.
    for (int i = 0; i < 3; ++i) {
        touchAt({{740, 60}});
        EXPECT_EQ(aj::touch.pausePressed, 1);
    }
    touchAt({{740, 104}});  // distance 44: outside
    EXPECT_EQ(aj::touch.pausePressed, 0);
}

TEST_F(GameInput, ControlScaleCapsAtTwo) {
    aj::uiScale = 3;
    // The offsets 160 and 180 and the radius 60 are doubled, not tripled, so 119 px from the
    // centre hits and 121 px misses.
    fake::state().input.touches = {{1600 - 320 + 119, 1200 - 360}};
    aj::updateTouchInput(1600, 1200);
    EXPECT_EQ(aj::touch.jumpHeld, 1);
    fake::state().input.touches = {{1600 - 320 + 121, 1200 - 360}};
    aj::updateTouchInput(1600, 1200);
    EXPECT_EQ(aj::touch.jumpHeld, 0);
}

TEST_F(GameInput, WatchCrown) {
    aj::setPlatformFlags(8);
    aj::game.screen = aj::TITLE;
    // The values fit a velocity that keeps 0.8 of itself per frame, gains six times the rotation
    // and is capped at 1: 0.6 * 0.8 + 0.6 = 1.08 becomes 1, then decays to 0.8 and 0.64.
    const double expected[] = {0.6, 1, 0.8, 0.64, 0.512};
    const double rotation[] = {0.1, 0.1, 0, 0, 0};
    for (int i = 0; i < 5; ++i) {
        fake::state().input.crown = rotation[i];
        aj::updateTouchInput(400, 400);
        EXPECT_NEAR(aj::crownState.velocity, expected[i], 1e-12) << i;
        EXPECT_EQ(aj::touch.stickX, aj::crownState.velocity);
        EXPECT_EQ(aj::touch.stickActive, 1);
        EXPECT_EQ(aj::touch.stickY, 0);
    }
    EXPECT_NEAR(aj::crownState.accumulator, 0.2, 1e-12);
    aj::game.screen = aj::PLAYING;
    fake::state().input.crown = 0.3;
    aj::updateTouchInput(400, 400);
    EXPECT_EQ(aj::crownState.accumulator, 0);
    // Any touch jumps; the pause button does nothing on a watch.
    fake::state().input.touches = {{360, 40}};
    // The point is about 28 px from (340, 60), where a pause button would sit on a 400 px wide
    // touch screen, so it would count there.
    aj::updateTouchInput(400, 400);
    EXPECT_EQ(aj::touch.jumpPressed, 1);
    EXPECT_EQ(aj::touch.pausePressed, 0);
    EXPECT_EQ(fake::count("alder_get_crown_rotation"), 7);
}

TEST_F(GameInput, Gamepad) {
    fake::Input& in = fake::state().input;
    in.gamepad = true;
    // Exactly 0.15 either way is still the dead zone. Beyond it the axis counts as fully pushed,
    // so -0.2 already gives -1.
    in.axes = {{0, 0.15}, {1, -0.15}};
    aj::updateGamepadInput();
    EXPECT_EQ(aj::pad.moveX, 0);
    EXPECT_EQ(aj::pad.up, 0);
    EXPECT_EQ(aj::pad.down, 0);
    in.axes = {{0, -0.2}, {1, -0.9}};
    in.padPressed = {0, 7};
    aj::updateGamepadInput();
    EXPECT_EQ(aj::pad.moveX, -1);
    EXPECT_EQ(aj::pad.up, 1);
    EXPECT_EQ(aj::pad.jumpPressed, 1);
    EXPECT_EQ(aj::pad.confirm, 1);
    EXPECT_EQ(aj::pad.menuPressed, 1);
    // Held buttons count only when pressed; the pad disappears.
    in.padPressed.clear();
    in.padDown = {0, 7};
    in.axes = {{0, 0.5}, {1, 0.5}};
    aj::updateGamepadInput();
    EXPECT_EQ(aj::pad.moveX, 1);
    EXPECT_EQ(aj::pad.down, 1);
    EXPECT_EQ(aj::pad.upLast, 1);
    EXPECT_EQ(aj::pad.jumpPressed + aj::pad.confirm + aj::pad.menuPressed, 0);
    in.gamepad = false;
    // Losing the pad clears the current values but still records the previous frame, so downLast
    // needs one more update to drop to 0.
    aj::updateGamepadInput();
    EXPECT_EQ(aj::pad.moveX + aj::pad.up + aj::pad.down + aj::pad.jumpPressed + aj::pad.menuPressed + aj::pad.confirm,
              0);
    EXPECT_EQ(aj::pad.upLast, 0);
    EXPECT_EQ(aj::pad.downLast, 1);
    aj::updateGamepadInput();
    EXPECT_EQ(aj::pad.downLast, 0);
}

}  // namespace
