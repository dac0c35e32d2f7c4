#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/window/window.hpp"

namespace {
using namespace alder;
using window::Message;
using window::MsgType;

std::vector<Message> g_seen;
// Unique per process, so that tools can find this test's window among others on the display.
std::string title() { return "alder window test " + std::to_string(getpid()); }
void record(const Message& m) {
    g_seen.push_back(m);
    window::default_proc(m);
}

// The real backend on the X display that scripts/test.sh provides.
class SdlWindow : public testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        if (window::exists()) GTEST_SKIP() << "another window is open in this process";
        window::use_headless(false);
        g_seen.clear();
        std::string error;
        ASSERT_TRUE(window::create(640, 480, title(), record, error)) << error;
    }
    void TearDown() override {
        if (!window::headless()) window::reset();
    }
    // Pumps until a message of the type arrives (at most about two seconds).
    const Message* wait_for(MsgType type, uint32_t width = 0) {
        for (int i = 0; i < 200; ++i) {
            window::pump();
            for (const Message& m : g_seen)
                if (m.type == type && (width == 0 || m.width == width)) return &m;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return nullptr;
    }
};

TEST_F(SdlWindow, CreatesAWindowWithItsClientSize) {
    EXPECT_NE(window::native_handle(), nullptr);
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(window::client_size(w, h));
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(h, 480u);
    window::Rect monitor{};
    ASSERT_TRUE(window::monitor_rect(monitor));
    EXPECT_GE(monitor.right - monitor.left, 640);
}

TEST_F(SdlWindow, CloseRequestHidesAndReportsDestroy) {
    window::post_close_request();
    ASSERT_NE(wait_for(MsgType::Destroy), nullptr);
    ASSERT_GE(g_seen.size(), 2u);
    EXPECT_TRUE(window::occluded());
    EXPECT_NE(window::native_handle(), nullptr);  // the window object stays for the GPU surface
}

TEST_F(SdlWindow, BorderlessFullscreenAndBack) {
    window::Rect monitor{};
    ASSERT_TRUE(window::monitor_rect(monitor));
    ASSERT_TRUE(window::set_borderless_fullscreen(true));
    const Message* m = wait_for(MsgType::Size, static_cast<uint32_t>(monitor.right - monitor.left));
    ASSERT_NE(m, nullptr) << "no size message for the monitor";
    EXPECT_EQ(m->height, static_cast<uint32_t>(monitor.bottom - monitor.top));
    EXPECT_TRUE(window::borderless_fullscreen());
    g_seen.clear();
    ASSERT_TRUE(window::set_borderless_fullscreen(false));
    ASSERT_NE(wait_for(MsgType::Size, 640), nullptr);
    EXPECT_FALSE(window::borderless_fullscreen());
}

TEST_F(SdlWindow, RealKeysArriveAsVirtualKeys) {
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool missing";
    // Keys sent to this window only, not to whichever window has the focus.
    std::string cmd = "timeout 10 xdotool search --sync --name '^" + title() +
                      "$' keydown --window %1 shift keyup --window %1 shift key --window %1 F12 >/dev/null 2>&1";
    for (int i = 0; i < 20 && g_seen.empty(); ++i) window::pump();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const Message* f12 = wait_for(MsgType::KeyUp);
    for (int i = 0; i < 20; ++i) window::pump();
    ASSERT_NE(f12, nullptr);
    std::vector<uint32_t> downs;
    for (const Message& m : g_seen)
        if (m.type == MsgType::KeyDown) downs.push_back(m.vk);
    EXPECT_EQ(downs, (std::vector<uint32_t>{16, 123}));
    for (const Message& m : g_seen) {
        if (m.type == MsgType::KeyDown && m.vk == 16) {
            EXPECT_EQ(m.scan_code, 0x2Au);  // left Shift
        }
    }
}

// The window's outer size is scaled by the system DPI, which is asked before the window exists:
// a fresh process, so that no earlier window has opened the display already.
TEST(SdlWindowDeathTest, SystemDpiIsKnownBeforeTheWindowExists) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("SDL_VIDEO_X11_XRANDR", "0", 1);  // X11 reports the screen's DPI without RandR
            window::use_headless(false);
            const uint32_t before = window::system_dpi();
            std::string error;
            if (!window::create(640, 480, title(), record, error)) std::exit(2);
            const uint32_t after = window::window_dpi();
            std::fprintf(stderr, "dpi before %u, window %u\n", before, after);
            std::exit(after >= 96 && before == after ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// SDL alone would fall back to a headless driver here and fail later on the GPU surface.
// A fresh process: one where the display is open already would not try it, and the display
// named here must not reach the tests that follow.
TEST(SdlWindowNoDisplayDeathTest, UnreachableDisplayIsReportedByName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            window::use_headless(false);
            setenv("DISPLAY", ":219", 1);  // no server has this number
            unsetenv("WAYLAND_DISPLAY");
            unsetenv("SDL_VIDEODRIVER");
            std::string error;
            const bool reported = !window::create(640, 480, title(), record, error) &&
                                  error.find("\":219\"") != std::string::npos && !window::exists();

            // The way the game window is made: the system DPI first, then the window. The
            // display is tried (four retries) once, not once for each.
            testing::internal::CaptureStderr();
            const uint32_t dpi = window::system_dpi();
            error.clear();
            const bool again =
                !window::create(640, 480, title(), record, error) && error.find("\":219\"") != std::string::npos;
            const std::string err = testing::internal::GetCapturedStderr();
            size_t tries = 0;
            for (size_t at = err.find("trying again"); at != std::string::npos; at = err.find("trying again", at + 1))
                ++tries;
            std::fprintf(stderr, "first %d, dpi %u, second %d, tries %zu\n", reported, dpi, again, tries);
            std::exit(reported && dpi == 0 && again && tries == 4 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
}  // namespace
