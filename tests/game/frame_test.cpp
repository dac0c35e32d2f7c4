/*
 * Runs the game's update one frame at a time against the fake natives and judges each frame by the
 * calls it logged and the aj globals it changed. The fixture starts the game with a small level
 * and empties the log; frame() then picks a screen, clears the log and runs one update, so later
 * queries see that frame alone. spans() splits the log at the camera calls to tell world drawing
 * from what is drawn over it. The aj globals carry over from one frame to the next, so the order
 * of steps within a test matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/keys.hpp"
#include "fake_natives.hpp"
#include "frame.hpp"
#include "level.hpp"
#include "state.hpp"

namespace {

// rfind with position 0 is a prefix test. Opening the camera counts as drawing too, so a frame
// that only did that would still fail the checks for an empty screen.
bool isDraw(const std::string& n) {
    return n.rfind("alder_draw_", 0) == 0 || n == "alder_clear_background" || n == "alder_begin_mode_2d";
}

int drawCount() {
    int n = 0;
    for (const auto& c : fake::state().calls) n += isDraw(c.name);
    return n;
}

struct Spans {
    int inCamera = 0;  // draw calls between begin_mode_2d and end_mode_2d
    int inCameraRects = 0;
    int afterCamera = 0;  // draw calls after end_mode_2d
    int cameras = 0;
    std::vector<double> cameraArgs;
};

// Walks the log with a phase: 0 before the camera, 1 inside it, 2 after it. Draws in phase 0 are
// not counted. The log clear, begin, rect, rect, end, text gives inCamera 2, inCameraRects 2 and
// afterCamera 1.
Spans spans() {
    Spans s;
    int phase = 0;
    for (const auto& c : fake::state().calls) {
        // Tested before isDraw, which matches this name as well; otherwise the opening call would
        // be counted as a draw. With several cameras the arguments of the last one remain.
        if (c.name == "alder_begin_mode_2d") {
            ++s.cameras;
            s.cameraArgs = c.args;
            phase = 1;
        } else if (c.name == "alder_end_mode_2d") {
            phase = 2;
        } else if (isDraw(c.name)) {
            if (phase == 1) {
                ++s.inCamera;
                s.inCameraRects += c.name == "alder_draw_rect";
            }
            if (phase == 2) ++s.afterCamera;
        }
    }
    return s;
}

class GameFrame : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        // Both paths are registered before startGame, because the fake loaders return 0 for a path
        // they do not know.
        fake::state().files["assets/sounds/music_menu.ogg"] = "ogg";
        fake::state().files["assets/sounds/music_game.ogg"] = "ogg";
        aj::startGame();
        aj::loadLevelFromString("w:30\nh:12\ns:3,2\n");
        fake::state().calls.clear();
    }
    // Some tests switch the platform flags, which live outside the fake's State and are not undone
    // by fake::reset. The value 3 matches the fake's default platform.
    void TearDown() override { aj::setPlatformFlags(3); }

    // Only the log is cleared: input, player, camera and music stay as the test or the previous
    // frame left them.
    static void frame(double screen) {
        aj::game.screen = screen;
        fake::state().calls.clear();
        aj::update(1.0 / 60.0);
    }
};

TEST_F(GameFrame, LayoutScale) {
    struct Case {
        double w, h, platform, scale;
    };
    // The first three scales equal the height over 600: 480 / 600 = 0.8 and 1080 / 600 = 1.8.
    // Platform 8 expects 1.4 at a height where that ratio would give 1.
    const Case cases[] = {{800, 600, 3, 1}, {800, 480, 3, 0.8}, {1920, 1080, 3, 1.8}, {600, 600, 8, 1.4}};
    for (const Case& c : cases) {
        fake::state().screenWidth = c.w;
        fake::state().screenHeight = c.h;
        aj::setPlatformFlags(c.platform);
        frame(aj::TITLE);
        EXPECT_DOUBLE_EQ(aj::uiScale, c.scale) << c.w << "x" << c.h;
    }
}

TEST_F(GameFrame, MusicStreamOfTheCurrentTrack) {
    // A handle of -1 marks tracks for which no stream may be updated.
    const std::pair<double, double> cases[] = {{0, -1}, {1, aj::musicMenu}, {2, aj::musicGame}, {3, -1}};
    for (auto [track, handle] : cases) {
        aj::currentMusic = track;
        frame(aj::TITLE);
        const auto calls = fake::callsNamed("alder_update_music_stream");
        if (handle < 0) {
            EXPECT_TRUE(calls.empty()) << track;
        } else {
            // An assertion that stops the test, since the next line would index an empty list.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].args[0], handle);
        }
    }
}

TEST_F(GameFrame, MenuScreensDrawWithoutTheWorldCamera) {
    for (double screen : {aj::TITLE, aj::LEVEL_SELECT, aj::CREDITS, aj::GAME_OVER}) {
        frame(screen);
        EXPECT_GT(drawCount(), 0) << screen;
        EXPECT_EQ(fake::count("alder_begin_mode_2d"), 0) << screen;
    }
    frame(aj::CREDITS);
    EXPECT_GT(fake::count("alder_clear_background"), 0);
}

TEST_F(GameFrame, StatesWithoutAScreenDrawNothing) {
    // Covers unused whole numbers, values out of range and NaN. The vertical speed is zeroed first
    // so that a simulated step would show.
    for (double screen : {3.0, 8.0, -1.0, 100.0, std::nan("")}) {
        aj::player.vy = 0;
        frame(screen);
        EXPECT_EQ(drawCount(), 0) << screen;
        EXPECT_EQ(aj::player.vy, 0);
        EXPECT_EQ(aj::uiScale, 1);  // the common steps still ran
    }
}

TEST_F(GameFrame, PlayFieldPerState) {
    aj::camera = {123.7, 456.2, 1};  // the zoom of the 800 x 600 layout: a frozen camera keeps it
    aj::player.vy = 0;
    frame(aj::PAUSED);
    Spans paused = spans();
    EXPECT_EQ(paused.cameras, 1);
    // The offset is half of 800 x 600, and the fractional target 123.7, 456.2 arrives rounded down
    // to 123, 456.
    EXPECT_EQ(paused.cameraArgs, (std::vector<double>{400, 300, 123, 456, 0, 1}));
    EXPECT_EQ(aj::player.vy, 0);  // nothing simulated
    EXPECT_GT(paused.afterCamera, 0);

    frame(aj::LEVEL_COMPLETE);
    const Spans bare = spans();
    EXPECT_EQ(bare.cameraArgs, paused.cameraArgs);
    EXPECT_EQ(aj::player.vy, 0);

    // One live enemy: drawn while paused, not on the level-complete screen.
    aj::enemyAlive[0] = 1;
    aj::enemyType[0] = 1;
    aj::enemyX[0] = aj::player.x + 64;
    aj::enemyY[0] = aj::player.y;
    frame(aj::PAUSED);
    const Spans pausedEnemy = spans();
    frame(aj::LEVEL_COMPLETE);
    const Spans bareEnemy = spans();
    // Compared with the same screens before the enemy was added. Only an increase is asked for, so
    // the enemy may take several draw calls.
    EXPECT_GT(pausedEnemy.inCamera, paused.inCamera);
    EXPECT_EQ(bareEnemy.inCamera, bare.inCamera);
    // Removed before the particle checks, which compare against the paused frame that had no
    // enemy.
    aj::enemyAlive[0] = 0;

    // A live particle is drawn only in play.
    aj::partLife[0] = 10;
    aj::partMaxLife[0] = 10;
    aj::partSize[0] = 4;
    aj::partX[0] = aj::player.x;
    aj::partY[0] = aj::player.y;
    frame(aj::PAUSED);
    EXPECT_EQ(spans().inCameraRects, paused.inCameraRects);
    frame(aj::PLAYING);
    const Spans withParticle = spans();
    // Ending the particle's life and playing one more frame gives the baseline: the particle must
    // account for exactly one rectangle.
    aj::partLife[0] = 0;
    frame(aj::PLAYING);
    const Spans playing = spans();
    EXPECT_EQ(withParticle.inCameraRects, playing.inCameraRects + 1);

    // In play the camera of this frame's update is used, and the player moved.
    EXPECT_NE(aj::player.vy, 0);
    // The expected values are read after update returns, so this fails if the frame is drawn with
    // the camera from before the update. Position is rounded down, zoom is not.
    EXPECT_EQ(playing.cameraArgs,
              (std::vector<double>{400, 300, std::floor(aj::camera.x), std::floor(aj::camera.y), 0, aj::camera.zoom}));
    EXPECT_GT(playing.afterCamera, 0);

    // A fractional state counts by its whole part.
    frame(aj::PAUSED + 0.7);
    EXPECT_EQ(spans().cameras, 1);
}

TEST_F(GameFrame, FullscreenKey) {
    struct Case {
        double platform;
        double screen;
        int toggles;
    };
    // The row with screen 3 shows that the key works even in a state that draws nothing; platforms
    // 2, 9 and 6 must ignore it.
    const Case cases[] = {{3, aj::TITLE, 1}, {3, aj::PLAYING, 1}, {3, aj::GAME_OVER, 1}, {3, 3, 1},
                          {2, aj::TITLE, 0}, {9, aj::PLAYING, 0}, {6, aj::TITLE, 0},     {8, aj::TITLE, 1}};
    for (const Case& c : cases) {
        aj::setPlatformFlags(c.platform);
        fake::state().input = {};
        fake::state().input.keysPressed = {KEY_F11};
        frame(c.screen);
        EXPECT_EQ(fake::count("alder_toggle_fullscreen"), c.toggles) << c.platform << " " << c.screen;
    }
}

TEST_F(GameFrame, OverlayTransitions) {
    // Starts at 0 so that the refill to 3 after game over is visible.
    aj::player.lives = 0;
    aj::game.levelCount = 3;

    fake::state().input.keysPressed = {KEY_ESCAPE};
    frame(aj::PLAYING);
    EXPECT_EQ(aj::game.screen, aj::PAUSED);

    // Escape and Q together: quit wins, the menu track restarts.
    aj::currentMusic = 2;
    fake::state().input.keysPressed = {KEY_ESCAPE, KEY_Q};
    // Not 0 beforehand, so the reset on quitting can be seen.
    aj::game.selection = 2;
    frame(aj::PAUSED);
    EXPECT_EQ(aj::game.screen, aj::TITLE);
    EXPECT_EQ(aj::game.selection, 0);
    EXPECT_EQ(aj::currentMusic, 1);
    EXPECT_EQ(fake::count("alder_play_music"), 1);

    fake::state().input.keysPressed = {KEY_ENTER};
    aj::game.currentLevel = 1;
    frame(aj::GAME_OVER);
    EXPECT_EQ(aj::game.screen, aj::LEVEL_SELECT);
    // Game over leaves the cursor on the level just played, while completing a level moves it on:
    // from level 2 of 3 it goes to 0.
    EXPECT_EQ(aj::game.selection, 1);
    EXPECT_EQ(aj::player.lives, 3);

    aj::game.currentLevel = 2;  // the last level: the cursor wraps
    frame(aj::LEVEL_COMPLETE);
    EXPECT_EQ(aj::game.screen, aj::LEVEL_SELECT);
    EXPECT_EQ(aj::game.selection, 0);
    // Only the cursor wraps; the current level keeps its value.
    EXPECT_EQ(aj::game.currentLevel, 2);
}

}  // namespace
