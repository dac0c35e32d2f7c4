/*
 * Draws the eligible GPU-driven triangles into a texture of draw and triangle ids, then uses those
 * ids to reconstruct or light the surface per pixel. visibility_runtime_create settles once
 * whether the mode can run and builds its pipelines from patched scene shader text. Each frame
 * visibility_raster_and_reconstruct counts eligible draws, has visibility_resources_ensure refresh
 * the textures and bind groups, records the id pass and, in modes 1 and 2, the compute pass. It
 * must come before visibility_shade_draw (mode 3) or visibility_debug_overlay_record (mode 2),
 * which do nothing until its rastered mark is set.
 */
#include "engine/renderer/core/depth_state.hpp"
#include "engine/renderer/passes/visibility_buffer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "base/stop.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/passes/embedded_wgsl.hpp"
#include "engine/renderer/passes/gpu_driven.hpp"

namespace alder {

namespace {

using SS = gpu::ShaderStage;
using TU = gpu::TextureUsage;

void replace_exactly_once(std::string& text, std::string_view anchor, std::string_view with) {
    shader_replace_once(text, anchor, with, "visibility shader");
}

// Anchors in the scene shader text, matched to the last space. The first takes in the struct's
// closing brace so that a new member can go in at the end; the other two are the flag writes of
// the two vertex paths, which name their output o and out.
constexpr std::string_view kFlagsLine = "    @location(8) @interpolate(flat) draw_flags: u32,\n};\n";
constexpr std::string_view kSkinnedFlags = "        o.draw_flags = bitcast<u32>(gpu_draw.bounds_min.w);\n";
constexpr std::string_view kPlainFlags = "    out.draw_flags = bitcast<u32>(gpu_draw.bounds_min.w);\n";

// Bit 1 of the draw flags lets a draw into the id target, and bit 0 keeps its back faces. The
// second channel holds the triangle index with the facing in the top bit, so front-facing triangle
// 5 is written as 0x80000005 and its back as 5. Indices must therefore stay below 2^31.
constexpr std::string_view kRasterEntry = R"(
@fragment
fn fs_visibility_buffer(in: VertexOutputScene, @builtin(primitive_index) primitive_id: u32,
                        @builtin(front_facing) front_facing: bool) -> @location(0) vec2<u32> {
    if ((in.draw_flags & 2u) == 0u) {
        discard;
    }
    if (!front_facing && (in.draw_flags & 1u) == 0u) {
        discard;
    }
    return vec2<u32>(in.draw_id, primitive_id | select(0u, 0x80000000u, front_facing));
}
)";

// The binding numbers are parameters because the two users number them differently: the
// reconstruct layout has its output texture at 4 and moves the last two vertex windows to 5 and 6,
// while the shade layout runs from 1 to 5.
std::vector<gpu::BindGroupLayoutEntry> geometry_entries(SS stages, uint32_t vertices_0, uint32_t indices,
                                                        uint32_t draws, uint32_t vertices_1, uint32_t vertices_2) {
    return {layout_entry::storage(vertices_0, stages, true), layout_entry::storage(indices, stages, true),
            layout_entry::storage(draws, stages, true), layout_entry::storage(vertices_1, stages, true),
            layout_entry::storage(vertices_2, stages, true)};
}

// Dividing before multiplying keeps the intermediate value small: for 96 and 256 the divisor is
// 32, and 96 / 32 * 256 gives 768. At least one argument must be non-zero, or the division is by
// zero.
uint64_t lcm_u64(uint64_t a, uint64_t b) { return a / std::gcd(a, b) * b; }

constexpr std::string_view kShadeSignature =
    "fn shade_main_scene(in: VertexOutputScene, front_facing: bool) -> SceneOut {";
constexpr std::string_view kFsMainStart = "@fragment\nfn fs_main_scene(";

// UV deltas through the UV transform of a material slot.
std::string uv_delta(const char* axis, const char* slot) {
    // Builds WGSL text, not a value: "dx" and "1u" give
    // material_uv_delta(visibility_gradients.uv_dx, 1u).
    return std::string("material_uv_delta(visibility_gradients.uv_") + axis + ", " + slot + ")";
}

std::string grad_args(const char* slot) { return uv_delta("dx", slot) + ", " + uv_delta("dy", slot); }

// The fetch helpers over the shading pass's group-4 names.
std::string shade_fetch_text() {
    std::string t(passes_wgsl::visibility_fetch);
    // The search resumes after the inserted text. The new names contain the old ones, as
    // visibility_shade_vertices_0 contains vertices_0, so resuming at the match itself would find
    // the same word again and never end.
    auto rename = [&](std::string_view from, std::string_view to) {
        for (size_t at = t.find(from); at != std::string::npos; at = t.find(from, at + to.size()))
            t.replace(at, from.size(), to);
    };
    for (const char* v : {"vertices_0", "vertices_1", "vertices_2"})
        rename(v, std::string("visibility_shade_") + v);
    // These two names are matched with the character before them, and the indexed form with its
    // bracket too, so that longer identifiers which merely contain the word are left alone.
    rename("&indices", "&visibility_shade_indices");
    rename(" indices[", " visibility_shade_indices[");
    rename("&draws", "&visibility_shade_draws");
    rename(" draws[", " visibility_shade_draws[");
    return t;
}

}  // namespace

// Numbers outside 1 to 3 read as "off" here, although only 0 is treated as not requested by
// visibility_runtime_create.
const char* visibility_mode_name(uint8_t mode) {
    switch (mode) {
        case 1: return "validate";
        case 2: return "debug";
        case 3: return "shade";
        default: return "off";
    }
}

const char* visibility_composition_name(uint8_t mode) {
    return mode == 3 ? "visibility-eligible+forward-compatibility" : "forward-authoritative";
}

// Adds a flat draw_id output at location 9 and fills it from draw_index next to both flag writes.
// Both vertex paths need the line, or skinned or plain draws would reach the id target without
// their draw number.
std::string visibility_vertex_output_patch(std::string_view gpu_scene_text) {
    std::string t(gpu_scene_text);
    replace_exactly_once(t, kFlagsLine,
                         "    @location(8) @interpolate(flat) draw_flags: u32,\n"
                         "    @location(9) @interpolate(flat) draw_id: u32,\n};\n");
    replace_exactly_once(t, kSkinnedFlags, std::string(kSkinnedFlags) + "        o.draw_id = draw_index;\n");
    replace_exactly_once(t, kPlainFlags, std::string(kPlainFlags) + "    out.draw_id = draw_index;\n");
    return t;
}

std::string visibility_raster_source(std::string_view gpu_scene_text) {
    // WGSL wants enable directives ahead of every declaration, so this one goes in front of the
    // whole scene text. The fragment entry comes last and reads the draw_id that the patch adds.
    return "enable primitive_index;\n" + visibility_vertex_output_patch(gpu_scene_text) + std::string(kRasterEntry);
}

std::string visibility_reconstruct_source() {
    std::string body = gpu_draw_record_wgsl(passes_wgsl::visibility_reconstruct);
    // The marker line is swapped for the shared fetch helpers under their own names; the shading
    // pass puts the same helpers in under prefixed names.
    replace_exactly_once(body, "//FETCH\n", passes_wgsl::visibility_fetch);
    return std::string(passes_wgsl::visibility_abi) + "\n" + body;
}

// Counts the matches before changing anything, so an anchor that has vanished or become ambiguous
// ends in stop and not in a half-edited shader. The anchor must not be empty, because the search
// advances by its length.
void visibility_anchor_replace(std::string& text, std::string_view anchor, std::string_view with) {
    size_t n = 0;
    for (size_t at = text.find(anchor); at != std::string::npos; at = text.find(anchor, at + anchor.size())) ++n;
    if (n != 1) stop("visibility shader specialization anchor changed: " + std::string(anchor));
    text.replace(text.find(anchor), anchor.size(), with);
}

// Cuts the scene text in three: what precedes shade_main_scene, the function up to fs_main_scene,
// and the rest. Only the middle part is edited, to take its gradients as a parameter. The shading
// pass draws one triangle over the screen, so neighbouring pixels may belong to different surfaces
// and dpdx or dpdy across them would mix unrelated positions and UVs.
std::string visibility_shade_main_splice(std::string_view gpu_scene_text) {
    const size_t sig = gpu_scene_text.find(kShadeSignature);
    if (sig == std::string_view::npos) stop("GPU scene shader keeps the shared shade_main_scene entry point");
    const size_t fs = gpu_scene_text.find(kFsMainStart, sig);
    if (fs == std::string_view::npos) stop("GPU scene shader keeps fs_main_scene after shared shading");
    std::string f(gpu_scene_text.substr(sig, fs - sig));
    const std::string g = "visibility_gradients.";
    // Each pair is a piece of the shading function and its explicit-gradient form. The slot passed
    // to grad_args has to agree with the UV set in the same call: 0u base, 1u normal, 2u mr, 3u
    // em, 4u occ. The normal derivatives become the neighbour's normalised normal minus this
    // pixel's, times the sign for that axis. The em sample had a bias of 0.0, so its replacement
    // takes none.
    const struct {
        std::string anchor, with;
    } edits[] = {
        {std::string(kShadeSignature),
         "fn shade_main_scene(in: VertexOutputScene, front_facing: bool, visibility_gradients: "
         "AlderVisibilityGradients) -> SceneOut {"},
        {"alder_sample_normal_raw_bias(material, normal_uv, 0.25 + lod_bias)",
         "alder_visibility_sample_normal_raw_grad_bias(material, normal_uv, " + grad_args("1u") + ", 0.25 + lod_bias)"},
        {"let tbn_dp1 = dpdx(in.world_pos);", "let tbn_dp1 = " + g + "world_dx;"},
        {"let tbn_dp2 = dpdy(in.world_pos);", "let tbn_dp2 = " + g + "world_dy;"},
        {"let tbn_duv1 = dpdx(normal_uv);", "let tbn_duv1 = " + uv_delta("dx", "1u") + ";"},
        {"let tbn_duv2 = dpdy(normal_uv);", "let tbn_duv2 = " + uv_delta("dy", "1u") + ";"},
        {"alder_sample_raw_bias(material.texture_ids_0.x, material.sampler_ids_0.x, base_uv, lod_bias)",
         "alder_visibility_sample_raw_grad_bias(material.texture_ids_0.x, material.sampler_ids_0.x, base_uv, " +
             grad_args("0u") + ", lod_bias)"},
        {"alder_sample_raw(material.texture_ids_0.z, material.sampler_ids_0.z, mr_uv)",
         "alder_visibility_sample_raw_grad(material.texture_ids_0.z, material.sampler_ids_0.z, mr_uv, " +
             grad_args("2u") + ")"},
        {"let geometric_dn_x = dpdx(geometric_n);\n    let geometric_dn_y = dpdy(geometric_n);",
         "let geometric_dn_x = (normalize(" + g + "normal_x) - geometric_n) * " + g +
             "x_sign;\n    let geometric_dn_y = (normalize(" + g + "normal_y) - geometric_n) * " + g + "y_sign;"},
        {"alder_sample_raw_bias(material.texture_ids_0.w, material.sampler_ids_0.w, em_uv, 0.0)",
         "alder_visibility_sample_raw_grad(material.texture_ids_0.w, material.sampler_ids_0.w, em_uv, " +
             grad_args("3u") + ")"},
        {"alder_sample_raw(material.texture_ids_1.x, material.sampler_ids_1.x, occ_uv)",
         "alder_visibility_sample_raw_grad(material.texture_ids_1.x, material.sampler_ids_1.x, occ_uv, " +
             grad_args("4u") + ")"},
    };
    // Every anchor must occur exactly once in the function, so changing one of these lines in the
    // scene shader stops here until the table is changed with it.
    for (const auto& e : edits) visibility_anchor_replace(f, e.anchor, e.with);
    // What follows the entries (blocks the specialisation appends) is kept; the entries that call
    // the original shade_main_scene go.
    std::string tail(gpu_scene_text.substr(fs));
    // Both entries call shade_main_scene with the old two arguments and would no longer compile.
    // The anchors begin at the @fragment attribute so that it goes too, and an entry that isn't in
    // the text is passed over.
    for (std::string_view entry : {kFsMainStart, std::string_view("@fragment\nfn fs_transparent_scene(")}) {
        const size_t at = tail.find(entry);
        if (at == std::string::npos) continue;
        // Finds the end of the body by counting braces as plain characters. The first brace after
        // the entry name must open the body, and a brace inside a WGSL comment would count as
        // well.
        size_t i = tail.find('{', at);
        int depth = 0;
        for (; i < tail.size(); ++i) {
            if (tail[i] == '{') ++depth;
            if (tail[i] == '}' && --depth == 0) break;
        }
        tail.erase(at, std::min(i + 1, tail.size()) - at);
    }
    return std::string(gpu_scene_text.substr(0, sig)) + "\n" + std::string(passes_wgsl::visibility_gradients) + "\n" +
           f + tail;
}

std::string visibility_pbr_shader_source(std::string_view gpu_scene_text) {
    std::string block(passes_wgsl::visibility_shade);
    // The whole scene shader shares this module, so the helpers come from shade_fetch_text with
    // their prefixed names. The draw_id patch isn't applied: the shading pass has the ids as a
    // texture at group 4, binding 0.
    replace_exactly_once(block, "//FETCH\n", shade_fetch_text());
    return visibility_shade_main_splice(prepass_strip(std::string(gpu_scene_text))) + "\n" +
           std::string(passes_wgsl::visibility_abi) + "\n" + block;
}

// Splits the vertex arena into up to three storage bindings, for arenas larger than the device
// lets one binding be. Vertices are 96 bytes and none may straddle two windows.
std::array<VisibilityWindow, 3> visibility_vertex_windows(uint64_t max_binding, uint64_t min_alignment, uint64_t used,
                                                          uint64_t arena_size) {
    // A window start must be both a whole vertex and a legal binding offset, hence the common
    // multiple. With a limit of 134217728 bytes and an alignment of 256, step is 768 and w is
    // 134217216, which is 1398096 whole vertices. The clamp to 1 keeps a reported alignment of 0
    // from making the step 0.
    const uint64_t step = lcm_u64(96, std::max<uint64_t>(min_alignment, 1));
    const uint64_t w = max_binding / step * step;
    // As w is a multiple of a step of at least 96, this catches exactly the case where not even
    // one step fits and w is 0.
    if (w < 96)
        stop("visibility vertex ABI requires a 96-byte aligned storage window, but the device limit is " +
             std::to_string(max_binding) + " bytes");
    if (arena_size < used)
        stop("visibility vertex usage " + std::to_string(used) + " exceeds its " + std::to_string(arena_size) +
             "-byte arena");
    // The first half keeps 3 * w from wrapping. When it fails, three windows already exceed any
    // 64-bit byte count, so there is nothing to test.
    if (w <= UINT64_MAX / 3 && 3 * w < used)
        stop("visibility vertex usage " + std::to_string(used) + " exceeds three device-sized storage windows of " +
             std::to_string(w) + " bytes");
    // An empty arena still gets one vertex's worth of binding, since WebGPU rejects a binding of
    // size zero.
    const uint64_t u = std::max<uint64_t>(used, 96);
    std::array<VisibilityWindow, 3> out{};
    // With w at 768 and 1920 bytes used (20 vertices), the windows are 0 for 768, 768 for 768 and
    // 1536 for 384. With 960 used, the second is 768 for 192 and the third has nothing left.
    out[0] = {0, std::min(u, w)};
    // A window past the used range points at the first vertex again, because the bind group layout
    // needs a buffer in every slot.
    out[1] = w < u ? VisibilityWindow{w, std::min(u - w, w)} : VisibilityWindow{0, 96};
    out[2] = 2 * w < u ? VisibilityWindow{2 * w, std::min(u - 2 * w, w)} : VisibilityWindow{0, 96};
    return out;
}

// Tests the requirements in order and returns at the first that fails, with its reason set and
// available not yet raised; the other functions take that as a sign to do nothing. The mode is
// stored before the tests, so it still shows what was asked for when the runtime is unavailable.
VisibilityBufferRuntime visibility_runtime_create(const gpu::Device& device, bool gpu_driven_enabled,
                                                  const gpu::BindGroupLayout& draw_layout,
                                                  const gpu::BindGroupLayout& lighting_layout,
                                                  const std::optional<gpu::BindGroupLayout>& global_material_layout,
                                                  const gpu::BindGroupLayout& joint_layout,
                                                  const std::optional<std::string>& gpu_scene_text,
                                                  const VisibilityOptions& options) {
    VisibilityBufferRuntime v;
    v.mode = options.mode;
    if (options.mode == 0) {
        v.reason = "not-requested";
        return v;
    }
    // The id shader enables the primitive_index extension and reads the builtin, so it can't
    // compile on a device without it.
    if (!options.primitive_index) {
        v.reason = "primitive-index-unavailable";
        return v;
    }
    if (!gpu_driven_enabled) {
        v.reason = "gpu-driven-unavailable";
        return v;
    }
    // Tests the optional and the handle inside it, as both the layout and the scene text are
    // dereferenced without further checks below.
    if (!global_material_layout || !*global_material_layout || !gpu_scene_text) {
        v.reason = "tier-a-materials-unavailable";
        return v;
    }
    // Group 4 alone puts five storage buffers in the fragment stage, at bindings 1 to 5, on top of
    // those in the scene's own groups. The limit applies only to shading; the other modes read the
    // geometry in a compute pass that has a single group.
    if (options.mode == 3 && options.storage_buffers_per_stage < 9) {
        v.reason = "storage-buffer-limit";
        return v;
    }
    const gpu::ShaderModule raster = device.create_shader_module(
        {.label = "visibility_buffer_runtime_raster_shader", .code = visibility_raster_source(*gpu_scene_text)});
    const gpu::PipelineLayout raster_layout = device.create_pipeline_layout(
        {.label = "visibility_buffer_runtime_raster_pipeline_layout",
         .bind_group_layouts = {draw_layout, lighting_layout, *global_material_layout, joint_layout}});
    // Culling is off because single-sided and double-sided draws share this pipeline, and the
    // fragment entry discards unwanted back faces by flag. The Equal test keeps only fragments
    // whose depth is already in the attachment, so vs_main_scene must give exactly the positions
    // that depth was drawn with.
    v.raster_pipeline = device.create_render_pipeline(
        {.label = "visibility_buffer_runtime_raster_pipeline",
         .layout = raster_layout,
         .vertex = {.module = raster, .entry_point = "vs_main_scene", .buffers = {scene_vertex_buffer_layout()}},
         .primitive = {.topology = gpu::PrimitiveTopology::TriangleList,
                       .front_face = gpu::FrontFace::Ccw,
                       .cull_mode = gpu::CullMode::None},
         .depth_stencil = depth32_state(false, gpu::CompareFunction::Equal),
         .fragment = gpu::FragmentState{
             .module = raster,
             .entry_point = "fs_visibility_buffer",
             .targets = {{.format = gpu::TextureFormat::Rg32Uint, .write_mask = gpu::ColorWrites::All}}}});
    // Validate and debug modes share the compute reconstruction; debug adds the overlay below to
    // show it. Binding numbers here must agree with the bind group made in
    // visibility_resources_ensure.
    if (options.mode == 1 || options.mode == 2) {
        std::vector<gpu::BindGroupLayoutEntry> e = {
            layout_entry::texture(0, SS::Compute, gpu::TextureSampleType::Uint)};
        for (const gpu::BindGroupLayoutEntry& g : geometry_entries(SS::Compute, 1, 2, 3, 5, 6)) e.push_back(g);
        e.push_back(layout_entry::storage_texture(4, SS::Compute, gpu::TextureFormat::Rgba16Float));
        v.reconstruct_layout =
            device.create_bind_group_layout({.label = "visibility_buffer_runtime_reconstruct_layout", .entries = e});
        const gpu::PipelineLayout pl =
            device.create_pipeline_layout({.label = "visibility_buffer_runtime_reconstruct_pipeline_layout",
                                           .bind_group_layouts = {v.reconstruct_layout}});
        const gpu::ShaderModule m = device.create_shader_module(
            {.label = "visibility_buffer_runtime_reconstruct_shader", .code = visibility_reconstruct_source()});
        v.reconstruct_pipeline =
            lazy_compute_pipeline_new(device, {.label = "visibility_buffer_runtime_reconstruct_pipeline",
                                               .layout = pl,
                                               .module = m,
                                               .entry_point = "cs_visibility_reconstruct"});
    }
    // The overlay reads the reconstruction as unfilterable float, so its shader has to load texels
    // without a filtering sampler. Its target format is fixed, so the view passed to
    // visibility_debug_overlay_record must be Rgba16Float.
    if (options.mode == 2) {
        v.overlay_layout = device.create_bind_group_layout(
            {.label = "visibility_buffer_debug_overlay_layout",
             .entries = {{.binding = 0,
                          .visibility = SS::Fragment,
                          .texture = {.sample_type = gpu::TextureSampleType::UnfilterableFloat}}}});
        const gpu::PipelineLayout pl = device.create_pipeline_layout(
            {.label = "visibility_buffer_debug_overlay_pipeline_layout", .bind_group_layouts = {v.overlay_layout}});
        const gpu::ShaderModule m = device.create_shader_module(
            {.label = "visibility_buffer_debug_overlay_shader", .code = std::string(passes_wgsl::visibility_overlay)});
        v.overlay_pipeline = lazy_render_pipeline_new(
            device, {.label = "visibility_buffer_debug_overlay_pipeline",
                     .layout = pl,
                     .vertex = {.module = m, .entry_point = "vs_debug_overlay"},
                     .primitive = {.topology = gpu::PrimitiveTopology::TriangleList, .cull_mode = gpu::CullMode::None},
                     .fragment = gpu::FragmentState{.module = m,
                                                    .entry_point = "fs_debug_overlay",
                                                    .targets = {{.format = gpu::TextureFormat::Rgba16Float,
                                                                 .write_mask = gpu::ColorWrites::All}}}});
    }
    // Shading keeps the scene's groups 0 to 3 in place for the spliced scene code and adds the ids
    // and geometry as group 4, so the device must allow five bind groups.
    if (options.mode == 3) {
        std::vector<gpu::BindGroupLayoutEntry> e = {layout_entry::texture(0, SS::Fragment, gpu::TextureSampleType::Uint)};
        for (const gpu::BindGroupLayoutEntry& g : geometry_entries(SS::Fragment, 1, 2, 3, 4, 5)) e.push_back(g);
        v.pbr_layout = device.create_bind_group_layout({.label = "visibility_buffer_pbr_layout", .entries = e});
        const gpu::PipelineLayout pl = device.create_pipeline_layout(
            {.label = "visibility_buffer_pbr_pipeline_layout",
             .bind_group_layouts = {draw_layout, lighting_layout, *global_material_layout, joint_layout, v.pbr_layout}});
        const gpu::ShaderModule m = device.create_shader_module(
            {.label = "visibility_buffer_pbr_shader", .code = visibility_pbr_shader_source(*gpu_scene_text)});
        // A pipeline must declare the depth format of the pass it is used in. Always, with writes
        // off, lets the screen-covering triangle through without touching the scene's depth. The
        // colour targets come from gpu_driven_scene_targets and have to match that pass as well.
        v.pbr_pipeline = lazy_render_pipeline_new(
            device, {.label = "visibility_buffer_pbr_pipeline",
                .layout = pl,
                .vertex = {.module = m, .entry_point = "vs_visibility_shade"},
                .primitive = {.topology = gpu::PrimitiveTopology::TriangleList, .cull_mode = gpu::CullMode::None},
                .depth_stencil = gpu::DepthStencilState{.format = gpu::TextureFormat::Depth32Float,
                                                        .depth_write_enabled = false,
                                                        .depth_compare = gpu::CompareFunction::Always,
                                                        .stencil_read_mask = 0,
                                                        .stencil_write_mask = 0},
                .fragment = gpu::FragmentState{
                    .module = m, .entry_point = "fs_visibility_shade", .targets = gpu_driven_scene_targets()}});
    }
    // Raised only after the mode's pipelines are set up, so a non-zero value means that its
    // layouts and pipelines exist.
    v.available = 1;
    v.reason = "none";
    std::fprintf(stderr, "alder: visibility-buffer runtime enabled mode=%s composition=%s\n",
                 visibility_mode_name(v.mode), visibility_composition_name(v.mode));
    return v;
}

// Returns the number of textures and of bind groups built: {0, 0} when the present ones still fit,
// {2, 1} for validate, {2, 2} for debug and {1, 1} for shade.
std::pair<uint32_t, uint32_t> visibility_resources_ensure(VisibilityBufferRuntime& v, const gpu::Device& device,
                                                          uint32_t width, uint32_t height,
                                                          const VisibilityArena& arena) {
    if (!v.available) return {0, 0};
    // A zero width or height, as a minimised window may give, would be an invalid texture size.
    // The clamped size is also the one compared and stored, so such frames don't rebuild each
    // time.
    width = std::max<uint32_t>(width, 1);
    height = std::max<uint32_t>(height, 1);
    // The bind groups hold on to the buffers they were made with, and the buffers themselves
    // aren't compared. Replacing one must therefore change the capacity or the generation. The
    // vertex byte count is part of the key because the window sizes are cut to it, even when the
    // buffer stays the same.
    if (v.resources && v.resources->width == width && v.resources->height == height &&
        v.resources->capacity == arena.capacity && v.resources->generation == arena.generation &&
        v.resources->vertex_bytes == arena.vertex_bytes)
        return {0, 0};
    const gpu::Limits limits = device.limits();
    VisibilityResources r;
    r.width = width;
    r.height = height;
    r.capacity = arena.capacity;
    r.generation = arena.generation;
    r.vertex_bytes = arena.vertex_bytes;
    r.ids = device.create_texture({.label = "visibility_buffer_runtime_ids",
                                   .size = {width, height, 1},
                                   .format = gpu::TextureFormat::Rg32Uint,
                                   .usage = TU::TextureBinding | TU::RenderAttachment});
    r.ids_view = r.ids.create_view();
    // A missing vertex buffer counts as size 0, so any vertex bytes in use then end in stop.
    r.windows =
        visibility_vertex_windows(limits.max_storage_buffer_binding_size, limits.min_storage_buffer_offset_alignment,
                                  arena.vertex_bytes, arena.vertices ? arena.vertices.size() : 0);
    auto window = [&](uint32_t binding, int k) {
        return gpu::BindGroupEntry{
            .binding = binding, .buffer = arena.vertices, .offset = r.windows[k].offset, .size = r.windows[k].size};
    };
    uint32_t groups = 0;
    if (v.mode == 1 || v.mode == 2) {
        if (!v.reconstruct_layout) stop("enabled visibility runtime owns reconstruct layout");
        // The compute pass writes it as a storage texture, the overlay reads it as a sampled one,
        // and CopySrc lets its contents be copied out.
        r.reconstruction = device.create_texture({.label = "visibility_buffer_runtime_reconstruction",
                                                  .size = {width, height, 1},
                                                  .format = gpu::TextureFormat::Rgba16Float,
                                                  .usage = TU::TextureBinding | TU::StorageBinding | TU::CopySrc});
        r.reconstruction_view = r.reconstruction.create_view();
        r.reconstruct_bind_group =
            device.create_bind_group({.label = "visibility_buffer_runtime_reconstruct_bind_group",
                                      .layout = v.reconstruct_layout,
                                      .entries = {{.binding = 0, .texture_view = r.ids_view},
                                                  window(1, 0),
                                                  {.binding = 2, .buffer = arena.indices},
                                                  {.binding = 3, .buffer = arena.draw_records},
                                                  {.binding = 4, .texture_view = r.reconstruction_view},
                                                  window(5, 1),
                                                  window(6, 2)}});
        ++groups;
        if (v.mode == 2) {
            if (!v.overlay_layout) stop("enabled visibility runtime owns overlay layout");
            r.overlay_bind_group =
                device.create_bind_group({.label = "visibility_buffer_debug_overlay_bind_group",
                                          .layout = v.overlay_layout,
                                          .entries = {{.binding = 0, .texture_view = r.reconstruction_view}}});
            ++groups;
        }
    } else if (v.mode == 3) {
        if (!v.pbr_layout) stop("visibility shade mode owns its layout");
        r.pbr_bind_group = device.create_bind_group({.label = "visibility_buffer_pbr_bind_group",
                                                     .layout = v.pbr_layout,
                                                     .entries = {{.binding = 0, .texture_view = r.ids_view},
                                                                 window(1, 0),
                                                                 {.binding = 2, .buffer = arena.indices},
                                                                 {.binding = 3, .buffer = arena.draw_records},
                                                                 window(4, 1),
                                                                 window(5, 2)}});
        ++groups;
    }
    // The new set is put together aside and replaces the old one whole, so size, windows and bind
    // groups can't come from different builds.
    v.resources = std::move(r);
    return {v.mode == 3 ? 1u : 2u, groups};
}

// Records the id pass and, outside shade mode, the compute pass that reads it. The depth view must
// already hold the depth of these draws and have the size given here, because a pass needs equally
// sized attachments. The result is what visibility_resources_ensure built.
std::pair<uint32_t, uint32_t> visibility_raster_and_reconstruct(
    GpuDrivenState& s, const gpu::Device& device, gpu::CommandEncoder& encoder, Profiler& profiler,
    const gpu::TextureView& depth, const gpu::BindGroup& lighting, const gpu::BindGroup& global_material,
    const gpu::BindGroup& joints, uint32_t width, uint32_t height) {
    VisibilityBufferRuntime& v = s.visibility;
    if (!v.available || v.mode == 0) return {0, 0};
    uint32_t eligible = 0;
    for (const GpuDrawRecord& r : s.records) {
        uint32_t flags = 0;
        // The flags travel as raw bits in the float w of bounds_min, which the shader reads with
        // bitcast. Copying the bytes keeps them; a numeric conversion would not.
        std::memcpy(&flags, &r.bounds_min[3], 4);
        if (flags & 2u) ++eligible;
    }
    const uint64_t n = s.records.size();
    v.eligible = eligible;
    // Draws left to the forward path: the records that aren't eligible plus those already counted
    // in the stats. With 10 records, 7 eligible and 2 counted before, it is 5. The sum is made in
    // 64 bits and capped to fit the field.
    v.fallback = uint32_t(std::min<uint64_t>(n - eligible + s.stats.fallback, 0xFFFFFFFFu));
    // With nothing eligible no pass is recorded and rastered isn't set, but the two counters above
    // are already up to date.
    if (n == 0 || eligible == 0) return {0, 0};
    const std::pair<uint32_t, uint32_t> built =
        visibility_resources_ensure(v, device, width, height,
                                    {s.arena.vertex_buffer, s.arena.vertex_end, s.arena.index_buffer, s.draw_records,
                                     s.capacity, s.arena.generation});
    if (!v.raster_pipeline) stop("enabled visibility runtime owns raster pipeline");
    profiler_begin_scope(profiler, "visibility_raster_pass");
    {
        gpu::RenderPassDescriptor d{.label = "visibility_buffer_runtime_raster_pass"};
        // Pixels that no eligible draw covers keep 4294967295 (all bits set) in both channels.
        // Zero couldn't mark them, because draw 0 is a real draw and its triangle 0 seen from
        // behind writes 0 in both.
        d.color_attachments = {{.view = v.resources->ids_view,
                                .load_op = gpu::LoadOp::Clear,
                                .store_op = gpu::StoreOp::Store,
                                .clear_value = {4294967295.0, 4294967295.0, 0, 0}}};
        // Depth is loaded, since the Equal test has nothing to match after a clear, and stored so
        // that later passes can still use it.
        d.depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{
            .view = depth, .depth_load_op = gpu::LoadOp::Load, .depth_store_op = gpu::StoreOp::Store};
        d.timestamp_writes = profiler_pass_timestamps(profiler, "visibility_raster_pass");
        gpu::RenderPassEncoder pass = encoder.begin_render_pass(d);
        pass.set_pipeline(v.raster_pipeline);
        gpu_driven_issue_draws(s, pass, lighting, global_material, joints, false);
        pass.end();
        v.rastered = 1;
    }
    profiler_end_scope(profiler, "visibility_raster_pass");
    // Shade mode lights the ids in the main pass; nothing is reconstructed.
    if (v.mode == 3) return built;
    profiler_begin_scope(profiler, "visibility_reconstruct_pass");
    {
        if (!v.reconstruct_pipeline) stop("enabled visibility runtime owns reconstruct pipeline");
        if (!v.resources->reconstruct_bind_group) stop("reconstruction mode owns its bind group");
        gpu::ComputePassDescriptor d{.label = "visibility_buffer_runtime_reconstruct_pass"};
        d.timestamp_writes = profiler_pass_timestamps(profiler, "visibility_reconstruct_pass");
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass(d);
        pass.set_pipeline(v.reconstruct_pipeline->compute_pipeline());
        pass.set_bind_group(0, v.resources->reconstruct_bind_group);
        // Rounds up so that a partial tile at the right or bottom edge is still covered: 1366 by
        // 768 gives 171 by 96 groups. The 8 has to match the workgroup size in the shader.
        pass.dispatch_workgroups((v.resources->width + 7) / 8, (v.resources->height + 7) / 8, 1);
        pass.end();
    }
    profiler_end_scope(profiler, "visibility_reconstruct_pass");
    return built;
}

// Lights the id texture inside the caller's open scene pass. False means nothing was recorded.
// After true, the pipeline and groups 0 to 4 have been replaced, so the caller must set its own
// again before drawing more.
bool visibility_shade_draw(VisibilityBufferRuntime& v, gpu::RenderPassEncoder& pass, const gpu::BindGroup& draws,
                           const gpu::BindGroup& lighting, const gpu::BindGroup& global_material,
                           const gpu::BindGroup& joints) {
    if (!v.available || v.mode != 3 || !v.rastered || !v.resources) return false;
    if (!v.pbr_pipeline) stop("active visibility shading owns its pipeline");
    if (!v.resources->pbr_bind_group) stop("active visibility shading owns its bind group");
    pass.set_pipeline(v.pbr_pipeline->render_pipeline());
    pass.set_bind_group(0, draws);
    pass.set_bind_group(1, lighting);
    pass.set_bind_group(2, global_material);
    pass.set_bind_group(3, joints);
    pass.set_bind_group(4, v.resources->pbr_bind_group);
    // The pipeline has no vertex buffers: the vertex entry makes one screen-covering triangle from
    // the vertex index alone.
    pass.draw(3, 1, 0, 0);
    return true;
}

// Draws over the finished image in a pass of its own, so no other pass may be open on the encoder.
// It must be recorded after the reconstruct pass, whose texture it reads.
void visibility_debug_overlay_record(GpuDrivenState& s, gpu::CommandEncoder& encoder, Profiler& profiler,
                                     const gpu::TextureView& output) {
    VisibilityBufferRuntime& v = s.visibility;
    if (!v.available || v.mode != 2 || !v.rastered) return;
    profiler_begin_scope(profiler, "visibility_debug_overlay");
    if (!v.overlay_pipeline) stop("enabled visibility runtime owns overlay pipeline");
    if (!v.resources || !v.resources->overlay_bind_group) stop("debug mode owns its overlay bind group");
    gpu::RenderPassDescriptor d{.label = "visibility_buffer_debug_overlay_pass"};
    // Load keeps the image already in the output for pixels where the overlay shader writes
    // nothing.
    d.color_attachments = {{.view = output, .load_op = gpu::LoadOp::Load, .store_op = gpu::StoreOp::Store}};
    d.timestamp_writes = profiler_pass_timestamps(profiler, "visibility_debug_overlay");
    gpu::RenderPassEncoder pass = encoder.begin_render_pass(d);
    pass.set_pipeline(v.overlay_pipeline->render_pipeline());
    pass.set_bind_group(0, v.resources->overlay_bind_group);
    pass.draw(3, 1, 0, 0);
    pass.end();
    profiler_end_scope(profiler, "visibility_debug_overlay");
}

}  // namespace alder
