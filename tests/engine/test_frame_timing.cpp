/*
 * Checks the frame clock, the frame limiter, the resolution scaler and the per-frame callback
 * list. Times are passed in as numbers, nanoseconds for the clock and seconds for the rest, so
 * nothing here waits or depends on the machine's speed. The state structs are locals carried from
 * call to call, and the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/core/drs.hpp"
#include "engine/core/frame_callbacks.hpp"
#include "engine/core/frame_timing.hpp"

namespace {
using namespace alder;
constexpr int64_t kSec = 1'000'000'000;

TEST(FrameTiming, DeltaCapAndFixedStep) {
    FrameClock c;
    frame_clock_init(c, 10 * kSec, std::nullopt);
    EXPECT_EQ(c.last_dt, 0.0);
    EXPECT_DOUBLE_EQ(frame_clock_begin(c, 10 * kSec + kSec / 10), 0.1);
    // A gap of 0.7 s is reported as 0.25 s, and last_dt keeps the capped value.
    EXPECT_EQ(frame_clock_begin(c, 10 * kSec + kSec / 10 + 700'000'000), 0.25);
    EXPECT_EQ(c.last_dt, 0.25);

    frame_clock_init(c, 0, 0.01);
    // With a fixed step the real gaps of 5 s are ignored: three frames add 3 * 0.01 s to
    // fixed_time.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(frame_clock_begin(c, (i + 1) * 5 * kSec), 0.01);
    EXPECT_DOUBLE_EQ(c.fixed_time, 0.03);
}

TEST(FrameTiming, FixedTimestepVariable) {
    struct Case {
        const char* text;
        std::optional<double> step;
    };
    // A step above 0.25 is cut to 0.25. Zero, negative and non-finite values give no step, and
    // neither does text with a leading space, a trailing unit, two signs or a hexadecimal prefix.
    const Case cases[] = {{"0.5", 0.25},         {"0.25", 0.25},         {"0.01", 0.01},         {"+0.02", 0.02},
                          {"1e-3", 0.001},       {"0", std::nullopt},    {"-1", std::nullopt},   {"inf", std::nullopt},
                          {"NaN", std::nullopt}, {" 0.1", std::nullopt}, {"0.1s", std::nullopt}, {"", std::nullopt},
                          {"+-1", std::nullopt}, {"0x10", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(fixed_timestep_parse(c.text), c.step) << c.text;
    EXPECT_EQ(fixed_timestep_parse(std::nullopt), std::nullopt);
}

TEST(FrameTiming, FramesPerSecondWindow) {
    FrameClock c;
    frame_clock_init(c, 0, std::nullopt);
    int64_t t = 0;
    // Nine frames of 0.1 s reach 0.9 s, so the window is still open and no rate is published.
    for (int i = 0; i < 9; ++i) {
        t += kSec / 10;
        frame_clock_begin(c, t);
        EXPECT_EQ(c.fps, 0.0);
    }
    t += kSec / 8;  // 1.025 s after the window opened, 10th frame
    frame_clock_begin(c, t);
    EXPECT_DOUBLE_EQ(c.fps, 10.0 / 1.025);
    // Closing the window starts the next one at this frame with a count of zero.
    EXPECT_EQ(c.fps_frames, 0u);
    EXPECT_EQ(c.fps_window_start, t);
}

TEST(FrameTiming, LimiterUnderEachPresentMode) {
    // 16.667 ms per frame less 5 ms of work leaves about 11.667 ms.
    const double expect_sleep = 1.0 / 60.0 - 0.005;
    for (uint32_t mode : {0u, 1u, 4u, 5u})
        EXPECT_DOUBLE_EQ(frame_limiter_delay(60.0, mode, 0.005), expect_sleep) << mode;
    // These modes get no delay although the same 11.667 ms is left.
    for (uint32_t mode : {2u, 3u}) EXPECT_EQ(frame_limiter_delay(60.0, mode, 0.005), 0.0) << mode;
    for (double fps : {0.0, -30.0, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(frame_limiter_delay(fps, 4, 0.0), 0.0);
    EXPECT_EQ(frame_limiter_delay(60.0, 4, 0.02), 0.0);                  // frame overran
    // 2^-33 s is about 0.12 ns, less than one nanosecond.
    EXPECT_EQ(frame_limiter_delay(60.0, 4, 1.0 / 60.0 - 0x1p-33), 0.0);  // tiny remainder
    EXPECT_EQ(frame_limiter_delay(std::numeric_limits<double>::infinity(), 4, 0.0), 0.0);
}

TEST(Drs, WalksDownAndUpOneLevelPer30Frames) {
    Drs d;
    d.enabled = true;
    float scale = 1.0f;
    std::vector<float> seen;
    // 210 frames give seven chances to change, but five steps reach level 0 and the scale then
    // stays at 0.5.
    for (int f = 0; f < 30 * 7; ++f) {
        if (auto s = drs_step(d, 0.025, scale)) {
            scale = *s;
            seen.push_back(scale);
            EXPECT_EQ((f + 1) % 30, 0) << f;
        }
    }
    EXPECT_EQ(seen, (std::vector<float>{0.85f, 0.75f, 0.67f, 0.58f, 0.5f}));
    EXPECT_EQ(d.level, 0u);
    seen.clear();
    // Twelve chances for five steps leave room for the smoothed time to fall from its earlier high
    // value.
    for (int f = 0; f < 30 * 12; ++f)
        if (auto s = drs_step(d, 0.010, scale)) seen.push_back(scale = *s);
    EXPECT_EQ(seen, (std::vector<float>{0.58f, 0.67f, 0.75f, 0.85f, 1.0f}));
    EXPECT_EQ(d.level, 5u);

    Drs off;
    EXPECT_EQ(drs_step(off, 1.0, 1.0f), std::nullopt);
    // A disabled scaler returns before it touches the smoothed time.
    EXPECT_EQ(off.smoothed_ms, 0.0f);
}

TEST(Drs, InBandKeepsCountingWithoutReset) {
    Drs d;
    d.enabled = true;
    for (int i = 0; i < 40; ++i) EXPECT_EQ(drs_step(d, 0.0166, 1.0f), std::nullopt);
    // The count runs past 30 because no change of level resets it.
    EXPECT_EQ(d.frames_since_change, 40u);
    EXPECT_EQ(d.level, 5u);
}

TEST(FrameCallbacks, OrderStableAndDisabledSkipped) {
    FrameCallbacks list;
    std::vector<int> calls;
    frame_callbacks_add(list, 10, 5, [&](double) { calls.push_back(5); });
    frame_callbacks_add(list, 11, -1, [&](double) { calls.push_back(-1); });
    frame_callbacks_add(list, 12, 5, [&](double) { calls.push_back(50); });
    frame_callbacks_add(
        list, 13, 0, [&](double) { calls.push_back(0); }, /*enabled=*/false);
    double got_dt = 0;
    frame_callbacks_add(list, 14, 7, [&](double dt) { got_dt = dt; });
    EXPECT_FALSE(list.sorted);
    frame_callbacks_run(list, 0.016);
    // Orders 5 and 5 tie, so the callback added first runs first.
    EXPECT_EQ(calls, (std::vector<int>{-1, 5, 50}));
    // The run sorts the list itself. Id 13 keeps its sorted place although it is disabled.
    EXPECT_EQ(list.ids, (std::vector<uint64_t>{11, 13, 10, 12, 14}));
    EXPECT_TRUE(list.sorted);
    EXPECT_EQ(got_dt, 0.016);
}
}  // namespace
