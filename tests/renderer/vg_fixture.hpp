// Virtual-geometry test fixtures: a writer that records the pool's GPU writes and a small archive
// with two root clusters, three children and two grandchildren, registered in a four-slot pool.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/virtual_geometry/pool.hpp"

namespace alder::vg_test {

// One recorded call. The bytes are copied out of the span, so a test can inspect them after the
// caller's buffer is gone.
struct Write {
    uint64_t offset;
    std::vector<uint8_t> bytes;
};

// Order is kept within each list, but the relative order of a table write and a pool write is not
// recorded.
class RecordingWriter final : public VirtualPoolWriter {
public:
    std::vector<Write> table, pool;
    void write_page_table(uint64_t offset, std::span<const uint8_t> b) override {
        table.push_back({offset, {b.begin(), b.end()}});
    }
    void write_page_pool(uint64_t offset, std::span<const uint8_t> b) override {
        pool.push_back({offset, {b.begin(), b.end()}});
    }
};

// Byte i of page p is p * 16 + i + 1 modulo 256, so page 2 starts at 33. With the default sizes no
// value occurs twice across the pages, and a wrong page or offset shows up in a comparison.
inline std::vector<uint8_t> page_content(uint32_t page, uint32_t size) {
    std::vector<uint8_t> b(size);
    for (uint32_t i = 0; i < size; ++i) b[i] = uint8_t(page * 16 + i + 1);
    return b;
}

// Roots 0 and 1 share children 2..4; cluster 2 has children 5 and 6.
// Groups: {0, 1} on page 0; {2, 3, 4} on pages 1, 2, 1; {5, 6} on page 3.
inline std::shared_ptr<VirtualArchive> archive(std::vector<uint32_t> sizes = {5, 8, 12, 3}) {
    auto a = std::make_shared<VirtualArchive>();
    const uint32_t none = kVirtualNoParent;
    a->clusters = {{0, 0, none, 0, 2, 3}, {0, 0, none, 0, 2, 3}, {0, 1, 0, 2, 5, 2}, {0, 2, 0, 2, 0, 0},
                   {0, 1, 0, 2, 0, 0},    {0, 3, 2, 1, 0, 0},    {0, 3, 2, 1, 0, 0}};
    VirtualPageBuffers buffers;
    // Pages are packed without gaps: the default sizes give offsets 0, 5, 13 and 25.
    uint64_t offset = 0;
    for (uint32_t p = 0; p < sizes.size(); ++p) {
        buffers.push_back(page_content(p, sizes[p]));
        a->pages.push_back({vg_sha256(buffers.back()), offset, sizes[p]});
        offset += sizes[p];
    }
    a->page_data = std::move(buffers);
    a->roots[0] = {0, 2};
    return a;
}

// Rebuilds each page from its number and recorded size, so the bytes agree with the digests
// archive() stored. Every number must index a.pages.
inline VirtualPageMap supply(const VirtualArchive& a, std::vector<uint32_t> pages) {
    VirtualPageMap m;
    for (uint32_t p : pages) m[p] = page_content(p, a.pages[p].size);
    return m;
}

struct PoolFixture {
    VirtualGeometryPool pool;
    RecordingWriter writer;
    std::shared_ptr<VirtualArchive> a;
    VirtualMeshId id = 0;

    explicit PoolFixture(VirtualPoolConfig c = {.slot_count = 4, .page_stride = 64, .frame_page_budget = 32,
                                                .frame_byte_budget = 1 << 20, .frame_eviction_budget = 32},
                         std::vector<uint32_t> sizes = {5, 8, 12, 3}) {
        auto p = vg_pool_create(c);
        EXPECT_TRUE(p);
        pool = std::move(*p);
        pool.frame_number = 1;
        a = archive(std::move(sizes));
        auto m = vg_add_mesh(pool, a);
        EXPECT_TRUE(m);
        id = *m;
    }
    // Supplies the pages of the cluster's whole group, not just its own: cluster 3 brings pages 1
    // and 2. The cluster must exist in the archive, because the lookup is dereferenced directly.
    VgExpected<VirtualGroupUpload> upload(uint32_t cluster, std::optional<VirtualClaim> claim = std::nullopt) {
        const VirtualClusterGroup g = *virtual_cluster_group(*a, cluster);
        return vg_upload_cluster_group(pool, writer, id, cluster, supply(*a, g.pages), claim);
    }
};

}  // namespace alder::vg_test
