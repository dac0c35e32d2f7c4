// The render graph on the CPU: compiling the full 27-pass frame graph, and a cache hit.
#include <benchmark/benchmark.h>

#include "engine/renderer/graph/compiler.hpp"
#include "engine/renderer/graph/model.hpp"
#include "engine/renderer/graph/runtime.hpp"

namespace {

alder::FrameGraphKey full_key() {
    alder::FrameGraphKey k;
    for (const unsigned b : {1u, 2u, 4u, 5u, 16u, 17u, 18u, 19u, 20u, 21u, 22u, 23u, 24u})
        k.features |= uint64_t(1) << b;
    k.path_tracing_mode = 1;
    return k;
}

// Build and compile, as a cache miss does (goal: under 200 µs).
void BM_GraphCompileFull(benchmark::State& state) {
    const alder::FrameGraphKey key = full_key();
    for (auto _ : state) {
        auto result = alder::graph_compile(alder::graph_model_build(key, alder::GraphFormat::Bgra8UnormSrgb), true);
        if (result.index() != 0) state.SkipWithError("compile failed");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_GraphCompileFull)->Unit(benchmark::kMicrosecond);

// A frame with an already compiled key (goal: under 2 µs).
void BM_GraphCacheHit(benchmark::State& state) {
    alder::GraphCache cache;
    const alder::FrameGraphKey key = full_key();
    alder::graph_cache_get_or_compile(cache, key, true, alder::GraphFormat::Bgra8UnormSrgb);
    // A few other configurations in the map, as a running game may have.
    for (uint8_t r = 0; r < 4; ++r) {
        alder::FrameGraphKey other = key;
        other.resolution_class = r + 1;
        alder::graph_cache_get_or_compile(cache, other, true, alder::GraphFormat::Bgra8UnormSrgb);
    }
    for (auto _ : state) {
        auto result = alder::graph_cache_get_or_compile(cache, key, true, alder::GraphFormat::Bgra8UnormSrgb);
        benchmark::DoNotOptimize(result);
    }
    if (cache.compiles != 5) state.SkipWithError("the timed lookups compiled");
}
BENCHMARK(BM_GraphCacheHit)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
