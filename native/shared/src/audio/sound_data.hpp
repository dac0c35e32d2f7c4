// Decoded sound: interleaved f32 samples with their rate and channel count.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace alder {

struct SoundData {
    std::vector<float> samples;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};

// Immutable once built; shared by the tables, queued commands and voices.
using SharedSound = std::shared_ptr<const SoundData>;

}  // namespace alder
