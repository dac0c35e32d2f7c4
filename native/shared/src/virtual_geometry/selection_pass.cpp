/*
 * Turns a camera and a list of mesh instances into checked numbers and raw uniform bytes, without
 * touching the GPU. The block from vg_camera_block goes to vg_selection_prepare, which tests it
 * and the instances against the pool and the selector's limits and yields an outcome.
 * vg_selection_uniform packs that outcome, so preparation has to come first; vg_occlusion_uniform
 * needs only the camera, the frame descriptor and the last capture. Matrices are column-major
 * throughout, and no state is kept between calls.
 */
#include "engine/virtual_geometry/selection_pass.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace alder {

namespace {

using TK = VirtualTraversalError::Kind;

void put(uint8_t* out, size_t at, const void* v, size_t n) { std::memcpy(out + at, v, n); }
void put_u32(uint8_t* out, size_t at, uint32_t v) { put(out, at, &v, 4); }
void put_f32(uint8_t* out, size_t at, float v) { put(out, at, &v, 4); }

std::array<float, 3> cross(const float* a, const float* b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float dot(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

bool all_finite(const float* v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

}  // namespace

uint32_t vg_render_height(uint32_t surface_height, float scale) {
    // NaN has to be replaced before the clamp, because comparisons with NaN are false and
    // std::clamp would hand it back.
    const float s = std::clamp(std::isnan(scale) ? 0.15f : scale, 0.15f, 1.0f);
    const double h = std::round(double(surface_height) * double(s));
    uint32_t out = 0;
    // The upper test keeps the cast in range, since converting a larger double to uint32_t is
    // undefined. A height of 1080 at scale 0.5 gives 540; 3 at 0.15 gives 0.45, rounds to 0 and
    // comes back as 1.
    if (!(h > 0)) out = 0;
    else if (h > 4294967040.0) out = 0xFFFFFFFFu;
    else out = uint32_t(h);
    return out == 0 ? 1 : out;
}

VirtualCameraBlock vg_camera_block(const std::array<float, 16>& m, const std::array<std::array<float, 4>, 6>& planes,
                                   const std::array<float, 3>& position, float projection_11, uint32_t render_height,
                                   float error_threshold) {
    VirtualCameraBlock b{};
    std::memcpy(b.view_projection, m.data(), 64);
    std::memcpy(b.planes, planes.data(), sizeof(b.planes));
    std::memcpy(b.position, position.data(), 12);
    // Pixels covered by one unit at distance one: a projection_11 of 1 and a height of 1080 give
    // 540. The absolute value lets a projection with flipped Y pass the positive-scale check in
    // vg_selection_prepare.
    b.projection_scale = std::fabs(projection_11) * float(render_height) * 0.5f;
    b.error_threshold = error_threshold;
    return b;
}

// For a perspective camera this is clip-space w at the near plane: the distance from camera to
// plane, times the length of the matrix row that produces w. With normal (0, 0, -1), offset -0.1,
// the camera at the origin and a w row of length 1, the result is 0.1.
float vg_near_distance(const VirtualCameraBlock& c) {
    const float* n = c.planes[4];
    const float* m = c.view_projection;
    const float l = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    const float w = std::sqrt(m[3] * m[3] + m[7] * m[7] + m[11] * m[11]);
    // An orthographic matrix has zeros in these three elements, so it ends here; the negated test
    // also catches NaN lengths.
    if (!(l > 1e-5f && w > 1e-5f)) return 1e-5f;
    const float* p = c.position;
    return std::max(w * (-(n[0] * p[0] + n[1] * p[1] + n[2] * p[2] + n[3]) / l), 1e-5f);
}

bool vg_is_affine(const float m[16]) {
    if (!all_finite(m, 16)) return false;
    return std::fabs(m[3]) <= 1e-6f && std::fabs(m[7]) <= 1e-6f && std::fabs(m[11]) <= 1e-6f &&
           std::fabs(m[15] - 1.0f) <= 1e-6f;
}

std::optional<VirtualNormalData> vg_instance_normal_data(const float m[16]) {
    if (!vg_is_affine(m)) return std::nullopt;
    const float *c0 = m, *c1 = m + 4, *c2 = m + 8;
    const auto c01 = cross(c0, c1), c12 = cross(c1, c2), c20 = cross(c2, c0);
    const float det = dot(c2, c01.data());
    if (!std::isfinite(det) || !(std::fabs(det) > 1e-12f)) return std::nullopt;
    // Columns of the inverse transpose are (c1 × c2, c2 × c0, c0 × c1) / det; rows are stored.
    const std::array<float, 3> cols[3] = {c12, c20, c01};
    VirtualNormalData d;
    for (int r = 0; r < 3; ++r)
        d.rows[r] = {cols[0][r] / det, cols[1][r] / det, cols[2][r] / det, 0.0f};
    // Squared column lengths are compared with the largest, and the dot products test for right
    // angles. A uniform scale of 2 gives 4, 4, 4 and a tolerance of 0.0004; the tolerance never
    // falls under 0.0001.
    const float s0 = dot(c0, c0), s1 = dot(c1, c1), s2 = dot(c2, c2);
    const float s = std::max({s0, s1, s2, 0.0f});
    const float tol = std::max(s, 1.0f) * 1e-4f;
    d.uniform_scale = std::fabs(s0 - s) <= tol && std::fabs(s1 - s) <= tol && std::fabs(s2 - s) <= tol &&
                      std::fabs(dot(c0, c1)) <= tol && std::fabs(dot(c0, c2)) <= tol && std::fabs(dot(c1, c2)) <= tol;
    d.negative_determinant = det < 0;
    return d;
}

VgExpected<VirtualSelectionOutcome, VirtualTraversalError> vg_selection_prepare(
    const VirtualSelectorState& selector, VirtualGeometryPool& pool, std::vector<GpuVirtualInstance>& instances,
    const VirtualCameraBlock& camera) {
    if (pool.identity != selector.pool_identity) return VirtualTraversalError::make(TK::DifferentPool);
    // Negated comparisons make NaN fail. The block is read as 45 consecutive floats, which holds
    // only while it has no padding and no member of another type.
    if (!(camera.projection_scale > 0) || !(camera.error_threshold >= 0) ||
        !all_finite(reinterpret_cast<const float*>(&camera), sizeof(camera) / 4))
        return VirtualTraversalError::make(TK::InvalidCamera);
    if (instances.size() > selector.instance_capacity)
        return VirtualTraversalError::make(TK::TooManyInstances, {instances.size(), selector.instance_capacity});
    // Spans are collected apart and copied over after the last check, so a failure at a later
    // instance cannot leave earlier ones changed.
    std::vector<std::array<uint32_t, 2>> spans;
    spans.reserve(instances.size());
    uint32_t largest = 0;
    for (const GpuVirtualInstance& in : instances) {
        const uint32_t id = in.instance_info[0], index = in.instance_info[1], filter = in.instance_info[3];
        const auto bad = VirtualTraversalError::make(TK::BadTransform, {index});
        const float* f = reinterpret_cast<const float*>(&in);
        // Every float: model, normal rows, previous model, tint (info and span words are integers).
        if (!all_finite(f, 28) || !all_finite(in.previous_model, 16) || !all_finite(in.model_tint, 4)) return bad;
        const auto nd = vg_instance_normal_data(in.model);
        // The comparison is bytewise, so the submitted rows must come from the same arithmetic as
        // vg_instance_normal_data; even -0.0 against 0.0 is rejected.
        if (!nd || std::memcmp(nd->rows.data(), in.normal_rows, sizeof(in.normal_rows)) != 0) return bad;
        // Apart from the previous-Hi-Z bit, the flags word must equal the recomputed bits: 1 for
        // uniform scale, 2 for a mirrored matrix, 3 for both.
        if ((in.instance_info[2] & ~kVirtualInstancePreviousHiz) !=
            (nd->uniform_scale ? 1u : 0u) + (nd->negative_determinant ? 2u : 0u))
            return bad;
        // The masked mesh index counts from 1, so 0 is turned away before the subtraction that
        // makes the slot could wrap.
        if ((id & kVirtualMeshIndexMask) == 0 || !vg_is_affine(in.previous_model)) return bad;
        auto mesh = virtual_resolve_mesh(pool.meshes, id);
        if (!mesh) return VirtualTraversalError::wrap(mesh.error());
        const VirtualArchive& a = *(*mesh)->archive;
        const uint32_t slot = (id & kVirtualMeshIndexMask) - 1;
        uint32_t first = 0, count = 0;
        if (filter == kVirtualNoSourceFilter) {
            for (const VirtualClusterRecord& c : a.clusters)
                if (c.source_mesh != a.clusters.front().source_mesh)
                    return VirtualTraversalError::make(TK::NeedsSourceFilter, {id});
            // The single source's root range (cooked meshes keep their roots last).
            if (!a.roots.empty()) first = a.roots.begin()->second.first;
            count = slot < pool.bindings.size() ? pool.bindings[slot].root_count : 0;
        } else {
            const bool any = std::any_of(a.clusters.begin(), a.clusters.end(),
                                         [&](const VirtualClusterRecord& c) { return c.source_mesh == filter; });
            const auto it = a.roots.find(filter);
            if (!any || it == a.roots.end()) return VirtualTraversalError::make(TK::NoEligibleClusters, {id, filter});
            first = it->second.first;
            count = it->second.end - it->second.first;
        }
        auto again = virtual_resolve_mesh(pool.meshes, id);
        if (!again) return VirtualTraversalError::wrap(again.error());
        if (slot >= pool.bindings.size() || (pool.bindings[slot].flags & 2) == 0)
            return VirtualTraversalError::make(TK::NoMaterialBinding, {id});
        largest = std::max(largest, count);
        spans.push_back({first + pool.bindings[slot].cluster_base, count});
    }
    // Rounds up to groups of 64 roots, in 64 bits so the addition cannot wrap: 130 roots need 3
    // groups, 0 roots need 0.
    const uint32_t workgroups = uint32_t((uint64_t(largest) + 63) / 64);
    if (workgroups > selector.workgroup_limit)
        return VirtualTraversalError::make(TK::TooManyWorkgroups, {workgroups, selector.workgroup_limit});
    for (size_t i = 0; i < instances.size(); ++i) {
        instances[i].root_span[0] = spans[i][0];
        instances[i].root_span[1] = spans[i][1];
        instances[i].root_span[2] = instances[i].root_span[3] = 0;
    }
    return VirtualSelectionOutcome{uint32_t(instances.size()), largest, workgroups};
}

std::array<uint8_t, 224> vg_selection_uniform(const VirtualCameraBlock& c, const VirtualSelectorState& s,
                                              const VirtualGeometryPool& pool, const VirtualSelectionOutcome& o) {
    // Bytes 188 to 191 and 220 to 223 are not written below and stay zero. The offsets are set by
    // hand, so they must change together with the shader's struct.
    std::array<uint8_t, 224> u{};
    uint8_t* p = u.data();
    put(p, 0, c.planes, 96);
    put(p, 96, c.view_projection, 64);
    put(p, 160, c.position, 12);
    put_f32(p, 172, c.projection_scale);
    put_f32(p, 176, c.error_threshold);
    put_f32(p, 180, 1e-5f);
    put_f32(p, 184, vg_near_distance(c));
    put_u32(p, 192, o.instance_count);
    put_u32(p, 196, o.largest_root_count);
    put_u32(p, 200, s.word_a);
    put_u32(p, 204, s.word_b);
    put_u32(p, 208, pool.p2);
    put_u32(p, 212, pool.p1);
    put_u32(p, 216, s.follow_up_size);
    return u;
}

std::array<uint8_t, 288> vg_occlusion_uniform(const VirtualCameraBlock& c,
                                              const std::optional<VirtualFrameDescriptor>& d,
                                              const std::optional<VirtualHizCaptureRecord>& cap) {
    static constexpr std::array<float, 16> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::array<uint8_t, 288> u{};
    uint8_t* p = u.data();
    // History counts only if the capture was taken exactly one stamp earlier at the same size:
    // stamp 7 pairs with a capture of stamp 6. A descriptor left at its default stamp of 0 does
    // not qualify.
    const bool valid = d && d->stamp != 0 && (d->flags & 1) == 0 && cap && cap->stamp + 1 == d->stamp &&
                       cap->width == d->width && cap->height == d->height;
    std::array<float, 16> vp, view;
    std::memcpy(vp.data(), c.view_projection, 64);
    view = identity;
    uint32_t w = 1, h = 1;
    if (d) vp = d->view_projection, view = d->view, w = d->width, h = d->height;
    // Without usable history the capture's slots repeat the current matrices, and the word at 268
    // tells the two cases apart.
    put(p, 0, valid ? cap->view_projection.data() : vp.data(), 64);
    put(p, 64, valid ? cap->view.data() : view.data(), 64);
    put(p, 128, vp.data(), 64);
    put(p, 192, view.data(), 64);
    // Half the frame size, kept between 1 and 256 so the reciprocals below cannot divide by zero:
    // 1920 by 1080 gives 256 by 256, 400 by 300 gives 200 by 150.
    const uint32_t hw = std::min(std::max(1u, w >> 1), 256u), hh = std::min(std::max(1u, h >> 1), 256u);
    put_u32(p, 256, hw);
    put_u32(p, 260, hh);
    put_u32(p, 264, 9);
    put_u32(p, 268, valid ? 1 : 0);
    put_f32(p, 272, 1.0f / float(hw));
    put_f32(p, 276, 1.0f / float(hh));
    put_f32(p, 280, 0.02f);
    put_f32(p, 284, 0.1f);
    return u;
}

}  // namespace alder
