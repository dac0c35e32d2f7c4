/*
 * Puts node geometry on the GPU and shares it between nodes whose vertex and index data are the
 * same. node_geometry_residency drives the work: detail levels first, then the node's own buffers
 * found or created under a content key, then the secondary UV stream and the arena placement. Two
 * reference-counted maps on the scene hold the shared buffers and the arena allocations, and a
 * node's key-valid flags say which references it owns. Bottom-level structures and distance fields
 * are only created here; their handles are queued on the scene for a later build or bake.
 */
#include "engine/renderer/scene/residency.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/renderer/scene/materials.hpp"

namespace alder {

namespace {
// The standard offset basis with its 32-bit halves exchanged, which gives the second hash of a
// geometry key a different starting state.
constexpr uint64_t kFnvOffsetSwapped = 0x84222325cbf29ce4ull;

gpu::Buffer make_vertices(const gpu::Device& d, const char* label, const std::vector<Vertex3D>& v,
                          gpu::BufferUsage usage) {
    return buffer_with_contents(d, label, v.data(), v.size() * kVertex3DStride, usage);
}
gpu::Buffer make_indices(const gpu::Device& d, const char* label, const std::vector<uint32_t>& i,
                         gpu::BufferUsage usage) {
    return buffer_with_contents(d, label, i.data(), i.size() * 4, usage);
}
gpu::Buffer make_uv1(const gpu::Device& d, const char* label, const std::vector<std::array<float, 2>>& uv) {
    return buffer_with_contents(d, label, uv.data(), uv.size() * kSecondaryUvStride, gpu::BufferUsage::Vertex);
}

// Setting the next threshold to twice the survivors keeps the full scan rare: 300 live entries put
// off the next purge until 600. With 50 survivors the threshold is 100, but the floor of 256 in
// mesh_cache_slot applies instead.
void mesh_cache_purge(Scene& s) {
    for (auto it = s.mesh_cache.begin(); it != s.mesh_cache.end();) {
        if (it->second.mesh.expired())
            it = s.mesh_cache.erase(it);
        else
            ++it;
    }
    s.mesh_cache_purge_threshold = 2 * s.mesh_cache.size();
}
}  // namespace

gpu::Buffer buffer_with_contents(const gpu::Device& device, const char* label, const void* data, uint64_t bytes,
                                 gpu::BufferUsage usage) {
    // A null device or empty data yields an empty handle, which callers detect by testing the
    // buffer.
    if (!device || bytes == 0) return {};
    // WebGPU requires a buffer mapped at creation to have a size that is a multiple of 4, so 10
    // bytes become 12. The copy below still takes only 10 and does not read past the source.
    uint64_t size = (bytes + 3) & ~uint64_t(3);
    gpu::Buffer b = device.create_buffer({.label = label, .size = size, .usage = usage, .mapped_at_creation = true});
    if (void* p = b.get_mapped_range()) std::memcpy(p, data, size_t(bytes));
    // The buffer must be unmapped before submitted GPU work can use it.
    b.unmap();
    return b;
}

// Two hashes with different seeds and opposite order, plus both counts, stand in for the geometry
// itself: later lookups share buffers on key equality alone and do not compare contents. The hash
// runs over raw bytes, so 0.0 and -0.0 give different keys. Secondary UVs are not part of the key.
GeometryKey geometry_key_of(const std::vector<Vertex3D>& vertices, const std::vector<uint32_t>& indices) {
    GeometryKey k;
    size_t vb = vertices.size() * sizeof(Vertex3D), ib = indices.size() * 4;
    k.hash_a = fnv1a(fnv1a(kFnvOffset, vertices.data(), vb), indices.data(), ib);
    k.hash_b = fnv1a(fnv1a(kFnvOffsetSwapped, indices.data(), ib), vertices.data(), vb);
    k.vertex_count = uint32_t(vertices.size());
    k.index_count = uint32_t(indices.size());
    return k;
}

// Finds or creates the cache entry for a mesh. The entry holds the mesh weakly, so the cache does
// not keep it alive. The purge runs before the lookup, so it cannot remove the entry whose
// reference is returned.
MeshCacheEntry& mesh_cache_slot(Scene& s, const std::shared_ptr<const Mesh>& mesh) {
    if (s.mesh_cache.size() >= std::max<size_t>(256, s.mesh_cache_purge_threshold)) mesh_cache_purge(s);
    auto it = s.mesh_cache.find(mesh.get());
    // An entry whose mesh died may share the address of a new one: start it afresh.
    if (it != s.mesh_cache.end() && it->second.mesh.lock() != mesh) {
        s.mesh_cache.erase(it);
        it = s.mesh_cache.end();
    }
    if (it == s.mesh_cache.end()) {
        MeshCacheEntry e;
        e.mesh = mesh;
        it = s.mesh_cache.emplace(mesh.get(), std::move(e)).first;
    }
    return it->second;
}

// The cached key relies on a shared mesh keeping its contents once it has been hashed. A node's
// own vectors can be replaced at any time, so they are hashed again on each call.
GeometryKey geometry_key_compute(Scene& s, const SceneNode& n) {
    if (!n.shared_mesh) return geometry_key_of(n.vertices, n.indices);
    MeshCacheEntry& e = mesh_cache_slot(s, n.shared_mesh);
    if (!e.key_computed) {
        e.key = geometry_key_of(n.shared_mesh->vertices, n.shared_mesh->indices);
        e.key_computed = true;
    }
    return e.key;
}

void shared_geometry_release(SharedGeometry& e) {
    e.vertex_buffer = {};
    e.index_buffer = {};
    e.blas = {};
    e.distance_field_texture = {};
    e.distance_field_view = {};
}

// Clears the flag even if the entry is already gone, so a second call does nothing. The node's own
// buffer handles are left alone; the caller has to clear or overwrite them.
void node_shared_key_release(Scene& s, SceneNode& n) {
    if (!n.shared_key_valid) return;
    auto it = s.shared_geometry.find(n.shared_key);
    if (it != s.shared_geometry.end()) {
        // Testing before decrementing keeps the unsigned count from wrapping below zero: a count
        // of 1 erases the entry, a count of 2 becomes 1.
        if (it->second.ref_count < 2) {
            shared_geometry_release(it->second);
            s.shared_geometry.erase(it);
        } else {
            --it->second.ref_count;
        }
    }
    n.shared_key_valid = 0;
}

// The last reference moves the allocation to the scene's retired list; it is not handed back to
// the arena at this point. The node's arena_allocation keeps its old value, so arena_placed has to
// be checked before it is used.
void node_arena_release(Scene& s, SceneNode& n) {
    if (n.arena_key_valid) {
        auto it = s.arena_geometry.find(n.arena_key);
        if (it != s.arena_geometry.end()) {
            if (it->second.ref_count < 2) {
                s.retired_allocations.push_back(it->second.allocation);
                s.arena_geometry.erase(it);
            } else {
                --it->second.ref_count;
            }
        }
    }
    n.arena_key_valid = 0;
    n.arena_placed = 0;
}

namespace {

// Uploads a detail level once, while upload_pending is set. Levels that use the same shared mesh
// take one pair of buffers from its mesh cache entry, whereas a level with its own vectors gets
// its own pair.
void lod_residency(Scene& s, LodLevel& l, bool uv1_needed, const gpu::Device& d) {
    if (l.upload_pending) {
        if (l.shared_mesh) {
            MeshCacheEntry& e = mesh_cache_slot(s, l.shared_mesh);
            if (!e.lod_vertex_buffer)
                e.lod_vertex_buffer =
                    make_vertices(d, "scene_shared_lod_vb", l.shared_mesh->vertices, gpu::BufferUsage::Vertex);
            if (!e.lod_index_buffer)
                e.lod_index_buffer =
                    make_indices(d, "scene_shared_lod_ib", l.shared_mesh->indices, gpu::BufferUsage::Index);
            l.vertex_buffer = e.lod_vertex_buffer;
            l.index_buffer = e.lod_index_buffer;
        } else {
            l.vertex_buffer = make_vertices(d, "scene_node_lod_vb", l.vertices, gpu::BufferUsage::Vertex);
            l.index_buffer = make_indices(d, "scene_node_lod_ib", l.indices, gpu::BufferUsage::Index);
        }
        l.index_count = uint32_t(lod_indices(l).size());
        l.upload_pending = 0;
    }
    // The secondary UV stream follows the material class rather than the upload flag, so it can be
    // dropped or created long after the level's other buffers were made.
    if (!uv1_needed) {
        l.uv1_buffer = {};
    } else if (!l.uv1_buffer && lod_uv1(l)) {
        l.uv1_buffer = make_uv1(d, "scene_node_lod_refractive_uv1_vb", *lod_uv1(l));
    }
}

// Sums the vertex normals in double and turns the sum by the upper 3x3 of the model matrix,
// leaving out the translation since a normal is a direction.
void mean_normal_and_tint(SceneNode& n) {
    double sum[3] = {0, 0, 0};
    for (const Vertex3D& v : node_vertices(n))
        for (int a = 0; a < 3; ++a) sum[a] += v.normal[a];
    Mat4f m = node_model(n);
    float w[3];
    for (int r = 0; r < 3; ++r) w[r] = float(m[r] * sum[0] + m[4 + r] * sum[1] + m[8 + r] * sum[2]);
    float len = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    // Opposing faces cancel: normals (0,0,1) and (0,0,-1) sum to zero, as they do over a closed
    // box. Such a short result falls back to +Y instead of being divided by a length near zero.
    if (len > 0.0001f) {  // false for NaN as well
        for (int a = 0; a < 3; ++a) n.mean_normal[a] = w[a] / len;
    } else {
        n.mean_normal[0] = 0.0f;
        n.mean_normal[1] = 1.0f;
        n.mean_normal[2] = 0.0f;
    }
    std::memcpy(n.gi_tint, n.base_color, sizeof n.gi_tint);
}

// Gives a group-0 node a run of six consecutive slots, preferring a run freed by a removed node. A
// node that already has one keeps it. A node that finds no room stays unassigned and tries again
// at its next geometry update.
void mesh_card_slot(Scene& s, SceneNode& n, uint32_t slot_index) {
    if (n.group != 0 || n.gi_slot_assigned) return;
    int64_t slot;
    if (!s.free_gi_slots.empty()) {
        slot = s.free_gi_slots.back();
        s.free_gi_slots.pop_back();
    } else {
        slot = s.next_gi_slot;
        // The counter stops once it is past the limit, so repeated refusals cannot overflow it.
        // With a limit of 20 and the counter at 12, slot 12 fits (12 + 6 = 18), slot 18 is refused
        // (24 > 20), and the counter then stays at 24.
        if (s.next_gi_slot <= int32_t(kMeshCardSlotLimit)) s.next_gi_slot += 6;
    }
    if (slot >= 0 && slot + 6 <= int64_t(kMeshCardSlotLimit)) {
        n.gi_slot = uint32_t(slot);
        n.gi_slot_assigned = 1;
        s.gi_capture_requests.push_back(scene_node_handle(s, slot_index));
    }
}

// A 32^3 distance-field volume for the node's new geometry; its cache key is the 64-bit FNV-1a
// of the geometry key and the local bounds.
void node_distance_field_create(const gpu::Device& d, SceneNode& n, const GeometryKey& k) {
    n.distance_field_texture = d.create_texture(
        {.label = "scene_node_sdf",
         .size = {32, 32, 32},
         .dimension = gpu::TextureDimension::D3,
         .format = gpu::TextureFormat::R32Float,
         .usage = gpu::TextureUsage::StorageBinding | gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopySrc});
    n.distance_field_view = n.distance_field_texture.create_view();
    // Each hash is the seed of the next, so the order of key, minimum and maximum is part of the
    // resulting value.
    uint64_t h = fnv1a(kFnvOffset, &k, sizeof k);
    h = fnv1a(h, n.local_bounds_min, sizeof n.local_bounds_min);
    n.distance_field_key = fnv1a(h, n.local_bounds_max, sizeof n.local_bounds_max);
}

// Moves the node's arena reference to the entry for its current geometry. An unchanged key returns
// early, so a placed node is not counted twice.
void arena_place(Scene& s, SceneNode& n, const ResidencyContext& ctx) {
    GeometryKey k = geometry_key_compute(s, n);
    if (n.arena_key_valid && n.arena_key == k) return;
    // The keys differ here, so dropping the old reference cannot destroy the entry looked up next.
    node_arena_release(s, n);
    auto it = s.arena_geometry.find(k);
    ArenaAllocation a;
    if (it != s.arena_geometry.end()) {
        it->second.ref_count = saturating_inc(it->second.ref_count);
        a = it->second.allocation;
    } else {
        const std::vector<Vertex3D>& v = node_vertices(n);
        const std::vector<uint32_t>& i = node_indices(n);
        std::optional<ArenaAllocation> got = geometry_arena_allocate(
            ctx.gpu_driven->arena, ctx.device, ctx.queue, v.data(), uint32_t(v.size()), i.data(), uint32_t(i.size()));
        if (!got) {
            // Remembering the refusal stops node_geometry_residency from asking the arena again on
            // each call; the flag is cleared when the geometry is next dirty. The node still has
            // its own vertex and index buffers.
            n.arena_refused = 1;
            return;
        }
        a = *got;
        s.arena_geometry.emplace(k, ArenaEntry{a, 1});
    }
    n.arena_placed = 1;
    n.arena_allocation = a;
    n.arena_key_valid = 1;
    n.arena_key = k;
}

}  // namespace

// The material class is updated first because it decides whether the secondary UV streams of the
// detail levels and of the node are needed.
void node_geometry_residency(Scene& s, SceneNode& n, uint32_t slot, const ResidencyContext& ctx) {
    const gpu::Device& d = ctx.device;
    node_material_class_update(n);
    bool uv1_needed = n.class_uv1_needed != 0;
    for (LodLevel& l : n.lods) lod_residency(s, l, uv1_needed, d);

    // Taken now because geometry_dirty is cleared further down, while the arena step at the end
    // still needs to know.
    bool dirty_on_entry = n.geometry_dirty != 0;
    bool has_geometry = node_has_geometry(n);
    // The missing-buffer test also brings back a node whose buffers could not be created earlier,
    // although its dirty flag is already clear.
    if (n.geometry_dirty || !n.vertex_buffer) {
        bool made = false;
        GeometryKey k{};
        bool same_key = false;
        if (has_geometry) {
            k = geometry_key_compute(s, n);
            // A dirty node may still have the same contents. It then already owns a reference to
            // the entry, which must be neither released nor counted again.
            same_key = n.shared_key_valid && n.shared_key == k;
        }
        // With a different key, or no geometry, everything derived from the old geometry goes, so
        // an old acceleration structure or distance field cannot be paired with new buffers.
        if (!same_key) {
            node_shared_key_release(s, n);
            n.blas = {};
            n.blas_built = 0;
            n.distance_field_texture = {};
            n.distance_field_view = {};
            n.distance_field_key.reset();
            std::memset(n.distance_field_state.data(), 0, 8);
            if (!has_geometry) {
                n.vertex_buffer = {};
                n.index_buffer = {};
            }
        }
        if (has_geometry) {
            auto it = s.shared_geometry.find(k);
            if (it != s.shared_geometry.end()) {
                SharedGeometry& e = it->second;
                n.vertex_buffer = e.vertex_buffer;
                n.index_buffer = e.index_buffer;
                n.blas = e.blas;
                n.distance_field_texture = e.distance_field_texture;
                n.distance_field_view = e.distance_field_view;
                n.distance_field_key = e.distance_field_key;
                n.distance_field_state = e.distance_field_state;
                n.blas_built = e.blas_built;
                // When two nodes have equal geometry, the first creates the entry with a count of
                // 1 and the second raises it to 2. Marking the second dirty without changing its
                // data leaves the count at 2.
                if (!same_key) e.ref_count = saturating_inc(e.ref_count);
                n.shared_key_valid = 1;
                n.shared_key = k;
            } else {
                // The input usage needs the ray-query feature; a device without it gets plain buffers.
                bool as_input = s.ray_tracing && d && d.features().contains(gpu::Feature::RayQuery);
                gpu::BufferUsage extra = as_input ? gpu::BufferUsage::BlasInput : gpu::BufferUsage::None;
                n.vertex_buffer = make_vertices(d, "scene_shared_vb", node_vertices(n),
                                                gpu::BufferUsage::Vertex | gpu::BufferUsage::Storage | extra);
                n.index_buffer = make_indices(d, "scene_shared_ib", node_indices(n),
                                              gpu::BufferUsage::Index | gpu::BufferUsage::Storage | extra);
                // Separates new buffers from shared ones: only new ones get a structure, a
                // distance field and an entry in the shared map.
                made = true;
            }
        }
        n.index_count = uint32_t(node_indices(n).size());
        n.vertex_count = uint32_t(node_vertices(n).size());
        n.geometry_dirty = 0;
        if (has_geometry) {
            // These two run for shared buffers as well, since the mean normal depends on the
            // node's own transform and the tint and card slot belong to the node.
            mean_normal_and_tint(n);
            mesh_card_slot(s, n, slot);
            // Ray structures take whole triangles, so 7 indices keep a node out of them. Its
            // buffers are still created.
            const bool whole_triangles = n.index_count % 3 == 0;
            if (s.ray_tracing && n.group == 0 && made && !whole_triangles) {
                // Static, so the message appears once per process and not once per node.
                static bool said = false;
                if (!said)
                    std::fprintf(stderr, "alder: a scene node's index count (%u) is not a multiple of 3; it stays "
                                         "out of the ray scene\n", n.index_count);
                said = true;
            }
            if (s.ray_tracing && n.group == 0 && made && whole_triangles) {
                if (d && d.features().contains(gpu::Feature::RayQuery))
                    n.blas =
                        d.create_blas({.label = "scene_node_blas",
                                       .flags = gpu::AccelerationStructureFlags::PreferFastTrace,
                                       .geometries = {{.vertex_format = gpu::VertexFormat::Float32x3,
                                                       .vertex_count = n.vertex_count,
                                                       .index_format = gpu::IndexFormat::Uint32,
                                                       .index_count = n.index_count,
                                                       .flags = gpu::AccelerationStructureGeometryFlags::Opaque}}});
                else
                    n.blas = {};
                // The structure is created but not yet built. The request is queued even when the
                // device lacks ray queries and blas is empty.
                n.blas_built = 0;
                s.blas_requests.push_back(scene_node_handle(s, slot));
            }
            // New geometry on a ray-query device gets its distance-field volume, keyed by the
            // geometry and its bounds, and is queued for a bake.
            if (s.ray_tracing && made && whole_triangles && d && d.features().contains(gpu::Feature::RayQuery)) {
                node_distance_field_create(d, n, k);
                s.sdf_requests.push_back(scene_node_handle(s, slot));
            }
        }
        // Publishing comes after the structure and volume are created so that the entry carries
        // them to later nodes. If either buffer is missing nothing is published, and the node
        // holds no new reference.
        if (made && n.vertex_buffer && n.index_buffer) {
            auto old = s.shared_geometry.find(k);
            if (old != s.shared_geometry.end()) {
                shared_geometry_release(old->second);
                s.shared_geometry.erase(old);
            }
            SharedGeometry e;
            e.distance_field_state = n.distance_field_state;
            e.blas = n.blas;
            e.distance_field_texture = n.distance_field_texture;
            e.distance_field_view = n.distance_field_view;
            e.distance_field_key = n.distance_field_key;
            e.vertex_buffer = n.vertex_buffer;
            e.index_buffer = n.index_buffer;
            e.ref_count = 1;
            e.blas_built = n.blas_built;
            s.shared_geometry.emplace(k, std::move(e));
            n.shared_key_valid = 1;
            n.shared_key = k;
        }
    }

    // The UV stream belongs to the node and is not shared through the geometry key, because that
    // key leaves secondary UVs out.
    if (!uv1_needed) {
        n.uv1_buffer = {};
    } else if (!n.uv1_buffer && node_uv1(n)) {
        n.uv1_buffer = make_uv1(d, "scene_node_refractive_uv1_vb", *node_uv1(n));
    }

    bool may_place = ctx.gpu_driven && ctx.gpu_driven->gpu_driven_enabled && s.gpu_driven_active;
    // Changed geometry gets a fresh try at the arena even after a refusal. An unchanged node is
    // placed only if it has neither a placement nor a refusal, as when GPU-driven drawing is
    // switched on after its upload.
    if (dirty_on_entry) {
        if (!has_geometry) node_arena_release(s, n);
        n.arena_refused = 0;
        if (may_place && has_geometry) arena_place(s, n, ctx);
    } else if (may_place && !n.arena_placed && !n.arena_refused) {
        arena_place(s, n, ctx);
    }
}

}  // namespace alder
