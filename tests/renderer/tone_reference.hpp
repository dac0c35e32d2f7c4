// The tone curve and sRGB encoding evaluated on the CPU, for comparing GPU output with them.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>

namespace alder {

using V3 = std::array<double, 3>;

// The tone curve in double precision, written from its definition.
inline V3 agx_reference(V3 hdr) {
    const double a[3][3] = {{0.842479062253094, 0.0423282422610123, 0.0423756549057051},
                            {0.0784335999999992, 0.878468636469772, 0.0784336},
                            {0.0792237451477643, 0.0791661274605434, 0.879142973793104}};
    const double b[3][3] = {{1.19687900512017, -0.0528968517574562, -0.0529716355144438},
                            {-0.0980208811401368, 1.15190312990417, -0.0980434501171241},
                            {-0.0990297440797205, -0.0989611768448433, 1.15107367264116}};
    V3 h, v{}, o{};
    for (int c = 0; c < 3; ++c) h[c] = std::max(hdr[c], 0.0);
    for (int col = 0; col < 3; ++col)
        for (int r = 0; r < 3; ++r) v[r] += a[col][r] * h[col];
    for (double& x : v) {
        x = std::clamp(std::log2(std::max(x, 1e-10)), -12.47393, 4.026069);
        x = (x + 12.47393) / (4.026069 + 12.47393);
        x = 15.5 * std::pow(x, 6) - 40.14 * std::pow(x, 5) + 31.96 * std::pow(x, 4) - 6.868 * std::pow(x, 3) +
            0.4298 * x * x + 0.1191 * x - 0.00232;
    }
    for (int col = 0; col < 3; ++col)
        for (int r = 0; r < 3; ++r) o[r] += b[col][r] * v[col];
    const double slope[3] = {1.03, 1.00, 0.98};
    V3 t;
    for (int c = 0; c < 3; ++c) {
        const double lin = std::pow(std::clamp(o[c], 0.0, 1.0), 2.2);
        t[c] = std::pow(std::max(lin * slope[c], 0.0), 1.1);
    }
    const double luma = 0.2126 * t[0] + 0.7152 * t[1] + 0.0722 * t[2];
    for (double& x : t) x = luma + 1.1 * (x - luma);
    return t;
}

inline double srgb_encode(double linear) {
    const double x = std::clamp(linear, 0.0, 1.0);
    return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
}

// The HDR value of tone-table texel i on each axis.
inline double texel_hdr(double i) { return std::exp2(-12.5 + 21.5 * i / 63.0); }

}  // namespace alder
