// Texture streaming: the planner over 10,000 records, the per-frame driver over 1,000 idle
// entries, and a main-thread apply of a 2048 x 2048 BC7 texture on the software device.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/texture_streaming.hpp"
#include "stream_fixture.hpp"

namespace {

using namespace alder;

void BM_texture_stream_plan(benchmark::State& state) {
    // Indexed by bias, the entries are the bytes held when that many of the largest levels are
    // dropped: the first is a full 2048 x 2048 BC7 chain, and the step to the second is the
    // 4,194,304 bytes of level 0.
    const std::vector<uint64_t> sizes = {5'592'400, 1'398'096, 349'520, 87'376, 21'840, 5'456, 1'360, 336, 80};
    std::vector<TextureStreamRecord> records;
    uint64_t resident = 0;
    for (uint32_t i = 0; i < 10'000; ++i) {
        TextureStreamRecord r{.index = i + 1, .current_bias = 4, .target_bias = 4, .age = 0, .level_sizes = sizes};
        // A quarter of the records want finer levels, with targets 1 to 3 against a current bias
        // of 4. Another quarter hold bias 1 with target 4 and ages from 121 to 617. The remaining
        // half already match their target.
        switch (i % 4) {
            case 0: r.target_bias = 1 + i % 3; break;                // wants more
            case 1: r.current_bias = 1, r.age = 120 + i % 500; break;  // lowers in time
            default: break;                                          // idle
        }
        resident += sizes[r.current_bias];
        records.push_back(r);
    }
    // Half of what is resident, so the planner starts over budget and has to weigh what to lower.
    const uint64_t budget = resident / 2;
    for (auto _ : state) benchmark::DoNotOptimize(texture_stream_plan(records, budget, 2));
}
BENCHMARK(BM_texture_stream_plan)->Unit(benchmark::kMicrosecond);

void BM_texture_streaming_frame(benchmark::State& state) {
    Renderer r;
    for (uint32_t i = 1; i <= 1000; ++i) {
        TextureStreamEntry e;
        e.level_sizes = {1'398'096, 349'520, 87'376, 21'840, 5'456, 1'360, 336, 80};
        // Current and maximum bias are equal, so the entries have nothing to do, and the loop
        // times just the walk over the table. The check after the loop confirms that no worker was
        // started.
        e.current_bias = e.max_bias = 5;
        e.full_size = 1024;
        r.texture_stream.emplace(i, std::move(e));
    }
    for (auto _ : state) texture_streaming_frame(r);
    if (r.texture_stream_worker) state.SkipWithError("an idle table started the worker");
}
BENCHMARK(BM_texture_streaming_frame)->Unit(benchmark::kMicrosecond);

// Registers and loads a texture from a temporary file once, then times the apply step alone,
// repeated with the same image. The process id in the file name keeps concurrent runs apart.
void BM_texture_stream_apply_2048(benchmark::State& state) {
    Renderer r = negotiate_renderer_device(nullptr, 64, 64, 64, 64);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("alder_stream_bench_" + std::to_string(::getpid()) + ".ktx2"))
            .string();
    const std::vector<uint8_t> bytes = ktx2_bc7_solid(2048, 12, {{200, 40, 40}, {40, 200, 40}});
    const uint32_t index =
        write_file(path, bytes) ? texture_stream_register(r, path, 0, bytes.size(), false, true) : 0;
    const auto image = texture_stream_load({index, 0, path, 0, bytes.size()});
    // The image is in memory by now, so the file is removed before the check and does not stay
    // behind when setup fails.
    std::filesystem::remove(path);
    if (index == 0 || !image) {
        state.SkipWithError("the 2048 x 2048 texture did not register");
        return;
    }
    for (auto _ : state) {
        if (!texture_stream_apply(r, index, image->second, false, true)) state.SkipWithError("apply failed");
        // Dropping the replaced texture and waiting for the device happen off the clock. Without
        // this, replaced textures would pile up from one iteration to the next.
        state.PauseTiming();
        r.replaced_textures.clear();
        r.device.poll(gpu::PollType::Wait);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_texture_stream_apply_2048)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
