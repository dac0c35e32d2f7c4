// Offline cook of a virtual mesh: clusters of an indexed triangle mesh, groups of clusters simplified
// into parent clusters up to the roots, one page per group, and the "ALVG" archive that holds them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/virtual_geometry/errors.hpp"
#include "engine/virtual_geometry/records.hpp"

namespace alder {

inline constexpr uint32_t kVirtualClusterMaxTriangles = 128;
inline constexpr uint32_t kVirtualClusterMaxVertices = 255;
inline constexpr uint32_t kVirtualCookPageBytes = 65536;
inline constexpr uint32_t kVirtualArchiveVersion = 1;

struct VirtualCookInput {
    std::span<const float> positions;  // xyz per vertex
    std::span<const float> normals;    // xyz per vertex, or empty for (0, 0, 1)
    std::span<const uint32_t> indices;
    uint32_t source_mesh = 0;
    uint32_t group_clusters = 8;  // most clusters simplified together
    uint32_t max_roots = 64;
    // Quantised vertices (16-bit positions on one grid over the whole mesh, so that a vertex two
    // clusters share decodes alike) instead of float32: more clusters fit a group's page.
    bool quantise = false;
    // Shading counts in a group's error: a simplified triangle whose interpolated normals stray by
    // this angle (radians) from the normals of the vertices it replaces costs its own size in error.
    // 0 leaves the error geometric.
    float normal_tolerance = 0;
};

// A cooked mesh: the archive (pages as one blob) and the GPU cluster entries, one per cluster.
// Entries' payload.w (the mesh ID) is 0 until the mesh is registered.
struct VirtualCookedMesh {
    VirtualArchive archive;
    std::vector<GpuVirtualClusterEntry> entries;
};

// Entry fields the cook fills: aabb_min_error.w the own error and aabb_max_radius.w the radius of
// `sphere`, both shared by the clusters made from one group (a parent's are never below its
// children's, and its sphere holds theirs); normal_cone (axis, cutoff); identity (cluster, source
// mesh, 0, 0); page_lod_counts; payload (float32 or quantised vertices); relations = (parent first, parent count,
// child first, child count).
VgExpected<VirtualCookedMesh, VirtualArchiveError> virtual_cook_mesh(const VirtualCookInput& input);

// The archive's bytes, and the reader that refuses anything it cannot trust.
std::vector<uint8_t> virtual_archive_bytes(const VirtualCookedMesh& mesh);
VgExpected<VirtualCookedMesh, VirtualArchiveError> virtual_read_archive(std::span<const uint8_t> bytes);
// Reads a whole archive file into memory (page data as one blob).
VgExpected<VirtualCookedMesh, VirtualArchiveError> virtual_read_archive_file(const std::string& path);
// Reads the header and tables of an archive file and leaves its page data in the file (page data
// source: the open file, base = the page-data offset); the same checks as the reader above.
VgExpected<VirtualCookedMesh, VirtualArchiveError> virtual_open_archive_file(const std::string& path);

// An icosphere subdivided `subdivisions` times (20 × 4^n triangles) of radius 1, with unit normals.
struct VirtualSourceMesh {
    std::vector<float> positions;
    std::vector<float> normals;
    std::vector<uint32_t> indices;
};
VirtualSourceMesh virtual_icosphere(uint32_t subdivisions);

}  // namespace alder
