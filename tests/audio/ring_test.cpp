#include <gtest/gtest.h>

#include "engine/audio/commands.hpp"
#include "engine/audio/render.hpp"
#include "engine/audio/state.hpp"
#include "engine/audio/state_data.hpp"
#include "fixtures.hpp"

namespace alder {
namespace {

TEST(AudioRing, KeepsOrderAndWrapsWithoutReportingFull) {
    SpscRing<int> ring(1024);
    for (int i = 0; i < 2000; ++i) {
        int v = i;
        ASSERT_EQ(ring.push(v), PushResult::Pushed);
        std::optional<int> got = ring.pop();
        ASSERT_TRUE(got);
        ASSERT_EQ(*got, i);
    }
    EXPECT_FALSE(ring.pop());
    SpscRing<int> small(5);
    for (int i = 0; i < 4; ++i) {
        int v = i;
        EXPECT_EQ(small.push(v), PushResult::Pushed);
    }
    int v = 99;
    EXPECT_EQ(small.push(v), PushResult::Full);
    EXPECT_EQ(v, 99);  // a refused item stays with the caller
    for (int i = 0; i < 4; ++i) EXPECT_EQ(*small.pop(), i);
}

TEST(AudioRing, FullCommandRingDropsWithOneLinePerCommand) {
    AudioState audio = audio_state_new();
    const double s = audio_register_sound(audio, SoundData{{0.1f, 0.2f}, 44100, 1});
    testing::internal::CaptureStderr();
    for (int i = 0; i < 1023; ++i) audio_stop_music(audio, 1.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(audio_play_sound(audio, s), 1.0);  // still returns its id
    audio_stop_music(audio, 1.0);
    const std::string line =
        "alder: audio command ring full \xe2\x80\x94 command dropped (is the audio callback running?)\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
    // The dropped play let go of its sound: the table holds the only reference again.
    EXPECT_EQ(audio.data->sounds.slots[0].use_count(), 1);
}

TEST(AudioRing, DroppingQueuedCommandsReleasesWhatTheyHold) {
    auto ring = std::make_shared<CommandRing>(8);
    SharedSound sound = test::sound_of({0.5f}, 8000, 1);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        AudioCommand play(AudioCommandTag::PlaySound);
        play.sound = sound;
        ASSERT_EQ(ring->push(play), PushResult::Pushed);
        AudioCommand music(AudioCommandTag::PlayMusic);
        music.streamed = 1;
        music.channel.blocks = std::make_shared<BlockQueue>(kBlockQueueSlots);
        music.channel.recycle = std::make_shared<RecycleQueue>(kRecycleQueueSlots);
        music.channel.stop = stop;
        ASSERT_EQ(ring->push(music), PushResult::Pushed);
    }
    EXPECT_EQ(sound.use_count(), 2);
    EXPECT_FALSE(stop->load());
    ring.reset();
    EXPECT_EQ(sound.use_count(), 1);
    EXPECT_TRUE(stop->load());

    auto blocks = std::make_shared<BlockQueue>(kBlockQueueSlots);
    BlockItem a(MusicBlock(16, 1.0f)), b(MusicBlock(16, 2.0f)), eos;
    EXPECT_EQ(blocks->push(a), PushResult::Pushed);
    EXPECT_EQ(blocks->push(b), PushResult::Pushed);
    EXPECT_EQ(blocks->push(eos), PushResult::Pushed);
    blocks.reset();  // frees both blocks; nothing to observe but leaks under the sanitizer
}

// Once the render state is gone nobody reads the ring: queued commands are dropped at once and
// later ones are refused, so a streamed play's worker is told to end instead of waiting forever.
TEST(AudioRing, RingClosesWhenTheRenderStateIsDropped) {
    AudioState audio = audio_state_new();
    std::unique_ptr<AudioRenderState> render = audio_take_render_state(audio);
    AudioCommand queued(AudioCommandTag::PlayMusic);
    auto stop1 = std::make_shared<std::atomic<bool>>(false);
    queued.channel.stop = stop1;
    audio_command_push(*audio.data, std::move(queued));
    EXPECT_FALSE(stop1->load());
    render.reset();
    EXPECT_TRUE(stop1->load());

    AudioCommand later(AudioCommandTag::PlayMusic);
    auto stop2 = std::make_shared<std::atomic<bool>>(false);
    later.channel.stop = stop2;
    testing::internal::CaptureStderr();
    audio_command_push(*audio.data, std::move(later));
    for (int i = 0; i < 1100; ++i) audio_stop_music(audio, 1.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(stop2->load());
}

}  // namespace
}  // namespace alder
