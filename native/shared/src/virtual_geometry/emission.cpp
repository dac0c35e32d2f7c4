/*
 * Turns a selector's list of drawn clusters into indexed indirect draws on the GPU, then
 * rasterises them into a two-channel integer visibility target. The emitter is built first, since
 * the raster state's bind group refers to its entries buffer. Each frame the compute stages are
 * recorded ahead of the render pass, so the commands, indices and counts exist when the draw reads
 * them. The selector's identity and capacity are copied from emitter to raster state, and
 * recording and drawing compare them to refuse objects built for different selectors.
 */
#include "engine/virtual_geometry/emission.hpp"

#include <string>

#include "base/stop.hpp"
#include "engine/renderer/core/depth_state.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/passes/embedded_wgsl.hpp"
#include "engine/virtual_geometry/embedded_wgsl.hpp"

namespace alder {

namespace {

namespace le = layout_entry;
using EK = VirtualDrawEmissionError::Kind;
using VK = VirtualVisibilityError::Kind;
using BU = gpu::BufferUsage;
constexpr gpu::ShaderStage kCompute = gpu::ShaderStage::Compute;
constexpr gpu::ShaderStage kVertex = gpu::ShaderStage::Vertex;
// Given to the layout as the size of uniform binding 10, so it has to change together with the
// uniform block.
constexpr uint64_t kSelectionUniformBytes = 224;  // vg_selection_uniform's block

// Records one stage as its own compute pass. With a null `indirect` a single workgroup runs;
// otherwise the three workgroup counts are read from the start of that buffer, which therefore
// must not be bound as writable storage in `group`.
void run(gpu::CommandEncoder& encoder, Profiler* profiler, const char* label, const gpu::ComputePipeline& pipeline,
         const gpu::BindGroup& group, const gpu::Buffer* indirect) {
    gpu::ComputePassDescriptor d{.label = label};
    // The stages share one profiler name, so their times are booked under the whole emission
    // rather than per stage.
    if (profiler) d.timestamp_writes = profiler_pass_timestamps(*profiler, "virtual_geometry_draw_emission");
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass(d);
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    if (indirect) pass.dispatch_workgroups_indirect(*indirect, 0);
    else pass.dispatch_workgroups(1, 1, 1);
    pass.end();
}

}  // namespace

// Part 0 is the prepare text, 2 the bin text, and any other value the emit text. `binned` matters
// only to the emit text, where it becomes a constant: true gives "const EMIT_BINNED: bool =
// true;". The page reader is placed at group 0, binding 8, which has to stay the page pool's slot
// in the emit and binned layouts.
std::string virtual_emission_wgsl(int part, bool binned) {
    std::string s = std::string(vg_wgsl::raw_page_abi) + std::string(vg_wgsl::draw_emission);
    if (part == 0) return s + std::string(vg_wgsl::draw_prepare);
    s += virtual_page_reader_wgsl(0, 8) + std::string(vg_wgsl::draw_indices);
    if (part == 2) return s + std::string(vg_wgsl::draw_bins);
    return s + "const EMIT_BINNED: bool = " + (binned ? "true" : "false") + ";\n" + std::string(vg_wgsl::draw_emit);
}

// WGSL requires `enable` directives before any declaration, so this line has to stay first. The
// page pool sits at binding 0 here, not at 8 as in the compute stages.
std::string virtual_raster_wgsl() {
    return "enable primitive_index;\n" + std::string(vg_wgsl::raw_page_abi) + virtual_page_reader_wgsl(0, 0) +
           std::string(passes_wgsl::visibility_abi) + std::string(vg_wgsl::virtual_raster);
}

// Checks the device limits before creating any GPU object, so an error leaves nothing behind. The
// buffers come next, then one layout, bind group and set of pipelines per stage.
VgExpected<VirtualDrawEmitter, VirtualDrawEmissionError> vg_draw_emitter_create(const gpu::Device& device,
                                                                               const VirtualGeometrySelector& sel,
                                                                               const gpu::Buffer& page_pool,
                                                                               const gpu::Buffer& clusters, bool binned,
                                                                               uint32_t index_capacity) {
    const gpu::Limits lim = device.limits();
    // Nine is the binned layout's count of storage buffers: bindings 1, 2, 4 to 9 and 11, with the
    // uniform at 10 not counted. The check holds for an unbinned emitter as well, though its
    // largest layout uses eight.
    if (lim.max_storage_buffers_per_shader_stage < 9 || lim.max_compute_workgroup_size_x < 64)
        return VirtualDrawEmissionError{EK::DeviceLacksLimits, {}};
    // Widened before the multiplication so that a large capacity cannot wrap in 32 bits and slip
    // under the limit.
    const uint64_t bytes = uint64_t(sel.drawn_capacity) * kVirtualDrawCommandBytes;
    const uint64_t limit = std::min<uint64_t>(lim.max_storage_buffer_binding_size, lim.max_buffer_size);
    if (bytes > limit) return VirtualDrawEmissionError{EK::CommandBytes, {bytes, limit}};
    // Workgroups for a completely full drawn list at 64 records each, rounded up: 64 records need
    // 1 group, 65 need 2.
    const uint64_t groups = (uint64_t(sel.drawn_capacity) + 63) / 64;
    if (groups > lim.max_compute_workgroups_per_dimension)
        return VirtualDrawEmissionError{EK::TooManyWorkgroups, {groups, lim.max_compute_workgroups_per_dimension}};

    VirtualDrawEmitter e;
    e.capacity = sel.drawn_capacity;
    e.selector_identity = sel.identity;
    e.binned = binned;
    // Adds the usages that all the emitter's buffers share. CopyDst is what lets the record step
    // clear the counters through the queue.
    auto buffer = [&](const char* label, uint64_t size, BU usage) {
        return device.create_buffer({.label = label, .size = size, .usage = usage | BU::CopyDst | BU::Storage});
    };
    e.indirect = buffer("virtual_geometry_indirect_draws", bytes, BU::Indirect | BU::CopySrc);
    // The smallest of three bounds: the corners of a full drawn list, the caller's budget, and the
    // 4-byte indices that fit one binding. With a limit of 134217728 bytes the last is 33554432
    // indices. The caller's budget is 32-bit, so the narrowing cast loses nothing.
    e.index_capacity = uint32_t(std::min<uint64_t>(uint64_t(sel.drawn_capacity) * kVirtualCornersPerDraw,
                                                   std::min<uint64_t>(index_capacity, limit / 4)));
    // At least one index is allocated, because a zero-sized buffer cannot be bound.
    e.indices = buffer("virtual_geometry_draw_indices", std::max<uint64_t>(e.index_capacity, 1) * 4, BU::Index | BU::CopySrc);
    // Two words per drawn slot, one per triangle the index buffer can hold, and one more. For 100
    // slots and 3000 indices that is 200 + 1000 + 1 = 1201 words, or 4804 bytes.
    e.entries = buffer("virtual_geometry_draw_entries", (uint64_t(sel.drawn_capacity) * 2 + e.index_capacity / 3 + 1) * 4,
                       BU::CopySrc);
    // Indirect usage is needed because the unbinned draw takes its draw count from offset 0 of
    // this buffer. The 48 bytes are repeated in the layout's binding 2 and in the clear at record
    // time; keep the three equal.
    e.counts = buffer("virtual_geometry_draw_counts", 48, BU::Indirect | BU::CopySrc);
    // Three 32-bit workgroup counts, the argument of an indirect dispatch.
    e.dispatch = buffer("virtual_geometry_draw_dispatch", 12, BU::Indirect);
    // Bindings 1-2 in every pass; 0 and 3-4 prepare; 3 emit; 4-5 binned; 6-11 (entries, indices,
    // pool, clusters, selection uniform, instances) emit and binned.
    const std::vector<gpu::BindGroupLayoutEntry> common = {le::storage(1, kCompute, true), le::storage(2, kCompute, false, 48)};
    const std::vector<gpu::BindGroupEntry> common_entries = {{.binding = 1, .buffer = sel.drawn},
                                                             {.binding = 2, .buffer = e.counts}};
    const std::vector<gpu::BindGroupLayoutEntry> index_layout = {
        le::storage(6, kCompute, false), le::storage(7, kCompute, false), le::storage(8, kCompute, true), le::storage(9, kCompute, true),
        le::uniform(10, kCompute, kSelectionUniformBytes), le::storage(11, kCompute, true)};
    const std::vector<gpu::BindGroupEntry> index_entries = {{.binding = 6, .buffer = e.entries},
                                                            {.binding = 7, .buffer = e.indices},
                                                            {.binding = 8, .buffer = page_pool},
                                                            {.binding = 9, .buffer = clusters},
                                                            {.binding = 10, .buffer = sel.uniform},
                                                            {.binding = 11, .buffer = sel.instances}};
    // Takes the first list by value, so `common` and `common_entries` stay unchanged for the next
    // layout.
    auto join = [](auto a, const auto& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Uses an explicit layout rather than one derived from the shader, so several pipelines can
    // share a bind group. The shader text is built with this emitter's `binned` flag.
    auto pipeline = [&](const char* label, int part, const char* entry, const gpu::BindGroupLayout& layout) {
        const gpu::ShaderModule m = device.create_shader_module(
            {.label = "virtual_geometry_draw_emission_shader", .code = virtual_emission_wgsl(part, binned)});
        const gpu::PipelineLayout pl =
            device.create_pipeline_layout({.label = "virtual_geometry_draw_emission_layout", .bind_group_layouts = {layout}});
        return device.create_compute_pipeline({.label = label, .layout = pl, .module = m, .entry_point = entry});
    };
    {
        const gpu::BindGroupLayout l = device.create_bind_group_layout(
            {.label = "virtual_geometry_draw_prepare_layout",
             .entries = join(common, std::vector{le::storage(0, kCompute, true, kVirtualFeedbackHeaderBytes),
                                                 le::storage(3, kCompute, false), le::storage(4, kCompute, false, 12)})});
        // The only group that binds `dispatch` as storage. The later stages use that buffer as
        // their indirect argument, and a buffer may not be both writable storage and indirect
        // argument in one dispatch.
        e.prepare_group = device.create_bind_group(
            {.label = "virtual_geometry_draw_prepare_bind_group",
             .layout = l,
             .entries = join(common_entries, std::vector<gpu::BindGroupEntry>{{.binding = 0, .buffer = sel.feedback_header},
                                                                              {.binding = 3, .buffer = e.indirect},
                                                                              {.binding = 4, .buffer = e.dispatch}})});
        e.prepare = pipeline("virtual_geometry_draw_prepare_pipeline", 0, "emit_prepare", l);
    }
    {
        const gpu::BindGroupLayout l = device.create_bind_group_layout(
            {.label = "virtual_geometry_draw_emit_layout",
             .entries = join(join(common, index_layout), std::vector{le::storage(3, kCompute, false)})});
        e.emit_group = device.create_bind_group(
            {.label = "virtual_geometry_draw_emit_bind_group",
             .layout = l,
             .entries = join(join(common_entries, index_entries),
                             std::vector<gpu::BindGroupEntry>{{.binding = 3, .buffer = e.indirect}})});
        e.emit = pipeline("virtual_geometry_draw_emit_pipeline", 1, "emit_draws", l);
    }
    // Binding 4 holds the bin commands here, whereas in the prepare layout it is the dispatch
    // buffer; the numbers are only meaningful per layout.
    if (binned) {
        VirtualDrawEmitterBins b;
        // Sized by the fixed number of bins, not by the capacity, so the draw can submit them with
        // a constant count.
        b.commands = buffer("virtual_geometry_bin_commands", kVirtualDrawBins * kVirtualDrawCommandBytes,
                            BU::Indirect | BU::CopySrc);
        // The 264 bytes recur in binding 5's layout entry and in the record step's clear, which
        // must follow any change here.
        b.counters = buffer("virtual_geometry_bin_counters", 264, BU::CopySrc);
        auto entries = join(common, index_layout);
        entries.push_back(le::storage(4, kCompute, false, kVirtualDrawBins * kVirtualDrawCommandBytes));
        entries.push_back(le::storage(5, kCompute, false, 264));
        const gpu::BindGroupLayout l =
            device.create_bind_group_layout({.label = "virtual_geometry_binned_layout", .entries = entries});
        auto group_entries = join(common_entries, index_entries);
        group_entries.push_back({.binding = 4, .buffer = b.commands});
        group_entries.push_back({.binding = 5, .buffer = b.counters});
        // One group serves the count, finalize and scatter pipelines, which were all made with
        // this layout.
        b.bind_group =
            device.create_bind_group({.label = "virtual_geometry_binned_bind_group", .layout = l, .entries = group_entries});
        b.count = pipeline("virtual_geometry_binned_count_pipeline", 2, "emit_bin_count", l);
        b.finalize = pipeline("virtual_geometry_binned_finalize_pipeline", 2, "emit_bin_finalize", l);
        b.scatter = pipeline("virtual_geometry_binned_scatter_pipeline", 2, "emit_bin_scatter", l);
        e.bins = std::move(b);
    }
    return e;
}

// Records the emission for one frame. Queue writes take effect before the command buffer submitted
// after them, not at the point of recording, so two recordings in one submission would share a
// single clear of the counters.
std::optional<VirtualDrawEmissionError> vg_draw_emission_record(VirtualDrawEmitter& e, const gpu::Queue& queue,
                                                                gpu::CommandEncoder& encoder,
                                                                uint64_t selector_identity, Profiler* profiler) {
    // The bind groups hold the buffers of one selector, so another selector's identity is refused
    // before anything is written or recorded.
    if (e.selector_identity != selector_identity) return VirtualDrawEmissionError{EK::DifferentSelector, {}};
    // Sized for the larger clear, the bin counters; the counts use its first 48 bytes.
    static constexpr uint8_t zeros[264] = {};
    queue.write_buffer(e.counts, 0, zeros, 48);
    if (e.binned && e.bins) queue.write_buffer(e.bins->counters, 0, zeros, 264);
    // Has to come first: the emit, count and scatter stages take their workgroup counts from the
    // buffer bound for writing here.
    run(encoder, profiler, "virtual_geometry_draw_prepare", e.prepare, e.prepare_group, nullptr);
    run(encoder, profiler, "virtual_geometry_draw_emit", e.emit, e.emit_group, &e.dispatch);
    if (e.binned && e.bins) {
        run(encoder, profiler, "virtual_geometry_binned_count", e.bins->count, e.bins->bind_group, &e.dispatch);
        // Runs as a single workgroup between the two stages sized by the drawn list. The three
        // share the counters, so their order is fixed.
        run(encoder, profiler, "virtual_geometry_binned_finalize", e.bins->finalize, e.bins->bind_group, nullptr);
        run(encoder, profiler, "virtual_geometry_binned_scatter", e.bins->scatter, e.bins->bind_group, &e.dispatch);
    }
    return std::nullopt;
}

// Builds the render side for one emitter. Its bind group keeps that emitter's entries buffer, so a
// newly created emitter needs a new raster state too.
VgExpected<VirtualRasterState, VirtualVisibilityError> vg_raster_state_create(const gpu::Device& device,
                                                                             const VirtualGeometrySelector& sel,
                                                                             const VirtualDrawEmitter& emitter,
                                                                             const gpu::Buffer& page_pool,
                                                                             const gpu::Buffer& clusters) {
    const gpu::Features f = device.features();
    // The primitive-index feature is required by the `enable` line that opens the raster shader.
    if (!f.contains(gpu::Feature::MultiDrawIndirect) || !f.contains(gpu::Feature::ShaderPrimitiveIndex) ||
        device.limits().max_storage_buffers_per_shader_stage < 6)
        return VirtualVisibilityError{VK::DeviceLacksFeatures, 0};
    // Draw indices share the visibility word with the namespace bit.
    if (emitter.capacity > 0x7FFFFFFFu) return VirtualVisibilityError{VK::CapacityTooLarge, emitter.capacity};
    VirtualRasterState r;
    r.selector_identity = emitter.selector_identity;
    r.capacity = emitter.capacity;
    // Optional at this point: only an unbinned emitter needs a GPU-supplied draw count, so its
    // absence is reported when drawing.
    r.counted_submission = f.contains(gpu::Feature::MultiDrawIndirectCount);
    // Only allocated here; the frame's values have to be written before the draw reads them.
    r.frame = device.create_buffer({.label = "virtual_geometry_visibility_frame",
                                    .size = sizeof(GpuVirtualVisibilityFrame),
                                    .usage = BU::Uniform | BU::CopyDst});
    // Binding 5 is left out, which is allowed as binding numbers need not be contiguous. The
    // entries at 6 are also visible to the fragment stage.
    const gpu::BindGroupLayout l = device.create_bind_group_layout(
        {.label = "virtual_geometry_raster_layout",
         .entries = {le::storage(0, kVertex, true), le::storage(1, kVertex, true), le::storage(2, kVertex, true),
                     le::storage(3, kVertex, true), le::uniform(4, kVertex, sizeof(GpuVirtualVisibilityFrame)),
                     le::storage(6, kVertex | gpu::ShaderStage::Fragment, true)}});
    r.bind_group = device.create_bind_group({.label = "virtual_geometry_raster_bind_group",
                                             .layout = l,
                                             .entries = {{.binding = 0, .buffer = page_pool},
                                                         {.binding = 1, .buffer = sel.drawn},
                                                         {.binding = 2, .buffer = clusters},
                                                         {.binding = 3, .buffer = sel.instances},
                                                         {.binding = 4, .buffer = r.frame},
                                                         {.binding = 6, .buffer = emitter.entries}}});
    const gpu::ShaderModule m = device.create_shader_module(
        {.label = "virtual_geometry_raster_shader", .code = virtual_raster_wgsl()});
    const gpu::PipelineLayout pl =
        device.create_pipeline_layout({.label = "virtual_geometry_raster_pipeline_layout", .bind_group_layouts = {l}});
    // No vertex buffers are declared: the vertex stage fetches its data from the storage bindings.
    // Culling is off, so triangles of either winding reach the depth test.
    r.pipeline = device.create_render_pipeline(
        {.label = "virtual_geometry_raster_pipeline",
         .layout = pl,
         .vertex = {.module = m, .entry_point = "vs_virtual_raster"},
         .primitive = {.topology = gpu::PrimitiveTopology::TriangleList,
                       .front_face = gpu::FrontFace::Ccw,
                       .cull_mode = gpu::CullMode::None},
         .depth_stencil = depth32_state(true, gpu::CompareFunction::Less),
         .fragment = gpu::FragmentState{.module = m,
                                        .entry_point = "fs_virtual_raster",
                                        .targets = {{.format = gpu::TextureFormat::Rg32Uint}}}});
    return r;
}

// Draws the emitted commands into an open render pass. Both error returns come before the pass is
// touched, so a refused draw leaves its state as it was.
std::optional<VirtualVisibilityError> vg_binned_emitter_draw(const VirtualRasterState& r, gpu::RenderPassEncoder& pass,
                                                             const VirtualDrawEmitter& e) {
    if (r.selector_identity != e.selector_identity || r.capacity != e.capacity)
        return VirtualVisibilityError{VK::SelectorMismatch, 0};
    if (!e.binned && !r.counted_submission) return VirtualVisibilityError{VK::NoIndirectCount, 0};
    pass.set_pipeline(r.pipeline);
    pass.set_bind_group(0, r.bind_group);
    if (e.binned) {
        // A broken invariant of the emitter rather than a condition the caller can handle, hence a
        // stop instead of a returned error.
        if (!e.bins) stop("binned emitter owns fixed indirect commands");
        pass.set_index_buffer(e.indices, gpu::IndexFormat::Uint32);
        // Submits the whole fixed set of bins, so no count feature is needed; a command with an
        // index count of zero draws nothing.
        pass.multi_draw_indexed_indirect(e.bins->commands, 0, kVirtualDrawBins);
    } else {
        pass.set_index_buffer(e.indices, gpu::IndexFormat::Uint32);
        // The GPU reads the number of draws from offset 0 of `counts` and caps it at the capacity,
        // which is also how many commands `indirect` was sized for.
        pass.multi_draw_indexed_indirect_count(e.indirect, 0, e.counts, 0, e.capacity);
    }
    return std::nullopt;
}

}  // namespace alder
