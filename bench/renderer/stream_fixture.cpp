/*
 * Builds a KTX2 file in memory, with every mip level filled with copies of one BC7 block, and can
 * write such bytes to disk. The header and level index are reserved first as zeros; then each
 * level patches its index entry and appends its blocks at the end. The small writers at the top
 * store integers in little-endian order and single bits from the lowest up, into buffers that must
 * already be large enough.
 */
#include "stream_fixture.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace alder {

namespace {

void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (size_t i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}
void put64(std::vector<uint8_t>& v, size_t at, uint64_t x) {
    put32(v, at, uint32_t(x));
    put32(v, at + 4, uint32_t(x >> 32));
}

// Writes `count` bits of `value` at bit `at`, least significant first.
void put_bits(std::array<uint8_t, 16>& b, uint32_t at, uint32_t count, uint32_t value) {
    // Bits are only ever set, so the block must start out zeroed. A field may cross a byte
    // boundary, since byte and bit are worked out anew for each bit.
    for (uint32_t i = 0; i < count; ++i)
        if ((value >> i) & 1u) b[(at + i) / 8] |= uint8_t(1u << ((at + i) % 8));
}

}  // namespace

std::array<uint8_t, 16> bc7_solid_block(Rgb8 colour) {
    std::array<uint8_t, 16> b{};
    put_bits(b, 0, 7, 1u << 6);  // mode 6
    uint32_t at = 7;
    // Seven mode bits and four channels of 14 bits end at bit 63, so the two p-bits are bits 63
    // and 64, in different bytes. A channel keeps its upper seven bits and gets the p-bit as its
    // lowest: 200 is stored as 100 and decodes to 201, while 255 stays 255.
    for (const uint8_t c : {colour[0], colour[1], colour[2], uint8_t(255)}) {
        put_bits(b, at, 7, c >> 1);  // both endpoints
        put_bits(b, at + 7, 7, c >> 1);
        at += 14;
    }
    put_bits(b, at, 2, 3);  // both p-bits; every index 0 (endpoint 0)
    return b;
}

std::vector<uint8_t> ktx2_bc7_solid(uint32_t size, uint32_t levels, const std::vector<Rgb8>& colours) {
    // 80 bytes of header plus 24 per level, so the data of a 10-level file begins at byte 320.
    std::vector<uint8_t> f(80 + 24 * size_t(levels), 0);
    const uint8_t id[12] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x32, 0x30, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
    std::memcpy(f.data(), id, 12);
    put32(f, 12, 145);  // BC7 unorm
    put32(f, 16, 1);
    put32(f, 20, size);
    put32(f, 24, size);
    put32(f, 36, 1);  // faces
    put32(f, 40, levels);
    for (uint32_t i = 0; i < levels; ++i) {
        // Sides stop at 1 and partial blocks round up, so the 2 x 2 and 1 x 1 levels still take
        // one whole block. The colour list must not be empty, because size() - 1 would wrap
        // around.
        const uint32_t side = std::max(1u, size >> i), blocks = (side + 3) / 4;
        const std::array<uint8_t, 16> block = bc7_solid_block(colours[std::min<size_t>(i, colours.size() - 1)]);
        const size_t at = f.size(), bytes = size_t(blocks) * blocks * 16;
        put64(f, 80 + 24 * size_t(i), at);
        put64(f, 88 + 24 * size_t(i), bytes);
        put64(f, 96 + 24 * size_t(i), bytes);
        f.resize(at + bytes);
        // The data pointer is taken after the resize, which may have moved the buffer.
        for (size_t k = 0; k < bytes; k += 16) std::memcpy(f.data() + at + k, block.data(), 16);
    }
    return f;
}

std::vector<uint8_t> stream_fixture_bytes() {
    const Rgb8 red{255, 0, 0}, blue{0, 0, 255};
    return ktx2_bc7_solid(512, 10, {red, red, red, red, blue});
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so that the file is closed even after a short write. Its result counts
    // too, since buffered data may fail to reach the disk only then.
    return std::fclose(f) == 0 && ok;
}

}  // namespace alder
