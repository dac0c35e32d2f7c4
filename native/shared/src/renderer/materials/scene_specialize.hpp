// Text edits that make the scene-shader variants: tier shadings, the clustered point-light loop,
// shadow-sampling splices, the IBL and prepass strips, extra entry points and preambles.
// Every edit takes a text and returns a new one; an anchor an edit needs that is missing stops
// the program with a sentence naming it, the optional strips leave the text unchanged.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/gpu/gpu.hpp"

namespace alder {

// A shader text: borrowed from the embedded sources, or owned once an edit has made a new one.
class ShaderText {
public:
    ShaderText(std::string_view borrowed) : text_(borrowed) {}
    ShaderText(std::string owned) : text_(std::move(owned)) {}
    std::string_view view() const {
        if (auto* s = std::get_if<std::string>(&text_)) return *s;
        return std::get<std::string_view>(text_);
    }
    bool owned() const { return std::holds_alternative<std::string>(text_); }

private:
    std::variant<std::string_view, std::string> text_;
};

// The low-tier (ALDER_LOW_TIER = "1") or mobile (ALDER_MOBILE_SHADING = "1") shading, low tier
// first; otherwise the text itself.
ShaderText scene_shading_tier_variant(ShaderText text);
// Replaces shade_main_scene (head up to the @fragment line of fs_main_scene) by `replacement`
// and sample_cascade by its 4-tap tent form.
std::string shade_main_scene_replace(std::string_view text, std::string_view replacement);

// The shadow-sampling splices. An empty virtual-shadow splice that is needed stops; an empty
// local-light one is local_shadow_sampling_splice.
struct SceneShadowSplices {
    std::function<std::string(std::string_view)> virtual_shadows;  // virtual shadow maps
    std::function<std::string(std::string_view)> local_light_shadows;
};

// ALDER_SKIP items (re-read on every call): trimmed, split at commas.
std::vector<std::string> scene_skip_items();

// Froxel loop (when `froxel` and ALDER_SKIP allow), shadow sampling (virtual shadows when `vsm`,
// else local-light shadows when the scene local-light switch is on), IBL strip, in that order.
std::string scene_shader_specialize(std::string_view text, bool froxel, bool vsm,
                                    const SceneShadowSplices& splices = {});
std::string froxel_light_loop_splice(std::string_view text);
// Each point light's contribution times its local-light shadow term, with the shadow bindings
// (group 1 bindings 16 and 17) and their sampling appended.
std::string local_shadow_sampling_splice(std::string_view text);
std::string ibl_strip(std::string_view text);
std::string prepass_strip(std::string_view text);
// Every read of a material texture (the legacy bindings and the bindless reads alike) replaced by
// the texel of the slot's default texture: white, or the flat normal; the base colour's size is
// 1 x 1. For materials whose five slots all hold the defaults the result shades identically.
std::string default_texture_reads_fold(std::string_view text);

// "const ALDER_RAY_QUERY_NEEDS_PROCEED: bool = ...;" and a line feed, for ray-query shaders.
std::string_view ray_query_preamble(const gpu::Device& device);
std::string_view ray_query_preamble_for(gpu::Backend backend);

// Appends the weighted-blended transparency entry fs_weighted_transparent_scene.
std::string weighted_transparency_fragment_append(std::string_view text);
// Appends fs_transparent_scene_reactive: the transparent colour and its clamped alpha as the
// temporal reactive coverage.
std::string transparent_reactive_fragment_append(std::string_view text);

}  // namespace alder
