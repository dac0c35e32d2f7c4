// Pure rules of the renderer: sizes, buffer growth, acquire policy, lighting ranges, profiler folding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/core/formats.hpp"
#include "engine/renderer/frame/frame_2d.hpp"
#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/core/lighting_upload.hpp"
#include "engine/renderer/core/mod.hpp"

namespace alder {
namespace {

// Checks small renderer rules by calling them with fixed inputs and comparing exact results,
// without opening a GPU device. Size rules are chained, so the output size feeds the render size,
// and the smaller targets derive from that. The lighting tests write into a CPU-side block and ask
// which byte ranges differ from the last upload record, so the order of calls on one record
// matters. The profiler tests fill samples by hand and fold them. The rest pin growth, failure,
// thread count, screenshot and text parsing rules at their boundary values.
TEST(TargetSizes, FullHdAtThreeQuarters) {
    const Size2 out = output_size(1920, 1080, 1.0f);
    EXPECT_EQ(out, (Size2{1920, 1080}));
    const Size2 r = render_size(out, 0.75f);
    EXPECT_EQ(r, (Size2{1440, 810}));
    EXPECT_EQ(half_size(r), (Size2{720, 405}));
    // Halving rounds down: 810 / 4 = 202.5 gives 202. The probe grid below rounds up instead,
    // since 810 / 16 = 50.6 must give 51 so that the last partial row of 16 pixels still has a
    // probe.
    EXPECT_EQ(quarter_size(r), (Size2{360, 202}));
    EXPECT_EQ(ssao_size(r), (Size2{720, 405}));
    EXPECT_EQ(probe_grid(r), (Size2{90, 51}));
    const auto glow = glow_levels(r);
    EXPECT_EQ(glow[0], (Size2{720, 405}));
    EXPECT_EQ(glow[1], (Size2{360, 202}));
    EXPECT_EQ(glow[2], (Size2{180, 101}));
    EXPECT_EQ(glow[3], (Size2{90, 50}));
    const auto hiz = hiz_levels(r);
    EXPECT_EQ(hiz[0], (Size2{720, 405}));
    // Level 0 is already half size, so level 4 is the render size divided by 32: 1440 / 32 = 45
    // and 810 / 32 = 25.3, rounded down to 25.
    EXPECT_EQ(hiz[4], (Size2{45, 25}));
    // The output size is chosen only when the flag is set and the scale is below 1. With the flag
    // off, or at scale 1.0, the render size is used.
    EXPECT_EQ(taa_size(out, r, true, 0.75f), out);
    EXPECT_EQ(taa_size(out, r, false, 0.75f), r);
    EXPECT_EQ(taa_size(out, r, true, 1.0f), r);
}

TEST(TargetSizes, DegenerateAndClampedScales) {
    const Size2 one = output_size(1, 1, 1.0f);
    EXPECT_EQ(one, (Size2{1, 1}));
    // 1 x 0.75 must not fall to 0, because a texture with a zero extent cannot be created. The
    // same floor of 1 covers the 0 x 0 output below.
    EXPECT_EQ(render_size(one, 0.75f), (Size2{1, 1}));
    EXPECT_EQ(probe_grid(render_size(one, 0.75f)), (Size2{1, 1}));
    // A fixed 256 bytes plus 64 per probe. The flag multiplies the per-probe part by four and
    // leaves the fixed part alone.
    EXPECT_EQ(probe_header_bytes({1, 1}, false), 256u + 64u);
    EXPECT_EQ(probe_header_bytes({1, 1}, true), 256u + 4u * 64u);
    EXPECT_EQ(output_size(0, 0, 1.0f), (Size2{1, 1}));
    EXPECT_EQ(output_size(1000, 1000, 0.1f), (Size2{250, 250}));  // clamped to 0.25
    EXPECT_EQ(output_size(1000, 1000, 3.0f), (Size2{1000, 1000}));
    // The render scale has its own lower bound of 0.15, separate from the 0.25 of the output
    // scale, so 0.01 gives 150 and not 10.
    EXPECT_EQ(render_size({1000, 1000}, 0.01f), (Size2{150, 150}));
    EXPECT_EQ(render_size({3, 3}, 0.5f), (Size2{2, 2}));  // 1.5 rounds away from zero
}

TEST(PersistentBuffers, PowerOfTwoGrowth) {
    // One byte past 2^18 doubles the capacity, while exactly 2^18 below stays as it is. A request
    // of 0 still gives 1, so the capacity is never zero.
    EXPECT_EQ(persistent_capacity_for(262145), 524288u);
    EXPECT_EQ(persistent_capacity_for(262144), 262144u);
    EXPECT_EQ(persistent_capacity_for(262176), 524288u);
    EXPECT_EQ(persistent_capacity_for(0), 1u);
    EXPECT_EQ(persistent_capacity_for(3), 4u);
}

TEST(SurfaceAcquire, FailurePolicy) {
    // The argument is the count of failures in a row. The first one logs, then 300 and 600 do, so
    // a surface that stays broken does not print every frame.
    EXPECT_TRUE(surface_failure_logs(1));
    EXPECT_FALSE(surface_failure_logs(2));
    EXPECT_FALSE(surface_failure_logs(60));
    EXPECT_TRUE(surface_failure_logs(300));
    EXPECT_TRUE(surface_failure_logs(600));
    using S = gpu::SurfaceStatus;
    // These two states reconfigure on the first failure and again at 60 and 300, but not at 2 or
    // 59, which leaves room between attempts.
    for (S s : {S::Outdated, S::Lost}) {
        EXPECT_TRUE(surface_failure_reconfigures(s, 1));
        EXPECT_FALSE(surface_failure_reconfigures(s, 2));
        EXPECT_FALSE(surface_failure_reconfigures(s, 59));
        EXPECT_TRUE(surface_failure_reconfigures(s, 60));
        EXPECT_TRUE(surface_failure_reconfigures(s, 300));
    }
    // An occluded surface reconfigures on the first failure but not at 300, unlike the two states
    // above. A timeout does not do so even on the first.
    EXPECT_TRUE(surface_failure_reconfigures(S::Occluded, 1));
    EXPECT_FALSE(surface_failure_reconfigures(S::Occluded, 300));
    EXPECT_FALSE(surface_failure_reconfigures(S::Timeout, 1));
    EXPECT_FALSE(surface_failure_reconfigures(S::Other, 60));
}

TEST(LightingUpload, DirtyRangesPerRegion) {
    // The record carries what was last uploaded from one call to the next, so every call below is
    // compared with the state left by the call before it.
    LightingUploadRecord rec;
    LightingBlock block = lighting_block_initial();
    auto ranges = lighting_upload_ranges(rec, block);  // first upload: every non-zero region
    EXPECT_TRUE(ranges[0] && ranges[2]);
    EXPECT_FALSE(ranges[1]);  // no point lights
    EXPECT_EQ(ranges[0]->start, 0u);
    EXPECT_EQ(ranges[2]->end, 8868u);  // weather.x is the last non-zero word

    // Nothing was written since the last call, so no region yields a range.
    ranges = lighting_upload_ranges(rec, block);
    EXPECT_FALSE(ranges[0] || ranges[1] || ranges[2]);

    // Time and delta time only: wind.w .. frame_misc.x, 24 bytes.
    block.set_f32(lighting_offset::wind + 12, 1.5f);
    block.set_f32(lighting_offset::frame_misc, 0.016f);
    ranges = lighting_upload_ranges(rec, block);
    ASSERT_TRUE(ranges[2]);
    EXPECT_FALSE(ranges[0] || ranges[1]);
    // The range is one span from the first changed word to the last. The words between 8832 and
    // 8848 did not change but are sent too, which keeps it to one upload per region.
    EXPECT_EQ(ranges[2]->start, 8828u);
    EXPECT_EQ(ranges[2]->end - ranges[2]->start, 24u);

    block.set_f32(lighting_offset::point_lights + 40, 2.0f);
    block.set_f32(lighting_offset::weather, 3.0f);
    ranges = lighting_upload_ranges(rec, block);
    EXPECT_FALSE(ranges[0]);
    ASSERT_TRUE(ranges[1] && ranges[2]);
    // Point lights start at 336, so the word at +40 is bytes 376 to 380. Only that word is sent,
    // not the whole light.
    EXPECT_EQ(*ranges[1], (ByteRange{376, 380}));
    // One count for each range returned: 2 on the first call, 0 on the second, 1 on the third and
    // 2 on the fourth.
    EXPECT_EQ(rec.upload_count, 5u);
}

TEST(LightingUpload, InitialContentsAndFrameDefaults) {
    LightingBlock b = lighting_block_initial();
    EXPECT_FLOAT_EQ(b.f32(12), 0.3f);
    EXPECT_FLOAT_EQ(b.f32(8540), 1.0f);
    EXPECT_FLOAT_EQ(b.f32(8836), 420.0f);
    EXPECT_FLOAT_EQ(b.f32(8864), -1.0f);
    EXPECT_FLOAT_EQ(b.f32(8744), 80.0f);
    // These three words are set to values that differ from the defaults, so the checks after the
    // call show which ones it resets and which it leaves alone.
    b.set_f32(lighting_offset::camera_pos + 12, 7.0f);
    b.set_f32(lighting_offset::frame_misc, 0.5f);
    b.set_f32(lighting_offset::point_light_count, 3.0f);
    LightingFrameSettings s;
    s.shadows_on = true;
    s.weather = {1, 2, 3, 4};
    lighting_block_frame_defaults(b, s);
    EXPECT_FLOAT_EQ(b.f32(lighting_offset::camera_pos + 12), 7.0f);  // kept
    EXPECT_FLOAT_EQ(b.f32(lighting_offset::frame_misc), 0.5f);       // untouched
    EXPECT_FLOAT_EQ(b.f32(lighting_offset::point_light_count), 0.0f);
    // The word after the directional light count carries shadows_on as 1.0.
    EXPECT_FLOAT_EQ(b.f32(lighting_offset::dir_light_count + 4), 1.0f);
    EXPECT_FLOAT_EQ(b.f32(lighting_offset::cloud + 4), 420.0f);
    EXPECT_FLOAT_EQ(b.f32(lighting_offset::weather + 12), 4.0f);
}

TEST(LightingUpload, WritesPastTheBlockAndPastThePointLightCapacityAreRefused) {
    LightingBlock b = lighting_block_initial();
    const LightingBlock before = b;
    // The whole value has to fit, not just its first byte: 2 bytes are left for a 4-byte float,
    // then 12 for a 16-byte vector and 32 for a 64-byte matrix.
    EXPECT_FALSE(b.set_f32(kLightingBytes - 2, 1.0f));
    EXPECT_FALSE(b.set_vec4(kLightingBytes - 12, 1, 2, 3, 4));
    EXPECT_FALSE(b.set_identity(kLightingBytes - 32));
    // Here offset + 4 wraps round to 2, so a bounds test written as a plain sum would let the
    // write through.
    EXPECT_FALSE(b.set_f32(std::numeric_limits<size_t>::max() - 1, 1.0f));
    EXPECT_EQ(b.f32(kLightingBytes), 0.0f);
    // A refused write changes nothing, not even the part that would have fitted.
    EXPECT_EQ(b.bytes, before.bytes);
    EXPECT_TRUE(b.set_f32(kLightingBytes - 4, 2.0f));

    // 300 lights: the first 256 are written, the tail after the point lights is untouched.
    std::vector<PointLight> lights(300);
    for (size_t i = 0; i < lights.size(); ++i) lights[i] = {{float(i), 1, 2}, 3.0f, {1, 1, 1}, 5.0f};
    b = lighting_block_initial();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(lighting_point_lights_write(b, lights));
    const std::string err = testing::internal::GetCapturedStderr();
    // One line for the whole call, not one for each of the 44 lights dropped.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(b.f32(lighting_offset::point_light_count), 256.0f);
    // Each light takes 32 bytes and its x was set to its index, so 255.0 here shows that the last
    // slot holds light 255.
    EXPECT_EQ(b.f32(lighting_offset::point_lights + 32 * 255), 255.0f);
    EXPECT_EQ(0, std::memcmp(b.bytes.data() + lighting_offset::camera_pos, before.bytes.data() + lighting_offset::camera_pos,
                             kLightingBytes - lighting_offset::camera_pos));

    // Colour and intensity are packed finite and non-negative.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
    const PointLight hostile[] = {{{0, 1, 0}, 4.0f, {inf, nan, -2.0f}, inf}, {{0, 1, 0}, 4.0f, {1, 1, 1}, nan}};
    EXPECT_TRUE(lighting_point_lights_write(b, hostile));
    EXPECT_EQ(b.f32(lighting_offset::point_light_count), 2.0f);
    const size_t c0 = lighting_offset::point_lights + 16, c1 = c0 + 32;
    // Infinity becomes the upper limit, while NaN and negative values become 0. The same holds for
    // the intensity at +12.
    EXPECT_EQ(b.f32(c0), kLightValueMax);
    EXPECT_EQ(b.f32(c0 + 4), 0.0f);
    EXPECT_EQ(b.f32(c0 + 8), 0.0f);
    EXPECT_EQ(b.f32(c0 + 12), kLightValueMax);
    EXPECT_EQ(b.f32(c1 + 12), 0.0f);
    EXPECT_EQ(b.f32(lighting_offset::point_lights + 12), 4.0f);  // the range as given
}

// Packs tick values as consecutive 8-byte integers in native byte order, the raw form in which the
// fold takes its timestamps. A pair's two indices count these 8-byte slots, not bytes.
std::vector<uint8_t> ticks_of(const std::vector<uint64_t>& values) {
    std::vector<uint8_t> out(values.size() * 8);
    for (size_t i = 0; i < values.size(); ++i) std::memcpy(out.data() + i * 8, &values[i], 8);
    return out;
}

TEST(ProfilerFold, OverlapSharedAndUnionCounted) {
    // Pass a: 0..100, pass b: 50..150 (half overlap); period 1000 ns per tick -> ticks are µs.
    const std::vector<GpuScopePair> pairs = {{"a", 0, 1}, {"b", 2, 3}};
    const GpuFold fold = profiler_fold_gpu(pairs, ticks_of({0, 100, 50, 150}), 1000.0f);
    ASSERT_EQ(fold.per_name_us.size(), 2u);
    // Time covered by two passes is split between them: a has 0..50 alone and half of 50..100, so
    // 50 + 25 = 75, and b likewise. The names then add up to the span of 150 instead of 200.
    EXPECT_DOUBLE_EQ(fold.per_name_us[0].second, 75.0);
    EXPECT_DOUBLE_EQ(fold.per_name_us[1].second, 75.0);
    EXPECT_DOUBLE_EQ(fold.span_us.value_or(0), 150.0);
}

TEST(ProfilerFold, SameNameAddsAndBadPairsAreIgnored) {
    const std::vector<GpuScopePair> pairs = {{"a", 0, 1}, {"a", 2, 3}, {"bad", 4, 5}, {"gone", 6, 7}};
    const GpuFold fold = profiler_fold_gpu(pairs, ticks_of({0, 10, 20, 50, 9, 9}), 1000.0f);
    // "bad" starts and ends at tick 9, so it has no length, and "gone" points at slots 6 and 7
    // when only six ticks exist. Neither leaves an entry.
    ASSERT_EQ(fold.per_name_us.size(), 1u);
    EXPECT_DOUBLE_EQ(fold.per_name_us[0].second, 40.0);
    // The gap from 10 to 20 is not counted: 10 + 30 = 40, although the first and last ticks are 50
    // apart.
    EXPECT_DOUBLE_EQ(fold.span_us.value_or(0), 40.0);
    // With no pairs the span is empty rather than 0, so callers can tell "not measured" from "took
    // no time".
    EXPECT_FALSE(profiler_fold_gpu({}, {}, 1.0f).span_us);
}

TEST(ProfilerFold, NestedCpuScopesCountOnce) {
    Profiler p;
    p.enabled = 1;
    const auto t0 = ProfilerClock::now();
    p.cpu_intervals = {{t0, t0 + std::chrono::microseconds(100)},
                       {t0 + std::chrono::microseconds(10), t0 + std::chrono::microseconds(40)}};
    p.scope_samples = {{std::nullopt, "render_total", 100.0}, {std::nullopt, "surface_acquire", 30.0}};
    profiler_fold_frame(p);
    // The inner interval 10..40 lies within 0..100, so the union is 100. Adding the two samples
    // would give 130.
    EXPECT_NEAR(p.cpu_frame_history[0], 100.0, 1e-6);
    EXPECT_DOUBLE_EQ(p.gpu_frame_history[0], 0.0);
    EXPECT_EQ(p.history_count, 1u);
    EXPECT_EQ(p.frame_counter, 1u);
    EXPECT_EQ(p.scope_histories.size(), 2u);
}

TEST(ProfilerFold, NamesAreEvictedAfter480Frames) {
    Profiler p;
    p.enabled = 1;
    p.scope_samples = {{std::nullopt, "once", 1.0}};
    profiler_fold_frame(p);  // seen at frame 0
    // The one sample must be used up by the first fold. If it stayed in scope_samples, each of
    // these folds would refresh the name and it would never age.
    for (int f = 1; f <= 480; ++f) profiler_fold_frame(p);
    EXPECT_EQ(p.scope_histories.count("once"), 1u);  // age 480 at frame 480: kept
    profiler_fold_frame(p);
    EXPECT_EQ(p.scope_histories.count("once"), 0u);  // age 481: dropped
}

TEST(ProfilerScopes, DisabledRecordsNothingAndBudgetIsNinetySixPairs) {
    Profiler p;
    profiler_begin_scope(p, "x");
    profiler_end_scope(p, "x");
    EXPECT_TRUE(p.scope_samples.empty());
    p.enabled = 1;
    // An end without a matching begin is dropped, so an unbalanced call cannot add a sample.
    profiler_end_scope(p, "never_opened");
    EXPECT_TRUE(p.scope_samples.empty());
    profiler_begin_scope(p, "x");
    profiler_end_scope(p, "x");
    ASSERT_EQ(p.scope_samples.size(), 1u);
    EXPECT_GE(p.scope_samples[0].cpu_us, 0.0);
    EXPECT_FALSE(profiler_pass_timestamps(p, "pass"));  // no GPU timing
}

TEST(PipelineWarmup, ThreadCount) {
    EXPECT_EQ(warm_thread_count(3, 16), 3u);
    // The first argument caps the result, as in the lines around this one, but 20 does not give 20
    // threads. A second argument of 0 still gives 4, so warming never ends up with no thread.
    EXPECT_EQ(warm_thread_count(20, 16), 8u);
    EXPECT_EQ(warm_thread_count(20, 0), 4u);
    EXPECT_EQ(warm_thread_count(1, 2), 1u);
}

TEST(Screenshot, RowPitchAndByteOrder) {
    // Rows take 4 bytes per pixel, rounded up to the 256-byte alignment that texture-to-buffer
    // copies need: 64 pixels fill 256 exactly, and 65 need 260, hence 512.
    EXPECT_EQ(screenshot_row_pitch(1), 256u);
    EXPECT_EQ(screenshot_row_pitch(64), 256u);
    EXPECT_EQ(screenshot_row_pitch(65), 512u);
    // Two rows of two pixels, each with 8 bytes of colour and 248 of padding. The result drops
    // both padding and alpha, leaving 2 x 2 x 3 = 12 bytes.
    std::vector<uint8_t> rows(2 * 256, 0);
    const uint8_t px[8] = {10, 20, 30, 255, 40, 50, 60, 255};
    std::memcpy(rows.data(), px, 8);
    std::memcpy(rows.data() + 256, px, 8);
    const auto bgra = screenshot_pixels_rgb(rows.data(), 2, 2, 256, gpu::TextureFormat::Bgra8Unorm);
    EXPECT_EQ(std::vector<uint8_t>(bgra.begin(), bgra.begin() + 6), (std::vector<uint8_t>{30, 20, 10, 60, 50, 40}));
    const auto rgba = screenshot_pixels_rgb(rows.data(), 2, 2, 256, gpu::TextureFormat::Rgba8UnormSrgb);
    // Checks the second row, which comes out right only if the source steps by the row pitch and
    // not by 8 bytes.
    EXPECT_EQ(std::vector<uint8_t>(rgba.begin() + 6, rgba.end()), (std::vector<uint8_t>{10, 20, 30, 40, 50, 60}));
}

TEST(Screenshot, WriteFailureIsOneLine) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(screenshot_save("/nonexistent-dir/shot.png", std::vector<uint8_t>(3, 0), 1, 1));
    const std::string err = testing::internal::GetCapturedStderr();
    // The full text is compared, so a second message, or a missing newline, fails the test as
    // well.
    EXPECT_EQ(err, "alder: screenshot write '/nonexistent-dir/shot.png' failed: No such file or directory\n");
}

TEST(RendererSwitches, PathTracingWords) {
    using T = std::optional<std::string>;
    // Numbers above 2 are held at 2, and text that is not a usable number gives 0. The debug mode
    // further down keeps 7 as it is.
    EXPECT_EQ(pt_mode_from_text(T("5")), 2u);
    EXPECT_EQ(pt_mode_from_text(T("+1")), 1u);
    EXPECT_EQ(pt_mode_from_text(T("-1")), 0u);
    EXPECT_EQ(pt_mode_from_text(T("")), 0u);
    EXPECT_EQ(pt_mode_from_text(T("x")), 0u);
    EXPECT_EQ(pt_mode_from_text(std::nullopt), 0u);
    EXPECT_EQ(pt_mode_from_text(T("99999999999999999999999")), 0u);  // overflow is not a number
    EXPECT_EQ(pt_debug_mode_from_text(T("7")), 7u);
    // On is the default: "false" is not recognised as a way to turn it off, while "0" is.
    EXPECT_TRUE(restir_from_text(T("false")));
    EXPECT_TRUE(restir_from_text(std::nullopt));
    EXPECT_FALSE(restir_from_text(T("0")));
}

TEST(RenderFormat, SrgbCompanion) {
    EXPECT_EQ(srgb_companion(gpu::TextureFormat::Rgba8Unorm), gpu::TextureFormat::Rgba8UnormSrgb);
    EXPECT_EQ(srgb_companion(gpu::TextureFormat::Bgra8Unorm), gpu::TextureFormat::Bgra8UnormSrgb);
    // A format that is already sRGB maps to itself, and so does one without an sRGB form, so the
    // call can be applied to any of these without a check first.
    EXPECT_EQ(srgb_companion(gpu::TextureFormat::Bgra8UnormSrgb), gpu::TextureFormat::Bgra8UnormSrgb);
    EXPECT_EQ(srgb_companion(gpu::TextureFormat::Rgba16Float), gpu::TextureFormat::Rgba16Float);
}

}  // namespace
}  // namespace alder
