/*
 * Converts 32-bit floats to IEEE half precision and back by working on their bit patterns. On x86,
 * f32_to_f16 asks the processor once whether it has the instruction and otherwise takes the
 * integer path, which rounds to nearest with ties to even. The way back needs no rounding, since
 * every finite half value fits exactly in a float.
 */
#include "base/half_float.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ALDER_HAVE_F16C_PATH 1
#endif

namespace alder {

uint16_t f32_to_f16_soft(float v) {
    uint32_t x = 0;
    std::memcpy(&x, &v, 4);
    const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
    const uint32_t exp = (x >> 23) & 0xFFu;
    uint32_t man = x & 0x7FFFFFu;
    if (exp == 0xFF) {  // inf or NaN
        return static_cast<uint16_t>(sign | 0x7C00u | (man ? (0x200u | (man >> 13)) : 0u));
    }
    const int e = static_cast<int>(exp) - 127 + 15;
    if (e >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
    if (e <= 0) {
        if (e < -10) return sign;  // below half the smallest subnormal
        man |= 0x800000u;
        // A subnormal half counts units of 2^-24, so the significand, now with its leading 1,
        // shifts by 14 to 24 bits. For 2^-24, e is -9, the shift is 23 and half becomes 1.
        const uint32_t shift = static_cast<uint32_t>(14 - e);
        uint32_t half = man >> shift;
        const uint32_t rem = man & ((1u << shift) - 1u);
        const uint32_t mid = 1u << (shift - 1u);
        if (rem > mid || (rem == mid && (half & 1u))) ++half;
        return static_cast<uint16_t>(sign | half);
    }
    // 65520.0 gives e = 30 and half = 0x7BFF with a remainder of exactly 0x1000; half is odd, so
    // it rounds up to 0x7C00, infinity.
    uint32_t half = (static_cast<uint32_t>(e) << 10) | (man >> 13);
    const uint32_t rem = man & 0x1FFFu;
    if (rem > 0x1000u || (rem == 0x1000u && (half & 1u))) ++half;  // may carry into inf: correct
    return static_cast<uint16_t>(sign | half);
}

#ifdef ALDER_HAVE_F16C_PATH
__attribute__((target("f16c"))) static uint16_t f32_to_f16_hw(float v) {
    return static_cast<uint16_t>(_cvtss_sh(v, _MM_FROUND_TO_NEAREST_INT));
}

// F16C present and the operating system saves the vector state it uses.
static bool cpu_has_f16c() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool f16c = (c >> 29) & 1u;
    const bool osxsave = (c >> 27) & 1u;
    // xgetbv faults unless the system has enabled it, so the OSXSAVE bit must be tested before it
    // runs.
    if (!f16c || !osxsave) return false;
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0x6u) == 0x6u;
}
#endif

uint16_t f32_to_f16(float v) {
#ifdef ALDER_HAVE_F16C_PATH
    static const bool has_f16c = cpu_has_f16c();
    if (has_f16c) return f32_to_f16_hw(v);
#endif
    return f32_to_f16_soft(v);
}

float f16_to_f32(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1Fu;
    uint32_t man = h & 0x3FFu;
    uint32_t x = 0;
    if (exp == 0x1F) {
        x = sign | 0x7F800000u | (man << 13);
    } else if (exp == 0) {
        if (man == 0) {
            x = sign;
        } else {  // subnormal: normalise
            // For h = 1 the loop shifts ten times and leaves e at 9, so the exponent field is 103,
            // which is 2^-24.
            int e = -1;
            do {
                ++e;
                man <<= 1;
            } while ((man & 0x400u) == 0);
            x = sign | (static_cast<uint32_t>(127 - 15 - e) << 23) | ((man & 0x3FFu) << 13);
        }
    } else {
        x = sign | ((exp + 112u) << 23) | (man << 13);
    }
    float f = 0;
    std::memcpy(&f, &x, 4);
    return f;
}

}  // namespace alder
