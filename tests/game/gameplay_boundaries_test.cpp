// Exact boundaries of the play rules: where a comparison is strict and where it is not, the
// order in which the collision scan meets cells, and the camera's unclamped follow fraction.
#include "gameplay_fixture.hpp"

#include "gameplay/gameplay.hpp"
#include "level.hpp"

using namespace aj;
using namespace aj_test;

namespace {

class GameplayBoundaryTest : public GameTest {};

struct Chase {
    double dx, dy;    // player centre minus chaser centre
    double vxBefore;  // chaser speed before the frame
    double vxAfter;
};

TEST_F(GameplayBoundaryTest, AChaserStartsStrictlyWithin200AndStopsStrictlyBeyond400) {
    const Chase cases[] = {
        {200, 0, 0, 0},     {199.5, 0, 0, 120},    {-199.5, 0, 0, -120}, {0, 100, 0, -120},    {120, 160, 0, 0},
        {400, 0, 120, 120}, {0, -400, -120, -120}, {400.5, 0, 120, 0},   {300, 0, -120, -120},
    };
    for (const Chase& k : cases) {
        SCOPED_TRACE(testing::Message() << k.dx << "," << k.dy);
        SetUp();
        setGrid(std::vector<std::string>(30, std::string(60, '.')));
        enemyX[0] = 800;
        enemyY[0] = 480;
        enemyType[0] = 3;
        enemyAlive[0] = 1;
        enemyDir[0] = 1;
        enemyVX[0] = k.vxBefore;
        player.x = 800 + k.dx;
        player.y = 480 + k.dy;
        updateEnemies(DT);
        EXPECT_EQ(enemyVX[0], k.vxAfter);
        EXPECT_DOUBLE_EQ(enemyX[0], 800 + k.vxAfter * DT);
    }
}

TEST_F(GameplayBoundaryTest, AOneWayPlatformCatchesFeetAtMostTwoPixelsBelowItsTop) {
    // Platform on row 8 (top 256); the box's bottom has moved 5 pixels into it.
    for (auto [groundY, caught] : {std::pair{250.0, true}, {258.0, true}, {258.5, false}}) {
        SetUp();
        setGrid({"....", "....", "....", "....", "....", "....", "....", "....", "====", "...."});
        player.x = 32;
        player.y = 229;
        player.vy = 100;
        player.groundY = groundY;
        playerTileCollisionY();
        EXPECT_EQ(player.onGround, caught ? 1 : 0) << groundY;
        EXPECT_EQ(player.y, caught ? 224 : 229) << groundY;
        EXPECT_EQ(player.squash, 0);  // never a landing squash on a platform
    }
    // Rising through it changes nothing.
    player.y = 229;
    player.vy = -100;
    player.groundY = 250;
    playerTileCollisionY();
    EXPECT_EQ(player.y, 229);
    EXPECT_EQ(player.vy, -100);
}

TEST_F(GameplayBoundaryTest, TheScanMeetsCellsRowByRowAndStopsAtTheFirstSolidOne) {
    // The box at x 44, y 106 covers columns 1-2 and rows 3-4, visited (1,3) (2,3) (1,4) (2,4).
    struct Scan {
        std::vector<std::string> rows;
        double y, health, onGround;
    };
    const Scan cases[] = {
        // The hazard comes first; its knock-up turns the floor cell after it into a head bump.
        {{"....", "....", "....", "..^.", ".#..", "####"}, 4 * 32 + 28, 2, 0},
        {{"....", "....", "....", ".#..", "..^.", "####"}, 64, 3, 1},  // the first solid cell ends the scan
        {{"....", "....", "....", ".#..", ".#..", "####"}, 64, 3, 1},  // both rows solid: the upper one wins
    };
    for (const Scan& k : cases) {
        SetUp();
        setGrid(k.rows);
        player.x = 44;
        player.y = 106;
        player.vy = 50;
        playerTileCollisionY();
        EXPECT_EQ(player.y, k.y);
        EXPECT_EQ(player.health, k.health);
        EXPECT_EQ(player.onGround, k.onGround);
        EXPECT_EQ(player.vy, 0);
    }
}

TEST_F(GameplayBoundaryTest, ALongFrameOvershootsTheCameraTarget) {
    levelInfo.width = 200;
    levelInfo.height = 100;
    player.x = 2000;
    player.y = 1000;
    player.facingRight = 1;
    camera.x = 1876;  // 200 left of the target x 2076
    camera.y = 1080;  // 100 below the target y 980
    updateCamera(0.25, 800, 600);
    EXPECT_DOUBLE_EQ(camera.x, 2076 + 100);
    EXPECT_DOUBLE_EQ(camera.y, 980 - 50);
}

TEST_F(GameplayBoundaryTest, ParticlesNearTheEndOfTheirLifeFadeToTheirFlooredAlpha) {
    for (auto [life, maxLife, alpha] : {std::tuple{0.001, 0.3, 0.0}, {0.001, 0.25, 1.0}, {0.3 - DT, 0.3, 240.0}}) {
        SetUp();
        spawnParticle(0, 0, 0, 0, maxLife, 1, 2);
        partLife[0] = life;
        drawParticles();
        EXPECT_EQ(fake::callsNamed("alder_draw_rect").at(0).args[7], alpha) << life << "/" << maxLife;
    }
}

struct Probe {
    double type, x, vx;
    std::vector<std::string> rows;  // the enemy stands in row 4
    bool turns;
};

TEST_F(GameplayBoundaryTest, EnemyProbesLookAtTheirOwnPixelsAhead) {
    // Walkers move to x 96 (left) or 64 (right): the left wall probe is at x 95 (column 2), the
    // left ledge probe at x 96 (column 3), both right probes at x 96 (column 3).
    const std::string open = "........", floor = "########";
    const Probe cases[] = {
        {1, 97, -60, {open, open, open, open, open, "...#####"}, false},
        {1, 97, -60, {open, open, open, open, "..#.....", floor}, true},
        {1, 97, -60, {open, open, open, open, open, "..######"}, false},
        {1, 97, -60, {open, open, open, open, open, "###.####"}, true},
        {1, 63, 60, {open, open, open, open, open, "###.####"}, true},
        {1, 63, 60, {open, open, open, open, "...#....", floor}, true},
        {1, 63, 60, {open, open, open, open, "...=....", floor}, false},  // one-way ahead: no wall
        {1, 63, 60, {open, open, open, open, open, "###=####"}, false},   // one-way below: ground
        {1, 63, 60, {open, open, open, open, open, "###^####"}, true},    // spikes below: a ledge
        // Fliers probe 4 pixels beyond their cell: x + 36 right, x - 4 left.
        {2, 123.5, 40, {".....#..", ".....#..", ".....#..", ".....#..", ".....#..", ".....#.."}, true},
        {2, 122.5, 40, {".....#..", ".....#..", ".....#..", ".....#..", ".....#..", ".....#.."}, false},
        {2, 100.5, -40, {"..#.....", "..#.....", "..#.....", "..#.....", "..#.....", "..#....."}, true},
        {2, 101.5, -40, {"..#.....", "..#.....", "..#.....", "..#.....", "..#.....", "..#....."}, false},
    };
    for (const Probe& k : cases) {
        SCOPED_TRACE(testing::Message() << k.type << " from " << k.x << " at " << k.vx);
        SetUp();
        setGrid(k.rows);
        enemyX[0] = k.x;
        enemyY[0] = 128;
        enemyType[0] = k.type;
        enemyAlive[0] = 1;
        enemyDir[0] = 1;
        enemyVX[0] = k.vx;
        player.x = 2000;
        updateEnemies(DT);
        EXPECT_EQ(enemyVX[0], k.turns ? -k.vx : k.vx);
        if (k.type == 1 && k.turns) {
            EXPECT_EQ(enemyDir[0], -k.vx > 0 ? 1 : 0);  // a turned walker faces its new way
        }
    }
}

TEST_F(GameplayBoundaryTest, TheVisibleTileRangeHasAMarginAndOneMoreColumnAndRow) {
    // An 800 x 600 view at (400, 300): columns -1 to 27 and rows -1 to 20 are visited.
    for (auto [zoom, columns, rows] : {std::tuple{1.0, 28, 21}, {2.0, 16, 14}}) {
        SetUp();
        setGrid(std::vector<std::string>(40, std::string(50, '#')));
        camera = {400, 300, zoom};
        drawVisibleTiles(800, 600);
        const auto quads = fake::callsNamed("alder_draw_texture_pro");
        EXPECT_EQ(quads.size(), static_cast<std::size_t>(columns * rows)) << zoom;
        ASSERT_FALSE(quads.empty());
        EXPECT_EQ(quads.back().args[5], zoom == 1 ? 27 * 32 : 20 * 32);
        EXPECT_EQ(quads.back().args[6], zoom == 1 ? 20 * 32 : 16 * 32);
    }
}

}  // namespace

namespace {

// A level whose grid is too large to build plays as an empty one: the player falls out of it
// within a second or two instead of falling through the asked-for height for hours.
TEST_F(GameplayBoundaryTest, AGridTooLargeToBuildEndsTheFallAsAnEmptyLevel) {
    testing::internal::CaptureStderr();
    loadLevelFromString("w:100000\nh:100000\ns:3,2\n");
    testing::internal::GetCapturedStderr();
    resetPlayer();
    int frames = 0;
    while (player.dead < 0.5 && frames < 600) {
        updatePlayer(DT);
        ++frames;
    }
    EXPECT_EQ(player.dead, 1);
    EXPECT_LT(frames, 120);
}

}  // namespace
