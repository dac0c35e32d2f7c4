/*
 * Plays one sound effect through the engine's public calls and checks that it reaches the audio
 * device at the right loudness. The order matters: the environment is set before the window and
 * engine open, assets are loaded next, and audio starts before the sound is played. SDL's disk
 * driver stands in for the device, so the test can read the mixed output back as raw floats. The
 * peak of that output is then compared with the peak of the same file decoded directly.
 */
#include <alder/natives.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "engine/audio/decode.hpp"
#include "engine/audio/state_data.hpp"
#include "engine/engine/engine_state.hpp"
#include "fixtures.hpp"
#include "engine/core/string_header.hpp"
#include "platform/window/window.hpp"

namespace alder {
namespace {

// Owns a string header for the length of one call: a temporary Text lives until the end of the
// full expression, so its h stays valid while the native runs.
struct Text {
    StringHeader* h;
    explicit Text(std::string_view s) : h(string_header_new(s)) {}
    ~Text() { string_header_free(h); }
};

std::vector<uint8_t> read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The game's path: open the engine, load its sounds and music, start audio, play the jump, close.
// SDL's disk driver writes what reaches the device.
TEST(AudioNatives, JumpSoundThroughTheNativesReachesTheDevice) {
    EXPECT_EQ(alder_load_sound(Text("assets/sounds/no_such.wav").h), 0.0);  // no engine needed
    const std::string out = test::temp_path("natives_disk.raw");
    // A file left by an earlier run would count towards the sizes measured below.
    std::remove(out.c_str());
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
    setenv("ALDER_WGPU_BACKEND", "vulkan", 1);
    window::use_headless(true);
    alder_init_window(800, 600, Text("audio").h, 0);
    ASSERT_NE(engine_if_exists(), nullptr);

    const double jump = alder_load_sound(Text("assets/sounds/jump.wav").h);
    ASSERT_NE(jump, 0.0);
    const double menu = alder_load_music(Text("assets/sounds/music_menu.ogg").h);
    ASSERT_NE(menu, 0.0);
    EXPECT_EQ(audio_lookup_music(*engine().audio.data, menu)->kind, 1);
    EXPECT_EQ(alder_load_music(Text("assets/sounds/no_such.ogg").h), 0.0);
    alder_set_music_volume(menu, std::nan(""));
    EXPECT_EQ(alder_update_music_stream(menu), 0.0);

    const std::string wav = std::string(ALDER_TEST_ASSET_DIR) + "/sounds/jump.wav";
    const std::vector<uint8_t> wav_bytes = read_all(wav);
    std::optional<SoundData> ref = decode_sound_file(wav, wav_bytes);
    ASSERT_TRUE(ref);
    alder_init_audio();
    alder_init_audio();
    // As in the game, a frame is drawn (and the controllers polled) while the output thread starts.
    alder_begin_drawing();
    alder_end_drawing();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Measured just before the play, so the wait counts new bytes and not the silence already
    // written.
    const size_t start = test::file_size(out);
    EXPECT_EQ(alder_play_sound(jump), 1.0);
    EXPECT_TRUE(test::wait_for_disk_audio(out, start, ref->samples.size() / ref->channels, ref->sample_rate));
    alder_close_audio();

    const std::vector<uint8_t> raw = read_all(out);
    std::remove(out.c_str());
    std::vector<float> f(raw.size() / 4);
    std::memcpy(f.data(), raw.data(), f.size() * 4);
    float peak = 0;
    for (float v : f) peak = std::fmax(peak, std::fabs(v));
    float ref_peak = 0;
    for (float v : ref->samples) ref_peak = std::fmax(ref_peak, std::fabs(v));
    // 24000 floats are 12000 stereo frames, a quarter of a second at 48 kHz.
    EXPECT_GT(f.size(), 48000u / 2);
    // The music is loaded but not played, so the jump alone sets the peak.
    EXPECT_NEAR(peak, ref_peak, 0.05);
}

}  // namespace
}  // namespace alder
