/*
 * Builds KTX2 files in memory and checks which of them ktx2_parse accepts and what it reads from
 * them. make turns a Ktx2Spec into a header, a level index and level data, and takes the level
 * lengths from ktx2_level_size, which LevelSizes checks against fixed numbers. The rejection tests
 * change one property of a good file or cut it short.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/renderer/textures/compressed_texture.hpp"

using namespace alder;

namespace {

// The defaults describe a valid file with one 4 x 4 BC7 level, so a test names only the fields it
// changes.
struct Ktx2Spec {
    uint32_t vk_format = 145;
    uint32_t width = 4, height = 4, depth = 0, layers = 0, faces = 1, levels = 1, scheme = 0;
    bool correct_sizes = true;
};

void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (size_t i = 0; i < 4; ++i) v.at(at + i) = static_cast<uint8_t>(x >> (8 * i));
}
void put64(std::vector<uint8_t>& v, size_t at, uint64_t x) {
    put32(v, at, static_cast<uint32_t>(x));
    put32(v, at + 4, static_cast<uint32_t>(x >> 32));
}

// Gives the block size in the form ktx2_level_size takes: 1 for BC7, otherwise the ASTC block
// width from bit 8 and the height from bit 16. From 157 on, the formats come in linear and sRGB
// pairs, so 183 gives index 13, a 12 x 12 block. Other values up to 184 must not be passed, as the
// index would leave the table.
uint32_t word_of(uint32_t vk) {
    if (vk == 145 || vk == 146) return 1;
    static const uint8_t b[14][2] = {{4, 4}, {5, 4},  {5, 5},  {6, 5},  {6, 6},   {8, 5},   {8, 6},
                                     {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};
    const uint32_t i = (vk - 157) / 2;
    return (uint32_t(b[i][0]) << 8) | (uint32_t(b[i][1]) << 16);
}

std::vector<uint8_t> make(const Ktx2Spec& s) {
    const uint32_t n = std::max(1u, s.levels);
    std::vector<uint8_t> f(80 + 24 * n, 0);
    const uint8_t id[12] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x32, 0x30, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
    std::memcpy(f.data(), id, 12);
    put32(f, 12, s.vk_format);
    put32(f, 20, s.width);
    put32(f, 24, s.height);
    put32(f, 28, s.depth);
    put32(f, 32, s.layers);
    put32(f, 36, s.faces);
    put32(f, 40, s.levels);
    put32(f, 44, s.scheme);
    // An unknown format gets 16 bytes per level, which keeps word_of from indexing outside its
    // table.
    const bool known = s.vk_format == 145 || s.vk_format == 146 || (s.vk_format >= 157 && s.vk_format <= 184);
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t size =
            known ? ktx2_level_size(word_of(s.vk_format), std::max(1u, s.width >> i), std::max(1u, s.height >> i)) : 16;
        // The current size is this level's offset only until the resize below, so the index entry
        // is written first.
        put64(f, 80 + 24 * i, f.size());
        put64(f, 88 + 24 * i, s.correct_sizes ? size : size + 1);
        const size_t at = f.size();
        f.resize(at + size);
        for (size_t k = 0; k < size; ++k) f[at + k] = static_cast<uint8_t>(i * 16 + k);
    }
    return f;
}

}  // namespace

TEST(Ktx2, LevelSizes) {
    EXPECT_EQ(ktx2_level_size(1, 5, 5), 64u);
    EXPECT_EQ(ktx2_level_size(1, 2, 2), 16u);
    EXPECT_EQ(ktx2_level_size((12u << 8) | (12u << 16), 1, 1), 16u);
    // 13 / 6 and 11 / 5 both round up to 3. With block width and height exchanged there would be 3
    // x 2 blocks, so the order of the two fields is checked too.
    EXPECT_EQ(ktx2_level_size((6u << 8) | (5u << 16), 13, 11), 3u * 3u * 16u);
    // 2^30 x 2^30 blocks of 16 bytes: 2^64 does not wrap to 0.
    EXPECT_EQ(ktx2_level_size(1, 0xffffffffu, 0xffffffffu), UINT64_MAX);
    EXPECT_EQ(ktx2_level_size(4u << 8 | 4u << 16, 0xffffffffu, 0xffffffffu), UINT64_MAX);
    EXPECT_EQ(ktx2_level_size(1, 0xffffffffu, 4), uint64_t(1) << 34);
}

TEST(Ktx2, ReadsBc7AndAstcWithTheirLevels) {
    Ktx2Spec bc7{.vk_format = 146, .width = 5, .height = 5, .levels = 3};
    const auto f = make(bc7);
    const auto img = ktx2_parse(f.data(), f.size());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->bc7, 1);
    EXPECT_EQ(img->srgb, 1);
    ASSERT_EQ(img->levels.size(), 3u);
    EXPECT_EQ(img->levels[0].size(), 64u);
    EXPECT_EQ(img->levels[1].size(), 16u);
    EXPECT_EQ(img->levels[2].size(), 16u);
    // make fills level i with bytes counting from i x 16, so 16 proves that the view starts at
    // level 1.
    EXPECT_EQ(img->levels[1][0], 16);

    const auto astc = make({.vk_format = 183, .width = 1, .height = 1});
    const auto a = ktx2_parse(astc.data(), astc.size());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bc7, 0);
    EXPECT_EQ(a->block_width, 12);
    EXPECT_EQ(a->block_height, 12);
    EXPECT_EQ(a->srgb, 0);
    EXPECT_EQ(a->levels.size(), 1u);
    EXPECT_EQ(a->levels[0].size(), 16u);
}

TEST(Ktx2, LevelCountRules) {
    const auto zero = make({.levels = 0});
    const auto z = ktx2_parse(zero.data(), zero.size());
    ASSERT_TRUE(z);
    EXPECT_EQ(z->levels.size(), 1u);
    const auto ok = make({.width = 1024, .height = 1024, .levels = 11});
    EXPECT_TRUE(ktx2_parse(ok.data(), ok.size()));
    // 1024 halves to 1 in ten steps, so 11 levels are the most. make also writes data for the
    // twelfth, leaving the count as the only error.
    const auto too_many = make({.width = 1024, .height = 1024, .levels = 12});
    EXPECT_FALSE(ktx2_parse(too_many.data(), too_many.size()));
}

TEST(Ktx2, RejectedContainers) {
    const Ktx2Spec cases[] = {
        {.faces = 6},      {.layers = 2}, {.depth = 1},  {.scheme = 2},
        {.vk_format = 37}, {.width = 0},  {.height = 0}, {.correct_sizes = false},
    };
    for (const Ktx2Spec& s : cases) {
        const auto f = make(s);
        EXPECT_FALSE(ktx2_parse(f.data(), f.size()));
    }
    // The largest sides with an empty level 0: the level size must not wrap to a match.
    auto huge = make({.width = 4, .height = 4});
    // The sides are patched in after make, which would otherwise try to allocate a level of that
    // size.
    put32(huge, 20, 0xffffffffu);
    put32(huge, 24, 0xffffffffu);
    put64(huge, 88, 0);
    EXPECT_FALSE(ktx2_parse(huge.data(), huge.size()));
}

TEST(Ktx2, EveryTruncationAndOutOfFileLevelGivesNothing) {
    const auto f = make({.width = 8, .height = 8, .levels = 4});
    ASSERT_TRUE(ktx2_parse(f.data(), f.size()));
    for (size_t n = 0; n < f.size(); ++n) EXPECT_FALSE(ktx2_parse(f.data(), n)) << n;
    // The offsets are the end of the file, one that wraps round to 7 when the length 16 is added,
    // and one with only the top bit set.
    for (uint64_t offset : {uint64_t(f.size()), ~uint64_t(0) - 8, uint64_t(1) << 63}) {
        auto g = f;
        put64(g, 80 + 24 * 3, offset);
        EXPECT_FALSE(ktx2_parse(g.data(), g.size()));
    }
}
