// Device-backed pieces besides the frame: lazy pipelines, joint pages, back-end refusal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"

namespace alder {
namespace {

Renderer& shared_renderer() {
    static Renderer* r = new Renderer(negotiate_renderer_device(nullptr, 16, 16, 16, 16));
    return *r;
}

LazyPipelineRef tiny_compute(Renderer& r) {
    gpu::ShaderModule m = r.device.create_shader_module(
        {.label = "tiny_shader", .code = "@compute @workgroup_size(1) fn main() {}\n"});
    return lazy_compute_pipeline_new(r.device, {.module = m, .entry_point = "main"});
}

TEST(LazyPipelines, TwoThreadsForcingBuildOnce) {
    Renderer& r = shared_renderer();
    LazyPipelineRef p = tiny_compute(r);
    EXPECT_EQ(p->label(), "(unlabeled)");
    EXPECT_FALSE(p->is_built());
    gpu::ComputePipeline a, b;
    std::thread t1([&] { a = p->compute_pipeline(); });
    std::thread t2([&] { b = p->compute_pipeline(); });
    t1.join();
    t2.join();
    EXPECT_TRUE(p->is_built());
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
    EXPECT_GE(warmer.threads_started(), 1u);
    EXPECT_LE(warmer.threads_started(), 3u);
    warmer.join();
    for (const auto& p : list) EXPECT_TRUE(p->is_built());
}

TEST(JointPages, PagesFollowTheJointCount) {
    Renderer& r = shared_renderer();
    Mat4 m{};
    r.joints_current.assign(1024, m);
    joint_pages_flush(r);
    EXPECT_TRUE(r.joint_pages.empty());
    EXPECT_TRUE(r.joints_current.empty());
    r.joints_current.assign(1025, m);
    r.joints_previous.assign(10, m);  // shorter previous list: current matrices stand in
    joint_pages_flush(r);
    EXPECT_EQ(r.joint_pages.size(), 1u);
    r.joints_current.assign(20000, m);
    joint_pages_flush(r);
    EXPECT_EQ(r.joint_pages.size(), 15u);  // 16 pages uploaded, the rest ignored
    EXPECT_EQ(r.joint_pages[0].bind_group.label(), "joint_page_bg");
    r.device.poll(gpu::PollType::Wait);
    EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
}

TEST(NegotiationDeathTest, MissingBackEndStopsWithNoAdapter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            setenv("ALDER_WGPU_BACKEND", "dx12", 1);
            negotiate_renderer_device(nullptr, 8, 8, 8, 8);
        },
        "No adapter found: no Dx12 adapter on this platform");
}

}  // namespace
}  // namespace alder
