/*
 * Stands in for a device by keeping a frame count instead of sound: release_buffer adds to it,
 * current_padding takes off what the elapsed time would have played, and the sample bytes are
 * never read.
 */
#include <chrono>

#include "platform/audio_endpoint/audio_endpoint.hpp"

namespace alder::audio_endpoint {

namespace {

// Plays nothing, but drains its buffer at the mix rate so the mixer keeps running on time.
class NullEndpoint : public Endpoint {
public:
    // The buffer holds 20 ms, 960 frames at 48000 Hz, and at least one frame.
    explicit NullEndpoint(MixFormat f) : format_(f), frames_(std::max<uint32_t>(f.sample_rate / 50, 1)) {}

    MixFormat mix_format() override { return format_; }
    uint16_t bits_per_sample() override { return format_.bits_per_sample; }
    uint32_t buffer_frames() override { return frames_; }
    bool start() override {
        last_ = Clock::now();
        return true;
    }
    bool current_padding(uint32_t* frames) override {
        const auto now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - last_).count();
        const double played = seconds * format_.sample_rate;
        // last_ moves only once a whole frame has played, so quick polls add up their time instead
        // of losing it. At 48000 Hz, 10 ms takes 960 queued frames down to 480.
        if (played >= 1.0) {
            const double left = double(queued_) - played;
            queued_ = left > 0.0 ? uint32_t(left) : 0;
            last_ = now;
        }
        *frames = queued_;
        return true;
    }
    uint8_t* get_buffer(uint32_t frames) override {
        buffer_.resize(size_t(frames) * format_.channels * 4);
        return buffer_.data();
    }
    void release_buffer(uint32_t frames) override { queued_ = std::min(frames_, queued_ + frames); }
    void stop() override {}

private:
    using Clock = std::chrono::steady_clock;
    MixFormat format_;
    uint32_t frames_;
    uint32_t queued_ = 0;
    Clock::time_point last_ = Clock::now();
    std::vector<uint8_t> buffer_;
};

}  // namespace

std::unique_ptr<Endpoint> make_null_endpoint(MixFormat format) { return std::make_unique<NullEndpoint>(format); }

}  // namespace alder::audio_endpoint
