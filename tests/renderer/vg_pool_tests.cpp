// Virtual geometry: the page pool's slot table, verified atomic uploads, budgets, victim order,
// retains and the page-table writes, on a small cooked-looking archive.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/virtual_geometry/pool.hpp"
#include "vg_fixture.hpp"

namespace alder {
namespace {

using namespace vg_test;

using K = VirtualGeometryPoolError::Kind;

TEST(VgPool, UploadInstallsTheGroupsMissingPagesPaddedWithTheirEntries) {
    PoolFixture f;
    // Cluster 3 only names the group; the upload covers the pages of the whole group. Missing
    // pages take free slots in ascending order, page 1 in slot 0 and page 2 in slot 1.
    auto u = f.upload(3);  // group 2..4: pages 1 and 2
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->assignments, (std::vector<VirtualPageAssignment>{{f.id, 1, 0}, {f.id, 2, 1}}));
    // The result reports the requested cluster, not the group's first, which is 2, while the count
    // is that of the group.
    EXPECT_EQ(u->cluster, 3u);
    EXPECT_EQ(u->cluster_count, 3u);
    // Residency is counted in whole slots: two slots of 64 bytes give 128, although the pages hold
    // 20 bytes.
    EXPECT_EQ(u->resident_bytes, 128u);
    // The first field is the slot plus one, which leaves the all-zero entry free to mean that the
    // page is not resident.
    EXPECT_EQ(f.pool.page_table[1], (GpuVirtualPageTableEntry{1, 8, f.id, 1}));
    EXPECT_EQ(f.pool.page_table[2], (GpuVirtualPageTableEntry{2, 12, f.id, 1}));
    EXPECT_EQ(f.pool.page_table[0], GpuVirtualPageTableEntry{});
    ASSERT_EQ(f.writer.pool.size(), 2u);
    EXPECT_EQ(f.writer.pool[1].offset, 64u);
    EXPECT_EQ(f.writer.pool[1].bytes, page_content(2, 12));
    ASSERT_EQ(f.writer.table.size(), 2u);
    // Table entries are 16 bytes, so page 2 of the first mesh is written at offset 32.
    EXPECT_EQ(f.writer.table[1].offset, 32u);
    EXPECT_EQ(f.pool.pages_this_frame, 2u);
    // The frame budget is charged with the pages' own lengths, 8 + 12, not with slot sizes.
    EXPECT_EQ(f.pool.bytes_this_frame, 20u);
    EXPECT_EQ(f.pool.pages_uploaded, 2u);
    EXPECT_EQ(f.pool.peak_resident_bytes, 128u);
    EXPECT_TRUE(f.pool.meshes[0].pages[2].resident);
    // An upload without a claim leaves the largest order in the slot, which ranks it as the
    // weakest of its level.
    EXPECT_EQ(f.pool.slots[1].claim_order, 0xFFFFFFFFu);

    // Fully resident: no assignment, no counter moves, only the stamps.
    const uint64_t clock = f.pool.use_clock;
    // Cluster 2 belongs to the same group as cluster 3, so its pages are already there.
    auto again = f.upload(2);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->assignments.empty());
    EXPECT_EQ(again->resident_bytes, 128u);
    EXPECT_EQ(f.pool.pages_this_frame, 2u);
    EXPECT_EQ(f.pool.pages_uploaded, 2u);
    // One call moves the clock by one however many pages it touches, and the pages of the group
    // share that stamp.
    EXPECT_EQ(f.pool.use_clock, clock + 1);
    EXPECT_EQ(f.pool.slots[0].last_use, clock + 1);
    EXPECT_EQ(f.writer.pool.size(), 2u);

    // An odd-length page is written padded to four bytes; its entry keeps the length.
    auto odd = f.upload(5);  // page 3, 3 bytes
    ASSERT_TRUE(odd);
    std::vector<uint8_t> padded = page_content(3, 3);
    padded.push_back(0);
    EXPECT_EQ(f.writer.pool.back().bytes, padded);
    // Page 3 takes the third slot, at 2 * 64. The padding goes into the written bytes alone; the
    // entry below still says 3.
    EXPECT_EQ(f.writer.pool.back().offset, 128u);
    EXPECT_EQ(f.pool.page_table[3], (GpuVirtualPageTableEntry{3, 3, f.id, 1}));
}

// The supplied pages are checked before a slot is chosen or a byte is written, so a rejected call
// leaves the pool as it was and can be repeated with good data.
TEST(VgPool, ABadOrMissingSuppliedPageFailsBeforeAnythingChanges) {
    PoolFixture f;
    const VirtualPageMap good = supply(*f.a, {1, 2});
    VirtualPageMap short_page = good;
    // This leaves page 1 valid and shortens page 2, so the error must name the second page
    // checked.
    short_page[2].pop_back();
    VirtualPageMap wrong_digest = good;
    // One flipped bit keeps the length, so the digest alone can catch it.
    wrong_digest[1][0] ^= 1;
    VirtualPageMap only_two = good;
    only_two.erase(1);
    VirtualPageMap long_page = good;
    long_page[1].push_back(0);
    // An empty map is reported against page 1, the lowest page of the group. Cluster 7 is one past
    // the last cluster. The stale ID 1048577 is 2^20 + 1: generation 1 above the slot part, which
    // stores slot 0 as 1.
    const struct {
        VirtualMeshId id;
        uint32_t cluster;
        VirtualPageMap pages;
        std::string message;
    } cases[] = {
        {f.id, 3, short_page, "virtual mesh 1 page 2 failed its size or SHA-256 contract"},
        {f.id, 3, wrong_digest, "virtual mesh 1 page 1 failed its size or SHA-256 contract"},
        {f.id, 3, long_page, "virtual mesh 1 page 1 failed its size or SHA-256 contract"},
        {f.id, 3, only_two, "virtual mesh 1 page 1 was not supplied for an atomic upload"},
        {f.id, 4, {}, "virtual mesh 1 page 1 was not supplied for an atomic upload"},
        {f.id, 7, good, "cluster 7 does not exist"},
        {0, 3, good, "fallback virtual mesh has no archive"},
        {virtual_mesh_id(0, 1), 3, good, "virtual mesh ID 1048577 is stale"},
    };
    // The cases share one pool on purpose: the checks after the loop then cover them all together.
    for (const auto& c : cases) {
        auto u = vg_upload_cluster_group(f.pool, f.writer, c.id, c.cluster, c.pages, VirtualClaim{1, 0});
        ASSERT_FALSE(u) << c.message;
        EXPECT_EQ(u.error().message(), c.message);
    }
    EXPECT_TRUE(f.writer.pool.empty());
    EXPECT_TRUE(f.writer.table.empty());
    for (const auto& e : f.pool.page_table) EXPECT_EQ(e, GpuVirtualPageTableEntry{});
    for (const auto& s : f.pool.slots) EXPECT_FALSE(s.occupant);
    // Even the clock has not moved, unlike in vg_touch_pages, which advances it before it resolves
    // the mesh.
    EXPECT_EQ(f.pool.use_clock, 0u);
    // Bad input is not a budget refusal, so this counter stays at zero.
    EXPECT_EQ(f.pool.budget_rejections, 0u);
}

TEST(VgPool, FrameBudgetsPassWhenReachedExactlyAndRefuseOneMore) {
    // Group {2, 3, 4} needs 2 pages of 20 bytes together.
    const struct {
        // The second passing case lands exactly on both budgets, 5 + 20 = 25 bytes and 1 + 2 = 3
        // pages. In the case that starts at 0xFFFFFFFE pages, adding 2 would wrap to 0 and pass;
        // saturated at 0xFFFFFFFF it exceeds the budget. The last case does the same for bytes:
        // the sum stops at the 64-bit maximum, one above its budget.
        uint64_t byte_budget, bytes_before;
        uint32_t page_budget, pages_before;
        std::string message;  // empty: passes
    } cases[] = {
        {20, 0, 2, 0, ""},
        {25, 5, 3, 1, ""},
        {19, 0, 2, 0, "virtual page upload requests 2 pages/20 bytes but this frame has 2 pages/19 bytes left"},
        {20, 0, 1, 0, "virtual page upload requests 2 pages/20 bytes but this frame has 1 pages/20 bytes left"},
        {25, 6, 3, 1, "virtual page upload requests 2 pages/20 bytes but this frame has 2 pages/19 bytes left"},
        // Counters already past their budgets report nothing left rather than wrapping.
        {10, 30, 1, 4, "virtual page upload requests 2 pages/20 bytes but this frame has 0 pages/0 bytes left"},
        // Sums saturate instead of wrapping below the budget.
        {std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max() - 5, 0xFFFFFFFEu, 0xFFFFFFFEu,
         "virtual page upload requests 2 pages/20 bytes but this frame has 0 pages/5 bytes left"},
        {std::numeric_limits<uint64_t>::max() - 1, std::numeric_limits<uint64_t>::max() - 5, 3, 1,
         "virtual page upload requests 2 pages/20 bytes but this frame has 2 pages/4 bytes left"},
    };
    for (const auto& c : cases) {
        // The slots are free, so an eviction budget of 0 does not interfere and the page and byte
        // budgets decide alone.
        PoolFixture f({.slot_count = 4, .page_stride = 64, .frame_page_budget = c.page_budget,
                       .frame_byte_budget = c.byte_budget, .frame_eviction_budget = 0});
        // The counters are preset directly to stand for earlier uploads in the same frame.
        f.pool.bytes_this_frame = c.bytes_before;
        f.pool.pages_this_frame = c.pages_before;
        auto u = f.upload(3);
        if (c.message.empty()) {
            ASSERT_TRUE(u) << u.error().message();
            EXPECT_EQ(f.pool.bytes_this_frame, c.bytes_before + 20);
            EXPECT_EQ(f.pool.budget_rejections, 0u);
        } else {
            ASSERT_FALSE(u) << c.byte_budget;
            EXPECT_EQ(u.error().message(), c.message);
            // A refusal is counted, but it charges nothing to the frame and writes nothing.
            EXPECT_EQ(f.pool.budget_rejections, 1u);
            EXPECT_TRUE(f.writer.pool.empty());
            EXPECT_EQ(f.pool.bytes_this_frame, c.bytes_before);
        }
    }
}

TEST(VgPool, AZeroEvictionBudgetAllowsFreeSlotsOnly) {
    PoolFixture f({.slot_count = 2, .page_stride = 64, .frame_page_budget = 32, .frame_byte_budget = 1 << 20,
                   .frame_eviction_budget = 0});
    ASSERT_TRUE(f.upload(3));  // fills both slots
    f.pool.frame_number = 5;   // nothing is protected
    // Page 3 needs one slot and none is free, so a single eviction is already over the budget of
    // 0.
    auto u = f.upload(5);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().kind, K::EvictionBudget);
    EXPECT_EQ(f.pool.budget_rejections, 1u);
    // The failed attempt changed no slot, so the same request can succeed in the same frame once
    // the budget allows it.
    f.pool.frame_eviction_budget = 1;
    auto ok = f.upload(5);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(f.pool.evictions_this_frame, 1u);
    EXPECT_EQ(f.pool.evictions, 1u);
    // The victim's page left the table: mirror zeroed and written as zeros.
    const uint32_t victim = ok->assignments[0].slot;
    // The first upload put page 1 in slot 0 and page 2 in slot 1, so the reused slot tells which
    // page was lost.
    const uint32_t old_page = victim == 0 ? 1 : 2;
    EXPECT_FALSE(f.pool.meshes[0].pages[old_page].resident);
    EXPECT_EQ(f.pool.page_table[old_page], GpuVirtualPageTableEntry{});
    // The log also holds the writes that installed entries, so it is searched for 16 zero bytes at
    // the lost page's offset.
    bool zeroed = false;
    for (const Write& w : f.writer.table)
        zeroed |= w.offset == old_page * 16u && w.bytes == std::vector<uint8_t>(16, 0);
    EXPECT_TRUE(zeroed);
}

// Eligible victims are ordered by lower claim level, then higher claim order, then older use, then
// lower slot index. Pinned and withheld slots are not eligible, and a slot protected in the
// current frame is eligible only to a stronger claim.
TEST(VgPool, VictimsFollowProtectionClaimsAndAge) {
    VirtualGeometryPool pool = *vg_pool_create({.slot_count = 8, .page_stride = 64, .frame_page_budget = 8,
                                                .frame_byte_budget = 1 << 20, .frame_eviction_budget = 8});
    pool.frame_number = 10;
    auto occupy = [&](uint32_t s, uint64_t last_use, uint64_t protect_until, uint32_t level, uint32_t order) {
        // The page number equals the slot number here, so the protected key {1, 1} in the cases
        // below stands for slot 1.
        pool.slots[s] = {.withheld = false, .last_use = last_use, .protect_until = protect_until,
                         .occupant = VirtualPageKey{1, s}, .claim_level = level, .claim_order = order, .pinned = false};
    };
    occupy(0, 50, 0, 0, 0xFFFFFFFFu);
    occupy(1, 20, 0, 0, 0xFFFFFFFFu);  // older
    occupy(2, 20, 0, 0, 0xFFFFFFFFu);  // as old, higher index
    occupy(3, 5, 9, 1, 0xFFFFFFFFu);   // stronger claim level, protection expired
    // Protection includes its last frame: 10 still holds in frame 10, while slot 3 with 9 has
    // expired.
    occupy(4, 1, 10, 2, 7);            // protected this frame
    // Its use stamp of 1 is older than those of slots 0 to 2, yet it comes after them, because
    // claim order is compared before age.
    occupy(5, 1, 0, 0, 3);             // lower claim order: after the others of its level
    occupy(6, 1, 0, 0, 0xFFFFFFFFu);
    pool.slots[6].pinned = true;
    // The slot has no occupant, but being withheld it does not count as free either.
    pool.slots[7].withheld = true;
    const struct {
        // Slots 0, 1, 2, 3 and 5 are replaceable without a claim, so asking for 6 fails. The claim
        // {2, 6} beats slot 4's {2, 7} and makes 6 possible; {2, 7} only ties, which is not
        // enough. Level 3 wins even with the weakest order.
        uint32_t n;
        std::vector<VirtualPageKey> protected_keys;
        std::optional<VirtualClaim> claim;
        std::vector<uint32_t> want;
        std::string error;
    } cases[] = {
        {5, {}, std::nullopt, {1, 2, 0, 5, 3}, ""},
        {6, {}, std::nullopt, {}, "virtual page request needs 6 slots but only 5 are replaceable"},
        {2, {{1, 1}}, std::nullopt, {2, 0}, ""},
        {6, {}, VirtualClaim{2, 6}, {1, 2, 0, 5, 3, 4}, ""},  // same level, lower order: stronger
        {6, {}, VirtualClaim{2, 7}, {}, "virtual page request needs 6 slots but only 5 are replaceable"},
        {6, {}, VirtualClaim{3, 0xFFFFFFFFu}, {1, 2, 0, 5, 3, 4}, ""},
    };
    // The cases run against the same pool, so they also rely on a choice leaving the slots
    // unchanged.
    for (const auto& c : cases) {
        auto got = vg_choose_slots(pool, c.n, c.protected_keys, c.claim);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
    // Free slots come first, in ascending order.
    pool.slots[2].occupant.reset();
    // The emptied slot 2 leads, then the first victim, slot 1. Slot 7 is empty as well, but it is
    // withheld and so passed over.
    EXPECT_EQ(*vg_choose_slots(pool, 2, {}, std::nullopt), (std::vector<uint32_t>{2, 1}));
}

TEST(VgPool, RetainProtectsTheWholeAncestryAndSaturates) {
    PoolFixture f({.slot_count = 8, .page_stride = 64, .frame_page_budget = 32, .frame_byte_budget = 1 << 20,
                   .frame_eviction_budget = 32});
    // These two uploads leave a gap in the middle of cluster 6's ancestry, which the walk must
    // cross to reach page 0.
    ASSERT_TRUE(f.upload(0));  // page 0
    ASSERT_TRUE(f.upload(5));  // page 3
    // Pages 1 and 2 (the middle group) are not resident: walked, touched, but not counted.
    f.pool.frame_number = std::numeric_limits<uint64_t>::max() - 10;
    // The frame number is 10 short of its maximum, so a plain addition of the protection period
    // would wrap to a small number and drop the protection at once.
    auto r = vg_retain_cluster_ancestors(f.pool, f.id, 6, 4);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, 2u);
    // Both pages carry order 6, the index of the retained cluster, even where the page belongs to
    // one of its ancestors.
    for (uint32_t page : {0u, 3u}) {
        const PhysicalPageSlot& s = f.pool.slots[f.pool.meshes[0].pages[page].slot];
        EXPECT_EQ(s.protect_until, std::numeric_limits<uint64_t>::max()) << page;
        EXPECT_EQ(s.claim_level, 4u);
        EXPECT_EQ(s.claim_order, 6u);
        EXPECT_EQ(s.last_use, f.pool.use_clock);
    }
    // The use stamp is kept with the mesh's page as well as in the slot, so a page without a slot
    // can still record a touch.
    EXPECT_EQ(f.pool.meshes[0].pages[1].last_use, f.pool.use_clock);
    // An equal level keeps the lower cluster index; a weaker level changes nothing.
    ASSERT_TRUE(vg_retain_cluster_ancestors(f.pool, f.id, 5, 4));
    EXPECT_EQ(f.pool.slots[f.pool.meshes[0].pages[3].slot].claim_order, 5u);
    // Level 3 is weaker than the stored 4, so cluster 0 does not take over the claim in spite of
    // its lower index.
    ASSERT_TRUE(vg_retain_cluster_ancestors(f.pool, f.id, 0, 3));
    EXPECT_EQ(f.pool.slots[f.pool.meshes[0].pages[0].slot].claim_level, 4u);
    // The 5 on the root's page shows that the second retain also went all the way up.
    EXPECT_EQ(f.pool.slots[f.pool.meshes[0].pages[0].slot].claim_order, 5u);
    // A protected page is a victim only for a stronger claim.
    f.pool.frame_number = 100;
    f.pool.slots[f.pool.meshes[0].pages[0].slot].protect_until = 100;
    EXPECT_EQ(vg_retain_cluster_ancestors(f.pool, f.id, 7, 1).error().message(), "cluster 7 does not exist");

    // An upload with a claim protects its pages for 16 frames, saturating.
    PoolFixture g;
    g.pool.frame_number = std::numeric_limits<uint64_t>::max() - 10;
    // Here the claim's own order, 9, is stored, not the index of the uploaded cluster.
    auto u = g.upload(3, VirtualClaim{2, 9});
    ASSERT_TRUE(u);
    for (const auto& asg : u->assignments) {
        EXPECT_EQ(g.pool.slots[asg.slot].protect_until, std::numeric_limits<uint64_t>::max());
        EXPECT_EQ(g.pool.slots[asg.slot].claim_level, 2u);
        EXPECT_EQ(g.pool.slots[asg.slot].claim_order, 9u);
    }
    g.pool.frame_number = 20;
    // The end frame equals the current frame, so the occupied slots are protected for exactly this
    // frame. Withholding slots 2 and 3 then removes the free ones.
    for (auto& s : g.pool.slots) s.protect_until = s.occupant ? 20 : 0;
    g.pool.slots[2].withheld = true;
    g.pool.slots[3].withheld = true;
    // Without a claim nothing is replaceable. With level 3 against the stored level 2, the same
    // request may evict a protected page.
    EXPECT_EQ(g.upload(5).error().kind, K::TooFewReplaceable);
    EXPECT_TRUE(g.upload(5, VirtualClaim{3, 0}));
}

TEST(VgPool, AFailedInstallMidUploadKeepsItsPagesAndChargesThem) {
    // Slot 1 holds a page of a mesh that is now retiring: the second install cannot evict it.
    PoolFixture f({.slot_count = 2, .page_stride = 64, .frame_page_budget = 32, .frame_byte_budget = 1 << 20,
                   .frame_eviction_budget = 32});
    auto other = vg_add_mesh(f.pool, archive());
    ASSERT_TRUE(other);
    // Filling slot 1 by hand leaves slot 0 as the one free slot, so page 1 goes there first and
    // page 2 has to replace the other mesh's page.
    ASSERT_TRUE(vg_install_page(f.pool, f.writer, 1, *other, 0, false, page_content(0, 5)) == std::nullopt);
    // Evicting means resolving the occupant's mesh to clear its entry. A retiring mesh does not
    // resolve, so the second install fails after the first has succeeded.
    f.pool.meshes[1].state = VirtualMeshState::Retiring;
    f.pool.frame_number = 3;
    auto u = f.upload(3);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), "virtual mesh ID " + std::to_string(*other) + " is retiring");
    EXPECT_TRUE(f.pool.meshes[0].pages[1].resident);
    EXPECT_EQ(f.pool.page_table[1], (GpuVirtualPageTableEntry{1, 8, f.id, 1}));
    // There is no rollback: page 1 stays resident and its 8 bytes are charged. The direct install
    // above is not part of the count, since vg_install_page itself charges no budget.
    EXPECT_EQ(f.pool.pages_this_frame, 1u);
    EXPECT_EQ(f.pool.bytes_this_frame, 8u);
    EXPECT_EQ(f.pool.pages_uploaded, 1u);
    EXPECT_EQ(f.pool.evictions_this_frame, 0u);
}

TEST(VgPool, InstallEvictsTheOccupantAndNeverLeavesASlotNamingALostPage) {
    PoolFixture f;
    // A direct install returns the error, or nothing on success, and takes the slot from its
    // caller instead of choosing one.
    ASSERT_EQ(vg_install_page(f.pool, f.writer, 0, f.id, 0, true, page_content(0, 5)), std::nullopt);
    EXPECT_EQ(f.pool.page_table[0], (GpuVirtualPageTableEntry{1, 5, f.id, 3}));
    EXPECT_TRUE(f.pool.slots[0].pinned);
    EXPECT_EQ(vg_resident_bytes(f.pool), 64u);
    // A page the mesh does not have: the occupant is gone, and the slot is free rather than naming it.
    auto e = vg_install_page(f.pool, f.writer, 0, f.id, 9, false, page_content(1, 8));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "virtual mesh 1 has no page 9");
    EXPECT_FALSE(f.pool.meshes[0].pages[0].resident);
    EXPECT_EQ(f.pool.page_table[0], GpuVirtualPageTableEntry{});
    EXPECT_FALSE(f.pool.slots[0].occupant);
    EXPECT_EQ(vg_resident_bytes(f.pool), 0u);
    f.pool.slots[1].withheld = true;
    // An occupant in a withheld slot adds nothing to the resident total.
    f.pool.slots[1].occupant = VirtualPageKey{f.id, 2};
    EXPECT_EQ(vg_resident_bytes(f.pool), 0u);
}

TEST(VgPool, TouchAndReadFollowTheMeshAndItsPageData) {
    PoolFixture f;
    // Page 40 is past the end of this mesh's pages; touching it is ignored, and page 3 is still
    // stamped.
    const uint32_t pages[] = {3, 40};
    EXPECT_EQ(vg_touch_pages(f.pool, virtual_mesh_id(5, 0), pages)->kind, K::StaleId);
    EXPECT_EQ(f.pool.use_clock, 1u);  // advanced before resolving
    EXPECT_EQ(vg_touch_pages(f.pool, f.id, pages), std::nullopt);
    // The failed call used up stamp 1, so this one gives 2.
    EXPECT_EQ(f.pool.meshes[0].pages[3].last_use, 2u);

    auto missing = vg_missing_group_pages(f.pool, f.id, 4);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, (std::vector<uint32_t>{1, 2}));
    auto read = vg_read_group_pages(f.pool, f.id, 4);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, supply(*f.a, {1, 2}));
    // The sum uses the archive's recorded sizes, 8 + 12.
    EXPECT_EQ(vg_page_bytes_sum(*f.a, *missing), 20u);

    // Blob-backed pages; page 2 ends past the blob and has no bytes.
    auto blob_archive = archive();
    // Seven leading bytes stand before the page data, so a reader that ignores page_data_base
    // would return the wrong bytes.
    std::vector<uint8_t> blob(7, 0);
    for (uint32_t p : {0u, 1u}) {
        const auto c = page_content(p, blob_archive->pages[p].size);
        blob.insert(blob.end(), c.begin(), c.end());
    }
    blob_archive->page_data_base = 7;
    blob_archive->page_data = std::make_shared<const std::vector<uint8_t>>(blob);
    auto id = vg_add_mesh(f.pool, blob_archive);
    ASSERT_TRUE(id);
    // The first mesh has four pages, so the second mesh's entries start at 4 and the table grows
    // to 8.
    EXPECT_EQ(f.pool.meshes[1].page_table_base, 4u);
    EXPECT_EQ(f.pool.page_table.size(), 8u);
    EXPECT_EQ(*vg_read_group_pages(f.pool, *id, 0), supply(*f.a, {0}));
    // The group of cluster 2 also needs page 1, which the blob does have, but one unreadable page
    // fails the whole read.
    EXPECT_EQ(vg_read_group_pages(f.pool, *id, 2).error().message(),
              "virtual mesh " + std::to_string(*id) + " has no page 2");
    EXPECT_EQ(vg_missing_group_pages(f.pool, *id, 99).error().message(), "cluster 99 does not exist");
}

// Uploads compare page content against stored SHA-256 digests, so the hash must agree with the
// standard and not merely with itself.
TEST(VgPool, Sha256MatchesTheStandardVectors) {
    auto hex = [](const std::array<uint8_t, 32>& d) {
        std::string s;
        for (uint8_t b : d) s += "0123456789abcdef"[b >> 4], s += "0123456789abcdef"[b & 15];
        return s;
    };
    auto bytes = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    EXPECT_EQ(hex(vg_sha256(bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The empty message still needs one block of padding. The 56-byte message in the next check
    // has no room left for its length field and spills into a second block.
    EXPECT_EQ(hex(vg_sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(vg_sha256(bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(VgPool, CreationRefusesUnusableConfigs) {
    // A stride of 6 is refused because it is not a multiple of four, the unit of buffer writes.
    // The last entry asks for 65537 * 65536 = 4295032832 bytes, which is above 2^32.
    const VirtualPoolConfig bad[] = {{.slot_count = 0}, {.page_stride = 0}, {.page_stride = 6},
                                     {.slot_count = 65537, .page_stride = 65536}};
    for (const auto& c : bad) EXPECT_EQ(vg_pool_create(c).error().kind, K::InvalidConfig) << c.slot_count;
    auto p = vg_pool_create({});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->slots.size(), 512u);
    // The defaults come to 32 MiB, so 512 slots imply a stride of 65536 bytes.
    EXPECT_EQ(uint64_t(p->slots.size()) * p->page_stride, 32u << 20);
}

}  // namespace
}  // namespace alder
