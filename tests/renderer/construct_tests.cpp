// Renderer construction on the recording device with the software driver's features and limits:
// the inventory of labelled objects in creation order, the capability gates, the size table of
// the render targets, joint paging and the per-frame update rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/core/render_tier.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "engine/renderer/frame/construct.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/frame/frame_3d.hpp"
#include "engine/renderer/frame/pass_context.hpp"
#include "engine/renderer/passes/screen_space.hpp"
#include "engine/renderer/post/post_chain_frame.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "engine/renderer/materials/froxel.hpp"
#include "engine/renderer/materials/lighting.hpp"
#include "platform/gpu/recording.hpp"
#include "test_device.hpp"

namespace alder {
namespace {

// A recording device that offers what the software driver offers.
gpu::Device software_recording_device() {
    // Features and limits come from the real test device when there is one, so construction takes
    // the same branches as it would there. Without one the descriptor keeps its defaults.
    gpu::RecordingDeviceDescriptor desc;
    if (test_device().device) {
        desc.features = test_device().device.features();
        desc.limits = test_device().device.limits();
    }
    return gpu::create_recording_device(desc);
}

// Output and render size are passed as the same pair, so any size difference between targets comes
// from the renderer's own scaling.
Renderer build(const gpu::Device& dev, uint32_t w, uint32_t h) {
    return renderer_new(dev, dev.queue(), std::nullopt,
                        {.format = gpu::TextureFormat::Rgba8Unorm, .width = w, .height = h}, w, h);
}

// Labelled creations (pipelines aside: construction makes one, the rest are built lazily) with the descriptors of textures, buffers and samplers, runs of the same
// line folded into "line xN".
std::vector<std::string> inventory(const gpu::Device& dev) {
    std::vector<std::string> lines;
    std::string last;
    size_t run = 0;
    // The guard covers the first call, when no line has been gathered yet. A single line is stored
    // bare, and three equal ones in a row become "line x3".
    auto flush = [&] {
        if (run) lines.push_back(run == 1 ? last : last + " x" + std::to_string(run));
    };
    for (const gpu::RecordedCall& c : gpu::recorded_calls(dev)) {
        // rfind with position 0 only matches at the start, so this is a prefix test. Calls without
        // a label are left out along with the pipelines.
        if (c.op.rfind("create_", 0) != 0 || c.label.empty() || c.op.ends_with("_pipeline")) continue;
        // Other kinds, such as bind groups, are listed by label alone, so two of them with the
        // same label in a row fold together even if their contents differ.
        const bool described = c.op == "create_texture" || c.op == "create_buffer" || c.op == "create_sampler";
        const std::string line = c.op + " " + c.label + (described ? " " + c.detail : "");
        if (line == last) {
            ++run;
            continue;
        }
        flush();
        last = line;
        run = 1;
    }
    // The loop only stores a run when a different line follows, so the last run has to be flushed
    // here or it would be lost.
    flush();
    return lines;
}

// Counts exact matches of both operation and label. The comparison adds 0 or 1 per recorded call.
size_t count_calls(const gpu::Device& dev, std::string_view op, std::string_view label) {
    size_t n = 0;
    for (const gpu::RecordedCall& c : gpu::recorded_calls(dev)) n += c.op == op && c.label == label;
    return n;
}

class Construction : public testing::Test {
protected:
    // Each case constructs as the first renderer of the process would: the tier cell an earlier
    // test fixed is put aside and restored afterwards.
    void SetUp() override {
        // The exchange returns the old value while it stores 0, so nothing is lost between reading
        // and clearing the cell.
        saved_tier_ = render_tier_cell_exchange(0);
        clear_switches();
    }
    void TearDown() override {
        render_tier_cell_exchange(saved_tier_);
        clear_switches();
    }
    // The variables are removed before the resets so that the next lookup of a switch sees the
    // cleaned environment. It runs before and after each case, which keeps a case that fails
    // halfway from leaking its settings.
    static void clear_switches() {
        for (const char* v : {"ALDER_DISABLE_FROXEL", "ALDER_FORCE_RENDER_TIER", "ALDER_SKIP", "ALDER_PT", "ALDER_VSM"})
            unsetenv(v);
        switches_reset();
        scene_local_light_shadows_reset();
    }
    uint8_t saved_tier_ = 0;
};

TEST_F(Construction, CreatesEveryLabelledObjectInOrderAndCompilesNoPipeline) {
    gpu::Device dev = software_recording_device();
    Renderer r = build(dev, 64, 48);
    const std::vector<std::string> got = inventory(dev);
    const std::string path = std::string(ALDER_RENDERER_GOLDEN_DIR) + "/construction_inventory.txt";
    // With the update variable set, the golden file is rewritten first and then read back below,
    // so the inventory comparison holds in that run. The stream closes at the end of this block,
    // which writes everything out before the file is opened again.
    if (std::getenv("ALDER_UPDATE_GOLDEN")) {
        std::ofstream out(path);
        for (const std::string& l : got) out << l << "\n";
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::vector<std::string> want;
    for (std::string l; std::getline(in, l);) want.push_back(l);
    // Compares whole vectors, so a change in creation order fails just as a missing or additional
    // object does.
    EXPECT_EQ(got, want);
    // The one pipeline construction makes is the tone-table bake's (besides its unlabelled warm
    // compile on a worker thread).
    size_t pipelines = 0;
    for (const gpu::RecordedCall& c : gpu::recorded_calls(dev)) {
        if ((c.op == "create_render_pipeline" || c.op == "create_compute_pipeline") && !c.label.empty()) {
            ++pipelines;
            EXPECT_EQ(c.label, "tonemap_lut_bake");
        }
    }
    EXPECT_EQ(pipelines, 1u);
    // These pipelines exist only as lazy references after construction; finding one already built
    // would mean that start-up has begun to pay for its compilation.
    for (const LazyPipelineRef& p :
         {r.pipeline_2d, r.pipeline_3d, r.scene->scene, r.postfx->composite.pipeline, r.screen_space->ssao.pipeline,
          r.post_chain->taa.pipeline, r.post_chain->pipelines.compose.pipeline,
          r.post_chain->pipelines.exposure.pipeline})
        EXPECT_FALSE(p->is_built()) << p->label();
}

TEST_F(Construction, FroxelGateTakesOnlyTheExactOne) {
    struct Case {
        const char* value;
        bool present;
    };
    // Only the exact text "1" turns the froxels off. A trailing space or another word for yes
    // leaves them on, since the value is neither trimmed nor interpreted. The cases follow each
    // other without a switches_reset, so the gate has to be read anew at each construction.
    for (const Case c : {Case{"1", false}, Case{"1 ", true}, Case{"true", true}, Case{"on", true}, Case{"0", true}}) {
        setenv("ALDER_DISABLE_FROXEL", c.value, 1);
        gpu::Device dev = software_recording_device();
        Renderer r = build(dev, 16, 16);
        EXPECT_EQ(r.froxel_present, c.present) << "'" << c.value << "'";
        // The flag alone is not enough: with the gate closed the parameter buffer must not be
        // created either.
        EXPECT_EQ(count_calls(dev, "create_buffer", "froxel_params"), c.present ? 1u : 0u) << "'" << c.value << "'";
    }
}

TEST_F(Construction, VirtualShadowsOnTheTopTierSampleThroughTheSceneSplice) {
    // The switch has to be in the environment, and the cached switches dropped, before the device
    // is negotiated, because the scene shader text and the layouts are chosen while the renderer
    // is constructed.
    setenv("ALDER_VSM", "1", 1);
    switches_reset();
    testing::internal::CaptureStderr();
    Renderer r = negotiate_renderer_device(nullptr, 32, 32, 32, 32);
    const std::string err = testing::internal::GetCapturedStderr();
    // Devices below the top tier have no virtual shadows.
    if (!r.shadows->vsm.enabled) GTEST_SKIP() << "virtual shadows need the top tier: " << r.shadows->vsm.reason;
    EXPECT_TRUE(r.virtual_shadows);
    EXPECT_EQ(err.find("no scene sampling yet"), std::string::npos) << err;
    // The sampling function must be part of the final scene shader text, which shows that the
    // splice took place and not only that the flag is set.
    EXPECT_NE(r.scene->scene_text.find("fn sample_virtual_shadow("), std::string::npos);
    EXPECT_TRUE(r.lighting_bg);
    // A 3D frame over an empty scene runs with the virtual-shadow layouts.
    Scene scene = scene_create(false);
    Profiler profiler;
    // The frame has to be begun and its uniforms updated before it is rendered.
    renderer_begin_frame(r);
    frame_uniforms_update(r, 0.0f, 0.016f);
    render_frame_3d(r, scene, profiler);
    // The first frame of a new renderer has no compiled graph to reuse, so exactly one compilation
    // is expected.
    EXPECT_EQ(r.last_frame_stats.graph_compilations, 1u);
    EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
}

TEST_F(Construction, ForcedTierTurnsHardwareRayQueryOffOnlyBelowTheTopTier) {
    struct Case {
        const char* value;
        bool ray_query;
    };
    // Levels 1 and 2 switch ray query off. Level 3, an unset variable and the unknown word "ultra"
    // leave it as the device reports it.
    for (const Case c :
         {Case{nullptr, true}, Case{"2", false}, Case{"1", false}, Case{"3", true}, Case{"ultra", true}}) {
        if (c.value) {
            setenv("ALDER_FORCE_RENDER_TIER", c.value, 1);
        } else {
            unsetenv("ALDER_FORCE_RENDER_TIER");
        }
        // The forced tier is looked up through the switches, so each change of the variable needs
        // a reset before the next query.
        switches_reset();
        EXPECT_EQ(hardware_ray_query_on(true), c.ray_query) << (c.value ? c.value : "(unset)");
        // Forcing a tier can take ray query away but cannot add it to a device that lacks it.
        EXPECT_FALSE(hardware_ray_query_on(false));
    }
}

TEST_F(Construction, PathTracerKernelSwitches) {
    using TF = PtKernelSwitches::TestFault;
    // Wraps the text in an optional, because an absent variable and a present one are different
    // inputs to these parsers.
    auto T = [](const char* s) { return std::optional<std::string>(s); };
    EXPECT_TRUE(pt_kernel_switches_from(T("TRUE"), std::nullopt, std::nullopt).diagnostics);
    EXPECT_TRUE(pt_kernel_switches_from(T("1"), std::nullopt, std::nullopt).diagnostics);
    EXPECT_FALSE(pt_kernel_switches_from(T("yes"), std::nullopt, std::nullopt).diagnostics);
    // The second argument can turn the diagnostics on by itself, with the first one absent. 7 does
    // so, while 5 and 20 do not.
    EXPECT_TRUE(pt_kernel_switches_from(std::nullopt, T("7"), std::nullopt).diagnostics);
    EXPECT_FALSE(pt_kernel_switches_from(std::nullopt, T("5"), std::nullopt).diagnostics);
    EXPECT_FALSE(pt_kernel_switches_from(std::nullopt, T("20"), std::nullopt).diagnostics);
    EXPECT_EQ(pt_kernel_switches_from(std::nullopt, std::nullopt, T("brdf-energy")).test_fault, TF::BrdfEnergy);
    EXPECT_EQ(pt_kernel_switches_from(std::nullopt, std::nullopt, T("reprojection")).test_fault, TF::Reprojection);
    // Fault names are matched with their exact case, unlike the "TRUE" accepted for the
    // diagnostics above.
    EXPECT_EQ(pt_kernel_switches_from(std::nullopt, std::nullopt, T("Reprojection")).test_fault, TF::None);
    // The same text goes through two parsers. The mode takes whole non-negative numbers, so "8.0"
    // and "-3" give 0, while the view takes a float and yields 8 and -3. A leading plus is
    // accepted by both, and "inf" becomes 0 because the view must be finite.
    const struct {
        const char* text;
        uint32_t mode;
        float view;
    } debug[] = {{"7", 7, 7.0f}, {"8.0", 0, 8.0f}, {"+16", 16, 16.0f}, {"-3", 0, -3.0f}, {"x", 0, 0.0f}, {"inf", 0, 0.0f}};
    for (const auto& c : debug) {
        EXPECT_EQ(pt_debug_mode_from_text(T(c.text)), c.mode) << c.text;
        EXPECT_EQ(pt_debug_view_from_text(T(c.text)), c.view) << c.text;
    }
    EXPECT_EQ(pt_debug_view_from_text(std::nullopt), 0.0f);
}

TEST_F(Construction, TargetSizesFollowTheRenderAndOutputSizes) {
    gpu::Device dev = software_recording_device();
    Renderer r = build(dev, 1920, 1080);
    const RenderTargets& t = r.targets;
    auto size = [](const gpu::Texture& x) { return Size2{x.width(), x.height()}; };
    EXPECT_EQ(size(*r.headless_target), (Size2{1920, 1080}));
    // The scene renders at three quarters of the output: 1920 * 0.75 = 1440 and 1080 * 0.75 = 810.
    // The half and quarter size targets below are derived from this size and not from the output.
    EXPECT_EQ(size(t.hdr.texture), (Size2{1440, 810}));
    EXPECT_EQ(size(t.depth[1].texture), (Size2{1440, 810}));
    EXPECT_EQ(size(t.ssao.texture), (Size2{720, 405}));
    EXPECT_EQ(size(t.ssao_blur.texture), (Size2{720, 405}));
    // A quarter of 810 is 202.5, and fractions are dropped.
    EXPECT_EQ(size(t.ssr.texture), (Size2{360, 202}));
    EXPECT_EQ(size(t.ssgi[1].texture), (Size2{720, 405}));
    // Each level halves the one before and rounds down: 405, 202, 101, 50.
    const std::vector<Size2> glow = {{720, 405}, {360, 202}, {180, 101}, {90, 50}};
    for (size_t i = 0; i < glow.size(); ++i) EXPECT_EQ(size(t.glow_textures[i]), glow[i]) << i;
    EXPECT_EQ(size(t.hiz_textures[0]), (Size2{720, 405}));
    // Four halvings after the first level: 720, 360, 180, 90, 45 across and 405, 202, 101, 50, 25
    // down.
    EXPECT_EQ(size(t.hiz_textures[4]), (Size2{45, 25}));
    // One probe covers 16 x 16 render pixels, and the grid rounds up so that the partial row at
    // the edge is covered too: 1440 / 16 = 90, and 810 / 16 = 50.6 becomes 51.
    EXPECT_EQ(r.probe_grid_size, (Size2{90, 51}));
    EXPECT_EQ(t.probe_trace.texture.depth_or_array_layers(), 64u);
    EXPECT_EQ(size(t.taa[0].texture), (Size2{1440, 810}));
    EXPECT_EQ(size(t.dof[3].texture), (Size2{1920, 1080}));
    EXPECT_EQ(size(t.sss.texture), (Size2{1920, 1080}));
    EXPECT_EQ(size(t.velocity.texture), (Size2{1440, 810}));
    // Temporal upscaling moves the TAA history and its depth to the output size, while the scene
    // itself stays at the render size. The flag only takes effect when the targets are created
    // again.
    r.temporal_upscale = true;
    render_targets_create(r, 1920, 1080, 1920, 1080);
    EXPECT_EQ(size(r.targets.taa[1].texture), (Size2{1920, 1080}));
    EXPECT_EQ(size(r.targets.taa_depth[0].texture), (Size2{1920, 1080}));
    EXPECT_EQ(size(r.targets.hdr.texture), (Size2{1440, 810}));

    // Every chain of halvings has to stop at 1, because a texture with a zero extent is not valid.
    // The deepest levels are the ones checked here.
    render_targets_create(r, 1, 1, 1, 1);
    for (const gpu::Texture* x : {&r.targets.hdr.texture, &r.targets.ssr.texture, &r.targets.hiz_textures[4],
                                  &r.targets.glow_textures[3], &r.targets.taa[0].texture, &*r.headless_target})
        EXPECT_EQ(size(*x), (Size2{1, 1})) << x->label();
    EXPECT_EQ(r.probe_grid_size, (Size2{1, 1}));
    // One probe: its header, then 64 bytes, or four world-cache entries with hardware ray query.
    EXPECT_EQ(r.targets.probe_header.size(), 256u + (r.hardware_ray_query ? 4u * 64u : 64u));
    // A zero-sized resize is ignored; a zero-sized rebuild still makes 1 x 1 targets.
    renderer_resize(r, 0, 0, 0, 0);
    EXPECT_EQ(r.physical_size, (Size2{1, 1}));
    render_targets_create(r, 0, 0, 0, 0);
    EXPECT_EQ(size(r.targets.hdr.texture), (Size2{1, 1}));
}

TEST_F(Construction, JointPagesHoldUpTo16384Matrices) {
    struct Case {
        size_t joints;
        size_t pages;
        uint64_t last_page_bytes;
    };
    // The main joint buffer holds the first 1,024 matrices of 64 bytes, so 1,025 joints need one
    // page with a single matrix. With 20,000 joints the limit of 16,384 applies: 1,024 in the main
    // buffer and 15 full pages of 65,536 bytes; the matrices beyond that are not uploaded.
    for (const Case c : {Case{1024, 0, 0}, Case{1025, 1, 64}, Case{20000, 15, 65536}}) {
        gpu::Device dev = software_recording_device();
        Renderer r = build(dev, 16, 16);
        // Drops the calls made during construction, so that the counts below come from the flush
        // alone.
        gpu::clear_recording(dev);
        Mat4 m = mat4_identity();
        r.joints_current.assign(c.joints, m);
        // The previous list is deliberately shorter than the current one. The page count must
        // follow the current joints, and the flush has to cope with the missing half.
        r.joints_previous.assign(c.joints / 2, m);
        joint_pages_flush(r);
        EXPECT_EQ(r.joint_pages.size(), c.pages) << c.joints;
        EXPECT_EQ(count_calls(dev, "create_buffer", "joint_page_buffer"), c.pages);
        EXPECT_EQ(count_calls(dev, "create_bind_group", "joint_page_bg"), c.pages);
        std::vector<std::string> page_writes;
        for (const gpu::RecordedCall& call : gpu::recorded_calls(dev)) {
            if (call.op == "write_buffer" && call.label == "joint_page_buffer") page_writes.push_back(call.detail);
            if (call.op == "write_buffer" && call.label == "joint_buffer") {
                EXPECT_EQ(call.detail, "offset=0 size=65536");
            }
        }
        ASSERT_EQ(page_writes.size(), c.pages);
        // back() needs a non-empty vector, and the 1,024 joint case writes no page.
        if (c.pages) {
            EXPECT_EQ(page_writes.back(), "offset=0 size=" + std::to_string(c.last_page_bytes));
        }
        // The flush consumes both lists, so joints collected for the next frame start from an
        // empty list.
        EXPECT_TRUE(r.joints_current.empty());
        EXPECT_TRUE(r.joints_previous.empty());
    }
}

TEST_F(Construction, WarmKeyBitsAndTheFirstRequestOfAChange) {
    gpu::Device dev = software_recording_device();
    Renderer r = build(dev, 16, 16);
    // A scale of exactly 1 needs no upscaling step, which leaves the key at 0 for a 2D frame. Bit
    // 0 then marks a 3D frame.
    r.render_scale = 1.0f;
    EXPECT_EQ(pipeline_warm_key(r, false), 0u);
    EXPECT_EQ(pipeline_warm_key(r, true), 1u);
    r.render_scale = 0.75f;
    // Bit 8 stands for a scale below 1 without TAA. Once TAA is on, bit 3 takes its place, as the
    // next check shows.
    EXPECT_EQ(pipeline_warm_key(r, true), 1u | 1u << 8);
    r.taa_enabled = true;
    EXPECT_EQ(pipeline_warm_key(r, true), 1u | 1u << 3);
    r.taa_enabled = false;
    r.shadows_enabled = true;
    r.sharpen_strength = 0.5f;
    r.pt_mode = 1;
    // TAA is off again, so bit 8 returns; bits 2, 7 and 14 come from the three settings changed
    // just above.
    EXPECT_EQ(pipeline_warm_key(r, true), 1u | 1u << 2 | 1u << 7 | 1u << 8 | 1u << 14);
    r.pt_mode = 0;
    // A 2D-only frame warms the 2D pipeline alone; a 3D frame adds the scene and post pipelines.
    EXPECT_EQ(pipeline_warm_list(r, pipeline_warm_key(r, false)).size(), 1u);
    const std::vector<LazyPipelineRef> list = pipeline_warm_list(r, pipeline_warm_key(r, true));
    // An assertion rather than an expectation, because the checks that follow index up to list[9].
    ASSERT_GE(list.size(), 10u);
    EXPECT_EQ(list.front()->label(), "pipeline_2d");
    EXPECT_EQ(list[3]->label(), "scene_node_pipeline_prepassed_default_textures");
    EXPECT_EQ(list[7]->label(), "scene_pipeline");
    EXPECT_EQ(list[8]->label(), "scene_compose_pipeline");
    EXPECT_EQ(list[9]->label(), "composite_pipeline");
    // Post steps join in the order of their key bits.
    r.taa_enabled = true;
    r.dof_enabled = true;
    // Sharpening is switched off so that its pipeline does not join the list and TAA and depth of
    // field remain the last two.
    r.sharpen_strength = 0.0f;
    std::vector<std::string> post_labels;
    for (const LazyPipelineRef& p : pipeline_warm_list(r, pipeline_warm_key(r, true)))
        post_labels.push_back(p->label());
    ASSERT_GE(post_labels.size(), 2u);
    EXPECT_EQ(post_labels[post_labels.size() - 2], "taa_pipeline");
    EXPECT_EQ(post_labels.back(), "dof_pipeline");
    // Stores the current key as if it had been warmed already, so the request finds no difference
    // and must not start a thread.
    r.warm_key = pipeline_warm_key(r, true);
    const size_t started = r.warmer.threads_started();
    pipeline_warm_request(r, true);
    EXPECT_EQ(r.warmer.threads_started(), started);  // unchanged configuration: nothing queued
    // Worker threads have to finish before the renderer and its device are destroyed at the end of
    // the case.
    r.warmer.join();
}

TEST(TextureDemand, FootprintLevelsAndFallbacks) {
    // The level is one finer than the footprint alone suggests: 4,096 / 1,024 covers 4 texels,
    // log2 is 2 and the result is 1. A footprint of a whole texture gives 12 - 1 = 11, and one
    // texel or less stays at 0.
    EXPECT_EQ(texture_demand_level(4096, 1.0f / 1024.0f), 1u);
    EXPECT_EQ(texture_demand_level(4096, 1.0f / 4096.0f), 0u);
    EXPECT_EQ(texture_demand_level(4096, 1.0f), 11u);
    Mat4 p = mat4_identity();
    p[5] = 2.0f;
    // The angle is 2 / (p[5] * height), here 2 / (2 * 100) = 0.01. With both inputs zero the
    // result 2,000 equals 2 / (0.001 * 1), so lower bounds keep the division finite.
    EXPECT_FLOAT_EQ(texture_demand_pixel_angle(p, 100), 0.01f);
    p[5] = 0.0f;
    EXPECT_FLOAT_EQ(texture_demand_pixel_angle(p, 0), 2000.0f);

    // A default renderer without a device is enough, since the demand is only bookkeeping on the
    // stream entries.
    Renderer r;
    r.texture_stream[7].full_size = 4096;
    r.texture_stream[9].full_size = 4096;
    // Distance 0 counts as 0.05: a footprint of 1.5 / 1024 asks for level 1 of 4,096 texels.
    texture_demand_accumulate(r, {7, 0, 0, 0, 0}, 1.0f, 0.0f, 1.5f / 1024.0f / 0.05f);
    EXPECT_EQ(r.texture_stream[7].requested_bias, 1u);
    // All bits set means that nothing has been asked for yet. Texture 9 was not in the list of the
    // call, so it keeps that value.
    EXPECT_EQ(r.texture_stream[9].requested_bias, ~uint32_t(0));
    // Texture 9 is in the second place this time, so the call must look past the first entry of
    // the list.
    texture_demand_accumulate(r, {0, 9, 42, 0, 0}, 0.0f, 3.0f, 1.0f);  // no UV extent: full resolution
    EXPECT_EQ(r.texture_stream[9].requested_bias, 0u);
    // The smaller level wins: the request from a distance of 100 would be far coarser, and the
    // stored 1 remains.
    texture_demand_accumulate(r, {7, 0, 0, 0, 0}, 1.0f, 100.0f, 1.0f);  // a coarser ask keeps the finer level
    EXPECT_EQ(r.texture_stream[7].requested_bias, 1u);
}

// Depths -d / c and -d / (1 + c) of the two ends of the depth range.
TEST(FroxelDepthRange, NearFloorAndFarLowerBound) {
    // The near end is raised from 0.0005 to the floor of 0.001, and the far end must then be at
    // least near * 1.001 = 0.001001, so the range is never empty.
    const FroxelDepthRange wide = froxel_depth_range(-2.0f, 0.001f);  // distances 0.0005 and 0.001
    EXPECT_FLOAT_EQ(wide.near, 0.001f);
    EXPECT_FLOAT_EQ(wide.far, 0.001001f);
    // Here near is above the floor, but 1.0005 is too close to it, so far is raised to 1 * 1.001.
    const FroxelDepthRange close = froxel_depth_range(-2001.0f, 2001.0f);  // distances 1 and 1.0005
    EXPECT_FLOAT_EQ(close.near, 1.0f);
    EXPECT_FLOAT_EQ(close.far, 1.001f);
    // The far distance divides by 1 + c, about -0.0001, where little float precision is left;
    // hence the wide tolerance of 1 around 500.
    const FroxelDepthRange usual = froxel_depth_range(-1.0001f, 0.050005f);  // about 0.05 and 500
    EXPECT_NEAR(usual.near, 0.05f, 1e-4f);
    EXPECT_NEAR(usual.far, 500.0f, 1.0f);
}

TEST(FrameGraphKey, ResolutionAndFeatureClasses) {
    // The lower bounds are inclusive: 1280 x 720 and 640 x 640 reach their class, and one column
    // or one row less falls back to the class below.
    EXPECT_EQ(frame_resolution_class(1279, 720), 1u);
    EXPECT_EQ(frame_resolution_class(1280, 720), 2u);
    EXPECT_EQ(frame_resolution_class(640, 639), 0u);
    EXPECT_EQ(frame_resolution_class(640, 640), 1u);
    EXPECT_EQ(frame_resolution_class(1920, 1080), 3u);
    EXPECT_EQ(frame_resolution_class(2048, 2048), 4u);
    struct Case {
        uint64_t features;
        uint8_t cls;
    };
    // Bits 6 and 8 alone leave the class at 0, but bit 6 together with bit 4, or bit 7 together
    // with bit 5, lifts class 3 to 4. Otherwise the pairs 0 and 2, 1 and 3, 4 and 5 give classes
    // 1, 2 and 3.
    for (const Case c :
         {Case{0, 0}, Case{1u << 8, 0}, Case{1u << 6, 0}, Case{1u << 0, 1}, Case{1u << 2, 1}, Case{1u << 1, 2},
          Case{1u << 3, 2}, Case{1u << 4, 3}, Case{1u << 5, 3}, Case{1u << 4 | 1u << 6, 4}, Case{1u << 5 | 1u << 7, 4}})
        EXPECT_EQ(frame_feature_class(c.features), c.cls) << c.features;
}

TEST(FrameGraphKey, SwitchesAndDecisionsSetTheirBits) {
    Renderer r;
    r.surface_config.width = 1280;
    r.surface_config.height = 720;
    FrameGraphKey k = frame_graph_key(r, false);
    EXPECT_EQ(k.features, 0u);
    EXPECT_EQ(k.resolution_class, 2u);
    EXPECT_EQ(k.gi_mode, 1u);
    EXPECT_EQ(k.path_tracing_mode, 0u);
    r.glow_enabled = true;
    r.auto_exposure = true;
    r.weighted_transparency = true;
    r.screenshot_requested = true;
    r.screenshot_path = "x.png";
    k = frame_graph_key(r, false);
    // Four settings give four bits. Bit 17 belongs to the screenshot, as the external target check
    // below shows by clearing it.
    EXPECT_EQ(k.features, (1u << 2) | (1u << 8) | (1u << 17) | (1u << 20));
    EXPECT_EQ(k.feature_class, 1u);
    EXPECT_EQ(frame_graph_key(r, true).features & (1u << 17), 0u);  // no capture into an external target
    EXPECT_EQ(frame_graph_key(r, true).external_target, 1u);
    // Path tracing takes precedence over hardware GI in the key: with both on the GI mode is 3,
    // and it drops to 2 once path tracing is off again.
    r.hw_gi = true;
    r.pt_mode = 2;
    EXPECT_EQ(frame_graph_key(r, false).gi_mode, 3u);
    EXPECT_EQ(frame_graph_key(r, false).path_tracing_mode, 2u);
    r.pt_mode = 0;
    EXPECT_EQ(frame_graph_key(r, false).gi_mode, 2u);
}

TEST(FrameGraphKey, WeightedTransparencyByMode) {
    // Mode 1 switches at 64 transparent items, inclusive; mode 2 needs only one, and mode 0 stays
    // off whatever the count.
    EXPECT_TRUE(weighted_transparency_selected(1, 64));
    EXPECT_FALSE(weighted_transparency_selected(1, 63));
    EXPECT_TRUE(weighted_transparency_selected(2, 1));
    EXPECT_FALSE(weighted_transparency_selected(2, 0));
    EXPECT_FALSE(weighted_transparency_selected(0, 1000));
}

TEST(FramePassTable, OrderKindsSkipListAndInstalls) {
    const auto table = frame_pass_table();
    // The checks that follow use fixed positions, so the size is asserted first; index 26 is the
    // last entry and holds the readback.
    ASSERT_EQ(table.size(), 27u);
    EXPECT_EQ(table[6].name, "froxel_assign");
    EXPECT_EQ(table[26].name, "capture_readback");
    size_t required = 0;
    for (const FramePassEntry& e : table) {
        if (e.kind != FramePassKind::Required) continue;
        ++required;
        // A required pass must have a body, otherwise the frame would have nothing to run in its
        // place.
        EXPECT_TRUE(e.body) << e.name;
    }
    EXPECT_EQ(required, 11u);
    const std::vector<std::string_view> minimal = frame_pass_minimal_names();
    EXPECT_EQ(std::find(minimal.begin(), minimal.end(), "froxel_assign"), minimal.end());
    for (const char* full_pass : {"hdr_scene", "final_composite", "overlay_2d"})
        EXPECT_EQ(std::find(minimal.begin(), minimal.end(), full_pass), minimal.end()) << full_pass;
    EXPECT_NE(frame_pass_find("glow")->body, nullptr);
    EXPECT_EQ(std::find(minimal.begin(), minimal.end(), "pt"), minimal.end());
    // Every GI cache body is full: none is named in the line.
    for (const char* full_gi :
         {"accel_rebuild", "card_capture", "sdf_bake", "scene_sdf_clipmap", "wsrc_bake", "card_light"}) {
        EXPECT_NE(frame_pass_find(full_gi)->body, nullptr) << full_gi;
        EXPECT_FALSE(frame_pass_find(full_gi)->minimal) << full_gi;
        EXPECT_EQ(frame_pass_minimal_line().find(full_gi), std::string::npos) << full_gi;
    }
    // A body installed by name replaces the entry's own until it is restored.
    const FramePassFn own = frame_pass_find("sdf_bake")->body;
    // A lambda without captures converts to a plain function, so the installed body can be
    // compared for equality.
    FramePassFn full = [](FramePassContext&) {};
    EXPECT_TRUE(frame_pass_install("sdf_bake", full));
    EXPECT_EQ(frame_pass_find("sdf_bake")->body, full);
    EXPECT_FALSE(frame_pass_find("sdf_bake")->minimal);
    // An unknown name is refused through the return value and adds no entry.
    EXPECT_FALSE(frame_pass_install("no_such_pass", full));
    // The installed body stays in the shared table until it is restored; without this call later
    // frames in the same process would run the empty one.
    frame_pass_restore("sdf_bake");
    EXPECT_EQ(frame_pass_find("sdf_bake")->body, own);

    // Names are split at commas and the blanks around them are dropped. The parsed list is cached,
    // so each change of the variable is followed by a reset.
    setenv("ALDER_SKIP", " froxel_assign ,pt", 1);
    switches_reset();
    EXPECT_TRUE(frame_pass_skipped("froxel_assign"));
    EXPECT_TRUE(frame_pass_skipped("pt"));
    EXPECT_FALSE(frame_pass_skipped("shadow"));
    // Pass names are matched with exact case, so this spelling skips nothing.
    setenv("ALDER_SKIP", "Froxel_assign", 1);
    switches_reset();
    EXPECT_FALSE(frame_pass_skipped("froxel_assign"));
    // This case uses no fixture, so it has to clean up the variable and the cached switches itself
    // before other tests run.
    unsetenv("ALDER_SKIP");
    switches_reset();
    EXPECT_FALSE(frame_pass_skipped("froxel_assign"));
}

}  // namespace
}  // namespace alder
