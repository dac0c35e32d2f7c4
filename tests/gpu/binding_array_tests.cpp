// Binding arrays bound in part: read where the device allows it, refused where it does not.
#include "fixture.hpp"

#include <cstring>

using namespace gpu;

namespace {

// Four invocations in one workgroup each choose a texture through which[id.x], so the index
// differs inside the group. The array is declared with 8 elements however many are bound, and
// textureLoad reads one texel directly, so no sampler is needed.
const char* const kPickShader = R"(
@group(0) @binding(0) var textures: binding_array<texture_2d<f32>, 8>;
@group(0) @binding(1) var<storage, read> which: array<u32>;
@group(0) @binding(2) var<storage, read_write> out: array<vec4f>;
@compute @workgroup_size(4)
fn main(@builtin(global_invocation_id) id: vec3u) {
    out[id.x] = textureLoad(textures[which[id.x]], vec2i(0, 0), 0);
}
)";

// Helpers take the device as an argument because one of the tests works on a device of its own,
// and objects of two devices can't be mixed.
class BindingArrays : public GpuTest {
protected:
    // The binding numbers and types follow kPickShader. count is the array size promised by the
    // layout; 8 equals the shader's, and a smaller one is used to provoke a refusal.
    BindGroupLayout layout(const Device& dev, uint32_t count = 8) {
        return dev.create_bind_group_layout(
            {.label = "pick_layout",
             .entries = {
                 {.binding = 0,
                  .visibility = ShaderStage::Compute,
                  .texture = {.sample_type = TextureSampleType::Float},
                  .count = count},
                 {.binding = 1,
                  .visibility = ShaderStage::Compute,
                  .buffer = {.type = BufferBindingType::ReadOnlyStorage}},
                 {.binding = 2, .visibility = ShaderStage::Compute, .buffer = {.type = BufferBindingType::Storage}}}});
    }
    // Makes a one-texel texture that can be told apart by its red and green. The texture handle
    // ends with this function, so callers depend on the returned view to keep the texture alive.
    TextureView texel(const Device& dev, const Queue& q, uint8_t r, uint8_t g) {
        const uint8_t px[4] = {r, g, 0, 255};
        Texture t = dev.create_texture_with_data(q,
                                                 {.label = "texel",
                                                  .size = {1, 1, 1},
                                                  .format = TextureFormat::Rgba8Unorm,
                                                  .usage = TextureUsage::TextureBinding},
                                                 px, sizeof px);
        return t.create_view();
    }
};

TEST_F(BindingArrays, ThreeOfEightBoundAreReadByDivergentIndices) {
    // Three separate abilities are needed: arrays of textures, leaving elements unbound, and
    // indexing with a value that differs between invocations.
    const Features need = Feature::TextureBindingArray | Feature::PartiallyBoundBindingArray |
                          Feature::SampledTextureAndStorageBufferArrayNonUniformIndexing;
    if (!device().features().contains(need)) GTEST_SKIP() << "the device has no partially bound binding arrays";
    BindGroupLayout bgl = layout(device());
    PipelineLayout pl = device().create_pipeline_layout({.label = "pick_pl", .bind_group_layouts = {bgl}});
    ComputePipeline p = device().create_compute_pipeline(
        {.label = "pick_pipeline", .layout = pl, .module = wgsl(kPickShader, "pick_shader"), .entry_point = "main"});
    // The indices stay below 3, the number of textures bound. Elements 3 to 7 are left empty and
    // must not be read by the shader.
    const uint32_t which[4] = {2, 0, 1, 2};
    Buffer wb = upload(which, sizeof which, BufferUsage::Storage);
    // Four vec4f results take 4 * 16 = 64 bytes; CopySrc is there for read_buffer.
    Buffer out = make_buffer(64, BufferUsage::Storage | BufferUsage::CopySrc, "picked");
    BindGroup bg = device().create_bind_group(
        {.label = "pick_bg",
         .layout = bgl,
         .entries = {{.binding = 0,
                      .texture_views = {texel(device(), queue(), 255, 0), texel(device(), queue(), 0, 255),
                                        texel(device(), queue(), 255, 255)}},
                     {.binding = 1, .buffer = wb},
                     {.binding = 2, .buffer = out}}});
    ASSERT_TRUE(bg.is_valid());
    CommandEncoder enc = device().create_command_encoder({.label = "pick"});
    ComputePassEncoder pass = enc.begin_compute_pass();
    pass.set_pipeline(p);
    pass.set_bind_group(0, bg);
    pass.dispatch_workgroups(1);
    pass.end();
    queue().submit(enc.finish());
    std::vector<uint8_t> bytes = read_buffer(out);
    float v[16];
    std::memcpy(v, bytes.data(), sizeof v);
    // Red and green expected for each invocation. The first has index 2, the texel (255, 255),
    // which reads as {1, 1}; index 0 gives {1, 0} and index 1 gives {0, 1}. The values 0 and 255
    // convert exactly, so plain equality will do.
    const float want[4][2] = {{1, 1}, {1, 0}, {0, 1}, {1, 1}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(v[4 * i], want[i][0]) << "invocation " << i;
        EXPECT_EQ(v[4 * i + 1], want[i][1]) << "invocation " << i;
    }
}

TEST_F(BindingArrays, BoundInPartWithoutTheFeatureIsRefused) {
    // The shared device has every feature of the adapter, so the refusal needs a second device
    // that is given binding arrays alone. The question therefore goes to the adapter.
    if (!gpu_context().adapter.features().contains(Feature::TextureBindingArray)) GTEST_SKIP() << "no binding arrays";
    Limits limits;
    // The layout's array holds 8 elements, so the device is asked for that many in one shader
    // stage.
    limits.max_binding_array_elements_per_shader_stage = 8;
    auto r = gpu_context()
                 .adapter
                 .request_device({.label = "whole arrays only",
                                  .required_features = Feature::TextureBindingArray,
                                  .required_limits = limits})
                 .get();
    ASSERT_TRUE(r.ok()) << r.error;
    Device dev = r.device;
    Queue q = r.queue;
    BindGroupLayout bgl = layout(dev);
    // One valid buffer serves both buffer entries, which leaves the texture array as the fault to
    // be reported. Nothing is dispatched, so binding it as read-only and as writable storage
    // causes no conflict here.
    Buffer b = dev.create_buffer({.label = "b", .size = 64, .usage = BufferUsage::Storage});
    dev.push_error_scope(ErrorFilter::Validation);
    dev.create_bind_group({.label = "partial_bg",
                           .layout = bgl,
                           .entries = {{.binding = 0, .texture_views = {texel(dev, q, 1, 2)}},
                                       {.binding = 1, .buffer = b},
                                       {.binding = 2, .buffer = b}}});
    auto e = dev.pop_error_scope();
    ASSERT_TRUE(e);
    // The whole text is compared: label, entry, the 1 view bound, the 8 elements declared and the
    // name of the feature that would allow it.
    EXPECT_EQ(e->message,
              "BindGroup 'partial_bg': entry 0: 1 of 8 elements bound: a binding array bound in part needs the "
              "feature partially-bound-binding-array");
}

// A shader declaring more elements than the layout holds could index past it.
TEST_F(BindingArrays, ShaderArrayLargerThanTheLayoutsIsRefused) {
    // Partial binding is not asked for, since the test ends at pipeline creation and binds
    // nothing.
    if (!device().features().contains(Feature::TextureBindingArray)) GTEST_SKIP() << "the device has no binding arrays";
    PipelineLayout pl =
        device().create_pipeline_layout({.label = "small_pl", .bind_group_layouts = {layout(device(), 4)}});
    // Compiled before the scope opens, so the error caught below comes from creating the pipeline.
    // The module on its own is valid; it clashes with the layout's 4 elements.
    ShaderModule m = wgsl(kPickShader, "pick_shader");
    device().push_error_scope(ErrorFilter::Validation);
    ComputePipeline p =
        device().create_compute_pipeline({.label = "pick_pipeline", .layout = pl, .module = m, .entry_point = "main"});
    auto e = device().pop_error_scope();
    EXPECT_FALSE(p.is_valid());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message,
              "ComputePipeline 'pick_pipeline': compute stage binding @group(0) @binding(0) 'textures': its binding "
              "array of 8 elements is larger than the layout's 4");
}

}  // namespace
