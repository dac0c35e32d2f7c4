// Sound files made by the tests themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/sound_data.hpp"

namespace alder::test {

// Interleaved sine, amplitude `amp`, `frames` frames per channel (all channels equal).
std::vector<float> sine(double hz, uint32_t rate, uint16_t channels, size_t frames, float amp);

std::vector<uint8_t> wav16(const std::vector<float>& samples, uint32_t rate, uint16_t channels);
std::vector<uint8_t> ogg(const std::vector<float>& samples, uint32_t rate, uint16_t channels);
std::vector<uint8_t> mp3(const std::vector<float>& samples, uint32_t rate, uint16_t channels);

// A shared sound built from the values given.
SharedSound sound_of(std::vector<float> samples, uint32_t rate, uint16_t channels);

double rms(const float* v, size_t n, size_t stride = 1);

std::string temp_path(const std::string& name);

}  // namespace alder::test
