/*
 * Decodes BC6H blocks into half-float RGB bit patterns. A table describes each mode's scattered
 * endpoint bits as text, which is parsed once into a list of single-bit steps shared by the
 * decoder and the layout check. Decoding reads the block as one forward stream: mode, endpoints,
 * partition, then texel indices, so the order of reads must not change. Endpoints are rebuilt from
 * deltas, widened to a 16-bit scale, interpolated per texel and finally scaled to half-float bits.
 */
#include "platform/image/bc.hpp"
#include "platform/image/bc_common.hpp"

#include <array>
#include <cstring>

namespace alder::image {

namespace {

// Bit layout of each mode after its mode bits, as a list of fields in stream order. Field names:
// r, g, b followed by the endpoint number (0, 1 of region 0; 2, 3 of region 1), then [hi:lo] or [bit].
// A range written [lo:hi] (lo < hi) is stored with its bits reversed.
struct ModeInfo {
    uint32_t code;       // mode bits as read, LSB first
    uint32_t code_bits;  // 2 or 5
    bool two_regions;
    // When set, every endpoint but the first is stored as a signed delta from endpoint 0 of region
    // 0.
    bool transformed;
    uint32_t endpoint_bits;
    // Widths for r, g and b of the endpoints after the first; modes without deltas repeat
    // endpoint_bits here.
    uint32_t delta_bits[3];
    const char* layout;
};

// The position in this table is the mode number that bc6h_layout_consistent takes, which is not
// the code read from the block.
constexpr ModeInfo kModes[14] = {
    {0x00,
     2,
     true,
     true,
     10,
     {5, 5, 5},
     "g2[4] b2[4] b3[4] r0[9:0] g0[9:0] b0[9:0] r1[4:0] g3[4] g2[3:0] g1[4:0] b3[0] g3[3:0] b1[4:0] b3[1] "
     "b2[3:0] r2[4:0] b3[2] r3[4:0] b3[3]"},
    {0x01,
     2,
     true,
     true,
     7,
     {6, 6, 6},
     "g2[5] g3[4] g3[5] r0[6:0] b3[0] b3[1] b2[4] g0[6:0] b2[5] b3[2] g2[4] b0[6:0] b3[3] b3[5] b3[4] "
     "r1[5:0] g2[3:0] g1[5:0] g3[3:0] b1[5:0] b2[3:0] r2[5:0] r3[5:0]"},
    {0x02,
     5,
     true,
     true,
     11,
     {5, 4, 4},
     "r0[9:0] g0[9:0] b0[9:0] r1[4:0] r0[10] g2[3:0] g1[3:0] g0[10] b3[0] g3[3:0] b1[3:0] b0[10] b3[1] "
     "b2[3:0] r2[4:0] b3[2] r3[4:0] b3[3]"},
    {0x06,
     5,
     true,
     true,
     11,
     {4, 5, 4},
     "r0[9:0] g0[9:0] b0[9:0] r1[3:0] r0[10] g3[4] g2[3:0] g1[4:0] g0[10] g3[3:0] b1[3:0] b0[10] b3[1] "
     "b2[3:0] r2[3:0] b3[0] b3[2] r3[3:0] g2[4] b3[3]"},
    {0x0a,
     5,
     true,
     true,
     11,
     {4, 4, 5},
     "r0[9:0] g0[9:0] b0[9:0] r1[3:0] r0[10] b2[4] g2[3:0] g1[3:0] g0[10] b3[0] g3[3:0] b1[4:0] b0[10] "
     "b2[3:0] r2[3:0] b3[1] b3[2] r3[3:0] b3[4] b3[3]"},
    {0x0e,
     5,
     true,
     true,
     9,
     {5, 5, 5},
     "r0[8:0] b2[4] g0[8:0] g2[4] b0[8:0] b3[4] r1[4:0] g3[4] g2[3:0] g1[4:0] b3[0] g3[3:0] b1[4:0] b3[1] "
     "b2[3:0] r2[4:0] b3[2] r3[4:0] b3[3]"},
    {0x12,
     5,
     true,
     true,
     8,
     {6, 5, 5},
     "r0[7:0] g3[4] b2[4] g0[7:0] b3[2] g2[4] b0[7:0] b3[3] b3[4] r1[5:0] g2[3:0] g1[4:0] b3[0] g3[3:0] "
     "b1[4:0] b3[1] b2[3:0] r2[5:0] r3[5:0]"},
    {0x16,
     5,
     true,
     true,
     8,
     {5, 6, 5},
     "r0[7:0] b3[0] b2[4] g0[7:0] g2[5] g2[4] b0[7:0] g3[5] b3[4] r1[4:0] g3[4] g2[3:0] g1[5:0] g3[3:0] "
     "b1[4:0] b3[1] b2[3:0] r2[4:0] b3[2] r3[4:0] b3[3]"},
    {0x1a,
     5,
     true,
     true,
     8,
     {5, 5, 6},
     "r0[7:0] b3[1] b2[4] g0[7:0] b2[5] g2[4] b0[7:0] b3[5] b3[4] r1[4:0] g3[4] g2[3:0] g1[4:0] b3[0] "
     "g3[3:0] b1[5:0] b2[3:0] r2[4:0] b3[2] r3[4:0] b3[3]"},
    {0x1e,
     5,
     true,
     false,
     6,
     {6, 6, 6},
     "r0[5:0] g3[4] b3[0] b3[1] b2[4] g0[5:0] g2[5] b2[5] b3[2] g2[4] b0[5:0] g3[5] b3[3] b3[5] b3[4] "
     "r1[5:0] g2[3:0] g1[5:0] g3[3:0] b1[5:0] b2[3:0] r2[5:0] r3[5:0]"},
    {0x03, 5, false, false, 10, {10, 10, 10}, "r0[9:0] g0[9:0] b0[9:0] r1[9:0] g1[9:0] b1[9:0]"},
    {0x07, 5, false, true, 11, {9, 9, 9}, "r0[9:0] g0[9:0] b0[9:0] r1[8:0] r0[10] g1[8:0] g0[10] b1[8:0] b0[10]"},
    {0x0b,
     5,
     false,
     true,
     12,
     {8, 8, 8},
     "r0[9:0] g0[9:0] b0[9:0] r1[7:0] r0[10:11] g1[7:0] g0[10:11] b1[7:0] b0[10:11]"},
    {0x0f,
     5,
     false,
     true,
     16,
     {4, 4, 4},
     "r0[9:0] g0[9:0] b0[9:0] r1[3:0] r0[10:15] g1[3:0] g0[10:15] b1[3:0] b0[10:15]"},
};

// One step of a compiled layout: which value gets which bit.
struct Step {
    uint8_t endpoint, channel, bit;
};

// Steps stay in stream order, so step s describes the s-th bit after the mode bits. A block has
// 128 bits, which bounds the array.
struct CompiledMode {
    std::array<Step, 128> steps{};
    uint32_t count = 0;
};

// Advances p past the digits, leaving it on the ':' or ']' that compile() looks at next.
int parse_int(const char*& p) {
    int v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
    return v;
}

// Does no syntax checking: it relies on well-formed table strings, and any channel letter other
// than r or g counts as blue.
CompiledMode compile(const char* layout) {
    CompiledMode out;
    const char* p = layout;
    while (*p) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        const uint8_t channel = *p == 'r' ? 0 : *p == 'g' ? 1 : 2;
        ++p;
        const uint8_t endpoint = static_cast<uint8_t>(*p++ - '0');
        ++p;  // '['
        const int first = parse_int(p);
        int last = first;
        if (*p == ':') {
            ++p;
            last = parse_int(p);
        }
        ++p;  // ']'
        // Bits come LSB first for [hi:lo]; a reversed range [lo:hi] stores the high bit first.
        if (first >= last) {
            for (int b = last; b <= first; ++b) out.steps[out.count++] = {endpoint, channel, static_cast<uint8_t>(b)};
        } else {
            // For r0[10:15] the first stream bit lands in bit 15 and the last in bit 10.
            for (int b = last; b >= first; --b) out.steps[out.count++] = {endpoint, channel, static_cast<uint8_t>(b)};
        }
    }
    return out;
}

// The function-local static is built on first use, and C++ makes that initialisation thread-safe;
// afterwards the table is only read.
const std::array<CompiledMode, 14>& compiled_modes() {
    static const std::array<CompiledMode, 14> modes = [] {
        std::array<CompiledMode, 14> m;
        for (int i = 0; i < 14; ++i) m[i] = compile(kModes[i].layout);
        return m;
    }();
    return modes;
}

// Needs v to fit in bits. Flipping the sign bit and subtracting its weight avoids a branch: with 5
// bits, 31 becomes 15 - 16 = -1.
int sign_extend(uint32_t v, uint32_t bits) {
    const uint32_t sign = 1u << (bits - 1);
    return static_cast<int>((v ^ sign)) - static_cast<int>(sign);
}

// Widens an endpoint to 0..0xffff, or to a signed scale topping out at 0x7fff. Zero and the
// largest code are handled apart so they map exactly to the ends; values between get a half-step
// offset. Unsigned 10-bit 512 gives (512 * 65536 + 32768) >> 10 = 32800.
int unquantize(int v, uint32_t bits, bool is_signed) {
    if (!is_signed) {
        if (bits >= 15) return v;
        if (v == 0) return 0;
        if (v == (1 << bits) - 1) return 0xffff;
        return ((v << 16) + 0x8000) >> bits;
    }
    if (bits >= 16) return v;
    // Working on the magnitude keeps the mapping symmetric about zero.
    const bool neg = v < 0;
    if (neg) v = -v;
    int q;
    if (v == 0)
        q = 0;
    else if (v >= (1 << (bits - 1)) - 1)
        q = 0x7fff;
    else
        q = ((v << 15) + 0x4000) >> (bits - 1);
    return neg ? -q : q;
}

// Scales by 31/64 or 31/32 so the top of the range lands on the largest finite half: both 0xffff
// unsigned and 0x7fff signed give 0x7bff. Negative results become sign bit plus magnitude, as
// halves are not two's complement.
uint16_t finish(int v, bool is_signed) {
    if (!is_signed) return static_cast<uint16_t>((v * 31) >> 6);
    const int f = v < 0 ? -(((-v) * 31) >> 5) : (v * 31) >> 5;
    return f < 0 ? static_cast<uint16_t>(0x8000 | (-f)) : static_cast<uint16_t>(f);
}

}  // namespace

bool bc6h_layout_consistent(int mode) {
    if (mode < 0 || mode >= 14) return false;
    const ModeInfo& m = kModes[mode];
    const CompiledMode& cm = compiled_modes()[mode];
    const uint32_t ne = m.two_regions ? 4 : 2;
    uint32_t seen[4][3] = {};
    for (uint32_t s = 0; s < cm.count; ++s) {
        const Step& st = cm.steps[s];
        // Rejects an endpoint the mode lacks, a bit beyond 16, or a bit already assigned by an
        // earlier step.
        if (st.endpoint >= ne || st.bit >= 16 || (seen[st.endpoint][st.channel] >> st.bit) & 1u) return false;
        seen[st.endpoint][st.channel] |= 1u << st.bit;
    }
    for (uint32_t e = 0; e < ne; ++e) {
        for (uint32_t c = 0; c < 3; ++c) {
            const uint32_t bits = e == 0 || !m.transformed ? m.endpoint_bits : m.delta_bits[c];
            // Duplicates are already excluded, so equality with a full mask means that no bit of
            // the field is missing.
            if (seen[e][c] != (1u << bits) - 1) return false;
        }
    }
    return m.code_bits + cm.count == (m.two_regions ? 77u : 65u);
}

void bc6h_decode_block(const uint8_t* block, bool is_signed, uint16_t rgb_half[48]) {
    bc::BitReader br{block};
    uint32_t code = br.bits(2);
    // Low bits 0 and 1 are complete codes; 2 and 3 announce three more bits. The codes 0x13, 0x17,
    // 0x1b and 0x1f match no table entry and take the black path.
    if (code >= 2) code |= br.bits(3) << 2;
    int mode = -1;
    for (int i = 0; i < 14; ++i) {
        if (kModes[i].code == code && (kModes[i].code_bits == 2) == (code < 2)) {
            mode = i;
            break;
        }
    }
    if (mode < 0) {  // reserved modes decode to black
        std::memset(rgb_half, 0, 48 * sizeof(uint16_t));
        return;
    }
    const ModeInfo& m = kModes[mode];
    const CompiledMode& cm = compiled_modes()[mode];
    uint32_t raw[4][3] = {};
    for (uint32_t s = 0; s < cm.count; ++s) {
        const Step& st = cm.steps[s];
        // Fields are split and interleaved, so each bit is placed on its own; raw must start at
        // zero because bits are ORed in.
        raw[st.endpoint][st.channel] |= br.bit() << st.bit;
    }
    const uint32_t regions = m.two_regions ? 2 : 1;
    // Only two-region modes store a partition. The total is then 77 + 5 + 46 index bits = 128,
    // against 65 + 63 = 128 with one region.
    const uint32_t partition = m.two_regions ? br.bits(5) : 0;
    const uint32_t ne = regions * 2;
    const uint32_t mask = (1u << m.endpoint_bits) - 1;

    int ep[4][3];
    for (uint32_t c = 0; c < 3; ++c) {
        ep[0][c] = is_signed ? sign_extend(raw[0][c], m.endpoint_bits) : static_cast<int>(raw[0][c]);
        for (uint32_t e = 1; e < ne; ++e) {
            if (m.transformed) {
                const int d = sign_extend(raw[e][c], m.delta_bits[c]);
                // The sum wraps within endpoint_bits: in a 10-bit mode, base 2 plus delta -3 gives
                // 1023, read as -1 when signed.
                const uint32_t v = (raw[0][c] + static_cast<uint32_t>(d)) & mask;
                ep[e][c] = is_signed ? sign_extend(v, m.endpoint_bits) : static_cast<int>(v);
            } else {
                ep[e][c] = is_signed ? sign_extend(raw[e][c], m.endpoint_bits) : static_cast<int>(raw[e][c]);
            }
        }
    }
    // Widening has to wait until the deltas are applied, since they are expressed in the quantised
    // scale.
    for (uint32_t e = 0; e < ne; ++e)
        for (uint32_t c = 0; c < 3; ++c) ep[e][c] = unquantize(ep[e][c], m.endpoint_bits, is_signed);

    const uint32_t index_bits = m.two_regions ? 3 : 4;
    const uint8_t* weights = bc::weights_for(index_bits);
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t region = m.two_regions ? (bc::kPartition2[partition] >> i) & 1u : 0;
        // An anchor texel's index omits its top bit, which is taken as zero. Reading a full-width
        // index here would shift every later index.
        const bool anchor = i == 0 || (m.two_regions && i == bc::kAnchor2[partition]);
        const uint32_t idx = br.bits(anchor ? index_bits - 1 : index_bits);
        const int w = weights[idx];
        for (uint32_t c = 0; c < 3; ++c) {
            const int a = ep[region * 2][c], b = ep[region * 2 + 1][c];
            // Weights are in 64ths, and adding 32 rounds to nearest: a = 0, b = 65535, w = 32
            // gives 32768. Interpolation comes before finish(), so it works on the widened
            // integers rather than on half-float bits.
            const int v = ((64 - w) * a + w * b + 32) >> 6;
            rgb_half[i * 3 + c] = finish(v, is_signed);
        }
    }
}

}  // namespace alder::image
