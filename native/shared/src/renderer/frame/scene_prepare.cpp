// The end of frame's scene preparation for the 3D frame, over the renderer's objects.
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/core/texture_streaming.hpp"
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
    services.replaced_textures = &r.replaced_textures;
    services.texture_stream_complete_material = [&r](const SceneNode& n) {
        if (r.texture_stream.empty()) return;
        StreamPinMaterial m;
        m.textures = {n.textures[0], n.textures[1], n.textures[2], n.textures[3], n.textures[4]};
        for (const LayeredTextureSlot& slot : n.layered.slots)
            if (slot.state == 1) m.extension_textures.push_back(slot.runtime_id);
        for (const LayeredTextureSlot* slot : {&n.transmission.transmission_texture, &n.transmission.thickness_texture})
            if (slot->state == 1) m.extension_textures.push_back(slot->runtime_id);
        m.alpha_cutoff = n.alpha_cutoff;
        m.transmissive = node_transmissive(n);
        m.layered = material_uses_layered_pbr(n.layered);
        texture_stream_pin_material_textures(r, m);
    };
    scene_materials_refresh(scene, services);
    profiler_end_scope(profiler, "scene_prepare");
}

}  // namespace alder
