// The default render endpoint, shaped like a shared-mode render client: the device has its own
// mix format and a buffer of B frames; padding is the number of frames still queued.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace alder::audio_endpoint {

struct MixFormat {
    uint16_t channels = 2;
    uint32_t sample_rate = 48000;
    uint16_t bits_per_sample = 32;  // 32 = float, 16 = signed integer
};

class Endpoint {
public:
    virtual ~Endpoint() = default;
    virtual MixFormat mix_format() = 0;
    // Read again at every poll.
    virtual uint16_t bits_per_sample() = 0;
    virtual uint32_t buffer_frames() = 0;
    virtual bool start() = 0;
    // Frames still queued; false on failure.
    virtual bool current_padding(uint32_t* frames) = 0;
    // Room for `frames` frames in the mix format, or null on failure.
    virtual uint8_t* get_buffer(uint32_t frames) = 0;
    virtual void release_buffer(uint32_t frames) = 0;
    virtual void stop() = 0;
};

// The system's default device through SDL2 audio in queue mode; a null endpoint (which plays
// nothing, in real time) when no device opens. Never returns null.
std::unique_ptr<Endpoint> open_default_endpoint();

// Frees what the audio library keeps for the calling thread. A thread the library did not start
// calls it last, after its endpoint is gone.
void release_thread_state();

// Consumes frames at the real-time rate and discards them.
std::unique_ptr<Endpoint> make_null_endpoint(MixFormat format);

// Endpoint for tests: scripted padding per poll, everything written kept.
class FakeEndpoint : public Endpoint {
public:
    FakeEndpoint(MixFormat format, uint32_t buffer_frames);

    MixFormat mix_format() override { return format; }
    uint16_t bits_per_sample() override { return format.bits_per_sample; }
    uint32_t buffer_frames() override { return frames_; }
    bool start() override;
    bool current_padding(uint32_t* frames) override;
    uint8_t* get_buffer(uint32_t frames) override;
    void release_buffer(uint32_t frames) override;
    void stop() override { ++stops; }

    MixFormat format;
    std::vector<uint32_t> padding_script;  // one value per poll; then `padding_after`
    uint32_t padding_after = 0;
    std::vector<uint32_t> requested;  // frame counts asked of get_buffer
    std::vector<uint8_t> written;     // released bytes, in order
    uint32_t polls = 0;
    uint32_t starts = 0;
    uint32_t stops = 0;
    // Called after each release (or full poll) with the poll count; tests stop the loop here.
    void (*on_poll)(FakeEndpoint&) = nullptr;

private:
    uint32_t frames_;
    std::vector<uint8_t> buffer_;
    uint32_t pending_ = 0;
};

}  // namespace alder::audio_endpoint
