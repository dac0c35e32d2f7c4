/*
 * Collects the inputs of the screen-space passes from the renderer and the frame context and hands
 * them to the Hi-Z, occlusion, AO, reflection and GI recorders. The pass bodies fetch their shared
 * state through screen_space_state, which drops cached groups when the Hi-Z texture has been
 * replaced. Hi-Z comes first in a frame, since the occlusion capture, AO and GI read its levels.
 * The occlusion result crosses frames: it is captured during recording, requested after
 * submission, and applied before the next scene preparation, which tests boxes against it.
 */
#include "engine/renderer/passes/screen_space.hpp"

#include <algorithm>
#include <cmath>

#include "base/stop.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/frame/pass_context.hpp"
#include "engine/renderer/materials/layered_pbr_resources.hpp"
#include "engine/renderer/scene/arena.hpp"
#include "engine/renderer/scene/scene.hpp"

namespace alder {

// Needs all three conditions, so the screen-space effects keep running while the ray output is not
// ready yet.
bool rt_lighting_override(const Renderer& r) { return r.pt_mode != 0 && r.hw_gi && r.pt_output_ready; }

namespace {

// Reads three consecutive floats at byte offsets 0, 4 and 8; the fourth, at 12, is the intensity
// ssgi_body reads.
std::array<float, 3> sun_direction(const Renderer& r) {
    return {r.lighting.f32(lighting_offset::light_dir), r.lighting.f32(lighting_offset::light_dir + 4),
            r.lighting.f32(lighting_offset::light_dir + 8)};
}

// Falls back to the default environment when there is no sky or its map has no view. The reference
// points into renderer-owned objects, which lets ssr_inputs keep its address.
const gpu::TextureView& environment_view(Renderer& r) {
    if (r.sky && r.sky->procedural_sky_equirect_view) return r.sky->procedural_sky_equirect_view;
    return r.scene_env_default.view;
}

}  // namespace

void screen_space_occlusion_attach(Renderer& r) {
    if (!r.screen_space || !r.screen_space->occlusion) stop("the occlusion readback exists before it is attached");
    // Scene preparation tests node boxes through the renderer's occlusion slot.
    std::weak_ptr<OcclusionReadback> weak = r.screen_space->occlusion;
    // The closure holds a weak pointer, so the renderer's slot does not keep the readback alive.
    // Once the readback is gone the test returns true without looking at the box.
    r.occlusion = family_make<OcclusionState>();
    r.occlusion->test = [weak](const float mn[3], const float mx[3], const Mat4f& view_proj) {
        const std::shared_ptr<OcclusionReadback> o = weak.lock();
        return !o || occlusion_test_box(*o, mn, mx, view_proj);
    };
}

ScreenSpaceState& screen_space_state(Renderer& r) {
    if (!r.screen_space) stop("the screen-space objects exist from renderer construction");
    ScreenSpaceState& s = *r.screen_space;
    const gpu::Texture level0 = r.targets.hiz_textures.empty() ? gpu::Texture{} : r.targets.hiz_textures[0];
    // The first caller after a target rebuild sees a different level 0 texture, resets the four
    // passes and remembers the new handle; later callers in that frame match and skip this. The
    // occlusion readback and the settings are left alone.
    if (!(s.targets_seen == level0)) {
        hiz_pass_forget(s.hiz);
        ssao_pass_reset(s.ssao);
        ssr_pass_forget(s.ssr);
        ssgi_pass_forget(s.ssgi);
        s.targets_seen = level0;
    }
    return s;
}

void hiz_build_body(FramePassContext& ctx) {
    if (frame_pass_skipped("hiz_build")) return;
    Renderer& r = ctx.renderer;
    ScreenSpaceState& s = screen_space_state(r);
    // Checked before recording because the recorder receives the whole level list.
    if (r.targets.hiz_views.size() < kHizLevels) stop("the Hi-Z level-view list holds the depth pyramid");
    hiz_record(s.hiz, r.queue, ctx.encoder,
               {.depth = &frame_resource_view(ctx, "scene-depth"),
                .levels = r.targets.hiz_views,
                .render_width = ctx.width,
                .render_height = ctx.height,
                .projection = r.camera_matrices[kCamProj],
                // The GI trace is the one reader of the coarse levels (the AO reads level 0).
                .downsample = r.ssgi_enabled,
                .profiler = &ctx.profiler});
}

void occlusion_capture_body(FramePassContext& ctx) {
    if (frame_pass_skipped("occlusion_capture")) return;
    Renderer& r = ctx.renderer;
    ScreenSpaceState& s = screen_space_state(r);
    if (r.targets.hiz_views.empty()) stop("the Hi-Z level-view list holds the depth pyramid");
    // Level 0 is half the render size, so 1920x1080 passes 960x540; the clamp keeps a one-pixel
    // target from giving a size of 0. The view-projection is the one this depth was rendered with,
    // and hiz_build has to be recorded earlier for level 0 to hold this frame's depth.
    occlusion_reduce_record(*s.occlusion, r.queue, ctx.encoder, r.targets.hiz_views[0], std::max(1u, ctx.width / 2),
                            std::max(1u, ctx.height / 2), r.camera_matrices[kCamViewProj]);
}

// The skip flag goes into the recorder instead of causing an early return, so the history
// bookkeeping at the end runs either way.
void gtao_body(FramePassContext& ctx) {
    Renderer& r = ctx.renderer;
    ScreenSpaceState& s = screen_space_state(r);
    const Size2 ao = ssao_size({ctx.width, ctx.height});
    SsaoFrame f;
    f.radius = s.settings.ao_radius;
    f.strength = s.settings.ao_strength;
    f.projection = r.camera_matrices[kCamProj];
    f.view = r.camera_matrices[kCamView];
    f.sun_direction = sun_direction(r);
    gtao_record(s.ssao, r.queue, ctx.encoder,
                {.hiz = r.targets.hiz_views,
                 .raw = &frame_resource_view(ctx, "ssao-raw"),
                 .history = {&r.targets.ssao_history[0].view, &r.targets.ssao_history[1].view},
                 .velocity = &frame_resource_view(ctx, "motion-vectors"),
                 .ao_width = ao.width,
                 .ao_height = ao.height,
                 .frame = f,
                 .skip_dispatch = frame_pass_skipped("ao_compute"),
                 .profiler = &ctx.profiler});
    // Copied after recording, so the renderer sees the counter as the pass left it.
    r.histories.ssao_count = s.ssao.counter;
    r.histories.ssao_valid = true;
}

void ssao_blur_body(FramePassContext& ctx) {
    Renderer& r = ctx.renderer;
    ScreenSpaceState& s = screen_space_state(r);
    const Size2 ao = ssao_size({ctx.width, ctx.height});
    // When off, the recorder is still called with null inputs and a real target, because later
    // readers expect that target to hold "no occlusion".
    const bool on = r.ambient_occlusion && !rt_lighting_override(r);
    ssao_blur_record(s.ssao, r.queue, ctx.encoder,
                     {.raw = on ? &frame_resource_view(ctx, "ssao-raw") : nullptr,
                      .depth = on ? &frame_resource_view(ctx, "scene-depth") : nullptr,
                      .target = &frame_resource_view(ctx, "ssao-filtered"),
                      .ao_width = ao.width,
                      .ao_height = ao.height,
                      .enabled = on,
                      .skip_draw = frame_pass_skipped("ao_blur"),
                      .profiler = &ctx.profiler});
}

namespace {

// Builds the inputs for both the march and the temporal pass, so the two agree on sizes, matrices
// and settings within a frame.
SsrInputs ssr_inputs(FramePassContext& ctx, ScreenSpaceState& s) {
    Renderer& r = ctx.renderer;
    const Size2 q = quarter_size({ctx.width, ctx.height});
    SsrInputs in;
    in.enabled = r.ssr_enabled && !rt_lighting_override(r);
    in.raw = &frame_resource_view(ctx, "ssr");
    // When disabled, just the flag and the raw target are filled in; the other pointers keep their
    // defaults and must not be read.
    if (!in.enabled) return in;
    in.depth = &frame_resource_view(ctx, "scene-depth");
    in.hdr = &frame_resource_view(ctx, "hdr-scene");
    in.material = &frame_resource_view(ctx, "material-properties");
    in.albedo = &frame_resource_view(ctx, "albedo");
    in.env = &environment_view(r);
    in.history = {&r.targets.ssr_history[0].view, &r.targets.ssr_history[1].view};
    in.velocity = &frame_resource_view(ctx, "motion-vectors");
    in.raw_width = q.width;
    in.raw_height = q.height;
    in.proj = r.camera_matrices[kCamProj];
    in.inv_proj = r.camera_matrices[kCamInvProj];
    in.view = r.camera_matrices[kCamView];
    in.inv_view_proj = mat4_inverse(r.camera_matrices[kCamViewProj]);
    in.prev_view_proj = r.frame_view.prev_view_proj;
    in.settings = s.settings.ssr;
    // Changes the copy in the inputs; the stored settings keep their own cloud cover.
    in.settings.cloud_cover = r.weather[0];
    in.frame_counter = r.frame_counter;
    in.history_index = r.ssr_history_index;
    in.history_valid = r.histories.ssr_valid;
    in.diagnostics = s.settings.ssr_diagnostics;
    in.profiler = &ctx.profiler;
    return in;
}

}  // namespace

void ssr_march_body(FramePassContext& ctx) {
    Renderer& r = ctx.renderer;
    ScreenSpaceState& s = screen_space_state(r);
    SsrInputs in = ssr_inputs(ctx, s);
    // The layered state is dereferenced only after the film resources exist and reflections are
    // on.
    if (IridescenceSsrResources* film = iridescence_ssr_resources(r);
        film && in.enabled && r.layered->iridescence_active) {
        in.iridescence_pipeline = &film->ssr;
        in.iridescence_layout = &film->ssr_layout;
        in.iridescence_metadata = &film->target.view;
        in.iridescence_bind_group = &r.layered->iridescence_ssr_bind_group;
    }
    // SSR owns the glossy specular: the scene shader scales its environment specular down by this
    // strength. The lighting record is uploaded after the passes are recorded, before submission.
    r.lighting.set_f32(lighting_offset::dir_light_count + 8, in.enabled ? in.settings.strength : 0.0f);
    ssr_march_record(s.ssr, r.queue, ctx.encoder, in);
}

void ssr_temporal_body(FramePassContext& ctx) {
    Renderer& r = ctx.renderer;
    ScreenSpaceState& s = screen_space_state(r);
    // Taken before ssr_valid is overwritten below, so the recorder sees the validity left by the
    // previous frame.
    const SsrInputs in = ssr_inputs(ctx, s);
    r.histories.ssr_valid = ssr_temporal_record(s.ssr, r.queue, ctx.encoder, in);
    r.histories.ssr_temporal_written = in.enabled;
}

void ssgi_body(FramePassContext& ctx, const SsgiSdfScene& sdf) {
    Renderer& r = ctx.renderer;
    ScreenSpaceState& s = screen_space_state(r);
    const Size2 half = half_size({ctx.width, ctx.height});
    SsgiInputs in;
    in.enabled = r.ssgi_enabled && !rt_lighting_override(r);
    // Both resolve targets are passed even when the effect is off; the trace inputs are filled in
    // only when it is on.
    in.resolve = {&r.targets.ssgi[0].view, &r.targets.ssgi[1].view};
    in.history_index = r.ssgi_history_index;
    if (in.enabled) {
        in.hiz = r.targets.hiz_views;
        in.hdr = &frame_resource_view(ctx, "hdr-scene");
        in.velocity = &frame_resource_view(ctx, "motion-vectors");
        in.probes = &r.targets.probe_header;
        in.radiance = &r.targets.probe_trace.view;
        in.history = {&r.targets.probe_history[0].view, &r.targets.probe_history[1].view};
    }
    in.reset_request = r.ssgi_reset_request;
    // The request is one-shot: it is consumed here even if GI is disabled this frame.
    r.ssgi_reset_request = false;
    in.transparent_gi = r.transparent_gi;
    in.diagnostics = s.settings.ssgi_diagnostics;
    // The cache seed follows the probe grid, the transparent-GI switch and the trace settings.
    in.seed_words = {r.probe_grid_size.width, r.probe_grid_size.height, r.transparent_gi ? 1u : 0u,
                     uint32_t(std::lround(s.settings.ssgi.max_distance * 1000.0f))};
    SsgiFrame& f = in.frame;
    f.half_width = half.width;
    f.half_height = half.height;
    f.grid_width = r.probe_grid_size.width;
    f.grid_height = r.probe_grid_size.height;
    f.view = r.camera_matrices[kCamView];
    f.proj = r.camera_matrices[kCamProj];
    // Inverts the matrix stored just above, so the view has to be assigned first.
    f.inv_view = mat4_inverse(f.view);
    f.prev_view = r.frame_view.prev_view;
    f.sun_direction = sun_direction(r);
    // Fourth float of the light direction record, after the three that sun_direction reads.
    f.sun_intensity = r.lighting.f32(lighting_offset::light_dir + 12);
    f.sun_color = {r.lighting.f32(lighting_offset::light_color), r.lighting.f32(lighting_offset::light_color + 4),
                   r.lighting.f32(lighting_offset::light_color + 8)};
    f.sky_color = r.sky_color;
    f.sky_intensity = r.sky_intensity;
    f.settings = s.settings.ssgi;
    f.frame_counter = r.ssgi_frame_counter;
    in.sdf = sdf;
    in.card_lighting = sdf.card_lighting;
    in.profiler = &ctx.profiler;
    r.ssgi_valid = ssgi_record(s.ssgi, r.queue, ctx.encoder, in);
}

// Has to follow submission, since the readback can be requested only once the commands that fill
// it are on the queue.
void screen_space_after_submit(Renderer& r) {
    if (r.screen_space && r.screen_space->occlusion) occlusion_request_readback(*r.screen_space->occlusion);
}

void screen_space_before_prepare(Renderer& r, const Scene& scene) {
    if (!r.screen_space || !r.screen_space->occlusion) return;
    OcclusionReadback& o = *r.screen_space->occlusion;
    // Finished readbacks are applied first, so the coming preparation tests boxes against the
    // newest result.
    occlusion_readback_map(o, r.device);
    // True as soon as one occupied node is visible and not hidden; an empty scene gives false.
    const bool candidates = std::any_of(scene.nodes.begin(), scene.nodes.end(), [](const SceneNode& n) {
        return node_occupied(n) && n.visible != 0 && n.hidden == 0;
    });
    occlusion_set_candidates(o, candidates);
}

}  // namespace alder
