// Texture store, BC decoding and text on the real device (the software Vulkan driver in CI).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "engine/core/switches.hpp"
#include "engine/renderer/textures/compressed_texture.hpp"
#include "platform/image/bc.hpp"
#include "platform/image/dds.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/frame/frame_2d.hpp"
#include "engine/renderer/textures/material_indirection.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/draw2d/text_target.hpp"
#include "engine/renderer/textures/texture_files.hpp"
#include "engine/renderer/textures/texture_store.hpp"
#include "engine/text/text_renderer.hpp"

namespace alder {
namespace {

// Runs the texture store, block decoding and text drawing on a real device and compares what is
// read back with values worked out on the CPU. The tests share one renderer, so textures
// registered by one are still in the store for the next, and counts are compared with a value
// taken at the start. Drawing tests begin a frame, queue their draws, then render and read the
// target; the block test reads a compute shader's output buffer instead. Both ways end in the same
// staging buffer mapping.
constexpr uint32_t kWidth = 256, kHeight = 64;

// Owns the renderer for the whole suite: it is made once before the first test and deleted after
// the last, which saves negotiating a device for each test.
class GpuTextures : public testing::Test {
protected:
    // The environment is cleared before the switches are reset and the device is negotiated, so
    // that a tier or backend set outside doesn't steer these tests.
    static void SetUpTestSuite() {
        unsetenv("ALDER_FORCE_RENDER_TIER");
        unsetenv("ALDER_MATERIAL_TIER");
        unsetenv("ALDER_WGPU_BACKEND");
        switches_reset();
        renderer_ = new Renderer(negotiate_renderer_device(nullptr, kWidth, kHeight, kWidth, kHeight));
    }
    static void TearDownTestSuite() {
        delete renderer_;
        renderer_ = nullptr;
    }
    // Runs after each test, so a message from the backend's validation fails a test whose own
    // expectations all passed.
    void TearDown() override { EXPECT_EQ(gpu::backend_validation_message_count(), 0u); }
    Renderer& r() { return *renderer_; }

    // Copies a buffer's bytes back to the CPU.
    std::vector<uint8_t> read_buffer(const gpu::Buffer& src, uint64_t size) {
        // The source buffer must have been created with CopySrc, and the work that fills it
        // submitted earlier: submissions on one queue run in order, so this copy then sees the
        // finished data.
        gpu::Buffer staging = r().device.create_buffer(
            {.label = "test_readback", .size = size, .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
        gpu::CommandEncoder enc = r().device.create_command_encoder();
        enc.copy_buffer_to_buffer(src, 0, staging, 0, size);
        r().queue.submit(enc.finish());
        return map(staging, size);
    }

    // Turns the asynchronous mapping into a blocking one. The waiting poll runs the callback while
    // ok is still alive, and the bytes are copied before unmap because the mapped pointer is dead
    // afterwards. The copy into staging must already be submitted.
    std::vector<uint8_t> map(gpu::Buffer& staging, uint64_t size) {
        bool ok = false;
        staging.map_async(gpu::MapMode::Read, 0, size,
                          [&](gpu::MapAsyncStatus s, std::string_view) { ok = s == gpu::MapAsyncStatus::Success; });
        r().device.poll(gpu::PollType::Wait);
        EXPECT_TRUE(ok);
        const auto* p = static_cast<const uint8_t*>(staging.get_const_mapped_range());
        std::vector<uint8_t> out(p, p + size);
        staging.unmap();
        return out;
    }

    // The headless target after one 2D frame, as tight RGBA8 rows (sRGB-encoded).
    std::vector<uint8_t> render_and_read() {
        render_frame_2d(r());
        const gpu::Texture& t = *r().headless_target;
        // A texture to buffer copy needs a bytes_per_row that is a multiple of 256. The 256-pixel
        // target has 1024 bytes per row and already fits, but a width of 100 has 400 and would
        // need 512, so the code keeps pitch and row length apart.
        const uint32_t pitch = screenshot_row_pitch(t.width());
        gpu::Buffer staging =
            r().device.create_buffer({.label = "test_target_readback",
                                      .size = uint64_t(pitch) * t.height(),
                                      .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
        gpu::CommandEncoder enc = r().device.create_command_encoder();
        enc.copy_texture_to_buffer({.texture = t}, {.buffer = staging, .layout = {.bytes_per_row = pitch}},
                                   {t.width(), t.height(), 1});
        r().queue.submit(enc.finish());
        const std::vector<uint8_t> rows = map(staging, staging.size());
        std::vector<uint8_t> tight(size_t(t.width()) * t.height() * 4);
        // Copies only the pixel bytes of each row, so callers can index with (y * width + x) * 4
        // whatever the pitch was.
        for (uint32_t y = 0; y < t.height(); ++y)
            std::memcpy(&tight[size_t(y) * t.width() * 4], &rows[size_t(y) * pitch], t.width() * 4);
        return tight;
    }

    // Static because the suite hooks are static and the renderer has to outlive the fixture
    // object, which is made anew for each test.
    static Renderer* renderer_;
};
Renderer* GpuTextures::renderer_ = nullptr;

// Gives the byte an sRGB target stores for a linear value: a straight line near black, a power
// curve above it. Input outside 0 to 1 is clamped first. For example 0.5 becomes about 0.735,
// times 255 is 187.5 and a little, so 188.
uint8_t srgb_encode(double linear) {
    linear = std::clamp(linear, 0.0, 1.0);
    const double s = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
    return static_cast<uint8_t>(std::lround(s * 255.0));
}

// Writes little-endian whatever the host order: 124 becomes 7c 00 00 00. The at() call throws if a
// field would fall outside the buffer instead of writing past it.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (size_t i = 0; i < 4; ++i) v.at(at + i) = static_cast<uint8_t>(x >> (8 * i));
}

// A DX10 DDS file: dimension 3 is 2D, 4 is 3D (depth d); the texel data is zeros.
std::vector<uint8_t> dx10_file(uint32_t dxgi, uint32_t dimension, uint32_t w, uint32_t h, uint32_t d, uint32_t mips,
                               size_t data_bytes) {
    // The 148 bytes are the magic (4), the DDS header (124) and the DX10 extension header (20), so
    // texel data starts at 148. Fields not set below stay zero.
    std::vector<uint8_t> f(148 + data_bytes, 0);
    std::memcpy(f.data(), "DDS ", 4);
    put32(f, 4, 124);
    // Height comes before width in a DDS header, the reverse of the parameter order here.
    put32(f, 12, h);
    put32(f, 16, w);
    put32(f, 24, d);
    put32(f, 28, mips);
    put32(f, 76, 32);
    // Flag 0x4 says that the pixel format is given by a four-character code. The code DX10 then
    // announces the extension header, which holds the real format at 128 and the dimension at 132.
    put32(f, 80, 0x4);
    std::memcpy(&f[84], "DX10", 4);
    put32(f, 128, dxgi);
    put32(f, 132, dimension);
    // The array size: one texture, as zero would describe a file with no layers.
    put32(f, 140, 1);
    return f;
}

// One format to compare. block_bytes is both the stride through the CPU data and the factor in the
// upload's row pitch, so it must match the format. channels leaves out components the format
// doesn't store, such as green to alpha for BC4.
struct BcCase {
    const char* name;
    gpu::TextureFormat format;
    uint32_t block_bytes;
    int channels;  // compared channels
};

// The CPU decoding of one block as normalised floats (RGBA; missing channels as the GPU gives them).
void cpu_decode(const BcCase& c, const uint8_t* block, float out[64]) {
    using F = gpu::TextureFormat;
    // Used by the 8-bit formats only, which leave the switch and are scaled by 1/255 at the end.
    // The float formats fill out themselves and return, since this array is never written for
    // them.
    uint8_t rgba[64];
    switch (c.format) {
        case F::Bc1RgbaUnorm: image::bc1_decode_block(block, rgba); break;
        case F::Bc2RgbaUnorm: image::bc2_decode_block(block, rgba); break;
        case F::Bc3RgbaUnorm: image::bc3_decode_block(block, rgba); break;
        case F::Bc7RgbaUnorm: image::bc7_decode_block(block, rgba); break;
        case F::Bc4RUnorm:
        case F::Bc4RSnorm: {
            float v[16];
            image::bc4_decode_block(block, c.format == F::Bc4RSnorm, v);
            for (int i = 0; i < 16; ++i) out[i * 4] = v[i], out[i * 4 + 1] = 0, out[i * 4 + 2] = 0, out[i * 4 + 3] = 1;
            return;
        }
        case F::Bc5RgUnorm:
        case F::Bc5RgSnorm: {
            float v[32];
            image::bc5_decode_block(block, c.format == F::Bc5RgSnorm, v);
            for (int i = 0; i < 16; ++i)
                out[i * 4] = v[i * 2], out[i * 4 + 1] = v[i * 2 + 1], out[i * 4 + 2] = 0, out[i * 4 + 3] = 1;
            return;
        }
        // Takes the two BC6H formats, signed or unsigned. Any format without a case of its own
        // would land here too and be decoded as BC6H, so a new entry in the test's table needs a
        // case above.
        default: {
            uint16_t h[48];
            image::bc6h_decode_block(block, c.format == F::Bc6hRgbFloat, h);
            for (int i = 0; i < 16; ++i) {
                for (int k = 0; k < 3; ++k) out[i * 4 + k] = image::half_to_float(h[i * 3 + k]);
                out[i * 4 + 3] = 1;
            }
            return;
        }
    }
    for (int i = 0; i < 64; ++i) out[i] = rgba[i] / 255.0f;
}

// Random blocks, with reserved BC6H and BC7 modes replaced by valid ones.
std::vector<uint8_t> random_blocks(const BcCase& c, uint32_t count, uint32_t seed) {
    // The generator's sequence for a given seed is fixed by the C++ standard, so a failing block
    // number means the same block on every run.
    std::mt19937 rng(seed);
    std::vector<uint8_t> data(size_t(count) * c.block_bytes);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* blk = &data[size_t(i) * c.block_bytes];
        if (c.format == gpu::TextureFormat::Bc7RgbaUnorm) {
            // BC7 gives its mode by the lowest set bit of the first byte, and a zero byte is
            // reserved. Such a byte gets one bit chosen by the block number: block 9 gets 1 << 1,
            // which is mode 1.
            if (blk[0] == 0) blk[0] = static_cast<uint8_t>(1u << (i % 8));
            // Clears bits 0 to i and sets bit i, leaving the higher bits random. For i = 2 the
            // mask clears the low three bits and 1 << 2 makes them 100, which is mode 2. Without
            // this a rare mode such as 7 could be missing from the sample.
            if (i < 8) blk[0] = static_cast<uint8_t>((blk[0] & ~((2u << i) - 1)) | (1u << i));  // every mode once
        } else if (c.format == gpu::TextureFormat::Bc6hRgbUfloat || c.format == gpu::TextureFormat::Bc6hRgbFloat) {
            static const uint8_t kModes[14] = {0x00, 0x01, 0x02, 0x06, 0x0a, 0x0e, 0x12,
                                               0x16, 0x1a, 0x1e, 0x03, 0x07, 0x0b, 0x0f};
            // Cycles through the table, so the 256 blocks of the test use each entry at least 18
            // times.
            const uint8_t m = kModes[i % 14];
            // Entries 0 and 1 are two-bit modes, the rest five-bit ones. Only the mode bits are
            // replaced and the bits above stay random: 0xff with m = 1 gives 0xfd, and with m =
            // 0x03 gives 0xe3. Clearing five bits for a two-bit mode would zero three bits of its
            // payload.
            const uint8_t bits = m < 2 ? 2 : 5;
            blk[0] = static_cast<uint8_t>((blk[0] & ~((1u << bits) - 1)) | m);
        }
    }
    return data;
}

// Uploads the same random blocks that the CPU decodes, lets a compute shader sample each texel
// into a buffer, and compares the two texel by texel. A device without BC support skips the test,
// as the textures couldn't be created.
TEST_F(GpuTextures, BcBlocksDecodeLikeTheDriver) {
    if (!r().device.features().contains(gpu::Feature::TextureCompressionBc)) GTEST_SKIP() << "no BC support";
    using F = gpu::TextureFormat;
    const BcCase cases[] = {
        {"bc1", F::Bc1RgbaUnorm, 8, 4},  {"bc2", F::Bc2RgbaUnorm, 16, 4},   {"bc3", F::Bc3RgbaUnorm, 16, 4},
        {"bc4", F::Bc4RUnorm, 8, 1},     {"bc4s", F::Bc4RSnorm, 8, 1},      {"bc5", F::Bc5RgUnorm, 16, 2},
        {"bc5s", F::Bc5RgSnorm, 16, 2},  {"bc6h", F::Bc6hRgbUfloat, 16, 3}, {"bc6hs", F::Bc6hRgbFloat, 16, 3},
        {"bc7", F::Bc7RgbaUnorm, 16, 4},
    };
    // 16 blocks of 4 texels make the 64-texel side. The shader below has 64 written out in its uv
    // and index, so it must change together with kSide.
    constexpr uint32_t kBlocks = 16, kSide = 64;  // 16 x 16 blocks
    // Adding 0.5 puts each sample at a texel centre, so nearest filtering returns that texel
    // unblended. Sampling happens at an explicit level because a compute shader has no derivatives
    // to choose one.
    const char* shader = R"(
@group(0) @binding(0) var tex: texture_2d<f32>;
@group(0) @binding(1) var nearest: sampler;
@group(0) @binding(2) var<storage, read_write> texels: array<vec4<f32>>;
@compute @workgroup_size(8, 8) fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let uv = (vec2<f32>(id.xy) + 0.5) / 64.0;
    texels[id.y * 64u + id.x] = textureSampleLevel(tex, nearest, uv, 0.0);
}
)";
    gpu::ShaderModule module = r().device.create_shader_module({.label = "bc_probe_shader", .code = shader});
    // No layout is given, so it is derived from the shader and fetched again for the bind group.
    // One pipeline serves all cases because every format here is sampled as filterable float.
    gpu::ComputePipeline pipeline =
        r().device.create_compute_pipeline({.label = "bc_probe_pipeline", .module = module});
    gpu::Sampler nearest = r().device.create_sampler({.label = "bc_probe_sampler"});
    const uint64_t out_bytes = uint64_t(kSide) * kSide * 16;
    for (const BcCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> blocks = random_blocks(c, kBlocks * kBlocks, 1234);
        gpu::Texture tex =
            r().device.create_texture({.label = "bc_probe_texture",
                                       .size = {kSide, kSide, 1},
                                       .format = c.format,
                                       .usage = gpu::TextureUsage::CopyDst | gpu::TextureUsage::TextureBinding});
        // For compressed formats a row is a row of blocks: 16 x 8 = 128 bytes for BC1 and BC4, 256
        // for the 16-byte formats. Queue writes, unlike buffer copies, don't need a multiple of
        // 256.
        r().queue.write_texture({.texture = tex}, blocks.data(), blocks.size(),
                                {.bytes_per_row = kBlocks * c.block_bytes, .rows_per_image = kBlocks},
                                {kSide, kSide, 1});
        gpu::Buffer out = r().device.create_buffer({.label = "bc_probe_out",
                                                    .size = out_bytes,
                                                    .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc});
        gpu::BindGroupDescriptor bd{.label = "bc_probe_bg", .layout = pipeline.get_bind_group_layout(0)};
        bd.entries.push_back({.binding = 0, .texture_view = tex.create_view()});
        bd.entries.push_back({.binding = 1, .sampler = nearest});
        bd.entries.push_back({.binding = 2, .buffer = out});
        gpu::BindGroup bg = r().device.create_bind_group(bd);
        gpu::CommandEncoder enc = r().device.create_command_encoder();
        gpu::ComputePassEncoder pass = enc.begin_compute_pass();
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, bg);
        // 64 / 8 = 8 groups each way, with 8 x 8 invocations per group, cover each texel once.
        pass.dispatch_workgroups(kSide / 8, kSide / 8);
        pass.end();
        // Must be submitted before read_buffer, which submits its copy separately and relies on
        // queue order.
        r().queue.submit(enc.finish());
        const std::vector<uint8_t> bytes = read_buffer(out, out_bytes);
        const float* gpu_texels = reinterpret_cast<const float*>(bytes.data());

        int mismatches = 0;
        float worst = 0.0f;
        for (uint32_t b = 0; b < kBlocks * kBlocks; ++b) {
            float cpu[64];
            cpu_decode(c, &blocks[size_t(b) * c.block_bytes], cpu);
            // Blocks are stored row by row, and so are the texels within a block. Block 17 is at
            // (1, 1), and its texel 6 is at x = 4 + 2 = 6, y = 4 + 1 = 5.
            const uint32_t bx = b % kBlocks, by = b / kBlocks;
            for (uint32_t t = 0; t < 16; ++t) {
                const uint32_t x = bx * 4 + t % 4, y = by * 4 + t / 4;
                for (int k = 0; k < c.channels; ++k) {
                    const float g = gpu_texels[(size_t(y) * kSide + x) * 4 + k], want = cpu[t * 4 + k];
                    // BC6H and BC7 define their arithmetic exactly. BC1 to BC5 leave the precision of
                    // interpolated values to the decoder (the driver's is 8-bit fixed point): within two steps.
                    bool same;
                    if (c.format == F::Bc6hRgbUfloat || c.format == F::Bc6hRgbFloat) {
                        same = g == want;
                    } else if (c.format == F::Bc7RgbaUnorm) {
                        // The CPU value is a byte divided by 255, so both sides are rounded back
                        // to bytes; a direct float comparison could fail on the last bit of that
                        // division.
                        same = std::lround(g * 255.0f) == std::lround(want * 255.0f);
                    } else {
                        // Signed values run from -127 to 127 over -1 to 1, so one step is 1/127
                        // instead of 1/255. A difference of 0.01 is 1.27 steps for signed formats
                        // and 2.55 for unsigned ones, which would fail.
                        const float step = (c.format == F::Bc4RSnorm || c.format == F::Bc5RgSnorm) ? 127.0f : 255.0f;
                        const float steps = std::fabs(g - want) * step;
                        worst = std::max(worst, steps);
                        same = steps <= 2.0f;
                    }
                    // Only the first three mismatches are printed, but the increment runs for each
                    // one, so the total checked below is complete.
                    if (!same && mismatches++ < 3)
                        ADD_FAILURE() << "block " << b << " texel " << t << " channel " << k << ": gpu " << g << " cpu "
                                      << want;
                }
            }
        }
        EXPECT_EQ(mismatches, 0) << c.name;
        // Keeps the largest deviation in the test report even when it is within tolerance. It
        // stays 0 for BC6H and BC7, whose branches don't update it.
        RecordProperty(std::string(c.name) + "_worst_steps", std::to_string(worst));
    }
}

TEST_F(GpuTextures, NearestTexturedQuadReproducesTexels) {
    // A 16 x 16 atlas-like image with a distinct colour per texel.
    std::vector<uint8_t> px(16 * 16 * 4);
    // Red encodes the column and green the row, so a shifted or flipped quad can't match by
    // chance. The largest value is 15 * 16 + 8 = 248, so nothing wraps in a byte.
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            uint8_t* p = &px[(y * 16 + x) * 4];
            p[0] = static_cast<uint8_t>(x * 16 + 8);
            p[1] = static_cast<uint8_t>(y * 16 + 8);
            p[2] = static_cast<uint8_t>((x ^ y) * 16);
            p[3] = 255;
        }
    // Index 0 stands for a failed registration, which is why it is ruled out before drawing.
    const uint32_t index = register_texture(r(), 16, 16, px.data(), px.size(), false, true, 0, 0.0f);
    ASSERT_NE(index, 0u);
    texture_refilter_bind_group(r(), index, 1);
    renderer_begin_frame(r());
    // Source texels (4, 2)..(11, 9) drawn 4 times larger at (16, 8).
    batch_draw_texture_pro(r(), index, 4, 2, 8, 8, 16, 8, 32, 32, 0, 0, 0, 255, 255, 255, 255);
    const std::vector<uint8_t> out = render_and_read();
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            // Integer division by 4 undoes the enlargement. Quad pixel (5, 9) comes from source
            // texel (4 + 1, 2 + 2) = (5, 4), whose red is 5 * 16 + 8 = 88. The texture value
            // counts as linear and the target is sRGB-encoded, so about 159 is expected, with one
            // step allowed for rounding.
            const uint8_t* want = &px[((2 + y / 4) * 16 + 4 + x / 4) * 4];
            const uint8_t* got = &out[((8 + y) * size_t(kWidth) + 16 + x) * 4];
            for (int k = 0; k < 3; ++k)
                ASSERT_NEAR(got[k], srgb_encode(want[k] / 255.0), 1) << x << "," << y << " channel " << k;
        }
}

TEST_F(GpuTextures, ShortUploadsAndZeroSizesRegisterNothing) {
    // Earlier tests may have left textures in the shared store, so the size is compared with this
    // count and not with a fixed number.
    const size_t before = r().texture_store.textures.size();
    // One byte short of the 2 x 2 x 4 = 16 that the image needs.
    std::vector<uint8_t> px(15);
    testing::internal::CaptureStderr();
    EXPECT_EQ(register_texture(r(), 2, 2, px.data(), px.size(), false, true, 0, 0.0f), 0u);
    EXPECT_EQ(atlas_register(r(), 2, 2, px.data(), px.size()), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    // Two refused uploads, one line each. The capture ends before the zero-width call below, so
    // whatever that prints isn't counted.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
    EXPECT_EQ(register_texture(r(), 0, 4, px.data(), px.size(), false, true, 0, 0.0f), 0u);
    // Larger than the device allows: one line, nothing registered.
    const uint32_t side = r().device.limits().max_texture_dimension_2d + 1;
    std::vector<uint8_t> wide(size_t(side) * 4);
    testing::internal::CaptureStderr();
    EXPECT_EQ(register_texture(r(), side, 1, wide.data(), wide.size(), false, true, 0, 0.0f), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("exceeds the device's 2D texture limit"), std::string::npos);
    EXPECT_EQ(r().texture_store.textures.size(), before);
    // The right magic followed by too few bytes for a header, so the failure comes after the file
    // type is recognised.
    const uint8_t bad[8] = {'D', 'D', 'S', ' ', 1, 2, 3, 4};
    EXPECT_FALSE(texture_file_register(r(), bad, sizeof bad));
    EXPECT_EQ(r().texture_store.textures.size(), before);
}

// Replacing with the same size keeps both the identifier and the bind group, while a new size
// gives a new identifier under the same index. Code that stores identifiers must therefore fetch
// them again after a resize; code that stores the index need not.
TEST_F(GpuTextures, AtlasReplacementKeepsOrRenewsTheIdentifier) {
    std::vector<uint8_t> a(8 * 8 * 4, 255), b(16 * 8 * 4, 128);
    const uint32_t index = atlas_register(r(), 8, 8, a.data(), a.size());
    ASSERT_NE(index, 0u);
    const ResourceId id = r().texture_store.global_ids[index];
    const gpu::BindGroup bg = r().texture_store.bind_groups[index];
    atlas_replace(r(), index, 8, 8, a.data(), a.size());
    EXPECT_EQ(r().texture_store.global_ids[index], id);
    EXPECT_TRUE(r().texture_store.bind_groups[index] == bg);
    atlas_replace(r(), index, 16, 8, b.data(), b.size());
    EXPECT_NE(r().texture_store.global_ids[index], id);
    EXPECT_EQ(r().texture_store.sizes[index].width, 16u);
    // The old identifier keeps resolving until the GPU has finished the work before the release.
    GlobalMaterialIndirection& g = *r().texture_store.global_table;
    // The masked part of an identifier is the slot number plus one, so identifier 0 can't name a
    // slot and 1 has to be subtracted before indexing.
    const auto& old_slot = g.textures.slots[(id & kResourceSlotMask) - 1];
    EXPECT_TRUE(old_slot.payload);
    // An empty submission followed by a waiting poll lets the queue finish everything before it.
    // Only then does the flush drop the old payload, so the order of these three calls matters.
    r().queue.submit(std::span<const gpu::CommandBuffer>{});
    r().device.poll(gpu::PollType::Wait);
    global_material_indirection_flush(g, r().queue);
    EXPECT_FALSE(g.textures.slots[(id & kResourceSlotMask) - 1].payload);
    atlas_replace(r(), 9999, 8, 8, a.data(), a.size());  // out of range: nothing
}

// Block textures need whole blocks at level 0, and a 2D texture no more levels than its chain: files
// that break either are decoded instead, and compressed images are refused, without a GPU error.
TEST_F(GpuTextures, UnchangedUploadsOnlyWhatTheDeviceCanHold) {
    const bool bc = r().device.features().contains(gpu::Feature::TextureCompressionBc);
    using F = gpu::TextureFormat;
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        F format;
        uint32_t levels;
    };
    // An 8 x 8 BC7 image has 2 x 2 blocks at level 0 and one block at each of 4, 2 and 1 texels:
    // 64 + 48 bytes in 4 levels. The 5 x 5 and 8 x 6 files don't have whole blocks, so they become
    // RGBA8 with a full chain (5, 2, 1 and 8, 4, 2, 1) although each file lists one level.
    const Case cases[] = {
        {"bc7 8x8", dx10_file(98, 3, 8, 8, 0, 4, 4 * 16 + 3 * 16), bc ? F::Bc7RgbaUnorm : F::Rgba8Unorm, 4},
        {"bc7 5x5", dx10_file(98, 3, 5, 5, 0, 1, 4 * 16), F::Rgba8Unorm, 3},
        {"bc7 8x6", dx10_file(98, 3, 8, 6, 0, 1, 4 * 16), F::Rgba8Unorm, 4},
        // 4 x 4 x 64 lists 7 levels; a 4 x 4 texture has 3.
        {"rgba8 volume", dx10_file(28, 4, 4, 4, 64, 7, 8192), F::Rgba8Unorm, 3},
    };
    // Collects validation errors from all the creations below until the matching pop, so that an
    // upload which returns a result but upsets the device still fails the test.
    r().device.push_error_scope(gpu::ErrorFilter::Validation);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto loaded = texture_file_register(r(), c.file.data(), c.file.size());
        ASSERT_TRUE(loaded);
        const gpu::Texture& t = r().texture_store.textures[loaded->index];
        EXPECT_EQ(t.format(), c.format);
        EXPECT_EQ(t.mip_level_count(), c.levels);
    }
    CompressedImage odd;
    odd.width = odd.height = 5;
    odd.bc7 = 1;
    // The level sizes are right for 5 x 5: four blocks, then one for 2 x 2 and one for 1 x 1. That
    // leaves the dimensions as the reason for the refusal.
    odd.levels = {std::vector<uint8_t>(64), std::vector<uint8_t>(16), std::vector<uint8_t>(16)};
    EXPECT_FALSE(compressed_texture_create(r(), odd));
    CompressedImage whole = odd;
    // At 8 x 8 the same data needs one more level (8, 4, 2, 1). The image now meets the block
    // rule, so success depends only on BC support.
    whole.width = whole.height = 8;
    whole.levels.push_back(std::vector<uint8_t>(16));
    EXPECT_EQ(compressed_texture_create(r(), whole).has_value(), bc);
    const auto error = r().device.pop_error_scope();
    // The message is evaluated only when the expectation fails, which is when error holds a value.
    EXPECT_FALSE(error) << error->message;
}

// Text in a font lies inside the box that measuring gives it, and fills most of it.
void expect_text_inside(const std::vector<uint8_t>& out, float x0, float y0, uint32_t size, double width) {
    // The box starts inside out, so the first bright pixel sets all four sides, and right stays -1
    // if there is none. It relies on light text over a black background, since any red value above
    // 128 counts as text.
    int left = kWidth, right = -1, top = kHeight, bottom = -1;
    for (uint32_t y = 0; y < kHeight; ++y)
        for (uint32_t x = 0; x < kWidth; ++x)
            if (out[(size_t(y) * kWidth + x) * 4] > 128) {
                left = std::min<int>(left, x);
                right = std::max<int>(right, x);
                top = std::min<int>(top, y);
                bottom = std::max<int>(bottom, y);
            }
    ASSERT_GE(right, 0) << "no text drawn";
    EXPECT_GE(left, static_cast<int>(x0) - 1);
    EXPECT_LE(right, static_cast<int>(x0 + width) + 1);
    // Catches missing glyphs, which would still lie inside the box: at least 70 percent of the
    // measured width must be covered.
    EXPECT_GE(right - left, static_cast<int>(width * 0.7));
    EXPECT_GE(top, static_cast<int>(y0) - 2);
    // The height allowed is 1.3 times the font size. Text of size 24 at y = 16 may reach row 47,
    // from 16 + 31.2 cut to a whole number.
    EXPECT_LE(bottom, static_cast<int>(y0 + size * 1.3f));
}

TEST_F(GpuTextures, TextAppearsWhereMeasured) {
    TextRenderer text = text_renderer_new();
    RendererTextGpu target(r());
    struct Case {
        uint64_t font;
        const char* s;
    };
    std::vector<Case> cases = {{0, "Hello Alder"}};
    std::ifstream in("/usr/share/fonts/opentype/ipafont-gothic/ipag.ttf", std::ios::binary);
    // If the font file isn't there, the stream yields no characters and the vector is empty, so
    // the test runs with font 0 alone instead of failing.
    const std::vector<uint8_t> cjk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!cjk.empty())
        cases.push_back({text_load_font(text, cjk.data(), cjk.size()), "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.s);
        renderer_begin_frame(r());
        // Black is needed by the brightness threshold in expect_text_inside.
        r().clear_color = {0, 0, 0, 1};
        const float x = 20, y = 16;
        text_draw(text, target, c.font, c.s, x, y, 24, 0.0f, 255, 255, 255, 255);
        // Drawing must have cached the first character under the font and the requested size.
        EXPECT_EQ(text.glyphs.count(GlyphKey{c.font, utf8_decode(c.s)[0], 24}), 1u);  // display scale 1
        // Comes after the draw, which brings in new glyphs, and before the frame that samples them
        // from the atlas texture.
        text_atlas_upload(text, target);
        const std::vector<uint8_t> out = render_and_read();
        // Measures with the same font, size and spacing as the draw; otherwise the two widths
        // couldn't be compared.
        expect_text_inside(out, x, y, 24, text_measure_ex(text, c.font, c.s, 24, 0.0f));
    }
}

}  // namespace
}  // namespace alder
