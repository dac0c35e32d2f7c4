// One frame of play through the frame function: the order of the draw calls, and what the
// paused and level-complete frames leave out.
#include "gameplay_fixture.hpp"

#include "frame.hpp"
#include "gameplay/gameplay.hpp"

using namespace aj;
using namespace aj_test;

namespace {

// Runs whole frames through update and reads the fake natives' call log to see what was drawn and
// in which order. The fixture puts one coin, one walker, one particle and the player in a small
// level, so the world layers under test have something to draw. picture() reduces the log to a
// list of layers, which the tests compare for the playing, paused and level-complete screens. The
// log grows until it is cleared, so a test that looks at a second frame clears it first.
class FrameTest : public GameTest {
protected:
    void SetUp() override {
        GameTest::SetUp();
        // The start cell is in column 1, the coin in column 5 and the walker in column 7, far
        // enough apart that nothing touches the player in the first frame. A pickup would add
        // particles and upset the rectangle count.
        setGrid({"..........", "..........", "..........", "..........", "#########.", "DDDDDDDDD."});
        levelInfo.startX = 1;
        levelInfo.startY = 3;
        resetPlayer();
        collType[0] = 10;
        collActive[0] = 1;
        collX[0] = 160;
        collY[0] = 96;
        enemyType[0] = 1;
        enemyAlive[0] = 1;
        enemyX[0] = 224;
        enemyY[0] = 96;
        enemyVX[0] = 60;
        enemyDir[0] = 1;
        spawnParticle(50, 50, 0, 0, 1, 1, 3);
        game.screen = PLAYING;
    }

    // The frame's draw calls as the part of the picture each one belongs to, runs merged.
    std::vector<std::string> picture() {
        std::vector<std::string> out;
        bool world = false, after = false;
        for (const fake::Call& c : fake::state().calls) {
            std::string tag;
            if (c.name == "alder_begin_mode_2d") {
                tag = "camera";
                world = true;
            } else if (c.name == "alder_end_mode_2d") {
                tag = "end";
                world = false;
                after = true;
            } else if (c.name.rfind("alder_draw", 0) != 0) {
                continue;
            } else if (after) {
                tag = "hud";
            } else if (!world) {
                tag = c.name == "alder_draw_triangle" ? "hills" : "sky";
            } else if (c.name == "alder_draw_rect") {
                // Inside the camera a rectangle can only be a particle because the fixture places
                // no goal, whose flag is also drawn with rectangles.
                tag = "particles";
            } else if (c.name == "alder_draw_texture_pro") {
                const double sx = c.args[1], sy = c.args[2];
                // Layers are told apart by their place in the atlas. The enemy test on source x
                // comes first, since enemy cells start at x 128; the rows at y 64 and 80 then
                // separate the player and the items from the tiles.
                tag = sx >= 128 ? "enemies" : sy == 64 ? "player" : sy == 80 ? "items" : "tiles";
            } else {
                tag = "other";
            }
            // Only neighbouring repeats are merged, so a layer drawn in two separate passes still
            // shows up twice and fails the comparison.
            if (out.empty() || out.back() != tag) out.push_back(tag);
        }
        return out;
    }
};

TEST_F(FrameTest, AFrameOfPlayDrawsTheWorldUnderTheCameraThenTheHud) {
    update(DT);
    const std::vector<std::string> want = {"sky",     "hills",  "camera",    "tiles", "items",
                                           "enemies", "player", "particles", "end",   "hud"};
    EXPECT_EQ(picture(), want);
    const auto cam = fake::callsNamed("alder_begin_mode_2d").at(0);
    // Screen offset, floored target, rotation and zoom; the offset is half of 800 x 600.
    const std::vector<double> args = {400, 300, floorf(camera.x), floorf(camera.y), 0, 1};
    EXPECT_EQ(cam.args, args);
    EXPECT_EQ(fake::count("alder_draw_rect"), 20 + 1);  // sky bands and the one particle
    EXPECT_GT(enemyX[0], 224);                          // the simulation ran first
}

TEST_F(FrameTest, PausedFramesFreezeAndLeaveOutParticlesLevelCompleteAlsoEnemies) {
    game.screen = PAUSED;
    const double ex = enemyX[0], life = partLife[0];
    update(DT);
    std::vector<std::string> want = {"sky", "hills", "camera", "tiles", "items", "enemies", "player", "end", "hud"};
    EXPECT_EQ(picture(), want);
    EXPECT_EQ(enemyX[0], ex);
    EXPECT_EQ(partLife[0], life);

    fake::state().calls.clear();
    game.screen = LEVEL_COMPLETE;
    update(DT);
    want = {"sky", "hills", "camera", "tiles", "items", "player", "end", "hud"};
    EXPECT_EQ(picture(), want);
}

// A window resized while the play field stands frozen: the camera takes the new zoom, so the
// ground (the top of row 18 at y 576) stays on screen, and the frozen view does not drift.
TEST_F(FrameTest, AFrozenPlayFieldResizedKeepsItsGroundOnScreen) {
    std::vector<std::string> rows(18, std::string(60, '.'));
    rows.push_back(std::string(60, '#'));
    rows.push_back(std::string(60, 'D'));
    for (double frozen : {PAUSED, LEVEL_COMPLETE}) {
        SCOPED_TRACE(frozen);
        setGrid(rows);
        levelInfo.startX = 20;
        levelInfo.startY = 17;
        resetPlayer();
        fake::state().screenWidth = 1280;
        fake::state().screenHeight = 720;
        game.screen = PLAYING;
        // Two seconds of play let the camera settle before the screen is frozen.
        for (int i = 0; i < 120; ++i) update(DT);
        game.screen = frozen;
        // The 1 x 1 step in the middle checks that a tiny window leaves nothing behind that spoils
        // the return to 640 x 480.
        for (auto [w, h] : {std::pair{640.0, 480.0}, {1.0, 1.0}, {640.0, 480.0}}) {
            fake::state().screenWidth = w;
            fake::state().screenHeight = h;
            fake::state().calls.clear();
            update(DT);
        }
        const auto cam = fake::callsNamed("alder_begin_mode_2d").at(0);
        const double zoom = cam.args[5], targetY = cam.args[3];
        EXPECT_DOUBLE_EQ(zoom, 0.8);
        // Screen y is the distance from the camera target times the zoom, plus half the screen
        // height. A target y of 340 would give 236 * 0.8 + 240 = 428.8, within the limit of 480 -
        // 25.6 = 454.4 that keeps a full row visible.
        const double groundOnScreen = (576 - targetY) * zoom + 240;
        EXPECT_GT(groundOnScreen, 0);
        EXPECT_LT(groundOnScreen, 480 - 32 * zoom);
        // The same size again moves nothing.
        const double x = camera.x, y = camera.y;
        update(DT);
        EXPECT_EQ(camera.x, x);
        EXPECT_EQ(camera.y, y);
    }
}

TEST_F(FrameTest, EscapeInPlayPausesAfterTheFrameIsDrawn) {
    input().keysPressed = {27};
    update(DT);
    EXPECT_EQ(game.screen, PAUSED);
    // One closed camera pass shows that the world was still drawn in the frame that took the key.
    EXPECT_EQ(fake::count("alder_end_mode_2d"), 1);
}

}  // namespace
