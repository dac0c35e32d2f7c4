// The radiance cache's octahedral texel directions on the CPU, for tests of its bakes.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace alder::wsrc_test {

// The direction of interior texel (ox, oy) of a probe's 8 x 8 octahedral tile.
inline std::array<double, 3> oct_direction(uint32_t ox, uint32_t oy) {
    const double fx = 2.0 * (ox + 0.5) / 8.0 - 1.0, fy = 2.0 * (oy + 0.5) / 8.0 - 1.0;
    double n[3] = {fx, fy, 1.0 - std::fabs(fx) - std::fabs(fy)};
    const double t = std::max(-n[2], 0.0);
    n[0] -= t * (n[0] >= 0.0 ? 1.0 : -1.0);
    n[1] -= t * (n[1] >= 0.0 ? 1.0 : -1.0);
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    return {n[0] / len, n[1] / len, n[2] / len};
}

}  // namespace alder::wsrc_test
