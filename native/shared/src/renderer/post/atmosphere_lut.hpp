// The atmosphere's transmittance and multiple-scattering tables: baked on the CPU at renderer
// construction over short-lived workers, stored as half floats (R, G, B, A = 1 per texel).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/gpu/gpu.hpp"

namespace alder {

using HalfTable = std::vector<uint16_t>;
using Rgb = std::array<float, 3>;

inline constexpr uint32_t k_transmittance_width = 256;
inline constexpr uint32_t k_transmittance_height = 64;
inline constexpr uint32_t k_multi_scattering_size = 32;

// Distance along a ray from radius r with zenith cosine m to the top of the atmosphere or the
// ground, whichever comes first; 0 when neither is hit.
double atmosphere_ray_length(double r, double m);

HalfTable atmosphere_transmittance_row(uint32_t row, uint32_t width, uint32_t height);
HalfTable atmosphere_multi_scattering_row(std::span<const uint16_t> transmittance, uint32_t t_width, uint32_t t_height,
                                          uint32_t row, uint32_t size);

// `workers` 0 asks the system for its processor count (4 when it reports none).
HalfTable atmosphere_bake_transmittance(uint32_t width, uint32_t height, uint32_t workers = 0);
HalfTable atmosphere_bake_multi_scattering(std::span<const uint16_t> transmittance, uint32_t t_width, uint32_t t_height,
                                           uint32_t size, uint32_t workers = 0);

Rgb atmosphere_lut_texel(std::span<const uint16_t> table, uint32_t width, uint32_t x, uint32_t y);
// Bilinear lookup; the table must be width × height × 4 values with both sides ≥ 1.
Rgb atmosphere_transmittance_sample(std::span<const uint16_t> table, uint32_t width, uint32_t height, double r,
                                    double mu);

// The GPU side built by renderer construction, in its order.
struct AtmosphereLuts {
    HalfTable transmittance;  // kept for CPU lookups (the sun colour)
    gpu::Texture transmittance_texture;
    gpu::TextureView transmittance_view;
    gpu::Texture multi_scattering_texture;
    gpu::TextureView multi_scattering_view;
    gpu::Sampler sampler;
};

AtmosphereLuts atmosphere_luts_create(const gpu::Device& device, const gpu::Queue& queue);

}  // namespace alder
