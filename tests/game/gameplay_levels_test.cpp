// The shipped level files: they load, use every tile and entity kind between them, and each
// goal can be reached from the start with the player's run and jump.
#include "gameplay_fixture.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "gameplay/gameplay.hpp"
#include "core/keys.hpp"
#include "level.hpp"

using namespace aj;
using namespace aj_test;

namespace {

// Absolute, from the build: __FILE__ is relative when the compiler cache rewrites paths.
const std::filesystem::path LEVELS = ALDER_GAME_LEVEL_DIR;
const char* const SHIPPED[] = {"level1.txt", "level2.txt", "level3.txt", "level4.txt", "level5.txt", "custom_1.txt"};

std::string readText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A cautious reachability search over standing cells. The player's box fits in one cell; a
// jump rises at most 3 rows (5 from a spring) over at most 4 columns, taking a path that goes
// straight up, across at its top row and straight down through free cells. The real jump is
// higher (about 3.6 rows) and longer (about 8 columns), so a level this finds finishable is.
class Reach {
public:
    Reach() : w_(static_cast<int>(levelInfo.width)), h_(static_cast<int>(levelInfo.height)) {
        for (int i = 0; i < COLLECTIBLE_SLOTS; ++i) {
            if (collActive[i] < 0.5) continue;
            const std::pair<int, int> cell{static_cast<int>(collX[i] / 32), static_cast<int>(collY[i] / 32)};
            if (collType[i] > 11.5 && collType[i] < 12.5) springs_.insert(cell);
            if (collType[i] > 19.5) goal_ = cell;
        }
    }

    bool goalReached() {
        std::set<std::pair<int, int>> seen;
        std::vector<std::pair<int, int>> todo;
        const auto first = fall(static_cast<int>(levelInfo.startX), static_cast<int>(levelInfo.startY));
        if (first.first < 0) return false;
        seen.insert(first);
        todo.push_back(first);
        while (!todo.empty()) {
            const auto [c, r] = todo.back();
            todo.pop_back();
            for (const auto& next : moves(c, r))
                if (seen.insert(next).second) todo.push_back(next);
        }
        return seen.count(goal_) > 0;
    }

private:
    double at(int c, int r) const { return c < 0 || c >= w_ || r < 0 || r >= h_ ? 0 : tiles[r * w_ + c]; }
    static bool solid(double v) { return v >= 1 && v <= 4; }
    static bool hazard(double v) { return v == 5 || v == 6; }
    bool free(int c, int r, bool oneWayOk) const {
        if (c < 0 || c >= w_) return false;
        const double v = at(c, r);
        return !solid(v) && !hazard(v) && (oneWayOk || v != 7);
    }
    bool stand(int c, int r) const {
        return c >= 0 && c < w_ && r >= 0 && r < h_ - 1 && free(c, r, true) &&
               (solid(at(c, r + 1)) || at(c, r + 1) == 7);
    }
    std::pair<int, int> fall(int c, int r) const {
        for (; r < h_; ++r) {
            if (!free(c, r, true)) return {-1, -1};
            if (stand(c, r)) return {c, r};
        }
        return {-1, -1};
    }
    bool jumpPath(int c, int r, int c2, int r2, int rise) const {
        for (int a = std::max(0, r - rise); a <= std::min(r, r2); ++a) {
            bool ok = true;
            for (int y = a; y <= r && ok; ++y) ok = free(c, y, true);
            const int step = c2 >= c ? 1 : -1;
            for (int x = c + step; ok && x != c2 + step; x += step) ok = free(x, a, false);
            for (int y = a; y <= r2 && ok; ++y) ok = free(c2, y, false);
            if (ok) return true;
        }
        return false;
    }
    std::vector<std::pair<int, int>> moves(int c, int r) const {
        std::vector<std::pair<int, int>> out;
        for (int dc : {-1, 1}) {
            if (stand(c + dc, r))
                out.emplace_back(c + dc, r);
            else if (free(c + dc, r, true) && fall(c + dc, r).first >= 0)
                out.push_back(fall(c + dc, r));
        }
        const int rise = springs_.count({c, r}) ? 5 : 3;
        for (int c2 = c - 4; c2 <= c + 4; ++c2)
            for (int r2 = r - rise; r2 < r + 8; ++r2)
                if ((c2 != c || r2 != r) && stand(c2, r2) && jumpPath(c, r, c2, r2, rise)) out.emplace_back(c2, r2);
        return out;
    }

    int w_, h_;
    std::set<std::pair<int, int>> springs_;
    std::pair<int, int> goal_{-1, -1};
};

// Plays a level with the real controls and physics: from every standing place it tries runs and
// jumps (left, right or straight up, jump held for a short, middle or full height, the direction
// held for part or all of the way) and notes every collectible the player's box touches. Springs
// throw the player as in play. A move that touches a hazard tile or falls out of the level is
// dropped, and enemies are left out: they can be stomped or waited for.
class Playthrough {
public:
    Playthrough() {
        for (int i = 0; i < COLLECTIBLE_SLOTS; ++i) {
            const bool item = (collType[i] > 9.5 && collType[i] < 11.5) || collType[i] > 19.5;  // coin, gem, goal
            if (collActive[i] >= 0.5 && item) wanted_.push_back(i);
        }
        wantedActive_ = collActive;
    }

    // Slots of the coins, gems and goals the player never touched.
    std::vector<int> untouched() {
        resetPlayer();
        std::vector<Player> todo;
        if (settle()) todo.push_back(player);
        while (!todo.empty()) {
            const Player from = todo.back();
            todo.pop_back();
            if (!seen_.insert(key(from)).second) continue;
            for (int dir : {-1, 0, 1})
                for (int dirFrames : {8, 20, 40, 200})
                    for (int jumpFrames : {0, 4, 10, 60}) {
                        if (dir == 0 && (jumpFrames == 0 || dirFrames != 200)) continue;
                        player = from;
                        if (move(dir, dirFrames, jumpFrames) && settle() && !seen_.count(key(player)))
                            todo.push_back(player);
                    }
        }
        std::vector<int> out;
        for (int i : wanted_)
            if (!touched_.count(i)) out.push_back(i);
        return out;
    }

private:
    static std::pair<long, long> key(const Player& p) { return {std::lround(p.x / 4), std::lround(p.y)}; }

    // One frame of play; false when the player touched a hazard or fell out.
    bool frame(int dir, bool jumpPressed, bool jumpHeld) {
        fake::Input& in = fake::state().input;
        in.keysDown.clear();
        in.keysPressed.clear();
        if (dir < 0) in.keysDown.insert(KEY_LEFT);
        if (dir > 0) in.keysDown.insert(KEY_RIGHT);
        if (jumpHeld) in.keysDown.insert(KEY_SPACE);
        if (jumpPressed) in.keysPressed.insert(KEY_SPACE);
        player.invulnerable = 1;  // hazards would bounce the player; a touch drops the move below
        updatePlayer(DT);
        updateCollectibles(DT, 0);
        for (int i : wanted_)
            if (collActive[i] < 0.5 || (collType[i] > 19.5 && game.levelComplete > 0.5)) touched_.insert(i);
        collActive = wantedActive_;
        game.levelComplete = 0;
        game.completeDelay = 0;
        fake::state().calls.clear();
        if (player.dead > 0.5) return false;
        const int c0 = static_cast<int>(std::floor((player.x + 6) / 32));
        const int c1 = static_cast<int>(std::floor((player.x + 25) / 32));
        const int r0 = static_cast<int>(std::floor((player.y + 4) / 32));
        const int r1 = static_cast<int>(std::floor((player.y + 31) / 32));
        for (int r = r0; r <= r1; ++r)
            for (int c = c0; c <= c1; ++c)
                if (isTileHazard(tileAt(c, r)) > 0.5) return false;
        return true;
    }

    bool move(int dir, int dirFrames, int jumpFrames) {
        for (int f = 0; f < 240; ++f) {
            if (!frame(f < dirFrames ? dir : 0, jumpFrames > 0 && f == 0, f < jumpFrames)) return false;
            if (f > 2 && player.onGround > 0.5 && player.vy == 0 && f >= dirFrames) return true;
        }
        return player.onGround > 0.5;
    }

    // Lets the player come to rest with no input.
    bool settle() {
        for (int f = 0; f < 60; ++f) {
            if (!frame(0, false, false)) return false;
            if (player.vx == 0 && player.onGround > 0.5) return true;
        }
        return false;
    }

    std::vector<int> wanted_;
    CollectibleArray wantedActive_{};
    std::set<int> touched_;
    std::set<std::pair<long, long>> seen_;
};

class LevelFilesTest : public GameTest {};

TEST_F(LevelFilesTest, EveryShippedLevelLoadsAndItsGoalIsReachable) {
    std::set<double> tileKinds, entityKinds;
    double previousWidth = 0;
    for (const char* name : SHIPPED) {
        SCOPED_TRACE(name);
        const std::string text = readText(LEVELS / name);
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.rfind("\xEF\xBB\xBF", 0), 0u);  // no byte-order mark
        loadLevelFromString(text);
        ASSERT_GT(levelInfo.width, 0);
        ASSERT_GE(levelInfo.height, 19);  // at least a view high
        EXPECT_EQ(tiles.size(), static_cast<std::size_t>(levelInfo.width * levelInfo.height));
        for (double v : tiles) tileKinds.insert(v);
        int goals = 0;
        for (int i = 0; i < COLLECTIBLE_SLOTS; ++i) {
            if (collActive[i] < 0.5) continue;
            entityKinds.insert(collType[i] > 19.5 ? 20 : collType[i]);
            if (collType[i] < 19.5) continue;
            ++goals;
            // The flag rises four tiles over the goal's cell, its cloth and tip one column to the
            // right and its label into the fifth: no tile may stand in it.
            const double c = collX[i] / 32, r = collY[i] / 32;
            for (double dr = 1; dr <= 5; ++dr)
                for (double dc = -1; dc <= 2; ++dc)
                    EXPECT_EQ(tileAt(c + dc, r - dr), 0) << "over the goal at " << c << "," << r;
        }
        for (int i = 0; i < ENEMY_SLOTS; ++i) {
            if (enemyAlive[i] < 0.5) continue;
            entityKinds.insert(enemyType[i]);
            // Types 4 to 9 chase and hurt when stomped, but are drawn as the stompable walker: a
            // player cannot tell them apart, so the shipped levels use the chaser of its own look.
            EXPECT_LT(enemyType[i], 3.5) << "enemy at " << enemyX[i] / 32 << "," << enemyY[i] / 32;
            // Enemies have no gravity: walkers and chasers must be placed standing on ground,
            // and nothing may start inside a solid tile.
            const double c = enemyX[i] / 32, r = enemyY[i] / 32;
            EXPECT_EQ(isTileSolid(tileAt(c, r)), 0) << "enemy at " << c << "," << r;
            const double below = tileAt(c, r + 1);
            if (enemyType[i] < 1.5 || enemyType[i] > 2.5) {
                EXPECT_TRUE(isTileSolid(below) > 0.5 || below == 7) << "enemy at " << c << "," << r;
            }
        }
        EXPECT_EQ(goals, 1);
        EXPECT_TRUE(Reach().goalReached());
        if (std::string(name).rfind("level", 0) == 0) {
            EXPECT_GT(levelInfo.width, previousWidth);  // later levels are longer
            previousWidth = levelInfo.width;
        }
    }
    for (double kind = 0; kind <= 8; ++kind) EXPECT_TRUE(tileKinds.count(kind)) << "tile " << kind;
    for (double kind : {1, 2, 3, 10, 11, 12, 20}) EXPECT_TRUE(entityKinds.count(kind)) << "entity " << kind;
}

TEST_F(LevelFilesTest, EnemiesLeftAloneKeepToTheirPatrolsInsideTheLevel) {
    for (const char* name : SHIPPED) {
        SCOPED_TRACE(name);
        loadLevelFromString(readText(LEVELS / name));
        player.x = -100000;  // out of every chaser's reach
        player.invulnerable = 1e9;
        const EnemyArray startX = enemyX, startY = enemyY;
        EnemyArray minX = enemyX, maxX = enemyX;
        for (int frame = 0; frame < 3 * 60 * 60; ++frame) {
            updateEnemies(DT);
            for (int i = 0; i < ENEMY_SLOTS; ++i) {
                minX[i] = std::fmin(minX[i], enemyX[i]);
                maxX[i] = std::fmax(maxX[i], enemyX[i]);
            }
        }
        for (int i = 0; i < ENEMY_SLOTS; ++i) {
            if (enemyAlive[i] < 0.5) continue;
            // Walkers turn once their probes leave the grid, a step past its edge: the centre stays in.
            EXPECT_GE(minX[i] + 16, 0) << "enemy " << enemyType[i] << " from " << startX[i] / 32 << ","
                                       << startY[i] / 32;
            EXPECT_LE(maxX[i] + 16, levelInfo.width * 32)
                << "enemy " << enemyType[i] << " from " << startX[i] / 32 << "," << startY[i] / 32;
        }
    }
}

TEST_F(LevelFilesTest, EveryCoinGemAndGoalCanBeTouchedWithTheRealControls) {
    for (const char* name : SHIPPED) {
        SCOPED_TRACE(name);
        loadLevelFromString(readText(LEVELS / name));
        for (int i : Playthrough().untouched())
            ADD_FAILURE() << "item " << collType[i] << " at " << collX[i] / 32 << "," << collY[i] / 32;
    }
}

// Lets the freshly reset player drop onto the ground below the start tile with no input.
void settleAtStart() {
    resetPlayer();
    for (int f = 0; f < 120 && !(player.onGround > 0.5 && player.vx == 0); ++f) updatePlayer(DT);
}

// The first enemy whose box meets `area` within `seconds` while the player stands where it is,
// or -1. A chaser within reach is drawn in as it would be; contact is off, since a touch would
// move the player away.
int enemyMeeting(Box area, double seconds) {
    for (int frame = 0; frame < seconds * 60; ++frame) {
        player.invulnerable = 1e9;
        updatePlayer(DT);
        updateEnemies(DT);
        for (int i = 0; i < ENEMY_SLOTS; ++i) {
            if (enemyAlive[i] < 0.5) continue;
            if (aabbOverlap(enemyX[i] + 4, enemyY[i] + 4, 24, 24, area.x, area.y, area.w, area.h)) return i;
        }
    }
    return -1;
}

// The same while the player stands at the start, so every moment is the moment of a respawn
// (enemies keep moving through a respawn).
int enemyReachingStart(double seconds, Box area) {
    settleAtStart();
    return enemyMeeting(area, seconds);
}

TEST_F(LevelFilesTest, NoEnemyReachesTheStartWhileARespawnedPlayerStandsThere) {
    for (const char* name : SHIPPED) {
        SCOPED_TRACE(name);
        loadLevelFromString(readText(LEVELS / name));
        const EnemyArray startX = enemyX, startY = enemyY, type = enemyType;
        settleAtStart();
        // The start tile and the cells down to where the player comes to rest.
        const Box area{levelInfo.startX * 32, levelInfo.startY * 32, 32, player.y + 32 - levelInfo.startY * 32};
        loadLevelFromString(readText(LEVELS / name));
        // Four minutes cover every walker's and flier's round trip in the shipped levels.
        const int i = enemyReachingStart(240, area);
        EXPECT_EQ(i, -1) << "enemy " << (i < 0 ? 0 : type[i]) << " from " << (i < 0 ? 0 : startX[i] / 32) << ","
                         << (i < 0 ? 0 : startY[i] / 32);
    }
}

TEST_F(LevelFilesTest, TheStartCheckSeesAWalkerPatrollingThroughTheStart) {
    const std::string open = "t:0,0,0,0,0,0,0,0,0,0,0,0\n";
    const std::string ground = "t:1,1,1,1,1,1,1,1,1,1,1,1\n";
    std::string level = "w:12\nh:6\ns:1,3\n";
    for (int r = 0; r < 4; ++r) level += open;
    level += ground + ground;
    loadLevelFromString(level + "e:1,9,3\n");
    EXPECT_EQ(enemyReachingStart(20, Box{32, 96, 32, 32}), 0);
    // Behind a wall it never comes, and a chaser out of reach stays where it is.
    loadLevelFromString(level + "e:1,9,3;3,9,2\n");
    tiles[3 * 12 + 5] = 1;
    tiles[2 * 12 + 5] = 1;
    EXPECT_EQ(enemyReachingStart(20, Box{32, 96, 32, 32}), -1);
    // A chaser that sees the player runs to the start.
    loadLevelFromString(level + "e:3,6,3\n");
    EXPECT_EQ(enemyReachingStart(3, Box{32, 96, 32, 32}), 0);
}

// Safe ground on the bottom ground row `ground`: solid, with neither a hazard nor a wall on it.
bool safeGroundColumn(int c, int ground) {
    return isTileSolid(tileAt(c, ground)) > 0.5 && isTileHazard(tileAt(c, ground - 1)) < 0.5 &&
           isTileSolid(tileAt(c, ground - 1)) < 0.5;
}

// A jump at full speed to the right from standing at x0 on the ground row `ground`, jump held for
// `hold` frames: the player's x where it first lands, or none when it is hurt or falls out.
std::optional<double> runningJump(double x0, int ground, int hold) {
    resetPlayer();
    player.x = x0;
    player.y = (ground - 1) * 32;
    player.vx = 250;
    player.onGround = 1;
    player.coyote = 0.1;
    fake::Input& in = fake::state().input;
    in.keysDown = {KEY_RIGHT, KEY_SPACE};
    in.keysPressed = {KEY_SPACE};
    std::optional<double> landed;
    for (int f = 0; f < 180; ++f) {
        if (f == hold) in.keysDown.erase(KEY_SPACE);
        updatePlayer(DT);
        in.keysPressed.clear();
        if (player.dead > 0.5 || player.invulnerable > 0) break;
        if (f > 2 && player.onGround > 0.5) {
            landed = player.x;
            break;
        }
    }
    in.keysDown.clear();
    fake::state().calls.clear();
    return landed;
}

constexpr int JUMP_HOLDS[] = {6, 12, 20, 60};  // frames: a short, two middle and a full jump

// The take-off places, in pixels, on the safe ground before column a.
std::pair<int, int> takeOffRange(int a, int ground) {
    int from = a;
    while (from > 0 && safeGroundColumn(from - 1, ground)) --from;
    return {from * 32 - 6, a * 32 - 26};
}

// Widest run of take-off places, in pixels, from which a jump at full speed (right held, jump
// held for a short, middle or full height) clears the cells from column a to b of the bottom
// ground row `ground` (a gap, or hazards on it) and lands beyond them without touching a hazard.
// Take-off places are the safe ground before a; the best jump height counts.
int takeOffWindow(int a, int b, int ground) {
    const auto [first, last] = takeOffRange(a, ground);
    int best = 0;
    for (int hold : JUMP_HOLDS) {
        int run = 0;
        for (int x0 = first; x0 <= last; ++x0) {
            const std::optional<double> x = runningJump(x0, ground, hold);
            run = x && std::floor((*x + 6) / 32) > b ? run + 1 : 0;
            best = std::max(best, run);
        }
    }
    return best;
}

// The columns the player's box covers where it lands after clearing columns a to b of the
// ground row at a running jump from the last tile before them, at every jump height.
std::set<int> landingColumns(int a, int b, int ground) {
    std::set<int> out;
    const auto [first, last] = takeOffRange(a, ground);
    for (int hold : JUMP_HOLDS)
        for (int x0 = std::max(first, last - 32); x0 <= last; x0 += 2) {
            const std::optional<double> x = runningJump(x0, ground, hold);
            if (!x || std::floor((*x + 6) / 32) <= b) continue;
            for (int c = static_cast<int>(std::floor((*x + 6) / 32)); c <= std::floor((*x + 25) / 32); ++c)
                out.insert(c);
        }
    return out;
}

// The gaps in the bottom ground and the hazards on it, from the start to the first wall standing
// on it, as (first, last) columns: the jumps the level asks for on its ground route.
std::vector<std::pair<int, int>> groundRouteJumps(int ground) {
    const int w = static_cast<int>(levelInfo.width);
    auto unsafe = [&](int c) {
        return isTileSolid(tileAt(c, ground)) < 0.5 || isTileHazard(tileAt(c, ground - 1)) > 0.5;
    };
    std::vector<std::pair<int, int>> out;
    for (int a = static_cast<int>(levelInfo.startX) + 1; a < w; ++a) {
        if (isTileSolid(tileAt(a, ground - 1)) > 0.5) break;  // the first wall ends the route
        if (!unsafe(a) || unsafe(a - 1)) continue;
        int b = a;
        while (b + 1 < w && unsafe(b + 1)) ++b;
        if (b + 1 >= w) break;
        out.emplace_back(a, b);
        a = b;
    }
    return out;
}

// The bottom ground from the start to the first wall standing on it: each gap in it and each
// hazard on it, taken at a run from the ground before, leaves a take-off window of at least 24 px.
TEST_F(LevelFilesTest, TheGroundRouteLeavesAFairTakeOffWindowAtEveryGapAndHazard) {
    int checked = 0;
    for (const char* name : SHIPPED) {
        SCOPED_TRACE(name);
        loadLevelFromString(readText(LEVELS / name));
        const int ground = static_cast<int>(levelInfo.height) - 2;
        for (const auto& [a, b] : groundRouteJumps(ground)) {
            EXPECT_GE(takeOffWindow(a, b, ground), 24) << "columns " << a << " to " << b;
            ++checked;
        }
    }
    EXPECT_GT(checked, 2);
}

// Every cell of the row the enemy's box touches in three minutes with the player far away.
std::vector<std::set<int>> patrolColumns(int row) {
    player.x = -100000;  // out of every chaser's reach
    player.invulnerable = 1e9;
    std::vector<std::set<int>> out(ENEMY_SLOTS);
    for (int frame = 0; frame < 3 * 60 * 60; ++frame) {
        updateEnemies(DT);
        for (int i = 0; i < ENEMY_SLOTS; ++i) {
            if (enemyAlive[i] < 0.5 || enemyY[i] + 28 <= row * 32 || enemyY[i] + 4 >= (row + 1) * 32) continue;
            for (int c = static_cast<int>(std::floor((enemyX[i] + 4) / 32)); c <= std::floor((enemyX[i] + 27) / 32);
                 ++c)
                out[size_t(i)].insert(c);
        }
    }
    return out;
}

// The first enemy, in a level just loaded, whose box meets a player standing on the ground row at
// column c within `seconds`, or -1.
int enemyReachingLanding(int c, int ground, double seconds) {
    resetPlayer();
    player.x = c * 32;
    player.y = (ground - 1) * 32;
    return enemyMeeting(Box{player.x + 6, player.y + 4, 20, 28}, seconds);
}

// The enemies that threaten the landing of a jump on the ground route of the level text: one
// whose patrol covers a landing cell, or one that reaches a player standing there within a second.
std::vector<std::string> threatenedLandings(const std::string& text) {
    loadLevelFromString(text);
    const int ground = static_cast<int>(levelInfo.height) - 2;
    std::vector<std::pair<std::pair<int, int>, std::set<int>>> jumps;
    for (const auto& [a, b] : groundRouteJumps(ground)) jumps.push_back({{a, b}, landingColumns(a, b, ground)});
    const EnemyArray startX = enemyX, startY = enemyY;
    const std::vector<std::set<int>> patrols = patrolColumns(ground - 1);
    std::vector<std::string> out;
    auto threat = [&](const std::pair<int, int>& jump, int c, int i) {
        std::ostringstream s;
        s << "the landing at column " << c << " after columns " << jump.first << " to " << jump.second
          << ": enemy from " << startX[size_t(i)] / 32 << "," << startY[size_t(i)] / 32;
        out.push_back(s.str());
    };
    for (const auto& [jump, landing] : jumps)
        for (int c : landing) {
            for (int i = 0; i < ENEMY_SLOTS; ++i)
                if (patrols[size_t(i)].count(c)) threat(jump, c, i);
            loadLevelFromString(text);
            const int i = enemyReachingLanding(c, ground, 1);
            if (i >= 0) threat(jump, c, i);
        }
    return out;
}

TEST_F(LevelFilesTest, NoEnemyWaitsWhereAJumpOfTheGroundRouteLands) {
    for (const char* name : SHIPPED) {
        SCOPED_TRACE(name);
        for (const std::string& t : threatenedLandings(readText(LEVELS / name))) ADD_FAILURE() << t;
    }
}

TEST_F(LevelFilesTest, TheLandingCheckSeesWalkersAndChasersThere) {
    // A gap at columns 4 to 6; a normal jump from column 3 lands around columns 8 to 10.
    const std::string open = "t:0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n";
    const std::string ground = "t:1,1,1,1,0,0,0,1,1,1,1,1,1,1,1,1,1,1,1,1\n";
    std::string level = "w:20\nh:6\ns:1,3\n";
    for (int r = 0; r < 4; ++r) level += open;
    level += ground + ground;
    EXPECT_TRUE(threatenedLandings(level).empty());
    EXPECT_FALSE(threatenedLandings(level + "e:1,15,3\n").empty());  // walks the whole far side
    EXPECT_FALSE(threatenedLandings(level + "e:3,13,3\n").empty());  // sees the player land
    // Behind a wall the walker keeps to its own stretch.
    std::string walled = level;
    walled.replace(walled.find(open, walled.find(open) + 3 * open.size()), open.size(),
                   "t:0,0,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0\n");
    EXPECT_TRUE(threatenedLandings(walled + "e:1,16,3\n").empty());
}

TEST_F(LevelFilesTest, TheTakeOffWindowOfOneTileBetweenSpikesAndAGapIsNarrow) {
    const std::string open(24, '.');
    std::vector<std::string> rows(6, open);
    rows.push_back("....^^..................");
    rows.push_back("#######...##############");
    rows.push_back(rows.back());
    setGrid(rows);
    EXPECT_GE(takeOffWindow(4, 5, 7), 24);  // spikes with a long run-up
    EXPECT_LT(takeOffWindow(7, 9, 7), 24);  // a gap whose only run-up is the tile after them
    rows[6] = open;
    setGrid(rows);
    EXPECT_GE(takeOffWindow(7, 9, 7), 24);
}

TEST_F(LevelFilesTest, ThePlaythroughReachesAJumpHighButNotFiveRowsUp) {
    const std::string open = "t:0,0,0,0,0,0,0,0,0,0,0,0\n";
    const std::string ground = "t:1,1,1,1,1,1,1,1,1,1,1,1\n";
    std::string level = "w:12\nh:10\ns:1,7\n";
    for (int r = 0; r < 8; ++r) level += open;
    level += ground + ground;
    // A coin three rows over the floor is in jumping reach, one five rows up is not.
    loadLevelFromString(level + "e:10,6,4;10,9,2;20,11,7\n");
    std::vector<int> missed = Playthrough().untouched();
    ASSERT_EQ(missed.size(), 1u);
    EXPECT_EQ(collY[missed[0]], 2 * 32);
    // A wall too high to jump shuts the goal off, and so does a curtain of lava, which the
    // player could walk through only by getting hurt.
    for (double code : {1, 6}) {
        for (int r = 0; r < 8; ++r) tiles[r * 12 + 10] = code;
        missed = Playthrough().untouched();
        ASSERT_EQ(missed.size(), 2u) << code;
        EXPECT_GT(collType[missed[1]], 19.5);
    }
}

TEST_F(LevelFilesTest, TheSearchRejectsAGoalBehindAWallOrAcrossAWidePit) {
    const std::string base = "w:12\nh:6\ns:1,3\n";
    const std::string ground = "t:1,1,1,1,1,1,1,1,1,1,1,1\n";
    const std::string open = "t:0,0,0,0,0,0,0,0,0,0,0,0\n";
    const std::string wall = "t:0,0,0,0,0,1,0,0,0,0,0,0\n";
    const std::string pit = "t:1,1,1,0,0,0,0,0,1,1,1,1\n";
    const std::string goal = "e:20,10,3\n";
    loadLevelFromString(base + open + open + open + open + ground + ground + goal);
    EXPECT_TRUE(Reach().goalReached());
    loadLevelFromString(base + wall + wall + wall + wall + ground + ground + goal);
    EXPECT_FALSE(Reach().goalReached());
    loadLevelFromString(base + open + open + open + open + pit + pit + goal);
    EXPECT_FALSE(Reach().goalReached());
}

}  // namespace
