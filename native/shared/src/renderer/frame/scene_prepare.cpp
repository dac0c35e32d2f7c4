// The end of frame's scene preparation for the 3D frame, over the renderer's objects.
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/frame/scene_frame.hpp"
#include "engine/renderer/scene/materials.hpp"
#include "engine/renderer/scene/prepare.hpp"

namespace alder {

void renderer_scene_prepare(Renderer& r, Scene& scene, Profiler& profiler) {
    profiler_begin_scope(profiler, "scene_prepare");
    ScenePassState& st = *r.scene_pass;
    const Mat4& view_proj = r.camera_matrices[kCamViewProj];
    scene_prepare_nodes(scene, r.device, r.queue, view_proj, st.has_prev_view_proj ? st.prev_view_proj : view_proj,
                        r.uniform_3d_layout, r.occlusion.get(), r.gpu_driven.get(), 0);
    st.prev_view_proj = view_proj;
    st.has_prev_view_proj = true;
    SceneMaterialServices services;
    services.device = r.device;
    services.queue = r.queue;
    services.scene_material_layout = r.scene->scene_material_layout;
    services.shadow_cutout_layout = renderer_shadow_cutout_layout(r);
    services.material_sampler = r.alder_sampler;
    services.textures = &r.texture_store.textures;
    services.default_normal_view = r.default_normal.view;
    services.gpu_driven_enabled = r.gpu_driven_on;
    services.replaced_textures = &st.replaced_textures;
    scene_materials_refresh(scene, services);
    profiler_end_scope(profiler, "scene_prepare");
}

}  // namespace alder
