/*
 * Finds out on the GPU which shadow pages a set of receiver boxes touches, and reads the answer
 * back without blocking. Each frame `vsm_gpu_receiver_before_select` polls for finished results
 * and publishes them on the link, and `vsm_gpu_receiver_after_select` takes the job off the link
 * and records a compute pass. Once that work is submitted, `vsm_gpu_receiver_request_readback`
 * must map the slot, because no further dispatch is accepted until it has run. Two slots let one
 * result wait while another pass is recorded. A failed mapping or a mismatch with the CPU's keys
 * clears `enabled`, which stops dispatching and polling alike.
 */
#include "engine/renderer/shadows/vsm_gpu_receiver.hpp"

#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "base/stop.hpp"
#include "base/switch_grammar.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/shadows/virtual_shadow_receiver_demand.hpp"

namespace alder {
namespace shadow_wgsl {
extern const std::string_view vsm_gpu_receiver;
}  // namespace shadow_wgsl

namespace {

VsmLogSink& log_sink() {
    static VsmLogSink sink;
    return sink;
}

// Stays at UINT32_MAX instead of wrapping, so a counter that has counted something can't read as
// zero again.
void sat_inc(uint32_t& c) {
    if (c != UINT32_MAX) ++c;
}

[[noreturn]] void slot_index_error(uint64_t index) {
    stop("index out of bounds: the len is 2 but the index is " + std::to_string(index));
}

// Exact float comparison, so a matrix holding a NaN doesn't even equal itself and is never taken
// for a repeated request.
bool same_levels(const std::array<Mat4, 3>& a, const std::array<Mat4, 3>& b) {
    for (size_t m = 0; m < 3; ++m)
        for (size_t i = 0; i < 16; ++i)
            if (!(a[m][i] == b[m][i])) return false;
    return true;
}

// 0 gives 1, 1,500 gives 2,048, and a power of two stays as it is.
uint64_t next_pow2(uint64_t n) { return std::bit_ceil(std::max<uint64_t>(n, 1)); }

// Builds everything in a local and moves it into `s` at the end. The bind group is left to
// `bind_group_build`, since it alone has to be made again when the bounds buffer grows.
void create_resources(VsmGpuReceiver& s, const gpu::Device& device, uint64_t n) {
    using SS = gpu::ShaderStage;
    using BU = gpu::BufferUsage;
    VsmGpuReceiverResources r;
    // The binding numbers 0, 1 and 2 must agree with the entries in `bind_group_build`.
    r.layout = device.create_bind_group_layout(
        {.label = "vsm_gpu_receiver_layout",
         .entries = {layout_entry::storage(0, SS::Compute, true), layout_entry::uniform(1, SS::Compute),
                     layout_entry::storage(2, SS::Compute, false)}});
    gpu::ShaderModule module = device.create_shader_module(
        {.label = "vsm_gpu_receiver_shader", .code = std::string(vsm_gpu_receiver_shader_text())});
    gpu::PipelineLayout pl =
        device.create_pipeline_layout({.label = "vsm_gpu_receiver_pipeline_layout", .bind_group_layouts = {r.layout}});
    r.pipeline = device.create_compute_pipeline(
        {.label = "vsm_gpu_receiver_pipeline", .layout = pl, .module = module, .entry_point = "cs_mark"});
    if (!r.layout) stop("enabled GPU receiver path owns its layout");
    if (!r.pipeline) stop("enabled GPU receiver path owns its pipeline");
    // Capacity counts boxes, not bytes: 1,500 receivers give 2,048 entries of 32 bytes, a
    // 65,536-byte buffer.
    s.bounds_capacity = next_pow2(n);
    r.bounds = device.create_buffer({.label = "vsm_gpu_receiver_bounds",
                                     .size = s.bounds_capacity * sizeof(VsmReceiverBounds),
                                     .usage = BU::Storage | BU::CopyDst});
    r.params = device.create_buffer(
        {.label = "vsm_gpu_receiver_params", .size = k_vsm_receiver_params_bytes, .usage = BU::Uniform | BU::CopyDst});
    // Needs all three usages: the pass writes it, the encoder clears it, and it is copied out to a
    // slot. Its 12,288 bytes are 3,072 four-byte counts.
    r.coverage = device.create_buffer({.label = "vsm_gpu_receiver_coverage",
                                       .size = k_vsm_receiver_coverage_bytes,
                                       .usage = BU::Storage | BU::CopySrc | BU::CopyDst});
    // WebGPU lets a MapRead buffer be combined only with CopyDst, so the shader can't write these
    // directly and the coverage is copied into them.
    for (VsmGpuReceiverSlot& slot : r.slots)
        slot.readback = device.create_buffer({.label = "vsm_gpu_receiver_readback",
                                              .size = k_vsm_receiver_coverage_bytes,
                                              .usage = BU::MapRead | BU::CopyDst});
    s.resources = std::move(r);
}

// A bind group keeps referring to the buffers it was made with, so this must run again whenever
// `r.bounds` is replaced.
void bind_group_build(VsmGpuReceiverResources& r, const gpu::Device& device) {
    r.bind_group = device.create_bind_group({.label = "vsm_gpu_receiver_bind_group",
                                             .layout = r.layout,
                                             .entries = {{.binding = 0, .buffer = r.bounds},
                                                         {.binding = 1, .buffer = r.params},
                                                         {.binding = 2, .buffer = r.coverage}}});
}

// Order matters: the same keys in another sequence count as a mismatch, so an oracle has to list
// its pages in the order the decoded counts produce.
bool same_keys(const std::vector<VirtualShadowPageKey>& a, const std::vector<VirtualShadowPageKey>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].owner != b[i].owner || a[i].level != b[i].level || a[i].x != b[i].x || a[i].y != b[i].y) return false;
    return true;
}

}  // namespace

std::string_view vsm_gpu_receiver_shader_text() { return shadow_wgsl::vsm_gpu_receiver; }

void vsm_gpu_receiver_set_log_sink(VsmLogSink sink) { log_sink() = std::move(sink); }

// Creates no GPU objects; those wait for the first dispatch that passes its gates. A missing
// switch text leaves the path off.
VsmGpuReceiver vsm_gpu_receiver_new(const gpu::Limits& l, std::optional<std::string_view> switch_text) {
    const bool on = switch_text && on_words(*switch_text);
    // The sizes follow from the maximum of 4,096 receivers: at 32 bytes each they fill 131,072
    // bytes, and in groups of 64 they take 64 workgroups.
    const bool limits_reach = l.max_storage_buffers_per_shader_stage >= 2 &&
                              l.max_uniform_buffer_binding_size >= k_vsm_receiver_params_bytes &&
                              l.max_storage_buffer_binding_size >= 131072 && l.max_buffer_size >= 131072 &&
                              l.max_compute_invocations_per_workgroup >= 64 && l.max_compute_workgroup_size_x >= 64 &&
                              l.max_compute_workgroups_per_dimension >= 64;
    VsmGpuReceiver s;
    s.enabled = on && limits_reach;
    return s;
}

Frustum receiver_level_frustum(const std::array<Mat4, 3>& levels, uint32_t i) {
    if (i > 2) stop("index out of bounds: the len is 3 but the index is " + std::to_string(i));
    return frustum_from_view_proj(levels[i]);
}

// The caller must submit `encoder` and then request the readback. When both slots turn out to be
// busy it returns false after staging, and perhaps the bounds buffer, were already refreshed,
// which does no harm because the next dispatch fills them anew.
bool vsm_gpu_receiver_dispatch(VsmGpuReceiver& s, const gpu::Device& device, const gpu::Queue& queue,
                               gpu::CommandEncoder& encoder, const std::array<Mat4, 3>& levels,
                               std::span<const WorldBox> receivers, uint64_t request_key,
                               std::optional<std::vector<VirtualShadowPageKey>> oracle) {
    const uint64_t n = receivers.size();
    // 1-3. Gates.
    if (n < k_vsm_receiver_min || n > k_vsm_receiver_max || !s.enabled || s.map_requested) return false;
    // Until a result has matched its oracle, a pending slot that carries one blocks further work.
    // Afterwards only an identical request is refused; the same key with changed matrices goes
    // through.
    if (s.resources) {
        for (const VsmGpuReceiverSlot& slot : s.resources->slots) {
            if (!slot.pending) continue;
            if (!s.validated && slot.oracle) return false;
            if (slot.request_key == request_key && same_levels(slot.level_matrices, levels)) return false;
        }
    }
    // 4. Staging.
    s.staging.clear();
    s.staging.reserve(n);
    for (const WorldBox& b : receivers)
        s.staging.push_back({{b.min[0], b.min[1], b.min[2], 0.0f}, {b.max[0], b.max[1], b.max[2], 0.0f}});
    // 5. Resources.
    if (!s.resources) {
        create_resources(s, device, n);
        if (!s.resources) stop("GPU receiver resources were initialized");
        bind_group_build(*s.resources, device);
    } else if (n > s.bounds_capacity) {
        // The buffer only grows. Going from 1,024 to 3,000 receivers allocates 4,096 entries, and
        // the old bind group would still point at the smaller buffer.
        s.bounds_capacity = next_pow2(n);
        s.resources->bounds = device.create_buffer({.label = "vsm_gpu_receiver_bounds",
                                                    .size = s.bounds_capacity * sizeof(VsmReceiverBounds),
                                                    .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst});
        bind_group_build(*s.resources, device);
    }
    VsmGpuReceiverResources& r = *s.resources;
    // 6. Slot.
    uint64_t slot_index = s.next_slot;
    if (slot_index > 1) slot_index_error(slot_index);
    // Prefers the slot after the one used last and falls back to the other; with both in flight
    // there is nowhere to copy the result.
    if (r.slots[slot_index].pending) slot_index = 1 - slot_index;
    if (r.slots[slot_index].pending) return false;
    VsmGpuReceiverSlot& slot = r.slots[slot_index];
    // 7. Parameters.
    uint8_t params[k_vsm_receiver_params_bytes] = {};
    // Byte layout: matrices at 0 to 191, then six 16-byte planes per level from 192, then the
    // counts at 480. Level 2's planes start at 192 + 2 * 96 = 384 and end just before 480.
    for (uint32_t l = 0; l < 3; ++l) {
        std::memcpy(params + 64 * l, levels[l].data(), 64);
        const Frustum f = receiver_level_frustum(levels, l);
        for (size_t p = 0; p < 6; ++p) std::memcpy(params + 192 + 96 * l + 16 * p, f.planes[p].data(), 16);
    }
    // The real count goes along because the bounds buffer may be larger than `n` and still hold
    // boxes from an earlier request.
    const uint32_t counts[4] = {uint32_t(n), 0, 0, 0};
    std::memcpy(params + 480, counts, 16);
    // 8. Record.
    queue.write_buffer(r.bounds, 0, s.staging.data(), n * sizeof(VsmReceiverBounds));
    // Queue writes take effect before the command buffer that is submitted after them, so the pass
    // sees these values. Two dispatches in one submission would both read the later data, which
    // the `map_requested` gate prevents.
    queue.write_buffer(r.params, 0, params, sizeof params);
    // Both slots share this buffer, so counts from the previous pass would otherwise still be in
    // it.
    encoder.clear_buffer(r.coverage);
    {
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass({.label = "vsm_gpu_receiver_mark"});
        pass.set_pipeline(r.pipeline);
        pass.set_bind_group(0, r.bind_group);
        // Rounds up so a partial group still runs: 1,025 receivers take 17 groups.
        pass.dispatch_workgroups(uint32_t((n + 63) / 64), 1, 1);
        pass.end();
    }
    encoder.copy_buffer_to_buffer(r.coverage, 0, slot.readback, 0, k_vsm_receiver_coverage_bytes);
    // 9. The slot's record.
    slot.sequence = s.sequence_counter;
    // Numbering starts at 1 because poll accepts only sequences above `last_accepted`, which
    // starts at 0.
    s.sequence_counter = s.sequence_counter == UINT64_MAX ? 1 : s.sequence_counter + 1;
    slot.pending = true;
    slot.request_key = request_key;
    slot.level_matrices = levels;
    slot.oracle = std::move(oracle);
    *slot.map_state = 0;
    // Leaves a note for `vsm_gpu_receiver_request_readback`. There is room for one slot only, so a
    // second dispatch before that call would lose the first slot's mapping and leave it pending.
    s.map_requested = true;
    s.map_slot = slot_index;
    s.next_slot = 1 - slot_index;
    sat_inc(s.dispatches);
    return true;
}

// Must follow the submission, since a buffer can't be used by submitted commands while a mapping
// is outstanding. The flag is cleared first, so a repeated call does nothing.
void vsm_gpu_receiver_request_readback(VsmGpuReceiver& s) {
    if (!s.map_requested) return;
    s.map_requested = false;
    if (!s.resources) return;
    if (s.map_slot > 1) slot_index_error(s.map_slot);
    VsmGpuReceiverSlot& slot = s.resources->slots[s.map_slot];
    // The callback holds its own reference to the status byte, so it can still write there if the
    // receiver is destroyed first.
    std::shared_ptr<uint8_t> cell = slot.map_state;
    slot.readback.map_async(gpu::MapMode::Read, 0, k_vsm_receiver_coverage_bytes,
                            [cell](gpu::MapAsyncStatus status, std::string_view) {
                                *cell = status == gpu::MapAsyncStatus::Success ? 1 : 2;
                            });
}

// Drains every finished slot in one call. If sequences 4 and 5 are both done, 5 is returned, while
// 4 is still checked and its slot freed.
std::optional<VsmGpuReceiverPolled> vsm_gpu_receiver_poll(VsmGpuReceiver& s, const gpu::Device& device) {
    if (!s.enabled) return std::nullopt;
    // Gives pending map callbacks a chance to run; they are what moves `map_state` away from 0.
    if (device) device.poll(gpu::PollType::Poll);
    if (!s.resources) return std::nullopt;
    bool failed = false;
    std::optional<VsmGpuReceiverPolled> best;
    for (VsmGpuReceiverSlot& slot : s.resources->slots) {
        if (!slot.pending || *slot.map_state == 0) continue;
        if (*slot.map_state == 1) {
            const void* data = slot.readback.get_const_mapped_range(0, k_vsm_receiver_coverage_bytes);
            if (!data || reinterpret_cast<uintptr_t>(data) % 4 != 0)
                stop("GPU receiver readback range is misaligned or short");
            // Copied out before `unmap`, after which the mapped pointer is no longer valid.
            std::vector<uint32_t> counts(k_vsm_cells);
            std::memcpy(counts.data(), data, k_vsm_receiver_coverage_bytes);
            std::vector<VirtualShadowPageKey> keys = vsm_receiver_demand_from_counts(counts, 0);
            slot.readback.unmap();
            sat_inc(s.readbacks);
            bool mismatch = false;
            // A match sets `validated`, which lifts the one-at-a-time rule in dispatch. A result
            // without an oracle is accepted unchecked.
            if (slot.oracle) {
                mismatch = !same_keys(keys, *slot.oracle);
                if (mismatch) {
                    sat_inc(s.failures);
                    failed = true;
                } else {
                    s.validated = true;
                }
            }
            slot.oracle.reset();
            if (!mismatch && slot.sequence > s.last_accepted && (!best || slot.sequence > best->sequence))
                best = VsmGpuReceiverPolled{std::move(keys), slot.level_matrices, slot.sequence, slot.request_key};
        } else {
            sat_inc(s.failures);
            failed = true;
        }
        slot.pending = false;
        *slot.map_state = 0;
    }
    // A failure in either slot also discards a good result from the other, and `last_accepted`
    // stays where it was.
    if (failed) {
        s.enabled = false;
        s.validated = false;
        if (const VsmLogSink& sink = log_sink())
            sink(k_vsm_log_error, "alder_shared::virtual_shadows::gpu_receiver",
                 "alder: VSM GPU receiver marking failed validation; using fixed CPU oracle");
        return std::nullopt;
    }
    if (best) s.last_accepted = best->sequence;
    return best;
}

// The poll comes first because it can change both flags copied below. `completed` is overwritten
// only when a new result arrived.
void vsm_gpu_receiver_before_select(VsmGpuReceiver& s, VsmGpuReceiverLink& link, const gpu::Device& device) {
    std::optional<VsmGpuReceiverPolled> r = vsm_gpu_receiver_poll(s, device);
    link.enabled = s.enabled;
    link.validated = s.validated;
    if (r) link.completed = VsmGpuReceiverResult{std::move(r->keys), r->request_key, r->level_matrices};
}

// Takes the job off the link so it can't be recorded twice, and drops `completed` even without a
// job, so a result serves one selection only. A job that dispatch turns down is not kept.
void vsm_gpu_receiver_after_select(VsmGpuReceiver& s, VsmGpuReceiverLink& link, const gpu::Device& device,
                                   const gpu::Queue& queue, gpu::CommandEncoder& encoder) {
    std::optional<VsmGpuReceiverJob> job = std::exchange(link.dispatch, std::nullopt);
    link.completed.reset();
    if (!job) return;
    vsm_gpu_receiver_dispatch(s, device, queue, encoder, job->level_matrices, job->receivers, job->receiver_hash,
                              std::move(job->oracle));
}

}  // namespace alder
