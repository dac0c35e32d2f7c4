// IEEE half-precision conversion: nearest value, ties to even, NaN kept as a quiet NaN.
#pragma once

#include <cstdint>

namespace alder {

// Uses the processor's conversion instruction when it has one.
uint16_t f32_to_f16(float v);
// The portable conversion, bit-identical to the instruction.
uint16_t f32_to_f16_soft(float v);
float f16_to_f32(uint16_t h);

}  // namespace alder
