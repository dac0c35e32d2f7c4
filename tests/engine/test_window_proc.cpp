/*
 * Drives the game window's message handling without a real window. Tests push messages or key
 * events into a headless queue; the pump hands them to the window code, which updates the input
 * state or calls the sink, here a fake that records its calls. Starting an input frame then turns
 * what was recorded into pressed, held and released values. The order is therefore feed, pump,
 * begin frame, and only then check. Window, fullscreen and sink state are global, so the fixture
 * resets them around each test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <vector>

#include "window_proc.hpp"

namespace {
using namespace alder;
namespace feed = window::headless_feed;

// HID usages of the keys used below.
constexpr uint32_t kUsageA = 4, kUsageF12 = 69, kUsageLeftShift = 225, kUsageRightShift = 229;

// Stands in for the engine side of the window code and records what it is told. Clearing
// engine_exists makes input() return null, which is how the window code learns that there is no
// engine yet.
struct FakeSink final : WindowSink {
    bool engine_exists = true;
    InputState in;
    std::vector<std::array<uint32_t, 4>> resizes;
    bool should_close = false;
    std::vector<std::string> screenshots;
    FakeSink() { input_reset(in); }
    InputState* input() override { return engine_exists ? &in : nullptr; }
    // Physical pixels come first, then logical ones; the checks on resizes depend on this order.
    void resize(uint32_t pw, uint32_t ph, uint32_t lw, uint32_t lh) override { resizes.push_back({pw, ph, lw, lh}); }
    void set_should_close() override { should_close = true; }
    void request_screenshot(const std::string& p) override { screenshots.push_back(p); }
};

// Opens a headless 800 x 600 window at 96 dpi, scale 1, for each test. Tests that need another
// scale call open() again, which starts from a full reset.
class WindowProc : public testing::Test {
protected:
    FakeSink sink;
    void SetUp() override { open(96); }
    void TearDown() override {
        // The sink is a member of this fixture while the registered pointer is global, so it has
        // to be detached before the fixture goes away.
        window_set_sink(nullptr);
        window::reset();
        game_window_reset();
        window::use_headless(false);
    }
    void open(uint32_t dpi) {
        window::reset();
        game_window_reset();
        window::use_headless(true);
        // Must come before the window is created, because the dpi decides its pixel size: 800
        // logical units at 144 dpi become 1200.
        feed::set_dpi(dpi, dpi);
        window_set_sink(&sink);
        std::string error;
        // On failure this leaves only open(). Called from SetUp it also keeps the test body from
        // running; called from a test body, the test carries on.
        ASSERT_TRUE(create_game_window(800, 600, "t", error)) << error;
    }
    // The message pump and input edges of one frame start.
    void frame() {
        // Pump first: the edges are worked out from what the messages have recorded, so the other
        // order would show them one frame late.
        window::pump();
        input_begin_frame(sink.in);
    }
    InputState& in() { return sink.in; }
};

TEST_F(WindowProc, KeyHeldForOneFrameGivesPressedThenHeld) {
    feed::key(kUsageA, true);
    frame();
    // 65 is the engine's code for A, usage 4. The pressed edge lasts one frame while held stays
    // until the release.
    EXPECT_EQ(in().key_pressed[65], 1);
    EXPECT_EQ(in().key_held[65], 1);
    frame();
    EXPECT_EQ(in().key_pressed[65], 0);
    EXPECT_EQ(in().key_held[65], 1);
    feed::key(kUsageA, false);
    frame();
    EXPECT_EQ(in().key_released[65], 1);
    EXPECT_EQ(in().key_held[65], 0);
}

TEST_F(WindowProc, PressAndReleaseBetweenFrameStartsIsNotSeen) {
    feed::key(kUsageA, true);
    feed::key(kUsageA, false);
    // Key edges come from comparing the held state at successive frame starts. A press and release
    // inside one frame leave that state unchanged, so no edge appears.
    frame();
    EXPECT_EQ(in().key_pressed[65], 0);
    EXPECT_EQ(in().key_held[65], 0);
    EXPECT_EQ(in().key_released[65], 0);
}

// Unlike keys, mouse buttons keep both edges until the next frame start, so a click shorter than a
// frame is not lost.
TEST_F(WindowProc, ClickBetweenFramesGivesPressedAndReleased) {
    window::Message m;
    m.type = window::MsgType::LButtonDown;
    feed::push(m);
    m.type = window::MsgType::LButtonUp;
    feed::push(m);
    frame();
    EXPECT_EQ(in().mouse_pressed[0], 1);
    EXPECT_EQ(in().mouse_released[0], 1);
    frame();
    EXPECT_EQ(in().mouse_pressed[0], 0);
    EXPECT_EQ(in().mouse_released[0], 0);
    m.type = window::MsgType::RButtonDown;
    feed::push(m);
    frame();
    EXPECT_EQ(in().mouse_pressed[1], 1);
}

TEST_F(WindowProc, RepeatedF12RequestsNothing) {
    testing::internal::CaptureStderr();
    feed::key(kUsageF12, true);
    feed::key(kUsageF12, true, /*repeat=*/true);
    feed::key(kUsageF12, true, /*repeat=*/true);
    frame();
    std::string err = testing::internal::GetCapturedStderr();
    // Three key-down messages arrive but only the first one, which is not a repeat, asks for a
    // screenshot.
    ASSERT_EQ(sink.screenshots.size(), 1u);
    EXPECT_TRUE(std::regex_match(sink.screenshots[0], std::regex("screenshot_[0-9]{13}\\.png")));
    EXPECT_EQ(err, "alder: F12 screenshot -> " + sink.screenshots[0] + "\n");
    EXPECT_EQ(in().key_repeat[123], 1);  // the repeats still reach the input state
    frame();
    EXPECT_EQ(in().key_repeat[123], 0);
}

TEST_F(WindowProc, KeyTranslation) {
    struct Case {
        uint32_t usage;
        uint32_t key;
    };
    // Letters run from usage 4 to 29 and map to 65 to 90. The digit 0 follows 9 in the usage
    // order, so 39 gives 48 while 30, the digit 1, gives 49. An expected 0 means the key has no
    // engine code.
    const Case cases[] = {
        {kUsageLeftShift, 280},
        {kUsageRightShift, 281},
        {224, 282},
        {228, 283},
        {226, 284},
        {230, 285},
        {227, 286},
        {231, 287},
        {4, 65},
        {29, 90},
        {39, 48},
        {30, 49},
        {58, 112},
        {69, 123},
        {40, 265},
        {41, 27},
        {42, 8},
        {43, 9},
        {44, 32},
        {76, 127},
        {73, 260},
        {74, 261},
        {77, 262},
        {75, 263},
        {78, 264},
        {79, 259},
        {80, 258},
        {81, 257},
        {82, 256},
        // Keypad digits, keypad operators and other keys have no engine code.
        {89, 0},
        {98, 0},
        {97, 0},
        {85, 0},
        {86, 0},
        {57, 0},
        {70, 0},
        {0, 0},
        {1000, 0},
    };
    for (const Case& c : cases) {
        // Two steps, as for a live key: the usage becomes a virtual key with scan code and
        // extended bit, and those become the engine code.
        window::KeyInfo k = window::key_from_usage(c.usage);
        EXPECT_EQ(key_code_from_vk(k.vk, k.scan_code, k.extended), c.key) << "usage " << c.usage;
    }
    EXPECT_EQ(window::key_from_usage(88).vk, 13u);  // keypad Enter arrives as Enter
    // Generic modifiers are made specific by scan code and extended bit.
    EXPECT_EQ(key_code_from_vk(16, 0x36, false), 281u);
    // For Shift (16) the scan code decides and the extended bit is ignored. For Control (17) and
    // Alt (18) the extended bit selects the right-hand key.
    EXPECT_EQ(key_code_from_vk(16, 0x2A, true), 280u);
    EXPECT_EQ(key_code_from_vk(17, 0, true), 283u);
    EXPECT_EQ(key_code_from_vk(18, 0, false), 284u);
}

TEST_F(WindowProc, AltCombinationsAreSystemKeys) {
    feed::key(226, true);  // Alt alone: a system key, not recorded
    feed::key(kUsageA, true, false, /*alt_held=*/true);
    feed::key(224, true);                                   // Control
    // With Control also down the message counts as an ordinary key, so the right Alt is recorded
    // as 285, while the plain Alt combinations above are not.
    feed::key(230, true, false, true, /*ctrl_held=*/true);  // AltGr: Control + right Alt
    frame();
    EXPECT_EQ(in().key_held[284], 0);
    EXPECT_EQ(in().key_held[65], 0);
    EXPECT_EQ(in().key_held[282], 1);
    EXPECT_EQ(in().key_held[285], 1);
    // F10 is a system key even without Alt, so its code 121 stays unheld.
    feed::key(67, true);  // F10
    frame();
    EXPECT_EQ(in().key_held[121], 0);
}

// A key let go while Alt is down (Alt+Tab away while running) arrives as a system-key release; it
// must still end the key's held state, or the key stays down until it is pressed again.
TEST_F(WindowProc, KeyReleasedWhileAltIsHeldGoesUp) {
    feed::key(kUsageA, true);
    frame();
    feed::key(226, true);                                 // Alt
    feed::key(kUsageA, false, false, /*alt_held=*/true);  // A up, as a system-key release
    feed::key(226, false, false, true);
    frame();
    EXPECT_EQ(in().key_held[65], 0);
    EXPECT_EQ(in().key_released[65], 1);
    EXPECT_EQ(in().key_held[284], 0);  // Alt itself is still not recorded
    EXPECT_EQ(in().key_released[284], 0);
}

TEST_F(WindowProc, SizesFollowTheDpi) {
    // Logical size times dpi / 96: 800 * 144 / 96 = 1200.
    EXPECT_EQ(outer_size_for(800, 144), 1200);
    EXPECT_EQ(outer_size_for(600, 144), 900);
    EXPECT_EQ(outer_size_for(800, 72), 800);  // never below 96
    // NaN gives 0 and values beyond int32_t clamp to its limits.
    EXPECT_EQ(outer_size_for(std::nan(""), 96), 0);
    EXPECT_EQ(outer_size_for(1e12, 96), INT32_MAX);
    EXPECT_EQ(outer_size_for(-1e12, 96), INT32_MIN);
    EXPECT_EQ(outer_size_for(0.5, 96), 1);  // half away from zero

    open(144);
    uint32_t cw = 0, ch = 0;
    window::client_size(cw, ch);
    EXPECT_EQ(cw, 1200u);
    window::Message m;
    m.type = window::MsgType::Size;
    // At scale 1.5 the logical size is 1176 / 1.5 = 784 and 862 / 1.5 = 574.67, rounded to 575.
    m.width = 1176;
    m.height = 862;
    feed::push(m);
    m.width = 0;  // minimised: nothing changes
    feed::push(m);
    m.type = window::MsgType::MouseMove;
    m.x = 300;
    m.y = -30;
    feed::push(m);
    frame();
    // One entry only: the message with width 0 must not reach the sink.
    ASSERT_EQ(sink.resizes.size(), 1u);
    EXPECT_EQ(sink.resizes[0], (std::array<uint32_t, 4>{1176, 862, 784, 575}));
    // Mouse positions are logical too: 300 / 1.5 = 200 and -30 / 1.5 = -20.
    EXPECT_EQ(in().mouse.x, 200.0);
    EXPECT_EQ(in().mouse.y, -20.0);
}

TEST_F(WindowProc, CloseSetsShouldCloseWithBothLines) {
    testing::internal::CaptureStderr();
    window::Message m;
    m.type = window::MsgType::Close;
    feed::push(m);
    frame();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        err,
        "alder: WM_CLOSE received\nalder: WM_DESTROY \xE2\x80\x94 should_close set, main loop will exit cleanly\n");
    EXPECT_TRUE(sink.should_close);
    EXPECT_TRUE(window::quit_posted());
    EXPECT_TRUE(window::occluded());
}

TEST_F(WindowProc, MessagesBeforeTheEngineAreNotRecorded) {
    sink.engine_exists = false;
    feed::key(kUsageA, true);
    feed::key(kUsageF12, true);
    window::Message m;
    m.type = window::MsgType::Size;
    m.width = m.height = 100;
    feed::push(m);
    // The queue is still emptied, but with input() returning null the key, the F12 request and the
    // resize are all dropped.
    window::pump();
    EXPECT_EQ(sink.in.key_held[65], 0);
    EXPECT_TRUE(sink.screenshots.empty());
    EXPECT_TRUE(sink.resizes.empty());
}

TEST_F(WindowProc, FullscreenTwiceThenOffRestores) {
    window::Rect before{};
    window::window_rect(before);
    set_fullscreen(true);
    // The repeated call must not save the fullscreen rectangle as the one to go back to, or
    // leaving fullscreen would keep the width at 1920.
    set_fullscreen(true);
    EXPECT_TRUE(fullscreen_active());
    window::Rect full{};
    window::window_rect(full);
    EXPECT_EQ(full.right - full.left, 1920);
    set_fullscreen(false);
    EXPECT_FALSE(fullscreen_active());
    window::Rect after{};
    window::window_rect(after);
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.right, before.right);
    EXPECT_EQ(after.bottom, before.bottom);
    frame();  // the size messages of both switches
    ASSERT_GE(sink.resizes.size(), 2u);
    // The first recorded size belongs to entering fullscreen and the last to the restored window.
    EXPECT_EQ(sink.resizes.front()[0], 1920u);
    EXPECT_EQ(sink.resizes.back()[0], 800u);
}

// A window manager drops the frame in fullscreen and reports it again only some time after the
// window has left it.
TEST_F(WindowProc, FullscreenRoundTripsWithAFrameKeepSizeAndPlace) {
    feed::set_frame(window::Rect{1, 20, 1, 5});
    frame();
    window::Rect before{};
    window::window_rect(before);
    // The frame adds one unit on the left and one on the right: 800 + 1 + 1 = 802.
    ASSERT_EQ(before.right - before.left, 802);
    // Several trips, because an offset of one frame's thickness per trip would add up.
    for (int trip = 0; trip < 3; ++trip) {
        set_fullscreen(true);
        frame();
        set_fullscreen(false);
        frame();
        uint32_t w = 0, h = 0;
        window::client_size(w, h);
        EXPECT_EQ(w, 800u) << "trip " << trip;
        EXPECT_EQ(h, 600u) << "trip " << trip;
        window::Rect after{};
        window::window_rect(after);
        EXPECT_EQ(after.left, before.left) << "trip " << trip;
        EXPECT_EQ(after.top, before.top) << "trip " << trip;
    }
    ASSERT_FALSE(sink.resizes.empty());
    EXPECT_EQ(sink.resizes.back()[0], 800u);
    EXPECT_EQ(sink.resizes.back()[1], 600u);
}

TEST_F(WindowProc, LockedPointerRecentresAndAccumulates) {
    open(192);  // scale 2; client 1600 x 1200, centre (800, 600)
    // While locked, movement is measured from the window's centre and the cursor is put back there
    // after it.
    in().mouse_locked = 1;
    window::Message m;
    m.type = window::MsgType::MouseMove;
    // 20 right of and 10 above the centre, divided by scale 2, gives (10, -5).
    m.x = 820;
    m.y = 590;
    feed::push(m);
    m.x = 800;
    m.y = 600;  // at the centre: nothing
    feed::push(m);
    // Only the pump, so the accumulated delta can be read before the frame start moves it to
    // mouse_delta and clears it.
    window::pump();
    EXPECT_EQ(in().mouse_lock_delta.x, 10.0);
    EXPECT_EQ(in().mouse_lock_delta.y, -5.0);
    // The rectangle serves as a point here: left is x and top is y.
    EXPECT_EQ(feed::last_cursor_pos().left, 800);
    EXPECT_EQ(feed::last_cursor_pos().top, 600);
    input_begin_frame(in());
    EXPECT_EQ(in().mouse_delta.x, 10.0);
    EXPECT_EQ(in().mouse_lock_delta.x, 0.0);
}

TEST_F(WindowProc, DpiChangeMovesToTheSuggestedRectangle) {
    window::Message m;
    m.type = window::MsgType::DpiChanged;
    m.dpi = 144;
    // 1200 x 900 at (10, 20), which is 800 x 600 at scale 1.5; the window takes this rectangle as
    // given.
    m.suggested = window::Rect{10, 20, 1210, 920};
    feed::push(m);
    frame();
    window::Rect r{};
    window::window_rect(r);
    EXPECT_EQ(r.left, 10);
    EXPECT_EQ(r.right, 1210);
}

// A plain TEST without the fixture, so no window has been created here; the reset clears state
// that earlier tests may have left.
TEST(WindowProcNoWindow, FullscreenBeforeTheWindowDoesNothing) {
    game_window_reset();
    set_fullscreen(true);
    EXPECT_FALSE(fullscreen_active());
}
}  // namespace
