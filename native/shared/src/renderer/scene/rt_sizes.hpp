// Size descriptions of the path tracer's triangle geometries for bottom-level structure builds.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/gpu/gpu.hpp"

namespace alder {

// What this step reads of a path-tracing instance record.
struct PtGeometryCounts {
    uint32_t vertex_count = 0;
    uint32_t index_count = 0;
};

// One description per record, for the first min(limit, count) records in order.
std::vector<gpu::BlasTriangleGeometrySizeDescriptor> pt_instances_take(std::span<const PtGeometryCounts> records,
                                                                       uint64_t limit);

}  // namespace alder
