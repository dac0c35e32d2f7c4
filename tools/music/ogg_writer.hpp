// Ogg Vorbis encoding of float samples (variable bit rate).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace alder::tools {

// interleaved: frames x channels floats in -1..1. Empty result when the encoder refuses the setup.
std::vector<uint8_t> encode_ogg_vorbis(const float* interleaved, size_t frames, uint16_t channels, uint32_t rate,
                                       float quality);

}  // namespace alder::tools
