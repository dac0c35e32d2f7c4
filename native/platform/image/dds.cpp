/*
 * Reads DDS files held in memory. dds_parse checks the headers and fills a DdsImage that points
 * into the caller's bytes; dds_level_data then computes where one surface lies, and
 * dds_decode_rgba8 turns the first surface into RGBA8. Parsing and addressing both rely on
 * layer_size and dds_surface_size, so the size check and the later offsets follow one layout:
 * layers outermost, then levels, then depth slices. Block formats go through the BC decoders one 4
 * x 4 block at a time.
 */
#include "platform/image/dds.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "platform/image/bc.hpp"

namespace alder::image {

namespace {

constexpr size_t kHeaderEnd = 128;  // magic + 124-byte header
// The extended header adds five 32-bit fields, 20 bytes, after the basic one.
constexpr size_t kDx10End = 148;
constexpr uint32_t kPfFourCC = 0x4, kPfRgb = 0x40, kPfAlpha = 0x1;
constexpr uint32_t kCaps2Cube = 0x200, kCaps2Volume = 0x200000;
constexpr uint32_t kDx10MiscCube = 0x4;

// Assembles the value byte by byte, so neither the alignment of p nor the byte order of the host
// matters.
uint32_t rd32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Puts the first character in the lowest byte, matching what rd32 reads from the file. The casts
// through uint8_t stop a negative char from spreading its sign into the higher bytes.
constexpr uint32_t fourcc(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24);
}

// The cases are DXGI_FORMAT values. A value not listed becomes Unknown, which makes dds_parse
// reject the file.
DdsFormat from_dxgi(uint32_t f) {
    switch (f) {
        case 28: return DdsFormat::Rgba8Unorm;
        case 29: return DdsFormat::Rgba8Srgb;
        case 87: return DdsFormat::Bgra8Unorm;
        case 88: return DdsFormat::Bgrx8Unorm;
        case 91: return DdsFormat::Bgra8Srgb;
        case 71: return DdsFormat::Bc1Unorm;
        case 72: return DdsFormat::Bc1Srgb;
        case 74: return DdsFormat::Bc2Unorm;
        case 75: return DdsFormat::Bc2Srgb;
        case 77: return DdsFormat::Bc3Unorm;
        case 78: return DdsFormat::Bc3Srgb;
        case 80: return DdsFormat::Bc4Unorm;
        case 81: return DdsFormat::Bc4Snorm;
        case 83: return DdsFormat::Bc5Unorm;
        case 84: return DdsFormat::Bc5Snorm;
        case 95: return DdsFormat::Bc6hUfloat;
        case 96: return DdsFormat::Bc6hSfloat;
        case 98: return DdsFormat::Bc7Unorm;
        case 99: return DdsFormat::Bc7Srgb;
        default: return DdsFormat::Unknown;
    }
}

// Handles files without the extended header. The four-character code takes precedence over the
// channel masks, and the result is a non-sRGB format because the old pixel format has no way to
// say otherwise.
DdsFormat from_pixel_format(const uint8_t* pf) {
    const uint32_t flags = rd32(pf + 4);
    if (flags & kPfFourCC) {
        const uint32_t cc = rd32(pf + 8);
        if (cc == fourcc("DXT1")) return DdsFormat::Bc1Unorm;
        // DXT2 and DXT3 share a block layout and differ in whether colour is premultiplied by
        // alpha. The colours are passed on as stored; the same holds for DXT4 and DXT5 below.
        if (cc == fourcc("DXT2") || cc == fourcc("DXT3")) return DdsFormat::Bc2Unorm;
        if (cc == fourcc("DXT4") || cc == fourcc("DXT5")) return DdsFormat::Bc3Unorm;
        if (cc == fourcc("ATI1") || cc == fourcc("BC4U")) return DdsFormat::Bc4Unorm;
        if (cc == fourcc("BC4S")) return DdsFormat::Bc4Snorm;
        if (cc == fourcc("ATI2") || cc == fourcc("BC5U")) return DdsFormat::Bc5Unorm;
        if (cc == fourcc("BC5S")) return DdsFormat::Bc5Snorm;
        return DdsFormat::Unknown;
    }
    if ((flags & kPfRgb) && rd32(pf + 12) == 32) {
        const uint32_t r = rd32(pf + 16), g = rd32(pf + 20), b = rd32(pf + 24);
        // The alpha mask counts only when its flag is set; otherwise the field is ignored.
        const uint32_t a = (flags & kPfAlpha) ? rd32(pf + 28) : 0;
        // Without alpha the fourth byte is padding of any value; those texels are opaque.
        if (r == 0xff && g == 0xff00 && b == 0xff0000) return a ? DdsFormat::Rgba8Unorm : DdsFormat::Rgbx8Unorm;
        if (r == 0xff0000 && g == 0xff00 && b == 0xff) return a ? DdsFormat::Bgra8Unorm : DdsFormat::Bgrx8Unorm;
    }
    return DdsFormat::Unknown;
}

// For the largest side this is the length of a full mip chain: 256 gives 9 levels, from 256 down
// to 1.
uint32_t bit_length(uint32_t v) { return static_cast<uint32_t>(std::bit_width(v)); }

// Bytes of one layer with its whole mip chain. Sides halve per level but stop at 1, and block
// formats still need a full block there: BC1 at 8 x 8 with 4 levels takes 32 + 8 + 8 + 8 = 56
// bytes. The level limit in dds_parse keeps the shifts below 32.
uint64_t layer_size(const DdsImage& img) {
    uint64_t total = 0;
    for (uint32_t m = 0; m < img.levels; ++m) {
        const uint32_t w = std::max(1u, img.width >> m), h = std::max(1u, img.height >> m);
        const uint32_t d = std::max(1u, img.depth >> m);
        total += dds_surface_size(img.format, w, h) * d;
    }
    return total;
}

uint8_t to_unorm8(float v) {
    // Written so that NaN fails the first comparison and becomes 0. After clamping, 0.5 gives
    // 127.5, which rounds to 128.
    v = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
    return static_cast<uint8_t>(std::lround(v * 255.0f));
}

}  // namespace

// Depends on the order of the enum: the block formats must stay contiguous from Bc1Unorm to
// Bc7Srgb, and other formats must stay outside that range.
bool dds_is_block_format(DdsFormat f) { return f >= DdsFormat::Bc1Unorm && f <= DdsFormat::Bc7Srgb; }

uint32_t dds_bytes_per_block(DdsFormat f) {
    switch (f) {
        case DdsFormat::Unknown: return 0;
        case DdsFormat::Bc1Unorm:
        case DdsFormat::Bc1Srgb:
        case DdsFormat::Bc4Unorm:
        case DdsFormat::Bc4Snorm: return 8;
        default: return dds_is_block_format(f) ? 16 : 4;
    }
}

// Sides are rounded up to whole blocks, so a 5 x 5 BC7 surface takes 2 x 2 x 16 = 64 bytes. The
// 3ull moves the sum to 64 bits before it could wrap.
uint64_t dds_surface_size(DdsFormat f, uint32_t w, uint32_t h) {
    if (dds_is_block_format(f))
        return static_cast<uint64_t>((w + 3ull) / 4) * ((h + 3ull) / 4) * dds_bytes_per_block(f);
    return static_cast<uint64_t>(w) * h * dds_bytes_per_block(f);
}

std::optional<DdsImage> dds_parse(const uint8_t* bytes, size_t len) {
    // The length test comes first, so the fixed header can be read without further checks.
    if (bytes == nullptr || len < kHeaderEnd || std::memcmp(bytes, "DDS ", 4) != 0) return std::nullopt;
    // Offsets from h are counted from after the 4-byte magic. Height is stored before width.
    const uint8_t* h = bytes + 4;
    if (rd32(h) != 124 || rd32(h + 72) != 32) return std::nullopt;  // header and pixel-format sizes
    DdsImage img;
    img.height = rd32(h + 8);
    img.width = rd32(h + 12);
    const uint32_t depth = rd32(h + 20);
    const uint32_t mips = rd32(h + 24);
    const uint8_t* pf = h + 72;
    const uint32_t caps2 = rd32(h + 108);
    size_t offset = kHeaderEnd;
    bool volume = (caps2 & kCaps2Volume) != 0;
    bool cube = (caps2 & kCaps2Cube) != 0;
    uint32_t array_size = 1;
    // The extended header replaces what the older capability bits said about volumes and cubes,
    // and is the sole source of an array size.
    if ((rd32(pf + 4) & kPfFourCC) && rd32(pf + 8) == fourcc("DX10")) {
        if (len < kDx10End) return std::nullopt;
        const uint8_t* x = bytes + kHeaderEnd;
        img.format = from_dxgi(rd32(x));
        const uint32_t dimension = rd32(x + 4);
        if (dimension != 3 && dimension != 4) return std::nullopt;  // 2D or 3D only
        volume = dimension == 4;
        cube = (rd32(x + 8) & kDx10MiscCube) != 0;
        array_size = rd32(x + 12);
        // A volume cannot be an array, so it must declare one element.
        if (array_size == 0 || (volume && array_size != 1)) return std::nullopt;
        offset = kDx10End;
    } else {
        img.format = from_pixel_format(pf);
    }
    if (img.format == DdsFormat::Unknown) return std::nullopt;
    if (img.width == 0 || img.height == 0 || img.width > kMaxImageSide || img.height > kMaxImageSide)
        return std::nullopt;
    // The depth field is ignored unless the file is a volume; a volume with depth 0 counts as 1.
    img.depth = volume ? std::max(1u, depth) : 1u;
    if (img.depth > kMaxDdsDepth) return std::nullopt;
    // Cube maps store six faces per array element. The product is formed in 64 bits because
    // array_size is still an unchecked 32-bit value.
    const uint64_t layers = static_cast<uint64_t>(array_size) * (cube ? 6 : 1);
    if (layers > kMaxDdsLayers || (cube && volume)) return std::nullopt;
    img.layers = static_cast<uint32_t>(layers);
    // A count of 0 means the file has just its base level.
    img.levels = std::max(1u, mips);
    const uint32_t max_levels = bit_length(std::max({img.width, img.height, img.depth}));
    if (img.levels > max_levels) return std::nullopt;
    const uint64_t need = layer_size(img) * img.layers;
    // The subtraction cannot wrap, as len was checked against the header size in use. Extra bytes
    // after the texels are accepted and left out of data_len.
    if (need > len - offset) return std::nullopt;
    img.data = bytes + offset;
    img.data_len = static_cast<size_t>(need);
    return img;
}

std::optional<std::span<const uint8_t>> dds_level_data(const DdsImage& img, uint32_t layer, uint32_t slice,
                                                       uint32_t level) {
    if (img.data == nullptr || layer >= img.layers || level >= img.levels) return std::nullopt;
    const uint32_t d = std::max(1u, img.depth >> level);
    // Depth shrinks with the level, so a slice valid at level 0 may not exist further down.
    if (slice >= d) return std::nullopt;
    // Skips whole layers, then the earlier levels, then the earlier slices. In the 56-byte BC1
    // layer above, layer 1, level 1 starts at 56 + 32 = 88.
    uint64_t offset = layer_size(img) * layer;
    for (uint32_t m = 0; m < level; ++m) {
        const uint32_t w = std::max(1u, img.width >> m), h = std::max(1u, img.height >> m);
        offset += dds_surface_size(img.format, w, h) * std::max(1u, img.depth >> m);
    }
    const uint64_t surface =
        dds_surface_size(img.format, std::max(1u, img.width >> level), std::max(1u, img.height >> level));
    offset += surface * slice;
    // Testing the offset first keeps the subtraction from wrapping.
    if (offset > img.data_len || surface > img.data_len - offset) return std::nullopt;
    return std::span<const uint8_t>(img.data + offset, static_cast<size_t>(surface));
}

std::optional<Rgba8Image> dds_decode_rgba8(const DdsImage& img) {
    const auto level = dds_level_data(img, 0, 0, 0);
    if (!level) return std::nullopt;
    const uint8_t* src = level->data();
    Rgba8Image out;
    out.width = img.width;
    out.height = img.height;
    out.pixels.assign(static_cast<size_t>(img.width) * img.height * 4, 0);
    const DdsFormat f = img.format;
    if (!dds_is_block_format(f)) {
        const size_t n = static_cast<size_t>(img.width) * img.height;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* s = src + i * 4;
            uint8_t* o = &out.pixels[i * 4];
            // sRGB formats take the same path as their linear twins: bytes are reordered if
            // needed, with no transfer curve applied.
            const bool bgr = f == DdsFormat::Bgra8Unorm || f == DdsFormat::Bgra8Srgb || f == DdsFormat::Bgrx8Unorm;
            o[0] = bgr ? s[2] : s[0];
            o[1] = s[1];
            o[2] = bgr ? s[0] : s[2];
            o[3] = f == DdsFormat::Bgrx8Unorm || f == DdsFormat::Rgbx8Unorm ? 255 : s[3];
        }
        return out;
    }
    // Partial blocks at the right and bottom edges are stored whole, hence the rounding up.
    const uint32_t bx = (img.width + 3) / 4, by = (img.height + 3) / 4;
    const uint32_t bpb = dds_bytes_per_block(f);
    uint8_t texels[64];
    for (uint32_t y = 0; y < by; ++y) {
        for (uint32_t x = 0; x < bx; ++x) {
            const uint8_t* blk = src + (static_cast<size_t>(y) * bx + x) * bpb;
            switch (f) {
                case DdsFormat::Bc1Unorm:
                case DdsFormat::Bc1Srgb: bc1_decode_block(blk, texels); break;
                case DdsFormat::Bc2Unorm:
                case DdsFormat::Bc2Srgb: bc2_decode_block(blk, texels); break;
                case DdsFormat::Bc3Unorm:
                case DdsFormat::Bc3Srgb: bc3_decode_block(blk, texels); break;
                case DdsFormat::Bc7Unorm:
                case DdsFormat::Bc7Srgb: bc7_decode_block(blk, texels); break;
                case DdsFormat::Bc4Unorm:
                case DdsFormat::Bc4Snorm: {
                    const bool s = f == DdsFormat::Bc4Snorm;
                    float v[16];
                    bc4_decode_block(blk, s, v);
                    for (int i = 0; i < 16; ++i) {
                        // Signed values run from -1 to 1 and are moved to 0..1 first, so -1
                        // becomes 0, 0 becomes 128 and 1 becomes 255.
                        const uint8_t r = to_unorm8(s ? v[i] * 0.5f + 0.5f : v[i]);
                        texels[i * 4] = r;
                        texels[i * 4 + 1] = 0;
                        texels[i * 4 + 2] = 0;
                        texels[i * 4 + 3] = 255;
                    }
                    break;
                }
                case DdsFormat::Bc5Unorm:
                case DdsFormat::Bc5Snorm: {
                    const bool s = f == DdsFormat::Bc5Snorm;
                    float v[32];
                    bc5_decode_block(blk, s, v);
                    // Red and green alternate in v, two floats per texel.
                    for (int i = 0; i < 16; ++i) {
                        texels[i * 4] = to_unorm8(s ? v[i * 2] * 0.5f + 0.5f : v[i * 2]);
                        texels[i * 4 + 1] = to_unorm8(s ? v[i * 2 + 1] * 0.5f + 0.5f : v[i * 2 + 1]);
                        texels[i * 4 + 2] = 0;
                        texels[i * 4 + 3] = 255;
                    }
                    break;
                }
                // The other block formats have their own cases and uncompressed ones returned
                // earlier. HDR values above 1 are clipped to 255, without tone mapping.
                default: {  // BC6H
                    uint16_t hv[48];
                    bc6h_decode_block(blk, f == DdsFormat::Bc6hSfloat, hv);
                    for (int i = 0; i < 16; ++i) {
                        for (int c = 0; c < 3; ++c) texels[i * 4 + c] = to_unorm8(half_to_float(hv[i * 3 + c]));
                        texels[i * 4 + 3] = 255;
                    }
                    break;
                }
            }
            // Stops at the image edge, dropping the padding texels of partial blocks: at width 5,
            // the second block of a row contributes one column.
            for (uint32_t j = 0; j < 4 && y * 4 + j < img.height; ++j)
                for (uint32_t i = 0; i < 4 && x * 4 + i < img.width; ++i)
                    std::memcpy(&out.pixels[((static_cast<size_t>(y) * 4 + j) * img.width + x * 4 + i) * 4],
                                texels + (j * 4 + i) * 4, 4);
        }
    }
    return out;
}

}  // namespace alder::image
