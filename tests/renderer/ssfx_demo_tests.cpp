// The screen-space passes in the demo's 3D frame, headless on the software driver at 320 x 240: an
// object hidden behind a wall is reported occluded by the following frames' preparation, one
// beside it is not; ambient occlusion darkens a cube's contact with the ground and leaves open
// ground alone; a smooth floor patch reflects a sphere above it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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
        // The scale changed after construction: the size-dependent targets follow it.
        render_targets_create(*renderer_, kW, kH, kW, kH);
    }
    static void TearDownTestSuite() {
        delete renderer_;
        unsetenv("ALDER_LOCAL_LIGHT_SHADOWS");
        switches_reset();
        scene_local_light_shadows_reset();
    }
    void TearDown() override { EXPECT_EQ(gpu::backend_validation_message_count(), 0u); }

    // Renders `frames` frames and returns the last one's picture (RGBA8).
    std::vector<uint8_t> render(Scene& scene, int frames, const demo::OrbitCamera& camera = {}) {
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
            demo::demo_frame(r, scene, camera, profiler, 0.0f, 1.0f / 60.0f);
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

double add_node(Scene& scene, std::vector<Vertex3D> v, std::vector<uint32_t> i, std::array<float, 3> at,
                const NodeMaterialInputs& m) {
    Mat4f t = mat4_identity();
    t[12] = at[0];
    t[13] = at[1];
    t[14] = at[2];
    const double node = scene_insert_node(scene, t);
    scene_set_geometry(scene, node, std::move(v), std::move(i));
    scene_set_material(scene, node, m);
    return node;
}

void add_ground(Scene& scene) {
    std::vector<Vertex3D> v;
    std::vector<uint32_t> i;
    demo::demo_plane(30.0f, 1.0f, v, i);
    add_node(scene, std::move(v), std::move(i), {0, 0, 0}, NodeMaterialInputs{});
}

void add_box(Scene& scene, std::array<float, 3> half, std::array<float, 3> at, const NodeMaterialInputs& m) {
    std::vector<Vertex3D> v;
    std::vector<uint32_t> i;
    demo::demo_box(half, v, i);
    add_node(scene, std::move(v), std::move(i), at, m);
}

// The output pixel of a world point under the last frame's camera.
std::array<int, 2> project(const Renderer& r, std::array<float, 3> p) {
    const Mat4& vp = r.camera_matrices[kCamViewProj];
    float c[4];
    for (int k = 0; k < 4; ++k) c[k] = vp[k] * p[0] + vp[4 + k] * p[1] + vp[8 + k] * p[2] + vp[12 + k];
    return {int(std::lround((c[0] / c[3] * 0.5f + 0.5f) * kW - 0.5f)),
            int(std::lround((0.5f - c[1] / c[3] * 0.5f) * kH - 0.5f))};
}

// Mean RGB of the 3 x 3 pixels around a picture pixel.
std::array<float, 3> mean3(const std::vector<uint8_t>& pic, std::array<int, 2> at) {
    std::array<float, 3> s{0, 0, 0};
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const int x = std::clamp(at[0] + dx, 0, int(kW) - 1), y = std::clamp(at[1] + dy, 0, int(kH) - 1);
            for (int c = 0; c < 3; ++c) s[c] += float(pic[(size_t(y) * kW + size_t(x)) * 4 + c]) / 9.0f;
        }
    return s;
}

float luma(const std::array<float, 3>& c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }

// The R channel of a sampled texture of the renderer through a small compute copy (the AO targets
// are not copy sources).
std::vector<float> red_channel(Renderer& r, const gpu::Texture& t) {
    static const char* kCopy = R"(
@group(0) @binding(0) var src: texture_2d<f32>;
@group(0) @binding(1) var<storage, read_write> dst: array<f32>;
@compute @workgroup_size(8, 8, 1)
fn cs_main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let size = textureDimensions(src);
    if (gid.x < size.x && gid.y < size.y) {
        dst[gid.y * size.x + gid.x] = textureLoad(src, vec2<i32>(gid.xy), 0).r;
    }
}
)";
    const uint32_t w = t.width(), h = t.height();
    const uint64_t bytes = uint64_t(w) * h * 4;
    const gpu::Device& d = r.device;
    gpu::BindGroupLayout layout =
        d.create_bind_group_layout({.label = "ssfx_red_copy",
                                    .entries = {{.binding = 0,
                                                 .visibility = gpu::ShaderStage::Compute,
                                                 .texture = {.sample_type = gpu::TextureSampleType::UnfilterableFloat}},
                                                {.binding = 1,
                                                 .visibility = gpu::ShaderStage::Compute,
                                                 .buffer = {.type = gpu::BufferBindingType::Storage}}}});
    gpu::ComputePipeline pipeline = d.create_compute_pipeline(
        {.label = "ssfx_red_copy",
         .layout = d.create_pipeline_layout({.label = "ssfx_red_copy", .bind_group_layouts = {layout}}),
         .module = d.create_shader_module({.label = "ssfx_red_copy", .code = kCopy}),
         .entry_point = "cs_main"});
    gpu::Buffer out = d.create_buffer(
        {.label = "ssfx_red_copy", .size = bytes, .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc});
    gpu::Buffer rb = d.create_buffer(
        {.label = "ssfx_red_readback", .size = bytes, .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
    gpu::BindGroup bg = d.create_bind_group(
        {.label = "ssfx_red_copy",
         .layout = layout,
         .entries = {{.binding = 0, .texture_view = t.create_view()}, {.binding = 1, .buffer = out}}});
    gpu::CommandEncoder enc = d.create_command_encoder({.label = "ssfx_red_copy"});
    {
        gpu::ComputePassEncoder pass = enc.begin_compute_pass({.label = "ssfx_red_copy"});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, bg);
        pass.dispatch_workgroups((w + 7) / 8, (h + 7) / 8, 1);
        pass.end();
    }
    enc.copy_buffer_to_buffer(out, 0, rb, 0, bytes);
    r.queue.submit(enc.finish());
    bool ok = false;
    rb.map_async(gpu::MapMode::Read, 0, bytes,
                 [&](gpu::MapAsyncStatus s, std::string_view) { ok = s == gpu::MapAsyncStatus::Success; });
    r.device.poll(gpu::PollType::Wait);
    std::vector<float> values(size_t(w) * h, 0.0f);
    const void* p = rb.get_const_mapped_range();
    if (!ok || !p) {
        ADD_FAILURE() << "the texture reads back";
        return values;
    }
    std::memcpy(values.data(), p, bytes);
    rb.unmap();
    return values;
}

TEST_F(DemoScreenSpace, AnObjectBehindAWallIsReportedOccluded) {
    Scene scene = scene_create(renderer_->hardware_ray_query);
    NodeMaterialInputs rough;
    rough.roughness = 0.8f;
    add_ground(scene);
    add_box(scene, {2.5f, 1.2f, 0.2f}, {0.0f, 1.2f, 0.0f}, rough);   // the wall
    add_box(scene, {0.4f, 0.4f, 0.4f}, {0.0f, 0.4f, -2.5f}, rough);  // behind it
    add_box(scene, {0.4f, 0.4f, 0.4f}, {4.0f, 0.4f, -2.5f}, rough);  // beside it, in view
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

// A cube on the ground seen from its shadowed side, where the picture carries the indirect light
// that AO scales: the ground at the foot of the cube is darker with AO on; open ground, in the
// cube's shadow or in the sun, is not, and its AO stays near 1.
TEST_F(DemoScreenSpace, CubeContactWithTheGroundIsDarkerWithAmbientOcclusion) {
    Scene scene = scene_create(renderer_->hardware_ray_query);
    add_ground(scene);
    NodeMaterialInputs rough;
    rough.roughness = 0.8f;
    add_box(scene, {0.6f, 0.6f, 0.6f}, {0.0f, 0.6f, 0.0f}, rough);
    Renderer& r = *renderer_;
    r.shadows_enabled = true;
    demo::OrbitCamera camera;
    camera.target = {0.0f, 0.6f, 0.0f};
    camera.yaw = -2.356f;  // from -x, -z, away from the sun
    camera.pitch = 0.6f;
    camera.distance = 7.0f;
    r.ambient_occlusion = true;
    ssao_pass_reset(screen_space_state(r).ssao);  // the history starts with this scene
    const std::vector<uint8_t> on = render(scene, 8, camera);
    const std::vector<float> ao = red_channel(r, r.targets.ssao_blur.texture);
    const uint32_t aw = r.targets.ssao_blur.texture.width(), ah = r.targets.ssao_blur.texture.height();
    r.ambient_occlusion = false;
    const std::vector<uint8_t> off = render(scene, 8, camera);
    r.shadows_enabled = false;

    // At the foot of the two shadowed faces.
    for (const std::array<float, 3> p : {std::array<float, 3>{-0.65f, 0.0f, 0.0f}, {0.0f, 0.0f, -0.65f}}) {
        const auto px = project(r, p);
        EXPECT_LT(luma(mean3(on, px)), 0.97f * luma(mean3(off, px))) << p[0] << "," << p[2];
    }
    // Open ground beyond the AO radius: in the cube's shadow, and in the sun.
    struct Open {
        std::array<float, 3> p;
        bool shaded;
    };
    for (const Open o : {Open{{-1.5f, 0.0f, 0.0f}, true}, Open{{0.0f, 0.0f, -1.5f}, false},
                         Open{{-2.0f, 0.0f, -2.0f}, false}, Open{{2.0f, 0.0f, -3.0f}, false}}) {
        const auto px = project(r, o.p);
        const float l_off = luma(mean3(off, px));
        EXPECT_NEAR(luma(mean3(on, px)), l_off, 0.01f * l_off) << o.p[0] << "," << o.p[2];
        if (o.shaded) {
            EXPECT_LT(l_off, 150.0f) << "in the cube's shadow";
        }
        const size_t ax = size_t(std::clamp(int((float(px[0]) + 0.5f) / kW * float(aw)), 0, int(aw) - 1));
        const size_t ay = size_t(std::clamp(int((float(px[1]) + 0.5f) / kH * float(ah)), 0, int(ah) - 1));
        EXPECT_GE(ao[ay * aw + ax], 0.98f) << o.p[0] << "," << o.p[2];
    }
}

// A smooth metallic patch on the ground under a red sphere: with SSR on, the patch below the
// sphere shows the sphere's colour; with it off, before and after, the environment (blue sky).
TEST_F(DemoScreenSpace, SmoothFloorPatchReflectsTheSphereAboveIt) {
    Scene scene = scene_create(renderer_->hardware_ray_query);
    add_ground(scene);
    NodeMaterialInputs mirror;
    mirror.metallic = 1.0f;
    mirror.roughness = 0.05f;
    add_box(scene, {2.5f, 0.02f, 2.5f}, {0.0f, 0.0f, 0.0f}, mirror);
    std::vector<Vertex3D> v;
    std::vector<uint32_t> i;
    demo::demo_sphere(0.5f, 24, 32, v, i);
    NodeMaterialInputs red;
    red.base_color[0] = 0.9f;
    red.base_color[1] = red.base_color[2] = 0.1f;
    red.roughness = 0.6f;
    add_node(scene, std::move(v), std::move(i), {0.0f, 0.8f, 0.0f}, red);
    Renderer& r = *renderer_;
    r.ssr_enabled = false;
    const std::vector<uint8_t> off = render(scene, 2);
    r.ssr_enabled = true;
    const std::vector<uint8_t> on = render(scene, 6);
    r.ssr_enabled = false;
    // Switched off, no reflection is left behind in the picture.
    const std::vector<uint8_t> off_again = render(scene, 2);

    const auto sphere = mean3(on, project(r, {0.0f, 0.8f, 0.0f}));
    ASSERT_GT(sphere[0], 2.0f * sphere[1]) << "the sphere is red";
    // The mirror image of the sphere's lower half, on the patch.
    for (const float y : {-0.6f, -0.8f, -1.0f}) {
        const auto px = project(r, {0.0f, y, 0.0f});
        const auto with = mean3(on, px), without = mean3(off, px);
        EXPECT_GT(without[2], without[0]) << y << ": without SSR the patch reflects the sky";
        EXPECT_GT(with[0], 1.5f * with[1]) << y;
        EXPECT_GT(with[0], 1.5f * with[2]) << y;
        const auto again = mean3(off_again, px);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(again[c], without[c], 1.0f) << y << ": after SSR is switched off";
    }
    // Away from the image the patch still shows the sky (a missed ray takes the environment, not
    // black), and the rough ground is untouched.
    const auto patch = project(r, {1.8f, 0.0f, 1.5f});
    EXPECT_GT(mean3(on, patch)[2], mean3(on, patch)[0]);
    EXPECT_NEAR(luma(mean3(on, patch)), luma(mean3(off, patch)), 0.1f * luma(mean3(off, patch)));
    const auto ground = project(r, {0.0f, 0.0f, 4.0f});
    EXPECT_NEAR(luma(mean3(on, ground)), luma(mean3(off, ground)), 1.0f);
}

}  // namespace
}  // namespace alder
