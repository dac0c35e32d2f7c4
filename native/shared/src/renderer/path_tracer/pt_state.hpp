// The path tracer's own record: the ray scene (instance tables, geometry megabuffers, layered
// material tables, acceleration structures, skinning) and the state the passes keep between frames.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/path_tracer/pt_temporal_diagnostics.hpp"
#include "engine/renderer/scene/records.hpp"
#include "engine/renderer/scene/scene.hpp"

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

// A geometry's triangles without the degenerate or non-finite ones, which the acceleration
// structures refuse; the BLAS and the index megabuffer both use this list.
struct PtCleanIndices {
    std::vector<uint32_t> indices;
    bool removed = false;
    gpu::Buffer buffer;  // "pt_blas_indices", made when triangles were removed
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
    std::array<gpu::Buffer, kPtLayeredKinds> sidecars{};  // by kind: "pt_layered_instances", ...
    std::vector<gpu::BindGroup> layered_bind_groups;      // group 2, by bind-group key
    std::vector<gpu::BindGroupLayout> layered_layouts;    // group 2 layouts, by bind-group key
    std::vector<gpu::ComputePipeline> layered_pipelines;  // by pipeline key
    uint32_t layered_pipelines_compiled = 0;              // saturating
    gpu::BindGroupLayout empty_layout;                    // group 1 of the layered variant without texture arrays
    gpu::BindGroup empty_bg;
    std::string kernel_preamble;  // the ray-query preamble the kernel was built with

    // Acceleration structures.
    gpu::Tlas tlas;  // "alder_tlas"
    uint32_t tlas_capacity = 0;
    uint64_t geometry_generation = 0;
    gpu::ShaderModule skin_shader;
    gpu::BindGroupLayout skin_layout;
    gpu::ComputePipeline skin_pipeline;
    std::vector<gpu::Buffer> skin_params;
    std::vector<PtDynamicBlas> dynamic_blas;
    uint32_t blas_builds_recorded = 0;
    std::unordered_map<GeometryKey, PtCleanIndices, GeometryKeyHash> clean_indices;  // node BLAS builds recorded, saturating

    // Kernel objects, made at construction with ray queries.
    gpu::ShaderModule kernel_shader;   // "pt_kernel_shader"
    gpu::BindGroupLayout layout;       // "pt_layout"
    gpu::BindGroupLayout tex_layout;   // "pt_tex_layout" (texture arrays only)
    gpu::PipelineLayout pl_layout;     // "pt_pl_layout"
    LazyPipelineRef pipeline;          // "pt_pipeline"
    gpu::Buffer uniform;               // "pt_uniform"
    gpu::TextureView card_fallback;    // white 1 x 1 until mesh cards exist
    gpu::ShaderModule atrous_shader;   // "pt_atrous_shader"
    gpu::BindGroupLayout atrous_layout;
    LazyPipelineRef atrous_mid, atrous_final;
    std::array<gpu::Buffer, 6> atrous_params{};  // "pt_atrous_params_0".."_5"
    std::array<std::array<gpu::BindGroup, 6>, 2> atrous_bg{};
    std::array<gpu::TextureView, 6> bound_views{};  // the targets the cached bind groups bind

    // Path-tracing pass state.
    std::array<gpu::BindGroup, 2> pt_bg{};
    uint32_t accumulation_count = 0;
    bool path_traced_frame = false;
    std::array<gpu::Buffer, 2> accum{};    // "pt_accum_a", "pt_accum_b"
    std::array<gpu::Buffer, 2> moments{};  // "pt_moments_a", "pt_moments_b"
    std::array<gpu::Buffer, 2> resv{};     // "pt_resv_a", "pt_resv_b"
    gpu::Buffer scratch, scratch2;         // "pt_atrous_scratch", "pt_atrous_scratch2"
    uint32_t trace_width = 0, trace_height = 0;
    uint32_t history_index = 0;
    uint32_t frame_counter = 0;
    Mat4 stored_vp{};
    uint64_t pass_generation = 0;  // the geometry generation the pass saw last
    gpu::BindGroup tex_bg;         // "pt_tex_bg"
    uint64_t tex_bg_count = ~uint64_t(0);
    uint64_t tex_bg_replacements = 0;  // the renderer's texture replacements when it was built
    gpu::Buffer readback;  // "pt_readback"
    bool dump_written = false;
    // Realtime temporal diagnostics of a quality capture; released by the capture servicing.
    std::optional<PtTemporalDiagnostics> temporal_diagnostics;

};

// The renderer's path-tracing record, made on first need.
PtState& pt_state(Renderer& r);

}  // namespace alder
