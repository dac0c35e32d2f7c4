// The 2D path at 800 x 600, headless: N textured 32 x 32 quads from a 256 x 256 texture per frame.
#include <benchmark/benchmark.h>

#include <memory>

#include "renderer/device_negotiation.hpp"
#include "renderer/mod.hpp"

namespace {

alder::Renderer& bench_renderer() {
    static std::unique_ptr<alder::Renderer> r;
    if (!r) {
        r = std::make_unique<alder::Renderer>(alder::negotiate_renderer_device(nullptr, 800, 600, 800, 600));
        // A 256 x 256 texture appended to the store the way the store lays out an entry.
        std::vector<uint8_t> pixels(256 * 256 * 4);
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7);
        gpu::Texture tex = r->device.create_texture_with_data(
            r->queue,
            {.label = "bench_texture", .size = {256, 256, 1}, .format = gpu::TextureFormat::Rgba8Unorm,
             .usage = gpu::TextureUsage::TextureBinding},
            pixels.data(), pixels.size());
        r->texture_store.bind_groups.push_back(r->device.create_bind_group(
            {.label = "texture_bg",
             .layout = r->texture_layout,
             .entries = {{.binding = 0, .texture_view = tex.create_view()}, {.binding = 1, .sampler = r->alder_sampler}}}));
        r->texture_store.textures.push_back(tex);
        r->texture_store.sizes.push_back({256, 256});
        r->texture_store.global_ids.push_back(0);
    }
    return *r;
}

void fill(alder::Renderer& r, int64_t n) {
    const uint32_t tex = static_cast<uint32_t>(r.texture_store.sizes.size() - 1);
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
