// The level select: its drawing, its input (keys, gamepad, crown, mouse, watch tap, touch)
// and the start of play.
#include "menus/menus.hpp"

#include "audio/index.hpp"
#include "core/index.hpp"
#include "core/keys.hpp"
#include "gameplay/gameplay.hpp"
#include "hud/text_layout.hpp"
#include "level.hpp"
#include "base/numeric.hpp"
#include "shared.hpp"
#include "state.hpp"
#include "texts.hpp"

#include <alder/natives.h>

#include <string>

namespace aj {

namespace {

struct Rect {
    double x, y, w, h;
};

// The label is drawn 12 * s inside the left edge, so the 24 * s added to its width pads both
// sides. Drawing and hit tests share this box.
Rect backRect(double s) {
    const double width = dtextWidth(L(txtBack), floorf(22 * s));
    return {floorf(16 * s), floorf(34 * s), width + floorf(24 * s), floorf(34 * s)};
}

bool inside(double px, double py, const Rect& r) { return pointInRect(px, py, r.x, r.y, r.w, r.h); }

// Rows are 40 * s apart, starting at 100 * s: row 2 at s = 1 has its top at 180.
double rowTop(double i, double s) { return floorf((100 + 40 * i) * s); }

// Row i is shown while its top is not below the list window.
bool rowVisible(double i, double s, double sh) { return !(rowTop(i, s) > sh - floorf(80 * s)); }

// The bar starts 4 * s above the text and is 36 * s tall, so at s = 1 row 0 covers 96 to 132 and
// row 1 starts at 136.
Rect rowBar(double i, double s, double sw) {
    return {floorf(80 * s), rowTop(i, s) - floorf(4 * s), sw - floorf(160 * s), floorf(36 * s)};
}

void selectNext(double n) {
    game.selection = game.selection + 1;
    if (game.selection >= n) game.selection = 0;
    playSound(sndSelect);
}

// Wraps from the first row to the last. With n = 0 it leaves -1, which matches no row, and the n >
// 0 tests keep that index away from startLevel.
void selectPrevious(double n) {
    game.selection = game.selection - 1;
    if (game.selection < 0) game.selection = n - 1;
    playSound(sndSelect);
}

// Clears the selection because the title screen reads the same field for its own two entries.
void back() {
    game.screen = TITLE;
    game.selection = 0;
}

void backWithSound() {
    back();
    playSound(sndSelect);
}

void keyboardAndPad(double n) {
    // The pad counts only on the frame it goes from up to down, so holding a direction moves one
    // row, not one per frame.
    if (isKeyPressed(KEY_DOWN) || isKeyPressed(KEY_S) || (pad.down > 0.5 && pad.downLast < 0.5)) selectNext(n);
    if (isKeyPressed(KEY_UP) || isKeyPressed(KEY_W) || (pad.up > 0.5 && pad.upLast < 0.5)) selectPrevious(n);
    if (isKeyPressed(KEY_ENTER) || isKeyPressed(KEY_SPACE) || pad.confirm > 0.5) {
        if (n > 0) startLevel(floorf(game.selection));
    }
    if (isKeyPressed(KEY_ESCAPE) || pad.menuPressed > 0.5) back();
}

void mouse(double n, double sw, double sh, double s) {
    const double mx = getMouseX();
    const double my = getMouseY();
    if (inside(mx, my, backRect(s))) {
        if (isMouseButtonPressed(0)) backWithSound();
        return;
    }
    const double labels = static_cast<double>(levelLabels.size());
    // Stops where drawLevelSelect stops, so only rows that are on screen can be hit.
    for (double i = 0; i < n && i < labels && rowVisible(i, s, sh); i += 1) {
        if (inside(mx, my, rowBar(i, s, sw))) {
            // Hovering selects on every frame, so a pointer resting on a row takes the selection
            // back after a key press.
            game.selection = i;
            if (isMouseButtonPressed(0)) startLevel(i);
        }
    }
}

void watch(double n) {
    // A turn must build up past 0.35 either way to move one row. Resetting to 0 drops the
    // remainder, so a fast spin still moves one row per frame.
    if (crownState.accumulator > 0.35) {
        crownState.accumulator = 0;
        selectNext(n);
    } else if (crownState.accumulator < -0.35) {
        crownState.accumulator = 0;
        selectPrevious(n);
    }
    if (touch.jumpPressed > 0.5 && n > 0) startLevel(floorf(game.selection));
}

void touches(double n, double sw, double s) {
    const Rect backR = backRect(s);
    const double count = getTouchCount();
    for (double k = 0; k < count; k += 1) {
        const double tx = getTouchX(k);
        const double ty = getTouchY(k);
        if (inside(tx, ty, backR)) backWithSound();
        for (double i = 0; i < n; i += 1) {
            const double y = (100 + 40 * i) * s;
            // The touch area is wider than the drawn bar, with margins of 40 * s instead of 80 *
            // s. Bands of neighbouring rows meet without overlapping: at s = 1 row 0 takes 96 to
            // 136 and row 1 takes 136 to 176, edges excluded, so one finger hits at most one row.
            if (y - 4 * s < ty && ty < y + 36 * s && 40 * s < tx && tx < sw - 40 * s) startLevel(i);
        }
    }
}

}  // namespace

// Expects a whole index. The order matters: level data first, then the player's counters and
// resetPlayer, then the camera, and the screen change last.
void startLevel(double index) {
    game.currentLevel = index;
    // The index must fit both the level count and the path list, since it is used to subscript
    // levelPaths. When a test fails or the file does not exist, nothing is loaded and the level
    // data in memory stays.
    if (index >= 0 && index < game.levelCount &&
        alder::num::index_in_range(index, static_cast<double>(levelPaths.size()))) {
        const std::string& path = levelPaths[alder::num::to_index(index)];
        if (fileExists(path)) loadLevelFromString(readFile(path));
    }
    player.health = 3;
    player.coins = 0;
    player.gems = 0;
    player.coinsToLife = 0;
    resetPlayer();
    // Copied after resetPlayer, so the camera starts at the position that call leaves.
    camera.x = player.x;
    camera.y = player.y;
    game.screen = PLAYING;
    switchMusic(2);
    playSound(sndSelect);
}

// Keys and pad work on every platform; the pointer, crown and touch handlers are added by the
// platform flags. Input runs before drawing, so a change shows in the same frame.
void updateLevelSelect(double sw, double sh) {
    const double s = uiScale;
    const double n = floorf(game.levelCount);
    keyboardAndPad(n);
    if (!(isTouch > 0.5) && !(isTV > 0.5)) mouse(n, sw, sh, s);
    if (isWatch > 0.5) watch(n);
    if (isTouch > 0.5) touches(n, sw, s);
}

void drawLevelSelect(double, double sw, double sh) {
    const double s = uiScale;
    drawSkyGradient(sw, sh);
    alder_draw_rect(0, 0, sw, sh, gc(0), gc(0), gc(30), 120);
    const double titleSize = isWatch > 0.5 ? floorf(26 * s) : floorf(36 * s);
    dtextCentred(L(txtSelectLevel), sw, floorf(40 * s), titleSize, 255, 255, 255, 255);

    if (!(isWatch > 0.5)) {
        const Rect r = backRect(s);
        // Touch and TV never show the hover look, matching updateLevelSelect, which reads no mouse
        // there.
        const bool hovered = inside(getMouseX(), getMouseY(), r) && !(isTouch > 0.5) && !(isTV > 0.5);
        alder_draw_rect(r.x, r.y, r.w, r.h, gc(255), gc(255), gc(255), hovered ? 60 : 30);
        dtext(L(txtBack), floorf(28 * s), floorf(40 * s), floorf(22 * s), 255, 255, 255, hovered ? 255 : 220);
    }

    const double n = floorf(game.levelCount);
    if (n < 1) {
        dtext(L(txtNoLevels), floorf(150 * s), floorf(250 * s), floorf(20 * s), 200, 200, 200, 200);
        dtext(L(txtRunEditor), floorf(170 * s), floorf(290 * s), floorf(20 * s), 200, 200, 200, 200);
    }
    const double sel = floorf(game.selection);
    const double rowSize = floorf(24 * s);
    const double labels = static_cast<double>(levelLabels.size());
    for (double i = 0; i < n && i < labels; i += 1) {
        // Row tops grow with i, so the first row below the window ends the list.
        if (!rowVisible(i, s, sh)) break;
        const double y = rowTop(i, s);
        const std::string& label = levelLabels[alder::num::to_index(i)];
        if (i == sel) {
            const Rect bar = rowBar(i, s, sw);
            alder_draw_rect(bar.x, bar.y, bar.w, bar.h, gc(255), gc(255), gc(255), 30);
            // Starts 20 * s further left than the other rows to make room for the marker, which
            // keeps the label roughly in line.
            dtext("> " + label, floorf(100 * s), y, rowSize, 255, 255, 100, 255);
        } else {
            dtext(label, floorf(120 * s), y, rowSize, 200, 200, 220, 200);
        }
    }

    // Watch is tested first, then touch, then TV, so with several flags set the earlier one
    // decides the hint.
    const TextTable& hint = isWatch > 0.5   ? txtLsHintCrown
                            : isTouch > 0.5 ? txtLsHintTouch
                            : isTV > 0.5    ? txtLsHintPad
                                            : txtLsHintKeys;
    dtextCentred(L(hint), sw, sh - floorf(40 * s), floorf(18 * s), 180, 180, 200, 180);
}

}  // namespace aj
