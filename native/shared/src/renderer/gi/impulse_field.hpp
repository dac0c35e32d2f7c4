// The impulse field: a decaying 256 x 256 top-down field of circular splats over world x and z
// in [-64, 64], updated once per 3D frame by one compute pass into the other of two textures.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/core/lazy_pipeline.hpp"

namespace alder {

inline constexpr uint32_t kImpulseFieldSize = 256;
inline constexpr uint32_t kImpulseMaxSplats = 16;
inline constexpr float kImpulseDecay = 0.968f;
inline constexpr uint64_t kImpulseInfoBytes = 288;

struct ImpulseSplat {
    float pos[2] = {0, 0};  // world x, z
    float radius = 0;
    float strength = 0;
};
static_assert(sizeof(ImpulseSplat) == 16);

struct ImpulseField {
    std::vector<ImpulseSplat> queue;
    gpu::Texture texture_a;  // "impulse_field_a"
    gpu::Texture texture_b;  // "impulse_field_b"
    gpu::TextureView view_a;
    gpu::TextureView view_b;
    LazyPipelineRef pipeline;  // "impulse_field_pipeline"
    gpu::BindGroupLayout layout;
    gpu::Buffer info;  // "impulse_field_info"
    gpu::Sampler sampler;
    bool a_is_current = true;
    gpu::Device device;
};

ImpulseField impulse_field_create(const gpu::Device& device, const gpu::Queue& queue);
// The info block of one update: the constants, the first 16 queued splats, zeros after them.
std::array<uint8_t, kImpulseInfoBytes> impulse_field_info_bytes(const std::vector<ImpulseSplat>& queue);
// Records the update and swaps the current texture; the queue is emptied.
void impulse_field_update(ImpulseField& f, const gpu::Queue& queue, gpu::CommandEncoder& encoder);
const gpu::TextureView& impulse_field_current_view(const ImpulseField& f);
const gpu::Texture& impulse_field_current_texture(const ImpulseField& f);

}  // namespace alder
