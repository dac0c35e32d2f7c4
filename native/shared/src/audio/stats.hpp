// Mixer counters and the optional capture of the mixed output.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace alder {

inline constexpr size_t kCaptureCapacity = 5292000;  // 60 s of stereo at 44100 Hz

struct AudioCapture {
    std::mutex mutex;  // the output thread only ever try-locks it
    std::vector<float> samples;
};

struct AudioStats {
    std::unique_ptr<AudioCapture> capture;
    std::atomic<uint64_t> blocks{0};
    std::atomic<uint64_t> late{0};
    std::atomic<uint64_t> max_mix_us{0};
    std::atomic<uint64_t> clipped{0};
    std::atomic<uint64_t> underruns{0};
};

std::shared_ptr<AudioStats> audio_stats_new(bool with_capture);

// Output thread: appends a whole block or nothing; never waits, never grows the buffer.
void audio_capture_append(AudioStats& stats, const float* samples, size_t n);
void audio_stats_raise_max(AudioStats& stats, uint64_t us);

std::vector<uint8_t> capture_to_le_bytes(const std::vector<float>& samples);

// One round of the statistics thread after its sleep: takes and resets the counters, returns the
// line it printed, and flushes the capture when ALDER_AUDIO_DUMP is present.
std::string audio_stats_round(AudioStats& stats);

[[noreturn]] void run_audio_stats(std::shared_ptr<AudioStats> stats);

// Starts the detached "alder-audio-stats" thread; a failed spawn is ignored.
void start_audio_stats_thread(std::shared_ptr<AudioStats> stats);

}  // namespace alder
