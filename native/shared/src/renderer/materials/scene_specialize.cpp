/*
 * Turns the scene shader into its variants by finding fixed strings in the WGSL and cutting,
 * replacing or appending text. The tier variant comes first, since it replaces the whole shading
 * function; scene_shader_specialize then splices the light loop, the shadows and the ambient
 * fallback into the result, and the prepass strip and the texture fold work on that. Splices that
 * depend on an anchor call stop when it is missing, while the block strips return the text
 * unchanged. Environment variables steer several steps, so equal arguments can give different
 * texts.
 */
#include "engine/renderer/materials/scene_specialize.hpp"

#include <algorithm>
#include <cctype>

#include "platform/os/os.hpp"
#include "engine/renderer/materials/lighting.hpp"
#include "engine/renderer/materials/scene_shader.hpp"
#include "base/stop.hpp"
#include "engine/core/switches.hpp"

namespace alder {

namespace a = scene_anchor;

namespace {

// Unset, empty, "true" and "01" all count as off.
bool env_exactly_one(const char* name) {
    auto v = os::env_text(name);
    return v && *v == "1";
}

// End of the line feed that closes `line` at `at` (an optional carriage return before it).
size_t line_break_after(std::string_view text, size_t at) {
    // The size test comes first in both lines, so an offset at the end of the text is never read.
    // A closing line without a line break therefore does not count as closed.
    if (at < text.size() && text[at] == '\n') return at + 1;
    if (at + 1 < text.size() && text[at] == '\r' && text[at + 1] == '\n') return at + 2;
    return std::string_view::npos;
}

// Start of a line "@fragment" followed by a line beginning "fn fs_main_scene(", from `from` on.
size_t find_fs_main_entry(std::string_view text, size_t from) {
    for (size_t at = text.find(a::fragment_line, from); at != std::string_view::npos;
         at = text.find(a::fragment_line, at + 1)) {
        // Rules out a mention inside a line, such as a comment that contains the attribute. The
        // following line is tested too, because other fragment entry points carry the same
        // attribute.
        bool line_start = at == 0 || text[at - 1] == '\n';
        size_t next = line_break_after(text, at + a::fragment_line.size());
        if (line_start && next != std::string_view::npos && text.substr(next).starts_with(a::fs_main_start)) return at;
    }
    return std::string_view::npos;
}

// One past the "\n}\n" (or "\r\n}\r\n") that ends the function whose head starts at `head`.
size_t function_end(std::string_view text, size_t head) {
    // Relies on the layout of the text instead of counting braces: only a brace in the first
    // column followed directly by a line break ends the function. Indented inner braces have
    // spaces after the line feed, and a "};" fails the line break test.
    for (size_t at = text.find("\n}", head); at != std::string_view::npos; at = text.find("\n}", at + 1)) {
        size_t end = line_break_after(text, at + 2);
        if (end != std::string_view::npos) return end;
    }
    return std::string_view::npos;
}

// Keeps the head of the function it replaces, so its callers and later searches for that head
// still work. The text it goes into must declare shadow_tex and pcf_tent4.
constexpr std::string_view kTentSampleCascade =
    "fn sample_cascade(cascade: i32, shadow_uv: vec2<f32>, depth_ref: f32) -> f32 {\n"
    "    let texel = 1.0 / vec2<f32>(textureDimensions(shadow_tex).xy);\n"
    "    return pcf_tent4(cascade, shadow_uv, texel, depth_ref) * 0.25;\n"
    "}\n";

// Declares the ambient names that code behind the removed block can go on reading. With base color
// 0.8, no metal, full occlusion factor and camera_pos.w of 1, the diffuse term is 0.8 * 0.35 =
// 0.28; a full metal gets 0.
constexpr std::string_view kFlatAmbientFallback =
    "\n    let ibl_diffuse = base_color * (1.0 - metallic) * occlusion * lighting.camera_pos.w * 0.35;\n"
    "    let ibl_spec = vec3<f32>(0.0);\n"
    "    let ibl_clearcoat = vec3<f32>(0.0);\n"
    "    let ibl_sheen = vec3<f32>(0.0);\n";

// Searches only the source text and never what it has inserted. That matters for the shadow
// splice, whose replacement contains the very term it looks for. The search string must not be
// empty, or the position would never advance.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    for (size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, at)) {
        out.append(text.substr(at, hit - at));
        out.append(to);
        at = hit + from.size();
    }
    out.append(text.substr(at));
    return out;
}

// Text before the begin marker joined to the text after the end marker, with `between` in
// place of the block; unchanged when a marker is missing or they are out of order.
std::string strip_block(std::string_view text, std::string_view begin, std::string_view end, std::string_view between) {
    size_t b = text.find(begin);
    size_t e = text.find(end);
    // Leaving the text alone here makes a second strip of the same single block a no-op.
    if (b == std::string_view::npos || e == std::string_view::npos || b >= e) return std::string(text);
    std::string out;
    out.reserve(text.size());
    out.append(text.substr(0, b));
    out.append(between);
    out.append(text.substr(e + end.size()));
    return out;
}

}  // namespace

// Everything from the function head up to the "@fragment" line of fs_main_scene goes, including
// any helper between them, so the replacement has to bring along whatever the rest still needs
// from that stretch.
std::string shade_main_scene_replace(std::string_view text, std::string_view replacement) {
    size_t head = text.find(a::shade_main_head);
    if (head == std::string_view::npos) stop("scene shader missing shade_main_scene");
    size_t entry = find_fs_main_entry(text, head);
    if (entry == std::string_view::npos) stop("scene shader missing fs_main_scene after shade_main_scene");
    std::string out;
    out.reserve(text.size());
    out.append(text.substr(0, head));
    out.append(replacement);
    out.append(text.substr(entry));

    // Searched in the new text, because the replacement may have a different length and offsets
    // from the old text would no longer fit.
    size_t cascade = out.find(a::sample_cascade_head);
    if (cascade == std::string::npos) stop("scene shader missing sample_cascade");
    size_t end = function_end(out, cascade);
    if (end == std::string_view::npos) stop("sample_cascade without an end");
    // The end lies behind the function's last line break, and the replacement ends in one too, so
    // the following line stays separate.
    out.replace(cascade, end - cascade, kTentSampleCascade);
    return out;
}

// The low tier wins when both variables are "1". A text without the expected functions stops only
// if one of the variants is chosen.
ShaderText scene_shading_tier_variant(ShaderText text) {
    if (env_exactly_one("ALDER_LOW_TIER"))
        return shade_main_scene_replace(text.view(), scene_shading_low_tier_source());
    if (env_exactly_one("ALDER_MOBILE_SHADING"))
        return shade_main_scene_replace(text.view(), scene_shading_mobile_source());
    return text;
}

// Empty items are kept: "ibl,,froxel_shader" gives three entries, the middle one empty, which
// matches none of the names looked up. An unset or empty variable gives no entries.
std::vector<std::string> scene_skip_items() {
    std::vector<std::string> items;
    auto value = os::env_text("ALDER_SKIP");
    if (!value || value->empty()) return items;
    std::string_view rest = *value;
    while (true) {
        // Without a further comma the position is npos, and substr then takes the whole rest as
        // the last item.
        size_t comma = rest.find(',');
        items.emplace_back(trim_white_space(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return items;
}

// Both markers go away with the old loop, so a second call on the result finds no begin marker and
// stops.
std::string froxel_light_loop_splice(std::string_view text) {
    size_t begin = text.find(a::point_loop_begin);
    if (begin == std::string_view::npos) stop("scene shader missing BEGIN-POINT-LIGHT-LOOP marker");
    // An end marker before the begin marker closes nothing: the loop has no end.
    size_t end = text.find(a::point_loop_end, begin);
    if (end == std::string_view::npos) stop("scene shader missing END marker");

    std::string loop(froxel_light_loop_source());
    // Layered shading takes a surface and raw material inputs, so the call becomes
    // "shade_layered_pbr(layered_surface, n, v," and its arguments "base_color, metallic,
    // roughness". Only the inserted loop is rewritten; the calls in the surrounding text are left
    // as they came.
    if (text.find(a::layered_base_head) != std::string_view::npos) {
        loop = replace_all(loop, a::direct_call, "shade_layered_pbr(layered_surface, n, v,");
        loop = replace_all(loop, a::direct_args, "base_color, metallic, roughness");
    }
    std::string out;
    out.reserve(text.size() + loop.size() + froxel_declarations_source().size());
    // WGSL accepts module-scope declarations in any order, but directives such as enable must
    // precede them all, so the incoming text cannot begin with one.
    out.append(froxel_declarations_source());
    out.append(text.substr(0, begin));
    out.append(loop);
    out.append(text.substr(end + a::point_loop_end.size()));
    return out;
}

// Has to run after the froxel splice, because the loop present in the text decides the index name.
// In the clustered case the term becomes "pl.color.w * atten2 *
// scene_local_light_shadow(light_index, in.world_pos, n, to_light / dist)", so those names must be
// in scope wherever the term stands.
std::string local_shadow_sampling_splice(std::string_view text) {
    if (text.find(a::point_light_term) == std::string_view::npos)
        stop("scene shader missing the point-light term of the local-light shadows");
    // The clustered loop names its light light_index, the reference loop i.
    const std::string_view index = text.find(a::clustered_index) != std::string_view::npos ? "light_index" : "i";
    std::string out = replace_all(text, a::point_light_term,
                                  std::string(a::point_light_term) + " * scene_local_light_shadow(" +
                                      std::string(index) + ", in.world_pos, n, to_light / dist)");
    out.append(scene_local_shadows_source());
    out.append(local_shadow_sampling_source());
    return out;
}

std::string ibl_strip(std::string_view text) {
    return strip_block(text, a::ibl_begin, a::ibl_end, kFlatAmbientFallback);
}

std::string prepass_strip(std::string_view text) { return strip_block(text, a::prepass_begin, a::prepass_end, {}); }

namespace {

// A material-texture read and the value it gives when the slot holds its default texture.
struct DefaultRead {
    std::string_view function;
    std::string_view first_argument;
    std::string_view value;
};

constexpr std::string_view kWhiteTexel = "vec4<f32>(1.0)";
constexpr std::string_view kFlatNormalTexel = "vec4<f32>(128.0 / 255.0, 128.0 / 255.0, 1.0, 0.0)";
// Unsigned, because textureDimensions returns vec2<u32> for a 2D texture and the surrounding
// expression has to keep its type.
constexpr std::string_view kOneTexelSize = "vec2<u32>(1u, 1u)";

// A row applies only when both the function name and the whole first argument match exactly. No
// pair occurs twice, so the order of the rows does not matter. A new way of reading a material
// texture needs its own row, or the fold below stops.
constexpr DefaultRead kDefaultReads[] = {
    {"textureSample", "base_color_tex", kWhiteTexel},
    {"textureSampleBias", "base_color_tex", kWhiteTexel},
    {"textureSampleLevel", "base_color_tex", kWhiteTexel},
    {"textureDimensions", "base_color_tex", kOneTexelSize},
    {"textureSample", "normal_tex", kFlatNormalTexel},
    {"textureSampleBias", "normal_tex", kFlatNormalTexel},
    {"textureSampleLevel", "normal_tex", kFlatNormalTexel},
    {"textureSample", "mr_tex", kWhiteTexel},
    {"textureSampleBias", "mr_tex", kWhiteTexel},
    {"textureSampleLevel", "mr_tex", kWhiteTexel},
    {"textureSample", "em_tex", kWhiteTexel},
    {"textureSampleBias", "em_tex", kWhiteTexel},
    {"textureSampleLevel", "em_tex", kWhiteTexel},
    {"textureSample", "occ_tex", kWhiteTexel},
    {"textureSampleBias", "occ_tex", kWhiteTexel},
    {"textureSampleLevel", "occ_tex", kWhiteTexel},
    {"material_sample_bias", "base_color_tex", kWhiteTexel},
    {"material_sample_bias", "normal_tex", kFlatNormalTexel},
    {"material_sample", "mr_tex", kWhiteTexel},
    {"material_sample_bias", "em_tex", kWhiteTexel},
    {"material_sample", "occ_tex", kWhiteTexel},
    // The bindless forms of the GPU-driven shader.
    {"alder_sample_raw", "material.texture_ids_0.x", kWhiteTexel},
    {"alder_sample_raw_bias", "material.texture_ids_0.x", kWhiteTexel},
    {"alder_sample_raw_level", "material.texture_ids_0.x", kWhiteTexel},
    {"alder_sample_raw", "material.texture_ids_0.z", kWhiteTexel},
    {"alder_sample_raw_bias", "material.texture_ids_0.w", kWhiteTexel},
    {"alder_sample_raw", "material.texture_ids_1.x", kWhiteTexel},
    {"alder_sample_normal_raw_bias", "material", kFlatNormalTexel},
    {"alder_base_color_dimensions", "material", kOneTexelSize},
};

// The cast is needed because isalnum is undefined for negative char values other than EOF.
bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The default value of the call whose name ends just before `open` (a '('), with `close` set to
// its ')'; empty when the call is not a material-texture read.
std::string_view default_read_at(std::string_view text, size_t name_start, size_t open, size_t& close) {
    const std::string_view name = text.substr(name_start, open - name_start);
    int depth = 0;
    // Ends the first argument: the first comma at depth 1, or the closing parenthesis for a single
    // argument as in "textureDimensions(base_color_tex)". Commas within nested calls stand at
    // depth 2 or more and are passed over.
    size_t first_end = std::string_view::npos;
    for (size_t i = open; i < text.size(); ++i) {
        if (text[i] == '(') ++depth;
        if (text[i] == ')' && --depth == 0) {
            close = i;
            if (first_end == std::string_view::npos) first_end = i;
            break;
        }
        if (text[i] == ',' && depth == 1 && first_end == std::string_view::npos) first_end = i;
    }
    // The text ended before the call was closed, so close was not set and there is nothing to
    // fold.
    if (depth != 0) return {};
    const std::string_view first = trimmed(text.substr(open + 1, first_end - open - 1));
    for (const DefaultRead& d : kDefaultReads)
        if (d.function == name && d.first_argument == first) return d.value;
    return {};
}

}  // namespace

// Visits each opening parenthesis, walks back over the name before it and swaps a known read for
// its constant: "material_sample(mr_tex, mr_samp, mr_uv)" becomes "vec4<f32>(1.0)". The walk back
// stops at copied, so it never reaches into a call already replaced.
std::string default_texture_reads_fold(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (size_t open = text.find('('); open != std::string_view::npos; open = text.find('(', open + 1)) {
        size_t start = open;
        while (start > copied && identifier_char(text[start - 1])) --start;
        // No name means a grouping parenthesis or a keyword followed by a space; a dot before the
        // name means a member and not a free function.
        if (start == open || (start > 0 && text[start - 1] == '.')) continue;
        size_t close = 0;
        const std::string_view value = default_read_at(text, start, open, close);
        // The scan goes on inside this call, so a read nested in the arguments of another function
        // is still found.
        if (value.empty()) continue;
        out.append(text.substr(copied, start - copied));
        out.append(value);
        copied = close + 1;
        // The arguments vanished with the call, so the search resumes behind its closing
        // parenthesis.
        open = close;
    }
    out.append(text.substr(copied));
    // Each pattern except the last starts with a parenthesis, so the texture declarations, which
    // remain in the text, do not trigger the stop.
    for (std::string_view left : {"(base_color_tex,", "(base_color_tex)", "(normal_tex,", "(mr_tex,", "(em_tex,",
                                  "(occ_tex,", "(material.texture_ids_", "alder_sample_normal_raw_bias(material"})
        if (out.find(left) != std::string::npos)
            stop("a material-texture read the default-texture variant cannot fold remains: " + std::string(left));
    return out;
}

// The froxel loop goes in first, because the shadow splices edit whichever light loop they find. A
// virtual-shadow splice excludes the local-light one, and a caller's local-light splice takes
// precedence over the built-in.
std::string scene_shader_specialize(std::string_view text, bool froxel, bool vsm, const SceneShadowSplices& splices) {
    std::vector<std::string> skip = scene_skip_items();
    auto listed = [&](std::string_view item) { return std::find(skip.begin(), skip.end(), item) != skip.end(); };

    std::string out(text);
    // "froxel_shader" in ALDER_SKIP keeps the reference loop, unless "clustered_on" is listed as
    // well; that item alone changes nothing. Names must match exactly, including case.
    if (froxel && (!listed("froxel_shader") || listed("clustered_on"))) out = froxel_light_loop_splice(out);
    if (vsm) {
        if (!splices.virtual_shadows) stop("scene shader specialisation has a virtual-shadow splice");
        out = splices.virtual_shadows(out);
    } else if (scene_local_light_shadows_cached()) {
        out = splices.local_light_shadows ? splices.local_light_shadows(out) : local_shadow_sampling_splice(out);
    }
    if (listed("ibl")) out = ibl_strip(out);
    return out;
}

// Both branches declare the same constant, so shader code that reads it compiles for either kind
// of backend and only the value differs.
std::string_view ray_query_preamble_for(gpu::Backend backend) {
    if (backend == gpu::Backend::Metal) return "const ALDER_RAY_QUERY_NEEDS_PROCEED: bool = false;\n";
    return "const ALDER_RAY_QUERY_NEEDS_PROCEED: bool = true;\n";
}

std::string_view ray_query_preamble(const gpu::Device& device) {
    return ray_query_preamble_for(device.adapter_info().backend);
}

// The entry calls shade_main_scene and names VertexOutputScene, so the text must declare both.
// Nearer fragments weigh more: depth 0 gives 1.0, depth 0.5 gives 0.1 + 0.9 * 0.125 = 0.2125 and
// depth 1 gives 0.1. A component that differs from itself is NaN and becomes 0, which keeps it
// from spreading through the accumulated sum. The revealage output carries the plain alpha without
// the weight.
std::string weighted_transparency_fragment_append(std::string_view text) {
    static constexpr std::string_view kEntry =
        "\n\n"
        "struct WeightedTransparencyOut {\n"
        "    @location(0) accumulation: vec4<f32>,\n"
        "    @location(1) revealage: f32,\n"
        "};\n"
        "\n"
        "@fragment\n"
        "fn fs_weighted_transparent_scene(in: VertexOutputScene, @builtin(front_facing) front_facing: bool) -> "
        "WeightedTransparencyOut {\n"
        "    let shaded = shade_main_scene(in, front_facing).color;\n"
        "    let alpha = clamp(shaded.a, 0.0, 1.0);\n"
        "    let depth = clamp(in.clip_position.z, 0.0, 1.0);\n"
        "    let closeness = 1.0 - depth;\n"
        "    let weight = 0.1 + 0.9 * closeness * closeness * closeness;\n"
        "    let weighted_alpha = alpha * weight;\n"
        "    let finite_color = select(shaded.rgb, vec3<f32>(0.0), shaded.rgb != shaded.rgb);\n"
        "    var result: WeightedTransparencyOut;\n"
        "    result.accumulation = vec4<f32>(finite_color * weighted_alpha, weighted_alpha);\n"
        "    result.revealage = alpha;\n"
        "    return result;\n"
        "}\n";
    std::string out(text);
    // Appending twice would declare the struct and the entry point twice, which WGSL rejects.
    out.append(kEntry);
    return out;
}

// The reactive value is the alpha clamped to 0 to 1, while the color output keeps its alpha as
// shaded. Because of the suffix in its name, the new entry does not match the anchor "fn
// fs_transparent_scene(", so that anchor's count stays as it was.
std::string transparent_reactive_fragment_append(std::string_view text) {
    static constexpr std::string_view kEntry =
        "\n\n"
        "struct TransparentReactiveOut {\n"
        "    @location(0) color: vec4<f32>,\n"
        "    @location(1) reactive: f32,\n"
        "};\n"
        "\n"
        "@fragment\n"
        "fn fs_transparent_scene_reactive(in: VertexOutputScene, @builtin(front_facing) front_facing: bool) -> "
        "TransparentReactiveOut {\n"
        "    let color = shade_main_scene(in, front_facing).color;\n"
        "    var out: TransparentReactiveOut;\n"
        "    out.color = color;\n"
        "    out.reactive = clamp(color.a, 0.0, 1.0);\n"
        "    return out;\n"
        "}\n";
    std::string out(text);
    out.append(kEntry);
    return out;
}

}  // namespace alder
