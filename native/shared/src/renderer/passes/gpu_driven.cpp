/*
 * Draws scene records with indirect commands that a compute pass writes on the GPU. The upper part
 * turns the scene and cull WGSL into record-table variants by exact text edits; the lower part
 * creates buffers, bind groups and pipelines and encodes the passes. One index ties it together:
 * record i, command i and first instance i belong to the same draw. In a frame the records are
 * filled, gpu_driven_cull_dispatch uploads them and encodes the cull, and gpu_driven_issue_draws
 * then draws ranges inside a render pass. When the path is disabled the pipelines stay unset and
 * the dispatch only updates the counts.
 */
#include "engine/renderer/core/depth_state.hpp"
#include "engine/renderer/passes/gpu_driven.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/stop.hpp"
#include "engine/core/switches.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/passes/embedded_wgsl.hpp"
#include "engine/renderer/passes/visibility_buffer.hpp"
#include "engine/renderer/textures/material_indirection.hpp"

namespace alder {

namespace {

using BU = gpu::BufferUsage;
using SS = gpu::ShaderStage;

// Replaces every occurrence; at least one must exist.
void replace_all(std::string& text, std::string_view anchor, std::string_view with) {
    // The scan continues behind the inserted text, so a replacement that contains its anchor
    // cannot loop. This form serves the texture reads, which may occur several times; the
    // structural anchors go through shader_replace_once.
    size_t at = text.find(anchor);
    if (at == std::string::npos) stop("GPU-driven shader anchor is missing: " + std::string(anchor));
    while (at != std::string::npos) {
        text.replace(at, anchor.size(), with);
        at = text.find(anchor, at + with.size());
    }
}

constexpr std::string_view kUniformDecl = "@group(0) @binding(0) var<uniform> u: Uniforms3D;\n";
// `u` stays as a private variable under its old name, so scene code that reads it compiles
// unchanged once the vertex head has filled it. In the record, draw.x, y and z are index count,
// first index and base vertex, and draw.w is the material index. The bits of bounds_min.w are
// flags: 1 keeps back faces, 2 takes the draw out of the compatibility stream.
constexpr std::string_view kRecordDecl = R"(struct GpuDrawRecord {
    uniforms: Uniforms3D,
    bounds_min: vec4<f32>,
    bounds_max: vec4<f32>,
    draw: vec4<u32>,
};

struct GpuDrawTable {
    records: array<GpuDrawRecord>,
};

@group(0) @binding(0) var<storage, read> gpu_draws: GpuDrawTable;
var<private> u: Uniforms3D;
)";

// Matched as one block, so a changed spelling or order of these lines in the scene shader stops
// the program at start.
constexpr std::string_view kMaterialDecls = R"(@group(2) @binding(0) var base_color_tex: texture_2d<f32>;
@group(2) @binding(1) var base_color_samp: sampler;
@group(2) @binding(2) var normal_tex: texture_2d<f32>;
@group(2) @binding(3) var normal_samp: sampler;
@group(2) @binding(4) var mr_tex: texture_2d<f32>;
@group(2) @binding(5) var mr_samp: sampler;
@group(2) @binding(6) var em_tex: texture_2d<f32>;
@group(2) @binding(7) var em_samp: sampler;
@group(2) @binding(8) var<uniform> material: MaterialFactors;
@group(2) @binding(9) var occ_tex: texture_2d<f32>;
@group(2) @binding(10) var occ_samp: sampler;
)";

constexpr std::string_view kOutputTail = "    @location(6) prev_clip: vec4<f32>,\n};\n";
// WGSL requires flat interpolation for integers passed between stages. The fragment stage depends
// on these two values because the record table is bound for the vertex stage alone.
constexpr std::string_view kOutputTailNew =
    "    @location(6) prev_clip: vec4<f32>,\n"
    "    @location(7) @interpolate(flat) material_id: u32,\n"
    "    @location(8) @interpolate(flat) draw_flags: u32,\n};\n";

constexpr std::string_view kVsHead = "fn vs_main_scene(in: VertexInputScene) -> VertexOutputScene {\n";
// instance_index includes the command's first instance, which the cull shader sets to the record
// index; without the indirect-first-instance feature it could not select the record. The material
// is loaded here because both returns test its metal_rough.w.
constexpr std::string_view kVsHeadNew =
    "fn vs_main_scene(in: VertexInputScene, @builtin(instance_index) draw_index: u32) -> VertexOutputScene {\n"
    "    let gpu_draw = gpu_draws.records[draw_index];\n"
    "    u = gpu_draw.uniforms;\n"
    "    material = alder_material_record(gpu_draw.draw.w);\n";

// The vertex stage marks alpha-tested materials with bit 2 of the interpolated flags (never of
// the record), so the depth prepass reads no material for the others.
constexpr std::string_view kSkinnedReturn = "        return o;\n";
// vs_main_scene has two exits and both must fill the new members; an unset one would be zero and
// select material record 0. A record with flags 1 and metal_rough.w of 0.5 leaves with 1 | 4 = 5.
constexpr std::string_view kSkinnedReturnNew =
    "        o.material_id = gpu_draw.draw.w;\n"
    "        o.draw_flags = bitcast<u32>(gpu_draw.bounds_min.w);\n"
    "        o.draw_flags = o.draw_flags | select(0u, 4u, material.metal_rough.w > 0.0);\n"
    "        return o;\n";
// The anchor includes the prev_clip line to tie the edit to this one exit.
constexpr std::string_view kPlainReturn =
    "    out.prev_clip = u.prev_mvp * vec4<f32>(prev_local, 1.0);\n    return out;\n";
constexpr std::string_view kPlainReturnNew =
    "    out.prev_clip = u.prev_mvp * vec4<f32>(prev_local, 1.0);\n"
    "    out.material_id = gpu_draw.draw.w;\n"
    "    out.draw_flags = bitcast<u32>(gpu_draw.bounds_min.w);\n"
    "    out.draw_flags = out.draw_flags | select(0u, 4u, material.metal_rough.w > 0.0);\n"
    "    return out;\n";

constexpr std::string_view kPrepassHead = "fn fs_depth_prepass(in: VertexOutputScene) {\n";
// The depth pipeline culls nothing, so single-sided back faces are discarded here, before the
// early return for opaque materials. Flags 0 on a back face discard, flags 1 on a back face return
// and keep the depth, and flags 5 go on to the material and the rest of the original body.
constexpr std::string_view kPrepassHeadNew =
    "fn fs_depth_prepass(in: VertexOutputScene, @builtin(front_facing) front_facing: bool) {\n"
    "    if (!front_facing && (in.draw_flags & 1u) == 0u) {\n"
    "        discard;\n"
    "    }\n"
    "    if ((in.draw_flags & 4u) == 0u) {\n"
    "        return;\n"
    "    }\n"
    "    material = alder_material_record(in.material_id);\n";

constexpr std::string_view kShadeHead =
    "fn shade_main_scene(in: VertexOutputScene, front_facing: bool) -> SceneOut {\n";
// Private variables start afresh in the fragment stage, so the vertex stage's load does not reach
// it. gpu_driven_compat_source uses this edited head as its anchor.
constexpr std::string_view kShadeHeadNew =
    "fn shade_main_scene(in: VertexOutputScene, front_facing: bool) -> SceneOut {\n"
    "    material = alder_material_record(in.material_id);\n";

// A texture read as the scene shader spells it, and its counterpart through the ids of the
// material record.
struct Sample {
    std::string_view legacy;
    std::string_view bindless;
};
// Keys match on the full argument text, so the same texture read at another level or with other
// coordinates needs a row of its own. Each row must occur in the scene text, or replace_all stops.
constexpr Sample kSamples[] = {
    {"material_sample_bias(base_color_tex, base_color_samp, base_uv, lod_bias)",
     "alder_sample_raw_bias(material.texture_ids_0.x, material.sampler_ids_0.x, base_uv, lod_bias)"},
    {"material_sample_bias(normal_tex, normal_samp, normal_uv, 0.25 + lod_bias)",
     "alder_sample_normal_raw_bias(material, normal_uv, 0.25 + lod_bias)"},
    {"material_sample(mr_tex, mr_samp, mr_uv)",
     "alder_sample_raw(material.texture_ids_0.z, material.sampler_ids_0.z, mr_uv)"},
    {"material_sample_bias(em_tex, em_samp, em_uv, 0.0)",
     "alder_sample_raw_bias(material.texture_ids_0.w, material.sampler_ids_0.w, em_uv, 0.0)"},
    {"material_sample(occ_tex, occ_samp, occ_uv)",
     "alder_sample_raw(material.texture_ids_1.x, material.sampler_ids_1.x, occ_uv)"},
    {"textureSampleLevel(base_color_tex, base_color_samp, uv, 0.0)",
     "alder_sample_raw_level(material.texture_ids_0.x, material.sampler_ids_0.x, uv, 0.0)"},
    {"textureSampleLevel(base_color_tex, base_color_samp, uv, mask_lod)",
     "alder_sample_raw_level(material.texture_ids_0.x, material.sampler_ids_0.x, uv, mask_lod)"},
    {"textureSampleLevel(base_color_tex, base_color_samp, uv, 1.0)",
     "alder_sample_raw_level(material.texture_ids_0.x, material.sampler_ids_0.x, uv, 1.0)"},
    {"textureDimensions(base_color_tex)", "alder_base_color_dimensions(material)"},
};

constexpr std::string_view kCountersDecl = "@group(0) @binding(3) var<storage, read_write> counters: Counters;\n";
// Binding 4 exists in the cull layout and bind group only when the compatibility stream is on, so
// this declaration goes in under the same condition.
constexpr std::string_view kCompatDecl =
    "@group(0) @binding(4) var<storage, read_write> compatibility_indirect: IndirectTable;\n";
// The arguments follow the indirect command layout: index count, instance count, first index, base
// vertex, first instance. The last one is draw_index, which the vertex stage reads back as its
// record index.
constexpr std::string_view kCommandStatement =
    "    indirect.commands[draw_index] = DrawIndexedIndirect(record.draw.x, instances, record.draw.y, "
    "bitcast<i32>(record.draw.z), draw_index);\n";
// A visible record with flag 2 clear gets one instance; a hidden one, or one with flag 2 set, gets
// zero. The command is written in either case, so both command tables keep the record's index as
// the position.
constexpr std::string_view kCompatStatement =
    "    let compat_instances = select(0u, 1u, visible && (bitcast<u32>(record.bounds_min.w) & 2u) == 0u);\n"
    "    compatibility_indirect.commands[draw_index] = DrawIndexedIndirect(record.draw.x, compat_instances, "
    "record.draw.y, bitcast<i32>(record.draw.z), draw_index);\n";

// Tests the same flag that gives a record zero instances in the compatibility stream.
constexpr std::string_view kCompatDiscard = "    if ((in.draw_flags & 2u) != 0u) {\n        discard;\n    }\n";

// Rigid records (scene nodes: no skinning, no wind) read their matrices as instance-rate vertex
// attributes of the record table: first instance = record index, so the attributes are those of
// the instance's record, fetched once per instance instead of once per vertex.
constexpr std::string_view kRigidRecord = R"(
struct GpuRigidRecord {
    @location(4) mvp_0: vec4<f32>,
    @location(5) mvp_1: vec4<f32>,
    @location(6) mvp_2: vec4<f32>,
    @location(7) mvp_3: vec4<f32>,
    @location(8) model_0: vec4<f32>,
    @location(9) model_1: vec4<f32>,
    @location(10) model_2: vec4<f32>,
    @location(11) model_3: vec4<f32>,
    @location(12) prev_mvp_0: vec4<f32>,
    @location(13) prev_mvp_1: vec4<f32>,
    @location(14) prev_mvp_2: vec4<f32>,
    @location(15) prev_mvp_3: vec4<f32>,
};
)";

// The product is written as in vs_main_records because the main pass compares depth with Equal; a
// differently ordered expression could round differently and lose fragments. The output struct
// comes from the scene text this is appended to.
constexpr std::string_view kRigidDepthEntry = R"(
// The clip position exactly as vs_main_records computes it.
@vertex
fn vs_depth_records(@location(0) position: vec3<f32>, r: GpuRigidRecord) -> DepthOnlyOutput {
    var o: DepthOnlyOutput;
    o.clip_position = mat4x4<f32>(r.mvp_0, r.mvp_1, r.mvp_2, r.mvp_3) * vec4<f32>(position, 1.0);
    return o;
}
)";

// The vertex's 64 bytes before the joints as three vec4 (position, normal, colour, uv), then the
// tangent: four attributes, so that the twelve matrix columns fit in sixteen.
constexpr std::string_view kRigidMainEntry = R"(
struct GpuRigidVertex {
    @location(0) position_normal_x: vec4<f32>,
    @location(1) normal_yz_color_rg: vec4<f32>,
    @location(2) color_ba_uv: vec4<f32>,
    @location(3) tangent: vec4<f32>,
};

// vs_main_scene for a record without skinning and wind.
@vertex
fn vs_main_records(v: GpuRigidVertex, r: GpuRigidRecord, @builtin(instance_index) draw_index: u32) -> VertexOutputScene {
    let model = mat4x4<f32>(r.model_0, r.model_1, r.model_2, r.model_3);
    let position = v.position_normal_x.xyz;
    let normal = vec3<f32>(v.position_normal_x.w, v.normal_yz_color_rg.xy);
    let color = vec4<f32>(v.normal_yz_color_rg.zw, v.color_ba_uv.xy);
    var out: VertexOutputScene;
    out.clip_position = mat4x4<f32>(r.mvp_0, r.mvp_1, r.mvp_2, r.mvp_3) * vec4<f32>(position, 1.0);
    out.curr_clip = out.clip_position;
    out.normal = safe_tangent((model * vec4<f32>(normal, 0.0)).xyz);
    out.color = color * gpu_draws.records[draw_index].uniforms.model_tint;
    out.uv = v.color_ba_uv.zw;
    out.world_pos = (model * vec4<f32>(position, 1.0)).xyz;
    out.tangent = vec4<f32>(safe_tangent((model * vec4<f32>(v.tangent.xyz, 0.0)).xyz), v.tangent.w);
    out.prev_clip = mat4x4<f32>(r.prev_mvp_0, r.prev_mvp_1, r.prev_mvp_2, r.prev_mvp_3) * vec4<f32>(position, 1.0);
    out.material_id = gpu_draws.records[draw_index].draw.w;
    out.draw_flags = bitcast<u32>(gpu_draws.records[draw_index].bounds_min.w);
    return out;
}
)";

gpu::Buffer make_buffer(const gpu::Device& d, const char* label, uint64_t size, gpu::BufferUsage usage) {
    return d.create_buffer({.label = label, .size = size, .usage = usage});
}

// Bind groups keep the buffers they were created with, so this must run again after
// record_buffers_create has replaced them.
void bind_groups_build(GpuDrivenState& s, const gpu::Device& d) {
    std::vector<gpu::BindGroupEntry> cull = {{.binding = 0, .buffer = s.draw_records},
                                             {.binding = 1, .buffer = s.indirect_commands},
                                             {.binding = 2, .buffer = s.cull_params},
                                             {.binding = 3, .buffer = s.counters}};
    // The entry depends on the buffer and the layout's entry on compatibility_stream; they agree
    // because record_buffers_create makes the buffer under that same flag.
    if (s.compatibility_commands) cull.push_back({.binding = 4, .buffer = *s.compatibility_commands});
    s.cull_bind_group =
        d.create_bind_group({.label = "gpu_driven_cull_bind_group", .layout = s.cull_layout, .entries = cull});
    s.draw_bind_group = d.create_bind_group({.label = "gpu_driven_draw_bind_group",
                                             .layout = s.draw_layout,
                                             .entries = {{.binding = 0, .buffer = s.draw_records}}});
}

// Reads s.capacity and s.compatibility_stream, so both must be set first. The new buffers start
// without the old contents, which is why growth has to come before the frame's upload.
void record_buffers_create(GpuDrivenState& s, const gpu::Device& d) {
    // Vertex usage is needed because the rigid entries read the matrices from this buffer as
    // instance attributes.
    s.draw_records = make_buffer(d, "gpu_driven_draw_records", s.capacity * kGpuDrawRecordBytes,
                                 BU::Storage | BU::Vertex | BU::CopyDst);
    // Copy-source as well, so that the commands can be read back for inspection.
    s.indirect_commands = make_buffer(d, "gpu_driven_indirect_commands", s.capacity * kIndirectCommandBytes,
                                      BU::Indirect | BU::Storage | BU::CopySrc);
    if (s.compatibility_stream) {
        s.compatibility_commands =
            make_buffer(d, "gpu_driven_compatibility_indirect_commands", s.capacity * kIndirectCommandBytes,
                        BU::Indirect | BU::Storage | BU::CopySrc);
    }
}

gpu::ColorTargetState color(gpu::TextureFormat f, std::optional<gpu::BlendState> blend = std::nullopt) {
    return {.format = f, .blend = blend, .write_mask = gpu::ColorWrites::All};
}

std::vector<gpu::ColorTargetState> scene_targets() {
    // Colour is source times alpha plus destination times the rest: source 1.0 with alpha 0.25
    // over 0.4 gives 0.25 + 0.3 = 0.55. Just the first target blends; the other three are
    // overwritten.
    const gpu::BlendState blend{
        .color = {gpu::BlendOperation::Add, gpu::BlendFactor::SrcAlpha, gpu::BlendFactor::OneMinusSrcAlpha},
        .alpha = {gpu::BlendOperation::Add, gpu::BlendFactor::One, gpu::BlendFactor::OneMinusSrcAlpha}};
    return {color(gpu::TextureFormat::Rgba16Float, blend), color(gpu::TextureFormat::Rg8Unorm),
            color(gpu::TextureFormat::Rg16Float), color(gpu::TextureFormat::Rgba8Unorm)};
}

// Opaque draws over the prepass depth replace the colour: no blend, which no driver can then
// carry over to the other three targets.
std::vector<gpu::ColorTargetState> opaque_targets() {
    // Starts from the blended list so that the formats stay the same and both pipeline kinds fit
    // the same render pass.
    std::vector<gpu::ColorTargetState> t = scene_targets();
    t[0].blend = std::nullopt;
    return t;
}

// Holds what the scene pipelines share, leaving shader, targets, culling and depth rule to the
// call. The vertex buffer layout is derived from the entry name, so the two cannot be passed in
// mismatched. An empty target list makes a depth-only pipeline.
struct PipelineMaker {
    gpu::Device device;
    gpu::PipelineLayout layout;
    LazyPipelineRef operator()(const char* label, const gpu::ShaderModule& module, const char* entry,
                               std::vector<gpu::ColorTargetState> targets, gpu::CullMode cull, bool write,
                               gpu::CompareFunction compare, const char* vertex_entry = "vs_main_scene") const {
        return lazy_render_pipeline_new(
            device,
            {.label = label,
             .layout = layout,
             .vertex = {.module = module,
                        .entry_point = vertex_entry,
                        .buffers = gpu_driven_vertex_buffers(vertex_entry)},
             .primitive = {.topology = gpu::PrimitiveTopology::TriangleList,
                           .front_face = gpu::FrontFace::Ccw,
                           .cull_mode = cull},
             .depth_stencil = depth32_state(write, compare),
             .fragment = gpu::FragmentState{.module = module, .entry_point = entry, .targets = std::move(targets)}});
    }
};

}  // namespace

std::vector<gpu::ColorTargetState> gpu_driven_scene_targets() { return scene_targets(); }

std::vector<gpu::VertexBufferLayout> gpu_driven_vertex_buffers(std::string_view entry) {
    using F = gpu::VertexFormat;
    // Other entries fetch the matrices through instance_index and need the scene vertex buffer
    // alone.
    if (entry != "vs_depth_records" && entry != "vs_main_records") return {scene_vertex_buffer_layout()};
    gpu::VertexBufferLayout vertices{.array_stride = kSceneVertexStride, .step_mode = gpu::VertexStepMode::Vertex};
    // Offsets 0, 16 and 32 cover 48 bytes: position 12, normal 12, colour 16 and uv 8. The
    // attributes cut across those fields, and vs_main_records puts them together again. Bytes 48
    // to 79 are not read.
    if (entry == "vs_main_records")
        vertices.attributes = {
            {F::Float32x4, 0, 0}, {F::Float32x4, 16, 1}, {F::Float32x4, 32, 2}, {F::Float32x4, 80, 3}};
    else
        vertices.attributes = {{F::Float32x3, 0, 0}};
    gpu::VertexBufferLayout records{.array_stride = kGpuDrawRecordBytes, .step_mode = gpu::VertexStepMode::Instance};
    // Column c sits at byte 16c and location 4 + c, from 0 and 4 up to 176 and 15. The three
    // matrices must therefore fill the first 192 bytes of the record in the order mvp, model,
    // prev_mvp.
    for (uint32_t c = 0; c < 12; ++c) records.attributes.push_back({F::Float32x4, 16u * c, 4 + c});
    return {vertices, records};
}

// Counts occurrences that do not overlap: "aa" occurs twice in "aaaa". `what` must not be empty,
// since the search would then never advance.
size_t shader_count_of(std::string_view text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Counts before it edits, so an anchor that is absent or has become ambiguous stops the program
// instead of changing the wrong place. `what` merely names the shader in the message.
void shader_replace_once(std::string& text, std::string_view anchor, std::string_view with, std::string_view what) {
    const size_t n = shader_count_of(text, anchor);
    if (n != 1) {
        stop(std::string(what) + " anchor must occur exactly once (found " + std::to_string(n) +
             "): " + std::string(anchor));
    }
    text.replace(text.find(anchor), anchor.size(), with);
}

// The check without the edit, for functions that append code relying on a declaration in the given
// text.
void require_once(std::string_view text, std::string_view anchor, std::string_view what) {
    const size_t n = shader_count_of(text, anchor);
    if (n != 1)
        stop(std::string(what) + ": an anchor does not occur exactly once (found " + std::to_string(n) +
             "): " + std::string(anchor));
}

// The text must hold the marker line once; the marker's line feed is replaced too.
std::string gpu_draw_record_wgsl(std::string_view text) {
    std::string t(text);
    shader_replace_once(t, "//RECORD\n", passes_wgsl::gpu_draw_record, "shader record");
    return t;
}

// Turns the scene shader into its record-table form. The bindless reads go through the private
// `material`, which has no value until a stage loads it, so the vertex, prepass and shading heads
// each get a load. The other GPU-driven scene variants are built on this result.
std::string gpu_driven_scene_source(std::string_view scene_text) {
    std::string t(scene_text);
    shader_replace_once(t, kUniformDecl, kRecordDecl, "GPU-driven shader");
    std::string header = "// Global material indirection\n";
    header += global_material_indirection_wgsl();
    // Keeps the old name `material`, so field accesses in the scene code need no edit.
    header += "\nvar<private> material: GlobalMaterialRecord;\n";
    shader_replace_once(t, kMaterialDecls, header, "GPU-driven shader");
    shader_replace_once(t, kOutputTail, kOutputTailNew, "GPU-driven shader");
    shader_replace_once(t, kVsHead, kVsHeadNew, "GPU-driven shader");
    shader_replace_once(t, kSkinnedReturn, kSkinnedReturnNew, "GPU-driven shader");
    shader_replace_once(t, kPlainReturn, kPlainReturnNew, "GPU-driven shader");
    shader_replace_once(t, kPrepassHead, kPrepassHeadNew, "GPU-driven shader");
    shader_replace_once(t, kShadeHead, kShadeHeadNew, "GPU-driven shader");
    for (const Sample& s : kSamples) replace_all(t, s.legacy, s.bindless);
    if (t.find("var<storage, read> gpu_draws") == std::string::npos) stop("scene shader group-0 ABI changed");
    // Catches a base colour read whose spelling no row matched. A leftover read of another slot
    // fails later as an undeclared name, because the declarations are gone.
    if (t.find("base_color_tex") != std::string::npos)
        stop("legacy material declarations or samples remain in GPU scene shader");
    return t;
}

std::string gpu_driven_depth_records_source(std::string_view gpu_scene_text) {
    // The appended entry returns this struct and would not compile without it.
    require_once(gpu_scene_text, "struct DepthOnlyOutput {\n", "GPU-driven depth shader");
    return std::string(gpu_scene_text) + std::string(kRigidRecord) + std::string(kRigidDepthEntry);
}

std::string gpu_driven_main_records_source(std::string_view gpu_prepassed_text) {
    require_once(gpu_prepassed_text, "struct VertexOutputScene {\n", "GPU-driven records shader");
    // This line is added by gpu_driven_scene_source, so finding it shows that the text has been
    // through that edit; the appended entry also needs gpu_draws from there.
    require_once(gpu_prepassed_text, "@location(7) @interpolate(flat) material_id: u32,\n",
                 "GPU-driven records shader");
    return std::string(gpu_prepassed_text) + std::string(kRigidRecord) + std::string(kRigidMainEntry);
}

std::string gpu_driven_cull_source(bool compatibility) {
    const std::string cull = gpu_draw_record_wgsl(passes_wgsl::gpu_driven_cull);
    // The record marker is filled in for both forms; the compatibility edit then adds its binding
    // and statement to the result.
    return compatibility ? gpu_driven_cull_compat_edit(cull) : cull;
}

std::string gpu_driven_cull_compat_edit(std::string_view cull_text) {
    std::string t(cull_text);
    // Each anchor is put back with the addition behind it, so the normal stream is written as
    // before. The added statement uses the locals `visible`, `record` and `draw_index` of the cull
    // shader.
    shader_replace_once(t, kCountersDecl, std::string(kCountersDecl) + std::string(kCompatDecl), "cull shader");
    shader_replace_once(t, kCommandStatement, std::string(kCommandStatement) + std::string(kCompatStatement),
                        "cull shader");
    return t;
}

std::string gpu_driven_compat_source(std::string_view gpu_scene_text) {
    std::string t(gpu_scene_text);
    // The anchor is the head already edited by gpu_driven_scene_source, so a raw scene text stops
    // here. The discard lands after the material load.
    shader_replace_once(t, kShadeHeadNew, std::string(kShadeHeadNew) + std::string(kCompatDiscard),
                        "GPU-driven shader");
    return t;
}

// Six planes of 16 bytes fill bytes 0 to 95 and the record count follows at 96. The last 12 bytes
// stay zero and bring the block to 112, a multiple of 16.
std::array<uint8_t, 112> cull_params_pack(const std::array<std::array<float, 4>, 6>& planes, uint32_t n) {
    std::array<uint8_t, 112> out{};
    for (size_t i = 0; i < 6; ++i) std::memcpy(out.data() + i * 16, planes[i].data(), 16);
    std::memcpy(out.data() + 96, &n, 4);
    return out;
}

GpuDrivenOptions gpu_driven_options(const gpu::Device& device) {
    const gpu::Features f = device.features();
    const gpu::Limits l = device.limits();
    GpuDrivenOptions o;
    o.allowed = !gpu_driven_disabled(forced_render_tier().tier);
    o.indirect_first_instance = f.contains(gpu::Feature::IndirectFirstInstance);
    o.indirect_count = f.contains(gpu::Feature::MultiDrawIndirectCount);
    // The limit must be greater than 8, so a device that offers just WebGPU's default of 8 storage
    // buffers per stage gets no compatibility stream.
    o.compatibility = visibility_buffer_mode() == VisibilityBufferMode::Shade &&
                      f.contains(gpu::Feature::ShaderPrimitiveIndex) && l.max_storage_buffers_per_shader_stage > 8;
    // Zero has a meaning later: gpu_driven_create_with then passes no scene text to the visibility
    // runtime.
    o.visibility_mode = uint8_t(visibility_buffer_mode());
    o.primitive_index = f.contains(gpu::Feature::ShaderPrimitiveIndex);
    o.storage_buffers_per_stage = l.max_storage_buffers_per_shader_stage;
    return o;
}

GpuDrivenState gpu_driven_create(const gpu::Device& device, const gpu::BindGroupLayout& lighting_layout,
                                 const gpu::BindGroupLayout& joint_layout,
                                 const std::optional<gpu::BindGroupLayout>& global_material_layout,
                                 std::string_view scene_text) {
    return gpu_driven_create_with(device, lighting_layout, joint_layout, global_material_layout, scene_text,
                                  gpu_driven_options(device));
}

GpuDrivenState gpu_driven_create_with(const gpu::Device& device, const gpu::BindGroupLayout& lighting_layout,
                                      const gpu::BindGroupLayout& joint_layout,
                                      const std::optional<gpu::BindGroupLayout>& global_material_layout,
                                      std::string_view scene_text, const GpuDrivenOptions& options) {
    GpuDrivenState s;
    const gpu::Limits limits = device.limits();
    s.arena = geometry_arena_create(device, geometry_arena_size_limit(limits));
    s.records.reserve(kGpuDrivenInitialCapacity);
    // An optional that holds a null layout counts as absent, so both the optional and the handle
    // are tested.
    const bool tier_a = global_material_layout.has_value() && bool(*global_material_layout);
    // All three conditions are needed: first instances carry the record index, the material layout
    // serves bindless reads, and the switches must permit the path.
    s.gpu_driven_enabled = options.indirect_first_instance && tier_a && options.allowed;
    // Settled before record_buffers_create and the cull layout, which both read it; it cannot be
    // on while the path is off.
    s.compatibility_stream = s.gpu_driven_enabled && options.compatibility;
    s.gpu_driven_indirect_count = options.indirect_count;
    // The number of whole records that fit in one storage binding, rounded down.
    s.max_records = limits.max_storage_buffer_binding_size / kGpuDrawRecordBytes;

    record_buffers_create(s, device);
    s.cull_params = make_buffer(device, "gpu_driven_cull_params", kCullParamsBytes, BU::Uniform | BU::CopyDst);
    // Indirect usage lets the first word serve as the draw count, and copy-destination lets the
    // dispatch reset the words.
    s.counters = make_buffer(device, "gpu_driven_counters", kCullCountersBytes,
                             BU::Indirect | BU::Storage | BU::CopyDst | BU::CopySrc);
    // These entries must match the buffers listed in bind_groups_build, binding by binding. The
    // records are read-only here, while the commands and counters are written by the cull shader.
    std::vector<gpu::BindGroupLayoutEntry> cull = {
        layout_entry::storage(0, SS::Vertex | SS::Compute, true),
        layout_entry::storage(1, SS::Compute, false),
        {.binding = 2, .visibility = SS::Compute, .buffer = {.type = gpu::BufferBindingType::Uniform}},
        layout_entry::storage(3, SS::Compute, false)};
    if (s.compatibility_stream) cull.push_back(layout_entry::storage(4, SS::Compute, false));
    s.cull_layout = device.create_bind_group_layout({.label = "gpu_driven_cull_layout", .entries = cull});
    // Vertex visibility is enough because the edited fragment code receives material index and
    // flags as interpolated outputs.
    s.draw_layout = device.create_bind_group_layout(
        {.label = "gpu_driven_draw_layout", .entries = {layout_entry::storage(0, SS::Vertex, true)}});
    bind_groups_build(s, device);

    std::fprintf(stderr, "alder: gpu-driven submission enabled=%s indirect_count=%s tier_a=%s first_instance=%s\n",
                 s.gpu_driven_enabled ? "true" : "false", s.gpu_driven_indirect_count ? "true" : "false",
                 tier_a ? "true" : "false", options.indirect_first_instance ? "true" : "false");
    const VisibilityOptions vis{options.visibility_mode, options.primitive_index, options.storage_buffers_per_stage};
    // The layouts and buffers above exist even on this path, since the visibility runtime is
    // created with the draw layout. No shader module or pipeline of this file is made, and the
    // dispatch tests the same flag before it needs one.
    if (!s.gpu_driven_enabled) {
        s.visibility = visibility_runtime_create(device, false, s.draw_layout, lighting_layout, global_material_layout,
                                                 joint_layout, std::nullopt, vis);
        return s;
    }

    const std::string cull_text = gpu_driven_cull_source(s.compatibility_stream);
    const gpu::ShaderModule cull_module =
        device.create_shader_module({.label = "gpu_driven_cull_shader", .code = cull_text});
    const gpu::PipelineLayout cull_pl = device.create_pipeline_layout(
        {.label = "gpu_driven_cull_pipeline_layout", .bind_group_layouts = {s.cull_layout}});
    s.cull_pipeline = lazy_compute_pipeline_new(
        device,
        {.label = "gpu_driven_cull_pipeline", .layout = cull_pl, .module = cull_module, .entry_point = "cs_cull"});

    // The common source of the modules below; edits and strips are applied to copies of it.
    const std::string scene = gpu_driven_scene_source(scene_text);
    s.visibility =
        visibility_runtime_create(device, true, s.draw_layout, lighting_layout, global_material_layout, joint_layout,
                                  options.visibility_mode != 0 ? std::optional<std::string>(scene) : std::nullopt, vis);
    const gpu::ShaderModule scene_module =
        device.create_shader_module({.label = "gpu_driven_scene_shader", .code = scene});
    const gpu::ShaderModule prepassed_module =
        device.create_shader_module({.label = "gpu_driven_scene_prepassed_shader", .code = prepass_strip(scene)});
    // Group order is records, lighting, materials, joints, the same as in gpu_driven_issue_draws.
    // The material layout can be dereferenced because the enabled path implies that it is present.
    const PipelineMaker make{
        device, device.create_pipeline_layout(
                    {.label = "gpu_driven_scene_pipeline_layout",
                     .bind_group_layouts = {s.draw_layout, lighting_layout, *global_material_layout, joint_layout}})};
    using CF = gpu::CompareFunction;
    // One pipeline serves single-sided and double-sided records, so culling is off and
    // fs_depth_prepass decides by the record's flag.
    s.depth_pipeline =
        make("gpu_driven_depth_pipeline", scene_module, "fs_depth_prepass", {}, gpu::CullMode::None, true, CF::Less);
    const gpu::ShaderModule depth_records_module = device.create_shader_module(
        {.label = "gpu_driven_depth_records_shader", .code = gpu_driven_depth_records_source(scene)});
    // The rigid depth entry passes on no flags, so sidedness cannot be decided in the fragment
    // stage; it is the cull mode instead, which takes this pipeline and the double-sided one
    // below.
    s.depth_records_pipeline =
        make("gpu_driven_depth_records_pipeline", depth_records_module, "fs_depth_prepass_opaque", {},
             gpu::CullMode::Back, true, CF::Less, "vs_depth_records");
    s.depth_records_double_sided_pipeline =
        make("gpu_driven_depth_records_double_sided_pipeline", depth_records_module, "fs_depth_prepass_opaque", {},
             gpu::CullMode::None, true, CF::Less, "vs_depth_records");
    // For drawing without a prepass: it tests with Less, writes depth itself and keeps the blended
    // colour target.
    s.main_pipeline = make("gpu_driven_main_pipeline", scene_module, "fs_main_scene", scene_targets(),
                           gpu::CullMode::Back, true, CF::Less);
    // Runs over finished depth: Equal lets through the fragments the prepass kept, and depth is
    // not written again. Culling is off because double-sided records need their back faces.
    s.main_prepassed_pipeline = make("gpu_driven_main_prepassed_pipeline", prepassed_module, "fs_main_scene",
                                     opaque_targets(), gpu::CullMode::None, false, CF::Equal);
    // Node records: the rigid vertex entry, textured or with the default-texture reads folded.
    const std::string prepassed = prepass_strip(scene);
    const gpu::ShaderModule records_module = device.create_shader_module(
        {.label = "gpu_driven_main_records_shader", .code = gpu_driven_main_records_source(prepassed)});
    // Rigid records with back faces culled; the pipeline after it differs in its label and cull
    // mode alone.
    s.main_prepassed_single_sided_pipeline =
        make("gpu_driven_main_prepassed_single_sided_pipeline", records_module, "fs_main_scene", opaque_targets(),
             gpu::CullMode::Back, false, CF::Equal, "vs_main_records");
    s.main_prepassed_records_double_sided_pipeline =
        make("gpu_driven_main_prepassed_records_double_sided_pipeline", records_module, "fs_main_scene",
             opaque_targets(), gpu::CullMode::None, false, CF::Equal, "vs_main_records");
    // The fold is applied before the rigid entry is appended. These two pipelines fit records
    // whose material slots all hold the default textures; other materials would lose their
    // textures.
    const gpu::ShaderModule default_textures_module =
        device.create_shader_module({.label = "gpu_driven_main_records_default_textures_shader",
                                     .code = gpu_driven_main_records_source(default_texture_reads_fold(prepassed))});
    s.main_prepassed_default_textures_pipeline =
        make("gpu_driven_main_prepassed_default_textures_pipeline", default_textures_module, "fs_main_scene",
             opaque_targets(), gpu::CullMode::None, false, CF::Equal, "vs_main_records");
    s.main_prepassed_default_textures_single_sided_pipeline =
        make("gpu_driven_main_prepassed_default_textures_single_sided_pipeline", default_textures_module,
             "fs_main_scene", opaque_targets(), gpu::CullMode::Back, false, CF::Equal, "vs_main_records");
    if (s.compatibility_stream) {
        // The compatibility edit comes before the strip, so both modules carry the discard. The
        // two pipelines repeat the settings of the main and prepassed ones and differ in the
        // shader text.
        const std::string compat = gpu_driven_compat_source(scene);
        const gpu::ShaderModule compat_module =
            device.create_shader_module({.label = "gpu_driven_visibility_compat_shader", .code = compat});
        const gpu::ShaderModule compat_prepassed = device.create_shader_module(
            {.label = "gpu_driven_visibility_compat_prepassed_shader", .code = prepass_strip(compat)});
        s.compat_main_pipeline = make("gpu_driven_main_pipeline", compat_module, "fs_main_scene", scene_targets(),
                                      gpu::CullMode::Back, true, CF::Less);
        s.compat_main_prepassed_pipeline = make("gpu_driven_main_prepassed_pipeline", compat_prepassed, "fs_main_scene",
                                                opaque_targets(), gpu::CullMode::None, false, CF::Equal);
    }
    return s;
}

// Grows the GPU tables to the next power of two that holds n: with room for 1024, n = 3000 gives
// 4096. It never shrinks them.
void gpu_driven_reserve(GpuDrivenState& s, const gpu::Device& device, uint64_t n) {
    if (n <= s.capacity) return;
    uint64_t c = 1;
    while (c < n) c <<= 1;
    // Set first because record_buffers_create sizes the buffers from it; the bind groups come last
    // because they refer to the new buffers.
    s.capacity = c;
    record_buffers_create(s, device);
    bind_groups_build(s, device);
    if (s.records.capacity() < c) s.records.reserve(size_t(c));
}

void gpu_driven_cull_dispatch(GpuDrivenState& s, const gpu::Device& device, const gpu::Queue& queue,
                              gpu::CommandEncoder& encoder, const std::array<std::array<float, 4>, 6>& planes,
                              uint32_t fallback, uint32_t in_frustum, uint32_t out_of_frustum) {
    const uint64_t n64 = s.records.size();
    const uint32_t n = uint32_t(std::min<uint64_t>(n64, 0xFFFFFFFFu));
    // Cleared before the early return, so a frame without records does not show the previous
    // frame's numbers.
    s.visibility.rastered = 0;
    s.visibility.eligible = 0;
    s.visibility.fallback = 0;
    // The record count stored here is what gpu_driven_issue_draws clamps its ranges against, so
    // the dispatch has to come before the draws. The two frustum counts are the caller's and are
    // passed through.
    s.stats = {n, fallback, n > 0 ? 1u : 0u, in_frustum, out_of_frustum};
    if (n == 0 || !s.gpu_driven_enabled) return;
    // Growth replaces the buffers and their bind groups, so it must come before the writes and
    // before the bind group is set.
    gpu_driven_reserve(s, device, n64);
    // Queue writes take effect ahead of command buffers submitted after them, so the encoder must
    // be submitted later than this call. A second dispatch before that submit would overwrite the
    // records and parameters of the first.
    queue.write_buffer(s.draw_records, 0, s.records.data(), size_t(n64 * kGpuDrawRecordBytes));
    const std::array<uint8_t, 112> params = cull_params_pack(planes, n);
    queue.write_buffer(s.cull_params, 0, params.data(), params.size());
    // The first word is the draw count that the indirect-count draw reads. It is the full n
    // because commands stay at their record's index and are not packed together; the other words
    // restart at zero.
    const uint32_t counters[4] = {n, 0, 0, 0};
    queue.write_buffer(s.counters, 0, counters, sizeof counters);
    if (!s.cull_pipeline) stop("enabled gpu-driven path owns cull pipeline");
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass({.label = "gpu_driven_frustum_cull"});
    pass.set_pipeline(s.cull_pipeline->compute_pipeline());
    pass.set_bind_group(0, s.cull_bind_group);
    // One workgroup for every 64 records, rounded up: 64 records take one group, 65 take two and
    // 130 take three.
    pass.dispatch_workgroups(uint32_t((n64 + 63) / 64), 1, 1);
    pass.end();
}

void gpu_driven_issue_draws(GpuDrivenState& s, gpu::RenderPassEncoder& pass, const gpu::BindGroup& lighting,
                            const gpu::BindGroup& global_material, const gpu::BindGroup& joints, bool compatibility,
                            GpuDrawRange range) {
    // `first` is clamped before the subtraction, so the remainder cannot wrap below zero. With 100
    // records, a range from 90 of 20 draws 10, and a range from 120 draws none.
    const uint32_t first = std::min(range.first, s.stats.records);
    const uint32_t n = std::min(range.count, s.stats.records - first);
    // The caller sets the pipeline; this function binds the groups and buffers in the order of the
    // scene pipeline layout.
    pass.set_bind_group(0, s.draw_bind_group);
    pass.set_bind_group(1, lighting);
    pass.set_bind_group(2, global_material);
    pass.set_bind_group(3, joints);
    if (!s.arena.vertex_buffer || !s.arena.index_buffer || s.arena.vertex_buffer.size() == 0 ||
        s.arena.index_buffer.size() == 0)
        stop("buffer slices can not be empty");
    pass.set_vertex_buffer(0, s.arena.vertex_buffer);
    // Slot 1 feeds the instance attributes of the rigid entries. Pipelines with the plain scene
    // layout declare one buffer and ignore it, so binding it each time is harmless.
    pass.set_vertex_buffer(1, s.draw_records);
    pass.set_index_buffer(s.arena.index_buffer, gpu::IndexFormat::Uint32);
    if (compatibility && !s.compatibility_commands)
        stop("active visibility shading owns a compatibility command stream");
    // Both tables keep a record's command at the record's index, so the same byte offset fits
    // either one.
    const gpu::Buffer& commands = compatibility ? *s.compatibility_commands : s.indirect_commands;
    // The count word holds every record; from `first` on it never cuts the range short.
    const uint64_t offset = uint64_t(first) * kIndirectCommandBytes;
    // The GPU draws the smaller of the count word and n: with 100 records and a range from 40 of
    // 60, the word is 100 and 60 commands run. Without the feature the same n commands are issued
    // directly.
    if (s.gpu_driven_indirect_count)
        pass.multi_draw_indexed_indirect_count(commands, offset, s.counters, 0, n);
    else
        pass.multi_draw_indexed_indirect(commands, offset, n);
}

}  // namespace alder
