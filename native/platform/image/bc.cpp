/*
 * Expands single BC1 to BC5 blocks into sixteen texels and widens half floats. Two helpers do the
 * block work by building a small palette from two endpoints and letting each texel's packed index
 * pick an entry. BC2 and BC3 take colour from the second eight bytes, then overwrite alpha from
 * the first eight. Sizes are not checked, so callers must pass full blocks and output arrays.
 */
#include "platform/image/bc.hpp"

#include <cstring>

namespace alder::image {

namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Copies each field's top bits into the freed low bits so the full range is reached: 31 becomes
// 248 | 7 = 255, and 0 stays 0.
void unpack565(uint16_t c, int out[3]) {
    const int r = (c >> 11) & 31, g = (c >> 5) & 63, b = c & 31;
    out[0] = (r << 3) | (r >> 2);
    out[1] = (g << 2) | (g >> 4);
    out[2] = (b << 3) | (b >> 2);
}

// Colour part shared by BC1, BC2 and BC3; BC2 and BC3 always use the four-colour mode.
void decode_colour(const uint8_t* block, bool force_four, uint8_t rgba[64]) {
    const uint16_t c0 = le16(block), c1 = le16(block + 2);
    int e[2][3];
    unpack565(c0, e[0]);
    unpack565(c1, e[1]);
    uint8_t pal[4][4];
    for (int k = 0; k < 3; ++k) {
        pal[0][k] = static_cast<uint8_t>(e[0][k]);
        pal[1][k] = static_cast<uint8_t>(e[1][k]);
        // The order of the raw 565 values selects the mode; with c0 <= c1, entry 2 is the midpoint
        // and entry 3 is transparent black.
        if (force_four || c0 > c1) {
            pal[2][k] = static_cast<uint8_t>((2 * e[0][k] + e[1][k]) / 3);
            pal[3][k] = static_cast<uint8_t>((e[0][k] + 2 * e[1][k]) / 3);
        } else {
            pal[2][k] = static_cast<uint8_t>((e[0][k] + e[1][k]) / 2);
            pal[3][k] = 0;
        }
    }
    pal[0][3] = pal[1][3] = pal[2][3] = 255;
    pal[3][3] = (force_four || c0 > c1) ? 255 : 0;
    const uint32_t idx = le32(block + 4);
    for (int i = 0; i < 16; ++i) std::memcpy(rgba + i * 4, pal[(idx >> (2 * i)) & 3], 4);
}

// The eight-value palette of BC3 alpha and BC4/BC5 channels.
void single_channel(const uint8_t* block, bool is_signed, float out[16], int stride) {
    float e0, e1;
    if (is_signed) {
        int a = static_cast<int8_t>(block[0]), b = static_cast<int8_t>(block[1]);
        // -128 and -127 both mean -1.0, which keeps the result within -1..1.
        if (a == -128) a = -127;
        if (b == -128) b = -127;
        e0 = static_cast<float>(a) / 127.0f;
        e1 = static_cast<float>(b) / 127.0f;
    } else {
        e0 = static_cast<float>(block[0]) / 255.0f;
        e1 = static_cast<float>(block[1]) / 255.0f;
    }
    // Compares the stored bytes, not the clamped endpoints, so the pair -127, -128 still selects
    // the eight-value mode.
    const bool eight = is_signed ? static_cast<int8_t>(block[0]) > static_cast<int8_t>(block[1]) : block[0] > block[1];
    float pal[8];
    pal[0] = e0;
    pal[1] = e1;
    if (eight) {
        for (int i = 1; i < 7; ++i) pal[i + 1] = (static_cast<float>(7 - i) * e0 + static_cast<float>(i) * e1) / 7.0f;
    } else {
        for (int i = 1; i < 5; ++i) pal[i + 1] = (static_cast<float>(5 - i) * e0 + static_cast<float>(i) * e1) / 5.0f;
        pal[6] = is_signed ? -1.0f : 0.0f;
        pal[7] = 1.0f;
    }
    // Sixteen 3-bit indices fill 48 bits, and some straddle bytes, so all six bytes are joined
    // first.
    uint64_t bits = 0;
    for (int i = 0; i < 6; ++i) bits |= static_cast<uint64_t>(block[2 + i]) << (8 * i);
    for (int i = 0; i < 16; ++i) out[i * stride] = pal[(bits >> (3 * i)) & 7];
}

}  // namespace

void bc1_decode_block(const uint8_t* block, uint8_t rgba[64]) { decode_colour(block, false, rgba); }

void bc2_decode_block(const uint8_t* block, uint8_t rgba[64]) {
    decode_colour(block + 8, true, rgba);
    for (int i = 0; i < 16; ++i) {
        // Even texels use the low nibble; multiplying by 17 maps 0..15 onto 0..255. This must
        // follow decode_colour, which writes 255 to alpha.
        const int a = (block[i / 2] >> (4 * (i & 1))) & 15;
        rgba[i * 4 + 3] = static_cast<uint8_t>(a * 17);
    }
}

void bc3_decode_block(const uint8_t* block, uint8_t rgba[64]) {
    decode_colour(block + 8, true, rgba);
    float a[16];
    single_channel(block, false, a, 1);
    for (int i = 0; i < 16; ++i) rgba[i * 4 + 3] = static_cast<uint8_t>(a[i] * 255.0f + 0.5f);
}

void bc4_decode_block(const uint8_t* block, bool is_signed, float out[16]) { single_channel(block, is_signed, out, 1); }

void bc5_decode_block(const uint8_t* block, bool is_signed, float out[32]) {
    // Stride 2 leaves the odd slots free for the second channel.
    single_channel(block, is_signed, out, 2);
    single_channel(block + 8, is_signed, out + 1, 2);
}

float half_to_float(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
    uint32_t exp = (h >> 10) & 31, mant = h & 1023, bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {  // subnormal: normalise
            // Each shift that moves the leading one towards bit 10 lowers the exponent by one:
            // mant 1 takes ten shifts, giving exponent 103, or 2^-24.
            exp = 127 - 15 + 1;
            while ((mant & 1024) == 0) {
                mant <<= 1;
                --exp;
            }
            bits = sign | (exp << 23) | ((mant & 1023) << 13);
        }
    } else if (exp == 31) {
        bits = sign | 0x7f800000u | (mant << 13);
    } else {
        // Rebiases the exponent from 15 to 127: 0x3c00 has exponent 15, becomes 127 and yields
        // 1.0.
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

}  // namespace alder::image
