/*
 * Turns the scene's nodes and the queued skinned meshes into the data that ray tracing and GI
 * read: instance records, vertex and index megabuffers, layered material tables and acceleration
 * structures. rebuild_ray_scene drives it, taking at most one queued BLAS request per call,
 * filling the tables on the CPU through a TableBuild, uploading them, then recording skinning and
 * the structure builds. Static nodes come first and skinned instances after them, and an
 * instance's place in that order is also its record index, its TLAS slot and its custom index.
 * Between calls PtState keeps the buffers, cached triangles and capacities.
 */
#include "engine/renderer/path_tracer/pt_geometry.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "base/stop.hpp"
#include "engine/core/switches.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/path_tracer/layered_pbr_pt_resources.hpp"

namespace alder {

namespace {

using Uv1 = std::array<float, 2>;

// Rounds a size up so that buffers grow in doublings: 9600 becomes 16384. Zero gives 1, and
// anything above 2^63 is held at 2^63, since bit_ceil has no representable result there.
uint64_t next_pow2(uint64_t v) {
    if (v <= 1) return 1;
    if (v > (uint64_t(1) << 63)) return uint64_t(1) << 63;
    return std::bit_ceil(v);
}

bool matrix_finite(const Mat4f& m) {
    for (float v : m)
        if (!std::isfinite(v)) return false;
    return true;
}

// Where a mesh lies in the megabuffers. An index_count of 0 means it has no traced geometry. The
// indices are copied unchanged and so stay relative to vertex_base.
struct Window {
    uint32_t vertex_base = 0;
    uint32_t index_base = 0;
    uint32_t index_count = 0;
};

// Both pointers are borrowed, from the request list and the model table, so those must outlive the
// accepted list. The bases are reserved in acceptance order, and build_skinned_records has to
// append in that same order.
struct AcceptedRequest {
    const PtSkinRequest* request = nullptr;
    const ModelPrimitive* primitive = nullptr;
    uint32_t vertex_base = 0;
    uint32_t index_base = 0;
};

// One rebuild's CPU side: the megabuffer contents, the records and the layered tables.
struct TableBuild {
    TableBuild(Renderer& renderer, Scene& scene, PtState& state, const ModelPrimitiveMap* model_table)
        : r(renderer), s(scene), pt(state), models(model_table) {}
    Renderer& r;
    Scene& s;
    PtState& pt;
    const ModelPrimitiveMap* models;
    // Set only when path tracing is on and the device has hardware ray queries. Otherwise static
    // nodes get a record but no megabuffer window, and skinned meshes start at vertex 0.
    bool traced = false;
    uint32_t texture_count = 0;
    bool transparent_gi = false;
    // Largest byte size for one megabuffer. With tracing on it is also held to the storage binding
    // limit, so it can drop from one rebuild to the next.
    uint64_t limit = 0;
    // Vertices between two offsets at which a storage binding may start, from pt_vertex_unit.
    uint32_t unit = 1;
    uint64_t binding_limit = 0;
    std::vector<Vertex3D> vertices;
    std::vector<uint32_t> indices;
    // Absent until an instance needs secondary UVs. From then on it runs parallel to vertices, one
    // pair per vertex.
    std::optional<std::vector<Uv1>> uv1;
    std::vector<InstanceGiData> records;
    PtLayeredTables layered;
    double albedo_sum[3] = {0, 0, 0};
    uint32_t albedo_count = 0;
};

// Keeps uv1 the same length as the vertex list. The first instance that needs it back-fills zeros
// for the vertices before it: base 500 with 20 vertices gives 500 zero pairs, then 20 more. Call
// it once for each mesh appended, after its vertices and with the base they were appended at, or
// later pairs shift.
void uv1_append(TableBuild& b, uint32_t vertex_base, size_t count, bool needs, const std::optional<std::vector<Uv1>>* src) {
    if (!b.uv1 && needs) b.uv1.emplace(vertex_base, Uv1{0.0f, 0.0f});
    if (!b.uv1) return;
    if (!needs) {
        b.uv1->insert(b.uv1->end(), count, Uv1{0.0f, 0.0f});
        return;
    }
    if (!src || !*src) stop("an instance that samples the secondary UVs carries them");
    const std::vector<Uv1>& list = **src;
    // A list shorter than the mesh is padded with zeros and a longer one is cut, so exactly count
    // pairs are added.
    const size_t n = std::min(count, list.size());
    b.uv1->insert(b.uv1->end(), list.begin(), list.begin() + ptrdiff_t(n));
    b.uv1->insert(b.uv1->end(), count - n, Uv1{0.0f, 0.0f});
}

// Picks the nodes that get their own ray mask in the TLAS. Full metalness leaves no transmitted
// share, so a node with metallic 1 is not masked even if it is transmissive.
bool node_transmission_masked(const SceneNode& n, bool transparent_gi) {
    if (!transparent_gi || !node_transmissive(n)) return false;
    const float m = 1.0f - std::clamp(n.metallic, 0.0f, 1.0f);
    return finite_positive(m);
}

// Steps 2.1-2.6: one record per listed node.
void build_static_records(TableBuild& b, const std::vector<double>& handles) {
    // Nodes that share a mesh share one window, so its vertices and indices enter the megabuffers
    // once. An empty window is remembered too, which spares later nodes the same lookup.
    std::unordered_map<const Mesh*, Window> shared;
    for (double h : handles) {
        SceneNode* np = scene_node(b.s, h);
        if (!np) stop("a listed ray-scene node still resolves");
        const SceneNode& n = *np;
        InstanceGiData g{};
        std::memcpy(g.albedo, n.gi_tint, 12);
        // An equal-weight mean of the three channels: emissive (1, 0, 0.5) gives 0.5.
        g.emissive_luma = (n.emissive[0] + n.emissive[1] + n.emissive[2]) * 0.33333334f;
        std::memcpy(g.normal_ws, n.mean_normal, 12);
        g.double_sided = n.double_sided ? 1.0f : 0.0f;
        // w stays 0 until a capture fills the cards.
        if (n.gi_slot_assigned) {
            g.card_slot[0] = float(n.gi_slot);
            g.card_slot[3] = n.gi_card_captured ? 1.0f : 0.0f;
        }

        Window w{};
        bool appended = false;
        if (b.traced) {
            const auto it = n.shared_mesh ? shared.find(n.shared_mesh.get()) : shared.end();
            if (it != shared.end()) {
                w = it->second;
            } else {
                const std::vector<Vertex3D>& v = node_vertices(n);
                // The reference may point at the cache slot that all nodes without a shared key
                // use, so it has to be consumed before pt_node_triangles is called for another
                // node.
                const std::vector<uint32_t>& ix = pt_node_triangles(b.pt, n).indices;
                // A mesh without vertices or traceable triangles keeps the zero window and adds
                // nothing.
                if (!v.empty() && !ix.empty()) {
                    w = {uint32_t(b.vertices.size()), uint32_t(b.indices.size()), uint32_t(ix.size())};
                    b.vertices.insert(b.vertices.end(), v.begin(), v.end());
                    b.indices.insert(b.indices.end(), ix.begin(), ix.end());
                    appended = true;
                }
                if (n.shared_mesh) shared.emplace(n.shared_mesh.get(), w);
            }
        }
        const Mat4f world = node_model(n);
        const std::array<float, 6> t = transmission_gi_factors(n.transmission, n.metallic, n.opacity, n.alpha_mode, world,
                                                               b.transparent_gi);
        for (int a = 0; a < 3; ++a) {
            g.card_aabb_min[a] = n.local_bounds_min[a];
            g.card_aabb_max[a] = n.local_bounds_max[a];
        }
        // Bounds whose maximum x lies below their minimum x count as unset, and the local bounds
        // stand in for them.
        const bool world_valid = n.world_bounds_max[0] >= n.world_bounds_min[0];
        for (int a = 0; a < 3; ++a) {
            g.world_aabb_min[a] = world_valid ? n.world_bounds_min[a] : n.local_bounds_min[a];
            g.world_aabb_max[a] = world_valid ? n.world_bounds_max[a] : n.local_bounds_max[a];
        }
        // The six transmission factors ride in spare components: the tint in the first three
        // bounds' w, the opacity in the fourth, the weight and Fresnel term in mat_params.
        g.card_aabb_min[3] = t[0];
        g.card_aabb_max[3] = t[1];
        g.world_aabb_min[3] = t[2];
        g.world_aabb_max[3] = t[3];
        g.geo[0] = w.vertex_base;
        g.geo[1] = w.index_base;
        g.geo[2] = w.index_count;
        // Texture indices of 256 and above are replaced by 0.
        g.geo[3] = n.textures[0] < 256 ? n.textures[0] : 0u;
        g.mat_params[0] = n.roughness;
        g.mat_params[1] = n.metallic;
        g.mat_params[2] = t[4];
        g.mat_params[3] = t[5];
        // Only nodes without a transmission weight count towards the scene's mean albedo.
        if (!(t[4] > 0.0f)) {
            for (int a = 0; a < 3; ++a) b.albedo_sum[a] += n.gi_tint[a];
            b.albedo_count = saturating_inc(b.albedo_count);
        }
        if (b.traced) {
            // Called for each traced node, also when its mesh was already appended, because the
            // layered tables hold one record per instance. records.size() is this node's index
            // only because its record is pushed further down.
            const bool has_uv1 = b.r.bindless_textures && w.index_count != 0 && node_uv1(n).has_value();
            const bool needs = push_layered_records(b.layered, uint32_t(b.records.size()), n.layered, b.texture_count,
                                                    has_uv1);
            if (appended) uv1_append(b, w.vertex_base, node_vertices(n).size(), needs, &node_uv1(n));
        }
        b.records.push_back(g);
    }
}

// Step 5: the requests that fit, with their windows.
std::vector<AcceptedRequest> accept_skin_requests(TableBuild& b, const std::vector<PtSkinRequest>& requests,
                                                  size_t static_count) {
    std::vector<AcceptedRequest> out;
    // Running totals stand for the megabuffers as they will be after the accepted meshes are
    // appended; nothing is copied yet.
    uint64_t vc = b.vertices.size(), ic = b.indices.size();
    uint32_t rejected = 0;
    for (const PtSkinRequest& q : requests) {
        // A request whose model, primitive or CPU geometry cannot be found is skipped without
        // counting as rejected.
        if (!b.models || b.models->empty()) continue;
        const auto it = b.models->find(q.model_key);
        if (it == b.models->end() || !it->second || q.primitive_index >= it->second->size()) continue;
        const ModelPrimitive& p = (*it->second)[size_t(q.primitive_index)];
        if (!p.cpu_vertices || !p.cpu_indices || p.cpu_vertices->empty() || p.cpu_indices->empty()) continue;
        const uint64_t nv = p.cpu_vertices->size(), ni = p.cpu_indices->size();
        // Bases and counts must fit 32 bits, both buffers must stay within the limit, and the last
        // test is the size pt_skin_binding will ask for, including the vertices skipped at its
        // start. With unit 8, vc 21 and nv 10 that is (5 + 10) * 96 = 1440 bytes.
        const bool fits = vc + nv <= 0xFFFFFFFFull && ic + ni <= 0xFFFFFFFFull && (vc + nv) * 96 <= b.limit &&
                          (ic + ni) * 4 <= b.limit && ((vc % b.unit) + nv) * 96 <= b.binding_limit;
        // Later requests are still tried, since a smaller mesh may fit where this one did not. The
        // instance cap below ends the loop instead, as no further request could pass it.
        if (!fits) {
            rejected = saturating_inc(rejected);
            continue;
        }
        if (static_count + out.size() >= kPtMaxInstances) {
            if (!b.pt.cap_said)
                std::fprintf(stderr, "alder: ray scene capped at %u instances (24-bit instance index); said once\n",
                             kPtMaxInstances);
            b.pt.cap_said = true;
            break;
        }
        out.push_back({&q, &p, uint32_t(vc), uint32_t(ic)});
        vc += nv;
        ic += ni;
    }
    if (rejected && !b.pt.full_said) {
        b.pt.full_said = true;
        std::fprintf(stderr,
                     "alder: ray scene full: %u skinned mesh(es) this frame do not fit the %llu MiB traced-geometry "
                     "buffer and are left out of ray-traced lighting (they are still drawn); said once\n",
                     rejected, static_cast<unsigned long long>(b.limit / 1048576));
    }
    return out;
}

// Step 6.
void build_skinned_records(TableBuild& b, const std::vector<AcceptedRequest>& accepted, bool reused) {
    for (const AcceptedRequest& a : accepted) {
        const ModelPrimitive& p = *a.primitive;
        const std::vector<Vertex3D>& v = *p.cpu_vertices;
        const std::vector<uint32_t>& ix = *p.cpu_indices;
        if (!reused) {
            b.vertices.insert(b.vertices.end(), v.begin(), v.end());
            b.indices.insert(b.indices.end(), ix.begin(), ix.end());
        }
        const bool has_uv1 = b.r.bindless_textures && p.cpu_uv1 != nullptr;
        const bool needs = push_layered_records(b.layered, uint32_t(b.records.size()), p.layered, b.texture_count, has_uv1);
        if (!reused) {
            std::optional<std::vector<Uv1>> src;
            if (p.cpu_uv1) src = *p.cpu_uv1;
            uv1_append(b, a.vertex_base, v.size(), needs, &src);
        }
        // A skinned record has white albedo, an upward normal, no card slot and zero transmission.
        // Its world bounds come from the request, because the primitive only knows its local ones.
        InstanceGiData g{};
        g.albedo[0] = g.albedo[1] = g.albedo[2] = 1.0f;
        g.normal_ws[1] = 1.0f;
        g.double_sided = p.double_sided ? 1.0f : 0.0f;
        for (int k = 0; k < 3; ++k) {
            g.card_aabb_min[k] = p.local_min[k];
            g.card_aabb_max[k] = p.local_max[k];
            g.world_aabb_min[k] = a.request->world_min[k];
            g.world_aabb_max[k] = a.request->world_max[k];
        }
        g.geo[0] = a.vertex_base;
        g.geo[1] = a.index_base;
        g.geo[2] = uint32_t(ix.size());
        g.geo[3] = p.base_texture < 256 ? p.base_texture : 0u;
        g.mat_params[0] = p.roughness;
        g.mat_params[1] = p.metalness;
        b.records.push_back(g);
        PtInstance inst;
        inst.model = a.request->model;
        inst.model_key = a.request->model_key;
        inst.primitive_index = a.request->primitive_index;
        inst.vertex_base = a.vertex_base;
        inst.vertex_count = uint32_t(v.size());
        inst.index_base = a.index_base;
        inst.index_count = uint32_t(ix.size());
        inst.joint_offset = a.request->joint_offset;
        b.pt.instances.push_back(inst);
    }
}

// The bind group holds on to the buffers it was made with, so it is dropped whenever one of them
// is replaced.
void drop_traced_bind_groups(PtState& pt) { pt.pt_bg = {}; }

// Cuts the tables back to the static nodes, so that records and instances agree again, and clears
// accepted_skins so that the next rebuild cannot take its geometry as already uploaded. With
// pt_mode at 0 the next rebuild is untraced.
void disable_path_tracing(TableBuild& b, size_t static_count) {
    b.pt.accepted_skins.clear();
    std::fprintf(stderr, "[alder] path tracing disabled: scene geometry exceeds the device buffer limit\n");
    b.r.pt_mode = 0;
    b.records.resize(static_count);
    b.pt.instances.clear();
}

// Step 8: megabuffers sized, made and written, or path tracing off when they cannot fit.
void fit_traced_geometry(TableBuild& b, size_t static_count, std::vector<PtAcceptedSkin> accepted) {
    // At least 16 bytes, so an empty scene still gets buffers that can be bound.
    const uint64_t vb = std::max<uint64_t>(16, uint64_t(b.vertices.size()) * 96);
    const uint64_t ib = std::max<uint64_t>(16, uint64_t(b.indices.size()) * 4);
    if (vb > b.limit || uint64_t(b.indices.size()) * 4 > b.limit) {
        disable_path_tracing(b, static_count);
        return;
    }
    // Copy-source too: trace dumps and tests read the ray scene back.
    gpu::BufferUsage usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst | gpu::BufferUsage::CopySrc;
    // Skinned bottom-level structures are built straight from the megabuffers, which needs this
    // usage.
    if (b.r.hardware_ray_query) usage = usage | gpu::BufferUsage::BlasInput;
    bool remade = false;
    // Also replaces a buffer larger than the limit, which can happen when tracing is switched on
    // and the limit falls. The new size is the next power of two, capped at the limit, so small
    // growth does not reallocate each time.
    const auto ensure = [&](gpu::Buffer& buf, uint64_t need, const char* label) {
        if (buf && buf.size() >= need && buf.size() <= b.limit) return;
        buf = b.r.device.create_buffer({.label = label, .size = std::min(next_pow2(need), b.limit), .usage = usage});
        remade = true;
    };
    ensure(b.pt.geo_vertices, vb, "pt_geo_vertices");
    ensure(b.pt.geo_indices, ib, "pt_geo_indices");
    if (remade) drop_traced_bind_groups(b.pt);
    if (!b.vertices.empty()) b.r.queue.write_buffer(b.pt.geo_vertices, 0, b.vertices.data(), b.vertices.size() * 96);
    if (!b.indices.empty()) b.r.queue.write_buffer(b.pt.geo_indices, 0, b.indices.data(), b.indices.size() * 4);
    if (b.uv1) {
        const uint64_t need = std::max<uint64_t>(8, uint64_t(b.uv1->size()) * 8);
        if (need > b.limit) {
            disable_path_tracing(b, static_count);
            return;
        }
        if (!b.pt.uv1_vertices || b.pt.uv1_vertices.size() < need) {
            b.pt.uv1_vertices = b.r.device.create_buffer({.label = "pt_layered_uv1_vertices",
                                                          .size = std::min(next_pow2(need), b.limit),
                                                          .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst});
            // Cached group-2 bind groups bind the old buffer.
            b.pt.layered_bind_groups.assign(b.pt.layered_bind_groups.size(), gpu::BindGroup{});
        }
        if (!b.uv1->empty()) b.r.queue.write_buffer(b.pt.uv1_vertices, 0, b.uv1->data(), b.uv1->size() * 8);
    }
    // Remembered only for untraced rebuilds, the ones that may reuse the geometry. Traced rebuilds
    // leave the list empty, since their static meshes precede the skinned ones in the buffers.
    b.pt.accepted_skins = b.traced ? std::vector<PtAcceptedSkin>{} : std::move(accepted);
}

// Grows to a power of two and never shrinks: capacity 64 with a need of 70 becomes 128. The
// uploaded count returns to 0 because the new buffer has no old records to erase.
void size_instance_buffer(Renderer& r, PtState& pt, uint64_t need) {
    const uint64_t wanted = next_pow2(std::max<uint64_t>({64, pt.instance_capacity, need}));
    if (pt.instance_buffer && need <= pt.instance_capacity) return;
    pt.instance_buffer = r.device.create_buffer({.label = "tlas_instance_data",
                                                 .size = wanted * sizeof(InstanceGiData),
                                                 .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst |
                                                          gpu::BufferUsage::CopySrc});
    pt.instance_capacity = uint32_t(std::min<uint64_t>(wanted, 0xFFFFFFFFu));
    pt.instance_uploaded = 0;
    drop_traced_bind_groups(pt);
}

void upload_instance_records(Renderer& r, PtState& pt, const std::vector<InstanceGiData>& records) {
    if (!pt.instance_buffer) stop("the GI instance buffer exists at upload");
    const size_t n = records.size();
    if (n) r.queue.write_buffer(pt.instance_buffer, 0, records.data(), n * sizeof(InstanceGiData));
    // Blanks the records left from a longer upload, so nothing stale stays behind the current
    // ones: after 10 records, an upload of 7 zeroes 3.
    if (pt.instance_uploaded > n) {
        const std::vector<uint8_t> zeros((pt.instance_uploaded - n) * sizeof(InstanceGiData), 0);
        r.queue.write_buffer(pt.instance_buffer, n * sizeof(InstanceGiData), zeros.data(), zeros.size());
    }
    pt.instance_uploaded = uint32_t(std::min<size_t>(n, 0xFFFFFFFFu));
}

void write_geo_debug(const std::vector<InstanceGiData>& records, size_t vertices, size_t indices) {
    size_t with_window = 0;
    for (const InstanceGiData& g : records) with_window += g.geo[2] != 0;
    std::FILE* f = std::fopen("pt_geo_debug.txt", "w");
    if (!f) return;
    std::fprintf(f, "instances=%zu with_geo_window=%zu megabuffer_verts=%zu megabuffer_indices=%zu\n", records.size(),
                 with_window, vertices, indices);
    std::fclose(f);
}

// Writes one row per static instance, in record order, to the path in the environment variable. An
// existing file is left alone, so repeated rebuilds do not overwrite the first dump.
void write_provenance_csv(Scene& s, const std::vector<double>& handles) {
    const char* env = std::getenv("ALDER_SSGI_PROVENANCE_CSV");
    if (!env || !*env) return;
    const std::filesystem::path path(env);
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(path, ec)) return;
    std::string text =
        "instance_id,one_based_source,node_handle,card_first_slot,texture_idx,double_sided,albedo_r,albedo_g,albedo_b,"
        "emissive_r,emissive_g,emissive_b,world_min_x,world_min_y,world_min_z,world_max_x,world_max_y,world_max_z\n";
    for (size_t i = 0; i < handles.size(); ++i) {
        const SceneNode* n = scene_node(s, handles[i]);
        if (!n) stop("a listed ray-scene node still resolves");
        text += std::to_string(i) + "," + std::to_string(i + 1) + "," + pt_float_text(handles[i]) + ",";
        text += n->gi_slot_assigned ? std::to_string(n->gi_slot) : std::string("none");
        text += "," + std::to_string(n->textures[0]) + "," + (n->double_sided ? "true" : "false");
        for (float v : n->base_color) text += "," + pt_float_text(v);
        for (float v : n->emissive) text += "," + pt_float_text(v);
        for (float v : n->world_bounds_min) text += "," + pt_float_text(v);
        for (float v : n->world_bounds_max) text += "," + pt_float_text(v);
        text += "\n";
    }
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), std::streamsize(text.size()));
    if (out) out.close();
    if (out) {
        std::fprintf(stderr, "alder: SSGI provenance CSV -> '%s'\n", env);
    } else {
        std::fprintf(stderr, "alder: SSGI provenance CSV write failed: %s\n", std::strerror(errno));
    }
}

// Steps of the instance tables in their order; returns the static instance handles.
std::vector<double> build_instance_tables(Renderer& r, Scene& s, PtState& pt, const ModelPrimitiveMap* models,
                                          const std::vector<GeometryKey>& batch) {
    // The order below matters: the instance buffer is sized before any record is made, static
    // meshes are appended before skinned windows are reserved, and the upload waits until
    // fit_traced_geometry has had its chance to drop the skinned records.
    const gpu::Limits limits = r.device.limits();
    TableBuild b{r, s, pt, models};
    b.traced = r.pt_mode != 0 && r.hardware_ray_query;
    b.texture_count = b.traced && r.bindless_textures ? uint32_t(r.texture_store.textures.size()) : 0u;
    b.transparent_gi = s.imported_refraction && s.has_transmissive_nodes && transparent_gi_override();
    b.limit = b.traced ? std::min(limits.max_storage_buffer_binding_size, limits.max_buffer_size) : limits.max_buffer_size;
    b.unit = pt_vertex_unit(limits.min_storage_buffer_offset_alignment);
    b.binding_limit = limits.max_storage_buffer_binding_size;

    std::vector<double> handles = collect_ray_scene_instances(s, r.hardware_ray_query, batch);
    if (r.hardware_ray_query)  // a node without one traceable triangle has nothing to build
        std::erase_if(handles, [&](double h) { return pt_node_triangles(pt, *scene_node(s, h)).indices.empty(); });
    // The cap applies to static nodes first, so at the limit no skinned mesh is accepted.
    if (handles.size() > kPtMaxInstances) {
        handles.resize(kPtMaxInstances);
        if (!pt.cap_said)
            std::fprintf(stderr, "alder: ray scene capped at %u instances (24-bit instance index); said once\n",
                         kPtMaxInstances);
        pt.cap_said = true;
    }
    // Requests last for one rebuild and have to be queued again for the next. The clear makes sure
    // that the moved-from list is empty.
    const std::vector<PtSkinRequest> requests = std::move(pt.skin_requests);
    pt.skin_requests.clear();
    pt.instances.clear();
    // Sized for all requests, though some may be refused later, so the records cannot outgrow the
    // buffer.
    size_instance_buffer(r, pt, uint64_t(handles.size()) + requests.size());
    build_static_records(b, handles);
    const size_t static_count = b.records.size();

    const std::vector<AcceptedRequest> accepted = accept_skin_requests(b, requests, static_count);
    std::vector<PtAcceptedSkin> entries;
    for (const AcceptedRequest& a : accepted)
        entries.push_back({a.request->model_key, a.request->primitive_index, a.primitive->cpu_vertices.get(),
                           uint32_t(a.primitive->cpu_vertices->size()), uint32_t(a.primitive->cpu_indices->size())});
    // The same skins in the same order, with no static meshes before them, get the same windows,
    // so the copy and upload can be skipped. The skinning pass reads the model's own vertex
    // buffer, not the megabuffer, and so does not depend on a fresh copy.
    const bool reused = !b.traced && !entries.empty() && entries == pt.accepted_skins && pt.geo_vertices &&
                        pt.geo_indices;
    build_skinned_records(b, accepted, reused);
    if ((!requests.empty() || b.traced) && !reused) fit_traced_geometry(b, static_count, std::move(entries));

    store_layered_tables(pt, b.layered);
    // With no node to average, the previous scene albedo stays.
    if (b.albedo_count != 0) {
        const double k = 1.0 / double(b.albedo_count);
        for (int a = 0; a < 3; ++a) pt.scene_albedo[size_t(a)] = float(b.albedo_sum[a] * k);
    }
    if (r.pt_debug_view > 0.0f) write_geo_debug(b.records, b.vertices.size(), b.indices.size());
    upload_instance_records(r, pt, b.records);
    pt.instance_count = uint32_t(b.records.size());
    pt.static_count = uint32_t(static_count);
    pt.instance_handles = handles;
    return handles;
}

// Marks the shared geometry and each occupied node that uses it. From then on
// collect_ray_scene_instances lists those nodes without needing their key in the batch.
void flag_blas_built(Scene& s, const std::vector<GeometryKey>& keys) {
    for (const GeometryKey& k : keys) {
        const auto it = s.shared_geometry.find(k);
        if (it != s.shared_geometry.end()) it->second.blas_built = 1;
    }
    for (size_t slot = 0; slot < s.nodes.size(); ++slot) {
        SceneNode& n = s.nodes[slot];
        if (!node_occupied(n)) continue;
        scene_check_slot(s, slot);
        if (n.shared_key_valid && std::find(keys.begin(), keys.end(), n.shared_key) != keys.end()) n.blas_built = 1;
    }
}

// Steps 6-8 of the rebuild: TLAS capacity and instances, and one build with the due BLAS.
void build_acceleration_structures(Renderer& r, Scene& s, PtState& pt, gpu::CommandEncoder& encoder,
                                   const std::vector<double>& handles, const std::vector<double>& batch) {
    const bool transparent_gi = s.imported_refraction && s.has_transmissive_nodes && transparent_gi_override();
    // Capacity follows the instance buffer, with a minimum of 64, so both grow together and the
    // structure is not remade for each added instance.
    if (!pt.tlas || pt.tlas_capacity < pt.instance_count) {
        const uint32_t capacity = std::max<uint32_t>(64, pt.instance_capacity);
        pt.tlas = r.device.create_tlas(
            {.label = "alder_tlas", .max_instances = capacity, .flags = gpu::AccelerationStructureFlags::PreferFastTrace});
        pt.tlas_capacity = capacity;
        pt.pt_bg = {};
    }
    // The package covers the whole capacity, and slots past the last instance stay empty.
    gpu::TlasPackage package{pt.tlas, std::vector<std::optional<gpu::TlasInstance>>(pt.tlas_capacity)};
    for (size_t i = 0; i < handles.size() && i < package.instances.size(); ++i) {
        const SceneNode* n = scene_node(s, handles[i]);
        if (!n || !n->blas) stop("a static ray-scene instance has its node BLAS");
        gpu::TlasInstance inst{.blas = n->blas, .custom_index = uint32_t(i)};
        const Mat4f world = node_model(*n);
        if (matrix_finite(world)) {
            inst.transform = pt_tlas_transform(world);
            // A ray hits an instance only if their masks share a bit, so rays that leave out bit
            // value 2 pass through the transmissive nodes, while the others answer to any nonzero
            // 8-bit mask.
            inst.mask = node_transmission_masked(*n, transparent_gi) ? 2 : 0xFF;
        } else {
            inst.mask = 0;  // a NaN transform would poison the tree's bounds
        }
        package.instances[i] = inst;
    }
    // Skinned instances follow the static ones, as their records do. No transform is set, since
    // the model matrix is handed to the skinning pass.
    for (size_t j = 0; j < pt.instances.size() && j < pt.dynamic_blas.size(); ++j) {
        const size_t slot = handles.size() + j;
        if (slot >= package.instances.size()) break;
        package.instances[slot] = gpu::TlasInstance{.blas = pt.dynamic_blas[j].blas, .custom_index = uint32_t(slot)};
    }

    std::vector<gpu::BlasBuildEntry> entries;
    for (double h : batch) {
        const SceneNode* n = scene_node(s, h);
        if (!n) stop("validated BLAS build handle disappeared");
        if (!n->blas) stop("validated BLAS missing");
        if (!n->vertex_buffer) stop("validated BLAS vertex buffer missing");
        if (!n->index_buffer) stop("validated BLAS index buffer missing");
        PtCleanIndices& clean = pt_node_triangles(pt, *n);
        // Only the index list changes when triangles are dropped, so the vertex buffer is used as
        // it is. The cleaned buffer stays in the cache, and nodes with the same shared key find it
        // there.
        if (clean.removed && !clean.buffer && !clean.indices.empty()) {
            clean.buffer = r.device.create_buffer({.label = "pt_blas_indices",
                                                   .size = clean.indices.size() * 4,
                                                   .usage = gpu::BufferUsage::BlasInput | gpu::BufferUsage::CopyDst});
            r.queue.write_buffer(clean.buffer, 0, clean.indices.data(), clean.indices.size() * 4);
        }
        if (clean.indices.empty()) continue;  // nothing traceable: the BLAS stays empty
        gpu::BlasTriangleGeometry geo{.size = {.vertex_format = gpu::VertexFormat::Float32x3,
                                               .vertex_count = n->vertex_count,
                                               .index_format = gpu::IndexFormat::Uint32,
                                               .index_count = uint32_t(clean.indices.size())},
                                      .vertex_buffer = n->vertex_buffer,
                                      .first_vertex = 0,
                                      .vertex_stride = 96,
                                      .index_buffer = clean.removed ? clean.buffer : n->index_buffer,
                                      .first_index = 0};
        entries.push_back({n->blas, {geo}});
        pt.blas_builds_recorded = saturating_inc(pt.blas_builds_recorded);
    }
    for (size_t j = 0; j < pt.instances.size() && j < pt.dynamic_blas.size(); ++j) {
        if (!pt.geo_vertices || !pt.geo_indices) stop("the geometry megabuffers exist for skinned BLAS builds");
        const PtInstance& inst = pt.instances[j];
        gpu::BlasTriangleGeometry geo{.size = {.vertex_format = gpu::VertexFormat::Float32x3,
                                               .vertex_count = inst.vertex_count,
                                               .index_format = gpu::IndexFormat::Uint32,
                                               .index_count = inst.index_count},
                                      .vertex_buffer = pt.geo_vertices,
                                      .first_vertex = inst.vertex_base,
                                      .vertex_stride = 96,
                                      .index_buffer = pt.geo_indices,
                                      .first_index = inst.index_base};
        entries.push_back({pt.dynamic_blas[j].blas, {geo}});
    }
    // Both levels go into one call, so the TLAS can refer to structures that are built in the same
    // step.
    encoder.build_acceleration_structures(entries, {&package, 1});
}

}  // namespace

// Returns tint r, g, b, opacity, weight and Fresnel factor. Opaque cases, among them full
// metalness and a transmission of 0, give the neutral set with weight 0, which callers read as not
// transmissive.
std::array<float, 6> transmission_gi_factors(const TransmissionInputs& t, float metalness, float opacity,
                                             uint8_t alpha_mode, const Mat4f& world, bool transparent_gi) {
    const std::array<float, 6> none{1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f};
    if (!transparent_gi || !(t.enabled & 1) || !finite_positive(t.transmission_factor)) return none;
    const float m = 1.0f - std::clamp(metalness, 0.0f, 1.0f);
    if (!finite_positive(m)) return none;
    // Metal blocks transmission in proportion: transmission 0.8 at metalness 0.25 gives 0.6. The
    // product of two small positive numbers can still underflow to 0, hence the test that follows.
    const float weight = std::min(1.0f, t.transmission_factor) * m;
    if (!(weight > 0.0f)) return none;
    float ior;
    // A non-finite index of refraction falls back to 1.5, and values between 0 and 1 are raised to
    // 1. Exactly 0 becomes a huge index, which takes the transmitted share close to 0.
    if (!std::isfinite(t.ior))
        ior = 1.5f;
    else if (t.ior == 0.0f)
        ior = 1000000.0f;
    else
        ior = std::max(1.0f, t.ior);
    // Reflectance at normal incidence is q squared, so this keeps the rest: an index of 1.5 gives
    // q = 0.2 and a factor of 0.96.
    const float q = (ior - 1.0f) / (ior + 1.0f);
    const float fresnel = 1.0f - q * q;
    float scale;
    if (t.thickness_scale == 0.0f)
        scale = 0.0f;
    else if (finite_positive(t.thickness_scale))
        scale = t.thickness_scale;
    else
        scale = 1.0f;
    // Thickness is given in object space, so it is scaled by the mean length of the three basis
    // columns. Scales of 1, 2 and 3 count as 2.
    float column_sum = 0.0f;
    for (int c = 0; c < 3; ++c) {
        const float x = world[size_t(c * 4)], y = world[size_t(c * 4 + 1)], z = world[size_t(c * 4 + 2)];
        column_sum += std::sqrt(x * x + y * y + z * z);
    }
    const float object_scale = column_sum / 3.0f;
    std::array<float, 6> out{1.0f, 1.0f, 1.0f, 1.0f, weight, fresnel};
    const float thickness = std::max(0.0f, t.thickness_factor) * scale * object_scale;
    // Beer-Lambert absorption: a channel of 0.5 over twice the attenuation distance leaves 0.25.
    // The colour is kept between 1e-6 and 1. Without a positive finite distance or any thickness
    // the tint stays 1.
    if (finite_positive(t.attenuation_distance) && thickness > 0.0f) {
        for (int c = 0; c < 3; ++c)
            out[size_t(c)] =
                std::pow(std::min(1.0f, std::max(1e-6f, t.attenuation_color[c])), thickness / t.attenuation_distance);
    }
    out[3] = alpha_mode == 2 ? std::clamp(opacity, 0.0f, 1.0f) : 1.0f;
    return out;
}

// Turns a column-major 4x4 matrix into three rows of four and drops the last row. The translation
// in m[12], m[13] and m[14] lands in t[3], t[7] and t[11].
std::array<float, 12> pt_tlas_transform(const Mat4f& m) {
    std::array<float, 12> t{};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 4; ++col) t[size_t(row * 4 + col)] = m[size_t(col * 4 + row)];
    return t;
}

// The smallest number of 96-byte vertices whose size is a multiple of the alignment: for 256 the
// common multiple is 768, so 8. An alignment of 0 counts as 1.
uint32_t pt_vertex_unit(uint32_t storage_offset_alignment) {
    const uint64_t a = std::max<uint32_t>(1, storage_offset_alignment);
    return uint32_t(std::lcm<uint64_t>(96, a) / 96);
}

// Keeps the order of the triangles that survive and drops those with an index out of range, a
// non-finite position or no area. One or two indices left over at the end also set removed, so
// false means the output equals the input.
std::vector<uint32_t> pt_clean_triangles(const std::vector<Vertex3D>& v, const std::vector<uint32_t>& ix,
                                         bool& removed) {
    std::vector<uint32_t> out;
    out.reserve(ix.size());
    removed = false;
    for (size_t t = 0; t + 3 <= ix.size(); t += 3) {
        double p[3][3];
        bool ok = true;
        for (int k = 0; k < 3 && ok; ++k) {
            const uint32_t i = ix[t + size_t(k)];
            if (i >= v.size()) {
                ok = false;
                break;
            }
            for (int a = 0; a < 3; ++a) {
                p[k][a] = v[i].position[a];
                if (!std::isfinite(p[k][a])) ok = false;
            }
        }
        if (ok) {
            const double a[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
            const double c[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
            // The cross product is computed in double, so tiny float edges do not underflow to 0.
            // Only an exactly zero product drops the triangle.
            const double n[3] = {a[1] * c[2] - a[2] * c[1], a[2] * c[0] - a[0] * c[2], a[0] * c[1] - a[1] * c[0]};
            ok = !(n[0] == 0 && n[1] == 0 && n[2] == 0);
        }
        if (ok) {
            out.insert(out.end(), ix.begin() + ptrdiff_t(t), ix.begin() + ptrdiff_t(t + 3));
        } else {
            removed = true;
        }
    }
    if (ix.size() % 3) removed = true;
    return out;
}

// Shared geometry is cleaned once and then read from the cache. Nodes without a valid key all use
// the default key's slot and are cleaned again on each call, so a reference returned for one of
// them holds its data only until the next such call.
PtCleanIndices& pt_node_triangles(PtState& pt, const SceneNode& n) {
    const GeometryKey key = n.shared_key_valid ? n.shared_key : GeometryKey{};
    auto it = pt.clean_indices.find(key);
    if (it == pt.clean_indices.end() || !n.shared_key_valid) {
        PtCleanIndices c;
        c.indices = pt_clean_triangles(node_vertices(n), node_indices(n), c.removed);
        it = pt.clean_indices.insert_or_assign(key, std::move(c)).first;
    }
    return it->second;
}

// Lists nodes in slot order. With ray queries a node needs a BLAS that is built already or is in
// this batch, since that one is built in the same step as the TLAS. Without them it needs a GI
// slot.
std::vector<double> collect_ray_scene_instances(const Scene& s, bool ray_query, const std::vector<GeometryKey>& batch) {
    std::vector<double> out;
    for (size_t slot = 0; slot < s.nodes.size(); ++slot) {
        const SceneNode& n = s.nodes[slot];
        if (!node_occupied(n) || !n.visible) continue;  // no probe ids yet: every node has probe id 0
        if (ray_query) {
            if (!n.blas) continue;
            const bool in_batch =
                n.shared_key_valid && std::find(batch.begin(), batch.end(), n.shared_key) != batch.end();
            if (!n.blas_built && !in_batch) continue;
        } else if (!n.gi_slot_assigned) {
            continue;
        }
        out.push_back(scene_node_handle(s, uint32_t(slot)));
    }
    return out;
}

// Writes the shortest plain decimal that reads back as the same value, independent of locale. The
// buffer has to be this large because fixed notation can take over 300 characters for a very large
// or very small double.
std::string pt_float_text(double v) {
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

// A separate overload, because widening first would print the float 0.1 as 0.10000000149011612.
std::string pt_float_text(float v) {
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

void rebuild_ray_scene(Renderer& r, Scene& s, gpu::CommandEncoder& encoder, const ModelPrimitiveMap* models) {
    PtState& pt = pt_state(r);
    // Nothing to do while the generation is the one last built and both queues are empty.
    if (s.generation == pt.geometry_generation && pt.skin_requests.empty() && s.blas_requests.empty()) return;

    const bool pending_before = !s.blas_requests.empty();
    std::vector<double> batch;
    std::vector<GeometryKey> keys;
    // Takes one request per call to spread the builds over frames: three queued requests need
    // three calls. A request whose node is gone or lacks a buffer is removed as well, so it cannot
    // block the queue.
    if (pending_before) {
        const double h = s.blas_requests.front();
        s.blas_requests.erase(s.blas_requests.begin());
        const SceneNode* n = scene_node(s, h);
        if (n && n->blas && n->vertex_buffer && n->index_buffer) {
            batch.push_back(h);
            if (n->shared_key_valid) keys.push_back(n->shared_key);
        }
    }
    const std::vector<double> handles = build_instance_tables(r, s, pt, models, keys);
    const bool pending_after = !s.blas_requests.empty();

    bool accel;
    // True only on the call that empties the request queue, which is when the provenance dump is
    // tried.
    if (pending_before && !pending_after) {
        write_provenance_csv(s, handles);
        accel = r.hardware_ray_query;
    } else if (pending_after) {
        accel = r.hardware_ray_query;
    } else {
        if (!r.hardware_ray_query) {
            accel = false;
        } else if (pt.instance_count == 0) {
            // Leaves geometry_generation as it was, so the early exit above does not swallow the
            // next attempt.
            return;  // nothing to trace: the next frame tries again
        } else {
            accel = true;
        }
    }
    if (accel) {
        // Skinning goes first because the structures are built from the positions it writes, and
        // because it creates the dynamic_blas entries they use.
        if (!pt.instances.empty()) pt_skin_instances(r, pt, encoder, models);
        build_acceleration_structures(r, s, pt, encoder, handles, batch);
        if (!keys.empty()) {
            flag_blas_built(s, keys);
            // Announces the newly built geometry to whatever compares the generation. The new
            // value is stored just below, so the change does not trigger another rebuild here.
            s.generation += 1;
        }
    }
    pt.geometry_generation = s.generation;
}

// The rebuild's early returns stay inside rebuild_ray_scene, so the profiler scope is closed on
// those paths too.
void accel_rebuild_run(Renderer& r, Scene& s, gpu::CommandEncoder& encoder, Profiler& profiler,
                       const ModelPrimitiveMap* models) {
    profiler_begin_scope(profiler, "accel_rebuild");
    rebuild_ray_scene(r, s, encoder, models);
    profiler_end_scope(profiler, "accel_rebuild");
}

}  // namespace alder
