/*
 * Checks how level text becomes a tile grid, a start position and filled enemy and item slots, and
 * how level files are found and labelled. The loader writes its results to globals in aj, which
 * the helpers here read back as lists in tile units. Settings that a text leaves out survive from
 * the load before, so tests normally start through freshLevel. The discovery tests serve files
 * from the fake file table and also look at which names were asked for, while the last test loads
 * the real level files from disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fake_natives.hpp"
#include "level.hpp"
#include "state.hpp"
#include "texts.hpp"

namespace {

// An enemy or item in tile units. Comparing doubles exactly works here because dividing the stored
// pixel position by 32, a power of two, brings whole tile numbers back without rounding.
struct Entity {
    double type, x, y;
    bool operator==(const Entity&) const = default;
};

// Lists the live slots in slot order, so a comparison also proves that entries fill the slots in
// the order of the text. Whatever data a dead slot still holds is ignored.
std::vector<Entity> enemies() {
    std::vector<Entity> out;
    for (int i = 0; i < aj::ENEMY_SLOTS; ++i)
        if (aj::enemyAlive[i] > 0.5) out.push_back({aj::enemyType[i], aj::enemyX[i] / 32, aj::enemyY[i] / 32});
    return out;
}

std::vector<Entity> items() {
    std::vector<Entity> out;
    for (int i = 0; i < aj::COLLECTIBLE_SLOTS; ++i)
        if (aj::collActive[i] > 0.5) out.push_back({aj::collType[i], aj::collX[i] / 32, aj::collY[i] / 32});
    return out;
}

// Clears the settings first, since the loader keeps the old width, height and start when the text
// has no line for them. Without this one case would leak into the next.
void freshLevel(const std::string& text) {
    aj::levelInfo = {};
    aj::loadLevelFromString(text);
}

// One text and all it should produce. The info values stand in the order width, height, startX,
// startY, and an empty list means that nothing may be stored.
struct LevelCase {
    const char* name;
    std::string text;
    aj::LevelInfo info;
    std::vector<double> tiles;
    std::vector<Entity> enemies;
    std::vector<Entity> items;
};

TEST(GameLevel, LineFormsTable) {
    const std::string bom = "\xEF\xBB\xBF";
    // These rows pin down how lenient the reader is. Numbers are whole, so a point ends one and
    // starts the next: in "10,2.5,3" the item 10 lands on (2, 0) and the reader goes on with type
    // 5 at (3, 0). Line ends are skipped before a number, so "s:5" followed by "6:x" takes 6 as
    // the start row. Levels written by hand may rely on such forms, so a changed row means changed
    // levels.
    const LevelCase cases[] = {
        {"well formed",
         "w:3\nh:2\ns:1,0\nt:1,2,3\nt:0,7,5\ne:1,5,10;10,7,8;20,40,9\n",
         {3, 2, 1, 0},
         {1, 2, 3, 0, 7, 5},
         {{1, 5, 10}},
         {{10, 7, 8}, {20, 40, 9}}},
        {"crlf",
         "w:3\r\nh:2\r\ns:1,0\r\nt:1,2,3\r\nt:0,7,5\r\ne:1,5,10;10,7,8\r\n",
         {3, 2, 1, 0},
         {1, 2, 3, 0, 7, 5},
         {{1, 5, 10}},
         {{10, 7, 8}}},
        {"cr only is one line", "w:3\rh:2\rt:1,2", {3, 0, 0, 0}, {}, {}, {}},
        {"byte-order mark hides the first key", bom + "w:3\nh:1\nt:4,4,4", {0, 1, 0, 0}, {}, {}, {}},
        {"key word and uppercase", "width:2\nW:9\nw 7\nheight:1\nt:1,2", {2, 1, 0, 0}, {1, 2}, {}, {}},
        {"later key wins after tiles", "w:2\nh:1\nt:1,2,3,4\nw:4", {4, 1, 0, 0}, {1, 2, 3, 4}, {}, {}},
        {"tab is not a blank", "w:\t5\nh: 1", {0, 1, 0, 0}, {}, {}, {}},
        {"start forms", "s:3, 4", {0, 0, 3, 4}, {}, {}, {}},
        {"start with blank", "s:3 4", {0, 0, 3, 4}, {}, {}, {}},
        {"blank before comma", "s:3 ,4", {0, 0, 3, 0}, {}, {}, {}},
        {"start row from next line", "s:5\nt:1", {0, 0, 5, 0}, {}, {}, {}},
        {"start row from next number line", "s:5\n6:x", {0, 0, 5, 6}, {}, {}, {}},
        {"start at the end of the text", "s:7", {0, 0, 7, 0}, {}, {}, {}},
        {"tiles spread and minus",
         "w:4\nh:2\nt:1,1\nt:1,1\nt:-1\nt:2.5",
         {4, 2, 0, 0},
         {1, 1, 1, 1, 1, 2, 5, 0},
         {},
         {}},
        {"extra tiles dropped", "w:3\nh:2\nt:1,2,3,4,5,6,7", {3, 2, 0, 0}, {1, 2, 3, 4, 5, 6}, {}, {}},
        {"missing fields and no colon", "w3\nh:1\nt 1,2\nq:9\n:5\n", {0, 1, 0, 0}, {}, {}, {}},
        {"entity points and semicolons", "e:10,2.5,3;1,4,4", {0, 0, 0, 0}, {}, {{5, 3, 0}, {1, 4, 4}}, {{10, 2, 0}}},
        {"entity blank before comma", "e:1 ,5,10", {0, 0, 0, 0}, {}, {{1, 0, 5}}, {{10, 0, 0}}},
        {"entity missing y", "e:1,5;2,3,4", {0, 0, 0, 0}, {}, {{1, 5, 0}, {2, 3, 4}}, {}},
        {"entity reads on into the next line",
         "w:3\nh:1\ne:1,5\nt:2,3,4",
         {3, 1, 0, 0},
         {2, 3, 4},
         {{1, 5, 0}, {2, 3, 4}},
         {}},
        {"entities at negative and far tiles",
         "e:3,-3,2;11,999,-1;0,1,1;-2,1,1",
         {0, 0, 0, 0},
         {},
         {{3, -3, 2}},
         {{11, 999, -1}}},
        {"two entity lines", "e:4,1,1\ne:5,2,2", {0, 0, 0, 0}, {}, {{4, 1, 1}, {5, 2, 2}}, {}},
        {"empty text", "", {0, 0, 0, 0}, {}, {}, {}},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.name);
        freshLevel(c.text);
        EXPECT_EQ(aj::levelInfo.width, c.info.width);
        EXPECT_EQ(aj::levelInfo.height, c.info.height);
        EXPECT_EQ(aj::levelInfo.startX, c.info.startX);
        EXPECT_EQ(aj::levelInfo.startY, c.info.startY);
        // The grid is compared whole, so its size counts too: cells the text doesn't fill must be
        // there as 0, and surplus numbers must not lengthen it.
        EXPECT_EQ(aj::tiles, c.tiles);
        EXPECT_EQ(enemies(), c.enemies);
        EXPECT_EQ(items(), c.items);
    }
}

TEST(GameLevel, EnemySetUpAndSpeeds) {
    freshLevel("e:1,0,0;2,1,0;3,2,0;9,3,0");
    // Entries fill the slots from 0 on, so index i is the i-th entry. Type 1 starts at 60 and type
    // 2 at 40, while types 3 and 9 start at rest.
    const double speeds[] = {60, 40, 0, 0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(aj::enemyVX[i], speeds[i]);
        EXPECT_EQ(aj::enemyVY[i], 0);
        EXPECT_EQ(aj::enemyDir[i], 1);
        EXPECT_EQ(aj::enemyAnim[i], 1);
    }
}

TEST(GameLevel, ReloadFreesSlotsAndKeepsMissingSettings) {
    std::string ten = "w:5\nh:5\ns:2,3\ne:";
    for (int i = 0; i < 10; ++i) ten += "1," + std::to_string(i) + ",0;";
    freshLevel(ten);
    EXPECT_EQ(enemies().size(), 10u);
    // Gives each particle some life left, so that the zeros checked below can only come from the
    // reload.
    aj::partLife.fill(1.5);
    // Calls the loader directly, because freshLevel would wipe the very settings that have to
    // survive here.
    aj::loadLevelFromString("e:1,0,0;2,0,0;3,0,0");
    EXPECT_EQ(enemies().size(), 3u);
    for (int i = 3; i < aj::ENEMY_SLOTS; ++i) EXPECT_EQ(aj::enemyAlive[i], 0);
    for (int i = 0; i < aj::PARTICLE_SLOTS; ++i) EXPECT_EQ(aj::partLife[i], 0);
    // No w, h or s lines: the previous settings stay and the grid is rebuilt at that size.
    EXPECT_EQ(aj::levelInfo.startX, 2);
    EXPECT_EQ(aj::levelInfo.startY, 3);
    EXPECT_EQ(aj::tiles, std::vector<double>(25, 0));
}

TEST(GameLevel, PoolLimits) {
    // The enemy pool overflows first, with 40 entries for 30 slots, and the item after them must
    // still be stored. With that item, 100 more of type 11 and the goal, 102 items then compete
    // for 100 slots. The earliest entries win in both pools.
    std::string text = "e:";
    for (int i = 0; i < 40; ++i) text += "1," + std::to_string(i) + ",0;";
    text += "10,1,1\ne:";
    for (int i = 0; i < 100; ++i) text += "11," + std::to_string(i) + ",2;";
    text += "20,40,9";
    freshLevel(text);
    const auto e = enemies();
    ASSERT_EQ(e.size(), 30u);
    EXPECT_EQ(e.back().x, 29);
    const auto c = items();
    ASSERT_EQ(c.size(), 100u);
    EXPECT_EQ(c.front(), (Entity{10, 1, 1}));
    for (const Entity& item : c) EXPECT_NE(item.type, 20);  // the goal found the pool full
}

TEST(GameLevel, StepLimits) {
    // One tile line yields at most 2,500 numbers, but the limit starts anew on the next line while
    // the cursor runs on. So cells 0 to 2499 hold 1, the second line puts its 2 in cell 2500, and
    // the rest stay 0.
    std::string t = "w:3000\nh:1\nt:";
    for (int i = 0; i < 3000; ++i) t += "1,";
    t += "\nt:2";
    freshLevel(t);
    EXPECT_EQ(aj::tileCursor, 2501);
    EXPECT_EQ(aj::tiles[2499], 1);
    EXPECT_EQ(aj::tiles[2500], 2);
    EXPECT_EQ(aj::tiles[2501], 0);

    std::string e = "e:";
    // An empty entry costs a step as well, so a long run of semicolons uses up the allowance of
    // the real entries behind it.
    e += std::string(995, ';');
    e += "1,1,1;1,2,2;1,3,3;1,4,4;1,5,5;1,6,6";
    freshLevel(e);
    EXPECT_EQ(enemies().size(), 3u);  // 995 + 2 semicolons and three entries use the 1,000 steps
}

TEST(GameLevel, ColonLimit) {
    std::string far(99990, 'x');
    // The limit concerns the search for the colon, not the number behind it: the ten zeros push
    // the 7 to index 100,003 and it is still read.
    freshLevel(far + "\nw:" + std::string(10, '0') + "7");  // colon at 99,992
    EXPECT_EQ(aj::levelInfo.width, 7);
    freshLevel(far + "\nh:1\nw" + std::string(4, ' ') + ":9");  // colon at 99,999
    EXPECT_EQ(aj::levelInfo.height, 1);
    EXPECT_EQ(aj::levelInfo.width, 0);
}

// The result is left in the global parseResult, which the next call overwrites. Its end is the
// index where reading stopped, and callers go on from there.
TEST(GameLevel, ParseNumberAt) {
    struct Case {
        const char* text;
        double pos, value, end;
    };
    // Blanks and line ends are skipped before a number, but a tab is not, so "\t5" stops at once
    // with 0. A minus with no digit right after it is consumed and gives 0, and a position at or
    // past the end comes back unchanged.
    const Case cases[] = {
        {"  -12a", 0, -12, 5}, {"\t5", 0, 0, 0}, {"-", 0, 0, 1},   {"12", 2, 0, 2}, {"12", 7, 0, 7},
        {"\r\n 42", 0, 42, 5}, {"2.5", 0, 2, 1}, {"- 3", 0, 0, 1}, {"x9", 1, 9, 2}, {"007", 0, 7, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        aj::parseNumberAt(c.text, c.pos);
        EXPECT_EQ(aj::parseResult.value, c.value);
        EXPECT_EQ(aj::parseResult.end, c.end);
    }
    // NaN can't serve as an index, so reading ends at 0.
    aj::parseNumberAt("123", std::nan(""));
    EXPECT_EQ(aj::parseResult.end, 0);
}

TEST(GameLevel, HugeAndNonFiniteGridsGetNoGrid) {
    // 400 digits go far beyond the largest double, about 1.8e308.
    const std::string huge(400, '9');  // reads as infinity
    struct Case {
        std::string text;
        double width, height;
        std::size_t cells;
        bool refused = false;
    };
    // An infinite size is stored as 0 and a negative one is kept, and neither builds cells or
    // prints a message. The limit itself is allowed: 2000 * 2000 = 4,000,000 cells are built,
    // while 2001 * 2000 = 4,002,000 are refused and both sizes drop to 0.
    const Case cases[] = {
        {"w:" + huge + "\nh:2\nt:1", 0, 2, 0},
        {"w:2\nh:" + huge + "\nt:1", 2, 0, 0},
        {"w:-4\nh:3\nt:1", -4, 3, 0},
        {"w:0\nh:3", 0, 3, 0},
        // A grid over the cell limit is not built, says why, and leaves an empty level.
        {"w:2001\nh:2000\nt:1", 0, 0, 0, true},
        {"w:2000\nh:2000\nt:1", 2000, 2000, 4000000},
        {"w:100000\nh:100000\nt:1", 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 30));
        testing::internal::CaptureStderr();
        freshLevel(c.text);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(aj::levelInfo.width, c.width);
        EXPECT_EQ(aj::levelInfo.height, c.height);
        EXPECT_EQ(aj::tiles.size(), c.cells);
        // Works both ways: a refused grid has to print something, and the other cases have to stay
        // silent.
        EXPECT_EQ(said.empty(), !c.refused) << said;
        if (c.refused) {
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
            EXPECT_NE(said.find("level grid not built"), std::string::npos) << said;
        }
    }
    // A huge entity coordinate is stored as it is.
    freshLevel("e:1," + huge + ",2");
    EXPECT_TRUE(std::isinf(aj::enemyX[0]));
    // The tiles and settings are global, so they are emptied for the tests that follow.
    aj::tiles.clear();
    aj::levelInfo = {};
}

TEST(GameLevel, StartBeyondAnyPixelPositionReadsZero) {
    const std::string huge(400, '9');                       // reads as infinity
    // The largest double is about 1.797e308. 6e306 * 32 = 1.92e308 overflows, so that coordinate
    // reads as 0, while 5e306 * 32 = 1.6e308 still fits and is kept. Each coordinate is judged on
    // its own.
    const std::string over = "6" + std::string(306, '0');   // finite, but not once times 32
    const std::string under = "5" + std::string(306, '0');  // times 32 still finite
    aj::parseNumberAt(under, 0);
    // The expected value comes from the parser itself, as building a number digit by digit may
    // round differently from a literal in the source.
    const double underValue = aj::parseResult.value;
    struct Case {
        std::string text;
        double startX, startY;
    };
    const Case cases[] = {
        {"s:" + huge + ",-" + huge, 0, 0},
        {"s:" + over + ",3", 0, 3},
        {"s:4,-" + over, 4, 0},
        {"s:" + under + ",-" + under, underValue, -underValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 30));
        freshLevel(c.text);
        EXPECT_EQ(aj::levelInfo.startX, c.startX);
        EXPECT_EQ(aj::levelInfo.startY, c.startY);
    }
    aj::levelInfo = {};
}

class GameDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset();
        aj::resetGameState();
        aj::lang = 0;
    }
    void TearDown() override { aj::lang = 0; }
    static void add(const std::string& name, const std::string& text = "w:1") {
        fake::state().files["assets/levels/" + name] = text;
    }
    // Names of the files asked for, in order and including misses. The 14 characters cut off are
    // the "assets/levels/" prefix.
    static std::vector<std::string> probed() {
        std::vector<std::string> out;
        for (const auto& c : fake::callsNamed("alder_read_file")) out.push_back(c.text.substr(14));
        return out;
    }
};

TEST_F(GameDiscovery, LevelsThenCustoms) {
    add("level1.txt");
    add("level2.txt");
    add("custom_1.txt", " ");
    aj::discoverLevels();
    EXPECT_EQ(aj::levelLabels, (std::vector<std::string>{"Level 1", "Level 2", "Custom 1"}));
    EXPECT_EQ(aj::levelPaths, (std::vector<std::string>{"assets/levels/level1.txt", "assets/levels/level2.txt",
                                                        "assets/levels/custom_1.txt"}));
    EXPECT_EQ(aj::game.levelCount, 3);
    // Each series ends after two misses in a row, so levels 3 and 4 and customs 2 and 3 are asked
    // for in vain. A file holding a single blank counts as found.
    EXPECT_EQ(probed(), (std::vector<std::string>{"level1.txt", "level2.txt", "level3.txt", "level4.txt",
                                                  "custom_1.txt", "custom_2.txt", "custom_3.txt"}));
    // Seven reads need seven frees: the strings returned for misses must be released too.
    EXPECT_EQ(fake::count("alder_free_string"), 7);
    EXPECT_EQ(fake::state().liveStrings, 0);

    // Once found, the list stays and no file is read again.
    fake::state().calls.clear();
    add("level3.txt");
    // Wipes only the count, to show that it is restored from the list already held.
    aj::game.levelCount = 0;
    aj::discoverLevels();
    EXPECT_EQ(aj::game.levelCount, 3);
    EXPECT_EQ(fake::count("alder_read_file"), 0);
}

TEST_F(GameDiscovery, GapsAndSeriesEnds) {
    add("level2.txt");
    add("level4.txt");
    add("level5.txt", "");  // an empty file is a miss
    add("level7.txt");      // after two misses in a row: never probed
    aj::lang = 1;
    aj::discoverLevels();
    // Levels 1 and 3 are single misses, each followed by a hit that restarts the count, so the
    // search goes on until 5 and 6 both fail. Labels carry the number in the file name, not the
    // position in the list.
    EXPECT_EQ(aj::levelLabels, (std::vector<std::string>{"Level 2", "Level 4"}));
    const auto p = probed();
    EXPECT_EQ(std::count(p.begin(), p.end(), "level7.txt"), 0);
    EXPECT_EQ(std::count(p.begin(), p.end(), "level6.txt"), 1);
}

TEST_F(GameDiscovery, SeriesCapsAndLabelsInLanguage) {
    // One file more than each series may hold: 10 levels and 20 customs. The 30 reads show that
    // the search stops at the cap without trying the next number, and index 10 is the first
    // custom.
    for (int n = 1; n <= 11; ++n) add("level" + std::to_string(n) + ".txt");
    for (int n = 1; n <= 21; ++n) add("custom_" + std::to_string(n) + ".txt");
    aj::lang = 5;
    aj::discoverLevels();
    EXPECT_EQ(aj::game.levelCount, 30);
    EXPECT_EQ(aj::levelLabels[2], "レベル 3");
    EXPECT_EQ(aj::levelLabels[10], "カスタム 1");
    EXPECT_EQ(aj::levelLabels.back(), "カスタム 20");
    EXPECT_EQ(fake::count("alder_read_file"), 30);
}

TEST_F(GameDiscovery, NothingFoundProbesAgain) {
    aj::discoverLevels();
    EXPECT_EQ(aj::game.levelCount, 0);
    EXPECT_TRUE(aj::levelLabels.empty());
    // Two misses for each of the two series. An empty list doesn't count as a finished search, so
    // the next call looks again and finds the new file.
    EXPECT_EQ(fake::count("alder_read_file"), 4);
    add("custom_2.txt");
    aj::discoverLevels();
    EXPECT_EQ(aj::levelLabels, std::vector<std::string>{"Custom 2"});
}

}  // namespace

namespace {

// The level files that ship with the game load as well-formed levels.
TEST(GameLevelFiles, ShippedLevelsAreWellFormed) {
    const std::filesystem::path dir = ALDER_GAME_LEVEL_DIR;
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".txt") continue;
        SCOPED_TRACE(entry.path().filename().string());
        // Binary mode hands the parser the line ends exactly as they are in the file.
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        freshLevel(text);
        const double cells = aj::levelInfo.width * aj::levelInfo.height;
        EXPECT_GT(cells, 0);
        EXPECT_EQ(aj::tileCursor, cells);  // every cell given, none beyond
        EXPECT_TRUE(aj::levelInfo.startX >= 0 && aj::levelInfo.startX < aj::levelInfo.width);
        EXPECT_TRUE(aj::levelInfo.startY >= 0 && aj::levelInfo.startY < aj::levelInfo.height);
        const auto c = items();
        // The goal is type 20, and 19.5 leaves room for types being stored as doubles.
        EXPECT_TRUE(std::any_of(c.begin(), c.end(), [](const Entity& e) { return e.type > 19.5; })) << "no goal";
        ++checked;
    }
    // Keeps an empty or wrong directory from passing without a single level checked.
    EXPECT_GT(checked, 0);
}

}  // namespace
