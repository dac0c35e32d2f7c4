// Small functions the whole game uses: colour mapping, text, music, box and tile tests.
#pragma once

#include <string_view>

namespace aj {

// Maps a colour channel through gammaTable (interpolated; 0 at or below 0, 255 at or above 255).
double gc(double v);

// Draws text with the language font when one is loaded, else the built-in font;
// r, g, b pass through gc, alpha does not.
void dtext(std::string_view text, double x, double y, double size, double r, double g, double b, double a);

// Stops the playing track and starts `track` (1 menu, 2 game) from its beginning.
void switchMusic(double track);

bool aabbOverlap(double ax, double ay, double aw, double ah, double bx, double by, double bw, double bh);
bool pointInRect(double px, double py, double x, double y, double w, double h);
double absf(double x);
double floorf(double x);
double isTileSolid(double code);
double isTileHazard(double code);

// The tile code of cell (column, row); 0 outside the grid or for a non-finite position.
double tileAt(double column, double row);

}  // namespace aj
