/*
 * Chooses which clusters to draw by walking a cluster hierarchy from its roots and comparing
 * projected error with a threshold. Where finer pages are missing, it draws the coarser cluster
 * and requests the finer group. The entries must be parallel to the archive's clusters.
 */
#include "engine/virtual_geometry/selection.hpp"

#include <algorithm>
#include <cmath>

namespace alder {

float virtual_projected_error(const GpuVirtualClusterEntry& e, const VirtualSelectionView& v) {
    const float dx = e.sphere[0] - v.camera[0], dy = e.sphere[1] - v.camera[1], dz = e.sphere[2] - v.camera[2];
    // Negative when the camera is inside the sphere; the near distance then takes over and keeps
    // the divisor positive.
    const float d = std::sqrt(dx * dx + dy * dy + dz * dz) - e.sphere[3];
    return e.aabb_min_error[3] * v.projection_scale / std::max(d, v.near_distance);
}

namespace {

uint32_t request_level(float projected, float threshold) {
    const float ratio = threshold > 0 ? projected / threshold : INFINITY;
    // Written negated so that NaN also gives level 1. An error of 8 pixels at threshold 1 gives
    // level 4.
    if (!(ratio >= 1)) return 1;
    return 1 + uint32_t(std::min(30.f, std::floor(std::log2(ratio))));
}

}  // namespace

VirtualCut virtual_select_cut(const VirtualArchive& a, std::span<const GpuVirtualClusterEntry> entries,
                              VirtualRootRange roots, const VirtualSelectionView& view,
                              const std::function<bool(uint32_t)>& resident) {
    VirtualCut cut;
    const auto& cs = a.clusters;
    auto range_resident = [&](uint32_t first, uint32_t count) {
        for (uint32_t i = first; i < first + count; ++i)
            if (!resident(cs[i].page)) return false;
        return true;
    };
    std::vector<uint32_t> work;
    for (uint32_t r = roots.first; r < roots.end && r < cs.size(); ++r) {
        // A missing root is neither drawn nor descended; a run of roots on the same page makes one
        // request.
        if (resident(cs[r].page)) work.push_back(r);
        else if (r == roots.first || cs[r].page != cs[r - 1].page)
            cut.requests.push_back({r, request_level(virtual_projected_error(entries[r], view), view.threshold)});
    }
    while (!work.empty()) {
        const uint32_t c = work.back();
        work.pop_back();
        const VirtualClusterRecord& rec = cs[c];
        const float own = virtual_projected_error(entries[c], view);
        const bool refine = own > view.threshold && rec.child_count != 0;
        // Several parents can share a child range, so the first one alone expands or requests it.
        const bool first_parent = refine && cs[rec.child_first].parent_first == c;
        if (refine && range_resident(rec.child_first, rec.child_count)) {
            if (first_parent)
                for (uint32_t k = rec.child_first; k < rec.child_first + rec.child_count; ++k) work.push_back(k);
            // The other parents are dropped undrawn because the children replace them, which
            // relies on all parents of a range deciding alike.
            continue;
        }
        if (refine && first_parent) cut.requests.push_back({rec.child_first, request_level(own, view.threshold)});
        cut.drawn.push_back(c);
    }
    // Sorting brings members of a group together, so the check against the last entry skips most
    // repeats.
    std::sort(cut.drawn.begin(), cut.drawn.end());
    for (uint32_t c : cut.drawn) {
        const auto g = virtual_cluster_group(a, c);
        if (g && (cut.retained.empty() || cut.retained.back() != g->first)) cut.retained.push_back(g->first);
    }
    std::sort(cut.retained.begin(), cut.retained.end());
    cut.retained.erase(std::unique(cut.retained.begin(), cut.retained.end()), cut.retained.end());
    return cut;
}

}  // namespace alder
