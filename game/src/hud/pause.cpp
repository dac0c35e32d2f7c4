// The pause overlay and its input (resume or quit to the title), and the pause request.
#include "hud/hud.hpp"

#include "core/index.hpp"
#include "core/keys.hpp"
#include "hud/text_layout.hpp"
#include "shared.hpp"
#include "state.hpp"
#include "texts.hpp"

#include <alder/natives.h>

namespace aj {

namespace {

// Both buttons share x, width and height and differ only in their top edge.
struct Buttons {
    double x, w, h, resumeY, quitY;
};

// Worked out afresh from the screen width and uiScale at each call, so the drawn boxes and the
// mouse test agree after a resize.
Buttons buttons(double sw) {
    const double s = uiScale;
    return {floorf(0.2 * sw), floorf(0.6 * sw), floorf(40 * s), floorf(280 * s), floorf(330 * s)};
}

// Touch and TV screens get no button boxes and no mouse test, just the labels and a hint.
bool hoverEnabled() { return !(isTouch > 0.5) && !(isTV > 0.5); }

void quitToTitle() {
    game.screen = TITLE;
    game.selection = 0;
    switchMusic(1);
}

// boxY is the top of the box and labelY the top of the text, 10 scaled units lower at both call
// sites. Without hover support the box is left out and the label keeps its dimmer alpha of 210.
void drawButton(std::string_view label, double sw, double boxY, double labelY, double mx, double my) {
    const Buttons b = buttons(sw);
    const double s = uiScale;
    bool hovered = false;
    if (hoverEnabled()) {
        hovered = pointInRect(mx, my, b.x, boxY, b.w, b.h);
        alder_draw_rect(b.x, boxY, b.w, b.h, gc(255), gc(255), gc(255), hovered ? 55 : 22);
    }
    dtextCentred(label, sw, labelY, floorf(28 * s), 230, 230, 245, hovered ? 255 : 210);
}

}  // namespace

// Reads flags that the touch and gamepad updates clear and set again, so those must have run
// earlier in the frame.
void updatePauseRequest() {
    if (isKeyPressed(KEY_ESCAPE) || touch.pausePressed > 0.5 || pad.menuPressed > 0.5) game.screen = PAUSED;
}

void drawPauseScreen(double sw, double sh) {
    const double s = uiScale;
    alder_draw_rect(0, 0, sw, sh, gc(0), gc(0), gc(0), 150);
    dtextCentred(L(txtPaused), sw, floorf(220 * s), floorf(48 * s), 255, 255, 255, 255);
    const double mx = getMouseX();
    const double my = getMouseY();
    const Buttons b = buttons(sw);
    drawButton(L(txtResume), sw, b.resumeY, floorf(290 * s), mx, my);
    drawButton(L(txtQuitToMenu), sw, b.quitY, floorf(340 * s), mx, my);
    const TextTable& hint = isTouch > 0.5 ? txtPauseHintTouch : (isTV > 0.5 ? txtPauseHintPad : txtPauseHintKeys);
    dtextCentred(L(hint), sw, floorf(400 * s), floorf(16 * s), 180, 180, 200, 180);
}

// The tests are not exclusive, and the last one that matches decides game.screen: Escape together
// with Q ends at the title, because Q is tested later.
void updatePauseScreen(double sw, double) {
    const double s = uiScale;
    if (isKeyPressed(KEY_ESCAPE) || pad.confirm > 0.5) game.screen = PLAYING;
    if (isKeyPressed(KEY_Q) || pad.menuPressed > 0.5) quitToTitle();
    if (isTouch > 0.5) {
        const double n = getTouchCount();
        for (double i = 0; i < n; i += 1) {
            const double tx = getTouchX(i);
            const double ty = getTouchY(i);
            // These bands repeat the geometry of buttons(): 20% to 80% of the width, and 40 scaled
            // units down from 280 and from 330. A touch in the gap between 320 and 330 does
            // nothing.
            if (!(0.2 * sw < tx && tx < 0.8 * sw)) continue;
            if (280 * s < ty && ty < 320 * s) game.screen = PLAYING;
            if (330 * s < ty && ty < 370 * s) quitToTitle();
        }
    }
    // The same condition decides whether the boxes are drawn, so a click counts just where the
    // player can see them.
    if (hoverEnabled() && isMouseButtonPressed(0)) {
        const double mx = getMouseX();
        const double my = getMouseY();
        const Buttons b = buttons(sw);
        if (pointInRect(mx, my, b.x, b.resumeY, b.w, b.h)) game.screen = PLAYING;
        if (pointInRect(mx, my, b.x, b.quitY, b.w, b.h)) quitToTitle();
    }
}

}  // namespace aj
