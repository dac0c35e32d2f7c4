// Image codec: decoding by magic bytes (PNG, JPEG, BMP, Radiance HDR), encoding PNG/JPEG/HDR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace alder::image {

enum class Kind : uint8_t { Unknown, Png, Jpeg, Bmp, Hdr };

// Recognises a file from its leading bytes.
Kind detect(const uint8_t* data, size_t len);

// A decoded image: 8-bit channels, or 32-bit float channels for HDR.
struct DecodedImage {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 0;  // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
    bool hdr = false;
    std::vector<uint8_t> bytes;  // 8-bit images
    std::vector<float> floats;   // HDR images
};

struct Rgba8Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // tightly packed RGBA8, top row first
};

// Largest width or height accepted from any file.
constexpr uint32_t kMaxImageSide = 16384;

std::optional<DecodedImage> decode(const uint8_t* data, size_t len);
// Any colour type to RGBA8; HDR values are clamped to [0, 1].
Rgba8Image to_rgba8(const DecodedImage& image);

// Encoders; channels 1..4, rows tightly packed. Empty result on failure.
std::vector<uint8_t> encode_png(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels);
std::vector<uint8_t> encode_jpeg(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels,
                                 int quality);
std::vector<uint8_t> encode_hdr(const float* pixels, uint32_t width, uint32_t height, uint32_t channels);

}  // namespace alder::image
