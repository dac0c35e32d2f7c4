/*
 * Probes compressed music and decodes it on a detached worker, one for each spawn. The worker runs
 * passes over the file, turns 16-bit samples into float blocks and pushes them into a bounded
 * queue, taking used blocks back from a recycle queue. A shared stop flag or a closed queue ends
 * it early, and an empty item follows the last block otherwise. Both sides hold the queues by
 * shared pointer, so neither has to outlive the other.
 */
#include "engine/audio/stream.hpp"

#include <system_error>
#include <thread>

#include "engine/audio/decode.hpp"
#include "platform/os/os.hpp"
#include "base/stop.hpp"

namespace alder {

MusicProbe probe_compressed_music(bool is_mp3, const std::vector<uint8_t>& bytes) {
    MusicProbe probe;
    if (is_mp3) {
        Mp3Reader reader;
        const int16_t* pcm = nullptr;
        size_t n = 0;
        // The MP3 format is learned by decoding one frame, while the Ogg reader knows it once
        // opened.
        if (reader.open(bytes) && reader.next_frame(&pcm, &n, &probe.channels, &probe.sample_rate)) {
            probe.present = true;
        }
    } else {
        OggReader reader;
        if (reader.open(bytes)) {
            probe = {true, reader.sample_rate(), reader.channels()};
        }
    }
    // A failed frame read may have touched the fields, so a blank probe is returned instead.
    if (!probe.present) return {};
    return probe;
}

bool push_block_or_stop(const std::atomic<bool>& stop, BlockQueue& queue, BlockItem item) {
    if (stop.load(std::memory_order_relaxed)) return false;
    for (;;) {
        // On Full the ring leaves the item here, so the same one is retried after 20 ms. A block
        // of 32768 stereo samples at 44100 Hz lasts about 370 ms, so the wait is short beside it.
        const PushResult r = queue.push(item);
        if (r == PushResult::Pushed) return true;
        if (r == PushResult::Closed) return false;
        os::sleep_seconds(0.020);
        if (stop.load(std::memory_order_relaxed)) return false;
    }
}

namespace {

// Holds references into the worker's channel, so it must not be used once those pointers are
// reset. The skip count outlives a pass: with 100000 samples in a looping file and a start of
// 250000, two passes are dropped whole and the third begins at sample 50000.
struct WorkerState {
    const std::atomic<bool>& stop;
    BlockQueue& blocks;
    RecycleQueue& recycle;
    uint64_t skip;
    MusicBlock block;
    size_t decoded_this_pass = 0;

    void take_block() {
        if (auto reused = recycle.pop()) {
            block = std::move(*reused);
            // Clearing keeps the capacity, which is the point of recycling: a reused block
            // normally needs no new allocation.
            block.clear();
        } else {
            block = MusicBlock();
        }
        if (block.capacity() < kMusicBlockSamples) block.reserve(kMusicBlockSamples);
    }

    void append(const int16_t* s, size_t n) {
        // Skipped samples count too; otherwise a pass skipped whole would look empty and end the
        // loop.
        decoded_this_pass += n;
        size_t i = 0;
        if (skip > 0) {
            const uint64_t dropped = std::min<uint64_t>(skip, n);
            skip -= dropped;
            i = size_t(dropped);
        }
        // Maps -32768 to -1.0 and 32767 to just under 1.0.
        for (; i < n; ++i) block.push_back(float(s[i]) / 32768.0f);
    }

    // Hands a full block over and continues with a fresh one; false when told to stop.
    bool hand_over_if_full() {
        // Blocks can exceed the limit because decoded chunks are not split. With 2304 samples a
        // frame, 14 frames give 32256 and the 15th makes a block of 34560.
        if (block.size() < kMusicBlockSamples) return true;
        MusicBlock full = std::move(block);
        take_block();
        return push_block_or_stop(stop, blocks, BlockItem(std::move(full)));
    }

    // End of a pass: pushes the partial block; false when told to stop.
    bool finish_pass() {
        if (block.empty()) return true;
        MusicBlock last = std::move(block);
        block = MusicBlock();
        return push_block_or_stop(stop, blocks, BlockItem(std::move(last)));
    }
};

// One pass over the file; true when the next pass may start.
bool mp3_pass(WorkerState& w, const std::vector<uint8_t>& bytes) {
    // A new reader for each pass starts again at the beginning of the file.
    Mp3Reader reader;
    if (!reader.open(bytes)) return false;
    w.take_block();
    for (;;) {
        if (w.stop.load(std::memory_order_relaxed)) return false;
        const int16_t* pcm = nullptr;
        size_t n = 0;
        uint16_t ch = 0;
        uint32_t rate = 0;
        if (!reader.next_frame(&pcm, &n, &ch, &rate)) return w.finish_pass();
        w.append(pcm, n);
        if (!w.hand_over_if_full()) return false;
    }
}

bool ogg_pass(WorkerState& w, const std::vector<uint8_t>& bytes) {
    OggReader reader;
    if (!reader.open(bytes)) return false;
    w.take_block();
    int16_t pcm[4096];
    for (;;) {
        const long n = reader.read(pcm, 4096);
        // Zero and negative results both end the pass, and the partial block is still pushed.
        if (n <= 0) break;
        if (w.stop.load(std::memory_order_relaxed)) return false;
        w.append(pcm, size_t(n));
        if (!w.hand_over_if_full()) return false;
    }
    return w.finish_pass();
}

}  // namespace

void run_music_decode_worker(bool is_mp3, SharedBytes bytes, bool loop, uint64_t start, MusicDecodeQueues channel) {
    const std::atomic<bool>& stop = *channel.stop;
    WorkerState w{stop, *channel.blocks, *channel.recycle, start, {}, 0};
    for (;;) {
        if (stop.load(std::memory_order_relaxed)) break;
        w.decoded_this_pass = 0;
        const bool go_on = is_mp3 ? mp3_pass(w, *bytes) : ogg_pass(w, *bytes);
        // A pass that decodes nothing would repeat at once forever.
        if (!go_on || !loop || w.decoded_this_pass == 0) break;
    }
    w.block = MusicBlock();
    // Queued behind the blocks already pushed, so the reader meets it last. Nothing is sent if the
    // stop flag is set.
    push_block_or_stop(stop, *channel.blocks, BlockItem());
    // Only the references go; the stop flag stays as the voice left it.
    channel.blocks.reset();
    channel.recycle.reset();
    channel.stop.reset();
}

MusicDecodeChannel spawn_music_decode_worker(bool is_mp3, SharedBytes bytes, bool loop, uint64_t start) {
    MusicDecodeQueues worker_side{std::make_shared<BlockQueue>(kBlockQueueSlots),
                                  std::make_shared<RecycleQueue>(kRecycleQueueSlots),
                                  std::make_shared<std::atomic<bool>>(false)};
    // Must be made before the thread starts, because the lambda takes worker_side by move.
    MusicDecodeChannel channel(worker_side);
    try {
        std::thread([is_mp3, bytes = std::move(bytes), loop, start, worker_side = std::move(worker_side)]() mutable {
            os::set_thread_name("alder-music-decode");
            run_music_decode_worker(is_mp3, std::move(bytes), loop, start, std::move(worker_side));
        }).detach();
    } catch (const std::system_error&) {
        stop("spawn music decode worker");
    }
    return channel;
}

}  // namespace alder
