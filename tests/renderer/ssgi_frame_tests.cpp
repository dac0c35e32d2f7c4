// The screen-space GI in the demo's 3D frame, headless on the software driver: the GI cache passes
// the SSGI switch brings into the graph record nothing, the probes trace the screen, the reset
// frame's diagnostics, the cache seed and fade, a red wall lighting the floor, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>

#include <unistd.h>

#include "base/log.hpp"
#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/formats.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/frame_3d.hpp"
#include "engine/renderer/frame/pass_context.hpp"
#include "engine/renderer/gi/gi_bake.hpp"
#include "engine/renderer/gi/gi_resources.hpp"
#include "engine/renderer/materials/lighting.hpp"
#include "engine/renderer/passes/screen_space.hpp"
#include "engine/renderer/path_tracer/pt_state.hpp"
#include "engine/renderer/scene/building.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "platform/image/image.hpp"
#include "scene_demo_content.hpp"
#include "scene_demo_frame.hpp"
#include "shader_support.hpp"
#include "wsrc_reference.hpp"

namespace alder {
namespace {

constexpr uint32_t kW = 128, kH = 96;

// Mean red and green of the lower halves of two half-size RGBA float images.
std::array<double, 2> lower_half_red_green(const std::vector<float>& a, const std::vector<float>& b, uint32_t w,
                                           uint32_t h);

class SsgiFrame : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("ALDER_LOCAL_LIGHT_SHADOWS", "0", 1);
        unsetenv("ALDER_SKIP");
        switches_reset();
        scene_local_light_shadows_reset();
    }
    static void TearDownTestSuite() {
        unsetenv("ALDER_LOCAL_LIGHT_SHADOWS");
        switches_reset();
        scene_local_light_shadows_reset();
    }
    void SetUp() override { renew(); }
    // A renderer and scene of their own: the backend line is printed on a renderer's first SSGI
    // frame, and a second picture of the same view starts from nothing.
    void renew() {
        scene_.reset();
        r_.reset();
        r_ = std::make_unique<Renderer>(negotiate_renderer_device(nullptr, kW, kH, kW, kH));
        // Full-resolution rendering: the targets follow the scale.
        r_->render_scale = 1.0f;
        render_targets_create(*r_, kW, kH, kW, kH);
        demo::demo_renderer_setup(*r_);
        scene_ = std::make_unique<Scene>(scene_create(r_->hardware_ray_query));
    }
    void TearDown() override {
        scene_.reset();
        r_.reset();
        EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
    }

    void frames(int n, const std::string& screenshot = {}) {
        for (int i = 0; i < n; ++i) {
            renderer_begin_frame(*r_);
            if (!screenshot.empty() && i + 1 == n) {
                r_->screenshot_path = screenshot;
                r_->screenshot_requested = true;
            }
            demo::demo_frame(*r_, *scene_, camera_, profiler_, 0.0f, 1.0f / 60.0f, light_);
            r_->device.poll(gpu::PollType::Wait);
        }
    }
    // The last of `n` frames as RGBA8.
    std::vector<uint8_t> picture(int n) {
        const auto path =
            std::filesystem::temp_directory_path() / ("alder_ssgi_frame_" + std::to_string(::getpid()) + ".png");
        frames(n, path.string());
        std::ifstream in(path, std::ios::binary);
        const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::filesystem::remove(path);
        auto img = image::decode(reinterpret_cast<const uint8_t*>(png.data()), png.size());
        if (!img || img->width != r_->surface_config.width || img->height != r_->surface_config.height) {
            ADD_FAILURE() << "the screenshot is a PNG of the surface size";
            return {};
        }
        return image::to_rgba8(*img).pixels;
    }
    double add_node(std::vector<Vertex3D> v, std::vector<uint32_t> i, std::array<float, 3> at,
                    const NodeMaterialInputs& m) {
        Mat4f t = mat4_identity();
        t[12] = at[0];
        t[13] = at[1];
        t[14] = at[2];
        const double node = scene_insert_node(*scene_, t);
        scene_set_geometry(*scene_, node, std::move(v), std::move(i));
        scene_set_material(*scene_, node, m);
        return node;
    }
    // A white floor running to a wall across the view at z = -3.
    void floor_and_wall(std::array<float, 3> wall_color, std::array<float, 3> wall_emissive = {}) {
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        demo::demo_plane(30.0f, 1.0f, v, i);
        add_node(std::move(v), std::move(i), {0.0f, 0.0f, 0.0f}, NodeMaterialInputs{});
        demo::demo_box({4.0f, 2.0f, 0.2f}, v, i);
        NodeMaterialInputs wall;
        std::copy(wall_color.begin(), wall_color.end(), wall.base_color);
        std::copy(wall_emissive.begin(), wall_emissive.end(), wall.emissive);
        add_node(std::move(v), std::move(i), {0.0f, 2.0f, -3.0f}, wall);
    }
    SsgiPass& ssgi() { return screen_space_state(*r_).ssgi; }
    std::vector<uint8_t> rgba8(const gpu::Texture& t) { return shader_test::read_texture(r_->device, r_->queue, t, 4); }
    std::vector<float> rgba16f(const gpu::Texture& t) {
        return shader_test::halves_to_floats(shader_test::read_texture(r_->device, r_->queue, t, 8));
    }
    std::vector<float> probe_floats() {
        const std::vector<uint8_t> raw = shader_test::read_buffer(r_->device, r_->queue, r_->targets.probe_header);
        std::vector<float> f(size_t(r_->probe_grid_size.width) * r_->probe_grid_size.height * 28);
        std::memcpy(f.data(), raw.data(), f.size() * 4);
        return f;
    }
    // Counts the GPU passes recorded from now on, by the timestamps they write.
    void time_passes() {
        profiler_.enabled = 1;
        profiler_enable_gpu_timing(profiler_, r_->device, r_->queue);
    }
    uint64_t recorded(const char* pass) const {
        const auto it = profiler_.scope_histories.find(pass);
        return it == profiler_.scope_histories.end() ? uint64_t(0) : it->second.count;
    }
    // The probes' rays of the last trace, RGBA over the eight ray layers.
    std::vector<float> probe_rays() {
        const gpu::Texture& t = r_->targets.probe_trace.texture;
        const uint32_t row = (t.width() * 8 + 255) / 256 * 256;
        gpu::Buffer out = r_->device.create_buffer({.label = "probe_trace_readback",
                                                    .size = uint64_t(row) * t.height() * 8,
                                                    .usage = gpu::BufferUsage::CopySrc | gpu::BufferUsage::CopyDst});
        gpu::CommandEncoder enc = r_->device.create_command_encoder({.label = "probe_trace_readback"});
        enc.copy_texture_to_buffer({.texture = t},
                                   {.buffer = out, .layout = {.bytes_per_row = row, .rows_per_image = t.height()}},
                                   {t.width(), t.height(), 8});
        r_->queue.submit(enc.finish());
        const std::vector<uint8_t> raw = shader_test::read_buffer(r_->device, r_->queue, out);
        std::vector<uint8_t> packed;
        for (uint32_t y = 0; y < t.height() * 8; ++y)
            packed.insert(packed.end(), raw.begin() + size_t(y) * row, raw.begin() + size_t(y) * row + t.width() * 8);
        return shader_test::halves_to_floats(packed);
    }
    // The screen pixel of a world point in the last frame's camera.
    std::array<int, 2> pixel_of(std::array<float, 3> p) const {
        const Mat4& m = r_->camera_matrices[kCamViewProj];
        float c[4];
        for (int row = 0; row < 4; ++row) c[row] = m[row] * p[0] + m[4 + row] * p[1] + m[8 + row] * p[2] + m[12 + row];
        const float x = c[0] / c[3], y = c[1] / c[3];
        return {int((x * 0.5f + 0.5f) * float(r_->surface_config.width)),
                int((0.5f - y * 0.5f) * float(r_->surface_config.height))};
    }

    // A green transmissive pane behind the camera, between the floor and a white emissive wall:
    // with transparent GI the probes see the wall through the pane, tinted green. Returns the
    // floor's red and green before and after the pane came.
    void green_pane_tints_the_bounce() {
        Renderer& r = *r_;
        ASSERT_TRUE(r.physical_transmission);
        r.ssgi_enabled = true;
        // No sun and no sky: the wall is the only light.
        light_ = [](Renderer& l) { l.lighting.set_vec4(lighting_offset::light_dir, -0.4f, 0.75f, -0.53f, 0.0f); };
        r.sky_intensity = 0.0f;
        demo::demo_scene_build_gi(*scene_, false);
        camera_ = {.target = {0.0f, 0.0f, 0.0f}, .yaw = 0.0f, .pitch = 0.35f, .distance = 5.0f};
        const uint32_t w = r.targets.ssgi[0].texture.width(), h = r.targets.ssgi[0].texture.height();
        const auto floor_red_green = [&] {
            return lower_half_red_green(rgba16f(r.targets.ssgi[0].texture), rgba16f(r.targets.ssgi[1].texture), w, h);
        };
        frames(30);
        EXPECT_FALSE(r.transparent_gi);
        EXPECT_EQ(r.alpha_fade_count, 0u);
        const auto clear = floor_red_green();
        EXPECT_GT(clear[0], 0.02) << "the white wall lights the floor";
        EXPECT_NEAR(clear[1] / clear[0], 1.0, 0.2) << "in grey";

        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        demo::demo_box({8.0f, 2.5f, 0.05f}, v, i);
        NodeMaterialInputs pane;
        pane.base_color[0] = pane.base_color[2] = 0.1f;
        pane.roughness = 0.1f;
        pane.transmission.enabled = 1;
        pane.transmission.transmission_factor = 1.0f;
        add_node(std::move(v), std::move(i), {0.0f, 2.5f, 5.9f}, pane);
        std::vector<std::string> said;
        const LogSink previous = log_set_sink([&](LogLevel level, std::string_view target, std::string_view text) {
            if (level == LogLevel::Info && target == "alder_shared::renderer::transparent_gi") said.emplace_back(text);
        });
        ASSERT_TRUE(r.gi && r.gi->wsrc);
        const auto baked = [&] {
            return std::count_if(r.gi->wsrc->cascades.begin(), r.gi->wsrc->cascades.end(),
                                 [](const WsrcCascade& c) { return c.baked; });
        };
        EXPECT_EQ(baked(), 3) << "a still view keeps its radiance cache";
        frames(1);
        EXPECT_TRUE(r.transparent_gi);
        EXPECT_LE(baked(), 1) << "the change of transparency starts the cascades again";
        frames(29);
        log_set_sink(previous);
        EXPECT_TRUE(r.transparent_gi);
        EXPECT_EQ(r.alpha_fade_count, 1u);
        EXPECT_EQ(said, std::vector<std::string>{"alder GI: physical transmission enabled (one-layer colored "
                                                 "continuation, lazy, zero additional textures/buffers)"})
            << "said once, by the frame that made the variants";
        const auto tinted = floor_red_green();
        EXPECT_LT(tinted[0], 0.2 * clear[0]) << "the pane holds back the wall's red";
        EXPECT_GT(tinted[1], 0.8 * clear[1]) << "and lets its green through";
    }

    std::unique_ptr<Renderer> r_;
    std::unique_ptr<Scene> scene_;
    demo::OrbitCamera camera_{.target = {0.0f, 0.8f, 0.0f}, .yaw = 0.0f, .pitch = 0.3f, .distance = 7.0f};
    Profiler profiler_;
    void (*light_)(Renderer&) = nullptr;  // changes the demo's light each frame
};

size_t count_of(const std::string& text, const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

TEST_F(SsgiFrame, AnAllSkyFrameGivesInvalidProbesAZeroResolveAndOneBackendLine) {
    Renderer& r = *r_;
    r.ssgi_enabled = true;
    camera_.pitch = 0.6f;  // looking up: nothing but sky
    testing::internal::CaptureStderr();
    frames(2);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "alder: ssgi trace backend = hiz-screen\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "alder: ssgi trace backend"), 1u);
    // The switch brings the GI cache passes and Hi-Z into the graph; their bodies run and the
    // screen-space GI keeps its history.
    for (const char* pass : {"accel_rebuild", "card_capture", "sdf_bake", "scene_sdf_clipmap", "wsrc_bake",
                             "card_light", "hiz_build", "ssgi"})
        EXPECT_TRUE(graph_find_pass(*r.current_graph, pass)) << pass;
    EXPECT_TRUE(r.ssgi_valid);
    for (const gpu::BindGroup& g : r.screen_space->hiz.downsample_bgs) EXPECT_TRUE(g) << "the trace reads every level";
    EXPECT_EQ(r.ssgi_frame_counter, 2u);
    EXPECT_EQ(r.ssgi_history_index, 0u) << "flipped by each of the two frames";
    const std::vector<float> probes = probe_floats();
    ASSERT_FALSE(probes.empty());
    for (size_t i = 0; i < probes.size() / 28; ++i) {
        ASSERT_EQ(probes[i * 28 + 3], 0.0f) << "probe " << i << " is invalid";
        ASSERT_EQ(probes[i * 28 + 5], 1.0f) << "with the sky normal (0, 1, 0)";
    }
    for (const int i : {0, 1})
        for (const float v : rgba16f(r.targets.ssgi[i].texture)) ASSERT_EQ(v, 0.0f);
}

TEST_F(SsgiFrame, TheResetFrameIsGreyAndTheSeedAndFadeFollowTheRenderer) {
    Renderer& r = *r_;
    r.ssgi_enabled = true;
    floor_and_wall({0.8f, 0.8f, 0.8f});
    screen_space_state(r).settings.ssgi_diagnostics = true;
    const uint32_t tile_w = r.probe_grid_size.width * 8;
    // Texel (0, 0) of every valid probe's tile in the rejection-reason channel.
    auto reasons = [&] {
        const std::vector<float> probes = probe_floats();
        const std::vector<uint8_t> reason = rgba8(ssgi().diagnostics->textures[0]);
        std::vector<std::array<uint8_t, 3>> out;
        for (uint32_t py = 0; py < r.probe_grid_size.height; ++py)
            for (uint32_t px = 0; px < r.probe_grid_size.width; ++px) {
                if (probes[(py * r.probe_grid_size.width + px) * 28 + 3] != 1.0f) continue;
                const size_t t = (size_t(py) * 8 * tile_w + px * 8) * 4;
                out.push_back({reason[t], reason[t + 1], reason[t + 2]});
            }
        return out;
    };
    auto all_grey = [](const std::vector<std::array<uint8_t, 3>>& v) {
        return std::all_of(v.begin(), v.end(), [](auto c) { return c[0] == 64 && c[1] == 64 && c[2] == 64; });
    };
    frames(1);
    ASSERT_TRUE(ssgi().diagnostics);
    std::vector<std::array<uint8_t, 3>> first = reasons();
    EXPECT_GT(first.size(), size_t(r.probe_grid_size.width)) << "the floor and the wall hold probes";
    EXPECT_TRUE(all_grey(first)) << "the first frame resets the history";
    frames(3);
    const std::vector<std::array<uint8_t, 3>> later = reasons();
    const size_t green = size_t(std::count_if(later.begin(), later.end(), [](auto c) { return c[1] == 166; }));
    EXPECT_GT(green, later.size() / 2) << "a still camera finds most probes again";
    // Resolve support: a sky pixel (the top-left corner) writes 0 to the four half-size channels;
    // a floor pixel below the wall has four valid, compatible probes and is supported.
    const uint32_t hw = r.targets.ssgi[0].texture.width(), hh = r.targets.ssgi[0].texture.height();
    const size_t floor_px = (size_t(hh - 4) * hw + hw / 2) * 4;
    for (size_t channel = 8; channel < 12; ++channel) {
        const std::vector<uint8_t> t = rgba8(ssgi().diagnostics->textures[channel]);
        ASSERT_EQ(t.size(), size_t(hw) * hh * 4) << kSsgiDiagnosticChannels[channel];
        EXPECT_EQ(t[0] + t[1] + t[2] + t[3], 0) << kSsgiDiagnosticChannels[channel] << " at the sky";
        if (channel == 8) {
            EXPECT_EQ(t[floor_px], 0) << "the floor pixel is supported";
            EXPECT_EQ(t[floor_px + 1], 255) << "by four coherent probes";
        }
        if (channel == 9) {
            EXPECT_EQ(t[floor_px + 3], 255) << "four valid probes";
        }
    }
    // A reset request is consumed by the next frame, which is grey again.
    r.ssgi_reset_request = true;
    frames(1);
    EXPECT_FALSE(r.ssgi_reset_request);
    EXPECT_TRUE(all_grey(reasons()));

    // The seed is the renderer's: probe grid, transparent-GI flag and trace distance.
    const ScreenSpaceSettings& settings = screen_space_state(r).settings;
    const uint32_t seed = ssgi_cache_seed({r.probe_grid_size.width, r.probe_grid_size.height, 0u,
                                           uint32_t(std::lround(settings.ssgi.max_distance * 1000.0f))});
    EXPECT_EQ(ssgi().cache_seed, seed);
    screen_space_state(r).settings.ssgi.max_distance = 5.0f;
    frames(1);
    EXPECT_NE(ssgi().cache_seed, seed);
    EXPECT_EQ(ssgi().cache_seed, ssgi_cache_seed({r.probe_grid_size.width, r.probe_grid_size.height, 0u, 5000u}));
    // Without mesh-card lighting the coherent-lighting fade stays 0.
    EXPECT_EQ(ssgi().fade, 0.0f);
}

// The SSGI gain of the floor patch in front of a wall, in 0..255 units: the picture with SSGI on
// less the one without, a mean over the patch.
TEST_F(SsgiFrame, ARedWallLightsTheFloorInFrontOfIt) {
    // The GI view's evening light: the patch lies in the wall's shadow.
    light_ = demo::demo_gi_evening_sun;
    const auto gain = [&](std::array<float, 3> color, std::array<float, 3> emissive) {
        renew();
        Renderer& r = *r_;
        floor_and_wall(color, emissive);
        const std::vector<uint8_t> off = picture(4);
        r.ssgi_enabled = true;
        const std::vector<uint8_t> on = picture(6);
        std::array<double, 3> out{};
        if (off.empty() || on.empty()) return out;
        // A patch of floor from 0.8 to 1.8 units in front of the wall.
        const int top = pixel_of({0.0f, 0.0f, -2.0f})[1], bottom = pixel_of({0.0f, 0.0f, -1.0f})[1];
        const int cx = pixel_of({0.0f, 0.0f, -1.5f})[0];
        EXPECT_GT(top, 8);
        EXPECT_LT(bottom, int(kH) - 8);
        EXPECT_LE(top, bottom);
        for (int y = top; y <= bottom; ++y)
            for (int x = cx - 12; x <= cx + 12; ++x)
                for (int k = 0; k < 3; ++k) {
                    const size_t i = (size_t(y) * kW + size_t(x)) * 4 + k;
                    out[size_t(k)] += double(on[i]) - double(off[i]);
                }
        for (double& g : out) g /= double(bottom - top + 1) * 25.0;
        return out;
    };
    const auto white = gain({0.9f, 0.9f, 0.9f}, {1.5f, 1.5f, 1.5f});
    const auto red = gain({0.9f, 0.05f, 0.05f}, {1.5f, 0.0f, 0.0f});
    EXPECT_GT(red[0], 4.0) << "the floor turns brighter";
    EXPECT_GT(white[1], 4.0);
    const auto red_over_green = [](const std::array<double, 3>& g) { return g[0] / std::max(g[1], 0.5); };
    EXPECT_GE(red_over_green(red), 1.15 * red_over_green(white)) << "and redder than before a white wall";
    EXPECT_GT(white[1] - red[1], 2.0) << "the white wall's green is missing";
}

TEST_F(SsgiFrame, NanNormalsAndAOneByOneTargetStayFinite) {
    Renderer& r = *r_;
    // With the other screen-space passes in the same graph.
    r.ssgi_enabled = r.ambient_occlusion = r.ssr_enabled = true;
    floor_and_wall({0.8f, 0.8f, 0.8f});
    std::vector<Vertex3D> v;
    std::vector<uint32_t> i;
    demo::demo_box({0.5f, 0.5f, 0.5f}, v, i);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (Vertex3D& vertex : v) vertex.normal[0] = vertex.normal[1] = vertex.normal[2] = nan;
    add_node(std::move(v), std::move(i), {0.0f, 0.5f, -1.5f}, NodeMaterialInputs{});
    auto finite_resolve = [&] {
        for (const int k : {0, 1})
            for (const float f : rgba16f(r.targets.ssgi[k].texture))
                if (!std::isfinite(f)) return false;
        return true;
    };
    frames(3);
    EXPECT_TRUE(finite_resolve());
    renderer_resize(r, 1, 1, 1, 1);
    frames(3);
    EXPECT_EQ(r.targets.ssgi[0].texture.width(), 1u);
    EXPECT_EQ(r.probe_grid_size.width, 1u);
    EXPECT_TRUE(r.ssgi_valid);
    EXPECT_TRUE(finite_resolve());
}

// The probes' resolve, summed over the lower half of the view (the floor nearest the camera), as
// mean red and green over both ping-pong outputs.
std::array<double, 2> lower_half_red_green(const std::vector<float>& a, const std::vector<float>& b, uint32_t w,
                                           uint32_t h) {
    double red = 0, green = 0;
    size_t n = 0;
    for (const std::vector<float>* img : {&a, &b})
        for (uint32_t y = h / 2; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x, ++n) {
                red += (*img)[(size_t(y) * w + x) * 4];
                green += (*img)[(size_t(y) * w + x) * 4 + 1];
            }
    return {red / double(n), green / double(n)};
}

void ssgi_screen_only(FramePassContext& ctx) { ssgi_body(ctx, {}); }

TEST_F(SsgiFrame, AnEmissiveWallBehindTheCameraReddensTheFloorThroughTheDistanceField) {
    Renderer& r = *r_;
    r.ssgi_enabled = true;
    light_ = demo::demo_gi_sun_behind_the_wall;
    demo::demo_scene_build_gi(*scene_, true);
    camera_ = {.target = {0.0f, 0.0f, 0.0f}, .yaw = 0.0f, .pitch = 0.35f, .distance = 5.0f};
    const uint32_t w = r.targets.ssgi[0].texture.width(), h = r.targets.ssgi[0].texture.height();
    // The screen alone never sees the wall: no red comes back.
    frame_pass_install("ssgi", ssgi_screen_only);
    ::testing::internal::CaptureStderr();
    frames(24);
    const std::string screen_said = ::testing::internal::GetCapturedStderr();
    frame_pass_restore("ssgi");
    EXPECT_EQ(count_of(screen_said, "alder: ssgi trace backend = hiz-screen\n"), 1u) << screen_said;
    const auto screen =
        lower_half_red_green(rgba16f(r.targets.ssgi[0].texture), rgba16f(r.targets.ssgi[1].texture), w, h);
    EXPECT_LT(screen[0], 1.5 * screen[1] + 1e-4) << "what the screen gives back is not red";

    // The distance field sees it once installed, through the wall's card.
    ::testing::internal::CaptureStderr();
    frames(24);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(said, "alder: ssgi trace backend = sdf-clipmap\n"), 1u) << said;
    ASSERT_TRUE(r.gi && r.gi->cards);
    EXPECT_TRUE(scene_->gi_capture_requests.empty());
    const auto traced =
        lower_half_red_green(rgba16f(r.targets.ssgi[0].texture), rgba16f(r.targets.ssgi[1].texture), w, h);
    EXPECT_GT(traced[0], 4.0 * screen[0] + 0.02) << "the wall's light reaches the floor";

    // The same view before a white wall: rays that miss read the same radiance cache, so the red
    // wall's floor is redder only by the wall's light.
    renew();
    r_->ssgi_enabled = true;
    demo::demo_scene_build_gi(*scene_, false);
    frame_pass_install("ssgi", ssgi_screen_only);
    frames(24);
    frame_pass_restore("ssgi");
    frames(24);
    const auto white =
        lower_half_red_green(rgba16f(r_->targets.ssgi[0].texture), rgba16f(r_->targets.ssgi[1].texture), w, h);
    EXPECT_GE(traced[0] / traced[1], 1.15 * white[0] / white[1]) << "the floor is redder";
    EXPECT_GT(white[1] - traced[1], 0.02) << "the white wall's green is missing";
    EXPECT_NEAR(traced[0], white[0], 0.1 * white[0]) << "its red is the same";
}

// Over an open floor every ray misses and reads the radiance cache: with the sun off, the sky's
// colour at sky x up^2 (up = dir.y / 2 + 1/2, so 1/4 to 1 over the floor's hemisphere).
TEST_F(SsgiFrame, RaysThatMissReadTheRadianceCache) {
    Renderer& r = *r_;
    r.ssgi_enabled = true;
    light_ = [](Renderer& rr) { rr.lighting.set_vec4(lighting_offset::light_dir, 0.3f, 0.8f, 0.5f, 0.0f); };
    r.sky_color = {0.2f, 0.5f, 1.0f};
    r.sky_intensity = 1.0f;
    std::vector<Vertex3D> v;
    std::vector<uint32_t> i;
    demo::demo_plane(30.0f, 1.0f, v, i);
    add_node(std::move(v), std::move(i), {0.0f, 0.0f, 0.0f}, NodeMaterialInputs{});
    ::testing::internal::CaptureStderr();
    frames(8);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(said, "alder: ssgi trace backend = sdf-clipmap\n"), 1u) << said;
    ASSERT_TRUE(r.gi && r.gi->wsrc);
    for (const WsrcCascade& c : r.gi->wsrc->cascades) EXPECT_TRUE(c.baked);
    const std::vector<float> rays = probe_rays();
    size_t lit = 0;
    for (size_t k = 0; k < rays.size(); k += 4) {
        const float red = rays[k], green = rays[k + 1], blue = rays[k + 2], t = rays[k + 3];
        ASSERT_EQ(t, 0.0f) << "nothing to hit";
        if (blue == 0.0f) continue;  // a probe on the sky, not traced
        ++lit;
        ASSERT_NEAR(red / blue, 0.2f, 0.01f) << k;
        ASSERT_NEAR(green / blue, 0.5f, 0.01f) << k;
        ASSERT_GE(blue, 0.1f) << k;
        ASSERT_LE(blue, 1.01f) << k;
    }
    EXPECT_GT(lit, rays.size() / 4 / 4) << "the floor's probes are a good part of the view";
}

// The field places a thin wall only to within a fraction of a voxel: a floor ray that hits the foot
// of a 0.2-unit wall may land a few centimetres outside the wall's box, and must still read the
// wall's card rather than the grey stand-in. Floor and wall are black, the wall glows red and the
// sky is blue: a hit lit blue is the stand-in.
TEST_F(SsgiFrame, RaysThatHitTheFootOfAThinWallReadItsCard) {
    Renderer& r = *r_;
    r.ssgi_enabled = true;
    light_ = [](Renderer& l) { l.lighting.set_vec4(lighting_offset::light_dir, -0.4f, 0.75f, -0.53f, 0.0f); };
    r.sky_color = {0.0f, 0.0f, 1.0f};
    r.sky_intensity = 1.0f;
    std::vector<Vertex3D> v;
    std::vector<uint32_t> i;
    demo::demo_plane(12.0f, 1.0f, v, i);
    NodeMaterialInputs black;
    black.base_color[0] = black.base_color[1] = black.base_color[2] = 0.0f;
    add_node(std::move(v), std::move(i), {0.0f, 0.0f, 0.0f}, black);
    demo::demo_box({8.0f, 2.5f, 0.1f}, v, i);
    NodeMaterialInputs glow = black;
    glow.emissive[0] = 1.0f;
    add_node(std::move(v), std::move(i), {0.0f, 2.5f, 6.8f}, glow);
    camera_ = {.target = {0.0f, 0.0f, 0.0f}, .yaw = 0.0f, .pitch = 0.35f, .distance = 5.0f};
    frames(24);
    ASSERT_TRUE(r.gi && r.gi->cards);
    ASSERT_TRUE(scene_->gi_capture_requests.empty());
    size_t red = 0, stand_in = 0;
    for (int f = 0; f < 8; ++f) {
        frames(1);
        const std::vector<float> rays = probe_rays();
        for (size_t k = 0; k < rays.size(); k += 4) {
            if (rays[k + 3] <= 0.0f) continue;  // a miss reads the cache's sky
            red += rays[k] > 0.01f && rays[k + 2] == 0.0f;
            stand_in += rays[k + 2] > 0.0f;
        }
    }
    EXPECT_GT(red, 100u) << "the wall lights the floor's rays";
    EXPECT_EQ(stand_in, 0u) << "of " << red << " red hits";
}

// The transparent-GI decision: transmissive carded nodes, SSGI and physical transmission, and no
// off-word in the switch (read at every call).
TEST(TransparentGi, TheFrameDecision) {
    const struct {
        uint32_t count;
        bool ssgi, transmission;
        const char* env;
        bool on;
    } cases[] = {
        {1, true, true, nullptr, true},  {3, true, true, "", true},       {1, true, true, "yes", true},
        {1, true, true, " OFF ", false}, {1, true, true, "0", false},     {1, true, true, "false", false},
        {1, true, true, "disabled", false}, {0, true, true, nullptr, false}, {1, false, true, nullptr, false},
        {1, true, false, nullptr, false},
    };
    for (const auto& c : cases) {
        shader_test::EnvGuard env("ALDER_TRANSPARENT_GI", c.env ? std::optional<std::string>(c.env) : std::nullopt);
        EXPECT_EQ(transparent_gi_selected(c.count, c.ssgi, c.transmission), c.on)
            << c.count << " " << c.ssgi << " " << c.transmission << " '" << (c.env ? c.env : "unset") << "'";
    }
}

TEST_F(SsgiFrame, AGreenPaneBeforeAWhiteWallTintsTheBounceGreen) {
    green_pane_tints_the_bounce();
    EXPECT_TRUE(ssgi().trace_sdf_transparent);
    EXPECT_FALSE(ssgi().trace_hw_transparent);
}

// With hardware GI the probes trace the acceleration structure; the wall (black albedo) can only
// light the floor through its emissive card.
class SsgiFrameHw : public SsgiFrame {
protected:
    void SetUp() override {
        setenv("ALDER_HW_GI", "1", 1);
        SsgiFrame::SetUp();
        unsetenv("ALDER_HW_GI");
        if (!r_->hardware_ray_query) GTEST_SKIP() << "the device has no ray queries";
    }
    // SSGI on over the GI view: the red emissive wall behind the camera, in the view's light.
    demo::GiLayout red_wall_behind_the_camera() {
        r_->ssgi_enabled = true;
        light_ = demo::demo_gi_sun_behind_the_wall;
        const demo::GiLayout layout = demo::demo_scene_build_gi(*scene_, true);
        camera_ = {.target = {0.0f, 0.0f, 0.0f}, .yaw = 0.0f, .pitch = 0.35f, .distance = 5.0f};
        return layout;
    }
    double scene_wall_ = 0.0;
    // Paints a card slot of the emissive atlas green.
    void paint_emissive_green(uint32_t slot) {
        std::vector<uint8_t> texels(64 * 64 * 4);
        for (size_t k = 0; k < texels.size(); k += 4) {
            texels[k + 1] = 255;
            texels[k + 3] = 128;
        }
        r_->queue.write_texture(
            {.texture = r_->gi->cards->emissive_atlas, .origin = {slot % 64 * 64, slot / 64 * 64, 0}}, texels.data(),
            texels.size(), {.bytes_per_row = 64 * 4, .rows_per_image = 64}, {64, 64, 1});
    }
};

TEST_F(SsgiFrameHw, AnEmissiveWallBehindTheCameraReddensTheFloorThroughRayQueries) {
    Renderer& r = *r_;
    ASSERT_TRUE(r.hw_gi);
    ASSERT_TRUE(ssgi().trace_hw_pipeline) << "made at construction on a ray-query device";
    EXPECT_EQ(r.targets.probe_header.size(), probe_header_bytes(r.probe_grid_size, true)) << "room for the world cache";
    red_wall_behind_the_camera();
    const uint32_t w = r.targets.ssgi[0].texture.width(), h = r.targets.ssgi[0].texture.height();
    frame_pass_install("ssgi", ssgi_screen_only);
    frames(24);
    frame_pass_restore("ssgi");
    const auto screen =
        lower_half_red_green(rgba16f(r.targets.ssgi[0].texture), rgba16f(r.targets.ssgi[1].texture), w, h);

    ::testing::internal::CaptureStderr();
    frames(24);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(said, "alder: ssgi trace backend = hw-ray-query\n"), 1u) << said;
    EXPECT_EQ(count_of(said, "alder: ssgi trace backend = sdf-clipmap\n"), 0u) << said;
    ASSERT_TRUE(ssgi().trace_hw_bgs[0] || ssgi().trace_hw_bgs[1]);
    const auto traced =
        lower_half_red_green(rgba16f(r.targets.ssgi[0].texture), rgba16f(r.targets.ssgi[1].texture), w, h);
    EXPECT_GT(traced[0], 0.02) << "the wall's light reaches the floor";
    EXPECT_GT(traced[0], 10.0 * traced[1]) << "and it is red";
    EXPECT_GT(traced[0], 4.0 * screen[0]);

    // The rays' source identity over the eight ray layers: hits name an instance (index + 1),
    // misses 0.
    const std::vector<float> rays = probe_rays();
    const uint32_t count = r.path_tracer->instance_count;
    size_t hits = 0;
    for (size_t k = 3; k < rays.size(); k += 4) {
        ASSERT_GE(rays[k], 0.0f);
        ASSERT_LE(rays[k], float(count));
        ASSERT_EQ(rays[k], std::floor(rays[k]));
        hits += rays[k] > 0.0f;
    }
    EXPECT_GT(hits, 0u);
}

// The card a ray reads is the one looking back at it: the floor's rays run +Z into the wall, so
// its -Z card (face 5) lights the floor and its far +Z card (face 4) does not.
TEST_F(SsgiFrameHw, TheFloorReadsTheWallCardFacingItsRays) {
    Renderer& r = *r_;
    const demo::GiLayout layout = red_wall_behind_the_camera();
    const uint32_t w = r.targets.ssgi[0].texture.width(), h = r.targets.ssgi[0].texture.height();
    frames(24);
    ASSERT_TRUE(r.gi && r.gi->cards);
    const std::optional<uint32_t> wall = scene_handle_resolve(*scene_, layout.wall);
    ASSERT_TRUE(wall && scene_->nodes[*wall].gi_card_captured);
    const uint32_t first = scene_->nodes[*wall].gi_slot;
    // Paint one of the wall's emissive cards green; the cards are relit from it.
    const auto paint_green = [&](uint32_t face) {
        paint_emissive_green(first + face);
        r.sky_intensity += 0.001f;
    };
    const struct {
        uint32_t face;
        bool green;
    } cases[] = {{4, false}, {5, true}};
    for (const auto& c : cases) {
        paint_green(c.face);
        frames(24);
        const auto rg =
            lower_half_red_green(rgba16f(r.targets.ssgi[0].texture), rgba16f(r.targets.ssgi[1].texture), w, h);
        if (c.green) {
            EXPECT_GT(rg[1], 5.0 * rg[0]) << "face " << c.face;
            EXPECT_GT(rg[1], 0.02);
        } else {
            EXPECT_GT(rg[0], 10.0 * rg[1]) << "face " << c.face;
            EXPECT_GT(rg[0], 0.02);
        }
    }
}

// Through ray queries: the pane is the first hit, the wall the opaque one behind it.
TEST_F(SsgiFrameHw, AGreenPaneBeforeAWhiteWallTintsTheBounceGreen) {
    ::testing::internal::CaptureStderr();
    green_pane_tints_the_bounce();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(said, "alder: ssgi trace backend = hw-ray-query\n"), 1u) << said;
    EXPECT_TRUE(ssgi().trace_hw_transparent);
    ASSERT_TRUE(r_->gi && r_->gi->wsrc && r_->gi->wsrc->hw_pipeline);
    EXPECT_TRUE(r_->gi->wsrc->hw_transparent_pipeline) << "the ray-traced radiance-cache bake's variant too";
}

// The ray-traced radiance cache sees the white wall through the green pane once transparent GI is
// on: a probe before the pane gets green light from the wall's direction, not the pane's dark face.
TEST_F(SsgiFrameHw, TheRadianceCacheSeesTheWallThroughAGreenPane) {
    green_pane_tints_the_bounce();
    ASSERT_TRUE(r_->transparent_gi);
    const WsrcCache& cache = *r_->gi->wsrc;
    for (const WsrcCascade& c : cache.cascades) ASSERT_TRUE(c.baked);
    // Probe (8, 8, 10) of cascade 0 at z 4.69; its texels that look along +Z meet the pane
    // (z 5.85 to 5.95) and then the wall (z 6.7).
    const std::vector<float> tile = wsrc_test::atlas_tile(r_->device, r_->queue, cache.atlas, 0, 8, 8, 10);
    size_t through = 0;
    for (uint32_t oy = 0; oy < 8; ++oy)
        for (uint32_t ox = 0; ox < 8; ++ox) {
            const std::array<double, 3> d = wsrc_test::oct_direction(ox, oy);
            if (d[2] < 0.9) continue;
            const size_t at = (size_t(oy + 1) * kWsrcTileTexels + ox + 1) * 4;
            EXPECT_GT(tile[at + 1], 0.2f) << "octel " << ox << "," << oy;
            EXPECT_LT(tile[at], 0.5f * tile[at + 1]) << "octel " << ox << "," << oy;
            ++through;
        }
    EXPECT_GE(through, 4u);
}

// Once the trace has faded to the ray-traced card lighting, frames may write the world cache: the
// still floor's rings settle within 16 further frames and are published, closed (even sequence).
TEST_F(SsgiFrameHw, SettledRingsFillTheWorldCacheOnceTheCardsAreLit) {
    Renderer& r = *r_;
    red_wall_behind_the_camera();
    const uint64_t grid = uint64_t(r.probe_grid_size.width) * r.probe_grid_size.height;
    const uint64_t tail = (grid * kProbeHeaderBytes + 255) / 256 * 256;
    const auto published = [&] {
        const std::vector<uint8_t> raw = shader_test::read_buffer(r.device, r.queue, r.targets.probe_header);
        size_t closed = 0;
        for (uint64_t at = tail; at + 64 <= raw.size(); at += 64) {
            uint32_t key, sequence;
            std::memcpy(&key, raw.data() + at, 4);
            std::memcpy(&sequence, raw.data() + at + 4, 4);
            EXPECT_TRUE(key != 0 || sequence == 0) << "an unclaimed slot holds nothing";
            closed += key != 0 && sequence != 0 && sequence % 2 == 0;
        }
        return closed;
    };
    frames(40);
    EXPECT_LT(ssgi().fade, 0.999f);
    EXPECT_EQ(published(), 0u) << "no frame may write before the fade is full";
    frames(30);
    ASSERT_EQ(ssgi().fade, 1.0f);
    EXPECT_GT(published(), grid / 2) << "the floor's probes are in the cache";
}

// The world cache behind the probe headers is cleared on a reset or a new seed, and kept otherwise.
TEST_F(SsgiFrameHw, TheWorldCacheIsClearedOnAResetOrANewSeedOnly) {
    Renderer& r = *r_;
    red_wall_behind_the_camera();
    frames(3);
    const uint64_t grid = uint64_t(r.probe_grid_size.width) * r.probe_grid_size.height;
    const uint64_t tail = (grid * kProbeHeaderBytes + 255) / 256 * 256;
    const gpu::Buffer& probes = r.targets.probe_header;
    const std::vector<uint8_t> marks(probes.size() - tail, 0xAB);
    const auto cache_marked = [&] {
        const std::vector<uint8_t> raw = shader_test::read_buffer(r.device, r.queue, probes);
        return std::all_of(raw.begin() + std::ptrdiff_t(tail), raw.end(), [](uint8_t b) { return b == 0xAB; });
    };
    const auto cache_zero = [&] {
        const std::vector<uint8_t> raw = shader_test::read_buffer(r.device, r.queue, probes);
        return std::all_of(raw.begin() + std::ptrdiff_t(tail), raw.end(), [](uint8_t b) { return b == 0; });
    };
    r.queue.write_buffer(probes, tail, marks.data(), marks.size());
    frames(1);
    EXPECT_TRUE(cache_marked()) << "a still frame keeps the cache";
    r.ssgi_reset_request = true;
    frames(1);
    EXPECT_TRUE(cache_zero()) << "a reset clears it";
    r.queue.write_buffer(probes, tail, marks.data(), marks.size());
    screen_space_state(r).settings.ssgi.max_distance = 5.0f;
    frames(1);
    EXPECT_TRUE(cache_zero()) << "a new seed clears it";
}

// A single-sided sheet between the floor and the wall, its front turned away from the floor's rays,
// is stepped over; made double-sided it blocks the wall.
TEST_F(SsgiFrameHw, RaysPassTheBackOfASingleSidedSheet) {
    Renderer& r = *r_;
    red_wall_behind_the_camera();
    std::vector<Vertex3D> v;
    std::vector<uint32_t> i;
    demo::demo_plane(6.0f, 1.0f, v, i);
    // The plane's +Y normal turned to +Z, standing between the camera (z 4.7) and the wall.
    Mat4f t = mat4_identity();
    t[5] = 0.0f;
    t[6] = 1.0f;
    t[9] = -1.0f;
    t[10] = 0.0f;
    t[14] = 5.8f;
    NodeMaterialInputs sheet;
    const double node = scene_insert_node(*scene_, t);
    scene_set_geometry(*scene_, node, std::move(v), std::move(i));
    scene_set_material(*scene_, node, sheet);
    const uint32_t w = r.targets.ssgi[0].texture.width(), h = r.targets.ssgi[0].texture.height();
    frames(24);
    const auto passed =
        lower_half_red_green(rgba16f(r.targets.ssgi[0].texture), rgba16f(r.targets.ssgi[1].texture), w, h);
    EXPECT_GT(passed[0], 0.02) << "the wall's light passes the sheet's back";
    EXPECT_GT(passed[0], 10.0 * passed[1]);
    sheet.double_sided = 1;
    scene_set_material(*scene_, node, sheet);
    frames(24);
    const auto blocked =
        lower_half_red_green(rgba16f(r.targets.ssgi[0].texture), rgba16f(r.targets.ssgi[1].texture), w, h);
    EXPECT_LT(blocked[0], 0.25 * passed[0]) << "a double-sided sheet blocks it";
}

// Once the cards are lit with ray-traced visibility the trace fades to their lit radiance: a change
// of the emissive card alone shows only when the cards are relit.
TEST_F(SsgiFrameHw, AtFullFadeTheTraceReadsTheLitCards) {
    Renderer& r = *r_;
    const demo::GiLayout layout = red_wall_behind_the_camera();
    const uint32_t w = r.targets.ssgi[0].texture.width(), h = r.targets.ssgi[0].texture.height();
    frames(60);
    ASSERT_TRUE(r.gi && r.gi->cards);
    EXPECT_TRUE(r.gi->cards->cards_hw_lit);
    EXPECT_EQ(ssgi().fade, 1.0f);
    const std::optional<uint32_t> wall = scene_handle_resolve(*scene_, layout.wall);
    ASSERT_TRUE(wall);
    paint_emissive_green(scene_->nodes[*wall].gi_slot + 5);
    frames(24);
    auto rg = lower_half_red_green(rgba16f(r.targets.ssgi[0].texture), rgba16f(r.targets.ssgi[1].texture), w, h);
    EXPECT_GT(rg[0], 10.0 * rg[1]) << "the lit cards are still red";
    EXPECT_GT(rg[0], 0.02);
    r.sky_intensity += 0.001f;
    frames(24);
    rg = lower_half_red_green(rgba16f(r.targets.ssgi[0].texture), rgba16f(r.targets.ssgi[1].texture), w, h);
    EXPECT_GT(rg[1], 5.0 * rg[0]) << "relit from the green card";
}

// The ray-traced radiance cache over the GI view, against a CPU ray cast of its floor (albedo 0.7 on
// its +Y card) and red emissive wall (black albedo): a probe before the wall sees the wall, the
// floor and the sky; one behind it is in the wall's shadow.
struct WsrcReference {
    std::array<double, 3> sun_dir{}, sun{}, sky{};
    std::array<double, 3> wall_minus_z{1.0, 0.0, 0.0}, wall_plus_z{1.0, 0.0, 0.0};  // the cards' emission
    // The GI view: the floor y = 0 within 12 of the origin; the wall x in +-8, y 0..5, z 6.7..6.9.
    // Whether the sun ray from `o` meets the floor or the wall; nothing when it runs within 0.05
    // of an edge.
    std::optional<bool> sun_blocked(const std::array<double, 3>& o) const {
        const std::array<double, 3>& d = sun_dir;
        const double lo[3] = {-8.0, 0.0, 6.7}, hi[3] = {8.0, 5.0, 6.9};
        double t_in = 0.0, t_out = 1e30;
        for (int a = 0; a < 3; ++a) {
            const double t0 = (lo[a] - o[a]) / d[a], t1 = (hi[a] - o[a]) / d[a];
            t_in = std::max(t_in, std::min(t0, t1));
            t_out = std::min(t_out, std::max(t0, t1));
        }
        if (std::fabs(t_in - t_out) < 0.05) return std::nullopt;
        if (t_in < t_out) return true;
        const double t = -o[1] / d[1];
        if (t <= 0.0) return false;
        const double x = std::fabs(o[0] + d[0] * t), z = std::fabs(o[2] + d[2] * t);
        if (std::fabs(x - 12.0) < 0.05 || std::fabs(z - 12.0) < 0.05) return std::nullopt;
        return x < 12.0 && z < 12.0;
    }
    // Returns the radiance along `dir`, or nothing when the ray runs within 0.05 of an edge.
    std::optional<std::array<double, 3>> along(const std::array<double, 3>& o, const std::array<double, 3>& d,
                                               double visibility, double reach) const {
        double t_wall = std::numeric_limits<double>::infinity(), t_in = -1e30, t_out = 1e30;
        const double lo[3] = {-8.0, 0.0, 6.7}, hi[3] = {8.0, 5.0, 6.9};
        for (int a = 0; a < 3; ++a) {
            if (std::fabs(d[a]) < 1e-12) {
                if (o[a] < lo[a] || o[a] > hi[a]) t_in = 1e30;
                continue;
            }
            const double t0 = (lo[a] - o[a]) / d[a], t1 = (hi[a] - o[a]) / d[a];
            t_in = std::max(t_in, std::min(t0, t1));
            t_out = std::min(t_out, std::max(t0, t1));
        }
        if (t_in <= t_out && t_in > 0.0) t_wall = t_in;
        const double t_floor = d[1] < 0.0 ? -o[1] / d[1] : std::numeric_limits<double>::infinity();
        const auto near_edge = [&](double t) {
            const double p[3] = {o[0] + d[0] * t, o[1] + d[1] * t, o[2] + d[2] * t};
            int inside = 0;
            for (int a = 0; a < 3; ++a) inside += p[a] > lo[a] + 0.05 && p[a] < hi[a] - 0.05;
            return (t == t_wall && inside < 2) || std::fabs(std::fabs(p[0]) - 12.0) < 0.05 ||
                   std::fabs(std::fabs(p[2]) - 12.0) < 0.05 || std::fabs(t - reach) < 0.05;
        };
        const double t = std::min(t_wall, t_floor);
        std::array<double, 3> out{};
        if (t <= reach && near_edge(t)) return std::nullopt;
        // The card looking back at the ray: -Z for rays travelling +Z, +Z for -Z, else a red one.
        if (t <= reach && t == t_wall) {
            const double side = std::max(std::fabs(d[0]), std::fabs(d[1]));
            if (std::fabs(std::fabs(d[2]) - side) < 0.02) return std::nullopt;
            if (std::fabs(d[2]) < side) return wall_minus_z;
            return d[2] > 0.0 ? wall_minus_z : wall_plus_z;
        }
        const double hx = o[0] + d[0] * t_floor, hz = o[2] + d[2] * t_floor;
        if (t <= reach && std::fabs(hx) < 12.0 && std::fabs(hz) < 12.0) {
            // The ray reads the card of its dominant axis: only the +Y card holds the floor, the
            // side cards of a flat plane hold nothing.
            const double side = std::max(std::fabs(d[0]), std::fabs(d[2]));
            if (std::fabs(std::fabs(d[1]) - side) < 0.02) return std::nullopt;
            if (std::fabs(d[1]) < side) return out;
            const double albedo = 0.7011;  // 0.7 through the card's 8-bit sRGB
            for (size_t k = 0; k < 3; ++k)
                out[k] = albedo * (sun[k] * std::max(sun_dir[1], 0.0) * visibility / 3.14159265 + sky[k]);
            return out;
        }
        const double cos_sun = std::max(d[0] * sun_dir[0] + d[1] * sun_dir[1] + d[2] * sun_dir[2], 0.0);
        const double up = std::clamp(d[1] * 0.5 + 0.5, 0.0, 1.0);
        for (size_t k = 0; k < 3; ++k) out[k] = sun[k] * cos_sun * visibility + sky[k] * up * up;
        return out;
    }
};

TEST_F(SsgiFrameHw, TheRadianceCacheIsBakedWithRayQueries) {
    Renderer& r = *r_;
    ASSERT_TRUE(r.gi && r.gi->wsrc && r.gi->wsrc->hw_pipeline) << "made at construction on a ray-query device";
    scene_wall_ = red_wall_behind_the_camera().wall;
    light_ = demo::demo_gi_evening_sun;
    r.shadows_enabled = true;
    r.sky_intensity = 0.5f;
    time_passes();
    frames(12);
    EXPECT_EQ(recorded("wsrc_bake_pass"), 0u) << "no analytic bake with the acceleration structure there";
    EXPECT_EQ(recorded("wsrc_bake_hw_pass"), 3u) << "one cascade a frame once the cards are captured";
    for (const WsrcCascade& c : r.gi->wsrc->cascades) EXPECT_TRUE(c.baked);
    ASSERT_EQ(r.gi->wsrc->cascades[0].centre, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
    ASSERT_TRUE(r.shadows && r.shadows->directional_shadows_enabled);

    WsrcReference ref;
    const LightingBlock& l = r.lighting;
    const double sd[3] = {l.f32(lighting_offset::light_dir), l.f32(lighting_offset::light_dir + 4),
                          l.f32(lighting_offset::light_dir + 8)};
    const double len = std::sqrt(sd[0] * sd[0] + sd[1] * sd[1] + sd[2] * sd[2]);
    const double intensity = l.f32(lighting_offset::light_dir + 12);
    for (size_t k = 0; k < 3; ++k) {
        ref.sun_dir[k] = sd[k] / len;
        ref.sun[k] = l.f32(lighting_offset::light_color + 4 * k) * intensity;
        ref.sky[k] = r.sky_color[k] * 0.5;
    }
    // Probes (8, 8, 10) at z 4.69, 2 m before the wall, and (8, 8, 12) at z 8.44 behind it; the
    // counts of texels that match the wall's -Z card, its +Z card and the floor.
    const auto compare = [&](const WsrcReference& want_of) {
        std::array<size_t, 3> seen{};
        const struct {
            uint32_t pz;
            double visibility;
        } probes[] = {{10, 1.0}, {12, 0.0}};
        for (const auto& p : probes) {
            const std::vector<float> atlas = wsrc_test::atlas_tile(r.device, r.queue, r.gi->wsrc->atlas, 0, 8, 8, p.pz);
            const std::array<double, 3> at = {-15.0 + 8.5 * 1.875, -15.0 + 8.5 * 1.875, -15.0 + (p.pz + 0.5) * 1.875};
            for (uint32_t oy = 0; oy < 8; ++oy)
                for (uint32_t ox = 0; ox < 8; ++ox) {
                    const std::array<double, 3> dir = wsrc_test::oct_direction(ox, oy);
                    const auto want = want_of.along(at, dir, p.visibility, 15.0);
                    if (!want) continue;
                    const size_t texel = (size_t(oy + 1) * kWsrcTileTexels + ox + 1) * 4;
                    for (size_t k = 0; k < 3; ++k)
                        EXPECT_NEAR(atlas[texel + k], (*want)[k], 4e-3 * std::max(1.0, (*want)[k]))
                            << "probe z " << p.pz << " octel " << ox << "," << oy << " channel " << k;
                    EXPECT_EQ(atlas[texel + 3], float(p.visibility)) << "probe z " << p.pz;
                    seen[0] += *want == want_of.wall_minus_z;
                    seen[1] += *want == want_of.wall_plus_z && dir[2] < 0.0;
                    seen[2] += dir[1] < 0.0 && (*want)[1] > 0.0 && (*want)[0] < 0.9;
                }
            // Every border texel repeats its wrapped interior texel, corners folding twice.
            for (uint32_t by = 0; by < kWsrcTileTexels; ++by)
                for (uint32_t bx = 0; bx < kWsrcTileTexels; ++bx) {
                    const bool edge_x = bx == 0 || bx == 9, edge_y = by == 0 || by == 9;
                    if (!edge_x && !edge_y) continue;
                    uint32_t ix = std::clamp(bx, 1u, 8u), iy = std::clamp(by, 1u, 8u);
                    if (edge_x && edge_y) {
                        ix = bx == 0 ? 8 : 1;
                        iy = by == 0 ? 8 : 1;
                    } else if (edge_y) {
                        ix = 9 - bx;
                    } else {
                        iy = 9 - by;
                    }
                    for (size_t k = 0; k < 4; ++k)
                        EXPECT_EQ(atlas[(size_t(by) * kWsrcTileTexels + bx) * 4 + k],
                                  atlas[(size_t(iy) * kWsrcTileTexels + ix) * 4 + k])
                            << "probe z " << p.pz << " border " << bx << "," << by;
                }
        }
        return seen;
    };
    const auto first = compare(ref);
    EXPECT_GT(first[0], 4u) << "the wall";
    EXPECT_GT(first[2], 8u) << "the floor";
    // Every probe's sun visibility, in its alpha.
    const std::vector<float> cascade = wsrc_test::atlas_cascade(r.device, r.queue, r.gi->wsrc->atlas, 0);
    std::array<size_t, 2> lit_shadowed{};
    for (uint32_t pz = 0; pz < kWsrcGridRes; ++pz)
        for (uint32_t py = 0; py < kWsrcGridRes; ++py)
            for (uint32_t px = 0; px < kWsrcGridRes; ++px) {
                const auto blocked = ref.sun_blocked(
                    {-15.0 + (px + 0.5) * 1.875, -15.0 + (py + 0.5) * 1.875, -15.0 + (pz + 0.5) * 1.875});
                if (!blocked) continue;
                const size_t texel = ((size_t(pz) * kWsrcAtlasWidth + 10 * py + 1) * kWsrcAtlasWidth + 10 * px + 1) * 4;
                EXPECT_EQ(cascade[texel + 3], *blocked ? 0.0f : 1.0f) << "probe " << px << "," << py << "," << pz;
                ++lit_shadowed[*blocked];
            }
    EXPECT_GT(lit_shadowed[0], 1000u) << "probes in the sun";
    EXPECT_GT(lit_shadowed[1], 500u) << "probes under the floor or behind the wall";
    // The wall's far (+Z) card painted green: only the probe behind the wall, whose rays travel
    // -Z into it, reads it.
    const std::optional<uint32_t> wall = scene_handle_resolve(*scene_, scene_wall_);
    ASSERT_TRUE(wall && scene_->nodes[*wall].gi_card_captured);
    paint_emissive_green(scene_->nodes[*wall].gi_slot + 4);
    wsrc_clear_baked(r.gi->wsrc->cascades);
    frames(3);
    ref.wall_plus_z = {0.0, 1.0, 0.0};
    const auto painted = compare(ref);
    EXPECT_GT(painted[0], 4u);
    EXPECT_GT(painted[1], 4u) << "the painted card";
    EXPECT_EQ(recorded("wsrc_bake_hw_pass"), 6u);
}

// A drained capture queue rebuilds the ray-traced cache (it reads the cards), not the analytic
// one; with hardware GI off the analytic bake takes over silently.
TEST_F(SsgiFrameHw, ADrainedCaptureQueueRebuildsOnlyTheRayTracedCache) {
    Renderer& r = *r_;
    const demo::GiLayout layout = red_wall_behind_the_camera();
    time_passes();
    frames(12);
    ASSERT_EQ(recorded("wsrc_bake_hw_pass"), 3u);
    const uint64_t captures = recorded("card_capture_pass");
    scene_->gi_capture_requests.push_back(layout.wall);
    frames(4);
    EXPECT_EQ(recorded("card_capture_pass"), captures + 1);
    EXPECT_EQ(recorded("wsrc_bake_hw_pass"), 6u) << "rebuilt from the new cards";

    r.hw_gi = false;
    ::testing::internal::CaptureStderr();
    scene_->gi_capture_requests.push_back(layout.wall);
    frames(4);
    EXPECT_EQ(recorded("card_capture_pass"), captures + 2);
    EXPECT_EQ(recorded("wsrc_bake_pass"), 0u) << "the analytic cache does not read the cards";
    r.sky_intensity += 1.0f;
    frames(3);
    EXPECT_EQ(recorded("wsrc_bake_pass"), 3u) << "but follows the sky";
    EXPECT_EQ(recorded("wsrc_bake_hw_pass"), 6u);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("wsrc"), std::string::npos) << said;
}

// On the ray-traced path with transparent GI active the bake dispatches the renderer's transparent
// specialisation, and stops when it is missing.
TEST_F(SsgiFrameHw, TransparentGiBakesWithItsSpecialisation) {
    Renderer& r = *r_;
    red_wall_behind_the_camera();
    frames(12);
    ASSERT_TRUE(r.gi && r.gi->wsrc && r.path_tracer && r.path_tracer->tlas);
    WsrcCache& cache = *r.gi->wsrc;
    WsrcBakeInputs in;
    in.camera = r.camera_position;
    in.hardware_gi = true;
    in.transparent_gi = true;
    const WsrcShadows shadows{.views = r.shadows->cascade_views, .sampler = r.shadows->sampler};
    const WsrcHwScene hw{.tlas = &r.path_tracer->tlas,
                         .instances = &r.path_tracer->instance_buffer,
                         .card_albedo = &r.gi->cards->albedo_view,
                         .card_emissive = &r.gi->cards->emissive_view,
                         .card_sampler = &r.gi->cards->atlas_sampler};
    ASSERT_TRUE(wsrc_bake_uses_hw(cache, in, hw));
    // Any prerequisite missing: the analytic bake.
    const gpu::Tlas no_tlas;
    const gpu::Buffer no_buffer;
    const std::function<void(WsrcBakeInputs&, WsrcHwScene&)> missing[] = {
        [](WsrcBakeInputs& i, WsrcHwScene&) { i.hardware_gi = false; },
        [](WsrcBakeInputs&, WsrcHwScene& h) { h.tlas = nullptr; },
        [&](WsrcBakeInputs&, WsrcHwScene& h) { h.tlas = &no_tlas; },
        [](WsrcBakeInputs&, WsrcHwScene& h) { h.instances = nullptr; },
        [&](WsrcBakeInputs&, WsrcHwScene& h) { h.instances = &no_buffer; },
        [](WsrcBakeInputs&, WsrcHwScene& h) { h.card_albedo = nullptr; },
        [](WsrcBakeInputs&, WsrcHwScene& h) { h.card_emissive = nullptr; },
        [](WsrcBakeInputs&, WsrcHwScene& h) { h.card_sampler = nullptr; },
    };
    for (size_t k = 0; k < std::size(missing); ++k) {
        WsrcBakeInputs i = in;
        WsrcHwScene h = hw;
        missing[k](i, h);
        EXPECT_FALSE(wsrc_bake_uses_hw(cache, i, h)) << "case " << k;
    }
    const auto bake = [&] {
        gpu::CommandEncoder enc = r.device.create_command_encoder({.label = "wsrc transparent bake"});
        const std::optional<uint32_t> baked = wsrc_bake_record(cache, r.queue, enc, in, shadows, nullptr, hw);
        r.queue.submit(enc.finish());
        r.device.poll(gpu::PollType::Wait);
        return baked;
    };
    wsrc_clear_baked(cache.cascades);
    cache.hw_transparent_pipeline = {};
    EXPECT_DEATH(bake(), "active transparent GI has a lazy HW WSRC specialization");

    // A stand-in specialisation that marks every texel.
    std::string marked = cache.hw_text;
    const std::string store = "wsrc_store_octel(wg, lid.xy, vec4<f32>(radiance, visibility));";
    const size_t at = marked.find(store);
    ASSERT_NE(at, std::string::npos);
    marked.replace(at, store.size(), "wsrc_store_octel(wg, lid.xy, vec4<f32>(7.0));");
    cache.hw_transparent_pipeline = r.device.create_compute_pipeline(
        {.label = "wsrc test transparent specialisation",
         .layout = cache.hw_pl_layout,
         .module = r.device.create_shader_module({.label = "wsrc test transparent", .code = marked}),
         .entry_point = "cs_main"});
    ASSERT_EQ(bake(), std::optional<uint32_t>(0u));
    const std::vector<float> tile = wsrc_test::atlas_tile(r.device, r.queue, cache.atlas, 0, 8, 8, 8);
    for (const float f : tile) ASSERT_EQ(f, 7.0f);
    in.transparent_gi = false;
    ASSERT_EQ(bake(), std::optional<uint32_t>(1u));
    const std::vector<float> plain = wsrc_test::atlas_tile(r.device, r.queue, cache.atlas, 1, 8, 8, 8);
    EXPECT_NE(plain[3], 7.0f) << "the plain bake without transparent GI";
}

// With hardware GI on, each new geometry's distance field is baked and, keyed, written to the
// disk cache as one whole file holding the baked volume; with it off the queue waits.
TEST_F(SsgiFrameHw, NodeDistanceFieldsBakeIntoTheDiskCache) {
    Renderer& r = *r_;
    char tmpl[] = "/tmp/alder_sdf_frame_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    ::setenv("LOCALAPPDATA", tmpl, 1);
    r.ssgi_enabled = true;
    r.hw_gi = false;
    floor_and_wall({0.8f, 0.8f, 0.8f});
    frames(1);
    EXPECT_EQ(scene_->sdf_requests.size(), 2u) << "hardware GI off leaves the queue";
    r.hw_gi = true;
    frames(1);
    EXPECT_TRUE(scene_->sdf_requests.empty());
    size_t files = 0;
    for (const SceneNode& n : scene_->nodes) {
        if (!n.distance_field_key) continue;
        const std::optional<std::string> path = sdf_cache_path(*n.distance_field_key);
        ASSERT_TRUE(path.has_value());
        std::ifstream in(*path, std::ios::binary);
        const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(file.size(), 131088u) << *path;
        const auto header = sdf_cache_header();
        EXPECT_TRUE(std::equal(header.begin(), header.end(), file.begin()));
        gpu::Buffer rb = r.device.create_buffer({.label = "test node volume",
                                                 .size = kSdfReadbackBytes,
                                                 .usage = gpu::BufferUsage::CopySrc | gpu::BufferUsage::CopyDst});
        auto enc = r.device.create_command_encoder({.label = "test node volume"});
        enc.copy_texture_to_buffer({.texture = n.distance_field_texture},
                                   {.buffer = rb, .layout = {.bytes_per_row = 256, .rows_per_image = 32}}, {32, 32, 32});
        r.queue.submit(enc.finish());
        const auto payload = sdf_readback_payload(shader_test::read_buffer(r.device, r.queue, rb));
        ASSERT_TRUE(payload.has_value());
        EXPECT_TRUE(std::equal(payload->begin(), payload->end(), file.begin() + 16)) << "the file holds the volume";
        float first;
        std::memcpy(&first, payload->data(), 4);
        EXPECT_GT(first, 0.0f) << "and the volume was baked";
        ++files;
    }
    EXPECT_EQ(files, 2u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(tmpl) / "alder" / "cache" / "sdf"),
                            std::filesystem::directory_iterator{}),
              2) << "one file a node, no temporary file left";
    ::unsetenv("LOCALAPPDATA");
    std::filesystem::remove_all(tmpl);
}

TEST_F(SsgiFrame, StillFramesRecordNoCachePass) {
    Renderer& r = *r_;
    r.ssgi_enabled = true;
    time_passes();
    demo::demo_scene_build_gi(*scene_, true);
    camera_ = {.target = {0.0f, 0.0f, 0.0f}, .yaw = 0.0f, .pitch = 0.35f, .distance = 5.0f};
    frames(8);
    const uint64_t captures = recorded("card_capture_pass"), lights = recorded("card_light_pass"),
                   slices = recorded("scene_sdf_clipmap_bake_slice");
    EXPECT_EQ(captures, 1u) << "both nodes in one batch";
    EXPECT_GE(lights, 1u);
    EXPECT_EQ(slices, 4u) << "64 slices, 16 a frame";
    EXPECT_GT(recorded("probe_trace_sdf_pass"), 0u);
    EXPECT_EQ(recorded("wsrc_bake_pass"), 3u) << "one radiance-cache cascade a frame";
    frames(6);
    EXPECT_EQ(recorded("wsrc_bake_pass"), 3u) << "the cascades match the camera, sun and sky";
    EXPECT_EQ(recorded("card_capture_pass"), captures) << "nothing queued";
    EXPECT_EQ(recorded("card_light_pass"), lights) << "the digest is unchanged";
    EXPECT_EQ(recorded("scene_sdf_clipmap_bake_slice"), slices) << "the field is current";
    // A change of the sky relights the cards once.
    r.sky_intensity = 2.0f;
    frames(3);
    EXPECT_EQ(recorded("card_light_pass"), lights + 1);
    EXPECT_EQ(recorded("wsrc_bake_pass"), 6u) << "and rebakes the three cascades";
}

TEST_F(SsgiFrame, TheClipmapBakesAroundTheCameraInFourFrames) {
    Renderer& r = *r_;
    r.ssgi_enabled = true;
    floor_and_wall({1, 1, 1});
    frames(1);
    ASSERT_TRUE(r.gi);
    const SdfClipmapState& st = r.gi->clipmap_state;
    ASSERT_TRUE(st.bake) << "the first frame collects, bins, uploads and bakes the first batch";
    EXPECT_EQ(st.bake->z, 16u);
    frames(3);
    EXPECT_TRUE(st.baked_once);
    EXPECT_FALSE(st.bake);
    const std::array<float, 3> c = st.last_centre;
    EXPECT_EQ(c, sdf_snap_centre(r.camera_position));
    frames(1);
    EXPECT_FALSE(st.bake) << "a still frame starts no bake";
    EXPECT_FALSE(r.gi->clipmap.group);

    // The floor spans the whole cube at y = 0; in front of the wall (z > 0) its distance is the
    // field's, up to the band of one cell.
    constexpr uint32_t n = kSdfClipmapResolution;
    gpu::Buffer out = r.device.create_buffer({.label = "clipmap_readback",
                                              .size = uint64_t(n) * n * n * 4,
                                              .usage = gpu::BufferUsage::CopySrc | gpu::BufferUsage::CopyDst});
    gpu::CommandEncoder enc = r.device.create_command_encoder({.label = "clipmap_readback"});
    enc.copy_texture_to_buffer({.texture = r.gi->clipmap.live},
                               {.buffer = out, .layout = {.bytes_per_row = n * 4, .rows_per_image = n}}, {n, n, n});
    r.queue.submit(enc.finish());
    const std::vector<uint8_t> raw = shader_test::read_buffer(r.device, r.queue, out);
    std::vector<float> field(raw.size() / 4);
    std::memcpy(field.data(), raw.data(), raw.size());
    size_t checked = 0;
    for (uint32_t z = 0; z < n; ++z)
        for (uint32_t y = 0; y < n; ++y)
            for (uint32_t x = 0; x < n; x += 7) {
                const float wz = c[2] - 20.0f + (float(z) + 0.5f) * kSdfClipmapVoxel;
                const float wy = c[1] - 20.0f + (float(y) + 0.5f) * kSdfClipmapVoxel;
                if (wz <= 0.0f) continue;
                ++checked;
                ASSERT_NEAR(field[(size_t(z) * n + y) * n + x], std::min(2.5f, std::fabs(wy)), 1e-4f)
                    << x << " " << y << " " << z;
            }
    EXPECT_GT(checked, 10000u);
}

}  // namespace
}  // namespace alder
