/*
 * Turns scene nodes into one world-space triangle list for global illumination, in one call or
 * spread over several. scene_gi_collect_triangles walks the node slots from a cursor, skips nodes
 * that should not contribute and hands the rest to scene_gi_soup_build, which appends to the
 * caller's vectors. That builder takes one of three routes: a corner-by-corner append for broken
 * lists, a filter by region and triangle size, or a plain copy when nothing has to go. The vertex
 * count on entry is the base of the new indices, so a caller that resumes a walk must pass the
 * same two vectors and the returned cursor.
 */
#include "engine/renderer/gi/scene_gi_soup.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "engine/renderer/scene/scene.hpp"

namespace alder {
namespace {

struct Cell {
    int32_t x, y, z;
    bool operator==(const Cell&) const = default;
};
// Each coordinate goes through uint32_t first, so a negative one does not sign-extend into the
// upper half of the hash. A collision only costs a comparison, since Cell equality decides.
struct CellHash {
    size_t operator()(const Cell& c) const {
        uint64_t h = uint64_t(uint32_t(c.x)) * 0x9E3779B97F4A7C15ull;
        h ^= uint64_t(uint32_t(c.y)) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        h ^= uint64_t(uint32_t(c.z)) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
        return size_t(h);
    }
};

void to_world(const Mat4& m, const float* p, float* out) {
    out[0] = m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12];
    out[1] = m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13];
    out[2] = m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14];
}

// floor(v) as i32, saturated; NaN gives 0.
int32_t cell_coord(float v) {
    const float f = std::floor(v);
    if (!(f == f)) return 0;
    // The float 2147483648 is 2^31, one past INT32_MAX, which has no exact float. The bounds are
    // tested before the cast because converting an out-of-range float to int32_t is undefined.
    if (f >= 2147483648.0f) return INT32_MAX;
    if (f <= -2147483648.0f) return INT32_MIN;
    return int32_t(f);
}

// The triangle's world box overlaps the region (closed intervals).
bool meets_region(const Mat4& m, const Vertex3D& a, const Vertex3D& b, const Vertex3D& c, const Aabb& r) {
    float w[3][3];
    to_world(m, a.position, w[0]);
    to_world(m, b.position, w[1]);
    to_world(m, c.position, w[2]);
    for (int k = 0; k < 3; ++k) {
        const float hi = std::fmax(std::fmax(w[0][k], w[1][k]), w[2][k]);
        const float lo = std::fmin(std::fmin(w[0][k], w[1][k]), w[2][k]);
        // fmax and fmin skip a NaN operand, so only an axis with three NaN corners fails here for
        // that reason. Since boxes are compared, a slanted triangle can pass without touching the
        // region itself.
        if (!(hi >= r.min[k] && lo <= r.max[k])) return false;
    }
    return true;
}

float column_length(const Mat4& m, int c) {
    return std::sqrt(m[4 * c] * m[4 * c] + m[4 * c + 1] * m[4 * c + 1] + m[4 * c + 2] * m[4 * c + 2]);
}

// Keeps base + k inside uint32_t: with at most UINT32_MAX vertices the highest index is UINT32_MAX
// - 1. Without room the callers return 0 and leave both vectors as they were.
bool vertex_room(const std::vector<float>& positions, size_t adding) {
    return positions.size() / 3 + adding <= size_t(UINT32_MAX);
}

// One vertex per kept corner, indices base + k.
uint32_t append_unshared(std::span<const Vertex3D> vertices, const std::vector<uint32_t>& kept, const Mat4& m,
                         std::vector<float>& positions, std::vector<uint32_t>& out_indices) {
    if (!vertex_room(positions, kept.size())) return 0;
    const uint32_t base = uint32_t(positions.size() / 3);
    size_t p = positions.size();
    positions.resize(p + kept.size() * 3);
    out_indices.reserve(out_indices.size() + kept.size());
    for (size_t k = 0; k < kept.size(); ++k, p += 3) {
        to_world(m, vertices[kept[k]].position, &positions[p]);
        out_indices.push_back(base + uint32_t(k));
    }
    return uint32_t(kept.size() / 3);
}

}  // namespace

uint32_t scene_gi_soup_build(std::span<const Vertex3D> vertices, std::span<const uint32_t> indices,
                             const Mat4& world, float cell, std::optional<Aabb> region, const Aabb& node_bounds,
                             std::vector<float>& soup_positions, std::vector<uint32_t>& soup_indices) {
    const size_t vertex_count = vertices.size();
    const size_t triangle_count = indices.size() / 3;

    // Invalid bounds prove nothing, so such a node goes on with its region intact. The region is a
    // by-value copy, so clearing it for a node that lies inside affects this call only.
    if (region && node_bounds.min[0] <= node_bounds.max[0]) {
        bool inside = true;
        for (int a = 0; a < 3; ++a) {
            if (node_bounds.max[a] < region->min[a] || region->max[a] < node_bounds.min[a]) return 0;
            inside = inside && region->min[a] <= node_bounds.min[a] && node_bounds.max[a] <= region->max[a];
        }
        if (inside) region.reset();
    }

    // A node whose lists break the soup's invariant (every index in range, whole triangles)
    // keeps only its whole in-range triangles that meet the region.
    bool broken = indices.size() % 3 != 0;
    for (uint32_t i : indices) broken = broken || i >= vertex_count;
    if (broken) {
        std::vector<uint32_t> kept;
        for (size_t t = 0; t < triangle_count; ++t) {
            const uint32_t* c = &indices[3 * t];
            if (c[0] >= vertex_count || c[1] >= vertex_count || c[2] >= vertex_count) continue;
            if (region && !meets_region(world, vertices[c[0]], vertices[c[1]], vertices[c[2]], *region)) continue;
            kept.insert(kept.end(), c, c + 3);
        }
        return append_unshared(vertices, kept, world, soup_positions, soup_indices);
    }

    bool plain = false;
    float threshold = 0.0f;
    float inverse_cell = 0.0f;
    if (cell > 0.0f) {
        const float s0 = column_length(world, 0), s1 = column_length(world, 1), s2 = column_length(world, 2);
        // The mean product of column lengths estimates how much the matrix scales an area.
        // Dividing by it moves the threshold into object space, so areas need no transform. With
        // cell 0.078125 and a uniform scale of 2, cell^2 is about 0.0061, the mean is 4 and the
        // threshold about 0.0015.
        threshold = cell * cell / ((s0 * s1 + s1 * s2 + s0 * s2) / 3.0f);
        inverse_cell = 1.0f / cell;
    } else {
        // Without a cell only a region calls for the triangle walk; the threshold stays 0, which
        // every area that is a number passes.
        plain = !region;
    }
    // A matrix with two zero columns makes the threshold infinite, and a tiny cell can overflow 1
    // / cell. Neither gives a usable size test, so the node is copied whole.
    if (!std::isfinite(threshold) || std::isinf(inverse_cell)) plain = true;

    if (!plain) {
        // The set lives for one call, so thinning works per node: small triangles of two nodes in
        // the same world cell can both stay. Within a node the first in index order wins.
        std::unordered_set<Cell, CellHash> cells;
        std::vector<uint32_t> kept;
        bool dropped = false;
        for (size_t t = 0; t < triangle_count; ++t) {
            const uint32_t* c = &indices[3 * t];
            const float* p0 = vertices[c[0]].position;
            const float* p1 = vertices[c[1]].position;
            const float* p2 = vertices[c[2]].position;
            bool keep = true;
            if (region && !meets_region(world, vertices[c[0]], vertices[c[1]], vertices[c[2]], *region)) {
                keep = false;
            } else {
                const float e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
                const float e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
                const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                    e1[0] * e2[1] - e1[1] * e2[0]};
                const float area = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) * 0.5f;
                // Negated so that a NaN area counts as small and is thinned too.
                if (!(area >= threshold)) {
                    const float centroid[3] = {(p0[0] + p1[0] + p2[0]) / 3.0f, (p0[1] + p1[1] + p2[1]) / 3.0f,
                                               (p0[2] + p1[2] + p2[2]) / 3.0f};
                    float g[3];
                    to_world(world, centroid, g);
                    keep = cells
                               .insert({cell_coord(g[0] * inverse_cell), cell_coord(g[1] * inverse_cell),
                                        cell_coord(g[2] * inverse_cell)})
                               .second;
                }
            }
            if (!keep) {
                // Nothing is copied until the first drop, which then takes over all earlier
                // triangles: a drop at t = 5 copies 15 indices. A node that loses nothing reaches
                // the plain copy below and keeps its shared vertices.
                if (!dropped) kept.assign(indices.begin(), indices.begin() + std::ptrdiff_t(3 * t));
                dropped = true;
            } else if (dropped) {
                kept.insert(kept.end(), c, c + 3);
            }
        }
        if (dropped) return append_unshared(vertices, kept, world, soup_positions, soup_indices);
    }

    // Plain copy: every vertex in order, indices offset by the base vertex.
    if (!vertex_room(soup_positions, vertex_count)) return 0;
    // Read before the resize, after which the size would already include this node's vertices.
    const uint32_t base = uint32_t(soup_positions.size() / 3);
    size_t p = soup_positions.size();
    soup_positions.resize(p + vertex_count * 3);
    for (size_t v = 0; v < vertex_count; ++v, p += 3) to_world(world, vertices[v].position, &soup_positions[p]);
    soup_indices.reserve(soup_indices.size() + indices.size());
    for (uint32_t i : indices) soup_indices.push_back(base + i);
    return uint32_t(triangle_count);
}

namespace {

// Transmissive as the GI sees it: the transmission flag, a finite positive factor and some
// dielectric share.
bool gi_transmissive(const SceneNode& n) {
    // A fully metallic node gives 1 - 1 = 0, so it counts as opaque and stays in the soup even
    // with its transmission flag set.
    const float metal = n.metallic < 0.0f ? 0.0f : (n.metallic > 1.0f ? 1.0f : n.metallic);
    return node_transmissive(n) && 1.0f - metal > 0.0f;
}

}  // namespace

GiCollectStep scene_gi_collect_triangles(const Scene& scene, bool transparent_gi, uint32_t cursor,
                                         uint64_t vertex_budget, float cell, const std::optional<Aabb>& region,
                                         std::vector<float>& soup_positions, std::vector<uint32_t>& soup_indices) {
    const size_t start = soup_positions.size() / 3;
    const uint32_t slots = uint32_t(std::min<size_t>(scene.nodes.size(), UINT32_MAX));
    GiCollectStep step;
    for (uint32_t slot = cursor; slot < slots; ++slot) {
        const SceneNode& n = scene.nodes[slot];
        if (!node_occupied(n)) continue;
        // Counts only what this call added and is checked between nodes, so a node is never split.
        // With a budget of 1000, nodes adding 900 and 5000 vertices both go in, and the step stops
        // at the next occupied slot. A budget of 0 never gets past an occupied slot.
        if (soup_positions.size() / 3 - start >= vertex_budget) {
            step.cursor = slot;
            return step;
        }
        const auto& vertices = node_vertices(n);
        const auto& indices = node_indices(n);
        if (!n.visible || vertices.empty() || indices.empty()) continue;
        if (transparent_gi && gi_transmissive(n)) continue;
        Aabb bounds;
        for (int a = 0; a < 3; ++a) {
            bounds.min[a] = n.world_bounds_min[a];
            bounds.max[a] = n.world_bounds_max[a];
        }
        const uint32_t added = scene_gi_soup_build(vertices, indices, node_model(n), cell, region, bounds,
                                                   soup_positions, soup_indices);
        step.triangles = added > UINT32_MAX - step.triangles ? UINT32_MAX : step.triangles + added;
    }
    step.cursor = slots;
    step.complete = true;
    return step;
}

}  // namespace alder
