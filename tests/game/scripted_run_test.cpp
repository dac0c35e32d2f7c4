// Whole runs through the frame function at 60 frames a second: from the title into a level
// and out again, by the inputs a player would give.
#include "gameplay_fixture.hpp"

#include <set>

#include "frame.hpp"

using namespace aj;
using namespace aj_test;

namespace {

// 40 x 19 tiles: ground with a low step and a two-tile pit, the goal near the right end.
std::string testLevel() {
    std::string text = "w:40\nh:19\ns:2,15\n";
    for (int r = 0; r < 19; ++r) {
        text += "t:";
        for (int c = 0; c < 40; ++c) {
            int v = 0;
            if (r >= 17 && !(c == 20 || c == 21)) v = 1;
            if (r == 16 && (c == 12 || c == 13)) v = 4;
            text += std::to_string(v) + (c < 39 ? "," : "\n");
        }
    }
    return text + "e:10,8,16;10,9,16;1,30,16;20,36,16\n";
}

class ScriptedRun : public GameTest {
protected:
    void SetUp() override {
        GameTest::SetUp();
        fake::state().files["assets/levels/level1.txt"] = testLevel();
        currentMusic = 1;
    }
    // One frame with this input; the clock advances by 1/60 s.
    void frame(std::set<double> down = {}, std::set<double> pressed = {}) {
        input().keysDown = std::move(down);
        input().keysPressed = std::move(pressed);
        update(DT);
        fake::state().time += DT;
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }
};

TEST_F(ScriptedRun, FromTheTitleThroughLevelOneToTheLevelSelect) {
    frame({}, {265});  // Play Game
    EXPECT_EQ(game.screen, LEVEL_SELECT);
    frame();
    EXPECT_EQ(game.levelCount, 1);
    frame({}, {265});  // Level 1
    EXPECT_EQ(game.screen, PLAYING);
    EXPECT_EQ(currentMusic, 2);

    // Hold right, and jump every half second, until the level-complete screen opens.
    int n = 0;
    for (; n < 60 * 30 && game.screen == PLAYING; ++n) {
        const bool jump = n % 30 == 0;
        frame(jump || n % 30 < 20 ? std::set<double>{259, 32} : std::set<double>{259},
              jump ? std::set<double>{32} : std::set<double>{});
    }
    ASSERT_EQ(game.screen, LEVEL_COMPLETE) << "after " << n << " frames at x " << player.x;
    EXPECT_EQ(player.dead, 0);
    EXPECT_EQ(played(SND_COMPLETE), 1);
    EXPECT_GT(played(SND_JUMP), 0);

    frame();  // the level-complete screen stands until confirmed
    EXPECT_EQ(game.screen, LEVEL_COMPLETE);
    bool summary = false;
    for (const fake::Call& c : fake::callsNamed("alder_draw_text")) summary = summary || c.text == "LEVEL COMPLETE!";
    EXPECT_TRUE(summary);
    frame({}, {265});
    EXPECT_EQ(game.screen, LEVEL_SELECT);
    EXPECT_EQ(game.selection, 0);  // after the last level of the list the cursor wraps
    EXPECT_EQ(currentMusic, 1);
    frame();
    EXPECT_EQ(game.screen, LEVEL_SELECT);
}

TEST_F(ScriptedRun, PauseQuitCreditsAndAGameOver) {
    frame({}, {265});
    frame({}, {265});
    ASSERT_EQ(game.screen, PLAYING);
    frame({}, {27});
    EXPECT_EQ(game.screen, PAUSED);
    const double x = player.x;
    frames(10);
    EXPECT_EQ(player.x, x);  // nothing moves while paused
    frame({}, {27});
    EXPECT_EQ(game.screen, PLAYING);
    frame({}, {27});
    frame({}, {81});
    EXPECT_EQ(game.screen, TITLE);
    EXPECT_EQ(currentMusic, 1);

    frame({}, {257});
    frame({}, {265});  // Info
    EXPECT_EQ(game.screen, CREDITS);
    frames(120);
    EXPECT_EQ(game.screen, CREDITS);
    EXPECT_GT(fake::count("alder_draw_text"), 0);
    frame({}, {27});
    EXPECT_EQ(game.screen, TITLE);
    EXPECT_EQ(game.selection, 0);

    // Walk into the pit with one life left: game over, then back to the level select.
    frame({}, {265});
    frame({}, {265});
    player.lives = 1;
    int n = 0;
    for (; n < 60 * 20 && game.screen == PLAYING; ++n) {
        const bool early = player.x < 15 * 32;  // hop over the step, then walk into the pit
        const bool jump = early && n % 30 == 0;
        frame(early ? std::set<double>{259, 32} : std::set<double>{259},
              jump ? std::set<double>{32} : std::set<double>{});
    }
    EXPECT_EQ(game.screen, GAME_OVER);
    frame();
    EXPECT_EQ(game.screen, GAME_OVER);
    frame({}, {265});
    EXPECT_EQ(game.screen, LEVEL_SELECT);
    EXPECT_EQ(player.lives, 3);
    EXPECT_EQ(game.selection, 0);
}

}  // namespace
