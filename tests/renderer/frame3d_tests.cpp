// The 3D frame on the software driver: an empty scene through every required pass, the graph
// cache across frames, the output through the tone curve; a resize rebuilding the targets.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/frame_2d.hpp"
#include "engine/renderer/frame/frame_3d.hpp"
#include "engine/renderer/frame/pass_context.hpp"
#include "engine/renderer/graph/compiler.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "tone_reference.hpp"

namespace alder {
namespace {

// The size, both physical and logical, that the shared renderer starts with. A test that resizes
// it has to return to this size for the tests that follow.
constexpr uint32_t kSize = 64;

// All tests share one renderer and one empty scene, so graph caches and settings carry over from
// test to test. Only the profiler is new each time, because a fixture object is made for each
// test.
class Frame3D : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // A forced tier or skipped passes in the caller's environment would change which passes
        // run. The variables are removed and the switches reset before the device is negotiated.
        unsetenv("ALDER_FORCE_RENDER_TIER");
        unsetenv("ALDER_SKIP");
        switches_reset();
        renderer_ = new Renderer(negotiate_renderer_device(nullptr, kSize, kSize, kSize, kSize));
        scene_ = new Scene(scene_create(false));
    }
    static void TearDownTestSuite() {
        delete scene_;
        delete renderer_;
    }
    void TearDown() override { EXPECT_EQ(gpu::backend_validation_message_count(), 0u); }

    // The order matters: the frame is begun, then its uniforms are written, then the passes that
    // read them are recorded. The time values are constants, so frames do not depend on the clock.
    void frame() {
        renderer_begin_frame(*renderer_);
        frame_uniforms_update(*renderer_, 0.5f, 1.0f / 60.0f);
        render_frame_3d(*renderer_, *scene_, profiler_);
    }

    // The headless target's first pixel.
    std::array<int, 4> first_pixel() {
        Renderer& r = *renderer_;
        const gpu::Texture& t = *r.headless_target;
        // WebGPU requires the bytes per row of such a copy to be a multiple of 256. One padded row
        // is therefore the smallest buffer, though only its first 4 bytes are used.
        gpu::Buffer staging = r.device.create_buffer(
            {.label = "test_readback", .size = 256, .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
        gpu::CommandEncoder enc = r.device.create_command_encoder();
        enc.copy_texture_to_buffer({.texture = t}, {.buffer = staging, .layout = {.bytes_per_row = 256}}, {1, 1, 1});
        r.queue.submit(enc.finish());
        bool ok = false;
        // The callback writes to a local by reference, so it must run before this function
        // returns; the waiting poll below sees to that.
        staging.map_async(gpu::MapMode::Read, 0, 256,
                          [&](gpu::MapAsyncStatus s, std::string_view) { ok = s == gpu::MapAsyncStatus::Success; });
        r.device.poll(gpu::PollType::Wait);
        EXPECT_TRUE(ok);
        std::array<int, 4> px{};
        // If mapping failed there is no range to read, and the pixel stays all zero.
        if (const auto* p = static_cast<const uint8_t*>(staging.get_const_mapped_range())) {
            for (int i = 0; i < 4; ++i) px[i] = p[i];
        }
        staging.unmap();
        return px;
    }

    static Renderer* renderer_;
    static Scene* scene_;
    Profiler profiler_;
};

Renderer* Frame3D::renderer_ = nullptr;
Scene* Frame3D::scene_ = nullptr;

TEST_F(Frame3D, EmptySceneRunsEveryRequiredPassCompilesOnceAndToneMapsTheClearColour) {
    Renderer& r = *renderer_;
    // A clear colour on a tone-table texel centre reads that texel exactly.
    const double hdr = texel_hdr(40);
    r.clear_color = {hdr, hdr, hdr, 1.0};
    // Only the first frame may compile the graph, and the next two must find it in the cache. This
    // relies on the test being the first of the suite to draw with the shared renderer.
    for (int i = 0; i < 3; ++i) {
        frame();
        EXPECT_EQ(r.last_frame_stats.graph_compilations, i == 0 ? 1u : 0u) << "frame " << i;
    }
    ASSERT_TRUE(r.current_graph);
    // Passes of the other kinds may be missing from the graph, so only the required ones are
    // looked up.
    for (const FramePassEntry& e : frame_pass_table()) {
        if (e.kind == FramePassKind::Required) {
            EXPECT_TRUE(graph_find_pass(*r.current_graph, e.name)) << e.name;
        }
    }
    // The expected value follows the frame's own steps: tone curve, sRGB encoding, then scaling to
    // 255. A difference of 2 is accepted.
    const V3 want = agx_reference({hdr, hdr, hdr});
    const std::array<int, 4> px = first_pixel();
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], std::lround(srgb_encode(want[c]) * 255.0), 2) << c;
    EXPECT_EQ(px[3], 255);
}

TEST_F(Frame3D, ResizeRebuildsTheTargetsAndTheNextFrameDrawsAtTheNewSize) {
    Renderer& r = *renderer_;
    renderer_resize(r, 96, 80, 96, 80);
    EXPECT_EQ(r.headless_target->width(), 96u);
    // The scene is drawn at three quarters of the output size: 96 x 80 becomes 72 x 60.
    EXPECT_EQ(r.targets.hdr.texture.width(), 72u);
    EXPECT_EQ(r.targets.hdr.texture.height(), 60u);
    frame();
    frame();
    EXPECT_EQ(r.last_frame_stats.graph_compilations, 0u);  // the same resolution class
    // Later tests expect the starting size, and the extra frame shows that drawing also works
    // after going back.
    renderer_resize(r, kSize, kSize, kSize, kSize);
    frame();
}

TEST_F(Frame3D, AScreenshotRequestAddsTheCapturePassAndWritesTheOutput) {
    Renderer& r = *renderer_;
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "alder_frame3d_shot.png";
    // A file left by an earlier run would satisfy the existence check below.
    std::filesystem::remove(path);
    frame();
    r.screenshot_path = path.string();
    r.screenshot_requested = true;
    frame();
    EXPECT_TRUE(graph_find_pass(*r.current_graph, "capture_readback"));
    // The frame consumes the request, so the flag and the path are both cleared and the next frame
    // captures nothing.
    EXPECT_FALSE(r.screenshot_requested);
    EXPECT_FALSE(r.screenshot_path);
    ASSERT_TRUE(std::filesystem::exists(path));
    // The PNG signature alone takes 8 bytes, so a larger file holds more than the bare signature.
    EXPECT_GT(std::filesystem::file_size(path), 8u);
    std::filesystem::remove(path);
    frame();
    EXPECT_FALSE(graph_find_pass(*r.current_graph, "capture_readback"));
    EXPECT_EQ(r.last_frame_stats.graph_compilations, 0u);  // back to the cached plain graph
}

}  // namespace
}  // namespace alder
