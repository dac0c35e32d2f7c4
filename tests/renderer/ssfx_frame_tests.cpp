// The screen-space passes bound into the 3D frame on the software driver: an empty (all-sky)
// scene with AO and SSR on, the AO switch, the occlusion readback's frame hooks and a 1 x 1
// target. (The SSGI frames are ssgi_frame_tests.cpp.)
#include <gtest/gtest.h>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/frame_3d.hpp"
#include "engine/renderer/frame/pass_context.hpp"
#include "engine/renderer/passes/screen_space.hpp"
#include "engine/renderer/scene/arena.hpp"
#include "engine/renderer/scene/scene.hpp"

namespace alder {
namespace {

class ScreenSpaceFrame : public testing::Test {
protected:
    static void SetUpTestSuite() {
        unsetenv("ALDER_FORCE_RENDER_TIER");
        unsetenv("ALDER_SKIP");
        switches_reset();
        renderer_ = new Renderer(negotiate_renderer_device(nullptr, 64, 64, 64, 64));
        scene_ = new Scene(scene_create(false));
    }
    static void TearDownTestSuite() {
        delete scene_;
        delete renderer_;
    }
    void TearDown() override { EXPECT_EQ(gpu::backend_validation_message_count(), 0u); }
    void frame() {
        renderer_begin_frame(*renderer_);
        screen_space_before_prepare(*renderer_, *scene_);
        frame_uniforms_update(*renderer_, 0.5f, 1.0f / 60.0f);
        render_frame_3d(*renderer_, *scene_, profiler_);
    }
    static Renderer* renderer_;
    static Scene* scene_;
    Profiler profiler_;
};

Renderer* ScreenSpaceFrame::renderer_ = nullptr;
Scene* ScreenSpaceFrame::scene_ = nullptr;

TEST_F(ScreenSpaceFrame, AllSkyFrameRunsTheScreenSpacePasses) {
    Renderer& r = *renderer_;
    r.ambient_occlusion = r.ssr_enabled = true;
    frame();
    frame();
    ASSERT_TRUE(r.screen_space);
    for (const char* pass : {"hiz_build", "occlusion_capture", "gtao", "ssao_blur", "ssr_march", "ssr_temporal"})
        EXPECT_TRUE(graph_find_pass(*r.current_graph, pass)) << pass;
    EXPECT_EQ(r.screen_space->ssao.counter, 2u);
    // The AO reads level 0 alone: without the GI trace the coarse levels are never built.
    for (const gpu::BindGroup& g : r.screen_space->hiz.downsample_bgs) EXPECT_FALSE(g);
    EXPECT_TRUE(r.screen_space->hiz.linearize_bg);
    EXPECT_TRUE(r.histories.ssr_valid);
    EXPECT_EQ(r.ssr_history_index, 0u) << "flipped once by each of the two frames";
    // The readback exists from construction, so the end-frame looked at the empty scene before
    // the first frame: it has no candidates and neither frame captured.
    EXPECT_EQ(r.screen_space->occlusion->next_stamp, 1u);
    EXPECT_EQ(r.screen_space->occlusion->applied, 0u);
    EXPECT_FALSE(r.screen_space->occlusion->slots[0].map_requested);
    // Without scene nodes nothing is a candidate: the grid is invalid and captures stop.
    screen_space_before_prepare(r, *scene_);
    EXPECT_FALSE(r.screen_space->occlusion->grid_valid);
    EXPECT_FALSE(r.screen_space->occlusion->scene_has_candidates);
    const float mn[3] = {-1, -1, -5}, mx[3] = {1, 1, -3};
    EXPECT_TRUE(occlusion_test_box(r.occlusion.get(), mn, mx, r.camera_matrices[kCamViewProj]));

    // AO off: the blur pass still runs (it clears the filtered target) and the AO pass does not.
    r.ambient_occlusion = false;
    frame();
    EXPECT_FALSE(graph_find_pass(*r.current_graph, "gtao"));
    EXPECT_TRUE(graph_find_pass(*r.current_graph, "ssao_blur"));
    EXPECT_EQ(r.screen_space->ssao.counter, 2u);
    r.ssr_enabled = false;
}

TEST_F(ScreenSpaceFrame, OneByOneTargetAndAResizeRebuildTheCachedGroups) {
    Renderer& r = *renderer_;
    r.ambient_occlusion = r.ssr_enabled = true;
    frame();
    renderer_resize(r, 1, 1, 1, 1);
    frame();
    frame();
    EXPECT_EQ(r.targets.hiz_textures[4].width(), 1u);
    EXPECT_EQ(r.screen_space->ssao.counter, 2u) << "the rebuild restarted the AO counter";
    renderer_resize(r, 64, 64, 64, 64);
    frame();
    r.ambient_occlusion = r.ssr_enabled = false;
}

}  // namespace
}  // namespace alder
