// Virtual geometry: the offline cook on an icosphere (clusters, groups, pages, the hierarchy's
// invariants), the archive reader's refusals and the cut the selection rule draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/virtual_geometry/cook.hpp"
#include "engine/virtual_geometry/emission.hpp"
#include "engine/virtual_geometry/embedded_wgsl.hpp"
#include "engine/virtual_geometry/hiz.hpp"
#include "engine/virtual_geometry/selection.hpp"
#include "engine/virtual_geometry/selection_pass.hpp"
#include "engine/virtual_geometry/selector.hpp"
#include "platform/hash/sha256.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

// Cooks the sphere on the first call and hands the same read-only mesh to each later caller, so
// tests must copy it before changing anything. A failed cook is reported in whichever test called
// first; the later ones then get an empty mesh with no clusters and no roots, which is why the
// first test asserts that clusters exist.
const VirtualCookedMesh& cooked_icosphere() {
    static const VirtualCookedMesh mesh = [] {
        const VirtualSourceMesh s = virtual_icosphere(5);
        VirtualCookInput in;
        in.positions = s.positions;
        in.normals = s.normals;
        in.indices = s.indices;
        auto r = virtual_cook_mesh(in);
        // ADD_FAILURE records the error without returning. The ASSERT macros can't be used here,
        // because they return without a value and this lambda has to return a mesh.
        if (!r) ADD_FAILURE() << r.error().message();
        return r ? *r : VirtualCookedMesh{};
    }();
    return mesh;
}

// Reads exactly three floats from each side, so a four-float sphere can be passed directly: its
// centre is used and the radius in element 3 is ignored.
float distance(const float* a, const float* b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Decodes each cluster straight from its page, the way a consumer of the GPU entry would:
// payload[0] is the byte offset of the vertices, payload[1] that of the corners and payload[2] the
// vertex stride, with vertex and triangle counts in page_lod_counts[2] and [3]. Comparing the
// result with the unit sphere shows that offsets, counts, boxes and spheres agree with one
// another.
TEST(VgCook, IcosphereClustersFitTheirPagesAndDecodeToTheSphere) {
    const VirtualCookedMesh& m = cooked_icosphere();
    const VirtualArchive& a = m.archive;
    ASSERT_FALSE(a.clusters.empty());
    uint64_t leaf_triangles = 0;
    for (uint32_t i = 0; i < a.clusters.size(); ++i) {
        const GpuVirtualClusterEntry& e = m.entries[i];
        const uint32_t nv = e.page_lod_counts[2], nt = e.page_lod_counts[3];
        ASSERT_GE(nt, 1u);
        // Up to 128 triangles and 255 vertices. A corner is a single byte, so with at most 255
        // vertices the valid corners run from 0 to 254 and the value 255 can never name one.
        ASSERT_LE(nt, 128u);
        ASSERT_LE(nv, 255u);
        const auto page = a.page_bytes(a.clusters[i].page);
        ASSERT_TRUE(page);
        EXPECT_EQ(hash::sha256(*page), a.pages[a.clusters[i].page].sha256);
        // Both ranges are asserted before the loops below read from the page. Corners take three
        // bytes per triangle, so 128 triangles need 384 bytes. A non-fatal check here would let a
        // bad offset read past the page.
        ASSERT_LE(e.payload[0] + nv * e.payload[2], page->size()) << "cluster " << i;
        ASSERT_LE(e.payload[1] + nt * 3, page->size()) << "cluster " << i;
        for (uint32_t k = 0; k < nt * 3; ++k) ASSERT_LT((*page)[e.payload[1] + k], nv) << "cluster " << i;
        for (uint32_t v = 0; v < nv; ++v) {
            const VirtualVertex d = virtual_decode_vertex(*page, e.payload[0] + v * e.payload[2], 1, {}, {});
            const float o[3] = {0, 0, 0};
            ASSERT_NEAR(distance(d.position.data(), o), 1.f, 1e-5f);
            for (int k = 0; k < 3; ++k) {
                ASSERT_GE(d.position[k], e.aabb_min_error[k]);
                ASSERT_LE(d.position[k], e.aabb_max_radius[k]);
            }
            // The bounding sphere must hold each decoded vertex; the factor 1.0001 allows for
            // float rounding in the distance and the radius.
            ASSERT_LE(distance(d.position.data(), e.sphere), e.sphere[3] * 1.0001f) << "cluster " << i;
        }
        if (a.clusters[i].child_count == 0) leaf_triangles += nt;
    }
    // Subdividing an icosahedron five times gives 20 × 4^5 = 20480 triangles. The clusters without
    // children must hold them all, so splitting into clusters neither loses nor repeats a
    // triangle.
    EXPECT_EQ(leaf_triangles, 20480u);
}

// Checks the links that the selection rule depends on. Roots sit at the end of the cluster array,
// so "has no parent" and "index at or past roots.first" must mean the same thing. Along each link
// the error may not shrink, the level rises by one and the parent's sphere encloses the child's,
// and the parent's child range must be exactly the group the child belongs to.
TEST(VgCook, IcosphereHierarchyNestsAndGroupsOwnOnePageEach) {
    const VirtualCookedMesh& m = cooked_icosphere();
    const VirtualArchive& a = m.archive;
    ASSERT_EQ(a.roots.size(), 1u);
    const VirtualRootRange roots = a.roots.begin()->second;
    EXPECT_EQ(roots.end, a.clusters.size());
    EXPECT_LE(roots.end - roots.first, 64u);
    EXPECT_GE(m.entries[roots.first].page_lod_counts[1], 2u);  // a real hierarchy, not one level
    // Maps a page to the first cluster of the group stored in it, with -1 for a page not yet met.
    // The first cluster of a group claims its page; a cluster of another group on the same page
    // then fails the comparison. Any -1 left at the end is a page no cluster uses.
    std::vector<int> page_group(a.pages.size(), -1);
    for (uint32_t i = 0; i < a.clusters.size(); ++i) {
        const VirtualClusterRecord& c = a.clusters[i];
        EXPECT_EQ(c.parent_first == kVirtualNoParent, i >= roots.first) << "cluster " << i;
        const auto g = virtual_cluster_group(a, i);
        ASSERT_TRUE(g);
        ASSERT_EQ(g->pages.size(), 1u) << "cluster " << i;
        if (page_group[g->pages[0]] < 0) page_group[g->pages[0]] = int(g->first);
        EXPECT_EQ(page_group[g->pages[0]], int(g->first)) << "two groups share page " << g->pages[0];
        if (c.parent_first == kVirtualNoParent) continue;
        for (uint32_t p = c.parent_first; p < c.parent_first + c.parent_count; ++p) {
            const GpuVirtualClusterEntry &e = m.entries[i], &pe = m.entries[p];
            // If a parent could have a smaller error than its child, both might pass the threshold
            // at once and the surface would be drawn twice along that chain. Equal errors are
            // allowed.
            EXPECT_GE(pe.aabb_min_error[3], e.aabb_min_error[3]) << i << " -> " << p;
            EXPECT_EQ(pe.page_lod_counts[1], e.page_lod_counts[1] + 1);
            // One sphere lies inside another when the distance between centres plus the inner
            // radius is at most the outer radius. For example, centres 0.1 apart with a child
            // radius of 0.2 need a parent radius of at least 0.3, give or take rounding.
            EXPECT_LE(distance(e.sphere, pe.sphere) + e.sphere[3], pe.sphere[3] * 1.0001f) << i << " -> " << p;
            EXPECT_EQ(a.clusters[p].child_first, g->first);
            EXPECT_EQ(a.clusters[p].child_count, g->count);
        }
        // The sphere is curved, so merging its triangles has to move the surface and a parent's
        // error can't be zero. A flat mesh would not satisfy this.
        EXPECT_GT(m.entries[c.parent_first].aabb_min_error[3], 0.f);
    }
    for (int g : page_group) EXPECT_GE(g, 0);
}

// Writes the cooked mesh to bytes, reads it back and compares both halves: the GPU entries as raw
// memory, the archive records field by field. The size assertions come before the loops because
// those index both sides with one counter.
TEST(VgCook, ArchiveRoundTripsThroughItsBytes) {
    const VirtualCookedMesh& m = cooked_icosphere();
    const std::vector<uint8_t> bytes = virtual_archive_bytes(m);
    auto r = virtual_read_archive(bytes);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->archive.clusters.size(), m.archive.clusters.size());
    EXPECT_EQ(std::memcmp(r->entries.data(), m.entries.data(), m.entries.size() * sizeof(GpuVirtualClusterEntry)), 0);
    for (size_t i = 0; i < m.archive.clusters.size(); ++i) {
        const auto &x = r->archive.clusters[i], &y = m.archive.clusters[i];
        EXPECT_TRUE(x.page == y.page && x.parent_first == y.parent_first && x.parent_count == y.parent_count &&
                    x.child_first == y.child_first && x.child_count == y.child_count && x.source_mesh == y.source_mesh);
    }
    ASSERT_EQ(r->archive.pages.size(), m.archive.pages.size());
    for (uint32_t p = 0; p < m.archive.pages.size(); ++p) {
        const auto x = r->archive.page_bytes(p), y = m.archive.page_bytes(p);
        ASSERT_TRUE(x && y);
        // The form of std::equal with both end iterators also fails when the lengths differ, so a
        // page that came back cut short is caught as well.
        EXPECT_TRUE(std::equal(x->begin(), x->end(), y->begin(), y->end())) << "page " << p;
        EXPECT_EQ(r->archive.pages[p].sha256, m.archive.pages[p].sha256);
    }
    EXPECT_EQ(r->archive.roots.begin()->second.first, m.archive.roots.begin()->second.first);
}

// Quantised cook of a finer sphere in large groups: every level keeps halving down to the roots,
// the reader accepts it, and the leaves and the roots are each closed meshes in their decoded
// positions (a vertex two clusters share decodes alike, so no edge is left open).
TEST(VgCook, QuantisedCookKeepsSimplifyingAndStaysWatertight) {
    const VirtualSourceMesh s = virtual_icosphere(6);
    auto cooked = virtual_cook_mesh({.positions = s.positions, .normals = s.normals, .indices = s.indices,
                                     .group_clusters = 32, .quantise = true});
    ASSERT_TRUE(cooked) << cooked.error().message();
    auto reread = virtual_read_archive(virtual_archive_bytes(*cooked));
    ASSERT_TRUE(reread) << reread.error().message();
    const VirtualArchive& a = cooked->archive;
    const VirtualRootRange roots = a.roots.begin()->second;
    EXPECT_LE(roots.end - roots.first, 64u);
    // The level of the first root is taken as the top level. The loop asserts that no cluster lies
    // above it before using the level as an index, which keeps level_triangles within its bounds.
    const uint32_t root_level = cooked->entries[roots.first].page_lod_counts[1];
    std::vector<uint64_t> level_triangles(root_level + 1, 0);
    using Point = std::array<float, 3>;
    // Edges are keyed by decoded positions, not vertex numbers, because each cluster numbers its
    // own vertices. Positions are compared exactly: if two clusters decoded a shared vertex even
    // one bit apart, its edges would become different keys with odd counts.
    std::map<std::pair<Point, Point>, int> leaf_edges, root_edges;
    for (uint32_t i = 0; i < a.clusters.size(); ++i) {
        const GpuVirtualClusterEntry& e = cooked->entries[i];
        ASSERT_EQ(e.payload[2], kVirtualQuantisedVertexBytes);
        ASSERT_LE(e.page_lod_counts[1], root_level);
        level_triangles[e.page_lod_counts[1]] += e.page_lod_counts[3];
        const auto page = a.page_bytes(a.clusters[i].page);
        ASSERT_TRUE(page);
        std::vector<Point> p;
        for (uint32_t v = 0; v < e.page_lod_counts[2]; ++v) {
            // Quantised vertices are decoded with the cluster's entry as an argument, unlike the
            // plain decode in the first test. The tolerance of 1e-4 is ten times wider than there,
            // since quantising moves the positions a little.
            p.push_back(virtual_decode_cluster_vertex(*page, e, v).position);
            const float o[3] = {0, 0, 0};
            ASSERT_NEAR(distance(p.back().data(), o), 1.f, 1e-4f) << "cluster " << i;
        }
        const bool leaf = a.clusters[i].child_count == 0, root = i >= roots.first;
        for (uint32_t t = 0; t < e.page_lod_counts[3]; ++t)
            for (int k = 0; k < 3; ++k) {
                const Point x = p[(*page)[e.payload[1] + t * 3 + k]], y = p[(*page)[e.payload[1] + t * 3 + (k + 1) % 3]];
                // Ordering the two ends makes the key the same whichever way a triangle runs along
                // the edge. std::minmax returns references to its arguments, so x and y have to be
                // named locals that outlive this use; the map copies them when it makes its key.
                const auto edge = std::minmax(x, y);
                if (leaf) ++leaf_edges[edge];
                if (root) ++root_edges[edge];
            }
    }
    EXPECT_EQ(level_triangles[0], 81920u);
    // Each level may keep at most 60 % of the triangles below it, which leaves some slack over an
    // exact halving. From 81920 leaf triangles, level 1 may hold at most 49152. A simplifier that
    // stalls at locked group borders would break this bound on some level.
    for (uint32_t l = 1; l <= root_level; ++l)
        EXPECT_LE(double(level_triangles[l]), 0.6 * double(level_triangles[l - 1])) << "level " << l;
    for (const auto* edges : {&leaf_edges, &root_edges}) {
        // In a closed mesh two triangles meet at each edge, so counts are even. An edge seen once
        // adds 1 to the total and one seen twice adds 0; four triangles on one edge also pass.
        size_t open = 0;
        for (const auto& [edge, n] : *edges) open += n % 2;  // an odd count: an edge with a crack beside it
        EXPECT_EQ(open, 0u) << (edges == &leaf_edges ? "leaves" : "roots");
    }
}

// A flat grid simplifies without geometric error, so its parents' errors come from shading alone:
// none when every normal is +z, some when the normals sway, and then still growing rootward.
TEST(VgCook, NormalsThatSwayCountInTheErrorOfAFlatGrid) {
    // The grid has 129 × 129 vertices and 128 × 128 × 2 = 32768 triangles, with cells 1/128 wide.
    // That is enough to give the cook a second level, which the assertion on parent_error
    // requires.
    constexpr uint32_t n = 128;
    std::vector<float> positions, flat, sway;
    std::vector<uint32_t> indices;
    for (uint32_t y = 0; y <= n; ++y)
        for (uint32_t x = 0; x <= n; ++x) {
            positions.insert(positions.end(), {float(x) / n, float(y) / n, 0.f});
            flat.insert(flat.end(), {0.f, 0.f, 1.f});
            // A tilt of s turns +z into (s, 0, 1), and dividing by the square root of 1 + s²
            // brings it back to unit length. The tilt stays within ±0.3 and changes from vertex to
            // vertex, while the positions stay flat.
            const float s = 0.3f * std::sin(float(x) * 0.7f) * std::cos(float(y) * 0.9f);
            sway.insert(sway.end(), {s / std::sqrt(1 + s * s), 0.f, 1 / std::sqrt(1 + s * s)});
        }
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x) {
            // Rows are n + 1 vertices apart, so the vertex above a is a + n + 1. Both triangles of
            // a cell run counter-clockwise seen from +z, which agrees with the flat normals.
            const uint32_t a = y * (n + 1) + x;
            indices.insert(indices.end(), {a, a + 1, a + n + 2, a, a + n + 2, a + n + 1});
        }
    // The middle case uses swaying normals with a tolerance of 0 and expects no error, so a
    // tolerance of 0 takes shading out of the error altogether. Only swaying normals together with
    // a tolerance above 0 may raise it.
    for (const auto& [normals, tolerance, shaded] :
         {std::tuple{&flat, 0.1f, false}, std::tuple{&sway, 0.f, false}, std::tuple{&sway, 0.1f, true}}) {
        auto m = virtual_cook_mesh({.positions = positions, .normals = *normals, .indices = indices, .normal_tolerance = tolerance});
        ASSERT_TRUE(m) << m.error().message();
        // Starts at -1 so that "no level 1 cluster found" differs from "level 1 with zero error".
        // Flat cases really give values near 0, so 0 could not serve as the marker.
        float parent_error = -1;
        for (uint32_t i = 0; i < m->entries.size(); ++i) {
            const GpuVirtualClusterEntry& e = m->entries[i];
            if (e.page_lod_counts[1] == 1) parent_error = std::max(parent_error, e.aabb_min_error[3]);
            const VirtualClusterRecord& c = m->archive.clusters[i];
            if (c.parent_first != kVirtualNoParent) {
                EXPECT_GE(m->entries[c.parent_first].aabb_min_error[3], e.aabb_min_error[3]) << "cluster " << i;
            }
        }
        ASSERT_GE(parent_error, 0.f) << "no second level";
        if (shaded) {
            // Both limits are fractions of a grid cell. The shaded case must exceed a tenth of a
            // cell, about 7.8e-4; the others must stay below a ten-thousandth of a cell, about
            // 7.8e-7, which leaves room for float noise alone.
            EXPECT_GT(parent_error, 0.1f / n) << "swaying normals cost no error";
        } else {
            EXPECT_LT(parent_error, 1e-4f / n) << "tolerance " << tolerance;
        }
    }
}

// Overwrites four bytes at `at` with v, lowest byte first, on any host: 2 becomes 02 00 00 00.
// There is no bounds check, so at + 3 has to lie inside the vector.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(v >> (8 * k));
}

// Damages one aspect of a good archive per case and expects a refusal that names it. Most cases
// are byte patches, so the offsets here mirror the written layout and must be changed along with
// it.
TEST(VgCook, ReaderRefusesBadArchives) {
    const VirtualCookedMesh& m = cooked_icosphere();
    const std::vector<uint8_t> good = virtual_archive_bytes(m);
    const uint32_t clusters = uint32_t(m.archive.clusters.size());
    // The cases use cluster 0 as one that has a parent and the last cluster as a root. They depend
    // on the cook's order, with roots placed at the end.
    const uint32_t leaf = 0, parent = m.archive.clusters[0].parent_first;
    const size_t cl = 32, entry = 24;  // cluster i at cl + 152 i; its GPU entry 24 bytes in
    // Byte offset of a field within cluster i's record: field 8 of cluster 2 is at 32 + 152 × 2 +
    // 8 = 344. Fields of the embedded GPU entry need `entry` added, so entry + 112 is byte 136 of
    // the record.
    auto at = [&](uint32_t i, size_t field) { return cl + 152 * size_t(i) + field; };
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> mutate;
        const char* detail;
    };
    // Links are stored twice, in the record and in its GPU entry. Cases aimed at a range or a
    // missing back link patch both copies alike, otherwise the reader could refuse them for
    // relations that differ and the intended check would not be reached. The "relations differ"
    // case patches the entry alone for exactly that reason. The page table starts after the last
    // cluster record, at 32 + 152 × clusters.
    const Case cases[] = {
        {"empty", [](auto& b) { b.clear(); }, "truncated header"},
        {"one byte short", [](auto& b) { b.pop_back(); }, "outside the page data"},
        {"tables cut", [&](auto& b) { b.resize(cl + 152 * 3); }, "tables need"},
        {"magic", [](auto& b) { b[0] = 'X'; }, "bad magic"},
        {"version 2", [](auto& b) { put32(b, 4, 2); }, "unsupported version 2"},
        {"huge cluster count", [](auto& b) { put32(b, 8, 0xFFFFFFFFu); }, "tables need"},
        {"huge page count", [](auto& b) { put32(b, 12, 0x7FFFFFFFu); }, "tables need"},
        {"data offset past end", [](auto& b) { put32(b, 24, 0xFFFFFFF0u); }, "page data offset"},
        {"page offset past data",
         [&](auto& b) { put32(b, cl + 152 * size_t(clusters) + 32, 0xFFFFFF00u); }, "page 0 lies outside"},
        {"page outside the stride",
         [&](auto& b) { put32(b, cl + 152 * size_t(clusters) + 40, 70000); }, "page 0 lies outside"},
        {"page index out of range", [&](auto& b) { put32(b, at(leaf, 4), 1u << 20); }, "names a page out of range"},
        {"parent link out of range",
         [&](auto& b) { put32(b, at(leaf, 8), clusters); put32(b, at(leaf, entry + 112), clusters); }, "parents out of range"},
        {"child link out of range",
         [&](auto& b) { put32(b, at(parent, 16), clusters - 1); put32(b, at(parent, entry + 120), clusters - 1); },
         "children out of range"},
        {"link not answered", [&](auto& b) { put32(b, at(parent, 16), 40); put32(b, at(parent, entry + 120), 40); },
         "is not a child of its parent"},
        {"root with a parent count", [&](auto& b) { put32(b, at(clusters - 1, 12), 2); put32(b, at(clusters - 1, entry + 116), 2); },
         "has parents out of range"},
        {"cycle (parent at the child's level)", [&](auto& b) { put32(b, at(parent, entry + 84), 0); }, "(a cycle)"},
        {"relations differ from the record", [&](auto& b) { put32(b, at(leaf, entry + 124), 3); }, "relations that differ"},
        {"vertex payload outside its page", [&](auto& b) { put32(b, at(leaf, entry + 96), 65000); }, "payload outside its page"},
        {"corner payload outside its page", [&](auto& b) { put32(b, at(leaf, entry + 100), 0xFFFFFFF0u); },
         "payload outside its page"},
        {"too many triangles", [&](auto& b) { put32(b, at(leaf, entry + 92), 129); }, "129 triangles"},
        {"root with a parent", [&](auto& b) { put32(b, at(clusters - 1, 8), 0); }, "has a parent"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so damage does not build up and the message can be
        // tied to one change.
        std::vector<uint8_t> b = good;
        c.mutate(b);
        auto r = virtual_read_archive(b);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, VirtualArchiveError::Kind::Invalid) << c.name;
        EXPECT_NE(r.error().message().find(c.detail), std::string::npos) << c.name << ": " << r.error().message();
        // rfind with a start position of 0 can match at the very beginning alone, so this is a
        // "starts with" test.
        EXPECT_EQ(r.error().message().rfind("invalid virtual-geometry archive: ", 0), 0u) << c.name;
    }
}

// Three vertices make index 3 the first one out of range, and two indices do not make a whole
// triangle. Both must be refused. The normals are never set, so the successful cook at the end
// also shows that a mesh without normals is accepted.
TEST(VgCook, CookRefusesBadInput) {
    const float p[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const uint32_t bad_index[3] = {0, 1, 3}, partial[2] = {0, 1};
    VirtualCookInput in;
    in.positions = p;
    in.indices = bad_index;
    EXPECT_FALSE(virtual_cook_mesh(in));
    in.indices = partial;
    EXPECT_FALSE(virtual_cook_mesh(in));
    const uint32_t one[3] = {0, 1, 2};
    in.indices = one;
    auto r = virtual_cook_mesh(in);  // one triangle: one leaf that is its own root
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->archive.clusters.size(), 1u);
    EXPECT_EQ(r->archive.clusters[0].parent_first, kVirtualNoParent);
    EXPECT_TRUE(virtual_read_archive(virtual_archive_bytes(*r)));
}


// The drawn set is an exact cut: along every leaf's chain of ancestor ranges exactly one range is
// drawn, and a range is drawn whole or not at all. Returns the first fault, or "".
std::string cut_fault(const VirtualArchive& a, const std::vector<uint32_t>& drawn_list) {
    // A bitmap makes membership tests quick but hides repeats: a cluster listed twice looks the
    // same as one listed once, so callers look for duplicates separately. Ids must be below the
    // cluster count, as they are used as indices unchecked.
    std::vector<bool> drawn(a.clusters.size());
    for (uint32_t c : drawn_list) drawn[c] = true;
    // Gives 0 when no cluster of the range is drawn, 1 when all are, and -1 for a mixture. With
    // four clusters, two drawn give -1, which the caller reports as a range drawn in part.
    auto range_drawn = [&](uint32_t first, uint32_t count) -> int {
        uint32_t n = 0;
        for (uint32_t i = first; i < first + count; ++i) n += drawn[i];
        return n == 0 ? 0 : n == count ? 1 : -1;
    };
    for (uint32_t leaf = 0; leaf < a.clusters.size(); ++leaf) {
        if (a.clusters[leaf].child_count != 0) continue;
        int on_chain = drawn[leaf];
        // Climbs from the leaf to a root by way of the first cluster of each parent range, adding
        // 1 for each range that is drawn whole. A leaf drawn together with its parent range totals
        // 2, which means overlap; a leaf with nothing drawn on its chain totals 0, which means a
        // hole. Both are faults.
        for (uint32_t c = leaf; a.clusters[c].parent_first != kVirtualNoParent;) {
            const VirtualClusterRecord& r = a.clusters[c];
            const int d = range_drawn(r.parent_first, r.parent_count);
            if (d < 0) return "parent range at " + std::to_string(r.parent_first) + " is drawn in part";
            on_chain += d;
            c = r.parent_first;
        }
        if (on_chain != 1) return "leaf " + std::to_string(leaf) + " has " + std::to_string(on_chain) + " drawn ranges above it";
    }
    return "";
}

// Returns the first root range in the map. The map must not be empty, so this needs a mesh whose
// cook succeeded.
VirtualRootRange root_range(const VirtualCookedMesh& m) { return m.archive.roots.begin()->second; }

// Runs the CPU selection at three distances and checks the result in two ways: as a cut over whole
// chains, then cluster by cluster against the rule itself. The camera at 1.05 is 0.05 above the
// surface, where both leaves and coarser clusters are needed; at 400 the roots alone must do.
TEST(VgSelection, EveryDistanceDrawsAnExactCut) {
    const VirtualCookedMesh& m = cooked_icosphere();
    const auto all = [](uint32_t) { return true; };
    struct Case {
        float z;
        bool only_roots;
    };
    std::set<uint32_t> levels_seen;
    for (const Case& c : {Case{1.05f, false}, Case{4.f, false}, Case{400.f, true}}) {
        VirtualSelectionView v;
        v.camera = {0, 0, c.z};
        v.projection_scale = 1000;
        v.near_distance = 0.01f;
        const VirtualCut cut = virtual_select_cut(m.archive, m.entries, root_range(m), v, all);
        ASSERT_FALSE(cut.drawn.empty()) << c.z;
        EXPECT_EQ(cut_fault(m.archive, cut.drawn), "") << "camera at z = " << c.z;
        // adjacent_find sees equal neighbours only, so this relies on the drawn list being sorted.
        // Later tests that binary-search the list depend on the same order.
        EXPECT_EQ(std::adjacent_find(cut.drawn.begin(), cut.drawn.end()), cut.drawn.end()) << "a cluster drawn twice";
        EXPECT_TRUE(cut.requests.empty());
        std::set<uint32_t> levels;
        for (uint32_t d : cut.drawn) {
            levels.insert(m.entries[d].page_lod_counts[1]);
            // Drawn: within the threshold or a leaf, and its parents (if any) are not.
            const float own = virtual_projected_error(m.entries[d], v);
            // A leaf may be drawn above the threshold because there is nothing finer to replace
            // it. For a cluster with parents, the parent's error has to exceed the threshold,
            // otherwise the parent should have been drawn in its place.
            EXPECT_TRUE(own <= v.threshold || m.archive.clusters[d].child_count == 0) << d;
            if (m.archive.clusters[d].parent_first != kVirtualNoParent) {
                EXPECT_GT(virtual_projected_error(m.entries[m.archive.clusters[d].parent_first], v), v.threshold) << d;
            }
        }
        levels_seen.insert(levels.begin(), levels.end());
        if (c.only_roots) {
            EXPECT_EQ(cut.drawn.size(), root_range(m).end - root_range(m).first);
        }
        if (c.z < 1.1f) {
            EXPECT_TRUE(levels.count(0) && levels.size() >= 2) << "near the surface the cut mixes levels";
        }
        // The retained list must name each drawn group once, by its first cluster, in ascending
        // order. std::set gives both the uniqueness and the order for the comparison.
        std::set<uint32_t> groups;
        for (uint32_t d : cut.drawn) groups.insert(virtual_cluster_group(m.archive, d)->first);
        EXPECT_EQ(std::vector<uint32_t>(groups.begin(), groups.end()), cut.retained);
    }
    EXPECT_EQ(levels_seen.size(), 3u) << "the three distances reach every level";
    // A broken cut is caught: a drawn cluster's parent range added, or one sibling dropped.
    VirtualSelectionView v;
    v.camera = {0, 0, 1.05f};
    v.projection_scale = 1000;
    const VirtualCut cut = virtual_select_cut(m.archive, m.entries, root_range(m), v, all);
    std::vector<uint32_t> both = cut.drawn, part = cut.drawn;
    const VirtualClusterRecord& leaf = m.archive.clusters[cut.drawn.front()];
    ASSERT_NE(leaf.parent_first, kVirtualNoParent);
    // Adding the parent range puts two drawn ranges on the first cluster's chain, and removing
    // that cluster leaves a gap. If cut_fault accepted either list, the empty results above would
    // prove nothing.
    for (uint32_t p = leaf.parent_first; p < leaf.parent_first + leaf.parent_count; ++p) both.push_back(p);
    part.erase(part.begin());
    EXPECT_NE(cut_fault(m.archive, both), "");
    EXPECT_NE(cut_fault(m.archive, part), "");
}

TEST(VgSelection, MissingPagesCoarsenTheCutAndAreRequested) {
    const VirtualCookedMesh& m = cooked_icosphere();
    VirtualSelectionView v;
    v.camera = {0, 0, 1.05f};
    v.projection_scale = 1000;
    v.near_distance = 0.01f;
    const VirtualCut full = virtual_select_cut(m.archive, m.entries, root_range(m), v, [](uint32_t) { return true; });
    // Withhold the page of the first drawn leaf group: its parents are drawn instead and it is asked for.
    const uint32_t leaf = full.drawn.front();
    // A page holds a single group, so withholding it takes away a whole set of siblings and
    // nothing else. The parents then have to be drawn in their place and the cut stays exact.
    const uint32_t missing = m.archive.clusters[leaf].page;
    const VirtualCut cut = virtual_select_cut(m.archive, m.entries, root_range(m), v,
                                              [&](uint32_t page) { return page != missing; });
    EXPECT_EQ(cut_fault(m.archive, cut.drawn), "");
    const uint32_t parent = m.archive.clusters[leaf].parent_first;
    EXPECT_TRUE(std::binary_search(cut.drawn.begin(), cut.drawn.end(), parent));
    EXPECT_FALSE(std::binary_search(cut.drawn.begin(), cut.drawn.end(), leaf));
    ASSERT_EQ(cut.requests.size(), 1u);
    // The request names the first cluster of the missing group, whichever of its clusters would
    // have been drawn.
    EXPECT_EQ(cut.requests[0].cluster, m.archive.clusters[parent].child_first);
    const float err = virtual_projected_error(m.entries[parent], v);
    // The level grows with the logarithm of the parent's error: an error of 5 gives floor(log2 5)
    // = 2 and so level 3, and the cap of 30 limits the level to 31. The error has to be at least
    // 1, since a negative logarithm can't be converted to an unsigned number.
    EXPECT_EQ(cut.requests[0].level, 1 + std::min(30u, uint32_t(std::floor(std::log2(err)))));
    // No root resident: nothing drawn, one request per root group.
    const VirtualCut none = virtual_select_cut(m.archive, m.entries, root_range(m), v, [](uint32_t) { return false; });
    EXPECT_TRUE(none.drawn.empty());
    // Several roots can share a page, so distinct pages are counted, not clusters. As a page
    // belongs to one group, this is the number of root groups.
    std::set<uint32_t> root_pages;
    for (uint32_t r = root_range(m).first; r < root_range(m).end; ++r) root_pages.insert(m.archive.clusters[r].page);
    EXPECT_EQ(none.requests.size(), root_pages.size());
}

// Options for one GPU selection. The defaults mean all pages resident, a default selector and no
// depth capture, so a test names just what it changes.
struct SelectionSetup {
    std::set<uint32_t> withheld{};  // pages not resident
    VirtualSelectorConfig config{};
    float hiz_depth = -1;  // >= 0: a valid capture of this depth everywhere
};

// The selector on the GPU: roots and follow-up passes over one or more instances of the cooked
// icosphere, every page resident in slot = page unless withheld.
class VgSelectionGpu : public shader_test::ShaderGpuTest {
protected:
    static constexpr VirtualMeshId kMesh = virtual_mesh_id(0, 0);
    // A camera at `eye` looking down -z; culling off (zero side planes), near plane 0.01 ahead.
    static VirtualCameraBlock camera(std::array<float, 3> eye) {
        // Column-major matrix giving clip x = x - eye.x, y = y - eye.y and w = eye.z - z, the
        // distance ahead of the camera. With the eye at z = 4, the origin gets w = 4.
        VirtualCameraBlock c{};
        c.view_projection[0] = c.view_projection[5] = 1;
        c.view_projection[11] = -1;
        c.view_projection[12] = -eye[0], c.view_projection[13] = -eye[1], c.view_projection[15] = eye[2];
        // A plane with a zero normal and distance 1 evaluates to 1 at any point, so it never
        // culls. Plane 4 is the exception: it keeps points with z at most eye.z - 0.01, which puts
        // the near plane just ahead of the camera.
        for (auto& p : c.planes) p[3] = 1;
        c.planes[4][2] = -1, c.planes[4][3] = eye[2] - 0.01f;
        std::memcpy(c.position, eye.data(), 12);
        c.projection_scale = 1000;
        c.error_threshold = 1;
        return c;
    }
    // Builds a placed instance with uniform scale; a mirror of -1 flips x, which makes the
    // determinant negative, and the matching flag must be set along with it. The previous model
    // equals the current one, so the instance counts as standing still. The normal data is
    // dereferenced unchecked, so the scale must give a matrix it can be computed for.
    static GpuVirtualInstance instance(float scale, std::array<float, 3> offset, uint32_t flags = 0, float mirror = 1) {
        GpuVirtualInstance in{};
        const float m[16] = {scale * mirror, 0, 0, 0, 0, scale, 0, 0, 0, 0, scale, 0, offset[0], offset[1], offset[2], 1};
        std::memcpy(in.model, m, 64);
        std::memcpy(in.previous_model, m, 64);
        std::memcpy(in.normal_rows, vg_instance_normal_data(m)->rows.data(), sizeof(in.normal_rows));
        in.instance_info[0] = kMesh;
        in.instance_info[2] = 1 | flags | (mirror < 0 ? kVirtualInstanceNegativeDeterminant : 0);
        in.instance_info[3] = kVirtualNoSourceFilter;
        for (float& t : in.model_tint) t = 1;
        return in;
    }
    // The GPU objects one selector works on. `sel` stays null until select() has built the rig,
    // and that is how a new map entry is told from a finished one.
    struct Rig {
        VirtualGeometryPool pool;
        gpu::Buffer pages, clusters, page_pool;
        std::unique_ptr<VirtualGeometrySelector> sel;
    };
    // Rigs live for the whole suite and are shared by tests with equal capacities, so anything a
    // test leaves in a selector or a buffer is seen by the next. TearDownTestSuite empties the map
    // so the GPU objects don't wait for static destruction.
    static std::map<std::tuple<uint32_t, uint32_t, uint32_t>, Rig>& rigs() {
        static std::map<std::tuple<uint32_t, uint32_t, uint32_t>, Rig> all;
        return all;
    }
    static void TearDownTestSuite() { rigs().clear(); }
    // What one selection wrote back. As the tests use the header, word 1 counts requests and word
    // 14 retains, word 2 drawn entries that did not fit and word 3 work that was lost; words 4 and
    // 5 rise when frustum planes and the depth capture cull, and word 9 is 1 when a list
    // overflowed.
    struct Result {
        std::array<uint32_t, 28> header{};
        std::vector<GpuSelectedVirtualCluster> drawn;
        std::vector<std::array<uint32_t, 4>> requests;
        std::vector<std::array<uint32_t, 3>> retains;
        // The order in which GPU invocations append is not fixed, so the ids are sorted before
        // being compared with the CPU's sorted list. Duplicates are kept for the tests to find.
        std::vector<uint32_t> clusters(uint32_t instance = 0) const {
            std::vector<uint32_t> out;
            for (const auto& s : drawn)
                if (s.instance_index == instance) out.push_back(s.cluster_table_index);
            std::sort(out.begin(), out.end());
            return out;
        }
    };
    // `then` records more work on the selection's encoder before it is submitted.
    Result select(std::vector<GpuVirtualInstance> instances, const VirtualCameraBlock& cam,
                  const SelectionSetup& setup = SelectionSetup(),
                  const std::function<void(Rig&, gpu::CommandEncoder&)>& then = nullptr) {
        const VirtualCookedMesh& m = cooked_icosphere();
        const gpu::Device& d = device();
        const gpu::Queue& q = shader_test::gpu_context().queue;
        // Selectors (their pipelines are slow to build) are kept per configuration.
        const auto key = std::make_tuple(setup.config.drawn_capacity, setup.config.feedback_capacity,
                                         setup.config.follow_up_size);
        auto& rig = rigs()[key];
        if (!rig.sel) {
            rig.pool = *vg_pool_create({.slot_count = 64, .page_stride = kVirtualCookPageBytes});
            rig.pool.identity = 41;
            EXPECT_EQ(*vg_add_mesh(rig.pool, std::make_shared<VirtualArchive>(m.archive)), kMesh);
            rig.pool.bindings[0] = {root_range(m).end - root_range(m).first, 2, 0};
            // The 5 is the material id that drawn clusters must carry later on.
            const auto entries = vg_registered_cluster_entries(m.entries, 0, 0, kMesh, 5);
            auto storage = [&](const void* data, uint64_t size) {
                gpu::Buffer b = d.create_buffer({.label = "vg test table", .size = size,
                                                 .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst});
                q.write_buffer(b, 0, data, size);
                return b;
            };
            gpu::Buffer cb = storage(entries.data(), entries.size() * sizeof(GpuVirtualClusterEntry));
            rig.clusters = cb;
            // Page p in slot p.
            std::vector<uint8_t> pool_bytes(m.archive.pages.size() * size_t(kVirtualCookPageBytes));
            // Page p starts at p × kVirtualCookPageBytes, and pages shorter than the stride leave
            // zeros behind them. The emission test relies on both: it divides by the stride to get
            // the page back and takes bytes past a page's end as 0.
            for (uint32_t p = 0; p < m.archive.pages.size(); ++p) {
                const auto bytes = *m.archive.page_bytes(p);
                std::memcpy(pool_bytes.data() + size_t(p) * kVirtualCookPageBytes, bytes.data(), bytes.size());
            }
            rig.page_pool = storage(pool_bytes.data(), pool_bytes.size());
            rig.pages = d.create_buffer({.label = "vg test page table",
                                         .size = m.archive.pages.size() * sizeof(GpuVirtualPageTableEntry),
                                         .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst});
            auto sel = vg_selector_create(d, rig.pool, cb, rig.pages, setup.config);
            EXPECT_TRUE(sel) << sel.error().message();
            if (sel) rig.sel = std::make_unique<VirtualGeometrySelector>(std::move(*sel));
        }
        VirtualGeometryPool& pool = rig.pool;
        auto* sel = rig.sel.get();
        // Rewritten on each call because the withheld set differs while the rig is shared. The
        // slot is stored plus one, so page 0 is entered as 1, and a withheld page keeps an
        // all-zero entry that can't be mistaken for slot 0.
        std::vector<GpuVirtualPageTableEntry> pages(m.archive.pages.size());
        for (uint32_t p = 0; p < pages.size(); ++p)
            if (!setup.withheld.count(p)) pages[p] = {p + 1, m.archive.pages[p].size, kMesh, kVirtualPageResident};
        q.write_buffer(rig.pages, 0, pages.data(), pages.size() * sizeof(GpuVirtualPageTableEntry));
        // The selector outlives the test, so a depth capture left active by an earlier one has to
        // be dropped or it could hide instances here.
        sel->active.reset();
        std::optional<VirtualFrameDescriptor> desc;
        if (setup.hiz_depth >= 0) {
            VirtualFrameDescriptor fd;
            // The current frame has stamp 5 and the capture stamp 4, so the capture counts as the
            // frame just before. Both use the same matrices and size, so nothing shifts between
            // the two.
            fd.stamp = 5;
            std::memcpy(fd.view_projection.data(), cam.view_projection, 64);
            fd.view = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -cam.position[0], -cam.position[1], -cam.position[2], 1};
            fd.width = 128, fd.height = 128;
            desc = fd;
            sel->active = VirtualHizCapture{{}, {4, fd.view_projection, fd.view, 128, 128}};
            // Each mip gets the same depth, so the outcome does not depend on which mip the
            // culling test samples.
            for (uint32_t mip = 0; mip < kVirtualHizMips; ++mip) {
                const uint32_t n = kVirtualHizSize >> mip;
                const std::vector<float> texels(size_t(n) * n, setup.hiz_depth);
                q.write_texture({.texture = sel->hiz, .mip_level = mip}, texels.data(), texels.size() * 4,
                                {.bytes_per_row = n * 4, .rows_per_image = n}, {n, n, 1});
            }
        }
        gpu::CommandEncoder enc = d.create_command_encoder();
        auto out = vg_hierarchy_selection_pass(*sel, q, enc, pool, instances, cam, desc, nullptr);
        EXPECT_TRUE(out) << out.error().message();
        // Extra work is recorded after the selection and before the submit, so it runs on the GPU
        // with the selection's results already in place.
        if (then) then(rig, enc);
        q.submit(enc.finish());
        Result r;
        const auto header = shader_test::read_buffer(sel->feedback_header);
        std::memcpy(r.header.data(), header.data(), 112);
        const auto drawn = shader_test::read_buffer(sel->drawn);
        // The counters keep rising when a list is full, so they can exceed what was stored. With
        // 40 clusters counted and a capacity of 8, only 8 entries may be copied; the same limit is
        // applied to requests and retains.
        r.drawn.resize(std::min(r.header[kVirtualDrawnCountWord], sel->drawn_capacity));
        std::memcpy(r.drawn.data(), drawn.data(), r.drawn.size() * sizeof(GpuSelectedVirtualCluster));
        const auto req = shader_test::read_buffer(sel->request_list);
        r.requests.resize(std::min(r.header[1], sel->feedback_capacity));
        std::memcpy(r.requests.data(), req.data(), r.requests.size() * 16);
        const auto ret = shader_test::read_buffer(sel->retain_list);
        r.retains.resize(std::min(r.header[14], sel->feedback_capacity));
        std::memcpy(r.retains.data(), ret.data(), r.retains.size() * 12);
        return r;
    }
    // The CPU counterpart of camera() for an eye on the z axis. Scale and near distance must match
    // that block, since tests expect the same cut from both sides.
    static VirtualSelectionView view(float z) {
        VirtualSelectionView v;
        v.camera = {0, 0, z};
        v.projection_scale = 1000;
        v.near_distance = vg_near_distance(camera({0, 0, z}));
        return v;
    }
};

TEST_F(VgSelectionGpu, ReadbackIsAnExactCutAtThreeDistances) {
    const VirtualCookedMesh& m = cooked_icosphere();
    for (float z : {1.05f, 4.f, 400.f}) {
        const Result r = select({instance(1, {0, 0, 0})}, camera({0, 0, z}));
        EXPECT_EQ(r.header[9], 0u) << "z = " << z;
        EXPECT_EQ(r.header[0], r.drawn.size());
        const std::vector<uint32_t> drawn = r.clusters();
        EXPECT_EQ(std::adjacent_find(drawn.begin(), drawn.end()), drawn.end()) << "z = " << z;
        EXPECT_EQ(cut_fault(m.archive, drawn), "") << "z = " << z;
        // The GPU must draw the same clusters as the CPU selection, not merely some valid cut.
        EXPECT_EQ(drawn, virtual_select_cut(m.archive, m.entries, root_range(m), view(z), [](uint32_t) { return true; }).drawn)
            << "z = " << z;
        for (const GpuSelectedVirtualCluster& s : r.drawn) {
            const GpuVirtualClusterEntry& e = m.entries[s.cluster_table_index];
            EXPECT_EQ(s.mesh_id, kMesh);
            EXPECT_EQ(s.physical_page_base, m.archive.clusters[s.cluster_table_index].page * kVirtualCookPageBytes);
            EXPECT_EQ(s.lod_level, e.page_lod_counts[1]);
            EXPECT_EQ(s.triangle_count, e.page_lod_counts[3]);
            EXPECT_EQ(s.material_id, 5u);
            EXPECT_EQ(s.flags, 1u << kVirtualVertexEncodingShift);
        }
        // One retain per drawn parent set (its first parent) and per drawn leaf (the first of its range).
        std::set<uint32_t> ranges;
        size_t expected = 0;
        for (uint32_t c : drawn) {
            const VirtualClusterRecord& rec = m.archive.clusters[c];
            // Names the range that a drawn cluster keeps alive. For a cluster with children it is
            // the first cluster of its own parent set, found through its first child; for a leaf
            // it is the first leaf of its group, found through its parent; a leaf that is also a
            // root stands for itself.
            const uint32_t key = rec.child_count    ? m.archive.clusters[rec.child_first].parent_first
                                 : rec.parent_count ? m.archive.clusters[rec.parent_first].child_first
                                                    : c;
            // A parent set is retained once and a leaf once per cluster. If parents 40 to 43 are
            // drawn, only 40 equals its key and adds 1; if leaves 0, 1 and 2 are drawn, each adds
            // 1 although all share key 0. That is why the list can be longer than the set of
            // ranges.
            expected += rec.child_count == 0 || key == c;
            ranges.insert(key);
        }
        std::set<uint32_t> retained;
        for (const auto& t : r.retains) {
            EXPECT_EQ(t[0], kMesh);
            EXPECT_GE(t[2], 1u);
            retained.insert(t[1]);
        }
        EXPECT_EQ(retained, ranges) << "z = " << z;
        EXPECT_EQ(r.retains.size(), expected);
        EXPECT_TRUE(r.requests.empty());
    }
}

TEST_F(VgSelectionGpu, InstancesAreSelectedInTheirOwnPlaceAndScale) {
    // Scale 2 at x = 10 seen from 8 units away is the unit sphere seen from 4: the same cut; a second
    // instance far away draws its roots only, under its own index.
    const VirtualCookedMesh& m = cooked_icosphere();
    const Result r = select({instance(2, {10, 0, 0}), instance(1, {-10, 0, -3000})}, camera({10, 0, 8}));
    EXPECT_EQ(r.header[9], 0u);
    // Error and distance both double with the scale, so their ratio matches a unit sphere seen
    // from 4. The second instance is 3008 units away along z, and its clusters are filtered out
    // here by instance index.
    EXPECT_EQ(r.clusters(0), virtual_select_cut(m.archive, m.entries, root_range(m), view(4), [](uint32_t) { return true; }).drawn);
    std::vector<uint32_t> roots;
    for (uint32_t c = root_range(m).first; c < root_range(m).end; ++c) roots.push_back(c);
    EXPECT_EQ(r.clusters(1), roots);
}

TEST_F(VgSelectionGpu, FrustumPlanesPruneWholeRangesAndKeepTheCutExact) {
    const VirtualCookedMesh& m = cooked_icosphere();
    VirtualCameraBlock cam = camera({0, 0, 1.05f});
    cam.planes[0][0] = 1, cam.planes[0][3] = -0.5f;  // keep x >= 0.5
    const Result r = select({instance(1, {0, 0, 0})}, cam);
    EXPECT_GT(r.header[4], 0u);
    ASSERT_FALSE(r.drawn.empty());
    const std::vector<uint32_t> drawn = r.clusters();
    // The instance is neither moved nor scaled, so cooked spheres can be compared with the plane
    // directly. A sphere at x = 0.3 with radius 0.25 reaches 0.55 and may stay. cut_fault can't be
    // used in this test, because culled chains have nothing drawn on them.
    for (uint32_t c : drawn) EXPECT_GE(m.entries[c].sphere[0] + m.entries[c].sphere[3], 0.5f) << c;
    // Parents sharing a sphere are culled or drawn together (leaves have their own), and no drawn
    // cluster's parent is drawn.
    const auto& cl = m.archive.clusters;
    std::set<uint32_t> set(drawn.begin(), drawn.end());
    for (uint32_t c : drawn) {
        const VirtualClusterRecord& rec = cl[c];
        // A leaf is checked alone, with a count of 1. For other clusters the whole parent set is
        // looked up through the first child, and each member must be drawn too, as a partly drawn
        // set would leave a hole where its children are not drawn either.
        uint32_t first = c, count = 1;
        if (rec.child_count) first = cl[rec.child_first].parent_first, count = cl[rec.child_first].parent_count;
        for (uint32_t k = first; k < first + count; ++k) EXPECT_TRUE(set.count(k)) << "set of " << c << " split";
        if (rec.parent_count) {
            EXPECT_FALSE(set.count(rec.parent_first)) << c;
        }
    }
    EXPECT_LT(drawn.size(), select({instance(1, {0, 0, 0})}, camera({0, 0, 1.05f})).drawn.size());
}

TEST_F(VgSelectionGpu, MissingChildrenDrawTheParentsAndRequestTheGroup) {
    const VirtualCookedMesh& m = cooked_icosphere();
    const VirtualSelectionView v = view(1.05f);
    const VirtualCut full = virtual_select_cut(m.archive, m.entries, root_range(m), v, [](uint32_t) { return true; });
    const uint32_t missing = m.archive.clusters[full.drawn.front()].page;
    const Result r = select({instance(1, {0, 0, 0})}, camera({0, 0, 1.05f}), {.withheld = {missing}});
    const VirtualCut cut = virtual_select_cut(m.archive, m.entries, root_range(m), v,
                                              [&](uint32_t page) { return page != missing; });
    EXPECT_EQ(r.clusters(), cut.drawn);
    ASSERT_EQ(r.requests.size(), cut.requests.size());
    for (size_t i = 0; i < cut.requests.size(); ++i) {
        // A request is four words: mesh, page, level and the first cluster of the missing group.
        // The CPU selection supplies the expected level and cluster.
        EXPECT_EQ(r.requests[i][0], kMesh);
        EXPECT_EQ(r.requests[i][1], missing);
        EXPECT_EQ(r.requests[i][2], cut.requests[i].level);
        EXPECT_EQ(r.requests[i][3], cut.requests[i].cluster);
    }
    EXPECT_EQ(r.header[1], cut.requests.size());
}

TEST_F(VgSelectionGpu, FullListsCountTheRestAndKeepWhatFits) {
    const VirtualCookedMesh& m = cooked_icosphere();
    const uint32_t roots = root_range(m).end - root_range(m).first;  // 40, drawn from far away
    const Result r = select({instance(1, {0, 0, 0})}, camera({0, 0, 400}),
                            {.config = {.drawn_capacity = 8, .feedback_capacity = 2}});
    EXPECT_EQ(r.header[kVirtualDrawnCountWord], roots);
    // The count goes on past the capacity: of 40 roots 8 are stored, and word 2 reports the other
    // 32.
    EXPECT_EQ(r.header[2], roots - 8);
    EXPECT_EQ(r.header[9], 1u);
    ASSERT_EQ(r.drawn.size(), 8u);
    // One unsigned comparison checks both ends: an index below the first root wraps to a huge
    // number and fails just like one past the last.
    for (const auto& s : r.drawn) EXPECT_LT(s.cluster_table_index - root_range(m).first, roots);
    EXPECT_EQ(r.retains.size(), 2u);
    // Work lists too small for the children: the parents are drawn, the loss counted.
    const Result near = select({instance(1, {0, 0, 0})}, camera({0, 0, 1.05f}), {.config = {.follow_up_size = 4}});
    EXPECT_GT(near.header[3], 0u);
    EXPECT_EQ(near.header[9], 1u);
    // Clusters that could not be followed down are replaced by their parents, so even a selection
    // that ran out of work space has to leave neither holes nor overlap.
    EXPECT_EQ(cut_fault(m.archive, near.clusters()), "");
}

TEST_F(VgSelectionGpu, LastFramesHizCullsFlaggedInstancesOnly) {
    // A valid capture of depth 0.5 m hides the sphere 3 m away; 100 m does not.
    struct Case {
        float depth;
        uint32_t flags;
        bool hidden;
    };
    // The second case uses the same near depth without the flag and must still draw, so a capture
    // affects just those instances that ask for it. When the sphere is hidden nothing at all is
    // drawn, and word 5 shows that the depth test was the cause.
    for (const Case c : {Case{0.5f, kVirtualInstancePreviousHiz, true}, Case{0.5f, 0, false},
                         Case{100.f, kVirtualInstancePreviousHiz, false}}) {
        const Result r = select({instance(1, {0, 0, 0}, c.flags)}, camera({0, 0, 4}), {.hiz_depth = c.depth});
        EXPECT_EQ(r.drawn.empty(), c.hidden) << c.depth << " " << c.flags;
        EXPECT_EQ(r.header[5] > 0, c.hidden) << c.depth << " " << c.flags;
    }
}

// Emission and raster: the selection at z = 4 drawn into a 64 × 64 visibility target through a
// perspective camera, by the binned and the counted forms.
class VgEmissionGpu : public VgSelectionGpu {
protected:
    static constexpr uint32_t kSize = 64;
    static VirtualCameraBlock perspective(float z) {
        VirtualCameraBlock c = camera({0, 0, z});
        // The half angle is 0.25 radians, so f is about 3.92. The third column maps view depth
        // -0.1 to 0 and -100 to 1, the depth range WebGPU uses.
        const float f = 1.0f / std::tan(0.25f), n = 0.1f, far = 100.f;
        const float p[16] = {f, 0, 0, 0, 0, f, 0, 0, 0, 0, far / (n - far), -1, 0, 0, n * far / (n - far), 0};
        // projection × translate(0, 0, -z)
        float vp[16];
        std::memcpy(vp, p, 64);
        // Multiplying by a translation changes the last column alone: it becomes column 3 minus z
        // times column 2. For w this gives 0 - z × (-1) = z, so the sphere's centre lies z units
        // ahead.
        for (int r = 0; r < 4; ++r) vp[12 + r] = p[12 + r] - z * p[8 + r];
        std::memcpy(c.view_projection, vp, 64);
        // Pixels covered by one unit at distance 1: 3.92 × 32, about 125. The selection then
        // measures its error in texels of this small target.
        c.projection_scale = f * kSize * 0.5f;
        return c;
    }
    // What one draw left behind. Of the count words the tests use two: word 4, the draws that did
    // not fit the index buffer, and word 5, the triangles emitted.
    struct Ids {
        std::vector<uint32_t> words;  // two per texel
        std::vector<GpuSelectedVirtualCluster> drawn;
        std::array<uint32_t, 12> counts{};  // the emitter's count words
        std::optional<VirtualVisibilityError> error;
    };
    // Selects, emits and draws; `edit` may change the raster state before the draw and `corrupt`
    // the pool before the emission. An index capacity gives an emitter of its own.
    Ids draw(const GpuVirtualInstance& in, float z, bool binned,
             const std::function<void(VirtualRasterState&)>& edit = nullptr,
             std::optional<uint32_t> index_capacity = std::nullopt,
             const std::function<void(Rig&)>& corrupt = nullptr) {
        const gpu::Device& d = device();
        const gpu::Queue& q = shader_test::gpu_context().queue;
        const VirtualCameraBlock cam = perspective(z);
        gpu::Texture ids = d.create_texture({.label = "vg ids", .size = {kSize, kSize, 1}, .format = gpu::TextureFormat::Rg32Uint,
                                             .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc});
        gpu::Texture depth = d.create_texture({.label = "vg depth", .size = {kSize, kSize, 1},
                                               .format = gpu::TextureFormat::Depth32Float,
                                               .usage = gpu::TextureUsage::RenderAttachment});
        Ids out;
        // Declared outside the callback because the emitter's count buffer is read after the
        // submit, when the callback has long returned.
        std::pair<std::unique_ptr<VirtualDrawEmitter>, std::unique_ptr<VirtualRasterState>> own;
        const Result r = select({in}, cam, {}, [&](Rig& rig, gpu::CommandEncoder& enc) {
            // Emitters are cached per form, but a cached one is valid just for the selector it was
            // built from, so it is rebuilt when the identity differs. A custom index capacity
            // bypasses the cache and leaves it untouched for later tests.
            auto& cache = index_capacity ? own : emitters()[binned];
            if (!cache.first || cache.first->selector_identity != rig.sel->identity) {
                auto e = index_capacity
                             ? vg_draw_emitter_create(d, *rig.sel, rig.page_pool, rig.clusters, binned, *index_capacity)
                             : vg_draw_emitter_create(d, *rig.sel, rig.page_pool, rig.clusters, binned);
                ASSERT_TRUE(e) << e.error().message();
                auto rs = vg_raster_state_create(d, *rig.sel, *e, rig.page_pool, rig.clusters);
                ASSERT_TRUE(rs) << rs.error().message();
                cache = {std::make_unique<VirtualDrawEmitter>(std::move(*e)), std::make_unique<VirtualRasterState>(std::move(*rs))};
            }
            // Queue writes take effect before command buffers submitted after them. The damage is
            // therefore in the pool by the time the recorded emission runs, although that is
            // recorded further down.
            if (corrupt) corrupt(rig);
            VirtualDrawEmitter& e = *cache.first;
            // A copy, so that whatever `edit` changes ends with this draw and the cached state
            // stays as it was built.
            VirtualRasterState raster = *cache.second;
            if (edit) edit(raster);
            GpuVirtualVisibilityFrame frame;
            std::memcpy(frame.view_projection, cam.view_projection, 64);
            std::memcpy(frame.previous_view_projection, cam.view_projection, 64);
            q.write_buffer(raster.frame, 0, &frame, sizeof(frame));
            // The emission fills the buffers that the draw reads, so it has to be recorded first,
            // and outside the render pass, where compute work is not allowed.
            EXPECT_FALSE(vg_draw_emission_record(e, q, enc, rig.sel->identity, nullptr));
            gpu::RenderPassDescriptor pd{.label = "vg visibility"};
            // Clears both words to 0xFFFFFFFF, the marker for a texel nothing was drawn to. The
            // value is exact as a double; a float would round it up to 4294967296.
            pd.color_attachments = {{.view = ids.create_view(), .clear_value = {4294967295.0, 4294967295.0, 0, 0}}};
            pd.depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = depth.create_view()};
            gpu::RenderPassEncoder pass = enc.begin_render_pass(pd);
            out.error = vg_binned_emitter_draw(raster, pass, e);
            pass.end();
        });
        out.drawn = r.drawn;
        const auto bytes = shader_test::read_texture(ids, 8);
        out.words.resize(bytes.size() / 4);
        std::memcpy(out.words.data(), bytes.data(), bytes.size());
        const auto& e = index_capacity ? own.first : emitters()[binned].first;
        if (e) {
            const auto counts = shader_test::read_buffer(e->counts);
            std::memcpy(out.counts.data(), counts.data(), sizeof(out.counts));
        }
        return out;
    }
    static std::map<bool, std::pair<std::unique_ptr<VirtualDrawEmitter>, std::unique_ptr<VirtualRasterState>>>& emitters() {
        static std::map<bool, std::pair<std::unique_ptr<VirtualDrawEmitter>, std::unique_ptr<VirtualRasterState>>> all;
        return all;
    }
    // This hides the base class's function of the same name, and the test framework calls just the
    // one it finds here, so the base version must be called by hand. Emitters go first, as they
    // were built from the rigs' selectors and buffers.
    static void TearDownTestSuite() {
        emitters().clear();
        VgSelectionGpu::TearDownTestSuite();
    }
    // Texels whose centre ray meets the unit sphere seen from z.
    static bool on_sphere(uint32_t x, uint32_t y, float z) {
        // Solves |origin + t × direction|² = 1 for t; the ray meets the sphere when the
        // discriminant is not negative. From z = 6 this holds for dx² + dy² up to 1/35, a disc
        // with a radius of about 21 texels and some 1400 texels in area.
        const float f = 1.0f / std::tan(0.25f);
        const float nx = (x + 0.5f) / kSize * 2 - 1, ny = 1 - (y + 0.5f) / kSize * 2;
        const float dx = nx / f, dy = ny / f;  // ray (dx, dy, -1) from (0, 0, z)
        const float a = dx * dx + dy * dy + 1, b = -2 * z, c = z * z - 1;
        return b * b - 4 * a * c >= 0;
    }
};

// Compares the raster with the analytic outline of the sphere, then the counted form with the
// binned one, then the mirrored instance with the plain one. The loop must run the plain instance
// first, since the mirrored pass reads the words it stored.
TEST_F(VgEmissionGpu, BinnedAndCountedDrawsFillTheSphereWithValidVirtualIds) {
    const bool counted = device().features().contains(gpu::Feature::MultiDrawIndirectCount);
    std::vector<uint32_t> plain;
    for (const float mirror : {1.f, -1.f}) {
        const Ids binned = draw(instance(1, {0, 0, 0}, 0, mirror), 6, true);
        ASSERT_FALSE(binned.error);
        ASSERT_FALSE(binned.drawn.empty());
        // The far side's triangles are left out before the raster; no texel inside the outline is lost.
        uint32_t triangles = 0;
        for (const auto& s : binned.drawn) triangles += s.triangle_count;
        // Slightly under half of a sphere faces a camera this near, so between 30 % and 60 % of
        // the selected triangles should survive. A count outside that band means that back faces
        // were kept or front faces dropped.
        EXPECT_GT(binned.counts[5], triangles * 3 / 10);
        EXPECT_LT(binned.counts[5], triangles * 6 / 10);
        EXPECT_EQ(binned.counts[4], 0u);
        uint32_t wrong = 0, expected = 0;
        for (uint32_t y = 0; y < kSize; ++y)
            for (uint32_t x = 0; x < kSize; ++x) {
                const uint32_t w0 = binned.words[(y * kSize + x) * 2], w1 = binned.words[(y * kSize + x) * 2 + 1];
                const bool hit = w0 != 0xFFFFFFFFu;
                expected += on_sphere(x, y, 6);
                wrong += hit != on_sphere(x, y, 6);
                // True for texels at least two away from the outline in all four directions; those
                // may not be empty, while the outline itself is faceted and may differ. The tests
                // on x and y come first because subtracting 2 from a smaller unsigned value would
                // wrap.
                const bool inside = x >= 2 && y >= 2 && on_sphere(x - 2, y, 6) && on_sphere(x + 2, y, 6) &&
                                    on_sphere(x, y - 2, 6) && on_sphere(x, y + 2, 6);
                EXPECT_TRUE(hit || !inside) << "hole at " << x << "," << y;
                if (!hit) continue;
                // In the first word the top bit marks a virtual id and the lower 31 bits index the
                // drawn list. In the second the lower 31 bits are the triangle within the cluster
                // and the top bit is set for a front face. The mask is needed before either is
                // used as an index.
                ASSERT_NE(w0 & 0x80000000u, 0u) << x << "," << y;
                const uint32_t draw_index = w0 & 0x7FFFFFFFu;
                ASSERT_LT(draw_index, binned.drawn.size());
                EXPECT_LT(w1 & 0x7FFFFFFFu, binned.drawn[draw_index].triangle_count);
                EXPECT_NE(w1 & 0x80000000u, 0u) << "back face kept at " << x << "," << y;
            }
        EXPECT_GT(expected, 1000u);
        EXPECT_LE(wrong, expected / 25) << "mirror " << mirror;  // silhouette texels only
        if (counted) {
            const Ids c = draw(instance(1, {0, 0, 0}, 0, mirror), 6, false);
            // Both forms must give identical words, draw index and triangle included, not just the
            // same silhouette.
            EXPECT_EQ(c.words, binned.words) << mirror;
            EXPECT_EQ(c.counts[5], binned.counts[5]);
        }
        // The mirrored instance shows the same (near) hemisphere's triangles, mirrored.
        if (mirror > 0) {
            plain = binned.words;
            continue;
        }
        uint32_t differ = 0;
        for (uint32_t y = 0; y < kSize; ++y)
            for (uint32_t x = 0; x < kSize; ++x) {
                // Texel x of the mirrored image is matched with 63 - x of the plain one. A tenth
                // of the expected texels may differ, because edges that fall near texel centres
                // can be decided the other way after mirroring.
                const size_t a = (y * kSize + x) * 2, b = (y * kSize + (kSize - 1 - x)) * 2;
                const uint32_t ta = binned.words[a] == 0xFFFFFFFFu ? ~0u
                                   : binned.drawn[binned.words[a] & 0x7FFFFFFFu].cluster_table_index;
                const uint32_t tb = plain[b] == 0xFFFFFFFFu ? ~0u : binned.drawn[plain[b] & 0x7FFFFFFFu].cluster_table_index;
                differ += ta != tb || (binned.words[a + 1] & 0x7FFFFFFFu) != (plain[b + 1] & 0x7FFFFFFFu);
            }
        EXPECT_LE(differ, expected / 10);
    }
}

TEST_F(VgEmissionGpu, MismatchesAndMissingCountSupportDrawNothing) {
    struct Case {
        const char* what;
        bool binned;
        std::function<void(VirtualRasterState&)> edit;
        VirtualVisibilityError::Kind kind;
    };
    using VK = VirtualVisibilityError::Kind;
    // Each edit makes the raster state disagree with the emitter or the device in one respect. The
    // call must return the matching error, and since the pass was already open with its clear, the
    // target has to come back holding nothing but the clear value.
    const Case cases[] = {
        {"other selector", true, [](VirtualRasterState& r) { r.selector_identity += 1; }, VK::SelectorMismatch},
        {"other capacity", true, [](VirtualRasterState& r) { r.capacity -= 1; }, VK::SelectorMismatch},
        {"counted without support", false, [](VirtualRasterState& r) { r.counted_submission = false; }, VK::NoIndirectCount},
    };
    for (const Case& c : cases) {
        const Ids ids = draw(instance(1, {0, 0, 0}), 4, c.binned, c.edit);
        ASSERT_TRUE(ids.error) << c.what;
        EXPECT_EQ(ids.error->kind, c.kind) << c.what;
        for (uint32_t w : ids.words) ASSERT_EQ(w, 0xFFFFFFFFu) << c.what;
    }
    // An emitter built for another selector records nothing.
    const Result r = select({instance(1, {0, 0, 0})}, camera({0, 0, 4}), {}, [&](Rig& rig, gpu::CommandEncoder& enc) {
        auto e = vg_draw_emitter_create(device(), *rig.sel, rig.page_pool, rig.clusters, false);
        ASSERT_TRUE(e);
        // The identity passed is off by one from the emitter's selector. Recording must return the
        // error and leave the encoder usable, which the selection's result below confirms.
        const auto err = vg_draw_emission_record(*e, shader_test::gpu_context().queue, enc, rig.sel->identity + 1, nullptr);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message(), "virtual draw emitter was recorded with a different hierarchy selector");
    });
    EXPECT_FALSE(r.drawn.empty());
}

TEST_F(VgEmissionGpu, ACornerPastItsVerticesOrADrawPastTheIndexBufferDrawsNothing) {
    const GpuVirtualInstance in = instance(1, {0, 0, 0});
    const Ids full = draw(in, 6, true);
    ASSERT_FALSE(full.error);
    // Index of the centre texel's first word: (32 × 64 + 32) × 2 = 4160. Halved, it is texel 2080
    // in the per-texel lists below.
    const size_t centre = (kSize / 2 * kSize + kSize / 2) * 2;
    ASSERT_NE(full.words[centre], 0xFFFFFFFFu);
    // (cluster, triangle) per texel, ~0 for none.
    auto shown = [](const Ids& ids) {
        // Draw indices are turned into cluster and triangle numbers, so that two runs can be
        // compared even if their drawn lists come out in a different order.
        std::vector<std::pair<uint32_t, uint32_t>> out(ids.words.size() / 2, {~0u, ~0u});
        for (size_t t = 0; t < out.size(); ++t)
            if (ids.words[t * 2] != 0xFFFFFFFFu)
                out[t] = {ids.drawn[ids.words[t * 2] & 0x7FFFFFFFu].cluster_table_index, ids.words[t * 2 + 1] & 0x7FFFFFFFu};
        return out;
    };
    const auto before = shown(full);
    const auto target = before[centre / 2];
    const GpuSelectedVirtualCluster hit = full.drawn[full.words[centre] & 0x7FFFFFFFu];

    // The centre triangle's last corner names vertex 255, past the cluster's vertices.
    const VirtualCookedMesh& m = cooked_icosphere();
    // Address of one byte in the page pool: the page's base, the cluster's corner offset, three
    // bytes for each earlier triangle, and 2 for the last corner.
    const uint32_t at = hit.physical_page_base + m.entries[target.first].payload[1] + target.second * 3 + 2;
    const auto page = *m.archive.page_bytes(hit.physical_page_base / kVirtualCookPageBytes);
    uint8_t word[4] = {};
    // Buffer writes must start at and cover multiples of four bytes, so the whole word around the
    // corner is rebuilt from the archive and one byte is changed. For address 1002 the word starts
    // at 1000 and byte 2 is replaced. The untouched copy is kept to put the pool back.
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t o = (at & ~3u) + k - hit.physical_page_base;
        word[k] = o < page.size() ? page[o] : 0;
    }
    uint8_t bad[4];
    std::memcpy(bad, word, 4);
    bad[at & 3u] = 255;
    ASSERT_LT(m.entries[target.first].page_lod_counts[2], 255u);
    gpu::Buffer pool;
    for (const bool binned : {true, false}) {
        if (!binned && !device().features().contains(gpu::Feature::MultiDrawIndirectCount)) continue;
        const Ids broken = draw(in, 6, binned, nullptr, std::nullopt, [&](Rig& rig) {
            pool = rig.page_pool;
            shader_test::gpu_context().queue.write_buffer(rig.page_pool, at & ~3u, bad, 4);
        });
        // The pool belongs to a cached rig, so the good word has to be restored before the next
        // form or another test draws from it.
        shader_test::gpu_context().queue.write_buffer(pool, at & ~3u, word, 4);
        const auto after = shown(broken);
        uint32_t lost = 0, kept = 0;
        for (size_t t = 0; t < after.size(); ++t) {
            // Texels that showed the damaged triangle must now be empty, as no other front face
            // lies behind them. The rest must be unchanged, so one bad corner costs its own
            // triangle and not the cluster.
            if (before[t] == target) {
                ++lost;
                EXPECT_EQ(after[t].first, ~0u) << "texel " << t;
                continue;
            }
            kept += after[t].first == target.first;
            EXPECT_EQ(after[t], before[t]) << "texel " << t;
        }
        EXPECT_GT(lost, 0u);
        EXPECT_GT(kept, 0u) << "the cluster's other triangles are drawn";
    }

    // Index buffers too small for every draw: the draws that fit, and a count of the rest.
    for (const bool binned : {true, false}) {
        if (!binned && !device().features().contains(gpu::Feature::MultiDrawIndirectCount)) continue;
        const Ids none = draw(in, 6, binned, nullptr, 0u);
        // With no room at all, each selected draw is counted as dropped and none may reach the
        // target.
        EXPECT_EQ(none.counts[4], none.drawn.size()) << binned;
        for (uint32_t w : none.words) ASSERT_EQ(w, 0xFFFFFFFFu) << binned;

        const uint32_t room = 3 * kVirtualCornersPerDraw;
        const Ids some = draw(in, 6, binned, nullptr, room);
        // A bin reserves room for its largest triangle count per entry; a counted draw takes three
        // indices per triangle it draws, at least those seen.
        std::set<uint32_t> seen;
        std::set<std::pair<uint32_t, uint32_t>> triangles_seen;
        for (size_t t = 0; t < some.words.size(); t += 2)
            if (some.words[t] != 0xFFFFFFFFu) {
                seen.insert(some.words[t] & 0x7FFFFFFFu);
                triangles_seen.insert({some.words[t] & 0x7FFFFFFFu, some.words[t + 1] & 0x7FFFFFFFu});
            }
        uint32_t taken = 0;
        for (uint32_t d : seen) {
            const uint32_t n = std::min(some.drawn[d].triangle_count, 128u);
            // Rounds the triangle count up to a multiple of 6 and takes three indices for each:
            // 100 triangles become 17 × 6 = 102, or 306 indices, and 128 become 132, or 396.
            if (binned) taken += ((n - 1) / 6 + 1) * 18;
        }
        // Hidden or very small triangles leave no texel, so for the counted form this is a lower
        // bound on the indices used; it still may not exceed the room.
        if (!binned) taken = uint32_t(triangles_seen.size()) * 3;
        EXPECT_FALSE(seen.empty()) << binned;
        EXPECT_LE(taken, room) << binned;
        EXPECT_GT(some.counts[4], 0u) << binned;
        // A draw that was dropped can't also be seen, so the two numbers together stay within the
        // list. They may fall short of it, because a draw that fitted can be entirely covered.
        EXPECT_LE(some.counts[4] + seen.size(), some.drawn.size()) << binned;
    }
}

TEST(VgHiz, ChainHalvesFromAtMost256AndCoveredInstancesAreUnique) {
    using S = std::array<uint32_t, 2>;
    const auto c = vg_hiz_chain(300, 200);  // a 600 × 400 frame
    EXPECT_EQ(c[0].source, (S{300, 200}));
    const S expected[kVirtualHizMips] = {{256, 200}, {128, 100}, {64, 50}, {32, 25}, {16, 13}, {8, 7}, {4, 4}, {2, 2}, {1, 1}};
    for (uint32_t i = 0; i < kVirtualHizMips; ++i) {
        // The first step limits the size to 256 and the later ones halve it, rounding up: 25
        // becomes 13, then 7, 4, 2 and 1. Rounding down would leave the last odd row or column
        // uncovered.
        EXPECT_EQ(c[i].destination, expected[i]) << i;
        if (i) {
            EXPECT_EQ(c[i].source, expected[i - 1]) << i;
        }
    }
    for (uint32_t tiny : {1u, 2u})
        for (const VirtualHizStep& st : vg_hiz_chain(std::max(1u, tiny / 2), std::max(1u, tiny / 2)))
            EXPECT_EQ(st.destination, (S{1, 1})) << tiny;
    // A frame of no size still has to give steps with at least one texel, as a texture can't be 0
    // wide.
    for (const VirtualHizStep& st : vg_hiz_chain(0, 0)) EXPECT_EQ(st.destination, (S{1, 1}));
    std::vector<GpuVirtualInstance> in(4);
    const uint32_t info[4][3] = {{5, 1, 9}, {3, 0, 9}, {5, 1, 9}, {5, 1, 2}};
    for (int i = 0; i < 4; ++i) in[i].instance_info[0] = info[i][0], in[i].instance_info[1] = info[i][1], in[i].instance_info[3] = info[i][2];
    using T = std::array<uint32_t, 3>;
    // Entries are built from instance words 0, 1 and 3, sorted, with repeats merged: instances 0
    // and 2 are equal, so four instances give three entries.
    EXPECT_EQ(vg_hiz_covered(in), (std::vector<T>{{3, 0, 9}, {5, 1, 2}, {5, 1, 9}}));
}

TEST_F(VgSelectionGpu, HizCaptureKeepsTheFarthestDepthOfEveryTouchedTexel) {
    // A 300 × 200 pyramid level of distinct depths reduced to 256 × 200, then halved to 1 × 1.
    const gpu::Device& d = device();
    const gpu::Queue& q = shader_test::gpu_context().queue;
    const uint32_t w = 300, h = 200;
    std::vector<float> src(w * h);
    // Neighbouring depths jump by +79.19 or -20.88, so a reduction that takes one texel too few or
    // too many will usually give a different maximum.
    for (uint32_t i = 0; i < src.size(); ++i) src[i] = float((i * 7919u) % 10007u) * 0.01f;
    const gpu::Texture level = d.create_texture_with_data(
        q, {.label = "vg pyramid level", .size = {w, h, 1}, .format = gpu::TextureFormat::R32Float,
            .usage = gpu::TextureUsage::TextureBinding}, src.data(), src.size() * 4);
    VirtualFrameDescriptor fd;
    fd.stamp = 9, fd.width = 600, fd.height = 400;
    std::vector<gpu::Buffer> reads;
    const auto chain = vg_hiz_chain(w, h);
    VirtualGeometrySelector* selector = nullptr;
    select({instance(1, {0, 0, 0})}, camera({0, 0, 4}), {}, [&](Rig& rig, gpu::CommandEncoder& enc) {
        selector = rig.sel.get();
        vg_hiz_reset(*selector);
        const std::vector<GpuVirtualInstance> covered = {instance(1, {0, 0, 0}), instance(1, {0, 0, 0})};
        vg_hiz_reduce_record(*selector, d, q, enc, level.create_view(), w, h, fd, covered);
        // Reads the first mip and the last, which is 1 × 1. Rows in a texture-to-buffer copy must
        // be a multiple of 256 bytes; 1024 is exactly 256 floats, so mip 0 arrives without padding
        // and can be indexed as y × 256 + x.
        for (uint32_t mip : {0u, 8u}) {
            const auto dst = chain[mip].destination;
            gpu::Buffer b = d.create_buffer({.label = "vg hiz read", .size = uint64_t(dst[1]) * 1024,
                                             .usage = gpu::BufferUsage::CopyDst | gpu::BufferUsage::CopySrc});
            enc.copy_texture_to_buffer({.texture = selector->hiz, .mip_level = mip},
                                       {.buffer = b, .layout = {.bytes_per_row = 1024, .rows_per_image = dst[1]}},
                                       {dst[0], dst[1], 1});
            reads.push_back(b);
        }
    });
    ASSERT_NE(selector, nullptr);
    auto texels = [&](const gpu::Buffer& b) {
        const std::vector<uint8_t> raw = shader_test::read_buffer(b);
        std::vector<float> f(raw.size() / 4);
        std::memcpy(f.data(), raw.data(), raw.size());
        return f;
    };
    const std::vector<float> mip0 = texels(reads[0]);
    uint32_t checked = 0;
    for (uint32_t y = 0; y < 200; ++y)
        for (uint32_t x = 0; x < 256; ++x) {
            // The source texels a destination texel touches, with the start rounded down and the
            // end rounded up. Texel 0 covers 0 and 1, and texel 1 covers 1 and 2: source texel 1
            // lies on the border and must count in both, or its depth could be missed. Height
            // stays at 200, so rows map one to one.
            const uint32_t x0 = x * w / 256, x1 = std::min(w, ((x + 1) * w + 255) / 256);
            float m = 0;
            for (uint32_t sy = y; sy < y + 1; ++sy)
                for (uint32_t sx = x0; sx < x1; ++sx) m = std::max(m, src[sy * w + sx]);
            // Exact equality is right here, because taking a maximum passes a value on without any
            // arithmetic on it.
            ASSERT_EQ(mip0[y * 256 + x], m) << x << "," << y;
            ++checked;
        }
    EXPECT_EQ(checked, 256u * 200u);
    EXPECT_EQ(texels(reads[1])[0], *std::max_element(src.begin(), src.end()));
    ASSERT_TRUE(selector->pending);
    EXPECT_EQ(selector->pending->frame.stamp, 9u);
    // The two covered instances are identical, so the capture keeps one entry.
    EXPECT_EQ(selector->pending->covered.size(), 1u);
    EXPECT_FALSE(selector->active);
    // A reduced capture waits in `pending` and is not used for culling until it is promoted.
    // Promotion moves it to `active` and empties `pending`; the reset afterwards drops the active
    // capture too.
    vg_hiz_promote(*selector);
    EXPECT_TRUE(selector->active && !selector->pending);
    EXPECT_EQ(selector->captures_promoted, 1u);
    vg_hiz_reset(*selector);
    EXPECT_FALSE(selector->active);
}

}  // namespace
}  // namespace alder
