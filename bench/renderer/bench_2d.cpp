// The 2D path at 800 x 600: N textured 32 x 32 quads from a 256 x 256 texture per frame, headless
// and, when built with the window layer, as whole frames presented in a real window.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#ifdef ALDER_BENCH_WINDOW
#include "platform/window/window.hpp"
#endif

namespace {

uint32_t g_texture = 0;          // the engine's standard sampler (trilinear, anisotropic)
uint32_t g_texture_nearest = 0;  // the same pixels with the nearest sampler

// The bench textures, and one frame so the pipeline build is not timed.
void prepare(alder::Renderer& r) {
    std::vector<uint8_t> pixels(256 * 256 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7);
    g_texture = alder::register_texture(r, 256, 256, pixels.data(), pixels.size(), false, true, 0, 0.0f);
    g_texture_nearest = alder::register_texture(r, 256, 256, pixels.data(), pixels.size(), false, true, 0, 0.0f);
    alder::texture_refilter_bind_group(r, g_texture_nearest, 1);
    alder::renderer_begin_frame(r);
    alder::batch_draw_rect(r, 0, 0, 1, 1, 255, 255, 255, 255);
    alder::render_frame_2d(r);
}

alder::Renderer& bench_renderer() {
    static std::unique_ptr<alder::Renderer> r;
    if (!r) {
        r = std::make_unique<alder::Renderer>(alder::negotiate_renderer_device(nullptr, 800, 600, 800, 600));
        prepare(*r);
    }
    return *r;
}

void fill(alder::Renderer& r, int64_t n, bool nearest = false) {
    const uint32_t tex = nearest ? g_texture_nearest : g_texture;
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

#ifdef ALDER_BENCH_WINDOW
void window_proc(const alder::window::Message& m) { alder::window::default_proc(m); }

// The renderer of an 800 x 600 window (presenting as the game does), or null with the reason.
alder::Renderer* window_renderer(std::string& error) {
    static std::unique_ptr<alder::Renderer> r;
    static std::string failure;
    if (!r && failure.empty()) {
        if (!alder::window::create(800, 600, "Alder renderer bench", window_proc, failure)) {
            if (failure.empty()) failure = "no window";
        } else {
            uint32_t w = 800, h = 600;
            alder::window::client_size(w, h);
            r = std::make_unique<alder::Renderer>(
                alder::negotiate_renderer_device(alder::window::native_handle(), 800, 600, w, h));
            prepare(*r);
        }
    }
    error = failure;
    return r.get();
}

void window_frame(alder::Renderer& r, int64_t n, bool nearest) {
    alder::window::pump();
    alder::renderer_begin_frame(r);
    fill(r, n, nearest);
    alder::render_frame_2d(r);
}

// The whole frame in a window: messages, batch, upload, pass, submit, present. 20 frames warm up;
// the timed frames end with the GPU drained, so no frame is left in flight. Arguments: quads, and
// the sampler (0: the engine's standard one, 1: nearest, as a pixel-art game sets its atlas).
void BM_WholeFrameWindowed(benchmark::State& state) {
    std::string error;
    alder::Renderer* r = window_renderer(error);
    if (!r) {
        state.SkipWithError(error.c_str());
        return;
    }
    const bool nearest = state.range(1) != 0;
    for (int i = 0; i < 20; ++i) window_frame(*r, state.range(0), nearest);
    r->device.poll(gpu::PollType::Wait);
    benchmark::IterationCount done = 0;
    for (auto _ : state) {
        window_frame(*r, state.range(0), nearest);
        if (++done == state.max_iterations) r->device.poll(gpu::PollType::Wait);
    }
}
BENCHMARK(BM_WholeFrameWindowed)
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
#endif

}  // namespace

BENCHMARK_MAIN();
