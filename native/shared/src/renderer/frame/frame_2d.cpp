// The 2D-only frame: one render pass of the 2D batch straight into the surface or headless target.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/image/image.hpp"
#include "engine/renderer/frame/frame_2d.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/materials/material_system.hpp"
#include "base/stop.hpp"

namespace alder {

namespace {

// Draws a frame made of the 2D batch alone and, when one is requested, saves the finished target
// as a PNG. render_frame_2d acquires a target, uploads the batch, records one clearing pass with
// an indexed draw per non-empty segment, and submits. The screenshot work is split around that
// submit: screenshot_copy records the copy into the same encoder, and screenshot_write maps the
// staging buffer once the encoder has been submitted. From there the rows pass through
// screenshot_pixels_rgb to screenshot_save. Presenting comes after the readback.
uint32_t saturating_inc(uint32_t v) { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }

}  // namespace

ScreenshotReadback screenshot_copy(Renderer& r, gpu::CommandEncoder& encoder, const gpu::Texture& target) {
    ScreenshotReadback rb;
    rb.width = target.width();
    rb.height = target.height();
    rb.format = target.format();
    rb.row_pitch = screenshot_row_pitch(rb.width);
    // The rows in the staging buffer are padded, so its size is pitch times height, widened to 64
    // bits before the multiplication so that large targets cannot wrap it.
    rb.staging = r.device.create_buffer({.label = "screenshot_staging",
                                         .size = uint64_t(rb.row_pitch) * rb.height,
                                         .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
    encoder.copy_texture_to_buffer({.texture = target},
                                   {.buffer = rb.staging, .layout = {.bytes_per_row = rb.row_pitch}},
                                   {rb.width, rb.height, 1});
    return rb;
}

void screenshot_write(Renderer& r, ScreenshotReadback& rb) {
    // The map callback writes this local by reference, so the code relies on the blocking poll
    // below to run it before the function returns. A map that does not succeed leaves it false and
    // no file is written.
    bool mapped = false;
    rb.staging.map_async(gpu::MapMode::Read, 0, rb.staging.size(), [&mapped](gpu::MapAsyncStatus s, std::string_view) {
        mapped = s == gpu::MapAsyncStatus::Success;
    });
    r.device.poll(gpu::PollType::Wait);
    // The request is taken and cleared before the map result is looked at, so a failed map drops
    // this screenshot instead of repeating it on later frames.
    std::optional<std::string> path = std::move(r.screenshot_path);
    // Moving out of an optional leaves it engaged with a moved-from string, so the reset is what
    // makes the path absent.
    r.screenshot_path.reset();
    r.screenshot_requested = false;
    if (!mapped) return;
    const auto* bytes = static_cast<const uint8_t*>(rb.staging.get_const_mapped_range());
    std::vector<uint8_t> rgb;
    // The conversion copies the pixels out while the range is still mapped, because the pointer
    // must not be used after unmap.
    if (bytes && path) rgb = screenshot_pixels_rgb(bytes, rb.width, rb.height, rb.row_pitch, rb.format);
    rb.staging.unmap();
    if (!path) return;
    screenshot_save(*path, rgb, rb.width, rb.height);
}

uint32_t screenshot_row_pitch(uint32_t width) {
    const uint64_t tight = uint64_t(width) * 4;
    // Rounds up to the 256-byte row alignment that WebGPU asks of texture-to-buffer copies. Width
    // 100 gives 400 bytes and a pitch of 512; width 64 gives exactly 256 and stays there.
    return static_cast<uint32_t>((tight + 255) / 256 * 256);
}

std::vector<uint8_t> screenshot_pixels_rgb(const uint8_t* rows, uint32_t width, uint32_t height, uint32_t row_pitch,
                                           gpu::TextureFormat format) {
    // Just the two BGRA8 formats swap red and blue; any other format is read as RGBA. The fourth
    // byte of a texel is dropped in both cases.
    const bool bgra = format == gpu::TextureFormat::Bgra8Unorm || format == gpu::TextureFormat::Bgra8UnormSrgb;
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y) {
        // Source rows step by the padded pitch and output rows by width * 3, which leaves the
        // padding behind. At width 100, row 1 starts at byte 512 here and at byte 300 in the
        // output.
        const uint8_t* src = rows + size_t(y) * row_pitch;
        uint8_t* dst = rgb.data() + size_t(y) * width * 3;
        for (uint32_t x = 0; x < width; ++x, src += 4, dst += 3) {
            dst[0] = bgra ? src[2] : src[0];
            dst[1] = src[1];
            dst[2] = bgra ? src[0] : src[2];
        }
    }
    return rgb;
}

bool screenshot_save(const std::string& path, const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height) {
    // Encoding happens in memory before the file is opened, so an encode failure does not truncate
    // a file already at that path.
    const std::vector<uint8_t> png = image::encode_png(rgb.data(), width, height, 3);
    if (png.empty()) {
        std::fprintf(stderr, "alder: screenshot PNG encode failed (%ux%u)\n", width, height);
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f != nullptr;
    // errno is saved right after the call that failed, since the later fclose could overwrite it.
    int err = ok ? 0 : errno;
    if (ok && std::fwrite(png.data(), 1, png.size(), f) != png.size()) {
        ok = false;
        err = errno;
    }
    // fclose flushes buffered bytes, so a full disk may show up first here. It runs for any opened
    // file, also after a short write; testing ok last keeps the earlier error as the reported one.
    if (f && std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) std::fprintf(stderr, "alder: screenshot write '%s' failed: %s\n", path.c_str(), std::strerror(err));
    return ok;
}

const gpu::BindGroup& segment_texture_bind_group(const Renderer& r, uint32_t texture_id) {
    const auto& groups = r.texture_store.bind_groups;
    if (groups.empty()) stop("the texture store holds the white texture at index 0");
    // The reference points into the store's table, so use it before that table can change.
    return texture_id < groups.size() ? groups[texture_id] : groups[0];
}

void render_frame_2d(Renderer& r) {
    // 1-3. Warm-up, material per-view group (with the material system), joints.
    pipeline_warm_request(r, false);
    material_per_view_bind_group(r);
    joint_pages_flush(r);

    // 4. Target.
    AcquireOutcome acquired = surface_acquire(r);
    gpu::Texture target;
    switch (acquired.kind) {
        // Nothing has been encoded yet, so a skipped frame submits and presents nothing, and a
        // pending screenshot stays requested for a later frame.
        case AcquireKind::Skip: return;
        case AcquireKind::Headless:
            if (!r.headless_target) stop("headless renderer always owns a headless_target");
            target = *r.headless_target;
            break;
        case AcquireKind::Frame: target = acquired.texture; break;
    }
    gpu::TextureView view = target.create_view({.format = r.output_format});

    // 5. Encoder.
    gpu::CommandEncoder encoder = r.device.create_command_encoder({.label = "alder_encoder"});
    r.frame_stats.encoders_this_frame = saturating_inc(r.frame_stats.encoders_this_frame);

    // 6. Upload the batch.
    const Batch2D& b = r.batch_2d;
    // An empty batch skips the upload and the draws, but the pass still runs and clears the
    // target.
    const bool has_geometry = !b.vertices.empty();
    if (has_geometry) {
        const uint64_t vb = uint64_t(b.vertices.size()) * sizeof(Vertex2D);
        const uint64_t ib = uint64_t(b.indices.size()) * sizeof(uint32_t);
        // The buffers must hold vb and ib bytes before the writes below, which both start at
        // offset 0. Queue writes take effect ahead of commands submitted later, so the pass reads
        // this frame's data.
        reserve_persistent_2d(r, vb, ib);
        r.queue.write_buffer(r.persistent_vb_2d.buffer, 0, b.vertices.data(), vb);
        if (ib > 0) r.queue.write_buffer(r.persistent_ib_2d.buffer, 0, b.indices.data(), ib);
    }

    // 7-9. One pass over the whole target.
    {
        gpu::RenderPassEncoder pass = encoder.begin_render_pass({
            .label = "alder_pass",
            .color_attachments = {{.view = view,
                                   .load_op = gpu::LoadOp::Clear,
                                   .store_op = gpu::StoreOp::Store,
                                   .clear_value = {r.clear_color[0], r.clear_color[1], r.clear_color[2],
                                                   r.clear_color[3]}}},
        });
        if (has_geometry) {
            pass.set_pipeline(r.pipeline_2d->render_pipeline());
            pass.set_vertex_buffer(0, r.persistent_vb_2d.buffer);
            pass.set_index_buffer(r.persistent_ib_2d.buffer, gpu::IndexFormat::Uint32);
            const uint32_t index_count = static_cast<uint32_t>(b.indices.size());
            for (size_t i = 0; i < b.segments.size(); ++i) {
                const DrawSegment2D& s = b.segments[i];
                const uint32_t first = s.first_index;
                // A segment stores just its start; it ends where the next one begins, or at the
                // index count for the last. Starts 0, 6, 6 with 12 indices give 0 to 6, an empty
                // range that is skipped, and 6 to 12.
                const uint32_t end = i + 1 < b.segments.size() ? b.segments[i + 1].first_index : index_count;
                if (end <= first) continue;
                // A camera id outside the table stops the program, unlike a texture id past its
                // table, which falls back to entry 0.
                if (s.camera_id >= r.camera_bind_groups.size()) stop("2D segment camera id below 8");
                pass.set_bind_group(0, r.camera_bind_groups[s.camera_id]);
                pass.set_bind_group(1, segment_texture_bind_group(r, s.texture_id));
                pass.draw_indexed(end - first, 1, first, 0, 0);
            }
        }
        // The pass has to end before the encoder can record the screenshot copy or be finished.
        pass.end();
    }

    // 10. Lighting ranges.
    lighting_upload(r);

    // A pending screenshot is read back from the finished target.
    std::optional<ScreenshotReadback> shot;
    // Recorded after the pass and before finish, so the copy sees the complete image and travels
    // in the same submission.
    if (r.screenshot_requested && r.screenshot_path) shot = screenshot_copy(r, encoder, target);

    // 11-13. Submit, bound the headless frames in flight, present.
    const gpu::SubmissionIndex index = r.queue.submit(encoder.finish());
    // Without a surface no present paces the loop, so it is held back here: the fourth tracked
    // submission waits for the oldest, which leaves three.
    if (!r.surface) {
        r.in_flight_submissions.push_back(index);
        if (r.in_flight_submissions.size() >= 4) {
            const gpu::SubmissionIndex oldest = r.in_flight_submissions.front();
            r.in_flight_submissions.pop_front();
            r.device.poll(gpu::PollType::Wait, oldest);
        }
    }
    if (shot) {
        screenshot_write(r, *shot);
        // screenshot_write has waited on the device without naming a submission, so the tracked
        // ones are treated as finished and need no further wait.
        if (!r.surface) r.in_flight_submissions.clear();
    }
    if (acquired.kind == AcquireKind::Frame) r.surface->present();

    // 14. Frame statistics.
    const uint64_t total = renderer_pipeline_count(r);
    // A total below the count at frame start gives 0 instead of wrapping around.
    const uint64_t built =
        total > r.frame_stats.pipelines_at_frame_start ? total - r.frame_stats.pipelines_at_frame_start : 0;
    r.frame_stats.pipelines_built_this_frame =
        static_cast<uint32_t>(std::min<uint64_t>(built, std::numeric_limits<uint32_t>::max()));
    // A screenshot served above has already cleared the flag, so the statistics are held back only
    // for a request that has no path.
    if (!r.screenshot_requested) r.last_frame_stats = r.frame_stats;
}

}  // namespace alder
