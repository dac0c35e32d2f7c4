// The shared geometry arena: one vertex and one index buffer that GPU-driven draws read, grown by
// copying, with freed ranges reused once the GPU has finished the work that could read them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/textures/material_indirection.hpp"
#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/scene/queries.hpp"
#include "engine/renderer/scene/scene.hpp"

namespace alder {

struct FreeRange {
    uint64_t offset = 0;
    uint64_t size = 0;
    bool operator==(const FreeRange&) const = default;
};

struct ArenaRetirement {
    uint64_t serial = 0;
    ArenaAllocation allocation{};
};

inline constexpr uint64_t kArenaInitialBytes = 65536;
inline constexpr uint64_t kArenaStepBytes = 67108864;

struct GeometryArena {
    std::vector<FreeRange> vertex_free;
    std::vector<FreeRange> index_free;
    std::vector<ArenaRetirement> pending_frees;
    gpu::Buffer vertex_buffer;  // "gpu_driven_shared_vertices"
    gpu::Buffer index_buffer;   // "gpu_driven_shared_indices"
    RevisionCounters serials;   // submitted: submission serial, completed: completed serial
    uint64_t vertex_capacity = 0;
    uint64_t index_capacity = 0;
    uint64_t vertex_end = 0;
    uint64_t index_end = 0;
    uint64_t generation = 0;
    uint64_t size_limit = 0;
    uint8_t full_warned = 0;
};

// The largest multiple of 384 not above the smaller of the two device limits.
uint64_t geometry_arena_size_limit(const gpu::Limits& limits);
// Creates both 65,536-byte buffers (none without a device).
GeometryArena geometry_arena_create(const gpu::Device& device, uint64_t size_limit);

std::optional<ArenaAllocation> geometry_arena_allocate(GeometryArena& arena, const gpu::Device& device,
                                                       const gpu::Queue& queue, const Vertex3D* vertices,
                                                       uint32_t vertex_count, const uint32_t* indices,
                                                       uint32_t index_count);
uint64_t geometry_free_list_take(std::vector<FreeRange>& list, uint64_t& end, uint64_t size);
void geometry_free_list_coalesce(std::vector<FreeRange>& list);
// The capacity a buffer grows to for a range ending at `end` (never above the limit).
uint64_t geometry_arena_grown_capacity(uint64_t end, uint64_t size_limit);
// Moves released allocations into the pending frees under a new serial and registers the
// completion callback that raises the completed serial.
void geometry_arena_retire(GeometryArena& arena, const gpu::Queue& queue, std::vector<ArenaAllocation>& released);

// One indexed indirect command as the GPU reads it.
struct DrawIndexedIndirect {
    uint32_t index_count = 0;
    uint32_t instance_count = 0;
    uint32_t first_index = 0;
    int32_t base_vertex = 0;
    uint32_t first_instance = 0;
};
static_assert(sizeof(DrawIndexedIndirect) == 20);

inline constexpr uint64_t kGpuDrawRecordBytes = 272;
inline constexpr uint64_t kIndirectCommandBytes = 20;
inline constexpr uint64_t kCullParamsBytes = 112;
inline constexpr uint64_t kCullCountersBytes = 16;
inline constexpr uint64_t kGpuDrivenInitialCapacity = 64;

// One storage window over the shared vertex arena, in bytes.
struct VisibilityWindow {
    uint64_t offset = 0;
    uint64_t size = 0;
    bool operator==(const VisibilityWindow&) const = default;
};

// The visibility buffer's size-dependent objects and the key they were built for.
struct VisibilityResources {
    gpu::Texture ids;  // "visibility_buffer_runtime_ids"
    gpu::TextureView ids_view;
    gpu::Texture reconstruction;  // "visibility_buffer_runtime_reconstruction"
    gpu::TextureView reconstruction_view;
    gpu::BindGroup reconstruct_bind_group;
    gpu::BindGroup overlay_bind_group;
    gpu::BindGroup pbr_bind_group;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t capacity = 0;
    uint64_t generation = 0;
    uint64_t vertex_bytes = 0;
    std::array<VisibilityWindow, 3> windows{};
};

// The visibility buffer over the GPU-driven draws. Mode: 0 off, 1 validate, 2 debug, 3 shade.
struct VisibilityBufferRuntime {
    const char* reason = "not-requested";  // "none" when available
    gpu::RenderPipeline raster_pipeline;
    LazyPipelineRef reconstruct_pipeline;
    gpu::BindGroupLayout reconstruct_layout;
    LazyPipelineRef overlay_pipeline;
    gpu::BindGroupLayout overlay_layout;
    LazyPipelineRef pbr_pipeline;
    gpu::BindGroupLayout pbr_layout;
    std::optional<VisibilityResources> resources;
    uint32_t eligible = 0;
    uint32_t fallback = 0;
    uint8_t mode = 0;
    uint8_t available = 0;
    uint8_t rastered = 0;
};

// What the last frame handed to the GPU-driven path.
struct GpuDrivenStats {
    uint32_t records = 0;
    uint32_t fallback = 0;
    uint32_t has_records = 0;
    uint32_t in_frustum = 0;
    uint32_t out_of_frustum = 0;
};

// The GPU-driven opaque path: the geometry arena, the per-frame record list and its GPU tables,
// the culling and draw bindings and the lazily built pipelines.
struct GpuDrivenState {
    GeometryArena arena;
    std::vector<GpuDrawRecord> records;
    VisibilityBufferRuntime visibility;
    gpu::Buffer draw_records;       // "gpu_driven_draw_records"
    gpu::Buffer indirect_commands;  // "gpu_driven_indirect_commands"
    gpu::Buffer cull_params;        // "gpu_driven_cull_params"
    gpu::Buffer counters;           // "gpu_driven_counters"
    gpu::BindGroupLayout cull_layout;
    gpu::BindGroup cull_bind_group;
    gpu::BindGroupLayout draw_layout;
    gpu::BindGroup draw_bind_group;
    uint64_t capacity = kGpuDrivenInitialCapacity;
    std::optional<gpu::Buffer> compatibility_commands;  // "gpu_driven_compatibility_indirect_commands"
    LazyPipelineRef cull_pipeline;
    LazyPipelineRef depth_pipeline;
    // Clip position only, for node records (never alpha-tested): single-sided records cull back
    // faces, double-sided ones keep them.
    LazyPipelineRef depth_records_pipeline;
    LazyPipelineRef depth_records_double_sided_pipeline;
    LazyPipelineRef main_pipeline;
    LazyPipelineRef main_prepassed_pipeline;
    LazyPipelineRef main_prepassed_default_textures_pipeline;  // no material-texture reads
    // The two prepassed pipelines culling back faces, for single-sided node records.
    LazyPipelineRef main_prepassed_single_sided_pipeline;
    LazyPipelineRef main_prepassed_default_textures_single_sided_pipeline;
    // Textured double-sided node records (the model records keep main_prepassed_pipeline).
    LazyPipelineRef main_prepassed_records_double_sided_pipeline;
    LazyPipelineRef compat_main_pipeline;
    LazyPipelineRef compat_main_prepassed_pipeline;
    GpuDrivenStats stats;
    uint32_t default_texture_records = 0;  // the last records of the list: materials with default textures only
    uint32_t model_records = 0;            // the first records of the list: cached models
    uint32_t textured_single_sided = 0;    // the first node records: textured and single-sided
    uint32_t default_single_sided = 0;     // the first default-texture records: single-sided
    bool gpu_driven_enabled = false;
    bool gpu_driven_indirect_count = false;
    bool compatibility_stream = false;
    bool oversize_warned = false;
    uint64_t max_records = 0;  // what one storage binding of the record table holds
};

// Occlusion: a box is visible unless a test says otherwise (none: occlusion off).
struct OcclusionState {
    std::function<bool(const float mn[3], const float mx[3], const Mat4f& view_proj)> test;
};
bool occlusion_test_box(const OcclusionState* occlusion, const float mn[3], const float mx[3], const Mat4f& view_proj);

}  // namespace alder
