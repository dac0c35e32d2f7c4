// libFuzzer target over the texture loaders: DDS (parse, every level, RGBA8 decode), KTX2 and the
// image codec.
#include <cstddef>
#include <cstdint>

#include "engine/renderer/textures/compressed_texture.hpp"
#include "platform/image/dds.hpp"
#include "platform/image/image.hpp"

namespace {

// Runs each fuzz input through three loaders and reads their results, so that a wrong pointer or
// length becomes a bad read; the volatile sink keeps the reads from being optimised away.
volatile uint32_t g_sink;

// Touches every 61st byte plus the last, which reaches the end cheaply. The test on n stops n - 1
// from wrapping.
void consume(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i < n; i += 61) s += p[i];
    if (n) s += p[n - 1];
    g_sink = s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace alder::image;
    if (const auto dds = dds_parse(data, size)) {
        for (uint32_t layer = 0; layer < dds->layers && layer < 8; ++layer)
            for (uint32_t level = 0; level <= dds->levels; ++level)
                if (const auto l = dds_level_data(*dds, layer, 0, level)) consume(l->data(), l->size());
        // The 64-bit product can't overflow, and the cap keeps the decoded image within 4 MiB.
        if (uint64_t(dds->width) * dds->height <= (1u << 20))
            if (const auto rgba = dds_decode_rgba8(*dds)) consume(rgba->pixels.data(), rgba->pixels.size());
    }
    if (const auto ktx = alder::ktx2_parse(data, size))
        for (const auto& level : ktx->levels) consume(level.data(), level.size());
    if (const auto img = decode(data, size)) {
        const Rgba8Image rgba = to_rgba8(*img);
        consume(rgba.pixels.data(), rgba.pixels.size());
    }
    return 0;
}
