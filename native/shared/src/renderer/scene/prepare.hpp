// Per-frame scene preparation: scene flags, bounds, frustum and occlusion, level of detail, GPU
// geometry, uniform slots and the node uniform pool.
#pragma once

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/scene/arena.hpp"
#include "engine/renderer/scene/scene.hpp"

namespace alder {

inline constexpr uint32_t kGpuDrivenMinPlainNodes = 32;

void scene_prepare_nodes(Scene& s, const gpu::Device& device, const gpu::Queue& queue, const Mat4f& view_proj,
                         const Mat4f& prev_view_proj, const gpu::BindGroupLayout& uniform_layout,
                         const OcclusionState* occlusion, GpuDrivenState* gpu_driven, uint8_t imported_refraction);

// Half the larger NDC extent of the box's corners, clamped to [0, 1]; 1 when a corner's w <= 0.001.
float screen_coverage(const float mn[3], const float mx[3], const Mat4f& view_proj);
// The level a node draws given its coverage and current level (-1: base geometry).
int32_t lod_select(const std::vector<LodLevel>& lods, float coverage, int32_t current);

// The group-0 per-draw uniform layout: binding 0, a 224-byte uniform buffer seen by both stages.
gpu::BindGroupLayout uniform_3d_layout_create(const gpu::Device& device);

}  // namespace alder
