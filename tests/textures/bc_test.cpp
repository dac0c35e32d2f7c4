#include <gtest/gtest.h>

#include <cstring>

#include "platform/image/bc.hpp"

using namespace alder::image;

namespace {

// LSB-first bit writer for building blocks by hand.
struct BitWriter {
    uint8_t bytes[16] = {};
    uint32_t pos = 0;
    void put(uint32_t value, uint32_t bits) {
        for (uint32_t i = 0; i < bits; ++i, ++pos)
            if ((value >> i) & 1u) bytes[pos >> 3] |= static_cast<uint8_t>(1u << (pos & 7));
    }
};

}  // namespace

TEST(BcDecode, Bc1FourAndThreeColourModes) {
    // c0 red > c1 blue: four colours; texel i uses index i % 4.
    const uint8_t four[8] = {0x00, 0xf8, 0x1f, 0x00, 0xe4, 0xe4, 0xe4, 0xe4};
    uint8_t out[64];
    bc1_decode_block(four, out);
    const uint8_t expect4[4][4] = {{255, 0, 0, 255}, {0, 0, 255, 255}, {170, 0, 85, 255}, {85, 0, 170, 255}};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(0, std::memcmp(out + i * 4, expect4[((0xe4 >> (2 * (i % 4))) & 3)], 4)) << i;
    // c0 <= c1: index 2 is the midpoint, index 3 transparent black.
    const uint8_t three[8] = {0x1f, 0x00, 0x00, 0xf8, 0xfe, 0xff, 0xff, 0xff};
    bc1_decode_block(three, out);
    const uint8_t mid[4] = {127, 0, 127, 255}, clear[4] = {0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(out + 0, mid, 4));
    EXPECT_EQ(0, std::memcmp(out + 4, clear, 4));
}

TEST(BcDecode, AlphaAndSingleChannelBlocks) {
    uint8_t bc2[16] = {};
    bc2[0] = 0xf0;  // texel 0 alpha 0, texel 1 alpha 15
    uint8_t out[64];
    bc2_decode_block(bc2, out);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(out[7], 255);

    // BC4 eight-value mode: e0 255, e1 0, texel 0 index 2 -> 6/7.
    const uint8_t bc4[8] = {255, 0, 2, 0, 0, 0, 0, 0};
    float v[16];
    bc4_decode_block(bc4, false, v);
    EXPECT_FLOAT_EQ(v[0], 6.0f / 7.0f);
    EXPECT_FLOAT_EQ(v[1], 1.0f);
    // Six-value mode: indices 6 and 7 are the extremes.
    const uint8_t bc4b[8] = {10, 200, 6 | (7 << 3), 0, 0, 0, 0, 0};
    bc4_decode_block(bc4b, false, v);
    EXPECT_FLOAT_EQ(v[0], 0.0f);
    EXPECT_FLOAT_EQ(v[1], 1.0f);
    const uint8_t snorm[8] = {0x81, 0x7f, 0, 0, 0, 0, 0, 0};  // -127 < 127: six-value mode
    bc4_decode_block(snorm, true, v);
    EXPECT_FLOAT_EQ(v[0], -1.0f);

    uint8_t bc3[16] = {255, 0, 1, 0, 0, 0, 0, 0};
    bc3_decode_block(bc3, out);
    EXPECT_EQ(out[3], 0);    // texel 0 index 1 = e1
    EXPECT_EQ(out[7], 255);  // texel 1 index 0 = e0
}

TEST(BcDecode, Bc7Mode6EndpointsPbitsAndWeights) {
    BitWriter w;
    w.put(1u << 6, 7);                                                     // mode 6
    const uint32_t ends[4][2] = {{127, 0}, {0, 127}, {64, 64}, {127, 0}};  // R, G, B, A pairs (7 bits)
    for (auto& e : ends) {
        w.put(e[0], 7);
        w.put(e[1], 7);
    }
    w.put(1, 1);   // p-bit of endpoint 0
    w.put(0, 1);   // p-bit of endpoint 1
    w.put(0, 3);   // texel 0 (anchor): index 0
    w.put(15, 4);  // texel 1: index 15
    w.put(8, 4);   // texel 2: weight 34
    uint8_t out[64];
    bc7_decode_block(w.bytes, out);
    // Endpoint 0: (255, 1, 129, 255); endpoint 1: (0, 254, 128, 0).
    const uint8_t t0[4] = {255, 1, 129, 255}, t1[4] = {0, 254, 128, 0};
    EXPECT_EQ(0, std::memcmp(out, t0, 4));
    EXPECT_EQ(0, std::memcmp(out + 4, t1, 4));
    EXPECT_EQ(out[8], (30 * 255 + 34 * 0 + 32) >> 6);
    EXPECT_EQ(out[9], (30 * 1 + 34 * 254 + 32) >> 6);

    const uint8_t reserved[16] = {};
    bc7_decode_block(reserved, out);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], 0);
}

TEST(BcDecode, Bc6hLayoutsAndExtremes) {
    for (int m = 0; m < 14; ++m) EXPECT_TRUE(bc6h_layout_consistent(m)) << "mode " << m;

    // One-region mode with 10-bit raw endpoints (mode bits 00011): the largest endpoint is the largest half.
    BitWriter w;
    w.put(0x03, 5);
    w.put(1023, 10);  // r0
    w.put(0, 10);     // g0
    w.put(0, 10);     // b0
    uint16_t h[48];
    bc6h_decode_block(w.bytes, false, h);
    EXPECT_EQ(h[0], 0x7bff);
    EXPECT_EQ(half_to_float(h[0]), 65504.0f);
    EXPECT_EQ(h[1], 0);

    uint8_t reserved[16] = {0x13};  // mode bits 10011
    bc6h_decode_block(reserved, false, h);
    for (uint16_t v : h) EXPECT_EQ(v, 0);
}
