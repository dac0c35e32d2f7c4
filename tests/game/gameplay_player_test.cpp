// The player on the tile grid: running, jumping, landing, walls, ceilings, one-way platforms,
// hazards, falling out, respawn and game over, all at dt = 1/60.
#include "gameplay_fixture.hpp"

#include <cmath>
#include <limits>
#include <tuple>

#include "core/keys.hpp"
#include "gameplay/gameplay.hpp"

using namespace aj;
using namespace aj_test;

namespace {

// Ground on rows 10 and 11; the player starts standing on it at column 2 (y = 288).
const std::vector<std::string> FLAT = {
    "....................", "....................", "....................", "....................",
    "....................", "....................", "....................", "....................",
    "....................", "....................", "####################", "DDDDDDDDDDDDDDDDDDDD",
};

// FLAT with some cells changed: {column, row, character}.
std::vector<std::string> flatWith(std::initializer_list<std::tuple<int, int, char>> cells) {
    // Copies FLAT, so the shared map stays intact for the other tests. A cell is given column
    // first but indexed row first: {5, 8, '#'} lands in rows[8][5]. Neither index is checked, so a
    // cell must lie within the 20 columns and 12 rows.
    std::vector<std::string> rows = FLAT;
    for (auto [c, r, ch] : cells) rows[r][c] = ch;
    return rows;
}

// FLAT with no ground from column c0 to c1.
std::vector<std::string> flatGap(int c0, int c1) {
    // Clears both ground rows with c0 and c1 included: flatGap(10, 19) leaves ground at columns 0
    // to 9, which ends at x = 10 * 32 = 320.
    std::vector<std::string> rows = FLAT;
    for (int c = c0; c <= c1; ++c) rows[10][c] = rows[11][c] = '.';
    return rows;
}

// Drives the player through updatePlayer alone, one fixed DT per step. A test picks a map and
// start tile with start, then sets the input, then steps and reads the player's fields.
class PlayerTest : public GameTest {
protected:
    // The start is given in tiles, and resetPlayer turns it into pixels at 32 per tile, so startX
    // and startY have to be set before that call. The function releases no keys itself; a test
    // that starts twice sets its held keys again.
    void start(const std::vector<std::string>& rows, double col = 2, double row = 9) {
        setGrid(rows);
        levelInfo.startX = col;
        levelInfo.startY = row;
        resetPlayer();
    }
    void step(int frames = 1) {
        for (int i = 0; i < frames; ++i) updatePlayer(DT);
    }
    // The key counts as pressed for a single frame, but it is only added to the held set and stays
    // there after the call. A jump started this way therefore keeps its full height; a test that
    // wants a release follows up with hold({}).
    void press(double key) {
        input().keysPressed = {key};
        input().keysDown.insert(key);
        step();
        input().keysPressed.clear();
    }
};

TEST_F(PlayerTest, ResetPutsThePlayerOnTheStartTileAndClearsMotion) {
    start(FLAT, 3, 5);
    EXPECT_EQ(player.x, 96);
    EXPECT_EQ(player.y, 160);
    EXPECT_EQ(player.groundY, 188);
    EXPECT_EQ(player.onGround, 0);
    EXPECT_EQ(player.facingRight, 1);
    // Spoils the fields that the second reset has to clear. Coins and lives are changed too,
    // because those two have to survive it.
    game.levelComplete = 1;
    game.completeDelay = 1;
    game.deathTimer = 1;
    player.dead = 1;
    player.coins = 5;
    player.lives = 2;
    resetPlayer();
    EXPECT_EQ(game.levelComplete, 0);
    EXPECT_EQ(game.completeDelay, 0);
    EXPECT_EQ(game.deathTimer, 0);
    EXPECT_EQ(player.dead, 0);
    EXPECT_EQ(player.coins, 5);
    EXPECT_EQ(player.lives, 2);
}

// Between two catches the player sinks by less than a pixel, so y stays in [288, 289) while
// onGround drops to 0. onGround alone therefore does not tell standing from falling; coyote does,
// as it stays above 0 through those frames. Six frames hold two full cycles of three, hence two
// catches.
TEST_F(PlayerTest, StandingIsCaughtByTheFloorOneFrameInThree) {
    start(FLAT);
    step(30);
    int grounded = 0;
    for (int i = 0; i < 6; ++i) {
        step();
        grounded += player.onGround > 0.5 ? 1 : 0;
        EXPECT_GE(player.y, 288);
        EXPECT_LT(player.y, 289);
        EXPECT_GT(player.coyote, 0);
    }
    EXPECT_EQ(grounded, 2);
}

// The frame drawn each frame: the source x of the player's quad (16 per frame index).
class PlayerFramesTest : public PlayerTest {
protected:
    // Clearing the calls before the step leaves just this frame's quad to read, and source x 48
    // gives frame 3. A frame with no quad or several yields -1, which matches no real frame. The
    // result holds for a player facing right: a mirrored quad starts at its right edge, so frame 3
    // would read as 4.
    std::vector<double> drawnFrames(int frames) {
        std::vector<double> out;
        for (int i = 0; i < frames; ++i) {
            fake::state().calls.clear();
            step();
            drawPlayerCharacter(0);
            const auto quads = fake::callsNamed("alder_draw_texture_pro");
            out.push_back(quads.size() == 1 ? quads[0].args.at(1) / 16 : -1);
        }
        return out;
    }
};

TEST_F(PlayerFramesTest, StandingOnFlatGroundDrawsOnlyTheStandingFrame) {
    start(FLAT);
    step(30);
    for (double f : drawnFrames(60)) EXPECT_EQ(f, 0);
    // At 144 frames per second the floor catches the player one frame in eight.
    start(FLAT);
    // Lets the player settle at the new frame rate first, so the fall after the reset is not part
    // of what is checked.
    for (int i = 0; i < 60; ++i) updatePlayer(1.0 / 144);
    for (int i = 0; i < 144; ++i) {
        fake::state().calls.clear();
        updatePlayer(1.0 / 144);
        drawPlayerCharacter(0);
        EXPECT_EQ(fake::callsNamed("alder_draw_texture_pro").at(0).args.at(1), 0) << i;
    }
    start(FLAT);
    step(30);
    // Running on flat ground shows only running frames, and the cycle advances every frame.
    hold({KEY_RIGHT});
    step(30);
    const double cycle = player.animTime;
    for (double f : drawnFrames(30)) {
        EXPECT_GE(f, 2);
        EXPECT_LE(f, 5);
    }
    // At the speed limit the cycle gains 250 * 0.015 = 3.75 per second, so 30 frames add 1.875. A
    // single frame left out while onGround is 0 would fall 0.0625 short, far outside the
    // tolerance.
    EXPECT_NEAR(player.animTime - cycle, 30 * DT * 250 * 0.015, 1e-9);
}

TEST_F(PlayerFramesTest, AJumpRisesAtOnceAndAFallShowsWithinThreeFrames) {
    start(FLAT);
    step(30);
    // Set by hand instead of through press, which would step once itself and lose the launch frame
    // before drawnFrames could look at it.
    input().keysPressed = {KEY_SPACE};
    hold({KEY_SPACE});
    EXPECT_EQ(drawnFrames(1)[0], 6);
    input().keysPressed.clear();

    // Walking off a ledge: the fall frame shows once the ground is three frames behind.
    start(flatGap(10, 19), 8, 9);
    step(30);
    hold({KEY_RIGHT});
    int airborne = 0;
    // Counts frames in a row with y above 290. Standing never gets past 289, so the sinking
    // between two floor catches does not start the count. The limit of 120 frames ends the loop if
    // the player never falls, and the check after it then fails.
    for (int i = 0; i < 120 && airborne < 3; ++i) {
        const double f = drawnFrames(1)[0];
        airborne = player.y > 290 ? airborne + 1 : 0;
        if (airborne == 3) {
            EXPECT_EQ(f, 7);
        }
    }
    EXPECT_EQ(airborne, 3);
    // A respawn in mid-air shows the fall at once.
    start(FLAT, 2, 3);
    EXPECT_EQ(drawnFrames(1)[0], 7);
}

TEST_F(PlayerTest, RunningAcceleratesToTheLimitAndStopsWithoutReversing) {
    start(FLAT);
    step(10);
    hold({KEY_RIGHT});
    step(60);
    EXPECT_EQ(player.vx, 250);
    EXPECT_EQ(player.facingRight, 1);
    // Column 2 is x = 64. One second at 250 would cover 250 pixels; the bound of 150 leaves room
    // for the frames spent speeding up.
    EXPECT_GT(player.x, 64 + 150);
    EXPECT_GE(player.animTime, 1);

    // Left and Right together cancel: the player slides to exactly 0 and faces right still.
    hold({KEY_LEFT, KEY_RIGHT});
    step(30);
    // Compared exactly: the braking has to stop at 0. A step that overshot would leave a small
    // speed the other way and could turn the player round.
    EXPECT_EQ(player.vx, 0);
    EXPECT_EQ(player.facingRight, 1);

    hold({KEY_A});
    step(60);
    EXPECT_EQ(player.vx, -250);
    EXPECT_EQ(player.facingRight, 0);
}

TEST_F(PlayerTest, OpposingSourcesCancelAndTheStickCountsOnlyBeyondItsThreshold) {
    start(FLAT);
    step(10);
    hold({KEY_RIGHT});
    // The stick and the held key ask for opposite directions, so they cancel as two keys do, and
    // the player never starts moving.
    touch.stickX = -0.5;
    step(5);
    EXPECT_EQ(player.vx, 0);
    hold({});
    // The threshold itself does not count: 0.3 leaves the player still, while 0.31 moves it within
    // one frame. The keys were released before, so the stick is the sole source here.
    touch.stickX = 0.3;
    step(5);
    EXPECT_EQ(player.vx, 0);
    touch.stickX = 0.31;
    step(1);
    EXPECT_GT(player.vx, 0);
}

TEST_F(PlayerTest, AJumpLaunchesWithDustAndSoundAndAReleasedKeyCutsIt) {
    start(FLAT);
    step(30);
    const int before = liveParticles();
    press(KEY_SPACE);
    // Gravity already acts on the launch frame: -520 + 1200 / 60 = -500.
    EXPECT_DOUBLE_EQ(player.vy, -520 + 1200 * DT);
    EXPECT_EQ(player.onGround, 0);
    EXPECT_EQ(played(SND_JUMP), 1);
    EXPECT_EQ(liveParticles() - before, 3);
    // The launch sets the stretch to -0.15, and the same frame already takes 4 * DT of it back,
    // leaving about -0.083.
    EXPECT_NEAR(player.squash, -0.15 + 4 * DT, 1e-12);

    start(FLAT);
    step(12);
    hold({});
    // W is pressed but not held, as if let go within the same frame. The cut by 0.9 then applies
    // at once: -468 + 20 = -448.
    input().keysPressed = {KEY_W};
    step();
    EXPECT_DOUBLE_EQ(player.vy, -520 * 0.9 + 1200 * DT);
}

TEST_F(PlayerTest, AHeldJumpRisesAboutThreeAndAHalfTilesAndLandsAgain) {
    start(FLAT);
    step(12);
    press(KEY_UP);
    double top = player.y;
    bool landed = false;
    for (int i = 0; i < 120 && !landed; ++i) {
        step();
        top = std::fmin(top, player.y);
        landed = player.onGround > 0.5;
    }
    EXPECT_TRUE(landed);
    // Launch speed and gravity give a rise of about 520 * 520 / (2 * 1200) = 112.7 pixels, or
    // three and a half tiles of 32. The bounds leave room for the stepping by whole frames.
    EXPECT_GT(288 - top, 100);
    EXPECT_LT(288 - top, 125);
    EXPECT_EQ(player.y, 288);
}

TEST_F(PlayerTest, CoyoteTimeAllowsAJumpJustAfterWalkingOffALedge) {
    const auto ledge = flatGap(10, 19);
    // Both passes walk off the same ledge. The hit box begins 6 pixels inside the sprite, so it
    // has left the ground, which ends at 320, once x reaches 314. The first pass jumps right
    // there, the second nine frames later while already falling.
    for (int late : {0, 1}) {
        start(ledge, 8, 9);
        step(10);
        hold({KEY_RIGHT});
        while (player.x + 6 < 320) step();  // the hit box has left the last ground tile
        if (late) step(9);                  // 0.15 s later the window is closed
        press(KEY_SPACE);
        if (late)
            EXPECT_GT(player.vy, 0);
        else
            EXPECT_LT(player.vy, -400);
        EXPECT_EQ(played(SND_JUMP), late ? 0 : 1);
        // Empties the recorded calls, or the jump sound of the first pass would be counted in the
        // second.
        fake::state().calls.clear();
    }
}

TEST_F(PlayerTest, ABufferedJumpFiresOnTheFrameAfterTheLanding) {
    start(FLAT);
    // 0.04 s above the floor when the key goes down: lands with the buffer still open.
    player.y = 288 - 10;
    player.vy = 300;
    // With onGround and coyote both at 0 the press cannot launch in mid-air, so the buffer is the
    // one way left to get a jump out of it.
    player.onGround = 0;
    player.coyote = 0;
    press(KEY_SPACE);
    while (!(player.onGround > 0.5)) step();
    EXPECT_EQ(played(SND_JUMP), 0);
    // The landing frame itself plays no jump sound; the buffered press is used by the next update.
    step();
    EXPECT_EQ(played(SND_JUMP), 1);
    EXPECT_LT(player.vy, -400);

    // A press more than 0.1 s before the landing is dropped.
    fake::state().calls.clear();
    start(FLAT);
    // Falling 150 pixels from a speed of 300 takes about 0.31 s, three times the buffer's 0.1 s,
    // so no jump may follow the landing.
    player.y = 288 - 150;
    player.vy = 300;
    player.onGround = 0;
    player.coyote = 0;
    press(KEY_SPACE);
    hold({});
    step(60);
    EXPECT_EQ(played(SND_JUMP), 0);
}

TEST_F(PlayerTest, TheFirstLandingSquashesAndRaisesDustAtTheFeet) {
    start(FLAT);
    player.y = 288 - 64;
    while (!(player.onGround > 0.5)) step();
    EXPECT_EQ(player.y, 288);
    // Read on the landing frame itself, before the squash starts to fade, so the exact value can
    // be expected.
    EXPECT_EQ(player.squash, 0.15);
    int dust = 0;
    // Picks out the landing dust among all slots by life, colour and height: the feet row is 288 +
    // 30 = 318.
    for (int i = 0; i < PARTICLE_SLOTS; ++i)
        if (partLife[i] > 0 && partY[i] == 318 && partColor[i] == 2) ++dust;
    EXPECT_EQ(dust, 4);
}

TEST_F(PlayerTest, WallsStopTheRunFlushWithTheTile) {
    const auto walls = flatWith({{5, 8, '#'}, {5, 9, '#'}});
    start(walls, 2, 9);
    hold({KEY_RIGHT});
    bool flush = false;
    for (int i = 0; i < 60; ++i) {
        step();
        // The hit box spans x + 6 to x + 26, so its right edge meets the wall at 160 when x is
        // 134. The held key may push the player a fraction of a pixel further in between
        // corrections, which is why being flush on some frame is enough.
        flush = flush || (player.x == 134 && player.vx == 0);
        EXPECT_LT(player.x, 135);  // never more than the last pixel into the wall
    }
    EXPECT_TRUE(flush);

    start(walls, 9, 9);
    hold({KEY_LEFT});
    step(90);
    // From the right side the wall ends at 6 * 32 = 192, and the hit box's left edge meets it at x
    // = 192 - 6 = 186.
    EXPECT_EQ(player.x, 186);
    EXPECT_EQ(player.vx, 0);
}

TEST_F(PlayerTest, TheLevelSidesClampTheHitBox) {
    start(FLAT, 1, 9);
    hold({KEY_LEFT});
    step(60);
    // The hit box is clamped, not the sprite: its left edge is at 0 when x is -6. On the far side
    // its right edge is at 640 when x is 614.
    EXPECT_EQ(player.x, -6);
    EXPECT_EQ(player.vx, 0);
    start(FLAT, 18, 9);
    hold({KEY_RIGHT});
    step(60);
    EXPECT_EQ(player.x, 20 * 32 - 26);
}

TEST_F(PlayerTest, TheHeadBumpsOnACeiling) {
    const auto ceiling = flatWith({{2, 7, '#'}});
    start(ceiling);
    step(12);
    press(KEY_SPACE);
    double top = player.y;
    for (int i = 0; i < 30; ++i) {
        step();
        top = std::fmin(top, player.y);
    }
    // The tile in row 7 ends at y = 256 and the head lies 4 pixels below the sprite's top, so the
    // rise stops at 252. Without the tile the jump would reach about 176.
    EXPECT_EQ(top, 252);
}

TEST_F(PlayerTest, OneWayPlatformsAreJumpedThroughAndLandedOn) {
    const auto oneWay = flatWith({{2, 8, '='}, {3, 8, '='}});
    start(oneWay);
    step(12);
    press(KEY_SPACE);
    step(90);
    // The platform's top is at 8 * 32 = 256, so standing on it means y = 224. As on solid ground,
    // the player may sink by less than a pixel between catches.
    EXPECT_GE(player.y, 224);
    EXPECT_LT(player.y, 225);
    // Walking off it sideways and falling onto the ground below still works.
    hold({KEY_RIGHT});
    step(60);
    EXPECT_GE(player.y, 288);
}

TEST_F(PlayerTest, HazardsHurtOnceThenKillWhenHealthRunsOut) {
    const auto spikes = flatWith({{4, 9, '^'}});
    start(spikes);
    hold({KEY_RIGHT});
    while (player.invulnerable <= 0 && player.x < 200) step();
    // The loop above also ends at x = 200, so spikes that never hit make this check fail instead
    // of looping forever.
    EXPECT_EQ(player.health, 2);
    EXPECT_NEAR(player.invulnerable, 1.5, 1e-9);
    EXPECT_EQ(player.vy, -200);
    EXPECT_EQ(played(SND_HURT), 1);
    step(30);  // still overlapping within the invulnerability: no second hit
    EXPECT_EQ(played(SND_HURT), 1);

    start(spikes);
    // With one point left the same hit kills: it throws the player up at -300 instead of -200 and
    // starts the 2 s death timer.
    player.health = 1;
    hold({KEY_RIGHT});
    while (!(player.dead > 0.5) && player.x < 200) step();
    EXPECT_EQ(player.dead, 1);
    EXPECT_EQ(game.deathTimer, 2);
    EXPECT_EQ(player.vy, -300);
    EXPECT_EQ(played(SND_DEATH), 1);
}

TEST_F(PlayerTest, FallingOutCostsALifeAndRespawnsOrEndsTheGame) {
    const auto pit = flatGap(5, 9);
    start(pit, 7, 6);
    player.coins = 4;
    while (!(player.dead > 0.5)) step();
    EXPECT_GT(player.y, 12 * 32 + 100);
    // Dying costs nothing yet; the life is taken when the death timer runs out, together with the
    // respawn.
    EXPECT_EQ(player.lives, 3);
    EXPECT_EQ(played(SND_DEATH), 1);
    EXPECT_EQ(liveParticles(), 20);
    const double deadX = player.x;
    step(60);
    EXPECT_EQ(player.x, deadX);  // the body falls without control
    // Makes 121 frames in all. The 2 s timer is 120 frames, and one more covers rounding in the
    // repeated subtraction of DT.
    step(61);
    EXPECT_EQ(player.dead, 0);
    EXPECT_EQ(player.lives, 2);
    EXPECT_EQ(player.health, 3);
    EXPECT_EQ(player.x, 7 * 32);
    EXPECT_EQ(player.y, 6 * 32);
    EXPECT_EQ(player.coins, 4);
    EXPECT_EQ(game.screen, 0);

    // On the last life the same fall ends the game: lives reach 0, and the player stays dead
    // instead of being put back on the start tile.
    player.lives = 1;
    game.screen = PLAYING;
    while (!(player.dead > 0.5)) step();
    step(121);
    EXPECT_EQ(game.screen, GAME_OVER);
    EXPECT_EQ(player.lives, 0);
    EXPECT_EQ(player.dead, 1);
}

TEST_F(PlayerTest, TheGoalFreezesThePlayerUntilTheCompleteDelayRunsOut) {
    start(FLAT);
    step(12);
    game.screen = PLAYING;
    game.levelComplete = 1;
    game.completeDelay = 2;
    // Kept for exact comparison. Even the small sinking of a standing player would change y, so
    // equality shows that movement and animation are both skipped.
    const double x = player.x, y = player.y, frame = player.animFrame;
    hold({KEY_RIGHT});
    step(100);
    EXPECT_EQ(game.screen, PLAYING);
    // The first 100 frames use up 1.67 s of the 2 s delay; these 21 carry it just past the end.
    step(21);
    EXPECT_EQ(game.screen, LEVEL_COMPLETE);
    EXPECT_EQ(player.x, x);
    EXPECT_EQ(player.y, y);
    EXPECT_EQ(player.animFrame, frame);
}

TEST_F(PlayerTest, AHitBoxThatIsNotFiniteTouchesNoTiles) {
    start(FLAT);
    const double inf = std::numeric_limits<double>::infinity();
    // None of these values has a tile index. The y pass runs with a downward speed, so a floor
    // found by mistake would set onGround or change vy. The x value is then made bad too, with
    // health showing that no hazard was touched.
    for (double bad : {std::nan(""), inf, -inf}) {
        player.x = 64;
        player.y = bad;
        player.vy = 100;
        playerTileCollisionY();
        EXPECT_EQ(player.onGround, 0);
        EXPECT_EQ(player.vy, 100);
        player.x = bad;
        player.y = 288;
        playerTileCollisionX();
        playerTileCollisionY();
        EXPECT_EQ(player.health, 3);
    }
    // An infinite x is first clamped to the level side.
    player.x = inf;
    player.vx = 10;
    playerTileCollisionX();
    EXPECT_EQ(player.x, 20 * 32 - 26);
}

}  // namespace
