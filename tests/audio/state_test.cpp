/*
 * Checks the game-side audio calls: how handles are resolved, which commands they queue, and what
 * is stored in the sound and music tables. No mixer runs here; the tests pop the commands from the
 * ring themselves and inspect their fields. Loading is checked through the slot that a handle
 * leads to, and the hand-over of the render state through a second attempt to take it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "engine/audio/render.hpp"
#include "engine/audio/state.hpp"
#include "engine/audio/state_data.hpp"
#include "fixtures.hpp"

namespace alder {
namespace {

// Empties the ring in push order, so each call returns just the commands queued since the one
// before.
std::vector<AudioCommand> queued(AudioState& audio) {
    std::vector<AudioCommand> out;
    while (auto c = audio.data->commands->pop()) out.push_back(std::move(*c));
    return out;
}

TEST(AudioState, PlaySoundResolvesHandlesAndNumbersVoices) {
    AudioState audio = audio_state_new();
    const double h = audio_register_sound(audio, SoundData{{0.1f, 0.2f}, 44100, 1});
    EXPECT_EQ(h, 1.0);
    EXPECT_EQ(audio_play_sound(audio, h), 1.0);
    // Handle 1 is the sole live one. 4294967297 is 2^32 + 1, which would turn into 1 if cut to 32
    // bits.
    for (double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 2.0, 4294967297.0}) {
        EXPECT_EQ(audio_play_sound(audio, bad), 0.0) << bad;
    }
    // The refused plays used up no voice number, so this one gets 2.
    EXPECT_EQ(audio_play_sound(audio, 1.5), 2.0);  // truncated like 1.0
    EXPECT_EQ(audio_play_sound(audio, h), 3.0);
    std::vector<AudioCommand> cmds = queued(audio);
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[2].tag, AudioCommandTag::PlaySound);
    EXPECT_EQ(cmds[2].voice_id, 3u);
    EXPECT_EQ(cmds[2].gain, 1.0f);
    EXPECT_EQ(cmds[2].max_distance, 1000000000.0f);
    EXPECT_EQ(cmds[2].sound.get(), audio.data->sounds.slots[0].get());

    audio_play_sound_ex(audio, h, {}, 0, 1, 1, 1, std::nanf(""), 1, 0);
    // A NaN is stored as gain 0, so the voice is silent and does not spread NaN into the mix.
    EXPECT_EQ(queued(audio).at(0).gain, 0.0f);
}

TEST(AudioState, MusicStartPositionsAndCommands) {
    AudioState audio = audio_state_new();
    const std::vector<float> tone = test::sine(440, 44100, 2, 44100 * 2, 0.3f);
    const double m = audio_load_music(audio, "song.wav", test::wav16(tone, 44100, 2));
    ASSERT_NE(m, 0.0);
    MusicSlot& slot = audio.data->music.slots[0];
    EXPECT_EQ(slot.kind, 0);
    audio_play_music_at(audio, m, 1.5);
    audio_play_music_at(audio, m, -3.0);
    audio_play_music_at(audio, m, std::nan(""));
    std::vector<AudioCommand> cmds = queued(audio);
    ASSERT_EQ(cmds.size(), 3u);
    // Start counts interleaved samples: 1.5 s * 44100 * 2 channels = 132300. Negative and NaN
    // times start at the beginning.
    EXPECT_EQ(cmds[0].start, 132300u);
    EXPECT_EQ(cmds[1].start, 0u);
    EXPECT_EQ(cmds[2].start, 0u);
    EXPECT_EQ(cmds[0].tag, AudioCommandTag::PlayMusic);
    EXPECT_EQ(cmds[0].streamed, 0);
    // The play call sets this flag itself, since nothing has rendered yet; the stop below clears
    // it in the same way.
    EXPECT_TRUE(slot.playback->playing.load());

    audio_set_music_volume(audio, m, 2.5f);
    audio_stop_music(audio, m);
    EXPECT_FALSE(slot.playback->playing.load());
    audio_stop_music(audio, 77.0);  // not live: still queued
    audio_set_music_volume(audio, 77.0, 0.5f);
    audio_play_music(audio, m);
    audio_set_music_volume(audio, m, std::nanf(""));
    cmds = queued(audio);
    ASSERT_EQ(cmds.size(), 6u);
    EXPECT_EQ(cmds[0].tag, AudioCommandTag::SetMusicVolume);
    EXPECT_EQ(cmds[0].value, 2.5f);
    EXPECT_EQ(cmds[2].tag, AudioCommandTag::StopMusic);
    EXPECT_EQ(cmds[2].handle, 77.0);
    EXPECT_EQ(cmds[4].gain, 2.5f);  // stored unclamped and used by the next play
    // The NaN becomes 0 in the queued command as well as in the slot, so a later play would be
    // silent too.
    EXPECT_EQ(cmds[5].value, 0.0f);
    EXPECT_EQ(slot.volume, 0.0f);
}

TEST(AudioState, MusicKindFollowsTheLowerCasedEnding) {
    AudioState audio = audio_state_new();
    const std::vector<float> tone = test::sine(440, 22050, 1, 2205, 0.3f);
    struct Case {
        const char* path;
        std::vector<uint8_t> bytes;
        uint8_t kind;
    };
    // Kind 1 needs both a known ending and data of that format. WAV data named .ogg gives kind 0,
    // and so does Ogg data whose path is just "ogg", because the dot is missing.
    const Case cases[] = {{"A.OGG", test::ogg(tone, 22050, 1), 1},
                          {"b.mp3", test::mp3(tone, 22050, 1), 1},
                          {"wav_inside.ogg", test::wav16(tone, 22050, 1), 0},
                          {"ogg", test::ogg(tone, 22050, 1), 0},
                          {"c.wav", test::wav16(tone, 22050, 1), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const double h = audio_load_music(audio, c.path, c.bytes);
        MusicSlot* slot = audio_lookup_music(*audio.data, h);
        ASSERT_TRUE(slot);
        EXPECT_EQ(slot->kind, c.kind);
        if (c.kind == 1) {
            EXPECT_EQ(slot->sample_rate, 22050u);
            EXPECT_EQ(slot->channels, 1);
        }
    }
}

TEST(AudioState, RenderStateIsTakenOnceAndDumpMakesACapture) {
    AudioState audio = audio_state_new();
    EXPECT_FALSE(audio.data->stats->capture);
    std::unique_ptr<AudioRenderState> rs = audio_take_render_state(audio);
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->output_rate, 44100.0f);
    // Room for all 64 voices the mixer allows is reserved up front, so adding voices does not
    // reallocate.
    EXPECT_EQ(rs->voices.capacity(), 64u);
    EXPECT_FALSE(audio_take_render_state(audio));

    setenv("ALDER_AUDIO_DUMP", "", 1);
    AudioState dumping = audio_state_new();
    // The variable is read when the state is created; clearing it keeps states made by later tests
    // from capturing.
    unsetenv("ALDER_AUDIO_DUMP");
    ASSERT_TRUE(dumping.data->stats->capture);
    // The capture's space is reserved in advance as well, so storing up to kCaptureCapacity
    // samples needs no allocation.
    EXPECT_GE(dumping.data->stats->capture->samples.capacity(), kCaptureCapacity);
}

}  // namespace
}  // namespace alder
