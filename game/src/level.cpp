/*
 * Builds a level from text made of lines with a one-letter key, a colon and values, and finds the
 * level files that can be played. Loading makes two passes over the lines: the first reads the
 * size and start position, the grid is then allocated, and the second fills in tiles and entities.
 * Lines may therefore come in any order. The parsing functions hand results on through the shared
 * parseResult and tileCursor, so each value must be taken before the next number is read.
 */
#include "level.hpp"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "core/index.hpp"
#include "base/numeric.hpp"
#include "shared.hpp"
#include "state.hpp"
#include "texts.hpp"

namespace aj {

namespace {

// Compared with the offset in the whole text, not in the line. A line whose first colon lies at or
// past it counts as having none and is skipped.
constexpr std::size_t kColonLimit = 99999;
// A step is one number read or one other character skipped, so a line of comma-separated tiles
// yields at most 2500 values. Larger grids need several tile lines.
constexpr int kTileSteps = 5000;
constexpr int kEntitySteps = 1000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// A text position given as a number: NaN and negatives read as 0, anything past the end as the end.
std::size_t position(double pos, std::size_t length) {
    if (!(pos > 0)) return 0;
    if (pos >= static_cast<double>(length)) return length;
    return static_cast<std::size_t>(pos);
}

// One grid dimension: its whole part, or 0 when it is not finite or not positive.
double gridDimension(double v) {
    if (!alder::num::finite(v)) return 0;
    const double d = floorf(v);
    return d > 0 ? d : 0;
}

// A start tile whose pixel position no number can hold reads as 0, like an unreadable number.
double startTile(double v) { return alder::num::finite(v * TILE_SIZE) ? v : 0; }

// Returns one past the highest slot in use, so flags 1, 0, 1 give 3. New entities are appended
// there and gaps are not refilled.
int usedSlots(const double* flags, int count) {
    int used = 0;
    for (int i = 0; i < count; ++i) {
        if (flags[i] > 0.5) used = i + 1;
    }
    return used;
}

// Reads a number at p and returns the position after it.
std::size_t readNumber(std::string_view text, std::size_t p) {
    parseNumberAt(text, static_cast<double>(p));
    return position(parseResult.end, text.size());
}

// Passes over at most one comma, and leaves p alone at the end of the text.
std::size_t skipComma(std::string_view text, std::size_t p) { return p < text.size() && text[p] == ',' ? p + 1 : p; }

}  // namespace

// For enemies, collectibles and particles just the flags are reset; the other slot data stays
// until a slot is filled again.
void clearLevel() {
    tiles.clear();
    enemyAlive.fill(0);
    collActive.fill(0);
    partLife.fill(0);
}

// Leaves the number in parseResult.value and the position after it in parseResult.end. For "
// -12,5" read from 0 that is -12 and 4. Without digits the value is 0.
void parseNumberAt(std::string_view text, double pos) {
    const std::size_t length = text.size();
    if (!(pos < static_cast<double>(length))) {
        // At or past the end: nothing to read, the position stays.
        parseResult.value = 0;
        parseResult.end = alder::num::finite(pos) ? pos : 0;
        return;
    }
    std::size_t p = position(pos, length);
    while (p < length && (text[p] == ' ' || text[p] == '\n' || text[p] == '\r')) ++p;
    bool negative = false;
    if (p < length && text[p] == '-') {
        negative = true;
        ++p;
    }
    double value = 0;
    while (p < length && isDigit(text[p])) {
        // A very long run of digits grows to infinity instead of wrapping, which is why the loader
        // tests the size and start values for being finite.
        value = value * 10 + (text[p] - '0');
        ++p;
    }
    parseResult.value = negative ? -value : value;
    parseResult.end = static_cast<double>(p);
}

// Continues at tileCursor, so several tile lines in a row fill one grid.
void parseTilesLine(std::string_view text, double pos) {
    const std::size_t length = text.size();
    std::size_t p = position(pos, length);
    for (int steps = 0; p < length && steps < kTileSteps; ++steps) {
        const char c = text[p];
        if (isLineEnd(c)) return;
        if (isDigit(c)) {
            p = readNumber(text, p);
            if (tileCursor < static_cast<double>(tiles.size())) {
                tiles[static_cast<std::size_t>(tileCursor)] = parseResult.value;
            }
            // Advances even when the value had no cell to go to; surplus values are dropped.
            tileCursor += 1;
        } else {
            ++p;
        }
    }
}

void parseEntitiesLine(std::string_view text, double pos) {
    const std::size_t length = text.size();
    // Counting the slots already in use lets a second entity line add to the first instead of
    // overwriting it.
    int enemies = usedSlots(enemyAlive.data(), ENEMY_SLOTS);
    int items = usedSlots(collActive.data(), COLLECTIBLE_SLOTS);
    std::size_t p = position(pos, length);
    for (int steps = 0; p < length && steps < kEntitySteps; ++steps) {
        const char c = text[p];
        if (isLineEnd(c)) return;
        if (!isDigit(c) && c != '-') {
            ++p;
            continue;
        }
        // An entity is three numbers: type, x and y, with the position in tiles. Each result is
        // copied out at once because the next read replaces parseResult.
        p = readNumber(text, p);
        const double type = parseResult.value;
        p = readNumber(text, skipComma(text, p));
        const double x = parseResult.value;
        p = readNumber(text, skipComma(text, p));
        const double y = parseResult.value;

        // Types 1 to 9 are enemies and 10 upwards collectibles, so "10,4,7" puts a collectible at
        // tile 4, 7. Zero and negative types are read but create nothing.
        if (type > 0.5 && type < 9.5) {
            // With the table full the entity is dropped, but reading goes on, since collectibles
            // may still follow.
            if (enemies >= ENEMY_SLOTS) continue;
            const auto n = static_cast<std::size_t>(enemies);
            enemyX[n] = x * TILE_SIZE;
            enemyY[n] = y * TILE_SIZE;
            enemyType[n] = type;
            enemyAlive[n] = 1;
            enemyDir[n] = 1;
            enemyAnim[n] = 1;
            // Type 1 starts at speed 60, type 2 at 40, and the others stand still.
            enemyVX[n] = type < 1.5 ? 60 : type < 2.5 ? 40 : 0;
            enemyVY[n] = 0;
            ++enemies;
        } else if (type > 9.5) {
            if (items >= COLLECTIBLE_SLOTS) continue;
            const auto m = static_cast<std::size_t>(items);
            collX[m] = x * TILE_SIZE;
            collY[m] = y * TILE_SIZE;
            collType[m] = type;
            collActive[m] = 1;
            ++items;
        }
    }
}

void loadLevelFromString(std::string_view text) {
    clearLevel();

    const std::size_t length = text.size();
    std::vector<std::size_t> lineStart;
    std::vector<std::ptrdiff_t> lineColon;
    std::size_t start = 0;
    std::ptrdiff_t colon = -1;
    for (std::size_t i = 0; i < length; ++i) {
        // Only the first colon of a line is kept; it separates the key from the values.
        if (text[i] == ':' && colon < 0 && i < kColonLimit) colon = static_cast<std::ptrdiff_t>(i);
        if (text[i] == '\n') {
            lineStart.push_back(start);
            lineColon.push_back(colon);
            start = i + 1;
            colon = -1;
        }
    }
    // Takes in a last line that has no newline after it.
    if (start < length) {
        lineStart.push_back(start);
        lineColon.push_back(colon);
    }

    for (std::size_t l = 0; l < lineStart.size(); ++l) {
        if (lineColon[l] < 0) continue;
        // Only the first character is compared, so "w:20" and "width:20" mean the same.
        const char k = text[lineStart[l]];
        const double v = static_cast<double>(lineColon[l] + 1);
        if (k == 'w') {
            parseNumberAt(text, v);
            levelInfo.width = alder::num::finite(parseResult.value) ? parseResult.value : 0;
        } else if (k == 'h') {
            parseNumberAt(text, v);
            levelInfo.height = alder::num::finite(parseResult.value) ? parseResult.value : 0;
        } else if (k == 's') {
            parseNumberAt(text, v);
            levelInfo.startX = startTile(parseResult.value);
            const std::size_t p = skipComma(text, position(parseResult.end, length));
            parseNumberAt(text, static_cast<double>(p));
            levelInfo.startY = startTile(parseResult.value);
        }
    }

    // A grid beyond the cell limit is not built, and the level is then as large as an empty one:
    // with its asked-for height kept, a player would fall for hours before falling out of it.
    const double total = gridDimension(levelInfo.width) * gridDimension(levelInfo.height);
    // Both factors are finite, so the product is never NaN, and one that overflows to infinity is
    // still caught here.
    if (total > MAX_TILE_CELLS) {
        std::fprintf(stderr, "alder jump: level grid not built: %.10g x %.10g cells is more than %.0f\n",
                     gridDimension(levelInfo.width), gridDimension(levelInfo.height), MAX_TILE_CELLS);
        levelInfo.width = 0;
        levelInfo.height = 0;
    } else if (total > 0) {
        // Cells that no tile line reaches keep the value 0, which is drawn as nothing.
        tiles.assign(static_cast<std::size_t>(total), 0.0);
    }
    // Has to be reset before the second pass, or the tiles would start where the previous level
    // ended.
    tileCursor = 0;

    for (std::size_t l = 0; l < lineStart.size(); ++l) {
        if (lineColon[l] < 0) continue;
        const char k = text[lineStart[l]];
        const double v = static_cast<double>(lineColon[l] + 1);
        if (k == 't') {
            parseTilesLine(text, v);
        } else if (k == 'e') {
            parseEntitiesLine(text, v);
        }
    }
}

namespace {

// One series of numbered files; ends after two empty reads in a row or at the last number.
void discoverSeries(std::string_view prefix, int last, const TextTable& word) {
    int misses = 0;
    for (int n = 1;; ++n) {
        std::string path(prefix);
        path += std::to_string(n);
        path += ".txt";
        // The file is read just to see whether it has content, so an empty file counts as a miss.
        if (!readFile(path).empty()) {
            std::string label(L(word));
            label += ' ';
            label += std::to_string(n);
            // Path and label are added together, so one index serves both lists.
            levelPaths.push_back(std::move(path));
            levelLabels.push_back(std::move(label));
            misses = 0;
        } else {
            ++misses;
        }
        // One gap is allowed: with files 1 and 3 present, the miss at 2 is forgiven, and the
        // misses at 4 and 5 end the series.
        if (n == last || misses >= 2) return;
    }
}

}  // namespace

void discoverLevels() {
    // The search runs until it has found something; after that only the count is refreshed and the
    // labels keep their first wording.
    if (!levelPaths.empty()) {
        game.levelCount = static_cast<double>(levelPaths.size());
        return;
    }
    // This order puts the numbered levels before the custom ones in the level list.
    discoverSeries("assets/levels/level", 10, txtLevel);
    discoverSeries("assets/levels/custom_", 20, txtCustom);
    game.levelCount = static_cast<double>(levelPaths.size());
}

}  // namespace aj
