// Virtual shadow maps: page keys, the physical page pool with its least-recently-used map, the
// page-table words and the two per-frame uploads, and the once-per-frame page selection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/renderer/core/matrix_bounds.hpp"
#include "engine/renderer/scene/queries.hpp"
#include "engine/renderer/shadows/casters.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

inline constexpr uint32_t k_vsm_grid = 32;
inline constexpr uint32_t k_vsm_level_cells = 1024;
inline constexpr uint32_t k_vsm_cells = 3072;
inline constexpr uint32_t k_vsm_interior_texels = 128;
inline constexpr uint32_t k_vsm_border_texels = 2;
inline constexpr size_t k_vsm_params_bytes = 6384;
inline constexpr size_t k_vsm_max_local_lights = 5;
inline constexpr size_t k_vsm_forced_pending_limit = 4;

// owner 0 is the sun; owner n >= 1 is the local light of point-light slot n - 1. level is the
// clip level (0..2) or the cube face (0..5).
struct VirtualShadowPageKey {
    uint16_t owner = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    uint8_t level = 0;
    uint8_t pad = 0;
    bool operator==(const VirtualShadowPageKey&) const = default;
    uint64_t packed() const {
        return uint64_t(owner) | uint64_t(x) << 16 | uint64_t(y) << 32 | uint64_t(level) << 48;
    }
};
static_assert(sizeof(VirtualShadowPageKey) == 8);

// Owner, then level, then x, then y.
bool page_key_order(const VirtualShadowPageKey& a, const VirtualShadowPageKey& b);
// Sorted by page_key_order with duplicates removed.
void page_keys_sort_unique(std::vector<VirtualShadowPageKey>& keys);
// Keys of the slots whose byte is exactly 1 (slot = level x n^2 + y x n + x), in slot order.
// The mask is released.
std::vector<VirtualShadowPageKey> page_keys_from_mask(std::vector<uint8_t>&& mask, size_t first_slot, uint32_t n,
                                                      uint16_t owner);
inline uint32_t page_cell(const VirtualShadowPageKey& k) {
    return uint32_t(k.level) * k_vsm_level_cells + uint32_t(k.y) * k_vsm_grid + k.x;
}

struct VsmPageGrant {
    std::optional<VirtualShadowPageKey> previous;
    VirtualShadowPageKey key{};
    uint16_t physical_index = 0;
    bool needs_render = false;
};
using PendingShadowPage = VsmPageGrant;

struct VsmPhysicalPage {
    uint64_t last_used_frame = 0;
    uint64_t rendered_frame = 0;
    uint64_t stamp = 0;
    uint16_t occupied = 0;
    VirtualShadowPageKey key{};
    uint8_t dirty = 0;
};

struct VsmPoolStats {
    uint32_t lookups = 0;
    uint32_t hits = 0;
    uint32_t misses = 0;
    uint32_t evictions = 0;
    uint32_t denied = 0;
    uint32_t rendered = 0;
    uint32_t invalidated = 0;
    uint32_t rebases = 0;
    uint32_t kept = 0;
    uint32_t dropped = 0;
};

struct VsmPagePool {
    std::vector<VsmPhysicalPage> pages;
    std::unordered_map<uint64_t, uint16_t> map;  // packed key -> page index, occupied pages only
    uint64_t frame = 0;
    VsmPoolStats stats;
    uint16_t resident = 0;
    uint16_t dirty = 0;
};

VsmPagePool vsm_page_pool_new(uint16_t page_count);
std::optional<VsmPageGrant> vsm_page_acquire(VsmPagePool& pool, const VirtualShadowPageKey& key, uint64_t stamp);
void vsm_pages_mark_dirty(VsmPagePool& pool, std::span<const VirtualShadowPageKey> keys);
void vsm_pool_recount(VsmPagePool& pool);
// Marks every resident clean page dirty; returns how many.
uint32_t vsm_pages_invalidate_all(VsmPagePool& pool);
// 0, or (physical index + 1) | (min(age, 7) + 1) << 16 for a clean rendered page.
uint32_t vsm_page_table_entry(const VsmPagePool& pool, const VirtualShadowPageKey& key);
// state 0 resident and clean, 1 resident and dirty, 2 absent (stamp 0).
struct VsmPageLookup {
    uint8_t state = 2;
    uint64_t stamp = 0;
};
VsmPageLookup vsm_page_lookup(const VsmPagePool& pool, const VirtualShadowPageKey& key);

// A local light with virtual shadow faces this frame.
struct LocalVsmLight {
    ShadowLocalLight light;
    std::array<Mat4, 6> face_vps{};
    std::array<uint64_t, 6> face_stamps{};
    uint16_t compact_index = 0;  // index in the frame's compacted point-light list
};
inline uint32_t local_vsm_face_count(const ShadowLocalLight& l) { return (l.kind & 1u) ? 1u : 6u; }
inline uint16_t local_vsm_slot(const ShadowLocalLight& l) { return l.light_index; }
float local_vsm_spot_ratio(const ShadowLocalLight& l);  // bits at bytes 16..19

struct LocalVsmLightStats {
    uint32_t requested = 0;
    uint32_t hits = 0;
    uint32_t misses = 0;
    uint32_t denied = 0;
    uint32_t stale = 0;
    uint32_t rendered = 0;
};

struct VsmLocalLightCounts {
    uint16_t considered = 0, visible = 0, selected = 0, culled = 0, over_budget = 0;
};

struct VsmPageCounters {
    uint64_t forced_jobs = 0;
    uint64_t forced_casters = 0;
    uint64_t overflow = 0;  // forced pages not queued or skipped for the caster budget
    uint64_t skinned = 0;
    uint64_t cutout = 0;
};

// The clipmap snapshot of a frame: per level the integer page origin and the other 56 bytes of
// the level matrix.
struct VsmClipmapLevelRecord {
    int32_t origin_x = 0;
    int32_t origin_y = 0;
    std::array<uint8_t, 56> rest{};
};
struct VsmClipmapSnapshot {
    std::array<VsmClipmapLevelRecord, 3> levels{};
};

// A finished GPU receiver-marking result.
struct VsmGpuReceiverResult {
    std::vector<VirtualShadowPageKey> keys;
    uint64_t receiver_hash = 0;
    std::array<Mat4, 3> level_matrices{};
};
// A marking job asked of the GPU receiver.
struct VsmGpuReceiverJob {
    std::array<Mat4, 3> level_matrices{};
    std::vector<WorldBox> receivers;
    uint64_t receiver_hash = 0;
    std::optional<std::vector<VirtualShadowPageKey>> oracle;
};
// The selection's view of the GPU receiver: results arrive in `completed`; `dispatch` is the
// newest job asked for and not yet taken by the GPU side.
struct VsmGpuReceiverLink {
    bool enabled = false;
    bool validated = false;
    std::optional<VsmGpuReceiverResult> completed;
    std::optional<VsmGpuReceiverJob> dispatch;
    uint64_t dispatches = 0;
};

struct VirtualShadowState {
    bool active = false;
    bool gpu_resources = false;
    VsmPagePool pool;
    uint64_t page_budget = 1;
    uint64_t frame_counter = 0;
    uint64_t settle_window = 0;
    // Previous call.
    bool matrices_recorded = false;
    std::array<Mat4, 3> recorded_matrices{};
    std::optional<VsmClipmapSnapshot> recorded_snapshot;
    bool stamps_recorded = false;
    std::array<uint64_t, 3> recorded_stamps{};
    // Demand.
    std::vector<VirtualShadowPageKey> demand;
    uint64_t demand_hash = 0;
    bool validated_valid = false;
    std::array<Mat4, 3> validated_matrices{};
    std::vector<VirtualShadowPageKey> fallback;
    uint64_t receiver_count = 0;
    uint64_t selection_count = 0;
    uint64_t selection_hash = 0;
    bool selection_hash_stored = false;
    bool demand_driven = false;
    // This frame.
    std::vector<VirtualShadowPageKey> forced;
    std::vector<PendingShadowPage> pending;
    std::vector<LocalVsmLight> local_lights;
    std::array<LocalVsmLightStats, 256> light_stats{};
    VsmPageCounters counters;
    std::string mode = "disabled";
    bool directional_live = false;
    bool csm_fallback = false;
    VsmGpuReceiverLink receiver;
    // Uploads.
    std::optional<std::vector<uint32_t>> last_table;
    std::optional<std::vector<uint8_t>> last_params;
    uint64_t table_uploads = 0;
    uint64_t params_uploads = 0;
    gpu::Texture page_table_texture;
    gpu::Buffer params_buffer;
};

VirtualShadowState virtual_shadow_state_new(bool active, uint16_t physical_pages, uint16_t page_budget);

// The 3,072 page-table words (level x 1024 + y x 32 + x) of the live directional pages.
std::vector<uint32_t> vsm_page_table_words(const VirtualShadowState& s);
// The 6,384-byte sampling parameter block.
std::vector<uint8_t> vsm_params_block(const VirtualShadowState& s);
void vsm_page_table_upload(VirtualShadowState& s, const gpu::Queue& queue);
void vsm_params_upload(VirtualShadowState& s, const gpu::Queue& queue);

struct VsmRenderedPage {
    VirtualShadowPageKey key{};
    uint64_t stamp = 0;
};
void vsm_pages_commit_rendered(VirtualShadowState& s, const gpu::Queue& queue,
                               std::span<const VsmRenderedPage> pages);

uint64_t vsm_receiver_hash(std::span<const WorldBox> receivers);
uint64_t vsm_selection_hash(std::span<const VirtualShadowPageKey> keys);

struct VsmSelectInputs {
    std::array<Mat4, 3> level_matrices{};
    std::optional<VsmClipmapSnapshot> snapshot;
    std::array<uint64_t, 3> stamps{};
    std::optional<std::span<const WorldBox>> receivers;
    std::span<const WorldBox> dynamic_boxes;
    std::span<const LocalVsmLight> local_lights;
};
void vsm_select_pages(VirtualShadowState& s, const gpu::Queue& queue, const VsmSelectInputs& in);

}  // namespace alder
