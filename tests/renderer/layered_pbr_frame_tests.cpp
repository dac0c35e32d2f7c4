// Layered materials in whole frames: the binder's limit test and texture warnings on a renderer,
// and the demo's row of layered spheres read back, each sphere judged in its projected box.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/materials/layered_pbr_resources.hpp"
#include "engine/renderer/materials/layered_pbr_scene.hpp"
#include "engine/renderer/materials/layered_pbr_ssr.hpp"
#include "engine/renderer/materials/lighting.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/passes/layered_pbr_refraction.hpp"
#include "engine/renderer/passes/refraction.hpp"
#include "engine/renderer/passes/scene_pass.hpp"
#include "engine/renderer/passes/transparency_state.hpp"
#include "engine/renderer/scene/arena.hpp"
#include "engine/renderer/scene/building.hpp"
#include "engine/renderer/scene/records.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "engine/renderer/shadows/transmitted_shadows.hpp"
#include "platform/image/image.hpp"
#include "scene_demo_content.hpp"
#include "scene_demo_frame.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

// Size of the render targets and of each read-back picture. Picture::at indexes with it and
// project_sphere projects into it, so pixel positions line up with the screenshot only while both
// use these values.
constexpr uint32_t kW = 256, kH = 192;

// Owns copies of the strings, because the sink is handed string views and the tests read the
// records long after the logging call has returned.
struct Record {
    LogLevel level;
    std::string target, text;
};

// Collects the records made while it lives.
class LogCapture {
public:
    // The installed sink captures `this`, so a capture has to stay at the address where it was
    // constructed. The sink it replaces is kept for the destructor and gets none of the records in
    // the meantime.
    LogCapture() {
        previous_ = log_set_sink([this](LogLevel l, std::string_view target, std::string_view text) {
            records.push_back({l, std::string(target), std::string(text)});
        });
    }
    // Puts back the sink that was active at construction. Nested captures therefore have to end in
    // reverse order, or an ended one would be reinstalled.
    ~LogCapture() { log_set_sink(std::move(previous_)); }
    // Counts records, not occurrences: a text that holds the needle twice adds 1. Tests compare
    // the result with exactly 1, which proves both that a message was logged and that repeated
    // calls did not log it again.
    size_t count_containing(std::string_view needle) const {
        size_t n = 0;
        for (const Record& r : records) n += r.text.find(needle) != std::string::npos ? 1 : 0;
        return n;
    }
    std::vector<Record> records;

private:
    LogSink previous_;
};

// One renderer serves the whole suite, so lazily built pipelines, appended textures, queued cached
// models and changed settings carry over from test to test. A test that alters a setting has to
// restore it, and tests that look at first-time building depend on running before those that
// build.
class LayeredFrame : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The variable is in place before both resets, and the resets come before the renderer is
        // created, so that nothing is set up from an earlier value. TearDownTestSuite undoes this
        // with the same two resets after unsetting it.
        setenv("ALDER_LOCAL_LIGHT_SHADOWS", "0", 1);
        switches_reset();
        scene_local_light_shadows_reset();
        renderer_ = new Renderer(negotiate_renderer_device(nullptr, kW, kH, kW, kH));
        // The scale has to be set before the targets are created, since their size follows from
        // it. At 1.0 a rendered pixel is a picture pixel, which the metadata probes rely on when
        // they reuse projected screen positions.
        renderer_->render_scale = 1.0f;
        render_targets_create(*renderer_, kW, kH, kW, kH);
    }
    static void TearDownTestSuite() {
        delete renderer_;
        unsetenv("ALDER_LOCAL_LIGHT_SHADOWS");
        switches_reset();
        scene_local_light_shadows_reset();
        // Read after the renderer is deleted, so messages raised during its destruction count too.
        // The check covers the whole suite: a validation message from one test shows up here and
        // not in that test.
        EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
    }
    static Renderer* renderer_;
};
Renderer* LayeredFrame::renderer_ = nullptr;

// A read-back picture as tightly packed rows of four bytes per pixel. Colours come out as floats
// from 0 to 255, so the thresholds in the tests are 8-bit levels.
struct Picture {
    std::vector<uint8_t> rgba;
    std::array<float, 3> at(int x, int y) const {
        // Positions outside the picture read the nearest edge pixel, so a disc that reaches over
        // the border stays in bounds. For example at(300, 10) becomes x = 255 and reads from byte
        // (10 * 256 + 255) * 4 = 11260.
        x = std::clamp(x, 0, int(kW) - 1);
        y = std::clamp(y, 0, int(kH) - 1);
        const uint8_t* p = &rgba[(size_t(y) * kW + size_t(x)) * 4];
        return {float(p[0]), float(p[1]), float(p[2])};
    }
};

// Rec. 709 weights applied directly to the stored 8-bit values, without linearising them. The
// weights add up to 1, so the result stays within 0 to 255 and can be compared in levels.
float luma(const std::array<float, 3>& c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }

// The demo scene, with the layered row when asked, rendered for a few frames and read back.
using BeforeFrame = std::function<void(Scene&, int frame)>;
// Builds a new scene on each call but draws it with the shared renderer, and returns the last
// frame only. `before` runs ahead of each frame with the frame's index, counted from 0, which is
// how tests add nodes, swap in models or inspect state halfway through.
Picture render(Renderer& r, bool layered, std::array<std::array<float, 3>, 6>* centres = nullptr, int frames = 3,
               const BeforeFrame& before = {}) {
    Scene scene = scene_create(r.hardware_ray_query);
    demo::demo_scene_build(scene);
    if (layered) {
        // Filled before the first frame, so a `before` hook can already look nodes up by these
        // centres.
        const auto c = demo::demo_scene_add_layered(scene);
        if (centres) *centres = c;
    }
    demo::demo_renderer_setup(r);
    // Reflections are turned on for each render, whatever the caller had set. A caller that wants
    // them off has to do so from the hook, which runs after this line, as render_probe_sphere
    // does.
    r.ssr_enabled = true;
    const demo::OrbitCamera camera;
    Profiler profiler;
    // The process id keeps test processes that run side by side from overwriting each other's
    // picture. Within one process the renders follow one another and the file is removed after
    // reading, so one name is enough.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("alder_layered_picture_" + std::to_string(::getpid()) + ".png");
    for (int frame = 0; frame < frames; ++frame) {
        renderer_begin_frame(r);
        // Only the last frame is captured, and the request has to be made before demo_frame draws
        // it. Earlier frames let lazily made objects and temporal history settle.
        if (frame == frames - 1) {
            r.screenshot_path = path.string();
            r.screenshot_requested = true;
        }
        // The hook runs before the frame is drawn: its edits appear in this frame, while the state
        // it reads is what the previous frame left. At frame 1, for instance, a node from frame 0
        // already has its uniform slot and bind groups; at frame 0 it has none.
        if (before) before(scene, frame);
        demo::demo_frame(r, scene, camera, profiler, 0.0f, 1.0f / 60.0f);
    }
    // Waits for the submitted work before the file is opened. A picture not yet written would be
    // read as an empty string and reported as a failure below.
    r.device.poll(gpu::PollType::Wait);
    std::ifstream in(path, std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    auto img = image::decode(reinterpret_cast<const uint8_t*>(png.data()), png.size());
    Picture pic;
    // ADD_FAILURE is used because GoogleTest's ASSERT macros need a function returning void. The
    // black picture of full size keeps later Picture::at calls within the buffer, so the test goes
    // on and reports its own checks as well.
    if (!img || img->width != kW || img->height != kH) {
        ADD_FAILURE() << "the screenshot is a " << kW << " x " << kH << " PNG";
        pic.rgba.assign(size_t(kW) * kH * 4, 0);
        return pic;
    }
    pic.rgba = image::to_rgba8(*img).pixels;
    return pic;
}

// The pixels of a sphere inside `fraction` of its projected radius.
struct Disc {
    // Centre in whole pixels and radius in pixels, as project_sphere derives them from the default
    // camera.
    std::array<int, 2> centre;
    float radius_px;
};
// Measures the radius by projecting the centre and the point one sphere radius above it, then
// taking their vertical distance. Both points are whole pixels, so the radius is a whole number
// and would be 0 for a tiny sphere. The camera is default constructed as in render; a different
// one there would move the discs off the spheres.
Disc project_sphere(std::array<float, 3> c) {
    const demo::OrbitCamera camera;
    const auto mid = demo::orbit_pixel(camera, c, kW, kH);
    const auto top = demo::orbit_pixel(camera, {c[0], c[1] + demo::kLayeredSphereRadius, c[2]}, kW, kH);
    return {mid, float(std::abs(top[1] - mid[1]))};
}
template <class F>
void each_pixel(const Disc& d, float from, float to, F&& f) {
    // Walks the square around the disc, with the radius rounded up so that no pixel of the disc is
    // missed.
    const int r = int(std::ceil(d.radius_px));
    for (int y = -r; y <= r; ++y)
        for (int x = -r; x <= r; ++x) {
            // Distance from the centre as a fraction of the radius: with a radius of 10 the offset
            // (3, 4) gives 0.5 and (6, 8) gives 1.0. `from` is included and `to` is not, so
            // neighbouring bands share no pixel. A radius of 0 gives 0 / 0, a NaN that fails both
            // comparisons, and `f` is not called.
            const float q = std::sqrt(float(x * x + y * y)) / d.radius_px;
            if (q >= from && q < to) f(d.centre[0] + x, d.centre[1] + y);
        }
}
// Highest luma inside 85 percent of the radius. The outer ring is left out so that background
// pixels at the silhouette cannot win. An empty disc returns 0.
float brightest(const Picture& p, const Disc& d) {
    float best = 0.0f;
    each_pixel(d, 0.0f, 0.85f, [&](int x, int y) { best = std::max(best, luma(p.at(x, y))); });
    return best;
}
// Average colour of the ring between the two radius fractions, taken per channel. A ring without
// pixels gives black instead of a division by zero.
std::array<float, 3> mean(const Picture& p, const Disc& d, float from, float to) {
    std::array<float, 3> s{0, 0, 0};
    int n = 0;
    each_pixel(d, from, to, [&](int x, int y) {
        const auto c = p.at(x, y);
        for (int k = 0; k < 3; ++k) s[k] += c[k];
        ++n;
    });
    for (float& v : s) v /= float(std::max(n, 1));
    return s;
}

// The metadata target's alpha at six pixels.
std::array<float, 6> metadata_alpha_at(Renderer& r, const gpu::TextureView& metadata,
                                       const std::array<std::array<int, 2>, 6>& pixels) {
    // A single workgroup of six invocations, each using its local index to pick a pixel and its
    // output slot. The workgroup size, both array lengths and the single dispatch below have to
    // agree on six. textureLoad reads the exact texel of level 0, with no filtering between
    // neighbours.
    const std::string code = R"(
@group(0) @binding(0) var metadata: texture_2d<f32>;
@group(0) @binding(1) var<storage, read> at: array<vec2<i32>, 6>;
@group(0) @binding(2) var<storage, read_write> out: array<f32, 6>;
@compute @workgroup_size(6)
fn main(@builtin(local_invocation_index) i: u32) {
    out[i] = textureLoad(metadata, at[i], 0).a;
}
)";
    const gpu::Device& d = r.device;
    // A vec2<i32> takes 8 bytes in a storage array, so twelve packed integers, x then y for each
    // probe, match the shader's layout without padding.
    int32_t coords[12];
    for (int s = 0; s < 6; ++s) {
        coords[2 * s] = pixels[size_t(s)][0];
        coords[2 * s + 1] = pixels[size_t(s)][1];
    }
    gpu::Buffer in = d.create_buffer({.label = "metadata probes",
                                      .size = sizeof coords,
                                      .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst});
    r.queue.write_buffer(in, 0, coords, sizeof coords);
    // 24 bytes are six 32-bit floats. CopySrc is there so that read_buffer can copy the result
    // out.
    gpu::Buffer out = d.create_buffer(
        {.label = "metadata alpha", .size = 24, .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc});
    gpu::ShaderModule m = d.create_shader_module({.label = "metadata probes", .code = code});
    // No layout is passed, so it is derived from the shader; the bind group below has to take its
    // layout from this very pipeline.
    gpu::ComputePipeline cp =
        d.create_compute_pipeline({.label = "metadata probes", .module = m, .entry_point = "main"});
    gpu::BindGroup bg = d.create_bind_group({.label = "metadata probes",
                                             .layout = cp.get_bind_group_layout(0),
                                             .entries = {{.binding = 0, .texture_view = metadata},
                                                         {.binding = 1, .buffer = in},
                                                         {.binding = 2, .buffer = out}}});
    auto enc = d.create_command_encoder({.label = "metadata probes"});
    auto pass = enc.begin_compute_pass();
    pass.set_pipeline(cp);
    pass.set_bind_group(0, bg);
    pass.dispatch_workgroups(1);
    pass.end();
    r.queue.submit(enc.finish());
    std::array<float, 6> alpha{};
    // The read-back comes after the submit, and the six floats are copied in probe order, so
    // alpha[k] belongs to pixels[k].
    std::memcpy(alpha.data(), shader_test::read_buffer(d, r.queue, out).data(), sizeof alpha);
    return alpha;
}

// The same at the six spheres' centres.
std::array<float, 6> metadata_alpha(Renderer& r, const gpu::TextureView& metadata,
                                    const std::array<std::array<float, 3>, 6>& centres) {
    // Screen positions are used directly as texels of the metadata target, which is right only
    // while that target has the full picture size, that is at a render scale of 1.
    std::array<std::array<int, 2>, 6> pixels{};
    for (size_t k = 0; k < 6; ++k) pixels[k] = project_sphere(centres[k]).centre;
    return metadata_alpha_at(r, metadata, pixels);
}

// Collects what the material binders need from the renderer. `textures` points at the renderer's
// own store, so textures appended later are visible through it; a test may aim it at another
// vector, which then has to outlive the services.
SceneMaterialServices binder_services(Renderer& r) {
    SceneMaterialServices s;
    s.device = r.device;
    s.queue = r.queue;
    s.material_sampler = r.alder_sampler;
    s.textures = &r.texture_store.textures;
    s.default_normal_view = r.default_normal.view;
    return s;
}

// The negative case: drawing a plain scene must leave the lazy layered resources unbuilt. Once
// built they stay with the renderer, so this holds only ahead of the tests that draw or ensure
// something layered.
TEST_F(LayeredFrame, ASceneWithoutLayeredNodesBuildsAndLogsNothingLayered) {
    LogCapture log;
    render(*renderer_, false);
    EXPECT_EQ(layered_scene_resources(*renderer_), nullptr);
    // Looks at the log target and not at the text, so a layered module that logs anything at all
    // is caught, whatever the wording.
    for (const Record& r : log.records) EXPECT_EQ(r.target.find("layered"), std::string::npos) << r.text;
}

// Pretends that the device grants 23 sampled textures. With virtual shadows on, 24 are needed and
// the build is declined; with them off the need fits into 23 and the same call succeeds. So a
// refusal is not final: the limit is tested again when the pipelines are next asked for.
TEST_F(LayeredFrame, TheLimitTestDeclinesOnceWithItsNumbers) {
    Renderer& r = *renderer_;
    if (layered_scene_resources(r)) GTEST_SKIP() << "the layered pipelines of this renderer exist already";
    LogCapture log;
    const uint32_t kept = r.tier.caps.max_sampled_textures_per_shader_stage;
    const bool vsm = r.virtual_shadows;
    r.tier.caps.max_sampled_textures_per_shader_stage = 23;
    r.virtual_shadows = true;
    // Asked twice on purpose: both calls have to decline, yet the warning is expected only once in
    // the log.
    EXPECT_FALSE(layered_scene_pipelines_ensure(r));
    EXPECT_FALSE(layered_scene_pipelines_ensure(r));
    r.virtual_shadows = false;
    EXPECT_TRUE(layered_scene_pipelines_ensure(r));
    // The shared renderer's real limit and shadow mode are put back before the log is checked, so
    // later tests see the device as it was negotiated.
    r.tier.caps.max_sampled_textures_per_shader_stage = kept;
    r.virtual_shadows = vsm;
    EXPECT_EQ(log.count_containing("requires 24 sampled textures per fragment stage, but the negotiated device "
                                   "grants 23; retaining the base PBR material path"),
              1u);
    EXPECT_EQ(log.count_containing("lazy layered-PBR v4 scene specialization enabled"), 1u);
}

TEST_F(LayeredFrame, UnusableTexturesFallBackToTheirFactorsWithAWarning) {
    LogCapture log;
    // Three slots that fail for three different reasons: slot 0 asks for a UV set beyond the two
    // that can be rendered, slot 1 asks for the second set on a primitive without one, and slot 2
    // names a texture id that is not in the store.
    LayeredMaterialInputs m;
    m.clearcoat_present = 1;
    m.clearcoat_factor = 1.0f;
    m.slots[0].state = 1, m.slots[0].runtime_id = 1, m.slots[0].texcoord = 3;
    m.slots[1].state = 1, m.slots[1].runtime_id = 1, m.slots[1].texcoord = 1;
    m.slots[2].state = 1, m.slots[2].runtime_id = 99, m.slots[2].source_index = 7;
    // The store is described as holding 4 textures, so id 1 is in range and 99 is not; the first
    // `false` says that the primitive has no secondary UV stream. The warning for slot 2 names the
    // source index 7, which belongs to the asset, and not the runtime id 99.
    const LayeredSlotFlags usable = layered_slots_resolve(m, 4, false, true);
    EXPECT_EQ(usable, LayeredSlotFlags{});
    EXPECT_EQ(log.count_containing("TEXCOORD_3 is preserved but only TEXCOORD_0/1 are renderable"), 1u);
    EXPECT_EQ(log.count_containing("requests TEXCOORD_1 but this primitive has no valid secondary UV stream"), 1u);
    EXPECT_EQ(log.count_containing("source texture 7 is unavailable at runtime"), 1u);
    // With a secondary stream the set-1 slot is usable.
    EXPECT_TRUE(layered_slots_resolve(m, 4, true, false)[1]);
    // A gated-off lobe resolves nothing and says nothing.
    m.clearcoat_present = 0;
    // Emptied so that the check below sees only what the next call logs.
    log.records.clear();
    EXPECT_EQ(layered_slots_resolve(m, 4, false, true), LayeredSlotFlags{});
    EXPECT_TRUE(log.records.empty());

    // The binder: the set-1 slot on a primitive without the stream does not need the UV1 pipelines.
    Renderer& r = *renderer_;
    m.clearcoat_present = 1;
    // Only slot 1 is left, the one that asks for the second UV set, so needs_uv1 below depends on
    // it alone.
    m.slots[0] = LayeredTextureSlot{};
    m.slots[2] = LayeredTextureSlot{};
    SceneNode n;
    n.layered = m;
    const SceneMaterialServices s = binder_services(r);
    // Left unwritten: the binder only needs a uniform buffer of the right size to refer to, and
    // nothing is drawn with it.
    gpu::Buffer factors = r.device.create_buffer(
        {.label = "factors", .size = sizeof(MaterialFactors), .usage = gpu::BufferUsage::Uniform});
    std::optional<LayeredBinding> b;
    // Catches validation errors from the objects the binder creates. The scope is popped before
    // the ASSERT, so a failed bind cannot leave it pushed for later tests.
    r.device.push_error_scope(gpu::ErrorFilter::Validation);
    b = layered_scene_material_bind(r, s, n, factors, false);
    EXPECT_FALSE(r.device.pop_error_scope());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->needs_uv1, 0);
    EXPECT_TRUE(b->bind_group);
    EXPECT_EQ(b->factors_buffer.size(), 400u);
    // Blended nodes are bound too: the translucent pass draws them with the layered families.
    n.alpha_mode = 2;
    EXPECT_TRUE(layered_scene_material_bind(r, s, n, factors, false));
    n.alpha_mode = 0;
    // With default layered inputs there is no lobe to draw, so the binder returns nothing and the
    // node stays with the base material path.
    n.layered = LayeredMaterialInputs{};
    EXPECT_FALSE(layered_scene_material_bind(r, s, n, factors, false));
}

TEST_F(LayeredFrame, TheLayeredRowShowsItsLobes) {
    std::array<std::array<float, 3>, 6> centres{};
    // Enough frames for the reflection history of earlier scenes to fade.
    const Picture p = render(*renderer_, true, &centres, 12);
    ASSERT_NE(layered_scene_resources(*renderer_), nullptr);
    // Positions in the row as this test uses them: 0 has the coat, 1 the velvet, 3 and 4 a film,
    // and 5 is the plain twin that serves as the reference.
    const Disc coat = project_sphere(centres[0]), velvet = project_sphere(centres[1]);
    const Disc film = project_sphere(centres[3]), twin = project_sphere(centres[5]);
    // The bands need enough pixels to average. At a radius of 6 the inner 30 percent reaches 1.8
    // pixels and holds just 9 of them.
    ASSERT_GT(twin.radius_px, 6.0f);
    // The coat's sharp highlight over the same red base.
    EXPECT_GT(brightest(p, coat), brightest(p, twin) + 10.0f);
    // The film tints the dark grey base: its channel shares part from the grey's thirds.
    const auto f = mean(p, film, 0.0f, 0.8f);
    // Dividing by the sum removes brightness and leaves hue: a neutral grey has shares of one
    // third at any exposure. A mean of (60, 30, 30) has shares 0.5, 0.25 and 0.25, a spread of
    // 0.17 that passes; (40, 35, 35) spreads only 0.03 and fails. The sum is asserted positive
    // first because it is the divisor.
    const float sum = f[0] + f[1] + f[2];
    ASSERT_GT(sum, 0.0f);
    float spread = 0.0f;
    for (float c : f) spread = std::max(spread, std::fabs(c / sum - 1.0f / 3.0f));
    EXPECT_GT(spread, 0.1f) << f[0] << " " << f[1] << " " << f[2];
    // Velvet: the rim outshines the centre; the plain twin's rim gains at most a little Fresnel.
    const float velvet_gain = luma(mean(p, velvet, 0.75f, 0.95f)) - luma(mean(p, velvet, 0.0f, 0.3f));
    const float twin_gain = luma(mean(p, twin, 0.75f, 0.95f)) - luma(mean(p, twin, 0.0f, 0.3f));
    EXPECT_GT(velvet_gain, 8.0f);
    EXPECT_LT(twin_gain, 3.0f);

    // The metadata target holds a film weight only on the two spheres with a film.
    IridescenceSsrResources* film_res = iridescence_ssr_resources(*renderer_);
    ASSERT_NE(film_res, nullptr);
    ASSERT_TRUE(renderer_->layered->iridescence_active);
    EXPECT_EQ(film_res->width, kW);
    const std::array<float, 6> alpha = metadata_alpha(*renderer_, film_res->target.view, centres);
    // The zero is compared exactly: a sphere without a film must leave no weight at all, not
    // merely a small one.
    for (int s = 0; s < 6; ++s) {
        if (s == 3 || s == 4)
            EXPECT_GT(alpha[s], 0.0f) << "sphere " << s;
        else
            EXPECT_EQ(alpha[s], 0.0f) << "sphere " << s;
    }
}

// The live node whose translation is `at`.
SceneNode* node_at(Scene& s, const std::array<float, 3>& at) {
    // Exact float comparison works because callers pass the very values the node was placed with.
    // The translation sits in elements 12 to 14 of the matrix. Freed entries are skipped, the
    // first match wins, and the pointer refers into s.nodes, so it should not be kept across
    // insertions.
    for (SceneNode& n : s.nodes)
        if (node_occupied(n) && std::array<float, 3>{n.transform[12], n.transform[13], n.transform[14]} == at) return &n;
    return nullptr;
}

// The node hidden and drawn instead as a cached model of its geometry, material and uniform bytes
// (uniform slot `slot`, mesh key 900 + slot); the caller binds the primitive's layered groups.
ModelPrimitive& cached_twin(Renderer& r, Scene& s, SceneNode& node, uint64_t slot) {
    // The node must have been through a frame before this call, since its uniform slot, material
    // group and vertex buffer are reused here; that is why callers wait for frame 1. It is an
    // EXPECT because the function returns a reference and ASSERT needs void.
    EXPECT_TRUE(node.uniform_slot_assigned && node.material_bind_group && node.vertex_buffer);
    // The node's staged uniform bytes are copied to the model's place in another pool. The two
    // pools have their own slot sizes, so source and target offsets are computed with different
    // strides.
    r.queue.write_buffer(r.model_uniform_pool, slot * kModelUniformSlotStride,
                         s.uniform_staging.data() + node.uniform_slot * kUniformSlotBytes, sizeof(Uniforms3D));
    ModelPrimitive prim;
    prim.layered = node.layered;
    prim.material_bind_group = node.material_bind_group;
    prim.vertex_buffer = node.vertex_buffer;
    prim.index_buffer = node.index_buffer;
    prim.index_count = node.index_count;
    for (int a = 0; a < 3; ++a) prim.local_min[a] = node.local_bounds_min[a], prim.local_max[a] = node.local_bounds_max[a];
    CachedModel m;
    m.transform = node.transform;
    m.uniform_slot = slot;
    m.mesh_key = 900 + slot;
    // Stored under the model's mesh key, replacing what an earlier test left there. Scene pass and
    // model meet only through this key, so it has to be the same in both.
    r.scene_pass->primitives[m.mesh_key] = std::vector<ModelPrimitive>{prim};
    r.scene_pass->models.push_back(m);
    // Hidden but not removed: the sphere would otherwise be drawn twice, and callers still read
    // the node's textures and factors afterwards.
    node.hidden = 1;
    // Refers to the stored primitive and not to the local copy, so the groups the caller binds
    // next are the ones that get drawn.
    return (*r.scene_pass->primitives[m.mesh_key])[0];
}

TEST_F(LayeredFrame, ACachedModelIsDrawnWithTheLobesOfItsPrimitive) {
    // From the second frame the coat sphere, the two film spheres and the plain twin draw as cached
    // models made from the nodes' geometry, materials and uniform bytes; all but the twin's
    // primitives are made layered. No iridescent node is left for the metadata pass.
    Renderer& r = *renderer_;
    ASSERT_TRUE(r.scene_pass);
    std::array<std::array<float, 3>, 6> centres{};
    int bound = 0;
    const Picture p = render(r, true, &centres, 8, [&](Scene& s, int frame) {
        // Frame 0 draws the nodes normally and gives them the slots and groups that cached_twin
        // copies. The swap then happens once, and the remaining frames draw the models.
        if (frame != 1) return;
        uint64_t slot = 0;
        // The slots run 0 to 3 in this order, so the mesh keys are 900 to 903. Spheres 1 and 2
        // stay ordinary nodes.
        for (int which : {0, 3, 4, 5}) {
            SceneNode* node = node_at(s, centres[size_t(which)]);
            ASSERT_NE(node, nullptr) << which;
            ModelPrimitive& prim = cached_twin(r, s, *node, slot++);
            const bool layered = layered_model_primitive_bind(r, prim, node->textures, node->material_factors_buffer);
            bound += layered ? 1 : 0;
            EXPECT_EQ(layered, which != 5) << "only the twin's description is plain";
        }
    });
    // Models and primitives live in the shared renderer's scene pass and not in the scene, so they
    // would be drawn in the next test if they were left here.
    r.scene_pass->models.clear();
    r.scene_pass->primitives.clear();
    EXPECT_EQ(bound, 3);
    const Disc coat = project_sphere(centres[0]), twin = project_sphere(centres[5]);
    // Hidden nodes leave the picture to the models: the coat's sharp highlight is the model's.
    EXPECT_GT(brightest(p, coat), brightest(p, twin) + 10.0f);
    // Guards the comparison above: a twin that was not drawn at all could also make the coat look
    // brighter.
    EXPECT_GT(brightest(p, twin), 20.0f) << "the twin is drawn as a model";
    // The film models alone make the metadata pass run, and it holds their film weights.
    IridescenceSsrResources* film = iridescence_ssr_resources(r);
    ASSERT_NE(film, nullptr);
    EXPECT_TRUE(r.layered->iridescence_active);
    const std::array<float, 6> alpha = metadata_alpha(r, film->target.view, centres);
    for (int s = 0; s < 6; ++s) {
        if (s == 3 || s == 4)
            EXPECT_GT(alpha[size_t(s)], 0.0f) << "sphere " << s;
        else
            EXPECT_EQ(alpha[size_t(s)], 0.0f) << "sphere " << s;
    }
}

// The smallest node that the layered refractive binder accepts, with one layered lobe and full
// transmission. Tests take copies and remove one of the two to see the binder decline.
SceneNode coated_glass_node() {
    SceneNode n;
    n.layered.clearcoat_present = 1;
    n.layered.clearcoat_factor = 1.0f;
    n.transmission.enabled = 1;
    n.transmission.transmission_factor = 1.0f;
    return n;
}

// Runs before the glass picture test: the family is built once per renderer.
TEST_F(LayeredFrame, TheLayeredRefractiveFamilyDeclinesOnceAndKeepsPhysicalRefraction) {
    Renderer& r = *renderer_;
    if (layered_refractive_resources(r)) GTEST_SKIP() << "the layered refractive family of this renderer exists";
    // When the test runs alone nothing has been drawn yet, so one plain frame is rendered to bring
    // the scene's resources into being.
    if (!r.scene) render(r, false, nullptr, 1);
    ASSERT_TRUE(r.physical_transmission);
    scene_refractive_pipelines_create(r);
    LogCapture log;
    // Computed for the renderer's current setup and not written as a constant, since virtual
    // shadows and the refractive inputs layout both enter into the count. The limits below are
    // then placed exactly one under it and exactly on it.
    const uint32_t required =
        layered_refractive_required_textures(r.virtual_shadows, bool(transparency_state(r).refractive_inputs_layout));
    const uint32_t kept = r.tier.caps.max_sampled_textures_per_shader_stage;
    const SceneMaterialServices services = binder_services(r);
    const SceneNode n = coated_glass_node();
    gpu::Buffer factors = r.device.create_buffer(
        {.label = "factors", .size = sizeof(MaterialFactors), .usage = gpu::BufferUsage::Uniform});
    // One texture short. Both the direct call and the one through the binder have to decline, and
    // together they may log the limit message only once.
    r.tier.caps.max_sampled_textures_per_shader_stage = required - 1;
    EXPECT_FALSE(layered_refractive_pipelines_ensure(r));
    EXPECT_FALSE(layered_refractive_material_bind(r, services, n, factors, false)) << "physical refraction stays";
    // The limit is made sufficient first, so the next two refusals can come only from the skipped
    // image-based lighting. They also show that the earlier refusal did not stick.
    r.tier.caps.max_sampled_textures_per_shader_stage = required;
    // `ibl` stands second in the list and after a space, so the entry has to be found in spite of
    // both. Its message too is expected once for two calls.
    setenv("ALDER_SKIP", "ssr, ibl", 1);
    EXPECT_FALSE(layered_refractive_pipelines_ensure(r));
    EXPECT_FALSE(layered_refractive_pipelines_ensure(r));
    unsetenv("ALDER_SKIP");
    EXPECT_TRUE(layered_refractive_pipelines_ensure(r)) << "exactly the required count is enough";
    r.tier.caps.max_sampled_textures_per_shader_stage = kept;
    EXPECT_EQ(log.count_containing("combined layered-PBR refraction requires " + std::to_string(required) +
                                   " sampled textures per fragment stage, but the negotiated device grants " +
                                   std::to_string(required - 1) +
                                   "; retaining physical refraction without layered lobes"),
              1u);
    EXPECT_EQ(log.count_containing("ALDER_SKIP=ibl removes the image-based lighting"), 1u);
    EXPECT_EQ(log.count_containing("lazy layered-PBR refraction enabled"), 1u);
    const LayeredRefractiveResources* res = layered_refractive_resources(r);
    ASSERT_NE(res, nullptr);
    EXPECT_TRUE(res->plain.single_sided && res->plain.double_sided);
    // The first build makes only the plain pair. The pairs for the second UV set and for the
    // reactive mask are left until something asks for them, which the binder test does.
    EXPECT_FALSE(res->uv1.single_sided || res->reactive.single_sided || res->reactive_uv1.single_sided);
    // Reads as an implication: if a record is a warning, its target has to be the layered
    // refraction one. Records of other levels pass.
    for (const Record& rec : log.records) EXPECT_TRUE(rec.level != LogLevel::Warn || rec.target == kLayeredRefractionTarget);
}

TEST_F(LayeredFrame, TheLayeredRefractiveBinderResolvesItsTwelveMaps) {
    Renderer& r = *renderer_;
    if (!r.scene) render(r, false, nullptr, 1);
    ASSERT_FALSE(r.texture_store.textures.empty());
    // A store of two textures: id 1 exists, so the slots that use it can be refused only for their
    // UV set, while id 4000000 lies far outside.
    std::vector<gpu::Texture> store = {r.texture_store.textures[0],
                                       r.device.create_texture({.label = "map",
                                                                .size = {4, 4, 1},
                                                                .format = gpu::TextureFormat::Rgba8Unorm,
                                                                .usage = gpu::TextureUsage::TextureBinding})};
    SceneMaterialServices services = binder_services(r);
    services.textures = &store;
    gpu::Buffer factors = r.device.create_buffer(
        {.label = "factors", .size = sizeof(MaterialFactors), .usage = gpu::BufferUsage::Uniform});
    LogCapture log;
    SceneNode n = coated_glass_node();
    // Unrenderable sets fall back to the factors with a warning; a bad id says nothing.
    n.layered.slots[kSlotClearcoat] = LayeredTextureSlot{.state = 1, .runtime_id = 1, .texcoord = 1};
    n.transmission.transmission_texture = LayeredTextureSlot{.state = 1, .runtime_id = 1, .texcoord = 4};
    n.transmission.thickness_texture = LayeredTextureSlot{.state = 1, .runtime_id = 4000000};
    r.device.push_error_scope(gpu::ErrorFilter::Validation);
    std::optional<RefractionBinding> b = layered_refractive_material_bind(r, services, n, factors, false);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->needs_uv1, 0);
    EXPECT_EQ(log.count_containing("layered refractive texture TEXCOORD_4 is preserved but only TEXCOORD_0/1 are "
                                   "renderable; using its scalar factor"),
              1u);
    EXPECT_EQ(log.count_containing("layered refractive texture requests TEXCOORD_1 but this primitive has no valid "
                                   "secondary UV stream; using its scalar factor"),
              1u);
    // The total of two confirms that the thickness slot with the bad id added no third warning.
    EXPECT_EQ(std::count_if(log.records.begin(), log.records.end(),
                            [](const Record& rec) { return rec.level == LogLevel::Warn; }),
              2);
    // Two uniform buffers come with the binding. The second has the same 400 bytes as the layered
    // factors of the opaque binder.
    EXPECT_EQ(b->buffers[0].size(), 96u);
    EXPECT_EQ(b->buffers[1].size(), 400u);
    EXPECT_TRUE(b->bind_group && b->caster_bind_group);
    // A lone set-1 map on a primitive with the stream: the UV1 pairs, the reactive one because the
    // reactive pair exists.
    ASSERT_TRUE(layered_refractive_reactive_pipelines_create(r));
    // The same node, now with a secondary stream: the coat slot on set 1 becomes usable and asks
    // for the UV1 pipelines. The transmission map on set 4 still falls back to its factor.
    b = layered_refractive_material_bind(r, services, n, factors, true);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->needs_uv1, 1);
    const LayeredRefractiveResources* res = layered_refractive_resources(r);
    ASSERT_NE(res, nullptr);
    EXPECT_TRUE(res->uv1.single_sided && res->uv1.double_sided);
    EXPECT_TRUE(res->reactive_uv1.single_sided && res->reactive_uv1.double_sided);
    // Closes the scope opened before the first bind, so it covers both binds and the pipelines
    // built in between.
    EXPECT_FALSE(r.device.pop_error_scope());
    // Not layered, not transmissive, or refraction off: the Part's binder declines.
    SceneNode plain = n;
    plain.layered = LayeredMaterialInputs{};
    EXPECT_FALSE(layered_refractive_material_bind(r, services, plain, factors, false));
    SceneNode opaque = n;
    // NaN fails each ordered comparison, so a factor that is not a number has to count as no
    // transmission.
    opaque.transmission.transmission_factor = std::nanf("");
    EXPECT_FALSE(layered_refractive_material_bind(r, services, opaque, factors, false));
    r.physical_transmission = false;
    EXPECT_FALSE(layered_refractive_material_bind(r, services, n, factors, false));
    r.physical_transmission = true;
}

// Two glass spheres, one with a clear coat and a thin film: the coated one draws through the
// layered refractive pipeline, its twin through the physical one, and the lobes show; the same
// when both draw as cached models from the second frame on.
TEST_F(LayeredFrame, ALayeredGlassSphereRefractsWithItsLobes) {
    Renderer& r = *renderer_;
    ASSERT_TRUE(r.scene_pass);
    // The nodes go first and the cached models second, with the same checks on both pictures, so
    // the two ways of drawing are held to the same result.
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached models" : "scene nodes");
        std::array<std::array<float, 3>, 2> glass{};
        // Starting at -1 makes the checks after the render fail if the hook never reaches its
        // counting part, for example after an ASSERT left it early.
        int layered_draws = -1, physical_draws = -1;
        // Only the node pass looks at the shadow casters. The cached pass starts at true so that
        // the common check below holds for it.
        bool caster_in_physical_layout = cached;
        const Picture p = render(r, false, nullptr, 8, [&](Scene& s, int frame) {
            if (frame == 0) glass = demo::demo_scene_add_layered_glass(s);
            // What submitting a transmissive model marks for the frame.
            if (cached && frame >= 1) r.imported_transmission_frame = true;
            if (cached && frame == 1) {
                for (uint64_t k = 0; k < 2; ++k) {
                    SceneNode* node = node_at(s, glass[k]);
                    ASSERT_NE(node, nullptr);
                    ModelPrimitive& prim = cached_twin(r, s, *node, k);
                    prim.transmission_enabled = 1;
                    prim.transmission_factor = 1.0f;
                    // Both models start with the node's group. The layered bind accepts only the
                    // coated sphere, k == 0; the twin is declined and has to keep the physical
                    // group, which is why the group is expected for both.
                    prim.refraction_bind_group = node->refraction_bind_group;
                    EXPECT_EQ(layered_refractive_model_primitive_bind(r, prim, node->textures, node->transmission,
                                                                      node->material_factors_buffer),
                              k == 0);
                    EXPECT_TRUE(prim.refraction_bind_group);
                }
            }
            // Frame 7 is the last of eight. The hook runs before it is drawn, so the counts
            // describe what the frames up to 6 have bound.
            if (frame != 7) return;
            layered_draws = physical_draws = 0;
            if (cached) {
                for (const CachedModel& m : r.scene_pass->models)
                    (cached_model_primitive(r.scene_pass->primitives, m)->layered_refractive ? layered_draws
                                                                                             : physical_draws) += 1;
            } else {
                // Counts the nodes that can refract: live, visible, transmissive and holding a
                // refraction group. refraction_layered then says which pipeline family that group
                // belongs to.
                for (const SceneNode& n : s.nodes)
                    if (node_occupied(n) && !n.hidden && node_transmissive(n) && n.refraction_bind_group)
                        (n.refraction_layered ? layered_draws : physical_draws) += 1;
                // The coloured shadow of the layered glass reads its group in the physical layout.
                const SceneNode* coated = node_at(s, glass[0]);
                ASSERT_TRUE(coated && coated->refraction_caster_bind_group);
                caster_in_physical_layout = false;
                // It is enough that one of the collected casters uses the coated node's caster
                // group, hence the accumulation over the loop.
                for (const TransmittedCaster& c : transmitted_casters_collect(r, s))
                    caster_in_physical_layout |= c.material_bind_group == coated->refraction_caster_bind_group;
            }
        });
        r.scene_pass->models.clear();
        r.scene_pass->primitives.clear();
        EXPECT_EQ(layered_draws, 1);
        EXPECT_EQ(physical_draws, 1);
        EXPECT_TRUE(caster_in_physical_layout);
        const LayeredRefractiveResources* res = layered_refractive_resources(r);
        ASSERT_NE(res, nullptr);
        EXPECT_TRUE(res->plain.single_sided);
        const Disc coated = project_sphere(glass[0]), twin = project_sphere(glass[1]);
        ASSERT_GT(twin.radius_px, 6.0f);
        // The same base seen through physical refraction alone would match its twin.
        const auto c = mean(p, coated, 0.0f, 0.9f), t = mean(p, twin, 0.0f, 0.9f);
        // The largest difference among the three channel means. A film may shift the hue while the
        // luma hardly moves, so comparing brightness alone could miss it.
        float apart = 0.0f;
        for (int k = 0; k < 3; ++k) apart = std::max(apart, std::fabs(c[k] - t[k]));
        EXPECT_GT(apart, 8.0f) << c[0] << " " << c[1] << " " << c[2] << " | " << t[0] << " " << t[1] << " " << t[2];
        EXPECT_GT(luma(t), 20.0f) << "the twin is drawn";
    }
}

// A see-through coated sphere and its uncoated twin, blended, drawn sorted (with and without the
// reactive mask) and weighted: the coat's highlight shows each time, through the matching family.
TEST_F(LayeredFrame, BlendedLayeredSpheresDrawWithTheirLobesSortedAndWeighted) {
    Renderer& r = *renderer_;
    const uint32_t kept_mode = r.transparency_mode;
    const bool kept_taa = r.taa_enabled;
    // Side by side above the row, at equal height and depth, so neither sphere covers the other
    // and sorting has no effect on the comparison.
    const std::array<std::array<float, 3>, 2> at = {{{-0.75f, 1.7f, 2.4f}, {0.75f, 1.7f, 2.4f}}};
    struct Mode {
        uint32_t mode;
        bool taa;
    };
    // Mode 0 draws sorted and mode 2 weighted. Temporal antialiasing brings in the reactive mask,
    // so the three runs cover sorted without it, sorted with it, and weighted.
    for (const Mode run : {Mode{0, false}, Mode{0, true}, Mode{2, true}}) {
        const uint32_t mode = run.mode;
        SCOPED_TRACE(testing::Message() << "mode " << mode << " taa " << run.taa);
        r.transparency_mode = mode;
        // Each bound flag starts at the opposite of the expected value, so a hook that never gets
        // to frame 7 fails the test.
        bool coat_bound = false, twin_bound = true, weighted_frame = false, reactive_frame = false;
        const Picture p = render(r, false, nullptr, 8, [&](Scene& s, int frame) {
            // Set from the hook because render calls the demo's setup first; the frames thus use
            // this run's value whatever the setup chose.
            r.taa_enabled = run.taa;
            if (frame == 0) {
                for (int k = 0; k < 2; ++k) {
                    std::vector<Vertex3D> v;
                    std::vector<uint32_t> i;
                    demo::demo_sphere(demo::kLayeredSphereRadius, 32, 64, v, i);
                    Mat4f place = mat4_identity();
                    // Elements 12 to 14 hold the translation, the same ones node_at compares, so
                    // the nodes can be found again by `at`.
                    for (int a = 0; a < 3; ++a) place[size_t(12 + a)] = at[size_t(k)][size_t(a)];
                    const double h = scene_insert_node(s, place);
                    scene_set_geometry(s, h, std::move(v), std::move(i));
                    NodeMaterialInputs m;
                    m.base_color[0] = 0.7f, m.base_color[1] = 0.08f, m.base_color[2] = 0.06f;
                    m.roughness = 0.55f;
                    m.opacity = 0.6f;
                    m.alpha_mode = 2;
                    // Only the first sphere gets the coat. Base colour, roughness and opacity are
                    // equal, so a difference in the highlight comes from the coat.
                    if (k == 0) {
                        m.layered.clearcoat_present = 1;
                        m.layered.clearcoat_factor = 1.0f;
                        m.layered.clearcoat_roughness = 0.05f;
                    }
                    scene_set_material(s, h, m);
                }
            }
            if (frame != 7) return;
            coat_bound = bool(node_at(s, at[0])->layered_bind_group);
            twin_bound = bool(node_at(s, at[1])->layered_bind_group);
            weighted_frame = r.weighted_transparency;
            reactive_frame = r.reactive_taa;
        });
        EXPECT_TRUE(coat_bound);
        EXPECT_FALSE(twin_bound);
        EXPECT_EQ(weighted_frame, mode == 2);
        const LayeredSceneResources* res = layered_scene_resources(r);
        ASSERT_NE(res, nullptr);
        // Written as "not the case, or it holds": the weighted pipelines are required only in mode
        // 2, and the next line requires the reactive ones only for a reactive frame that is not
        // weighted.
        EXPECT_TRUE(mode != 2 || (res->weighted[0] && res->weighted[3]));
        EXPECT_TRUE(!reactive_frame || weighted_frame || (res->reactive[0] && res->reactive[3]));
        EXPECT_TRUE(!run.taa || mode != 0 || reactive_frame) << "the reactive layered family is exercised";
        const Disc coat = project_sphere(at[0]), twin = project_sphere(at[1]);
        EXPECT_GT(brightest(p, coat), brightest(p, twin) + 10.0f) << brightest(p, coat) << " " << brightest(p, twin);
        // The base colour has 0.7 red against 0.06 blue, so a twin that is really drawn is clearly
        // redder than blue. Without this, a missing twin would pass the highlight check.
        EXPECT_GT(mean(p, twin, 0.0f, 0.8f)[0], mean(p, twin, 0.0f, 0.8f)[2] + 10.0f) << "the red twin is drawn";
    }
    r.transparency_mode = kept_mode;
    r.taa_enabled = kept_taa;
}

// One layered sphere above the row, its material from `m`; `each_frame` runs before every frame.
constexpr std::array<float, 3> kProbeSphere{0.0f, 1.7f, 2.4f};
// The hook sees frames 0 to 11, and the picture is taken from the last, so tests that inspect the
// drawn state do it at kProbeFrames - 1.
constexpr int kProbeFrames = 12;
using ProbeFrame = std::function<void(Scene&, int frame, double handle)>;
Picture render_probe_sphere(Renderer& r, const NodeMaterialInputs& m, const ProbeFrame& each_frame = {},
                            bool mirrored = false, bool ssr = false) {
    // Receives its value at frame 0 and is captured by reference, so `each_frame` gets a valid
    // handle from its first call on.
    double h = 0.0;
    // Read before render changes them; the frames below override all three, and they are put back
    // once the picture is done.
    const bool taa = r.taa_enabled, kept_ssr = r.ssr_enabled, exposure = r.auto_exposure;
    const Picture p = render(r, false, nullptr, kProbeFrames, [&](Scene& s, int frame) {
        if (frame == 0) {
            std::vector<Vertex3D> v;
            std::vector<uint32_t> i;
            demo::demo_sphere(demo::kLayeredSphereRadius, 32, 64, v, i);
            Mat4f place = mat4_identity();
            for (int a = 0; a < 3; ++a) place[size_t(12 + a)] = kProbeSphere[size_t(a)];
            // Negating x gives the matrix a negative determinant, which reverses the winding of
            // the triangles. A sphere keeps its shape under this, so the mirrored picture can be
            // compared directly with the plain one.
            if (mirrored) place[0] = -1.0f;
            h = scene_insert_node(s, place);
            scene_set_geometry(s, h, std::move(v), std::move(i));
            scene_set_material(s, h, m);
        }
        // No temporal history or adapting exposure: each picture is this material's alone.
        r.taa_enabled = r.auto_exposure = false;
        // render has already turned reflections on, so the value asked for has to be set again
        // here, inside the frame.
        r.ssr_enabled = ssr;
        if (each_frame) each_frame(s, frame, h);
    });
    r.taa_enabled = taa, r.ssr_enabled = kept_ssr, r.auto_exposure = exposure;
    return p;
}

// Mean and largest channel difference of two pictures inside the probe sphere.
std::array<float, 2> disc_difference(const Picture& a, const Picture& b) {
    const Disc d = project_sphere(kProbeSphere);
    float sum = 0.0f, most = 0.0f;
    int n = 0;
    each_pixel(d, 0.0f, 0.8f, [&](int x, int y) {
        const auto p = a.at(x, y), q = b.at(x, y);
        for (int k = 0; k < 3; ++k) {
            sum += std::fabs(p[size_t(k)] - q[size_t(k)]);
            most = std::max(most, std::fabs(p[size_t(k)] - q[size_t(k)]));
        }
        // Counts channels and not pixels, so the mean is per channel. If one of two pixels differs
        // by 6 in red alone, the mean is 6 / 6 = 1 and the largest difference is 6.
        n += 3;
    });
    return {sum / float(std::max(n, 1)), most};
}

// A 4 x 4 half-float texture, texel (x, y) from `texel`, appended to the renderer's store; its id.
uint32_t half_map(Renderer& r, const std::function<std::array<uint16_t, 4>(uint32_t x, uint32_t y)>& texel) {
    std::vector<uint16_t> texels;
    // Rows on the outside and columns on the inside, the order in which write_texture expects the
    // texels.
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x) {
            const std::array<uint16_t, 4> t = texel(x, y);
            texels.insert(texels.end(), t.begin(), t.end());
        }
    // Half floats can store 0.5 exactly, which an 8-bit normalised format cannot, since 0.5 * 255
    // is not a whole number. The zero-vector normal test depends on this.
    gpu::Texture t = r.device.create_texture({.label = "layered test map",
                                              .size = {4, 4, 1},
                                              .format = gpu::TextureFormat::Rgba16Float,
                                              .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
    // A texel has four channels of 2 bytes, so a row of four takes 32 bytes and the whole map 128.
    r.queue.write_texture({.texture = t}, texels.data(), texels.size() * 2, {.bytes_per_row = 32, .rows_per_image = 4},
                          {4, 4, 1});
    // The id is the index in the shared store, so textures are only appended and never removed;
    // each one stays until the renderer goes.
    r.texture_store.textures.push_back(t);
    return uint32_t(r.texture_store.textures.size() - 1);
}
// With the same texel everywhere, the sampled value does not depend on the UVs or on filtering.
uint32_t half_texture(Renderer& r, std::array<uint16_t, 4> texel) {
    return half_map(r, [&](uint32_t, uint32_t) { return texel; });
}

// The material most probe tests share. Only the coat's roughness varies, so two pictures made with
// it differ through the coat alone.
NodeMaterialInputs red_coat(float coat_roughness) {
    NodeMaterialInputs m;
    m.base_color[0] = 0.7f, m.base_color[1] = 0.08f, m.base_color[2] = 0.06f;
    m.roughness = 0.55f;
    m.layered.clearcoat_present = 1;
    m.layered.clearcoat_factor = 1.0f;
    m.layered.clearcoat_roughness = coat_roughness;
    return m;
}

// A coat normal texel that encodes the zero vector keeps the base normal and makes the coat fully
// rough: the sphere matches a coat of roughness 1 without a map (and not the smooth coat).
TEST_F(LayeredFrame, AZeroVectorCoatNormalTexelGivesTheBaseNormalAndARoughCoat) {
    Renderer& r = *renderer_;
    constexpr uint16_t kHalf = 0x3800;  // 0.5: 2 x 0.5 - 1 = 0
    // The factor asks for a smooth coat of 0.05. If the zero vector were ignored, the result would
    // look like `smooth` below and not like `rough`.
    NodeMaterialInputs zero = red_coat(0.05f);
    zero.layered.slots[kSlotClearcoatNormal] =
        LayeredTextureSlot{.state = 1, .runtime_id = half_texture(r, {kHalf, kHalf, kHalf, 0})};
    const Picture mapped = render_probe_sphere(r, zero);
    const Picture rough = render_probe_sphere(r, red_coat(1.0f));
    const Picture smooth = render_probe_sphere(r, red_coat(0.05f));
    // Two-sided: the mapped sphere has to match the rough coat within 2 levels, and the smooth
    // coat has to be far away. Without the second check, two materials that look alike anyway
    // would pass.
    const std::array<float, 2> same = disc_difference(mapped, rough), apart = disc_difference(mapped, smooth);
    EXPECT_LE(same[1], 2.0f) << "mean " << same[0];
    EXPECT_GT(apart[1], 20.0f) << apart[1] << " the smooth coat's highlight tells the two apart";
    const Disc d = project_sphere(kProbeSphere);
    EXPECT_GT(luma(mean(mapped, d, 0.0f, 0.8f)), 20.0f) << "drawn, not a black (NaN) disc";
}

// Every lobe with all ten slots on one texture reads the same as ten textures of the same texel,
// and differs from the untextured material.
TEST_F(LayeredFrame, AllTenSlotsOnOneTextureReadLikeTenCopies) {
    Renderer& r = *renderer_;
    const std::array<uint16_t, 4> texel = {0x3A00, 0x3400, 0x3B00, 0x3800};  // 0.75, 0.25, 0.875, 0.5
    NodeMaterialInputs m = red_coat(0.1f);
    LayeredMaterialInputs& l = m.layered;
    // Each lobe is switched on with a factor above zero, because the slots of a lobe that is gated
    // off are not resolved and its maps would go unread.
    l.specular_factor = 1.0f;
    l.specular_color[0] = l.specular_color[1] = l.specular_color[2] = 1.0f;
    l.sheen_present = 1, l.sheen_color[0] = l.sheen_color[1] = l.sheen_color[2] = 0.8f, l.sheen_roughness = 0.5f;
    l.anisotropy_present = 1, l.anisotropy_strength = 0.8f;
    l.iridescence_present = 1, l.iridescence_factor = 1.0f, l.iridescence_thickness_max = 400.0f;
    // Copied before the slots are filled, so it keeps the factors alone.
    const NodeMaterialInputs plain = m;
    NodeMaterialInputs one = m, ten = m;
    const uint32_t shared = half_texture(r, texel);
    for (size_t k = 0; k < 10; ++k) {
        // Both variants sample the same values; only the number of distinct textures differs, one
        // against ten. A mix-up in how slots are mapped to shared bindings would show as a
        // difference between the pictures.
        one.layered.slots[k] = LayeredTextureSlot{.state = 1, .runtime_id = shared};
        ten.layered.slots[k] = LayeredTextureSlot{.state = 1, .runtime_id = half_texture(r, texel)};
    }
    bool bound = false;
    const Picture p_one = render_probe_sphere(r, one, [&](Scene& s, int frame, double) {
        // Looked up on the last frame to confirm that the node was drawn with the layered group. A
        // fallback to the base material would make both pictures equal as well.
        if (frame == kProbeFrames - 1) bound = node_at(s, kProbeSphere) && node_at(s, kProbeSphere)->layered_bind_group;
    });
    EXPECT_TRUE(bound);
    const Picture p_ten = render_probe_sphere(r, ten);
    const Picture p_plain = render_probe_sphere(r, plain);
    const std::array<float, 2> same = disc_difference(p_one, p_ten), apart = disc_difference(p_one, p_plain);
    EXPECT_LE(same[1], 2.0f) << "mean " << same[0];
    EXPECT_GT(apart[0], 3.0f) << apart[0] << " the texels are read";
}

// A layered material written anew every frame rebuilds the node's layered objects each time
// (the old ones go with the node's handles) and draws as the same material written once.
TEST_F(LayeredFrame, AMaterialRewrittenEveryFrameDrawsLikeOneWrittenOnce) {
    Renderer& r = *renderer_;
    const NodeMaterialInputs m = red_coat(0.05f);
    std::vector<gpu::Buffer> seen;
    const Picture rewritten = render_probe_sphere(r, m, [&](Scene& s, int frame, double handle) {
        SceneNode* n = node_at(s, kProbeSphere);
        ASSERT_NE(n, nullptr);
        // At frame 0 the node has just been inserted and nothing has built its layered objects
        // yet. From frame 1 on the buffer made by the previous frame is there, which gives 11
        // entries for 12 frames.
        if (frame > 0) {
            ASSERT_TRUE(n->layered_factors_buffer);
            seen.push_back(n->layered_factors_buffer);
        }
        // Written after the buffer has been recorded, so the frame that follows has to build a new
        // one for the next call to find.
        EXPECT_TRUE(scene_set_material(s, handle, m));
    });
    ASSERT_EQ(seen.size(), size_t(kProbeFrames - 1));
    EXPECT_FALSE(seen[0] == seen[1] || seen[1] == seen[2]) << "rebuilt on every write";
    const Picture once = render_probe_sphere(r, m);
    const std::array<float, 2> same = disc_difference(rewritten, once);
    EXPECT_LE(same[1], 2.0f) << "mean " << same[0];
}

// A coat-factor map, coated on the left half of u (or the right when `mirrored`).
uint32_t half_coat_map(Renderer& r, bool mirrored) {
    constexpr uint16_t kOne = 0x3C00;
    return half_map(r, [&](uint32_t x, uint32_t) {
        // The inequality acts as an exclusive or: plain coats columns 0 and 1, mirrored coats
        // columns 2 and 3. The value goes into the three colour channels alike.
        const uint16_t v = (x < 2) != mirrored ? kOne : 0;
        return std::array<uint16_t, 4>{v, v, v, kOne};
    });
}

// The probe sphere drawn from frame 1 as a cached model whose geometry sits in the shared arena
// behind another mesh, its coat factor read from `map` on UV set `texcoord`; the secondary UVs
// mirror u. With the second set the arena is addressed from the primitive's first vertex, so the
// UV1 picture must match the first set reading the mirrored map.
// With `film` the map weights a thin film instead, and the frame runs with reflections so that the
// metadata pass draws the primitive; `film_alpha` gets the metadata alpha across the sphere.
Picture render_arena_probe(Renderer& r, uint32_t map, uint32_t texcoord, bool& bound, bool film = false,
                           std::array<float, 6>* film_alpha = nullptr) {
    NodeMaterialInputs m = red_coat(0.05f);
    // The same map drives either the coat factor or the film weight, depending on the slot it is
    // put into. For the film the coat is switched off below, leaving the film as the only lobe.
    const size_t slot = film ? kSlotIridescence : kSlotClearcoat;
    if (film) {
        m.layered.clearcoat_present = 0;
        m.layered.iridescence_present = 1;
        m.layered.iridescence_factor = 1.0f;
        m.layered.iridescence_thickness_max = 400.0f;
    }
    m.layered.slots[slot] = LayeredTextureSlot{.state = 1, .runtime_id = map, .texcoord = texcoord};
    const Picture p = render_probe_sphere(r, m, [&](Scene& s, int frame, double) {
        if (frame != 1) return;
        SceneNode* node = node_at(s, kProbeSphere);
        ASSERT_NE(node, nullptr);
        ASSERT_TRUE(r.gpu_driven);
        std::vector<Vertex3D> v, filler_v;
        std::vector<uint32_t> i, filler_i;
        demo::demo_sphere(demo::kLayeredSphereRadius, 32, 64, v, i);
        // A small mesh is allocated first so that the sphere cannot start at vertex 0. With a base
        // of 0, a draw that ignored the base vertex would look right; the ASSERT_GT below makes
        // sure that the case is really tested.
        demo::demo_sphere(0.1f, 4, 8, filler_v, filler_i);
        GeometryArena& arena = r.gpu_driven->arena;
        ASSERT_TRUE(geometry_arena_allocate(arena, r.device, r.queue, filler_v.data(), uint32_t(filler_v.size()),
                                            filler_i.data(), uint32_t(filler_i.size())));
        const std::optional<ArenaAllocation> a = geometry_arena_allocate(
            arena, r.device, r.queue, v.data(), uint32_t(v.size()), i.data(), uint32_t(i.size()));
        ASSERT_TRUE(a);
        ASSERT_GT(a->base_vertex, 0u);
        std::vector<float> uv1;
        // Mirrors u and keeps v: a vertex at u = 0.25 gets 0.75 in the second set. Reading the
        // plain map through set 1 therefore gives the same coat as reading the mirrored map
        // through set 0.
        for (const Vertex3D& x : v) uv1.insert(uv1.end(), {1.0f - x.uv[0], x.uv[1]});
        ModelPrimitive& prim = cached_twin(r, s, *node, 0);
        // The node's own buffers are dropped from the primitive, so its geometry can come only
        // from the arena ranges set next.
        prim.vertex_buffer.reset();
        prim.index_buffer.reset();
        prim.arena_first_index = a->first_index;
        prim.arena_base_vertex = int32_t(a->base_vertex);
        prim.vertex_offset = a->vertex_offset;
        prim.index_offset = a->index_offset;
        // Holds one pair of floats per vertex of this primitive, starting at its first vertex and
        // not at the arena's. The draw has to account for that, since the main vertices lie
        // further back in the arena.
        prim.layered_uv1_buffer = r.device.create_buffer({.label = "probe uv1",
                                                          .size = uv1.size() * 4,
                                                          .usage = gpu::BufferUsage::Vertex | gpu::BufferUsage::CopyDst});
        r.queue.write_buffer(prim.layered_uv1_buffer, 0, uv1.data(), uv1.size() * 4);
        // Done last, because the bind looks at the secondary stream to pick the variant. `bound`
        // also checks that choice: the UV1 variant for set 1 and the plain one for set 0.
        bound = layered_model_primitive_bind(r, prim, node->textures, node->material_factors_buffer) &&
                prim.layered_uv1_variant == (texcoord == 1 ? 1 : 0);
    }, false, film);
    if (film_alpha) {
        const IridescenceSsrResources* res = iridescence_ssr_resources(r);
        // The function returns a picture, so the failure is recorded without an ASSERT, and
        // film_alpha keeps the caller's zeros.
        if (!res || !r.layered->iridescence_active) {
            ADD_FAILURE() << "the metadata pass drew the film model";
            return p;
        }
        const Disc d = project_sphere(kProbeSphere);
        // Six probes along the horizontal through the centre, a quarter radius apart: k - 2 runs
        // from -2 to 3, so a radius of 20 gives offsets of -10, -5, 0, 5, 10 and 15 pixels. They
        // lie inside the sphere and fall on both halves of the map.
        std::array<std::array<int, 2>, 6> pixels{};
        for (int k = 0; k < 6; ++k)
            pixels[size_t(k)] = {d.centre[0] + int(std::lround(d.radius_px * 0.25f * float(k - 2))), d.centre[1]};
        *film_alpha = metadata_alpha_at(r, res->target.view, pixels);
    }
    return p;
}

TEST_F(LayeredFrame, AnArenaPrimitiveReadsItsSecondUvSetFromItsFirstVertex) {
    Renderer& r = *renderer_;
    const uint32_t map = half_coat_map(r, false), mirrored = half_coat_map(r, true);
    ASSERT_NE(map, 0u);
    bool uv1_bound = false, uv0_bound = false, plain_bound = false;
    // Three readings: the plain map through the mirrored second set, the mirrored map through the
    // first set, and the plain map through the first set. The first two have to agree, and the
    // third shows what ignoring the second set would look like.
    const Picture uv1 = render_arena_probe(r, map, 1, uv1_bound);
    const Picture uv0 = render_arena_probe(r, mirrored, 0, uv0_bound);
    const Picture first_set = render_arena_probe(r, map, 0, plain_bound);
    r.scene_pass->models.clear();
    r.scene_pass->primitives.clear();
    EXPECT_TRUE(uv1_bound && uv0_bound && plain_bound);
    const std::array<float, 2> same = disc_difference(uv1, uv0), apart = disc_difference(uv1, first_set);
    EXPECT_LE(same[1], 2.0f) << "mean " << same[0];
    EXPECT_GT(apart[1], 20.0f) << "the coated half moved with the UV set";

    // The metadata pass addresses the arena the same way: the film weights across the sphere.
    const uint32_t film_map = half_coat_map(r, false), film_mirrored = half_coat_map(r, true);
    std::array<float, 6> a_uv1{}, a_uv0{}, a_first{};
    render_arena_probe(r, film_map, 1, uv1_bound, true, &a_uv1);
    render_arena_probe(r, film_mirrored, 0, uv0_bound, true, &a_uv0);
    render_arena_probe(r, film_map, 0, plain_bound, true, &a_first);
    r.scene_pass->models.clear();
    r.scene_pass->primitives.clear();
    EXPECT_TRUE(uv1_bound && uv0_bound && plain_bound);
    float same_film = 0.0f, apart_film = 0.0f;
    for (size_t k = 0; k < 6; ++k) {
        // Largest disagreement over the six probes. One probe whose film moved to the other half
        // is enough to raise apart_film, while same_film needs all six to agree.
        same_film = std::max(same_film, std::fabs(a_uv1[k] - a_uv0[k]));
        apart_film = std::max(apart_film, std::fabs(a_uv1[k] - a_first[k]));
    }
    EXPECT_LT(same_film, 0.02f);
    EXPECT_GT(apart_film, 0.2f) << "the filmed half moved with the UV set";
}

// A mirrored layered sphere, see-through or refractive, is the same sphere: drawn with the
// clockwise twins of its family it matches the unmirrored one instead of showing its inside.
TEST_F(LayeredFrame, MirroredBlendedAndRefractiveLayeredSpheresDrawOutsideOut) {
    Renderer& r = *renderer_;
    NodeMaterialInputs blended = red_coat(0.05f);
    blended.opacity = 0.6f;
    blended.alpha_mode = 2;
    NodeMaterialInputs glass = red_coat(0.05f);
    glass.transmission.enabled = 1;
    glass.transmission.transmission_factor = 1.0f;
    glass.transmission.thickness_factor = 0.5f;
    for (const NodeMaterialInputs& m : {blended, glass}) {
        SCOPED_TRACE(m.alpha_mode == 2 ? "blended" : "refractive");
        bool mirrored_node = false;
        const Picture plain = render_probe_sphere(r, m);
        const Picture mirrored = render_probe_sphere(
            r, m,
            [&](Scene& s, int frame, double) {
                // Confirms that the engine recognised the node as mirrored, so that matching
                // pictures cannot come from a transform that was never flipped.
                if (frame == kProbeFrames - 1) mirrored_node = node_at(s, kProbeSphere)->mirrored;
            },
            true);
        EXPECT_TRUE(mirrored_node);
        // Inside out the two differ by tens of levels on average; outside out by rounding.
        const std::array<float, 2> same = disc_difference(plain, mirrored);
        // The mean is the strict bound, as an inside-out sphere changes the whole disc. The
        // largest difference is given more room, since a single pixel at the edge of a narrow
        // highlight can change by many levels.
        EXPECT_LT(same[0], 1.5f);
        EXPECT_LE(same[1], 24.0f);
    }
}

// A film node on screen across a change of render size: the metadata target is made again at the
// new size, the scale held to [0.15, 1].
TEST_F(LayeredFrame, TheMetadataTargetFollowsTheRenderSize) {
    Renderer& r = *renderer_;
    const float kept = r.render_scale;
    // One scale below the range, one inside it and one above. 0.1 is held to 0.15 and gives 38 x
    // 29 from 38.4 and 28.8; 0.5 gives 128 x 96; 2.0 is held to 1 and gives 256 x 192.
    for (float scale : {0.1f, 0.5f, 2.0f}) {
        r.render_scale = scale;
        render_targets_create(r, kW, kH, kW, kH);
        // The layered row contains the film spheres, without which the metadata pass would have
        // nothing to draw.
        render(r, true, nullptr, 2);
        const IridescenceSsrResources* res = iridescence_ssr_resources(r);
        ASSERT_NE(res, nullptr) << scale;
        const float s = std::clamp(scale, 0.15f, 1.0f);
        EXPECT_EQ(res->width, uint32_t(std::lround(kW * s))) << scale;
        EXPECT_EQ(res->height, uint32_t(std::lround(kH * s))) << scale;
    }
    r.render_scale = kept;
    // Restoring the scale alone is not enough: the targets keep their size until they are created
    // again, and other tests read pixels at full size.
    render_targets_create(r, kW, kH, kW, kH);
}

}  // namespace
}  // namespace alder
