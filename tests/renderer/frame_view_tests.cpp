// The frame view: the jitter sequence, the history resets, and every pass of a real 3D frame
// reading the previous frame's camera from it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/frame_view.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/frame/frame_3d.hpp"
#include "engine/renderer/frame/scene_frame.hpp"
#include "engine/renderer/materials/material_system.hpp"
#include "engine/renderer/passes/screen_space.hpp"
#include "engine/renderer/post/post_chain_frame.hpp"
#include "engine/renderer/scene/building.hpp"
#include "engine/renderer/scene/records.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "scene_demo_frame.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

// Checks that the frame view yields the right jitter and previous camera, first by itself on the
// CPU and then through whole rendered frames. The CPU tests drive it in pairs, a refresh that
// computes this frame's matrices and an advance that turns them into the previous ones, so
// skipping the advance leaves the sequence where it was. The fixture renders a small scene on one
// shared renderer, reads back the uniform bytes the passes were given and compares them with
// matrices computed here. The helpers at the top build cameras that differ in orbit yaw alone and
// pull matrices out of raw bytes.
Mat4 camera_at(float x) {
    demo::OrbitCamera c;
    c.yaw += x;
    return demo::orbit_view(c);
}

// Copies the 16 floats (64 bytes) at a byte offset. A buffer too short for them gives an all-zero
// matrix, which then fails the comparison instead of reading past the end.
Mat4 mat_at(const std::vector<uint8_t>& bytes, size_t offset) {
    Mat4 m{};
    if (bytes.size() >= offset + 64) std::memcpy(m.data(), bytes.data() + offset, 64);
    return m;
}

// Compares by the largest difference of a single element, so one message covers the whole matrix.
// The tolerance allows for rounding between matrices computed along different paths.
void expect_near(const Mat4& a, const Mat4& b, const char* what) {
    float worst = 0.0f;
    for (size_t i = 0; i < 16; ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    EXPECT_LT(worst, 1e-5f) << what;
}

// `x` is a yaw offset, while the camera position stays fixed whatever the yaw. `jitter` switches
// TAA as well, so the two flags change together here.
FrameViewInput input(float x, bool jitter = false) {
    return {.view = camera_at(x),
            .proj = demo::perspective(1.0f, 4.0f / 3.0f, 0.1f, 100.0f),
            .camera_position = {0.0f, 1.0f, 5.0f},
            .render_width = 64,
            .render_height = 48,
            .render_scale = 1.0f,
            .jitter = jitter,
            .taa = jitter};
}

TEST(FrameViewJitter, EightHaltonPointsCentredOnZeroWithinAPixel) {
    // Halton (2, 3) from its second point: (1/2, 1/3), (1/4, 2/3), (3/4, 1/9), ...
    const float expected[8][2] = {{1 / 2.f, 1 / 3.f}, {1 / 4.f, 2 / 3.f}, {3 / 4.f, 1 / 9.f}, {1 / 8.f, 4 / 9.f},
                                  {5 / 8.f, 7 / 9.f}, {3 / 8.f, 2 / 9.f}, {7 / 8.f, 5 / 9.f}, {1 / 16.f, 8 / 9.f}};
    FrameView v;
    float sum[2] = {0, 0};
    for (uint32_t i = 0; i < 8; ++i) {
        // The table holds raw Halton values in 0 to 1, and subtracting 0.5 centres them: phase 0
        // is (0, -1/6) pixel and phase 1 is (-1/4, 1/6).
        frame_view_refresh(v, input(0.0f, true));
        for (int a = 0; a < 2; ++a) {
            EXPECT_NEAR(v.jitter_px[a], expected[i][a] - 0.5f, 1e-6f) << "phase " << i;
            EXPECT_LT(std::fabs(v.jitter_px[a]), 0.5f);
            sum[a] += v.jitter_px[a];
        }
        // The jittered projection moves a point by the jitter, in pixels of the render size.
        const std::array<float, 4> p = {0.3f, -0.2f, -4.0f, 1.0f};
        // Matrices are column-major, so element (row, k) sits at k * 4 + row. Dividing by w makes
        // the two projections comparable in normalised device coordinates.
        auto ndc = [&](const Mat4& m) {
            float c[4] = {0, 0, 0, 0};
            for (int row = 0; row < 4; ++row)
                for (int k = 0; k < 4; ++k) c[row] += m[k * 4 + row] * p[size_t(k)];
            return std::array<float, 2>{c[0] / c[3], c[1] / c[3]};
        };
        const auto plain = ndc(v.view_proj), moved = ndc(v.jittered_view_proj);
        // Normalised coordinates span 2 units over the 64 pixels, hence the factor 0.5 * 64: a
        // jitter of -1/4 pixel is a shift of -0.0078125.
        EXPECT_NEAR((moved[0] - plain[0]) * 0.5f * 64.0f, v.jitter_px[0], 1e-3f);
        // Normalised y points up while pixel rows count downwards, so the sign flips: -1/6 pixel
        // at 48 rows is a shift of about +0.0069.
        EXPECT_NEAR(-(moved[1] - plain[1]) * 0.5f * 48.0f, v.jitter_px[1], 1e-3f);
        frame_view_advance(v);
    }
    // Centred: the mean offset of the eight lies within 1/16 pixel of 0.
    EXPECT_NEAR(sum[0] / 8.0f, 0.0f, 0.0625f);
    // The y values add up to 36/9 = 4, exactly the eight halves taken off. The x values add up to
    // 3.5625, so their mean is about -0.055, just inside the bound.
    EXPECT_NEAR(sum[1] / 8.0f, 0.0f, 0.0625f);
    frame_view_refresh(v, input(0.0f, true));
    EXPECT_NEAR(v.jitter_px[0], 0.0f, 1e-6f) << "the ninth frame starts the sequence again";

    // Without jitter the projection is the camera's.
    FrameView off;
    frame_view_refresh(off, input(0.0f, false));
    EXPECT_EQ(off.jitter_px, (std::array<float, 2>{0.0f, 0.0f}));
    EXPECT_EQ(off.jittered_proj, off.proj);
}

TEST(FrameViewHistory, AdvanceKeepsThePreviousFrameAndEachResetDropsIt) {
    FrameView v;
    frame_view_refresh(v, input(0.0f));
    EXPECT_FALSE(v.has_history) << "the first frame has none";
    // With no earlier frame the previous matrix equals the current one, so a reprojection through
    // it finds no camera motion.
    EXPECT_EQ(v.prev_view_proj, v.view_proj);
    const Mat4 first = v.view_proj;
    frame_view_advance(v);
    frame_view_refresh(v, input(0.2f));
    frame_view_refresh(v, input(0.2f));  // a second refresh in the same frame changes nothing
    EXPECT_TRUE(v.has_history);
    EXPECT_EQ(v.prev_view_proj, first);
    EXPECT_NE(v.view_proj, first);

    // Each change may act on the view itself, as the cut does, or on the next input. The lambdas
    // capture nothing, which lets them convert to plain function pointers.
    struct Case {
        const char* what;
        void (*change)(FrameView&, FrameViewInput&);
    } cases[] = {
        {"cut", [](FrameView& f, FrameViewInput&) { frame_view_cut(f); }},
        {"resize", [](FrameView&, FrameViewInput& in) { in.render_width = 80; }},
        {"render scale", [](FrameView&, FrameViewInput& in) { in.render_scale = 0.5f; }},
        {"TAA on", [](FrameView&, FrameViewInput& in) { in.taa = in.jitter = true; }},
        {"NaN camera", [](FrameView&, FrameViewInput& in) { in.view[13] = std::nanf(""); }},
        {"NaN position", [](FrameView&, FrameViewInput& in) { in.camera_position[1] = std::nanf(""); }},
    };
    for (const Case& c : cases) {
        FrameView f;
        // Three complete frames build up a history first, so there is something for the change to
        // drop.
        for (int i = 0; i < 3; ++i) {
            frame_view_refresh(f, input(0.1f * float(i), false));
            frame_view_advance(f);
        }
        FrameViewInput in = input(0.5f, false);
        c.change(f, in);
        // Read after the change and before the refresh, so the expected step of one is counted in
        // the refresh alone.
        const uint64_t resets = f.resets;
        frame_view_refresh(f, in);
        EXPECT_FALSE(f.has_history) << c.what;
        EXPECT_EQ(f.resets, resets + 1) << c.what;
        EXPECT_EQ(f.jitter_phase, 0u) << c.what;
        // NaN never compares equal to itself, so the matrices are compared only when the view
        // reports a finite camera.
        if (f.finite) {
            EXPECT_EQ(f.prev_view_proj, f.view_proj) << c.what << ": no history is read across it";
        }
        // The same input is used again: a new size, scale or TAA setting is no longer a change and
        // history returns, whereas a NaN is still there and keeps it away.
        frame_view_advance(f);
        // The frame after: history again, unless the camera was not finite.
        frame_view_refresh(f, in);
        EXPECT_EQ(f.has_history, f.finite) << c.what;
    }
}

// A renderer at 64 x 64 with SSR and the volumetric fog on and TAA off, over one quad node at
// the origin (an identity model: its previous model-view-projection is the previous
// view-projection).
class FrameViewFrame : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Both variables are unset before the switches are reset and the device is negotiated, so
        // neither step sees a value left in the shell.
        unsetenv("ALDER_FORCE_RENDER_TIER");
        unsetenv("ALDER_SKIP");
        switches_reset();
        // One renderer serves the whole suite, so its histories and counters carry over from test
        // to test. Tests must set up their own earlier frames and compare counters with a saved
        // value.
        renderer_ = new Renderer(negotiate_renderer_device(nullptr, 64, 64, 64, 64));
    }
    static void TearDownTestSuite() { delete renderer_; }
    void SetUp() override {
        Renderer& r = *renderer_;
        r.taa_enabled = false;
        r.ssr_enabled = true;
        post_chain_state(r).fog.enabled = true;
        scene_ = std::make_unique<Scene>(scene_create(false));
        const double node = scene_insert_node(*scene_);
        std::vector<Vertex3D> v(4);
        const float xy[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
        for (int i = 0; i < 4; ++i) {
            v[size_t(i)].position[0] = xy[i][0];
            v[size_t(i)].position[1] = 0.0f;
            // The second column goes to z, so the quad lies flat in the plane y = 0 with its
            // normals along +y.
            v[size_t(i)].position[2] = xy[i][1];
            v[size_t(i)].normal[1] = 1.0f;
        }
        // The winding agrees with the normals: for 0, 2, 1 the edges (2, 0, 2) and (2, 0, 0) have
        // the cross product (0, 4, 0).
        ASSERT_TRUE(scene_set_geometry(*scene_, node, std::move(v), {0, 2, 1, 0, 3, 2}));
    }
    void TearDown() override { EXPECT_EQ(gpu::backend_validation_message_count(), 0u); }

    void frame(const Mat4& view) {
        Renderer& r = *renderer_;
        renderer_begin_frame(r);
        renderer_camera_3d_set(r, view, demo::perspective(1.0f, 1.0f, 0.1f, 200.0f));
        screen_space_before_prepare(r, *scene_);
        renderer_scene_prepare(r, *scene_, profiler_);
        frame_uniforms_update(r, 0.5f, 1.0f / 60.0f);
        render_frame_3d(r, *scene_, profiler_);
        // Waits for the submitted work, so each frame is finished before the next one begins or a
        // test reads its buffers.
        r.device.poll(gpu::PollType::Wait);
    }

    // The previous view-projection each family was given for the last frame.
    struct Used {
        Mat4 per_view, node, ssr, fog;
        // The tests expect 0.1 when history is read and 1.0 when it is not, so a larger value
        // means less history.
        float ssr_history_weight = 0.0f;
    };
    Used used() {
        Renderer& r = *renderer_;
        Used u;
        // The literal offsets 192, 80 and 64 in this method must follow the layouts of the uniform
        // blocks. A field inserted ahead of a matrix would make the read pick up other bytes.
        u.per_view = mat_at(shader_test::read_buffer(r.device, r.queue, r.material_system->per_view_buffer), 192);
        // The node's matrix comes from the scene's CPU staging bytes, at the node's own slot. The
        // last occupied node wins, which is unambiguous with the single node from SetUp.
        for (const SceneNode& n : scene_->nodes)
            if (n.state != kNodeVacant)
                u.node = mat_at(scene_->uniform_staging,
                                size_t(n.uniform_slot) * kUniformSlotBytes + offsetof(Uniforms3D, prev_mvp));
        const std::vector<uint8_t> ssr =
            shader_test::read_buffer(r.device, r.queue, r.screen_space->ssr.temporal_uniform);
        u.ssr = mat_at(ssr, 80);
        std::memcpy(&u.ssr_history_weight, ssr.data(), 4);
        const PostChainState& pc = post_chain_state(r);
        EXPECT_TRUE(pc.fog_resources.has_value()) << "the volumetric fog ran";
        // The expectation above records a failure but does not return, so this check keeps an
        // empty optional from being dereferenced.
        if (pc.fog_resources) u.fog = mat_at(shader_test::read_buffer(r.device, r.queue, pc.fog_resources->params), 64);
        return u;
    }

    // Every family's previous view-projection is `m` (an identity model: the node's is too).
    static void expect_all(const Used& u, const Mat4& m, const std::string& when) {
        expect_near(u.per_view, m, ("per-view uniforms " + when).c_str());
        expect_near(u.node, m, ("scene node motion " + when).c_str());
        expect_near(u.ssr, m, ("SSR history reprojection " + when).c_str());
        expect_near(u.fog, m, ("volumetric fog history " + when).c_str());
    }

    static Renderer* renderer_;
    std::unique_ptr<Scene> scene_;
    Profiler profiler_;
};

Renderer* FrameViewFrame::renderer_ = nullptr;

TEST_F(FrameViewFrame, EveryFamilyReadsThePreviousFramesViewProjectionWithTaaOff) {
    Renderer& r = *renderer_;
    const Mat4 proj = demo::perspective(1.0f, 1.0f, 0.1f, 200.0f);
    frame(camera_at(0.0f));
    // Computed from the camera directly and not taken from the renderer's frame view, so an error
    // there cannot cancel out. The projection must match the one in frame().
    const Mat4 first = mat4_mul(proj, camera_at(0.0f));
    frame(camera_at(0.05f));
    ASSERT_FALSE(r.histories.taa_written) << "TAA stays off";
    const Used u = used();
    expect_all(u, first, "after a move");
    EXPECT_FLOAT_EQ(u.ssr_history_weight, 0.1f) << "the SSR history of the first frame is read";

    // A cut: the next frame reads no history; its previous matrices are its own.
    renderer_camera_cut(r);
    // The yaw differs from both earlier frames, so a matrix surviving the cut would show up as a
    // mismatch.
    frame(camera_at(0.3f));
    const Mat4 third = mat4_mul(proj, camera_at(0.3f));
    const Used c = used();
    expect_all(c, third, "after a cut");
    EXPECT_FLOAT_EQ(c.ssr_history_weight, 1.0f) << "no SSR history across the cut";
}

TEST_F(FrameViewFrame, ATargetRebuildDropsEveryHistory) {
    Renderer& r = *renderer_;
    frame(camera_at(0.0f));
    frame(camera_at(0.0f));
    EXPECT_TRUE(r.histories.ssr_valid);
    // The sizes are unchanged, so the histories must drop because of the rebuild itself and not
    // because of a resize.
    render_targets_create(r, 64, 64, 64, 64);
    EXPECT_EQ(r.ssr_history_index, 0u);
    frame(camera_at(0.1f));
    const Mat4 now = mat4_mul(demo::perspective(1.0f, 1.0f, 0.1f, 200.0f), camera_at(0.1f));
    const Used u = used();
    EXPECT_FLOAT_EQ(u.ssr_history_weight, 1.0f) << "SSR reads no history across the rebuild";
    expect_all(u, now, "after the rebuild");
}

TEST_F(FrameViewFrame, TaaSwitchedOnMidRunStartsFromAResetHistoryAndJitters) {
    Renderer& r = *renderer_;
    for (int i = 0; i < 3; ++i) frame(camera_at(0.0f));
    EXPECT_EQ(r.frame_view.jitter_px, (std::array<float, 2>{0.0f, 0.0f})) << "no jitter without TAA";
    const uint64_t resets = r.frame_view.resets;
    r.taa_enabled = true;
    // The camera has not moved since the first frame, leaving the TAA switch as the only change
    // that can cause the reset.
    frame(camera_at(0.0f));
    EXPECT_EQ(r.frame_view.resets, resets + 1);
    EXPECT_EQ(post_chain_state(r).taa_frames, 1u) << "the first TAA frame reads no history";
    // By the end of a frame its jitter has already become the previous one, so this is the offset
    // the frame was drawn with. Its y of -1/6 tells it apart from no jitter, though its x is 0.
    EXPECT_EQ(r.frame_view.prev_jitter_px, halton_jitter(0)) << "the sequence starts at its first point";
    frame(camera_at(0.0f));
    EXPECT_EQ(post_chain_state(r).taa_frames, 2u);
    EXPECT_TRUE(r.histories.taa_valid);
    EXPECT_EQ(r.frame_view.prev_jitter_px, halton_jitter(1));
    r.taa_enabled = false;
}

}  // namespace
}  // namespace alder
