// Device-backed pieces besides the frame: lazy pipelines, joint pages, back-end refusal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"

namespace alder {
namespace {

// Checks lazily built compute pipelines, joint pages and device negotiation on live devices. The
// pipeline and joint tests share one Renderer, made on the first call and never destroyed, so the
// joint lists and pages one test leaves behind are still there for the next. The negotiation tests
// go another way: they ask a Vulkan instance for an adapter, build plans from its features and
// limits, and request a device with those plans. The last test runs in a child process, because
// the call it makes is expected to end the process.
Renderer& shared_renderer() {
    static Renderer* r = new Renderer(negotiate_renderer_device(nullptr, 16, 16, 16, 16));
    return *r;
}

// The pipeline descriptor carries no label, which is why the first test expects "(unlabeled)"
// although the shader module is named.
LazyPipelineRef tiny_compute(Renderer& r) {
    gpu::ShaderModule m =
        r.device.create_shader_module({.label = "tiny_shader", .code = "@compute @workgroup_size(1) fn main() {}\n"});
    return lazy_compute_pipeline_new(r.device, {.module = m, .entry_point = "main"});
}

TEST(LazyPipelines, TwoThreadsForcingBuildOnce) {
    Renderer& r = shared_renderer();
    LazyPipelineRef p = tiny_compute(r);
    EXPECT_EQ(p->label(), "(unlabeled)");
    EXPECT_FALSE(p->is_built());
    // Each thread writes its own handle and both are read after the joins, so the test adds no
    // data race to the one it provokes inside the pipeline.
    gpu::ComputePipeline a, b;
    std::thread t1([&] { a = p->compute_pipeline(); });
    std::thread t2([&] { b = p->compute_pipeline(); });
    t1.join();
    t2.join();
    EXPECT_TRUE(p->is_built());
    // Equal handles are the proof that the two callers got one pipeline and not one each.
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a.is_valid());
    EXPECT_EQ(a.label(), "(unlabeled)");
    EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
}

TEST(LazyPipelines, WarmupSkipsBuiltEntriesAndBuildsTheRest) {
    Renderer& r = shared_renderer();
    PipelineWarmer warmer;
    LazyPipelineRef built = tiny_compute(r);
    built->force();
    warmer.spawn({built});
    EXPECT_EQ(warmer.threads_started(), 0u);
    std::vector<LazyPipelineRef> list = {tiny_compute(r), tiny_compute(r), tiny_compute(r)};
    warmer.spawn(list);
    // The thread count is left open: three unbuilt entries need at least one thread and at most
    // one each.
    EXPECT_GE(warmer.threads_started(), 1u);
    EXPECT_LE(warmer.threads_started(), 3u);
    // The builds run on the warmer's threads, so the entries can be checked once these are joined.
    warmer.join();
    for (const auto& p : list) EXPECT_TRUE(p->is_built());
}

TEST(JointPages, PagesFollowTheJointCount) {
    Renderer& r = shared_renderer();
    Mat4 m{};
    // 1024 matrices leave joint_pages empty and 1025 give one entry, so a page holds 1024 and the
    // first page has no entry there. Each flush also empties the list, hence the refill before the
    // next one.
    r.joints_current.assign(1024, m);
    joint_pages_flush(r);
    EXPECT_TRUE(r.joint_pages.empty());
    EXPECT_TRUE(r.joints_current.empty());
    r.joints_current.assign(1025, m);
    r.joints_previous.assign(10, m);  // shorter previous list: current matrices stand in
    joint_pages_flush(r);
    EXPECT_EQ(r.joint_pages.size(), 1u);
    // 20000 matrices would fill 20 pages, since 19 * 1024 = 19456. Sixteen are kept, and without
    // the first page that leaves 15 entries.
    r.joints_current.assign(20000, m);
    joint_pages_flush(r);
    EXPECT_EQ(r.joint_pages.size(), 15u);  // 16 pages uploaded, the rest ignored
    EXPECT_EQ(r.joint_pages[0].bind_group.label(), "joint_page_bg");
    r.device.poll(gpu::PollType::Wait);
    EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
}

gpu::Adapter driver_adapter() {
    gpu::Instance instance(gpu::InstanceDescriptor{.backends = gpu::Backends::Vulkan});
    auto future = instance.request_adapter({.power_preference = gpu::PowerPreference::HighPerformance});
    // Blocks until the request is answered. The handle can be empty, so callers assert it before
    // use.
    return future.get();
}

// A forced_tier of 0 forces nothing, and the tier then follows from the adapter's capabilities.
DeviceSelection negotiate_on(const gpu::Adapter& adapter, bool hardware_gi, uint8_t forced_tier) {
    auto plans = device_plans_build_with(adapter.features(), adapter.limits(), hardware_gi, false, forced_tier, false);
    EXPECT_TRUE(std::holds_alternative<std::vector<DevicePlan>>(plans));
    auto result = request_device_with_plans(adapter, std::get<std::vector<DevicePlan>>(plans));
    // The streamed text is evaluated on failure alone, so reading the string alternative here does
    // not throw when a device was granted.
    EXPECT_TRUE(std::holds_alternative<DeviceSelection>(result)) << std::get<std::string>(result);
    return std::get<DeviceSelection>(std::move(result));
}

TEST(NegotiationOnTheDriver, ForcedTiersSelectTheirOwnPlan) {
    const gpu::Adapter adapter = driver_adapter();
    ASSERT_TRUE(adapter);
    for (uint8_t tier : {kTierBaseline, kTierModern}) {
        const DeviceSelection s = negotiate_on(adapter, false, tier);
        EXPECT_EQ(s.preferred_tier, tier);
        EXPECT_EQ(s.selected_tier, tier);
        // The preferred label together with an empty cause shows that the first choice was granted
        // and no fallback was taken.
        EXPECT_EQ(s.selected_label, "alder_device_preferred");
        EXPECT_FALSE(s.fallback_cause) << s.fallback_cause.value_or("");
        EXPECT_FALSE(s.required_features.contains(gpu::Feature::TextureBindingArray));
    }
}

// With hardware GI wanted the preferred plan, ray queries included, is what the device grants;
// without it the same tier is negotiated without them.
TEST(NegotiationOnTheDriver, HardwareGiGetsTheRayQueryPlan) {
    const gpu::Adapter adapter = driver_adapter();
    ASSERT_TRUE(adapter);
    if (!adapter.features().contains(gpu::Feature::RayQuery)) GTEST_SKIP() << "the adapter has no ray queries";
    const uint8_t detected =
        render_tier_resolve(tier_caps_from(adapter.features(), adapter.limits()), 0).effective_tier;

    const DeviceSelection rq = negotiate_on(adapter, true, 0);
    EXPECT_EQ(rq.selected_label, "alder_device_preferred");
    EXPECT_EQ(rq.selected_tier, detected);
    EXPECT_TRUE(rq.required_features.contains(gpu::Feature::RayQuery));
    EXPECT_TRUE(rq.device.features().contains(gpu::Feature::RayQuery));
    EXPECT_GT(rq.device.limits().max_tlas_instance_count, 0u);
    const std::string summary = negotiation_summary_json(rq);
    EXPECT_NE(summary.find("\"fallback_cause\":null"), std::string::npos) << summary;
    EXPECT_NE(summary.find("ray-query"), std::string::npos) << summary;

    // Same adapter, same tier, but ray queries must stay out of the required features even though
    // the adapter offers them.
    const DeviceSelection plain = negotiate_on(adapter, false, 0);
    EXPECT_EQ(plain.selected_label, "alder_device_preferred");
    EXPECT_EQ(plain.selected_tier, detected);
    EXPECT_FALSE(plain.fallback_cause);
    EXPECT_FALSE(plain.required_features.contains(gpu::Feature::RayQuery));
    EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
}

TEST(NegotiationDeathTest, MissingBackEndStopsWithNoAdapter) {
    // This style starts the test binary afresh for the child instead of continuing from a fork,
    // which matters once earlier tests have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The environment change happens in the child, so the tests that run later in this process do
    // not see it.
    EXPECT_DEATH(
        {
            setenv("ALDER_WGPU_BACKEND", "dx12", 1);
            negotiate_renderer_device(nullptr, 8, 8, 8, 8);
        },
        "No adapter found: no Dx12 adapter on this platform");
}

}  // namespace
}  // namespace alder
