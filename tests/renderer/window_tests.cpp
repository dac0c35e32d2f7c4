// The 2D frame on a real window surface (needs a display; skipped without one).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/image/image.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "platform/window/window.hpp"

namespace alder {
namespace {

// Passes every message on to the default handling; the test needs no input of its own.
void ignore_messages(const window::Message& m) { window::default_proc(m); }

TEST(WindowFrame, PresentsAndWritesAScreenshotInTheSurfaceByteOrder) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    std::string error;
    ASSERT_TRUE(window::create(320, 240, "renderer window test", ignore_messages, error)) << error;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(window::client_size(w, h));
    Renderer r = negotiate_renderer_device(window::native_handle(), w, h, w, h);
    ASSERT_TRUE(r.surface);
    EXPECT_EQ(r.output_format, srgb_companion(r.surface_config.format));
    // The screenshot is copied out of the surface texture, which needs this usage.
    EXPECT_TRUE(gpu::contains(r.surface_config.usage, gpu::TextureUsage::CopySrc));

    // The process id keeps test runs in parallel from sharing a file.
    const auto path =
        std::filesystem::temp_directory_path() / ("alder_window_shot_" + std::to_string(getpid()) + ".png");
    // A file left from an earlier run would otherwise satisfy the check that a screenshot was
    // written.
    std::filesystem::remove(path);
    for (int frame = 0; frame < 5; ++frame) {
        window::pump();
        renderer_begin_frame(r);
        r.clear_color = {0, 0, 0, 1};
        batch_draw_rect(r, 0, 0, 40, 40, 255, 0, 0, 255);
        batch_draw_circle(r, 100, 100, 20, 0, 0, 255, 255);
        // Requested on the fourth of five frames, so one more frame is rendered before the file is
        // read.
        if (frame == 3) {
            r.screenshot_path = path.string();
            r.screenshot_requested = true;
        }
        render_frame_2d(r);
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "no screenshot written";
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto img = image::decode(bytes.data(), bytes.size());
    ASSERT_TRUE(img);
    ASSERT_EQ(img->width, r.surface_config.width);
    // Steps by the decoded channel count, so it works with or without alpha.
    auto px = [&](uint32_t x, uint32_t y) { return &img->bytes[(size_t(y) * img->width + x) * img->channels]; };
    EXPECT_EQ(px(10, 10)[0], 255);  // red stays red whatever the surface's byte order
    EXPECT_EQ(px(10, 10)[2], 0);
    // The circle's centre. Red and blue are both tested because a swapped byte order would
    // exchange exactly these two channels.
    EXPECT_EQ(px(100, 100)[2], 255);
    EXPECT_EQ(px(100, 100)[0], 0);
    // Outside both shapes, where the black clear colour must show.
    EXPECT_EQ(px(200, 200)[0], 0);
    std::filesystem::remove(path);
    EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
}

}  // namespace
}  // namespace alder
