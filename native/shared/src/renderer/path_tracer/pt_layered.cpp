/*
 * Builds the compute pipeline and group 2 that the path tracer uses when layered materials are
 * present. pt_layered_features scans the tables in PtState and reduces them to flags and two bit
 * keys. pt_layered_prepare takes those flags, makes the layout and pipeline for their keys if the
 * caches in PtState lack them, uploads the tables and then makes the bind group. The shader text
 * comes from string edits to the plain kernel, followed by declarations switched on or stubbed out
 * by the same flags. Upload must come before the bind group, because a newly made buffer clears
 * every cached group.
 */
#include "engine/renderer/path_tracer/pt_layered.hpp"

#include <bit>
#include <cstdio>

#include "base/stop.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/materials/layered_pbr_model.hpp"
#include "engine/renderer/path_tracer/embedded_wgsl.hpp"
#include "engine/renderer/path_tracer/layered_pbr_pt_resources.hpp"
#include "engine/renderer/path_tracer/pt_pass.hpp"
#include "engine/renderer/path_tracer/pt_state.hpp"

namespace alder {

namespace {

// A valid texture record carrying its lobe bit.
bool carries(const uint32_t header[4], uint32_t lobe) { return header[0] == 1 && (header[1] & lobe) != 0; }

// Scans the whole table without an early exit, because a later record may be the one that sets
// uv1. It only ever raises uv1, so one flag can gather the result over several tables, and a
// record without the lobe does not affect it.
bool any_carries(const std::vector<PtTextureRecord>& table, uint32_t lobe, uint32_t uv_bits, bool& uv1) {
    bool any = false;
    for (const PtTextureRecord& r : table) {
        if (!carries(r.header, lobe)) continue;
        any = true;
        if (r.header[1] & uv_bits) uv1 = true;
    }
    return any;
}

}  // namespace

// Lobes count in two ways: by the factors of the material records, and, with texture arrays, by
// the texture records. The result must be computed with the same texture_arrays value that later
// builds the kernel text, since pt_layered_prepare chooses its bindings from these flags alone.
PtLayeredFeatures pt_layered_features(const PtState& pt, bool texture_arrays) {
    PtLayeredFeatures f;
    for (const PtLayeredMaterial& m : pt.layered_material) {
        if (m.header[0] != 1) continue;
        // Bits set in header[2] switch lobes off: header[1] = 3 with header[2] = 2 leaves 1, so
        // only clearcoat stays active.
        const uint32_t active = m.header[1] & ~m.header[2];
        const bool sheen = (active & kPtLobeSheen) && (m.sheen[0] > 0 || m.sheen[1] > 0 || m.sheen[2] > 0);
        const bool aniso = (active & kPtLobeAnisotropy) && m.anisotropy[0] > 0;
        // Both values must be above zero; either one at zero leaves the lobe out of the variant.
        const bool irid = (active & kPtLobeIridescence) && m.iridescence[0] > 0 && m.iridescence[3] > 0;
        const bool coat = (active & kPtLobeClearcoat) && m.clearcoat_ior[0] > 0;
        // Clearcoat and specular IOR have no flag of their own. A scene with only these sets
        // needed and leaves both keys at 0, so slot 0 of the caches is a real variant, not an
        // empty marker. Specular IOR counts by its bit alone, with no factor test.
        f.needed = f.needed || sheen || aniso || irid || coat || (active & kPtLobeSpecularIor);
        f.sheen = f.sheen || sheen;
        f.anisotropy = f.anisotropy || aniso;
        f.iridescence = f.iridescence || irid;
    }
    if (texture_arrays) {
        constexpr uint32_t kBoth = kFirstTextureUv1 | kSecondTextureUv1;
        f.specular_textures = any_carries(pt.layered_textures[0], kPtLobeSpecularIor, kBoth, f.uv1);
        f.clearcoat_textures = any_carries(pt.layered_textures[1], kPtLobeClearcoat, kBoth, f.uv1);
        f.sheen_textures = any_carries(pt.layered_textures[2], kPtLobeSheen, kBoth, f.uv1);
        f.iridescence_textures = any_carries(pt.layered_textures[3], kPtLobeIridescence, kBoth, f.uv1);
        // Only the first-texture bit is tested here, so the second-texture bit in an anisotropy
        // record does not ask for the secondary UVs.
        f.anisotropy_textures = any_carries(pt.layered_textures[4], kPtLobeAnisotropy, kFirstTextureUv1, f.uv1);
        for (const PtClearcoatNormalTexture& r : pt.layered_clearcoat_normal) {
            // A clearcoat normal record also needs a nonzero header[2]; in this table that word is
            // a requirement, not the switch-off mask it is in the material records.
            if (!carries(r.header, kPtLobeClearcoat) || r.header[2] == 0) continue;
            f.clearcoat_normals = true;
            if (r.header[1] & kFirstTextureUv1) f.uv1 = true;
        }
        f.needed = f.needed || f.any_texture();
        // A texture record turns on its lobe even if every scalar factor is zero. Sheen textures
        // therefore always bring in the sheen table at binding 1 as well.
        f.sheen = f.sheen || f.sheen_textures;
        f.anisotropy = f.anisotropy || f.anisotropy_textures;
        f.iridescence = f.iridescence || f.iridescence_textures;
    }
    // The position in this list is the bit number in pipeline_key. Each flag here changes the
    // shader text, so leaving one out would let two different kernels share a cache slot.
    const bool p[10] = {f.sheen,
                        f.anisotropy,
                        f.iridescence,
                        f.specular_textures,
                        f.uv1,
                        f.clearcoat_textures,
                        f.sheen_textures,
                        f.iridescence_textures,
                        f.anisotropy_textures,
                        f.clearcoat_normals};
    // Anisotropy and iridescence are left out because they change only constants in the text, not
    // the bindings. Pipelines that differ just in those two share one layout and one bind group.
    const bool b[8] = {f.sheen,
                       f.specular_textures,
                       f.uv1,
                       f.clearcoat_textures,
                       f.sheen_textures,
                       f.iridescence_textures,
                       f.anisotropy_textures,
                       f.clearcoat_normals};
    // With only sheen and sheen textures on, pipeline_key is bit 0 plus bit 6 = 65, and
    // bind_group_key is bit 0 plus bit 4 = 17.
    for (uint32_t i = 0; i < 10; ++i) f.pipeline_key |= uint32_t(p[i]) << i;
    for (uint32_t i = 0; i < 8; ++i) f.bind_group_key |= uint32_t(b[i]) << i;
    return f;
}

// The search resumes one character after each hit, so overlapping occurrences count too. Stopping
// on any count but one keeps a changed kernel from losing an edit unnoticed or being edited in the
// wrong place.
std::string layered_pt_replace_anchor(std::string_view text, std::string_view anchor, std::string_view replacement) {
    size_t count = 0, at = std::string_view::npos;
    for (size_t i = text.find(anchor); i != std::string_view::npos; i = text.find(anchor, i + 1)) {
        if (count++ == 0) at = i;
    }
    if (count != 1)
        stop("layered PT specialization expected one source anchor, found " + std::to_string(count) + ": " +
             std::string(anchor));
    std::string out(text);
    out.replace(at, anchor.size(), replacement);
    return out;
}

// The edits depend on each other: the first declares lay_cur, which the next three read, and the
// fifth declares lay_hit, which the sixth copies into lay_cur for the following bounce. Since each
// edit searches the result of the one before, no replacement may contain a later anchor.
std::string layered_pt_restir_splice(std::string_view kernel) {
    const std::string_view* a = kPtLayeredAnchors;
    std::string t = layered_pt_replace_anchor(
        kernel, a[0], std::string(a[0]) + "\n    var lay_cur = pt_layered_primary_surface(pos, n);");
    // When the primary surface has layered transport, use_restir becomes false, so the edited
    // direct light call below receives true as its flag argument.
    t = layered_pt_replace_anchor(
        t, a[1], "    let use_restir = u.ext.w == 1u && u.cfg.x >= 2.0 && !pt_layered_has_transport(lay_cur.material);");
    t = layered_pt_replace_anchor(
        t, a[2], "    var radiance = pt_layered_direct_light(surface, n, v, albedo, rough_cur, metal, r_sun, !use_restir,\n"
                 "                                           lay_cur);");
    t = layered_pt_replace_anchor(
        t, a[3], "        let s = pt_sample_layered_brdf(n_cur, view_cur, alb_cur, rough_cur, metal_cur, lay_cur);");
    t = layered_pt_replace_anchor(
        t, a[4], "        let lay_hit = pt_layered_surface_at(h, h.instance_custom_data, hs.normal);\n"
                 "        radiance += throughput * pt_layered_direct_light(hp, hs.normal, -dir, hs.albedo, inst.mat_params.x,\n"
                 "                                                         inst.mat_params.y, rnd2(), true, lay_hit);");
    return layered_pt_replace_anchor(t, a[5], std::string(a[5]) + "\n        lay_cur = lay_hit;");
}

namespace {

// The on and off texts define the same constant and function names, so code that uses them
// compiles either way. Only the on text declares binding 1, which matches the texture entry added
// to the layout when sheen is set.
constexpr std::string_view kSheenOn =
    "const PT_LAYERED_HAS_SHEEN: bool = true;\n"
    "@group(2) @binding(1) var pt_sheen_lut: texture_2d<f32>;\n"
    "fn pt_sheen_albedo(c: f32, r: f32) -> f32 {\n"
    "    return textureSampleLevel(pt_sheen_lut, card_samp, vec2<f32>(clamp(c, 0.0, 1.0), clamp(r, 0.0, 1.0)), 0.0).r;\n"
    "}\n";
constexpr std::string_view kSheenOff =
    "const PT_LAYERED_HAS_SHEEN: bool = false;\n"
    "fn pt_sheen_albedo(c: f32, r: f32) -> f32 {\n"
    "    return 0.0;\n"
    "}\n";

// The index is clamped to 255, so any larger value reads the last of 256 slots. The stub returns
// white, which leaves a factor unchanged when multiplied by it.
constexpr std::string_view kTextureRgbaOn =
    "fn pt_tex_sample_rgba(idx: u32, uv: vec2<f32>) -> vec4<f32> {\n"
    "    return textureSampleLevel(pt_textures[min(idx, 255u)], card_samp, uv, 0.0);\n"
    "}\n";
constexpr std::string_view kTextureRgbaOff =
    "fn pt_tex_sample_rgba(idx: u32, uv: vec2<f32>) -> vec4<f32> {\n"
    "    return vec4<f32>(1.0, 1.0, 1.0, 1.0);\n"
    "}\n";

// One group-2 table of texture records: its switch, binding and accessor, or a stub accessor
// that returns an invalid (zero) record.
struct TextureTable {
    const char* flag;
    uint32_t binding;
    const char* buffer;
    const char* type;
    const char* accessor;
};

// Both branches emit an accessor with the same signature, so callers need no variants. The length
// check compares with the bound buffer's capacity, which pt_sidecar_upload may round up beyond the
// number of records.
std::string texture_block(const TextureTable& t, bool on) {
    std::string s = std::string("const ") + t.flag + ": bool = " + (on ? "true" : "false") + ";\n";
    const std::string ty = t.type;
    if (on) {
        s += "@group(2) @binding(" + std::to_string(t.binding) + ") var<storage, read> " + t.buffer + ": array<" + ty +
             ">;\n";
        s += "fn " + std::string(t.accessor) + "(i: u32) -> " + ty + " {\n    if (i >= arrayLength(&" + t.buffer +
             ")) {\n        return " + ty + "();\n    }\n    return " + t.buffer + "[i];\n}\n";
    } else {
        s += "fn " + std::string(t.accessor) + "(i: u32) -> " + ty + " {\n    return " + ty + "();\n}\n";
    }
    return s;
}

constexpr std::string_view kUv1On =
    "@group(2) @binding(3) var<storage, read> pt_layered_uv1_vertices: array<vec2<f32>>;\n"
    "fn pt_layered_uv1_at(slot: u32) -> vec2<f32> {\n"
    "    if (slot >= arrayLength(&pt_layered_uv1_vertices)) {\n"
    "        return vec2<f32>(0.0, 0.0);\n"
    "    }\n"
    "    return pt_layered_uv1_vertices[slot];\n"
    "}\n";
constexpr std::string_view kUv1Off =
    "fn pt_layered_uv1_at(slot: u32) -> vec2<f32> {\n"
    "    return vec2<f32>(0.0, 0.0);\n"
    "}\n";

const char* bool_text(bool v) { return v ? "true" : "false"; }

}  // namespace

// The splice runs on the bare kernel body before assembly, so anchors are counted there and not in
// the preamble or the text appended here. Either source that the diagnostics switch selects must
// hold each anchor exactly once.
std::string pt_layered_kernel_text(std::string_view preamble, const PtKernelSwitches& switches, bool texture_arrays,
                                   const PtLayeredFeatures& f) {
    std::string text = pt_kernel_text_of(preamble, switches, texture_arrays,
                                         layered_pt_restir_splice(pt_kernel_source(switches.diagnostics)));
    text += texture_arrays ? kTextureRgbaOn : kTextureRgbaOff;
    text += "\n";
    // This list and the on list below are matched by index, and clearcoat normals come third in
    // both. Binding numbers must agree with the entries in pt_layered_prepare.
    const TextureTable tables[] = {
        {"PT_HAS_LAYERED_TEXTURES", 2, "pt_layered_texture_instances", "PtLayeredTexture", "pt_specular_texture_record"},
        {"PT_HAS_CLEARCOAT_TEXTURES", 4, "pt_clearcoat_texture_instances", "PtClearcoatTexture",
         "pt_clearcoat_texture_record"},
        {"PT_HAS_CLEARCOAT_NORMALS", 8, "pt_clearcoat_normal_instances", "PtClearcoatNormalTexture",
         "pt_clearcoat_normal_record"},
        {"PT_HAS_SHEEN_TEXTURES", 5, "pt_sheen_texture_instances", "PtSheenTexture", "pt_sheen_texture_record"},
        {"PT_HAS_IRIDESCENCE_TEXTURES", 6, "pt_iridescence_texture_instances", "PtIridescenceTexture",
         "pt_iridescence_texture_record"},
        {"PT_HAS_ANISOTROPY_TEXTURES", 7, "pt_anisotropy_texture_instances", "PtAnisotropyTexture",
         "pt_anisotropy_texture_record"}};
    const bool on[] = {f.specular_textures,    f.clearcoat_textures,   f.clearcoat_normals,
                       f.sheen_textures,       f.iridescence_textures, f.anisotropy_textures};
    for (size_t i = 0; i < 6; ++i) text += texture_block(tables[i], texture_arrays && on[i]);
    text += texture_arrays && f.uv1 ? kUv1On : kUv1Off;
    // Despite its name, this constant is also true when only a texture record carries anisotropy,
    // because pt_layered_features folds that case into the flag.
    text += std::string("const PT_HAS_SCALAR_ANISOTROPY: bool = ") + bool_text(f.anisotropy) + ";\n\n";
    text += layered_pbr_common_wgsl();
    text += "\n";
    text += pt_wgsl::pt_layered;
    text += "\n";
    text += pt_wgsl::pt_layered_textures;
    text += "\n";
    text += std::string("const PT_LAYERED_HAS_IRIDESCENCE: bool = ") + bool_text(f.iridescence) + ";\n";
    text += f.sheen ? kSheenOn : kSheenOff;
    return text;
}

bool pt_sidecar_upload(const gpu::Device& device, const gpu::Queue& queue, const void* records, uint64_t count,
                       gpu::Buffer& slot, bool& dirty, uint64_t element_size, std::string_view label) {
    const uint64_t bytes = count * element_size;
    bool created = false;
    // A buffer is reused while it is large enough and never shrinks. When it must be remade, the
    // records are written even with dirty clear, because the new buffer does not take over the old
    // contents.
    if (slot && slot.size() >= bytes) {
        if (!dirty) return false;
    } else {
        // Five records make room for 8, so up to 8 fit without a new buffer and a ninth makes 16.
        // An empty table still gets one element, since a zero-sized buffer cannot be bound.
        const uint64_t elements = count < 2 ? 1 : std::bit_ceil(count);
        slot = device.create_buffer({.label = std::string(label),
                                     .size = elements * element_size,
                                     .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst});
        if (!slot) stop("PT sidecar buffer is initialized");
        created = true;
    }
    if (bytes) queue.write_buffer(slot, 0, records, bytes);
    dirty = false;
    return created;
}

// A table whose feature is off is skipped and keeps its pending flag, so its changes are still
// uploaded once the feature comes on.
bool pt_layered_sidecars_upload(PtState& pt, const gpu::Device& device, const gpu::Queue& queue,
                                const PtLayeredFeatures& f) {
    auto& pend = pt.layered_pending;
    bool created = pt_sidecar_upload(device, queue, pt.layered_material.data(), pt.layered_material.size(),
                                     pt.sidecars[kPtLayeredMaterial], pend[kPtLayeredMaterial],
                                     sizeof(PtLayeredMaterial), "pt_layered_instances");
    struct Table {
        bool on;
        PtLayeredKind kind;
        size_t table;
        const char* label;
    };
    const Table tables[] = {{f.specular_textures, kPtLayeredSpecular, 0, "pt_layered_texture_instances"},
                            {f.clearcoat_textures, kPtLayeredClearcoat, 1, "pt_clearcoat_texture_instances"},
                            {f.sheen_textures, kPtLayeredSheen, 2, "pt_sheen_texture_instances"},
                            {f.iridescence_textures, kPtLayeredIridescence, 3, "pt_iridescence_texture_instances"},
                            {f.anisotropy_textures, kPtLayeredAnisotropy, 4, "pt_anisotropy_texture_instances"}};
    for (const Table& t : tables) {
        if (!t.on) continue;
        const std::vector<PtTextureRecord>& v = pt.layered_textures[t.table];
        // The |= always evaluates the call; a short-circuiting form would skip the remaining
        // uploads after the first new buffer. Note that kind indexes the buffers and pending
        // flags, while table indexes layered_textures.
        created |= pt_sidecar_upload(device, queue, v.data(), v.size(), pt.sidecars[t.kind], pend[t.kind],
                                     sizeof(PtTextureRecord), t.label);
    }
    if (f.clearcoat_normals)
        created |=
            pt_sidecar_upload(device, queue, pt.layered_clearcoat_normal.data(), pt.layered_clearcoat_normal.size(),
                              pt.sidecars[kPtLayeredClearcoatNormal], pend[kPtLayeredClearcoatNormal],
                              sizeof(PtClearcoatNormalTexture), "pt_clearcoat_normal_instances");
    // Cached groups still refer to the replaced buffer. The vector keeps its length, so the slot
    // that pt_layered_prepare sized for its key stays valid.
    if (created) pt.layered_bind_groups.assign(pt.layered_bind_groups.size(), gpu::BindGroup{});
    return created;
}

// Returning false happens before any upload, so pending flags survive until a layered frame needs
// them.
bool pt_layered_prepare(Renderer& r, PtState& pt, const PtLayeredFeatures& f) {
    if (pt.layered_material.empty() || !f.needed) return false;
    const gpu::Device& d = r.device;
    const char* kind = f.any_texture() ? "pt_layered_texture" : f.sheen ? "pt_layered_sheen" : "pt_layered";
    const auto label = [&](const char* what) { return std::string(kind) + what; };
    const gpu::TextureView* lut = nullptr;
    if (f.sheen) {
        sheen_albedo_lut_create(r);
        lut = sheen_albedo_lut_view(r);
        if (!lut) stop("the sheen albedo table exists");
    }
    if (f.uv1 && !pt.uv1_vertices) stop("the secondary-UV buffer exists when a texture record reads it");
    // All three caches grow before references into them are taken below, because a later resize
    // could move their storage. New slots hold empty handles, which the checks below read as not
    // yet made.
    if (pt.layered_pipelines.size() <= f.pipeline_key) pt.layered_pipelines.resize(f.pipeline_key + 1);
    if (pt.layered_layouts.size() <= f.bind_group_key) pt.layered_layouts.resize(f.bind_group_key + 1);
    if (pt.layered_bind_groups.size() <= f.bind_group_key) pt.layered_bind_groups.resize(f.bind_group_key + 1);

    // Group 2 beyond the materials: (binding, on, element size, buffer) in binding order.
    struct Entry {
        uint32_t binding;
        bool on;
        uint64_t min_size;
        const gpu::Buffer* buffer;
    };
    // The entries hold pointers because the upload further down may create or replace these
    // buffers; the bind group must see the handles as they are then.
    const Entry tables[] = {
        {2, f.specular_textures, sizeof(PtTextureRecord), &pt.sidecars[kPtLayeredSpecular]},
        {3, f.uv1, 8, &pt.uv1_vertices},
        {4, f.clearcoat_textures, sizeof(PtTextureRecord), &pt.sidecars[kPtLayeredClearcoat]},
        {5, f.sheen_textures, sizeof(PtTextureRecord), &pt.sidecars[kPtLayeredSheen]},
        {6, f.iridescence_textures, sizeof(PtTextureRecord), &pt.sidecars[kPtLayeredIridescence]},
        {7, f.anisotropy_textures, sizeof(PtTextureRecord), &pt.sidecars[kPtLayeredAnisotropy]},
        {8, f.clearcoat_normals, sizeof(PtClearcoatNormalTexture), &pt.sidecars[kPtLayeredClearcoatNormal]}};

    gpu::BindGroupLayout& layout = pt.layered_layouts[f.bind_group_key];
    constexpr gpu::ShaderStage kC = gpu::ShaderStage::Compute;
    if (!layout) {
        std::vector<gpu::BindGroupLayoutEntry> entries = {layout_entry::storage(0, kC, true, sizeof(PtLayeredMaterial))};
        if (f.sheen) entries.push_back(layout_entry::texture(1, kC));
        for (const Entry& e : tables)
            if (e.on) entries.push_back(layout_entry::storage(e.binding, kC, true, e.min_size));
        layout = d.create_bind_group_layout({.label = label("_layout"), .entries = entries});
    }
    gpu::ComputePipeline& pipeline = pt.layered_pipelines[f.pipeline_key];
    if (!pipeline) {
        // The layered tables sit in group 2, so group 1 needs a layout even without texture
        // arrays. An empty layout fills the gap, and a matching empty group is made with it.
        if (!r.bindless_textures && !pt.empty_layout) {
            pt.empty_layout = d.create_bind_group_layout({.label = "pt_layered_empty_layout"});
            pt.empty_bg = d.create_bind_group({.label = "pt_layered_empty_bg", .layout = pt.empty_layout});
        }
        gpu::ShaderModule module = d.create_shader_module(
            {.label = label("_shader"),
             .code = pt_layered_kernel_text(pt.kernel_preamble, r.pt_kernel, r.bindless_textures, f)});
        gpu::PipelineLayout pl = d.create_pipeline_layout(
            {.label = label("_pipeline_layout"),
             .bind_group_layouts = {pt.layout, r.bindless_textures ? pt.tex_layout : pt.empty_layout, layout}});
        pipeline = d.create_compute_pipeline(
            {.label = f.any_texture()   ? std::string("pt_layered_texture_pipeline")
                      : f.iridescence ? std::string("pt_layered_iridescence_pipeline")
                      : f.anisotropy  ? std::string("pt_layered_anisotropy_pipeline")
                                      : label("_pipeline"),
             .layout = pl,
             .module = module,
             .entry_point = "cs_main"});
        // The counter stops at its maximum instead of wrapping to 0.
        if (pt.layered_pipelines_compiled != UINT32_MAX) pt.layered_pipelines_compiled += 1;
    }
    pt_layered_sidecars_upload(pt, d, r.queue, f);
    gpu::BindGroup& bg = pt.layered_bind_groups[f.bind_group_key];
    if (!bg) {
        std::vector<gpu::BindGroupEntry> entries = {{.binding = 0, .buffer = pt.sidecars[kPtLayeredMaterial]}};
        // lut is set only when sheen is on, the same condition that puts binding 1 in the layout,
        // so group and layout agree.
        if (lut) entries.push_back({.binding = 1, .texture_view = *lut});
        for (const Entry& e : tables) {
            if (!e.on) continue;
            if (!*e.buffer) stop("every group-2 table of the layered variant exists");
            entries.push_back({.binding = e.binding, .buffer = *e.buffer});
        }
        bg = d.create_bind_group({.label = label("_bg"), .layout = layout, .entries = entries});
    }
    return true;
}

}  // namespace alder
