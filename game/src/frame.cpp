/*
 * Runs one frame of the game, and around it the whole course of the program from start-up to
 * shut-down. A frame first sets the layout scale, then serves music and input, and then hands over
 * to the one screen that game.screen names. During play the world is moved before it is drawn. The
 * paused and level-complete screens draw the same world without moving it and only refit the
 * camera to the window.
 */
#include "frame.hpp"

#include "audio/index.hpp"
#include "core/index.hpp"
#include "core/keys.hpp"
#include "gameplay/gameplay.hpp"
#include "hud/hud.hpp"
#include "input.hpp"
#include "menus/menus.hpp"
#include "shared.hpp"
#include "state.hpp"

namespace aj {

namespace {

// How much of the world is shown: play shows everything, pause leaves out the particles, and level
// complete leaves out the enemies too.
enum class Field { WithEnemiesAndParticles, WithEnemies, Bare };

// Sky and hills in screen space, then the world under the 2D camera.
void drawPlayField(Field what, double t, double sw, double sh) {
    drawSkyGradient(sw, sh);
    drawParallaxBg(sw, sh);
    // The camera position is the middle of the view. Rounding it down to whole units affects the
    // drawing only; camera.x and camera.y keep their fractions for the follow movement.
    beginMode2DRaw(sw * 0.5, sh * 0.5, floorf(camera.x), floorf(camera.y), 0, camera.zoom);
    drawVisibleTiles(sw, sh);
    drawCollectibles(t);
    if (what != Field::Bare) drawEnemies(t);
    drawPlayerCharacter(t);
    if (what == Field::WithEnemiesAndParticles) drawParticles();
    endMode2D();
}

}  // namespace

void update(double dt) {
    const double t = getTime();
    const double sw = getScreenWidth();
    const double sh = getScreenHeight();

    // The shorter side decides: 1280 x 720 gives 720 / 600 = 1.2, and on a watch 1.2 * 1.4 = 1.68.
    // updateCamera takes its zoom from this value, so it must be set before the screens run.
    uiScale = (sw < sh ? sw : sh) / 600;
    if (isWatch > 0.5) uiScale *= 1.4;

    // The track number is a double, so it is matched by range: around 1 is the menu track, around
    // 2 the game track, and other values update neither.
    if (currentMusic > 0.5 && currentMusic < 1.5) {
        updateMusicStreamRaw(musicMenu);
    } else if (currentMusic > 1.5 && currentMusic < 2.5) {
        updateMusicStreamRaw(musicGame);
    }

    updateTouchInput(sw, sh);
    updateGamepadInput();

    // Read once, so a screen change made further down takes effect in the next frame and two
    // screens never run in one.
    const double state = floorf(game.screen);

    if (!(isTouch > 0.5) && !(isTV > 0.5) && isKeyPressed(KEY_F11)) toggleFullscreen();

    if (state == TITLE) {
        updateTitleScreen(sw, sh);
        drawTitleScreen(t, sw, sh);
    } else if (state == LEVEL_SELECT) {
        updateLevelSelect(sw, sh);
        drawLevelSelect(t, sw, sh);
    } else if (state == CREDITS) {
        drawCreditsScreen(t, dt, sw, sh);
    } else if (state == PLAYING) {
        // The player goes first: enemies and collectibles test against the new position, and the
        // stomp test needs the foot height stored by updatePlayer. The camera comes after them so
        // that it follows this frame's position.
        updatePlayer(dt);
        updateEnemies(dt);
        updateCollectibles(dt, t);
        updateParticles(dt);
        updateCamera(dt, sw, sh);
        drawPlayField(Field::WithEnemiesAndParticles, t, sw, sh);
        drawHUD(sw, sh);
        drawTouchControls(sw, sh);
        updatePauseRequest();
    } else if (state == PAUSED) {
        fitFrozenCamera(sw, sh);
        drawPlayField(Field::WithEnemies, t, sw, sh);
        drawHUD(sw, sh);
        drawPauseScreen(sw, sh);
        updatePauseScreen(sw, sh);
    } else if (state == GAME_OVER) {
        drawGameOver(sw, sh);
        updateGameOver();
    } else if (state == LEVEL_COMPLETE) {
        fitFrozenCamera(sw, sh);
        drawPlayField(Field::Bare, t, sw, sh);
        drawHUD(sw, sh);
        drawLevelCompleteScreen(t, sw, sh);
        updateLevelComplete();
    }
}

int runAlderJump() {
    startGame();
    // The audio device and the window are closed only after the loop has returned, so update can
    // use both until then.
    runGame(update);
    closeAudioDevice();
    closeWindow();
    return 0;
}

}  // namespace aj
