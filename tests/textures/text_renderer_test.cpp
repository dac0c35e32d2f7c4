/*
 * Checks text measuring, glyph drawing, atlas upload and UTF-8 decoding without a real GPU. A draw
 * call looks glyphs up in the renderer's cache, rasterises missing ones into its CPU-side atlas,
 * marks the touched rows dirty and sends quads to a fake GPU that records them. The tests then
 * call the upload, which sends the dirty rows or the whole replaced atlas, and after it the
 * grow-or-restart step, which acts on a full atlas. The cache, the atlas and the flags live in the
 * TextRenderer, so each test builds its own.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "engine/text/text_renderer.hpp"

using namespace alder;

namespace {

// One recorded draw_quad call. The members stand in argument order because the fake fills them
// with a braced list; reordering them would silently swap coordinates.
struct Quad {
    float x, y, w, h, u0, v0, u1, v1;
    uint32_t texture;
};

// Records what the text renderer asks of the renderer.
struct FakeGpu : TextGpu {
    // At 1 a glyph is rasterised at the requested font size; the scaling test sets 2.
    float scale = 1.0f;
    // Texture sizes by index, written by register and replace. An index absent here makes
    // texture_size answer nullopt.
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> sizes;
    std::vector<Quad> quads;
    int registers = 0, replaces = 0;
    std::vector<std::pair<uint32_t, uint32_t>> row_writes;  // first row, rows
    // Bytes of the latest row write only, copied so that a test can compare them after the call.
    std::vector<uint8_t> last_rows;

    float display_scale() override { return scale; }
    // Returns 7 for whatever is registered, so tests can recognise the index in t.atlas_texture.
    // Each texel takes four bytes, and widening w first keeps the product out of 32-bit
    // arithmetic.
    uint32_t atlas_register(uint32_t w, uint32_t h, const uint8_t*, size_t len) override {
        EXPECT_EQ(len, size_t(w) * h * 4);
        ++registers;
        sizes[7] = {w, h};
        return 7;
    }
    // Replacing keeps the texture index and changes only the recorded size.
    void atlas_replace(uint32_t index, uint32_t w, uint32_t h, const uint8_t*, size_t len) override {
        EXPECT_EQ(len, size_t(w) * h * 4);
        ++replaces;
        sizes[index] = {w, h};
    }
    std::optional<std::pair<uint32_t, uint32_t>> texture_size(uint32_t index) override {
        auto it = sizes.find(index);
        if (it == sizes.end()) return std::nullopt;
        return it->second;
    }
    // The data pointer addresses the first changed row, not the start of the atlas, so copying
    // starts at its first byte.
    void atlas_write_rows(uint32_t, uint32_t width, uint32_t first, uint32_t rows, const uint8_t* data) override {
        row_writes.push_back({first, rows});
        last_rows.assign(data, data + size_t(width) * rows * 4);
    }
    void draw_quad(float x, float y, float w, float h, float u0, float v0, float u1, float v1, const float*,
                   uint32_t texture) override {
        quads.push_back({x, y, w, h, u0, v0, u1, v1, texture});
    }
};

// A file that cannot be opened yields an empty vector, since the stream iterator is at its end at
// once; callers test for that.
std::vector<uint8_t> read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(TextRenderer, MeasuresMonospacedTextWithSpacing) {
    TextRenderer t = text_renderer_new();
    const double one = text_measure(t, "a", 20);
    EXPECT_NEAR(one, 12.0, 0.01);  // the built-in face advances 0.6 em
    // The expected width is rounded to float at each step because the comparison is at double
    // precision, where an unrounded product could differ.
    EXPECT_DOUBLE_EQ(text_measure(t, "abc", 20), static_cast<float>(static_cast<float>(one) * 3));
    // Spacing goes between characters and not after the last one: three characters have two gaps,
    // and 2 * 2.0 = 4.0.
    EXPECT_DOUBLE_EQ(text_measure_ex(t, 0, "abc", 20, 2.0f) - text_measure_ex(t, 0, "abc", 20, 0.0f), 4.0);
    EXPECT_EQ(text_measure(t, "", 20), 0.0);
    EXPECT_EQ(text_measure_ex(t, 0, "", 20, 5.0f), 0.0);
    EXPECT_EQ(text_measure(t, "abc", 0), 0.0);
    // Multi-byte characters count as one each.
    EXPECT_DOUBLE_EQ(text_measure_ex(t, 0, "\xc3\xa9\xc3\xa9", 20, 1.0f), text_measure(t, "ee", 20) + 1.0);
}

TEST(TextRenderer, OutOfRangeFontIndexMeansTheBuiltInFont) {
    TextRenderer t = text_renderer_new();
    EXPECT_DOUBLE_EQ(text_measure_ex(t, 5, "Hello", 24, 1.5f), text_measure_ex(t, 0, "Hello", 24, 1.5f));
    FakeGpu gpu;
    text_draw(t, gpu, 99, "H", 0, 0, 24, 0.0f, 255, 255, 255, 255);
    // The cache key carries the resolved index 0, not 99, so both indices share one cached glyph.
    EXPECT_EQ(t.glyphs.count(GlyphKey{0, 'H', 24}), 1u);
}

TEST(TextRenderer, LanguageFontDrawsWhereItMeasures) {
    const auto bytes = read_file("/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf");
    if (bytes.empty()) GTEST_SKIP() << "fonts-ipafont-gothic not installed";
    TextRenderer t = text_renderer_new();
    const uint64_t ja = text_load_font(t, bytes.data(), bytes.size());
    // The built-in face holds index 0, so the first loaded font gets 1.
    EXPECT_EQ(ja, 1u);
    const double w = text_measure_ex(t, ja, "\xe6\x97\xa5\xe6\x9c\xac", 32, 0.0f);  // two CJK ideographs
    EXPECT_NEAR(w, 64.0, 0.5);                                                      // full-width: one em each
    FakeGpu gpu;
    const float end = text_draw(t, gpu, ja, "\xe6\x97\xa5\xe6\x9c\xac", 10, 20, 32, 0.0f, 0, 0, 0, 255);
    // Drawing returns the pen position after the last glyph, which has to agree with the measured
    // width: 10 + 64 is about 74.
    EXPECT_FLOAT_EQ(end, static_cast<float>(10 + w));
    ASSERT_EQ(gpu.quads.size(), 2u);
    for (const Quad& q : gpu.quads) {
        EXPECT_GE(q.x, 10.0f);
        EXPECT_LE(q.x + q.w, 10.0f + static_cast<float>(w) + 1.0f);
        EXPECT_LE(q.y + q.h, 20.0f + 32.0f + 8.0f);  // baseline at y + size, little below it
    }
}

TEST(TextRenderer, FirstDrawRegistersTheAtlasAndUploadsChangedRows) {
    TextRenderer t = text_renderer_new();
    FakeGpu gpu;
    // Even an empty string registers the atlas, but it produces no quad.
    text_draw_default(t, gpu, "", 0, 0, 20, 255, 255, 255, 255);
    EXPECT_EQ(gpu.registers, 1);
    EXPECT_EQ(t.atlas_texture, 7u);
    EXPECT_TRUE(gpu.quads.empty());

    text_draw_default(t, gpu, "A\n", 5, 5, 20, 255, 255, 255, 255);
    EXPECT_EQ(gpu.registers, 1);
    EXPECT_EQ(t.glyphs.count(GlyphKey{0, '\n', 20}), 1u);  // the line feed is a glyph, no new line
    ASSERT_TRUE(t.dirty_rows);
    // The rows form a half-open range. It is copied here because the upload clears dirty_rows
    // before the comparisons below.
    const auto [first, end] = *t.dirty_rows;
    text_atlas_upload(t, gpu);
    ASSERT_EQ(gpu.row_writes.size(), 1u);
    EXPECT_EQ(gpu.row_writes[0].first, first);
    EXPECT_EQ(gpu.row_writes[0].second, end - first);
    // A row of the 1024-texel atlas takes 4096 bytes, so row 3, for example, starts at byte 12288.
    EXPECT_EQ(gpu.last_rows, std::vector<uint8_t>(t.atlas.begin() + size_t(first) * 1024 * 4,
                                                  t.atlas.begin() + size_t(end) * 1024 * 4));
    EXPECT_FALSE(t.dirty_rows);
    // With nothing drawn since the last upload, no second write may follow.
    text_atlas_upload(t, gpu);
    EXPECT_EQ(gpu.row_writes.size(), 1u);
}

TEST(TextRenderer, GlyphQuadsSitOnTheBaselineAndScaleWithTheDisplay) {
    TextRenderer t = text_renderer_new();
    FakeGpu gpu;
    gpu.scale = 2.0f;
    // Font size 20 on a display of scale 2 is rasterised at 40 pixels, and the quads are shrunk by
    // 0.5 back to the caller's units.
    const float end = text_draw_default(t, gpu, "Hx", 100, 50, 20, 255, 255, 255, 255);
    ASSERT_EQ(t.glyphs.count(GlyphKey{0, 'H', 40}), 1u);  // rasterised at 40 pixels
    const GlyphEntry& h = t.glyphs.at(GlyphKey{0, 'H', 40});
    ASSERT_EQ(gpu.quads.size(), 2u);
    const Quad& q = gpu.quads[0];
    EXPECT_FLOAT_EQ(q.w, h.width * 0.5f);
    EXPECT_FLOAT_EQ(q.h, h.height * 0.5f);
    // With y 50 and size 20 the baseline is at 70; a positive y_offset lifts the bitmap's lower
    // edge above it.
    EXPECT_FLOAT_EQ(q.y + q.h, 50.0f + 20.0f - h.y_offset * 0.5f);  // 'H' stands on the baseline
    EXPECT_FLOAT_EQ(q.u0, h.x / 1024.0f);
    EXPECT_FLOAT_EQ(q.v1, (h.y + h.height) / 1024.0f);
    EXPECT_NEAR(end, 100.0f + static_cast<float>(text_measure(t, "Hx", 40)) * 0.5f, 1e-3);
}

TEST(TextRenderer, FullAtlasGrowsOnceThenStartsOver) {
    TextRenderer t = text_renderer_new();
    FakeGpu gpu;
    const std::string many = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The 62 characters at 300 pixels are too many for the initial atlas, which sets atlas_full
    // partway through the string.
    text_draw_default(t, gpu, many, 0, 0, 300, 255, 255, 255, 255);
    ASSERT_TRUE(t.atlas_full);
    const size_t cached = t.glyphs.size();
    EXPECT_LT(cached, many.size());
    const size_t drawn = gpu.quads.size();
    EXPECT_LE(drawn, cached);  // glyphs that did not fit are gaps
    // Taken by value, so the old position survives the growth and can be compared with the new
    // entry.
    const GlyphEntry a = t.glyphs.at(GlyphKey{0, 'A', 300});
    std::vector<uint8_t> a_row(t.atlas.begin() + (size_t(a.y + a.height / 2) * 1024 + a.x) * 4,
                               t.atlas.begin() + (size_t(a.y + a.height / 2) * 1024 + a.x + a.width) * 4);

    testing::internal::CaptureStderr();
    text_atlas_upload(t, gpu);
    text_atlas_grow_or_restart(t);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "alder text: glyph atlas grew to 2048x2048 (" + std::to_string(cached) + " glyphs)\n");
    EXPECT_EQ(t.atlas_width, 2048u);
    EXPECT_TRUE(t.replace_pending);
    // Cached glyphs keep their pixels at the same place.
    const GlyphEntry& a2 = t.glyphs.at(GlyphKey{0, 'A', 300});
    EXPECT_EQ(a2.x, a.x);
    // The same x and y lie at a new byte offset once rows are 2048 texels wide. For x 10 in row
    // 100 the offset moves from 409640 to 819240.
    EXPECT_TRUE(
        std::equal(a_row.begin(), a_row.end(), t.atlas.begin() + (size_t(a.y + a.height / 2) * 2048 + a.x) * 4));
    // The pending replacement sends the whole atlas under the same index 7, so the texture handle
    // stays valid for later draws.
    text_atlas_upload(t, gpu);
    EXPECT_EQ(gpu.replaces, 1);
    EXPECT_EQ(gpu.sizes[7], std::make_pair(2048u, 2048u));

    // A glyph wider than the largest atlas never fits: every such frame starts over, one message.
    testing::internal::CaptureStderr();
    for (int frame = 0; frame < 3; ++frame) {
        text_draw_default(t, gpu, "W", 0, 0, 4000, 255, 255, 255, 255);
        EXPECT_TRUE(t.atlas_full);
        text_atlas_upload(t, gpu);
        text_atlas_grow_or_restart(t);
        EXPECT_TRUE(t.glyphs.empty());
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "alder text: glyph atlas (2048x2048) full; starting it over\n");
    EXPECT_EQ(t.cursor_x, 0u);
    EXPECT_EQ(t.atlas_width, 2048u);
}

TEST(TextRenderer, SizesTheRasteriserRefusesLeaveOtherSizesAlone) {
    TextRenderer t = text_renderer_new();
    const double w20 = text_measure(t, "W", 20);
    EXPECT_EQ(text_measure(t, "W", 100000), 0.0);  // beyond what the rasteriser takes
    // Uses 'X' rather than 'W' so that a width remembered for 'W' at size 20 cannot answer.
    EXPECT_EQ(text_measure(t, "X", 20), w20);      // monospaced: same advance as before
    FakeGpu gpu;
    text_draw_default(t, gpu, "X", 0, 0, 20, 255, 255, 255, 255);
    EXPECT_EQ(t.glyphs.at(GlyphKey{0, 'X', 20}).advance, static_cast<float>(w20));
}

TEST(TextRenderer, GlyphLargerThanTheAtlasIsNotRasterised) {
    TextRenderer t = text_renderer_new();
    FakeGpu gpu;
    text_draw_default(t, gpu, "W", 0, 0, 4000, 255, 255, 255, 255);
    EXPECT_TRUE(t.atlas_full);
    EXPECT_TRUE(t.glyphs.empty());
    EXPECT_TRUE(t.scratch_coverage.empty());  // no bitmap for a glyph that cannot be placed
    // The rasteriser gives the metrics alone when the box exceeds the bounds it is given.
    std::vector<uint8_t> coverage;
    const uint32_t glyph = font::glyph_index(t.fonts[0], 'W').value();
    const font::GlyphMetrics whole = font::rasterize(t.fonts[0], glyph, 64.0f, coverage);
    ASSERT_GT(whole.width, 8u);
    EXPECT_EQ(coverage.size(), size_t(whole.width) * whole.height);
    // The width bound is one pixel too small, while 4096 leaves the height free.
    const font::GlyphMetrics bounded = font::rasterize(t.fonts[0], glyph, 64.0f, coverage, whole.width - 1, 4096);
    EXPECT_EQ(bounded.width, whole.width);
    EXPECT_EQ(bounded.height, whole.height);
    // The earlier call filled this buffer, so an empty one shows that it was cleared and not
    // merely left untouched.
    EXPECT_TRUE(coverage.empty());
}

TEST(TextRendererDeath, UnparsableFontStops) {
    TextRenderer t = text_renderer_new();
    const uint8_t junk[64] = {1, 2, 3};
    // The statement runs in a child process, and the text is matched against what that process
    // writes to stderr.
    EXPECT_DEATH(text_load_font(t, junk, sizeof junk), "Failed to load font");
}

TEST(Utf8, DecodesAndReplacesMalformedSequences) {
    // Covers sequences of one, two, three and four bytes; c3 a9, for instance, gives (3 << 6) |
    // 0x29 = 0xe9.
    EXPECT_EQ(utf8_decode("a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"),
              (std::vector<uint32_t>{'a', 0xe9, 0x65e5, 0x1f600}));
    EXPECT_EQ(utf8_decode("\xc3"), (std::vector<uint32_t>{0xfffd}));
    // These three bytes would encode the surrogate 0xd800. The whole sequence becomes one
    // replacement character, and decoding resumes at 'x'.
    EXPECT_EQ(utf8_decode("\xed\xa0\x80x"), (std::vector<uint32_t>{0xfffd, 'x'}));
    // An overlong two-byte form of 0x2f, also replaced once as a whole.
    EXPECT_EQ(utf8_decode("\xc0\xafz"), (std::vector<uint32_t>{0xfffd, 'z'}));
}
