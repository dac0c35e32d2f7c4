/*
 * Decides each frame what the distance-field clipmap needs and prepares the triangle data for its
 * bake. sdf_clipmap_frame_cpu is the driver: a dirty state makes it collect a soup around the
 * camera, sort the triangles into a grid of cells, compact what the grid refers to and start a
 * bake, which sdf_clipmap_advance then moves on slice by slice. Before the first bake the
 * preparation runs without budgets in one frame; later it is spread over frames, with progress
 * held in the shared SdfSoupBuilder. Callers must hold sdf_soup_mutex while they use the builder
 * or the kept soup.
 */
#include "engine/renderer/gi/sdf_clipmap_prep.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/renderer/scene/scene.hpp"

namespace alder {

// A count of 0 becomes 1, which avoids a division by zero. A 40-unit cube of 16 cells has cells of
// 2.5 units and 4096 counters.
TriangleBins sdf_bins_new(const std::array<float, 3>& origin, float size, uint32_t cells) {
    TriangleBins b;
    b.cells = cells == 0 ? 1 : cells;
    b.origin = origin;
    b.cell_size = size / float(b.cells);
    b.counts.assign(size_t(b.cells) * b.cells * b.cells, 0);
    return b;
}

std::optional<SdfCellRange> sdf_bins_triangle_cells(const TriangleBins& bins, std::span<const float> positions,
                                                    std::span<const uint32_t> indices, uint32_t triangle) {
    if (size_t(triangle) * 3 + 2 >= indices.size()) return std::nullopt;
    const size_t vertex_count = positions.size() / 3;
    const float* p[3];
    for (int k = 0; k < 3; ++k) {
        const uint32_t i = indices[size_t(triangle) * 3 + k];
        if (i >= vertex_count) return std::nullopt;
        p[k] = &positions[size_t(i) * 3];
    }
    const float cell = bins.cell_size;
    const float n = float(bins.cells);
    SdfCellRange r;
    for (int a = 0; a < 3; ++a) {
        const float lo_v = std::fmin(std::fmin(p[0][a], p[1][a]), p[2][a]);
        const float hi_v = std::fmax(std::fmax(p[0][a], p[1][a]), p[2][a]);
        // Checked per corner because fmin and fmax would hide a single NaN.
        if (!std::isfinite(p[0][a]) || !std::isfinite(p[1][a]) || !std::isfinite(p[2][a])) return std::nullopt;
        // The box is widened by one cell on each side, so a cell also lists triangles lying just
        // outside it. With origin -20 and cell 2.5, a triangle from x = 1 to 2 gives floor(7.4) =
        // 7 and floor(9.8) = 9.
        const float lo = std::floor((lo_v - cell - bins.origin[a]) / cell);
        const float hi = std::floor((hi_v + cell - bins.origin[a]) / cell);
        if (!(lo < n) || !(hi >= 0.0f)) return std::nullopt;
        // Both ends are clamped while still floats, so the casts only see values inside the grid,
        // even for far-off vertices.
        r.lo[a] = lo < 0.0f ? 0u : uint32_t(lo);
        r.hi[a] = hi > n - 1.0f ? bins.cells - 1 : uint32_t(hi);
    }
    return r;
}

namespace {

// Visits cells with x running fastest and returns how many it touched, which the budget counts as
// work. In a grid of 16, cell (1, 2, 3) has index (3 * 16 + 2) * 16 + 1 = 801.
template <class F>
uint64_t for_cells(const TriangleBins& b, const SdfCellRange& r, F&& f) {
    uint64_t touched = 0;
    for (uint32_t z = r.lo[2]; z <= r.hi[2]; ++z)
        for (uint32_t y = r.lo[1]; y <= r.hi[1]; ++y)
            for (uint32_t x = r.lo[0]; x <= r.hi[0]; ++x, ++touched) f((size_t(z) * b.cells + y) * b.cells + x);
    return touched;
}

}  // namespace

// A counting sort in two resumable passes: count references per cell, then write triangle numbers
// into each cell's range. Positions, indices and triangle count must stay the same until it
// returns true, or the second pass would write outside the ranges the first one sized. The budget
// is tested after each triangle, so a call moves on even with a budget of 0 and may overshoot.
bool sdf_bins_build_step(TriangleBins& bins, std::span<const float> positions, std::span<const uint32_t> indices,
                         uint32_t triangle_count, uint64_t budget) {
    if (bins.finished) return true;
    const uint32_t count = uint32_t(std::min<size_t>(triangle_count, indices.size() / 3));
    uint64_t work = 0;
    if (!bins.counted) {
        while (bins.cursor < count) {
            const uint32_t t = bins.cursor++;
            ++work;
            if (auto r = sdf_bins_triangle_cells(bins, positions, indices, t))
                work += for_cells(bins, *r, [&](size_t c) { ++bins.counts[c]; });
            if (work >= budget) return false;
        }
        bins.offsets.assign(bins.counts.size() + 1, 0);
        // Running sum: counts 2, 0, 3 give offsets 0, 2, 2, 5, so cell c owns refs from offsets[c]
        // up to offsets[c + 1].
        for (size_t i = 0; i < bins.counts.size(); ++i) bins.offsets[i + 1] = bins.offsets[i] + bins.counts[i];
        bins.write_pos.assign(bins.offsets.begin(), bins.offsets.end() - 1);
        bins.refs.assign(std::max<size_t>(bins.offsets.back(), 1), 0);
        bins.counted = true;
        bins.cursor = 0;
    }
    while (bins.cursor < count) {
        const uint32_t t = bins.cursor++;
        ++work;
        if (auto r = sdf_bins_triangle_cells(bins, positions, indices, t))
            work += for_cells(bins, *r, [&](size_t c) { bins.refs[bins.write_pos[c]++] = t; });
        if (work >= budget && bins.cursor < count) return false;
    }
    bins.finished = true;
    return true;
}

SdfUpload sdf_soup_compact_upload(const SceneGiSoup& soup, const TriangleBins& bins) {
    SdfUpload up;
    const size_t ref_count = bins.offsets.empty() ? 0 : bins.offsets.back();
    up.cell_offsets = bins.offsets.empty() ? std::vector<uint32_t>(bins.counts.size() + 1, 0) : bins.offsets;
    // Placeholder lists keep the GPU buffers from being empty. The offsets are all zero here, so
    // no cell refers to the placeholder triangle.
    if (ref_count == 0) {
        up.vertices.assign(12, 0.0f);
        up.indices = {0, 0, 0};
        up.cell_tris = {0};
        return up;
    }
    constexpr uint32_t kUnseen = UINT32_MAX;
    std::vector<uint32_t> tri_map(soup.indices.size() / 3, kUnseen);
    std::vector<uint32_t> vert_map(soup.positions.size() / 3, kUnseen);
    up.cell_tris.resize(ref_count);
    for (size_t i = 0; i < ref_count; ++i) {
        const uint32_t t = bins.refs[i];
        // Triangles and vertices are renumbered in order of first use: refs 7, 3, 7 become 0, 1,
        // 0. The soup's indices need no check, as binning only records triangles whose corners are
        // in range.
        if (tri_map[t] == kUnseen) {
            tri_map[t] = uint32_t(up.indices.size() / 3);
            for (int k = 0; k < 3; ++k) {
                const uint32_t v = soup.indices[size_t(t) * 3 + k];
                if (vert_map[v] == kUnseen) {
                    vert_map[v] = uint32_t(up.vertices.size() / 12);
                    const float* p = &soup.positions[size_t(v) * 3];
                    // A vertex takes 12 floats, the position and nine zeros, which is why vertex
                    // numbers come from size / 12.
                    up.vertices.insert(up.vertices.end(), {p[0], p[1], p[2], 0, 0, 0, 0, 0, 0, 0, 0, 0});
                }
                up.indices.push_back(vert_map[v]);
            }
        }
        up.cell_tris[i] = tri_map[t];
    }
    return up;
}

bool aabb_contains_cube(const float bounds_min[3], const float bounds_max[3], const std::array<float, 3>& centre,
                        float side) {
    const float h = side * 0.5f;
    for (int a = 0; a < 3; ++a)
        if (!(bounds_min[a] <= centre[a] - h && bounds_max[a] >= centre[a] + h)) return false;
    return true;
}

// Snapping to whole voxels keeps the sample points on one world lattice as the camera moves. With
// a voxel of 0.625, 1.0 becomes 2 * 0.625 = 1.25.
std::array<float, 3> sdf_snap_centre(const std::array<float, 3>& c) {
    std::array<float, 3> s;
    for (int a = 0; a < 3; ++a) s[a] = kSdfClipmapVoxel * std::round(c[a] / kSdfClipmapVoxel);
    return s;
}

std::string sdf_soup_stats_line(const SceneGiSoup& soup, const SdfUpload& up, size_t cell_refs) {
    // 262144 four-byte values make one MiB; the division truncates, so smaller lists print 0.
    char line[160];
    std::snprintf(line, sizeof line, "alder sdf soup: %u triangles in %zu MB, %zu uploaded in %zu MB, cell refs %zu MB",
                  soup.triangle_count, (soup.positions.size() + soup.indices.size()) / 262144, up.indices.size() / 3,
                  (up.vertices.size() + up.indices.size()) / 262144, cell_refs / 262144);
    return line;
}

namespace {

bool finite3(const std::array<float, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Stamps the soup with the generation at which collection begins. If the scene changes meanwhile,
// the finished bake carries the older number and the state turns dirty again.
void start_empty(SdfSoupBuilder& b, const std::array<float, 3>& c, const SdfClipmapFrameInputs& in) {
    b.soup.emplace();
    for (int a = 0; a < 3; ++a) {
        b.soup->bounds_min[a] = c[a] - 60.0f;
        b.soup->bounds_max[a] = c[a] + 60.0f;
    }
    b.soup->scene_generation = in.scene_generation;
    b.soup->scene_id = in.scene_id;
    b.soup->transparent_gi = in.transparent_gi;
    b.cursor = 0;
    b.complete = false;
    b.bins.reset();
}

}  // namespace

SdfClipmapFrame sdf_clipmap_frame_cpu(SdfClipmapState& st, SdfSoupBuilder& b, std::optional<SceneGiSoup>& kept,
                                      const Scene& scene, const SdfClipmapFrameInputs& in) {
    SdfClipmapFrame f;
    const std::array<float, 3>& c = in.camera;
    if (st.baked_once && !st.bake) {
        float d2 = 0.0f;
        for (int a = 0; a < 3; ++a) d2 += (c[a] - st.last_centre[a]) * (c[a] - st.last_centre[a]);
        // Squared distance: moving more than 10 units from the last baked centre calls for a new
        // bake.
        if (d2 > 100.0f) st.dirty = true;
    }
    if (in.hardware_gi) {
        if (st.bake) f.action = SdfClipmapAction::DropBake;
        st.bake.reset();
        return f;
    }
    if (st.baked_once && (in.scene_generation != st.last_generation || in.scene_id != st.last_scene_id ||
                          in.transparent_gi != st.last_transparent_gi))
        st.dirty = true;
    if (st.bake) {
        // A scene change or camera move does not interrupt a running bake; only a flipped
        // transparent_gi does, since the triangle set was then chosen by the wrong rule.
        if (st.bake->transparent_gi == in.transparent_gi) {
            f.action = SdfClipmapAction::Step;
            return f;
        }
        st.bake.reset();
        st.dirty = true;
        f.action = SdfClipmapAction::DropBake;
    }
    // A camera that is not finite starts nothing this frame.
    if (!finite3(c)) return f;

    if (b.soup && (b.soup->transparent_gi != in.transparent_gi || b.soup->scene_id != in.scene_id)) {
        b.soup.reset();
        b.bins.reset();
    }
    if (!b.soup) {
        if (!st.dirty || in.scene_busy) return f;
        start_empty(b, c, in);
        // The last soup can be reused when scene, generation and flag agree and it still covers
        // 22.5 units around the camera on each axis, a little more than the field's 20. It is
        // copied, so the kept one stays available.
        if (kept && kept->scene_generation == in.scene_generation && kept->scene_id == in.scene_id &&
            kept->transparent_gi == in.transparent_gi &&
            aabb_contains_cube(kept->bounds_min, kept->bounds_max, c, 45.0f)) {
            b.soup = *kept;
            b.complete = true;
        }
    }
    if (!b.complete) {
        Aabb region;
        for (int a = 0; a < 3; ++a) {
            region.min[a] = b.soup->bounds_min[a];
            region.max[a] = b.soup->bounds_max[a];
        }
        const GiCollectStep step = scene_gi_collect_triangles(
            scene, in.transparent_gi, b.cursor, st.baked_once ? kSdfCollectVertexBudget : kGiNoVertexBudget,
            kGiSoupCell, region, b.soup->positions, b.soup->indices);
        b.cursor = step.cursor;
        b.soup->triangle_count = uint32_t(b.soup->indices.size() / 3);
        b.complete = step.complete;
        f.collected = true;
        // After the first bake, a frame that collected does nothing more, so binning waits for a
        // later frame. The first time, the unlimited budget finishes the walk and the code goes
        // on.
        if (st.baked_once || !b.complete) return f;
    }
    if (!b.bins) {
        // The camera may have moved during a collection of several frames. If the soup no longer
        // covers it, collection starts over around the new position.
        if (!aabb_contains_cube(b.soup->bounds_min, b.soup->bounds_max, c, 45.0f)) {
            start_empty(b, c, in);
            return f;
        }
        // Fixed once per bake: bins and bake bounds both derive from this centre, even if the
        // camera moves while binning runs.
        b.centre = sdf_snap_centre(c);
        const std::array<float, 3> origin = {b.centre[0] - 20.0f, b.centre[1] - 20.0f, b.centre[2] - 20.0f};
        b.bins = sdf_bins_new(origin, kSdfClipmapExtent, kSdfClipmapCells);
    }
    if (b.soup->triangle_count > 0) {
        f.binned = true;
        if (!sdf_bins_build_step(*b.bins, b.soup->positions, b.soup->indices, b.soup->triangle_count,
                                 st.baked_once ? kSdfBinWorkBudget : kSdfNoBudget))
            return f;
    }
    SceneGiSoup soup = std::move(*b.soup);
    TriangleBins bins = std::move(*b.bins);
    const std::array<float, 3> s = b.centre;
    b.soup.reset();
    b.bins.reset();
    b.cursor = 0;
    b.complete = false;
    kept = std::move(soup);
    // With no triangles there is nothing to bake. The state stays dirty, and the kept empty soup
    // makes the next attempt cheap while the scene is unchanged.
    if (kept->triangle_count == 0) return f;

    f.upload = sdf_soup_compact_upload(*kept, bins);
    if (std::getenv("ALDER_SDF_STATS"))
        std::fprintf(stderr, "%s\n",
                     sdf_soup_stats_line(*kept, *f.upload, bins.offsets.empty() ? 0 : bins.offsets.back()).c_str());
    st.dirty = false;
    SdfBakeProgress p;
    // Must match the cube the bins were laid over, because the shader receives the cell lists and
    // these bounds together.
    for (int a = 0; a < 3; ++a) {
        p.bounds_min[a] = s[a] - 20.0f;
        p.bounds_max[a] = s[a] + 20.0f;
    }
    p.scene_generation = kept->scene_generation;
    p.scene_id = kept->scene_id;
    p.centre = s;
    p.transparent_gi = in.transparent_gi;
    st.bake = p;
    f.action = SdfClipmapAction::StartBake;
    return f;
}

// Hands out the next slices and moves z on: with 64 slices in batches of 16, z runs 0, 16, 32, 48
// and the fourth batch is the last. Its values become the reference for later dirty checks, copied
// before the reset because p refers into st.bake.
SdfSliceBatch sdf_clipmap_advance(SdfClipmapState& st) {
    SdfSliceBatch batch;
    if (!st.bake) return batch;
    SdfBakeProgress& p = *st.bake;
    batch.z = p.z;
    batch.count = std::min(kSdfClipmapResolution - p.z, kSdfClipmapSlicesPerStep);
    p.z += batch.count;
    if (p.z >= kSdfClipmapResolution) {
        batch.last = true;
        st.last_centre = p.centre;
        st.last_generation = p.scene_generation;
        st.last_scene_id = p.scene_id;
        st.last_transparent_gi = p.transparent_gi;
        st.baked_once = true;
        st.bake.reset();
    }
    return batch;
}

// Guards the two process-wide objects below. Function-local statics are built on first use, and
// C++ makes that first construction thread-safe.
std::mutex& sdf_soup_mutex() {
    static std::mutex m;
    return m;
}
SdfSoupBuilder& sdf_soup_builder() {
    static SdfSoupBuilder b;
    return b;
}
std::optional<SceneGiSoup>& sdf_kept_soup() {
    static std::optional<SceneGiSoup> k;
    return k;
}

}  // namespace alder
