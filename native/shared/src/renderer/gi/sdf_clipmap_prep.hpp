// Scene distance-field clipmap, CPU side: the soup's triangles binned into a 16^3 grid over the
// bake cube, the compacted upload of the triangles some cell lists, and the per-frame decisions
// (when to collect, bin, upload and bake a slice batch).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "engine/renderer/gi/scene_gi_soup.hpp"

namespace alder {

struct Scene;

inline constexpr uint32_t kSdfClipmapResolution = 64;
inline constexpr uint32_t kSdfClipmapCells = 16;
inline constexpr float kSdfClipmapExtent = 40.0f;
inline constexpr float kSdfClipmapVoxel = kSdfClipmapExtent / float(kSdfClipmapResolution);  // 0.625
inline constexpr uint32_t kSdfClipmapSlicesPerStep = 16;
inline constexpr uint64_t kSdfCollectVertexBudget = 40000;
inline constexpr uint64_t kSdfBinWorkBudget = 400000;
inline constexpr uint64_t kSdfNoBudget = UINT64_MAX;

struct TriangleBins {
    uint32_t cells = kSdfClipmapCells;  // per axis
    std::array<float, 3> origin{};
    float cell_size = 2.5f;
    std::vector<uint32_t> counts;   // cells^3
    std::vector<uint32_t> offsets;  // cells^3 + 1, prefix sums of counts
    std::vector<uint32_t> refs;     // triangle indices grouped by cell (at least one entry once counted)
    std::vector<uint32_t> write_pos;
    uint32_t cursor = 0;
    bool counted = false;  // phase 1 done
    bool finished = false;
};

struct SdfCellRange {
    std::array<uint32_t, 3> lo;
    std::array<uint32_t, 3> hi;  // inclusive
};

TriangleBins sdf_bins_new(const std::array<float, 3>& origin, float size, uint32_t cells);

// The cells within one cell of the triangle's box; none when it lies wholly outside the grid, an
// index is out of range or a corner is not finite.
std::optional<SdfCellRange> sdf_bins_triangle_cells(const TriangleBins& bins, std::span<const float> positions,
                                                    std::span<const uint32_t> indices, uint32_t triangle);

// Counts, then fills, the cell lists from the cursor on; one work unit per triangle plus one per
// cell touched. Returns true once both phases are done, false as soon as the work reaches the budget.
bool sdf_bins_build_step(TriangleBins& bins, std::span<const float> positions, std::span<const uint32_t> indices,
                         uint32_t triangle_count, uint64_t budget);

struct SdfUpload {
    std::vector<float> vertices;      // 12 per vertex: xyz then nine zeros
    std::vector<uint32_t> indices;    // three per compact triangle
    std::vector<uint32_t> cell_offsets;
    std::vector<uint32_t> cell_tris;  // compact triangle numbers, grouped by cell
};

// Only triangles some cell lists, numbered in order of first reference, their vertices
// deduplicated. With no references: one zero vertex and the triangle (0, 0, 0).
SdfUpload sdf_soup_compact_upload(const SceneGiSoup& soup, const TriangleBins& bins);

// bounds.min <= centre - side/2 and bounds.max >= centre + side/2 on every axis.
bool aabb_contains_cube(const float bounds_min[3], const float bounds_max[3], const std::array<float, 3>& centre,
                        float side);

// The centre on the voxel grid (nearest multiple of the voxel size, halves away from zero).
std::array<float, 3> sdf_snap_centre(const std::array<float, 3>& c);

// The builder of the next soup and its bins; the kept soup is the last finished one.
struct SdfSoupBuilder {
    std::optional<SceneGiSoup> soup;
    uint32_t cursor = 0;
    bool complete = false;
    std::array<float, 3> centre{};
    std::optional<TriangleBins> bins;
};

// One slice-batch bake in progress (the GPU objects live beside it in the frame pass).
struct SdfBakeProgress {
    std::array<float, 4> bounds_min{};
    std::array<float, 4> bounds_max{};
    uint64_t scene_generation = 0;
    uint64_t scene_id = 0;
    std::array<float, 3> centre{};
    uint32_t z = 0;
    bool transparent_gi = false;
};

struct SdfClipmapState {
    bool baked_once = false;
    bool dirty = true;
    std::array<float, 3> last_centre{};
    uint64_t last_generation = 0;
    uint64_t last_scene_id = 0;
    bool last_transparent_gi = false;
    std::optional<SdfBakeProgress> bake;
};

struct SdfClipmapFrameInputs {
    std::array<float, 3> camera{};
    bool hardware_gi = false;
    bool transparent_gi = false;
    uint64_t scene_generation = 0;
    uint64_t scene_id = 0;
    bool scene_busy = false;  // pending acceleration-structure work, card captures or node bakes
};

enum class SdfClipmapAction {
    None,
    DropBake,   // hardware GI on, or another transparent-GI flag: free the bake's objects
    Step,       // record the next slice batch of the bake in progress
    StartBake,  // the upload is ready: create its objects, then record the first batch
};

struct SdfClipmapFrame {
    SdfClipmapAction action = SdfClipmapAction::None;
    std::optional<SdfUpload> upload;  // with StartBake
    bool collected = false;           // this frame walked scene nodes
    bool binned = false;              // this frame ran a binning step
};

// The frame's decisions, up to the upload; the bake in progress is created in `state` with
// StartBake. `kept` is the last finished soup.
SdfClipmapFrame sdf_clipmap_frame_cpu(SdfClipmapState& state, SdfSoupBuilder& builder,
                                      std::optional<SceneGiSoup>& kept, const Scene& scene,
                                      const SdfClipmapFrameInputs& in);

struct SdfSliceBatch {
    uint32_t z = 0;      // first slice
    uint32_t count = 0;  // slices in this batch (a multiple of 4)
    bool last = false;   // the volume is complete after it
};

// Advances the bake by one batch; on the last one records the bake as the state's last and
// clears the bake in progress.
SdfSliceBatch sdf_clipmap_advance(SdfClipmapState& state);

// The stats line printed when ALDER_SDF_STATS is set.
std::string sdf_soup_stats_line(const SceneGiSoup& soup, const SdfUpload& up, size_t cell_refs);

// The process-wide builder and kept soup; they outlive a renderer. Hold the mutex while using them.
std::mutex& sdf_soup_mutex();
SdfSoupBuilder& sdf_soup_builder();
std::optional<SceneGiSoup>& sdf_kept_soup();

}  // namespace alder
