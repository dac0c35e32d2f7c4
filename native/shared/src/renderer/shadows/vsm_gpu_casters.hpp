// Indirect drawing of virtual shadow page casters whose geometry lives in the shared arena: one
// storage buffer of per-caster clip matrices and one multi-draw per page.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/renderer/core/matrix_bounds.hpp"
#include "engine/renderer/scene/arena.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

inline constexpr uint32_t k_vsm_gpu_caster_min = 48;
inline constexpr uint32_t k_vsm_gpu_caster_max = 131072;
inline constexpr uint64_t k_vsm_gpu_caster_bytes = 80;

// clip_from_local (column-major), then (index count, first index, base vertex bits, 0).
struct VsmGpuCaster {
    float clip_from_local[16] = {};
    uint32_t draw[4] = {};
};
static_assert(sizeof(VsmGpuCaster) == k_vsm_gpu_caster_bytes);

struct VsmGpuCasterStats {
    uint32_t jobs = 0;
    uint32_t largest_eligible = 0;
    uint32_t gpu_pages = 0;
    uint32_t records = 0;
    uint32_t uploaded = 0;
    uint32_t drawn_pages = 0;
};

struct VsmGpuCasters {
    std::vector<DrawIndexedIndirect> commands;
    gpu::VertexBufferLayout vertex_layout;
    gpu::BindGroupLayout layout;
    gpu::RenderPipeline pipeline;
    gpu::Buffer casters;          // "vsm_indirect_casters"
    gpu::Buffer commands_buffer;  // "vsm_indirect_commands"
    gpu::BindGroup bind_group;
    uint64_t capacity = 0;
    VsmGpuCasterStats stats;
    uint8_t enabled = 0;
};

// ALDER_VSM_GPU_CASTERS: unset or unreadable is on; "0", "off", "false", "disabled" (trimmed, any
// case) are off.
bool vsm_gpu_casters_switch(std::optional<std::string_view> text);
// On when allowed, switched on, and the device can bind 10 MiB of records and draw many indexed
// commands from one buffer with their first instance.
void vsm_gpu_casters_create(VsmGpuCasters& s, const gpu::Device& device, const gpu::VertexBufferLayout& vertex_layout,
                            bool allowed, std::optional<std::string_view> switch_text);
// The record of one caster on a page.
VsmGpuCaster vsm_gpu_caster_record(const Mat4& page_matrix, const Mat4& model, uint32_t index_count,
                                   uint32_t first_index, int32_t base_vertex);
// Uploads this frame's records and commands; whether the pages may draw through the path.
bool vsm_gpu_casters_prepare(VsmGpuCasters& s, const gpu::Device& device, const gpu::Queue& queue, uint32_t gpu_pages,
                             std::span<const VsmGpuCaster> records);
// Records first .. end - 1 into the current page pass.
void vsm_gpu_casters_draw(VsmGpuCasters& s, gpu::RenderPassEncoder& pass, uint32_t first, uint32_t end,
                          const gpu::Buffer& arena_vertices, const gpu::Buffer& arena_indices);

std::string_view vsm_indirect_caster_shader_text();

}  // namespace alder
