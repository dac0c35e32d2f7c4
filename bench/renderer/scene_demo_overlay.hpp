// Text for the demo's 2D overlay: a 3 x 5 pixel font drawn as rectangles of the 2D batch.
#pragma once

#include <string_view>
#include <vector>

namespace alder {
struct Renderer;
}

namespace alder::demo {

struct TextRect {
    float x, y, w, h;
};

// The rectangles that draw `text` with its top left at (x, y), each font pixel `scale` wide; the
// lit pixels of a glyph row are joined into one rectangle. Letters draw as capitals; characters
// without a glyph draw as '?'. Glyphs advance 4 pixels.
std::vector<TextRect> overlay_text_rects(std::string_view text, float x, float y, float scale);
inline constexpr float kGlyphAdvance = 4.0f;
inline constexpr float kGlyphHeight = 5.0f;

// Lines of text on a dark panel at the top left of the window.
void overlay_draw_lines(Renderer& r, const std::vector<std::string_view>& lines);

}  // namespace alder::demo
