/*
 * Builds a neutral colour-grading cube and uploads it as a 3D texture. The byte generator maps
 * each grid position to its own colour, and creation uses it at edge 2, the smallest cube that
 * spans black to white.
 */
#include "engine/renderer/post/color_grade.hpp"

#include <algorithm>
#include <cmath>

#include "base/numeric.hpp"

namespace alder {

// Red varies fastest, then green, then blue, matching the row and slice layout of the upload. An
// edge of 0 yields no bytes; an edge of 3 gives levels 0, 128 and 255.
std::vector<uint8_t> color_grade_identity_data(uint32_t n) {
    std::vector<uint8_t> out;
    if (n == 0) return out;
    out.reserve(size_t(n) * n * n * 4);
    auto level = [n](uint32_t t) -> uint8_t {
        // One texel alone stands for black.
        const double v = n > 1 ? std::round(double(t) / double(n - 1) * 255.0) : 0.0;
        return static_cast<uint8_t>(std::clamp(num::to_u32(v), 0u, 255u));
    };
    for (uint32_t k = 0; k < n; ++k)
        for (uint32_t j = 0; j < n; ++j)
            for (uint32_t i = 0; i < n; ++i) {
                out.push_back(level(i));
                out.push_back(level(j));
                out.push_back(level(k));
                out.push_back(255);
            }
    return out;
}

ColorGradeLut color_grade_lut_create(const gpu::Device& device, const gpu::Queue& queue) {
    constexpr uint32_t n = 2;
    const std::vector<uint8_t> bytes = color_grade_identity_data(n);
    ColorGradeLut lut;
    lut.texture = device.create_texture({.label = "color_grade_lut",
                                         .size = {n, n, n},
                                         .dimension = gpu::TextureDimension::D3,
                                         .format = gpu::TextureFormat::Rgba8Unorm,
                                         .usage = gpu::TextureUsage::CopyDst | gpu::TextureUsage::TextureBinding});
    queue.write_texture({.texture = lut.texture}, bytes.data(), bytes.size(),
                        {.offset = 0, .bytes_per_row = 4 * n, .rows_per_image = n}, {n, n, n});
    lut.view = lut.texture.create_view();
    lut.edge = n;
    // Strength starts at zero alongside the identity cube.
    lut.strength = 0.0f;
    return lut;
}

}  // namespace alder
