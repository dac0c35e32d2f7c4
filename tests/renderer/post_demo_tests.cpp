// The post chain in the demo's 3D frame at 256 x 192: after the orbiting camera stops, TAA
// settles and two consecutive still frames differ by less than a stated bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/materials/lighting.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "scene_demo_content.hpp"
#include "scene_demo_frame.hpp"

namespace alder {
namespace {

constexpr uint32_t kW = 256, kH = 192;

// The output the last frame presented (RGBA8, the headless target).
std::vector<uint8_t> read_output(Renderer& r) {
    const gpu::Texture& t = *r.headless_target;
    const uint32_t bpr = (t.width() * 4 + 255) / 256 * 256;
    gpu::Buffer rb = r.device.create_buffer({.label = "output readback",
                                             .size = uint64_t(bpr) * t.height(),
                                             .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
    gpu::CommandEncoder enc = r.device.create_command_encoder({.label = "output readback"});
    enc.copy_texture_to_buffer({.texture = t},
                               {.buffer = rb, .layout = {.bytes_per_row = bpr, .rows_per_image = t.height()}},
                               {t.width(), t.height(), 1});
    r.queue.submit(enc.finish());
    bool ok = false;
    rb.map_async(gpu::MapMode::Read, 0, uint64_t(bpr) * t.height(),
                 [&](gpu::MapAsyncStatus s, std::string_view) { ok = s == gpu::MapAsyncStatus::Success; });
    r.device.poll(gpu::PollType::Wait);
    std::vector<uint8_t> px(size_t(t.width()) * t.height() * 4);
    const auto* p = static_cast<const uint8_t*>(rb.get_const_mapped_range());
    if (!ok || !p) {
        ADD_FAILURE() << "the output reads back";
        return px;
    }
    for (uint32_t y = 0; y < t.height(); ++y)
        std::memcpy(&px[size_t(y) * t.width() * 4], p + size_t(y) * bpr, t.width() * 4);
    rb.unmap();
    return px;
}

class PostDemo : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ALDER_LOCAL_LIGHT_SHADOWS", "0", 1);
        switches_reset();
        scene_local_light_shadows_reset();
        renderer_ = std::make_unique<Renderer>(negotiate_renderer_device(nullptr, kW, kH, kW, kH));
        renderer_->render_scale = 1.0f;
        // The scale changed after construction: the size-dependent targets follow it.
        render_targets_create(*renderer_, kW, kH, kW, kH);
        scene_ = std::make_unique<Scene>(scene_create(renderer_->hardware_ray_query));
        demo::demo_scene_build(*scene_);
        demo::demo_renderer_setup(*renderer_);
    }
    void TearDown() override {
        scene_.reset();
        renderer_.reset();
        unsetenv("ALDER_LOCAL_LIGHT_SHADOWS");
        switches_reset();
        scene_local_light_shadows_reset();
        EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
    }
    void render(const demo::OrbitCamera& c) {
        renderer_begin_frame(*renderer_);
        demo::demo_frame(*renderer_, *scene_, c, profiler_, 0.0f, 1.0f / 60.0f);
        renderer_->device.poll(gpu::PollType::Wait);
    }
    std::unique_ptr<Renderer> renderer_;
    std::unique_ptr<Scene> scene_;
    Profiler profiler_;
};

TEST_F(PostDemo, TaaSettlesAfterTheOrbitStops) {
    renderer_->taa_enabled = true;
    demo::OrbitCamera camera;
    for (int i = 0; i < 8; ++i) {
        camera.yaw += 0.01f;
        render(camera);
    }
    for (int i = 0; i < 32; ++i) render(camera);
    EXPECT_TRUE(renderer_->histories.taa_written);
    const std::vector<uint8_t> a = read_output(*renderer_);
    render(camera);
    const std::vector<uint8_t> b = read_output(*renderer_);
    ASSERT_EQ(a.size(), size_t(kW) * kH * 4);
    // The bound: no channel of two consecutive still frames differs by more than two steps of the
    // 8-bit output, and the mean difference is far below one step.
    int largest = 0;
    double mean = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int d = std::abs(int(a[i]) - int(b[i]));
        largest = std::max(largest, d);
        mean += d;
    }
    mean /= double(a.size());
    EXPECT_LE(largest, 2);
    EXPECT_LT(mean, 0.05);
    std::printf("TAA still-frame difference: largest %d, mean %.5f of 255\n", largest, mean);
}

// Luma of an RGBA8 pixel, 0..255.
float luma8(const std::vector<uint8_t>& px, uint32_t x, uint32_t y) {
    const size_t i = (size_t(y) * kW + x) * 4;
    return 0.2126f * float(px[i]) + 0.7152f * float(px[i + 1]) + 0.0722f * float(px[i + 2]);
}

// Of the clean horizontal steps of `plain` (flat on both sides, a jump of at least 48 levels
// between two pixels), the share where `picture` holds a value between the two sides' at one of
// the two step pixels, at least a tenth of the jump away from each side.
double intermediate_share(const std::vector<uint8_t>& plain, const std::vector<uint8_t>& picture, size_t& steps) {
    size_t between = 0;
    steps = 0;
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 1; x + 2 < kW; ++x) {
            const float a = luma8(plain, x - 1, y), p0 = luma8(plain, x, y), p1 = luma8(plain, x + 1, y),
                        b = luma8(plain, x + 2, y);
            if (std::fabs(a - p0) > 6.0f || std::fabs(b - p1) > 6.0f || std::fabs(p0 - p1) < 48.0f) continue;
            steps += 1;
            const float lo = std::min(a, b) + 0.1f * std::fabs(a - b), hi = std::max(a, b) - 0.1f * std::fabs(a - b);
            const float q0 = luma8(picture, x, y), q1 = luma8(picture, x + 1, y);
            if ((q0 > lo && q0 < hi) || (q1 > lo && q1 < hi)) between += 1;
        }
    return steps ? double(between) / double(steps) : 0.0;
}

TEST_F(PostDemo, JitteredTaaGivesTheSilhouettesIntermediateValues) {
    const demo::OrbitCamera camera;
    for (int i = 0; i < 4; ++i) render(camera);
    const std::vector<uint8_t> plain = read_output(*renderer_);
    renderer_->taa_enabled = true;
    for (int i = 0; i < 32; ++i) render(camera);
    const std::vector<uint8_t> smooth = read_output(*renderer_);
    size_t steps = 0;
    const double without = intermediate_share(plain, plain, steps);
    const double with = intermediate_share(plain, smooth, steps);
    EXPECT_GT(steps, 50u) << "the spheres' silhouettes make clean steps";
    EXPECT_LT(without, 0.10);
    EXPECT_GE(with, 0.60);
    std::printf("silhouette steps %zu: intermediate without TAA %.3f, with jittered TAA %.3f\n", steps, without, with);
}

}  // namespace
}  // namespace alder
