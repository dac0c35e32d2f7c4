/*
 * Checks the small helpers that the rest of the game builds on: colour mapping, text drawing,
 * music switching, overlap tests and tile lookup. They work on globals in the aj namespace, which
 * these tests write directly without a fixture. A test that reads the call log therefore resets
 * the fakes first, and some put the globals back at the end. The gamma table has to be built
 * before colours are mapped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_natives.hpp"
#include "shared.hpp"
#include "state.hpp"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

TEST(GameShared, GammaTable) {
    aj::buildGammaTable();
    EXPECT_EQ(aj::gammaTable[0], 0);
    EXPECT_DOUBLE_EQ(aj::gammaTable[1], 12.709);
    EXPECT_DOUBLE_EQ(aj::gammaTable[2], 21.661);
    // The ends stay fixed at 0 and 255 while the values between are raised, here from 128 to
    // 187.845.
    EXPECT_DOUBLE_EQ(aj::gammaTable[128], 187.845);
    EXPECT_DOUBLE_EQ(aj::gammaTable[254], 254.56);
    EXPECT_EQ(aj::gammaTable[255], 255);
}

TEST(GameShared, ColourChannelMapping) {
    aj::buildGammaTable();
    EXPECT_EQ(aj::gc(0), 0);
    EXPECT_EQ(aj::gc(-5), 0);
    EXPECT_EQ(aj::gc(255), 255);
    EXPECT_EQ(aj::gc(300), 255);
    EXPECT_EQ(aj::gc(128), aj::gammaTable[128]);
    // A fractional channel is interpolated between its two neighbouring entries, so 127.5 gives
    // their mean.
    EXPECT_DOUBLE_EQ(aj::gc(127.5), (aj::gammaTable[127] + aj::gammaTable[128]) / 2);
    EXPECT_DOUBLE_EQ(aj::gc(254.5), (aj::gammaTable[254] + 255) / 2);
    // Non-finite channels never index the table.
    EXPECT_EQ(aj::gc(kNaN), 0);
    EXPECT_EQ(aj::gc(kInf), 255);
    EXPECT_EQ(aj::gc(-kInf), 0);
}

TEST(GameShared, TextGoesThroughLanguageFontWhenLoaded) {
    aj::buildGammaTable();
    fake::reset();
    aj::langFont = {0, 0};
    aj::dtext("Hi", 1, 2, 24, 255, 128, 0, 77);
    // The loaded flag, the second field, picks the call that takes a font. The handle then goes
    // first and a spacing of 0 follows the size.
    aj::langFont = {3, 1};
    aj::dtext("Hi", 1, 2, 24, 255, 128, 0, 77);
    aj::langFont = {};
    const auto plain = fake::callsNamed("alder_draw_text");
    const auto withFont = fake::callsNamed("alder_draw_text_ex");
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(withFont.size(), 1u);
    // Only the colour channels go through the gamma table; the alpha of 77 arrives unchanged.
    EXPECT_EQ(plain[0].args, (std::vector<double>{1, 2, 24, 255, aj::gammaTable[128], 0, 77}));
    EXPECT_EQ(withFont[0].args, (std::vector<double>{3, 1, 2, 24, 0, 255, aj::gammaTable[128], 0, 77}));
    EXPECT_EQ(withFont[0].text, "Hi");
}

TEST(GameShared, SwitchMusicRestartsAndSwaps) {
    fake::reset();
    aj::musicMenu = 11;
    aj::musicGame = 22;
    aj::currentMusic = 0;
    aj::switchMusic(1);
    // Asking for the track already playing stops it and starts it again from a fresh play call.
    aj::switchMusic(1);
    aj::switchMusic(2);
    // Track 0 means silence: the current track is stopped and nothing is started.
    aj::switchMusic(0);
    std::vector<std::pair<std::string, double>> got;
    for (const auto& c : fake::state().calls) got.emplace_back(c.name, c.args.at(0));
    const std::vector<std::pair<std::string, double>> want = {{"alder_play_music", 11}, {"alder_stop_music", 11},
                                                              {"alder_play_music", 11}, {"alder_stop_music", 11},
                                                              {"alder_play_music", 22}, {"alder_stop_music", 22}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(aj::currentMusic, 0);
}

TEST(GameShared, BoxAndNumberTests) {
    EXPECT_FALSE(aj::aabbOverlap(0, 0, 10, 10, 10, 0, 5, 5));   // shared edge
    EXPECT_FALSE(aj::aabbOverlap(0, 0, 10, 10, 10, 10, 5, 5));  // shared corner
    EXPECT_TRUE(aj::aabbOverlap(0, 0, 10, 10, 0, 0, 10, 10));
    EXPECT_TRUE(aj::aabbOverlap(0, 0, 10, 10, 9.5, 9.5, 5, 5));
    // Edges count as inside here, unlike in aabbOverlap, where boxes that merely touch do not
    // overlap.
    EXPECT_TRUE(aj::pointInRect(10, 20, 10, 20, 5, 5));  // corner
    EXPECT_TRUE(aj::pointInRect(15, 25, 10, 20, 5, 5));
    EXPECT_FALSE(aj::pointInRect(15.01, 25, 10, 20, 5, 5));
    EXPECT_EQ(aj::absf(-2.5), 2.5);
    EXPECT_EQ(aj::absf(3), 3);
    // Rounds down rather than towards zero, which keeps a slightly negative position out of tile
    // 0.
    EXPECT_EQ(aj::floorf(-0.5), -1);
    EXPECT_EQ(aj::floorf(2.9), 2);
}

TEST(GameShared, TileCodeTests) {
    // Codes must match exactly, so 1.5 is not solid although it lies between two solid codes.
    for (double c : {0.0, 5.0, 1.5, 7.0, -1.0, kNaN}) EXPECT_EQ(aj::isTileSolid(c), 0) << c;
    for (double c : {1.0, 2.0, 3.0, 4.0}) EXPECT_EQ(aj::isTileSolid(c), 1) << c;
    for (double c : {4.0, 5.5, 7.0, kNaN}) EXPECT_EQ(aj::isTileHazard(c), 0) << c;
    EXPECT_EQ(aj::isTileHazard(5), 1);
    EXPECT_EQ(aj::isTileHazard(6), 1);
}

TEST(GameShared, TileLookupOutsideTheGridReadsZero) {
    aj::levelInfo = {3, 2, 0, 0};
    aj::tiles = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(aj::tileAt(0, 0), 1);
    // Tiles are stored row by row: 1 * 3 + 2 = 5 is the last of the six entries.
    EXPECT_EQ(aj::tileAt(2, 1), 6);
    EXPECT_EQ(aj::tileAt(2.7, 1.2), 6);
    // Row -0.5 must floor to -1, as truncation would read row 0. Values such as 1e300 or NaN have
    // to be rejected before conversion to an integer, which is undefined for them.
    for (auto [c, r] : std::vector<std::pair<double, double>>{
             {3, 0}, {-1, 0}, {0, 2}, {0, -0.5}, {kNaN, 0}, {0, kNaN}, {kInf, 0}, {-kInf, 1}, {1e300, 1e300}}) {
        EXPECT_EQ(aj::tileAt(c, r), 0) << c << "," << r;
    }
    // A grid shorter than width x height (an oversized level) reads 0 beyond its end.
    aj::levelInfo = {5000, 5000, 0, 0};
    // The index 10 * 5000 + 10 = 50010 is inside the stated size but past the end of the empty
    // list, so the list's length has to be checked too.
    aj::tiles.clear();
    EXPECT_EQ(aj::tileAt(10, 10), 0);
    aj::levelInfo = {};
}

}  // namespace
