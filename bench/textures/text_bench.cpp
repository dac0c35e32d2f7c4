// Laying out and drawing 1,000 strings of 20 characters per frame with every glyph cached.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/text/text_renderer.hpp"

#ifdef ALDER_BENCH_BATCH2D
#include "engine/renderer/draw2d/draw2d.hpp"
#endif

namespace {

using namespace alder;

#ifdef ALDER_BENCH_BATCH2D
// Glyph quads go into a real 2D batch, as the renderer's side does.
struct BatchGpu : TextGpu {
    // With the real batch, the cost of batch_quad is part of the measured time.
    Batch2D batch;
    // A constant scale of 1 keeps the result independent of the display of the machine that runs
    // the benchmark.
    float display_scale() override { return 1.0f; }
    // The pixels are dropped and the answer is always id 1, so no graphics device is needed.
    uint32_t atlas_register(uint32_t, uint32_t, const uint8_t*, size_t) override { return 1; }
    void atlas_replace(uint32_t, uint32_t, uint32_t, const uint8_t*, size_t) override {}
    // Reports 1024 x 1024 whatever id is asked for, since no real texture stands behind the id.
    std::optional<std::pair<uint32_t, uint32_t>> texture_size(uint32_t) override { return std::pair{1024u, 1024u}; }
    void atlas_write_rows(uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t*) override {}
    void draw_quad(float x, float y, float w, float h, float u0, float v0, float u1, float v1, const float* c,
                   uint32_t texture) override {
        // The colour arrives as a pointer to four floats and is read here, during the call;
        // nothing keeps the pointer.
        batch_quad(batch, 0, texture, x, y, w, h, u0, v0, u1, v1, LinearColor{c[0], c[1], c[2], c[3]});
    }
    void clear() {
        batch.vertices.clear();
        batch.indices.clear();
        batch.segments.clear();
    }
};
#else
// Without the renderer library: the same four vertices and six indices per glyph.
struct BatchGpu : TextGpu {
    struct V {
        float x, y, u, v, r, g, b, a;
    };
    // Clearing a vector keeps its capacity, so once these two have grown, later frames of the same
    // size do not allocate here.
    std::vector<V> vertices;
    std::vector<uint32_t> indices;
    float display_scale() override { return 1.0f; }
    uint32_t atlas_register(uint32_t, uint32_t, const uint8_t*, size_t) override { return 1; }
    void atlas_replace(uint32_t, uint32_t, uint32_t, const uint8_t*, size_t) override {}
    std::optional<std::pair<uint32_t, uint32_t>> texture_size(uint32_t) override { return std::pair{1024u, 1024u}; }
    void atlas_write_rows(uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t*) override {}
    void draw_quad(float x, float y, float w, float h, float u0, float v0, float u1, float v1, const float* c,
                   uint32_t) override {
        // Must be taken before the four pushes: it is the index of this quad's first corner.
        const uint32_t base = static_cast<uint32_t>(vertices.size());
        vertices.push_back({x, y, u0, v0, c[0], c[1], c[2], c[3]});
        vertices.push_back({x + w, y, u1, v0, c[0], c[1], c[2], c[3]});
        vertices.push_back({x + w, y + h, u1, v1, c[0], c[1], c[2], c[3]});
        vertices.push_back({x, y + h, u0, v1, c[0], c[1], c[2], c[3]});
        // Two triangles share the diagonal from corner 0 to corner 2. The second glyph has base 4
        // and gets 4, 5, 6, 4, 6, 7.
        for (uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) indices.push_back(base + i);
    }
    void clear() {
        vertices.clear();
        indices.clear();
    }
};
#endif

void BM_ThousandStringsOfTwenty(benchmark::State& state) {
    TextRenderer t = text_renderer_new();
    BatchGpu gpu;
    std::vector<std::string> lines;
    // Each string has 20 characters: 6 for "Score ", 6 digits (100000 to 106993) and 8 for the
    // tail.
    for (int i = 0; i < 1000; ++i) lines.push_back("Score " + std::to_string(100000 + i * 7) + " Lvl 12 ");
    // This untimed pass runs every string through the renderer at the size used below, so the
    // timed loop does not pay for first use. Its quads are dropped by the first clear.
    for (const std::string& s : lines) text_draw_default(t, gpu, s, 10, 10, 20, 255, 255, 255, 255);  // cache
    for (auto _ : state) {
        // Without this the geometry of earlier iterations would pile up and memory growth would
        // enter the timing.
        gpu.clear();
        float y = 0.0f;
        for (const std::string& s : lines) {
            text_draw_default(t, gpu, s, 10.0, y, 20, 255, 200, 0, 255);
            y += 1.0f;
        }
        benchmark::ClobberMemory();
    }
    // Reports the length of the first string, 20, which holds for the other 999 as well; it is not
    // the total per frame.
    state.counters["chars"] = static_cast<double>(lines[0].size());
}
BENCHMARK(BM_ThousandStringsOfTwenty)->Unit(benchmark::kMillisecond);

}  // namespace
