// The 2D path at 800 x 600, headless: N textured 32 x 32 quads from a 256 x 256 texture per frame.
#include <benchmark/benchmark.h>

#include <memory>

#include "renderer/device_negotiation.hpp"
#include "renderer/mod.hpp"

namespace {

uint32_t g_texture = 0;

alder::Renderer& bench_renderer() {
    static std::unique_ptr<alder::Renderer> r;
    if (!r) {
        r = std::make_unique<alder::Renderer>(alder::negotiate_renderer_device(nullptr, 800, 600, 800, 600));
        std::vector<uint8_t> pixels(256 * 256 * 4);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7);
        g_texture = alder::register_texture(*r, 256, 256, pixels.data(), pixels.size(), false, true, 0, 0.0f);
        // One frame first, so the pipeline build is not timed.
        alder::renderer_begin_frame(*r);
        alder::batch_draw_rect(*r, 0, 0, 1, 1, 255, 255, 255, 255);
        alder::render_frame_2d(*r);
    }
    return *r;
}

void fill(alder::Renderer& r, int64_t n) {
    const uint32_t tex = g_texture;
    for (int64_t i = 0; i < n; ++i) {
        const double x = double((i * 37) % 768);
        const double y = double((i * 53) % 568);
        const double sx = double((i % 8) * 32);
        const double sy = double(((i / 8) % 8) * 32);
        alder::batch_draw_texture_pro(r, tex, sx, sy, 32, 32, x, y, 32, 32, 0, 0, 0, 255, 255, 255, 255);
    }
}

// Building the batch alone (CPU).
void BM_BuildBatch(benchmark::State& state) {
    alder::Renderer& r = bench_renderer();
    for (auto _ : state) {
        alder::renderer_begin_frame(r);
        fill(r, state.range(0));
        benchmark::DoNotOptimize(r.batch_2d.vertices.data());
    }
}
BENCHMARK(BM_BuildBatch)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Building and submitting: frame start, batch, upload, one pass, submit (headless, 3 frames in flight).
void BM_BuildAndSubmit(benchmark::State& state) {
    alder::Renderer& r = bench_renderer();
    for (auto _ : state) {
        alder::renderer_begin_frame(r);
        fill(r, state.range(0));
        alder::render_frame_2d(r);
    }
    r.device.poll(gpu::PollType::Wait);
}
BENCHMARK(BM_BuildAndSubmit)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
