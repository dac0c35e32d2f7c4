// Text measuring and placement shared by the screens.
#pragma once

#include <string>
#include <string_view>

namespace aj {

// Width of a text as dtext draws it (language font with spacing 0, else the built-in font).
double dtextWidth(std::string_view text, double size);

// Draws a text centred across the screen width: x = floor((sw - width) / 2).
void dtextCentred(std::string_view text, double sw, double y, double size, double r, double g, double b, double a);

// A count as shown after a label: floored, plain decimal digits, a leading "-" when negative.
std::string countText(double value);

}  // namespace aj
