// Hostile values in the demo's lit scene (shadows, ambient occlusion, reflections, glow and
// temporal anti-aliasing) on the software driver at 128 x 96: every case leaves the HDR target
// finite and the sky lit, and a bad node changes no pixel beyond what its sanitised twin does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/lighting_upload.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/frame/frame_3d.hpp"
#include "engine/renderer/frame/scene_frame.hpp"
#include "engine/renderer/materials/lighting.hpp"
#include "engine/renderer/passes/gpu_driven.hpp"
#include "engine/renderer/passes/scene_pass.hpp"
#include "engine/renderer/passes/screen_space.hpp"
#include "engine/renderer/passes/sky.hpp"
#include "engine/renderer/scene/building.hpp"
#include "engine/renderer/scene/records.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "engine/renderer/materials/layered_pbr_model.hpp"
#include "engine/renderer/textures/texture_store.hpp"
#include "platform/image/image.hpp"
#include "scene_demo_content.hpp"
#include "scene_demo_frame.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

constexpr uint32_t kW = 128, kH = 96;
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::nanf("");

struct Frame {
    std::vector<uint8_t> picture;  // RGBA8, the final output
    std::vector<float> hdr;        // RGBA, the HDR target
    std::array<float, 3> at(int x, int y) const {
        const uint8_t* p = &picture[(size_t(y) * kW + size_t(x)) * 4];
        return {float(p[0]), float(p[1]), float(p[2])};
    }
};

struct Rect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // inclusive
};

float luma(const std::array<float, 3>& c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }

std::array<float, 3> mean(const Frame& f, const Rect& r) {
    std::array<float, 3> s{0, 0, 0};
    int n = 0;
    for (int y = r.y0; y <= r.y1; ++y)
        for (int x = r.x0; x <= r.x1; ++x, ++n) {
            const auto c = f.at(x, y);
            for (int k = 0; k < 3; ++k) s[k] += c[k];
        }
    for (float& v : s) v /= float(std::max(n, 1));
    return s;
}

Mat4f translation(std::array<float, 3> p) {
    Mat4f m = mat4_identity();
    m[12] = p[0];
    m[13] = p[1];
    m[14] = p[2];
    return m;
}

// The extra node's place: in front of the spheres, clear of the demo's other objects.
constexpr std::array<float, 3> kNodeAt{-2.0f, 0.45f, 3.0f};
constexpr float kNodeHalf = 0.45f;

// The node's screen rectangle under the demo camera.
Rect node_rect() {
    const demo::OrbitCamera cam;
    const Mat4 vp = mat4_mul(demo::perspective(cam.fov_y, float(kW) / float(kH), 0.1f, 500.0f), demo::orbit_view(cam));
    Rect r{int(kW), int(kH), -1, -1};
    for (int c = 0; c < 8; ++c) {
        const float p[3] = {kNodeAt[0] + ((c & 1) ? kNodeHalf : -kNodeHalf),
                            kNodeAt[1] + ((c & 2) ? kNodeHalf : -kNodeHalf),
                            kNodeAt[2] + ((c & 4) ? kNodeHalf : -kNodeHalf)};
        float clip[4];
        for (int i = 0; i < 4; ++i) clip[i] = vp[i] * p[0] + vp[4 + i] * p[1] + vp[8 + i] * p[2] + vp[12 + i];
        const int x = int(std::lround((clip[0] / clip[3] * 0.5f + 0.5f) * kW));
        const int y = int(std::lround((0.5f - clip[1] / clip[3] * 0.5f) * kH));
        r.x0 = std::min(r.x0, x), r.x1 = std::max(r.x1, x), r.y0 = std::min(r.y0, y), r.y1 = std::max(r.y1, y);
    }
    return {std::max(r.x0, 0), std::max(r.y0, 0), std::min(r.x1, int(kW) - 1), std::min(r.y1, int(kH) - 1)};
}

// Adds the extra cube; `edit` may change its vertices and material before it is inserted.
double add_cube(Scene& scene, const std::function<void(std::vector<Vertex3D>&, NodeMaterialInputs&)>& edit = {}) {
    std::vector<Vertex3D> v;
    std::vector<uint32_t> i;
    demo::demo_box({kNodeHalf, kNodeHalf, kNodeHalf}, v, i);
    NodeMaterialInputs m;
    m.base_color[0] = 0.8f;
    m.base_color[1] = 0.4f;
    m.base_color[2] = 0.2f;
    m.roughness = 0.4f;
    if (edit) edit(v, m);
    const double h = scene_insert_node(scene, translation(kNodeAt));
    EXPECT_TRUE(scene_set_geometry(scene, h, std::move(v), std::move(i)));
    EXPECT_TRUE(scene_set_material(scene, h, m));
    return h;
}

using Build = std::function<void(Scene&)>;
using Before = std::function<void(Renderer&, Scene&, int)>;

class HostileScene : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("ALDER_LOCAL_LIGHT_SHADOWS", "0", 1);
        switches_reset();
        scene_local_light_shadows_reset();
        renderer_ = new Renderer(negotiate_renderer_device(nullptr, kW, kH, kW, kH));
        Renderer& r = *renderer_;
        r.render_scale = 1.0f;
        r.shadows_enabled = true;
        r.ambient_occlusion = true;
        r.ssr_enabled = true;
        r.taa_enabled = true;
        demo::demo_renderer_setup(r);  // glow on
    }
    static void TearDownTestSuite() {
        delete renderer_;
        unsetenv("ALDER_LOCAL_LIGHT_SHADOWS");
        switches_reset();
        scene_local_light_shadows_reset();
    }
    void TearDown() override { EXPECT_EQ(gpu::backend_validation_message_count(), 0u); }

    // A fresh scene made by `build`, through `frames` frames of the demo's frame from fresh targets
    // and histories; `before` runs ahead of each frame's preparation (after the demo's lighting).
    // Returns the last frame.
    Frame render(const Build& build, int frames, const Before& before = {}) {
        Renderer& r = *renderer_;
        // The sky and its lighting finish baking over the first frames: those go by once, ahead of
        // any picture that is compared.
        static bool warmed = false;
        if (!warmed) {
            warmed = true;
            render([](Scene& s) { demo::demo_scene_build(s); }, 8);
        }
        Scene scene = scene_create(false);
        build(scene);
        render_targets_create(r, kW, kH, kW, kH);
        // The frame counters seed the temporal patterns: every run starts them alike.
        r.frame_counter = r.taa_frame_counter = r.ssgi_frame_counter = 0;
        const auto path =
            std::filesystem::temp_directory_path() / ("alder_hostile_" + std::to_string(::getpid()) + ".png");
        Profiler profiler;
        const demo::OrbitCamera camera;
        for (int f = 0; f < frames; ++f) {
            renderer_begin_frame(r);
            if (f + 1 == frames) {
                r.screenshot_path = path.string();
                r.screenshot_requested = true;
            }
            renderer_camera_3d_set(r, demo::orbit_view(camera),
                                   demo::perspective(camera.fov_y, float(kW) / float(kH), 0.1f, 500.0f));
            namespace lo = lighting_offset;
            const auto& sun = r.sky->state.sun;
            r.lighting.set_vec4(lo::ambient, 1.0f, 1.0f, 1.0f, 0.0f);
            r.lighting.set_vec4(lo::light_dir, sun[0], sun[1], sun[2], 3.0f);
            r.lighting.set_vec4(lo::light_color, 1.0f, 0.95f, 0.9f, 1.0f);
            r.lighting.set_f32(lo::dir_light_count + 4, 1.0f);
            if (before) before(r, scene, f);
            screen_space_before_prepare(r, scene);
            renderer_scene_prepare(r, scene, profiler);
            frame_uniforms_update(r, 0.0f, 1.0f / 60.0f);
            render_frame_3d(r, scene, profiler);
            profiler_end_frame(profiler, r.device);
            r.device.poll(gpu::PollType::Wait);
        }
        Frame out;
        out.hdr = shader_test::halves_to_floats(shader_test::read_texture(r.device, r.queue, r.targets.hdr.texture, 8));
        std::ifstream in(path, std::ios::binary);
        const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::filesystem::remove(path);
        auto img = image::decode(reinterpret_cast<const uint8_t*>(png.data()), png.size());
        if (!img || img->width != kW || img->height != kH) {
            ADD_FAILURE() << "the screenshot is a 128 x 96 PNG";
            out.picture.assign(size_t(kW) * kH * 4, 0);
        } else {
            out.picture = image::to_rgba8(*img).pixels;
        }
        return out;
    }

    // The checks every hostile case must pass: a finite HDR target and a sky with no black pixel
    // (the top rows show only sky under the demo camera).
    static void expect_sound(const Frame& f, const std::string& what) {
        EXPECT_EQ(f.hdr.size(), size_t(kW) * kH * 4) << what;
        size_t non_finite = 0;
        for (float v : f.hdr) non_finite += std::isfinite(v) ? 0 : 1;
        EXPECT_EQ(non_finite, 0u) << what << ": non-finite HDR channels";
        int black = 0;
        for (int y = 0; y < 6; ++y)
            for (uint32_t x = 0; x < kW; ++x) black += luma(f.at(int(x), y)) == 0.0f ? 1 : 0;
        EXPECT_EQ(black, 0) << what << ": pure-black sky pixels";
    }

    // Largest channel difference between two pictures, outside `skip` when given.
    static int max_difference(const Frame& a, const Frame& b, std::optional<Rect> skip = std::nullopt) {
        int worst = 0;
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                if (skip && int(x) >= skip->x0 && int(x) <= skip->x1 && int(y) >= skip->y0 && int(y) <= skip->y1)
                    continue;
                for (int c = 0; c < 3; ++c) {
                    const size_t i = (size_t(y) * kW + x) * 4 + size_t(c);
                    worst = std::max(worst, std::abs(int(a.picture[i]) - int(b.picture[i])));
                }
            }
        return worst;
    }

    // Mirrored on each axis in turn: a cube is its own mirror image, so every picture must match
    // the plain scene's.
    static void expect_mirrors_match(const Frame& want, const std::function<Frame(const Mat4f&)>& draw,
                                     const std::string& what, int tolerance = 2) {
        for (int axis = 0; axis < 3; ++axis) {
            Mat4f m = translation(kNodeAt);
            m[size_t(axis * 5)] = -1.0f;
            const Frame f = draw(m);
            expect_sound(f, what);
            EXPECT_LE(max_difference(f, want), tolerance) << what << ", mirrored on axis " << axis;
        }
    }

    static Renderer* renderer_;
};

Renderer* HostileScene::renderer_ = nullptr;

// The demo scene with the extra cube; `edit` may change the cube's vertices and material, and
// `handle` receives the cube's handle.
Build cube_scene(std::function<void(std::vector<Vertex3D>&, NodeMaterialInputs&)> edit = {},
                               double* handle = nullptr, std::optional<Mat4f> transform = std::nullopt) {
    return [=](Scene& s) {
        demo::demo_scene_build(s);
        const double h = add_cube(s, edit);
        if (transform) {
            EXPECT_TRUE(scene_set_transform(s, h, *transform));
        }
        if (handle) *handle = h;
    };
}

TEST_F(HostileScene, TheSameSceneRendersTheSamePictureTwice) {
    // The comparisons below rely on this.
    const Frame a = render(cube_scene(), 3);
    const Frame b = render(cube_scene(), 3);
    expect_sound(a, "plain scene");
    EXPECT_EQ(max_difference(a, b), 0);
    const Rect r = node_rect();
    EXPECT_GT(r.x1 - r.x0, 4);
    EXPECT_GT(luma(mean(a, r)), 20.0f) << "the cube is lit";
}

TEST_F(HostileScene, ASunWithoutAUsableDirectionAddsNoTermAndBlackensNothing) {
    const Rect ground{int(kW) / 2 - 8, int(kH) - 12, int(kW) / 2 + 8, int(kH) - 4};
    const float dirs[][3] = {{kNaN, 1, 0}, {kInf, 1, 0}, {0, -kInf, 0}, {0, 0, 0}};
    for (const auto& d : dirs) {
        const std::string what = "sun (" + std::to_string(d[0]) + ", " + std::to_string(d[1]) + ", " +
                                 std::to_string(d[2]) + ")";
        const Frame f = render(cube_scene(), 3, [&](Renderer& r, Scene&, int) {
            r.lighting.set_vec4(lighting_offset::light_dir, d[0], d[1], d[2], 3.0f);
        });
        expect_sound(f, what);
        EXPECT_GT(luma(mean(f, ground)), 8.0f) << what << ": the environment still lights the ground";
        EXPECT_GT(luma(mean(f, node_rect())), 8.0f) << what << ": and the cube";
    }
}

TEST_F(HostileScene, ADirectionalLightWithAnInfiniteDirectionIsSkipped) {
    const Frame plain = render(cube_scene(), 3);
    const float dirs[][3] = {{kInf, 1, 0}, {1, -kInf, 1}, {kNaN, 1, 0}, {0, 0, 0}};
    for (const auto& d : dirs) {
        const std::string what = "directional light (" + std::to_string(d[0]) + ", " + std::to_string(d[1]) + ", " +
                                 std::to_string(d[2]) + ")";
        const Frame f = render(cube_scene(), 3, [&](Renderer& r, Scene&, int) {
            r.lighting.set_f32(lighting_offset::dir_light_count, 1.0f);
            r.lighting.set_vec4(lighting_offset::dir_lights, d[0], d[1], d[2], 2.0f);
            r.lighting.set_vec4(lighting_offset::dir_lights + 16, 1.0f, 1.0f, 1.0f, 0.0f);
        });
        expect_sound(f, what);
        EXPECT_LE(max_difference(f, plain), 2) << what;
    }
}

TEST_F(HostileScene, ANonFiniteTransformOnOneFrameIsRefusedAndLeavesNoTrace) {
    const Frame plain = render(cube_scene(), 4);
    for (const float bad : {kNaN, kInf}) {
        double cube = 0;
        Mat4f m = translation(kNodeAt);
        m[13] = bad;
        const Frame f = render(cube_scene({}, &cube), 4, [&](Renderer&, Scene& s, int frame) {
            testing::internal::CaptureStderr();
            if (frame == 1) {
                EXPECT_FALSE(scene_set_transform(s, cube, m));
            }
            if (frame == 2) {
                EXPECT_TRUE(scene_set_transform(s, cube, translation(kNodeAt)));
            }
            testing::internal::GetCapturedStderr();
            if (frame == 3) {
                for (float v : scene_node(s, cube)->prev_transform) EXPECT_TRUE(std::isfinite(v));
            }
        });
        expect_sound(f, "transform " + std::to_string(bad));
        EXPECT_LE(max_difference(f, plain), 2) << bad;
    }
}

TEST_F(HostileScene, InfiniteEmissionAndPointLightsLeaveTheTargetFinite) {
    // Emission past the target's range packs as the largest value it holds.
    auto emitting = [](float e) {
        return cube_scene([e](auto&, NodeMaterialInputs& m) { m.emissive[0] = m.emissive[1] = m.emissive[2] = e; });
    };
    const Frame f = render(emitting(kInf), 3);
    expect_sound(f, "infinite emission");
    EXPECT_LE(max_difference(f, render(emitting(65504.0f), 3)), 2);
    EXPECT_GT(luma(mean(f, node_rect())), 200.0f) << "the node glows";

    // A point light written straight into the block, past the writer's clamp: the shader's own
    // output rule keeps every texel finite.
    const float light[4] = {kNodeAt[0], kNodeAt[1] + 1.0f, kNodeAt[2] + 0.8f, 2.5f};
    for (const float intensity : {kInf, 3e38f}) {
        const Frame lit = render(cube_scene(), 3, [&](Renderer& r, Scene&, int) {
            r.lighting.set_f32(lighting_offset::point_light_count, 1.0f);
            r.lighting.set_vec4(lighting_offset::point_lights, light[0], light[1], light[2], light[3]);
            r.lighting.set_vec4(lighting_offset::point_lights + 16, 1.0f, 0.0f, 1.0f, intensity);
        });
        expect_sound(lit, "point light " + std::to_string(intensity));
        EXPECT_GT(luma(mean(lit, node_rect())), 100.0f) << intensity << ": the light shows on the cube";
    }
    // Through the writer an infinite light is the same as the largest one it keeps.
    auto through_writer = [&](float intensity) {
        return render(cube_scene(), 3, [&](Renderer& r, Scene&, int) {
            const PointLight p{{light[0], light[1], light[2]}, light[3], {1.0f, 0.5f, 1.0f}, intensity};
            EXPECT_TRUE(lighting_point_lights_write(r.lighting, std::span<const PointLight>(&p, 1)));
        });
    };
    const Frame written = through_writer(kInf);
    expect_sound(written, "written infinite point light");
    EXPECT_LE(max_difference(written, through_writer(kLightValueMax)), 2);
}

TEST_F(HostileScene, ZeroLengthNormalsAndTangentsShadeByTheFaceNormal) {
    Renderer& r = *renderer_;
    r.physical_transmission = true;
    const Rect box = node_rect();
    const Rect inner{box.x0 + 2, box.y0 + 2, box.x1 - 2, box.y1 - 2};
    struct Case {
        const char* what;
        bool normals, tangents, along;  // along: tangents parallel to the normals
    } cases[] = {{"zero normals", true, false, false},
                 {"zero tangents", false, true, false},
                 {"both", true, true, false},
                 {"tangents along the normals", false, false, true}};
    for (const bool refractive : {false, true}) {
        auto material = [refractive](NodeMaterialInputs& m) {
            if (!refractive) return;
            m.transmission.enabled = 1;
            m.transmission.transmission_factor = 1.0f;
            m.transmission.thickness_factor = 0.3f;
        };
        const Frame want = render(cube_scene([&](std::vector<Vertex3D>&, NodeMaterialInputs& m) { material(m); }), 3);
        for (const Case& c : cases) {
            const std::string what = std::string(refractive ? "refractive, " : "opaque, ") + c.what;
            const Frame f = render(cube_scene([&](std::vector<Vertex3D>& v, NodeMaterialInputs& m) {
                                       material(m);
                                       for (Vertex3D& x : v) {
                                           if (c.normals) x.normal[0] = x.normal[1] = x.normal[2] = 0.0f;
                                           if (c.tangents) x.tangent[0] = x.tangent[1] = x.tangent[2] = 0.0f;
                                           if (c.along)
                                               for (int k = 0; k < 3; ++k) x.tangent[k] = x.normal[k];
                                       }
                                   }),
                                   3);
            expect_sound(f, what);
            const auto got = mean(f, inner), ref = mean(want, inner);
            EXPECT_GT(luma(got), 20.0f) << what << ": the cube is not black";
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], ref[k], 4.0f) << what << " channel " << k;
            EXPECT_LE(max_difference(f, want, box), 2) << what << ": outside the cube";
        }
    }
    r.physical_transmission = false;
}

TEST_F(HostileScene, AMirroredNodeIsDrawnOutsideOut) {
    // A cube is its own mirror image: mirrored on any axis it must draw as the plain cube does.
    const Frame want = render(cube_scene(), 3);
    for (int axis = 0; axis < 3; ++axis) {
        Mat4f m = translation(kNodeAt);
        m[size_t(axis * 5)] = -1.0f;
        double cube = 0;
        const Frame f = render(cube_scene({}, &cube, m), 3, [&](Renderer&, Scene& s, int frame) {
            if (frame == 2) {
                EXPECT_EQ(scene_node(s, cube)->mirrored, 1);
            }
        });
        expect_sound(f, "mirrored");
        EXPECT_LE(max_difference(f, want), 2) << "mirrored on axis " << axis;
    }
}

void make_glass(NodeMaterialInputs& m, bool double_sided) {
    m.opacity = 0.5f;
    m.alpha_mode = 2;
    m.double_sided = double_sided ? 1 : 0;
}

TEST_F(HostileScene, AMirroredTransparentNodeIsDrawnOutsideOut) {
    Renderer& r = *renderer_;
    struct Case {
        const char* what;
        uint32_t mode;  // 0 sorted, 2 weighted
        bool taa;       // sorted draws take the reactive pipelines under TAA
        bool double_sided;
    } cases[] = {{"sorted reactive", 0, true, false}, {"sorted reactive two-sided", 0, true, true},
                 {"sorted", 0, false, false},         {"sorted two-sided", 0, false, true},
                 {"weighted", 2, true, false},        {"weighted two-sided", 2, true, true}};
    for (const Case& c : cases) {
        r.transparency_mode = c.mode;
        r.taa_enabled = c.taa;
        auto edit = [&c](std::vector<Vertex3D>&, NodeMaterialInputs& m) { make_glass(m, c.double_sided); };
        const Frame want = render(cube_scene(edit), 3);
        expect_mirrors_match(
            want, [&](const Mat4f& m) { return render(cube_scene(edit, nullptr, m), 3); }, c.what);
    }
    r.transparency_mode = 1;
    r.taa_enabled = true;
}

TEST_F(HostileScene, AMirroredRefractiveNodeIsDrawnOutsideOut) {
    Renderer& r = *renderer_;
    r.physical_transmission = true;
    for (const bool taa : {true, false})  // reactive refraction under TAA
        for (const bool double_sided : {false, true}) {
            r.taa_enabled = taa;
            auto edit = [=](std::vector<Vertex3D>&, NodeMaterialInputs& m) {
                m.transmission.enabled = 1;
                m.transmission.transmission_factor = 1.0f;
                m.transmission.thickness_factor = 0.3f;
                m.double_sided = double_sided ? 1 : 0;
            };
            // The refraction of the silhouette's pixels may differ by a few levels (the mirrored
            // triangles' edges run the other way round); two-sided refraction writes without depth,
            // so where two faces overlap the later one wins, and a mirror reorders the faces within
            // the mesh. Inside out, both differ by over 140.
            const Frame want = render(cube_scene(edit), 3);
            const std::string what =
                std::string(taa ? "reactive " : "") + "refractive" + (double_sided ? " two-sided" : "");
            expect_mirrors_match(
                want, [&](const Mat4f& m) { return render(cube_scene(edit, nullptr, m), 3); }, what,
                double_sided ? 8 : 4);
        }
    r.physical_transmission = false;
    r.taa_enabled = true;
}

TEST_F(HostileScene, AMirroredLayeredNodeIsDrawnOutsideOut) {
    auto edit = [](std::vector<Vertex3D>&, NodeMaterialInputs& m) {
        m.layered.clearcoat_present = 1;
        m.layered.clearcoat_factor = 1.0f;
        m.layered.clearcoat_roughness = 0.2f;
    };
    double cube = 0;
    const Frame want = render(cube_scene(edit, &cube), 3, [&](Renderer&, Scene& s, int frame) {
        if (frame == 2) {
            EXPECT_TRUE(scene_node(s, cube)->layered_bind_group) << "drawn through the layered pipelines";
        }
    });
    // The clearcoat's sharp highlight on the narrow side face seen at a grazing angle magnifies
    // rounding there by a level; inside out, the cube differs by over 160.
    expect_mirrors_match(
        want, [&](const Mat4f& m) { return render(cube_scene(edit, nullptr, m), 3); }, "layered", 4);
}

// A cube without UVs or tangents (every vertex at uv 0, tangent 0) draws through the textured
// pipelines what the pipelines without texture reads draw: its texture footprint is one point,
// which must sample as the texel there, not as NaN (the anisotropic sampler on the software driver).
TEST_F(HostileScene, ACubeWithoutUvsOrTangentsDrawsAsWithoutTextureReads) {
    Renderer& r = *renderer_;
    auto flat = [](std::vector<Vertex3D>& v) {
        for (Vertex3D& x : v) {
            x.uv[0] = x.uv[1] = 0.0f;
            x.tangent[0] = x.tangent[1] = x.tangent[2] = x.tangent[3] = 0.0f;
        }
    };
    struct Case {
        const char* what;
        std::function<void(NodeMaterialInputs&)> material;
        bool crowded;  // enough plain nodes for the GPU-driven path
    } cases[] = {
        {"opaque", {}, false},
        {"GPU-driven", {}, true},
        {"blended", [](NodeMaterialInputs& m) { make_glass(m, true); }, false},
        {"layered",
         [](NodeMaterialInputs& m) {
             m.layered.clearcoat_present = 1;
             m.layered.clearcoat_factor = 1.0f;
         },
         false},
        {"refractive",
         [](NodeMaterialInputs& m) {
             m.transmission.enabled = 1;
             m.transmission.transmission_factor = 1.0f;
             m.transmission.thickness_factor = 0.3f;
         },
         false},
    };
    r.physical_transmission = true;
    const Rect box = node_rect();
    for (const Case& c : cases) {
        auto draw = [&](bool textured) {
            shader_test::EnvGuard skip("ALDER_SKIP", textured ? std::optional<std::string>("default_textures")
                                                              : std::nullopt);
            switches_reset();
            return render(
                [&](Scene& s) {
                    cube_scene([&](std::vector<Vertex3D>& v, NodeMaterialInputs& m) {
                        flat(v);
                        m.emissive[1] = 0.5f;
                        if (c.material) c.material(m);
                    })(s);
                    if (c.crowded) demo::demo_scene_add_cube_grid(s, 48);
                },
                3, [&](Renderer& rr, Scene& s, int frame) {
                    if (frame == 2 && c.crowded) {
                        EXPECT_EQ(s.gpu_driven_active, 1) << c.what;
                        EXPECT_TRUE(rr.gpu_driven && rr.gpu_driven->gpu_driven_enabled) << c.what;
                    }
                });
        };
        const Frame textured = draw(true), plain = draw(false);
        switches_reset();
        expect_sound(textured, c.what);
        EXPECT_GT(luma(mean(textured, box)), 20.0f) << c.what << ": the cube is not black";
        float worst = 0.0f;
        for (int y = box.y0; y <= box.y1; ++y)
            for (int x = box.x0; x <= box.x1; ++x)
                for (int k = 0; k < 3; ++k) {
                    const size_t i = (size_t(y) * kW + size_t(x)) * 4 + size_t(k);
                    worst = std::max(worst, std::fabs(textured.hdr[i] - plain.hdr[i]) / std::max(1.0f, std::fabs(plain.hdr[i])));
                }
        EXPECT_LE(worst, 1.0f / 255.0f) << c.what;
    }
    r.physical_transmission = false;
}

// The layered and transmission maps of a cube without UVs read the texel there too: with a
// uniform map, the cube draws as it does with its UVs.
TEST_F(HostileScene, LayeredAndTransmissionMapsOfACubeWithoutUvsAreRead) {
    Renderer& r = *renderer_;
    const std::vector<uint8_t> grey(4 * 4 * 4, 200);
    const uint32_t map = register_texture(r, 4, 4, grey.data(), grey.size(), false, false, 0, 0.5f);
    ASSERT_NE(map, 0u);
    const LayeredTextureSlot slot{.state = 1, .runtime_id = map};
    struct Case {
        const char* what;
        std::function<void(NodeMaterialInputs&)> material;
    } cases[] = {
        {"clearcoat map",
         [&](NodeMaterialInputs& m) {
             m.layered.clearcoat_present = 1;
             m.layered.clearcoat_factor = 1.0f;
             m.layered.slots[kSlotClearcoat] = slot;
         }},
        {"transmission map",
         [&](NodeMaterialInputs& m) {
             m.transmission.enabled = 1;
             m.transmission.transmission_factor = 1.0f;
             m.transmission.thickness_factor = 0.3f;
             m.transmission.transmission_texture = slot;
         }},
    };
    r.physical_transmission = true;
    const Rect box = node_rect();
    const Rect inner{box.x0 + 2, box.y0 + 2, box.x1 - 2, box.y1 - 2};
    for (const Case& c : cases) {
        auto draw = [&](bool uvs) {
            return render(cube_scene([&](std::vector<Vertex3D>& v, NodeMaterialInputs& m) {
                              if (!uvs)
                                  for (Vertex3D& x : v) x.uv[0] = x.uv[1] = 0.0f;
                              c.material(m);
                          }),
                          3);
        };
        const Frame want = draw(true), got = draw(false);
        expect_sound(got, c.what);
        const auto g = mean(got, inner), w = mean(want, inner);
        EXPECT_GT(luma(g), 20.0f) << c.what << ": the cube is not black";
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(g[k], w[k], 4.0f) << c.what << " channel " << k;
    }
    r.physical_transmission = false;
}

TEST_F(HostileScene, AMirroredNodeAmongGpuDrivenNodesIsDrawnOutsideOut) {
    // Enough plain opaque nodes for the GPU-driven path to take them.
    auto crowded = [](std::optional<Mat4f> m) {
        return [=](Scene& s) {
            cube_scene({}, nullptr, m)(s);
            demo::demo_scene_add_cube_grid(s, 48);
        };
    };
    auto check = [](Renderer& r, Scene& s, int frame) {
        if (frame == 2) {
            EXPECT_EQ(s.gpu_driven_active, 1);
            EXPECT_TRUE(r.gpu_driven && r.gpu_driven->gpu_driven_enabled);
        }
    };
    const Frame want = render(crowded(std::nullopt), 3, check);
    expect_mirrors_match(
        want, [&](const Mat4f& m) { return render(crowded(m), 3, check); }, "GPU-driven");
}

TEST_F(HostileScene, AMirroredCachedModelIsDrawnOutsideOut) {
    // The cube's node is drawn on the first frame only; from the second frame its buffers, material
    // and uniform bytes (for its own transform) draw as a cached model instead.
    Renderer& r = *renderer_;
    ASSERT_TRUE(r.scene_pass);
    using Edit = std::function<void(std::vector<Vertex3D>&, NodeMaterialInputs&)>;
    struct Case {
        const char* what;
        Edit edit;
        int tolerance;
    } cases[] = {
        {"blended", [](auto&, NodeMaterialInputs& m) { make_glass(m, false); }, 2},
        {"blended two-sided", [](auto&, NodeMaterialInputs& m) { make_glass(m, true); }, 2},
    };
    for (const Case& c : cases) {
        auto draw = [&](const Mat4f& transform) {
            double cube = 0;
            const Frame f = render(cube_scene(c.edit, &cube, transform), 4, [&](Renderer&, Scene& s, int frame) {
                if (frame != 1) return;
                const SceneNode& n = *scene_node(s, cube);
                ASSERT_TRUE(n.uniform_slot_assigned && n.vertex_buffer && n.index_buffer && n.material_bind_group);
                r.queue.write_buffer(r.model_uniform_pool, 0,
                                     s.uniform_staging.data() + n.uniform_slot * kUniformSlotBytes, sizeof(Uniforms3D));
                const NodeMaterialInputs mat = scene_node_material(n);
                ModelPrimitive p;
                p.material_bind_group = n.material_bind_group;
                p.layered = mat.layered;
                p.layered_bind_group = n.layered_bind_group;
                p.vertex_buffer = n.vertex_buffer;
                p.index_buffer = n.index_buffer;
                p.index_count = n.index_count;
                p.alpha_mode = mat.alpha_mode;
                p.double_sided = mat.double_sided;
                for (int a = 0; a < 3; ++a) p.local_min[a] = -kNodeHalf, p.local_max[a] = kNodeHalf;
                CachedModel m;
                m.transform = transform;
                m.mesh_key = 41;
                r.scene_pass->primitives[41] = std::vector<ModelPrimitive>{p};
                r.scene_pass->models = {m};
                NodeFlags hide;
                hide.visible = 0;
                EXPECT_TRUE(scene_set_flags(s, cube, hide));
            });
            r.scene_pass->models.clear();
            r.scene_pass->primitives.clear();
            return f;
        };
        expect_mirrors_match(draw(translation(kNodeAt)), draw, std::string("cached ") + c.what, c.tolerance);
    }
}

TEST_F(HostileScene, NodesWithEqualMaterialsShareOneBindGroup) {
    // Every bind group is a driver object (on the software driver, a memory mapping): a crowd of
    // nodes with a few materials must not make one per node.
    size_t distinct = 0, nodes = 0;
    render(
        [](Scene& s) {
            demo::demo_scene_build(s);
            demo::demo_scene_add_crowd(s, 300);
        },
        2,
        [&](Renderer&, Scene& s, int frame) {
            if (frame != 1) return;
            std::vector<gpu::BindGroup> seen;
            for (const SceneNode& n : s.nodes) {
                if (!node_occupied(n) || !n.material_bind_group) continue;
                ++nodes;
                if (std::none_of(seen.begin(), seen.end(), [&](const gpu::BindGroup& g) { return g == n.material_bind_group; }))
                    seen.push_back(n.material_bind_group);
            }
            distinct = seen.size();
        });
    EXPECT_GE(nodes, 300u);
    // The crowd's cubes share one material (their colours are vertex tints); the demo's own
    // objects add theirs.
    EXPECT_GE(distinct, 2u);
    EXPECT_LE(distinct, 12u);
}

TEST_F(HostileScene, MaterialFactorsOutsideTheirRangesDrawAsTheirClampedValues) {
    struct Case {
        const char* what;
        float roughness, metallic, emission;
        float want_roughness, want_metallic, want_emission;
    } cases[] = {{"out of range", -1.0f, 5.0f, -1e30f, 0.0f, 1.0f, 0.0f},
                 {"NaN", kNaN, kNaN, kNaN, 1.0f, 0.0f, 0.0f},
                 {"past one", 7.0f, -3.0f, 0.0f, 1.0f, 0.0f, 0.0f}};
    auto with = [](float roughness, float metallic, float emission) {
        return cube_scene([=](auto&, NodeMaterialInputs& m) {
            m.roughness = roughness;
            m.metallic = metallic;
            m.emissive[0] = m.emissive[1] = m.emissive[2] = emission;
        });
    };
    for (const Case& c : cases) {
        const Frame f = render(with(c.roughness, c.metallic, c.emission), 3);
        expect_sound(f, c.what);
        EXPECT_LE(max_difference(f, render(with(c.want_roughness, c.want_metallic, c.want_emission), 3)), 2) << c.what;
    }
}

// The first frame over new targets writes the material target as later frames do (the SSR
// march reads it): a new scene's first two frames once held (0, 0) everywhere.
TEST_F(HostileScene, TheFirstFrameOverNewTargetsWritesTheMaterialTarget) {
    Renderer& r = *renderer_;
    auto material = [&] { return shader_test::read_texture(r.device, r.queue, r.targets.material.texture, 2); };
    std::vector<uint8_t> first, second;
    render(cube_scene(), 4,
           [&](Renderer&, Scene&, int f) {
               if (f == 1) first = material();
               if (f == 2) second = material();
           });
    const std::vector<uint8_t> settled = material();
    ASSERT_EQ(first.size(), size_t(kW) * kH * 2);
    auto written = [](const std::vector<uint8_t>& m) {
        size_t n = 0;
        for (size_t i = 0; i + 1 < m.size(); i += 2) n += (m[i] | m[i + 1]) ? 1 : 0;
        return n;
    };
    EXPECT_GT(written(settled), size_t(kW) * kH / 2) << "the ground and the objects write roughness";
    for (const auto* m : {&first, &second}) {
        // Only the jitter moves a few edge pixels.
        size_t moved = 0;
        for (size_t i = 0; i < m->size(); ++i) moved += std::abs(int((*m)[i]) - int(settled[i])) > 8 ? 1 : 0;
        EXPECT_LT(moved, m->size() / 20) << (m == &first ? "frame 1" : "frame 2");
        EXPECT_GT(written(*m), written(settled) * 95 / 100);
    }
}

}  // namespace
}  // namespace alder
