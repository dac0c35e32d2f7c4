// CPU mip chains of RGBA8 textures: alpha coverage, sRGB-correct and plain box filters, normal maps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace alder {

struct MipChain {
    std::vector<uint8_t> bytes;   // every level in order, level 0 first, tightly packed RGBA8
    std::vector<size_t> offsets;  // byte offset of each level
    uint32_t levels = 0;
};

// Level 0 is the first width x height x 4 bytes of the pixels, copied. Coverage mode (bit 0 of
// coverage_mode) takes precedence over sRGB mode; plain mode is used when both are off.
// Pixels shorter than width x height x 4 bytes stop the process.
MipChain alpha_coverage_mip_chain(uint32_t width, uint32_t height, const uint8_t* pixels, size_t byte_length,
                                  uint32_t level_count, uint32_t coverage_mode, float alpha_cutoff, bool srgb);

// Normal-map chain: level 0 with alpha 0, then filtered normals with their variance in alpha.
MipChain normal_mip_chain(uint32_t width, uint32_t height, const uint8_t* pixels, size_t byte_length,
                          uint32_t level_count);

// Every texel with alpha 0 takes the colour of the nearest covered texel (breadth-first, alpha kept).
void transparent_texel_fill(uint8_t* level, uint32_t width, uint32_t height);

// Linear [0, 1] in 1/65535 steps to sRGB bytes.
std::vector<uint8_t> srgb_encode_table();

// Level count of a full chain: floor(log2(max(width, height))) + 1, from the integer bit length.
uint32_t mip_level_count(uint32_t width, uint32_t height);

}  // namespace alder
