#include "renderer/scene/prepare.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "renderer/scene/materials.hpp"
#include "renderer/scene/queries.hpp"
#include "renderer/scene/residency.hpp"
#include "stop.hpp"

namespace alder {

namespace {

constexpr float kBig = 3.4028235e38f;

bool plain_node(const SceneNode& n, uint8_t imported_refraction) {
    return n.visible && !n.hidden && n.group == 0 && node_has_geometry(n) && !(n.alpha_cutoff > 0.0f) &&
           n.alpha_mode != 2 && !(imported_refraction && node_transmissive(n)) &&
           !material_uses_layered_pbr(n.layered) && opacity_full(n.opacity);
}

bool bounds_empty(const SceneNode& n) { return n.local_bounds_min[0] > n.local_bounds_max[0]; }

void world_box(const SceneNode& n, float mn[3], float mx[3]) {
    Mat4f m = node_model(n);
    for (int a = 0; a < 3; ++a) {
        mn[a] = kBig;
        mx[a] = -kBig;
    }
    for (int c = 0; c < 8; ++c) {
        float x = (c & 4) ? n.local_bounds_max[0] : n.local_bounds_min[0];
        float y = (c & 2) ? n.local_bounds_max[1] : n.local_bounds_min[1];
        float z = (c & 1) ? n.local_bounds_max[2] : n.local_bounds_min[2];
        std::array<float, 4> p = mat4_transform_point(m, x, y, z);
        for (int a = 0; a < 3; ++a) {
            mn[a] = std::min(mn[a], p[a]);
            mx[a] = std::max(mx[a], p[a]);
        }
    }
}

void write_uniforms(Scene& s, SceneNode& n, const Mat4f& vp, const Mat4f& prev_vp) {
    Uniforms3D u = node_uniforms(vp, prev_vp, node_model(n), mat4_mul(n.prev_transform, n.mesh_transform),
                                 n.base_color, n.opacity);
    uint64_t at = uint64_t(n.uniform_slot) * kUniformSlotBytes;
    if (at + sizeof u > s.uniform_staging.size()) stop("node uniform slot lies past the uniform staging bytes");
    std::memcpy(s.uniform_staging.data() + at, &u, sizeof u);
}

}  // namespace

float screen_coverage(const float mn[3], const float mx[3], const Mat4f& vp) {
    float lo[2] = {kBig, kBig}, hi[2] = {-kBig, -kBig};
    for (int c = 0; c < 8; ++c) {
        std::array<float, 4> p = mat4_transform_point(vp, (c & 4) ? mx[0] : mn[0], (c & 2) ? mx[1] : mn[1],
                                                       (c & 1) ? mx[2] : mn[2]);
        if (!(p[3] > 0.001f)) return 1.0f;  // camera inside or behind: a NaN w counts the same
        for (int a = 0; a < 2; ++a) {
            float ndc = p[a] / p[3];
            lo[a] = std::min(lo[a], ndc);
            hi[a] = std::max(hi[a], ndc);
        }
    }
    float cov = 0.5f * std::max(hi[0] - lo[0], hi[1] - lo[1]);
    if (!(cov >= 0.0f)) return 1.0f;
    return std::min(cov, 1.0f);
}

int32_t lod_select(const std::vector<LodLevel>& lods, float coverage, int32_t current) {
    int32_t chosen = -1;
    for (int32_t i = 0; i < int32_t(lods.size()); ++i) {
        float f = i > current ? 0.95f : 1.05f;
        if (coverage < lods[size_t(i)].coverage_threshold * f) chosen = i;
    }
    return chosen;
}

gpu::BindGroupLayout uniform_3d_layout_create(const gpu::Device& device) {
    gpu::Device d = device;
    gpu::BindGroupLayoutEntry e;
    e.binding = 0;
    e.visibility = gpu::ShaderStage::Vertex | gpu::ShaderStage::Fragment;
    e.buffer.type = gpu::BufferBindingType::Uniform;
    e.buffer.min_binding_size = sizeof(Uniforms3D);
    return d.create_bind_group_layout({.label = "uniform_3d_layout", .entries = {e}});
}

void scene_prepare_nodes(Scene& s, const gpu::Device& device, const gpu::Queue& queue, const Mat4f& vp,
                         const Mat4f& prev_vp, const gpu::BindGroupLayout& uniform_layout,
                         const OcclusionState* occlusion, GpuDrivenState* gpu_driven, uint8_t imported_refraction) {
    s.imported_refraction = imported_refraction;
    bool compat = gpu_driven && gpu_driven->compatibility_stream;

    bool all_opaque = true;
    uint32_t plain = 0;
    for (const SceneNode& n : s.nodes) {
        if (!node_occupied(n)) continue;
        if (all_opaque && n.visible && !n.hidden && node_has_geometry(n)) {
            if (std::isfinite(n.opacity) && n.opacity < 1.0f) all_opaque = false;
            if (!compat && n.alpha_cutoff > 0.0f) all_opaque = false;
        }
        if (plain_node(n, imported_refraction)) ++plain;
    }
    s.gpu_driven_active = all_opaque && plain >= kGpuDrivenMinPlainNodes ? 1 : 0;

    gpu::Queue q = queue;
    if (gpu_driven) geometry_arena_retire(gpu_driven->arena, q, s.retired_allocations);
    s.has_blend_nodes = s.has_layered_blend_nodes = s.has_transmissive_nodes = s.has_transmissive_dielectric_nodes =
        0;

    Frustum frustum = frustum_from_view_proj(vp);
    ResidencyContext ctx{device, queue, gpu_driven};
    bool any_prepared = false;
    for (uint32_t i = 0; i < s.nodes.size(); ++i) {
        SceneNode& n = s.nodes[i];
        if (!node_occupied(n)) continue;
        scene_check_slot(s, i);
        if (!s.gpu_driven_active && n.arena_placed) node_arena_release(s, n);
        if (!node_has_geometry(n)) {
            node_arena_release(s, n);
            continue;
        }
        if (!n.visible) continue;

        bool layered = material_uses_layered_pbr(n.layered);
        if (!n.hidden && n.alpha_mode == 2) {
            s.has_blend_nodes = 1;
            if (layered) s.has_layered_blend_nodes = 1;
        }
        if (node_transmissive(n)) {
            float m = std::clamp(n.metallic, 0.0f, 1.0f);
            if (1.0f - m > 0.0f) s.has_transmissive_dielectric_nodes = 1;
            if (!n.hidden) s.has_transmissive_nodes = 1;
        }

        if (!bounds_empty(n)) {
            world_box(n, n.world_bounds_min, n.world_bounds_max);
            n.in_frustum = frustum_culls_aabb(frustum, n.world_bounds_min, n.world_bounds_max) ? 0 : 1;
            n.occluded =
                n.in_frustum && !occlusion_test_box(occlusion, n.world_bounds_min, n.world_bounds_max, vp) ? 1 : 0;
            if (!n.lods.empty() && n.in_frustum && !n.occluded)
                n.lod = lod_select(n.lods, screen_coverage(n.world_bounds_min, n.world_bounds_max, vp), n.lod);
            else
                n.lod = -1;
        } else {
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
        if (n.group == 0 && n.gi_recapture && n.gi_slot_assigned)
            s.gi_capture_requests.push_back(scene_node_handle(s, i));
    }

    uint32_t needed = std::max<uint32_t>(s.next_uniform_slot, 32);
    if (needed > s.uniform_pool_capacity) {
        uint32_t cap = 64;
        while (cap < needed) cap *= 2;
        gpu::Device d = device;
        s.uniform_pool = d ? d.create_buffer({.label = "scene_node_uniform_pool",
                                              .size = uint64_t(cap) * kUniformSlotBytes,
                                              .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst})
                           : gpu::Buffer{};
        s.uniform_pool_capacity = cap;
        for (SceneNode& n : s.nodes) n.uniform_bind_group = {};
        s.uniform_staging.resize(size_t(cap) * kUniformSlotBytes, 0);
    }

    uint64_t highest = 0;
    if (s.uniform_pool || !device) {
        for (SceneNode& n : s.nodes) {
            if (!node_occupied(n) || !n.visible || !node_has_geometry(n) || !n.uniform_slot_assigned) continue;
            write_uniforms(s, n, vp, prev_vp);
            n.prev_transform = n.transform;
            if (!n.uniform_bind_group && s.uniform_pool) {
                gpu::Device d = device;
                n.uniform_bind_group = d.create_bind_group(
                    {.label = "scene_node_uniform_bg",
                     .layout = uniform_layout,
                     .entries = {{.binding = 0,
                                  .buffer = s.uniform_pool,
                                  .offset = uint64_t(n.uniform_slot) * kUniformSlotBytes,
                                  .size = sizeof(Uniforms3D)}}});
            }
            highest = std::max<uint64_t>(highest, (uint64_t(n.uniform_slot) + 1) * kUniformSlotBytes);
        }
    }
    if (any_prepared && highest > 0 && s.uniform_pool)
        q.write_buffer(s.uniform_pool, 0, s.uniform_staging.data(), size_t(highest));

    if (gpu_driven) geometry_arena_retire(gpu_driven->arena, q, s.retired_allocations);
}

}  // namespace alder
