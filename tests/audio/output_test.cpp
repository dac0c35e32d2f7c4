/*
 * Drives the audio output loop against a fake device and then against a real output thread. The
 * fixture queues a sound in a render state, lets the loop poll the fake a fixed number of times,
 * and the tests inspect the frames requested and the bytes written. A shared atomic flag ends the
 * loop, cleared by a hook that the fake runs when polled. Sleeping is replaced by a no-op for the
 * fake runs, so they finish at once, while the thread test restores it first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cmath>
#include <cstring>

#include "engine/audio/output.hpp"
#include "engine/audio/render.hpp"
#include "engine/audio/state.hpp"
#include "engine/audio/state_data.hpp"
#include "platform/audio_endpoint/audio_endpoint.hpp"
#include "fixtures.hpp"
#include "platform/os/os.hpp"

namespace alder {
namespace {

using audio_endpoint::FakeEndpoint;
using audio_endpoint::MixFormat;

// The loop takes this flag by reference and runs while it is true; the poll hook clears it.
std::atomic<bool> loop_running{false};
uint32_t polls_allowed = 0;

// The poll that clears the flag still has its block written, so run() with one poll yields one
// block.
void stop_after_allowed_polls(FakeEndpoint& e) {
    if (e.polls >= polls_allowed) loop_running = false;
}

class AudioOutput : public testing::Test {
protected:
    // The sleeper is global to the process, so TearDown has to put the real one back for later
    // tests.
    void SetUp() override {
        os::set_sleeper([](double) {});
    }
    void TearDown() override { os::set_sleeper(nullptr); }

    // Runs the loop for `polls` polls over a render state playing `frames` stereo frames.
    void run(FakeEndpoint& e, uint32_t polls, const std::vector<float>& stereo, AudioRenderState* rs) {
        // The command is queued before the loop starts, so the first block already plays it. The
        // sound takes the device's own rate, which makes the step one frame and leaves the samples
        // unchanged by interpolation.
        if (rs && !stereo.empty()) {
            AudioCommand c(AudioCommandTag::PlaySound);
            c.sound = test::sound_of(stereo, e.format.sample_rate, 2);
            c.gain = c.pitch = c.ref_distance = c.rolloff = 1.0f;
            c.max_distance = 1e9f;
            rs->commands->push(c);
        }
        polls_allowed = polls;
        e.on_poll = stop_after_allowed_polls;
        // With zero polls the flag is false from the start, because the hook would not get a
        // chance to clear it.
        loop_running = polls > 0;
        run_output_loop(rs, e, loop_running);
    }
};

AudioRenderState make_state() { return AudioRenderState(std::make_shared<CommandRing>(64), audio_stats_new(false)); }

// Room is the buffer size less the padding: 480-0=480, 480-480=0, 480-100=380 and 480-479=1. The
// full buffer requests nothing and mixes no block, hence three blocks for four polls.
TEST_F(AudioOutput, FillsOnlyTheFreeRoomAndSkipsAFullBuffer) {
    FakeEndpoint e(MixFormat{2, 48000, 32}, 480);
    e.padding_script = {0, 480, 100, 479};
    AudioRenderState rs = make_state();
    run(e, 4, {}, &rs);
    EXPECT_EQ(e.requested, (std::vector<uint32_t>{480, 380, 1}));
    EXPECT_EQ(e.written.size(), (480u + 380u + 1u) * 2 * 4);
    EXPECT_EQ(rs.output_rate, 48000.0f);
    EXPECT_EQ(rs.stats->blocks.load(), 3u);
    EXPECT_EQ(e.starts, 1u);
    EXPECT_EQ(e.stops, 1u);
}

// Mono gets the mean of left and right, and channels past the second get zero. Float output keeps
// values beyond 1, such as 1.5, while 16-bit output scales by 32767, clamps and truncates.
TEST_F(AudioOutput, ConvertsToEachDeviceLayout) {
    const std::vector<float> stereo = {1.0f, -1.0f, 1.5f, -1.5f, 0.99999f, -0.99999f, 0.25f, 0.75f};
    struct Case {
        uint16_t channels, bits;
    };
    for (Case c : {Case{2, 32}, Case{6, 32}, Case{1, 32}, Case{2, 16}, Case{1, 16}}) {
        SCOPED_TRACE(testing::Message() << c.channels << "ch " << c.bits << "bit");
        FakeEndpoint e(MixFormat{c.channels, 44100, c.bits}, 4);
        AudioRenderState rs = make_state();
        run(e, 1, stereo, &rs);
        ASSERT_EQ(e.written.size(), 4u * c.channels * c.bits / 8);
        for (size_t i = 0; i < 4; ++i) {
            const float l = stereo[2 * i], r = stereo[2 * i + 1];
            // Six values cover the widest layout; the stereo cases read just the first two.
            const std::vector<float> want =
                c.channels == 1 ? std::vector<float>{(l + r) * 0.5f} : std::vector<float>{l, r, 0, 0, 0, 0};
            for (uint16_t k = 0; k < c.channels; ++k) {
                if (c.bits == 32) {
                    float got;
                    std::memcpy(&got, &e.written[(i * c.channels + k) * 4], 4);
                    EXPECT_EQ(got, want[k]) << i << "," << k;
                } else {
                    int16_t got;
                    std::memcpy(&got, &e.written[(i * c.channels + k) * 2], 2);
                    const double v = double(want[k]) * 32767.0;
                    EXPECT_EQ(got, int16_t(std::fmax(-32768.0, std::fmin(32767.0, v)))) << i << "," << k;
                }
            }
        }
    }
    // The figures for a 16-bit device.
    FakeEndpoint e(MixFormat{2, 44100, 16}, 4);
    AudioRenderState rs = make_state();
    run(e, 1, stereo, &rs);
    std::vector<int16_t> got(8);
    std::memcpy(got.data(), e.written.data(), 16);
    // For example 0.25 * 32767 = 8191.75 becomes 8191, and 1.5 is clamped to 32767. -1.0 gives
    // -32767, so -32768 is reached only by clamping.
    EXPECT_EQ(got, (std::vector<int16_t>{32767, -32767, 32767, -32768, 32766, -32766, 8191, 24575}));
}

// A device rate of 1000 Hz is not taken over: the mixer stays at 44100. A loop stopped before its
// first poll still starts and stops the device once, and a null render state yields silence.
TEST_F(AudioOutput, RateStopBeforeFirstPollAndNoRenderState) {
    FakeEndpoint slow(MixFormat{2, 1000, 32}, 16);
    AudioRenderState rs = make_state();
    run(slow, 1, {}, &rs);
    EXPECT_EQ(rs.output_rate, 44100.0f);

    FakeEndpoint stopped(MixFormat{2, 48000, 32}, 16);
    run(stopped, 0, {}, &rs);
    EXPECT_TRUE(stopped.requested.empty());
    EXPECT_EQ(stopped.polls, 0u);
    EXPECT_EQ(stopped.starts, 1u);
    EXPECT_EQ(stopped.stops, 1u);

    FakeEndpoint silent(MixFormat{2, 48000, 32}, 16);
    run(silent, 1, {}, nullptr);
    ASSERT_EQ(silent.written.size(), 16u * 2 * 4);
    for (uint8_t b : silent.written) EXPECT_EQ(b, 0);
}

// Close waits for the output thread to end; a start after that has nothing to mix and starts nothing.
TEST_F(AudioOutput, CloseWaitsForTheThreadAndRestartStartsNothing) {
    // A real thread runs here, so it needs the real sleeper in place of the fixture's no-op.
    os::set_sleeper(nullptr);
    // The last argument 0 keeps a driver already chosen in the environment.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    AudioState audio = audio_state_new();
    audio_output_start(audio);
    EXPECT_TRUE(audio_running.load());
    // The start moved the render state out to the thread, which now owns it.
    EXPECT_FALSE(audio.data->render_state);
    audio_output_start(audio);  // already running: returns at once
    EXPECT_TRUE(audio_running.load());
    const auto t0 = std::chrono::steady_clock::now();
    while (audio.data->stats->blocks.load() == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GT(audio.data->stats->blocks.load(), 0u);  // the mixer ran on the output thread
    EXPECT_TRUE(audio_output_stop());
    EXPECT_EQ(audio.data->stats.use_count(), 1);  // the thread dropped its render state before ending
    // The render state is gone with the thread: the ring is closed, so nothing can pile up in it.
    AudioCommand probe(AudioCommandTag::StopMusic);
    EXPECT_EQ(audio.data->commands->push(probe), PushResult::Closed);

    audio_output_start(audio);
    EXPECT_FALSE(audio_running.load());
    // With no thread running, stopping succeeds even when given no time to wait.
    EXPECT_TRUE(audio_output_stop(0.0));
}

}  // namespace
}  // namespace alder
