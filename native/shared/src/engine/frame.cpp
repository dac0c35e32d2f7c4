/*
 * Runs the two halves of a frame on one EngineState. The first half advances the clock, adapts the
 * render scale, opens the input, renderer and material frames and then runs the callbacks; the
 * second uploads glyphs, renders in 2D or 3D, closes the profiler and input frames and sleeps for
 * the frame cap. They must be called in pairs, because the second half reads the clock fields for
 * the frame the first one began.
 */
#include "engine/engine/frame.hpp"

#include "platform/os/os.hpp"
#include "engine/renderer/draw2d/text_target.hpp"
#include "engine/renderer/frame/frame_3d.hpp"
#include "engine/renderer/frame/scene_frame.hpp"
#include "engine/renderer/materials/material_system.hpp"
#include "engine/renderer/passes/screen_space.hpp"

namespace alder {

uint32_t present_mode_number(gpu::PresentMode mode) {
    switch (mode) {
        case gpu::PresentMode::Fifo: return static_cast<uint32_t>(PresentModeNumber::Fifo);
        case gpu::PresentMode::FifoRelaxed: return static_cast<uint32_t>(PresentModeNumber::FifoRelaxed);
        case gpu::PresentMode::Immediate: return static_cast<uint32_t>(PresentModeNumber::Immediate);
        case gpu::PresentMode::Mailbox: return static_cast<uint32_t>(PresentModeNumber::Mailbox);
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn about a new mode.
    return static_cast<uint32_t>(PresentModeNumber::Fifo);
}

double engine_time(const EngineState& s) { return seconds_between(s.engine_start, os::monotonic_ns()); }

void engine_begin_frame(EngineState& s) {
    int64_t now = os::monotonic_ns();
    double dt = frame_clock_begin(s, now);
    Renderer& r = s.renderer;
    // A value comes back only when the scale has to change, so the targets are not rebuilt on
    // every frame.
    if (std::optional<float> scale = drs_step(s.drs, dt, r.render_scale)) {
        r.render_scale = *scale;
        r.drs_frame_counter = 0;
        uint32_t w = r.last_target_width, h = r.last_target_height;
        // With no target size recorded yet, the surface's size stands in.
        if (w == 0 || h == 0) {
            w = r.surface_config.width;
            h = r.surface_config.height;
        }
        render_targets_create(r, w, h, r.logical_width, r.logical_height);
    }
    input_begin_frame(s.input);
    renderer_begin_frame(r);
    if (r.material_system) material_system_frame_begin(*r.material_system);
    // Raised before the callbacks run, so they already see the new frame's index.
    s.frame_index += 1;
    profiler_begin_scope(s.profiler, "frame_callbacks");
    frame_callbacks_run(s.frame_callbacks, dt);
    profiler_end_scope(s.profiler, "frame_callbacks");
}

void engine_end_frame(EngineState& s) {
    Renderer& r = s.renderer;
    {
        RendererTextGpu gpu(r);
        // Done before either render path, so that glyphs added by the callbacks are in the texture
        // when text is drawn.
        text_atlas_upload(s.text, gpu);
    }
    profiler_begin_scope(s.profiler, "render_total");
    if (s.direct_2d) {
        render_frame_2d(r);
    } else {
        screen_space_before_prepare(r, s.scene);
        renderer_scene_prepare(r, s.scene, s.profiler);
        if (r.material_system) {
            hot_reload_check_files(s.hot_reload);
            custom_materials_hot_reload(*r.material_system, r.device, s.hot_reload);
        }
        // With a fixed step the shaders follow the simulated time, not the wall clock.
        const double time = s.fixed_timestep ? s.fixed_time : engine_time(s);
        frame_uniforms_update(r, static_cast<float>(time), static_cast<float>(s.last_dt));
        render_frame_3d(r, s.scene, s.profiler);
    }
    profiler_end_scope(s.profiler, "render_total");
    profiler_end_frame(s.profiler, r.device);
    // The 3D path has already checked for reloads before drawing; the 2D path does it here, after
    // the profiler frame has closed.
    if (s.direct_2d && r.material_system) {
        hot_reload_check_files(s.hot_reload);
        custom_materials_hot_reload(*r.material_system, r.device, s.hot_reload);
    }
    input_end_frame(s.input);
    text_atlas_grow_or_restart(s.text);

    double elapsed = seconds_between(s.frame_start, os::monotonic_ns());
    double delay = frame_limiter_delay(s.target_fps, present_mode_number(r.surface_config.present_mode), elapsed);
    if (delay > 0.0) os::sleep_seconds(delay);
}

}  // namespace alder
