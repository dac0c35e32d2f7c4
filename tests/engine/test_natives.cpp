/*
 * Drives the engine through the native functions that a game calls. A process can hold one engine,
 * opened by the first alder_init_window, so tests that need a start-up or an exit of their own run
 * in death-test children. The Natives fixture shares one headless engine and NativesOnDisplay one
 * with a real window, each skipping if the other kind is already open. Tests on a shared engine
 * therefore have to undo the settings, held keys and close flags they leave.
 */
#include <alder/natives.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <functional>
#include <string>
#include <cstdlib>
#include <limits>
#include <vector>

#include "engine/engine/engine_state.hpp"
#include "platform/os/os.hpp"
#include "engine/core/string_header.hpp"
#include "platform/window/window.hpp"
#include "window_proc.hpp"

namespace {
using namespace alder;
namespace feed = window::headless_feed;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A title record for the natives.
struct Title {
    // Owned by this object and freed with it, so the Title must outlive the call that takes the
    // pointer.
    StringHeader* h;
    explicit Title(std::string_view s) : h(string_header_new(s)) {}
    ~Title() { string_header_free(h); }
};

TEST(NativesDeathTest, EngineNotInitialized) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whatever ran before
    // A native called before alder_init_window ends the process with this message instead of
    // returning a neutral value.
    EXPECT_DEATH(alder_window_should_close(), "Engine not initialized");
    EXPECT_DEATH(alder_is_key_down(1), "Engine not initialized");
    EXPECT_DEATH(alder_begin_drawing(), "Engine not initialized");
}

TEST(NativesDeathTest, NonFiniteWindowArgumentsOpenAWindowAnyway) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The parent cannot see the child's engine, so the child reports its verdict in the exit
    // status: 0 if fullscreen is active at a width of 1920, otherwise 1.
    EXPECT_EXIT(
        {
            setenv("ALDER_WGPU_BACKEND", "vulkan", 1);
            window::use_headless(true);
            alder_init_window(kNaN, -kInf, nullptr, kNaN);  // sizes 0, no title, fullscreen set
            alder_begin_drawing();                          // the fullscreen switch's size message: the monitor's size
            alder_end_drawing();
            std::exit(fullscreen_active() && alder_get_screen_width() == 1920.0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(NativesDeathTest, LoopEndsOnCloseAndTheProcessExitsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("ALDER_WGPU_BACKEND", "vulkan", 1);
            window::use_headless(true);
            Title t("loop");
            alder_init_window(800, 600, t.h, 0);
            alder_set_direct_2d_mode(1);
            int frames = 0;
            while (alder_window_should_close() == 0.0 && frames < 100) {
                // The request is posted before alder_begin_drawing of frame 3, which handles it,
                // so the loop condition fails on the next check with frames still at 3. If the
                // request were lost, the limit of 100 frames would end the loop and the child
                // would exit with 1.
                if (++frames == 3) window::post_close_request();
                alder_begin_drawing();
                alder_draw_rect(10, 10, 50, 50, 255, 0, 0, 255);
                alder_end_drawing();
            }
            alder_close_window();
            std::exit(frames == 3 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "WM_DESTROY");
}

// Without any display the game's window cannot open: one plain line says so and the process
// exits with a failing status, without a panic report (and so without a crash report).
TEST(NativesDeathTest, NoDisplayEndsTheStartUpWithAPlainError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's standard error goes to a file, read here whole. The child runs this body again
    // in a new process: it finds the parent's file name in the environment.
    const char* named = std::getenv("ALDER_TEST_STDERR_FILE");
    // The child has another process id and would build a different name, so a name already in the
    // environment wins over a new one.
    const std::string path =
        named ? named : testing::TempDir() + "alder_no_display_" + std::to_string(::getpid()) + ".txt";
    // Set before the child starts, so that the child inherits it.
    setenv("ALDER_TEST_STDERR_FILE", path.c_str(), 1);
    // The statuses tell the outcomes apart: 3 means the redirection failed, 0 that a window opened
    // after all, and 1 is the expected failure. The display variables are removed inside the
    // child, which leaves the parent's environment alone for the display tests further down. The
    // output pattern is empty because the child's messages go to the file.
    EXPECT_EXIT(
        {
            if (!std::freopen(path.c_str(), "w", stderr)) std::exit(3);
            window::use_headless(false);
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            unsetenv("SDL_VIDEODRIVER");
            Title t("no display");
            alder_init_window(800, 600, t.h, 0);
            std::exit(0);
        },
        testing::ExitedWithCode(1), "");
    std::string err;
    // If the file cannot be opened, err stays empty and the first check below fails.
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) err.append(buf, n);
        std::fclose(f);
    }
    std::remove(path.c_str());
    // Left set, the variable would make a repeated run in this process reuse the old name.
    unsetenv("ALDER_TEST_STDERR_FILE");
    EXPECT_NE(err.find("alder: no window could be opened: no display"), std::string::npos) << err;
    EXPECT_EQ(err.find("PANIC"), std::string::npos) << err;
    EXPECT_EQ(err.find("crash report"), std::string::npos) << err;
}

// By default GoogleTest runs the death-test suites first and the others in order of definition, so
// this runs before the fixtures below open an engine. Unlike the natives checked above, these must
// work without one.
TEST(NativesNoEngine, ChecklessNatives) {
    EXPECT_EQ(alder_get_platform(), 3.0);
    EXPECT_GE(alder_get_language(), 25700.0);
    alder_toggle_fullscreen();  // no window: nothing happens, no stop
    alder_run_game(nullptr);
}

// Opens the engine once per process with a headless window and a headless renderer.
class Natives : public testing::Test {
protected:
    // The backend variable and the headless switch have to be set before alder_init_window, which
    // opens the window and the renderer. An engine that already exists is kept, since a second
    // call would not replace it.
    static void SetUpTestSuite() {
        if (engine_if_exists()) return;
        setenv("ALDER_WGPU_BACKEND", "vulkan", 1);
        window::use_headless(true);
        Title t("t");
        alder_init_window(800, 600, t.h, 0);
    }
    void SetUp() override {
        // SetUpTestSuite keeps whatever engine it finds, so it may be one with a real window,
        // where the headless feed and the fixed sizes do not apply.
        if (!window::headless()) GTEST_SKIP() << "a real window is open in this process";
    }
};

TEST_F(Natives, InitBuildsTheEngineOnce) {
    ASSERT_NE(engine_if_exists(), nullptr);
    EngineState* first = engine_if_exists();
    EXPECT_EQ(alder_get_screen_width(), 800.0);
    EXPECT_EQ(alder_get_screen_height(), 600.0);
    // Zero holds only until a first frame has begun, so this test has to stay ahead of those that
    // draw.
    EXPECT_EQ(alder_get_delta_time(), 0.0);
    EXPECT_EQ(first->target_fps, 60.0);
    testing::internal::CaptureStderr();
    Title t("second");
    // Size, title and fullscreen flag all differ from the first call, so the checks below would
    // show if one of the sizes or the flag were taken over.
    alder_init_window(1024, 768, t.h, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "alder: alder_init_window called again; the existing window and engine stay\n");
    EXPECT_EQ(engine_if_exists(), first);
    EXPECT_FALSE(fullscreen_active());
    EXPECT_EQ(alder_get_screen_width(), 800.0);
}

TEST_F(Natives, KeysThroughTheFrame) {
    // The feed and the natives number keys differently: 4 fed here is read back as 65.
    feed::key(4, true);  // A
    alder_begin_drawing();
    EXPECT_EQ(alder_is_key_pressed(65), 1.0);
    EXPECT_EQ(alder_is_key_down(65), 1.0);
    EXPECT_EQ(alder_is_key_pressed(65.9), 1.0);  // indices truncate
    alder_end_drawing();
    alder_begin_drawing();
    // The key is still down, but the press edge belongs to the previous frame.
    EXPECT_EQ(alder_is_key_pressed(65), 0.0);
    EXPECT_EQ(alder_is_key_down(65), 1.0);
    alder_end_drawing();
    // The engine is shared, so the key is released and a frame run to keep it from staying held in
    // later tests.
    feed::key(4, false);
    alder_begin_drawing();
    alder_end_drawing();
    EXPECT_GT(alder_get_delta_time(), 0.0);
    EXPECT_LE(alder_get_delta_time(), 0.25);
    EXPECT_GT(alder_get_time(), 0.0);
}

TEST_F(Natives, BadArgumentsGiveNeutralResults) {
    // 512 is the first index past the key table. Values that cannot be an index must give 0 and
    // never read outside the arrays.
    for (double bad : {512.0, -1.0, kNaN, kInf, -kInf, 1e300}) {
        EXPECT_EQ(alder_is_key_down(bad), 0.0) << bad;
        EXPECT_EQ(alder_is_key_pressed(bad), 0.0) << bad;
        EXPECT_EQ(alder_is_gamepad_button_down(bad), 0.0) << bad;
        EXPECT_EQ(alder_get_touch_x(bad), 0.0) << bad;
    }
    EngineState& e = engine();
    e.input.key_held[0] = 1;  // -1 and NaN saturate to index 0: the held flag of key 0 answers
    EXPECT_EQ(alder_is_key_down(kNaN), 1.0);
    e.input.key_held[0] = 0;
    e.input.pad_axes[6] = 0.0f;
    EXPECT_EQ(alder_get_gamepad_axis(6), 0.0);
    EXPECT_EQ(alder_get_gamepad_axis(8), 0.0);
    EXPECT_EQ(alder_is_mouse_button_pressed(8), 0.0);
    // Reading the crown also clears it, so a second read in a row gives 0.
    e.input.crown_rotation = 2.5;
    EXPECT_EQ(alder_get_crown_rotation(), 2.5);
    EXPECT_EQ(alder_get_crown_rotation(), 0.0);
    EXPECT_EQ(alder_get_touch_count(), 0.0);
}

TEST_F(Natives, SettingsNatives) {
    EngineState& e = engine();
    // 0.5 and NaN both leave the mode off, while 1 turns it on.
    EXPECT_EQ(alder_set_direct_2d_mode(0.5), 0.0);
    EXPECT_FALSE(e.direct_2d);
    alder_set_direct_2d_mode(1);
    EXPECT_TRUE(e.direct_2d);
    alder_set_direct_2d_mode(kNaN);
    EXPECT_FALSE(e.direct_2d);
    alder_set_target_fps(kNaN);
    EXPECT_TRUE(std::isnan(e.target_fps));  // stored unchanged; the limiter treats it as off
    // Runs a whole frame with the NaN target in place, so that the limiter meets it too.
    alder_begin_drawing();
    alder_end_drawing();
    alder_set_target_fps(60);
}

TEST_F(Natives, CloseRequestEndsTheLoop) {
    EXPECT_EQ(alder_window_should_close(), 0.0);
    testing::internal::CaptureStderr();
    window::post_close_request();
    // The posted request waits in the queue until the frame handles window messages, so
    // should_close is not set before this call.
    alder_begin_drawing();
    alder_end_drawing();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find(
            "alder: WM_CLOSE received\nalder: WM_DESTROY \xE2\x80\x94 should_close set, main loop will exit cleanly\n"),
        std::string::npos)
        << err;
    EXPECT_EQ(alder_window_should_close(), 1.0);
    // Cleared by hand because the engine lives on for the tests that follow.
    engine().should_close = false;
}

// The clock and sleeper hooks below are lambdas without captures, so what they read and record has
// to live outside the test.
int64_t g_now = 0;
std::vector<double> g_sleeps;

TEST_F(Natives, FrameBracketWithAFakeClock) {
    EngineState& e = engine();
    os::set_clock([] { return g_now; });
    os::set_sleeper([](double s) { g_sleeps.push_back(s); });
    // Starts the fake time ahead of the last frame's start, so that the clock does not appear to
    // run backwards when the hook takes over.
    g_now = e.frame_start + 1'000'000'000;
    std::vector<double> seen;
    frame_callbacks_add(e.frame_callbacks, 1, 0, [&](double dt) { seen.push_back(dt); });

    g_now += 700'000'000;  // a 0.7 s frame
    alder_begin_drawing();
    EXPECT_EQ(alder_get_delta_time(), 0.25);
    uint64_t frames = e.frame_index;
    // The fake clock moves when the test moves it, so this is exactly the work time that the
    // limiter sees.
    g_now += 5'000'000;  // the frame's work took 5 ms
    e.renderer.surface_config.present_mode = gpu::PresentMode::Immediate;
    alder_set_target_fps(60);
    alder_end_drawing();
    ASSERT_EQ(g_sleeps.size(), 1u);
    EXPECT_NEAR(g_sleeps[0], 1.0 / 60.0 - 0.005, 1e-9);

    // The target is still 60, but in these two modes the limiter asks for no sleep, so the count
    // stays at 1.
    for (gpu::PresentMode mode : {gpu::PresentMode::Fifo, gpu::PresentMode::FifoRelaxed}) {
        e.renderer.surface_config.present_mode = mode;
        alder_begin_drawing();
        alder_end_drawing();
    }
    EXPECT_EQ(g_sleeps.size(), 1u);
    e.renderer.surface_config.present_mode = gpu::PresentMode::Mailbox;
    // A target of 0 turns the limiter off, so there is no sleep in this mode either.
    alder_set_target_fps(0);
    alder_begin_drawing();
    alder_end_drawing();
    EXPECT_EQ(g_sleeps.size(), 1u);

    // The count was read after the first alder_begin_drawing. Three more begins follow but four
    // ends, so a rise of 3 shows that the index advances when a frame begins.
    EXPECT_EQ(e.frame_index, frames + 3);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], 0.25);
    // The fake sleeper records its request without moving the clock, so the second frame sees just
    // the 5 ms of work.
    EXPECT_EQ(seen[1], 0.005);
    EXPECT_DOUBLE_EQ(alder_get_time(), seconds_between(e.engine_start, g_now));

    // The callback holds a reference to the local vector, so it must be gone from the shared
    // engine before this test returns. The mode, target and hooks are put back for the same
    // engine's later use.
    e.frame_callbacks = FrameCallbacks{};
    e.renderer.surface_config.present_mode = gpu::PresentMode::Fifo;
    alder_set_target_fps(60);
    os::set_clock(nullptr);
    os::set_sleeper(nullptr);
}

TEST_F(Natives, FreeStringAcceptsNull) {
    alder_free_string(nullptr);
    alder_free_string(string_header_new("x"));
}

// A real window on the X display (scripts/test.sh provides one).
class NativesOnDisplay : public testing::Test {
protected:
    // Runs before each test but opens the window once; later tests find the engine and reuse it. A
    // headless engine cannot be swapped for a real one within the process, so the test is skipped
    // then.
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        if (engine_if_exists() && window::headless()) GTEST_SKIP() << "a headless engine is open in this process";
        if (!engine_if_exists()) {
            setenv("ALDER_WGPU_BACKEND", "vulkan", 1);
            Title t(title());
            alder_init_window(800, 600, t.h, 0);
        }
    }
    // Unique per process, so that tools can find this window among others on the display.
    static std::string title() { return "alder natives test " + std::to_string(getpid()); }
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            alder_begin_drawing();
            alder_end_drawing();
        }
    }
};

TEST_F(NativesOnDisplay, OpensARealWindow) {
    EXPECT_NE(window::native_handle(), nullptr);
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(window::client_size(w, h));
    EXPECT_GT(w, 0u);
    frames(2);
    EXPECT_EQ(alder_get_screen_width(), 800.0);
    EXPECT_EQ(alder_get_screen_height(), 600.0);
}

TEST_F(NativesOnDisplay, FullscreenTogglesAndBack) {
    window::Rect monitor{};
    ASSERT_TRUE(window::monitor_rect(monitor));
    alder_toggle_fullscreen();
    EXPECT_TRUE(fullscreen_active());
    // The fullscreen flag flips at once, but the new size arrives through window messages some
    // frames later. The loop gives it up to 50 frames.
    for (int i = 0; i < 50 && alder_get_screen_width() != monitor.right - monitor.left; ++i) frames(1);
    EXPECT_TRUE(window::borderless_fullscreen());
    EXPECT_EQ(alder_get_screen_width(), monitor.right - monitor.left);
    alder_toggle_fullscreen();
    EXPECT_FALSE(fullscreen_active());
    for (int i = 0; i < 50 && alder_get_screen_width() != 800.0; ++i) frames(1);
    EXPECT_FALSE(window::borderless_fullscreen());
    // Leaving fullscreen must bring back the windowed size from before the switch.
    EXPECT_EQ(alder_get_screen_width(), 800.0);
    EXPECT_EQ(alder_get_screen_height(), 600.0);
}

TEST_F(NativesOnDisplay, HeldKeyIsPressedForOneFrame) {
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool missing";
    frames(2);
    // The key goes up only once two frames have seen it down, however slow the frames are.
    auto send = [](const char* action) {
        // The title is anchored at both ends so that a longer one does not match. With --sync the
        // search waits for the window to appear, and timeout ends that wait after 30 s. The window
        // found first, %1, receives the key.
        const std::string cmd = "timeout 30 xdotool search --sync --name '^" + title() + "$' " + action +
                                " --window %1 Down >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    };
    int pressed = 0, held = 0;
    // Frames until `done`, or 30 s at most.
    auto run_until = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            alder_begin_drawing();
            // Counts frames, not events: each frame that reports the edge or the held state adds
            // one. 257 is the index under which the Down key is read back.
            pressed += alder_is_key_pressed(257) > 0.5;
            held += alder_is_key_down(257) > 0.5;
            alder_end_drawing();
            // Pauses 10 ms between frames, which leaves time for the key events to arrive without
            // spinning.
            usleep(10000);
        }
    };
    ASSERT_TRUE(send("keydown"));
    run_until([&] { return held >= 2; });
    ASSERT_TRUE(send("keyup"));
    run_until([&] { return alder_is_key_down(257) == 0.0; });
    // At least two frames saw the key down, yet just one may report it as pressed.
    EXPECT_EQ(pressed, 1);
    EXPECT_GE(held, 2);
    EXPECT_EQ(alder_is_key_down(257), 0.0);
}

// The window is gone afterwards and SetUp does not open another while the engine exists, so this
// has to stay the last test of the suite.
TEST_F(NativesOnDisplay, CloseRequestReportsShouldClose) {
    testing::internal::CaptureStderr();
    window::post_close_request();
    frames(1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("alder: WM_CLOSE received\n"), std::string::npos) << err;
    EXPECT_NE(err.find("alder: WM_DESTROY"), std::string::npos);
    EXPECT_EQ(alder_window_should_close(), 1.0);
    frames(1);  // a frame after the close still runs safely
}
}  // namespace
