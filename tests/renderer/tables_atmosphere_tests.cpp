// Atmosphere tables: worker-count independence, texel rules, the bilinear lookup and the half
// conversion they are stored in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/renderer/post/atmosphere_lut.hpp"
#include "base/half_float.hpp"

namespace alder {
namespace {

uint32_t bits(float f) {
    uint32_t u = 0;
    std::memcpy(&u, &f, 4);
    return u;
}

TEST(TablesHalf, RoundsToNearestEvenBothPaths) {
    struct Case {
        float in;
        uint16_t out;
    };
    const float sub = std::ldexp(1.0f, -24);  // smallest half subnormal
    const Case cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3C00},
        {0.5f, 0x3800},
        {1.0f + std::ldexp(1.0f, -11), 0x3C00},                          // tie: stays even
        {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},                      // tie: rounds up to even
        {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3C01},  // above the tie
        {65504.0f, 0x7BFF},
        {65520.0f, 0x7C00},  // 65520 is the tie to inf
        {65519.0f, 0x7BFF},
        {1e9f, 0x7C00},
        {-1e9f, 0xFC00},
        {sub, 0x0001},
        {sub * 0.5f, 0x0000},
        {sub * 1.5f, 0x0002},
        {sub * 0.75f, 0x0001},
        {std::ldexp(1.0f, -14), 0x0400},
        {std::ldexp(1.0f, -15), 0x0200},
        {std::numeric_limits<float>::infinity(), 0x7C00},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f32_to_f16_soft(c.in), c.out) << c.in;
        EXPECT_EQ(f32_to_f16(c.in), c.out) << c.in;
    }
    const uint16_t nan = f32_to_f16_soft(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(nan & 0x7C00, 0x7C00);
    EXPECT_NE(nan & 0x3FF, 0);
}

TEST(TablesHalf, SoftwareMatchesInstructionAndRoundTrips) {
    // A sweep over many exponents and mantissas, including subnormal and overflow ranges.
    for (uint32_t u = 0x2F000000u; u < 0x48000000u; u += 0x1F3Bu) {
        float f = 0;
        std::memcpy(&f, &u, 4);
        ASSERT_EQ(f32_to_f16_soft(f), f32_to_f16(f)) << std::hex << u;
        ASSERT_EQ(f32_to_f16_soft(-f), f32_to_f16(-f)) << std::hex << u;
    }
    for (uint32_t h = 0; h < 0x7C00; ++h) {
        const float f = f16_to_f32(static_cast<uint16_t>(h));
        ASSERT_EQ(f32_to_f16_soft(f), h) << h;
    }
    EXPECT_EQ(bits(f16_to_f32(0x0001)), bits(std::ldexp(1.0f, -24)));
}

TEST(TablesAtmosphere, RayLengthStopsAtGroundOrTop) {
    // Straight down from 10 km: the ground at 10 km, not the far side of the top sphere.
    EXPECT_NEAR(atmosphere_ray_length(6370.0, -1.0), 10.0, 1e-9);
    EXPECT_NEAR(atmosphere_ray_length(6370.0, 1.0), 90.0, 1e-9);
    // Outside the atmosphere looking away: nothing is hit.
    EXPECT_EQ(atmosphere_ray_length(6500.0, 1.0), 0.0);
    EXPECT_EQ(atmosphere_ray_length(6500.0, 0.0), 0.0);
}

TEST(TablesAtmosphere, TablesDoNotDependOnWorkerCount) {
    const HalfTable t1 = atmosphere_bake_transmittance(256, 64, 1);
    ASSERT_EQ(t1.size(), 65536u);
    for (uint32_t n : {3u, 64u, 100u}) EXPECT_EQ(atmosphere_bake_transmittance(256, 64, n), t1) << n;
    const HalfTable m1 = atmosphere_bake_multi_scattering(t1, 256, 64, 32, 1);
    ASSERT_EQ(m1.size(), 4096u);
    for (uint32_t n : {3u, 64u}) EXPECT_EQ(atmosphere_bake_multi_scattering(t1, 256, 64, 32, n), m1) << n;
    EXPECT_EQ(atmosphere_bake_multi_scattering(t1, 256, 64, 32, 0), m1);

    for (size_t i = 3; i < t1.size(); i += 4) ASSERT_EQ(t1[i], 0x3C00) << i;
    for (size_t i = 3; i < m1.size(); i += 4) ASSERT_EQ(m1[i], 0x3C00) << i;
    for (size_t i = 0; i < m1.size(); ++i) {
        ASSERT_EQ(m1[i] & 0x8000, 0) << "negative multiple scattering at " << i;
        ASSERT_LT(m1[i] & 0x7C00, 0x7C00) << "not finite at " << i;
    }
    // Rows and texels in order: each row equals its row function.
    EXPECT_TRUE(
        std::equal(t1.begin() + 17 * 1024, t1.begin() + 18 * 1024, atmosphere_transmittance_row(17, 256, 64).begin()));
}

TEST(TablesAtmosphere, BelowHorizonStopsAtGroundAndUpIsBrighter) {
    const HalfTable t = atmosphere_bake_transmittance(256, 64, 2);
    // Bottom row, straight down: the segment to the ground is short, so almost nothing is lost,
    // while the grazing ray just above the horizon crosses the whole atmosphere.
    const Rgb down = atmosphere_lut_texel(t, 256, 0, 0);
    const Rgb horizon = atmosphere_lut_texel(t, 256, 128, 0);
    const Rgb up = atmosphere_lut_texel(t, 256, 255, 0);
    // Texel (0, 0): r = 6360 + 100 * 0.5 / 64, mu ≈ -1: the ground is 0.78 km away.
    const double r = 6360.0 + 100.0 * 0.5 / 64.0;
    const double mu = 2.0 * 0.5 / 256.0 - 1.0;
    const double d = atmosphere_ray_length(r, mu);
    EXPECT_NEAR(d, 0.78, 0.01);
    // Blue extinction over that segment lies between its values at the ground and at 0.78 km
    // (ozone is 0 there); a ray through the planet would leave nothing.
    EXPECT_GE(down[2], std::exp(-(0.0331 + 0.00444) * d) - 1e-3);
    EXPECT_LE(down[2], std::exp(-(0.0331 * std::exp(-d / 8) + 0.00444 * std::exp(-d / 1.2)) * d) + 1e-3);
    for (int c = 0; c < 3; ++c) {
        EXPECT_GT(down[c], horizon[c]);
        EXPECT_GT(up[c], horizon[c]);
        EXPECT_LE(up[c], 1.0f);
    }
    // Red is extinguished least.
    EXPECT_GT(up[0], up[2]);
}

TEST(TablesAtmosphere, SampleCornersAndClamps) {
    // A small table with distinct texels makes every tap visible.
    const uint32_t w = 4, h = 3;
    HalfTable t;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (float v : {float(x), float(y), float(x + 10 * y), 1.0f}) t.push_back(f32_to_f16(v));
    auto at = [&](double r, double mu) { return atmosphere_transmittance_sample(t, w, h, r, mu); };
    EXPECT_EQ(at(6360.0, -1.0), (Rgb{0, 0, 0}));    // texel (0, 0) alone
    EXPECT_EQ(at(6460.0, 1.0), (Rgb{3, 2, 23}));    // last texel
    EXPECT_EQ(at(7000.0, 1.0), at(6460.0, 1.0));    // above the top clamps
    EXPECT_EQ(at(6000.0, -1.0), at(6360.0, -1.0));  // below the ground clamps
    // Halfway between texel centres x 1 and 2 on row 1: x = 0.5 * 4 - 0.5 = 1.5.
    const Rgb mid = at(6360.0 + 100.0 * 1.5 / 3.0, 0.0);
    EXPECT_FLOAT_EQ(mid[0], 1.5f);
    EXPECT_FLOAT_EQ(mid[1], 1.0f);
    EXPECT_FLOAT_EQ(mid[2], 11.5f);
}

TEST(TablesAtmosphereDeath, LookupIntoAMissizedTableStops) {
    const HalfTable t(12, 0);
    EXPECT_DEATH(atmosphere_transmittance_sample(t, 2, 2, 6400.0, 0.0), "width x height x 4");
    EXPECT_DEATH(atmosphere_transmittance_sample(t, 0, 2, 6400.0, 0.0), "width x height x 4");
}

}  // namespace
}  // namespace alder
