// The hierarchy selection rule on the CPU: which clusters of one instance are drawn for a camera,
// which missing cluster groups are requested and which drawn groups are retained.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/virtual_geometry/records.hpp"

namespace alder {

struct VirtualSelectionView {
    std::array<float, 3> camera{};  // eye position in the mesh's space
    float projection_scale = 1;     // pixels per unit of error at distance 1
    float threshold = 1;            // pixels
    float near_distance = 1e-5f;
};

// error × projection scale / max(distance to the sphere's centre − radius, near distance).
float virtual_projected_error(const GpuVirtualClusterEntry& e, const VirtualSelectionView& view);

struct VirtualCutRequest {
    uint32_t cluster = 0;  // first cluster of the missing group
    uint32_t level = 0;    // 1 + min(30, floor(log2(projected error / threshold)))
};

struct VirtualCut {
    std::vector<uint32_t> drawn;     // ascending
    std::vector<VirtualCutRequest> requests;
    std::vector<uint32_t> retained;  // first cluster of each drawn group, ascending
};

// Walks down from the roots [first, end): a resident cluster is drawn when its projected error is
// within the threshold, it is a leaf, or its children are not all resident; otherwise its child
// range is expanded, once, by the range's first parent. `resident` answers per page.
VirtualCut virtual_select_cut(const VirtualArchive& archive, std::span<const GpuVirtualClusterEntry> entries,
                              VirtualRootRange roots, const VirtualSelectionView& view,
                              const std::function<bool(uint32_t page)>& resident);

}  // namespace alder
