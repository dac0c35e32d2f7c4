// The demo's picture at 800 x 600, rendered headless and read back through the screenshot path,
// checked at sample pixels found by projecting the scene layout through the demo camera.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/materials/lighting.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "platform/image/image.hpp"
#include "scene_demo_content.hpp"
#include "scene_demo_frame.hpp"

namespace alder {
namespace {

constexpr uint32_t kW = 800, kH = 600;

struct Picture {
    std::vector<uint8_t> rgba;
    std::array<float, 3> at(int x, int y) const {
        x = std::clamp(x, 0, int(kW) - 1);
        y = std::clamp(y, 0, int(kH) - 1);
        const uint8_t* p = &rgba[(size_t(y) * kW + size_t(x)) * 4];
        return {float(p[0]), float(p[1]), float(p[2])};
    }
    // Mean colour of a square of side 2 r + 1.
    std::array<float, 3> mean(int cx, int cy, int r) const {
        std::array<float, 3> s{0, 0, 0};
        int n = 0;
        for (int y = cy - r; y <= cy + r; ++y)
            for (int x = cx - r; x <= cx + r; ++x, ++n) {
                const auto c = at(x, y);
                for (int k = 0; k < 3; ++k) s[k] += c[k];
            }
        for (float& v : s) v /= float(n);
        return s;
    }
};

float luma(const std::array<float, 3>& c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }

// One demo frame with the screenshot taken through the capture path, decoded back.
Picture render_demo(Renderer& r, float panel_normal_scale, demo::DemoLayout& layout,
                    const demo::OrbitCamera& camera = {}) {
    Scene scene = scene_create(r.hardware_ray_query);
    layout = demo::demo_scene_build(scene, panel_normal_scale);
    demo::demo_renderer_setup(r);
    const auto path =
        std::filesystem::temp_directory_path() / ("alder_demo_picture_" + std::to_string(::getpid()) + ".png");
    Profiler profiler;
    renderer_begin_frame(r);
    r.screenshot_path = path.string();
    r.screenshot_requested = true;
    demo::demo_frame(r, scene, camera, profiler, 0.0f, 1.0f / 60.0f);
    r.device.poll(gpu::PollType::Wait);
    EXPECT_FALSE(r.screenshot_requested);
    std::ifstream in(path, std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    auto img = image::decode(reinterpret_cast<const uint8_t*>(png.data()), png.size());
    Picture pic;
    if (!img || img->width != kW || img->height != kH) {
        ADD_FAILURE() << "the screenshot is an 800 x 600 PNG";
        pic.rgba.assign(size_t(kW) * kH * 4, 0);
        return pic;
    }
    pic.rgba = image::to_rgba8(*img).pixels;
    return pic;
}

// Pixel position of a world point under the demo's default camera.
std::array<int, 2> project(std::array<float, 3> p) { return demo::orbit_pixel({}, p, kW, kH); }

std::array<float, 3> on_sphere(const demo::DemoLayout& l, int i, std::array<float, 3> n, float depth = 0.8f) {
    const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    std::array<float, 3> p = l.sphere_centre[i];
    for (int k = 0; k < 3; ++k) p[k] += l.sphere_radius * depth * n[k] / len;
    return p;
}

class DemoPicture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("ALDER_LOCAL_LIGHT_SHADOWS", "0", 1);
        switches_reset();
        scene_local_light_shadows_reset();
        renderer_ = new Renderer(negotiate_renderer_device(nullptr, kW, kH, kW, kH));
        renderer_->render_scale = 1.0f;
        // The scale changed after construction: the size-dependent targets follow it.
        render_targets_create(*renderer_, kW, kH, kW, kH);
        relief_ = new Picture(render_demo(*renderer_, 1.0f, layout_));
        flat_ = new Picture(render_demo(*renderer_, 0.0f, layout_));
    }
    static void TearDownTestSuite() {
        delete relief_;
        delete flat_;
        delete renderer_;
        unsetenv("ALDER_LOCAL_LIGHT_SHADOWS");
        switches_reset();
        scene_local_light_shadows_reset();
        EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
    }
    static Renderer* renderer_;
    static Picture* relief_;
    static Picture* flat_;
    static demo::DemoLayout layout_;
};
Renderer* DemoPicture::renderer_ = nullptr;
Picture* DemoPicture::relief_ = nullptr;
Picture* DemoPicture::flat_ = nullptr;
demo::DemoLayout DemoPicture::layout_;

TEST_F(DemoPicture, SkyAtTheTopGroundAtTheBottom) {
    const Picture& p = *relief_;
    for (int x : {300, 450, 600, 780}) {
        const auto sky = p.mean(x, 30, 4);
        EXPECT_GT(sky[2], sky[0] + 20.0f) << "sky at x " << x;
        EXPECT_GT(sky[2], sky[1]) << "sky at x " << x;
        EXPECT_GT(luma(sky), 90.0f) << "sky at x " << x;
        const auto ground = p.mean(x, 580, 4);
        EXPECT_GT(ground[1], ground[0] + 10.0f) << "ground at x " << x;
        EXPECT_GT(ground[1], ground[2] + 10.0f) << "ground at x " << x;
    }
    // The horizon sits between them: the sky above the spheres' row is brighter than the ground below.
    const auto horizon = project({0.0f, 0.0f, -400.0f});
    EXPECT_GT(horizon[1], 60);
    EXPECT_LT(horizon[1], 360);
    EXPECT_GT(luma(p.mean(400, horizon[1] - 20, 3)), luma(p.mean(400, horizon[1] + 20, 3)));
}

TEST_F(DemoPicture, SpheresAreLitOnTheSunSide) {
    // The sun is up and to the right (+x); both sample normals face the camera.
    const std::array<float, 3> lit{0.7f, 0.3f, 0.65f}, unlit{-0.7f, 0.3f, 0.65f};
    for (int i = 0; i < 5; ++i) {
        const auto a = project(on_sphere(layout_, i, lit)), b = project(on_sphere(layout_, i, unlit));
        EXPECT_GT(luma(relief_->mean(a[0], a[1], 2)), luma(relief_->mean(b[0], b[1], 2)) + 10.0f) << "sphere " << i;
    }
}

TEST_F(DemoPicture, SmoothMetalReflectsTheSkyAboveAndTheRoughDielectricKeepsItsColour) {
    const std::array<float, 3> up{0.0f, 0.85f, 0.5f}, down{0.0f, -0.6f, 0.8f};
    const auto top = project(on_sphere(layout_, 4, up)), bottom = project(on_sphere(layout_, 4, down));
    const auto t = relief_->mean(top[0], top[1], 2);
    EXPECT_GT(t[2], t[0] + 30.0f);
    EXPECT_GT(t[2], t[1]);
    // The reflection changes with the normal: the upper half mirrors the bright sky.
    EXPECT_GT(luma(t), luma(relief_->mean(bottom[0], bottom[1], 2)) + 20.0f);
    const auto red = project(on_sphere(layout_, 0, up));
    const auto c = relief_->mean(red[0], red[1], 2);
    EXPECT_GT(c[0], c[2] + 20.0f);
}

TEST_F(DemoPicture, TheNormalMapGivesThePanelRelief) {
    const auto centre = project(layout_.panel_centre);
    double panel = 0.0, elsewhere = 0.0;
    int n = 0;
    for (int dy = -30; dy <= 30; ++dy)
        for (int dx = -40; dx <= 40; ++dx, ++n) {
            panel += std::fabs(luma(relief_->at(centre[0] + dx, centre[1] + dy)) -
                               luma(flat_->at(centre[0] + dx, centre[1] + dy)));
            const auto s = project(layout_.sphere_centre[1]);
            elsewhere += std::fabs(luma(relief_->at(s[0] + dx / 2, s[1] + dy / 2)) -
                                   luma(flat_->at(s[0] + dx / 2, s[1] + dy / 2)));
        }
    EXPECT_GT(panel / n, 4.0);
    EXPECT_LT(elsewhere / n, 0.5);
}

// A camera whose matrices are NaN, and one inside a sphere, still give a written picture, and the
// next frame with a sound camera draws the picture it drew before (no NaN left in any history).
TEST_F(DemoPicture, BrokenAndEnclosedCamerasLeaveTheNextFrameAsBefore) {
    demo::DemoLayout layout;
    demo::OrbitCamera nan_camera;
    nan_camera.distance = std::nanf("");
    nan_camera.yaw = std::nanf("");
    render_demo(*renderer_, 1.0f, layout, nan_camera);
    demo::OrbitCamera inside;
    inside.target = layout_.sphere_centre[0];
    inside.distance = 0.05f;
    const Picture enclosed = render_demo(*renderer_, 1.0f, layout, inside);
    ASSERT_EQ(enclosed.rgba.size(), size_t(kW) * kH * 4);
    const Picture again = render_demo(*renderer_, 1.0f, layout);
    double diff = 0;
    for (size_t i = 0; i < again.rgba.size(); ++i) diff += std::abs(int(again.rgba[i]) - int(relief_->rgba[i]));
    EXPECT_LT(diff / double(again.rgba.size()), 0.5);
}

}  // namespace
}  // namespace alder
