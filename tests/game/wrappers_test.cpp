/*
 * Checks the thin layer between the game's C++ code and the native alder_ functions, then the list
 * of credits. A fake stands in for the natives: the tests set its state, call a wrapper, and read
 * back which calls were recorded and with which numbers. That record is shared by the whole
 * program, so tests that count or index calls begin with fake::reset. The credits test needs no
 * recorded calls and looks at two global lists instead.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "audio/index.hpp"
#include "core/colors.hpp"
#include "core/index.hpp"
#include "core/text_record.hpp"
#include "credits.hpp"
#include "fake_natives.hpp"
#include "math/index.hpp"
#include "state.hpp"

namespace {

// Reads the 32-bit word at index i of a record, so i = 3 gives bytes 12 to 15. Copying with memcpy
// avoids reading the raw bytes through a pointer of another type.
std::uint32_t field(AlderText t, int i) {
    std::uint32_t v;
    std::memcpy(&v, static_cast<const unsigned char*>(t) + 4 * i, 4);
    return v;
}

// A record is five 32-bit words followed by the UTF-8 bytes at offset 20. Word 0 counts UTF-16
// units, words 1 and 2 both hold the byte count, and words 3 and 4 are 1 and 0.
TEST(GameWrappers, TextRecordLayout) {
    struct Case {
        std::string text;
        std::uint32_t utf16;
    };
    // The two lengths differ outside ASCII: "Lädt..." has 7 UTF-16 units but 8 bytes. The letter a
    // followed by one four-byte character has 5 bytes and 3 units, since such a character takes a
    // surrogate pair.
    const Case cases[] = {{"", 0},
                          {"Alder Jump", 10},
                          {"Lädt...", 7},
                          {"読み込み中...", 8},
                          {"a\xF0\x9F\x98\x80", 3},
                          {std::string(1000, 'x'), 1000}};
    for (const Case& c : cases) {
        TextRecord r(c.text);
        const AlderText t = r.get();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t) % 4, 0u);
        EXPECT_EQ(field(t, 0), c.utf16);
        EXPECT_EQ(field(t, 1), c.text.size());
        EXPECT_EQ(field(t, 2), c.text.size());
        EXPECT_EQ(field(t, 3), 1u);
        EXPECT_EQ(field(t, 4), 0u);
        EXPECT_EQ(std::memcmp(static_cast<const char*>(t) + 20, c.text.data(), c.text.size()), 0);
    }
}

TEST(GameWrappers, ReadFileCopiesAndReleases) {
    fake::reset();
    fake::state().files["assets/levels/level1.txt"] = "\xEF\xBB\xBFw:3\r\n";
    // The leading marker bytes and the \r\n must come through unchanged: readFile does no text
    // conversion.
    EXPECT_EQ(readFile("assets/levels/level1.txt"), "\xEF\xBB\xBFw:3\r\n");
    EXPECT_EQ(readFile("missing.txt"), "");
    // Two reads, two releases: the string returned for the missing file has to be freed as well.
    EXPECT_EQ(fake::count("alder_free_string"), 2);
    EXPECT_EQ(fake::state().liveStrings, 0);
    EXPECT_TRUE(fileExists("assets/levels/level1.txt"));
    EXPECT_FALSE(fileExists("missing.txt"));
}

TEST(GameWrappers, ArgumentsReachTheNatives) {
    fake::reset();
    initWindow(800, 600, "Alder Jump");
    // With the fourth argument left out the native receives 0, with true it receives 1. The title
    // is not among the recorded numbers.
    initWindow(640, 480, "X", true);
    setDirect2DMode(false);
    clearBackground(SKYBLUE);
    const auto windows = fake::callsNamed("alder_init_window");
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0].args, (std::vector<double>{800, 600, 0}));
    EXPECT_EQ(windows[1].args, (std::vector<double>{640, 480, 1}));
    EXPECT_EQ(fake::callsNamed("alder_set_direct_2d_mode")[0].args, std::vector<double>{0});
    EXPECT_EQ(fake::callsNamed("alder_clear_background")[0].args, (std::vector<double>{102, 191, 255, 255}));

    // Only a.wav is registered with the fake, so loading b.wav must give handle 0.
    fake::state().files["a.wav"] = "";
    const Sound missing = loadSound("b.wav");
    const Sound found = loadSound("a.wav");
    EXPECT_EQ(missing.handle, 0);
    EXPECT_NE(found.handle, 0);
    playSound(found);
    EXPECT_EQ(fake::callsNamed("alder_play_sound")[0].args, std::vector<double>{found.handle});
}

TEST(GameWrappers, RunGameLoopsUntilClose) {
    // Static, so that the lambdas can count without a capture. It keeps its value when the test is
    // repeated in one process, hence the reset on the next line.
    static int frames;
    frames = 0;
    fake::reset();
    fake::state().closeAfterFrames = 3;
    fake::state().deltaTime = 0.25;
    runGame([](double dt) {
        ++frames;
        EXPECT_EQ(dt, 0.25);
        // The callback has to run after the frame was begun, so the newest recorded call is the
        // begin.
        EXPECT_EQ(fake::names().back(), "alder_begin_drawing");
    });
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(fake::count("alder_end_drawing"), 3);
    // After the third frame the loop asks once more whether to close and stops without beginning
    // another.
    EXPECT_EQ(fake::names().back(), "alder_window_should_close");

    // The web platform hands the frame to the host and returns at once.
    fake::reset();
    fake::state().platform = 7;
    runGame([](double) { ++frames; });
    // Still 3 from the first half: the callback was handed over but not run.
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(fake::names(), std::vector<std::string>{"alder_run_game"});
}

TEST(GameWrappers, ColoursAndMath) {
    // Equal addresses show that the short names refer to the entries of Colors and are not copies.
    EXPECT_EQ(&WHITE, &Colors.White);
    EXPECT_EQ(&BLANK, &Colors.Blank);
    EXPECT_EQ(BLANK.a, 0);
    EXPECT_EQ(RED.r, 230);
    EXPECT_EQ(VIOLET.b, 190);
    EXPECT_EQ(clamp(5, 0, 3), 3);
    EXPECT_EQ(clamp(-1, 0, 3), 0);
    EXPECT_EQ(clamp(2, 0, 3), 2);
    // The upper bound is excluded for randomFloat but included for randomInt, so 3 is an allowed
    // result and 4.0 is not.
    for (int i = 0; i < 1000; ++i) {
        const double f = randomFloat(2, 4);
        EXPECT_TRUE(f >= 2 && f < 4) << f;
        const double n = randomInt(1, 3);
        EXPECT_TRUE(n == 1 || n == 2 || n == 3) << n;
    }
    const Vec3Type v = Vec3(1, 2, 3);
    EXPECT_EQ(v.z, 3);
}

TEST(GameCredits, SixtyLinesWithTheirStyles) {
    // Both lists are globals, so they are emptied first to keep an earlier build out of the
    // counts.
    aj::creditStyles.clear();
    aj::creditTexts.clear();
    aj::buildCredits();
    ASSERT_EQ(aj::creditTexts.size(), 60u);
    ASSERT_EQ(aj::creditStyles.size(), 60u);
    int perStyle[5] = {};
    for (std::size_t i = 0; i < 60; ++i) {
        // The style is used as an index into perStyle, so it must stay within 0 to 4. The five
        // expected counts add up to 60.
        const int style = static_cast<int>(aj::creditStyles[i]);
        ++perStyle[style];
        // Style 0 marks the blank lines: a text is empty exactly when its style is 0.
        EXPECT_EQ(aj::creditTexts[i].empty(), style == 0) << "line " << i + 1;
    }
    EXPECT_EQ(perStyle[0], 35);
    EXPECT_EQ(perStyle[1], 7);
    EXPECT_EQ(perStyle[2], 4);
    EXPECT_EQ(perStyle[3], 6);
    EXPECT_EQ(perStyle[4], 8);
    EXPECT_EQ(aj::creditTexts[0], "ALDER JUMP");
    for (int line : {9, 14, 19, 24}) EXPECT_EQ(aj::creditTexts[line - 1], "Menhir GmbH");
    for (int line : {28, 44}) EXPECT_EQ(aj::creditTexts[line - 1], "- - - - - -");
    EXPECT_EQ(aj::creditTexts[46], "No frameworks were harmed");
    EXPECT_EQ(aj::creditTexts[54], "Thank you for playing!");
}

}  // namespace
