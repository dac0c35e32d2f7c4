// Pictures of the virtual page cache for quality captures: the directional page tables, the
// physical pool's occupancy and the colour legend.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/renderer/shadows/virtual_shadows.hpp"

namespace alder {

struct VsmDebugImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;  // rows from the top, red first
};

// Legend order: free, miss-unrendered, invalidated, clip levels 0, 1, 2.
inline constexpr uint8_t k_vsm_debug_colors[6][3] = {{8, 8, 8},    {255, 180, 35}, {255, 55, 190},
                                                     {70, 210, 110}, {70, 150, 255}, {190, 100, 255}};

VsmDebugImage vsm_debug_page_table_image(const VsmPagePool& pool, uint16_t owner, uint32_t scale);
VsmDebugImage vsm_debug_physical_pages_image(const VsmPagePool& pool, uint32_t scale);
VsmDebugImage vsm_debug_legend_image(uint32_t scale);

// Empty when the virtual shadows are not active; else the three images under their file names
// without ".png".
std::vector<std::pair<std::string, VsmDebugImage>> vsm_debug_images(const VirtualShadowState& s);

}  // namespace alder
