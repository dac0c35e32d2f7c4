/*
 * Sets up the GPU once for the whole test program and supplies the helpers that move data to and
 * from it. gpu_context makes the instance, adapter, device and queue on first use, and the tests
 * share them. SetUp and TearDown bracket each test with a count of validation layer messages, so a
 * test also fails when the layer complains although its own checks pass. Readbacks go through a
 * temporary buffer: copy, submit, map, poll until the callback has run, copy out, unmap.
 */
#include "fixture.hpp"

#include <cstring>

const char* const kColorShader = R"(
struct VOut { @builtin(position) pos: vec4f, @location(0) color: vec4f }
@vertex fn vs(@location(0) p: vec3f, @location(1) c: vec4f) -> VOut {
    var o: VOut;
    o.pos = vec4f(p, 1.0);
    o.color = c;
    return o;
}
@fragment fn fs(i: VOut) -> @location(0) vec4f { return i.color; }
)";

// The static pointer is filled once, on the first call, and never deleted, so no GPU object is
// destroyed while the program exits.
GpuContext& gpu_context() {
    static GpuContext* ctx = [] {
        auto* c = new GpuContext;
        c->instance = gpu::Instance(gpu::InstanceDescriptor{.flags = gpu::InstanceFlags::Debug});
        c->adapter = c->instance.request_adapter().get();
        // Without an adapter the context is returned with an empty device, and SetUp then reports
        // that.
        if (!c->adapter) return c;
        // Asks for all the adapter offers. A test that needs a feature to be absent, or a lower
        // limit, has to request its own device.
        gpu::DeviceDescriptor d{
            .label = "test device", .required_features = c->adapter.features(), .required_limits = c->adapter.limits()};
        auto r = c->adapter.request_device(d).get();
        c->device = r.device;
        c->queue = r.queue;
        return c;
    }();
    return *ctx;
}

void GpuTest::SetUp() {
    ASSERT_TRUE(gpu_context().device) << "no Vulkan device";
    // The count runs on across tests, so a test is judged by the difference from this value.
    messages_before_ = gpu::backend_validation_message_count();
}

void GpuTest::TearDown() {
    // Waits for submitted work first, so that messages caused by it are counted against this test.
    device().poll(gpu::PollType::Wait);
    EXPECT_EQ(gpu::backend_validation_message_count(), messages_before_) << "the validation layer reported problems";
}

gpu::Buffer GpuTest::make_buffer(uint64_t size, gpu::BufferUsage usage, const std::string& label) {
    return device().create_buffer({.label = label, .size = size, .usage = usage});
}

// The buffer is created already mapped and filled in place, so it needs neither CopyDst usage nor
// a submit. It must be unmapped before the GPU may use it.
gpu::Buffer GpuTest::upload(const void* data, uint64_t size, gpu::BufferUsage usage) {
    gpu::Buffer b =
        device().create_buffer({.label = "upload", .size = size, .usage = usage, .mapped_at_creation = true});
    std::memcpy(b.get_mapped_range(), data, size);
    b.unmap();
    return b;
}

// The buffer passed in must have CopySrc usage, and its contents are read after all work submitted
// so far.
std::vector<uint8_t> GpuTest::read_buffer(const gpu::Buffer& b) {
    uint64_t size = (b.size() + 3) & ~uint64_t(3);
    gpu::Buffer rb = make_buffer(size, gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst, "readback");
    auto enc = device().create_command_encoder({.label = "readback"});
    enc.copy_buffer_to_buffer(b, 0, rb, 0, size);
    queue().submit(enc.finish());
    bool done = false;
    // The callback holds a reference to the local done, so the function must not return before it
    // has run; the loop below sees to that.
    rb.map_async(gpu::MapMode::Read, 0, size, [&](gpu::MapAsyncStatus s, std::string_view) {
        EXPECT_EQ(s, gpu::MapAsyncStatus::Success);
        done = true;
    });
    while (!done) device().poll(gpu::PollType::Wait);
    const uint8_t* p = static_cast<const uint8_t*>(rb.get_const_mapped_range());
    // Copied before unmap, which ends the mapping that p points into.
    std::vector<uint8_t> out(p, p + b.size());
    rb.unmap();
    return out;
}

std::vector<uint8_t> GpuTest::read_texture(const gpu::Texture& t, uint32_t bpt) {
    uint32_t w = t.width(), h = t.height();
    // Rows in a texture copy start at multiples of 256 bytes: a row of 4 texels, 16 bytes, takes
    // 256, and one of 65 texels, 260 bytes, takes 512.
    uint32_t bpr = (w * bpt + 255) / 256 * 256;
    gpu::Buffer rb =
        make_buffer(uint64_t(bpr) * h, gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst, "texture readback");
    auto enc = device().create_command_encoder({.label = "texture readback"});
    enc.copy_texture_to_buffer({.texture = t}, {.buffer = rb, .layout = {.bytes_per_row = bpr, .rows_per_image = h}},
                               {w, h, 1});
    queue().submit(enc.finish());
    bool done = false;
    rb.map_async(gpu::MapMode::Read, 0, rb.size(), [&](gpu::MapAsyncStatus, std::string_view) { done = true; });
    while (!done) device().poll(gpu::PollType::Wait);
    const uint8_t* p = static_cast<const uint8_t*>(rb.get_const_mapped_range());
    std::vector<uint8_t> out;
    // Takes w * bpt bytes of each row and drops the padding, so a 4x4 texture with 4 bytes per
    // texel gives 64 bytes.
    for (uint32_t y = 0; y < h; ++y) out.insert(out.end(), p + y * bpr, p + y * bpr + w * bpt);
    rb.unmap();
    return out;
}

gpu::ShaderModule GpuTest::wgsl(const std::string& code, const std::string& label) {
    return device().create_shader_module({.label = label, .code = code});
}

// CopySrc lets read_texture fetch the result; TextureBinding lets tests sample the target as well.
gpu::Texture GpuTest::target(uint32_t w, uint32_t h, gpu::TextureFormat f) {
    return device().create_texture({.label = "target",
                                    .size = {w, h, 1},
                                    .format = f,
                                    .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc |
                                             gpu::TextureUsage::TextureBinding});
}
