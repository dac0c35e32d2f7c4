// Enemies: each kind's movement, stomps, hurts and the drawn sprite cell.
#include "gameplay_fixture.hpp"

#include <cmath>

#include "gameplay/gameplay.hpp"

using namespace aj;
using namespace aj_test;

namespace {

// Floor on row 8 from column 2 to 12, a wall at column 13 (rows 3 to 7) and a pillar at column 2.
const std::vector<std::string> ARENA = {
    "....................", "....................", "....................", ".............#......",
    ".............#......", ".............#......", "..#..........#......", "..#..........#......",
    "..###########.......", "....................",
};

class EnemyTest : public GameTest {
protected:
    void SetUp() override {
        GameTest::SetUp();
        setGrid(ARENA);
        player.x = 1000;  // far away unless a test moves the player
        player.y = 0;
    }
    int spawn(double type, double col, double row) {
        static int next = 0;
        const int i = next++ % ENEMY_SLOTS;
        enemyX[i] = col * 32;
        enemyY[i] = row * 32;
        enemyType[i] = type;
        enemyAlive[i] = 1;
        enemyDir[i] = 1;
        enemyAnim[i] = 1;
        enemyVY[i] = 0;
        enemyVX[i] = type < 1.5 ? 60 : (type < 2.5 ? 40 : 0);
        return i;
    }
    void step(int frames) {
        for (int f = 0; f < frames; ++f) updateEnemies(DT);
    }
};

TEST_F(EnemyTest, AWalkerTurnsAtWallsAndAtLedgesAndFacesItsWay) {
    const int w = spawn(1, 11, 7);
    double minX = enemyX[w], maxX = enemyX[w];
    bool turnedLeft = false;
    for (int f = 0; f < 600; ++f) {
        step(1);
        minX = std::fmin(minX, enemyX[w]);
        maxX = std::fmax(maxX, enemyX[w]);
        if (enemyVX[w] < 0) {
            turnedLeft = true;
            EXPECT_EQ(enemyDir[w], 0);
        }
    }
    EXPECT_TRUE(turnedLeft);
    EXPECT_LE(maxX + 32, 13 * 32 + 1);  // the wall at column 13
    EXPECT_GE(minX, 3 * 32 - 1);        // the pillar at column 2
    EXPECT_EQ(std::fabs(enemyVX[w]), 60);
    EXPECT_NEAR(enemyAnim[w], 1 + 4 * 600 * DT, 1e-6);

    // A ledge: with the floor gone under its leading edge the walker turns back.
    tiles[8 * 20 + 9] = 0;
    const int v = spawn(1, 6, 7);
    for (int f = 0; f < 300; ++f) {
        step(1);
        EXPECT_LE(enemyX[v] + 32, 9 * 32 + 2);
    }
    // A one-way platform counts as ground.
    tiles[8 * 20 + 9] = 7;
    const int u = spawn(1, 6, 7);
    double reach = 0;
    for (int f = 0; f < 200; ++f) {
        step(1);
        reach = std::fmax(reach, enemyX[u] + 32);
    }
    EXPECT_GT(reach, 10 * 32);
}

TEST_F(EnemyTest, AFlierBobsOnASineAndTurnsBeforeWalls) {
    const int f = spawn(2, 10, 5);
    const double y0 = enemyY[f];
    double lo = y0, hi = y0;
    double maxRight = 0;
    for (int n = 0; n < 300; ++n) {
        step(1);
        lo = std::fmin(lo, enemyY[f]);
        hi = std::fmax(hi, enemyY[f]);
        maxRight = std::fmax(maxRight, enemyX[f] + 32);
        EXPECT_DOUBLE_EQ(enemyVY[f], 60 * std::sin(enemyDir[f]));
    }
    EXPECT_NEAR(hi - lo, 40, 2);   // about 20 pixels either side
    EXPECT_LT(maxRight, 13 * 32);  // the probe 4 pixels ahead turns it early
    EXPECT_GT(enemyDir[f], 1);     // the phase only grows
}

TEST_F(EnemyTest, AChaserRunsAtANearPlayerAndStopsWhenFarOrAtAWall) {
    const int c = spawn(3, 6, 7);
    player.x = 6 * 32 + 150;  // centre 150 px to the right
    player.y = 7 * 32;
    step(1);
    EXPECT_EQ(enemyVX[c], 120);
    EXPECT_EQ(enemyDir[c], 1);
    player.x = enemyX[c] - 300;  // between 200 and 400: keeps running
    step(1);
    EXPECT_EQ(enemyVX[c], 120);
    player.x = enemyX[c] - 401 - 16 + 16;  // beyond 400: stops, keeps facing
    player.y = enemyY[c];
    step(1);
    EXPECT_EQ(enemyVX[c], 0);
    EXPECT_EQ(enemyDir[c], 1);

    // Straight above (dx = 0) counts as left; the wall probe stops it without turning.
    const int d = spawn(3, 11, 7);
    player.x = enemyX[d];
    player.y = enemyY[d] - 100;
    player.invulnerable = 5;
    step(1);
    EXPECT_EQ(enemyVX[d], -120);
    EXPECT_EQ(enemyDir[d], 0);
    player.x = enemyX[d] + 150;
    player.y = enemyY[d];
    step(1);
    EXPECT_EQ(enemyVX[d], 120);
    player.x = enemyX[d] + 300;  // out of the chase range, within the keep range
    for (int n = 0; n < 60; ++n) step(1);
    EXPECT_EQ(enemyVX[d], 0);
    EXPECT_LE(enemyX[d] + 32, 13 * 32 + 2);
}

TEST_F(EnemyTest, FallingOntoAStompableEnemyDefeatsItAndBounces) {
    const int e = spawn(1, 8, 7);
    enemyVX[e] = 0;
    player.x = enemyX[e];
    player.y = enemyY[e] - 24;  // feet 8 px into the enemy's cell
    player.groundY = enemyY[e] + 2;
    player.vy = 200;
    step(1);
    EXPECT_EQ(enemyAlive[e], 0);
    EXPECT_EQ(player.vy, -300);
    EXPECT_EQ(player.health, 3);
    EXPECT_EQ(played(SND_STOMP), 1);
    EXPECT_EQ(liveParticles(), 6);
    step(1);
    EXPECT_EQ(played(SND_STOMP), 1);  // a defeated enemy is gone
}

struct Contact {
    double type;
    double vy;
    double groundOffset;  // groundY - enemyY
    bool stomp;
};

TEST_F(EnemyTest, ContactHurtsUnlessItIsAStompOfAStompableKind) {
    const Contact cases[] = {
        {1, 200, 2, true},  {3, 200, 2, true}, {2, 200, 2, false}, {4, 200, 2, false},
        {9, 200, 2, false}, {1, 0, 2, false},  {1, -50, 2, false}, {1, 200, 12, false},
    };
    for (const Contact& k : cases) {
        SetUp();
        const int e = spawn(k.type, 8, 4);
        enemyVX[e] = 0;
        player.x = enemyX[e];
        player.y = enemyY[e] - 20;
        player.vy = k.vy;
        player.groundY = enemyY[e] + k.groundOffset;
        step(1);
        EXPECT_EQ(enemyAlive[e], k.stomp ? 0 : 1) << k.type;
        EXPECT_EQ(player.health, k.stomp ? 3 : 2) << k.type;
        EXPECT_EQ(played(SND_HURT), k.stomp ? 0 : 1) << k.type;
        if (!k.stomp) {
            EXPECT_EQ(player.vy, -200);
            EXPECT_EQ(player.invulnerable, 1.5);
        }
    }
}

TEST_F(EnemyTest, InvulnerableOrDeadPlayersAreNotTouchedAndTheLastHitKills) {
    const int e = spawn(4, 8, 4);
    player.x = enemyX[e];
    player.y = enemyY[e];
    player.invulnerable = 0.5;
    step(1);
    EXPECT_EQ(player.health, 3);
    player.invulnerable = 0;
    player.dead = 1;
    step(1);
    EXPECT_EQ(player.health, 3);
    player.dead = 0;
    player.health = 1;
    step(1);
    EXPECT_EQ(player.dead, 1);
    EXPECT_EQ(player.vy, -300);
    EXPECT_EQ(game.deathTimer, 2);
    EXPECT_EQ(played(SND_HURT), 1);
    EXPECT_EQ(played(SND_DEATH), 1);
    EXPECT_EQ(liveParticles(), 20);
}

TEST_F(EnemyTest, EnemiesAreDrawnFromTheirRowMirroredWhenFacingLeft) {
    const int a = spawn(1, 3, 2);
    const int b = spawn(2, 5, 2);
    const int c = spawn(3, 7, 2);
    const int d = spawn(7, 9, 2);
    enemyDir[a] = 0;
    enemyAnim[c] = 2.5;
    enemyX[d] = 300.7;
    enemyAlive[b] = 1;
    drawEnemies(0);
    const auto calls = fake::callsNamed("alder_draw_texture_pro");
    ASSERT_EQ(calls.size(), 4u);
    const std::vector<double> wantA = {ATLAS, 160, 0, -16, 16, 96, 64, 32, 32, 0, 0, 0, 255, 255, 255, 255};
    EXPECT_EQ(calls[0].args, wantA);   // facing left, frame 1
    EXPECT_EQ(calls[1].args[1], 144);  // flier, frame 1
    EXPECT_EQ(calls[1].args[2], 16);
    EXPECT_EQ(calls[2].args[1], 128);  // chaser, frame 0
    EXPECT_EQ(calls[2].args[2], 32);
    EXPECT_EQ(calls[3].args[2], 0);  // types 4 to 9 use the walker's row
    EXPECT_EQ(calls[3].args[5], 300);
    enemyAlive[a] = 0;
    fake::state().calls.clear();
    drawEnemies(0);
    EXPECT_EQ(fake::count("alder_draw_texture_pro"), 3);
}

}  // namespace
