// The scene pipelines on the software driver: the four targets against a CPU evaluation of the
// shading, the output caps, the normal-map frame, and the depth prepass with the equal-depth pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/renderer/materials/lighting.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/core/render_tier.hpp"
#include "engine/renderer/materials/scene_shader.hpp"
#include "engine/renderer/materials/scene_specialize.hpp"
#include "pbr_reference.hpp"
#include "shader_scene_rig.hpp"
#include "engine/core/switches.hpp"

namespace alder {
namespace {

using namespace shader_test;
namespace lo = lighting_offset;

using namespace pbr_reference;

using SceneRender = ShaderGpuTest;

// Draws small meshes through the scene pipelines, reads the targets back and compares pixels with
// a CPU formula, with fixed values or with a second picture from altered shader text. Most cases
// use one quad that fills the image: they write the lighting values into the rig, choose a
// material and call draw, which returns the images. Lighting, shadow maps and the chosen pipeline
// stay in the rig between draws, so a case has to set again whatever it needs changed. The last
// case uses its own rig, as it draws a grid in two passes that share one depth buffer.
struct QuadDraw {
    SceneRig rig{false};
    gpu::ShaderModule module;
    gpu::RenderPipeline pipeline;
    RigTargets targets;

    // The rig is already built by its member initialiser, and everything here is made from its
    // device, so it must stay the first member.
    QuadDraw() {
        module = rig.device.create_shader_module({.label = "scene_shader", .code = std::string(scene_shader_source())});
        pipeline = rig.main_pipeline(module, gpu::CompareFunction::Less, true);
        targets = rig.targets();
        rig.write_uniforms(rig_flat_mvp(), mat_identity());
    }
    // Vertex and index buffers are made anew on each call, because colour and tangent are stored
    // in the vertices. The zero default tangent selects the derivative frame for normal maps. The
    // six indices form two triangles that share the edge from vertex 0 to vertex 2.
    SceneRig::Images draw(const RigMaterial& m, std::array<float, 4> color,
                          std::array<float, 4> tangent = {0, 0, 0, 0}) {
        gpu::Buffer vb = rig.vertex_buffer(rig_quad(color, tangent));
        gpu::Buffer ib = rig.index_buffer({0, 1, 2, 0, 2, 3});
        rig.draw(targets, pipeline, rig.material(m), vb, ib, 6);
        return rig.read(targets);
    }
};

// Maps the centre of a pixel to the quad's range of -1 to 1. In an image 64 pixels wide, pixel 5
// gives 5.5 / 32 - 1 = -0.828. Rows count downwards, so callers negate the result for y.
double pixel_world(uint32_t p) { return (p + 0.5) / (kRigSize / 2.0) - 1.0; }

TEST_F(SceneRender, LitQuadMatchesTheCpuShadingInEveryTarget) {
    QuadDraw q;
    const V3 camera{0.2, -0.3, 2.0};
    const V3 sun = normalize({0.3, 0.5, 1.0});
    const V3 sun_color{1.0, 0.9, 0.8};
    const double sun_intensity = 2.5;
    q.rig.lighting.set_vec4(lo::camera_pos, float(camera.x), float(camera.y), float(camera.z), 1.0f);
    q.rig.lighting.set_vec4(lo::light_dir, float(sun.x), float(sun.y), float(sun.z), float(sun_intensity));
    q.rig.lighting.set_vec4(lo::light_color, float(sun_color.x), float(sun_color.y), float(sun_color.z), 0);
    RigMaterial m;
    m.metal_rough = {0.2f, 0.5f, 0.0f, 0.0f};
    // Must equal the vertex colour passed to draw below, since the expected shading is computed
    // from this copy.
    const V3 base{0.8, 0.4, 0.2};
    SceneRig::Images img = q.draw(m, {0.8f, 0.4f, 0.2f, 0.7f});

    const double metallic = 0.2, roughness = 0.5;
    // For red, the diffuse part is 0.8 x 0.8 = 0.64 and f0 is 0.04 x 0.8 + 0.8 x 0.2 = 0.192.
    const V3 diffuse = base * (1 - metallic);
    const V3 f0 = V3{0.04, 0.04, 0.04} * (1 - metallic) + base * metallic;
    const uint32_t samples[][2] = {{5, 5}, {32, 20}, {50, 60}, {60, 3}, {12, 44}};
    for (const auto& s : samples) {
        SCOPED_TRACE(testing::Message() << "pixel " << s[0] << "," << s[1]);
        V3 world{pixel_world(s[0]), -pixel_world(s[1]), 0.0};
        V3 v = normalize(camera - world);
        V3 want = shade_pbr_f0_cpu({0, 0, 1}, v, sun, sun_color, sun_intensity, diffuse, f0, roughness);
        RigPixel p = img.at(s[0], s[1]);
        // Half-float target: about 3 significant digits.
        EXPECT_NEAR(p.color[0], want.x, 2e-3 + 4e-3 * want.x);
        EXPECT_NEAR(p.color[1], want.y, 2e-3 + 4e-3 * want.y);
        EXPECT_NEAR(p.color[2], want.z, 2e-3 + 4e-3 * want.z);
        EXPECT_NEAR(p.color[3], 0.7, 1e-3) << "an opaque material outputs the vertex alpha";
        EXPECT_NEAR(p.material[0], 51, 1);   // metallic 0.2
        EXPECT_NEAR(p.material[1], 128, 1);  // roughness 0.5
        EXPECT_EQ(p.velocity[0], 0.0f);
        EXPECT_EQ(p.velocity[1], 0.0f);
        // The albedo target holds the base colour before the metallic split: 0.8 x 255 = 204,
        // where the diffuse part of 0.64 would give 163.
        EXPECT_NEAR(p.albedo[0], 204, 1);
        EXPECT_NEAR(p.albedo[1], 102, 1);
        EXPECT_NEAR(p.albedo[2], 51, 1);
        EXPECT_EQ(p.albedo[3], 0) << "shadows off: no direct shadow";
    }
}

// The tier shadings light the same quad by the sun with their own roughness rules: the floor
// 0.15 x (1 - metallic) for the full and mobile shadings, the clamp to [0.3, 1] for the low tier.
TEST_F(SceneRender, TierShadingsLightTheQuadWithTheirRoughness) {
    struct Case {
        const char* name;
        std::string text;
        double roughness;
    };
    // The material below asks for roughness 0.1, which is under every limit, so each rule shows:
    // 0.15 x (1 - 0.2) = 0.12 for the first two shadings and 0.3 for the third.
    const Case cases[] = {
        {"full", std::string(scene_shader_source()), 0.12},
        {"mobile", shade_main_scene_replace(scene_shader_source(), scene_shading_mobile_source()), 0.12},
        {"low tier", shade_main_scene_replace(scene_shader_source(), scene_shading_low_tier_source()), 0.3},
    };
    const V3 camera{0.1, 0.2, 2.0};
    const V3 sun = normalize({-0.2, 0.3, 1.0});
    const V3 base{0.6, 0.5, 0.4};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so no state carries over; the module and pipeline from the
        // constructor are then replaced by the ones for this text.
        QuadDraw q;
        q.module = q.rig.device.create_shader_module({.label = "scene_shader", .code = c.text});
        q.pipeline = q.rig.main_pipeline(q.module, gpu::CompareFunction::Less, true);
        q.rig.lighting.set_vec4(lo::camera_pos, float(camera.x), float(camera.y), float(camera.z), 1.0f);
        q.rig.lighting.set_vec4(lo::light_dir, float(sun.x), float(sun.y), float(sun.z), 2.0f);
        q.rig.lighting.set_vec4(lo::light_color, 1, 1, 1, 0);
        RigMaterial m;
        m.metal_rough = {0.2f, 0.1f, 0.0f, 0.0f};
        SceneRig::Images img = q.draw(m, {0.6f, 0.5f, 0.4f, 1.0f});
        const V3 diffuse = base * 0.8;
        const V3 f0 = V3{0.04, 0.04, 0.04} * 0.8 + base * 0.2;
        for (uint32_t px : {12u, 32u, 50u}) {
            V3 world{pixel_world(px), -pixel_world(px), 0.0};
            V3 want =
                shade_pbr_f0_cpu({0, 0, 1}, normalize(camera - world), sun, {1, 1, 1}, 2.0, diffuse, f0, c.roughness);
            RigPixel p = img.at(px, px);
            EXPECT_NEAR(p.color[0], want.x, 2e-3 + 4e-3 * want.x) << "pixel " << px;
            EXPECT_NEAR(p.color[2], want.z, 2e-3 + 4e-3 * want.z) << "pixel " << px;
            // The target stores the roughness after the limit: about 31 for 0.12 and 77 for 0.3,
            // where the material's own 0.1 would give about 26.
            EXPECT_NEAR(p.material[1], std::lround(255 * c.roughness), 1);
        }
    }
}

TEST_F(SceneRender, BrightColoursAreCappedAtLuma50AndNanChannelsWriteZero) {
    QuadDraw q;
    q.rig.lighting.set_vec4(lo::light_dir, 0, 0, 1, 1.0f);
    RigMaterial bright;
    // Equal emissive channels of 200 have a luma of 200, so the cap has to scale the colour to a
    // quarter or less. The channels are compared afterwards because the scale must keep the hue.
    bright.emissive = {200.0f, 200.0f, 200.0f, 0.0f};
    RigPixel p = q.draw(bright, {0.5f, 0.5f, 0.5f, 1.0f}).at(20, 30);
    V3 c{p.color[0], p.color[1], p.color[2]};
    EXPECT_NEAR(luma(c), 50.0, 0.1);
    EXPECT_NEAR(c.x, c.y, 0.1);

    RigMaterial nan;
    // Only red is given the NaN. A luma taken over the three channels would be NaN too, and
    // scaling by it would spoil green and blue, hence the checks on both. The exact comparison of
    // red with 0 also fails for a NaN.
    nan.emissive = {std::nanf(""), 0.0f, 0.0f, 0.0f};
    RigPixel n = q.draw(nan, {0.5f, 0.5f, 0.5f, 1.0f}).at(20, 30);
    EXPECT_EQ(n.color[0], 0.0f);
    EXPECT_GT(n.color[1], 0.01f) << "the other channels keep their light";
    EXPECT_TRUE(std::isfinite(n.color[1]) && std::isfinite(n.color[2]));

    RigMaterial mask;
    mask.metal_rough = {0.0f, 0.5f, 0.0f, 0.5f};  // alpha cutoff 0.5; the white texture passes
    // The vertex alpha of 0.8 passes the cutoff but must not be written; an opaque material would
    // output 0.8 here.
    EXPECT_EQ(q.draw(mask, {1, 1, 1, 0.8f}).at(10, 10).color[3], 1.0f) << "a mask material outputs 1";
}

// A sun straight onto the quad; the cascades see the quad as the camera does, and the shadow
// view puts it at depth 0 (cascade 0). A rough dielectric to light.
RigMaterial sun_over_cascade0(QuadDraw& q) {
    q.rig.lighting.set_vec4(lo::light_dir, 0, 0, 1, 2.0f);
    // The three matrices lie one after another, 64 bytes each (16 floats), at offsets 0, 64 and
    // 128 from the start of the array. They are equal, so the choice of cascade does not move the
    // lookup.
    for (int c = 0; c < 3; ++c) {
        Mat4 m = rig_flat_mvp();
        std::memcpy(q.rig.lighting.bytes.data() + lo::shadow_cascade_vps + 64 * c, m.data(), 64);
    }
    RigMaterial m;
    m.metal_rough = {0.0f, 0.8f, 0.0f, 0.0f};
    return m;
}

TEST_F(SceneRender, ShadowedPixelsKeepTheDirectFloorWithEitherFilter) {
    QuadDraw q;
    const RigMaterial m = sun_over_cascade0(q);
    struct Case {
        const char* name;
        float filter_4tap;
        float stored_depth;  // the caster depth in every texel
        float direct;        // the expected direct factor
    };
    // With one depth in the whole map all taps of a filter agree, so the result is fully lit or
    // fully occluded and both filters must give the same number. An occluded pixel keeps 0.03 of
    // the sun instead of going black.
    const Case cases[] = {
        {"poisson, occluded", 0.0f, 0.0f, 0.03f},
        {"poisson, lit", 0.0f, 1.0f, 1.0f},
        {"tent, occluded", 1.0f, 0.0f, 0.03f},
        {"tent, lit", 1.0f, 1.0f, 1.0f},
    };
    // The second component switches the shadows and the fourth picks the filter. With both at 0
    // this draw gives the reference brightness that the factors are applied to.
    q.rig.lighting.set_vec4(lo::dir_light_count, 0, 0, 0, 0);
    float unshadowed = q.draw(m, {1, 1, 1, 1}).at(32, 32).color[0];
    // With a black reference, every factor would pass the comparison below.
    ASSERT_GT(unshadowed, 0.05f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        q.rig.lighting.set_vec4(lo::dir_light_count, 0, 1, 0, c.filter_4tap);
        q.rig.clear_shadow(c.stored_depth);
        RigPixel p = q.draw(m, {1, 1, 1, 1}).at(32, 32);
        EXPECT_NEAR(p.color[0], unshadowed * c.direct, 2e-3 + 4e-3 * unshadowed);
        // Occluded pixels store 255 x 0.97, about 247, and lit ones store 0.
        EXPECT_NEAR(p.albedo[3], std::lround(255 * (1 - c.direct)), 1) << "albedo alpha = 1 - direct shadow";
    }
}

// Scattered one-texel occluders: every pixel of the quad samples cascade 0 at another sub-texel
// place, so an occluder lies at every distance from some pixel's taps. The 4 x 4 agreement test in
// front of the Poisson taps must decide nothing the taps themselves would not.
TEST_F(SceneRender, PoissonFilterShortcutGivesTheFullKernelsShadowOverScatteredOccluders) {
    const std::string shipped(scene_shader_source());
    const std::string shortcut = "if (count < 0.5 || count > 15.5) {";
    // The search needs the exact text of the condition. If the shader's wording changes, the test
    // stops here, as a replace at a position that was not found would throw.
    const size_t at = shipped.find(shortcut);
    ASSERT_NE(at, std::string::npos) << "the filter's agreement test";
    std::string full_kernel = shipped;
    // A condition that is never true sends every pixel through the full set of taps, which makes
    // this copy the reference.
    full_kernel.replace(at, shortcut.size(), "if (false) {");

    QuadDraw q;
    const RigMaterial m = sun_over_cascade0(q);
    q.rig.lighting.set_vec4(lo::dir_light_count, 0, 0, 0, 0);
    const float unshadowed = q.draw(m, {1, 1, 1, 1}).at(32, 32).color[0];
    ASSERT_GT(unshadowed, 0.05f);
    q.rig.lighting.set_vec4(lo::dir_light_count, 0, 1, 0, 0);
    q.rig.clear_shadow(1.0f);
    std::vector<float> depths(256, 1.0f);
    // A fixed seed gives the same occluders on every run; the unsigned product wraps modulo 2^32.
    // The top byte is used because the low bits of such a generator repeat quickly. Of its 256
    // values 22 are multiples of 12, so about one texel in twelve becomes an occluder.
    uint32_t state = 12345u;
    for (float& d : depths) {
        state = state * 1664525u + 1013904223u;
        if ((state >> 24) % 12 == 0) d = 0.0f;
    }
    q.rig.write_shadow_layer0(depths);

    // Drawn before the pipeline is swapped. Material, lighting and shadow map stay the same for
    // both pictures, so a difference can only come from the replaced condition.
    const SceneRig::Images fast = q.draw(m, {1, 1, 1, 1});
    q.module = q.rig.device.create_shader_module({.label = "scene_shader_full_kernel", .code = full_kernel});
    q.pipeline = q.rig.main_pipeline(q.module, gpu::CompareFunction::Less, true);
    const SceneRig::Images full = q.draw(m, {1, 1, 1, 1});

    uint32_t lit = 0, penumbra = 0, worst_x = 0, worst_y = 0;
    float worst = 0.0f;
    for (uint32_t y = 0; y < kRigSize; ++y)
        for (uint32_t x = 0; x < kRigSize; ++x) {
            const float reference = full.at(x, y).color[0];
            // Fully shadowed pixels keep about 3% of the light and so fall under the 5% bound;
            // they are counted in neither group.
            if (reference > unshadowed * 0.999f) ++lit;
            else if (reference > unshadowed * 0.05f) ++penumbra;
            const float d = std::abs(fast.at(x, y).color[0] - reference);
            if (d > worst) worst = d, worst_x = x, worst_y = y;
        }
    // The two counts make sure that the picture holds both kinds of pixel. Without lit areas or
    // soft edges, the two shaders could agree without the shortcut being tested.
    EXPECT_GT(lit, kRigSize * kRigSize / 16) << "pixels whose whole footprint is lit";
    EXPECT_GT(penumbra, kRigSize * kRigSize / 4) << "pixels that need the full kernel";
    // The bound is half a step of an 8-bit channel, with the unshadowed brightness taken as 255.
    EXPECT_LE(worst, unshadowed * 0.5f / 255.0f) << "at (" << worst_x << ", " << worst_y << ")";
}

TEST_F(SceneRender, SpecularOcclusionShortcutMatchesTheFullTermWithAndWithoutOcclusion) {
    const std::string shipped(scene_shader_source());
    const std::string shortcut = "if (occlusion < 1.0) {";
    const size_t at = shipped.find(shortcut);
    ASSERT_NE(at, std::string::npos) << "the specular-occlusion shortcut";
    std::string full_term = shipped;
    // Here the copy always evaluates the occlusion term, also at an occlusion of 1, where the
    // shipped shader skips it.
    full_term.replace(at, shortcut.size(), "if (true) {");

    QuadDraw q;
    q.rig.lighting.set_vec4(lo::light_dir, 0, 0, 1, 0);  // no sun: the picture is the environment's
    q.rig.lighting.set_vec4(lo::camera_pos, 0.3f, 0.2f, 2.0f, 1.0f);
    std::vector<uint8_t> grey(8 * 4 * 4, 180);
    gpu::Texture env = q.rig.device.create_texture_with_data(q.rig.queue,
                                                             {.label = "test_grey_env",
                                                              .size = {8, 4, 1},
                                                              .format = gpu::TextureFormat::Rgba8Unorm,
                                                              .usage = gpu::TextureUsage::TextureBinding},
                                                             grey.data(), grey.size());
    q.rig.use_environment(env.create_view(), env.create_view());
    q.rig.fill_brdf(200, 40);
    const gpu::ShaderModule full_module =
        q.rig.device.create_shader_module({.label = "scene_shader_full_specular_occlusion", .code = full_term});
    const gpu::RenderPipeline full_pipeline = q.rig.main_pipeline(full_module, gpu::CompareFunction::Less, true);
    // Keeps a handle to the constructor's pipeline, because the loop overwrites the member twice
    // in each case.
    const gpu::RenderPipeline shipped_pipeline = q.pipeline;

    struct Case {
        float texel, strength;
    };
    float unoccluded = 0.0f;
    // The case with texel 1 has to stay first: it sets the unoccluded brightness that the
    // assertion and the darkening check rely on in the later cases.
    for (const Case c : {Case{1.0f, 1.0f}, Case{0.4f, 1.0f}, Case{0.4f, 0.5f}, Case{0.0f, 1.0f}}) {
        RigMaterial m;
        m.metal_rough = {1.0f, 0.3f, 0.0f, 0.0f};  // a metal: the specular term is the whole picture
        m.occlusion_texel = c.texel;
        m.occlusion_strength = c.strength;
        q.pipeline = shipped_pipeline;
        const RigPixel fast = q.draw(m, {1, 1, 1, 1}).at(32, 32);
        q.pipeline = full_pipeline;
        const RigPixel full = q.draw(m, {1, 1, 1, 1}).at(32, 32);
        // Repeats the 8-bit rounding of the texture. Texel 0.4 is stored as 102, so strength 1
        // gives 0.4 and strength 0.5 gives 1 + 0.5 x (0.4 - 1) = 0.7.
        const float occlusion = 1.0f + c.strength * (std::round(c.texel * 255.0f) / 255.0f - 1.0f);
        if (occlusion == 1.0f) unoccluded = full.color[0];
        ASSERT_GT(unoccluded, 0.05f) << "the environment lights the metal";
        // Shows that the term has an effect; otherwise two shaders that both ignored the occlusion
        // would match below.
        if (occlusion < 1.0f) {
            EXPECT_LT(full.color[0], unoccluded * 0.99f) << "occlusion " << occlusion << " darkens";
        }
        // From 0.03125 upwards, neighbouring half-float values lie at least 0.00003 apart, so at
        // such brightness this tolerance demands identical stored values.
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(fast.color[ch], full.color[ch], 1e-5f) << "occlusion " << occlusion << ", channel " << ch;
    }
}

TEST_F(SceneRender, SpecularGlossinessConvertsToMetallicForTheScreenSpaceOutputs) {
    QuadDraw q;
    q.rig.lighting.set_vec4(lo::light_dir, 0, 0, 1, 1.0f);
    RigMaterial m;
    m.metal_rough = {0.0f, 1.0f, 2.0f, 0.0f};  // specular-glossiness workflow; the texture is white
    // A dielectric: specular 0.04 keeps metallic 0 and the diffuse colour as albedo.
    m.spec_gloss = {0.04f, 0.04f, 0.04f, 0.6f};
    RigPixel d = q.draw(m, {0.5f, 0.25f, 0.125f, 1}).at(32, 32);
    EXPECT_EQ(d.material[0], 0);
    // 1 - 0.6 = 0.4, stored as 102. The albedo below is the vertex colour times 255, as in 0.25 x
    // 255 = 63.75, stored as 64.
    EXPECT_NEAR(d.material[1], 102, 1) << "roughness = 1 - glossiness";
    EXPECT_NEAR(d.albedo[0], 128, 1);
    EXPECT_NEAR(d.albedo[1], 64, 1);
    EXPECT_NEAR(d.albedo[2], 32, 1);
    // A metal: black diffuse with a coloured specular turns fully metallic with the specular as albedo.
    m.spec_gloss = {0.9f, 0.6f, 0.3f, 0.6f};
    // Only the specular colour and the vertex colour differ from the first draw. The albedo now
    // comes from the specular: 0.9, 0.6 and 0.3 times 255 are about 230, 153 and 77.
    RigPixel metal = q.draw(m, {0, 0, 0, 1}).at(32, 32);
    EXPECT_NEAR(metal.material[0], 255, 1);
    EXPECT_NEAR(metal.albedo[0], 230, 2);
    EXPECT_NEAR(metal.albedo[1], 153, 2);
    EXPECT_NEAR(metal.albedo[2], 77, 2);
}

TEST_F(SceneRender, NormalMapsTiltTowardsTextureUpInBothTangentFrames) {
    QuadDraw q;
    q.rig.lighting.set_vec4(lo::camera_pos, 0, 0, 3, 1);
    RigMaterial m;
    m.metal_rough = {0.0f, 1.0f, 0.0f, 0.0f};
    // A texel t decodes to 2t - 1, so 0.85 becomes 0.7 and 0.5 becomes 0.
    m.normal_texel = {0.5f, 0.85f, 0.85f, 0.0f};  // (0, 0.7, 0.7): towards +v of the normal map
    auto lit_from = [&](float y, std::array<float, 4> tangent) {
        // With the normal tilted up, light from above meets it at a cosine of about (0.56 + 0.42)
        // / 0.99 = 0.99. From below the sum is -0.56 + 0.42 = -0.14, which faces away and leaves
        // the pixel dark.
        q.rig.lighting.set_vec4(lo::light_dir, 0, y, 0.6f, 1.0f);
        return q.draw(m, {1, 1, 1, 1}, tangent).at(32, 32).color[0];
    };
    struct Case {
        const char* frame;
        std::array<float, 4> tangent;
        bool lit_from_above;
    };
    // The fourth tangent component is the sign of the bitangent. At -1 the same texel tilts the
    // normal down, so the bright and dark sides change places.
    const Case cases[] = {
        {"vertex tangent", {1, 0, 0, 1}, true},
        {"derivative frame", {0, 0, 0, 0}, true},
        {"mirrored vertex tangent", {1, 0, 0, -1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        float above = lit_from(0.8f, c.tangent), below = lit_from(-0.8f, c.tangent);
        if (c.lit_from_above) {
            EXPECT_GT(above, 0.1f);
            EXPECT_LT(below, 0.02f);
        } else {
            EXPECT_GT(below, 0.1f);
            EXPECT_LT(above, 0.02f);
        }
    }
}

TEST_F(SceneRender, SkinnedDrawsMoveByTheirJointsAndWriteVelocityFromThePreviousPalette) {
    QuadDraw q;
    q.rig.lighting.set_vec4(lo::light_dir, 0, 0, 1, 1.0f);
    auto translate = [](float x) {
        Mat4 m = mat_identity();
        // Element 12 is the x translation of a matrix stored by columns.
        m[12] = x;
        return m;
    };
    // Joint slot 2 = the vertices' joint 0 + the draw's first slot (misc.x).
    q.rig.write_joint(2, translate(0.5f), translate(0.25f));
    q.rig.write_uniforms(rig_flat_mvp(), mat_identity(), {2.0f, 1.0f, 0.0f, 0.0f});
    std::vector<RigVertex> quad = rig_quad({1, 1, 1, 1}, {0, 0, 0, 0});
    // The whole weight goes to the first joint, so the vertices follow its matrix exactly.
    for (RigVertex& v : quad) v.weights[0] = 1.0f;
    gpu::Buffer vb = q.rig.vertex_buffer(quad), ib = q.rig.index_buffer({0, 1, 2, 0, 2, 3});
    q.rig.draw(q.targets, q.pipeline, q.rig.material({}), vb, ib, 6);
    SceneRig::Images img = q.rig.read(q.targets);
    // The quad now spans x in [-0.5, 1.5]: the left quarter of the image stays clear.
    EXPECT_EQ(img.at(10, 32).color[3], 0.0f);
    RigPixel p = img.at(40, 32);
    EXPECT_EQ(p.color[3], 1.0f);
    // The joint moved from 0.25 to 0.5. That is 0.25 in a clip range 2 units wide, or 0.125 of the
    // image width, which is the unit of the velocity target.
    EXPECT_NEAR(p.velocity[0], 0.125f, 1e-3f);
    EXPECT_NEAR(p.velocity[1], 0.0f, 1e-3f);

    // Weights that sum to 0.01 or less leave the vertex to the model matrix.
    for (RigVertex& v : quad) v.weights[0] = 0.005f;
    // Weights are part of the vertices, so the change needs a new buffer. The joint matrices stay
    // as they were: if they still applied, pixel 10 would be clear again and the velocity would
    // not be 0.
    gpu::Buffer rigid = q.rig.vertex_buffer(quad);
    q.rig.draw(q.targets, q.pipeline, q.rig.material({}), rigid, ib, 6);
    RigPixel left = q.rig.read(q.targets).at(10, 32);
    EXPECT_EQ(left.color[3], 1.0f);
    EXPECT_EQ(left.velocity[0], 0.0f);
}

// The local-light shadow splice: a point light with a shadow slot is multiplied by the
// comparison against its shadow map, mixed in by the slot's strength.
TEST_F(SceneRender, LocalLightShadowsScaleThePointLightTheyCover) {
    render_tier_cell_set(3);
    // Read back because the cell may keep a tier recorded earlier in the process, and the shadow
    // switch under test needs tier 3.
    const uint8_t tier = render_tier_cell_get();
    if (tier != 3) GTEST_SKIP() << "a tier below high-end was recorded in this process";
    EnvGuard env("ALDER_LOCAL_LIGHT_SHADOWS", "1");
    // The reset has to follow the change of the variable, so that the next query reads it instead
    // of a remembered answer. The rig and the specialised shader come after it for the same
    // reason.
    switches_reset();
    scene_local_light_shadows_reset();
    // The destructor also runs when an ASSERT leaves the test early, so the state remembered here
    // does not reach later tests.
    struct Restore {
        ~Restore() {
            switches_reset();
            scene_local_light_shadows_reset();
        }
    } restore;
    SceneRig rig(false, true);
    ASSERT_TRUE(scene_local_light_shadows_cached()) << "the scene local-light shadow switch stays off on this device";
    gpu::ShaderModule plain =
        rig.device.create_shader_module({.label = "scene_shader", .code = std::string(scene_shader_source())});
    // Same source as the plain module, but specialised while the switch is on, which puts the
    // shadow lookup in. The plain one serves as the reference without shadows.
    gpu::ShaderModule shadowed = rig.device.create_shader_module(
        {.label = "scene_shader_local_shadows", .code = scene_shader_specialize(scene_shader_source(), false, false)});
    const RigTargets targets = rig.targets();
    rig.write_uniforms(rig_flat_mvp(), mat_identity());
    rig.lighting.set_vec4(lo::light_dir, 0, 0, 1, 0);  // no sun
    rig.lighting.set_vec4(lo::point_light_count, 1, 0, 0, 0);
    const float light[8] = {0.0f, 0.0f, 0.8f, 4.0f, 1.0f, 1.0f, 1.0f, 3.0f};
    std::memcpy(rig.lighting.bytes.data() + lo::point_lights, light, sizeof light);
    RigMaterial m;
    m.metal_rough = {0.0f, 0.7f, 0.0f, 0.0f};
    const gpu::BindGroup material = rig.material(m);
    gpu::Buffer vb = rig.vertex_buffer(rig_quad({1, 1, 1, 1}, {0, 0, 0, 0}));
    gpu::Buffer ib = rig.index_buffer({0, 1, 2, 0, 2, 3});
    auto shade = [&](const gpu::ShaderModule& module) {
        rig.draw(targets, rig.main_pipeline(module, gpu::CompareFunction::Less, true), material, vb, ib, 6);
        return rig.read(targets).at(32, 32).color[0];
    };
    // Every face maps world (x, y) to the middle of the map at depth 0.5.
    auto params = [&](uint32_t slot_of_light_0, float strength) {
        std::vector<uint8_t> b(kLocalShadowParamsBytes, 0);
        const uint32_t words[4] = {1, 0, 0, 0};
        std::memcpy(b.data(), words, 16);
        // The slot table starts after the 16-byte header. Entries count from 1: the value 1 means
        // the first slot and 0 means that the light has no shadow.
        std::memcpy(b.data() + 16, &slot_of_light_0, 4);
        // Scales x and y by 0.5 and replaces z by the constant 0.5, so the compared depth is the
        // same wherever the point lies.
        Mat4 face = mat_identity();
        face[0] = face[5] = 0.5f;
        face[10] = 0.0f;
        face[14] = 0.5f;
        // The table takes 4096 bytes after the header, so slot data starts at 16 + 4096 = 4112.
        // Six face matrices of 64 bytes fill 384 bytes, and the slot's parameters follow, with the
        // strength second. The faces are equal, so it does not matter which one the light
        // direction selects.
        for (int f = 0; f < 6; ++f) std::memcpy(b.data() + 4112 + 64 * f, face.data(), 64);
        const float p[4] = {0.0f, strength, 0.0f, 1.0f / 8.0f};
        std::memcpy(b.data() + 4112 + 384, p, 16);
        rig.queue.write_buffer(rig.local_shadow_params, 0, b.data(), b.size());
    };
    const float lit = shade(plain);
    ASSERT_GT(lit, 0.05f);
    struct Case {
        const char* name;
        uint32_t slot;
        float strength;
        float map_depth;
        float factor;
    };
    // The point lies at depth 0.5, so a map of 0 hides it and a map of 1 leaves it lit. Strength
    // mixes the result with full light: hidden at strength 0.5 leaves 1 - 0.5 = 0.5. The last case
    // has a hiding map, but no slot that leads to it.
    const Case cases[] = {
        {"behind its caster", 1, 1.0f, 0.0f, 0.0f},
        {"in front of its caster", 1, 1.0f, 1.0f, 1.0f},
        {"half strength", 1, 0.5f, 0.0f, 0.5f},
        {"a light without a slot", 0, 1.0f, 0.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        params(c.slot, c.strength);
        rig.clear_local_shadow(c.map_depth);
        EXPECT_NEAR(shade(shadowed), lit * c.factor, 2e-3 + 4e-3 * lit);
    }
}

TEST_F(SceneRender, DepthPrepassThenEqualDepthPassCoversEveryPixelOfTheMesh) {
    SceneRig rig(false);
    SceneShaderModules modules = scene_shader_modules_create(rig.device, false, false);
    LazyPipelineRef prepass =
        depth_prepass_pipeline_create(rig.device, rig.pipeline_layout, modules.scene,
                                      "scene_depth_prepass_opaque_pipeline", false, gpu::CullMode::None, false);
    // Not drawn here; asking for its render pipeline below forces the build and checks that this
    // combination of options is valid.
    LazyPipelineRef alpha_tested =
        depth_prepass_pipeline_create(rig.device, rig.pipeline_layout, modules.scene,
                                      "scene_node_depth_prepass_pipeline", true, gpu::CullMode::Back, true);
    EXPECT_TRUE(alpha_tested->render_pipeline().is_valid());
    // An equal-depth test passes only if both vertex stages compute the same depth to the last
    // bit. This pipeline uses the prepassed module, while the prepass uses the scene module, so
    // the two must not drift apart in how they form the position.
    gpu::RenderPipeline equal = rig.main_pipeline(modules.prepassed, gpu::CompareFunction::Equal, false);

    // A bumpy grid seen in perspective: depths vary across every triangle.
    std::vector<RigVertex> verts;
    std::vector<uint32_t> idx;
    const int n = 9;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            // Nine points from -1.5 to 1.5 stand 0.375 apart, giving 81 vertices and 8 x 8 cells.
            float x = -1.5f + 3.0f * i / (n - 1), z = -1.5f + 3.0f * j / (n - 1);
            float y = 0.25f * std::sin(3.1f * x) * std::cos(2.3f * z);
            verts.push_back(RigVertex{{x, y, z}, {0, 1, 0}, {1, 1, 1, 1}, {x, z}, {}, {}, {}});
        }
    for (int j = 0; j + 1 < n; ++j)
        for (int i = 0; i + 1 < n; ++i) {
            // The corners of one cell: b is the next along x, c the next along z and d the
            // opposite one. Both triangles share the edge from b to c, so the cell has no gap.
            uint32_t a = j * n + i, b = a + 1, c = a + n, d = c + 1;
            idx.insert(idx.end(), {a, c, b, b, c, d});
        }
    Mat4 view = mat_look_at({0.3f, 1.6f, 2.4f}, {0, 0, 0}, {0, 1, 0});
    Mat4 proj = mat_perspective(1.0f, 1.0f, 0.1f, 20.0f);
    rig.write_uniforms(mat_mul(proj, view), mat_identity());
    gpu::Buffer vb = rig.vertex_buffer(verts), ib = rig.index_buffer(idx);
    gpu::BindGroup material = rig.material({});
    RigTargets t = rig.targets();

    // The prepass must come first and its depth must survive until the second draw, which compares
    // against it. Both draws use the same buffers and uniforms; a different matrix would change
    // the depths and drop pixels.
    rig.draw(t, prepass->render_pipeline(), material, vb, ib, uint32_t(idx.size()), true, true);
    rig.draw(t, equal, material, vb, ib, uint32_t(idx.size()), false);
    std::vector<float> depth = rig.depth_image(t);
    SceneRig::Images img = rig.read(t);
    size_t covered = 0, missed = 0;
    for (uint32_t y = 0; y < kRigSize; ++y)
        for (uint32_t x = 0; x < kRigSize; ++x) {
            // The cleared depth is 1, so such a pixel was not reached by the prepass and the
            // second pass owes it nothing.
            if (depth[y * kRigSize + x] >= 1.0f) continue;
            ++covered;
            // Cleared to alpha 0; drawn pixels carry the (interpolated) vertex alpha of 1.
            if (img.at(x, y).color[3] < 0.5f) ++missed;
        }
    // An empty picture would have no missed pixels either, so the mesh must cover more than a
    // third of the image for the next check to mean something.
    EXPECT_GT(covered, kRigSize * kRigSize / 3);
    EXPECT_EQ(missed, 0u);
}

}  // namespace
}  // namespace alder
