/*
 * Gives the scene tests one lazily created GPU device, a fixture that fails a test when the
 * validation message count changes, and builders for small geometry. SetUp creates the device
 * through scene_gpu() on first use and notes the message count; TearDown waits for the GPU and
 * compares it. All tests in the process share that device and its uniform layout, while
 * read_buffer and prepare work through the fixture's accessors.
 */
#include "scene_fixture.hpp"

namespace alder::scene_test {

// The context is built once, on the first call, and never freed, so no GPU object in it is
// destroyed at process exit.
SceneGpu& scene_gpu() {
    static SceneGpu* ctx = [] {
        auto* c = new SceneGpu;
        c->instance = gpu::Instance(gpu::InstanceDescriptor{.flags = gpu::InstanceFlags::Debug});
        gpu::Adapter adapter = c->instance.request_adapter().get();
        // Without an adapter the device stays null, and the assertion in SetUp reports it.
        if (!adapter) return c;
        gpu::DeviceDescriptor d{
            .label = "scene test device", .required_features = adapter.features(), .required_limits = adapter.limits()};
        auto r = adapter.request_device(d).get();
        c->device = r.device;
        c->queue = r.queue;
        if (c->device) c->uniform_layout = uniform_3d_layout_create(c->device);
        return c;
    }();
    return *ctx;
}

void SceneGpuTest::SetUp() {
    ASSERT_TRUE(scene_gpu().device) << "no Vulkan device";
    messages_before_ = gpu::backend_validation_message_count();
}

void SceneGpuTest::TearDown() {
    // Waiting first lets messages from work still in flight reach the count.
    device().poll(gpu::PollType::Wait);
    EXPECT_EQ(gpu::backend_validation_message_count(), messages_before_) << "the validation layer reported problems";
}

// Copies the range into a temporary mappable buffer and blocks until it is mapped. The source
// needs copy-source usage.
std::vector<uint8_t> SceneGpuTest::read_buffer(const gpu::Buffer& b, uint64_t offset, uint64_t size) {
    gpu::Buffer rb = device().create_buffer(
        {.label = "readback", .size = size, .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
    auto enc = device().create_command_encoder({.label = "readback"});
    enc.copy_buffer_to_buffer(b, offset, rb, 0, size);
    queue().submit(enc.finish());
    bool done = false;
    rb.map_async(gpu::MapMode::Read, 0, size, [&](gpu::MapAsyncStatus, std::string_view) { done = true; });
    while (!done) device().poll(gpu::PollType::Wait);
    const auto* p = static_cast<const uint8_t*>(rb.get_const_mapped_range());
    std::vector<uint8_t> out(p, p + size);
    rb.unmap();
    return out;
}

void SceneGpuTest::prepare(Scene& s, GpuDrivenState* gd, const Mat4f& vp) {
    scene_prepare_nodes(s, device(), queue(), vp, vp, scene_gpu().uniform_layout, nullptr, gd, 0);
}

// Uvs stay 0, the normal is +z and the colour opaque white.
Vertex3D vertex(float x, float y, float z) {
    Vertex3D v{};
    v.position[0] = x;
    v.position[1] = y;
    v.position[2] = z;
    v.normal[2] = 1.0f;
    for (float& c : v.color) c = 1.0f;
    return v;
}

// Appends at depth 0.5, inside the clip volume under an identity camera.
void quad(float cx, float cy, float h, std::vector<Vertex3D>& v, std::vector<uint32_t>& i) {
    uint32_t b = uint32_t(v.size());
    v.push_back(vertex(cx - h, cy - h, 0.5f));
    v.push_back(vertex(cx + h, cy - h, 0.5f));
    v.push_back(vertex(cx + h, cy + h, 0.5f));
    v.push_back(vertex(cx - h, cy + h, 0.5f));
    for (uint32_t k : {0u, 1u, 2u, 0u, 2u, 3u}) i.push_back(b + k);
}

double quad_node(Scene& s, float cx, float cy, float h) {
    double handle = scene_insert_node(s);
    std::vector<Vertex3D> v;
    std::vector<uint32_t> i;
    quad(cx, cy, h, v, i);
    scene_set_geometry(s, handle, std::move(v), std::move(i));
    return handle;
}

LayeredTextureSlot texture_slot(uint32_t id, uint32_t set) {
    LayeredTextureSlot s;
    s.state = 1;
    s.runtime_id = id;
    s.texcoord = set;
    return s;
}

}  // namespace alder::scene_test
