/*
 * Turns the bytes of a KTX2 file into separately owned block-compressed levels, or into nothing at
 * the first check that fails. ktx2_parse maps the format code to a block layout, validates the
 * header, then compares each level's stated length with what ktx2_level_size computes before
 * copying it.
 */
#include "engine/renderer/textures/compressed_texture.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace alder {

namespace {

constexpr uint8_t kIdentifier[12] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x32, 0x30, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};

// Assembles little-endian bytes one by one, so the pointer needs no alignment.
uint32_t rd32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t rd64(const uint8_t* p) { return static_cast<uint64_t>(rd32(p)) | (static_cast<uint64_t>(rd32(p + 4)) << 32); }

struct FormatInfo {
    bool bc7;
    uint8_t bw, bh;
    bool srgb;
};

// ASTC codes come in pairs per block size, the second one sRGB: 172 is 15 past 157, so index 7, 8
// x 8, sRGB. BC7 leaves the block size at 0 and relies on its flag.
std::optional<FormatInfo> format_of(uint32_t vk) {
    if (vk == 145 || vk == 146) return FormatInfo{true, 0, 0, vk == 146};
    static constexpr uint8_t kAstc[14][2] = {{4, 4}, {5, 4},  {5, 5},  {6, 5},  {6, 6},   {8, 5},   {8, 6},
                                             {8, 8}, {10, 5}, {10, 6}, {10, 8}, {10, 10}, {12, 10}, {12, 12}};
    if (vk >= 157 && vk <= 184) {
        const uint32_t i = (vk - 157) / 2;
        return FormatInfo{false, kAstc[i][0], kAstc[i][1], (vk - 157) % 2 == 1};
    }
    return std::nullopt;
}

}  // namespace

uint64_t ktx2_level_size(uint32_t format_word, uint32_t width, uint32_t height) {
    uint32_t bw = (format_word >> 8) & 0xff, bh = (format_word >> 16) & 0xff;
    if (format_word & 1u) bw = bh = 4;
    // An ASTC word without a block size would divide by zero below.
    if (bw == 0 || bh == 0) return 0;
    // Partial blocks count as whole: 100 x 50 in 8 x 8 blocks is 13 * 7 = 91 blocks, or 1456
    // bytes.
    const uint64_t blocks =
        ((static_cast<uint64_t>(width) + bw - 1) / bw) * ((static_cast<uint64_t>(height) + bh - 1) / bh);
    // 4 x 4 blocks of the largest sides would wrap to 0; no file holds that many bytes.
    if (blocks > UINT64_MAX / 16) return UINT64_MAX;
    return blocks * 16;
}

std::optional<CompressedImage> ktx2_parse(const uint8_t* bytes, size_t len) {
    if (bytes == nullptr || len < 12 || std::memcmp(bytes, kIdentifier, 12) != 0 || len < 16) return std::nullopt;
    const auto fmt = format_of(rd32(bytes + 12));
    if (!fmt) return std::nullopt;
    if (len < 48) return std::nullopt;
    const uint32_t width = rd32(bytes + 20), height = rd32(bytes + 24);
    if (width == 0 || height == 0 || rd32(bytes + 28) != 0 || rd32(bytes + 32) > 1 || rd32(bytes + 36) != 1 ||
        rd32(bytes + 44) != 0)
        return std::nullopt;
    const uint32_t n = std::max(1u, rd32(bytes + 40));
    // Besides rejecting surplus levels, this keeps the shifts by i below 32.
    if (n > static_cast<uint32_t>(std::bit_width(std::max(width, height)))) return std::nullopt;
    const uint32_t word =
        (fmt->bc7 ? 1u : 0u) | (static_cast<uint32_t>(fmt->bw) << 8) | (static_cast<uint32_t>(fmt->bh) << 16);
    CompressedImage img;
    img.width = width;
    img.height = height;
    img.bc7 = fmt->bc7 ? 1 : 0;
    img.block_width = fmt->bw;
    img.block_height = fmt->bh;
    img.srgb = fmt->srgb ? 1 : 0;
    for (uint32_t i = 0; i < n; ++i) {
        const size_t entry = 80 + static_cast<size_t>(24) * i;
        if (len < entry + 16) return std::nullopt;  // the entry up to its byteLength
        const uint64_t offset = rd64(bytes + entry), length = rd64(bytes + entry + 8);
        if (length != ktx2_level_size(word, std::max(1u, width >> i), std::max(1u, height >> i))) return std::nullopt;
        // The offset is tested first so that len - offset cannot wrap.
        if (offset > len || length > len - offset) return std::nullopt;
        img.levels.emplace_back(bytes + offset, bytes + offset + length);
    }
    return img;
}

}  // namespace alder
