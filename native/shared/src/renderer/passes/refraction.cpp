/*
 * Draws imported materials that refract what lies behind them. The scene shader text is patched by
 * anchored string edits into refractive variants, and the pipelines compiled from them are kept in
 * the renderer's TransparencyState, built on first need. The ordinary pair comes first, because it
 * settles the material layout and the native-reflection choice that the reactive, default-texture,
 * secondary-UV and mirrored pairs reuse. refractive_material_bind turns a transmissive node into a
 * bind group for that layout. Each frame imported_refraction_draw gathers cached models and scene
 * nodes into one ordered list, builds the variants the list calls for, and records it.
 */
#include "engine/renderer/passes/refraction.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/stop.hpp"
#include "engine/core/switches.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/materials/material_system.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/materials/scene_specialize.hpp"
#include "engine/renderer/passes/layered_pbr_refraction.hpp"
#include "engine/renderer/passes/embedded_wgsl.hpp"
#include "engine/renderer/passes/sorted_transparency.hpp"
#include "engine/renderer/passes/transparency_state.hpp"
#include "engine/renderer/scene/arena.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "engine/renderer/shadows/transmitted_shadows.hpp"
#include "platform/os/os.hpp"

namespace alder {

namespace {

// The comparison is made against max - b, so the test itself cannot wrap. With a = max - 1 and b =
// 2, a exceeds max - 2 and the result is max.
uint64_t saturating_add_u64(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Strips whitespace at both ends and lowers ASCII letters, so " Off " becomes "off"; other bytes
// pass unchanged. The cast to unsigned char is needed because std::isspace is undefined for
// negative char values.
std::string lower_trimmed(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    std::string out(s.substr(a, b - a));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Replaces the first occurrence of `anchor`; false when it is missing.
bool replace_first(std::string& text, std::string_view anchor, std::string_view replacement) {
    const size_t at = text.find(anchor);
    if (at == std::string::npos) return false;
    // A single match is replaced, so a replacement may begin with its own anchor, as the edits
    // below do to insert text after a line. Repeating such a call would insert the text twice.
    text.replace(at, anchor.size(), replacement);
    return true;
}

// These anchors must match the scene shader byte for byte, indentation and line ends included.
// Reformatting one of these lines in the shader makes core_refractive_source stop when it next
// needs that anchor.
constexpr std::string_view kJointsPrev = "@group(3) @binding(1) var<uniform> joints_prev: JointMatrices;";
constexpr std::string_view kPrevClipField = "    @location(6) prev_clip: vec4<f32>,\n";
constexpr std::string_view kSkinnedPrevClip = "        o.prev_clip = u.prev_mvp * sk_prev_world;\n";
constexpr std::string_view kTangentInput = "    @location(6) tangent: vec4<f32>,\n";
constexpr std::string_view kSkinnedUv = "        o.uv = in.uv;\n";
constexpr std::string_view kPlainUv = "    out.uv = in.uv;\n";
constexpr std::string_view kEnvironmentReflection =
    "    let reflected = env_sample_lod(reflect(-v, n), roughness * (levels - 1.0));\n";
constexpr std::string_view kPlainPrevClip = "    out.prev_clip = u.prev_mvp * vec4<f32>(prev_local, 1.0);\n";

// A factor of zero counts as opaque here, and an infinite or NaN factor is rejected too, so bad
// imported data leaves the primitive out of the refractive draws.
bool primitive_refractive(const ModelPrimitive& p) {
    return p.transmission_enabled == 1 && std::isfinite(p.transmission_factor) && p.transmission_factor > 0.0f;
}

constexpr gpu::ShaderStage kF = gpu::ShaderStage::Fragment;

// Bindings 0 to 7 and 9 to 14 are texture and sampler pairs, broken by the material uniform at 8,
// so textures sit on even numbers before it and on odd numbers after it. Binding 15 holds the
// transmission factors. refractive_material_bind fills the same sixteen numbers and must change
// together with this list.
gpu::BindGroupLayout refractive_material_layout_create(const gpu::Device& d) {
    std::vector<gpu::BindGroupLayoutEntry> e;
    for (uint32_t b = 0; b < 8; b += 2) {
        e.push_back(layout_entry::texture(b, kF));
        e.push_back(layout_entry::sampler(b + 1, kF));
    }
    // The one material binding that the vertex stage can also read; the others are visible to the
    // fragment stage alone.
    e.push_back(layout_entry::uniform(8, gpu::ShaderStage::Vertex | gpu::ShaderStage::Fragment));
    for (uint32_t b = 9; b < 15; b += 2) {
        e.push_back(layout_entry::texture(b, kF));
        e.push_back(layout_entry::sampler(b + 1, kF));
    }
    e.push_back(layout_entry::uniform(15, gpu::ShaderStage::Fragment));
    return d.create_bind_group_layout({.label = "scene_refractive_material_layout", .entries = e});
}

// The position in the vector is the group number: 0 per-draw uniforms, 1 lighting, 2 material, 3
// joints and, where the device allows it, 4 the scene inputs. The draw code binds by these
// numbers, so the order must stay.
gpu::PipelineLayout refractive_pipeline_layout(Renderer& r, TransparencyState& t, const char* label) {
    std::vector<gpu::BindGroupLayout> groups = {r.uniform_3d_layout, r.lighting_layout, t.refractive_material_layout,
                                                r.joint_layout};
    // Group 4 has two possible layouts. The native-reflection one wins when
    // scene_refractive_pipelines_create has made it; otherwise a device with five groups takes the
    // material system's scene inputs, and a folded device gets no fifth group at all.
    if (t.refractive_inputs_layout) {
        groups.push_back(t.refractive_inputs_layout);
    } else if (!refraction_folded(r)) {
        if (!r.material_system) stop("the material system exists before the refractive pipelines");
        groups.push_back(r.material_system->layouts.scene_inputs);
    }
    return r.device.create_pipeline_layout({.label = label, .bind_group_layouts = groups});
}

gpu::RenderPipeline refractive_pipeline(Renderer& r, const char* label, const gpu::PipelineLayout& layout,
                                        const gpu::ShaderModule& module, bool reactive, gpu::CullMode cull,
                                        gpu::FrontFace front = gpu::FrontFace::Ccw, bool uv1 = false) {
    // Target order follows the shader's output locations: HDR colour at 0, velocity at 1 and, for
    // the reactive variant, the reactive mask at 2.
    std::vector<gpu::ColorTargetState> targets = {{.format = gpu::TextureFormat::Rgba16Float},
                                                  {.format = gpu::TextureFormat::Rg16Float}};
    // The mask accumulates as src + dst * (1 - src), which stays within 0 to 1 and does not depend
    // on draw order. Two overlapping surfaces of 0.5 give 0.5 + 0.5 * 0.5 = 0.75.
    if (reactive) {
        targets.push_back({.format = gpu::TextureFormat::R8Unorm,
                           .blend = gpu::BlendState{.color = {gpu::BlendOperation::Add, gpu::BlendFactor::One,
                                                              gpu::BlendFactor::OneMinusSrc},
                                                    .alpha = {gpu::BlendOperation::Add, gpu::BlendFactor::One,
                                                              gpu::BlendFactor::OneMinusSrc}},
                           .write_mask = gpu::ColorWrites::Red});
    }
    return scene_variant_pipeline(r, label, layout, module, "fs_refractive_scene", std::move(targets), cull, front,
                                  uv1);
}

// Index 0 means that no texture is assigned. That case, an index past the end and an empty entry
// use the given fallback view, or texture 0 when the fallback is empty too; with an empty store
// the result is an empty view.
gpu::TextureView store_view(const Renderer& r, uint32_t index, const gpu::TextureView& fallback) {
    const std::vector<gpu::Texture>& textures = r.texture_store.textures;
    if (index != 0 && index < textures.size() && textures[index]) return textures[index].create_view();
    if (fallback) return fallback;
    return textures.empty() ? gpu::TextureView{} : textures[0].create_view();
}

// A transmission or thickness map the refractive shader can read; warns for the ones it cannot.
bool physical_map_usable(const Renderer& r, const LayeredTextureSlot& slot, bool has_uv1) {
    // A slot with no usable runtime texture is turned down silently, since having no map is
    // ordinary. The two cases below warn because the asset did supply a map, which is then ignored
    // in favour of the scalar factor.
    if (slot.state != 1 || slot.runtime_id == 0 || slot.runtime_id >= r.texture_store.textures.size()) return false;
    if (slot.texcoord == 0) return true;
    if (slot.texcoord == 1 && !has_uv1) {
        std::fprintf(stderr,
                     "alder materials: physical texture requests TEXCOORD_1 but this primitive has no valid secondary "
                     "UV stream; using the scalar physical factor\n");
        return false;
    }
    if (slot.texcoord >= 2) {
        std::fprintf(stderr,
                     "alder materials: physical texture TEXCOORD_%u is preserved but only TEXCOORD_0/1 are "
                     "renderable; using the scalar physical factor\n",
                     slot.texcoord);
        return false;
    }
    return true;
}

}  // namespace

// Refraction is on unless it is plainly turned off: a missing variable gives true, and so does an
// unknown word such as "no". Case and outer spaces are ignored, so " OFF " turns it off.
bool gltf_refraction_from_text(const std::optional<std::string>& text) {
    if (!text) return true;
    const std::string w = lower_trimmed(*text);
    return !(w == "false" || w == "off" || w == "0");
}

bool gltf_refraction_flag() { return gltf_refraction_from_text(os::env_text("ALDER_GLTF_REFRACTION")); }

// The full refractive layout uses groups 0 to 4, so a limit of 4 folds and a limit of 5 does not.
// Shader source, pipeline layout and draw bindings each branch on this answer and have to agree.
bool refraction_folded(const Renderer& r) { return r.device.limits().max_bind_groups < 5; }

// Builds the shader by inserting text next to known lines of the scene shader. An edit whose
// anchor is missing stops the program, so a changed scene shader is noticed here and does not
// yield a module with a field undeclared or never written. The order of the edits matters, because
// some of them search for text that earlier ones inserted.
std::string core_refractive_source(std::string_view scene_text, bool folded, bool native_reflection_inputs,
                                   bool uv1) {
    // The reflection inputs live in group 4, which a folded device does not have.
    if (folded && native_reflection_inputs) stop("folded four-bind-group targets cannot add native reflection inputs");
    std::string text(scene_text);
    // The joint declaration is written back first and the refractive declarations follow it, so
    // the anchor line itself survives the replacement.
    std::string declarations(kJointsPrev);
    declarations += "\n";
    declarations += passes_wgsl::refractive_declarations;
    if (!folded) declarations += passes_wgsl::refractive_snapshot;
    if (native_reflection_inputs) declarations += passes_wgsl::refractive_reflection_inputs;
    if (!replace_first(text, kJointsPrev, declarations))
        stop("scene shader joint declaration changed; refractive ABI injection must be updated");
    // Layered scene text already passes a secondary UV at location 7. The model scale then moves
    // to location 8, because two vertex outputs cannot share a location.
    const bool layered = text.find("fn layered_secondary_uv(in:") != std::string::npos;
    const std::string scale_field =
        std::string(kPrevClipField) + (layered ? "    @location(8) model_scale: f32,\n" : "    @location(7) model_scale: f32,\n");
    // The field is declared once but written twice, since the skinned and the plain vertex paths
    // each fill their own output. If one path were left out, its draws would reach the fragment
    // stage with an unset scale.
    if (!replace_first(text, kPrevClipField, scale_field) ||
        !replace_first(text, kSkinnedPrevClip,
                       std::string(kSkinnedPrevClip) + "        o.model_scale = refractive_model_scale();\n") ||
        !replace_first(text, kPlainPrevClip,
                       std::string(kPlainPrevClip) + "    out.model_scale = refractive_model_scale();\n"))
        stop("scene vertex ABI changed; refractive model-scale injection must be updated");
    // Vertex inputs and outputs number their locations separately. The input UV follows the
    // tangent at 7, while the output UV takes 8 because model_scale has just been put at 7. The
    // second edit looks for that inserted line, so this block must come after the model-scale
    // edit.
    if (uv1 && !layered) {
        if (!replace_first(text, kTangentInput, std::string(kTangentInput) + "    @location(7) secondary_uv: vec2<f32>,\n") ||
            !replace_first(text, "    @location(7) model_scale: f32,\n",
                           "    @location(7) model_scale: f32,\n    @location(8) secondary_uv: vec2<f32>,\n") ||
            !replace_first(text, kSkinnedUv, std::string(kSkinnedUv) + "        o.secondary_uv = in.secondary_uv;\n") ||
            !replace_first(text, kPlainUv, std::string(kPlainUv) + "    out.secondary_uv = in.secondary_uv;\n") ||
            text.find("@location(8) secondary_uv") == std::string::npos)
            stop("scene vertex ABI changed; refractive UV1 injection must be updated");
    } else if (uv1 && (text.find("@location(7) secondary_uv") == std::string::npos ||
                       text.find("@location(8) model_scale") == std::string::npos)) {
        // Layered text brings its own secondary UV, so nothing is inserted here; the check just
        // confirms that UV and scale ended up at 7 and 8.
        stop("layered refractive vertex ABI changed; specialization must be updated");
    }
    // The fragment code is appended before the edits below, which search the whole text, appended
    // parts included. WGSL accepts module-level declarations in any order, so code at the end can
    // be called from further up.
    text += passes_wgsl::refractive_fragment;
    // Folded shaders were given no snapshot declarations above; they take this environment code in
    // their place.
    if (folded) text += passes_wgsl::refractive_environment;
    // Each map reads the second UV set when its flag says so.
    if (uv1 && (!replace_first(text, "physical_texture_uv(in.uv, tm.transmission_uv",
                               "physical_texture_uv(select(in.uv, in.secondary_uv, tm.transmission_rotation.w > 0.5), "
                               "tm.transmission_uv") ||
                !replace_first(text, "physical_texture_uv(in.uv, tm.thickness_uv",
                               "physical_texture_uv(select(in.uv, in.secondary_uv, tm.thickness_rotation.z > 0.5), "
                               "tm.thickness_uv")))
        stop("refractive map sampling changed; UV1 injection must be updated");
    // The environment sample becomes the last argument of refractive_reflected, so the original
    // value is still computed and handed to the function that picks the reflection. The function
    // itself is appended afterwards.
    if (native_reflection_inputs) {
        if (!replace_first(text, kEnvironmentReflection,
                           "    let reflected = refractive_reflected(in, n, v, roughness,\n"
                           "        env_sample_lod(reflect(-v, n), roughness * (levels - 1.0)));\n"))
            stop("refractive reflection changed; native reflection injection must be updated");
        text += passes_wgsl::refractive_reflection;
    }
    return text;
}

// Starts from the finished refractive source and adds a third output to match the extra R8 target
// that refractive_pipeline sets up when reactive is true. Shader and pipeline flag must be used
// together.
std::string refractive_reactive_source(std::string_view scene_text, bool folded, bool native_reflection_inputs,
                                       bool uv1) {
    std::string text = core_refractive_source(scene_text, folded, native_reflection_inputs, uv1);
    // The closing brace belongs to the anchor, so the edit applies only where velocity is the last
    // member. The new field therefore becomes the third one, which the positional constructor
    // below relies on.
    const bool field = replace_first(text, "    @location(1) velocity: vec2<f32>,\n};",
                                     "    @location(1) velocity: vec2<f32>,\n    @location(2) reactive: f32,\n};");
    // The mask value is the shader's weight, except for materials with a negative metal_rough.w,
    // which write their base alpha clamped to 0 to 1.
    const bool ret = replace_first(
        text, "    return RefractiveSceneOut(vec4<f32>(hdr, 1.0), surface.velocity);",
        "    var reactive = weight;\n"
        "    if (material.metal_rough.w < 0.0) {\n"
        "        reactive = clamp(base_alpha, 0.0, 1.0);\n"
        "    }\n"
        "    return RefractiveSceneOut(vec4<f32>(hdr, 1.0), surface.velocity, reactive);");
    if (!field || !ret || text.find("@location(2) reactive") == std::string::npos)
        stop("refractive output changed; reactive injection must be updated");
    return text;
}

// Builds the ordinary pair together with what the other variants share: the material layout, the
// native-reflection choice and, when that is on, the group 4 layout and its uniform buffer. Later
// calls find the pair and return 0, so callers may call it freely.
uint32_t scene_refractive_pipelines_create(Renderer& r) {
    TransparencyState& t = transparency_state(r);
    if (t.refractive) return 0;
    if (!r.scene) stop("the scene pipelines exist before the refractive pipelines");
    t.refractive_material_layout = refractive_material_layout_create(r.device);
    const bool folded = refraction_folded(r);
    // The choice is made once and then kept, since pipelines and bind groups built later depend on
    // it. A value set beforehand is respected, except that a folded device forces it off.
    if (!t.native_reflections) t.native_reflections = refractive_reflections_enabled();
    // A four-group device has no group 4 to carry them.
    if (folded) t.native_reflections = false;
    if (*t.native_reflections) {
        const gpu::Device& d = r.device;
        // Colour, sampler, depth, parameters and planar texture, in the numbering that
        // refractive_inputs_bind_group fills. The buffer made below needs CopyDst because that
        // function rewrites it through the queue.
        t.refractive_inputs_layout = d.create_bind_group_layout(
            {.label = "scene_refractive_inputs_layout",
             .entries = {layout_entry::texture(0, kF), layout_entry::sampler(1, kF),
                         layout_entry::texture(2, kF, gpu::TextureSampleType::Depth),
                         layout_entry::uniform(3, kF, kRefractiveReflectionParamsSize),
                         layout_entry::texture(4, kF)}});
        t.refractive_reflection_params =
            d.create_buffer({.label = "scene_refractive_reflection_params",
                             .size = kRefractiveReflectionParamsSize,
                             .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    }
    t.refractive_shader = r.device.create_shader_module(
        {.label = "scene_refractive_shader",
         .code = core_refractive_source(r.scene->scene_text, folded, *t.native_reflections, false)});
    t.refractive_layout = refractive_pipeline_layout(r, t, "scene_refractive_pipeline_layout");
    // Both pipelines of a pair share one shader and one layout and differ only in culling, so a
    // material's bind group works with either.
    t.refractive = refractive_pipeline(r, "scene_refractive_pipeline", t.refractive_layout, t.refractive_shader, false,
                                       gpu::CullMode::Back);
    t.refractive_double_sided = refractive_pipeline(r, "scene_refractive_double_sided_pipeline", t.refractive_layout,
                                                    t.refractive_shader, false, gpu::CullMode::None);
    r.pipelines_built_total = saturating_add_u64(r.pipelines_built_total, 2);
    return 2;
}

// Builds the pair that also writes the reactive mask. It can call
// refractive_reactive_uv1_pipelines_create at its end, and that function can call this one; the
// recursion ends because the reactive pair is already stored by the time the last line runs.
uint32_t refractive_reactive_pipelines_create(Renderer& r) {
    TransparencyState& t = transparency_state(r);
    if (t.refractive_reactive) return 0;
    // Does nothing when the ordinary pair exists. Otherwise it must run first, as the source below
    // reads native_reflections and the layout needs the shared material layout.
    scene_refractive_pipelines_create(r);
    if (!t.refractive) stop("ordinary imported-refraction resources initialize first");
    t.refractive_reactive_shader = r.device.create_shader_module(
        {.label = "scene_refractive_reactive_shader",
         .code = refractive_reactive_source(r.scene->scene_text, refraction_folded(r),
                                            t.native_reflections.value_or(false), false)});
    t.refractive_reactive_layout = refractive_pipeline_layout(r, t, "scene_refractive_reactive_pipeline_layout");
    t.refractive_reactive = refractive_pipeline(r, "scene_refractive_reactive_pipeline", t.refractive_reactive_layout,
                                                t.refractive_reactive_shader, true, gpu::CullMode::Back);
    t.refractive_reactive_double_sided =
        refractive_pipeline(r, "scene_refractive_reactive_double_sided_pipeline", t.refractive_reactive_layout,
                            t.refractive_reactive_shader, true, gpu::CullMode::None);
    r.pipelines_built_total = saturating_add_u64(r.pipelines_built_total, 2);
    // Secondary-UV materials prepared before the first reactive frame get their reactive pair now.
    return 2 + (t.refractive_uv1 ? refractive_reactive_uv1_pipelines_create(r) : 0);
}

// A cheaper twin of the ordinary pair for draws that use default textures: the same source goes
// through default_texture_reads_fold. It reuses the ordinary pipeline layout, so bind groups do
// not change. The draw code uses it only for non-reactive draws that are not layered, mirrored or
// on secondary UVs.
uint32_t refractive_default_textures_pipelines_create(Renderer& r) {
    TransparencyState& t = transparency_state(r);
    if (t.refractive_default_textures) return 0;
    if (!t.refractive) stop("ordinary imported-refraction resources initialize first");
    t.refractive_default_textures_shader = r.device.create_shader_module(
        {.label = "scene_refractive_default_textures_shader",
         .code = default_texture_reads_fold(core_refractive_source(r.scene->scene_text, refraction_folded(r),
                                                                   t.native_reflections.value_or(false), false))});
    t.refractive_default_textures =
        refractive_pipeline(r, "scene_refractive_default_textures_pipeline", t.refractive_layout,
                            t.refractive_default_textures_shader, false, gpu::CullMode::Back);
    t.refractive_default_textures_double_sided =
        refractive_pipeline(r, "scene_refractive_default_textures_double_sided_pipeline", t.refractive_layout,
                            t.refractive_default_textures_shader, false, gpu::CullMode::None);
    r.pipelines_built_total = saturating_add_u64(r.pipelines_built_total, 2);
    return 2;
}

// The pair for materials whose transmission or thickness map reads the second UV set. The ordinary
// pair must exist already; unlike the reactive function, this one stops if it does not.
uint32_t scene_refractive_uv1_pipelines_create(Renderer& r) {
    TransparencyState& t = transparency_state(r);
    if (t.refractive_uv1) return 0;
    if (!t.refractive) stop("ordinary imported-refraction resources initialize first");
    t.refractive_uv1_shader = r.device.create_shader_module(
        {.label = "scene_refractive_uv1_shader",
         .code = core_refractive_source(r.scene->scene_text, refraction_folded(r), t.native_reflections.value_or(false),
                                        true)});
    t.refractive_uv1_layout = refractive_pipeline_layout(r, t, "scene_refractive_uv1_pipeline_layout");
    // The trailing true asks for the secondary-UV vertex input and has to match the true given to
    // core_refractive_source, whose vertex shader then reads location 7.
    t.refractive_uv1 = refractive_pipeline(r, "scene_refractive_uv1_pipeline", t.refractive_uv1_layout,
                                           t.refractive_uv1_shader, false, gpu::CullMode::Back, gpu::FrontFace::Ccw,
                                           true);
    t.refractive_uv1_double_sided =
        refractive_pipeline(r, "scene_refractive_uv1_double_sided_pipeline", t.refractive_uv1_layout,
                            t.refractive_uv1_shader, false, gpu::CullMode::None, gpu::FrontFace::Ccw, true);
    r.pipelines_built_total = saturating_add_u64(r.pipelines_built_total, 2);
    return 2;
}

// Makes sure its prerequisites exist, then builds the pair that is both reactive and secondary-UV.
// Starting from nothing it returns 8: 2 ordinary, 2 secondary-UV, then 4 from
// refractive_reactive_pipelines_create, which builds the reactive pair and calls back here for the
// last 2.
uint32_t refractive_reactive_uv1_pipelines_create(Renderer& r) {
    TransparencyState& t = transparency_state(r);
    if (t.refractive_reactive_uv1) return 0;
    uint32_t built = scene_refractive_pipelines_create(r);
    built += scene_refractive_uv1_pipelines_create(r);
    // Building the reactive pair builds this one too.
    if (!t.refractive_reactive) return built + refractive_reactive_pipelines_create(r);
    // Reached only with the reactive pair in place, either from an earlier frame or because that
    // pair's own function has just called back.
    t.refractive_reactive_uv1_shader = r.device.create_shader_module(
        {.label = "scene_refractive_reactive_uv1_shader",
         .code = refractive_reactive_source(r.scene->scene_text, refraction_folded(r),
                                            t.native_reflections.value_or(false), true)});
    t.refractive_reactive_uv1_layout = refractive_pipeline_layout(r, t, "scene_refractive_reactive_uv1_pipeline_layout");
    t.refractive_reactive_uv1 =
        refractive_pipeline(r, "scene_refractive_reactive_uv1_pipeline", t.refractive_reactive_uv1_layout,
                            t.refractive_reactive_uv1_shader, true, gpu::CullMode::Back, gpu::FrontFace::Ccw, true);
    t.refractive_reactive_uv1_double_sided =
        refractive_pipeline(r, "scene_refractive_reactive_uv1_double_sided_pipeline", t.refractive_reactive_uv1_layout,
                            t.refractive_reactive_uv1_shader, true, gpu::CullMode::None, gpu::FrontFace::Ccw, true);
    r.pipelines_built_total = saturating_add_u64(r.pipelines_built_total, 2);
    return built + 2;
}

namespace {

// The clockwise-front-face twins of the ordinary (or reactive) pair, for mirrored draws; made on
// the first frame that has one.
void refractive_mirrored_pipelines_create(Renderer& r, bool reactive) {
    // A mirroring transform reverses triangle winding, so with the usual front face back culling
    // would drop the visible side. The double-sided twin is needed as well, because the front face
    // also decides what a shader sees as front_facing when nothing is culled.
    TransparencyState& t = transparency_state(r);
    const auto cw = gpu::FrontFace::Cw;
    // Each branch asks for its base pair, whose layout and shader it borrows, and for the twins to
    // be absent. When either condition fails the function returns without touching the build
    // counter.
    if (reactive && !t.refractive_reactive_mirrored && t.refractive_reactive) {
        t.refractive_reactive_mirrored =
            refractive_pipeline(r, "scene_refractive_reactive_mirrored_pipeline", t.refractive_reactive_layout,
                                t.refractive_reactive_shader, true, gpu::CullMode::Back, cw);
        t.refractive_reactive_double_sided_mirrored = refractive_pipeline(
            r, "scene_refractive_reactive_double_sided_mirrored_pipeline", t.refractive_reactive_layout,
            t.refractive_reactive_shader, true, gpu::CullMode::None, cw);
    } else if (!reactive && !t.refractive_mirrored && t.refractive) {
        t.refractive_mirrored = refractive_pipeline(r, "scene_refractive_mirrored_pipeline", t.refractive_layout,
                                                    t.refractive_shader, false, gpu::CullMode::Back, cw);
        t.refractive_double_sided_mirrored =
            refractive_pipeline(r, "scene_refractive_double_sided_mirrored_pipeline", t.refractive_layout,
                                t.refractive_shader, false, gpu::CullMode::None, cw);
    } else {
        return;
    }
    r.pipelines_built_total = saturating_add_u64(r.pipelines_built_total, 2);
}

// The same for the secondary-UV pairs.
void refractive_uv1_mirrored_pipelines_create(Renderer& r, bool reactive) {
    // Depends on refractive_uv1 or refractive_reactive_uv1 being built already and does nothing
    // without it, so imported_refraction_draw creates those pairs first.
    TransparencyState& t = transparency_state(r);
    const auto cw = gpu::FrontFace::Cw;
    if (reactive && !t.refractive_reactive_uv1_mirrored && t.refractive_reactive_uv1) {
        t.refractive_reactive_uv1_mirrored =
            refractive_pipeline(r, "scene_refractive_reactive_uv1_mirrored_pipeline", t.refractive_reactive_uv1_layout,
                                t.refractive_reactive_uv1_shader, true, gpu::CullMode::Back, cw, true);
        t.refractive_reactive_uv1_double_sided_mirrored = refractive_pipeline(
            r, "scene_refractive_reactive_uv1_double_sided_mirrored_pipeline", t.refractive_reactive_uv1_layout,
            t.refractive_reactive_uv1_shader, true, gpu::CullMode::None, cw, true);
    } else if (!reactive && !t.refractive_uv1_mirrored && t.refractive_uv1) {
        t.refractive_uv1_mirrored = refractive_pipeline(r, "scene_refractive_uv1_mirrored_pipeline", t.refractive_uv1_layout,
                                                        t.refractive_uv1_shader, false, gpu::CullMode::Back, cw, true);
        t.refractive_uv1_double_sided_mirrored =
            refractive_pipeline(r, "scene_refractive_uv1_double_sided_mirrored_pipeline", t.refractive_uv1_layout,
                                t.refractive_uv1_shader, false, gpu::CullMode::None, cw, true);
    } else {
        return;
    }
    r.pipelines_built_total = saturating_add_u64(r.pipelines_built_total, 2);
}

}  // namespace

// Returns nothing when physical transmission is off or the node does not transmit, which leaves
// the node without a refractive bind group. Otherwise the result carries the bind group, the
// factor buffer behind it and whether the draw needs the second UV stream.
std::optional<RefractionBinding> refractive_material_bind(Renderer& r, const SceneNode& n,
                                                          const gpu::Buffer& material_uniform, bool has_uv1) {
    if (!r.physical_transmission || !node_transmissive(n)) return std::nullopt;
    // The bind group needs the material layout, and that is created along with the pipelines, so
    // the first transmissive material triggers the build.
    scene_refractive_pipelines_create(r);
    TransparencyState& t = transparency_state(r);
    if (!t.refractive_material_layout) stop("refractive material layout is initialized with its pipelines");
    // Usability is settled once here and drives three things below: the pipeline variant, the
    // flags packed into the factors, and the texture that is bound. They must agree, or the shader
    // would sample a map that was turned down.
    const bool transmission_map = physical_map_usable(r, n.transmission.transmission_texture, has_uv1);
    const bool thickness_map = physical_map_usable(r, n.transmission.thickness_texture, has_uv1);
    const bool needs_uv1 = (transmission_map && n.transmission.transmission_texture.texcoord == 1) ||
                           (thickness_map && n.transmission.thickness_texture.texcoord == 1);
    // Pipelines are built while the material is prepared, ahead of its first draw. The reactive
    // version is built only if reactive frames are already in use; if they begin later,
    // refractive_reactive_pipelines_create catches up.
    if (needs_uv1) {
        scene_refractive_uv1_pipelines_create(r);
        if (t.refractive_reactive) refractive_reactive_uv1_pipelines_create(r);
        transmitted_shadows_enable_for_material(r);
    }
    const TransmissionFactors f = transmission_factors_pack(n.transmission, transmission_map, thickness_map);
    gpu::Buffer factors = r.device.create_buffer({.label = "scene_transmission_uniform",
                                                  .size = sizeof f,
                                                  .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    r.queue.write_buffer(factors, 0, &f, sizeof f);
    const gpu::TextureView none{};
    const gpu::Sampler& s = r.alder_sampler;
    // A map that was turned down becomes index 0, so store_view binds texture 0. Something must be
    // bound in any case, because the layout requires every binding to be present.
    const uint32_t tm = transmission_map ? n.transmission.transmission_texture.runtime_id : 0;
    const uint32_t th = thickness_map ? n.transmission.thickness_texture.runtime_id : 0;
    // Numbering follows refractive_material_layout_create. The normal map at binding 2 is the one
    // slot with a fallback of its own, the default normal texture; the other slots pass an empty
    // view and fall back to texture 0.
    std::vector<gpu::BindGroupEntry> e = {
        {.binding = 0, .texture_view = store_view(r, n.textures[0], none)},
        {.binding = 1, .sampler = s},
        {.binding = 2, .texture_view = store_view(r, n.textures[1], r.default_normal.view)},
        {.binding = 3, .sampler = s},
        {.binding = 4, .texture_view = store_view(r, n.textures[2], none)},
        {.binding = 5, .sampler = s},
        {.binding = 6, .texture_view = store_view(r, n.textures[3], none)},
        {.binding = 7, .sampler = s},
        {.binding = 8, .buffer = material_uniform},
        {.binding = 9, .texture_view = store_view(r, n.textures[4], none)},
        {.binding = 10, .sampler = s},
        {.binding = 11, .texture_view = store_view(r, tm, none)},
        {.binding = 12, .sampler = s},
        {.binding = 13, .texture_view = store_view(r, th, none)},
        {.binding = 14, .sampler = s},
        {.binding = 15, .buffer = factors},
    };
    RefractionBinding b;
    b.bind_group = r.device.create_bind_group(
        {.label = "scene_refractive_material_bg", .layout = t.refractive_material_layout, .entries = e});
    b.buffers[0] = factors;
    b.needs_uv1 = needs_uv1 ? 1 : 0;
    return b;
}

// Collects the refractive cached models and scene nodes, orders them together, binds the shared
// groups, builds whatever variants the list needs and returns the result of sorted_items_record,
// or 0 for an empty list.
uint32_t imported_refraction_draw(Renderer& r, gpu::RenderPassEncoder& pass, Scene& scene, bool reactive) {
    const Mat4 view_proj = mat4_mul(r.camera_matrices[kCamProj], r.camera_matrices[kCamView]);
    std::vector<SortedDrawItem> items;
    const std::vector<CachedModel>* models = r.scene_pass ? &r.scene_pass->models : nullptr;
    if (models && !models->empty() && !r.scene_pass->primitives.empty()) {
        // Culling uses the separate kCamCullProj matrix, while the depth keys use the drawing
        // projection in view_proj.
        const Frustum frustum = frustum_from_view_proj(mat4_mul(r.camera_matrices[kCamCullProj], r.camera_matrices[kCamView]));
        for (size_t i = 0; i < models->size(); ++i) {
            const CachedModel& m = (*models)[i];
            const ModelPrimitive* p = cached_model_primitive(r.scene_pass->primitives, m);
            if (!p || !primitive_refractive(*p) || !p->refraction_bind_group) continue;
            // Bit 0 of explicit_bounds selects a box used as it stands, without the model
            // transform. Otherwise the primitive's local box is transformed, so it follows the
            // model.
            Aabb box = (m.explicit_bounds & 1)
                           ? Aabb{{m.bounds_min[0], m.bounds_min[1], m.bounds_min[2]},
                                  {m.bounds_max[0], m.bounds_max[1], m.bounds_max[2]}}
                           : aabb_transform(m.transform, {{p->local_min[0], p->local_min[1], p->local_min[2]},
                                                          {p->local_max[0], p->local_max[1], p->local_max[2]}});
            // The sort position starts as the translation column of the transform and is replaced
            // by the box centre when the box is valid; a box from 2 to 6 on an axis gives 4. A
            // model whose box has min x above max x is never culled and sorts by its origin.
            std::array<float, 3> reference{m.transform[12], m.transform[13], m.transform[14]};
            if (box.min[0] <= box.max[0]) {
                if (frustum_culls_aabb(frustum, box.min.data(), box.max.data())) continue;
                for (int a = 0; a < 3; ++a) reference[a] = 0.5f * (box.min[a] + box.max[a]);
            }
            SortedDrawItem item;
            // The secondary-UV shader needs its extra vertex stream, so such a primitive is
            // skipped when the stream has no buffer.
            if (p->refraction_uv1) {
                if (!p->refraction_uv1_buffer) continue;
                item.uv1_buffer = p->refraction_uv1_buffer;
            }
            // A primitive with its own vertex buffer is drawn from the start of it; one without
            // lives in the shared arena and has to be located there.
            if (p->vertex_buffer) {
                item.vertex_buffer = *p->vertex_buffer;
                if (p->index_buffer) item.index_buffer = *p->index_buffer;
            } else {
                if (r.gpu_driven) {
                    item.vertex_buffer = r.gpu_driven->arena.vertex_buffer;
                    item.index_buffer = r.gpu_driven->arena.index_buffer;
                }
                // A base vertex shifts every bound vertex stream alike. If a primitive began at
                // arena vertex 500, its own UV stream would also be read from element 500, far
                // past its data, so the arena buffers are offset and the base stays 0.
                if (p->refraction_uv1) {
                    // The secondary UVs hold only this primitive: address its slice from vertex 0.
                    item.vertex_offset = p->vertex_offset;
                    item.index_offset = p->index_offset;
                } else {
                    item.first_index = p->arena_first_index;
                    item.base_vertex = p->arena_base_vertex;
                }
            }
            if (m.uniform_slot >= r.model_uniform_bgs.size())
                stop("cached model uniform slot within the per-model bind groups");
            item.uniform_bind_group = r.model_uniform_bgs[size_t(m.uniform_slot)];
            item.material_bind_group = p->refraction_bind_group;
            item.index_count = p->index_count;
            item.double_sided = p->double_sided;
            item.layered = p->layered_refractive;
            item.mirrored = mat4_mirrors(m.transform) ? 1 : 0;
            // Models take their list index as key, from 0 up to the model count less one. That
            // count is passed to scene_collect_imported_refraction below.
            item.draw_key = i;
            item.depth_key = view_depth_of(view_proj, reference);
            items.push_back(std::move(item));
        }
    }
    // Scene nodes join the same list before ordering, so models and nodes are ordered against each
    // other and not drawn as two separate batches.
    scene_collect_imported_refraction(scene, items, view_proj, models ? models->size() : 0);
    sorted_draws_order(items);

    TransparencyState* t = r.transparency.get();
    const MaterialSystem* ms = r.material_system.get();
    const bool folded = refraction_folded(r);
    // Group 4 must fit the layout the pipelines were built with. refractive_pipeline_layout
    // prefers the native-reflection inputs in the same way, so their bind group has to exist by
    // this point whenever that layout does. The check comes before the empty-list return, so a
    // missing snapshot group stops the program even with nothing to draw.
    const bool own_inputs = t && t->refractive_inputs_bg;
    if (!folded && !own_inputs && !(ms && ms->scene_inputs_bind_group))
        stop("native imported refraction has scene snapshots");
    // Lighting, joints and scene inputs are the same for the whole pass; the uniform and material
    // groups, 0 and 2, travel with each item. These bindings are set even if the list turns out to
    // be empty.
    pass.set_bind_group(1, r.lighting_bg);
    pass.set_bind_group(3, r.joint_bg);
    if (own_inputs) {
        pass.set_bind_group(4, t->refractive_inputs_bg);
    } else if (!folded) {
        pass.set_bind_group(4, *ms->scene_inputs_bind_group);
    }
    if (items.empty()) return 0;
    // These point at fields of the transparency state and not at copies, so a pipeline created
    // into its field later in this function is seen through the pointer.
    const gpu::RenderPipeline* single = t ? (reactive ? &t->refractive_reactive : &t->refractive) : nullptr;
    const gpu::RenderPipeline* both =
        t ? (reactive ? &t->refractive_reactive_double_sided : &t->refractive_double_sided) : nullptr;
    // The bindings struct below stores the address of this vector and of the model list, so both
    // have to live until the items are recorded.
    std::vector<gpu::BindGroup> pages;
    for (const JointPage& p : r.joint_pages) pages.push_back(p.bind_group);
    const SortedRecordBindings b{.lighting_bg = r.lighting_bg, .joint_bg = r.joint_bg, .joint_page_bgs = &pages, .models = models};
    // Declared outside the condition because pair.layered may point to it until the recording call
    // at the end.
    SortedPipelinePair layered_pair;
    if (std::any_of(items.begin(), items.end(), [](const SortedDrawItem& i) { return i.layered != 0; }))
        layered_pair = layered_refractive_draw_pipelines(r, items, reactive);
    if (!single || !*single || !*both) stop("selected imported-refraction pipeline must be initialized");
    SortedPipelinePair pair{single, both};
    if (layered_pair.single_sided) pair.layered = &layered_pair;
    // Each optional pair is built and linked only if at least one item needs it, so a frame
    // without such items pays nothing for the variant. Links left unset belong to variants that no
    // item here asks for.
    if (std::any_of(items.begin(), items.end(), [](const SortedDrawItem& i) { return bool(i.uv1_buffer); })) {
        if (reactive) {
            refractive_reactive_uv1_pipelines_create(r);
            pair.single_sided_uv1 = &t->refractive_reactive_uv1;
            pair.double_sided_uv1 = &t->refractive_reactive_uv1_double_sided;
        } else {
            scene_refractive_uv1_pipelines_create(r);
            pair.single_sided_uv1 = &t->refractive_uv1;
            pair.double_sided_uv1 = &t->refractive_uv1_double_sided;
        }
    }
    // The filter mirrors what the default-texture pair supports: one ordinary, front-face-normal,
    // single-UV shader. There is no reactive version, so reactive frames keep the general pair,
    // and the "default_textures" skip entry turns the shortcut off.
    if (!reactive && !skip_list_contains("default_textures") &&
        std::any_of(items.begin(), items.end(), [](const SortedDrawItem& i) {
            return i.default_textures && !i.layered && !i.uv1_buffer && !i.mirrored;
        })) {
        refractive_default_textures_pipelines_create(r);
        pair.single_sided_default_textures = &t->refractive_default_textures;
        pair.double_sided_default_textures = &t->refractive_default_textures_double_sided;
    }
    if (std::any_of(items.begin(), items.end(), [](const SortedDrawItem& i) { return i.mirrored != 0; })) {
        refractive_mirrored_pipelines_create(r, reactive);
        pair.single_sided_mirrored = reactive ? &t->refractive_reactive_mirrored : &t->refractive_mirrored;
        pair.double_sided_mirrored =
            reactive ? &t->refractive_reactive_double_sided_mirrored : &t->refractive_double_sided_mirrored;
    }
    // Comes after the secondary-UV block, since the mirrored twins borrow its shader and layout
    // and would not be built without them. An item that passes this test has a UV buffer, so that
    // block has already run.
    if (std::any_of(items.begin(), items.end(),
                    [](const SortedDrawItem& i) { return i.mirrored != 0 && bool(i.uv1_buffer); })) {
        refractive_uv1_mirrored_pipelines_create(r, reactive);
        pair.single_sided_uv1_mirrored = reactive ? &t->refractive_reactive_uv1_mirrored : &t->refractive_uv1_mirrored;
        pair.double_sided_uv1_mirrored =
            reactive ? &t->refractive_reactive_uv1_double_sided_mirrored : &t->refractive_uv1_double_sided_mirrored;
    }
    return sorted_items_record(pass, items, b, pair);
}

// Packs the uniform as floats: 0 to 15 view, 16 to 31 projection, 32 to 35 settings, 36 to 39 the
// mirror plane. The fixed indices need a size of at least 160 bytes, and the order has to match
// the struct the shader declares.
std::array<uint8_t, kRefractiveReflectionParamsSize> refractive_reflection_params_bytes(
    const Mat4f& view, const Mat4f& proj, bool reflections_on, const std::optional<RefractivePlanarProbe>& probe) {
    std::array<float, kRefractiveReflectionParamsSize / 4> f{};
    std::memcpy(f.data(), view.data(), 64);
    std::memcpy(f.data() + 16, proj.data(), 64);
    f[32] = reflections_on ? 1.0f : 0.0f;
    f[33] = 8.0f;   // maximum ray distance
    f[34] = 8.0f;   // steps
    f[35] = 0.45f;  // roughness where the screen march gives way to the environment
    // The plane passes through (0, height, 0), so its offset is the dot product of the normal with
    // that point, which leaves normal.y * height. A normal of (0, 1, 0) at height 2 gives 2. The
    // normal is stored as received, so the caller must supply it at unit length if the shader
    // expects that. Without a probe the four values stay zero.
    if (probe) {
        f[36] = probe->normal[0];
        f[37] = probe->normal[1];
        f[38] = probe->normal[2];
        f[39] = probe->normal[1] * probe->height;
    }
    std::array<uint8_t, kRefractiveReflectionParamsSize> out{};
    std::memcpy(out.data(), f.data(), out.size());
    return out;
}

// Uploads this frame's parameters and wraps them with the current views. Queue writes land before
// the next submitted commands, so a second call with the same uniform buffer before that submit
// would replace the first call's values for both.
gpu::BindGroup refractive_inputs_bind_group(const gpu::Device& device, const gpu::Queue& queue,
                                            const RefractiveInputs& inputs, const Mat4f& view, const Mat4f& proj,
                                            bool reflections_on, const std::optional<RefractivePlanarProbe>& probe) {
    const auto bytes = refractive_reflection_params_bytes(view, proj, reflections_on, probe);
    queue.write_buffer(inputs.uniforms, 0, bytes.data(), bytes.size());
    // Entries 0 to 4 follow the layout made in scene_refractive_pipelines_create, with depth at 2
    // because that slot is declared with a depth sample type.
    return device.create_bind_group({.label = "scene_refractive_inputs_bg",
                                     .layout = inputs.layout,
                                     .entries = {{.binding = 0, .texture_view = inputs.color},
                                                 {.binding = 1, .sampler = inputs.sampler},
                                                 {.binding = 2, .texture_view = inputs.depth},
                                                 {.binding = 3, .buffer = inputs.uniforms},
                                                 {.binding = 4, .texture_view = inputs.planar}}});
}

}  // namespace alder
