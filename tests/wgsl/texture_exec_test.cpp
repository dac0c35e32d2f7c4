// Texture built-ins and binding arrays on the software driver, through the GPU layer: each shader
// writes what it reads into a storage buffer, compared with values known from the texels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/gpu/gpu.hpp"
#include "support.hpp"

namespace {

using wgsl_test::as;

// The GPU handles shared by these tests, with flags for the optional features found on the
// adapter. Tests that need such a feature skip when its flag is false.
struct Gpu {
    gpu::Instance instance;
    gpu::Adapter adapter;
    gpu::Device device;
    gpu::Queue queue;
    bool binding_arrays = false;
    bool f16 = false;
};

// A device with binding arrays when the adapter has them.
Gpu& ctx() {
    // Runs once, on the first call. Without an adapter it returns early with an empty device,
    // which NEED_DEVICE turns into a skip. The object is not deleted, so its handles outlive
    // static destruction.
    static Gpu* g = [] {
        auto* g = new Gpu;
        g->instance = gpu::Instance(gpu::InstanceDescriptor{});
        g->adapter = g->instance.request_adapter().get();
        if (!g->adapter) return g;
        gpu::Features have = g->adapter.features();
        gpu::Features want;
        // Requests the intersection of wanted and available features, because asking for a feature
        // that the adapter lacks makes the device request fail.
        for (gpu::Feature f :
             {gpu::Feature::TextureBindingArray, gpu::Feature::SampledTextureAndStorageBufferArrayNonUniformIndexing,
              gpu::Feature::PartiallyBoundBindingArray, gpu::Feature::ShaderF16})
            if (have.contains(f)) want.bits |= gpu::Features(f).bits;
        // Both features are required, since the tests not only bind arrays but also index them
        // with values that differ between invocations.
        g->binding_arrays = have.contains(gpu::Feature::TextureBindingArray) &&
                            have.contains(gpu::Feature::SampledTextureAndStorageBufferArrayNonUniformIndexing);
        g->f16 = have.contains(gpu::Feature::ShaderF16);
        gpu::Limits limits;
        // The limits are raised only when arrays are available. The largest arrays bound below
        // have 4 textures and 2 samplers, well within 8 of each.
        if (g->binding_arrays) {
            limits.max_binding_array_elements_per_shader_stage = 8;
            limits.max_binding_array_sampler_elements_per_shader_stage = 8;
        }
        auto r =
            g->adapter
                .request_device({.label = "wgsl texture tests", .required_features = want, .required_limits = limits})
                .get();
        g->device = r.device;
        g->queue = r.queue;
        return g;
    }();
    return *g;
}

// Has to stand directly in a test body, because GTEST_SKIP returns from the function it is written
// in.
#define NEED_DEVICE() \
    if (!ctx().device) GTEST_SKIP() << "no Vulkan device"

// Any message of the validation layer during a test fails it.
class TextureExec : public ::testing::Test {
protected:
    // Remembers the count before the test. TearDown compares against it instead of against zero,
    // so messages raised during an earlier test do not fail this one.
    void SetUp() override { before_ = gpu::backend_validation_message_count(); }
    void TearDown() override {
        EXPECT_EQ(gpu::backend_validation_message_count(), before_) << "the validation layer reported problems";
    }
    uint64_t before_ = 0;
};

// Copies the buffer into a staging buffer, maps that and returns its bytes. `src` needs the
// CopySrc usage. The staging step is needed because MapRead may be combined with CopyDst only, so
// a storage buffer cannot be mapped directly.
std::vector<uint8_t> read_buffer(const gpu::Buffer& src, uint64_t size) {
    const gpu::Device& dev = ctx().device;
    gpu::Buffer rb = dev.create_buffer(
        {.label = "readback", .size = size, .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
    auto enc = dev.create_command_encoder({.label = "readback"});
    enc.copy_buffer_to_buffer(src, 0, rb, 0, size);
    ctx().queue.submit(enc.finish());
    bool done = false;
    // The callback sets a local through a reference, so the loop below has to wait for it before
    // the function can return.
    rb.map_async(gpu::MapMode::Read, 0, size, [&](gpu::MapAsyncStatus, std::string_view) { done = true; });
    while (!done) dev.poll(gpu::PollType::Wait);
    const auto* p = static_cast<const uint8_t*>(rb.get_const_mapped_range());
    // The bytes are copied out before unmap, which ends the validity of the mapped pointer.
    std::vector<uint8_t> out(p, p + size);
    rb.unmap();
    return out;
}

// Runs the compute entry "main" of `src`; group 0 binding 0 is the output buffer of `words` 32-bit
// words, `entries` are the group's other bindings. Empty with `err` set on a validation error.
// Without `layout` the pipeline's layout comes from the shader.
std::vector<uint8_t> compute(const std::string& src, std::vector<gpu::BindGroupEntry> entries, uint32_t words,
                             std::string& err, uint32_t groups = 1, const gpu::BindGroupLayout& layout = {}) {
    const gpu::Device& dev = ctx().device;
    // The scope covers everything from the shader module to the submit and is popped before the
    // readback, so a broken shader gives a message instead of a result.
    dev.push_error_scope(gpu::ErrorFilter::Validation);
    gpu::ShaderModule m = dev.create_shader_module({.label = "texture test", .code = src});
    // Left empty when the caller passes no layout; the pipeline then derives its layout from the
    // bindings that the shader uses.
    gpu::PipelineLayout pl;
    if (layout) pl = dev.create_pipeline_layout({.label = "texture test", .bind_group_layouts = {layout}});
    gpu::ComputePipeline p =
        dev.create_compute_pipeline({.label = "texture test", .layout = pl, .module = m, .entry_point = "main"});
    gpu::Buffer out = dev.create_buffer(
        {.label = "out", .size = words * 4ull, .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc});
    // `entries` is taken by value so that the output buffer can be added here. Callers list their
    // bindings from 1 upwards and must leave 0 free.
    entries.push_back({.binding = 0, .buffer = out});
    // Asking the pipeline for its group layout works for a derived layout as well as for an
    // explicit one.
    gpu::BindGroup bg =
        dev.create_bind_group({.label = "texture test", .layout = p.get_bind_group_layout(0), .entries = entries});
    auto enc = dev.create_command_encoder({.label = "texture test"});
    auto pass = enc.begin_compute_pass();
    pass.set_pipeline(p);
    pass.set_bind_group(0, bg);
    pass.dispatch_workgroups(groups);
    pass.end();
    ctx().queue.submit(enc.finish());
    // The empty result makes it necessary to assert on `err` before reading any element of the
    // output.
    if (auto e = dev.pop_error_scope()) {
        err = e->message;
        return {};
    }
    return read_buffer(out, words * 4ull);
}

// Creates the texture and uploads its contents in one step. The texels are packed without row
// padding and must cover every layer and mip level of the descriptor.
gpu::Texture texture(const gpu::TextureDescriptor& d, const std::vector<uint8_t>& texels) {
    return ctx().device.create_texture_with_data(ctx().queue, d, texels.data(), texels.size());
}

// The dimension is given explicitly because a layered 2D texture can be viewed as an array or as a
// cube.
gpu::TextureView view(const gpu::Texture& t, gpu::TextureViewDimension dim) {
    return t.create_view({.dimension = dim});
}

// Four texels of 2 x 2 RGBA8 colour per layer; layer L, texel k has red = 10 + 40 k + L.
std::vector<uint8_t> rgba_quads(uint32_t layers) {
    // Each channel identifies the texel in its own way: in layer 0, texel 3 is (130, 197, 21,
    // 255). A gather of any component can therefore be traced back to its texel.
    std::vector<uint8_t> b;
    for (uint32_t l = 0; l < layers; ++l)
        for (uint32_t k = 0; k < 4; ++k)
            b.insert(b.end(), {uint8_t(10 + 40 * k + l), uint8_t(200 - k), uint8_t(7 * k), 255});
    return b;
}

// ------------------------------------------------------------------------------------------
// Depth arrays: comparisons at an explicit level, gathers of depth and colour, loads of depth.

TEST_F(TextureExec, DepthArrayCompareGatherAndLoad) {
    NEED_DEVICE();
    // 2 x 2 x 2 layers of depth16unorm; layer L texel k = (k + 1 + 4 L) * 4096.
    std::vector<uint16_t> d;
    // The largest value is 8 * 4096 = 32768, which still fits into 16 bits. All eight values
    // differ, so a wrong layer or texel changes the result.
    for (uint32_t l = 0; l < 2; ++l)
        for (uint32_t k = 0; k < 4; ++k) d.push_back(static_cast<uint16_t>((k + 1 + 4 * l) * 4096));
    std::vector<uint8_t> db(d.size() * 2);
    std::memcpy(db.data(), d.data(), db.size());
    gpu::Texture depth = texture({.label = "depth",
                                  .size = {2, 2, 2},
                                  .format = gpu::TextureFormat::Depth16Unorm,
                                  .usage = gpu::TextureUsage::TextureBinding},
                                 db);
    gpu::Texture colour = texture({.label = "colour",
                                   .size = {2, 2, 1},
                                   .format = gpu::TextureFormat::Rgba8Unorm,
                                   .usage = gpu::TextureUsage::TextureBinding},
                                  rgba_quads(1));
    // With Less a comparison yields 1 when the reference is smaller than the stored depth. The
    // order matters: the reference is on the left.
    gpu::Sampler cmp = ctx().device.create_sampler({.label = "cmp", .compare = gpu::CompareFunction::Less});
    gpu::Sampler near = ctx().device.create_sampler({.label = "near"});
    // In a 2 x 2 texture uv (0.75, 0.25) is the centre of texel (1, 0), and (0.5, 0.5) is the
    // corner shared by all four, so a gather there returns the whole layer. The reference is moved
    // by 0.001, about 65 steps of the 16-bit format, so rounding cannot flip a comparison.
    const char* src = R"(
@group(0) @binding(0) var<storage, read_write> o: array<f32, 24>;
@group(0) @binding(1) var d: texture_depth_2d_array;
@group(0) @binding(2) var cmp: sampler_comparison;
@group(0) @binding(3) var c: texture_2d<f32>;
@group(0) @binding(4) var s: sampler;
@compute @workgroup_size(1) fn main() {
    let texel = 6.0 * 4096.0 / 65535.0;  // layer 1, texel (1, 0)
    let uv = vec2(0.75, 0.25);
    o[0] = textureSampleCompareLevel(d, cmp, uv, 1, texel - 0.001);
    o[1] = textureSampleCompareLevel(d, cmp, uv, 1u, texel + 0.001);
    o[2] = textureSampleCompareLevel(d, cmp, uv, 0, texel - 0.001);
    let g = textureGatherCompare(d, cmp, vec2(0.5), 1, texel + 0.001);
    o[3] = g.x; o[4] = g.y; o[5] = g.z; o[6] = g.w;
    let r = textureGather(d, s, vec2(0.5), 0);
    o[7] = r.x; o[8] = r.y; o[9] = r.z; o[10] = r.w;
    let cg = textureGather(0, c, s, vec2(0.5));
    o[11] = cg.x; o[12] = cg.y; o[13] = cg.z; o[14] = cg.w;
    o[15] = textureGather(2, c, s, vec2(0.5)).y;
    o[16] = textureLoad(d, vec2(1, 1), 1, 0);
    o[17] = textureLoad(d, vec2(0u, 1u), 0u, 0u);
    o[18] = f32(textureNumLayers(d));
    o[19] = f32(textureDimensions(d).x);
    o[20] = textureLoad(d, vec2(9, -3), 7, 0);  // clamped to texel (1, 0) of layer 1
})";
    std::string err;
    auto out = as<float>(compute(src,
                                 {{.binding = 1, .texture_view = view(depth, gpu::TextureViewDimension::D2Array)},
                                  {.binding = 2, .sampler = cmp},
                                  {.binding = 3, .texture_view = colour.create_view()},
                                  {.binding = 4, .sampler = near}},
                                 24, err));
    ASSERT_EQ(err, "");
    // Gives the depth of the texel with number v, as the shader reads it: 3 becomes 12288 / 65535,
    // about 0.1875.
    auto unorm = [](uint32_t v) { return static_cast<float>(v * 4096) / 65535.0f; };
    EXPECT_EQ(out[0], 1.0f);  // reference below the texel passes "less"
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[2], 0.0f);  // layer 0 texel (1, 0) is 2 * 4096, below the reference
    // Gather order: (0, 1), (1, 1), (1, 0), (0, 0); layer 1 holds 5, 6, 7, 8 (x 4096) in row order.
    EXPECT_EQ(out[3], 1.0f);  // 7: the reference (just above 6) is less
    EXPECT_EQ(out[4], 1.0f);  // 8
    EXPECT_EQ(out[5], 0.0f);  // 6
    EXPECT_EQ(out[6], 0.0f);  // 5
    // Layer 0 holds 1, 2, 3, 4 in row order, so the gather order described above turns it into 3,
    // 4, 2, 1.
    EXPECT_FLOAT_EQ(out[7], unorm(3));
    EXPECT_FLOAT_EQ(out[8], unorm(4));
    EXPECT_FLOAT_EQ(out[9], unorm(2));
    EXPECT_FLOAT_EQ(out[10], unorm(1));
    EXPECT_FLOAT_EQ(out[11], 90.0f / 255);   // red of texel 2 (0, 1)
    EXPECT_FLOAT_EQ(out[12], 130.0f / 255);  // texel 3
    EXPECT_FLOAT_EQ(out[13], 50.0f / 255);   // texel 1
    EXPECT_FLOAT_EQ(out[14], 10.0f / 255);   // texel 0
    EXPECT_FLOAT_EQ(out[15], 21.0f / 255);   // blue of texel 3
    // Texel (1, 1) is the fourth of its layer, and layer 1 adds 4, which gives 8. The next line
    // reads texel (0, 1) of layer 0 with unsigned arguments, number 3.
    EXPECT_FLOAT_EQ(out[16], unorm(8));
    EXPECT_FLOAT_EQ(out[17], unorm(3));
    EXPECT_EQ(out[18], 2.0f);
    EXPECT_EQ(out[19], 2.0f);
    EXPECT_FLOAT_EQ(out[20], unorm(6));
}

// ------------------------------------------------------------------------------------------
// Mip selection by explicit gradients, sizes of every level, levels and layers.

// 8 x 8 RGBA8 with four levels; every texel of level k has red = 40 + 50 k.
gpu::Texture mip_texture(uint32_t layers, gpu::TextureDimension dim = gpu::TextureDimension::D2) {
    std::vector<uint8_t> b;
    // Levels are the outer loop, so all layers of one level lie together before the next level.
    // The edge halves each time: 8, 4, 2, 1 texels.
    for (uint32_t k = 0; k < 4; ++k) {
        uint32_t w = 8u >> k;
        // The colour depends on the level alone, so a sampled red value tells which level was
        // read: 40, 90, 140 or 190.
        for (uint32_t n = 0; n < w * w * layers; ++n) b.insert(b.end(), {uint8_t(40 + 50 * k), 0, 0, 255});
    }
    return texture({.label = "mips",
                    .size = {8, 8, layers},
                    .mip_level_count = 4,
                    .dimension = dim,
                    .format = gpu::TextureFormat::Rgba8Unorm,
                    .usage = gpu::TextureUsage::TextureBinding},
                   b);
}

TEST_F(TextureExec, GradientsDimensionsLevelsAndLayers) {
    NEED_DEVICE();
    gpu::Texture t = mip_texture(1);
    gpu::Texture arr = mip_texture(3);
    // Six square layers, as a cube view needs; the view created below treats each layer as one
    // face.
    gpu::Texture cube = mip_texture(6);
    // The default sampler filters by nearest, also between levels, so a sample returns one level's
    // exact colour and no blend of two.
    gpu::Sampler mip = ctx().device.create_sampler({.label = "mip"});
    // A gradient of 2^k / 8 in uv spans 2^k texels of the 8-texel base level, and log2 of that
    // selects level k. For k = 2 it is 0.5, or 4 texels. In the array version the second gradient
    // is half as long and must not matter, since the longer one decides.
    const char* src = R"(
@group(0) @binding(0) var<storage, read_write> o: array<f32, 24>;
@group(0) @binding(1) var t: texture_2d<f32>;
@group(0) @binding(2) var s: sampler;
@group(0) @binding(3) var a: texture_2d_array<f32>;
@group(0) @binding(4) var c: texture_cube<f32>;
@compute @workgroup_size(1) fn main() {
    let uv = vec2(0.3, 0.6);
    for (var k = 0; k < 4; k++) {
        let g = exp2(f32(k)) / 8.0;  // one texel of level k per unit
        o[k] = textureSampleGrad(t, s, uv, vec2(g, 0.0), vec2(0.0, g)).r;
        o[4 + k] = textureSampleGrad(a, s, uv, 2, vec2(0.0, g), vec2(g * 0.5, 0.0)).r;
    }
    o[8] = textureSampleGrad(c, s, vec3(1.0, 0.2, 0.1), vec3(0.0, 0.5, 0.0), vec3(0.0)).r;
    o[9] = f32(textureDimensions(t).x);
    o[10] = f32(textureDimensions(t, 2).y);
    o[11] = f32(textureDimensions(t, 3u).x);
    o[12] = f32(textureNumLevels(t));
    o[13] = f32(textureNumLevels(a));
    o[14] = f32(textureNumLayers(a));
    o[15] = f32(textureDimensions(a, 1).x);
    o[16] = f32(textureDimensions(c, 1).y);
    o[17] = f32(textureNumLevels(c));
    o[18] = textureSampleLevel(a, s, uv, 1, 2.0).r;
    o[19] = textureLoad(t, vec2(0), 3).r;
    o[20] = textureLoad(a, vec2(1), 2, 9).r;  // level clamped to 3
    o[21] = textureLoad(t, vec2(99, -4), 0).r;  // constant level 0, coordinates clamped
    o[22] = textureLoad(a, vec2(1), 2, 0u).r;
})";
    std::string err;
    // The same default sampler serves the plain, the array and the cube texture; what differs is
    // the dimension of the view.
    auto out = as<float>(compute(src,
                                 {{.binding = 1, .texture_view = t.create_view()},
                                  {.binding = 2, .sampler = mip},
                                  {.binding = 3, .texture_view = view(arr, gpu::TextureViewDimension::D2Array)},
                                  {.binding = 4, .texture_view = view(cube, gpu::TextureViewDimension::Cube)}},
                                 24, err));
    ASSERT_EQ(err, "");
    // The expected red value of a texel in level k, as the shader reads it from the 8-bit format.
    auto level = [](int k) { return static_cast<float>(40 + 50 * k) / 255.0f; };
    for (int k = 0; k < 4; ++k) {
        EXPECT_FLOAT_EQ(out[k], level(k)) << "gradient of level " << k;
        EXPECT_FLOAT_EQ(out[4 + k], level(k)) << "array gradient of level " << k;
    }
    EXPECT_FLOAT_EQ(out[8], level(1));  // a face of 8 texels spans 2 units at distance 1: 0.5 is two texels
    EXPECT_EQ(out[9], 8.0f);
    // Sizes are queried per level: 8 >> 2 = 2 here and 8 >> 3 = 1 on the next line. The query
    // without a level above gives the base size of 8.
    EXPECT_EQ(out[10], 2.0f);
    EXPECT_EQ(out[11], 1.0f);
    EXPECT_EQ(out[12], 4.0f);
    EXPECT_EQ(out[13], 4.0f);
    EXPECT_EQ(out[14], 3.0f);
    EXPECT_EQ(out[15], 4.0f);
    // Level 1 of the cube has faces of 8 >> 1 = 4 texels.
    EXPECT_EQ(out[16], 4.0f);
    EXPECT_EQ(out[17], 4.0f);
    EXPECT_FLOAT_EQ(out[18], level(2));
    EXPECT_FLOAT_EQ(out[19], level(3));
    EXPECT_FLOAT_EQ(out[20], level(3));
    EXPECT_FLOAT_EQ(out[21], level(0));
    EXPECT_FLOAT_EQ(out[22], level(0));
}

// ------------------------------------------------------------------------------------------
// Implicit derivatives: textureSampleBias and textureSampleCompare in a fragment shader.

TEST_F(TextureExec, FragmentBiasAndCompare) {
    NEED_DEVICE();
    const gpu::Device& dev = ctx().device;
    gpu::Texture t = mip_texture(1);
    // In layer 0 the left column is near 0 and the right one near 1; layer 1 has them swapped. A
    // comparison against 0.5 therefore shows both the column and the layer that were read.
    std::vector<uint16_t> d = {1000, 60000, 1000, 60000, 60000, 1000, 60000, 1000};  // 2 x 2 x 2 layers
    std::vector<uint8_t> db(d.size() * 2);
    std::memcpy(db.data(), d.data(), db.size());
    gpu::Texture depth = texture({.label = "depth",
                                  .size = {2, 2, 2},
                                  .format = gpu::TextureFormat::Depth16Unorm,
                                  .usage = gpu::TextureUsage::TextureBinding},
                                 db);
    // The target is 4 pixels wide and uv runs from 0 to 1 across it, so one pixel covers two of
    // the 8 base texels, which is level 1. A bias of 1 moves that to level 2 and a bias of -1 to
    // level 0.
    const char* src = R"(
@group(0) @binding(0) var t: texture_2d<f32>;
@group(0) @binding(1) var s: sampler;
@group(0) @binding(2) var d: texture_depth_2d_array;
@group(0) @binding(3) var cmp: sampler_comparison;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
    let p = array(vec2f(-1.0, -1.0), vec2f(3.0, -1.0), vec2f(-1.0, 3.0));
    return vec4f(p[i], 0.0, 1.0);
}
@fragment fn fs(@builtin(position) pos: vec4f) -> @location(0) vec4f {
    let uv = pos.xy / 4.0;  // two texels of level 0 per pixel: level 1
    let layer = u32(pos.x) & 1u;
    return vec4f(textureSample(t, s, uv).r, textureSampleBias(t, s, uv, 1.0).r, textureSampleBias(t, s, uv, -1.0).r,
                 textureSampleCompare(d, cmp, uv, layer, 0.5));
})";
    dev.push_error_scope(gpu::ErrorFilter::Validation);
    gpu::ShaderModule m = dev.create_shader_module({.label = "bias", .code = src});
    // No layout is given, so it is derived from the shader and fetched again for the bind group
    // below.
    gpu::RenderPipeline p = dev.create_render_pipeline({
        .label = "bias",
        .vertex = {.module = m, .entry_point = "vs"},
        .fragment =
            gpu::FragmentState{
                .module = m, .entry_point = "fs", .targets = {{.format = gpu::TextureFormat::Rgba32Float}}},
    });
    gpu::BindGroup bg = dev.create_bind_group(
        {.label = "bias",
         .layout = p.get_bind_group_layout(0),
         .entries = {
             {.binding = 0, .texture_view = t.create_view()},
             {.binding = 1, .sampler = dev.create_sampler({.label = "mip"})},
             {.binding = 2, .texture_view = view(depth, gpu::TextureViewDimension::D2Array)},
             {.binding = 3, .sampler = dev.create_sampler({.label = "cmp", .compare = gpu::CompareFunction::Less})}}});
    // A 32-bit float target stores the sampled values unrounded, so the test can compare them
    // closely instead of allowing for 8-bit steps.
    gpu::Texture target =
        dev.create_texture({.label = "target",
                            .size = {4, 4, 1},
                            .format = gpu::TextureFormat::Rgba32Float,
                            .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc});
    // Has CopySrc instead of MapRead because read_buffer makes its own staging copy. Each of the 4
    // rows takes 256 bytes, of which 4 * 16 = 64 hold pixels.
    gpu::Buffer rb = dev.create_buffer(
        {.label = "pixels", .size = 256 * 4, .usage = gpu::BufferUsage::CopySrc | gpu::BufferUsage::CopyDst});
    auto enc = dev.create_command_encoder({.label = "bias"});
    auto pass = enc.begin_render_pass({.label = "bias", .color_attachments = {{.view = target.create_view()}}});
    pass.set_pipeline(p);
    pass.set_bind_group(0, bg);
    pass.draw(3);
    pass.end();
    enc.copy_texture_to_buffer({.texture = target},
                               {.buffer = rb, .layout = {.bytes_per_row = 256, .rows_per_image = 4}}, {4, 4, 1});
    ctx().queue.submit(enc.finish());
    auto e = dev.pop_error_scope();
    ASSERT_FALSE(e) << e->message;
    auto px = as<float>(read_buffer(rb, 256 * 4));
    auto level = [](int k) { return static_cast<float>(40 + 50 * k) / 255.0f; };
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x) {
            // A row of 256 bytes is 64 floats and a pixel is 4 floats, hence the factors.
            const float* v = &px[y * 64 + x * 4];
            EXPECT_FLOAT_EQ(v[0], level(1)) << x << "," << y;
            EXPECT_FLOAT_EQ(v[1], level(2)) << x << "," << y;
            EXPECT_FLOAT_EQ(v[2], level(0)) << x << "," << y;
            // Pixel (x, y) samples texel (x / 2, y / 2) of layer x & 1.
            uint32_t texel = (x & 1u) * 4 + (y / 2) * 2 + x / 2;
            // 32768 is about half of the 16-bit range, matching the shader's reference of 0.5.
            // Pixel (1, 0) reads texel 4, which is 60000, and expects 1; pixel (3, 2) reads texel
            // 4 + 2 + 1 = 7, which is 1000, and expects 0.
            EXPECT_EQ(v[3], d[texel] > 32768 ? 1.0f : 0.0f) << x << "," << y;
        }
}

// ------------------------------------------------------------------------------------------
// Multisampled colour and depth, each sample written by per-sample shading, read back by index.

TEST_F(TextureExec, MultisampledLoads) {
    NEED_DEVICE();
    const gpu::Device& dev = ctx().device;
    // Reading sample_index makes the fragment shader run once per sample, so each sample gets its
    // own value. With s and the pixel column x it is (s + 1) / 8 + x / 16, at most 0.6875, so
    // neither colour nor depth is clamped.
    const char* draw = R"(
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
    let p = array(vec2f(-1.0, -1.0), vec2f(3.0, -1.0), vec2f(-1.0, 3.0));
    return vec4f(p[i], 0.0, 1.0);
}
struct Out { @location(0) c: vec4f, @builtin(frag_depth) z: f32 }
@fragment fn fs(@builtin(sample_index) s: u32, @builtin(position) pos: vec4f) -> Out {
    let v = f32(s + 1u) * 0.125 + floor(pos.x) * 0.0625;
    return Out(vec4f(v, 1.0 - v, 0.0, 1.0), v);
})";
    dev.push_error_scope(gpu::ErrorFilter::Validation);
    gpu::ShaderModule m = dev.create_shader_module({.label = "ms draw", .code = draw});
    // The sample count here has to match that of both attachments created below, which is 4.
    gpu::RenderPipeline p = dev.create_render_pipeline({
        .label = "ms draw",
        .vertex = {.module = m, .entry_point = "vs"},
        .depth_stencil =
            gpu::DepthStencilState{.format = gpu::TextureFormat::Depth32Float, .depth_write_enabled = true},
        .multisample = {.count = 4},
        .fragment =
            gpu::FragmentState{
                .module = m, .entry_point = "fs", .targets = {{.format = gpu::TextureFormat::Rgba8Unorm}}},
    });
    // Both textures are rendered to first and then bound to the compute shader, so they need both
    // usages.
    gpu::TextureUsage u = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::TextureBinding;
    gpu::Texture colour = dev.create_texture({.label = "ms colour",
                                              .size = {4, 4, 1},
                                              .sample_count = 4,
                                              .format = gpu::TextureFormat::Rgba8Unorm,
                                              .usage = u});
    gpu::Texture depth = dev.create_texture({.label = "ms depth",
                                             .size = {4, 4, 1},
                                             .sample_count = 4,
                                             .format = gpu::TextureFormat::Depth32Float,
                                             .usage = u});
    auto enc = dev.create_command_encoder({.label = "ms draw"});
    auto pass = enc.begin_render_pass(
        {.label = "ms draw",
         .color_attachments = {{.view = colour.create_view()}},
         .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = depth.create_view()}});
    pass.set_pipeline(p);
    pass.draw(3);
    pass.end();
    // The drawing is submitted before `compute` submits its own work to the same queue, so the
    // loads see the finished samples.
    ctx().queue.submit(enc.finish());
    auto e = dev.pop_error_scope();
    ASSERT_FALSE(e) << e->message;
    // Colour is read from column 2 and depth from column 3, with signed and unsigned coordinates
    // and sample indices mixed on purpose to cover the overloads.
    const char* src = R"(
@group(0) @binding(0) var<storage, read_write> o: array<f32, 20>;
@group(0) @binding(1) var c: texture_multisampled_2d<f32>;
@group(0) @binding(2) var d: texture_depth_multisampled_2d;
@compute @workgroup_size(1) fn main() {
    for (var s = 0u; s < 4u; s++) {
        o[s] = textureLoad(c, vec2(2, 1), s).r;
        o[4u + s] = textureLoad(d, vec2(3u, 0u), i32(s));
    }
    o[8] = f32(textureNumSamples(c));
    o[9] = f32(textureNumSamples(d));
    o[10] = f32(textureDimensions(c).y);
    o[11] = f32(textureDimensions(d).x);
    o[12] = textureLoad(d, vec2(3, 0), 9);    // sample index clamped to 3
    o[13] = textureLoad(c, vec2(-5, 0), 0).r;  // coordinates clamped to (0, 0)
})";
    std::string err;
    auto out = as<float>(compute(
        src,
        {{.binding = 1, .texture_view = colour.create_view()}, {.binding = 2, .texture_view = depth.create_view()}}, 20,
        err));
    ASSERT_EQ(err, "");
    for (uint32_t s = 0; s < 4; ++s) {
        // The formula of the fragment shader for columns 2 and 3: sample 0 gives 0.125 + 0.125 =
        // 0.25 for colour and 0.125 + 0.1875 = 0.3125 for depth.
        float v2 = (s + 1) * 0.125f + 2 * 0.0625f, v3 = (s + 1) * 0.125f + 3 * 0.0625f;
        // Colour went through an 8-bit format and may be off by a rounding step. Depth is a 32-bit
        // float and the values are multiples of 1/16, so it is compared closely.
        EXPECT_NEAR(out[s], v2, 1.0f / 255) << "colour sample " << s;
        EXPECT_FLOAT_EQ(out[4 + s], v3) << "depth sample " << s;
    }
    EXPECT_EQ(out[8], 4.0f);
    EXPECT_EQ(out[9], 4.0f);
    EXPECT_EQ(out[10], 4.0f);
    EXPECT_EQ(out[11], 4.0f);
    // Index 9 is clamped to sample 3, so column 3 gives 0.5 + 0.1875 = 0.6875.
    EXPECT_FLOAT_EQ(out[12], 4 * 0.125f + 3 * 0.0625f);
    // The clamped pixel is in column 0, which leaves the share of sample 0, 1 / 8.
    EXPECT_NEAR(out[13], 0.125f, 1.0f / 255);
}

// ------------------------------------------------------------------------------------------
// 3D storage writes, read back texel by texel; writes outside the texture are dropped.

TEST_F(TextureExec, StorageWrites3d) {
    NEED_DEVICE();
    const gpu::Device& dev = ctx().device;
    gpu::Texture vol = dev.create_texture({.label = "volume",
                                           .size = {4, 4, 4},
                                           .dimension = gpu::TextureDimension::D3,
                                           .format = gpu::TextureFormat::R32Uint,
                                           .usage = gpu::TextureUsage::StorageBinding | gpu::TextureUsage::CopySrc});
    // One workgroup of 64 invocations writes one texel each. The second store uses x from -8 to
    // -5; if it were clamped instead of dropped, 999 would land in texel (0, 0, 0). A single
    // invocation writes the dimensions, so the output buffer has no competing writers.
    const char* src = R"(
@group(0) @binding(0) var<storage, read_write> o: array<u32, 4>;
@group(0) @binding(1) var v: texture_storage_3d<r32uint, write>;
@compute @workgroup_size(4, 4, 4) fn main(@builtin(local_invocation_id) id: vec3<u32>) {
    textureStore(v, id, vec4(id.x + 10u * id.y + 100u * id.z, 0u, 0u, 0u));
    textureStore(v, vec3(i32(id.x) - 8, 0, 0), vec4(999u));  // outside: no effect
    if (all(id == vec3(0u))) {
        let d = textureDimensions(v);
        o[0] = d.x; o[1] = d.y; o[2] = d.z;
    }
})";
    std::string err;
    // Dispatches the stores as well as reading the sizes, so it has to run before the volume is
    // copied. The fourth word is not written by the shader and not checked.
    auto dims = as<uint32_t>(compute(src, {{.binding = 1, .texture_view = vol.create_view()}}, 4, err));
    ASSERT_EQ(err, "");
    EXPECT_EQ(dims[0], 4u);
    EXPECT_EQ(dims[1], 4u);
    EXPECT_EQ(dims[2], 4u);
    // Four slices of 4 rows with 256 bytes per row give 16 rows in all.
    gpu::Buffer rb = dev.create_buffer(
        {.label = "volume texels", .size = 256 * 16, .usage = gpu::BufferUsage::CopySrc | gpu::BufferUsage::CopyDst});
    auto enc = dev.create_command_encoder({.label = "volume copy"});
    enc.copy_texture_to_buffer({.texture = vol}, {.buffer = rb, .layout = {.bytes_per_row = 256, .rows_per_image = 4}},
                               {4, 4, 4});
    ctx().queue.submit(enc.finish());
    auto texels = as<uint32_t>(read_buffer(rb, 256 * 16));
    // Slices follow each other every 4 rows, and a row is 64 words. Texel (1, 2, 3) is at word (3
    // * 4 + 2) * 64 + 1 = 897 and must hold 1 + 20 + 300 = 321.
    for (uint32_t z = 0; z < 4; ++z)
        for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < 4; ++x)
                EXPECT_EQ(texels[(z * 4 + y) * 64 + x], x + 10 * y + 100 * z) << x << y << z;
}

// ------------------------------------------------------------------------------------------
// Binding arrays indexed differently by neighbouring invocations.

TEST_F(TextureExec, BindingArraysWithDivergentIndices) {
    NEED_DEVICE();
    if (!ctx().binding_arrays) GTEST_SKIP() << "the driver has no binding arrays";
    const gpu::Device& dev = ctx().device;
    std::vector<gpu::TextureView> views;
    // Four 1 x 1 textures with red 5, 55, 105 and 155, so the value read names the element. Only
    // the views are kept here; the texture handles are temporaries.
    for (uint8_t k = 0; k < 4; ++k)
        views.push_back(texture({.label = "element",
                                 .size = {1, 1, 1},
                                 .format = gpu::TextureFormat::Rgba8Unorm,
                                 .usage = gpu::TextureUsage::TextureBinding},
                                {uint8_t(50 * k + 5), 0, 0, 255})
                            .create_view());
    // The two samplers differ in the address mode for u alone, so a sample outside the 0 to 1
    // range in u shows which one was used.
    std::vector<gpu::Sampler> samplers = {
        dev.create_sampler({.label = "clamp"}),
        dev.create_sampler({.label = "repeat", .address_mode_u = gpu::AddressMode::Repeat})};
    gpu::Texture ramp = texture({.label = "ramp",
                                 .size = {2, 1, 1},
                                 .format = gpu::TextureFormat::Rgba8Unorm,
                                 .usage = gpu::TextureUsage::TextureBinding},
                                {0, 0, 0, 255, 200, 0, 0, 255});
    // (i * 7) % 4 runs 0, 3, 2, 1 and `i & 1` alternates, so neighbours in the same workgroup use
    // different elements. One texture is also passed to a function as an argument, which must keep
    // the divergent index intact.
    const char* src = R"(
@group(0) @binding(0) var<storage, read_write> o: array<vec2<f32>, 64>;
@group(0) @binding(1) var t: binding_array<texture_2d<f32>, 4>;
@group(0) @binding(2) var s: binding_array<sampler, 2>;
@group(0) @binding(3) var ramp: texture_2d<f32>;
fn first(tex: texture_2d<f32>) -> f32 { return textureLoad(tex, vec2(0), 0).r; }
@compute @workgroup_size(64) fn main(@builtin(local_invocation_index) i: u32) {
    // u = 1.25: clamped it reads texel 1, repeated (0.25) texel 0.
    let sampled = textureSampleLevel(ramp, s[i & 1u], vec2(1.25, 0.5), 0.0).r;
    o[i] = vec2(first(t[(i * 7u) % 4u]), sampled);
})";
    std::string err;
    // 64 elements of vec2 are 128 words, with the texture's value at 2 * i and the sampler's at 2
    // * i + 1.
    auto out = as<float>(compute(src,
                                 {{.binding = 1, .texture_views = views},
                                  {.binding = 2, .samplers = samplers},
                                  {.binding = 3, .texture_view = ramp.create_view()}},
                                 128, err));
    ASSERT_EQ(err, "");
    for (uint32_t i = 0; i < 64; ++i) {
        // Invocation 1 uses element 7 % 4 = 3 and so expects 155 / 255.
        EXPECT_FLOAT_EQ(out[2 * i], static_cast<float>(50 * ((i * 7) % 4) + 5) / 255.0f) << "invocation " << i;
        // Odd invocations use the repeating sampler and read texel 0, which is black; even ones
        // clamp to texel 1 with red 200.
        EXPECT_FLOAT_EQ(out[2 * i + 1], (i & 1) ? 0.0f : 200.0f / 255.0f) << "invocation " << i;
    }

    // Runtime-sized, as the engine's material header declares them; the layout gives the count.
    const char* unsized = R"(
@group(0) @binding(0) var<storage, read_write> o: array<f32, 64>;
@group(0) @binding(1) var t: binding_array<texture_2d<f32>>;
@group(0) @binding(2) var s: binding_array<sampler>;
@compute @workgroup_size(64) fn main(@builtin(local_invocation_index) i: u32) {
    o[i] = textureSampleLevel(t[(i * 3u) % 4u], s[i & 1u], vec2(0.5), 0.0).r + f32(textureDimensions(t[i % 4u]).x);
})";
    gpu::ShaderStage cs = gpu::ShaderStage::Compute;
    // The shader's arrays have no size here, so the element counts, 4 and 2, are given in an
    // explicit layout. It must list the output buffer at binding 0 too, because nothing is derived
    // from the shader in this case.
    gpu::BindGroupLayout bgl = dev.create_bind_group_layout(
        {.label = "unsized arrays",
         .entries = {
             {.binding = 0, .visibility = cs, .buffer = {.type = gpu::BufferBindingType::Storage}},
             {.binding = 1, .visibility = cs, .texture = {.sample_type = gpu::TextureSampleType::Float}, .count = 4},
             {.binding = 2, .visibility = cs, .sampler = {.type = gpu::SamplerBindingType::Filtering}, .count = 2}}});
    // The group count of 1 is spelled out just to reach the layout parameter behind it.
    auto o2 = as<float>(compute(unsized, {{.binding = 1, .texture_views = views}, {.binding = 2, .samplers = samplers}},
                                64, err, 1, bgl));
    ASSERT_EQ(err, "");
    // The added 1 is the width of the indexed 1 x 1 texture. Invocation 1 samples element 3 and
    // expects 155 / 255 + 1.
    for (uint32_t i = 0; i < 64; ++i)
        EXPECT_FLOAT_EQ(o2[i], static_cast<float>(50 * ((i * 3) % 4) + 5) / 255.0f + 1.0f) << "invocation " << i;
}

// ------------------------------------------------------------------------------------------
// f32 -> f16 conversions round to a neighbouring binary16 value, also straight back to f32.

TEST_F(TextureExec, HalfConversionsRound) {
    NEED_DEVICE();
    if (!ctx().f16) GTEST_SKIP() << "the driver has no f16";
    // Converts each input as a scalar and again as part of a vector, because the two may be
    // translated differently. Going straight back to f32 would return the unrounded input if the
    // pair of conversions were dropped.
    const char* src = R"(
enable f16;
@group(0) @binding(0) var<storage, read_write> o: array<f32, 8>;
@group(0) @binding(1) var<storage, read> x: array<f32, 4>;
@compute @workgroup_size(1) fn main() {
    for (var k = 0u; k < 4u; k++) {
        let h = f16(x[k]);
        o[k] = f32(h);
        o[4u + k] = f32(vec2<f16>(vec2(x[k])).y);
    }
})";
    // Above 1 the f16 values are 1 / 1024 apart, so the first two inputs lie exactly halfway
    // between neighbours. The other two lie between neighbours without being halfway.
    std::vector<float> in = {1.0f + 0.5f / 1024, 1.0f + 1.5f / 1024, 0.1f, 3.14159265f};
    gpu::Buffer xb = ctx().device.create_buffer(
        {.label = "x", .size = 16, .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst});
    ctx().queue.write_buffer(xb, 0, in.data(), 16);
    std::string err;
    auto out = as<float>(compute(src, {{.binding = 1, .buffer = xb}}, 8, err));
    ASSERT_EQ(err, "");
    // Ties go to the even neighbour: the first input goes down to 1 and the second up to 1 + 2 /
    // 1024. The value 0.1 becomes 1638 / 16384, and the last input becomes 1608 / 512.
    const float want[4] = {1.0f, 1.0f + 2.0f / 1024, 0.0999755859375f, 3.140625f};
    for (int k = 0; k < 4; ++k) {
        // Exact comparison is right here because f32 represents every f16 value without loss.
        EXPECT_EQ(out[k], want[k]) << "f16(" << in[k] << ")";
        EXPECT_EQ(out[4 + k], want[k]) << "vec2<f16>(" << in[k] << ")";
    }
}

}  // namespace
