// The frame-pass table and the least bodies of the passes whose full work is not built yet; the
// other bodies are their families' (scene frame, shadows, screen space, post chain, capture).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/stop.hpp"
#include "engine/core/switches.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/frame_2d.hpp"
#include "engine/renderer/frame/pass_context.hpp"
#include "engine/renderer/frame/scene_frame.hpp"
#include "engine/renderer/gi/gi_resources.hpp"
#include "engine/renderer/graph/runtime.hpp"
#include "engine/renderer/materials/froxel.hpp"
#include "engine/renderer/materials/scene_specialize.hpp"
#include "engine/renderer/passes/embedded_wgsl.hpp"
#include "engine/renderer/passes/screen_space.hpp"
#include "engine/renderer/passes/transparency_state.hpp"
#include "engine/renderer/path_tracer/pt_geometry.hpp"
#include "engine/renderer/path_tracer/pt_pass.hpp"
#include "engine/renderer/path_tracer/pt_state.hpp"
#include "engine/renderer/shadows/shadow_pass.hpp"
#include "engine/renderer/post/post_chain_frame.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "engine/renderer/shadows/transmitted_shadows.hpp"
#include "engine/virtual_geometry/integration.hpp"

namespace alder {

namespace {

// ---- bodies ----

// Last frame's depth for the next virtual-geometry selection.
void virtual_hiz_capture_body(FramePassContext& ctx) {
    profiler_begin_scope(ctx.profiler, "virtual_hiz_capture");
    // The capture gets the render size held in ctx, which differs from the surface size when a
    // render scale is set.
    vg_hiz_capture(ctx.renderer, ctx.encoder, ctx.width, ctx.height);
    profiler_end_scope(ctx.profiler, "virtual_hiz_capture");
}

void froxel_assign_body(FramePassContext& ctx) {
    // The token is looked up in the skip list. The pass stays bound in the graph and records
    // nothing.
    if (frame_pass_skipped("froxel_assign")) return;
    Renderer& r = ctx.renderer;
    if (!r.froxel) return;
    FroxelPassInputs in;
    in.view = r.camera_matrices[kCamView];
    in.projection = r.camera_matrices[kCamProj];
    in.inverse_projection = r.camera_matrices[kCamInvProj];
    // The surface size and the render scale are handed over separately, while the light count and
    // array below are read straight from the lighting block's CPU bytes.
    in.surface_width = r.surface_config.width;
    in.surface_height = r.surface_config.height;
    in.resolution_scale = r.render_scale;
    in.point_light_count = r.lighting.f32(lighting_offset::point_light_count);
    in.point_lights = r.lighting.bytes.data() + lighting_offset::point_lights;
    froxel_assign_pass(*r.froxel, r.queue, ctx.encoder, in);
}

// The directional shadow pass over the renderer's camera, sun and scene.
void shadow_body(FramePassContext& ctx) {
    Renderer& r = ctx.renderer;
    if (frame_pass_skipped("shadow")) {
        // Cleared so that later readers of the flag in this frame see no transmitted shadows. The
        // graph key was built before the passes ran, so the choice of graph does not change.
        r.transmitted_shadows_frame = false;
        return;
    }
    if (!r.shadows) return;
    ShadowPassFrame f = shadow_pass_frame(r, ctx.scene);
    const ShadowPassReport report = shadow_pass_execute(f, ctx.encoder, ctx.profiler);
    // On the software driver, caster draws earlier in a command buffer left a later two-target
    // pipeline blending its second target with the first one's factors (the weighted revealage
    // grew instead of shrinking). Frames that draw casters submit them on their own.
    uint32_t caster_draws = 0;
    // Adds the static and dynamic draws of the three cascades. A sum of 0 keeps the frame in a
    // single encoder.
    for (uint32_t c = 0; c < 3; ++c) caster_draws += report.static_draws[c] + report.dynamic_draws[c];
    if (caster_draws > 0) {
        r.queue.submit(ctx.encoder.finish());
        // The finished encoder cannot record any more, so the new one replaces it in the context
        // and the following passes record there. The statistics count it as a further encoder of
        // this frame.
        ctx.encoder = r.device.create_command_encoder({.label = "alder_encoder"});
        if (r.frame_stats.encoders_this_frame < UINT32_MAX) ++r.frame_stats.encoders_this_frame;
    }
    // Comes after the possible split, so these maps are recorded into the encoder that is current
    // now.
    transmitted_shadow_maps_render(r, ctx.encoder, ctx.profiler, ctx.scene);
}

// Coloured sun shadows over the opaque HDR image.
void transmitted_shadow_resolve_body(FramePassContext& ctx) {
    transmitted_shadow_resolve_record(ctx.renderer, ctx.encoder, ctx.profiler, ctx.width, ctx.height);
}

// Path tracing over the G-buffer; without the tracer's resources the frame keeps the raster image.
void pt_body(FramePassContext& ctx) {
    if (frame_pass_skipped("pt")) return;
    Renderer& r = ctx.renderer;
    PtPassInputs in;
    RenderTargets& t = r.targets;
    in.depth = t.depth[0].view;
    in.albedo = t.albedo.view;
    in.material = t.material.view;
    in.hdr = t.hdr.view;
    in.velocity = t.velocity.view;
    // Without shadow resources the cascade views and the sampler keep their default values; the
    // pass is still run.
    if (r.shadows) {
        in.cascades = r.shadows->cascade_views;
        in.shadow_sampler = r.shadows->sampler;
    }
    // 192 bytes are three 4 x 4 float matrices of 64 bytes, one for each cascade, in the order the
    // lighting block stores them.
    std::memcpy(in.shadow_vps.data(), r.lighting.bytes.data() + lighting_offset::shadow_cascade_vps, 192);
    in.shadows_enabled = r.shadows_enabled;
    pt_pass_run(r, ctx.encoder, ctx.profiler, in, ctx.width, ctx.height);
}

// The ray scene: instance tables, skinned geometry and acceleration structures.
void accel_rebuild_body(FramePassContext& ctx) {
    Renderer& r = ctx.renderer;
    // The primitives are optional: before a scene pass exists, null is handed over instead.
    accel_rebuild_run(r, ctx.scene, ctx.encoder, ctx.profiler, r.scene_pass ? &r.scene_pass->primitives : nullptr);
}

// Captured nodes read their cards from now on: their GI instance records say so at once, and the
// next instance-table rebuild keeps it.
void mark_cards_captured(Renderer& r, Scene& s, const std::vector<uint32_t>& slots) {
    // The node flag is set for all the slots first. If there is no instance buffer yet, that is
    // enough, since the next rebuild of the table picks it up.
    for (const uint32_t slot : slots) s.nodes[slot].gi_card_captured = 1;
    if (slots.empty() || !r.path_tracer || !r.path_tracer->instance_buffer) return;
    const PtState& pt = *r.path_tracer;
    // Just 4 bytes of a record are overwritten: the float at byte 12 of card_slot, its fourth
    // component, becomes 1.0. The rest of the uploaded record stays as it is.
    const float one = 1.0f;
    // The loop is bounded by the handles and by the number of uploaded instances, so it does not
    // write to a record the buffer has not received.
    for (size_t i = 0; i < pt.instance_handles.size() && i < pt.instance_uploaded; ++i) {
        // A handle that no longer resolves to a node gives no slot and its record is passed over.
        const std::optional<uint32_t> slot = scene_handle_resolve(s, pt.instance_handles[i]);
        if (slot && std::find(slots.begin(), slots.end(), *slot) != slots.end())
            r.queue.write_buffer(pt.instance_buffer, i * sizeof(InstanceGiData) + offsetof(InstanceGiData, card_slot) + 12,
                                 &one, 4);
    }
}

// The queued nodes' mesh cards.
void card_capture_body(FramePassContext& ctx) {
    profiler_begin_scope(ctx.profiler, "card_capture");
    Renderer& r = ctx.renderer;
    if (!ctx.scene.gi_capture_requests.empty()) {
        // Set by card_capture_record. The radiance cache is cleared just when it is true, not
        // after each partial batch of captures.
        bool drained = false;
        // Returns the slots recorded in this call, which are then marked. The marking writes go
        // through the queue and take effect ahead of the submission that holds these capture
        // commands.
        const std::vector<uint32_t> captured = card_capture_record(gi_mesh_cards(r), ctx.scene, r.queue, ctx.encoder,
                                                                   r.texture_store.textures, &ctx.profiler, &drained);
        mark_cards_captured(r, ctx.scene, captured);
        // The ray-traced radiance cache reads the cards: rebuilt from the finished ones.
        if (drained && r.hw_gi && r.gi && r.gi->wsrc && r.gi->wsrc->hw_pipeline)
            wsrc_clear_baked(r.gi->wsrc->cascades);
    }
    profiler_end_scope(ctx.profiler, "card_capture");
}

// The cards' radiance, relit when the sun, sky, cascades, slots or captures changed.
void card_light_body(FramePassContext& ctx) {
    profiler_begin_scope(ctx.profiler, "card_light");
    Renderer& r = ctx.renderer;
    // next_gi_slot is signed, so it is clamped before the conversion: -1 gives 0 and does not turn
    // into a huge count, and a value past the table gives kCardSlotCount.
    const uint32_t handed_out = uint32_t(std::clamp<int32_t>(ctx.scene.next_gi_slot, 0, int32_t(kCardSlotCount)));
    // With no slot handed out, or without shadow resources, there is nothing to light or to light
    // with, and just the profiler scope is recorded.
    if (handed_out != 0 && r.shadows) {
        MeshCards& cards = gi_mesh_cards(r);
        const LightingBlock& l = r.lighting;
        CardLightInputs in;
        // The light direction is four floats in the block: the vector at bytes 0, 4 and 8 and the
        // sun's intensity at byte 12.
        in.sun_direction = {l.f32(lighting_offset::light_dir), l.f32(lighting_offset::light_dir + 4),
                            l.f32(lighting_offset::light_dir + 8)};
        in.sun_intensity = l.f32(lighting_offset::light_dir + 12);
        in.sun_color = {l.f32(lighting_offset::light_color), l.f32(lighting_offset::light_color + 4),
                        l.f32(lighting_offset::light_color + 8)};
        in.sky_color = r.sky_color;
        in.sky_intensity = r.sky_intensity;
        in.active_slots = handed_out;
        const ShadowResources& sh = *r.shadows;
        // The cascade maps count as usable just when the renderer's switch and the shadow
        // resources' own switch are both on.
        in.cascades_valid = r.shadows_enabled && sh.directional_shadows_enabled;
        for (size_t c = 0; c < 3; ++c) std::memcpy(in.shadow_vps[c].data(), sh.cascade_vps[c].data(), 64);
        in.splits = sh.splits;
        in.view = r.camera_matrices[kCamView];
        in.capture_generation = cards.capture_generation;
        const PtState* pt = r.path_tracer.get();
        // The ray-traced path needs its pipeline, hardware GI and a built acceleration structure.
        // If one is missing, the cards are lit from the cascade maps instead.
        if (cards.light_hw_pipeline && r.hw_gi && pt && pt->tlas) {
            // Ray-traced sun visibility once the acceleration structure holds every mesh; until
            // then the cards keep their last lighting.
            if (ctx.scene.blas_requests.empty()) {
                in.hardware = true;
                in.scene_generation = pt->geometry_generation;
                card_light_record_hw(cards, r.queue, ctx.encoder, in, pt->tlas, &ctx.profiler);
            } else {
                // Neither lighting path runs in this branch. The flag goes to the SSGI probes as
                // card_lighting in ssgi_frame_body, so clearing it tells them that the ray-traced
                // lighting is not current.
                cards.cards_hw_lit = false;
            }
        } else {
            card_light_record(cards, r.queue, ctx.encoder, in, {.views = sh.cascade_views, .sampler = sh.sampler},
                              &ctx.profiler);
        }
    }
    profiler_end_scope(ctx.profiler, "card_light");
}

// The screen-space GI probes over the live GI caches: the clipmap once installed, the cards'
// radiance and the GI instance records.
void ssgi_frame_body(FramePassContext& ctx) {
    Renderer& r = ctx.renderer;
    // Filled with pointers into resources the renderer owns; what is missing keeps its default, so
    // the probes can run with any subset of the caches.
    SsgiSdfScene sdf;
    // A first answer from the device and the GI switch; it is withdrawn below when there are no
    // cascade maps.
    sdf.ray_query = r.hardware_ray_query && r.hw_gi;
    if (r.gi && r.gi->clipmap.live) {
        const SdfClipmapState& st = r.gi->clipmap_state;
        sdf.clipmap_baked = st.baked_once;
        sdf.clipmap = &r.gi->clipmap.live_view;
        // The first three values are the centre of the last clipmap update and the fourth is its
        // extent, so lookups use the position the field was built at and not the present camera.
        sdf.clipmap_params = {st.last_centre[0], st.last_centre[1], st.last_centre[2], kSdfClipmapExtent};
    }
    if (r.gi && r.gi->cards) {
        sdf.card_radiance = &r.gi->cards->radiance_view;
        sdf.card_albedo = &r.gi->cards->albedo_view;
        sdf.card_emissive = &r.gi->cards->emissive_view;
        sdf.card_lighting = r.gi->cards->cards_hw_lit;
    }
    // Rays that leave the clipmap without a hit read the radiance cache's baked cascades.
    if (r.gi && r.gi->wsrc) {
        sdf.wsrc_atlas = &r.gi->wsrc->atlas_view;
        sdf.wsrc_cascades = wsrc_trace_cascades(r.gi->wsrc->cascades);
    }
    if (r.path_tracer && r.path_tracer->instance_buffer) {
        sdf.instances = &r.path_tracer->instance_buffer;
        sdf.instance_count = r.path_tracer->instance_count;
        // The tlas pointer on the next line is set whether or not a structure has been built, so
        // this flag is what tells the two cases apart.
        sdf.acceleration_structure = bool(r.path_tracer->tlas);
        sdf.tlas = &r.path_tracer->tlas;
    }
    // The ray-query trace binds the cascade maps; without them it does not run.
    if (r.shadows) {
        sdf.cascades = r.shadows->cascade_views;
        sdf.shadow_sampler = &r.shadows->sampler;
    } else {
        sdf.ray_query = false;
    }
    ssgi_body(ctx, sdf);
}

// The queued nodes' distance fields, with hardware GI on; keyed ones are read back for the disk
// cache.
void sdf_bake_body(FramePassContext& ctx) {
    profiler_begin_scope(ctx.profiler, "sdf_bake");
    Renderer& r = ctx.renderer;
    // Both conditions are tested inside the scope, so the profiler sees the pass even on frames
    // with nothing to bake.
    if (r.hw_gi && !ctx.scene.sdf_requests.empty()) {
        GiResources& gi = gi_resources(r);
        // The bake resources are made at the first request and kept for later ones.
        if (!gi.node_bake) gi.node_bake = sdf_node_bake_create(r.device);
        // Fields meant for the disk cache are added to sdf_pending_writes. render_frame_3d passes
        // that list to sdf_cache_write after the submit, when the copies recorded here have been
        // handed to the GPU.
        sdf_bake_record(*gi.node_bake, ctx.scene, r.queue, ctx.encoder, gi.sdf_pending_writes, &ctx.profiler);
    }
    profiler_end_scope(ctx.profiler, "sdf_bake");
}
// The scene distance field around the camera.
void scene_sdf_clipmap_body(FramePassContext& ctx) {
    profiler_begin_scope(ctx.profiler, "scene_sdf_clipmap");
    scene_sdf_clipmap_run(ctx.renderer, ctx.scene, ctx.encoder, &ctx.profiler);
    profiler_end_scope(ctx.profiler, "scene_sdf_clipmap");
}
// The radiance cache: every frame its cascades are checked against the camera, sun and sky, then
// the lowest outdated one is rebaked.
void wsrc_bake_body(FramePassContext& ctx) {
    Renderer& r = ctx.renderer;
    WsrcBakeInputs in;
    const LightingBlock& l = r.lighting;
    in.light.sun_direction = {l.f32(lighting_offset::light_dir), l.f32(lighting_offset::light_dir + 4),
                              l.f32(lighting_offset::light_dir + 8)};
    in.light.sun_intensity = l.f32(lighting_offset::light_dir + 12);
    in.light.sun_color = {l.f32(lighting_offset::light_color), l.f32(lighting_offset::light_color + 4),
                          l.f32(lighting_offset::light_color + 8)};
    in.light.sky_color = r.sky_color;
    in.light.sky_intensity = r.sky_intensity;
    in.camera = r.camera_position;
    // Stays null without shadow resources; the cache is then neither created, checked nor baked in
    // this frame.
    WsrcCache* cache = nullptr;
    if (r.shadows) {
        GiResources& gi = gi_resources(r);
        // Created on first use. The ray-query preamble is passed just when the device supports it,
        // and an empty view otherwise.
        if (!gi.wsrc)
            gi.wsrc = wsrc_cache_create(r.device, passes_wgsl::ssgi_common,
                                        r.hardware_ray_query ? ray_query_preamble(r.device) : std::string_view{});
        cache = &*gi.wsrc;
        // Checked against this frame's camera and light before the bake is recorded, so a cascade
        // that has just become outdated can be picked in the same frame.
        wsrc_invalidate(cache->cascades, in.camera, in.light);
    }
    profiler_begin_scope(ctx.profiler, "wsrc_bake");
    if (cache) {
        const ShadowResources& sh = *r.shadows;
        in.cascades_valid = r.shadows_enabled && sh.directional_shadows_enabled;
        for (size_t c = 0; c < 3; ++c) std::memcpy(in.shadow_vps[c].data(), sh.cascade_vps[c].data(), 64);
        in.splits = sh.splits;
        // Without a path tracer there is no measured scene albedo and the default of the input
        // structure stays in place.
        if (r.path_tracer) in.ground_albedo = r.path_tracer->scene_albedo;
        // The scene counts as busy while meshes still wait for their acceleration structures or
        // nodes for their card capture.
        in.scene_busy = !ctx.scene.blas_requests.empty() || !ctx.scene.gi_capture_requests.empty();
        in.hardware_gi = r.hw_gi;
        in.transparent_gi = r.transparent_gi;
        // Its pointers stay at their defaults for resources that do not exist yet.
        WsrcHwScene hw;
        if (r.path_tracer) {
            hw.tlas = &r.path_tracer->tlas;
            hw.instances = &r.path_tracer->instance_buffer;
        }
        // r.gi can be read here because cache is set just after gi_resources(r) has run in the
        // branch above.
        if (r.gi->cards) {
            hw.card_albedo = &r.gi->cards->albedo_view;
            hw.card_emissive = &r.gi->cards->emissive_view;
            hw.card_sampler = &r.gi->cards->atlas_sampler;
        }
        wsrc_bake_record(*cache, r.queue, ctx.encoder, in, {.views = sh.cascade_views, .sampler = sh.sampler},
                         &ctx.profiler, hw);
    }
    profiler_end_scope(ctx.profiler, "wsrc_bake");
}

using K = FramePassKind;

// The names are the link to the graph: frame_passes_bind looks the passes up by them, so a renamed
// entry no longer matches its pass. The size must equal the number of rows, here and in table(); a
// larger one would add entries with an empty name and no body. This array stays constant and
// serves as the source for frame_pass_restore.
constexpr std::array<FramePassEntry, 27> kDefaults = {{
    {"accel_rebuild", K::Optional, accel_rebuild_body, false},
    {"card_capture", K::Optional, card_capture_body, false},
    {"sdf_bake", K::Optional, sdf_bake_body, false},
    {"scene_sdf_clipmap", K::Optional, scene_sdf_clipmap_body, false},
    {"wsrc_bake", K::Optional, wsrc_bake_body, false},
    {"card_light", K::Optional, card_light_body, false},
    {"froxel_assign", K::Required, froxel_assign_body, false},
    {"shadow", K::Required, shadow_body, false},
    {"hdr_scene", K::Required, hdr_scene_frame_body, false},
    {"pt", K::Required, pt_body, false},
    {"transmitted_shadow_resolve", K::Optional, transmitted_shadow_resolve_body, false},
    {"translucent", K::Required, translucent_pass_body, false},
    {"hiz_build", K::Optional, hiz_build_body, false},
    {"virtual_hiz_capture", K::Optional, virtual_hiz_capture_body, false},
    {"occlusion_capture", K::Optional, occlusion_capture_body, false},
    {"gtao", K::Optional, gtao_body, false},
    {"ssao_blur", K::Required, ssao_blur_body, false},
    {"ssr_march", K::Optional, ssr_march_body, false},
    {"ssr_temporal", K::Optional, ssr_temporal_body, false},
    {"ssgi", K::Optional, ssgi_frame_body, false},
    {"glow", K::Optional, glow_frame_body, false},
    {"compose", K::Required, post_compose_body, false},
    {"postfx_tail", K::Required, post_tail_body, false},
    {"auto_exposure", K::Required, post_exposure_body, false},
    {"final_composite", K::Required, final_composite_frame_body, false},
    {"overlay_2d", K::Required, overlay_2d_frame_body, false},
    {"capture_readback", K::Optional, capture_readback_body, false},
}};

std::array<FramePassEntry, 27>& table() {
    // The working copy, filled from the defaults on the first call. Installing and restoring
    // change this array, not kDefaults.
    static std::array<FramePassEntry, 27> t = kDefaults;
    return t;
}

}  // namespace

// The span looks at the working table itself, so a body installed later shows through a span taken
// earlier.
std::span<const FramePassEntry> frame_pass_table() { return table(); }

const FramePassEntry* frame_pass_find(std::string_view name) {
    // The result points into the static table and stays usable, but its contents change with an
    // install or a restore. An unknown name gives null.
    for (const FramePassEntry& e : table())
        if (e.name == name) return &e;
    return nullptr;
}

bool frame_pass_install(std::string_view name, FramePassFn body) {
    for (FramePassEntry& e : table()) {
        if (e.name != name) continue;
        // The kind is left alone, so a required pass stays required with its new body. Clearing
        // minimal takes the entry off the list of minimal bodies. An unknown name changes nothing
        // and returns false.
        e.body = body;
        e.minimal = false;
        return true;
    }
    return false;
}

void frame_pass_restore(std::string_view name) {
    // Both arrays share one order, and installing never changes a name, so the same index
    // addresses the same pass. The whole entry is copied back, including the minimal flag; an
    // unknown name does nothing.
    for (size_t i = 0; i < kDefaults.size(); ++i)
        if (kDefaults[i].name == name) table()[i] = kDefaults[i];
}

std::vector<std::string_view> frame_pass_minimal_names() {
    std::vector<std::string_view> names;
    // An entry counts when it has a body and that body is marked minimal, so one without a body is
    // not listed. The default table gives an empty list.
    for (const FramePassEntry& e : table())
        if (e.body && e.minimal) names.push_back(e.name);
    return names;
}

std::string frame_pass_minimal_line() {
    const std::vector<std::string_view> names = frame_pass_minimal_names();
    // An empty string means there is nothing to report, so a caller can test for it before
    // printing.
    if (names.empty()) return {};
    std::string line = "alder: frame passes with minimal bodies: ";
    for (size_t i = 0; i < names.size(); ++i) {
        // The separator goes before every name but the first, so two names read "a, b" with
        // nothing trailing.
        if (i) line += ", ";
        line += names[i];
    }
    return line;
}

bool frame_pass_skipped(std::string_view token) { return skip_list_contains(token); }

namespace {

const TargetTexture* persistent_target(Renderer& r, std::string_view name, uint64_t exposure_index) {
    // Maps the graph's names to targets that the renderer keeps across frames. Null means the name
    // is not one of them, and resource_ref goes on to its other sources.
    RenderTargets& t = r.targets;
    if (name == "hdr-scene") return &t.hdr;
    if (name == "scene-depth") return &t.depth[0];
    if (name == "material-properties") return &t.material;
    if (name == "motion-vectors") return &t.velocity;
    if (name == "albedo") return &t.albedo;
    if (name == "ssao-raw") return &t.ssao;
    if (name == "ssao-filtered") return &t.ssao_blur;
    if (name == "ssr") return &t.ssr;
    // The mask keeps the index within the two history textures; the name means the one the current
    // index selects, and so changes target when render_frame_3d flips it.
    if (name == "ssgi") return &t.ssgi[r.ssgi_history_index & 1];
    if (name == "composed-hdr") return &t.composed;
    if (name == "postfx-hdr") return &post_chain_output(r);
    // Uses the index handed in from the context, so the lookup stays on the same slot for the
    // whole frame.
    if (name == "exposure-history") return &t.exposure[exposure_index & 1];
    return nullptr;
}

// Two borrowed pointers; both stay null when a name is not found, which is how the callers notice
// it.
struct ResourceRef {
    const gpu::TextureView* view = nullptr;
    const gpu::Texture* texture = nullptr;
};

ResourceRef resource_ref(FramePassContext& ctx, std::string_view name) {
    Renderer& r = ctx.renderer;
    // The frame's own target is tried first, then the persistent targets, the pyramids and the
    // shadow maps, and the graph's own textures last. The first match wins.
    if (name == "output") return {&ctx.output.view, &ctx.output.texture};
    if (const TargetTexture* t = persistent_target(r, name, ctx.exposure_index)) return {&t->view, &t->texture};
    RenderTargets& t = r.targets;
    // A pyramid is represented by its first level. While it has no levels the name falls through
    // to the later lookups.
    if (name == "hiz-pyramid" && !t.hiz_views.empty()) return {&t.hiz_views[0], &t.hiz_textures[0]};
    if (name == "glow-chain" && !t.glow_views.empty()) return {&t.glow_views[0], &t.glow_textures[0]};
    // The prefix is 15 characters long, so a length of 16 leaves one character for the cascade
    // number.
    if (name.starts_with("shadow-cascade-") && name.size() == 16 && r.shadows) {
        // A character below '0' wraps to a large unsigned value, so the single test i < 3 rejects
        // it together with digits above 2. The three views share one depth texture.
        const unsigned i = static_cast<unsigned>(name[15] - '0');
        if (i < 3) return {&r.shadows->cascade_views[i], &r.shadows->depth_cascades};
    }
    // Both prefixes have 25 characters, so 26 leaves one digit, checked here to be 0 to 2 before
    // it is used as an index. Unlike the cascades above, each number has a texture of its own.
    if (r.transmitted_shadows && name.size() == 26 && name.back() >= '0' && name.back() <= '2') {
        TransmittedShadows& ts = *r.transmitted_shadows;
        const unsigned i = static_cast<unsigned>(name.back() - '0');
        if (name.starts_with("transmitted-shadow-color-")) return {&ts.color_views[i], &ts.color_maps[i]};
        if (name.starts_with("transmitted-shadow-depth-")) return {&ts.depth_views[i], &ts.depth_maps[i]};
    }
    // Anything else is looked up in the compiled graph: the name gives a resource, and the plan id
    // with that resource gives the physical entry. render_frame_3d sets current_graph before the
    // passes run.
    if (r.current_graph) {
        const auto it = r.current_graph->resource_by_name.find(std::string(name));
        if (it != r.current_graph->resource_by_name.end()) {
            if (const PhysicalEntry* e =
                    graph_physical_resource_find(r.graph_physical, r.current_graph->plan_id, it->second)) {
                // An entry that holds no texture falls through to the empty result, so the caller
                // stops on it as on an unknown name.
                if (e->texture) return {&e->view, &e->texture};
            }
        }
    }
    return {};
}

}  // namespace

const gpu::TextureView& frame_resource_view(FramePassContext& ctx, std::string_view name) {
    const ResourceRef ref = resource_ref(ctx, name);
    // A missing resource stops the program here, so a pass body can use the reference without a
    // check. It refers to a view held elsewhere and should not be kept beyond the frame, since
    // history slots and graph textures can change.
    if (!ref.view) stop("frame resource '" + std::string(name) + "' exists");
    return *ref.view;
}

const gpu::Texture& frame_resource_texture(FramePassContext& ctx, std::string_view name) {
    const ResourceRef ref = resource_ref(ctx, name);
    // Tests the texture pointer on its own, although the lookups above fill both pointers
    // together. For the pyramids this is the texture of the first level, for the shadow cascades
    // the one they share.
    if (!ref.texture) stop("frame resource '" + std::string(name) + "' exists");
    return *ref.texture;
}

}  // namespace alder
