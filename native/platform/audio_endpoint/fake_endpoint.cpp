/*
 * Stands in for a sound device: polls take their padding from a script, and get_buffer and
 * release_buffer form a pair that keeps what the caller wrote.
 */
#include "platform/audio_endpoint/audio_endpoint.hpp"

namespace alder::audio_endpoint {

FakeEndpoint::FakeEndpoint(MixFormat f, uint32_t buffer_frames) : format(f), frames_(buffer_frames) {}

bool FakeEndpoint::start() {
    ++starts;
    return true;
}

bool FakeEndpoint::current_padding(uint32_t* frames) {
    const uint32_t poll = polls++;
    *frames = poll < padding_script.size() ? padding_script[poll] : padding_after;
    if (*frames == frames_ && on_poll) on_poll(*this);
    return true;
}

uint8_t* FakeEndpoint::get_buffer(uint32_t frames) {
    requested.push_back(frames);
    // Filled with 0xAB, so bytes the caller skips show up in `written`.
    buffer_.assign(size_t(frames) * format.channels * (format.bits_per_sample / 8 + 4), 0xAB);
    pending_ = frames;
    return buffer_.data();
}

void FakeEndpoint::release_buffer(uint32_t frames) {
    const size_t bytes = size_t(frames) * format.channels * (format.bits_per_sample / 8);
    // A release whose count differs from the last request adds nothing.
    if (frames == pending_) written.insert(written.end(), buffer_.begin(), buffer_.begin() + bytes);
    pending_ = 0;
    if (on_poll) on_poll(*this);
}

}  // namespace alder::audio_endpoint
