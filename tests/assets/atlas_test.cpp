// The sprite atlas has art in every cell the game draws from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/image/image.hpp"

namespace {

// A file that cannot be opened reads as an empty vector, without an error here.
std::vector<uint8_t> read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Atlas {
    alder::image::Rgba8Image image;

    // Counts the pixels with non-zero alpha in the 16 by 16 cell whose top left corner is (cx,
    // cy), in pixels, not cells. The cell must lie inside the image, as the index is not checked.
    int opaque_pixels(int cx, int cy) const {
        int n = 0;
        for (int y = cy; y < cy + 16; ++y)
            for (int x = cx; x < cx + 16; ++x)
                if (image.pixels[(static_cast<size_t>(y) * image.width + x) * 4 + 3] > 0) ++n;
        return n;
    }
};

Atlas load_atlas() {
    auto bytes = read_all(ALDER_ASSET_DIR "/sprites/atlas.png");
    auto decoded = alder::image::decode(bytes.data(), bytes.size());
    // A failed decode gives a default image, left for the size assertions in the tests to report.
    if (!decoded) return {};
    return {alder::image::to_rgba8(*decoded)};
}

TEST(Atlas, EveryCellTheGameReadsHoldsArt) {
    Atlas atlas = load_atlas();
    // Asserted rather than expected, so that a wrong size ends the test before pixels are indexed.
    ASSERT_EQ(atlas.image.width, 160u);
    ASSERT_EQ(atlas.image.height, 112u);
    struct Cell {
        int x, y;
        const char* what;
    };
    const Cell cells[] = {
        {128, 0, "walker 0"},  {144, 0, "walker 1"},    {128, 16, "flier 0"},  {144, 16, "flier 1"},
        {128, 32, "chaser 0"}, {144, 32, "chaser 1"},   {0, 80, "coin 0"},     {16, 80, "coin 1"},
        {32, 80, "coin 2"},    {48, 80, "coin 3"},      {64, 80, "gem"},       {80, 80, "spring"},
        {0, 96, "full heart"}, {16, 96, "empty heart"}, {32, 96, "coin icon"},
    };
    // More than 20 of the 256 pixels must show, so a few stray ones do not pass for art.
    for (const Cell& c : cells) EXPECT_GT(atlas.opaque_pixels(c.x, c.y), 20) << c.what;
    for (int f = 0; f < 8; ++f) EXPECT_GT(atlas.opaque_pixels(16 * f, 64), 60) << "player frame " << f;
}

// Tile code c is drawn from cell c - 1 (8 cells a row): every code a shipped level uses has art.
TEST(Atlas, EveryTileCodeOfTheShippedLevelsHasArt) {
    Atlas atlas = load_atlas();
    ASSERT_EQ(atlas.image.width, 160u);
    std::set<int> codes;
    for (const auto& entry : std::filesystem::directory_iterator(ALDER_SOURCE_DIR "/game/assets/levels")) {
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            // A tile line begins with 't'; its codes follow the first colon.
            size_t colon = line.find(':');
            if (line.empty() || line[0] != 't' || colon == std::string::npos) continue;
            // -1 means that no number is being read. For "1,12" the comma stores 1 and resets the
            // value, then 1 and 2 build 12. Code 0 is dropped, since it has no cell.
            int value = -1;
            for (char ch : line.substr(colon + 1)) {
                if (ch >= '0' && ch <= '9') {
                    value = (value < 0 ? 0 : value * 10) + (ch - '0');
                } else {
                    if (value > 0) codes.insert(value);
                    value = -1;
                }
            }
            // A number at the end of the line has no character after it to trigger the store in
            // the loop.
            if (value > 0) codes.insert(value);
        }
    }
    // Without this, a folder with no tile codes would pass with nothing checked.
    ASSERT_FALSE(codes.empty());
    for (int code : codes) {
        // 32 codes fill four rows of eight, down to y 63, just above the player frames at y 64.
        ASSERT_LE(code, 32) << "tile code " << code << " lies outside the tile area";
        // Code 10 is cell 9, so column 1 and row 1, at pixel (16, 16).
        EXPECT_GT(atlas.opaque_pixels(((code - 1) % 8) * 16, ((code - 1) / 8) * 16), 10) << "tile code " << code;
    }
}

}  // namespace
