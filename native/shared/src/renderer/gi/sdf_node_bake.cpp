/*
 * Bakes queued scene nodes into distance-field volumes on the GPU and hands the results of keyed
 * nodes to a disk cache. Recording takes a batch of handles from the scene's queue, drops those
 * that do not resolve, and runs the rest in one compute pass with a parameter block and bind group
 * per node. Keyed nodes then get a texture-to-buffer copy in the same encoder. The readback
 * buffers wait in the pending list until the cache write step maps them, which must come after
 * that encoder was submitted.
 */
#include "engine/renderer/gi/sdf_node_bake.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/core/uniform_bytes.hpp"
#include "engine/renderer/gi/embedded_wgsl.hpp"
#include "engine/renderer/gi/gi_bake.hpp"
#include "engine/renderer/scene/scene.hpp"

namespace alder {

namespace {
constexpr gpu::ShaderStage kC = gpu::ShaderStage::Compute;
constexpr uint32_t kRes = kSdfNodeResolution;
}  // namespace

// The batch is copied out before the erase, so order is kept: with 11 handles queued, the first 8
// are returned and 3 wait for the next call. An empty queue gives an empty batch.
std::vector<double> sdf_bake_take(std::vector<double>& queue) {
    const size_t n = std::min<size_t>(queue.size(), kSdfBakesPerFrame);
    std::vector<double> batch(queue.begin(), queue.begin() + std::ptrdiff_t(n));
    queue.erase(queue.begin(), queue.begin() + std::ptrdiff_t(n));
    return batch;
}

std::optional<uint32_t> sdf_bake_resolve(const Scene& scene, double handle) {
    const std::optional<uint32_t> slot = scene_handle_resolve(scene, handle);
    if (!slot) return std::nullopt;
    const SceneNode& n = scene.nodes[*slot];
    if (!n.distance_field_texture || !n.distance_field_view || !n.vertex_buffer || !n.index_buffer) return std::nullopt;
    if (n.index_count == 0 || n.index_count % 3 != 0) return std::nullopt;
    // The volume is baked from the GPU buffers, which hold the node's CPU arrays.
    const std::vector<uint32_t>& idx = node_indices(n);
    const size_t vertices = node_vertices(n).size();
    // The range check below reads the CPU indices in place of the GPU buffer, so it proves
    // something only when both have the same length.
    if (idx.size() != n.index_count) return std::nullopt;
    // With 24 vertices the largest index accepted is 23; one index beyond that refuses the whole
    // node.
    if (std::any_of(idx.begin(), idx.end(), [&](uint32_t i) { return i >= vertices; })) return std::nullopt;
    return slot;
}

std::array<uint8_t, kSdfBakeParamsBytes> sdf_bake_params(const SceneNode& n) {
    std::array<uint8_t, kSdfBakeParamsBytes> b{};
    float lo[3], hi[3];
    for (size_t k = 0; k < 3; ++k) {
        lo[k] = n.local_bounds_min[k];
        // A flat floor with min and max y both 0 gets a top of 0.0001, so its box still has some
        // height.
        hi[k] = std::max(n.local_bounds_max[k], lo[k] + 0.0001f);
    }
    uniform_bytes::put4f(b.data(), lo[0], lo[1], lo[2], 0.0f);
    uniform_bytes::put4f(b.data() + 16, hi[0], hi[1], hi[2], 0.0f);
    // The triangle count starts at byte 32, after the two 16-byte bounds, and the four words end
    // exactly at 48.
    uniform_bytes::put4u(b.data() + 32, n.index_count / 3, kRes, 0, 0);
    return b;
}

// An alignment of 256 gives (48 + 255) / 256 * 256 = 256, and 32 gives 64. Zero is treated as 1,
// which avoids a division by zero and gives 48.
uint64_t sdf_bake_block_stride(uint32_t alignment) {
    const uint64_t a = std::max<uint64_t>(alignment, 1);
    return (kSdfBakeParamsBytes + a - 1) / a * a;
}

std::string sdf_node_bake_text() {
    return std::string(gi_wgsl::sdf_triangle_distance) + "\n" + std::string(gi_wgsl::sdf_node_bake);
}

SdfNodeBake sdf_node_bake_create(const gpu::Device& device) {
    SdfNodeBake b;
    b.device = device;
    b.stride = sdf_bake_block_stride(device.limits().min_uniform_buffer_offset_alignment);
    gpu::ShaderModule module =
        device.create_shader_module({.label = "sdf_bake_shader", .code = sdf_node_bake_text()});
    // The bind groups made in sdf_bake_record must fill these same four slots with the same kinds
    // of resource.
    b.layout = device.create_bind_group_layout(
        {.label = "sdf_bake_layout",
         .entries = {layout_entry::uniform(0, kC, kSdfBakeParamsBytes), layout_entry::storage(1, kC, true),
                     layout_entry::storage(2, kC, true),
                     layout_entry::storage_texture(3, kC, gpu::TextureFormat::R32Float, gpu::TextureViewDimension::D3)}});
    b.pipeline = lazy_compute_pipeline_new(
        device,
        {.label = "sdf_bake_pipeline",
         .layout = device.create_pipeline_layout({.label = "sdf_bake_pl_layout", .bind_group_layouts = {b.layout}}),
         .module = module,
         .entry_point = "cs_main"});
    b.uniform = device.create_buffer({.label = "sdf_bake_uniform",
                                      .size = b.stride * kSdfBakesPerFrame,
                                      .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    return b;
}

// Handles leave the queue even when they do not resolve, so a refused node is not tried again
// unless something queues it anew. The returned slots follow queue order, and a handle queued
// twice within a batch is baked twice.
std::vector<uint32_t> sdf_bake_record(SdfNodeBake& b, Scene& scene, const gpu::Queue& queue,
                                      gpu::CommandEncoder& encoder, std::vector<SdfPendingWrite>& pending,
                                      Profiler* profiler) {
    std::vector<uint32_t> baked;
    if (scene.sdf_requests.empty()) return baked;
    for (const double h : sdf_bake_take(scene.sdf_requests))
        if (const std::optional<uint32_t> slot = sdf_bake_resolve(scene, h)) baked.push_back(*slot);
    if (baked.empty()) return baked;
    std::vector<gpu::BindGroup> groups;
    for (size_t k = 0; k < baked.size(); ++k) {
        const SceneNode& n = scene.nodes[baked[k]];
        const auto params = sdf_bake_params(n);
        // Queue writes land before the submitted commands run, so each node needs its own block.
        // With one shared offset, every dispatch would see the last node's parameters. At a stride
        // of 256 the third node's block starts at 512.
        queue.write_buffer(b.uniform, k * b.stride, params.data(), params.size());
        groups.push_back(b.device.create_bind_group({.label = "sdf_bake_bg",
                                                     .layout = b.layout,
                                                     .entries = {{.binding = 0,
                                                                  .buffer = b.uniform,
                                                                  .offset = k * b.stride,
                                                                  .size = kSdfBakeParamsBytes},
                                                                 {.binding = 1, .buffer = n.vertex_buffer},
                                                                 {.binding = 2, .buffer = n.index_buffer},
                                                                 {.binding = 3, .texture_view = n.distance_field_view}}}));
    }
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass(
        {.label = "sdf_bake_pass",
         .timestamp_writes = profiler ? profiler_pass_timestamps(*profiler, "sdf_bake_pass") : std::nullopt});
    pass.set_pipeline(b.pipeline->compute_pipeline());
    for (const gpu::BindGroup& g : groups) {
        pass.set_bind_group(0, g);
        // This is 32 / 4 = 8 workgroups per axis, which fills the volume only while the shader's
        // workgroup is 4 texels wide on each axis.
        pass.dispatch_workgroups(kRes / 4, kRes / 4, kRes / 4);
    }
    // Texture copies cannot be recorded inside a compute pass, so it has to end before the
    // readback loop.
    pass.end();
    for (const uint32_t slot : baked) {
        const SceneNode& n = scene.nodes[slot];
        if (!n.distance_field_key) continue;
        SdfPendingWrite w{.key = *n.distance_field_key,
                          .readback = b.device.create_buffer({.label = "sdf_cache_readback",
                                                              .size = kSdfReadbackBytes,
                                                              .usage = gpu::BufferUsage::MapRead |
                                                                       gpu::BufferUsage::CopyDst})};
        // A row of 32 R32Float texels takes 128 bytes, but the copy needs rows aligned to 256, so
        // half of each row is padding.
        encoder.copy_texture_to_buffer(
            {.texture = n.distance_field_texture},
            {.buffer = w.readback, .layout = {.bytes_per_row = uint32_t(kSdfReadbackRowBytes), .rows_per_image = kRes}},
            {kRes, kRes, kRes});
        pending.push_back(std::move(w));
    }
    return baked;
}

size_t sdf_cache_write(const gpu::Device& device, std::vector<SdfPendingWrite>& pending) {
    // The list is taken over whole, so a readback that fails to map or store is dropped rather
    // than retried on the next call.
    std::vector<SdfPendingWrite> writes = std::move(pending);
    pending.clear();
    if (writes.empty()) return 0;
    std::vector<int> state(writes.size(), 0);  // 0 waiting, 1 mapped, 2 failed
    // The callbacks write into the local state vector by reference. It is never resized, and the
    // wait loop below does not end while an entry is still 0, so none of them can outlive it.
    for (size_t i = 0; i < writes.size(); ++i)
        writes[i].readback.map_async(gpu::MapMode::Read, 0, kSdfReadbackBytes,
                                     [&state, i](gpu::MapAsyncStatus status, std::string_view) {
                                         state[i] = status == gpu::MapAsyncStatus::Success ? 1 : 2;
                                     });
    while (std::find(state.begin(), state.end(), 0) != state.end()) device.poll(gpu::PollType::Wait);
    size_t stored = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        if (state[i] != 1) continue;
        const auto* p = static_cast<const uint8_t*>(writes[i].readback.get_const_mapped_range());
        // The payload owns its bytes and must be made before unmap, which ends the validity of the
        // mapped pointer.
        const std::optional<std::vector<uint8_t>> payload =
            sdf_readback_payload(std::span<const uint8_t>(p, kSdfReadbackBytes));
        writes[i].readback.unmap();
        if (payload && !sdf_cache_store(writes[i].key, *payload)) ++stored;
    }
    return stored;
}

}  // namespace alder
