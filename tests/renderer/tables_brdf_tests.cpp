// The stored environment BRDF table: its reference texels, its shape, and sampling its corners
// on the device.
#include <gtest/gtest.h>

#include <cstring>

#include "base/half_float.hpp"
#include "engine/renderer/core/brdf_lut.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

using namespace shader_test;

struct Texel {
    uint32_t x, y;
    // Scale is compared with the red half of a texel, bias with the green half.
    float scale, bias;
};
// The integral's reference values, to four digits; the stored table lands within 0.003.
constexpr Texel k_reference[] = {
    {0, 0, 0.0097f, 0.9878f},  {255, 0, 1.0f, 0.0f},         {0, 255, 0.5913f, 0.0197f},
    {255, 255, 0.3093f, 0.0f}, {128, 128, 0.7266f, 0.0182f},
};
constexpr float k_tolerance = 0.003f;

// Decodes one texel of the stored bytes. Rows follow each other without padding and a texel is two
// 16-bit halves, so with a size of 256 texel (128, 128) starts at byte (128 * 256 + 128) * 4 =
// 131584. x and y are not range-checked here.
std::pair<float, float> stored(uint32_t x, uint32_t y) {
    const std::span<const uint8_t> b = brdf_lut_bytes();
    uint16_t h[2];
    // Copies the pair out because a byte span promises no alignment for 16-bit reads.
    std::memcpy(h, &b[(size_t(y) * k_brdf_lut_size + x) * 4], 4);
    return {f16_to_f32(h[0]), f16_to_f32(h[1])};
}

TEST(TablesBrdf, StoredTableHoldsTheReferenceTexels) {
    // 256 x 256 texels of 4 bytes. It is an ASSERT because stored() indexes the span without a
    // bounds check.
    ASSERT_EQ(brdf_lut_bytes().size(), 262144u);
    for (const Texel& t : k_reference) {
        const auto [s, b] = stored(t.x, t.y);
        EXPECT_NEAR(s, t.scale, k_tolerance) << t.x << "," << t.y;
        EXPECT_NEAR(b, t.bias, k_tolerance) << t.x << "," << t.y;
    }
    // Scale + bias never exceeds 1 (energy) and both stay non-negative; on smooth rows the scale
    // rises with N.V.
    for (uint32_t y = 0; y < 256; y += 15)
        for (uint32_t x = 0; x < 256; x += 3) {
            // The strides 15 and 3 both divide 255, so the sampled grid includes the first and
            // last row and column.
            const auto [s, b] = stored(x, y);
            ASSERT_GE(s, 0.0f);
            ASSERT_GE(b, 0.0f);
            ASSERT_LE(s + b, 1.0f + 2e-3f) << x << "," << y;
        }
    // Row 0 only, each texel against its left neighbour; equal neighbours pass.
    for (uint32_t x = 1; x < 256; ++x) ASSERT_GE(stored(x, 0).first, stored(x - 1, 0).first) << x;
}

using BrdfLutGpu = ShaderGpuTest;

TEST_F(BrdfLutGpu, SamplingTheCornersReturnsTheReferenceTexels) {
    const gpu::Device& d = device();
    BrdfLut lut;
    ASSERT_EQ(validation_error([&] { lut = brdf_lut_create(d, d.queue()); }), "");
    EXPECT_EQ(lut.texture.label(), "brdf_lut");
    EXPECT_EQ(lut.texture.format(), gpu::TextureFormat::Rg16Float);

    // uv is (0, 0), (1, 0), (0, 1), (1, 1) for i = 0 to 3, the order of the first four k_reference
    // entries. These are the outer edges of the texture, half a texel beyond the corner centres,
    // so the corner values come back only if the sampler clamps to the edge; repeating would mix
    // in the opposite side.
    const std::string code = R"(
@group(0) @binding(0) var lut: texture_2d<f32>;
@group(0) @binding(1) var lut_sampler: sampler;
@group(0) @binding(2) var<storage, read_write> out: array<vec4<f32>, 4>;
@compute @workgroup_size(4)
fn main(@builtin(local_invocation_index) i: u32) {
    let uv = vec2<f32>(f32(i & 1u), f32(i >> 1u));
    out[i] = textureSampleLevel(lut, lut_sampler, uv, 0.0);
}
)";
    gpu::Buffer out = d.create_buffer(
        {.label = "brdf corners", .size = 64, .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc});
    const std::string err = validation_error([&] {
        gpu::ShaderModule m = d.create_shader_module({.label = "brdf corners", .code = code});
        gpu::ComputePipeline p =
            d.create_compute_pipeline({.label = "brdf corners", .module = m, .entry_point = "main"});
        gpu::BindGroup bg = d.create_bind_group({.label = "brdf corners",
                                                 .layout = p.get_bind_group_layout(0),
                                                 .entries = {{.binding = 0, .texture_view = lut.view},
                                                             {.binding = 1, .sampler = lut.sampler},
                                                             {.binding = 2, .buffer = out}}});
        auto enc = d.create_command_encoder({.label = "brdf corners"});
        auto pass = enc.begin_compute_pass();
        pass.set_pipeline(p);
        pass.set_bind_group(0, bg);
        pass.dispatch_workgroups(1);
        pass.end();
        d.queue().submit(enc.finish());
    });
    ASSERT_EQ(err, "");
    const std::vector<uint8_t> bytes = read_buffer(out);
    float v[16];
    std::memcpy(v, bytes.data(), 64);
    // Leaves out the fifth reference, which is a middle texel and not a corner.
    const Texel corners[4] = {k_reference[0], k_reference[1], k_reference[2], k_reference[3]};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(v[i * 4], corners[i].scale, k_tolerance) << i;
        EXPECT_NEAR(v[i * 4 + 1], corners[i].bias, k_tolerance) << i;
    }
}

}  // namespace
}  // namespace alder
