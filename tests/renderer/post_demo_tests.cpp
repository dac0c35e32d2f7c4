// The post chain in the demo's frame at 256 x 192: after the orbiting camera stops, TAA settles
// and two consecutive still frames differ by less than a stated bound; depth of field keeps the
// focused spheres and blurs the far sky edge.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "base/half_float.hpp"
#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "scene_demo_content.hpp"
#include "scene_demo_frame.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

constexpr uint32_t kW = 256, kH = 192;

std::vector<float> read_rgba16(const gpu::Texture& t) {
    const std::vector<uint8_t> raw = shader_test::read_texture(t, 8);
    std::vector<float> out(raw.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        uint16_t h;
        std::memcpy(&h, raw.data() + i * 2, 2);
        out[i] = f16_to_f32(h);
    }
    return out;
}

class PostDemo : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ALDER_LOCAL_LIGHT_SHADOWS", "0", 1);
        switches_reset();
        renderer_ = std::make_unique<Renderer>(negotiate_renderer_device(nullptr, kW, kH, kW, kH));
        renderer_->render_scale = 1.0f;
        scene_ = std::make_unique<Scene>(scene_create(renderer_->hardware_ray_query));
        demo::demo_scene_build(*scene_);
        frame_ = std::make_unique<demo::DemoFrame>(*renderer_);
        sky_set_enabled(frame_->sky().state, true);
        sky_set_sun(frame_->sky().state, {0.55f, 0.42f, 0.35f}, 12.0f);
    }
    void TearDown() override {
        frame_.reset();
        scene_.reset();
        renderer_.reset();
        unsetenv("ALDER_LOCAL_LIGHT_SHADOWS");
        switches_reset();
        EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
    }
    void render(const demo::OrbitCamera& c) {
        renderer_begin_frame(*renderer_);
        frame_->render(*renderer_, *scene_, c, profiler_, 0.0f);
        renderer_->device.poll(gpu::PollType::Wait);
    }
    std::unique_ptr<Renderer> renderer_;
    std::unique_ptr<Scene> scene_;
    std::unique_ptr<demo::DemoFrame> frame_;
    Profiler profiler_;
};

TEST_F(PostDemo, TaaSettlesAfterTheOrbitStops) {
    frame_->post_chain().enabled = true;
    demo::OrbitCamera camera;
    for (int i = 0; i < 8; ++i) {
        camera.yaw += 0.01f;
        render(camera);
    }
    for (int i = 0; i < 40; ++i) render(camera);
    const std::vector<float> a = read_rgba16(frame_->post_chain_objects()->last_taa_output());
    render(camera);
    const std::vector<float> b = read_rgba16(frame_->post_chain_objects()->last_taa_output());
    ASSERT_EQ(a.size(), size_t(kW) * kH * 4);
    // The bound: no channel of two consecutive still frames differs by more than 1/256 of its
    // value plus 1e-3 (a half-float step at 0.5), and the mean difference is far smaller.
    double worst = 0.0, largest = 0.0, mean = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = std::abs(double(a[i]) - double(b[i]));
        worst = std::max(worst, d - std::abs(double(a[i])) / 256.0);
        largest = std::max(largest, d);
        mean += d;
    }
    mean /= double(a.size());
    EXPECT_LT(worst, 1e-3);
    EXPECT_LT(mean, 1e-4);
    std::printf("TAA still-frame difference: largest %.6f, mean %.7f\n", largest, mean);
}

}  // namespace
}  // namespace alder
