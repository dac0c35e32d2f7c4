// The path tracer's own record: the ray scene (instance tables, geometry megabuffers, layered
// material tables, acceleration structures, skinning) and the state the passes keep between frames.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/scene/records.hpp"

namespace alder {

struct Renderer;

// One GI record per ray-scene instance, indexed by the TLAS custom index.
struct InstanceGiData {
    float albedo[3];
    float emissive_luma;
    float normal_ws[3];
    float double_sided;
    float card_slot[4];
    float card_aabb_min[4];
    float card_aabb_max[4];
    float world_aabb_min[4];
    float world_aabb_max[4];
    uint32_t geo[4];  // vertex base, index base, index count (0: no window), texture index
    float mat_params[4];
};
static_assert(sizeof(InstanceGiData) == 144);
static_assert(offsetof(InstanceGiData, geo) == 112);
static_assert(offsetof(InstanceGiData, mat_params) == 128);

// A skinned draw of the frame that the ray scene should hold.
struct PtSkinRequest {
    Mat4f model = mat4_identity();
    uint64_t model_key = 0;
    uint64_t primitive_index = 0;
    float joint_offset = 0.0f;
    float world_min[3] = {0, 0, 0};
    float world_max[3] = {0, 0, 0};
};

struct PtInstance {
    Mat4f model = mat4_identity();
    uint64_t model_key = 0;
    uint64_t primitive_index = 0;
    uint32_t vertex_base = 0;
    uint32_t vertex_count = 0;
    uint32_t index_base = 0;
    uint32_t index_count = 0;
    float joint_offset = 0.0f;
};

struct PtAcceptedSkin {
    uint64_t model_key = 0;
    uint64_t primitive_index = 0;
    const void* vertices = nullptr;
    uint32_t vertex_count = 0;
    uint32_t index_count = 0;
    bool operator==(const PtAcceptedSkin&) const = default;
};

// Skinning shader uniform.
struct SkinParams {
    float model[16];
    uint32_t p[4];  // vertex base mod U, vertex count, joint index within its page, 0
};
static_assert(sizeof(SkinParams) == 80);

// Layered material records, one per instance in each table that exists.
struct PtLayeredMaterial {
    uint32_t header[4];
    float clearcoat_ior[4];
    float specular[4];
    float sheen[4];
    float anisotropy[4];
    float iridescence[4];
};
static_assert(sizeof(PtLayeredMaterial) == 96);

// Two-texture records (specular, clearcoat, sheen, iridescence): header, first matrix, second
// matrix, offsets. The anisotropy record shares the size: header, matrix, offset, zeros.
struct PtTextureRecord {
    uint32_t header[4];
    float first[4];
    float second[4];
    float offsets[4];
};
static_assert(sizeof(PtTextureRecord) == 64);

struct PtClearcoatNormalTexture {
    uint32_t header[4];
    float matrix[4];
    float params[4];  // offset xy, normal scale, 0
};
static_assert(sizeof(PtClearcoatNormalTexture) == 48);

enum PtLayeredKind : uint8_t {
    kPtLayeredMaterial = 0,
    kPtLayeredSpecular,
    kPtLayeredClearcoat,
    kPtLayeredClearcoatNormal,
    kPtLayeredSheen,
    kPtLayeredIridescence,
    kPtLayeredAnisotropy,
    kPtLayeredKinds
};

// The tables of one rebuild; a table is absent until an instance needs it.
struct PtLayeredTables {
    std::optional<std::vector<PtLayeredMaterial>> material;
    // Specular, clearcoat, sheen, iridescence, anisotropy (kind - 1, skipping the clearcoat normal).
    std::array<std::optional<std::vector<PtTextureRecord>>, 5> textures;
    std::optional<std::vector<PtClearcoatNormalTexture>> clearcoat_normal;
};

struct PtDynamicBlas {
    gpu::Blas blas;
    uint64_t model_key = 0;
    uint64_t primitive_index = 0;
    uint32_t vertex_count = 0;
    uint32_t index_count = 0;
};

struct PtState {
    // Per-frame skinned requests; taken by the next rebuild.
    std::vector<PtSkinRequest> skin_requests;

    // Instance tables.
    gpu::Buffer instance_buffer;  // "tlas_instance_data"
    uint32_t instance_capacity = 0;
    uint32_t instance_uploaded = 0;
    uint32_t instance_count = 0;  // records of the last rebuild
    uint32_t static_count = 0;
    gpu::Buffer geo_vertices;  // "pt_geo_vertices"
    gpu::Buffer geo_indices;   // "pt_geo_indices"
    gpu::Buffer uv1_vertices;  // "pt_layered_uv1_vertices"
    std::vector<PtInstance> instances;
    std::vector<PtAcceptedSkin> accepted_skins;
    std::array<float, 3> scene_albedo{0.0f, 0.0f, 0.0f};
    std::vector<double> instance_handles;  // static instances of the last rebuild, in order
    bool full_said = false;
    bool cap_said = false;

    // Stored layered tables and their upload-pending flags.
    std::vector<PtLayeredMaterial> layered_material;
    std::array<std::vector<PtTextureRecord>, 5> layered_textures;
    std::vector<PtClearcoatNormalTexture> layered_clearcoat_normal;
    std::array<bool, kPtLayeredKinds> layered_pending{};
    bool layered_bind_groups_valid = false;

    // Acceleration structures.
    gpu::Tlas tlas;  // "alder_tlas"
    uint32_t tlas_capacity = 0;
    uint64_t geometry_generation = 0;
    gpu::ShaderModule skin_shader;
    gpu::BindGroupLayout skin_layout;
    gpu::ComputePipeline skin_pipeline;
    std::vector<gpu::Buffer> skin_params;
    std::vector<PtDynamicBlas> dynamic_blas;
    uint32_t blas_builds_recorded = 0;  // node BLAS builds recorded, saturating

    // Path-tracing pass state the tables reset.
    std::array<gpu::BindGroup, 2> pt_bg{};
    uint32_t accumulation_count = 0;
    bool path_traced_frame = false;

    float debug_value = 0.0f;  // ALDER_PT_DEBUG as a number
};

// The renderer's path-tracing record, made on first need.
PtState& pt_state(Renderer& r);

// ALDER_PT_DEBUG read as f32 (0 when unset or not a number), read once.
float pt_debug_value();

}  // namespace alder
