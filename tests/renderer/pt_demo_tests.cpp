// The path tracer over the demo scene and camera against the raster frame, lit by the sun alone
// (black environment, no ambient): the HDR ratio on open sunlit ground against the CPU ratio of
// the two direct terms, and the spheres' shadows in both images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/lighting_upload.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/passes/sky.hpp"
#include "engine/renderer/path_tracer/pt_state.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "pbr_reference.hpp"
#include "scene_demo_content.hpp"
#include "scene_demo_frame.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

using namespace pbr_reference;
constexpr uint32_t kW = 320, kH = 240;

// Mean luma of the 3 x 3 block around a pixel of an HDR image (four floats a texel).
double luma_at(const std::vector<float>& hdr, std::array<int, 2> p) {
    double s = 0;
    for (int y = p[1] - 1; y <= p[1] + 1; ++y)
        for (int x = p[0] - 1; x <= p[0] + 1; ++x) {
            const float* t = &hdr[(size_t(y) * kW + size_t(x)) * 4];
            s += luma(V3{t[0], t[1], t[2]});
        }
    return s / 9.0;
}

std::array<int, 2> project(std::array<float, 3> p) { return demo::orbit_pixel({}, p, kW, kH); }

class PtDemo : public ::testing::Test {
protected:
    void SetUp() override {
        pt_.emplace("ALDER_PT", "1");
        // The environment off in the raster: the image-based light stripped, its flat fallback
        // scaled to 0 in each frame.
        skip_.emplace("ALDER_SKIP", "ibl");
        vsm_.emplace("ALDER_VSM", "0");
        switches_reset();
        r_ = std::make_unique<Renderer>(negotiate_renderer_device(nullptr, kW, kH, kW, kH));
        r_->render_scale = 1.0f;
        render_targets_create(*r_, kW, kH, kW, kH);
        r_->shadows_enabled = true;
        if (!r_->hardware_ray_query) GTEST_SKIP() << "the device has no ray queries";
        layout_ = demo::demo_scene_build(scene_);
        demo::demo_renderer_setup(*r_);
    }
    void TearDown() override {
        r_.reset();
        pt_.reset();
        skip_.reset();
        vsm_.reset();
        switches_reset();
    }
    // The demo frame with the environment's diffuse scale at 0 (the demo has no ambient).
    void frame() {
        renderer_begin_frame(*r_);
        demo::demo_frame(*r_, scene_, {}, profiler_, 0.0f, 1.0f / 60.0f,
                         [](Renderer& r) { r.lighting.set_f32(lighting_offset::camera_pos + 12, 0.0f); });
        r_->device.poll(gpu::PollType::Wait);
    }
    std::vector<float> hdr() {
        return shader_test::halves_to_floats(
            shader_test::read_texture(r_->device, r_->queue, r_->targets.hdr.texture, 8));
    }
    uint32_t count() const { return r_->path_tracer ? r_->path_tracer->accumulation_count : 0; }

    std::optional<shader_test::EnvGuard> pt_, skip_, vsm_;
    std::unique_ptr<Renderer> r_;
    Scene scene_ = scene_create(true);
    demo::DemoLayout layout_;
    Profiler profiler_;
};

TEST_F(PtDemo, SunlitGroundAgreesWithTheRasterAndTheSpheresCastShadowsInBoth) {
    // The first frames build one BLAS each and restart the count; below 8 samples the raster
    // image stays in the HDR target.
    for (int n = 0; n < 40 && count() < 3; ++n) frame();
    ASSERT_GE(count(), 3u) << "the path tracer runs";
    ASSERT_LT(count(), 8u);
    const std::vector<float> raster = hdr();
    ASSERT_FALSE(r_->pt_output_ready);
    for (int n = 0; n < 200 && count() < 128; ++n) frame();
    ASSERT_GE(count(), 128u);
    ASSERT_TRUE(r_->pt_output_ready);
    const std::vector<float> traced = hdr();

    const std::array<float, 4>& sun4 = r_->sky->state.sun;
    const V3 l = normalize(V3{sun4[0], sun4[1], sun4[2]});
    ASSERT_GT(l.y, 0.1) << "a sun above the horizon";
    const demo::OrbitCamera cam;
    const std::array<float, 3> eye = demo::orbit_position(cam);

    // Open ground: before the spheres, towards the camera.
    const std::array<float, 3> ground{-1.0f, 0.0f, 4.5f};
    const V3 n{0, 1, 0};
    const V3 v = normalize(V3{eye[0] - ground[0], eye[1] - ground[1], eye[2] - ground[2]});
    const V3 base{0.16, 0.30, 0.08};
    const V3 sun_colour{r_->lighting.f32(lighting_offset::light_color),
                        r_->lighting.f32(lighting_offset::light_color + 4),
                        r_->lighting.f32(lighting_offset::light_color + 8)};
    const double cpu = luma(pt_light_terms_cpu(n, v, l, base, 0.9, 0.0) * sun_colour) /
                       luma(shade_pbr_f0_cpu(n, v, l, sun_colour, 1.0, base, {0.04, 0.04, 0.04}, 0.9));
    const std::array<int, 2> at = project(ground);
    const double lit_raster = luma_at(raster, at), lit_traced = luma_at(traced, at);
    ASSERT_GT(lit_raster, 0.0);
    EXPECT_NEAR(lit_traced / lit_raster / cpu, 1.0, 0.05)
        << "traced " << lit_traced << ", raster " << lit_raster << ", CPU ratio " << cpu;

    // The shadow of a sphere's centre on the ground, and lit ground beside it (across the sun's
    // horizontal direction, between two neighbours' shadows).
    const std::array<float, 3> c = layout_.sphere_centre[2];
    const float t = c[1] / float(l.y);
    const std::array<float, 3> shadow{c[0] - float(l.x) * t, 0.0f, c[2] - float(l.z) * t};
    const float hx = float(l.x), hz = float(l.z), hl = std::sqrt(hx * hx + hz * hz);
    const std::array<float, 3> beside{shadow[0] - hz / hl * 1.0f, 0.0f, shadow[2] + hx / hl * 1.0f};
    const std::array<int, 2> sp = project(shadow), bp = project(beside);
    for (const auto& [name, image] : {std::pair{"raster", &raster}, std::pair{"traced", &traced}}) {
        const double dark = luma_at(*image, sp), light = luma_at(*image, bp);
        EXPECT_LT(dark, 0.3 * light) << name << ": shadow " << dark << " beside " << light << " at " << sp[0] << ","
                                     << sp[1];
    }
}

}  // namespace
}  // namespace alder
