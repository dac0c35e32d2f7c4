// What preparation, residency, the arena and the draw loops ask of the GPU, counted on the
// recording device.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/renderer/scene/materials.hpp"
#include "engine/renderer/scene/queries.hpp"
#include "platform/gpu/recording.hpp"
#include "scene_fixture.hpp"

namespace alder {
namespace {

using scene_test::quad_node;

// The device logs the calls made on it. A test clears the log, runs one step and then counts
// entries by operation and label, so everything since the last clear belongs to that step. Tests
// that do not clear also count what SetUp caused.
class SceneRecording : public ::testing::Test {
protected:
    void SetUp() override {
        device = gpu::create_recording_device();
        queue = device.queue();
        layout = uniform_3d_layout_create(device);
    }
    // Both matrices are identity on each call, so uniforms change only when a node does. The test
    // of an unchanged frame depends on this.
    void prepare(Scene& s, GpuDrivenState* gd = nullptr) {
        scene_prepare_nodes(s, device, queue, mat4_identity(), mat4_identity(), layout, nullptr, gd, 0);
    }
    // Returns copies of the matching log entries in the order they were made. An empty label
    // matches any label, so the total for an operation can be compared with the count for one
    // resource.
    std::vector<gpu::RecordedCall> calls(const std::string& op, const std::string& label = {}) {
        std::vector<gpu::RecordedCall> out;
        for (const gpu::RecordedCall& c : gpu::recorded_calls(device))
            if (c.op == op && (label.empty() || c.label == label)) out.push_back(c);
        return out;
    }
    size_t count(const std::string& op, const std::string& label = {}) { return calls(op, label).size(); }
    gpu::Device device;
    gpu::Queue queue;
    gpu::BindGroupLayout layout;
};

// The pool is made even for an empty scene, with 16384 bytes, which is 64 slots of 256. Three
// nodes then use the first 768 bytes and are sent in a single write instead of one each.
TEST_F(SceneRecording, UniformsReachThePoolInOneWritePerFrame) {
    Scene s = scene_create(false);
    prepare(s);
    EXPECT_EQ(count("create_buffer", "scene_node_uniform_pool"), 1u);
    EXPECT_NE(calls("create_buffer", "scene_node_uniform_pool")[0].detail.find("size=16384"), std::string::npos);
    EXPECT_EQ(count("write_buffer"), 0u) << "an empty scene writes nothing";

    for (int k = 0; k < 3; ++k) quad_node(s);
    gpu::clear_recording(device);
    prepare(s);
    std::vector<gpu::RecordedCall> writes = calls("write_buffer", "scene_node_uniform_pool");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].detail, "offset=0 size=768");
    // The total equals the pool's own count, so the vertex and index data of the new quads did not
    // go through write_buffer.
    EXPECT_EQ(count("write_buffer"), 1u);
    EXPECT_EQ(count("create_bind_group", "scene_node_uniform_bg"), 3u);
    EXPECT_EQ(count("create_buffer", "scene_shared_vb"), 1u) << "three identical quads share one buffer";

    gpu::clear_recording(device);
    prepare(s);
    EXPECT_TRUE(gpu::recorded_calls(device).empty()) << "an unchanged frame asks nothing of the GPU";

    Mat4f moved = mat4_identity();
    // Element 12 is the x translation. One moved node is enough to cause a write, and the log was
    // empty just before, so the single write comes from this move.
    moved[12] = 0.1f;
    scene_set_transform(s, scene_node_handle(s, 1), moved);
    prepare(s);
    EXPECT_EQ(count("write_buffer", "scene_node_uniform_pool"), 1u);
}

// The 65th node exceeds the 64 slots and doubles the pool. Bind groups refer to a particular
// buffer, so all 65 have to be made again, not just the new one.
TEST_F(SceneRecording, PoolGrowthRebuildsEveryUniformBindGroup) {
    Scene s = scene_create(false);
    for (int k = 0; k < 64; ++k) quad_node(s);
    prepare(s);
    quad_node(s);
    gpu::clear_recording(device);
    prepare(s);
    std::vector<gpu::RecordedCall> pools = calls("create_buffer", "scene_node_uniform_pool");
    ASSERT_EQ(pools.size(), 1u);
    EXPECT_NE(pools[0].detail.find("size=32768"), std::string::npos);
    EXPECT_EQ(count("create_bind_group", "scene_node_uniform_bg"), 65u);
    // The new pool starts without the old contents, so the write begins at 0 and covers 65 * 256 =
    // 16640 bytes, including nodes that did not change.
    EXPECT_EQ(calls("write_buffer", "scene_node_uniform_pool").at(0).detail, "offset=0 size=16640");
}

// Three nodes hold two different geometries, so two structures are built and the first two nodes
// share one. Each quad has 6 indices, hence 2 triangles.
TEST_F(SceneRecording, RayQueryDeviceBuildsOneStructurePerSharedGeometry) {
    Scene s = scene_create(true);
    quad_node(s);
    quad_node(s);
    quad_node(s, 0.0f, 0.0f, 0.5f);
    prepare(s);
    std::vector<gpu::RecordedCall> blas = calls("create_blas", "scene_node_blas");
    ASSERT_EQ(blas.size(), 2u);
    EXPECT_NE(blas[0].detail.find("triangles=2"), std::string::npos) << blas[0].detail;
    EXPECT_EQ(s.blas_requests.size(), 2u);
    EXPECT_TRUE(s.nodes[0].blas == s.nodes[1].blas);
    // A structure can only be built from buffers that carry this usage, and usage is fixed at
    // creation, so it must be asked for when the shared buffer is made.
    EXPECT_NE(calls("create_buffer", "scene_shared_vb").at(0).detail.find("blas-input"), std::string::npos);
}

// The first 100 vertices fit the initial buffer and the next 700 do not. Growth makes a new vertex
// buffer and copies over what is in use; the index buffer still has room and is left alone.
TEST_F(SceneRecording, ArenaGrowthIsOneEncoderWithOneCopy) {
    GeometryArena a = geometry_arena_create(device, geometry_arena_size_limit(device.limits()));
    std::vector<Vertex3D> v(700);
    std::vector<uint32_t> i(3, 0);
    ASSERT_TRUE(geometry_arena_allocate(a, device, queue, v.data(), 100, i.data(), 3));
    gpu::clear_recording(device);
    ASSERT_TRUE(geometry_arena_allocate(a, device, queue, v.data(), 700, i.data(), 3));
    std::vector<std::string> lines = gpu::recorded_lines(device);
    EXPECT_EQ(count("create_buffer", "gpu_driven_shared_vertices"), 1u);
    EXPECT_EQ(count("create_buffer", "gpu_driven_shared_indices"), 0u);
    std::vector<gpu::RecordedCall> copies = calls("copy_buffer_to_buffer");
    ASSERT_EQ(copies.size(), 1u);
    // Only the occupied part is copied: 100 vertices of 96 bytes are 9600 bytes.
    EXPECT_NE(copies[0].detail.find("size=9600"), std::string::npos) << copies[0].detail;
    EXPECT_EQ(count("submit"), 1u);
    EXPECT_EQ(count("write_buffer"), 2u) << "vertices and indices";
}

// Adds what the draw loops need beyond preparation: three pipelines, a render target, a bind group
// for the unused index 1 and the material services. Tests prepare the scene, refresh its
// materials, draw and then read the logged pass commands.
class SceneRecordingDraw : public SceneRecording {
protected:
    void SetUp() override {
        // Must come first, since everything below uses the device and the uniform layout that it
        // creates.
        SceneRecording::SetUp();
        gpu::BindGroupLayout material = scene_material_layout_create(device);
        // Layouts are placed by position: uniforms at 0 and materials at 2. An empty layout fills
        // position 1, and draw() binds an empty group there to match.
        gpu::BindGroupLayout empty = device.create_bind_group_layout({.label = "empty"});
        gpu::PipelineLayout pl =
            device.create_pipeline_layout({.label = "pl", .bind_group_layouts = {layout, empty, material}});
        gpu::ShaderModule m = device.create_shader_module({.label = "rec_shader", .code = R"(
struct U { mvp: mat4x4<f32> }
@group(0) @binding(0) var<uniform> u: U;
@vertex fn vs(@location(0) p: vec3<f32>) -> @builtin(position) vec4<f32> { return u.mvp * vec4<f32>(p, 1.0); }
@fragment fn fs() -> @location(0) vec4<f32> { return vec4<f32>(1.0); }
)"});
        // The three pipelines differ in nothing but their label, so the label in the log tells
        // which one a draw loop chose.
        auto make = [&](const char* label) {
            return device.create_render_pipeline(
                {.label = label,
                 .layout = pl,
                 .vertex = {.module = m, .entry_point = "vs", .buffers = {vertex3d_buffer_layout()}},
                 .fragment = gpu::FragmentState{
                     .module = m, .entry_point = "fs", .targets = {{.format = gpu::TextureFormat::Rgba8Unorm}}}});
        };
        default_pipeline = make("default_pipeline");
        opaque_pipeline = make("opaque_pipeline");
        default_textures_pipeline = make("default_textures_pipeline");
        target = device.create_texture({.label = "target",
                                        .size = {64, 64, 1},
                                        .format = gpu::TextureFormat::Rgba8Unorm,
                                        .usage = gpu::TextureUsage::RenderAttachment});
        empty_group = device.create_bind_group({.label = "empty_bg", .layout = empty});
        store = {device.create_texture({.label = "white",
                                        .size = {1, 1, 1},
                                        .format = gpu::TextureFormat::Rgba8Unorm,
                                        .usage = gpu::TextureUsage::TextureBinding})};
        services.device = device;
        services.scene_material_layout = material;
        services.material_sampler = device.create_sampler({});
        // Passes the vector's address, so a texture that a test appends later is visible to the
        // material code.
        services.textures = &store;
    }
    // Records one pass through either loop and leaves only its commands in the log. The caller's
    // part, the default pipeline and the group at index 1, is set before the loop runs, so it
    // shows up in the counts.
    void draw(Scene& s, bool opaque_loop = false, MirroredPipelines default_textures = {}) {
        gpu::CommandEncoder enc = device.create_command_encoder({.label = "enc"});
        gpu::RenderPassEncoder pass =
            enc.begin_render_pass({.label = "pass", .color_attachments = {{.view = target.create_view()}}});
        pass.set_pipeline(default_pipeline);
        pass.set_bind_group(1, empty_group);
        if (opaque_loop)
            scene_draw_opaque_nodes(s, pass, 0, 0);
        else
            scene_draw_nodes(s, pass, 0, 0, &default_pipeline, nullptr, 0, &opaque_pipeline, nullptr, nullptr, nullptr,
                             default_textures);
        pass.end();
        // Clearing here drops the encoder and view setup. The pass commands are still found
        // afterwards because they enter the log when the work is finished and submitted.
        gpu::clear_recording(device);
        queue.submit(enc.finish());
    }
    gpu::RenderPipeline default_pipeline, opaque_pipeline, default_textures_pipeline;
    // Gives the labels in the order they were set. The first entry is the one set by draw(), not
    // by the loop under test.
    std::vector<std::string> pipelines_set() {
        std::vector<std::string> out;
        for (const gpu::RecordedCall& c : calls("set_pipeline")) out.push_back(c.label);
        return out;
    }
    gpu::Texture target;
    gpu::BindGroup empty_group;
    std::vector<gpu::Texture> store;
    SceneMaterialServices services;
};

// Checks that the loop skips state that is already set. Nodes 0 to 2 share a material and node 3
// is faded, so there is one change of pipeline and material between them, while uniforms are bound
// for each node.
TEST_F(SceneRecordingDraw, ConsecutiveNodesOfOneMaterialBindItOnce) {
    Scene s = scene_create(false);
    draw(s);
    EXPECT_EQ(count("draw_indexed"), 0u) << "an empty scene draws nothing";
    EXPECT_EQ(count("set_pipeline"), 1u) << "only the caller's";

    for (int k = 0; k < 4; ++k) quad_node(s);
    NodeMaterialInputs faded;
    faded.opacity = 0.5f;
    faded.roughness = 0.3f;  // packs differently: its own bind group
    scene_set_material(s, scene_node_handle(s, 3), faded);
    prepare(s);
    scene_materials_refresh(s, services);
    // Gives the nodes the very same bind group, so the test concerns repeated binding only and
    // does not depend on whether the refresh shares groups.
    for (int k = 1; k < 3; ++k) s.nodes[size_t(k)].material_bind_group = s.nodes[0].material_bind_group;
    draw(s);
    std::vector<std::string> pipelines;
    for (const gpu::RecordedCall& c : calls("set_pipeline")) pipelines.push_back(c.label);
    // The caller's pipeline, one switch for the three opaque nodes, then back for the faded one.
    EXPECT_EQ(pipelines, (std::vector<std::string>{"default_pipeline", "opaque_pipeline", "default_pipeline"}));
    size_t group2 = 0;
    for (const gpu::RecordedCall& c : calls("set_bind_group"))
        if (c.detail == "index=2") ++group2;
    EXPECT_EQ(group2, 2u) << "the three nodes sharing a material bind it once; the fourth its own";
    EXPECT_EQ(count("set_bind_group", "scene_node_uniform_bg"), 4u);
    EXPECT_EQ(count("set_vertex_buffer"), 1u) << "shared geometry";
    EXPECT_EQ(count("set_index_buffer"), 1u);
    std::vector<gpu::RecordedCall> draws = calls("draw_indexed");
    ASSERT_EQ(draws.size(), 4u);
    EXPECT_NE(draws[0].detail.find("indices=6"), std::string::npos) << draws[0].detail;

    draw(s, true);
    EXPECT_EQ(count("draw_indexed"), 3u) << "the opaque loop passes over the faded node";
    EXPECT_EQ(count("set_pipeline"), 1u) << "the caller sets the pipeline";
}

// Opaque nodes whose five texture slots hold the defaults take the default-texture pipeline; a
// texture in any slot, partial opacity or no such pipeline keeps the others.
TEST_F(SceneRecordingDraw, OpaqueNodesWithOnlyDefaultTexturesTakeTheDefaultTexturePipeline) {
    Scene s = scene_create(false);
    for (int k = 0; k < 5; ++k) quad_node(s);
    NodeMaterialInputs textured;
    textured.textures[0] = 1;
    scene_set_material(s, scene_node_handle(s, 1), textured);
    NodeMaterialInputs occlusion_only;
    // Uses the last of the five slots, so a check that looked only at the earlier ones would
    // wrongly call this node default.
    occlusion_only.textures[4] = 1;
    scene_set_material(s, scene_node_handle(s, 2), occlusion_only);
    NodeMaterialInputs faded;
    faded.opacity = 0.5f;
    scene_set_material(s, scene_node_handle(s, 3), faded);
    // Index 1 must exist before the refresh looks it up. It holds the same texture as index 0, yet
    // node 2 does not count as default, so the decision rests on the index and not on the texture
    // object.
    store.push_back(store[0]);
    prepare(s);
    scene_materials_refresh(s, services);
    EXPECT_TRUE(node_default_textures(s.nodes[0]));
    EXPECT_FALSE(node_default_textures(s.nodes[2]));

    draw(s, false, {&default_textures_pipeline, nullptr});
    // After the caller's entry: node 0, then nodes 1 and 2 with a single switch, then node 3, then
    // node 4. Without the extra pipeline, nodes 0 to 2 fall together and the list shrinks to four.
    EXPECT_EQ(pipelines_set(), (std::vector<std::string>{"default_pipeline", "default_textures_pipeline",
                                                          "opaque_pipeline", "default_pipeline",
                                                          "default_textures_pipeline"}));
    EXPECT_EQ(count("draw_indexed"), 5u);
    draw(s);
    EXPECT_EQ(pipelines_set(), (std::vector<std::string>{"default_pipeline", "opaque_pipeline", "default_pipeline",
                                                          "opaque_pipeline"}));
}

}  // namespace
}  // namespace alder
