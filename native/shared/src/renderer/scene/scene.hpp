// The scene node table: slots of renderable nodes, their handles and the live-node cursor.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/scene/records.hpp"

namespace alder {

inline constexpr uint32_t kNodeVacant = 2;
inline constexpr uint32_t kNodeOccupied = 1;
inline constexpr uint32_t kMeshCardSlotLimit = 4096;

struct LayeredTextureSlot {
    uint32_t state = 2;  // 1 bound, 0 present without a runtime texture, 2 absent
    uint32_t runtime_id = 0;
    uint32_t source_index = 0;
    uint32_t reserved = 0;
    float uv_transform[4] = {0.0f, 0.0f, 1.0f, 1.0f};  // offset xy, scale xy
    float rotation = 0.0f;
    uint32_t texcoord = 0;
};

struct LayeredMaterialInputs {
    std::array<LayeredTextureSlot, 10> slots{};
    float clearcoat_factor = 0.0f;
    float clearcoat_roughness = 0.0f;
    float clearcoat_normal_scale = 1.0f;
    float specular_factor = 1.0f;
    float specular_color[3] = {1.0f, 1.0f, 1.0f};
    float ior = 1.5f;
    float sheen_color[3] = {0.0f, 0.0f, 0.0f};
    float sheen_roughness = 0.0f;
    float anisotropy_strength = 0.0f;
    float anisotropy_rotation = 0.0f;
    float iridescence_factor = 0.0f;
    float iridescence_ior = 1.3f;
    float iridescence_thickness_min = 100.0f;
    float iridescence_thickness_max = 400.0f;
    uint8_t clearcoat_present = 0;
    uint8_t sheen_present = 0;
    uint8_t anisotropy_present = 0;
    uint8_t iridescence_present = 0;
};

struct TransmissionInputs {
    LayeredTextureSlot transmission_texture{};
    LayeredTextureSlot thickness_texture{};
    float transmission_factor = 0.0f;
    float ior = 1.5f;  // 0 means infinite
    float thickness_factor = 0.0f;
    float attenuation_distance = 0.0f;
    float attenuation_color[3] = {1.0f, 1.0f, 1.0f};
    float thickness_scale = 1.0f;
    uint8_t enabled = 0;
};

struct Mesh {
    std::vector<Vertex3D> vertices;
    std::vector<uint32_t> indices;
    std::optional<std::vector<std::array<float, 2>>> uv1;
};

struct LodLevel {
    std::vector<Vertex3D> vertices;
    std::vector<uint32_t> indices;
    std::optional<std::vector<std::array<float, 2>>> uv1;
    std::shared_ptr<const Mesh> shared_mesh;
    gpu::Buffer vertex_buffer;
    gpu::Buffer uv1_buffer;
    gpu::Buffer index_buffer;
    float coverage_threshold = 0.0f;
    uint32_t index_count = 0;
    uint8_t upload_pending = 1;
};

struct GeometryKey {
    uint64_t hash_a = 0;
    uint64_t hash_b = 0;
    uint32_t vertex_count = 0;
    uint32_t index_count = 0;
    bool operator==(const GeometryKey&) const = default;
};
static_assert(sizeof(GeometryKey) == 24);
struct GeometryKeyHash {
    size_t operator()(const GeometryKey& k) const { return size_t(k.hash_a ^ (k.hash_b * 31u)); }
};

struct ArenaAllocation {
    uint64_t vertex_offset = 0;
    uint64_t vertex_bytes = 0;
    uint64_t index_offset = 0;
    uint64_t index_bytes = 0;
    uint32_t first_index = 0;
    uint32_t base_vertex = 0;
};

// Every base-material input of a global material record; compared bytewise.
struct MaterialKey {
    float uv_rows[10][4];
    float metallic;
    float roughness;
    uint32_t workflow;
    float alpha_code;
    float emissive[3];
    uint32_t coverage_mips;
    float spec_gloss[4];
    uint32_t textures[5];
    float normal_scale[2];
    float occlusion_strength;
};
static_assert(sizeof(MaterialKey) == 240);
bool material_key_equal(const MaterialKey& a, const MaterialKey& b);
struct MaterialKeyHash {
    size_t operator()(const MaterialKey& k) const;
};
struct MaterialKeyEq {
    bool operator()(const MaterialKey& a, const MaterialKey& b) const { return material_key_equal(a, b); }
};

struct SharedGeometry {
    std::array<uint8_t, 16> distance_field_state{};
    gpu::Blas blas;
    gpu::Texture distance_field_texture;
    gpu::TextureView distance_field_view;
    std::optional<uint64_t> distance_field_key;
    gpu::Buffer vertex_buffer;
    gpu::Buffer index_buffer;
    uint32_t ref_count = 1;
    uint8_t blas_built = 0;
};

struct MeshCacheEntry {
    std::weak_ptr<const Mesh> mesh;
    bool key_computed = false;
    GeometryKey key{};
    gpu::Buffer lod_vertex_buffer;
    gpu::Buffer lod_index_buffer;
};

struct ArenaEntry {
    ArenaAllocation allocation{};
    uint32_t ref_count = 1;
};

struct MaterialRecordEntry {
    uint32_t id = 0;
    uint32_t ref_count = 1;
};

// A model drawn as virtual geometry: its key and the source mesh it draws (0xFFFFFFFF: all).
struct NodeModelRef {
    uint64_t key = 0;
    uint32_t source_mesh = 0xFFFFFFFFu;
};

// One slot. Fields that every frame's preparation reads come first, so a clean node costs few
// cache lines; the rest follow.
struct SceneNode {
    // First cache line: what the per-frame scans test.
    uint32_t state = kNodeVacant;
    uint32_t group = 0;
    uint32_t uniform_slot = 0;
    int32_t lod = -1;
    float opacity = 1.0f;
    float alpha_cutoff = 0.0f;
    std::shared_ptr<const Mesh> shared_mesh;
    uint8_t visible = 1;
    uint8_t casts_shadow = 1;
    uint8_t static_shadow = 0;
    uint8_t hidden = 0;
    uint8_t shadow_when_hidden = 0;
    uint8_t arena_refused = 0;
    uint8_t blas_built = 0;
    uint8_t gi_recapture = 0;
    uint8_t in_frustum = 0;
    uint8_t mirrored = 0;  // the model matrix has a negative determinant: its front faces wind clockwise
    uint8_t occluded = 0;
    uint8_t refraction_layered = 0;
    uint8_t refraction_uv1 = 0;
    uint8_t layered_uv1 = 0;
    // The layered binder declined this material; kept until the material or its family changes.
    uint8_t layered_declined = 0;
    uint8_t material_dirty = 1;
    uint8_t geometry_dirty = 1;
    uint8_t alpha_mode = 0;  // 0 opaque, 1 mask, 2 blend
    uint8_t uniform_slot_assigned = 0;
    uint8_t arena_key_valid = 0;
    uint8_t shared_key_valid = 0;
    // Material tests of the node's inputs, kept while `material_class_stale` is 0 (the material
    // setter raises it): layered PBR, a texture that reads the secondary UVs, transmission.
    uint8_t material_class_stale = 1;
    uint8_t class_layered = 0;
    uint8_t class_uv1_needed = 0;
    uint8_t class_transmissive = 0;
    uint8_t prepared_valid = 0;  // `prepared` holds the inputs of bytes written without motion
    uint8_t double_sided = 0;
    uint8_t coverage_mips = 0;
    float base_color[3] = {1.0f, 1.0f, 1.0f};
    float metallic = 0.0f;
    float roughness = 1.0f;
    uint64_t arena_placed = 0;
    // The scene's change token of the last write that changes what the node's shadow looks like
    // other than its model matrix (insertion, geometry, material); part of its shadow cache key.
    uint64_t shadow_revision = 0;
    std::vector<Vertex3D> vertices;
    std::vector<uint32_t> indices;
    std::vector<LodLevel> lods;
    float local_bounds_min[3] = {1.0f, 1.0f, 1.0f};  // empty until geometry is set
    float local_bounds_max[3] = {-1.0f, -1.0f, -1.0f};
    float world_bounds_min[3] = {0.0f, 0.0f, 0.0f};
    float world_bounds_max[3] = {0.0f, 0.0f, 0.0f};
    Mat4f transform = mat4_identity();
    Mat4f mesh_transform = mat4_identity();
    Mat4f prev_transform = mat4_identity();
    // What the node's uniforms and world box were last computed from; preparation skips the
    // arithmetic while these and the camera stay the same.
    struct PreparedInputs {
        uint64_t camera_epoch = 0;  // the scene's camera epoch the bytes were written in
        Mat4f transform{};
        Mat4f mesh_transform{};
        float tint[4] = {0, 0, 0, 0};
        float local_min[3] = {0, 0, 0};
        float local_max[3] = {0, 0, 0};
    };
    PreparedInputs prepared{};
    gpu::Buffer vertex_buffer;
    gpu::Buffer uv1_buffer;
    gpu::Buffer index_buffer;
    gpu::BindGroup uniform_bind_group;
    uint32_t index_count = 0;
    uint32_t vertex_count = 0;
    uint32_t gi_slot_assigned = 0;
    uint32_t gi_slot = 0;
    uint8_t gi_card_captured = 0;  // the six cards hold a capture of this node

    ArenaAllocation arena_allocation{};
    GeometryKey arena_key{};
    GeometryKey shared_key{};
    std::array<uint8_t, 16> distance_field_state{};
    gpu::Blas blas;
    std::optional<std::vector<std::array<float, 2>>> uv1;
    gpu::Texture distance_field_texture;
    gpu::TextureView distance_field_view;
    std::optional<uint64_t> distance_field_key;  // its disk-cache key
    gpu::BindGroup material_bind_group;
    gpu::Buffer material_factors_buffer;
    gpu::BindGroup refraction_bind_group;
    // The physical refractive group of a layered refractive node, for its coloured shadow.
    gpu::BindGroup refraction_caster_bind_group;
    std::array<gpu::Buffer, 2> refraction_buffers{};
    gpu::BindGroup layered_bind_group;
    gpu::Buffer layered_factors_buffer;
    gpu::BindGroup shadow_cutout_bind_group;
    std::optional<std::array<float, 4>> spec_gloss;
    TransmissionInputs transmission{};
    LayeredMaterialInputs layered{};
    float emissive[3] = {0.0f, 0.0f, 0.0f};
    uint32_t textures[5] = {0, 0, 0, 0, 0};
    float uv_rows[10][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0},
                            {0, 1, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}};
    float normal_scale[2] = {1.0f, 1.0f};
    float occlusion_strength = 1.0f;
    uint32_t has_material_record = 0;
    MaterialKey material_key{};
    uint32_t material_record = 0;
    float mean_normal[3] = {0.0f, 1.0f, 0.0f};
    float gi_tint[3] = {1.0f, 1.0f, 1.0f};
    // Set: the node draws only as virtual geometry (never as a mesh) and casts no shadow.
    std::optional<NodeModelRef> model_ref;
};

struct Scene {
    std::vector<SceneNode> nodes;
    std::vector<uint64_t> generations;
    std::vector<uint8_t> uniform_staging;
    std::vector<double> blas_requests;
    std::vector<double> gi_capture_requests;
    std::vector<double> sdf_requests;  // nodes whose distance-field volume is due a bake
    std::vector<int32_t> free_gi_slots;
    std::vector<ArenaAllocation> retired_allocations;
    std::vector<uint32_t> retired_material_records;
    std::unordered_map<GeometryKey, SharedGeometry, GeometryKeyHash> shared_geometry;
    std::unordered_map<GeometryKey, ArenaEntry, GeometryKeyHash> arena_geometry;
    std::unordered_map<const Mesh*, MeshCacheEntry> mesh_cache;
    size_t mesh_cache_purge_threshold = 256;
    std::unordered_map<MaterialKey, MaterialRecordEntry, MaterialKeyHash, MaterialKeyEq> material_records;
    // Factor buffers and material bind groups shared by plain nodes whose packed factors and texture
    // ids are equal, keyed by those bytes (cleared when a texture is replaced or past a bound).
    struct SharedMaterial {
        gpu::Buffer factors;
        gpu::BindGroup group;
    };
    std::unordered_map<std::string, SharedMaterial> shared_materials;
    uint64_t change_token = 1;
    // Raised with change_token by building changes and by the ray-scene rebuild after a BLAS batch.
    uint64_t generation = 1;
    uint64_t id = 0;  // unique among the process's scenes (set by scene_create)
    gpu::Buffer uniform_pool;  // "scene_node_uniform_pool"
    uint32_t uniform_pool_capacity = 0;
    uint32_t next_uniform_slot = 0;
    int32_t next_gi_slot = 0;
    uint8_t ray_tracing = 0;
    uint8_t gpu_driven_active = 0;
    uint8_t has_blend_nodes = 0;
    uint8_t has_layered_blend_nodes = 0;
    uint8_t has_transmissive_nodes = 0;
    uint8_t has_transmissive_dielectric_nodes = 0;
    uint8_t has_mirrored_nodes = 0;  // some drawn node has a mirrored model matrix
    // Some node may be in group 1: set when a node joins it, recomputed by scene preparation, so
    // that the overlay pass looks for one only then.
    uint8_t may_have_overlay_nodes = 0;
    uint8_t imported_refraction = 0;
    // Vacant slots the building interface may reuse (most recently vacated last).
    std::vector<uint32_t> vacant_slots;
    // The cameras of the last preparation, a count of their changes, and whether the pool lacks
    // bytes of the staging.
    Mat4f prepared_view_proj{};
    Mat4f prepared_prev_view_proj{};
    uint64_t camera_epoch = 0;
    uint8_t uniform_upload_pending = 1;
};

// An empty scene; ray_tracing from the renderer's acceleration-structure support.
Scene scene_create(bool ray_tracing);

// Node handles: (generation << 32) | (slot index + 1), carried as a double.
double scene_node_handle(const Scene& s, uint32_t slot);
// The occupied slot a handle names, or none.
std::optional<uint32_t> scene_handle_resolve(const Scene& s, double handle);
SceneNode* scene_node(Scene& s, double handle);

// Vertices, indices and secondary UVs: the shared mesh's when present, else the inline lists.
inline const std::vector<Vertex3D>& node_vertices(const SceneNode& n) {
    return n.shared_mesh ? n.shared_mesh->vertices : n.vertices;
}
inline const std::vector<uint32_t>& node_indices(const SceneNode& n) {
    return n.shared_mesh ? n.shared_mesh->indices : n.indices;
}
const std::optional<std::vector<std::array<float, 2>>>& node_uv1(const SceneNode& n);
inline bool node_has_geometry(const SceneNode& n) { return !n.model_ref && !node_indices(n).empty(); }
const std::vector<Vertex3D>& lod_vertices(const LodLevel& l);
const std::vector<uint32_t>& lod_indices(const LodLevel& l);
const std::optional<std::vector<std::array<float, 2>>>& lod_uv1(const LodLevel& l);

inline bool node_occupied(const SceneNode& n) { return n.state != kNodeVacant; }
inline bool finite_positive(float v) { return v > 0.0f && v <= 3.4028235e38f; }
inline bool node_transmissive(const SceneNode& n) {
    return (n.transmission.enabled & 1) && finite_positive(n.transmission.transmission_factor);
}
inline bool opacity_full(float opacity) { return !(opacity < 1.0f) || opacity != opacity; }
inline Mat4f node_model(const SceneNode& n) { return mat4_mul(n.transform, n.mesh_transform); }

// Live-node cursor over the occupied slots.
struct LiveNodeCursor {
    size_t index = 0;
};
struct LiveNode {
    SceneNode* node;
    uint32_t slot;
};
std::optional<LiveNode> live_nodes_next(Scene& s, LiveNodeCursor& c);
// Skips n occupied slots; returns how many were missing.
uint64_t live_nodes_advance(Scene& s, LiveNodeCursor& c, uint64_t n);
[[noreturn]] void scene_slot_out_of_range(const Scene& s, size_t slot);
// Stops when an occupied slot lies beyond the generation list.
inline void scene_check_slot(const Scene& s, size_t slot) {
    if (slot >= s.generations.size()) scene_slot_out_of_range(s, slot);
}

}  // namespace alder
