// The virtual-geometry page pool, CPU side: the slot table, the page table mirror, the per-frame
// budgets, victim choice, verified atomic uploads of cluster groups and the protection of the
// pages a frame uses. Main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/virtual_geometry/errors.hpp"
#include "engine/virtual_geometry/records.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

// Where the pool's GPU copies are written: the page table (16 bytes per entry) and the page pool.
class VirtualPoolWriter {
public:
    virtual ~VirtualPoolWriter() = default;
    virtual void write_page_table(uint64_t offset, std::span<const uint8_t> bytes) = 0;
    virtual void write_page_pool(uint64_t offset, std::span<const uint8_t> bytes) = 0;
};

// Queue writes into the two storage buffers.
std::unique_ptr<VirtualPoolWriter> virtual_pool_gpu_writer(gpu::Queue queue, gpu::Buffer page_table,
                                                           gpu::Buffer page_pool);

struct VirtualMeshBinding {
    uint32_t root_count = 0;
    uint8_t flags = 0;          // bit 1: the mesh has a complete GPU material binding
    uint32_t cluster_base = 0;  // index of the mesh's first cluster in the GPU cluster table
    uint32_t material_id = 0;   // global material ID of the mesh's clusters (0 = none)
};

struct VirtualPoolConfig {
    uint32_t slot_count = 512;
    uint32_t page_stride = 65536;
    uint32_t frame_page_budget = 32;
    uint64_t frame_byte_budget = 2u << 20;
    uint32_t frame_eviction_budget = 32;
    uint32_t page_table_capacity = 1u << 16;  // GPU page-table entries
    uint32_t cluster_capacity = 1u << 16;     // GPU cluster entries
};

struct VirtualGeometryPool {
    std::vector<GpuVirtualPageTableEntry> page_table;
    gpu::Buffer gpu_page_table;  // page_table_capacity entries
    gpu::Buffer page_pool;       // slot s at [s × page stride, (s + 1) × page stride)
    gpu::Buffer cluster_buffer;  // cluster_capacity GpuVirtualClusterEntry records
    uint32_t page_table_capacity = 0;
    uint32_t cluster_capacity = 0;
    uint32_t clusters_used = 0;
    std::vector<GpuVirtualClusterEntry> cluster_entries;  // CPU mirror of the cluster buffer's used part
    std::vector<VirtualMeshSlot> meshes;
    std::vector<VirtualMeshBinding> bindings;
    std::vector<PhysicalPageSlot> slots;
    uint64_t identity = 0;
    uint64_t frame_byte_budget = 0;
    uint32_t page_stride = 0;
    uint32_t frame_page_budget = 0;
    uint32_t frame_eviction_budget = 0;
    uint32_t p1 = 0, p2 = 0;  // pool words for the shaders: page stride, slot count
    uint64_t use_clock = 0;
    uint64_t frame_number = 0;
    uint64_t bytes_this_frame = 0;
    uint64_t pages_uploaded = 0;
    uint64_t evictions = 0;
    uint64_t budget_rejections = 0;
    uint64_t peak_resident_bytes = 0;
    uint32_t pages_this_frame = 0;
    uint32_t evictions_this_frame = 0;
};

// A pool of free slots. Error 0 for no slots, a stride that is 0 or not a multiple of 4, or a pool
// larger than 2^32 bytes (slot byte addresses are 32-bit on the GPU).
VgExpected<VirtualGeometryPool> vg_pool_create(const VirtualPoolConfig& config);

// Adds a live mesh with every page not resident, its page-table range appended after the others.
// Errors 4 (no slot index left) and 5 (the page table would pass 2^32 entries).
VgExpected<VirtualMeshId> vg_add_mesh(VirtualGeometryPool& pool, std::shared_ptr<const VirtualArchive> archive);

VgExpected<VirtualMeshSlot*> vg_resolve(VirtualGeometryPool& pool, VirtualMeshId id);

struct VirtualClaim {
    uint32_t level = 0;
    uint32_t order = 0;
};

struct VirtualPageAssignment {
    VirtualMeshId mesh = 0;
    uint32_t page = 0;
    uint32_t slot = 0;
    bool operator==(const VirtualPageAssignment&) const = default;
};

struct VirtualGroupUpload {
    std::vector<VirtualPageAssignment> assignments;
    uint32_t cluster = 0;
    uint32_t cluster_count = 0;
    uint64_t resident_bytes = 0;
};

using VirtualPageMap = std::map<uint32_t, std::vector<uint8_t>>;

std::array<uint8_t, 32> vg_sha256(std::span<const uint8_t> bytes);

// The use clock advances even when the ID fails to resolve; pages past the mesh's count are skipped.
std::optional<VirtualGeometryPoolError> vg_touch_pages(VirtualGeometryPool& pool, VirtualMeshId id,
                                                       std::span<const uint32_t> pages);
VgExpected<std::vector<uint32_t>> vg_missing_group_pages(VirtualGeometryPool& pool, VirtualMeshId id,
                                                         uint32_t cluster);
VgExpected<VirtualPageMap> vg_read_group_pages(VirtualGeometryPool& pool, VirtualMeshId id, uint32_t cluster);
VgExpected<VirtualGroupUpload> vg_upload_cluster_group(VirtualGeometryPool& pool, VirtualPoolWriter& writer,
                                                       VirtualMeshId id, uint32_t cluster,
                                                       const VirtualPageMap& supplied,
                                                       std::optional<VirtualClaim> claim);
VgExpected<uint32_t> vg_retain_cluster_ancestors(VirtualGeometryPool& pool, VirtualMeshId id, uint32_t cluster,
                                                 uint32_t claim_level);
VgExpected<std::vector<uint32_t>> vg_choose_slots(const VirtualGeometryPool& pool, uint32_t count,
                                                  std::span<const VirtualPageKey> protected_keys,
                                                  std::optional<VirtualClaim> claim);
std::optional<VirtualGeometryPoolError> vg_install_page(VirtualGeometryPool& pool, VirtualPoolWriter& writer,
                                                        uint32_t slot, VirtualMeshId id, uint32_t page, bool pinned,
                                                        std::span<const uint8_t> bytes);
uint64_t vg_resident_bytes(const VirtualGeometryPool& pool);
uint64_t vg_page_bytes_sum(const VirtualArchive& archive, std::span<const uint32_t> pages);

}  // namespace alder
