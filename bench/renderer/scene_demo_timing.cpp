/*
 * Collects wall times and per-pass GPU times of the demo's frames and reports them as medians.
 * Each frame feeds two sets: the full samples, which start after the warm-up, and short recent
 * windows that run from the first frame. The report line and pass list read the former, the
 * overlay the latter.
 */
#include "scene_demo_timing.hpp"

#include <algorithm>
#include <cstdio>

#include "engine/renderer/core/profiler.hpp"

namespace alder::demo {

namespace {

// Keeps at most `kRecent` values, oldest first.
void push_recent(std::vector<double>& v, double ms) {
    if (v.size() == DemoTiming::kRecent) v.erase(v.begin());
    v.push_back(ms);
}

// Slowest first. Equal medians are ordered by name, because the order of an unordered map is
// unspecified and lines could otherwise swap places.
std::vector<std::pair<std::string, double>> by_median(
    const std::unordered_map<std::string, std::vector<double>>& samples) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& [name, ms] : samples)
        if (!ms.empty()) out.emplace_back(name, median_of(ms));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return out;
}

// `fmt` must take a string and then a double. Longer results are cut to 159 characters.
std::string format(const char* fmt, const char* text, double value) {
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, text, value);
    return buf;
}

}  // namespace

// Takes a copy because `nth_element` reorders it. For {4, 1, 3, 2} the upper middle is 3 and the
// lower is 2, giving 2.5; an empty list gives 0.
double median_of(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(mid), values.end());
    if (values.size() % 2) return values[mid];
    const double upper = values[mid];
    // Everything before `mid` is now no larger than `upper`, so the largest of it is the other
    // middle value.
    const double lower = *std::max_element(values.begin(), values.begin() + std::ptrdiff_t(mid));
    return 0.5 * (lower + upper);
}

void timing_add_frame(DemoTiming& t, double wall_ms, const Profiler& profiler) {
    // Tested before the count goes up: a warm-up of 2 leaves out frames 0 and 1.
    const bool measured = t.frames_seen >= t.warmup;
    ++t.frames_seen;
    if (measured) t.wall_ms.push_back(wall_ms);
    push_recent(t.recent_wall_ms, wall_ms);
    if (profiler.frame_counter == 0) return;
    // A history folded in the last frame holds that frame's time at the slot before its index.
    auto folded = [&](const ScopeHistory& h) {
        // With the counter at 10, only a scope last seen in frame 9 counts; older values would be
        // added again every frame.
        return h.has_gpu && h.count > 0 && h.last_seen + 1 == profiler.frame_counter;
    };
    for (const auto& [name, h] : profiler.scope_histories) {
        if (!folded(h)) continue;
        // Adding the history length before subtracting 1 wraps index 0 to the last slot.
        // Microseconds become milliseconds.
        const double ms = h.gpu_us[(h.index + kProfilerHistory - 1) % kProfilerHistory] / 1000.0;
        if (measured) t.pass_gpu_ms[name].push_back(ms);
        push_recent(t.recent_pass_ms[name], ms);
    }
    // A pass that no longer runs leaves the overlay.
    std::erase_if(t.recent_pass_ms, [&](const auto& entry) {
        const auto it = profiler.scope_histories.find(entry.first);
        return it == profiler.scope_histories.end() || !folded(it->second);
    });
}

std::string timing_line(const DemoTiming& t) {
    char buf[160];
    // No number at all rather than zeros that read as a measured time.
    if (t.wall_ms.empty()) {
        std::snprintf(buf, sizeof buf,
                      "TIMED frames=0 warmup=%u mean_ms=none median_ms=none (no frame timed: %llu of %u warm-up frames ran)",
                      t.warmup, static_cast<unsigned long long>(t.frames_seen), t.warmup);
        return buf;
    }
    double sum = 0;
    for (const double ms : t.wall_ms) sum += ms;
    const double mean = sum / double(t.wall_ms.size());
    std::snprintf(buf, sizeof buf, "TIMED frames=%zu warmup=%u mean_ms=%.3f median_ms=%.3f", t.wall_ms.size(),
                  t.warmup, mean, median_of(t.wall_ms));
    return buf;
}

std::vector<std::pair<std::string, double>> timing_pass_medians(const DemoTiming& t) {
    return by_median(t.pass_gpu_ms);
}

// The frame line is present even without samples and then shows 0.0; at most the three slowest
// passes follow.
std::vector<std::string> timing_overlay_lines(const DemoTiming& t) {
    std::vector<std::string> lines;
    lines.push_back(format("%s %.1f MS", "FRAME", median_of(t.recent_wall_ms)));
    const auto passes = by_median(t.recent_pass_ms);
    for (size_t i = 0; i < passes.size() && i < 3; ++i)
        lines.push_back(format("%s %.1f MS", passes[i].first.c_str(), passes[i].second));
    return lines;
}

}  // namespace alder::demo
