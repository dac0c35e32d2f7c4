// Text drawing with the engine's built-in font.
#pragma once

#include <string_view>

void initTextModule();
void drawTextRgba(std::string_view text, double x, double y, double size, double r, double g, double b, double a);
double measureText(std::string_view text, double size);
