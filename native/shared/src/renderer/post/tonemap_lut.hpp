// The AgX tone table, baked once on the GPU at renderer construction, and the tone-curve WGSL
// library that the bake and the final composite are built on.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/gpu/gpu.hpp"

namespace alder {

inline constexpr uint32_t k_tonemap_lut_size = 64;

struct TonemapLutBake;

struct TonemapLut {
    gpu::Texture texture;  // "tonemap_lut"
    gpu::TextureView view;
    std::shared_ptr<TonemapLutBake> pending;  // a started bake not yet submitted
};

// The tone-curve library text (prefixed to every shader built on it).
std::string_view tonemap_library_wgsl();
// The library followed by the bake entry point.
std::string tonemap_lut_bake_wgsl();

// Creates the table and starts its bake: the bake pipeline compiles on a worker thread while the
// caller goes on; tonemap_lut_bake_complete submits the bake before the table is first read.
TonemapLut tonemap_lut_bake(const gpu::Device& device, const gpu::Queue& queue);
TonemapLut tonemap_lut_bake_start(const gpu::Device& device, const std::string& bake_source,
                                  gpu::TextureUsage extra_usage);
// Waits for the compile, then submits the bake. A failed bake reports one line on stderr and
// leaves the identity curve (clamped to the display range) in the table, replacing the texture
// and view. False when no bake was pending.
bool tonemap_lut_bake_complete(TonemapLut& lut, const gpu::Device& device, const gpu::Queue& queue);
// Start and completion at once, with a given bake shader text and extra texture usages (tests
// read the table back).
TonemapLut tonemap_lut_bake_from(const gpu::Device& device, const gpu::Queue& queue, const std::string& bake_source,
                                 gpu::TextureUsage extra_usage);

}  // namespace alder
