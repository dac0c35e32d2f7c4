// The material ABI's include library, source resolution and reactive entry validation.
#include <gtest/gtest.h>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/render_tier.hpp"
#include "engine/renderer/materials/lighting.hpp"
#include "engine/renderer/materials/material_system.hpp"
#include "platform/gpu/recording.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

// A material that includes the header and one library file and calls into it from both stages.
std::string library_material(const std::string& file, const std::string& call) {
    // Both strings are pasted in unchanged. A file value may therefore close the quote and add a
    // second include line, as the sky case does to pull in pbr.wgsl, and call must be an
    // expression that fits into the let.
    return "#include \"material_abi.wgsl\"\n#include \"" + file +
           "\"\n"
           "struct VsOut { @builtin(position) clip: vec4<f32>, @location(0) world: vec3<f32>, @location(1) n: vec3<f32> };\n"
           "@vertex fn vs_main(v: VertexInput) -> VsOut {\n"
           "    var o: VsOut;\n"
           "    o.clip = draw.mvp * vec4<f32>(world_position_from_skinned(v.position, v, true), 1.0);\n"
           "    o.world = v.position;\n"
           "    o.n = v.normal;\n"
           "    return o;\n"
           "}\n"
           "@fragment fn fs_main(i: VsOut) -> OpaqueOut {\n"
           "    let r = " +
           call +
           ";\n"
           "    var o: OpaqueOut;\n"
           "    o.hdr = vec4<f32>(vec3<f32>(r), 1.0);\n"
           "    o.material = vec2<f32>(linearize_depth(i.clip.z), 0.0);\n"
           "    o.velocity = abi_motion_vector(i.clip, i.clip);\n"
           "    o.albedo = vec4<f32>(f32(alder_bound_material_record_version() + alder_bound_material_lobe_mask()));\n"
           "    return o;\n"
           "}\n";
}

struct LibraryCase {
    const char* file;
    const char* call;  // an expression whose value converts to vec3 with vec3<f32>(...)
    // Passed on as the local-shadow flag of material_source_resolve; local_shadows.wgsl is listed
    // with both values, so both forms of that file have to compile.
    bool local_shadows = false;
};

TEST(MaterialLibrary, EveryFileCompilesWhenIncludedByAMinimalMaterial) {
    const LibraryCase cases[] = {
        {"common/pbr.wgsl",
         "brdf_direct(normalize(i.n), vec3<f32>(0.0, 0.0, 1.0), vec3<f32>(0.0, 1.0, 0.0), vec3<f32>(0.5), 0.2, 0.7) + "
         "ibl(normalize(i.n), vec3<f32>(0.0, 0.0, 1.0), vec3<f32>(0.5), 0.1, 0.5, 1.0) + "
         "shade_foliage(i.n, i.n, i.n, vec3<f32>(1.0), vec3<f32>(1.0)) + vec3<f32>(d_ggx(0.5, 0.5))"},
        {"common/shadows.wgsl", "shadow(i.world, normalize(i.n)) + sample_sun_shadow(i.world)"},
        {"common/fog.wgsl", "apply_fog(vec3<f32>(1.0), 10.0)"},
        {"common/tonemap.wgsl", "linear_to_srgb(aces_tonemap(vec3<f32>(2.0)))"},
        {"common/sky.wgsl\"\n#include \"common/pbr.wgsl", "sample_sky(i.n)"},
        {"common/clouds.wgsl", "cloud_density(i.world.xz, frame.wind, frame.time, frame.cloud)"},
        {"common/instance_lod.wgsl",
         "instance_lod_visible(instance_lod_level(i.world.x, 10.0, 50.0, 0.2, 0.1, 0.0), 0.5, 0.1) * "
         "instance_lod_fill(0.5, 0.1)"},
        {"common/local_shadows.wgsl", "local_light_shadow(0u, i.world, i.n, i.n)"},
        {"common/local_shadows.wgsl", "local_light_shadow(3u, i.world, normalize(i.n), vec3<f32>(0.0, 1.0, 0.0))",
         true},
    };
    for (const LibraryCase& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.local_shadows ? " (sampling)" : ""));
        IncludeResult r =
            material_source_resolve("m.wgsl", {{"m.wgsl", library_material(c.file, c.call)}}, c.local_shadows);
        // The streamed text is evaluated on failure only, so the error is not dereferenced when
        // resolving worked.
        ASSERT_TRUE(r.ok()) << include_error_debug(*r.error);
        size_t entries = 0;
        EXPECT_EQ(shader_test::translate_all(r.text, "library_material", &entries), "");
        // The two entry points are vs_main and fs_main of the material itself; a larger count
        // would mean that an included file brings an entry point of its own.
        EXPECT_EQ(entries, 2u);
    }
}

TEST(MaterialLibrary, TestMinimalMaterialCompilesAndHeaderNamesVersion3) {
    // With no caller files given, the path has to be found among the built-in ones.
    IncludeResult r = material_source_resolve("materials/test_minimal.wgsl", {}, false);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(shader_test::translate_all(r.text, "test_minimal"), "");
    const auto table = material_include_table(false);
    ASSERT_EQ(table.size(), 10u);
    EXPECT_EQ(table[0].first, "material_abi.wgsl");
    // Looks at the first line alone: substr ends at the first newline, so a version marker further
    // down does not satisfy the check.
    EXPECT_NE(table[0].second.substr(0, table[0].second.find('\n')).find("ABI-VERSION 3"), std::string::npos);
}

TEST(MaterialLibrary, BuiltInFilesWinOverCallerFilesOfTheSameName) {
    // The caller offers a rival common/fog.wgsl. One check finds the built-in function and the
    // other shows that the rival's text is absent, since taking in both would satisfy the first
    // check alone.
    const MaterialFiles caller = {{"m.wgsl", "#include \"common/fog.wgsl\"\n"},
                                  {"common/fog.wgsl", "fn caller_fog() {}\n"},
                                  {"mine.wgsl", "fn mine() {}\n"}};
    IncludeResult r = material_source_resolve("m.wgsl", caller, false);
    ASSERT_TRUE(r.ok());
    EXPECT_NE(r.text.find("fn apply_fog"), std::string::npos);
    EXPECT_EQ(r.text.find("caller_fog"), std::string::npos);
    // The caller's own names are found after the built-ins.
    IncludeResult own = material_source_resolve("mine.wgsl", caller, false);
    ASSERT_TRUE(own.ok());
    EXPECT_NE(own.text.find("fn mine"), std::string::npos);
}

// ALDER_LOCAL_LIGHT_SHADOWS = "material" gives the local-light shadows to the material side only.
TEST(MaterialLocalShadows, TheMaterialValueReachesMaterialsButNotTheSceneShader) {
    // The tier is read back because a lower one recorded earlier in the process may stay in force,
    // and the expected values below are meant for tier 3.
    render_tier_cell_set(3);
    if (render_tier_cell_get() != 3) GTEST_SKIP() << "a tier below high-end was recorded in this process";
    gpu::Device dev = gpu::create_recording_device();
    struct Case {
        const char* value;
        bool material;
        bool scene;
    };
    // The word material counts with spaces around it too and turns on the material side alone; 0
    // turns off both sides and 1 turns on both.
    const Case cases[] = {
        {"material", true, false}, {" material ", true, false}, {"0", false, false}, {"1", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Order matters: the variable is set first, then both resets run, and the values are read
        // after that. Otherwise a case could see the result kept from the one before it.
        shader_test::EnvGuard env("ALDER_LOCAL_LIGHT_SHADOWS", c.value);
        switches_reset();
        scene_local_light_shadows_reset();
        const bool material = material_local_light_shadows();
        EXPECT_EQ(material, c.material);
        EXPECT_EQ(scene_local_light_shadows_compute(dev), c.scene);
        std::vector<uint32_t> per_view;
        for (const auto& e : material_per_view_layout_entries({.vsm = false, .local_shadows = material}))
            per_view.push_back(e.binding);
        // Binding 14 comes last when local shadows are on; without them, and with vsm off, the
        // list ends at a lower number.
        EXPECT_EQ(per_view.back() == 14u, c.material);
        IncludeResult r = material_source_resolve("m", {{"m", "#include \"common/local_shadows.wgsl\"\n"}}, material);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.text.find("local_shadow_maps") != std::string::npos, c.material);
        // Uses the cached answer, so scene_local_light_shadows_compute must have run for this case
        // first. Binding 17 closes the lighting layout when the scene side is on.
        EXPECT_EQ(lighting_layout_entries(false, false, scene_local_light_shadows_cached()).back().binding == 17u,
                  c.scene);
    }
    // Runs after the last guard has ended, so later tests in this process don't inherit the
    // answers for the value 1.
    switches_reset();
    scene_local_light_shadows_reset();
}

TEST(MaterialReactiveEntry, ValidationTable) {
    const std::string must_return =
        "fs_reactive must return ReactiveTranslucentOut with @location(0) HDR and @location(1) f32 reactive coverage";
    struct Case {
        const char* name;
        std::string text;
        bool has_entry;
        std::string error;
    };
    // has_entry and error separate three outcomes: false with no error means there is no reactive
    // entry point, false with an error means one that can't be used, and true means a valid one. A
    // function without its own @fragment falls in the first group even when its result type is
    // wrong.
    const Case cases[] = {
        {"comment only", "// fs_reactive is not here\n/* @fragment fn fs_reactive() -> X {} */ fn fs_main() {}", false,
         ""},
        {"nested block comment", "/* a /* @fragment fn fs_reactive( */ b */ fn f() {}", false, ""},
        {"no fragment attribute", "fn fs_reactive(x: f32) -> TranslucentOut { }", false, ""},
        {"attribute of an earlier function", "@fragment fn fs_main() {}\nfn fs_reactive() -> ReactiveTranslucentOut {}",
         false, ""},
        {"correct", "@fragment\nfn fs_reactive(in: VsOut) -> ReactiveTranslucentOut { }", true, ""},
        {"nested parentheses", "@fragment fn fs_reactive(@builtin(position) p: vec4<f32>) -> ReactiveTranslucentOut {}",
         true, ""},
        {"wrong result type", "@fragment fn fs_reactive(in: VsOut) -> TranslucentOut { }", false, must_return},
        {"no result", "@fragment fn fs_reactive(in: VsOut) { }", false, must_return},
        {"arrow split by space", "@fragment fn fs_reactive() - > ReactiveTranslucentOut {}", false, must_return},
        {"no parameter list", "@fragment fn fs_reactive", false, "fs_reactive has no parameter list"},
        {"non-ASCII bytes are skipped", "@fragment fn \xC3\xA9 fs_reactive() -> ReactiveTranslucentOut {}", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReactiveEntryCheck r = reactive_entry_check(c.text);
        EXPECT_EQ(r.has_entry, c.has_entry);
        // value_or turns a missing error into the empty string that the table uses for no error.
        EXPECT_EQ(r.error.value_or(""), c.error);
    }
}

}  // namespace
}  // namespace alder
