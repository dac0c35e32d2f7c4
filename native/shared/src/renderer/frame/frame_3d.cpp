// The 3D frame.
#include "engine/renderer/frame/frame_3d.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>

#include "base/log.hpp"
#include "base/stop.hpp"
#include "engine/core/switches.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/core/transparent_gi.hpp"
#include "engine/renderer/core/uv_density.hpp"
#include "engine/renderer/frame/pass_context.hpp"
#include "engine/renderer/gi/gi_resources.hpp"
#include "engine/renderer/graph/diagnostics.hpp"
#include "engine/renderer/graph/runtime.hpp"
#include "engine/renderer/materials/material_system.hpp"
#include "engine/renderer/passes/screen_space.hpp"
#include "engine/renderer/post/post_chain_frame.hpp"
#include "engine/renderer/passes/transparency_state.hpp"
#include "engine/renderer/scene/queries.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "engine/renderer/shadows/transmitted_shadows.hpp"
#include "engine/virtual_geometry/integration.hpp"

namespace alder {

namespace {

// Records and submits one 3D frame by running a compiled render graph over the scene.
// render_frame_3d settles the per-frame decisions first, because frame_graph_key packs them with
// the renderer's switches into the key that selects the graph. frame_passes_bind then attaches the
// bodies of the frame-pass table, and the graph runs them with one shared FramePassContext. The
// TAA, SSGI, SSR and exposure indices flip after submission and presentation, once the passes have
// used them. A skipped surface returns before that point and leaves them as they were.
uint32_t saturating_inc_u32(uint32_t v) { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }
uint32_t saturating_u32(uint64_t v) {
    return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(v);
}

void set_bit(uint64_t& features, unsigned n, bool on) {
    // Bits are set and never cleared, so a caller has to start from a zeroed mask.
    if (on) features |= uint64_t(1) << n;
}

bool capture_pending(const Renderer& r) {
    // A screenshot counts once it has a path, while a quality capture directory is enough by
    // itself. The answer feeds bit 17 of the graph key and decides whether last_frame_stats is
    // refreshed.
    return (r.screenshot_requested && r.screenshot_path.has_value()) || r.quality_capture_dir.has_value();
}

// Largest column length of the upper 3 x 3 of a world matrix.
float max_axis_scale(const Mat4& m) {
    float best = 0.0f;
    // The columns start at elements 0, 4 and 8. Taking the longest means that a scale of 1, 2, 3
    // along the axes gives 3.
    for (int c = 0; c < 3; ++c) {
        const float x = m[c * 4], y = m[c * 4 + 1], z = m[c * 4 + 2];
        best = std::max(best, std::sqrt(x * x + y * y + z * z));
    }
    return best;
}

float box_distance(const std::array<float, 3>& p, const float mn[3], const float mx[3]) {
    // A box whose minimum lies above its maximum on x has no extent and counts as distance 0, the
    // nearest possible.
    if (mn[0] > mx[0]) return 0.0f;
    float sum = 0.0f;
    for (int i = 0; i < 3; ++i) {
        // The gap on an axis is 0 when the point lies between the two faces. For a box from 0 to 1
        // and the point (4, 5, 0.5) the gaps are 3, 4 and 0, so the distance is 5; a point inside
        // gives 0.
        const float d = std::max({mn[i] - p[i], p[i] - mx[i], 0.0f});
        sum += d * d;
    }
    return std::sqrt(sum);
}

// Texture demand of the visible textured nodes (step 2).
void texture_demand_scan(Renderer& r, const Scene& scene) {
    if (r.texture_stream.empty() || scene.nodes.empty()) return;
    const Mat4& p = r.camera_matrices[kCamProj];
    const float pixel_angle = texture_demand_pixel_angle(p, r.surface_config.height);
    // Element 15 is 0 in a perspective projection and 1 in an orthographic one, so 0.5 tells them
    // apart.
    const bool ortho = std::fabs(p[15]) > 0.5f;
    for (const SceneNode& n : scene.nodes) {
        if (n.state == kNodeVacant || !n.visible || !n.in_frustum || n.index_count == 0) continue;
        bool streamed = false;
        // Id 0 does not count. One streamed texture is enough to make the node worth measuring.
        for (const uint32_t id : n.textures) streamed = streamed || (id != 0 && r.texture_stream.count(id));
        if (!streamed) continue;
        const std::vector<Vertex3D>& vertices = n.shared_mesh ? n.shared_mesh->vertices : n.vertices;
        const std::vector<uint32_t>& indices = n.shared_mesh ? n.shared_mesh->indices : n.indices;
        // The density is measured once per vertex array and cached under the address of its data,
        // so nodes that share a mesh share the entry. An entry holds only while that array keeps
        // its address and contents.
        const void* key = vertices.data();
        auto it = r.uv_density_cache.find(key);
        if (it == r.uv_density_cache.end()) {
            const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(vertices.data()),
                                                 vertices.size() * sizeof(Vertex3D));
            it = r.uv_density_cache.emplace(key, mesh_uv_density(bytes, indices)).first;
        }
        const Mat4 world = mat4_mul(n.transform, n.mesh_transform);
        // The floor keeps the division below finite for a node scaled to zero. Dividing by the
        // scale reflects that a mesh drawn twice as large spreads the same UV range over twice the
        // length, which halves its density.
        const float scale = std::max(max_axis_scale(world), 0.0001f);
        // Under an orthographic projection distance does not change the size on screen, so a
        // constant 1 stands in for it.
        const float distance = ortho ? 1.0f : box_distance(r.camera_position, n.world_bounds_min, n.world_bounds_max);
        const std::array<uint32_t, 5> ids = {n.textures[0], n.textures[1], n.textures[2], n.textures[3], n.textures[4]};
        texture_demand_accumulate(r, ids, it->second / scale, distance, pixel_angle);
    }
}

// The transparent-GI trace variants, each made once on the first frame that needs it.
void transparent_gi_pipelines_ensure(Renderer& r) {
    // Counts the pipelines made by this call. The bake variant on the next line is tried just with
    // hardware GI on and the radiance cache present, so a cache that appears later gets its
    // variant on a later frame.
    uint32_t made = ssgi_transparent_pipelines_ensure(screen_space_state(r).ssgi, r.hw_gi);
    if (r.hw_gi && r.gi && r.gi->wsrc && wsrc_bake_hw_transparent_ensure(*r.gi->wsrc)) ++made;
    // Frames that made nothing stop here, which keeps the log line below from repeating every
    // frame.
    if (made == 0) return;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // A saturating add: the total stays at the maximum instead of wrapping.
    r.pipelines_built_total = r.pipelines_built_total > kMax - made ? kMax : r.pipelines_built_total + made;
    log_record(LogLevel::Info, kTransparentGiTarget,
               "alder GI: physical transmission enabled (one-layer colored continuation, lazy, zero additional "
               "textures/buffers)");
}

// Per-frame decisions (step 3) for what this renderer can draw: scene transmission and the
// transparency, reactive, transmitted-shadow and transparent-GI flags.
void frame_decisions(Renderer& r, Scene& scene) {
    // Transmission needs both the renderer's switch and a transmissive node in the scene.
    // frame_graph_key reads this flag and the ones set below, so this function has to run before
    // the key is built.
    r.scene_transmission = r.physical_transmission && scene.has_transmissive_nodes != 0;
    const TransparencyDecision transparency = transparency_frame_decision(r, scene);
    r.weighted_transparency = transparency.weighted;
    r.reactive_taa = transparency.reactive;
    r.transmitted_shadows_frame = transmitted_shadows_frame_decide(r, scene);
    // Kept on the renderer and also used as the first condition of the transparent GI choice; a
    // count of 0 rules it out.
    r.alpha_fade_count = scene_count_card_transmissive_nodes(scene);
    const bool transparent_gi = transparent_gi_selected(r.alpha_fade_count, r.ssgi_enabled, r.physical_transmission);
    if (transparent_gi != r.transparent_gi) {
        // What the GI caches hold was seen with the other transparency: start them again.
        r.ssgi_reset_request = true;
        r.ssgi_valid = false;
        r.ssgi_history_index = 0;
        if (r.gi) {
            // Clearing the baked cascades makes the radiance cache start over, and the dirty flag
            // on the next line does the same for the clipmap. Either resource may not exist yet,
            // hence the checks.
            if (r.gi->wsrc) wsrc_clear_baked(r.gi->wsrc->cascades);
            r.gi->clipmap_state.dirty = true;
        }
    }
    // Stored after the comparison above, which needs the previous frame's value to notice a
    // change.
    r.transparent_gi = transparent_gi;
    if (transparent_gi) transparent_gi_pipelines_ensure(r);
    material_per_view_bind_group(r);
}

void upload_2d(Renderer& r) {
    const Batch2D& b = r.batch_2d;
    // With no vertices the buffers keep their old contents, so a drawing pass has to check the
    // batch itself and not the buffers.
    if (b.vertices.empty()) return;
    const uint64_t vb = uint64_t(b.vertices.size()) * sizeof(Vertex2D);
    const uint64_t ib = uint64_t(b.indices.size()) * sizeof(uint32_t);
    // Reserving comes before the writes because it may have to provide larger buffers. The writes
    // are queued ahead of the frame's submit, so passes recorded later can draw from them.
    reserve_persistent_2d(r, vb, ib);
    r.queue.write_buffer(r.persistent_vb_2d.buffer, 0, b.vertices.data(), vb);
    if (ib > 0) r.queue.write_buffer(r.persistent_ib_2d.buffer, 0, b.indices.data(), ib);
}

}  // namespace

bool transparent_gi_selected(uint32_t alpha_fade_count, bool ssgi, bool physical_transmission) {
    // The override is consulted last and can only veto: without the other three conditions the
    // result is false whatever it says.
    return alpha_fade_count != 0 && ssgi && physical_transmission && transparent_gi_override();
}

void frame_histories_drop(Renderer& r) {
    r.histories.taa_valid = false;
    r.histories.taa_written = false;
    r.histories.ssr_valid = false;
    r.ssgi_valid = false;
    // Clearing the valid flag and raising the reset request go together here, as they do when
    // transparent GI changes in frame_decisions.
    r.ssgi_reset_request = true;
    if (r.post_chain) r.post_chain->fog_runtime.active_last_frame = false;
    // The occlusion grid shows earlier frames; the readbacks still on their way are stale too.
    if (r.screen_space && r.screen_space->occlusion) {
        OcclusionReadback& o = *r.screen_space->occlusion;
        o.grid_valid = false;
        // Raises the stamp to one below the next to be issued. With next_stamp 8 and grid_stamp 5
        // it becomes 7, and max keeps it from moving backwards.
        o.grid_stamp = std::max(o.grid_stamp, o.next_stamp - 1);
    }
}

uint8_t frame_resolution_class(uint32_t width, uint32_t height) {
    // Widened before the multiplication so that large sizes do not wrap. The bounds are exclusive:
    // 1280 x 720 is exactly 921,600 and falls in class 2, 1920 x 1080 is exactly 2,073,600 and
    // falls in class 3.
    const uint64_t px = uint64_t(width) * height;
    if (px < 409600) return 0;
    if (px < 921600) return 1;
    if (px < 2073600) return 2;
    if (px < 4194304) return 3;
    return 4;
}

uint8_t frame_feature_class(uint64_t f) {
    auto any = [&](std::initializer_list<unsigned> bits) {
        for (const unsigned b : bits)
            if ((f >> b) & 1u) return true;
        return false;
    };
    // The tests rule out the heavier groups step by step. Shadows or glow alone (bits 0 and 2)
    // give 1, ambient occlusion or TAA (1 and 3) give 2, SSR or SSGI (4 and 5) give 3, and 4 when
    // motion blur or bit 7 is added. Those last two count just together with SSR or SSGI: motion
    // blur alone gives 0.
    if (!any({0, 1, 2, 3, 4, 5})) return 0;
    if (!any({1, 3, 4, 5})) return 1;
    if (!any({4, 5})) return 2;
    if (!any({6, 7})) return 3;
    return 4;
}

bool weighted_transparency_selected(uint32_t mode, uint64_t count) {
    // Asks the same decision function with just the mode and the count filled in; the remaining
    // fields keep their defaults.
    return transparency_decide({.mode = mode, .transparent_draws = count}).weighted;
}

FrameGraphKey frame_graph_key(const Renderer& r, bool external_target) {
    // Bits 16 and 19 to 22 come from values that frame_decisions sets, so a key built earlier
    // would describe the previous frame.
    uint64_t f = 0;
    set_bit(f, 0, r.shadows_enabled);
    set_bit(f, 1, r.ambient_occlusion);
    set_bit(f, 2, r.glow_enabled);
    set_bit(f, 3, r.taa_enabled);
    set_bit(f, 4, r.ssr_enabled);
    set_bit(f, 5, r.ssgi_enabled);
    set_bit(f, 6, r.motion_blur);
    set_bit(f, 7, r.sss_enabled);
    set_bit(f, 8, r.auto_exposure);
    // Transmission may come from an imported frame or from the scene and needs the physical switch
    // in both cases. It sets two bits, 19 and 16, that move together.
    const bool transmission = r.physical_transmission && (r.imported_transmission_frame || r.scene_transmission);
    set_bit(f, 19, transmission);
    set_bit(f, 16, transmission);
    // A frame drawn into an external target leaves the capture bit clear even when a capture is
    // pending.
    if (!external_target) {
        set_bit(f, 17, capture_pending(r));
    }
    set_bit(f, 20, r.weighted_transparency);
    set_bit(f, 21, r.reactive_taa);
    set_bit(f, 22, r.transmitted_shadows_frame);
    set_bit(f, 24, vg_enabled(r));
    FrameGraphKey k;
    // The class follows the surface size, not the scaled render size, so a change of render scale
    // does not change the key here.
    k.resolution_class = frame_resolution_class(r.surface_config.width, r.surface_config.height);
    k.feature_class = frame_feature_class(f);
    k.features = f;
    // Path tracing counts just with hardware GI. With pt_mode 2 and hw_gi off this is 1 and the
    // next field 0; with hw_gi on they are 3 and 2. A pt_mode of 0 with hw_gi gives 2 and 0.
    k.gi_mode = !r.hw_gi ? 1 : (r.pt_mode != 0 ? 3 : 2);
    k.path_tracing_mode = (r.pt_mode == 0 || !r.hw_gi) ? 0 : (r.pt_mode == 1 ? 1 : 2);
    k.effect_chain_len = 0;
    k.external_target = external_target ? 1 : 0;
    return k;
}

void frame_passes_bind(PassBindings& bindings) {
    for (const FramePassEntry& e : frame_pass_table()) {
        const bool required = e.kind == FramePassKind::Required;
        // Just the optional entries are looked up first and passed over when the graph lacks them.
        // A required one goes straight to the binding call, so its absence comes back as an error
        // and stops the program.
        if (!required && !graph_find_pass(*bindings.graph, e.name)) continue;
        if (!e.body) continue;  // an optional pass whose work does not exist yet
        const GraphBindingResult bound = graph_bind_pass(bindings, e.name, e.body);
        if (bound) {
            stop(std::string(required ? "required frame pass exists and is bound once"
                                      : "selected optional frame pass is bound once") +
                 ": " + graph_binding_error_debug(*bound));
        }
    }
}

void render_frame_3d(Renderer& r, Scene& scene, Profiler& profiler) {
    renderer_frame_view_refresh(r);
    r.histories.ssr_temporal_written = false;

    // 1-3. Warm-up, texture demand, per-frame decisions.
    pipeline_warm_request(r, true);
    texture_demand_scan(r, scene);
    // Has to come before frame_graph_key, which reads the flags decided here.
    frame_decisions(r, scene);

    // 4. Joints and node uniforms.
    profiler_begin_scope(profiler, "joint_flush");
    joint_pages_flush(r);
    profiler_end_scope(profiler, "joint_flush");

    // 5. Output target.
    profiler_begin_scope(profiler, "surface_acquire");
    const bool external = r.external_target.has_value();
    OutputTarget output;
    AcquireOutcome acquired;
    if (external) {
        // Nothing is acquired for an external target, so acquired stays at its defaults,
        // presented_frame is null in the context and the present step is passed over.
        output = *r.external_target;
    } else {
        acquired = surface_acquire(r);
        if (acquired.kind == AcquireKind::Skip) {
            // The scope is closed here too, so that begin and end stay paired on the early return.
            // No encoder exists yet, so nothing is submitted and no history index moves.
            profiler_end_scope(profiler, "surface_acquire");
            return;
        }
        if (acquired.kind == AcquireKind::Headless) {
            if (!r.headless_target) stop("headless renderer always owns a headless_target");
            output.texture = *r.headless_target;
        } else {
            output.texture = acquired.texture;
        }
        output.view = output.texture.create_view({.format = r.output_format});
    }
    profiler_end_scope(profiler, "surface_acquire");

    // 6. Encoder.
    gpu::CommandEncoder encoder = r.device.create_command_encoder({.label = "alder_encoder"});
    r.frame_stats.encoders_this_frame = saturating_inc_u32(r.frame_stats.encoders_this_frame);

    // 7. Geometry.
    profiler_begin_scope(profiler, "upload_geometry");
    upload_2d(r);
    profiler_end_scope(profiler, "upload_geometry");

    // 8. Render size.
    const Size2 render = render_size({r.surface_config.width, r.surface_config.height}, r.render_scale);

    // 9-10. The compiled graph, dumped once per plan when asked.
    const FrameGraphKey key = frame_graph_key(r, external);
    // The difference in this counter across the lookup tells a cache hit (0) from a compile, and
    // is added to the frame's statistics.
    const uint64_t compiles_before = r.graph_cache.compiles;
    GraphCompileResult compiled =
        graph_cache_get_or_compile(r.graph_cache, key, true, graph_format_from_gpu(r.output_format));
    if (const auto* error = std::get_if<GraphCompileError>(&compiled))
        stop("render graph compilation failed: " + graph_compile_error_message(*error));
    r.frame_stats.graph_compilations =
        saturating_u32(r.frame_stats.graph_compilations + (r.graph_cache.compiles - compiles_before));
    std::shared_ptr<const CompiledGraph> graph = std::get<std::shared_ptr<const CompiledGraph>>(std::move(compiled));
    graph_dump_step(r.graph_dumped, *graph);

    // 11. Binding.
    r.current_graph = graph;
    PassBindings bindings = pass_bindings_new(graph);
    frame_passes_bind(bindings);

    // 12-13. Context and execution.
    std::optional<FrameCapture> capture;
    // Code after the execution goes back to encoder and capture: shadow_body can submit the
    // encoder and put a new one in ctx, and capture selects the submit path. Both members
    // therefore have to stay tied to these locals.
    FramePassContext ctx{.renderer = r,
                         .encoder = encoder,
                         .profiler = profiler,
                         .scene = scene,
                         .output = output,
                         .capture = capture,
                         .width = render.width,
                         .height = render.height,
                         .exposure_index = r.exposure_index,
                         .exposure_index_other = 1 - r.exposure_index,
                         .presented_frame = external ? nullptr : &acquired};
    const GraphBindingResult executed = graph_debug_markers_enabled()
                                            ? graph_execute_with_markers(std::move(bindings), ctx, encoder)
                                            : graph_execute(std::move(bindings), ctx);
    if (executed) stop("compiled render graph execution binding failed: " + graph_binding_error_message(*executed));

    // 14. Lighting.
    lighting_upload(r);

    // 15. Profiler and frame statistics.
    profiler_resolve(profiler, encoder);
    const uint64_t total = renderer_pipeline_count(r);
    r.frame_stats.pipelines_built_this_frame = saturating_u32(
        total > r.frame_stats.pipelines_at_frame_start ? total - r.frame_stats.pipelines_at_frame_start : 0);
    // While a capture is pending, the published statistics stay those of the last frame without
    // one.
    if (!capture_pending(r)) r.last_frame_stats = r.frame_stats;

    // 16. Submit; a windowless renderer lets at most three submissions run ahead.
    profiler_begin_scope(profiler, "queue_submit");
    // Stays empty when GPU timing is off; gpu_frame_time_sample below receives it either way.
    std::optional<std::chrono::steady_clock::time_point> start;
    if (gpu_time_enabled()) start = std::chrono::steady_clock::now();
    // When a pass has filled capture, the encoder is handed to the capture code, and this branch
    // adds no entry to the list of submissions in flight.
    if (capture) {
        capture_frame_service(r, encoder, *capture);
    } else {
        const gpu::SubmissionIndex index = r.queue.submit(encoder.finish());
        if (!r.surface) {
            r.in_flight_submissions.push_back(index);
            if (r.in_flight_submissions.size() >= 4) {
                const gpu::SubmissionIndex oldest = r.in_flight_submissions.front();
                r.in_flight_submissions.pop_front();
                r.device.poll(gpu::PollType::Wait, oldest);
            }
        }
    }
    // These follow-ups wait for the submit because WebGPU does not let a submission use a buffer
    // that is mapped or waiting to be mapped; a readback asked for earlier would make the submit
    // invalid.
    if (r.shadows && r.shadows->gpu_receiver) vsm_gpu_receiver_request_readback(*r.shadows->gpu_receiver);
    screen_space_after_submit(r);
    if (r.gi && !r.gi->sdf_pending_writes.empty()) sdf_cache_write(r.device, r.gi->sdf_pending_writes);
    vg_frame_after_submit(r);
    profiler_end_scope(profiler, "queue_submit");
    gpu_frame_time_sample(start, r.device);

    // 19. Present.
    profiler_begin_scope(profiler, "swap_present");
    // external is tested first because acquired was never filled in that case.
    if (!external && acquired.kind == AcquireKind::Frame) r.surface->present();
    profiler_end_scope(profiler, "swap_present");

    // 20. Histories.
    // A frame without TAA (switched off or skipped) leaves no history to blend with.
    if (r.taa_enabled && r.histories.taa_written) {
        // 1 - index switches between 0 and 1, so what this frame wrote becomes what the next one
        // reads.
        r.taa_history_index = 1 - r.taa_history_index;
        r.taa_frame_counter += 1;
    } else {
        r.histories.taa_valid = false;
    }
    frame_view_advance(r.frame_view);
    // The path tracer counts as active when it is selected, hardware GI is on and its output is
    // ready. Until then the SSGI and SSR histories go on advancing.
    const bool pt_active = r.pt_mode != 0 && r.hw_gi && r.pt_output_ready;
    // The index flips just when a valid result exists; flipping without one would point the next
    // frame at a slot that was not written.
    if (r.ssgi_enabled && !pt_active && r.ssgi_valid) {
        r.ssgi_history_index = 1 - r.ssgi_history_index;
        r.ssgi_frame_counter += 1;
    }
    if (r.ssr_enabled && !pt_active && r.histories.ssr_valid) r.ssr_history_index = 1 - r.ssr_history_index;
    // The context took its copy of exposure_index before the passes ran, so this flip first shows
    // in the next frame.
    if (r.auto_exposure && r.exposure_written) r.exposure_index = 1 - r.exposure_index;
}

}  // namespace alder
