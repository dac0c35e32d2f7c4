// The menus at window sizes whose layout scale is not whole: row tops floored once from the
// scaled sum, hit rectangles strict or inclusive at their edges, touch bands unfloored.
#include "gameplay_fixture.hpp"

#include "menus/menus.hpp"

using namespace aj;
using namespace aj_test;

namespace {

constexpr double NONE = 9;  // a selection no hover writes

class MenusScaleTest : public GameTest {
protected:
    void expectAt(const std::string& s, double y, double size) {
        const fake::Call* c = drawnText(s);
        ASSERT_NE(c, nullptr) << s;
        EXPECT_EQ(c->args[1], y) << s;
        EXPECT_EQ(c->args[2], size) << s;
    }
};

TEST_F(MenusScaleTest, TitleRowsAtScale1Point4AreFlooredFromTheScaledSum) {
    uiScale = 1.4;
    drawTitleScreen(0, 600, 600);
    expectAt("ALDER JUMP", 168, 84);
    expectAt("> Play Game <", 420, 42);
    expectAt("Info", 489, 42);  // 350 x 1.4 is just under 490
    expectAt("Arrow Keys / WASD to move, SPACE to jump", 516, 22);
}

struct TitleHit {
    double sw, sh, s, x, y, selection;
};

TEST_F(MenusScaleTest, TitleButtonRectanglesAreOpenAtEveryEdge) {
    const TitleHit cases[] = {
        {800, 600, 1, 400, 290, NONE},    {800, 600, 1, 400, 290.5, 0},     {800, 600, 1, 400, 340, NONE},
        {800, 600, 1, 400, 340.5, 1},     {800, 600, 1, 400, 390, NONE},    {800, 600, 1, 720, 300, NONE},
        {1280, 720, 1.2, 640, 350, NONE}, {1280, 720, 1.2, 640, 351, 0},    {1280, 720, 1.2, 640, 409, NONE},
        {1280, 720, 1.2, 640, 467, 1},    {1280, 720, 1.2, 128, 360, NONE}, {1280, 720, 1.2, 129, 360, 0},
        {640, 480, 0.8, 320, 230, NONE},  {640, 480, 0.8, 320, 231, 0},     {640, 480, 0.8, 320, 271, 1},
        {640, 480, 0.8, 320, 312, NONE},  {800, 300, 0.5, 400, 141, 0},     {800, 300, 0.5, 400, 167, 1},
        {800, 300, 0.5, 400, 195, NONE},
    };
    for (const TitleHit& k : cases) {
        uiScale = k.s;
        game.selection = NONE;
        input().mouseX = k.x;
        input().mouseY = k.y;
        updateTitleScreen(k.sw, k.sh);
        EXPECT_EQ(game.selection, k.selection) << k.sw << " at " << k.x << "," << k.y;
    }
    // A press in the band where the two rectangles overlap runs Play and then Info.
    uiScale = 0.8;
    game.selection = 0;
    input().mouseX = 320;
    input().mouseY = 271;
    input().mousePressed = {0};
    updateTitleScreen(640, 480);
    EXPECT_EQ(game.screen, CREDITS);
    EXPECT_EQ(game.selection, 1);
    EXPECT_EQ(played(SND_SELECT), 2);
}

TEST_F(MenusScaleTest, LevelSelectRowsMouseAndTouchAt1280By720) {
    for (int i = 0; i < 12; ++i) {
        levelLabels.push_back("Level " + std::to_string(i + 1));
        levelPaths.push_back("missing");
    }
    game.levelCount = 12;
    game.screen = LEVEL_SELECT;
    uiScale = 1.2;
    game.selection = 3;
    drawLevelSelect(0, 1280, 720);
    for (int i = 0; i <= 10; ++i) {
        const std::string label = (i == 3 ? "> Level " : "Level ") + std::to_string(i + 1);
        ASSERT_NE(drawnText(label), nullptr) << label;
        EXPECT_EQ(drawnText(label)->args[1], 120 + 48 * i);
        EXPECT_EQ(drawnText(label)->args[0], i == 3 ? 120 : 144);
        EXPECT_EQ(drawnText(label)->args[2], 28);
    }
    EXPECT_EQ(drawnText("Level 12"), nullptr);  // its top 648 is below the limit 624
    expectAt("SELECT LEVEL", 48, 43);
    const auto bar = fake::callsNamed("alder_draw_rect").at(22);  // sky, veil, Back, then the bar
    EXPECT_EQ(bar.args, (std::vector<double>{96, 120 + 48 * 3 - 4, 1088, 43, gc(255), gc(255), gc(255), 30}));

    // Mouse rows are inclusive: row 0 spans x 96..1184 and y 116..159, row 1 begins at 164.
    const std::tuple<double, double, double> mouse[] = {
        {400, 116, 0}, {400, 115, NONE}, {400, 159, 0},  {400, 160, NONE},  {400, 164, 1},
        {96, 130, 0},  {95, 130, NONE},  {1184, 130, 0}, {1185, 130, NONE},
    };
    for (auto [x, y, want] : mouse) {
        game.selection = NONE;
        input().mouseX = x;
        input().mouseY = y;
        updateLevelSelect(1280, 720);
        EXPECT_EQ(game.selection, want) << x << "," << y;
        EXPECT_EQ(game.screen, LEVEL_SELECT);
    }

    // Touch bands are open and unfloored: row 0 is 115.2 < y < 163.2 and 48 < x < 1232.
    isTouch = 1;
    const std::tuple<double, double, double> touches[] = {
        {600, 115, -1},  {600, 115.5, 0}, {600, 163, 0},   {600, 163.5, 1},
        {47.5, 130, -1}, {48.5, 130, 0},  {1232, 130, -1}, {600, 660, 11},  // row 11 is not drawn but still touchable
    };
    for (auto [x, y, level] : touches) {
        game.screen = LEVEL_SELECT;
        game.currentLevel = -1;
        input().touches = {{x, y}};
        updateLevelSelect(1280, 720);
        EXPECT_EQ(game.currentLevel, level) << x << "," << y;
        EXPECT_EQ(game.screen, level < 0 ? LEVEL_SELECT : PLAYING) << x << "," << y;
    }
}

TEST_F(MenusScaleTest, CreditLinesAtScale1Point2FadeAtTheTop) {
    creditStyles = {1, 2, 3, 4, 0, 3};
    creditTexts = {"Head", "Part", "Name", "note", "", "More"};
    game.screen = CREDITS;
    uiScale = 1.2;
    // Heights 60, 48, 43, 33, 28: the first line's top at 48, inside the top fade of 96 pixels.
    creditsScroll = 760 - 48;
    drawCreditsScreen(0, 0, 1280, 720);
    const struct {
        const char* text;
        double y, size, alpha;
    } lines[] = {{"Head", 48, 43, 127},
                 {"Part", 108, 28, 255},
                 {"Name", 156, 33, 255},
                 {"note", 199, 19, 255},
                 {"More", 260, 33, 255}};
    for (const auto& l : lines) {
        const fake::Call* c = drawnText(l.text);
        ASSERT_NE(c, nullptr) << l.text;
        EXPECT_EQ(c->args[0], floorf((1280 - 4 * l.size * 0.5) / 2)) << l.text;
        EXPECT_EQ(c->args[1], l.y) << l.text;
        EXPECT_EQ(c->args[2], l.size) << l.text;
        EXPECT_EQ(c->args[6], l.alpha) << l.text;
    }
    EXPECT_EQ(fake::count("alder_draw_text"), 5);  // the spacer line draws nothing

    // A line reaching above the top edge is still drawn, at alpha 0.
    fake::state().calls.clear();
    creditsScroll = 760 + 30;
    drawCreditsScreen(0, 0, 1280, 720);
    ASSERT_NE(drawnText("Head"), nullptr);
    EXPECT_EQ(drawnText("Head")->args[1], -30);
    EXPECT_EQ(drawnText("Head")->args[6], 0);
    EXPECT_EQ(game.screen, CREDITS);
}

}  // namespace
