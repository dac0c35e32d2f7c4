// Device memory: resources share a few large blocks, ranges return to them, and the device's
// allocation limits are refused with an error instead of reaching the driver.
#include "fixture.hpp"
#include "platform/gpu/internal.hpp"

#include <cstring>

using namespace gpu;
using gpu::detail::MemoryBlock;

namespace {

// These tests check the allocator at two levels. The first drives a lone block through takes and
// gives, with no device involved. The others create buffers and textures and compare the
// allocator's counters before, during and after, or lower its limits until a creation fails.
// Dropped resources are followed by an empty submit and a waiting poll before the counters or the
// freed room are relied on.
TEST(MemoryBlockTest, RangesAlignSplitAndMergeBackIntoOneFreeRange) {
    MemoryBlock b;
    b.size = 1024;
    b.add_free(0, 1024);
    VkDeviceSize a = 0, c = 0, d = 0, e = 0;
    ASSERT_TRUE(b.take(100, 1, &a));
    // Bytes 0 to 99 are taken, so the next multiple of 256 is 256: this range covers 256 to 355
    // and leaves 156 bytes free at 100.
    ASSERT_TRUE(b.take(100, 256, &c));
    // Too large for the 156-byte gap, so it lands at 356 and leaves 368 bytes free from 656 on.
    ASSERT_TRUE(b.take(300, 1, &d));
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(c, 256u);  // aligned: the gap before it stays free
    ASSERT_TRUE(b.take(150, 1, &e));
    EXPECT_EQ(e, 100u);  // the smallest hole that holds it is the alignment gap
    // Only 6 bytes at 250 and 368 bytes at 656 are free now.
    EXPECT_FALSE(b.take(600, 1, &e));
    b.give(d, 300);
    b.give(a, 100);
    b.give(c, 100);
    EXPECT_FALSE(b.take(1024, 1, &e));  // the 150 bytes at 100 still split the block
    // Joins both neighbours, 0 to 99 and 250 to 1023, into one range. The offset is written out
    // because `e` has since been passed to takes that fail.
    b.give(100, 150);
    ASSERT_EQ(b.by_offset.size(), 1u);
    EXPECT_EQ(b.by_offset.begin()->second, 1024u);
    EXPECT_EQ(b.by_size.size(), 1u);
    EXPECT_EQ(b.live, 0u);
    ASSERT_TRUE(b.take(1024, 1, &e));
}

class DeviceMemoryTest : public GpuTest {
protected:
    void TearDown() override {
        // Runs even when an ASSERT ends a test early, so a lowered limit does not stay on the
        // allocator.
        memory().set_max_allocation_count(device().impl_->vk_limits.maxMemoryAllocationCount);
        memory().set_block_size(0);
        GpuTest::TearDown();
    }
    detail::MemoryAllocator& memory() { return device().impl_->memory; }
};

TEST_F(DeviceMemoryTest, ThousandsOfSmallResourcesShareAFewAllocationsAndKeepTheirBytes) {
    const detail::MemoryStats before = memory().stats();
    const VkPhysicalDeviceLimits& lim = device().impl_->vk_limits;
    std::vector<Buffer> buffers;
    for (uint32_t i = 0; i < 3000; ++i) {
        // Sizes cycle from 4 to 64 words, and each buffer is filled with its own value, so
        // overlapping ranges would show up as a wrong word in the readback.
        const uint32_t words = 4 + i % 61;
        std::vector<uint32_t> data(words, i * 7919u);
        buffers.push_back(upload(data.data(), words * 4, BufferUsage::Vertex | BufferUsage::CopySrc));
    }
    std::vector<Buffer> mapped;
    for (uint32_t i = 0; i < 200; ++i) mapped.push_back(make_buffer(64 + i, BufferUsage::MapRead | BufferUsage::CopyDst));
    std::vector<Texture> textures;
    for (uint32_t i = 0; i < 300; ++i)
        textures.push_back(device().create_texture({.label = "small",
                                                    .size = {4 + i % 5, 4, 1},
                                                    .format = TextureFormat::Rgba8Unorm,
                                                    .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst}));
    const detail::MemoryStats during = memory().stats();
    // 3000 + 200 + 300 resources need 3500 ranges, yet fewer than 12 new allocations may back
    // them.
    EXPECT_LT(during.allocations - before.allocations, 12u);
    EXPECT_GE(during.ranges - before.ranges, 3500u);
    for (const Buffer& b : mapped) {
        const detail::MemoryRange& r = b.impl_->memory;
        ASSERT_NE(b.impl_->host, nullptr);
        // Vulkan aligns the pointer of a whole mapping, not of a range inside it, so the allocator
        // has to keep each range's offset aligned too.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.impl_->host) % lim.minMemoryMapAlignment, 0u);
        EXPECT_EQ(r.offset % lim.nonCoherentAtomSize, 0u);
    }
    for (uint32_t i : {0u, 1u, 1499u, 2999u}) {
        std::vector<uint8_t> bytes = read_buffer(buffers[i]);
        ASSERT_EQ(bytes.size(), (4 + i % 61) * 4u);
        for (size_t w = 0; w < bytes.size() / 4; ++w) {
            uint32_t v = 0;
            std::memcpy(&v, bytes.data() + w * 4, 4);
            ASSERT_EQ(v, i * 7919u) << "buffer " << i << " word " << w;
        }
    }
    buffers.clear();
    mapped.clear();
    textures.clear();
    queue().submit(std::span<const CommandBuffer>{});
    device().poll(PollType::Wait);
    const detail::MemoryStats after = memory().stats();
    // Ranges must return to the exact starting count, while blocks may stay behind for reuse.
    EXPECT_EQ(after.ranges, before.ranges);
    // Each list keeps at most one empty block.
    EXPECT_LE(after.blocks, before.blocks + detail::kMemoryKinds);
}

TEST_F(DeviceMemoryTest, PastTheAllocationCountLimitCreationFailsWithAnError) {
    // Half of this 1048576-byte block is 524288 bytes, and `big` is 614400.
    memory().set_block_size(1 << 20);
    // Larger than half a block: each gets an allocation of its own.
    const uint64_t big = 600 << 10;
    // Counted from what is already allocated, so that exactly `a` and `b` still fit.
    memory().set_max_allocation_count(memory().stats().allocations + 2);
    Buffer a = make_buffer(big, BufferUsage::Storage);
    Buffer b = make_buffer(big, BufferUsage::Storage);
    EXPECT_TRUE(a.is_valid());
    EXPECT_TRUE(b.is_valid());
    device().push_error_scope(ErrorFilter::OutOfMemory);
    Buffer c = make_buffer(big, BufferUsage::Storage, "one too many");
    // At four bytes per texel this needs at least 1 MiB, so it cannot share a block either and
    // fails like the buffer.
    Texture t = device().create_texture({.label = "texture too many",
                                         .size = {512, 512, 1},
                                         .format = TextureFormat::Rgba8Unorm,
                                         .usage = TextureUsage::TextureBinding});
    // Both failures fall in this scope, which keeps the first, so the message names the buffer and
    // not the texture.
    std::optional<Error> e = device().pop_error_scope();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->type, ErrorType::OutOfMemory);
    EXPECT_NE(e->message.find("'one too many': out of memory"), std::string::npos) << e->message;
    EXPECT_NE(e->message.find("memory allocations is reached"), std::string::npos) << e->message;
    EXPECT_FALSE(c.is_valid());
    EXPECT_FALSE(t.is_valid());
    // A freed allocation makes room again (once the submit that clears it is done with it).
    a = Buffer{};
    queue().submit(std::span<const CommandBuffer>{});
    device().poll(PollType::Wait);
    // `b` still holds its allocation, so this one can only use the place that `a` gave up.
    Buffer d = make_buffer(big, BufferUsage::Storage);
    EXPECT_TRUE(d.is_valid());
}

}  // namespace
