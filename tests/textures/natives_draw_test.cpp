// The drawing, text, texture and file natives through the flat interface, on a headless engine.
#include <alder/natives.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/engine/engine_state.hpp"
#include "platform/image/image.hpp"
#include "engine/core/string_header.hpp"
#include "platform/window/window.hpp"

namespace {
using namespace alder;

// Owns the string header passed to a native and frees it at the end of the scope.
struct Text {
    StringHeader* h;
    explicit Text(std::string_view s) : h(string_header_new(s)) {}
    ~Text() { string_header_free(h); }
};

// This process's test files, in one folder that goes when the process ends.
struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and path
        // can be taken only afterwards.
        std::string name = (std::filesystem::temp_directory_path() / "alder_textures_XXXXXX").string();
        if (!mkdtemp(name.data())) std::abort();
        path = name;
    }
    ~TempFolder() {
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

std::string temp_file(const std::string& name, const std::vector<uint8_t>& bytes) {
    // Created by the first call and shared by later ones, so a repeated name overwrites the
    // earlier file.
    static const TempFolder folder;
    const std::string path = (folder.path / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a native opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
}

void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (size_t i = 0; i < 4; ++i) v.at(at + i) = static_cast<uint8_t>(x >> (8 * i));
}

// A DX10 DDS of 8 x 8 texels in the given DXGI format with one level of zero blocks.
std::vector<uint8_t> dds_file(uint32_t dxgi, size_t data_bytes) {
    // Magic, header and DX10 extension take 148 bytes. The level count at 28 stays zero.
    std::vector<uint8_t> f(148 + data_bytes, 0);
    std::memcpy(f.data(), "DDS ", 4);
    put32(f, 4, 124);
    put32(f, 12, 8);
    put32(f, 16, 8);
    put32(f, 76, 32);
    put32(f, 80, 0x4);
    std::memcpy(&f[84], "DX10", 4);
    put32(f, 128, dxgi);
    put32(f, 132, 3);
    put32(f, 140, 1);
    return f;
}

TEST(DrawNativesNoEngine, MissingFilesGiveNothingWithoutTheEngine) {
    // A missing file must be noticed before the engine is needed, as this test creates none. The
    // death test below shows that an existing file gets further and stops.
    Text missing("no/such/file.png");
    EXPECT_EQ(alder_load_texture(missing.h), 0.0);
    EXPECT_EQ(alder_load_font(missing.h), 0.0);
    EXPECT_EQ(alder_file_exists(missing.h), 0.0);
    AlderString s = alder_read_file(missing.h);
    const auto* h = static_cast<const StringHeader*>(s);
    // A failed read still returns a header, with all its lengths zero, and the caller has to free
    // it like any other.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->utf16_len, 0u);
    EXPECT_EQ(h->byte_len, 0u);
    EXPECT_EQ(h->capacity, 0u);
    alder_free_string(s);
    Text dir(std::filesystem::temp_directory_path().string());
    EXPECT_EQ(alder_file_exists(dir.h), 1.0);
    EXPECT_EQ(alder_file_exists(nullptr), alder_file_exists(Text("").h));  // a rejected text reads as empty
}

TEST(DrawNativesDeathTest, ExistingFileBeforeTheEngineStops) {
    // In this style the child starts the test program afresh instead of going on from a fork, so
    // it has no engine even when the parent already made one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A file of the tree: the dying child would leave a written one behind.
    Text path(ALDER_TEXTURE_FIXTURES "/rgba.png");
    EXPECT_DEATH(alder_load_texture(path.h), "Engine not initialized");
}

class DrawNatives : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The engine is shared by the whole process, so an existing one is kept. The backend and
        // headless mode are set before alder_init_window, which would otherwise start without
        // them.
        if (engine_if_exists()) return;
        setenv("ALDER_WGPU_BACKEND", "vulkan", 1);
        window::use_headless(true);
        Text t("t");
        alder_init_window(320, 200, t.h, 0);
    }
    void SetUp() override {
        if (!window::headless()) GTEST_SKIP() << "a real window is open in this process";
        // Each test draws inside a frame that is opened here and closed in TearDown.
        alder_begin_drawing();
    }
    void TearDown() override { alder_end_drawing(); }
    Renderer& r() { return engine().renderer; }
};

TEST_F(DrawNatives, ClearColourIsStoredUnclamped) {
    EXPECT_EQ(alder_clear_background(255, 0, 0, 255), 0.0);
    EXPECT_EQ(r().clear_color, (std::array<double, 4>{1.0, 0.0, 0.0, 1.0}));
    // 510 / 255 = 2.0 must be kept as it is, not cut to 1.
    alder_clear_background(510, 0, 0, 255);
    EXPECT_EQ(r().clear_color[0], 2.0);
}

TEST_F(DrawNatives, LoadedTexturesDrawAndRefilter) {
    std::vector<uint8_t> px(4 * 2 * 4, 200);
    Text path(temp_file("four_by_two.png", image::encode_png(px.data(), 4, 2, 4)));
    const double handle = alder_load_texture(path.h);
    ASSERT_NE(handle, 0.0);
    const TextureEntry* e = handle_lookup_texture(engine().textures, handle);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->width, 4u);
    EXPECT_EQ(e->height, 2u);
    // Levels of 4 x 2, 2 x 1 and 1 x 1. The PNG holds just the first, so loading makes the other
    // two.
    EXPECT_EQ(r().texture_store.textures[e->texture_id].mip_level_count(), 3u);

    const size_t segments = r().batch_2d.segments.size();
    // Handle 0 is what a failed load returns, so drawing with it must be harmless and add no
    // segment.
    EXPECT_EQ(alder_draw_texture_pro(0.0, 0, 0, 4, 2, 0, 0, 4, 2, 0, 0, 0, 255, 255, 255, 255), 0.0);
    EXPECT_EQ(r().batch_2d.segments.size(), segments);
    alder_draw_texture_pro(handle, 0, 0, 4, 2, 10, 10, 8, 4, 0, 0, 0, 255, 255, 255, 255);
    ASSERT_EQ(r().batch_2d.segments.size(), segments + 1);
    EXPECT_EQ(r().batch_2d.segments.back().texture_id, e->texture_id);

    const gpu::BindGroup before = r().texture_store.bind_groups[e->texture_id];
    alder_set_texture_filter(handle, 1.0);
    // A new filter replaces the bind group, while the texture keeps its index in the store.
    EXPECT_FALSE(r().texture_store.bind_groups[e->texture_id] == before);
    alder_set_texture_filter(12345.0, 1.0);  // unresolved: nothing

    Text junk(temp_file("junk.png", {1, 2, 3}));
    EXPECT_EQ(alder_load_texture(junk.h), 0.0);
}

TEST_F(DrawNatives, DdsFilesTakeTheCookedOrTheDecodedPath) {
    // An 8 x 8 image has four blocks, of 16 bytes each in BC7 and 8 in BC1. BC7 data stays
    // compressed in the texture.
    Text bc7(temp_file("bc7.dds", dds_file(98, 4 * 16)));
    const double cooked = alder_load_texture(bc7.h);
    ASSERT_NE(cooked, 0.0);
    const TextureEntry* c = handle_lookup_texture(engine().textures, cooked);
    ASSERT_NE(c, nullptr);
    const uint32_t ci = c->texture_id;
    EXPECT_EQ(r().texture_store.textures[ci].format(), gpu::TextureFormat::Bc7RgbaUnorm);

    Text bc1(temp_file("bc1.dds", dds_file(71, 4 * 8)));
    const double decoded = alder_load_texture(bc1.h);
    ASSERT_NE(decoded, 0.0);
    const TextureEntry* d = handle_lookup_texture(engine().textures, decoded);
    ASSERT_NE(d, nullptr);
    const uint32_t di = d->texture_id;
    EXPECT_EQ(r().texture_store.textures[di].format(), gpu::TextureFormat::Rgba8Unorm);
    // BC1 is decoded to RGBA8, and the single level in the file grows to four: 8, 4, 2 and 1.
    EXPECT_EQ(r().texture_store.textures[di].mip_level_count(), 4u);

    const size_t count = r().texture_store.textures.size();
    Text truncated(temp_file("short.dds", dds_file(71, 4 * 8 - 1)));
    EXPECT_EQ(alder_load_texture(truncated.h), 0.0);
    // The file is one byte short, and its refusal must leave no half-made texture in the store.
    EXPECT_EQ(r().texture_store.textures.size(), count);
}

TEST_F(DrawNatives, TextMeasuresAndDrawsThroughTheDefaultAndLoadedFonts) {
    Text hello("Hello");
    const double w = alder_measure_text(hello.h, 20);
    // Each of the five glyphs is 0.6 x 20 = 12 wide.
    EXPECT_NEAR(w, 5 * 12.0, 0.1);
    // Spacing goes between glyphs only: four gaps of 2 add 8.
    EXPECT_EQ(alder_measure_text_ex(0, hello.h, 20, 2), w + 8);
    EXPECT_EQ(alder_measure_text_ex(99, hello.h, 20, 2), w + 8);  // out of range: the built-in font
    EXPECT_EQ(alder_measure_text(nullptr, 20), 0.0);

    const size_t vertices = r().batch_2d.vertices.size();
    alder_draw_text(hello.h, 10, 10, 20, 255, 255, 255, 255);
    EXPECT_EQ(r().batch_2d.vertices.size(), vertices + 5 * 4);
    alder_draw_text_ex(99, hello.h, 10, 40, 20, 1, 255, 255, 255, 255);
    // Both strings are counted from the same start, at four vertices per glyph: 2 x 5 x 4 = 40.
    // Font 99 does not exist, yet its text is still drawn.
    EXPECT_EQ(r().batch_2d.vertices.size(), vertices + 10 * 4);

    Text ja_font("/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf");
    // The font may not be installed; this part then does nothing.
    if (alder_file_exists(ja_font.h) == 1.0) {
        const double font = alder_load_font(ja_font.h);
        EXPECT_GE(font, 1.0);
        Text ja("\xe6\x97\xa5\xe6\x9c\xac");
        // Six bytes of UTF-8 hold two characters, each as wide as the font size, so 40 shows that
        // characters are measured, not bytes.
        EXPECT_NEAR(alder_measure_text_ex(font, ja.h, 20, 0), 40.0, 0.5);
    }
}

TEST_F(DrawNatives, ReadFileGivesItsText) {
    const std::string text = "level\n\xc3\xa9";
    Text path(temp_file("level.txt", std::vector<uint8_t>(text.begin(), text.end())));
    AlderString s = alder_read_file(path.h);
    EXPECT_EQ(string_header_payload(static_cast<const StringHeader*>(s)), text);
    alder_free_string(s);
    // The byte 0xff cannot occur in UTF-8, so the file has to read as an empty text.
    Text bad(temp_file("bad.txt", {0xff, 0xfe}));
    s = alder_read_file(bad.h);
    EXPECT_EQ(static_cast<const StringHeader*>(s)->byte_len, 0u);
    alder_free_string(s);
}

}  // namespace
