// Every character of the game's texts has a glyph in the font it is drawn with.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/font/font.hpp"
#include "texts.hpp"

namespace {

std::vector<uint8_t> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Decodes UTF-8; the tables are ours, so a malformed byte is a test failure.
std::vector<uint32_t> codepoints(std::string_view s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        // The high bits of the lead byte give the sequence length. A stray continuation byte, or a
        // byte from F8 up, matches no pattern and gives 0.
        int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        // Also catches a sequence cut off by the end of the text, before the loop below reads past
        // it. The failure is recorded and the characters decoded so far are returned, so the
        // caller carries on.
        if (n == 0 || i + n > s.size()) {
            ADD_FAILURE() << "malformed UTF-8 in " << s;
            return out;
        }
        // The mask strips the length marker from the lead byte. For E3 81 82, n is 3 and the mask
        // 0x0f, leaving 3; the next bytes add 1 and 2 in six-bit steps, giving U+3042.
        uint32_t cp = n == 1 ? b : b & (0x7f >> n);
        for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// Each table holds one text, indexed by language. A text is checked only if it is listed here, so
// a new one must be added by hand.
const aj::TextTable* const kTables[] = {
    &aj::loadingText,       &aj::txtSubtitle,     &aj::txtPlayGame,    &aj::txtInfo,        &aj::txtHintKeys,
    &aj::txtHintTouch,      &aj::txtHintPad,      &aj::txtHintCrown,   &aj::txtSelectLevel, &aj::txtBack,
    &aj::txtLsHintKeys,     &aj::txtLsHintTouch,  &aj::txtLsHintCrown, &aj::txtLsHintPad,   &aj::txtNoLevels,
    &aj::txtRunEditor,      &aj::txtPaused,       &aj::txtResume,      &aj::txtQuitToMenu,  &aj::txtPauseHintKeys,
    &aj::txtPauseHintTouch, &aj::txtPauseHintPad, &aj::txtGameOver,    &aj::txtCoins,       &aj::txtGems,
    &aj::txtLives,          &aj::txtTapContinue,  &aj::txtPadContinue, &aj::txtKeyContinue, &aj::txtLevelComplete,
    &aj::txtLevel,          &aj::txtCustom,       &aj::txtGoal,        &aj::txtJump,
};

struct Case {
    int language;      // index into the tables
    const char* font;  // file the game draws that language with
};

// ja, ko, th and zh load a language font; every other language uses the built-in font.
const Case kCases[] = {
    {0, LIBERATION_MONO},
    {1, LIBERATION_MONO},
    {2, LIBERATION_MONO},
    {3, LIBERATION_MONO},
    {4, LIBERATION_MONO},
    {5, ALDER_ASSET_DIR "/fonts/alder_ja.ttf"},
    {6, ALDER_ASSET_DIR "/fonts/alder_ko.ttf"},
    {7, LIBERATION_MONO},
    {8, ALDER_ASSET_DIR "/fonts/alder_th.ttf"},
    {9, LIBERATION_MONO},
    {10, LIBERATION_MONO},
    {11, LIBERATION_MONO},
    {12, ALDER_ASSET_DIR "/fonts/alder_zh.ttf"},
};

TEST(FontCoverage, EveryCharacterOfEveryLanguageHasAGlyph) {
    for (const Case& c : kCases) {
        std::vector<uint8_t> bytes = read_all(c.font);
        // An unreadable font file arrives as no bytes. This assertion and the next end the whole
        // test, leaving later languages unchecked.
        ASSERT_FALSE(bytes.empty()) << c.font;
        auto parsed = alder::font::parse(bytes.data(), bytes.size(), {});
        ASSERT_TRUE(parsed.font) << c.font << ": " << parsed.error;
        // Collected over the whole language, so one failure lists the missing characters together.
        // A character used twice is listed twice.
        std::string missing;
        for (const aj::TextTable* table : kTables) {
            for (uint32_t cp : codepoints((*table)[c.language])) {
                // Spaces and line breaks show no ink, so the font need not have glyphs for them.
                if (cp == ' ' || cp == '\n') continue;
                if (!alder::font::glyph_index(*parsed.font, cp)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, " U+%04X", cp);
                    missing += buf;
                }
            }
        }
        EXPECT_TRUE(missing.empty()) << "language " << c.language << " (" << c.font << ") lacks" << missing;
    }
}

}  // namespace
