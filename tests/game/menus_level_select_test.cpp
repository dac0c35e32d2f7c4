// The level select: its picture, its keyboard, pad, crown, mouse and touch input, and the
// start of a level.
#include "gameplay_fixture.hpp"

#include <set>

#include "level.hpp"
#include "menus/menus.hpp"

using namespace aj;
using namespace aj_test;

namespace {

// Drives updateLevelSelect, drawLevelSelect and startLevel directly, on top of fake natives that
// supply files and input and log the calls made. A test fills the level list, either from fake
// files through discoverLevels or by writing the labels, paths and count itself, then sets input,
// runs single updates and checks the global game state, the logged draws or the sounds. Mouse and
// touch input stays in force until the test replaces it, so the order of steps within a test
// matters. At scale 1 the text of row i has its top at 100 + 40 * i, and the expected coordinates
// follow from that.
const char* LEVEL_A = "w:10\nh:6\ns:2,3\nt:0,0,0,0,0,0,0,0,0,0\ne:10,5,3;20,8,3\n";
const char* LEVEL_B = "w:12\nh:6\ns:4,1\n";

class LevelSelectTest : public GameTest {
protected:
    void SetUp() override {
        GameTest::SetUp();
        game.screen = LEVEL_SELECT;
        // Track 1 counts as already playing, so starting a level has menu music to stop.
        currentMusic = 1;
    }
    void levels(int n) {
        // File numbers start at 1 and list indexes at 0, so level2.txt with LEVEL_B is index 1.
        // Its width of 12 against 10 shows which file was loaded.
        for (int i = 1; i <= n; ++i)
            fake::state().files["assets/levels/level" + std::to_string(i) + ".txt"] = i == 2 ? LEVEL_B : LEVEL_A;
        discoverLevels();
    }
    void frame(std::set<double> pressed = {}) {
        // The whole set is replaced, so a key pressed in one frame is not pressed in the next
        // unless it is passed again.
        input().keysPressed = std::move(pressed);
        updateLevelSelect(800, 600);
    }
};

TEST_F(LevelSelectTest, TheListShowsItsRowsWithTheSelectionHighlighted) {
    levels(3);
    game.selection = 1;
    input().mouseX = 16 + 66 + 24;  // the Back button's right edge: hovered
    // 34 + 34 = 68 is the button's bottom edge, so a point on the very corner still counts as
    // inside.
    input().mouseY = 68;
    drawLevelSelect(0, 800, 600);
    const auto rects = fake::callsNamed("alder_draw_rect");
    ASSERT_EQ(rects.size(), 23u);  // sky, veil, Back button, one bar
    EXPECT_EQ(rects[21].args, (std::vector<double>{16, 34, 66 + 24, 34, gc(255), gc(255), gc(255), 60}));
    // The bar starts 4 above its row's text: row 1's text is at 100 + 40 = 140, its bar at 136.
    EXPECT_EQ(rects[22].args, (std::vector<double>{80, 136, 640, 36, gc(255), gc(255), gc(255), 30}));
    ASSERT_NE(drawnText("SELECT LEVEL"), nullptr);
    EXPECT_EQ(drawnText("SELECT LEVEL")->args[1], 40);
    EXPECT_EQ(drawnText("< Back")->args[6], 255);
    ASSERT_NE(drawnText("Level 1"), nullptr);
    EXPECT_EQ(drawnText("Level 1")->args[0], 120);
    ASSERT_NE(drawnText("> Level 2"), nullptr);
    EXPECT_EQ(drawnText("> Level 2")->args[0], 100);
    EXPECT_EQ(drawnText("> Level 2")->args[1], 140);
    EXPECT_EQ(drawnText("Level 3")->args[1], 180);
    EXPECT_NE(drawnText("Click or ENTER to play, ESC / Back to return"), nullptr);
}

TEST_F(LevelSelectTest, AnEmptyListShowsItsMessageAndAWatchHasNoBackButton) {
    discoverLevels();
    drawLevelSelect(0, 800, 600);
    ASSERT_NE(drawnText("No levels found"), nullptr);
    EXPECT_EQ(drawnText("No levels found")->args[0], 150);
    EXPECT_NE(drawnText("Run the editor to create levels!"), nullptr);
    // Without this the lookup below would find the Back text of the first draw.
    fake::state().calls.clear();
    isWatch = 1;
    drawLevelSelect(0, 800, 600);
    EXPECT_EQ(drawnText("< Back"), nullptr);
    EXPECT_EQ(drawnText("SELECT LEVEL")->args[2], 26);
}

TEST_F(LevelSelectTest, OnlyRowsInsideTheListWindowAreDrawn) {
    // The two lists and levelCount are filled by hand and must agree on 12, as discoverLevels is
    // not run here.
    for (int i = 0; i < 12; ++i) levelLabels.push_back("L" + std::to_string(i));
    levelPaths = std::vector<std::string>(12, "x");
    game.levelCount = 12;
    game.selection = 11;
    drawLevelSelect(0, 800, 600);
    // Row 10 has its top at 500 and row 11 at 540, with the cut-off between them. Selecting row 11
    // does not scroll the list to show it.
    EXPECT_NE(drawnText("L10"), nullptr);
    EXPECT_EQ(drawnText("L11"), nullptr);
    EXPECT_EQ(drawnText("> L11"), nullptr);
}

TEST_F(LevelSelectTest, KeysMoveWrapConfirmAndGoBack) {
    levels(3);
    game.selection = 2;
    // With three rows, down from 2 wraps to 0, and up from 0 then wraps to 2.
    frame({257});
    EXPECT_EQ(game.selection, 0);
    frame({87});
    EXPECT_EQ(game.selection, 2);
    EXPECT_EQ(played(SND_SELECT), 2);
    frame({27});
    EXPECT_EQ(game.screen, TITLE);
    EXPECT_EQ(game.selection, 0);
    EXPECT_EQ(played(SND_SELECT), 2);  // going back makes no sound
    EXPECT_EQ(fake::count("alder_stop_music"), 0);

    game.screen = LEVEL_SELECT;
    frame({257, 265});  // down, then Enter starts the entry after the old selection
    EXPECT_EQ(game.screen, PLAYING);
    EXPECT_EQ(game.currentLevel, 1);
    EXPECT_EQ(levelInfo.width, 12);
}

TEST_F(LevelSelectTest, WithNoLevelsConfirmDoesNothingAndUpGoesToMinusOne) {
    discoverLevels();
    frame({265});
    EXPECT_EQ(game.screen, LEVEL_SELECT);
    EXPECT_EQ(played(SND_SELECT), 0);
    // With a count of 0 the wrap upwards lands on count - 1 = -1, and the next step down brings it
    // back to 0.
    frame({256});
    EXPECT_EQ(game.selection, -1);
    frame({257});
    EXPECT_EQ(game.selection, 0);
}

TEST_F(LevelSelectTest, TheStickStepsOncePerPushAndAStartsTheLevel) {
    levels(3);
    pad.down = 1;
    frame();
    EXPECT_EQ(game.selection, 1);
    // A step needs down set while downLast is not. The test sets downLast by hand to stand for a
    // stick still held.
    pad.downLast = 1;
    frame();
    EXPECT_EQ(game.selection, 1);
    pad = {};
    pad.up = 1;
    frame();
    EXPECT_EQ(game.selection, 0);
    pad = {};
    pad.menuPressed = 1;
    frame();
    EXPECT_EQ(game.screen, TITLE);
    game.screen = LEVEL_SELECT;
    pad = {};
    pad.confirm = 1;
    frame();
    EXPECT_EQ(game.screen, PLAYING);
}

TEST_F(LevelSelectTest, TheCrownStepsPastItsThresholdAndATapStartsOnAWatch) {
    levels(3);
    isWatch = 1;
    // 0.3 is below the threshold but stays in the accumulator, so adding 0.1 reaches 0.4 and makes
    // one step, which clears it.
    crownState.accumulator = 0.3;
    frame();
    EXPECT_EQ(game.selection, 0);
    crownState.accumulator += 0.1;
    frame();
    EXPECT_EQ(game.selection, 1);
    EXPECT_EQ(crownState.accumulator, 0);
    crownState.accumulator = -0.5;
    frame();
    EXPECT_EQ(game.selection, 0);
    // A fractional selection is cut down to an index, so 2.7 starts index 2.
    game.selection = 2.7;
    touch.jumpPressed = 1;
    frame();
    EXPECT_EQ(game.screen, PLAYING);
    EXPECT_EQ(game.currentLevel, 2);
}

TEST_F(LevelSelectTest, TheMouseHoversRowsClicksToStartAndClicksBack) {
    levels(3);
    input().mouseX = 400;
    input().mouseY = 132;  // row 0's bar ends at 132, row 1's begins at 136
    frame();
    EXPECT_EQ(game.selection, 0);
    input().mouseY = 136;
    frame({257});  // the step plays its sound, then the hover puts the selection back
    EXPECT_EQ(game.selection, 1);
    EXPECT_EQ(played(SND_SELECT), 1);
    game.selection = 0;
    // 134 lies in the gap between the two bars, so no hover writes the selection and it stays 0.
    input().mouseY = 134;
    frame();
    EXPECT_EQ(game.selection, 0);

    // Row 2's bar spans 176 to 212. Hover and click act in one update, so the click starts row 2
    // although row 0 was selected before.
    input().mouseY = 180;
    input().mousePressed = {0};
    frame();
    EXPECT_EQ(game.selection, 2);
    EXPECT_EQ(game.screen, PLAYING);
    EXPECT_EQ(game.currentLevel, 2);

    game.screen = LEVEL_SELECT;
    // mousePressed still holds the button, so this frame is a click inside Back, which spans
    // 16..106 by 34..68.
    input().mouseX = 40;
    input().mouseY = 50;
    frame();
    EXPECT_EQ(game.screen, TITLE);
    EXPECT_EQ(game.selection, 0);
}

TEST_F(LevelSelectTest, TouchesStartTheTouchedRowEvenBelowTheWindow) {
    for (int i = 0; i < 15; ++i) {
        levelLabels.push_back("L");
        levelPaths.push_back("missing");
    }
    game.levelCount = 15;
    isTouch = 1;
    input().mouseX = 400;
    input().mouseY = 140;
    input().touches = {{400, 136}};  // on the boundary between two bands: nothing
    frame();
    EXPECT_EQ(game.screen, LEVEL_SELECT);
    EXPECT_EQ(game.selection, 0);  // the mouse is ignored on touch
    // Touch bands start at 96 + 40 * i: (550 - 96) / 40 = 11.35 gives row 11, although its text at
    // 540 is not drawn.
    input().touches = {{400, 550}};
    frame();
    EXPECT_EQ(game.screen, PLAYING);
    EXPECT_EQ(game.currentLevel, 11);
    EXPECT_EQ(game.selection, 0);

    game.screen = LEVEL_SELECT;
    input().touches = {{30, 50}, {30, 50}};
    frame();
    EXPECT_EQ(game.screen, TITLE);
    EXPECT_EQ(played(SND_SELECT), 3);  // the start, then two Back actions
}

TEST_F(LevelSelectTest, StartingALevelResetsTheRunPlacesTheCameraAndSwitchesMusic) {
    levels(2);
    player.lives = 2;
    player.coins = 9;
    player.gems = 2;
    player.coinsToLife = 9;
    player.health = 1;
    player.dead = 1;
    game.levelComplete = 1;
    camera.zoom = 1.5;
    game.selection = 0;
    startLevel(0);
    EXPECT_EQ(game.screen, PLAYING);
    EXPECT_EQ(player.health, 3);
    EXPECT_EQ(player.coins, 0);
    EXPECT_EQ(player.gems, 0);
    EXPECT_EQ(player.coinsToLife, 0);
    // Lives carry over from level to level, while health, coins and gems go back to their starting
    // values.
    EXPECT_EQ(player.lives, 2);
    EXPECT_EQ(player.dead, 0);
    EXPECT_EQ(game.levelComplete, 0);
    // The start tile 2,3 is scaled by 32 pixels to 64,96. The camera jumps to the same point but
    // keeps its zoom.
    EXPECT_EQ(player.x, 64);
    EXPECT_EQ(player.y, 96);
    EXPECT_EQ(camera.x, 64);
    EXPECT_EQ(camera.y, 96);
    EXPECT_EQ(camera.zoom, 1.5);
    EXPECT_EQ(collActive[0], 1);
    EXPECT_EQ(currentMusic, 2);
    EXPECT_EQ(fake::callsNamed("alder_stop_music").at(0).args[0], MUSIC_MENU);
    EXPECT_EQ(fake::callsNamed("alder_play_music").at(0).args[0], MUSIC_GAME);
    EXPECT_EQ(played(SND_SELECT), 1);

    // A file removed after the list was built: the previous level stays and play starts.
    fake::state().files.erase("assets/levels/level2.txt");
    startLevel(1);
    EXPECT_EQ(game.currentLevel, 1);
    // Still LEVEL_A's width, although currentLevel has moved on to 1.
    EXPECT_EQ(levelInfo.width, 10);
    EXPECT_EQ(game.screen, PLAYING);
    // Indices outside the list load nothing.
    for (double bad : {-1.0, 7.0, std::nan("")}) {
        // NaN compares false with both bounds, so a check written as index < 0 || index >= count
        // would let it through.
        startLevel(bad);
        EXPECT_EQ(levelInfo.width, 10);
    }
}

}  // namespace
