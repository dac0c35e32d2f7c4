/*
 * Opens fonts with FreeType and turns glyphs into metrics and coverage bitmaps. parse builds a
 * Font that owns the library, the face and the font bytes, and copies of a FontHandle share it.
 * metrics and rasterize both go through load, which sets the size if it changed and fills the
 * face's single glyph slot; results are read from that slot before the next load replaces it. Size
 * and slot are shared without a lock, so calls on one font must not overlap.
 */
#include "platform/font/font.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstring>

namespace alder::font {

struct Font {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    std::vector<uint8_t> bytes;  // FreeType reads the face from this memory
    float current_px = -1.0f;
    // The face goes before the library that made it; bytes is destroyed after this body, so it
    // outlives the face.
    ~Font() {
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }
};

namespace {

std::string error_text(FT_Error e) {
    // FreeType gives null here when built without its error strings.
    const char* s = FT_Error_String(e);
    return s ? std::string(s) : "FreeType error " + std::to_string(e);
}

bool set_size(Font& f, float px) {
    if (f.current_px == px) return true;
    // 26.6 fixed point; sizes below one 64th of a pixel are raised to it.
    const FT_F26Dot6 size = std::max<FT_F26Dot6>(1, static_cast<FT_F26Dot6>(std::lround(px * 64.0f)));
    // At 72 dpi a point is a pixel, so 40 px goes in as 2560.
    if (FT_Set_Char_Size(f.face, 0, size, 72, 72) != 0) {
        // A refused size can leave the face scaled to it: set the size again on the next load.
        f.current_px = -1.0f;
        return false;
    }
    f.current_px = px;
    return true;
}

bool load(Font& f, uint32_t glyph, float px, FT_Int32 flags) {
    // Written as !(px > 0) so that NaN is refused too.
    if (!(px > 0.0f) || !std::isfinite(px) || !set_size(f, px)) return false;
    return FT_Load_Glyph(f.face, glyph, flags | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0;
}

GlyphMetrics read_metrics(const FT_GlyphSlot slot) {
    GlyphMetrics m;
    // 16.16 fixed point, so 65536 is one pixel.
    m.advance_width = static_cast<float>(slot->linearHoriAdvance) / 65536.0f;
    if (slot->format == FT_GLYPH_FORMAT_BITMAP) {
        m.xmin = slot->bitmap_left;
        m.width = slot->bitmap.width;
        m.height = slot->bitmap.rows;
        m.ymin = slot->bitmap_top - static_cast<int32_t>(slot->bitmap.rows);
    } else {
        FT_BBox box;
        FT_Outline_Get_CBox(&slot->outline, &box);
        // Rounds outwards to whole pixels, 64 units each: x from -10 to 70 gives -1 to 2, a width
        // of 3.
        const FT_Pos x0 = box.xMin >> 6, y0 = box.yMin >> 6;
        const FT_Pos x1 = (box.xMax + 63) >> 6, y1 = (box.yMax + 63) >> 6;
        m.xmin = static_cast<int32_t>(x0);
        m.ymin = static_cast<int32_t>(y0);
        m.width = static_cast<uint32_t>(x1 - x0);
        m.height = static_cast<uint32_t>(y1 - y0);
        if (slot->outline.n_points == 0) m.width = m.height = 0;
    }
    return m;
}

}  // namespace

ParseResult parse(const uint8_t* data, size_t len, const FontSettings& settings) {
    ParseResult r;
    auto f = std::make_shared<Font>();
    if (FT_Error e = FT_Init_FreeType(&f->library)) {
        r.error = error_text(e);
        return r;
    }
    if (data == nullptr || len == 0) {
        r.error = "empty font data";
        return r;
    }
    // Copied first and then left alone: FreeType keeps pointing into bytes for as long as the face
    // lives.
    f->bytes.assign(data, data + len);
    if (FT_Error e = FT_New_Memory_Face(f->library, f->bytes.data(), static_cast<FT_Long>(f->bytes.size()),
                                        static_cast<FT_Long>(settings.collection_index), &f->face)) {
        r.error = error_text(e);
        return r;
    }
    if (!FT_IS_SCALABLE(f->face)) {
        r.error = "font has no scalable outlines";
        return r;
    }
    FT_Select_Charmap(f->face, FT_ENCODING_UNICODE);
    // A refused size does not fail the parse; load sets the size it needs.
    set_size(*f, settings.scale);
    r.font = FontHandle{std::move(f)};
    return r;
}

std::optional<uint32_t> glyph_index(const FontHandle& font, uint32_t codepoint) {
    const FT_UInt g = FT_Get_Char_Index(font.font->face, codepoint);
    // FreeType uses index 0 for a missing character.
    if (g == 0) return std::nullopt;
    return static_cast<uint32_t>(g);
}

GlyphMetrics metrics(const FontHandle& font, uint32_t glyph, float px) {
    if (!load(*font.font, glyph, px, FT_LOAD_DEFAULT)) return {};
    return read_metrics(font.font->face->glyph);
}

GlyphMetrics rasterize(const FontHandle& font, uint32_t glyph, float px, std::vector<uint8_t>& coverage,
                       uint32_t max_width, uint32_t max_height) {
    coverage.clear();
    Font& f = *font.font;
    if (!load(f, glyph, px, FT_LOAD_DEFAULT)) return {};
    FT_GlyphSlot slot = f.face->glyph;
    GlyphMetrics m = read_metrics(slot);
    // A blank glyph such as a space keeps its advance, with no bitmap.
    if (m.width == 0 || m.height == 0) {
        m.width = m.height = 0;
        return m;
    }
    // Checked before allocating, so the caller's limits also bound the memory used; coverage stays
    // empty.
    if (m.width > max_width || m.height > max_height) return m;
    if (slot->format != FT_GLYPH_FORMAT_BITMAP) {
        // Shift the outline so its pixel box starts at the origin, then render into our own buffer.
        FT_Outline_Translate(&slot->outline, -static_cast<FT_Pos>(m.xmin) * 64, -static_cast<FT_Pos>(m.ymin) * 64);
        coverage.assign(static_cast<size_t>(m.width) * m.height, 0);
        FT_Bitmap bm;
        std::memset(&bm, 0, sizeof bm);
        bm.width = m.width;
        bm.rows = m.height;
        bm.pitch = static_cast<int>(m.width);
        bm.pixel_mode = FT_PIXEL_MODE_GRAY;
        bm.num_grays = 256;
        bm.buffer = coverage.data();  // positive pitch: top row first
        if (FT_Outline_Get_Bitmap(f.library, &slot->outline, &bm) != 0) {
            // A failed render leaves a blank bitmap of the full size, not a partial one.
            coverage.assign(static_cast<size_t>(m.width) * m.height, 0);
        }
        return m;
    }
    coverage.assign(static_cast<size_t>(m.width) * m.height, 0);
    for (uint32_t y = 0; y < m.height; ++y)
        std::memcpy(&coverage[y * m.width], slot->bitmap.buffer + static_cast<ptrdiff_t>(y) * slot->bitmap.pitch,
                    std::min<size_t>(m.width, static_cast<size_t>(std::abs(slot->bitmap.pitch))));
    return m;
}

}  // namespace alder::font
