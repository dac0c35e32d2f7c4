/*
 * Keeps mesh pages in a fixed set of equal slots and passes each change of residency on to the GPU
 * through a writer. An upload finds the group's missing pages, checks the supplied bytes and the
 * frame's budgets, picks slots and installs page by page. For a resident page three records must
 * agree: the mesh's residency entry, the slot's occupant and the page-table entry. The use clock
 * orders pages by age, while claims and protect_until hold back eviction by requests that are not
 * stronger.
 */
#include "engine/virtual_geometry/pool.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "base/stop.hpp"
#include "platform/hash/sha256.hpp"

namespace alder {
namespace {

using Error = VirtualGeometryPoolError;
using Kind = VirtualGeometryPoolError::Kind;

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
// Counted inclusively: a page claimed in frame 100 gets protect_until 116 and is still protected
// in frame 116.
constexpr uint64_t kProtectFrames = 16;

// Compares against the room left, because a + b itself could wrap. A sum past the limit stays at
// the limit, so a budget test never sees a small wrapped value.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
uint32_t add_sat32(uint32_t a, uint32_t b) { return a > kU32Max - b ? kU32Max : a + b; }

uint64_t tick(VirtualGeometryPool& pool) { return pool.use_clock = add_sat(pool.use_clock, 1); }

// A higher level wins, and at equal levels the lower order wins. Against level 2, order 7, a claim
// of level 2, order 5 is stronger; an equal claim is not, so it cannot push out a protected page.
bool stronger(const VirtualClaim& c, uint32_t level, uint32_t order) {
    return c.level > level || (c.level == level && c.order < order);
}

class GpuWriter final : public VirtualPoolWriter {
public:
    GpuWriter(gpu::Queue q, gpu::Buffer table, gpu::Buffer pool)
        : queue_(std::move(q)), table_(std::move(table)), pool_(std::move(pool)) {}
    void write_page_table(uint64_t offset, std::span<const uint8_t> bytes) override {
        queue_.write_buffer(table_, offset, bytes.data(), bytes.size());
    }
    void write_page_pool(uint64_t offset, std::span<const uint8_t> bytes) override {
        queue_.write_buffer(pool_, offset, bytes.data(), bytes.size());
    }

private:
    gpu::Queue queue_;
    gpu::Buffer table_, pool_;
};

// Changes the CPU mirror and the GPU copy together. The byte offset is the index times the 16-byte
// entry, so entry 5 is written at offset 80.
void write_entry(VirtualGeometryPool& pool, VirtualPoolWriter& writer, uint64_t index,
                 const GpuVirtualPageTableEntry& e) {
    if (index >= pool.page_table.size())
        stop("virtual page-table entry " + std::to_string(index) + " is outside the page table");
    pool.page_table[index] = e;
    writer.write_page_table(index * sizeof(e), std::span(reinterpret_cast<const uint8_t*>(&e), sizeof(e)));
}

const VirtualPageRecord& page_record(const VirtualArchive& a, uint32_t page) {
    if (page >= a.pages.size()) stop("virtual page " + std::to_string(page) + " is outside its page table");
    return a.pages[page];
}

// The group's page set without its resident pages; a page past the residency vector is a broken
// invariant (the vector is sized to the archive's page table).
std::vector<uint32_t> missing_of(const VirtualMeshSlot& m, const VirtualClusterGroup& g) {
    std::vector<uint32_t> missing;
    for (uint32_t p : g.pages) {
        if (p >= m.pages.size()) stop("virtual cluster page " + std::to_string(p) + " is outside its mesh's pages");
        if (!m.pages[p].resident) missing.push_back(p);
    }
    return missing;
}

// Callers dereference virtual_cluster_group without a test of their own, so the cluster's range is
// checked here first.
VgExpected<VirtualMeshSlot*> resolve_with_cluster(VirtualGeometryPool& pool, VirtualMeshId id, uint32_t cluster) {
    auto m = vg_resolve(pool, id);
    if (!m) return m;
    if (cluster >= (*m)->archive->clusters.size()) return Error::wrap(VirtualResidencyError::cluster_missing(cluster));
    return m;
}

}  // namespace

std::unique_ptr<VirtualPoolWriter> virtual_pool_gpu_writer(gpu::Queue queue, gpu::Buffer page_table,
                                                           gpu::Buffer page_pool) {
    return std::make_unique<GpuWriter>(std::move(queue), std::move(page_table), std::move(page_pool));
}

std::array<uint8_t, 32> vg_sha256(std::span<const uint8_t> bytes) { return hash::sha256(bytes); }

VgExpected<VirtualGeometryPool> vg_pool_create(const VirtualPoolConfig& c) {
    // The product is taken in 64 bits so that it cannot wrap: 512 slots of 65536 bytes give 32
    // MiB, and exactly 2^32 bytes still passes.
    if (c.slot_count == 0 || c.page_stride == 0 || c.page_stride % 4 != 0 ||
        uint64_t(c.slot_count) * c.page_stride > (uint64_t(1) << 32))
        return Error::make(Kind::InvalidConfig);
    VirtualGeometryPool pool;
    pool.slots.resize(c.slot_count);
    pool.page_stride = c.page_stride;
    pool.p1 = c.page_stride;  // the selection shaders address pages with it
    pool.p2 = c.slot_count;
    pool.frame_page_budget = c.frame_page_budget;
    pool.frame_byte_budget = c.frame_byte_budget;
    pool.frame_eviction_budget = c.frame_eviction_budget;
    pool.page_table_capacity = c.page_table_capacity;
    pool.cluster_capacity = c.cluster_capacity;
    return pool;
}

VgExpected<VirtualMeshId> vg_add_mesh(VirtualGeometryPool& pool, std::shared_ptr<const VirtualArchive> archive) {
    if (!archive) stop("a virtual mesh needs an archive");
    size_t index = 0;
    while (index < pool.meshes.size() && pool.meshes[index].state != VirtualMeshState::Vacant) ++index;
    if (index >= kVirtualMeshIndexMask) return Error::make(Kind::MeshTableFull);
    // The new range starts at the end of the table even when a vacant mesh slot is reused, so no
    // other mesh's base moves.
    const uint64_t base = pool.page_table.size();
    // A capacity of 0 means no configured limit, which leaves 2^32 entries.
    const uint64_t table_limit = pool.page_table_capacity ? pool.page_table_capacity : uint64_t(kU32Max) + 1;
    if (base + archive->pages.size() > table_limit) return Error::make(Kind::PageTableFull);
    if (index == pool.meshes.size()) {
        pool.meshes.emplace_back();
        pool.bindings.emplace_back();
    }
    VirtualMeshSlot& m = pool.meshes[index];
    m.state = VirtualMeshState::Live;
    m.pages.assign(archive->pages.size(), {});
    m.page_table_base = uint32_t(base);
    m.archive = std::move(archive);
    // The archive pointer was moved from above, so the count comes from m.pages. Only the CPU
    // mirror grows; nothing is written to the GPU here.
    pool.page_table.resize(base + m.pages.size());
    pool.bindings[index] = {};
    return virtual_mesh_id(uint32_t(index), m.generation);
}

VgExpected<VirtualMeshSlot*> vg_resolve(VirtualGeometryPool& pool, VirtualMeshId id) {
    return virtual_resolve_mesh(pool.meshes, id);
}

std::optional<Error> vg_touch_pages(VirtualGeometryPool& pool, VirtualMeshId id, std::span<const uint32_t> pages) {
    // One stamp serves the whole call: pages touched together tie on age, and vg_choose_slots then
    // falls back to the slot number.
    const uint64_t now = tick(pool);
    auto m = vg_resolve(pool, id);
    if (!m) return m.error();
    for (uint32_t p : pages) {
        if (p >= (*m)->pages.size()) continue;
        VirtualPageResidency& r = (*m)->pages[p];
        r.last_use = now;
        // The slot's copy of the stamp is the one vg_choose_slots compares, so it has to follow
        // the residency entry.
        if (r.resident) pool.slots.at(r.slot).last_use = now;
    }
    return std::nullopt;
}

VgExpected<std::vector<uint32_t>> vg_missing_group_pages(VirtualGeometryPool& pool, VirtualMeshId id,
                                                         uint32_t cluster) {
    auto m = resolve_with_cluster(pool, id, cluster);
    if (!m) return m.error();
    return missing_of(**m, *virtual_cluster_group(*(*m)->archive, cluster));
}

// Copies the group's non-resident pages out of the archive's memory, in the form
// vg_upload_cluster_group takes as supplied. One page without bytes fails the whole read.
VgExpected<VirtualPageMap> vg_read_group_pages(VirtualGeometryPool& pool, VirtualMeshId id, uint32_t cluster) {
    auto missing = vg_missing_group_pages(pool, id, cluster);
    if (!missing) return missing.error();
    auto m = vg_resolve(pool, id);
    if (!m) return m.error();
    VirtualPageMap out;
    for (uint32_t p : *missing) {
        const auto bytes = (*m)->archive->page_bytes(p);
        if (!bytes) return Error::make(Kind::NoSuchPage, {id, p});
        out.emplace(p, std::vector<uint8_t>(bytes->begin(), bytes->end()));
    }
    return out;
}

uint64_t vg_resident_bytes(const VirtualGeometryPool& pool) {
    uint64_t n = 0;
    // Counts whole slots, not page sizes: three occupied slots of 65536 bytes give 196608, however
    // small their pages are.
    for (const PhysicalPageSlot& s : pool.slots) n += s.occupant && !s.withheld;
    return n * pool.page_stride;
}

uint64_t vg_page_bytes_sum(const VirtualArchive& a, std::span<const uint32_t> pages) {
    uint64_t sum = 0;
    // Recorded sizes, not slot strides; a page listed twice counts twice.
    for (uint32_t p : pages) sum += page_record(a, p).size;
    return sum;
}

VgExpected<std::vector<uint32_t>> vg_choose_slots(const VirtualGeometryPool& pool, uint32_t count,
                                                  std::span<const VirtualPageKey> protected_keys,
                                                  std::optional<VirtualClaim> claim) {
    std::vector<uint32_t> chosen;
    // Free slots go first, lowest number first, so nothing is evicted while enough of them are
    // left.
    for (uint32_t s = 0; s < pool.slots.size() && chosen.size() < count; ++s)
        if (!pool.slots[s].occupant && !pool.slots[s].withheld) chosen.push_back(s);
    if (chosen.size() < count) {
        // Ascending: unprotected first, weaker claim level, higher claim order, older use, lower slot.
        using Key = std::tuple<bool, uint32_t, uint32_t, uint64_t, uint32_t>;
        std::vector<Key> candidates;
        for (uint32_t s = 0; s < pool.slots.size(); ++s) {
            const PhysicalPageSlot& ps = pool.slots[s];
            // Pinned pages and withheld slots are not victims, however strong the claim.
            if (!ps.occupant || ps.withheld || ps.pinned) continue;
            if (std::find(protected_keys.begin(), protected_keys.end(), *ps.occupant) != protected_keys.end()) continue;
            // A protected page becomes a candidate only for a strictly stronger claim; a request
            // without a claim cannot take it.
            const bool is_protected = ps.protect_until >= pool.frame_number;
            if (is_protected && !(claim && stronger(*claim, ps.claim_level, ps.claim_order))) continue;
            // The complement turns the order round for the ascending sort: orders 3 and 9 become
            // 0xFFFFFFFC and 0xFFFFFFF6, so 9, the weaker claim, is taken first.
            candidates.emplace_back(is_protected, ps.claim_level, ~ps.claim_order, ps.last_use, s);
        }
        std::sort(candidates.begin(), candidates.end());
        for (size_t i = 0; i < candidates.size() && chosen.size() < count; ++i)
            chosen.push_back(std::get<4>(candidates[i]));
    }
    if (chosen.size() < count) return Error::make(Kind::TooFewReplaceable, {count, chosen.size()});
    return chosen;
}

// Clears the slot's old occupant, writes the bytes, then records the new page. It checks neither
// digest nor budgets; vg_upload_cluster_group does both before it calls this.
std::optional<Error> vg_install_page(VirtualGeometryPool& pool, VirtualPoolWriter& writer, uint32_t slot,
                                     VirtualMeshId id, uint32_t page, bool pinned, std::span<const uint8_t> bytes) {
    if (slot >= pool.slots.size()) stop("virtual page slot " + std::to_string(slot) + " is outside the pool");
    if (bytes.size() > pool.page_stride)
        stop("a virtual page of " + std::to_string(bytes.size()) + " bytes does not fit a " +
             std::to_string(pool.page_stride) + "-byte slot");
    PhysicalPageSlot& s = pool.slots[slot];
    if (s.occupant) {
        auto old = vg_resolve(pool, s.occupant->mesh);
        if (!old) return old.error();
        if (s.occupant->page >= (*old)->pages.size()) return Error::make(Kind::NoSuchPage, {s.occupant->mesh, s.occupant->page});
        (*old)->pages[s.occupant->page].resident = false;
        // The old page's entry is reset before the slot's bytes are overwritten, so the table does
        // not go on naming a slot that holds another page.
        write_entry(pool, writer, uint64_t((*old)->page_table_base) + s.occupant->page, {});
        // The slot holds nothing from here on, so a failure below leaves a free slot rather than
        // one that names a page it no longer backs.
        s.occupant.reset();
    }
    std::vector<uint8_t> padded(bytes.begin(), bytes.end());
    // Rounds up to a multiple of 4, so 5 bytes become 8. The stride is itself a multiple of 4, so
    // a page that fits its slot still fits once padded.
    padded.resize((padded.size() + 3) & ~size_t(3), 0);
    writer.write_page_pool(uint64_t(pool.page_stride) * slot, padded);
    const uint64_t stamp = tick(pool);
    auto m = vg_resolve(pool, id);
    if (!m) return m.error();
    if (page >= (*m)->pages.size()) return Error::make(Kind::NoSuchPage, {id, page});
    (*m)->pages[page] = {.resident = true, .slot = slot, .last_use = stamp, .pinned = pinned};
    // The new page inherits no protection and starts with the weakest claim, level 0 and the
    // highest order. A caller that holds a claim sets it afterwards.
    s = {.withheld = false,
         .last_use = stamp,
         .protect_until = 0,
         .occupant = VirtualPageKey{id, page},
         .claim_level = 0,
         .claim_order = 0xFFFFFFFFu,
         .pinned = pinned};
    // The entry stores slot + 1, which keeps slot 0 distinct from a field of 0, and the size
    // without the padding.
    write_entry(pool, writer, uint64_t((*m)->page_table_base) + page,
                {slot + 1, uint32_t(bytes.size()), id, kVirtualPageResident | (pinned ? kVirtualPagePinned : 0u)});
    return std::nullopt;
}

VgExpected<VirtualGroupUpload> vg_upload_cluster_group(VirtualGeometryPool& pool, VirtualPoolWriter& writer,
                                                       VirtualMeshId id, uint32_t cluster,
                                                       const VirtualPageMap& supplied,
                                                       std::optional<VirtualClaim> claim) {
    auto m = resolve_with_cluster(pool, id, cluster);
    if (!m) return m.error();
    std::shared_ptr<const VirtualArchive> archive = (*m)->archive;
    const VirtualClusterGroup group = *virtual_cluster_group(*archive, cluster);
    const std::vector<uint32_t> missing = missing_of(**m, group);
    VirtualGroupUpload result{.assignments = {}, .cluster = cluster, .cluster_count = group.count, .resident_bytes = 0};
    // With nothing to upload only the pages' age is refreshed: no budget is charged and the claim
    // is not applied.
    if (missing.empty()) {
        if (auto e = vg_touch_pages(pool, id, group.pages)) return *e;
        result.resident_bytes = vg_resident_bytes(pool);
        return result;
    }
    // Every missing page must be supplied, of its recorded size and digest, before anything changes.
    for (uint32_t p : missing) {
        const auto it = supplied.find(p);
        if (it == supplied.end()) return Error::make(Kind::PageNotSupplied, {id, p});
        const VirtualPageRecord& r = page_record(*archive, p);
        // The size is compared first, so the digest is computed only for bytes of the right
        // length. A page cut short by a truncated file is refused here.
        if (it->second.size() != r.size || vg_sha256(it->second) != r.sha256)
            return Error::make(Kind::PageContract, {id, p});
    }
    if (auto again = vg_resolve(pool, id); !again) return again.error();

    uint64_t bytes = 0;
    for (uint32_t p : missing) bytes = add_sat(bytes, page_record(*archive, p).size);
    const uint32_t n = uint32_t(missing.size());
    // The missing pages are charged as one sum, so the group is not split to fit a budget: with 30
    // of 32 pages used, 3 missing pages make 33 and are refused, with 2 reported as left.
    if (add_sat(pool.bytes_this_frame, bytes) > pool.frame_byte_budget ||
        add_sat32(pool.pages_this_frame, n) > pool.frame_page_budget) {
        ++pool.budget_rejections;
        const uint64_t pages_left =
            pool.frame_page_budget > pool.pages_this_frame ? pool.frame_page_budget - pool.pages_this_frame : 0;
        const uint64_t bytes_left =
            pool.frame_byte_budget > pool.bytes_this_frame ? pool.frame_byte_budget - pool.bytes_this_frame : 0;
        return Error::make(Kind::UploadBudget, {n, bytes, pages_left, bytes_left});
    }

    std::vector<VirtualPageKey> keys;
    for (uint32_t p : missing) keys.push_back({id, p});
    auto chosen = vg_choose_slots(pool, n, keys, claim);
    if (!chosen) return chosen.error();
    // The number of evictions is known only once the slots are chosen, since free slots cost none.
    uint32_t evicting = 0;
    for (uint32_t s : *chosen) evicting += pool.slots[s].occupant.has_value();
    if (add_sat32(pool.evictions_this_frame, evicting) > pool.frame_eviction_budget) {
        ++pool.budget_rejections;
        return Error::make(Kind::EvictionBudget);
    }

    // Installed pages count against the frame's budgets even when a later install fails.
    uint32_t installed = 0, evicted = 0;
    uint64_t installed_bytes = 0;
    std::optional<Error> failure;
    for (size_t i = 0; i < missing.size(); ++i) {
        const uint32_t s = (*chosen)[i];
        // Read before the install, which replaces the occupant.
        const bool occupied = pool.slots[s].occupant.has_value();
        const auto it = supplied.find(missing[i]);
        if ((failure = vg_install_page(pool, writer, s, id, missing[i], false, it->second))) break;
        result.assignments.push_back({id, missing[i], s});
        ++installed;
        evicted += occupied;
        installed_bytes += it->second.size();
    }
    pool.pages_this_frame = add_sat32(pool.pages_this_frame, installed);
    pool.bytes_this_frame = add_sat(pool.bytes_this_frame, installed_bytes);
    pool.evictions_this_frame = add_sat32(pool.evictions_this_frame, evicted);
    pool.pages_uploaded = add_sat(pool.pages_uploaded, installed);
    pool.evictions = add_sat(pool.evictions, evicted);
    pool.peak_resident_bytes = std::max(pool.peak_resident_bytes, vg_resident_bytes(pool));
    // Returned only after the counters are updated; pages installed before the failure are not
    // rolled back and get no claim.
    if (failure) return *failure;
    // Only the pages installed by this call take the claim; those that were already resident keep
    // the one they had.
    if (claim)
        for (const VirtualPageAssignment& a : result.assignments) {
            PhysicalPageSlot& ps = pool.slots[a.slot];
            ps.protect_until = add_sat(pool.frame_number, kProtectFrames);
            ps.claim_level = claim->level;
            ps.claim_order = claim->order;
        }
    if (auto e = vg_touch_pages(pool, id, group.pages)) return *e;
    result.resident_bytes = vg_resident_bytes(pool);
    return result;
}

// Walks from the cluster's group up through its parent groups, touches the pages it gathers and
// protects the resident ones. Pages that are not resident are not loaded, and the returned count
// leaves them out.
VgExpected<uint32_t> vg_retain_cluster_ancestors(VirtualGeometryPool& pool, VirtualMeshId id, uint32_t cluster,
                                                 uint32_t claim_level) {
    auto m = resolve_with_cluster(pool, id, cluster);
    if (!m) return m.error();
    std::shared_ptr<const VirtualArchive> archive = (*m)->archive;
    // A page shared by several groups is kept once, so it is also counted once.
    std::set<uint32_t> pages;
    std::set<std::pair<uint32_t, uint32_t>> visited;
    uint32_t c = cluster;
    for (;;) {
        const VirtualClusterGroup g = *virtual_cluster_group(*archive, c);
        pages.insert(g.pages.begin(), g.pages.end());
        // A group met a second time ends the walk, so a cycle of parents cannot loop forever. An
        // empty group ends it too, before its first cluster would be read.
        if (!visited.insert({g.first, g.count}).second || g.count == 0) break;
        const uint32_t p = archive->clusters[g.first].parent_first;
        if (p == kVirtualNoParent) break;
        // Nothing has been touched yet, so this error leaves the pool unchanged.
        if (p >= archive->clusters.size()) return Error::wrap(VirtualResidencyError::cluster_missing(p));
        c = p;
    }
    const std::vector<uint32_t> list(pages.begin(), pages.end());
    if (auto e = vg_touch_pages(pool, id, list)) return *e;
    m = vg_resolve(pool, id);
    if (!m) return m.error();
    uint32_t retained = 0;
    const uint64_t until = add_sat(pool.frame_number, kProtectFrames);
    for (uint32_t p : list) {
        if (p >= (*m)->pages.size() || !(*m)->pages[p].resident) continue;
        PhysicalPageSlot& s = pool.slots.at((*m)->pages[p].slot);
        // The maximum keeps a longer protection from being cut short.
        s.protect_until = std::max(s.protect_until, until);
        // The same rule as in stronger, with the starting cluster as the order for its ancestors'
        // pages too. For a slot at level 2, order 7, cluster 5 at level 2 lowers the order to 5,
        // while cluster 9 leaves the claim alone but has still extended the protection.
        if (s.claim_level < claim_level || (s.claim_level == claim_level && cluster < s.claim_order)) {
            s.claim_level = claim_level;
            s.claim_order = cluster;
        }
        ++retained;
    }
    return retained;
}

}  // namespace alder
