// Mixer cost at 48 kHz stereo: 32 sound voices and one streamed music voice, in blocks of 10 ms.
// The counter "core_pct" is the share of one core the mix takes in real time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "engine/audio/decode.hpp"
#include "engine/audio/render.hpp"
#include "ogg_writer.hpp"

namespace {

using namespace alder;

// The mixer's output rate. It also sets the music tone's rate, so the streamed voice needs no rate
// change, while the 44100 Hz sound voices do.
constexpr uint32_t kRate = 48000;
// 480 frames at 48000 Hz are 0.01 s. Buffers hold twice as many floats, since the two channels are
// interleaved.
constexpr size_t kFrames = 480;

// Interleaved sine with a peak of 0.3 and the same value in each channel of a frame. A whole
// number of cycles loops without a jump: 440 Hz over 44100 frames at 44100 Hz is exactly 440
// cycles.
std::vector<float> tone(double hz, uint32_t rate, uint16_t ch, size_t frames) {
    std::vector<float> v(frames * ch);
    for (size_t i = 0; i < frames; ++i) {
        for (uint16_t c = 0; c < ch; ++c) v[i * ch + c] = 0.3f * float(std::sin(6.2831853 * hz * double(i) / rate));
    }
    return v;
}

// Keeps the music voice's block queue topped up from decoded samples, as a decode worker would.
struct Feeder {
    MusicDecodeQueues channel;  // the decode worker's side
    std::vector<float> source;
    size_t at = 0;
    void refill() {
        while (!channel.blocks->full()) {
            MusicBlock b;
            // Takes a block from the recycle queue when one is there, so its storage can be filled
            // again; otherwise the loop goes on with a new one.
            if (auto r = channel.recycle->pop()) b = std::move(*r);
            b.clear();
            // 32768 samples are 16384 stereo frames, about 341 ms or 34 mixer blocks. The source
            // must not be empty, because the position wraps by its size.
            for (size_t i = 0; i < 32768; ++i) {
                b.push_back(source[at]);
                at = (at + 1) % source.size();
            }
            BlockItem item(std::move(b));
            channel.blocks->push(item);
        }
    }
};

void BM_Mix32VoicesAndMusic(benchmark::State& state) {
    AudioRenderState rs(std::make_shared<CommandRing>(kCommandRingSlots), audio_stats_new(false));
    rs.output_rate = float(kRate);
    auto sound = std::make_shared<SoundData>(SoundData{tone(440, 44100, 1, 44100), 44100, 1});
    for (uint64_t i = 1; i <= 32; ++i) {
        AudioCommand c(AudioCommandTag::PlaySound);
        c.sound = sound;
        c.handle = double(i);
        c.voice_id = i;
        // 32 voices at 0.03 times the tone's peak of 0.3 add up to at most 0.288 before panning.
        c.gain = 0.03f;
        c.ref_distance = c.rolloff = 1.0f;
        c.max_distance = 1e9f;
        // Pitch runs from 0.55 for voice 1 to 2.1 for voice 32, so the voices step through the
        // shared sound at different speeds.
        c.pitch = 0.5f + 0.05f * float(i);
        c.pan = float(i % 5) * 0.4f - 0.8f;
        c.looping = 1;
        rs.commands->push(c);
    }
    const std::vector<float> music = tone(220, kRate, 2, kRate * 2);
    const SoundData decoded = *decode_ogg_vorbis(tools::encode_ogg_vorbis(music.data(), kRate * 2, 2, kRate, 0.3f));
    Feeder feeder;
    feeder.channel.blocks = std::make_shared<BlockQueue>(kBlockQueueSlots);
    feeder.channel.recycle = std::make_shared<RecycleQueue>(kRecycleQueueSlots);
    feeder.channel.stop = std::make_shared<std::atomic<bool>>(false);
    feeder.source = decoded.samples;
    // Fills the queue before the first render, so the music voice has samples from its first
    // block.
    feeder.refill();
    AudioCommand m(AudioCommandTag::PlayMusic);
    m.streamed = 1;
    m.channels = 2;
    m.channel = MusicDecodeChannel(feeder.channel);
    m.playback = std::make_shared<MusicPlayback>();
    m.handle = 100;
    m.gain = 0.5f;
    m.looping = 1;
    rs.commands->push(m);

    std::vector<float> out(kFrames * 2);
    double busy = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        audio_render(rs, out.data(), out.size());
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(out.data());
        const double s = std::chrono::duration<double>(t1 - t0).count();
        // Only the time between the two clock reads counts for this iteration; the refill below
        // comes after the second read and stays out of the figure.
        state.SetIterationTime(s);
        busy += s;
        feeder.refill();
    }
    // All voices loop, so each must still be there at the end. A lost voice or an underrun would
    // make the mix look cheaper than it is.
    if (rs.voices.size() != 32 || rs.music_voices.size() != 1 || rs.stats->underruns.load() != 0) {
        state.SkipWithError("voices ended or music ran dry");
    }
    // Mean busy time over block length: 50 us per 0.01 s block gives 0.5 percent.
    const double block_s = double(kFrames) / kRate;
    state.counters["core_pct"] = busy / double(state.iterations()) / block_s * 100.0;
}
BENCHMARK(BM_Mix32VoicesAndMusic)->UseManualTime();

// The decode worker's share: decoding 48 kHz stereo Ogg Vorbis in real time.
void BM_DecodeOggStream(benchmark::State& state) {
    const std::vector<float> music = tone(330, kRate, 2, kRate * 4);
    const std::vector<uint8_t> file = tools::encode_ogg_vorbis(music.data(), kRate * 4, 2, kRate, 0.3f);
    size_t samples = 0;
    for (auto _ : state) {
        // A new reader for each iteration, so opening the stream is part of the measured time.
        OggReader reader;
        reader.open(file);
        int16_t pcm[4096];
        long n;
        while ((n = reader.read(pcm, 4096)) > 0) samples += size_t(n);
        benchmark::DoNotOptimize(pcm);
    }
    // The sample count covers both channels, so dividing by 2 * 48000 gives seconds of audio, 4
    // for each full decode. As a rate, this is seconds of audio decoded per second spent.
    state.counters["realtime_x"] = benchmark::Counter(double(samples) / (2.0 * kRate), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeOggStream);

}  // namespace

BENCHMARK_MAIN();
