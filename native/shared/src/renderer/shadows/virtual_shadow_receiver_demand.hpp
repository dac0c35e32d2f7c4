// Receiver demand: the page rectangle of a world box on a directional level, and the demand list
// (most-covered cells first, nearest the grid centre, capped per level, levels interleaved).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/renderer/shadows/virtual_shadows.hpp"

namespace alder {

inline constexpr std::array<size_t, 3> k_vsm_level_caps = {144, 64, 16};

struct VsmPageRect {
    uint16_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
std::optional<VsmPageRect> vsm_aabb_page_rect(const Mat4& level, const Frustum& frustum, const float mn[3],
                                              const float mx[3], int32_t margin);

struct VsmDemandRecord {
    VirtualShadowPageKey key{};
    uint32_t count = 0;
};
static_assert(sizeof(VsmDemandRecord) == 12);

// Count descending, then ring, sum, y, x around the centre of an n x n grid.
bool receiver_demand_order(const VsmDemandRecord& a, const VsmDemandRecord& b, uint32_t n = k_vsm_grid);
// The same without the count (the centre-fallback order).
bool centre_ring_order(const VirtualShadowPageKey& a, const VirtualShadowPageKey& b);

std::vector<VirtualShadowPageKey> vsm_demand_interleave(const std::array<std::vector<VirtualShadowPageKey>, 3>& lists);
std::vector<VirtualShadowPageKey> vsm_receiver_demand_cpu(const std::array<Mat4, 3>& levels,
                                                          std::span<const WorldBox> boxes);
// counts: 3,072 entries (level x 1024 + y x 32 + x); any other length gives an empty list.
std::vector<VirtualShadowPageKey> vsm_receiver_demand_from_counts(std::span<const uint32_t> counts, uint16_t owner);

}  // namespace alder
