// Shared pieces of the screen-space pass tests: scene targets filled from CPU arrays on the
// software driver and read back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "shader_support.hpp"

namespace ssfx_test {

struct Target {
    gpu::Texture texture;
    gpu::TextureView view;
};

Target make_target(const std::string& label, uint32_t w, uint32_t h, gpu::TextureFormat format,
                   gpu::TextureUsage usage);
// A Depth32Float target (sampled and attachment) holding the given depths, row-major.
Target depth_target(uint32_t w, uint32_t h, const std::vector<float>& depths);
// A float target written from RGBA float values (Rgba16Float, Rgba32Float or R32Float).
Target float_target(const std::string& label, uint32_t w, uint32_t h, gpu::TextureFormat format,
                    const std::vector<float>& values, gpu::TextureUsage extra = gpu::TextureUsage::None);
// Rewrites such a target's texels (it was made with copy-destination usage).
void write_float(const Target& t, uint32_t w, uint32_t h, gpu::TextureFormat format, const std::vector<float>& values);
std::vector<float> read_r32(const gpu::Texture& t);
std::vector<float> read_rgba16f(const gpu::Texture& t);
std::vector<uint8_t> read_rgba8(const gpu::Texture& t);
// Runs one encoder through the shared queue.
template <typename F>
void submit(F&& record) {
    auto& g = shader_test::gpu_context();
    gpu::CommandEncoder enc = g.device.create_command_encoder({.label = "ssfx_test"});
    record(enc);
    g.queue.submit(enc.finish());
}
uint16_t float_to_half(float f);

}  // namespace ssfx_test
