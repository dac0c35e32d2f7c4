/*
 * Checks the mixer by queuing commands and rendering small blocks without a device. Each test
 * builds a Mixer, pushes commands into its ring, and calls render, which applies the queued
 * commands and then mixes one stereo block. The tests compare samples with values worked out by
 * hand and also look into the render state for voice positions, voice order and counters.
 * Rendering zero frames applies commands without advancing any voice.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/audio/render.hpp"
#include "fixtures.hpp"
#include "platform/os/os.hpp"

namespace alder {
namespace {

// Holds a render state and a reusable output block. No thread is involved, so a test may read or
// change rs between renders.
struct Mixer {
    AudioRenderState rs{std::make_shared<CommandRing>(kCommandRingSlots), audio_stats_new(false)};
    std::vector<float> out;

    // ASSERT returns from this helper only; the calling test goes on after a failed push.
    void push(AudioCommand c) { ASSERT_EQ(rs.commands->push(c), PushResult::Pushed); }
    AudioCommand play_cmd(SharedSound s, double handle, uint64_t id) {
        AudioCommand c(AudioCommandTag::PlaySound);
        c.sound = std::move(s);
        c.handle = handle;
        c.voice_id = id;
        c.gain = 1.0f;
        c.ref_distance = 1.0f;
        c.max_distance = 1e9f;
        c.rolloff = 1.0f;
        c.pitch = 1.0f;
        return c;
    }
    void play(SharedSound s, double handle, uint64_t id, float gain = 1, float pitch = 1, float pan = 0,
              uint8_t looping = 0) {
        AudioCommand c = play_cmd(std::move(s), handle, id);
        c.gain = gain;
        c.pitch = pitch;
        c.pan = pan;
        c.looping = looping;
        push(std::move(c));
    }
    // Passes the number of samples, twice the frames. The returned reference is to a buffer that
    // the next render overwrites, so results needed later must be copied.
    const std::vector<float>& render(size_t frames) {
        out.assign(frames * 2, 123.0f);  // the mixer clears the block itself
        audio_render(rs, out.data(), out.size());
        return out;
    }
};

// With equal samples interpolation cannot alter the value, so what changes in the output comes
// from gain, pan or fades.
SharedSound constant(float v, size_t frames, uint32_t rate = 44100) {
    return test::sound_of(std::vector<float>(frames, v), rate, 1);
}

TEST(AudioMix, PlainVoiceGainAndPan) {
    struct Case {
        float gain, pan, left, right;
    };
    // Pan lowers the opposite side and leaves the near one alone: at 0.5 the left is 0.5 * (1 -
    // 0.5) = 0.25 and the right stays 0.5. A pan of 7 acts as 1.
    const Case cases[] = {{1, 0, 0.5f, 0.5f},
                          {0.5f, 0, 0.25f, 0.25f},
                          {1, 0.5f, 0.25f, 0.5f},
                          {1, -1, 0.5f, 0.0f},
                          {1, 7.0f, 0.0f, 0.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pan);
        Mixer m;
        m.play(constant(0.5f, 1000), 1, 1, c.gain, 1, c.pan);
        const auto& out = m.render(64);
        // Samples 10 and 11 are the left and right of frame 5.
        EXPECT_FLOAT_EQ(out[10], c.left);
        EXPECT_FLOAT_EQ(out[11], c.right);
    }
}

TEST(AudioMix, StepFollowsRateAndPitch) {
    struct Case {
        uint32_t rate;
        float pitch;
        double expected;  // position after 100 output frames at 44100 Hz
    };
    // The step is rate * pitch / 44100, so 22050 Hz moves 0.5 per output frame, or 50 in 100. The
    // other rows pin the limits: a rate of 4000 counts as 8000, a pitch of 100 as 4, and a pitch
    // of 0 as 0.25.
    const Case cases[] = {{22050, 1, 50.0},
                          {44100, 2, 200.0},
                          {4000, 1, 100.0 * 8000 / 44100},
                          {44100, 100.0f, 400.0},
                          {44100, 0.0f, 25.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        Mixer m;
        m.play(constant(0.1f, 10000, c.rate), 1, 1, 1, c.pitch);
        m.render(100);
        ASSERT_EQ(m.rs.voices.size(), 1u);
        EXPECT_NEAR(m.rs.voices[0].position, c.expected, 1e-9);
    }
}

TEST(AudioMix, LoopWrapsAndInterpolatesTowardFirstFrame) {
    std::vector<float> ramp(1000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i) / 1000.0f;
    Mixer m;
    m.play(test::sound_of(ramp, 22050, 1), 1, 1, 1, 1, 0, 1);
    m.render(0);  // applies the play
    // Halfway between the last frame (0.999) and the first (0.0) the result is 0.4995. The step is
    // 22050 / 44100 = 0.5, so the next position is 1000, which wraps to 0, and the block ends at
    // 0.5.
    m.rs.voices[0].position = 999.5;
    const auto& out = m.render(2);
    EXPECT_FLOAT_EQ(out[0], 0.999f + 0.5f * (0.0f - 0.999f));
    EXPECT_FLOAT_EQ(out[2], 0.0f);
    EXPECT_DOUBLE_EQ(m.rs.voices[0].position, 0.5);

    // A non-looping voice ends at its last frame.
    Mixer once;
    once.play(test::sound_of(ramp, 44100, 1), 1, 1);
    // After 999 frames the voice stands on its last frame and is still held; the next block runs
    // past the end and drops it.
    once.render(999);
    EXPECT_EQ(once.rs.voices.size(), 1u);
    once.render(2);
    EXPECT_TRUE(once.rs.voices.empty());
}

// Steps longer than the whole sound wrap with the remainder, so the voice keeps sounding.
TEST(AudioMix, TinyLoopAtHighPitchKeepsPlaying) {
    Mixer m;
    // The step becomes 44100 * 4 / 8000 = 22.05 frames in a sound of 3. Subtracting the length
    // once would leave the position out of range; the remainder is 1.05.
    m.rs.output_rate = 8000;
    m.play(constant(0.5f, 3, 44100), 1, 1, 1, 4.0f, 0, 1);
    for (int block = 0; block < 20; ++block) {
        const auto& out = m.render(32);
        ASSERT_EQ(m.rs.voices.size(), 1u);
        EXPECT_FLOAT_EQ(out[62], 0.5f) << "block " << block;
        EXPECT_LT(m.rs.voices[0].position, 3.0);
    }
}

// A NaN pitch becomes 1, a NaN pan becomes 0 and a NaN gain becomes 0. The second voice is
// therefore silent and the output is the first voice alone.
TEST(AudioMix, NanParametersAreTamed) {
    const float nan = std::nanf("");
    Mixer m;
    m.play(constant(0.5f, 1000), 1, 1, 1, nan, nan);
    m.play(constant(0.5f, 1000), 2, 2, nan, 1, 0);
    const auto& out = m.render(16);
    ASSERT_EQ(m.rs.voices.size(), 2u);
    EXPECT_EQ(m.rs.voices[0].pitch, 1.0f);
    EXPECT_EQ(m.rs.voices[0].pan, 0.0f);
    EXPECT_EQ(m.rs.voices[1].gain, 0.0f);
    EXPECT_FLOAT_EQ(out[8], 0.5f);
    EXPECT_FLOAT_EQ(out[9], 0.5f);
    AudioCommand pitch(AudioCommandTag::SetVoicePitch);
    pitch.voice_id = 1;
    pitch.value = nan;
    m.push(std::move(pitch));
    AudioCommand master(AudioCommandTag::SetMasterVolume);
    master.value = nan;
    m.push(std::move(master));
    // A NaN arriving later, through a pitch or master volume command, must not reach the samples
    // either.
    for (float v : m.render(16)) EXPECT_TRUE(std::isfinite(v));
}

TEST(AudioMix, VoiceLimitRemovesTheQuietestEarliest) {
    Mixer m;
    SharedSound s = constant(0.1f, 100000);
    // Voices 2 and 3 tie as the quietest, which shows that the earlier of two equals is the one
    // removed.
    for (uint64_t i = 1; i <= 64; ++i) m.play(s, double(i), i, (i == 2 || i == 3) ? 0.5f : 1.0f);
    m.render(4);
    m.play(s, 65, 65);
    m.render(4);
    ASSERT_EQ(m.rs.voices.size(), 64u);
    // Removal moves the last voice into the gap, so order is not kept: 64 takes the place of 2,
    // and 65 is then appended.
    EXPECT_EQ(m.rs.voices[1].voice_id, 64u);
    EXPECT_EQ(m.rs.voices[2].voice_id, 3u);
    EXPECT_EQ(m.rs.voices[63].voice_id, 65u);

    for (auto& v : m.rs.voices) v.stopping = 1;
    AudioCommand c = m.play_cmd(s, 66, 66);
    // Applied directly, because rendering a block would fade out and drop the voices marked as
    // stopping.
    audio_apply_command(m.rs, c);
    EXPECT_EQ(m.rs.voices[0].voice_id, 65u);  // the first voice went, the last took its place
    EXPECT_EQ(m.rs.voices.back().voice_id, 66u);
}

// The fade spans whatever block is being rendered: over 4 frames the factors are 1, 0.75, 0.5 and
// 0.25, and the voice is gone afterwards.
TEST(AudioMix, StoppedVoiceFadesAcrossOneBlock) {
    Mixer m;
    m.play(constant(1.0f, 100000), 1, 7);
    m.render(8);
    AudioCommand stop(AudioCommandTag::StopVoice);
    stop.voice_id = 7;
    m.push(std::move(stop));
    const auto& out = m.render(4);
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_FLOAT_EQ(out[2], 0.75f);
    EXPECT_FLOAT_EQ(out[6], 0.25f);
    EXPECT_TRUE(m.rs.voices.empty());
}

TEST(AudioMix, InMemoryMusicLoopsAtBlockBoundaryAndMonoReachesBoth) {
    Mixer m;
    auto playback = std::make_shared<MusicPlayback>();
    AudioCommand c(AudioCommandTag::PlayMusic);
    c.sound = test::sound_of({0.1f, 0.2f, 0.3f}, 44100, 1);
    c.playback = playback;
    c.handle = 5;
    c.gain = 1.0f;
    c.looping = 1;
    m.push(std::move(c));
    const auto& out = m.render(4);
    // The music has 3 frames and the block 4, so the last frame is silent. The loop restarts with
    // the next block and not inside this one.
    EXPECT_EQ(std::vector<float>(out.begin(), out.end()),
              (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f, 0.0f, 0.0f}));
    EXPECT_TRUE(playback->playing.load());
    EXPECT_FLOAT_EQ(m.render(1)[0], 0.1f);

    // A second play of the same handle replaces the voice; a fifth handle removes the oldest.
    for (double h : {5.0, 6.0, 7.0, 8.0, 9.0}) {
        AudioCommand p(AudioCommandTag::PlayMusic);
        p.sound = test::sound_of({0.0f, 0.0f}, 44100, 2);
        p.playback = std::make_shared<MusicPlayback>();
        p.handle = h;
        p.gain = 1;
        m.push(std::move(p));
    }
    m.render(0);
    // Handles 5 to 8 fill the four places, then 9 pushes out 5 and leaves 6 to 9 in order.
    ASSERT_EQ(m.rs.music_voices.size(), 4u);
    EXPECT_EQ(m.rs.music_voices[0].handle, 6.0);
    EXPECT_EQ(m.rs.music_voices[3].handle, 9.0);
}

// Music steps through its frames at its own rate, interpolating between them, whatever the
// device's rate; with equal rates the samples pass unchanged (above).
TEST(AudioMix, InMemoryMusicPlaysAtItsOwnRate) {
    struct Case {
        uint32_t rate;
        uint16_t channels;
        float output_rate;
        size_t frames;        // rendered
        double music_frames;  // played of the music meanwhile
    };
    // Frames played are frames * rate / output rate: 100 * 22050 / 44100 = 50, 4800 * 44100 /
    // 48000 = 4410, and 441 * 48000 / 44100 = 480.
    const Case cases[] = {{22050, 1, 44100, 100, 50}, {44100, 2, 48000, 4800, 4410}, {48000, 2, 44100, 441, 480}};
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << t.rate << " Hz on " << t.output_rate << " Hz");
        std::vector<float> ramp(20000 * t.channels);
        // The integer division gives all channels of a frame the same value, frame / 20000, so an
        // output sample tells which music position it came from.
        for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i / t.channels) / 20000.0f;
        Mixer m;
        m.rs.output_rate = t.output_rate;
        auto playback = std::make_shared<MusicPlayback>();
        AudioCommand c(AudioCommandTag::PlayMusic);
        c.sound = test::sound_of(ramp, t.rate, t.channels);
        c.playback = playback;
        c.handle = 1;
        c.gain = 1.0f;
        m.push(std::move(c));
        const auto& out = m.render(t.frames);
        const double step = t.rate / double(t.output_rate);
        for (size_t j = 0; j < t.frames; j += 7) {
            EXPECT_NEAR(out[2 * j], step * double(j) / 20000.0, 1e-6) << j;
            EXPECT_EQ(out[2 * j], out[2 * j + 1]);
        }
        // The shared position counts samples, not frames, hence the factor of channels; the
        // tolerance is one frame.
        EXPECT_NEAR(double(playback->position.load()), t.music_frames * t.channels, t.channels);
    }
}

TEST(AudioMix, DuckHoldsThenRecovers) {
    Mixer m;
    m.rs.output_rate = 1000;  // 100-frame blocks last 0.1 s
    m.play(constant(1.0f, 1000000, 8000), 1, 1);
    AudioCommand duck(AudioCommandTag::DuckBus);
    duck.value = 0.5f;
    // With no attack time the full duck is already reached by the end of the first block.
    duck.attack = 0;
    duck.release_s = 0.3f;
    duck.hold = 0.25f;
    duck.bus = 0;
    m.push(std::move(duck));
    EXPECT_FLOAT_EQ(m.render(100)[198], 0.5f);
    EXPECT_FLOAT_EQ(m.render(100)[198], 0.5f);
    EXPECT_FLOAT_EQ(m.render(100)[198], 0.5f);  // the block in which the hold runs out
    m.render(100);
    const float level = m.rs.buses[0].duck_level;
    // The hold of 0.25 s ends within the third block. The fourth gives back 0.1 s of the 0.3 s
    // release, so the level falls from 0.5 to about 0.333.
    EXPECT_NEAR(level, 0.5f * (1 - 0.1f / 0.3f), 1e-6);

    AudioCommand bus(AudioCommandTag::SetBusVolume);
    bus.value = 10;
    bus.bus = 3;
    m.push(std::move(bus));
    m.render(1);
    // The volume sent to bus 3 must not land on bus 2.
    EXPECT_EQ(m.rs.buses[2].gain, 1.0f);
}

TEST(AudioMix, SpatialVoiceToTheRight) {
    Mixer m;
    AudioCommand c = m.play_cmd(constant(1.0f, 100000), 1, 1);
    c.tag = AudioCommandTag::PlaySoundAt;
    c.x = 10;
    m.push(std::move(c));
    const auto& out = m.render(64);
    // At distance 10, with reference distance and rolloff 1, the gain is 1 / (1 + 9) = 0.1. The
    // two sides share it by power: 0.0118 and 0.0993 squared add up to about 0.01.
    EXPECT_NEAR(out[0] / 1.0f, 0.0118f, 0.0005f);
    EXPECT_NEAR(out[1], 0.0993f, 0.0005f);
}

// The clock is the test's: frozen at first, then one second per reading.
int64_t g_fake_now = 0;
// Added at each clock reading; 0 freezes time, so mixing appears to take no time at all.
int64_t g_fake_step = 0;

TEST(AudioMix, ClippedLateAndBlockCounters) {
    os::set_clock([] { return g_fake_now += g_fake_step; });
    Mixer m;
    m.play(test::sound_of({1.25f, -1.0f, 1.25f, -1.0f}, 44100, 2), 1, 1);
    m.render(1);
    // Only 1.25 counts as clipped; -1.0 lies exactly on the limit.
    EXPECT_EQ(m.rs.stats->clipped.load(), 1u);
    m.render(0);
    // A render of zero frames counts as a block too.
    EXPECT_EQ(m.rs.stats->blocks.load(), 2u);
    EXPECT_EQ(m.rs.stats->late.load(), 0u);

    g_fake_step = 1000000000;
    m.render(441);
    os::set_clock(nullptr);
    // The block lasts 441 / 44100 = 10 ms but appears to take a second to mix, so it is late.
    // Exactly 1000000 us also means that the clock was read once before and once after.
    EXPECT_EQ(m.rs.stats->late.load(), 1u);
    EXPECT_EQ(m.rs.stats->max_mix_us.load(), 1000000u);
}

TEST(AudioMix, ReverbOnlyWhenWet) {
    Mixer dry, wet;
    for (Mixer* m : {&dry, &wet}) {
        AudioCommand c = m->play_cmd(constant(0.5f, 100000), 1, 1);
        c.reverb_send = 1.0f;
        m->push(std::move(c));
    }
    AudioCommand r(AudioCommandTag::SetReverb);
    r.room = 0.5f;
    r.damping = 0.5f;
    r.wet = 0.3f;
    wet.push(std::move(r));
    std::vector<float> a, b;
    // Four blocks are 4096 frames, about 93 ms, which gives the reverb time to show in the last
    // block compared.
    for (int i = 0; i < 4; ++i) {
        a = dry.render(1024);
        b = wet.render(1024);
    }
    EXPECT_FLOAT_EQ(a[2000], 0.5f);
    EXPECT_GT(std::fabs(b[2000] - 0.5f), 0.01f);
    // The voice asks for a full send, yet the send buffer stays at zero while the reverb is not
    // wet.
    EXPECT_EQ(dry.rs.send[5], 0.0f);
}

}  // namespace
}  // namespace alder
