/*
 * Gives the rest of the game its shared helpers for colour, text, music, boxes and tiles. Colours
 * pass through gammaTable, so that table must be built before anything is drawn. Text and music
 * calls depend on handles kept in the shared state, which startup fills in, while the box tests
 * are pure arithmetic.
 */
#include "shared.hpp"

#include <cmath>

#include <alder/natives.h>

#include "audio/index.hpp"
#include "core/text_record.hpp"
#include "base/numeric.hpp"
#include "state.hpp"
#include "text/index.hpp"

namespace aj {

namespace {

// Codes are doubles, so a value within half a unit of n counts as n; exact halves match nothing.
bool isCode(double v, double n) { return v > n - 0.5 && v < n + 0.5; }

}  // namespace

double gc(double v) {
    if (!(v > 0)) return 0;  // NaN reads as 0 too
    if (v >= 255) return 255;
    const double i = std::floor(v);
    const double f = v - i;
    const auto k = static_cast<std::size_t>(i);  // 0 <= i < 255
    // Blends the two neighbouring entries: 10.5 gives the midpoint of entries 10 and 11. k is at
    // most 254 here, so k + 1 stays inside the table.
    return gammaTable[k] + (gammaTable[k + 1] - gammaTable[k]) * f;
}

void dtext(std::string_view text, double x, double y, double size, double r, double g, double b, double a) {
    if (langFont.loaded > 0.5) {
        TextRecord t(text);
        alder_draw_text_ex(langFont.handle, t.get(), x, y, size, 0, gc(r), gc(g), gc(b), a);
    } else {
        drawTextRgba(text, x, y, size, gc(r), gc(g), gc(b), a);
    }
}

void switchMusic(double track) {
    // The old track stops before currentMusic changes. Asking for the track already playing
    // restarts it, and a code other than 1 or 2 leaves silence.
    if (isCode(currentMusic, 1)) stopMusicRaw(musicMenu);
    if (isCode(currentMusic, 2)) stopMusicRaw(musicGame);
    currentMusic = track;
    if (isCode(track, 1)) playMusicRaw(musicMenu);
    if (isCode(track, 2)) playMusicRaw(musicGame);
}

bool aabbOverlap(double ax, double ay, double aw, double ah, double bx, double by, double bw, double bh) {
    // Strict tests: boxes that only share an edge do not overlap, whereas pointInRect below counts
    // its edges as inside.
    return ax < bx + bw && ax + aw > bx && ay < by + bh && ay + ah > by;
}

bool pointInRect(double px, double py, double x, double y, double w, double h) {
    return px >= x && px <= x + w && py >= y && py <= y + h;
}

double absf(double x) { return x < 0 ? 0 - x : x; }

// Works in double; inside this namespace the name hides the C library's single-precision floorf.
double floorf(double x) { return std::floor(x); }

double isTileSolid(double code) { return code == 1 || code == 2 || code == 3 || code == 4 ? 1 : 0; }

double isTileHazard(double code) { return code == 5 || code == 6 ? 1 : 0; }

double tileAt(double column, double row) {
    const double width = std::floor(levelInfo.width);
    if (!alder::num::index_in_range(column, width) || !alder::num::index_in_range(row, std::floor(levelInfo.height)))
        return 0;
    // Cells are stored row by row: at width 10, column 3 of row 2 is index 23. The size check
    // below covers a tile list shorter than the stated grid.
    const double index = std::floor(column) + width * std::floor(row);
    if (!alder::num::index_in_range(index, static_cast<double>(tiles.size()))) return 0;
    return tiles[static_cast<std::size_t>(index)];
}

}  // namespace aj
