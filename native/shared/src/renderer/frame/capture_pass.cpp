// The capture pass of the 3D frame and the submission that services its record.
#include "base/stop.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/capture.hpp"
#include "engine/renderer/frame/pass_context.hpp"
#include "engine/renderer/frame/virtual_shadow_report.hpp"
#include "engine/renderer/passes/planar_pass.hpp"
#include "engine/renderer/path_tracer/pt_temporal_diagnostics.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"

namespace alder {

// Nothing is recorded unless a screenshot has both its flag and its path, or a quality capture has
// a directory. On the early return ctx.capture stays untouched, and it is that record which sends
// the frame to capture_frame_service instead of the ordinary submit.
void capture_readback_body(FramePassContext& ctx) {
    Renderer& r = ctx.renderer;
    const bool screenshot = r.screenshot_requested && r.screenshot_path;
    if (!screenshot && !r.quality_capture_dir) return;
    profiler_begin_scope(ctx.profiler, "capture_readback");
    CaptureRequest request;
    // Only the quality directory is passed on. The MRT directory stays empty, in step with the
    // null MRT sources handed to the recorder and the null mrt_dir in the servicing.
    request.quality_dir = r.quality_capture_dir;
    std::vector<CaptureSource> sources;
    if (r.quality_capture_dir) sources = pt_temporal_diagnostic_sources(r);
    // The planar probes' colour targets join the quality capture.
    if (request.quality_dir && r.planar)
        for (size_t i = 0; i < r.planar->list.size(); ++i)
            if (r.planar->list[i].tag != kPlanarVacant)
                sources.push_back({.name = "planar-reflection-" + std::to_string(i),
                                   .texture = r.planar->list[i].targets[kPlanarColor].texture,
                                   .kind = 0});
    ctx.capture = capture_readback_record(r.device, ctx.encoder, frame_resource_texture(ctx, "output"), sources,
                                          nullptr, request);
    profiler_end_scope(ctx.profiler, "capture_readback");
}

void capture_frame_service(Renderer& r, gpu::CommandEncoder& encoder, FrameCapture& capture) {
    VsmCaptureFiles vsm;
    // The report is built only when there are debug images, because the servicing writes neither
    // without them.
    if (capture.quality_dir && r.shadows) {
        vsm.images = vsm_debug_images(r.shadows->vsm_state);
        if (!vsm.images.empty()) vsm.report = virtual_shadow_report_json(virtual_shadow_report_inputs(*r.shadows));
    }
    // These are pointers into the renderer so that the servicing can clear the requests; otherwise
    // the next frame would capture again.
    const CaptureRequests requests{.screenshot_path = &r.screenshot_path,
                                   .screenshot_requested = &r.screenshot_requested,
                                   .quality_dir = &r.quality_capture_dir,
                                   .mrt_dir = nullptr,
                                   .vsm = &vsm};
    // Read before the call, which takes the record by mutable reference.
    const bool quality = capture.quality_dir.has_value();
    capture_service(r.device, r.queue, encoder, capture, requests);
    // The diagnostic textures are copy sources of this encoder, so they are released only after
    // the servicing has submitted it and waited.
    if (quality) pt_temporal_diagnostics_release(r);
    // The servicing waited for the queue, so nothing of a windowless renderer is still running.
    if (!r.surface) r.in_flight_submissions.clear();
}

}  // namespace alder
