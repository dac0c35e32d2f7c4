// The split-sum environment BRDF table, generated at build time and stored in the program:
// 256 x 256 Rg16Float texels (scale, bias of F0), N.V along x, roughness along y.
#pragma once

#include <cstdint>
#include <span>

#include "platform/gpu/gpu.hpp"

namespace alder {

inline constexpr uint32_t k_brdf_lut_size = 256;

// 262,144 bytes: two half floats a texel, rows in increasing y.
std::span<const uint8_t> brdf_lut_bytes();

struct BrdfLut {
    gpu::Texture texture;  // "brdf_lut"
    gpu::TextureView view;
    gpu::Sampler sampler;  // "brdf_lut_sampler"
};

// The texture with its one table write and view, then its sampler.
BrdfLut brdf_lut_create(const gpu::Device& device, const gpu::Queue& queue);

}  // namespace alder
