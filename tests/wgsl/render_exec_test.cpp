// Fragment-stage semantics through the GPU layer on the software driver.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/gpu/gpu.hpp"

namespace {

// The GPU handles shared by the tests of this file. A device that tests false means no adapter was
// found, and each test skips on it.
struct Ctx {
    gpu::Instance instance;
    gpu::Adapter adapter;
    gpu::Device device;
    gpu::Queue queue;
};

// The first call runs the lambda and later calls return the same object. It is allocated with new
// and not deleted, so no handle in it is destroyed during static destruction at exit.
Ctx& ctx() {
    static Ctx* c = [] {
        auto* c = new Ctx;
        c->instance = gpu::Instance(gpu::InstanceDescriptor{});
        c->adapter = c->instance.request_adapter().get();
        if (!c->adapter) return c;
        auto r = c->adapter.request_device(gpu::DeviceDescriptor{.label = "wgsl render tests"}).get();
        c->device = r.device;
        c->queue = r.queue;
        return c;
    }();
    return *c;
}

// Renders a full-screen triangle with `fs_source`'s "fs" into an 8x8 rgba8 target and reads it back.
std::vector<uint8_t> render(const std::string& fs_source, std::string& error) {
    const gpu::Device& dev = ctx().device;
    std::string src = R"(
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
    let p = array(vec2f(-1.0, -1.0), vec2f(3.0, -1.0), vec2f(-1.0, 3.0));
    return vec4f(p[i], 0.0, 1.0);
}
)" + fs_source;
    // The scope opens before the shader module is created and closes after the submit, so a
    // validation error in the shader, the pipeline or the encoding ends up in `error`.
    dev.push_error_scope(gpu::ErrorFilter::Validation);
    gpu::ShaderModule m = dev.create_shader_module({.label = "render test", .code = src});
    gpu::PipelineLayout pl = dev.create_pipeline_layout({.label = "empty"});
    gpu::RenderPipeline p = dev.create_render_pipeline({
        .label = "render test",
        .layout = pl,
        .vertex = {.module = m, .entry_point = "vs"},
        .fragment =
            gpu::FragmentState{
                .module = m, .entry_point = "fs", .targets = {{.format = gpu::TextureFormat::Rgba8Unorm}}},
    });
    gpu::Texture t = dev.create_texture({.label = "target",
                                         .size = {8, 8, 1},
                                         .format = gpu::TextureFormat::Rgba8Unorm,
                                         .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc});
    // A pixel row holds 8 * 4 = 32 bytes, but a texture-to-buffer copy needs a row pitch that is a
    // multiple of 256, hence 256 bytes for each of the 8 rows.
    gpu::Buffer rb = dev.create_buffer(
        {.label = "readback", .size = 256 * 8, .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
    auto enc = dev.create_command_encoder({.label = "render test"});
    // Clearing to zero, alpha included, lets a test tell an unwritten pixel from one the shader
    // wrote with alpha 1.
    auto pass = enc.begin_render_pass(
        {.label = "render test", .color_attachments = {{.view = t.create_view(), .clear_value = {0, 0, 0, 0}}}});
    pass.set_pipeline(p);
    pass.draw(3);
    pass.end();
    enc.copy_texture_to_buffer({.texture = t}, {.buffer = rb, .layout = {.bytes_per_row = 256, .rows_per_image = 8}},
                               {8, 8, 1});
    ctx().queue.submit(enc.finish());
    // On failure the result is empty, so callers must check the error text before they index the
    // image.
    auto e = dev.pop_error_scope();
    if (e) {
        error = e->message;
        return {};
    }
    bool done = false;
    // The callback writes to the local `done` by reference, so the function must not return before
    // the polling loop has seen it set.
    rb.map_async(gpu::MapMode::Read, 0, rb.size(), [&](gpu::MapAsyncStatus, std::string_view) { done = true; });
    while (!done) dev.poll(gpu::PollType::Wait);
    const uint8_t* px = static_cast<const uint8_t*>(rb.get_const_mapped_range());
    std::vector<uint8_t> out;
    // Keeps the 32 pixel bytes of each 256-byte row. The result is 256 tightly packed bytes, with
    // pixel (x, y) at (y * 8 + x) * 4.
    for (uint32_t y = 0; y < 8; ++y) out.insert(out.end(), px + y * 256, px + y * 256 + 32);
    rb.unmap();
    return out;
}

TEST(RenderExec, DiscardDemotesAndDerivativesStayValid) {
    if (!ctx().device) GTEST_SKIP() << "no Vulkan device";
    // The right pixel of every 2x2 quad is discarded; its left neighbour still differentiates x * x across it.
    std::string err;
    auto img = render(R"(
@fragment fn fs(@builtin(position) p: vec4f) -> @location(0) vec4f {
    if ((u32(p.x) & 1u) == 1u) { discard; }
    let d = dpdx(p.x * p.x);
    return vec4f(d / 32.0, 1.0, 0.0, 1.0);
}
)",
                      err);
    ASSERT_EQ(err, "");
    ASSERT_EQ(img.size(), 8u * 8u * 4u);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            const uint8_t* c = &img[(y * 8 + x) * 4];
            // Odd columns were discarded and must still hold the clear value, so alpha is 0 there
            // instead of the shader's 1.
            if (x & 1) {
                EXPECT_EQ(c[3], 0) << "discarded pixel " << x << "," << y << " was written";
                continue;
            }
            // Quad columns x and x + 1 at centres x + 0.5: (x + 1.5)^2 - (x + 0.5)^2 = 2x + 2.
            float d = 2.0f * static_cast<float>(x) + 2.0f;
            // For x = 2 the derivative is 6 and the red byte about 6 / 32 * 255 = 47.8. The
            // largest case, x = 6, gives 14 / 32, so nothing is clamped at 1.
            EXPECT_NEAR(c[0], d / 32.0f * 255.0f, 1.5) << "pixel " << x << "," << y;
            EXPECT_EQ(c[1], 255);
        }
}

TEST(RenderExec, FragmentPositionAndFrontFacing) {
    if (!ctx().device) GTEST_SKIP() << "no Vulkan device";
    std::string err;
    auto img = render(R"(
@fragment fn fs(@builtin(position) p: vec4f, @builtin(front_facing) ff: bool) -> @location(0) vec4f {
    return vec4f(p.x / 8.0, p.y / 8.0, select(0.0, 1.0, ff), 1.0);
}
)",
                      err);
    ASSERT_EQ(err, "");
    ASSERT_EQ(img.size(), 8u * 8u * 4u);
    // Pixel centres: (x + 0.5, y + 0.5) from the top-left; the triangle is counter-clockwise in clip space.
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            const uint8_t* c = &img[(y * 8 + x) * 4];
            // Column 0 gives 0.5 / 8 * 255 = 15.9 and column 7 gives 239.1. The tolerance of 1
            // covers rounding to 8 bits.
            EXPECT_NEAR(c[0], (x + 0.5f) / 8.0f * 255.0f, 1.0) << x << "," << y;
            EXPECT_NEAR(c[1], (y + 0.5f) / 8.0f * 255.0f, 1.0) << x << "," << y;
            EXPECT_EQ(c[2], 255) << "front facing at " << x << "," << y;
        }
}

}  // namespace
