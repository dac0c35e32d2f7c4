// Start-up lookup tables: the atmosphere bakes (single worker and the machine's processors) and
// the CPU transmittance lookup the sun colour uses each frame.
#include <benchmark/benchmark.h>

#include "engine/renderer/post/atmosphere_lut.hpp"

namespace {

// An argument of 1 bakes on a single worker and 0 on the machine's processors.
void BM_AtmosphereTransmittance(benchmark::State& state) {
    const auto workers = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(alder::atmosphere_bake_transmittance(256, 64, workers));
}
// Real time is used because the main thread's CPU time would miss work done on other threads.
BENCHMARK(BM_AtmosphereTransmittance)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AtmosphereMultiScattering(benchmark::State& state) {
    const auto workers = static_cast<uint32_t>(state.range(0));
    // The transmittance table is an input here, so it is baked once, outside the timed loop.
    const alder::HalfTable t = alder::atmosphere_bake_transmittance(256, 64);
    for (auto _ : state) benchmark::DoNotOptimize(alder::atmosphere_bake_multi_scattering(t, 256, 64, 32, workers));
}
BENCHMARK(BM_AtmosphereMultiScattering)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TransmittanceSample(benchmark::State& state) {
    const alder::HalfTable t = alder::atmosphere_bake_transmittance(256, 64);
    // The cosine sweeps from -1 upwards in steps of 0.001 and starts over once past 1, about 2000
    // lookups a round, so the time is spread over the table and not taken at a single point.
    double mu = -1.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(alder::atmosphere_transmittance_sample(t, 256, 64, 6361.0, mu));
        mu = mu > 1.0 ? -1.0 : mu + 0.001;
    }
}
BENCHMARK(BM_TransmittanceSample);

}  // namespace

BENCHMARK_MAIN();
