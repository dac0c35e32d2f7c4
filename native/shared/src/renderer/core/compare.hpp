// Comparisons the passes share: the total-order key of a float and the matrix change test.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/renderer/core/matrix_bounds.hpp"

namespace alder {

// IEEE 754 total order as a signed key: negative NaN lowest, then -inf .. -0, +0 .. +inf,
// positive NaN highest.
inline int32_t float_total_order_key(float v) {
    const int32_t i = std::bit_cast<int32_t>(v);
    return i < 0 ? int32_t(i ^ 0x7fffffff) : i;
}

// True when any element differs by more than 1e-6 (a NaN element always differs).
inline bool mat4_pair_differs(const Mat4& a, const Mat4& b) {
    for (size_t i = 0; i < 16; ++i)
        if (!(std::fabs(a[i] - b[i]) <= 1e-6f)) return true;
    return false;
}

// Either pair differs (the first pair is tested first).
inline bool mat4_pair_differs(const Mat4& a, const Mat4& a_prev, const Mat4& b, const Mat4& b_prev) {
    return mat4_pair_differs(a, a_prev) || mat4_pair_differs(b, b_prev);
}

}  // namespace alder
