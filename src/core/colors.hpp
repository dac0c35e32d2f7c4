// The 24 named colours, as fields of `Colors` and as upper-case constants naming the same objects.
#pragma once

#include "core/types.hpp"

// Declares one table of colours and a set of references into it, so `Colors.Red` and `RED` are the
// same object. The order of the fields matters, because the table's designated initialisers have
// to follow it.
struct ColorTable {
    Color Snow, White, Black, Red, Green, Blue, Yellow, Orange, Pink, Purple, DarkGray, LightGray, Gray, DarkBlue,
        SkyBlue, Lime, DarkGreen, Gold, Maroon, Brown, Beige, Magenta, Violet, Blank;
};

extern const ColorTable Colors;

// Being inline, each reference is one entity shared by the files that include this header. Binding
// it needs only the table's address, so no start-up code runs. A new colour needs a field, a table
// entry and a reference.
inline const Color& WHITE = Colors.White;
inline const Color& BLACK = Colors.Black;
inline const Color& RED = Colors.Red;
inline const Color& GREEN = Colors.Green;
inline const Color& BLUE = Colors.Blue;
inline const Color& YELLOW = Colors.Yellow;
inline const Color& ORANGE = Colors.Orange;
inline const Color& PINK = Colors.Pink;
inline const Color& PURPLE = Colors.Purple;
inline const Color& DARKGRAY = Colors.DarkGray;
inline const Color& LIGHTGRAY = Colors.LightGray;
inline const Color& GRAY = Colors.Gray;
inline const Color& DARKBLUE = Colors.DarkBlue;
inline const Color& SKYBLUE = Colors.SkyBlue;
inline const Color& LIME = Colors.Lime;
inline const Color& DARKGREEN = Colors.DarkGreen;
inline const Color& GOLD = Colors.Gold;
inline const Color& MAROON = Colors.Maroon;
inline const Color& BROWN = Colors.Brown;
inline const Color& BEIGE = Colors.Beige;
inline const Color& MAGENTA = Colors.Magenta;
inline const Color& VIOLET = Colors.Violet;
inline const Color& SNOW = Colors.Snow;
inline const Color& BLANK = Colors.Blank;

void initColorsModule();
