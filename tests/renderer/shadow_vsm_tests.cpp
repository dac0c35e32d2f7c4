// Virtual shadow pages on the CPU: keys and their orderings, the page pool, receiver demand,
// page priority, the uploads, and page selection frame by frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "engine/renderer/scene/records.hpp"
#include "engine/renderer/shadows/virtual_shadow_local_lights.hpp"
#include "engine/renderer/shadows/virtual_shadow_page_priority.hpp"
#include "engine/renderer/shadows/virtual_shadow_receiver_demand.hpp"
#include "engine/renderer/shadows/virtual_shadows.hpp"
#include "platform/gpu/recording.hpp"

namespace alder {
namespace {

using Key = VirtualShadowPageKey;
Key dk(uint8_t level, uint16_t x, uint16_t y) { return {0, x, y, level, 0}; }

// Level L maps world x, y in [-16 * 2^L, 16 * 2^L] onto the level square (z in 0..1 is depth);
// `shift` moves it by whole pages of level 0 along x.
Mat4 level_matrix(int level, float shift = 0.0f) {
    const float s = 1.0f / (16.0f * float(1 << level));
    return {s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, -shift * s, 0, 0, 1};
}
std::array<Mat4, 3> levels(float shift = 0.0f) { return {level_matrix(0, shift), level_matrix(1), level_matrix(2)}; }
WorldBox box(float x0, float y0, float x1, float y1) { return {{x0, y0, 0.25f}, {x1, y1, 0.75f}}; }

std::vector<Key> fallback_keys() {
    // The same centre list the shadow resources build.
    std::array<std::vector<Key>, 3> l;
    const uint16_t lo[3] = {10, 12, 14}, hi[3] = {21, 19, 17};
    for (uint8_t level = 0; level < 3; ++level) {
        for (uint16_t y = lo[level]; y <= hi[level]; ++y)
            for (uint16_t x = lo[level]; x <= hi[level]; ++x) l[level].push_back(dk(level, x, y));
        std::sort(l[level].begin(), l[level].end(), centre_ring_order);
    }
    return vsm_demand_interleave(l);
}

VirtualShadowState make_state(uint16_t pages, uint16_t budget) {
    VirtualShadowState s = virtual_shadow_state_new(true, pages, budget);
    s.gpu_resources = true;  // no GPU objects: the uploads only keep their copies
    s.fallback = fallback_keys();
    return s;
}

// One frame of selection followed by the commit of every pending page.
struct Frame {
    std::array<Mat4, 3> m = levels();
    std::optional<VsmClipmapSnapshot> snapshot;
    std::array<uint64_t, 3> stamps{1, 2, 3};
    std::optional<std::vector<WorldBox>> receivers;
    std::vector<WorldBox> dynamic;
    std::vector<LocalVsmLight> lights;
};
std::vector<PendingShadowPage> run(VirtualShadowState& s, const Frame& f, bool commit = true) {
    VsmSelectInputs in;
    in.level_matrices = f.m;
    in.snapshot = f.snapshot;
    in.stamps = f.stamps;
    in.dynamic_boxes = f.dynamic;
    in.local_lights = f.lights;
    if (f.receivers) in.receivers = std::span<const WorldBox>(*f.receivers);
    vsm_select_pages(s, gpu::Queue{}, in);
    std::vector<PendingShadowPage> pending = s.pending;
    if (commit) {
        std::vector<VsmRenderedPage> done;
        for (const PendingShadowPage& p : pending) {
            uint64_t stamp = p.key.owner == 0 ? f.stamps[p.key.level] : 0;
            for (const LocalVsmLight& l : f.lights)
                if (p.key.owner == l.light.light_index + 1) stamp = l.face_stamps[p.key.level];
            done.push_back({p.key, stamp});
        }
        vsm_pages_commit_rendered(s, gpu::Queue{}, done);
    }
    return pending;
}
// Frames until nothing is pending.
void settle(VirtualShadowState& s, const Frame& f) {
    for (int i = 0; i < 200 && !run(s, f).empty(); ++i) {
    }
    ASSERT_TRUE(s.pending.empty() || run(s, f).empty());
}

TEST(VsmKeys, MaskAndKeyOrder) {
    std::vector<uint8_t> mask(3072, 0);
    mask[0] = mask[33] = mask[1024] = 1;
    mask[5] = 2;
    mask[6] = 255;
    const std::vector<Key> keys = page_keys_from_mask(std::move(mask), 0, 32, 0);
    EXPECT_EQ(keys, (std::vector<Key>{dk(0, 0, 0), dk(0, 1, 1), dk(1, 0, 0)}));
    EXPECT_TRUE(page_keys_from_mask(std::vector<uint8_t>(3072, 0), 0, 32, 0).empty());

    EXPECT_TRUE(page_key_order(dk(0, 31, 31), dk(1, 0, 0)));
    EXPECT_TRUE(page_key_order(dk(0, 1, 0), dk(0, 2, 0)));
    EXPECT_TRUE(page_key_order(dk(0, 0, 31), dk(0, 1, 0)));
    EXPECT_FALSE(page_key_order(dk(0, 1, 0), dk(0, 0, 31)));
    EXPECT_TRUE(page_key_order(dk(2, 31, 31), Key{1, 0, 0, 0, 0}));
    std::vector<Key> dup{dk(1, 0, 0), dk(0, 3, 0), dk(1, 0, 0), dk(0, 3, 0)};
    page_keys_sort_unique(dup);
    EXPECT_EQ(dup, (std::vector<Key>{dk(0, 3, 0), dk(1, 0, 0)}));
}

TEST(VsmOrders, ReceiverDemandAndCentreRing) {
    auto rec = [](uint16_t x, uint16_t y, uint32_t count) { return VsmDemandRecord{dk(0, x, y), count}; };
    EXPECT_TRUE(receiver_demand_order(rec(15, 16, 1), rec(14, 15, 1)));
    EXPECT_TRUE(receiver_demand_order(rec(0, 0, 2), rec(16, 16, 1)));
    std::vector<VsmDemandRecord> four{rec(16, 16, 1), rec(15, 16, 1), rec(16, 15, 1), rec(15, 15, 1)};
    std::sort(four.begin(), four.end(), [](auto& a, auto& b) { return receiver_demand_order(a, b); });
    const std::vector<std::pair<int, int>> want{{15, 15}, {16, 15}, {15, 16}, {16, 16}};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(std::make_pair(int(four[i].key.x), int(four[i].key.y)), want[i]);

    const std::vector<Key> a{dk(0, 0, 0), dk(0, 1, 0), dk(0, 2, 0)}, b{dk(1, 0, 0), dk(1, 1, 0)}, c{dk(2, 0, 0)};
    EXPECT_EQ(vsm_demand_interleave({a, b, c}), (std::vector<Key>{a[0], b[0], c[0], a[1], b[1], a[2]}));
}

TEST(VsmOrders, PagePriorityFromFootprints) {
    // Cell (11, 6) of level 0: the rectangle x 9..13, y 4..8 once the margin of 2 is added.
    const std::vector<WorldBox> boxes{box(-16 + 11 + 0.2f, 16 - 7 + 0.2f, -16 + 11 + 0.8f, 16 - 7 + 0.8f)};
    VsmForcedCandidates c = vsm_forced_candidates(levels(), boxes);
    ASSERT_FALSE(c.all_cells);
    std::vector<Key> keys;
    for (uint32_t cell = 0; cell < 1024; ++cell)
        if (c.flags[cell]) keys.push_back(dk(0, uint16_t(cell % 32), uint16_t(cell / 32)));
    ASSERT_EQ(keys.size(), 25u);
    page_priority_sort(keys, c.proximity);
    keys.resize(9);
    const std::vector<Key> want{dk(0, 11, 6), dk(0, 11, 5), dk(0, 10, 6), dk(0, 12, 6), dk(0, 11, 7),
                                dk(0, 10, 5), dk(0, 12, 5), dk(0, 10, 7), dk(0, 12, 7)};
    EXPECT_EQ(keys, want);

    // Even width: both middle columns have dx = 1; a far level-0 ring precedes any level-1 page.
    std::vector<VsmProximity> table(3072);
    table[page_cell(dk(0, 0, 0))] = {20, 20};
    table[page_cell(dk(1, 5, 5))] = {0, 0};
    EXPECT_TRUE(page_priority_order(dk(0, 0, 0), dk(1, 5, 5), table));
    EXPECT_FALSE(page_priority_order(dk(1, 5, 5), dk(0, 0, 0), table));
    const std::vector<WorldBox> even{box(-16 + 12 + 0.1f, 0.1f, -16 + 13 + 0.9f, 0.9f)};
    VsmForcedCandidates e = vsm_forced_candidates(levels(), even);
    const uint32_t y = 15;  // the box's row
    EXPECT_EQ(e.proximity[y * 32 + 12].ring, e.proximity[y * 32 + 13].ring);
    EXPECT_EQ(e.proximity[y * 32 + 12].sum, 1u);

    // Overlapping footprints keep the smaller ring; an invalid box flags every cell.
    const std::vector<WorldBox> two{boxes[0], box(-16 + 14 + 0.2f, 16 - 7 + 0.2f, -16 + 14 + 0.8f, 16 - 7 + 0.8f)};
    VsmForcedCandidates o = vsm_forced_candidates(levels(), two);
    EXPECT_EQ(o.proximity[6 * 32 + 14].ring, 0u);
    EXPECT_EQ(o.proximity[6 * 32 + 11].ring, 0u);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<WorldBox> bad{boxes[0], {{nan, 0, 0}, {1, 1, 1}}};
    VsmForcedCandidates all = vsm_forced_candidates(levels(), bad);
    EXPECT_TRUE(all.all_cells);
    EXPECT_EQ(std::count(all.flags.begin(), all.flags.end(), 1), 3072);
}

TEST(VsmDemand, PageRectangles) {
    const Mat4 m = level_matrix(0);
    const Frustum f = frustum_from_view_proj(m);
    auto rect = [&](WorldBox b, int margin) { return vsm_aabb_page_rect(m, f, b.min, b.max, margin); };
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(rect(box(1, 0, 0, 1), 0));                                  // min.x > max.x
    EXPECT_FALSE(rect({{0, 0, 0.5f}, {inf, 1, 0.6f}}, 0));                   // infinite
    EXPECT_FALSE(rect({{0, nan, 0.5f}, {1, 1, 0.6f}}, 0));                   // NaN
    EXPECT_FALSE(rect({{0, 0, 2.0f}, {1, 1, 3.0f}}, 0));                     // behind the level
    EXPECT_TRUE(rect({{0, 1, 0.5f}, {1, 0, 0.6f}}, 0));                      // min.y > max.y is kept
    const auto r = rect(box(10, 10, 20, 20), 0);                             // past right and top
    ASSERT_TRUE(r);
    EXPECT_EQ(r->x1, 31);
    EXPECT_EQ(r->y0, 0);
    const auto cell = rect(box(-16 + 3.2f, 16 - 5.8f, -16 + 3.8f, 16 - 5.2f), 1);
    ASSERT_TRUE(cell);
    EXPECT_EQ(std::vector<int>({cell->x0, cell->y0, cell->x1, cell->y1}), std::vector<int>({2, 4, 4, 6}));
}

TEST(VsmDemand, CountsCapsAndInterleave) {
    // Receivers over cells (3, 5) and (1, 3) of level 0 (rectangles 2..4 x 4..6 and 0..2 x 2..4)
    // share cell (2, 4): it comes first, the rest in ring order.
    const std::vector<WorldBox> boxes{box(-16 + 3.2f, 16 - 5.8f, -16 + 3.8f, 16 - 5.2f),
                                      box(-16 + 1.3f, 16 - 3.7f, -16 + 1.4f, 16 - 3.6f)};
    const std::vector<Key> d = vsm_receiver_demand_cpu(levels(), boxes);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0], dk(0, 2, 4));
    EXPECT_EQ(d[3], dk(0, 4, 6));  // count 1, nearest the centre
    EXPECT_EQ(d[1].level, 1);
    EXPECT_EQ(d[2].level, 2);
    // Invalid boxes add nothing.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(vsm_receiver_demand_cpu(levels(), std::vector<WorldBox>{box(1, 0, 0, 1)}).empty());
    EXPECT_TRUE(vsm_receiver_demand_cpu(levels(), std::vector<WorldBox>{{{nan, 0, 0.3f}, {1, 1, 0.5f}}}).empty());
    // A box over the whole grid: caps 144 + 64 + 16.
    const std::vector<Key> all = vsm_receiver_demand_cpu(levels(), std::vector<WorldBox>{box(-64, -64, 64, 64)});
    EXPECT_EQ(all.size(), 224u);
    EXPECT_EQ(all[0], dk(0, 15, 15));

    std::vector<uint32_t> counts(3072, 0);
    counts[5 * 32 + 3] = 1;
    counts[15 * 32 + 15] = 1;
    counts[1024 + 7] = 4;
    EXPECT_EQ(vsm_receiver_demand_from_counts(counts, 0), (std::vector<Key>{dk(0, 15, 15), dk(1, 7, 0), dk(0, 3, 5)}));
    counts.pop_back();
    EXPECT_TRUE(vsm_receiver_demand_from_counts(counts, 0).empty());
}

TEST(VsmPool, GrantsDenialsAgesAndEvictions) {
    VsmPagePool pool = vsm_page_pool_new(4);
    pool.frame = 1;
    for (uint16_t i = 0; i < 4; ++i) ASSERT_TRUE(vsm_page_acquire(pool, dk(0, i, 0), 7));
    EXPECT_FALSE(vsm_page_acquire(pool, dk(0, 9, 0), 7));
    EXPECT_EQ(pool.stats.denied, 1u);
    EXPECT_EQ(pool.stats.evictions, 0u);
    EXPECT_EQ(pool.resident, 4);
    EXPECT_EQ(pool.dirty, 4);

    // Ages: rendered at frame 10.
    VirtualShadowState s = virtual_shadow_state_new(true, 2, 2);
    s.pool.frame = s.frame_counter = 10;
    ASSERT_TRUE(vsm_page_acquire(s.pool, dk(0, 1, 1), 5));
    EXPECT_EQ(vsm_page_table_entry(s.pool, dk(0, 1, 1)), 0u);  // dirty
    const VsmRenderedPage done{dk(0, 1, 1), 5};
    vsm_pages_commit_rendered(s, gpu::Queue{}, std::span(&done, 1));
    for (auto [frame, age] : std::vector<std::pair<uint64_t, uint32_t>>{{10, 1}, {11, 2}, {17, 8}, {40, 8}}) {
        s.pool.frame = frame;
        EXPECT_EQ(vsm_page_table_entry(s.pool, dk(0, 1, 1)), 1u | age << 16) << frame;
    }
    EXPECT_EQ(s.settle_window, 17u);

    // A different stamp marks the page dirty once per frame.
    s.pool.frame = 41;
    s.pool.stats = {};
    EXPECT_TRUE(vsm_page_acquire(s.pool, dk(0, 1, 1), 6)->needs_render);
    EXPECT_TRUE(vsm_page_acquire(s.pool, dk(0, 1, 1), 9)->needs_render);
    EXPECT_EQ(s.pool.stats.invalidated, 1u);
    EXPECT_EQ(vsm_page_lookup(s.pool, dk(0, 1, 1)).state, 1);
    EXPECT_EQ(vsm_page_lookup(s.pool, dk(0, 1, 1)).stamp, 5u);

    // Eviction of the least recently used page from an earlier frame.
    ASSERT_TRUE(vsm_page_acquire(s.pool, dk(0, 2, 2), 1));  // the free page
    s.pool.frame = 42;
    ASSERT_TRUE(vsm_page_acquire(s.pool, dk(0, 2, 2), 1));
    const std::optional<VsmPageGrant> g = vsm_page_acquire(s.pool, dk(0, 3, 3), 1);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->previous, dk(0, 1, 1));
    EXPECT_EQ(vsm_page_lookup(s.pool, dk(0, 1, 1)).state, 2);
    EXPECT_EQ(s.pool.stats.evictions, 1u);
    // Both pages were granted this frame: nothing is left to take.
    EXPECT_FALSE(vsm_page_acquire(s.pool, dk(0, 4, 4), 1));

    // A commit for a key whose page went to another key changes nothing.
    const VsmRenderedPage stale{dk(0, 1, 1), 5};
    const uint32_t before = s.pool.stats.rendered;
    vsm_pages_commit_rendered(s, gpu::Queue{}, std::span(&stale, 1));
    EXPECT_EQ(s.pool.stats.rendered, before);
    EXPECT_EQ(vsm_page_lookup(s.pool, dk(0, 3, 3)).state, 1);
}

LocalVsmLight point_light(uint16_t slot, uint16_t compact, uint32_t kind = 0) {
    LocalVsmLight l;
    l.light.kind = kind;
    l.light.light_index = slot;
    l.compact_index = compact;
    for (Mat4& m : l.face_vps) m = mat4_identity();
    for (uint32_t f = 0; f < 6; ++f) l.face_stamps[f] = f < local_vsm_face_count(l.light) ? 100 + f : 0;
    return l;
}

TEST(VsmUploads, FlagWordsLocalMetaAndSkippedRepeats) {
    gpu::Device dev = gpu::create_recording_device();
    VirtualShadowState s = make_state(16, 8);
    s.page_table_texture = dev.create_texture({.label = "vsm_directional_page_table",
                                               .size = {32, 32, 3},
                                               .format = gpu::TextureFormat::R32Uint,
                                               .usage = gpu::TextureUsage::CopyDst | gpu::TextureUsage::TextureBinding});
    s.params_buffer = dev.create_buffer(
        {.label = "vsm_sampling_params", .size = 6384, .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    const gpu::Queue queue = dev.queue();
    auto words_x = [&] {
        uint32_t w;
        std::memcpy(&w, s.last_params->data() + 192, 4);
        return w;
    };
    Frame f;
    f.lights = {point_light(3, 1, 1)};  // a spot light at slot 3
    std::memcpy(f.lights[0].light.data + 12, "\x00\x00\x00\x3f", 4);  // ratio 0.5
    auto frame = [&] {
        VsmSelectInputs in;
        in.level_matrices = f.m;
        in.stamps = f.stamps;
        in.local_lights = f.lights;
        vsm_select_pages(s, queue, in);
        std::vector<VsmRenderedPage> done;
        for (const auto& p : s.pending) done.push_back({p.key, p.key.owner ? 100 : f.stamps[p.key.level]});
        vsm_pages_commit_rendered(s, queue, done);
    };
    frame();
    EXPECT_EQ(words_x(), 3u);
    f.lights.clear();
    frame();
    EXPECT_EQ(words_x(), 1u);
    f.lights = {point_light(3, 1, 1)};
    std::memcpy(f.lights[0].light.data + 12, "\x00\x00\x00\x3f", 4);
    for (int i = 0; i < 40; ++i) frame();
    uint32_t meta[4];
    std::memcpy(meta, s.last_params->data() + 208 + 16, 16);
    EXPECT_EQ(meta[0], 2u);  // resident in slot 0
    EXPECT_EQ(meta[1], 1u);
    float ratio;
    std::memcpy(&ratio, &meta[2], 4);
    EXPECT_EQ(ratio, 0.5f);
    // A still scene after the fade: no write of either block.
    gpu::clear_recording(dev);
    for (int i = 0; i < 5; ++i) frame();
    for (const gpu::RecordedCall& c : gpu::recorded_calls(dev))
        EXPECT_NE(c.op.rfind("write_", 0), 0u) << c.text();
    // A change is written once.
    f.stamps[0] += 1;
    frame();
    size_t table_writes = 0;
    for (const gpu::RecordedCall& c : gpu::recorded_calls(dev)) table_writes += c.op == "write_texture";
    EXPECT_GE(table_writes, 1u);
}

TEST(VsmSelect, CentreFallbackAndBudget) {
    VirtualShadowState s = make_state(256, 8);
    Frame f;
    std::vector<PendingShadowPage> p = run(s, f);
    EXPECT_EQ(s.mode, "center-fallback");
    EXPECT_EQ(s.selection_count, 224u);
    EXPECT_FALSE(s.demand_driven);
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(p[0].key, s.fallback[0]);
    settle(s, f);
    EXPECT_EQ(s.pool.resident, 224);
    // Still frames grant nothing; the steady-state statistics count every selected page.
    EXPECT_TRUE(run(s, f).empty());
    EXPECT_EQ(s.pool.stats.lookups, 224u);
    EXPECT_EQ(s.pool.stats.hits, 224u);
    // Ten dirty selected pages with B = 8: eight now, two next frame.
    std::vector<Key> ten(s.fallback.begin(), s.fallback.begin() + 10);
    vsm_pages_mark_dirty(s.pool, ten);
    EXPECT_EQ(run(s, f).size(), 8u);
    EXPECT_EQ(run(s, f).size(), 2u);
    EXPECT_TRUE(run(s, f).empty());
}

TEST(VsmSelect, ReceiverModesAndGpuResults) {
    std::vector<WorldBox> many;
    for (int i = 0; i < 1024; ++i) many.push_back(box(-2 + i * 0.001f, -2, -1 + i * 0.001f, -1));
    Frame f;
    f.receivers = std::vector<WorldBox>(many.begin(), many.end() - 1);
    VirtualShadowState s = make_state(256, 8);
    s.receiver.enabled = true;
    run(s, f);
    EXPECT_EQ(s.mode, "fixed-cpu");
    EXPECT_TRUE(s.demand_driven);
    EXPECT_EQ(s.receiver.dispatches, 0u);
    f.receivers = many;
    run(s, f);
    EXPECT_EQ(s.mode, "fixed-cpu-validation");
    ASSERT_TRUE(s.receiver.dispatch);
    EXPECT_TRUE(s.receiver.dispatch->oracle);
    EXPECT_EQ(s.receiver.dispatch->receivers.size(), 1024u);

    // Trusted: unchanged receivers reuse the validated list; a result for older receivers is
    // adopted as lagged and a new job goes out the same frame.
    s.receiver.validated = true;
    run(s, f);
    EXPECT_EQ(s.mode, "gpu-validated-cache");
    const uint64_t old_hash = s.demand_hash;
    f.receivers->back().max[0] += 0.5f;
    run(s, f);
    EXPECT_EQ(s.mode, "gpu-async-pending");
    const uint64_t jobs = s.receiver.dispatches;
    s.receiver.completed = VsmGpuReceiverResult{{dk(0, 14, 17), dk(1, 15, 16)}, old_hash, f.m};
    run(s, f);
    EXPECT_EQ(s.mode, "gpu-async-lagged");
    EXPECT_EQ(s.demand, (std::vector<Key>{dk(0, 14, 17), dk(1, 15, 16)}));
    EXPECT_EQ(s.receiver.dispatches, jobs + 1);
    // A result for the current receivers is "gpu-async"; one made with other matrices is dropped.
    s.receiver.completed = VsmGpuReceiverResult{{dk(0, 14, 17)}, vsm_receiver_hash(*f.receivers), f.m};
    run(s, f);
    EXPECT_EQ(s.mode, "gpu-async");
    s.receiver.completed = VsmGpuReceiverResult{{dk(2, 1, 1)}, vsm_receiver_hash(*f.receivers), levels(3.0f)};
    run(s, f);
    EXPECT_EQ(s.mode, "gpu-validated-cache");
    EXPECT_EQ(s.demand, (std::vector<Key>{dk(0, 14, 17)}));
    EXPECT_FALSE(s.receiver.completed);
}

VsmClipmapSnapshot snapshot(int32_t origin_x) {
    VsmClipmapSnapshot snap;
    snap.levels[0].origin_x = origin_x;
    return snap;
}

TEST(VsmSelect, OnePageMoveShiftsTheLevel) {
    VirtualShadowState s = make_state(256, 64);
    Frame f;
    f.receivers = std::vector<WorldBox>{box(-16, -1.5f, -12.5f, 1.5f)};
    f.snapshot = snapshot(0);
    settle(s, f);
    std::vector<std::pair<Key, uint64_t>> before;
    size_t column0 = 0;
    for (const VsmPhysicalPage& p : s.pool.pages)
        if (p.occupied && p.key.owner == 0 && p.key.level == 0) {
            before.push_back({p.key, p.rendered_frame});
            column0 += p.key.x == 0;
        }
    ASSERT_GT(column0, 0u);
    // One page to the right: pages move one column left, column 0 leaves.
    f.m = levels(2.0f);
    f.snapshot = snapshot(1);
    const std::vector<PendingShadowPage> pending = run(s, f);
    EXPECT_EQ(s.pool.stats.dropped, column0);
    EXPECT_EQ(s.pool.stats.rebases, 1u);
    for (const PendingShadowPage& p : pending) EXPECT_NE(p.key.level, 0) << p.key.x << "," << p.key.y;
    for (const auto& [key, rendered] : before) {
        if (key.x == 0) continue;
        const Key moved = dk(0, uint16_t(key.x - 1), key.y);
        EXPECT_EQ(vsm_page_lookup(s.pool, moved).state, 0);
        EXPECT_EQ(s.pool.pages[s.pool.map.at(moved.packed())].rendered_frame, rendered);
    }
}

TEST(VsmSelect, DynamicCastersForcePagesOrFallBack) {
    VirtualShadowState s = make_state(256, 8);
    Frame f;
    settle(s, f);
    // A caster over the middle: forced pages first, at most four pending, the rest overflow.
    f.dynamic = {box(-1, -1, 1, 1)};
    const std::vector<PendingShadowPage> p = run(s, f, false);
    ASSERT_FALSE(s.csm_fallback);
    ASSERT_FALSE(s.forced.empty());
    EXPECT_EQ(s.forced[0].level, 0);
    size_t forced_selected = 0;
    for (const Key& k : s.forced)
        forced_selected += std::find(s.fallback.begin(), s.fallback.end(), k) != s.fallback.end();
    EXPECT_EQ(p.size(), 4u);
    EXPECT_EQ(s.counters.overflow, forced_selected - 4);
    for (const PendingShadowPage& q : p) EXPECT_EQ(q.key, s.forced[&q - p.data()]);
    // Forced pages show at full weight once rendered.
    std::vector<VsmRenderedPage> done;
    for (const PendingShadowPage& q : p) done.push_back({q.key, f.stamps[q.key.level]});
    vsm_pages_commit_rendered(s, gpu::Queue{}, done);
    EXPECT_EQ(vsm_page_table_words(s)[page_cell(p[0].key)] >> 16, 8u);

    // A NaN box: every cell is a candidate, the whole frame falls back to the cascades.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    f.dynamic = {{{nan, 0, 0}, {1, 1, 1}}};
    EXPECT_TRUE(run(s, f).empty());
    EXPECT_TRUE(s.csm_fallback);
    EXPECT_FALSE(s.directional_live);
    EXPECT_TRUE(s.forced.empty());
    uint32_t w;
    std::memcpy(&w, s.last_params->data() + 192, 4);
    EXPECT_EQ(w, 0u);
    // Fewer than 128 selected pages with any caster footprint: fallback as well.
    Frame g;
    g.receivers = std::vector<WorldBox>{box(-1, -1, 1, 1)};
    g.dynamic = {box(-1, -1, 1, 1)};
    run(s, g);
    EXPECT_LT(s.selection_count, 128u);
    EXPECT_TRUE(s.csm_fallback);
}

TEST(VsmSelect, LocalFacesShareThePoolAndBudget) {
    VirtualShadowState s = make_state(8, 8);
    Frame f;
    f.lights = {point_light(0, 0)};
    std::vector<PendingShadowPage> p = run(s, f);
    ASSERT_EQ(p.size(), 8u);
    for (uint32_t face = 0; face < 6; ++face) EXPECT_EQ(p[face].key, local_face_key(0, face));
    EXPECT_EQ(s.light_stats[0].requested, 6u);
    EXPECT_EQ(s.light_stats[0].misses, 6u);
    EXPECT_EQ(s.light_stats[0].rendered, 6u);
    uint32_t meta[4];
    std::memcpy(meta, s.last_params->data() + 208, 16);
    EXPECT_EQ(meta[0], 2u);
    // A pool of one page: faces are denied, the light goes to state 1 and the sun falls back.
    VirtualShadowState one = make_state(1, 1);
    run(one, f);
    EXPECT_EQ(one.light_stats[0].denied, 5u);
    std::memcpy(meta, one.last_params->data() + 208, 16);
    EXPECT_EQ(meta[0], 1u);
    EXPECT_GT(one.pool.stats.denied, 0u);
    for (uint32_t w : vsm_page_table_words(one)) EXPECT_EQ(w, 0u);
    // A slot beyond the point-light table is never granted.
    VirtualShadowState far = make_state(8, 8);
    f.lights = {point_light(300, 0)};
    run(far, f);
    for (const VsmPhysicalPage& pg : far.pool.pages) EXPECT_FALSE(pg.occupied && pg.key.owner != 0);
}

TEST(VsmLocalFaces, StampsFollowMatricesAndCasters) {
    ShadowLocalLight spot;
    spot.kind = 1;
    std::array<Mat4, 6> faces;
    for (Mat4& m : faces) m = level_matrix(0);
    std::vector<ShadowCaster> casters(2);
    casters[0].cache_key = 11;  // no bounds: always folded in
    casters[1].cache_key = 12;
    for (int a = 0; a < 3; ++a) {
        casters[1].bounds_min[a] = 100;
        casters[1].bounds_max[a] = 101;
    }
    EXPECT_EQ(local_light_face_stamp(spot, faces, casters, 1), 0u);
    const uint64_t matrix_only = fnv1a(kFnvOffset, faces[0].data(), 64);
    EXPECT_EQ(local_light_face_stamp(spot, faces, std::span(casters).subspan(1), 0), matrix_only);
    const uint64_t with = local_light_face_stamp(spot, faces, casters, 0);
    EXPECT_NE(with, matrix_only);
    casters[0].cache_key = 13;
    EXPECT_NE(local_light_face_stamp(spot, faces, casters, 0), with);
}

}  // namespace
}  // namespace alder
