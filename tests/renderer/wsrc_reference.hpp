// The radiance cache's octahedral texel directions on the CPU and a probe's tile read back, for
// tests of its bakes.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/renderer/gi/wsrc_bake.hpp"
#include "platform/gpu/gpu.hpp"
#include "shader_support.hpp"

namespace alder::wsrc_test {

// The direction of interior texel (ox, oy) of a probe's 8 x 8 octahedral tile.
inline std::array<double, 3> oct_direction(uint32_t ox, uint32_t oy) {
    const double fx = 2.0 * (ox + 0.5) / 8.0 - 1.0, fy = 2.0 * (oy + 0.5) / 8.0 - 1.0;
    double n[3] = {fx, fy, 1.0 - std::fabs(fx) - std::fabs(fy)};
    const double t = std::max(-n[2], 0.0);
    n[0] -= t * (n[0] >= 0.0 ? 1.0 : -1.0);
    n[1] -= t * (n[1] >= 0.0 ? 1.0 : -1.0);
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    return {n[0] / len, n[1] / len, n[2] / len};
}

// The 10 x 10 RGBA texels of one probe's bordered tile, row by row.
inline std::vector<float> atlas_tile(const gpu::Device& device, const gpu::Queue& queue, const gpu::Texture& atlas,
                                     uint32_t cascade, uint32_t px, uint32_t py, uint32_t pz) {
    gpu::Buffer rb = device.create_buffer({.label = "wsrc test readback",
                                           .size = 256 * kWsrcTileTexels,
                                           .usage = gpu::BufferUsage::CopyDst | gpu::BufferUsage::CopySrc});
    gpu::CommandEncoder enc = device.create_command_encoder({.label = "wsrc test readback"});
    enc.copy_texture_to_buffer({.texture = atlas, .origin = {10 * px, 10 * py, kWsrcGridRes * cascade + pz}},
                               {.buffer = rb, .layout = {.bytes_per_row = 256, .rows_per_image = kWsrcTileTexels}},
                               {kWsrcTileTexels, kWsrcTileTexels, 1});
    queue.submit(enc.finish());
    const std::vector<uint8_t> raw = shader_test::read_buffer(device, queue, rb);
    std::vector<uint8_t> packed;
    for (uint32_t r = 0; r < kWsrcTileTexels; ++r)
        packed.insert(packed.end(), raw.begin() + 256 * r, raw.begin() + 256 * r + 8 * kWsrcTileTexels);
    return shader_test::halves_to_floats(packed);
}

// The RGBA texels of one cascade's 160 x 160 x 16 atlas layers, x fastest.
inline std::vector<float> atlas_cascade(const gpu::Device& device, const gpu::Queue& queue, const gpu::Texture& atlas,
                                        uint32_t cascade) {
    constexpr uint32_t row = 8 * kWsrcAtlasWidth;  // 1,280 bytes, a multiple of 256
    gpu::Buffer rb = device.create_buffer({.label = "wsrc test cascade readback",
                                           .size = uint64_t(row) * kWsrcAtlasWidth * kWsrcGridRes,
                                           .usage = gpu::BufferUsage::CopyDst | gpu::BufferUsage::CopySrc});
    gpu::CommandEncoder enc = device.create_command_encoder({.label = "wsrc test cascade readback"});
    enc.copy_texture_to_buffer({.texture = atlas, .origin = {0, 0, kWsrcGridRes * cascade}},
                               {.buffer = rb, .layout = {.bytes_per_row = row, .rows_per_image = kWsrcAtlasWidth}},
                               {kWsrcAtlasWidth, kWsrcAtlasWidth, kWsrcGridRes});
    queue.submit(enc.finish());
    return shader_test::halves_to_floats(shader_test::read_buffer(device, queue, rb));
}

}  // namespace alder::wsrc_test
