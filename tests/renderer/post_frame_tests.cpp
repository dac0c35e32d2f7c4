// The post chain's bodies inside the 3D frame on the software driver: TAA and auto exposure on a
// static clear colour, a resize between frames, a non-finite clear colour, and the tail's output
// as what the composite reads.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/frame_3d.hpp"
#include "engine/renderer/post/post_chain_frame.hpp"
#include "engine/renderer/scene/scene.hpp"

namespace alder {
namespace {

// Renders whole 3D frames into a small headless target and checks what the post chain did, both by
// reading back single texels and by asking post_chain_output which target the composite was given.
// Each test sets fields on the fixture's Renderer, calls frame() and compares the picture with one
// taken before the effects were on. No test adds a node to the scene, so one texel is enough to
// judge the clear colour. History, frame counts and targets live in the renderer and carry over
// from frame to frame, which makes the number and order of frame() calls part of each expectation.
constexpr uint32_t kSize = 64;

class PostFrame : public testing::Test {
protected:
    // The variable is removed before switches_reset, the same order the skip test uses, so that a
    // value left in the process environment does not drop a pass.
    void SetUp() override {
        unsetenv("ALDER_SKIP");
        switches_reset();
        r_ = std::make_unique<Renderer>(negotiate_renderer_device(nullptr, kSize, kSize, kSize, kSize));
        scene_ = std::make_unique<Scene>(scene_create(false));
    }
    // Runs after every test, so a test whose texels are right still fails when the backend
    // reported a validation message.
    void TearDown() override { EXPECT_EQ(gpu::backend_validation_message_count(), 0u); }

    void frame() {
        renderer_begin_frame(*r_);
        frame_uniforms_update(*r_, 0.5f, 1.0f / 60.0f);
        render_frame_3d(*r_, *scene_, profiler_);
    }
    std::array<int, 4> first_pixel() { return first_texel(*r_->headless_target); }
    // Copies one texel into a 256-byte buffer and returns its first four bytes, which are the
    // channels only for a format with 8 bits each.
    std::array<int, 4> first_texel(const gpu::Texture& t) {
        Renderer& r = *r_;
        gpu::Buffer staging = r.device.create_buffer(
            {.label = "test_readback", .size = 256, .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
        gpu::CommandEncoder enc = r.device.create_command_encoder();
        enc.copy_texture_to_buffer({.texture = t}, {.buffer = staging, .layout = {.bytes_per_row = 256}}, {1, 1, 1});
        r.queue.submit(enc.finish());
        staging.map_async(gpu::MapMode::Read, 0, 256, [](gpu::MapAsyncStatus, std::string_view) {});
        // The mapping finishes only while the device is polled, so the wait has to come before the
        // mapped range is read.
        r.device.poll(gpu::PollType::Wait);
        std::array<int, 4> px{};
        if (const auto* p = static_cast<const uint8_t*>(staging.get_const_mapped_range()))
            for (int i = 0; i < 4; ++i) px[i] = p[i];
        staging.unmap();
        return px;
    }

    std::unique_ptr<Renderer> r_;
    std::unique_ptr<Scene> scene_;
    Profiler profiler_;
};

TEST_F(PostFrame, TaaAndExposureRunInTheFrameAndTheCompositeReadsTheTailsOutput) {
    Renderer& r = *r_;
    r.render_scale = 1.0f;
    r.clear_color = {0.3, 0.2, 0.1, 1.0};
    frame();
    // The reference picture is taken with TAA off; the count of six further down therefore leaves
    // this frame out.
    const std::array<int, 4> plain = first_pixel();
    EXPECT_EQ(&post_chain_output(r), &r.targets.composed);

    r.taa_enabled = true;
    r.auto_exposure = true;
    for (int i = 0; i < 6; ++i) {
        frame();
        const uint32_t written = 1 - uint32_t(r.taa_history_index & 1);  // the frame has flipped it
        EXPECT_EQ(&post_chain_output(r), &r.targets.taa[written]) << i;
    }
    EXPECT_TRUE(r.exposure_written);
    EXPECT_TRUE(post_chain_state(r).auto_exposure_active);
    EXPECT_EQ(post_chain_state(r).taa_frames, 6u);
    // A still clear colour through TAA is the clear colour; the composite here applies the
    // manual exposure, so the picture is unchanged.
    const std::array<int, 4> with_taa = first_pixel();
    // One 8-bit step of difference is allowed for rounding through the extra targets; alpha is not
    // compared.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(with_taa[c], plain[c], 1) << c;

    // A resize between frames rebuilds the targets: the chain's groups follow and TAA restarts.
    renderer_resize(r, 80, 48, 80, 48);
    frame();
    EXPECT_EQ(post_chain_state(r).taa_frames, 1u);
    // The second frame after the resize has a history to read again, so it covers the other path
    // at the new size; the message count in TearDown judges it.
    frame();

    // Skipping the tail leaves the composed image as its output.
    {
        setenv("ALDER_SKIP", "postfx_tail", 1);
        switches_reset();
        // TAA is still on here, so without the skip the output would be one of the two history
        // targets.
        frame();
        EXPECT_EQ(&post_chain_output(r), &r.targets.composed);
        // The environment belongs to the whole process, so the skip is undone for the tests that
        // run after this one.
        unsetenv("ALDER_SKIP");
        switches_reset();
    }
}

TEST_F(PostFrame, AFrameWithoutTaaRestartsItsHistoryAndDiagnosticsFollowTheRequest) {
    Renderer& r = *r_;
    r.render_scale = 1.0f;
    r.clear_color = {0.3, 0.2, 0.1, 1.0};
    r.taa_enabled = true;
    PostChainState& pc = post_chain_state(r);
    pc.taa_diagnostics = true;
    for (int i = 0; i < 6; ++i) frame();
    ASSERT_TRUE(pc.taa_diagnostic_views);
    EXPECT_EQ(pc.taa_diagnostic_views->width, r.targets.taa[0].texture.width());
    const std::array<int, 4> keep = first_texel(pc.taa_diagnostic_views->textures[0]);
    // A seed frame paints this view with 64 in each colour channel, as the end of the test shows,
    // so another value means that history was in use.
    EXPECT_NE(keep[0], 64);  // past the seed frames

    r.taa_enabled = false;
    // A single frame without TAA is enough to drop the history, although no target changed its
    // size.
    frame();
    EXPECT_FALSE(r.histories.taa_valid);
    r.taa_enabled = true;
    frame();
    // Had the old count been kept, it would be 7 here after the six earlier frames.
    EXPECT_EQ(pc.taa_frames, 1u);
    const std::array<int, 4> seed = first_texel(pc.taa_diagnostic_views->textures[0]);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(seed[c], 64) << c;

    pc.taa_diagnostics = false;
    frame();
    EXPECT_FALSE(pc.taa_diagnostic_views);
}

TEST_F(PostFrame, EveryTailStepAcrossResizesKeepsAStillClearColour) {
    Renderer& r = *r_;
    r.render_scale = 1.0f;
    r.clear_color = {0.3, 0.2, 0.1, 1.0};
    frame();
    const std::array<int, 4> plain = first_pixel();
    TailSettings& t = post_chain_state(r).tail;
    // Each setting exists in the tail's settings and in the renderer; the chained assignment gives
    // both the same value.
    t.dof_enabled = r.dof_enabled = true;
    t.dof_aperture = 0.5f;
    t.motion_blur_enabled = r.motion_blur = true;
    t.sss_enabled = r.sss_enabled = true;
    t.sharpen_strength = r.sharpen_strength = 0.5f;
    r.taa_enabled = true;
    auto check = [&](const char* step) {
        // The second frame runs on the history that the first one wrote, so both the restart and
        // the steady state are passed before the texel is read.
        for (int i = 0; i < 2; ++i) frame();
        EXPECT_EQ(&post_chain_output(r), &r.targets.dof[3]) << "the sharpen output: " << step;
        const std::array<int, 4> px = first_pixel();
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], plain[c], 1) << step << " channel " << c;
    };
    check("native size");
    renderer_resize(r, 80, 48, 80, 48);
    check("after a resize");
    r.render_scale = 0.5f;  // the upscale runs before the effects
    // Changing render_scale does not resize anything by itself; the targets are made anew, and the
    // HDR width becomes 80 x 0.5 = 40.
    render_targets_create(r, 80, 48, 80, 48);
    check("reduced render scale");
    EXPECT_EQ(r.targets.hdr.texture.width(), 40u);
}

TEST_F(PostFrame, NonFiniteSceneColourComesOutBlack) {
    Renderer& r = *r_;
    r.render_scale = 1.0f;
    r.taa_enabled = true;
    for (double bad : {double(NAN), double(INFINITY)}) {
        r.clear_color = {bad, bad, bad, 1.0};
        // The second frame reads the history left by the first, so a NaN or infinity stored there
        // would show up in the result.
        for (int i = 0; i < 2; ++i) frame();
        const std::array<int, 4> px = first_pixel();
        for (int c = 0; c < 3; ++c) EXPECT_EQ(px[c], 0) << bad << " channel " << c;
    }
}

}  // namespace
}  // namespace alder
