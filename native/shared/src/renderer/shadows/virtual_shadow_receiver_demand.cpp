/*
 * Turns receiver boxes, or ready-made coverage counts, into an ordered list of directional pages
 * to request. The CPU path projects each box to a rectangle of grid cells and counts how many
 * boxes cover each cell; the other path starts from counts it is handed. Both then sort each
 * level, cut it to its cap and interleave the levels, so equal counts give the same cells in the
 * same order on either path.
 */
#include "engine/renderer/shadows/virtual_shadow_receiver_demand.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/stop.hpp"

namespace alder {

namespace {

// Matrices are column-major: the element at a row and column sits at 4 * column + row, and the
// point has an implied w of 1.
float dot_row(const Mat4& m, int row, const float p[3]) {
    return m[row] * p[0] + m[4 + row] * p[1] + m[8 + row] * p[2] + m[12 + row];
}

// Maps 0..1 to a cell, so 0.5 gives 16. NaN becomes 0 and huge values saturate, because converting
// them to int32_t directly would be undefined. The result may lie outside the grid; clamp_cell
// brings it back once the margin is applied.
int32_t cell_of(float t) {
    if (t > 1.0f) return 32;
    const float v = std::floor(32.0f * t);
    if (!(v == v)) return 0;
    if (v >= 2147483647.0f) return 2147483647;
    if (v <= -2147483648.0f) return -2147483647 - 1;
    return int32_t(v);
}

uint16_t clamp_cell(int64_t v) { return uint16_t(std::clamp<int64_t>(v, 0, 31)); }

struct Ring {
    uint32_t ring, sum;
};
Ring centre_ring(uint32_t x, uint32_t y, uint32_t n) {
    // Distance from the centre in half cells, which keeps it whole for an even n: with n = 32,
    // columns 15 and 16 both give 1 and column 0 gives 31.
    const uint32_t ax = uint32_t(std::abs(int64_t(2 * x) + 1 - int64_t(n)));
    const uint32_t ay = uint32_t(std::abs(int64_t(2 * y) + 1 - int64_t(n)));
    return {std::max(ax, ay), ax + ay};
}

// The y and x comparisons break the remaining ties, so distinct cells never compare equal and the
// sorted order is reproducible.
bool ring_before(uint32_t ax_, uint32_t ay_, uint32_t bx, uint32_t by, uint32_t n) {
    const Ring ra = centre_ring(ax_, ay_, n), rb = centre_ring(bx, by, n);
    if (ra.ring != rb.ring) return ra.ring < rb.ring;
    if (ra.sum != rb.sum) return ra.sum < rb.sum;
    if (ay_ != by) return ay_ < by;
    return ax_ < bx;
}

std::vector<VirtualShadowPageKey> capped_keys(std::vector<VsmDemandRecord>& records, size_t cap) {
    // Sorting must precede the cut, so that the cap drops the least covered cells. The caller's
    // records are reordered in place.
    std::sort(records.begin(), records.end(),
              [](const VsmDemandRecord& a, const VsmDemandRecord& b) { return receiver_demand_order(a, b); });
    std::vector<VirtualShadowPageKey> out;
    out.reserve(std::min(cap, records.size()));
    for (size_t i = 0; i < records.size() && i < cap; ++i) out.push_back(records[i].key);
    return out;
}

}  // namespace

std::optional<VsmPageRect> vsm_aabb_page_rect(const Mat4& m, const Frustum& frustum, const float mn[3],
                                              const float mx[3], int32_t margin) {
    for (int a = 0; a < 3; ++a)
        if (!std::isfinite(mn[a]) || !std::isfinite(mx[a])) return std::nullopt;
    if (mn[0] > mx[0]) return std::nullopt;
    if (frustum_culls_aabb(frustum, mn, mx)) return std::nullopt;
    float lo_x = 0, hi_x = 0, lo_y = 0, hi_y = 0;
    bool any = false;
    for (int c = 0; c < 8; ++c) {
        const float p[3] = {(c & 1) ? mx[0] : mn[0], (c & 2) ? mx[1] : mn[1], (c & 4) ? mx[2] : mn[2]};
        const float w = dot_row(m, 3, p);
        // A corner whose w is almost zero has no usable projection and is skipped; the rectangle
        // then spans the remaining corners.
        if (!std::isfinite(w) || !(std::fabs(w) > 1.1920929e-07f)) continue;
        const float nx = dot_row(m, 0, p) / w, ny = dot_row(m, 1, p) / w;
        if (!std::isfinite(nx) || !std::isfinite(ny)) continue;
        if (!any) {
            lo_x = hi_x = nx;
            lo_y = hi_y = ny;
            any = true;
        } else {
            lo_x = std::min(lo_x, nx);
            hi_x = std::max(hi_x, nx);
            lo_y = std::min(lo_y, ny);
            hi_y = std::max(hi_y, ny);
        }
    }
    if (!any) return std::nullopt;
    const float umin = std::max(0.0f, lo_x * 0.5f + 0.5f), umax = std::max(0.0f, hi_x * 0.5f + 0.5f);
    // Rows run downwards while projected y runs upwards, so the highest y gives the smallest v:
    // hi_y = 1 yields vmin = 0.
    const float vmin = std::max(0.0f, 1.0f - (hi_y * 0.5f + 0.5f)), vmax = std::max(0.0f, 1.0f - (lo_y * 0.5f + 0.5f));
    // The margin widens the rectangle before it is clamped to the grid: u from 0.25 to 0.5 covers
    // columns 8 to 16, and a margin of 1 makes that 7 to 17. The sums are done in 64 bits because
    // cell_of can return the int32_t limits.
    return VsmPageRect{clamp_cell(int64_t(cell_of(umin)) - margin), clamp_cell(int64_t(cell_of(vmin)) - margin),
                       clamp_cell(int64_t(cell_of(umax)) + margin), clamp_cell(int64_t(cell_of(vmax)) + margin)};
}

bool receiver_demand_order(const VsmDemandRecord& a, const VsmDemandRecord& b, uint32_t n) {
    if (a.count != b.count) return a.count > b.count;
    return ring_before(a.key.x, a.key.y, b.key.x, b.key.y, n);
}

bool centre_ring_order(const VirtualShadowPageKey& a, const VirtualShadowPageKey& b) {
    return ring_before(a.x, a.y, b.x, b.y, k_vsm_grid);
}

std::vector<VirtualShadowPageKey> vsm_demand_interleave(const std::array<std::vector<VirtualShadowPageKey>, 3>& l) {
    std::vector<VirtualShadowPageKey> out;
    const size_t total = l[0].size() + l[1].size() + l[2].size();
    out.reserve(total);
    // Takes the i-th key of each level in turn, skipping exhausted lists: sizes 3, 1 and 0 give
    // level 0, level 1, level 0, level 0. A consumer that stops early has thus served the top
    // cells of each level.
    for (size_t i = 0; out.size() < total; ++i)
        for (const auto& list : l)
            if (i < list.size()) out.push_back(list[i]);
    return out;
}

std::vector<VirtualShadowPageKey> vsm_receiver_demand_cpu(const std::array<Mat4, 3>& levels,
                                                          std::span<const WorldBox> boxes) {
    std::array<std::vector<VirtualShadowPageKey>, 3> lists;
    std::vector<uint32_t> counts(k_vsm_level_cells);
    std::vector<uint32_t> touched;
    for (uint8_t level = 0; level < 3; ++level) {
        std::fill(counts.begin(), counts.end(), 0u);
        touched.clear();
        touched.reserve(std::min<size_t>(16 * boxes.size(), k_vsm_level_cells));
        const Frustum frustum = frustum_from_view_proj(levels[level]);
        for (const WorldBox& b : boxes) {
            const std::optional<VsmPageRect> r = vsm_aabb_page_rect(levels[level], frustum, b.min, b.max, 1);
            if (!r) continue;
            for (uint32_t y = r->y0; y <= r->y1; ++y)
                for (uint32_t x = r->x0; x <= r->x1; ++x) {
                    const uint32_t index = y * k_vsm_grid + x;
                    if (index >= k_vsm_level_cells)
                        stop("index out of bounds: the len is 1024 but the index is " + std::to_string(index));
                    // Noting a cell on its first hit lists it once, and the records can be built
                    // without scanning the whole level.
                    if (counts[index] == 0) touched.push_back(index);
                    if (counts[index] != 0xFFFFFFFFu) ++counts[index];
                }
        }
        std::vector<VsmDemandRecord> records;
        records.reserve(touched.size());
        // Undoes y * 32 + x: index 70 is x = 6, y = 2.
        for (uint32_t index : touched)
            records.push_back({{0, uint16_t(index % 32), uint16_t(index / 32), level, 0}, counts[index]});
        lists[level] = capped_keys(records, k_vsm_level_caps[level]);
    }
    return vsm_demand_interleave(lists);
}

std::vector<VirtualShadowPageKey> vsm_receiver_demand_from_counts(std::span<const uint32_t> counts, uint16_t owner) {
    if (counts.size() != k_vsm_cells) return {};
    std::array<std::vector<VirtualShadowPageKey>, 3> lists;
    for (uint8_t level = 0; level < 3; ++level) {
        std::vector<VsmDemandRecord> records;
        for (uint32_t i = 0; i < k_vsm_level_cells; ++i) {
            const uint32_t c = counts[level * k_vsm_level_cells + i];
            if (c != 0) records.push_back({{owner, uint16_t(i % 32), uint16_t(i / 32), level, 0}, c});
        }
        lists[level] = capped_keys(records, k_vsm_level_caps[level]);
    }
    return vsm_demand_interleave(lists);
}

}  // namespace alder
