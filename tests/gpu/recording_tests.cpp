// The recording device: what it records, and that it checks like the Vulkan back end.
#include "platform/gpu/recording.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "fixture.hpp"

using namespace gpu;

namespace {

// Checks a device that writes calls down as lines of text instead of running them. The tests
// create objects, encode and submit work, then compare recorded_lines() with the expected text.
// Creations and queue writes get their line when they are called, while encoded commands show up
// after the "submit" line of their encoder, in encoding order. Failed calls leave no line, and
// their messages are read through an error scope by error_of(). Buffers still hold the bytes the
// host wrote, which one test maps and reads.
const char* const kTintShader = R"(
struct Tint { color: vec4f }
@group(0) @binding(0) var<uniform> tint: Tint;
@vertex fn vs(@location(0) p: vec2f) -> @builtin(position) vec4f { return vec4f(p, 0.0, 1.0); }
@fragment fn fs() -> @location(0) vec4f { return tint.color; }
)";

// googletest builds a new fixture for each test, so each one starts with its own device and an
// empty recording.
class RecordingDevice : public ::testing::Test {
protected:
    Device dev = create_recording_device();
    // Declared after `dev` because members are initialised in declaration order and this one is
    // taken from the device.
    Queue queue = dev.queue();

    // Returns the message of a validation error raised while `fn` runs, or an empty string when
    // there was none. The error is popped right after `fn`, so only what the calls themselves
    // report is seen.
    std::string error_of(const std::function<void()>& fn) {
        dev.push_error_scope(ErrorFilter::Validation);
        fn();
        auto e = dev.pop_error_scope();
        return e ? e->message : std::string();
    }
};

TEST_F(RecordingDevice, RenderPassWithTwoPipelinesAndThreeDraws) {
    ShaderModule m = dev.create_shader_module({.label = "tint_shader", .code = kTintShader});
    BindGroupLayout bgl = dev.create_bind_group_layout(
        {.label = "tint_layout",
         .entries = {
             {.binding = 0, .visibility = ShaderStage::Fragment, .buffer = {.type = BufferBindingType::Uniform}}}});
    PipelineLayout pl = dev.create_pipeline_layout({.label = "tint_pl_layout", .bind_group_layouts = {bgl}});
    // The two pipelines differ only in label, blending and topology. They share the layout `pl`,
    // on which the second half of the pass relies. One vec2f per vertex makes the stride 8.
    auto pipeline = [&](const char* label, std::optional<BlendState> blend, PrimitiveTopology topology) {
        return dev.create_render_pipeline(
            {.label = label,
             .layout = pl,
             .vertex = {.module = m,
                        .entry_point = "vs",
                        .buffers = {{.array_stride = 8, .attributes = {{VertexFormat::Float32x2, 0, 0}}}}},
             .primitive = {.topology = topology},
             .fragment = FragmentState{.module = m,
                                       .entry_point = "fs",
                                       .targets = {{.format = TextureFormat::Rgba8Unorm, .blend = blend}}}});
    };
    RenderPipeline opaque = pipeline("opaque_pipeline", std::nullopt, PrimitiveTopology::TriangleList);
    RenderPipeline blended = pipeline("blend_pipeline", BlendState::alpha_blending(), PrimitiveTopology::TriangleStrip);
    Buffer ub =
        dev.create_buffer({.label = "tint_uniform", .size = 16, .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
    // Holds six vertices of 8 bytes, just enough for the draws below: the first uses vertices 0 to
    // 5, the second 3 to 5. The contents are never written, as no draw is executed.
    Buffer vb =
        dev.create_buffer({.label = "quad_vb", .size = 48, .usage = BufferUsage::Vertex | BufferUsage::CopyDst});
    BindGroup bg =
        dev.create_bind_group({.label = "tint_bg", .layout = bgl, .entries = {{.binding = 0, .buffer = ub}}});
    Texture rt = dev.create_texture({.label = "scene_rt",
                                     .size = {64, 64, 1},
                                     .format = TextureFormat::Rgba8Unorm,
                                     .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
    TextureView view = rt.create_view({.label = "scene_rt_view"});
    const float tint[4] = {1, 0.5f, 0, 1};
    // Recorded at once, so its line comes before "submit" in the expected text.
    queue.write_buffer(ub, 0, tint, sizeof tint);

    CommandEncoder enc = dev.create_command_encoder({.label = "frame"});
    RenderPassEncoder pass = enc.begin_render_pass(
        {.label = "main_pass", .color_attachments = {{.view = view, .clear_value = {0, 0, 0, 1}}}});
    pass.push_debug_group("opaque");
    pass.set_pipeline(opaque);
    pass.set_bind_group(0, bg);
    pass.set_vertex_buffer(0, vb);
    pass.draw(6);
    // The arguments are vertex count, instance count, first vertex and first instance; different
    // values make a swapped pair visible in the recorded line.
    pass.draw(3, 2, 3, 0);
    pass.pop_debug_group();
    pass.insert_debug_marker("blend");
    // Bind group and vertex buffer stay set across the change, since both pipelines use the same
    // layout. The expected text therefore has no second set_bind_group or set_vertex_buffer.
    pass.set_pipeline(blended);
    pass.set_viewport(0, 0, 32, 32, 0, 1);
    pass.draw(4);
    pass.end();
    queue.submit(enc.finish());

    // Order matters here, as the whole list is compared. The shader's size is computed, so an edit
    // to the shader needs no change here. Usage flags come out in the recorder's own order,
    // whatever the order in the descriptor. Creating and finishing an encoder give no line of
    // their own.
    const std::vector<std::string> golden = {
        "create_shader_module 'tint_shader' wgsl=" + std::to_string(std::strlen(kTintShader)) + " bytes",
        "create_bind_group_layout 'tint_layout' entries=0 fragment uniform",
        "create_pipeline_layout 'tint_pl_layout' groups='tint_layout'",
        "create_render_pipeline 'opaque_pipeline' layout='tint_pl_layout' vertex='tint_shader'.vs "
        "fragment='tint_shader'.fs targets=rgba8unorm topology=triangle-list",
        "create_render_pipeline 'blend_pipeline' layout='tint_pl_layout' vertex='tint_shader'.vs "
        "fragment='tint_shader'.fs targets=rgba8unorm+blend topology=triangle-strip",
        "create_buffer 'tint_uniform' size=16 usage=copy-dst|uniform",
        "create_buffer 'quad_vb' size=48 usage=copy-dst|vertex",
        "create_bind_group 'tint_bg' layout='tint_layout' entries=0 buffer 'tint_uniform' 0+whole",
        "create_texture 'scene_rt' size=64x64x1 format=rgba8unorm usage=copy-src|render-attachment mips=1 samples=1 "
        "dimension=2d",
        "create_texture_view 'scene_rt_view' texture='scene_rt' format=rgba8unorm dimension=2d mips=0+1 layers=0+1 "
        "aspect=all",
        "write_buffer 'tint_uniform' offset=0 size=16",
        "submit 'frame'",
        "begin_render_pass 'main_pass' colors='scene_rt_view':clear:store",
        "push_debug_group 'opaque'",
        "set_pipeline 'opaque_pipeline'",
        "set_bind_group 'tint_bg' index=0",
        "set_vertex_buffer 'quad_vb' slot=0 offset=0 size=48",
        "draw 'opaque_pipeline' vertices=6 instances=1 first_vertex=0 first_instance=0",
        "draw 'opaque_pipeline' vertices=3 instances=2 first_vertex=3 first_instance=0",
        "pop_debug_group",
        "insert_debug_marker 'blend'",
        "set_pipeline 'blend_pipeline'",
        "set_viewport x=0 y=0 width=32 height=32 depth=0..1",
        "draw 'blend_pipeline' vertices=4 instances=1 first_vertex=0 first_instance=0",
        "end_render_pass 'main_pass'",
    };
    EXPECT_EQ(recorded_lines(dev), golden);

    // Clearing drops the lines but not the objects, which is what the compute test uses to leave
    // its setup out.
    clear_recording(dev);
    EXPECT_TRUE(recorded_lines(dev).empty());
}

// Errors are the Vulkan back end's: reported with the label, and nothing of the failure is recorded.
TEST_F(RecordingDevice, ChecksLikeTheVulkanBackEndAndRecordsOnlyWhatSucceeded) {
    // The whole message is compared, so the label and the wording are both fixed by this test.
    EXPECT_EQ(error_of([&] {
                  dev.create_buffer({.label = "bad", .size = 4, .usage = BufferUsage::MapRead | BufferUsage::Vertex});
              }),
              "Buffer 'bad': map-read may only be combined with copy-dst");
    // Valid, but without CopyDst, so that both the queue write and the clear below have to be
    // refused.
    Buffer vb = dev.create_buffer({.label = "vb", .size = 8, .usage = BufferUsage::Vertex});
    EXPECT_NE(error_of([&] { queue.write_buffer(vb, 0, "abcd", 4); }).find("lacks the copy-dst usage"),
              std::string::npos);

    // A command buffer from a failed encoding is refused whole.
    CommandEncoder enc = dev.create_command_encoder({.label = "broken"});
    // The error is raised by the faulty call itself, before finish() is reached.
    EXPECT_EQ(error_of([&] { enc.clear_buffer(vb); }),
              "CommandEncoder 'broken': clear_buffer: buffer 'vb' lacks the copy-dst usage");
    // finish() still hands out a command buffer after the failed command; the refusal comes at
    // submit.
    CommandBuffer cb = enc.finish();
    EXPECT_NE(error_of([&] { queue.submit(cb); }).find("is invalid"), std::string::npos);

    const std::vector<std::string> lines = recorded_lines(dev);
    // Of all the calls above, only the creation of 'vb' went through. The refused buffer, write,
    // clear and submit must leave nothing behind.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "create_buffer 'vb' size=8 usage=vertex");
    // An empty handle is a legal argument and is simply not a recording device.
    EXPECT_FALSE(is_recording_device(Device{}));
    EXPECT_TRUE(is_recording_device(dev));
}

// Nothing runs, so a map sees only what the host put there: mapped writes and queue writes.
TEST_F(RecordingDevice, MappedBuffersHoldTheHostsBytes) {
    Buffer readback =
        dev.create_buffer({.label = "readback", .size = 16, .usage = BufferUsage::MapRead | BufferUsage::CopyDst});
    const uint32_t words[2] = {7, 9};
    // Offset 8 in a buffer of four 32-bit words fills words 2 and 3, and words 0 and 1 stay
    // untouched.
    queue.write_buffer(readback, 8, words, sizeof words);
    CommandEncoder enc = dev.create_command_encoder();
    enc.insert_debug_marker("nothing else");
    queue.submit(enc.finish());
    bool mapped = false;
    // The callback sets a local by reference, so the poll below has to deliver it before the test
    // ends.
    readback.map_async(MapMode::Read, 0, 16,
                       [&](MapAsyncStatus s, std::string_view) { mapped = s == MapAsyncStatus::Success; });
    EXPECT_TRUE(dev.poll(PollType::Wait));
    // Stops here on failure, because the mapped range is read next.
    ASSERT_TRUE(mapped);
    const auto* got = static_cast<const uint32_t*>(readback.get_const_mapped_range());
    ASSERT_NE(got, nullptr);
    // Bytes that nobody wrote read as zero.
    EXPECT_EQ(got[0], 0u);
    EXPECT_EQ(got[2], 7u);
    EXPECT_EQ(got[3], 9u);
    readback.unmap();

    // Mapping at creation needs no map usage, so plain Storage is enough.
    Buffer upload =
        dev.create_buffer({.label = "upload", .size = 8, .usage = BufferUsage::Storage, .mapped_at_creation = true});
    ASSERT_NE(upload.get_mapped_range(), nullptr);
    upload.unmap();
    bool done = false;
    queue.on_submitted_work_done([&] { done = true; });
    // A poll without waiting is enough for the callback, as there is no work to wait for.
    dev.poll();
    EXPECT_TRUE(done);
    // Neither unmap() nor on_submitted_work_done() adds a line, so the creation is still the last
    // one.
    EXPECT_EQ(recorded_lines(dev).back(), "create_buffer 'upload' size=8 usage=storage mapped_at_creation");
}

TEST_F(RecordingDevice, ComputeCopiesAndIndirectCommands) {
    ShaderModule m = dev.create_shader_module(
        {.label = "fill_shader",
         .code =
             "@group(0) @binding(0) var<storage, read_write> out: array<u32>;\n"
             "@compute @workgroup_size(8) fn main(@builtin(global_invocation_id) id: vec3u) { out[id.x] = id.x; }\n"});
    ComputePipeline p = dev.create_compute_pipeline({.label = "fill_pipeline", .module = m, .entry_point = "main"});
    Buffer out = dev.create_buffer({.label = "out", .size = 256, .usage = BufferUsage::Storage | BufferUsage::CopySrc});
    // Three 32-bit group counts take 12 bytes. Nothing fills them, which does not matter as long
    // as the dispatch is only recorded.
    Buffer args = dev.create_buffer({.label = "args", .size = 12, .usage = BufferUsage::Indirect});
    Buffer copy = dev.create_buffer({.label = "copy", .size = 256, .usage = BufferUsage::CopyDst});
    // The pipeline was created without a layout, so the group's layout is taken from the pipeline,
    // which derives it from the shader.
    BindGroup bg = dev.create_bind_group(
        {.label = "fill_bg", .layout = p.get_bind_group_layout(0), .entries = {{.binding = 0, .buffer = out}}});
    // Drops the creation lines, so that the expected text begins with the submit.
    clear_recording(dev);

    CommandEncoder enc = dev.create_command_encoder({.label = "compute"});
    ComputePassEncoder pass = enc.begin_compute_pass({.label = "fill"});
    pass.set_pipeline(p);
    pass.set_bind_group(0, bg);
    // Only x is given; y and z appear as 1 in the recorded line.
    pass.dispatch_workgroups(4);
    pass.dispatch_workgroups_indirect(args, 0);
    pass.end();
    // Copies 64 bytes from offset 0 to offset 128, ending at byte 192 of 256. The unequal offsets
    // would show a mix-up of source and destination.
    enc.copy_buffer_to_buffer(out, 0, copy, 128, 64);
    queue.submit(enc.finish());
    const std::vector<std::string> golden = {
        "submit 'compute'",
        "begin_compute_pass 'fill'",
        "set_pipeline 'fill_pipeline'",
        "set_bind_group 'fill_bg' index=0",
        "dispatch_workgroups 'fill_pipeline' x=4 y=1 z=1",
        "dispatch_workgroups_indirect 'fill_pipeline' buffer='args' offset=0",
        "end_compute_pass 'fill'",
        "copy_buffer_to_buffer 'out' src_offset=0 dst='copy' dst_offset=128 size=64",
    };
    EXPECT_EQ(recorded_lines(dev), golden);
}

}  // namespace
