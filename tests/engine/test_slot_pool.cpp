/*
 * Covers the slot pool and the identifiers it hands out. An identifier packs a slot's number,
 * which is its index plus one, in the low bits and its generation above them. Acquiring takes a
 * released slot if there is one and otherwise appends; releasing advances the generation, so
 * identifiers taken earlier stop resolving. The tests use small bit widths to reach the limits of
 * both fields quickly.
 */
#include "base/slot_pool.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using alder::SlotLayout;
using alder::SlotPool;

TEST(SlotLayout, EncodesNumberAndGenerationAtTheirBits) {
    struct Case {
        uint64_t id;
        uint64_t number;
        uint64_t generation;
        uint64_t want;
    };
    using Handles = SlotLayout<32, 32>;
    using Resources = SlotLayout<20, 12>;
    // Identifiers of the engine's handles and of the global resource tables.
    const Case handles[] = {{Handles::encode(0, 0), 1, 0, 1},
                            {Handles::encode(6, 3), 7, 3, (3ull << 32) | 7},
                            {Handles::encode(0xfffffffe, 0xffffffff), 0xffffffff, 0xffffffff, ~0ull}};
    for (const Case& c : handles) {
        EXPECT_EQ(c.id, c.want);
        EXPECT_EQ(Handles::number(c.id), c.number);
        EXPECT_EQ(Handles::generation(c.id), c.generation);
    }
    // With 20 number bits, index 4 in generation 1 becomes (1 << 20) + 5. Because numbers start at
    // 1, no slot encodes to 0.
    const Case resources[] = {{Resources::encode(0, 0), 1, 0, 1},
                              {Resources::encode(4, 1), 5, 1, (1u << 20) + 5},
                              {Resources::encode(0xffffe, 4095), 0xfffff, 4095, 0xffffffffull}};
    for (const Case& c : resources) {
        EXPECT_EQ(c.id, c.want);
        EXPECT_EQ(Resources::number(c.id), c.number);
        EXPECT_EQ(Resources::generation(c.id), c.generation);
    }
    // The largest 20-bit number is 0xfffff and the index is one less.
    EXPECT_EQ(Resources::kMaxIndex, 0xffffeu);
    EXPECT_EQ(Resources::kMaxGeneration, 4095u);
    EXPECT_EQ(Handles::kMaxGeneration, 0xffffffffu);
}

TEST(SlotPool, ReleasedSlotsAreReusedMostRecentFirstWithTheNextGeneration) {
    SlotPool<std::string, SlotLayout<20, 12>> pool;
    const uint32_t a = *alder::slot_pool_acquire(pool, std::string("a"));
    const uint32_t b = *alder::slot_pool_acquire(pool, std::string("b"));
    const uint32_t c = *alder::slot_pool_acquire(pool, std::string("c"));
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);
    EXPECT_EQ(c, 2u);
    const uint64_t id_a = alder::slot_pool_id(pool, a);
    const uint64_t id_b = alder::slot_pool_id(pool, b);
    EXPECT_EQ(alder::slot_pool_index(pool, id_b), b);

    // The order matters: b is released last, so it is on top of the free list and must come back
    // first.
    alder::slot_pool_release(pool, a);
    alder::slot_pool_release(pool, b);
    EXPECT_FALSE(alder::slot_pool_index(pool, id_a));  // stale at once
    EXPECT_FALSE(alder::slot_pool_index(pool, id_b));
    // Only peeks at the slot the next acquire would use; the acquire below still gets b.
    EXPECT_EQ(alder::slot_pool_next_index(pool), b);

    const uint32_t again = *alder::slot_pool_acquire(pool, std::string("b2"));
    EXPECT_EQ(again, b);
    EXPECT_EQ(pool.slots[b], "b2");
    const uint64_t id_b2 = alder::slot_pool_id(pool, again);
    // Same slot, later generation: the new identifier resolves while the old one must not.
    EXPECT_NE(id_b2, id_b);
    EXPECT_EQ(alder::slot_pool_index(pool, id_b2), b);
    EXPECT_EQ(*alder::slot_pool_acquire(pool, std::string("a2")), a);
    EXPECT_EQ(*alder::slot_pool_acquire(pool, std::string("d")), 3u);  // free list empty: append
}

TEST(SlotPool, IdentifiersOutsideThePoolResolveToNothing) {
    SlotPool<int, SlotLayout<20, 12>> pool;
    alder::slot_pool_acquire(pool, 1);
    // In turn: the null identifier, slot 1 of a pool that holds one slot, the largest number, and
    // the right slot with a generation it has not reached.
    const uint64_t none[] = {0, 2, 0xfffff, (1ull << 20) + 1 /* generation 1 of slot 0 */};
    for (uint64_t id : none) EXPECT_FALSE(alder::slot_pool_index(pool, id)) << id;
    EXPECT_EQ(alder::slot_pool_index(pool, 1), 0u);
}

TEST(SlotPool, GenerationWrapsWithinItsBits) {
    // Two generation bits count 0 to 3, so the fourth release of a slot returns it to 0 and its
    // first identifier value comes round again.
    SlotPool<int, SlotLayout<4, 2>> pool;
    const uint32_t i = *alder::slot_pool_acquire(pool, 0);
    for (uint32_t want : {1u, 2u, 3u, 0u}) {
        alder::slot_pool_release(pool, i);
        // Checked before the acquire, which shows that the release advances the generation.
        EXPECT_EQ(pool.generations[i], want);
        ASSERT_EQ(alder::slot_pool_acquire(pool, 0), i);
        using Small = SlotLayout<4, 2>;
        EXPECT_EQ(Small::generation(alder::slot_pool_id(pool, i)), want);
    }
}

TEST(SlotPool, AFullIndexSpaceRefusesAndLeavesThePoolAsItWas) {
    SlotPool<int, SlotLayout<2, 4>> pool;  // numbers 1..3: indices 0..2
    for (int v = 0; v < 3; ++v) ASSERT_TRUE(alder::slot_pool_acquire(pool, v));
    EXPECT_FALSE(alder::slot_pool_acquire(pool, 99));
    // slots and generations run in parallel, so a refused acquire must grow neither of them.
    EXPECT_EQ(pool.slots.size(), 3u);
    EXPECT_EQ(pool.generations.size(), 3u);
    alder::slot_pool_release(pool, 1);
    EXPECT_EQ(alder::slot_pool_acquire(pool, 7), 1u);  // a released slot is still taken
    EXPECT_EQ(pool.slots[1], 7);
}

}  // namespace
