// Scene shader costs: translating and compiling every entry point from cold (goal: under 1 s for
// all of them together), and each variant's text edit (goal: under 1 ms each).
#include <benchmark/benchmark.h>

#include <string>

#include "engine/renderer/materials/scene_shader.hpp"
#include "engine/renderer/materials/scene_specialize.hpp"
#include "platform/gpu/wgsl/wgsl.hpp"

namespace {

using namespace alder;

void BM_SceneShaderTranslateAndCompileAllEntryPoints(benchmark::State& state) {
    std::string source(state.range(0) ? froxel_light_loop_splice(scene_shader_source()) : scene_shader_source());
    for (auto _ : state) {
        auto module = wgsl::check(source, "scene_shader");
        if (!module) {
            state.SkipWithError(module.error.text().c_str());
            return;
        }
        for (const auto& e : module->entry_points) {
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
        }
    }
    state.SetLabel(state.range(0) ? "froxel loop" : "reference loop");
}
// The first run in the process (Iterations(1)) is the cold one: nothing of the compiler is warm.
BENCHMARK(BM_SceneShaderTranslateAndCompileAllEntryPoints)->Name("Cold/SceneShaderTranslateAndCompileAllEntryPoints")
    ->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SceneShaderTranslateAndCompileAllEntryPoints)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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

template <typename Edit>
void run_edit(benchmark::State& state, Edit edit) {
    for (auto _ : state) {
        std::string out = edit();
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_EditFroxelLoop(benchmark::State& s) { run_edit(s, [] { return froxel_light_loop_splice(scene_shader_source()); }); }
void BM_EditIblStrip(benchmark::State& s) { run_edit(s, [] { return ibl_strip(scene_shader_source()); }); }
void BM_EditPrepassStrip(benchmark::State& s) { run_edit(s, [] { return prepass_strip(scene_shader_source()); }); }
void BM_EditLowTier(benchmark::State& s) {
    run_edit(s, [] { return shade_main_scene_replace(scene_shader_source(), scene_shading_low_tier_source()); });
}
void BM_EditMobile(benchmark::State& s) {
    run_edit(s, [] { return shade_main_scene_replace(scene_shader_source(), scene_shading_mobile_source()); });
}
void BM_EditWeightedAppend(benchmark::State& s) {
    run_edit(s, [] { return weighted_transparency_fragment_append(scene_shader_source()); });
}
void BM_EditSpecializeFroxel(benchmark::State& s) {
    run_edit(s, [] { return scene_shader_specialize(scene_shader_source(), true, false); });
}
BENCHMARK(BM_EditFroxelLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditIblStrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditPrepassStrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditLowTier)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditMobile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditWeightedAppend)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EditSpecializeFroxel)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
