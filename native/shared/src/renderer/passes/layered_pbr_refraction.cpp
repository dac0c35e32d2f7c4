/*
 * Builds the shaders, pipelines and bind groups for materials that are both refractive and layered
 * (sheen, clearcoat and the other layered lobes). The shader is made by text edits on the
 * specialised scene source, and it is compiled in up to four variants, with or without a second UV
 * set and with or without a reactive output. Everything is created lazily: binding a material
 * ensures the plain pair and, if its maps need it, the UV1 pair, while drawing adds clockwise
 * twins for mirrored items. The results live in the renderer's layered resources, and the draw
 * step stops the program if a variant it needs was not created earlier. When the layered path is
 * unavailable the bind functions report it, so that the caller can keep plain physical refraction.
 */
#include "engine/renderer/passes/layered_pbr_refraction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "base/stop.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/materials/layered_pbr_resources.hpp"
#include "engine/renderer/materials/layered_pbr_scene.hpp"
#include "engine/renderer/materials/material_system.hpp"
#include "engine/renderer/materials/scene_shader.hpp"
#include "engine/renderer/materials/scene_specialize.hpp"
#include "engine/renderer/materials/vsm_sampling.hpp"
#include "engine/renderer/passes/refraction.hpp"
#include "engine/renderer/passes/scene_pass.hpp"
#include "engine/renderer/passes/transparency_state.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "engine/renderer/shadows/transmitted_shadows.hpp"

namespace alder {

namespace {

// Edits search from this function onward, so identical text earlier in the module is left alone.
constexpr std::string_view kFragmentHead = "fn fs_refractive_scene(";

// Replaces the first occurrence of `anchor` inside the refractive fragment; false when missing.
bool fragment_edit(std::string& text, std::string_view anchor, std::string_view replacement) {
    const size_t head = text.find(kFragmentHead);
    if (head == std::string::npos) return false;
    const size_t at = text.find(anchor, head);
    if (at == std::string::npos) return false;
    text.replace(at, anchor.size(), replacement);
    return true;
}

// The anchors have to match the generated WGSL exactly, indentation and newlines included; a
// mismatch stops the program in layered_refractive_lobe_edits.
constexpr std::string_view kFresnelBlock =
    "    let f0 = pow((ior - 1.0) / (ior + 1.0), 2.0);\n"
    "    let fresnel = f0 + (1.0 - f0) * pow(1.0 - clamp(dot(n, v), 0.0, 1.0), 5.0);\n";
// Besides replacing the Fresnel term, this declares layered_surface, which the reflection and
// partition edits further down the shader refer to.
constexpr std::string_view kLayeredFresnel =
    "    let layered_nv = clamp(dot(n, v), 0.0, 1.0);\n"
    "    let layered_surface = evaluate_layered_surface(in, n, 1.0 + lighting.shadow_cascade_splits.w);\n"
    "    let fresnel = layered_dielectric_fresnel(layered_surface, layered_nv);\n";

// This line is kept and extended rather than replaced, since levels is still read by the
// reflection sample and by the layered partition.
constexpr std::string_view kLevels = "    let levels = f32(textureNumLevels(env_tex));\n";
constexpr std::string_view kReflectedSample = "env_sample_lod(reflect(-v, n), roughness * (levels - 1.0))";

constexpr std::string_view kPartition =
    "    var hdr = surface.color.rgb * (1.0 - weight) + mix(transmitted, reflected, fresnel) * weight;\n";
// Layers from the inside out: the transmitted and reflected mix is scaled down for sheen and the
// sheen reflection added, then that sum is attenuated by the clearcoat and the coat's own
// reflection added. The cap compresses bright coat highlights: a luminance of 0.3 is scaled by
// 1/2, and 3.0 by 1/11 to about 0.27, so the result stays below 0.3. The final line keeps the
// original blend by weight with the surface colour.
constexpr std::string_view kLayeredPartition =
    "    let dielectric_transmission = mix(transmitted, reflected, fresnel);\n"
    "    let layered_mips = max(levels - 1.0, 0.0);\n"
    "    let layered_sheen_attenuation = layered_sheen_ibl_scale(layered_surface, max(dot(n, v), 0.0));\n"
    "    let layered_sheen_reflection = layered_sheen_ibl(layered_surface, n, v, layered_mips, 1.0);\n"
    "    let layered_below_coat = dielectric_transmission * layered_sheen_attenuation + layered_sheen_reflection;\n"
    "    let layered_coat_n = layered_surface.clearcoat_normal;\n"
    "    let layered_coat_fresnel = layered_clearcoat_fresnel(layered_surface, max(dot(layered_coat_n, v), 0.0));\n"
    "    let layered_coat_reflection = env_sample_lod(reflect(-v, layered_coat_n),\n"
    "        layered_surface.clearcoat_roughness * layered_mips) * layered_coat_fresnel;\n"
    "    let layered_coat_luma = dot(layered_coat_reflection, vec3<f32>(0.2126, 0.7152, 0.0722));\n"
    "    let layered_coat_cap = 1.0 / (1.0 + layered_coat_luma / 0.3);\n"
    "    let layered_dielectric_transmission = layered_below_coat * layered_clearcoat_ibl_attenuation(layered_surface, v)\n"
    "        + layered_coat_reflection * layered_coat_cap;\n"
    "    var hdr = surface.color.rgb * (1.0 - weight) + layered_dielectric_transmission * weight;\n";

void warn(std::string_view text) {
    if (log_enabled(LogLevel::Warn)) log_record(LogLevel::Warn, kLayeredRefractionTarget, text);
}

// Compares against the remaining headroom before adding, so the test itself cannot wrap; a sum
// past the maximum stays at the maximum.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// These flags belong to the process, not to a renderer, so a second renderer does not repeat a
// warning the first one gave.
std::once_flag g_limit_warning;
std::once_flag g_ibl_warning;

// Null until layered_refractive_pipelines_ensure has succeeded, which is why callers test the
// result.
LayeredRefractiveResources* resources_of(Renderer& r) { return r.layered ? r.layered->refractive.get() : nullptr; }

// Groups 0 to 3 are fixed, and the order has to match the group numbers in the shader. A fifth
// group is the refractive inputs when that layout exists, otherwise the material system's scene
// inputs unless refraction is folded; folded without an inputs layout leaves four groups.
gpu::PipelineLayout family_layout(Renderer& r, const gpu::BindGroupLayout& material, const char* label) {
    const TransparencyState* t = r.transparency.get();
    std::vector<gpu::BindGroupLayout> groups = {r.uniform_3d_layout, r.lighting_layout, material, r.joint_layout};
    if (t && t->refractive_inputs_layout) {
        groups.push_back(t->refractive_inputs_layout);
    } else if (!refraction_folded(r)) {
        if (!r.material_system) stop("the material system exists before the refractive pipelines");
        groups.push_back(r.material_system->layouts.scene_inputs);
    }
    return r.device.create_pipeline_layout({.label = label, .bind_group_layouts = groups});
}

struct PairLabels {
    const char* shader;
    const char* layout;
    const char* single_sided;
    const char* double_sided;
};

// Shader and layout are stored in the pair along with the pipelines, so mirrored twins can be made
// later without compiling the source again. Other functions read a set single_sided as the sign
// that the pair has been built.
void pair_build(Renderer& r, LayeredRefractivePair& pair, const gpu::BindGroupLayout& material, bool uv1,
                bool reactive, const PairLabels& labels) {
    pair.shader =
        r.device.create_shader_module({.label = labels.shader, .code = layered_refractive_source(r, uv1, reactive)});
    pair.layout = family_layout(r, material, labels.layout);
    pair.single_sided =
        layered_refractive_pipeline_create(r, pair.layout, pair.shader, uv1, false, reactive, labels.single_sided);
    pair.double_sided =
        layered_refractive_pipeline_create(r, pair.layout, pair.shader, uv1, true, reactive, labels.double_sided);
    r.pipelines_built_total = saturating_add(r.pipelines_built_total, 2);
}

// A layered or physical map the combined shader can read; warns for the set it cannot.
bool slot_usable(const LayeredTextureSlot& s, uint64_t texture_count, bool has_uv1) {
    // State 2 is turned down without a warning from here.
    if (s.state == 2) return false;
    if (s.texcoord >= 2) {
        warn("alder materials: layered refractive texture TEXCOORD_" + std::to_string(s.texcoord) +
             " is preserved but only TEXCOORD_0/1 are renderable; using its scalar factor");
        return false;
    }
    if (s.texcoord == 1 && !has_uv1) {
        warn(
            "alder materials: layered refractive texture requests TEXCOORD_1 but this primitive has no valid "
            "secondary UV stream; using its scalar factor");
        return false;
    }
    return s.state == 1 && s.runtime_id != 0 && s.runtime_id < texture_count;
}

}  // namespace

// The order matters: the layered declarations go into the scene source first, the refractive
// source is derived from that, and the lobe edits come last because they patch the text of
// fs_refractive_scene.
std::string layered_refractive_fresnel_splice(std::string_view specialised_scene, bool folded, bool reflection_inputs,
                                              bool uv1, bool reactive) {
    const std::string layered = layered_scene_shader_splice(specialised_scene, uv1, kLayeredRefractiveBaseBinding);
    return layered_refractive_lobe_edits(reactive ? refractive_reactive_source(layered, folded, reflection_inputs, uv1)
                                                  : core_refractive_source(layered, folded, reflection_inputs, uv1),
                                         reactive);
}

// Takes the source by value and edits that copy. Each group of edits must find its anchor and
// leave its new declaration in the text; otherwise the program stops with a message naming the
// block, instead of compiling a shader that lacks a lobe.
std::string layered_refractive_lobe_edits(std::string t, bool reactive) {
    if (!fragment_edit(t, kFresnelBlock, kLayeredFresnel) ||
        t.find("let layered_surface = evaluate_layered_surface(") == std::string::npos)
        stop("refractive Fresnel block changed; layered specialization must be updated");
    // The anchor is written back with reflected_direction declared right after it, and the second
    // edit makes the environment sample use that direction. Either edit alone would leave an
    // undeclared or an unused name.
    if (!fragment_edit(t, kLevels,
                       std::string(kLevels) +
                           "    let reflected_direction = layered_ibl_reflection(layered_surface, n, v, roughness);\n") ||
        !fragment_edit(t, kReflectedSample, "env_sample_lod(reflected_direction, roughness * (levels - 1.0))") ||
        t.find("let reflected_direction = layered_ibl_reflection(") == std::string::npos)
        stop("refractive reflection direction changed; layered specialization must be updated");
    if (!fragment_edit(t, kPartition, kLayeredPartition) ||
        t.find("let layered_dielectric_transmission =") == std::string::npos)
        stop("refractive energy partition changed; layered specialization must be updated");
    // The reactive pipelines have a third colour target, so the fragment must write location 2.
    if (reactive && t.find("@location(2) reactive") == std::string::npos)
        stop("layered refractive reactive output changed; specialization must be updated");
    return t;
}

std::string layered_refractive_source(const Renderer& r, bool uv1, bool reactive) {
    SceneShadowSplices splices;
    splices.virtual_shadows = vsm_scene_sampling_splice;
    const std::string specialised =
        scene_shader_specialize(scene_shader_source(), r.froxel_present, r.virtual_shadows, splices);
    const TransparencyState* t = r.transparency.get();
    // The same layout decides the fifth bind group in family_layout, so the generated source and
    // the pipeline layout agree on where the refractive inputs come from.
    const bool inputs = t && t->refractive_inputs_layout;
    return layered_refractive_fresnel_splice(specialised, refraction_folded(r), inputs, uv1, reactive);
}

// Ranges from 27, with an inputs layout and no virtual shadows, to 30, with virtual shadows and no
// inputs layout.
uint32_t layered_refractive_required_textures(bool virtual_shadows, bool has_inputs_layout) {
    return 27 + (virtual_shadows ? 2 : 0) + (has_inputs_layout ? 0 : 1);
}

gpu::BindGroupLayout layered_refractive_material_layout_create(const gpu::Device& device) {
    constexpr gpu::ShaderStage kF = gpu::ShaderStage::Fragment;
    std::vector<gpu::BindGroupLayoutEntry> e;
    layered_layout_entries(kLayeredRefractiveBaseBinding, e);
    // Runs for b = 11 and 13, giving texture and sampler pairs at 11/12 and 13/14; the uniform
    // follows at 15. layered_refractive_bind fills these same numbers, so the two have to change
    // together.
    for (uint32_t b = 11; b < 15; b += 2) {
        e.push_back(layout_entry::texture(b, kF));
        e.push_back(layout_entry::sampler(b + 1, kF));
    }
    e.push_back(layout_entry::uniform(15, kF, sizeof(TransmissionFactors)));
    return device.create_bind_group_layout({.label = "scene_layered_refractive_material_layout", .entries = e});
}

namespace {

gpu::RenderPipeline refractive_pipeline(Renderer& r, const gpu::PipelineLayout& layout, const gpu::ShaderModule& shader,
                                        bool uv1, bool double_sided, bool reactive, const char* label,
                                        gpu::FrontFace front) {
    // The order gives the fragment output locations: 0 and 1 for these two, and 2 for the reactive
    // target.
    std::vector<gpu::ColorTargetState> targets = {{.format = gpu::TextureFormat::Rgba16Float},
                                                  {.format = gpu::TextureFormat::Rg16Float}};
    if (reactive) {
        // Computes s + d * (1 - s), so overlapping surfaces accumulate towards 1 without passing
        // it: 0.5 over 0.5 gives 0.75.
        const gpu::BlendComponent over{gpu::BlendOperation::Add, gpu::BlendFactor::One, gpu::BlendFactor::OneMinusSrc};
        targets.push_back({.format = gpu::TextureFormat::R8Unorm,
                           .blend = gpu::BlendState{.color = over, .alpha = over},
                           .write_mask = gpu::ColorWrites::Red});
    }
    return scene_variant_pipeline(r, label, layout, shader, "fs_refractive_scene", std::move(targets),
                                  double_sided ? gpu::CullMode::None : gpu::CullMode::Back, front, uv1);
}

}  // namespace

// Fixes the winding to counter-clockwise. Clockwise pipelines for mirrored items are made in
// layered_refractive_draw_pipelines through the same helper.
gpu::RenderPipeline layered_refractive_pipeline_create(Renderer& r, const gpu::PipelineLayout& layout,
                                                       const gpu::ShaderModule& shader, bool uv1, bool double_sided,
                                                       bool reactive, const char* label) {
    return refractive_pipeline(r, layout, shader, uv1, double_sided, reactive, label, gpu::FrontFace::Ccw);
}

// Returns true at once when the material layout exists. A false result stores no layered
// refractive resources, so the next call goes through the checks again, while the once flags keep
// the warnings from repeating.
bool layered_refractive_pipelines_ensure(Renderer& r) {
    if (const LayeredRefractiveResources* res = resources_of(r); res && res->material_layout) return true;
    // This has to be checked before any shader is built, because the edits anchor on image-based
    // lighting code and would stop the program if it had been removed.
    const std::vector<std::string> skip = scene_skip_items();
    if (std::find(skip.begin(), skip.end(), "ibl") != skip.end()) {
        std::call_once(g_ibl_warning, [] {
            warn(
                "alder materials: ALDER_SKIP=ibl removes the image-based lighting that combined layered-PBR "
                "refraction edits; retaining physical refraction without layered lobes");
        });
        return false;
    }
    // Runs before the budget check and the pair build, as both depend on whether the transparency
    // state has a refractive inputs layout. The binder also takes the physical material layout
    // from that state.
    scene_refractive_pipelines_create(r);
    const TransparencyState& t = transparency_state(r);
    if (!layered_texture_budget_ok(r, layered_refractive_required_textures(r.virtual_shadows, bool(t.refractive_inputs_layout)),
                                   g_limit_warning, kLayeredRefractionTarget, "combined layered-PBR refraction",
                                   "retaining physical refraction without layered lobes"))
        return false;
    if (!r.layered) r.layered = family_make<LayeredResources>();
    // Filled in a local object and moved into the renderer at the end, so resources_of does not
    // return a half-built set.
    auto res = std::make_unique<LayeredRefractiveResources>();
    res->material_layout = layered_refractive_material_layout_create(r.device);
    pair_build(r, res->plain, res->material_layout, false, false,
               {"scene_layered_refractive_shader", "scene_layered_refractive_pipeline_layout",
                "scene_layered_refractive_pipeline", "scene_layered_refractive_double_sided_pipeline"});
    r.layered->refractive = std::move(res);
    log_record(LogLevel::Info, kLayeredRefractionTarget,
               "alder materials: lazy layered-PBR refraction enabled (physical refraction pipelines remain unchanged)");
    return true;
}

// Builds the UV1 pair once; later calls find single_sided set and return true. False means the
// layered path itself is unavailable.
bool layered_refractive_uv1_pipelines_create(Renderer& r) {
    if (!layered_refractive_pipelines_ensure(r)) return false;
    LayeredRefractiveResources* res = resources_of(r);
    if (!res || !res->material_layout) stop("layered refractive resources initialize first");
    if (res->uv1.single_sided) return true;
    pair_build(r, res->uv1, res->material_layout, true, false,
               {"scene_layered_refractive_uv1_shader", "scene_layered_refractive_uv1_pipeline_layout",
                "scene_layered_refractive_uv1_pipeline", "scene_layered_refractive_uv1_double_sided_pipeline"});
    return true;
}

// Must have succeeded before layered_refractive_draw_pipelines is called with reactive set, since
// that function looks up the reactive pair without creating it.
bool layered_refractive_reactive_pipelines_create(Renderer& r) {
    if (!layered_refractive_pipelines_ensure(r)) return false;
    LayeredRefractiveResources* res = resources_of(r);
    if (!res || !res->material_layout) stop("layered refractive resources initialize first");
    if (res->reactive.single_sided) return true;
    pair_build(r, res->reactive, res->material_layout, false, true,
               {"scene_layered_refractive_reactive_shader", "scene_layered_refractive_reactive_pipeline_layout",
                "scene_layered_refractive_reactive_pipeline",
                "scene_layered_refractive_reactive_double_sided_pipeline"});
    return true;
}

// Goes through the UV1 step first, so a built reactive UV1 pair implies that the non-reactive UV1
// pair is built too.
bool layered_refractive_reactive_uv1_pipelines_create(Renderer& r) {
    if (!layered_refractive_uv1_pipelines_create(r)) return false;
    LayeredRefractiveResources* res = resources_of(r);
    if (!res || !res->material_layout) stop("layered refractive resources initialize first");
    if (res->reactive_uv1.single_sided) return true;
    pair_build(r, res->reactive_uv1, res->material_layout, true, true,
               {"scene_layered_refractive_reactive_uv1_shader",
                "scene_layered_refractive_reactive_uv1_pipeline_layout",
                "scene_layered_refractive_reactive_uv1_pipeline",
                "scene_layered_refractive_reactive_uv1_double_sided_pipeline"});
    return true;
}

const LayeredRefractiveResources* layered_refractive_resources(const Renderer& r) {
    return r.layered ? r.layered->refractive.get() : nullptr;
}

// Selects one of the four pairs and stops if an optional one has not been built. The plain pair is
// not tested, because ensure creates it together with the resources. The returned reference points
// into res and is valid only as long as res is.
const gpu::RenderPipeline& layered_refractive_resources_ready(const LayeredRefractiveResources& res, bool uv1,
                                                              bool double_sided, bool reactive) {
    const LayeredRefractivePair* pair = &res.plain;
    if (reactive && uv1) {
        if (!res.reactive_uv1.single_sided) stop("layered refractive reactive UV1 resources are initialized");
        pair = &res.reactive_uv1;
    } else if (reactive) {
        if (!res.reactive.single_sided) stop("layered refractive reactive resources are initialized");
        pair = &res.reactive;
    } else if (uv1) {
        if (!res.uv1.single_sided) stop("layered refractive UV1 resources are initialized");
        pair = &res.uv1;
    }
    return double_sided ? pair->double_sided : pair->single_sided;
}

// The returned pointers refer to pipelines inside the renderer's layered resources, so they must
// not outlive those. Base and UV1 pairs have to exist already; only the mirrored twins are created
// here.
SortedPipelinePair layered_refractive_draw_pipelines(Renderer& r, const std::vector<SortedDrawItem>& items,
                                                     bool reactive) {
    LayeredRefractiveResources* res = resources_of(r);
    if (!res || !res->material_layout) stop("layered refractive material initialized its pipelines");
    SortedPipelinePair p{&layered_refractive_resources_ready(*res, false, false, reactive),
                         &layered_refractive_resources_ready(*res, false, true, reactive)};
    // Looks for a single layered item that meets all the requested conditions: any(true, true)
    // needs one item with both a UV1 buffer and mirroring, not two items with one each.
    auto any = [&](bool uv1, bool mirrored) {
        return std::any_of(items.begin(), items.end(), [&](const SortedDrawItem& i) {
            return i.layered && (!uv1 || i.uv1_buffer) && (!mirrored || i.mirrored);
        });
    };
    // Clockwise twins of the pair `ready` picked, made once.
    auto mirrored_of = [&](bool uv1) -> LayeredRefractivePair& {
        LayeredRefractivePair& pair = reactive ? (uv1 ? res->reactive_uv1 : res->reactive) : (uv1 ? res->uv1 : res->plain);
        if (!pair.single_sided_mirrored) {
            static constexpr const char* kLabels[2][2][2] = {
                {{"scene_layered_refractive_mirrored_pipeline", "scene_layered_refractive_double_sided_mirrored_pipeline"},
                 {"scene_layered_refractive_uv1_mirrored_pipeline",
                  "scene_layered_refractive_uv1_double_sided_mirrored_pipeline"}},
                {{"scene_layered_refractive_reactive_mirrored_pipeline",
                  "scene_layered_refractive_reactive_double_sided_mirrored_pipeline"},
                 {"scene_layered_refractive_reactive_uv1_mirrored_pipeline",
                  "scene_layered_refractive_reactive_uv1_double_sided_mirrored_pipeline"}}};
            // Fills both twins in one go, so testing single_sided_mirrored above is enough for the
            // two. They reuse the pair's shader and layout and differ from the originals in
            // winding and label.
            for (bool both : {false, true})
                (both ? pair.double_sided_mirrored : pair.single_sided_mirrored) =
                    refractive_pipeline(r, pair.layout, pair.shader, uv1, both, reactive, kLabels[reactive][uv1][both],
                                        gpu::FrontFace::Cw);
            r.pipelines_built_total = saturating_add(r.pipelines_built_total, 2);
        }
        return pair;
    };
    // UV1 is not part of this test, so a mirrored item with a UV1 buffer also causes the plain
    // mirrored twins to be made.
    if (any(false, true)) {
        const LayeredRefractivePair& m = mirrored_of(false);
        p.single_sided_mirrored = &m.single_sided_mirrored;
        p.double_sided_mirrored = &m.double_sided_mirrored;
    }
    // Looked up only when a layered item carries a UV1 buffer, because the lookup stops the
    // program if the UV1 pair was not built during binding.
    if (any(true, false)) {
        p.single_sided_uv1 = &layered_refractive_resources_ready(*res, true, false, reactive);
        p.double_sided_uv1 = &layered_refractive_resources_ready(*res, true, true, reactive);
        if (any(true, true)) {
            const LayeredRefractivePair& m = mirrored_of(true);
            p.single_sided_uv1_mirrored = &m.single_sided_mirrored;
            p.double_sided_uv1_mirrored = &m.double_sided_mirrored;
        }
    }
    return p;
}

namespace {

// Holds references only, so the bind source and the transmission inputs must stay alive for the
// duration of the bind call.
struct RefractiveBindSource {
    const LayeredBindSource& base;
    const TransmissionInputs& transmission;
};

// Returns nothing when the material does not qualify or the pipelines are unavailable. On success
// it returns two bind groups over the same resources, one for drawing and one for shadow casters,
// with the buffers they use.
std::optional<RefractionBinding> layered_refractive_bind(Renderer& r, const RefractiveBindSource& src,
                                                         const gpu::Buffer& material_factors, bool has_uv1) {
    const LayeredMaterialInputs& m = src.base.layered;
    const TransmissionInputs& tr = src.transmission;
    // The finite test turns away NaN and infinity, and zero or negative factors do not count as
    // transmissive.
    const bool transmissive = tr.enabled == 1 && std::isfinite(tr.transmission_factor) && tr.transmission_factor > 0.0f;
    if (!r.physical_transmission || !transmissive || !material_uses_layered_pbr(m)) return std::nullopt;
    if (!layered_refractive_pipelines_ensure(r)) return std::nullopt;
    const std::vector<gpu::Texture>* textures = src.base.store;
    if (!textures || textures->empty()) stop("texture store index 0 out of range: the store holds no texture");
    const uint64_t count = textures->size();
    const LayeredSlotFlags gates = layered_slot_gates(m);
    LayeredSlotFlags usable{};
    // The gate is tested first, so a slot the material does not use cannot trigger a texture
    // coordinate warning.
    for (size_t k = 0; k < 10; ++k) usable[k] = gates[k] && slot_usable(m.slots[k], count, has_uv1);
    const LayeredTextureSlot& tm = tr.transmission_texture;
    const LayeredTextureSlot& th = tr.thickness_texture;
    const bool transmission_map = slot_usable(tm, count, has_uv1);
    const bool thickness_map = slot_usable(th, count, has_uv1);
    // Only maps that passed slot_usable count, so a map already dropped to its scalar factor does
    // not force the UV1 variant.
    const bool needs_uv1 = layered_slots_need_uv1(m, usable) || (transmission_map && tm.texcoord == 1) ||
                           (thickness_map && th.texcoord == 1);
    if (needs_uv1) {
        // The result is not checked: ensure succeeded just above, so this either finds the UV1
        // pair or builds it. The reactive UV1 pair is added only when the reactive variant is
        // already in use.
        layered_refractive_uv1_pipelines_create(r);
        const LayeredRefractiveResources* res = resources_of(r);
        if (res && res->reactive.single_sided) layered_refractive_reactive_uv1_pipelines_create(r);
        transmitted_shadows_enable_for_material(r);
    }
    layered_sheen_table_ensure(r, m);
    // The packer is told which maps are usable, in step with the view choices at bindings 11 and
    // 13.
    const TransmissionFactors f = transmission_factors_pack(tr, transmission_map, thickness_map);
    gpu::Buffer transmission = r.device.create_buffer({.label = "scene_layered_refractive_transmission_uniform",
                                                       .size = sizeof f,
                                                       .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    r.queue.write_buffer(transmission, 0, &f, sizeof f);
    gpu::Buffer layer = layered_uniform_create(r, m, usable, "scene_layered_refractive_layer_uniform");

    std::vector<gpu::BindGroupEntry> e;
    layered_material_entries(r, src.base, usable, material_factors, layer, kLayeredRefractiveBaseBinding, e);
    const std::vector<gpu::Texture>& store = *textures;
    // An unusable map still needs a view, because the layout requires each binding to be filled;
    // store entry 0 takes its place. That is why an empty store stops the program earlier.
    e.push_back({.binding = 11, .texture_view = store[transmission_map ? tm.runtime_id : 0].create_view()});
    e.push_back({.binding = 12, .sampler = src.base.sampler});
    e.push_back({.binding = 13, .texture_view = store[thickness_map ? th.runtime_id : 0].create_view()});
    e.push_back({.binding = 14, .sampler = src.base.sampler});
    e.push_back({.binding = 15, .buffer = transmission});
    const LayeredRefractiveResources* res = resources_of(r);
    if (!res || !res->material_layout) stop("layered refractive resources initialize first");
    RefractionBinding b;
    b.bind_group = r.device.create_bind_group(
        {.label = "scene_layered_refractive_material_bg", .layout = res->material_layout, .entries = e});
    // The casters of coloured shadows read the first sixteen entries through the physical layout.
    const TransparencyState& t = transparency_state(r);
    if (!t.refractive_material_layout) stop("refractive material layout is initialized with its pipelines");
    // A bind group has to match its layout entry for entry, and the physical layout has no place
    // for the layered bindings above 15. The list is trimmed only after the full material group
    // has been created from it.
    e.erase(std::remove_if(e.begin(), e.end(), [](const gpu::BindGroupEntry& x) { return x.binding > 15; }), e.end());
    b.caster_bind_group = r.device.create_bind_group(
        {.label = "scene_layered_refractive_caster_bg", .layout = t.refractive_material_layout, .entries = e});
    // Hands both uniform buffers to the caller along with the groups that refer to them.
    b.buffers = {transmission, layer};
    b.needs_uv1 = needs_uv1 ? 1 : 0;
    return b;
}

}  // namespace

// Adapter for scene nodes: the layered inputs and texture ids come from the node, while the store,
// sampler and default normal view come from the services.
std::optional<RefractionBinding> layered_refractive_material_bind(Renderer& r, const SceneMaterialServices& services,
                                                                  const SceneNode& n,
                                                                  const gpu::Buffer& material_factors, bool has_uv1) {
    const LayeredBindSource base{n.layered,         n.alpha_mode,           n.textures,
                                 services.textures, services.material_sampler, services.default_normal_view};
    return layered_refractive_bind(r, {base, n.transmission}, material_factors, has_uv1);
}

// Adapter for model primitives, which writes the result into the primitive instead of returning
// it. Whether a second UV set is available is judged by the presence of refraction_uv1_buffer.
bool layered_refractive_model_primitive_bind(Renderer& r, ModelPrimitive& p, const uint32_t textures[5],
                                             const TransmissionInputs& transmission,
                                             const gpu::Buffer& material_factors) {
    const LayeredBindSource base{p.layered,       p.alpha_mode,     textures, &r.texture_store.textures,
                                 r.alder_sampler, r.default_normal.view};
    const std::optional<RefractionBinding> b =
        layered_refractive_bind(r, {base, transmission}, material_factors, bool(p.refraction_uv1_buffer));
    if (!b) {
        // The groups are cleared only if they came from an earlier layered bind. When the flag is
        // not set they are left as they are, so groups set up by another path survive a refusal
        // here.
        if (p.layered_refractive) p.refraction_bind_group = {}, p.refraction_caster_bind_group = {};
        p.layered_refractive = 0;
        return false;
    }
    p.refraction_bind_group = b->bind_group;
    p.refraction_caster_bind_group = b->caster_bind_group;
    p.layered_refractive_buffers = b->buffers;
    // Set together with the new groups; the failure branch above relies on this flag to know that
    // they are layered ones.
    p.layered_refractive = 1;
    p.refraction_uv1 = b->needs_uv1;
    return true;
}

}  // namespace alder
