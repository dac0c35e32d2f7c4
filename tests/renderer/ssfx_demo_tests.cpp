// The screen-space passes in the demo's 3D frame, headless on the software driver at 320 x 240: an
// object hidden behind a wall is reported occluded by the following frames' preparation, one
// beside it is not.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/gi/occlusion.hpp"
#include "engine/renderer/materials/lighting.hpp"
#include "engine/renderer/passes/screen_space.hpp"
#include "engine/renderer/scene/building.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "platform/image/image.hpp"
#include "scene_demo_content.hpp"
#include "scene_demo_frame.hpp"

namespace alder {
namespace {

constexpr uint32_t kW = 320, kH = 240;

class DemoScreenSpace : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("ALDER_LOCAL_LIGHT_SHADOWS", "0", 1);
        switches_reset();
        scene_local_light_shadows_reset();
        renderer_ = new Renderer(negotiate_renderer_device(nullptr, kW, kH, kW, kH));
        renderer_->render_scale = 1.0f;
    }
    static void TearDownTestSuite() {
        delete renderer_;
        unsetenv("ALDER_LOCAL_LIGHT_SHADOWS");
        switches_reset();
        scene_local_light_shadows_reset();
    }
    void TearDown() override { EXPECT_EQ(gpu::backend_validation_message_count(), 0u); }

    // Renders `frames` frames and returns the last one's picture (RGBA8).
    std::vector<uint8_t> render(Scene& scene, int frames) {
        Renderer& r = *renderer_;
        demo::demo_renderer_setup(r);
        const auto path =
            std::filesystem::temp_directory_path() / ("alder_ssfx_demo_" + std::to_string(::getpid()) + ".png");
        Profiler profiler;
        for (int i = 0; i < frames; ++i) {
            renderer_begin_frame(r);
            if (i + 1 == frames) {
                r.screenshot_path = path.string();
                r.screenshot_requested = true;
            }
            demo::demo_frame(r, scene, demo::OrbitCamera{}, profiler, 0.0f, 1.0f / 60.0f);
            r.device.poll(gpu::PollType::Wait);
        }
        std::ifstream in(path, std::ios::binary);
        const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::filesystem::remove(path);
        auto img = image::decode(reinterpret_cast<const uint8_t*>(png.data()), png.size());
        if (!img || img->width != kW || img->height != kH) {
            ADD_FAILURE() << "the screenshot is a 320 x 240 PNG";
            return std::vector<uint8_t>(size_t(kW) * kH * 4, 0);
        }
        return image::to_rgba8(*img).pixels;
    }
    static Renderer* renderer_;
};
Renderer* DemoScreenSpace::renderer_ = nullptr;

TEST_F(DemoScreenSpace, AnObjectBehindAWallIsReportedOccluded) {
    Scene scene = scene_create(renderer_->hardware_ray_query);
    auto add = [&](std::array<float, 3> half, std::array<float, 3> at) {
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        demo::demo_box(half, v, i);
        Mat4f t = mat4_identity();
        t[12] = at[0];
        t[13] = at[1];
        t[14] = at[2];
        const double node = scene_insert_node(scene, t);
        scene_set_geometry(scene, node, std::move(v), std::move(i));
        NodeMaterialInputs m;
        m.roughness = 0.8f;
        scene_set_material(scene, node, m);
    };
    {
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        demo::demo_plane(30.0f, 1.0f, v, i);
        const double ground = scene_insert_node(scene, mat4_identity());
        scene_set_geometry(scene, ground, std::move(v), std::move(i));
        scene_set_material(scene, ground, NodeMaterialInputs{});
    }
    add({2.5f, 1.2f, 0.2f}, {0.0f, 1.2f, 0.0f});   // the wall
    add({0.4f, 0.4f, 0.4f}, {0.0f, 0.4f, -2.5f});  // behind it
    add({0.4f, 0.4f, 0.4f}, {4.0f, 0.4f, -2.5f});  // beside it, in view
    renderer_->ambient_occlusion = true;
    render(scene, 4);
    const OcclusionReadback* occlusion = screen_space_state(*renderer_).occlusion.get();
    ASSERT_NE(occlusion, nullptr);
    EXPECT_TRUE(occlusion->grid_valid);
    ASSERT_EQ(scene.nodes.size(), 4u);
    EXPECT_EQ(scene.nodes[1].occluded, 0) << "the wall";
    EXPECT_EQ(scene.nodes[2].occluded, 1) << "the box behind the wall";
    EXPECT_EQ(scene.nodes[3].occluded, 0) << "the box beside it";
}

}  // namespace
}  // namespace alder
