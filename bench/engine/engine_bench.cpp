// Per-frame and per-call costs of the engine core.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/core/handles.hpp"
#include "engine/core/input.hpp"
#include "engine/core/string_header.hpp"
#include "engine/core/switches.hpp"

namespace {
using namespace alder;

// Times a begin and end pair on one state that lives across iterations, with key 65 marked as held
// once before the loop.
void BM_InputBeginEndFrame(benchmark::State& state) {
    InputState in;
    input_reset(in);
    in.key_held[65] = 1;
    for (auto _ : state) {
        input_begin_frame(in);
        input_end_frame(in);
        benchmark::DoNotOptimize(in.key_pressed[65]);
    }
}
BENCHMARK(BM_InputBeginEndFrame);

void BM_StringValidate(benchmark::State& state) {
    std::string text(static_cast<size_t>(state.range(0)), 'a');
    // Allocated once outside the timed loop and freed after it, so only validation is measured.
    StringHeader* h = string_header_new(text);
    for (auto _ : state) benchmark::DoNotOptimize(string_header_validate(h).size());
    // Iterations times text length, which makes the 16 and 4096 byte runs comparable as
    // throughput.
    state.SetBytesProcessed(state.iterations() * state.range(0));
    string_header_free(h);
}
BENCHMARK(BM_StringValidate)->Arg(16)->Arg(4096);

void BM_TextureLookup(benchmark::State& state) {
    HandleTable<TextureEntry> t;
    for (uint32_t i = 0; i < 64; ++i) handle_table_insert_texture(t, {1, i, 1, 1});
    double h = 1.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(handle_lookup_texture(t, h));
        // The handle steps 1.0, 2.0 and so on to 64.0, then returns to 1.0, giving as many
        // different handles as entries inserted.
        h = h >= 64.0 ? 1.0 : h + 1.0;
    }
}
BENCHMARK(BM_TextureLookup);

void BM_CachedSwitch(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(vsm_enabled());
}
BENCHMARK(BM_CachedSwitch);
}  // namespace
