/*
 * Turns raw touches, crown rotation and gamepad state into the flags and axes that the screens
 * read. Both update functions first save the previous state they need for edge detection, then
 * clear their outputs, so a control that is no longer held reads as idle. A watch takes the crown
 * path and skips the touch layout. Each update should run once per frame, since a second call
 * would overwrite the saved state and lose the edge.
 */
#include "input.hpp"

#include <cmath>

#include "core/index.hpp"
#include "state.hpp"

namespace aj {

namespace {

double clampUnit(double v) {
    if (v > 1) return 1;
    if (v < -1) return -1;
    return v;
}

// Sets jumpPressed just on the frame where the hold begins, so it must run after jumpHeld has its
// final value for the frame.
void jumpEdge() {
    if (touch.jumpHeld > 0.5 && touch.jumpHeldLast < 0.5) touch.jumpPressed = 1;
}

void crownSteps() {
    const double r = getCrownRotation();
    // Old velocity fades by a fifth per call while new rotation is added: from rest, a rotation of
    // 0.1 gives 0.6, and the next call without rotation gives 0.48.
    const double v = clampUnit(crownState.velocity * 0.8 + r * 6);
    crownState.velocity = v;
    touch.stickX = v;
    touch.stickActive = 1;
    // Rotation is summed up outside play only; during play the sum is held at 0, so steering does
    // not carry over into it.
    if (game.screen > PLAYING - 0.5 && game.screen < PLAYING + 0.5) {
        crownState.accumulator = 0;
    } else {
        crownState.accumulator += r;
    }
    if (getTouchCount() > 0.5) touch.jumpHeld = 1;
    jumpEdge();
}

}  // namespace

void updateTouchInput(double w, double h) {
    // Must come before jumpHeld is cleared below, or every held frame would look like a new press.
    touch.jumpHeldLast = touch.jumpHeld;
    touch.stickActive = 0;
    touch.stickX = 0;
    touch.stickY = 0;
    touch.jumpHeld = 0;
    touch.jumpPressed = 0;
    touch.pausePressed = 0;

    if (isWatch > 0.5) {
        crownSteps();
        return;
    }
    if (isTouch < 0.5) return;

    const double s = uiScale > 2 ? 2 : uiScale;
    const double count = getTouchCount();
    const double n = count > 10 ? 10 : count;  // the engine keeps 10 touch slots
    const double stickRegion = 0.4 * w;
    const double stickCx = 180 * s;
    const double stickCy = h - 200 * s;
    const double stickReach = 70 * s;
    const double jumpCx = w - 160 * s;
    const double jumpCy = h - 180 * s;
    const double jumpR2 = (60 * s) * (60 * s);
    const double wideTop = 0.22 * h;
    const double pauseCx = w - 60 * s;
    const double pauseCy = 60 * s;
    const double pauseR2 = (44 * s) * (44 * s);

    for (double i = 0; i < n; i += 1) {
        const double x = getTouchX(i);
        const double y = getTouchY(i);
        if (x < stickRegion) {
            const double dx = x - stickCx;
            const double dy = y - stickCy;
            // Dead zone of 5 pixels around the stick centre, not scaled with the layout.
            if (dx * dx + dy * dy > 25) {
                const double a = std::fabs(dx);
                const double b = std::fabs(dy);
                // Estimates the distance without a square root: dx 30 and dy 40 give 40 + 0.4 * 30
                // = 52, where the true length is 50.
                double m = a < b ? b + 0.4 * a : a + 0.4 * b;
                if (m < 1) m = 1;
                // A layout of scale 0 (no drawing area) has no reach: any deflection is full.
                const double r = stickReach > 0 ? (stickReach < m ? stickReach : m) / stickReach : 1;
                // Inside the reach m cancels out, leaving dx / stickReach: 30 with a reach of 70
                // gives about 0.43. Beyond it r is 1 and only the direction counts.
                touch.stickX = r * dx / m;
                touch.stickY = r * dy / m;
                touch.stickActive = 1;
            }
        }
        const double jx = x - jumpCx;
        const double jy = y - jumpCy;
        if (jx * jx + jy * jy < jumpR2) touch.jumpHeld = 1;
        if (isTouchVariant > 0.5 && x >= stickRegion && y > wideTop) touch.jumpHeld = 1;
        const double px = x - pauseCx;
        const double py = y - pauseCy;
        if (px * px + py * py < pauseR2) touch.pausePressed = 1;
    }
    jumpEdge();
}

void updateGamepadInput() {
    pad.upLast = pad.up;
    pad.downLast = pad.down;
    pad.moveX = 0;
    pad.jumpPressed = 0;
    pad.menuPressed = 0;
    pad.up = 0;
    pad.down = 0;
    pad.confirm = 0;
    // The fields are already cleared here, so an absent pad reads as idle.
    if (!isGamepadAvailable()) return;
    const double a = getGamepadAxis(0);
    // The axis acts as a switch: past 0.15 either way it gives full movement, and in between none.
    if (a > 0.15) pad.moveX = 1;
    if (a < -0.15) pad.moveX = -1;
    const double v = getGamepadAxis(1);
    if (v < -0.15) pad.up = 1;
    if (v > 0.15) pad.down = 1;
    if (isGamepadButtonPressed(0)) {
        pad.jumpPressed = 1;
        pad.confirm = 1;
    }
    if (isGamepadButtonPressed(7)) pad.menuPressed = 1;
}

}  // namespace aj
