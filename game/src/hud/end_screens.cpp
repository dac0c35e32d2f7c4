// The game-over screen and the level-complete overlay, each with its continue input.
#include "hud/hud.hpp"

#include "core/index.hpp"
#include "core/keys.hpp"
#include "gameplay/gameplay.hpp"
#include "hud/text_layout.hpp"
#include "shared.hpp"
#include "state.hpp"
#include "texts.hpp"

#include <alder/natives.h>

#include <string>

namespace aj {

namespace {

std::string countLine(const TextTable& label, double value) {
    std::string line(L(label));
    line += ": ";
    line += countText(value);
    return line;
}

const TextTable& continueHint() {
    if (isTouch > 0.5) return txtTapContinue;
    if (isTV > 0.5) return txtPadContinue;
    return txtKeyContinue;
}

bool continuePressed() {
    const bool touched = (isTouch > 0.5 || isWatch > 0.5) && getTouchCount() > 0;
    return isKeyPressed(KEY_ENTER) || touched || pad.confirm > 0.5;
}

}  // namespace

void drawGameOver(double sw, double sh) {
    const double s = uiScale;
    drawSkyGradient(sw, sh);
    alder_draw_rect(0, 0, sw, sh, gc(0), gc(0), gc(30), 120);
    dtextCentred(L(txtGameOver), sw, floorf(200 * s), floorf(48 * s), 230, 60, 60, 255);
    dtextCentred(countLine(txtCoins, player.coins), sw, floorf(280 * s), floorf(24 * s), 255, 255, 255, 255);
    dtextCentred(L(continueHint()), sw, floorf(360 * s), floorf(20 * s), 200, 200, 220, 200);
}

void updateGameOver() {
    if (!continuePressed()) return;
    game.screen = LEVEL_SELECT;
    game.selection = game.currentLevel;
    player.lives = 3;
    switchMusic(1);
}

void drawLevelCompleteScreen(double, double sw, double sh) {
    const double s = uiScale;
    alder_draw_rect(0, 0, sw, sh, gc(0), gc(0), gc(0), 150);
    dtextCentred(L(txtLevelComplete), sw, floorf(s * 180), floorf(s * 42), 255, 255, 100, 255);
    dtextCentred(countLine(txtCoins, player.coins), sw, floorf(s * 260), floorf(s * 24), 255, 255, 255, 255);
    if (player.gems > 0)
        dtextCentred(countLine(txtGems, player.gems), sw, floorf(s * 300), floorf(s * 24), 50, 150, 255, 255);
    // Every hint, the keyboard one too, scales and centres like the lines above it: at a fixed
    // place and size it would sit in the title or the count lines of a large window.
    dtextCentred(L(continueHint()), sw, floorf(s * 380), floorf(s * 20), 200, 200, 220, 200);
}

void updateLevelComplete() {
    if (!continuePressed()) return;
    game.screen = LEVEL_SELECT;
    game.selection = game.currentLevel + 1;
    if (game.selection >= game.levelCount) game.selection = 0;
    switchMusic(1);
}

}  // namespace aj
