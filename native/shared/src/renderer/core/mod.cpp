/*
 * Runs the per-frame upkeep of the renderer: resetting state at frame start, acquiring the surface
 * texture, growing vertex and index buffers, and sending joint matrices and lighting to the GPU.
 * Frame start puts the lighting block back to its defaults, so scene lighting has to be filled in
 * after it and before the lighting upload. Acquiring a texture yields a frame, a skip or a
 * headless result, and a process-wide count of consecutive failures paces logging and surface
 * reconfiguration. Buffers and joint pages are created when first needed and then kept.
 */
#include "engine/renderer/core/mod.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/os/os.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/draw2d/shader_2d.hpp"
#include "base/stop.hpp"
#include "engine/core/switches.hpp"

namespace alder {

// Warm-up threads end first; then the device finishes its work, so nothing it still runs
// outlives the renderer (a leftover frame would keep the device and its threads alive).
Renderer::~Renderer() {
    warmer.join();
    device.wait_idle();
}

namespace {

gpu::Buffer make_buffer(const gpu::Device& d, const char* label, uint64_t size, gpu::BufferUsage usage) {
    return d.create_buffer({.label = label, .size = size, .usage = usage});
}

// Replaces the buffer without copying its contents, so data must be written after the reservation.
// The old label carries over, and CopyDst is added so that queue writes can fill the buffer.
void grow_persistent(Renderer& r, PersistentBuffer& b, uint64_t needed, gpu::BufferUsage usage) {
    if (needed <= b.capacity) return;
    const uint64_t cap = persistent_capacity_for(needed);
    const std::string label = b.buffer ? b.buffer.label() : std::string();
    b.buffer = make_buffer(r.device, label.c_str(), cap, usage | gpu::BufferUsage::CopyDst);
    b.capacity = cap;
}

}  // namespace

void renderer_set_negotiation_summary(Renderer& r, std::string summary) { r.negotiation_summary = std::move(summary); }

// Rounds up to a power of two: 0 gives 1, 1000 gives 1024, and 1024 stays. Doubling ends at 2^63,
// so the shift never wraps to 0. Growing in powers of two keeps slowly rising demand from
// recreating the buffer each time.
uint64_t persistent_capacity_for(uint64_t needed) {
    uint64_t cap = 1;
    while (cap < needed && cap <= (uint64_t(1) << 62)) cap <<= 1;
    return cap;
}

void reserve_persistent_2d(Renderer& r, uint64_t vb, uint64_t ib) {
    grow_persistent(r, r.persistent_vb_2d, vb, gpu::BufferUsage::Vertex);
    // Asking for at least 1 leaves the index buffer with a nonzero capacity even when ib is 0.
    grow_persistent(r, r.persistent_ib_2d, std::max<uint64_t>(ib, 1), gpu::BufferUsage::Index);
}

void reserve_persistent_3d(Renderer& r, uint64_t vb, uint64_t ib) {
    grow_persistent(r, r.persistent_vb_3d, vb, gpu::BufferUsage::Vertex);
    grow_persistent(r, r.persistent_ib_3d, std::max<uint64_t>(ib, 1), gpu::BufferUsage::Index);
}

// One counter for the whole process, shared by all renderers; surface_acquire() sets it back to 0
// on success.
std::atomic<uint32_t>& surface_failure_count() {
    static std::atomic<uint32_t> count{0};
    return count;
}

// True for failures 1, 300, 600 and so on, so a surface that stays unavailable does not flood the
// log.
bool surface_failure_logs(uint32_t n) { return n == 1 || n % 300 == 0; }

// n counts failures in a row of any status. An outdated or lost surface is configured again at 1,
// 60, 120 and so on, an occluded one only at 1, and the remaining statuses, such as a timeout, not
// at all.
bool surface_failure_reconfigures(gpu::SurfaceStatus status, uint32_t n) {
    switch (status) {
        case gpu::SurfaceStatus::Outdated:
        case gpu::SurfaceStatus::Lost: return n == 1 || n % 60 == 0;
        case gpu::SurfaceStatus::Occluded: return n == 1;
        default: return false;
    }
}

namespace {
const char* acquire_status_name(gpu::SurfaceStatus s) {
    switch (s) {
        case gpu::SurfaceStatus::Timeout: return "timeout";
        case gpu::SurfaceStatus::Occluded: return "occluded";
        case gpu::SurfaceStatus::Outdated: return "outdated";
        case gpu::SurfaceStatus::Lost: return "lost";
        default: return "validation";
    }
}
}  // namespace

AcquireOutcome surface_acquire(Renderer& r) {
    if (!r.surface) return {AcquireKind::Headless, {}};
    gpu::SurfaceTexture st = r.surface->get_current_texture();
    // A suboptimal texture is still usable, so it counts as a frame and ends the run of failures.
    if (st.status == gpu::SurfaceStatus::Success || st.status == gpu::SurfaceStatus::Suboptimal) {
        surface_failure_count().store(0);
        return {AcquireKind::Frame, std::move(st.texture)};
    }
    // fetch_add returns the old value; adding 1 makes the first failure n = 1.
    const uint32_t n = surface_failure_count().fetch_add(1) + 1;
    if (surface_failure_logs(n)) {
        std::fprintf(stderr, "alder: surface acquire %s (count=%u) \xE2\x80\x94 skipping frame\n",
                     acquire_status_name(st.status), n);
    }
    if (surface_failure_reconfigures(st.status, n)) r.surface->configure(r.device, r.surface_config);
    // Waits about one 60 Hz frame, since a caller that retries at once would otherwise spin with
    // no frame to pace it.
    os::sleep_seconds(0.016);
    return {AcquireKind::Skip, {}};
}

void renderer_resize(Renderer& r, uint32_t w, uint32_t h, uint32_t lw, uint32_t lh) {
    // A zero size, as a minimized window can report, keeps the current targets.
    if (w == 0 || h == 0) return;
    // Until a physical size has been recorded, the surface configuration stands in for it.
    const Size2 current =
        r.physical_size.width != 0 ? r.physical_size : Size2{r.surface_config.width, r.surface_config.height};
    // Clamped for the comparison, so a request of 0 matches a stored logical size of 1 and does
    // not recreate the targets.
    const uint32_t lw1 = std::max<uint32_t>(1, lw);
    const uint32_t lh1 = std::max<uint32_t>(1, lh);
    if (w != current.width || h != current.height || lw1 != r.logical_width || lh1 != r.logical_height) {
        render_targets_create(r, w, h, lw, lh);
    }
}

void joint_pages_flush(Renderer& r) {
    const size_t n = r.joints_current.size();
    if (n > 0) {
        // 1024 matrices of 64 bytes fill one 65536-byte buffer.
        constexpr size_t kPage = 1024;
        std::vector<Mat4> page(kPage, Mat4{});
        const size_t first = std::min(n, kPage);
        std::copy_n(r.joints_current.begin(), first, page.begin());
        r.queue.write_buffer(r.joint_buffer, 0, page.data(), 65536);
        for (size_t i = 0; i < first; ++i) {
            // A joint with no previous matrix uses its current one, so it shows no motion. Slots
            // past first stay zero in both uploads.
            page[i] = i < r.joints_previous.size() ? r.joints_previous[i] : r.joints_current[i];
        }
        r.queue.write_buffer(r.joint_prev_buffer, 0, page.data(), 65536);
        // Page 0 uses the renderer's own buffers and later pages come from joint_pages. With n =
        // 2500 there are 3 pages, the last holding joints 2048 to 2499, or 28928 bytes. At most 16
        // pages, 16384 joints, are sent.
        const size_t pages = std::min<size_t>((n + kPage - 1) / kPage, 16);
        for (size_t p = 1; p < pages; ++p) {
            while (r.joint_pages.size() < p) {
                JointPage jp;
                jp.joint_buffer = make_buffer(r.device, "joint_page_buffer", 65536,
                                              gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst);
                jp.joint_prev_buffer = make_buffer(r.device, "joint_page_prev_buffer", 65536,
                                                   gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst);
                jp.bind_group = r.device.create_bind_group({
                    .label = "joint_page_bg",
                    .layout = r.joint_layout,
                    .entries = {{.binding = 0, .buffer = jp.joint_buffer},
                                {.binding = 1, .buffer = jp.joint_prev_buffer}},
                });
                r.joint_pages.push_back(std::move(jp));
            }
            const size_t begin = kPage * p;
            const size_t end = std::min(kPage * (p + 1), n);
            const JointPage& jp = r.joint_pages[p - 1];
            r.queue.write_buffer(jp.joint_buffer, 0, r.joints_current.data() + begin, (end - begin) * sizeof(Mat4));
            // Chosen for the page as a whole: unless the previous joints reach its end, the entire
            // page uses the current ones.
            const auto& prev = r.joints_previous.size() >= end ? r.joints_previous : r.joints_current;
            r.queue.write_buffer(jp.joint_prev_buffer, 0, prev.data() + begin, (end - begin) * sizeof(Mat4));
        }
    }
    r.joints_current.clear();
    r.joints_previous.clear();
}

void lighting_upload(Renderer& r) {
    // This call also marks the block as uploaded, so every range it returns has to be written
    // below. A second call with no change in between writes nothing.
    const auto ranges = lighting_upload_ranges(r.lighting_upload, r.lighting);
    for (const auto& range : ranges) {
        if (!range) continue;
        r.queue.write_buffer(r.lighting_buffer, range->start, r.lighting.bytes.data() + range->start,
                             range->end - range->start);
    }
}

std::optional<std::pair<uint32_t, uint32_t>> renderer_texture_size(const Renderer& r, uint32_t id) {
    const auto size = texture_store_size(r.texture_store, id);
    if (!size) return std::nullopt;
    return std::make_pair(size->width, size->height);
}

void renderer_write_camera_slot(Renderer& r, uint32_t slot, const Uniforms2D& u) { camera_slot_write(r, slot, u); }

void renderer_request_screenshot(Renderer& r) {
    // Only the name and the flag are set here. Another request before the flag is handled replaces
    // the path.
    r.screenshot_path = "screenshot_" + std::to_string(os::unix_time_ms()) + ".png";
    r.screenshot_requested = true;
}

void renderer_begin_frame(Renderer& r) {
    texture_streaming_frame(r);
    if (r.virtual_geometry_frame_begin) r.virtual_geometry_frame_begin(r);
    r.frame_stats = FrameStats{};
    r.imported_model_frame = false;
    r.imported_transmission_frame = false;
    r.exposure_written = false;
    r.histories.taa_written = false;
    // Has to follow the reset of frame_stats above, which would wipe it.
    r.frame_stats.pipelines_at_frame_start = renderer_pipeline_count(r);
    r.batch_2d.vertices.clear();
    r.batch_2d.indices.clear();
    r.batch_2d.segments.clear();
    r.frame_counter += 1;
    std::swap(r.joints_current, r.joints_previous);
    r.joints_current.clear();
    r.camera_2d = Camera2DState{};
    // Slot 0 starts each frame with the screen camera, in logical rather than physical pixels.
    renderer_write_camera_slot(r, 0, uniforms_2d_screen(r.logical_width, r.logical_height));
    // The reflection and shadow-filter settings keep their defaults here, so this call writes 0
    // for them.
    LightingFrameSettings settings;
    settings.weather = r.weather;
    settings.shadows_on = r.shadows_enabled && r.shadows != nullptr;
    // Clears all lights in the block, so anything written to them before this point is lost.
    lighting_block_frame_defaults(r.lighting, settings);
}

}  // namespace alder
