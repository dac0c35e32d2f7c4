// The scene shader texts and the anchors that the edits of the scene-shader variants rely on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace alder {

// The embedded texts (LF line ends).
std::string_view scene_shader_source();            // the full scene shader
std::string_view scene_shading_low_tier_source();  // a shade_main_scene for the low tier
std::string_view scene_shading_mobile_source();    // a shade_main_scene for mobile shading
std::string_view froxel_assign_source();           // the froxel assignment compute shader (cs_main)
// The clustered point-light loop spliced in place of the reference loop.
std::string_view froxel_light_loop_source();
// FroxelParams and its three group 1 bindings, put at the start of a spliced text.
std::string_view froxel_declarations_source();
// The local-light shadow bindings of group 1 that the local-light shadow splice appends, and the
// sampling it shares with the material library.
std::string_view scene_local_shadows_source();
std::string_view local_shadow_sampling_source();

namespace scene_anchor {
inline constexpr std::string_view shade_main_head =
    "fn shade_main_scene(in: VertexOutputScene, front_facing: bool) -> SceneOut {";
inline constexpr std::string_view fragment_line = "@fragment";
inline constexpr std::string_view fs_main_start = "fn fs_main_scene(";
inline constexpr std::string_view sample_cascade_head =
    "fn sample_cascade(cascade: i32, shadow_uv: vec2<f32>, depth_ref: f32) -> f32 {";
inline constexpr std::string_view sample_shadow_head =
    "fn sample_shadow(world_pos: vec3<f32>, geo_n: vec3<f32>, frag_xy: vec2<f32>) -> f32 {";
inline constexpr std::string_view sample_cascade_return = "return sample_cascade(cascade, shadow_uv, depth_ref);";
inline constexpr std::string_view point_loop_begin = "// BEGIN-POINT-LIGHT-LOOP";
inline constexpr std::string_view point_loop_end = "// END-POINT-LIGHT-LOOP";
inline constexpr std::string_view point_light_term = "pl.color.w * atten2";
inline constexpr std::string_view layered_base_head = "fn shade_layered_base_pbr(";
inline constexpr std::string_view ibl_begin = "//IBL_STRIP_BEGIN";
inline constexpr std::string_view ibl_end = "//IBL_STRIP_END";
inline constexpr std::string_view prepass_begin = "//PREPASS_STRIP_BEGIN";
inline constexpr std::string_view prepass_end = "//PREPASS_STRIP_END";
inline constexpr std::string_view direct_call = "shade_pbr_f0(n, v,";
inline constexpr std::string_view direct_args = "light_diffuse, light_f0, roughness";
inline constexpr std::string_view clustered_index = "let light_index = cluster_indices[";
}  // namespace scene_anchor

// Texts the anchor table speaks of.
enum class SceneText : uint8_t { Scene, LowTier, Mobile, FroxelLoop, Count };

// One anchor and the number of times it occurs in each text (-1: not part of that text's
// contract).
struct SceneAnchorRule {
    std::string_view anchor;
    std::string_view used_by;
    int count[static_cast<size_t>(SceneText::Count)];
};

std::span<const SceneAnchorRule> scene_shader_anchor_table();
std::string_view scene_text(SceneText which);

// Non-overlapping occurrences of `needle` in `text`.
size_t count_occurrences(std::string_view text, std::string_view needle);

}  // namespace alder
