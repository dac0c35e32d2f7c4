// The capture pass of the 3D frame and the submission that services its record.
#include "base/stop.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/capture.hpp"
#include "engine/renderer/frame/pass_context.hpp"

namespace alder {

void capture_readback_body(FramePassContext& ctx) {
    Renderer& r = ctx.renderer;
    if (!r.screenshot_requested || !r.screenshot_path) return;
    profiler_begin_scope(ctx.profiler, "capture_readback");
    ctx.capture =
        capture_readback_record(r.device, ctx.encoder, frame_resource_texture(ctx, "output"), {}, nullptr, {});
    profiler_end_scope(ctx.profiler, "capture_readback");
}

void capture_frame_service(Renderer& r, gpu::CommandEncoder& encoder, FrameCapture& capture) {
    capture_service(r.device, r.queue, encoder, capture,
                    {.screenshot_path = &r.screenshot_path, .screenshot_requested = &r.screenshot_requested});
    // The servicing waited for the queue, so nothing of a windowless renderer is still running.
    if (!r.surface) r.in_flight_submissions.clear();
}

}  // namespace alder
