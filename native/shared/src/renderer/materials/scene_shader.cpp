/*
 * Hands out the embedded WGSL texts and keeps the table of strings that text edits search for in
 * them. The edits are plain substring searches, so a respelled line or a changed indent in a
 * shader can break a variant although the shader itself still compiles. For each such string the
 * table records how often it occurs in four of the texts. A check walks the table, fetches a
 * column's text with scene_text and compares count_occurrences with the recorded number.
 */
#include "engine/renderer/materials/scene_shader.hpp"

#include <array>

#include "engine/renderer/materials/embedded_wgsl.hpp"

namespace alder {

// Returns a view, as do the functions below, so an edit has to build its own string. Several
// anchors contain line feeds and match only while the text keeps LF line ends.
std::string_view scene_shader_source() { return embedded_wgsl::scene_shader; }
// Not a module of its own: shade_main_scene_replace puts it over the function of the same name in
// the scene text, and it can use whatever that text declares. Since the light loop is spliced in
// afterwards, this text has to carry the point-light loop markers itself, once each.
std::string_view scene_shading_low_tier_source() { return embedded_wgsl::scene_shading_low_tier; }
// Bound by the same rules as the low tier text: it starts with its own shade_main_scene head and
// holds the loop and prepass markers once each, so that the later steps work on it unchanged.
std::string_view scene_shading_mobile_source() { return embedded_wgsl::scene_shading_mobile; }
std::string_view froxel_assign_source() { return embedded_wgsl::froxel_assign; }
// Takes the place of everything between the loop markers, the markers included. It holds the
// point-light term once, which lets the local-light shadow splice work on it afterwards, and it
// indexes its light as light_index where the reference loop uses i.
std::string_view froxel_light_loop_source() { return embedded_wgsl::froxel_scene_loop; }
// Goes in front of the scene text whenever the loop above is spliced in; the two are inserted by
// the same call, so a binding renamed here must be renamed in the loop too.
std::string_view froxel_declarations_source() { return embedded_wgsl::froxel_scene_declarations; }
// Appended after the scene text together with the sampling text below. The call to
// scene_local_light_shadow stands earlier in the module, which WGSL allows because module-scope
// declarations may be used before they appear.
std::string_view scene_local_shadows_source() { return embedded_wgsl::scene_local_shadows; }
std::string_view local_shadow_sampling_source() { return embedded_wgsl::local_shadow_sampling; }

// The enumerators double as column numbers of the anchor table, so a new text needs a case here, a
// place before Count and one more number in the table's rows. Count and values outside the enum
// give an empty view, in which each anchor counts zero.
std::string_view scene_text(SceneText which) {
    switch (which) {
        case SceneText::Scene: return scene_shader_source();
        case SceneText::LowTier: return scene_shading_low_tier_source();
        case SceneText::Mobile: return scene_shading_mobile_source();
        case SceneText::FroxelLoop: return froxel_light_loop_source();
        case SceneText::Count: break;
    }
    return {};
}

size_t count_occurrences(std::string_view text, std::string_view needle) {
    // An empty needle is found at each position and has no length to step over, so the loop below
    // would stay at offset 0 forever.
    if (needle.empty()) return 0;
    size_t n = 0;
    // The search resumes behind the whole match, so "aaaa" holds "aa" twice, at 0 and 2, and not
    // three times.
    for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

namespace {
namespace a = scene_anchor;
// Counts in the order scene, low tier, mobile, froxel loop.
constexpr SceneAnchorRule kRules[] = {
    {a::shade_main_head, "tier shadings, visibility buffer", {1, 1, 1, 0}},
    {"\n@fragment\nfn fs_main_scene(", "tier shadings, visibility buffer", {1, 0, 0, 0}},
    {"@fragment\nfn fs_transparent_scene(", "transparency", {1, 0, 0, 0}},
    {a::sample_cascade_head, "tier shadings", {1, 0, 0, 0}},
    {a::sample_shadow_head, "virtual shadows", {1, 0, 0, 0}},
    {a::sample_cascade_return, "virtual shadows", {1, 0, 0, 0}},
    {a::point_loop_begin, "froxel loop", {1, 1, 1, 0}},
    {a::point_loop_end, "froxel loop", {1, 1, 1, 0}},
    {a::point_light_term, "local-light and virtual shadows", {1, 1, 1, 1}},
    {a::clustered_index, "virtual shadows (clustered light index)", {0, 0, 0, 1}},
    {a::layered_base_head, "froxel loop (layered texts only)", {0, 0, 0, 0}},
    {"fn layered_secondary_uv(in:", "refraction (layered texts only)", {0, 0, 0, 0}},
    {a::ibl_begin, "IBL strip", {1, 0, 0, 0}},
    {a::ibl_end, "IBL strip, layered coat", {1, 0, 0, 0}},
    {a::prepass_begin, "prepass strip", {1, 1, 1, 0}},
    {a::prepass_end, "prepass strip", {1, 1, 1, 0}},
    {a::direct_call, "layered direct lights", {3, 2, 3, 1}},
    {a::direct_args, "layered direct lights", {3, 2, 3, 1}},
    {"@group(0) @binding(0) var<uniform> u: Uniforms3D;", "GPU-driven draws", {1, 0, 0, 0}},
    {"@group(2) @binding(0) var base_color_tex: texture_2d<f32>;\n"
     "@group(2) @binding(1) var base_color_samp: sampler;\n"
     "@group(2) @binding(2) var normal_tex: texture_2d<f32>;\n"
     "@group(2) @binding(3) var normal_samp: sampler;\n"
     "@group(2) @binding(4) var mr_tex: texture_2d<f32>;\n"
     "@group(2) @binding(5) var mr_samp: sampler;\n"
     "@group(2) @binding(6) var em_tex: texture_2d<f32>;\n"
     "@group(2) @binding(7) var em_samp: sampler;\n"
     "@group(2) @binding(8) var<uniform> material: MaterialFactors;\n"
     "@group(2) @binding(9) var occ_tex: texture_2d<f32>;\n"
     "@group(2) @binding(10) var occ_samp: sampler;\n",
     "GPU-driven draws",
     {1, 0, 0, 0}},
    {"@group(3) @binding(1) var<uniform> joints_prev: JointMatrices;", "refraction, layered", {1, 0, 0, 0}},
    {"    @location(6) tangent: vec4<f32>,\n};", "layered vertex input", {1, 0, 0, 0}},
    {"    @location(6) prev_clip: vec4<f32>,\n", "refraction, layered, GPU-driven draws", {1, 0, 0, 0}},
    {"        o.uv = in.uv;\n", "layered skinned UV", {1, 0, 0, 0}},
    {"    out.uv = in.uv;\n", "layered rigid UV", {1, 0, 0, 0}},
    {"        o.tangent = vec4<f32>(safe_tangent(sk_t), in.tangent.w);", "layered handedness", {1, 0, 0, 0}},
    {"    out.tangent = vec4<f32>(safe_tangent((u.model * vec4<f32>(in.tangent.xyz, 0.0)).xyz), in.tangent.w);",
     "layered handedness",
     {1, 0, 0, 0}},
    {"        o.prev_clip = u.prev_mvp * sk_prev_world;\n", "refraction model scale", {1, 0, 0, 0}},
    {"    out.prev_clip = u.prev_mvp * vec4<f32>(prev_local, 1.0);\n", "refraction model scale", {1, 0, 0, 0}},
    {"return o;", "GPU-driven draws", {1, 0, 0, 0}},
    {"return out;", "GPU-driven draws", {1, 0, 0, 0}},
    {"fn shade_pbr(n: vec3<f32>,", "layered direct BRDF", {1, 0, 0, 0}},
    {"fn shade_pbr_f0(n: vec3<f32>,", "layered, refraction", {1, 0, 0, 0}},
    {"return (vec3<f32>(1.0) - mix(vec3<f32>(0.04), base_color, metallic)) * (1.0 - metallic) * base_color / PI * "
     "color * intensity * nl;",
     "layered degenerate-half diffuse",
     {1, 0, 0, 0}},
    {"    let f0 = mix(vec3<f32>(0.04), base_color, metallic);\n    let f = f_schlick(vh, f0);",
     "layered direct Fresnel",
     {1, 0, 0, 0}},
    {"    let d_term = d_ggx(nh, a2);\n    let vis_term = v_smith_ggx_correlated(nv, nl, a2);",
     "layered GGX",
     {1, 0, 0, 0}},
    {"    let kd = (vec3<f32>(1.0) - f) * (1.0 - metallic);\n    let diffuse = kd * base_color / PI;",
     "layered diffuse complement",
     {1, 0, 0, 0}},
    {"    // --- PBR direct lighting ---\n    let v = normalize(lighting.camera_pos.xyz - in.world_pos);\n",
     "layered surface evaluation",
     {1, 0, 0, 0}},
    {"var lit = lighting.ambient.rgb * lighting.ambient.a * base_color;", "layered ambient", {1, 1, 1, 0}},
    {"let ibl_f0 = light_f0;", "layered IBL F0", {1, 0, 0, 0}},
    {"    let f_ibl = ibl_f0 + (max(vec3<f32>(1.0 - roughness), ibl_f0) - ibl_f0) * pow(1.0 - nv_ibl, 5.0);\n"
     "    let kd = (vec3<f32>(1.0) - f_ibl) * diffuse_metal_factor;\n",
     "layered IBL diffuse complement",
     {1, 0, 0, 0}},
    {"let r = reflect(-v, n);", "layered IBL reflection", {1, 0, 0, 0}},
    {"let single_spec = ibl_f0 * brdf.x + vec3<f32>(brdf.y);", "layered IBL single scatter", {1, 0, 0, 0}},
    {"let f_avg = ibl_f0 + (vec3<f32>(1.0) - ibl_f0) / 21.0;", "layered IBL average Fresnel", {1, 0, 0, 0}},
    {"let ms_contribution = f_avg * e_ss / (vec3<f32>(1.0) - f_avg * (1.0 - e_ss)) * (1.0 - e_ss);",
     "layered IBL compensation",
     {1, 0, 1, 0}},
    {"let hdr_raw = lit + (ibl_diffuse + ibl_spec) * indirect_shadow + emissive;", "layered composition", {1, 0, 0, 0}},
    {"let em_tex_sample = material_sample_bias(em_tex, em_samp, em_uv, 0.0);",
     "iridescence metadata, visibility",
     {1, 0, 1, 0}},
    {"let nm_sample4 = material_sample_bias(normal_tex, normal_samp, normal_uv, 0.25 + lod_bias);",
     "visibility, GPU-driven draws",
     {1, 0, 1, 0}},
    {"let tbn_dp1 = dpdx(in.world_pos);", "visibility", {1, 0, 1, 0}},
    {"let tbn_dp2 = dpdy(in.world_pos);", "visibility", {1, 0, 1, 0}},
    {"let tbn_duv1 = dpdx(normal_uv);", "visibility", {1, 0, 1, 0}},
    {"let tbn_duv2 = dpdy(normal_uv);", "visibility", {1, 0, 1, 0}},
    {"let base_tex = material_sample_bias(base_color_tex, base_color_samp, base_uv, lod_bias);",
     "visibility, GPU-driven draws",
     {1, 1, 1, 0}},
    {"let mr_sample = material_sample(mr_tex, mr_samp, mr_uv);", "visibility, GPU-driven draws", {1, 0, 1, 0}},
    {"dpdx(geometric_n)", "visibility", {1, 0, 0, 0}},
    {"dpdy(geometric_n)", "visibility", {1, 0, 0, 0}},
    {"let occ_sample = material_sample(occ_tex, occ_samp, occ_uv);", "visibility, GPU-driven draws", {1, 0, 0, 0}},
    {"let prepass_alpha = material_sample_bias(base_color_tex, base_color_samp, base_uv, lod_bias).a * in.color.a;",
     "GPU-driven draws",
     {1, 0, 0, 0}},
    {"textureDimensions(base_color_tex)", "GPU-driven draws", {2, 0, 0, 0}},
    {"fn fs_depth_prepass_opaque() {", "visibility depth", {1, 0, 0, 0}},
    {"fn fs_depth_prepass(in: VertexOutputScene) {", "GPU-driven draws", {1, 0, 0, 0}},
    {"    }\n}\n\nfn shade_main_scene(in: VertexOutputScene", "GPU-driven visibility depth", {1, 0, 0, 0}},
    {"var<storage, read> gpu_draws", "GPU-driven draws (absent from the base text)", {0, 0, 0, 0}},
};
}  // namespace

// Read a row as text, users, counts: the direct-light call with {3, 2, 3, 1} stands three times in
// the scene text, twice in the low tier, three times in mobile and once in the froxel loop. A zero
// is a rule as well. The layered head must be absent from all four texts, because
// froxel_light_loop_splice takes its presence as the sign of a layered shader and rewrites the
// loop's calls. The clustered index must stand only in the froxel loop, because the local-light
// splice picks its index name by it. The span refers to a constexpr array that lives as long as
// the program.
std::span<const SceneAnchorRule> scene_shader_anchor_table() { return kRules; }

}  // namespace alder
