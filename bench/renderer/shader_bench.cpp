// Scene shader costs: translating and compiling every entry point from cold (goal: under 1 s for
// all of them together), and each variant's text edit (goal: under 1 ms each).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "engine/renderer/materials/scene_shader.hpp"
#include "engine/renderer/materials/scene_specialize.hpp"
#include "platform/gpu/wgsl/wgsl.hpp"

namespace {

using namespace alder;

// The argument picks the text under test: 0 takes the scene shader as it stands, any other value
// splices the froxel light loop in first. That splice happens before the timed loop, so it adds
// nothing to the figures.
void BM_SceneShaderTranslateAndCompileAllEntryPoints(benchmark::State& state) {
    std::string source(state.range(0) ? froxel_light_loop_splice(scene_shader_source()) : scene_shader_source());
    // Seconds per entry point (check, translation and SPIR-V compile of that entry), summed over
    // the iterations; reported per iteration.
    std::vector<std::pair<std::string, double>> per_entry;
    // An iteration is one check of the whole module followed by a translation and a SPIR-V compile
    // per entry point. A failure at any of the three steps marks the benchmark as failed with the
    // error's text and returns, because the loop must not go on after SkipWithError.
    for (auto _ : state) {
        const auto check_start = std::chrono::steady_clock::now();
        auto module = wgsl::check(source, "scene_shader");
        if (!module) {
            state.SkipWithError(module.error.text().c_str());
            return;
        }
        const double check_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - check_start).count();
        // The table is filled on the first iteration, when the entry names are first known. Later
        // iterations add to the same slots by position, which relies on the same source listing
        // its entry points in the same order.
        if (per_entry.empty())
            for (const auto& e : module->entry_points) per_entry.emplace_back(e.name, 0.0);
        size_t k = 0;
        for (const auto& e : module->entry_points) {
            const auto start = std::chrono::steady_clock::now();
            auto t = wgsl::translate(source, "scene_shader", e.name);
            if (!t) {
                state.SkipWithError(t.error.text().c_str());
                return;
            }
            auto spirv = wgsl::compile_to_spirv(t->glsl, t->info.stage, e.name);
            if (!spirv) {
                state.SkipWithError(spirv.error.text().c_str());
                return;
            }
            benchmark::DoNotOptimize(spirv->data());
            // The check runs once per iteration but is charged to every entry, so a counter reads
            // as the cost of building that entry alone. With a 10 ms check and five entries the
            // counters together hold 50 ms of checking, and their sum is therefore larger than the
            // iteration's own time.
            per_entry[k++].second +=
                check_s + std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    }
    // The sums cover all iterations; kAvgIterations makes the library divide by their number, so
    // 0.6 s summed over 3 iterations is reported as 200.
    for (const auto& [name, seconds] : per_entry)
        state.counters[name + "_ms"] = benchmark::Counter(seconds * 1e3, benchmark::Counter::kAvgIterations);
    state.SetLabel(state.range(0) ? "froxel loop" : "reference loop");
}
// The first run in the process (Iterations(1)) is the cold one: nothing of the compiler is warm.
BENCHMARK(BM_SceneShaderTranslateAndCompileAllEntryPoints)
    ->Name("Cold/SceneShaderTranslateAndCompileAllEntryPoints")
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// Registered after the cold run so that it comes later in the process; placed before it, it would
// warm the compiler and spoil the cold figure.
BENCHMARK(BM_SceneShaderTranslateAndCompileAllEntryPoints)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Times the WGSL translation without the SPIR-V compile, so the difference from the full benchmark
// shows what the compile costs. The entry names are listed by hand and must match those in the
// scene shader.
void BM_SceneShaderTranslateOnly(benchmark::State& state) {
    std::string source(scene_shader_source());
    for (auto _ : state) {
        for (const char* entry : {"vs_main_scene", "fs_depth_prepass_opaque", "fs_depth_prepass", "fs_main_scene",
                                  "fs_transparent_scene"}) {
            auto t = wgsl::translate(source, "scene_shader", entry);
            benchmark::DoNotOptimize(t.value);
        }
    }
}
BENCHMARK(BM_SceneShaderTranslateOnly)->Unit(benchmark::kMillisecond);

// Calls the edit once per iteration and keeps its result alive through DoNotOptimize. The string
// is built and destroyed inside the loop, so allocation and release are part of the time, as is
// fetching the source, which the lambdas below do themselves.
template <typename Edit>
void run_edit(benchmark::State& state, Edit edit) {
    for (auto _ : state) {
        std::string out = edit();
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_EditFroxelLoop(benchmark::State& s) {
    run_edit(s, [] { return froxel_light_loop_splice(scene_shader_source()); });
}
void BM_EditIblStrip(benchmark::State& s) {
    run_edit(s, [] { return ibl_strip(scene_shader_source()); });
}
void BM_EditPrepassStrip(benchmark::State& s) {
    run_edit(s, [] { return prepass_strip(scene_shader_source()); });
}
void BM_EditLowTier(benchmark::State& s) {
    run_edit(s, [] { return shade_main_scene_replace(scene_shader_source(), scene_shading_low_tier_source()); });
}
void BM_EditMobile(benchmark::State& s) {
    run_edit(s, [] { return shade_main_scene_replace(scene_shader_source(), scene_shading_mobile_source()); });
}
void BM_EditWeightedAppend(benchmark::State& s) {
    run_edit(s, [] { return weighted_transparency_fragment_append(scene_shader_source()); });
}
void BM_EditLocalShadows(benchmark::State& s) {
    run_edit(s, [] { return local_shadow_sampling_splice(scene_shader_source()); });
}
void BM_EditSpecializeFroxel(benchmark::State& s) {
    run_edit(s, [] { return scene_shader_specialize(scene_shader_source(), true, false); });
}
// Reported in microseconds, so the goal of 1 ms per edit reads as 1000 in the output.
BENCHMARK(BM_EditFroxelLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditIblStrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditPrepassStrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditLowTier)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditMobile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditWeightedAppend)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditLocalShadows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditSpecializeFroxel)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
