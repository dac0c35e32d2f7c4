// Per-node distance fields, GPU side: up to 8 queued nodes a frame get their 32^3 volume baked
// over their object-space bounds; keyed nodes also get a readback the frame's cache write step
// stores on disk after submission.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/renderer/core/lazy_pipeline.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct Scene;
struct SceneNode;
struct Profiler;

inline constexpr uint32_t kSdfBakesPerFrame = 8;
inline constexpr uint64_t kSdfBakeParamsBytes = 48;

// The first 8 handles of the queue; the rest stay queued in order.
std::vector<double> sdf_bake_take(std::vector<double>& queue);
// The slot of a node whose field can be baked: a live handle, a volume, both buffers and whole,
// in-range triangles; none otherwise (also for no triangles).
std::optional<uint32_t> sdf_bake_resolve(const Scene& scene, double handle);
// `SdfBakeParams`: local bounds (each extent floored at 0.0001), then (triangles, 32, 0, 0).
std::array<uint8_t, kSdfBakeParamsBytes> sdf_bake_params(const SceneNode& n);
// 48 rounded up to the uniform offset alignment.
uint64_t sdf_bake_block_stride(uint32_t alignment);

// A keyed node's volume read back with 256-byte rows, waiting for the write step.
struct SdfPendingWrite {
    uint64_t key = 0;
    gpu::Buffer readback;  // "sdf_cache_readback"
};

struct SdfNodeBake {
    gpu::Device device;
    gpu::BindGroupLayout layout;  // "sdf_bake_layout"
    LazyPipelineRef pipeline;     // "sdf_bake_pipeline"
    gpu::Buffer uniform;          // "sdf_bake_uniform": 8 blocks at `stride`
    uint64_t stride = 256;
};
std::string sdf_node_bake_text();
SdfNodeBake sdf_node_bake_create(const gpu::Device& device);

// One frame's bakes from the scene's queue (the caller checks that hardware GI is on); appends a
// readback per keyed node. Returns the node slots baked.
std::vector<uint32_t> sdf_bake_record(SdfNodeBake& b, Scene& scene, const gpu::Queue& queue,
                                      gpu::CommandEncoder& encoder, std::vector<SdfPendingWrite>& pending,
                                      Profiler* profiler = nullptr);

// The write step after submission: maps every pending readback, waits for the device, packs the
// rows and stores each file; errors are dropped. Returns the number of files stored.
size_t sdf_cache_write(const gpu::Device& device, std::vector<SdfPendingWrite>& pending);

}  // namespace alder
