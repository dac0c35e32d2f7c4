// What the material system records on the recording device: the live per-view group's entries
// per flag combination, and the bindings of consecutive draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/frame/frame_2d.hpp"
#include "engine/renderer/materials/material_system.hpp"
#include "engine/renderer/passes/planar_pass.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "platform/gpu/recording.hpp"

namespace alder {
namespace {

const char* const kTranslucent = R"(
#include "material_abi.wgsl"
struct VsOut { @builtin(position) clip: vec4<f32> };
@vertex fn vs_main(v: VertexInput) -> VsOut {
    var o: VsOut;
    o.clip = draw.mvp * vec4<f32>(v.position, 1.0);
    return o;
}
@fragment fn fs_main(i: VsOut) -> TranslucentOut {
    var o: TranslucentOut;
    o.hdr = vec4<f32>(1.0, 1.0, 1.0, 0.5);
    return o;
}
)";

// Keeps the calls in recorded order. An empty label matches calls of that op under any label,
// which is how the draw_indexed calls are counted.
std::vector<gpu::RecordedCall> calls_named(const gpu::Device& d, const std::string& op, const std::string& label = {}) {
    std::vector<gpu::RecordedCall> out;
    for (const gpu::RecordedCall& c : gpu::recorded_calls(d))
        if (c.op == op && (label.empty() || c.label == label)) out.push_back(c);
    return out;
}

// The test framework builds a new fixture object for each test, so a test has its own device and
// its recording holds no calls of other tests.
class MaterialRecording : public testing::Test {
protected:
    gpu::Device dev = gpu::create_recording_device();
    // Declared after dev, because members are initialised in declaration order and this one is
    // taken from dev.
    gpu::Queue queue = dev.queue();
};

// Shadow resources with the objects the live per-view group binds.
FamilyPtr<ShadowResources> shadow_objects(const gpu::Device& dev, bool vsm, bool local) {
    // With both flags off just the cascades and their sampler are set; the page table and the
    // local-light resources stay empty, a state that the page-table death test relies on.
    auto s = family_make<ShadowResources>();
    using gpu::TextureFormat;
    using gpu::TextureUsage;
    s->depth_cascades = dev.create_texture({.label = "cascades",
                                            .size = {4, 4, 3},
                                            .format = TextureFormat::Depth32Float,
                                            .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment});
    // One two-dimensional view for each of the three layers, since the material group binds the
    // cascades separately at 6, 7 and 8 and not as an array.
    for (uint32_t c = 0; c < 3; ++c)
        s->cascade_views[c] = s->depth_cascades.create_view(
            {.dimension = gpu::TextureViewDimension::D2, .base_array_layer = c, .array_layer_count = 1});
    s->sampler = dev.create_sampler({.label = "shadow_sampler", .compare = gpu::CompareFunction::LessEqual});
    if (vsm) {
        s->vsm_directional_page_table = dev.create_texture({.label = "pages",
                                                            .size = {32, 32, 3},
                                                            .format = TextureFormat::R32Uint,
                                                            .usage = TextureUsage::TextureBinding});
        s->vsm_directional_page_table_array =
            s->vsm_directional_page_table.create_view({.dimension = gpu::TextureViewDimension::D2Array});
        s->vsm_physical_depth_pages = dev.create_texture({.label = "physical",
                                                          .size = {8, 8, 2},
                                                          .format = TextureFormat::Depth32Float,
                                                          .usage = TextureUsage::TextureBinding});
        s->vsm_physical_depth_array =
            s->vsm_physical_depth_pages.create_view({.dimension = gpu::TextureViewDimension::D2Array});
        s->vsm_sampling_params =
            dev.create_buffer({.label = "vsm_sampling_params", .size = 6384, .usage = gpu::BufferUsage::Uniform});
    }
    if (local) {
        LocalLightShadowResources r;
        r.maps = dev.create_texture({.label = "local_maps",
                                     .size = {1, 1, 6},
                                     .format = TextureFormat::Depth32Float,
                                     .usage = TextureUsage::TextureBinding});
        r.maps_view = r.maps.create_view({.dimension = gpu::TextureViewDimension::D2Array});
        r.params_buffer =
            dev.create_buffer({.label = "local_params", .size = 5712, .usage = gpu::BufferUsage::Uniform});
        // Moved in as a whole once its members are filled; the local-light checks read it through
        // resources, which is not filled here when local is false.
        s->local_light.resources = std::move(r);
    }
    return s;
}

TEST_F(MaterialRecording, LivePerViewGroupEntriesPerFlagCombination) {
    struct Case {
        MaterialAbiFlags flags;
        bool shadows;  // the renderer holds shadow resources (with the local-light ones when the switch is on)
        std::vector<uint32_t> bindings;
    };
    // Virtual shadows appear only together with shadow resources, because that flag without a page
    // table stops the program. The two optional blocks keep fixed numbers: with local shadows
    // alone the list jumps from 9 to 13, leaving 10 to 12 unused.
    const Case cases[] = {
        {{.vsm = false, .local_shadows = false}, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {{.vsm = false, .local_shadows = false}, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {{.vsm = true, .local_shadows = false}, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {{.vsm = false, .local_shadows = true}, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14}},
        {{.vsm = false, .local_shadows = true}, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14}},
        {{.vsm = true, .local_shadows = true}, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bindings.size() << (c.shadows ? " with shadows" : " without shadows"));
        Renderer r;
        r.device = dev;
        r.queue = queue;
        r.virtual_shadows = c.flags.vsm;
        if (c.shadows) r.shadows = shadow_objects(dev, c.flags.vsm, c.flags.local_shadows);
        r.material_system = material_system_create(dev, queue, c.flags);
        const MaterialSystem& ms = *r.material_system;
        std::vector<uint32_t> bindings;
        const std::vector<gpu::BindGroupEntry> entries = material_per_view_entries(ms, r);
        for (const gpu::BindGroupEntry& e : entries) bindings.push_back(e.binding);
        EXPECT_EQ(bindings, c.bindings);
        std::vector<uint32_t> layout;
        for (const gpu::BindGroupLayoutEntry& e : material_per_view_layout_entries(c.flags))
            layout.push_back(e.binding);
        EXPECT_EQ(layout, c.bindings);
        // The shadow inputs are the renderer's when it has them, else the stubs.
        auto at = [&](uint32_t b) {
            return *std::find_if(entries.begin(), entries.end(),
                                 [&](const gpu::BindGroupEntry& e) { return e.binding == b; });
        };
        // Bindings 6 to 8 follow the cascade index: k = 2 is binding 8 and must hold the third
        // cascade's view, or the one stub view shared by the three when the renderer has no
        // shadows.
        for (uint32_t k = 0; k < 3; ++k)
            EXPECT_TRUE(at(6 + k).texture_view == (c.shadows ? r.shadows->cascade_views[k] : ms.stub_depth_view));
        EXPECT_TRUE(at(9).sampler == (c.shadows ? r.shadows->sampler : ms.comparison_sampler));
        // Bindings 10 to 12 exist just for this flag, so they are looked up under it. A case with
        // vsm has shadow resources, so r.shadows can be read without a stub alternative.
        if (c.flags.vsm) {
            EXPECT_TRUE(at(10).texture_view == r.shadows->vsm_directional_page_table_array);
            EXPECT_TRUE(at(11).texture_view == r.shadows->vsm_physical_depth_array);
            EXPECT_TRUE(at(12).buffer == r.shadows->vsm_sampling_params);
        }
        // The layout asks for 13 and 14 whenever the flag is on, so a renderer without shadow
        // resources still has to fill them, here with the stubs.
        if (c.flags.local_shadows) {
            EXPECT_TRUE(at(13).texture_view ==
                        (c.shadows ? r.shadows->local_light.resources->maps_view : ms.stub_depth_array_view));
            EXPECT_TRUE(at(14).buffer ==
                        (c.shadows ? r.shadows->local_light.resources->params_buffer : ms.local_shadow_params_stub));
        }
        // Creating the material system records calls of its own; clearing first leaves those of
        // the next line alone to be counted.
        gpu::clear_recording(dev);
        material_per_view_bind_group(r);
        EXPECT_EQ(calls_named(dev, "create_bind_group", "material_per_view_bg_live").size(), 1u);
        EXPECT_TRUE(r.material_system->per_view_changed);
    }
}

TEST(MaterialRecordingDeathTest, RequestedVirtualShadowsWithoutAPageTableStop) {
    // The threadsafe style starts the test program again for the child process instead of
    // continuing from a fork in the middle of this test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gpu::Device dev = gpu::create_recording_device();
    // Two ways to lack a page table: no shadow resources at all, and resources built without the
    // virtual part. Both have to stop with the same message instead of binding a stub.
    for (bool shadows : {false, true}) {
        Renderer r;
        r.device = dev;
        r.queue = dev.queue();
        r.virtual_shadows = true;
        if (shadows) r.shadows = shadow_objects(dev, false, false);
        r.material_system = material_system_create(dev, r.queue, {.vsm = true, .local_shadows = false});
        EXPECT_DEATH(material_per_view_bind_group(r), "requested VSM requires a page table");
    }
}

TEST_F(MaterialRecording, EveryHeadless2DFrameCreatesOneLivePerViewGroup) {
    Renderer r = renderer_new(dev, queue, std::nullopt,
                              {.format = gpu::TextureFormat::Rgba8Unorm, .width = 64, .height = 64}, 64, 64);
    ASSERT_TRUE(r.material_system);
    EXPECT_EQ(calls_named(dev, "create_buffer", "material_per_frame").size(), 1u);
    EXPECT_EQ(calls_named(dev, "create_bind_group", "material_default_per_material_bg").size(), 1u);
    for (int frame = 0; frame < 3; ++frame) {
        // Clearing per frame makes the count belong to that frame: 0 would mean that the group was
        // carried over and 2 that it was built again within the frame.
        gpu::clear_recording(dev);
        renderer_begin_frame(r);
        render_frame_2d(r);
        EXPECT_EQ(calls_named(dev, "create_bind_group", "material_per_view_bg_live").size(), 1u);
    }
}

TEST_F(MaterialRecording, ConsecutiveDrawsOfOneMaterialShareOneSetOfBindings) {
    auto ms = material_system_create(dev, queue, {});
    const UserMaterialFlags flags{.translucent = true};
    // Source and flags are the same for both, yet two handles come back, so the third draw below
    // really changes material. Handles start at 1, which leaves 0 for a draw with no custom
    // material.
    const uint32_t a = user_material_register(*ms, dev, kTranslucent, flags).handle;
    const uint32_t b = user_material_register(*ms, dev, kTranslucent, flags).handle;
    ASSERT_EQ(a, 1u);
    ASSERT_EQ(b, 2u);
    // There is no renderer here to build the live group, so the default one takes its place.
    ms->per_view_bg_live = ms->per_view_bg;
    gpu::Buffer draw_ub =
        dev.create_buffer({.label = "per_draw", .size = kMaterialPerDrawBytes, .usage = gpu::BufferUsage::Uniform});
    gpu::Buffer joints = dev.create_buffer({.label = "joints", .size = 65536, .usage = gpu::BufferUsage::Uniform});
    for (int i = 0; i < 4; ++i)
        ms->draw_bind_groups.push_back(
            dev.create_bind_group({.label = "per_draw_bg_" + std::to_string(i),
                                   .layout = ms->layouts.per_draw,
                                   .entries = {{.binding = 0, .buffer = draw_ub}, {.binding = 1, .buffer = joints}}}));
    gpu::Buffer vb = dev.create_buffer({.label = "vb", .size = 96 * 4, .usage = gpu::BufferUsage::Vertex});
    // 24 bytes hold the six indices of prim at 4 bytes each.
    gpu::Buffer ib = dev.create_buffer({.label = "ib", .size = 24, .usage = gpu::BufferUsage::Index});
    MaterialPrimitive prim{.vertex_buffer = vb, .index_buffer = ib, .index_count = 6};
    // Has no buffers of its own, so it is drawn from the arena buffers passed to the draw
    // function. Its indices 30 to 32 lie within the 64 that arena_ib holds, and the draw adds base
    // vertex 5 to each index value.
    MaterialPrimitive shared_prim{.vertex_buffer = std::nullopt,
                                  .index_buffer = std::nullopt,
                                  .arena_first_index = 30,
                                  .arena_base_vertex = 5,
                                  .index_count = 3};
    gpu::Buffer arena_vb = dev.create_buffer({.label = "arena_vb", .size = 96 * 64, .usage = gpu::BufferUsage::Vertex});
    gpu::Buffer arena_ib = dev.create_buffer({.label = "arena_ib", .size = 4 * 64, .usage = gpu::BufferUsage::Index});
    // Captures the primitives by reference and returns pointers to them, so they have to live
    // until the draws are recorded. An unknown key gives null.
    MaterialPrimitiveLookup lookup = [&](uint64_t key, uint64_t) -> const MaterialPrimitive* {
        return key == 1 ? &prim : key == 2 ? &shared_prim : nullptr;
    };
    // Two draws of material a in a row, one of b, and one with material 0, which names no
    // registered material and must be left out: three draws in total, although the last has a
    // valid mesh and slot.
    ms->translucent_draws = {{.mesh_key = 1, .draw_slot = 0, .material = a},
                             {.mesh_key = 2, .draw_slot = 1, .material = a},
                             {.mesh_key = 1, .draw_slot = 2, .material = b},
                             {.mesh_key = 1, .draw_slot = 3, .material = 0}};

    gpu::Texture hdr = dev.create_texture({.label = "hdr",
                                           .size = {64, 64, 1},
                                           .format = gpu::TextureFormat::Rgba16Float,
                                           .usage = gpu::TextureUsage::RenderAttachment});
    gpu::Texture depth = dev.create_texture({.label = "depth",
                                             .size = {64, 64, 1},
                                             .format = gpu::TextureFormat::Depth32Float,
                                             .usage = gpu::TextureUsage::RenderAttachment});
    gpu::CommandEncoder enc = dev.create_command_encoder({.label = "frame"});
    gpu::RenderPassEncoder pass = enc.begin_render_pass(
        {.label = "translucent_pass",
         .color_attachments = {{.view = hdr.create_view()}},
         .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = depth.create_view()}});
    EXPECT_EQ(material_draw_custom_translucent_list(*ms, dev, pass, lookup, {arena_vb, arena_ib}, false), 3u);
    pass.end();
    // Commands of the pass enter the recording when the command buffer is submitted. Clearing
    // between encoding and submit therefore drops the setup calls and keeps the draws.
    gpu::clear_recording(dev);
    queue.submit(enc.finish());

    std::vector<std::string> binds;
    for (const gpu::RecordedCall& c : gpu::recorded_calls(dev)) {
        if (c.op == "set_pipeline") binds.push_back("pipeline");
        if (c.op == "set_bind_group") binds.push_back(c.detail);
        if (c.op == "draw_indexed") binds.push_back("draw " + c.detail);
    }
    // The first draw sets the pipeline and groups 0 to 3. The second has the same material, so
    // just group 3, the per-draw data, is set again, even though its mesh comes from the arena.
    // The third switches to material b and sets everything again.
    const std::vector<std::string> expected = {
        "pipeline", "index=0",
        "index=1",  "index=2",
        "index=3",  "draw indices=6 instances=1 first_index=0 base_vertex=0 first_instance=0",
        "index=3",  "draw indices=3 instances=1 first_index=30 base_vertex=5 first_instance=0",
        "pipeline", "index=0",
        "index=1",  "index=2",
        "index=3",  "draw indices=6 instances=1 first_index=0 base_vertex=0 first_instance=0"};
    EXPECT_EQ(binds, expected);

    // The next frame starts with empty draw lists.
    ms->opaque_draws = ms->translucent_draws;
    // Both lists hold draws at this point; the opaque one was filled by the line above for this
    // check, since a list that was empty before would prove nothing.
    material_system_frame_begin(*ms);
    EXPECT_TRUE(ms->opaque_draws.empty());
    EXPECT_TRUE(ms->translucent_draws.empty());
}

const char* const kInstanced = R"(
#include "material_abi.wgsl"
struct VsOut { @builtin(position) clip: vec4<f32> };
@vertex fn vs_main(v: VertexInput, inst: InstanceInput) -> VsOut {
    var o: VsOut;
    o.clip = draw.mvp * vec4<f32>(v.position * inst.instance_scale + inst.instance_pos, 1.0);
    return o;
}
@fragment fn fs_main(i: VsOut) -> OpaqueOut {
    var o: OpaqueOut;
    o.hdr = vec4<f32>(1.0);
    return o;
}
)";

// The view walk: instanced draws split by tiles, draws without instances skipped, mirror views
// with the reflection pipeline, planar probes leaving out excluded materials.
TEST_F(MaterialRecording, ViewWalkDrawsInstancedTileRunsAndSkipsEmptyInstanceDraws) {
    auto ms = material_system_create(dev, queue, {});
    const uint32_t m = user_material_register(*ms, dev, kInstanced, {.instanced = true}).handle;
    ASSERT_EQ(m, 1u);
    gpu::Buffer ub =
        dev.create_buffer({.label = "per_draw", .size = kMaterialPerDrawBytes, .usage = gpu::BufferUsage::Uniform});
    gpu::Buffer joints = dev.create_buffer({.label = "joints", .size = 65536, .usage = gpu::BufferUsage::Uniform});
    ms->draw_bind_groups.push_back(
        dev.create_bind_group({.label = "per_draw_bg",
                               .layout = ms->layouts.per_draw,
                               .entries = {{.binding = 0, .buffer = ub}, {.binding = 1, .buffer = joints}}}));
    // Room for 16 instances of 48 bytes, matching the tile counts 4 + 4 + 8.
    gpu::Buffer instances =
        dev.create_buffer({.label = "instances", .size = 48 * 16, .usage = gpu::BufferUsage::Vertex});
    // The tiles cover instances 0 to 3, 4 to 7 and 8 to 15. The middle one stands at x = 500,
    // outside the frustum below, while the other two lie near the origin.
    InstanceTileTable tiles{
        .tiles = {{.first_instance = 0, .instance_count = 4, .box_min = {0, 0, 0}, .box_max = {1, 1, 1}},
                  {.first_instance = 4, .instance_count = 4, .box_min = {500, 0, 0}, .box_max = {501, 1, 1}},
                  {.first_instance = 8, .instance_count = 8, .box_min = {1, 0, 0}, .box_max = {2, 1, 1}}}};
    // Instance buffer handles start at 1, so this first entry is handle 1 and handle 2 names
    // nothing.
    ms->instance_buffers.push_back(InstanceBufferEntry{instances, tiles});
    gpu::Buffer vb = dev.create_buffer({.label = "vb", .size = 96 * 4, .usage = gpu::BufferUsage::Vertex});
    gpu::Buffer ib = dev.create_buffer({.label = "ib", .size = 24, .usage = gpu::BufferUsage::Index});
    MaterialPrimitive prim{.vertex_buffer = vb, .index_buffer = ib, .index_count = 6};
    MaterialPrimitiveLookup lookup = [&](uint64_t, uint64_t) -> const MaterialPrimitive* { return &prim; };
    // A unit box at the origin lies inside the frustum, so culling by whole-draw bounds does not
    // affect the result.
    auto bounds = [](const MaterialDrawItem&) { return MeshBounds{{0, 0, 0}, {1, 1, 1}}; };
    // Of the three, the first has no instances and the second names a missing buffer; both are
    // skipped without stopping the walk, and the third is drawn.
    ms->opaque_draws = {{.material = m, .instanced = 1, .instance_buffer = 1, .instance_count = 0},
                        {.material = m, .instanced = 1, .instance_buffer = 2, .instance_count = 16},
                        {.material = m, .instanced = 1, .instance_buffer = 1, .instance_count = 16}};
    MaterialFrustum frustum;
    // A point is inside when normal times point plus distance is not negative for the six planes,
    // giving a box from -100 to 100 on each axis. For the tile at x = 500 the second plane gives
    // -500 + 100 = -400, so it is culled.
    frustum.planes = {
        {{1, 0, 0, 100}, {-1, 0, 0, 100}, {0, 1, 0, 100}, {0, -1, 0, 100}, {0, 0, 1, 100}, {0, 0, -1, 100}}};

    auto record = [&](const std::function<uint32_t(gpu::RenderPassEncoder&)>& walk, uint32_t* drawn) {
        gpu::Texture t[4];
        std::vector<gpu::RenderPassColorAttachment> colors;
        const UserMaterialFlags f;
        for (int i = 0; i < 4; ++i) {
            // The formats come from the default material flags, so the targets fit the pipelines
            // of a material registered without formats of its own.
            t[i] = dev.create_texture({.label = "rt",
                                       .size = {64, 64, 1},
                                       .format = f.color_formats[size_t(i)],
                                       .usage = gpu::TextureUsage::RenderAttachment});
            colors.push_back({.view = t[i].create_view()});
        }
        gpu::Texture depth = dev.create_texture({.label = "depth",
                                                 .size = {64, 64, 1},
                                                 .format = gpu::TextureFormat::Depth32Float,
                                                 .usage = gpu::TextureUsage::RenderAttachment});
        gpu::CommandEncoder enc = dev.create_command_encoder({.label = "frame"});
        gpu::RenderPassEncoder pass = enc.begin_render_pass(
            {.label = "hdr",
             .color_attachments = colors,
             .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = depth.create_view()}});
        *drawn = walk(pass);
        pass.end();
        gpu::clear_recording(dev);
        queue.submit(enc.finish());
        std::vector<std::string> out;
        for (const gpu::RecordedCall& c : gpu::recorded_calls(dev)) {
            if (c.op == "set_pipeline") out.push_back("pipeline " + c.label);
            if (c.op == "draw_indexed") out.push_back(c.detail);
        }
        return out;
    };
    const MaterialViewPass main_view{.per_view_bg = &ms->per_view_bg, .mirror = false, .frustum = &frustum, .view = {}};
    uint32_t drawn = 0;
    std::vector<std::string> lines = record(
        [&](gpu::RenderPassEncoder& p) {
            // Despite its name, this walk is tested here with opaque_draws alone, and the recorded
            // draws come from that list.
            return material_system_per_view_translucent(*ms, p, main_view, lookup, {}, bounds);
        },
        &drawn);
    // Counts draw items and not draw calls: the one remaining item gives two draw calls below.
    EXPECT_EQ(drawn, 1u);
    // The culled tile splits the item in two: 4 instances from 0 and 8 instances from 8. Instances
    // 4 to 7 are absent.
    const std::vector<std::string> expected = {"pipeline user_material",
                                               "indices=6 instances=4 first_index=0 base_vertex=0 first_instance=0",
                                               "indices=6 instances=8 first_index=0 base_vertex=0 first_instance=8"};
    EXPECT_EQ(lines, expected);

    MaterialViewPass mirror = main_view;
    mirror.mirror = true;
    lines = record(
        [&](gpu::RenderPassEncoder& p) {
            return material_system_per_view_planar(*ms, p, mirror, {}, lookup, {}, bounds);
        },
        &drawn);
    EXPECT_EQ(drawn, 1u);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "pipeline user_material_reflection");
    lines = record(
        [&](gpu::RenderPassEncoder& p) {
            // With m in the exclusion list the item is dropped before its pipeline is set, so the
            // recording has no lines at all and not just no draws.
            return material_system_per_view_planar(*ms, p, mirror, {m}, lookup, {}, bounds);
        },
        &drawn);
    EXPECT_EQ(drawn, 0u);
    EXPECT_TRUE(lines.empty());
}

// An opaque material registered with the default flags records into the renderer's own scene
// targets and a planar probe's targets without a format mismatch.
TEST_F(MaterialRecording, DefaultFlagsMatchTheMainPassAndPlanarProbeTargets) {
    Renderer r = renderer_new(dev, queue, std::nullopt,
                              {.format = gpu::TextureFormat::Rgba8Unorm, .width = 64, .height = 64}, 64, 64);
    ASSERT_TRUE(r.material_system);
    MaterialSystem& ms = *r.material_system;
    const UserMaterialResult reg = user_material_register(ms, dev, "#include \"materials/test_minimal.wgsl\"\n", {});
    ASSERT_FALSE(reg.error) << shader_build_error_debug(*reg.error);
    // The probe case below draws with this second pipeline, so it must have been made at
    // registration along with the main one.
    ASSERT_TRUE(ms.custom_materials[0].reflection_pipeline);
    ms.per_view_bg_live = ms.per_view_bg;
    gpu::Buffer ub =
        dev.create_buffer({.label = "per_draw", .size = kMaterialPerDrawBytes, .usage = gpu::BufferUsage::Uniform});
    gpu::Buffer joints = dev.create_buffer({.label = "joints", .size = 65536, .usage = gpu::BufferUsage::Uniform});
    ms.draw_bind_groups.push_back(
        dev.create_bind_group({.label = "per_draw_bg",
                               .layout = ms.layouts.per_draw,
                               .entries = {{.binding = 0, .buffer = ub}, {.binding = 1, .buffer = joints}}}));
    gpu::Buffer vb = dev.create_buffer({.label = "vb", .size = 96 * 4, .usage = gpu::BufferUsage::Vertex});
    gpu::Buffer ib = dev.create_buffer({.label = "ib", .size = 24, .usage = gpu::BufferUsage::Index});
    MaterialPrimitive prim{.vertex_buffer = vb, .index_buffer = ib, .index_count = 6};
    MaterialPrimitiveLookup lookup = [&](uint64_t, uint64_t) -> const MaterialPrimitive* { return &prim; };
    auto bounds = [](const MaterialDrawItem&) { return MeshBounds{{0, 0, 0}, {1, 1, 1}}; };
    ms.opaque_draws = {{.material = reg.handle}};
    MaterialFrustum frustum;
    frustum.planes = {
        {{1, 0, 0, 100}, {-1, 0, 0, 100}, {0, 1, 0, 100}, {0, -1, 0, 100}, {0, 0, 1, 100}, {0, 0, -1, 100}}};

    const RenderTargets& t = r.targets;
    // The probe has to be added before its targets can be taken from the list; probe is its index
    // there.
    const uint32_t probe = renderer_planar_reflection_add(r, 0.0f, {0.0f, 1.0f, 0.0f});
    const std::array<TargetTexture, 5>& pt = planar_state(r).list[probe].targets;
    struct Case {
        const char* name;
        std::vector<gpu::TextureView> colors;
        gpu::TextureView depth;
        bool mirror;
    };
    // Attachments are matched to the pipeline's color formats by position, so both lists keep the
    // order color, material, motion, albedo. Swapping two with different formats would be reported
    // as a mismatch.
    const Case cases[] = {
        {"main pass", {t.hdr.view, t.material.view, t.velocity.view, t.albedo.view}, t.depth[0].view, false},
        {"planar probe",
         {pt[kPlanarColor].view, pt[kPlanarMaterial].view, pt[kPlanarMotion].view, pt[kPlanarAlbedo].view},
         pt[kPlanarDepth].view,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gpu::RenderPassDescriptor d{.label = c.name};
        for (const gpu::TextureView& v : c.colors) d.color_attachments.push_back({.view = v});
        d.depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = c.depth};
        // Opened before encoding and popped after submit, so a validation error from the pass, the
        // draw or the submit lands in this scope and fails the named case.
        dev.push_error_scope(gpu::ErrorFilter::Validation);
        // Clearing before encoding is enough here, because just the draw_indexed calls are counted
        // and the pass setup makes none.
        gpu::clear_recording(dev);
        gpu::CommandEncoder enc = dev.create_command_encoder({.label = "frame"});
        gpu::RenderPassEncoder pass = enc.begin_render_pass(d);
        const MaterialViewPass view{.per_view_bg = &ms.per_view_bg, .mirror = c.mirror, .frustum = &frustum, .view = {}};
        // Mirror picks the planar walk with an empty exclusion list; the main pass uses the other
        // walk. Either must draw the one item, since a pass without draws would have no pipeline
        // to mismatch its targets.
        const uint32_t drawn = c.mirror ? material_system_per_view_planar(ms, pass, view, {}, lookup, {}, bounds)
                                        : material_system_per_view_translucent(ms, pass, view, lookup, {}, bounds);
        EXPECT_EQ(drawn, 1u);
        pass.end();
        queue.submit(enc.finish());
        const std::optional<gpu::Error> error = dev.pop_error_scope();
        EXPECT_FALSE(error) << error->message;
        EXPECT_EQ(calls_named(dev, "draw_indexed").size(), 1u);
    }
}

}  // namespace
}  // namespace alder
