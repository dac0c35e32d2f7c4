#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "engine/audio/decode.hpp"
#include "engine/audio/output.hpp"
#include "engine/audio/state.hpp"
#include "fixtures.hpp"

namespace alder {
namespace {

std::vector<uint8_t> read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The game's jump sound through the output thread and SDL's disk driver: the written file holds
// it at the level of the WAV file (the mixer plays it at unit gain on both channels).
TEST(AudioDisk, JumpSoundReachesTheDeviceAtItsLevel) {
    const std::string wav_path = std::string(ALDER_TEST_ASSET_DIR) + "/sounds/jump.wav";
    const std::vector<uint8_t> wav = read_all(wav_path);
    std::optional<SoundData> jump = decode_sound_file(wav_path, wav);
    ASSERT_TRUE(jump) << wav_path;
    float wav_peak = 0;
    for (float v : jump->samples) wav_peak = std::fmax(wav_peak, std::fabs(v));
    const double wav_rms = test::rms(jump->samples.data(), jump->samples.size());

    const std::string out = test::temp_path("disk.raw");
    std::remove(out.c_str());
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
    AudioState audio = audio_state_new();
    const size_t jump_frames = jump->samples.size() / jump->channels;
    const uint32_t jump_rate = jump->sample_rate;
    const double h = audio_register_sound(audio, std::move(*jump));
    audio_output_start(audio);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t start = test::file_size(out);
    EXPECT_EQ(audio_play_sound(audio, h), 1.0);
    EXPECT_TRUE(test::wait_for_disk_audio(out, start, jump_frames, jump_rate));
    EXPECT_TRUE(audio_output_stop());
    setenv("SDL_AUDIODRIVER", "dummy", 1);

    const std::vector<uint8_t> raw = read_all(out);
    std::remove(out.c_str());
    ASSERT_GT(raw.size(), 48000u * 8 / 4);  // at least a quarter second of stereo f32
    std::vector<float> f(raw.size() / 4);
    std::memcpy(f.data(), raw.data(), f.size() * 4);
    float peak = 0;
    size_t first = f.size(), last = 0;
    for (size_t i = 0; i < f.size(); i += 2) {
        EXPECT_EQ(f[i], f[i + 1]) << "centred: both channels alike";
        if (std::fabs(f[i]) > 0.001f) {
            first = std::min(first, i);
            last = i;
        }
        peak = std::fmax(peak, std::fabs(f[i]));
    }
    ASSERT_LT(first, last);
    EXPECT_NEAR(peak, wav_peak, 0.05);
    // RMS over the sound's own duration at the device rate (48 kHz unless the driver says else).
    const double rms = test::rms(f.data() + first, last - first, 2);
    EXPECT_NEAR(rms, wav_rms, wav_rms * 0.15);
}

}  // namespace
}  // namespace alder
