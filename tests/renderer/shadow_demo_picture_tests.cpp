// The demo scene with and without sun shadows, rendered headless at 256 x 192 and compared at
// ground points inside the shadows of a sphere and a cube, at a lit ground point and on both sides
// of the spheres.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/render_tier.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/pass_context.hpp"
#include "engine/renderer/materials/lighting.hpp"
#include "engine/renderer/passes/sky.hpp"
#include "engine/renderer/scene/building.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "platform/image/image.hpp"
#include "scene_demo_content.hpp"
#include "scene_demo_frame.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

constexpr uint32_t kW = 256, kH = 192;
const std::array<float, 3> kSun = {0.55f, 0.42f, 0.35f};

using SceneExtra = std::function<void(Scene&, Renderer&)>;

// `frames` frames of the demo; the last is read back.
std::vector<uint8_t> render(Renderer& r, bool shadows, const demo::OrbitCamera& camera = {},
                            const SceneExtra& extra = {}, int frames = 1) {
    Scene scene = scene_create(r.hardware_ray_query);
    demo::demo_scene_build(scene);
    demo::demo_renderer_setup(r);
    sky_set_sun(r.sky->state, kSun, 12.0f);
    r.shadows_enabled = shadows;
    const auto path =
        std::filesystem::temp_directory_path() / ("alder_shadow_picture_" + std::to_string(::getpid()) + ".png");
    Profiler profiler;
    for (int n = 0; n < frames; ++n) {
        renderer_begin_frame(r);
        if (extra) extra(scene, r);
        if (n + 1 == frames) {
            r.screenshot_path = path.string();
            r.screenshot_requested = true;
        }
        demo::demo_frame(r, scene, camera, profiler, 0.0f, 1.0f / 60.0f);
    }
    r.device.poll(gpu::PollType::Wait);
    std::ifstream in(path, std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    if (const char* keep = std::getenv("ALDER_SHADOW_PICTURE_OUT"); keep && shadows)
        std::ofstream(keep, std::ios::binary) << png;
    auto img = image::decode(reinterpret_cast<const uint8_t*>(png.data()), png.size());
    if (!img || img->width != kW || img->height != kH) {
        ADD_FAILURE() << "the screenshot is a 256 x 192 PNG";
        return std::vector<uint8_t>(size_t(kW) * kH * 4, 0);
    }
    return image::to_rgba8(*img).pixels;
}

// Mean luma of the 3 x 3 pixels around the projection of a world point.
float luma_at(const std::vector<uint8_t>& px, std::array<float, 3> p, const demo::OrbitCamera& cam = {}) {
    const Mat4 vp = mat4_mul(demo::perspective(cam.fov_y, float(kW) / float(kH), 0.1f, 500.0f), demo::orbit_view(cam));
    float clip[4];
    for (int i = 0; i < 4; ++i) clip[i] = vp[i] * p[0] + vp[4 + i] * p[1] + vp[8 + i] * p[2] + vp[12 + i];
    const int cx = int(std::lround((clip[0] / clip[3] * 0.5f + 0.5f) * kW));
    const int cy = int(std::lround((0.5f - clip[1] / clip[3] * 0.5f) * kH));
    float sum = 0.0f;
    for (int y = cy - 1; y <= cy + 1; ++y)
        for (int x = cx - 1; x <= cx + 1; ++x) {
            const uint8_t* c =
                &px[(size_t(std::clamp(y, 0, int(kH) - 1)) * kW + size_t(std::clamp(x, 0, int(kW) - 1))) * 4];
            sum += 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
        }
    return sum / 9.0f;
}

// Where the ray from a point away from the sun meets the ground (y = 0).
std::array<float, 3> ground_shadow_of(std::array<float, 3> p) {
    const float t = p[1] / kSun[1];
    return {p[0] - kSun[0] * t, 0.0f, p[2] - kSun[2] * t};
}

TEST(ShadowDemoPicture, SpheresAndCubesCastSunShadowsOnTheGround) {
    setenv("ALDER_LOCAL_LIGHT_SHADOWS", "0", 1);
    Renderer r = negotiate_renderer_device(nullptr, kW, kH, kW, kH);
    r.render_scale = 1.0f;
    render_targets_create(r, kW, kH, kW, kH);  // the targets follow the new scale
    const std::vector<uint8_t> lit = render(r, false);
    const std::vector<uint8_t> shadowed = render(r, true);
    Scene probe = scene_create(false);
    const demo::DemoLayout l = demo::demo_scene_build(probe);

    // Inside the shadow of sphere 2 (a point below its centre, on the side away from the sun)
    // and of the green cube's top: at most 70 % of the unshadowed ground's luma.
    const std::array<float, 3> s = l.sphere_centre[2];
    const std::array<float, 3> cube_top = {l.cube_centre[2][0], 2.0f * l.cube_centre[2][1], l.cube_centre[2][2]};
    for (const std::array<float, 3> q :
         {ground_shadow_of({s[0], s[1] * 0.4f, s[2] - l.sphere_radius * 0.5f}), ground_shadow_of(cube_top)}) {
        SCOPED_TRACE(testing::Message() << q[0] << ", " << q[2]);
        const float off = luma_at(lit, q), on = luma_at(shadowed, q);
        EXPECT_GT(off, 20.0f);
        EXPECT_LT(on, 0.7f * off);
    }
    // Ground in front of the spheres, away from every shadow: within 5 % (no self-shadowing).
    for (const float x : {-3.0f, 0.0f, 3.0f}) {
        const float off = luma_at(lit, {x, 0.0f, 2.5f}), on = luma_at(shadowed, {x, 0.0f, 2.5f});
        EXPECT_NEAR(on, off, 0.05f * off) << x;
    }
    EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
}

// The spheres against their own shadow map: the sun-facing side keeps its unshadowed luma (no
// self-shadowing there), while the side well away from the sun loses its sky light.
TEST(ShadowDemoPicture, SpheresShadowOnlyTheirSideAwayFromTheSun) {
    setenv("ALDER_LOCAL_LIGHT_SHADOWS", "0", 1);
    Renderer r = negotiate_renderer_device(nullptr, kW, kH, kW, kH);
    r.render_scale = 1.0f;
    render_targets_create(r, kW, kH, kW, kH);  // the targets follow the new scale
    const std::vector<uint8_t> lit = render(r, false);
    const std::vector<uint8_t> shadowed = render(r, true);
    Scene probe = scene_create(false);
    const demo::DemoLayout l = demo::demo_scene_build(probe);
    auto on_sphere = [&](int s, std::array<float, 3> n) {
        const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        std::array<float, 3> p = l.sphere_centre[s];
        for (int k = 0; k < 3; ++k) p[k] += l.sphere_radius * n[k] / len;
        return p;
    };
    // Normals facing the sun and the camera (n.l from 0.16 to 0.9).
    const std::array<float, 3> sun_side[] = {
        {0.5f, 0.3f, 0.8f}, {0.0f, 0.6f, 0.8f}, {-0.3f, 0.3f, 0.9f}, {-0.5f, 0.25f, 0.83f}};
    for (int s = 0; s < 5; ++s)
        for (const auto& n : sun_side) {
            const std::array<float, 3> p = on_sphere(s, n);
            SCOPED_TRACE(testing::Message() << "sphere " << s << " normal " << n[0] << ", " << n[1] << ", " << n[2]);
            EXPECT_NEAR(luma_at(shadowed, p), luma_at(lit, p), 0.02f * luma_at(lit, p) + 0.5f);
        }
    // A normal 33 degrees past the terminator that the camera still sees on spheres 2 to 4.
    for (int s = 2; s < 5; ++s) {
        const std::array<float, 3> p = on_sphere(s, {-0.75f, -0.45f, 0.5f});
        EXPECT_LT(luma_at(shadowed, p), 0.8f * luma_at(lit, p)) << "sphere " << s;
    }
    EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
}

// A wall facing +z at z = -3 and a small cube in front of it, away from the demo's objects, lit by
// one point light in front of both.
constexpr std::array<float, 3> kLight = {-13.0f, 1.2f, 0.5f};
constexpr std::array<float, 3> kCube = {-14.0f, 0.8f, -1.2f};
constexpr float kCubeHalf = 0.35f, kWallFront = -2.9f;

void wall_and_cube(Scene& scene, Renderer& r) {
    auto add = [&](std::array<float, 3> half, std::array<float, 3> at) {
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        demo::demo_box(half, v, i);
        Mat4f t = mat4_identity();
        t[12] = at[0], t[13] = at[1], t[14] = at[2];
        const double h = scene_insert_node(scene, t);
        scene_set_geometry(scene, h, std::move(v), std::move(i));
        NodeMaterialInputs m;
        for (float& c : m.base_color) c = 0.3f;
        m.roughness = 0.9f;
        scene_set_material(scene, h, m);
    };
    add({3.0f, 2.0f, 0.1f}, {-14.0f, 2.0f, kWallFront - 0.1f});
    add({kCubeHalf, kCubeHalf, kCubeHalf}, kCube);
    namespace lo = lighting_offset;
    r.lighting.set_f32(lo::point_light_count, 1.0f);
    r.lighting.set_vec4(lo::point_lights, kLight[0], kLight[1], kLight[2], 9.0f);
    r.lighting.set_vec4(lo::point_lights + 16, 1.0f, 0.9f, 0.8f, 12.0f);
}

// The local-light switches are read once per process: reset around the test.
struct LocalShadowSwitchOn {
    shader_test::EnvGuard env{"ALDER_LOCAL_LIGHT_SHADOWS", "1"};
    LocalShadowSwitchOn() { reset(); }
    ~LocalShadowSwitchOn() { reset(); }
    static void reset() {
        switches_reset();
        scene_local_light_shadows_reset();
    }
};

TEST(ShadowDemoPicture, PointLightCastsTheCubesShadowOnTheWall) {
    // The tier cell is set once per process; ctest runs each test alone, where it starts unset.
    if (render_tier_cell_get() != 0 && render_tier_cell_get() != 3)
        GTEST_SKIP() << "an earlier test in this process fixed the render tier below the top tier";
    LocalShadowSwitchOn on_for_this_test;
    Renderer r = negotiate_renderer_device(nullptr, kW, kH, kW, kH);
    r.render_scale = 1.0f;
    render_targets_create(r, kW, kH, kW, kH);  // the targets follow the new scale
    // The software driver offers the top tier, where local-light shadows are on.
    ASSERT_TRUE(r.shadows && r.shadows->local_light.resources);
    demo::OrbitCamera cam;
    cam.target = {-14.0f, 1.2f, -2.0f};
    cam.yaw = -0.6f;
    cam.pitch = 0.15f;
    cam.distance = 6.0f;
    // First without local shadows (no budget), then with them; sun shadows in both. A light's six
    // faces take three frames to build and twelve more to fade in.
    const std::vector<uint8_t> unshadowed = render(
        r, true, cam,
        [](Scene& s, Renderer& rr) {
            wall_and_cube(s, rr);
            rr.shadows->local_light.budget = 0;
        },
        16);
    const std::vector<uint8_t> shadowed = render(
        r, true, cam,
        [](Scene& s, Renderer& rr) {
            wall_and_cube(s, rr);
            rr.shadows->local_light.budget = 4;  // the budget the maps were enabled with
        },
        16);
    ASSERT_EQ(r.shadows->local_light.slots[0].strength, 1.0f);
    ASSERT_EQ(r.shadows->local_light.budget, 4u);
    // Where the ray from the light through the cube's centre meets the wall.
    const float t = (kWallFront - kLight[2]) / (kCube[2] - kLight[2]);
    const std::array<float, 3> behind = {kLight[0] + (kCube[0] - kLight[0]) * t, kLight[1] + (kCube[1] - kLight[1]) * t,
                                         kWallFront};
    const float off = luma_at(unshadowed, behind, cam), on = luma_at(shadowed, behind, cam);
    EXPECT_GT(off, 30.0f);
    EXPECT_LT(on, 0.75f * off) << "at " << behind[0] << ", " << behind[1];
    // A wall point the cube does not hide from the light: within 5 %.
    const std::array<float, 3> open = {-12.2f, 1.6f, kWallFront};
    EXPECT_NEAR(luma_at(shadowed, open, cam), luma_at(unshadowed, open, cam), 0.05f * luma_at(unshadowed, open, cam));
    EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
}

// The shadow body of the frame, then every cascade cleared to the far depth (lit everywhere).
FramePassFn g_real_shadow_body = nullptr;
void shadow_then_clear_cascades(FramePassContext& ctx) {
    g_real_shadow_body(ctx);
    if (!ctx.renderer.shadows) return;
    for (const gpu::TextureView& v : ctx.renderer.shadows->cascade_views) {
        gpu::RenderPassDescriptor d{.label = "test_cascade_clear"};
        d.depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = v, .depth_clear_value = 1.0f};
        ctx.encoder.begin_render_pass(d).end();
    }
}

// With virtual pages the sun's shadows are the pages' own: they hold where the cascades are
// cleared, and the lit ground matches the cascades' picture.
TEST(ShadowDemoPicture, VirtualPagesCarryTheSunShadows) {
    setenv("ALDER_LOCAL_LIGHT_SHADOWS", "0", 1);
    setenv("ALDER_VSM", "1", 1);
    setenv("ALDER_VSM_PAGE_BUDGET", "64", 1);
    switches_reset();
    Renderer r = negotiate_renderer_device(nullptr, kW, kH, kW, kH);
    r.render_scale = 1.0f;
    render_targets_create(r, kW, kH, kW, kH);
    unsetenv("ALDER_VSM");
    unsetenv("ALDER_VSM_PAGE_BUDGET");
    if (!r.shadows->vsm.enabled) {
        switches_reset();
        GTEST_SKIP() << "virtual shadows need the top tier: " << r.shadows->vsm.reason;
    }
    Scene probe = scene_create(false);
    const demo::DemoLayout l = demo::demo_scene_build(probe);
    const std::array<float, 3> s = l.sphere_centre[2];
    const std::array<float, 3> cube_top = {l.cube_centre[2][0], 2.0f * l.cube_centre[2][1], l.cube_centre[2][2]};
    const std::array<float, 3> points[2] = {ground_shadow_of({s[0], s[1] * 0.4f, s[2] - l.sphere_radius * 0.5f}),
                                            ground_shadow_of(cube_top)};
    const std::vector<uint8_t> lit = render(r, false);
    const std::vector<uint8_t> paged = render(r, true, {}, {}, 16);
    for (const auto& q : points) EXPECT_LT(luma_at(paged, q), 0.7f * luma_at(lit, q)) << q[0] << ", " << q[2];
    for (const float x : {-3.0f, 0.0f, 3.0f}) {
        const float off = luma_at(lit, {x, 0.0f, 2.5f}), on = luma_at(paged, {x, 0.0f, 2.5f});
        EXPECT_NEAR(on, off, 0.05f * off) << x;
    }
    EXPECT_EQ(r.shadows->vsm_state.mode, "fixed-cpu");
    EXPECT_GT(r.shadows->vsm_state.pool.resident, 0);
    {
        // A quality capture alone (no screenshot) writes the virtual-shadow files.
        const auto dir = std::filesystem::temp_directory_path() / ("alder_vsm_capture_" + std::to_string(::getpid()));
        Scene scene = scene_create(r.hardware_ray_query);
        demo::demo_scene_build(scene);
        Profiler profiler;
        renderer_begin_frame(r);
        r.quality_capture_dir = dir.string();
        demo::demo_frame(r, scene, {}, profiler, 0.0f, 1.0f / 60.0f);
        r.device.poll(gpu::PollType::Wait);
        EXPECT_TRUE(std::filesystem::exists(dir / "virtual-shadow-report.json"));
        EXPECT_FALSE(r.quality_capture_dir);
        std::filesystem::remove_all(dir);
    }

    g_real_shadow_body = frame_pass_find("shadow")->body;
    ASSERT_TRUE(frame_pass_install("shadow", shadow_then_clear_cascades));
    const std::vector<uint8_t> cleared = render(r, true, {}, {}, 16);
    for (const auto& q : points) EXPECT_LT(luma_at(cleared, q), 0.7f * luma_at(lit, q)) << q[0] << ", " << q[2];
    // Without virtual pages the cleared cascades leave the same points lit.
    switches_reset();
    Renderer plain = negotiate_renderer_device(nullptr, kW, kH, kW, kH);
    plain.render_scale = 1.0f;
    render_targets_create(plain, kW, kH, kW, kH);
    ASSERT_FALSE(plain.shadows->vsm.enabled);
    const std::vector<uint8_t> csm_cleared = render(plain, true, {}, {}, 16);
    for (const auto& q : points) EXPECT_GT(luma_at(csm_cleared, q), 0.9f * luma_at(lit, q)) << q[0] << ", " << q[2];
    frame_pass_restore("shadow");
    EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
}

// A crowd with more than 1,024 visible receivers: the renderer's frames dispatch the marking
// pass, map it after submit, validate it against the CPU demand and then use the GPU path.
TEST(ShadowDemoPicture, CrowdReceiversAreMarkedOnTheGpuOnceValidated) {
    setenv("ALDER_LOCAL_LIGHT_SHADOWS", "0", 1);
    setenv("ALDER_VSM", "1", 1);
    setenv("ALDER_VSM_GPU_RECEIVER", "1", 1);
    switches_reset();
    Renderer r = negotiate_renderer_device(nullptr, 64, 64, 64, 64);
    r.render_scale = 1.0f;
    render_targets_create(r, 64, 64, 64, 64);
    unsetenv("ALDER_VSM");
    unsetenv("ALDER_VSM_GPU_RECEIVER");
    switches_reset();
    if (!r.shadows->vsm.enabled) GTEST_SKIP() << "virtual shadows need the top tier: " << r.shadows->vsm.reason;
    ASSERT_TRUE(r.shadows->gpu_receiver && r.shadows->gpu_receiver->enabled);
    Scene scene = scene_create(r.hardware_ray_query);
    demo::demo_scene_build(scene);
    demo::demo_scene_add_crowd(scene, 4800);
    for (SceneNode& n : scene.nodes) n.static_shadow = 1;
    demo::demo_renderer_setup(r);
    r.shadows_enabled = true;
    Profiler profiler;
    std::vector<std::string> modes;
    for (int n = 0; n < 4; ++n) {
        renderer_begin_frame(r);
        demo::demo_frame(r, scene, {}, profiler, 0.0f, 1.0f / 60.0f);
        r.device.poll(gpu::PollType::Wait);
        modes.push_back(r.shadows->vsm_state.mode);
    }
    const VsmGpuReceiver& g = *r.shadows->gpu_receiver;
    ASSERT_GE(r.shadows->vsm_state.receiver_count, 1024u);
    EXPECT_EQ(modes[0], "fixed-cpu-validation");
    EXPECT_TRUE(g.validated);
    EXPECT_TRUE(g.enabled);
    EXPECT_EQ(g.failures, 0u);
    EXPECT_GE(g.readbacks, 1u);
    EXPECT_EQ(modes.back(), "gpu-validated-cache");
    EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
}

}  // namespace
}  // namespace alder
