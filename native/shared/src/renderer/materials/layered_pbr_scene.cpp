/*
 * Builds the layered-PBR variant of the scene shader by text edits on the base scene WGSL, creates
 * the pipelines that use it, and binds one material's textures and factors to it. Binding drives
 * the flow: a layered material has its slots resolved, then the shared scene resources are made if
 * absent, then its uniform and bind group are filled. Those resources live in the renderer's
 * LayeredResources, and mirrored, reactive and weighted pipelines are added to them later, so they
 * need the scene set first. Binding numbers, vertex location 7 and the table index 2 x UV1 +
 * variant recur in several functions and must change together.
 */
#include "engine/renderer/core/depth_state.hpp"
#include "engine/renderer/materials/layered_pbr_scene.hpp"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "base/stop.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/materials/embedded_wgsl.hpp"
#include "engine/renderer/materials/layered_pbr_resources.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/materials/scene_shader.hpp"
#include "engine/renderer/materials/scene_specialize.hpp"
#include "engine/renderer/materials/vsm_sampling.hpp"
#include "engine/renderer/passes/scene_pass.hpp"

namespace alder {

namespace {

namespace a = scene_anchor;

// Replaces the first occurrence of `anchor`; a missing anchor stops with the edit's label.
void edit(std::string& text, std::string_view label, std::string_view anchor, std::string_view replacement) {
    // The search starts at the top of the text, so an anchor that also appears earlier, even
    // inside text an earlier edit inserted, is matched there instead. Anchors therefore carry
    // enough of their line, often with the indentation, to be distinct.
    const size_t at = text.find(anchor);
    // A changed base shader stops here with a named edit, instead of yielding a shader that
    // silently lacks one layered term.
    if (at == std::string::npos)
        stop("scene shader " + std::string(label) + " changed; layered-PBR specialization must be updated");
    text.replace(at, anchor.size(), replacement);
}

// Scans the source view and writes to a separate string, so text inside a replacement is not
// matched again. A `from` that does not occur returns the text unchanged without complaint, unlike
// edit(), and `from` must not be empty because the position would then never advance.
std::string replace_every(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    size_t pos = 0;
    for (size_t at; (at = text.find(from, pos)) != std::string_view::npos; pos = at + from.size()) {
        out.append(text.substr(pos, at - pos));
        out.append(to);
    }
    out.append(text.substr(pos));
    return out;
}

// Serves both as the replacement for the direct-light calls and as the text counted afterwards to
// prove that they were replaced.
constexpr std::string_view kLayeredCall = "shade_layered_pbr(layered_surface, n, v,";

// The skinned and rigid vertex branches write the tangent through different variables and
// indentation, so each needs its own anchor.
constexpr std::string_view kSkinnedTangent = "        o.tangent = vec4<f32>(safe_tangent(sk_t), in.tangent.w);";
constexpr std::string_view kRigidTangent =
    "    out.tangent = vec4<f32>(safe_tangent((u.model * vec4<f32>(in.tangent.xyz, 0.0)).xyz), in.tangent.w);";
// The sign of the model matrix determinant, taken as a triple product of its columns. A scale of
// (-1, 1, 1) gives cross = (0, 0, -1) and dot = -1, hence -1.0, while a zero determinant counts as
// +1.0. Multiplying tangent.w by it keeps the bitangent on the right side when the transform
// mirrors the mesh.
constexpr std::string_view kHandedness =
    "let layered_model_handedness = select(-1.0, 1.0, dot(cross(u.model[0].xyz, u.model[1].xyz), u.model[2].xyz) >= "
    "0.0);\n";

// Layers from the inside out: sheen attenuates the base and adds its own light, then the coat
// attenuates that sum and adds its reflection. With base 0.5, sheen attenuation 0.8, sheen 0.1,
// coat attenuation 0.9, coat 0.02 and shadow 1, the indirect part is (0.5 * 0.8 + 0.1) * 0.9 +
// 0.02 = 0.47. Emission lies below both layers, so it takes both attenuations but no shadow. The
// text is also the anchor of the debug splice and has to stay identical for both uses.
constexpr std::string_view kComposition =
    "let hdr_raw = lit + (((ibl_diffuse + ibl_spec) * layered_sheen_base_attenuation + ibl_sheen) * "
    "layered_base_attenuation + ibl_clearcoat) * indirect_shadow + emissive * layered_sheen_base_attenuation * "
    "layered_base_attenuation;";

// Declares ibl_sheen and ibl_clearcoat, which the final composition reads. The coat uses its own
// normal and roughness, with F0 0.04 and F90 1 scaled by the coat factor. With occlusion 1 the
// power term is at least 1, so coat_occlusion clamps to 1 and darkens nothing. The SSR share is
// scaled by metallic and reaches 0 at coat roughness 0.85, so non-metals and rough coats keep
// their full environment reflection. The strip marker is put back at the end, leaving the inserted
// lines in front of it.
constexpr std::string_view kCoatIbl =
    "    let ibl_sheen = layered_sheen_ibl(layered_surface, n, v, env_levels - 1.0, occlusion);\n"
    "    let coat_n = layered_surface.clearcoat_normal;\n"
    "    let coat_nv = max(dot(coat_n, v), 0.0);\n"
    "    let coat_roughness = layered_surface.clearcoat_roughness;\n"
    "    let coat_env = env_sample_lod(reflect(-v, coat_n), coat_roughness * (env_levels - 1.0));\n"
    "    let coat_brdf = textureSampleLevel(brdf_lut_tex, brdf_lut_samp, vec2<f32>(coat_nv, coat_roughness), 0.0).rg;\n"
    "    let coat_raw = coat_env * (0.04 * layered_surface.clearcoat_factor * coat_brdf.x + "
    "layered_surface.clearcoat_factor * coat_brdf.y);\n"
    "    let coat_occlusion = clamp(pow(coat_nv + occlusion, exp2(-16.0 * coat_roughness - 1.0)) - 1.0 + occlusion, "
    "0.0, 1.0);\n"
    "    let coat_ssr_ownership = ssr_ownership * metallic * (1.0 - smoothstep(0.5, 0.85, coat_roughness));\n"
    "    let ibl_clearcoat = coat_raw * layered_luma_cap(coat_raw) * coat_occlusion * (1.0 - coat_ssr_ownership);\n"
    "    //IBL_STRIP_END";

// Pairs a debug name with the WGSL expression shown in place of the lit colour.
struct DebugOutput {
    std::string_view value;
    std::string_view colour;
};
// Each expression takes the place of the right-hand side of hdr_raw, so it has to be a vec3<f32>
// and may use only names already in scope at the composition line. Scalars are widened for that
// reason.
constexpr DebugOutput kDebugOutputs[] = {
    {"normal", "n * 0.5 + vec3<f32>(0.5)"},
    {"geometric-normal", "normalize(in.normal) * 0.5 + vec3<f32>(0.5)"},
    {"normal-texel", "nm_sample4.rgb"},
    {"normal-tangent-length", "vec3<f32>(min(tlen2, 1.0))"},
    {"view-cosine", "vec3<f32>(max(dot(n, v), 0.0))"},
    {"geometric-view-cosine", "vec3<f32>(max(dot(normalize(in.normal), v), 0.0))"},
    {"material", "vec3<f32>(roughness, metallic, layered_surface.iridescence_factor)"},
    {"iridescence-roughness", "vec3<f32>(roughness)"},
    {"iridescence-fresnel",
     "layered_raw_iridescence_base_fresnel(layered_surface, max(dot(n, v), 0.0), base_color, metallic)"},
    {"iridescence-ibl-f0", "layered_ibl_f0(layered_surface, max(dot(n, v), 0.0), base_color, metallic)"},
    {"iridescence-ibl-spec", "ibl_spec"},
    {"iridescence-ibl-spec-raw", "ibl_spec_raw"},
    {"iridescence-single-spec", "single_spec"},
    {"iridescence-multiscatter", "ms_contribution"},
    {"iridescence-prefiltered-env", "prefiltered_env"},
};

// Walks the string one code point at a time: the lead byte tells how many continuation bytes must
// follow, and each of them must have the form 10xxxxxx. An empty string passes.
bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // 9 marks a byte that cannot start a sequence, such as a stray continuation byte.
        const size_t extra = c < 0x80             ? 0
                             : (c & 0xE0) == 0xC0 ? 1
                             : (c & 0xF0) == 0xE0 ? 2
                             : (c & 0xF8) == 0xF0 ? 3
                                                  : 9;
        // The added (extra == 0) lets a single-byte character stand last in the string. For a lone
        // byte 0xC3, extra is 1 and 0 + 1 >= 1 + 0 rejects the truncated sequence; with its
        // continuation byte present the size is 2 and the test passes.
        if (extra == 9 || i + extra >= s.size() + (extra == 0)) return false;
        for (size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

void warn(std::string_view text) {
    if (log_enabled(LogLevel::Warn)) log_record(LogLevel::Warn, kLayeredSceneTarget, text);
}

}  // namespace

// The shared closed forms go in ahead of the raster contract, joined into one block of WGSL that
// the splice inserts at module scope.
std::string layered_contract_source() {
    std::string out = "// Alder layered-PBR reference contract, realtime version 4.\n";
    out.append(layered_pbr_common_wgsl());
    out.append(embedded_wgsl::layered_pbr_contract);
    return out;
}

// Declares the layered half of the material group from `base` upwards: ten slot textures in
// LayeredSlot order, the sheen table at base + 10, the sampler at base + 11 and the uniform at
// base + 12. layered_layout_entries and layered_material_entries use the same offsets, so a
// texture added here shifts the numbers in all three.
std::string layered_bindings_source(uint32_t base) {
    static constexpr std::string_view kTextures[] = {
        "layered_clearcoat_factor_tex",      "layered_clearcoat_roughness_tex", "layered_clearcoat_normal_tex",
        "layered_specular_factor_tex",       "layered_specular_color_tex",      "layered_sheen_color_tex",
        "layered_sheen_roughness_tex",       "layered_anisotropy_tex",          "layered_iridescence_factor_tex",
        "layered_iridescence_thickness_tex", "layered_sheen_albedo_tex"};
    std::string out;
    uint32_t b = base;
    // Each call takes the next binding number, so the order of the calls below is the numbering.
    auto head = [&] { return "@group(2) @binding(" + std::to_string(b++) + ") var"; };
    for (std::string_view name : kTextures) out += head() + " " + std::string(name) + ": texture_2d<f32>;\n";
    out += head() + " layered_sampler: sampler;\n";
    out += head() + "<uniform> layered_material: LayeredPbrFactors;\n";
    return out;
}

// Turns the base scene shader into the layered one by a fixed series of edits, each of which has
// to find its anchor. With `uv1` the vertex stage also carries a second UV set, and
// layered_secondary_uv returns it; without it that function returns the first set, so the contract
// can call it in both variants.
std::string layered_scene_shader_splice(std::string_view scene_source, bool uv1, uint32_t base_binding) {
    std::string t(scene_source);
    const std::string_view joints = "@group(3) @binding(1) var<uniform> joints_prev: JointMatrices;";
    // The joint declaration is at module scope, which makes it a place where bindings, structs and
    // functions can be inserted.
    edit(t, "joint declaration", joints,
         std::string(joints) + "\n" + layered_bindings_source(base_binding) + "\n" + layered_contract_source() +
             "\nfn layered_secondary_uv(in: VertexOutputScene) -> vec2<f32> {\n    return " +
             (uv1 ? "in.secondary_uv" : "in.uv") + ";\n}\n");
    // Location 7 is added to both the vertex input and the interpolated output, and both vertex
    // branches have to write it. The input side matches the attribute location in vertex_buffers.
    if (uv1) {
        edit(t, "vertex input", "    @location(6) tangent: vec4<f32>,\n};",
             "    @location(6) tangent: vec4<f32>,\n    @location(7) secondary_uv: vec2<f32>,\n};");
        edit(t, "vertex output", "    @location(6) prev_clip: vec4<f32>,\n",
             "    @location(6) prev_clip: vec4<f32>,\n    @location(7) secondary_uv: vec2<f32>,\n");
        edit(t, "skinned UV output", "        o.uv = in.uv;\n",
             "        o.uv = in.uv;\n        o.secondary_uv = in.secondary_uv;\n");
        edit(t, "rigid UV output", "    out.uv = in.uv;\n",
             "    out.uv = in.uv;\n    out.secondary_uv = in.secondary_uv;\n");
    }
    edit(t, "skinned mirrored-transform tangent handedness", kSkinnedTangent,
         std::string("        ") + std::string(kHandedness) +
             "        o.tangent = vec4<f32>(safe_tangent(sk_t), in.tangent.w * layered_model_handedness);");
    edit(t, "rigid mirrored-transform tangent handedness", kRigidTangent,
         std::string("    ") + std::string(kHandedness) +
             "    out.tangent = vec4<f32>(safe_tangent((u.model * vec4<f32>(in.tangent.xyz, 0.0)).xyz), in.tangent.w "
             "* layered_model_handedness);");
    // Gives the base BRDF the surface as an extra first parameter. The edits to its body that
    // follow read `surface`, so they depend on this one.
    edit(t, "direct BRDF entry point", "fn shade_pbr(n: vec3<f32>,",
         "fn shade_layered_base_pbr(surface: LayeredSurface, n: vec3<f32>,");
    // This early return and the main diffuse term edited below use the same product: base colour,
    // (1 - metallic), and the dielectric transmission at the view and light angles. Keep the two
    // alike, or diffuse light jumps where the half vector degenerates.
    edit(t, "degenerate-half diffuse",
         "return (vec3<f32>(1.0) - mix(vec3<f32>(0.04), base_color, metallic)) * (1.0 - metallic) * base_color / PI * "
         "color * intensity * nl;",
         "return base_color * (1.0 - metallic) * layered_dielectric_transmission(surface, nv) * "
         "layered_dielectric_transmission(surface, nl) / PI * color * intensity * nl;");
    edit(t, "direct Fresnel",
         "    let f0 = mix(vec3<f32>(0.04), base_color, metallic);\n    let f = f_schlick(vh, f0);",
         "    let f0 = mix(surface.dielectric_f0, base_color, metallic);\n"
         "    let f = layered_base_fresnel(surface, vh, base_color, metallic);");
    // The distribution and visibility terms now receive the vectors and `alpha` instead of only
    // dot products and a2, because an anisotropic lobe depends on the direction around the normal.
    edit(t, "anisotropic direct GGX",
         "    let d_term = d_ggx(nh, a2);\n    let vis_term = v_smith_ggx_correlated(nv, nl, a2);",
         "    let d_term = layered_base_distribution(surface, n, h, nh, alpha);\n"
         "    let vis_term = layered_base_visibility(surface, n, v, l, nl, nv, alpha);");
    edit(t, "direct diffuse complement",
         "    let kd = (vec3<f32>(1.0) - f) * (1.0 - metallic);\n    let diffuse = kd * base_color / PI;",
         "    let diffuse = base_color * (1.0 - metallic) * layered_dielectric_transmission(surface, nv) * "
         "layered_dielectric_transmission(surface, nl) / PI;");
    // The direct lights are shaded in several places, so their calls are replaced in bulk instead
    // of by single edits.
    t = replace_every(t, a::direct_call, kLayeredCall);
    t = replace_every(t, a::direct_args, "base_color, metallic, roughness");
    // replace_every does not report a missing anchor, so the count stands in for that check. A
    // light path added to or dropped from the base shader stops here until the number is updated.
    const size_t calls = count_occurrences(t, kLayeredCall);
    if (calls != 3)
        stop("scene direct-light call count changed; layered specialization must be updated (" + std::to_string(calls) +
             " != 3)");
    // The inserted lines need `v`, which the anchor declares, as well as `n` and `lod_bias` from
    // above it. The surface and both attenuations have to be declared this early because the
    // ambient, direct and indirect terms further on all read them.
    const std::string_view view =
        "    // --- PBR direct lighting ---\n    let v = normalize(lighting.camera_pos.xyz - in.world_pos);\n";
    edit(
        t, "surface evaluation", view,
        std::string(view) +
            "    let layered_surface = evaluate_layered_surface(in, n, lod_bias);\n"
            "    let layered_base_attenuation = layered_clearcoat_ibl_attenuation(layered_surface, v);\n"
            "    let layered_sheen_base_attenuation = layered_sheen_ibl_scale(layered_surface, max(dot(n, v), 0.0));\n");
    // The ambient term goes into `lit`, which the final composition adds without attenuation, so
    // both layer attenuations are applied here.
    edit(t, "ambient coat attenuation", "var lit = lighting.ambient.rgb * lighting.ambient.a * base_color;",
         "var lit = lighting.ambient.rgb * lighting.ambient.a * base_color * layered_base_attenuation * "
         "layered_sheen_base_attenuation;");
    // ibl_f90 moves from the dielectric F90 to 1 as metallic goes to 1. For a pure metal, the
    // single-scatter and average-Fresnel edits below therefore evaluate to the same values as the
    // lines they replace.
    edit(t, "IBL F0/F90", "let ibl_f0 = light_f0;",
         "let ibl_f0 = layered_ibl_f0(layered_surface, max(dot(n, v), 0.0), base_color, metallic);\n"
         "    let ibl_f90 = mix(layered_surface.dielectric_f90, 1.0, metallic);");
    // The Fresnel is evaluated with metallic 0 and reduced to its largest channel, so a tinted
    // specular colour lowers diffuse light evenly instead of giving it the complementary tint. A
    // Fresnel of (0.04, 0.04, 0.2) on a non-metal gives kd = 0.8 in all channels.
    edit(
        t, "IBL diffuse complement",
        "    let f_ibl = ibl_f0 + (max(vec3<f32>(1.0 - roughness), ibl_f0) - ibl_f0) * pow(1.0 - nv_ibl, 5.0);\n"
        "    let kd = (vec3<f32>(1.0) - f_ibl) * diffuse_metal_factor;\n",
        "    let dielectric_f_ibl = layered_base_fresnel_roughness(layered_surface, nv_ibl, base_color, 0.0, roughness);\n"
        "    let kd = max(1.0 - layered_max3(dielectric_f_ibl), 0.0) * (1.0 - metallic);\n");
    edit(t, "anisotropic IBL reflection", "let r = reflect(-v, n);",
         "let r = layered_ibl_reflection(layered_surface, n, v, roughness);");
    edit(t, "IBL single scatter F90", "let single_spec = ibl_f0 * brdf.x + vec3<f32>(brdf.y);",
         "let single_spec = ibl_f0 * brdf.x + vec3<f32>(ibl_f90 * brdf.y);");
    edit(t, "IBL average Fresnel", "let f_avg = ibl_f0 + (vec3<f32>(1.0) - ibl_f0) / 21.0;",
         "let f_avg = ibl_f0 + (vec3<f32>(ibl_f90) - ibl_f0) / 21.0;");
    // The energy of a single scatter is recomputed with ibl_f90, so that the multiscatter term
    // makes up only for what this surface loses under its own F90.
    edit(
        t, "IBL compensated F90",
        "let ms_contribution = f_avg * e_ss / (vec3<f32>(1.0) - f_avg * (1.0 - e_ss)) * (1.0 - e_ss);",
        "let e_ss_f90 = brdf.x + ibl_f90 * brdf.y;\n"
        "    let ms_contribution = f_avg * e_ss_f90 / (vec3<f32>(1.0) - f_avg * (1.0 - e_ss_f90)) * (1.0 - e_ss_f90);");
    edit(t, "clearcoat IBL", "    //IBL_STRIP_END", kCoatIbl);
    // Comes after the coat edit in this list and relies on its ibl_sheen and ibl_clearcoat, as
    // well as on the two attenuations declared with the surface.
    edit(t, "final layered composition", "let hdr_raw = lit + (ibl_diffuse + ibl_spec) * indirect_shadow + emissive;",
         kComposition);
    return t;
}

// Swaps the final composition for the expression listed under `value`; a name not in the table
// returns the source unchanged. The variable is still called hdr_raw, so the shader code after it
// goes on working. The source has to contain kComposition, so this runs only on text that has been
// through the layered splice.
std::string layered_debug_output_splice(std::string_view source, std::string_view value) {
    for (const DebugOutput& d : kDebugOutputs) {
        if (d.value != value) continue;
        std::string t(source);
        edit(t, "capture debug composition", kComposition, "let hdr_raw = " + std::string(d.colour) + ";");
        return t;
    }
    return std::string(source);
}

// Cuts from the start marker through the whole end marker and yields the shader for pipelines that
// run after a depth prepass.
std::string layered_prepass_strip(std::string_view source) {
    const size_t begin = source.find(a::prepass_begin);
    if (begin == std::string_view::npos) stop("layered scene shader keeps prepass strip start");
    const size_t end = source.find(a::prepass_end);
    if (end == std::string_view::npos) stop("layered scene shader keeps prepass strip end");
    // With the markers reversed, the two pieces joined below would overlap and repeat text instead
    // of removing it.
    if (end < begin) stop("layered prepass strip markers are ordered");
    std::string out(source.substr(0, begin));
    out.append(source.substr(end + a::prepass_end.size()));
    return out;
}

// The layered splice comes first because its anchors are spelled as in the plain scene source;
// froxel and shadow specialization then work on the spliced text. The debug swap comes last and
// still needs the composition line intact. The environment variable is read on each call, so its
// value is baked into the shaders built at that moment and does not alter existing pipelines.
std::string layered_scene_source(bool uv1, bool froxel, bool vsm) {
    std::string t = layered_scene_shader_splice(scene_shader_source(), uv1, kLayeredSceneBaseBinding);
    SceneShadowSplices splices;
    splices.virtual_shadows = vsm_scene_sampling_splice;
    t = scene_shader_specialize(t, froxel, vsm, splices);
    if (const char* v = std::getenv("ALDER_LAYERED_DEBUG"); v && valid_utf8(v)) t = layered_debug_output_splice(t, v);
    return t;
}

// Tells whether a fragment stage may sample `required` textures. If not, it logs one warning per
// `once` flag and returns false on each later call too, so callers can ask again without flooding
// the log.
bool layered_texture_budget_ok(const Renderer& r, uint32_t required, std::once_flag& once, std::string_view target,
                               std::string_view what, std::string_view fallback) {
    const uint32_t negotiated = r.tier.caps.max_sampled_textures_per_shader_stage;
    // A negotiated value of 0 means that none was recorded, and the device's own limit is used
    // instead. With 16 granted and 22 required the check fails.
    const uint32_t granted = negotiated ? negotiated : r.device.limits().max_sampled_textures_per_shader_stage;
    if (granted >= required) return true;
    std::call_once(once, [&] {
        if (!log_enabled(LogLevel::Warn)) return;
        log_record(LogLevel::Warn, target,
                   "alder materials: " + std::string(what) + " requires " + std::to_string(required) +
                       " sampled textures per fragment stage, but the negotiated device grants " +
                       std::to_string(granted) + "; " + std::string(fallback));
    });
    return false;
}

// 22 textures, or 24 with virtual shadows. The material group accounts for 16 of them: bindings 0,
// 2, 4, 6 and 9 plus the eleven from the layered base. A texture added to that group has to raise
// this number as well.
uint32_t layered_scene_required_textures(bool virtual_shadows) { return 22 + (virtual_shadows ? 2 : 0); }

// Appends 24 entries: bindings 0 to 10 for the base material and 13 more from `base`. `base` has
// to be above 10 to keep the two ranges apart. The factor uniform at 8 is visible to the vertex
// stage too, while the rest are for the fragment stage only.
void layered_layout_entries(uint32_t base, std::vector<gpu::BindGroupLayoutEntry>& e) {
    constexpr gpu::ShaderStage kF = gpu::ShaderStage::Fragment;
    for (uint32_t b = 0; b < 8; b += 2) {
        e.push_back(layout_entry::texture(b, kF));
        e.push_back(layout_entry::sampler(b + 1, kF));
    }
    e.push_back(layout_entry::uniform(8, gpu::ShaderStage::Vertex | kF, sizeof(MaterialFactors)));
    e.push_back(layout_entry::texture(9, kF));
    e.push_back(layout_entry::sampler(10, kF));
    for (uint32_t b = base; b <= base + 10; ++b) e.push_back(layout_entry::texture(b, kF));
    e.push_back(layout_entry::sampler(base + 11, kF));
    e.push_back(layout_entry::uniform(base + 12, kF, sizeof(LayeredPbrFactors)));
}

gpu::BindGroupLayout layered_material_layout_create(const gpu::Device& device) {
    std::vector<gpu::BindGroupLayoutEntry> e;
    layered_layout_entries(kLayeredSceneBaseBinding, e);
    return device.create_bind_group_layout({.label = "scene_layered_pbr_material_layout", .entries = e});
}

namespace {

gpu::ColorTargetState colour_target(gpu::TextureFormat f, std::optional<gpu::BlendState> blend = std::nullopt) {
    return {.format = f, .blend = blend, .write_mask = gpu::ColorWrites::All};
}

// Colour is blended by source alpha, while the alpha channel adds source alpha at full weight, so
// coverage accumulates: 0.5 over 0.5 gives 0.5 + 0.5 * 0.5 = 0.75.
gpu::BlendState alpha_blend() {
    return {.color = {gpu::BlendOperation::Add, gpu::BlendFactor::SrcAlpha, gpu::BlendFactor::OneMinusSrcAlpha},
            .alpha = {gpu::BlendOperation::Add, gpu::BlendFactor::One, gpu::BlendFactor::OneMinusSrcAlpha}};
}


// The second UV set comes from a separate tightly packed buffer, two floats in 8 bytes, in vertex
// buffer slot 1. A draw with a UV1 pipeline has to bind that buffer besides the scene vertices.
std::vector<gpu::VertexBufferLayout> vertex_buffers(bool uv1) {
    std::vector<gpu::VertexBufferLayout> b = {scene_vertex_buffer_layout()};
    if (uv1)
        b.push_back({.array_stride = 8,
                     .step_mode = gpu::VertexStepMode::Vertex,
                     .attributes = {{gpu::VertexFormat::Float32x2, 0, 7}}});
    return b;
}

// Common ground of the opaque and transparent pipelines: the same vertex entry and triangle lists,
// with shader, targets, depth, culling and winding left to the caller.
gpu::RenderPipeline layered_pipeline(const gpu::Device& d, const gpu::PipelineLayout& layout,
                                     const gpu::ShaderModule& m, const char* label, bool uv1, const char* entry,
                                     std::vector<gpu::ColorTargetState> targets, gpu::DepthStencilState ds,
                                     gpu::CullMode cull, gpu::FrontFace front = gpu::FrontFace::Ccw) {
    return d.create_render_pipeline(
        {.label = label,
         .layout = layout,
         .vertex = {.module = m, .entry_point = "vs_main_scene", .buffers = vertex_buffers(uv1)},
         .primitive = {.topology = gpu::PrimitiveTopology::TriangleList, .front_face = front, .cull_mode = cull},
         .depth_stencil = ds,
         .fragment = gpu::FragmentState{.module = m, .entry_point = entry, .targets = std::move(targets)}});
}

// The order has to follow the output locations of fs_main_scene. Only the first target blends; the
// others are overwritten.
std::vector<gpu::ColorTargetState> opaque_targets() {
    return {colour_target(gpu::TextureFormat::Rgba16Float, alpha_blend()), colour_target(gpu::TextureFormat::Rg8Unorm),
            colour_target(gpu::TextureFormat::Rg16Float), colour_target(gpu::TextureFormat::Rgba8Unorm)};
}

// Entry i of the opaque table (2 x UV1 + prepassed).
gpu::RenderPipeline opaque_pipeline(const gpu::Device& d, const LayeredSceneResources& res, int i, const char* label,
                                    gpu::FrontFace front) {
    using CF = gpu::CompareFunction;
    // After a prepass the depth test is Equal, so the position computed here has to match the
    // prepass value exactly. The layered edits change only the UV and tangent outputs of the
    // vertex stage, which leaves the position as the scene shader computes it.
    const bool uv1 = i >= 2, prepassed = (i & 1) != 0;
    return layered_pipeline(d, res.pipeline_layout, res.modules[size_t(i)], label, uv1, "fs_main_scene",
                            opaque_targets(), prepassed ? depth32_state(false, CF::Equal) : depth32_state(true, CF::Less),
                            gpu::CullMode::Back, front);
}

// Shared by all renderers in the process, so the missing texture budget is reported once and not
// per renderer.
std::once_flag g_limit_warning;

}  // namespace

// Builds the shared layered scene resources on first need and returns true at once when they
// exist. It returns false when the device grants too few sampled textures, and callers then leave
// the material on the base path. The froxel and virtual-shadow settings are baked into the shaders
// at this point.
bool layered_scene_pipelines_ensure(Renderer& r) {
    if (r.layered && r.layered->scene) return true;
    if (!layered_texture_budget_ok(r, layered_scene_required_textures(r.virtual_shadows), g_limit_warning,
                                   kLayeredSceneTarget, "layered-PBR scene specialization",
                                   "retaining the base PBR material path"))
        return false;
    if (!r.layered) r.layered = family_make<LayeredResources>();
    const gpu::Device& d = r.device;
    auto res = std::make_unique<LayeredSceneResources>();
    res->material_layout = layered_material_layout_create(d);
    // The position in this list is the group number in WGSL: the material layout is third,
    // matching @group(2) in the layered bindings, and the joints are fourth, matching @group(3).
    res->pipeline_layout = d.create_pipeline_layout(
        {.label = "scene_layered_pbr_pipeline_layout",
         .bind_group_layouts = {r.uniform_3d_layout, r.lighting_layout, res->material_layout, r.joint_layout}});
    const bool froxel = r.froxel_present;
    const bool vsm = r.virtual_shadows;
    const std::string plain = layered_scene_source(false, froxel, vsm);
    const std::string with_uv1 = layered_scene_source(true, froxel, vsm);
    // Ordered as 2 x UV1 + prepassed, the index opaque_pipeline uses. Transparent pipelines take
    // the unstripped modules 0 and 2.
    res->modules = {
        d.create_shader_module({.label = "scene_layered_pbr_shader", .code = plain}),
        d.create_shader_module({.label = "scene_layered_pbr_prepassed_shader", .code = layered_prepass_strip(plain)}),
        d.create_shader_module({.label = "scene_layered_pbr_uv1_shader", .code = with_uv1}),
        d.create_shader_module(
            {.label = "scene_layered_pbr_uv1_prepassed_shader", .code = layered_prepass_strip(with_uv1)})};
    const std::vector<gpu::ColorTargetState> blended = {colour_target(gpu::TextureFormat::Rgba16Float, alpha_blend())};
    static constexpr const char* kOpaque[4] = {"scene_layered_pbr_pipeline", "scene_layered_pbr_prepassed_pipeline",
                                               "scene_layered_pbr_uv1_pipeline",
                                               "scene_layered_pbr_prepassed_uv1_pipeline"};
    static constexpr const char* kTransparent[4] = {
        "scene_layered_pbr_transparent_pipeline", "scene_layered_pbr_transparent_double_sided_pipeline",
        "scene_layered_pbr_transparent_uv1_pipeline", "scene_layered_pbr_transparent_uv1_double_sided_pipeline"};
    // The low bit of the index means prepassed for the opaque table but double-sided for the
    // transparent one; the high bit means UV1 in both.
    for (int i = 0; i < 4; ++i) {
        const bool uv1 = i >= 2, second = (i & 1) != 0;
        res->opaque[size_t(i)] = opaque_pipeline(d, *res, i, kOpaque[i], gpu::FrontFace::Ccw);
        res->transparent[size_t(i)] = layered_transparent_pipeline_create(
            d, res->pipeline_layout, res->modules[uv1 ? 2 : 0], "fs_transparent_scene", blended, uv1, second,
            kTransparent[i]);
    }
    // Published only after all eight pipelines exist, so a non-null scene means that both base
    // tables are complete.
    r.layered->scene = std::move(res);
    // Saturates instead of wrapping: a total of 10 becomes 18, and one within 8 of the maximum
    // becomes the maximum.
    r.pipelines_built_total = r.pipelines_built_total > UINT64_MAX - 8 ? UINT64_MAX : r.pipelines_built_total + 8;
    log_record(LogLevel::Info, kLayeredSceneTarget,
               "alder materials: lazy layered-PBR v4 scene specialization enabled (base-only scene pipelines remain "
               "unchanged)");
    return true;
}

// The opaque table for transforms that mirror the mesh, built on the first request with the same
// indices as the normal table. Mirroring reverses the winding on screen, so clockwise triangles
// count as front faces; with back-face culling the wrong side would be drawn otherwise. Returns
// nullptr while the scene resources do not exist.
const std::array<gpu::RenderPipeline, 4>* layered_scene_mirrored_pipelines(Renderer& r) {
    LayeredSceneResources* res = r.layered ? r.layered->scene.get() : nullptr;
    if (!res) return nullptr;
    // Entry 0 stands for the whole table, since the four are filled together.
    if (!res->opaque_mirrored[0]) {
        static constexpr const char* kMirrored[4] = {
            "scene_layered_pbr_mirrored_pipeline", "scene_layered_pbr_prepassed_mirrored_pipeline",
            "scene_layered_pbr_uv1_mirrored_pipeline", "scene_layered_pbr_prepassed_uv1_mirrored_pipeline"};
        for (int i = 0; i < 4; ++i)
            res->opaque_mirrored[size_t(i)] = opaque_pipeline(r.device, *res, i, kMirrored[i], gpu::FrontFace::Cw);
        r.pipelines_built_total = r.pipelines_built_total > UINT64_MAX - 4 ? UINT64_MAX : r.pipelines_built_total + 4;
    }
    return &res->opaque_mirrored;
}

// Makes a new pipeline layout with the same four groups as the scene one, so material bind groups
// made for the scene pipelines fit pipelines built on it. Stops if the scene resources have not
// been made.
gpu::PipelineLayout layered_resources_ready(Renderer& r, const char* label) {
    const LayeredSceneResources* res = layered_scene_resources(r);
    if (!res || !res->material_layout) stop("layered resources are initialized");
    return r.device.create_pipeline_layout(
        {.label = label,
         .bind_group_layouts = {r.uniform_3d_layout, r.lighting_layout, res->material_layout, r.joint_layout}});
}

namespace {

// Transparent surfaces test against the existing depth with LessEqual, so one lying exactly on an
// opaque surface still passes. Double-sided materials turn culling off.
gpu::RenderPipeline transparent_pipeline(const gpu::Device& device, const gpu::PipelineLayout& layout,
                                         const gpu::ShaderModule& shader, const char* entry,
                                         std::vector<gpu::ColorTargetState> targets, bool uv1, bool double_sided,
                                         const char* label, gpu::FrontFace front) {
    return layered_pipeline(device, layout, shader, label, uv1, entry, std::move(targets),
                            depth32_state(false, gpu::CompareFunction::LessEqual),
                            double_sided ? gpu::CullMode::None : gpu::CullMode::Back, front);
}

}  // namespace

gpu::RenderPipeline layered_transparent_pipeline_create(const gpu::Device& device, const gpu::PipelineLayout& layout,
                                                        const gpu::ShaderModule& shader, const char* entry,
                                                        std::vector<gpu::ColorTargetState> targets, bool uv1,
                                                        bool double_sided, const char* label) {
    return transparent_pipeline(device, layout, shader, entry, std::move(targets), uv1, double_sided, label,
                                gpu::FrontFace::Ccw);
}

// Returns the clockwise-front table of one transparency family, building it on first use from the
// modules, layout and targets stored for that family. The scene resources have to exist, and a
// reactive or weighted family has to have been created by layered_transparent_family_create first.
const std::array<gpu::RenderPipeline, 4>& layered_transparency_mirrored_pipelines(Renderer& r, bool reactive,
                                                                                  bool weighted) {
    LayeredSceneResources* res = r.layered ? r.layered->scene.get() : nullptr;
    if (!res) stop("layered resources are initialized");
    // Weighted takes precedence when both flags are set, the same order the picker follows.
    const int family = weighted ? 2 : reactive ? 1 : 0;
    std::array<gpu::RenderPipeline, 4>& out =
        family == 2 ? res->weighted_mirrored : family == 1 ? res->reactive_mirrored : res->transparent_mirrored;
    if (out[0]) return out;
    // Through the picker, so that a family not built stops as it would there.
    layered_transparency_resources_ready(*res, false, false, reactive, weighted);
    static constexpr const char* kLabels[3][4] = {
        {"scene_layered_pbr_transparent_mirrored_pipeline", "scene_layered_pbr_transparent_double_sided_mirrored_pipeline",
         "scene_layered_pbr_transparent_uv1_mirrored_pipeline",
         "scene_layered_pbr_transparent_uv1_double_sided_mirrored_pipeline"},
        {"scene_layered_pbr_reactive_mirrored_pipeline", "scene_layered_pbr_reactive_double_sided_mirrored_pipeline",
         "scene_layered_pbr_reactive_uv1_mirrored_pipeline",
         "scene_layered_pbr_reactive_uv1_double_sided_mirrored_pipeline"},
        {"scene_layered_pbr_weighted_mirrored_pipeline", "scene_layered_pbr_weighted_double_sided_mirrored_pipeline",
         "scene_layered_pbr_weighted_uv1_mirrored_pipeline",
         "scene_layered_pbr_weighted_uv1_double_sided_mirrored_pipeline"}};
    static constexpr const char* kEntries[3] = {"fs_transparent_scene", "fs_transparent_scene_reactive",
                                                "fs_weighted_transparent_scene"};
    for (int i = 0; i < 4; ++i) {
        const bool uv1 = i >= 2;
        // The reactive and weighted families hold two modules, indexed by UV1 alone, while the
        // base list holds four with the stripped ones in between, hence index 2 for its UV1
        // shader.
        const gpu::ShaderModule& m = family == 2   ? res->weighted_modules[uv1]
                                     : family == 1 ? res->reactive_modules[uv1]
                                                   : res->modules[uv1 ? 2 : 0];
        const gpu::PipelineLayout& layout =
            family == 2 ? res->weighted_layout : family == 1 ? res->reactive_layout : res->pipeline_layout;
        std::vector<gpu::ColorTargetState> targets =
            family == 2   ? res->weighted_targets
            : family == 1 ? res->reactive_targets
                          : std::vector<gpu::ColorTargetState>{colour_target(gpu::TextureFormat::Rgba16Float, alpha_blend())};
        out[size_t(i)] = transparent_pipeline(r.device, layout, m, kEntries[family], std::move(targets), uv1,
                                              (i & 1) != 0, kLabels[family][i], gpu::FrontFace::Cw);
    }
    r.pipelines_built_total = r.pipelines_built_total > UINT64_MAX - 4 ? UINT64_MAX : r.pipelines_built_total + 4;
    return out;
}

// Creates the four reactive or weighted pipelines and returns how many were built: 4 the first
// time, 0 when the family exists already or the scene resources do not. The targets, layout and
// modules are kept so that the mirrored table can later be built against the same attachments.
uint32_t layered_transparent_family_create(Renderer& r, bool weighted, const std::vector<gpu::ColorTargetState>& targets) {
    LayeredSceneResources* res = r.layered ? r.layered->scene.get() : nullptr;
    if (!res) return 0;
    std::array<gpu::RenderPipeline, 4>& slots = weighted ? res->weighted : res->reactive;
    if (slots[0]) return 0;
    std::array<gpu::ShaderModule, 2>& modules = weighted ? res->weighted_modules : res->reactive_modules;
    (weighted ? res->weighted_targets : res->reactive_targets) = targets;
    gpu::PipelineLayout& layout = weighted ? res->weighted_layout : res->reactive_layout;
    layout = layered_resources_ready(r, weighted ? "scene_layered_pbr_weighted_pipeline_layout"
                                                 : "scene_layered_pbr_reactive_pipeline_layout");
    static constexpr const char* kShaders[2][2] = {
        {"scene_layered_pbr_reactive_shader", "scene_layered_pbr_reactive_uv1_shader"},
        {"scene_layered_pbr_weighted_shader", "scene_layered_pbr_weighted_uv1_shader"}};
    static constexpr const char* kPipelines[2][4] = {
        {"scene_layered_pbr_reactive_pipeline", "scene_layered_pbr_reactive_double_sided_pipeline",
         "scene_layered_pbr_reactive_uv1_pipeline", "scene_layered_pbr_reactive_uv1_double_sided_pipeline"},
        {"scene_layered_pbr_weighted_pipeline", "scene_layered_pbr_weighted_double_sided_pipeline",
         "scene_layered_pbr_weighted_uv1_pipeline", "scene_layered_pbr_weighted_uv1_double_sided_pipeline"}};
    const char* entry = weighted ? "fs_weighted_transparent_scene" : "fs_transparent_scene_reactive";
    for (int uv1 = 0; uv1 < 2; ++uv1) {
        // The source is generated afresh because the family's fragment entry point is appended to
        // it; the modules already stored for the scene do not contain that entry.
        const std::string base = layered_scene_source(uv1 != 0, r.froxel_present, r.virtual_shadows);
        modules[size_t(uv1)] = r.device.create_shader_module(
            {.label = kShaders[weighted][uv1],
             .code = weighted ? weighted_transparency_fragment_append(base) : transparent_reactive_fragment_append(base)});
        for (int sided = 0; sided < 2; ++sided)
            slots[size_t(2 * uv1 + sided)] =
                layered_transparent_pipeline_create(r.device, layout, modules[size_t(uv1)], entry, targets, uv1 != 0,
                                                    sided != 0, kPipelines[weighted][2 * uv1 + sided]);
    }
    r.pipelines_built_total = r.pipelines_built_total > UINT64_MAX - 4 ? UINT64_MAX : r.pipelines_built_total + 4;
    return 4;
}

const gpu::RenderPipeline& layered_transparency_resources_ready(const LayeredSceneResources& res, bool uv1,
                                                                bool double_sided, bool reactive, bool weighted) {
    // The booleans add as 0 or 1: UV1 and double-sided together give 2 + 1 = 3.
    const size_t i = size_t(2 * uv1 + double_sided);
    if (weighted) {
        if (!res.weighted[i]) stop(uv1 ? "layered weighted UV1 resources are initialized" : "layered weighted resources are initialized");
        return res.weighted[i];
    }
    if (reactive) {
        if (!res.reactive[i]) stop(uv1 ? "layered reactive UV1 resources are initialized" : "layered reactive resources are initialized");
        return res.reactive[i];
    }
    // Needs no check, because the base table is filled before the scene resources are published.
    return res.transparent[i];
}

const LayeredSceneResources* layered_scene_resources(const Renderer& r) {
    return r.layered ? r.layered->scene.get() : nullptr;
}

// Decides for each slot whether its texture can be sampled; every refusal falls back to the scalar
// factor and leaves the material data as it is. `report` turns the warnings on. The checks run in
// order and a slot stops at the first that applies, so it gives at most one warning.
LayeredSlotFlags layered_slots_resolve(const LayeredMaterialInputs& m, uint64_t texture_count, bool has_uv1,
                                       bool report) {
    const LayeredSlotFlags gates = layered_slot_gates(m);
    LayeredSlotFlags usable{};
    for (size_t k = 0; k < 10; ++k) {
        const LayeredTextureSlot& s = m.slots[k];
        // A slot whose lobe is off, or whose state is 2, is passed over without a warning.
        if (!gates[k] || s.state == 2) continue;
        if (s.texcoord >= 2) {
            if (report)
                warn("alder materials: layered-PBR texture TEXCOORD_" + std::to_string(s.texcoord) +
                     " is preserved but only TEXCOORD_0/1 are renderable; using its scalar factor");
            continue;
        }
        if (s.texcoord == 1 && !has_uv1) {
            if (report)
                warn(
                    "alder materials: layered-PBR texture requests TEXCOORD_1 but this primitive has no valid "
                    "secondary UV stream; preserving the authored data and using its scalar factor");
            continue;
        }
        // Id 0 does not count as a usable texture, and the id has to lie inside the store. With a
        // count of 12, id 5 is usable, while 0 and 12 are not.
        if (s.state == 1 && s.runtime_id != 0 && s.runtime_id < texture_count) {
            usable[k] = true;
            continue;
        }
        if (report)
            warn("alder materials: layered-PBR source texture " + std::to_string(s.source_index) +
                 " is unavailable at runtime; preserving its source metadata and using the scalar factor");
    }
    return usable;
}

// Fills every binding of the material layout, because a bind group has to supply each entry even
// when the shader does not sample it. Slots without a usable texture get a placeholder. `usable`
// has to come from layered_slots_resolve with the size of this same store, so that the ids are in
// range.
void layered_material_entries(Renderer& r, const LayeredBindSource& src, const LayeredSlotFlags& usable,
                              const gpu::Buffer& material_factors, const gpu::Buffer& layered_uniform, uint32_t base,
                              std::vector<gpu::BindGroupEntry>& e) {
    if (!src.store || src.store->empty()) stop("texture store index 0 out of range: the store holds no texture");
    const std::vector<gpu::Texture>& store = *src.store;
    const LayeredMaterialInputs& m = src.layered;
    // An id past the end falls back to texture 0, which exists because an empty store has been
    // ruled out above.
    auto view = [&](uint32_t id) { return (id < store.size() ? store[id] : store[0]).create_view(); };
    const uint32_t* textures = src.textures;
    const uint32_t normal_id = textures[1];
    // A missing normal map takes the default normal view instead of texture 0; texture 0 is the
    // last resort when that view is null as well.
    gpu::TextureView normal =
        normal_id == 0 || normal_id >= store.size() ? src.default_normal_view : view(normal_id);
    if (!normal) normal = view(0);
    auto tex = [&](uint32_t b, gpu::TextureView v) { e.push_back({.binding = b, .texture_view = std::move(v)}); };
    auto samp = [&](uint32_t b) { e.push_back({.binding = b, .sampler = src.sampler}); };
    tex(0, view(textures[0]));
    tex(2, normal);
    tex(4, view(textures[2]));
    tex(6, view(textures[3]));
    tex(9, view(textures[4]));
    for (uint32_t b : {1u, 3u, 5u, 7u, 10u, base + 11}) samp(b);
    e.push_back({.binding = 8, .buffer = material_factors});
    for (uint32_t k = 0; k < 10; ++k) {
        // Only the coat normal slot has a special placeholder, for the same reason as the base
        // normal map. The other unused slots share texture 0.
        if (usable[k])
            tex(base + k, view(m.slots[k].runtime_id));
        else if (k == kSlotClearcoatNormal && src.default_normal_view)
            tex(base + k, src.default_normal_view);
        else
            tex(base + k, view(0));
    }
    // The table is absent until a material with a visible sheen colour asks for it, so others bind
    // texture 0 here.
    const gpu::TextureView* sheen = sheen_albedo_lut_view(r);
    tex(base + 10, sheen ? *sheen : view(0));
    e.push_back({.binding = base + 12, .buffer = layered_uniform});
}

// Looks at usable slots only: a texture on TEXCOORD_1 that was refused does not force the UV1
// pipelines and their extra vertex buffer.
bool layered_slots_need_uv1(const LayeredMaterialInputs& m, const LayeredSlotFlags& usable) {
    for (size_t k = 0; k < 10; ++k)
        if (usable[k] && m.slots[k].texcoord == 1) return true;
    return false;
}

// Skips the table when the sheen colour is black, since the lobe then adds nothing. Has to run
// before the bind group entries are collected, because they take the table's view as it is at that
// moment.
void layered_sheen_table_ensure(Renderer& r, const LayeredMaterialInputs& m) {
    if (m.sheen_present && (m.sheen_color[0] > 0.0f || m.sheen_color[1] > 0.0f || m.sheen_color[2] > 0.0f))
        sheen_albedo_lut_create(r);
}

// Makes a new 400-byte buffer for each call and uploads the packed factors. The same `usable`
// flags have to be passed here and to the bind group entries, so that the shader samples just the
// slots that hold real textures.
gpu::Buffer layered_uniform_create(Renderer& r, const LayeredMaterialInputs& m, const LayeredSlotFlags& usable,
                                   const char* label) {
    const LayeredPbrFactors packed = layered_factors_pack(m, usable);
    gpu::Buffer uniform = r.device.create_buffer(
        {.label = label, .size = sizeof packed, .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    r.queue.write_buffer(uniform, 0, &packed, sizeof packed);
    return uniform;
}

namespace {

// Shared path of the scene-node and model binders. An empty result means that the material stays
// on the base PBR path, either because it declares no layers or because the device's texture
// budget is too small.
std::optional<LayeredBinding> layered_bind(Renderer& r, const LayeredBindSource& src,
                                           const gpu::Buffer& material_factors, bool has_uv1) {
    const LayeredMaterialInputs& m = src.layered;
    if (!material_uses_layered_pbr(m)) return std::nullopt;
    // Checked here as well as when the entries are collected, because the store's size is read on
    // the next line.
    if (!src.store || src.store->empty()) stop("texture store index 0 out of range: the store holds no texture");
    // Runs before the pipelines are requested, so texture warnings are logged even when the budget
    // check then refuses the layered path.
    const LayeredSlotFlags usable = layered_slots_resolve(m, src.store->size(), has_uv1, true);
    const bool needs_uv1 = layered_slots_need_uv1(m, usable);
    if (!layered_scene_pipelines_ensure(r)) return std::nullopt;
    // Follows the pipeline step, which allocates the LayeredResources that hold the table, and
    // precedes the entries that read its view.
    layered_sheen_table_ensure(r, m);
    gpu::Buffer uniform = layered_uniform_create(r, m, usable, "scene_layered_pbr_uniform");
    std::vector<gpu::BindGroupEntry> e;
    layered_material_entries(r, src, usable, material_factors, uniform, kLayeredSceneBaseBinding, e);
    const LayeredSceneResources* res = layered_scene_resources(r);
    if (!res || !res->material_layout) stop("layered resources were initialized");
    LayeredBinding out;
    out.bind_group = r.device.create_bind_group(
        {.label = "scene_layered_pbr_material_bg", .layout = res->material_layout, .entries = e});
    // The buffer is returned beside the bind group so that the owner can keep it and write new
    // factors later; it was created with CopyDst usage.
    out.factors_buffer = uniform;
    out.needs_uv1 = needs_uv1 ? 1 : 0;
    return out;
}

}  // namespace

// Gathers the node's material and the shared services into one source. The caller states whether
// the mesh has a second UV stream.
std::optional<LayeredBinding> layered_scene_material_bind(Renderer& r, const SceneMaterialServices& services,
                                                          const SceneNode& n, const gpu::Buffer& material_factors,
                                                          bool has_uv1) {
    const LayeredBindSource src{n.layered,         n.alpha_mode,           n.textures,
                                services.textures, services.material_sampler, services.default_normal_view};
    return layered_bind(r, src, material_factors, has_uv1);
}

// Binds a model primitive from the renderer's own texture store, with the presence of its UV1
// buffer deciding whether TEXCOORD_1 can be used. Returns whether the layered path applies.
bool layered_model_primitive_bind(Renderer& r, ModelPrimitive& p, const uint32_t textures[5],
                                  const gpu::Buffer& material_factors) {
    const LayeredBindSource src{p.layered,  p.alpha_mode,     textures, &r.texture_store.textures,
                                r.alder_sampler, r.default_normal.view};
    std::optional<LayeredBinding> lb = layered_bind(r, src, material_factors, bool(p.layered_uv1_buffer));
    // All three fields are written on failure too, so a primitive that is bound again and no
    // longer qualifies does not keep its earlier bind group.
    p.layered_bind_group = lb ? lb->bind_group : gpu::BindGroup{};
    p.layered_factors_buffer = lb ? lb->factors_buffer : gpu::Buffer{};
    p.layered_uv1_variant = lb ? lb->needs_uv1 : 0;
    return bool(lb);
}

}  // namespace alder
