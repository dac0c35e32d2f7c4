/*
 * Finds the directional cells that lie under the dynamic casters' boxes and orders their pages by
 * importance. vsm_forced_candidates projects each box onto the three levels and keeps, per cell, a
 * flag and the smallest distance to the middle of a footprint. page_priority_sort then reads that
 * table through page_cell, so the table must cover the cell of each key it is given.
 */
#include "engine/renderer/shadows/virtual_shadow_page_priority.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/stop.hpp"
#include "engine/renderer/shadows/virtual_shadow_receiver_demand.hpp"

namespace alder {

bool vsm_box_valid(const WorldBox& b) {
    for (int a = 0; a < 3; ++a)
        if (!std::isfinite(b.min[a]) || !std::isfinite(b.max[a])) return false;
    return !(b.min[0] > b.max[0]);
}

VsmForcedCandidates vsm_forced_candidates(const std::array<Mat4, 3>& levels, std::span<const WorldBox> boxes) {
    VsmForcedCandidates c;
    c.proximity.assign(k_vsm_cells, VsmProximity{});
    c.flags.assign(k_vsm_cells, 0);
    for (const WorldBox& b : boxes)
        if (!vsm_box_valid(b)) c.all_cells = true;
    // The footprint of an invalid box is unknown, so one such box flags every cell and no box is
    // projected. The proximities keep their 0xFFFF defaults.
    if (c.all_cells) {
        std::fill(c.flags.begin(), c.flags.end(), uint8_t(1));
        return c;
    }
    for (uint32_t level = 0; level < 3; ++level) {
        const Frustum frustum = frustum_from_view_proj(levels[level]);
        for (const WorldBox& b : boxes) {
            const std::optional<VsmPageRect> r = vsm_aabb_page_rect(levels[level], frustum, b.min, b.max, 2);
            if (!r) continue;
            for (uint32_t y = r->y0; y <= r->y1; ++y)
                for (uint32_t x = r->x0; x <= r->x1; ++x) {
                    // Doubled coordinates keep the middle of an even-sized footprint a whole
                    // number: for y0 = 4 and y1 = 7, row 5 gives |10 - 11| = 1 and row 4 gives 3.
                    const uint32_t dy = uint32_t(std::abs(int32_t(2 * y) - int32_t(r->y0 + r->y1)));
                    const uint32_t dx = uint32_t(std::abs(int32_t(2 * x) - int32_t(r->x0 + r->x1)));
                    const uint16_t ring = uint16_t(std::max(dx, dy)), sum = uint16_t(dx + dy);
                    const uint32_t cell = level * k_vsm_level_cells + y * k_vsm_grid + x;
                    VsmProximity& e = c.proximity[cell];
                    // Where footprints overlap, the nearest middle wins, whatever the order of the
                    // boxes.
                    if (ring < e.ring || (ring == e.ring && sum < e.sum)) e = {ring, sum};
                    c.flags[cell] = 1;
                }
        }
    }
    return c;
}

bool page_priority_order(const VirtualShadowPageKey& a, const VirtualShadowPageKey& b,
                         std::span<const VsmProximity> table) {
    const uint32_t ca = page_cell(a), cb = page_cell(b);
    const uint32_t bad = ca >= table.size() ? ca : cb >= table.size() ? cb : 0;
    if (ca >= table.size() || cb >= table.size())
        stop("index out of bounds: the len is " + std::to_string(table.size()) + " but the index is " +
             std::to_string(bad));
    if (a.level != b.level) return a.level < b.level;
    const VsmProximity pa = table[ca], pb = table[cb];
    if (pa.ring != pb.ring) return pa.ring < pb.ring;
    if (pa.sum != pb.sum) return pa.sum < pb.sum;
    if (a.y != b.y) return a.y < b.y;
    return a.x < b.x;
}

void page_priority_sort(std::vector<VirtualShadowPageKey>& keys, std::span<const VsmProximity> table) {
    std::sort(keys.begin(), keys.end(), [&](const VirtualShadowPageKey& a, const VirtualShadowPageKey& b) {
        return page_priority_order(a, b, table);
    });
}

}  // namespace alder
