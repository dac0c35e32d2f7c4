// The post chain's passes on the software driver at 64 x 64: compose against its sum, the luma
// cap and the height fog; exposure seeding and stability; TAA bootstrap, convergence and
// off-screen history; the tail's identities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>

#include "base/half_float.hpp"
#include "engine/renderer/core/frame_view.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/post/postfx_chain.hpp"
#include "engine/renderer/post/temporal_reactive.hpp"
#include "engine/renderer/post/volumetric_fog.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

using namespace shader_test;
using gpu::TextureFormat;
using gpu::TextureUsage;

// Side of the square images, 64 pixels. An Image is row-major, so pixel (x, y) sits at y * kSize +
// x and index 777 is x = 9, y = 12. Tests index pixels directly, so a change here moves what their
// fixed indices and columns point at.
constexpr uint32_t kSize = 64;
using Px = std::array<float, 4>;
using Image = std::vector<Px>;

// One usage set lets the same texture be sampled as an input, rendered into as an output and
// copied back for read(). An image the tests read back cannot do without CopySrc.
const TextureUsage kRt = TextureUsage::TextureBinding | TextureUsage::RenderAttachment | TextureUsage::CopySrc;

// Supplies textures, samplers and readback to the tests. GoogleTest builds a new fixture object
// for each test, so the profiler and the lazily made depth pipeline live for one test and are
// shared by its calls.
class PostChainGpu : public ShaderGpuTest {
protected:
    // Uploads float pixels as half floats. The image must hold exactly w * h pixels, since the
    // byte count comes from the image and the extent from the arguments. The texture holds rounded
    // values, so an expectation of exact equality has to start from an image that went through
    // halfed().
    gpu::Texture rgba16(const Image& img, const char* label = "post_test_image", uint32_t w = kSize,
                        uint32_t h = kSize) {
        std::vector<uint16_t> half;
        for (const Px& p : img)
            for (float c : p) half.push_back(f32_to_f16(c));
        // The size is in bytes at two per half: a 64 x 64 image is 4096 * 4 * 2 = 32768 bytes.
        return device().create_texture_with_data(
            device().queue(), {.label = label, .size = {w, h, 1}, .format = TextureFormat::Rgba16Float, .usage = kRt},
            half.data(), half.size() * 2);
    }
    // Uploads nothing into the texture. The passes write it before it is read, except in the
    // exposure test, where the first frame reads a fresh target and counts on finding zero there.
    gpu::Texture target(TextureFormat f = TextureFormat::Rgba16Float, uint32_t w = kSize, uint32_t h = kSize,
                        const char* label = "post_test_target") {
        return device().create_texture({.label = label, .size = {w, h, 1}, .format = f, .usage = kRt});
    }
    // Copies a half-float texture back as floats. With fewer than four channels the rest of each
    // Px stays 0, because the vector value-initialises its elements; a 1 x 1 Rg16Float texture
    // gives one pixel {r, g, 0, 0}.
    Image read(const gpu::Texture& t, uint32_t channels = 4) {
        const std::vector<uint8_t> raw = read_texture(t, channels * 2);
        Image out(raw.size() / (channels * 2));
        for (size_t i = 0; i < out.size(); ++i)
            for (uint32_t c = 0; c < channels; ++c) {
                uint16_t h;
                // The bytes are copied out rather than read through a cast pointer, which would
                // break the aliasing rules.
                std::memcpy(&h, raw.data() + (i * channels + c) * 2, 2);
                out[i][c] = f16_to_f32(h);
            }
        return out;
    }
    // A depth target filled from a per-pixel function, drawn through frag_depth.
    gpu::Texture depth(const std::function<float(uint32_t, uint32_t)>& f) {
        // Values go up as an R32Float texture and a draw copies them into the depth texture,
        // because WebGPU does not let a buffer be copied into Depth32Float. f is called once per
        // pixel with y growing downwards, the same order as an Image.
        const gpu::Device& d = device();
        std::vector<float> values(kSize * kSize);
        for (uint32_t y = 0; y < kSize; ++y)
            for (uint32_t x = 0; x < kSize; ++x) values[y * kSize + x] = f(x, y);
        gpu::Texture src = d.create_texture_with_data(d.queue(),
                                                      {.label = "depth_values",
                                                       .size = {kSize, kSize, 1},
                                                       .format = TextureFormat::R32Float,
                                                       .usage = TextureUsage::TextureBinding},
                                                      values.data(), values.size() * 4);
        gpu::Texture out = d.create_texture({.label = "depth_texture",
                                             .size = {kSize, kSize, 1},
                                             .format = TextureFormat::Depth32Float,
                                             .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment});
        // The pipeline is made on the first call and reused by later calls in the same test. The
        // layout is set in the same block, so testing the pipeline alone is enough.
        if (!depth_writer_) {
            // Vertices 0, 1 and 2 land at (-1, -1), (3, -1) and (-1, 3), one triangle that covers
            // the whole target. The fragment position is a pixel centre, so (10.5, 20.5) truncates
            // to texel (10, 20) and each value reaches its own pixel unfiltered.
            gpu::ShaderModule m = d.create_shader_module({.label = "depth_writer", .code = R"(
@group(0) @binding(0) var values: texture_2d<f32>;
@vertex fn vs_main(@builtin(vertex_index) id: u32) -> @builtin(position) vec4<f32> {
    return vec4<f32>(f32((id & 1u) * 4u) - 1.0, f32((id >> 1u) * 4u) - 1.0, 0.0, 1.0);
}
struct DepthOut { @builtin(frag_depth) depth: f32 };
@fragment fn fs_main(@builtin(position) p: vec4<f32>) -> DepthOut {
    return DepthOut(textureLoad(values, vec2<i32>(p.xy), 0).r);
}
)"});
            // R32Float is not filterable in core WebGPU, so the layout has to declare the texture
            // unfilterable. The shader uses textureLoad and needs no sampler binding.
            depth_layout_ = d.create_bind_group_layout(
                {.label = "depth_writer_layout",
                 .entries = {{.binding = 0,
                              .visibility = gpu::ShaderStage::Fragment,
                              .texture = {.sample_type = gpu::TextureSampleType::UnfilterableFloat}}}});
            // Depth only, with no colour target. Compare Always together with a triangle over
            // every pixel makes the result independent of what the depth attachment held before.
            depth_writer_ = d.create_render_pipeline(
                {.label = "depth_writer_pipeline",
                 .layout =
                     d.create_pipeline_layout({.label = "depth_writer_pl", .bind_group_layouts = {depth_layout_}}),
                 .vertex = {.module = m, .entry_point = "vs_main"},
                 .depth_stencil = gpu::DepthStencilState{.format = TextureFormat::Depth32Float,
                                                         .depth_write_enabled = true,
                                                         .depth_compare = gpu::CompareFunction::Always},
                 .fragment = gpu::FragmentState{.module = m, .entry_point = "fs_main"}});
        }
        gpu::BindGroup g = d.create_bind_group({.label = "depth_writer_bg",
                                                .layout = depth_layout_,
                                                .entries = {{.binding = 0, .texture_view = src.create_view()}}});
        auto enc = d.create_command_encoder({.label = "depth fill"});
        gpu::RenderPassEncoder pass = enc.begin_render_pass(
            {.label = "depth fill",
             .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = out.create_view()}});
        pass.set_pipeline(depth_writer_);
        pass.set_bind_group(0, g);
        pass.draw(3, 1, 0, 0);
        pass.end();
        // Submitted at once, ahead of any pass the test records later, so those passes find the
        // depth filled.
        d.queue().submit(enc.finish());
        return out;
    }
    gpu::Sampler linear() {
        return device().create_sampler({.label = "composite_sampler",
                                        .mag_filter = gpu::FilterMode::Linear,
                                        .min_filter = gpu::FilterMode::Linear});
    }
    // Leaves the filters at the descriptor's defaults. The CPU models below read depth from the
    // nearest texel, so this sampler must not blend depths across an edge.
    gpu::Sampler point() { return device().create_sampler({.label = "post_pass_depth_sampler"}); }
    // A 4 x 4 x 4 volume with zero colour and an alpha of one in each texel. The loop starts at 3
    // and steps by 4 to touch only the alphas: 256 halves, 512 bytes.
    gpu::Texture aerial() {
        std::vector<uint16_t> texels(4 * 4 * 4 * 4, f32_to_f16(0.0f));
        for (size_t i = 3; i < texels.size(); i += 4) texels[i] = f32_to_f16(1.0f);
        return device().create_texture_with_data(device().queue(),
                                                 {.label = "aerial_perspective_lut",
                                                  .size = {4, 4, 4},
                                                  .dimension = gpu::TextureDimension::D3,
                                                  .format = TextureFormat::Rgba16Float,
                                                  .usage = TextureUsage::TextureBinding},
                                                 texels.data(), texels.size() * 2);
    }
    // Runs record on a new encoder and submits it inside one validation scope, so errors from
    // recording and from submission both fail the test with their text. The check is an EXPECT, so
    // the caller carries on to its readback even after an error.
    template <typename F>
    void submit(F&& record) {
        auto enc = device().create_command_encoder({.label = "post chain test"});
        const std::string err = validation_error([&] {
            record(enc);
            device().queue().submit(enc.finish());
        });
        EXPECT_EQ(err, "");
    }

    Profiler profiler;
    // Empty until the first depth() call, which fills this and the layout below.
    gpu::RenderPipeline depth_writer_;
    gpu::BindGroupLayout depth_layout_;
};

// The value a half-float texture would hold for v. Applying it twice changes nothing more, which
// is what lets expectations be compared exactly with uploaded images.
float h16(float v) { return f16_to_f32(f32_to_f16(v)); }

// Values as the half-float textures hold them.
Image halfed(Image img) {
    for (Px& p : img)
        for (float& c : p) c = h16(c);
    return img;
}

// A busy image: no two neighbours alike.
Image pattern(float scale, float offset) {
    Image img(kSize * kSize);
    // Each channel steps by its own stride and modulus, so red reaches 10, green 6 and blue 4
    // times scale, plus offset. For pattern(0.5, 0.1) pixel (1, 0) is 0.5 * 7 + 0.1 = 3.6 in red,
    // 0.6 in green and 1.6 in blue.
    for (uint32_t y = 0; y < kSize; ++y)
        for (uint32_t x = 0; x < kSize; ++x)
            img[y * kSize + x] = {scale * float((x * 7 + y * 3) % 11) + offset, scale * float((x + y * 5) % 7) + offset,
                                  scale * float((x * 3 + y) % 5) + offset, 1.0f};
    return halfed(img);
}

// A smooth image: gentle ramps and a soft bump.
Image smooth(float offset) {
    Image img(kSize * kSize);
    for (uint32_t y = 0; y < kSize; ++y)
        for (uint32_t x = 0; x < kSize; ++x) {
            const float dx = float(x) - 20.0f, dy = float(y) - 30.0f;
            // The offset shifts red and blue only. Two smooth images with different offsets agree
            // in green and alpha, so a test for leftover history has to look at red or blue. Blue
            // falls to about 0.3 at the last row with no offset and stays positive.
            img[y * kSize + x] = {0.2f + 0.01f * float(x) + offset,
                                  0.5f + 0.3f * std::exp(-(dx * dx + dy * dy) / 200.0f),
                                  0.8f - 0.008f * float(y) + offset, 1.0f};
        }
    return halfed(img);
}

TEST_F(PostChainGpu, ShadersTranslate) {
    // The spelled-out std::pair gives the list its element type and the braced entries convert to
    // it. translate_all returns the error text, so an empty string means success and the label
    // tells which shader failed.
    for (const auto& [text, label] : {std::pair{scene_compose_shader_text(), "scene_compose_shader"},
                                      {exposure_shader_text(), "exposure_shader"},
                                      {upscale_shader_text(), "upscale_shader"},
                                      {dof_shader_text(), "dof_shader"},
                                      {motion_blur_shader_text(), "motion_blur_shader"},
                                      {sss_shader_text(), "sss_shader"},
                                      {cas_shader_text(), "cas_shader"},
                                      {taa_shader_text(), "taa_shader"}})
        EXPECT_EQ(translate_all(text, label), "") << label;
}

// Keeps together what one compose test needs between record calls. The pipelines are made in the
// constructor; the textures start empty and the test assigns them.
struct ComposeRig {
    explicit ComposeRig(const gpu::Device& d) : pipelines(post_chain_pipelines_create(d)) {}
    PostChainPipelines pipelines;
    // Holds the cached bind groups and the counters of how often they were built, which the tests
    // read to see whether a group was reused.
    PostChainBindGroups groups;
    gpu::Texture hdr, ssr, ssgi, glow, albedo, depth, aerial, out;
};

TEST_F(PostChainGpu, ComposeWithFogOffIsTheSumCapsLumaAndFlushesNonFinite) {
    ComposeRig rig(device());
    Image hdr = pattern(0.5f, 0.1f), ssr = pattern(0.1f, 0.0f), ssgi = pattern(0.2f, 0.05f), glow = pattern(3.0f, 0.0f);
    Image albedo = pattern(0.1f, 0.2f);
    // A value other than 0 or 1, so the output alpha can be recognised as the albedo's alpha and
    // not a constant.
    for (Px& p : albedo) p[3] = 0.25f;
    // Apart from each other: a filtered read of a neighbour weighs a NaN by 0, which is NaN.
    hdr[5] = {100.0f, 100.0f, 100.0f, 1.0f};  // luma 100
    hdr[1000] = {NAN, 1.0f, 1.0f, 1.0f};
    hdr[2000] = {INFINITY, 1.0f, 1.0f, 1.0f};
    // The other inputs are cleared at these three pixels, so the capped and flushed results come
    // from the hdr value alone and can be checked against plain numbers.
    for (int i : {5, 1000, 2000}) ssr[i] = ssgi[i] = glow[i] = {0, 0, 0, 0};
    rig.hdr = rgba16(hdr, "hdr_rt");
    rig.ssr = rgba16(ssr, "ssr_rt");
    rig.ssgi = rgba16(ssgi, "ssgi_rt");
    rig.glow = rgba16(glow, "glow_mip_tex");
    rig.albedo = rgba16(albedo, "albedo_rt");
    // Depth 1 everywhere marks the whole frame as sky. Fog is left off, so the expected value is
    // the bare sum.
    rig.depth = depth([](uint32_t, uint32_t) { return 1.0f; });
    rig.aerial = aerial();
    rig.out = target(TextureFormat::Rgba16Float, kSize, kSize, "composed_rt");
    ComposeSettings s;
    s.ssgi_on = true;
    s.ssr_on = true;
    const auto params = scene_compose_params_bytes(s, mat4_identity(), {});
    // Both record calls below get these same views. That is what makes the second call a fair test
    // of the cached group.
    const ComposeInputs in{.hdr = rig.hdr.create_view(),
                           .ssr = rig.ssr.create_view(),
                           .ssgi = rig.ssgi.create_view(),
                           .glow = rig.glow.create_view(),
                           .albedo = rig.albedo.create_view(),
                           .depth = rig.depth.create_view(),
                           .aerial = rig.aerial.create_view(),
                           .sampler = linear(),
                           .depth_sampler = point(),
                           .aerial_sampler = linear()};
    submit([&](gpu::CommandEncoder& enc) {
        scene_compose_record(rig.pipelines, rig.groups, device(), device().queue(), enc, profiler, params, 0, in,
                             rig.out.create_view());
    });
    const Image out = read(rig.out);
    auto h = [](float v) { return f16_to_f32(f32_to_f16(v)); };
    for (uint32_t i : {0u, 9u, 130u, 777u, 2060u, 4095u}) {
        for (int c = 0; c < 3; ++c) {
            // SSGI is light that still has to be multiplied by the albedo, while SSR is added as
            // it is and the glow is weighted by 0.04. Pixel 0 has hdr 0.1, ssgi 0.05, albedo 0.2
            // and nothing else, so it wants 0.1 + 0.05 * 0.2 = 0.11.
            const float want = h(hdr[i][c]) + h(ssr[i][c]) + h(ssgi[i][c]) * h(albedo[i][c]) + h(glow[i][c]) * 0.04f;
            // Mostly relative, because the step of a half float grows with the value; the small
            // absolute part covers results near zero.
            EXPECT_NEAR(out[i][c], want, std::abs(want) * 2e-3f + 1e-4f) << "pixel " << i << " channel " << c;
        }
        EXPECT_EQ(out[i][3], 0.25f);  // the indirect weight
    }
    // The luma weights add up to 1, so a grey of 100 has luma 100 and is scaled to the cap of 50
    // in every channel.
    EXPECT_NEAR(out[5][0], 50.0f, 0.05f);
    EXPECT_NEAR(out[5][0] * 0.2126f + out[5][1] * 0.7152f + out[5][2] * 0.0722f, 50.0f, 0.05f);
    EXPECT_EQ(out[1000][0], 0.0f);
    // Flushing works per channel: red was NaN and becomes 0, while green of the same pixel keeps
    // its 1.
    EXPECT_EQ(out[1000][1], 1.0f);
    EXPECT_EQ(out[2000][0], 0.0f);
    EXPECT_EQ(rig.groups.compose_builds, 1u);
    // The cached group is reused; with the weight unread the GI still takes the albedo.
    s.indirect_weight = false;
    const auto unweighted = scene_compose_params_bytes(s, mat4_identity(), {});
    submit([&](gpu::CommandEncoder& enc) {
        scene_compose_record(rig.pipelines, rig.groups, device(), device().queue(), enc, profiler, unweighted, 0, in,
                             rig.out.create_view());
    });
    EXPECT_EQ(rig.groups.compose_builds, 1u);
    const Image gi = read(rig.out);
    // Only colour is compared. Alpha carried the indirect weight, which is now switched off, so it
    // is left out.
    for (uint32_t i : {0u, 130u, 4095u})
        for (int c = 0; c < 3; ++c) EXPECT_EQ(gi[i][c], out[i][c]) << "pixel " << i << " channel " << c;
}

// Checks the fog by its bounds and order rather than by an exact formula: sky unchanged, geometry
// between scene and fog colour, far rows fogged more than near ones.
TEST_F(PostChainGpu, HeightFogDimsGeometryAndLeavesTheSkyAlone) {
    ComposeRig rig(device());
    // The scene is 1.0 throughout and the other colour inputs are black, so any departure from 1.0
    // in the output is the fog's doing.
    const Image grey(kSize * kSize, Px{1.0f, 1.0f, 1.0f, 0.0f}), zero(kSize * kSize, Px{});
    rig.hdr = rgba16(grey);
    rig.ssr = rig.ssgi = rig.glow = rig.albedo = rgba16(zero);
    // Left half geometry at increasing depth, right half sky.
    rig.depth = depth([](uint32_t x, uint32_t y) { return x < kSize / 2 ? 0.90f + 0.0015f * float(y) : 1.0f; });
    rig.aerial = aerial();
    rig.out = target();
    const Mat4 view = mat_look_at({0, 1, 0}, {0, 1, -1}, {0, 1, 0});
    const Mat4 proj = mat_perspective(1.2f, 1.0f, 0.1f, 200.0f);
    ComposeSettings s;
    s.fog_density = 0.05f;
    s.fog_color = {0.2f, 0.2f, 0.2f};
    // The inverse of proj * view takes a pixel's device position and depth back to world space.
    // The product must be in this order and use the same camera as the depth values.
    const auto params = scene_compose_params_bytes(s, mat4_inverse(mat4_mul(proj, view)), {});
    submit([&](gpu::CommandEncoder& enc) {
        scene_compose_record(rig.pipelines, rig.groups, device(), device().queue(), enc, profiler, params, 0,
                             {.hdr = rig.hdr.create_view(),
                              .ssr = rig.ssr.create_view(),
                              .ssgi = rig.ssgi.create_view(),
                              .glow = rig.glow.create_view(),
                              .albedo = rig.albedo.create_view(),
                              .depth = rig.depth.create_view(),
                              .aerial = rig.aerial.create_view(),
                              .sampler = linear(),
                              .depth_sampler = point(),
                              .aerial_sampler = linear()},
                             rig.out.create_view());
    });
    const Image out = read(rig.out);
    // Column 50 lies in the sky half and column 10 in the geometry half. Fog mixes the scene's 1.0
    // with the fog's 0.2, so a fogged pixel must end up strictly between the two.
    for (uint32_t y = 0; y < kSize; y += 9) {
        EXPECT_EQ(out[y * kSize + 50][0], 1.0f) << y;    // sky untouched
        EXPECT_LT(out[y * kSize + 10][0], 0.999f) << y;  // fogged towards the darker fog colour
        EXPECT_GT(out[y * kSize + 10][0], 0.2f) << y;
    }
    // Farther geometry is fogged more.
    EXPECT_LT(out[60 * kSize + 10][0], out[2 * kSize + 10][0]);
}

// Runs the froxel fog over a white image whose rows lie at known distances and compares row
// averages, so it pins the trend with depth without copying the shader's integration.
TEST_F(PostChainGpu, FroxelFogDarkensWithDepthAndGivesTheSkyTheWholeColumn) {
    const gpu::Device& d = device();
    // Only has to exist as a depth array that the fog can bind; the test draws nothing into it.
    gpu::Texture cascades = d.create_texture({.label = "shadow_depth_cascades",
                                              .size = {4, 4, 3},
                                              .format = TextureFormat::Depth32Float,
                                              .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment});
    gpu::Sampler comparison = d.create_sampler({.label = "shadow_comparison_sampler",
                                                .mag_filter = gpu::FilterMode::Linear,
                                                .min_filter = gpu::FilterMode::Linear,
                                                .compare = gpu::CompareFunction::LessEqual});
    for (const char* body : {"scatter", "integrate", "apply"})
        EXPECT_EQ(translate_all(fog_shader_text(body), std::string("vfog_") + body), "") << body;
    FogResources fog;
    // Creation runs inside a validation scope, so a layout that does not match its shader is
    // reported here and not at the first dispatch.
    EXPECT_EQ(validation_error([&] {
                  fog = fog_resources_create(d, cascades.create_view({.dimension = gpu::TextureViewDimension::D2Array}),
                                             comparison);
              }),
              "");
    FogSettings s;
    s.enabled = true;
    s.density = 0.05f;
    s.height_reference = 100.0f;  // the whole view below it: uniform density
    // With no ambient light and a default light selection the test counts on the fog only taking
    // light away. Otherwise the rows need not darken in order.
    s.ambient = {0.0f, 0.0f, 0.0f};
    FogFrame f;
    f.view = mat_look_at({0, 1, 0}, {0, 1, -1}, {0, 1, 0});
    f.proj = mat_perspective(1.0f, 1.0f, 0.1f, 200.0f);
    // Everything below measures fog, so the test stops here if these settings would not run it.
    ASSERT_TRUE(fog_runs(s, f.proj, false));
    // Rows 0..55: geometry at a view depth of 1 + y metres; rows 56..63: sky.
    const Mat4 P = f.proj;
    gpu::Texture depth_tex = depth([&](uint32_t, uint32_t y) {
        if (y >= 56) return 1.0f;
        const float D = 1.0f + float(y);
        // The projection applied to a point at view z = -D: P[10] * -D + P[14] is its clip z and D
        // its clip w. Taking the entries from f.proj keeps the depth texture in step with the
        // matrix the fog gets.
        return (P[10] * -D + P[14]) / D;
    });
    // White, so a row's average is the share of light that got through. The alpha of 0.5 shows at
    // the end whether the pass writes alpha.
    gpu::Texture composed = rgba16(Image(kSize * kSize, Px{1.0f, 1.0f, 1.0f, 0.5f}), "composed_rt");
    const auto bytes = fog_params_bytes(s, FogRuntime{}, f, 0.0f, FogLightSelection{});
    // The fog is applied on top of composed itself, so that texture is both the input image and
    // the result read back.
    submit([&](gpu::CommandEncoder& enc) {
        fog_record(fog, d, d.queue(), enc, profiler, bytes, 0, depth_tex.create_view(), composed.create_view());
    });
    const Image out = read(composed);
    // The average over a row keeps differences between columns from deciding the comparisons.
    auto row = [&](uint32_t y) {
        double sum = 0;
        for (uint32_t x = 0; x < kSize; ++x) sum += out[y * kSize + x][0];
        return sum / kSize;
    };
    double previous = 1.0;
    // Rows 0, 8 and on to 48 lie 1, 9 and up to 49 metres away, and each must be darker than the
    // one before. If light falls as exp(-density * distance), a metre leaves 0.95 and 49 metres
    // 0.09, which fits the limits of 0.9 and 0.1 below.
    for (uint32_t y = 0; y <= 48; y += 8) {
        const double r = row(y);
        EXPECT_LT(r, previous) << "row " << y;
        previous = r;
    }
    EXPECT_GT(row(0), 0.9);       // a metre of fog barely dims
    EXPECT_LT(row(60), row(48));  // the sky gets the column to the far depth
    EXPECT_LT(row(60), 0.1);
    // The stride of 97 shares no factor with the width of 64, so the samples move through the
    // columns instead of staying in one.
    for (uint32_t i = 0; i < out.size(); i += 97) EXPECT_EQ(out[i][3], 0.5f);  // destination alpha kept
}

struct ExposureRig {
    explicit ExposureRig(const gpu::Device& d) : pipelines(post_chain_pipelines_create(d)) {}
    PostChainPipelines pipelines;
    PostChainBindGroups groups;
    // Two 1 x 1 textures that swap roles each frame: one holds the previous exposure, the other
    // receives the new one. A pass cannot sample the texture it renders to.
    std::array<gpu::Texture, 2> tex;
};

TEST_F(PostChainGpu, ExposureSeedsFromGreyAndBlackAndAConvergedFrameIsBitStable) {
    ExposureRig rig(device());
    // Runs a number of frames on one image and returns both channels of the exposure after each.
    // Every run begins with fresh textures, so no adaptation leaks from one case to the next.
    auto run_frames = [&](const Image& img, int frames, bool seed_first, ExposureSettings settings = {}) {
        for (auto& t : rig.tex) t = target(TextureFormat::Rg16Float, 1, 1, "exposure_a");
        // The cached groups still refer to the textures just replaced and must go before the first
        // record.
        post_chain_bind_groups_reset(rig.groups);
        gpu::Texture src = rgba16(img);
        std::vector<std::array<float, 2>> values;
        for (int f = 0; f < frames; ++f) {
            // Frame 0 reads texture 0 and writes texture 1, frame 1 the reverse. Each frame
            // therefore reads what the frame before it wrote.
            const uint32_t h = uint32_t(f & 1), other = 1 - h;
            // The flag is false only for the first frame of a seeded run; every other frame goes
            // through the normal adapting path.
            const auto params = exposure_params(settings, !(seed_first && f == 0));
            submit([&](gpu::CommandEncoder& enc) {
                exposure_record(
                    rig.pipelines, rig.groups, device(), device().queue(), enc, profiler, params,
                    exposure_bind_group_slot(h, 0),
                    {.source = src.create_view(), .previous = rig.tex[h].create_view(), .sampler = linear()},
                    rig.tex[other].create_view());
            });
            const Image v = read(rig.tex[other], 2);
            values.push_back({v[0][0], v[0][1]});
        }
        return values;
    };
    const auto grey = run_frames(Image(kSize * kSize, Px{0.18f, 0.18f, 0.18f, 1.0f}), 1, true);
    EXPECT_NEAR(grey[0][0], 1.0f, 0.05f);
    // A seed writes the same value to both channels. Any difference would mean the first frame had
    // already begun to adapt.
    EXPECT_EQ(grey[0][0], grey[0][1]);
    const auto black = run_frames(Image(kSize * kSize, Px{}), 1, true);
    // Black would ask for an unbounded exposure; the result must be the limit of 10 exactly.
    EXPECT_EQ(black[0][0], 10.0f);
    EXPECT_EQ(black[0][1], 10.0f);
    // Non-finite input measures as black rather than spreading NaN.
    const auto bad = run_frames(Image(kSize * kSize, Px{NAN, INFINITY, NAN, 1.0f}), 1, true);
    EXPECT_EQ(bad[0][0], 10.0f);
    // A noisy static frame: after the seed the value holds frame to frame, bit for bit.
    const Image noisy = pattern(0.05f, 0.1f);
    const auto steady = run_frames(noisy, 8, true);
    // Compares from the third frame on with the second. The seed itself is left out, so one last
    // small move after it is allowed, but no drift after that.
    for (size_t f = 2; f < steady.size(); ++f) {
        EXPECT_EQ(steady[f][0], steady[1][0]) << f;
        EXPECT_EQ(steady[f][1], steady[1][1]) << f;
    }
    // A zero or negative key measures the minimum exposure, a negative rate still adapts.
    for (const float key : {0.0f, -0.18f}) {
        const auto low =
            run_frames(Image(kSize * kSize, Px{0.18f, 0.18f, 0.18f, 1.0f}), 3, true, {.key = key, .adapt_rate = -0.5f});
        // All three frames are checked, the seed included, so a negative rate must not push the
        // value away from the minimum later.
        for (const auto& v : low) EXPECT_NEAR(v[0], kExposureMin, 1e-3f) << key;
    }
    // Without a seed on the first frame the zero texel still seeds.
    const auto unseeded = run_frames(Image(kSize * kSize, Px{0.18f, 0.18f, 0.18f, 1.0f}), 1, false);
    // This run never asks for a seed, yet must give bit for bit the seeded result, as its first
    // frame finds zero in the previous texture.
    EXPECT_EQ(unseeded[0][0], grey[0][0]);
}

// Everything TAA keeps from frame to frame. targets holds views of color and provenance, so these
// have to be replaced together, which build() does.
struct TaaRig {
    explicit TaaRig(const gpu::Device& d) : pipelines(taa_pipelines_create(d)) {}
    TaaPipelines pipelines;
    TaaBindGroups groups;
    TaaState state;
    TaaTargets targets;
    std::array<gpu::Texture, 2> color, provenance;
    gpu::Texture depth, velocity;
    float scale = 1.0f;           // dynamic-resolution scale, reconstructed by the TAA
    uint32_t input_size = kSize;  // of the composed image
    std::array<float, 2> jitter{};  // the projection offset the input was drawn with, device units
};

// Adds a TAA rig to the fixture. A test calls build() once per history and then frame() for each
// step; calling build() again starts a new history, as after a resize.
class TaaGpu : public PostChainGpu {
protected:
    // vx is the horizontal velocity given to every pixel, in uv units. with_sky puts depth 1 from
    // column 40 on; without it the whole frame is geometry at depth 0.95.
    void build(TaaRig& rig, float vx = 0.0f, bool with_sky = true) {
        for (int i = 0; i < 2; ++i) {
            rig.color[i] = target(TextureFormat::Rgba16Float, kSize, kSize, i ? "taa_b" : "taa_a");
            rig.provenance[i] =
                target(TextureFormat::Rg16Float, kSize, kSize, i ? "taa_depth_history_b" : "taa_depth_history_a");
            rig.targets.color[i] = rig.color[i].create_view();
            rig.targets.provenance[i] = rig.provenance[i].create_view();
        }
        rig.targets.width = rig.targets.height = kSize;
        rig.groups = {};
        // The new targets hold no history, so the state must forget the old one too or the next
        // frame would blend with empty textures.
        taa_reset(rig.state);
        rig.depth = depth([with_sky](uint32_t x, uint32_t) { return x < 40 || !with_sky ? 0.95f : 1.0f; });
        std::vector<uint16_t> v(kSize * kSize * 2, f32_to_f16(0.0f));
        // Two halves per pixel, x then y. Only the even entries are set, so the motion is purely
        // horizontal.
        for (size_t i = 0; i < v.size(); i += 2) v[i] = f32_to_f16(vx);
        rig.velocity = device().create_texture_with_data(
            device().queue(),
            {.label = "velocity_rt", .size = {kSize, kSize, 1}, .format = TextureFormat::Rg16Float, .usage = kRt},
            v.data(), v.size() * 2);
    }
    // Draws one TAA frame and returns the image it wrote. The calls must keep this order: record
    // and submit, note the written index, end the frame, read back. The camera is the same each
    // time, so only the input, the jitter and the velocity texture bring change.
    Image frame(TaaRig& rig, const Image& input, bool fast = false, TaaReactive* reactive = nullptr,
                const gpu::Texture* coverage = nullptr, std::optional<TaaDiagnostics>* diagnostics = nullptr) {
        gpu::Texture composed = rgba16(input, "composed_rt", rig.input_size, rig.input_size);
        TaaFrameInput f;
        f.dynamic_resolution_scale = rig.scale;
        f.view = mat_look_at({0, 1, 3}, {0, 0, 0}, {0, 1, 0});
        f.proj = mat_perspective(1.0f, 1.0f, 0.1f, 100.0f);
        f.view_proj = mat4_mul(f.proj, f.view);
        f.jitter = rig.jitter;
        // Each frame reads a fresh composed texture, so the cached groups go with it.
        rig.groups = {};
        // The optional owns the coverage until recording is done, because taa_record is given a
        // pointer to it or null.
        std::optional<TaaCoverage> cov;
        if (coverage) cov = TaaCoverage{.view = coverage->create_view(), .plan_id = 1, .table_id = 1};
        submit([&](gpu::CommandEncoder& enc) {
            taa_record(rig.pipelines, rig.groups, rig.state, device(), device().queue(), enc, profiler, f, fast,
                       {.composed = composed.create_view(),
                        .depth = rig.depth.create_view(),
                        .velocity = rig.velocity.create_view(),
                        .sampler = linear(),
                        .depth_sampler = point()},
                       rig.targets, reactive, cov ? &*cov : nullptr, diagnostics);
        });
        // Taken before taa_end_frame moves the state on, since the image to read is the one just
        // written.
        const uint32_t written = rig.state.write_index;
        taa_end_frame(rig.state, f, true);
        return read(rig.color[written]);
    }
};

// The largest difference over all four channels, alpha included. Both images need the same size
// and finite values: std::max keeps the old worst when handed a NaN, which is why the non-finite
// test checks isfinite itself.
float max_difference(const Image& a, const Image& b) {
    float worst = 0.0f;
    for (size_t i = 0; i < a.size(); ++i)
        for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(a[i][c] - b[i][c]));
    return worst;
}

TEST_F(TaaGpu, TheFirstFourFramesAfterAResetAreTheCurrentFrame) {
    TaaRig rig(device());
    build(rig);
    for (int f = 0; f < 4; ++f) {
        // The input changes strongly every frame, so any share of history in the output would
        // show. The difference can be exactly zero because pattern() already returns half-float
        // values.
        const Image input = pattern(0.1f * float(f + 1), 0.05f);
        EXPECT_EQ(max_difference(frame(rig, input), input), 0.0f) << "frame " << f;
    }
    // A resize (targets rebuilt) or a camera cut resets: the next four are the current frame again.
    build(rig);
    for (int f = 0; f < 4; ++f) {
        const Image input = pattern(0.3f, 0.02f * float(f));
        EXPECT_EQ(max_difference(frame(rig, input), input), 0.0f) << "after reset, frame " << f;
    }
}

// Within the floor of a half-float history blended at weight 0.1: an update smaller than one
// step of the stored value may be dropped (conversions may round towards zero), so the output
// settles within ulp / 0.1 (plus one step) of the input.
void expect_settled(const Image& out, const Image& in, const char* what) {
    for (size_t i = 0; i < out.size(); ++i)
        for (int c = 0; c < 4; ++c) {
            // The step between neighbouring halves, which carry 10 fraction bits. For 0.5 it is
            // 2^(-1 - 10) = 0.00049, so the output may be off by 11 steps or 0.0054. The lower
            // bound keeps log2 away from zero.
            const float ulp = std::exp2(std::floor(std::log2(std::max(std::abs(in[i][c]), 6.1e-5f))) - 10.0f);
            ASSERT_LE(std::abs(out[i][c] - in[i][c]), ulp * 11.0f) << what << " pixel " << i << " channel " << c;
        }
}

TEST_F(TaaGpu, AStaticZeroVelocitySceneConvergesToItsInput) {
    const Image first = smooth(0.05f), still = smooth(0.0f);
    for (bool fast : {false, true}) {
        TaaRig rig(device());
        build(rig);
        // Four frames use up the bootstrap and leave a history that is 0.05 too bright in red and
        // blue. In the fast variant the next frame takes a tenth of the new image and stays about
        // 0.045 off, above the 0.03 asked for below.
        for (int f = 0; f < 4; ++f) frame(rig, first, fast);
        Image out = frame(rig, still, fast);
        // The fast variant blends at the steady weight at once; the full one bootstraps from no
        // confidence and takes the current frame.
        if (fast)
            EXPECT_GT(max_difference(out, still), 0.03f);
        else
            EXPECT_EQ(max_difference(out, still), 0.0f);
        // At weight 0.1 the old image's share after 100 frames is 0.9^100, about 0.00003, so what
        // remains is rounding and not unfinished convergence.
        for (int f = 0; f < 100; ++f) out = frame(rig, still, fast);
        expect_settled(out, still, fast ? "fast" : "full");
        // A converged static frame is bit-stable.
        EXPECT_EQ(max_difference(frame(rig, still, fast), out), 0.0f) << fast;
    }
}

// Largest channel error of `out` against `ramp` at the pixel centres, four pixels in from the edges.
float ramp_error(const Image& out, const std::function<Px(float, float)>& ramp) {
    float worst = 0.0f;
    // The outermost four pixels are skipped, as filter taps there are clamped to the edge and bend
    // a ramp.
    for (uint32_t y = 4; y < kSize - 4; ++y)
        for (uint32_t x = 4; x < kSize - 4; ++x) {
            const Px want = ramp((float(x) + 0.5f) / float(kSize), (float(y) + 0.5f) / float(kSize));
            for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(out[y * kSize + x][c] - want[c]));
        }
    return worst;
}

TEST_F(TaaGpu, AReducedScaleFrameReconstructsASmoothImage) {
    TaaRig rig(device());
    build(rig);
    // The TAA reads a 32 x 32 image and writes 64 x 64. input_size has to follow the scale,
    // because frame() takes the texture's extent from it.
    rig.scale = 0.5f;
    rig.input_size = kSize / 2;
    // A linear ramp in uv, sampled at the input's texel centres.
    auto ramp = [](float u, float v) { return Px{0.2f + 0.5f * u, 0.6f - 0.3f * v, 0.4f + 0.2f * u - 0.1f * v, 1.0f}; };
    Image input(rig.input_size * rig.input_size);
    for (uint32_t y = 0; y < rig.input_size; ++y)
        for (uint32_t x = 0; x < rig.input_size; ++x)
            input[y * rig.input_size + x] =
                ramp((float(x) + 0.5f) / float(rig.input_size), (float(y) + 0.5f) / float(rig.input_size));
    input = halfed(input);
    Image out;
    // Well past the four bootstrap frames, so errors that the accumulation feeds back have time to
    // build up and be seen.
    for (int f = 0; f < 24; ++f) out = frame(rig, input);
    // Red is the steepest channel at 0.5 per uv. A lean of 0.2 input texels is thus 0.2 / 32 * 0.5
    // = 0.003, the figure used below.
    const float worst = ramp_error(out, ramp);
    // Without jitter the Lanczos kernel leans up to 0.2 input texels (0.003 here) towards the
    // nearer texel, and the residual re-added each frame settles at about four times that (0.011);
    // swapped edge taps or a misplaced merged tap give 0.019 and more.
    EXPECT_LT(worst, 0.012f);
    std::printf("reduced-scale reconstruction: largest error %.5f\n", worst);
}

TEST_F(TaaGpu, AJitteredReducedScaleRampSettlesOnTheRamp) {
    TaaRig rig(device());
    build(rig);
    rig.scale = 0.5f;
    rig.input_size = kSize / 2;
    auto ramp = [](float u, float v) { return Px{0.2f + 0.5f * u, 0.6f - 0.3f * v, 0.4f + 0.2f * u - 0.1f * v, 1.0f}; };
    const float n = float(rig.input_size);
    Image out;
    // The error after 32 frames, kept so that both it and the one after 64 can be bounded. A slow
    // drift would pass the first check and fail the second.
    float at_32 = 0.0f;
    for (uint32_t f = 0; f < 64; ++f) {
        // The jitter moves the image by its offset: a texel centre shows the ramp that far back.
        const std::array<float, 2> j = halton_jitter(f);
        // Converts an offset in input pixels to device units: the frame is 2 units wide over n
        // pixels and y points the other way. An offset of 0.25 pixels at n = 32 gives 0.0156 in x
        // and -0.0156 in y.
        rig.jitter = {2.0f * j[0] / n, -2.0f * j[1] / n};
        Image input(rig.input_size * rig.input_size);
        for (uint32_t y = 0; y < rig.input_size; ++y)
            for (uint32_t x = 0; x < rig.input_size; ++x)
                input[y * rig.input_size + x] = ramp((float(x) + 0.5f - j[0]) / n, (float(y) + 0.5f - j[1]) / n);
        out = frame(rig, halfed(input));
        if (f == 31) at_32 = ramp_error(out, ramp);
    }
    // Unjittered the frame leans by up to 0.011 (above); jittered and unjittered by the TAA it
    // settles on the ramp and stays there (the opposite unjitter sign gives 0.0062, a residual
    // re-added every frame 0.0063).
    const float worst = ramp_error(out, ramp);
    EXPECT_LT(at_32, 0.004f);
    EXPECT_LT(worst, 0.004f);
    std::printf("jittered reduced-scale reconstruction: largest error %.5f\n", worst);
}

TEST_F(TaaGpu, ReactiveCoverageRefusesTheHistoryWhereItCovers) {
    TaaRig rig(device());
    build(rig);
    // Lives across the frames, because it keeps its pipeline and counts its builds; a new one each
    // frame would make the counters below meaningless.
    TaaReactive reactive;
    std::vector<uint8_t> mask(kSize * kSize, 0);
    for (uint32_t y = 0; y < kSize; ++y)
        for (uint32_t x = 0; x < 20; ++x) mask[y * kSize + x] = 255;  // the left part is glass
    gpu::Texture coverage = device().create_texture_with_data(device().queue(),
                                                              {.label = "transparency-reactive",
                                                               .size = {kSize, kSize, 1},
                                                               .format = TextureFormat::R8Unorm,
                                                               .usage = TextureUsage::TextureBinding},
                                                              mask.data(), mask.size());
    const Image a = smooth(0.0f), b = smooth(0.05f);
    // Builds a settled history of a under constant coverage; the single frame of b that follows
    // then shows where the history is still used.
    for (int f = 0; f < 24; ++f) frame(rig, a, false, &reactive, &coverage);
    const Image out = frame(rig, b, false, &reactive, &coverage);
    EXPECT_EQ(reactive.pipeline_builds, 1u);
    EXPECT_EQ(reactive.bind_group_builds, 25u);  // each frame brings a new coverage view here
    // Column 5 is under the mask and must equal b exactly. Column 30 is uncovered geometry and
    // must still lag behind; red is checked there because the offset between a and b changes it.
    for (uint32_t y = 0; y < kSize; y += 7) {
        for (int c = 0; c < 3; ++c) EXPECT_EQ(out[y * kSize + 5][c], b[y * kSize + 5][c]) << y;  // current only
        EXPECT_GT(std::abs(out[y * kSize + 30][0] - b[y * kSize + 30][0]), 0.004f) << y;         // history kept
    }
}

TEST_F(TaaGpu, OffScreenHistoryUsesTheCurrentFrameAndNonFiniteInputIsBlack) {
    TaaRig rig(device());
    build(rig, 2.0f, false);  // every previous uv lands outside the frame
    // These frames pass the bootstrap, so it is the off-screen test and not the seed that makes
    // the next frame equal its input.
    for (int f = 0; f < 4; ++f) frame(rig, pattern(0.5f, 0.0f));
    const Image input = pattern(0.1f, 0.3f);
    EXPECT_EQ(max_difference(frame(rig, input), input), 0.0f);
    Image bad = input;
    bad[100] = {NAN, NAN, NAN, NAN};
    bad[101] = {INFINITY, 1.0f, 1.0f, 1.0f};
    // The history is still off screen, so this output depends on the bad input alone and cannot be
    // rescued by older good values.
    const Image out = frame(rig, bad);
    for (int i : {100, 101})
        for (int c = 0; c < 4; ++c) EXPECT_TRUE(std::isfinite(out[i][c])) << i << " " << c;
    EXPECT_EQ(out[100][0], 0.0f);
}

using Rgba8 = std::array<uint8_t, 4>;

// The reason colours of the diagnostics as rgba8 texels.
constexpr Rgba8 kSeedGrey = {64, 64, 64, 255};
constexpr Rgba8 kOffScreen = {255, 13, 5, 255};
constexpr Rgba8 kReactive = {0, 230, 255, 255};
constexpr Rgba8 kKeep = {13, 166, 26, 255};

// Expects tightly packed rgba8 rows of kSize texels, so it suits only 64-wide textures. Texel (10,
// 10) starts at byte (10 * 64 + 10) * 4 = 2600.
Rgba8 texel8(const std::vector<uint8_t>& raw, uint32_t x, uint32_t y) {
    const size_t i = (size_t(y) * kSize + x) * 4;
    return {raw[i], raw[i + 1], raw[i + 2], raw[i + 3]};
}

TEST_F(TaaGpu, DiagnosticsShowTheSeedAfterAResizeAndTheOffScreenHistory) {
    TaaRig rig(device());
    build(rig);
    // Empty at first; the first record fills it and later frames reuse it. It is kept across the
    // rebuilds below on purpose, so they also test that old diagnostics are drawn over.
    std::optional<TaaDiagnostics> diag;
    const Image input = smooth(0.0f);
    // Texture 0 holds the reason view: one flat colour per pixel that tells why the history was
    // used or refused.
    auto reasons = [&] { return read_texture(diag->textures[0], 4); };
    for (int f = 0; f < 4; ++f) {
        frame(rig, input, false, nullptr, nullptr, &diag);
        const auto raw = reasons();
        for (uint32_t y = 0; y < kSize; y += 9)
            for (uint32_t x = 0; x < kSize; x += 9)
                ASSERT_EQ(texel8(raw, x, y), kSeedGrey) << f << " " << x << "," << y;
    }
    frame(rig, input, false, nullptr, nullptr, &diag);  // steady weight, the history agrees
    EXPECT_EQ(texel8(reasons(), 10, 10), kKeep);
    EXPECT_EQ(texel8(reasons(), 50, 10), kKeep);  // sky
    ASSERT_EQ(diag->width, kSize);
    for (size_t i = 0; i < diag->textures.size(); ++i) EXPECT_EQ(diag->textures[i].width(), kSize) << i;

    // Targets rebuilt (a resize): the seed again.
    build(rig);
    frame(rig, input, false, nullptr, nullptr, &diag);
    EXPECT_EQ(texel8(reasons(), 10, 10), kSeedGrey);

    // Every previous uv off screen once the weight is steady.
    build(rig, 2.0f, false);
    // Four frames for the seed and a fifth at steady weight. Stopping at four would show the seed
    // colour and never reach the off-screen reason.
    for (int f = 0; f < 5; ++f) frame(rig, input, false, nullptr, nullptr, &diag);
    const auto raw = reasons();
    for (uint32_t y = 0; y < kSize; y += 9)
        for (uint32_t x = 0; x < kSize; x += 9) ASSERT_EQ(texel8(raw, x, y), kOffScreen) << x << "," << y;
    // The reprojected-uv view flags it out of bounds (blue = 0).
    EXPECT_EQ(texel8(read_texture(diag->textures[2], 4), 20, 20)[2], 0);

    // Another target size makes the record again.
    rig.targets.width = 32;
    frame(rig, input, false, nullptr, nullptr, &diag);
    // Only the width in the targets was changed, so this shows that the diagnostics take their
    // size from there and are made again when it differs.
    EXPECT_EQ(diag->width, 32u);
    EXPECT_EQ(diag->textures[0].width(), 32u);
}

TEST_F(TaaGpu, ReactiveDiagnosticsShowTheCoverage) {
    TaaRig rig(device());
    build(rig);
    TaaReactive reactive;
    std::vector<uint8_t> mask(kSize * kSize, 0);
    for (uint32_t y = 0; y < kSize; ++y)
        for (uint32_t x = 0; x < 20; ++x) mask[y * kSize + x] = 255;
    gpu::Texture coverage = device().create_texture_with_data(device().queue(),
                                                              {.label = "transparency-reactive",
                                                               .size = {kSize, kSize, 1},
                                                               .format = TextureFormat::R8Unorm,
                                                               .usage = TextureUsage::TextureBinding},
                                                              mask.data(), mask.size());
    std::optional<TaaDiagnostics> diag;
    // Four seed frames and two more. By the last one the coverage of the frame before is also in
    // place, which the combined view below depends on.
    for (int f = 0; f < 6; ++f) frame(rig, smooth(0.0f), false, &reactive, &coverage, &diag);
    ASSERT_TRUE(diag->reactive_pipelines[0] && diag->reactive_pipelines[1]);
    const auto reasons = read_texture(diag->textures[0], 4);
    // Column 5 lies under the mask and column 30 outside it, both on geometry, so the coverage
    // alone explains the different reasons.
    EXPECT_EQ(texel8(reasons, 5, 30), kReactive);
    EXPECT_EQ(texel8(reasons, 30, 30), kKeep);
    // Group 1's reactive view: current, prior and combined coverage.
    const Rgba8 covered = texel8(read_texture(diag->textures[4], 4), 5, 30);
    // The mask never changed, so the current, the prior and the combined coverage are all full
    // here.
    EXPECT_EQ(covered[0], 255);
    EXPECT_EQ(covered[1], 255);
    EXPECT_EQ(covered[2], 255);
    EXPECT_EQ(texel8(read_texture(diag->textures[4], 4), 30, 30)[0], 0);
}

// Inputs and output for one tail effect at a time; the tests swap src between runs.
struct TailRig {
    explicit TailRig(const gpu::Device& d) : pipelines(post_chain_pipelines_create(d)) {}
    PostChainPipelines pipelines;
    PostChainBindGroups groups;
    gpu::Texture src, depth, velocity, out;
};

// Each effect gets settings or an input under which it must change nothing, and depth of field and
// subsurface blur also get a case where they must. A pass that merely copies its source would fail
// the latter.
TEST_F(PostChainGpu, TailIdentities) {
    TailRig rig(device());
    const Image input = pattern(0.3f, 0.05f);
    rig.src = rgba16(input);
    // The left half is geometry and the right half sky at depth 1, the part the subsurface blur
    // has to leave untouched.
    rig.depth = depth([](uint32_t x, uint32_t y) { return x < 32 ? 0.97f + 0.0002f * float(y) : 1.0f; });
    const Image zero_velocity(kSize * kSize, Px{});
    rig.velocity = rgba16(zero_velocity);
    rig.out = target();
    const Mat4 proj = mat_perspective(1.0f, 1.0f, 0.1f, 100.0f);
    auto run = [&](const TailSettings& s) {
        TailViews v;
        v.source[kSourceComposed] = rig.src.create_view();
        v.depth = rig.depth.create_view();
        v.velocity = rig.velocity.create_view();
        v.sampler = linear();
        v.depth_sampler = point();
        // All effects may write to the same target because one effect runs at a time, which the
        // count of passes below confirms.
        v.dof_out = v.motion_blur_out = v.sss_out = v.cas_out = rig.out.create_view();
        // Each run makes new views and may have a new source texture, so groups cached by the run
        // before must not be used.
        post_chain_bind_groups_reset(rig.groups);
        uint32_t n = 0;
        submit([&](gpu::CommandEncoder& enc) {
            n = tail_effects_record(rig.pipelines, rig.groups, device(), device().queue(), enc, profiler, s,
                                    tail_sources(s, {}), kSize, kSize, proj, v);
        });
        EXPECT_EQ(n, 1u);
        return read(rig.out);
    };
    TailSettings dof;
    dof.dof_enabled = true;
    dof.dof_aperture = 4.0f;
    dof.dof_sharp_near = 1000.0f;
    // The sharp band reaches past every depth in the frame, the sky included, so the blur radius
    // is zero everywhere and the pass must return its source exactly.
    dof.dof_sharp_far = 2000.0f;
    Image want_dof = input;
    for (Px& p : want_dof) p[3] = 1.0f;
    EXPECT_EQ(max_difference(run(dof), want_dof), 0.0f) << "a wide focus band";
    dof.dof_sharp_near = dof.dof_sharp_far = 0.0f;
    dof.dof_focus_distance = 0.5f;
    EXPECT_GT(max_difference(run(dof), want_dof), 0.05f) << "a narrow band blurs";

    TailSettings mb;
    mb.motion_blur_enabled = true;
    EXPECT_EQ(max_difference(run(mb), input), 0.0f) << "zero-velocity motion blur";

    TailSettings sss;
    sss.sss_enabled = true;
    sss.sss_strength = 1.0f;
    sss.sss_width = 0.05f;
    const Image s_out = run(sss);
    // Checked for exact equality, alpha included: skin blur must neither touch sky pixels nor pull
    // them through the half-float filter.
    for (uint32_t y = 0; y < kSize; ++y)
        for (uint32_t x = 32; x < kSize; ++x)
            for (int c = 0; c < 4; ++c) ASSERT_EQ(s_out[y * kSize + x][c], input[y * kSize + x][c]) << x << "," << y;
    EXPECT_GT(max_difference(s_out, input), 0.01f);  // geometry is blurred

    TailSettings cas;
    cas.sharpen_strength = 1.0f;
    const Image flat = halfed(Image(kSize * kSize, Px{0.4f, 0.3f, 0.2f, 1.0f}));
    // run() takes its view from the rig on each call, so replacing the texture here is enough to
    // change the source.
    rig.src = rgba16(flat);
    EXPECT_EQ(max_difference(run(cas), flat), 0.0f) << "sharpen on a flat area";
}

// CPU models of the three gathers, read at interior pixels: bilinear colour with clamped edges,
// nearest depth.
Px bilinear(const Image& img, float u, float v) {
    // Texel centres lie at half-integer positions, so half a texel is taken off first. At the
    // centre of pixel 12, u = 12.5 / 64 gives x = 12 with a fraction of 0, and the texel comes
    // back unblended.
    const float x = u * float(kSize) - 0.5f, y = v * float(kSize) - 0.5f;
    const float fx = std::floor(x), fy = std::floor(y);
    auto at = [&](float xi, float yi) {
        // Neighbours outside the image repeat the edge texel, so taps that leave the frame still
        // have a defined colour.
        const int cx = std::clamp(int(xi), 0, int(kSize) - 1), cy = std::clamp(int(yi), 0, int(kSize) - 1);
        return img[size_t(cy) * kSize + size_t(cx)];
    };
    const float ax = x - fx, ay = y - fy;
    Px out{};
    for (int c = 0; c < 4; ++c)
        out[c] = (at(fx, fy)[c] * (1 - ax) + at(fx + 1, fy)[c] * ax) * (1 - ay) +
                 (at(fx, fy + 1)[c] * (1 - ax) + at(fx + 1, fy + 1)[c] * ax) * ay;
    return out;
}

// Recomputes each gather on the CPU from the same parameter arrays the passes receive and compares
// a few pixels. A change to a shader's taps or weights has to be made here too.
TEST_F(PostChainGpu, TailGathersMatchTheirCpuModels) {
    TailRig rig(device());
    const Image input = pattern(0.08f, 0.1f);
    rig.src = rgba16(input);
    // One function fills the depth texture and serves the CPU models, so both see the same
    // geometry. The depth jumps at column 30, which lets the depth weights matter.
    auto depth_of = [](uint32_t x, uint32_t y) { return x < 30 ? 0.95f + 0.0004f * float(y) : 0.985f; };
    rig.depth = depth(depth_of);
    Image velocity(kSize * kSize, Px{0.03f, -0.02f, 0.0f, 0.0f});
    rig.velocity = rgba16(velocity);
    rig.out = target();
    const Mat4 proj = mat_perspective(1.0f, 1.0f, 0.1f, 100.0f);
    auto run = [&](const TailSettings& s) {
        TailViews v;
        v.source[kSourceComposed] = rig.src.create_view();
        v.depth = rig.depth.create_view();
        v.velocity = rig.velocity.create_view();
        v.sampler = linear();
        v.depth_sampler = point();
        v.dof_out = v.motion_blur_out = v.sss_out = v.cas_out = rig.out.create_view();
        post_chain_bind_groups_reset(rig.groups);
        submit([&](gpu::CommandEncoder& enc) {
            tail_effects_record(rig.pipelines, rig.groups, device(), device().queue(), enc, profiler, s,
                                tail_sources(s, {}), kSize, kSize, proj, v);
        });
        return read(rig.out);
    };
    auto depth_uv = [&](float u, float v) {
        return depth_of(uint32_t(std::clamp(int(std::floor(u * kSize)), 0, int(kSize) - 1)),
                        uint32_t(std::clamp(int(std::floor(v * kSize)), 0, int(kSize) - 1)));
    };
    // One pixel well inside the left part, two beside the jump at column 30 and one well inside
    // the right part.
    const std::array<std::array<uint32_t, 2>, 4> pixels = {{{12, 20}, {29, 33}, {31, 40}, {45, 10}}};

    TailSettings sss;
    sss.sss_enabled = true;
    sss.sss_strength = 0.8f;
    sss.sss_width = 0.06f;
    // In this model sp[0] is the share of blur mixed in, sp[1] the radius in uv and sp[2] how
    // sharply a depth difference cuts a tap's weight.
    const auto sp = sss_params(sss);
    Image got = run(sss);
    for (const auto& [x, y] : pixels) {
        const float u = (float(x) + 0.5f) / kSize, v = (float(y) + 0.5f) / kSize;
        const float d0 = depth_uv(u, v);
        const float d = 0.7071f;
        // The centre and eight taps at distance one; 0.7071 puts the diagonal ones on the same
        // circle as the others.
        const float disc[9][2] = {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}, {d, d}, {-d, d}, {d, -d}, {-d, -d}};
        // Red spreads over the full radius, green over half and blue over a quarter, so each
        // channel needs its own taps and weight sum.
        const float scale[3] = {sp[1], 0.5f * sp[1], 0.25f * sp[1]};
        for (int c = 0; c < 3; ++c) {
            float sum = 0, wsum = 0;
            for (const auto& p : disc) {
                const float tu = u + p[0] * scale[c], tv = v + p[1] * scale[c];
                // Two factors: taps at another depth fade out, so blur does not cross the jump,
                // and a Gaussian gives the centre 1 and the ring exp(-2) = 0.14.
                const float w =
                    std::exp(-std::abs(depth_uv(tu, tv) - d0) * sp[2]) * std::exp(-2.0f * (p[0] * p[0] + p[1] * p[1]));
                sum += bilinear(input, tu, tv)[c] * w;
                wsum += w;
            }
            const float centre = input[y * kSize + x][c];
            EXPECT_NEAR(got[y * kSize + x][c], centre + (sum / wsum - centre) * sp[0], 4e-3f)
                << "subsurface " << x << "," << y << " channel " << c;
        }
    }

    TailSettings dof;
    dof.dof_enabled = true;
    dof.dof_focus_distance = 1.0f;
    dof.dof_aperture = 0.4f;
    dof.dof_max_radius = 0.05f;
    const auto dp = dof_params(dof, kSize, kSize, proj);
    auto view_z = [&](float u, float v) {
        const float dd = depth_uv(u, v);
        // Turns stored depth back into a view distance. Depth at the far end counts as sky and
        // gets a fixed 1000, since the formula is very sensitive there.
        return dd >= 0.9999f ? 1000.0f : dp[9] / (dd + dp[8]);
    };
    auto coc = [&](float z) {
        // Distance outside the sharp band, measured with separate margins behind (dp[5]) and in
        // front (dp[4]) of the focus. Inside the band it is zero.
        const float off = z > dp[0] ? std::max(z - dp[0] - dp[5], 0.0f) : std::max(dp[0] - z - dp[4], 0.0f);
        // The blur radius shrinks with distance and is capped at dp[2]. The floor of 0.1 keeps the
        // division away from zero close to the camera.
        return std::clamp(dp[1] * off / std::max(z, 0.1f), 0.0f, dp[2]);
    };
    // These offsets have to equal those the pass uses. Their order does not matter beyond
    // rounding, as the taps are only summed.
    const float disc16[16][2] = {
        {-0.94201624f, -0.39906216f}, {0.94558609f, -0.76890725f},  {-0.09418410f, -0.92938870f},
        {0.34495938f, 0.29387760f},   {-0.91588581f, 0.45771432f},  {-0.81544232f, -0.87912464f},
        {-0.38277543f, 0.27676845f},  {0.97484398f, 0.75648379f},   {0.44323325f, -0.97511554f},
        {0.53742981f, -0.47373420f},  {-0.26496911f, -0.41893023f}, {0.79197514f, 0.19090188f},
        {-0.24188840f, 0.99706507f},  {-0.81409955f, 0.91437590f},  {0.19984126f, 0.78641367f},
        {0.14383161f, -0.14100790f}};
    got = run(dof);
    for (const auto& [x, y] : pixels) {
        const float u = (float(x) + 0.5f) / kSize, v = (float(y) + 0.5f) / kSize;
        const float z = view_z(u, v), c = coc(z);
        // Besides proving that the pixel tests a blur at all, this guards the division by c below.
        ASSERT_GT(c, 0.0005f) << "the model pixel " << x << "," << y << " is out of focus";
        Px sum = input[y * kSize + x];
        float weights = 1.0f;
        for (const auto& p : disc16) {
            // dp[6] scales only the horizontal offset, and only in this line; the blur radius is
            // measured along v.
            const float tu = u + p[0] * c * dp[6], tv = v + p[1] * c;
            const float tz = view_z(tu, tv);
            // A tap nearer than the pixel counts only as far as its own blur reaches, so a sharp
            // foreground does not bleed into a blurred background: half the radius gives weight
            // 0.5. Taps at the same depth or behind count fully.
            const float w = tz < z ? std::clamp(coc(tz) / c, 0.0f, 1.0f) : 1.0f;
            const Px s = bilinear(input, tu, tv);
            for (int k = 0; k < 3; ++k) sum[k] += s[k] * w;
            weights += w;
        }
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(got[y * kSize + x][k], sum[k] / weights, 4e-3f) << "depth of field " << x << "," << y;
    }

    TailSettings mb;
    mb.motion_blur_enabled = true;
    mb.motion_blur_strength = 1.0f;
    mb.motion_blur_max = 0.03f;  // caps the velocity's length of 0.036
    const auto mp = motion_blur_params(mb);
    got = run(mb);
    // The velocity texture holds halves, so the model starts from the rounded values as well.
    const float vx = h16(0.03f), vy = h16(-0.02f), len = std::sqrt(vx * vx + vy * vy);
    for (const auto& [x, y] : pixels) {
        const float u = (float(x) + 0.5f) / kSize, v = (float(y) + 0.5f) / kSize;
        Px sum{};
        float weights = 0.0f;
        for (int i = 0; i < 8; ++i) {
            // Eight taps spread evenly around the pixel, from t = -0.4375 to 0.4375, with a
            // triangular weight: 0.125 at the ends, 0.875 next to the middle and 4 in total.
            const float t = (float(i) + 0.5f) / 8.0f - 0.5f, w = 1.0f - std::abs(2.0f * t);
            // Dividing by the length and multiplying by mp[1] shortens the streak to the cap. This
            // holds only while the velocity is longer than the cap, as it is here.
            const Px s = bilinear(input, u + vx * mp[1] / len * t, v + vy * mp[1] / len * t);
            for (int k = 0; k < 3; ++k) sum[k] += s[k] * w;
            weights += w;
        }
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(got[y * kSize + x][k], sum[k] / weights, 4e-3f) << "motion blur " << x << "," << y;
    }
}

// Doubles a 32 x 32 ramp to 64 x 64 in both filter modes. Both must reproduce it, so one expected
// value serves each mode.
TEST_F(PostChainGpu, UpscaleKeepsALinearRamp) {
    TailRig rig(device());
    Image half(32 * 32);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) half[y * 32 + x] = {float(x) / 31.0f, float(y) / 31.0f, 0.5f, 1.0f};
    rig.src = rgba16(half, "composed_rt", 32, 32);
    rig.out = target();
    // Only the source, the sampler and the output are set; the upscale pass is recorded without
    // depth or velocity.
    TailViews v;
    v.source[kSourceComposed] = rig.src.create_view();
    v.sampler = linear();
    v.upscale_out = rig.out.create_view();
    for (uint32_t mode : {0u, 1u}) {
        TailSettings s;
        s.upscale_mode = mode;
        submit([&](gpu::CommandEncoder& enc) {
            upscale_record(rig.pipelines, rig.groups, device(), device().queue(), enc, profiler, s, kSourceComposed, v);
        });
        const Image out = read(rig.out);
        // A linear ramp stays a ramp (Catmull-Rom reproduces linear functions).
        EXPECT_NEAR(out[20 * kSize + 33][0], (33.5f / 64.0f * 32.0f - 0.5f) / 31.0f, 2e-3f) << mode;
        // The expected value is the source position of the pixel centre: 33.5 / 64 * 32 - 0.5 =
        // 16.25 texels, and 16.25 / 31 = 0.524 on the ramp. Checking y as well as x would catch
        // swapped axes.
        EXPECT_NEAR(out[33 * kSize + 20][1], (33.5f / 64.0f * 32.0f - 0.5f) / 31.0f, 2e-3f) << mode;
    }
    // Both modes bind the same views, so the group made for the first must serve the second.
    EXPECT_EQ(rig.groups.upscale_builds, 1u);
}

}  // namespace
}  // namespace alder
