/*
 * Classifies the path tracer's temporal history on the GPU into four textures that a capture can
 * read. Recording builds the textures, layout and pipeline when they are missing or the trace size
 * has changed, then dispatches one compute pass over the kernel's buffers. The result lives in the
 * path-tracing record, where the source list finds it until release drops it. Recording must
 * follow the creation of the uniform, accumulation and moments buffers, or it stops.
 */
#include "engine/renderer/path_tracer/pt_temporal_diagnostics.hpp"

#include "base/stop.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/frame/capture.hpp"
#include "engine/renderer/path_tracer/embedded_wgsl.hpp"
#include "engine/renderer/path_tracer/pt_pass.hpp"

namespace alder {

// The newline keeps the last line of the records apart from the first line of the pass that uses
// them.
std::string pt_temporal_diagnostic_text() {
    return std::string(pt_wgsl::pt_records) + "\n" + std::string(pt_wgsl::pt_temporal_diagnostic);
}

PtTemporalDiagnostics pt_temporal_diagnostics_create(const gpu::Device& device, uint32_t width, uint32_t height) {
    PtTemporalDiagnostics diag;
    diag.width = width;
    diag.height = height;
    for (size_t i = 0; i < 4; ++i) {
        // StorageBinding lets the compute pass write the channel; CopySrc lets it be copied out
        // afterwards.
        diag.textures[i] =
            device.create_texture({.label = kPtDiagnosticChannels[i],
                                   .size = {width, height, 1},
                                   .format = gpu::TextureFormat::Rgba8Unorm,
                                   .usage = gpu::TextureUsage::StorageBinding | gpu::TextureUsage::CopySrc});
        diag.views[i] = diag.textures[i].create_view();
    }
    constexpr gpu::ShaderStage kC = gpu::ShaderStage::Compute;
    // Binding numbers, kinds and order must agree with the bind group made in the record function
    // and with the shader. The motion texture is declared unfilterable, so the shader can't sample
    // it with a filtering sampler.
    std::vector<gpu::BindGroupLayoutEntry> entries = {
        layout_entry::uniform(0, kC, sizeof(PtParams)),
        layout_entry::storage(1, kC, true),
        layout_entry::storage(2, kC, true),
        layout_entry::storage(3, kC, true),
        layout_entry::texture(4, kC, gpu::TextureSampleType::Depth),
        layout_entry::texture(5, kC, gpu::TextureSampleType::UnfilterableFloat)};
    // Bindings 6 to 9 are the four output channels: binding b receives views[b - 6].
    for (uint32_t b = 6; b < 10; ++b)
        entries.push_back(layout_entry::storage_texture(b, kC, gpu::TextureFormat::Rgba8Unorm));
    diag.layout = device.create_bind_group_layout({.label = "pt_temporal_diagnostic_layout", .entries = entries});
    gpu::ShaderModule module =
        device.create_shader_module({.label = "pt_temporal_diagnostic_shader", .code = pt_temporal_diagnostic_text()});
    gpu::PipelineLayout pl = device.create_pipeline_layout(
        {.label = "pt_temporal_diagnostic_pipeline_layout", .bind_group_layouts = {diag.layout}});
    diag.pipeline = device.create_compute_pipeline(
        {.label = "pt_temporal_diagnostic_pipeline", .layout = pl, .module = module, .entry_point = "cs_main"});
    return diag;
}

void pt_temporal_diagnostics_record(Renderer& r, gpu::CommandEncoder& encoder, const gpu::TextureView& depth,
                                    const gpu::TextureView& motion, uint32_t index, uint32_t trace_width,
                                    uint32_t trace_height) {
    // The index selects one of two buffers, and 1 - index below is unsigned, so a 2 would wrap to
    // a huge subscript.
    if (index > 1) stop("path-tracing accumulation index above 1");
    PtState& pt = pt_state(r);
    std::optional<PtTemporalDiagnostics>& diag = pt.temporal_diagnostics;
    // The textures have a fixed size, so a changed trace size discards the whole set and the next
    // line rebuilds it.
    if (diag && (diag->width != trace_width || diag->height != trace_height)) diag.reset();
    if (!diag) diag = pt_temporal_diagnostics_create(r.device, trace_width, trace_height);
    // Only the accumulation buffer at the index is bound, but both moments buffers are, hence the
    // uneven check.
    if (!pt.uniform || !pt.accum[index] || !pt.moments[0] || !pt.moments[1] || !depth || !motion)
        stop("every resource of the path-tracing diagnostic bind group exists");
    // Built on each call because the buffers swap roles with the index: for index 1, binding 1 is
    // accum[1], binding 2 is moments[1] and binding 3 is moments[0].
    gpu::BindGroup bg = r.device.create_bind_group({.label = "pt_temporal_diagnostic_bg",
                                                    .layout = diag->layout,
                                                    .entries = {{.binding = 0, .buffer = pt.uniform},
                                                                {.binding = 1, .buffer = pt.accum[index]},
                                                                {.binding = 2, .buffer = pt.moments[index]},
                                                                {.binding = 3, .buffer = pt.moments[1 - index]},
                                                                {.binding = 4, .texture_view = depth},
                                                                {.binding = 5, .texture_view = motion},
                                                                {.binding = 6, .texture_view = diag->views[0]},
                                                                {.binding = 7, .texture_view = diag->views[1]},
                                                                {.binding = 8, .texture_view = diag->views[2]},
                                                                {.binding = 9, .texture_view = diag->views[3]}}});
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass({.label = "pt_temporal_diagnostic_pass"});
    pass.set_pipeline(diag->pipeline);
    pass.set_bind_group(0, bg);
    // Rounds up to groups of eight so that a partial edge is still covered: a width of 1921 gives
    // 241 groups, where plain division would give 240.
    pass.dispatch_workgroups((trace_width + 7) / 8, (trace_height + 7) / 8, 1);
    pass.end();
}

// Looks at the record directly, since pt_state would create one. The list is empty when nothing
// was recorded or the diagnostics were released.
std::vector<CaptureSource> pt_temporal_diagnostic_sources(const Renderer& r) {
    std::vector<CaptureSource> out;
    if (!r.path_tracer || !r.path_tracer->temporal_diagnostics) return out;
    const PtTemporalDiagnostics& diag = *r.path_tracer->temporal_diagnostics;
    for (size_t i = 0; i < 4; ++i)
        out.push_back({.name = kPtDiagnosticChannels[i], .texture = diag.textures[i], .layer = 0, .kind = 2});
    return out;
}

void pt_temporal_diagnostics_release(Renderer& r) {
    if (r.path_tracer) r.path_tracer->temporal_diagnostics.reset();
}

}  // namespace alder
