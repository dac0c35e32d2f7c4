// Engine-internal scene building: insert, remove and field setters that keep the writer rules the
// preparation relies on (dirty marks, pending uploads, dropped secondary-UV buffers, bounds).
// Every call that changes the table raises the scene's change_token. `gi_recapture` stays as the
// caller sets it through scene_set_flags.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "engine/renderer/scene/scene.hpp"

namespace alder {

using Uv1List = std::vector<std::array<float, 2>>;

// Inserts an occupied node (reusing a vacant slot when one is free) and returns its handle.
// `lod` starts at -1 and `prev_transform` equals `transform`.
double scene_insert_node(Scene& s, const Mat4f& transform = mat4_identity());
// Vacates the node: its generation moves on, its mesh-card slots return to the free list and its
// shared geometry, arena placement and global material record are released; its uniform-pool
// slot stays with the table slot for the next node inserted there. False for a handle that does
// not resolve.
bool scene_remove_node(Scene& s, double handle);

// Inline geometry. Refused (false, one line on standard error, the node keeps no geometry) when
// indices exist without vertices or an index lies past the vertex count.
bool scene_set_geometry(Scene& s, double handle, std::vector<Vertex3D> vertices, std::vector<uint32_t> indices,
                        std::optional<Uv1List> uv1 = std::nullopt);
// A shared mesh (null clears it); refused like inline geometry.
bool scene_set_shared_mesh(Scene& s, double handle, std::shared_ptr<const Mesh> mesh);
bool scene_set_secondary_uvs(Scene& s, double handle, std::optional<Uv1List> uv1);

struct LodInput {
    std::vector<Vertex3D> vertices;
    std::vector<uint32_t> indices;
    std::optional<Uv1List> uv1{};
    std::shared_ptr<const Mesh> shared_mesh{};
    float coverage_threshold = 0.0f;
};
bool scene_set_lods(Scene& s, double handle, std::vector<LodInput> levels);

// A matrix with a non-finite element is refused (false, one line on standard error); the node keeps
// its last good transform.
bool scene_set_transform(Scene& s, double handle, const Mat4f& transform);
bool scene_set_mesh_transform(Scene& s, double handle, const Mat4f& mesh_transform);

// The node's material inputs, as one record.
struct NodeMaterialInputs {
    std::optional<std::array<float, 4>> spec_gloss;
    TransmissionInputs transmission{};
    LayeredMaterialInputs layered{};
    float base_color[3] = {1.0f, 1.0f, 1.0f};
    float roughness = 1.0f;
    float metallic = 0.0f;
    float opacity = 1.0f;
    float emissive[3] = {0.0f, 0.0f, 0.0f};
    float alpha_cutoff = 0.0f;
    uint32_t textures[5] = {0, 0, 0, 0, 0};
    float uv_rows[10][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0},
                            {0, 1, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}};
    float normal_scale[2] = {1.0f, 1.0f};
    float occlusion_strength = 1.0f;
    uint8_t double_sided = 0;
    uint8_t coverage_mips = 0;
    uint8_t alpha_mode = 0;
};
bool scene_set_material(Scene& s, double handle, const NodeMaterialInputs& m);
NodeMaterialInputs scene_node_material(const SceneNode& n);

struct NodeFlags {
    uint8_t visible = 1;
    uint8_t hidden = 0;
    uint8_t casts_shadow = 1;
    uint8_t static_shadow = 0;
    uint8_t shadow_when_hidden = 0;
    uint8_t gi_recapture = 0;
};
bool scene_set_flags(Scene& s, double handle, const NodeFlags& f);
bool scene_set_group(Scene& s, double handle, uint32_t group);
// Makes the node draw only as the virtual model `ref` (or, with none, as its own geometry again).
bool scene_set_model_ref(Scene& s, double handle, std::optional<NodeModelRef> ref);

}  // namespace alder
