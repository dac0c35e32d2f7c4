/*
 * Checks sound decoding on files built in memory. Hand-laid RIFF chunks pin down exact samples and
 * the WAV layouts that must be readable, while the encoders in the fixtures supply whole files for
 * round trips. Lossy formats are compared by level, length and format rather than sample by
 * sample. The last test gives damaged files to both the sound decoder and the music loader.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/audio/decode.hpp"
#include "engine/audio/state.hpp"
#include "engine/audio/state_data.hpp"
#include "fixtures.hpp"

namespace alder {
namespace {

using Bytes = std::vector<uint8_t>;

// Overwrites four bytes in place, low byte first; b must already reach at + 4.
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
// Takes exactly four characters of id, hence the trailing space in "fmt ". The size field leaves
// out the pad byte: a 3-byte body with pad stores size 3 but takes up 4 bytes.
void append(Bytes& b, const char* id, const Bytes& body, bool pad) {
    b.insert(b.end(), id, id + 4);
    const uint32_t n = uint32_t(body.size());
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(n >> (8 * i)));
    b.insert(b.end(), body.begin(), body.end());
    if (pad && (n & 1)) b.push_back(0);
}
// Fills the 16 format bytes and appends extra zero bytes. Two channels of 16 bits at 22050 give
// 88200 bytes a second and 4 bytes a frame. Channels, frame size and bits are written as one byte,
// so they must stay below 256.
Bytes fmt_body(uint16_t tag, uint16_t ch, uint32_t rate, uint16_t bits, size_t extra) {
    Bytes f(16 + extra, 0);
    f[0] = uint8_t(tag);
    f[1] = uint8_t(tag >> 8);
    f[2] = uint8_t(ch);
    put32(f, 4, rate);
    put32(f, 8, rate * ch * bits / 8);
    f[12] = uint8_t(ch * bits / 8);
    f[14] = uint8_t(bits);
    return f;
}
// RIFF file from chunks already laid out.
Bytes riff(const Bytes& chunks) {
    Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    b.insert(b.end(), chunks.begin(), chunks.end());
    // The RIFF size leaves out the first 8 bytes, the tag and the size field itself.
    put32(b, 4, uint32_t(b.size() - 8));
    return b;
}
Bytes pcm16_bytes(std::initializer_list<int16_t> v) {
    Bytes b;
    for (int16_t s : v) {
        b.push_back(uint8_t(s));
        b.push_back(uint8_t(uint16_t(s) >> 8));
    }
    return b;
}

TEST(AudioDecode, PcmConversions) {
    const Bytes b8 = {0, 128, 255};
    // 8-bit WAV samples are unsigned around 128, so 255 becomes 127 / 128.
    EXPECT_EQ(pcm8_to_f32(b8), (std::vector<float>{-1.0f, 0.0f, 0.9921875f}));
    const Bytes b16 = pcm16_bytes({-32768, 32767, 0});
    // Five bytes hold two samples and half of a third, which must be dropped.
    std::vector<float> f = pcm16_to_f32(ByteSpan(b16).first(5));
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], -1.0f);
    EXPECT_EQ(f[1], 0.999969482421875f);
}

TEST(AudioDecode, CanonicalWavReadsAtFixedOffsets) {
    Bytes chunks;
    append(chunks, "fmt ", fmt_body(1, 2, 22050, 16, 0), false);
    // Three samples do not fill whole stereo frames, yet the decoder is expected to return all
    // three.
    append(chunks, "data", pcm16_bytes({1000, -1000, 16384}), false);
    std::optional<SoundData> s = decode_wav(riff(chunks));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->channels, 2);
    EXPECT_EQ(s->sample_rate, 22050u);
    EXPECT_EQ(s->samples, (std::vector<float>{1000 / 32768.0f, -1000 / 32768.0f, 0.5f}));
}

// Layouts the fixed offsets cannot read; the chunk walk finds format and data.
TEST(AudioDecode, WavLayoutsReadByChunkWalk) {
    const Bytes data = pcm16_bytes({8192, -8192, 4096});
    struct Case {
        const char* name;
        Bytes file;
    };
    std::vector<Case> cases;
    {
        Bytes c;
        append(c, "fmt ", fmt_body(1, 1, 8000, 16, 2), false);  // 18-byte fmt chunk
        append(c, "data", data, false);
        cases.push_back({"fmt18", riff(c)});
    }
    {
        Bytes ext = fmt_body(0xFFFE, 1, 8000, 16, 24);
        // An extensible format chunk is 40 bytes: byte 16 holds the size of the extension, 22, and
        // the sub-format starts at byte 24.
        ext[16] = 22;
        ext[24] = 1;  // sub-format PCM
        Bytes c;
        append(c, "fmt ", ext, false);
        append(c, "data", data, false);
        cases.push_back({"extensible", riff(c)});
    }
    {
        Bytes c;
        // The walk must step over 3 + 1 bytes here; without the pad it would land one byte off and
        // miss the format chunk.
        append(c, "JUNK", Bytes(3, 0x7F), true);  // odd size with its pad byte
        append(c, "fmt ", fmt_body(1, 1, 8000, 16, 0), false);
        append(c, "data", data, false);
        cases.push_back({"pad byte before fmt", riff(c)});
    }
    {
        Bytes c;
        append(c, "fmt ", fmt_body(1, 1, 8000, 16, 0), false);
        append(c, "LIST", Bytes(5, 'x'), true);
        append(c, "fact", Bytes(4, 0), false);
        append(c, "data", data, false);
        cases.push_back({"odd LIST with pad then fact", riff(c)});
    }
    // The layouts carry the same three samples, so one set of expectations serves them: 8192 /
    // 32768 is 0.25.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<SoundData> s = decode_wav(c.file);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->channels, 1);
        EXPECT_EQ(s->sample_rate, 8000u);
        EXPECT_EQ(s->samples, (std::vector<float>{0.25f, -0.25f, 0.125f}));
    }
}

TEST(AudioDecode, WavEdgeCases) {
    Bytes c;
    append(c, "fmt ", fmt_body(1, 1, 8000, 16, 0), false);
    append(c, "data", {}, false);
    Bytes empty44 = riff(c);
    // 12 bytes of RIFF header, 8 + 16 of format chunk and 8 of data header.
    ASSERT_EQ(empty44.size(), 44u);
    EXPECT_FALSE(decode_wav(empty44));  // header never reaches its own data chunk
    // One byte beyond the header is enough for the file to be accepted. The data size is still 0,
    // so no samples come out.
    Bytes plus1 = empty44;
    plus1.push_back(0);
    std::optional<SoundData> s = decode_wav(plus1);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->samples.empty());

    // A data size running past the end is cut; 5 bytes of 16-bit give 2 samples.
    Bytes over = riff(c);
    over.insert(over.end(), {1, 0, 2, 0, 3});
    // Offset 40 is the data size field in this 44-byte layout; it now claims 1000 bytes where 5
    // follow.
    put32(over, 40, 1000);
    ASSERT_TRUE(decode_wav(over));
    EXPECT_EQ(decode_wav(over)->samples.size(), 2u);

    // 24-bit samples are refused even though the file is well formed.
    Bytes c24;
    append(c24, "fmt ", fmt_body(1, 1, 8000, 24, 0), false);
    append(c24, "data", Bytes(6, 0), false);
    EXPECT_FALSE(decode_wav(riff(c24)));
}

TEST(AudioDecode, OggAndMp3RoundTrip) {
    const std::vector<float> tone = test::sine(440, 44100, 2, 44100 / 2, 0.5f);
    std::optional<SoundData> o = decode_ogg_vorbis(test::ogg(tone, 44100, 2));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->channels, 2);
    EXPECT_EQ(o->sample_rate, 44100u);
    EXPECT_EQ(o->samples.size(), tone.size());
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354.
    EXPECT_NEAR(test::rms(o->samples.data(), o->samples.size()), 0.5 / std::sqrt(2.0), 0.02);

    const std::vector<float> mono = test::sine(440, 44100, 1, 44100 / 2, 0.5f);
    std::optional<SoundData> m = decode_mp3(test::mp3(mono, 44100, 1));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->channels, 1);
    EXPECT_EQ(m->sample_rate, 44100u);
    // Without an encoder tag the decoder keeps the encoder's delay and padding (under 3 frames).
    EXPECT_GE(m->samples.size(), mono.size());
    EXPECT_LT(m->samples.size(), mono.size() + 3 * 1152);
    // Starts 4000 samples in, past the encoder's delay, whose near silence would pull the level
    // down.
    EXPECT_NEAR(test::rms(m->samples.data() + 4000, 10000), 0.5 / std::sqrt(2.0), 0.02);
}

TEST(AudioDecode, ExtensionChoiceAndFallback) {
    const std::vector<float> tone = test::sine(300, 22050, 1, 2205, 0.25f);
    const Bytes wav = test::wav16(tone, 22050, 1);
    const Bytes mp3 = test::mp3(tone, 22050, 1);
    const Bytes ogg = test::ogg(tone, 22050, 1);
    EXPECT_TRUE(decode_sound_file("a/B.WAV", wav));
    EXPECT_TRUE(decode_sound_file("wav_named.ogg", wav));  // Ogg fails, WAV of the fallback order
    // A missing extension, a wrong one and an empty path must still end at the decoder that fits
    // the bytes.
    EXPECT_TRUE(decode_sound_file("noext", mp3));
    EXPECT_TRUE(decode_sound_file("x.mp3", ogg));
    EXPECT_TRUE(decode_sound_file("", ogg));
    EXPECT_EQ(decode_sound_file("noext", mp3)->sample_rate, 22050u);
}

// Files no decoder accepts load as handle 0, as sounds and as music.
TEST(AudioDecode, MalformedFilesLoadAsHandleZero) {
    const std::vector<float> tone = test::sine(440, 44100, 2, 4410, 0.5f);
    Bytes ogg = test::ogg(tone, 44100, 2);
    Bytes ogg_cut(ogg.begin(), ogg.begin() + 40);  // inside the first page
    Bytes ogg_bad_magic = ogg;
    ogg_bad_magic[0] = 'X';
    Bytes ogg_headers_only = test::ogg({}, 44100, 2);
    Bytes wav = test::wav16(tone, 44100, 2);
    Bytes wav_no_wave = wav;
    std::memcpy(wav_no_wave.data() + 8, "WAVX", 4);
    // One byte short of the 44-byte header.
    Bytes wav_short(wav.begin(), wav.begin() + 43);
    Bytes wav_float = wav;
    // In the 44-byte layout, byte 20 is the format tag and byte 34 the bits per sample, so the
    // file now claims 32-bit float.
    wav_float[20] = 3;
    wav_float[34] = 32;
    Bytes text(200, 'a');
    Bytes zeros(4096, 0);
    struct Case {
        const char* path;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"empty.wav", {}},
        {"empty.ogg", {}},
        {"empty.mp3", {}},
        {"cut.ogg", ogg_cut},
        {"magic.ogg", ogg_bad_magic},
        {"nowave.wav", wav_no_wave},
        {"short.wav", wav_short},
        {"float.wav", wav_float},
        {"text.txt", text},
        {"zeros.mp3", zeros},
        {"zeros", zeros},
    };
    // One state serves all the cases, so the slot check after the loop covers every rejected file.
    AudioState audio = audio_state_new();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(decode_sound_file(c.path, c.bytes));
        EXPECT_EQ(audio_load_music(audio, c.path, c.bytes), 0.0);
    }
    // A refused file must not leave a music slot behind.
    EXPECT_TRUE(audio.data->music.slots.empty());
    // Headers without audio: no sound, though as music the probe (headers only) accepts it.
    EXPECT_FALSE(decode_sound_file("headers_only.ogg", ogg_headers_only));
}

}  // namespace
}  // namespace alder
