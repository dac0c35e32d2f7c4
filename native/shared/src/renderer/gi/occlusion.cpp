/*
 * Decides on the CPU whether a box is hidden, from a small depth grid that the GPU reduced some
 * frames earlier. A frame records the reduction and a copy into one of two readback buffers, then
 * requests the mapping once that work is submitted; a later poll copies the finished buffer into
 * `grid` with the matrix it was captured with. Stamps grow with each capture, so an older result
 * cannot replace a newer one. Box tests read just the CPU grid and answer visible when in doubt.
 */
#include "engine/renderer/gi/occlusion.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/renderer/gi/embedded_wgsl.hpp"

namespace alder {

namespace {

// The statistics counters stay at their maximum instead of wrapping to 0.
uint32_t saturating_inc(uint32_t v) { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }

// Float to integer as a saturating conversion: NaN gives 0.
int64_t trunc_saturating(float v) {
    // Casting NaN or an out-of-range float to an integer is undefined, so these cases are settled
    // before the cast; 9.2e18 lies just below 2^63.
    if (std::isnan(v)) return 0;
    if (v >= 9.2e18f) return std::numeric_limits<int64_t>::max();
    if (v <= -9.2e18f) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

int64_t cell_clamp(int64_t v) { return std::clamp<int64_t>(v, 0, kOcclusionGridSize - 1); }

void slot_release(OcclusionReadbackSlot& slot) {
    slot.buffer.unmap();  // also aborts a mapping still pending
    slot.map_requested = false;
    slot.waited = 0;
    // A new status object, not a reset of the old one: the callback of an aborted mapping still
    // holds the old object, and a late store there must not mark the slot's next capture.
    slot.status = std::make_shared<std::atomic<OcclusionMapStatus>>(OcclusionMapStatus::Pending);
}

}  // namespace

OcclusionReadback occlusion_create(const gpu::Device& device) {
    OcclusionReadback s;
    s.device = device;
    gpu::ShaderModule module = device.create_shader_module(
        {.label = "occlusion_reduce_shader", .code = std::string(gi_wgsl::occlusion_reduce)});
    s.layout = device.create_bind_group_layout(
        {.label = "occlusion_reduce_layout",
         .entries = {{.binding = 0,
                      .visibility = gpu::ShaderStage::Compute,
                      .buffer = {.type = gpu::BufferBindingType::Uniform, .min_binding_size = 16}},
                     {.binding = 1,
                      .visibility = gpu::ShaderStage::Compute,
                      .texture = {.sample_type = gpu::TextureSampleType::UnfilterableFloat}},
                     {.binding = 2,
                      .visibility = gpu::ShaderStage::Compute,
                      .storage_texture = {.access = gpu::StorageTextureAccess::WriteOnly,
                                          .format = gpu::TextureFormat::R32Float}}}});
    gpu::PipelineLayout pl =
        device.create_pipeline_layout({.label = "occlusion_reduce_pl", .bind_group_layouts = {s.layout}});
    s.pipeline = lazy_compute_pipeline_new(
        device, {.label = "occlusion_reduce_pipeline", .layout = pl, .module = module, .entry_point = "cs_main"});
    // Mapped at creation so that it can be zeroed here without a queue.
    s.uniform = device.create_buffer({.label = "occlusion_reduce_uniform",
                                      .size = 16,
                                      .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst,
                                      .mapped_at_creation = true});
    std::memset(s.uniform.get_mapped_range(), 0, 16);
    s.uniform.unmap();
    s.grid_texture = device.create_texture({.label = "occlusion_grid",
                                            .size = {kOcclusionGridSize, kOcclusionGridSize, 1},
                                            .format = gpu::TextureFormat::R32Float,
                                            .usage = gpu::TextureUsage::StorageBinding | gpu::TextureUsage::CopySrc});
    s.grid_view = s.grid_texture.create_view();
    for (OcclusionReadbackSlot& slot : s.slots) {
        slot.buffer = device.create_buffer({.label = "occlusion_readback",
                                            .size = kOcclusionReadbackBytes,
                                            .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
        slot.size = kOcclusionReadbackBytes;
    }
    return s;
}

void occlusion_reduce_record(OcclusionReadback& s, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                             const gpu::TextureView& source, uint32_t width, uint32_t height, const Mat4& view_proj) {
    // Cleared before the early returns, so that a skipped capture leaves
    // occlusion_request_readback nothing to map.
    s.captured_this_frame = false;
    if (!s.enabled || !s.scene_has_candidates) return;
    OcclusionReadbackSlot& slot = s.slots[s.current_slot & 1];
    // A buffer with a mapping outstanding cannot be the target of a submitted copy, so this
    // frame's capture is skipped rather than queued.
    if (slot.map_requested) return;
    const uint32_t params[4] = {std::max(width, 1u), std::max(height, 1u), 0, 0};
    queue.write_buffer(s.uniform, 0, params, sizeof params);
    // The first capture's view is kept; a recreated pyramid (resize) gets a new group.
    if (!s.bind_group || !(s.bound_source == source)) {
        s.bind_group = s.device.create_bind_group({.label = "occlusion_reduce_bg",
                                                   .layout = s.layout,
                                                   .entries = {{.binding = 0, .buffer = s.uniform},
                                                               {.binding = 1, .texture_view = source},
                                                               {.binding = 2, .texture_view = s.grid_view}}});
        s.bound_source = source;
    }
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass({.label = "occlusion_reduce_pass"});
    pass.set_pipeline(s.pipeline->compute_pipeline());
    pass.set_bind_group(0, s.bind_group);
    pass.dispatch_workgroups(8, 8, 1);
    pass.end();
    // 64 cells of 4 bytes make exactly the 256-byte row alignment that copies require, so the
    // mapped rows have no padding and can be read as one flat float array.
    encoder.copy_texture_to_buffer(
        {.texture = s.grid_texture},
        {.buffer = slot.buffer, .layout = {.offset = 0, .bytes_per_row = 256, .rows_per_image = 64}},
        {kOcclusionGridSize, kOcclusionGridSize, 1});
    // The depths hold for this camera alone, so its matrix travels with the slot until the grid is
    // applied.
    slot.matrix = view_proj;
    slot.stamp = s.next_stamp;
    // A wrap goes to 1, since a stamp of 0 could never pass the newer-than test in
    // occlusion_grid_apply.
    s.next_stamp = s.next_stamp + 1 == 0 ? 1 : s.next_stamp + 1;
    s.captured_this_frame = true;
}

// Call after submitting the commands that hold the copy: a buffer being mapped may not be used by
// a submission.
void occlusion_request_readback(OcclusionReadback& s) {
    if (!s.captured_this_frame) return;
    OcclusionReadbackSlot& slot = s.slots[s.current_slot & 1];
    slot.map_requested = true;
    slot.waited = 0;
    slot.status = std::make_shared<std::atomic<OcclusionMapStatus>>(OcclusionMapStatus::Pending);
    // The callback owns a share of the status and does not refer to the slot, which may be
    // released before it runs.
    std::shared_ptr<std::atomic<OcclusionMapStatus>> status = slot.status;
    slot.buffer.map_async(gpu::MapMode::Read, 0, slot.size, [status](gpu::MapAsyncStatus result, std::string_view) {
        status->store(result == gpu::MapAsyncStatus::Success ? OcclusionMapStatus::Done : OcclusionMapStatus::Failed);
    });
    // The next capture takes the other buffer while this one is being mapped.
    s.current_slot = 1 - (s.current_slot & 1);
    s.captured_this_frame = false;
}

bool occlusion_grid_apply(OcclusionReadback& s, std::span<const float> cells, const Mat4& matrix, uint64_t stamp) {
    // If capture 8 was applied first, capture 7 arriving later is refused and the grid stays as it
    // is.
    if (stamp <= s.grid_stamp || cells.size() < kOcclusionGridCells) return false;
    std::copy_n(cells.begin(), kOcclusionGridCells, s.grid.begin());
    s.grid_matrix = matrix;
    s.grid_stamp = stamp;
    s.grid_valid = true;
    return true;
}

void occlusion_readback_map(OcclusionReadback& s, const gpu::Device& device) {
    // Runs the callbacks of finished mappings without waiting; the statuses read below change
    // through them.
    device.poll(gpu::PollType::Poll);
    for (OcclusionReadbackSlot& slot : s.slots) {
        if (!slot.map_requested) continue;
        const OcclusionMapStatus st = slot.status->load();
        if (st == OcclusionMapStatus::Done) {
            // The pointer is valid until the unmap in slot_release, so the cells are copied out
            // first. A null range counts as discarded.
            const auto* data = static_cast<const float*>(slot.buffer.get_const_mapped_range(0, slot.size));
            const bool applied = data && occlusion_grid_apply(s, std::span<const float>(data, kOcclusionGridCells),
                                                              slot.matrix, slot.stamp);
            if (applied)
                s.applied = saturating_inc(s.applied);
            else
                s.discarded = saturating_inc(s.discarded);
            slot_release(slot);
        } else if (st == OcclusionMapStatus::Failed) {
            // The grid keeps its last content; the slot takes captures again.
            s.failed = saturating_inc(s.failed);
            slot_release(slot);
        } else if (++slot.waited >= kOcclusionReadbackMaxWait) {
            // `waited` counts calls that found the mapping still pending, not time; giving up
            // frees the slot for captures.
            s.dropped = saturating_inc(s.dropped);
            slot_release(slot);
        }
    }
}

void occlusion_set_candidates(OcclusionReadback& s, bool has_candidates) {
    s.scene_has_candidates = has_candidates;
    if (has_candidates) return;
    s.grid_valid = false;
    // Raises the bar to the last stamp handed out, so captures still in flight are discarded. With
    // `next_stamp` 9, stamps 7 and 8 are refused and 9 is accepted. The zero case avoids an
    // unsigned wrap.
    s.grid_stamp = s.next_stamp == 0 ? 0 : s.next_stamp - 1;
}

// Bounds the eight projected corners in [0, 1] screen units and keeps the smallest clip w as the
// nearest depth. One corner with w at or below 0.05 gives up the whole box, as its projection
// would have no usable bounds.
OcclusionScreenRect occlusion_project_box(const Mat4& m, const float mn[3], const float mx[3]) {
    OcclusionScreenRect r;
    r.min_u = r.min_v = std::numeric_limits<float>::infinity();
    r.max_u = r.max_v = -std::numeric_limits<float>::infinity();
    r.min_w = std::numeric_limits<float>::infinity();
    for (int c = 0; c < 8; ++c) {
        // Each bit of `c` picks the maximum on one axis: 5 is max x, min y, max z.
        const float p[3] = {(c & 1) ? mx[0] : mn[0], (c & 2) ? mx[1] : mn[1], (c & 4) ? mx[2] : mn[2]};
        float clip[4];
        for (int row = 0; row < 4; ++row)
            clip[row] = m[row] * p[0] + m[4 + row] * p[1] + m[8 + row] * p[2] + m[12 + row];
        // NaN corners count as behind the camera.
        if (!(clip[3] > 0.05f)) return OcclusionScreenRect{};
        const float u = clip[0] / clip[3] * 0.5f + 0.5f;
        // v is flipped so that 0 is the top row: clip y / w = 1 gives v = 0.
        const float v = 1.0f - (clip[1] / clip[3] * 0.5f + 0.5f);
        r.min_u = std::min(r.min_u, u);
        r.max_u = std::max(r.max_u, u);
        r.min_v = std::min(r.min_v, v);
        r.max_v = std::max(r.max_v, v);
        r.min_w = std::min(r.min_w, clip[3]);
    }
    r.in_front = true;
    return r;
}

// Returns true for visible. False needs a valid grid, a box in front of both cameras and on both
// screens, and a nearest depth behind everything in the cells it covers.
bool occlusion_test_box(const OcclusionReadback& s, const float mn[3], const float mx[3], const Mat4& view_proj) {
    if (!s.enabled || !s.grid_valid) return true;
    for (int a = 0; a < 3; ++a)
        if (!(std::fabs(mx[a] - mn[a]) > 0.0001f)) return true;
    // Projected with the capture's matrix, to match the grid, and with the current one; the union
    // of both rectangles covers the shift on screen between the two.
    const OcclusionScreenRect a = occlusion_project_box(s.grid_matrix, mn, mx);
    const OcclusionScreenRect b = occlusion_project_box(view_proj, mn, mx);
    if (!a.in_front || !b.in_front) return true;
    auto off_screen = [](const OcclusionScreenRect& r) {
        return r.max_u <= 0.0f || r.min_u >= 1.0f || r.max_v <= 0.0f || r.min_v >= 1.0f;
    };
    if (off_screen(a) || off_screen(b)) return true;
    const float lo_u = std::min(a.min_u, b.min_u), lo_v = std::min(a.min_v, b.min_v);
    const float hi_u = std::max(a.max_u, b.max_u), hi_v = std::max(a.max_v, b.max_v);
    // One cell of margin on each side: u from 0.25 to 0.30 is 16 to 19.2 in cells, so columns 15
    // to 20 are read.
    const int64_t first_x = cell_clamp(trunc_saturating(lo_u * 64.0f) - 1);
    const int64_t last_x = cell_clamp(trunc_saturating(hi_u * 64.0f) + 1);
    const int64_t first_y = cell_clamp(trunc_saturating(lo_v * 64.0f) - 1);
    const int64_t last_y = cell_clamp(trunc_saturating(hi_v * 64.0f) + 1);
    float occluder = 0.1f;
    if (first_x <= last_x && first_y <= last_y) {
        float m = 0.0f;
        for (int64_t y = first_y; y <= last_y; ++y)
            for (int64_t x = first_x; x <= last_x; ++x) m = std::max(m, s.grid[size_t(y * kOcclusionGridSize + x)]);
        // `m` is the farthest depth in the range, so a single open cell keeps the box visible. The
        // slack is 2 % plus 0.1: for m = 20 the limit is 20.5, so a box at 20.4 is visible and one
        // at 21 is hidden.
        occluder = m * 1.02f + 0.1f;
    }
    const float nearest = std::min(a.min_w, b.min_w);
    // Written as a negated comparison so that NaN gives visible.
    return !(nearest > occluder);
}

// Half-open texel range of a cell along one axis, start rounded down and end rounded up, so no
// texel is missed and neighbours may overlap. For size 100, cell 0 is [0, 2) and cell 1 is [1, 4).
// For size 1, every cell below 64 gets [0, 1).
std::array<uint32_t, 2> occlusion_cell_range(uint32_t cell, uint32_t size) {
    const uint64_t begin = uint64_t(cell) * size / 64;
    const uint64_t end = (uint64_t(cell + 1) * size + 63) / 64;
    return {uint32_t(begin), uint32_t(end)};
}

}  // namespace alder
