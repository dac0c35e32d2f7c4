/*
 * Runs the GPU half of the distance-field clipmap and ties it to the renderer's frame.
 * scene_sdf_clipmap_run asks sdf_clipmap_frame_cpu what to do, then drops the current bake, starts
 * a new one from the returned upload, or records the next batch of slices. Slices go into a
 * staging volume that is copied over the live one after the last batch, so the live field holds
 * the previous complete result while a bake runs. The GPU objects and the bake state belong to the
 * renderer, while the soup builder and the kept soup are shared through a mutex.
 */
#include "engine/renderer/gi/sdf_clipmap_bake.hpp"

#include <cstring>
#include <vector>

#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/gi/embedded_wgsl.hpp"
#include "engine/renderer/gi/gi_resources.hpp"
#include "engine/renderer/scene/scene.hpp"

namespace alder {
namespace {

constexpr uint32_t kRes = kSdfClipmapResolution;

gpu::Buffer storage_with(const gpu::Device& device, const gpu::Queue& queue, const char* label, const void* data,
                         size_t bytes) {
    // Rounds up to a multiple of 4, so 10 bytes would get a 12-byte buffer. The callers here pass
    // counts of 4-byte values, which the rounding leaves unchanged.
    const uint64_t size = (uint64_t(bytes) + 3) & ~uint64_t(3);
    gpu::Buffer b = device.create_buffer(
        {.label = label, .size = size, .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst});
    queue.write_buffer(b, 0, data, bytes);
    return b;
}

gpu::BindGroupLayoutEntry storage_entry(uint32_t binding) {
    return {.binding = binding,
            .visibility = gpu::ShaderStage::Compute,
            .buffer = {.type = gpu::BufferBindingType::ReadOnlyStorage}};
}

}  // namespace

// The newline between the two sources keeps the last line of the first, which may be a comment,
// from swallowing the first line of the second.
std::string sdf_clipmap_bake_text() {
    return std::string(gi_wgsl::sdf_triangle_distance) + "\n" + std::string(gi_wgsl::sdf_clipmap_bake);
}

SdfClipmapGpu sdf_clipmap_gpu_create(const gpu::Device& device, const gpu::Queue& queue) {
    SdfClipmapGpu g;
    g.device = device;
    gpu::ShaderModule module = device.create_shader_module(
        {.label = "sdf_clipmap_bake_shader", .code = sdf_clipmap_bake_text()});
    // The binding numbers are a contract with the bind group made in sdf_clipmap_gpu_start and
    // with the shader: 0 parameters, 1 vertices, 2 indices, 3 the written volume, 4 cell offsets,
    // 5 cell triangles. Change them together.
    g.layout = device.create_bind_group_layout(
        {.label = "sdf_clipmap_bake_layout",
         .entries = {{.binding = 0,
                      .visibility = gpu::ShaderStage::Compute,
                      .buffer = {.type = gpu::BufferBindingType::Uniform, .min_binding_size = kSdfClipmapParamsBytes}},
                     storage_entry(1),
                     storage_entry(2),
                     {.binding = 3,
                      .visibility = gpu::ShaderStage::Compute,
                      .storage_texture = {.access = gpu::StorageTextureAccess::WriteOnly,
                                          .format = gpu::TextureFormat::R32Float,
                                          .view_dimension = gpu::TextureViewDimension::D3}},
                     storage_entry(4),
                     storage_entry(5)}});
    gpu::PipelineLayout pl =
        device.create_pipeline_layout({.label = "sdf_clipmap_bake_pl_layout", .bind_group_layouts = {g.layout}});
    g.pipeline = lazy_compute_pipeline_new(
        device, {.label = "sdf_clipmap_bake_pipeline", .layout = pl, .module = module, .entry_point = "cs_main"});
    g.live = device.create_texture({.label = "scene_sdf_clipmap",
                                    .size = {kRes, kRes, kRes},
                                    .dimension = gpu::TextureDimension::D3,
                                    .format = gpu::TextureFormat::R32Float,
                                    .usage = gpu::TextureUsage::CopyDst | gpu::TextureUsage::TextureBinding |
                                             gpu::TextureUsage::StorageBinding | gpu::TextureUsage::CopySrc});
    // Written only by the compute pass and read only by the final copy, so unlike the live volume
    // it has neither CopyDst nor TextureBinding usage. Size and format must equal the live
    // volume's for that copy.
    g.staging = device.create_texture({.label = "scene_sdf_clipmap_staging",
                                       .size = {kRes, kRes, kRes},
                                       .dimension = gpu::TextureDimension::D3,
                                       .format = gpu::TextureFormat::R32Float,
                                       .usage = gpu::TextureUsage::CopySrc | gpu::TextureUsage::StorageBinding});
    g.live_view = g.live.create_view();
    g.staging_view = g.staging.create_view();
    // Gives readers defined values before the first bake lands: 64 x 64 x 64 floats, 1 MiB in rows
    // of 256 bytes.
    const std::vector<float> zeros(size_t(kRes) * kRes * kRes, 0.0f);
    queue.write_texture({.texture = g.live}, zeros.data(), zeros.size() * 4,
                        {.bytes_per_row = kRes * 4, .rows_per_image = kRes}, {kRes, kRes, kRes});
    return g;
}

// Packs three 16-byte rows at offsets 0, 16 and 32, matching 16-byte vector alignment in the
// shader. The third row carries bake.z, the first slice of the coming batch, so the bytes must be
// rebuilt for each step.
std::array<uint8_t, kSdfClipmapParamsBytes> sdf_clipmap_params_bytes(const SdfBakeProgress& bake) {
    std::array<uint8_t, kSdfClipmapParamsBytes> b{};
    const float lo[4] = {bake.bounds_min[0], bake.bounds_min[1], bake.bounds_min[2], 0.0f};
    const float hi[4] = {bake.bounds_max[0], bake.bounds_max[1], bake.bounds_max[2], 0.0f};
    const uint32_t counts[4] = {kSdfClipmapCells, kRes, bake.z, 0};
    std::memcpy(b.data(), lo, 16);
    std::memcpy(b.data() + 16, hi, 16);
    std::memcpy(b.data() + 32, counts, 16);
    return b;
}

// Replaces every per-bake handle, so a bake left over from earlier needs no separate drop. The
// upload lists must not be empty, as a zero-sized buffer cannot be bound; sdf_soup_compact_upload
// pads them for this.
void sdf_clipmap_gpu_start(SdfClipmapGpu& g, const gpu::Queue& queue, const SdfUpload& up) {
    g.vbuf = storage_with(g.device, queue, "scene_sdf_bake_vbuf", up.vertices.data(), up.vertices.size() * 4);
    g.ibuf = storage_with(g.device, queue, "scene_sdf_bake_ibuf", up.indices.data(), up.indices.size() * 4);
    g.cell_offsets = storage_with(g.device, queue, "scene_sdf_bake_cell_offsets", up.cell_offsets.data(),
                                  up.cell_offsets.size() * 4);
    g.cell_tris =
        storage_with(g.device, queue, "scene_sdf_bake_cell_tris", up.cell_tris.data(), up.cell_tris.size() * 4);
    g.uniform = g.device.create_buffer({.label = "scene_sdf_clipmap_bake_uniform",
                                        .size = kSdfClipmapParamsBytes,
                                        .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    // Binds the staging view, not the live one; a set group is also what sdf_clipmap_bake_step
    // takes as the sign that a bake's objects exist.
    g.group = g.device.create_bind_group({.label = "scene_sdf_clipmap_bake_bg",
                                          .layout = g.layout,
                                          .entries = {{.binding = 0, .buffer = g.uniform},
                                                      {.binding = 1, .buffer = g.vbuf},
                                                      {.binding = 2, .buffer = g.ibuf},
                                                      {.binding = 3, .texture_view = g.staging_view},
                                                      {.binding = 4, .buffer = g.cell_offsets},
                                                      {.binding = 5, .buffer = g.cell_tris}}});
}

void sdf_clipmap_gpu_drop(SdfClipmapGpu& g) {
    g.group = {};
    g.uniform = {};
    g.vbuf = {};
    g.ibuf = {};
    g.cell_offsets = {};
    g.cell_tris = {};
}

void sdf_clipmap_bake_step(SdfClipmapGpu& g, SdfClipmapState& state, const gpu::Queue& queue,
                           gpu::CommandEncoder& encoder, Profiler* profiler) {
    if (!state.bake || !g.group) return;
    // Must come before sdf_clipmap_advance, which moves z past this batch and clears state.bake on
    // the last one.
    const std::array<uint8_t, kSdfClipmapParamsBytes> params = sdf_clipmap_params_bytes(*state.bake);
    // The uniform is written through the queue, not the encoder. Under WebGPU ordering, two steps
    // recorded into one submission would both see the second z, so record one step per submission.
    queue.write_buffer(g.uniform, 0, params.data(), params.size());
    const SdfSliceBatch batch = sdf_clipmap_advance(state);
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass(
        {.label = "scene_sdf_clipmap_bake_slice",
         .timestamp_writes = profiler ? profiler_pass_timestamps(*profiler, "scene_sdf_clipmap_bake_slice")
                                      : std::nullopt});
    pass.set_pipeline(g.pipeline->compute_pipeline());
    pass.set_bind_group(0, g.group);
    // Divides texels by 4 per axis, which presumes 4 x 4 x 4 workgroups: 16 x 16 x 4 groups for a
    // batch of 16 slices. A count that is not a multiple of 4 would lose its last slices.
    pass.dispatch_workgroups(kRes / 4, kRes / 4, batch.count / 4);
    pass.end();
    if (!batch.last) return;
    // Recorded after the pass has ended, since copies are not allowed inside one, and only once
    // the staging volume is complete.
    encoder.copy_texture_to_texture({.texture = g.staging}, {.texture = g.live}, {kRes, kRes, kRes});
    sdf_clipmap_gpu_drop(g);
}

}  // namespace alder

namespace alder {

// Creates the GI resources on first use, so callers need not check r.gi first.
GiResources& gi_resources(Renderer& r) {
    if (!r.gi) r.gi = family_make<GiResources>();
    return *r.gi;
}

void gi_caches_create(Renderer& r, std::string_view ray_query_preamble) {
    GiResources& gi = gi_resources(r);
    gi.cards = mesh_cards_create(r.device, r.queue, ray_query_preamble);
    gi.clipmap = sdf_clipmap_gpu_create(r.device, r.queue);
    gi.node_bake = sdf_node_bake_create(r.device);
}

// Covers renderers that never ran gi_caches_create; the cards are then made without a ray query
// preamble.
MeshCards& gi_mesh_cards(Renderer& r) {
    GiResources& gi = gi_resources(r);
    if (!gi.cards) gi.cards = mesh_cards_create(r.device, r.queue);
    return *gi.cards;
}

void scene_sdf_clipmap_run(Renderer& r, const Scene& scene, gpu::CommandEncoder& encoder, Profiler* profiler) {
    // With hardware GI a missing clipmap is not created. An existing one still goes on to the CPU
    // step, so that a bake in progress gets dropped.
    if (!r.gi || !r.gi->clipmap.live) {
        if (r.hw_gi) return;
        gi_resources(r).clipmap = sdf_clipmap_gpu_create(r.device, r.queue);
    }
    GiResources& gi = *r.gi;
    SdfClipmapFrameInputs in;
    in.camera = r.camera_position;
    in.hardware_gi = r.hw_gi;
    in.transparent_gi = r.transparent_gi;
    in.scene_generation = scene.generation;
    in.scene_id = scene.id;
    // Pending acceleration-structure or capture requests hold back the start of a new soup, but
    // not a bake or a collection already under way.
    in.scene_busy = !scene.blas_requests.empty() || !scene.gi_capture_requests.empty();
    SdfClipmapFrame f;
    {
        // The builder and the kept soup are process-wide, so the lock covers the whole CPU step.
        // The upload comes back by value in f, which lets the GPU work below run after the lock is
        // released.
        std::lock_guard<std::mutex> lock(sdf_soup_mutex());
        f = sdf_clipmap_frame_cpu(gi.clipmap_state, sdf_soup_builder(), sdf_kept_soup(), scene, in);
    }
    switch (f.action) {
        case SdfClipmapAction::None:
            return;
        case SdfClipmapAction::DropBake:
            sdf_clipmap_gpu_drop(gi.clipmap);
            return;
        case SdfClipmapAction::StartBake:
            // f.upload is set only together with StartBake. Falling through records the first
            // slices in the same frame.
            sdf_clipmap_gpu_start(gi.clipmap, r.queue, *f.upload);
            [[fallthrough]];
        case SdfClipmapAction::Step:
            sdf_clipmap_bake_step(gi.clipmap, gi.clipmap_state, r.queue, encoder, profiler);
            return;
    }
}

}  // namespace alder
