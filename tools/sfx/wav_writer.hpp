// 16-bit PCM WAV files in the canonical 44-byte-header layout.
#pragma once

#include <cstdint>
#include <vector>

namespace alder::tools {

std::vector<uint8_t> wav_pcm16(const std::vector<int16_t>& samples, uint32_t rate, uint16_t channels);

// Float samples in -1..1, clamped and rounded to 16 bits.
std::vector<int16_t> to_pcm16(const std::vector<float>& samples);

}  // namespace alder::tools
