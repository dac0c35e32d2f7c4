// The camera: look-ahead follow, level clamps, zoom, and views without a usable size.
#include "gameplay_fixture.hpp"

#include <limits>

#include "gameplay/gameplay.hpp"

using namespace aj;
using namespace aj_test;

namespace {

// Drives updateCamera with chosen view sizes and compares the shared camera with values worked out
// by hand. The fixture's level of 50 x 20 cells is 1600 x 640 pixels, so an 800 x 600 view at zoom
// 1 keeps its centre within x 400 to 1200 and y 300 to 340. The camera carries over between calls
// in a test, so later steps start from where earlier ones left it.
class CameraTest : public GameTest {
protected:
    void SetUp() override {
        GameTest::SetUp();
        levelInfo.width = 50;
        levelInfo.height = 20;
    }
};

TEST_F(CameraTest, FollowsThePlayerAndComesToRestInsideTheLevel) {
    player.x = 100;
    player.y = 500;
    player.facingRight = 1;
    camera.x = 0;
    camera.y = 0;
    updateCamera(DT, 800, 600);
    EXPECT_EQ(camera.x, 400);  // clamped at once
    EXPECT_EQ(camera.y, 300);
    for (int i = 0; i < 300; ++i) updateCamera(DT, 800, 600);
    EXPECT_EQ(camera.x, 400);
    EXPECT_NEAR(camera.y, 340, 1e-9);

    // In the middle of the level it glides a tenth of the gap per frame towards the target.
    player.x = 800;
    player.y = 400;
    camera.x = 700;
    camera.y = 330;
    updateCamera(DT, 800, 600);
    // The target x is 800 + 16 + 60 = 876 and 6 * DT is 0.1, so x moves 17.6 to 717.6 and y moves
    // 5 to 335, both inside the clamps.
    EXPECT_DOUBLE_EQ(camera.x, 700 + (876 - 700) * 6 * DT);
    EXPECT_DOUBLE_EQ(camera.y, 330 + (380 - 330) * 6 * DT);
    player.facingRight = 0;
    for (int i = 0; i < 600; ++i) updateCamera(DT, 800, 600);
    EXPECT_NEAR(camera.x, 800 + 16 - 60, 1e-6);
    EXPECT_EQ(camera.y, 340);  // the bottom clamp: 640 - 300
}

TEST_F(CameraTest, ZoomFollowsTheLayoutScaleAndALevelNarrowerThanTheViewHugsItsRightEdge) {
    uiScale = 2;
    player.x = 100;
    player.y = 100;
    updateCamera(DT, 1600, 1200);
    EXPECT_EQ(camera.zoom, 2);
    EXPECT_EQ(camera.x, 400);

    levelInfo.width = 10;  // 320 px against a view of 800
    uiScale = 1;
    // The limits cross here: 400 from the left edge against -80 from the right, and the right one
    // wins.
    updateCamera(DT, 800, 600);
    EXPECT_EQ(camera.x, 320 - 400);

    isWatch = 1;
    updateCamera(DT, 448, 448);
    EXPECT_EQ(camera.zoom, 2);
}

TEST_F(CameraTest, AViewWithoutAUsableSizeLeavesTheCameraUnchanged) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    camera = {500, 320, 1};
    player.x = 900;
    player.y = 400;
    for (auto [w, h, scale] : {std::tuple{0.0, 600.0, 0.0},
                               {800.0, 0.0, 0.0},
                               {nan, 600.0, 1.0},
                               {800.0, inf, 1.0},
                               {800.0, 600.0, 0.0},
                               {800.0, 600.0, nan}}) {
        uiScale = scale;
        updateCamera(DT, w, h);
        EXPECT_EQ(camera.x, 500);
        EXPECT_EQ(camera.y, 320);
        EXPECT_EQ(camera.zoom, 1);
    }
    // A usable view moves the camera again, so it was not simply at rest before.
    uiScale = 1;
    updateCamera(DT, 800, 600);
    EXPECT_GT(camera.x, 500);
}

}  // namespace
