// GPU-driven opaque drawing: the record table is uploaded, a compute pass culls it into indexed
// indirect commands, and the prepass and main pass draw every record with one indirect call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/renderer/materials/scene_specialize.hpp"
#include "engine/renderer/scene/arena.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

// The four scene targets of the GPU-driven main pipelines (HDR colour blended by alpha).
std::vector<gpu::ColorTargetState> gpu_driven_scene_targets();
// Vertex buffers of a vertex entry of the GPU-driven shaders: the arena's vertices, and for
// `vs_depth_records` and `vs_main_records` also the record table stepped per instance (its first
// 192 bytes: mvp, model and prev_mvp columns at locations 4 to 15).
std::vector<gpu::VertexBufferLayout> gpu_driven_vertex_buffers(std::string_view entry);

// Text edits of the shaders: one anchor replaced, stopping with `what` and the anchor unless it
// occurs exactly once.
size_t shader_count_of(std::string_view text, std::string_view what);
void shader_replace_once(std::string& text, std::string_view anchor, std::string_view with, std::string_view what);
// Stops with `what` and the anchor unless the anchor occurs exactly once.
void require_once(std::string_view text, std::string_view anchor, std::string_view what);
// A shader text with its //RECORD line replaced by the GpuDrawRecord declarations.
std::string gpu_draw_record_wgsl(std::string_view text);

// The scene shader with per-draw uniforms read from the record table by instance index and the
// material read through the global material indirection. Stops on a missing anchor.
std::string gpu_driven_scene_source(std::string_view scene_text);
// The GPU-driven scene shader with `vs_depth_records`, the depth-only vertex entry of rigid
// records (no skinning, no wind, no alpha test): the clip position from the record's mvp, read as
// instance-rate attributes of the record table. Stops on a missing anchor.
std::string gpu_driven_depth_records_source(std::string_view gpu_scene_text);
// The prepassed GPU-driven scene shader with `vs_main_records`, vs_main_scene for rigid records,
// its matrices read as instance-rate attributes. Stops on a missing anchor.
std::string gpu_driven_main_records_source(std::string_view gpu_prepassed_text);
// The cull shader, with the second (compatibility) command stream when asked.
std::string gpu_driven_cull_source(bool compatibility);
// The compatibility edit of a cull shader text; stops when an anchor is not there exactly once.
std::string gpu_driven_cull_compat_edit(std::string_view cull_text);
// The compatibility forward shader: fragments of visibility-eligible records are discarded.
std::string gpu_driven_compat_source(std::string_view gpu_scene_text);

// What decides the path; gpu_driven_create reads it from the device and the switches.
struct GpuDrivenOptions {
    bool allowed = true;  // the switch does not turn the path off
    bool indirect_first_instance = false;
    bool indirect_count = false;
    bool compatibility = false;  // visibility shading on a device that can take it
    uint8_t visibility_mode = 0;
    bool primitive_index = false;
    uint32_t storage_buffers_per_stage = 8;
};
GpuDrivenOptions gpu_driven_options(const gpu::Device& device);

// Buffers, layouts and bind groups always; shaders and pipelines only when enabled.
GpuDrivenState gpu_driven_create(const gpu::Device& device, const gpu::BindGroupLayout& lighting_layout,
                                 const gpu::BindGroupLayout& joint_layout,
                                 const std::optional<gpu::BindGroupLayout>& global_material_layout,
                                 std::string_view scene_text);
GpuDrivenState gpu_driven_create_with(const gpu::Device& device, const gpu::BindGroupLayout& lighting_layout,
                                      const gpu::BindGroupLayout& joint_layout,
                                      const std::optional<gpu::BindGroupLayout>& global_material_layout,
                                      std::string_view scene_text, const GpuDrivenOptions& options);

// Grows the record, command and compatibility buffers to the smallest power of two holding n
// records (never shrinks) and rebuilds the two bind groups.
void gpu_driven_reserve(GpuDrivenState& s, const gpu::Device& device, uint64_t n);

// Stores the statistics; with records on an enabled path uploads them and records the cull pass.
void gpu_driven_cull_dispatch(GpuDrivenState& s, const gpu::Device& device, const gpu::Queue& queue,
                              gpu::CommandEncoder& encoder, const std::array<std::array<float, 4>, 6>& planes,
                              uint32_t fallback, uint32_t in_frustum, uint32_t out_of_frustum);

// A range of the uploaded records (clamped to them).
struct GpuDrawRange {
    uint32_t first = 0;
    uint32_t count = 0xFFFFFFFFu;
};
// One multi-draw over the last uploaded records (or a range of them) into a pass whose pipeline
// the caller has set.
void gpu_driven_issue_draws(GpuDrivenState& s, gpu::RenderPassEncoder& pass, const gpu::BindGroup& lighting,
                            const gpu::BindGroup& global_material, const gpu::BindGroup& joints, bool compatibility,
                            GpuDrawRange range = {});

// The 112 bytes of the cull parameters: six planes, then (n, 0, 0, 0).
std::array<uint8_t, 112> cull_params_pack(const std::array<std::array<float, 4>, 6>& planes, uint32_t n);

}  // namespace alder
