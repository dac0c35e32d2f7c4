// Frame timing: delta time, fixed-timestep mode, frames per second and the frame-rate cap.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace alder {

// Present modes of the GPU interface, by number.
enum class PresentModeNumber : uint32_t {
    AutoVsync = 0,
    AutoNoVsync = 1,
    Fifo = 2,
    FifoRelaxed = 3,
    Immediate = 4,
    Mailbox = 5
};

struct FrameClock {
    bool fixed_timestep = false;
    double fixed_step = 0.0;
    int64_t frame_start = 0;  // monotonic ns
    int64_t fps_window_start = 0;
    int64_t engine_start = 0;
    double target_fps = 60.0;
    double last_dt = 0.0;
    uint64_t frame_index = 0;
    uint64_t fps_frames = 0;
    double fps = 0.0;
    double fixed_time = 0.0;
};

// Seconds from one monotonic time to a later one (whole seconds plus nanoseconds / 1e9).
double seconds_between(int64_t from_ns, int64_t to_ns);

// ALDER_QUALITY_FIXED_TIMESTEP: a finite decimal number above zero, capped at 0.25; else none.
std::optional<double> fixed_timestep_parse(std::optional<std::string_view> text);

// Construction values; all three time points are `now`.
void frame_clock_init(FrameClock& c, int64_t now, std::optional<double> fixed_step);

// Start of a frame: returns the delta time and updates the fps window.
double frame_clock_begin(FrameClock& c, int64_t now);

// Seconds the frame-rate cap sleeps at the end of a frame that has lasted `elapsed` seconds.
double frame_limiter_delay(double target_fps, uint32_t present_mode, double elapsed);

}  // namespace alder
