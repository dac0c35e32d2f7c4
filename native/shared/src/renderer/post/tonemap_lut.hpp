// The AgX tone table, baked once on the GPU at renderer construction, and the tone-curve WGSL
// library that the bake and the final composite are built on.
#pragma once

#include <string>
#include <string_view>

#include "platform/gpu/gpu.hpp"

namespace alder {

inline constexpr uint32_t k_tonemap_lut_size = 64;

struct TonemapLut {
    gpu::Texture texture;  // "tonemap_lut"
    gpu::TextureView view;
};

// The tone-curve library text (prefixed to every shader built on it).
std::string_view tonemap_library_wgsl();
// The library followed by the bake entry point.
std::string tonemap_lut_bake_wgsl();

// Creates the table, bakes it and submits the bake. A failed bake reports one line on stderr and
// leaves the identity curve (clamped to the display range) in the table.
TonemapLut tonemap_lut_bake(const gpu::Device& device, const gpu::Queue& queue);
// Compiles the bake pipeline once with objects of its own and drops them, so that the bake's own
// compile is served by the driver's cache; construction runs it on a worker thread while it
// builds what comes before the bake. Errors are left to the bake itself.
void tonemap_lut_bake_prewarm(const gpu::Device& device);
// The same with a given bake shader text and extra texture usages (tests read the table back).
TonemapLut tonemap_lut_bake_from(const gpu::Device& device, const gpu::Queue& queue, const std::string& bake_source,
                                 gpu::TextureUsage extra_usage);

}  // namespace alder
