// The ray scene: the instance list, the GI instance records, the geometry megabuffers and the
// secondary-UV table, the skinned instances, and the rebuild that brings them and the
// acceleration structures up to date (the accel_rebuild frame pass).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/passes/scene_pass.hpp"
#include "engine/renderer/path_tracer/pt_state.hpp"
#include "engine/renderer/scene/scene.hpp"

namespace alder {

struct Profiler;

inline constexpr uint32_t kPtMaxInstances = 0xFFFFFF;  // 24-bit custom index

// (Tr, Tg, Tb, mix, weight, fresnel) of a node's transmission for the GI shaders.
std::array<float, 6> transmission_gi_factors(const TransmissionInputs& t, float metalness, float opacity,
                                             uint8_t alpha_mode, const Mat4f& world, bool transparent_gi);

// lcm(96, A) / 96 with A = max(1, alignment): vertices in one storage-binding offset step.
uint32_t pt_vertex_unit(uint32_t storage_offset_alignment);

// The nodes of the ray scene, in slot order, as handles.
std::vector<double> collect_ray_scene_instances(const Scene& s, bool ray_query, const std::vector<GeometryKey>& batch);

// The triangles of an index list whose three vertices are finite and span an area.
std::vector<uint32_t> pt_clean_triangles(const std::vector<Vertex3D>& vertices, const std::vector<uint32_t>& indices,
                                         bool& removed);
// The node's traced triangles (cached by geometry key).
PtCleanIndices& pt_node_triangles(PtState& pt, const SceneNode& n);

// Floats as the shortest text that reads back to the same value, without exponent.
std::string pt_float_text(double v);
std::string pt_float_text(float v);

// The whole update: instance tables, layered tables, skinning, BLAS and TLAS builds, geometry
// generation. `models` is the renderer's model table (may be null).
void rebuild_ray_scene(Renderer& r, Scene& s, gpu::CommandEncoder& encoder, const ModelPrimitiveMap* models);

// The frame pass body's work: the rebuild inside the profiler scope "accel_rebuild".
void accel_rebuild_run(Renderer& r, Scene& s, gpu::CommandEncoder& encoder, Profiler& profiler,
                       const ModelPrimitiveMap* models);

// Skinning of the skinned instances into the vertex megabuffer (recorded into the encoder).
void pt_skin_instances(Renderer& r, PtState& pt, gpu::CommandEncoder& encoder, const ModelPrimitiveMap* models);
// TLAS instance transform: the first three rows of a column-major world matrix, row-major.
std::array<float, 12> pt_tlas_transform(const Mat4f& m);

// The skinning binding of a window: p.x (vertex base mod U), and the vertex megabuffer's bound
// byte range (from (base - p.x) x 96 for (p.x + count) x 96 bytes).
struct PtSkinBinding {
    uint32_t first_in_window = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};
PtSkinBinding pt_skin_binding(uint32_t vertex_base, uint32_t vertex_count, uint32_t unit);

// Joint page and index of a joint offset (k = max(0, o) as u64, saturating).
std::array<uint64_t, 2> pt_joint_page_index(float joint_offset);

}  // namespace alder
