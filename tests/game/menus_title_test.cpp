// The title screen: its picture and its input from keys, pad, crown, touch and mouse.
#include "gameplay_fixture.hpp"

#include <set>

#include "menus/menus.hpp"

using namespace aj;
using namespace aj_test;

namespace {

// Runs the title screen one update or one draw at a time and checks the selection, the screen it
// leads to and the logged calls. Within an update the selection moves first and activation
// follows, so a step and a confirm in the same frame act on the new entry. Entry 0 leads to the
// level select and entry 1 to the credits. Platform flags decide which of mouse, touch and crown
// are read, so the tests set them before the update.
class TitleTest : public GameTest {
protected:
    void frame(std::set<double> pressed) {
        input().keysPressed = std::move(pressed);
        updateTitleScreen(800, 600);
    }
};

TEST_F(TitleTest, TheTitleShowsTheGameNameTheEntriesAndThePulsingSelection) {
    drawTitleScreen(0, 800, 600);
    EXPECT_EQ(fake::count("alder_draw_rect"), 21);  // sky and veil
    EXPECT_EQ(fake::count("alder_draw_triangle"), 14);
    ASSERT_NE(drawnText("ALDER JUMP"), nullptr);
    EXPECT_EQ(drawnText("ALDER JUMP")->args[0], 250);
    EXPECT_EQ(drawnText("ALDER JUMP")->args[1], 120);
    ASSERT_NE(drawnText("> Play Game <"), nullptr);
    // The fake measures a character as half the font size: 13 * 15 = 195, and (800 - 195) / 2 =
    // 302.5 is floored to 302.
    EXPECT_EQ(drawnText("> Play Game <")->args, (std::vector<double>{302, 300, 30, gc(255), gc(255), gc(100), 178}));
    ASSERT_NE(drawnText("Info"), nullptr);
    EXPECT_EQ(drawnText("Info")->args[1], 350);
    EXPECT_EQ(drawnText("Info")->args[6], 200);
    ASSERT_NE(drawnText("Arrow Keys / WASD to move, SPACE to jump"), nullptr);
    EXPECT_EQ(drawnText("Arrow Keys / WASD to move, SPACE to jump")->args[1], 540);

    fake::state().calls.clear();
    game.selection = 2;  // outside the menu: both plain
    isTouch = 1;
    drawTitleScreen(0, 800, 600);
    EXPECT_NE(drawnText("Play Game"), nullptr);
    EXPECT_NE(drawnText("Info"), nullptr);
    EXPECT_NE(drawnText("Tap Play to begin"), nullptr);
}

TEST_F(TitleTest, KeysAndTheStickMoveTheSelectionWithWrapAndSound) {
    frame({257});
    EXPECT_EQ(game.selection, 1);
    frame({83});
    EXPECT_EQ(game.selection, 0);
    frame({256});
    EXPECT_EQ(game.selection, 1);
    // Down wraps from 1 to 0, then up wraps from 0 to 1. Each step plays its own sound, which
    // brings the total to 5.
    frame({257, 256});  // down and up in one frame: back where it was, two sounds
    EXPECT_EQ(game.selection, 1);
    EXPECT_EQ(played(SND_SELECT), 5);
    // Clears the keys, because the direct calls below would otherwise see the last set again.
    frame({});
    pad.down = 1;
    pad.downLast = 0;
    updateTitleScreen(800, 600);
    EXPECT_EQ(game.selection, 0);
    pad.downLast = 1;  // still held: no further step
    updateTitleScreen(800, 600);
    EXPECT_EQ(game.selection, 0);
}

TEST_F(TitleTest, PlayDiscoversTheLevelsAndInfoOpensTheCredits) {
    fake::state().files["assets/levels/level1.txt"] = "w:2\nh:2\n";
    fake::state().files["assets/levels/level2.txt"] = "w:2\nh:2\n";
    frame({265});
    EXPECT_EQ(game.screen, LEVEL_SELECT);
    EXPECT_EQ(game.selection, 0);
    EXPECT_EQ(game.levelCount, 2);
    EXPECT_EQ(levelLabels.at(1), "Level 2");

    game.screen = TITLE;
    creditsScroll = 55;
    frame({257, 32});  // the step runs first, so Info is activated
    EXPECT_EQ(game.screen, CREDITS);
    // Opening the credits rewinds them, so the old 55 does not carry over.
    EXPECT_EQ(creditsScroll, 0);
}

TEST_F(TitleTest, TheMouseHoversAndClicksTheButtonRows) {
    input().mouseX = 400;
    input().mouseY = 341;
    updateTitleScreen(800, 600);
    EXPECT_EQ(game.selection, 1);
    // The rows are open at their shared edge of 340, so neither is hit and the selection keeps its
    // value.
    input().mouseY = 340;  // between the two rows at this scale
    updateTitleScreen(800, 600);
    EXPECT_EQ(game.selection, 1);
    input().mouseX = 80;  // the side bounds are open
    input().mouseY = 339;
    // The button stays pressed for both updates. At x 80 the press misses, and one pixel further
    // in it starts Play.
    input().mousePressed = {0};
    updateTitleScreen(800, 600);
    EXPECT_EQ(game.screen, TITLE);
    input().mouseX = 81;
    updateTitleScreen(800, 600);
    EXPECT_EQ(game.screen, LEVEL_SELECT);
}

TEST_F(TitleTest, CrownTouchAndTvFollowTheirPlatformFlags) {
    crownState.accumulator = 0.9;
    updateTitleScreen(800, 600);
    EXPECT_EQ(game.selection, 0);  // no watch: the crown is not read

    isWatch = 1;
    crownState.accumulator = 0.35;
    updateTitleScreen(800, 600);
    EXPECT_EQ(game.selection, 0);
    // One step however far past the threshold: a second step would wrap back to 0.
    crownState.accumulator = 0.9;
    updateTitleScreen(800, 600);
    EXPECT_EQ(game.selection, 1);
    EXPECT_EQ(crownState.accumulator, 0);
    touch.jumpPressed = 1;  // a watch tap activates
    updateTitleScreen(800, 600);
    EXPECT_EQ(game.screen, CREDITS);

    // Starts afresh, since the watch flag, the tap and the selection would otherwise leak into the
    // touch part.
    SetUp();
    isTouch = 1;
    input().mouseX = 400;  // ignored on touch
    input().mouseY = 341;
    input().touches = {{400, 345}};
    updateTitleScreen(800, 600);
    EXPECT_EQ(game.screen, CREDITS);
    EXPECT_EQ(game.selection, 1);

    SetUp();
    isTV = 1;
    input().mouseX = 400;
    input().mouseY = 341;
    // On a TV neither the hover nor the press over Info has any effect.
    input().mousePressed = {0};
    updateTitleScreen(800, 600);
    EXPECT_EQ(game.selection, 0);
    EXPECT_EQ(game.screen, TITLE);
}

}  // namespace
