// The layered scene variants: the splice over the real scene shader, its stops, the diagnostic
// outputs, the prepass strip, the lazily built pipelines and their limit test, the material binder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/materials/layered_pbr_resources.hpp"
#include "engine/renderer/materials/layered_pbr_scene.hpp"
#include "engine/renderer/materials/layered_pbr_ssr.hpp"
#include "engine/renderer/passes/embedded_wgsl.hpp"
#include "engine/renderer/passes/layered_pbr_refraction.hpp"
#include "engine/renderer/passes/refraction.hpp"
#include "engine/renderer/materials/scene_shader.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

using namespace shader_test;

size_t count(std::string_view text, std::string_view needle) { return count_occurrences(text, needle); }

// Works by counting exact text in the spliced shader: inserted text must occur the expected number
// of times and replaced text zero times, so a skipped edit and a doubled one both fail.
TEST(LayeredSceneSplice, EditsTheSceneShader) {
    const std::string_view scene = scene_shader_source();
    for (bool uv1 : {false, true}) {
        const std::string t = layered_scene_shader_splice(scene, uv1, kLayeredSceneBaseBinding);
        // Three direct-light calls are redirected. Finding the old call text below would mean that
        // a light path still shades without the lobes.
        EXPECT_EQ(count(t, "shade_layered_pbr(layered_surface, n, v,"), 3u) << uv1;
        EXPECT_EQ(count(t, "shade_pbr_f0(n, v,"), 0u);
        EXPECT_EQ(count(t, "fn shade_layered_base_pbr(surface: LayeredSurface, n: vec3<f32>,"), 1u);
        EXPECT_EQ(count(t, "// Alder layered-PBR reference contract, realtime version 4.\n"), 1u);
        EXPECT_EQ(count(t, "fn layered_eval_iridescence("), 1u);
        // Bindings are laid out relative to the base passed in: the first texture sits at the base
        // and the factor uniform 12 above it, here 11 and 11 + 12 = 23.
        EXPECT_EQ(count(t, "@group(2) @binding(11) var layered_clearcoat_factor_tex: texture_2d<f32>;"), 1u);
        EXPECT_EQ(count(t, "@group(2) @binding(23) var<uniform> layered_material: LayeredPbrFactors;"), 1u);
        EXPECT_EQ(count(t, "in.tangent.w * layered_model_handedness"), 2u);
        EXPECT_EQ(count(t, "let ibl_clearcoat = "), 1u);
        EXPECT_EQ(count(t, "let layered_surface = evaluate_layered_surface(in, n, lod_bias);"), 1u);
        // The second UV set needs three pieces that agree: two declarations at location 7, the
        // read and the copy from input to output. With uv1 off none of them may remain.
        EXPECT_EQ(count(t, "@location(7) secondary_uv: vec2<f32>"), uv1 ? 2u : 0u);
        EXPECT_EQ(count(t, "return in.secondary_uv;"), uv1 ? 1u : 0u);
        EXPECT_EQ(count(t, "out.secondary_uv = in.secondary_uv;"), uv1 ? 1u : 0u);
    }
    const std::string refractive = layered_scene_shader_splice(scene, false, 16);
    EXPECT_EQ(count(refractive, "@group(2) @binding(16) var layered_clearcoat_factor_tex"), 1u);
    EXPECT_EQ(count(refractive, "@group(2) @binding(28) var<uniform> layered_material"), 1u);
}

TEST(LayeredSceneSplice, EveryVariantTranslatesAndValidates) {
    for (bool uv1 : {false, true})
        for (bool froxel : {false, true}) {
            const std::string t = layered_scene_source(uv1, froxel, false);
            EXPECT_EQ(translate_all(t, "layered scene"), "") << "uv1 " << uv1 << " froxel " << froxel;
            EXPECT_EQ(translate_all(layered_prepass_strip(t), "layered scene prepassed"), "") << uv1;
        }
}

struct MissingAnchor {
    const char* label;
    std::string_view anchor;
};

// Each edit depends on finding an exact piece of the scene shader. Removing one piece at a time
// shows that a change there stops with that edit's name, instead of giving a shader with the edit
// left out.
TEST(LayeredSceneSpliceDeathTest, AMissingAnchorStopsNamingItsEdit) {
    const MissingAnchor cases[] = {
        {"joint declaration", "@group(3) @binding(1) var<uniform> joints_prev: JointMatrices;"},
        {"direct BRDF entry point", "fn shade_pbr(n: vec3<f32>,"},
        {"clearcoat IBL", "    //IBL_STRIP_END"},
        {"final layered composition", "let hdr_raw = lit + (ibl_diffuse + ibl_spec) * indirect_shadow + emissive;"},
    };
    for (const MissingAnchor& c : cases) {
        std::string scene(scene_shader_source());
        const size_t at = scene.find(c.anchor);
        // Stops here when the real shader lacks the anchor, because erase with npos would throw
        // and hide which label is out of date.
        ASSERT_NE(at, std::string::npos) << c.label;
        scene.erase(at, c.anchor.size());
        EXPECT_DEATH(layered_scene_shader_splice(scene, false, 11),
                     std::string("scene shader ") + c.label + " changed; layered-PBR specialization must be updated")
            << c.label;
    }
    std::string scene(scene_shader_source());
    // One more shade_pbr_f0 call breaks the expected count. The splice must refuse the shader
    // rather than convert an unknown number of light paths.
    scene += "\nfn extra() { let x = shade_pbr_f0(n, v, l); }\n";
    EXPECT_DEATH(layered_scene_shader_splice(scene, false, 11),
                 "scene direct-light call count changed; layered specialization must be updated");
    EXPECT_DEATH(layered_prepass_strip("no markers"), "layered scene shader keeps prepass strip start");
    // Both markers are present but reversed, so the presence check passes and the order check is
    // the one that stops.
    EXPECT_DEATH(layered_prepass_strip("//PREPASS_STRIP_END x //PREPASS_STRIP_BEGIN"),
                 "layered prepass strip markers are ordered");
}

TEST(LayeredSceneSplice, DiagnosticOutputs) {
    const std::string base = layered_scene_shader_splice(scene_shader_source(), false, 11);
    // Names are matched exactly: a capital letter or a leading space makes the name unknown, and
    // an unknown name returns the text unchanged.
    EXPECT_EQ(layered_debug_output_splice(base, "Normal"), base);
    EXPECT_EQ(layered_debug_output_splice(base, " normal"), base);
    const std::string shown = layered_debug_output_splice(base, "normal");
    // The diagnostic maps a normal component from -1..1 to 0..1 for display: -1 gives -1 * 0.5 +
    // 0.5 = 0, and 1 gives 1.
    EXPECT_EQ(count(shown, "let hdr_raw = n * 0.5 + vec3<f32>(0.5);"), 1u);
    EXPECT_EQ(translate_all(shown, "layered normal diagnostic"), "");
    for (bool uv1 : {false, true}) {
        // The reference text is built before the guards below set ALDER_LAYERED_DEBUG, so it
        // relies on the process starting without a valid diagnostic name in that variable.
        const std::string plain = layered_scene_source(uv1, false, false);
        {
            EnvGuard g("ALDER_LAYERED_DEBUG", "Normal");
            EXPECT_EQ(layered_scene_source(uv1, false, false), plain);
        }
        {
            // The bytes ff fe are not valid UTF-8; such a value must count as no diagnostic and
            // leave the shader as it was.
            EnvGuard g("ALDER_LAYERED_DEBUG", std::string("\xff\xfe"));
            EXPECT_EQ(layered_scene_source(uv1, false, false), plain);
        }
        EnvGuard g("ALDER_LAYERED_DEBUG", "normal");
        const std::string t = layered_scene_source(uv1, false, false);
        EXPECT_EQ(count(t, "let hdr_raw = n * 0.5 + vec3<f32>(0.5);"), 1u) << uv1;
        // The prepassed variant must keep the diagnostic, so the output line has to lie outside
        // the part cut by the strip markers.
        EXPECT_EQ(count(layered_prepass_strip(t), "let hdr_raw = n * 0.5 + vec3<f32>(0.5);"), 1u) << uv1;
    }
}

// The refractive fragment of a text: from its entry point on.
std::string_view refractive_fragment(std::string_view t) {
    // The result is a view into t, so the text must outlive it. A missing entry point gives an
    // empty view instead of letting substr throw on npos.
    const size_t at = t.find("fn fs_refractive_scene(");
    return at == std::string_view::npos ? std::string_view{} : t.substr(at);
}

TEST(LayeredRefractiveSplice, EditsTheRefractiveFragment) {
    const std::string_view scene = scene_shader_source();
    for (bool uv1 : {false, true})
        for (bool reactive : {false, true}) {
            SCOPED_TRACE(testing::Message() << "uv1 " << uv1 << " reactive " << reactive);
            const std::string t = layered_refractive_fresnel_splice(scene, false, true, uv1, reactive);
            const std::string_view f = refractive_fragment(t);
            // Needed before the counts, because the checks that expect 0 would pass on an empty
            // fragment.
            ASSERT_FALSE(f.empty());
            EXPECT_EQ(count(f, "let layered_surface = evaluate_layered_surface(in, n, 1.0 + "
                               "lighting.shadow_cascade_splits.w);"),
                      1u);
            // New and old text are checked in pairs here and below: one of the new, zero of the
            // old, so an edit that merely added its line would fail.
            EXPECT_EQ(count(f, "let fresnel = layered_dielectric_fresnel(layered_surface, layered_nv);"), 1u);
            EXPECT_EQ(count(f, "let f0 = pow((ior - 1.0) / (ior + 1.0), 2.0);"), 0u);
            EXPECT_EQ(count(f, "let reflected_direction = layered_ibl_reflection(layered_surface, n, v, roughness);"),
                      1u);
            EXPECT_EQ(count(f, "env_sample_lod(reflected_direction, roughness * (levels - 1.0))"), 1u);
            EXPECT_EQ(count(f, "env_sample_lod(reflect(-v, n), roughness * (levels - 1.0))"), 0u);
            EXPECT_EQ(count(f, "let layered_dielectric_transmission ="), 1u);
            EXPECT_EQ(count(f, "+ layered_dielectric_transmission * weight;"), 1u);
            EXPECT_EQ(count(f, "mix(transmitted, reflected, fresnel) * weight"), 0u);
            // The lobes shade the surface too, with the layered bindings from 16.
            EXPECT_EQ(count(t, "shade_layered_pbr(layered_surface, n, v,"), 3u);
            EXPECT_EQ(count(t, "@group(2) @binding(16) var layered_clearcoat_factor_tex"), 1u);
            EXPECT_EQ(count(t, "@group(2) @binding(28) var<uniform> layered_material: LayeredPbrFactors;"), 1u);
            // The transmission uniform holds 15, so the layered block has to begin at 16 to avoid
            // sharing a binding number in group 2.
            EXPECT_EQ(count(t, "@group(2) @binding(15) var<uniform> transmission_material"), 1u);
            EXPECT_EQ(count(t, "@location(8) model_scale: f32"), 1u);
            EXPECT_EQ(count(t, "@location(7) secondary_uv: vec2<f32>"), uv1 ? 2u : 0u);
            EXPECT_EQ(count(t, "@location(2) reactive: f32"), reactive ? 1u : 0u);
        }
}

TEST(LayeredRefractiveSpliceDeathTest, AChangedRefractiveFragmentStopsNamingTheEdit) {
    // Rebuilds the text as it stands before the lobe edits, so that layered_refractive_lobe_edits
    // can be called alone on a damaged copy.
    const std::string converted = core_refractive_source(
        layered_scene_shader_splice(scene_shader_source(), false, kLayeredRefractiveBaseBinding), false, false, false);
    struct Case {
        std::string_view anchor;
        const char* message;
    };
    const Case cases[] = {
        {"    let f0 = pow((ior - 1.0) / (ior + 1.0), 2.0);\n",
         "refractive Fresnel block changed; layered specialization must be updated"},
        {"    let levels = f32(textureNumLevels(env_tex));\n",
         "refractive reflection direction changed; layered specialization must be updated"},
        {"env_sample_lod(reflect(-v, n), roughness * (levels - 1.0))",
         "refractive reflection direction changed; layered specialization must be updated"},
        {"mix(transmitted, reflected, fresnel) * weight;",
         "refractive energy partition changed; layered specialization must be updated"},
    };
    for (const Case& c : cases) {
        std::string t = converted;
        // The last occurrence is taken, since the same expression may also stand in an earlier
        // function, and damage there would not touch the refractive fragment.
        const size_t at = t.rfind(c.anchor);
        ASSERT_NE(at, std::string::npos) << c.anchor;
        t.erase(at, c.anchor.size());
        EXPECT_DEATH(layered_refractive_lobe_edits(t, false), c.message) << c.anchor;
    }
    // The text is undamaged but was converted without the reactive output, so asking for that
    // output with true must stop.
    EXPECT_DEATH(layered_refractive_lobe_edits(converted, true),
                 "layered refractive reactive output changed; specialization must be updated");
}

TEST(LayeredIridescenceSsr, MetadataAndReflectionVariantsTranslate) {
    for (bool uv1 : {false, true}) {
        const std::string t = iridescence_metadata_source(scene_shader_source(), uv1);
        EXPECT_EQ(count(t, "result.color = vec4<f32>(film_rgb, clamp(layered_surface.iridescence_factor, 0.0, 1.0));"),
                  1u);
        // Lighting is cut: no direct-light call is left.
        EXPECT_EQ(count(t, "lit += "), 0u);
        EXPECT_EQ(translate_all(t, "iridescence metadata"), "") << uv1;
    }
    const std::string ssr = iridescence_ssr_source(passes_wgsl::with_fullscreen_triangle(passes_wgsl::ssr));
    EXPECT_EQ(count(ssr, "env_fallback(r, fresnel, iridescence_reflection_roughness, fade)"), 2u);
    EXPECT_EQ(count(ssr, "@group(0) @binding(11) var iridescence_fresnel_tex: texture_2d<f32>;"), 1u);
    EXPECT_EQ(translate_all(ssr, "iridescence SSR"), "");
}

TEST(LayeredIridescenceSsrDeathTest, EditsThatFindNothingStop) {
    const std::string ssr(passes_wgsl::ssr);
    std::string no_binding = ssr;
    // Removes the 10 characters of "@group(0) " and leaves the rest of the line, which is enough
    // to break an exact match on the declaration.
    no_binding.erase(no_binding.find("@group(0) @binding(10) var env_samp: sampler;"), 10);
    EXPECT_DEATH(iridescence_ssr_source(no_binding), "SSR bindings changed; iridescence transport must be updated");
    std::string one_fallback = ssr;
    const std::string_view call = "env_fallback(r, fresnel, roughness, fade)";
    // Dropping the last of the two calls leaves one, so the count check has to stop.
    one_fallback.erase(one_fallback.rfind(call), call.size());
    EXPECT_DEATH(iridescence_ssr_source(one_fallback),
                 "SSR env fallback call count changed; iridescence mip bias must be updated");
    std::string scene(scene_shader_source());
    // Removes just "let ", which breaks the anchor at the start of the post-material tail.
    scene.erase(scene.find("let em_tex_sample = "), 4);
    EXPECT_DEATH(iridescence_metadata_source(scene, false), "layered scene shader keeps the post-material tail anchor");
}

}  // namespace
}  // namespace alder
