// The particle pool: first-fit spawning, bursts, motion under gravity and fading squares.
#include "gameplay_fixture.hpp"

#include <cmath>

#include "gameplay/gameplay.hpp"

using namespace aj;
using namespace aj_test;

namespace {

using ParticleTest = GameTest;

TEST_F(ParticleTest, SpawningTakesTheLowestFreeSlotAndAFullPoolDropsTheParticle) {
    // Arguments are x, y, vx, vy, life, colour kind and size; the ten calls fill slots 0 to 9 in
    // order.
    for (int i = 0; i < 10; ++i) spawnParticle(i, 0, 0, 0, 1, 0, 1);
    // Zero life marks a slot free, so slot 3 is now lower than the untouched slot 10 and must be
    // taken first.
    partLife[3] = 0;
    spawnParticle(99, 0, 0, 0, 1, 0, 1);
    EXPECT_EQ(partX[3], 99);
    EXPECT_EQ(partX[10], 0);
    for (int i = 0; i < PARTICLE_SLOTS; ++i) partLife[i] = 1;
    const ParticleArray before = partX;
    spawnParticle(-5, 0, 0, 0, 1, 0, 1);
    EXPECT_EQ(partX, before);

    // A burst with fewer free slots keeps the first particles only.
    for (int i = 0; i < 10; ++i) partLife[190 + i] = 0;
    // Twenty particles compete for ten free slots, so the tenth lands in slot 199 and the rest are
    // dropped.
    spawnDeathParticles(50, 60);
    EXPECT_EQ(liveParticles(), PARTICLE_SLOTS);
    EXPECT_EQ(partX[199], 50);
}

TEST_F(ParticleTest, BurstsHaveTheirCountsKindsAndSizes) {
    spawnCoinParticles(10, 20);
    EXPECT_EQ(liveParticles(), 8);
    EXPECT_GE(partVX[0], 80);  // angle 0 goes right
    EXPECT_LT(partVX[0], 160);
    // The sine of angle 0 adds nothing, which leaves the constant upward part of the velocity.
    EXPECT_EQ(partVY[0], -60);
    EXPECT_EQ(partSize[0], 3);
    EXPECT_EQ(partMaxLife[0], 0.3);

    for (double& l : partLife) l = 0;
    // A fractional count rounds up: 2.5 gives three particles.
    spawnDustParticles(100, 50, 2.5);
    EXPECT_EQ(liveParticles(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(partColor[i], 2);
        EXPECT_GE(partX[i], 92);
        EXPECT_LT(partX[i], 108);
        EXPECT_EQ(partY[i], 50);
    }
    // Zero, negative and NaN counts must add nothing, so the three from before remain.
    spawnDustParticles(100, 50, 0);
    spawnDustParticles(100, 50, -3);
    spawnDustParticles(100, 50, std::nan(""));
    EXPECT_EQ(liveParticles(), 3);

    for (double& l : partLife) l = 0;
    spawnDeathParticles(0, 0);
    EXPECT_EQ(liveParticles(), 20);
    for (int i = 0; i < 20; ++i) {
        EXPECT_GE(partColor[i], 0);
        EXPECT_LE(partColor[i], 3);
        EXPECT_EQ(partColor[i], std::floor(partColor[i]));
        EXPECT_EQ(partSize[i], 4);
    }
}

TEST_F(ParticleTest, UpdateMovesWithTheOldVelocityThenAppliesGravityAndAges) {
    spawnParticle(0, 100, 10, -60, 0.25, 2, 2);
    updateParticles(0.1);
    // 100 - 60 * 0.1 = 94; applying gravity first would give 98. The speed then gains 400 * 0.1,
    // from -60 to -20.
    EXPECT_DOUBLE_EQ(partY[0], 94);
    EXPECT_DOUBLE_EQ(partVY[0], -20);
    EXPECT_DOUBLE_EQ(partX[0], 1);
    updateParticles(0.15);
    EXPECT_NEAR(partLife[0], 0, 1e-12);
    const double y = partY[0];
    // Subtracting 0.1 and 0.15 may leave a rounding remainder, so the slot is freed exactly.
    partLife[0] = 0;
    updateParticles(0.1);  // free slots stay where they are
    EXPECT_EQ(partY[0], y);
}

TEST_F(ParticleTest, ParticlesAreFadingSquaresInTheirKindsColour) {
    spawnParticle(10.2, 20, 0, 0, 0.3, 1, 3);
    spawnParticle(0, 0, 0, 0, 1, 0, 4);
    spawnParticle(0, 0, 0, 0, 1, 2, 4);
    spawnParticle(0, 0, 0, 0, 1, 7, 4);
    partLife[0] = 0.3 - DT;
    drawParticles();
    const auto rects = fake::callsNamed("alder_draw_rect");
    ASSERT_EQ(rects.size(), 4u);
    // The corner is the centre less half the size, cut to whole pixels: 10.2 - 1.5 = 8.7 gives 8.
    // Alpha is 255 times the remaining share of life, about 240.8, cut to 240.
    const std::vector<double> first = {8, 18, 3, 3, gc(255), gc(210), gc(50), 240};
    EXPECT_EQ(rects[0].args, first);
    EXPECT_EQ(rects[1].args[4], gc(80));
    EXPECT_EQ(rects[2].args[4], gc(160));
    // Kind 7 has no colour of its own and gets the fallback.
    EXPECT_EQ(rects[3].args[4], gc(200));
    EXPECT_EQ(rects[3].args[7], 255);
}

}  // namespace
