// Number conversions shared by the engine and the game.
// No NaN or infinite double is converted to an integer anywhere else.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace alder::num {

// Saturating double -> integer: NaN gives 0, values beyond the range give the nearest bound,
// everything else is truncated toward zero.
template <typename Int>
constexpr Int saturate(double v) {
    if (v != v) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    // 2^N as a double: the first value that no longer fits.
    constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max() / 2 + 1) * 2.0;
    if (v <= lo) return std::numeric_limits<Int>::min();
    if (v >= hi) return std::numeric_limits<Int>::max();
    return static_cast<Int>(v);
}

inline uint64_t to_u64(double v) { return saturate<uint64_t>(v); }
inline int64_t to_i64(double v) { return saturate<int64_t>(v); }
inline uint32_t to_u32(double v) { return saturate<uint32_t>(v); }
inline int32_t to_i32(double v) { return saturate<int32_t>(v); }

// Sizes: clamped to [0, 4294967295] then truncated; NaN gives 0.
inline uint32_t to_size(double v) { return saturate<uint32_t>(v); }

// Index conversion: NaN and negatives give 0, too-large values give the largest u64.
inline uint64_t to_index(double v) { return saturate<uint64_t>(v); }

// True when v is a finite value in [0, count) — check before indexing with a double.
inline bool index_in_range(double v, double count) { return v >= 0.0 && v < count; }

// Flags passed into the engine are set when greater than 0.5 (NaN is not set).
inline bool flag(double v) { return v > 0.5; }
inline double from_bool(bool b) { return b ? 1.0 : 0.0; }

// double -> float that keeps infinities and NaN as they are (the standard conversion).
inline float to_f32(double v) { return static_cast<float>(v); }

// min / max that ignore a NaN operand (return the other one).
inline double fmin_nan(double a, double b) { return std::fmin(a, b); }
inline double fmax_nan(double a, double b) { return std::fmax(a, b); }

inline bool finite(double v) { return std::isfinite(v); }

}  // namespace alder::num
