/*
 * Smooths the frame time and moves the level through the scale table one step at a time, with at
 * least 30 enabled calls between steps. All state lives in the caller's Drs.
 */
#include "engine/core/drs.hpp"

#include <cmath>
#include <limits>

namespace alder {

std::optional<float> drs_step(Drs& drs, double dt, float current_scale) {
    if (!drs.enabled) return std::nullopt;
    float ms = static_cast<float>(dt * 1000.0);
    drs.smoothed_ms = drs.smoothed_ms == 0.0f ? ms : drs.smoothed_ms + (ms - drs.smoothed_ms) * 0.1f;
    if (drs.frames_since_change < std::numeric_limits<uint32_t>::max()) drs.frames_since_change += 1;
    if (drs.frames_since_change < 30) return std::nullopt;
    // With the default 16.67 ms target, the level drops above about 18.3 ms and rises below about
    // 13.3 ms.
    if (drs.smoothed_ms > 1.1f * drs.target_ms && drs.level > 0) {
        drs.level -= 1;
    } else if (drs.smoothed_ms < 0.8f * drs.target_ms && drs.level + 1 <= 5) {
        drs.level += 1;
    } else {
        return std::nullopt;
    }
    float scale = kDrsScales[drs.level];
    scale = std::fmin(std::fmax(scale, 0.15f), 1.0f);
    drs.frames_since_change = 0;
    if (std::fabs(scale - current_scale) > 0.0001f) return scale;
    return std::nullopt;
}

}  // namespace alder
