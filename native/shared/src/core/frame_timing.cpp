/*
 * Measures frames from monotonic nanosecond times and works out how long a capped frame should
 * still wait. Each frame_clock_begin call yields the delta since the previous one, or the constant
 * step in fixed mode, while the fps window follows real time in both modes.
 */
#include "engine/core/frame_timing.hpp"

#include <charconv>
#include <cmath>
#include <string>

namespace alder {

double seconds_between(int64_t from_ns, int64_t to_ns) {
    int64_t d = to_ns - from_ns;
    if (d < 0) d = 0;
    // Splitting off whole seconds keeps the nanosecond part precise over long spans.
    return static_cast<double>(d / 1'000'000'000) + static_cast<double>(d % 1'000'000'000) / 1e9;
}

std::optional<double> fixed_timestep_parse(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::nullopt;
    std::string_view s = *text;
    // from_chars rejects a leading plus, so one is stripped here.
    if (s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    }
    double v = 0.0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    // from_chars also accepts "inf" and "nan"; this test turns both away, along with zero and
    // negatives.
    if (!(v > 0.0) || !std::isfinite(v)) return std::nullopt;
    return v >= 0.25 ? 0.25 : v;
}

void frame_clock_init(FrameClock& c, int64_t now, std::optional<double> fixed_step) {
    c = FrameClock{};
    c.fixed_timestep = fixed_step.has_value();
    c.fixed_step = fixed_step.value_or(0.0);
    c.frame_start = c.fps_window_start = c.engine_start = now;
}

double frame_clock_begin(FrameClock& c, int64_t now) {
    double dt;
    if (c.fixed_timestep) {
        dt = c.fixed_step;
        c.fixed_time += dt;
    } else {
        dt = std::fmin(seconds_between(c.frame_start, now), 0.25);
    }
    c.last_dt = dt;
    c.frame_start = now;
    c.fps_frames += 1;
    double window = seconds_between(c.fps_window_start, now);
    if (window >= 1.0) {
        // Divides by the real window length: 61 frames in 1.0167 s give about 60 fps.
        c.fps = static_cast<double>(c.fps_frames) / window;
        c.fps_frames = 0;
        c.fps_window_start = now;
    }
    return dt;
}

double frame_limiter_delay(double target_fps, uint32_t present_mode, double elapsed) {
    if (!(target_fps > 0.0)) return 0.0;
    if (present_mode == static_cast<uint32_t>(PresentModeNumber::Fifo) ||
        present_mode == static_cast<uint32_t>(PresentModeNumber::FifoRelaxed))
        return 0.0;
    // At 60 fps with 10 ms elapsed, about 6.7 ms remain.
    double period = 1.0 / target_fps;
    if (!(period > elapsed)) return 0.0;
    double rest = period - elapsed;
    return rest < 0x1p-31 ? 0.0 : rest;
}

}  // namespace alder
