/*
 * Tests the image codecs and the DDS reader on files built in memory. The codec tests encode known
 * pixels or write a file byte by byte, pass it through decode and to_rgba8, and compare the texels
 * with the source. The DDS tests patch 32-bit words into a header from dds_header, append level
 * data and call dds_parse, whose result points into the caller's buffer, so that buffer must
 * outlive it. Damaged or unknown input must give an empty result.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/image/dds.hpp"
#include "platform/image/image.hpp"

using namespace alder::image;

namespace {

// Writes the least significant byte first, as DDS and BMP fields need, whatever the host's byte
// order. An offset too near the end makes at() throw instead of writing past the buffer.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (size_t i = 0; i < 4; ++i) v.at(at + i) = static_cast<uint8_t>(x >> (8 * i));
}

// A DDS header (legacy pixel format) for w x h with `mips` levels; fourcc 0 means 32-bit RGBA masks.
std::vector<uint8_t> dds_header(uint32_t w, uint32_t h, uint32_t mips, const char* fourcc) {
    // Four magic bytes and a 124-byte header make 128, and the offsets below count from the start
    // of the file. The flags word at 8 stays zero, so the reader has to accept sizes and level
    // counts without it.
    std::vector<uint8_t> v(128, 0);
    std::memcpy(v.data(), "DDS ", 4);
    put32(v, 4, 124);
    put32(v, 12, h);
    put32(v, 16, w);
    put32(v, 28, mips);
    put32(v, 76, 32);
    if (fourcc) {
        put32(v, 80, 0x4);
        std::memcpy(&v[84], fourcc, 4);
    } else {
        // 0x40 marks uncompressed RGB and 0x1 says that the alpha mask counts.
        put32(v, 80, 0x40 | 0x1);
        put32(v, 88, 32);
        put32(v, 92, 0xff0000);  // BGRA masks
        put32(v, 96, 0xff00);
        put32(v, 100, 0xff);
        put32(v, 104, 0xff000000);
    }
    return v;
}

}  // namespace

TEST(ImageCodec, DetectsByMagicBytes) {
    struct Case {
        std::vector<uint8_t> bytes;
        Kind kind;
    };
    const Case cases[] = {
        {{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, Kind::Png},
        {{0xff, 0xd8, 0xff, 0xe0}, Kind::Jpeg},
        {{'B', 'M', 0, 0}, Kind::Bmp},
        {{'#', '?', 'R', 'A', 'D', 'I', 'A', 'N', 'C', 'E', '\n'}, Kind::Hdr},
        {{'D', 'D', 'S'}, Kind::Unknown},
        {{'G', 'I', 'F', '8', '9', 'a'}, Kind::Unknown},
        {{}, Kind::Unknown},
    };
    // For the empty vector the pointer may be null, with length 0.
    for (const Case& c : cases) EXPECT_EQ(detect(c.bytes.data(), c.bytes.size()), c.kind);
}

TEST(ImageCodec, PngRoundTripsEveryChannelCount) {
    for (uint32_t channels = 1; channels <= 4; ++channels) {
        std::vector<uint8_t> px(3 * 2 * channels);
        // As 37 is odd, the bytes (24 at most) all differ, so a swapped channel or shifted texel
        // shows up. Index 7 gives 264, stored as 8.
        for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 37 + 5);
        const std::vector<uint8_t> png = encode_png(px.data(), 3, 2, channels);
        ASSERT_FALSE(png.empty());
        const auto img = decode(png.data(), png.size());
        ASSERT_TRUE(img);
        const Rgba8Image rgba = to_rgba8(*img);
        ASSERT_EQ(rgba.width, 3u);
        ASSERT_EQ(rgba.height, 2u);
        for (size_t t = 0; t < 6; ++t) {
            const uint8_t* o = &rgba.pixels[t * 4];
            const uint8_t* s = &px[t * channels];
            // Images of one or two channels keep grey in the first byte, and it must spread to the
            // colour channels. Alpha is the last byte of two or four channels and 255 where the
            // source has none.
            const uint8_t grey = s[0];
            EXPECT_EQ(o[0], channels >= 3 ? s[0] : grey);
            EXPECT_EQ(o[2], channels >= 3 ? s[2] : grey);
            EXPECT_EQ(o[3], channels == 4 ? s[3] : channels == 2 ? s[1] : 255);
        }
    }
}

TEST(ImageCodec, JpegAndHdrDecode) {
    std::vector<uint8_t> grey(8 * 8 * 3, 128);
    const auto jpg = encode_jpeg(grey.data(), 8, 8, 3, 95);
    const auto jimg = decode(jpg.data(), jpg.size());
    ASSERT_TRUE(jimg);
    const Rgba8Image j = to_rgba8(*jimg);
    // JPEG is lossy, so even flat grey is compared with a tolerance.
    EXPECT_NEAR(j.pixels[0], 128, 2);
    EXPECT_EQ(j.pixels[3], 255);

    const float hdr_px[2 * 3] = {2.0f, 0.5f, 0.0f, 0.25f, 1.0f, 0.125f};
    const auto hdr = encode_hdr(hdr_px, 2, 1, 3);
    const auto himg = decode(hdr.data(), hdr.size());
    ASSERT_TRUE(himg);
    EXPECT_TRUE(himg->hdr);
    EXPECT_NEAR(himg->floats[1], 0.5f, 0.01f);
    const Rgba8Image h = to_rgba8(*himg);
    EXPECT_EQ(h.pixels[0], 255);  // 2.0 clamps
    // 0.5 x 255 = 127.5 gives 128, so the conversion is linear; an sRGB curve would give about
    // 188.
    EXPECT_EQ(h.pixels[1], 128);
}

TEST(ImageCodec, RejectsTruncatedAndUnknownData) {
    std::vector<uint8_t> px(16 * 16 * 4, 200);
    const auto png = encode_png(px.data(), 16, 16, 4);
    // The cuts leave nothing, the 8-byte signature, the signature with the 25-byte IHDR chunk
    // (33), and half the file.
    for (size_t n : {size_t(0), size_t(8), size_t(33), png.size() / 2}) EXPECT_FALSE(decode(png.data(), n)) << n;
    const uint8_t gif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
    EXPECT_FALSE(decode(gif, sizeof gif));

    // A JPEG frame header of 2083 x 8995 followed by the end marker: no scan, no image.
    const uint8_t no_scan[] = {0xff, 0xd8, 0xff, 0xc0, 0x00, 0x11, 0x08, 0x23, 0x23, 0x08, 0x23, 0x03,
                               0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xff, 0xd9};
    EXPECT_FALSE(decode(no_scan, sizeof no_scan));
    std::vector<uint8_t> grey(16 * 16 * 3, 90);
    const auto jpg = encode_jpeg(grey.data(), 16, 16, 3, 90);
    EXPECT_TRUE(decode(jpg.data(), jpg.size()));
    // Starts after the two-byte start marker and stops at 0xff 0xda, the start of the scan. The
    // part before it has the tables and the frame size but no pixel data.
    size_t scan = 2;
    while (!(jpg[scan] == 0xff && jpg[scan + 1] == 0xda)) ++scan;
    EXPECT_FALSE(decode(jpg.data(), scan)) << "cut before the scan";

    // A 3 x 2 BMP of 24-bit rows padded to 12 bytes: 54 header bytes, 24 pixel bytes.
    std::vector<uint8_t> bmp(54 + 24, 0x80);
    // Clears the header only; the pixel bytes stay 0x80, and the fields not set below, such as the
    // compression word at 30, stay zero.
    std::memset(bmp.data(), 0, 54);
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(bmp, 2, 78);
    put32(bmp, 10, 54);
    put32(bmp, 14, 40);
    put32(bmp, 18, 3);
    put32(bmp, 22, 2);
    bmp[26] = 1;
    bmp[28] = 24;
    const auto whole = decode(bmp.data(), bmp.size());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->width, 3u);
    EXPECT_EQ(decode(bmp.data(), 54 + 12 + 9)->height, 2u);  // the last row's padding may be missing
    // No pixels, a cut inside the first row, and 74 bytes, one short of the last pixel's end at
    // 75.
    for (size_t n : {size_t(54), size_t(60), size_t(54 + 12 + 8)}) EXPECT_FALSE(decode(bmp.data(), n)) << n;
    // A header claiming far more rows than the file holds is not an image of zeros.
    // The decoder reads a compression field it does not know (negative as a signed number) as none.
    for (uint32_t compression : {0u, 0x81310000u}) {
        // A negative BMP height means rows stored from the top down, so both signs must fail on
        // the size.
        for (int32_t height : {12289, -12289}) {
            auto tall = bmp;
            // Rows of 12798 x 3 = 38394 bytes are padded to 38396, and 12289 of them need about
            // 472 million bytes where the file has 24.
            put32(tall, 18, 12798);
            put32(tall, 22, static_cast<uint32_t>(height));
            put32(tall, 30, compression);
            EXPECT_FALSE(decode(tall.data(), tall.size())) << height << " " << compression;
        }
    }
}

TEST(DdsReader, ReadsLegacyBgraWithMipsAndAddressesLevels) {
    std::vector<uint8_t> f = dds_header(4, 2, 3, nullptr);
    const size_t data_at = f.size();
    // Levels of 4 x 2, 2 x 1 and 1 x 1 texels at four bytes each, 44 bytes in all.
    f.resize(data_at + (8 + 2 + 1) * 4);
    for (size_t i = data_at; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i);
    const auto dds = dds_parse(f.data(), f.size());
    ASSERT_TRUE(dds);
    EXPECT_EQ(dds->format, DdsFormat::Bgra8Unorm);
    EXPECT_EQ(dds->levels, 3u);
    const auto l1 = dds_level_data(*dds, 0, 0, 1);
    const auto l2 = dds_level_data(*dds, 0, 0, 2);
    ASSERT_TRUE(l1 && l2);
    // The arguments are layer, slice and level. Level 1 follows the 32 bytes of level 0, and the
    // equal pointers show that it is a view into f, not a copy.
    EXPECT_EQ(l1->data(), f.data() + data_at + 32);
    EXPECT_EQ(l1->size(), 8u);
    EXPECT_EQ(l2->size(), 4u);
    EXPECT_FALSE(dds_level_data(*dds, 0, 0, 3));
    EXPECT_FALSE(dds_level_data(*dds, 1, 0, 0));
    const auto rgba = dds_decode_rgba8(*dds);
    ASSERT_TRUE(rgba);
    const uint8_t* s = f.data() + data_at;
    EXPECT_EQ(rgba->pixels[0], s[2]);  // B and R swapped
    EXPECT_EQ(rgba->pixels[2], s[0]);
    EXPECT_EQ(rgba->pixels[3], s[3]);
}

// 32-bit legacy masks in either byte order: without the alpha flag the fourth byte is padding, and
// a texel whose padding is 0 stays opaque.
TEST(DdsReader, LegacyMasksWithoutAlphaDecodeOpaque) {
    struct Case {
        bool rgb_order;
        bool alpha;
        DdsFormat format;
        uint8_t decoded_alpha;
    };
    const Case cases[] = {{false, true, DdsFormat::Bgra8Unorm, 0},
                          {false, false, DdsFormat::Bgrx8Unorm, 255},
                          {true, true, DdsFormat::Rgba8Unorm, 0},
                          {true, false, DdsFormat::Rgbx8Unorm, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rgb order " << c.rgb_order << ", alpha " << c.alpha);
        std::vector<uint8_t> f = dds_header(2, 1, 1, nullptr);
        put32(f, 80, c.alpha ? 0x41 : 0x40);
        // A red mask of 0xff selects the first byte of a little-endian texel and 0xff0000 the
        // third, so exchanging the red and blue masks changes the byte order.
        put32(f, 92, c.rgb_order ? 0xff : 0xff0000);
        put32(f, 100, c.rgb_order ? 0xff0000 : 0xff);
        put32(f, 104, c.alpha ? 0xff000000 : 0);
        f.insert(f.end(), {10, 20, 30, 0, 40, 50, 60, 0});
        const auto dds = dds_parse(f.data(), f.size());
        ASSERT_TRUE(dds);
        EXPECT_EQ(dds->format, c.format);
        const auto rgba = dds_decode_rgba8(*dds);
        ASSERT_TRUE(rgba);
        EXPECT_EQ(rgba->pixels[0], c.rgb_order ? 10 : 30);
        EXPECT_EQ(rgba->pixels[3], c.decoded_alpha);
        EXPECT_EQ(rgba->pixels[7], c.decoded_alpha);
    }
}

TEST(DdsReader, ReadsExtendedHeaderFormats) {
    struct Case {
        uint32_t dxgi;
        DdsFormat format;
    };
    const Case cases[] = {{28, DdsFormat::Rgba8Unorm}, {29, DdsFormat::Rgba8Srgb},  {71, DdsFormat::Bc1Unorm},
                          {83, DdsFormat::Bc5Unorm},   {95, DdsFormat::Bc6hUfloat}, {98, DdsFormat::Bc7Unorm},
                          {99, DdsFormat::Bc7Srgb}};
    for (const Case& c : cases) {
        std::vector<uint8_t> f = dds_header(8, 8, 1, "DX10");
        // The 20-byte extension ends the headers at 148. The 256 bytes after it fit RGBA8 exactly;
        // the block formats leave some over, which must be accepted.
        f.resize(148 + 8 * 8 * 4, 0);
        put32(f, 128, c.dxgi);
        put32(f, 132, 3);  // 2D
        put32(f, 140, 1);
        const auto dds = dds_parse(f.data(), f.size());
        ASSERT_TRUE(dds) << c.dxgi;
        EXPECT_EQ(dds->format, c.format);
        EXPECT_EQ(dds->data, f.data() + 148);
        // The length follows from format and size, not from the file: BC1 takes 2 x 2 blocks of 8
        // bytes, 32 of the 256.
        EXPECT_EQ(dds->data_len, dds_surface_size(c.format, 8, 8));
    }
}

TEST(DdsReader, EveryTruncationAndHostileFieldGivesNothing) {
    std::vector<uint8_t> good = dds_header(8, 8, 4, "DXT1");
    good.resize(128 + 32 + 8 + 8 + 8, 0);  // 2x2 blocks, then 1x1 three times
    ASSERT_TRUE(dds_parse(good.data(), good.size()));
    // The last level ends on the last byte, so every shorter length cuts the header or a level.
    for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(dds_parse(good.data(), n)) << n;

    auto with = [&](size_t at, uint32_t v) {
        std::vector<uint8_t> f = good;
        put32(f, at, v);
        return f;
    };
    // Each entry differs from the good file in one word. Four levels (8, 4, 2, 1) are the most for
    // this size, and adding 1 to the fourcc word turns DXT1 into EXT1.
    const std::vector<std::vector<uint8_t>> hostile = {
        with(4, 100),          // header size
        with(76, 0),           // pixel-format size
        with(12, 0),           // zero height
        with(16, 0x80000000),  // huge width
        with(12, 0xffffffff),
        with(28, 5),               // more levels than an 8 x 8 image has
        with(84, 0x31545844 + 1),  // unknown fourcc
    };
    for (const auto& f : hostile) EXPECT_FALSE(dds_parse(f.data(), f.size()));

    std::vector<uint8_t> dx10 = dds_header(4, 4, 1, "DX10");
    dx10.resize(148 + 16, 0);
    put32(dx10, 128, 98);
    put32(dx10, 132, 3);
    put32(dx10, 140, 1);
    ASSERT_TRUE(dds_parse(dx10.data(), dx10.size()));
    // No layers, more layers than the data holds, a dimension other than 2D, and an unknown format
    // number.
    for (auto [at, v] : std::vector<std::pair<size_t, uint32_t>>{{140, 0}, {140, 0x7fffffff}, {132, 2}, {128, 1234}}) {
        std::vector<uint8_t> f = dx10;
        put32(f, at, v);
        EXPECT_FALSE(dds_parse(f.data(), f.size())) << at;
    }
    put32(dx10, 136, 0x4);  // a cube needs six faces of data
    EXPECT_FALSE(dds_parse(dx10.data(), dx10.size()));
}

TEST(DdsReader, AddressesLayersAndDepthSlices) {
    // An array of two 4 x 4 RGBA8 layers with three levels each: (16 + 4 + 1) texels per layer.
    std::vector<uint8_t> arr = dds_header(4, 4, 3, "DX10");
    arr.resize(148 + 2 * (16 + 4 + 1) * 4, 0);
    put32(arr, 128, 28);
    put32(arr, 132, 3);
    put32(arr, 140, 2);
    const auto a = dds_parse(arr.data(), arr.size());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->layers, 2u);
    const auto l = dds_level_data(*a, 1, 0, 1);
    ASSERT_TRUE(l);
    // Each layer holds its whole level chain before the next begins: 148 + 84 for layer 0 + 64 for
    // level 0 of layer 1 = 296.
    EXPECT_EQ(l->data(), arr.data() + 148 + (16 + 4 + 1) * 4 + 16 * 4);
    EXPECT_EQ(l->size(), 16u);

    // A volume of 4 x 4 x 4 with two levels: level 1 has two slices of 2 x 2.
    std::vector<uint8_t> vol = dds_header(4, 4, 2, nullptr);
    put32(vol, 24, 4);          // depth
    put32(vol, 112, 0x200000);  // volume
    vol.resize(128 + (16 * 4 + 4 * 2) * 4, 0);
    const auto v = dds_parse(vol.data(), vol.size());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->depth, 4u);
    const auto s = dds_level_data(*v, 0, 1, 1);
    ASSERT_TRUE(s);
    // A volume keeps all slices of a level together: 128 + 256 for level 0 + 16 for the first
    // slice of level 1 = 400.
    EXPECT_EQ(s->data(), vol.data() + 128 + 16 * 4 * 4 + 4 * 4);
    // Depth halves with each level, so slice 2 exists in level 0 but not in level 1.
    EXPECT_FALSE(dds_level_data(*v, 0, 2, 1));
    EXPECT_FALSE(dds_parse(vol.data(), vol.size() - 1));
}
