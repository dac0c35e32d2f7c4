/*
 * Cooks an indexed triangle mesh into a hierarchy of clusters at falling detail, packed into
 * pages, with the tables and GPU entries that the archive code stores. virtual_cook_mesh cuts the
 * mesh into leaf clusters, then level by level gathers neighbouring clusters into groups,
 * simplifies each group to about half its triangles and cuts the result into parent clusters. The
 * clusters share one table that grows by appending, and positions in it serve as parent and child
 * links, so its order must not change once links are set. Pages, bounds and entries are written
 * after the last level is known. virtual_icosphere separately generates a unit sphere mesh.
 */
#include "engine/virtual_geometry/cook.hpp"

#include <meshoptimizer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/hash/sha256.hpp"

namespace alder {

namespace {

struct Sphere {
    std::array<float, 3> c{};
    float r = 0;
};

// Returns a sphere around both. If one already contains the other it is returned unchanged;
// otherwise the new sphere spans the far sides of both. Two spheres of radius 1 with centres 4
// apart give radius 3 and a centre halfway between.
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

// A cluster while it is being cooked. Its vertices are numbers into the source mesh at each level,
// since simplification picks from existing vertices and makes no new ones. Parent and child fields
// are ranges in the final cluster table and mean nothing before append_grouped has placed the
// clusters.
struct Cluster {
    std::vector<uint32_t> vertices;  // source vertex indices
    std::vector<uint8_t> corners;    // local indices, three per triangle
    uint32_t level = 0;
    float error = 0;
    // Starts as the cluster's own bounding sphere; a parent's is then replaced by the sphere
    // around its whole child group. `bounds` keeps describing the cluster itself.
    Sphere sphere;
    meshopt_Bounds bounds{};
    uint32_t parent_first = kVirtualNoParent, parent_count = 0, child_first = 0, child_count = 0;
    uint32_t page = 0;
    uint32_t vertex_offset = 0, corner_offset = 0;
    std::array<float, 3> lo{}, hi{};  // the box the entry names
};

// Equal to the level limit that the archive reader enforces, so a cooked mesh does not exceed what
// can be read back.
constexpr uint32_t kVirtualCookMaxLevels = 64;

struct Range {
    uint32_t first = 0, count = 0;
};

// Must mirror how virtual_cook_mesh lays out a page, because groups are sized with it. Ten
// vertices of 30 bytes and seven triangles take 300 + 21 = 321 bytes, rounded up to 324.
uint32_t payload_bytes(const Cluster& c, uint32_t stride) {
    return (uint32_t(c.vertices.size()) * stride + uint32_t(c.corners.size()) + 3u) & ~3u;
}

// Symmetric range: -1 maps to -32767, and -32768 is not produced.
int16_t snorm16(float v) { return int16_t(std::lround(std::clamp(v, -1.f, 1.f) * 32767.f)); }

// Octahedral unit-vector encoding, the inverse of the shaders' decode.
std::array<int16_t, 2> octahedral(const float* n) {
    const float l1 = std::fabs(n[0]) + std::fabs(n[1]) + std::fabs(n[2]);
    // A zero normal has no direction and gets the code of +Z; the negated test also catches NaN.
    if (!(l1 > 0)) return {0, 0};
    float x = n[0] / l1, y = n[1] / l1;
    // The lower half is folded outwards over the diagonals of the square. For (0, 0, -1) both x
    // and y start at 0 and end at 1, a corner of the square.
    if (n[2] < 0) {
        // The fold of y needs x as it was before its own fold.
        const float ox = x;
        x = (1.f - std::fabs(y)) * (ox < 0 ? -1.f : 1.f);
        y = (1.f - std::fabs(ox)) * (y < 0 ? -1.f : 1.f);
    }
    return {snorm16(x), snorm16(y)};
}

VirtualArchiveError invalid(std::string detail) { return {VirtualArchiveError::Kind::Invalid, std::move(detail)}; }

// Splits `indices` (into `positions`, xyz) into clusters whose vertices are `to_source`[local].
void split(std::span<const uint32_t> indices, std::span<const float> positions, std::span<const uint32_t> to_source,
           uint32_t level, std::vector<Cluster>& out) {
    const size_t vertex_count = positions.size() / 3;
    // Upper limit on the number of meshlets, so the output arrays can be sized before the library
    // fills them.
    const size_t bound = meshopt_buildMeshletsBound(indices.size(), kVirtualClusterMaxVertices, kVirtualClusterMaxTriangles);
    std::vector<meshopt_Meshlet> meshlets(bound);
    std::vector<unsigned int> mv(bound * kVirtualClusterMaxVertices);
    std::vector<unsigned char> mt(bound * kVirtualClusterMaxTriangles * 3);
    // The 12 is the byte distance between xyz positions, and 0.25 weighs tight normal cones
    // against compact clusters.
    const size_t n = meshopt_buildMeshlets(meshlets.data(), mv.data(), mt.data(), indices.data(), indices.size(),
                                           positions.data(), vertex_count, 12, kVirtualClusterMaxVertices,
                                           kVirtualClusterMaxTriangles, 0.25f);
    for (size_t i = 0; i < n; ++i) {
        const meshopt_Meshlet& m = meshlets[i];
        Cluster c;
        c.level = level;
        // Translates local numbers back to source vertices, so clusters of different levels can be
        // compared by the vertices they share.
        for (uint32_t v = 0; v < m.vertex_count; ++v) c.vertices.push_back(to_source[mv[m.vertex_offset + v]]);
        c.corners.assign(mt.begin() + m.triangle_offset, mt.begin() + m.triangle_offset + m.triangle_count * 3);
        c.bounds = meshopt_computeMeshletBounds(&mv[m.vertex_offset], &mt[m.triangle_offset], m.triangle_count,
                                                positions.data(), vertex_count, 12);
        c.sphere.c = {c.bounds.center[0], c.bounds.center[1], c.bounds.center[2]};
        c.sphere.r = c.bounds.radius;
        out.push_back(std::move(c));
    }
}


// Runs body(0 .. n-1) on up to eight threads.
void parallel_for(size_t n, const std::function<void(size_t)>& body) {
    // hardware_concurrency may return 0, hence the minimum of 1. For n = 0 no thread is started
    // and the caller's own pass ends at once.
    const size_t threads = std::min<size_t>({n, 8, std::max(1u, std::thread::hardware_concurrency())});
    std::atomic<size_t> next{0};
    auto work = [&] {
        // The shared counter hands each index to exactly one thread, in no fixed order across
        // threads. A body must therefore write just to what belongs to its index.
        for (size_t i; (i = next.fetch_add(1)) < n;) body(i);
    };
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread does a share of the work itself.
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
}

using Vec3 = std::array<float, 3>;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The point of triangle abc nearest to p, as barycentric weights, and its squared distance.
std::pair<Vec3, float> nearest_on_triangle(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
    const Vec3 ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
    const Vec3 n = cross(ab, ac);
    const float nn = dot(n, n);
    // A degenerate triangle has no normal and goes straight to the edge search.
    if (nn > 0) {
        // Barycentric weights of p's projection onto the plane.
        const float v = dot(cross(ap, ac), n) / nn, w = dot(cross(ab, ap), n) / nn;
        if (v >= 0 && w >= 0 && v + w <= 1) {
            // `n` is not normalised, so the squared distance is d * d / nn. For corners (0,0,0),
            // (2,0,0), (0,2,0) and p = (0.5, 0.5, 3), n is (0,0,4), d is 12 and the result is 144
            // / 16 = 9, with weights 0.5, 0.25 and 0.25.
            const float d = dot(ap, n);
            return {{1 - v - w, v, w}, d * d / nn};
        }
    }
    // Outside: the nearest point lies on an edge.
    std::pair<Vec3, float> best{{1, 0, 0}, std::numeric_limits<float>::max()};
    const Vec3* corner[3] = {&a, &b, &c};
    for (int e = 0; e < 3; ++e) {
        const Vec3 &x = *corner[e], &y = *corner[(e + 1) % 3];
        const Vec3 xy = sub(y, x), xp = sub(p, x);
        const float len = dot(xy, xy);
        // An edge of zero length counts as its first corner, which avoids dividing by zero.
        const float t = len > 0 ? std::clamp(dot(xp, xy) / len, 0.f, 1.f) : 0.f;
        const Vec3 q = {x[0] + xy[0] * t, x[1] + xy[1] * t, x[2] + xy[2] * t};
        const Vec3 d = sub(p, q);
        if (dot(d, d) < best.second) {
            best.second = dot(d, d);
            // On an edge the weights are shared between its two corners and the opposite corner
            // gets none.
            best.first = {0, 0, 0};
            best.first[size_t(e)] = 1 - t;
            best.first[size_t((e + 1) % 3)] = t;
        }
    }
    return best;
}

// How far the shading of `simplified` strays from the vertex normals of the mesh it replaces, as a
// length: for each vertex of `indices`, the angle between its normal and the simplified surface's
// interpolated normal at the nearest point, times the size of that simplified triangle, over
// `angle_tolerance`; the largest. Positions `pos` are local, normals are per source vertex.
float shading_error(std::span<const float> pos, std::span<const uint32_t> to_source, std::span<const uint32_t> indices,
                    std::span<const uint32_t> simplified, std::span<const float> normals, float angle_tolerance) {
    // Without normals or a positive tolerance there is nothing to measure, and the geometric error
    // decides alone.
    if (normals.empty() || simplified.empty() || !(angle_tolerance > 0)) return 0;
    auto point = [&](uint32_t v) { return Vec3{pos[3 * size_t(v)], pos[3 * size_t(v) + 1], pos[3 * size_t(v) + 2]}; };
    auto normal = [&](uint32_t v) {
        // Normals are stored per source vertex, so the local number has to be translated first.
        const float* n = &normals[3 * size_t(to_source[v])];
        return Vec3{n[0], n[1], n[2]};
    };
    // A grid of cells twice the mean simplified edge, each listing the triangles whose box, grown
    // by half a cell, touches it.
    const size_t tris = simplified.size() / 3;
    // The box covers the simplified surface; vertices of the original one may lie outside it.
    Vec3 lo{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
    Vec3 hi{-lo[0], -lo[1], -lo[2]};
    double edge_sum = 0;
    for (size_t t = 0; t < tris; ++t)
        for (int k = 0; k < 3; ++k) {
            const Vec3 a = point(simplified[3 * t + size_t(k)]), b = point(simplified[3 * t + size_t((k + 1) % 3)]);
            edge_sum += std::sqrt(dot(sub(a, b), sub(a, b)));
            for (int i = 0; i < 3; ++i) lo[i] = std::min(lo[i], a[i]), hi[i] = std::max(hi[i], a[i]);
        }
    float cell = float(2 * edge_sum / double(3 * tris));
    // At least 1/256 of the largest extent, so that cell numbers stay small enough for the key's
    // ten bits per axis.
    for (int i = 0; i < 3; ++i) cell = std::max(cell, (hi[i] - lo[i]) / 256.f);
    // Catches a simplified surface that has shrunk to a single point.
    if (!(cell > 0)) return 0;
    // Inside the box the cell numbers run from 1 to 257. Anything outside is clamped to 0..258, so
    // every number fits in ten bits and neighbouring fields of the key cannot mix.
    auto cell_of = [&](float x, int i) { return uint64_t(std::clamp((x - lo[i]) / cell + 1.f, 0.f, 258.f)); };
    auto key = [](uint64_t x, uint64_t y, uint64_t z) { return (x << 20) | (y << 10) | z; };
    // Triangles over more than 64 cells (long slivers) go to a list every vertex checks instead.
    std::vector<std::pair<uint64_t, uint32_t>> cells;
    std::vector<uint32_t> large;
    for (size_t t = 0; t < tris; ++t) {
        Vec3 a = point(simplified[3 * t]), b = a;
        for (int k = 1; k < 3; ++k) {
            const Vec3 q = point(simplified[3 * t + size_t(k)]);
            for (int i = 0; i < 3; ++i) a[i] = std::min(a[i], q[i]), b[i] = std::max(b[i], q[i]);
        }
        uint64_t from[3], to[3], span = 1;
        for (int i = 0; i < 3; ++i) {
            // Growing the box by half a cell puts the triangle into the cell of any vertex within
            // that distance, so a vertex has to look at one cell and not at its neighbours.
            from[i] = cell_of(a[i] - cell / 2, i), to[i] = cell_of(b[i] + cell / 2, i);
            span *= to[i] - from[i] + 1;
        }
        if (span > 64) {
            large.push_back(uint32_t(t));
            continue;
        }
        for (uint64_t x = from[0]; x <= to[0]; ++x)
            for (uint64_t y = from[1]; y <= to[1]; ++y)
                for (uint64_t z = from[2]; z <= to[2]; ++z) cells.push_back({key(x, y, z), uint32_t(t)});
    }
    // Sorting by key turns each cell into one run that equal_range can find below.
    std::sort(cells.begin(), cells.end());
    std::vector<char> seen(to_source.size(), 0);
    std::vector<uint32_t> candidates;
    float worst = 0;
    for (uint32_t v : indices) {
        // A vertex occurs in several triangles but needs measuring once.
        if (seen[v]) continue;
        seen[v] = 1;
        const Vec3 p = point(v);
        const uint64_t k = key(cell_of(p[0], 0), cell_of(p[1], 1), cell_of(p[2], 2));
        auto range = std::equal_range(cells.begin(), cells.end(), std::pair<uint64_t, uint32_t>{k, 0},
                                      [](const auto& x, const auto& y) { return x.first < y.first; });
        candidates.assign(large.begin(), large.end());
        for (auto it = range.first; it != range.second; ++it) candidates.push_back(it->second);
        if (candidates.empty())  // farther than half a cell from every triangle: look at them all
            for (size_t t = 0; t < tris; ++t) candidates.push_back(uint32_t(t));
        float nearest = std::numeric_limits<float>::max();
        float deviation = 0;
        for (uint32_t tri : candidates) {
            const uint32_t* t = &simplified[3 * size_t(tri)];
            const Vec3 a = point(t[0]), b = point(t[1]), c = point(t[2]);
            const auto [w, d2] = nearest_on_triangle(p, a, b, c);
            // The deviation is taken from the nearest triangle, not the worst candidate; on a tie
            // the first one found stays.
            if (d2 >= nearest) continue;
            nearest = d2;
            const Vec3 na = normal(t[0]), nb = normal(t[1]), nc = normal(t[2]);
            const Vec3 n = {w[0] * na[0] + w[1] * nb[0] + w[2] * nc[0], w[0] * na[1] + w[1] * nb[1] + w[2] * nc[1],
                            w[0] * na[2] + w[1] * nb[2] + w[2] * nc[2]};
            const Vec3 own = normal(v);
            const float len = std::sqrt(dot(n, n) * dot(own, own));
            // Opposed normals can cancel to zero length on interpolation. That leaves no direction
            // to compare and counts as the largest angle.
            const float angle = len > 0 ? std::acos(std::clamp(dot(n, own) / len, -1.f, 1.f)) : 3.14159265f;
            const Vec3 f = cross(sub(b, a), sub(c, a));
            // Multiplying by the size makes the angle a length. A right triangle with legs of 2
            // has twice the area 4 and size 2; at an angle of 0.1 the deviation is 0.2, and with a
            // tolerance of 0.25 the error returned is 0.8.
            deviation = angle * std::sqrt(std::sqrt(dot(f, f)));  // triangle size: the root of twice its area
        }
        worst = std::max(worst, deviation);
    }
    return worst / angle_tolerance;
}

// Appends `made` to `cs` unit by unit (a unit: the clusters made from one group), the units
// reordered so that each next-level group is a run of adjacent whole units: a group grows from a
// seed (in spatial order) by the unit that shares the most vertices with it while the group stays
// within `group_clusters` and one page. `units` index `made`; `level` and `groups` receive the
// appended units and the groups, as ranges of `cs`.
void append_grouped(std::vector<Cluster> made, const std::vector<Range>& units, uint32_t stride,
                    uint32_t group_clusters, std::vector<Cluster>& cs, std::vector<Range>& level,
                    std::vector<Range>& groups) {
    // Works in three steps: count the vertices that units share, order the units along a
    // space-filling curve, and grow groups greedily from that order. A unit stays whole because
    // its clusters are the common parents of one child group, named there by a single first and
    // count. Units must not be empty, since the centre divides by the count.
    const size_t n = units.size();
    std::vector<uint32_t> unit_clusters(n), unit_bytes(n);
    std::vector<std::pair<uint32_t, uint32_t>> touches;  // (vertex, unit)
    std::vector<std::array<float, 3>> centre(n);
    for (uint32_t u = 0; u < n; ++u) {
        unit_clusters[u] = units[u].count;
        std::array<float, 3> sum{};
        for (uint32_t i = units[u].first; i < units[u].first + units[u].count; ++i) {
            unit_bytes[u] += payload_bytes(made[i], stride);
            for (uint32_t v : made[i].vertices) touches.push_back({v, u});
            for (int k = 0; k < 3; ++k) sum[k] += made[i].bounds.center[k];
        }
        for (int k = 0; k < 3; ++k) centre[u][k] = sum[k] / float(units[u].count);
    }
    // After sorting and removing repeats, a vertex counts once per unit even if several of the
    // unit's clusters use it.
    std::sort(touches.begin(), touches.end());
    touches.erase(std::unique(touches.begin(), touches.end()), touches.end());
    // Shared-vertex counts between units.
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    // Units that use the same vertex are now adjacent. Each pair of them is recorded in both
    // directions, once per shared vertex.
    for (size_t i = 0; i < touches.size();) {
        size_t j = i;
        while (j < touches.size() && touches[j].first == touches[i].first) ++j;
        for (size_t x = i; x < j; ++x)
            for (size_t y = x + 1; y < j; ++y) {
                pairs.push_back({touches[x].second, touches[y].second});
                pairs.push_back({touches[y].second, touches[x].second});
            }
        i = j;
    }
    std::sort(pairs.begin(), pairs.end());
    // The length of a run of equal pairs is the number of shared vertices. The neighbours of unit
    // u end up in adj[adj_first[u]] up to adj[adj_first[u + 1]]: the counts go in one place late,
    // and the running sum below makes them offsets.
    std::vector<uint32_t> adj_first(n + 1, 0);
    std::vector<std::pair<uint32_t, uint32_t>> adj;  // (neighbour, shared vertices)
    for (size_t i = 0; i < pairs.size();) {
        size_t j = i;
        while (j < pairs.size() && pairs[j] == pairs[i]) ++j;
        adj.push_back({pairs[i].second, uint32_t(j - i)});
        ++adj_first[pairs[i].first + 1];
        i = j;
    }
    for (size_t u = 0; u < n; ++u) adj_first[u + 1] += adj_first[u];
    // Seeds in spatial order (Morton code of the unit centres).
    float lo[3], hi[3];
    for (int k = 0; k < 3; ++k) lo[k] = std::numeric_limits<float>::max(), hi[k] = -lo[k];
    for (const auto& c : centre)
        for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], c[k]), hi[k] = std::max(hi[k], c[k]);
    std::vector<uint64_t> key(n);
    for (uint32_t u = 0; u < n; ++u) {
        // Interleaves ten bits per axis into a 30-bit code. The unit number sits in the low 32
        // bits, so equal codes keep a fixed order and the seed can be read back from the key.
        uint64_t m = 0;
        uint32_t q[3];
        for (int k = 0; k < 3; ++k)
            q[k] = uint32_t(std::clamp((centre[u][k] - lo[k]) / std::max(hi[k] - lo[k], 1e-20f), 0.f, 1.f) * 1023.f);
        for (int bit = 9; bit >= 0; --bit)
            for (int k = 0; k < 3; ++k) m = (m << 1) | ((q[k] >> bit) & 1u);
        key[u] = (m << 32) | u;
    }
    std::sort(key.begin(), key.end());
    std::vector<char> taken(n, 0);
    std::vector<uint32_t> score(n, 0);
    level.clear();
    groups.clear();
    for (uint64_t k : key) {
        // The low half of the key is the unit number.
        const uint32_t seed = uint32_t(k & 0xFFFFFFFFu);
        if (taken[seed]) continue;
        std::vector<uint32_t> members{seed}, frontier;
        taken[seed] = 1;
        uint32_t clusters = unit_clusters[seed], bytes = unit_bytes[seed];
        // `m` is kept between rounds, so each member's neighbours are added to the scores once. A
        // round takes in the newest members, then picks the next unit.
        for (size_t m = 0;;) {
            for (; m < members.size(); ++m)
                for (uint32_t a = adj_first[members[m]]; a < adj_first[members[m] + 1]; ++a) {
                    const uint32_t v = adj[a].first;
                    if (taken[v]) continue;
                    // A score of 0 means the unit is not in the frontier yet. Shared counts are at
                    // least 1, so a unit enters the list once per group.
                    if (score[v] == 0) frontier.push_back(v);
                    score[v] += adj[a].second;
                }
            // Picks the highest total of vertices shared with the group so far, the earliest on a
            // tie. A unit that would break either limit is passed over, but a smaller one can
            // still be taken.
            uint32_t best = UINT32_MAX;
            for (uint32_t v : frontier)
                if (!taken[v] && clusters + unit_clusters[v] <= group_clusters &&
                    bytes + unit_bytes[v] <= kVirtualCookPageBytes && (best == UINT32_MAX || score[v] > score[best]))
                    best = v;
            if (best == UINT32_MAX) break;
            taken[best] = 1;
            members.push_back(best);
            clusters += unit_clusters[best];
            bytes += unit_bytes[best];
        }
        // Clears just the scores this group touched, which covers all that are not zero.
        for (uint32_t v : frontier) score[v] = 0;
        // Members are written one after the other, so both the group and each unit in it are
        // consecutive runs of the table.
        const uint32_t group_first = uint32_t(cs.size());
        for (uint32_t u : members) {
            level.push_back({uint32_t(cs.size()), units[u].count});
            for (uint32_t i = units[u].first; i < units[u].first + units[u].count; ++i) cs.push_back(std::move(made[i]));
        }
        groups.push_back({group_first, uint32_t(cs.size()) - group_first});
    }
}

}  // namespace

VgExpected<VirtualCookedMesh, VirtualArchiveError> virtual_cook_mesh(const VirtualCookInput& in) {
    const size_t vertex_count = in.positions.size() / 3;
    // The rest of the function divides and indexes by threes and relies on these conditions.
    if (in.positions.size() % 3 != 0 || in.indices.empty() || in.indices.size() % 3 != 0)
        return invalid("cook input needs xyz positions and whole triangles");
    if (!in.normals.empty() && in.normals.size() != in.positions.size())
        return invalid("cook input has " + std::to_string(in.normals.size() / 3) + " normals for " +
                       std::to_string(vertex_count) + " vertices");
    for (uint32_t i : in.indices)
        if (i >= vertex_count) return invalid("cook input index " + std::to_string(i) + " is past its vertices");
    // Grouping is what lets borders between clusters be simplified. A group's own outline is
    // locked, so clusters grouped alone would keep their borders at each level.
    if (in.group_clusters < 2) return invalid("cook groups need at least two clusters");

    const uint32_t stride = in.quantise ? kVirtualQuantisedVertexBytes : kVirtualFloat32VertexBytes;
    // Quantised positions lie on one power-of-two grid that spans the mesh in 65,535 steps, and are
    // snapped to it before anything else, so every cluster encodes a shared vertex exactly.
    std::vector<float> snapped;
    float grid = 0;
    std::span<const float> positions = in.positions;
    if (in.quantise) {
        float extent = 0;
        for (int k = 0; k < 3; ++k) {
            float a = in.positions[size_t(k)], b = a;
            for (size_t i = size_t(k); i < in.positions.size(); i += 3) a = std::min(a, in.positions[i]), b = std::max(b, in.positions[i]);
            extent = std::max(extent, b - a);
        }
        if (!std::isfinite(extent)) return invalid("cook input has positions that are not finite");
        // Rounds the step up to a power of two, so dividing and multiplying by it adds no rounding
        // for ordinary values. An extent of 10 needs about 0.000153, which becomes 2^-12 or
        // 0.000244. Dividing by 65534 leaves one step for rounding at the two ends, and the lower
        // limit keeps log2 finite when the points coincide.
        grid = std::exp2(std::ceil(std::log2(std::max(extent, 1e-30f) / 65534.f)));
        snapped.resize(in.positions.size());
        for (size_t i = 0; i < snapped.size(); ++i) snapped[i] = std::round(in.positions[i] / grid) * grid;
        positions = snapped;
    }
    std::vector<Cluster> leaves;
    {
        std::vector<uint32_t> sorted(in.indices.size());
        // Orders triangles by position first, so that the splitter meets neighbours close
        // together.
        meshopt_spatialSortTriangles(sorted.data(), in.indices.data(), in.indices.size(), positions.data(),
                                     vertex_count, 12);
        // The leaves index the source mesh directly, so local and source numbers are the same
        // here.
        std::vector<uint32_t> identity(vertex_count);
        for (uint32_t i = 0; i < vertex_count; ++i) identity[i] = i;
        split(sorted, positions, identity, 0, leaves);
    }
    // Leaves replace nothing, so each is a unit of its own and may join any group.
    std::vector<Range> leaf_units;
    for (uint32_t i = 0; i < leaves.size(); ++i) leaf_units.push_back({i, 1});
    std::vector<Cluster> cs;
    std::vector<Range> level;   // the current level's units (parent sets), consecutive in the table
    std::vector<Range> groups;  // the current level's groups: runs of whole units, one page each
    append_grouped(std::move(leaves), leaf_units, stride, in.group_clusters, cs, level, groups);
    uint32_t page_count = 0;

    for (uint32_t lod = 0;; ++lod) {
        // The current level is always the tail of the table, from its first unit to the end.
        const uint32_t level_first = level.front().first;
        const uint32_t level_clusters = uint32_t(cs.size()) - level_first;
        // Stops when few enough clusters remain to serve as roots, or before a parent level would
        // reach the level limit.
        if (level_clusters <= in.max_roots || lod + 2 >= kVirtualCookMaxLevels) break;
        std::vector<Cluster> made;
        std::vector<Range> units;  // into `made`, one per group
        // Groups simplify independently, on several threads; their parents join in group order.
        std::vector<std::vector<Cluster>> group_parents(groups.size());
        // The threads read `cs` and write to their own slot of group_parents; the table must not
        // grow while they run.
        parallel_for(groups.size(), [&](size_t gi) {
            const Range& g = groups[gi];
            std::vector<Cluster>& out = group_parents[gi];
            // The group as a compact mesh of its own, so that its outline is a border to keep.
            std::unordered_map<uint32_t, uint32_t> local;
            // Vertices are numbered in the order they are first met. Those shared by clusters of
            // the group become one local vertex, so just the group's outer edge is a border.
            std::vector<uint32_t> to_source, indices;
            std::vector<float> pos;
            float child_error = 0;
            Sphere sphere = cs[g.first].sphere;
            for (uint32_t i = g.first; i < g.first + g.count; ++i) {
                const Cluster& c = cs[i];
                child_error = std::max(child_error, c.error);
                // Encloses the spheres of all children, so a parent's sphere contains the spheres
                // of the clusters below it.
                sphere = merge(sphere, c.sphere);
                for (uint8_t k : c.corners) {
                    const uint32_t s = c.vertices[k];
                    auto [it, fresh] = local.emplace(s, uint32_t(to_source.size()));
                    if (fresh) {
                        to_source.push_back(s);
                        pos.insert(pos.end(), &positions[size_t(s) * 3], &positions[size_t(s) * 3] + 3);
                    }
                    indices.push_back(it->second);
                }
            }
            std::vector<uint32_t> simplified(indices.size());
            float relative = 0;
            // Half of the triangles, rounded down to whole ones: 300 indices give a target of 150,
            // and 39 give 18.
            const size_t target = (indices.size() / 6) * 3;
            // Locking the border keeps a group's outline identical before and after, so
            // neighbouring groups shown at different levels still meet without cracks. It can also
            // stop the simplifier short of the target.
            size_t kept = meshopt_simplify(simplified.data(), indices.data(), indices.size(), pos.data(),
                                           to_source.size(), 12, target, 1.0f, meshopt_SimplifyLockBorder, &relative);
            // If nothing is left, the group's own triangles are used again at no added error, so
            // that the parents do not vanish.
            if (kept < 3) {
                simplified = indices;
                kept = indices.size();
                relative = 0;
            }
            simplified.resize(kept);
            // The simplifier's error is relative to the group's extent.
            const float geometric = relative * meshopt_simplifyScale(pos.data(), to_source.size(), 12);
            const float shading = shading_error(pos, to_source, indices, simplified, in.normals, in.normal_tolerance);
            // Adding to the largest child error means the error does not fall towards the root. A
            // child error of 0.02, a geometric error of 0.01 and a shading error of 0.03 give
            // 0.05.
            const float error = child_error + std::max(geometric, shading);
            split(simplified, pos, to_source, lod + 1, out);
            // The parents made from one group share error, sphere and child range, so a test on
            // error and sphere gives the same answer for each and the group can be replaced as a
            // whole.
            for (Cluster& c : out) {
                c.error = error;
                c.sphere = sphere;
                c.child_first = g.first;
                c.child_count = g.count;
            }
        });
        // Joining in group order after the threads are done makes the table independent of their
        // timing.
        for (std::vector<Cluster>& parents : group_parents) {
            units.push_back({uint32_t(made.size()), uint32_t(parents.size())});
            for (Cluster& c : parents) made.push_back(std::move(c));
        }
        // Leaves before the table or any link is touched: `made` is dropped, and `level` still
        // describes the clusters that now become roots.
        if (made.size() >= level_clusters) break;  // no progress: this level stays the root level
        // Kept aside because append_grouped refills `groups`, while the old groups are still
        // needed for page numbers.
        const std::vector<Range> child_groups = std::move(groups);
        append_grouped(std::move(made), units, stride, in.group_clusters, cs, level, groups);
        // Each child group's parents, wherever its unit went.
        for (const Range& u : level) {
            // A unit's clusters all name the same children, so the first one is enough to find
            // them.
            const Cluster& parent = cs[u.first];
            for (uint32_t i = parent.child_first; i < parent.child_first + parent.child_count; ++i) {
                cs[i].parent_first = u.first;
                cs[i].parent_count = u.count;
            }
        }
        // A level gets its pages once it is known to have parents, one page per group;
        // append_grouped kept groups to the page size as it added units to them.
        for (uint32_t g = 0; g < child_groups.size(); ++g)
            for (uint32_t i = child_groups[g].first; i < child_groups[g].first + child_groups[g].count; ++i)
                cs[i].page = page_count + g;
        page_count += uint32_t(child_groups.size());
    }
    // Root groups: one page each.
    for (const Range& u : level) {
        // Works through the units of the last level, each getting its own page. When the leaves
        // are already the roots, each unit is one cluster, so each leaf has a page to itself.
        uint32_t ub = 0;
        for (uint32_t i = u.first; i < u.first + u.count; ++i) {
            ub += payload_bytes(cs[i], stride);
            cs[i].page = page_count;
        }
        if (ub > kVirtualCookPageBytes) return invalid("root range at " + std::to_string(u.first) + " needs " + std::to_string(ub) + " bytes, more than a page");
        ++page_count;
    }

    // Bounds: the vertices' box; for quantised clusters the grid-aligned box of 65,535 steps.
    for (Cluster& c : cs) {
        // Starts as an inverted box, so the first vertex sets both ends.
        c.lo.fill(std::numeric_limits<float>::max());
        c.hi.fill(-std::numeric_limits<float>::max());
        for (uint32_t s : c.vertices)
            for (int k = 0; k < 3; ++k) {
                c.lo[k] = std::min(c.lo[k], positions[size_t(s) * 3 + k]);
                c.hi[k] = std::max(c.hi[k], positions[size_t(s) * 3 + k]);
            }
        if (in.quantise)
            for (int k = 0; k < 3; ++k) {
                // The upper corner is 65,535 steps from the lower one and not the real extent. A
                // decoder that maps 0..65535 onto this box thus gets the same step for each
                // cluster, and a vertex shared by two clusters decodes to the same position.
                c.lo[k] = std::floor(c.lo[k] / grid) * grid;
                c.hi[k] = c.lo[k] + 65535.f * grid;
            }
    }
    // Pages: each page holds its clusters' vertices then their corners, 4-byte aligned.
    VirtualCookedMesh out;
    std::vector<std::vector<uint8_t>> pages(page_count);
    for (Cluster& c : cs) {
        std::vector<uint8_t>& p = pages[c.page];
        // The page is padded after each cluster, so this offset is a multiple of 4, as the archive
        // reader requires.
        c.vertex_offset = uint32_t(p.size());
        for (uint32_t s : c.vertices) {
            // Stands in when the mesh has no normals.
            float n[3] = {0, 0, 1};
            if (!in.normals.empty()) std::memcpy(n, &in.normals[size_t(s) * 3], 12);
            if (in.quantise) {
                // Position steps fill bytes 0 to 5, the octahedral normal 6 to 9 and the white
                // colour 22 to 25; the rest stays zero. The array size must equal the stride
                // constant that payload_bytes and the entries use.
                uint8_t v[30] = {};
                for (int k = 0; k < 3; ++k) {
                    // Both values are multiples of the grid step, so the quotient is a whole
                    // number and lround merely converts it.
                    const long q = std::lround((positions[size_t(s) * 3 + k] - c.lo[k]) / grid);
                    if (q < 0 || q > 65535) return invalid("cook could not quantise vertex " + std::to_string(s));
                    v[2 * k] = uint8_t(q), v[2 * k + 1] = uint8_t(q >> 8);
                }
                const auto o = octahedral(n);
                for (int k = 0; k < 2; ++k) v[6 + 2 * k] = uint8_t(uint16_t(o[k])), v[7 + 2 * k] = uint8_t(uint16_t(o[k]) >> 8);
                v[22] = v[23] = v[24] = v[25] = 255;  // white
                p.insert(p.end(), v, v + sizeof(v));
            } else {
                // Eighteen floats, 72 bytes: position first, normal from index 3, white from index
                // 14 and zeros elsewhere. As above, the size has to match the stride.
                float v[18] = {};
                std::memcpy(v, &positions[size_t(s) * 3], 12);
                std::memcpy(v + 3, n, 12);
                v[14] = v[15] = v[16] = v[17] = 1;  // white
                const auto* b = reinterpret_cast<const uint8_t*>(v);
                p.insert(p.end(), b, b + sizeof(v));
            }
        }
        c.corner_offset = uint32_t(p.size());
        p.insert(p.end(), c.corners.begin(), c.corners.end());
        // Pads to a multiple of 4, in agreement with payload_bytes.
        p.resize((p.size() + 3u) & ~size_t(3));
    }
    auto blob = std::make_shared<std::vector<uint8_t>>();
    for (uint32_t i = 0; i < page_count; ++i) {
        VirtualPageRecord r;
        // The digest covers the whole page, padding included.
        r.sha256 = hash::sha256(pages[i]);
        // Taken before the page is appended, so it counts from the start of the page data.
        r.offset = blob->size();
        r.size = uint32_t(pages[i].size());
        blob->insert(blob->end(), pages[i].begin(), pages[i].end());
        out.archive.pages.push_back(r);
    }
    out.archive.page_data = VirtualPageBlob(blob);
    // The last level is the tail of the table, so the roots run from its first unit to the end.
    out.archive.roots[in.source_mesh] = {level.front().first, uint32_t(cs.size())};
    for (uint32_t i = 0; i < cs.size(); ++i) {
        const Cluster& c = cs[i];
        // Page and links are stored here and again in the entry below; the archive reader refuses
        // a mesh in which the two differ.
        out.archive.clusters.push_back({in.source_mesh, c.page, c.parent_first, c.parent_count, c.child_first, c.child_count});
        GpuVirtualClusterEntry e{};
        // The spare fourth components carry the cluster's error here and its sphere radius in the
        // next row.
        e.aabb_min_error[0] = c.lo[0], e.aabb_min_error[1] = c.lo[1], e.aabb_min_error[2] = c.lo[2], e.aabb_min_error[3] = c.error;
        e.aabb_max_radius[0] = c.hi[0], e.aabb_max_radius[1] = c.hi[1], e.aabb_max_radius[2] = c.hi[2], e.aabb_max_radius[3] = c.sphere.r;
        e.sphere[0] = c.sphere.c[0], e.sphere[1] = c.sphere.c[1], e.sphere[2] = c.sphere.c[2], e.sphere[3] = c.sphere.r;
        e.normal_cone[0] = c.bounds.cone_axis[0], e.normal_cone[1] = c.bounds.cone_axis[1];
        e.normal_cone[2] = c.bounds.cone_axis[2], e.normal_cone[3] = c.bounds.cone_cutoff;
        e.identity[0] = i, e.identity[1] = in.source_mesh;
        e.page_lod_counts[0] = c.page, e.page_lod_counts[1] = c.level;
        e.page_lod_counts[2] = uint32_t(c.vertices.size()), e.page_lod_counts[3] = uint32_t(c.corners.size() / 3);
        e.payload[0] = c.vertex_offset, e.payload[1] = c.corner_offset, e.payload[2] = stride;
        e.relations[0] = c.parent_first, e.relations[1] = c.parent_count;
        e.relations[2] = c.child_first, e.relations[3] = c.child_count;
        out.entries.push_back(e);
    }
    return out;
}

// Starts from an icosahedron and splits each triangle into four per step, so s steps give 20 * 4^s
// triangles: 20, 80, 320 and so on.
VirtualSourceMesh virtual_icosphere(uint32_t subdivisions) {
    VirtualSourceMesh m;
    const float t = (1.f + std::sqrt(5.f)) * 0.5f;
    const float base[12][3] = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                               {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    // Scales each point to length 1, which puts it on the unit sphere, and returns its number.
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
            // Ordering the ends gives an edge the same key from both of its triangles, so they
            // share one middle vertex and the surface stays closed.
            const auto key = std::minmax(a, b);
            auto it = mid.find(key);
            if (it != mid.end()) return it->second;
            // The sum needs no halving, because add() scales it to unit length anyway.
            const uint32_t v = add(m.positions[a * 3] + m.positions[b * 3], m.positions[a * 3 + 1] + m.positions[b * 3 + 1],
                                   m.positions[a * 3 + 2] + m.positions[b * 3 + 2]);
            mid.emplace(key, v);
            return v;
        };
        std::vector<uint32_t> next;
        for (size_t i = 0; i < m.indices.size(); i += 3) {
            const uint32_t a = m.indices[i], b = m.indices[i + 1], c = m.indices[i + 2];
            const uint32_t ab = middle(a, b), bc = middle(b, c), ca = middle(c, a);
            // Three corner triangles and the middle one, all wound like the original.
            next.insert(next.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
        }
        m.indices = std::move(next);
    }
    // On a unit sphere around the origin the normal equals the position.
    m.normals = m.positions;
    return m;
}

}  // namespace alder
