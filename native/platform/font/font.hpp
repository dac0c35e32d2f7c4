// TrueType / OpenType font parser and glyph rasteriser.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace alder::font {

struct FontSettings {
    float scale = 40.0f;  // size the face is prepared at
    uint32_t collection_index = 0;
    bool load_substitutions = true;
};

struct GlyphMetrics {
    int32_t xmin = 0;  // left edge of the glyph box relative to the pen
    int32_t ymin = 0;  // bottom edge relative to the baseline, y up
    uint32_t width = 0;
    uint32_t height = 0;
    float advance_width = 0.0f;  // unhinted, in pixels
};

struct Font;  // opaque

struct FontHandle {
    std::shared_ptr<Font> font;
};

// Parses a font from bytes (copied). Gives the error text on failure.
struct ParseResult {
    std::optional<FontHandle> font;
    std::string error;
};
ParseResult parse(const uint8_t* data, size_t len, const FontSettings& settings);

// Glyph index of a character; nothing when the font lacks it.
std::optional<uint32_t> glyph_index(const FontHandle& font, uint32_t codepoint);
GlyphMetrics metrics(const FontHandle& font, uint32_t glyph, float px);
// Metrics and a width x height 8-bit coverage bitmap, row-major, top row first. A glyph box wider
// than max_width or taller than max_height gives its metrics and no bitmap.
GlyphMetrics rasterize(const FontHandle& font, uint32_t glyph, float px, std::vector<uint8_t>& coverage,
                       uint32_t max_width = UINT32_MAX, uint32_t max_height = UINT32_MAX);

}  // namespace alder::font
