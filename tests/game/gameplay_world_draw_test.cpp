// Sky bands, parallax hills, visible tiles and the player sprite.
#include "gameplay_fixture.hpp"

#include <limits>

#include "gameplay/gameplay.hpp"
#include "level.hpp"

using namespace aj;
using namespace aj_test;

namespace {

using WorldDrawTest = GameTest;

// A band is a share of the height plus one pixel of overlap: 600 / 20 + 1 = 31, or 600 / 6 + 1 =
// 101 on touch. The colour runs by index over count - 1, so the last band holds the end colour:
// red is 100 + 80 * 10 / 19 = 142 at band 10 of twenty, and 100 + 80 / 5 = 116 at band 1 of six.
TEST_F(WorldDrawTest, TheSkyIsTwentyOverlappingBandsOrSixOnTouch) {
    drawSkyGradient(800, 600);
    auto bands = fake::callsNamed("alder_draw_rect");
    ASSERT_EQ(bands.size(), 20u);
    const std::vector<double> first = {0, 0, 800, 31, gc(100), gc(180), gc(255), 255};
    EXPECT_EQ(bands[0].args, first);
    EXPECT_EQ(bands[10].args[1], 300);
    EXPECT_EQ(bands[10].args[4], gc(142));
    EXPECT_EQ(bands[10].args[5], gc(201));
    EXPECT_EQ(bands[19].args[4], gc(180));
    fake::state().calls.clear();
    isTouch = 1;
    drawSkyGradient(800, 600);
    bands = fake::callsNamed("alder_draw_rect");
    ASSERT_EQ(bands.size(), 6u);
    EXPECT_EQ(bands[5].args[1], 500);
    EXPECT_EQ(bands[5].args[3], 101);
    EXPECT_EQ(bands[1].args[4], gc(116));
}

TEST_F(WorldDrawTest, HillsScrollWithTheCameraAtTheirOwnRates) {
    camera.x = 400;
    drawParallaxBg(800, 600);
    const auto hills = fake::callsNamed("alder_draw_triangle");
    // Seven hills per row, the far row first, so index 7 is the first near hill.
    ASSERT_EQ(hills.size(), 14u);
    // The far hills stand 180 apart and fit a scroll rate of 0.15: camera 400 shifts them by 60,
    // and the row starts one spacing further left, at -180 - 60 = -240. Camera 1000 shifts them by
    // 150, which gives the -330 below.
    const double farLeft[] = {-240, -60, 120, 300, 480, 660, 840};
    const double farHeight[] = {80, 145, 160, 105, 120, 185, 80};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(hills[i].args[0], farLeft[i]);
        EXPECT_EQ(hills[i].args[1], 520);
        EXPECT_EQ(hills[i].args[3], 520 - farHeight[i]);
        EXPECT_EQ(hills[i].args[9], 100);
    }
    EXPECT_EQ(hills[0].args[2], -150);
    EXPECT_EQ(hills[7].args[0], -340);
    EXPECT_EQ(hills[7].args[1], 560);
    EXPECT_EQ(hills[9].args[3], 560 - 90);
    fake::state().calls.clear();
    camera.x = 1000;
    drawParallaxBg(800, 600);
    EXPECT_EQ(fake::callsNamed("alder_draw_triangle")[0].args[0], -330);
    EXPECT_EQ(fake::callsNamed("alder_draw_triangle")[7].args[0], -350);

    // A width or camera that is not finite would count hills without end: none are drawn.
    fake::state().calls.clear();
    drawParallaxBg(std::numeric_limits<double>::infinity(), 600);
    camera.x = std::nan("");
    drawParallaxBg(800, 600);
    EXPECT_EQ(fake::count("alder_draw_triangle"), 0);
}

TEST_F(WorldDrawTest, VisibleTilesComeFromTheirAtlasCells) {
    levelInfo.width = 30;
    levelInfo.height = 20;
    tiles.assign(600, 0);
    // Codes count from 1 and the atlas has eight cells of 16 pixels per row: code 8 is the last
    // cell of the first row at x = 7 * 16 = 112, and code 9 starts the second row at x = 0, y =
    // 16.
    tiles[0] = 1;
    tiles[1] = 8;
    tiles[2] = 9;
    tiles[3] = 16;
    tiles[4] = -2;           // negative codes draw nothing
    tiles[1 * 30 + 29] = 3;  // last column of row 1
    camera = {400, 300, 1};
    drawVisibleTiles(800, 600);
    const auto quads = fake::callsNamed("alder_draw_texture_pro");
    ASSERT_EQ(quads.size(), 4u);  // column 29 lies beyond the view (columns -1 to 27)
    const std::vector<double> first = {ATLAS, 0, 0, 16, 16, 0, 0, 32, 32, 0, 0, 0, 255, 255, 255, 255};
    EXPECT_EQ(quads[0].args, first);
    EXPECT_EQ(quads[1].args[1], 112);
    EXPECT_EQ(quads[2].args[1], 0);
    EXPECT_EQ(quads[2].args[2], 16);
    EXPECT_EQ(quads[3].args[1], 112);
    EXPECT_EQ(quads[3].args[5], 96);

    // Zoom 2 halves the view: columns 5 to 20 and rows 3 to 16.
    fake::state().calls.clear();
    tiles.assign(600, 4);
    camera.zoom = 2;
    drawVisibleTiles(800, 600);
    // The view spans x 200 to 600 and y 150 to 450. The loops take one tile before its first and
    // two beyond its last: 6 - 1 = 5 to 18 + 2 = 20 across, and 4 - 1 = 3 to 14 + 2 = 16 down.
    EXPECT_EQ(fake::count("alder_draw_texture_pro"), 16 * 14);
}

TEST_F(WorldDrawTest, TileLoopsStayInsideTheGridAndStopOnBoundsThatAreNotFinite) {
    levelInfo.width = 4;
    levelInfo.height = 3;
    tiles.assign(12, 2);
    camera = {400, 300, 1};
    drawVisibleTiles(800, 600);
    // A column just past the width does not show the first tile of the next row.
    EXPECT_EQ(fake::count("alder_draw_texture_pro"), 12);

    const double inf = std::numeric_limits<double>::infinity();
    // Zoom 0 and -0.0 make the view infinitely wide, in opposite directions; the other two rows
    // put the camera itself at NaN or infinity.
    for (auto [zoom, x, y] :
         {std::tuple{0.0, 400.0, 300.0}, {1.0, std::nan(""), 300.0}, {1.0, 400.0, inf}, {-0.0, 400.0, 300.0}}) {
        fake::state().calls.clear();
        camera = {x, y, zoom};
        drawVisibleTiles(800, 600);
        EXPECT_EQ(fake::count("alder_draw_texture_pro"), 0);
    }
    // A tiny zoom views far beyond the grid; the loops still only visit the grid and its border.
    fake::state().calls.clear();
    // The view is now 800 / 1e-9 = 8e11 pixels wide, or 2.5e10 columns, so loops not limited to
    // the grid would take far too long to finish.
    camera = {400, 300, 1e-9};
    drawVisibleTiles(800, 600);
    EXPECT_EQ(fake::count("alder_draw_texture_pro"), 12);
}

TEST_F(WorldDrawTest, AViewFarOutInAHugeLevelDrawsNothingAndEnds) {
    // Sizes and a start this large leave no tile grid; whole numbers out there are further
    // apart than 1, so a column or row count by steps of 1 would never reach its end.
    for (const char* text : {"w:200000000000000000\nh:1\ns:100000000000000000,0\n",
                             "w:1\nh:200000000000000000\ns:0,100000000000000000\n"}) {
        SCOPED_TRACE(text);
        // Starts the second level from a fresh fixture, without the tiles, camera or calls of the
        // first. Reaching the end of the loop body is part of the test, since an endless tile loop
        // would hang here.
        SetUp();
        loadLevelFromString(text);
        resetPlayer();
        camera.x = player.x;
        camera.y = player.y;
        updateCamera(DT, 800, 600);
        drawVisibleTiles(800, 600);
        EXPECT_EQ(fake::count("alder_draw_texture_pro"), 0);
    }
}

// One squash value with the drawn height and the shift added to the player's y before flooring.
struct SpriteCase {
    double squash;
    double height;
    double dy;
};

TEST_F(WorldDrawTest, ThePlayerSpriteSquashesStretchesMirrorsAndBlinks) {
    player.x = 100.6;
    player.y = 200.9;
    player.animFrame = 3.7;
    // When squashed, height and shift add up to 32 (27 + 5, 29 + 3), so the feet stay in place
    // while the top comes down. At 0.01 either way the sprite keeps its normal 32.
    const SpriteCase cases[] = {{0.15, 27, 5}, {0.1, 29, 3},  {-0.15, 34, -1},
                                {-0.1, 33, 0}, {0.01, 32, 0}, {-0.01, 32, 0}};
    for (const SpriteCase& k : cases) {
        fake::state().calls.clear();
        player.squash = k.squash;
        drawPlayerCharacter(0);
        const auto quad = fake::callsNamed("alder_draw_texture_pro").at(0);
        EXPECT_EQ(quad.args[8], k.height) << k.squash;
        EXPECT_EQ(quad.args[6], floorf(200.9 + k.dy)) << k.squash;
        EXPECT_EQ(quad.args[5], 100);
        // Frame 3.7 is cut to 3, and 3 * 16 = 48.
        EXPECT_EQ(quad.args[1], 48);
        EXPECT_EQ(quad.args[3], 16);
    }
    fake::state().calls.clear();
    player.squash = 0;
    player.facingRight = 0;
    drawPlayerCharacter(0);
    EXPECT_EQ(fake::callsNamed("alder_draw_texture_pro").at(0).args[1], 64);
    // A negative source width mirrors the sprite. The source then starts at the cell's right edge,
    // 48 + 16 = 64.
    EXPECT_EQ(fake::callsNamed("alder_draw_texture_pro").at(0).args[3], -16);

    // The blink follows whole tenths of a second: the sprite is hidden when their number is odd
    // (1.5 is 15, 1.35 is 13) and shown when it is even (1.45 is 14, 0.05 is 0).
    const std::pair<double, bool> blink[] = {{1.5, false},  {1.45, true}, {1.35, false},
                                             {0.15, false}, {0.05, true}, {0, true}};
    for (auto [inv, shown] : blink) {
        fake::state().calls.clear();
        player.invulnerable = inv;
        drawPlayerCharacter(0);
        EXPECT_EQ(fake::count("alder_draw_texture_pro"), shown ? 1 : 0) << inv;
    }
    fake::state().calls.clear();
    // Cleared first, so that being dead is the one reason left for drawing nothing.
    player.invulnerable = 0;
    player.dead = 1;
    drawPlayerCharacter(0);
    EXPECT_EQ(fake::count("alder_draw_texture_pro"), 0);
}

}  // namespace
