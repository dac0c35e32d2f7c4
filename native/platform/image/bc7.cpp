/*
 * Decodes one 16-byte BC7 block into sixteen RGBA8 texels, row by row. The number of leading zero
 * bits picks an entry of kModes, which gives the widths of the fields that follow. One BitReader
 * walks the block in stream order (partition, rotation, selector, endpoints, p-bits, indices), so
 * moving or skipping a read shifts everything after it. Endpoints are widened to 8 bits first;
 * then each texel blends the endpoint pair of its subset, using a weight looked up by its index.
 */
#include "platform/image/bc.hpp"
#include "platform/image/bc_common.hpp"

#include <cstring>

namespace alder::image {

namespace bc {

// Bit 0 is clear in each entry, so texel 0 belongs to subset 0. The low nibble is the top row:
// 0xcccc sets bits 2 and 3 of each nibble, which puts the right half of the block in subset 1.
const uint16_t kPartition2[64] = {
    0xcccc, 0x8888, 0xeeee, 0xecc8, 0xc880, 0xfeec, 0xfec8, 0xec80, 0xc800, 0xffec, 0xfe80, 0xe800, 0xffe8,
    0xff00, 0xfff0, 0xf000, 0xf710, 0x008e, 0x7100, 0x08ce, 0x008c, 0x7310, 0x3100, 0x8cce, 0x088c, 0x3110,
    0x6666, 0x366c, 0x17e8, 0x0ff0, 0x718e, 0x399c, 0xaaaa, 0xf0f0, 0x5a5a, 0x33cc, 0x3c3c, 0x55aa, 0x9696,
    0xa55a, 0x73ce, 0x13c8, 0x324c, 0x3bdc, 0x6996, 0xc33c, 0x9966, 0x0660, 0x0272, 0x04e4, 0x4e40, 0x2720,
    0xc936, 0x936c, 0x39c6, 0x639c, 0x9336, 0x9cc6, 0x817e, 0xe718, 0xccf0, 0x0fcc, 0x7744, 0xee22,
};

// Texel 0 is in subset 0 here too. A mode with 4 partition bits, such as mode 0, reaches just the
// first 16 rows.
const uint8_t kPartition3[64][16] = {
    {0, 0, 1, 1, 0, 0, 1, 1, 0, 2, 2, 1, 2, 2, 2, 2}, {0, 0, 0, 1, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 2, 1},
    {0, 0, 0, 0, 2, 0, 0, 1, 2, 2, 1, 1, 2, 2, 1, 1}, {0, 2, 2, 2, 0, 0, 2, 2, 0, 0, 1, 1, 0, 1, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2}, {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 2, 2, 0, 0, 2, 2},
    {0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2}, {0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2},
    {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2}, {0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2},
    {0, 1, 1, 2, 0, 1, 1, 2, 0, 1, 1, 2, 0, 1, 1, 2}, {0, 1, 2, 2, 0, 1, 2, 2, 0, 1, 2, 2, 0, 1, 2, 2},
    {0, 0, 1, 1, 0, 1, 1, 2, 1, 1, 2, 2, 1, 2, 2, 2}, {0, 0, 1, 1, 2, 0, 0, 1, 2, 2, 0, 0, 2, 2, 2, 0},
    {0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 2, 1, 1, 2, 2}, {0, 1, 1, 1, 0, 0, 1, 1, 2, 0, 0, 1, 2, 2, 0, 0},
    {0, 0, 0, 0, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2}, {0, 0, 2, 2, 0, 0, 2, 2, 0, 0, 2, 2, 1, 1, 1, 1},
    {0, 1, 1, 1, 0, 1, 1, 1, 0, 2, 2, 2, 0, 2, 2, 2}, {0, 0, 0, 1, 0, 0, 0, 1, 2, 2, 2, 1, 2, 2, 2, 1},
    {0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 2, 2, 0, 1, 2, 2}, {0, 0, 0, 0, 1, 1, 0, 0, 2, 2, 1, 0, 2, 2, 1, 0},
    {0, 1, 2, 2, 0, 1, 2, 2, 0, 0, 1, 1, 0, 0, 0, 0}, {0, 0, 1, 2, 0, 0, 1, 2, 1, 1, 2, 2, 2, 2, 2, 2},
    {0, 1, 1, 0, 1, 2, 2, 1, 1, 2, 2, 1, 0, 1, 1, 0}, {0, 0, 0, 0, 0, 1, 1, 0, 1, 2, 2, 1, 1, 2, 2, 1},
    {0, 0, 2, 2, 1, 1, 0, 2, 1, 1, 0, 2, 0, 0, 2, 2}, {0, 1, 1, 0, 0, 1, 1, 0, 2, 0, 0, 2, 2, 2, 2, 2},
    {0, 0, 1, 1, 0, 1, 2, 2, 0, 1, 2, 2, 0, 0, 1, 1}, {0, 0, 0, 0, 2, 0, 0, 0, 2, 2, 1, 1, 2, 2, 2, 1},
    {0, 0, 0, 0, 0, 0, 0, 2, 1, 1, 2, 2, 1, 2, 2, 2}, {0, 2, 2, 2, 0, 0, 2, 2, 0, 0, 1, 2, 0, 0, 1, 1},
    {0, 0, 1, 1, 0, 0, 1, 2, 0, 0, 2, 2, 0, 2, 2, 2}, {0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 1, 2, 0},
    {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0}, {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0},
    {0, 1, 2, 0, 2, 0, 1, 2, 1, 2, 0, 1, 0, 1, 2, 0}, {0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2, 0, 0, 1, 1},
    {0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0, 1, 1}, {0, 1, 0, 1, 0, 1, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2},
    {0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 2, 1, 2, 1, 2, 1}, {0, 0, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2, 1, 1, 2, 2},
    {0, 0, 2, 2, 0, 0, 1, 1, 0, 0, 2, 2, 0, 0, 1, 1}, {0, 2, 2, 0, 1, 2, 2, 1, 0, 2, 2, 0, 1, 2, 2, 1},
    {0, 1, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2, 0, 1, 0, 1}, {0, 0, 0, 0, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1},
    {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 2, 2, 2, 2}, {0, 2, 2, 2, 0, 1, 1, 1, 0, 2, 2, 2, 0, 1, 1, 1},
    {0, 0, 0, 2, 1, 1, 1, 2, 0, 0, 0, 2, 1, 1, 1, 2}, {0, 0, 0, 0, 2, 1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 2},
    {0, 2, 2, 2, 0, 1, 1, 1, 0, 1, 1, 1, 0, 2, 2, 2}, {0, 0, 0, 2, 1, 1, 1, 2, 1, 1, 1, 2, 0, 0, 0, 2},
    {0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 2, 2, 2, 2}, {0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 1, 2, 2, 1, 1, 2},
    {0, 1, 1, 0, 0, 1, 1, 0, 2, 2, 2, 2, 2, 2, 2, 2}, {0, 0, 2, 2, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 2, 2},
    {0, 0, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 1, 2},
    {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1}, {0, 2, 2, 2, 1, 2, 2, 2, 0, 2, 2, 2, 1, 2, 2, 2},
    {0, 1, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, {0, 1, 1, 1, 2, 0, 1, 1, 2, 2, 0, 1, 2, 2, 2, 0},
};

// An anchor has to lie inside its subset: entry 17 is 2, and bit 2 of kPartition2[17] (0x008e) is
// set.
const uint8_t kAnchor2[64] = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 2,  8, 2,  2, 8,
    8,  15, 2,  8,  2,  2,  8,  8,  2,  2,  15, 15, 6,  8,  2,  8,  15, 15, 2, 8,  2, 2,
    2,  15, 15, 6,  6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2, 15,
};
// Must stay in step with kPartition3: in its row 0, texel 3 is in subset 1 and texel 15 in subset
// 2, matching the first entries of this table and the next.
const uint8_t kAnchor3a[64] = {
    3, 3,  15, 15, 8, 3,  15, 15, 8,  8, 6,  6, 6,  5,  3,  3,  3, 3,  8, 15, 3, 3, 6, 10, 5, 8,  8, 6,  8,  5,  15, 15,
    8, 15, 3,  5,  6, 10, 8,  15, 15, 3, 15, 5, 15, 15, 15, 15, 3, 15, 5, 5,  5, 8, 5, 10, 5, 10, 8, 13, 15, 12, 3,  3,
};
const uint8_t kAnchor3b[64] = {
    15, 8, 8, 3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,  15, 8,  15, 3,  15, 8,
    15, 8, 3, 15, 6,  10, 15, 15, 10, 8,  15, 3,  15, 10, 10, 8,  9,  10, 6,  15, 8,  15,
    3,  6, 6, 8,  15, 3,  15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8,
};

// Weights at mirrored positions add up to 64 (21 + 43, 9 + 55), so swapping two endpoints and
// inverting the indices gives the same colours. That lets an encoder force the top bit of an
// anchor index to 0 and the format leave it out.
const uint8_t kWeights2[4] = {0, 21, 43, 64};
const uint8_t kWeights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
const uint8_t kWeights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

}  // namespace bc

namespace {

// A width of 0 means the mode lacks that field. The two p-bit members are flags, not widths.
struct Bc7Mode {
    uint8_t subsets, partition_bits, rotation_bits, selector_bits, colour_bits, alpha_bits;
    uint8_t endpoint_pbits, shared_pbits, index_bits, index2_bits;
};

// The fields of each mode fill the block exactly. Mode 6: 7 mode bits + 42 colour + 14 alpha + 2
// p-bits + 63 index bits = 128. A wrong entry would misalign the indices or read past the block.
constexpr Bc7Mode kModes[8] = {
    {3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0}, {3, 6, 0, 0, 5, 0, 0, 0, 2, 0},
    {2, 6, 0, 0, 7, 0, 1, 0, 2, 0}, {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
    {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0},
};

// Moves the value to the top of the byte and repeats its high bits below, so that 0 stays 0 and
// the maximum becomes 255. With 5 bits, 17 gives 136 | 4 = 140. One repeat is enough because the
// widths passed here are 5 to 8.
uint8_t expand(uint32_t v, uint32_t bits) {
    v <<= (8 - bits);
    return static_cast<uint8_t>(v | (v >> bits));
}

// The 32 rounds to nearest before the division by 64: a = 0, b = 255, w = 21 gives 5387 >> 6 = 84.
uint8_t interpolate(uint8_t a, uint8_t b, uint8_t w) { return static_cast<uint8_t>(((64 - w) * a + w * b + 32) >> 6); }

}  // namespace

void bc7_decode_block(const uint8_t* block, uint8_t rgba[64]) {
    bc::BitReader br{block};
    // The loop also consumes the 1 bit that ends the run, and stops after eight zeros, so the
    // search stays within the first byte.
    uint32_t mode = 0;
    while (mode < 8 && br.bit() == 0) ++mode;
    if (mode >= 8) {  // reserved mode: transparent black
        std::memset(rgba, 0, 64);
        return;
    }
    const Bc7Mode& m = kModes[mode];
    // Reading zero bits returns 0 without advancing, so modes without these fields get partition,
    // rotation and selector 0.
    const uint32_t partition = br.bits(m.partition_bits);
    const uint32_t rotation = br.bits(m.rotation_bits);
    const uint32_t selector = br.bits(m.selector_bits);
    const uint32_t ns = m.subsets;

    uint32_t ep[6][4] = {};  // endpoint (subset * 2 + k), channel
    // The stream is grouped by channel: red of all endpoints, then green, then blue, then alpha.
    for (uint32_t c = 0; c < 3; ++c)
        for (uint32_t e = 0; e < ns * 2; ++e) ep[e][c] = br.bits(m.colour_bits);
    for (uint32_t e = 0; e < ns * 2; ++e) ep[e][3] = m.alpha_bits ? br.bits(m.alpha_bits) : 255;

    uint32_t pbit[6] = {};
    if (m.endpoint_pbits) {
        for (uint32_t e = 0; e < ns * 2; ++e) pbit[e] = br.bit();
    } else if (m.shared_pbits) {
        // One bit serves both endpoints of a subset.
        for (uint32_t s = 0; s < ns; ++s) pbit[s * 2] = pbit[s * 2 + 1] = br.bit();
    }
    const bool has_p = m.endpoint_pbits || m.shared_pbits;
    uint8_t end[6][4];
    for (uint32_t e = 0; e < ns * 2; ++e) {
        for (uint32_t c = 0; c < 4; ++c) {
            const uint32_t bits = c < 3 ? m.colour_bits : m.alpha_bits;
            if (c == 3 && bits == 0) {
                end[e][c] = 255;
                continue;
            }
            uint32_t v = ep[e][c];
            uint32_t n = bits;
            if (has_p) {
                // The p-bit becomes the new lowest bit of each stored channel, alpha included. In
                // mode 0, colour 9 with p-bit 1 becomes 19 in 5 bits, which expands to 156.
                v = (v << 1) | pbit[e];
                ++n;
            }
            end[e][c] = expand(v, n);
        }
    }

    auto subset_of = [&](uint32_t i) -> uint32_t {
        if (ns == 2) return (bc::kPartition2[partition] >> i) & 1u;
        if (ns == 3) return bc::kPartition3[partition][i];
        return 0;
    };
    // Anchor indices are stored one bit short, their top bit being an implied 0. Missing one here
    // would shift the remaining indices.
    auto is_anchor = [&](uint32_t i) {
        if (i == 0) return true;
        if (ns == 2) return i == bc::kAnchor2[partition];
        if (ns == 3) return i == bc::kAnchor3a[partition] || i == bc::kAnchor3b[partition];
        return false;
    };
    uint32_t idx[16], idx2[16] = {};
    for (uint32_t i = 0; i < 16; ++i) idx[i] = br.bits(is_anchor(i) ? m.index_bits - 1 : m.index_bits);
    // Modes with a second index set have a single subset, so texel 0 is the sole anchor.
    if (m.index2_bits)
        for (uint32_t i = 0; i < 16; ++i) idx2[i] = br.bits(i == 0 ? m.index2_bits - 1 : m.index2_bits);

    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t s = subset_of(i);
        const uint8_t* a = end[s * 2];
        const uint8_t* b = end[s * 2 + 1];
        uint8_t* o = rgba + i * 4;
        if (m.index2_bits) {
            // Mode 4: the selector swaps which index set serves colour and alpha.
            const uint32_t ci = selector ? idx2[i] : idx[i];
            const uint32_t ai = selector ? idx[i] : idx2[i];
            // The weight table has to follow the index set that was chosen: with the selector set
            // in mode 4, colour uses 3-bit weights and alpha 2-bit ones.
            const uint8_t* cw = bc::weights_for(selector ? m.index2_bits : m.index_bits);
            const uint8_t* aw = bc::weights_for(selector ? m.index_bits : m.index2_bits);
            for (int c = 0; c < 3; ++c) o[c] = interpolate(a[c], b[c], cw[ci]);
            o[3] = interpolate(a[3], b[3], aw[ai]);
        } else {
            const uint8_t* w = bc::weights_for(m.index_bits);
            for (int c = 0; c < 4; ++c) o[c] = interpolate(a[c], b[c], w[idx[i]]);
        }
        // Swaps alpha with red, green or blue for rotation 1, 2 or 3. It must follow the
        // interpolation, since the endpoints are stored in rotated form.
        if (rotation) {
            const uint8_t t = o[3];
            o[3] = o[rotation - 1];
            o[rotation - 1] = t;
        }
    }
}

}  // namespace alder::image
