/*
 * Draws a frame's translucent surfaces over the HDR colour and depth that earlier work left
 * behind: refraction first, then weighted accumulation and its resolve, then sorted and custom
 * draws. translucent_pass_body drives this; it creates the pipeline families the frame needs,
 * realizes the frame plan's transient textures, copies scene snapshots if something reads them,
 * and then opens the render passes in that order. The create functions fill one TransparencyState
 * owned by the renderer and return how many pipelines they built, so zero means nothing new. The
 * decision functions turn draw counts and settings into two choices: weighted or sorted blending,
 * and whether a reactive mask is written.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/stop.hpp"
#include "engine/core/switches.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/frame/pass_context.hpp"
#include "engine/renderer/gi/impulse_field.hpp"
#include "engine/renderer/graph/compiler.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/materials/scene_specialize.hpp"
#include "engine/renderer/passes/embedded_wgsl.hpp"
#include "engine/renderer/passes/planar_pass.hpp"
#include "engine/renderer/materials/layered_pbr_scene.hpp"
#include "engine/renderer/passes/layered_pbr_refraction.hpp"
#include "engine/renderer/passes/refraction.hpp"
#include "engine/renderer/passes/sorted_transparency.hpp"
#include "engine/renderer/passes/transparency_state.hpp"
#include "engine/renderer/scene/scene.hpp"

namespace alder {

namespace {

// Comparing against max - b keeps the test itself from wrapping. With b = 5, an a of max - 5 still
// gives exactly max, and an a of max - 4 is clamped to max instead of wrapping to 0.
uint64_t saturating_add_u64(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
uint32_t saturating_add_u32(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

// Each create function that builds pipelines reports its count here, so the total must be raised
// by exactly the number that function returns.
void count_pipelines(Renderer& r, uint32_t n) { r.pipelines_built_total = saturating_add_u64(r.pipelines_built_total, n); }

// Lowest number of transparent draws at which mode 1 switches to weighted blending: 63 draws stay
// sorted, 64 go weighted. Mode 2 does not consult it.
constexpr uint64_t kAutoThreshold = 64;

gpu::BlendState alpha_blend() {
    return {.color = {gpu::BlendOperation::Add, gpu::BlendFactor::SrcAlpha, gpu::BlendFactor::OneMinusSrcAlpha},
            .alpha = {gpu::BlendOperation::Add, gpu::BlendFactor::One, gpu::BlendFactor::OneMinusSrcAlpha}};
}
// A plain sum, which comes out the same in any draw order; that is what lets weighted accumulation
// take its surfaces without depending on a sort. The target has to start at zero.
gpu::BlendState additive() {
    return {.color = {gpu::BlendOperation::Add, gpu::BlendFactor::One, gpu::BlendFactor::One},
            .alpha = {gpu::BlendOperation::Add, gpu::BlendFactor::One, gpu::BlendFactor::One}};
}
// The Zero source factor drops the fragment's own value, which only scales what is already stored:
// target = target x (1 - source). From a start of 1, two surfaces of 0.5 leave 0.5 and then 0.25,
// in either order. A target that starts at 0 would stay 0.
gpu::BlendState revealage_blend() {
    return {.color = {gpu::BlendOperation::Add, gpu::BlendFactor::Zero, gpu::BlendFactor::OneMinusSrc},
            .alpha = {gpu::BlendOperation::Add, gpu::BlendFactor::Zero, gpu::BlendFactor::OneMinusSrc}};
}
// mask = coverage + mask x (1 - coverage): coverage written earlier only grows.
gpu::BlendState coverage_blend() {
    // For example, coverage 0.5 drawn over a mask of 0.5 gives 0.5 + 0.5 x 0.5 = 0.75, and the
    // result cannot pass 1 while coverage stays between 0 and 1.
    return {.color = {gpu::BlendOperation::Add, gpu::BlendFactor::One, gpu::BlendFactor::OneMinusSrc},
            .alpha = {gpu::BlendOperation::Add, gpu::BlendFactor::One, gpu::BlendFactor::OneMinusSrc}};
}

// Translucent surfaces are tested against the stored depth but do not write it, so nearer opaque
// geometry hides them while they never hide one another. With LessEqual, a surface at exactly the
// stored depth still passes. Pipelines using this state need a pass with a Depth32Float
// attachment.
gpu::DepthStencilState test_only_depth() {
    return {.format = gpu::TextureFormat::Depth32Float,
            .depth_write_enabled = false,
            .depth_compare = gpu::CompareFunction::LessEqual,
            .stencil_read_mask = 0,
            .stencil_write_mask = 0};
}

// The scene pipeline's four groups: per-draw, lighting, material, joints.
gpu::PipelineLayout scene_groups_layout(Renderer& r, const char* label) {
    // The material layout below is read through r.scene, so the scene pipelines have to be set up
    // before any transparency family asks for a layout.
    if (!r.scene) stop("the scene pipelines exist before the transparency families");
    return r.device.create_pipeline_layout(
        {.label = label,
         .bind_group_layouts = {r.uniform_3d_layout, r.lighting_layout, r.scene->scene_material_layout,
                                r.joint_layout}});
}

// Builds a resolve pipeline with no vertex buffers and no depth state. The vertex stage has to
// derive its positions from the vertex index of a three-vertex draw, and the pass that uses the
// pipeline must not attach depth. Both resolve modules are entered through the same two names, so
// each module has to define them.
gpu::RenderPipeline resolve_pipeline(Renderer& r, const char* label, const gpu::PipelineLayout& layout,
                                     const gpu::ShaderModule& module, std::vector<gpu::ColorTargetState> targets) {
    return r.device.create_render_pipeline(
        {.label = label,
         .layout = layout,
         .vertex = {.module = module, .entry_point = "vs_weighted_transparency_resolve"},
         .primitive = {.topology = gpu::PrimitiveTopology::TriangleList, .cull_mode = gpu::CullMode::None},
         .fragment = gpu::FragmentState{.module = module,
                                        .entry_point = "fs_weighted_transparency_resolve",
                                        .targets = std::move(targets)}});
}

// The order is the contract with the passes: location 0 is the HDR colour and location 1 the
// one-channel mask. A pass that uses these targets must attach the mask directly after the HDR
// view.
std::vector<gpu::ColorTargetState> reactive_targets() {
    return {{.format = gpu::TextureFormat::Rgba16Float, .blend = alpha_blend(), .write_mask = gpu::ColorWrites::All},
            {.format = gpu::TextureFormat::R8Unorm, .blend = coverage_blend(), .write_mask = gpu::ColorWrites::Red}};
}

// Location 0 is the accumulated sum and location 1 the revealage product. weighted_passes_record
// attaches its views in this order, and the resolve bind group uses the same order for bindings 0
// and 1.
std::vector<gpu::ColorTargetState> weighted_targets() {
    return {{.format = gpu::TextureFormat::Rgba16Float, .blend = additive(), .write_mask = gpu::ColorWrites::All},
            {.format = gpu::TextureFormat::R16Float, .blend = revealage_blend(), .write_mask = gpu::ColorWrites::Red}};
}

// ---- the body's frame resources ----

uint32_t graph_resource_id(const Renderer& r, std::string_view name, const char* topology_message) {
    // The caller must already know that current_graph is set, as it is dereferenced without a
    // test. A missing name means the frame plan was compiled without the feature that is now
    // running, and that stops the program with the caller's message.
    const auto it = r.current_graph->resource_by_name.find(std::string(name));
    if (it == r.current_graph->resource_by_name.end()) stop(topology_message);
    return it->second;
}

// Finds the texture realized for this plan and resource id. graph_physical_resources_realize has
// to run earlier in the frame, otherwise there may be no entry for the current plan. An entry
// without a texture or a view stops as well, so callers can use both without testing them.
const PhysicalEntry& graph_texture(const Renderer& r, uint32_t id, const char* view_message) {
    const PhysicalEntry* e = graph_physical_resource_find(r.graph_physical, r.current_graph->plan_id, id);
    if (!e || !e->texture || !e->view) stop(view_message);
    return *e;
}

std::optional<gpu::PassTimestampWrites> timestamps(Profiler& p, std::string_view name) {
    return profiler_pass_timestamps(p, name);
}

// Depth is loaded so that the surfaces are tested against what is already in the scene, and stored
// so that each following pass finds the same values. Clearing it here would let translucent
// surfaces show through walls.
gpu::RenderPassDepthStencilAttachment scene_depth_attachment(const gpu::TextureView& depth) {
    return {.view = depth,
            .depth_load_op = gpu::LoadOp::Load,
            .depth_store_op = gpu::StoreOp::Store,
            .stencil_load_op = gpu::LoadOp::Load,
            .stencil_store_op = gpu::StoreOp::Discard};
}

// Loading keeps the pixels that the pass does not touch. Blending also needs it, since the stored
// colour is one of its inputs.
gpu::RenderPassColorAttachment loaded(const gpu::TextureView& view) {
    return {.view = view, .load_op = gpu::LoadOp::Load, .store_op = gpu::StoreOp::Store};
}
// The reactive mask: the first pass of the call that writes it clears it, later ones keep it.
gpu::RenderPassColorAttachment mask_attachment(const gpu::TextureView& view, bool& mask_written) {
    gpu::RenderPassColorAttachment a{.view = view,
                                     .load_op = mask_written ? gpu::LoadOp::Load : gpu::LoadOp::Clear,
                                     .store_op = gpu::StoreOp::Store,
                                     .clear_value = {0, 0, 0, 0}};
    // The flag flips when the attachment is described, not when the pass is recorded. Call this
    // once per pass, in recording order, and only for a pass that will really be opened; otherwise
    // the clear is lost and later passes load leftover contents.
    mask_written = true;
    return a;
}

// Material ids in the draw list count from 1, so id 3 reads custom_materials[2]. Id 0 and ids past
// the end of the list are ignored, and a missing material system gives false.
bool custom_reads_scene(const MaterialSystem* ms) {
    if (!ms) return false;
    for (const MaterialDrawItem& d : ms->translucent_draws)
        if (d.material >= 1 && d.material <= ms->custom_materials.size() && ms->custom_materials[d.material - 1].reads_scene)
            return true;
    return false;
}

// Stops at the first cached model whose primitive has alpha_mode 2, the value treated as blended
// here. Models whose primitive is not found are passed over, and without a scene pass the answer
// is false.
bool cached_models_have_blend(const Renderer& r) {
    if (!r.scene_pass) return false;
    for (const CachedModel& m : r.scene_pass->models) {
        const ModelPrimitive* p = cached_model_primitive(r.scene_pass->primitives, m);
        if (p && p->alpha_mode == 2) return true;
    }
    return false;
}

// Same walk as cached_models_have_blend, testing the primitive's transmission switch instead. It
// covers cached models only; the caller combines it with the scene's has_transmissive_nodes.
bool cached_models_have_transmission(const Renderer& r) {
    if (!r.scene_pass) return false;
    for (const CachedModel& m : r.scene_pass->models) {
        const ModelPrimitive* p = cached_model_primitive(r.scene_pass->primitives, m);
        if (p && p->transmission_enabled == 1) return true;
    }
    return false;
}

// Keeps the group that feeds the accumulation and revealage textures to the resolve. Both resolve
// pipelines are made from resolve_layout, so this one group serves the ordinary and the reactive
// resolve alike.
void weighted_resolve_bind_group_refresh(Renderer& r, TransparencyState& t, const gpu::TextureView& accumulation,
                                         const gpu::TextureView& revealage) {
    const uint64_t key = r.current_graph->plan_id;
    const uint64_t generation = r.graph_physical.invalidations;
    // The group refers to particular texture views, so it is reused only while both the plan and
    // the invalidation counter are unchanged. Testing the plan id alone would keep views of
    // textures that were replaced under the same plan, for instance after the counter moved from 4
    // to 5.
    if (t.resolve_built && t.resolve_graph_key == key && t.resolve_generation == generation) return;
    if (!t.resolve_layout) stop("weighted resolve layout initialized");
    t.resolve_bind_group = r.device.create_bind_group({.label = "weighted_transparency_resolve_bind_group",
                                                       .layout = t.resolve_layout,
                                                       .entries = {{.binding = 0, .texture_view = accumulation},
                                                                   {.binding = 1, .texture_view = revealage}}});
    // The key and generation are stored together with the new group; leaving one of them out would
    // either rebuild it on each call or keep a stale group.
    t.resolve_built = true;
    t.resolve_graph_key = key;
    t.resolve_generation = generation;
}

void custom_list_draw(Renderer& r, gpu::RenderPassEncoder& pass, bool reactive) {
    MaterialSystem* ms = r.material_system.get();
    // Returning here on a missing system or an empty list lets callers use this after built-in
    // draws without testing for custom ones first.
    if (!ms || ms->translucent_draws.empty()) return;
    material_draw_custom_translucent_list(*ms, r.device, pass, transparency_material_lookup(r), {}, reactive);
}

}  // namespace

// Shared builder for the scene-shaded translucent pipelines. The vertex entry is fixed to
// vs_main_scene, so any module passed in must still contain the scene's vertex stage beside its
// own fragment entry. The targets have to match the fragment outputs and the attachments of the
// pass, in order.
gpu::RenderPipeline scene_variant_pipeline(Renderer& r, const char* label, const gpu::PipelineLayout& layout,
                                           const gpu::ShaderModule& module, const char* entry,
                                           std::vector<gpu::ColorTargetState> targets, gpu::CullMode cull,
                                           gpu::FrontFace front, bool secondary_uv) {
    std::vector<gpu::VertexBufferLayout> buffers = {scene_vertex_buffer_layout()};
    // The secondary UV stream takes vertex slot 1, after the scene vertices in slot 0. A draw with
    // such a pipeline must bind both buffers.
    if (secondary_uv) buffers.push_back(secondary_uv_buffer_layout());
    return r.device.create_render_pipeline(
        {.label = label,
         .layout = layout,
         .vertex = {.module = module, .entry_point = "vs_main_scene", .buffers = std::move(buffers)},
         .primitive = {.topology = gpu::PrimitiveTopology::TriangleList, .front_face = front, .cull_mode = cull},
         .depth_stencil = test_only_depth(),
         .fragment = gpu::FragmentState{.module = module, .entry_point = entry, .targets = std::move(targets)}});
}

// Creates the state on first use, so the create functions may be called in any frame. Code that
// reads r.transparency directly can still find it null, for example in a frame with nothing but
// custom draws.
TransparencyState& transparency_state(Renderer& r) {
    if (!r.transparency) r.transparency = family_make<TransparencyState>();
    return *r.transparency;
}

// The part common to both resolves is joined with the fragment part of the ordinary one. Both
// resolve texts are used with the same bind group layout, so they must agree on bindings 0 and 1.
std::string weighted_resolve_source() {
    return std::string(passes_wgsl::weighted_resolve_common) + std::string(passes_wgsl::weighted_resolve);
}

std::string weighted_reactive_resolve_source() {
    return std::string(passes_wgsl::weighted_resolve_common) + std::string(passes_wgsl::weighted_reactive_resolve);
}

// Builds the weighted scene pipelines, single and double sided, and the ordinary resolve. The
// presence of t.weighted marks the whole set as built, so repeated calls return 0. It also creates
// resolve_layout, which the bind group refresh and the reactive resolve depend on, so it has to
// run before either of them.
uint32_t weighted_transparency_init(Renderer& r) {
    TransparencyState& t = transparency_state(r);
    if (t.weighted) return 0;
    if (!r.scene) stop("the scene pipelines exist before the transparency families");
    const std::string text = weighted_transparency_fragment_append(r.scene->scene_text);
    t.weighted_shader = r.device.create_shader_module({.label = "scene_weighted_transparency_shader", .code = text});
    t.weighted_layout = scene_groups_layout(r, "scene_weighted_transparency_pipeline_layout");
    const std::vector<gpu::ColorTargetState> targets = weighted_targets();
    // The two variants share shader, layout and targets and differ in culling alone: the first
    // drops back faces, the second draws both sides.
    t.weighted = scene_variant_pipeline(r, "scene_weighted_transparency_pipeline", t.weighted_layout, t.weighted_shader,
                                        "fs_weighted_transparent_scene", targets, gpu::CullMode::Back);
    t.weighted_double_sided =
        scene_variant_pipeline(r, "scene_weighted_transparency_double_sided_pipeline", t.weighted_layout,
                               t.weighted_shader, "fs_weighted_transparent_scene", targets, gpu::CullMode::None);
    t.resolve_layout =
        r.device.create_bind_group_layout({.label = "weighted_transparency_resolve_layout",
                                           .entries = {layout_entry::texture(0, gpu::ShaderStage::Fragment),
                                                       layout_entry::texture(1, gpu::ShaderStage::Fragment)}});
    t.resolve_shader = r.device.create_shader_module(
        {.label = "weighted_transparency_resolve_shader", .code = weighted_resolve_source()});
    t.resolve_pipeline_layout = r.device.create_pipeline_layout(
        {.label = "weighted_transparency_resolve_pipeline_layout", .bind_group_layouts = {t.resolve_layout}});
    t.resolve = resolve_pipeline(
        r, "weighted_transparency_resolve_pipeline", t.resolve_pipeline_layout, t.resolve_shader,
        {{.format = gpu::TextureFormat::Rgba16Float, .blend = alpha_blend(), .write_mask = gpu::ColorWrites::All}});
    count_pipelines(r, 3);
    return 3;
}

// Builds the resolve that writes the HDR colour and the reactive mask in one pass. It borrows
// resolve_layout from weighted_transparency_init, which must therefore have run; the shared layout
// is what lets both resolves use one bind group.
uint32_t weighted_reactive_resolve_create(Renderer& r) {
    TransparencyState& t = transparency_state(r);
    if (t.reactive_resolve) return 0;
    if (!t.resolve_layout) stop("ordinary weighted resolve layout initializes first");
    t.reactive_resolve_shader = r.device.create_shader_module(
        {.label = "weighted_transparency_reactive_resolve_shader", .code = weighted_reactive_resolve_source()});
    t.reactive_resolve_pipeline_layout = r.device.create_pipeline_layout(
        {.label = "weighted_transparency_reactive_resolve_pipeline_layout", .bind_group_layouts = {t.resolve_layout}});
    t.reactive_resolve = resolve_pipeline(r, "weighted_transparency_reactive_resolve_pipeline",
                                          t.reactive_resolve_pipeline_layout, t.reactive_resolve_shader,
                                          reactive_targets());
    count_pipelines(r, 1);
    return 1;
}

// Builds the single and double sided default-texture variants of one family. The branches only
// fill in a description of where the results go and what to compile; the creation code after them
// is the same for each family. A second call for the same family finds its single-sided pipeline
// and returns 0.
uint32_t transparency_default_textures_pipelines_create(Renderer& r, TransparentFamily family) {
    TransparencyState& t = transparency_state(r);
    if (!r.scene) stop("the scene pipelines exist before the transparency families");
    const std::string& scene = r.scene->scene_text;
    // The pointers lead to slots inside TransparencyState, so assigning through them stores the
    // new objects there. The struct itself is only needed until this function returns.
    struct Family {
        gpu::ShaderModule* shader;
        gpu::RenderPipeline* single_sided;
        gpu::RenderPipeline* double_sided;
        const gpu::PipelineLayout* layout;
        const char* labels[3];  // shader, single-sided, double-sided
        const char* entry;
        std::vector<gpu::ColorTargetState> targets;
        std::string text;
    };
    Family f;
    if (family == TransparentFamily::Weighted) {
        // The variant reuses the layout of the ordinary weighted pipelines, so
        // weighted_transparency_init must come first.
        if (!t.weighted_layout) stop("weighted transparency initialized its pipeline");
        f = {&t.weighted_default_textures_shader, &t.weighted_default_textures, &t.weighted_default_textures_double_sided,
             &t.weighted_layout,
             {"scene_weighted_transparency_default_textures_shader", "scene_weighted_transparency_default_textures_pipeline",
              "scene_weighted_transparency_default_textures_double_sided_pipeline"},
             "fs_weighted_transparent_scene", weighted_targets(), weighted_transparency_fragment_append(scene)};
    } else if (family == TransparentFamily::Reactive) {
        // Likewise, transparent_reactive_pipelines_create has to run first, because it makes the
        // layout borrowed here.
        if (!t.reactive_layout) stop("reactive sorted transparency initialized its pipeline");
        f = {&t.reactive_default_textures_shader, &t.reactive_default_textures, &t.reactive_default_textures_double_sided,
             &t.reactive_layout,
             {"scene_transparent_reactive_default_textures_shader", "scene_transparent_reactive_default_textures_pipeline",
              "scene_transparent_reactive_default_textures_double_sided_pipeline"},
             "fs_transparent_scene_reactive", reactive_targets(), transparent_reactive_fragment_append(scene)};
    } else {
        // The plain sorted family borrows no layout from another family in this state. It makes
        // its own on the first call and keeps it for later ones.
        if (!t.transparent_default_textures_layout)
            t.transparent_default_textures_layout =
                scene_groups_layout(r, "scene_transparent_default_textures_pipeline_layout");
        f = {&t.transparent_default_textures_shader, &t.transparent_default_textures,
             &t.transparent_default_textures_double_sided, &t.transparent_default_textures_layout,
             {"scene_transparent_default_textures_shader", "scene_transparent_default_textures_pipeline",
              "scene_transparent_default_textures_double_sided_pipeline"},
             "fs_transparent_scene",
             {{.format = gpu::TextureFormat::Rgba16Float, .blend = alpha_blend(), .write_mask = gpu::ColorWrites::All}},
             scene};
    }
    // The single-sided pipeline stands for the pair, as both are always made together below.
    if (*f.single_sided) return 0;
    *f.shader = r.device.create_shader_module({.label = f.labels[0], .code = default_texture_reads_fold(f.text)});
    *f.single_sided =
        scene_variant_pipeline(r, f.labels[1], *f.layout, *f.shader, f.entry, f.targets, gpu::CullMode::Back);
    *f.double_sided =
        scene_variant_pipeline(r, f.labels[2], *f.layout, *f.shader, f.entry, f.targets, gpu::CullMode::None);
    count_pipelines(r, 2);
    return 2;
}

// Sorted counterpart of the weighted set: the fragment stage writes the HDR colour and the mask
// together, so its passes need both attachments. The layout and shader stay in the state because
// the mirrored and default-texture variants build on that layout.
uint32_t transparent_reactive_pipelines_create(Renderer& r) {
    TransparencyState& t = transparency_state(r);
    if (t.reactive) return 0;
    if (!r.scene) stop("the scene pipelines exist before the transparency families");
    const std::string text = transparent_reactive_fragment_append(r.scene->scene_text);
    t.reactive_shader = r.device.create_shader_module({.label = "scene_transparent_reactive_shader", .code = text});
    t.reactive_layout = scene_groups_layout(r, "scene_transparent_reactive_pipeline_layout");
    t.reactive = scene_variant_pipeline(r, "scene_transparent_reactive_pipeline", t.reactive_layout, t.reactive_shader,
                                        "fs_transparent_scene_reactive", reactive_targets(), gpu::CullMode::Back);
    t.reactive_double_sided =
        scene_variant_pipeline(r, "scene_transparent_reactive_double_sided_pipeline", t.reactive_layout,
                               t.reactive_shader, "fs_transparent_scene_reactive", reactive_targets(),
                               gpu::CullMode::None);
    count_pipelines(r, 2);
    return 2;
}

// Adds variants for geometry whose transform mirrors it. Mirroring reverses the winding of a
// triangle, so the front face becomes clockwise; with the usual setting, back-face culling would
// remove the visible side. If both flags are set, only the weighted variants are built.
uint32_t transparency_mirrored_pipelines_create(Renderer& r, bool weighted, bool reactive) {
    TransparencyState& t = transparency_state(r);
    const auto cw = gpu::FrontFace::Cw;
    if (weighted) {
        // Without the base family there is no shader or layout to build from. Returning 0 instead
        // of stopping allows a later call to succeed once the base exists.
        if (t.weighted_mirrored || !t.weighted) return 0;
        const std::vector<gpu::ColorTargetState> targets = weighted_targets();
        t.weighted_mirrored = scene_variant_pipeline(r, "scene_weighted_transparency_mirrored_pipeline",
                                                     t.weighted_layout, t.weighted_shader,
                                                     "fs_weighted_transparent_scene", targets, gpu::CullMode::Back, cw);
        // Culling is off, but the winding still matters: it decides which side the fragment stage
        // sees as front facing.
        t.weighted_double_sided_mirrored = scene_variant_pipeline(
            r, "scene_weighted_transparency_double_sided_mirrored_pipeline", t.weighted_layout, t.weighted_shader,
            "fs_weighted_transparent_scene", targets, gpu::CullMode::None, cw);
    } else if (reactive) {
        if (t.reactive_mirrored || !t.reactive) return 0;
        t.reactive_mirrored = scene_variant_pipeline(
            r, "scene_transparent_reactive_mirrored_pipeline", t.reactive_layout, t.reactive_shader,
            "fs_transparent_scene_reactive", reactive_targets(), gpu::CullMode::Back, cw);
        t.reactive_double_sided_mirrored = scene_variant_pipeline(
            r, "scene_transparent_reactive_double_sided_mirrored_pipeline", t.reactive_layout, t.reactive_shader,
            "fs_transparent_scene_reactive", reactive_targets(), gpu::CullMode::None, cw);
    } else {
        return 0;
    }
    count_pipelines(r, 2);
    return 2;
}

// Works from its inputs alone and touches no renderer state. Mode 2 goes weighted from the first
// transparent draw and mode 1 from kAutoThreshold draws; other modes do not set the flag. For
// example, 10 draws are weighted in mode 2 but not in mode 1.
TransparencyDecision transparency_decide(const TransparencyDecisionInputs& in) {
    TransparencyDecision d;
    if (in.mode == 2)
        d.weighted = in.transparent_draws >= 1;
    else if (in.mode == 1)
        d.weighted = in.transparent_draws >= kAutoThreshold;
    // A mask is worth writing only if temporal anti-aliasing runs, the switch is on and something
    // would mark the mask: a transparent draw, a custom material with a reactive entry, or a
    // transmissive draw.
    d.reactive = in.taa && in.reactive_switch &&
                 (in.transparent_draws > 0 || in.custom_reactive || in.transmissive_draws > 0);
    return d;
}

// Gathers the inputs for transparency_decide and skips counts that cannot change the result.
// Transparent draws are counted only if a cached model or a scene node can blend at all.
TransparencyDecision transparency_frame_decision(Renderer& r, Scene& scene) {
    TransparencyDecisionInputs in;
    in.mode = r.transparency_mode;
    if (cached_models_have_blend(r) || scene.has_blend_nodes) in.transparent_draws = transparency_count_transparent_draws(r, scene);
    in.taa = r.taa_enabled;
    in.reactive_switch = in.taa && temporal_reactive_enabled();
    if (in.reactive_switch) {
        if (const MaterialSystem* ms = r.material_system.get()) {
            // One drawn material with a reactive entry is enough. The ids count from 1, so the
            // range test has to come before the subtraction.
            for (const MaterialDrawItem& d : ms->translucent_draws)
                if (d.material >= 1 && d.material <= ms->custom_materials.size() &&
                    ms->custom_materials[d.material - 1].has_reactive_entry)
                    in.custom_reactive = true;
        }
        // The decision needs just one reason to write the mask. When transparent draws or custom
        // entries already supply it, counting transmissive draws would change nothing.
        if (in.transparent_draws == 0 && !in.custom_reactive)
            in.transmissive_draws = transparency_count_transmissive_draws(r, scene);
    }
    return transparency_decide(in);
}

// Returns a function that finds a primitive's buffers by mesh key and primitive index. It captures
// raw pointers to renderer-owned state, so it must not outlive that state and is best made fresh
// for each use, as custom_list_draw does.
MaterialPrimitiveLookup transparency_material_lookup(Renderer& r) {
    TransparencyState* t = &transparency_state(r);
    ScenePassState* st = r.scene_pass.get();
    return [t, st](uint64_t mesh_key, uint64_t primitive_index) -> const MaterialPrimitive* {
        if (!st) return nullptr;
        // Only the two key fields are filled in, so that the search goes through the same
        // cached_model_primitive call as the cached models do.
        CachedModel probe;
        probe.mesh_key = mesh_key;
        probe.primitive_index = primitive_index;
        const ModelPrimitive* p = cached_model_primitive(st->primitives, probe);
        if (!p) return nullptr;
        // Each call overwrites the same scratch record. The returned pointer is good until the
        // next lookup, so copy what is needed before asking for another primitive; two results
        // held at once would both show the later one.
        t->lookup_scratch = MaterialPrimitive{.vertex_buffer = p->vertex_buffer,
                                              .index_buffer = p->index_buffer,
                                              .arena_first_index = p->arena_first_index,
                                              .arena_base_vertex = p->arena_base_vertex,
                                              .index_count = p->index_count};
        return &t->lookup_scratch;
    };
}

// Chooses the buffers and offsets for one custom draw. It returns nothing if the lookup is empty,
// the primitive is unknown, or the primitive has no buffers of its own and the shared ones are
// missing, so callers must test the result.
std::optional<MaterialGeometry> transparency_custom_geometry(const MaterialPrimitiveLookup& lookup,
                                                             const SharedGeometryBuffers& shared,
                                                             const MaterialDrawItem& d) {
    const MaterialPrimitive* p = lookup ? lookup(d.mesh_key, d.primitive_index) : nullptr;
    if (!p) return std::nullopt;
    // A primitive with both of its own buffers starts at index 0 and vertex 0. With only one of
    // them it falls through to the shared buffers, where its data begins at the arena offsets;
    // using 0 there would draw another mesh's triangles.
    if (p->vertex_buffer && p->index_buffer)
        return MaterialGeometry{*p->vertex_buffer, *p->index_buffer, 0, p->index_count, 0};
    if (!shared.vertex_buffer || !shared.index_buffer) return std::nullopt;
    return MaterialGeometry{shared.vertex_buffer, shared.index_buffer, p->arena_first_index, p->index_count,
                            p->arena_base_vertex};
}

namespace {

// The scene inputs of the custom materials: snapshots of the HDR colour and depth when they read
// the scene, the HDR colour and stubs for reactive draws alone.
// The first live planar probe, if any.
const PlanarReflection* first_live_planar(const Renderer& r) {
    // The tag alone is not enough: a probe also needs a colour view, because the caller binds that
    // view directly. The returned pointer leads into the probe list and is meant for use at once,
    // not for keeping.
    if (!r.planar) return nullptr;
    for (const PlanarReflection& p : r.planar->list)
        if (p.tag == kPlanarLive && p.targets[kPlanarColor].view) return &p;
    return nullptr;
}

// The refractive pipelines' own group 4: the snapshots, the reflection parameters and the first
// live planar probe (a stub texture without one).
void refractive_inputs_bind(Renderer& r, MaterialSystem& ms, TransparencyState& t, const gpu::TextureView& color,
                            const gpu::TextureView& depth) {
    const PlanarReflection* probe = first_live_planar(r);
    // Without a probe the plane stays empty and the stub view fills the planar slot below, so the
    // bind group has a texture for that slot in both cases.
    std::optional<RefractivePlanarProbe> plane;
    if (probe) plane = RefractivePlanarProbe{.normal = probe->normal, .height = probe->height};
    const RefractiveInputs inputs{.layout = t.refractive_inputs_layout,
                                  .uniforms = t.refractive_reflection_params,
                                  .color = color,
                                  .sampler = ms.scene_color_sampler,
                                  .depth = depth,
                                  .planar = probe ? probe->targets[kPlanarColor].view : ms.scene_inputs_stub_view};
    // A setting that has not been made counts as off.
    const bool reflections_on = t.native_reflections.value_or(false);
    t.refractive_inputs_bg = refractive_inputs_bind_group(r.device, r.queue, inputs, r.camera_matrices[kCamView],
                                                          r.camera_matrices[kCamProj], reflections_on, plane);
    // Records whether there is anything to reflect: a live planar probe or native reflections,
    // either being enough.
    t.refractive_reflections = probe != nullptr || reflections_on;
}

// Prepares the textures that scene-reading and reactive draws sample. It must run before the first
// render pass of the body, because texture copies cannot be recorded inside an open pass, and
// after the transient textures are realized, because the snapshots are among them. If nothing
// reads the scene and the frame is not reactive, it does nothing.
void scene_inputs_bind(FramePassContext& ctx, MaterialSystem* ms, bool scene_reading, bool reactive,
                       const gpu::TextureView& hdr, bool refraction) {
    Renderer& r = ctx.renderer;
    if (scene_reading) {
        const uint32_t color_id =
            graph_resource_id(r, "translucent-scene-color", "scene-reading topology declares its color snapshot");
        const uint32_t depth_id =
            graph_resource_id(r, "translucent-scene-depth", "scene-reading topology declares its depth snapshot");
        const PhysicalEntry& color_snap = graph_texture(r, color_id, "compiled color snapshot view");
        const PhysicalEntry& depth_snap = graph_texture(r, depth_id, "compiled depth snapshot view");
        const gpu::Extent3d size{ctx.width, ctx.height, 1};
        // Both copies are taken before this body draws anything, so refraction and custom
        // materials see the scene without this frame's translucent surfaces. The copies span the
        // full frame size, and the snapshots must be at least that large.
        ctx.encoder.copy_texture_to_texture({.texture = frame_resource_texture(ctx, "hdr-scene")},
                                            {.texture = color_snap.texture}, size);
        ctx.encoder.copy_texture_to_texture(
            {.texture = frame_resource_texture(ctx, "scene-depth"), .aspect = gpu::TextureAspect::DepthOnly},
            {.texture = depth_snap.texture, .aspect = gpu::TextureAspect::DepthOnly}, size);
        // Required for any scene reading, even by refraction alone: the field feeds binding 4
        // further down, and the material system supplies the samplers and stubs for both groups.
        if (!r.impulse_field) stop("the impulse field exists before scene-reading draws");
        if (!ms) stop("the material system exists before scene-reading draws");
        TransparencyState* t = r.transparency.get();
        // Refraction has a group of its own once its layout and parameter buffer exist. Until then
        // the shared group below is built even if refraction is the only reader.
        const bool own_inputs = refraction && t && t->refractive_inputs_layout && t->refractive_reflection_params;
        if (own_inputs) refractive_inputs_bind(r, *ms, *t, color_snap.view, depth_snap.view);
        // With refraction served by its own group and no custom material reading the scene, the
        // shared group has no reader this frame and is left as it was.
        if (own_inputs && !custom_reads_scene(ms)) return;
        ms->scene_inputs_bind_group = r.device.create_bind_group(
            {.label = "scene_inputs_bg",
             .layout = ms->layouts.scene_inputs,
             .entries = {{.binding = 0, .texture_view = color_snap.view},
                         {.binding = 1, .sampler = ms->scene_color_sampler},
                         {.binding = 2, .texture_view = depth_snap.view},
                         {.binding = 3, .sampler = ms->scene_depth_sampler},
                         {.binding = 4, .texture_view = impulse_field_current_view(*r.impulse_field)},
                         {.binding = 5, .sampler = r.impulse_field->sampler},
                         {.binding = 6, .texture_view = ms->scene_inputs_stub_view}}});
    } else if (reactive && ms) {
        // Uses the same layout as the scene-reading group, so each of the seven bindings must be
        // filled. Depth, the impulse field and the last slot get stubs, because no snapshots are
        // taken on this path.
        ms->scene_inputs_bind_group =
            r.device.create_bind_group({.label = "scene_inputs_bg",
                                        .layout = ms->layouts.scene_inputs,
                                        .entries = {{.binding = 0, .texture_view = hdr},
                                                    {.binding = 1, .sampler = ms->scene_color_sampler},
                                                    {.binding = 2, .texture_view = ms->scene_depth_stub_view},
                                                    {.binding = 3, .sampler = ms->scene_depth_sampler},
                                                    {.binding = 4, .texture_view = ms->scene_inputs_stub_view},
                                                    {.binding = 5, .sampler = ms->scene_depth_sampler},
                                                    {.binding = 6, .texture_view = ms->scene_inputs_stub_view}}});
    }
}

// Weighted transparency: accumulation, then the resolve over the HDR colour (and the mask).
void weighted_passes_record(FramePassContext& ctx, const TransparencyState* t, const gpu::TextureView& accumulation,
                            const gpu::TextureView& revealage, const gpu::TextureView& mask, bool& mask_written,
                            bool reactive, const gpu::TextureView& hdr, const gpu::TextureView& depth) {
    // Expects the pipelines to be built and the resolve bind group to be refreshed for this
    // frame's textures. The mask view is used only if reactive is set; otherwise it may be empty.
    Renderer& r = ctx.renderer;
    Scene& scene = ctx.scene;
    profiler_begin_scope(ctx.profiler, "weighted_transparency_pass");
    // Both targets are cleared, drawn and resolved only where the items can reach.
    SortedFrame f;
    sorted_frame_prepare(f, r, scene, true, false);
    // An empty area means no limit: the accumulation pass then covers the full targets and the
    // resolve sets no scissor.
    const std::optional<gpu::RenderArea> area =
        sorted_items_render_area(f.items, r.frame_view.jittered_view_proj, ctx.width, ctx.height);
    {
        // The clear values are the neutral elements of the two blends: 0 for the sum and 1 for the
        // product. A pixel that no surface touches therefore keeps a sum of 0 and a revealage of
        // 1, meaning that the background shows through fully.
        gpu::RenderPassEncoder pass =
            ctx.encoder.begin_render_pass({.label = "alder_weighted_transparency_accumulation_pass",
                                           .color_attachments = {{.view = accumulation,
                                                                  .load_op = gpu::LoadOp::Clear,
                                                                  .store_op = gpu::StoreOp::Store,
                                                                  .clear_value = {0, 0, 0, 0}},
                                                                 {.view = revealage,
                                                                  .load_op = gpu::LoadOp::Clear,
                                                                  .store_op = gpu::StoreOp::Store,
                                                                  .clear_value = {1, 1, 1, 1}}},
                                           .depth_stencil_attachment = scene_depth_attachment(depth),
                                           .timestamp_writes = timestamps(ctx.profiler, "weighted_transparency_pass"),
                                           .render_area = area});
        sorted_items_record(pass, f.items, f.bindings, f.pipelines);
        pass.end();
    }
    // The resolve has to stay within the area that was cleared. Texels outside it may hold values
    // from earlier use, and compositing them would put old surfaces on screen. For x = 100 and
    // width = 200, only columns 100 to 299 are resolved.
    auto resolve_scissor = [&](gpu::RenderPassEncoder& pass) {
        if (area) pass.set_scissor_rect(area->x, area->y, area->width, area->height);
    };
    if (!t->resolve_bind_group) stop("weighted resolve bind group initialized");
    // Exactly one of the two resolves runs, so the accumulated light is blended into the HDR
    // colour once.
    if (reactive) {
        if (!t->reactive_resolve) stop("weighted reactive resolve pipeline initialized");
        // No depth is attached, in line with the resolve pipelines, which have no depth state.
        // Occlusion was already settled while accumulating.
        gpu::RenderPassEncoder pass =
            ctx.encoder.begin_render_pass({.label = "alder_weighted_transparency_reactive_resolve_pass",
                                           .color_attachments = {loaded(hdr), mask_attachment(mask, mask_written)}});
        pass.set_pipeline(t->reactive_resolve);
        pass.set_bind_group(0, t->resolve_bind_group);
        resolve_scissor(pass);
        // One triangle of three vertices with no buffers bound; the scissor above trims it to the
        // drawn area.
        pass.draw(3, 1, 0, 0);
        pass.end();
    } else {
        if (!t->resolve) stop("weighted resolve pipeline initialized");
        gpu::RenderPassEncoder pass = ctx.encoder.begin_render_pass(
            {.label = "alder_weighted_transparency_resolve_pass", .color_attachments = {loaded(hdr)}});
        pass.set_pipeline(t->resolve);
        pass.set_bind_group(0, t->resolve_bind_group);
        resolve_scissor(pass);
        pass.draw(3, 1, 0, 0);
        pass.end();
    }
    profiler_end_scope(ctx.profiler, "weighted_transparency_pass");
}

// Sorted or interleaved built-in draws and the custom translucent list.
void sorted_passes_record(FramePassContext& ctx, bool builtin_sorted, bool custom, bool interleave, bool reactive,
                          const gpu::TextureView& mask, bool& mask_written, const gpu::TextureView& hdr,
                          const gpu::TextureView& depth) {
    // The caller makes sure that there are built-in sorted draws, custom draws or both. In a
    // weighted frame only the custom list arrives here, so it lands on top of the resolved
    // weighted surfaces regardless of depth order between the two.
    Renderer& r = ctx.renderer;
    Scene& scene = ctx.scene;
    auto open = [&](const char* label, bool with_mask) {
        std::vector<gpu::RenderPassColorAttachment> colors = {loaded(hdr)};
        // mask_attachment also updates mask_written, so calling open is what uses up the one
        // clear. Call it only when the pass is to be recorded next.
        if (with_mask) colors.push_back(mask_attachment(mask, mask_written));
        return ctx.encoder.begin_render_pass({.label = label,
                                              .color_attachments = std::move(colors),
                                              .depth_stencil_attachment = scene_depth_attachment(depth),
                                              .timestamp_writes = timestamps(ctx.profiler, "translucent_pass")});
    };
    // Given what the caller guarantees, having no built-in draws here means that the custom list
    // is not empty.
    if (reactive && !builtin_sorted) {
        gpu::RenderPassEncoder pass = open("alder_custom_translucent_reactive_pass", true);
        custom_list_draw(r, pass, true);
        pass.end();
    } else if (reactive) {
        gpu::RenderPassEncoder pass = open("alder_imported_transparency_reactive_pass", true);
        if (interleave) {
            // The interleaved draw is relied on to handle custom items as well, since interleave
            // is set only when there are some. Adding custom_list_draw after it would draw them
            // twice.
            sorted_transparency_draw_interleaved(r, pass, scene, true);
            pass.end();
        } else {
            sorted_transparency_draw(r, pass, scene, false, true);
            pass.end();
            if (custom) {
                // The first pass must be ended before this one opens, as an encoder records one
                // pass at a time. By now mask_written is true, so the mask is loaded and the
                // built-in coverage is kept.
                gpu::RenderPassEncoder second = open("alder_custom_translucent_reactive_pass", true);
                custom_list_draw(r, second, true);
                second.end();
            }
        }
    } else {
        // No mask is attached here, so the pipelines used must have the HDR colour as their only
        // target. That is why the draws below are told that the pass is not reactive.
        gpu::RenderPassEncoder pass = open("alder_translucent_pass", false);
        if (!builtin_sorted) {
            custom_list_draw(r, pass, false);
        } else if (interleave) {
            sorted_transparency_draw_interleaved(r, pass, scene, false);
        } else {
            // Without interleaving, the custom list is drawn after the built-in surfaces, even
            // where a custom surface lies behind one of them.
            sorted_transparency_draw(r, pass, scene, false, false);
            custom_list_draw(r, pass, false);
        }
        pass.end();
    }
}

}  // namespace

// Runs the translucent part of a frame from start to end. The order matters: pipelines come first,
// then the transient textures, then snapshots and bind groups, and the render passes last. A frame
// without translucent work returns before the profiler scope opens, which keeps the begin and end
// calls paired.
void translucent_pass_body(FramePassContext& ctx) {
    Renderer& r = ctx.renderer;
    // 1. Skipped: no reactive mask is written this frame.
    if (skip_list_contains("translucent")) {
        r.reactive_taa = false;
        return;
    }
    Scene& scene = ctx.scene;
    MaterialSystem* ms = r.material_system.get();
    const bool custom = ms && !ms->translucent_draws.empty();
    const bool transparent_instances = cached_models_have_blend(r);
    const bool scene_blend = scene.has_blend_nodes != 0;
    const bool transmissive_instances = cached_models_have_transmission(r);
    // Transmissive content alone is not enough; physical transmission must be switched on too.
    // Cached models and scene nodes each count as a source.
    const bool refraction = r.physical_transmission && (transmissive_instances || scene.has_transmissive_nodes != 0);
    // 3. Nothing translucent this frame.
    if (!custom && !transparent_instances && !scene_blend && !refraction) return;
    const bool weighted = r.weighted_transparency;
    const bool reactive = r.reactive_taa;
    // Built-in blended surfaces take one of two routes, weighted or sorted. Excluding weighted
    // here keeps them from being drawn twice.
    const bool builtin_sorted = !weighted && (transparent_instances || scene_blend);

    // 4. Pipeline families, made once.
    if (refraction) scene_refractive_pipelines_create(r);
    // Has to come before weighted_reactive_resolve_create further down, which stops if the resolve
    // layout does not exist yet.
    if (weighted) weighted_transparency_init(r);
    if (reactive && refraction) {
        refractive_reactive_pipelines_create(r);
        if (const LayeredRefractiveResources* lr = layered_refractive_resources(r)) {
            // The reactive twins with a second UV set are made only if the ordinary ones exist, so
            // scenes without such materials do not pay for them.
            const bool uv1 = bool(lr->uv1.single_sided);
            layered_refractive_reactive_pipelines_create(r);
            if (uv1) layered_refractive_reactive_uv1_pipelines_create(r);
        }
    }
    if (reactive && weighted) weighted_reactive_resolve_create(r);
    // Reactive scene pipelines serve the sorted route only. In a weighted frame the accumulation
    // pass has no mask attached, and the mask is written by the resolve instead.
    if (reactive && !weighted && (transparent_instances || scene_blend)) transparent_reactive_pipelines_create(r);
    // The layered twins of the weighted and reactive families, once layered materials exist.
    if ((transparent_instances || scene.has_layered_blend_nodes) && layered_scene_resources(r)) {
        // The target list tells the layered family which pass it will be used in, and must match
        // the attachments of that pass. At most one of these two calls runs.
        if (weighted) layered_transparent_family_create(r, true, weighted_targets());
        if (reactive && !weighted) layered_transparent_family_create(r, false, reactive_targets());
    }

    // 5-7. Interleaving, the custom order, reactive custom pipelines.
    const bool interleave = builtin_sorted && custom && sorted_interleaving_enabled();
    // Rearranges the list in place before any pass reads it, so each later walk over the draws
    // sees the same order.
    if (custom) custom_translucent_order(ms->translucent_draws);
    if (reactive && custom) {
        for (const MaterialDrawItem& d : ms->translucent_draws) {
            // Ids outside 1 to the list size have no material to build a pipeline for, and the
            // subtraction below would index outside the list.
            if (d.material < 1 || d.material > ms->custom_materials.size()) continue;
            const uint32_t n = custom_material_pipeline_create(ms->custom_materials[d.material - 1], r.device);
            ms->pipelines_built = saturating_add_u64(ms->pipelines_built, n);
        }
    }

    profiler_begin_scope(ctx.profiler, "translucent_pass");
    // 10. The impulse field advances once per frame that records translucent work.
    if (r.impulse_field) impulse_field_update(*r.impulse_field, r.queue, ctx.encoder);

    // 11-12. Transient targets of the frame plan.
    const bool scene_reading = refraction || custom_reads_scene(ms);
    if (scene_reading || weighted || reactive) {
        // Snapshots, weighted targets and the mask are all textures of the frame plan, so they
        // must be realized before any graph_texture lookup below. Plain sorted frames use none of
        // them and skip this, which is why a plan is not required for them.
        if (!r.current_graph) stop("active frame plan is installed before translucent execution");
        const RealizeResult result =
            graph_physical_resources_realize(r.graph_physical, r.device, *r.current_graph, ctx.width, ctx.height,
                                             r.surface_config.width, r.surface_config.height);
        // Failure stops the program, because the passes below have no other targets to fall back
        // on.
        if (const auto* error = std::get_if<std::string>(&result)) stop("compiled transient allocation failed: " + *error);
        const RealizeCounts& counts = std::get<RealizeCounts>(result);
        r.frame_stats.graph_textures_realized =
            saturating_add_u32(r.frame_stats.graph_textures_realized, counts.textures);
        r.frame_stats.graph_buffers_realized = saturating_add_u32(r.frame_stats.graph_buffers_realized, counts.buffers);
    }
    const gpu::TextureView& hdr = frame_resource_view(ctx, "hdr-scene");
    const gpu::TextureView& depth = frame_resource_view(ctx, "scene-depth");

    // 13-14. Scene inputs of the custom materials.
    scene_inputs_bind(ctx, ms, scene_reading, reactive, hdr, refraction);

    // 15-16. Weighted targets and the reactive mask.
    TransparencyState* t = r.transparency.get();
    // These stay empty unless their feature is on, and are handed to the recording functions
    // either way. Only code behind the same weighted or reactive flag may use them.
    gpu::TextureView accumulation, revealage, mask;
    if (weighted) {
        if (!r.current_graph) stop("weighted transparency has an active frame plan");
        accumulation = graph_texture(r, graph_resource_id(r, "transparency-accumulation",
                                                          "weighted topology declares accumulation"),
                                     "compiled weighted accumulation view")
                           .view;
        revealage = graph_texture(r, graph_resource_id(r, "transparency-revealage",
                                                       "weighted topology declares revealage"),
                                  "compiled weighted revealage view")
                        .view;
        // Must follow the realization above, since that step can replace textures and so make the
        // cached group out of date. The state is certain to exist here, as
        // weighted_transparency_init created it earlier.
        weighted_resolve_bind_group_refresh(r, *t, accumulation, revealage);
    }
    if (reactive) {
        if (!r.current_graph) stop("reactive transparency has an active frame plan");
        mask = graph_texture(r, graph_resource_id(r, "transparency-reactive", "reactive topology declares its coverage target"),
                             "compiled temporal reactive view")
                   .view;
    }
    // One flag is shared by all the passes below. In a reactive frame with refraction, weighted
    // and custom draws, the refraction pass clears the mask and the other two load it; without
    // refraction the weighted resolve does the clearing.
    bool mask_written = false;

    // 17. Refractive surfaces over the snapshot.
    if (refraction) {
        profiler_begin_scope(ctx.profiler, "refractive_pass");
        // Refractive surfaces write motion vectors too. The target is loaded, so pixels they do
        // not cover keep the motion already stored there.
        const gpu::TextureView& velocity = frame_resource_view(ctx, "motion-vectors");
        // The order fixes the shader locations: HDR colour 0, motion vectors 1 and, in reactive
        // frames, the mask 2. The refractive pipelines need their targets in the same order.
        std::vector<gpu::RenderPassColorAttachment> colors = {loaded(hdr), loaded(velocity)};
        if (reactive) colors.push_back(mask_attachment(mask, mask_written));
        gpu::RenderPassEncoder pass = ctx.encoder.begin_render_pass(
            {.label = reactive ? "alder_imported_refractive_reactive_pass" : "alder_imported_refractive_pass",
             .color_attachments = std::move(colors),
             .depth_stencil_attachment = scene_depth_attachment(depth),
             .timestamp_writes = timestamps(ctx.profiler, "refractive_pass")});
        // The reactive flag has to agree with the attachments above, because it tells the draw
        // whether the pass has a mask.
        imported_refraction_draw(r, pass, scene, reactive);
        pass.end();
        profiler_end_scope(ctx.profiler, "refractive_pass");
    }

    // 18. Weighted: accumulation, then the resolve over the HDR colour.
    if (weighted) weighted_passes_record(ctx, t, accumulation, revealage, mask, mask_written, reactive, hdr, depth);

    // 19. Sorted or interleaved built-in draws and the custom translucent list.
    if (builtin_sorted || custom)
        sorted_passes_record(ctx, builtin_sorted, custom, interleave, reactive, mask, mask_written, hdr, depth);
    profiler_end_scope(ctx.profiler, "translucent_pass");
}

}  // namespace alder
