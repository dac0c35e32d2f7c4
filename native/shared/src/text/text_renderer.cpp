/*
 * Draws and measures single lines of UTF-8 text, keeping rasterised glyphs in one CPU-side atlas
 * that is mirrored to a GPU texture. Drawing decodes the text, packs glyphs that are not cached
 * yet, then emits quads that sample the atlas; measuring needs just cached advances. TextRenderer
 * holds the shared state, and atlas changes are noted there as a dirty row range or a pending full
 * replacement until text_atlas_upload sends them. text_atlas_grow_or_restart has to follow the
 * frame's submission, because quads already recorded use the old atlas size and glyph places.
 */
#include "engine/text/text_renderer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/numeric.hpp"
#include "base/stop.hpp"

namespace alder {

namespace {

constexpr font::FontSettings kSettings{.scale = 40.0f, .collection_index = 0, .load_substitutions = true};

// Falls back to font 0 for an unknown index, so the font list must not be empty; text_draw and
// text_glyph_advance test for that before they get here.
const font::FontHandle& font_at(const TextRenderer& t, uint64_t index) {
    return t.fonts[index < t.fonts.size() ? index : 0];
}

// Normalises an index before it becomes part of a cache key. With two fonts loaded, index 7 turns
// into 0 and shares the cached glyphs of font 0 instead of storing them twice.
uint64_t font_index(const TextRenderer& t, uint64_t index) { return index < t.fonts.size() ? index : 0; }

// A character the font lacks maps to glyph 0, the missing-glyph shape in TrueType and OpenType
// fonts.
uint32_t glyph_of(const font::FontHandle& f, uint32_t character) { return font::glyph_index(f, character).value_or(0); }

// Converts an sRGB component in 0..255 to linear 0..1. For example 10 gives 0.0392, which is on
// the straight segment and becomes about 0.003, while 128 gives 0.502 and goes through the power
// curve to about 0.216.
float linear_channel(double c) {
    c = std::clamp(c / 255.0, 0.0, 1.0);
    // std::clamp lets NaN through because its comparisons are false, so NaN needs this test of its
    // own.
    if (std::isnan(c)) c = 0.0;
    return static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

// Keeps one range that spans both the old and the new rows: {10, 20} joined with {40, 50} becomes
// {10, 50}, and the rows between are uploaded too.
void mark_dirty(TextRenderer& t, uint32_t first, uint32_t end) {
    if (!t.dirty_rows)
        t.dirty_rows = {first, end};
    else
        t.dirty_rows = {std::min(t.dirty_rows->first, first), std::max(t.dirty_rows->second, end)};
}

// Rasterises and places one glyph; sets the atlas-full flag when it does not fit.
void place_glyph(TextRenderer& t, const GlyphKey& key, std::vector<uint8_t>& coverage) {
    // A glyph larger than the atlas can never fit; its bitmap is not made.
    const font::GlyphMetrics m =
        font::rasterize(font_at(t, key.font), glyph_of(font_at(t, key.font), key.character),
                        static_cast<float>(key.pixel_size), coverage, t.atlas_width, t.atlas_height);
    const uint32_t w = m.width, h = m.height;
    // Glyphs are packed left to right on shelves. With a 1024 wide atlas, the cursor at 1000 and a
    // glyph 30 wide, 1030 exceeds the width, so the glyph starts a new shelf at x 0, below the
    // tallest glyph of the current one.
    const bool wraps = uint64_t(t.cursor_x) + w > t.atlas_width;
    const uint32_t x = wraps ? 0 : t.cursor_x;
    const uint64_t y = uint64_t(t.cursor_y) + (wraps ? t.shelf_height : 0);
    // Leaves the cursor and shelf untouched on failure. The flag stops text_draw from placing
    // further glyphs until text_atlas_grow_or_restart clears it.
    if (w > t.atlas_width || y + h > t.atlas_height) {
        t.atlas_full = true;
        return;
    }
    t.cursor_x = x;
    t.cursor_y = static_cast<uint32_t>(y);
    if (wraps) t.shelf_height = 0;
    for (uint32_t i = 0; i < h; ++i) {
        uint8_t* row = &t.atlas[((size_t(t.cursor_y) + i) * t.atlas_width + x) * 4];
        for (uint32_t j = 0; j < w; ++j) {
            // The colour stays white and coverage goes into alpha, so one cached glyph serves any
            // text colour given to draw_quad.
            row[j * 4 + 0] = row[j * 4 + 1] = row[j * 4 + 2] = 255;
            row[j * 4 + 3] = coverage[size_t(i) * w + j];
        }
    }
    mark_dirty(t, t.cursor_y, t.cursor_y + h);
    // One empty column here, and one empty row through the shelf height below, keep neighbouring
    // glyphs apart when the texture is sampled at a glyph's edge.
    t.cursor_x = x + w + 1;
    t.shelf_height = std::max(t.shelf_height, h + 1);
    t.glyphs[key] =
        GlyphEntry{x, t.cursor_y, w, h, m.advance_width, static_cast<float>(m.xmin), static_cast<float>(m.ymin)};
}

}  // namespace

std::vector<uint32_t> utf8_decode(std::string_view s) {
    std::vector<uint32_t> out;
    utf8_decode_into(s, out);
    return out;
}

// Clears `out` but keeps its capacity, which lets text_draw reuse one buffer. `min` is the
// smallest code point that needs the sequence length, so overlong forms are caught: C0 80 decodes
// to 0, below 0x80, and yields U+FFFD.
void utf8_decode_into(std::string_view s, std::vector<uint32_t>& out) {
    out.clear();
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t c = static_cast<uint8_t>(s[i]);
        uint32_t cp = 0, need = 0, min = 0;
        if (c < 0x80) {
            cp = c;
            need = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            need = 1;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            need = 2;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            need = 3;
            min = 0x10000;
        } else {
            // A stray continuation byte or a lead byte from F8 up costs one byte and one U+FFFD.
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // Counts the bytes consumed, lead byte included, and stops early at the end of the text or
        // at a byte that is no continuation.
        size_t k = 1;
        for (; k <= need && i + k < s.size(); ++k) {
            const uint8_t d = static_cast<uint8_t>(s[i + k]);
            if ((d & 0xC0) != 0x80) break;
            cp = (cp << 6) | (d & 0x3F);
        }
        // The byte that broke a sequence is not swallowed. E2 82 41 stops with k at 2, gives one
        // U+FFFD, skips two bytes and then decodes 41 as 'A'.
        if (k != need + 1 || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
            i += std::max<size_t>(1, k);
            continue;
        }
        out.push_back(cp);
        i += need + 1;
    }
}

TextRenderer text_renderer_new() {
    TextRenderer t;
    font::ParseResult r = font::parse(builtin_font_data(), builtin_font_size(), kSettings);
    if (!r.font) stop("Failed to load default font: " + r.error);
    t.fonts.push_back(std::move(*r.font));
    t.atlas_width = t.atlas_height = kAtlasStartSize;
    t.atlas.assign(size_t(kAtlasStartSize) * kAtlasStartSize * 4, 0);
    return t;
}

TextRenderer text_renderer_empty() { return TextRenderer{}; }

uint64_t text_load_font(TextRenderer& t, const uint8_t* bytes, size_t len) {
    font::ParseResult r = font::parse(bytes, len, kSettings);
    if (!r.font) stop("Failed to load font: " + r.error);
    t.fonts.push_back(std::move(*r.font));
    return t.fonts.size() - 1;
}

// The cache key holds the font index as passed in, so callers that may have an unknown index
// normalise it with font_index first.
float text_glyph_advance(TextRenderer& t, uint64_t font, uint32_t character, uint32_t pixel_size) {
    const GlyphKey key{font, character, pixel_size};
    if (auto it = t.advances.find(key); it != t.advances.end()) return it->second;
    // Bounds the cache by dropping it whole; values are returned by copy, so nothing refers into
    // it.
    if (t.advances.size() > kAdvanceCacheLimit) t.advances.clear();
    if (t.fonts.empty()) return 0.0f;
    const font::FontHandle& f = font_at(t, font);
    const float advance = font::metrics(f, glyph_of(f, character), static_cast<float>(pixel_size)).advance_width;
    t.advances.emplace(key, advance);
    return advance;
}

double text_measure(TextRenderer& t, std::string_view text, uint32_t size) {
    float sum = 0.0f;
    for (uint32_t c : utf8_decode(text)) sum += text_glyph_advance(t, 0, c, size);
    return sum;
}

double text_measure_ex(TextRenderer& t, uint64_t font, std::string_view text, uint32_t size, float spacing) {
    const std::vector<uint32_t> chars = utf8_decode(text);
    // Also keeps size() - 1 below from wrapping. Spacing goes between characters: three characters
    // with spacing 2 add 4.
    if (chars.empty()) return 0.0;
    font = font_index(t, font);
    float sum = 0.0f;
    for (uint32_t c : chars) sum += text_glyph_advance(t, font, c, size);
    if (spacing != 0.0f) sum += spacing * static_cast<float>(chars.size() - 1);
    return sum;
}

float text_draw(TextRenderer& t, TextGpu& gpu, uint64_t font, std::string_view text, double x, double y, uint32_t size,
                float spacing, double r, double g, double b, double a) {
    if (t.fonts.empty()) return static_cast<float>(x);  // the placeholder draws nothing
    const float scale = gpu.display_scale();
    const float scaled = std::round(scale * static_cast<float>(size));
    // Glyphs are rasterised at physical size and scaled back by `v`. Size 15 at display scale 1.5
    // gives 22.5, rounded to 23 pixels, and v is 15/23. The minimum of 1 keeps that division valid
    // for size 0.
    const uint32_t px = std::max(1u, num::to_u32(static_cast<double>(scaled)));
    const float v = static_cast<float>(size) / static_cast<float>(px);
    font = font_index(t, font);
    std::vector<uint32_t>& chars = t.scratch_chars;
    utf8_decode_into(text, chars);

    // Entries stay where they are while the map grows, so the first pass keeps them for the second.
    std::vector<const GlyphEntry*>& entries = t.scratch_glyphs;
    // Overwrites the pointers of the previous call, which dangle once a restart has cleared the
    // glyph map.
    entries.assign(chars.size(), nullptr);
    for (size_t k = 0; k < chars.size(); ++k) {
        const GlyphKey key{font, chars[k], px};
        auto it = t.glyphs.find(key);
        if (it == t.glyphs.end() && !t.atlas_full) {
            place_glyph(t, key, t.scratch_coverage);
            it = t.glyphs.find(key);
        }
        if (it != t.glyphs.end()) entries[k] = &it->second;
    }
    // Registration comes after the glyphs are placed and sends the whole atlas, so earlier dirty
    // rows need no upload. If it returns 0, the quads are skipped and the next draw tries again.
    if (!t.atlas_texture) {
        const uint32_t index = gpu.atlas_register(t.atlas_width, t.atlas_height, t.atlas.data(), t.atlas.size());
        if (index != 0) t.atlas_texture = index;
        t.dirty_rows.reset();
        t.replace_pending = false;
    }
    const float colour[4] = {linear_channel(r), linear_channel(g), linear_channel(b), static_cast<float>(a / 255.0)};
    float pen = static_cast<float>(x);
    const float top = static_cast<float>(y);
    const float fsize = static_cast<float>(size);
    const float aw = static_cast<float>(t.atlas_width), ah = static_cast<float>(t.atlas_height);
    for (size_t k = 0; k < chars.size(); ++k) {
        // Spacing is in logical units and so is not scaled by `v`, in line with text_measure_ex.
        if (k > 0 && spacing != 0.0f) pen += spacing;
        float advance;
        if (const GlyphEntry* e = entries[k]) {
            const float w = static_cast<float>(e->width) * v, h = static_cast<float>(e->height) * v;
            if (h > 0.0f && w > 0.0f && t.atlas_texture) {
                // The baseline is at top + fsize. With size 16, v 1, height 10 and y_offset -2,
                // the quad starts at top + 8 and ends 2 below the baseline.
                gpu.draw_quad(pen + e->x_offset * v, top + fsize - (static_cast<float>(e->height) + e->y_offset) * v, w,
                              h, static_cast<float>(e->x) / aw, static_cast<float>(e->y) / ah,
                              static_cast<float>(e->x + e->width) / aw, static_cast<float>(e->y + e->height) / ah,
                              colour, *t.atlas_texture);
            }
            advance = e->advance;
        } else {
            // A glyph that found no room still moves the pen, so the rest of the line keeps its
            // place.
            advance = text_glyph_advance(t, font, chars[k], px);
        }
        pen += advance * v;
    }
    return pen;
}

float text_draw_default(TextRenderer& t, TextGpu& gpu, std::string_view text, double x, double y, uint32_t size,
                        double r, double g, double b, double a) {
    return text_draw(t, gpu, 0, text, x, y, size, 0.0f, r, g, b, a);
}

void text_atlas_upload(TextRenderer& t, TextGpu& gpu) {
    if (!t.atlas_texture) return;
    // After growth the texture has the wrong size, and after a restart the whole content changed,
    // so this takes precedence over dirty rows.
    if (t.replace_pending) {
        gpu.atlas_replace(*t.atlas_texture, t.atlas_width, t.atlas_height, t.atlas.data(), t.atlas.size());
    } else if (t.dirty_rows) {
        const uint32_t first = t.dirty_rows->first;
        const uint32_t end = std::min(t.dirty_rows->second, t.atlas_height);
        const auto size = gpu.texture_size(*t.atlas_texture);
        if (first < end && size && size->first == t.atlas_width && size->second >= end)
            gpu.atlas_write_rows(*t.atlas_texture, t.atlas_width, first, end - first,
                                 t.atlas.data() + size_t(first) * t.atlas_width * 4);
    }
    t.replace_pending = false;
    t.dirty_rows.reset();
}

void text_atlas_grow_or_restart(TextRenderer& t) {
    if (!t.atlas_full) return;
    t.atlas_full = false;
    if (t.atlas_width < kAtlasMaxSize) {
        const uint32_t w = t.atlas_width * 2, h = t.atlas_height * 2;
        std::vector<uint8_t> grown(size_t(w) * h * 4, 0);
        // Rows are copied one by one because the row length doubles. Glyphs keep their pixel
        // positions, so entries and packing cursor stay valid, and text_draw derives texture
        // coordinates from the new size.
        for (uint32_t row = 0; row < t.atlas_height; ++row)
            std::copy_n(&t.atlas[size_t(row) * t.atlas_width * 4], size_t(t.atlas_width) * 4,
                        &grown[size_t(row) * w * 4]);
        t.atlas = std::move(grown);
        t.atlas_width = w;
        t.atlas_height = h;
        t.replace_pending = true;
        std::fprintf(stderr, "alder text: glyph atlas grew to %ux%u (%zu glyphs)\n", w, h, t.glyphs.size());
        return;
    }
    if (!t.restart_message_printed) {
        std::fprintf(stderr, "alder text: glyph atlas (%ux%u) full; starting it over\n", t.atlas_width, t.atlas_height);
        t.restart_message_printed = true;
    }
    // Entries, pixels and cursor are reset together; an entry that survived would point at pixels
    // that later glyphs overwrite. Advances do not depend on the atlas and are kept.
    t.glyphs.clear();
    std::fill(t.atlas.begin(), t.atlas.end(), 0);
    t.cursor_x = t.cursor_y = t.shelf_height = 0;
    t.replace_pending = true;
}

}  // namespace alder
