// The tier-A bind group of the global tables on a device with binding arrays, read by a shader.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/core/switches.hpp"
#include "engine/renderer/textures/material_indirection.hpp"

namespace alder {
namespace {

// Builds a Vulkan device with binding arrays, puts textures and a sampler in the global tables,
// and lets one compute dispatch sample them by identifier. The helper returns either a usable
// device and queue or a null device with the reason in why, which the test turns into a skip.
// Identifiers travel from registration through a storage buffer into the shader, and the sampled
// colours return through a staging buffer. Registration and release come first, then the flush,
// and only then is the table's bind group used.
struct BindlessDevice {
    gpu::Device device;
    gpu::Queue queue;
    std::string why;
};

// Checks features and limits on the adapter before asking for a device, so that a machine without
// binding arrays gives a readable reason. Each early return leaves device null, and that is what
// the caller tests.
BindlessDevice bindless_device() {
    BindlessDevice out;
    gpu::Instance instance(gpu::InstanceDescriptor{.backends = gpu::Backends::Vulkan});
    std::string error;
    auto adapter_future = instance.request_adapter({}, &error);
    gpu::Adapter adapter = adapter_future.get();
    if (!adapter) {
        out.why = "no adapter: " + error;
        return out;
    }
    // Non-uniform indexing is needed because the four invocations of the workgroup carry different
    // identifiers, so the array index differs between them within one dispatch.
    const gpu::Features want =
        gpu::Feature::TextureBindingArray | gpu::Feature::SampledTextureAndStorageBufferArrayNonUniformIndexing;
    const gpu::Limits have = adapter.limits();
    if (!adapter.features().contains(want) || have.max_binding_array_elements_per_shader_stage < 8 ||
        have.max_binding_array_sampler_elements_per_shader_stage < 4) {
        out.why = "adapter has no binding arrays: " + adapter.features().to_string() + " elements " +
                  std::to_string(have.max_binding_array_elements_per_shader_stage);
        return out;
    }
    // Only the two array limits are raised and the rest keep their defaults. The values 8 and 4
    // are the minimums checked above; asking for more than the adapter has would make the request
    // fail.
    gpu::Limits limits;
    limits.max_binding_array_elements_per_shader_stage = 8;
    limits.max_binding_array_sampler_elements_per_shader_stage = 4;
    auto device_future =
        adapter.request_device({.label = "bindless_test", .required_features = want, .required_limits = limits});
    gpu::RequestDeviceResult r = device_future.get();
    if (!r.ok()) {
        out.why = r.error;
        return out;
    }
    out.device = r.device;
    out.queue = r.queue;
    return out;
}

// Makes a 1 x 1 opaque texture. The format is Unorm without sRGB decoding, so a byte of 255 is
// sampled as exactly 1.0 and 0 as 0.0. Callers keep just a view: the texture handle goes away at
// the end of their expression, and the view holds the texture.
gpu::Texture solid(BindlessDevice& d, uint8_t r, uint8_t g, uint8_t b) {
    const uint8_t px[4] = {r, g, b, 255};
    return d.device.create_texture_with_data(d.queue,
                                             {.label = "bindless_test_texture",
                                              .size = {1, 1, 1},
                                              .format = gpu::TextureFormat::Rgba8Unorm,
                                              .usage = gpu::TextureUsage::TextureBinding},
                                             px, 4);
}

TEST(Bindless, TierAShadersResolveIdentifiersThroughTheGenerationTable) {
    // Both overrides are cleared before the switches are reset and the device is made, so that a
    // tier set in the caller's environment doesn't decide the tier asserted below.
    unsetenv("ALDER_MATERIAL_TIER");
    unsetenv("ALDER_FORCE_RENDER_TIER");
    alder::switches_reset();
    BindlessDevice d = bindless_device();
    if (!d.device) GTEST_SKIP() << d.why;
    auto g = global_material_indirection_create(d.device);
    ASSERT_EQ(g->tier.effective_tier, 3);
    EXPECT_EQ(g->tier.texture_count, 7u);
    gpu::Sampler sampler = d.device.create_sampler({.label = "bindless_test_sampler"});
    // White is used for the fallback because neither registered texture has that colour: a lane
    // that reads (1, 1, 1, 1) can't have sampled the red or the blue one.
    global_material_set_fallbacks(*g, solid(d, 255, 255, 255).create_view(), sampler);
    ASSERT_TRUE(g->layout);
    const ResourceId sampler_id = global_sampler_register(*g, sampler);
    const ResourceId red = global_texture_register(
        *g, GlobalTextureEntry{.view = solid(d, 255, 0, 0).create_view(), .color_space = 1, .semantic = 2});
    // Blue is registered and released at once, so its identifier is out of date before the shader
    // sees it. If the stale lane still resolved, it would read (0, 0, 1, 1) and fail against
    // white.
    const ResourceId stale = global_texture_register(*g, GlobalTextureEntry{.view = solid(d, 0, 0, 255).create_view()});
    global_texture_release(*g, d.queue, stale);
    global_material_indirection_flush(*g, d.queue);
    ASSERT_TRUE(g->bind_group);

    // The table's own WGSL goes in front, since main calls a function from it. One workgroup of 4
    // gives one invocation per lane. Lane 3 also passes the sampler identifier as a texture
    // identifier; its colour is not compared.
    const std::string src = std::string(global_material_indirection_wgsl()) + R"(
@group(0) @binding(0) var<storage, read> ids: array<u32, 4>;
@group(0) @binding(1) var<storage, read_write> colours: array<vec4<f32>, 4>;
@compute @workgroup_size(4) fn main(@builtin(local_invocation_index) i: u32) {
    colours[i] = alder_sample_raw_level(ids[i], ids[3], vec2<f32>(0.5, 0.5), 0.0);
}
)";
    gpu::ShaderModule module = d.device.create_shader_module({.label = "bindless_test_shader", .code = src});
    gpu::BindGroupLayout io_layout =
        d.device.create_bind_group_layout({.label = "bindless_test_layout",
                                           .entries = {{.binding = 0,
                                                        .visibility = gpu::ShaderStage::Compute,
                                                        .buffer = {.type = gpu::BufferBindingType::ReadOnlyStorage}},
                                                       {.binding = 1,
                                                        .visibility = gpu::ShaderStage::Compute,
                                                        .buffer = {.type = gpu::BufferBindingType::Storage}}}});
    // The table's layout sits at group 2 and the test's buffers at group 0, so an empty layout has
    // to fill position 1: the position in bind_group_layouts is the group index.
    gpu::BindGroupLayout empty = d.device.create_bind_group_layout({.label = "bindless_test_empty_layout"});
    gpu::PipelineLayout pl = d.device.create_pipeline_layout(
        {.label = "bindless_test_pl_layout", .bind_group_layouts = {io_layout, empty, g->layout}});
    gpu::ComputePipeline pipeline =
        d.device.create_compute_pipeline({.label = "bindless_test_pipeline", .layout = pl, .module = module});

    // Lanes: the live texture, a stale identifier, identifier 0, and the sampler.
    const uint32_t ids[4] = {red, stale, 0, sampler_id};
    gpu::Buffer in = d.device.create_buffer(
        {.label = "bindless_test_ids", .size = 16, .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst});
    d.queue.write_buffer(in, 0, ids, 16);
    gpu::Buffer out = d.device.create_buffer(
        {.label = "bindless_test_out", .size = 64, .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc});
    // A mappable buffer can be combined with CopyDst but not with Storage, so the results take a
    // detour through this one. Its 64 bytes are four vec4<f32> of 16 bytes each.
    gpu::Buffer staging = d.device.create_buffer(
        {.label = "bindless_test_staging", .size = 64, .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
    gpu::BindGroup io =
        d.device.create_bind_group({.label = "bindless_test_bg",
                                    .layout = io_layout,
                                    .entries = {{.binding = 0, .buffer = in}, {.binding = 1, .buffer = out}}});
    gpu::BindGroup none = d.device.create_bind_group({.label = "bindless_test_empty_bg", .layout = empty});
    gpu::CommandEncoder enc = d.device.create_command_encoder();
    gpu::ComputePassEncoder pass = enc.begin_compute_pass();
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, io);
    pass.set_bind_group(1, none);
    pass.set_bind_group(2, g->bind_group);
    pass.dispatch_workgroups(1);
    pass.end();
    enc.copy_buffer_to_buffer(out, 0, staging, 0, 64);
    d.queue.submit(enc.finish());
    bool mapped = false;
    // The callback writes to a local through a reference, so the waiting poll must run it before
    // mapped is read and before the function returns.
    staging.map_async(gpu::MapMode::Read, 0, 64,
                      [&](gpu::MapAsyncStatus s, std::string_view) { mapped = s == gpu::MapAsyncStatus::Success; });
    d.device.poll(gpu::PollType::Wait);
    ASSERT_TRUE(mapped);
    float c[16];
    // The values are copied out before unmap, which ends the life of the mapped pointer.
    std::memcpy(c, staging.get_const_mapped_range(), 64);
    staging.unmap();
    const float want[3][4] = {{1, 0, 0, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}};  // stale and 0: the fallback
    for (int lane = 0; lane < 3; ++lane)
        for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(c[lane * 4 + k], want[lane][k]) << lane << "," << k;
    EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
}

}  // namespace
}  // namespace alder
