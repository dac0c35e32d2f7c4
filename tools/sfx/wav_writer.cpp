/*
 * Builds a 16-bit PCM WAV image in memory and converts float samples to the integers it takes. The
 * byte helpers append low byte first by shifting, so the output is little-endian on any host.
 */
#include "wav_writer.hpp"

#include <cmath>
#include <cstring>

namespace alder::tools {

namespace {
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void tag(std::vector<uint8_t>& b, const char* t) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(t[i]));
}
}  // namespace

std::vector<uint8_t> wav_pcm16(const std::vector<int16_t>& samples, uint32_t rate, uint16_t channels) {
    const uint32_t data_bytes = uint32_t(samples.size() * 2);
    std::vector<uint8_t> b;
    b.reserve(44 + data_bytes);
    tag(b, "RIFF");
    // The RIFF size leaves out its own 8-byte tag and length: 44 - 8 = 36 header bytes plus the
    // samples.
    put32(b, 36 + data_bytes);
    tag(b, "WAVE");
    tag(b, "fmt ");
    put32(b, 16);
    put16(b, 1);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * channels * 2);
    put16(b, uint16_t(channels * 2));
    put16(b, 16);
    tag(b, "data");
    put32(b, data_bytes);
    for (int16_t s : samples) put16(b, uint16_t(s));
    return b;
}

std::vector<int16_t> to_pcm16(const std::vector<float>& samples) {
    std::vector<int16_t> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        float v = samples[i];
        // NaN fails self-comparison and becomes silence; the clamp below would turn it into
        // full-scale 1.0.
        if (!(v == v)) v = 0.0f;
        v = std::fmax(-1.0f, std::fmin(1.0f, v));
        out[i] = int16_t(std::lrint(v * 32767.0f));
    }
    return out;
}

}  // namespace alder::tools
