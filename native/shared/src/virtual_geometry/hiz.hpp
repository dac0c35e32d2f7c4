// The virtual Hi-Z capture: the renderer's depth pyramid reduced into the selector's 256 × 256
// texture and halved eight times, with the instances it covers, for the next frame's occlusion.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "engine/virtual_geometry/selector.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

// The (source, destination) sizes of the reduce and of the eight halvings after it.
struct VirtualHizStep {
    std::array<uint32_t, 2> source, destination;
};
std::array<VirtualHizStep, kVirtualHizMips> vg_hiz_chain(uint32_t width, uint32_t height);

// (mesh ID, instance index, source filter) of every instance, ascending, duplicates removed.
std::vector<std::array<uint32_t, 3>> vg_hiz_covered(std::span<const GpuVirtualInstance> instances);

// Records the reduce and the eight downsamples from `source` (width × height texels) and makes the
// capture pending.
void vg_hiz_reduce_record(VirtualGeometrySelector& selector, const gpu::Device& device, const gpu::Queue& queue,
                          gpu::CommandEncoder& encoder, const gpu::TextureView& source, uint32_t width,
                          uint32_t height, const VirtualFrameDescriptor& descriptor,
                          std::span<const GpuVirtualInstance> instances);

// After submission: the pending capture becomes the active one.
void vg_hiz_promote(VirtualGeometrySelector& selector);
// On a resize: both captures and the cached reduce bind group are dropped.
void vg_hiz_reset(VirtualGeometrySelector& selector);

std::string virtual_hiz_wgsl();

}  // namespace alder
