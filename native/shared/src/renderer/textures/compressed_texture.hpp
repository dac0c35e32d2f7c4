// Block-compressed texture containers (KTX2 with BC7 or ASTC blocks), read for the streaming path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace alder {

struct CompressedImage {
    std::vector<std::vector<uint8_t>> levels;  // level 0 (the largest) first
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t bc7 = 0;           // 1 BC7, 0 ASTC
    uint8_t block_width = 0;   // ASTC only
    uint8_t block_height = 0;  // ASTC only
    uint8_t srgb = 0;
};

// Nothing when the bytes are not an accepted KTX2 file.
std::optional<CompressedImage> ktx2_parse(const uint8_t* bytes, size_t len);

// Format word: BC7 flag in bit 0, block width in bits 8-15, block height in bits 16-23. A size that
// does not fit 64 bits gives the largest value.
uint64_t ktx2_level_size(uint32_t format_word, uint32_t width, uint32_t height);

}  // namespace alder
