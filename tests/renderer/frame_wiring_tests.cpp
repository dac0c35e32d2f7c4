// The sky, fog and reflections wired into the real 3D frame: aerial perspective and the fog's
// colour on a long ground plane, the environment-map sky, each through render_frame_3d.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/formats.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/draw2d/draw2d.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/frame/frame_3d.hpp"
#include "engine/renderer/frame/scene_frame.hpp"
#include "engine/renderer/materials/material_system.hpp"
#include "engine/renderer/passes/screen_space.hpp"
#include "engine/renderer/passes/sky.hpp"
#include "engine/renderer/post/post_chain_frame.hpp"
#include "engine/renderer/scene/building.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "scene_demo_content.hpp"
#include "scene_demo_frame.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

constexpr uint32_t kW = 96, kH = 64;

// A renderer over a grey ground plane 4 km across at y = 0, seen from 2 m up towards the horizon
// (the upper rows are sky, the lowest ground a few metres away, the rows above the horizon's
// line ground kilometres away).
class FrameWiring : public testing::Test {
protected:
    static void SetUpTestSuite() {
        unsetenv("ALDER_FORCE_RENDER_TIER");
        unsetenv("ALDER_SKIP");
        switches_reset();
        renderer_ = new Renderer(negotiate_renderer_device(nullptr, kW, kH, kW, kH));
        renderer_->render_scale = 1.0f;
        render_targets_create(*renderer_, kW, kH, kW, kH);
    }
    static void TearDownTestSuite() { delete renderer_; }
    void SetUp() override {
        Renderer& r = *renderer_;
        r.taa_enabled = r.ssr_enabled = r.glow_enabled = false;
        sky_environment_clear(*r.sky);
        sky_set_enabled(r.sky->state, false);
        sky_set_sun(r.sky->state, {0.3f, 0.6f, 0.4f}, 10.0f);
        post_chain_state(r).compose.fog_density = 0.0f;
        scene_ = std::make_unique<Scene>(scene_create(false));
        const double node = scene_insert_node(*scene_);
        std::vector<Vertex3D> v(4);
        const float xz[4][2] = {{-2000, -2000}, {2000, -2000}, {2000, 2000}, {-2000, 2000}};
        for (int i = 0; i < 4; ++i) {
            v[size_t(i)].position[0] = xz[i][0];
            v[size_t(i)].position[2] = xz[i][1];
            v[size_t(i)].normal[1] = 1.0f;
        }
        ASSERT_TRUE(scene_set_geometry(*scene_, node, std::move(v), {0, 2, 1, 0, 3, 2}));
        NodeMaterialInputs m;
        m.base_color[0] = m.base_color[1] = m.base_color[2] = 0.5f;
        ASSERT_TRUE(scene_set_material(*scene_, node, m));
    }
    void TearDown() override { EXPECT_EQ(gpu::backend_validation_message_count(), 0u); }

    void frames(int n, void (*after_begin)(Renderer&) = nullptr) {
        Renderer& r = *renderer_;
        // Eye 2 m up, looking along -z and 2 degrees down.
        Mat4 view = mat4_identity();
        const float a = 0.035f, c = std::cos(a), s = std::sin(a);
        view[5] = c, view[6] = -s, view[9] = s, view[10] = c;
        view[13] = -2.0f * c, view[14] = 2.0f * s;
        for (int i = 0; i < n; ++i) {
            renderer_begin_frame(r);
            if (after_begin) after_begin(r);
            renderer_camera_3d_set(r, view, demo::perspective(1.0f, float(kW) / float(kH), 0.1f, 5000.0f));
            namespace lo = lighting_offset;
            r.lighting.set_vec4(lo::light_dir, 0.3f, 0.6f, 0.4f, 3.0f);
            r.lighting.set_vec4(lo::light_color, 1.0f, 1.0f, 1.0f, 1.0f);
            screen_space_before_prepare(r, *scene_);
            renderer_scene_prepare(r, *scene_, profiler_);
            frame_uniforms_update(r, 0.0f, 1.0f / 60.0f);
            render_frame_3d(r, *scene_, profiler_);
            r.device.poll(gpu::PollType::Wait);
        }
    }
    static std::vector<float> read(const gpu::Texture& t) {
        return shader_test::halves_to_floats(shader_test::read_texture(renderer_->device, renderer_->queue, t, 8));
    }
    static std::array<float, 3> at(const std::vector<float>& img, uint32_t x, uint32_t y) {
        const size_t i = (size_t(y) * kW + x) * 4;
        return {img[i], img[i + 1], img[i + 2]};
    }
    // The lowest sky row and the first ground row below it, from the depth of the HDR picture:
    // the sky is drawn at the clear colour or the sky's radiance, the ground's first row is far.
    static float largest(const std::array<float, 3>& a, const std::array<float, 3>& b) {
        return std::max({std::fabs(a[0] - b[0]), std::fabs(a[1] - b[1]), std::fabs(a[2] - b[2])});
    }

    static Renderer* renderer_;
    std::unique_ptr<Scene> scene_;
    Profiler profiler_;
};

Renderer* FrameWiring::renderer_ = nullptr;

// The first row from the top whose composed and HDR pixels hold ground (the sky rows above it are
// brighter than the ground far below the horizon's haze).
uint32_t kNearRow = kH - 2;

TEST_F(FrameWiring, AerialPerspectiveChangesTheDistantGroundOnly) {
    Renderer& r = *renderer_;
    sky_set_enabled(r.sky->state, true);
    frames(6);  // the sky bakes over the first frames
    const std::vector<float> hdr = read(r.targets.hdr.texture), composed = read(r.targets.composed.texture);
    ASSERT_EQ(hdr.size(), size_t(kW) * kH * 4);
    // The horizon lies a few rows above the middle; find the first ground row by depth order:
    // going down from the top, sky rows are unchanged by the compose pass (they have no depth).
    uint32_t far_row = 0;
    for (uint32_t y = 0; y < kH && far_row == 0; ++y)
        if (largest(at(hdr, kW / 2, y), at(composed, kW / 2, y)) > 0.0f) far_row = y;
    ASSERT_GT(far_row, 2u) << "the upper rows are sky, which the aerial perspective leaves alone";
    ASSERT_LT(far_row, kNearRow);
    for (uint32_t y = 0; y + 1 < far_row; ++y)
        EXPECT_EQ(largest(at(hdr, kW / 2, y), at(composed, kW / 2, y)), 0.0f) << "sky row " << y;
    // Kilometres away the haze changes the ground by a good part; a few metres away barely.
    const auto far_h = at(hdr, kW / 2, far_row + 1), far_c = at(composed, kW / 2, far_row + 1);
    const auto near_h = at(hdr, kW / 2, kNearRow), near_c = at(composed, kW / 2, kNearRow);
    EXPECT_GT(largest(far_h, far_c), 0.05f * std::max({far_h[0], far_h[1], far_h[2]}));
    EXPECT_LT(largest(near_h, near_c), 0.01f * std::max({near_h[0], near_h[1], near_h[2]}) + 1e-3f);
}

// The 2D batch is drawn inside the final composite's pass: no pass of its own, same picture.
TEST_F(FrameWiring, TheOverlayIsDrawnInTheFinalCompositesPass) {
    Renderer& r = *renderer_;
    if (!r.device.features().contains(gpu::Feature::TimestampQuery)) GTEST_SKIP() << "no timestamp queries";
    profiler_.enabled = 1;
    profiler_enable_gpu_timing(profiler_, r.device, r.queue);
    auto passes = [&] {
        std::vector<std::string> names;
        for (const auto& p : profiler_.gpu_pairs) names.emplace_back(p.name);
        profiler_end_frame(profiler_, r.device);
        return names;
    };
    auto has = [](const std::vector<std::string>& v, const char* name) {
        return std::find(v.begin(), v.end(), name) != v.end();
    };
    frames(1);
    const std::vector<std::string> plain = passes();
    const std::vector<uint8_t> before = shader_test::read_texture(r.device, r.queue, *r.headless_target, 4);
    frames(1, [](Renderer& rr) { batch_rect(rr.batch_2d, 0, 8.0f, 8.0f, 16.0f, 16.0f, {1.0f, 0.0f, 0.0f, 1.0f}); });
    const std::vector<std::string> with_rect = passes();
    const std::vector<uint8_t> after = shader_test::read_texture(r.device, r.queue, *r.headless_target, 4);
    for (const auto* v : {&plain, &with_rect}) {
        EXPECT_TRUE(has(*v, "final_composite_pass"));
        EXPECT_FALSE(has(*v, "overlay_2d_pass"));
    }
    ASSERT_EQ(after.size(), size_t(kW) * kH * 4);
    const size_t inside = (size_t(16) * kW + 16) * 4, outside = (size_t(40) * kW + 60) * 4;
    EXPECT_EQ(after[inside], 255);
    EXPECT_EQ(after[inside + 1], 0);
    EXPECT_NE(before[inside], 255);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(after[outside + c], before[outside + c]) << c;
}

TEST_F(FrameWiring, FogTakesTheSkysColour) {
    Renderer& r = *renderer_;
    sky_set_enabled(r.sky->state, true);
    frames(4);
    post_chain_state(r).compose.fog_density = 2.0f;  // the ground is hidden in fog
    frames(1);
    const std::array<float, 3> want = r.sky->state.fog_color;
    const std::array<float, 3> other = ComposeSettings{}.fog_color;
    ASSERT_GT(largest(want, other), 0.05f) << "the sky's derived colour is not the compose default";
    const std::vector<float> composed = read(r.targets.composed.texture);
    // Fogged ground: the colour's proportions are the sky's fog colour's.
    const auto c = at(composed, kW / 2, kNearRow);
    ASSERT_GT(c[1], 0.0f);
    EXPECT_NEAR(c[0] / c[1], want[0] / want[1], 0.02f * want[0] / want[1]);
    EXPECT_NEAR(c[2] / c[1], want[2] / want[1], 0.02f * want[2] / want[1]);
    // The per-view block carries the same colour.
    const std::vector<uint8_t> view = shader_test::read_buffer(r.device, r.queue, r.material_system->per_view_buffer);
    float rgb[3];
    std::memcpy(rgb, view.data() + 368, 12);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(rgb[i], want[size_t(i)]);
}

TEST_F(FrameWiring, EnvironmentMapSkyDrawsBehindTheSceneAndRefusesBadImages) {
    Renderer& r = *renderer_;
    frames(1);
    const std::vector<float> before = read(r.targets.hdr.texture);
    const std::array<float, 4> texel = {0.25f, 0.5f, 1.0f, 1.0f};
    std::vector<float> image(8 * 4 * 4);
    for (size_t i = 0; i < image.size(); ++i) image[i] = texel[i % 4];
    ASSERT_TRUE(sky_environment_set(*r.sky, r.device, r.queue, 8, 4, image));
    frames(1);
    const std::vector<float> after = read(r.targets.hdr.texture);
    const auto sky = at(after, kW / 2, 1);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(sky[size_t(i)], texel[size_t(i)], 2e-3f) << "sky channel " << i;
    EXPECT_GT(largest(sky, at(before, kW / 2, 1)), 0.1f);
    EXPECT_EQ(at(after, kW / 2, kH - 1), at(before, kW / 2, kH - 1)) << "the ground is drawn over it";

    // Bad images are refused and the map stays.
    const gpu::Texture kept = r.sky->env_texture;
    std::vector<float> nan_image = image;
    nan_image[0] = std::nanf("");
    EXPECT_FALSE(sky_environment_set(*r.sky, r.device, r.queue, 0, 4, image));
    EXPECT_FALSE(sky_environment_set(*r.sky, r.device, r.queue, 8, 5, image)) << "too few values";
    EXPECT_FALSE(sky_environment_set(*r.sky, r.device, r.queue, r.device.limits().max_texture_dimension_2d + 1, 1,
                                     std::vector<float>(size_t(r.device.limits().max_texture_dimension_2d + 1) * 4)));
    EXPECT_EQ(r.sky->env_texture, kept);
    // A non-finite texel is stored as 0.
    ASSERT_TRUE(sky_environment_set(*r.sky, r.device, r.queue, 8, 4, nan_image));
    frames(1);
    const std::vector<float> finite = read(r.targets.hdr.texture);
    for (float v : finite) ASSERT_TRUE(std::isfinite(v));
    sky_environment_clear(*r.sky);
    frames(1);
    EXPECT_EQ(at(read(r.targets.hdr.texture), kW / 2, 1), at(before, kW / 2, 1)) << "cleared: the clear colour again";
}

// The demo scene under its still orbit camera with reflections, shadows, ambient occlusion and
// temporal anti-aliasing on, through the demo's own frame.
class SsrWiring : public testing::Test {
protected:
    static constexpr uint32_t kSW = 128, kSH = 96;
    static void SetUpTestSuite() {
        unsetenv("ALDER_SKIP");
        switches_reset();
        renderer_ = new Renderer(negotiate_renderer_device(nullptr, kSW, kSH, kSW, kSH));
        Renderer& r = *renderer_;
        r.render_scale = 1.0f;
        r.shadows_enabled = r.ambient_occlusion = r.ssr_enabled = r.taa_enabled = true;
        demo::demo_renderer_setup(r);
        scene_ = new Scene(scene_create(false));
        demo::demo_scene_build(*scene_);
    }
    static void TearDownTestSuite() {
        delete scene_;
        delete renderer_;
    }
    void TearDown() override { EXPECT_EQ(gpu::backend_validation_message_count(), 0u); }

    static void frames(int n) {
        Renderer& r = *renderer_;
        for (int i = 0; i < n; ++i) {
            renderer_begin_frame(r);
            demo::demo_frame(r, *scene_, demo::OrbitCamera{}, profiler_, 0.0f, 1.0f / 60.0f);
            r.device.poll(gpu::PollType::Wait);
        }
    }
    static std::vector<uint8_t> bytes(const gpu::Texture& t, uint32_t texel) {
        return shader_test::read_texture(renderer_->device, renderer_->queue, t, texel);
    }
    static std::vector<float> halves(const gpu::Texture& t) { return shader_test::halves_to_floats(bytes(t, 8)); }

    static Renderer* renderer_;
    static Scene* scene_;
    static Profiler profiler_;
};

Renderer* SsrWiring::renderer_ = nullptr;
Scene* SsrWiring::scene_ = nullptr;
Profiler SsrWiring::profiler_;

// The reflections target's bilinear sample at the centre of full-size pixel (x, y).
std::array<float, 3> bilinear(const std::vector<float>& img, uint32_t w, uint32_t h, uint32_t x, uint32_t y,
                              uint32_t full_w, uint32_t full_h) {
    const float u = (float(x) + 0.5f) / float(full_w) * float(w) - 0.5f;
    const float v = (float(y) + 0.5f) / float(full_h) * float(h) - 0.5f;
    const int x0 = int(std::floor(u)), y0 = int(std::floor(v));
    const float fx = u - float(x0), fy = v - float(y0);
    auto px = [&](int xi, int yi, int c) {
        xi = std::clamp(xi, 0, int(w) - 1), yi = std::clamp(yi, 0, int(h) - 1);
        return img[(size_t(yi) * w + size_t(xi)) * 4 + size_t(c)];
    };
    std::array<float, 3> out{};
    for (int c = 0; c < 3; ++c)
        out[size_t(c)] = (px(x0, y0, c) * (1 - fx) + px(x0 + 1, y0, c) * fx) * (1 - fy) +
                         (px(x0, y0 + 1, c) * (1 - fx) + px(x0 + 1, y0 + 1, c) * fx) * fy;
    return out;
}

TEST_F(SsrWiring, ComposeAddsTheTemporallyResolvedReflections) {
    Renderer& r = *renderer_;
    // Glow, sky haze, fog and GI off: the composed image is the HDR image plus the reflections.
    const bool glow = r.glow_enabled;
    r.glow_enabled = false;
    sky_set_enabled(r.sky->state, false);
    post_chain_state(r).compose.fog_density = 0.0f;
    post_chain_state(r).compose.shaft_strength = 0.0f;
    r.ssgi_enabled = false;
    render_targets_create(r, kSW, kSH, kSW, kSH);
    frames(6);
    ASSERT_TRUE(r.histories.ssr_temporal_written);
    // The index the last frame wrote (the frame's end advances it over a valid history).
    const uint32_t written = r.histories.ssr_valid ? 1 - (r.ssr_history_index & 1) : r.ssr_history_index & 1;
    const std::vector<float> hdr = halves(r.targets.hdr.texture), composed = halves(r.targets.composed.texture);
    const std::vector<float> raw = halves(r.targets.ssr.texture),
                             resolved = halves(r.targets.ssr_history[written].texture);
    const Size2 q = quarter_size(r.render_size_px);
    const uint32_t qw = q.width, qh = q.height;
    ASSERT_EQ(r.render_size_px.width, kSW);
    ASSERT_EQ(raw.size(), size_t(qw) * qh * 4);
    int differing = 0, as_resolved = 0, as_raw = 0;
    for (uint32_t y = 0; y < kSH; ++y)
        for (uint32_t x = 0; x < kSW; ++x) {
            const auto a = bilinear(raw, qw, qh, x, y, kSW, kSH), b = bilinear(resolved, qw, qh, x, y, kSW, kSH);
            float gap = 0, to_a = 0, to_b = 0;
            for (int c = 0; c < 3; ++c) {
                const size_t i = (size_t(y) * kSW + x) * 4 + size_t(c);
                const float added = composed[i] - hdr[i];
                gap = std::max(gap, std::fabs(a[size_t(c)] - b[size_t(c)]));
                to_a = std::max(to_a, std::fabs(added - a[size_t(c)]));
                to_b = std::max(to_b, std::fabs(added - b[size_t(c)]));
            }
            if (gap < 0.02f) continue;
            ++differing;
            as_resolved += to_b < 0.25f * gap ? 1 : 0;
            as_raw += to_a < 0.25f * gap ? 1 : 0;
        }
    EXPECT_GT(differing, 20) << "the resolved reflections differ from this frame's march";
    EXPECT_EQ(as_resolved, differing);
    EXPECT_EQ(as_raw, 0);
    r.glow_enabled = glow;
    sky_set_enabled(r.sky->state, true);
}

TEST_F(SsrWiring, ReflectionsOnTheMetalSpheresSettleUnderAStillCamera) {
    Renderer& r = *renderer_;
    render_targets_create(r, kSW, kSH, kSW, kSH);
    frames(60);
    auto picture = [&] { return bytes(*r.headless_target, 4); };
    const std::vector<uint8_t> a = picture();
    frames(1);
    const std::vector<uint8_t> b = picture();
    const std::vector<uint8_t> material = bytes(r.targets.material.texture, 2);
    ASSERT_EQ(a.size(), size_t(kSW) * kSH * 4);
    // Metal pixels (metallic 0.75 and 1) whose neighbours are metal too, away from the outlines.
    auto metal = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < int(kSW) && y < int(kSH) && material[(size_t(y) * kSW + size_t(x)) * 2] >= 180;
    };
    int pixels = 0, worst = 0;
    for (int y = 0; y < int(kSH); ++y)
        for (int x = 0; x < int(kSW); ++x) {
            bool inside = true;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) inside = inside && metal(x + dx, y + dy);
            if (!inside) continue;
            ++pixels;
            for (int c = 0; c < 3; ++c) {
                const size_t i = (size_t(y) * kSW + size_t(x)) * 4 + size_t(c);
                worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
            }
        }
    EXPECT_GT(pixels, 30) << "both metal spheres are in view";
    EXPECT_LE(worst, 2) << "over " << pixels << " metal pixels";
}

}  // namespace
}  // namespace alder
