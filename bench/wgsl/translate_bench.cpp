// Translation speed of a large module: structs, many functions, loops, a fragment entry using all of it.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/gpu/wgsl/wgsl.hpp"

namespace {

// About `functions` * 16 lines plus a fixed header and the entry point.
std::string big_module(int functions) {
    // The text starts with a line break, so the header adds 8 line ends: 1 for that break and 7
    // for its declarations.
    std::string s = R"(
struct Light { position: vec3<f32>, radius: f32, color: vec4<f32> }
struct Params { lights: array<Light, 16>, count: u32, time: f32, tint: vec3<f32>, @align(16) view: mat4x4<f32> }
struct Surface { albedo: vec3<f32>, roughness: f32, normal: vec3<f32>, metal: f32 }
@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var tex: texture_2d<f32>;
@group(0) @binding(2) var samp: sampler;
@group(0) @binding(3) var<storage, read_write> stats: array<atomic<u32>, 64>;
)";
    // Needs `functions` to be at least 1, because the entry point calls the function with the
    // highest number; with 0 it would name shade_-1.
    for (int i = 0; i < functions; ++i) {
        std::string n = std::to_string(i);
        // The number goes into the name and also behind "0." as a factor, so function 7 uses 0.7
        // and function 12 uses 0.12. The body mixes a for loop with continue, a loop with a
        // continuing block, and a switch with a shared case.
        s +=
            "fn shade_" + n +
            "(s: Surface, p: vec3<f32>, k: i32) -> vec3<f32> {\n"
            "    var acc = vec3<f32>(0.0);\n"
            "    for (var j = 0u; j < min(params.count, 16u); j++) {\n"
            "        let l = params.lights[j];\n"
            "        let d = distance(l.position, p) + f32(k) * 0." +
            n +
            ";\n"
            "        if (d > l.radius) { continue; }\n"
            "        let att = clamp(1.0 - d / l.radius, 0.0, 1.0);\n"
            "        acc += l.color.rgb * s.albedo * att * att * (1.0 - s.metal);\n"
            "    }\n"
            "    var n = 0;\n"
            "    loop {\n"
            "        n += 1;\n"
            "        if (n > k % 4) { break; }\n"
            "        continuing { acc *= 0.99; }\n"
            "    }\n"
            "    switch (k & 3) { case 0: { acc.x += 0.1; } case 1, 2: { acc.y += 0.2; } default: { acc.z += 0.3; } }\n";
        // Each function calls the one before it, which chains them: the entry point names just the
        // last one and still reaches shade_0. The calls point backwards only, so there is no
        // recursion, which WGSL forbids.
        if (i > 0) s += "    acc += shade_" + std::to_string(i - 1) + "(s, p * 0.5, k + 1) * 0.1;\n";
        s += "    return acc;\n}\n";
    }
    // Uses the texture, the sampler, the uniform block and the atomic array, so all four bindings
    // are reachable from the entry.
    s += "@fragment fn fs(@location(0) uv: vec2<f32>, @location(1) p: vec3<f32>) -> @location(0) vec4<f32> {\n"
         "    let base = textureSample(tex, samp, uv);\n"
         "    var s: Surface;\n"
         "    s.albedo = base.rgb * params.tint;\n"
         "    s.roughness = 0.5;\n"
         "    s.normal = normalize(p);\n"
         "    atomicAdd(&stats[u32(uv.x * 63.0)], 1u);\n"
         "    return vec4(shade_" +
         std::to_string(functions - 1) + "(s, p, 3), base.a);\n}\n";
    return s;
}

void BM_Translate2000Lines(benchmark::State& state) {
    // The source is built once, outside the timed loop, so string building is not measured.
    std::string src = big_module(120);
    size_t lines = 0;
    // The comparison yields 0 or 1, so this counts line ends. For 120 functions that is 2296: 8 in
    // the header, 18 for shade_0, 19 for each of the other 119 and 9 for the entry.
    for (char c : src) lines += c == '\n';
    for (auto _ : state) {
        auto r = wgsl::translate(src, "bench", "fs");
        // A failed translation marks the run as an error instead of reporting a time. The loop has
        // to be left by hand, as SkipWithError does not end it.
        if (!r) {
            state.SkipWithError(r.error.text().c_str());
            break;
        }
        // Keeps the compiler from dropping the translation as unused work.
        benchmark::DoNotOptimize(r->glsl.data());
    }
    state.counters["lines"] = static_cast<double>(lines);
    state.counters["bytes"] = static_cast<double>(src.size());
}
BENCHMARK(BM_Translate2000Lines)->Unit(benchmark::kMillisecond);

// Uses the same source as the translation benchmark, so the two times can be compared. No entry
// point is named here, and no GLSL is read from the result.
void BM_Check2000Lines(benchmark::State& state) {
    std::string src = big_module(120);
    for (auto _ : state) {
        auto r = wgsl::check(src, "bench");
        benchmark::DoNotOptimize(r.ok());
    }
}
BENCHMARK(BM_Check2000Lines)->Unit(benchmark::kMillisecond);

}  // namespace
