#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "engine/renderer/textures/alpha_coverage.hpp"

using namespace alder;

namespace {

std::vector<uint8_t> image(uint32_t w, uint32_t h, std::initializer_list<std::array<uint8_t, 4>> texels) {
    std::vector<uint8_t> v;
    for (const auto& t : texels) v.insert(v.end(), t.begin(), t.end());
    EXPECT_EQ(v.size(), size_t(w) * h * 4);
    return v;
}

const uint8_t* level(const MipChain& c, uint32_t i) { return c.bytes.data() + c.offsets[i]; }

}  // namespace

TEST(MipLevels, IntegerBitLength) {
    EXPECT_EQ(mip_level_count(1, 1), 1u);
    EXPECT_EQ(mip_level_count(0, 0), 1u);
    EXPECT_EQ(mip_level_count(640, 480), 10u);
    EXPECT_EQ(mip_level_count(1024, 1), 11u);
    EXPECT_EQ(mip_level_count(1023, 1023), 10u);
    EXPECT_EQ(mip_level_count(0xffffffffu, 1), 32u);
}

TEST(AlphaCoverage, OneTexelIsCopied) {
    const auto px = image(1, 1, {{9, 8, 7, 6}});
    const MipChain c = alpha_coverage_mip_chain(1, 1, px.data(), px.size(), 1, 1, 0.5f, true);
    EXPECT_EQ(c.levels, 1u);
    EXPECT_EQ(c.bytes, px);
}

TEST(AlphaCoverage, SrgbAndPlainBoxFilters) {
    const auto px = image(2, 2, {{0, 0, 0, 0}, {255, 255, 255, 255}, {255, 255, 255, 255}, {0, 0, 0, 10}});
    const MipChain s = alpha_coverage_mip_chain(2, 2, px.data(), px.size(), 2, 0, 0.0f, true);
    ASSERT_EQ(s.levels, 2u);
    const uint8_t* l1 = level(s, 1);
    EXPECT_EQ(l1[0], 188);  // encoding of linear 0.5
    EXPECT_EQ(l1[2], 188);
    EXPECT_EQ(l1[3], (0 + 255 + 255 + 10 + 2) >> 2);
    const MipChain p = alpha_coverage_mip_chain(2, 2, px.data(), px.size(), 2, 0, 0.0f, false);
    EXPECT_EQ(level(p, 1)[0], 128);
}

TEST(AlphaCoverage, OddSizesSkipTheLastColumnInBoxModes) {
    const auto px = image(3, 1, {{0, 0, 0, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}});
    const MipChain p = alpha_coverage_mip_chain(3, 1, px.data(), px.size(), 2, 0, 0.0f, false);
    EXPECT_EQ(level(p, 1)[0], 0);
}

TEST(AlphaCoverage, CoverageModeWorkedValues) {
    // One opaque texel of four: coverage 0.25 and that texel's colour.
    const auto one = image(2, 2, {{0, 0, 0, 0}, {200, 100, 50, 255}, {0, 0, 0, 0}, {0, 0, 0, 0}});
    const MipChain c = alpha_coverage_mip_chain(2, 2, one.data(), one.size(), 2, 1, 0.5f, true);
    const uint8_t expect[4] = {200, 100, 50, 64};
    EXPECT_EQ(0, std::memcmp(level(c, 1), expect, 4));

    // Cutoff 0: every level-0 texel is covered.
    const MipChain all = alpha_coverage_mip_chain(2, 2, one.data(), one.size(), 2, 1, 0.0f, true);
    EXPECT_EQ(level(all, 1)[3], 255);

    // No coverage at all: colour and alpha stay 0 after the fill.
    const auto none = image(2, 2, {{9, 9, 9, 0}, {9, 9, 9, 0}, {9, 9, 9, 0}, {9, 9, 9, 0}});
    const MipChain z = alpha_coverage_mip_chain(2, 2, none.data(), none.size(), 2, 1, 0.5f, true);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(level(z, 1)[i], 0);
}

TEST(AlphaCoverage, FiveByFiveFootprintsShareTheMiddleTexels) {
    // Only the middle column is opaque: each output texel sees it with weight 0.5 per row,
    // rows 1 + 1 + 0.5 of 2.5, over an area of 2.5 x 2.5: coverage 1.25 / 6.25 = 0.2.
    std::vector<uint8_t> px(5 * 5 * 4, 0);
    for (int y = 0; y < 5; ++y) px[(y * 5 + 2) * 4 + 3] = 255;
    const MipChain c = alpha_coverage_mip_chain(5, 5, px.data(), px.size(), 3, 1, 0.5f, true);
    ASSERT_EQ(c.levels, 3u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(level(c, 1)[i * 4 + 3], 51) << i;
    // Later levels read alpha as coverage: 2 x 2 of 0.2 stays 0.2.
    EXPECT_EQ(level(c, 2)[3], 51);
}

TEST(AlphaCoverage, TransparentTexelsTakeTheNearestCoveredColour) {
    std::vector<uint8_t> lv = {0, 0, 0, 0, 10, 20, 30, 255, 0, 0, 0, 0, 0,  0,  0,  0,
                               0, 0, 0, 0, 0,  0,  0,  0,   0, 0, 0, 0, 40, 50, 60, 255};
    transparent_texel_fill(lv.data(), 4, 2);
    const uint8_t a[3] = {10, 20, 30}, b[3] = {40, 50, 60};
    EXPECT_EQ(0, std::memcmp(&lv[0], a, 3));   // left of the first
    EXPECT_EQ(0, std::memcmp(&lv[8], a, 3));   // right of the first, reached first
    EXPECT_EQ(0, std::memcmp(&lv[12], b, 3));  // above the second
    EXPECT_EQ(lv[3], 0);                       // alpha kept
    EXPECT_EQ(0, std::memcmp(&lv[20], a, 3));  // below the first
}

TEST(NormalChain, FlatNormalsCarryNoVariance) {
    std::vector<uint8_t> flat(4 * 4 * 4);
    for (size_t i = 0; i < flat.size(); i += 4) {
        flat[i] = 128;
        flat[i + 1] = 128;
        flat[i + 2] = 255;
        flat[i + 3] = 77;
    }
    const MipChain c = normal_mip_chain(4, 4, flat.data(), flat.size(), 3);
    for (uint32_t l = 0; l < 3; ++l) EXPECT_EQ(level(c, l)[3], 0) << l;
    EXPECT_EQ(level(c, 1)[2], 255);

    // Two opposite tilts average to a shorter vector: variance shows in alpha.
    std::vector<uint8_t> bumpy = flat;
    for (size_t t = 0; t < 16; t += 2) bumpy[t * 4] = 255, bumpy[t * 4 + 2] = 128;
    const MipChain b = normal_mip_chain(4, 4, bumpy.data(), bumpy.size(), 2);
    EXPECT_GT(level(b, 1)[3], 0);
}

TEST(AlphaCoverageDeath, ShortPixelsStop) {
    std::vector<uint8_t> px(15);
    EXPECT_DEATH(alpha_coverage_mip_chain(2, 2, px.data(), px.size(), 2, 0, 0.0f, false),
                 "RGBA texture upload is shorter than its declared extent");
}
