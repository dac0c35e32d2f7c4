/*
 * Exposes the built-in BRDF table as bytes and uploads it once into a new texture with its view
 * and sampler.
 */
#include "engine/renderer/core/brdf_lut.hpp"

namespace alder {

// Without extern, a const array at namespace scope would have internal linkage and miss its
// definition elsewhere.
extern const uint16_t k_brdf_lut_texels[k_brdf_lut_size * k_brdf_lut_size * 2];

std::span<const uint8_t> brdf_lut_bytes() {
    // sizeof works because the declaration gives the full bound: 256 x 256 x 2 values of 2 bytes
    // make 262,144.
    return {reinterpret_cast<const uint8_t*>(k_brdf_lut_texels), sizeof(k_brdf_lut_texels)};
}

BrdfLut brdf_lut_create(const gpu::Device& device, const gpu::Queue& queue) {
    constexpr uint32_t n = k_brdf_lut_size;
    BrdfLut lut;
    lut.texture = device.create_texture({.label = "brdf_lut",
                                         .size = {n, n, 1},
                                         .format = gpu::TextureFormat::Rg16Float,
                                         .usage = gpu::TextureUsage::CopyDst | gpu::TextureUsage::TextureBinding});
    const std::span<const uint8_t> bytes = brdf_lut_bytes();
    // Four bytes a texel give rows of 1,024 bytes, tightly packed.
    queue.write_texture({.texture = lut.texture}, bytes.data(), bytes.size(),
                        {.offset = 0, .bytes_per_row = n * 4, .rows_per_image = n}, {n, n, 1});
    lut.view = lut.texture.create_view();
    lut.sampler = device.create_sampler({.label = "brdf_lut_sampler",
                                         .mag_filter = gpu::FilterMode::Linear,
                                         .min_filter = gpu::FilterMode::Linear,
                                         .mipmap_filter = gpu::MipmapFilterMode::Nearest});
    return lut;
}

}  // namespace alder
