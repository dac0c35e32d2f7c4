/*
 * Turns text into rectangles with a small built-in bitmap font and draws them through the 2D
 * batch. Each character is looked up as five rows of bits, runs of lit pixels become single
 * rectangles, and the panel code sizes a background from the longest line before placing the text
 * on it.
 */
#include "scene_demo_overlay.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/draw2d/draw2d.hpp"

namespace alder::demo {

namespace {

// Five rows of three pixels, one octal digit a row (top row first, 4 = left pixel).
struct Glyph {
    char c;
    uint16_t rows;
};
constexpr Glyph kGlyphs[] = {
    {'0', 075557}, {'1', 026227}, {'2', 071747}, {'3', 071717}, {'4', 055711}, {'5', 074717}, {'6', 074757},
    {'7', 071122}, {'8', 075757}, {'9', 075717}, {'A', 025755}, {'B', 065656}, {'C', 034443}, {'D', 065556},
    {'E', 074647}, {'F', 074644}, {'G', 034553}, {'H', 055755}, {'I', 072227}, {'J', 011152}, {'K', 055655},
    {'L', 044447}, {'M', 057755}, {'N', 065555}, {'O', 025552}, {'P', 065644}, {'Q', 025563}, {'R', 065655},
    {'S', 034216}, {'T', 072222}, {'U', 055557}, {'V', 055552}, {'W', 055775}, {'X', 055255}, {'Y', 055222},
    {'Z', 071247}, {'_', 000007}, {'.', 000002}, {':', 002020}, {'-', 000700}, {'/', 011244}, {'%', 051245},
    {'(', 024442}, {')', 021112}, {'=', 007070}, {' ', 000000}, {'?', 071202},
};

// Linear search over capitals. The cast to unsigned char is needed because `toupper` is undefined
// for negative values other than EOF.
uint16_t glyph_rows(char c) {
    const char up = char(std::toupper(static_cast<unsigned char>(c)));
    for (const Glyph& g : kGlyphs)
        if (g.c == up) return g.rows;
    return 071202;
}

}  // namespace

std::vector<TextRect> overlay_text_rects(std::string_view text, float x, float y, float scale) {
    std::vector<TextRect> out;
    for (size_t i = 0; i < text.size(); ++i) {
        const uint16_t rows = glyph_rows(text[i]);
        const float gx = x + float(i) * kGlyphAdvance * scale;
        for (int row = 0; row < 5; ++row) {
            // The top row sits in the highest digit: row 0 shifts by 12 bits and row 4 by 0.
            const unsigned bits = (rows >> (3 * (4 - row))) & 7u;
            for (int col = 0; col < 3;) {
                if (!(bits & (4u >> col))) {
                    ++col;
                    continue;
                }
                // Extends the run to the first unlit pixel. Bits 111 give one rectangle three
                // wide, while 101 gives two of width one.
                int end = col;
                while (end < 3 && (bits & (4u >> end))) ++end;
                out.push_back({gx + float(col) * scale, y + float(row) * scale, float(end - col) * scale, scale});
                col = end;
            }
        }
    }
    return out;
}

void overlay_draw_lines(Renderer& r, const std::vector<std::string_view>& lines) {
    constexpr float kScale = 2.0f, kPad = 6.0f, kLine = (kGlyphHeight + 2.0f) * kScale;
    size_t longest = 0;
    for (const auto& l : lines) longest = std::max(longest, l.size());
    const float w = float(longest) * kGlyphAdvance * kScale + 2 * kPad;
    // The last line needs no gap below it, so 2 font pixels come off. Two lines give 28 + 12 - 4 =
    // 36.
    const float h = float(lines.size()) * kLine + 2 * kPad - 2.0f * kScale;
    // The panel goes into the batch before the text that lies on it.
    batch_draw_rect(r, 12, 12, w, h, 10, 10, 10, 160);
    for (size_t i = 0; i < lines.size(); ++i) {
        const float y = 12 + kPad + float(i) * kLine;
        for (const TextRect& t : overlay_text_rects(lines[i], 12 + kPad, y, kScale))
            batch_draw_rect(r, t.x, t.y, t.w, t.h, 240, 200, 60, 255);
    }
}

}  // namespace alder::demo
