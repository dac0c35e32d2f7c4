// Tone table bake on the device against a CPU evaluation of the curve, the bake's fallback, and
// the colour-grade identity bytes.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "engine/renderer/post/color_grade.hpp"
#include "base/half_float.hpp"
#include "engine/renderer/post/tonemap_lut.hpp"
#include "shader_support.hpp"
#include "tone_reference.hpp"

namespace alder {
namespace {

using namespace shader_test;

using TonemapLutGpu = ShaderGpuTest;

// Reads the 64^3 table as floats, rgba per texel, x fastest.
std::vector<float> read_table(const gpu::Device& d, const TonemapLut& lut) {
    constexpr uint32_t n = k_tonemap_lut_size;
    // Four halves make 8 bytes a texel, so a row is 64 * 8 = 512 bytes. That is already a multiple
    // of the 256 that WebGPU requires of bytes_per_row, so the copy needs no padding and the bytes
    // can be decoded in one run.
    gpu::Buffer buffer = d.create_buffer({.label = "tonemap_lut readback",
                                          .size = uint64_t(n) * n * n * 8,
                                          .usage = gpu::BufferUsage::CopySrc | gpu::BufferUsage::CopyDst});
    auto enc = d.create_command_encoder({.label = "tonemap_lut readback"});
    enc.copy_texture_to_buffer({.texture = lut.texture},
                               {.buffer = buffer, .layout = {.bytes_per_row = n * 8, .rows_per_image = n}}, {n, n, n});
    d.queue().submit(enc.finish());
    const std::vector<uint8_t> bytes = read_buffer(buffer);
    std::vector<float> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        uint16_t h = 0;
        std::memcpy(&h, &bytes[i * 2], 2);
        out[i] = f16_to_f32(h);
    }
    return out;
}

TEST_F(TonemapLutGpu, BakedTableMatchesTheCurveAndItsTrilinearReadsStayWithinTwoSteps) {
    std::string err;
    TonemapLut lut;
    // stderr must stay empty because a failed bake reports there and still returns a valid table;
    // without this check the fallback could reach the comparison unnoticed.
    testing::internal::CaptureStderr();
    err = validation_error([&] {
        lut = tonemap_lut_bake_from(device(), device().queue(), tonemap_lut_bake_wgsl(), gpu::TextureUsage::CopySrc);
    });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(err, "");
    EXPECT_EQ(lut.texture.label(), "tonemap_lut");
    EXPECT_EQ(lut.texture.dimension(), gpu::TextureDimension::D3);
    const std::vector<float> t = read_table(device(), lut);
    constexpr uint32_t n = k_tonemap_lut_size;
    auto at = [&](uint32_t x, uint32_t y, uint32_t z, int c) { return t[((size_t(z) * n + y) * n + x) * 4 + c]; };

    double worst_texel = 0;
    for (uint32_t z = 0; z < n; z += 3)
        for (uint32_t y = 0; y < n; y += 3)
            for (uint32_t x = 0; x < n; ++x) {
                // Both sides are compared after sRGB encoding, so the error times 255 reads in
                // 8-bit display steps. z and y step by 3, which reaches 63 as well as 0.
                const V3 want = agx_reference({texel_hdr(x), texel_hdr(y), texel_hdr(z)});
                for (int c = 0; c < 3; ++c)
                    worst_texel = std::max(worst_texel, std::abs(srgb_encode(at(x, y, z, c)) - srgb_encode(want[c])));
                ASSERT_EQ(at(x, y, z, 3), 1.0f);
            }
    EXPECT_LE(worst_texel * 255.0, 1.0);
    // The ends: the curve's black level and its value at 512.
    const V3 black = agx_reference({texel_hdr(0), texel_hdr(0), texel_hdr(0)});
    EXPECT_NEAR(at(0, 0, 0, 0), black[0], 1e-3);
    EXPECT_NEAR(at(63, 63, 63, 1), agx_reference({512, 512, 512})[1], 2e-3);

    // Between texel centres: trilinear filtering stands in for the curve within 2/255.
    double worst_mid = 0;
    // The bounds stop one short of the last texel because the read below also takes the neighbour
    // at +1 on every axis.
    for (uint32_t z = 0; z + 1 < n; z += 5)
        for (uint32_t y = 0; y + 1 < n; y += 5)
            for (uint32_t x = 0; x + 1 < n; ++x) {
                const V3 want = agx_reference({texel_hdr(x + 0.5), texel_hdr(y + 0.5), texel_hdr(z + 0.5)});
                for (int c = 0; c < 3; ++c) {
                    double sum = 0;
                    // At a cell centre all eight trilinear weights are 1/8, hence the plain sum
                    // divided by 8. The bits of k choose the corner: k = 5 is x + 1, y, z + 1.
                    for (uint32_t k = 0; k < 8; ++k) sum += at(x + (k & 1), y + ((k >> 1) & 1), z + (k >> 2), c);
                    worst_mid = std::max(worst_mid, std::abs(srgb_encode(sum / 8) - srgb_encode(want[c])));
                }
            }
    EXPECT_LE(worst_mid * 255.0, 2.0);
}

TEST_F(TonemapLutGpu, AFailedBakeSaysSoOnceAndLeavesTheIdentityTable) {
    TonemapLut lut;
    testing::internal::CaptureStderr();
    // The appended function is cut off in its parameter list, so the shader module cannot compile.
    lut = tonemap_lut_bake_from(device(), device().queue(), std::string(tonemap_library_wgsl()) + "\nfn bake( {",
                                gpu::TextureUsage::CopySrc);
    const std::string out = testing::internal::GetCapturedStderr();
    // One newline means one line of output. In the next check, rfind from position 0 can match
    // only at the start, which makes it a prefix test.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(out.rfind("alder: tonemap_lut bake failed", 0), 0u) << out;
    ASSERT_TRUE(lut.texture.is_valid());
    EXPECT_EQ(lut.texture.label(), "tonemap_lut");
    const std::vector<float> t = read_table(device(), lut);
    constexpr uint32_t n = k_tonemap_lut_size;
    for (uint32_t i : {0u, 20u, 40u, 63u}) {
        // Walks the grey diagonal, where all three coordinates are i: texel 20 is (20 * 64 + 20) *
        // 64 + 20 = 83220.
        const size_t texel = (size_t(i) * n + i) * n + i;
        // The identity stores its own HDR coordinate clipped at 1. The tolerance grows with the
        // input because half floats have relative precision.
        EXPECT_NEAR(t[texel * 4], std::min(texel_hdr(i), 1.0), texel_hdr(i) * 1e-3) << i;
        EXPECT_EQ(t[texel * 4 + 3], 1.0f);
    }
    // x varies fastest: texel (63, 0, 0) is white in red only.
    EXPECT_EQ(t[63 * 4], 1.0f);
    // Green follows y, which is 0 here; if x varied slowest, this texel would not be white in red.
    EXPECT_LT(t[63 * 4 + 1], 1e-3f);
}

TEST(TablesColorGrade, IdentityBytes) {
    const std::vector<uint8_t> want2 = {0, 0, 0,   255, 255, 0, 0,   255, 0, 255, 0,   255, 255, 255, 0,   255,
                                        0, 0, 255, 255, 255, 0, 255, 255, 0, 255, 255, 255, 255, 255, 255, 255};
    EXPECT_EQ(color_grade_identity_data(2), want2);
    const std::vector<uint8_t> three = color_grade_identity_data(3);
    ASSERT_EQ(three.size(), 108u);
    EXPECT_EQ(three[4], 128);                            // 127.5 rounds up
    // Texel 2 + 3 + 18 = 23 starts at byte 92, so green is byte 93 and blue byte 94.
    EXPECT_EQ(three[(2 + 3 * 1 + 9 * 2) * 4 + 1], 128);  // texel (2, 1, 2): green from j
    EXPECT_EQ(three[(2 + 3 * 1 + 9 * 2) * 4 + 2], 255);
    // Edge 1 has no range to spread 0 to 255 over, since edge - 1 is 0; the expected result is one
    // opaque black texel.
    EXPECT_EQ(color_grade_identity_data(1), (std::vector<uint8_t>{0, 0, 0, 255}));
    EXPECT_TRUE(color_grade_identity_data(0).empty());
}

TEST_F(TonemapLutGpu, GradeTableIsCreatedInertWithTheIdentityTexels) {
    ColorGradeLut g;
    EXPECT_EQ(validation_error([&] { g = color_grade_lut_create(device(), device().queue()); }), "");
    EXPECT_EQ(g.edge, 2u);
    EXPECT_EQ(g.strength, 0.0f);
    EXPECT_EQ(g.texture.label(), "color_grade_lut");
    EXPECT_EQ(g.texture.depth_or_array_layers(), 2u);
    EXPECT_EQ(g.texture.format(), gpu::TextureFormat::Rgba8Unorm);
    EXPECT_TRUE(g.view.is_valid());
}

}  // namespace
}  // namespace alder
