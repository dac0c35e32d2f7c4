// Heads-up display and the on-screen touch controls.
#include "hud/hud.hpp"

#include "hud/text_layout.hpp"
#include "shared.hpp"
#include "state.hpp"
#include "texts.hpp"

#include <alder/natives.h>

#include <string>

namespace aj {

namespace {

// Cuts a 16 by 16 cell out of the texture and draws it untinted as a square of the given size, so
// callers do any scaling themselves.
void icon(double texture, double srcX, double srcY, double x, double y, double size) {
    alder_draw_texture_pro(texture, srcX, srcY, 16, 16, x, y, size, size, 0, 0, 0, 255, 255, 255, 255);
}

}  // namespace

// Lays out the counters from the left edge at positions multiplied by uiScale, and the lives text
// from the right edge.
void drawHUD(double sw, double) {
    const double s = uiScale;
    const double iconSize = floorf(32 * s);
    const double textSize = floorf(22 * s);
    const double margin = floorf(10 * s);
    // Three slots are drawn whatever the health is. Slot i is full while i is below health, so
    // health 2 gives full, full, empty.
    for (int i = 0; i < 3; ++i) {
        const bool full = i < player.health;
        icon(hudAtlas, full ? 0 : 16, 96, margin + floorf(i * 36 * s), margin, iconSize);
    }
    icon(hudAtlas, 32, 96, floorf(130 * s), floorf(14 * s), floorf(24 * s));
    dtext("x" + countText(player.coins), floorf(158 * s), floorf(16 * s), textSize, 255, 255, 255, 255);
    if (player.gems > 0) {
        icon(atlas, 64, 80, floorf(220 * s), margin, 32);
        dtext("x" + countText(player.gems), floorf(254 * s), floorf(16 * s), textSize, 255, 255, 255, 255);
    }
    std::string lives(L(txtLives));
    lives += ": ";
    lives += countText(player.lives);
    // The text starts a fixed scaled distance from the right edge and is not measured, so a longer
    // label grows towards that edge.
    dtext(lives, sw - floorf(120 * s), floorf(16 * s), floorf(20 * s), 255, 255, 255, 255);
}

void drawTouchControls(double sw, double sh) {
    if (!(isTouch > 0.5)) return;
    double s = uiScale;
    // updateTouchInput caps the scale at 2 as well. The cap and the centres below must match the
    // ones there, or the controls would be drawn away from where touches are accepted.
    if (s > 2) s = 2;
    const double white = gc(255);
    const double radius = floorf(70 * s);
    const double cx = floorf(180 * s);
    const double cy = floorf(sh - 200 * s);
    alder_draw_circle(cx, cy, radius, white, white, white, 30);
    // The knob travels at most 80% of the radius: at scale 1 a full deflection moves it about 56
    // of 70 pixels.
    const double kx = cx + floorf(radius * touch.stickX * 0.8);
    const double ky = cy + floorf(radius * touch.stickY * 0.8);
    alder_draw_circle(kx, ky, floorf(20 * s), white, white, white, 60);
    const double jx = floorf(sw - 160 * s);
    const double jy = floorf(sh - 180 * s);
    alder_draw_circle(jx, jy, floorf(60 * s), white, white, white, touch.jumpHeld > 0.5 ? 80 : 40);
    dtext(L(txtJump), jx - floorf(20 * s), jy - floorf(8 * s), floorf(16 * s), 255, 255, 255, 150);
    const double px = floorf(sw - 60 * s);
    const double py = floorf(60 * s);
    // Half the side of the pause square: 33 at scale 1, so it is 66 wide, while the input tests a
    // circle of radius 44 around the same centre.
    const double h = floorf(44 * s * 0.75);
    alder_draw_rect(px - h, py - h, 2 * h, 2 * h, white, white, white, 30);
    const double barW = floorf(4 * s);
    const double barH = floorf(16 * s);
    alder_draw_rect(px - floorf(6 * s), py - floorf(8 * s), barW, barH, white, white, white, 120);
    alder_draw_rect(px + floorf(2 * s), py - floorf(8 * s), barW, barH, white, white, white, 120);
}

}  // namespace aj
