/*
 * Plays sound by pushing it into an SDL2 device queue. open_default_endpoint asks for the system's
 * preferred rate and channels and hands the opened device to the endpoint, which then owns it.
 * Each round, the caller polls the queue, fills the staging buffer from get_buffer and queues it
 * with release_buffer. Nothing sounds until start, as SDL opens devices paused.
 */
#include <SDL.h>

#include "platform/audio_endpoint/audio_endpoint.hpp"

namespace alder::audio_endpoint {

namespace {

class SdlEndpoint : public Endpoint {
public:
    SdlEndpoint(SDL_AudioDeviceID dev, MixFormat f, uint32_t frames)
        : dev_(dev), format_(f), frames_(frames), frame_bytes_(uint32_t(f.channels) * (f.bits_per_sample / 8)) {}
    // The device closes before its subsystem reference is given back; this pairs with
    // SDL_InitSubSystem in open_default_endpoint.
    ~SdlEndpoint() override {
        SDL_CloseAudioDevice(dev_);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }

    MixFormat mix_format() override { return format_; }
    uint16_t bits_per_sample() override { return format_.bits_per_sample; }
    uint32_t buffer_frames() override { return frames_; }
    bool start() override {
        SDL_PauseAudioDevice(dev_, 0);
        return true;
    }
    bool current_padding(uint32_t* frames) override {
        // Bytes become whole frames, 8 bytes each for stereo float, capped at frames_ so that
        // frames_ minus padding cannot go below zero.
        const uint32_t queued = SDL_GetQueuedAudioSize(dev_) / frame_bytes_;
        *frames = std::min(queued, frames_);
        return true;
    }
    uint8_t* get_buffer(uint32_t frames) override {
        if (frames > frames_) return nullptr;
        staging_.resize(size_t(frames) * frame_bytes_);
        return staging_.data();
    }
    void release_buffer(uint32_t frames) override {
        // More frames than get_buffer last staged would read past its end.
        if (frames == 0 || size_t(frames) * frame_bytes_ > staging_.size()) return;
        SDL_QueueAudio(dev_, staging_.data(), frames * frame_bytes_);
    }
    void stop() override { SDL_PauseAudioDevice(dev_, 1); }

private:
    SDL_AudioDeviceID dev_;
    MixFormat format_;
    uint32_t frames_;
    uint32_t frame_bytes_;
    std::vector<uint8_t> staging_;
};

}  // namespace

void release_thread_state() { SDL_TLSCleanup(); }

std::unique_ptr<Endpoint> open_default_endpoint() {
    const MixFormat fallback{2, 48000, 32};
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return make_null_endpoint(fallback);
    SDL_AudioSpec want{};
    want.freq = 48000;
    want.channels = 2;
    SDL_AudioSpec preferred{};
    char* name = nullptr;
    if (SDL_GetDefaultAudioInfo(&name, &preferred, 0) == 0) {
        if (preferred.freq > 0) want.freq = preferred.freq;
        if (preferred.channels > 0 && preferred.channels <= 8) want.channels = preferred.channels;
        SDL_free(name);
    }
    // Format changes are not allowed in the open call, so SDL converts from float itself and the
    // 32 bits reported below stay true.
    want.format = AUDIO_F32SYS;
    want.samples = 512;
    want.callback = nullptr;  // queue mode
    SDL_AudioSpec have{};
    const SDL_AudioDeviceID dev = SDL_OpenAudioDevice(
        nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    if (dev == 0 || have.channels == 0 || have.freq <= 0) {
        if (dev != 0) SDL_CloseAudioDevice(dev);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return make_null_endpoint(fallback);
    }
    const MixFormat format{have.channels, uint32_t(have.freq), 32};
    // 20 ms, and never less than two device periods so the queue never runs dry between polls.
    const uint32_t frames = std::max<uint32_t>(format.sample_rate / 50, 2u * have.samples);
    return std::make_unique<SdlEndpoint>(dev, format, frames);
}

}  // namespace alder::audio_endpoint
