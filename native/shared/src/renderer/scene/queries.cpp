/*
 * Walks the scene's node table on behalf of the frame passes, either recording draws straight into
 * a render pass or handing back lists, counts and boxes. Direct draws share one cursor that
 * filters nodes and picks their geometry, while a small binding cache drops repeated state
 * changes. Eligible nodes become GPU records instead, and one shared predicate decides which side
 * takes a node, so the two paths must see the same flags. Blended and refracted nodes go to lists
 * carrying a depth and a tie-break key. The code relies on visibility, level of detail, bind
 * groups and uniform staging having been filled in for the frame beforehand.
 */
#include "engine/renderer/scene/queries.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/renderer/scene/materials.hpp"
#include "base/stop.hpp"

namespace alder {

namespace {

// Leaves group, frustum and occlusion to the callers, because they differ: the planar list ignores
// the view results and the cursor applies them to group 0 alone.
bool drawable_with_geometry(const SceneNode& n) {
    // A node referencing a virtual model draws only as virtual geometry.
    return node_occupied(n) && n.visible && !n.hidden && node_has_geometry(n) && !n.model_ref;
}

// A level of -1, or one past the end of the list, means the base geometry, so a stale index cannot
// read outside the vector.
bool drawn_level(const SceneNode& n) { return n.lod >= 0 && size_t(n.lod) < n.lods.size(); }

// Taken by the GPU-driven path (per-node draws leave it out). Its pipelines wind every front
// face counter-clockwise, so mirrored nodes stay with the per-node draws.
bool gpu_driven_takes(const Scene& s, const SceneNode& n, uint8_t imported_refraction) {
    // Both the cursor and the record builder ask this, which keeps a node from being drawn by both
    // paths. The level must be below 0 because a record carries the base index count with the
    // node's arena range and has no room for a level's own buffers.
    return s.gpu_driven_active && n.group == 0 && n.lod < 0 && !(n.alpha_cutoff > 0.0f) && n.alpha_mode != 2 &&
           !n.mirrored && !(imported_refraction && node_transmissive(n)) && !node_layered(n) &&
           opacity_full(n.opacity) && n.arena_placed && n.material_record != 0 && n.uniform_slot_assigned;
}

// Clip-space w of the box centre, or of the model's translation when the box is empty (min above
// max on x). With a bottom matrix row of (0, 0, -1, 0), a centre at z = -5 gives 5, so larger
// means farther under such a projection.
float depth_key(const SceneNode& n, const Mat4f& m) {
    float c[3];
    if (!(n.world_bounds_min[0] > n.world_bounds_max[0])) {
        for (int a = 0; a < 3; ++a) c[a] = 0.5f * (n.world_bounds_min[a] + n.world_bounds_max[a]);
    } else {
        Mat4f model = node_model(n);
        c[0] = model[12];
        c[1] = model[13];
        c[2] = model[14];
    }
    return m[3] * c[0] + m[7] * c[1] + m[11] * c[2] + m[15];
}

// Geometry for a collector: the drawn level when complete, else the base buffers.
bool collector_geometry(SceneNode& n, bool need_uv1, SortedDrawItem& item) {
    if (drawn_level(n)) {
        LodLevel& l = n.lods[size_t(n.lod)];
        if (l.vertex_buffer && l.index_buffer && (!need_uv1 || l.uv1_buffer)) {
            item.vertex_buffer = l.vertex_buffer;
            item.index_buffer = l.index_buffer;
            item.index_count = l.index_count;
            item.uv1_buffer = need_uv1 ? l.uv1_buffer : gpu::Buffer{};
            return true;
        }
    }
    // Reached also when a level lacks a buffer it needs. Secondary UVs come from the same source
    // as the vertices, so a level without them sends the whole node back to base geometry instead
    // of mixing the two.
    if (!n.vertex_buffer || !n.index_buffer || (need_uv1 && !n.uv1_buffer)) return false;
    item.vertex_buffer = n.vertex_buffer;
    item.index_buffer = n.index_buffer;
    item.index_count = n.index_count;
    item.uv1_buffer = need_uv1 ? n.uv1_buffer : gpu::Buffer{};
    return true;
}

// Binds only what differs from the previous node's binding.
struct PassBindings {
    // Starts with empty handles, so a new instance knows nothing of what the pass already has
    // bound. While it is in use nothing else may set groups 0 and 2, vertex slots 0 and 1 or the
    // index buffer on the pass, or a needed call would be left out. A null uv1 leaves slot 1 as it
    // was.
    explicit PassBindings(gpu::RenderPassEncoder& p) : pass(p) {}
    gpu::RenderPassEncoder& pass;
    gpu::BindGroup group0, group2;
    gpu::Buffer vertex0, vertex1, index;
    void bind(const gpu::BindGroup& g0, const gpu::BindGroup& g2, const gpu::Buffer& vb, const gpu::Buffer* uv1,
              const gpu::Buffer& ib) {
        if (!(g0 == group0)) pass.set_bind_group(0, group0 = g0);
        if (!(g2 == group2)) pass.set_bind_group(2, group2 = g2);
        if (!(vb == vertex0)) pass.set_vertex_buffer(0, vertex0 = vb);
        if (uv1 && !(*uv1 == vertex1)) pass.set_vertex_buffer(1, vertex1 = *uv1);
        if (!(ib == index)) pass.set_index_buffer(index = ib, gpu::IndexFormat::Uint32);
    }
};

// Called ahead of bind, so an empty buffer stops with this message before any part of the draw is
// recorded.
void check_buffers(const gpu::Buffer& vb, const gpu::Buffer& ib) {
    if (vb.size() == 0 || ib.size() == 0) stop("buffer slices can not be empty");
}

}  // namespace

// Reads the rows of a column-major matrix and adds or subtracts them to turn the clip tests -w <=
// x <= w, -w <= y <= w and 0 <= z <= w into planes. The identity gives (1, 0, 0, 1) for the left
// plane, so x = -2 yields -1 and lies outside. The near plane is row 2 alone because depth starts
// at 0. Planes are not normalised: only the sign of the result is a usable distance.
Frustum frustum_from_view_proj(const Mat4f& m) {
    auto row = [&](int k) { return std::array<float, 4>{m[k], m[4 + k], m[8 + k], m[12 + k]}; };
    std::array<float, 4> r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
    Frustum f;
    for (int i = 0; i < 4; ++i) {
        f.planes[0][i] = r3[i] + r0[i];
        f.planes[1][i] = r3[i] - r0[i];
        f.planes[2][i] = r3[i] + r1[i];
        f.planes[3][i] = r3[i] - r1[i];
        f.planes[4][i] = r2[i];
        f.planes[5][i] = r3[i] - r2[i];
    }
    return f;
}

// Culls a box only when all eight corners lie behind one and the same plane. A large box near a
// frustum corner can be outside and still be kept, which costs a draw but loses nothing visible.
// Bits of c choose the corner: c = 5 takes max x, min y and max z.
bool frustum_culls_aabb(const Frustum& f, const float mn[3], const float mx[3]) {
    for (const std::array<float, 4>& p : f.planes) {
        bool all_out = true;
        for (int c = 0; c < 8 && all_out; ++c) {
            float x = (c & 4) ? mx[0] : mn[0];
            float y = (c & 2) ? mx[1] : mn[1];
            float z = (c & 1) ? mx[2] : mn[2];
            float d = p[0] * x + p[1] * y + p[2] * z + p[3];
            if (d >= 0.0f) all_out = false;  // a NaN distance stays outside
        }
        if (all_out) return true;
    }
    return false;
}

// Returns the next drawable node and remembers where to go on in f.position. The step's node and
// level pointers point into the scene's own vectors, so they hold only until those are resized.
std::optional<DrawStep> scene_draw_cursor_next(DrawFilter& f) {
    Scene& s = *f.scene;
    while (f.position < s.nodes.size()) {
        // Advances before any test, so that each continue moves on and a returned node is not seen
        // again on the next call.
        size_t i = f.position++;
        SceneNode& n = s.nodes[i];
        if (!node_occupied(n)) continue;
        scene_check_slot(s, i);
        if (!drawable_with_geometry(n) || n.group != f.group) continue;
        // Only group 0 obeys the frustum and occlusion results; nodes of other groups are drawn
        // wherever they are.
        if (n.group == 0 && (!n.in_frustum || n.occluded)) continue;
        if (f.exclude_gpu_driven && gpu_driven_takes(s, n, f.imported_refraction)) continue;
        // Blend nodes need depth ordering and leave through scene_collect_sorted_transparency.
        if (n.alpha_mode == 2) continue;
        if (f.imported_refraction && node_transmissive(n)) continue;
        DrawStep step;
        step.node = &n;
        if (drawn_level(n)) {
            LodLevel& l = n.lods[size_t(n.lod)];
            // A level without its buffers drops the node from this run; unlike collector_geometry
            // there is no return to the base mesh.
            if (!l.vertex_buffer || !l.index_buffer) continue;
            step.vertex_buffer = l.vertex_buffer;
            step.index_buffer = l.index_buffer;
            step.level = &l;
            step.index_count = l.index_count;
        } else {
            if (!n.vertex_buffer || !n.index_buffer) continue;
            step.vertex_buffer = n.vertex_buffer;
            step.index_buffer = n.index_buffer;
            step.index_count = n.index_count;
        }
        // Both groups are required even for a layered draw, which later replaces the material
        // group with its own.
        if (!n.uniform_bind_group || !n.material_bind_group) continue;
        return step;
    }
    return std::nullopt;
}

// A mask node with cutoff 0 counts as not tested, and so does a node of another mode that carries
// a cutoff. gpu_driven_takes is stricter and turns away a cutoff above 0 in whatever mode.
bool node_alpha_tested(const SceneNode& n) { return n.alpha_mode == 1 && n.alpha_cutoff > 0.0f; }

// Draws group 0 at full opacity. The caller must have bound its pipeline first, since nothing is
// set until a node wants a different one, and the pipeline of the last switch stays bound on
// return.
uint32_t scene_draw_opaque_nodes(Scene& s, gpu::RenderPassEncoder& pass, uint8_t exclude_gpu_driven,
                                 uint8_t imported_refraction, MirroredPipelines mirrored, NodeAlphaTest which,
                                 const gpu::RenderPipeline* double_sided) {
    DrawFilter f{&s, 0, exclude_gpu_driven, imported_refraction, 0};
    uint32_t drawn = 0;
    PassBindings b(pass);
    // Switching away needs a way back, so without the plain pipeline neither variant is used.
    const bool flip = mirrored.plain && mirrored.mirrored;
    const bool two_sided = mirrored.plain && double_sided;
    int current = 0;  // 1 mirrored, 2 double-sided; 0 the pipeline bound by the caller
    while (std::optional<DrawStep> step = scene_draw_cursor_next(f)) {
        SceneNode& n = *step->node;
        if (!opacity_full(n.opacity)) continue;
        if (which != NodeAlphaTest::Any && node_alpha_tested(n) != (which == NodeAlphaTest::With)) continue;
        // Mirroring wins over double-sidedness: a node with both gets 1 when flipping is on and
        // otherwise 0, not 2.
        const int want = flip && n.mirrored ? 1 : two_sided && n.double_sided && !n.mirrored ? 2 : 0;
        if (want != current) {
            current = want;
            pass.set_pipeline(want == 1 ? *mirrored.mirrored : want == 2 ? *double_sided : *mirrored.plain);
        }
        check_buffers(step->vertex_buffer, step->index_buffer);
        b.bind(n.uniform_bind_group, n.material_bind_group, step->vertex_buffer, nullptr, step->index_buffer);
        pass.draw_indexed(step->index_count, 1, 0, 0, 0);
        drawn = saturating_inc(drawn);
    }
    return drawn;
}

// Texture index 0 marks the default texture of a slot.
bool node_default_textures(const SceneNode& n) {
    return std::all_of(std::begin(n.textures), std::end(n.textures), [](uint32_t t) { return t == 0; });
}

// Draws one group, choosing a pipeline per node from the variants supplied. As with the opaque
// loop, the default pipeline is taken to be bound on entry. With a null default_pipeline no
// pipeline is ever set and every node uses the caller's, though layered nodes still bind their
// layered group.
uint32_t scene_draw_nodes(Scene& s, gpu::RenderPassEncoder& pass, uint8_t exclude_gpu_driven,
                          uint8_t imported_refraction, const gpu::RenderPipeline* default_pipeline,
                          const std::array<gpu::RenderPipeline, 4>* layered_pipelines, uint32_t group,
                          const gpu::RenderPipeline* opaque_pipeline, const gpu::RenderPipeline* mirrored_default,
                          const gpu::RenderPipeline* mirrored_opaque,
                          const std::array<gpu::RenderPipeline, 4>* mirrored_layered,
                          MirroredPipelines default_textures, const gpu::RenderPipeline* double_sided_opaque) {
    DrawFilter f{&s, group, exclude_gpu_driven, imported_refraction, 0};
    uint32_t drawn = 0;
    PassBindings b(pass);
    // double-sided << 5 | default textures << 4 | mirrored << 3 | layered << 2 | uv1 << 1 | opaque
    int current = 0;
    while (std::optional<DrawStep> step = scene_draw_cursor_next(f)) {
        SceneNode& n = *step->node;
        bool layered = layered_pipelines && n.layered_bind_group;
        const gpu::Buffer* uv1 = nullptr;
        if (layered && n.layered_uv1) {
            if (step->level && step->level->uv1_buffer)
                uv1 = &step->level->uv1_buffer;
            else if (n.uv1_buffer)
                uv1 = &n.uv1_buffer;
            else
                continue;
        }
        bool opaque = opaque_pipeline && opacity_full(n.opacity);
        const gpu::RenderPipeline* flipped = opaque ? mirrored_opaque : mirrored_default;
        // A mirrored node counts as mirrored only if a pipeline for its own case was given;
        // otherwise it falls through to the unmirrored choice.
        bool mirrored = n.mirrored && (layered ? mirrored_layered != nullptr : flipped != nullptr);
        const gpu::RenderPipeline* untextured = mirrored ? default_textures.mirrored : default_textures.plain;
        const bool two_sided = opaque && !layered && !mirrored && double_sided_opaque && n.double_sided;
        const bool plain_textures = opaque && !layered && !two_sided && untextured && node_default_textures(n);
        // Each distinct pipeline choice gets its own number, so comparing it with the last one is
        // enough to avoid repeated switches. A mirrored, layered, opaque node with secondary UVs
        // gives 8 + 4 + 2 + 1 = 15 and picks entry 2 * 1 + 1 = 3 of the mirrored table.
        int combo = (two_sided ? 32 : 0) | (plain_textures ? 16 : 0) | (mirrored ? 8 : 0) | (layered ? 4 : 0) |
                    (uv1 ? 2 : 0) | (opaque ? 1 : 0);
        if (default_pipeline && combo != current) {
            if (two_sided)
                pass.set_pipeline(*double_sided_opaque);
            else if (plain_textures)
                pass.set_pipeline(*untextured);
            else if (layered)
                pass.set_pipeline((*(mirrored ? mirrored_layered : layered_pipelines))[size_t(2 * (uv1 ? 1 : 0) +
                                                                                           (opaque ? 1 : 0))]);
            else if (mirrored)
                pass.set_pipeline(*flipped);
            else
                pass.set_pipeline(opaque ? *opaque_pipeline : *default_pipeline);
            current = combo;
        }
        check_buffers(step->vertex_buffer, step->index_buffer);
        b.bind(n.uniform_bind_group, layered ? n.layered_bind_group : n.material_bind_group, step->vertex_buffer, uv1,
               step->index_buffer);
        pass.draw_indexed(step->index_count, 1, 0, 0, 0);
        drawn = saturating_inc(drawn);
    }
    return drawn;
}

namespace {

// Copies the node's 224 uniform bytes out of the staging array, so that array must already hold
// this frame's values and the caller must have checked that the slot fits.
void node_record_append(const Scene& s, const SceneNode& n, std::vector<GpuDrawRecord>& records, ScenePassCounts& c) {
    const uint64_t at = uint64_t(n.uniform_slot) * kUniformSlotBytes;
    GpuDrawRecord r{};
    std::memcpy(r.uniforms, s.uniform_staging.data() + at, 224);
    uint32_t flags = 2u | (n.double_sided ? 1u : 0u);
    for (int a = 0; a < 3; ++a) {
        r.bounds_min[a] = n.world_bounds_min[a];
        r.bounds_max[a] = n.world_bounds_max[a];
    }
    // The flags travel as raw bits in a float's place; assigning them would convert the number and
    // change the bits. Bit 1 is set on every node record and bit 0 means double-sided, giving 2 or
    // 3.
    std::memcpy(&r.bounds_min[3], &flags, 4);
    r.bounds_max[3] = 0.0f;
    r.draw[0] = n.index_count;
    r.draw[1] = n.arena_allocation.first_index;
    r.draw[2] = n.arena_allocation.base_vertex;
    r.draw[3] = n.material_record;
    records.push_back(r);
    // The record is appended either way; being out of the frustum only changes which counter
    // rises.
    if (n.in_frustum)
        c.gpu_in_frustum = saturating_inc(c.gpu_in_frustum);
    else
        c.gpu_out_of_frustum = saturating_inc(c.gpu_out_of_frustum);
}

}  // namespace

// Nodes with only default textures go last, so that their records form one range the main pass
// draws with the pipeline that reads no material texture.
ScenePassCounts scene_pass_node_counts(Scene& s, std::vector<GpuDrawRecord>& records) {
    // Records are appended without clearing the vector, so the group counts describe ranges that
    // start at its size on entry.
    ScenePassCounts c;
    // Node indices by group: textured single-sided, textured double-sided, default textures
    // single-sided, default textures double-sided (the order of the appended records).
    std::vector<uint32_t> later[3];
    auto takes = [&](const SceneNode& n) {
        // Uses the scene's own refraction flag, while the draw loops receive theirs as an
        // argument. The two must agree: with the scene's set and the argument clear, a
        // transmissive node could get no record and still be left out of the per-node draws. The
        // size test keeps the 224-byte copy inside the staging array.
        return gpu_driven_takes(s, n, s.imported_refraction) &&
               uint64_t(n.uniform_slot) * kUniformSlotBytes + 224 <= s.uniform_staging.size();
    };
    for (size_t i = 0; i < s.nodes.size(); ++i) {
        SceneNode& n = s.nodes[i];
        if (!drawable_with_geometry(n) || n.group != 0) continue;
        scene_check_slot(s, i);
        if (!s.gpu_driven_active) {
            if (n.in_frustum && !n.occluded) c.cpu_visible = saturating_inc(c.cpu_visible);
            continue;
        }
        // Occluded nodes get neither a record nor a count, while nodes out of the frustum still
        // get a record.
        if (n.occluded) continue;
        if (!takes(n)) {
            if (n.in_frustum) c.cpu_visible = saturating_inc(c.cpu_visible);
            continue;
        }
        // Group 0 is appended at once and the others wait, which yields the promised order in one
        // walk. For nodes A (default textures), B (textured) and C (textured, double-sided), all
        // others single-sided, the records come out as B, C, A with default_textures = 1.
        const int group = (node_default_textures(n) ? 2 : 0) + (n.double_sided ? 1 : 0);
        if (group == 0) {
            node_record_append(s, n, records, c);
            c.textured_single_sided = saturating_inc(c.textured_single_sided);
        } else {
            later[group - 1].push_back(uint32_t(i));
        }
    }
    for (uint32_t i : later[0]) node_record_append(s, s.nodes[i], records, c);
    for (uint32_t i : later[1]) node_record_append(s, s.nodes[i], records, c);
    for (uint32_t i : later[2]) node_record_append(s, s.nodes[i], records, c);
    auto clamp = [](size_t v) { return uint32_t(std::min<size_t>(v, 0xFFFFFFFFu)); };
    c.default_textures = clamp(later[1].size() + later[2].size());
    c.default_single_sided = clamp(later[1].size());
    return c;
}

namespace {
// Shared walk of both sorted lists: accept decides on a node and fills in its material, the rest
// is common. Items are appended in table order; sorting is left to the caller. All groups are
// collected, and here each must be in the frustum.
template <typename Accept>
void collect_sorted(Scene& s, std::vector<SortedDrawItem>& out, const Mat4f& vp, uint64_t first_key, Accept accept) {
    uint64_t occupied_before = 0;
    for (size_t i = 0; i < s.nodes.size(); ++i) {
        SceneNode& n = s.nodes[i];
        if (!node_occupied(n)) continue;
        scene_check_slot(s, i);
        // The key counts occupied slots, including nodes rejected below, so it does not shift when
        // a neighbour goes out of view. With first_key 100 and slots occupied, empty, occupied,
        // the keys are 100 and 101.
        uint64_t key = first_key + occupied_before++;
        if (!drawable_with_geometry(n) || !n.in_frustum || n.occluded || !n.uniform_bind_group) continue;
        SortedDrawItem item;
        bool need_uv1 = false;
        if (!accept(n, item, need_uv1)) continue;
        if (!collector_geometry(n, need_uv1, item)) continue;
        item.draw_key = key;
        item.uniform_bind_group = n.uniform_bind_group;
        item.depth_key = depth_key(n, vp);
        item.double_sided = n.double_sided;
        item.mirrored = n.mirrored;
        item.default_textures = node_default_textures(n) ? 1 : 0;
        // Node vertices only move by the model matrix; a level of detail has vertices of its own.
        if (!drawn_level(n) && !(n.world_bounds_min[0] > n.world_bounds_max[0]))
            for (int a = 0; a < 3; ++a) {
                item.bounds_min[size_t(a)] = n.world_bounds_min[a];
                item.bounds_max[size_t(a)] = n.world_bounds_max[a];
            }
        out.push_back(std::move(item));
    }
}
}  // namespace

// Takes transmissive nodes of any alpha mode, blend included, and does not look at the scene's
// refraction flag; calling it is the caller's decision.
void scene_collect_imported_refraction(Scene& s, std::vector<SortedDrawItem>& out, const Mat4f& vp,
                                       uint64_t first_key) {
    collect_sorted(s, out, vp, first_key, [](SceneNode& n, SortedDrawItem& item, bool& need_uv1) {
        if (!node_transmissive(n) || !n.refraction_bind_group) return false;
        item.material_bind_group = n.refraction_bind_group;
        item.layered = n.refraction_layered;
        need_uv1 = n.refraction_uv1 != 0;
        return true;
    });
}

// With imported_refraction set, transmissive blend nodes are left to
// scene_collect_imported_refraction, so that a node does not end up in both lists.
void scene_collect_sorted_transparency(Scene& s, std::vector<SortedDrawItem>& out, const Mat4f& vp, uint64_t first_key,
                                       uint8_t imported_refraction) {
    collect_sorted(s, out, vp, first_key, [&](SceneNode& n, SortedDrawItem& item, bool& need_uv1) {
        if (n.alpha_mode != 2 || (imported_refraction && node_transmissive(n)) || !n.material_bind_group) return false;
        if (n.layered_bind_group) {
            item.material_bind_group = n.layered_bind_group;
            item.layered = 1;
            need_uv1 = n.layered_uv1 != 0;
        } else {
            item.material_bind_group = n.material_bind_group;
            item.layered = 0;
        }
        return true;
    });
}

// Unsorted, since blend nodes are left out. A SortedDrawItem serves only as a carrier for the
// geometry that collector_geometry picks.
void scene_collect_iridescent_draws(Scene& s, std::vector<IridescenceDrawItem>& out) {
    for (size_t i = 0; i < s.nodes.size(); ++i) {
        SceneNode& n = s.nodes[i];
        if (!drawable_with_geometry(n) || !n.in_frustum || n.occluded || n.alpha_mode == 2) continue;
        if (s.imported_refraction && node_transmissive(n)) continue;
        if (!n.uniform_bind_group || !n.layered_bind_group || !layered_iridescent(n.layered)) continue;
        SortedDrawItem geo;
        if (!collector_geometry(n, n.layered_uv1 != 0, geo)) continue;
        IridescenceDrawItem item;
        item.uniform_bind_group = n.uniform_bind_group;
        item.layered_bind_group = n.layered_bind_group;
        item.vertex_buffer = geo.vertex_buffer;
        item.index_buffer = geo.index_buffer;
        item.index_count = geo.index_count;
        item.uv1_buffer = geo.uv1_buffer;
        out.push_back(std::move(item));
    }
}

// Ignores frustum and occlusion, because a reflection can show what the main view does not. The
// world box goes along with each item, and the base mesh is used whatever level the node currently
// draws.
std::vector<PlanarDrawItem> planar_reflection_draw_list(Scene& s, uint8_t imported_refraction) {
    std::vector<PlanarDrawItem> out;
    for (SceneNode& n : s.nodes) {
        if (!drawable_with_geometry(n) || n.alpha_mode == 2) continue;
        if (imported_refraction && node_transmissive(n)) continue;
        if (!n.vertex_buffer || !n.index_buffer || !n.material_bind_group) continue;
        PlanarDrawItem item;
        item.vertex_buffer = n.vertex_buffer;
        item.index_buffer = n.index_buffer;
        item.material_bind_group = n.material_bind_group;
        item.model = node_model(n);
        item.index_count = n.index_count;
        std::memcpy(item.world_min, n.world_bounds_min, sizeof item.world_min);
        std::memcpy(item.world_max, n.world_bounds_max, sizeof item.world_max);
        std::memcpy(item.tint, n.base_color, 12);
        // An infinite or NaN opacity becomes 1 so that it cannot spread into the tint.
        item.tint[3] = std::isfinite(n.opacity) ? n.opacity : 1.0f;
        out.push_back(std::move(item));
    }
    return out;
}

uint32_t scene_count_card_transmissive_nodes(Scene& s) {
    if (!s.has_transmissive_dielectric_nodes) return 0;
    uint32_t count = 0;
    for (const SceneNode& n : s.nodes)
        if (node_occupied(n) && n.visible && n.group == 0 && n.gi_slot_assigned && node_has_geometry(n) &&
            node_transmissive(n) && 1.0f - std::clamp(n.metallic, 0.0f, 1.0f) > 0.0f)
            count = saturating_inc(count);
    return count;
}

// Ignores visibility in the view, so for group 0 a true result does not promise that the cursor
// will yield a draw.
bool scene_find_node_in_group(Scene& s, uint32_t group) {
    for (const SceneNode& n : s.nodes)
        if (drawable_with_geometry(n) && n.group == group && n.alpha_mode != 2 &&
            !(s.imported_refraction && node_transmissive(n)))
            return true;
    return false;
}

// Checks neither the uniform bind group nor the buffers, so scene_collect_iridescent_draws can
// still come back empty after a true result.
bool scene_has_iridescent_node(Scene& s, uint8_t imported_refraction) {
    for (const SceneNode& n : s.nodes)
        if (drawable_with_geometry(n) && n.in_frustum && !n.occluded && n.alpha_mode != 2 &&
            !(imported_refraction && node_transmissive(n)) && n.layered_bind_group && layered_iridescent(n.layered))
            return true;
    return false;
}

// An upper bound for the transparency list, which also demands bind groups and complete geometry.
uint32_t scene_count_blend_nodes(Scene& s, uint8_t exclude_transmissive) {
    if (!s.has_blend_nodes) return 0;
    uint32_t count = 0;
    for (const SceneNode& n : s.nodes)
        if (drawable_with_geometry(n) && n.in_frustum && !n.occluded && n.alpha_mode == 2 &&
            !(exclude_transmissive && node_transmissive(n)))
            count = saturating_inc(count);
    return count;
}

// World box around all casters, or nothing when there are none. The frustum is not consulted,
// since a caster outside the view can throw its shadow into it. Hidden nodes count whatever their
// shadow flag or alpha mode.
std::optional<WorldBox> scene_shadow_caster_bounds(Scene& s, uint8_t imported_refraction) {
    std::optional<WorldBox> box;
    for (const SceneNode& n : s.nodes) {
        if (!node_occupied(n) || !n.visible || n.model_ref) continue;  // virtual models cast no shadow
        bool counts =
            n.hidden || (n.casts_shadow && n.alpha_mode != 2 && !(imported_refraction && node_transmissive(n)));
        if (!counts || n.local_bounds_min[0] > n.local_bounds_max[0]) continue;
        Mat4f m = node_model(n);
        // All eight corners are transformed because rotation can push any of them outermost: a box
        // from -1 to 1 turned 45 degrees about y reaches about 1.414 on x.
        for (int c = 0; c < 8; ++c) {
            std::array<float, 4> p = mat4_transform_point(m, (c & 4) ? n.local_bounds_max[0] : n.local_bounds_min[0],
                                                          (c & 2) ? n.local_bounds_max[1] : n.local_bounds_min[1],
                                                          (c & 1) ? n.local_bounds_max[2] : n.local_bounds_min[2]);
            if (!box) box = WorldBox{{p[0], p[1], p[2]}, {p[0], p[1], p[2]}};
            // fmin/fmax pass over a NaN coordinate, so one broken node does not spoil the box.
            for (int a = 0; a < 3; ++a) {
                box->min[a] = std::fmin(box->min[a], p[a]);
                box->max[a] = std::fmax(box->max[a], p[a]);
            }
        }
    }
    return box;
}

// Resumable walk over the live nodes: pass next_ordinal back as start until done is 1. The budget
// is tested between nodes, so one node's triangles are not split and the total may overshoot. With
// a budget of 100 and nodes of 80, 50 and 10 triangles, a call emits 130 and stops before the
// third with next_ordinal = start + 2. A budget of 0 makes no progress while live nodes remain.
GiCollectResult scene_gi_collect_triangles(Scene& s, uint8_t imported_refraction, uint64_t start,
                                           uint64_t triangle_budget, float param, const GiSoupBuild& build,
                                           std::vector<std::array<float, 4>>& triangles) {
    LiveNodeCursor c;
    GiCollectResult r;
    live_nodes_advance(s, c, start);
    r.next_ordinal = start;
    uint64_t emitted = 0;
    while (std::optional<LiveNode> live = live_nodes_next(s, c)) {
        if (emitted >= triangle_budget) {
            r.done = 0;
            return r;
        }
        SceneNode& n = *live->node;
        // Only transmissive nodes with some dielectric share are left out; a fully metallic one
        // still contributes.
        bool skip = imported_refraction && node_transmissive(n) && 1.0f - std::clamp(n.metallic, 0.0f, 1.0f) > 0.0f;
        if (n.visible && !node_vertices(n).empty() && node_has_geometry(n) && !skip && build) {
            size_t before = triangles.size();
            // Summed in 64 bits and then capped, so a large total sticks at the 32-bit maximum
            // instead of wrapping round.
            uint64_t sum = uint64_t(r.sum) + build(node_vertices(n), node_indices(n), node_model(n), param,
                                                   n.world_bounds_min, n.world_bounds_max, triangles);
            r.sum = uint32_t(std::min<uint64_t>(sum, 0xFFFFFFFFu));
            emitted += (triangles.size() - before) / 3;
        }
        // Nodes that contribute nothing are counted too, which keeps the ordinal in step with what
        // live_nodes_advance passes over on the next call.
        ++r.next_ordinal;
    }
    r.done = 1;
    return r;
}

}  // namespace alder
