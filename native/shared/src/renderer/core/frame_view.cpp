/*
 * Maintains the current and previous camera of a FrameView and decides when the history between
 * them must be dropped. A frame calls frame_view_refresh one or more times, then
 * frame_view_advance once. A cut only sets a flag, which the next refresh consumes.
 */
#include "engine/renderer/core/frame_view.hpp"

#include <cmath>

namespace alder {

namespace {

// Mirrors the digits of i behind the point: 6 is 110 in base 2, giving 0.011, or 0.375.
float radical_inverse(uint32_t i, uint32_t base) {
    float f = 1.0f, r = 0.0f;
    while (i > 0) {
        f /= float(base);
        r += f * float(i % base);
        i /= base;
    }
    return r;
}

bool all_finite(const Mat4& m) {
    for (const float x : m)
        if (!std::isfinite(x)) return false;
    return true;
}

void reset(FrameView& v) {
    v.has_history = false;
    v.jitter_phase = 0;
    v.resets += 1;
    v.reset_this_frame = true;
}

}  // namespace

std::array<float, 2> halton_jitter(uint32_t phase) {
    // The + 1 skips index 0, which is 0 in both bases and would put the jitter at the pixel's
    // corner.
    const uint32_t i = phase % kJitterPhases + 1;
    return {radical_inverse(i, 2) - 0.5f, radical_inverse(i, 3) - 0.5f};
}

Mat4 projection_jittered(const Mat4& proj, float dx, float dy) {
    Mat4 p = proj;
    for (int c = 0; c < 4; ++c) {
        // Adds dx times the w row to the x row, so after the divide by w the shift is dx at every
        // depth.
        p[c * 4 + 0] += dx * proj[c * 4 + 3];
        p[c * 4 + 1] += dy * proj[c * 4 + 3];
    }
    return p;
}

void frame_view_refresh(FrameView& v, const FrameViewInput& in) {
    if (!v.refreshed) v.reset_this_frame = false;
    const bool finite = all_finite(in.view) && all_finite(in.proj) && std::isfinite(in.camera_position[0]) &&
                        std::isfinite(in.camera_position[1]) && std::isfinite(in.camera_position[2]);
    const bool changed = in.render_width != v.render_width || in.render_height != v.render_height ||
                         in.render_scale != v.render_scale || in.jitter != v.jitter_on || in.taa != v.taa_on;
    if (v.cut_requested || changed || !finite) {
        // Within one frame a repeated condition does not reset again once the history is gone, so
        // resets is not counted twice.
        if (v.has_history || !v.reset_this_frame) reset(v);
        v.cut_requested = false;
    }
    v.render_width = in.render_width;
    v.render_height = in.render_height;
    v.render_scale = in.render_scale;
    v.jitter_on = in.jitter;
    v.taa_on = in.taa;
    v.refreshed = true;
    v.finite = finite;

    v.view = in.view;
    v.proj = in.proj;
    v.view_proj = mat4_mul(in.proj, in.view);
    v.camera_position = in.camera_position;
    v.jitter_px = in.jitter ? halton_jitter(v.jitter_phase) : std::array<float, 2>{0.0f, 0.0f};
    const float w = float(in.render_width > 0 ? in.render_width : 1);
    const float h = float(in.render_height > 0 ? in.render_height : 1);
    // Clip space spans 2 units and its y points up, hence the factor and the sign: 0.25 px at
    // width 1000 is 0.0005.
    v.jitter_clip = {2.0f * v.jitter_px[0] / w, -2.0f * v.jitter_px[1] / h};
    v.jittered_proj = in.jitter ? projection_jittered(in.proj, v.jitter_clip[0], v.jitter_clip[1]) : in.proj;
    v.jittered_view_proj = mat4_mul(v.jittered_proj, in.view);
    // Without history the previous camera equals the current one, so passes comparing them see no
    // motion.
    if (!v.has_history) {
        v.prev_view = v.view;
        v.prev_proj = v.proj;
        v.prev_view_proj = v.view_proj;
        v.prev_jitter_px = v.jitter_px;
        v.prev_camera_position = v.camera_position;
    }
}

void frame_view_advance(FrameView& v) {
    v.prev_view = v.view;
    v.prev_proj = v.proj;
    v.prev_view_proj = v.view_proj;
    v.prev_jitter_px = v.jitter_px;
    v.prev_camera_position = v.camera_position;
    // Advancing without a refresh since the last advance also leaves no history.
    v.has_history = v.finite && v.refreshed;
    if (v.jitter_on) v.jitter_phase = (v.jitter_phase + 1) % kJitterPhases;
    v.frames += 1;
    v.refreshed = false;
}

void frame_view_cut(FrameView& v) { v.cut_requested = true; }

}  // namespace alder
