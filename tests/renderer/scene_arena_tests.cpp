// Shared geometry arena: free lists, growth, deferred reuse and exhaustion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/renderer/scene/arena.hpp"
#include "scene_fixture.hpp"

namespace alder {
namespace {

// Checks how the shared geometry arena hands out, grows and takes back byte ranges, first on plain
// lists and then on a real device. An allocation searches the free list and falls back to the bump
// end, growing the buffer up to a limit. Released ranges wait in a pending list until the
// submission they belong to has completed, and only then can they be handed out again. If the
// vertex or index part does not fit, both are left as they were.
TEST(SceneArenaFreeList, TakeAlignsAndGivesBackTheRest) {
    std::vector<FreeRange> list = {{2, 200}};
    uint64_t end = 1000;
    // The range covers 2..202. The start is aligned up to 4, so 4..100 is taken, and the pieces
    // 2..4 and 100..202 go back to the list.
    EXPECT_EQ(geometry_free_list_take(list, end, 96), 4u);
    geometry_free_list_coalesce(list);
    EXPECT_EQ(list, (std::vector<FreeRange>{{2, 2}, {100, 102}}));
    EXPECT_EQ(end, 1000u);
    EXPECT_EQ(geometry_free_list_take(list, end, 0), 0u);
    EXPECT_EQ(list.size(), 2u) << "a size of 0 takes nothing";
    EXPECT_EQ(geometry_free_list_take(list, end, 200), 1000u) << "nothing fits: the bump end";
    EXPECT_EQ(end, 1200u);
    std::vector<FreeRange> none;
    uint64_t odd = 1001;
    // The bump end is aligned too: 1001 moves up to 1004, and 1004 + 8 = 1012.
    EXPECT_EQ(geometry_free_list_take(none, odd, 8), 1004u);
    EXPECT_EQ(odd, 1012u);
}

TEST(SceneArenaFreeList, CoalesceMergesTouchingRangesOnly) {
    std::vector<FreeRange> list = {{300, 100}, {0, 100}, {100, 50}, {160, 40}};
    geometry_free_list_coalesce(list);
    // 0..100 and 100..150 touch and merge. 160..200 stays apart because of the 10-byte gap. The
    // result is sorted by start, whatever the input order.
    EXPECT_EQ(list, (std::vector<FreeRange>{{0, 150}, {160, 40}, {300, 100}}));
}

TEST(SceneArenaGrowth, CapacitiesDoubleThenStepAndStopAtTheLimit) {
    const uint64_t big = uint64_t(1) << 40;
    struct Case {
        uint64_t end, limit, expect;
    } cases[] = {{10, big, 65536},
                 {70000, big, 131072},
                 {67108864, big, 67108864},
                 {70000000, big, 134217728},
                 {70000000, 100000000, 100000000}};
    // The smallest capacity is 65,536, and an end that is exactly a capacity does not grow. In the
    // last case the next size would be 134,217,728, so the limit of 100,000,000 is used instead.
    for (const Case& c : cases) EXPECT_EQ(geometry_arena_grown_capacity(c.end, c.limit), c.expect) << c.end;
    gpu::Limits l;
    l.max_buffer_size = 1000;
    l.max_storage_buffer_binding_size = 800;
    // The smaller of the two limits, 800, is rounded down to 768, a whole number of 96-byte
    // vertices.
    EXPECT_EQ(geometry_arena_size_limit(l), 768u);
}

class SceneArena : public scene_test::SceneGpuTest {
protected:
    std::vector<Vertex3D> verts(size_t n, float tag) {
        std::vector<Vertex3D> v(n);
        for (size_t k = 0; k < n; ++k) v[k] = scene_test::vertex(tag, float(k), 0.0f);
        return v;
    }
    // Allocates nv vertices and ni indices of filler data and passes on the arena's answer, which
    // is empty when the geometry does not fit. Vertices take 96 bytes and indices 4, which is what
    // the offsets in the tests are built from.
    std::optional<ArenaAllocation> put(GeometryArena& a, size_t nv, size_t ni, float tag = 1.0f) {
        std::vector<Vertex3D> v = verts(nv, tag);
        std::vector<uint32_t> i(ni, 7);
        return geometry_arena_allocate(a, device(), queue(), v.data(), uint32_t(nv), i.data(), uint32_t(ni));
    }
};

TEST_F(SceneArena, FirstAllocationAtZeroAndGrowthCopyKeepsEarlierBytes) {
    GeometryArena a = geometry_arena_create(device(), geometry_arena_size_limit(device().limits()));
    std::vector<Vertex3D> first = verts(100, 9.0f);
    std::vector<uint32_t> idx(300, 3);
    auto r = geometry_arena_allocate(a, device(), queue(), first.data(), 100, idx.data(), 300);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->vertex_offset, 0u);
    EXPECT_EQ(r->index_offset, 0u);
    EXPECT_EQ(r->first_index, 0u);
    EXPECT_EQ(r->base_vertex, 0u);
    EXPECT_EQ(a.vertex_capacity, 65536u);
    // The generation counts growths, not allocations, so the first buffer leaves it at 0.
    EXPECT_EQ(a.generation, 0u);

    // 9,600 + 60,480 = 70,080 bytes: the vertex buffer grows to 131,072.
    auto g = put(a, 630, 3);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->vertex_offset, 9600u);
    EXPECT_EQ(g->base_vertex, 100u);
    EXPECT_EQ(g->first_index, 300u);
    EXPECT_EQ(a.vertex_capacity, 131072u);
    // The indices need only 1,200 + 12 bytes, so their buffer stays as it is. The two buffers grow
    // independently.
    EXPECT_EQ(a.index_capacity, 65536u);
    EXPECT_EQ(a.generation, 1u);
    EXPECT_EQ(a.vertex_buffer.size(), 131072u);
    EXPECT_EQ(a.vertex_buffer.label(), "gpu_driven_shared_vertices");
    std::vector<uint8_t> back = read_buffer(a.vertex_buffer, 0, 9600);
    EXPECT_EQ(std::memcmp(back.data(), first.data(), 9600), 0) << "the growth copy preserved the first geometry";
}

TEST_F(SceneArena, FreedRangesWaitForTheirSubmissionToComplete) {
    GeometryArena a = geometry_arena_create(device(), geometry_arena_size_limit(device().limits()));
    auto first = put(a, 10, 30);
    auto keep = put(a, 10, 30);
    ASSERT_TRUE(first && keep);
    std::vector<ArenaAllocation> released = {*first};
    geometry_arena_retire(a, queue(), released);
    // Retiring takes over the ranges and empties the caller's list, so the same range cannot be
    // retired twice through it.
    EXPECT_TRUE(released.empty());
    ASSERT_EQ(a.pending_frees.size(), 1u);
    // The ranges are tied to the next submission, which may still read them. Nothing has been
    // submitted yet, so that is number 1.
    EXPECT_EQ(a.pending_frees[0].serial, 1u);
    auto fresh = put(a, 10, 30);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->vertex_offset, 1920u) << "the same frame takes fresh space";
    // An empty command buffer is enough: what matters is that submission 1 completes, not what it
    // draws.
    queue().submit(device().create_command_encoder().finish());
    device().poll(gpu::PollType::Wait);
    EXPECT_EQ(a.serials.completed->load(), 1u);
    auto reused = put(a, 10, 30);
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused->vertex_offset, 0u);
    EXPECT_EQ(reused->index_offset, 0u);
    EXPECT_TRUE(a.pending_frees.empty());
}

TEST_F(SceneArena, ExhaustionRollsBackAndWarnsOnce) {
    GeometryArena a = geometry_arena_create(device(), 384 * 200);  // 76,800 bytes
    ASSERT_TRUE(put(a, 100, 6));
    uint64_t vend = a.vertex_end, iend = a.index_end;
    testing::internal::CaptureStderr();
    // The two calls fail on different sides. 1,000 vertices need 96,000 bytes, over the 76,800
    // limit. In the next call 6 vertices fit but 30,000 indices need 120,000 bytes, so the vertex
    // range already taken must be undone.
    EXPECT_FALSE(put(a, 1000, 6));
    EXPECT_FALSE(put(a, 6, 30000));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "alder: gpu-driven geometry arena is full at 0 MB (device limit); further static meshes keep "
              "dedicated buffers\n");
    EXPECT_EQ(a.vertex_end, vend);
    EXPECT_EQ(a.index_end, iend);
    EXPECT_TRUE(a.vertex_free.empty()) << "a bump-taken range restores the end, it is not freed";
    // A range taken from the free list goes back to it.
    a.vertex_free = {{0, 96 * 4}};
    a.index_free.clear();
    // 4 vertices use up the 384-byte free range exactly, then 20,000 indices need 80,000 bytes and
    // fail.
    EXPECT_FALSE(put(a, 4, 20000));
    EXPECT_EQ(a.vertex_free, (std::vector<FreeRange>{{0, 384}}));
    ASSERT_TRUE(put(a, 10, 6)) << "still room for small geometry";
}

}  // namespace
}  // namespace alder
