// Size rules of the render targets.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace gpu {
class Device;
}

namespace alder {

struct Size2 {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const Size2&) const = default;
};

float clamp_output_scale(float s);  // [0.25, 1]
float clamp_render_scale(float s);  // [0.15, 1]
// max(1, round-half-away(v * scale)) with saturation to u32.
uint32_t scaled_dimension(uint32_t v, float clamped_scale);

Size2 output_size(uint32_t physical_w, uint32_t physical_h, float output_scale);
Size2 render_size(Size2 output, float render_scale);
Size2 half_size(Size2 render);
Size2 quarter_size(Size2 render);
Size2 ssao_size(Size2 render);
Size2 taa_size(Size2 output, Size2 render, bool temporal_upscale, float render_scale);
Size2 probe_grid(Size2 render);
std::array<Size2, 4> glow_levels(Size2 render);
std::array<Size2, 5> hiz_levels(Size2 render);
uint64_t probe_header_bytes(Size2 grid, bool gi_mode_flag);

// GPU frame-time sampling: milliseconds from a point before the frame's encoder was finished
// until the GPU is idle, reported as a mean every 120 samples.
struct GpuFrameTimeAccumulator {
    double total_ms = 0;
    uint32_t count = 0;
};
inline constexpr uint32_t kGpuFrameTimeWindow = 120;
// Adds one sample; returns the report line (without its line feed) when the window is full.
std::optional<std::string> gpu_frame_time_accumulate(GpuFrameTimeAccumulator& acc, double elapsed_ms);
// Without a time point (ALDER_GPU_TIME off) returns at once; otherwise waits for the GPU and
// adds to the process-wide accumulator.
void gpu_frame_time_sample(std::optional<std::chrono::steady_clock::time_point> start, const gpu::Device& device);

}  // namespace alder
