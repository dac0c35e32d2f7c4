/*
 * Creates the pool's GPU buffers, registers cooked meshes in the pool and binds materials to them.
 * Registration validates the mesh and fetches its root pages first, then changes the pool, so that
 * ordinary failures return before any table is touched. Cluster entries are kept twice, in the GPU
 * buffer and in the pool's CPU mirror, both addressed by the mesh's cluster base. A mesh must be
 * registered before a model can bind it, since binding rewrites the mirrored entries and uploads
 * them again.
 */
#include "engine/virtual_geometry/registration.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/stop.hpp"
#include "engine/virtual_geometry/page_worker.hpp"
#include "engine/virtual_geometry/selector.hpp"

namespace alder {
namespace {

using Error = VirtualGeometryPoolError;
using Kind = VirtualGeometryPoolError::Kind;

// Starts at 1 and is advanced atomically, so pools created on different threads get different
// identities.
std::atomic<uint64_t> g_next_identity{1};

class GpuClusterWriter final : public VirtualClusterWriter {
public:
    GpuClusterWriter(gpu::Queue q, gpu::Buffer b) : queue_(std::move(q)), buffer_(std::move(b)) {}
    void write_clusters(uint64_t offset, std::span<const uint8_t> bytes) override {
        queue_.write_buffer(buffer_, offset, bytes.data(), bytes.size());
    }

private:
    gpu::Queue queue_;
    gpu::Buffer buffer_;
};

// A view, not a copy: the entries must outlive the returned span.
std::span<const uint8_t> entry_bytes(std::span<const GpuVirtualClusterEntry> e) {
    return {reinterpret_cast<const uint8_t*>(e.data()), e.size_bytes()};
}

// Every cluster's payload inside its page and its links within the selection shaders' limits.
std::optional<Error> check_clusters(const VirtualCookedMesh& m) {
    const VirtualArchive& a = m.archive;
    // Entries and cluster records are parallel arrays matched by index, so their lengths must
    // agree before the loop.
    if (m.entries.size() != a.clusters.size()) return Error::make(Kind::NoPayloadAddress, {a.clusters.size()});
    for (uint32_t i = 0; i < a.clusters.size(); ++i) {
        const VirtualClusterRecord& c = a.clusters[i];
        const GpuVirtualClusterEntry& e = m.entries[i];
        const uint32_t lod = e.page_lod_counts[1];
        if (c.parent_count > kVirtualMaxParents || c.child_count > kVirtualMaxChildren || lod > kVirtualMaxLevel)
            return Error::make(Kind::TraversalLimits, {i, c.parent_count, c.child_count, lod});
        // A page index past the table gets size 0 here to avoid reading outside it; the test below
        // then rejects the cluster.
        const uint64_t size = c.page < a.pages.size() ? a.pages[c.page].size : 0;
        // Widened to 64 bits so large counts cannot wrap. With offset 0, 100 vertices of stride 30
        // end at byte 3000; corners take 3 bytes per triangle.
        const uint64_t vertices_end = uint64_t(e.payload[0]) + uint64_t(e.page_lod_counts[2]) * e.payload[2];
        const uint64_t corners_end = uint64_t(e.payload[1]) + uint64_t(e.page_lod_counts[3]) * 3;
        // The entry and the record must name the same page, and the vertex offset must be a
        // multiple of 4 because float vertices are read as whole words.
        if (c.page >= a.pages.size() || e.page_lod_counts[0] != c.page || e.payload[0] % 4 != 0 ||
            vertices_end > size || corners_end > size)
            return Error::make(Kind::NoPayloadAddress, {i});
    }
    return std::nullopt;
}

// The pages of every root group, ascending.
std::vector<uint32_t> root_pages(const VirtualArchive& a) {
    std::set<uint32_t> pages;
    for (const auto& [source, r] : a.roots)
        for (uint32_t c = r.first; c < r.end && c < a.clusters.size(); ++c) {
            // Takes the whole group of each root cluster, so pages holding only its siblings are
            // included too. The set removes pages shared between groups.
            auto g = virtual_cluster_group(a, c);
            if (g) pages.insert(g->pages.begin(), g->pages.end());
        }
    return {pages.begin(), pages.end()};
}

}  // namespace

// Widened before multiplying so the products do not wrap at 32 bits. A table capacity of 1000
// takes 16000 bytes, and a cluster capacity of 1000 takes 128000.
VirtualPoolBufferSizes vg_pool_buffer_sizes(const VirtualPoolConfig& c) {
    return {uint64_t(c.slot_count) * c.page_stride, uint64_t(c.page_table_capacity) * sizeof(GpuVirtualPageTableEntry),
            uint64_t(c.cluster_capacity) * sizeof(GpuVirtualClusterEntry)};
}

VgExpected<VirtualGeometryPool> vg_pool_create_gpu(const gpu::Device& device, const VirtualPoolConfig& c) {
    // Registration reads a zero capacity as no configured limit, but a GPU buffer needs a real
    // size, so zero is refused here.
    if (c.page_table_capacity == 0 || c.cluster_capacity == 0) return Error::make(Kind::InvalidConfig);
    auto pool = vg_pool_create(c);
    if (!pool) return pool;
    const gpu::Limits limits = device.limits();
    // A buffer has to be both created and bound as storage, so the smaller limit counts.
    const uint64_t limit = std::min(limits.max_storage_buffer_binding_size, limits.max_buffer_size);
    const VirtualPoolBufferSizes sizes = vg_pool_buffer_sizes(c);
    const std::pair<const char*, uint64_t> buffers[] = {
        {"page pool", sizes.page_pool}, {"page table", sizes.page_table}, {"cluster buffer", sizes.clusters}};
    for (const auto& [name, bytes] : buffers)
        if (bytes > limit) return Error::device_limit(name, bytes, limit);
    auto make = [&](const char* label, uint64_t size) {
        gpu::BufferDescriptor d;
        d.label = label;
        d.size = size;
        // CopyDst is required for queue writes, and CopySrc allows the contents to be copied out.
        d.usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst | gpu::BufferUsage::CopySrc;
        return device.create_buffer(d);
    };
    pool->page_pool = make("virtual_geometry_page_pool", sizes.page_pool);
    pool->gpu_page_table = make("virtual_geometry_page_table", sizes.page_table);
    pool->cluster_buffer = make("virtual_geometry_clusters", sizes.clusters);
    pool->identity = g_next_identity.fetch_add(1);
    return pool;
}

std::unique_ptr<VirtualClusterWriter> virtual_cluster_gpu_writer(gpu::Queue queue, gpu::Buffer clusters) {
    return std::make_unique<GpuClusterWriter>(std::move(queue), std::move(clusters));
}

VgExpected<VirtualMeshId> vg_register_archive(VirtualGeometryPool& pool, VirtualPoolWriter& page_writer,
                                              VirtualClusterWriter& cluster_writer, const VirtualCookedMesh& mesh) {
    const VirtualArchive& a = mesh.archive;
    if (auto e = check_clusters(mesh)) return *e;
    uint32_t largest = 0;
    for (const VirtualPageRecord& p : a.pages) largest = std::max(largest, p.size);
    if (largest > pool.page_stride) return Error::make(Kind::PageBudgetOverStride, {largest, pool.page_stride});
    // Without a configured capacity the table may grow to 2^32 entries, the most that 32-bit
    // indices can address.
    const uint64_t table_limit = pool.page_table_capacity ? pool.page_table_capacity : uint64_t(UINT32_MAX) + 1;
    if (pool.page_table.size() + a.pages.size() > table_limit) return Error::make(Kind::PageTableFull);
    const uint64_t cluster_limit = pool.cluster_capacity ? pool.cluster_capacity : uint64_t(UINT32_MAX);
    if (uint64_t(pool.clusters_used) + a.clusters.size() > cluster_limit) return Error::make(Kind::ClusterTableFull);
    const std::vector<uint32_t> pinned = root_pages(a);
    if (a.roots.empty() || pinned.empty()) return Error::make(Kind::NoCoarseFallback);
    uint32_t free_slots = 0;
    // Counts slots neither occupied nor withheld. Root pages must fit into these without evicting
    // another page.
    for (const PhysicalPageSlot& s : pool.slots) free_slots += !s.occupant && !s.withheld;
    if (pinned.size() > free_slots) return Error::make(Kind::PinnedRootsOverPool, {pinned.size(), free_slots});

    // The root pages, read and verified before anything is registered.
    auto fetched = virtual_fetch_pages(a, pinned);
    if (std::holds_alternative<VirtualArchiveError>(fetched)) return Error::make(Kind::NoSuchPage, {0, pinned[0]});
    VirtualPageMap& bytes = std::get<VirtualPageMap>(fetched);
    // The size is compared first, so a page of the wrong length fails without being hashed.
    for (uint32_t p : pinned)
        if (bytes[p].size() != a.pages[p].size || vg_sha256(bytes[p]) != a.pages[p].sha256)
            return Error::make(Kind::PageContract, {0, p});

    // The pool shares ownership of its own copy of the archive, so the caller's cooked mesh need
    // not outlive this call.
    auto archive = std::make_shared<const VirtualArchive>(a);
    auto id = vg_add_mesh(pool, archive);
    if (!id) return id;
    const uint32_t slot_index = (*id & kVirtualMeshIndexMask) - 1;
    // Taken before clusters_used advances: the new entries begin where the previous mesh's end.
    const uint32_t base = pool.clusters_used;
    auto chosen = vg_choose_slots(pool, uint32_t(pinned.size()), {}, std::nullopt);
    // The free slots were counted above, so a shortfall here is a broken invariant. The mesh is
    // already in the pool by now, which is why this and a failed install stop instead of returning
    // an error.
    if (!chosen || chosen->size() != pinned.size()) stop("free slots counted for pinned roots went missing");
    for (size_t i = 0; i < pinned.size(); ++i)
        if (auto e = vg_install_page(pool, page_writer, (*chosen)[i], *id, pinned[i], true, bytes[pinned[i]]))
            stop("installing a pinned root page failed: " + e->message());

    // Rewrites the cooked entries for this pool using the cluster base, page-table base and new
    // mesh ID.
    const std::vector<GpuVirtualClusterEntry> entries =
        vg_registered_cluster_entries(mesh.entries, base, pool.meshes[slot_index].page_table_base, *id, 0);
    // The offset is in bytes: base 200 starts at 25600.
    cluster_writer.write_clusters(uint64_t(base) * sizeof(GpuVirtualClusterEntry), entry_bytes(entries));
    // Appending keeps the mirror aligned with the GPU buffer, provided its length equals base
    // beforehand; vg_register_model indexes it by cluster base.
    pool.cluster_entries.insert(pool.cluster_entries.end(), entries.begin(), entries.end());
    pool.clusters_used = base + uint32_t(a.clusters.size());
    uint32_t roots = 0;
    for (const auto& [source, r] : a.roots) roots += r.end - r.first;
    pool.bindings[slot_index].root_count = roots;
    pool.bindings[slot_index].cluster_base = base;
    return id;
}

std::optional<VirtualGeometryPoolError> vg_register_model(VirtualModelRegistrations& models, VirtualGeometryPool& pool,
                                                          VirtualClusterWriter& cluster_writer, uint64_t key,
                                                          VirtualMeshId mesh, uint32_t material_id) {
    auto m = vg_resolve(pool, mesh);
    if (!m) return m.error();
    if (material_id == 0) return Error::material(Kind::MaterialBoundToZero, std::nullopt);
    if (material_id >= kVirtualMaterialWordFlags) return Error::material(Kind::MaterialUnbound, std::nullopt);
    VirtualMeshBinding& b = pool.bindings[(mesh & kVirtualMeshIndexMask) - 1];
    // The material sits in the cluster entries shared by all users of the mesh, so a mesh can have
    // just one. Further keys with the same material pass and skip the upload.
    if ((b.flags & 2) != 0 && b.material_id != material_id) return Error::material(Kind::MaterialBoundTwice, std::nullopt);
    if ((b.flags & 2) == 0) {
        // The clusters' material word: identity.w of each registered entry.
        const VirtualArchive& a = *(*m)->archive;
        if (uint64_t(b.cluster_base) + a.clusters.size() > pool.cluster_entries.size())
            stop("a registered mesh's clusters are outside the cluster mirror");
        std::span<GpuVirtualClusterEntry> entries(pool.cluster_entries.data() + b.cluster_base, a.clusters.size());
        // The mirror is changed first and then uploaded from the same memory, so both copies hold
        // the same material.
        for (GpuVirtualClusterEntry& e : entries) e.identity[3] = material_id;
        cluster_writer.write_clusters(uint64_t(b.cluster_base) * sizeof(GpuVirtualClusterEntry), entry_bytes(entries));
    }
    b.material_id = material_id;
    b.flags |= 2;
    // Reached after all checks have passed, so a failed call leaves an earlier registration of the
    // key in place.
    models[key] = {mesh, material_id};
    return std::nullopt;
}

}  // namespace alder
