// Depth-stencil state of the renderer's Depth32Float passes: no stencil.
#pragma once

#include "platform/gpu/gpu.hpp"

namespace alder {

inline gpu::DepthStencilState depth32_state(bool write, gpu::CompareFunction compare) {
    return {.format = gpu::TextureFormat::Depth32Float,
            .depth_write_enabled = write,
            .depth_compare = compare,
            .stencil_read_mask = 0,
            .stencil_write_mask = 0};
}

}  // namespace alder
