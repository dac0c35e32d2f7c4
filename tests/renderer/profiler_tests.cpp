// Profiler: the timestamp budget, GPU-timed passes on the software driver, frame-time sampling.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/core/formats.hpp"
#include "engine/core/switches.hpp"
#include "test_device.hpp"

namespace alder {
namespace {

TEST(ProfilerBudget, NinetySixPairsThenOneMessage) {
    Profiler p;
    p.enabled = 1;
    p.gpu_timing = 1;
    p.query_set = gpu::QuerySet{};  // requests need only that the set exists
    testing::internal::CaptureStderr();
    for (int i = 0; i < 95; ++i) ASSERT_TRUE(profiler_pass_timestamps(p, "pass"));
    const auto last = profiler_pass_timestamps(p, "pass96");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->beginning_of_pass_write_index, 190u);
    EXPECT_EQ(last->end_of_pass_write_index, 191u);
    EXPECT_FALSE(profiler_pass_timestamps(p, "pass97"));
    EXPECT_FALSE(profiler_pass_timestamps(p, "pass98"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "alder profiler: GPU timestamp budget (96 pairs) exhausted \xE2\x80\x94 later passes report CPU time "
              "only\n");
    EXPECT_EQ(p.gpu_pairs.size(), 96u);
    EXPECT_EQ(p.gpu_pairs.back().begin_query, 190u);
    // A later frame starts from slot 0 again and stays quiet when it runs out once more.
    p.gpu_pairs.clear();
    p.next_query_index = 0;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 97; ++i) profiler_pass_timestamps(p, "pass");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ProfilerBudget, GpuTimeSwitchDoesNotEnableTheProfiler) {
    setenv("ALDER_GPU_TIME", "1", 1);
    switches_reset();
    EXPECT_TRUE(gpu_time_enabled());
    Profiler p;
    profiler_begin_scope(p, "render_total");
    profiler_end_scope(p, "render_total");
    EXPECT_EQ(p.enabled, 0);
    EXPECT_TRUE(p.scope_samples.empty());
    unsetenv("ALDER_GPU_TIME");
    switches_reset();
}

TEST(ProfilerGpu, TwoTimedPassesAddUpToTheFrameSpan) {
    TestDevice& d = test_device();
    ASSERT_TRUE(d.device);
    if (!d.device.features().contains(gpu::Feature::TimestampQuery)) GTEST_SKIP() << "no timestamp queries";
    Profiler p;
    profiler_enable_gpu_timing(p, d.device, d.queue);
    ASSERT_EQ(p.gpu_timing, 1);
    p.enabled = 1;
    gpu::Texture target = d.device.create_texture({.label = "profiler_test_rt",
                                                   .size = {256, 256, 1},
                                                   .format = gpu::TextureFormat::Rgba16Float,
                                                   .usage = gpu::TextureUsage::RenderAttachment});
    gpu::TextureView view = target.create_view();
    profiler_begin_scope(p, "render_total");
    gpu::CommandEncoder enc = d.device.create_command_encoder();
    for (const char* name : {"first_pass", "second_pass"}) {
        profiler_begin_scope(p, name);
        auto writes = profiler_pass_timestamps(p, name);
        ASSERT_TRUE(writes);
        gpu::RenderPassEncoder pass = enc.begin_render_pass(
            {.label = name, .color_attachments = {{.view = view, .clear_value = {0.5, 0, 0, 1}}}, .timestamp_writes = writes});
        pass.end();
        profiler_end_scope(p, name);
    }
    profiler_resolve(p, enc);
    d.queue.submit(enc.finish());
    profiler_end_scope(p, "render_total");
    profiler_end_frame(p, d.device);

    const double a = p.scope_histories["first_pass"].gpu_us[0];
    const double b = p.scope_histories["second_pass"].gpu_us[0];
    EXPECT_GT(a, 0.0);
    EXPECT_GT(b, 0.0);
    EXPECT_NEAR(a + b, p.gpu_frame_history[0], 1e-6 * p.gpu_frame_history[0]);
    EXPECT_EQ(p.scope_histories["render_total"].has_gpu, 0);
    EXPECT_EQ(p.frame_counter, 1u);
    EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
}

TEST(GpuFrameTime, MeanEvery120Samples) {
    GpuFrameTimeAccumulator acc;
    for (int i = 0; i < 119; ++i) EXPECT_FALSE(gpu_frame_time_accumulate(acc, 0.5));
    EXPECT_EQ(gpu_frame_time_accumulate(acc, 0.5), "alder gpu: 0.50 ms/frame (mean of 120)");
    EXPECT_EQ(acc.count, 0u);
    for (int i = 0; i < 119; ++i) EXPECT_FALSE(gpu_frame_time_accumulate(acc, 12.0 + (i % 2 ? 0.01 : -0.01)));
    EXPECT_EQ(gpu_frame_time_accumulate(acc, 12.0), "alder gpu: 12.00 ms/frame (mean of 120)");
}

TEST(GpuFrameTime, WithoutATimePointNothingHappens) {
    gpu::Device none;  // polling it would fail: the sample must return first
    testing::internal::CaptureStderr();
    for (int i = 0; i < 200; ++i) gpu_frame_time_sample(std::nullopt, none);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace alder
