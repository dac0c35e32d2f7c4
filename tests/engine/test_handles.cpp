/*
 * Checks the table that hands out textures as numeric handles. A handle is a double whose integer
 * part holds the slot index plus one in its low 32 bits and the slot's generation above them.
 * Lookup gives null unless the index is in range, the slot is occupied and the generation matches.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/core/handles.hpp"

namespace {
using alder::TextureEntry;

TEST(Handles, InsertAndLookupRules) {
    alder::HandleTable<TextureEntry> t;
    EXPECT_EQ(alder::handle_table_insert_texture(t, {1, 7, 16, 16}), 1.0);
    EXPECT_EQ(alder::handle_table_insert_texture(t, {1, 8, 32, 32}), 2.0);
    ASSERT_NE(alder::handle_lookup_texture(t, 2.0), nullptr);
    EXPECT_EQ(alder::handle_lookup_texture(t, 2.0)->texture_id, 8u);
    EXPECT_EQ(alder::handle_lookup_texture(t, 1.5)->texture_id, 7u);  // truncation
    EXPECT_EQ(alder::handle_lookup_texture(t, 5e-324), nullptr);      // subnormal passes step 1, index 0
    // With two entries, 3.0 points one slot past the end.
    const double none[] = {0.0,
                           -1.0,
                           -0.0,
                           std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           3.0,
                           4294967297.0,  // generation 1 of slot 0
                           4294967296.0,  // index field 0
                           1e30};
    for (double h : none) EXPECT_EQ(alder::handle_lookup_texture(t, h), nullptr) << h;
}

TEST(Handles, DeadEntryAndFreeSlotReuse) {
    alder::HandleTable<TextureEntry> t;
    alder::handle_table_insert_texture(t, {0, 1, 1, 1});
    EXPECT_EQ(alder::handle_lookup_texture(t, 1.0), nullptr);  // not occupied

    // A removal (not offered by the engine) bumps the generation and frees the slot.
    t.generations[0] = 3;
    t.free.push_back(0);
    double h = alder::handle_table_insert_texture(t, {1, 9, 2, 2});
    // Generation 3 and index field 1 make 3 * 4294967296 + 1 = 12884901889, which a double holds
    // exactly.
    EXPECT_EQ(h, static_cast<double>((3ull << 32) | 1));
    EXPECT_EQ(alder::handle_lookup_texture(t, 1.0), nullptr);  // stale generation
    ASSERT_NE(alder::handle_lookup_texture(t, h), nullptr);
    // The freed slot was taken again, so the table did not grow.
    EXPECT_EQ(t.slots.size(), 1u);
}
}  // namespace
