// The CPU side of the hierarchy selection pass: the camera block, the checks on the camera and the
// submitted instances, the root spans, the workgroup count and the two uniform blocks' bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/virtual_geometry/errors.hpp"
#include "engine/virtual_geometry/pool.hpp"
#include "engine/virtual_geometry/records.hpp"

namespace alder {

struct VirtualCameraBlock {
    float view_projection[16];
    float planes[6][4];  // left, right, bottom, top, near, far (not normalised)
    float position[3];
    float projection_scale;
    float error_threshold;
};
static_assert(sizeof(VirtualCameraBlock) == 180);

// Surface height × the scale clamped to [0.15, 1], rounded, saturated to u32, 0 replaced by 1.
uint32_t vg_render_height(uint32_t surface_height, float dynamic_resolution_scale);
// `planes` are the view-projection's frustum planes in block order, as the renderer extracts them.
VirtualCameraBlock vg_camera_block(const std::array<float, 16>& view_projection,
                                   const std::array<std::array<float, 4>, 6>& planes,
                                   const std::array<float, 3>& position, float projection_11, uint32_t render_height,
                                   float error_threshold);
float vg_near_distance(const VirtualCameraBlock& camera);

bool vg_is_affine(const float m[16]);
struct VirtualNormalData {
    std::array<std::array<float, 4>, 3> rows{};
    bool uniform_scale = false;
    bool negative_determinant = false;
};
std::optional<VirtualNormalData> vg_instance_normal_data(const float m[16]);

struct VirtualSelectorState {
    uint64_t pool_identity = 0;
    uint32_t instance_capacity = 0;
    uint32_t word_a = 0, word_b = 0;
    uint32_t follow_up_size = 0;
    uint32_t workgroup_limit = 65535;
};

struct VirtualSelectionOutcome {
    uint32_t instance_count = 0;
    uint32_t largest_root_count = 0;
    uint32_t workgroups_x = 0;
};

// Checks in order (pool, camera, count, each instance, workgroups) and returns the outcome with the
// instances' root spans filled in `instances` (first = the binding's cluster base + the first root of the
// archive's range: the filter's, or without a filter its only one); on an error `instances` is left as it was.
VgExpected<VirtualSelectionOutcome, VirtualTraversalError> vg_selection_prepare(
    const VirtualSelectorState& selector, VirtualGeometryPool& pool, std::vector<GpuVirtualInstance>& instances,
    const VirtualCameraBlock& camera);

std::array<uint8_t, 224> vg_selection_uniform(const VirtualCameraBlock& camera, const VirtualSelectorState& selector,
                                              const VirtualGeometryPool& pool, const VirtualSelectionOutcome& outcome);

struct VirtualFrameDescriptor {
    uint64_t stamp = 0;
    std::array<float, 16> view_projection{};
    std::array<float, 16> view{};
    uint32_t width = 1, height = 1;
    uint8_t flags = 0;  // bit 0: history not usable this frame
};

struct VirtualHizCaptureRecord {
    uint64_t stamp = 0;
    std::array<float, 16> view_projection{};
    std::array<float, 16> view{};
    uint32_t width = 0, height = 0;
};

std::array<uint8_t, 288> vg_occlusion_uniform(const VirtualCameraBlock& camera,
                                              const std::optional<VirtualFrameDescriptor>& descriptor,
                                              const std::optional<VirtualHizCaptureRecord>& capture);

}  // namespace alder
