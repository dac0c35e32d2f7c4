/*
 * Readies the scene's nodes for one frame's drawing: which are in view, which level of detail each
 * uses and what its uniform bytes hold. scene_prepare_nodes first scans the nodes to choose the
 * draw path and size the uniform pool, then visits them again to cull, settle geometry and write
 * uniforms into a CPU staging copy, which reaches the GPU in one write at the end. Nodes whose
 * inputs and camera match their last motionless write keep their earlier results. That reuse rests
 * on the scene's camera epoch and each node's recorded inputs, so the epoch must be settled before
 * the second pass.
 */
#include "engine/renderer/scene/prepare.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/renderer/scene/materials.hpp"
#include "engine/renderer/scene/queries.hpp"
#include "engine/renderer/scene/residency.hpp"
#include "base/stop.hpp"

namespace alder {

namespace {

// Largest finite float. Boxes start at min = kBig, max = -kBig, so the first corner replaces both;
// a box left that way is inverted and reads as empty.
constexpr float kBig = 3.4028235e38f;

// Takes a mutable node because the kept material class may need refreshing first. The cheap tests
// run before that, so a node they reject costs no refresh here. A NaN alpha_cutoff counts as no
// cutoff.
bool plain_node(SceneNode& n, uint8_t imported_refraction) {
    if (!(n.visible && !n.hidden && n.group == 0 && node_has_geometry(n) && !(n.alpha_cutoff > 0.0f) &&
          n.alpha_mode != 2 && !(imported_refraction && node_transmissive(n)) && opacity_full(n.opacity)))
        return false;
    node_material_class_update(n);
    return !n.class_layered;
}

// An inverted x range marks the box as empty. A flat box with min equal to max still has bounds.
bool bounds_empty(const SceneNode& n) { return n.local_bounds_min[0] > n.local_bounds_max[0]; }

void world_box(const SceneNode& n, const Mat4f& m, float mn[3], float mx[3]) {
    // Each corner is col0 * x + col1 * y + col2 * z + col3, summed in that order.
    float xs[2][3], ys[2][3], zs[2][3];
    // The eight corners share these 18 products, so each corner costs additions only.
    for (int r = 0; r < 3; ++r) {
        xs[0][r] = m[size_t(r)] * n.local_bounds_min[0];
        xs[1][r] = m[size_t(r)] * n.local_bounds_max[0];
        ys[0][r] = m[size_t(4 + r)] * n.local_bounds_min[1];
        ys[1][r] = m[size_t(4 + r)] * n.local_bounds_max[1];
        zs[0][r] = m[size_t(8 + r)] * n.local_bounds_min[2];
        zs[1][r] = m[size_t(8 + r)] * n.local_bounds_max[2];
    }
    for (int a = 0; a < 3; ++a) {
        mn[a] = kBig;
        mx[a] = -kBig;
    }
    // The bits of c pick min or max per axis: c = 5 is binary 101, giving max x, min y, max z. A
    // NaN coordinate fails both comparisons and leaves the box as it was.
    for (int c = 0; c < 8; ++c) {
        int ix = (c >> 2) & 1, iy = (c >> 1) & 1, iz = c & 1;
        for (int a = 0; a < 3; ++a) {
            float p = xs[ix][a] + ys[iy][a] + zs[iz][a] + m[size_t(12 + a)];
            mn[a] = std::min(mn[a], p);
            mx[a] = std::max(mx[a], p);
        }
    }
}

// Compares bits, not values: 0.0 and -0.0 differ, while a NaN matches its own bit pattern. A
// needless mismatch costs only recomputation.
bool same(const Mat4f& a, const Mat4f& b) { return std::memcmp(a.data(), b.data(), sizeof(Mat4f)) == 0; }

bool is_identity(const Mat4f& m) {
    static const Mat4f id = mat4_identity();
    return same(m, id);
}

// transform x mesh_transform, without the product when the mesh transform is the identity.
Mat4f model_of(const Mat4f& transform, const Mat4f& mesh_transform) {
    return is_identity(mesh_transform) ? transform : mat4_mul(transform, mesh_transform);
}

// `still`: the written bytes had no motion (previous model and camera equal to the current ones).
// Bytes with motion are rewritten next frame whatever the inputs, so only still ones are recorded.
void record_prepared(SceneNode& n, bool still, uint64_t camera_epoch) {
    if (!still) {
        n.prepared_valid = 0;
        return;
    }
    SceneNode::PreparedInputs& p = n.prepared;
    p.camera_epoch = camera_epoch;
    p.transform = n.transform;
    p.mesh_transform = n.mesh_transform;
    // Twelve bytes are the three colour floats; the fourth slot holds the raw opacity, before
    // write_uniforms replaces a non-finite one.
    std::memcpy(p.tint, n.base_color, 12);
    p.tint[3] = n.opacity;
    std::memcpy(p.local_min, n.local_bounds_min, 12);
    std::memcpy(p.local_max, n.local_bounds_max, 12);
    n.prepared_valid = 1;
}

// A node that moves in frame 1 is written with motion and not recorded. Frame 2 rewrites it
// without motion and records it, and frame 3 is the first that can return true. Any new input to
// the uniforms or world box must be added both here and in record_prepared, or stale results will
// be kept.
bool unchanged_since_prepared(const SceneNode& n, uint64_t camera_epoch) {
    const SceneNode::PreparedInputs& p = n.prepared;
    return n.prepared_valid && p.camera_epoch == camera_epoch && same(n.transform, n.prev_transform) &&
           same(n.transform, p.transform) && same(n.mesh_transform, p.mesh_transform) &&
           std::memcmp(p.tint, n.base_color, 12) == 0 && std::memcmp(&p.tint[3], &n.opacity, 4) == 0 &&
           std::memcmp(p.local_min, n.local_bounds_min, 12) == 0 &&
           std::memcmp(p.local_max, n.local_bounds_max, 12) == 0;
}

// Returns whether the bytes carry no motion.
bool write_uniforms(Scene& s, SceneNode& n, const Mat4f& model, const Mat4f& vp, const Mat4f& prev_vp) {
    // Widened to 64 bits before multiplying, so a large slot number cannot wrap and slip past the
    // bounds check guarding the copy below.
    uint64_t at = uint64_t(n.uniform_slot) * kUniformSlotBytes;
    if (at + sizeof(Uniforms3D) > s.uniform_staging.size())
        stop("node uniform slot lies past the uniform staging bytes");
    Uniforms3D u;  // every field is written below
    // A resting node under a moving camera is still but not motionless: it reuses its model, yet
    // needs a previous matrix built from prev_vp.
    bool still = same(n.prev_transform, n.transform);
    bool no_motion = still && same(vp, prev_vp);
    Mat4f mvp = mat4_mul(vp, model);
    std::memcpy(u.mvp, mvp.data(), 64);
    std::memcpy(u.model, model.data(), 64);
    if (no_motion) {
        std::memcpy(u.prev_mvp, mvp.data(), 64);
    } else {
        // The previous model pairs the old transform with the current mesh transform, so a change
        // to the mesh transform alone yields no motion.
        Mat4f prev_model = still ? model : model_of(n.prev_transform, n.mesh_transform);
        Mat4f prev_mvp = mat4_mul(prev_vp, prev_model);
        // No usable previous position means no motion, never a non-finite one.
        const bool prev_finite = std::all_of(prev_mvp.begin(), prev_mvp.end(), [](float v) { return std::isfinite(v); });
        std::memcpy(u.prev_mvp, (prev_finite ? prev_mvp : mvp).data(), 64);
    }
    std::memcpy(u.model_tint, n.base_color, 12);
    u.model_tint[3] = std::isfinite(n.opacity) ? n.opacity : 1.0f;
    std::memset(u.misc, 0, sizeof u.misc);
    std::memcpy(s.uniform_staging.data() + at, &u, sizeof u);
    return no_motion;
}

}  // namespace

// Returns the larger side of the box's projected rectangle as a share of the screen, whose NDC
// span is 2, hence the half. Spans of 1.0 in x and 0.8 in y give 0.5. Parts off screen count too,
// so the result is capped at 1.
float screen_coverage(const float mn[3], const float mx[3], const Mat4f& vp) {
    float lo[2] = {kBig, kBig}, hi[2] = {-kBig, -kBig};
    for (int c = 0; c < 8; ++c) {
        std::array<float, 4> p =
            mat4_transform_point(vp, (c & 4) ? mx[0] : mn[0], (c & 2) ? mx[1] : mn[1], (c & 1) ? mx[2] : mn[2]);
        if (!(p[3] > 0.001f)) return 1.0f;  // camera inside or behind: a NaN w counts the same
        for (int a = 0; a < 2; ++a) {
            float ndc = p[a] / p[3];
            lo[a] = std::min(lo[a], ndc);
            hi[a] = std::max(hi[a], ndc);
        }
    }
    float cov = 0.5f * std::max(hi[0] - lo[0], hi[1] - lo[1]);
    // Catches NaN and the negative span left when no corner gave a usable coordinate; both count
    // as full coverage.
    if (!(cov >= 0.0f)) return 1.0f;
    return std::min(cov, 1.0f);
}

// Returns the last level whose scaled threshold lies above the coverage, or -1 if none does. The
// 5% margins stop flicker at a boundary: with a threshold of 0.2 for level 1, a node at level 0
// enters it below 0.19, and once there stays until coverage reaches 0.21.
int32_t lod_select(const std::vector<LodLevel>& lods, float coverage, int32_t current) {
    int32_t chosen = -1;
    for (int32_t i = 0; i < int32_t(lods.size()); ++i) {
        float f = i > current ? 0.95f : 1.05f;
        if (coverage < lods[size_t(i)].coverage_threshold * f) chosen = i;
    }
    return chosen;
}

gpu::BindGroupLayout uniform_3d_layout_create(const gpu::Device& device) {
    gpu::BindGroupLayoutEntry e;
    e.binding = 0;
    e.visibility = gpu::ShaderStage::Vertex | gpu::ShaderStage::Fragment;
    e.buffer.type = gpu::BufferBindingType::Uniform;
    e.buffer.min_binding_size = sizeof(Uniforms3D);
    return device.create_bind_group_layout({.label = "uniform_3d_layout", .entries = {e}});
}

void scene_prepare_nodes(Scene& s, const gpu::Device& device, const gpu::Queue& queue, const Mat4f& vp,
                         const Mat4f& prev_vp, const gpu::BindGroupLayout& uniform_layout,
                         const OcclusionState* occlusion, GpuDrivenState* gpu_driven, uint8_t imported_refraction) {
    s.imported_refraction = imported_refraction;
    bool compat = gpu_driven && gpu_driven->compatibility_stream;

    // One scan: the all-opaque test, the plain-node count and the slots this frame will hand out.
    bool all_opaque = true, overlay = false;
    uint32_t plain = 0, new_slots = 0;
    // Slots are counted under the same conditions by which the second pass assigns them, hidden
    // nodes included; a mismatch could let a slot land past the pool.
    for (SceneNode& n : s.nodes) {
        if (!node_occupied(n) || !node_has_geometry(n)) continue;
        if (n.group == 1) overlay = true;
        if (n.visible && !n.uniform_slot_assigned) ++new_slots;
        if (!n.visible || n.hidden) continue;
        if (all_opaque) {
            // A non-finite opacity does not count as translucent, matching write_uniforms, which
            // stores 1 for it.
            if (std::isfinite(n.opacity) && n.opacity < 1.0f) all_opaque = false;
            if (!compat && n.alpha_cutoff > 0.0f) all_opaque = false;
        }
        if (plain_node(n, imported_refraction)) ++plain;
    }
    s.gpu_driven_active = all_opaque && plain >= kGpuDrivenMinPlainNodes ? 1 : 0;
    s.may_have_overlay_nodes = overlay ? 1 : 0;
    if (gpu_driven) geometry_arena_retire(gpu_driven->arena, queue, s.retired_allocations);
    s.has_blend_nodes = s.has_layered_blend_nodes = s.has_transmissive_nodes = s.has_transmissive_dielectric_nodes = 0;
    s.has_mirrored_nodes = 0;

    // The pool covers every slot of this frame before any node is written, so each node's
    // uniforms and bind group are made in the same pass.
    uint32_t needed = std::max<uint32_t>(s.next_uniform_slot + new_slots, 32);
    // Capacity doubles from 64: 60 slots in use plus 10 new ones need 70, so the pool grows to
    // 128.
    if (needed > s.uniform_pool_capacity) {
        uint32_t cap = 64;
        while (cap < needed) cap *= 2;
        s.uniform_pool = device ? device.create_buffer({.label = "scene_node_uniform_pool",
                                                        .size = uint64_t(cap) * kUniformSlotBytes,
                                                        .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst})
                                : gpu::Buffer{};
        s.uniform_pool_capacity = cap;
        // The old bind groups point at the replaced buffer; clearing them makes the second pass
        // build new ones.
        for (SceneNode& n : s.nodes) n.uniform_bind_group = {};
        // Resizing keeps the bytes already staged, so unchanged nodes need no rewrite. The new
        // buffer holds none of them, which is why an upload is forced even if no node changes.
        s.uniform_staging.resize(size_t(cap) * kUniformSlotBytes, 0);
        s.uniform_upload_pending = 1;
    }

    // A node's bytes are reused only within the camera epoch they were written in: a node left
    // out of some frames (invisible, without geometry) may have missed a camera change.
    if (!same(vp, s.prepared_view_proj) || !same(prev_vp, s.prepared_prev_view_proj)) s.camera_epoch += 1;
    s.prepared_view_proj = vp;
    s.prepared_prev_view_proj = prev_vp;
    Frustum frustum = frustum_from_view_proj(vp);
    ResidencyContext ctx{device, queue, gpu_driven};
    bool any_prepared = false, bytes_changed = false;
    uint64_t highest = 0;
    for (uint32_t i = 0; i < s.nodes.size(); ++i) {
        SceneNode& n = s.nodes[i];
        if (!node_occupied(n)) continue;
        scene_check_slot(s, i);
        if (!s.gpu_driven_active && n.arena_placed) node_arena_release(s, n);
        if (!node_has_geometry(n)) {
            node_arena_release(s, n);
            continue;
        }
        // An invisible node keeps its slot, previous transform and recorded inputs as they were.
        if (!n.visible) continue;

        node_material_class_update(n);
        bool layered = n.class_layered != 0;
        if (!n.hidden && n.alpha_mode == 2) {
            s.has_blend_nodes = 1;
            if (layered) s.has_layered_blend_nodes = 1;
        }
        if (n.class_transmissive) {
            float m = std::clamp(n.metallic, 0.0f, 1.0f);
            // Any metallic value below 1 leaves a dielectric share: 0.3 leaves 0.7. Hidden nodes
            // count for this flag, but not for the next one.
            if (1.0f - m > 0.0f) s.has_transmissive_dielectric_nodes = 1;
            if (!n.hidden) s.has_transmissive_nodes = 1;
        }

        // When clean, the model stays unset and must not be read; the mirrored flag, world box and
        // frustum result are kept from the earlier frame. The epoch match makes the frustum result
        // reusable.
        bool clean = n.uniform_slot_assigned && unchanged_since_prepared(n, s.camera_epoch);
        Mat4f model;
        if (!clean) {
            model = model_of(n.transform, n.mesh_transform);
            n.mirrored = mat4_mirrors(model) ? 1 : 0;
        }
        if (n.mirrored && !n.hidden) s.has_mirrored_nodes = 1;
        if (!bounds_empty(n)) {
            if (!clean) {
                world_box(n, model, n.world_bounds_min, n.world_bounds_max);
                n.in_frustum = frustum_culls_aabb(frustum, n.world_bounds_min, n.world_bounds_max) ? 0 : 1;
            }
            // Tested again even for a clean node, since occlusion can change while node and camera
            // rest.
            n.occluded =
                n.in_frustum && !occlusion_test_box(occlusion, n.world_bounds_min, n.world_bounds_max, vp) ? 1 : 0;
            if (!n.lods.empty() && n.in_frustum && !n.occluded)
                n.lod = lod_select(n.lods, screen_coverage(n.world_bounds_min, n.world_bounds_max, vp), n.lod);
            else
                n.lod = -1;
        } else {
            // Without bounds there is nothing to cull by, so the node counts as in view and its
            // world box is left inverted.
            for (int a = 0; a < 3; ++a) {
                n.world_bounds_min[a] = kBig;
                n.world_bounds_max[a] = -kBig;
            }
            n.in_frustum = 1;
            n.occluded = 0;
        }

        node_geometry_residency(s, n, i, ctx);

        if (!n.uniform_slot_assigned) {
            n.uniform_slot = s.next_uniform_slot++;
            n.uniform_slot_assigned = 1;
        }
        any_prepared = true;
        if (n.group == 0 && n.gi_recapture && n.gi_slot_assigned) {
            // Once in the queue at most: a node flagged for every frame must not grow it.
            const double h = scene_node_handle(s, i);
            if (std::find(s.gi_capture_requests.begin(), s.gi_capture_requests.end(), h) ==
                s.gi_capture_requests.end())
                s.gi_capture_requests.push_back(h);
        }

        // Without a device the staging bytes are still written; only the bind group and upload are
        // skipped.
        if (s.uniform_pool || !device) {
            if (!clean) {
                // The order matters: write_uniforms reads prev_transform for motion, so advancing
                // it first would erase the movement.
                bool still = write_uniforms(s, n, model, vp, prev_vp);
                n.prev_transform = n.transform;
                record_prepared(n, still, s.camera_epoch);
                bytes_changed = true;
            }
            if (!n.uniform_bind_group && s.uniform_pool)
                n.uniform_bind_group =
                    device.create_bind_group({.label = "scene_node_uniform_bg",
                                              .layout = uniform_layout,
                                              .entries = {{.binding = 0,
                                                           .buffer = s.uniform_pool,
                                                           .offset = uint64_t(n.uniform_slot) * kUniformSlotBytes,
                                                           .size = sizeof(Uniforms3D)}}});
            // The end of the highest slot visited, clean nodes included, so an upload after growth
            // carries their bytes too. Slot 4 ends at five slot strides.
            highest = std::max<uint64_t>(highest, (uint64_t(n.uniform_slot) + 1) * kUniformSlotBytes);
        }
    }

    // The bytes reach the pool with one write; a frame that changed none of them writes nothing.
    if (any_prepared && highest > 0 && s.uniform_pool && (bytes_changed || s.uniform_upload_pending)) {
        // The pending mark is cleared only after a write, so an upload owed by a grown pool
        // carries over to a later frame if this one prepares no node.
        queue.write_buffer(s.uniform_pool, 0, s.uniform_staging.data(), size_t(highest));
        s.uniform_upload_pending = 0;
    }

    if (gpu_driven) geometry_arena_retire(gpu_driven->arena, queue, s.retired_allocations);
}

}  // namespace alder
