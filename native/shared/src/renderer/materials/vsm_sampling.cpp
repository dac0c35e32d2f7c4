/*
 * Builds shader texts that sample virtual shadows by editing WGSL source at fixed anchor strings.
 * All three splices put a declaration block first and then the source with the embedded sampling
 * functions, or a part of them, added. Existing call sites are rerouted by replacing their text or
 * by taking over the name they call. Missing function markers stop the program, except the
 * material cascade head, whose absence means that the declarations alone are needed.
 */
#include "engine/renderer/materials/vsm_sampling.hpp"

#include "base/stop.hpp"
#include "engine/renderer/materials/scene_shader.hpp"

namespace alder {
namespace embedded_wgsl {
extern const std::string_view vsm_declarations;
extern const std::string_view vsm_sampling;
extern const std::string_view vsm_material_sampling;
}  // namespace embedded_wgsl

namespace {

// The search resumes after the inserted text, so a replacement that contains its anchor is not
// edited again. `from` must not be empty, because an empty match would be found without end.
std::string replace_every(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

constexpr std::string_view kLocalSection = "fn local_shadow_face(";
constexpr std::string_view kForwardTerm = "pl.color.rgb * pl.color.w * diff * atten2;";
constexpr std::string_view kMaterialCascadeHead = "fn sample_shadow_cascade(";
constexpr std::string_view kMaterialSunHead = "fn sample_sun_shadow(world_pos: vec3<f32>) -> f32 {";

}  // namespace

std::string_view vsm_declarations_text() { return embedded_wgsl::vsm_declarations; }
std::string_view vsm_sampling_text() { return embedded_wgsl::vsm_sampling; }
std::string_view vsm_material_sampling_text() { return embedded_wgsl::vsm_material_sampling; }

std::string vsm_material_declarations() {
    std::string text(vsm_declarations_text());
    // The new numbers 10 to 12 do not overlap the old 13 to 15, so no pass picks up the result of
    // an earlier one.
    for (const auto& [from, to] : {std::pair{"@binding(13)", "@binding(10)"}, std::pair{"@binding(14)", "@binding(11)"},
                                   std::pair{"@binding(15)", "@binding(12)"}})
        text = replace_every(std::move(text), from, to);
    return text;
}

std::string vsm_material_sampling_splice(std::string_view source) {
    std::string out = vsm_material_declarations();
    const size_t own = source.find(kMaterialCascadeHead);
    if (own == std::string_view::npos) return out.append(source);
    std::string edited(source);
    // The anchor starts with "fn ", so the declaration is renamed and the calls are not; they then
    // reach the function of that name in the inserted text.
    edited.replace(own, kMaterialCascadeHead.size(), "fn sample_shadow_cascade_csm(");
    // Searched in the edited text because the rename adds four characters, which would shift an
    // offset taken from `source`.
    const size_t sun = edited.find(kMaterialSunHead);
    if (sun == std::string::npos) stop("material shadow helper missing sample_sun_shadow");
    out.append(edited, 0, sun);
    out.append(vsm_material_sampling_text());
    out.append("\n");
    out.append(edited, sun);
    return out;
}

std::string vsm_scene_sampling_splice(std::string_view source) {
    namespace a = scene_anchor;
    const size_t head = source.find(a::sample_shadow_head);
    if (head == std::string_view::npos) stop("scene shader missing sample_shadow marker");
    // The shadow call needs the index variable that is in scope at the light term, which differs
    // between the clustered loop and the plain one. The clustered loop must therefore be spliced
    // in before this runs.
    const std::string name = source.find(a::clustered_index) != std::string_view::npos ? "light_index" : "i";
    std::string out(vsm_declarations_text());
    out.append(source.substr(0, head));
    out.append(vsm_sampling_text());
    out.append("\n");
    out.append(source.substr(head));
    // Both replacements scan the whole assembled text, inserted functions included, and an absent
    // term leaves the text as it is.
    out = replace_every(out, a::sample_cascade_return,
                        "return sample_virtual_shadow(cascade, recv_pos, shadow_uv, depth_ref);");
    return replace_every(out, a::point_light_term,
                         "pl.color.w * atten2 * sample_local_shadow(" + name + ", in.world_pos)");
}

std::string vsm_scene_helper_source(std::string_view source) {
    const std::string_view text = vsm_sampling_text();
    const size_t at = text.find(kLocalSection);
    if (at == std::string_view::npos) stop("VSM scene helper missing local-shadow section");
    // The local section needs the shared page helpers that precede the directional function.
    const size_t helpers_end = text.find("fn sample_virtual_shadow(");
    std::string out(vsm_declarations_text());
    out.append("\n@group(1) @binding(8) var shadow_samp: sampler_comparison;\n");
    // Two pieces are joined, the helpers before the directional function and everything from the
    // local section on, so the directional function between them is left out.
    out.append(text.substr(0, helpers_end));
    out.append(text.substr(at));
    out.append("\n");
    out.append(replace_every(std::string(source), kForwardTerm,
                             "pl.color.rgb * pl.color.w * diff * atten2 * sample_local_shadow(i, in.world_pos);"));
    return out;
}

}  // namespace alder
