/*
 * Keeps the scene's table of nodes and the functions that change it through handles. A handle
 * packs a slot number and that slot's generation into a double, and a setter first resolves it and
 * returns false if it no longer names a live node. Setters store CPU data, advance the scene's
 * change counters and, where needed, mark the node dirty; the residency step later builds GPU
 * objects from that. Removing a node, or leaving it without geometry, releases its shared GPU
 * objects right away.
 */
#include "engine/renderer/scene/scene.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/numeric.hpp"
#include "engine/renderer/scene/building.hpp"
#include "engine/renderer/scene/materials.hpp"
#include "engine/renderer/scene/residency.hpp"
#include "base/stop.hpp"

namespace alder {

namespace {
// A handle is a double: generations at or above 2^21 would no longer round-trip exactly.
constexpr uint64_t kGenerationRetired = uint64_t(1) << 21;
}  // namespace

Scene scene_create(bool ray_tracing) {
    // Ids start at 1 and are unique within the process. Relaxed ordering is enough because only
    // the uniqueness of the number matters.
    static std::atomic<uint64_t> next_id{1};
    Scene s;
    s.ray_tracing = ray_tracing ? 1 : 0;
    s.id = next_id.fetch_add(1, std::memory_order_relaxed);
    return s;
}

// The low 32 bits hold the slot plus one, so a valid handle is never 0; the generation sits above
// them. Slot 4 at generation 3 gives 3 * 2^32 + 5 = 12884901893.
double scene_node_handle(const Scene& s, uint32_t slot) {
    scene_check_slot(s, slot);
    uint64_t g = s.generations[slot] & 0xFFFFFFFFull;
    return static_cast<double>((g << 32) | (uint64_t(slot) + 1));
}

std::optional<uint32_t> scene_handle_resolve(const Scene& s, double handle) {
    // NaN, infinities, zero and negative values are turned away before the conversion to an
    // integer.
    if (!std::isfinite(handle) || !(handle > 0.0)) return std::nullopt;
    uint64_t bits = num::to_u64(handle);
    uint64_t index1 = bits & 0xFFFFFFFFull;
    if (index1 == 0 || index1 > s.nodes.size()) return std::nullopt;
    uint32_t slot = uint32_t(index1 - 1);
    scene_check_slot(s, slot);
    if ((s.generations[slot] & 0xFFFFFFFFull) != (bits >> 32)) return std::nullopt;
    // A matching generation is not enough: a vacated slot already carries the generation its next
    // node will have.
    if (!node_occupied(s.nodes[slot])) return std::nullopt;
    return slot;
}

// The pointer leads into the node table, so it should not be kept across scene_insert_node, which
// can grow that table.
SceneNode* scene_node(Scene& s, double handle) {
    std::optional<uint32_t> slot = scene_handle_resolve(s, handle);
    return slot ? &s.nodes[*slot] : nullptr;
}

// A shared mesh takes precedence over the node's own data, even when the mesh has no secondary
// UVs. The detail-level accessors below follow the same rule.
const std::optional<std::vector<std::array<float, 2>>>& node_uv1(const SceneNode& n) {
    return n.shared_mesh ? n.shared_mesh->uv1 : n.uv1;
}
const std::vector<Vertex3D>& lod_vertices(const LodLevel& l) {
    return l.shared_mesh ? l.shared_mesh->vertices : l.vertices;
}
const std::vector<uint32_t>& lod_indices(const LodLevel& l) {
    return l.shared_mesh ? l.shared_mesh->indices : l.indices;
}
const std::optional<std::vector<std::array<float, 2>>>& lod_uv1(const LodLevel& l) {
    return l.shared_mesh ? l.shared_mesh->uv1 : l.uv1;
}

// Compares raw bytes to match MaterialKeyHash, which hashes raw bytes, so equal keys hash alike.
// Padding in a key, if there is some, has to be filled the same way for two keys to match.
bool material_key_equal(const MaterialKey& a, const MaterialKey& b) {
    return std::memcmp(&a, &b, sizeof(MaterialKey)) == 0;
}
size_t MaterialKeyHash::operator()(const MaterialKey& k) const { return size_t(fnv1a(kFnvOffset, &k, sizeof(k))); }

void scene_slot_out_of_range(const Scene& s, size_t slot) {
    stop("scene slot index " + std::to_string(slot) + " out of range of " + std::to_string(s.generations.size()) +
         " generations");
}

std::optional<LiveNode> live_nodes_next(Scene& s, LiveNodeCursor& c) {
    while (c.index < s.nodes.size()) {
        // The cursor moves on before the slot is examined, so the next call resumes after the
        // returned node even if that node has been removed in between.
        size_t i = c.index++;
        if (!node_occupied(s.nodes[i])) continue;
        scene_check_slot(s, i);
        return LiveNode{&s.nodes[i], uint32_t(i)};
    }
    return std::nullopt;
}

// Returns the number of steps that could not be taken: asking for 5 with 3 live nodes left returns
// 2, and 0 means the cursor moved the full distance.
uint64_t live_nodes_advance(Scene& s, LiveNodeCursor& c, uint64_t n) {
    while (n > 0) {
        if (!live_nodes_next(s, c)) return n;
        --n;
    }
    return 0;
}

// ---- building interface ----

namespace {

void touched(Scene& s) {
    s.change_token += 1;
    s.generation += 1;
}

// A change to what the node's shadow looks like beyond its model matrix: its shadow cache key
// moves, so the cascades it casts into render their static caches again.
void shadow_touched(Scene& s, SceneNode& n) {
    // Must come first, so that the revision takes the newly advanced token and not the previous
    // one.
    touched(s);
    n.shadow_revision = s.change_token;
}

void bounds_from_vertices(SceneNode& n) {
    const std::vector<Vertex3D>& v = node_vertices(n);
    if (v.empty()) {
        // An inverted box, with min above max, marks the absence of vertices.
        for (int a = 0; a < 3; ++a) {
            n.local_bounds_min[a] = 1.0f;
            n.local_bounds_max[a] = -1.0f;
        }
        return;
    }
    // Starting from the opposite extremes lets the first real coordinate replace both ends. An
    // axis on which each coordinate is NaN stays inverted.
    for (int a = 0; a < 3; ++a) {
        n.local_bounds_min[a] = 3.4028235e38f;
        n.local_bounds_max[a] = -3.4028235e38f;
    }
    for (const Vertex3D& p : v)
        for (int a = 0; a < 3; ++a) {
            // fmin/fmax pass over a NaN coordinate instead of spreading it into the box.
            n.local_bounds_min[a] = std::fmin(n.local_bounds_min[a], p.position[a]);
            n.local_bounds_max[a] = std::fmax(n.local_bounds_max[a], p.position[a]);
        }
}

// Checks what indexing relies on: an index of 4 with 4 vertices is refused, and a secondary UV
// list needs one entry per vertex because the same indices read both. Empty lists pass. Whole
// triangles are not required here; residency checks that before it makes ray structures.
bool geometry_acceptable(const std::vector<Vertex3D>& v, const std::vector<uint32_t>& idx,
                         const std::optional<Uv1List>& uv1, const char* what) {
    for (uint32_t i : idx)
        if (i >= v.size()) {
            std::fprintf(stderr, "alder scene: %s index %u lies past its %zu vertices; it draws nothing\n", what, i,
                         v.size());
            return false;
        }
    if (uv1 && uv1->size() != v.size()) {
        std::fprintf(stderr, "alder scene: %s has %zu secondary UVs for %zu vertices; it draws nothing\n", what,
                     uv1->size(), v.size());
        return false;
    }
    return true;
}

// Call this after the node's data has been replaced, since the bounds are read from it. The UV
// buffer is cleared because residency creates one only where none exists. The other buffers stay
// until residency has compared keys, so unchanged contents can keep them.
void geometry_changed(Scene& s, SceneNode& n) {
    n.geometry_dirty = 1;
    n.uv1_buffer = {};
    bounds_from_vertices(n);
    // Preparation skips nodes without geometry, so their shared objects are let go here.
    if (!node_has_geometry(n)) {
        node_shared_key_release(s, n);
        n.vertex_buffer = {};
        n.index_buffer = {};
        n.blas = {};
        n.blas_built = 0;
        n.distance_field_texture = {};
        n.distance_field_view = {};
    }
}

// A table slot keeps its uniform-pool slot for whichever node occupies it next, so inserting
// and removing nodes does not grow the pool without end. The bytes are rewritten when the next
// node is prepared.
void reset_keeping_uniform_slot(SceneNode& n) {
    const uint32_t uniform_slot = n.uniform_slot;
    const uint8_t assigned = n.uniform_slot_assigned;
    gpu::BindGroup group = std::move(n.uniform_bind_group);
    n = SceneNode{};
    n.uniform_slot = uniform_slot;
    n.uniform_slot_assigned = assigned;
    n.uniform_bind_group = std::move(group);
}

}  // namespace

double scene_insert_node(Scene& s, const Mat4f& transform) {
    uint32_t slot;
    if (!s.vacant_slots.empty()) {
        slot = s.vacant_slots.back();
        s.vacant_slots.pop_back();
    } else {
        slot = uint32_t(s.nodes.size());
        s.nodes.emplace_back();
        // The node and generation tables grow together, because a slot number indexes both.
        s.generations.push_back(0);
    }
    SceneNode& n = s.nodes[slot];
    reset_keeping_uniform_slot(n);
    n.state = kNodeOccupied;
    n.transform = transform;
    // Equal matrices mean the new node has no jump between its previous and current position.
    n.prev_transform = transform;
    n.lod = -1;
    // Runs after the reset, which would otherwise wipe the shadow revision.
    shadow_touched(s, n);
    return scene_node_handle(s, slot);
}

bool scene_remove_node(Scene& s, double handle) {
    std::optional<uint32_t> slot = scene_handle_resolve(s, handle);
    if (!slot) return false;
    SceneNode& n = s.nodes[*slot];
    // The releases come before the reset because they read the keys and slot numbers that the
    // reset clears.
    if (n.gi_slot_assigned) s.free_gi_slots.push_back(int32_t(n.gi_slot));
    node_shared_key_release(s, n);
    node_arena_release(s, n);
    node_material_record_release(s, n);
    reset_keeping_uniform_slot(n);
    n.state = kNodeVacant;
    uint64_t& g = s.generations[*slot];
    // The new generation makes handles to the removed node stop resolving. A double holds 53 bits
    // exactly, 32 for the slot and 21 for the generation, so a slot whose generation goes from
    // 2097151 to 2097152 is not offered for reuse.
    g = (g + 1) & 0xFFFFFFFFull;
    if (g < kGenerationRetired) s.vacant_slots.push_back(*slot);
    touched(s);
    return true;
}

// Refused data leaves the node empty instead of keeping its former geometry, and the change
// counters move in that case too. False therefore means either a dead handle or refused data.
bool scene_set_geometry(Scene& s, double handle, std::vector<Vertex3D> vertices, std::vector<uint32_t> indices,
                        std::optional<Uv1List> uv1) {
    SceneNode* n = scene_node(s, handle);
    if (!n) return false;
    shadow_touched(s, *n);
    bool ok = geometry_acceptable(vertices, indices, uv1, "node geometry");
    // While a shared mesh is attached it hides the node's own vectors, so it has to be detached
    // for the new ones to count.
    n->shared_mesh.reset();
    if (ok) {
        n->vertices = std::move(vertices);
        n->indices = std::move(indices);
        n->uv1 = std::move(uv1);
    } else {
        n->vertices.clear();
        n->indices.clear();
        n->uv1.reset();
    }
    geometry_changed(s, *n);
    return ok;
}

// A null mesh is accepted and detaches the current one, after which the node's own vectors,
// untouched here, count again.
bool scene_set_shared_mesh(Scene& s, double handle, std::shared_ptr<const Mesh> mesh) {
    SceneNode* n = scene_node(s, handle);
    if (!n) return false;
    shadow_touched(s, *n);
    bool ok = !mesh || geometry_acceptable(mesh->vertices, mesh->indices, mesh->uv1, "shared mesh");
    n->shared_mesh = ok ? std::move(mesh) : nullptr;
    geometry_changed(s, *n);
    return ok;
}

bool scene_set_secondary_uvs(Scene& s, double handle, std::optional<Uv1List> uv1) {
    SceneNode* n = scene_node(s, handle);
    // A shared mesh brings its own secondary UVs and is held as const, so a node that uses one
    // cannot override them.
    if (!n || n->shared_mesh) return false;
    if (uv1 && uv1->size() != n->vertices.size()) return false;
    touched(s);
    n->uv1 = std::move(uv1);
    // Clearing the buffer is enough to have it created again; the geometry need not be marked
    // dirty because its key does not cover secondary UVs.
    n->uv1_buffer = {};
    return true;
}

bool scene_set_lods(Scene& s, double handle, std::vector<LodInput> levels) {
    SceneNode* n = scene_node(s, handle);
    if (!n) return false;
    // Levels are collected on the side first, so one refused level leaves the node's existing list
    // and the change counters as they were.
    std::vector<LodLevel> out;
    for (LodInput& in : levels) {
        LodLevel l;
        if (in.shared_mesh) {
            if (!geometry_acceptable(in.shared_mesh->vertices, in.shared_mesh->indices, in.shared_mesh->uv1,
                                     "level of detail"))
                return false;
            l.shared_mesh = std::move(in.shared_mesh);
        } else {
            if (!geometry_acceptable(in.vertices, in.indices, in.uv1, "level of detail")) return false;
            l.vertices = std::move(in.vertices);
            l.indices = std::move(in.indices);
            l.uv1 = std::move(in.uv1);
        }
        l.coverage_threshold = in.coverage_threshold;
        l.upload_pending = 1;
        out.push_back(std::move(l));
    }
    touched(s);
    n->lods = std::move(out);
    // A selected level beyond the new list returns to the starting value: with two new levels, 2
    // becomes -1 while 1 stays.
    if (n->lod >= int32_t(n->lods.size())) n->lod = -1;
    return true;
}

namespace {
bool matrix_finite(const Mat4f& m) {
    for (float v : m)
        if (!std::isfinite(v)) return false;
    return true;
}
}  // namespace

bool scene_set_transform(Scene& s, double handle, const Mat4f& transform) {
    SceneNode* n = scene_node(s, handle);
    if (!n) return false;
    // The check precedes touched, so a refused matrix does not count as a change to the scene.
    if (!matrix_finite(transform)) {
        std::fprintf(stderr, "scene: a transform with a non-finite element is refused; the node keeps its last one\n");
        return false;
    }
    touched(s);
    n->transform = transform;
    return true;
}

bool scene_set_mesh_transform(Scene& s, double handle, const Mat4f& mesh_transform) {
    SceneNode* n = scene_node(s, handle);
    if (!n) return false;
    if (!matrix_finite(mesh_transform)) {
        std::fprintf(stderr, "scene: a mesh transform with a non-finite element is refused; the node keeps its last one\n");
        return false;
    }
    touched(s);
    n->mesh_transform = mesh_transform;
    return true;
}

namespace {
// The material fields are named alike on the node and on the input record.
template <typename To, typename From>
void copy_material(To& to, const From& from) {
    // Used in both directions, by scene_set_material and scene_node_material, so a material field
    // left out here is lost on writing and on reading back. Copy sizes come from the destination,
    // so the arrays on both sides must be equally large.
    to.spec_gloss = from.spec_gloss;
    to.transmission = from.transmission;
    to.layered = from.layered;
    std::memcpy(to.base_color, from.base_color, sizeof to.base_color);
    to.roughness = from.roughness;
    to.metallic = from.metallic;
    to.opacity = from.opacity;
    std::memcpy(to.emissive, from.emissive, sizeof to.emissive);
    to.alpha_cutoff = from.alpha_cutoff;
    std::memcpy(to.textures, from.textures, sizeof to.textures);
    std::memcpy(to.uv_rows, from.uv_rows, sizeof to.uv_rows);
    std::memcpy(to.normal_scale, from.normal_scale, sizeof to.normal_scale);
    to.occlusion_strength = from.occlusion_strength;
    to.double_sided = from.double_sided;
    to.coverage_mips = from.coverage_mips;
    to.alpha_mode = from.alpha_mode;
}
}  // namespace

bool scene_set_material(Scene& s, double handle, const NodeMaterialInputs& m) {
    SceneNode* n = scene_node(s, handle);
    if (!n) return false;
    shadow_touched(s, *n);
    copy_material(*n, m);
    n->material_dirty = 1;
    // The material class is only marked stale here, not worked out again.
    n->material_class_stale = 1;
    return true;
}

NodeMaterialInputs scene_node_material(const SceneNode& n) {
    NodeMaterialInputs m;
    copy_material(m, n);
    return m;
}

// Replaces the flags as a set, so a caller changing one has to pass the current values of the
// others.
bool scene_set_flags(Scene& s, double handle, const NodeFlags& f) {
    SceneNode* n = scene_node(s, handle);
    if (!n) return false;
    touched(s);
    n->visible = f.visible;
    n->hidden = f.hidden;
    n->casts_shadow = f.casts_shadow;
    n->static_shadow = f.static_shadow;
    n->shadow_when_hidden = f.shadow_when_hidden;
    n->gi_recapture = f.gi_recapture;
    return true;
}

bool scene_set_model_ref(Scene& s, double handle, std::optional<NodeModelRef> ref) {
    SceneNode* n = scene_node(s, handle);
    if (!n) return false;
    shadow_touched(s, *n);
    n->model_ref = ref;
    // The geometry itself is unchanged, so unless it is edited as well residency finds the same
    // key and keeps the shared buffers and their reference count.
    n->geometry_dirty = 1;
    return true;
}

bool scene_set_group(Scene& s, double handle, uint32_t group) {
    SceneNode* n = scene_node(s, handle);
    if (!n) return false;
    touched(s);
    n->group = group;
    // Only set here, not cleared when a node leaves group 1, so it tells that overlay nodes may
    // exist, not that one does.
    if (group == 1) s.may_have_overlay_nodes = 1;
    return true;
}

}  // namespace alder
