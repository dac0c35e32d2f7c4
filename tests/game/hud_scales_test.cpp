// The in-play screens laid out at other window sizes: every size and position is the scaled
// constant floored once, so windows whose scale is not whole expose a wrong rounding.
#include "gameplay_fixture.hpp"

#include "hud/hud.hpp"

using namespace aj;
using namespace aj_test;

namespace {

// Sets uiScale by hand next to a matching window size, so a layout can be checked without the code
// that works out the scale.
class HudScaleTest : public GameTest {
protected:
    // Expects the text to be drawn at (x, y) with size `size`; x < 0 means "centred".
    void expectText(const std::string& s, double sw, double x, double y, double size) {
        // The null check leaves this helper but not the calling test, so one missing text does not
        // hide the checks of the others.
        const fake::Call* c = drawnText(s);
        ASSERT_NE(c, nullptr) << s;
        // Text is measured at half its size per character: "PAUSED" at 48 is 6 * 24 = 144 wide and
        // starts at (800 - 144) / 2 = 328.
        const double want = x < 0 ? floorf((sw - s.size() * size * 0.5) / 2) : x;
        EXPECT_EQ(c->args[0], want) << s;
        EXPECT_EQ(c->args[1], y) << s;
        EXPECT_EQ(c->args[2], size) << s;
    }
};

// Window width, height and scale, followed by the floored results expected for them.
struct PauseLayout {
    double sw, sh, s;
    double title, titleY, boxX, boxW, boxH, resumeY, quitY, label, resumeLabelY, quitLabelY, hint, hintY;
};

TEST_F(HudScaleTest, PauseOverlayAtThreeWindowSizes) {
    // Heights and text sizes follow the scale: 48 * 1.8 = 86.4 becomes 86. The boxes' left edge
    // and width follow the window instead, at 0.2 and 0.6 of it: 384 and 1152 for 1920.
    const PauseLayout cases[] = {
        {800, 600, 1, 48, 220, 160, 480, 40, 280, 330, 28, 290, 340, 16, 400},
        {1920, 1080, 1.8, 86, 396, 384, 1152, 72, 504, 594, 50, 522, 612, 28, 720},
        {1280, 720, 1.2, 57, 264, 256, 768, 48, 336, 396, 33, 348, 408, 19, 480},
    };
    for (const PauseLayout& k : cases) {
        SCOPED_TRACE(k.sw);
        fake::state().calls.clear();
        uiScale = k.s;
        input().mouseX = -100;  // hovering nothing
        drawPauseScreen(k.sw, k.sh);
        const auto rects = fake::callsNamed("alder_draw_rect");
        // The veil comes first, then the Resume box, then the Quit box. With the mouse outside,
        // both boxes have the faint alpha of 22.
        ASSERT_EQ(rects.size(), 3u);
        EXPECT_EQ(rects[1].args,
                  (std::vector<double>{k.boxX, k.resumeY, k.boxW, k.boxH, gc(255), gc(255), gc(255), 22}));
        EXPECT_EQ(rects[2].args[1], k.quitY);
        expectText("PAUSED", k.sw, -1, k.titleY, k.title);
        expectText("Resume", k.sw, -1, k.resumeLabelY, k.label);
        expectText("Quit to Menu", k.sw, -1, k.quitLabelY, k.label);
        expectText("Click a button, or ESC to Resume / Q to Quit", k.sw, -1, k.hintY, k.hint);

        // The touch bands use the unfloored scaled bounds, open at both ends.
        isTouch = 1;
        for (auto [ty, want] : {std::pair{280 * k.s, PAUSED},
                                {280 * k.s + 0.5, PLAYING},
                                {325 * k.s, PAUSED},
                                {370 * k.s - 0.5, TITLE},
                                {370 * k.s, PAUSED}}) {
            // Set again for each point, because a hit in the round before has already left the
            // pause screen.
            game.screen = PAUSED;
            input().touches = {{k.sw / 2, ty}};
            updatePauseScreen(k.sw, k.sh);
            EXPECT_EQ(game.screen, want) << ty;
        }
        // Back to mouse mode, as the next window size draws and expects the keyboard hint.
        isTouch = 0;
        input().touches.clear();
    }
}

TEST_F(HudScaleTest, GameOverAndLevelCompleteFloorTheirScaledRows) {
    uiScale = 1.2;
    player.coins = 4;
    drawGameOver(1280, 720);
    // 200 * 1.2 is exactly 240, but 48 * 1.2 = 57.6 has to come out as 57; rounding to nearest
    // would give 58.
    expectText("GAME OVER", 1280, -1, 240, 57);
    expectText("Coins: 4", 1280, -1, 336, 28);
    expectText("Press ENTER to continue", 1280, -1, 432, 24);

    struct Complete {
        double sw, sh, s, title, titleY, line, coinsY, gemsY, hint, hintY;
    };
    // The third row has a scale of about 1.7067, which puts nearly all values between whole
    // numbers: 42 gives 71.68 and so 71, 24 gives 40.96 and so 40, 260 gives 443.7 and so 443.
    const Complete cases[] = {
        {800, 600, 1, 42, 180, 24, 260, 300, 20, 380},
        {1024, 768, 1.28, 53, 230, 30, 332, 384, 25, 486},
        {1280, 1024, 1024.0 / 600, 71, 307, 40, 443, 512, 34, 648},
        {1920, 1080, 1.8, 75, 324, 43, 468, 540, 36, 684},
    };
    // Without a gem the gem line is not drawn at all, and its check would find no text. The coins
    // are still the 4 set above.
    player.gems = 1;
    for (const Complete& k : cases) {
        SCOPED_TRACE(k.sw);
        uiScale = k.s;
        isTouch = 0;
        fake::state().calls.clear();
        drawLevelCompleteScreen(0, k.sw, k.sh);
        expectText("LEVEL COMPLETE!", k.sw, -1, k.titleY, k.title);
        expectText("Coins: 4", k.sw, -1, k.coinsY, k.line);
        expectText("Gems: 1", k.sw, -1, k.gemsY, k.line);
        // The keyboard hint scales and centres like the touch hint, below the count lines.
        expectText("Press ENTER to continue", k.sw, -1, k.hintY, k.hint);
        EXPECT_GT(k.hintY, k.gemsY + k.line);
        isTouch = 1;
        fake::state().calls.clear();
        drawLevelCompleteScreen(0, k.sw, k.sh);
        expectText("Tap to continue", k.sw, -1, k.hintY, k.hint);
    }
}

TEST_F(HudScaleTest, TouchControlsAtAScaleThatIsNotWhole) {
    isTouch = 1;
    uiScale = 1.8;
    // One direction is positive and the other negative, because flooring and cutting off the
    // fraction differ just below zero: -50.4 has to move the knob by 51, not 50.
    touch.stickX = 1;
    touch.stickY = -0.5;
    drawTouchControls(1920, 1080);
    const auto circles = fake::callsNamed("alder_draw_circle");
    ASSERT_EQ(circles.size(), 3u);
    // Base circle, knob and jump button in drawing order. The base radius is 70 * 1.8 = 126, and
    // the jump button's centre is 160 * 1.8 = 288 from the right edge.
    EXPECT_EQ(circles[0].args[0], 324);
    EXPECT_EQ(circles[0].args[1], 720);
    EXPECT_EQ(circles[0].args[2], 126);
    EXPECT_EQ(circles[1].args[0], 324 + 100);  // floor(126 * 1 * 0.8)
    EXPECT_EQ(circles[1].args[1], 720 - 51);   // floor(126 * -0.5 * 0.8) = floor(-50.4)
    EXPECT_EQ(circles[1].args[2], 36);
    EXPECT_EQ((std::vector<double>{circles[2].args[0], circles[2].args[1], circles[2].args[2]}),
              (std::vector<double>{1632, 756, 108}));
    expectText("Jump", 1920, 1596, 742, 28);
    const auto rects = fake::callsNamed("alder_draw_rect");
    ASSERT_EQ(rects.size(), 3u);
    EXPECT_EQ((std::vector<double>{rects[0].args[0], rects[0].args[1], rects[0].args[2], rects[0].args[3]}),
              (std::vector<double>{1753, 49, 118, 118}));
    EXPECT_EQ((std::vector<double>{rects[1].args[0], rects[1].args[1], rects[1].args[2], rects[1].args[3]}),
              (std::vector<double>{1802, 94, 7, 28}));
    EXPECT_EQ(rects[2].args[0], 1815);
}

}  // namespace
