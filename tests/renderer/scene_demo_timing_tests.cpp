// The demo's measuring side: frame and pass times after the warm-up, the TIMED line, and the
// overlay's text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/renderer/core/profiler.hpp"
#include "scene_demo_overlay.hpp"
#include "scene_demo_timing.hpp"

namespace alder {
namespace {

// One profiler frame in which each named pass took the given GPU time (ms).
void profiled_frame(Profiler& p, const std::vector<std::pair<std::string_view, double>>& passes) {
    GpuFold fold;
    for (const auto& [name, ms] : passes) {
        profiler_begin_scope(p, name);
        profiler_end_scope(p, name);
        fold.per_name_us.emplace_back(name, ms * 1000.0);
    }
    profiler_apply_gpu_fold(p, std::move(fold));
    profiler_fold_frame(p);
}

TEST(DemoTiming, MediansAndTheTimedLineLeaveOutTheWarmUp) {
    Profiler p;
    p.enabled = 1;
    demo::DemoTiming t;
    t.warmup = 2;
    // The warm-up frames are slow (shader compiles, cache builds) and must not count.
    const double walls[] = {1100.0, 400.0, 10.0, 30.0, 20.0, 40.0};
    const double main_ms[] = {900.0, 300.0, 6.0, 8.0, 7.0, 9.0};
    for (size_t i = 0; i < 6; ++i) {
        profiled_frame(p, {{"main_hdr_pass", main_ms[i]}, {"sky", 1.0}});
        demo::timing_add_frame(t, walls[i], p);
    }
    EXPECT_EQ(demo::timing_line(t), "TIMED frames=4 warmup=2 mean_ms=25.000 median_ms=25.000");
    const auto passes = demo::timing_pass_medians(t);
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_EQ(passes[0].first, "main_hdr_pass");
    EXPECT_DOUBLE_EQ(passes[0].second, 7.5);
    EXPECT_EQ(passes[1].first, "sky");

    EXPECT_DOUBLE_EQ(demo::median_of({3.0, 1.0, 2.0}), 2.0);
    EXPECT_DOUBLE_EQ(demo::median_of({}), 0.0);
    // Fewer frames than the warm-up: nothing measured, still a line.
    demo::DemoTiming empty;
    demo::timing_add_frame(empty, 5.0, p);
    EXPECT_EQ(demo::timing_line(empty),
              "TIMED frames=0 warmup=60 mean_ms=none median_ms=none (no frame timed: 1 of 60 warm-up frames ran)");
}

TEST(DemoTiming, OverlayShowsTheFrameAndTheThreeCostliestPassesThatStillRun) {
    Profiler p;
    p.enabled = 1;
    demo::DemoTiming t;
    t.warmup = 0;
    profiled_frame(p, {{"a", 1.0}, {"b", 4.0}, {"c", 3.0}, {"d", 2.0}});
    demo::timing_add_frame(t, 16.0, p);
    EXPECT_EQ(demo::timing_overlay_lines(t),
              (std::vector<std::string>{"FRAME 16.0 MS", "b 4.0 MS", "c 3.0 MS", "d 2.0 MS"}));
    // "b" stops running (a feature switched off): it leaves the overlay.
    profiled_frame(p, {{"a", 1.0}, {"c", 3.0}, {"d", 2.0}});
    demo::timing_add_frame(t, 18.0, p);
    EXPECT_EQ(demo::timing_overlay_lines(t),
              (std::vector<std::string>{"FRAME 17.0 MS", "c 3.0 MS", "d 2.0 MS", "a 1.0 MS"}));
    // Without GPU times only the frame line.
    demo::DemoTiming plain;
    demo::timing_add_frame(plain, 12.5, Profiler{});
    EXPECT_EQ(demo::timing_overlay_lines(plain), (std::vector<std::string>{"FRAME 12.5 MS"}));
}

// The text's rectangles painted into a character grid, one cell a font pixel.
std::vector<std::string> paint(std::string_view text) {
    std::vector<std::string> grid(5, std::string(text.size() * 4, '.'));
    for (const demo::TextRect& r : demo::overlay_text_rects(text, 8.0f, 4.0f, 2.0f)) {
        EXPECT_EQ(r.h, 2.0f);
        for (int y = int(r.y - 4) / 2; y < int(r.y - 4 + r.h) / 2; ++y)
            for (int x = int(r.x - 8) / 2; x < int(r.x - 8 + r.w) / 2; ++x) {
                EXPECT_EQ(grid[size_t(y)][size_t(x)], '.') << "painted twice at " << x << "," << y;
                grid[size_t(y)][size_t(x)] = '#';
            }
    }
    return grid;
}

TEST(DemoOverlayText, GlyphsPaintTheirPixelsOnceAndUnknownCharactersShowAQuestionMark) {
    EXPECT_EQ(paint("a1_"), (std::vector<std::string>{".#...#......",  //
                                                      "#.#.##......",  //
                                                      "###..#......",  //
                                                      "#.#..#......",  //
                                                      "#.#.###.###."}));
    EXPECT_EQ(paint("\x01"), paint("?"));
    EXPECT_EQ(paint("M"), paint("m"));
    EXPECT_TRUE(demo::overlay_text_rects("  ", 0, 0, 1).empty());
}

}  // namespace
}  // namespace alder
