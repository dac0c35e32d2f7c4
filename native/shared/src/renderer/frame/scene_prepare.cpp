// The end of frame's scene preparation for the 3D frame, over the renderer's objects.
#include <cstring>

#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/core/texture_streaming.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/frame/scene_frame.hpp"
#include "engine/renderer/materials/layered_pbr_scene.hpp"
#include "engine/renderer/passes/layered_pbr_refraction.hpp"
#include "engine/renderer/passes/refraction.hpp"
#include "engine/renderer/scene/materials.hpp"
#include "engine/renderer/scene/prepare.hpp"
#include "engine/renderer/textures/material_indirection.hpp"
#include "engine/virtual_geometry/integration.hpp"

namespace alder {

// Turns scene nodes into global material records and readies a scene's nodes and materials for the
// 3D frame. The preparation refreshes the frame view, hands the nodes this frame's and the
// previous frame's matrices, and then refreshes the materials through a table of handles and
// callbacks that reach back into the renderer. The record builder is one of those callbacks,
// installed only when the global table exists and GPU-driven drawing is on. The callbacks borrow
// the renderer and the table itself by reference, so they are valid only during the call that
// builds them.
uint32_t renderer_material_record_from_node(Renderer& r, const SceneNode& n) {
    if (!r.texture_store.global_table) return 0;
    const TextureStore& store = r.texture_store;
    // An index past the end of the identifier list gives 0 and never reads out of range: with five
    // entries, index 4 is looked up and index 5 gives 0.
    auto texture_id = [&](uint32_t t) -> uint32_t { return t < store.global_ids.size() ? store.global_ids[t] : 0; };
    const MaterialFactors f = material_factors_pack(n);
    GlobalMaterialRecord rec{};
    for (int i = 0; i < 4; ++i) {
        // The base colour is fixed at white here, while the other three factors come from the
        // packed node.
        rec.base_color[i] = 1.0f;
        rec.metal_rough[i] = f.metal_rough[i];
        rec.emissive[i] = f.emissive[i];
        rec.spec_gloss[i] = f.spec_gloss[i];
    }
    // The length is taken from the record, so the packed transforms must have the same size and
    // layout as the record's array.
    std::memcpy(rec.uv_transforms, f.uv_transforms, sizeof rec.uv_transforms);
    // A missing normal map reads as the flat default through identifier 0.
    rec.texture_ids_0[0] = texture_id(n.textures[0]);
    // Entry 0 of the identifier list may hold an identifier of its own, which the lookup would
    // return. The test keeps an absent normal map at 0, whereas the other four slots do look entry
    // 0 up.
    rec.texture_ids_0[1] = n.textures[1] != 0 ? texture_id(n.textures[1]) : 0;
    rec.texture_ids_0[2] = texture_id(n.textures[2]);
    rec.texture_ids_0[3] = texture_id(n.textures[3]);
    // The fifth texture spills into the second group of identifiers; the rest of that group keeps
    // its initial value.
    rec.texture_ids_1[0] = texture_id(n.textures[4]);
    for (int i = 0; i < 4; ++i) {
        rec.sampler_ids_0[i] = store.linear_sampler_id;
        rec.sampler_ids_1[i] = store.linear_sampler_id;
    }
    return global_material_register(*store.global_table, rec);
}

void renderer_scene_prepare(Renderer& r, Scene& scene, Profiler& profiler) {
    profiler_begin_scope(profiler, "scene_prepare");
    // This has to come first, because the matrices and the jitter read below come from the
    // refreshed view.
    renderer_frame_view_refresh(r);
    // Both frames' positions carry this frame's jitter, so the motion between them has none.
    const FrameView& v = r.frame_view;
    const Mat4 prev = projection_jittered(v.prev_view_proj, v.jitter_clip[0], v.jitter_clip[1]);
    scene_prepare_nodes(scene, r.device, r.queue, v.jittered_view_proj, prev, r.uniform_3d_layout, r.occlusion.get(),
                        r.gpu_driven.get(), r.physical_transmission ? 1 : 0);
    SceneMaterialServices services;
    services.device = r.device;
    services.queue = r.queue;
    services.scene_material_layout = r.scene->scene_material_layout;
    services.shadow_cutout_layout = renderer_shadow_cutout_layout(r);
    services.material_sampler = r.alder_sampler;
    // The texture list is lent by pointer, as are the replaced textures below; the renderer keeps
    // ownership of both.
    services.textures = &r.texture_store.textures;
    services.default_normal_view = r.default_normal.view;
    services.gpu_driven_enabled = r.gpu_driven_on;
    services.replaced_textures = &r.replaced_textures;
    services.texture_stream_complete_material = [&r](const SceneNode& n) {
        if (r.texture_stream.empty()) return;
        StreamPinMaterial m;
        m.textures = {n.textures[0], n.textures[1], n.textures[2], n.textures[3], n.textures[4]};
        // Only slots in state 1 add their runtime identifier; slots in another state are passed
        // over.
        for (const LayeredTextureSlot& slot : n.layered.slots)
            if (slot.state == 1) m.extension_textures.push_back(slot.runtime_id);
        // The two transmission textures live outside the layered slots, so they are gathered
        // separately under the same state test.
        for (const LayeredTextureSlot* slot : {&n.transmission.transmission_texture, &n.transmission.thickness_texture})
            if (slot->state == 1) m.extension_textures.push_back(slot->runtime_id);
        m.alpha_cutoff = n.alpha_cutoff;
        m.transmissive = node_transmissive(n);
        m.layered = material_uses_layered_pbr(n.layered);
        texture_stream_pin_material_textures(r, m);
    };
    // Both callbacks dereference the global table, so they are set only when it exists. Otherwise
    // they stay unset and no record is registered or retired through them.
    if (r.texture_store.global_table && r.gpu_driven_on) {
        services.material_record_from_node = [&r](const SceneNode& n) { return renderer_material_record_from_node(r, n); };
        services.material_records_retire = [&r](std::vector<uint32_t>& ids) {
            global_material_release(*r.texture_store.global_table, r.queue, ids);
            // Emptying the caller's list keeps the same identifiers from being released a second
            // time on a later call.
            ids.clear();
        };
    }
    services.imported_refraction = r.physical_transmission ? 1 : 0;
    if (r.physical_transmission) {
        services.physical_refraction_bind = [&r](const SceneNode& n, const gpu::Buffer& uniform, bool has_uv1) {
            return refractive_material_bind(r, n, uniform, has_uv1);
        };
        // The table is captured by reference, so this callback also sees members assigned after
        // it, such as the layered bind below.
        services.layered_refractive_material_bind = [&r, &services](const SceneNode& n, const gpu::Buffer& uniform,
                                                                    bool has_uv1) {
            return layered_refractive_material_bind(r, services, n, uniform, has_uv1);
        };
    }
    services.layered_scene_material_bind = [&r, &services](const SceneNode& n, const gpu::Buffer& factors,
                                                           bool has_uv1) {
        return layered_scene_material_bind(r, services, n, factors, has_uv1);
    };
    // The table must be complete by now, since this call is what receives it.
    scene_materials_refresh(scene, services);
    profiler_end_scope(profiler, "scene_prepare");
    // Virtual-geometry instances of this frame, after the preparation.
    vg_frame_submit(r, scene);
}

}  // namespace alder
