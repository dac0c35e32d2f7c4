// Virtual-geometry page streaming: feedback readings into wanted requests and retains, the pump
// serving them from memory or through the page worker, and the page worker itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/log.hpp"
#include "engine/virtual_geometry/cook.hpp"
#include "engine/virtual_geometry/registration.hpp"
#include "engine/virtual_geometry/selector.hpp"
#include "engine/virtual_geometry/streaming.hpp"
#include "shader_support.hpp"
#include "vg_fixture.hpp"

namespace alder {
namespace {

using namespace vg_test;
using K = VirtualGeometryPoolError::Kind;

VirtualGeometryStreaming streaming(VirtualStreamingConfig c = {.staged_byte_limit = 1 << 20,
                                                               .feedback_capacity = 8,
                                                               .request_capacity = 8,
                                                               .wanted_limit = 64,
                                                               .job_limit = 8,
                                                               .start_worker = false}) {
    auto s = vg_streaming_create(gpu::Device{}, c);
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
}

VirtualFeedbackReading reading(uint64_t serial, std::vector<VirtualPageRequest> requests,
                               std::vector<VirtualClusterRetain> retains = {}, uint32_t asked = 0, uint32_t word9 = 0) {
    VirtualFeedbackReading r;
    r.serial = serial;
    r.header[1] = asked ? asked : uint32_t(requests.size());
    r.header[9] = word9;
    r.header[14] = uint32_t(retains.size());
    r.requests = std::move(requests);
    r.retains = std::move(retains);
    return r;
}

VirtualRequestKey key(uint32_t mesh, uint32_t cluster) { return {mesh, cluster}; }

std::vector<VirtualRequestKey> wanted_keys(const VirtualGeometryStreaming& s) {
    std::vector<VirtualRequestKey> k;
    for (const auto& [key, w] : s.wanted) k.push_back(key);
    return k;
}

// The fixture's pages as one blob, so the pump serves them without the worker.
void hold_in_memory(VirtualArchive& a) {
    auto blob = std::make_shared<std::vector<uint8_t>>();
    for (uint32_t p = 0; p < a.pages.size(); ++p) {
        a.pages[p].offset = blob->size();
        const auto b = page_content(p, a.pages[p].size);
        blob->insert(blob->end(), b.begin(), b.end());
    }
    a.page_data = VirtualPageBlob(std::move(blob));
}

// Pumps until `done` or a bounded number of frames (the worker answers on its own thread).
template <class F>
bool pump_until(VirtualGeometryStreaming& s, PoolFixture& f, F done) {
    for (int i = 0; i < 2000; ++i) {
        vg_streaming_pump(s, f.pool, f.writer);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void new_frame(VirtualGeometryPool& pool) {
    ++pool.frame_number;
    pool.pages_this_frame = pool.evictions_this_frame = 0;
    pool.bytes_this_frame = 0;
}

TEST(VgStreaming, ReadingsMergeKeepTheNewestAndCancelOnlyWhenComplete) {
    auto s = streaming();
    const uint32_t m = 7;
    // Same key at levels 3 and 5: level 5 wins; equal levels keep the lower page. Mesh ID 0 is ignored.
    vg_feedback_apply(s, {reading(1, {{m, 9, 3, 2}, {m, 4, 5, 2}, {m, 6, 5, 2}, {0, 1, 9, 9}, {m, 8, 2, 5}, {m, 3, 2, 5}},
                                  {{m, 2, 1}, {m, 2, 4}, {0, 3, 9}})});
    ASSERT_EQ(wanted_keys(s), (std::vector<VirtualRequestKey>{{m, 2}, {m, 5}}));
    EXPECT_EQ(s.wanted.at(key(m, 2)).level, 5u);
    EXPECT_EQ(s.wanted.at(key(m, 2)).page, 4u);
    EXPECT_EQ(s.wanted.at(key(m, 5)).page, 3u);
    EXPECT_EQ(s.retains, (std::map<VirtualRequestKey, uint32_t>{{{m, 2}, 4}}));
    EXPECT_EQ(s.stats.requests_added, 2u);

    // Two readings in one frame: only the newer (serial 3) counts, the other is stale. It lost
    // records (asked 20), so nothing is cancelled though cluster 5 is absent.
    vg_feedback_apply(s, {reading(3, {{m, 1, 1, 4}}, {}, 20), reading(2, {{m, 1, 1, 6}})});
    EXPECT_EQ(s.stats.stale_readbacks, 1u);
    EXPECT_EQ(wanted_keys(s), (std::vector<VirtualRequestKey>{{m, 2}, {m, 4}, {m, 5}}));
    EXPECT_EQ(s.stats.requests_lost, 19u);
    EXPECT_TRUE(s.retains.empty());  // replaced by the newest reading
    EXPECT_EQ(s.last_processed_serial, 3u);

    // Not newer than the last processed: dropped.
    vg_feedback_apply(s, {reading(3, {{m, 1, 1, 6}})});
    EXPECT_EQ(s.stats.stale_readbacks, 2u);
    EXPECT_FALSE(s.wanted.contains({m, 6}));

    // Header word 9 also prevents cancellation.
    vg_feedback_apply(s, {reading(4, {{m, 1, 1, 4}}, {}, 0, 1)});
    EXPECT_EQ(s.wanted.size(), 3u);
    EXPECT_EQ(s.stats.requests_cancelled, 0u);

    // A complete reading cancels every request it no longer mentions.
    vg_feedback_apply(s, {reading(5, {{m, 1, 1, 4}})});
    EXPECT_EQ(wanted_keys(s), (std::vector<VirtualRequestKey>{{m, 4}}));
    EXPECT_EQ(s.stats.requests_cancelled, 2u);
    EXPECT_EQ(s.wanted.at(key(m, 4)).serial, 5u);
    EXPECT_EQ(s.report.wanted, 1u);
}

TEST(VgStreaming, TheWantedLimitKeepsTheNewestThenTheHighestLevels) {
    struct Case {
        std::vector<std::pair<uint64_t, uint32_t>> serial_level;  // cluster = position
        uint32_t dropped;
    };
    for (const Case& c : {Case{{{4, 1}, {6, 1}, {6, 1}}, 0}, Case{{{6, 1}, {6, 2}, {6, 3}}, 0},
                          Case{{{6, 3}, {6, 3}, {6, 3}}, 2}}) {
        auto s = streaming();
        for (uint32_t i = 0; i < 3; ++i)
            s.wanted[key(1, i)] = {1, 0, c.serial_level[i].second, i, c.serial_level[i].first};
        s.wanted_limit = 2;
        vg_feedback_apply(s, {reading(7, {}, {}, 0, 1)});
        ASSERT_EQ(s.wanted.size(), 2u);
        EXPECT_FALSE(s.wanted.contains({1, c.dropped})) << "dropped " << c.dropped;
        EXPECT_EQ(s.stats.requests_dropped_by_limit, 1u);
    }
    auto s = streaming();
    s.wanted_limit = 0;
    vg_feedback_apply(s, {reading(1, {{1, 0, 1, 0}})});
    EXPECT_TRUE(s.wanted.empty());
}

TEST(VgStreaming, AMappedReadbackIsReadWithinItsCapacities) {
    auto s = streaming({.feedback_capacity = 4, .request_capacity = 3, .start_worker = false});
    std::vector<uint8_t> b(vg_feedback_readback_bytes(4));
    auto put = [&](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
    put(4, 10);   // word 1: more requests than fit
    put(56, 2);   // word 14
    put(36, 5);   // word 9
    for (uint32_t i = 0; i < 4; ++i) put(64 + 16 * i, 100 + i), put(64 + 16 * i + 12, i);
    for (uint32_t i = 0; i < 2; ++i) put(128 + 12 * i, 200 + i), put(128 + 12 * i + 8, 3);
    VirtualFeedbackReading r = vg_feedback_read(s, b, 9);
    EXPECT_EQ(r.serial, 9u);
    EXPECT_EQ(r.header[9], 5u);
    ASSERT_EQ(r.requests.size(), 3u);  // the request capacity
    EXPECT_EQ(r.requests[2].mesh_id, 102u);
    EXPECT_EQ(r.requests[2].cluster, 2u);
    ASSERT_EQ(r.retains.size(), 2u);
    EXPECT_EQ(r.retains[1].mesh_id, 201u);
    EXPECT_EQ(r.retains[1].level, 3u);
    // A mapping that ends inside the retain list yields only whole retain records.
    b.resize(64 + 64 + 12 + 5);
    EXPECT_EQ(vg_feedback_read(s, b, 9).retains.size(), 1u);

    auto bad = vg_streaming_create(gpu::Device{}, {.feedback_capacity = 0, .start_worker = false});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid virtual-geometry streaming config");
}

TEST(VgStreaming, InMemoryPagesAreServedAtOnceWithinTheFrameBudgets) {
    PoolFixture f;
    hold_in_memory(*f.a);
    auto s = streaming();
    vg_feedback_apply(s, {reading(1, {{f.id, 1, 4, 3}, {f.id, 3, 2, 5}})});
    f.pool.frame_page_budget = 2;
    vg_streaming_pump(s, f.pool, f.writer);
    // Level 4 goes first and takes both pages of its group; the other exceeds the page budget.
    EXPECT_EQ(s.stats.requests_completed, 1u);
    EXPECT_EQ(s.stats.deferred_by_budget, 1u);
    EXPECT_EQ(wanted_keys(s), (std::vector<VirtualRequestKey>{{f.id, 5}}));
    EXPECT_EQ(s.stats.pages_streamed, 2u);
    EXPECT_EQ(s.stats.bytes_streamed, 20u);
    const PhysicalPageSlot& slot = f.pool.slots[f.pool.meshes[0].pages[2].slot];
    EXPECT_EQ(slot.claim_level, 4u);
    EXPECT_EQ(slot.claim_order, 3u);
    EXPECT_EQ(slot.protect_until, f.pool.frame_number + 16);

    new_frame(f.pool);
    vg_streaming_pump(s, f.pool, f.writer);
    EXPECT_TRUE(s.wanted.empty());
    EXPECT_TRUE(f.pool.meshes[0].pages[3].resident);
    EXPECT_EQ(s.stats.jobs_sent, 0u);

    // A request for a stale mesh or a page past the mesh is finished without an upload.
    vg_feedback_apply(s, {reading(2, {{f.id + (1u << 20), 0, 1, 0}, {f.id, 4, 1, 0}})});
    const size_t writes = f.writer.pool.size();
    vg_streaming_pump(s, f.pool, f.writer);
    EXPECT_TRUE(s.wanted.empty());
    EXPECT_EQ(s.stats.requests_finished, 2u);
    EXPECT_EQ(f.writer.pool.size(), writes);

    // Retains are applied every frame from the last reading.
    vg_feedback_apply(s, {reading(3, {}, {{f.id, 5, 6}})});
    for (int i = 0; i < 2; ++i) new_frame(f.pool), vg_streaming_pump(s, f.pool, f.writer);
    EXPECT_EQ(s.stats.retains_applied, 2u);
    EXPECT_EQ(s.stats.pages_retained, 6u);  // resident pages 3, 1 and 2 of the ancestry, twice
}

// Archive fixture whose page bytes (one buffer per page) may differ from their records.
struct WorkerFixture : PoolFixture {
    VirtualGeometryStreaming s = streaming();
    explicit WorkerFixture(VirtualPageFetch fetch = virtual_fetch_pages) {
        auto w = VirtualPageWorker::start(std::move(fetch));
        EXPECT_TRUE(w);
        s.worker = std::move(*w);
    }
    void want(uint64_t serial, uint32_t cluster, uint32_t level = 1) {
        vg_feedback_apply(s, {reading(serial, {{id, 0, level, cluster}}, {}, 0, 1)});
    }
};

TEST(VgStreaming, WorkerPagesAreStagedAndWaitOutTheEvictionBudgetWithoutANewJob) {
    WorkerFixture f;
    for (uint32_t c : {5u, 0u, 3u}) ASSERT_TRUE(f.upload(c));  // pages 3, 0, 1 and 2: the pool is full
    // A second mesh wants its group of two pages, which needs two victims, while the budget is 0.
    auto other = vg_add_mesh(f.pool, f.a);
    ASSERT_TRUE(other);
    f.pool.frame_eviction_budget = 0;
    vg_feedback_apply(f.s, {reading(1, {{*other, 1, 2, 3}}, {}, 0, 1)});
    ASSERT_TRUE(pump_until(f.s, f, [&] { return f.s.staged.size() == 1; }));
    EXPECT_EQ(f.s.stats.jobs_sent, 1u);
    EXPECT_EQ(f.s.staged_bytes, 20u);
    EXPECT_EQ(f.s.stats.peak_staged_bytes, 20u);
    vg_streaming_pump(f.s, f.pool, f.writer);
    EXPECT_GE(f.s.stats.deferred_by_budget, 1u);
    EXPECT_EQ(f.s.staged.size(), 1u);

    f.pool.frame_eviction_budget = 2;
    new_frame(f.pool);
    vg_streaming_pump(f.s, f.pool, f.writer);
    EXPECT_TRUE(f.s.wanted.empty());
    EXPECT_TRUE(f.s.staged.empty());
    EXPECT_EQ(f.s.staged_bytes, 0u);
    EXPECT_EQ(f.s.stats.jobs_sent, 1u);
    EXPECT_EQ(f.s.stats.requests_completed, 1u);
    EXPECT_EQ(f.pool.evictions_this_frame, 2u);
    EXPECT_TRUE(f.pool.meshes[1].pages[2].resident);
}

TEST(VgStreaming, WorkerPagesOfTheWrongLengthOrDigestInstallNothing) {
    struct Case {
        const char* name;
        void (*spoil)(std::vector<uint8_t>&);
    };
    for (const Case& c : {Case{"one byte short", [](std::vector<uint8_t>& b) { b.pop_back(); }},
                          Case{"one byte long", [](std::vector<uint8_t>& b) { b.push_back(0); }},
                          Case{"one bit flipped", [](std::vector<uint8_t>& b) { b[3] ^= 1; }}}) {
        WorkerFixture f;
        std::get<VirtualPageBuffers>(f.a->page_data)[2] = page_content(2, 12);
        c.spoil(std::get<VirtualPageBuffers>(f.a->page_data)[2]);
        f.want(1, 3);
        ASSERT_TRUE(pump_until(f.s, f, [&] { return f.s.wanted.empty(); })) << c.name;
        EXPECT_EQ(f.s.stats.requests_finished, 1u) << c.name;
        EXPECT_EQ(f.s.stats.requests_completed, 0u) << c.name;
        EXPECT_EQ(f.s.staged_bytes, 0u) << c.name;
        EXPECT_TRUE(f.writer.pool.empty()) << c.name;
        EXPECT_FALSE(f.pool.meshes[0].pages[1].resident) << c.name;
        EXPECT_EQ(f.pool.pages_this_frame, 0u) << c.name;
    }
}

TEST(VgStreaming, LateAndFailedResultsReleaseTheirBytes) {
    // A result for a request cancelled meanwhile is discarded.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    WorkerFixture f([open](const VirtualArchive& a, const std::vector<uint32_t>& pages) {
        open.wait();
        return virtual_fetch_pages(a, pages);
    });
    f.want(1, 3);
    vg_streaming_pump(f.s, f.pool, f.writer);
    EXPECT_EQ(f.s.jobs_in_flight.size(), 1u);
    EXPECT_EQ(f.s.staged_bytes, 20u);
    vg_feedback_apply(f.s, {reading(2, {})});  // complete and empty: cancels it
    EXPECT_TRUE(f.s.wanted.empty());
    gate.set_value();
    ASSERT_TRUE(pump_until(f.s, f, [&] { return f.s.stats.results_received == 1; }));
    EXPECT_EQ(f.s.staged_bytes, 0u);
    EXPECT_TRUE(f.s.staged.empty());
    EXPECT_TRUE(f.writer.pool.empty());

    // A failed read is logged with the mesh, the group and the archive error, and finishes the request.
    WorkerFixture g([](const VirtualArchive&, const std::vector<uint32_t>&) -> std::variant<VirtualPageMap, VirtualArchiveError> {
        return VirtualArchiveError{VirtualArchiveError::Kind::Invalid, "disk on fire"};
    });
    std::vector<std::string> logged;
    LogSink previous = log_set_sink([&](LogLevel level, std::string_view target, std::string_view text) {
        if (level == LogLevel::Error && target == "alder_shared::virtual_geometry::streaming") logged.emplace_back(text);
    });
    g.want(1, 5);
    const bool done = pump_until(g.s, g, [&] { return g.s.wanted.empty(); });
    log_set_sink(std::move(previous));
    ASSERT_TRUE(done);
    EXPECT_EQ(logged, (std::vector<std::string>{"alder: virtual-geometry page I/O failed for mesh " + std::to_string(g.id) +
                                                " group 5: invalid virtual-geometry archive: disk on fire"}));
    EXPECT_EQ(g.s.stats.io_failures, 1u);
    EXPECT_EQ(g.s.staged_bytes, 0u);
}

TEST(VgStreaming, AStoppedWorkerIsJoinedMidJobAndDropsItsResult) {
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::promise<void> started;
    WorkerFixture f([open, &started](const VirtualArchive& a, const std::vector<uint32_t>& pages) {
        started.set_value();
        open.wait();
        return virtual_fetch_pages(a, pages);
    });
    f.want(1, 3);
    vg_streaming_pump(f.s, f.pool, f.writer);
    started.get_future().wait();  // the worker is inside the job
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.set_value();
    });
    f.s.worker->stop();  // returns once the job has ended
    releaser.join();
    EXPECT_FALSE(f.s.worker->try_receive());
    EXPECT_FALSE(f.s.worker->send({}));

    // The pump sees nothing come back; a new request cannot be sent and is finished as an I/O failure.
    vg_streaming_pump(f.s, f.pool, f.writer);
    EXPECT_EQ(f.s.stats.results_received, 0u);
    f.want(2, 5);
    vg_streaming_pump(f.s, f.pool, f.writer);
    EXPECT_EQ(f.s.stats.io_failures, 1u);
    EXPECT_FALSE(f.s.wanted.contains({f.id, 5}));
    EXPECT_TRUE(f.writer.pool.empty());
    vg_streaming_stop_worker(f.s);
    EXPECT_EQ(f.s.worker, nullptr);
}

TEST(VgStreaming, FileArchivesAreReadPageByPageAndAShrunkFileIsRefused) {
    const VirtualSourceMesh sphere = virtual_icosphere(3);
    auto cooked = virtual_cook_mesh({.positions = sphere.positions, .normals = sphere.normals, .indices = sphere.indices});
    ASSERT_TRUE(cooked) << cooked.error().message();
    const std::vector<uint8_t> bytes = virtual_archive_bytes(*cooked);
    char path[] = "/tmp/alder_vg_stream_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    auto opened = virtual_open_archive_file(path);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(std::holds_alternative<VirtualPageFileRef>(opened->archive.page_data));
    const VirtualArchive& a = opened->archive;
    ASSERT_EQ(a.pages.size(), cooked->archive.pages.size());
    std::vector<uint32_t> all(a.pages.size());
    for (uint32_t p = 0; p < all.size(); ++p) all[p] = p;
    auto got = virtual_fetch_pages(a, all);
    ASSERT_TRUE(std::holds_alternative<VirtualPageMap>(got));
    for (uint32_t p : all) {
        const auto want = cooked->archive.page_bytes(p);
        ASSERT_TRUE(want);
        EXPECT_EQ(std::get<VirtualPageMap>(got)[p], std::vector<uint8_t>(want->begin(), want->end())) << p;
    }
    auto whole = virtual_read_archive_file(path);
    ASSERT_TRUE(whole) << whole.error().message();
    ASSERT_TRUE(std::holds_alternative<VirtualPageBlob>(whole->archive.page_data));
    EXPECT_EQ(std::get<VirtualPageMap>(virtual_fetch_pages(whole->archive, all)), std::get<VirtualPageMap>(got));
    // A page past the table is an archive error; a file cut short gives the bytes it still has.
    EXPECT_TRUE(std::holds_alternative<VirtualArchiveError>(virtual_fetch_pages(a, {uint32_t(all.size())})));
    ASSERT_EQ(::ftruncate(fd, off_t(bytes.size() - 1)), 0);
    auto cut = virtual_fetch_pages(a, {all.back()});
    ASSERT_TRUE(std::holds_alternative<VirtualPageMap>(cut));
    EXPECT_EQ(std::get<VirtualPageMap>(cut)[all.back()].size(), a.pages.back().size - 1);
    // Opened again, the cut file's tables no longer fit it.
    auto reopened = virtual_open_archive_file(path);
    EXPECT_FALSE(reopened);
    ::close(fd);
    ::unlink(path);
    EXPECT_FALSE(virtual_open_archive_file(path));
    EXPECT_FALSE(virtual_read_archive_file(path));
}

// The sphere tools/vg_cook wrote into the build tree: its leaves hold the whole mesh, its clusters
// keep their limits, and it registers in the default pool with its roots pinned and room to stream.
TEST(VgStreaming, TheBuildTreesCookedSphereOpensFromItsFileAndRegisters) {
    auto file = virtual_open_archive_file(ALDER_VG_SPHERE_ARCHIVE);
    ASSERT_TRUE(file) << file.error().message();
    const VirtualCookedMesh& m = *file;
    uint64_t leaf_triangles = 0;
    for (uint32_t i = 0; i < m.archive.clusters.size(); ++i) {
        const GpuVirtualClusterEntry& e = m.entries[i];
        EXPECT_LE(e.page_lod_counts[3], kVirtualClusterMaxTriangles);
        EXPECT_LE(e.page_lod_counts[2], kVirtualClusterMaxVertices);
        if (m.archive.clusters[i].child_count == 0) leaf_triangles += e.page_lod_counts[3];
    }
    EXPECT_EQ(leaf_triangles, 1310720u);
    ASSERT_EQ(m.archive.roots.size(), 1u);
    auto pool = vg_pool_create({});
    ASSERT_TRUE(pool);
    RecordingWriter pages;
    struct : VirtualClusterWriter {
        uint64_t bytes = 0;
        void write_clusters(uint64_t, std::span<const uint8_t> b) override { bytes += b.size(); }
    } clusters;
    auto id = vg_register_archive(*pool, pages, clusters, m);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(clusters.bytes, m.entries.size() * sizeof(GpuVirtualClusterEntry));
    EXPECT_GT(pages.pool.size(), 0u);
    EXPECT_LT(pages.pool.size(), pool->slots.size());  // the pinned roots leave room to stream
    EXPECT_GT(m.archive.pages.size(), pool->slots.size());  // the archive does not fit the pool
}

// "" when every leaf is covered exactly once: along each leaf's chain of cluster sets (its group,
// then each set's parent set up to the roots) exactly one set is drawn, and drawn whole.
std::string cut_hole(const VirtualArchive& a, const std::vector<uint32_t>& drawn) {
    std::vector<uint8_t> on(a.clusters.size(), 0);
    for (uint32_t c : drawn) {
        if (c >= on.size() || on[c]) return "cluster " + std::to_string(c) + " is out of range or drawn twice";
        on[c] = 1;
    }
    for (uint32_t l = 0; l < a.clusters.size(); ++l) {
        if (a.clusters[l].child_count != 0) continue;
        const VirtualClusterRecord& leaf = a.clusters[l];
        uint32_t first = l, count = 1;
        if (leaf.parent_first != kVirtualNoParent)
            first = a.clusters[leaf.parent_first].child_first, count = a.clusters[leaf.parent_first].child_count;
        uint32_t whole = 0;
        for (;;) {
            uint32_t n = 0;
            for (uint32_t c = first; c < first + count; ++c) n += on[c];
            if (n != 0 && n != count) return "set " + std::to_string(first) + "+" + std::to_string(count) + " is drawn in part";
            whole += n == count;
            const VirtualClusterRecord& r = a.clusters[first];
            if (r.parent_first == kVirtualNoParent) break;
            first = r.parent_first, count = r.parent_count;
        }
        if (whole != 1) return "leaf " + std::to_string(l) + " is covered " + std::to_string(whole) + " times";
    }
    return "";
}

class VgStreamingGpu : public shader_test::ShaderGpuTest {};

// An 8-slot pool streams a file-backed 20,480-triangle sphere through the page worker while the
// camera zooms in; every frame's GPU selection is an exact cut of resident clusters.
TEST_F(VgStreamingGpu, AnEightSlotPoolZoomingFiftyFramesLeavesNoHole) {
    const gpu::Device& d = device();
    const gpu::Queue& q = shader_test::gpu_context().queue;
    // Cooked down to a few roots, so that their pinned pages leave room to stream in eight slots.
    const VirtualSourceMesh sphere = virtual_icosphere(5);
    auto cooked = virtual_cook_mesh(
        {.positions = sphere.positions, .normals = sphere.normals, .indices = sphere.indices, .max_roots = 8});
    ASSERT_TRUE(cooked);
    ASSERT_EQ(sphere.indices.size() / 3, 20480u);
    const std::vector<uint8_t> bytes = virtual_archive_bytes(*cooked);
    char path[] = "/tmp/alder_vg_zoom_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fd);
    auto file = virtual_open_archive_file(path);
    ::unlink(path);  // the archive keeps its descriptor
    ASSERT_TRUE(file) << file.error().message();
    const VirtualArchive& a = file->archive;
    ASSERT_GT(a.pages.size(), 8u);  // the pool is smaller than the archive

    auto pool = vg_pool_create_gpu(d, {.slot_count = 8, .page_table_capacity = 256, .cluster_capacity = 1024});
    ASSERT_TRUE(pool) << pool.error().message();
    auto page_writer = virtual_pool_gpu_writer(q, pool->gpu_page_table, pool->page_pool);
    auto cluster_writer = virtual_cluster_gpu_writer(q, pool->cluster_buffer);
    auto id = vg_register_archive(*pool, *page_writer, *cluster_writer, *file);
    ASSERT_TRUE(id) << id.error().message();
    VirtualModelRegistrations models;
    ASSERT_EQ(vg_register_model(models, *pool, *cluster_writer, 1, *id, 7), std::nullopt);
    uint32_t pinned = 0;
    for (const PhysicalPageSlot& s : pool->slots) pinned += s.pinned;
    ASSERT_LE(pinned, 6u) << "the roots leave too little room to stream";

    const uint32_t capacity = 512;
    auto sel = vg_selector_create(d, *pool, pool->cluster_buffer, pool->gpu_page_table,
                                  {.instance_capacity = 4, .drawn_capacity = 4096, .feedback_capacity = capacity,
                                   .follow_up_size = 4096});
    ASSERT_TRUE(sel) << sel.error().message();
    auto s = vg_streaming_create(d, {.feedback_capacity = capacity, .request_capacity = capacity});
    ASSERT_TRUE(s) << s.error().message();

    GpuVirtualInstance in{};
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::memcpy(in.model, identity, 64);
    std::memcpy(in.previous_model, identity, 64);
    std::memcpy(in.normal_rows, vg_instance_normal_data(identity)->rows.data(), sizeof(in.normal_rows));
    in.instance_info[0] = *id;
    in.instance_info[2] = kVirtualInstanceUniformScale;
    in.instance_info[3] = kVirtualNoSourceFilter;
    for (float& t : in.model_tint) t = 1;

    const uint32_t root_level = file->entries[a.roots.begin()->second.first].page_lod_counts[1];
    uint32_t finest = root_level;
    uint64_t streamed_draws = 0;  // clusters drawn from pages that are not pinned
    for (int frame = 0; frame < 50; ++frame) {
        const float z = 8.0f * std::pow(1.03f / 8.0f, float(frame) / 49.0f);
        vg_feedback_readback_process(*s, d);
        pool->frame_number = uint64_t(frame) + 1;
        pool->pages_this_frame = pool->evictions_this_frame = 0;
        pool->bytes_this_frame = 0;
        vg_streaming_pump(*s, *pool, *page_writer);
        EXPECT_LE(pool->pages_this_frame, pool->frame_page_budget);
        EXPECT_LE(pool->bytes_this_frame, pool->frame_byte_budget);
        EXPECT_LE(pool->evictions_this_frame, pool->frame_eviction_budget);

        // Culling off: the planes pass everything, so the whole sphere must be covered.
        std::array<std::array<float, 4>, 6> planes{};
        for (auto& p : planes) p = {0, 0, 0, 1};
        const std::array<float, 16> vp = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, -1, 0, 0, z - 0.02f, z};
        const VirtualCameraBlock cam = vg_camera_block(vp, planes, {0, 0, z}, 1.0f, 256, 1.0f);
        std::vector<GpuVirtualInstance> instances = {in};
        gpu::CommandEncoder enc = d.create_command_encoder();
        auto out = vg_hierarchy_selection_pass(*sel, q, enc, *pool, instances, cam, std::nullopt, nullptr);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_TRUE(vg_feedback_copy(*s, enc, *sel));
        q.submit(enc.finish());
        vg_feedback_map_start(*s);

        const std::vector<uint8_t> header = shader_test::read_buffer(sel->feedback_header);
        uint32_t words[28];
        std::memcpy(words, header.data(), sizeof(words));
        ASSERT_EQ(words[9], 0u) << "frame " << frame << ": selection lists overflowed";
        const std::vector<uint8_t> raw = shader_test::read_buffer(sel->drawn);
        std::vector<GpuSelectedVirtualCluster> drawn(words[kVirtualDrawnCountWord]);
        std::memcpy(drawn.data(), raw.data(), drawn.size() * sizeof(GpuSelectedVirtualCluster));
        std::vector<uint32_t> clusters;
        for (const GpuSelectedVirtualCluster& c : drawn) {
            const uint32_t local = c.cluster_table_index - pool->bindings[0].cluster_base;
            clusters.push_back(local);
            const VirtualPageResidency& r = pool->meshes[0].pages.at(a.clusters.at(local).page);
            ASSERT_TRUE(r.resident) << "frame " << frame << ": cluster " << local << " drawn from a missing page";
            EXPECT_EQ(c.physical_page_base, r.slot * pool->page_stride) << "frame " << frame;
            finest = std::min(finest, c.lod_level);
            streamed_draws += !r.pinned;
        }
        std::sort(clusters.begin(), clusters.end());
        ASSERT_EQ(cut_hole(a, clusters), "") << "frame " << frame << " at z = " << z;
    }
    // The pool was too small to keep everything: pages streamed in and were drawn, older ones were
    // evicted, and finer levels than the roots came into view.
    EXPECT_GT(s->stats.requests_completed, 0u);
    EXPECT_GT(s->stats.jobs_sent, 0u);
    EXPECT_GT(pool->evictions, 0u);
    EXPECT_LT(finest, root_level);
    EXPECT_GT(streamed_draws, 0u);
    EXPECT_EQ(s->stats.io_failures, 0u);
    vg_streaming_stop_worker(*s);
}

TEST_F(VgStreamingGpu, ReadbackSlotsCycleSkipWhenBothAreBusyAndKeepTheNewest) {
    const gpu::Device& d = device();
    const gpu::Queue& q = shader_test::gpu_context().queue;
    const uint32_t c = 4;
    VirtualGeometrySelector sel;
    sel.feedback_capacity = c;
    auto storage = [&](uint64_t size) {
        return d.create_buffer({.label = "vg test feedback", .size = size,
                                .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst | gpu::BufferUsage::CopySrc});
    };
    sel.feedback_header = storage(kVirtualFeedbackHeaderBytes);
    sel.request_list = storage(16 * c);
    sel.retain_list = storage(12 * c);
    // Frame k's feedback: one request for cluster k, one retain of cluster 10 + k.
    auto feedback = [&](uint32_t k) {
        std::vector<uint32_t> header(kVirtualFeedbackHeaderBytes / 4, 0);
        header[1] = 1, header[14] = 1, header[9] = 1, header[4] = 100 + k;
        q.write_buffer(sel.feedback_header, 0, header.data(), header.size() * 4);
        const VirtualPageRequest r{3, 0, 2, k};
        q.write_buffer(sel.request_list, 0, &r, sizeof(r));
        const VirtualClusterRetain t{3, 10 + k, 1};
        q.write_buffer(sel.retain_list, 0, &t, sizeof(t));
    };
    auto s = vg_streaming_create(d, {.feedback_capacity = c, .request_capacity = c, .start_worker = false});
    ASSERT_TRUE(s) << s.error().message();
    for (uint32_t k = 1; k <= 3; ++k) {
        feedback(k);
        gpu::CommandEncoder enc = d.create_command_encoder();
        const bool copied = vg_feedback_copy(*s, enc, sel);
        EXPECT_EQ(copied, k <= 2) << k;  // the third finds both slots busy
        if (copied) {
            EXPECT_FALSE(vg_feedback_copy(*s, enc, sel));  // a copy is pending
        }
        q.submit(enc.finish());
        vg_feedback_map_start(*s);
    }
    EXPECT_EQ(s->stats.copies_recorded, 2u);
    EXPECT_EQ(s->stats.skipped_copies, 1u);
    EXPECT_EQ(s->report.busy_slots, 2u);
    d.poll(gpu::PollType::Wait);
    vg_feedback_readback_process(*s, d);
    // Both mapped in one frame: the newer (frame 2) is parsed, the older counted stale.
    EXPECT_EQ(s->stats.stale_readbacks, 1u);
    EXPECT_EQ(s->last_processed_serial, 2u);
    EXPECT_EQ(wanted_keys(*s), (std::vector<VirtualRequestKey>{{3, 2}}));
    EXPECT_EQ(s->retains, (std::map<VirtualRequestKey, uint32_t>{{{3, 12}, 1}}));
    EXPECT_EQ(s->report.header[4], 102u);
    EXPECT_EQ(s->report.busy_slots, 0u);
    // The slots are free again.
    gpu::CommandEncoder enc = d.create_command_encoder();
    EXPECT_TRUE(vg_feedback_copy(*s, enc, sel));
    q.submit(enc.finish());

    const uint64_t limit = d.limits().max_buffer_size;
    const uint32_t huge = uint32_t(std::min<uint64_t>((limit - 64) / 28 + 1, 0xFFFFFFFFu));
    auto big = vg_streaming_create(d, {.feedback_capacity = huge, .request_capacity = 1, .start_worker = false});
    if (vg_feedback_readback_bytes(huge) > limit) {
        ASSERT_FALSE(big);
        EXPECT_EQ(big.error().message(), "virtual-geometry feedback needs " + std::to_string(vg_feedback_readback_bytes(huge)) +
                                             " bytes per readback but the device limit is " + std::to_string(limit));
    }
}

}  // namespace
}  // namespace alder
