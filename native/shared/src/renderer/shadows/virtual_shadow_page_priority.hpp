// Page priority of the forced (dynamic-caster) pages: a per-cell proximity table from the caster
// footprints, and the order finest level first, then nearest a footprint's middle.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/renderer/shadows/virtual_shadows.hpp"

namespace alder {

struct VsmProximity {
    uint16_t ring = 0xFFFF;
    uint16_t sum = 0xFFFF;
};

struct VsmForcedCandidates {
    std::vector<VsmProximity> proximity;  // 3,072
    std::vector<uint8_t> flags;           // 3,072
    bool all_cells = false;               // some box was invalid
};

bool vsm_box_valid(const WorldBox& b);
// Flags and proximities of every cell under the boxes' footprints (margin 2 on each level).
VsmForcedCandidates vsm_forced_candidates(const std::array<Mat4, 3>& levels, std::span<const WorldBox> boxes);

bool page_priority_order(const VirtualShadowPageKey& a, const VirtualShadowPageKey& b,
                         std::span<const VsmProximity> table);
void page_priority_sort(std::vector<VirtualShadowPageKey>& keys, std::span<const VsmProximity> table);

}  // namespace alder
