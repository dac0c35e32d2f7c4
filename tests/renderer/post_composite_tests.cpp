// Glow chain and final composite: sizes, the threshold cache, the source variants and the passes
// on the recording device; a synthetic HDR image through both on the software driver; the 2D
// overlay over the composite.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>

#include "base/half_float.hpp"
#include "engine/core/switches.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/post/color_grade.hpp"
#include "engine/renderer/post/final_composite.hpp"
#include "engine/renderer/post/glow.hpp"
#include "engine/renderer/post/tonemap_lut.hpp"
#include "platform/gpu/recording.hpp"
#include "shader_support.hpp"
#include "tone_reference.hpp"

namespace alder {
namespace {

using namespace shader_test;

// Each level is half of the one before, rounded down, beginning at half the render size. For 1440
// x 810 the heights run 405, 202, 101, 50, which is where the 90 x 50 of level 3 comes from. At 1
// x 1 halving would reach zero, an illegal texture size, so the floor of 1 applies.
TEST(GlowSizes, LevelsHalveFromHalfTheRenderSizeAndStayAtLeastOne) {
    const auto one = glow_level_sizes(1, 1);
    for (const auto& s : one) EXPECT_EQ(s, (std::array<uint32_t, 2>{1, 1}));
    const auto big = glow_level_sizes(1440, 810);
    EXPECT_EQ(big[0], (std::array<uint32_t, 2>{720, 405}));
    EXPECT_EQ(big[3], (std::array<uint32_t, 2>{90, 50}));
    // With a false first argument the threshold is 2.5 divided by the exposure, so 2.0 gives 1.25.
    // Zero and NaN both land on the finite 50 instead of an infinite or NaN threshold. With a true
    // first argument the exposure is ignored: 4.0 still gives 2.5.
    EXPECT_FLOAT_EQ(glow_threshold(false, 1.0f), 2.5f);
    EXPECT_FLOAT_EQ(glow_threshold(false, 2.0f), 1.25f);
    EXPECT_FLOAT_EQ(glow_threshold(false, 0.0f), 50.0f);
    EXPECT_FLOAT_EQ(glow_threshold(false, NAN), 50.0f);
    EXPECT_FLOAT_EQ(glow_threshold(true, 4.0f), 2.5f);
}

TEST(CompositeVariants, FirstMatchWins) {
    struct Case {
        CompositeSourceState s;
        uint32_t variant;
    };
    // The rows run from lowest to highest priority: scaled source 1, TAA 2 or 3 by history index,
    // depth of field 4, motion blur 5, subsurface 6, sharpen 7. An effect switched on with
    // strength 0 does not count. TAA at a scale of 0.5 is chosen only when it reconstructs;
    // otherwise the scaled source wins. Several rows turn on two effects at once to prove the
    // order.
    const Case cases[] = {
        {{}, 0},
        {{.dynamic_resolution_scale = 0.75f}, 1},
        {{.taa_enabled = true, .dynamic_resolution_scale = 1.0f}, 2},
        {{.taa_enabled = true, .dynamic_resolution_scale = 1.0f, .taa_history_index = 1}, 3},
        {{.taa_enabled = true, .taa_reconstruct = true, .dynamic_resolution_scale = 0.5f}, 2},
        {{.taa_enabled = true, .taa_reconstruct = false, .dynamic_resolution_scale = 0.5f}, 1},
        {{.dof_on = true, .dof_strength = 0.0f}, 0},
        {{.dof_on = true, .dof_strength = 0.2f, .taa_enabled = true}, 4},
        {{.motion_blur_on = true, .motion_blur_strength = 1.0f, .dof_on = true, .dof_strength = 1.0f}, 5},
        {{.subsurface_on = true, .subsurface_strength = 1.0f, .motion_blur_on = true, .motion_blur_strength = 1.0f}, 6},
        {{.sharpen_pass_strength = 0.1f, .subsurface_on = true, .subsurface_strength = 1.0f}, 7},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(composite_source_variant(cases[i].s), cases[i].variant) << i;
}

// The slot numbers are a contract: the step variant test further down writes straight into the
// packed array by these same indices, so moving a slot means changing both tests along with the
// packing.
TEST(CompositeParams, PackAndCameraMotion) {
    PostSettings s;
    s.tonemap_mode = 2;
    s.auto_exposure_requested = 1;
    const auto p = composite_params_pack(s, 1.0f, 0.0f, {.strength = 0.0f, .edge = 2});
    EXPECT_EQ(p[0], 2.0f);
    EXPECT_EQ(p[1], 0.0f);  // requested but not active
    EXPECT_EQ(p[2], 1.0f);
    EXPECT_EQ(p[3], 0.18f);
    EXPECT_EQ(p[9], 0.5f);
    EXPECT_EQ(p[10], 1.0f);
    EXPECT_EQ(p[12], 1.0f);
    // Slot 14 carries the edge passed in above, even though its strength is 0.
    EXPECT_EQ(p[14], 2.0f);
    EXPECT_EQ(p[15], 0.0f);  // occlusion off
    const Mat4 a = mat_identity();
    Mat4 b = a;
    // Element 12 is an x translation. A shift of 1e-5 counts as motion and 5e-7 does not, so the
    // cut-off lies between them and tiny numeric noise leaves the flag at 0.
    b[12] = 1e-5f;
    EXPECT_EQ(composite_camera_motion(3, a, b, a, a), 0.0f);  // before frame 4
    EXPECT_EQ(composite_camera_motion(4, a, b, a, a), 1.0f);
    // Frame 9 is well past the frame gate, so the zero here can only come from the size of the
    // shift.
    b[12] = 5e-7f;
    EXPECT_EQ(composite_camera_motion(9, a, b, a, a), 0.0f);
}

// Members initialise in declaration order and each one uses those above it: the device first, then
// pipelines, texture and sampler, and last the chain built from all of them. Reordering the fields
// would hand unbuilt objects to the later initialisers.
struct GlowRecordingRig {
    gpu::Device d = gpu::create_recording_device();
    GlowPipelines pipelines = glow_pipelines_create(d);
    gpu::Texture hdr =
        d.create_texture({.label = "hdr_rt",
                          .size = {1, 1, 1},
                          .format = gpu::TextureFormat::Rgba16Float,
                          .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::RenderAttachment});
    gpu::Sampler sampler = d.create_sampler({.label = "composite_sampler"});
    // The chain starts with the threshold for exposure 1, which is 2.5. A first frame recorded at
    // the default exposure therefore finds its value already in the buffer, and the cache test
    // depends on that.
    GlowChain chain = glow_chain_create(d, pipelines, hdr.create_view(), 1, 1, sampler, glow_threshold(false, 1.0f));
    Profiler profiler;
};

TEST(GlowRecording, SevenPassesWithOnePixelViewportsAndTheThresholdCache) {
    GlowRecordingRig rig;
    // Building the rig also records calls. Dropping them here means the counts below cover just
    // what glow_record and the submit produce.
    gpu::clear_recording(rig.d);
    auto enc = rig.d.create_command_encoder({.label = "frame"});
    EXPECT_EQ(glow_record(rig.chain, rig.pipelines, rig.d.queue(), enc, rig.profiler, {.width = 1, .height = 1}), 7u);
    rig.d.queue().submit(enc.finish());
    std::vector<std::string> passes;
    int viewports = 0, writes = 0;
    for (const auto& c : gpu::recorded_calls(rig.d)) {
        if (c.op == "begin_render_pass") passes.push_back(c.label);
        if (c.op == "set_viewport") {
            // For a 1 x 1 render size every level is 1 x 1, so a viewport derived by halving
            // without the floor would show up here as a zero.
            EXPECT_NE(c.detail.find("width=1 height=1"), std::string::npos) << c.detail;
            ++viewports;
        }
        if (c.op == "write_buffer") ++writes;
        if (c.op == "draw") {
            EXPECT_NE(c.detail.find("vertices=3"), std::string::npos);
        }
    }
    EXPECT_EQ(viewports, 7);
    EXPECT_EQ(writes, 0);  // same threshold bits as at creation
    ASSERT_EQ(passes.size(), 7u);
    // Order matters as well as number: the upsamples read what the downsamples wrote, so the four
    // downsamples must come first.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(passes[i], "glow_downsample_pass");
    for (int i = 4; i < 7; ++i) EXPECT_EQ(passes[i], "glow_upsample_pass");

    // Exposure 1 -> 2 rewrites the level-0 buffer once, with 1.25.
    for (int frame = 0; frame < 2; ++frame) {
        // Clearing at the top of each round separates the two frames. The first changes the
        // threshold from 2.5 to 2.5 / 2 = 1.25 and must upload it; the second asks for the same
        // value, hits the cache and uploads nothing.
        gpu::clear_recording(rig.d);
        auto e = rig.d.create_command_encoder({.label = "frame"});
        glow_record(rig.chain, rig.pipelines, rig.d.queue(), e, rig.profiler,
                    {.manual_exposure = 2.0f, .width = 1, .height = 1});
        rig.d.queue().submit(e.finish());
        int w = 0;
        for (const auto& c : gpu::recorded_calls(rig.d))
            if (c.op == "write_buffer" && c.label == "glow_downsample_params") ++w;
        EXPECT_EQ(w, frame == 0 ? 1 : 0);
    }
    EXPECT_EQ(rig.chain.threshold_cache, 1.25f);
}

// The return value is the number of passes recorded, so 0 shows that the early exits happen before
// any pass is begun. The same encoder serves all three calls and is never submitted.
TEST(GlowRecording, SwitchedOffOrSkippedRecordsNothing) {
    GlowRecordingRig rig;
    auto enc = rig.d.create_command_encoder({.label = "frame"});
    EXPECT_EQ(glow_record(rig.chain, rig.pipelines, rig.d.queue(), enc, rig.profiler, {.enabled = false}), 0u);
    {
        // The odd spacing and the second entry check that the list is split at commas and that
        // blanks around a name are ignored. The guard holds the variable only until the end of
        // this block.
        EnvGuard skip("ALDER_SKIP", " compose , glow ");
        // Switch values are kept between reads, so a changed environment takes effect only after a
        // reset.
        switches_reset();
        EXPECT_EQ(glow_record(rig.chain, rig.pipelines, rig.d.queue(), enc, rig.profiler, {}), 0u);
    }
    // This has to follow the closing brace: by then the guard has put the variable back, and the
    // reset picks up the restored value. Inside the block it would read the skip list again and
    // the last check would fail.
    switches_reset();
    EXPECT_EQ(glow_record(rig.chain, rig.pipelines, rig.d.queue(), enc, rig.profiler, {}), 7u);
}

// ---------------------------------------------------------------------------------------------
// On the software driver

constexpr uint32_t kSize = 64;

// Expects kSize * kSize texels in row order, top row first. Each becomes four half floats, so a
// row is 64 * 8 = 512 bytes and the upload 32768. Half floats can hold the NaN and infinite inputs
// some tests need, which an 8-bit format could not.
gpu::Texture hdr_texture(const gpu::Device& d, const std::vector<std::array<float, 4>>& texels) {
    std::vector<uint16_t> h;
    for (const auto& t : texels)
        for (float c : t) h.push_back(f32_to_f16(c));
    return d.create_texture_with_data(
        d.queue(),
        {.label = "hdr_rt",
         .size = {kSize, kSize, 1},
         .format = gpu::TextureFormat::Rgba16Float,
         .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc},
        h.data(), h.size() * 2);
}

// Owns every input the composite reads besides the HDR source, with neutral contents, so a test
// sees only the effect it turns on. The device is held by reference and must outlive the rig.
// Textures can be swapped between runs, because inputs() makes its views afresh on each call.
struct CompositeRig {
    const gpu::Device& d;
    CompositeResources c;
    TonemapLut tonemap;
    ColorGradeLut grade;
    gpu::Texture exposure, ssao, depth, output;
    Profiler profiler;

    explicit CompositeRig(const gpu::Device& dev)
        : d(dev),
          c(composite_resources_create(dev, gpu::TextureFormat::Rgba8UnormSrgb)),
          tonemap(tonemap_lut_bake(dev, dev.queue())),
          grade(color_grade_lut_create(dev, dev.queue())) {
        // 0x3C00 is 1.0 as a half float, so the exposure texture multiplies by one. The upload is
        // 4 * 2 = 8 bytes.
        const uint16_t one[4] = {0x3C00, 0x3C00, 0x3C00, 0x3C00};
        exposure = d.create_texture_with_data(d.queue(),
                                              {.label = "exposure_a",
                                               .size = {1, 1, 1},
                                               .format = gpu::TextureFormat::Rgba16Float,
                                               .usage = gpu::TextureUsage::TextureBinding},
                                              one, 8);
        const uint8_t white[4] = {255, 255, 255, 255};
        ssao = d.create_texture_with_data(d.queue(),
                                          {.label = "ssao_blur_rt",
                                           .size = {1, 1, 1},
                                           .format = gpu::TextureFormat::Rgba8Unorm,
                                           .usage = gpu::TextureUsage::TextureBinding},
                                          white, 4);
        depth = d.create_texture({.label = "depth_texture",
                                  .size = {kSize, kSize, 1},
                                  .format = gpu::TextureFormat::Depth32Float,
                                  .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::RenderAttachment});
        // The sRGB format makes the device encode linear shader output when it is stored, which is
        // why expected values go through srgb_byte before they are compared with the bytes read
        // back.
        output = d.create_texture({.label = "output",
                                   .size = {kSize, kSize, 1},
                                   .format = gpu::TextureFormat::Rgba8UnormSrgb,
                                   .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc});
        // Depth reads zeros until written: clear it to the far plane.
        auto enc = d.create_command_encoder({.label = "depth clear"});
        gpu::RenderPassDescriptor pd{.label = "depth clear"};
        pd.depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = depth.create_view()};
        // The pass draws nothing. Beginning and ending it is enough to apply the attachment's
        // default load operation and clear value.
        enc.begin_render_pass(pd).end();
        d.queue().submit(enc.finish());
    }

    CompositeInputs inputs(const gpu::Texture& hdr) const {
        return {.source = hdr.create_view(),
                .exposure = exposure.create_view(),
                .ssao = ssao.create_view(),
                .depth = depth.create_view(),
                .tonemap = tonemap.view,
                .grade = grade.view};
    }

    // Records one composite, submits it and reads the target back as tightly packed RGBA8, so
    // pixel (x, y) starts at byte (y * kSize + x) * 4. The submit must come before the read. The
    // shared output is overwritten by each run, but the returned bytes are a copy and can be
    // compared later.
    std::vector<uint8_t> run(const gpu::Texture& hdr, const PostSettings& s, uint32_t variant = 0) {
        auto enc = d.create_command_encoder({.label = "composite test"});
        final_composite_record(c, d, d.queue(), enc, profiler, composite_params_pack(s, 0.0f, 0.0f, {}), variant, 0,
                               inputs(hdr), output.create_view());
        d.queue().submit(enc.finish());
        return read_texture(output, 4);
    }
};

// Clamps first, as an 8-bit target does, then applies the sRGB curve: linear below 0.0031308, a
// power above. Linear 0.5 gives about 187.5. The result is left unrounded, so comparisons need a
// tolerance for the rounding of the stored byte.
double srgb_byte(double linear) {
    const double x = std::clamp(linear, 0.0, 1.0);
    const double v = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
    return v * 255.0;
}
double aces_compact(double x) { return std::clamp(x * (2.51 * x + 0.03) / (x * (2.43 * x + 0.59) + 0.14), 0.0, 1.0); }

// CPU reference for tone mode 2: negatives are cut to zero, a matrix with a gain of 1.8 mixes the
// channels, the fitted curve f is applied, and a second matrix mixes back. The rows of both
// matrices sum to about 1, so grey stays grey.
std::array<double, 3> aces_full(std::array<double, 3> x) {
    auto f = [](double v) { return (v * (v + 0.0245786) - 0.000090537) / (v * (0.983729 * v + 0.432951) + 0.238081); };
    for (double& v : x) v = std::max(v, 0.0);
    const double c[3] = {1.8 * (0.59719 * x[0] + 0.35458 * x[1] + 0.04823 * x[2]),
                         1.8 * (0.07600 * x[0] + 0.90834 * x[1] + 0.01566 * x[2]),
                         1.8 * (0.02840 * x[0] + 0.13383 * x[1] + 0.83777 * x[2])};
    const double m[3] = {f(c[0]), f(c[1]), f(c[2])};
    const double o[3] = {1.60475 * m[0] - 0.53108 * m[1] - 0.07367 * m[2],
                         -0.10208 * m[0] + 1.10813 * m[1] - 0.00605 * m[2],
                         -0.00327 * m[0] - 0.07276 * m[1] + 1.07602 * m[2]};
    // Dividing by f(10.8) sets the white point. Grey 6 becomes 1.8 * 6 = 10.8 after the first
    // matrix, so it comes out as 1.0, and anything brighter is clamped.
    const double w = f(10.8);
    return {std::clamp(o[0] / w, 0.0, 1.0), std::clamp(o[1] / w, 0.0, 1.0), std::clamp(o[2] / w, 0.0, 1.0)};
}

using PostGpu = ShaderGpuTest;

TEST_F(PostGpu, ShadersTranslate) { EXPECT_EQ(translate_all(composite_shader_text(), "composite_shader"), ""); }

// Quadrants: (0.05, 0.2, 0.6), (1, 1, 1), (4, 2, 0.5), NaN red with finite green and blue.
std::vector<std::array<float, 4>> quadrants() {
    std::vector<std::array<float, 4>> t(kSize * kSize);
    for (uint32_t y = 0; y < kSize; ++y)
        for (uint32_t x = 0; x < kSize; ++x) {
            // The lower half adds 2 and the right half adds 1: pixel (48, 16) gives 1, (16, 48)
            // gives 2 and (48, 48) gives 3.
            const int q = (y >= kSize / 2) * 2 + (x >= kSize / 2);
            // Alpha is 0 throughout, so no texel has an indirect share. The last entry has NaN in
            // both red and blue and 0.3 in green.
            const std::array<float, 4> v[4] = {
                {0.05f, 0.2f, 0.6f, 0.0f}, {1, 1, 1, 0}, {4, 2, 0.5f, 0}, {NAN, 0.3f, NAN, 0}};
            t[y * kSize + x] = v[q];
        }
    return t;
}

TEST_F(PostGpu, ToneModesMatchTheCpuCurvesAndNanChannelsTurnBlack) {
    CompositeRig rig(device());
    gpu::Texture hdr = hdr_texture(device(), quadrants());
    // One point near the middle of each quadrant, in the order of the quadrant index. Their
    // neighbours hold the same colour, so steps that look at nearby texels cannot pull in another
    // quadrant.
    const uint32_t px[4][2] = {{16, 16}, {48, 16}, {16, 48}, {48, 48}};
    const auto q = quadrants();
    for (uint32_t mode : {0u, 1u, 2u}) {
        PostSettings s;
        s.tonemap_mode = mode;
        const std::vector<uint8_t> out = rig.run(hdr, s);
        // Only the three finite quadrants have a reference value; the NaN quadrant gets its own
        // checks after this loop.
        for (int i = 0; i < 3; ++i) {
            const auto& v = q[px[i][1] * kSize + px[i][0]];
            std::array<double, 3> expect{};
            if (mode == 0) expect = {aces_compact(v[0]), aces_compact(v[1]), aces_compact(v[2])};
            if (mode == 2) expect = aces_full({v[0], v[1], v[2]});
            if (mode == 1) expect = agx_reference({v[0], v[1], v[2]});
            // The AgX table with trilinear reads stays within two steps of the curve.
            const double tolerance = mode == 1 ? 2.5 : 1.0;
            const uint8_t* o = &out[(px[i][1] * kSize + px[i][0]) * 4];
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(double(o[c]), srgb_byte(expect[c]), tolerance)
                    << "mode " << mode << " quadrant " << i << " channel " << c;
            // The source alpha is 0, so an opaque result shows that the composite writes its own
            // alpha and does not pass the indirect share through.
            EXPECT_EQ(o[3], 255);
        }
        // NaN channels are black; the finite green channel is tone-mapped.
        const uint8_t* n = &out[(48 * kSize + 48) * 4];
        EXPECT_EQ(n[0], 0) << "mode " << mode;
        EXPECT_EQ(n[2], 0) << "mode " << mode;
        EXPECT_GT(n[1], 0) << "mode " << mode;
    }
}

TEST_F(PostGpu, SaturationGrainAndVignetteChangeTheImageOnlyWhenAsked) {
    CompositeRig rig(device());
    gpu::Texture hdr = hdr_texture(device(), quadrants());
    PostSettings plain;
    plain.tonemap_mode = 0;
    const std::vector<uint8_t> base = rig.run(hdr, plain);
    PostSettings nearly = plain;
    // A saturation this close to 1 has to count as unchanged, down to the last byte.
    nearly.output_saturation = 1.00005f;
    EXPECT_EQ(rig.run(hdr, nearly), base);
    PostSettings grey = plain;
    grey.output_saturation = 0.0f;
    const std::vector<uint8_t> g = rig.run(hdr, grey);
    // This pixel comes from (0.05, 0.2, 0.6), where red and blue lie far apart, so their meeting
    // within two steps can only be the work of the desaturation.
    const uint8_t* p = &g[(16 * kSize + 16) * 4];
    EXPECT_NEAR(p[0], p[2], 2);
    PostSettings vignette = plain;
    vignette.vignette_strength = 1.0f;
    const std::vector<uint8_t> v = rig.run(hdr, vignette);
    // Both pixels compared belong to the same quadrant, whose strongest channel is blue, so a
    // darkening shows best at offset 2. Pixel (31, 31) touches the image centre, where the
    // vignette must have no effect at all.
    EXPECT_LT(v[0 * 4 + 2], base[0 * 4 + 2]);                                  // corner darker
    EXPECT_EQ(v[(31 * kSize + 31) * 4 + 2], base[(31 * kSize + 31) * 4 + 2]);  // centre untouched
}

// The occlusion target scales the indirect share only while occlusion is on; off, whatever it
// holds is not read.
TEST_F(PostGpu, OcclusionDarkensTheIndirectShareOnlyWhenOn) {
    CompositeRig rig(device());
    // Just the red byte is below full: 128 / 255 is about 0.5. Any darkening therefore comes from
    // red.
    const uint8_t half[4] = {128, 255, 255, 255};
    rig.ssao = device().create_texture_with_data(device().queue(),
                                                 {.label = "ssao_blur_rt",
                                                  .size = {1, 1, 1},
                                                  .format = gpu::TextureFormat::Rgba8Unorm,
                                                  .usage = gpu::TextureUsage::TextureBinding},
                                                 half, 4);
    // Alpha is the indirect share: 1 on the left half, 0 on the right.
    std::vector<std::array<float, 4>> t(kSize * kSize);
    // i % kSize is the column, so columns 0 to 31 get alpha 1 and the rest 0. The colour is the
    // same everywhere, which leaves alpha as the sole difference between the halves.
    for (uint32_t i = 0; i < t.size(); ++i) t[i] = {0.3f, 0.3f, 0.3f, i % kSize < kSize / 2 ? 1.0f : 0.0f};
    gpu::Texture hdr = hdr_texture(device(), t);
    PostSettings s;
    s.tonemap_mode = 0;
    s.composite_sharpen = 0.0f;
    const std::vector<uint8_t> off = rig.run(hdr, s);
    s.ao_on = 1;
    const std::vector<uint8_t> on = rig.run(hdr, s);
    // Red bytes of row 20 at columns 10 and 54, both far from the seam at column 32.
    const size_t left = (20 * kSize + 10) * 4, right = (20 * kSize + kSize - 10) * 4;
    EXPECT_EQ(off[left], off[right]) << "off: the target is not read";
    // The sum is computed as int, so adding 20 to a byte cannot wrap. The margin asks for a clear
    // darkening, not a rounding difference.
    EXPECT_LT(on[left] + 20, off[left]) << "on: the indirect share is darker";
    EXPECT_EQ(on[right], off[right]) << "on: the direct share is untouched";
}

// Every pipeline made for a set of switched-on steps draws what the pipeline with every step
// compiled in draws under the same parameters.
TEST_F(PostGpu, EachStepVariantMatchesThePipelineWithEveryStepCompiledIn) {
    const gpu::Device& d = device();
    CompositeRig rig(d);
    std::vector<std::array<float, 4>> t = quadrants();
    // Overwrites every seventh texel with a red that varies from 0 to 1.92, so neighbours differ
    // and steps that sample around a pixel have something to act on. In the flat quadrants a
    // faulty variant could pass unnoticed.
    for (uint32_t i = 0; i < t.size(); i += 7) t[i] = {0.02f * float(i % 97), 0.5f, 3.0f, 0.4f};
    gpu::Texture hdr = hdr_texture(d, t);
    struct Case {
        const char* name;
        // Slot in the packed parameter array that this case overwrites; all other slots keep the
        // packed defaults.
        int index;
        float value;
    };
    const Case cases[] = {{"defaults", 0, 1.0f},       {"compact tone", 0, 0.0f}, {"full tone", 0, 2.0f},
                          {"tone 5", 0, 5.0f},         {"aberration", 4, 0.6f},   {"vignette", 5, 0.7f},
                          {"grain", 7, 0.3f},          {"no sharpen", 9, 0.0f},   {"camera motion", 10, 1.0f},
                          {"path traced", 11, 1.0f},   {"saturation", 12, 1.4f},  {"saturation NaN", 12, NAN},
                          {"grade", 13, 0.8f},         {"occlusion", 15, 1.0f},   {"occlusion NaN", 15, NAN},
                          {"manual exposure", 2, 3.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PostSettings s;
        std::array<float, 16> p = composite_params_pack(s, 0.0f, 0.0f, {.strength = 0.0f, .edge = 16});
        p[c.index] = c.value;
        // The key is derived after the slot is overwritten, so it describes exactly the parameters
        // that draw() will use, the NaN cases included.
        const uint32_t key = composite_variant_key(p);
        auto draw = [&] {
            auto enc = d.create_command_encoder({.label = "composite variant"});
            final_composite_record(rig.c, d, d.queue(), enc, rig.profiler, p, 0, 0, rig.inputs(hdr),
                                   rig.output.create_view());
            d.queue().submit(enc.finish());
            return read_texture(rig.output, 4);
        };
        // The all-on pipeline stands in for the key's own while it is first in the list.
        LazyPipeline& all = composite_variant_pipeline(rig.c, d, (key & 3u) | (0x3FFu << 2));
        // The list holds shared references, so the entry with the matching address is looked up to
        // get one that can be inserted a second time. `all` names the pipeline object and not the
        // list entry, so it stays valid while the list grows and shrinks.
        LazyPipelineRef all_ref;
        for (const auto& v : rig.c.variants)
            if (v.second.get() == &all) all_ref = v.second;
        rig.c.variants.insert(rig.c.variants.begin(), {key, all_ref});
        const std::vector<uint8_t> want = draw();
        // The borrowed entry must go before the next lookup, or the key would still resolve to the
        // pipeline with every step and the comparison would be of that pipeline with itself. The
        // check below guards against this.
        rig.c.variants.erase(rig.c.variants.begin());
        EXPECT_NE(&composite_variant_pipeline(rig.c, d, key), &all);
        EXPECT_EQ(draw(), want);
    }
}

TEST_F(PostGpu, ABrightDotSpreadsIntoTheGlowOnlyWithGlowOnAndNanDoesNotSpread) {
    const gpu::Device& d = device();
    std::vector<std::array<float, 4>> t(kSize * kSize, {0.1f, 0.1f, 0.1f, 1.0f});
    // The 4 x 4 dot covers pixels 30 to 33, which is texels 15 and 16 of the half-size level 0.
    // The background of 0.1 is far below the threshold of 2.5, while the dot is far above it.
    for (uint32_t y = 30; y < 34; ++y)
        for (uint32_t x = 30; x < 34; ++x) t[y * kSize + x] = {200.0f, 180.0f, 150.0f, 1.0f};
    t[5 * kSize + 5] = {NAN, NAN, NAN, 1.0f};
    t[5 * kSize + 58] = {INFINITY, 0.0f, -5.0f, 1.0f};
    gpu::Texture hdr = hdr_texture(d, t);
    GlowPipelines pipelines = glow_pipelines_create(d);
    gpu::Sampler sampler = d.create_sampler(
        {.label = "composite_sampler", .mag_filter = gpu::FilterMode::Linear, .min_filter = gpu::FilterMode::Linear});
    // The extra CopySrc usage is there so that the test can read the levels back.
    GlowChain chain = glow_chain_create(d, pipelines, hdr.create_view(), kSize, kSize, sampler,
                                        glow_threshold(false, 1.0f), gpu::TextureUsage::CopySrc);
    Profiler profiler;

    // Takes a snapshot of level 0 and returns a reader for it. The bytes are captured by value, so
    // the reader stays usable after this lambda returns. Level 0 is 32 x 32 with 8 bytes per
    // texel: texel (21, 16) starts at (16 * 32 + 21) * 8 = 4264, and each channel adds 2.
    auto level0 = [&] {
        const std::vector<uint8_t> raw = read_texture(chain.levels[0], 8);
        return [raw](uint32_t x, uint32_t y, int c) {
            uint16_t h;
            std::memcpy(&h, raw.data() + (size_t(y) * 32 + x) * 8 + c * 2, 2);
            return f16_to_f32(h);
        };
    };
    {
        // Comparing with the bytes from before the call catches a disabled glow that still clears
        // or draws, which the returned count alone would not.
        const std::vector<uint8_t> before = read_texture(chain.levels[0], 8);
        auto enc = d.create_command_encoder({.label = "glow off"});
        EXPECT_EQ(glow_record(chain, pipelines, d.queue(), enc, profiler,
                              {.enabled = false, .width = kSize, .height = kSize}),
                  0u);
        d.queue().submit(enc.finish());
        EXPECT_EQ(read_texture(chain.levels[0], 8), before);  // untouched
    }
    auto enc = d.create_command_encoder({.label = "glow on"});
    EXPECT_EQ(glow_record(chain, pipelines, d.queue(), enc, profiler, {.width = kSize, .height = kSize}), 7u);
    d.queue().submit(enc.finish());
    const auto at = level0();
    EXPECT_GT(at(16, 16, 0), 0.1f);   // the dot itself
    EXPECT_GT(at(21, 16, 0), 1e-3f);  // spread five half-size texels away
    EXPECT_GT(at(16, 16, 0), at(21, 16, 0));
    // Every texel is checked because a filter that takes in one NaN or infinity passes it on to
    // its neighbours, and each further level spreads it wider.
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            for (int c = 0; c < 3; ++c) ASSERT_TRUE(std::isfinite(at(x, y, c))) << x << "," << y;
    // The dim background stays below the threshold: far from the bright pixels only a faint tail.
    EXPECT_LT(at(2, 28, 1), 0.1f * at(16, 16, 1));
}

// The 2D batch over the composite, in the composite's own pass or in a pass of its own.
TEST_F(PostGpu, TheOverlayDrawsThe2dBatchOverTheCompositeInItsPassOrItsOwn) {
    const gpu::Device& d = device();
    Renderer r =
        renderer_new(d, d.queue(), std::nullopt,
                     {.format = gpu::TextureFormat::Rgba8Unorm, .width = kSize, .height = kSize}, kSize, kSize);
    CompositeRig rig(d);
    gpu::Texture hdr = hdr_texture(d, std::vector<std::array<float, 4>>(kSize * kSize, {0.0f, 0.0f, 2.0f, 0.0f}));
    renderer_begin_frame(r);
    Profiler profiler;
    gpu::Texture target = *r.headless_target;
    // The view's format must match the one the composite pipeline was made for, and the rig makes
    // its own for Rgba8UnormSrgb. The texture itself was requested as Rgba8Unorm.
    gpu::TextureView out = target.create_view({.format = r.output_format});
    PostSettings s;
    s.tonemap_mode = 0;
    // Composite, then the overlay in the composite's pass or after it; returns the overlay's answer.
    auto draw = [&](bool in_pass, bool& overlay_drawn) {
        // With in_pass the renderer is handed to the composite, which draws the batch before its
        // pass ends and reports whether it did. Otherwise the null renderer keeps the composite
        // alone and the separate call supplies the answer, replacing the first one.
        auto enc = d.create_command_encoder({.label = "composite and overlay"});
        overlay_drawn = final_composite_record(rig.c, d, d.queue(), enc, profiler, composite_params_pack(s, 0, 0, {}),
                                               0, 0, rig.inputs(hdr), out, in_pass ? &r : nullptr);
        if (!in_pass) overlay_drawn = overlay_2d_record(r, enc, profiler, out);
        d.queue().submit(enc.finish());
        return read_texture(target, 4);
    };
    // Starts as true so that the false expected below must have come from the call.
    bool drawn = true;
    const std::vector<uint8_t> plain = draw(false, drawn);
    EXPECT_FALSE(drawn) << "an empty batch records no pass";
    EXPECT_EQ(draw(true, drawn), plain);
    EXPECT_FALSE(drawn);

    // Position (8, 8) and size 16 x 16, so the opaque red covers pixels 8 to 23. The sample at
    // (16, 16) lies inside it and the one at (40, 40) outside.
    batch_rect(r.batch_2d, 0, 8.0f, 8.0f, 16.0f, 16.0f, LinearColor{1.0f, 0.0f, 0.0f, 1.0f});
    const uint64_t vb = r.batch_2d.vertices.size() * sizeof(Vertex2D), ib = r.batch_2d.indices.size() * 4;
    // The test uploads the batch itself. Room must be reserved before the writes, since they go
    // into the buffers that the reservation provides; the sizes are in bytes, with 4 per index.
    reserve_persistent_2d(r, vb, ib);
    d.queue().write_buffer(r.persistent_vb_2d.buffer, 0, r.batch_2d.vertices.data(), vb);
    d.queue().write_buffer(r.persistent_ib_2d.buffer, 0, r.batch_2d.indices.data(), ib);
    const std::vector<uint8_t> own = draw(false, drawn);
    EXPECT_TRUE(drawn);
    const uint8_t* inside = &own[(16 * kSize + 16) * 4];
    const uint8_t* outside = &own[(40 * kSize + 40) * 4];
    // Full red with no blue left shows that the rectangle replaces the blue composite and is not
    // blended with it or drawn beneath it.
    EXPECT_EQ(inside[0], 255);
    EXPECT_EQ(inside[2], 0);
    EXPECT_EQ(outside[0], 0);
    EXPECT_GT(outside[2], 200);
    // Both routes must give the same image to the byte, so a caller may choose either without a
    // visible change.
    EXPECT_EQ(draw(true, drawn), own);
    EXPECT_TRUE(drawn);
}

}  // namespace
}  // namespace alder
