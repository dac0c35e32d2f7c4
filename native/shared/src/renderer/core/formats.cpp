/*
 * Derives the render target sizes in a chain and reports the mean GPU frame time. The window size
 * gives the output size, that gives the render size, and the half, quarter, probe, glow and hiz
 * sizes all follow from the render size. Each computed dimension is at least 1, so a tiny window
 * never yields an empty target. The timing half shares one accumulator across the process, guarded
 * by a mutex.
 */
#include "engine/renderer/core/formats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>

#include "base/numeric.hpp"
#include "base/stop.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

// NaN needs its own test because std::clamp would return it unchanged; it counts as full scale.
float clamp_output_scale(float s) { return std::isnan(s) ? 1.0f : std::clamp(s, 0.25f, 1.0f); }
float clamp_render_scale(float s) { return std::isnan(s) ? 1.0f : std::clamp(s, 0.15f, 1.0f); }

uint32_t scaled_dimension(uint32_t v, float scale) {
    // The product is rounded to float before widening, and halves go up: 5 at scale 0.5 is 2.5,
    // giving 3.
    const double product = static_cast<double>(static_cast<float>(v) * scale);
    return std::max<uint32_t>(1, num::to_u32(std::round(product)));
}

Size2 output_size(uint32_t w, uint32_t h, float output_scale) {
    const float s = clamp_output_scale(output_scale);
    return {scaled_dimension(w, s), scaled_dimension(h, s)};
}

Size2 render_size(Size2 output, float render_scale) {
    const float s = clamp_render_scale(render_scale);
    return {scaled_dimension(output.width, s), scaled_dimension(output.height, s)};
}

namespace {
Size2 at_least_one(uint32_t w, uint32_t h) { return {std::max<uint32_t>(1, w), std::max<uint32_t>(1, h)}; }
}  // namespace

Size2 half_size(Size2 r) { return at_least_one(r.width / 2, r.height / 2); }
Size2 quarter_size(Size2 r) { return at_least_one(r.width / 4, r.height / 4); }
Size2 ssao_size(Size2 r) { return at_least_one(r.width / 2, r.height / 2); }

Size2 taa_size(Size2 output, Size2 render, bool temporal_upscale, float render_scale) {
    // Takes the raw render scale; from 0.999 up it counts as native and the render size is used.
    return temporal_upscale && render_scale < 0.999f ? output : render;
}

Size2 probe_grid(Size2 r) {
    const uint32_t hw = r.width / 2;
    const uint32_t hh = r.height / 2;
    // One probe per 8x8 block of the half-size image, partial blocks included: 1920x1080 halves to
    // 960x540 and gives 120x68.
    return at_least_one((hw + 7) / 8, (hh + 7) / 8);
}

std::array<Size2, 4> glow_levels(Size2 r) {
    const Size2 h = half_size(r);
    std::array<Size2, 4> out;
    for (uint32_t i = 0; i < 4; ++i) out[i] = at_least_one(h.width >> i, h.height >> i);
    return out;
}

std::array<Size2, 5> hiz_levels(Size2 r) {
    const Size2 h = half_size(r);
    std::array<Size2, 5> out;
    for (uint32_t i = 0; i < 5; ++i) out[i] = at_least_one(h.width >> i, h.height >> i);
    return out;
}

uint64_t probe_header_bytes(Size2 grid, bool gi_mode_flag) {
    const uint64_t count = static_cast<uint64_t>(grid.width) * grid.height;
    // 112 bytes per probe, rounded up to a multiple of 256. For 3 probes, 336 becomes 512; the
    // tail adds 12 * 64 = 768 with the flag, or 64 without.
    const uint64_t body = (count * 112 + 255) / 256 * 256;
    const uint64_t tail = gi_mode_flag ? std::max<uint64_t>(1, std::min<uint64_t>(count * 4, 4294967295u)) * 64 : 64;
    return body + tail;
}

std::optional<std::string> gpu_frame_time_accumulate(GpuFrameTimeAccumulator& acc, double elapsed_ms) {
    acc.total_ms += elapsed_ms;
    acc.count += 1;
    if (acc.count < kGpuFrameTimeWindow) return std::nullopt;
    char line[96];
    // The 120 in the text is a literal and must be changed together with kGpuFrameTimeWindow.
    std::snprintf(line, sizeof line, "alder gpu: %.2f ms/frame (mean of 120)", acc.total_ms / kGpuFrameTimeWindow);
    acc = {};
    return std::string(line);
}

namespace {
struct SharedGpuFrameTime {
    std::mutex mutex;
    GpuFrameTimeAccumulator acc;
    bool poisoned = false;  // a holder left by an exception
};
SharedGpuFrameTime& shared_gpu_frame_time() {
    static SharedGpuFrameTime s;
    return s;
}
}  // namespace

void gpu_frame_time_sample(std::optional<std::chrono::steady_clock::time_point> start, const gpu::Device& device) {
    if (!start) return;
    // The wait comes before the lock, so other threads are not held up by it, and before the clock
    // is read, so the sample includes the GPU work.
    device.poll(gpu::PollType::Wait);
    SharedGpuFrameTime& s = shared_gpu_frame_time();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.poisoned) stop("GPU frame-time accumulator is not poisoned");
    // Declared after the lock, so its destructor sets the flag while the mutex is still held.
    // Comparing exception counts ignores one already unwinding on entry.
    struct Poison {
        bool& flag;
        int exceptions = std::uncaught_exceptions();
        ~Poison() {
            if (std::uncaught_exceptions() > exceptions) flag = true;
        }
    } poison{s.poisoned};
    const double elapsed_ms = std::chrono::duration<double>(std::chrono::steady_clock::now() - *start).count() * 1000.0;
    if (auto line = gpu_frame_time_accumulate(s.acc, elapsed_ms)) std::fprintf(stderr, "%s\n", line->c_str());
}

}  // namespace alder
