// Captures: the converters and the HDR metrics over small fixtures, the row pitch, the MRT files
// and manifest, and a capture through the GPU with its servicing (screenshot byte orders, quality
// images, MRT attachments).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/half_float.hpp"
#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/capture.hpp"
#include "engine/renderer/frame/frame_3d.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "platform/image/image.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

using namespace shader_test;

// An HDR image of width x height with padded rows; texels given row by row.
struct HdrFixture {
    uint32_t w, h, bpr;
    std::vector<uint8_t> bytes;
    // Member order matters: bpr is initialised before bytes, which uses it for its size. A width
    // of 3 gives 24 bytes of texels in a 256-byte row, and the rest keeps the 0xEE filler, so a
    // reader that ignores the pitch picks up junk instead of zeros.
    HdrFixture(uint32_t width, uint32_t height)
        : w(width), h(height), bpr(capture_row_pitch(width, 8)), bytes(size_t(bpr) * height, 0xEE) {}
    // Texels are four half floats, 8 bytes, at y * bpr + x * 8; texel (1, 1) of a 3 x 3 image
    // starts at byte 256 + 8 = 264. Coordinates are not checked, so callers must stay inside w and
    // h.
    void set(uint32_t x, uint32_t y, float r, float g, float b, float a) {
        const uint16_t v[4] = {f32_to_f16(r), f32_to_f16(g), f32_to_f16(b), f32_to_f16(a)};
        std::memcpy(&bytes[size_t(y) * bpr + x * 8], v, 8);
    }
    void fill(float r, float g, float b, float a) {
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) set(x, y, r, g, b, a);
    }
    std::string metrics() const { return quality_capture_hdr_metrics(bytes, w, h, bpr); }
};

// Picks a value out of the JSON text without parsing it. The + 4 steps over the two quotes, the
// colon and the space around the name, and the value ends at the next comma or newline. A missing
// name gives "?", which matches no expected number, so the comparison fails with a readable
// message. The first match wins.
std::string field(const std::string& doc, const std::string& name) {
    const size_t at = doc.find("\"" + name + "\": ");
    if (at == std::string::npos) return "?";
    const size_t from = at + name.size() + 4;
    return doc.substr(from, doc.find_first_of(",\n", from) - from);
}

TEST(CaptureRows, PitchPadsTo256) {
    // 100 texels of 4 bytes are 400 bytes and round up to 512. 64 texels are exactly 256 and must
    // not gain another block, while 65 texels are 260 and do.
    EXPECT_EQ(capture_row_pitch(100, 4), 512u);
    EXPECT_EQ(capture_row_pitch(64, 4), 256u);
    EXPECT_EQ(capture_row_pitch(65, 4), 512u);
    EXPECT_EQ(capture_row_pitch(1, 8), 256u);
}

TEST(CaptureMetrics, AllNanImageHasNoFinitePixelsAndZeroStatistics) {
    HdrFixture f(3, 3);
    // With no finite texel there is nothing to average or sort, so the statistics must fall back
    // to zero rather than divide by a count of 0 or index an empty list.
    f.fill(NAN, NAN, NAN, NAN);
    const std::string m = f.metrics();
    EXPECT_EQ(field(m, "finite_pixels"), "0");
    EXPECT_EQ(field(m, "non_finite_pixels"), "9");
    EXPECT_EQ(field(m, "non_finite_alpha"), "9");
    EXPECT_EQ(field(m, "mean_luminance"), "0.000000000");
    EXPECT_EQ(field(m, "max_luminance"), "0.000000000");
    EXPECT_EQ(field(m, "p99_luminance"), "0.000000000");
    EXPECT_EQ(field(m, "p999_luminance"), "0.000000000");
    EXPECT_EQ(m.front(), '{');
    EXPECT_EQ(m.substr(m.size() - 2), "}\n");
    // The rule text is the last key: no comma follows it and the closing brace comes right after
    // the newline. A new metric added behind it changes this ending.
    EXPECT_NE(m.find("  \"outlier_rule\": \"luma > 4 and > 4x every 3x3 neighbor\"\n}"), std::string::npos);
}

TEST(CaptureMetrics, OutlierIsTenAgainstABrightestNeighbourOfTwoNotThree) {
    // The rule compares with four times the brightest neighbour. Against 2 the limit is 8 and the
    // centre's 10 is an outlier; against 3 the limit is 12 and it is not.
    for (float neighbour : {2.0f, 3.0f}) {
        HdrFixture f(3, 3);
        f.fill(0.0f, 0.0f, 0.0f, 0.0f);
        f.set(1, 1, 10.0f, 10.0f, 10.0f, 1.0f);
        // The neighbour sits in a corner of the 3 x 3 block, so this also shows that diagonal
        // texels take part in the comparison.
        f.set(0, 2, neighbour, neighbour, neighbour, 0.0f);
        EXPECT_EQ(field(f.metrics(), "isolated_local_outliers"), neighbour == 2.0f ? "1" : "0") << neighbour;
    }
    HdrFixture tiny(2, 2);  // no interior pixels
    tiny.fill(0.0f, 0.0f, 0.0f, 0.0f);
    // 100 against black would pass both thresholds, so only the position of the texel keeps the
    // count at 0.
    tiny.set(0, 0, 100.0f, 100.0f, 100.0f, 0.0f);
    EXPECT_EQ(field(tiny.metrics(), "isolated_local_outliers"), "0");
}

TEST(CaptureMetrics, AlphaHitsAboveOneTenthAndPercentilesOfTheSortedLuminances) {
    HdrFixture f(4, 1);
    // The half float nearest to 0.1 is about 0.09998, so this alpha lies just under one tenth and
    // is no hit.
    f.set(0, 0, 1.0f, 1.0f, 1.0f, 0.1f);
    f.set(1, 0, 2.0f, 2.0f, 2.0f, 0.5f);
    f.set(2, 0, -3.0f, -3.0f, -3.0f, 0.0f);  // clamped to 0 and kept
    // One infinite colour channel makes the whole pixel non-finite, and its infinite alpha is
    // counted separately. It must reach neither the hit count nor the maximum alpha.
    f.set(3, 0, INFINITY, 0.0f, 0.0f, INFINITY);
    const std::string m = f.metrics();
    EXPECT_EQ(field(m, "hit_alpha_pixels"), "1");
    EXPECT_EQ(field(m, "finite_pixels"), "3");
    EXPECT_EQ(field(m, "non_finite_pixels"), "1");
    EXPECT_EQ(field(m, "non_finite_alpha"), "1");
    EXPECT_EQ(field(m, "max_alpha"), "0.500000000");
    // The mean runs over the three finite pixels, with the negative one entering as 0: (1 + 2 + 0)
    // / 3 = 1.
    EXPECT_EQ(field(m, "mean_luminance"), "1.000000000");
    EXPECT_EQ(field(m, "max_luminance"), "2.000000000");
    EXPECT_EQ(field(m, "p99_luminance"), "2.000000000");  // index round(0.99 * 2) = 2
}

TEST(CaptureConverters, HdrToneMapsAndEncodesDepthStretchesRgba8DropsAlpha) {
    HdrFixture f(4, 1);
    // NaN, a negative value and zero must all come out as byte 0. NaN needs care because ordinary
    // comparisons with it are false, so a plain clamp can let it through to the integer
    // conversion.
    f.set(0, 0, NAN, -1.0f, 0.0f, 1.0f);
    f.set(1, 0, 1.0f, 0.18f, 1000.0f, 1.0f);
    f.set(2, 0, INFINITY, 0.0f, 0.0f, 0.0f);
    f.set(3, 0, 0.001f, 0.001f, 0.001f, 0.0f);
    const auto rgb = quality_capture_hdr_to_rgb8(f.bytes, 4, 1, f.bpr);
    ASSERT_EQ(rgb.size(), 12u);
    EXPECT_EQ(rgb[0], 0);
    EXPECT_EQ(rgb[1], 0);
    EXPECT_EQ(rgb[2], 0);
    // The tone curve at an input of 1 gives 2.54 / 3.16, about 0.804. The sRGB encoding turns that
    // into about 0.908, and scaling by 255 with rounding gives byte 232.
    const double t = 1.0 * (2.51 + 0.03) / (2.43 + 0.59 + 0.14);
    EXPECT_EQ(rgb[3], uint8_t((1.055 * std::pow(t, 1.0 / 2.4) - 0.055) * 255 + 0.5));
    // At 1000 the curve approaches 2.51 / 2.43, which is above 1, so the result has to be clamped
    // before it becomes a byte.
    EXPECT_EQ(rgb[5], 255);
    EXPECT_EQ(rgb[6], 255);  // infinity is white, not NaN
    // 0.001 tone-maps to about 0.00023. There the power part of the sRGB curve would be negative,
    // about -0.02, so a byte above 0 depends on the linear segment for dark values.
    EXPECT_GT(rgb[9], 0);

    // Depth: the clear value is black; the nearest pixel is white, the farthest covered one black.
    const uint32_t bpr = capture_row_pitch(4, 4);
    std::vector<uint8_t> depth(bpr, 0);
    // The stretch takes its range from covered pixels only, here 0.2 to 0.6. If the clear value
    // 1.0 counted as the far end, 0.6 would turn grey instead of black; the NaN must not disturb
    // the range either.
    const float d[4] = {1.0f, 0.2f, 0.6f, NAN};
    std::memcpy(depth.data(), d, 16);
    const auto grey = quality_capture_depth_to_rgb8(depth, 4, 1, bpr);
    EXPECT_EQ(grey[0], 0);
    EXPECT_EQ(grey[3], 255);
    EXPECT_EQ(grey[6], 0);
    EXPECT_EQ(grey[9], 0);
    // The third value is the largest float below 1 and the last one lies beyond the clear depth.
    // No usable range is left to stretch, so every byte must be black and a zero-width range must
    // not produce noise.
    const float clear[4] = {1.0f, 1.0f, 0.99999995f, 1.5f};
    std::memcpy(depth.data(), clear, 16);
    for (uint8_t b : quality_capture_depth_to_rgb8(depth, 4, 1, bpr)) EXPECT_EQ(b, 0);

    // The pitch from the four-texel depth row is reused here: a row of two texels, 8 bytes, pads
    // to the same 256.
    std::vector<uint8_t> rgba(bpr, 0);
    const uint8_t px[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(rgba.data(), px, 8);
    const auto c = quality_capture_rgba8_to_rgb8(rgba, 2, 1, bpr);
    EXPECT_EQ(c, (std::vector<uint8_t>{1, 2, 3, 5, 6, 7}));
}

// Reads in binary mode so that bytes and newlines arrive unchanged. A file that cannot be opened
// gives an empty string rather than an exception, so callers notice it through a size, decode or
// content check.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(CaptureMrt, TwoByTwoWantsEightyBytesAndTheManifestNamesEveryWrittenFile) {
    // The process id keeps test processes running side by side out of each other's directory, and
    // the removal below clears what an earlier run with the same id may have left.
    const auto dir = std::filesystem::temp_directory_path() / ("alder_mrt_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // Each byte holds its own index, so a byte found in an output file tells which offset of the
    // packed buffer it came from. The buffer is one byte longer than the 80 wanted, to allow the
    // oversized case.
    std::vector<uint8_t> mapped(81);
    for (size_t i = 0; i < mapped.size(); ++i) mapped[i] = uint8_t(i);
    // A buffer one byte short and one byte long are both refused, and the check has to come before
    // the first file is opened because the directory must stay empty.
    for (size_t n : {79u, 81u}) {
        testing::internal::CaptureStderr();
        mrt_capture_files_write(dir.string(), std::span<const uint8_t>(mapped.data(), n), 2, 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "alder: MRT capture byte count mismatch: expected 80, got " + std::to_string(n) + "\n");
        EXPECT_TRUE(std::filesystem::is_empty(dir));
    }
    mrt_capture_files_write(dir.string(), std::span<const uint8_t>(mapped.data(), 80), 2, 2);
    const std::string hdr = slurp(dir / "hdr-scene.raw");
    ASSERT_EQ(hdr.size(), 32u);
    EXPECT_EQ(uint8_t(hdr[8]), 20);  // pixel 1 starts at byte 20 of the packed buffer
    const std::string material = slurp(dir / "material-properties.raw");
    ASSERT_EQ(material.size(), 8u);
    // The material bytes follow the 8 HDR bytes of each 20-byte pixel: offset 8 for pixel 0 and 20
    // + 8 = 28 for pixel 1. The four attachments use 8 + 2 + 4 + 4 = 18 bytes of each pixel.
    EXPECT_EQ(uint8_t(material[0]), 8);
    EXPECT_EQ(uint8_t(material[2]), 28);
    EXPECT_EQ(slurp(dir / "motion-vectors.raw").size(), 16u);
    EXPECT_EQ(slurp(dir / "albedo.raw").size(), 16u);
    // Recomputes the 64-bit FNV-1a hash independently of the writer: xor the byte first, then
    // multiply. The cast to uint8_t keeps a signed char from being sign-extended into the upper
    // bits.
    uint64_t h = 0xcbf29ce484222325ull;
    for (char c : hdr) h = (h ^ uint8_t(c)) * 0x100000001b3ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    const std::string manifest = slurp(dir / "scene-mrt.json");
    EXPECT_TRUE(manifest.starts_with("{\n  \"schema\":\"alder-mrt-capture-v1\",\n  \"width\":2,\n  \"height\":2,\n"))
        << manifest;
    // Matching across the entry boundary also fixes the order, hdr-scene before
    // material-properties, and the comma between them.
    EXPECT_NE(
        manifest.find(
            "    {\"name\":\"hdr-scene\",\"format\":\"rgba16float\",\"bytes_per_pixel\":8,\"byte_count\":32,\"fnv1a64\":\"" +
            std::string(hex) + "\"},\n    {\"name\":\"material-properties\""),
        std::string::npos)
        << manifest;
    EXPECT_TRUE(manifest.ends_with("\"}\n  ]\n}\n")) << manifest;

    // A failed attachment write leaves it out of the manifest; the rest is written.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    testing::internal::CaptureStderr();
    mrt_capture_files_write(dir.string(), std::span<const uint8_t>(mapped.data(), 80), 2, 2,
                            [](const std::string& path, std::span<const uint8_t> bytes, std::string& error) {
                                // Only the motion vector file fails. The text placed in error has
                                // to appear in the message on stderr, and the other paths go
                                // through the real writer.
                                if (path.find("motion-vectors") != std::string::npos) {
                                    error = "disk full";
                                    return false;
                                }
                                return capture_file_write(path, bytes, error);
                            });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("alder: MRT attachment write '"), std::string::npos);
    EXPECT_NE(err.find("motion-vectors.raw' failed: disk full"), std::string::npos);
    const std::string m2 = slurp(dir / "scene-mrt.json");
    EXPECT_EQ(m2.find("motion-vectors"), std::string::npos);
    EXPECT_NE(m2.find("\"albedo\""), std::string::npos);
    std::filesystem::remove_all(dir);
}

// The entries are joined between two fixed newlines, so an empty list leaves a blank line between
// the brackets.
TEST(CaptureMrt, ManifestWithoutAttachments) {
    EXPECT_EQ(
        mrt_manifest_text(1, 1, {}),
        "{\n  \"schema\":\"alder-mrt-capture-v1\",\n  \"width\":1,\n  \"height\":1,\n  \"row_order\":\"top-to-bottom\",\n"
        "  \"endianness\":\"little\",\n  \"attachments\":[\n\n  ]\n}\n");
}

using CaptureGpu = ShaderGpuTest;

// A frame texture of a format with a red left half and a blue right half.
gpu::Texture frame_texture(const gpu::Device& d, gpu::TextureFormat format, uint32_t w, uint32_t h) {
    const bool bgra = format == gpu::TextureFormat::Bgra8Unorm || format == gpu::TextureFormat::Bgra8UnormSrgb;
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Red and blue differ strongly between the halves, 250 and 10 on the left, 10 and 240
            // on the right, so a swapped channel order cannot pass unnoticed.
            uint8_t rgba[4] = {uint8_t(x < w / 2 ? 250 : 10), 40, uint8_t(x < w / 2 ? 10 : 240), 255};
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            p[0] = bgra ? rgba[2] : rgba[0];
            p[1] = rgba[1];
            p[2] = bgra ? rgba[0] : rgba[2];
            p[3] = 255;
        }
    // The pixels are tightly packed here, w * 4 bytes per row; row padding only appears when the
    // texture is copied back.
    return d.create_texture_with_data(d.queue(),
                                      {.label = "frame",
                                       .size = {w, h, 1},
                                       .format = format,
                                       .usage = gpu::TextureUsage::CopySrc | gpu::TextureUsage::TextureBinding},
                                      px.data(), px.size());
}

TEST_F(CaptureGpu, ScreenshotKeepsItsColoursForBothByteOrders) {
    const gpu::Device& d = device();
    const auto dir = std::filesystem::temp_directory_path() / ("alder_shot_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Both formats hold the same picture in a different byte order, so the same expectations apply
    // to the decoded file in each turn.
    for (gpu::TextureFormat f : {gpu::TextureFormat::Rgba8UnormSrgb, gpu::TextureFormat::Bgra8UnormSrgb}) {
        gpu::Texture frame = frame_texture(d, f, 100, 3);  // 400-byte rows padded to 512
        auto enc = d.create_command_encoder({.label = "capture"});
        // Recording comes first and only adds the copies to the encoder. capture_service then
        // takes that encoder together with the record, and by the time it returns the file is
        // expected on disk.
        FrameCapture cap = capture_readback_record(d, enc, frame, {}, nullptr, {});
        EXPECT_EQ(cap.frame_bytes_per_row, 512u);
        std::optional<std::string> path = (dir / "shot.png").string();
        bool requested = true;
        capture_service(d, d.queue(), enc, cap, {.screenshot_path = &path, .screenshot_requested = &requested});
        EXPECT_FALSE(path);
        EXPECT_FALSE(requested);
        const std::string png = slurp(dir / "shot.png");
        auto img = image::decode(reinterpret_cast<const uint8_t*>(png.data()), png.size());
        ASSERT_TRUE(img);
        ASSERT_EQ(img->width, 100u);
        const auto rgba = image::to_rgba8(*img);
        EXPECT_EQ(rgba.pixels[0], 250);
        EXPECT_EQ(rgba.pixels[2], 10);
        // Pixel 99 is the last one of the first row, which lies in the blue half.
        EXPECT_EQ(rgba.pixels[99 * 4 + 0], 10);
        EXPECT_EQ(rgba.pixels[99 * 4 + 2], 240);
        // Without this removal the second format could pass by reading the file of the first.
        std::filesystem::remove(dir / "shot.png");
    }
    std::filesystem::remove_all(dir);
}

TEST_F(CaptureGpu, QualityAndMrtCapturesWriteTheirFilesAndClearTheRequests) {
    const gpu::Device& d = device();
    const auto dir = std::filesystem::temp_directory_path() / ("alder_quality_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    auto tex = [&](const char* label, gpu::TextureFormat f, const void* data, size_t n) {
        return d.create_texture_with_data(d.queue(),
                                          {.label = label,
                                           .size = {2, 2, 1},
                                           .format = f,
                                           .usage = gpu::TextureUsage::CopySrc | gpu::TextureUsage::TextureBinding},
                                          data, n);
    };
    // The colour values are exactly representable as half floats, and the buffer is kept so that
    // the raw file can be compared with it byte for byte.
    uint16_t hdr_px[16];
    for (int i = 0; i < 4; ++i) {
        hdr_px[i * 4 + 0] = f32_to_f16(1.0f + i);
        hdr_px[i * 4 + 1] = f32_to_f16(0.5f);
        hdr_px[i * 4 + 2] = f32_to_f16(0.25f);
        hdr_px[i * 4 + 3] = f32_to_f16(1.0f);
    }
    const uint8_t mat_px[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    uint16_t vel_px[8];
    for (int i = 0; i < 8; ++i) vel_px[i] = f32_to_f16(0.125f * i);
    const uint8_t alb_px[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    gpu::Texture hdr = tex("hdr_rt", gpu::TextureFormat::Rgba16Float, hdr_px, sizeof hdr_px);
    gpu::Texture mat = tex("material_rt", gpu::TextureFormat::Rg8Unorm, mat_px, sizeof mat_px);
    gpu::Texture vel = tex("velocity_rt", gpu::TextureFormat::Rg16Float, vel_px, sizeof vel_px);
    gpu::Texture alb = tex("albedo_rt", gpu::TextureFormat::Rgba8Unorm, alb_px, sizeof alb_px);
    gpu::Texture frame = frame_texture(d, gpu::TextureFormat::Rgba8UnormSrgb, 4, 4);
    MrtSources mrt{.hdr = hdr,
                   .hdr_view = hdr.create_view(),
                   .material_view = mat.create_view(),
                   .velocity_view = vel.create_view(),
                   .albedo_view = alb.create_view()};
    // The test directory was removed and is not created again, so the capture has to make both
    // target directories itself. The screenshot path stays empty, which leaves that request out.
    std::optional<std::string> quality = (dir / "quality").string(), mrt_dir = (dir / "mrt").string(), shot;
    bool requested = false;
    auto enc = d.create_command_encoder({.label = "capture"});
    FrameCapture cap = capture_readback_record(d, enc, frame, {{"hdr-scene", hdr, 0, 0}, {"albedo", alb, 0, 2}}, &mrt,
                                               {.quality_dir = quality, .mrt_dir = mrt_dir});
    ASSERT_EQ(cap.readbacks.size(), 2u);
    EXPECT_EQ(cap.readbacks[0].bytes_per_row, 256u);
    capture_service(
        d, d.queue(), enc, cap,
        {.screenshot_path = &shot, .screenshot_requested = &requested, .quality_dir = &quality, .mrt_dir = &mrt_dir});
    EXPECT_FALSE(quality);
    EXPECT_FALSE(mrt_dir);
    EXPECT_TRUE(std::filesystem::exists(dir / "quality" / "hdr-scene.png"));
    EXPECT_TRUE(std::filesystem::exists(dir / "quality" / "albedo.png"));
    // Metrics go with the HDR image only; the 8-bit albedo gets a picture and nothing else.
    EXPECT_FALSE(std::filesystem::exists(dir / "quality" / "albedo.metrics.json"));
    const std::string metrics = slurp(dir / "quality" / "hdr-scene.metrics.json");
    EXPECT_EQ(field(metrics, "width"), "2");
    EXPECT_EQ(field(metrics, "finite_pixels"), "4");
    EXPECT_EQ(field(metrics, "hit_alpha_pixels"), "4");
    const std::string raw_hdr = slurp(dir / "mrt" / "hdr-scene.raw");
    ASSERT_EQ(raw_hdr.size(), 32u);
    // The raw file holds the 2 x 2 texels tightly packed, 32 bytes, although a row was read back
    // with a pitch of 256.
    EXPECT_EQ(std::memcmp(raw_hdr.data(), hdr_px, 32), 0);
    const std::string raw_mat = slurp(dir / "mrt" / "material-properties.raw");
    EXPECT_EQ(std::memcmp(raw_mat.data(), mat_px, 8), 0);
    const std::string raw_vel = slurp(dir / "mrt" / "motion-vectors.raw");
    EXPECT_EQ(std::memcmp(raw_vel.data(), vel_px, 16), 0);
    const std::string raw_alb = slurp(dir / "mrt" / "albedo.raw");
    EXPECT_EQ(std::memcmp(raw_alb.data(), alb_px, 16), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "mrt" / "scene-mrt.json"));
    std::filesystem::remove_all(dir);
}

TEST_F(CaptureGpu, MrtShaderTranslates) {
    EXPECT_EQ(translate_all(std::string(mrt_capture_shader_text()), "alder_mrt_capture_shader"), "");
}

// The 3D frame with a screenshot pending runs the capture pass and services its record in place of
// the submission: the file holds the frame, the request is cleared, and the next frame submits.
TEST(CaptureFrame3D, ScreenshotOfThe3DFrameIsWrittenAndTheRequestCleared) {
    // The variable has to go before the reset. A skip list inherited from the environment could
    // otherwise drop passes this frame needs.
    unsetenv("ALDER_SKIP");
    switches_reset();
    Renderer r = negotiate_renderer_device(nullptr, 64, 48, 64, 48);
    Scene scene = scene_create(false);
    Profiler profiler;
    r.clear_color = {0.8, 0.3, 0.05, 1.0};
    const auto path = std::filesystem::temp_directory_path() / ("alder_shot3d_" + std::to_string(::getpid()) + ".png");
    std::filesystem::remove(path);
    // Three frames: one before the request, one with it and one after. The first and last show
    // that ordinary frames work on either side of a capture.
    for (int i = 0; i < 3; ++i) {
        renderer_begin_frame(r);
        if (i == 1) {
            r.screenshot_path = path.string();
            r.screenshot_requested = true;
        }
        render_frame_3d(r, scene, profiler);
        EXPECT_FALSE(r.screenshot_requested) << "frame " << i;
        EXPECT_FALSE(r.screenshot_path) << "frame " << i;
        if (i == 1) {
            // Nothing may remain in flight after the capture frame, including the submission of
            // the frame before it.
            EXPECT_TRUE(r.in_flight_submissions.empty());
        }
    }
    // Lets the last frame's GPU work finish before the results and the validation count are read.
    r.device.poll(gpu::PollType::Wait);
    const std::string png = slurp(path);
    std::filesystem::remove(path);
    auto img = image::decode(reinterpret_cast<const uint8_t*>(png.data()), png.size());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 64u);
    EXPECT_EQ(img->height, 48u);
    const auto rgba = image::to_rgba8(*img);
    // The tone-mapped orange of the clear colour everywhere: red over green over blue.
    for (size_t px : {size_t(0), size_t(64 * 48 - 1)}) {
        // Checks the first and the last pixel, index 64 * 48 - 1 = 3071. The sums are done as int,
        // so adding 20 to a channel cannot wrap around.
        const uint8_t* p = &rgba.pixels[px * 4];
        EXPECT_GT(p[0], p[1] + 20) << px;
        EXPECT_GT(p[1], p[2] + 20) << px;
    }
    EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
}

}  // namespace
}  // namespace alder
