// Text renderer: loaded fonts, one glyph atlas, single-line layout and measuring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/font/font.hpp"

namespace alder {

// What drawing text needs from the renderer.
struct TextGpu {
    virtual ~TextGpu() = default;
    // Surface width over logical width (at least 0.25); 1 when the logical width is 0.
    virtual float display_scale() = 0;
    // Returns the texture index, 0 when nothing was registered.
    virtual uint32_t atlas_register(uint32_t width, uint32_t height, const uint8_t* pixels, size_t len) = 0;
    virtual void atlas_replace(uint32_t index, uint32_t width, uint32_t height, const uint8_t* pixels, size_t len) = 0;
    // Recorded size of a texture index; none outside the store.
    virtual std::optional<std::pair<uint32_t, uint32_t>> texture_size(uint32_t index) = 0;
    // Writes rows [first_row, first_row + rows) of level 0, each width x 4 bytes.
    virtual void atlas_write_rows(uint32_t index, uint32_t width, uint32_t first_row, uint32_t rows,
                                  const uint8_t* data) = 0;
    virtual void draw_quad(float x, float y, float w, float h, float u_left, float v_top, float u_right, float v_bottom,
                           const float linear_rgba[4], uint32_t texture) = 0;
};

struct GlyphKey {
    uint64_t font = 0;
    uint32_t character = 0;
    uint32_t pixel_size = 0;
    bool operator==(const GlyphKey&) const = default;
};

struct GlyphKeyHash {
    size_t operator()(const GlyphKey& k) const {
        return static_cast<size_t>((k.font * 0x9E3779B97F4A7C15ull) ^ (uint64_t(k.character) << 20) ^ k.pixel_size);
    }
};

struct GlyphEntry {
    uint32_t x = 0, y = 0, width = 0, height = 0;  // atlas pixels
    float advance = 0.0f;
    float x_offset = 0.0f;  // left edge relative to the pen
    float y_offset = 0.0f;  // bottom edge relative to the baseline, y up
};

struct TextRenderer {
    std::vector<font::FontHandle> fonts;
    std::vector<uint8_t> atlas;  // RGBA8, top row first
    uint32_t atlas_width = 0;
    uint32_t atlas_height = 0;
    std::optional<uint32_t> atlas_texture;
    uint32_t cursor_x = 0;
    uint32_t cursor_y = 0;
    uint32_t shelf_height = 0;
    std::optional<std::pair<uint32_t, uint32_t>> dirty_rows;  // [first, end)
    std::unordered_map<GlyphKey, GlyphEntry, GlyphKeyHash> glyphs;
    std::unordered_map<GlyphKey, float, GlyphKeyHash> advances;
    bool atlas_full = false;
    bool restart_message_printed = false;
    bool replace_pending = false;
    // Scratch of one draw call, kept to avoid allocating per call.
    std::vector<uint32_t> scratch_chars;
    std::vector<const GlyphEntry*> scratch_glyphs;
    std::vector<uint8_t> scratch_coverage;
};

inline constexpr uint32_t kAtlasStartSize = 1024;
inline constexpr uint32_t kAtlasMaxSize = 2048;
inline constexpr size_t kAdvanceCacheLimit = 50000;

// The built-in font at index 0 and a zeroed 1024 x 1024 atlas.
TextRenderer text_renderer_new();
// A placeholder with no fonts and no atlas.
TextRenderer text_renderer_empty();
// Parses and appends a font; returns its index. Unparsable data stops the program.
uint64_t text_load_font(TextRenderer& t, const uint8_t* bytes, size_t len);

// (x, y) is the top-left of the line box; colour components 0..255. Returns the final pen x.
float text_draw(TextRenderer& t, TextGpu& gpu, uint64_t font, std::string_view text, double x, double y, uint32_t size,
                float spacing, double r, double g, double b, double a);
float text_draw_default(TextRenderer& t, TextGpu& gpu, std::string_view text, double x, double y, uint32_t size,
                        double r, double g, double b, double a);
double text_measure(TextRenderer& t, std::string_view text, uint32_t size);
double text_measure_ex(TextRenderer& t, uint64_t font, std::string_view text, uint32_t size, float spacing);
float text_glyph_advance(TextRenderer& t, uint64_t font, uint32_t character, uint32_t pixel_size);

// Start of the end of frame: uploads the changed rows, or the whole atlas after a growth or restart.
void text_atlas_upload(TextRenderer& t, TextGpu& gpu);
// After the frame's submission: grows a full atlas to 2048 x 2048 once, later starts it over.
void text_atlas_grow_or_restart(TextRenderer& t);

// Unicode scalar values of UTF-8 text; malformed sequences give U+FFFD.
std::vector<uint32_t> utf8_decode(std::string_view text);
void utf8_decode_into(std::string_view text, std::vector<uint32_t>& out);

// The embedded default font.
const uint8_t* builtin_font_data();
size_t builtin_font_size();

}  // namespace alder
