// Drawing of the world: sky gradient, parallax hills, visible tiles and the player sprite.
#include "gameplay/gameplay.hpp"
#include "shared.hpp"
#include "state.hpp"

#include <alder/natives.h>

#include <cmath>

namespace aj {

namespace {

struct HillRow {
    double factor;
    double spacing;
    double baseFromBottom;
    double r, g, b, a;
    bool far;
};

double hillHeight(const HillRow& row, double i) {
    if (row.far) return 80 + std::fmod(i, 3.0) * 40 + std::fmod(i, 2.0) * 25;
    return 50 + std::fmod(i, 3.0) * 20;
}

void drawHillRow(const HillRow& row, double sw, double sh) {
    const double d = row.spacing;
    const double count = floorf(sw / d) + 3;
    const double m = std::fmod(camera.x * row.factor, d);
    const double y0 = sh - row.baseFromBottom;
    // The count follows the screen width; a width that is not finite draws no hills.
    if (!std::isfinite(count) || !std::isfinite(m) || !std::isfinite(y0)) return;
    for (double i = 0; i < count; i += 1) {
        const double left = floorf(i * d - m - d);
        const double apexX = floorf(left + d / 2);
        const double apexY = floorf(y0 - hillHeight(row, i));
        alder_draw_triangle(left, y0, apexX, apexY, left + d, y0, gc(row.r), gc(row.g), gc(row.b), row.a);
    }
}

}  // namespace

void drawSkyGradient(double sw, double sh) {
    const int n = isTouch > 0.5 ? 6 : 20;
    const double band = sh / n;
    for (int i = 0; i < n; ++i) {
        const double f = static_cast<double>(i) / (n - 1);
        const double red = floorf(100 + f * 80);
        const double green = floorf(180 + f * 40);
        const double blue = floorf(255 + f * 0);
        alder_draw_rect(0, floorf(i * band), sw, floorf(band) + 1, gc(red), gc(green), gc(blue), 255);
    }
}

void drawParallaxBg(double sw, double sh) {
    static const HillRow farRow{0.15, 180, 80, 140, 160, 200, 100, true};
    static const HillRow nearRow{0.35, 200, 40, 80, 150, 80, 80, false};
    drawHillRow(farRow, sw, sh);
    drawHillRow(nearRow, sw, sh);
}

void drawVisibleTiles(double sw, double sh) {
    const double zoom = camera.zoom;
    const double halfW = sw * 0.5 / zoom;
    const double halfH = sh * 0.5 / zoom;
    double c0 = floorf((camera.x - (halfW + 32)) / 32);
    double c1 = floorf((camera.x + (halfW + 32)) / 32) + 1;
    double r0 = floorf((camera.y - (halfH + 32)) / 32);
    double r1 = floorf((camera.y + (halfH + 32)) / 32) + 1;
    if (!std::isfinite(c0) || !std::isfinite(c1) || !std::isfinite(r0) || !std::isfinite(r1)) return;
    // Cells outside the grid draw nothing; the loops stay within one cell of it. No column or
    // row at or past the tile count can hold a tile, which also keeps the loop counters small
    // enough to step by 1 when the level's size is huge.
    const double cells = static_cast<double>(tiles.size());
    c0 = std::fmax(c0, -1.0);
    r0 = std::fmax(r0, -1.0);
    c1 = std::fmin(std::fmin(c1, levelInfo.width), cells);
    r1 = std::fmin(std::fmin(r1, levelInfo.height), cells);
    for (double r = r0; r <= r1; r += 1) {
        for (double c = c0; c <= c1; c += 1) {
            const double v = tileAt(c, r);
            if (!(v > 0)) continue;
            const double cell = v - 1;
            alder_draw_texture_pro(atlas, std::fmod(cell, 8.0) * 16, floorf(cell / 8) * 16, 16, 16, c * 32, r * 32, 32,
                                   32, 0, 0, 0, 255, 255, 255, 255);
        }
    }
}

void drawPlayerCharacter(double) {
    if (player.dead > 0.5) return;
    if (player.invulnerable > 0 && std::fmod(floorf(player.invulnerable * 10), 2.0) == 1) return;
    const double f = floorf(player.animFrame);
    const double s = player.squash;
    double h = 32;
    double y = player.y;
    if (s > 0.01) {
        h = floorf((1 - (s * 3) * 0.3) * 32);
        y = player.y + (32 - h);
    } else if (s < -0.01) {
        const double a = absf(s) * 3;
        h = floorf((1 + a * 0.2) * 32);
        y = player.y - floorf(a * 3);
    }
    const bool right = player.facingRight > 0.5;
    alder_draw_texture_pro(atlas, right ? 16 * f : 16 * f + 16, 64, right ? 16 : -16, 16, floorf(player.x), floorf(y),
                           32, h, 0, 0, 0, 255, 255, 255, 255);
}

}  // namespace aj
