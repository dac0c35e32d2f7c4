// The shader corpus: every embedded WGSL text takes part in a module that the engine builds from
// them; each module translates entry point by entry point, compiles to SPIR-V and validates; the
// marker comments that the specialisations edit pair up and are the ones they know.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "embedded_wgsl_registry.hpp"
#include "engine/renderer/path_tracer/pt_layered.hpp"
#include "engine/renderer/path_tracer/pt_pass.hpp"
#include "engine/renderer/path_tracer/pt_temporal_diagnostics.hpp"
#include "engine/renderer/draw2d/shader_2d.hpp"
#include "engine/renderer/gi/card_capture_pass.hpp"
#include "engine/renderer/gi/sdf_clipmap_bake.hpp"
#include "engine/renderer/gi/sdf_node_bake.hpp"
#include "engine/renderer/gi/wsrc_bake.hpp"
#include "engine/renderer/frame/capture.hpp"
#include "engine/renderer/frame/frame_shaders.hpp"
#include "engine/renderer/materials/layered_pbr_model.hpp"
#include "engine/renderer/materials/layered_pbr_scene.hpp"
#include "engine/renderer/materials/layered_pbr_ssr.hpp"
#include "engine/renderer/passes/layered_pbr_refraction.hpp"
#include "engine/renderer/materials/material_system.hpp"
#include "engine/renderer/materials/scene_shader.hpp"
#include "engine/renderer/materials/vsm_sampling.hpp"
#include "engine/renderer/materials/scene_specialize.hpp"
#include "engine/renderer/post/final_composite.hpp"
#include "engine/renderer/post/postfx_chain.hpp"
#include "engine/renderer/post/temporal_reactive.hpp"
#include "engine/renderer/post/tonemap_lut.hpp"
#include "engine/renderer/post/volumetric_fog.hpp"
#include "engine/renderer/passes/embedded_wgsl.hpp"
#include "engine/renderer/passes/gpu_driven.hpp"
#include "engine/renderer/passes/planar_pass.hpp"
#include "engine/renderer/passes/visibility_buffer.hpp"
#include "engine/renderer/passes/sky.hpp"
#include "engine/renderer/core/transparent_gi.hpp"
#include "engine/renderer/passes/ssgi.hpp"
#include "engine/renderer/passes/refraction.hpp"
#include "engine/renderer/passes/ssr.hpp"
#include "engine/renderer/passes/transparency_state.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "engine/renderer/shadows/transmitted_shadows.hpp"
#include "engine/renderer/shadows/vsm_gpu_casters.hpp"
#include "engine/renderer/shadows/vsm_gpu_receiver.hpp"
#include "engine/renderer/textures/material_indirection.hpp"
#include "engine/virtual_geometry/emission.hpp"
#include "engine/virtual_geometry/hiz.hpp"
#include "engine/virtual_geometry/integration.hpp"
#include "engine/virtual_geometry/embedded_wgsl.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

using shader_test::embedded_wgsl_texts;
using shader_test::EmbeddedWgsl;

// A material that pulls in the ABI header and every shared include.
std::string material_corpus(bool local_shadows, bool vsm = false) {
    // The root is a map with a single file held in memory. It contains nothing but include lines,
    // so what comes back from the resolver is the text of the shared includes themselves, and a
    // fault in one of them shows up here without any real material. The two switches are passed
    // straight to the resolver, which chooses the shadow sampling text by them.
    const MaterialFiles root = {{"corpus.wgsl",
                                 "#include \"materials/test_minimal.wgsl\"\n"
                                 "#include \"common/pbr.wgsl\"\n"
                                 "#include \"common/shadows.wgsl\"\n"
                                 "#include \"common/fog.wgsl\"\n"
                                 "#include \"common/tonemap.wgsl\"\n"
                                 "#include \"common/sky.wgsl\"\n"
                                 "#include \"common/instance_lod.wgsl\"\n"
                                 "#include \"common/local_shadows.wgsl\"\n"}};
    IncludeResult r = material_source_resolve("corpus.wgsl", root, local_shadows, vsm);
    // A failed include is returned as text instead of being raised. The result is no valid WGSL,
    // so the module test fails in translation with the reason visible in its input. The error is
    // dereferenced only when the result is not ok, which is when it is set.
    return r.ok() ? r.text : "include error: " + include_error_debug(*r.error);
}

// An embedded text the engine uses as it is, by its qualified name ("" when not embedded).
std::string_view embedded_text(std::string_view name) {
    // The names are compared whole, with their namespaces, so "ssr" alone finds nothing. A linear
    // search is enough for a test table. A misspelt name yields an empty text, and the row using
    // it then fails on its pieces or on its number of entry points.
    for (const EmbeddedWgsl& e : embedded_wgsl_texts())
        if (e.name == name) return e.text;
    return {};
}

// A module as the engine assembles it, the embedded texts it is made of (qualified names, each of
// which must occur whole in it) and its number of entry points.
struct Module {
    // The name serves for reports only: it labels the trace of a failure and is handed to the
    // translator. The lookup of embedded texts goes by the pieces, not by this.
    const char* name;
    // This is a function and not a finished string, so the table can be built without assembling a
    // single shader. The coverage test reads just the pieces; the texts are put together one at a
    // time when the translation test reaches their row.
    std::function<std::string()> text;
    // The list need not name everything the text contains. A row gives the pieces it is there to
    // cover, and the coverage test takes the union over all rows. The views point at string
    // literals, so they stay valid for the whole run.
    std::vector<std::string_view> pieces;
    // The count is 0 for texts that hold only declarations or functions for other shaders to
    // include. Those rows still translate, which proves the shared text valid by itself.
    size_t entry_points;
};

// The table is built at the first call and kept for the rest of the run, so the returned reference
// stays valid and both tests walk the same rows.
const std::vector<Module>& modules() {
    static const std::vector<Module> all = [] {
        // Each call yields a new copy of the scene shader, because the splices below take a text
        // and return an edited one. Rows capture this lambda by value: it is a local of the
        // initialiser, and a reference to it would dangle by the time a row's text is requested.
        const auto scene = [] { return std::string(scene_shader_source()); };
        // A new embedded text needs its qualified name in at least one row, or the coverage test
        // fails. The entry-point count changes with what an edit adds: the scene has 6, and
        // appending the weighted or the reactive fragment makes 7, while splices that only
        // exchange code inside functions, such as the clustered lights, stay at 6. Rows that
        // combine edits are there because each edit searches for its place in the text the
        // previous one left behind.
        return std::vector<Module>{
            {"2D", [] { return std::string(draw2d_wgsl::shader_2d); }, {"alder::draw2d_wgsl::shader_2d"}, 2},
            {"scene", scene, {"alder::embedded_wgsl::scene_shader"}, 6},
            {"scene, low tier",
             [=] { return shade_main_scene_replace(scene(), scene_shading_low_tier_source()); },
             {"alder::embedded_wgsl::scene_shading_low_tier"},
             6},
            {"scene, mobile shading",
             [=] { return shade_main_scene_replace(scene(), scene_shading_mobile_source()); },
             {"alder::embedded_wgsl::scene_shading_mobile"},
             6},
            {"scene, clustered lights",
             [=] { return froxel_light_loop_splice(scene()); },
             {"alder::embedded_wgsl::froxel_scene_loop", "alder::embedded_wgsl::froxel_scene_declarations"},
             6},
            {"scene, local-light shadows",
             [=] { return local_shadow_sampling_splice(scene()); },
             {"alder::embedded_wgsl::scene_local_shadows", "alder::embedded_wgsl::local_shadow_sampling"},
             6},
            {"scene, virtual shadows",
             [=] { return vsm_scene_sampling_splice(scene()); },
             {"alder::embedded_wgsl::vsm_declarations", "alder::embedded_wgsl::vsm_sampling"},
             6},
            {"scene, clustered lights with virtual shadows",
             [=] { return vsm_scene_sampling_splice(froxel_light_loop_splice(scene())); },
             {"alder::embedded_wgsl::vsm_declarations", "alder::embedded_wgsl::vsm_sampling"},
             6},
            {"froxel assignment",
             [] { return std::string(froxel_assign_source()); },
             {"alder::embedded_wgsl::froxel_assign"},
             1},
            {"material, local-light shadows off",
             [] { return material_corpus(false); },
             {"alder::embedded_wgsl::material_abi", "alder::embedded_wgsl::material_test_minimal",
              "alder::embedded_wgsl::material_common_pbr", "alder::embedded_wgsl::material_common_shadows",
              "alder::embedded_wgsl::material_common_fog", "alder::embedded_wgsl::material_common_tonemap",
              "alder::embedded_wgsl::material_common_sky", "alder::embedded_wgsl::material_common_instance_lod",
              "alder::embedded_wgsl::material_common_local_shadows"},
             2},
            {"material, local-light shadows on",
             [] { return material_corpus(true); },
             {"alder::embedded_wgsl::material_common_local_shadows_sampling",
              "alder::embedded_wgsl::local_shadow_sampling"},
             2},
            {"material, virtual shadows",
             [] { return material_corpus(true, true); },
             {"alder::embedded_wgsl::vsm_material_sampling"},
             2},
            {"tone-curve bake",
             [] { return tonemap_lut_bake_wgsl(); },
             {"alder::post_wgsl::tonemap_lut", "alder::post_wgsl::tonemap_lut_bake"},
             1},
            {"sky view",
             [] { return sky_view_shader_text(); },
             {"alder::passes_wgsl::atmosphere_common", "alder::passes_wgsl::atmosphere_scatter",
              "alder::passes_wgsl::sky_view"},
             1},
            {"procedural sky",
             [] { return procedural_sky_shader_text(); },
             {"alder::passes_wgsl::sky_clouds", "alder::passes_wgsl::sky_fullscreen",
              "alder::passes_wgsl::procedural_sky"},
             2},
            {"aerial perspective",
             [] { return aerial_perspective_shader_text(); },
             {"alder::passes_wgsl::aerial_perspective"},
             1},
            {"environment sky", [] { return env_sky_shader_text(); }, {"alder::passes_wgsl::env_sky"}, 2},
            {"procedural IBL",
             [] { return std::string(procedural_ibl_shader_text()); },
             {"alder::passes_wgsl::procedural_ibl"},
             2},
            {"prefilter", [] { return std::string(prefilter_shader_text()); }, {"alder::passes_wgsl::prefilter"}, 3},
            {"3D immediate", [] { return std::string(shader_3d_text()); }, {"alder::frame_wgsl::shader_3d"}, 2},
            {"3D immediate, virtual shadows",
             [] { return vsm_scene_helper_source(shader_3d_text()); },
             {"alder::embedded_wgsl::vsm_declarations"},
             2},
            {"capture", [] { return std::string(mrt_capture_shader_text()); }, {"alder::frame_wgsl::mrt_capture"}, 1},
            {"scene compose",
             [] { return scene_compose_shader_text(); },
             {"alder::post_wgsl::fullscreen", "alder::post_wgsl::scene_compose"},
             2},
            {"exposure", [] { return exposure_shader_text(); }, {"alder::post_wgsl::exposure"}, 2},
            {"upscale", [] { return upscale_shader_text(); }, {"alder::post_wgsl::upscale"}, 2},
            {"depth of field", [] { return dof_shader_text(); }, {"alder::post_wgsl::dof"}, 2},
            {"motion blur", [] { return motion_blur_shader_text(); }, {"alder::post_wgsl::motion_blur"}, 2},
            {"subsurface scattering", [] { return sss_shader_text(); }, {"alder::post_wgsl::sss"}, 2},
            {"sharpening", [] { return cas_shader_text(); }, {"alder::post_wgsl::cas"}, 2},
            {"temporal anti-aliasing", [] { return taa_shader_text(); }, {"alder::post_wgsl::taa"}, 3},
            {"fog scattering",
             [] { return fog_shader_text("scatter"); },
             {"alder::post_wgsl::vfog_header", "alder::post_wgsl::vfog_scatter"},
             1},
            {"fog integration", [] { return fog_shader_text("integrate"); }, {"alder::post_wgsl::vfog_integrate"}, 1},
            {"fog application", [] { return fog_shader_text("apply"); }, {"alder::post_wgsl::vfog_apply"}, 2},
            {"glow",
             [] { return std::string(embedded_text("alder::post_wgsl::glow")); },
             {"alder::post_wgsl::glow"},
             4},
            {"final composite", [] { return composite_shader_text(); }, {"alder::post_wgsl::composite"}, 2},
            {"shadow casters",
             [] { return shadow_shader_text(); },
             {"alder::shadow_wgsl::foliage_wind", "alder::shadow_wgsl::shadow_shader"},
             1},
            {"cutout shadow casters",
             [] { return shadow_shader_cutout_text(); },
             {"alder::shadow_wgsl::shadow_shader_cutout"},
             2},
            {"skinned shadow casters",
             [] { return shadow_shader_skinned_text(); },
             {"alder::shadow_wgsl::shadow_shader_skinned"},
             1},
            {"transmitted shadow casters",
             [] { return transmitted_shadow_caster_text(false); },
             {"alder::shadow_wgsl::transmitted_shadow_caster"},
             2},
            {"transmitted shadow casters, secondary UV",
             [] { return transmitted_shadow_caster_text(true); },
             {"alder::shadow_wgsl::transmitted_shadow_caster"},
             2},
            {"transmitted shadow resolve",
             [] { return transmitted_shadow_resolve_text(); },
             {"alder::passes_wgsl::sky_clouds", "alder::shadow_wgsl::transmitted_shadow_resolve"},
             2},
            {"virtual shadow receiver marking",
             [] { return std::string(vsm_gpu_receiver_shader_text()); },
             {"alder::shadow_wgsl::vsm_gpu_receiver"},
             1},
            {"virtual shadow indirect page casters",
             [] { return std::string(vsm_indirect_caster_shader_text()); },
             {"alder::shadow_wgsl::vsm_indirect_caster"},
             1},
            {"Hi-Z linearise",
             [] { return std::string(embedded_text("alder::passes_wgsl::hiz_linearize")); },
             {"alder::passes_wgsl::hiz_linearize"},
             1},
            {"Hi-Z downsample",
             [] { return std::string(embedded_text("alder::passes_wgsl::hiz_downsample")); },
             {"alder::passes_wgsl::hiz_downsample"},
             1},
            {"ambient occlusion",
             [] { return std::string(embedded_text("alder::passes_wgsl::ssao")); },
             {"alder::passes_wgsl::ssao"},
             1},
            {"ambient occlusion blur",
             [] {
                 // The embedded text is joined with the shared fullscreen triangle before it can
                 // form a complete pipeline, so the row lists both pieces and expects 2 entry
                 // points. Translating the blur text alone would miss a name clash between the two
                 // parts.
                 return alder::passes_wgsl::with_fullscreen_triangle(embedded_text("alder::passes_wgsl::ssao_blur"));
             },
             {"alder::passes_wgsl::fullscreen_triangle", "alder::passes_wgsl::ssao_blur"},
             2},
            {"reflections",
             [] { return alder::passes_wgsl::with_fullscreen_triangle(embedded_text("alder::passes_wgsl::ssr")); },
             {"alder::passes_wgsl::fullscreen_triangle", "alder::passes_wgsl::ssr"},
             2},
            {"reflection history",
             [] { return std::string(ssr_temporal_shader_text()); },
             {"alder::passes_wgsl::fullscreen_triangle", "alder::passes_wgsl::ssr_temporal"},
             2},
            {"GI probe placement",
             [] { return ssgi_shader_text("place"); },
             {"alder::passes_wgsl::ssgi_common", "alder::passes_wgsl::ssgi_place"},
             1},
            {"GI probe trace",
             [] { return ssgi_shader_text("trace"); },
             {"alder::passes_wgsl::ssgi_trace_params", "alder::gi_wgsl::gi_instance", "alder::passes_wgsl::ssgi_trace"},
             1},
            {"GI probe distance-field trace",
             [] { return ssgi_shader_text("trace_sdf"); },
             {"alder::passes_wgsl::ssgi_trace_sdf"},
             1},
            {"GI probe ray-query trace",
             [] { return ssgi_trace_hw_text("const ALDER_RAY_QUERY_NEEDS_PROCEED: bool = true;\n"); },
             {"alder::gi_wgsl::card_lookup", "alder::gi_wgsl::ray_query_hit", "alder::passes_wgsl::ssgi_trace_hw"},
             1},
            {"GI probe distance-field trace, transparent",
             [] { return transparent_gi_specialise(ssgi_shader_text("trace_sdf")); },
             {"alder::passes_wgsl::ssgi_trace_sdf"},
             1},
            {"GI probe ray-query trace, transparent",
             [] {
                 // The transparent variant is an edit of the finished ray-query text, so the trace
                 // has to be assembled first, with its leading constant in place. The edit keeps
                 // the single entry point. The opaque form of the same text has its own row above,
                 // which tells a fault of the edit from one of the trace.
                 return transparent_gi_specialise(
                     ssgi_trace_hw_text("const ALDER_RAY_QUERY_NEEDS_PROCEED: bool = true;\n"));
             },
             {"alder::passes_wgsl::ssgi_trace_hw"},
             1},
            {"GI probe history",
             [] { return ssgi_shader_text("temporal"); },
             {"alder::passes_wgsl::ssgi_search", "alder::passes_wgsl::ssgi_temporal"},
             2},
            {"GI probe resolve",
             [] { return ssgi_shader_text("resolve"); },
             {"alder::passes_wgsl::ssgi_resolve_common", "alder::passes_wgsl::ssgi_resolve"},
             1},
            {"GI probe diagnostics",
             [] { return ssgi_shader_text("diagnostics"); },
             {"alder::passes_wgsl::ssgi_diagnostics"},
             2},
            {"GI resolve support",
             [] { return ssgi_shader_text("resolve_support"); },
             {"alder::passes_wgsl::ssgi_resolve_support"},
             1},
            {"occlusion reduce",
             [] { return std::string(embedded_text("alder::gi_wgsl::occlusion_reduce")); },
             {"alder::gi_wgsl::occlusion_reduce"},
             1},
            {"refractive scene",
             [=] { return core_refractive_source(scene(), false, false, false); },
             {"alder::passes_wgsl::refractive_declarations", "alder::passes_wgsl::refractive_snapshot",
              "alder::passes_wgsl::refractive_fragment"},
             7},
            {"refractive scene, native reflection inputs",
             [=] { return core_refractive_source(scene(), false, true, false); },
             {"alder::passes_wgsl::refractive_reflection_inputs", "alder::passes_wgsl::refractive_reflection"},
             7},
            {"refractive scene, secondary UV, native reflection inputs",
             [=] { return core_refractive_source(scene(), false, true, true); },
             {"alder::passes_wgsl::refractive_declarations", "alder::passes_wgsl::refractive_reflection"},
             7},
            {"refractive reactive scene, secondary UV",
             [=] { return refractive_reactive_source(scene(), false, false, true); },
             {"alder::passes_wgsl::refractive_snapshot"},
             7},
            {"refractive scene, four bind groups",
             [=] { return core_refractive_source(scene(), true, false, false); },
             {"alder::passes_wgsl::refractive_environment"},
             7},
            {"layered refractive scene",
             [=] { return layered_refractive_fresnel_splice(scene(), false, false, false, false); },
             {"alder::passes_wgsl::refractive_fragment", "alder::embedded_wgsl::layered_pbr_contract"},
             7},
            {"layered refractive scene, secondary UV, native reflection inputs and clustered lights",
             [=] {
                 // The clustered-light splice runs first and its result is the scene that the
                 // refractive edit works on. This way round the refractive code is added to a
                 // scene that already has its new light loop. Of the four switches, the two that
                 // are true select the native reflection inputs and the secondary UVs; the last
                 // one is true only in the reactive rows.
                 return layered_refractive_fresnel_splice(froxel_light_loop_splice(scene()), false, true, true, false);
             },
             {"alder::passes_wgsl::refractive_reflection", "alder::embedded_wgsl::layered_pbr_contract"},
             7},
            {"layered refractive reactive scene",
             [=] { return layered_refractive_fresnel_splice(scene(), false, true, false, true); },
             {"alder::passes_wgsl::refractive_fragment", "alder::embedded_wgsl::layered_pbr_contract"},
             7},
            {"layered refractive reactive scene, secondary UV, four bind groups",
             [=] { return layered_refractive_fresnel_splice(scene(), true, false, true, true); },
             {"alder::passes_wgsl::refractive_environment", "alder::embedded_wgsl::layered_pbr_contract"},
             7},
            {"weighted transparency resolve",
             [] { return weighted_resolve_source(); },
             {"alder::passes_wgsl::weighted_resolve_common", "alder::passes_wgsl::weighted_resolve"},
             2},
            {"weighted transparency reactive resolve",
             [] { return weighted_reactive_resolve_source(); },
             {"alder::passes_wgsl::weighted_reactive_resolve"},
             2},
            {"scene, prepassed, default textures",
             [=] { return default_texture_reads_fold(prepass_strip(scene())); },
             {"alder::embedded_wgsl::scene_shader"},
             6},
            {"scene, default textures",
             [=] { return default_texture_reads_fold(scene()); },
             {"alder::embedded_wgsl::scene_shader"},
             6},
            {"weighted transparency, default textures",
             [=] { return default_texture_reads_fold(weighted_transparency_fragment_append(scene())); },
             {"alder::embedded_wgsl::scene_shader"},
             7},
            {"transparent reactive, default textures",
             [=] { return default_texture_reads_fold(transparent_reactive_fragment_append(scene())); },
             {"alder::embedded_wgsl::scene_shader"},
             7},
            {"refractive reactive scene, default textures",
             [=] { return default_texture_reads_fold(refractive_reactive_source(scene(), false, false, false)); },
             {"alder::passes_wgsl::refractive_fragment", "alder::passes_wgsl::refractive_snapshot"},
             7},
            {"refractive scene, native reflection inputs, default textures",
             [=] { return default_texture_reads_fold(core_refractive_source(scene(), false, true, false)); },
             {"alder::passes_wgsl::refractive_fragment", "alder::passes_wgsl::refractive_reflection"},
             7},
            {"GPU-driven scene, prepassed, default textures",
             [=] { return default_texture_reads_fold(prepass_strip(gpu_driven_scene_source(scene()))); },
             {"alder::embedded_wgsl::scene_shader"},
             6},
            {"GPU-driven depth prepass of records",
             [=] { return gpu_driven_depth_records_source(gpu_driven_scene_source(scene())); },
             {"alder::embedded_wgsl::scene_shader"},
             7},
            {"GPU-driven main pass of records",
             [=] { return gpu_driven_main_records_source(prepass_strip(gpu_driven_scene_source(scene()))); },
             {"alder::embedded_wgsl::scene_shader"},
             7},
            {"GPU-driven main pass of records, default textures",
             [=] {
                 // The edits nest from the inside out: the scene is made GPU-driven, the prepass
                 // part is stripped, the default texture reads are folded, and the record step
                 // comes last. The row before this one has the same chain without the fold. The
                 // record step is the one that raises the count from 6 to 7.
                 return gpu_driven_main_records_source(
                     default_texture_reads_fold(prepass_strip(gpu_driven_scene_source(scene()))));
             },
             {"alder::embedded_wgsl::scene_shader"},
             7},
            {"GPU-driven cull",
             [] { return gpu_driven_cull_source(false); },
             {"alder::passes_wgsl::gpu_driven_cull"},
             1},
            {"GPU-driven cull, compatibility stream",
             [] { return gpu_driven_cull_source(true); },
             {"alder::passes_wgsl::gpu_driven_cull"},
             1},
            {"visibility reconstruction",
             [] { return visibility_reconstruct_source(); },
             {"alder::passes_wgsl::visibility_abi", "alder::passes_wgsl::visibility_reconstruct",
              "alder::passes_wgsl::visibility_fetch", "alder::passes_wgsl::gpu_draw_record"},
             1},
            {"visibility shading",
             [=] { return visibility_pbr_shader_source(gpu_driven_scene_source(scene())); },
             {"alder::passes_wgsl::visibility_gradients", "alder::passes_wgsl::visibility_shade"},
             6},
            {"virtual-geometry visibility shading",
             [=] { return virtual_visibility_shade_wgsl(gpu_driven_scene_source(scene())); },
             {"alder::passes_wgsl::visibility_gradients", "alder::vg_wgsl::raw_page_abi",
              "alder::vg_wgsl::raw_page_decode", "alder::passes_wgsl::visibility_abi", "alder::vg_wgsl::virtual_shade"},
             6},
            {"planar reflection probe",
             [] { return reflect_scene_shader_source(); },
             {"alder::passes_wgsl::reflect_scene"},
             2},
            {"visibility debug overlay",
             [] { return std::string(embedded_text("alder::passes_wgsl::visibility_overlay")); },
             {"alder::passes_wgsl::visibility_overlay"},
             2},
            {"impulse field",
             [] { return std::string(embedded_text("alder::gi_wgsl::impulse_field")); },
             {"alder::gi_wgsl::impulse_field"},
             1},
            {"scene distance-field bake",
             [] { return sdf_clipmap_bake_text(); },
             {"alder::gi_wgsl::sdf_triangle_distance", "alder::gi_wgsl::sdf_clipmap_bake"},
             1},
            {"per-node distance-field bake",
             [] { return sdf_node_bake_text(); },
             {"alder::gi_wgsl::sdf_triangle_distance", "alder::gi_wgsl::sdf_node_bake"},
             1},
            {"mesh-card capture",
             [] { return std::string(embedded_text("alder::gi_wgsl::card_capture")); },
             {"alder::gi_wgsl::card_capture"},
             2},
            {"mesh-card lighting",
             [] { return card_light_text(); },
             {"alder::gi_wgsl::card_light_common", "alder::gi_wgsl::card_light"},
             1},
            {"mesh-card lighting, ray-traced",
             [] { return card_light_hw_text("const ALDER_RAY_QUERY_NEEDS_PROCEED: bool = true;\n"); },
             {"alder::gi_wgsl::ray_query_hit", "alder::gi_wgsl::card_light_common", "alder::gi_wgsl::card_light_hw"},
             1},
            {"radiance-cache bake",
             [] { return wsrc_bake_text(passes_wgsl::ssgi_common); },
             {"alder::passes_wgsl::ssgi_common", "alder::gi_wgsl::wsrc_bake_common", "alder::gi_wgsl::wsrc_bake"},
             1},
            {"radiance-cache bake, ray-traced",
             [] {
                 // The probe text is passed in as an argument and not fetched by the bake, which
                 // is why ssgi_common stands among the pieces of a radiance-cache module. The
                 // second argument is a WGSL declaration put in by the caller. The ray-query rows
                 // all pass true, so that is the value the corpus covers.
                 return wsrc_bake_hw_text(passes_wgsl::ssgi_common, "const ALDER_RAY_QUERY_NEEDS_PROCEED: bool = true;\n");
             },
             {"alder::passes_wgsl::ssgi_common", "alder::gi_wgsl::wsrc_bake_common", "alder::gi_wgsl::gi_instance",
              "alder::gi_wgsl::card_lookup", "alder::gi_wgsl::ray_query_hit", "alder::gi_wgsl::wsrc_bake_hw"},
             2},
            {"radiance-cache bake, ray-traced, transparent GI",
             [] {
                 // This starts from exactly the text of the row above, so the two rows differ in
                 // one constant. The branches behind that constant are therefore compiled with
                 // both values.
                 std::string text =
                     wsrc_bake_hw_text(passes_wgsl::ssgi_common, "const ALDER_RAY_QUERY_NEEDS_PROCEED: bool = true;\n");
                 // The search is for the full declaration, byte for byte, including its spacing
                 // and the semicolon. A shorter pattern such as the name alone would also match
                 // the places where the constant is read.
                 const std::string_view off = "const ALDER_TRANSPARENT_GI: bool = false;";
                 const size_t at = text.find(off);
                 // The position is checked first because std::string::replace throws
                 // std::out_of_range when it is given npos. The replacement is one character
                 // shorter than the original ("true" for "false"), and the rest of the text moves
                 // up accordingly.
                 if (at != std::string::npos) text.replace(at, off.size(), "const ALDER_TRANSPARENT_GI: bool = true;");
                 return text;
             },
             {"alder::passes_wgsl::ssgi_common", "alder::gi_wgsl::wsrc_bake_common", "alder::gi_wgsl::gi_instance",
              "alder::gi_wgsl::card_lookup", "alder::gi_wgsl::ray_query_hit", "alder::gi_wgsl::wsrc_bake_hw"},
             2},
            {"ray-scene skinning",
             [] { return std::string(embedded_text("alder::pt_wgsl::pt_skin")); },
             {"alder::pt_wgsl::pt_skin"},
             1},
            {"path-tracing kernel",
             [] { return pt_kernel_text("const ALDER_RAY_QUERY_NEEDS_PROCEED: bool = true;\n", {}, false); },
             {"alder::gi_wgsl::gi_instance", "alder::gi_wgsl::card_lookup", "alder::pt_wgsl::pt_records",
              "alder::pt_wgsl::pt_kernel"},
             1},
            {"path-tracing kernel with diagnostics and texture arrays",
             [] {
                 // The switches start from their defaults, which is what the plain kernel row
                 // passes as an empty initialiser, and only the parts under test are changed. Here
                 // that is the diagnostics together with one injected fault, and the last argument
                 // turns on the texture arrays. The extra code adds no entry point, so the count
                 // stays at 1.
                 PtKernelSwitches s;
                 s.diagnostics = true;
                 s.test_fault = PtKernelSwitches::TestFault::BrdfEnergy;
                 return pt_kernel_text("const ALDER_RAY_QUERY_NEEDS_PROCEED: bool = true;\n", s, true);
             },
             {"alder::pt_wgsl::pt_kernel"},
             1},
            {"path-tracing denoiser",
             [] { return std::string(embedded_text("alder::pt_wgsl::pt_atrous")); },
             {"alder::pt_wgsl::pt_atrous"},
             2},
            {"layered scene",
             [] { return layered_scene_source(false, false, false); },
             {"alder::embedded_wgsl::layered_pbr_contract", "alder::embedded_wgsl::layered_pbr_common"},
             6},
            {"layered scene, secondary UV and clustered lights",
             [] { return layered_scene_source(true, true, false); },
             {"alder::embedded_wgsl::layered_pbr_contract", "alder::embedded_wgsl::froxel_scene_loop"},
             6},
            {"layered reactive transparent scene",
             [] { return transparent_reactive_fragment_append(layered_scene_source(false, false, false)); },
             {"alder::embedded_wgsl::layered_pbr_contract"},
             7},
            {"layered weighted transparent scene, secondary UV",
             [] { return weighted_transparency_fragment_append(layered_scene_source(true, false, false)); },
             {"alder::embedded_wgsl::layered_pbr_contract"},
             7},
            {"iridescence metadata, secondary UV",
             [] { return iridescence_metadata_source(scene_shader_source(), true); },
             {"alder::embedded_wgsl::layered_pbr_contract"},
             6},
            {"iridescence reflections",
             [] {
                 // The iridescence edit is given the reflection shader with its fullscreen
                 // triangle already attached, the same text as the plain reflections row. The
                 // expected count is 2 in both rows, so the edit may change code but may not add
                 // or lose a stage.
                 return iridescence_ssr_source(
                     alder::passes_wgsl::with_fullscreen_triangle(embedded_text("alder::passes_wgsl::ssr")));
             },
             {"alder::passes_wgsl::fullscreen_triangle", "alder::passes_wgsl::ssr"},
             2},
            // Functions only: the layered lobes' closed forms that the layered shaders include.
            {"layered closed forms",
             [] { return std::string(layered_pbr_common_wgsl()); },
             {"alder::embedded_wgsl::layered_pbr_common"},
             0},
            {"path-tracing kernel, layered variant",
             [] { return pt_layered_kernel_text("const ALDER_RAY_QUERY_NEEDS_PROCEED: bool = true;\n", {}, true, {}); },
             {"alder::pt_wgsl::pt_kernel", "alder::pt_wgsl::pt_layered", "alder::pt_wgsl::pt_layered_textures",
              "alder::embedded_wgsl::layered_pbr_common"},
             1},
            {"path-tracing kernel, layered variant with sheen, thin film and anisotropy",
             [] {
                 // This variant has three lobes on and the texture tables and secondary UVs at
                 // their defaults. It checks that the lobe code compiles without the declarations
                 // that the textured variant brings along.
                 PtLayeredFeatures f;
                 f.sheen = f.iridescence = f.anisotropy = true;
                 return pt_layered_kernel_text("const ALDER_RAY_QUERY_NEEDS_PROCEED: bool = true;\n", {}, false, f);
             },
             {"alder::pt_wgsl::pt_kernel", "alder::pt_wgsl::pt_layered", "alder::pt_wgsl::pt_layered_textures",
              "alder::embedded_wgsl::layered_pbr_common"},
             1},
            {"path-tracing kernel, layered variant with every texture table and the secondary UVs",
             [] {
                 // Everything is switched on at once. This is the combination with the most
                 // bindings and helper functions side by side, so a binding number or a name used
                 // twice by two features would surface here even when each feature compiles alone.
                 PtLayeredFeatures f;
                 f.sheen = f.iridescence = f.anisotropy = f.uv1 = true;
                 f.specular_textures = f.clearcoat_textures = f.sheen_textures = true;
                 f.iridescence_textures = f.anisotropy_textures = f.clearcoat_normals = true;
                 return pt_layered_kernel_text("const ALDER_RAY_QUERY_NEEDS_PROCEED: bool = true;\n", {}, true, f);
             },
             {"alder::pt_wgsl::pt_kernel", "alder::pt_wgsl::pt_layered", "alder::pt_wgsl::pt_layered_textures",
              "alder::embedded_wgsl::layered_pbr_common"},
             1},
            {"path-tracing temporal diagnostics",
             [] { return pt_temporal_diagnostic_text(); },
             {"alder::pt_wgsl::pt_records", "alder::pt_wgsl::pt_temporal_diagnostic"},
             1},
            // Declarations only: the records the path-tracing shaders share with the CPU.
            {"path-tracing records",
             [] { return std::string(embedded_text("alder::pt_wgsl::pt_records")); },
             {"alder::pt_wgsl::pt_records"},
             0},
            // Declarations only: the records the virtual-geometry shaders share with the CPU.
            {"virtual-geometry raw-page records",
             [] { return std::string(embedded_text("alder::vg_wgsl::raw_page_abi")); },
             {"alder::vg_wgsl::raw_page_abi"},
             0},
            // Functions only: the page-pool readers and vertex decoders of the virtual-geometry shaders.
            {"virtual-geometry page readers",
             [] { return std::string(embedded_text("alder::vg_wgsl::raw_page_abi")) + virtual_page_reader_wgsl(0, 0); },
             {"alder::vg_wgsl::raw_page_abi", "alder::vg_wgsl::raw_page_decode"},
             0},
            {"virtual-geometry hierarchy selection",
             [] { return virtual_selection_wgsl(0); },
             {"alder::vg_wgsl::raw_page_abi", "alder::vg_wgsl::hierarchy_select"},
             2},
            {"virtual-geometry draw prepare",
             [] { return virtual_emission_wgsl(0); },
             {"alder::vg_wgsl::raw_page_abi", "alder::vg_wgsl::draw_emission", "alder::vg_wgsl::draw_prepare"},
             1},
            {"virtual-geometry draw emit",
             [] { return virtual_emission_wgsl(1); },
             {"alder::vg_wgsl::raw_page_abi", "alder::vg_wgsl::draw_emission", "alder::vg_wgsl::raw_page_decode",
              "alder::vg_wgsl::draw_indices", "alder::vg_wgsl::draw_emit"},
             1},
            {"virtual-geometry binned emission",
             [] { return virtual_emission_wgsl(2); },
             {"alder::vg_wgsl::raw_page_abi", "alder::vg_wgsl::draw_emission", "alder::vg_wgsl::raw_page_decode",
              "alder::vg_wgsl::draw_indices", "alder::vg_wgsl::draw_bins"},
             3},
            {"virtual-geometry Hi-Z reduce", [] { return virtual_hiz_wgsl(); }, {"alder::vg_wgsl::hiz_reduce"}, 1},
            {"virtual-geometry raster",
             [] { return virtual_raster_wgsl(); },
             {"alder::vg_wgsl::raw_page_abi", "alder::vg_wgsl::raw_page_decode", "alder::passes_wgsl::visibility_abi",
              "alder::vg_wgsl::virtual_raster"},
             2},
            // Declarations only: the bindless material tables that other shaders start with.
            {"global material indirection",
             [] { return std::string(global_material_indirection_wgsl()); },
             {"alder::textures_wgsl::global_material_indirection"},
             0},
        };
    }();
    return all;
}

// Unlike embedded_text, this returns the registry entry itself, so a caller can tell a name that
// is not embedded (null) from one whose text is empty.
const EmbeddedWgsl* embedded(std::string_view name) {
    // The loop variable has to be a reference. The address returned below must be that of the
    // registry's own entry; the address of a loop copy would dangle as soon as the function
    // returns.
    for (const EmbeddedWgsl& e : embedded_wgsl_texts())
        if (e.name == name) return &e;
    return nullptr;
}

// The check runs both ways. An embedded text that no row names would go uncompiled, and a name in
// a row that is not embedded would be a typing error or a leftover of a renamed text. The second
// direction matters to the next test as well, because that one skips pieces it cannot find.
TEST(ShaderCorpus, EveryEmbeddedTextIsPartOfAModule) {
    // An empty registry would let the first loop pass without looking at anything, so the test
    // stops here instead.
    ASSERT_FALSE(embedded_wgsl_texts().empty());
    std::set<std::string_view> used;
    // The set takes the union of the pieces of all rows, so a text shared by many modules is
    // counted once and it does not matter which row names it.
    for (const Module& m : modules()) used.insert(m.pieces.begin(), m.pieces.end());
    for (const EmbeddedWgsl& e : embedded_wgsl_texts()) {
        EXPECT_TRUE(used.count(e.name)) << e.name << " (" << e.file << ") is embedded but no corpus module uses it";
        EXPECT_FALSE(e.text.empty()) << e.name;
        // The marker scan and the splices look for '\n' alone. A carriage return would stay at the
        // end of a line, where the marker scan neither trims it nor accepts it as part of a marker
        // word.
        EXPECT_EQ(e.text.find('\r'), std::string_view::npos) << e.file << ": line ends are LF";
    }
    for (std::string_view name : used) EXPECT_TRUE(embedded(name)) << name << " is not embedded";
}

// Each module goes through three checks: its pieces occur in the assembled text, the translation
// reports no error, and the number of entry points is the expected one. The first catches a row
// that lists a piece its module no longer uses, which would make the coverage test pass for
// nothing.
TEST(ShaderCorpus, EveryModuleTranslatesCompilesAndValidates) {
    for (const Module& m : modules()) {
        // The trace adds the module's name to failures raised anywhere in this pass of the loop,
        // including those about pieces, whose own message gives just the piece.
        SCOPED_TRACE(m.name);
        // The text is assembled once and used for both the piece search and the translation, so
        // both look at the same string.
        const std::string text = m.text();
        for (std::string_view piece : m.pieces) {
            // The entry is needed for its text. The body taken from it below starts after the
            // leading newlines of the literal, so the text must contain something other than
            // newlines: with nothing found, substr would be given npos and throw.
            const EmbeddedWgsl* e = embedded(piece);
            if (!e) continue;  // reported by the test above
            // The includes of a material root are expanded in place; the rest of the text is whole.
            // A text is whole up to its first splice marker ("//RECORD" and the like).
            std::string_view body = e->text.substr(e->text.find_first_not_of('\n'));
            // The search steps through the lines that begin with "//" and stops at the first whose
            // next character is a capital. For "a\n//RECORD\nb" the match is at 1, the capital is
            // at 4, and the body becomes "a\n". An ordinary comment has a space at that place and
            // is passed over. The part behind the marker is left out because a splice may have
            // replaced it.
            for (size_t at = body.find("\n//"); at != std::string_view::npos; at = body.find("\n//", at + 1)) {
                // The size check comes first because a text may end right after the two slashes,
                // and reading one character further would be out of bounds.
                if (at + 3 < body.size() && body[at + 3] >= 'A' && body[at + 3] <= 'Z') {
                    body = body.substr(0, at + 1);
                    break;
                }
            }
            // A text with an include line cannot occur literally in the module, as the line has
            // been replaced by the contents of the included file. Such pieces are left to the
            // translation below.
            const bool has_directive = body.find("#include") != std::string_view::npos;
            if (!has_directive) {
                // At most the first 200 characters are compared; substr shortens the range for
                // smaller texts. The beginning is enough to recognise a piece, and the edits that
                // specialise a shader further down then do not break the match.
                EXPECT_NE(text.find(std::string(body.substr(0, 200))), std::string::npos) << piece;
            }
        }
        // The translator writes the number of entry points it met through the pointer, and returns
        // the error text, where an empty string means success. Comparing with "" prints the error
        // itself when the test fails.
        size_t entries = 0;
        EXPECT_EQ(shader_test::translate_all(text, m.name, &entries), "");
        // A text can be valid WGSL and still have lost or gained a stage through a splice. The
        // translation would pass in that case, and only the count shows the change.
        EXPECT_EQ(entries, m.entry_points);
    }
}

// Marker comments: "// BEGIN-X" ... "// END-X" and "//X_BEGIN" ... "//X_END".
struct Marker {
    // The line is kept exactly as written between the slashes and the last visible character,
    // since it is compared with the known markers as a whole: "//BEGIN-A" and "// BEGIN-A" have
    // the same kind but are different lines.
    std::string line;  // the comment as written, without indentation
    // Begin and end are matched by this name alone, so both comment styles can go through the same
    // pairing check.
    std::string kind;  // X
    bool begin = false;
};

// The scan takes one line at a time and returns the markers in the order of the text, which the
// pairing check relies on. A marker has to be alone on its line: a comment after code is not seen,
// because the line must start with the slashes once the indentation is removed.
std::vector<Marker> markers_of(std::string_view text) {
    std::vector<Marker> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The last line may have no newline. It then ends at the end of the text, and the position
        // set from it lies one past the size, which ends the loop.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        const size_t first = line.find_first_not_of(" \t");
        // Blank lines are dropped first, as they have no first character to start from. On a line
        // with a single character substr returns just that one, so the comparison fails without
        // reading too far.
        if (first == std::string_view::npos || line.substr(first, 2) != "//") continue;
        line = line.substr(first);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        std::string_view word = line.substr(2);
        // Only one space is taken off. With two, the remaining one fails the character test below,
        // so "//  BEGIN-A" counts as an ordinary comment.
        if (!word.empty() && word.front() == ' ') word.remove_prefix(1);
        // Any lower-case letter, space or punctuation inside the word makes it prose. This is what
        // lets a sentence such as "// not a marker" through without a report, whatever words it
        // contains.
        if (word.empty() || word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") != std::string_view::npos)
            continue;
        Marker m;
        m.line = std::string(line);
        // The style with the word in front is tested before the one with the word at the end. The
        // two share the rest of the loop and differ only in which end of the word gives the kind.
        if (word.starts_with("BEGIN-") || word.starts_with("END-")) {
            m.begin = word.starts_with("BEGIN-");
            // The cut is at the first hyphen, so a kind may itself contain hyphens: "BEGIN-A-B"
            // gives "A-B", and "END-A-B" gives the same.
            m.kind = std::string(word.substr(word.find('-') + 1));
        } else if (word.ends_with("_BEGIN") || word.ends_with("_END")) {
            m.begin = word.ends_with("_BEGIN");
            // Here the cut is at the last underscore, for the same reason: "A_B_BEGIN" gives
            // "A_B", the same kind as "A_B_END".
            m.kind = std::string(word.substr(0, word.rfind('_')));
        } else {
            // Other comments in capitals, for example "//RECORD", mark a single place and not a
            // region. They have no partner, so they are left out of the pairing.
            continue;
        }
        out.push_back(m);
    }
    return out;
}

// What is wrong with the markers of one text ("" when they pair up and are known).
std::string marker_faults(std::string_view text, const std::set<std::string_view>& known) {
    // The faults are collected and not returned at the first one, so a failing test lists all that
    // is wrong with a text in one run.
    std::string faults;
    // This is a stack of the kinds whose regions are still open, with the innermost at the back.
    std::vector<std::string> open;
    for (const Marker& m : markers_of(text)) {
        // An unknown marker is reported but still takes part in the pairing. A misspelt begin
        // therefore gives its own message, and its equally misspelt end is not reported as
        // unmatched on top of that.
        if (!known.count(m.line)) faults += "unknown marker \"" + m.line + "\"; ";
        if (m.begin) {
            // Regions of different kinds may nest, but one kind may not contain itself: an edit
            // that looks for the end of the outer region would find the inner one first. The kind
            // is pushed even after a fault, so that its own end still finds a partner.
            for (const std::string& k : open)
                if (k == m.kind) faults += "\"" + m.line + "\" inside its own region; ";
            open.push_back(m.kind);
        } else if (open.empty() || open.back() != m.kind) {
            // An end has to close the innermost region. If it does not, nothing is popped. For
            // begin A, begin B, end A, end B the end of A is reported, the end of B then closes B,
            // and A is still on the stack afterwards.
            faults += "\"" + m.line + "\" closes no open region; ";
        } else {
            open.pop_back();
        }
    }
    // What is left on the stack was opened but not closed in the right order. In the crossed
    // example this adds "region A never ends" to the message about its end.
    for (const std::string& k : open) faults += "region " + k + " never ends; ";
    return faults;
}

TEST(ShaderCorpus, MarkerCommentsPairUpAndAreTheOnesTheEditsUse) {
    // The accepted markers come from the places that use them: the anchors of the scene edits and
    // the two constants of the path tracer's diagnostics. A marker renamed only in the shader is
    // then reported here, where an edit might otherwise not find its region. The set is only
    // searched for markers that were found, so anchors that are no region markers do no harm.
    std::set<std::string_view> known;
    for (const SceneAnchorRule& rule : scene_shader_anchor_table()) known.insert(rule.anchor);
    known.insert(kPtDiagnosticsBegin);
    known.insert(kPtDiagnosticsEnd);
    size_t markers = 0;
    for (const EmbeddedWgsl& e : embedded_wgsl_texts()) {
        markers += markers_of(e.text).size();
        EXPECT_EQ(marker_faults(e.text, known), "") << e.file;
    }
    // A scan that recognised nothing would report no faults for any text. The count shows that the
    // loop above had markers to check.
    EXPECT_GT(markers, 0u);

    // The check itself, on small texts.
    const std::set<std::string_view> k = {"// BEGIN-A", "// END-A", "//B_BEGIN", "//B_END"};
    // The valid sample covers indentation, a region of one style nested in a region of the other,
    // and a prose comment that has to be ignored.
    EXPECT_EQ(marker_faults("x\n  // BEGIN-A\n  //B_BEGIN\n//B_END\n// END-A\n// not a marker\n", k), "");
    EXPECT_NE(marker_faults("// BEGIN-A\n", k), "");
    // An end in front of its begin gives two faults: the end meets an empty stack, and the region
    // opened after it stays open.
    EXPECT_NE(marker_faults("//B_END\n//B_BEGIN\n", k), "");
    // Both regions are complete here but overlap instead of nesting, which a mere count of begins
    // and ends would accept.
    EXPECT_NE(marker_faults("// BEGIN-A\n//B_BEGIN\n// END-A\n//B_END\n", k), "");
    // This pair matches, so the fault can only come from the missing entry for C in the known set.
    EXPECT_NE(marker_faults("// BEGIN-C\n// END-C\n", k), "");
}

}  // namespace
}  // namespace alder
