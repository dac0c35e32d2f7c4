// The display-referred colour-grade table: an identity table of edge 2, inert at strength 0.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gpu/gpu.hpp"

namespace alder {

struct ColorGradeLut {
    gpu::Texture texture;  // "color_grade_lut"
    gpu::TextureView view;
    uint32_t edge = 2;
    float strength = 0.0f;
};

// N^3 texels of (c(i), c(j), c(k), 255), red fastest, then green, then blue.
std::vector<uint8_t> color_grade_identity_data(uint32_t n);

ColorGradeLut color_grade_lut_create(const gpu::Device& device, const gpu::Queue& queue);

}  // namespace alder
