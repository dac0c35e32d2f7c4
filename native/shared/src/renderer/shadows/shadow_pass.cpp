/*
 * Runs the shadow work of one frame and keeps the state that lets later frames reuse it. The pass
 * fits the cascades, gathers casters into lists with static hashes, selects virtual pages, and
 * then records cascades, pages and local-light maps in that order. Each cascade has a cached
 * static depth map that is copied into the sampled array, with dynamic casters drawn over the
 * copy. Matrices, hashes, caster keys and light direction persist in the pass state; they are
 * compared with the new frame first and replaced only after use.
 */
#include "engine/renderer/shadows/shadow_pass.hpp"

#include <cmath>
#include <cstring>

#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "engine/renderer/shadows/local_light_shadows.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "engine/renderer/shadows/vsm_pages.hpp"

namespace alder {

namespace {

// An empty optional compares unequal, so a first frame with no stored light counts as changed. The
// comparison is exact, and the smallest movement of the light ends the steady state.
bool same_dir(const std::optional<Vec3>& a, const Vec3& b) {
    return a && (*a)[0] == b[0] && (*a)[1] == b[1] && (*a)[2] == b[2];
}

// Exact on all 16 elements: a cached depth map is valid only for the very matrix it was drawn
// with.
bool same_matrix(const Mat4& a, const Mat4& b) {
    for (int i = 0; i < 16; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

// One 256-byte slot per draw: light_vp, model, misc (joint address mod 1024, 0, wind, 0), wind.
void shadow_write_slots(std::vector<uint8_t>& staging, const Mat4& light_vp, std::span<const uint64_t> draws,
                 std::span<const ShadowCaster> casters, const std::array<float, 4>& wind) {
    // Clears what the previous use left in the shared staging vector and zeroes the padding after
    // each uniform struct. No draws leave it empty, which the static path tests before uploading.
    staging.assign(draws.size() * k_shadow_uniform_slot, 0);
    for (size_t i = 0; i < draws.size(); ++i) {
        const ShadowCaster& c = casters[draws[i]];
        ShadowUniforms u{};
        std::memcpy(u.light_vp, light_vp.data(), 64);
        std::memcpy(u.model, c.model.data(), 64);
        u.misc[0] = caster_joint_base(c.joint_address);
        // A NaN or infinite wind amount becomes 0, so it cannot reach the vertex positions.
        u.misc[2] = std::isfinite(c.wind_amount) ? c.wind_amount : 0.0f;
        std::memcpy(u.wind, wind.data(), 16);
        std::memcpy(staging.data() + i * k_shadow_uniform_slot, &u, sizeof u);
    }
}

// Slots are found by position, so `draws` must be the same list in the same order as was given to
// shadow_write_slots, and `first_offset` the place it was uploaded to. With 256-byte slots the
// third draw reads at first_offset + 512.
void shadow_draw_casters(gpu::RenderPassEncoder& pass, const ShadowPassFrame& f, const ShadowCasterSet& set,
                         std::span<const uint64_t> draws, uint64_t first_offset, const gpu::BindGroup& uniform_bg) {
    ShadowResources& s = *f.shadows;
    LazyPipeline* pipelines[3] = {s.pipeline.get(), s.pipeline_cutout.get(), s.pipeline_skinned.get()};
    pass.set_pipeline(pipelines[0]->render_pipeline());
    uint32_t current = 0;
    for (size_t i = 0; i < draws.size(); ++i) {
        const ShadowCaster& c = set.casters.at(draws[i]);
        // Skinning wins over cutout: a skinned caster that also has a cutout slot takes pipeline
        // 2. Bind group 1 depends on this choice, holding the cutout group for kind 1 and the
        // joint group for kind 2.
        const uint32_t kind = c.skinned ? 2 : (c.cutout_slot >= 0 ? 1 : 0);
        if (kind != current) {
            pass.set_pipeline(pipelines[kind]->render_pipeline());
            current = kind;
        }
        const uint32_t offset = uint32_t(first_offset + i * k_shadow_uniform_slot);
        pass.set_bind_group(0, uniform_bg, std::span<const uint32_t>(&offset, 1));
        if (kind == 1) pass.set_bind_group(1, set.cutout_bind_groups.at(size_t(c.cutout_slot)));
        if (kind == 2) pass.set_bind_group(1, caster_joint_group(c.joint_address, f.joint_bg, f.joint_page_bgs));
        pass.set_vertex_buffer(0, set.vertex_buffers.at(c.vertex_buffer));
        pass.set_index_buffer(set.index_buffers.at(c.index_buffer), gpu::IndexFormat::Uint32);
        pass.draw_indexed(c.index_count, 1, c.first_index, c.base_vertex, 0);
    }
}

namespace {

void record_pass(gpu::CommandEncoder& encoder, Profiler& profiler, const char* label, const gpu::TextureView& target,
                 bool clear, const ShadowPassFrame& f, const ShadowCasterSet& set, std::span<const uint64_t> draws,
                 uint64_t first_offset) {
    gpu::RenderPassEncoder pass = encoder.begin_render_pass(
        {.label = label,
         .depth_stencil_attachment =
             gpu::RenderPassDepthStencilAttachment{.view = target,
                                                   .depth_load_op = clear ? gpu::LoadOp::Clear : gpu::LoadOp::Load,
                                                   .depth_clear_value = 1.0f},
         .timestamp_writes = profiler_pass_timestamps(profiler, "shadow_pass")});
    // The pass is begun even with no draws, because its clear to depth 1.0 is what empties a
    // static map whose last caster has left.
    if (!draws.empty()) shadow_draw_casters(pass, f, set, draws, first_offset, f.shadows->uniform_bg);
    pass.end();
}

// The shadow tail of the lighting mirror and of the per-view block: splits (w: the mip bias of
// a reduced render scale), the camera view and the three cascades.
void write_view_tail(ShadowPassFrame& f) {
    const ShadowResources& s = *f.shadows;
    // A render scale of 0.5 gives log2(0.5) = -1, while 0.999 and above gives 0. A scale of zero
    // would give minus infinity, which the finite test below turns into 0.
    const float w = f.render_scale < 0.999f ? std::log2(f.render_scale) : 0.0f;
    const float splits[4] = {s.splits[0], s.splits[1], s.splits[2], std::isfinite(w) ? w : 0.0f};
    // 16 bytes of splits, 64 of view matrix and 3 x 64 of cascade matrices make 272.
    uint8_t tail[272];
    std::memcpy(tail, splits, 16);
    std::memcpy(tail + 16, f.view.data(), 64);
    for (int c = 0; c < 3; ++c) std::memcpy(tail + 80 + 64 * c, s.cascade_vps[c].data(), 64);
    if (f.lighting) {
        namespace lo = lighting_offset;
        std::memcpy(f.lighting->bytes.data() + lo::shadow_cascade_splits, tail, 16);
        std::memcpy(f.lighting->bytes.data() + lo::shadow_view_matrix, tail + 16, 64);
        std::memcpy(f.lighting->bytes.data() + lo::shadow_cascade_vps, tail + 80, 192);
    }
    if (f.per_view_buffer) f.queue.write_buffer(f.per_view_buffer, 8896, tail, sizeof tail);
}

}  // namespace

// Up to the limit the casters stay in list order. Above it they are sorted first, so the draw
// order decides which ones are cut off.
std::vector<uint64_t> cascade_dynamic_draws(std::span<const uint64_t> list, std::span<const ShadowCaster> casters) {
    std::vector<uint64_t> out = dynamic_casters(list, casters);
    if (out.size() > k_cascade_dynamic_casters) {
        caster_draw_order(out, casters);
        out.resize(k_cascade_dynamic_casters);
    }
    return out;
}

namespace {

// Step 15 for the three cascades: a static cache renders again when the light or the cache state
// invalidates it (`global`), its matrix moves or its static hash changes; dynamic casters draw
// over a fresh copy of it, and one more copy clears them once they are gone.
void render_cascades(ShadowPassFrame& f, gpu::CommandEncoder& encoder, Profiler& profiler, const ShadowCasterSet& set,
                     const CascadeLists& lists, bool global, ShadowPassReport& report) {
    ShadowResources& s = *f.shadows;
    ShadowPassState& st = *s.pass_state;
    std::vector<uint8_t> staging;
    for (uint32_t c = 0; c < 3; ++c) {
        // A skipped cascade keeps its stored hash and dynamic flag untouched, so a change that
        // arrives during the skip is still noticed on its next turn.
        if (report.skipped[c]) continue;
        const bool rerender = !st.cache_valid || global || !same_matrix(s.cascade_vps[c], st.cached_matrices[c]) ||
                              lists.static_hashes[c] != st.static_hashes[c];
        const std::vector<uint64_t> dynamic = cascade_dynamic_draws(lists.lists[c], set.casters);
        const bool has_dynamic = !dynamic.empty();
        // Each cascade owns 512 KiB of the uniform buffer, which is 2048 slots of 256 bytes;
        // cascade 2 starts at byte 1048576. Static slots begin at the window's start and dynamic
        // ones at a fixed offset inside it, so one upload does not overwrite slots another pass of
        // this frame still reads.
        const uint64_t window = uint64_t(c) << 19;
        if (rerender) {
            const std::vector<uint64_t> statics =
                first_static_casters(lists.lists[c], set.casters, k_cascade_static_casters);
            shadow_write_slots(staging, s.cascade_vps[c], statics, set.casters, f.wind);
            if (!staging.empty()) f.queue.write_buffer(s.uniform_buf, window, staging.data(), staging.size());
            record_pass(encoder, profiler, "shadow_pass_static", s.static_depth_views[c], true, f, set, statics,
                        window);
            st.static_hashes[c] = lists.static_hashes[c];
            report.static_pass[c] = true;
            report.static_draws[c] = uint32_t(statics.size());
        }
        // Suppose a dynamic caster was drawn last frame and is now gone: has_dynamic is false but
        // the flag is still set, so one clean copy is made and the flag drops. The frame after
        // that does nothing.
        if (rerender || has_dynamic || st.dynamic_drawn[c]) {
            encoder.copy_texture_to_texture({.texture = s.static_depth[c]},
                                            {.texture = s.depth_cascades, .origin = {0, 0, c}},
                                            {k_cascade_map_size, k_cascade_map_size, 1});
            report.copied[c] = true;
            if (has_dynamic) {
                const uint64_t first = window + k_cascade_dynamic_offset;
                shadow_write_slots(staging, s.cascade_vps[c], dynamic, set.casters, f.wind);
                f.queue.write_buffer(s.uniform_buf, first, staging.data(), staging.size());
                // Loads instead of clearing, so the dynamic casters are depth-tested against the
                // statics just copied in.
                record_pass(encoder, profiler, "shadow_pass_dynamic", s.cascade_views[c], false, f, set, dynamic,
                            first);
                report.dynamic_draws[c] = uint32_t(dynamic.size());
            }
            st.dynamic_drawn[c] = has_dynamic;
            st.update_counters[c] += 1;
        }
    }
}

}  // namespace

// Returns a report of what was done. The steps depend on their order: matrices are settled before
// the lists are built from them, and the stored state is read before it is replaced at the end.
ShadowPassReport shadow_pass_execute(ShadowPassFrame& f, gpu::CommandEncoder& encoder, Profiler& profiler) {
    ShadowPassReport report;
    profiler_begin_scope(profiler, "shadow_pass");
    ShadowResources& s = *f.shadows;
    if (!s.pass_state) s.pass_state = std::make_shared<ShadowPassState>();
    ShadowPassState& st = *s.pass_state;
    s.directional_shadows_enabled = f.shadows_on;
    // 2. Shadows off.
    if (!f.shadows_on) {
        // This early return leaves the stored keys, cascade caches and both counters of the pass
        // state as they were.
        local_light_shadows_idle(s.local_light, f.queue);
        profiler_end_scope(profiler, "shadow_pass");
        return report;
    }
    report.ran = true;
    // 3. Key sets and the frame counter.
    CasterKeySet previous = std::move(st.previous_keys);
    // A moved-from set has no guaranteed content, so it is reset explicitly; this frame's keys are
    // stored here at the end.
    st.previous_keys = {};
    CasterKeySet current;
    current.reserve(previous.size() + 64);
    const uint64_t frame = ++st.frame_counter;
    s.frame_counter = uint32_t(frame);
    // 4-5. Light, caster bounds and cascade set-up.
    const Vec3 light = f.light_dir;
    const std::optional<WorldBox> bounds = scene_shadow_caster_bounds(*f.scene, f.imported_refraction);
    compute_cascade_vps(s, light, f.view, f.projection, 0.5f, s.shadow_distance, bounds);
    const bool vsm = s.vsm_state.active;
    // 6. Staggering of cascades 1 and 2 under a steady light.
    const uint32_t stagger = st.stagger_counter++;
    // Any one failing condition both stops the staggering and forces all three static maps to
    // render again.
    const bool steady = same_dir(st.light_dir, light) && !st.no_cache && !s.shadow_caches_dirty && st.cache_valid;
    if (st.stagger && steady) {
        // The counter advances every frame. At 6 cascade 1 is skipped and at 7 cascade 2, so under
        // a steady light each of them updates every other frame, while cascade 0 is never skipped.
        const int skip = (stagger % 2 == 0) ? 1 : 2;
        report.skipped[skip] = true;
        // The skipped map keeps its old depth, so its old matrix must go with it. This has to
        // precede the per-view tail and the caster lists, which both read the matrix.
        s.cascade_vps[skip] = st.cached_matrices[skip];
    }
    // 7. The per-view tail.
    write_view_tail(f);
    // 8. Global invalidation. Scene writes reach the caches through the casters' keys only, so a
    // moving node re-renders just the cascades whose static hash it enters or leaves.
    const bool global = !steady;
    // 9-12. Casters, cascade lists and static hashes.
    const Frustum camera = frustum_from_view_proj(mat4_mul(f.projection, f.view));
    ShadowCasterSet set;
    shadow_casters_gather_nodes(set, *f.scene, f.imported_refraction, vsm, camera, previous);
    shadow_casters_gather_models(set, f.models, f.imported_refraction, frame, vsm, camera, previous);
    const CascadeLists lists = shadow_caster_lists(set.casters, s.cascade_vps, previous, current, frame);
    report.casters = uint32_t(set.casters.size());
    // 9, 13-14. Virtual pages: clip levels, local lights and page selection.
    std::array<Mat4, 3> levels = s.cascade_vps;
    if (vsm) {
        const std::array<ClipmapLevel, 3> clip =
            directional_clipmap_levels(light, f.camera_position, s.splits, bounds);
        VsmClipmapSnapshot snap;
        for (size_t i = 0; i < 3; ++i) {
            levels[i] = clip[i].view_proj;
            snap.levels[i].origin_x = clip[i].origin_x;
            snap.levels[i].origin_y = clip[i].origin_y;
            std::memcpy(snap.levels[i].rest.data(), clip[i].view_proj_no_xy.data(), 56);
        }
        std::span<const uint8_t> point_block;
        if (f.lighting)
            point_block = std::span<const uint8_t>(f.lighting->bytes.data() + lighting_offset::point_light_count,
                                                   16 + 8192);
        VsmLocalLightsFrame local =
            vsm_local_lights_prepare(s.vsm_offered_lights, point_block, f.camera_position, camera, set.casters);
        // The offers are consumed here, and clearing the moved-from list makes the next frame
        // start with none.
        s.vsm_submitted_lights = std::move(s.vsm_offered_lights);
        s.vsm_offered_lights.clear();
        s.vsm_light_counts = local.counts;
        if (f.lighting && !local.lights.empty()) {
            // The frame's lighting sees only the lights that keep their place.
            if (f.lighting_buffer)
                f.queue.write_buffer(f.lighting_buffer, lighting_offset::point_light_count, local.point_lights.block.data(),
                                     local.point_lights.block.size());
            if (f.froxel_lights) {
                uint8_t head[16] = {};
                // The froxel buffer takes the count as a float capped at 256, so 300 lights are
                // written as 256.0. The lights follow from byte 16, skipping the block's own
                // 16-byte head.
                const float n = float(std::min<uint32_t>(local.point_lights.count, 256));
                std::memcpy(head, &n, 4);
                f.queue.write_buffer(f.froxel_lights, 0, head, 16);
                f.queue.write_buffer(f.froxel_lights, 16, local.point_lights.block.data() + 16, 8192);
            }
            if (f.per_view_buffer)
                f.queue.write_buffer(f.per_view_buffer, 688, local.point_lights.block.data(),
                                     local.point_lights.block.size());
        }
        VsmSelectInputs in;
        in.level_matrices = levels;
        in.snapshot = snap;
        in.stamps = lists.static_hashes;
        // Spans and not copies: the caster set must stay alive until the selection has run.
        in.receivers = std::span<const WorldBox>(set.receivers);
        in.dynamic_boxes = local.dynamic_boxes;
        in.local_lights = local.lights;
        if (s.gpu_receiver) vsm_gpu_receiver_before_select(*s.gpu_receiver, s.vsm_state.receiver, f.device);
        vsm_select_pages(s.vsm_state, f.queue, in);
        if (s.gpu_receiver)
            vsm_gpu_receiver_after_select(*s.gpu_receiver, s.vsm_state.receiver, f.device, f.queue, encoder);
    } else {
        // Without virtual shadows the selection still runs, with the plain cascade matrices as its
        // levels and no receivers or local lights.
        VsmSelectInputs in;
        in.level_matrices = levels;
        in.stamps = lists.static_hashes;
        vsm_select_pages(s.vsm_state, f.queue, in);
    }
    // 15. The cascades.
    render_cascades(f, encoder, profiler, set, lists, global, report);
    if (vsm) {
        // The pool's count is read before and after, and the difference is this frame's share: 120
        // then 125 reports 5.
        const uint32_t before = s.vsm_state.pool.stats.rendered;
        vsm_pages_render(s, f, encoder, profiler, set, lists, levels);
        report.pages_rendered = s.vsm_state.pool.stats.rendered - before;
    }
    // 16. Local-light shadow maps.
    const LocalShadowCasterList local{f.queue,           &set,  &s, f.joint_bg, f.joint_page_bgs, camera,
                                      f.camera_position, f.wind};
    // The list points at the caster set and resources of this call, so it is valid only while they
    // live.
    local_light_shadows_update(s.local_light, encoder, profiler, local);
    // 17. State for the next frame.
    st.previous_keys = std::move(current);
    st.cache_valid = true;
    // Must come after the cascades are rendered. Stored earlier, the new matrices would be
    // compared with themselves, and a moved cascade would keep its old static map.
    st.cached_matrices = s.cascade_vps;
    st.light_dir = light;
    s.shadow_caches_dirty = false;
    profiler_end_scope(profiler, "shadow_pass");
    return report;
}

}  // namespace alder
