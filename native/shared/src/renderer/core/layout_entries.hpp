// Bind-group layout entries by kind, for the renderer's layouts: the binding, then the stages
// that see it, then what differs from the common case.
#pragma once

#include <cstdint>

#include "platform/gpu/gpu.hpp"

namespace alder::layout_entry {

// Fills only the buffer member and leaves the texture, sampler and storage-texture members at
// their defaults; which member is filled is what tells the layout the kind of the entry. The
// designated initializers have to stay in the order the struct declares its members.
inline gpu::BindGroupLayoutEntry uniform(uint32_t binding, gpu::ShaderStage stage, uint64_t min_size = 0) {
    return {.binding = binding,
            .visibility = stage,
            .buffer = {.type = gpu::BufferBindingType::Uniform, .min_binding_size = min_size}};
}

// read_only has no default, so a caller must choose the access and has to match what the shader
// declares. In WebGPU the writable kind is not allowed in the vertex stage.
inline gpu::BindGroupLayoutEntry storage(uint32_t binding, gpu::ShaderStage stage, bool read_only,
                                         uint64_t min_size = 0) {
    return {.binding = binding,
            .visibility = stage,
            .buffer = {.type = read_only ? gpu::BufferBindingType::ReadOnlyStorage : gpu::BufferBindingType::Storage,
                       .min_binding_size = min_size}};
}

// The defaults describe a filterable 2D colour texture. Depth, integer or unfilterable formats
// need their own sample type, and array or cube views their own dimension.
inline gpu::BindGroupLayoutEntry texture(uint32_t binding, gpu::ShaderStage stage,
                                         gpu::TextureSampleType type = gpu::TextureSampleType::Float,
                                         gpu::TextureViewDimension dim = gpu::TextureViewDimension::D2) {
    return {.binding = binding, .visibility = stage, .texture = {.sample_type = type, .view_dimension = dim}};
}

// The default pairs with the Float default of texture(); a depth-comparison sampler must pass its
// type.
inline gpu::BindGroupLayoutEntry sampler(uint32_t binding, gpu::ShaderStage stage,
                                         gpu::SamplerBindingType type = gpu::SamplerBindingType::Filtering) {
    return {.binding = binding, .visibility = stage, .sampler = {.type = type}};
}

// A write-only storage texture.
inline gpu::BindGroupLayoutEntry storage_texture(uint32_t binding, gpu::ShaderStage stage, gpu::TextureFormat format,
                                                 gpu::TextureViewDimension dim = gpu::TextureViewDimension::D2) {
    return {.binding = binding,
            .visibility = stage,
            .storage_texture = {.access = gpu::StorageTextureAccess::WriteOnly, .format = format, .view_dimension = dim}};
}

}  // namespace alder::layout_entry
