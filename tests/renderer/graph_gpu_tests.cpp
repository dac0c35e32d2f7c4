// Render graph objects on the software driver: physical resources of transients.
#include <gtest/gtest.h>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/graph/compiler.hpp"
#include "engine/renderer/graph/model.hpp"
#include "engine/renderer/graph/runtime.hpp"
#include "test_device.hpp"

namespace alder {
namespace {

using namespace tex_usage;

// Checks how the allocations of a compiled graph become textures and buffers on a device, and the
// rules for their labels, sizes and usages. A test compiles a model, realizes it into a
// PhysicalResourceStore of its own, then looks entries up by plan id and resource index. The
// device is shared through test_device(), whereas the stores are local to each test. The lookups
// rely on the realize call having filled the store for the same plan.
const gpu::Device& graph_device() { return test_device().device; }

// A failed assertion in SetUp keeps the test body from running, so the tests can use the device
// without checking it. TearDown makes validation messages a failure even when all the returned
// values were right.
class GraphPhysical : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(graph_device()) << "no device"; }
    void TearDown() override { EXPECT_EQ(gpu::backend_validation_message_count(), 0u); }
};

// Returns null after recording the compile error, so a caller has to assert the pointer first.
std::shared_ptr<const CompiledGraph> compiled(GraphModel m) {
    GraphCompileResult r = graph_compile(std::move(m), true);
    if (const auto* e = std::get_if<GraphCompileError>(&r)) {
        ADD_FAILURE() << graph_compile_error_message(*e);
        return nullptr;
    }
    return std::get<0>(r);
}

std::shared_ptr<const CompiledGraph> full_graph() {
    FrameGraphKey k;
    for (const unsigned b : {1u, 2u, 4u, 5u, 16u, 17u, 18u, 19u, 20u, 21u, 22u, 23u, 24u})
        k.features |= uint64_t(1) << b;
    return compiled(graph_model_build(k, GraphFormat::Bgra8UnormSrgb));
}

// Two equal half-size transients with disjoint lives (one allocation), a transient buffer and
// a persistent texture.
std::shared_ptr<const CompiledGraph> aliased_graph() {
    GraphModel m;
    m.label = "aliased";
    for (const char* p : {"p0", "p1", "p2"}) graph_model_add_pass(m, p);
    // The two edges fix the order p0, p1, p2. Texture "a" then lives over passes 0 and 1 and "b"
    // in pass 2 alone, which is what allows them to share memory.
    m.passes[1].after = {0};
    m.passes[2].after = {1};
    TextureDesc t;
    t.format = GraphFormat::Rgba8Unorm;
    t.extent = extent_render(1, 2);
    // A count of zero is realized as one mip level, as the aliasing test checks.
    t.mip_count = 0;
    t.allowed_usage = kSampled | kColorAttachment;
    t.alias_class = {AliasTag::Color, 0};
    graph_model_add_resource(m, "a", desc_texture(t), {});
    graph_model_add_resource(m, "b", desc_texture(t), {});
    graph_model_add_resource(m, "buf", desc_buffer({0, buf_usage::kStorageWrite | buf_usage::kCopySrc, {}}), {});
    const uint32_t kept = graph_model_add_resource(
        m, "kept", desc_texture(t),
        {OwnershipTag::Persistent, texture_usage(kSampled), texture_usage(kSampled), GraphResourceOrigin::Graph});
    m.resources[kept].versions[0].defined = true;
    // Writing version 0 produces version 1, the one pass 1 reads next.
    graph_model_write_texture(m, 0, 0, 0, kColorAttachment);
    graph_model_read_texture(m, 1, 0, 1, kSampled);
    graph_model_write_texture(m, 2, 1, 0, kColorAttachment);
    graph_model_write_buffer(m, 2, 2, 0, buf_usage::kStorageWrite);
    graph_model_read_texture(m, 2, kept, 0, kSampled);
    return compiled(std::move(m));
}

TEST_F(GraphPhysical, RealizesOncePerPlanAndSize) {
    auto g = full_graph();
    ASSERT_TRUE(g);
    PhysicalResourceStore store;
    // The sizes are the render size, 64 by 48, then the output size, 128 by 96. Alternative 0 of
    // the result holds the counts of objects made, alternative 1 an error text.
    auto first = graph_physical_resources_realize(store, graph_device(), *g, 64, 48, 128, 96);
    ASSERT_EQ(first.index(), 0u) << std::get<1>(first);
    EXPECT_EQ(std::get<0>(first).textures, uint32_t(g->allocations.size()));
    EXPECT_EQ(std::get<0>(first).buffers, 0u);
    EXPECT_EQ(store.invalidations, 0u);  // the first sizes are no change
    auto again = graph_physical_resources_realize(store, graph_device(), *g, 64, 48, 128, 96);
    // Same plan and same sizes: the entries are reused, so the counts of new objects are zero.
    EXPECT_EQ(std::get<0>(again).textures, 0u);
    EXPECT_EQ(std::get<0>(again).buffers, 0u);

    const uint32_t color = g->resource_by_name.at("translucent-scene-color");
    const PhysicalEntry* before = graph_physical_resource_find(store, g->plan_id, color);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->texture.width(), 64u);
    // The handle is copied because the next realize drops the entry that "before" points to.
    // Holding it also keeps the old texture alive for the comparison.
    const gpu::Texture old = before->texture;

    // Only the output size changes: everything realized is dropped and made again.
    auto resized = graph_physical_resources_realize(store, graph_device(), *g, 64, 48, 100, 96);
    EXPECT_EQ(store.invalidations, 1u);
    EXPECT_EQ(std::get<0>(resized).textures, uint32_t(g->allocations.size()));
    const PhysicalEntry* after = graph_physical_resource_find(store, g->plan_id, color);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->texture == old);
    // "hdr-scene" is in the graph but has no entry in the store, and the id of another plan finds
    // nothing even for a realized resource.
    EXPECT_FALSE(graph_physical_resource_find(store, g->plan_id, g->resource_by_name.at("hdr-scene")));
    EXPECT_FALSE(graph_physical_resource_find(store, g->plan_id + 1, color));
}

TEST_F(GraphPhysical, AliasedTransientsResolveToOneTextureNamedAfterTheAllocation) {
    auto g = aliased_graph();
    ASSERT_TRUE(g);
    // The persistent texture "kept" gets no allocation, which is why four resources give two.
    ASSERT_EQ(g->allocations.size(), 2u);  // a+b, the buffer
    PhysicalResourceStore store;
    auto counts = graph_physical_resources_realize(store, graph_device(), *g, 1, 1, 1, 1);
    ASSERT_EQ(counts.index(), 0u) << std::get<1>(counts);
    EXPECT_EQ(std::get<0>(counts).textures, 1u);
    EXPECT_EQ(std::get<0>(counts).buffers, 1u);
    const PhysicalEntry* a = graph_physical_resource_find(store, g->plan_id, 0);
    const PhysicalEntry* b = graph_physical_resource_find(store, g->plan_id, 1);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->texture == b->texture);
    // The label carries the index of the allocation, 0, and so is the same whichever of the two
    // resources leads to it.
    EXPECT_EQ(a->texture.label(), graph_physical_label(g->plan_id, 0));
    EXPECT_EQ(a->texture.width(), 1u);  // half of 1, at least 1
    EXPECT_EQ(a->texture.height(), 1u);
    EXPECT_EQ(a->texture.mip_level_count(), 1u);
    EXPECT_EQ(a->texture.usage(), gpu::TextureUsage::TextureBinding | gpu::TextureUsage::RenderAttachment);
    auto va = graph_physical_resource_object_find(store, g->plan_id, 0);
    auto vb = graph_physical_resource_object_find(store, g->plan_id, 1);
    ASSERT_TRUE(va && vb);
    // The objects handed out for the two names must be equal as well, not just the textures behind
    // them.
    EXPECT_TRUE(*va == *vb);
    // The buffer entry and the persistent texture are not textures of the store.
    EXPECT_FALSE(graph_physical_resource_find(store, g->plan_id, 2));
    EXPECT_FALSE(graph_physical_resource_object_find(store, g->plan_id, 3));
}

TEST(GraphPhysicalRules, LabelsSizesAndUsages) {
    // The plan id is padded to 16 hex digits and the allocation index follows in decimal.
    EXPECT_EQ(graph_physical_label(0xabcull, 3), "alder_graph_0000000000000abc_physical_3");
    struct Case {
        GraphExtent extent;
        uint32_t w, h;
    } cases[] = {
        {extent_fixed(7, 5), 7, 5},      {extent_fixed(0, 0), 1, 1},
        {extent_render(1, 2), 50, 25},   {extent_render(3, 0), 300, 150},  // a zero denominator counts as 1
        {extent_output(1, 1), 640, 480},
    };
    for (const Case& c : cases) {
        // With a render size of 100 by 50, a ratio of 1/2 gives 50 by 25. Fixed extents ignore
        // both sizes, apart from the minimum of 1 that turns 0 by 0 into 1 by 1.
        const gpu::Extent3d e = graph_extent_pixels(c.extent, 100, 50, 640, 480);
        EXPECT_EQ(e.width, c.w);
        EXPECT_EQ(e.height, c.h);
        EXPECT_EQ(e.depth_or_array_layers, 1u);
    }
    // 65535 * 70000 is 4587450000, more than 32 bits hold, so the product has to be formed in a
    // wider type before it is clamped.
    EXPECT_EQ(graph_extent_pixels(extent_output(65535, 1), 0, 0, 70000, 1).width, 4294967295u);  // saturates
    // Presenting needs no usage bit on a texture, so it maps to none.
    EXPECT_EQ(graph_texture_usage_to_gpu(kPresent), gpu::TextureUsage::None);
    // Even a depth read becomes RenderAttachment, because the texture is bound as the depth
    // attachment of a pass.
    EXPECT_EQ(graph_texture_usage_to_gpu(kDepthRead | kStorageWrite | kCopyDst),
              gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::StorageBinding | gpu::TextureUsage::CopyDst);
    EXPECT_EQ(graph_buffer_usage_to_gpu(buf_usage::kIndirect | buf_usage::kIndex | buf_usage::kStorageRead),
              gpu::BufferUsage::Indirect | gpu::BufferUsage::Index | gpu::BufferUsage::Storage);
    EXPECT_EQ(graph_format_to_gpu(GraphFormat::Depth32Float), gpu::TextureFormat::Depth32Float);
}

}  // namespace
}  // namespace alder
