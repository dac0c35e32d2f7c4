// The visibility buffer: a per-pixel word naming the draw and triangle seen there, written after
// (or by) the GPU-driven depth prepass; validate and debug rebuild each pixel's triangle from the
// word alone, shade lights the eligible pixels in one full-screen pass.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/renderer/scene/arena.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct Profiler;

// What decides availability; visibility_runtime_create takes it from the device and the switch.
struct VisibilityOptions {
    uint8_t mode = 0;  // 0 off, 1 validate, 2 debug, 3 shade
    bool primitive_index = false;
    uint32_t storage_buffers_per_stage = 8;
};

VisibilityBufferRuntime visibility_runtime_create(const gpu::Device& device, bool gpu_driven_enabled,
                                                  const gpu::BindGroupLayout& draw_layout,
                                                  const gpu::BindGroupLayout& lighting_layout,
                                                  const std::optional<gpu::BindGroupLayout>& global_material_layout,
                                                  const gpu::BindGroupLayout& joint_layout,
                                                  const std::optional<std::string>& gpu_scene_text,
                                                  const VisibilityOptions& options);

// The mode's names in messages, and its composition.
const char* visibility_mode_name(uint8_t mode);
const char* visibility_composition_name(uint8_t mode);

// VertexOutputScene gains the draw index, which both vertex returns set.
std::string visibility_vertex_output_patch(std::string_view gpu_scene_text);
// The raster shader: the patched scene shader and its fs_visibility_buffer entry.
std::string visibility_raster_source(std::string_view gpu_scene_text);
std::string visibility_reconstruct_source();
// Replaces the one occurrence of an anchor; none or several stop naming it.
void visibility_anchor_replace(std::string& text, std::string_view anchor, std::string_view with);
// shade_main_scene taking analytic gradients in place of screen-space derivatives, and the text
// before it; fs_main_scene and what follows are dropped.
std::string visibility_shade_main_splice(std::string_view gpu_scene_text);
// The shading pass's shader: the spliced, prepass-stripped GPU-driven text, the visibility ABI
// and the full-screen shading entries.
std::string visibility_pbr_shader_source(std::string_view gpu_scene_text);

// The three storage windows over `used` vertex bytes for a device's binding size and alignment;
// stops when they cannot cover the arena.
std::array<VisibilityWindow, 3> visibility_vertex_windows(uint64_t max_binding, uint64_t min_alignment, uint64_t used,
                                                          uint64_t arena_size);

struct VisibilityArena {
    gpu::Buffer vertices;
    uint64_t vertex_bytes = 0;
    gpu::Buffer indices;
    gpu::Buffer draw_records;
    uint64_t capacity = 0;
    uint64_t generation = 0;
};
// (textures created, bind groups created); both 0 when nothing was rebuilt.
std::pair<uint32_t, uint32_t> visibility_resources_ensure(VisibilityBufferRuntime& v, const gpu::Device& device,
                                                          uint32_t width, uint32_t height,
                                                          const VisibilityArena& arena);

// Validate and debug: counts, resources, the raster pass and the reconstruction.
std::pair<uint32_t, uint32_t> visibility_raster_and_reconstruct(
    GpuDrivenState& s, const gpu::Device& device, gpu::CommandEncoder& encoder, Profiler& profiler,
    const gpu::TextureView& depth, const gpu::BindGroup& lighting, const gpu::BindGroup& global_material,
    const gpu::BindGroup& joints, uint32_t width, uint32_t height);
// Validate, debug and shade: the counts, resources and raster pass above (shade stops after the
// raster). Shade: the full-screen shading of the rastered ids in the open main pass; true when drawn.
bool visibility_shade_draw(VisibilityBufferRuntime& v, gpu::RenderPassEncoder& pass, const gpu::BindGroup& draws,
                           const gpu::BindGroup& lighting, const gpu::BindGroup& global_material,
                           const gpu::BindGroup& joints);
// Debug: the reconstruction over the output colour, when the raster ran this frame.
void visibility_debug_overlay_record(GpuDrivenState& s, gpu::CommandEncoder& encoder, Profiler& profiler,
                                     const gpu::TextureView& output);

}  // namespace alder
