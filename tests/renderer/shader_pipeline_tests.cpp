// Construction-time pieces: the scene modules, the depth prepass pipeline family, the per-slot
// model uniform bind groups, the lighting bind group's virtual-shadow check and failed shaders.
#include <gtest/gtest.h>

#include "engine/renderer/materials/lighting.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/materials/scene_shader.hpp"
#include "shader_scene_rig.hpp"
#include "shader_support.hpp"
#include "engine/core/switches.hpp"

namespace alder {
namespace {

using namespace shader_test;

using ScenePipelines = ShaderGpuTest;

// Checks what is created before any frame is drawn: the scene shader modules and their text, the
// depth prepass pipelines, the model uniform bind groups and the lighting bind group. Most cases
// create an object on the shared test device and look at its validity, its label or the validation
// error caught around the call. The failing shader gets a device of its own so that its errors can
// be counted, and the last case expects the process to stop.
TEST_F(ScenePipelines, ModulesFollowTheTierAndThePrepassedOneLacksOnlyTheAlphaBlock) {
    {
        SceneShaderModules m = scene_shader_modules_create(device(), true, false);
        EXPECT_TRUE(m.scene.is_valid());
        EXPECT_TRUE(m.prepassed.is_valid());
        EXPECT_NE(m.scene_text.find(scene_anchor::clustered_index), std::string::npos);
        EXPECT_EQ(m.prepassed_text, prepass_strip(m.scene_text));
        // The equality above would also hold if the strip found nothing to remove and gave back
        // its input, so this line proves that a block really went.
        EXPECT_NE(m.prepassed_text, m.scene_text);
    }
    // Set before the create call, because the returned struct already holds the finished text. The
    // specialize call further down starts from the plain source instead, which is why it still
    // shows the full shading while the variable is set.
    EnvGuard low("ALDER_LOW_TIER", "1");
    SceneShaderModules m = scene_shader_modules_create(device(), false, false);
    EXPECT_NE(m.scene_text.find("// Low-tier shading"), std::string::npos);
    // Lazily built modules specialise the stored text: the full shading stays.
    std::string lazy = scene_shader_specialize(scene_shader_source(), false, false);
    EXPECT_EQ(lazy.find("// Low-tier shading"), std::string::npos);
    EXPECT_NE(lazy.find(scene_anchor::ibl_begin), std::string::npos);
}

TEST_F(ScenePipelines, DepthPrepassFamilyBuildsLazilyWithAndWithoutTheVisibilityBuffer) {
    SceneRig rig(false);
    SceneShaderModules m = scene_shader_modules_create(device(), false, false);
    for (bool visibility : {false, true}) {
        SCOPED_TRACE(visibility ? "with the visibility-buffer module" : "without it");
        DepthPrepassPipelines p = depth_prepass_pipelines_create(device(), rig.pipeline_layout, m.scene, visibility);
        // The visibility pipeline is null when it was not asked for, and the loop below
        // dereferences its entries, so it joins the list only on request.
        std::vector<LazyPipelineRef> all = {p.alpha_tested, p.opaque, p.node};
        if (visibility) all.push_back(p.visibility);
        EXPECT_EQ(p.visibility != nullptr, visibility);
        EXPECT_EQ(p.alpha_tested->label(), "scene_depth_prepass_pipeline");
        EXPECT_EQ(p.opaque->label(), "scene_depth_prepass_opaque_pipeline");
        EXPECT_EQ(p.node->label(), "scene_node_depth_prepass_pipeline");
        if (visibility) {
            EXPECT_EQ(p.visibility->label(), "scene_depth_visibility_prepass_pipeline");
        }
        for (const auto& pipeline : all) {
            // Has to come before the force call, which builds the pipeline and would make this
            // check fail.
            EXPECT_FALSE(pipeline->is_built()) << "built on first use";
            // Building inside the capture turns a validation failure into a string; an empty
            // string means that the pipeline was accepted.
            EXPECT_EQ(validation_error([&] { pipeline->force(); }), "");
            EXPECT_TRUE(pipeline->render_pipeline().is_valid());
        }
    }
}

TEST_F(ScenePipelines, ModelUniformBindGroupsCoverTheirSlots) {
    gpu::BindGroupLayout layout = device().create_bind_group_layout(
        {.label = "model_uniform_layout",
         .entries = {{.binding = 0,
                      .visibility = gpu::ShaderStage::Vertex,
                      .buffer = {.type = gpu::BufferBindingType::Uniform, .min_binding_size = 224}}}});
    // Four slots of 256 bytes make 1024 bytes, slots 0 to 3. A binding needs at least 224 bytes,
    // so it fits in one slot.
    gpu::Buffer buffer = device().create_buffer(
        {.label = "model_uniforms", .size = 4 * 256, .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    std::vector<gpu::BindGroup> groups;
    EXPECT_EQ(validation_error([&] { groups = model_uniform_bind_groups_collect(device(), layout, buffer, 1, 4); }),
              "");
    // The first slot is included and the end is not: 1 to 4 gives slots 1, 2 and 3. Equal bounds,
    // as in 3 to 3 below, give an empty list.
    ASSERT_EQ(groups.size(), 3u);
    for (const auto& g : groups) {
        EXPECT_TRUE(g.is_valid());
        EXPECT_EQ(g.label(), "model_uniform_bg");
    }
    EXPECT_TRUE(model_uniform_bind_groups_collect(device(), layout, buffer, 3, 3).empty());
    // Slot 4 would start at byte 1024, past the buffer.
    EXPECT_NE(validation_error([&] { model_uniform_bind_groups_collect(device(), layout, buffer, 4, 5); }), "");
}

TEST_F(ScenePipelines, AShaderThatFailsToTranslateReportsItsCauseOnceAndLeavesAnInvalidPipeline) {
    // A private device, so that its uncaptured errors can be counted.
    auto r = gpu_context().adapter.request_device({.label = "failing shader device"}).get();
    ASSERT_TRUE(r.ok());
    std::vector<std::string> errors;
    r.device.set_uncaptured_error_handler([&](const gpu::Error& e) { errors.push_back(e.message); });
    // The appended function is not called by either entry point used below, yet one unresolved
    // name makes the whole module invalid.
    std::string broken = std::string(scene_shader_source()) + "\nfn broken() -> f32 { return undefined_name; }\n";
    gpu::ShaderModule m = r.device.create_shader_module({.label = "custom_scene_shader", .code = broken});
    gpu::RenderPipeline p = r.device.create_render_pipeline(
        {.label = "custom_scene_pipeline",
         .vertex = {.module = m, .entry_point = "vs_main_scene", .buffers = {scene_vertex_buffer_layout()}},
         .fragment = gpu::FragmentState{.module = m,
                                        .entry_point = "fs_transparent_scene",
                                        .targets = {{.format = gpu::TextureFormat::Rgba16Float}}}});
    EXPECT_FALSE(p.is_valid());
    // The cause once, with the shader's label and position; then the pipeline's own error
    // about the invalid module.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("custom_scene_shader:"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("undefined_name"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("custom_scene_pipeline"), std::string::npos) << errors[1];
    // The pipeline's error speaks of the module only. Repeating the translation message here would
    // report one cause twice.
    EXPECT_EQ(errors[1].find("undefined_name"), std::string::npos) << errors[1];
    // Lets the private device finish while the vector its error handler writes to is still alive.
    r.device.wait_idle();
}

TEST(LightingBindGroupDeathTest, RequestedVirtualShadowsWithoutAPageTableStop) {
    // The threadsafe style starts the test program again for the child process instead of only
    // forking it. A fork copies just the calling thread, which does not suit a process that may
    // already hold a graphics device with threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child, and the text is matched against what the child writes to
    // standard error, so dying for another reason does not pass.
    EXPECT_DEATH(
        {
            auto& g = gpu_context();
            gpu::BindGroupLayout layout = lighting_layout_create(g.device, false, true);
            LightingSources sources;
            sources.shadows.vsm_requested = true;
            lighting_bind_group_create(g.device, layout, "lighting_bg", sources, {}, {});
        },
        "requested VSM requires a page table");
}

}  // namespace
}  // namespace alder
