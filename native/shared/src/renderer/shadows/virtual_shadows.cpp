/*
 * Runs a fixed set of shadow pages as a cache: it decides which pages a frame wants, which cached
 * ones are out of date and which to render, and sends the lookup data to the GPU. vsm_select_pages
 * opens the frame, compares its inputs with those of the last call, dirties what changed and
 * gathers grants in s.pending. vsm_pages_commit_rendered later clears the dirty flags of the
 * rendered pages and uploads again. Throughout, pool.map must mirror the keys of the occupied
 * pages, and vsm_pool_recount must follow changes to them.
 */
#include "engine/renderer/shadows/virtual_shadows.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/stop.hpp"
#include "engine/renderer/core/uniform_bytes.hpp"
#include "engine/renderer/scene/records.hpp"
#include "engine/renderer/shadows/virtual_shadow_local_lights.hpp"
#include "engine/renderer/shadows/virtual_shadow_page_priority.hpp"
#include "engine/renderer/shadows/virtual_shadow_receiver_demand.hpp"

namespace alder {

namespace {

// Counters stick at the 32-bit maximum instead of wrapping to small numbers.
void sat_add(uint32_t& c, uint64_t n) {
    const uint64_t v = uint64_t(c) + n;
    c = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v);
}
void sat_inc(uint32_t& c) { sat_add(c, 1); }

[[noreturn]] void index_error(size_t len, size_t index) {
    stop("index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(index));
}

// Elements are compared as floats, so 0 equals -0 and a NaN always counts as a change.
bool same_matrices(const std::array<Mat4, 3>& a, const std::array<Mat4, 3>& b) {
    for (size_t m = 0; m < 3; ++m)
        for (size_t i = 0; i < 16; ++i)
            if (!(a[m][i] == b[m][i])) return false;
    return true;
}
bool same_matrix(const Mat4& a, const Mat4& b) {
    for (size_t i = 0; i < 16; ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

// FNV-1a over a count's 8 little-endian bytes.
uint64_t count_hash(uint64_t n) {
    uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = uint8_t(n >> (8 * i));
    return fnv1a(kFnvOffset, le, 8);
}

using uniform_bytes::put;

bool floats_equal(const uint8_t* a, const uint8_t* b, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        float x, y;
        std::memcpy(&x, a + 4 * i, 4);
        std::memcpy(&y, b + 4 * i, 4);
        if (!(x == y)) return false;
    }
    return true;
}

// Matrices compared as floats, everything else byte for byte.
bool params_equal(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // The fixed offsets below depend on this size check.
    if (a.size() != b.size() || a.size() != k_vsm_params_bytes) return false;
    if (!floats_equal(a.data(), b.data(), 48)) return false;
    // Covers the 16 bytes of header words at 192 and the 256 light entries of 16 bytes that
    // follow, ending at 4304.
    if (std::memcmp(a.data() + 192, b.data() + 192, 4112) != 0) return false;
    for (size_t j = 0; j < 5; ++j) {
        // Each of the five light slots takes 416 bytes: six face matrices in 384, then eight table
        // entries in 32.
        const size_t o = 4304 + j * 416;
        if (!floats_equal(a.data() + o, b.data() + o, 96)) return false;
        if (std::memcmp(a.data() + o + 384, b.data() + o + 384, 32) != 0) return false;
    }
    return true;
}

// The key is left in place, so the caller must also remove the page from pool.map; shift_level
// does that by rebuilding the map.
void free_page(VsmPhysicalPage& p) {
    p.last_used_frame = 0;
    p.stamp = 0;
    p.dirty = 1;
    p.occupied = 0;
}

void rebuild_map(VsmPagePool& pool) {
    pool.map.clear();
    for (size_t i = 0; i < pool.pages.size(); ++i)
        if (pool.pages[i].occupied) pool.map[pool.pages[i].key.packed()] = uint16_t(i);
}

// Owner 0 holds the directional pages; local lights use slot + 1 and are not touched. A negative
// level means all levels. Pages that are already dirty are skipped, so the statistic counts only
// fresh invalidations.
void mark_owner0(VsmPagePool& pool, int level) {
    for (VsmPhysicalPage& p : pool.pages) {
        if (!p.occupied || p.key.owner != 0 || p.dirty) continue;
        if (level >= 0 && p.key.level != level) continue;
        p.dirty = 1;
        sat_inc(pool.stats.invalidated);
    }
    vsm_pool_recount(pool);
}

// The difference of two int32_t values can overflow, so it is taken in 64 bits and then clamped.
int32_t sat_sub(int32_t a, int32_t b) {
    const int64_t v = int64_t(a) - int64_t(b);
    return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Whole-page shift of one level's owner-0 pages; pages that leave the grid are freed.
void shift_level(VsmPagePool& pool, uint8_t level, int32_t dx, int32_t dy) {
    for (VsmPhysicalPage& p : pool.pages) {
        if (!p.occupied || p.key.owner != 0 || p.key.level != level) continue;
        const int64_t x = int64_t(p.key.x) + dx, y = int64_t(p.key.y) + dy;
        // With dx = 3, a page at x = 30 would land on 33 and is freed.
        if (x < 0 || x > 31 || y < 0 || y > 31) {
            free_page(p);
            sat_inc(pool.stats.dropped);
        } else {
            // Only the key moves. The physical slot, stamp and dirty flag stay, so a clean page
            // remains usable at its new cell without a render.
            p.key = {0, uint16_t(x), uint16_t(y), level, 0};
            sat_inc(pool.stats.kept);
        }
    }
    // Keys move onto cells that other pages held a moment ago, so the map is rebuilt after the
    // whole loop rather than patched page by page.
    rebuild_map(pool);
    sat_inc(pool.stats.rebases);
    vsm_pool_recount(pool);
}

// Picks the cheapest treatment that is still correct for each level. With a snapshot from both
// calls, a pure origin move shifts the pages and other differences dirty them; without both, any
// change of matrix or stamp dirties the level. It reads the recorded inputs, so it has to run
// before they are overwritten.
void invalidate_directional(VirtualShadowState& s, const VsmSelectInputs& in) {
    VsmPagePool& pool = s.pool;
    const bool stamp_changed[3] = {s.stamps_recorded && in.stamps[0] != s.recorded_stamps[0],
                                   s.stamps_recorded && in.stamps[1] != s.recorded_stamps[1],
                                   s.stamps_recorded && in.stamps[2] != s.recorded_stamps[2]};
    if (s.recorded_snapshot && in.snapshot) {
        for (uint8_t l = 0; l < 3; ++l) {
            const VsmClipmapLevelRecord& was = s.recorded_snapshot->levels[l];
            const VsmClipmapLevelRecord& now = in.snapshot->levels[l];
            const bool comparable = was.rest == now.rest;
            // An origin that moves from 10 to 12 gives dx = -2, taking a page from x = 5 to x = 3.
            // The operands are swapped for y, where the same move gives +2.
            const int32_t dx = sat_sub(was.origin_x, now.origin_x);
            const int32_t dy = sat_sub(now.origin_y, was.origin_y);
            if (comparable && (dx != 0 || dy != 0)) {
                shift_level(pool, l, dx, dy);
            } else if (comparable) {
                // The matrix is compared only while the origin stands still, since a shifted level
                // is expected to have a new one.
                if (s.matrices_recorded && !same_matrix(in.level_matrices[l], s.recorded_matrices[l]))
                    mark_owner0(pool, l);
            } else {
                mark_owner0(pool, l);
            }
            // A shift preserves old content, so a changed stamp still has to dirty the pages that
            // were just moved.
            if (stamp_changed[l]) mark_owner0(pool, l);
        }
        return;
    }
    // Nothing was recorded to compare with, so all directional pages are treated as outdated.
    if (!s.matrices_recorded) {
        mark_owner0(pool, -1);
        return;
    }
    for (uint8_t l = 0; l < 3; ++l)
        if (!same_matrix(in.level_matrices[l], s.recorded_matrices[l]) || stamp_changed[l]) mark_owner0(pool, l);
}

// Stores the hash and matrices along with the list, which lets choose_demand recognise later that
// the list still fits and skip the work.
void cpu_recompute(VirtualShadowState& s, const VsmSelectInputs& in, std::span<const WorldBox> receivers,
                   uint64_t receiver_hash) {
    s.demand = vsm_receiver_demand_cpu(in.level_matrices, receivers);
    s.demand_hash = receiver_hash;
    s.validated_valid = true;
    s.validated_matrices = in.level_matrices;
}

// Refreshes s.demand and names the route taken in s.mode. Without receivers the demand is cleared,
// which makes the caller use s.fallback. Counts that do not suit the GPU path are handled on the
// CPU; the others use polled results once s.receiver.validated is set, and CPU lists until then.
void choose_demand(VirtualShadowState& s, const VsmSelectInputs& in, std::optional<VsmGpuReceiverResult> polled) {
    const std::span<const WorldBox> receivers = in.receivers ? *in.receivers : std::span<const WorldBox>{};
    if (receivers.empty()) {
        s.receiver_count = 0;
        s.demand.clear();
        s.demand_hash = 0;
        s.validated_valid = false;
        s.mode = "center-fallback";
        return;
    }
    const uint64_t hash = vsm_receiver_hash(receivers);
    s.receiver_count = receivers.size();
    // Evaluated at each call, so the check before the dispatch sees the matrices that a branch
    // above may just have stored.
    auto same = [&] { return s.validated_valid && same_matrices(s.validated_matrices, in.level_matrices); };
    // Both limits are inclusive: 1024 and 4096 receivers qualify, 1023 and 4097 go to the CPU.
    const bool eligible =
        s.gpu_resources && s.receiver_count >= 1024 && s.receiver_count <= 4096 && s.receiver.enabled;
    if (!eligible) {
        if (!(s.demand_hash == hash && same())) cpu_recompute(s, in, receivers, hash);
        s.mode = "fixed-cpu";
        return;
    }
    const bool trusted = s.receiver.validated;
    const char* cpu_mode = trusted ? "fixed-cpu-transition" : "fixed-cpu-validation";
    if (!s.validated_valid) {
        cpu_recompute(s, in, receivers, hash);
        s.mode = cpu_mode;
    } else if (trusted && same_matrices(s.validated_matrices, in.level_matrices) && !s.demand.empty()) {
        // A result is accepted only if it was made with the current matrices. Its receivers may be
        // older; the hash comparison then reports it as lagged.
        if (polled && same_matrices(polled->level_matrices, in.level_matrices)) {
            s.demand = std::move(polled->keys);
            s.demand_hash = polled->receiver_hash;
            s.validated_valid = true;
            s.validated_matrices = in.level_matrices;
            s.mode = s.demand_hash == hash ? "gpu-async" : "gpu-async-lagged";
        } else {
            // With no usable result the previous list stays in force, even if the receivers have
            // changed, and a job is dispatched below in that case.
            s.mode = hash == s.demand_hash ? "gpu-validated-cache" : "gpu-async-pending";
        }
    } else {
        if (hash != s.demand_hash || !same()) cpu_recompute(s, in, receivers, hash);
        s.mode = cpu_mode;
    }
    // No job is needed once a validated setup already holds a list for exactly these receivers and
    // matrices.
    if (!(s.demand_hash == hash && s.validated_valid && trusted && same())) {
        VsmGpuReceiverJob job;
        job.level_matrices = in.level_matrices;
        job.receivers.assign(receivers.begin(), receivers.end());
        job.receiver_hash = hash;
        // Before validation s.demand is the current CPU list, and it travels with the job as the
        // reference.
        if (!trusted) job.oracle = s.demand;
        s.receiver.dispatch = std::move(job);
        s.receiver.dispatches += 1;
    }
}

// Works out the pages under dynamic casters and dirties them together with those of the previous
// call, so the place a caster has just left is redrawn as well.
void forced_pages(VirtualShadowState& s, const VsmSelectInputs& in) {
    const size_t tp = !s.demand.empty() ? s.demand.size() : s.fallback.size();
    // The old list has to be taken before s.forced is replaced, because it is merged into the
    // dirty set below.
    std::vector<VirtualShadowPageKey> previous = std::move(s.forced);
    s.forced.clear();
    s.csm_fallback = false;
    if (!in.dynamic_boxes.empty()) {
        VsmForcedCandidates c = vsm_forced_candidates(in.level_matrices, in.dynamic_boxes);
        size_t flagged = 0;
        for (uint8_t f : c.flags) flagged += f;
        // Gives up on virtual pages for the frame if fewer than 128 pages are selected or if all
        // cells are flagged, which a single invalid box is enough to cause.
        s.csm_fallback = tp < 128 || flagged == k_vsm_cells;
        if (!s.csm_fallback) {
            // This call consumes the flags, so they are counted beforehand. It returns keys in
            // slot order, hence the sort by proximity afterwards.
            s.forced = page_keys_from_mask(std::move(c.flags), 0, k_vsm_grid, 0);
            page_priority_sort(s.forced, c.proximity);
        }
    }
    std::vector<VirtualShadowPageKey> touched = std::move(previous);
    touched.insert(touched.end(), s.forced.begin(), s.forced.end());
    page_keys_sort_unique(touched);
    vsm_pages_mark_dirty(s.pool, touched);
    // No directional page is acquired in a fallback frame. Dirtying them all keeps them out of the
    // table until they have been rendered again.
    if (s.csm_fallback) mark_owner0(s.pool, -1);
    // Has to be settled before the uploads, which read it to decide on the table and the parameter
    // flags.
    s.directional_live = s.gpu_resources && s.active && !s.csm_fallback;
}

// Acquires the forced pages first, in priority order and under their own pending limit, then the
// rest of the selection under the page budget. Local light grants are already in s.pending, so
// they count towards both limits.
void acquire_selection(VirtualShadowState& s, const VsmSelectInputs& in, std::span<const VirtualShadowPageKey> sel) {
    auto stamp_of = [&](const VirtualShadowPageKey& k) {
        if (k.level > 2) index_error(3, k.level);
        return in.stamps[k.level];
    };
    std::unordered_set<uint64_t> in_selection, forced;
    in_selection.reserve(sel.size());
    for (const VirtualShadowPageKey& k : sel) in_selection.insert(k.packed());
    for (const VirtualShadowPageKey& k : s.forced) {
        forced.insert(k.packed());
        // A forced page outside the selection is dirtied by forced_pages but not acquired here.
        if (!in_selection.count(k.packed())) continue;
        const std::optional<VsmPageGrant> g = vsm_page_acquire(s.pool, k, stamp_of(k));
        if (!g || !g->needs_render) continue;
        if (s.pending.size() < k_vsm_forced_pending_limit)
            s.pending.push_back(*g);
        else
            s.counters.overflow += 1;
    }
    for (const VirtualShadowPageKey& k : sel) {
        // Already handled above; a second acquire could queue the same page twice.
        if (forced.count(k.packed())) continue;
        const std::optional<VsmPageGrant> g = vsm_page_acquire(s.pool, k, stamp_of(k));
        // A page over the budget stays resident and dirty, and the dirty count makes the next
        // vsm_select_pages run this pass again.
        if (g && g->needs_render && s.pending.size() < s.page_budget) s.pending.push_back(*g);
    }
}

}  // namespace

bool page_key_order(const VirtualShadowPageKey& a, const VirtualShadowPageKey& b) {
    if (a.owner != b.owner) return a.owner < b.owner;
    if (a.level != b.level) return a.level < b.level;
    if (a.x != b.x) return a.x < b.x;
    return a.y < b.y;
}

void page_keys_sort_unique(std::vector<VirtualShadowPageKey>& keys) {
    std::sort(keys.begin(), keys.end(), page_key_order);
    // unique removes only neighbouring duplicates, so it relies on the sort above.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// Slots are numbered level * n * n + y * n + x. With n = 32, slot 1061 is level 1 with 37 left
// over, which is x = 5, y = 1.
std::vector<VirtualShadowPageKey> page_keys_from_mask(std::vector<uint8_t>&& mask, size_t first_slot, uint32_t n,
                                                      uint16_t owner) {
    if (n == 0) stop("page_keys_from_mask needs a non-zero grid size");
    std::vector<VirtualShadowPageKey> out;
    const size_t n2 = size_t(n) * n;
    for (size_t s = first_slot; s < mask.size(); ++s) {
        if (mask[s] != 1) continue;
        if (out.empty()) out.reserve(4);
        const size_t in_level = s % n2;
        out.push_back({owner, uint16_t(in_level % n), uint16_t(in_level / n), uint8_t(s / n2), 0});
    }
    // Swapping with an empty vector releases the mask's memory as well as its contents.
    std::vector<uint8_t>().swap(mask);
    return out;
}

VsmPagePool vsm_page_pool_new(uint16_t page_count) {
    VsmPagePool pool;
    pool.pages.assign(page_count, VsmPhysicalPage{});
    pool.map.reserve(page_count);
    return pool;
}

void vsm_pool_recount(VsmPagePool& pool) {
    uint32_t resident = 0, dirty = 0;
    for (const VsmPhysicalPage& p : pool.pages) {
        if (!p.occupied) continue;
        ++resident;
        if (p.dirty) ++dirty;
    }
    pool.resident = uint16_t(std::min<uint32_t>(resident, 0xFFFF));
    pool.dirty = uint16_t(std::min<uint32_t>(dirty, 0xFFFF));
}

// Returns the page that holds the key, or else assigns one: the first free page, then the least
// recently used page not yet used this frame. If all pages were used this frame the request is
// denied with nullopt. Each success marks the page as used in pool.frame.
std::optional<VsmPageGrant> vsm_page_acquire(VsmPagePool& pool, const VirtualShadowPageKey& key, uint64_t stamp) {
    sat_inc(pool.stats.lookups);
    if (const auto it = pool.map.find(key.packed()); it != pool.map.end()) {
        sat_inc(pool.stats.hits);
        if (it->second >= pool.pages.size()) index_error(pool.pages.size(), it->second);
        VsmPhysicalPage& p = pool.pages[it->second];
        p.last_used_frame = pool.frame;
        // The stored stamp is left alone because it describes what the page still contains; the
        // commit replaces it after the render.
        if (p.stamp != stamp && !p.dirty) {
            p.dirty = 1;
            sat_inc(pool.stats.invalidated);
            vsm_pool_recount(pool);
        }
        // A page that was dirty before this call also asks for a render, so work postponed in one
        // frame is offered again in the next.
        return VsmPageGrant{std::nullopt, key, it->second, p.dirty != 0};
    }
    sat_inc(pool.stats.misses);
    std::optional<size_t> victim;
    for (size_t i = 0; i < pool.pages.size() && !victim; ++i)
        if (!pool.pages[i].occupied) victim = i;
    if (!victim) {
        for (size_t i = 0; i < pool.pages.size(); ++i) {
            const VsmPhysicalPage& p = pool.pages[i];
            // Pages used this frame may already be in a grant and must not be taken. With frame 9
            // and last uses 9, 4, 4, the page at index 1 is chosen, since ties go to the lowest
            // index.
            if (p.last_used_frame >= pool.frame) continue;
            if (!victim || p.last_used_frame < pool.pages[*victim].last_used_frame) victim = i;
        }
    }
    if (!victim) {
        sat_inc(pool.stats.denied);
        return std::nullopt;
    }
    VsmPhysicalPage& p = pool.pages[*victim];
    VsmPageGrant g{std::nullopt, key, uint16_t(*victim), true};
    if (p.occupied) {
        // Must come before p is overwritten, as the old key is read from it.
        pool.map.erase(p.key.packed());
        sat_inc(pool.stats.evictions);
        g.previous = p.key;
    }
    // The page starts dirty, so its table entry stays 0 until the commit.
    p = {pool.frame, 0, stamp, 1, key, 1};
    pool.map[key.packed()] = uint16_t(*victim);
    vsm_pool_recount(pool);
    return g;
}

void vsm_pages_mark_dirty(VsmPagePool& pool, std::span<const VirtualShadowPageKey> keys) {
    for (const VirtualShadowPageKey& k : keys) {
        const auto it = pool.map.find(k.packed());
        // Keys without a resident page are ignored; such a page starts dirty anyway when it is
        // acquired.
        if (it == pool.map.end()) continue;
        VsmPhysicalPage& p = pool.pages.at(it->second);
        if (p.dirty) continue;
        p.dirty = 1;
        sat_inc(pool.stats.invalidated);
    }
    vsm_pool_recount(pool);
}

// Packs the page index plus 1 into the low 16 bits and the capped age plus 1 above them, so 0 is
// free to mean no usable page. Page 4, rendered two frames ago, gives 5 | 3 << 16 = 0x30005.
uint32_t vsm_page_table_entry(const VsmPagePool& pool, const VirtualShadowPageKey& key) {
    if (pool.map.empty()) return 0;
    const auto it = pool.map.find(key.packed());
    if (it == pool.map.end()) return 0;
    const VsmPhysicalPage& p = pool.pages.at(it->second);
    if (p.dirty || p.rendered_frame == 0) return 0;
    const uint64_t age = pool.frame > p.rendered_frame ? pool.frame - p.rendered_frame : 0;
    return (uint32_t(it->second) + 1) | (uint32_t(std::min<uint64_t>(age, 7)) + 1) << 16;
}

uint32_t vsm_pages_invalidate_all(VsmPagePool& pool) {
    uint32_t n = 0;
    for (VsmPhysicalPage& p : pool.pages) {
        if (!p.occupied || p.dirty) continue;
        p.dirty = 1;
        sat_inc(pool.stats.invalidated);
        ++n;
    }
    vsm_pool_recount(pool);
    return n;
}

// Reads the state without counting a lookup or refreshing last_used_frame, unlike
// vsm_page_acquire.
VsmPageLookup vsm_page_lookup(const VsmPagePool& pool, const VirtualShadowPageKey& key) {
    const auto it = pool.map.find(key.packed());
    if (it == pool.map.end()) return {};
    const VsmPhysicalPage& p = pool.pages.at(it->second);
    return {uint8_t(p.dirty ? 1 : 0), p.stamp};
}

float local_vsm_spot_ratio(const ShadowLocalLight& l) {
    float v;
    std::memcpy(&v, l.data + 12, 4);
    return v;
}

VirtualShadowState virtual_shadow_state_new(bool active, uint16_t physical_pages, uint16_t page_budget) {
    VirtualShadowState s;
    s.active = active;
    s.pool = vsm_page_pool_new(physical_pages);
    // At least one page per frame is allowed, so a budget of 0 cannot stall rendering completely.
    s.page_budget = std::max<uint16_t>(page_budget, 1);
    s.mode = "disabled";
    return s;
}

std::vector<uint32_t> vsm_page_table_words(const VirtualShadowState& s) {
    std::vector<uint32_t> words(k_vsm_cells, 0);
    for (const auto& [packed, index] : s.pool.map) {
        const VsmPhysicalPage& p = s.pool.pages.at(index);
        if (p.key.owner != 0 || p.key.level > 2 || p.key.x > 31 || p.key.y > 31) continue;
        words[page_cell(p.key)] = vsm_page_table_entry(s.pool, p.key);
    }
    for (const VirtualShadowPageKey& k : s.forced) {
        if (k.owner != 0 || k.x >= 32 || k.y >= 32 || k.level >= 3) continue;
        uint32_t& w = words[page_cell(k)];
        // Forced pages carry 8, the highest age field an ordinary entry can reach, whatever their
        // real age. Entries of 0 stay unusable.
        if (w != 0) w = (w & 0xFFFFu) | (8u << 16);
    }
    return words;
}

void vsm_page_table_upload(VirtualShadowState& s, const gpu::Queue& queue) {
    if (!s.directional_live) return;
    std::vector<uint32_t> words = vsm_page_table_words(s);
    // Ages are part of the words, so the table can differ even when no page was rendered.
    if (s.last_table && *s.last_table == words) return;
    if (s.page_table_texture) {
        std::vector<uint8_t> staging(24576, 0);
        // Each row of 32 words takes 128 bytes and is padded to the 256-byte stride passed to
        // write_texture; 96 rows make up the 24576 bytes.
        for (uint32_t row = 0; row < 96; ++row) std::memcpy(staging.data() + row * 256, words.data() + row * 32, 128);
        queue.write_texture({.texture = s.page_table_texture}, staging.data(), staging.size(),
                            {.offset = 0, .bytes_per_row = 256, .rows_per_image = 32}, {32, 32, 3});
    }
    s.table_uploads += 1;
    s.last_table = std::move(words);
}

std::vector<uint8_t> vsm_params_block(const VirtualShadowState& s) {
    std::vector<uint8_t> b(k_vsm_params_bytes, 0);
    const Mat4 id = mat4_identity();
    for (size_t i = 0; i < 3; ++i) put(b, 64 * i, s.matrices_recorded ? s.recorded_matrices[i].data() : id.data(), 64);
    // The first word combines two flags: 1 for live directional pages and 2 for present local
    // lights, so both together give 3.
    const uint32_t words[4] = {(s.local_lights.empty() ? 0u : 2u) + (s.directional_live ? 1u : 0u), 32, 128, 2};
    put(b, 192, words, 16);
    // All five slots start with identity matrices, which the slots without a light keep.
    for (size_t j = 0; j < 5; ++j)
        for (size_t f = 0; f < 6; ++f) put(b, 4304 + j * 416 + f * 64, id.data(), 64);
    if (s.local_lights.size() > k_vsm_max_local_lights) index_error(k_vsm_max_local_lights, s.local_lights.size() - 1);
    for (size_t j = 0; j < s.local_lights.size(); ++j) {
        const LocalVsmLight& l = s.local_lights[j];
        const bool spot = (l.light.kind & 1u) != 0;
        const uint32_t faces = local_vsm_face_count(l.light);
        uint32_t entries[8] = {};
        // One face without a usable page rules out the whole light: its entry then holds 1 instead
        // of j + 2, so 2 is the lowest value for a complete light.
        bool all = true;
        for (uint32_t f = 0; f < faces; ++f) {
            entries[f] = vsm_page_table_entry(s.pool, local_face_key(local_vsm_slot(l.light), f));
            if (entries[f] == 0) all = false;
        }
        uint32_t meta[4] = {all ? uint32_t(j + 2) : 1u, spot ? 1u : 0u, 0, 0};
        if (spot) std::memcpy(&meta[2], l.light.data + 12, 4);
        if (l.compact_index >= 256) index_error(256, l.compact_index);
        // Entries are placed by the light's compact index, not by its slot j: index 3 lies at 208
        // + 48 = 256.
        put(b, 208 + size_t(l.compact_index) * 16, meta, 16);
        const size_t o = 4304 + j * 416;
        for (size_t f = 0; f < 6; ++f) put(b, o + f * 64, l.face_vps[f].data(), 64);
        put(b, o + 384, entries, 32);
    }
    return b;
}

void vsm_params_upload(VirtualShadowState& s, const gpu::Queue& queue) {
    std::vector<uint8_t> block = vsm_params_block(s);
    // Skips the write if nothing changed; the first call has no earlier block and always goes
    // through.
    if (s.last_params && params_equal(*s.last_params, block)) return;
    if (s.params_buffer) {
        queue.write_buffer(s.params_buffer, 0, block.data(), block.size());
    }
    s.params_uploads += 1;
    s.last_params = std::move(block);
}

// Records finished renders and publishes the result. It stamps pages with pool.frame, which
// vsm_select_pages sets, so it belongs after the selection of the same frame.
void vsm_pages_commit_rendered(VirtualShadowState& s, const gpu::Queue& queue,
                               std::span<const VsmRenderedPage> pages) {
    VsmPagePool& pool = s.pool;
    for (const VsmRenderedPage& r : pages) {
        const auto it = pool.map.find(r.key.packed());
        // The page may have been evicted or shifted since it was granted, in which case the result
        // is dropped.
        if (it == pool.map.end()) continue;
        VsmPhysicalPage& p = pool.pages.at(it->second);
        if (!p.occupied || !(p.key == r.key)) continue;
        p.rendered_frame = pool.frame;
        // Keeps the stamp the page was rendered with, so a later acquire with another stamp
        // dirties it again.
        p.stamp = r.stamp;
        p.dirty = 0;
        sat_inc(pool.stats.rendered);
        if (is_local_face_key(r.key)) {
            if (r.key.owner > 256) index_error(257, r.key.owner);
            // Undoes the slot + 1 of local_face_key to find the light's statistics.
            sat_inc(s.light_stats.at(size_t(r.key.owner - 1)).rendered);
        }
    }
    // Keeps table uploads going while the stored ages still grow: a commit at frame 20 extends
    // them to frame 27, where the age reaches its cap of 7. The sum saturates near the counter's
    // maximum.
    if (!pages.empty())
        s.settle_window =
            std::max(s.settle_window, s.frame_counter > UINT64_MAX - 7 ? UINT64_MAX : s.frame_counter + 7);
    vsm_pool_recount(pool);
    vsm_page_table_upload(s, queue);
    vsm_params_upload(s, queue);
}

// The count goes in first and the raw float bits follow, so the order of the boxes and the sign of
// a zero both alter the hash.
uint64_t vsm_receiver_hash(std::span<const WorldBox> receivers) {
    uint64_t h = count_hash(receivers.size());
    for (const WorldBox& b : receivers) {
        const float v[6] = {b.min[0], b.min[1], b.min[2], b.max[0], b.max[1], b.max[2]};
        for (float f : v) {
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            const uint8_t le[4] = {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)};
            h = fnv1a(h, le, 4);
        }
    }
    return h;
}

uint64_t vsm_selection_hash(std::span<const VirtualShadowPageKey> keys) {
    uint64_t h = count_hash(keys.size());
    for (const VirtualShadowPageKey& k : keys) {
        const uint8_t b[7] = {uint8_t(k.owner), uint8_t(k.owner >> 8), k.level, uint8_t(k.x), uint8_t(k.x >> 8),
                              uint8_t(k.y), uint8_t(k.y >> 8)};
        h = fnv1a(h, b, 7);
    }
    return h;
}

// Runs the frame's selection; its steps depend on their order. Invalidation needs the inputs of
// the last call, forced pages need the new demand, and the acquisition pass relies on the dirty
// count left by the steps before it.
void vsm_select_pages(VirtualShadowState& s, const gpu::Queue& queue, const VsmSelectInputs& in) {
    // 1. Frame start.
    s.frame_counter = s.frame_counter == UINT64_MAX ? 1 : s.frame_counter + 1;
    // The counter wraps to 1 rather than 0, because a rendered_frame of 0 means the page has never
    // been rendered.
    s.pool.frame = s.frame_counter;
    s.pool.stats = {};
    s.pending.clear();
    if (!s.active) return;
    s.light_stats.fill(LocalVsmLightStats{});
    s.counters = {};
    // 2-4. Change detection, invalidation and the record of this call.
    const bool matrices_unchanged = s.matrices_recorded && same_matrices(s.recorded_matrices, in.level_matrices);
    const bool stamps_unchanged = s.stamps_recorded && s.recorded_stamps == in.stamps;
    // Has to precede the assignments below, which replace the recorded inputs it compares against.
    if (!(matrices_unchanged && stamps_unchanged)) invalidate_directional(s, in);
    s.recorded_matrices = in.level_matrices;
    s.matrices_recorded = true;
    s.recorded_snapshot = in.snapshot;
    s.recorded_stamps = in.stamps;
    s.stamps_recorded = true;
    // 5-6. Demand.
    std::optional<VsmGpuReceiverResult> polled;
    // Taking the result out ensures it is considered once only, even if choose_demand does not use
    // it.
    if (s.gpu_resources) polled = std::exchange(s.receiver.completed, std::nullopt);
    choose_demand(s, in, std::move(polled));
    // 7. Forced pages.
    forced_pages(s, in);
    // 8. Local lights first; they count against the budget.
    s.local_lights.assign(in.local_lights.begin(), in.local_lights.end());
    // Running first also marks these pages as used this frame, so the directional pass cannot
    // evict them.
    vsm_local_faces_grant(s);
    // 9. The selection.
    const std::vector<VirtualShadowPageKey>& sel = !s.demand.empty() ? s.demand : s.fallback;
    s.selection_count = sel.size();
    s.demand_driven = !s.demand.empty();
    const uint64_t sel_hash = vsm_selection_hash(sel);
    // 10. Whole-frame CSM fallback.
    if (s.csm_fallback) {
        // Local lights still need their parameters in a fallback frame. The directional table is
        // left out, as directional_live is false.
        vsm_pool_recount(s.pool);
        vsm_params_upload(s, queue);
        return;
    }
    // 11. Acquisition pass.
    if (!matrices_unchanged || !stamps_unchanged || !s.selection_hash_stored || sel_hash != s.selection_hash ||
        s.pool.dirty > 0) {
        // Remembering the hash lets later frames with the same inputs and no dirty page skip this
        // pass.
        s.selection_hash = sel_hash;
        s.selection_hash_stored = true;
        acquire_selection(s, in, sel);
        vsm_pool_recount(s.pool);
        vsm_page_table_upload(s, queue);
        vsm_params_upload(s, queue);
        return;
    }
    // 12. Steady state.
    uint64_t resident0 = 0;
    // Nothing is acquired in a steady frame, so the statistics are derived from the resident
    // directional pages: 200 selected and 180 resident count as 180 hits and 20 misses, which are
    // also booked as denied.
    for (const VsmPhysicalPage& p : s.pool.pages)
        if (p.occupied && p.key.owner == 0) ++resident0;
    const uint64_t n = s.selection_count, hit = std::min(resident0, n);
    sat_add(s.pool.stats.lookups, n);
    sat_add(s.pool.stats.hits, hit);
    sat_add(s.pool.stats.misses, n - hit);
    sat_add(s.pool.stats.denied, n - hit);
    // After the settle window the ages have reached their cap, so the table no longer needs
    // refreshing.
    if (s.frame_counter <= s.settle_window) vsm_page_table_upload(s, queue);
    vsm_pool_recount(s.pool);
    vsm_params_upload(s, queue);
}

}  // namespace alder
