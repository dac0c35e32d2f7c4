/*
 * Carries virtual geometry through the renderer's frame and owns the state that outlives it.
 * Enabling builds the pool, selector, emitter, raster and streaming, each from the ones before it
 * where needed. In a frame, begin advances the stamp and drops the old instances, submit gathers
 * new ones from scene nodes, the raster step streams pages, selects, emits and draws ids, shading
 * resolves those ids, and the Hi-Z capture saves depth for the next frame. The later steps are
 * gated by the installed instances and by frame_recorded, so a failure drops the whole batch for
 * that frame instead of shading part of it.
 */
#include "engine/virtual_geometry/integration.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/stop.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/materials/scene_specialize.hpp"
#include "engine/renderer/passes/embedded_wgsl.hpp"
#include "engine/renderer/passes/gpu_driven.hpp"
#include "engine/renderer/passes/visibility_buffer.hpp"
#include "engine/renderer/scene/arena.hpp"
#include "engine/renderer/scene/queries.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "engine/renderer/textures/texture_store.hpp"
#include "engine/virtual_geometry/embedded_wgsl.hpp"
#include "engine/virtual_geometry/hiz.hpp"

namespace alder {

namespace {

using IK = VirtualGeometryIntegrationError::Kind;
namespace le = layout_entry;

VirtualGeometryIntegrationError error(IK k) {
    VirtualGeometryIntegrationError e;
    e.kind = k;
    return e;
}
// E has to be one of the alternatives of the error's inner variant, because the assignment picks
// the alternative by type.
template <class E>
VirtualGeometryIntegrationError wrap(IK k, E e) {
    VirtualGeometryIntegrationError out = error(k);
    out.inner = std::move(e);
    return out;
}

std::string optional_slot(const std::optional<uint32_t>& s) {
    return s ? "Some(" + std::to_string(*s) + ")" : std::string("None");
}

bool finite(const float* v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// Keys the world-matrix maps by the exact bits of the handle, which gives integer hashing and
// equality; as a double key, a NaN pattern would not even equal itself.
uint64_t handle_bits(double handle) {
    uint64_t b = 0;
    std::memcpy(&b, &handle, 8);
    return b;
}

// Null means virtual geometry is disabled, and callers use that as their enabled check.
VirtualGeometryIntegration* integration_of(Renderer& r) {
    return r.virtual_geometry ? &r.virtual_geometry->integration : nullptr;
}

}  // namespace

// The arguments 4 and 1 match the bind group and binding where vg_scene_shade puts the page pool,
// so a change to that layout has to be made here too.
std::string virtual_visibility_shade_wgsl(std::string_view gpu_scene_text) {
    return visibility_shade_main_splice(prepass_strip(gpu_scene_text)) + "\n" + std::string(passes_wgsl::visibility_abi) +
           "\n" + std::string(vg_wgsl::raw_page_abi) + "\n" + virtual_page_reader_wgsl(4, 1) + "\n" +
           std::string(vg_wgsl::virtual_shade);
}

std::string VirtualGeometryIntegrationError::message() const {
    switch (kind) {
    case IK::AlreadyEnabled: return "virtual geometry is already enabled";
    case IK::NotEnabled: return "virtual geometry is not enabled";
    case IK::NeedsVisibilityShade: return "virtual geometry requires the opt-in visibility shade path";
    case IK::SourceClosure: return "model loader did not resolve the complete virtual-geometry source closure";
    case IK::ClosureMismatch: return "model and registered virtual archive have different source closures";
    case IK::PrimitiveAbsent:
        return "cooked glTF mesh " + std::to_string(n[0]) + " primitive " + std::to_string(n[1]) +
               " is absent from the runtime model";
    case IK::PlacementsDisagree:
        return "runtime placements disagree on glTF mesh " + std::to_string(n[0]) + " primitive " + std::to_string(n[1]);
    case IK::CompatibilityOwned:
        return "virtual glTF mesh " + std::to_string(n[0]) + " primitive " + std::to_string(n[1]) +
               " uses transmission or layered PBR that remains compatibility-owned";
    case IK::MaterialSlotDisagree: return "runtime primitives disagree on cooked material slot " + optional_slot(slot);
    case IK::MaterialAllocation: return "global material allocation failed for cooked material slot " + optional_slot(slot);
    case IK::Pool:
    case IK::Traversal:
    case IK::Emission:
    case IK::Visibility:
    case IK::Streaming:
        // These kinds forward to the wrapped part's own message. An error built without one yields
        // empty text, which vg_frame_suppressed_report treats as a fatal stop.
        return std::visit(
            [](const auto& e) -> std::string {
                if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::monostate>) return {};
                else return e.message();
            },
            inner);
    }
    return {};
}

bool vg_enabled(const Renderer& r) { return r.virtual_geometry != nullptr; }

// Every part is built into locals first and the renderer is assigned at the end, so a failure at
// any step leaves it disabled and lets the caller try again.
VgResult vg_enable(Renderer& r, const VirtualGeometryConfig& config) {
    if (r.virtual_geometry) return error(IK::AlreadyEnabled);
    GpuDrivenState* gd = r.gpu_driven.get();
    const auto& global = r.texture_store.global_table;
    // Shading later uses the GPU-driven draw layout, the global table's layout and the scene's
    // shader text, so all of them must exist before anything is created.
    if (!gd || !gd->gpu_driven_enabled || !gd->visibility.available || gd->visibility.mode != 3 || !global ||
        !global->layout || !r.scene)
        return error(IK::NeedsVisibilityShade);
    auto pool = vg_pool_create_gpu(r.device, config.pool);
    if (!pool) return wrap(IK::Pool, pool.error());
    auto shared = std::make_shared<VirtualGeometryPool>(std::move(*pool));
    VirtualSelectorConfig sc = config.selector;
    // The streaming config decides the feedback capacity and replaces whatever the selector config
    // held, so the selector's feedback and the streaming side that copies it are sized from one
    // value.
    sc.feedback_capacity = config.streaming.feedback_capacity;
    auto selector = vg_selector_create(r.device, *shared, shared->cluster_buffer, shared->gpu_page_table, sc);
    if (!selector) return wrap(IK::Traversal, selector.error());
    auto emitter = vg_draw_emitter_create(r.device, *selector, shared->page_pool, shared->cluster_buffer, config.binned);
    if (!emitter) return wrap(IK::Emission, emitter.error());
    auto raster = vg_raster_state_create(r.device, *selector, *emitter, shared->page_pool, shared->cluster_buffer);
    if (!raster) return wrap(IK::Visibility, raster.error());
    auto streaming = vg_streaming_create(r.device, config.streaming);
    if (!streaming) return wrap(IK::Streaming, streaming.error());
    auto state = family_make<VirtualGeometryState>();
    VirtualGeometryIntegration& g = state->integration;
    g.streaming = std::move(*streaming);
    g.pool = shared;
    g.selector = std::move(*selector);
    g.emitter = std::move(*emitter);
    g.raster = std::move(*raster);
    g.page_writer = virtual_pool_gpu_writer(r.queue, shared->gpu_page_table, shared->page_pool);
    g.cluster_writer = virtual_cluster_gpu_writer(r.queue, shared->cluster_buffer);
    r.virtual_geometry = std::move(state);
    r.virtual_geometry_frame_begin = &vg_frame_begin;
    return std::nullopt;
}

VgResult vg_disable(Renderer& r) {
    if (!r.virtual_geometry) return error(IK::NotEnabled);
    // The worker is stopped while the streaming state still exists; the reset below destroys that
    // state.
    vg_streaming_stop_worker(r.virtual_geometry->integration.streaming);
    r.virtual_geometry.reset();
    r.virtual_geometry_frame_begin = nullptr;
    return std::nullopt;
}

VgExpected<VirtualMeshId, VirtualGeometryIntegrationError> vg_register_archive(Renderer& r, const VirtualCookedMesh& mesh) {
    VirtualGeometryIntegration* g = integration_of(r);
    if (!g) return error(IK::NotEnabled);
    auto id = vg_register_archive(*g->pool, *g->page_writer, *g->cluster_writer, mesh);
    if (!id) return wrap(IK::Pool, id.error());
    return *id;
}

VgResult vg_register_model(Renderer& r, uint64_t key, VirtualMeshId mesh, uint32_t material_id) {
    VirtualGeometryIntegration* g = integration_of(r);
    if (!g) return error(IK::NotEnabled);
    // The key stored here is what vg_frame_submit looks up through a node's model_ref, so nodes
    // with an unregistered key are skipped there.
    if (auto e = vg_register_model(r.virtual_geometry->registrations, *g->pool, *g->cluster_writer, key, mesh, material_id))
        return wrap(IK::Pool, *e);
    return std::nullopt;
}

void vg_frame_begin(Renderer& r) {
    VirtualGeometryIntegration* g = integration_of(r);
    if (!g) return;
    vg_feedback_readback_process(g->streaming, r.device);
    // The stamp advances even in frames that record nothing, which lets the service detect a gap.
    // A capture from stamp 7 serves frame 8, but if frame 8 captures nothing, frame 9 rejects it
    // because 7 + 1 is not 9.
    g->frame_stamp += 1;
    // Without a submission later in the frame this stays empty, and the raster, shading and
    // capture steps all return early.
    g->instances.reset();
    g->frame_recorded = false;
    g->last_suppression_reason.reset();
}

VgResult vg_submission_install(VirtualGeometryIntegration& g, std::vector<GpuVirtualInstance> instances,
                               const VirtualCameraBlock& camera, const GpuVirtualVisibilityFrame& frame) {
    // Too many instances reject the whole list before any member changes; nothing is truncated to
    // fit.
    if (instances.size() > g.selector.state.instance_capacity)
        return wrap(IK::Traversal, VirtualTraversalError::make(VirtualTraversalError::Kind::TooManyInstances,
                                                               {instances.size(), g.selector.state.instance_capacity}));
    g.instances = std::move(instances);
    g.visibility_frame = frame;
    g.camera = camera;
    g.frame_recorded = false;
    g.last_suppression_reason.reset();
    return std::nullopt;
}

VgResult vg_frame_prepare(Renderer& r, std::vector<GpuVirtualInstance> instances, float error_threshold) {
    VirtualGeometryIntegration* g = integration_of(r);
    if (!g) return error(IK::NotEnabled);
    const FrameView& v = r.frame_view;
    std::array<float, 16> vp;
    std::memcpy(vp.data(), v.view_proj.data(), 64);
    const uint32_t h = vg_render_height(r.surface_config.height, r.render_scale);
    // Selection works from the unjittered view-projection. The scaled render height goes in, not
    // the surface height, so the error threshold is measured against the resolution drawn.
    const VirtualCameraBlock camera =
        vg_camera_block(vp, frustum_from_view_proj(v.view_proj).planes, v.camera_position, v.proj[5], h, error_threshold);
    // The raster gets the jittered matrix, unlike the camera block above, and the previous frame's
    // matrix travels beside it.
    GpuVirtualVisibilityFrame frame;
    std::memcpy(frame.view_projection, v.jittered_view_proj.data(), 64);
    std::memcpy(frame.previous_view_projection, v.prev_view_proj.data(), 64);
    // The 32 floats are two 4 × 4 matrices, the current one and the previous one stored after it.
    // A NaN or infinity is refused before the installation, so no instances are set for this
    // frame.
    if (!finite(frame.view_projection, 32))
        return wrap(IK::Visibility, VirtualVisibilityError{VirtualVisibilityError::Kind::InvalidFrame, 0});
    return vg_submission_install(*g, std::move(instances), camera, frame);
}

void vg_frame_submit(Renderer& r, Scene& scene) {
    if (!r.virtual_geometry) return;
    VirtualGeometryState& st = *r.virtual_geometry;
    // Takes over last frame's vector so its allocation is reused; it goes back into staging at the
    // end, which is why the installation below receives a copy.
    std::vector<GpuVirtualInstance> list = std::move(st.staging);
    list.clear();
    if (!st.registrations.empty()) {
        renderer_frame_view_refresh(r);
        for (uint32_t slot = 0; slot < scene.nodes.size(); ++slot) {
            const SceneNode& n = scene.nodes[slot];
            if (!node_occupied(n) || !n.model_ref || !n.visible) continue;
            const auto reg = st.registrations.find(n.model_ref->key);
            if (reg == st.registrations.end()) continue;
            // The list position is stored as a 32-bit index, so the list stops growing before that
            // index could overflow.
            if (list.size() >= 0xFFFFFFFFull) break;
            const Mat4 world = n.mesh_transform == mat4_identity() ? n.transform : mat4_mul(n.transform, n.mesh_transform);
            const uint64_t key = handle_bits(scene_node_handle(scene, slot));
            const auto prev_it = st.previous_world.find(key);
            // A node with no matrix from the last submission uses its current one as the previous,
            // so it shows no motion in its first frame.
            const std::array<float, 16> previous = prev_it != st.previous_world.end() ? prev_it->second : world;
            // Stored before the checks below, so a node rejected in this frame still has its
            // previous matrix in the next one.
            st.next_world[key] = world;
            const auto nd = vg_instance_normal_data(world.data());
            if (!nd || !vg_is_affine(previous.data())) continue;
            GpuVirtualInstance in{};
            std::memcpy(in.model, world.data(), 64);
            std::memcpy(in.normal_rows, nd->rows.data(), sizeof(in.normal_rows));
            in.instance_info[0] = reg->second.mesh;
            // The index is the position in this list, not the scene slot, so skipped nodes leave
            // no gaps: if slots 0 and 2 pass and slot 1 does not, they get 0 and 1.
            in.instance_info[1] = uint32_t(list.size());
            // Bit 0 marks uniform scale and bit 1 a negative determinant, so a uniformly scaled
            // mirror image gets 3. The service later sets kVirtualInstancePreviousHiz in the same
            // word and leaves these two bits alone.
            in.instance_info[2] = (nd->uniform_scale ? 1u : 0u) | (nd->negative_determinant ? 2u : 0u);
            in.instance_info[3] = n.model_ref->source_mesh;
            std::memcpy(in.previous_model, previous.data(), 64);
            for (float& t : in.model_tint) t = 1;
            list.push_back(in);
        }
    }
    st.submitted = list.size();
    const bool any = !list.empty();
    // After the last instance disappears, one empty list is still submitted so the service runs
    // once with zero instances. With counts of 3, 0 and 0, the first two frames submit and the
    // third does not.
    if (any || st.had_instances) {
        std::vector<GpuVirtualInstance> copy = list;
        // The flag lives in the state, so a failure that repeats each frame prints once until
        // virtual geometry is disabled and enabled again.
        if (auto e = vg_frame_prepare(r, std::move(copy), st.error_threshold); e && !st.submission_error_printed) {
            std::fprintf(stderr, "alder: virtual geometry submission failed: %s\n", e->message().c_str());
            st.submission_error_printed = true;
        }
    }
    st.had_instances = any;
    st.staging = std::move(list);
    // Replaces the old map instead of merging, so nodes not visited in this frame are forgotten:
    // one hidden for a frame comes back with no motion, and removed nodes do not pile up. The
    // clear gives the moved-from map a known empty state.
    st.previous_world = std::move(st.next_world);
    st.next_world.clear();
}

VgResult vg_streaming_service_record(VirtualGeometryIntegration& g, const gpu::Queue& queue,
                                     gpu::CommandEncoder& encoder, const VirtualFrameDescriptor& d, Profiler* profiler) {
    // Cleared first and set at the very end, so each error return leaves shading and the Hi-Z
    // capture switched off.
    g.frame_recorded = false;
    if (!g.instances) return std::nullopt;
    std::vector<GpuVirtualInstance>& instances = *g.instances;
    const auto& active = g.selector.active;
    // Last frame's pyramid counts if this frame has history, the capture is exactly one stamp old
    // and the sizes match. For stamp 42 the active capture must carry 41.
    const bool coverage = d.flags == 0 && active && active->frame.stamp + 1 == d.stamp &&
                          active->frame.width == d.width && active->frame.height == d.height;
    for (GpuVirtualInstance& in : instances) {
        bool covered = false;
        if (coverage) {
            // The same fields in the same order as vg_hiz_covered builds them; a difference
            // between the two would make the search miss.
            const std::array<uint32_t, 3> k = {in.instance_info[0], in.instance_info[1], in.instance_info[3]};
            covered = std::binary_search(active->covered.begin(), active->covered.end(), k);
        }
        // The bit is cleared before it is set, so a second run over the same instances cannot keep
        // an old answer.
        in.instance_info[2] = (in.instance_info[2] & ~kVirtualInstancePreviousHiz) | (covered ? kVirtualInstancePreviousHiz : 0u);
    }
    g.frame_counter += 1;
    // On wraparound the counter goes from the 64-bit maximum to 1, so the pool does not receive
    // frame number 0.
    if (g.frame_counter == 0) g.frame_counter = 1;
    VirtualGeometryPool& pool = *g.pool;
    pool.frame_number = g.frame_counter;
    // The pool's per-frame totals must be zeroed before the pump, which does this frame's page
    // work.
    pool.pages_this_frame = 0;
    pool.evictions_this_frame = 0;
    pool.bytes_this_frame = 0;
    if (profiler) profiler_begin_scope(*profiler, "virtual_geometry_streaming_service");
    // The pump comes before selection so that selection reads the pool as this frame's streaming
    // leaves it.
    vg_streaming_pump(g.streaming, pool, *g.page_writer);
    if (profiler) profiler_end_scope(*profiler, "virtual_geometry_streaming_service");
    auto outcome = vg_hierarchy_selection_pass(g.selector, queue, encoder, pool, instances, g.camera, d, profiler);
    if (!outcome) return wrap(IK::Traversal, outcome.error());
    if (outcome->instance_count != 0) {
        if (profiler) profiler_begin_scope(*profiler, "virtual_geometry_feedback_copy");
        vg_feedback_copy(g.streaming, encoder, g.selector);
        if (profiler) profiler_end_scope(*profiler, "virtual_geometry_feedback_copy");
    }
    if (profiler) profiler_begin_scope(*profiler, "virtual_geometry_draw_emission");
    auto emitted = vg_draw_emission_record(g.emitter, queue, encoder, g.selector.identity, profiler);
    // The scope is closed before the error check, so a failed emission does not leave it open.
    if (profiler) profiler_end_scope(*profiler, "virtual_geometry_draw_emission");
    if (emitted) return wrap(IK::Emission, *emitted);
    // vg_frame_prepare checks this too, but vg_submission_install can be called directly with a
    // frame that skipped that test.
    if (!finite(g.visibility_frame.view_projection, 32))
        return wrap(IK::Visibility, VirtualVisibilityError{VirtualVisibilityError::Kind::InvalidFrame, 0});
    queue.write_buffer(g.raster.frame, 0, &g.visibility_frame, sizeof(g.visibility_frame));
    g.frame_recorded = true;
    return std::nullopt;
}

// Prints a reason once in a row within a frame. vg_frame_begin and a new installation both forget
// the last reason, so a lasting fault is reported again in the next frame.
void vg_frame_suppressed_report(VirtualGeometryIntegration& g, const VirtualGeometryIntegrationError& e) {
    const std::string text = e.message();
    if (text.empty()) stop("virtual-geometry suppression message formats");
    if (g.last_suppression_reason && *g.last_suppression_reason == text) {
        g.frame_recorded = false;
        return;
    }
    std::fprintf(stderr, "alder: virtual-geometry frame suppressed as one batch: %s\n", text.c_str());
    g.last_suppression_reason = text;
    g.frame_recorded = false;
}

void vg_scene_raster(Renderer& r, gpu::CommandEncoder& encoder, Profiler& profiler, const gpu::TextureView& depth,
                     uint32_t width, uint32_t height) {
    VirtualGeometryIntegration* g = integration_of(r);
    if (!g || !g->instances) return;
    VirtualFrameDescriptor d;
    d.stamp = g->frame_stamp;
    std::memcpy(d.view_projection.data(), r.frame_view.view_proj.data(), 64);
    std::memcpy(d.view.data(), r.frame_view.view.data(), 64);
    d.width = std::max(1u, width), d.height = std::max(1u, height);
    // Flag 1 says the view has no history, which makes the service ignore the previous Hi-Z
    // capture.
    d.flags = r.frame_view.has_history ? 0 : 1;
    if (auto e = vg_streaming_service_record(*g, r.queue, encoder, d, &profiler)) {
        vg_frame_suppressed_report(*g, *e);
        return;
    }
    if (!g->ids || g->ids_width != d.width || g->ids_height != d.height) {
        g->ids = r.device.create_texture({.label = "virtual_geometry_visibility_ids",
                                          .size = {d.width, d.height, 1},
                                          .format = gpu::TextureFormat::Rg32Uint,
                                          .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::TextureBinding});
        g->ids_view = g->ids.create_view();
        g->ids_width = d.width, g->ids_height = d.height;
        // The shading bind group still refers to the old id view, so it has to be rebuilt with the
        // texture.
        g->shade_group = {};
    }
    profiler_begin_scope(profiler, "virtual_geometry_raster");
    gpu::RenderPassDescriptor pd{.label = "virtual_geometry_visibility_raster"};
    // Pixels that no triangle reaches keep 4294967295, the largest 32-bit value, in the first two
    // channels. The clear colour is given in doubles, which hold it exactly; a float would round
    // it to 4294967296.
    pd.color_attachments = {{.view = g->ids_view,
                             .load_op = gpu::LoadOp::Clear,
                             .store_op = gpu::StoreOp::Store,
                             .clear_value = {4294967295.0, 4294967295.0, 0, 0}}};
    // Depth is loaded so virtual triangles are tested against what is already drawn, and stored so
    // that later passes see them as well.
    pd.depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{
        .view = depth, .depth_load_op = gpu::LoadOp::Load, .depth_store_op = gpu::StoreOp::Store};
    pd.timestamp_writes = profiler_pass_timestamps(profiler, "virtual_geometry_raster");
    gpu::RenderPassEncoder pass = encoder.begin_render_pass(pd);
    const auto drawn = vg_binned_emitter_draw(g->raster, pass, g->emitter);
    pass.end();
    profiler_end_scope(profiler, "virtual_geometry_raster");
    // The report clears frame_recorded, so a failed draw also cancels this frame's shading and
    // capture.
    if (drawn) vg_frame_suppressed_report(*g, wrap(IK::Visibility, *drawn));
}

// Returns true once the draw is recorded and false when there is nothing to shade or the pipeline
// cannot be built. It must run after vg_scene_raster in the same frame, which fills the ids and
// sets frame_recorded.
bool vg_scene_shade(Renderer& r, gpu::RenderPassEncoder& pass) {
    VirtualGeometryIntegration* g = integration_of(r);
    GpuDrivenState* gd = r.gpu_driven.get();
    const auto& global = r.texture_store.global_table;
    if (!g || !g->frame_recorded || !g->instances || g->instances->empty() || !g->ids || !gd || !global) return false;
    if (!g->shade_pipeline) {
        const gpu::Limits lim = r.device.limits();
        // Starts as a device-limit error and is replaced when the pool or selector identities
        // disagree, so a mismatch is reported ahead of a limit.
        VirtualGeometryIntegrationError e = wrap(IK::Visibility, VirtualVisibilityError{VirtualVisibilityError::Kind::DeviceLimits, 0});
        if (g->selector.state.pool_identity != g->pool->identity)
            e.inner = VirtualVisibilityError{VirtualVisibilityError::Kind::DifferentPool, 0};
        else if (g->raster.selector_identity != g->selector.identity)
            e.inner = VirtualVisibilityError{VirtualVisibilityError::Kind::SelectorMismatch, 0};
        if (g->selector.state.pool_identity != g->pool->identity || g->raster.selector_identity != g->selector.identity ||
            lim.max_bind_groups < 5 || lim.max_storage_buffers_per_shader_stage < 8 || lim.max_color_attachments < 4) {
            vg_frame_suppressed_report(*g, e);
            return false;
        }
        const gpu::BindGroupLayout layout = r.device.create_bind_group_layout(
            {.label = "virtual_geometry_visibility_pbr_layout",
             .entries = {le::texture(0, gpu::ShaderStage::Fragment, gpu::TextureSampleType::Uint),
                         le::storage(1, gpu::ShaderStage::Fragment, true), le::storage(2, gpu::ShaderStage::Fragment, true),
                         le::storage(3, gpu::ShaderStage::Fragment, true), le::storage(4, gpu::ShaderStage::Fragment, true),
                         le::uniform(5, gpu::ShaderStage::Fragment, sizeof(GpuVirtualVisibilityFrame))}});
        // The order of these layouts fixes the group numbers and must match the set_bind_group
        // calls at the end of this function.
        const gpu::PipelineLayout pl = r.device.create_pipeline_layout(
            {.label = "virtual_geometry_visibility_pbr_pipeline_layout",
             .bind_group_layouts = {gd->draw_layout, r.lighting_layout, global->layout, r.joint_layout, layout}});
        const gpu::ShaderModule m =
            r.device.create_shader_module({.label = "virtual_geometry_visibility_pbr_shader", .code = virtual_visibility_shade_wgsl(gpu_driven_scene_source(r.scene->scene_text))});
        g->shade_pipeline = r.device.create_render_pipeline(
            {.label = "virtual_geometry_visibility_pbr_pipeline",
             .layout = pl,
             .vertex = {.module = m, .entry_point = "vs_virtual_visibility_shade"},
             .primitive = {.topology = gpu::PrimitiveTopology::TriangleList, .cull_mode = gpu::CullMode::None},
             .depth_stencil = gpu::DepthStencilState{.format = gpu::TextureFormat::Depth32Float,
                                                     .depth_write_enabled = false,
                                                     .depth_compare = gpu::CompareFunction::Always,
                                                     .stencil_read_mask = 0,
                                                     .stencil_write_mask = 0},
             .fragment = gpu::FragmentState{.module = m,
                                            .entry_point = "fs_virtual_visibility_shade",
                                            .targets = gpu_driven_scene_targets()}});
        // A group from an earlier layout cannot be kept, so it is rebuilt against the one just
        // made.
        g->shade_group = {};
        g->shade_layout = layout;
    }
    // Built again after a resize or a new id texture, since both clear it; the pipeline does not
    // depend on the size and stays.
    if (!g->shade_group)
        g->shade_group = r.device.create_bind_group({.label = "virtual_geometry_visibility_pbr_bind_group",
                                                     .layout = g->shade_layout,
                                                     .entries = {{.binding = 0, .texture_view = g->ids_view},
                                                                 {.binding = 1, .buffer = g->pool->page_pool},
                                                                 {.binding = 2, .buffer = g->pool->cluster_buffer},
                                                                 {.binding = 3, .buffer = g->selector.drawn},
                                                                 {.binding = 4, .buffer = g->selector.instances},
                                                                 {.binding = 5, .buffer = g->raster.frame}}});
    pass.set_pipeline(g->shade_pipeline);
    pass.set_bind_group(0, gd->draw_bind_group);
    pass.set_bind_group(1, r.lighting_bg);
    pass.set_bind_group(2, global->bind_group);
    pass.set_bind_group(3, r.joint_bg);
    pass.set_bind_group(4, g->shade_group);
    // Three vertices with no vertex buffer bound, so the vertex stage has to produce the positions
    // itself.
    pass.draw(3, 1, 0, 0);
    return true;
}

void vg_hiz_capture(Renderer& r, gpu::CommandEncoder& encoder, uint32_t render_width, uint32_t render_height) {
    VirtualGeometryIntegration* g = integration_of(r);
    if (!g || !g->instances || g->instances->empty() || !g->frame_recorded) return;
    if (r.targets.hiz_views.empty()) stop("the renderer's depth pyramid has a first level");
    const gpu::TextureView* level = &r.targets.hiz_views[0];
    VirtualFrameDescriptor d;
    d.stamp = g->frame_stamp;
    std::memcpy(d.view_projection.data(), r.frame_view.view_proj.data(), 64);
    std::memcpy(d.view.data(), r.frame_view.view.data(), 64);
    // The same scaling helper serves the width despite its name. Both sizes must equal those the
    // next vg_scene_raster call passes, or the service finds no coverage.
    d.width = vg_render_height(r.surface_config.width, r.render_scale);
    d.height = vg_render_height(r.surface_config.height, r.render_scale);
    // The first pyramid level is taken as half the render size, so 1920 × 1080 is passed on as 960
    // × 540, and a side of 1 stays 1 instead of becoming 0.
    vg_hiz_reduce_record(g->selector, r.device, r.queue, encoder, *level, std::max(1u, render_width / 2),
                         std::max(1u, render_height / 2), d, *g->instances);
}

// Has to follow the queue submission: a buffer with a mapping pending cannot be used by submitted
// commands, and the capture becomes active once the passes that fill it are on the queue.
void vg_frame_after_submit(Renderer& r) {
    VirtualGeometryIntegration* g = integration_of(r);
    if (!g) return;
    vg_feedback_map_start(g->streaming);
    vg_hiz_promote(g->selector);
}

void vg_targets_resized(Renderer& r) {
    VirtualGeometryIntegration* g = integration_of(r);
    if (!g) return;
    vg_hiz_reset(g->selector);
    // An empty texture makes the next vg_scene_raster create a new one, whatever size it is given.
    g->ids = {};
    g->ids_view = {};
    g->shade_group = {};
}

}  // namespace alder
