/*
 * Turns a scene shader text into one that samples virtual and local-light shadows. The splice puts
 * declarations in front and two shader functions before the sampling head, then swaps existing
 * expressions for calls to those functions. Each call builds a new string from its input.
 */
#include "shader_test_splices.hpp"

#include "engine/renderer/materials/scene_shader.hpp"
#include "engine/renderer/materials/vsm_sampling.hpp"
#include "base/stop.hpp"

namespace shader_test {

namespace {

std::string replace_every(std::string text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement may contain the anchor itself:
    // "a" to "aa" turns "aba" into "aabaa". The anchor must not be empty, or the matches never run
    // out.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A page entry of 0 falls back to the cascade result; otherwise its low 16 bits hold the layer
// plus one, so 0x10003 gives layer 2.
constexpr std::string_view kVsmFunctions =
    R"(fn sample_virtual_shadow(cascade: i32, world_pos: vec3<f32>, csm_uv: vec2<f32>, csm_depth_ref: f32) -> f32 {
    let csm = sample_cascade(cascade, csm_uv, csm_depth_ref);
    if (vsm_params.words.x == 0u) {
        return csm;
    }
    let clip = vsm_params.level_vps[cascade] * vec4<f32>(world_pos, 1.0);
    let entry = textureLoad(vsm_page_table, vec2<i32>(0, 0), cascade, 0).x;
    if (entry == 0u) {
        return csm;
    }
    let layer = i32(entry & 0xFFFFu) - 1;
    return textureSampleCompareLevel(vsm_physical_pages, shadow_samp, csm_uv, layer, clip.z / clip.w);
}

fn sample_local_shadow(light_index: u32, world_pos: vec3<f32>) -> f32 {
    if ((vsm_params.words.x & 2u) == 0u) {
        return 1.0;
    }
    let light_meta = vsm_params.local_light_meta[light_index];
    let to_light = world_pos - lighting.point_lights[light_index].position.xyz;
    return select(1.0, 0.0, light_meta.x == 1u || dot(to_light, to_light) < 0.0);
}

)";

}  // namespace

std::string test_virtual_shadow_splice(std::string_view text) {
    namespace a = alder::scene_anchor;
    size_t head = text.find(a::sample_shadow_head);
    if (head == std::string_view::npos) alder::stop("scene shader missing sample_shadow marker");
    // The inserted call indexes by the light loop's own variable, so the loop must have its final
    // form before this runs.
    std::string name = text.find(a::clustered_index) != std::string_view::npos ? "light_index" : "i";
    std::string out(alder::vsm_declarations_text());
    out.append(text.substr(0, head));
    out.append(kVsmFunctions);
    out.append(text.substr(head));
    out = replace_every(out, a::sample_cascade_return,
                        "return sample_virtual_shadow(cascade, recv_pos, shadow_uv, depth_ref);");
    return replace_every(out, a::point_light_term,
                         "pl.color.w * atten2 * sample_local_shadow(" + name + ", in.world_pos)");
}

}  // namespace shader_test
