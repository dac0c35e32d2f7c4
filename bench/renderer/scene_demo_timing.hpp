// The demo as a measuring tool: frame wall times and per-pass GPU times kept for the frames after
// a warm-up, their medians, the `TIMED` line printed at exit, and the text of the 2D overlay.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace alder {
struct Profiler;
}

namespace alder::demo {

double median_of(std::vector<double> values);  // 0 for no values

struct DemoTiming {
    uint32_t warmup = 60;  // frames not measured (the first compiles shaders and builds caches)
    uint64_t frames_seen = 0;
    std::vector<double> wall_ms;                                         // after the warm-up
    std::unordered_map<std::string, std::vector<double>> pass_gpu_ms;  // after the warm-up
    std::vector<double> recent_wall_ms;                                // the last kRecent frames
    std::unordered_map<std::string, std::vector<double>> recent_pass_ms;
    static constexpr size_t kRecent = 30;
};

// One finished frame: its wall time and, for every scope the profiler folded in that frame with a
// GPU time, that time.
void timing_add_frame(DemoTiming& t, double wall_ms, const Profiler& profiler);

// "TIMED frames=N warmup=W mean_ms=M median_ms=D" over the frames after the warm-up.
std::string timing_line(const DemoTiming& t);

// Pass name and median GPU time over the frames after the warm-up, costliest first.
std::vector<std::pair<std::string, double>> timing_pass_medians(const DemoTiming& t);

// The overlay's lines: the frame time over the last frames, then up to three costliest passes of
// the last frames (only when GPU times arrive).
std::vector<std::string> timing_overlay_lines(const DemoTiming& t);

}  // namespace alder::demo
