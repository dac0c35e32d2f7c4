// Coins, gems, springs and the goal: pickup rules and the drawn items.
#include "gameplay_fixture.hpp"

#include "gameplay/gameplay.hpp"

using namespace aj;
using namespace aj_test;

namespace {

// Places items straight into the collectible slots, moves the player over them and runs
// updateCollectibles, then checks the counters, the slots and the sounds recorded by the fake
// natives. The type code in a slot decides the outcome: 10 is a coin, 11 a gem, 12 a spring and 20
// the goal. Slot order matters, because the scan and the drawing both follow it. The last test
// reads the recorded draw calls instead and changes no item.
class CollectibleTest : public GameTest {
protected:
    // Fills the lowest free slot, so items are scanned in the order they were placed until a
    // pickup frees a slot for reuse. Returns -1 when every slot is taken; callers use the result
    // as an index, so they need a free slot.
    int place(double type, double x, double y) {
        for (int i = 0; i < COLLECTIBLE_SLOTS; ++i) {
            if (collActive[i] < 0.5) {
                collType[i] = type;
                collX[i] = x;
                collY[i] = y;
                collActive[i] = 1;
                return i;
            }
        }
        return -1;
    }
    // Puts the player's hit box over the 20 x 20 box of an item at (x, y).
    void overlap(double x, double y) {
        player.x = x;
        player.y = y;
    }
};

TEST_F(CollectibleTest, CoinsAndGemsAreTakenWithSoundAndAGoldRing) {
    const int a = place(10, 100, 100);
    const int b = place(10, 104, 100);
    const int g = place(11, 100, 96);
    overlap(100, 100);
    updateCollectibles(DT, 0);
    EXPECT_EQ(collActive[a], 0);
    EXPECT_EQ(collActive[b], 0);
    EXPECT_EQ(collActive[g], 0);
    EXPECT_EQ(player.coins, 2);
    EXPECT_EQ(player.coinsToLife, 2);
    EXPECT_EQ(player.gems, 1);
    EXPECT_EQ(played(SND_COIN), 2);
    EXPECT_EQ(played(SND_GEM), 1);
    // Three items at 8 particles each.
    EXPECT_EQ(liveParticles(), 24);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(partColor[i], 1);
    EXPECT_EQ(partX[0], 116);  // the ring starts at the item's centre
}

TEST_F(CollectibleTest, TheHundredthCoinGivesALife) {
    player.coinsToLife = 99;
    player.coins = 99;
    place(10, 0, 0);
    overlap(0, 0);
    updateCollectibles(DT, 0);
    // The running total keeps counting while coinsToLife wraps from 99 to 0.
    EXPECT_EQ(player.coins, 100);
    EXPECT_EQ(player.coinsToLife, 0);
    EXPECT_EQ(player.lives, 4);
}

TEST_F(CollectibleTest, BoxesThatOnlyTouchTakeNothing) {
    // The item's box starts at 206; the player's box (x + 6, width 20) ends there.
    place(10, 200, 0);
    overlap(180, 0);
    updateCollectibles(DT, 0);
    EXPECT_EQ(player.coins, 0);
    // Half a pixel further the player's box ends at 206.5, past the item's edge at 206.
    overlap(180.5, 0);
    updateCollectibles(DT, 0);
    EXPECT_EQ(player.coins, 1);
}

TEST_F(CollectibleTest, ASpringThrowsThePlayerUpEveryFrameAndStays) {
    const int s = place(12, 64, 64);
    overlap(64, 64);
    player.onGround = 1;
    for (int n = 0; n < 2; ++n) {
        // Falling speed is set again before the second pass, so -680 there proves a new throw and
        // not a leftover from the first.
        player.vy = 100;
        updateCollectibles(DT, 0);
        EXPECT_EQ(player.vy, -680);
        EXPECT_EQ(player.onGround, 0);
        EXPECT_EQ(player.squash, -0.2);
    }
    EXPECT_EQ(collActive[s], 1);
    EXPECT_EQ(played(SND_SPRING), 2);
}

TEST_F(CollectibleTest, TheGoalStartsTheCompleteDelayAndEndsAllPickups) {
    const int goal = place(20, 64, 64);
    place(10, 64, 64);
    place(15, 64, 64);  // inert code: no effect
    overlap(64, 64);
    updateCollectibles(DT, 0);
    EXPECT_EQ(game.levelComplete, 1);
    EXPECT_EQ(game.completeDelay, 2);
    EXPECT_EQ(collActive[goal], 1);
    EXPECT_EQ(player.coins, 1);  // the scan goes on past the goal
    EXPECT_EQ(played(SND_COMPLETE), 1);
    // This coin takes the slot the first one freed. With levelComplete already set, the next scan
    // must leave it alone and not play the goal sound again.
    place(10, 64, 64);
    updateCollectibles(DT, 0);
    EXPECT_EQ(player.coins, 1);
    EXPECT_EQ(played(SND_COMPLETE), 1);
}

TEST_F(CollectibleTest, NothingIsPickedUpWhileDead) {
    place(10, 0, 0);
    overlap(0, 0);
    player.dead = 1;
    updateCollectibles(DT, 0);
    EXPECT_EQ(player.coins, 0);
    EXPECT_EQ(fake::state().calls.size(), 0u);
}

TEST_F(CollectibleTest, ItemsAreDrawnFromTheAtlasAndTheGoalAsAFlag) {
    place(10, 10.5, 20.9);
    place(11, 40, 20);
    place(12, 80, 20);
    place(17, 120, 20);  // inert: not drawn
    place(20, 200, 300);
    drawCollectibles(0.5);  // coin frame floor(3) mod 4 = 3
    const auto quads = fake::callsNamed("alder_draw_texture_pro");
    ASSERT_EQ(quads.size(), 3u);
    // Texture, source x, y, width and height, then the destination: frame 3 starts at 3 * 16 = 48,
    // and the position 10.5, 20.9 is floored to 10, 20.
    const std::vector<double> coin = {ATLAS, 48, 80, 16, 16, 10, 20, 32, 32, 0, 0, 0, 255, 255, 255, 255};
    EXPECT_EQ(quads[0].args, coin);
    EXPECT_EQ(quads[1].args[1], 64);
    EXPECT_EQ(quads[2].args[1], 80);

    const std::vector<std::string> flag = {"alder_draw_rect",     "alder_draw_rect",   "alder_draw_rect",
                                           "alder_draw_triangle", "alder_draw_circle", "alder_draw_text"};
    // Keeps the draw calls other than atlas quads, in order, so the flag's parts are checked for
    // their layering too.
    std::vector<std::string> drawn;
    for (const fake::Call& c : fake::state().calls)
        if (c.name != "alder_draw_texture_pro" && c.name.rfind("alder_draw", 0) == 0) drawn.push_back(c.name);
    EXPECT_EQ(drawn, flag);
    const auto rects = fake::callsNamed("alder_draw_rect");
    // The first rectangle spans y 172 to 172 + 160 = 332, which is the bottom of the goal's cell
    // at 300 + 32.
    EXPECT_EQ(rects[0].args[0], 192);
    EXPECT_EQ(rects[0].args[1], 172);
    EXPECT_EQ(rects[0].args[3], 160);
    EXPECT_EQ(rects[0].args[7], 60);
    EXPECT_EQ(rects[0].args[5], gc(255));
    const auto tip = fake::callsNamed("alder_draw_triangle").at(0);
    // The wave at time 0.5 is 4 * sin(2), about 3.64, floored to 3, so the tip lies at x 263.
    EXPECT_EQ(tip.args[4], 200 + 60 + floorf(4 * std::sin(2.0)));
    const auto text = fake::callsNamed("alder_draw_text").at(0);
    EXPECT_EQ(text.text, "GOAL");
    EXPECT_EQ(text.args[0], 198);
    EXPECT_EQ(text.args[1], 152);

    fake::state().calls.clear();
    drawCollectibles(0.7);  // floor(4.2) mod 4 = 0
    EXPECT_EQ(fake::callsNamed("alder_draw_texture_pro").at(0).args[1], 0);
}

}  // namespace
