// Profiler: the timestamp budget, GPU-timed passes on the software driver, frame-time sampling.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/core/formats.hpp"
#include "engine/core/switches.hpp"
#include "test_device.hpp"

namespace alder {
namespace {

// Drives the profiler's free functions on plain Profiler values and checks the records they leave.
// Within a frame, closing a scope appends a sample, a timed pass asks for a pair of query slots,
// and ending the frame moves samples and GPU times into histories kept per name and per frame. The
// folding, nesting and eviction tests need no GPU, since they supply ticks by hand or pass a
// default-made Device; one test times real passes, where the order is request slots, encode,
// resolve, submit, end the frame. The last two tests cover the separate accumulator that reports a
// mean GPU time.
TEST(ProfilerBudget, NinetySixPairsThenOneMessage) {
    Profiler p;
    p.enabled = 1;
    p.gpu_timing = 1;
    p.query_set = gpu::QuerySet{};  // requests need only that the set exists
    testing::internal::CaptureStderr();
    // These 95 pairs use slots 0 to 189, which leaves 190 and 191 for the last pair.
    for (int i = 0; i < 95; ++i) ASSERT_TRUE(profiler_pass_timestamps(p, "pass"));
    const auto last = profiler_pass_timestamps(p, "pass96");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->beginning_of_pass_write_index, 190u);
    EXPECT_EQ(last->end_of_pass_write_index, 191u);
    // Both refused requests come before the captured text is read, so the single line proves that
    // the second refusal is silent.
    EXPECT_FALSE(profiler_pass_timestamps(p, "pass97"));
    EXPECT_FALSE(profiler_pass_timestamps(p, "pass98"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "alder profiler: GPU timestamp budget (96 pairs) exhausted \xE2\x80\x94 later passes report CPU time "
              "only\n");
    // Refused requests must leave no pair behind, because a pair without slots would later be read
    // as a timing.
    EXPECT_EQ(p.gpu_pairs.size(), 96u);
    EXPECT_EQ(p.gpu_pairs.back().begin_query, 190u);
    // A later frame starts from slot 0 again and stays quiet when it runs out once more.
    p.gpu_pairs.clear();
    p.next_query_index = 0;
    testing::internal::CaptureStderr();
    // The 97th request is refused again; the message is tied to the profiler, not to the frame.
    for (int i = 0; i < 97; ++i) profiler_pass_timestamps(p, "pass");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Little-endian u64 ticks, one per query slot.
std::vector<uint8_t> ticks_of(std::initializer_list<uint64_t> values) {
    std::vector<uint8_t> out;
    // Byte b holds bits 8b to 8b + 7: 1000 is 0x3E8 and becomes E8 03 followed by six zero bytes.
    for (uint64_t v : values)
        for (int b = 0; b < 8; ++b) out.push_back(uint8_t(v >> (8 * b)));
    return out;
}

TEST(ProfilerFold, OverlappingPassesShareTheirOverlapAndAddUpToTheUnion) {
    // a [1000, 2000] and b [1500, 2500] overlap by half; c repeats a's name in a gap; the last
    // two pairs are dropped (end not after begin, end slot not read back).
    const std::vector<GpuScopePair> pairs = {{"a", 0, 1}, {"b", 2, 3}, {"a", 4, 5}, {"flat", 6, 7}, {"late", 8, 9}};
    // Eight ticks fill slots 0 to 7, so the pair at slots 8 and 9 has nothing to read.
    const std::vector<uint8_t> ticks = ticks_of({1000, 2000, 1500, 2500, 4000, 4400, 5000, 5000});
    const GpuFold fold = profiler_fold_gpu(pairs, ticks, 2.0f);  // 2 ns per tick
    ASSERT_EQ(fold.per_name_us.size(), 2u);
    EXPECT_EQ(fold.per_name_us[0].first, "a");
    // The pass has 500 ticks alone, half of the 500 shared ones and 400 in the gap: 1150 ticks, or
    // 2.3 us.
    EXPECT_NEAR(fold.per_name_us[0].second, (750 + 400) * 2 / 1000.0, 1e-12);
    EXPECT_EQ(fold.per_name_us[1].first, "b");
    // 500 ticks alone and 250 of the shared ones make 750 ticks, or 1.5 us.
    EXPECT_DOUBLE_EQ(fold.per_name_us[1].second, 750 * 2 / 1000.0);
    ASSERT_TRUE(fold.span_us);
    // The union is 1000 to 2500 and 4000 to 4400, so 1900 ticks or 3.8 us; the idle time between
    // the two stretches is not counted.
    EXPECT_DOUBLE_EQ(*fold.span_us, (1500 + 400) * 2 / 1000.0);
    EXPECT_NEAR(fold.per_name_us[0].second + fold.per_name_us[1].second, *fold.span_us, 1e-12);
    // With no usable pair the span is absent rather than 0, which lets the frame end fall back to
    // the samples.
    EXPECT_FALSE(profiler_fold_gpu({{"flat", 0, 1}}, ticks_of({7, 7}), 1.0f).span_us);
}

TEST(ProfilerFold, GpuTimesGoToTheFirstSampleOfTheirName) {
    Profiler p;
    p.enabled = 1;
    for (const char* name : {"shadow_pass", "main_hdr_pass", "shadow_pass"}) {
        profiler_begin_scope(p, name);
        profiler_end_scope(p, name);
    }
    // The span of 4.5 differs from the sum 3.0 + 2.0 on purpose, so the history check below can
    // tell which of them was stored.
    profiler_apply_gpu_fold(p, {{{"shadow_pass", 3.0}, {"pt_pass", 2.0}}, 4.5});
    ASSERT_EQ(p.scope_samples.size(), 4u);
    EXPECT_EQ(p.scope_samples[0].gpu_us, 3.0);
    EXPECT_FALSE(p.scope_samples[1].gpu_us);
    EXPECT_FALSE(p.scope_samples[2].gpu_us) << "only the first sample of a name";
    EXPECT_EQ(p.scope_samples[3].name, "pt_pass");
    EXPECT_EQ(p.scope_samples[3].gpu_us, 2.0);
    EXPECT_EQ(p.scope_samples[3].cpu_us, 0.0) << "a GPU-only name";
    gpu::Device none;
    profiler_end_frame(p, none);  // no query was used: no read-back
    EXPECT_EQ(p.gpu_frame_history[0], 4.5) << "the span, not the sum";
    EXPECT_EQ(p.scope_histories["shadow_pass"].count, 2u) << "a name closed twice takes two positions";
    EXPECT_EQ(p.scope_histories["shadow_pass"].has_gpu, 1);
    EXPECT_EQ(p.scope_histories["main_hdr_pass"].has_gpu, 0);

    // Without a span the GPU frame time is the sum of the samples' GPU times: 0 here.
    profiler_begin_scope(p, "render_total");
    profiler_end_scope(p, "render_total");
    profiler_end_frame(p, none);
    // The 4.5 of the frame before must not carry over into a frame that had no fold.
    EXPECT_EQ(p.gpu_frame_history[1], 0.0);
}

TEST(ProfilerFrame, NestedScopesCountOnceAndUnmatchedEndsRecordNothing) {
    Profiler p;
    p.enabled = 1;
    profiler_end_scope(p, "never_begun");
    EXPECT_TRUE(p.scope_samples.empty());
    profiler_begin_scope(p, "render_total");
    profiler_begin_scope(p, "shadow_pass");
    // The sleep sets a lower bound of 3000 us for the inner scope, and through nesting for the
    // outer one as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    profiler_end_scope(p, "shadow_pass");
    profiler_end_scope(p, "render_total");
    ASSERT_EQ(p.scope_samples.size(), 2u);
    // A sample is appended when its scope closes, so the inner scope comes first.
    const double inner = p.scope_samples[0].cpu_us, outer = p.scope_samples[1].cpu_us;
    EXPECT_GE(inner, 3000.0);
    gpu::Device none;
    profiler_end_frame(p, none);
    EXPECT_NEAR(p.cpu_frame_history[0], outer, 0.01) << "the outer scope's length, not the sum";
    // Adding both scopes would exceed the outer one by at least 3000 us; the 1000 us margin keeps
    // the check clear of timer noise.
    EXPECT_LT(p.cpu_frame_history[0], inner + outer - 1000.0);
    EXPECT_EQ(p.history_count, 1u);
    EXPECT_EQ(p.frame_counter, 1u);

    // A disabled profiler keeps nothing and does not count frames.
    p.enabled = 0;
    profiler_begin_scope(p, "render_total");
    EXPECT_TRUE(p.open_scopes.empty());
    profiler_end_frame(p, none);
    EXPECT_EQ(p.frame_counter, 1u);
    EXPECT_EQ(p.history_count, 1u);
}

TEST(ProfilerFrame, NamesAreEvictedAfter480UnseenFrames) {
    Profiler p;
    p.enabled = 1;
    gpu::Device none;
    profiler_begin_scope(p, "card_capture");
    profiler_end_scope(p, "card_capture");
    profiler_end_frame(p, none);  // seen at frame 0
    while (p.frame_counter < 481) profiler_end_frame(p, none);
    // At a counter of 481 the frames 0 to 480 have ended, so the name has been unseen for exactly
    // 480 frames, the longest gap that is kept.
    EXPECT_TRUE(p.scope_histories.count("card_capture")) << "kept at the end of frame 480";
    profiler_end_frame(p, none);
    EXPECT_FALSE(p.scope_histories.count("card_capture")) << "dropped at the end of frame 481";
    // The history is a ring of 120 entries: the count stops at 120 while the index goes on
    // wrapping, and 482 ended frames put it at 2.
    EXPECT_EQ(p.history_count, 120u);
    EXPECT_EQ(p.history_index, 482u % 120u);
}

TEST(ProfilerBudget, GpuTimeSwitchDoesNotEnableTheProfiler) {
    setenv("ALDER_GPU_TIME", "1", 1);
    switches_reset();
    EXPECT_TRUE(gpu_time_enabled());
    Profiler p;
    profiler_begin_scope(p, "render_total");
    profiler_end_scope(p, "render_total");
    // The switch turns on GPU timing only; scopes still depend on the profiler's own flag.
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
        // The slots are requested before the pass begins because their indices are part of the
        // pass descriptor.
        auto writes = profiler_pass_timestamps(p, name);
        ASSERT_TRUE(writes);
        gpu::RenderPassEncoder pass =
            enc.begin_render_pass({.label = name,
                                   .color_attachments = {{.view = view, .clear_value = {0.5, 0, 0, 1}}},
                                   .timestamp_writes = writes});
        // The pass draws nothing; its clear and store are the work being timed.
        pass.end();
        profiler_end_scope(p, name);
    }
    // The resolve is recorded in the same encoder after both passes and before finish, so it reads
    // slots that have already been written.
    profiler_resolve(p, enc);
    d.queue.submit(enc.finish());
    profiler_end_scope(p, "render_total");
    profiler_end_frame(p, d.device);

    const double a = p.scope_histories["first_pass"].gpu_us[0];
    const double b = p.scope_histories["second_pass"].gpu_us[0];
    EXPECT_GT(a, 0.0);
    EXPECT_GT(b, 0.0);
    // The tolerance is relative, one millionth of the frame, since the passes' length depends on
    // the machine.
    EXPECT_NEAR(a + b, p.gpu_frame_history[0], 1e-6 * p.gpu_frame_history[0]);
    // This scope never asked for query slots, so it has a CPU time only.
    EXPECT_EQ(p.scope_histories["render_total"].has_gpu, 0);
    EXPECT_EQ(p.frame_counter, 1u);
    EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
}

TEST(GpuFrameTime, MeanEvery120Samples) {
    GpuFrameTimeAccumulator acc;
    for (int i = 0; i < 119; ++i) EXPECT_FALSE(gpu_frame_time_accumulate(acc, 0.5));
    EXPECT_EQ(gpu_frame_time_accumulate(acc, 0.5), "alder gpu: 0.50 ms/frame (mean of 120)");
    // The batch starts over after a report; otherwise the 0.5 samples would pull down the next
    // mean.
    EXPECT_EQ(acc.count, 0u);
    // Even steps give 11.99 and odd ones 12.01; with 60 even and 59 odd steps the mean is
    // 11.99992, which prints as 12.00.
    for (int i = 0; i < 119; ++i) EXPECT_FALSE(gpu_frame_time_accumulate(acc, 12.0 + (i % 2 ? 0.01 : -0.01)));
    EXPECT_EQ(gpu_frame_time_accumulate(acc, 12.0), "alder gpu: 12.00 ms/frame (mean of 120)");
}

TEST(GpuFrameTime, WithoutATimePointNothingHappens) {
    gpu::Device none;  // polling it would fail: the sample must return first
    testing::internal::CaptureStderr();
    // 200 calls are more than one batch of 120, so samples counted by mistake would have printed a
    // line.
    for (int i = 0; i < 200; ++i) gpu_frame_time_sample(std::nullopt, none);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace alder
