/*
 * Puts one sphere into the demo scene, either as virtual geometry or as an ordinary node holding
 * the same cooked mesh's finest triangles, so the two ways of drawing can be compared. Setup gets
 * the cooked mesh first, then either decodes its leaves into the node or registers the archive and
 * a model that the node refers to by key. The report and stream functions only read the renderer's
 * virtual-geometry state and give a short answer when there is none. The watch gathers maxima
 * frame by frame, and the stream line prints them at the end.
 */
#include "scene_demo_vg.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/renderer/frame/scene_frame.hpp"
#include "engine/renderer/scene/building.hpp"
#include "engine/virtual_geometry/cook.hpp"
#include "engine/virtual_geometry/integration.hpp"

namespace alder::demo {

namespace {

// Given both to the node's model reference and to vg_register_model; the two must match for the
// node to find its mesh.
constexpr uint64_t kVgModelKey = 1;

// With from_file the archive is opened or the error goes back to the caller, with no fallback.
// Otherwise the archive is read whole, and a failed read is only printed before a smaller sphere
// is cooked.
VgExpected<VirtualCookedMesh, VirtualArchiveError> sphere_mesh(bool from_file) {
#ifdef ALDER_VG_SPHERE_ARCHIVE
    if (from_file) return virtual_open_archive_file(ALDER_VG_SPHERE_ARCHIVE);
#else
    if (from_file) return VirtualArchiveError{VirtualArchiveError::Kind::Invalid, "no cooked sphere was built"};
#endif
#ifdef ALDER_VG_SPHERE_ARCHIVE
    auto file = virtual_read_archive_file(ALDER_VG_SPHERE_ARCHIVE);
    if (file) return file;
    std::fprintf(stderr, "alder_scene_demo: %s: %s; cooking a smaller sphere\n", ALDER_VG_SPHERE_ARCHIVE,
                 file.error().message().c_str());
#endif
    const VirtualSourceMesh s = virtual_icosphere(6);
    VirtualCookInput in;
    in.positions = s.positions;
    in.normals = s.normals;
    in.indices = s.indices;
    return virtual_cook_mesh(in);
}

NodeMaterialInputs sphere_material() {
    NodeMaterialInputs m;
    // White: the global material record leaves the base colour to the tint, which is white for
    // virtual instances.
    m.base_color[0] = m.base_color[1] = m.base_color[2] = 1.0f;
    m.roughness = 0.45f;
    m.metallic = 0.0f;
    return m;
}

// The leaves' triangles (the full detail), decoded from the pages.
void leaf_triangles(const VirtualCookedMesh& mesh, std::vector<Vertex3D>& v, std::vector<uint32_t>& idx) {
    for (uint32_t c = 0; c < mesh.entries.size(); ++c) {
        const GpuVirtualClusterEntry& e = mesh.entries[c];
        // Coarser clusters cover the same surface again, so taking them too would draw it more
        // than once.
        if (e.relations[3] != 0) continue;
        const auto page = mesh.archive.page_bytes(mesh.archive.clusters[c].page);
        // A skipped cluster adds neither vertices nor indices, so the next base is still right.
        if (!page) continue;
        const uint32_t base = uint32_t(v.size());
        for (uint32_t k = 0; k < e.page_lod_counts[2]; ++k) {
            const VirtualVertex d = virtual_decode_cluster_vertex(*page, e, k);
            Vertex3D out{};
            for (int a = 0; a < 3; ++a) out.position[a] = d.position[a], out.normal[a] = d.normal[a];
            for (int a = 0; a < 4; ++a) out.color[a] = d.color[a], out.tangent[a] = d.tangent[a];
            out.uv[0] = d.uv0[0], out.uv[1] = d.uv0[1];
            v.push_back(out);
        }
        // Indices in a page count from the cluster's own first vertex, and base moves them into
        // the joint array: after a first cluster of 64 vertices, local index 2 of the second
        // becomes 66.
        for (uint32_t k = 0; k < e.page_lod_counts[3] * 3; ++k) idx.push_back(base + (*page)[e.payload[1] + k]);
    }
}

Mat4 sphere_transform() {
    Mat4 m = mat4_identity();
    m[0] = m[5] = m[10] = kVgSphereScale;
    m[12] = kVgSphereCentre[0], m[13] = kVgSphereCentre[1], m[14] = kVgSphereCentre[2];
    return m;
}

}  // namespace

// The order matters in virtual mode: enabling comes before registering the archive, whose id the
// model needs, and the material record is taken from a node that already has its material.
std::optional<std::string> demo_vg_setup(Renderer& r, Scene& scene, bool virtual_mode, DemoVg& out) {
    out.virtual_mode = virtual_mode;
    auto mesh = sphere_mesh(out.stream_from_file);
    if (!mesh) return "the virtual-geometry sphere: " + mesh.error().message();
    NodeFlags flags;
    flags.casts_shadow = 0;
    if (!virtual_mode) {
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        leaf_triangles(*mesh, v, i);
        out.node = scene_insert_node(scene, sphere_transform());
        scene_set_geometry(scene, out.node, std::move(v), std::move(i));
        scene_set_material(scene, out.node, sphere_material());
        scene_set_flags(scene, out.node, flags);
        return std::nullopt;
    }
    if (auto e = vg_enable(r)) return e->message();
    auto id = vg_register_archive(r, *mesh);
    if (!id) return id.error().message();
    out.mesh = *id;
    // A placeholder triangle gives the node its material; the node draws only as the virtual model.
    std::vector<Vertex3D> v(3);
    // Legs of 1e-4 keep the triangle tiny without making its area zero.
    v[1].position[0] = 1e-4f, v[2].position[1] = 1e-4f;
    for (Vertex3D& x : v) x.normal[2] = 1, x.color[0] = x.color[1] = x.color[2] = x.color[3] = 1;
    out.node = scene_insert_node(scene, sphere_transform());
    scene_set_geometry(scene, out.node, std::move(v), {0, 1, 2});
    scene_set_material(scene, out.node, sphere_material());
    scene_set_flags(scene, out.node, flags);
    scene_set_model_ref(scene, out.node, NodeModelRef{kVgModelKey, kVirtualNoSourceFilter});
    const auto slot = scene_handle_resolve(scene, out.node);
    // A handle that no longer resolves gives material record 0.
    const uint32_t material = slot ? renderer_material_record_from_node(r, scene.nodes[*slot]) : 0;
    if (auto e = vg_register_model(r, kVgModelKey, out.mesh, material)) return e->message();
    return std::nullopt;
}

std::string demo_vg_report(const Renderer& r) {
    if (!r.virtual_geometry) return "";
    const auto& h = r.virtual_geometry->integration.streaming.report.header;
    char line[200];
    // At most 116 characters: 66 of fixed text and five numbers of up to ten digits.
    std::snprintf(line, sizeof line, "VG clusters_wanted=%u requests=%u frustum_culled=%u hiz_culled=%u visited=%u", h[0],
                  h[1], h[4], h[5], h[8]);
    return line;
}

void demo_vg_zoom(OrbitCamera& camera, long frame, long frames) {
    const long n = frames > 0 ? frames : 120;
    // Dividing by n - 1 makes the last frame land on t = 1: frame 119 of 120 gives 119 / 119. A
    // path of one frame goes straight to the end, which avoids dividing by zero.
    const float t = n > 1 ? std::min(1.0f, float(frame) / float(n - 1)) : 1.0f;
    camera.target = {kVgSphereCentre[0], kVgSphereCentre[1], kVgSphereCentre[2]};
    // Each equal step of t scales the distance by the same factor: t = 0.5 gives about 6.2 m, not
    // the 7.6 m of a linear path.
    camera.distance = 12.0f * std::pow(3.2f / 12.0f, t);
}

// Call it once a frame, since the pool's counts are for the current frame only. Frames without a
// pool are not counted.
void demo_vg_stream_watch(const Renderer& r, DemoVgStreamWatch& w) {
    if (!r.virtual_geometry || !r.virtual_geometry->integration.pool) return;
    const VirtualGeometryPool& p = *r.virtual_geometry->integration.pool;
    ++w.frames;
    w.pages_max = std::max(w.pages_max, p.pages_this_frame);
    w.bytes_max = std::max(w.bytes_max, p.bytes_this_frame);
    w.evictions_max = std::max(w.evictions_max, p.evictions_this_frame);
    // The condition adds 0 or 1, so a frame over several budgets counts once, and a frame exactly
    // on budget does not count.
    w.over_budget_frames += p.pages_this_frame > p.frame_page_budget || p.bytes_this_frame > p.frame_byte_budget ||
                            p.evictions_this_frame > p.frame_eviction_budget;
}

std::string demo_vg_stream_line(const Renderer& r, const DemoVgStreamWatch& w) {
    if (!r.virtual_geometry || !r.virtual_geometry->integration.pool) return "VG_STREAM disabled";
    const VirtualGeometryPool& p = *r.virtual_geometry->integration.pool;
    const VirtualStreamingStats& st = r.virtual_geometry->integration.streaming.stats;
    uint64_t archive_pages = 0;
    // Pages of every registered mesh, to be read against the pool's slots: more pages than slots
    // means they cannot all be resident.
    for (const VirtualMeshSlot& m : p.meshes) archive_pages += m.pages.size();
    char line[400];
    std::snprintf(line, sizeof line,
                  "VG_STREAM frames=%ld pages_max=%u/%u bytes_max=%llu/%llu evictions_max=%u/%u over_budget_frames=%llu "
                  "completed=%llu pages_streamed=%llu jobs=%llu io_failures=%llu deferred_budget=%llu pool_slots=%zu "
                  "archive_pages=%llu",
                  w.frames, w.pages_max, p.frame_page_budget, (unsigned long long)w.bytes_max,
                  (unsigned long long)p.frame_byte_budget, w.evictions_max, p.frame_eviction_budget,
                  (unsigned long long)w.over_budget_frames, (unsigned long long)st.requests_completed,
                  (unsigned long long)st.pages_streamed, (unsigned long long)st.jobs_sent,
                  (unsigned long long)st.io_failures, (unsigned long long)st.deferred_by_budget, p.slots.size(),
                  (unsigned long long)archive_pages);
    return line;
}

}  // namespace alder::demo
