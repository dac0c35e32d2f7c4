// Scene distance-field clipmap, CPU side: triangle bins and their margin, the resumable binning,
// the compacted upload, and the per-frame rebake decisions.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "engine/renderer/gi/sdf_clipmap_bake.hpp"
#include "engine/renderer/gi/sdf_clipmap_prep.hpp"
#include "engine/renderer/gi/gi_bake.hpp"
#include "engine/renderer/gi/sdf_node_bake.hpp"
#include "engine/renderer/scene/building.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "scene_demo_content.hpp"
#include "scene_fixture.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

using P = std::array<float, 3>;

std::vector<float> flat(const std::vector<P>& ps) {
    std::vector<float> f;
    for (const P& p : ps) f.insert(f.end(), p.begin(), p.end());
    return f;
}

TEST(GiSdfBins, OneCellMarginAndRejectedTriangles) {
    // The grid is 16 cells a side over 40 units. A triangle's range is its bounds widened by one
    // cell: x from 14.9 to 15.0 becomes 12.4 to 17.5, which is cells 4 to 7.
    const TriangleBins b = sdf_bins_new({0, 0, 0}, 40.0f, 16);  // cells of 2.5
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        float x0, x1;               // triangle's x extent (y, z inside cell 3)
        // Both are empty when the triangle must be rejected, so lo alone tells which outcome a
        // case expects.
        std::optional<uint32_t> lo, hi;
    };
    // Cell 4 spans x in [10, 12.5).
    const Case cases[] = {
        {"2.4 past cell 4's upper face, listed for it", 14.9f, 15.0f, 4, 7},
        {"2.6 past cell 4's upper face, not listed", 15.1f, 15.2f, 5, 7},
        {"2.4 below cell 4's lower face, listed for it", 7.5f, 7.6f, 2, 4},
        {"2.6 below cell 4's lower face, not listed", 7.3f, 7.4f, 1, 3},
        {"below the grid, within a cell", -2.4f, -2.3f, 0, 0},
        {"below the grid by more than a cell", -3.0f, -2.6f, std::nullopt, std::nullopt},
        {"past the grid by more than a cell", 42.6f, 43.0f, std::nullopt, std::nullopt},
        {"spanning the grid, clamped", -100.0f, 100.0f, 0, 15},
        {"NaN corner", nan, 1.0f, std::nullopt, std::nullopt},
        {"infinite corner", 1.0f, inf, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The y extent is 8 to 9 in every case, widened to 5.5 to 11.5, which gives cells 2 to 4
        // for the checks on axis 1.
        const std::vector<float> pos = flat({{c.x0, 8, 8}, {c.x1, 8, 8}, {c.x0, 9, 8}});
        const auto r = sdf_bins_triangle_cells(b, pos, std::vector<uint32_t>{0, 1, 2}, 0);
        ASSERT_EQ(r.has_value(), c.lo.has_value());
        if (!r) continue;
        EXPECT_EQ(r->lo[0], *c.lo);
        EXPECT_EQ(r->hi[0], *c.hi);
        EXPECT_EQ(r->lo[1], 2u);
        EXPECT_EQ(r->hi[1], 4u);
    }
    const std::vector<float> pos = flat({{1, 1, 1}, {2, 1, 1}, {1, 2, 1}});
    // Three vertices allow indices 0 to 2, so a 3 must reject the triangle instead of reading past
    // the positions.
    EXPECT_FALSE(sdf_bins_triangle_cells(b, pos, std::vector<uint32_t>{0, 1, 3}, 0)) << "index past the vertices";
    EXPECT_FALSE(sdf_bins_triangle_cells(b, pos, std::vector<uint32_t>{0, 1, 2}, 1)) << "triangle past the list";
}

// Triangles spread over the grid, some outside it and one with a broken index.
struct Fixture {
    SceneGiSoup soup;
    Fixture() {
        // The x positions run from -5 to 45.7, so the first and last triangles lie more than a
        // cell outside a grid that covers 0 to 40.
        for (int i = 0; i < 40; ++i) {
            const float x = -5.0f + 1.3f * float(i), y = 2.0f + 0.9f * float(i % 7), z = 3.0f + 2.1f * float(i % 5);
            const uint32_t base = uint32_t(soup.positions.size() / 3);
            soup.positions.insert(soup.positions.end(), {x, y, z, x + 0.5f, y, z, x, y + 3.0f, z + 0.2f});
            soup.indices.insert(soup.indices.end(), {base, base + 1, base + 2});
        }
        // Index 5 is the last corner of triangle 1, which makes that whole triangle invalid. The
        // binning test relies on triangle 1 being the broken one.
        soup.indices[5] = 9999;
        soup.triangle_count = uint32_t(soup.indices.size() / 3);
    }
};

// Builds the same bins once without a budget and once in small steps. The step function returns
// true when the lists are complete and otherwise keeps its progress in the bins object, so
// repeated calls with the same soup must end in identical arrays.
TEST(GiSdfBins, BudgetedStepsBuildTheSameListsInTriangleOrder) {
    Fixture f;
    TriangleBins whole = sdf_bins_new({0, 0, 0}, 40.0f, 16);
    ASSERT_TRUE(sdf_bins_build_step(whole, f.soup.positions, f.soup.indices, f.soup.triangle_count, kSdfNoBudget));
    TriangleBins steps = sdf_bins_new({0, 0, 0}, 40.0f, 16);
    int calls = 1;
    while (!sdf_bins_build_step(steps, f.soup.positions, f.soup.indices, f.soup.triangle_count, 7)) ++calls;
    // The loop counts the finishing call too. Needing more than ten calls shows that the budget of
    // 7 really split the work.
    EXPECT_GT(calls, 10);
    EXPECT_EQ(steps.offsets, whole.offsets);
    EXPECT_EQ(steps.refs, whole.refs);
    // The offsets have one entry per cell plus an end marker, 16 * 16 * 16 + 1. Cell c owns the
    // refs from offsets[c] up to but not including offsets[c + 1].
    ASSERT_EQ(whole.offsets.size(), 4097u);
    for (size_t c = 0; c < 4096; ++c) {
        // Strictly rising refs mean triangle order and no duplicates within a cell. Writing the
        // bound as i + 1 keeps an empty cell from wrapping around below zero.
        for (uint32_t i = whole.offsets[c]; i + 1 < whole.offsets[c + 1]; ++i) EXPECT_LT(whole.refs[i], whole.refs[i + 1]);
        for (uint32_t i = whole.offsets[c]; i < whole.offsets[c + 1]; ++i) EXPECT_NE(whole.refs[i], 1u);
    }
    // Every listed triangle is listed for the cells of its range and nowhere else.
    size_t expected = 0;
    // Counts the cells in each accepted triangle's range, with both ends included: x cells 4 to 7
    // count as 4. The sum must equal the last offset, which is the total number of refs.
    for (uint32_t t = 0; t < f.soup.triangle_count; ++t)
        if (auto r = sdf_bins_triangle_cells(whole, f.soup.positions, f.soup.indices, t))
            expected += size_t(r->hi[0] - r->lo[0] + 1) * (r->hi[1] - r->lo[1] + 1) * (r->hi[2] - r->lo[2] + 1);
    EXPECT_EQ(whole.offsets.back(), expected);
}

TEST(GiSdfBins, CompactionDedupesVerticesAndKeepsOnlyListedTriangles) {
    // A quad of two triangles sharing an edge, inside one cell, and a triangle far outside.
    SceneGiSoup soup;
    // Vertices 0, 5 and 6 belong to the far triangle, so the quad's vertices 1 to 4 have to be
    // renumbered once those are dropped.
    soup.positions = flat({{90, 90, 90}, {1, 1, 1}, {2, 1, 1}, {1, 2, 1}, {2, 2, 1}, {91, 90, 90}, {90, 91, 90}});
    soup.indices = {0, 5, 6, 1, 2, 3, 2, 4, 3};
    soup.triangle_count = 3;
    TriangleBins bins = sdf_bins_new({0, 0, 0}, 40.0f, 16);
    ASSERT_TRUE(sdf_bins_build_step(bins, soup.positions, soup.indices, 3, kSdfNoBudget));
    const SdfUpload up = sdf_soup_compact_upload(soup, bins);
    ASSERT_EQ(up.vertices.size(), 4u * 12u);
    // New numbers follow first use: old vertices 1, 2, 3 become 0, 1, 2, and old 4 becomes 3. The
    // second triangle (2, 4, 3) therefore turns into (1, 3, 2), reusing the shared edge.
    EXPECT_EQ(up.indices, (std::vector<uint32_t>{0, 1, 2, 1, 3, 2}));
    // A vertex takes 12 floats, so float 12 starts new vertex 1, which is old vertex 2.
    EXPECT_EQ((P{up.vertices[12], up.vertices[13], up.vertices[14]}), (P{2, 1, 1}));
    for (size_t v = 0; v < 4; ++v)
        for (size_t k = 3; k < 12; ++k) EXPECT_EQ(up.vertices[v * 12 + k], 0.0f);
    EXPECT_EQ(up.cell_offsets, bins.offsets);
    ASSERT_EQ(up.cell_tris.size(), bins.offsets.back());
    // Triangle 0 is dropped, so the quad's triangles 1 and 2 become 0 and 1. The bins keep their
    // old numbers; the upload needs the shifted ones.
    for (size_t i = 0; i < up.cell_tris.size(); ++i) EXPECT_EQ(up.cell_tris[i], bins.refs[i] - 1) << i;

    // Nothing listed: one zero vertex and the triangle (0, 0, 0).
    SceneGiSoup far;
    far.positions = flat({{90, 90, 90}, {91, 90, 90}, {90, 91, 90}});
    far.indices = {0, 1, 2};
    far.triangle_count = 1;
    TriangleBins none = sdf_bins_new({0, 0, 0}, 40.0f, 16);
    ASSERT_TRUE(sdf_bins_build_step(none, far.positions, far.indices, 1, kSdfNoBudget));
    const SdfUpload empty = sdf_soup_compact_upload(far, none);
    EXPECT_EQ(empty.vertices, std::vector<float>(12, 0.0f));
    EXPECT_EQ(empty.indices, (std::vector<uint32_t>{0, 0, 0}));
    // The upload keeps a non-empty triangle list even here. With all offsets at zero, no cell's
    // range reaches the placeholder.
    EXPECT_FALSE(empty.cell_tris.empty());
    EXPECT_EQ(empty.cell_offsets, std::vector<uint32_t>(4097, 0));
}

TEST(GiSdfBins, SnapAndCubeContainment) {
    // Centres snap to multiples of 0.625. 0.3125 is exactly half a step and rounds away from zero
    // on both sides; 1.0 is 1.6 steps and rounds to 2, giving 1.25.
    EXPECT_EQ(sdf_snap_centre({0.3125f, -0.3125f, 1.0f}), (P{0.625f, -0.625f, 1.25f}));
    const float lo[3] = {-60, -60, -60}, hi[3] = {60, 60, 60};
    // The last argument is the full edge, so the cube reaches 22.5 from its centre. 37.5 + 22.5
    // touches 60 and still counts as inside, while 37.6 ends at 60.1.
    EXPECT_TRUE(aabb_contains_cube(lo, hi, {37.5f, 0, 0}, 45.0f));
    EXPECT_FALSE(aabb_contains_cube(lo, hi, {37.6f, 0, 0}, 45.0f));
    // A comparison with NaN is false, so containment must be written so that a false comparison
    // means not contained.
    EXPECT_FALSE(aabb_contains_cube(lo, hi, {std::nanf(""), 0, 0}, 45.0f));
}

// Drives the per-frame decision code without a GPU, on a scene with one triangle. The state, the
// builder and the kept soup live in the fixture because work started in one frame() call is
// resumed by later ones; sdf_clipmap_advance stands for the bake step a renderer would do after
// it.
class GiSdfFrame : public ::testing::Test {
protected:
    Scene scene = scene_create(false);
    SdfClipmapState st;
    SdfSoupBuilder builder;
    std::optional<SceneGiSoup> kept;
    SdfClipmapFrameInputs in;
    GiSdfFrame() {
        // The node is filled in by hand, so the occupied state and the world bounds have to be set
        // here as well. The bounds reach y = 3 although the triangle ends at 2, so they still
        // enclose it.
        scene.nodes.resize(1);
        SceneNode& n = scene.nodes[0];
        n.state = kNodeOccupied;
        n.vertices.resize(3);
        const P ps[3] = {{1, 0, 0}, {3, 0, 0}, {1, 2, 0}};
        for (int v = 0; v < 3; ++v)
            for (int a = 0; a < 3; ++a) n.vertices[v].position[a] = ps[v][a];
        n.indices = {0, 1, 2};
        for (int a = 0; a < 3; ++a) {
            n.world_bounds_min[a] = ps[0][a];
            n.world_bounds_max[a] = a == 2 ? 0.0f : 3.0f;
        }
        // The inputs repeat the scene's generation and id. A test that changes one of them makes
        // the kept soup look out of date.
        in.scene_generation = scene.generation;
        in.scene_id = scene.id;
    }
    SdfClipmapFrame frame() { return sdf_clipmap_frame_cpu(st, builder, kept, scene, in); }
    // Runs frames until the bake in progress is installed.
    void finish_bake() {
        // The limit of 8 frames ends the loop if a bake doesn't finish, and the ASSERT after it
        // then reports that.
        for (int i = 0; i < 8 && st.bake; ++i) {
            ASSERT_EQ(frame().action, SdfClipmapAction::Step);
            sdf_clipmap_advance(st);
        }
        ASSERT_FALSE(st.bake);
    }
};

TEST_F(GiSdfFrame, FirstFrameCollectsBinsUploadsAndBakesTheFirstBatch) {
    in.camera = {0.4f, 0.0f, 0.0f};  // snaps to 0.625
    // With no field baked yet, collection, binning, upload and the start of the bake share a
    // single frame.
    const SdfClipmapFrame f = frame();
    EXPECT_TRUE(f.collected);
    EXPECT_TRUE(f.binned);
    ASSERT_EQ(f.action, SdfClipmapAction::StartBake);
    ASSERT_TRUE(f.upload);
    EXPECT_EQ(f.upload->indices.size(), 3u);
    EXPECT_FALSE(st.dirty);
    ASSERT_TRUE(st.bake);
    // The baked cube reaches 20 units from the snapped centre, not from the camera at 0.4.
    EXPECT_EQ(st.bake->bounds_min[0], 0.625f - 20.0f);
    EXPECT_EQ(st.bake->bounds_max[1], 20.0f);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->triangle_count, 1u);
    // The finished soup has moved on to kept, so the builder is free for another collection.
    EXPECT_FALSE(builder.soup);

    // The volume is baked in batches of 16 z slices. Four batches, starting at 0, 16, 32 and 48,
    // cover it, and the last one clears st.bake and installs the result.
    const SdfSliceBatch b0 = sdf_clipmap_advance(st);
    EXPECT_EQ(b0.z, 0u);
    EXPECT_EQ(b0.count, 16u);
    EXPECT_FALSE(b0.last);
    int frames = 1;
    while (st.bake) {
        EXPECT_EQ(frame().action, SdfClipmapAction::Step);
        const SdfSliceBatch b = sdf_clipmap_advance(st);
        EXPECT_EQ(b.z, 16u * uint32_t(frames));
        ++frames;
        ASSERT_LE(frames, 4);
    }
    EXPECT_EQ(frames, 4);
    EXPECT_TRUE(st.baked_once);
    // The snapped centre is what gets stored, so later camera distances are measured from there.
    EXPECT_EQ(st.last_centre, (P{0.625f, 0, 0}));
    EXPECT_EQ(frame().action, SdfClipmapAction::None) << "a still camera and scene bake nothing";
}

TEST_F(GiSdfFrame, RebakeTriggers) {
    in.camera = {0, 0, 0};
    ASSERT_EQ(frame().action, SdfClipmapAction::StartBake);
    sdf_clipmap_advance(st);
    finish_bake();

    // The limit itself isn't enough; the camera has to be further than 10 from the last centre.
    in.camera = {10.0f, 0, 0};  // squared distance exactly 100
    EXPECT_EQ(frame().action, SdfClipmapAction::None);
    EXPECT_FALSE(st.dirty);
    in.camera = {std::nanf(""), 0, 0};
    EXPECT_EQ(frame().action, SdfClipmapAction::None);
    EXPECT_FALSE(builder.soup) << "no collection around a camera that is not finite";

    // Slightly more: the kept soup still covers the inner cube, so no scene walk; the bake starts
    // after the binning frame, which the collection does not share once a field exists.
    in.camera = {10.01f, 0, 0};
    SdfClipmapFrame f = frame();
    EXPECT_FALSE(f.collected);
    EXPECT_EQ(f.action, SdfClipmapAction::StartBake);
    // 10.01 is just over 16 steps of 0.625, so the new centre snaps back to 10.
    EXPECT_EQ(st.bake->centre, (P{10.0f, 0, 0}));
    sdf_clipmap_advance(st);
    finish_bake();

    // A scene change walks the scene again: the collection frame does not bin.
    in.scene_generation += 1;
    f = frame();
    EXPECT_TRUE(f.collected);
    EXPECT_FALSE(f.binned);
    EXPECT_EQ(f.action, SdfClipmapAction::None);
    // Binning runs in the frame after the collection, and the bake starts in that same frame.
    EXPECT_EQ(frame().action, SdfClipmapAction::StartBake);
    EXPECT_EQ(st.bake->scene_generation, in.scene_generation);

    // Another transparent-GI flag drops the bake in progress; hardware GI drops it too.
    in.transparent_gi = true;
    EXPECT_EQ(frame().action, SdfClipmapAction::DropBake);
    // The state is dirty again after the drop, so the discarded field is still owed.
    EXPECT_TRUE(st.dirty);
    EXPECT_FALSE(st.bake);
    in.hardware_gi = true;
    // Collection and binning took two frames above, so four are enough for an unwanted bake to
    // show itself.
    for (int i = 0; i < 4; ++i) EXPECT_NE(frame().action, SdfClipmapAction::StartBake);
    EXPECT_FALSE(st.bake);
}

TEST_F(GiSdfFrame, AnotherSceneOfTheSameGenerationIsWalkedAgain) {
    ASSERT_EQ(frame().action, SdfClipmapAction::StartBake);
    sdf_clipmap_advance(st);
    finish_bake();
    Scene other = scene_create(false);
    // Equal generations are the point of the test: only the id can tell the two scenes apart.
    ASSERT_EQ(other.generation, scene.generation);
    ASSERT_NE(other.id, scene.id);
    in.scene_id = other.id;
    // This calls the function directly because frame() passes the fixture's own scene.
    const SdfClipmapFrame f = sdf_clipmap_frame_cpu(st, builder, kept, other, in);
    EXPECT_TRUE(f.collected) << "the kept soup belongs to the first scene";
    EXPECT_EQ(sdf_clipmap_frame_cpu(st, builder, kept, other, in).action, SdfClipmapAction::None)
        << "an empty scene bakes nothing";
    // The empty soup replaces the old one even though nothing is baked. Keeping the first scene's
    // triangles would let them be used for this scene.
    EXPECT_EQ(kept->scene_id, other.id);
    EXPECT_EQ(kept->triangle_count, 0u);
}

TEST_F(GiSdfFrame, BusySceneWaitsAndEmptySoupStaysDirty) {
    // A busy scene must not be walked, so no collection may even begin.
    in.scene_busy = true;
    EXPECT_EQ(frame().action, SdfClipmapAction::None);
    EXPECT_FALSE(builder.soup);
    in.scene_busy = false;
    // Hiding the only node lets the collection finish with no triangles. The state stays dirty, so
    // geometry that appears later can still start the first bake.
    scene.nodes[0].visible = 0;
    EXPECT_EQ(frame().action, SdfClipmapAction::None);
    EXPECT_TRUE(st.dirty);
    EXPECT_FALSE(st.bake);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->triangle_count, 0u);
}

TEST_F(GiSdfFrame, LeavingTheInnerCubeWhileBinningStartsAgain) {
    in.camera = {0, 0, 0};
    ASSERT_EQ(frame().action, SdfClipmapAction::StartBake);
    sdf_clipmap_advance(st);
    finish_bake();
    in.scene_generation += 1;
    ASSERT_TRUE(frame().collected);  // collection done around the origin, binning is next
    // The camera moves after the collection around the origin is done but before it is binned, so
    // that soup no longer suits the new position.
    in.camera = {40.0f, 0, 0};
    EXPECT_EQ(frame().action, SdfClipmapAction::None);
    ASSERT_TRUE(builder.soup);
    // The collected cube reaches 60 units from its centre, and 40 - 60 is -20. The abandoned
    // collection around the origin would have -60 here.
    EXPECT_EQ(builder.soup->bounds_min[0], -20.0f);
    // The restarting frame only sets up the new collection: it isn't complete and holds no
    // triangles yet.
    EXPECT_FALSE(builder.complete);
    EXPECT_EQ(builder.soup->triangle_count, 0u);
}

TEST_F(GiSdfFrame, StatsLinePrintsWhenTheVariableIsEmpty) {
    ::setenv("ALDER_SDF_STATS", "", 1);
    // The capture surrounds a single first frame, which collects, bins and uploads at once, so the
    // line can report both triangle counts. One triangle is far too small to show as a megabyte.
    testing::internal::CaptureStderr();
    const SdfClipmapFrame f = frame();
    // The capture ends and the variable is cleared before the first ASSERT, so a failure doesn't
    // carry either into later tests.
    const std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("ALDER_SDF_STATS");
    ASSERT_EQ(f.action, SdfClipmapAction::StartBake);
    EXPECT_NE(err.find("alder sdf soup: 1 triangles in 0 MB, 1 uploaded in 0 MB, cell refs 0 MB"), std::string::npos)
        << err;
}

// Distance from p to a triangle: the plane when p projects inside it, else the nearest edge.
double reference_distance(const std::array<double, 3>& p, const P& a, const P& b, const P& c) {
    // The corners are floats but the arithmetic runs in double, which keeps the reference's
    // rounding far below the 1e-4 the tests allow.
    auto sub = [](const auto& x, const auto& y) {
        return std::array<double, 3>{double(x[0]) - y[0], double(x[1]) - y[1], double(x[2]) - y[2]};
    };
    auto dot = [](const std::array<double, 3>& x, const std::array<double, 3>& y) {
        return x[0] * y[0] + x[1] * y[1] + x[2] * y[2];
    };
    auto cross = [](const std::array<double, 3>& x, const std::array<double, 3>& y) {
        return std::array<double, 3>{x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};
    };
    auto segment = [&](const P& s0, const P& s1) {
        const auto d = sub(s1, s0);
        const auto w = sub(p, s0);
        const double len2 = dot(d, d);
        // The clamp keeps the nearest point between the two ends. A segment of zero length takes t
        // = 0 and gives the distance to that point.
        const double t = len2 > 0 ? std::clamp(dot(w, d) / len2, 0.0, 1.0) : 0.0;
        const std::array<double, 3> q = {w[0] - t * d[0], w[1] - t * d[1], w[2] - t * d[2]};
        return std::sqrt(dot(q, q));
    };
    const auto n = cross(sub(b, a), sub(c, a));
    const double nn = dot(n, n);
    // Collinear corners give a normal of almost zero, which can't be divided by. Such triangles
    // skip the plane and are measured by their edges.
    if (nn > 1e-18) {
        const auto w = sub(p, a);
        // n isn't normalised, so h is the height divided by the length of n. For corners (0,0,0),
        // (2,0,0), (0,2,0) and p = (0.5, 0.5, 3), n is (0,0,4) and h is 12 / 16 = 0.75; the
        // distance is 0.75 * 4 = 3.
        const double h = dot(w, n) / nn;
        const std::array<double, 3> q = {p[0] - h * n[0], p[1] - h * n[1], p[2] - h * n[2]};
        // The projected point is inside when it lies on the same side of all three edges, taken in
        // the triangle's own winding. Points exactly on an edge count as inside.
        const bool inside = dot(cross(sub(b, a), sub(q, a)), n) >= 0 && dot(cross(sub(c, b), sub(q, b)), n) >= 0 &&
                            dot(cross(sub(a, c), sub(q, c)), n) >= 0;
        if (inside) return std::fabs(h) * std::sqrt(nn);
    }
    return std::min({segment(a, b), segment(b, c), segment(c, a)});
}

class GiSdfClipmapGpu : public shader_test::ShaderGpuTest {};

// Runs the real upload and bake passes, copies the finished volume back and compares every voxel
// with a brute-force distance over all triangles. The reference doesn't use the bins, so a
// triangle missing from a cell's list shows up as an error.
TEST_F(GiSdfClipmapGpu, BakedFieldMatchesThePointTriangleDistance) {
    // A box, a slanted triangle and a degenerate (collinear) one.
    SceneGiSoup soup;
    const P lo = {1.2f, -0.7f, 0.3f}, hi = {4.1f, 1.9f, 2.6f};
    // Bit 0 of the corner number picks x, bit 1 y and bit 2 z, so corner 5 is high x, low y, high
    // z. The index list below depends on this numbering.
    for (int corner = 0; corner < 8; ++corner)
        soup.positions.insert(soup.positions.end(),
                              {corner & 1 ? hi[0] : lo[0], corner & 2 ? hi[1] : lo[1], corner & 4 ? hi[2] : lo[2]});
    soup.indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                    2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    const std::vector<P> extra = {{-6, -3, -2}, {-2, -5, 1}, {-4, 2, -1}, {8, 8, 8}, {9, 9, 9}, {10, 10, 10}};
    for (const P& e : extra) soup.positions.insert(soup.positions.end(), e.begin(), e.end());
    // The box uses vertices 0 to 7, so the slanted triangle starts at 8 and the collinear one at
    // 11.
    soup.indices.insert(soup.indices.end(), {8, 9, 10, 11, 12, 13});
    soup.triangle_count = uint32_t(soup.indices.size() / 3);

    SdfClipmapState st;
    SdfBakeProgress bake;
    const P s = sdf_snap_centre({0.4f, 0.0f, 0.0f});
    for (int a = 0; a < 3; ++a) {
        bake.bounds_min[a] = s[a] - 20.0f;
        bake.bounds_max[a] = s[a] + 20.0f;
    }
    bake.centre = s;
    st.bake = bake;
    // The bins must cover the same cube as the bake bounds, or a voxel would look up triangles in
    // the wrong cell.
    TriangleBins bins = sdf_bins_new({s[0] - 20.0f, s[1] - 20.0f, s[2] - 20.0f}, 40.0f, 16);
    ASSERT_TRUE(sdf_bins_build_step(bins, soup.positions, soup.indices, soup.triangle_count, kSdfNoBudget));
    const SdfUpload up = sdf_soup_compact_upload(soup, bins);

    const gpu::Queue& queue = shader_test::gpu_context().queue;
    SdfClipmapGpu g = sdf_clipmap_gpu_create(device(), queue);
    sdf_clipmap_gpu_start(g, queue, up);
    int steps = 0;
    while (st.bake) {
        gpu::CommandEncoder enc = device().create_command_encoder({.label = "sdf_clipmap_test"});
        sdf_clipmap_bake_step(g, st, queue, enc);
        queue.submit(enc.finish());
        // Stops a bake that doesn't finish from looping for good. The exact count is checked after
        // the loop.
        ASSERT_LE(++steps, 4);
    }
    EXPECT_EQ(steps, 4);
    EXPECT_TRUE(st.baked_once);
    EXPECT_FALSE(g.group) << "the bake's objects are freed once installed";

    constexpr uint32_t n = kSdfClipmapResolution;
    gpu::Buffer out = device().create_buffer({.label = "sdf_clipmap_test_out",
                                              .size = uint64_t(n) * n * n * 4,
                                              .usage = gpu::BufferUsage::CopySrc | gpu::BufferUsage::CopyDst});
    gpu::CommandEncoder enc = device().create_command_encoder({.label = "sdf_clipmap_test_copy"});
    // The rows are packed without padding, so the buffer can be copied straight into a float
    // array.
    enc.copy_texture_to_buffer({.texture = g.live}, {.buffer = out, .layout = {.bytes_per_row = n * 4, .rows_per_image = n}},
                               {n, n, n});
    queue.submit(enc.finish());
    const std::vector<uint8_t> raw = shader_test::read_buffer(out);
    ASSERT_EQ(raw.size(), size_t(n) * n * n * 4);
    std::vector<float> field(raw.size() / 4);
    std::memcpy(field.data(), raw.data(), raw.size());

    size_t near = 0, worst_at = 0;
    double worst = 0.0;
    for (uint32_t z = 0; z < n; ++z)
        for (uint32_t y = 0; y < n; ++y)
            for (uint32_t x = 0; x < n; ++x) {
                // Samples lie at voxel centres, hence the half. The edge of 40 is split into n
                // steps from the lower bound.
                const std::array<double, 3> p = {bake.bounds_min[0] + (x + 0.5) * 40.0 / n,
                                                 bake.bounds_min[1] + (y + 0.5) * 40.0 / n,
                                                 bake.bounds_min[2] + (z + 0.5) * 40.0 / n};
                // The field stores distances up to 2.5, one bin cell. Triangles further away
                // needn't be in a voxel's list, so the reference starts at the same cap.
                double d = 2.5;
                for (uint32_t t = 0; t < soup.triangle_count; ++t) {
                    auto at = [&](uint32_t k) {
                        const uint32_t v = soup.indices[3 * t + k];
                        return P{soup.positions[3 * v], soup.positions[3 * v + 1], soup.positions[3 * v + 2]};
                    };
                    d = std::min(d, reference_distance(p, at(0), at(1), at(2)));
                }
                const size_t i = (size_t(z) * n + y) * n + x;
                // Counts voxels below the cap. Without that check, a field of nothing but 2.5
                // could agree with shapes that missed the grid.
                if (d < 2.5) ++near;
                const double err = std::fabs(double(field[i]) - d);
                if (!(err <= worst)) {
                    worst = err;
                    worst_at = i;
                }
            }
    EXPECT_GT(near, 1000u) << "the shapes cover a good share of the voxels";
    EXPECT_LE(worst, 1e-4) << "voxel " << worst_at << " holds " << field[worst_at];
}


TEST(GiSdfNode, AQueueOf20IsTakenAs8And8And4InOrder) {
    std::vector<double> queue;
    for (int k = 1; k <= 20; ++k) queue.push_back(double(k));
    std::vector<size_t> sizes;
    std::vector<double> seen;
    // sdf_bake_take removes what it returns from the front of the queue; otherwise this loop
    // wouldn't end.
    while (!queue.empty()) {
        const std::vector<double> batch = sdf_bake_take(queue);
        sizes.push_back(batch.size());
        seen.insert(seen.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{8, 8, 4}));
    for (size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], double(k + 1));
}

TEST(GiSdfNode, ParamsBlocksAndTheirStride) {
    SceneNode n;
    // Y is flat, with min and max both 2. Z is inverted, with max 0.25 below min 0.5. Both must
    // end up with a small positive extent.
    n.local_bounds_min[0] = -1.0f, n.local_bounds_min[1] = 2.0f, n.local_bounds_min[2] = 0.5f;
    n.local_bounds_max[0] = 3.0f, n.local_bounds_max[1] = 2.0f, n.local_bounds_max[2] = 0.25f;
    n.index_count = 36;
    const auto b = sdf_bake_params(n);
    float f[8];
    uint32_t u[4];
    // The block is 48 bytes: eight floats, then four unsigned integers. Each bound is padded to
    // four floats, so the upper one starts at f[4].
    std::memcpy(f, b.data(), 32);
    std::memcpy(u, b.data() + 32, 16);
    EXPECT_EQ(f[0], -1.0f);
    EXPECT_EQ(f[4], 3.0f);
    EXPECT_EQ(f[5], 2.0f + 0.0001f) << "a flat axis is floored";
    EXPECT_EQ(f[6], 0.5f + 0.0001f) << "and so is an inverted one";
    EXPECT_EQ(f[3], 0.0f);
    EXPECT_EQ(f[7], 0.0f);
    // 36 indices make 12 triangles.
    EXPECT_EQ(u[0], 12u);
    EXPECT_EQ(u[1], 32u);
    EXPECT_EQ(u[2] | u[3], 0u);
    // Eight blocks, each at its own aligned offset: no two overlap.
    for (const auto& [align, stride] : {std::pair{256u, 256u}, std::pair{64u, 64u}, std::pair{32u, 64u},
                                        std::pair{16u, 48u}, std::pair{0u, 48u}})
        EXPECT_EQ(sdf_bake_block_stride(align), uint64_t(stride)) << align;
}

// On the software driver: a keyed box node and an unkeyed quad node among bad handles; both
// fields against the point-triangle reference, the keyed one's file against its volume.
class GiSdfNodeGpu : public scene_test::SceneGpuTest {
protected:
    void SetUp() override {
        SceneGpuTest::SetUp();
        char tmpl[] = "/tmp/alder_sdf_node_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::setenv("LOCALAPPDATA", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("LOCALAPPDATA");
        std::filesystem::remove_all(dir_);
        SceneGpuTest::TearDown();
    }
    // Gives the node a volume to bake into. StorageBinding lets a shader write it, and CopySrc
    // lets volume() copy it out again.
    void give_volume(SceneNode& n) {
        n.distance_field_texture = device().create_texture(
            {.label = "test node sdf",
             .size = {32, 32, 32},
             .dimension = gpu::TextureDimension::D3,
             .format = gpu::TextureFormat::R32Float,
             .usage = gpu::TextureUsage::StorageBinding | gpu::TextureUsage::CopySrc | gpu::TextureUsage::TextureBinding});
        n.distance_field_view = n.distance_field_texture.create_view();
    }
    std::vector<float> volume(const SceneNode& n) {
        gpu::Buffer out = device().create_buffer({.label = "test node sdf out",
                                                  .size = kSdfReadbackBytes,
                                                  .usage = gpu::BufferUsage::CopySrc | gpu::BufferUsage::CopyDst});
        auto enc = device().create_command_encoder({.label = "test node sdf copy"});
        enc.copy_texture_to_buffer({.texture = n.distance_field_texture},
                                   {.buffer = out, .layout = {.bytes_per_row = 256, .rows_per_image = 32}}, {32, 32, 32});
        queue().submit(enc.finish());
        // The copy pads rows to 256 bytes, and this call strips the padding. If it refuses the
        // buffer, the result stays all zeros and the comparison with the reference fails.
        const std::optional<std::vector<uint8_t>> packed = sdf_readback_payload(read_buffer(out, 0, kSdfReadbackBytes));
        std::vector<float> f(kSdfCachePayloadBytes / 4);
        if (packed) std::memcpy(f.data(), packed->data(), packed->size());
        return f;
    }
    double worst_error(const SceneNode& n, const std::vector<float>& field) {
        const std::vector<Vertex3D>& v = node_vertices(n);
        const std::vector<uint32_t>& idx = node_indices(n);
        double worst = 0.0;
        for (uint32_t z = 0; z < 32; ++z)
            for (uint32_t y = 0; y < 32; ++y)
                for (uint32_t x = 0; x < 32; ++x) {
                    std::array<double, 3> p{};
                    const uint32_t g[3] = {x, y, z};
                    for (int a = 0; a < 3; ++a) {
                        const double lo = n.local_bounds_min[a];
                        // Applies the same floor of 0.0001 as the bake parameters. A flat quad has
                        // no extent on one axis, and its sample points would otherwise differ from
                        // the baked ones.
                        const double hi = std::max(n.local_bounds_max[a], n.local_bounds_min[a] + 0.0001f);
                        p[a] = lo + (hi - lo) * (g[a] + 0.5) / 32.0;
                    }
                    // Node fields are compared without a cap, unlike the clipmap, so the start
                    // value only has to exceed the distances that occur.
                    double d = 1e9;
                    for (size_t t = 0; t + 2 < idx.size(); t += 3) {
                        auto at = [&](size_t k) {
                            const float* q = v[idx[t + k]].position;
                            return P{q[0], q[1], q[2]};
                        };
                        d = std::min(d, reference_distance(p, at(0), at(1), at(2)));
                    }
                    worst = std::max(worst, std::fabs(double(field[(size_t(z) * 32 + y) * 32 + x]) - d));
                }
        return worst;
    }
    std::string dir_;
};

TEST_F(GiSdfNodeGpu, BakedVolumesMatchTheDistanceAndTheKeyedOneLeavesOneWholeFile) {
    Scene s = scene_create(false);
    std::vector<Vertex3D> v;
    std::vector<uint32_t> i;
    demo::demo_box({0.5f, 0.8f, 0.3f}, v, i);
    const double keyed = scene_insert_node(s);
    scene_set_geometry(s, keyed, std::move(v), std::move(i));
    const double plain = scene_test::quad_node(s, 0.2f, 0.1f, 0.4f);
    const double stale = scene_test::quad_node(s, 1.0f, 1.0f, 0.2f);
    prepare(s);
    // Requests carry handles, but the bake reports slot numbers. Both are resolved here for the
    // comparison below.
    const uint32_t ks = *scene_handle_resolve(s, keyed), ps = *scene_handle_resolve(s, plain);
    give_volume(s.nodes[ks]);
    give_volume(s.nodes[ps]);
    // The key decides whether a volume is also saved. The quad keeps none, so it is baked but not
    // read back.
    s.nodes[ks].distance_field_key = 0x1F;
    // Removing the node after prepare turns a handle that was valid into a stale one.
    scene_remove_node(s, stale);
    const double nan = std::numeric_limits<float>::quiet_NaN();
    // The unusable handles come first, so the bake has to step over them to reach the two good
    // ones, whose order must be kept.
    s.sdf_requests = {nan, 0.0, -1.0, stale, keyed, plain};
    SdfNodeBake b = sdf_node_bake_create(device());
    std::vector<SdfPendingWrite> pending;
    auto enc = device().create_command_encoder({.label = "test node bake"});
    const std::vector<uint32_t> baked = sdf_bake_record(b, s, queue(), enc, pending);
    // The copies are only recorded until this submit, so it has to come before sdf_cache_write
    // reads their results.
    queue().submit(enc.finish());
    EXPECT_EQ(baked, (std::vector<uint32_t>{ks, ps})) << "bad, stale and vacant handles are skipped";
    EXPECT_TRUE(s.sdf_requests.empty());
    ASSERT_EQ(pending.size(), 1u) << "only the keyed node is read back";
    EXPECT_EQ(sdf_cache_write(device(), pending), 1u);
    EXPECT_TRUE(pending.empty());

    const std::vector<float> box = volume(s.nodes[ks]), quad = volume(s.nodes[ps]);
    EXPECT_LE(worst_error(s.nodes[ks], box), 1e-4);
    EXPECT_LE(worst_error(s.nodes[ps], quad), 1e-4);

    const std::filesystem::path folder = std::filesystem::path(dir_) / "alder" / "cache" / "sdf";
    const std::filesystem::path file = folder / "000000000000001f.sdf";
    auto bytes_of = [](const std::filesystem::path& f) {
        std::ifstream in(f, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    const std::vector<uint8_t> first = bytes_of(file);
    ASSERT_EQ(first.size(), 131088u);
    const auto header = sdf_cache_header();
    EXPECT_TRUE(std::equal(header.begin(), header.end(), first.begin()));
    // The payload follows the 16 header bytes and is 32 * 32 * 32 * 4 = 131072 bytes long. It must
    // match the volume bit for bit, not just within the tolerance.
    EXPECT_EQ(std::memcmp(first.data() + 16, box.data(), 131072), 0) << "the file holds the baked volume";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << "no temporary file is left";

    // A truncated file of the key is replaced whole by the next bake.
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << "ALSDF"; }
    // The first bake emptied the queue, so the node is requested again. Its handle, key and volume
    // are still in place.
    s.sdf_requests = {keyed};
    auto again = device().create_command_encoder({.label = "test node bake again"});
    EXPECT_EQ(sdf_bake_record(b, s, queue(), again, pending).size(), 1u);
    queue().submit(again.finish());
    EXPECT_EQ(sdf_cache_write(device(), pending), 1u);
    // The geometry hasn't changed, so the second bake must give the same bytes as the first.
    EXPECT_EQ(bytes_of(file), first);
}

}  // namespace
}  // namespace alder
