/*
 * Prepares local lights for virtual shadow pages and renders the pending pages into their physical
 * depth views. `vsm_local_lights_prepare` picks the visible lights, compacts the point-light block
 * and computes face matrices and stamps. `vsm_page_jobs` then turns each pending page into a
 * caster list with a matrix and a stamp, moving large sets of arena casters to a shared GPU record
 * list. `vsm_pages_render` runs one depth pass per job and commits the pages with their stamps;
 * when the indirect path can't run, it first puts those casters back on the CPU lists.
 */
#include "engine/renderer/shadows/vsm_pages.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/stop.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/shadows/local_light_shadows.hpp"
#include "engine/renderer/shadows/shadow_pass.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "engine/renderer/shadows/virtual_shadow_local_lights.hpp"

namespace alder {

namespace {

bool finite_matrix(const Mat4& m) {
    for (float v : m)
        if (!std::isfinite(v)) return false;
    return true;
}

// Copies the bytes because `p` points into a byte array that need not be aligned for a float.
float read_f32(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

// A caster without bounds can't be tested, so it is kept for every page.
bool kept_by(const ShadowCaster& c, const Frustum& f) {
    return !caster_has_bounds(c) || !frustum_culls_aabb(f, c.bounds_min, c.bounds_max);
}

// The light's raw data holds the direction in the floats at bytes 0, 4 and 8 and the spot
// projection scale at byte 16.
std::array<Mat4, 6> face_matrices(const ShadowLocalLight& l) {
    VsmLocalFaceLight fl;
    fl.kind = l.kind;
    fl.spot_projection_scale = read_f32(l.data + 16);
    fl.position = {l.position[0], l.position[1], l.position[2]};
    fl.direction = {read_f32(l.data), read_f32(l.data + 4), read_f32(l.data + 8)};
    fl.range = l.range;
    return local_vsm_face_matrices(fl);
}

}  // namespace

// Moves the page's centre to the origin and enlarges it. A page is 1/16 wide in clip space, so
// filling the view would take a scale of 32; 1024/33 is 32 * 32/33, which leaves room for the
// border. Page (0, 0) has its centre at (-0.96875, 0.96875), as y runs downwards in pages and
// upwards in clip space. Depth is left alone.
Mat4 vsm_directional_page_matrix(const Mat4& level, uint32_t x, uint32_t y) {
    const float s = 1024.0f / 33.0f;
    const float cx = (float(x) + 0.5f) / 16.0f - 1.0f, cy = 1.0f - (float(y) + 0.5f) / 16.0f;
    const Mat4 t{s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, -s * cx, -s * cy, 0, 1};
    return mat4_mul(t, level);
}

// 32/33 equals 128/132, so the face's edges land at about 0.97 and two texels remain on each side
// for the border.
Mat4 vsm_local_page_matrix(const Mat4& face) {
    const float k = 32.0f / 33.0f;
    const Mat4 t{k, 0, 0, 0, 0, k, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    return mat4_mul(t, face);
}

// Replaces any earlier offer with a copy, so the caller's array need not outlive the call.
void vsm_local_lights_offer(ShadowResources& s, std::span<const ShadowLocalLight> lights) {
    s.vsm_offered_lights.assign(lights.begin(), lights.end());
}

// Works in a fixed order: cull, sort, cut to the limit, compact the point lights, then build faces
// for the lights whose slot survived. `counts` describes the selection before that last step, so
// `lights` can be shorter than the selected count.
VsmLocalLightsFrame vsm_local_lights_prepare(std::span<const ShadowLocalLight> offered,
                                             std::span<const uint8_t> point_block, const std::array<float, 3>& eye,
                                             const Frustum& camera, std::span<const ShadowCaster> casters) {
    VsmLocalLightsFrame out;
    out.dynamic_boxes = dynamic_caster_boxes(casters);
    // Visible lights among the first 256, with finite faces and a slot inside the table.
    const std::span<const ShadowLocalLight> considered = offered.first(std::min(offered.size(), k_vsm_considered_lights));
    std::vector<ShadowLocalLight> visible;
    std::vector<std::array<Mat4, 6>> visible_faces;
    for (const ShadowLocalLight& l : considered) {
        // Indices from 256 up would run past the 256-entry tables filled below.
        if (l.kind == 2 || l.light_index >= 256) continue;
        float mn[3], mx[3];
        for (int a = 0; a < 3; ++a) {
            // The test box is the full range on each axis whatever the light's direction: position
            // 10 with range 4 spans 6 to 14. It may keep a light that contributes nothing visible,
            // but drops none whose range box reaches the view.
            mn[a] = l.position[a] - l.range;
            mx[a] = l.position[a] + l.range;
        }
        if (frustum_culls_aabb(camera, mn, mx)) continue;
        const std::array<Mat4, 6> faces = face_matrices(l);
        bool finite = true;
        // Checks only the faces this light uses. One NaN or infinity in them drops the light
        // before it can take a place in the selection.
        for (uint32_t f = 0; f < local_vsm_face_count(l); ++f) finite = finite && finite_matrix(faces[f]);
        if (!finite) continue;
        visible.push_back(l);
    }
    // Sorting has to precede the cut: from here on the first `selected` entries of `visible` are
    // the chosen lights.
    local_light_shadow_order(visible, eye);
    const size_t selected = std::min(visible.size(), k_vsm_max_local_lights);
    // With 300 lights offered and 20 visible, this records 256 considered, 20 visible and 236
    // rejected; the last entry is the visible lights beyond the limit.
    out.counts = {uint16_t(considered.size()), uint16_t(visible.size()), uint16_t(selected),
                  uint16_t(considered.size() - visible.size()), uint16_t(visible.size() - selected)};

    // Point-light compaction over a copy: slots that only unselected local lights name go.
    std::array<uint8_t, 256> referenced{}, chosen{};
    // Goes over everything offered, not just the considered part, so a light past the first 256
    // still marks its slot and loses it when unselected.
    for (const ShadowLocalLight& l : offered)
        if (l.light_index < 256) referenced[l.light_index] = 1;
    for (size_t i = 0; i < selected; ++i) chosen[visible[i].light_index] = 1;
    VsmPointLightCompaction& pc = out.point_lights;
    pc.block.assign(16 + 8192, 0);
    // 0xFFFF means no new index. Only slots of selected lights get one below; a slot that no local
    // light names is kept in the block but stays at 0xFFFF here.
    pc.remap.fill(0xFFFF);
    const float count_f = point_block.size() >= 16 ? read_f32(point_block.data()) : 0.0f;
    // The comparison is false for NaN as well, which gives 0, and clamping before the cast keeps
    // the conversion in range.
    const uint32_t count = count_f >= 1.0f ? uint32_t(std::min(count_f, 256.0f)) : 0u;
    uint32_t kept = 0;
    // The second condition stops at the last whole record when the block is shorter than its count
    // claims.
    for (uint32_t i = 0; i < count && 16 + 32 * size_t(i + 1) <= point_block.size(); ++i) {
        // Later records close the gap: with four slots and slot 1 dropped, 0, 2 and 3 become 0, 1
        // and 2.
        if (referenced[i] && !chosen[i]) continue;
        std::memcpy(pc.block.data() + 16 + 32 * size_t(kept), point_block.data() + 16 + 32 * size_t(i), 32);
        if (chosen[i]) {
            // The record's float at byte 28 takes the selected light's intensity. If several
            // selected lights share the slot, the last one in sorted order wins.
            for (size_t j = 0; j < selected; ++j)
                if (visible[j].light_index == i)
                    std::memcpy(pc.block.data() + 16 + 32 * size_t(kept) + 28, &visible[j].intensity, 4);
            pc.remap[i] = uint16_t(kept);
        }
        ++kept;
    }
    pc.count = kept;
    // The block stores its count as a float, in the same form it was read above.
    const float kept_f = float(kept);
    std::memcpy(pc.block.data(), &kept_f, 4);

    for (size_t i = 0; i < selected; ++i) {
        const ShadowLocalLight& l = visible[i];
        if (pc.remap[l.light_index] == 0xFFFF) continue;  // its point light is not in the list
        LocalVsmLight v;
        v.light = l;
        v.face_vps = face_matrices(l);
        // These stamps travel through the page job to the commit, recorded with each face that was
        // rendered.
        for (uint32_t f = 0; f < 6; ++f) v.face_stamps[f] = local_light_face_stamp(l, v.face_vps, casters, f);
        v.compact_index = pc.remap[l.light_index];
        out.lights.push_back(v);
    }
    return out;
}

// Local faces test every caster, static or dynamic. Directional pages read only their level's list
// and draw dynamic casters only when forced. A page that is skipped gets no job and so is not
// committed as rendered.
VsmPageJobs vsm_page_jobs(std::span<const PendingShadowPage> pending, std::span<const VirtualShadowPageKey> forced,
                          std::span<const ShadowCaster> casters,
                          const std::array<std::vector<uint64_t>, 3>& level_lists, const std::array<Mat4, 3>& levels,
                          const std::array<uint64_t, 3>& stamps, std::span<const LocalVsmLight> lights, bool indirect) {
    VsmPageJobs out;
    for (const PendingShadowPage& p : pending) {
        const VirtualShadowPageKey& k = p.key;
        ShadowPageJob job;
        job.page = p;
        if (is_local_face_key(k)) {
            const LocalVsmLight* light = nullptr;
            for (const LocalVsmLight& l : lights)
                if (uint32_t(l.light.light_index) + 1 == k.owner) {
                    light = &l;
                    break;
                }
            if (!light) continue;
            // For a local face, the key's level is the face number.
            job.page_matrix = vsm_local_page_matrix(light->face_vps[k.level]);
            const Frustum frustum = frustum_from_view_proj(job.page_matrix);
            for (size_t i = 0; i < casters.size(); ++i)
                if (kept_by(casters[i], frustum)) job.casters.push_back(i);
            // Too many casters skip the whole face instead of cutting its list, so it is not
            // committed with some of its shadows lacking.
            if (job.casters.size() > k_vsm_page_casters) continue;
            job.stamp = light->face_stamps[k.level];
            out.jobs.push_back(std::move(job));
            continue;
        }
        if (k.level > 2) stop("index out of bounds: the len is 3 but the index is " + std::to_string(k.level));
        job.page_matrix = vsm_directional_page_matrix(levels[k.level], k.x, k.y);
        job.forced = std::find(forced.begin(), forced.end(), k) != forced.end() ? 1 : 0;
        const Frustum frustum = frustum_from_view_proj(job.page_matrix);
        const size_t limit = job.forced ? k_vsm_forced_page_statics : k_vsm_page_casters;
        // The arena casters among the kept statics (at most 2,048, however long the level list).
        const bool collect = indirect && !job.forced;
        std::vector<uint64_t> dynamic;
        // Unlike local faces, a directional page keeps the first statics up to the limit, in list
        // order, and leaves out the rest.
        for (uint64_t i : level_lists[k.level]) {
            const ShadowCaster& c = casters[i];
            if (!kept_by(c, frustum)) continue;
            if (c.dynamic) {
                if (job.forced) dynamic.push_back(i);
            } else if (job.casters.size() < limit) {
                job.casters.push_back(i);
                if (collect && c.gpu_eligible) job.gpu_casters.push_back(i);
            }
        }
        // Taken before the threshold test, so the statistic also shows pages that fell short of
        // it.
        out.largest_eligible = std::max(out.largest_eligible, uint32_t(job.gpu_casters.size()));
        if (job.gpu_casters.size() >= k_vsm_gpu_caster_min) {
            // Every eligible caster was put in both lists above, so it must leave the CPU list
            // here or it would be drawn twice.
            std::erase_if(job.casters, [&](uint64_t i) { return casters[i].gpu_eligible != 0; });
            // Half-open range in the list shared by all pages: after a first page with 50 records,
            // a second with 60 gets 50 to 110.
            job.gpu_first = uint32_t(out.gpu_records.size());
            for (uint64_t i : job.gpu_casters) {
                const ShadowCaster& c = casters[i];
                out.gpu_records.push_back(vsm_gpu_caster_record(job.page_matrix, c.model, c.index_count,
                                                                c.arena_first_index, c.arena_base_vertex));
            }
            job.gpu_end = uint32_t(out.gpu_records.size());
            out.gpu_pages += 1;
        } else {
            job.gpu_casters.clear();
        }
        if (job.forced) {
            // The sort comes first because it decides which dynamic casters survive the cut.
            caster_draw_order(dynamic, casters);
            if (dynamic.size() > k_cascade_dynamic_casters) dynamic.resize(k_cascade_dynamic_casters);
            // The budget is shared by all forced pages of the call. With 40 used, a page of 30 is
            // skipped whole, yet a later page of 20 still fits. Forced pages never add GPU
            // records, so skipping one leaves no stray entries behind.
            if (out.forced_casters + job.casters.size() + dynamic.size() > k_vsm_forced_caster_budget) {
                out.skipped_for_budget += 1;
                continue;
            }
            out.forced_casters += job.casters.size() + dynamic.size();
            job.casters.insert(job.casters.end(), dynamic.begin(), dynamic.end());
        }
        job.stamp = stamps[k.level];
        out.jobs.push_back(std::move(job));
    }
    return out;
}

// The casters go to the end of each list, which can't exceed the page limit because they were
// taken out of it. The emptied range keeps the indirect draw from being issued.
void vsm_page_jobs_to_cpu(VsmPageJobs& jobs) {
    for (ShadowPageJob& job : jobs.jobs) {
        if (job.gpu_casters.empty()) continue;
        job.casters.insert(job.casters.end(), job.gpu_casters.begin(), job.gpu_casters.end());
        job.gpu_casters.clear();
        job.gpu_first = job.gpu_end = 0;
    }
    jobs.gpu_records.clear();
    jobs.gpu_pages = 0;
}

// With nothing pending it returns before the profiler scope opens, so begin and end stay paired.
void vsm_pages_render(ShadowResources& s, const ShadowPassFrame& f, gpu::CommandEncoder& encoder, Profiler& profiler,
                      const ShadowCasterSet& set, const CascadeLists& lists, const std::array<Mat4, 3>& levels) {
    VirtualShadowState& v = s.vsm_state;
    if (v.pending.empty()) return;
    const std::vector<PendingShadowPage> pending = v.pending;
    profiler_begin_scope(profiler, "virtual_shadow_pages");
    VsmGpuCasters& g = s.gpu_casters;
    VsmPageJobs jobs = vsm_page_jobs(pending, v.forced, set.casters, lists.lists, levels, lists.static_hashes,
                                     v.local_lights, g.enabled != 0);
    g.stats.jobs = uint32_t(jobs.jobs.size());
    g.stats.largest_eligible = jobs.largest_eligible;
    // Has to be settled before the loop, because the uniform writes and draws below rely on the
    // final caster lists. A failed preparation or a missing arena buffer sends all pages to the
    // CPU path.
    const bool indirect = vsm_gpu_casters_prepare(g, f.device, f.queue, jobs.gpu_pages, jobs.gpu_records) &&
                          f.arena_vertices && f.arena_indices;
    if (!indirect) vsm_page_jobs_to_cpu(jobs);
    std::vector<VsmRenderedPage> rendered;
    std::vector<uint8_t> staging;
    for (size_t j = 0; j < jobs.jobs.size(); ++j) {
        const ShadowPageJob& job = jobs.jobs[j];
        // Each job needs its own window: queue writes all land before the passes execute, so with
        // a shared one every page would draw with the last page's uniforms.
        const uint64_t window = uint64_t(j) * k_vsm_uniform_bytes_per_page;
        if (!job.casters.empty()) {
            // Only pages with CPU casters use the uniform buffer, so a page drawn wholly by the
            // indirect path doesn't need it.
            if (!s.vsm_render_uniforms || window + k_vsm_uniform_bytes_per_page > s.vsm_render_uniforms.size())
                stop("pending VSM pages require GPU resources");
            shadow_write_slots(staging, job.page_matrix, job.casters, set.casters, f.wind);
            f.queue.write_buffer(s.vsm_render_uniforms, window, staging.data(), staging.size());
        }
        if (job.page.physical_index >= s.vsm_physical_page_views.size())
            stop("resident VSM page requires a physical view");
        // The pass runs even when the job has no casters: the clear to 1.0 wipes whatever the
        // physical page held before.
        gpu::RenderPassEncoder pass = encoder.begin_render_pass(
            {.label = "virtual_shadow_page",
             .depth_stencil_attachment =
                 gpu::RenderPassDepthStencilAttachment{.view = s.vsm_physical_page_views[job.page.physical_index],
                                                       .depth_load_op = gpu::LoadOp::Clear,
                                                       .depth_store_op = gpu::StoreOp::Store,
                                                       .depth_clear_value = 1.0f},
             .timestamp_writes = profiler_pass_timestamps(profiler, "virtual_shadow_pages")});
        if (indirect && job.gpu_first < job.gpu_end)
            vsm_gpu_casters_draw(g, pass, job.gpu_first, job.gpu_end, f.arena_vertices, f.arena_indices);
        if (!job.casters.empty()) shadow_draw_casters(pass, f, set, job.casters, window, s.vsm_render_uniform_bg);
        pass.end();
        // Counts CPU-drawn casters only, and a skinned caster with a cutout counts as skinned.
        for (uint64_t i : job.casters) {
            const ShadowCaster& c = set.casters[i];
            if (c.skinned) v.counters.skinned += 1;
            else if (c.cutout_slot >= 0) v.counters.cutout += 1;
        }
        if (job.forced) v.counters.forced_jobs += 1;
        rendered.push_back({job.page.key, job.stamp});
    }
    // Commits once, after all passes are recorded, and names only pages that had a job.
    vsm_pages_commit_rendered(v, f.queue, rendered);
    v.counters.forced_casters += jobs.forced_casters;
    v.counters.overflow += jobs.skipped_for_budget;
    profiler_end_scope(profiler, "virtual_shadow_pages");
}

}  // namespace alder
