// The text edits of the scene-shader variants, their anchors and their switches.
#include <gtest/gtest.h>

#include "engine/renderer/materials/lighting.hpp"
#include "engine/renderer/materials/scene_shader.hpp"
#include "engine/renderer/materials/scene_specialize.hpp"
#include "shader_support.hpp"
#include "shader_test_splices.hpp"

namespace alder {
namespace {

using shader_test::EnvGuard;
namespace a = scene_anchor;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A skeleton with every anchor the edits use, small enough to read in a failure message.
const std::string kSkeleton =
    "fn sample_cascade(cascade: i32, shadow_uv: vec2<f32>, depth_ref: f32) -> f32 {\n"
    "    if (x) {\n        return 2.0;\n    }\n    return 1.0;\n}\n"
    "fn shade_main_scene(in: VertexOutputScene, front_facing: bool) -> SceneOut {\n"
    "    //PREPASS_STRIP_BEGIN\n    alpha test\n    //PREPASS_STRIP_END\n"
    "    // BEGIN-POINT-LIGHT-LOOP\n    reference loop: shade_pbr_f0(n, v, l, light_diffuse, light_f0, roughness)\n"
    "    // END-POINT-LIGHT-LOOP\n"
    "    //IBL_STRIP_BEGIN\n    ibl block\n    //IBL_STRIP_END\n"
    "    tail\n}\n\n@fragment\nfn fs_main_scene(in: VertexOutputScene) {}\n";

// Cuts only the first occurrence, and hands the text back unchanged when the part is not in it.
// The text is taken by value, so the shared skeleton stays whole for the next case.
std::string without(std::string text, std::string_view part) {
    size_t at = text.find(part);
    if (at != std::string::npos) text.erase(at, part.size());
    return text;
}

// The skeleton's sample_cascade has an indented closing brace before its last one, so this shows
// that the cut runs to the brace at the start of a line. Stopping at the indented brace would
// leave the tail of the old body behind. The expected strings span the seams: the new cascade body
// is followed at once by the replacement, and the replacement at once by the fragment entry, so
// nothing of the old shade_main_scene survives between them.
TEST(SceneSpecialize, ShadeMainReplaceSwapsTheFunctionAndTheCascadeFilter) {
    std::string out = shade_main_scene_replace(kSkeleton, "REPLACEMENT\n");
    EXPECT_FALSE(contains(out, "reference loop"));
    EXPECT_TRUE(contains(out, "REPLACEMENT\n@fragment\nfn fs_main_scene("));
    EXPECT_TRUE(contains(out, "return pcf_tent4(cascade, shadow_uv, texel, depth_ref) * 0.25;\n}\nREPLACEMENT"));
    EXPECT_FALSE(contains(out, "return 2.0;"));

    // A carriage return before the line ends is tolerated.
    std::string crlf;
    // Puts a carriage return before each newline, which gives the same skeleton with CRLF line
    // ends.
    for (char c : kSkeleton) {
        if (c == '\n') crlf.push_back('\r');
        crlf.push_back(c);
    }
    std::string out_crlf = shade_main_scene_replace(crlf, "REPLACEMENT\r\n");
    EXPECT_TRUE(contains(out_crlf, "REPLACEMENT\r\n@fragment\r\nfn fs_main_scene("));
    // The inserted cascade body keeps plain newlines even in a CRLF text, and the carriage return
    // after the old closing brace goes away with the old body.
    EXPECT_TRUE(contains(out_crlf, "* 0.25;\n}\nREPLACEMENT"));
}

// Each case breaks one anchor, by removing it or by moving it to the wrong side of its partner,
// and expects the process to stop with the message that names it. The threadsafe style runs the
// test binary again for each death check instead of going on from a bare fork, which matters in a
// process that may already hold driver threads.
TEST(SceneSpecializeDeathTest, MissingOrReversedAnchorsStopWithTheirMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The fragment entry is still present here, but in front of shade_main_scene. A search from
    // the start of the text would find it and cut a reversed range, so the search has to begin at
    // the function head.
    const std::string fs_before_head = "@fragment\nfn fs_main_scene(in: VertexOutputScene) {}\n" +
                                       without(kSkeleton, "\n@fragment\nfn fs_main_scene(in: VertexOutputScene) {}\n");
    const std::string loop_reversed = "// END-POINT-LIGHT-LOOP\n" + without(kSkeleton, "    // END-POINT-LIGHT-LOOP\n");
    struct Case {
        std::string text;
        bool froxel;
        const char* message;
    };
    // Removing only the @fragment line leaves the fs_main_scene function itself in place, and that
    // still counts as missing: the attribute is part of the anchor. A reversed loop pair gives the
    // same message as a lost END marker. EXPECT_DEATH reads each message as a regular expression,
    // so one with brackets would need escapes.
    const Case cases[] = {
        {without(kSkeleton, a::shade_main_head), false, "scene shader missing shade_main_scene"},
        {without(kSkeleton, "@fragment\n"), false, "scene shader missing fs_main_scene after shade_main_scene"},
        {fs_before_head, false, "scene shader missing fs_main_scene after shade_main_scene"},
        {without(kSkeleton, a::sample_cascade_head), false, "scene shader missing sample_cascade"},
        {without(kSkeleton, a::point_loop_begin), true, "scene shader missing BEGIN-POINT-LIGHT-LOOP marker"},
        {without(kSkeleton, a::point_loop_end), true, "scene shader missing END marker"},
        {loop_reversed, true, "scene shader missing END marker"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        if (c.froxel)
            EXPECT_DEATH(froxel_light_loop_splice(c.text), c.message);
        else
            EXPECT_DEATH(shade_main_scene_replace(c.text, "R\n"), c.message);
    }
    // sample_cascade whose body never closes at the start of a line.
    std::string open_cascade = "fn sample_cascade(cascade: i32, shadow_uv: vec2<f32>, depth_ref: f32) -> f32 { }";
    // The cascade function comes last and closes on its own line, so no brace at the start of a
    // line follows its head. The one in shade_main_scene stands before it and must not be taken
    // for its end.
    std::string text =
        "fn shade_main_scene(in: VertexOutputScene, front_facing: bool) -> SceneOut {\n}\n"
        "@fragment\nfn fs_main_scene(\n" +
        open_cascade;
    EXPECT_DEATH(shade_main_scene_replace(text, "R\n"), "sample_cascade without an end");
}

// Unlike the function replacement, the two strips treat absent or reversed markers as nothing to
// do and return the text as it came. A text that has already lost its block can therefore go
// through them again.
TEST(SceneSpecialize, StripsCutTheirBlocksOrLeaveTheTextWhenMarkersAreMissingOrReversed) {
    std::string ibl = ibl_strip(kSkeleton);
    EXPECT_FALSE(contains(ibl, "ibl block"));
    EXPECT_FALSE(contains(ibl, "IBL_STRIP"));
    // The cut starts at the marker itself, so the four spaces before it stay and form the
    // blank-looking first line. In place of the block come declarations of the same kind of terms:
    // a flat diffuse term scaled by 0.35, and zero for specular, clearcoat and sheen.
    EXPECT_TRUE(contains(
        ibl,
        "    \n    let ibl_diffuse = base_color * (1.0 - metallic) * occlusion * lighting.camera_pos.w * 0.35;\n"
        "    let ibl_spec = vec3<f32>(0.0);\n    let ibl_clearcoat = vec3<f32>(0.0);\n"
        "    let ibl_sheen = vec3<f32>(0.0);\n\n    tail"));
    // The prepass strip puts nothing in place of its block, so the whole text can be compared,
    // including the indentation and line end left around the cut.
    std::string prepassed = prepass_strip(kSkeleton);
    EXPECT_EQ(prepassed, without(kSkeleton, "//PREPASS_STRIP_BEGIN\n    alpha test\n    //PREPASS_STRIP_END"));

    // Both END markers move to the front, ahead of their BEGIN markers, so one text serves for the
    // two strips.
    std::string reversed =
        "//IBL_STRIP_END //PREPASS_STRIP_END\n" + without(without(kSkeleton, "//IBL_STRIP_END"), "//PREPASS_STRIP_END");
    EXPECT_EQ(ibl_strip(reversed), reversed);
    EXPECT_EQ(prepass_strip(reversed), reversed);
    EXPECT_EQ(ibl_strip(without(kSkeleton, a::ibl_begin)), without(kSkeleton, a::ibl_begin));
    EXPECT_EQ(prepass_strip(without(kSkeleton, a::prepass_end)), without(kSkeleton, a::prepass_end));
    // The tier shadings carry no IBL block.
    std::string mobile = shade_main_scene_replace(scene_shader_source(), scene_shading_mobile_source());
    EXPECT_EQ(ibl_strip(mobile), mobile);
}

// Works out the expected cut from the anchors on the real scene shader, from the first byte of
// BEGIN to the last byte of END. The final check also shows that the shader has a single pair of
// markers, since a second pair would survive the one cut.
TEST(SceneSpecialize, PrepassedTextDiffersOnlyByTheRemovedBlock) {
    std::string_view scene = scene_shader_source();
    std::string prepassed = prepass_strip(scene);
    size_t b = scene.find(a::prepass_begin);
    size_t e = scene.find(a::prepass_end) + a::prepass_end.size();
    EXPECT_EQ(prepassed, std::string(scene.substr(0, b)) + std::string(scene.substr(e)));
    EXPECT_FALSE(contains(prepassed, "PREPASS_STRIP"));
}

// Each line tries one form. The function declaration must stay, the nested call in the first read
// needs its brackets matched, spaces around the texture name are allowed, and a size query becomes
// one by one. The read of env_tex and the name em_tex_sample only resemble material reads and must
// not change. Normal reads fold to 128/255, about 0.502, in x and y; the other material reads fold
// to white.
TEST(SceneSpecialize, DefaultTextureFoldReplacesEveryMaterialTextureReadAndNothingElse) {
    const std::string text =
        "fn alder_sample_raw(texture_id: u32, sampler_id: u32, uv: vec2<f32>) -> vec4<f32> {}\n"
        "let a = textureSampleBias(normal_tex, normal_samp, f(uv, 1.0), 0.25 + lod_bias);\n"
        "let b = srgb_to_linear(textureSample( base_color_tex , base_color_samp, uv).rgb);\n"
        "let c = vec2<f32>(textureDimensions(base_color_tex));\n"
        "let d = textureSampleLevel(env_tex, env_samp, uv, 0.0);\n"
        "let e = alder_sample_raw_level(material.texture_ids_0.x, material.sampler_ids_0.x, uv, mask_lod);\n"
        "let f = alder_sample_normal_raw_bias(material, normal_uv, 0.25 + lod_bias);\n"
        "let g = em_tex_sample.rgb + textureSample(occ_tex, occ_samp, occ_uv).r;\n";
    const std::string expect =
        "fn alder_sample_raw(texture_id: u32, sampler_id: u32, uv: vec2<f32>) -> vec4<f32> {}\n"
        "let a = vec4<f32>(128.0 / 255.0, 128.0 / 255.0, 1.0, 0.0);\n"
        "let b = srgb_to_linear(vec4<f32>(1.0).rgb);\n"
        "let c = vec2<f32>(vec2<u32>(1u, 1u));\n"
        "let d = textureSampleLevel(env_tex, env_samp, uv, 0.0);\n"
        "let e = vec4<f32>(1.0);\n"
        "let f = vec4<f32>(128.0 / 255.0, 128.0 / 255.0, 1.0, 0.0);\n"
        "let g = em_tex_sample.rgb + vec4<f32>(1.0).r;\n";
    EXPECT_EQ(default_texture_reads_fold(text), expect);
    // The scene shader's own forms: the prepassed text and its GPU-driven form fold whole.
    const std::string prepassed = prepass_strip(scene_shader_source());
    // The patterns include the opening bracket and the comma, so they match a texture passed as a
    // first argument and not its declaration.
    for (const std::string& t : {prepassed, shade_main_scene_replace(prepassed, scene_shading_mobile_source())}) {
        const std::string folded = default_texture_reads_fold(t);
        EXPECT_FALSE(contains(folded, "(base_color_tex,"));
        EXPECT_FALSE(contains(folded, "(normal_tex,"));
        EXPECT_TRUE(contains(folded, "textureSampleCompareLevel(shadow_tex")) << "other textures are still read";
    }
}

TEST(SceneSpecializeDeathTest, AMaterialTextureReadTheFoldDoesNotKnowStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The fold does not recognise textureLoad, so the read is still there when the leftovers are
    // checked. Stopping here keeps a variant from going on with a texture read it was meant to
    // lose. The backslashes are for the regular expression.
    EXPECT_DEATH(default_texture_reads_fold("let t = textureLoad(base_color_tex, p, 0);\n"),
                 "default-texture variant cannot fold remains: \\(base_color_tex,");
}

// A reverse search limited to position 0 can match only at the very start, so the first check
// means that the text begins with the froxel declarations. The counts pin the whole result: one
// clustered lookup, and three direct-light calls in total. Adding or removing such a call in the
// scene shader or in the froxel loop means changing the number here.
TEST(SceneSpecialize, FroxelLoopReplacesTheReferenceLoopAndDeclaresItsBindingsFirst) {
    std::string out = froxel_light_loop_splice(scene_shader_source());
    EXPECT_EQ(out.rfind(froxel_declarations_source(), 0), 0u);
    EXPECT_FALSE(contains(out, a::point_loop_begin));
    EXPECT_FALSE(contains(out, a::point_loop_end));
    EXPECT_FALSE(contains(out, "for (var i = 0u; i < point_count;"));
    EXPECT_EQ(count_occurrences(out, a::clustered_index), 1u);
    EXPECT_EQ(count_occurrences(out, a::direct_call), 3u);

    // A layered text gets the layered BRDF call in its clustered loop.
    std::string layered = "fn shade_layered_base_pbr(\n" + kSkeleton;
    // The unclosed head of shade_layered_base_pbr is enough to select the layered call, so the
    // choice rests on the presence of that text. The plain skeleton below is the counter-check.
    std::string spliced = froxel_light_loop_splice(layered);
    EXPECT_TRUE(contains(spliced,
                         "shade_layered_pbr(layered_surface, n, v, to_light / dist, pl.color.rgb, "
                         "pl.color.w * atten2, base_color, metallic, roughness)"));
    EXPECT_FALSE(contains(froxel_light_loop_splice(kSkeleton), "shade_layered_pbr("));
}

TEST(SceneSpecialize, SkipListDecidesTheFroxelLoopAndTheIblStrip) {
    struct Case {
        std::optional<std::string> skip;
        bool froxel;
        bool clustered;
        bool ibl_stripped;
    };
    // The loop is spliced only with froxels, and froxel_shader turns it off unless clustered_on is
    // listed too. Entries are trimmed, compared whole and with case: "ibls" and "IBL" do not
    // strip, while "ibl " does. One invalid byte voids the whole list, so the ibl beside it has no
    // effect. In the Unicode row the hex escape ends because i is not a hex digit; a name starting
    // with a to f would be swallowed by it.
    const Case cases[] = {
        {std::nullopt, true, true, false},
        {"", true, true, false},
        {"froxel_shader", true, false, false},
        {"froxel_shader,clustered_on", true, true, false},
        {"clustered_on", true, true, false},
        {"clustered_on", false, false, false},
        {"froxel_shader, clustered_on", false, false, false},
        {"shadow, ibl ", true, true, true},
        {"\xE2\x80\x83ibl", true, true, true},  // trimmed of Unicode white space
        {"IBL", true, true, false},
        {"ibls,froxel_shader ", true, false, false},
        {"ibl,\xFF", true, true, false},  // not valid UTF-8: an empty list
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.skip.value_or("(unset)") + (c.froxel ? " with froxels" : " without froxels"));
        // The guard puts the variable back at the end of each pass. Nothing is reset between
        // passes, so the cases depend on the specialiser reading the list anew on each call.
        EnvGuard skip("ALDER_SKIP", c.skip);
        std::string out = scene_shader_specialize(scene_shader_source(), c.froxel, false);
        EXPECT_EQ(contains(out, a::clustered_index), c.clustered);
        EXPECT_EQ(contains(out, "@group(1) @binding(10)"), c.clustered);
        EXPECT_EQ(!contains(out, a::ibl_begin), c.ibl_stripped);
    }
}

// The callback keeps a copy of the text as it stands when the virtual-shadow splice runs, which
// makes the order visible. The skip list has to name ibl, or the strip would not run and the last
// check could not tell the order.
TEST(SceneSpecialize, ShadowSplicesRunAfterTheFroxelLoopAndBeforeTheIblStrip) {
    EnvGuard skip("ALDER_SKIP", "ibl");
    std::string seen;
    SceneShadowSplices splices{.virtual_shadows =
                                   [&](std::string_view t) {
                                       seen = std::string(t);
                                       return shader_test::test_virtual_shadow_splice(t);
                                   },
                               .local_light_shadows = {}};
    std::string out = scene_shader_specialize(scene_shader_source(), true, true, splices);
    EXPECT_TRUE(contains(seen, a::clustered_index)) << "the froxel loop is spliced first";
    EXPECT_TRUE(contains(seen, a::ibl_begin)) << "the IBL block is still there";
    EXPECT_TRUE(contains(out, "sample_local_shadow(light_index, in.world_pos)"));
    EXPECT_TRUE(contains(out, "return sample_virtual_shadow(cascade, recv_pos, shadow_uv, depth_ref);"));
    EXPECT_FALSE(contains(out, a::ibl_begin));
}

// Asking for virtual shadows with an empty splice must stop, instead of giving a shader that
// silently lacks them.
TEST(SceneSpecializeDeathTest, AVirtualShadowRequestWithoutItsSpliceStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(scene_shader_specialize(scene_shader_source(), false, true, {}),
                 "scene shader specialisation has a virtual-shadow splice");
}

TEST(SceneSpecialize, TierVariantFollowsTheTwoSwitchesLowTierFirst) {
    struct Case {
        std::optional<std::string> low, mobile;
        const char* expect;  // "full", "low", "mobile"
    };
    // Only the exact value "1" turns a switch on. "true", "yes" and a "1" with a space on either
    // side leave the full shading, so these values are not trimmed as skip-list entries are. With
    // both switches on, the low tier wins.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "full"},
        {"1", std::nullopt, "low"},
        {std::nullopt, "1", "mobile"},
        {"1", "1", "low"},
        {"true", "yes", "full"},
        {" 1", "1 ", "full"},
    };
    for (const Case& c : cases) {
        EnvGuard low("ALDER_LOW_TIER", c.low);
        EnvGuard mobile("ALDER_MOBILE_SHADING", c.mobile);
        ShaderText out = scene_shading_tier_variant(ShaderText(scene_shader_source()));
        // Held as a string_view so that the comparisons with "full" and "low" look at the
        // characters and not at pointers.
        std::string_view expect = c.expect;
        SCOPED_TRACE(expect);
        if (expect == "full") {
            EXPECT_FALSE(out.owned()) << "the unchanged text is not copied";
            // The same data pointer shows that the result still views the scene source's own
            // storage.
            EXPECT_EQ(out.view().data(), scene_shader_source().data());
        } else {
            // The tiers are told apart by a comment in their shader text, so rewording that
            // comment breaks this test.
            EXPECT_TRUE(contains(out.view(), expect == "low" ? "// Low-tier shading" : "// Mobile shading"));
            EXPECT_FALSE(contains(out.view(), a::ibl_begin));
        }
    }
}

// This is a plain test without the GPU fixture, so it asserts for itself that there is a device
// before asking for its preamble. The two calls by backend need no device.
TEST(SceneSpecialize, WeightedAppendAndRayQueryPreamble) {
    std::string out = weighted_transparency_fragment_append("TEXT");
    EXPECT_EQ(out.rfind("TEXT\n\n", 0), 0u);
    EXPECT_TRUE(contains(out,
                         "fn fs_weighted_transparent_scene(in: VertexOutputScene, @builtin(front_facing) "
                         "front_facing: bool) -> WeightedTransparencyOut {"));
    EXPECT_EQ(ray_query_preamble_for(gpu::Backend::Metal), "const ALDER_RAY_QUERY_NEEDS_PROCEED: bool = false;\n");
    EXPECT_EQ(ray_query_preamble_for(gpu::Backend::Dx12), "const ALDER_RAY_QUERY_NEEDS_PROCEED: bool = true;\n");
    auto& g = shader_test::gpu_context();
    ASSERT_TRUE(g.device);
    EXPECT_EQ(ray_query_preamble(g.device), "const ALDER_RAY_QUERY_NEEDS_PROCEED: bool = true;\n");
}

}  // namespace
}  // namespace alder
