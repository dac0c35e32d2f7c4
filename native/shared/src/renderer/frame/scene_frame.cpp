// The HDR scene pass, glow, final composite and 2D overlay as bodies of the 3D frame, over the
// renderer's objects; the 3D camera and the end of frame's scene preparation.
#include "engine/renderer/frame/scene_frame.hpp"

#include <algorithm>
#include <vector>

#include "base/stop.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/construct.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/frame/frame_3d.hpp"
#include "engine/renderer/frame/pass_context.hpp"
#include "engine/renderer/materials/layered_pbr_resources.hpp"
#include "engine/renderer/materials/layered_pbr_scene.hpp"
#include "engine/renderer/passes/embedded_wgsl.hpp"
#include "engine/renderer/passes/planar_pass.hpp"
#include "engine/renderer/passes/screen_space.hpp"
#include "engine/renderer/post/atmosphere_lut.hpp"
#include "engine/renderer/scene/arena.hpp"
#include "engine/renderer/textures/material_indirection.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "engine/virtual_geometry/integration.hpp"

namespace alder {

// Each pass body here gathers renderer state into one descriptor, takes its targets from the pass
// context, and hands both to a recording function that encodes the work. The camera setter fills
// the matrices that the scene body and the frame view refresh read, and the composite takes its
// motion from that frame view, so the camera has to be set before the refresh and the refresh run
// before the composite. The composite and overlay bodies share ctx.overlay_drawn, which keeps the
// 2D batch from being drawn twice. Resources that depend on target size are compared with the
// current targets and rebuilt in place.
void hdr_scene_frame_body(FramePassContext& ctx) {
    Renderer& r = ctx.renderer;
    if (!r.scene || !r.sky || !r.scene_pass) stop("the HDR scene pass runs over a constructed renderer");
    ScenePipelines& sp = *r.scene;
    ScenePassState& st = *r.scene_pass;
    SkyPass& sky = *r.sky;
    // The frame keeps only a pointer to this vector, so it must be a local that outlives the
    // hdr_scene call at the end.
    std::vector<gpu::BindGroup> joint_pages;
    joint_pages.reserve(r.joint_pages.size());
    for (const JointPage& p : r.joint_pages) joint_pages.push_back(p.bind_group);
    // The sky gets the surface size, while the scene frame below gets the render size from ctx.
    // The time is read back from the lighting block, 12 past the wind offset, so it is whatever
    // was last written there.
    const SkyUniformInputs sky_inputs{.view = r.camera_matrices[kCamView],
                                      .projection = r.camera_matrices[kCamProj],
                                      .camera_position = r.camera_position,
                                      .surface_width = r.surface_config.width,
                                      .surface_height = r.surface_config.height,
                                      .environment_intensity = 1.0f,
                                      .time_seconds = r.lighting.f32(lighting_offset::wind + 12),
                                      .cloud_cover = r.weather[0],
                                      .cloud = r.cloud,
                                      .wind = r.wind};
    ScenePassFrame f;
    f.device = r.device;
    f.queue = r.queue;
    f.scene = &ctx.scene;
    // With no layered resources this block is skipped and the layered fields keep their defaults.
    if (const LayeredSceneResources* layered = layered_scene_resources(r)) {
        f.layered_pipelines = &layered->opaque;
        // A mirroring transform, such as a scale of (-1, 1, 1), reverses triangle winding and
        // needs its own pipelines. Both the cached models and the scene's nodes are checked, so
        // the mirrored set is requested only when something uses it.
        const bool mirrored_model = std::any_of(st.models.begin(), st.models.end(),
                                                [](const CachedModel& m) { return mat4_mirrors(m.transform); });
        if (ctx.scene.has_mirrored_nodes || mirrored_model) f.layered_mirrored_pipelines = layered_scene_mirrored_pipelines(r);
        // Screen-space reflections give way only when all three conditions hold: with pt_mode 1
        // and hw_gi on but pt_output_ready still false, they stay in use.
        f.ssr_in_use = r.ssr_enabled && !(r.pt_mode != 0 && r.hw_gi && r.pt_output_ready);
        f.iridescence_active = &r.layered->iridescence_active;
        // Handed over as a callback, so the resources are made only if the scene pass asks for
        // them. A stale target has to be forgotten before the ensure call: if render_size now
        // gives 960 by 540 and the stored one is 1920 by 1080, it is dropped first.
        f.iridescence_ensure = [&r]() -> IridescenceSsrResources* {
            // A changed render size makes the target anew.
            if (IridescenceSsrResources* res = iridescence_ssr_resources(r);
                res && !(render_size({r.surface_config.width, r.surface_config.height}, r.render_scale) ==
                         Size2{res->width, res->height}))
                iridescence_ssr_forget(r);
            iridescence_ssr_metadata_pipelines(r, passes_wgsl::with_fullscreen_triangle(passes_wgsl::ssr));
            // Looked up again because the pointer tested above may just have been forgotten.
            return iridescence_ssr_resources(r);
        };
    }
    f.pipelines = {.depth_prepass = sp.depth_prepass.alpha_tested,
                   .depth_prepass_opaque = sp.depth_prepass.opaque,
                   .depth_visibility = {},
                   .node_depth_prepass = sp.depth_prepass.node,
                   .node_depth_prepass_opaque = sp.depth_prepass.node_opaque,
                   .scene = sp.scene,
                   .scene_prepassed = sp.prepassed,
                   .node_prepassed = sp.node_prepassed,
                   .node_depth_prepass_mirrored = sp.depth_prepass.node_mirrored,
                   .scene_mirrored = sp.scene_mirrored,
                   .node_prepassed_mirrored = sp.node_prepassed_mirrored,
                   .node_prepassed_default_textures = sp.node_prepassed_default_textures,
                   .node_prepassed_default_textures_mirrored = sp.node_prepassed_default_textures_mirrored,
                   .immediate = r.pipeline_3d};
    // Targets are resolved by graph name, which stops on an unknown name. The overlay depth is the
    // exception and comes straight from the renderer's second depth target.
    f.targets = {.depth = frame_resource_view(ctx, "scene-depth"),
                 .overlay_depth = r.targets.depth[1].view,
                 .hdr = frame_resource_view(ctx, "hdr-scene"),
                 .material = frame_resource_view(ctx, "material-properties"),
                 .velocity = frame_resource_view(ctx, "motion-vectors"),
                 .albedo = frame_resource_view(ctx, "albedo")};
    f.lighting_bg = r.lighting_bg;
    f.joint_bg = r.joint_bg;
    f.joint_page_bgs = &joint_pages;
    f.models = &st.models;
    f.primitives = &st.primitives;
    f.model_bind_groups = &r.model_uniform_bgs;
    f.view = r.camera_matrices[kCamView];
    f.projection = r.camera_matrices[kCamProj];
    // Passed apart from the drawing projection so that culling may use a different one;
    // renderer_camera_3d_set makes the two equal.
    f.culling_projection = r.camera_matrices[kCamCullProj];
    f.clear_color = r.clear_color;
    f.gpu_driven_enabled = r.gpu_driven_on;
    f.imported_refraction = r.physical_transmission ? 1 : 0;
    // Null when the renderer has no GPU-driven state; the arena buffers further down are then left
    // unset too.
    f.gpu_driven = r.gpu_driven.get();
    f.render_width = ctx.width;
    f.render_height = ctx.height;
    // Both callbacks are set together or both stay empty, so geometry rastered into depth also
    // gets its shading step.
    if (vg_enabled(r)) {
        f.virtual_geometry_raster = [&r](gpu::CommandEncoder& e, Profiler& p, const gpu::TextureView& depth, uint32_t w,
                                         uint32_t h) { vg_scene_raster(r, e, p, depth, w, h); };
        f.virtual_geometry_shade = [&r](gpu::RenderPassEncoder& pass) { return vg_scene_shade(r, pass); };
    }
    if (r.gpu_driven) {
        f.arena_vertex = r.gpu_driven->arena.vertex_buffer;
        f.arena_index = r.gpu_driven->arena.index_buffer;
    }
    if (r.texture_store.global_table) f.global_material_bg = r.texture_store.global_table->bind_group;
    f.sky = &sky;
    f.sky_inputs = &sky_inputs;
    f.transmittance = r.atmosphere->transmittance;
    // The frame took its own copy of the lighting bind group above, so the rebuilt one must be
    // stored in both the renderer and f. Updating only the renderer would leave the rest of this
    // pass on the old group.
    f.bind_procedural_lighting = [&] {
        r.lighting_bg =
            renderer_lighting_bind_group(r, sky.procedural_sky_equirect_view, sky.procedural_env_diffuse_view);
        sky.state.procedural_lighting_bound = 1;
        f.lighting_bg = r.lighting_bg;
    };
    f.planar_reflections = [&](gpu::CommandEncoder& encoder, Profiler& profiler) {
        planar_reflections_record(r, encoder, ctx.scene, profiler);
    };
    // The frame points at locals of this body, so nothing may keep those pointers after the call.
    // The report is stored in the scene pass state and outlives it.
    st.last_report = hdr_scene(f, ctx.encoder, ctx.profiler);
}

void glow_frame_body(FramePassContext& ctx) {
    Renderer& r = ctx.renderer;
    PostFxResources& pf = *r.postfx;
    const RenderTargets& t = r.targets;
    // The loop below indexes kGlowLevels textures, and a shorter list would be read past its end.
    if (t.glow_textures.size() < kGlowLevels) stop("the glow targets hold four levels");
    // The chain's parameters and bind groups follow the targets, which a resize rebuilds.
    if (!pf.glow_chain || pf.glow_chain->levels[0] != t.glow_textures[0] || pf.glow_chain->render_width != ctx.width ||
        pf.glow_chain->render_height != ctx.height) {
        // Reached on the first frame, after a render size change, or when the first level is a
        // different texture even at the same size. That level stands for the whole set.
        std::array<gpu::Texture, kGlowLevels> levels;
        for (uint32_t i = 0; i < kGlowLevels; ++i) levels[i] = t.glow_textures[i];
        // The threshold is computed from the exposure settings at build time; the record call
        // below receives those settings again every frame.
        pf.glow_chain =
            glow_chain_over(r.device, pf.glow, frame_resource_view(ctx, "hdr-scene"), levels, ctx.width, ctx.height,
                            pf.composite.sampler, glow_threshold(r.auto_exposure, r.manual_exposure));
    }
    // Called even with glow switched off; the enabled flag carries that choice into the recording.
    glow_record(*pf.glow_chain, pf.glow, r.queue, ctx.encoder, ctx.profiler,
                {.enabled = r.glow_enabled,
                 .auto_exposure = r.auto_exposure,
                 .manual_exposure = r.manual_exposure,
                 .width = ctx.width,
                 .height = ctx.height});
}

// Copies the renderer's switches into the post settings, refreshes the cached bind groups, picks
// the shader variant and records the composite. The low bit of exposure_index selects the exposure
// side, so 6 gives 0 and 7 gives 1.
void final_composite_frame_body(FramePassContext& ctx) {
    Renderer& r = ctx.renderer;
    PostFxResources& pf = *r.postfx;
    PostSettings& s = pf.settings;
    s.manual_exposure = r.manual_exposure;
    s.auto_exposure_requested = r.auto_exposure ? 1 : 0;
    // Requested and active differ while no valid exposure exists: with auto exposure on and
    // exposure_valid false, requested is 1 and active is 0.
    s.auto_exposure_active = r.auto_exposure && r.exposure_valid ? 1 : 0;
    s.glow_enabled = r.glow_enabled ? 1 : 0;
    s.taa_enabled = r.taa_enabled ? 1 : 0;
    s.taa_frame_count = r.taa_frame_counter;
    // Ambient occlusion is also turned off while rt_lighting_override holds, whatever the user
    // setting.
    s.ao_on = r.ambient_occlusion && !rt_lighting_override(r) ? 1 : 0;
    // The cached bind groups name the size-dependent targets; a rebuild drops them.
    const gpu::Texture& source = frame_resource_texture(ctx, "postfx-hdr");
    if (pf.composite_source != source) {
        composite_bind_groups_reset(pf.composite);
        // Remembered so that later frames with the same texture keep their bind groups instead of
        // resetting them each time.
        pf.composite_source = source;
    }
    // The last two inputs are constants, so only the sharpen strength changes the variant from
    // frame to frame.
    const uint32_t variant = composite_source_variant(
        {.sharpen_pass_strength = r.sharpen_strength, .taa_enabled = false, .dynamic_resolution_scale = 1.0f});
    // A jittered depth moves its silhouettes every frame, so the sharpen then weighs by the
    // colour's edges, as under camera motion.
    const FrameView& v = r.frame_view;
    const float motion =
        v.jitter_on ? 1.0f : composite_camera_motion(s.taa_frame_count, v.view, v.prev_view, v.proj, v.prev_proj);
    // The 2D overlay goes into the same pass: one pass boundary less.
    ctx.overlay_drawn =
        final_composite_record(pf.composite, r.device, r.queue, ctx.encoder, ctx.profiler,
                               composite_params_pack(s, motion, 0.0f, {}), variant, uint32_t(ctx.exposure_index & 1),
                               {.source = frame_resource_view(ctx, "postfx-hdr"),
                                .exposure = frame_resource_view(ctx, "exposure-history"),
                                .ssao = frame_resource_view(ctx, "ssao-filtered"),
                                .depth = frame_resource_view(ctx, "scene-depth"),
                                .tonemap = pf.tonemap.view,
                                .grade = pf.color_grade.view},
                               ctx.output.view, &r);
}

void overlay_2d_frame_body(FramePassContext& ctx) {
    // The flag starts false, so the overlay still gets its own pass when the composite did not run
    // or did not draw the batch.
    if (!ctx.overlay_drawn) overlay_2d_record(ctx.renderer, ctx.encoder, ctx.profiler, ctx.output.view);
}

void renderer_camera_3d_set(Renderer& r, const Mat4& view, const Mat4& projection) {
    r.camera_matrices[kCamView] = view;
    r.camera_matrices[kCamProj] = projection;
    // Overwritten on every call, so a separate culling projection has to be set after this
    // function.
    r.camera_matrices[kCamCullProj] = projection;
    r.camera_matrices[kCamInvProj] = mat4_inverse(projection);
    r.camera_matrices[kCamViewProj] = mat4_mul(projection, view);
    // The inverse of the view maps camera space to world, and its translation, elements 12 to 14,
    // is the camera position. A view that only translates by (0, 0, -5) puts the camera at (0, 0,
    // 5).
    const Mat4 world = mat4_inverse(view);
    r.camera_position = {world[12], world[13], world[14]};
    // The shaders' lighting block holds its own copy of the position, which must change together
    // with the field above.
    r.lighting.set_vec4(lighting_offset::camera_pos, world[12], world[13], world[14], 1.0f);
}

void renderer_frame_view_refresh(Renderer& r) {
    // The frame view works in render pixels, so the scale is applied to the surface size first.
    const Size2 render = render_size({r.surface_config.width, r.surface_config.height}, r.render_scale);
    frame_view_refresh(r.frame_view, {.view = r.camera_matrices[kCamView],
                                      .proj = r.camera_matrices[kCamProj],
                                      .camera_position = r.camera_position,
                                      .render_width = render.width,
                                      .render_height = render.height,
                                      .render_scale = r.render_scale,
                                      .jitter = r.taa_enabled,
                                      .taa = r.taa_enabled});
    // Without its history no pass reads a history of earlier frames.
    if (!r.frame_view.has_history) frame_histories_drop(r);
}

// Drops no histories itself; renderer_frame_view_refresh does that once the frame view reports
// none.
void renderer_camera_cut(Renderer& r) { frame_view_cut(r.frame_view); }

// Returns a reference into the shadow resources, so they must exist and outlive its use.
const gpu::BindGroupLayout& renderer_shadow_cutout_layout(const Renderer& r) { return r.shadows->cutout_tex_layout; }

}  // namespace alder
