// The credits: line heights, the star field, the roll with its fades, and the ways out.
#include "gameplay_fixture.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "credits.hpp"
#include "menus/menus.hpp"

using namespace aj;
using namespace aj_test;

namespace {

class CreditsTest : public GameTest {
protected:
    void SetUp() override {
        GameTest::SetUp();
        buildCredits();
        game.screen = CREDITS;
        // Leaving the credits sets the selection to 0, so starting from 1 makes that reset
        // visible.
        game.selection = 1;
    }
    int drawnTexts() { return fake::count("alder_draw_text"); }
};

TEST_F(CreditsTest, LineHeightsFollowTheStyleAndScale) {
    // Styles below 0 share the height of style 0, and styles above 4 that of style 4. Heights end
    // up as whole pixels: 36 * 1.2 = 43.2 becomes 43.
    const std::tuple<double, double, double> cases[] = {{0, 1, 24},   {1, 1, 50}, {2, 1, 40},  {3, 1, 36},  {4, 1, 28},
                                                        {3, 1.2, 43}, {7, 1, 28}, {-1, 1, 24}, {1, 1.2, 60}};
    for (auto [style, scale, height] : cases) EXPECT_EQ(getCreditsLineHeight(style, scale), height);
}

TEST_F(CreditsTest, TheFirstFrameShowsOnlyStarsAndBandsOnBlack) {
    drawCreditsScreen(0, DT, 800, 600);
    EXPECT_EQ(fake::state().calls[0].name, "alder_clear_background");
    EXPECT_EQ(fake::state().calls[0].args, (std::vector<double>{0, 0, 0, 255}));
    const auto rects = fake::callsNamed("alder_draw_rect");
    // The 60 stars are drawn before the 80 strips of the fade bands, so index 60 is the first
    // strip and 139 the last.
    ASSERT_EQ(rects.size(), 60u + 80u);
    EXPECT_EQ(rects[0].args, (std::vector<double>{std::fmod(3066.0, 800), 522, 1, 1, gc(255), gc(255), gc(255), 84}));
    EXPECT_EQ(rects[2].args[2], 2);   // every third star is 2 px
    EXPECT_EQ(rects[60].args[3], 2);  // band height floor(s + 1)
    EXPECT_EQ(rects[60].args[7], 255);
    EXPECT_EQ(rects[139].args[1], 600 - 40);
    // The first line starts 40 px below the bottom edge, and one frame of rolling at 40 px per
    // second doesn't bring it into view.
    EXPECT_EQ(drawnTexts(), 0);
    EXPECT_DOUBLE_EQ(creditsScroll, 40 * DT);
    EXPECT_EQ(game.screen, CREDITS);
}

TEST_F(CreditsTest, LinesRollUpCentredAndFadeAtTheEdges) {
    creditsScroll = 40;  // the first line's top is exactly at the bottom edge: drawn at alpha 0
    // A dt of 0 draws without rolling, so the scroll set above gives exact positions: the first
    // line's top is at 600 + 40 - 40 = 600.
    drawCreditsScreen(0, 0, 800, 600);
    auto texts = fake::callsNamed("alder_draw_text");
    ASSERT_GT(creditStyles.at(0), 0.5);  // the first line has text
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].args[1], 600);
    EXPECT_EQ(texts[0].args[6], 0);
    // Drops the calls of the first drawing, which would otherwise be counted with the second.
    fake::state().calls.clear();
    creditsScroll = 400;
    drawCreditsScreen(0, 0, 800, 600);
    texts = fake::callsNamed("alder_draw_text");
    ASSERT_FALSE(texts.empty());
    for (const fake::Call& t : texts) {
        // Half the font size per byte holds for ASCII only. In UTF-8 other characters take several
        // bytes, so lines containing them are left out of the centring check.
        const double width = t.text.size() * t.args[2] * 0.5;  // the fake's measure for ASCII
        if (std::none_of(t.text.begin(), t.text.end(),
                         [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; })) {
            EXPECT_EQ(t.args[0], floorf((800 - width) / 2)) << t.text;
        }
        EXPECT_GE(t.args[6], 0);
        EXPECT_LE(t.args[6], 255);
    }
    EXPECT_EQ(creditsScroll, 400);  // dt 0: the roll stands still
}

TEST_F(CreditsTest, KeysPadClicksTouchesAndTheEndOfTheRollLeave) {
    // One combination of input and platform, and whether it ends the credits. A click counts only
    // when neither the touch nor the TV flag is set; on a touch device an actual touch point is
    // needed.
    struct Way {
        const char* what;
        std::set<double> keys;
        double confirm, menu;
        bool click;
        double touchFlag, tvFlag;
        bool touchPoint;
        bool leaves;
    };
    const Way ways[] = {
        {"escape", {27}, 0, 0, false, 0, 0, false, true},    {"enter", {265}, 0, 0, false, 0, 0, false, true},
        {"space", {32}, 0, 0, false, 0, 0, false, true},     {"pad a", {}, 1, 0, false, 0, 0, false, true},
        {"pad menu", {}, 0, 1, false, 0, 0, false, true},    {"click", {}, 0, 0, true, 0, 0, false, true},
        {"click on tv", {}, 0, 0, true, 0, 1, false, false}, {"click on touch", {}, 0, 0, true, 1, 0, false, false},
        {"touch", {}, 0, 0, false, 1, 0, true, true},        {"nothing", {}, 0, 0, false, 0, 0, false, false},
    };
    for (const Way& w : ways) {
        // Run by hand for each row, because a way that leaves changes the screen and selection,
        // and its input would still be set for the next row.
        SetUp();
        input().keysPressed = w.keys;
        pad.confirm = w.confirm;
        pad.menuPressed = w.menu;
        if (w.click) input().mousePressed = {0};
        isTouch = w.touchFlag;
        isTV = w.tvFlag;
        if (w.touchPoint) input().touches = {{1, 1}};
        drawCreditsScreen(0, DT, 800, 600);
        EXPECT_EQ(game.screen, w.leaves ? TITLE : CREDITS) << w.what;
        EXPECT_EQ(game.selection, w.leaves ? 0 : 1) << w.what;
    }

    SetUp();
    // The roll's full length is the view height plus 40, the height of each line, and 300 px more.
    // Starting 0.1 px short lets this frame's step cross the end, when the last line is already
    // far above the top edge.
    double total = 600 + 40;
    for (double s : creditStyles) total += getCreditsLineHeight(s, 1);
    total += 300;
    creditsScroll = total - 0.1;
    drawCreditsScreen(0, DT, 800, 600);
    EXPECT_EQ(game.screen, TITLE);
    EXPECT_EQ(drawnTexts(), 0);  // the last frame shows stars and bands only
}

TEST_F(CreditsTest, AViewWithoutAUsableSizeDrawsOnlyTheBlackButKeepsRolling) {
    const double inf = std::numeric_limits<double>::infinity();
    // NaN is listed separately because it compares false with any number, so a plain test for
    // sizes of 0 or less would let it through.
    for (auto [w, h] : {std::pair{0.0, 600.0}, {800.0, 0.0}, {std::nan(""), 600.0}, {800.0, inf}}) {
        SetUp();
        // At this scroll a normal view shows text, so the missing text below is due to the size
        // alone.
        creditsScroll = 400;
        drawCreditsScreen(0, DT, w, h);
        EXPECT_EQ(fake::count("alder_clear_background"), 1);
        EXPECT_EQ(fake::count("alder_draw_rect"), 0);
        EXPECT_EQ(drawnTexts(), 0);
        EXPECT_GT(creditsScroll, 400);
        // Input still has to work without a usable size, or the player would be stuck on a black
        // screen until the roll ends.
        input().keysPressed = {27};
        drawCreditsScreen(0, DT, w, h);
        EXPECT_EQ(game.screen, TITLE);
    }
}

}  // namespace
