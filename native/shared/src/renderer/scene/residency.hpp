// GPU geometry of the scene's nodes: content keys, shared buffers and acceleration structures,
// level-of-detail buffers, secondary-UV streams, mesh-card slots and arena placements.
#pragma once

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/scene/arena.hpp"
#include "engine/renderer/scene/scene.hpp"

namespace alder {

GeometryKey geometry_key_of(const std::vector<Vertex3D>& vertices, const std::vector<uint32_t>& indices);
// The node's key: from the mesh cache for a shared mesh (computed once), else computed now.
GeometryKey geometry_key_compute(Scene& s, const SceneNode& n);
MeshCacheEntry& mesh_cache_slot(Scene& s, const std::shared_ptr<const Mesh>& mesh);
void shared_geometry_release(SharedGeometry& e);

// Drops one reference to the node's shared geometry (the entry goes at the last reference).
void node_shared_key_release(Scene& s, SceneNode& n);
// Drops one reference to the node's arena placement; the last one retires the allocation.
void node_arena_release(Scene& s, SceneNode& n);

struct ResidencyContext {
    gpu::Device device;
    gpu::Queue queue;
    GpuDrivenState* gpu_driven = nullptr;
};

// Brings one visible node with geometry up to date (slot index for its handle).
void node_geometry_residency(Scene& s, SceneNode& n, uint32_t slot, const ResidencyContext& ctx);

// Creates a buffer holding `bytes` (size = byte length, rounded up to 4) with the given usage.
gpu::Buffer buffer_with_contents(const gpu::Device& device, const char* label, const void* data, uint64_t bytes,
                                 gpu::BufferUsage usage);

}  // namespace alder
