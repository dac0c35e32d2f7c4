// Sound file decoding: WAV (ours), Ogg Vorbis, MP3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/audio/sound_data.hpp"

namespace alder {

using ByteSpan = std::span<const uint8_t>;

// Chooses the decoder by the lower-cased extension, then tries WAV, Ogg Vorbis, MP3 in turn.
std::optional<SoundData> decode_sound_file(std::string_view path, ByteSpan bytes);

std::optional<SoundData> decode_wav(ByteSpan bytes);
std::optional<SoundData> decode_ogg_vorbis(ByteSpan bytes);
std::optional<SoundData> decode_mp3(ByteSpan bytes);

std::vector<float> pcm8_to_f32(ByteSpan bytes);
std::vector<float> pcm16_to_f32(ByteSpan bytes);  // a last odd byte is ignored

// True when the (lower-cased) path ends in the 4-byte extension.
bool ends_with_ext(std::string_view lowered, std::string_view ext);

// Incremental Ogg Vorbis reader over bytes in memory (the bytes must outlive it).
class OggReader {
public:
    OggReader();
    ~OggReader();
    OggReader(const OggReader&) = delete;
    OggReader& operator=(const OggReader&) = delete;

    // Reads the three headers; false on bad headers.
    bool open(ByteSpan bytes);
    uint32_t sample_rate() const { return rate_; }
    uint16_t channels() const { return channels_; }
    // Decodes up to max interleaved s16 samples: > 0 samples, 0 at the end, < 0 on a bad packet.
    long read(int16_t* out, size_t max);

private:
    struct Impl;
    Impl* impl_ = nullptr;
    uint32_t rate_ = 0;
    uint16_t channels_ = 0;
};

// Incremental MP3 frame decoder over bytes in memory.
class Mp3Reader {
public:
    Mp3Reader();
    ~Mp3Reader();
    Mp3Reader(const Mp3Reader&) = delete;
    Mp3Reader& operator=(const Mp3Reader&) = delete;

    bool open(ByteSpan bytes);
    // Next frame that yields samples: interleaved s16, its channel count and rate. False at the end
    // of the input or on a decoder error.
    bool next_frame(const int16_t** samples, size_t* count, uint16_t* channels, uint32_t* rate);

private:
    void* handle_ = nullptr;
    uint16_t channels_ = 0;
    uint32_t rate_ = 0;
};

}  // namespace alder
