// Internal to the BC decoders: LSB-first bit reader and the shared partition tables.
#pragma once

#include <cstdint>

namespace alder::image::bc {

struct BitReader {
    const uint8_t* data;
    uint32_t pos = 0;
    uint32_t bit() {
        const uint32_t b = (data[pos >> 3] >> (pos & 7)) & 1u;
        ++pos;
        return b;
    }
    uint32_t bits(uint32_t n) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; ++i) v |= bit() << i;
        return v;
    }
};

// Subset of each texel for the 64 two-subset partitions (bit i = texel i).
extern const uint16_t kPartition2[64];
// Subset of each texel for the 64 three-subset partitions.
extern const uint8_t kPartition3[64][16];
// Anchor texel of subset 1 (two subsets); of subsets 1 and 2 (three subsets).
extern const uint8_t kAnchor2[64];
extern const uint8_t kAnchor3a[64];
extern const uint8_t kAnchor3b[64];
// Interpolation weights out of 64 for 2-, 3- and 4-bit indices.
extern const uint8_t kWeights2[4];
extern const uint8_t kWeights3[8];
extern const uint8_t kWeights4[16];

inline const uint8_t* weights_for(uint32_t bits) { return bits == 2 ? kWeights2 : bits == 3 ? kWeights3 : kWeights4; }

}  // namespace alder::image::bc
