// Compressed music: probing at load and one decode worker per play.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/audio/commands.hpp"

namespace alder {

inline constexpr size_t kMusicBlockSamples = 32768;

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

struct MusicProbe {
    bool present = false;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};

MusicProbe probe_compressed_music(bool is_mp3, const std::vector<uint8_t>& bytes);

// Starts a detached "alder-music-decode" worker and returns the channel to it.
MusicDecodeChannel spawn_music_decode_worker(bool is_mp3, SharedBytes bytes, bool loop, uint64_t start);

// The worker's body (the caller's thread runs it when called directly).
void run_music_decode_worker(bool is_mp3, SharedBytes bytes, bool loop, uint64_t start, MusicDecodeQueues channel);

// Waits for room while the stop flag is clear; false when the stop flag made it give up.
bool push_block_or_stop(const std::atomic<bool>& stop, BlockQueue& queue, BlockItem item);

}  // namespace alder
