// A KTX2 file of BC7 blocks, each level one solid colour, for texture-streaming tests and the demo.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace alder {

using Rgb8 = std::array<uint8_t, 3>;

// One mode-6 BC7 block of a single opaque colour (each channel's lowest bit set).
std::array<uint8_t, 16> bc7_solid_block(Rgb8 colour);

// A square size x size texture with `levels` levels; level i has colours[i], or the last colour past the list.
std::vector<uint8_t> ktx2_bc7_solid(uint32_t size, uint32_t levels, const std::vector<Rgb8>& colours);

// 512 x 512 with 10 levels: levels 0 to 3 red, 4 and above blue.
std::vector<uint8_t> stream_fixture_bytes();

// Writes the bytes to the path; false on failure.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace alder
