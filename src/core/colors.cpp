/*
 * Defines the one colour table that the header's constants refer to.
 */
#include "core/colors.hpp"

// constinit rejects an initialiser that needs run-time code, so static initialisers in other files
// can already read the table. Entries must follow the field order of ColorTable. The fourth value
// is 255 except in Blank, where it is 0.
constinit const ColorTable Colors = {
    .Snow = {245, 245, 245, 255},
    .White = {255, 255, 255, 255},
    .Black = {0, 0, 0, 255},
    .Red = {230, 41, 55, 255},
    .Green = {0, 228, 48, 255},
    .Blue = {0, 121, 241, 255},
    .Yellow = {253, 249, 0, 255},
    .Orange = {255, 161, 0, 255},
    .Pink = {255, 109, 194, 255},
    .Purple = {200, 122, 255, 255},
    .DarkGray = {80, 80, 80, 255},
    .LightGray = {200, 200, 200, 255},
    .Gray = {130, 130, 130, 255},
    .DarkBlue = {0, 82, 172, 255},
    .SkyBlue = {102, 191, 255, 255},
    .Lime = {0, 158, 47, 255},
    .DarkGreen = {0, 117, 44, 255},
    .Gold = {255, 203, 0, 255},
    .Maroon = {190, 33, 55, 255},
    .Brown = {127, 106, 79, 255},
    .Beige = {211, 176, 131, 255},
    .Magenta = {255, 0, 255, 255},
    .Violet = {135, 60, 190, 255},
    .Blank = {0, 0, 0, 0},
};

// The table is constant-initialised; nothing is left to run.
void initColorsModule() {}
