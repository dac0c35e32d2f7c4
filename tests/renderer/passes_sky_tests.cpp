// The sky: derived colours, prefilter sample counts, the uniforms, the bake's passes on the
// recording device, the bake on the software driver (sky-view table and environment maps), and the
// scene shader reading the baked map in the bake's orientation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "base/half_float.hpp"
#include "engine/renderer/materials/lighting.hpp"
#include "engine/renderer/materials/scene_shader.hpp"
#include "engine/renderer/passes/sky.hpp"
#include "engine/renderer/post/atmosphere_lut.hpp"
#include "platform/gpu/recording.hpp"
#include "shader_scene_rig.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

using namespace shader_test;

// The tables are built on the first call and shared by later ones, so every caller must pass the
// same device; the recording test below makes its own. The object is never deleted, which keeps
// its GPU handles from being released during static destruction.
const AtmosphereLuts& luts_on(const gpu::Device& d) {
    static AtmosphereLuts* luts = new AtmosphereLuts(atmosphere_luts_create(d, d.queue()));
    return *luts;
}

TEST(SkyColours, FogIsBlueGreyWithTheSunOverheadAndFollowsTheHorizonBelowIt) {
    const HalfTable t = atmosphere_bake_transmittance(k_transmittance_width, k_transmittance_height, 2);
    const auto overhead = sky_fog_color(t, {0.0f, 1.0f, 0.0f, 1.0f});
    EXPECT_FLOAT_EQ(overhead[0], 0.45f);
    EXPECT_FLOAT_EQ(overhead[1], 0.55f);
    EXPECT_FLOAT_EQ(overhead[2], 0.7f);
    const Rgb h = atmosphere_transmittance_sample(t, k_transmittance_width, k_transmittance_height, 6360.5, 0.05);
    // A sun on the horizon and one well below it expect the same colour, so the fog stops
    // following the height once it reaches zero.
    for (float y : {0.0f, -0.5f}) {
        const auto below = sky_fog_color(t, {0.0f, y, 1.0f, 1.0f});
        // Each channel is 0.4 times a fixed warm tint of 0.9, 0.55, 0.25 times the transmittance
        // sampled above for a sun just over the horizon.
        EXPECT_NEAR(below[0], 0.4f * 0.9f * h[0], 1e-6f);
        EXPECT_NEAR(below[1], 0.4f * 0.55f * h[1], 1e-6f);
        EXPECT_NEAR(below[2], 0.4f * 0.25f * h[2], 1e-6f);
    }
    // The sun-shaft colour is the sun's transmittance times its intensity: redder when low.
    const auto high = sky_sun_shaft_color(t, {0.0f, 1.0f, 0.0f, 2.0f});
    const auto low = sky_sun_shaft_color(t, {0.0f, 0.05f, 1.0f, 2.0f});
    // Comparing blue to red within each colour takes the overall brightness out, so a low sun that
    // is merely dimmer would not pass.
    EXPECT_GT(high[2] / high[0], low[2] / low[0]);
    // The fourth component, 2, is the intensity. Transmittance is at most 1, so no channel may
    // exceed it.
    EXPECT_LE(high[0], 2.0f);
}

TEST(SkyBake, PrefilterSampleCountsGrowWithRoughness) {
    // The expected counts lie on a straight line, 128 + 384 * mip / 8 for a chain of 9 mips: mip 1
    // gives 176, mip 4 gives 320 and mip 8 gives 512.
    EXPECT_EQ(prefilter_sample_count(1, 9), 176u);
    EXPECT_EQ(prefilter_sample_count(4, 9), 320u);
    EXPECT_EQ(prefilter_sample_count(8, 9), 512u);
    EXPECT_EQ(kSkyDiffuseSamples, 1024u);
}

TEST(SkyUniforms, CameraAxesScaledByTheProjectionAndAFlatProjectionGivesOne) {
    SkyUniformInputs in;
    in.view = mat_look_at({1, 2, 3}, {1, 2, 2}, {0, 1, 0});  // looking along -z
    in.projection = mat_perspective(1.0f, 2.0f, 0.1f, 100.0f);
    in.camera_position = {1, 2, 3};
    in.surface_width = 200;
    in.surface_height = 100;
    in.environment_intensity = 0.5f;
    // The result is laid out in groups of four: right axis and camera x, up axis and camera y,
    // forward axis and camera z, then the environment intensity at index 12.
    auto u = sky_uniforms_pack(in);
    // The field of view is 1 radian, so the half-height at distance 1 is tan(0.5), about 0.546.
    // The right axis is longer by the aspect ratio of 2.
    const float t = std::tan(0.5f);
    EXPECT_NEAR(u[0], t * 2.0f, 1e-5f);  // right = +x
    EXPECT_NEAR(u[5], t, 1e-5f);         // up = +y
    EXPECT_NEAR(u[10], -1.0f, 1e-6f);    // forward = -z
    EXPECT_EQ(u[3], 1.0f);
    EXPECT_EQ(u[7], 2.0f);
    EXPECT_EQ(u[11], 3.0f);
    EXPECT_EQ(u[12], 0.5f);
    // A zero vertical scale cannot be inverted, so the half-height falls back to 1. The right axis
    // then becomes 2, which must come from the 200 x 100 surface, because the projection's own
    // horizontal scale would give about 1.09.
    in.projection[5] = 0.0f;
    u = sky_uniforms_pack(in);
    EXPECT_NEAR(u[5], 1.0f, 1e-6f);
    EXPECT_NEAR(u[0], 2.0f, 1e-6f);
}

TEST(SkyState, SunChangesMarkTheSkyDirtyAndBadDirectionsAreIgnored) {
    SkyState s;
    // Cleared by hand, so that a value still at 0 after the calls below proves that they left the
    // state alone.
    s.sky_dirty = 0;
    sky_set_sun(s, {0.0f, 0.0f, 0.0f}, 1.0f);
    EXPECT_EQ(s.sky_dirty, 0);
    sky_set_sun(s, {NAN, 1.0f, 0.0f}, 1.0f);
    EXPECT_EQ(s.sky_dirty, 0);
    // The length is 5, so the stored y is 3 / 5 = 0.6. The intensity goes into the fourth
    // component and is not normalised.
    sky_set_sun(s, {0.0f, 3.0f, 4.0f}, 2.0f);
    EXPECT_EQ(s.sky_dirty, 1);
    EXPECT_FLOAT_EQ(s.sun[1], 0.6f);
    EXPECT_FLOAT_EQ(s.sun[3], 2.0f);
}

TEST(SkyBake, RecordsTheTableThenEveryMipAndTheDiffuseMapInOwnSubmissions) {
    gpu::Device d = gpu::create_recording_device();
    AtmosphereLuts luts = atmosphere_luts_create(d, d.queue());
    SkyPass sky = sky_resources_create(d, d.queue(), luts);
    // Creating the tables and the sky pass records calls of its own. They are dropped here so that
    // the counts below cover the bake alone.
    gpu::clear_recording(d);
    int binds = 0;
    // The bake invokes the callback while procedural_lighting_bound is still 0. The callback sets
    // the flag itself, which is why the second bake further down leaves the count at 1.
    sky_bake(sky, d, d.queue(), luts.transmittance, [&] {
        ++binds;
        sky.state.procedural_lighting_bound = 1;
    });
    std::vector<std::string> passes;
    int submits = 0;
    for (const auto& c : gpu::recorded_calls(d)) {
        if (c.op == "begin_render_pass" || c.op == "begin_compute_pass") passes.push_back(c.label);
        if (c.op == "submit") ++submits;
        if (c.op == "dispatch_workgroups" && c.label == "sky_view_compute_pipeline") {
            EXPECT_NE(c.detail.find("x=24 y=14 z=1"), std::string::npos) << c.detail;
        }
    }
    // One sky-view pass, one for mip 0 of the environment map, eight prefilter passes for mips 1
    // to 8 and one diffuse pass make 11. The submit count below matches, one for each pass.
    ASSERT_EQ(passes.size(), 11u);
    EXPECT_EQ(passes[0], "sky_view_lut_compute");
    EXPECT_EQ(passes[1], "procedural_ibl_bake_mip0");
    for (int i = 2; i < 10; ++i) EXPECT_EQ(passes[i], "procedural_ibl_prefilter_pass");
    EXPECT_EQ(passes[10], "procedural_ibl_diffuse_pass");
    EXPECT_EQ(submits, 11);
    EXPECT_EQ(binds, 1);
    EXPECT_EQ(sky.state.sky_dirty, 0);
    // A second bake leaves the lighting binding alone.
    sky_bake(sky, d, d.queue(), luts.transmittance, [&] { ++binds; });
    EXPECT_EQ(binds, 1);
}

using SkyGpu = ShaderGpuTest;

TEST_F(SkyGpu, ShadersTranslate) {
    EXPECT_EQ(translate_all(sky_view_shader_text(), "sky_view_compute_shader"), "");
    EXPECT_EQ(translate_all(procedural_sky_shader_text(), "procedural_sky_shader"), "");
    EXPECT_EQ(translate_all(aerial_perspective_shader_text(), "aerial_perspective_shader"), "");
    EXPECT_EQ(translate_all(std::string(env_sky_shader_text()), "sky_shader"), "");
    EXPECT_EQ(translate_all(std::string(procedural_ibl_shader_text()), "procedural_ibl_shader"), "");
    EXPECT_EQ(translate_all(std::string(prefilter_shader_text()), "prefilter_shader"), "");
}

// Expects rows without padding and four half floats per texel. With a width of 4, channel 3 of
// texel (1, 2) starts at byte (2 * 4 + 1) * 8 + 6 = 78. Copying with memcpy avoids an unaligned
// read from the byte buffer.
std::array<float, 4> texel(const std::vector<uint8_t>& bytes, uint32_t width, uint32_t x, uint32_t y) {
    std::array<float, 4> v{};
    for (int c = 0; c < 4; ++c) {
        uint16_t h;
        std::memcpy(&h, bytes.data() + (size_t(y) * width + x) * 8 + c * 2, 2);
        v[c] = f16_to_f32(h);
    }
    return v;
}

// One mip of a texture, tightly packed, 8 bytes per texel.
std::vector<uint8_t> read_mip(const gpu::Device& d, const gpu::Texture& t, uint32_t mip) {
    const uint32_t w = std::max<uint32_t>(1, t.width() >> mip), h = std::max<uint32_t>(1, t.height() >> mip);
    // Buffer copies need rows that are a multiple of 256 bytes. A mip 33 texels wide has 264 bytes
    // per row and is rounded up to 512.
    const uint32_t bpr = (w * 8 + 255) / 256 * 256;
    gpu::Buffer b = d.create_buffer({.label = "sky mip readback",
                                     .size = uint64_t(bpr) * h,
                                     .usage = gpu::BufferUsage::CopySrc | gpu::BufferUsage::CopyDst});
    auto enc = d.create_command_encoder({.label = "sky mip readback"});
    enc.copy_texture_to_buffer({.texture = t, .mip_level = mip},
                               {.buffer = b, .layout = {.bytes_per_row = bpr, .rows_per_image = h}}, {w, h, 1});
    d.queue().submit(enc.finish());
    const std::vector<uint8_t> raw = read_buffer(b);
    std::vector<uint8_t> out;
    // Keeps the first w * 8 bytes of every padded row, so that texel can index the result by the
    // mip's own width.
    for (uint32_t y = 0; y < h; ++y) out.insert(out.end(), raw.begin() + y * bpr, raw.begin() + y * bpr + w * 8);
    return out;
}

TEST_F(SkyGpu, BakeFillsTheTableAndAllNineMipsWithABlueZenithAndADarkGround) {
    const gpu::Device& d = device();
    // The additional CopySrc usage is needed because this test copies the baked textures back.
    SkyPass sky = sky_resources_create(d, d.queue(), luts_on(d), gpu::TextureUsage::CopySrc);
    sky.state.sun = {0.0f, 0.5f, 0.866f, 10.0f};
    sky_bake(sky, d, d.queue(), luts_on(d).transmittance, {});

    const std::vector<uint8_t> view = read_texture(sky.sky_view_lut, 8);
    // Looking away from the sun (azimuth pi / 2 is +z, the sun's side; 3 pi / 2 is away).
    const uint32_t away = kSkyViewWidth * 3 / 4;
    // The last row of the table is the zenith, the middle is the horizon and the rows under the
    // middle look at the ground. The environment maps run the other way, with the sky in their top
    // rows.
    const auto zenith = texel(view, kSkyViewWidth, away, kSkyViewHeight - 1);
    const auto horizon = texel(view, kSkyViewWidth, away, kSkyViewHeight / 2 + 1);
    const auto below = texel(view, kSkyViewWidth, away, kSkyViewHeight / 2 - 8);
    // The ratio of blue to red must grow towards the zenith. The horizon may well be the brighter
    // of the two, so comparing blue alone would not show this.
    EXPECT_GT(zenith[2] / zenith[0], horizon[2] / horizon[0]);
    EXPECT_GT(zenith[2], zenith[0]);
    const auto lum = [](const std::array<float, 4>& c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; };
    EXPECT_LT(lum(below), lum(horizon));
    EXPECT_EQ(zenith[3], 1.0f);

    for (uint32_t mip = 0; mip < kSkyEquirectMips; ++mip) {
        // Must repeat the size rule in read_mip, because texel needs the width the bytes were
        // packed with.
        const uint32_t w = std::max<uint32_t>(1, kSkyEquirectWidth >> mip);
        const std::vector<uint8_t> m = read_mip(d, sky.procedural_sky_equirect, mip);
        // The top row looks at the sky: finite, positive and opaque in every mip.
        const auto top = texel(m, w, 0, 0);
        EXPECT_TRUE(std::isfinite(top[0]) && top[2] > 0.0f) << "mip " << mip;
        EXPECT_EQ(top[3], 1.0f) << "mip " << mip;
    }
    const std::vector<uint8_t> diffuse = read_texture(sky.procedural_env_diffuse, 8);
    // Rows 2 and height - 3 lie equally far from the top and bottom edges, so they compare light
    // from above with light from below at matching angles.
    const auto up = texel(diffuse, kSkyDiffuseWidth, 10, 2);
    const auto down = texel(diffuse, kSkyDiffuseWidth, 10, kSkyDiffuseHeight - 3);
    EXPECT_GT(lum(up), lum(down));
    EXPECT_GT(up[2], 0.0f);
}

TEST_F(SkyGpu, SceneReflectionsFindTheBakedSunGlowOnTheSunsSide) {
    const gpu::Device& d = device();
    SkyPass sky = sky_resources_create(d, d.queue(), luts_on(d), gpu::TextureUsage::CopySrc);
    // A low sun towards +X: the forward-scattering glow brightens the +X side of the sky.
    sky.state.sun = {0.966f, 0.259f, 0.0f, 10.0f};
    sky_bake(sky, d, d.queue(), luts_on(d).transmittance, {});
    const auto lum = [](const std::array<float, 4>& c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; };
    // The bake puts the sun's side, +X, at u = 0 and -X at u = 0.5 (row 52 of 128: 17 degrees up).
    const std::vector<uint8_t> mip0 = read_mip(d, sky.procedural_sky_equirect, 0);
    const float baked_px = lum(texel(mip0, kSkyEquirectWidth, 0, 52));
    const float baked_nx = lum(texel(mip0, kSkyEquirectWidth, kSkyEquirectWidth / 2, 52));
    // The orientation check rests on this contrast. If both sides were about equally bright, a map
    // turned by half a circle would also pass the comparisons at the end.
    ASSERT_GT(baked_px, 1.5f * baked_nx);

    // A mirror quad in front of a camera on +Z; its tilted normal reflects the view towards
    // (+-0.96, 0.29, -0.04). Only image-based specular lights it (split-sum scale 1, bias 0).
    SceneRig rig(false);
    rig.use_environment(sky.procedural_sky_equirect_view, sky.procedural_env_diffuse_view);
    rig.fill_brdf(255, 0);
    rig.lighting.set_vec4(lighting_offset::light_dir, 0, 1, 0, 0);
    rig.write_uniforms(rig_flat_mvp(), mat_identity());
    gpu::ShaderModule module =
        d.create_shader_module({.label = "scene_shader", .code = std::string(scene_shader_source())});
    gpu::RenderPipeline pipeline = rig.main_pipeline(module, gpu::CompareFunction::Less, true);
    RigTargets targets = rig.targets();
    RigMaterial mirror;
    // Fully metallic with zero roughness, so the reflection is taken from the sharpest mip. That
    // is why the expected values are read from mip 0.
    mirror.metal_rough = {1.0f, 0.0f, 0.0f, 0.0f};
    gpu::Buffer ib = rig.index_buffer({0, 1, 2, 0, 2, 3});
    const auto reflected = [&](float nx) {
        std::vector<RigVertex> quad = rig_quad({1, 1, 1, 1}, {0, 0, 0, 0});
        // For nx = 1 the length is sqrt(2.09), about 1.446, and the normal is (0.692, 0.208,
        // 0.692). Reflecting the view direction (0, 0, -1) about it gives (0.957, 0.287, -0.043),
        // about 17 degrees above the horizon and so near row 52.
        const float len = std::sqrt(nx * nx + 0.09f + 1.0f);
        for (RigVertex& v : quad) {
            v.normal[0] = nx / len;
            v.normal[1] = 0.3f / len;
            v.normal[2] = 1.0f / len;
        }
        rig.draw(targets, pipeline, rig.material(mirror), rig.vertex_buffer(quad), ib, 6);
        const std::array<float, 4> c = rig.read(targets).at(kRigSize / 2, kRigSize / 2).color;
        return lum(c);
    };
    // Each reflection reads the baked sky of its own side (mirror F0 1, then the soft cap); the
    // two sides differ by far more than the tolerance, so a turned map fails both.
    const auto capped = [](float l) { return l / (1.0f + l / 4.0f); };
    // The baked value goes through the same soft cap as the shaded one before they are compared.
    // The cap bends bright values towards 4 without reaching it, so a luminance of 4 becomes 2.
    // The tolerance is a tenth of the expected value.
    EXPECT_NEAR(reflected(1.0f), capped(baked_px), 0.1f * capped(baked_px)) << "reflection towards +X";
    EXPECT_NEAR(reflected(-1.0f), capped(baked_nx), 0.1f * capped(baked_nx)) << "reflection towards -X";
}

TEST_F(SkyGpu, AerialUpdateRunsAndCarriesTheCameraAndThe32KmRange) {
    const gpu::Device& d = device();
    SkyPass sky = sky_resources_create(d, d.queue(), luts_on(d));
    sky.state.sun = {0.0f, 0.7f, 0.7f, 1.0f};
    const Mat4 view = mat_look_at({0, 2, 0}, {0, 2, -1}, {0, 1, 0});
    const Mat4 proj = mat_perspective(1.0f, 1.0f, 0.1f, 100.0f);
    // Nothing is read back from this call; it checks that the update runs on the driver. The
    // numbers are checked on the packed parameters, which are built from the same inputs.
    aerial_perspective_update(sky, d, d.queue(), view, proj);
    const auto p = aerial_params_pack(view, proj, sky.state.sun, sky.state.atmosphere_knobs);
    EXPECT_EQ(p[3], 32.0f);
    // The camera position is not passed in but recovered from the view matrix, and its height of 2
    // must come back.
    EXPECT_NEAR(p[1], 2.0f, 1e-5f);
    // knobs: Rayleigh, Mie, aerial strength.
    sky.state.atmosphere_knobs = {2.0f, 3.0f, 4.0f, 0.1f};
    const auto q = aerial_params_pack(view, proj, sky.state.sun, sky.state.atmosphere_knobs);
    EXPECT_EQ(q[24], 2.0f);
    // The last two knobs change places on the way into the uniforms: the aerial strength, 4, goes
    // to slot 25 and the Mie value, 3, to slot 26. Three different values are needed to notice a
    // mix-up.
    EXPECT_EQ(q[25], 4.0f);
    EXPECT_EQ(q[26], 3.0f);
    // A singular camera gives the identity inverse, never NaN.
    const auto z = aerial_params_pack(Mat4{}, Mat4{}, sky.state.sun, sky.state.atmosphere_knobs);
    for (float v : z) EXPECT_TRUE(std::isfinite(v));
    // The same degenerate camera also goes through the full update, so the dispatch is exercised
    // with it as well as the packing.
    aerial_perspective_update(sky, d, d.queue(), Mat4{}, Mat4{});
}

}  // namespace
}  // namespace alder
