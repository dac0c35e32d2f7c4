/*
 * Collects mixer counters and, on request, the mixed samples, and reports them from a background
 * thread. The output thread adds to both without waiting; every five seconds a round takes the
 * counters, prints them and appends the captured samples to the dump file. The capture changes
 * hands by swapping buffers under its mutex, so file writing happens outside the lock.
 */
#include "engine/audio/stats.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <chrono>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/os/os.hpp"

namespace alder {

std::shared_ptr<AudioStats> audio_stats_new(bool with_capture) {
    auto stats = std::make_shared<AudioStats>();
    if (with_capture) {
        stats->capture = std::make_unique<AudioCapture>();
        // The whole capacity is reserved up front so that appending on the output thread does not
        // allocate.
        stats->capture->samples.reserve(kCaptureCapacity);
    }
    return stats;
}

void audio_capture_append(AudioStats& stats, const float* samples, size_t n) {
    AudioCapture* cap = stats.capture.get();
    if (!cap) return;
    std::unique_lock lock(cap->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // The second test keeps insert within the reserved memory. Five seconds of stereo at 44100 Hz
    // are 441000 samples, a twelfth of the limit, so blocks are dropped for space only after many
    // rounds without a flush.
    if (cap->samples.size() + n > kCaptureCapacity || cap->samples.size() + n > cap->samples.capacity()) {
        return;
    }
    cap->samples.insert(cap->samples.end(), samples, samples + n);
}

void audio_stats_raise_max(AudioStats& stats, uint64_t us) {
    uint64_t seen = stats.max_mix_us.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once our value is stored or a value at
    // least as large is there. With 700 stored, 900 replaces it and 500 does nothing.
    while (us > seen && !stats.max_mix_us.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {}
}

std::vector<uint8_t> capture_to_le_bytes(const std::vector<float>& samples) {
    std::vector<uint8_t> out(samples.size() * 4);
    for (size_t i = 0; i < samples.size(); ++i) {
        uint32_t bits;
        std::memcpy(&bits, &samples[i], 4);
        // Shifting puts the low byte first on any host: 1.0f, bits 0x3F800000, becomes 00 00 80
        // 3F.
        out[4 * i] = uint8_t(bits);
        out[4 * i + 1] = uint8_t(bits >> 8);
        out[4 * i + 2] = uint8_t(bits >> 16);
        out[4 * i + 3] = uint8_t(bits >> 24);
    }
    return out;
}

namespace {

void flush_capture(AudioCapture& cap, const std::string& path) {
    std::vector<float> fresh;
    // Reserved before locking: after the swap this becomes the live buffer, and with less capacity
    // the append would refuse its blocks.
    fresh.reserve(kCaptureCapacity);
    {
        std::lock_guard lock(cap.mutex);
        cap.samples.swap(fresh);
    }
    const std::vector<float>& taken = fresh;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // The samples have already been taken, so a failed open drops this round's capture.
    if (fd < 0) return;
    const std::vector<uint8_t> bytes = capture_to_le_bytes(taken);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A short write continues from where it ended; an interrupted one is retried.
        done += size_t(n);
    }
    ::close(fd);
}

}  // namespace

std::string audio_stats_round(AudioStats& stats) {
    // Each exchange reads and clears in one step, so a count added meanwhile falls into the next
    // round. The five values are not one joint snapshot.
    const uint64_t blocks = stats.blocks.exchange(0);
    const uint64_t late = stats.late.exchange(0);
    const uint64_t max_us = stats.max_mix_us.exchange(0);
    const uint64_t clipped = stats.clipped.exchange(0);
    const uint64_t underruns = stats.underruns.exchange(0);
    // Five 20-digit numbers and the 58 characters of text need 159 bytes with the terminator, so
    // the line fits.
    char line[192];
    std::snprintf(line, sizeof line, "alder audio: blocks=%llu late=%llu max_mix_us=%llu clipped=%llu underruns=%llu",
                  (unsigned long long)blocks, (unsigned long long)late, (unsigned long long)max_us,
                  (unsigned long long)clipped, (unsigned long long)underruns);
    std::fprintf(stderr, "%s\n", line);
    if (stats.capture) {
        if (auto path = os::env_raw("ALDER_AUDIO_DUMP")) flush_capture(*stats.capture, *path);
    }
    return line;
}

// Never returns; its own reference keeps the counters alive after other holders let go.
void run_audio_stats(std::shared_ptr<AudioStats> stats) {
    os::set_thread_name("alder-audio-stats");
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        audio_stats_round(*stats);
    }
}

void start_audio_stats_thread(std::shared_ptr<AudioStats> stats) {
    try {
        std::thread(run_audio_stats, std::move(stats)).detach();
    } catch (const std::system_error&) {
        // no thread, no message
    }
}

}  // namespace alder
