/*
 * Gathers from the renderer what one frame of the shadow pass reads, such as light direction,
 * wind, camera matrices, joint groups and buffers. The result borrows instead of owning: the
 * shadow resources, the scene and the lighting block go in as raw pointers, so the renderer and
 * the scene must outlive the pass.
 */
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/materials/froxel.hpp"
#include "engine/renderer/materials/material_system.hpp"
#include "engine/renderer/passes/gpu_driven.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "engine/renderer/shadows/local_light_shadows.hpp"
#include "engine/renderer/shadows/shadow_pass.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"

namespace alder {

ShadowPassFrame shadow_pass_frame(Renderer& r, const Scene& scene) {
    namespace lo = lighting_offset;
    ShadowPassFrame f;
    f.device = r.device;
    f.queue = r.queue;
    f.shadows = r.shadows.get();
    // The pass only reads the scene; the caster-bounds query takes it by reference.
    f.scene = const_cast<Scene*>(&scene);
    f.shadows_on = r.shadows_enabled;
    f.light_dir = {r.lighting.f32(lo::light_dir), r.lighting.f32(lo::light_dir + 4), r.lighting.f32(lo::light_dir + 8)};
    f.view = r.camera_matrices[kCamView];
    f.projection = r.camera_matrices[kCamProj];
    f.camera_position = r.camera_position;
    f.wind = {r.lighting.f32(lo::wind), r.lighting.f32(lo::wind + 4), r.lighting.f32(lo::wind + 8),
              r.lighting.f32(lo::wind + 12)};
    f.render_scale = r.render_scale;
    f.imported_refraction = r.physical_transmission ? 1 : 0;
    f.joint_bg = r.joint_bg;
    for (const JointPage& p : r.joint_pages) f.joint_page_bgs.push_back(p.bind_group);
    f.lighting = &r.lighting;
    // The material system, froxel and GPU-driven parts are optional. Without them the handles keep
    // their defaults, and the pass tests the per-view and froxel buffers before writing to them.
    if (r.material_system) f.per_view_buffer = r.material_system->per_view_buffer;
    f.lighting_buffer = r.lighting_buffer;
    if (r.froxel) f.froxel_lights = r.froxel->lights;
    if (r.gpu_driven) {
        f.arena_vertices = r.gpu_driven->arena.vertex_buffer;
        f.arena_indices = r.gpu_driven->arena.index_buffer;
    }
    // The resources are dereferenced without a test, so they must exist by now. A zero budget
    // offers no lights.
    if (r.shadows->local_light.budget > 0) local_light_shadows_offer(r.shadows->local_light, r.lighting);
    return f;
}

}  // namespace alder
