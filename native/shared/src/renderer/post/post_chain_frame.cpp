/*
 * Records three passes of the 3D frame: the compose draw with the froxel fog behind it, the
 * temporal and effect tail, and the exposure measurement. They belong in that order, since the
 * tail reads the composed image and the exposure reads whichever image the tail left.
 * PostChainState carries the link between them: post_tail_body stores output_source, and
 * post_chain_output turns it into a target. The same state holds cached bind groups and history
 * counters, which each body first checks against the current composed texture. A pass that is
 * skipped by name returns early, and a missing renderer object stops the program.
 */
#include "engine/renderer/post/post_chain_frame.hpp"

#include <algorithm>
#include <vector>

#include "base/stop.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/frame/pass_context.hpp"
#include "engine/renderer/graph/compiler.hpp"
#include "engine/renderer/graph/runtime.hpp"
#include "engine/renderer/scene/records.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"

namespace alder {

namespace {

// A rebuild of the size-dependent targets replaces the composed target: the cached groups
// refer to the old views and the TAA history starts again.
void targets_follow(Renderer& r, PostChainState& pc) {
    // The three pass bodies all call this, because any of them may be the first to run after a
    // rebuild when others are skipped. The first call does the reset, and later ones return here
    // as the handles match again.
    if (pc.built_for == r.targets.composed.texture) return;
    post_chain_bind_groups_reset(pc.groups);
    pc.taa_groups.slots = {};
    pc.taa_reactive.slots = {};
    pc.taa_frames = 0;
    pc.fog_runtime.active_last_frame = false;
    // Only the apply group is dropped; the other fog resources live on across a resize.
    if (pc.fog_resources) pc.fog_resources->apply_bg = {};
    pc.built_for = r.targets.composed.texture;
}

// A path tracing mode alone is not enough. Until the tracer has output ready, the raster path
// still supplies the frame, so its reflections, GI and fog must not be switched off early.
bool pt_owns_frame(const Renderer& r) { return r.pt_mode != 0 && r.hw_gi && r.pt_output_ready; }

const gpu::Sampler& chain_sampler(Renderer& r) {
    if (!r.postfx) stop("the post-processing objects exist before the post chain runs");
    return r.postfx->composite.sampler;
}

// The composite's numbering of the chain's outputs.
uint32_t exposure_variant(uint32_t source) {
    // These numbers differ from the kSource constants and serve only to pick an exposure bind
    // group. Two sources sharing a number would share a cached group and read the wrong image.
    // Sharpen with history index 1 gives the highest slot, 1 + 2 * 7 = 15.
    switch (source) {
        case kSourceUpscale: return 1;
        case kSourceTaaA: return 2;
        case kSourceTaaB: return 3;
        case kSourceDof: return 4;
        case kSourceMotionBlur: return 5;
        case kSourceSss: return 6;
        case kSourceSharpen: return 7;
        default: return 0;
    }
}

// The froxel fog after the compose draw, when it is on for a perspective camera.
void volumetric_fog_step(FramePassContext& ctx, PostChainState& pc) {
    Renderer& r = ctx.renderer;
    FogRuntime& rt = pc.fog_runtime;
    const Mat4& proj = r.camera_matrices[kCamCullProj];
    if (!fog_runs(pc.fog, proj, pt_owns_frame(r)) || frame_pass_skipped("volumetric_fog")) {
        // Clearing the flag marks the gap, so the next fog frame does not find itself marked as
        // following an active one. The counter and prev_far keep their last values.
        rt.active_last_frame = false;
        return;
    }
    profiler_begin_scope(ctx.profiler, "volumetric_fog");
    // The fog objects are made on the first frame that needs them, so a scene without fog never
    // pays for them. They are bound to the shadow map view and sampler that exist at that moment.
    if (!pc.fog_resources) {
        if (!r.shadows) stop("the shadow cascades exist before the volumetric fog runs");
        pc.fog_resources = fog_resources_create(r.device, r.shadows->cascades_array_view, r.shadows->sampler);
    }
    // fog_record takes the counter from before the step, while fog_params_bytes reads the advanced
    // one through rt. Both values are needed, so the old one is saved first.
    const uint32_t before = rt.counter;
    rt.counter = fog_counter_advance(rt.counter);
    const float far = fog_far_depth(pc.fog);
    FogFrame f;
    f.view = r.camera_matrices[kCamView];
    f.proj = proj;
    f.prev_view_proj = r.frame_view.prev_view_proj;
    for (size_t i = 0; i < 3; ++i) f.cascade_vps[i] = r.shadows->cascade_vps[i];
    f.cascade_splits = r.shadows->splits;
    f.cascades_available = r.shadows_enabled;
    for (int i = 0; i < 3; ++i) {
        f.sun_dir[size_t(i)] = r.lighting.f32(lighting_offset::light_dir + 4 * size_t(i));
        f.sun_color[size_t(i)] = r.lighting.f32(lighting_offset::light_color + 4 * size_t(i));
    }
    f.sun_intensity = 1.0f;  // the block's sun colour carries its intensity
    // Point lights of the lighting block: position, range, colour, intensity, 32 bytes each.
    const float count_f = r.lighting.f32(lighting_offset::point_light_count);
    // A negative or NaN count fails the comparison and gives 0, and a large one is cut before the
    // integer cast: 300 becomes 256.
    const uint32_t count = count_f > 0.0f ? uint32_t(std::min(count_f, 256.0f)) : 0u;
    std::vector<FogLightRecord> lights(count);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t o = lighting_offset::point_lights + 32 * size_t(i);
        // The record must fit whole inside the lighting block. Light 2, for example, takes bytes
        // 64 to 95 after point_lights. Past the end, the remaining entries keep their default
        // values.
        if (o + 32 > kLightingBytes) break;
        FogLightRecord& l = lights[i];
        for (int k = 0; k < 3; ++k) {
            l.position[size_t(k)] = r.lighting.f32(o + 4 * size_t(k));
            l.color[size_t(k)] = r.lighting.f32(o + 16 + 4 * size_t(k));
        }
        l.range = r.lighting.f32(o + 12);
        l.intensity = r.lighting.f32(o + 28);
    }
    // Dividing by 4 pi spreads the scattered light evenly over all directions.
    const FogLightSelection selection =
        fog_lights_select(lights, r.camera_position, far, pc.fog.point_light_scatter / (4.0f * 3.14159265f));
    const auto bytes = fog_params_bytes(pc.fog, rt, f, fog_history_weight(far, rt), selection);
    fog_record(*pc.fog_resources, r.device, r.queue, ctx.encoder, ctx.profiler, bytes, before,
               frame_resource_view(ctx, "scene-depth"), frame_resource_view(ctx, "composed-hdr"));
    // Stored only after fog_history_weight has read rt, so that the weight is judged from the
    // previous fog frame's far depth and active flag rather than from this frame's.
    rt.prev_far = far;
    rt.active_last_frame = true;
    profiler_end_scope(ctx.profiler, "volumetric_fog");
}

// The transparency coverage of a reactive frame: the compiled graph's physical resource.
TaaCoverage reactive_coverage(Renderer& r) {
    // The lookup goes from the resource name to its id in the compiled plan, then from plan id and
    // resource id to the physical texture. A break at any link stops the program, as reactive TAA
    // cannot run without its coverage.
    if (!r.current_graph) stop("reactive TAA has an active frame plan");
    const auto it = r.current_graph->resource_by_name.find("transparency-reactive");
    if (it == r.current_graph->resource_by_name.end()) stop("reactive topology declares its coverage input");
    const PhysicalEntry* e = graph_physical_resource_find(r.graph_physical, r.current_graph->plan_id, it->second);
    if (!e || !e->texture) stop("reactive coverage is materialized before post-FX");
    return {.view = e->view, .plan_id = r.current_graph->plan_id, .table_id = r.graph_physical.invalidations};
}

}  // namespace

PostChainState& post_chain_state(Renderer& r) {
    if (!r.post_chain) stop("the post-chain objects exist from renderer construction");
    return *r.post_chain;
}

// The four dof targets are shared out by step: 0 depth of field, 1 motion blur, 2 upscale, 3
// sharpen. Each step thus has an image of its own and never samples the one it renders to.
// tail_effects_record and upscale_record write the same targets through TailViews, so both
// mappings must change together.
const TargetTexture& post_chain_source_target(Renderer& r, uint32_t source) {
    RenderTargets& t = r.targets;
    switch (source) {
        case kSourceHdr: return t.hdr;
        case kSourceUpscale: return t.dof[2];
        case kSourceTaaA: return t.taa[0];
        case kSourceTaaB: return t.taa[1];
        case kSourceDof: return t.dof[0];
        case kSourceMotionBlur: return t.dof[1];
        case kSourceSss: return t.sss;
        case kSourceSharpen: return t.dof[3];
        default: return t.composed;
    }
}

const TargetTexture& post_chain_output(Renderer& r) {
    // Falls back to the composed image where post_chain_state would stop, so this can be asked
    // before the chain exists.
    if (!r.post_chain) return r.targets.composed;
    return post_chain_source_target(r, r.post_chain->output_source);
}

void post_compose_body(FramePassContext& ctx) {
    // Skipping compose also skips the fog, which is called from the end of this body.
    if (frame_pass_skipped("compose")) return;
    Renderer& r = ctx.renderer;
    PostChainState& pc = post_chain_state(r);
    targets_follow(r, pc);
    if (!r.sky) stop("the sky objects exist before the compose pass");
    // Works on a copy, so the per-frame switches below never leak into the stored settings.
    ComposeSettings s = pc.compose;
    s.glow_enabled = r.glow_enabled;
    s.ssgi_on = r.ssgi_enabled;
    s.ssr_on = r.ssr_enabled;
    // This flag makes scene_compose_params_bytes turn the screen-space reflections and GI off,
    // whatever ssr_on and ssgi_on say.
    s.pt_owns_frame = pt_owns_frame(r);
    // The occlusion in the final composite reads the weight, through the TAA history when on.
    s.indirect_weight = r.ambient_occlusion || r.taa_enabled;
    // The sky decides the aerial perspective and gives the fog and the sun shafts their colours.
    const SkyState& sky = r.sky->state;
    s.procedural_sky = sky.sky_enabled != 0;
    s.fog_color = sky.fog_color;
    s.shaft_tint = sky.sun_shaft_color;
    const Mat4& vp = r.camera_matrices[kCamViewProj];
    const std::array<float, 3> sun = {r.lighting.f32(lighting_offset::light_dir),
                                      r.lighting.f32(lighting_offset::light_dir + 4),
                                      r.lighting.f32(lighting_offset::light_dir + 8)};
    const auto params = scene_compose_params_bytes(s, mat4_inverse(vp), compose_sun_uv(vp, sun, s.shaft_strength));
    // The reflections as the temporal pass resolved them this frame, else the raw march.
    const bool resolved = r.histories.ssr_temporal_written;
    const uint32_t ssr_index = uint32_t(r.ssr_history_index & 1);
    // A cached group keeps the views it was first built with, so the slot has to tell apart the
    // alternating histories. With GI index 1 and resolved reflections in history 0, the source is
    // 1 and the slot is 1 + 2 * 1 = 3.
    const uint32_t slot = compose_bind_group_slot(uint32_t(r.ssgi_history_index & 1), resolved ? 1 + ssr_index : 0);
    const ComposeInputs in{.hdr = frame_resource_view(ctx, "hdr-scene"),
                           .ssr = resolved ? r.targets.ssr_history[ssr_index].view : frame_resource_view(ctx, "ssr"),
                           .ssgi = frame_resource_view(ctx, "ssgi"),
                           .glow = frame_resource_view(ctx, "glow-chain"),
                           .albedo = frame_resource_view(ctx, "albedo"),
                           .depth = frame_resource_view(ctx, "scene-depth"),
                           .aerial = r.sky->aerial_perspective_view,
                           .sampler = chain_sampler(r),
                           .depth_sampler = r.post_pass_depth_sampler,
                           .aerial_sampler = r.sky->aerial_perspective_sampler};
    scene_compose_record(pc.pipelines, pc.groups, r.device, r.queue, ctx.encoder, ctx.profiler, params, slot, in,
                         frame_resource_view(ctx, "composed-hdr"));
    // The compose pass clears composed-hdr when it begins, so anything drawn there earlier would
    // be lost.
    volumetric_fog_step(ctx, pc);
}

void post_tail_body(FramePassContext& ctx) {
    Renderer& r = ctx.renderer;
    PostChainState& pc = post_chain_state(r);
    // Set before the skip test, so a skipped tail leaves the exposure reading this frame's
    // composed image and not a source remembered from the last frame.
    pc.output_source = kSourceComposed;
    if (frame_pass_skipped("postfx_tail")) return;
    targets_follow(r, pc);
    if (!pc.taa_diagnostics) pc.taa_diagnostic_views.reset();
    RenderTargets& t = r.targets;
    TaaFrameInput in;
    in.reconstruct = r.temporal_upscale;
    in.dynamic_resolution_scale = r.render_scale;
    in.pt_enabled = r.pt_mode != 0;
    in.pt_owns_frame = in.pt_exclusive = pt_owns_frame(r);
    in.view = r.camera_matrices[kCamView];
    in.proj = r.camera_matrices[kCamCullProj];
    in.view_proj = r.camera_matrices[kCamViewProj];
    in.jitter = r.frame_view.jitter_clip;
    if (r.taa_enabled) {
        // The path tracer taking the frame over or handing it back restarts the history.
        TaaState h;
        h.write_index = uint32_t(r.taa_history_index & 1);
        h.history_valid = r.histories.taa_valid;
        h.pt_exclusive_seen = pc.taa_pt_seen;
        // The handover works on a temporary state holding only the three fields it needs, and they
        // are copied back at once. This has to come before TailFrame is filled, because a changed
        // write index decides which TAA target is written and read below.
        taa_path_tracing_handover(h, in);
        pc.taa_pt_seen = h.pt_exclusive_seen;
        r.taa_history_index = h.write_index;
        r.histories.taa_valid = h.history_valid;
    }
    const TailFrame f{.taa_on = r.taa_enabled,
                      .taa_reconstruct = r.temporal_upscale,
                      .dynamic_resolution_scale = r.render_scale,
                      .taa_write_index = uint32_t(r.taa_history_index & 1)};
    TailViews v;
    // Indexed by source number, so later steps can look up their input directly from TailSources.
    for (uint32_t i = 0; i < v.source.size(); ++i) v.source[i] = post_chain_source_target(r, i).view;
    v.depth = frame_resource_view(ctx, "scene-depth");
    v.velocity = frame_resource_view(ctx, "motion-vectors");
    v.sampler = chain_sampler(r);
    v.depth_sampler = r.post_pass_depth_sampler;
    v.upscale_out = t.dof[2].view;
    v.dof_out = t.dof[0].view;
    v.motion_blur_out = t.dof[1].view;
    v.sss_out = t.sss.view;
    v.cas_out = t.dof[3].view;

    // Without TAA the upscale reads the composed image. With TAA it has to wait until the resolve
    // below has been recorded.
    if (!f.taa_on && tail_upscale_runs(f))
        upscale_record(pc.pipelines, pc.groups, r.device, r.queue, ctx.encoder, ctx.profiler, pc.tail, kSourceComposed,
                       v);
    if (f.taa_on) {
        // An invalid history restarts the count before it is passed on, so the resolve sees frame
        // 0 after a reset.
        if (!r.histories.taa_valid) pc.taa_frames = 0;
        TaaState s;
        s.write_index = f.taa_write_index;
        s.history_valid = r.histories.taa_valid;
        s.frame_count = pc.taa_frames;
        s.prev_view_proj = r.frame_view.prev_view_proj;
        s.prev_view = r.frame_view.prev_view;
        s.prev_proj = r.frame_view.prev_proj;
        s.pt_exclusive_seen = pc.taa_pt_seen;
        // Declared outside the call because taa_record gets a pointer into it; it must outlive the
        // call.
        std::optional<TaaCoverage> coverage;
        if (r.reactive_taa) coverage = reactive_coverage(r);
        taa_record(pc.taa, pc.taa_groups, s, r.device, r.queue, ctx.encoder, ctx.profiler, in, pc.taa_fast,
                   {.composed = frame_resource_view(ctx, "composed-hdr"),
                    .depth = v.depth,
                    .velocity = v.velocity,
                    .sampler = v.sampler,
                    .depth_sampler = v.depth_sampler},
                   {.color = {t.taa[0].view, t.taa[1].view},
                    .provenance = {t.taa_depth[0].view, t.taa_depth[1].view},
                    .width = t.taa[0].texture.width(),
                    .height = t.taa[0].texture.height()},
                   coverage ? &pc.taa_reactive : nullptr, coverage ? &*coverage : nullptr,
                   pc.taa_diagnostics ? &pc.taa_diagnostic_views : nullptr);
        // The frame flips the write index and keeps the matrices at its end.
        r.histories.taa_valid = true;
        r.histories.taa_written = true;
        pc.taa_frames = saturating_inc(pc.taa_frames);
        // At reduced scale without reconstruction, the image TAA has just written is enlarged
        // here, so the source follows this frame's write index.
        if (tail_upscale_runs(f))
            upscale_record(pc.pipelines, pc.groups, r.device, r.queue, ctx.encoder, ctx.profiler, pc.tail,
                           f.taa_write_index ? kSourceTaaB : kSourceTaaA, v);
    }
    // tail_sources picks the upscaled image as its base under the same conditions in which
    // tail_upscale_runs let an upscale be recorded above. If the two ever disagreed, the effects
    // would read a target not written this frame.
    const TailSources sources = tail_sources(pc.tail, f);
    tail_effects_record(pc.pipelines, pc.groups, r.device, r.queue, ctx.encoder, ctx.profiler, pc.tail, sources,
                        r.surface_config.width, r.surface_config.height, r.camera_matrices[kCamCullProj], v);
    pc.output_source = sources.output;
}

void post_exposure_body(FramePassContext& ctx) {
    if (frame_pass_skipped("auto_exposure")) return;
    Renderer& r = ctx.renderer;
    if (!r.auto_exposure) return;
    PostChainState& pc = post_chain_state(r);
    targets_follow(r, pc);
    // The exposure alternates between two targets: index h holds the previous result and is
    // sampled, the other is rendered. Only the second is checked here, as exposure_bind_group_slot
    // checks h.
    const uint32_t h = uint32_t(ctx.exposure_index), other = uint32_t(ctx.exposure_index_other);
    if (other > 1) stop("exposure history index " + std::to_string(other) + " is out of range");
    const uint32_t slot = exposure_bind_group_slot(h, exposure_variant(pc.output_source));
    exposure_record(
        pc.pipelines, pc.groups, r.device, r.queue, ctx.encoder, ctx.profiler,
        exposure_params(pc.exposure, pc.auto_exposure_active), slot,
        {.source = post_chain_output(r).view, .previous = r.targets.exposure[h].view, .sampler = chain_sampler(r)},
        r.targets.exposure[other].view);
    // Set after exposure_params has read it. The first run therefore sends a negative rate, which
    // takes the measured value at once, and later runs adapt gradually.
    pc.auto_exposure_active = true;
    r.exposure_written = true;
}

}  // namespace alder
