// Little-endian byte writers for uniform and storage blocks built on the CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace alder::uniform_bytes {

// Copies floats, 32-bit unsigned integers and raw bytes into a block with memcpy, so the
// destination address needs no alignment. Offsets count bytes, and values land in the host's byte
// order. There is no bounds check and the vector forms don't grow the vector, so the caller must
// size the block first.
inline void put(uint8_t* at, const void* v, size_t n) { std::memcpy(at, v, n); }
inline void put(std::vector<uint8_t>& b, size_t at, const void* v, size_t n) { std::memcpy(b.data() + at, v, n); }
// Consecutive f32 values from `offset`.
inline void put(uint8_t* b, size_t offset, std::initializer_list<float> values) {
    for (const float v : values) {
        // Three values put at offset 16 fill bytes 16 to 27.
        std::memcpy(b + offset, &v, 4);
        offset += 4;
    }
}

inline void put_f32(uint8_t* at, float v) { std::memcpy(at, &v, 4); }
inline void put_u32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
inline void put_f32(std::vector<uint8_t>& b, size_t at, float v) { std::memcpy(b.data() + at, &v, 4); }
inline void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

inline void put4f(uint8_t* at, float a, float b, float c, float d) {
    const float v[4] = {a, b, c, d};
    std::memcpy(at, v, 16);
}
inline void put4u(uint8_t* at, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    const uint32_t v[4] = {a, b, c, d};
    std::memcpy(at, v, 16);
}

}  // namespace alder::uniform_bytes
