// The frame view: this frame's and the previous completed frame's camera, the one record every
// pass of the 3D frame reads. Refreshed from the camera before the passes, advanced once at the
// end of each completed frame.
#pragma once

#include <array>
#include <cstdint>

#include "engine/renderer/core/matrix_bounds.hpp"

namespace alder {

inline constexpr uint32_t kJitterPhases = 8;

// Point `phase` (mod 8) of the Halton (2, 3) sequence from its second point, centred on 0: an
// offset in pixels within (-0.5, 0.5) on both axes.
std::array<float, 2> halton_jitter(uint32_t phase);

// A projection whose clip-space x and y are offset by (dx, dy) in units of normalised device
// coordinates after the divide.
Mat4 projection_jittered(const Mat4& proj, float dx, float dy);

struct FrameViewInput {
    Mat4 view{};
    Mat4 proj{};  // unjittered
    std::array<float, 3> camera_position{};
    uint32_t render_width = 1;
    uint32_t render_height = 1;
    float render_scale = 1.0f;
    bool jitter = false;  // the projection is offset by the jitter sequence
    bool taa = false;     // switching TAA on or off restarts the history
};

struct FrameView {
    // This frame.
    Mat4 view = mat4_identity();
    Mat4 proj = mat4_identity();
    Mat4 view_proj = mat4_identity();           // unjittered
    Mat4 jittered_proj = mat4_identity();       // proj offset by the jitter
    Mat4 jittered_view_proj = mat4_identity();  // jittered_proj x view
    std::array<float, 2> jitter_px{};           // pixels of the render size, +y down
    std::array<float, 2> jitter_clip{};         // the same in normalised device units, +y up
    std::array<float, 3> camera_position{};
    bool finite = true;  // every matrix and the position are finite

    // The previous completed frame (this frame's values while there is no history).
    Mat4 prev_view = mat4_identity();
    Mat4 prev_proj = mat4_identity();
    Mat4 prev_view_proj = mat4_identity();
    std::array<float, 2> prev_jitter_px{};
    std::array<float, 3> prev_camera_position{};
    // False after a reset: no pass may read a history across it.
    bool has_history = false;

    uint32_t jitter_phase = 0;
    uint64_t frames = 0;  // completed frames
    uint64_t resets = 0;

    // What a reset is decided against.
    bool cut_requested = false;
    bool refreshed = false;  // refreshed since the last advance
    bool reset_this_frame = false;
    uint32_t render_width = 0;
    uint32_t render_height = 0;
    float render_scale = 0.0f;
    bool jitter_on = false;
    bool taa_on = false;
};

// Fills this frame's half. The first call of a frame resets the history on a requested cut, a
// change of render size, render scale, jitter or TAA switch, or a non-finite camera; later calls of
// the same frame only follow the camera (and may still reset on those conditions).
void frame_view_refresh(FrameView& v, const FrameViewInput& in);
// End of a completed frame: this frame becomes the previous one and the jitter phase moves on.
// A non-finite frame leaves no history.
void frame_view_advance(FrameView& v);
// Drops the history and restarts the jitter sequence at the next refresh.
void frame_view_cut(FrameView& v);

}  // namespace alder
