// The hierarchy selector's GPU side: its buffers, the selection and follow-up pipelines, their bind
// groups, the virtual Hi-Z texture, and the per-frame pass that checks, uploads and dispatches.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/renderer/core/profiler.hpp"
#include "engine/virtual_geometry/errors.hpp"
#include "engine/virtual_geometry/pool.hpp"
#include "engine/virtual_geometry/records.hpp"
#include "engine/virtual_geometry/selection_pass.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

// Work lists of the follow-up passes: pass k expands list k into list k + 1.
inline constexpr uint32_t kVirtualFollowUpPasses = 11;
inline constexpr uint32_t kVirtualFeedbackHeaderBytes = 112;  // 64-byte header, 48 counter bytes
inline constexpr uint32_t kVirtualDrawnCountWord = 16;        // drawn count, in the counter bytes
inline constexpr uint32_t kVirtualHizSize = 256;
inline constexpr uint32_t kVirtualHizMips = 9;

struct VirtualSelectorConfig {
    uint32_t instance_capacity = 1024;
    uint32_t drawn_capacity = 65536;     // word A: selected-cluster table entries
    uint32_t feedback_capacity = 8192;   // word B: records per feedback list (C)
    uint32_t follow_up_size = 32768;     // items per work list
};

// A Hi-Z capture: the instances it covers ((mesh ID, instance index, source filter), sorted, unique)
// and the frame it was taken in.
struct VirtualHizCapture {
    std::vector<std::array<uint32_t, 3>> covered;
    VirtualHizCaptureRecord frame;
};

struct VirtualGeometrySelector {
    uint64_t identity = 0;
    VirtualSelectorState state;
    uint32_t drawn_capacity = 0;
    uint32_t feedback_capacity = 0;
    gpu::Buffer feedback_header;  // kVirtualFeedbackHeaderBytes
    gpu::Buffer request_list;     // 16 bytes per record
    gpu::Buffer retain_list;      // 12 bytes per record
    gpu::Buffer uniform;          // 224 bytes
    gpu::Buffer occlusion;        // 288 bytes
    gpu::Buffer instances;        // 224 bytes per instance
    gpu::Buffer work;             // kVirtualFollowUpPasses lists of follow-up size (instance, cluster) pairs
    gpu::Buffer drawn;            // GpuSelectedVirtualCluster per entry
    gpu::BindGroupLayout layout0, layout1;
    gpu::BindGroup group0, group1;
    gpu::ComputePipeline selection;
    std::vector<gpu::ComputePipeline> follow_ups;
    gpu::Texture hiz;  // r32float, kVirtualHizMips levels, max linear depth
    std::vector<gpu::TextureView> hiz_mips;
    gpu::TextureView hiz_view;  // every level
    gpu::BindGroupLayout hiz_layout;  // source, destination level, sizes
    gpu::ComputePipeline hiz_reduce, hiz_downsample;
    gpu::Buffer hiz_reduce_uniform;
    gpu::BindGroup hiz_reduce_group;  // made on first use, for the pyramid level then bound
    std::vector<gpu::Buffer> hiz_downsample_uniforms;
    std::vector<gpu::BindGroup> hiz_downsample_groups;
    std::optional<VirtualHizCapture> active, pending;
    uint64_t captures_recorded = 0;
    uint64_t captures_promoted = 0;
};

// Builds the selector for `pool`, whose cluster and page-table GPU buffers the shaders read.
// Errors: 0 for a zero capacity, 1 when the device lacks the storage or compute limits, 2 when a
// buffer passes the storage binding or buffer size limit.
VgExpected<VirtualGeometrySelector, VirtualTraversalError> vg_selector_create(const gpu::Device& device,
                                                                             const VirtualGeometryPool& pool,
                                                                             const gpu::Buffer& clusters,
                                                                             const gpu::Buffer& page_table,
                                                                             const VirtualSelectorConfig& config = {});

// Checks the pool, camera and instances (nothing is written on an error), clears the feedback
// header, writes the two uniforms and the instances (their root spans filled) and records the
// selection pass. `profiler` may be null.
VgExpected<VirtualSelectionOutcome, VirtualTraversalError> vg_hierarchy_selection_pass(
    VirtualGeometrySelector& selector, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
    VirtualGeometryPool& pool, std::vector<GpuVirtualInstance>& instances, const VirtualCameraBlock& camera,
    const std::optional<VirtualFrameDescriptor>& descriptor, Profiler* profiler);

// Cluster entries as registered: relations and page_lod_counts.x moved to the global cluster and
// page tables, payload.w = the mesh ID, identity.z = the page in the archive, identity.w = the
// material ID with bit 30 double-sided and bit 31 alpha-masked.
std::vector<GpuVirtualClusterEntry> vg_registered_cluster_entries(std::span<const GpuVirtualClusterEntry> entries,
                                                                  uint32_t cluster_base, uint32_t page_table_base,
                                                                  VirtualMeshId mesh, uint32_t material_word);

}  // namespace alder
