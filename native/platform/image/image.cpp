/*
 * Decodes PNG, JPEG, BMP and Radiance HDR through stb_image and encodes PNG, JPEG and HDR through
 * stb_image_write. decode identifies the format by its first bytes, runs an extra check on BMP and
 * JPEG data, validates the size from the header and only then decodes the pixels. Its result keeps
 * the file's channel count, as bytes or floats; to_rgba8 turns either kind into four 8-bit
 * channels. Failures are reported as an empty optional, a 0 x 0 image or an empty vector.
 */
#include "platform/image/image.hpp"

#include <stb_image.h>
#include <stb_image_write.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace alder::image {

namespace {

bool starts_with(const uint8_t* data, size_t len, const char* magic, size_t n) {
    return len >= n && std::memcmp(data, magic, n) == 0;
}

// The writer may call this many times for one image, so it appends. The context is the output
// vector of the encode function.
void append_bytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    const auto* p = static_cast<const uint8_t*>(data);
    out->insert(out->end(), p, p + size);
}

// Little-endian read of n bytes, at most 4: the bytes 2c 01 give 300.
uint32_t le(const uint8_t* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

// The decoder fills missing BMP pixel rows with zeros, so a few header bytes could claim a whole
// image. Uncompressed data must be present up to the last texel of the last row.
bool bmp_data_present(const uint8_t* data, size_t len) {
    // 14 bytes of file header plus the 4-byte size of the next header, which tells the two layouts
    // apart.
    if (len < 18) return false;
    const uint32_t header = le(data + 14, 4);
    int64_t width, height;
    uint32_t bpp;
    int32_t compression = 0;  // signed, as the decoder reads it
    // The 12-byte header stores 16-bit sides; the larger ones use signed 32-bit sides and add a
    // compression field.
    if (header == 12) {
        if (len < 26) return false;
        width = le(data + 18, 2);
        height = le(data + 20, 2);
        bpp = le(data + 24, 2);
    } else {
        if (len < 34) return false;
        width = static_cast<int32_t>(le(data + 18, 4));
        height = static_cast<int32_t>(le(data + 22, 4));
        bpp = le(data + 28, 2);
        compression = static_cast<int32_t>(le(data + 30, 4));
    }
    if (compression == 1 || compression == 2 || compression >= 4) return true;  // refused by the decoder
    if (width <= 0 || height == 0 || bpp == 0 || bpp > 32) return true;         // refused by the decoder
    // A negative height marks rows stored top to bottom. The 64-bit type lets even the lowest
    // 32-bit value be negated.
    height = height < 0 ? -height : height;
    if (width > kMaxImageSide || height > kMaxImageSide) return false;  // refused below in any case
    const uint64_t row_bits = static_cast<uint64_t>(width) * bpp;
    const uint64_t stride = (row_bits + 31) / 32 * 4;
    // Rows are padded to 4 bytes, but the last one needs only its texels. At 3 x 2 with 24 bits
    // and a 40-byte header, the stride is 12 and the need is 14 + 40 + 12 + 9 = 75 bytes.
    const uint64_t need = 14 + uint64_t(header) + stride * static_cast<uint64_t>(height - 1) + (row_bits + 7) / 8;
    return need <= len;
}

// The decoder accepts a frame header followed by the end marker and gives the frame's size in
// unwritten memory. A JPEG must have a start-of-scan segment before its end.
bool jpeg_has_scan(const uint8_t* data, size_t len) {
    size_t i = 2;  // after the start-of-image marker
    while (i + 1 < len) {
        if (data[i] != 0xff) {  // padding between segments, which the decoder skips as well
            ++i;
            continue;
        }
        const uint8_t m = data[i + 1];
        // Advances by one byte, because the second 0xff may itself begin the marker.
        if (m == 0xff) {  // fill byte
            ++i;
            continue;
        }
        if (m == 0xda) return true;
        if (m == 0xd9) return false;
        i += 2;
        if (m == 0x01 || (m >= 0xd0 && m <= 0xd7)) continue;  // markers without a length
        if (i + 1 >= len) return false;
        // The length is big-endian and includes its own two bytes, so adding it lands on the next
        // marker. Even a length of 0 cannot stall the loop, since i has already moved past the
        // marker.
        i += (size_t(data[i]) << 8) | data[i + 1];
    }
    return false;
}

// The encoders call this before they narrow the sides to int.
bool encodable(uint32_t width, uint32_t height, uint32_t channels) {
    return width > 0 && height > 0 && channels >= 1 && channels <= 4 && width <= kMaxImageSide &&
           height <= kMaxImageSide;
}

}  // namespace

Kind detect(const uint8_t* data, size_t len) {
    if (data == nullptr) return Kind::Unknown;
    if (starts_with(data, len, "\x89PNG\r\n\x1a\n", 8)) return Kind::Png;
    if (starts_with(data, len, "\xff\xd8\xff", 3)) return Kind::Jpeg;
    if (starts_with(data, len, "BM", 2)) return Kind::Bmp;
    if (starts_with(data, len, "#?RADIANCE\n", 11) || starts_with(data, len, "#?RGBE\n", 7)) return Kind::Hdr;
    return Kind::Unknown;
}

std::optional<DecodedImage> decode(const uint8_t* data, size_t len) {
    const Kind kind = detect(data, len);
    // stb_image takes the length as an int, so larger inputs are refused before the cast. Null
    // data ends here too, as detect reports it as Unknown.
    if (kind == Kind::Unknown || len > static_cast<size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    const int n = static_cast<int>(len);
    int w = 0, h = 0, c = 0;
    if (kind == Kind::Bmp && !bmp_data_present(data, len)) return std::nullopt;
    if (kind == Kind::Jpeg && !jpeg_has_scan(data, len)) return std::nullopt;
    // Reads the header alone, so an oversized image is turned away before memory for its pixels is
    // allocated.
    if (!stbi_info_from_memory(data, n, &w, &h, &c)) return std::nullopt;
    if (w <= 0 || h <= 0 || c < 1 || c > 4 || static_cast<uint32_t>(w) > kMaxImageSide ||
        static_cast<uint32_t>(h) > kMaxImageSide)
        return std::nullopt;
    DecodedImage out;
    if (kind == Kind::Hdr) {
        // The final 0 asks for the channels the file has, with the count returned in c. The buffer
        // belongs to the caller and is released with stbi_image_free after copying.
        float* f = stbi_loadf_from_memory(data, n, &w, &h, &c, 0);
        if (f == nullptr) return std::nullopt;
        out.hdr = true;
        out.floats.assign(f, f + static_cast<size_t>(w) * h * c);
        stbi_image_free(f);
    } else {
        stbi_uc* p = stbi_load_from_memory(data, n, &w, &h, &c, 0);
        if (p == nullptr) return std::nullopt;
        out.bytes.assign(p, p + static_cast<size_t>(w) * h * c);
        stbi_image_free(p);
    }
    out.width = static_cast<uint32_t>(w);
    out.height = static_cast<uint32_t>(h);
    out.channels = static_cast<uint32_t>(c);
    return out;
}

Rgba8Image to_rgba8(const DecodedImage& image) {
    Rgba8Image out;
    out.width = image.width;
    out.height = image.height;
    const size_t count = static_cast<size_t>(image.width) * image.height;
    const size_t c = image.channels;
    const size_t have = image.hdr ? image.floats.size() : image.bytes.size();
    // A pixel buffer too short for the stated size, or a bad channel count, gives a 0 x 0 image
    // instead of reading past the end.
    if (c < 1 || c > 4 || have < count * c) {
        out.width = out.height = 0;
        return out;
    }
    out.pixels.resize(count * 4);
    for (size_t i = 0; i < count; ++i) {
        uint8_t v[4] = {0, 0, 0, 255};
        for (size_t k = 0; k < c; ++k) {
            if (image.hdr) {
                float f = image.floats[i * c + k];
                f = (f > 0.0f) ? (f < 1.0f ? f : 1.0f) : 0.0f;  // NaN lands on 0
                // Plain scaling without a gamma curve: 0.5 becomes 128 and anything above 1
                // becomes 255.
                v[k] = static_cast<uint8_t>(std::lround(f * 255.0f));
            } else {
                v[k] = image.bytes[i * c + k];
            }
        }
        uint8_t* o = &out.pixels[i * 4];
        // With one or two channels the first is grey and the second alpha: (100, 50) becomes (100,
        // 100, 100, 50).
        if (c <= 2) {  // grey (+ alpha)
            o[0] = o[1] = o[2] = v[0];
            o[3] = c == 2 ? v[1] : 255;
        } else {
            o[0] = v[0];
            o[1] = v[1];
            o[2] = v[2];
            o[3] = c == 4 ? v[3] : 255;
        }
    }
    return out;
}

std::vector<uint8_t> encode_png(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels) {
    std::vector<uint8_t> out;
    if (pixels == nullptr || !encodable(width, height, channels)) return out;
    // Rows are expected tightly packed, with no padding between them.
    const int stride = static_cast<int>(width * channels);
    if (!stbi_write_png_to_func(append_bytes, &out, static_cast<int>(width), static_cast<int>(height),
                                static_cast<int>(channels), pixels, stride))
        out.clear();
    return out;
}

std::vector<uint8_t> encode_jpeg(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t channels,
                                 int quality) {
    std::vector<uint8_t> out;
    if (pixels == nullptr || !encodable(width, height, channels)) return out;
    // The JPEG writer ignores alpha. As in the other encoders, a failure clears the bytes already
    // appended, so a caller gets a complete file or nothing.
    if (!stbi_write_jpg_to_func(append_bytes, &out, static_cast<int>(width), static_cast<int>(height),
                                static_cast<int>(channels), pixels, quality))
        out.clear();
    return out;
}

std::vector<uint8_t> encode_hdr(const float* pixels, uint32_t width, uint32_t height, uint32_t channels) {
    std::vector<uint8_t> out;
    if (pixels == nullptr || !encodable(width, height, channels)) return out;
    // Expects linear floats. The format stores RGB with a shared exponent, so the writer drops
    // alpha and repeats grey across the three channels.
    if (!stbi_write_hdr_to_func(append_bytes, &out, static_cast<int>(width), static_cast<int>(height),
                                static_cast<int>(channels), pixels))
        out.clear();
    return out;
}

}  // namespace alder::image
