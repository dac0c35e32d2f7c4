#include "engine/renderer/scene/rt_sizes.hpp"

#include <algorithm>

namespace alder {

std::vector<TriangleGeometrySize> pt_instances_take(std::span<const PtGeometryCounts> records, uint64_t limit) {
    size_t n = size_t(std::min<uint64_t>(limit, records.size()));
    std::vector<TriangleGeometrySize> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        TriangleGeometrySize d;
        d.vertex_count = records[i].vertex_count;
        d.index_count = records[i].index_count;
        out.push_back(d);
    }
    return out;
}

}  // namespace alder
