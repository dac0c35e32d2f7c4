// Node queries, draws and the frustum test: everything the frame passes read of the node table.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/scene/scene.hpp"

namespace alder {

// Six planes (xyz normal, w distance): left, right, bottom, top, near, far.
struct Frustum {
    std::array<std::array<float, 4>, 6> planes{};
};
Frustum frustum_from_view_proj(const Mat4f& m);
bool frustum_culls_aabb(const Frustum& f, const float mn[3], const float mx[3]);

struct DrawFilter {
    Scene* scene = nullptr;
    uint32_t group = 0;
    uint8_t exclude_gpu_driven = 0;
    uint8_t imported_refraction = 0;
    size_t position = 0;
};
struct DrawStep {
    SceneNode* node = nullptr;
    gpu::Buffer vertex_buffer;
    gpu::Buffer index_buffer;
    LodLevel* level = nullptr;
    uint32_t index_count = 0;
};
std::optional<DrawStep> scene_draw_cursor_next(DrawFilter& f);

// Pipelines for nodes with a mirrored model matrix (clockwise front faces), each beside the
// pipeline it stands in for. Without them every node draws with the pipeline the caller set.
struct MirroredPipelines {
    const gpu::RenderPipeline* plain = nullptr;
    const gpu::RenderPipeline* mirrored = nullptr;
};

// Which nodes a draw run takes by their material's alpha test (mask mode with a cutoff above 0).
enum class NodeAlphaTest : uint8_t { Any, Without, With };
bool node_alpha_tested(const SceneNode& n);
// Both draw loops return the number of draws they recorded.
// `double_sided`, when given with `mirrored.plain`, culls nothing for unmirrored double-sided nodes.
uint32_t scene_draw_opaque_nodes(Scene& s, gpu::RenderPassEncoder& pass, uint8_t exclude_gpu_driven,
                                 uint8_t imported_refraction, MirroredPipelines mirrored = {},
                                 NodeAlphaTest which = NodeAlphaTest::Any,
                                 const gpu::RenderPipeline* double_sided = nullptr);
// A node whose five texture slots all hold the default textures.
bool node_default_textures(const SceneNode& n);
// Layered table: layered, layered opaque, layered with secondary UV, layered with secondary UV opaque.
// `mirrored_default`, `mirrored_opaque` and `mirrored_layered` stand in for the default and opaque
// pipelines and the layered table for mirrored nodes. `default_textures` stands in for the opaque
// pipeline (plain and mirrored) for opaque nodes with only default textures, when given.
// `double_sided_opaque` (culling nothing) stands in for the opaque pipeline for double-sided,
// unmirrored, unlayered opaque nodes, when given; without it they keep their back faces culled.
uint32_t scene_draw_nodes(Scene& s, gpu::RenderPassEncoder& pass, uint8_t exclude_gpu_driven,
                          uint8_t imported_refraction, const gpu::RenderPipeline* default_pipeline,
                          const std::array<gpu::RenderPipeline, 4>* layered_pipelines, uint32_t group,
                          const gpu::RenderPipeline* opaque_pipeline,
                          const gpu::RenderPipeline* mirrored_default = nullptr,
                          const gpu::RenderPipeline* mirrored_opaque = nullptr,
                          const std::array<gpu::RenderPipeline, 4>* mirrored_layered = nullptr,
                          MirroredPipelines default_textures = {},
                          const gpu::RenderPipeline* double_sided_opaque = nullptr);

struct GpuDrawRecord {
    uint8_t uniforms[224];
    float bounds_min[4];  // w: flag bits as a u32 bit pattern
    float bounds_max[4];
    uint32_t draw[4];  // index count, first index, base vertex, material record
};
static_assert(sizeof(GpuDrawRecord) == 272);

struct ScenePassCounts {
    uint32_t cpu_visible = 0;
    uint32_t gpu_in_frustum = 0;
    uint32_t gpu_out_of_frustum = 0;
    // Node records go in four groups: textured single-sided, textured double-sided, then those
    // with only default textures (the last `default_textures` records), single-sided first.
    uint32_t default_textures = 0;
    uint32_t textured_single_sided = 0;
    uint32_t default_single_sided = 0;
};
ScenePassCounts scene_pass_node_counts(Scene& s, std::vector<GpuDrawRecord>& records);

struct SortedDrawItem {
    gpu::Buffer vertex_buffer;
    gpu::Buffer index_buffer;
    uint32_t first_index = 0;
    uint32_t index_count = 0;
    int32_t base_vertex = 0;
    uint64_t draw_key = 0;
    gpu::Buffer uv1_buffer;
    uint64_t vertex_offset = 0;
    uint64_t index_offset = 0;
    gpu::BindGroup uniform_bind_group;
    gpu::BindGroup material_bind_group;
    float depth_key = 0.0f;
    uint8_t double_sided = 0;
    uint8_t layered = 0;
    uint8_t mirrored = 0;  // the model matrix has a negative determinant
    uint8_t default_textures = 0;  // every material texture slot holds its default texture
    // World box around every vertex as drawn; empty (min above max) when that is not known.
    std::array<float, 3> bounds_min{1.0f, 1.0f, 1.0f};
    std::array<float, 3> bounds_max{-1.0f, -1.0f, -1.0f};
};
void scene_collect_imported_refraction(Scene& s, std::vector<SortedDrawItem>& out, const Mat4f& view_proj,
                                       uint64_t first_key);
void scene_collect_sorted_transparency(Scene& s, std::vector<SortedDrawItem>& out, const Mat4f& view_proj,
                                       uint64_t first_key, uint8_t imported_refraction);

struct IridescenceDrawItem {
    gpu::BindGroup uniform_bind_group;
    gpu::BindGroup layered_bind_group;
    gpu::Buffer vertex_buffer;
    gpu::Buffer index_buffer;
    uint32_t first_index = 0;
    uint32_t index_count = 0;
    int32_t base_vertex = 0;
    gpu::Buffer uv1_buffer;
    uint64_t vertex_offset = 0;
    uint64_t index_offset = 0;
    float joint_offset = 0.0f;  // cached models' packed joint offset; 0 for nodes
};
void scene_collect_iridescent_draws(Scene& s, std::vector<IridescenceDrawItem>& out);

struct PlanarDrawItem {
    gpu::Buffer vertex_buffer;
    gpu::Buffer index_buffer;
    gpu::BindGroup material_bind_group;
    Mat4f model{};
    uint32_t index_count = 0;
    float world_min[3] = {0, 0, 0};
    float world_max[3] = {0, 0, 0};
    float tint[4] = {1, 1, 1, 1};  // base colour and opacity
};
std::vector<PlanarDrawItem> planar_reflection_draw_list(Scene& s, uint8_t imported_refraction);

uint32_t scene_count_card_transmissive_nodes(Scene& s);
bool scene_find_node_in_group(Scene& s, uint32_t group);
// Some drawn iridescent node (not blend, not refracted) with a layered bind group.
bool scene_has_iridescent_node(Scene& s, uint8_t imported_refraction);
// Drawn blend nodes in view; 0 while the scene has none. Saturating.
uint32_t scene_count_blend_nodes(Scene& s, uint8_t exclude_transmissive);

struct WorldBox {
    float min[3];
    float max[3];
};
std::optional<WorldBox> scene_shadow_caster_bounds(Scene& s, uint8_t imported_refraction);

// The GI soup builder (owned by the GI side): appends three entries per accepted triangle and
// returns the value added to the caller's sum.
using GiSoupBuild = std::function<uint32_t(const std::vector<Vertex3D>& vertices, const std::vector<uint32_t>& indices,
                                           const Mat4f& model, float param, const float world_min[3],
                                           const float world_max[3], std::vector<std::array<float, 4>>& triangles)>;
struct GiCollectResult {
    uint64_t next_ordinal = 0;
    uint32_t sum = 0;
    uint8_t done = 0;
};
GiCollectResult scene_gi_collect_triangles(Scene& s, uint8_t imported_refraction, uint64_t start,
                                           uint64_t triangle_budget, float param, const GiSoupBuild& build,
                                           std::vector<std::array<float, 4>>& triangles);

}  // namespace alder
