/*
 * Tests how compressed music is decoded on worker threads and played by the renderer. A worker
 * pushes blocks of samples into a bounded queue and marks the end of the stream with an item that
 * has no value; the render side takes them out in order. Some tests run a worker directly and
 * drain its queue, while others load and play through AudioState and then call audio_render, which
 * is where queued plays take effect. Whether a worker has ended is seen from outside, by its queue
 * expiring or by the reference count of the file bytes dropping to one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "engine/audio/decode.hpp"
#include "engine/audio/render.hpp"
#include "engine/audio/state.hpp"
#include "engine/audio/state_data.hpp"
#include "engine/audio/stream.hpp"
#include "fixtures.hpp"

namespace alder {
namespace {

using namespace std::chrono_literals;

// Queues and stop flag sit behind shared pointers, so a worker given a copy of this struct still
// works on the same objects the test reads.
MusicDecodeQueues new_channel() {
    MusicDecodeQueues c;
    c.blocks = std::make_shared<BlockQueue>(kBlockQueueSlots);
    c.recycle = std::make_shared<RecycleQueue>(kRecycleQueueSlots);
    c.stop = std::make_shared<std::atomic<bool>>(false);
    return c;
}

// Everything the queue holds: the samples of all blocks, and whether the last item ended the stream.
std::pair<std::vector<float>, bool> drain(BlockQueue& q) {
    std::vector<float> all;
    bool eos = false;
    // Two levels of optional: an empty result from pop means the queue holds nothing right now,
    // while an item without a value is the end mark. Call this once the worker has finished, or
    // blocks pushed later are missed.
    while (auto item = q.pop()) {
        EXPECT_FALSE(eos) << "nothing follows the end of the stream";
        if (!item->has_value()) {
            eos = true;
            continue;
        }
        EXPECT_FALSE((*item)->empty());
        all.insert(all.end(), (*item)->begin(), (*item)->end());
    }
    return {all, eos};
}

// Polls every 2 ms on the calling thread and returns at the first success, so a predicate with a
// side effect, such as popping a block, succeeds only once.
template <typename Pred>
bool wait_until(Pred p, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

SharedBytes shared(std::vector<uint8_t> b) { return std::make_shared<const std::vector<uint8_t>>(std::move(b)); }

TEST(AudioStream, WorkerBlocksMatchTheFullDecode) {
    const std::vector<float> tone = test::sine(330, 44100, 2, 44100, 0.4f);
    for (bool is_mp3 : {false, true}) {
        SCOPED_TRACE(is_mp3 ? "mp3" : "ogg");
        const std::vector<uint8_t> file = is_mp3 ? test::mp3(tone, 44100, 2) : test::ogg(tone, 44100, 2);
        const SoundData full = *(is_mp3 ? decode_mp3(file) : decode_ogg_vorbis(file));
        // The start position counts interleaved samples, not frames: 1000 skips 500 stereo frames,
        // and the output is 1000 samples shorter than the full decode.
        for (uint64_t start : {uint64_t(0), uint64_t(1000)}) {
            MusicDecodeQueues ch = new_channel();
            // Runs on this thread, so nothing empties the queue meanwhile: all blocks and the end
            // mark have to fit into it. A longer tone could leave the worker waiting for room.
            run_music_decode_worker(is_mp3, shared(file), false, start, ch);
            auto [got, eos] = drain(*ch.blocks);
            EXPECT_TRUE(eos);
            ASSERT_EQ(got.size(), full.samples.size() - start);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), full.samples.begin() + start));
        }
    }
}

TEST(AudioStream, StartBeyondTheEnd) {
    const std::vector<float> tone = test::sine(330, 8000, 1, 4000, 0.4f);
    const std::vector<uint8_t> file = test::ogg(tone, 8000, 1);
    const size_t len = decode_ogg_vorbis(file)->samples.size();
    MusicDecodeQueues once = new_channel();
    // Every sample is dropped before the start position is reached, yet the end mark must still
    // arrive, or a reader would wait for more.
    run_music_decode_worker(false, shared(file), false, len + 10, once);
    auto [nothing, eos] = drain(*once.blocks);
    EXPECT_TRUE(nothing.empty());
    EXPECT_TRUE(eos);

    // Looping: the drop carries into the next pass, which starts 10 samples in.
    MusicDecodeQueues looped = new_channel();
    auto bytes = shared(file);
    // A looping worker goes on until it is told to stop, so it needs its own thread, and the stop
    // flag has to be set before the join.
    std::thread worker(run_music_decode_worker, false, bytes, true, len + 10, looped);
    std::optional<BlockItem> first;
    ASSERT_TRUE(wait_until([&] { return (first = looped.blocks->pop()).has_value(); }));
    looped.stop->store(true);
    worker.join();
    ASSERT_TRUE(first->has_value());
    // The first pass uses up len of the len + 10 samples to drop, and the second pass drops the
    // other 10, so index 10 is heard first. The file is mono, so samples and frames are the same
    // here.
    EXPECT_EQ((**first)[0], decode_ogg_vorbis(file)->samples[10]);
}

// Headers and no audio, looping: the worker must end instead of starting pass after pass.
TEST(AudioStream, LoopingStreamWithoutAudioEnds) {
    const std::vector<uint8_t> file = test::ogg({}, 44100, 2);
    // The probe has to accept the file, which shows that a stream without samples can get past it
    // and reach a worker.
    ASSERT_TRUE(probe_compressed_music(false, file).present);
    MusicDecodeQueues ch = new_channel();
    auto done = std::async(std::launch::async, run_music_decode_worker, false, shared(file), true, 0, ch);
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    auto [got, eos] = drain(*ch.blocks);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(eos);
}

TEST(AudioStream, StreamedVoicePlaysTheDecodedSamples) {
    // Three blocks and the end of the stream: exactly what the queue holds.
    const std::vector<float> tone = test::sine(440, 44100, 2, 45000, 0.5f);
    const std::vector<uint8_t> file = test::ogg(tone, 44100, 2);
    const SoundData full = *decode_ogg_vorbis(file);
    AudioRenderState rs(std::make_shared<CommandRing>(16), audio_stats_new(false));
    auto playback = std::make_shared<MusicPlayback>();
    AudioCommand c(AudioCommandTag::PlayMusic);
    c.streamed = 1;
    c.channels = 2;
    c.channel = spawn_music_decode_worker(false, shared(file), false, 0);
    // A weak pointer does not keep the queue alive. As c is still in scope at the last check,
    // expiry there means that push took the channel out of c, and that the voice and the worker
    // have let go too.
    std::weak_ptr<BlockQueue> queue = c.channel.blocks;
    c.playback = playback;
    c.handle = 3;
    c.gain = 1;
    BlockQueue& q = *c.channel.blocks;
    // With the whole stream queued before the first render, the count of zero underruns below does
    // not depend on how fast the worker runs.
    ASSERT_TRUE(wait_until([&] { return q.full(); }));
    ASSERT_EQ(rs.commands->push(c), PushResult::Pushed);
    std::vector<float> played;
    std::vector<float> block(2048);
    // 2048 samples are 1024 stereo frames, so about 44 calls cover 45000 frames; 200 is only a cap
    // in case the voice never ends.
    for (int i = 0; i < 200; ++i) {
        audio_render(rs, block.data(), block.size());
        played.insert(played.end(), block.begin(), block.end());
        if (rs.music_voices.empty()) break;
    }
    EXPECT_TRUE(rs.music_voices.empty());
    EXPECT_EQ(rs.stats->underruns.load(), 0u);
    // Rendering goes in whole blocks, so the output can run past the end of the music; only the
    // part the music covers is compared.
    ASSERT_GE(played.size(), full.samples.size());
    EXPECT_TRUE(std::equal(full.samples.begin(), full.samples.end(), played.begin()));
    EXPECT_FALSE(playback->playing.load());
    EXPECT_TRUE(wait_until([&] { return queue.expired(); }));
}

// Loaded and played as the game does: a 22,050 Hz stream on a 44,100 Hz output takes half a frame
// of the music per output frame, interpolating between its frames.
TEST(AudioStream, StreamedMusicPlaysAtItsOwnRate) {
    const std::vector<float> tone = test::sine(300, 22050, 2, 20000, 0.5f);
    const std::vector<uint8_t> file = test::ogg(tone, 22050, 2);
    const SoundData full = *decode_ogg_vorbis(file);
    AudioState audio = audio_state_new();
    std::unique_ptr<AudioRenderState> rs = audio_take_render_state(audio);
    const double h = audio_load_music(audio, "slow.ogg", file);
    ASSERT_EQ(audio.data->music.slots.at(0).kind, 1);
    // A looping stream would never finish, and the checks below need the voice to end.
    audio.data->music.slots[0].looping = 0;
    audio_play_music(audio, h);
    audio_render(*rs, nullptr, 0);  // applies the play
    ASSERT_EQ(rs->music_voices.size(), 1u);
    // Only the slot holds the file once the worker has queued everything and ended.
    const SharedBytes& bytes = audio.data->music.slots[0].bytes;
    // The reference adds nothing to the count. Waiting here also keeps the fast render loop below
    // from overtaking the decoder and causing underruns.
    ASSERT_TRUE(wait_until([&] { return bytes.use_count() == 1; }));
    std::vector<float> played, block(1000);
    for (int i = 0; i < 100 && !rs->music_voices.empty(); ++i) {
        audio_render(*rs, block.data(), block.size());
        played.insert(played.end(), block.begin(), block.end());
    }
    EXPECT_TRUE(rs->music_voices.empty());
    EXPECT_EQ(rs->stats->underruns.load(), 0u);
    const size_t T = full.samples.size() / 2;
    // T frames have T - 1 gaps between neighbours, and each gap gives two output frames of two
    // samples, hence 4 * (T - 1). The last frame has no neighbour to blend with, so the comparison
    // stops before it.
    ASSERT_GE(played.size(), 4 * (T - 1));
    for (size_t j = 0; j < 2 * (T - 1); ++j) {
        const size_t i = j / 2;
        // Output frame 5 gives i = 2 and frac = 0.5, halfway between music frames 2 and 3; even
        // frames match a music frame exactly.
        const float frac = (j % 2) ? 0.5f : 0.0f;
        for (size_t ch = 0; ch < 2; ++ch) {
            const float a = full.samples[2 * i + ch], b = full.samples[2 * (i + 1) + ch];
            ASSERT_NEAR(played[2 * j + ch], a + frac * (b - a), 1e-6) << "frame " << j;
        }
    }
}

TEST(AudioStream, StoppingTheMusicEndsItsWaitingWorker) {
    const std::vector<float> tone = test::sine(440, 44100, 2, 44100, 0.5f);
    AudioState audio = audio_state_new();
    std::unique_ptr<AudioRenderState> rs = audio_take_render_state(audio);
    const double h = audio_load_music(audio, "loop.ogg", test::ogg(tone, 44100, 2));
    ASSERT_NE(h, 0.0);
    EXPECT_EQ(audio.data->music.slots[0].kind, 1);
    audio_play_music(audio, h);
    std::vector<float> block(512);
    audio_render(*rs, block.data(), block.size());
    ASSERT_EQ(rs->music_voices.size(), 1u);
    std::weak_ptr<BlockQueue> queue = rs->music_voices[0].channel.blocks;
    // The locked pointer lives only for one poll, so the test itself does not keep the queue from
    // expiring later.
    ASSERT_TRUE(wait_until([&] {
        auto q = queue.lock();
        return q && q->full();
    }));  // worker waits for room
    audio_stop_music(audio, h);
    // Voices live in the render state, so the stop is checked after one more render call.
    audio_render(*rs, block.data(), block.size());
    EXPECT_TRUE(rs->music_voices.empty());
    // The worker was waiting on a full queue, so expiry shows that it noticed the stop without any
    // block being taken out.
    EXPECT_TRUE(wait_until([&] { return queue.expired(); }, 1000ms));
}

// When the output side is gone, queued plays are dropped and their workers end.
TEST(AudioStream, WorkersOfDroppedPlaysEnd) {
    const std::vector<float> tone = test::sine(440, 44100, 2, 44100, 0.5f);
    AudioState audio = audio_state_new();
    std::unique_ptr<AudioRenderState> rs = audio_take_render_state(audio);
    const double h = audio_load_music(audio, "m.ogg", test::ogg(tone, 44100, 2));
    audio_play_music(audio, h);
    // Every worker holds the file bytes; only the slot is left holding them once all have ended.
    const SharedBytes& bytes = audio.data->music.slots[0].bytes;
    // No render call has run, so the play is still in the ring and its worker still holds the
    // bytes.
    EXPECT_GT(bytes.use_count(), 1);
    rs.reset();
    EXPECT_TRUE(wait_until([&] { return bytes.use_count() == 1; }, 1000ms));
    audio_play_music(audio, h);  // refused by the closed ring; its worker ends too
    EXPECT_TRUE(wait_until([&] { return bytes.use_count() == 1; }, 1000ms));
}

TEST(AudioStream, MusicWithUnplayableChannelCountsIsRefused) {
    AudioState audio = audio_state_new();
    const std::vector<float> three = test::sine(440, 44100, 3, 4410, 0.5f);
    EXPECT_EQ(audio_load_music(audio, "three.ogg", test::ogg(three, 44100, 3)), 0.0);
    EXPECT_EQ(audio_load_music(audio, "three.wav", test::wav16(three, 44100, 3)), 0.0);
    std::vector<uint8_t> zero = test::wav16(test::sine(440, 44100, 1, 100, 0.5f), 44100, 1);
    // Bytes 22 and 23 of this WAV header hold the channel count, low byte first, so clearing byte
    // 22 turns 1 channel into 0.
    zero[22] = 0;
    EXPECT_EQ(audio_load_music(audio, "zero.wav", zero), 0.0);
    EXPECT_TRUE(audio.data->music.slots.empty());
    // The same samples labelled as mono do load, so the refusals above come from the channel count
    // and not from the audio data.
    EXPECT_NE(audio_load_music(audio, "mono.wav", test::wav16(three, 44100, 1)), 0.0);
}

}  // namespace
}  // namespace alder
