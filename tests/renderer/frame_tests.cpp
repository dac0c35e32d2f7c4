// Headless 2D frames on the real device, read back pixel by pixel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/core/switches.hpp"
#include "platform/image/image.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/frame/frame_2d.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"

namespace alder {
namespace {

// The shared renderer's starting size. At 4 bytes a pixel, a row of 64 is exactly 256 bytes and
// needs no padding when it is read back.
constexpr uint32_t kSize = 64;

struct Rgba {
    int r, g, b, a;
};

// Gives the 8-bit value that an sRGB target stores for a linear intensity, clamping inputs outside
// 0 to 1. Blending happens on linear values, so expected colours are mixed first and encoded last:
// 128 / 255 = 0.502 gives 188, not 128.
int srgb_encode(double linear) {
    linear = std::clamp(linear, 0.0, 1.0);
    const double s = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
    return static_cast<int>(std::lround(s * 255.0));
}

// The tests share one renderer, so its clear colour, size and grown buffers survive from one to
// the next. A test whose pixels depend on the clear colour sets it itself, and one that resizes
// puts the size back.
class HeadlessFrame : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // These variables could force another tier or backend, so they are removed and the
        // switches reset before the device is negotiated.
        unsetenv("ALDER_FORCE_RENDER_TIER");
        unsetenv("ALDER_WGPU_BACKEND");
        switches_reset();
        renderer_ = new Renderer(negotiate_renderer_device(nullptr, kSize, kSize, kSize, kSize));
    }
    static void TearDownTestSuite() {
        delete renderer_;
        renderer_ = nullptr;
    }
    void TearDown() override { EXPECT_EQ(gpu::backend_validation_message_count(), 0u); }

    Renderer& r() { return *renderer_; }

    // Reads the headless target back as RGBA8 rows.
    std::vector<uint8_t> read_target() {
        Renderer& rr = r();
        const gpu::Texture& t = *rr.headless_target;
        // Texture copies need rows at multiples of 256 bytes. A 40-pixel row has only 160 bytes of
        // pixels, so after a resize the rows in the buffer can be further apart than the picture's
        // own.
        const uint32_t pitch = screenshot_row_pitch(t.width());
        gpu::Buffer staging = rr.device.create_buffer({.label = "test_readback",
                                                       .size = uint64_t(pitch) * t.height(),
                                                       .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
        gpu::CommandEncoder enc = rr.device.create_command_encoder();
        enc.copy_texture_to_buffer({.texture = t}, {.buffer = staging, .layout = {.bytes_per_row = pitch}},
                                   {t.width(), t.height(), 1});
        rr.queue.submit(enc.finish());
        bool ok = false;
        // The callback refers to a local, which is still alive because the poll below waits for
        // the mapping.
        staging.map_async(gpu::MapMode::Read, 0, staging.size(),
                          [&](gpu::MapAsyncStatus s, std::string_view) { ok = s == gpu::MapAsyncStatus::Success; });
        rr.device.poll(gpu::PollType::Wait);
        EXPECT_TRUE(ok);
        std::vector<uint8_t> tight(size_t(t.width()) * t.height() * 4);
        const auto* src = static_cast<const uint8_t*>(staging.get_const_mapped_range());
        // Copies row by row to drop the padding. If the mapping gave no range, the rows stay zero
        // and the pixel checks fail instead of reading through a null pointer.
        for (uint32_t y = 0; y < t.height() && src; ++y) {
            std::memcpy(tight.data() + size_t(y) * t.width() * 4, src + size_t(y) * pitch, t.width() * 4);
        }
        staging.unmap();
        // at() uses this width as its stride, so it has to follow the target's size after a
        // resize.
        width_ = t.width();
        return tight;
    }

    // The coordinates are not checked. They must lie inside the picture that the latest
    // read_target call returned, since width_ describes that one.
    Rgba at(const std::vector<uint8_t>& px, uint32_t x, uint32_t y) {
        const uint8_t* p = px.data() + (size_t(y) * width_ + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }

    // Alpha is compared too. The default tolerance of one step allows for rounding in the blend
    // and the sRGB encoding.
    void expect_pixel(const std::vector<uint8_t>& px, uint32_t x, uint32_t y, Rgba want, int tol = 1) {
        const Rgba got = at(px, x, y);
        EXPECT_NEAR(got.r, want.r, tol) << "at " << x << "," << y;
        EXPECT_NEAR(got.g, want.g, tol) << "at " << x << "," << y;
        EXPECT_NEAR(got.b, want.b, tol) << "at " << x << "," << y;
        EXPECT_NEAR(got.a, want.a, tol) << "at " << x << "," << y;
    }

    static Renderer* renderer_;
    uint32_t width_ = kSize;
};

Renderer* HeadlessFrame::renderer_ = nullptr;

// The tier the adapter's own features and limits give.
std::string adapter_tier_name() {
    gpu::Instance instance(gpu::InstanceDescriptor{.backends = gpu::Backends::Vulkan});
    auto future = instance.request_adapter({.power_preference = gpu::PowerPreference::HighPerformance});
    const gpu::Adapter adapter = future.get();
    if (!adapter) return "(no adapter)";
    const TierCaps caps = tier_caps_from(adapter.features(), adapter.limits());
    return render_tier_name(render_tier_resolve(caps, 0).effective_tier);
}

TEST_F(HeadlessFrame, NegotiatesTheAdaptersTierAndBuildsTheRecord) {
    ASSERT_TRUE(r().negotiation_summary);
    const std::string tier = adapter_tier_name();
    // The search is for literal JSON text, so the order of the two keys and the lack of spaces
    // matter. Preferred and selected must be equal, which means that no lower tier was chosen.
    EXPECT_NE(r().negotiation_summary->find("\"preferred_tier\":\"" + tier + "\",\"selected_tier\":\"" + tier + "\""),
              std::string::npos)
        << *r().negotiation_summary;
    EXPECT_NE(r().negotiation_summary->find("\"fallback_cause\":null"), std::string::npos);
    EXPECT_EQ(r().output_format, gpu::TextureFormat::Rgba8UnormSrgb);
    // The count must be exactly one: the format has to be listed, but not twice.
    EXPECT_EQ(std::count(r().surface_config.view_formats.begin(), r().surface_config.view_formats.end(),
                         gpu::TextureFormat::Rgba8UnormSrgb),
              1);
    ASSERT_TRUE(r().headless_target);
    EXPECT_EQ(r().headless_target->format(), gpu::TextureFormat::Rgba8UnormSrgb);
    // Eight cameras: number 0 for plain screen space and seven that can be pushed.
    EXPECT_EQ(r().camera_bind_groups.size(), 8u);
    EXPECT_EQ(r().camera_buffers[7].label(), "uniform_2d_7");
    // This is the starting capacity. The large-batch test makes this buffer grow for good, so this
    // check has to run before it.
    EXPECT_EQ(r().persistent_vb_2d.capacity, 262144u);
    EXPECT_EQ(r().persistent_ib_3d.capacity, 524288u);
    ASSERT_FALSE(r().texture_store.sizes.empty());
    EXPECT_EQ(r().texture_store.sizes[0].width, 1u);
    EXPECT_TRUE(r().material_system);
    // Scene rendering uses three quarters of the output size, and 64 * 3 / 4 is 48.
    EXPECT_EQ(r().render_size_px, (Size2{48, 48}));
}

// Draws one frame of shapes whose edges are known in advance, then reads pixels just inside and
// outside them. Positions are chosen so that a wrong camera, blend or winding shows up as a wrong
// colour at a named pixel.
TEST_F(HeadlessFrame, ShapesCamerasAndBlendingMatchTheFormulas) {
    Renderer& rr = r();
    rr.clear_color = {0, 0, 0, 1};
    renderer_begin_frame(rr);
    batch_draw_rect(rr, 2, 2, 10, 10, 255, 0, 0, 255);  // red
    batch_draw_rect(rr, 6, 6, 10, 10, 0, 0, 255, 128);  // half-transparent blue over part of it
    batch_draw_circle(rr, 40, 12, 6, 0, 255, 0, 255);   // green disc
    batch_draw_triangle(rr, 10, 40, 30, 40, 10, 60, 255, 255, 255, 255);
    camera_push(rr, 48, 48, 0, 0, 0, 2);                // zoom 2 about the origin
    batch_draw_rect(rr, 0, 0, 4, 4, 255, 255, 0, 255);  // lands on 48..56
    camera_reset(rr);
    camera_push(rr, 56, 40, 0, 0, 90, 1);               // rotated: (x, y) -> (56 + y, 40 - x)
    batch_draw_rect(rr, 0, 0, 4, 4, 255, 0, 255, 255);  // lands on x 56..60, y 36..40
    camera_reset(rr);
    batch_draw_rect(rr, 60, 60, 2, 2, 0, 255, 255, 255);               // back in screen space
    batch_draw_quad(rr, 30, 20, 4, 4, 0, 0, 1, 1, {1, 1, 1, 1}, 999);  // unknown texture: white
    // A change of camera or texture starts a new segment: the first shapes, the zoomed rectangle,
    // the rotated one, the one back in screen space, and the quad with another texture id.
    ASSERT_EQ(rr.batch_2d.segments.size(), 5u);
    render_frame_2d(rr);
    const auto px = read_target();

    expect_pixel(px, 3, 3, {255, 0, 0, 255});
    const double a = 128.0 / 255.0;
    // Both rectangles cover this pixel. Red keeps 1 - a = 0.498 and blue adds 0.502, which encode
    // to 187 and 188.
    expect_pixel(px, 8, 8, {srgb_encode(1.0 * (1 - a)), 0, srgb_encode(a), 255});
    expect_pixel(px, 14, 14, {0, 0, srgb_encode(a), 255});  // over the black clear
    expect_pixel(px, 40, 12, {0, 255, 0, 255});
    // This point is 10 above the centre of a disc of radius 6.
    expect_pixel(px, 40, 2, {0, 0, 0, 255});  // outside the radius
    // The slanted edge is the line x + y = 70. This point sums to 56 and is inside; (27, 57) below
    // sums to 84 and is outside.
    expect_pixel(px, 13, 43, {255, 255, 255, 255});
    expect_pixel(px, 27, 57, {0, 0, 0, 255});  // beyond the hypotenuse
    expect_pixel(px, 50, 50, {255, 255, 0, 255});
    expect_pixel(px, 55, 55, {255, 255, 0, 255});
    expect_pixel(px, 57, 57, {0, 0, 0, 255});
    expect_pixel(px, 58, 38, {255, 0, 255, 255});
    // Without the rotation the rectangle would cover y 40..44 and this pixel with it, so black
    // here shows that the turn was applied.
    expect_pixel(px, 58, 42, {0, 0, 0, 255});
    expect_pixel(px, 60, 60, {0, 255, 255, 255});
    expect_pixel(px, 31, 21, {255, 255, 255, 255});
    expect_pixel(px, 0, 63, {0, 0, 0, 255});
}

// Fills a batch and pushes a camera without drawing them, then begins another frame. Both must be
// gone, and the empty batch must still produce a cleared target.
TEST_F(HeadlessFrame, EmptyBatchClearsAndFrameStartEmptiesTheBatch) {
    Renderer& rr = r();
    renderer_begin_frame(rr);
    for (int i = 0; i < 1000; ++i) batch_draw_rect(rr, 0, 0, 64, 64, 255, 255, 255, 255);
    camera_push(rr, 0, 0, 0, 0, 0, 1);
    renderer_begin_frame(rr);
    EXPECT_TRUE(rr.batch_2d.vertices.empty());
    EXPECT_TRUE(rr.batch_2d.segments.empty());
    EXPECT_EQ(rr.camera_2d.camera_count, 0u);
    EXPECT_EQ(rr.camera_2d.current_camera, 0u);
    rr.clear_color = {1, 0, 0, 1};
    render_frame_2d(rr);
    const auto px = read_target();
    // White here would mean that the rectangles queued before the second frame start were still
    // drawn.
    expect_pixel(px, 32, 32, {255, 0, 0, 255});
    EXPECT_EQ(rr.last_frame_stats.encoders_this_frame, 1u);
}

TEST_F(HeadlessFrame, EighthCameraPushIsIgnoredAndMissingTexturesDrawNothing) {
    Renderer& rr = r();
    renderer_begin_frame(rr);
    // Resetting the camera does not free its number, so the pushes use up 1 to 7. The eighth finds
    // none left, and its rectangle is drawn with camera 0.
    for (int i = 0; i < 8; ++i) {
        camera_push(rr, 10, 0, 0, 0, 0, 1);
        batch_draw_rect(rr, 0, 0, 1, 1, 255, 255, 255, 255);
        camera_reset(rr);
    }
    // Every rectangle follows a change of camera and gets its own segment, even the last one.
    ASSERT_EQ(rr.batch_2d.segments.size(), 8u);
    EXPECT_EQ(rr.batch_2d.segments[6].camera_id, 7u);
    EXPECT_EQ(rr.batch_2d.segments[7].camera_id, 0u);
    const size_t before = rr.batch_2d.vertices.size();
    // An unknown texture id adds no vertices here, unlike batch_draw_quad, which falls back to
    // white.
    batch_draw_texture_pro(rr, 12345, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 255, 255, 255, 255);
    EXPECT_EQ(rr.batch_2d.vertices.size(), before);
    batch_draw_texture_pro(rr, 0, 0, 0, 1, 1, 0, 0, 8, 8, 0, 0, 0, 255, 255, 255, 255);  // white texture
    // Texture 0 is the built-in 1 x 1 white one, so the call adds the four corners of a quad.
    EXPECT_EQ(rr.batch_2d.vertices.size(), before + 4);
    render_frame_2d(rr);
}

TEST_F(HeadlessFrame, EmptySegmentsBindNothingAndFramesInFlightStayBelowFour) {
    Renderer& rr = r();
    // Six frames are twice the limit of three, so submissions have to be retired along the way for
    // the check to hold.
    for (int frame = 0; frame < 6; ++frame) {
        renderer_begin_frame(rr);
        // A segment closed before any index: skipped, so its camera id is never looked at.
        rr.batch_2d.segments.push_back({0, 99, 0});
        batch_draw_rect(rr, 0, 0, 64, 64, 0, 0, 255, 255);
        render_frame_2d(rr);
        EXPECT_LE(rr.in_flight_submissions.size(), 3u);
    }
    expect_pixel(read_target(), 10, 10, {0, 0, 255, 255});
}

TEST_F(HeadlessFrame, ProfilerTimesAPassWithTimestamps) {
    Renderer& rr = r();
    if (!rr.device.features().contains(gpu::Feature::TimestampQuery)) GTEST_SKIP() << "no timestamp queries";
    Profiler p;
    profiler_enable_gpu_timing(p, rr.device, rr.queue);
    // Enabling GPU timing and enabling the profiler are separate steps, and the test needs both
    // before it opens a scope.
    ASSERT_EQ(p.gpu_timing, 1);
    p.enabled = 1;
    profiler_begin_scope(p, "render_total");
    gpu::CommandEncoder enc = rr.device.create_command_encoder();
    // The timestamp writes are part of the pass descriptor, so they must be obtained before the
    // pass begins.
    auto writes = profiler_pass_timestamps(p, "clear_pass");
    ASSERT_TRUE(writes);
    gpu::TextureView view = rr.headless_target->create_view({.format = rr.output_format});
    gpu::RenderPassEncoder pass = enc.begin_render_pass(
        {.label = "clear_pass", .color_attachments = {{.view = view}}, .timestamp_writes = writes});
    // The pass draws nothing; its start and end are enough to produce the two timestamps.
    pass.end();
    // Resolving is recorded in the same encoder, so it must come after the pass and before
    // finish().
    profiler_resolve(p, enc);
    rr.queue.submit(enc.finish());
    profiler_end_scope(p, "render_total");
    profiler_end_frame(p, rr.device);
    EXPECT_EQ(p.frame_counter, 1u);
    // The index goes back to zero so that the next frame can use the same queries again.
    EXPECT_EQ(p.next_query_index, 0u);
    // The entry is checked first because operator[] below would create a missing one.
    ASSERT_EQ(p.scope_histories.count("clear_pass"), 1u);
    EXPECT_EQ(p.scope_histories["clear_pass"].has_gpu, 1);
    EXPECT_GT(p.gpu_frame_history[0], 0.0);
    EXPECT_GT(p.cpu_frame_history[0], 0.0);
}

TEST_F(HeadlessFrame, LargeBatchGrowsThePersistentBuffers) {
    Renderer& rr = r();
    renderer_begin_frame(rr);
    // With the green rectangle that makes 8,200 vertices, just past 8,192, where the buffer must
    // double from 262,144 to 524,288.
    for (int i = 0; i < 2049; ++i) batch_draw_rect(rr, 0, 0, 1, 1, 0, 0, 0, 255);  // 8,196 vertices
    rr.clear_color = {0, 0, 0, 1};
    // Drawn last, its vertices come after the first 8,196. A green pixel therefore shows that the
    // end of the batch reached the enlarged buffer.
    batch_draw_rect(rr, 0, 0, 4, 4, 0, 255, 0, 255);
    render_frame_2d(rr);
    EXPECT_EQ(rr.persistent_vb_2d.capacity, 524288u);
    const auto px = read_target();
    expect_pixel(px, 2, 2, {0, 255, 0, 255});
}

TEST_F(HeadlessFrame, ScreenshotIsWrittenAsPng) {
    Renderer& rr = r();
    const auto path = std::filesystem::temp_directory_path() / ("alder_shot_" + std::to_string(getpid()) + ".png");
    // An old file must not pass for the one this frame writes.
    std::filesystem::remove(path);
    renderer_begin_frame(rr);
    rr.clear_color = {0, 0, 0, 1};
    batch_draw_rect(rr, 0, 0, 8, 8, 255, 128, 0, 255);
    rr.screenshot_path = path.string();
    rr.screenshot_requested = true;
    render_frame_2d(rr);
    EXPECT_FALSE(rr.screenshot_requested);
    EXPECT_FALSE(rr.screenshot_path);
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good());
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto decoded = image::decode(bytes.data(), bytes.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, kSize);
    // The PNG has no alpha channel, so the offsets below step by 3: pixel (1, 1) starts at (64 +
    // 1) * 3 = 195.
    EXPECT_EQ(decoded->channels, 3u);
    EXPECT_NEAR(decoded->bytes[(1 * kSize + 1) * 3 + 0], 255, 1);
    // A vertex colour of 128 comes back as 128, so colours given to the batch are taken as sRGB
    // values and not as linear ones.
    EXPECT_NEAR(decoded->bytes[(1 * kSize + 1) * 3 + 1], 128, 1);
    EXPECT_NEAR(decoded->bytes[(1 * kSize + 1) * 3 + 2], 0, 1);
    EXPECT_EQ(decoded->bytes[(20 * kSize + 20) * 3 + 0], 0);
    std::filesystem::remove(path);
}

TEST_F(HeadlessFrame, ResizeReplacesTheHeadlessTarget) {
    Renderer& rr = r();
    // The copy refers to the same texture, so the comparisons below tell whether the renderer
    // still holds it or has made another.
    const gpu::Texture before = *rr.headless_target;
    renderer_resize(rr, 64, 64, 64, 64);  // same size: nothing
    EXPECT_TRUE(*rr.headless_target == before);
    // A physical size of zero is ignored, and the old target stays in place.
    renderer_resize(rr, 0, 32, 64, 64);
    EXPECT_TRUE(*rr.headless_target == before);
    renderer_resize(rr, 64, 64, 32, 0);  // DPI change alone recreates; logical 0 is stored as 1
    EXPECT_FALSE(*rr.headless_target == before);
    EXPECT_EQ(rr.logical_height, 1u);
    renderer_resize(rr, 40, 30, 40, 30);
    EXPECT_EQ(rr.headless_target->width(), 40u);
    EXPECT_EQ(rr.physical_size, (Size2{40, 30}));
    renderer_begin_frame(rr);
    rr.clear_color = {0, 0, 1, 1};
    render_frame_2d(rr);
    const auto px = read_target();
    // The last pixel of the 40 x 30 target, whose rows are not a multiple of 256 bytes, so this
    // also exercises the unpadding in read_target.
    expect_pixel(px, 39, 29, {0, 0, 255, 255});
    renderer_resize(rr, kSize, kSize, kSize, kSize);
}

TEST_F(HeadlessFrame, PipelineIsBuiltOnceAndWarmKeyActsOnce) {
    Renderer& rr = r();
    renderer_begin_frame(rr);
    batch_draw_rect(rr, 0, 0, 1, 1, 255, 255, 255, 255);
    render_frame_2d(rr);  // the first frame asks for the warm-up and forces the pipeline
    EXPECT_TRUE(rr.pipeline_2d->is_built());
    EXPECT_EQ(rr.pipeline_2d->label(), "pipeline_2d");
    // The count is taken after the first frame's own request. Asking again with the same key must
    // start no further threads.
    const size_t started = rr.warmer.threads_started();
    pipeline_warm_request(rr, false);
    EXPECT_EQ(rr.warmer.threads_started(), started);
    EXPECT_EQ(rr.warm_key, pipeline_warm_key(rr, false));
    EXPECT_EQ(rr.warm_key & 1u, 0u);  // a 2D-only frame's key
}

}  // namespace
}  // namespace alder
