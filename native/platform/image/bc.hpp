// Block decoders of the BC1..BC7 formats. Every block covers 4 x 4 texels, row-major.
#pragma once

#include <cstdint>

namespace alder::image {

// 8-byte blocks of BC1 and BC4, 16-byte blocks of the others.
void bc1_decode_block(const uint8_t* block, uint8_t rgba[64]);
void bc2_decode_block(const uint8_t* block, uint8_t rgba[64]);
void bc3_decode_block(const uint8_t* block, uint8_t rgba[64]);
// One channel as normalised values (0..1, or -1..1 for signed blocks).
void bc4_decode_block(const uint8_t* block, bool is_signed, float out[16]);
// Two channels, interleaved red, green.
void bc5_decode_block(const uint8_t* block, bool is_signed, float out[32]);
// RGB as half-float bit patterns, interleaved.
void bc6h_decode_block(const uint8_t* block, bool is_signed, uint16_t rgb_half[48]);
void bc7_decode_block(const uint8_t* block, uint8_t rgba[64]);

float half_to_float(uint16_t h);

// Layout check of a BC6H mode (0..13): every bit of every endpoint field is read exactly once and
// the header has the mode's length (77 bits with two regions, 65 with one, mode bits included).
bool bc6h_layout_consistent(int mode);

}  // namespace alder::image
