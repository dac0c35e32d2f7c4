// Virtual-geometry registration: the pool's GPU buffers sized against the device, cooked archives
// registered with their coarse roots pinned, and models (key → mesh, material) for scene nodes that
// reference them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "engine/virtual_geometry/cook.hpp"
#include "engine/virtual_geometry/errors.hpp"
#include "engine/virtual_geometry/pool.hpp"
#include "engine/virtual_geometry/records.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

// Bytes of the pool's three GPU buffers for a config.
struct VirtualPoolBufferSizes {
    uint64_t page_pool = 0, page_table = 0, clusters = 0;
};
VirtualPoolBufferSizes vg_pool_buffer_sizes(const VirtualPoolConfig& config);

// The CPU tables (vg_pool_create) and the page pool, page table and cluster buffers. Error 1 names
// the first buffer past min(max storage binding, max buffer size); the pool gets a fresh identity.
VgExpected<VirtualGeometryPool> vg_pool_create_gpu(const gpu::Device& device, const VirtualPoolConfig& config);

// Where registration writes cluster entries (the page writes go through VirtualPoolWriter).
class VirtualClusterWriter {
public:
    virtual ~VirtualClusterWriter() = default;
    virtual void write_clusters(uint64_t offset, std::span<const uint8_t> bytes) = 0;
};
std::unique_ptr<VirtualClusterWriter> virtual_cluster_gpu_writer(gpu::Queue queue, gpu::Buffer clusters);

// Most parents, children and level a cluster may have for the selection shaders.
inline constexpr uint32_t kVirtualMaxParents = 64;
inline constexpr uint32_t kVirtualMaxChildren = 64;
inline constexpr uint32_t kVirtualMaxLevel = 30;

// Registers a cooked mesh: checks every cluster (payload inside its page: 11; traversal limits: 12),
// the page sizes against the stride (3), the tables' room (5, 6), the roots (2 without any; 13 when
// their pages outnumber the free slots) and reads the root pages (22 when one fails its size or
// digest); only then adds the mesh, installs the root groups' pages pinned and writes its cluster
// entries (vg_registered_cluster_entries, material word 0) at its cluster base, also into the pool's
// mirror. Nothing is registered on an error.
VgExpected<VirtualMeshId> vg_register_archive(VirtualGeometryPool& pool, VirtualPoolWriter& pages,
                                              VirtualClusterWriter& clusters, const VirtualCookedMesh& mesh);

// A scene model drawn as a virtual mesh.
struct VirtualModelRegistration {
    VirtualMeshId mesh = 0;
    uint32_t material_id = 0;
};
using VirtualModelRegistrations = std::unordered_map<uint64_t, VirtualModelRegistration>;

inline constexpr uint32_t kVirtualMaterialWordFlags = 1u << 30;  // material IDs stay below the flag bits

// Binds `key` to a live mesh and its global material: the first binding writes the material into
// the mesh's cluster entries and sets the binding's material and complete flag. Errors: the mesh's
// resolution errors; material 0 (8); a material ID reaching the flag bits (9); a mesh bound before
// to another material (7). Registering the same key again replaces it.
std::optional<VirtualGeometryPoolError> vg_register_model(VirtualModelRegistrations& models, VirtualGeometryPool& pool,
                                                          VirtualClusterWriter& clusters, uint64_t key,
                                                          VirtualMeshId mesh, uint32_t material_id);

}  // namespace alder
