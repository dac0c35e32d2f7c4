// The HDR scene pass on the recording device: prepass phase routing of cached models (alpha mode
// x alpha test x refraction), the 31/32 GPU-driven threshold, the skip tokens and the overlay pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/passes/scene_pass.hpp"
#include "engine/renderer/scene/building.hpp"
#include "engine/renderer/scene/prepare.hpp"
#include "platform/gpu/recording.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

using shader_test::EnvGuard;

// Runs hdr_scene on a device that logs calls, then checks which draws landed in which pass.
// PassRig builds a full frame description from this small shader and placeholder resources. Tests
// fill it through add() or with scene nodes and call run(), which records one frame and turns the
// log into a map from pass label to draws. Model ids travel in the first index of each draw.
// Switches come from the environment, so a test that sets a variable calls switches_reset() after
// setting it and again once the guard has ended. The record test uses no rig and calls the record
// builder directly.
constexpr const char* kShader = R"(
struct U { m: mat4x4<f32> };
@group(0) @binding(0) var<uniform> u: U;
@group(1) @binding(0) var<uniform> l: vec4<f32>;
@group(2) @binding(0) var<uniform> mat: vec4<f32>;
@group(3) @binding(0) var<uniform> j: vec4<f32>;
struct Out { @location(0) c: vec4<f32>, @location(1) m: vec2<f32>, @location(2) v: vec2<f32>, @location(3) a: vec4<f32> };
@vertex fn vs(@location(0) p: vec3<f32>) -> @builtin(position) vec4<f32> { return u.m * vec4<f32>(p, 1.0) + l + j; }
@fragment fn fs() -> Out { return Out(mat, vec2<f32>(0.0), vec2<f32>(0.0), mat); }
@fragment fn fs_depth() { _ = mat; }
)";

// Members initialise in declaration order and later ones use earlier ones: bg calls group(), which
// needs d, layout and ubuf, so it has to stay below them. The frame f holds pointers to scene,
// models, primitives and model_bgs in the same object, so a rig must not be copied or moved once
// built.
struct PassRig {
    gpu::Device d = gpu::create_recording_device();
    gpu::Queue q = d.queue();
    gpu::BindGroupLayout layout =
        d.create_bind_group_layout({.label = "u",
                                    .entries = {{.binding = 0,
                                                 .visibility = gpu::ShaderStage::VertexFragment,
                                                 .buffer = {.type = gpu::BufferBindingType::Uniform}}}});
    // The shader reads one uniform at binding 0 in each of groups 0 to 3, so one layout serves all
    // four. A new shader binding needs a matching change in the layout.
    gpu::PipelineLayout pl =
        d.create_pipeline_layout({.label = "pl", .bind_group_layouts = {layout, layout, layout, layout}});
    gpu::ShaderModule module = d.create_shader_module({.label = "test_scene", .code = kShader});
    gpu::Buffer ubuf = d.create_buffer({.label = "ubuf", .size = 256, .usage = gpu::BufferUsage::Uniform});
    gpu::Buffer vb = d.create_buffer({.label = "arena_vertices", .size = 9600, .usage = gpu::BufferUsage::Vertex});
    gpu::Buffer ib = d.create_buffer({.label = "arena_indices", .size = 4096, .usage = gpu::BufferUsage::Index});
    std::vector<gpu::BindGroup> model_bgs;
    gpu::BindGroup bg = group("bg");
    std::vector<CachedModel> models;
    ModelPrimitiveMap primitives;
    Scene scene = scene_create(false);
    ScenePassFrame f;
    Profiler profiler;
    // Handles to the textures made by target(), held so that they live as long as the rig whose
    // frame uses their views.
    std::vector<gpu::Texture> keep;

    gpu::BindGroup group(const char* label) {
        return d.create_bind_group({.label = label, .layout = layout, .entries = {{.binding = 0, .buffer = ubuf}}});
    }
    // Builds either a depth-only pipeline or a four-target colour pipeline on the same vertex
    // stage. Depth is written by the depth-only kind alone, so a prepassed colour pipeline can
    // compare with Equal against what the prepass left. The label matters as much as the state,
    // because the tests identify draws by it.
    LazyPipelineRef pipeline(const char* label, bool color, gpu::CompareFunction cmp) {
        gpu::RenderPipelineDescriptor desc{
            .label = label,
            .layout = pl,
            .vertex = {.module = module,
                       .entry_point = "vs",
                       .buffers = {{.array_stride = 96, .attributes = {{gpu::VertexFormat::Float32x3, 0, 0}}}}},
            .depth_stencil = gpu::DepthStencilState{
                .format = gpu::TextureFormat::Depth32Float, .depth_write_enabled = !color, .depth_compare = cmp}};
        // fs_depth outputs no colour but still reads mat, which keeps group 2 in use by the depth
        // pipelines.
        if (!color) desc.fragment = gpu::FragmentState{.module = module, .entry_point = "fs_depth", .targets = {{}}};
        // Order and channel counts follow the shader's Out struct: four, two, two and four
        // components at locations 0 to 3.
        if (color)
            desc.fragment = gpu::FragmentState{.module = module,
                                               .entry_point = "fs",
                                               .targets = {{.format = gpu::TextureFormat::Rgba16Float},
                                                           {.format = gpu::TextureFormat::Rg8Unorm},
                                                           {.format = gpu::TextureFormat::Rg16Float},
                                                           {.format = gpu::TextureFormat::Rgba8Unorm}}};
        return lazy_render_pipeline_new(d, desc);
    }
    gpu::TextureView target(const char* label, gpu::TextureFormat fmt) {
        keep.push_back(d.create_texture(
            {.label = label, .size = {8, 8, 1}, .format = fmt, .usage = gpu::TextureUsage::RenderAttachment}));
        return keep.back().create_view();
    }

    PassRig() {
        // One bind group per uniform slot. add() uses the model id as the slot, so ids must stay
        // below 64.
        for (int i = 0; i < 64; ++i) model_bgs.push_back(group("model_uniform_bg"));
        f.device = d;
        f.queue = q;
        f.scene = &scene;
        f.pipelines.depth_prepass = pipeline("scene_depth_prepass_pipeline", false, gpu::CompareFunction::Less);
        f.pipelines.depth_prepass_opaque =
            pipeline("scene_depth_prepass_opaque_pipeline", false, gpu::CompareFunction::Less);
        f.pipelines.node_depth_prepass =
            pipeline("scene_node_depth_prepass_pipeline", false, gpu::CompareFunction::Less);
        f.pipelines.scene = pipeline("scene_pipeline", true, gpu::CompareFunction::LessEqual);
        f.pipelines.scene_prepassed = pipeline("scene_pipeline_prepassed", true, gpu::CompareFunction::Equal);
        f.pipelines.node_prepassed = pipeline("scene_node_pipeline_prepassed", true, gpu::CompareFunction::Equal);
        f.targets = {target("depth_texture", gpu::TextureFormat::Depth32Float),
                     target("overlay_depth", gpu::TextureFormat::Depth32Float),
                     target("hdr_rt", gpu::TextureFormat::Rgba16Float),
                     target("material_rt", gpu::TextureFormat::Rg8Unorm),
                     target("velocity_rt", gpu::TextureFormat::Rg16Float),
                     target("albedo_rt", gpu::TextureFormat::Rgba8Unorm)};
        f.lighting_bg = group("lighting_bg");
        f.joint_bg = group("joint_bg");
        f.models = &models;
        f.primitives = &primitives;
        f.model_bind_groups = &model_bgs;
        f.arena_vertex = vb;
        f.arena_index = ib;
        // With identity matrices world space is clip space: x and y run from -1 to 1 and z from 0
        // to 1. The small boxes of add() overlap that volume, while a shift of 50 puts them far
        // outside.
        f.view = shader_test::mat_identity();
        f.projection = shader_test::mat_identity();
        f.culling_projection = shader_test::mat_identity();
    }

    // A model in the arena whose first index identifies it in the recording.
    void add(uint32_t id, ModelPrimitive p) {
        p.material_bind_group = bg;
        // Three indices per model give each id its own range: model 7 starts at index 21, and
        // run() divides by 3 to get 7 back.
        p.arena_first_index = id * 3;
        p.index_count = 3;
        p.local_min[0] = p.local_min[1] = p.local_min[2] = -0.1f;
        p.local_max[0] = p.local_max[1] = p.local_max[2] = 0.1f;
        // A separate mesh key per id keeps the primitives of different models apart. Tests that
        // index models by id rely on ids being added in order from 0.
        primitives[1000 + id] = std::vector<ModelPrimitive>{p};
        CachedModel m;
        m.transform = mat4_identity();
        m.mesh_key = 1000 + id;
        m.uniform_slot = id;
        models.push_back(m);
    }

    // pass label -> (pipeline label, model id) of every draw_indexed in it.
    std::map<std::string, std::vector<std::pair<std::string, uint32_t>>> run() {
        // Drops the setup calls and earlier frames, so one rig can run several times and each
        // result covers a single frame.
        gpu::clear_recording(d);
        gpu::CommandEncoder enc = d.create_command_encoder({.label = "alder_encoder"});
        hdr_scene(f, enc, profiler);
        q.submit(enc.finish());
        std::map<std::string, std::vector<std::pair<std::string, uint32_t>>> out;
        std::string pass;
        for (const auto& c : gpu::recorded_calls(d)) {
            if (c.op == "begin_render_pass") {
                pass = c.label;
                // Creates the entry even if no draw follows, which lets callers tell a pass that
                // ran empty from one that was never begun.
                out[pass];
            }
            if (c.op == "draw_indexed") {
                // The arguments are logged as text. 12 is the length of "first_index=", and stoul
                // stops at the first character after the digits.
                const size_t at = c.detail.find("first_index=");
                const uint32_t first = uint32_t(std::stoul(c.detail.substr(at + 12)));
                out[pass].push_back({c.label, first / 3});
            }
        }
        return out;
    }
};

// Keeps recording order and repeats, so a count of 1 in a test also proves that the model was not
// drawn twice.
std::vector<uint32_t> ids_with(const std::vector<std::pair<std::string, uint32_t>>& draws,
                               const std::string& pipeline) {
    std::vector<uint32_t> ids;
    for (const auto& [p, id] : draws)
        if (p == pipeline) ids.push_back(id);
    return ids;
}

// Each table row becomes one model whose id is the row index, so one frame covers the whole table.
// Both phases draw inside the same pass and are told apart by pipeline label. Mode 2 drops out of
// both passes, and so does a refracting model with factor 0.5. Row 9 (NaN factor) and row 10
// (factor set but transmission off) stay opaque.
TEST(ScenePassRouting, AlphaModeAlphaTestAndRefractionPickThePrepassPhaseAndTheMainPass) {
    struct Case {
        uint8_t alpha_mode;
        bool alpha_test;
        uint8_t transmission;
        float factor;
        int phase;  // -1: no prepass draw
        bool main;
    };
    // With the imported-refraction switch on.
    const Case cases[] = {
        {0, false, 0, 0.0f, 0, true}, {0, true, 0, 0.0f, 1, true},    {1, false, 0, 0.0f, 1, true},
        {1, true, 0, 0.0f, 1, true},  {2, false, 0, 0.0f, -1, false}, {2, true, 0, 0.0f, -1, false},
        {0, false, 1, 0.0f, 0, true}, {0, false, 1, 0.5f, -1, false}, {1, false, 1, 0.5f, -1, false},
        {0, false, 1, NAN, 0, true},  {0, false, 0, 0.5f, 0, true},
    };
    PassRig rig;
    rig.f.imported_refraction = 1;
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        ModelPrimitive p;
        p.alpha_mode = cases[i].alpha_mode;
        // Alpha testing is signalled by the presence of this bind group, not by a flag. Row 1
        // shows that it moves even a mode 0 model to phase 1.
        if (cases[i].alpha_test) p.alpha_test_bind_group = rig.bg;
        p.transmission_enabled = cases[i].transmission;
        p.transmission_factor = cases[i].factor;
        rig.add(i, p);
    }
    auto passes = rig.run();
    const auto phase0 = ids_with(passes["alder_depth_prepass"], "scene_depth_prepass_opaque_pipeline");
    const auto phase1 = ids_with(passes["alder_depth_prepass"], "scene_depth_prepass_pipeline");
    const auto main = ids_with(passes["alder_hdr_pass"], "scene_pipeline_prepassed");
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // Zero is asserted as well as one, so a model that turns up in the wrong phase fails too.
        EXPECT_EQ(std::count(phase0.begin(), phase0.end(), i), c.phase == 0 ? 1 : 0) << "case " << i;
        EXPECT_EQ(std::count(phase1.begin(), phase1.end(), i), c.phase == 1 ? 1 : 0) << "case " << i;
        EXPECT_EQ(std::count(main.begin(), main.end(), i), c.main ? 1 : 0) << "case " << i;
    }
    // With the switch off, transmission routes nothing away.
    rig.f.imported_refraction = 0;
    passes = rig.run();
    const auto main_off = ids_with(passes["alder_hdr_pass"], "scene_pipeline_prepassed");
    // Row 7, mode 0 with factor 0.5, was absent from the main pass above and must now be drawn
    // once.
    EXPECT_EQ(std::count(main_off.begin(), main_off.end(), 7u), 1);

    // prepass_split sends both phases through the alpha-tested pipeline.
    rig.f.imported_refraction = 1;
    {
        // The guard has to be in place before switches_reset(). The reset after this block runs
        // once the guard has ended, so later tests do not inherit the token.
        EnvGuard split("ALDER_SKIP", "prepass_split");
        switches_reset();
        passes = rig.run();
        EXPECT_TRUE(ids_with(passes["alder_depth_prepass"], "scene_depth_prepass_opaque_pipeline").empty());
        // Rows 0, 6, 9 and 10 were in phase 0 and rows 1, 2 and 3 in phase 1, so the one pipeline
        // now has 7 draws: they are rerouted, not lost.
        EXPECT_EQ(ids_with(passes["alder_depth_prepass"], "scene_depth_prepass_pipeline").size(),
                  phase0.size() + phase1.size());
    }
    switches_reset();
}

TEST(ScenePassRouting, CullingUnlessTheBoundsAreEmptyAndJointPages) {
    PassRig rig;
    ModelPrimitive p;
    rig.add(0, p);
    rig.add(1, p);
    rig.add(2, p);
    // Element 12 is the x translation, so the box spans 49.9 to 50.1 in x.
    rig.models[1].transform[12] = 50.0f;  // outside the identity frustum
    rig.models[2].transform[12] = 50.0f;
    // From here the model's own bounds count in place of the primitive's box, which would be
    // culled just like that of model 1.
    rig.models[2].explicit_bounds = 1;
    rig.models[2].bounds_min[0] = 1.0f;  // min.x > max.x: never culled
    rig.models[2].bounds_max[0] = -1.0f;
    const auto passes = rig.run();
    // Models 1 and 2 share a transform, so the inverted box is what keeps model 2 in the list.
    EXPECT_EQ(ids_with(passes.at("alder_hdr_pass"), "scene_pipeline_prepassed"), (std::vector<uint32_t>{0, 2}));
    // A page covers 1024 values: 1023 is the last of page 0, and 1031 falls in page 1. Negative
    // and NaN inputs land on page 0.
    EXPECT_EQ(joint_page_of(-5.0f), 0u);
    EXPECT_EQ(joint_page_of(1023.0f), 0u);
    EXPECT_EQ(joint_page_of(1024.0f + 7.0f), 1u);
    EXPECT_EQ(joint_page_of(NAN), 0u);
}

TEST(ScenePassRouting, MaxModelsZeroDrawsNoCachedModelInTheMainPassButThePrepassStillDoes) {
    PassRig rig;
    rig.add(0, {});
    rig.add(1, {});
    {
        EnvGuard max("ALDER_MAX_MODELS", "0");
        switches_reset();
        const auto passes = rig.run();
        EXPECT_EQ(passes.at("alder_depth_prepass").size(), 2u);
        // at() throws on a missing label, so this also requires that the main pass was begun, just
        // without draws.
        EXPECT_TRUE(passes.at("alder_hdr_pass").empty());
    }
    switches_reset();
}

// Both rounds append the same three ineligible models. With n = 31 the total is 34, yet no record
// is made: ineligible models do not count towards the 32, and missing the threshold sends the
// whole set back to per-model draws.
TEST(ScenePassRecords, ThirtyOneEligibleModelsGiveNoRecordsThirtyTwoGiveThirtyTwo) {
    for (uint32_t n : {31u, 32u}) {
        std::vector<CachedModel> models;
        ModelPrimitiveMap primitives;
        // 40 slots of 256 bytes. Slots 0 to 39 fit, while slot 40 would begin at byte 10240, the
        // end of the pool.
        std::vector<uint8_t> pool(256 * 40, 0);
        ModelPrimitive p;
        p.index_count = 6;
        p.arena_first_index = 12;
        p.arena_base_vertex = -3;
        p.material_id = 9;
        p.local_min[0] = p.local_min[1] = p.local_min[2] = 0.0f;
        p.local_max[0] = p.local_max[1] = p.local_max[2] = 1.0f;
        primitives[7] = std::vector<ModelPrimitive>{p};
        for (uint32_t i = 0; i < n; ++i) {
            CachedModel m;
            m.transform = mat4_identity();
            // Shifts model i by i along x, so the bounds of a record tell which model it came
            // from.
            m.transform[12] = float(i);
            m.mesh_key = 7;
            m.uniform_slot = i;
            models.push_back(m);
        }
        // Not eligible: skinned, blended, own vertex buffer, missing primitive, slot past the pool.
        CachedModel skinned = models[0];
        skinned.skinned = 1;
        models.push_back(skinned);
        CachedModel missing = models[0];
        // Mesh 7 has a single primitive, so index 3 finds nothing.
        missing.primitive_index = 3;
        models.push_back(missing);
        CachedModel far = models[0];
        far.uniform_slot = 40;
        models.push_back(far);
        const float misc_z = 0.5f;
        // Touches the block of slot 1 alone. Byte 216 is the third float of the vec4 at byte 208.
        std::memcpy(pool.data() + 1 * 256 + 216, &misc_z, 4);
        std::vector<GpuDrawRecord> list;
        const uint32_t per_model = gpu_driven_model_records(models, primitives, pool, 0, 1u << 20, list);
        // Of the three counts passed in, 5 is added to per_draw and 6 comes back as the in-frustum
        // count when records exist.
        const GpuDrivenRecords r = gpu_driven_records_finish(list, per_model, {5, 6, 7}, 1u << 20, nullptr);
        if (n == 31) {
            EXPECT_TRUE(list.empty());
            // 31 models below the threshold, 3 ineligible ones and the 5 passed in give 39.
            EXPECT_EQ(r.per_draw, 31u + 3u + 5u);
            EXPECT_EQ(r.scene_counts.gpu_in_frustum, 0u);
            EXPECT_EQ(r.scene_counts.gpu_out_of_frustum, 0u);
        } else {
            // Stops the test on a wrong size, because the checks below index into the list.
            ASSERT_EQ(list.size(), 32u);
            // The 32 eligible models moved into records, which leaves 3 + 5 = 8.
            EXPECT_EQ(r.per_draw, 3u + 5u);
            EXPECT_EQ(r.scene_counts.gpu_in_frustum, 6u);
            // The local range 0 to 1 shifted by 3 for model 3, so records hold world bounds and
            // follow model order.
            EXPECT_EQ(list[3].bounds_min[0], 3.0f);
            EXPECT_EQ(list[3].bounds_max[0], 4.0f);
            uint32_t flags0, flags1;
            // The flags sit as raw bits in the fourth float lane, so they are copied out bit for
            // bit; a numeric conversion would give other values. Going from 3 to 1 means that bit
            // 1 was cleared.
            std::memcpy(&flags0, &list[0].bounds_min[3], 4);
            std::memcpy(&flags1, &list[1].bounds_min[3], 4);
            EXPECT_EQ(flags0, 3u);
            EXPECT_EQ(flags1, 1u);  // misc.z non-zero: not eligible for the visibility buffer
            EXPECT_EQ(list[0].draw[0], 6u);
            EXPECT_EQ(list[0].draw[1], 12u);
            // The base vertex is stored in an unsigned word, and the cast brings the negative
            // value back.
            EXPECT_EQ(int32_t(list[0].draw[2]), -3);
            EXPECT_EQ(list[0].draw[3], 9u);
        }
    }
}

// Tokens are matched after trimming spaces but with case respected: " hdr_scene " removes both
// passes, "HDR_SCENE" removes nothing. "prepass" removes the pass itself, whereas "prepass_draws"
// leaves it begun and empty, which is why presence and draw count are separate columns.
TEST(ScenePassSkips, TokensRemoveTheirPasses) {
    struct Case {
        const char* skip;
        bool prepass;
        size_t prepass_draws;
        bool main;
    };
    const Case cases[] = {
        {"", true, 1, true},          {"prepass", false, 0, true},      {"prepass_draws", true, 0, true},
        {"hdr_pass", true, 1, false}, {" hdr_scene ", false, 0, false}, {"HDR_SCENE", true, 1, true},
    };
    for (const Case& c : cases) {
        PassRig rig;
        rig.add(0, {});
        EnvGuard skip("ALDER_SKIP", std::string(c.skip));
        switches_reset();
        const auto passes = rig.run();
        EXPECT_EQ(passes.count("alder_depth_prepass"), c.prepass ? 1u : 0u) << c.skip;
        if (c.prepass) {
            EXPECT_EQ(passes.at("alder_depth_prepass").size(), c.prepass_draws) << c.skip;
        }
        EXPECT_EQ(passes.count("alder_hdr_pass"), c.main ? 1u : 0u) << c.skip;
        switches_reset();
    }
    // The reset inside the loop runs while that round's guard is still alive. This one comes after
    // the last guard has ended, so it is the one that clears the token for later tests.
    switches_reset();
}

// Inserts a triangle with corners (0,0), (1,0) and (0,1) and returns its handle. It uses EXPECT
// because ASSERT works only in functions that return void.
double triangle_node(Scene& scene) {
    std::vector<Vertex3D> v(3);
    v[1].position[0] = 1.0f;
    v[2].position[1] = 1.0f;
    const double node = scene_insert_node(scene);
    EXPECT_TRUE(scene_set_geometry(scene, node, v, {0, 1, 2}));
    return node;
}

// No preparation runs here, so scene_set_group itself has to make the pass look for overlay nodes.
// The first node keeps its default group and must not trigger the overlay.
TEST(ScenePassOverlay, RecordedOnlyWithAGroupOneNode) {
    PassRig rig;
    triangle_node(rig.scene);
    auto passes = rig.run();
    EXPECT_EQ(passes.count("alder_hdr_overlay_pass"), 0u);
    ASSERT_TRUE(scene_set_group(rig.scene, triangle_node(rig.scene), 1));
    passes = rig.run();
    EXPECT_EQ(passes.count("alder_hdr_overlay_pass"), 1u);
    {
        // Skipping hdr_pass takes the overlay with it, although the group 1 node is still in the
        // scene.
        EnvGuard skip("ALDER_SKIP", "hdr_pass");
        switches_reset();
        passes = rig.run();
        EXPECT_EQ(passes.count("alder_hdr_overlay_pass"), 0u);
    }
    switches_reset();
}

// Scene preparation recomputes the overlay flag from the nodes: the pass then looks for a group-1
// node only while one may exist, however the node got its group.
TEST(ScenePassOverlay, PreparationRecomputesWhetherAGroupOneNodeMayExist) {
    PassRig rig;
    const double node = triangle_node(rig.scene);
    // Prepares and then records one frame. The result is 0 or 1, because pass labels are map keys.
    auto prepare_and_run = [&] {
        const Mat4f id = mat4_identity();
        scene_prepare_nodes(rig.scene, rig.d, rig.q, id, id, rig.layout, nullptr, nullptr, 0);
        return rig.run().count("alder_hdr_overlay_pass");
    };
    ASSERT_TRUE(scene_set_group(rig.scene, node, 1));
    EXPECT_EQ(prepare_and_run(), 1u);
    ASSERT_TRUE(scene_set_group(rig.scene, node, 0));
    EXPECT_EQ(rig.scene.may_have_overlay_nodes, 1) << "leaving group 1 clears nothing before preparation";
    EXPECT_EQ(prepare_and_run(), 0u);
    EXPECT_EQ(rig.scene.may_have_overlay_nodes, 0);
    // Bypasses the setter, so the flag is still 0 here and preparation has to find the group by
    // looking at the node.
    scene_node(rig.scene, node)->group = 1;
    EXPECT_EQ(prepare_and_run(), 1u);
}

}  // namespace
}  // namespace alder
