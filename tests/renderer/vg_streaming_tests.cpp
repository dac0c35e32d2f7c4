// Virtual-geometry page streaming: feedback readings into wanted requests and retains, the pump
// serving them from memory or through the page worker, and the page worker itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/log.hpp"
#include "engine/virtual_geometry/cook.hpp"
#include "engine/virtual_geometry/streaming.hpp"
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
}

}  // namespace
}  // namespace alder
