// Sound files made by the tests themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/audio/sound_data.hpp"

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

// Size of the file now (0 when it does not exist yet).
size_t file_size(const std::string& path);
// Waits until SDL's disk driver file, which held `start` bytes when a sound of `frames` frames at
// `rate` Hz was played, also holds that sound and half a second after it (48 kHz stereo f32).
// False only after a long limit (60 s), so the pass does not depend on the machine's speed.
bool wait_for_disk_audio(const std::string& path, size_t start, size_t frames, uint32_t rate);

}  // namespace alder::test
