// HUD, touch controls, and the pause, game-over and level-complete screens with their input.
#include "gameplay_fixture.hpp"

#include <set>

#include "hud/hud.hpp"

using namespace aj;
using namespace aj_test;

namespace {

class HudTest : public GameTest {};

TEST_F(HudTest, TheHudShowsHeartsCoinsGemsAndLivesAtTheLayoutScale) {
    player.health = 1;
    drawHUD(800, 600);
    auto quads = fake::callsNamed("alder_draw_texture_pro");
    ASSERT_EQ(quads.size(), 4u);  // three hearts and the coin icon, no gem group
    // Hearts are 32 wide with a gap of 4, so they start 36 apart.
    const double heartX[] = {10, 46, 82};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(quads[i].args[0], ATLAS);
        EXPECT_EQ(quads[i].args[1], i == 0 ? 0 : 16);  // one full heart, two empty
        EXPECT_EQ(quads[i].args[5], heartX[i]);
        EXPECT_EQ(quads[i].args[6], 10);
        EXPECT_EQ(quads[i].args[7], 32);
    }
    const std::vector<double> coin = {ATLAS, 32, 96, 16, 16, 130, 14, 24, 24, 0, 0, 0, 255, 255, 255, 255};
    EXPECT_EQ(quads[3].args, coin);
    ASSERT_NE(drawnText("x0"), nullptr);
    EXPECT_EQ(drawnText("x0")->args, (std::vector<double>{158, 16, 22, gc(255), gc(255), gc(255), 255}));
    ASSERT_NE(drawnText("Lives: 3"), nullptr);
    // The line starts a fixed 120 from the right edge, whatever its length; at scale 0.75 below
    // that is 90, which gives 710.
    EXPECT_EQ(drawnText("Lives: 3")->args[0], 680);
    EXPECT_EQ(drawnText("Lives: 3")->args[2], 20);

    fake::state().calls.clear();
    uiScale = 0.75;
    // More health than there are hearts still draws three, all of them full.
    player.health = 5;
    player.gems = 1;
    // Coins are kept as a double, yet the counter has to read "x12" without a decimal part.
    player.coins = 12.0;
    lang = 1;
    player.lives = 2;
    drawHUD(800, 600);
    quads = fake::callsNamed("alder_draw_texture_pro");
    ASSERT_EQ(quads.size(), 5u);
    // The second heart is at 46 * 0.75 = 34.5, floored to 34.
    EXPECT_EQ(quads[1].args[5], 34);
    EXPECT_EQ(quads[2].args[1], 0);  // health 5: all full
    EXPECT_EQ(quads[2].args[7], 24);
    EXPECT_EQ(quads[4].args[1], 64);  // the gem icon keeps 32 x 32
    EXPECT_EQ(quads[4].args[5], 165);
    EXPECT_EQ(quads[4].args[7], 32);
    EXPECT_NE(drawnText("x12"), nullptr);
    ASSERT_NE(drawnText("x1"), nullptr);
    EXPECT_EQ(drawnText("x1")->args[0], 190);
    ASSERT_NE(drawnText("Leben: 2"), nullptr);
    EXPECT_EQ(drawnText("Leben: 2")->args[0], 710);
}

TEST_F(HudTest, TouchControlsAreDrawnOnlyOnTouchPlatformsWithACappedScale) {
    drawTouchControls(800, 600);
    EXPECT_TRUE(fake::state().calls.empty());

    isTouch = 1;
    touch.stickX = 0.5;
    touch.stickY = -0.5;
    // The held button is drawn with alpha 80; the second half, with the touch state cleared,
    // expects 40.
    touch.jumpHeld = 1;
    drawTouchControls(800, 600);
    const auto circles = fake::callsNamed("alder_draw_circle");
    ASSERT_EQ(circles.size(), 3u);
    EXPECT_EQ(circles[0].args, (std::vector<double>{180, 400, 70, gc(255), gc(255), gc(255), 30}));
    // The knob moves by the stick value times 0.8 of the radius: 180 + 70 * 0.5 * 0.8 = 208, and
    // likewise 400 - 28 = 372.
    EXPECT_EQ(circles[1].args[0], 208);
    EXPECT_EQ(circles[1].args[1], 372);
    EXPECT_EQ(circles[2].args[0], 640);
    EXPECT_EQ(circles[2].args[6], 80);
    const auto rects = fake::callsNamed("alder_draw_rect");
    ASSERT_EQ(rects.size(), 3u);
    EXPECT_EQ(rects[0].args[0], 707);
    EXPECT_EQ(rects[0].args[2], 66);
    EXPECT_EQ(rects[1].args[0], 734);
    EXPECT_EQ(rects[2].args[0], 742);
    ASSERT_NE(drawnText("Jump"), nullptr);
    EXPECT_EQ(drawnText("Jump")->args[0], 620);
    EXPECT_EQ(drawnText("Jump")->args[1], 412);

    fake::state().calls.clear();
    // The controls stop growing at scale 2: the radius is 70 * 2 = 140 instead of 210, and the
    // square starts at 1800 - 93 * 2 = 1614.
    uiScale = 3;
    touch = {};
    drawTouchControls(1800, 1800);
    EXPECT_EQ(fake::callsNamed("alder_draw_circle")[0].args[2], 140);
    EXPECT_EQ(fake::callsNamed("alder_draw_circle")[2].args[6], 40);
    EXPECT_EQ(fake::callsNamed("alder_draw_rect")[0].args[0], 1614);
}

TEST_F(HudTest, ThePauseOverlayDimsAndHighlightsTheButtonUnderTheMouse) {
    input().mouseX = 640;  // the Resume box's right edge counts as inside
    input().mouseY = 300;
    drawPauseScreen(800, 600);
    const auto rects = fake::callsNamed("alder_draw_rect");
    ASSERT_EQ(rects.size(), 3u);
    EXPECT_EQ(rects[0].args, (std::vector<double>{0, 0, 800, 600, gc(0), gc(0), gc(0), 150}));
    // Alpha 55 marks the box under the mouse, against 22 for the other one. The labels differ in
    // the same way, 255 against 210.
    EXPECT_EQ(rects[1].args, (std::vector<double>{160, 280, 480, 40, gc(255), gc(255), gc(255), 55}));
    EXPECT_EQ(rects[2].args[1], 330);
    EXPECT_EQ(rects[2].args[7], 22);
    ASSERT_NE(drawnText("PAUSED"), nullptr);
    EXPECT_EQ(drawnText("PAUSED")->args[0], (800 - 6 * 24) / 2);
    EXPECT_EQ(drawnText("PAUSED")->args[1], 220);
    EXPECT_EQ(drawnText("Resume")->args[6], 255);
    EXPECT_EQ(drawnText("Quit to Menu")->args[6], 210);
    EXPECT_NE(drawnText("Click a button, or ESC to Resume / Q to Quit"), nullptr);

    fake::state().calls.clear();
    isTV = 1;
    drawPauseScreen(800, 600);
    EXPECT_EQ(fake::count("alder_draw_rect"), 1);  // no boxes on a TV
    // The mouse is still over Resume, but without boxes the label is no longer highlighted.
    EXPECT_EQ(drawnText("Resume")->args[6], 210);
    EXPECT_NE(drawnText("A to Resume, Menu to Quit"), nullptr);
}

TEST_F(HudTest, WithALanguageFontTextsAreMeasuredAndDrawnInIt) {
    lang = 5;
    // The 3 is what the recorded measure and draw calls carry as their first argument, which shows
    // that this font was used.
    langFont = {3, 1};
    drawGameOver(800, 600);
    const auto measured = fake::callsNamed("alder_measure_text_ex");
    // Title, coin line and hint. The plain measure and draw calls must stay at zero, since mixing
    // the two would centre a text by the widths of another font.
    ASSERT_EQ(measured.size(), 3u);
    EXPECT_EQ(measured[0].args, (std::vector<double>{3, 48, 0}));
    EXPECT_EQ(fake::count("alder_measure_text"), 0);
    const auto drawn = fake::callsNamed("alder_draw_text_ex");
    ASSERT_EQ(drawn.size(), 3u);
    EXPECT_EQ(drawn[0].args[0], 3);
    EXPECT_EQ(drawn[0].args[1], floorf((800 - 7 * (48 * 0.5)) / 2));  // seven characters
    EXPECT_EQ(fake::count("alder_draw_text"), 0);
}

// One row of input with the screen it must lead to. The mouse position matters in the rows that
// click, and the text names the row when a check fails.
struct PauseCase {
    const char* what;
    std::set<double> keys;
    double confirm, menu;
    bool click;
    double mx, my;
    double screen;
};

TEST_F(HudTest, PauseInputResumesOrQuitsAndTheLastCheckWins) {
    // Resume is checked before quit, so rows that trigger both end on the title. A click on a
    // box's edge counts: (160, 280) is the corner of Resume, and y = 370 is the lower edge of
    // Quit. At y = 325 the click falls into the gap between the boxes.
    const PauseCase cases[] = {
        {"escape", {27}, 0, 0, false, 0, 0, PLAYING},
        {"q", {81}, 0, 0, false, 0, 0, TITLE},
        {"escape and q", {27, 81}, 0, 0, false, 0, 0, TITLE},
        {"pad confirm", {}, 1, 0, false, 0, 0, PLAYING},
        {"pad menu", {}, 0, 1, false, 0, 0, TITLE},
        {"click resume edge", {}, 0, 0, true, 160, 280, PLAYING},
        {"click quit", {}, 0, 0, true, 400, 350, TITLE},
        {"click outside", {}, 0, 0, true, 400, 325, PAUSED},
        {"escape and click quit", {27}, 0, 0, true, 400, 370, TITLE},
    };
    for (const PauseCase& k : cases) {
        // Starts over for each row; otherwise keys, clicks and music calls of the row before would
        // still be there.
        SetUp();
        game.screen = PAUSED;
        // Selection and music start at values that quitting has to change, so a quit that forgets
        // one of them is noticed, as is a resume that switches the music.
        game.selection = 1;
        currentMusic = 2;
        input().keysPressed = k.keys;
        pad.confirm = k.confirm;
        pad.menuPressed = k.menu;
        if (k.click) input().mousePressed = {0};
        input().mouseX = k.mx;
        input().mouseY = k.my;
        updatePauseScreen(800, 600);
        EXPECT_EQ(game.screen, k.screen) << k.what;
        if (k.screen == TITLE) {
            EXPECT_EQ(game.selection, 0) << k.what;
            EXPECT_EQ(currentMusic, 1) << k.what;
            EXPECT_EQ(fake::callsNamed("alder_stop_music").at(0).args[0], MUSIC_GAME) << k.what;
            EXPECT_EQ(fake::callsNamed("alder_play_music").at(0).args[0], MUSIC_MENU) << k.what;
        } else {
            EXPECT_EQ(currentMusic, 2) << k.what;
        }
    }
}

TEST_F(HudTest, PauseTouchBandsAreStrictAndClicksAreIgnoredOnTouch) {
    isTouch = 1;
    game.screen = PAUSED;
    // A click in the middle of Resume that would resume with a mouse; here it stays set while the
    // touches alone decide.
    input().mousePressed = {0};
    input().mouseX = 400;
    input().mouseY = 300;
    // The first point lies on the top edge and the second on the left edge. A mouse click there
    // would count, but touches have to be strictly inside.
    input().touches = {{400, 280}, {160, 300}};  // on the band's edges: nothing
    updatePauseScreen(800, 600);
    EXPECT_EQ(game.screen, PAUSED);
    input().touches = {{400, 300}};
    updatePauseScreen(800, 600);
    EXPECT_EQ(game.screen, PLAYING);
    game.screen = PAUSED;
    input().touches = {{400, 369}};
    updatePauseScreen(800, 600);
    EXPECT_EQ(game.screen, TITLE);
}

TEST_F(HudTest, GameOverPaintsItsOwnScreenAndEnterReturnsToTheLevelSelect) {
    player.coins = 7;
    drawGameOver(800, 600);
    const auto rects = fake::callsNamed("alder_draw_rect");
    ASSERT_EQ(rects.size(), 21u);  // sky bands, then the veil
    // The sky has to come before any text, as it covers the whole window and would paint over it.
    EXPECT_EQ(fake::state().calls[0].name, "alder_draw_rect");
    EXPECT_EQ(rects[20].args, (std::vector<double>{0, 0, 800, 600, gc(0), gc(0), gc(30), 120}));
    ASSERT_NE(drawnText("GAME OVER"), nullptr);
    // Nine characters of 24 are 216 wide, and (800 - 216) / 2 = 292.
    EXPECT_EQ(drawnText("GAME OVER")->args, (std::vector<double>{292, 200, 48, gc(230), gc(60), gc(60), 255}));
    ASSERT_NE(drawnText("Coins: 7"), nullptr);
    EXPECT_EQ(drawnText("Coins: 7")->args[1], 280);
    ASSERT_NE(drawnText("Press ENTER to continue"), nullptr);
    EXPECT_EQ(drawnText("Press ENTER to continue")->args[1], 360);

    game.screen = GAME_OVER;
    game.currentLevel = 2;
    player.lives = 0;
    currentMusic = 2;
    // A key still down from play must not skip the screen, so the confirm looks at new presses and
    // ignores the held set.
    input().keysDown = {265};  // held since before the screen: no confirm
    updateGameOver();
    EXPECT_EQ(game.screen, GAME_OVER);
    input().keysPressed = {265};
    updateGameOver();
    EXPECT_EQ(game.screen, LEVEL_SELECT);
    EXPECT_EQ(game.selection, 2);
    // The lives are refilled from 0 for the next try, while the coins stay as they were.
    EXPECT_EQ(player.lives, 3);
    EXPECT_EQ(currentMusic, 1);
    EXPECT_EQ(player.coins, 7);

    // On a touch platform any touch point confirms, and the hint says so.
    SetUp();
    isTouch = 1;
    game.screen = GAME_OVER;
    drawGameOver(800, 600);
    EXPECT_NE(drawnText("Tap to continue"), nullptr);
    input().touches = {{5, 5}};
    updateGameOver();
    EXPECT_EQ(game.screen, LEVEL_SELECT);
}

TEST_F(HudTest, LevelCompleteShowsTheCountsAndContinuesToTheNextLevel) {
    player.coins = 3;
    drawLevelCompleteScreen(0, 800, 600);
    // The first rectangle is already the veil, so unlike the game-over screen this one paints no
    // sky and leaves the level visible behind it.
    EXPECT_EQ(fake::callsNamed("alder_draw_rect").at(0).args[7], 150);
    ASSERT_NE(drawnText("LEVEL COMPLETE!"), nullptr);
    EXPECT_EQ(drawnText("LEVEL COMPLETE!")->args[1], 180);
    EXPECT_EQ(drawnText("LEVEL COMPLETE!")->args[2], 42);
    EXPECT_NE(drawnText("Coins: 3"), nullptr);
    // A null result means the line was never drawn: with no gems it is left out instead of showing
    // a zero.
    EXPECT_EQ(drawnText("Gems: 0"), nullptr);
    ASSERT_NE(drawnText("Press ENTER to continue"), nullptr);
    EXPECT_EQ(drawnText("Press ENTER to continue")->args[0], 285);  // centred: (800 - 230) / 2
    EXPECT_EQ(drawnText("Press ENTER to continue")->args[1], 380);

    fake::state().calls.clear();
    player.gems = 2;
    uiScale = 1.28;
    drawLevelCompleteScreen(0, 1024, 768);
    ASSERT_NE(drawnText("Gems: 2"), nullptr);
    EXPECT_EQ(drawnText("Gems: 2")->args[1], 384);
    EXPECT_EQ(drawnText("LEVEL COMPLETE!")->args[2], 53);
    EXPECT_EQ(drawnText("Press ENTER to continue")->args[2], 25);

    game.screen = LEVEL_COMPLETE;
    game.levelCount = 3;
    // With three levels, finishing level 0 selects level 1, while finishing level 2, the last one,
    // wraps round to 0.
    for (auto [current, next] : {std::pair{0.0, 1.0}, {2.0, 0.0}}) {
        game.screen = LEVEL_COMPLETE;
        game.currentLevel = current;
        input().keysPressed = {};
        pad.confirm = 0;
        updateLevelComplete();
        // Without a confirm the screen has to stay; the second update then differs by the pad
        // button alone.
        EXPECT_EQ(game.screen, LEVEL_COMPLETE);
        pad.confirm = 1;
        updateLevelComplete();
        EXPECT_EQ(game.screen, LEVEL_SELECT);
        EXPECT_EQ(game.selection, next);
        // Only the selection moves on. The current level keeps its value while the level select is
        // shown.
        EXPECT_EQ(game.currentLevel, current);
        EXPECT_EQ(currentMusic, 1);
    }
}

}  // namespace
