// Fuzz target over the sound decoders and the music decode worker. The first byte picks the path.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "engine/audio/decode.hpp"
#include "engine/audio/stream.hpp"

namespace {

void check(const std::optional<alder::SoundData>& s) {
    if (!s) return;
    for (float v : s->samples) {
        if (!(v >= -1.0f && v <= 1.0f)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const alder::ByteSpan bytes(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0: check(alder::decode_wav(bytes)); break;
        case 1: check(alder::decode_ogg_vorbis(bytes)); break;
        case 2: check(alder::decode_mp3(bytes)); break;
        case 3: check(alder::decode_sound_file("fuzz", bytes)); break;
        case 4: {
            // The worker path, run on this thread: probe, then one non-looping pass into the queue.
            auto file = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
            const bool mp3 = size > 1 && (data[1] & 1);
            if (!alder::probe_compressed_music(mp3, *file).present) break;
            alder::MusicDecodeQueues ch;
            ch.blocks = std::make_shared<alder::BlockQueue>(64);
            ch.recycle = std::make_shared<alder::RecycleQueue>(alder::kRecycleQueueSlots);
            ch.stop = std::make_shared<std::atomic<bool>>(false);
            std::thread worker(alder::run_music_decode_worker, mp3, file, false, uint64_t(0), ch);
            size_t blocks = 0;
            for (;;) {
                std::optional<alder::BlockItem> item = ch.blocks->pop();
                if (!item) {  // the worker always ends with the end-of-stream item
                    std::this_thread::yield();
                    continue;
                }
                if (!item->has_value()) break;
                if (++blocks > 200) {
                    ch.stop->store(true);  // endless output: stop the worker
                    break;
                }
            }
            worker.join();
            break;
        }
    }
    return 0;
}
