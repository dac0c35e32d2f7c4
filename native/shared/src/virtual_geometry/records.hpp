// Virtual-geometry vocabulary: mesh IDs, the CPU records of a registered mesh and its archive,
// physical slots, the page table, the GPU records the shaders read and the two vertex encodings.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/virtual_geometry/errors.hpp"

namespace alder {

// Bits 0-19: mesh-table slot index + 1; bits 20-31: the slot's generation. 0 is the fallback mesh.
using VirtualMeshId = uint32_t;

inline constexpr uint32_t kVirtualMeshIndexMask = 0xFFFFFu;
inline constexpr uint32_t kVirtualMeshGenerationMask = 0xFFFu;
inline constexpr uint32_t kVirtualNoParent = 0xFFFFFFFFu;

constexpr VirtualMeshId virtual_mesh_id(uint32_t slot_index, uint32_t generation) {
    return ((generation & kVirtualMeshGenerationMask) << 20) | ((slot_index + 1) & kVirtualMeshIndexMask);
}

struct VirtualClusterRecord {
    uint32_t source_mesh = 0;
    uint32_t page = 0;
    uint32_t parent_first = kVirtualNoParent;
    uint32_t parent_count = 0;
    uint32_t child_first = 0;
    uint32_t child_count = 0;
};

struct VirtualPageRecord {
    std::array<uint8_t, 32> sha256{};
    uint64_t offset = 0;  // relative to the archive's page-data base
    uint32_t size = 0;
};

struct VirtualRootRange {
    uint32_t first = 0;
    uint32_t end = 0;
};

// All pages in one blob (page i at base + offset_i), one buffer per page, or an open archive file
// whose page i the page worker reads at file offset base + offset_i.
using VirtualPageBlob = std::shared_ptr<const std::vector<uint8_t>>;
using VirtualPageBuffers = std::vector<std::vector<uint8_t>>;
struct VirtualPageFile {
    int fd = -1;
    std::string path;
    VirtualPageFile(int descriptor, std::string file_path) : fd(descriptor), path(std::move(file_path)) {}
    VirtualPageFile(const VirtualPageFile&) = delete;
    VirtualPageFile& operator=(const VirtualPageFile&) = delete;
    ~VirtualPageFile();
};
using VirtualPageFileRef = std::shared_ptr<const VirtualPageFile>;

struct VirtualArchive {
    std::vector<VirtualClusterRecord> clusters;
    std::vector<VirtualPageRecord> pages;
    std::map<uint32_t, VirtualRootRange> roots;  // by source glTF mesh
    uint64_t page_data_base = 0;
    std::variant<VirtualPageBlob, VirtualPageBuffers, VirtualPageFileRef> page_data;

    // The bytes of page i in memory, or nothing (index out of range, overflowing or out-of-blob
    // range, or page data left in a file).
    std::optional<std::span<const uint8_t>> page_bytes(uint32_t page) const;
};

struct VirtualPageResidency {
    bool resident = false;
    uint32_t slot = 0;
    uint64_t last_use = 0;
    bool pinned = false;
};

enum class VirtualMeshState : uint8_t { Live, Vacant, Retiring };

struct VirtualMeshSlot {
    VirtualMeshState state = VirtualMeshState::Vacant;
    std::vector<VirtualPageResidency> pages;
    std::shared_ptr<const VirtualArchive> archive;
    uint32_t page_table_base = 0;
    uint32_t generation = 0;
};

struct VirtualPageKey {
    VirtualMeshId mesh = 0;
    uint32_t page = 0;
    bool operator==(const VirtualPageKey&) const = default;
};

struct PhysicalPageSlot {
    bool withheld = false;
    uint64_t last_use = 0;
    uint64_t protect_until = 0;
    std::optional<VirtualPageKey> occupant;
    uint32_t claim_level = 0;
    uint32_t claim_order = 0xFFFFFFFFu;
    bool pinned = false;
};

// One page-table entry, at the mesh's page-table base + page; all zeros when not resident.
struct GpuVirtualPageTableEntry {
    uint32_t slot_plus_one = 0;
    uint32_t byte_length = 0;
    uint32_t mesh_id = 0;
    uint32_t flags = 0;  // bit 0 resident, bit 1 pinned
    bool operator==(const GpuVirtualPageTableEntry&) const = default;
};
static_assert(sizeof(GpuVirtualPageTableEntry) == 16);

inline constexpr uint32_t kVirtualPageResident = 1;
inline constexpr uint32_t kVirtualPagePinned = 2;

// The live mesh an ID names. Errors, tested in this order: ID 0 (the fallback mesh); a slot out of
// range, another generation or a vacant slot (stale); a retiring slot.
VgExpected<VirtualMeshSlot*> virtual_resolve_mesh(std::span<VirtualMeshSlot> table, VirtualMeshId id);

// The cluster group of a cluster and its page set (ascending, no duplicates).
struct VirtualClusterGroup {
    uint32_t first = 0;
    uint32_t count = 0;
    std::vector<uint32_t> pages;
};

// A cluster past the table is an error; a group range leaving the table stops the program.
VgExpected<VirtualClusterGroup, VirtualResidencyError> virtual_cluster_group(const VirtualArchive& archive, uint32_t cluster);

// ---- GPU records (little-endian, as the raw-page render ABI declares them) ----

inline constexpr uint32_t kVirtualFlagDoubleSided = 1;
inline constexpr uint32_t kVirtualFlagAlphaMasked = 2;
inline constexpr uint32_t kVirtualInstanceUniformScale = 1;
inline constexpr uint32_t kVirtualInstanceNegativeDeterminant = 2;
inline constexpr uint32_t kVirtualInstancePreviousHiz = 4;
inline constexpr uint32_t kVirtualVertexEncodingShift = 28;
inline constexpr uint32_t kVirtualVertexEncodingMask = 3;
inline constexpr uint32_t kVirtualNoSourceFilter = 0xFFFFFFFFu;

struct GpuVirtualClusterEntry {
    float aabb_min_error[4];
    float aabb_max_radius[4];
    float sphere[4];
    float normal_cone[4];
    uint32_t identity[4];
    uint32_t page_lod_counts[4];  // page, level of detail, vertex count, triangle count
    uint32_t payload[4];          // vertex offset, corner offset, vertex stride, mesh ID
    uint32_t relations[4];
};
static_assert(sizeof(GpuVirtualClusterEntry) == 128);

struct GpuSelectedVirtualCluster {
    uint32_t mesh_id;
    uint32_t instance_index;
    uint32_t cluster_table_index;
    uint32_t physical_page_base;
    uint32_t lod_level;
    uint32_t triangle_count;
    uint32_t material_id;
    uint32_t flags;
};
static_assert(sizeof(GpuSelectedVirtualCluster) == 32);

struct GpuVirtualInstance {
    float model[16];
    float normal_rows[3][4];
    uint32_t instance_info[4];  // mesh ID, instance index, instance flags, source filter
    uint32_t root_span[4];
    float previous_model[16];
    float model_tint[4];
};
static_assert(sizeof(GpuVirtualInstance) == 224);

struct GpuVirtualVisibilityFrame {
    float view_projection[16];
    float previous_view_projection[16];
};
static_assert(sizeof(GpuVirtualVisibilityFrame) == 128);

// ---- vertex encodings ----

enum class VirtualVertexEncoding : uint32_t { Float32 = 1, Quantised = 2 };
inline constexpr uint32_t kVirtualFloat32VertexBytes = 72;
inline constexpr uint32_t kVirtualQuantisedVertexBytes = 30;

struct VirtualVertex {
    std::array<float, 3> position{};
    std::array<float, 3> normal{};
    std::array<float, 4> tangent{};
    std::array<float, 2> uv0{};
    std::array<float, 2> uv1{};
    std::array<float, 4> color{};
};

float virtual_snorm16(int16_t v);
std::array<float, 3> virtual_octahedral_decode(int16_t x, int16_t y);

// Decodes the vertex at byte `address` of `page` (read as little-endian 32-bit words, as the shaders
// do). Quantised positions map from `bounds_min` to `bounds_max`. Any other encoding gives the
// default vertex. Bytes past the page read as zero.
VirtualVertex virtual_decode_vertex(std::span<const uint8_t> page, uint32_t address, uint32_t encoding,
                                    const std::array<float, 3>& bounds_min, const std::array<float, 3>& bounds_max);
// Vertex `index` of the cluster `entry` names, in its encoding (from the vertex stride) and bounds.
VirtualVertex virtual_decode_cluster_vertex(std::span<const uint8_t> page, const GpuVirtualClusterEntry& entry,
                                            uint32_t index);

}  // namespace alder
