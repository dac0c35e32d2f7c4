// The GI triangle soup: one world-space list of the scene's triangles around the camera, built
// node by node (triangles outside the region left out, small ones thinned to one per grid cell)
// and walked over the scene in budgeted steps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/renderer/core/matrix_bounds.hpp"
#include "engine/renderer/scene/records.hpp"

namespace alder {

struct Scene;

inline constexpr float kGiSoupCell = 0.078125f;  // the clipmap collection's small-triangle cell

struct SceneGiSoup {
    std::vector<float> positions;  // three per vertex
    std::vector<uint32_t> indices;  // three per triangle
    float bounds_min[3] = {0, 0, 0};
    float bounds_max[3] = {0, 0, 0};
    uint64_t scene_generation = 0;
    uint64_t scene_id = 0;  // the scene's process-wide id: generations of two scenes may coincide
    uint32_t triangle_count = 0;
    bool transparent_gi = false;
};

// Appends one node's triangles in world space (x' = M * (p, 1)) and returns how many. Nodes
// whose valid bounds (min x <= max x) miss the region add nothing; a node wholly inside it skips
// the per-triangle test. With cell > 0, triangles whose object-space area maps to less than about
// cell^2 keep at most one per world cell of that size. A node that loses no triangle is appended
// as it is (every vertex, indices + base); otherwise every kept corner gets its own vertex.
// A node with an index past its vertices or a trailing partial triangle keeps its whole in-range
// triangles that meet the region, each corner its own vertex, without thinning.
uint32_t scene_gi_soup_build(std::span<const Vertex3D> vertices, std::span<const uint32_t> indices,
                             const Mat4& world, float cell, std::optional<Aabb> region, const Aabb& node_bounds,
                             std::vector<float>& soup_positions, std::vector<uint32_t>& soup_indices);

struct GiCollectStep {
    uint32_t cursor = 0;     // next node slot to visit
    uint32_t triangles = 0;  // appended by this step (saturating)
    bool complete = false;   // every slot visited
};

inline constexpr uint64_t kGiNoVertexBudget = UINT64_MAX;

// Visits the node slots from `cursor` in order and passes each visible node with vertices and
// indices (not transmissive while `transparent_gi`) to scene_gi_soup_build. Before each occupied
// slot it stops, incomplete, once this step has appended `vertex_budget` vertices or more.
GiCollectStep scene_gi_collect_triangles(const Scene& scene, bool transparent_gi, uint32_t cursor,
                                         uint64_t vertex_budget, float cell, const std::optional<Aabb>& region,
                                         std::vector<float>& soup_positions, std::vector<uint32_t>& soup_indices);

}  // namespace alder
