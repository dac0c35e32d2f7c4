/*
 * Draws shadow page casters through one indirect multi-draw for a range of records instead of one
 * call per caster. Creation decides once whether the device supports this path. Each frame,
 * records that pair a clip matrix with draw arguments go to the prepare step, which builds one
 * command per record and uploads both arrays in the same order. The draw step then turns a record
 * range into a command range, so it depends on prepare having accepted the current frame's
 * records.
 */
#include "engine/renderer/shadows/vsm_gpu_casters.hpp"

#include <bit>
#include <cstring>
#include <string>

#include "base/stop.hpp"
#include "base/switch_grammar.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"

namespace alder {
namespace shadow_wgsl {
extern const std::string_view vsm_indirect_caster;
}  // namespace shadow_wgsl

namespace {

// Room for the largest accepted batch: 131072 records of 80 bytes. Rounding up to a power of two
// cannot exceed it, because the maximum count is itself one.
constexpr uint64_t k_record_binding_bytes = 10485760;

// Depth-only pipeline: there is no fragment stage, and no culling, so both sides of a triangle
// cast. It reads the vertex layout stored at creation.
void create_pipeline(VsmGpuCasters& s, const gpu::Device& device) {
    s.layout = device.create_bind_group_layout(
        {.label = "vsm_indirect_caster_layout", .entries = {layout_entry::storage(0, gpu::ShaderStage::Vertex, true)}});
    gpu::ShaderModule module = device.create_shader_module(
        {.label = "vsm_indirect_caster_shader", .code = std::string(vsm_indirect_caster_shader_text())});
    gpu::PipelineLayout pl = device.create_pipeline_layout(
        {.label = "vsm_indirect_caster_pipeline_layout", .bind_group_layouts = {s.layout}});
    s.pipeline = device.create_render_pipeline(
        {.label = "vsm_indirect_caster_pipeline",
         .layout = pl,
         .vertex = {.module = module, .entry_point = "vs_shadow", .buffers = {s.vertex_layout}},
         .primitive = {.front_face = gpu::FrontFace::Ccw, .cull_mode = gpu::CullMode::None},
         .depth_stencil = shadow_caster_depth_state()});
}

}  // namespace

std::string_view vsm_indirect_caster_shader_text() { return shadow_wgsl::vsm_indirect_caster; }

bool vsm_gpu_casters_switch(std::optional<std::string_view> text) { return !text || off_words(*text); }

void vsm_gpu_casters_create(VsmGpuCasters& s, const gpu::Device& device, const gpu::VertexBufferLayout& vertex_layout,
                            bool allowed, std::optional<std::string_view> switch_text) {
    // Starts from an empty state, dropping earlier handles, capacity and statistics. With a null
    // device, the path therefore stays disabled.
    s = VsmGpuCasters{};
    s.vertex_layout = vertex_layout;
    if (!device) return;
    const gpu::Limits l = device.limits();
    const gpu::Features f = device.features();
    // The commands start at their record through the first instance, many to a draw call.
    const bool features =
        f.contains(gpu::Feature::MultiDrawIndirect) && f.contains(gpu::Feature::IndirectFirstInstance);
    s.enabled =
        allowed && vsm_gpu_casters_switch(switch_text) && features && l.max_storage_buffers_per_shader_stage > 0 &&
        l.max_storage_buffer_binding_size >= k_record_binding_bytes && l.max_buffer_size >= k_record_binding_bytes;
}

VsmGpuCaster vsm_gpu_caster_record(const Mat4& page_matrix, const Mat4& model, uint32_t index_count,
                                   uint32_t first_index, int32_t base_vertex) {
    VsmGpuCaster c;
    // The model matrix applies first, then the page matrix, so each caster needs a separate record
    // for every page it touches.
    const Mat4 m = mat4_mul(page_matrix, model);
    std::memcpy(c.clip_from_local, m.data(), 64);
    c.draw[0] = index_count;
    c.draw[1] = first_index;
    // Keeps the sign bits of a negative base vertex: -1 is stored as 0xFFFFFFFF and becomes -1
    // again when the command is built.
    c.draw[2] = std::bit_cast<uint32_t>(base_vertex);
    return c;
}

bool vsm_gpu_casters_prepare(VsmGpuCasters& s, const gpu::Device& device, const gpu::Queue& queue, uint32_t gpu_pages,
                             std::span<const VsmGpuCaster> records) {
    // 1-2. Statistics and the gate.
    const uint64_t n = records.size();
    const uint32_t n32 = uint32_t(std::min<uint64_t>(n, UINT32_MAX));
    s.stats.gpu_pages = gpu_pages;
    s.stats.records = n32;
    s.stats.uploaded = n32;
    s.stats.drawn_pages = gpu_pages;
    // Counts outside 48 to 131072 are refused, so 47 records return false and 48 pass. Earlier
    // buffers survive a refusal and the draw step does not check for it, so the caller must honour
    // the result.
    if (gpu_pages == 0 || !s.enabled || n < k_vsm_gpu_caster_min || n > k_vsm_gpu_caster_max) {
        s.stats.gpu_pages = s.stats.records = s.stats.uploaded = s.stats.drawn_pages = 0;
        return false;
    }
    // 3. Pipeline on first use.
    if (!s.pipeline) create_pipeline(s, device);
    // 4. Buffers, grown to the next power of two.
    const uint64_t q = std::bit_ceil(n);
    // Capacity counts records and never shrinks: 48 records allocate 64, and 65 later reallocate
    // to 128.
    if (!s.casters || !s.commands_buffer || s.capacity < q) {
        if (!s.layout) stop("enabled VSM indirect caster path owns layout");
        s.casters = device.create_buffer({.label = "vsm_indirect_casters",
                                          .size = q * k_vsm_gpu_caster_bytes,
                                          .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst});
        s.commands_buffer = device.create_buffer({.label = "vsm_indirect_commands",
                                                  .size = q * kIndirectCommandBytes,
                                                  .usage = gpu::BufferUsage::Indirect | gpu::BufferUsage::CopyDst});
        // Rebuilt with the buffers, since the old group still refers to the previous record
        // buffer.
        s.bind_group = device.create_bind_group({.label = "vsm_indirect_caster_bind_group",
                                                 .layout = s.layout,
                                                 .entries = {{.binding = 0, .buffer = s.casters}}});
        s.capacity = q;
    }
    // 5. Commands: the record's position is its first instance.
    s.commands.clear();
    s.commands.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        const VsmGpuCaster& r = records[i];
        // For example, record 3 with draw {36, 120, 0xFFFFFFFF, 0} becomes {36, 1, 120, -1, 3}.
        s.commands.push_back({r.draw[0], 1, r.draw[1], std::bit_cast<int32_t>(r.draw[2]), uint32_t(i)});
    }
    // 6. Uploads.
    if (!s.casters || !s.commands_buffer) stop("enabled VSM indirect caster path owns resources");
    // Writes only the first n slots; later ones may keep older data, so draw ranges must end at or
    // before n.
    queue.write_buffer(s.casters, 0, records.data(), n * k_vsm_gpu_caster_bytes);
    queue.write_buffer(s.commands_buffer, 0, s.commands.data(), n * kIndirectCommandBytes);
    return true;
}

void vsm_gpu_casters_draw(VsmGpuCasters& s, gpu::RenderPassEncoder& pass, uint32_t first, uint32_t end,
                          const gpu::Buffer& arena_vertices, const gpu::Buffer& arena_indices) {
    if (first >= end || !s.commands_buffer) return;
    if (!s.pipeline) stop("enabled VSM indirect caster path owns render pipeline");
    pass.set_pipeline(s.pipeline);
    pass.set_bind_group(0, s.bind_group);
    pass.set_vertex_buffer(0, arena_vertices);
    pass.set_index_buffer(arena_indices, gpu::IndexFormat::Uint32);
    // The range is half-open: first 10 and end 14 skip ten commands and issue four.
    pass.multi_draw_indexed_indirect(s.commands_buffer, uint64_t(first) * kIndirectCommandBytes, end - first);
}

}  // namespace alder
