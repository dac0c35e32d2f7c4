// Dynamic resolution: lowers or raises the render scale from the smoothed frame time.
#pragma once

#include <cstdint>
#include <optional>

namespace alder {

inline constexpr float kDrsScales[6] = {0.5f, 0.58f, 0.67f, 0.75f, 0.85f, 1.0f};

struct Drs {
    uint64_t level = 5;
    float target_ms = 1000.0f / 60.0f;
    float smoothed_ms = 0.0f;
    uint32_t frames_since_change = 0;
    bool enabled = false;
};

// One controller step. Returns the new scale when the renderer's current scale must change
// (then the caller stores it, resets the temporal counter and recreates the sized targets).
std::optional<float> drs_step(Drs& drs, double dt, float current_scale);

}  // namespace alder
