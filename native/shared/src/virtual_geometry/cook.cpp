#include "engine/virtual_geometry/cook.hpp"

#include <meshoptimizer.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/hash/sha256.hpp"

namespace alder {

namespace {

struct Sphere {
    std::array<float, 3> c{};
    float r = 0;
};

Sphere merge(const Sphere& a, const Sphere& b) {
    const float dx = b.c[0] - a.c[0], dy = b.c[1] - a.c[1], dz = b.c[2] - a.c[2];
    const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (d + b.r <= a.r) return a;
    if (d + a.r <= b.r) return b;
    Sphere s;
    s.r = (d + a.r + b.r) * 0.5f;
    const float t = d > 0 ? (s.r - a.r) / d : 0.f;
    s.c = {a.c[0] + dx * t, a.c[1] + dy * t, a.c[2] + dz * t};
    s.r *= 1.0001f;  // keeps the children inside despite rounding
    return s;
}

struct Cluster {
    std::vector<uint32_t> vertices;  // source vertex indices
    std::vector<uint8_t> corners;    // local indices, three per triangle
    uint32_t level = 0;
    float error = 0;
    Sphere sphere;
    meshopt_Bounds bounds{};
    uint32_t parent_first = kVirtualNoParent, parent_count = 0, child_first = 0, child_count = 0;
    uint32_t page = 0;
    uint32_t vertex_offset = 0, corner_offset = 0;
};

struct Range {
    uint32_t first = 0, count = 0;
};

uint32_t payload_bytes(const Cluster& c) {
    return uint32_t(c.vertices.size()) * kVirtualFloat32VertexBytes + ((uint32_t(c.corners.size()) + 3u) & ~3u);
}

VirtualArchiveError invalid(std::string detail) { return {VirtualArchiveError::Kind::Invalid, std::move(detail)}; }

// Splits `indices` (into `positions`, xyz) into clusters whose vertices are `to_source`[local].
void split(std::span<const uint32_t> indices, std::span<const float> positions, std::span<const uint32_t> to_source,
           uint32_t level, std::vector<Cluster>& out) {
    const size_t vertex_count = positions.size() / 3;
    const size_t bound = meshopt_buildMeshletsBound(indices.size(), kVirtualClusterMaxVertices, kVirtualClusterMaxTriangles);
    std::vector<meshopt_Meshlet> meshlets(bound);
    std::vector<unsigned int> mv(bound * kVirtualClusterMaxVertices);
    std::vector<unsigned char> mt(bound * kVirtualClusterMaxTriangles * 3);
    const size_t n = meshopt_buildMeshlets(meshlets.data(), mv.data(), mt.data(), indices.data(), indices.size(),
                                           positions.data(), vertex_count, 12, kVirtualClusterMaxVertices,
                                           kVirtualClusterMaxTriangles, 0.25f);
    for (size_t i = 0; i < n; ++i) {
        const meshopt_Meshlet& m = meshlets[i];
        Cluster c;
        c.level = level;
        for (uint32_t v = 0; v < m.vertex_count; ++v) c.vertices.push_back(to_source[mv[m.vertex_offset + v]]);
        c.corners.assign(mt.begin() + m.triangle_offset, mt.begin() + m.triangle_offset + m.triangle_count * 3);
        c.bounds = meshopt_computeMeshletBounds(&mv[m.vertex_offset], &mt[m.triangle_offset], m.triangle_count,
                                                positions.data(), vertex_count, 12);
        c.sphere.c = {c.bounds.center[0], c.bounds.center[1], c.bounds.center[2]};
        c.sphere.r = c.bounds.radius;
        out.push_back(std::move(c));
    }
}

}  // namespace

VgExpected<VirtualCookedMesh, VirtualArchiveError> virtual_cook_mesh(const VirtualCookInput& in) {
    const size_t vertex_count = in.positions.size() / 3;
    if (in.positions.size() % 3 != 0 || in.indices.empty() || in.indices.size() % 3 != 0)
        return invalid("cook input needs xyz positions and whole triangles");
    if (!in.normals.empty() && in.normals.size() != in.positions.size())
        return invalid("cook input has " + std::to_string(in.normals.size() / 3) + " normals for " +
                       std::to_string(vertex_count) + " vertices");
    for (uint32_t i : in.indices)
        if (i >= vertex_count) return invalid("cook input index " + std::to_string(i) + " is past its vertices");
    if (in.group_clusters < 2) return invalid("cook groups need at least two clusters");

    std::vector<Cluster> cs;
    {
        std::vector<uint32_t> sorted(in.indices.size());
        meshopt_spatialSortTriangles(sorted.data(), in.indices.data(), in.indices.size(), in.positions.data(),
                                     vertex_count, 12);
        std::vector<uint32_t> identity(vertex_count);
        for (uint32_t i = 0; i < vertex_count; ++i) identity[i] = i;
        split(sorted, in.positions, identity, 0, cs);
    }
    std::vector<Range> level;  // the current level's units, consecutive in the table
    for (uint32_t i = 0; i < cs.size(); ++i) level.push_back({i, 1});
    uint32_t page_count = 0;

    for (uint32_t lod = 0;; ++lod) {
        const uint32_t level_first = level.front().first;
        const uint32_t level_clusters = uint32_t(cs.size()) - level_first;
        if (level_clusters <= in.max_roots) break;
        // Groups: consecutive units while the clusters and their payload fit one page.
        std::vector<Range> groups;
        uint32_t bytes = 0;
        for (const Range& u : level) {
            uint32_t ub = 0;
            for (uint32_t i = u.first; i < u.first + u.count; ++i) ub += payload_bytes(cs[i]);
            if (ub > kVirtualCookPageBytes) return invalid("cluster range at " + std::to_string(u.first) + " needs " + std::to_string(ub) + " bytes, more than a page");
            if (!groups.empty() && groups.back().count + u.count <= in.group_clusters && bytes + ub <= kVirtualCookPageBytes) {
                groups.back().count += u.count;
                bytes += ub;
            } else {
                groups.push_back(u);
                bytes = ub;
            }
        }
        const size_t before = cs.size();
        std::vector<Range> next;
        for (const Range& g : groups) {
            // The group as a compact mesh of its own, so that its outline is a border to keep.
            std::unordered_map<uint32_t, uint32_t> local;
            std::vector<uint32_t> to_source, indices;
            std::vector<float> pos;
            float child_error = 0;
            Sphere sphere = cs[g.first].sphere;
            for (uint32_t i = g.first; i < g.first + g.count; ++i) {
                const Cluster& c = cs[i];
                child_error = std::max(child_error, c.error);
                sphere = merge(sphere, c.sphere);
                for (uint8_t k : c.corners) {
                    const uint32_t s = c.vertices[k];
                    auto [it, fresh] = local.emplace(s, uint32_t(to_source.size()));
                    if (fresh) {
                        to_source.push_back(s);
                        pos.insert(pos.end(), &in.positions[size_t(s) * 3], &in.positions[size_t(s) * 3] + 3);
                    }
                    indices.push_back(it->second);
                }
            }
            std::vector<uint32_t> simplified(indices.size());
            float relative = 0;
            const size_t target = (indices.size() / 6) * 3;
            size_t kept = meshopt_simplify(simplified.data(), indices.data(), indices.size(), pos.data(),
                                           to_source.size(), 12, target, 1.0f, meshopt_SimplifyLockBorder, &relative);
            if (kept < 3) {
                simplified = indices;
                kept = indices.size();
                relative = 0;
            }
            simplified.resize(kept);
            const float error = child_error + relative * meshopt_simplifyScale(pos.data(), to_source.size(), 12);
            const uint32_t parents_first = uint32_t(cs.size());
            split(simplified, pos, to_source, lod + 1, cs);
            const uint32_t parents = uint32_t(cs.size()) - parents_first;
            for (uint32_t i = parents_first; i < cs.size(); ++i) {
                cs[i].error = error;
                cs[i].sphere = sphere;
                cs[i].child_first = g.first;
                cs[i].child_count = g.count;
            }
            for (uint32_t i = g.first; i < g.first + g.count; ++i) {
                cs[i].parent_first = parents_first;
                cs[i].parent_count = parents;
                cs[i].page = page_count;
            }
            ++page_count;
            next.push_back({parents_first, parents});
        }
        if (cs.size() - before >= level_clusters) {
            // No progress: the level stays the root level.
            cs.resize(before);
            for (uint32_t i = level_first; i < before; ++i) cs[i].parent_first = kVirtualNoParent, cs[i].parent_count = 0;
            page_count -= uint32_t(groups.size());
            break;
        }
        level = std::move(next);
    }
    // Root groups: one page each.
    for (const Range& u : level) {
        uint32_t ub = 0;
        for (uint32_t i = u.first; i < u.first + u.count; ++i) {
            ub += payload_bytes(cs[i]);
            cs[i].page = page_count;
        }
        if (ub > kVirtualCookPageBytes) return invalid("root range at " + std::to_string(u.first) + " needs " + std::to_string(ub) + " bytes, more than a page");
        ++page_count;
    }

    // Pages: each page holds its clusters' float32 vertices then their corners, 4-byte aligned.
    VirtualCookedMesh out;
    std::vector<std::vector<uint8_t>> pages(page_count);
    for (Cluster& c : cs) {
        std::vector<uint8_t>& p = pages[c.page];
        c.vertex_offset = uint32_t(p.size());
        for (uint32_t s : c.vertices) {
            float v[18] = {};
            std::memcpy(v, &in.positions[size_t(s) * 3], 12);
            if (in.normals.empty()) v[5] = 1;
            else std::memcpy(v + 3, &in.normals[size_t(s) * 3], 12);
            v[14] = v[15] = v[16] = v[17] = 1;  // white
            const auto* b = reinterpret_cast<const uint8_t*>(v);
            p.insert(p.end(), b, b + sizeof(v));
        }
        c.corner_offset = uint32_t(p.size());
        p.insert(p.end(), c.corners.begin(), c.corners.end());
        p.resize((p.size() + 3u) & ~size_t(3));
    }
    auto blob = std::make_shared<std::vector<uint8_t>>();
    for (uint32_t i = 0; i < page_count; ++i) {
        VirtualPageRecord r;
        r.sha256 = hash::sha256(pages[i]);
        r.offset = blob->size();
        r.size = uint32_t(pages[i].size());
        blob->insert(blob->end(), pages[i].begin(), pages[i].end());
        out.archive.pages.push_back(r);
    }
    out.archive.page_data = VirtualPageBlob(blob);
    out.archive.roots[in.source_mesh] = {level.front().first, uint32_t(cs.size())};
    for (uint32_t i = 0; i < cs.size(); ++i) {
        const Cluster& c = cs[i];
        out.archive.clusters.push_back({in.source_mesh, c.page, c.parent_first, c.parent_count, c.child_first, c.child_count});
        GpuVirtualClusterEntry e{};
        float lo[3] = {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
        float hi[3] = {-lo[0], -lo[1], -lo[2]};
        for (uint32_t s : c.vertices)
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], in.positions[size_t(s) * 3 + k]);
                hi[k] = std::max(hi[k], in.positions[size_t(s) * 3 + k]);
            }
        e.aabb_min_error[0] = lo[0], e.aabb_min_error[1] = lo[1], e.aabb_min_error[2] = lo[2], e.aabb_min_error[3] = c.error;
        e.aabb_max_radius[0] = hi[0], e.aabb_max_radius[1] = hi[1], e.aabb_max_radius[2] = hi[2], e.aabb_max_radius[3] = c.sphere.r;
        e.sphere[0] = c.sphere.c[0], e.sphere[1] = c.sphere.c[1], e.sphere[2] = c.sphere.c[2], e.sphere[3] = c.sphere.r;
        e.normal_cone[0] = c.bounds.cone_axis[0], e.normal_cone[1] = c.bounds.cone_axis[1];
        e.normal_cone[2] = c.bounds.cone_axis[2], e.normal_cone[3] = c.bounds.cone_cutoff;
        e.identity[0] = i, e.identity[1] = in.source_mesh;
        e.page_lod_counts[0] = c.page, e.page_lod_counts[1] = c.level;
        e.page_lod_counts[2] = uint32_t(c.vertices.size()), e.page_lod_counts[3] = uint32_t(c.corners.size() / 3);
        e.payload[0] = c.vertex_offset, e.payload[1] = c.corner_offset, e.payload[2] = kVirtualFloat32VertexBytes;
        e.relations[0] = c.parent_first, e.relations[1] = c.parent_count;
        e.relations[2] = c.child_first, e.relations[3] = c.child_count;
        out.entries.push_back(e);
    }
    return out;
}

VirtualSourceMesh virtual_icosphere(uint32_t subdivisions) {
    VirtualSourceMesh m;
    const float t = (1.f + std::sqrt(5.f)) * 0.5f;
    const float base[12][3] = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                               {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    auto add = [&](float x, float y, float z) {
        const float l = std::sqrt(x * x + y * y + z * z);
        m.positions.insert(m.positions.end(), {x / l, y / l, z / l});
        return uint32_t(m.positions.size() / 3 - 1);
    };
    for (const auto& v : base) add(v[0], v[1], v[2]);
    m.indices = {0, 11, 5, 0, 5, 1, 0, 1, 7, 0, 7, 10, 0, 10, 11, 1, 5, 9, 5, 11, 4, 11, 10, 2, 10, 7, 6, 7, 1, 8,
                 3, 9, 4, 3, 4, 2, 3, 2, 6, 3, 6, 8, 3, 8, 9, 4, 9, 5, 2, 4, 11, 6, 2, 10, 8, 6, 7, 9, 8, 1};
    for (uint32_t s = 0; s < subdivisions; ++s) {
        std::map<std::pair<uint32_t, uint32_t>, uint32_t> mid;
        auto middle = [&](uint32_t a, uint32_t b) {
            const auto key = std::minmax(a, b);
            auto it = mid.find(key);
            if (it != mid.end()) return it->second;
            const uint32_t v = add(m.positions[a * 3] + m.positions[b * 3], m.positions[a * 3 + 1] + m.positions[b * 3 + 1],
                                   m.positions[a * 3 + 2] + m.positions[b * 3 + 2]);
            mid.emplace(key, v);
            return v;
        };
        std::vector<uint32_t> next;
        for (size_t i = 0; i < m.indices.size(); i += 3) {
            const uint32_t a = m.indices[i], b = m.indices[i + 1], c = m.indices[i + 2];
            const uint32_t ab = middle(a, b), bc = middle(b, c), ca = middle(c, a);
            next.insert(next.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
        }
        m.indices = std::move(next);
    }
    m.normals = m.positions;
    return m;
}

}  // namespace alder
