// GI triangle soup: the region pre-test and per-triangle test, small-triangle thinning, the plain
// and filtered outputs, broken index lists, and the budgeted walk over the scene's nodes.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <tuple>
#include <memory>
#include <vector>

#include "engine/renderer/gi/scene_gi_soup.hpp"
#include "engine/renderer/scene/scene.hpp"

namespace alder {
namespace {

using P = std::array<float, 3>;

// Only `position` is written. The other vertex fields keep what the vector's constructor gives
// them, so these meshes say nothing about normals or other attributes.
std::vector<Vertex3D> verts(const std::vector<P>& ps) {
    std::vector<Vertex3D> v(ps.size());
    for (size_t i = 0; i < ps.size(); ++i)
        for (int a = 0; a < 3; ++a) v[i].position[a] = ps[i][a];
    return v;
}

// Min lies above max on each axis, so the box is inverted. The tests pass it where a mesh has no
// usable bounds and a region has to be judged triangle by triangle.
const Aabb kNoBounds{{1, 1, 1}, {-1, -1, -1}};
const Aabb kRegion{{0, 0, 0}, {10, 10, 10}};

// Receives what a build appends: three floats per vertex, and indices that count from the start of
// this buffer, not from the start of the mesh they came from.
struct Soup {
    std::vector<float> pos;
    std::vector<uint32_t> idx;
    // There is no range check, so a test has to assert `vertices()` before it reads a vertex that
    // a failed build might not have written.
    P at(size_t v) const { return {pos[3 * v], pos[3 * v + 1], pos[3 * v + 2]}; }
    size_t vertices() const { return pos.size() / 3; }
};

// Two vertices already in the soup, so every call has base vertex 2.
Soup seeded() { return {{9, 9, 9, 8, 8, 8}, {0, 1, 0}}; }

// Small triangles (area 5e-5) whose centroids lie in cell (0, 0, 0) of the 0.078125 grid, the
// second and fourth in the same cell as the first; a large one (area 0.42) centred there too.
const std::vector<P> kSmallA = {{0.01f, 0.01f, 0.02f}, {0.02f, 0.01f, 0.02f}, {0.01f, 0.02f, 0.02f}};
// This is kSmallA moved by 0.02 in x and y. Its centroid is near (0.033, 0.033, 0.02) against
// (0.013, 0.013, 0.02) for kSmallA, both below 0.078125 on each axis.
const std::vector<P> kSmallB = {{0.03f, 0.03f, 0.02f}, {0.04f, 0.03f, 0.02f}, {0.03f, 0.04f, 0.02f}};
const std::vector<P> kLarge = {{-0.5f, -0.5f, 0.02f}, {0.55f, 0.02f, 0.02f}, {0.0f, 0.55f, 0.02f}};

// Corners are appended without sharing, so triangle t owns vertices 3t to 3t + 2 and
// `iota_indices` is the matching index list.
std::vector<Vertex3D> concat(std::initializer_list<std::vector<P>> tris) {
    std::vector<P> all;
    for (const auto& t : tris) all.insert(all.end(), t.begin(), t.end());
    return verts(all);
}
std::vector<uint32_t> iota_indices(size_t n) {
    std::vector<uint32_t> i(n);
    for (size_t k = 0; k < n; ++k) i[k] = uint32_t(k);
    return i;
}

// With nothing to filter, the vertex array is transformed whole and the indices are only shifted
// by the base vertex. The three cases reach that path by different routes: bounds wholly inside
// the region, or no region with a cell size that is zero or negative.
TEST(GiSoup, PlainCopyKeepsEveryVertexAndOffsetsIndices) {
    // x' = -y + 1, y' = 2x + 2, z' = 3z + 3: columns (0,2,0) (-1,0,0) (0,0,3), translation (1,2,3).
    const Mat4 m = {0, 2, 0, 0, -1, 0, 0, 0, 0, 0, 3, 0, 1, 2, 3, 1};
    // The fifth vertex tells a whole-array copy from one that gathers referenced corners: 2 seeded
    // + 5 copied = 7, where gathering by triangle would give 2 + 6 = 8.
    const auto v = verts({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}, {5, 5, 5}});  // the last unreferenced
    const std::vector<uint32_t> i = {0, 1, 2, 2, 1, 3};
    for (const auto& [name, cell, region, bounds] :
         {std::tuple{"inside region, c = 0", 0.0f, std::optional<Aabb>(Aabb{{-100, -100, -100}, {100, 100, 100}}),
                     Aabb{{-10, -10, -10}, {10, 10, 10}}},
          std::tuple{"no region, c = 0", 0.0f, std::optional<Aabb>(), kNoBounds},
          std::tuple{"no region, c < 0", -1.0f, std::optional<Aabb>(), kNoBounds}}) {
        SCOPED_TRACE(name);
        Soup s = seeded();
        EXPECT_EQ(scene_gi_soup_build(v, i, m, cell, region, bounds, s.pos, s.idx), 2u);
        ASSERT_EQ(s.vertices(), 7u);
        EXPECT_EQ(s.at(0), (P{9, 9, 9}));
        // Source vertex 1 is (1, 0, 0): x' = -0 + 1 = 1, y' = 2 + 2 = 4, z' = 0 + 3 = 3. It sits
        // at 3 because two seeded vertices come before it.
        EXPECT_EQ(s.at(3), (P{1, 4, 3}));
        EXPECT_EQ(s.at(5), (P{0, 4, 6}));
        EXPECT_EQ(s.at(6), (P{-4, 12, 18}));
        // The seeded 0, 1, 0 must stay as it was; the new entries are the source indices plus 2,
        // so 2, 1, 3 becomes 4, 3, 5.
        EXPECT_EQ(s.idx, (std::vector<uint32_t>{0, 1, 0, 2, 3, 4, 4, 3, 5}));
    }
}

// The mesh bounds are compared with the region first and can reject the mesh or clear the
// per-triangle test; otherwise each triangle is tested alone. Several cases pass bounds that
// contradict the vertices on purpose, so the result shows which of the two tests decided.
TEST(GiSoup, RegionPreTestAndPerTriangleTest) {
    // One triangle spanning x in [-1, 0]: it touches the region's x = 0 face.
    const auto touching = verts({{-1, 1, 1}, {0, 1, 1}, {-1, 2, 1}});
    // Wholly outside the region in x. It can only be kept when the bounds have switched the
    // triangle test off, as in the last case.
    const auto far = verts({{-5, 1, 1}, {-4, 1, 1}, {-5, 2, 1}});
    const std::vector<uint32_t> tri = {0, 1, 2};
    struct Case {
        const char* name;
        const std::vector<Vertex3D>* v;
        Aabb bounds;
        uint32_t triangles;
    } cases[] = {
        {"bounds separated on x", &touching, {{-2, 0, 0}, {-0.001f, 5, 5}}, 0},
        {"bounds separated on z", &touching, {{-2, 0, 11}, {0, 5, 12}}, 0},
        {"bounds share the x = 0 face", &touching, {{-2, 0, 0}, {0, 5, 5}}, 1},
        {"invalid bounds keep the triangle test", &far, kNoBounds, 0},
        {"invalid bounds, triangle on the face", &touching, kNoBounds, 1},
        {"bounds inside clear the triangle test", &far, {{1, 1, 1}, {2, 2, 2}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Soup s = seeded();
        // A cell size of 0 turns thinning off, so the count depends on the region alone. In the
        // first case the triangle touches the region, yet bounds ending at x = -0.001 reject it
        // before its corners matter.
        EXPECT_EQ(scene_gi_soup_build(*c.v, tri, mat4_identity(), 0.0f, kRegion, c.bounds, s.pos, s.idx), c.triangles);
        EXPECT_EQ(s.vertices(), 2u + 3u * c.triangles);
        EXPECT_EQ(s.idx.size(), 3u + 3u * c.triangles);
    }

    // Bounds overlap the region: a straddling triangle stays, one wholly outside goes.
    const auto v = concat({{{-1, 1, 1}, {1, 1, 1}, {-1, 2, 1}}, {{-5, 1, 1}, {-4, 1, 1}, {-5, 2, 1}},
                           {{2, 2, 2}, {3, 2, 2}, {2, 3, 2}}});
    // This takes the filtered output, which writes only the corners of kept triangles: 2 seeded +
    // 2 x 3 = 8 vertices, not 2 + 9.
    Soup s = seeded();
    EXPECT_EQ(scene_gi_soup_build(v, iota_indices(9), mat4_identity(), 0.0f, kRegion, Aabb{{-5, 1, 1}, {3, 3, 2}},
                                  s.pos, s.idx),
              2u);
    ASSERT_EQ(s.vertices(), 8u);
    EXPECT_EQ(s.at(3), (P{1, 1, 1}));
    // The dropped middle triangle leaves no gap: source vertex 6 lands at 5, right after the
    // straddling triangle's corners at 2, 3 and 4.
    EXPECT_EQ(s.at(5), (P{2, 2, 2}));
    EXPECT_EQ(s.idx, (std::vector<uint32_t>{0, 1, 0, 2, 3, 4, 5, 6, 7}));
}

TEST(GiSoup, SmallTrianglesKeepOnePerCell) {
    Mat4 m = mat4_identity();
    // The move by 10 is exactly 128 cells of 0.078125, so the triangles still share one cell after
    // the mapping, and the x values checked below show that world positions are written.
    m[12] = 10.0f;
    {
        SCOPED_TRACE("two small in one cell: the first survives");
        const auto v = concat({kSmallA, kSmallB});
        Soup s = seeded();
        EXPECT_EQ(scene_gi_soup_build(v, iota_indices(6), m, kGiSoupCell, std::nullopt, kNoBounds, s.pos, s.idx), 1u);
        ASSERT_EQ(s.vertices(), 5u);
        EXPECT_FLOAT_EQ(s.at(2)[0], 10.01f);
        // Separates the two candidates: the third corner has y = 0.02 in kSmallA and 0.04 in
        // kSmallB, so this proves that the first one was kept.
        EXPECT_FLOAT_EQ(s.at(4)[1], 0.02f);
        EXPECT_EQ(s.idx, (std::vector<uint32_t>{0, 1, 0, 2, 3, 4}));
    }
    {
        SCOPED_TRACE("a large one first does not take the cell; two kept give six vertices");
        const auto v = concat({kLarge, kSmallA, kSmallB});
        Soup s = seeded();
        // The large triangle is kept for its area and leaves the cell free, kSmallA then claims
        // it, and kSmallB finds it taken. Order matters here: the output keeps the source order of
        // the survivors.
        EXPECT_EQ(scene_gi_soup_build(v, iota_indices(9), m, kGiSoupCell, std::nullopt, kNoBounds, s.pos, s.idx), 2u);
        ASSERT_EQ(s.vertices(), 8u);
        EXPECT_FLOAT_EQ(s.at(2)[0], 9.5f);
        EXPECT_FLOAT_EQ(s.at(5)[0], 10.01f);
        EXPECT_EQ(s.idx, (std::vector<uint32_t>{0, 1, 0, 2, 3, 4, 5, 6, 7}));
    }
    {
        // Object area 0.5 (above c^2), but at scale 0.05 the world area is 0.00125: thinned.
        SCOPED_TRACE("the threshold follows the world scale");
        // The two triangles differ by 0.001 in x, so their centroids share a cell at both scales.
        // Only the area can explain the different counts: 0.5 x 0.05 x 0.05 = 0.00125 is below
        // c^2, about 0.0061, while 0.5 is above it.
        const auto v = verts({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.001f, 0, 0}, {1.001f, 0, 0}, {0.001f, 1, 0}});
        Mat4 small = mat4_identity();
        small[0] = small[5] = small[10] = 0.05f;
        Soup s;
        EXPECT_EQ(scene_gi_soup_build(v, iota_indices(6), small, kGiSoupCell, std::nullopt, kNoBounds, s.pos, s.idx),
                  1u);
        Soup unscaled;
        EXPECT_EQ(scene_gi_soup_build(v, iota_indices(6), mat4_identity(), kGiSoupCell, std::nullopt, kNoBounds,
                                      unscaled.pos, unscaled.idx),
                  2u);
    }
}

// Thinning and the region test both run here but reject nothing, and the result then has to be the
// shared-vertex copy, not separate corners. The centroids have x near 0.065 and 0.091, on either
// side of the cell border at 0.078125.
TEST(GiSoup, NothingDroppedIsThePlainCopy) {
    // Two small triangles in cells 0 and 1 along x sharing an edge, and an unreferenced vertex.
    const auto v = verts({{0.04f, 0.01f, 0.02f}, {0.078f, 0.01f, 0.02f}, {0.078f, 0.05f, 0.02f},
                          {0.116f, 0.01f, 0.02f}, {3, 3, 3}});
    const std::vector<uint32_t> i = {0, 1, 2, 1, 3, 2};
    Soup s = seeded();
    EXPECT_EQ(scene_gi_soup_build(v, i, mat4_identity(), kGiSoupCell, kRegion, kNoBounds, s.pos, s.idx), 2u);
    EXPECT_EQ(s.vertices(), 7u);
    // The shared edge stays shared: 3 and 4 appear in both triangles, where the filtered form
    // would number six separate corners.
    EXPECT_EQ(s.idx, (std::vector<uint32_t>{0, 1, 0, 2, 3, 4, 3, 5, 4}));
}

// When no usable area threshold or cell index can be worked out, thinning is skipped. The input is
// the same-cell pair that would otherwise shrink to one triangle, so a count of 2 shows the
// fallback.
TEST(GiSoup, MatricesWithoutAThresholdCopyPlainly) {
    const auto v = concat({kSmallA, kSmallB});
    Mat4 flat = mat4_identity();  // two zero columns: no area survives the mapping
    flat[5] = flat[10] = 0.0f;
    Mat4 nan = mat4_identity();
    nan[5] = std::numeric_limits<float>::quiet_NaN();
    for (const auto& [name, m, cell] : {std::tuple{"zero column", flat, kGiSoupCell},
                                        std::tuple{"NaN entry", nan, kGiSoupCell},
                                        std::tuple{"cell so small 1/c is infinite", mat4_identity(), std::numeric_limits<float>::denorm_min()}}) {
        SCOPED_TRACE(name);
        Soup s;
        EXPECT_EQ(scene_gi_soup_build(v, iota_indices(6), m, cell, std::nullopt, kNoBounds, s.pos, s.idx), 2u);
        EXPECT_EQ(s.vertices(), 6u);
    }
}

TEST(GiSoup, BrokenIndexListsKeepWholeInRangeTriangles) {
    // Two small same-cell triangles stay unthinned; the out-of-range and partial ones go.
    const auto v = concat({kSmallA, kSmallB});
    // Six vertices exist, so 0, 1, 6 and 7, 0, 1 reach past the end, and the last 0, 1 is no full
    // triangle. That leaves 0, 1, 2 and 3, 4, 5.
    const std::vector<uint32_t> i = {0, 1, 2, 0, 1, 6, 3, 4, 5, 7, 0, 1, 0, 1};
    for (const auto& [name, region, triangles] :
         {std::tuple{"no region", std::optional<Aabb>(), 2u},
          std::tuple{"region misses both", std::optional<Aabb>(Aabb{{5, 5, 5}, {6, 6, 6}}), 0u}}) {
        SCOPED_TRACE(name);
        Soup s = seeded();
        // The region still applies to a broken list although thinning does not, hence 0 triangles
        // when it misses both. With inverted bounds that decision is made per triangle.
        EXPECT_EQ(scene_gi_soup_build(v, i, mat4_identity(), kGiSoupCell, region, kNoBounds, s.pos, s.idx),
                  triangles);
        EXPECT_EQ(s.vertices(), 2u + 3u * triangles);
        EXPECT_EQ(s.idx.size(), 3u + 3u * triangles);
        for (uint32_t k : s.idx) EXPECT_LT(k, s.vertices());
        if (triangles == 2) {
            // Vertex 5 is the first corner of the second kept triangle; x = 0.03 identifies it as
            // kSmallB, so the bad triangle between the two left nothing behind.
            EXPECT_FLOAT_EQ(s.at(5)[0], 0.03f);
        }
    }
    // An index past the vertices with c = 0 and no region would otherwise be the plain copy.
    Soup s;
    EXPECT_EQ(scene_gi_soup_build(v, std::vector<uint32_t>{0, 1, 2, 0, 9, 1}, mat4_identity(), 0.0f, std::nullopt,
                                  kNoBounds, s.pos, s.idx),
              1u);
    EXPECT_EQ(s.idx, (std::vector<uint32_t>{0, 1, 2}));
}

// The index count is rounded down to whole triangles. An empty list gives an occupied node with no
// geometry of its own, which the shared-mesh slot below relies on.
SceneNode gi_node(const std::vector<P>& ps) {
    SceneNode n;
    n.state = kNodeOccupied;
    n.vertices = verts(ps);
    n.indices = iota_indices(ps.size() - ps.size() % 3);
    return n;
}

// Each slot covers one reason to take or skip a node. With `transparent_gi` on, the transmissive
// slot 3 is left out: 1 + 1 + 2 = 4 triangles from slots 0, 4 and 5, against 5 when it is off.
TEST(GiSoupCollect, WalksVisibleOpaqueNodesUnderABudget) {
    const std::vector<P> tri = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    Scene scene = scene_create(false);
    scene.nodes.resize(8);
    scene.nodes[0] = gi_node(tri);
    scene.nodes[0].transform[12] = 1.0f;
    scene.nodes[0].mesh_transform[0] = 2.0f;  // world = transform x mesh transform: x' = 2x + 1
    // slot 1 stays vacant
    scene.nodes[2] = gi_node(tri);
    scene.nodes[2].visible = 0;
    scene.nodes[3] = gi_node(tri);
    scene.nodes[3].transmission.enabled = 1;
    scene.nodes[3].transmission.transmission_factor = 0.5f;
    scene.nodes[4] = scene.nodes[3];
    scene.nodes[4].metallic = 1.5f;  // no dielectric share left: not transmissive
    scene.nodes[5] = gi_node({});
    auto mesh = std::make_shared<Mesh>();
    mesh->vertices = verts({{0, 0, 5}, {1, 0, 5}, {0, 1, 5}, {1, 1, 5}});
    mesh->indices = {0, 1, 2, 1, 3, 2};
    scene.nodes[5].shared_mesh = mesh;
    scene.nodes[6] = gi_node(tri);
    scene.nodes[6].indices.clear();
    scene.nodes[7].state = kNodeVacant;

    for (const auto& [transparent_gi, triangles] : {std::pair{true, 4u}, std::pair{false, 5u}}) {
        SCOPED_TRACE(transparent_gi);
        Soup whole;
        const GiCollectStep all = scene_gi_collect_triangles(scene, transparent_gi, 0, kGiNoVertexBudget, 0.0f,
                                                             std::nullopt, whole.pos, whole.idx);
        EXPECT_TRUE(all.complete);
        EXPECT_EQ(all.cursor, 8u);
        EXPECT_EQ(all.triangles, triangles);
        // Checks the matrix order: vertex (1, 0, 0) gives 2 x 1 + 1 = 3, while the reversed
        // product would give 2 x (1 + 1) = 4.
        EXPECT_EQ(whole.at(1), (P{3, 0, 0}));
        // The shared mesh has four vertices and its last index is 2, so the offset value is total
        // - 4 + 2. This also fails if slot 6, which has vertices but no indices, adds vertices.
        EXPECT_EQ(whole.idx.back(), whole.vertices() - 2);  // the shared mesh's last index, offset

        // A budget of three vertices stops before the next occupied slot; the steps add up to the
        // same soup.
        Soup steps;
        uint32_t cursor = 0, added = 0;
        std::vector<uint32_t> stops;
        // The limit ends the loop if a cursor ever stops advancing; the comparison of `stops` then
        // fails instead of the test hanging.
        for (int guard = 0; guard < 10; ++guard) {
            const GiCollectStep st =
                scene_gi_collect_triangles(scene, transparent_gi, cursor, 3, 0.0f, std::nullopt, steps.pos, steps.idx);
            added += st.triangles;
            cursor = st.cursor;
            stops.push_back(cursor);
            if (st.complete) break;
        }
        // Slot 5 brings four vertices against a budget of three and is still taken whole, so the
        // budget ends a step between nodes and does not split one. From 2, the `true` run passes
        // slots 2 and 3, takes 4 and stops at 5.
        EXPECT_EQ(stops, transparent_gi ? (std::vector<uint32_t>{2, 5, 6, 8}) : (std::vector<uint32_t>{2, 4, 5, 6, 8}));
        EXPECT_EQ(added, triangles);
        EXPECT_EQ(steps.pos, whole.pos);
        EXPECT_EQ(steps.idx, whole.idx);
    }

    Soup none;
    // A cursor past the end is brought back to the node count and reported complete, even with a
    // budget of 0.
    const GiCollectStep past = scene_gi_collect_triangles(scene, false, 99, 0, 0.0f, std::nullopt, none.pos, none.idx);
    EXPECT_TRUE(past.complete);
    EXPECT_EQ(past.cursor, 8u);
}

TEST(GiSoupCollect, EachNodeGetsItsOwnRegion) {
    // The first node lies inside the region (its test is cleared); the second only overlaps it,
    // and its triangle outside must still be dropped.
    Scene scene = scene_create(false);
    scene.nodes.resize(2);
    scene.nodes[0] = gi_node({{1, 1, 1}, {2, 1, 1}, {1, 2, 1}});
    scene.nodes[1] = gi_node({{-5, 1, 1}, {-4, 1, 1}, {-5, 2, 1}, {1, 1, 1}, {2, 1, 1}, {1, 2, 1}});
    // Indexed by node, then min or max, then axis. The bounds are filled in by hand here and must
    // enclose the vertices above.
    const float bounds[2][2][3] = {{{1, 1, 1}, {2, 2, 1}}, {{-5, 1, 1}, {2, 2, 1}}};
    for (int k = 0; k < 2; ++k) {
        for (int a = 0; a < 3; ++a) {
            scene.nodes[k].world_bounds_min[a] = bounds[k][0][a];
            scene.nodes[k].world_bounds_max[a] = bounds[k][1][a];
        }
    }
    Soup s;
    const GiCollectStep st =
        scene_gi_collect_triangles(scene, false, 0, kGiNoVertexBudget, kGiSoupCell, kRegion, s.pos, s.idx);
    // One triangle from each node. If the cleared test of the first node carried over to the
    // second, the count would be 3. Thinning has no effect, as the areas of 0.5 are far above the
    // threshold.
    EXPECT_EQ(st.triangles, 2u);
    ASSERT_EQ(s.vertices(), 6u);
    EXPECT_EQ(s.at(3), (P{1, 1, 1}));
    EXPECT_EQ(s.idx, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace alder
