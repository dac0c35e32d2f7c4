// CPU scopes and GPU timestamp pairs folded into per-frame and per-name histories.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/gpu/gpu.hpp"

namespace alder {

inline constexpr uint32_t kProfilerQuerySlots = 192;
inline constexpr uint32_t kProfilerPairBudget = 96;
inline constexpr uint32_t kProfilerHistory = 120;
inline constexpr uint64_t kProfilerEvictAge = 480;

using ProfilerClock = std::chrono::steady_clock;

struct ScopeSample {
    std::optional<double> gpu_us;
    std::string_view name;
    double cpu_us = 0;
};

struct GpuScopePair {
    std::string_view name;
    uint32_t begin_query = 0;
    uint32_t end_query = 0;
};

struct CpuScopeInterval {
    ProfilerClock::time_point start;
    ProfilerClock::time_point end;
};

struct ScopeHistory {
    std::array<double, kProfilerHistory> cpu_us{};
    std::array<double, kProfilerHistory> gpu_us{};
    uint64_t index = 0;
    uint64_t count = 0;
    uint64_t last_seen = 0;
    uint8_t has_gpu = 0;
};

struct Profiler {
    std::optional<double> frame_gpu_span_us;
    std::vector<ScopeSample> scope_samples;
    std::vector<GpuScopePair> gpu_pairs;
    std::vector<CpuScopeInterval> cpu_intervals;
    std::unordered_map<std::string_view, ProfilerClock::time_point> open_scopes;
    std::unordered_map<std::string, ScopeHistory> scope_histories;
    uint64_t frame_counter = 0;
    std::optional<gpu::QuerySet> query_set;
    std::optional<gpu::Buffer> resolve_buffer;
    std::optional<gpu::Buffer> readback_buffer;
    std::array<double, kProfilerHistory> cpu_frame_history{};
    std::array<double, kProfilerHistory> gpu_frame_history{};
    uint64_t history_index = 0;
    uint64_t history_count = 0;
    float timestamp_period = 1.0f;
    uint32_t next_query_index = 0;
    uint8_t enabled = 0;
    uint8_t gpu_timing = 0;
    uint8_t budget_warned = 0;
};

// Scope names are static text: the profiler keeps views of them.
void profiler_enable_gpu_timing(Profiler& p, const gpu::Device& device, const gpu::Queue& queue);
void profiler_begin_scope(Profiler& p, std::string_view name);
void profiler_end_scope(Profiler& p, std::string_view name);
std::optional<gpu::PassTimestampWrites> profiler_pass_timestamps(Profiler& p, std::string_view name);
// Recorded by a frame before its encoder is finished.
void profiler_resolve(Profiler& p, gpu::CommandEncoder& encoder);
void profiler_end_frame(Profiler& p, const gpu::Device& device);

// The GPU step on read-back ticks: attributes the frame's time to names (shared where passes
// overlap) and returns the union span in ticks (0 without kept pairs).
struct GpuFold {
    std::vector<std::pair<std::string_view, double>> per_name_us;  // first-seen order
    std::optional<double> span_us;
};
GpuFold profiler_fold_gpu(const std::vector<GpuScopePair>& pairs, const std::vector<uint8_t>& ticks,
                          float timestamp_period);
// Sets the frame's GPU span and gives each name's total to the first scope sample of that name;
// names without a sample are appended with CPU time 0.
void profiler_apply_gpu_fold(Profiler& p, GpuFold fold);
// Length of the union of intervals.
template <typename T>
T interval_union_length(std::vector<std::pair<T, T>> intervals);
// Folds the current lists into the histories (steps 3 to 9 of the end of frame).
void profiler_fold_frame(Profiler& p);

}  // namespace alder
