// DDS reader: header (with the optional extended header), level addressing and RGBA8 decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/image/image.hpp"

namespace alder::image {

enum class DdsFormat : uint8_t {
    Unknown,
    Rgba8Unorm,
    Rgba8Srgb,
    Bgra8Unorm,
    Bgra8Srgb,
    Bgrx8Unorm,
    Rgbx8Unorm,
    Bc1Unorm,
    Bc1Srgb,
    Bc2Unorm,
    Bc2Srgb,
    Bc3Unorm,
    Bc3Srgb,
    Bc4Unorm,
    Bc4Snorm,
    Bc5Unorm,
    Bc5Snorm,
    Bc6hUfloat,
    Bc6hSfloat,
    Bc7Unorm,
    Bc7Srgb,
};

// A parsed DDS file. It borrows the file bytes, which must outlive it.
struct DdsImage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 1;
    uint32_t levels = 1;
    uint32_t layers = 1;  // array elements times cube faces
    DdsFormat format = DdsFormat::Unknown;
    const uint8_t* data = nullptr;  // first byte of the texel data
    size_t data_len = 0;
};

// Largest depth and layer count accepted.
constexpr uint32_t kMaxDdsDepth = 2048;
constexpr uint32_t kMaxDdsLayers = 2048;

std::optional<DdsImage> dds_parse(const uint8_t* bytes, size_t len);
// Bytes of one level of one layer and depth slice; nothing when out of range.
std::optional<std::span<const uint8_t>> dds_level_data(const DdsImage& image, uint32_t layer, uint32_t slice,
                                                       uint32_t level);
// Level 0 of layer 0, slice 0, as RGBA8 (block formats decoded; signed and HDR data mapped to 0..255).
std::optional<Rgba8Image> dds_decode_rgba8(const DdsImage& image);

bool dds_is_block_format(DdsFormat f);
uint32_t dds_bytes_per_block(DdsFormat f);  // per 4 x 4 block, or per texel for uncompressed formats
// Bytes of one 2D surface of w x h texels.
uint64_t dds_surface_size(DdsFormat f, uint32_t w, uint32_t h);

}  // namespace alder::image
