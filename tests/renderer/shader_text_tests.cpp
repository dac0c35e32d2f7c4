// The scene shader texts: the anchor contract, and every variant through the translator,
// the SPIR-V compiler and the validator.
#include <gtest/gtest.h>

#include <functional>

#include "engine/renderer/materials/scene_shader.hpp"
#include "engine/renderer/materials/scene_specialize.hpp"
#include "engine/renderer/passes/refraction.hpp"
#include "shader_support.hpp"
#include "shader_test_splices.hpp"

namespace alder {
namespace {

TEST(SceneShaderText, EveryAnchorOccursAsOftenAsTheTableSays) {
    // Indexed by the SceneText value, so the order must follow that enum and a new text needs a
    // name here.
    const char* names[] = {"scene", "low tier", "mobile", "froxel loop"};
    ASSERT_FALSE(scene_shader_anchor_table().empty());
    for (const SceneAnchorRule& rule : scene_shader_anchor_table()) {
        for (size_t t = 0; t < static_cast<size_t>(SceneText::Count); ++t) {
            // A negative count leaves the anchor unchecked in this text, while 0 demands that it
            // be absent. The skip has to come before the cast below, which would turn -1 into a
            // huge unsigned count.
            if (rule.count[t] < 0) continue;
            EXPECT_EQ(count_occurrences(scene_text(static_cast<SceneText>(t)), rule.anchor), size_t(rule.count[t]))
                << "anchor \"" << rule.anchor << "\" (" << rule.used_by << ") in the " << names[t] << " text";
        }
    }
}

TEST(SceneShaderText, TextsUseLineFeedsOnly) {
    for (std::string_view t : {scene_shader_source(), scene_shading_low_tier_source(), scene_shading_mobile_source(),
                               froxel_assign_source(), froxel_light_loop_source(), froxel_declarations_source()}) {
        // An empty text would pass the carriage-return check without proving anything, so it fails
        // here first.
        EXPECT_FALSE(t.empty());
        EXPECT_EQ(t.find('\r'), std::string_view::npos);
    }
}

TEST(SceneShaderText, CountOccurrencesDoesNotOverlap) {
    // Matches start at 0 and 2; counting the overlapping one at 1 as well would give 3.
    EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);
    EXPECT_EQ(count_occurrences("abc", ""), 0u);
    EXPECT_EQ(count_occurrences("xabcx abc", "abc"), 2u);
}

// Every text that construction and the specialisation table make.
struct Variant {
    const char* name;
    std::function<std::string()> make;
    // The exact number the translator must report, not a minimum.
    size_t entry_points;
};

// Swaps the tier's shading into the full scene text. This comes before the other splices, which
// then edit the tier's own code.
std::string tiered(std::string_view shading) { return shade_main_scene_replace(scene_shader_source(), shading); }

TEST(SceneShaderVariants, EveryVariantTranslatesCompilesAndValidates) {
    using shader_test::test_virtual_shadow_splice;
    // The local-light hook stays empty because the variants that need that splice call it
    // directly.
    SceneShadowSplices splices{.virtual_shadows = test_virtual_shadow_splice, .local_light_shadows = {}};
    std::string_view scene = scene_shader_source();
    std::string_view low = scene_shading_low_tier_source();
    std::string_view mobile = scene_shading_mobile_source();
    // Nested calls apply from the inside out: the mobile prepass-strip variant swaps the shading,
    // then replaces the light loop, then strips. Splices and strips must keep the scene's 6 entry
    // points, the three variants that append a fragment stage or build the refraction source have
    // 7, and froxel assignment stands alone with 1. The lambdas capture the local views and
    // splices by reference, so they may only run inside this test.
    const Variant variants[] = {
        {"scene", [&] { return std::string(scene); }, 6},
        {"froxel loop", [&] { return froxel_light_loop_splice(scene); }, 6},
        {"virtual shadows", [&] { return scene_shader_specialize(scene, false, true, splices); }, 6},
        {"virtual shadows + froxel loop", [&] { return scene_shader_specialize(scene, true, true, splices); }, 6},
        {"local-light shadows + froxel loop",
         [&] { return local_shadow_sampling_splice(froxel_light_loop_splice(scene)); }, 6},
        {"local-light shadows", [&] { return local_shadow_sampling_splice(scene); }, 6},
        {"local-light shadows + IBL strip + prepass strip",
         [&] { return prepass_strip(ibl_strip(local_shadow_sampling_splice(scene))); }, 6},
        {"low tier + local-light shadows", [&] { return local_shadow_sampling_splice(tiered(low)); }, 6},
        {"mobile + froxel loop + local-light shadows",
         [&] { return local_shadow_sampling_splice(froxel_light_loop_splice(tiered(mobile))); }, 6},
        {"IBL strip", [&] { return ibl_strip(scene); }, 6},
        {"IBL strip + froxel loop + virtual shadows",
         [&] { return ibl_strip(scene_shader_specialize(scene, true, true, splices)); }, 6},
        {"prepass strip", [&] { return prepass_strip(scene); }, 6},
        {"prepass strip + froxel loop", [&] { return prepass_strip(froxel_light_loop_splice(scene)); }, 6},
        {"low tier", [&] { return tiered(low); }, 6},
        {"low tier + froxel loop + prepass strip", [&] { return prepass_strip(froxel_light_loop_splice(tiered(low))); },
         6},
        {"low tier + virtual shadows", [&] { return scene_shader_specialize(tiered(low), false, true, splices); }, 6},
        {"mobile", [&] { return tiered(mobile); }, 6},
        {"mobile + froxel loop + prepass strip",
         [&] { return prepass_strip(froxel_light_loop_splice(tiered(mobile))); }, 6},
        {"weighted transparency",
         [&] { return weighted_transparency_fragment_append(froxel_light_loop_splice(scene)); }, 7},
        {"refraction, reactive", [&] { return refractive_reactive_source(froxel_light_loop_splice(scene), false, false, false); },
         7},
        {"reactive transparency",
         [&] { return transparent_reactive_fragment_append(froxel_light_loop_splice(scene)); }, 7},
        {"ray-query preamble + scene",
         [&] { return std::string(ray_query_preamble_for(gpu::Backend::Vulkan)) + std::string(scene); }, 6},
        {"froxel assignment", [&] { return std::string(froxel_assign_source()); }, 1},
    };
    for (const Variant& v : variants) {
        // Names the variant in any failure below; the checks are non-fatal, so one broken variant
        // does not hide the ones after it.
        SCOPED_TRACE(v.name);
        std::string text = v.make();
        size_t entries = 0;
        // Comparing with "" rather than testing for emptiness prints the translator, compiler or
        // validator message on failure.
        EXPECT_EQ(shader_test::translate_all(text, v.name, &entries), "");
        // Catches a splice that loses or duplicates an entry point while leaving a text that still
        // compiles.
        EXPECT_EQ(entries, v.entry_points);
    }
}

}  // namespace
}  // namespace alder
