// The title screen: Play Game and Info, with keyboard, gamepad, crown, touch and mouse.
#include "menus/menus.hpp"

#include "audio/index.hpp"
#include "core/index.hpp"
#include "core/keys.hpp"
#include "gameplay/gameplay.hpp"
#include "hud/text_layout.hpp"
#include "level.hpp"
#include "shared.hpp"
#include "state.hpp"
#include "texts.hpp"

#include <alder/natives.h>

#include <cmath>
#include <string>

namespace aj {

namespace {

double rowTop(int i, double s) { return floorf((300 + 50 * i) * s); }

// Accepts the middle 80 percent of the width, whatever the length of the label. At s = 1 entry 0
// takes 290 to 340 and entry 1 takes 340 to 390, edges excluded, so neither shares a point with
// the other.
bool hitsButton(int i, double x, double y, double sw, double s) {
    const double top = rowTop(i, s);
    return 0.1 * sw < x && x < 0.9 * sw && top - 10 < y && y < top + floorf(40 * s);
}

// There are two entries, 0 and 1, so stepping past 1 wraps to 0. A third entry needs this limit,
// selectPrevious, activate and the loops below changed together.
void selectNext() {
    game.selection = game.selection + 1;
    if (game.selection > 1) game.selection = 0;
    playSound(sndSelect);
}

void selectPrevious() {
    game.selection = game.selection - 1;
    if (game.selection < 0) game.selection = 1;
    playSound(sndSelect);
}

// Acts on game.selection alone, so pointer and touch code must set that field before calling it.
void activate() {
    const double k = floorf(game.selection);
    if (k == 0) {
        // The level list is refreshed on every Play, before the level select first reads it.
        discoverLevels();
        game.screen = LEVEL_SELECT;
        game.selection = 0;
        playSound(sndSelect);
    } else if (k == 1) {
        creditsScroll = 0;
        game.screen = CREDITS;
        playSound(sndSelect);
    }
}

}  // namespace

// The height is unnamed because the entries are placed from the top by uiScale only.
void updateTitleScreen(double sw, double) {
    const double s = uiScale;
    if (isKeyPressed(KEY_DOWN) || isKeyPressed(KEY_S) || (pad.down > 0.5 && pad.downLast < 0.5)) selectNext();
    if (isKeyPressed(KEY_UP) || isKeyPressed(KEY_W) || (pad.up > 0.5 && pad.upLast < 0.5)) selectPrevious();
    if (isKeyPressed(KEY_ENTER) || isKeyPressed(KEY_SPACE) || pad.confirm > 0.5) activate();
    if (isWatch > 0.5) {
        // Same rule as in the level select: past 0.35 one step is taken and the rest of the turn
        // is dropped.
        if (crownState.accumulator > 0.35) {
            crownState.accumulator = 0;
            selectNext();
        } else if (crownState.accumulator < -0.35) {
            crownState.accumulator = 0;
            selectPrevious();
        }
        // A tap has no position test here; it activates whatever the crown has selected.
        if (touch.jumpPressed > 0.5) activate();
    }
    if (isTouch > 0.5) {
        const double n = getTouchCount();
        for (double k = 0; k < n; k += 1) {
            const double x = getTouchX(k);
            const double y = getTouchY(k);
            for (int i = 0; i < 2; ++i) {
                if (hitsButton(i, x, y, sw, s)) {
                    // Stored first, because activate reads the selection to decide what to open.
                    game.selection = i;
                    activate();
                }
            }
        }
    }
    if (!(isTouch > 0.5) && !(isTV > 0.5)) {
        const double mx = getMouseX();
        const double my = getMouseY();
        for (int i = 0; i < 2; ++i) {
            if (hitsButton(i, mx, my, sw, s)) {
                // Hover alone moves the highlight; the click then opens the entry that is lit.
                game.selection = i;
                if (isMouseButtonPressed(0)) activate();
            }
        }
    }
}

void drawTitleScreen(double t, double sw, double sh) {
    const double s = uiScale;
    drawSkyGradient(sw, sh);
    drawParallaxBg(sw, sh);
    alder_draw_rect(0, 0, sw, sh, gc(0), gc(0), gc(30), 120);
    dtextCentred("ALDER JUMP", sw, floorf(120 * s), floorf(60 * s), 255, 255, 255, 255);
    dtextCentred(L(txtSubtitle), sw, floorf(190 * s), floorf(20 * s), 220, 220, 255, 255);
    const double entrySize = floorf(30 * s);
    const double sel = floorf(game.selection);
    // The highlighted entry pulses between about 102 and 255 alpha, one cycle each time t grows by
    // about 1.57.
    const double pulse = floorf((std::sin(4 * t) * 0.3 + 0.7) * 255);
    // The order must match the codes in activate: 0 plays, 1 opens the credits.
    const TextTable* entries[2] = {&txtPlayGame, &txtInfo};
    for (int i = 0; i < 2; ++i) {
        const std::string_view entry = L(*entries[i]);
        const double y = rowTop(i, s);
        // Centred on the bare label; the selected form starts 30 * s further left, so the word
        // hardly moves when its markers appear.
        const double x = floorf((sw - dtextWidth(entry, entrySize)) / 2);
        if (sel == i) {
            std::string decorated = "> ";
            decorated += entry;
            decorated += " <";
            dtext(decorated, floorf(x - 30 * s), y, entrySize, 255, 255, 100, pulse);
        } else {
            dtext(entry, x, y, entrySize, 200, 200, 220, 200);
        }
    }
    const TextTable& hint = isWatch > 0.5   ? txtHintCrown
                            : isTouch > 0.5 ? txtHintTouch
                            : isTV > 0.5    ? txtHintPad
                                            : txtHintKeys;
    dtextCentred(L(hint), sw, floorf(sh - 60 * s), floorf(16 * s), 180, 180, 200, 180);
}

}  // namespace aj
