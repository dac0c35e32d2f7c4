/*
 * Turns the vertex and index counts of path-tracing records into size descriptions for opaque
 * triangles with 32-bit indices.
 */
#include "engine/renderer/scene/rt_sizes.hpp"

#include <algorithm>

namespace alder {

std::vector<gpu::BlasTriangleGeometrySizeDescriptor> pt_instances_take(std::span<const PtGeometryCounts> records,
                                                                       uint64_t limit) {
    // Comparing in 64 bits before narrowing keeps huge limits intact: 2^40 with 3 records gives 3,
    // and 0 gives an empty list.
    size_t n = size_t(std::min<uint64_t>(limit, records.size()));
    std::vector<gpu::BlasTriangleGeometrySizeDescriptor> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
        out.push_back({.vertex_format = gpu::VertexFormat::Float32x3,
                       .vertex_count = records[i].vertex_count,
                       .index_format = gpu::IndexFormat::Uint32,
                       .index_count = records[i].index_count,
                       .flags = gpu::AccelerationStructureGeometryFlags::Opaque});
    return out;
}

}  // namespace alder
