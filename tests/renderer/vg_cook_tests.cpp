// Virtual geometry: the offline cook on an icosphere (clusters, groups, pages, the hierarchy's
// invariants) and the archive reader's refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/virtual_geometry/cook.hpp"
#include "platform/hash/sha256.hpp"

namespace alder {
namespace {

const VirtualCookedMesh& cooked_icosphere() {
    static const VirtualCookedMesh mesh = [] {
        const VirtualSourceMesh s = virtual_icosphere(5);
        VirtualCookInput in;
        in.positions = s.positions;
        in.normals = s.normals;
        in.indices = s.indices;
        auto r = virtual_cook_mesh(in);
        if (!r) ADD_FAILURE() << r.error().message();
        return r ? *r : VirtualCookedMesh{};
    }();
    return mesh;
}

float distance(const float* a, const float* b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

TEST(VgCook, IcosphereClustersFitTheirPagesAndDecodeToTheSphere) {
    const VirtualCookedMesh& m = cooked_icosphere();
    const VirtualArchive& a = m.archive;
    ASSERT_FALSE(a.clusters.empty());
    uint64_t leaf_triangles = 0;
    for (uint32_t i = 0; i < a.clusters.size(); ++i) {
        const GpuVirtualClusterEntry& e = m.entries[i];
        const uint32_t nv = e.page_lod_counts[2], nt = e.page_lod_counts[3];
        ASSERT_GE(nt, 1u);
        ASSERT_LE(nt, 128u);
        ASSERT_LE(nv, 255u);
        const auto page = a.page_bytes(a.clusters[i].page);
        ASSERT_TRUE(page);
        EXPECT_EQ(hash::sha256(*page), a.pages[a.clusters[i].page].sha256);
        ASSERT_LE(e.payload[0] + nv * e.payload[2], page->size()) << "cluster " << i;
        ASSERT_LE(e.payload[1] + nt * 3, page->size()) << "cluster " << i;
        for (uint32_t k = 0; k < nt * 3; ++k) ASSERT_LT((*page)[e.payload[1] + k], nv) << "cluster " << i;
        for (uint32_t v = 0; v < nv; ++v) {
            const VirtualVertex d = virtual_decode_vertex(*page, e.payload[0] + v * e.payload[2], 1, {}, {});
            const float o[3] = {0, 0, 0};
            ASSERT_NEAR(distance(d.position.data(), o), 1.f, 1e-5f);
            for (int k = 0; k < 3; ++k) {
                ASSERT_GE(d.position[k], e.aabb_min_error[k]);
                ASSERT_LE(d.position[k], e.aabb_max_radius[k]);
            }
            ASSERT_LE(distance(d.position.data(), e.sphere), e.sphere[3] * 1.0001f) << "cluster " << i;
        }
        if (a.clusters[i].child_count == 0) leaf_triangles += nt;
    }
    EXPECT_EQ(leaf_triangles, 20480u);
}

TEST(VgCook, IcosphereHierarchyNestsAndGroupsOwnOnePageEach) {
    const VirtualCookedMesh& m = cooked_icosphere();
    const VirtualArchive& a = m.archive;
    ASSERT_EQ(a.roots.size(), 1u);
    const VirtualRootRange roots = a.roots.begin()->second;
    EXPECT_EQ(roots.end, a.clusters.size());
    EXPECT_LE(roots.end - roots.first, 64u);
    EXPECT_GE(m.entries[roots.first].page_lod_counts[1], 2u);  // a real hierarchy, not one level
    std::vector<int> page_group(a.pages.size(), -1);
    for (uint32_t i = 0; i < a.clusters.size(); ++i) {
        const VirtualClusterRecord& c = a.clusters[i];
        EXPECT_EQ(c.parent_first == kVirtualNoParent, i >= roots.first) << "cluster " << i;
        const auto g = virtual_cluster_group(a, i);
        ASSERT_TRUE(g);
        ASSERT_EQ(g->pages.size(), 1u) << "cluster " << i;
        if (page_group[g->pages[0]] < 0) page_group[g->pages[0]] = int(g->first);
        EXPECT_EQ(page_group[g->pages[0]], int(g->first)) << "two groups share page " << g->pages[0];
        if (c.parent_first == kVirtualNoParent) continue;
        for (uint32_t p = c.parent_first; p < c.parent_first + c.parent_count; ++p) {
            const GpuVirtualClusterEntry &e = m.entries[i], &pe = m.entries[p];
            EXPECT_GE(pe.aabb_min_error[3], e.aabb_min_error[3]) << i << " -> " << p;
            EXPECT_EQ(pe.page_lod_counts[1], e.page_lod_counts[1] + 1);
            EXPECT_LE(distance(e.sphere, pe.sphere) + e.sphere[3], pe.sphere[3] * 1.0001f) << i << " -> " << p;
            EXPECT_EQ(a.clusters[p].child_first, g->first);
            EXPECT_EQ(a.clusters[p].child_count, g->count);
        }
        EXPECT_GT(m.entries[c.parent_first].aabb_min_error[3], 0.f);
    }
    for (int g : page_group) EXPECT_GE(g, 0);
}

TEST(VgCook, ArchiveRoundTripsThroughItsBytes) {
    const VirtualCookedMesh& m = cooked_icosphere();
    const std::vector<uint8_t> bytes = virtual_archive_bytes(m);
    auto r = virtual_read_archive(bytes);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->archive.clusters.size(), m.archive.clusters.size());
    EXPECT_EQ(std::memcmp(r->entries.data(), m.entries.data(), m.entries.size() * sizeof(GpuVirtualClusterEntry)), 0);
    for (size_t i = 0; i < m.archive.clusters.size(); ++i) {
        const auto &x = r->archive.clusters[i], &y = m.archive.clusters[i];
        EXPECT_TRUE(x.page == y.page && x.parent_first == y.parent_first && x.parent_count == y.parent_count &&
                    x.child_first == y.child_first && x.child_count == y.child_count && x.source_mesh == y.source_mesh);
    }
    ASSERT_EQ(r->archive.pages.size(), m.archive.pages.size());
    for (uint32_t p = 0; p < m.archive.pages.size(); ++p) {
        const auto x = r->archive.page_bytes(p), y = m.archive.page_bytes(p);
        ASSERT_TRUE(x && y);
        EXPECT_TRUE(std::equal(x->begin(), x->end(), y->begin(), y->end())) << "page " << p;
        EXPECT_EQ(r->archive.pages[p].sha256, m.archive.pages[p].sha256);
    }
    EXPECT_EQ(r->archive.roots.begin()->second.first, m.archive.roots.begin()->second.first);
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(v >> (8 * k));
}

TEST(VgCook, ReaderRefusesBadArchives) {
    const VirtualCookedMesh& m = cooked_icosphere();
    const std::vector<uint8_t> good = virtual_archive_bytes(m);
    const uint32_t clusters = uint32_t(m.archive.clusters.size());
    const uint32_t leaf = 0, parent = m.archive.clusters[0].parent_first;
    const size_t cl = 32, entry = 24;  // cluster i at cl + 152 i; its GPU entry 24 bytes in
    auto at = [&](uint32_t i, size_t field) { return cl + 152 * size_t(i) + field; };
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> mutate;
        const char* detail;
    };
    const Case cases[] = {
        {"empty", [](auto& b) { b.clear(); }, "truncated header"},
        {"one byte short", [](auto& b) { b.pop_back(); }, "outside the page data"},
        {"tables cut", [&](auto& b) { b.resize(cl + 152 * 3); }, "tables need"},
        {"magic", [](auto& b) { b[0] = 'X'; }, "bad magic"},
        {"version 2", [](auto& b) { put32(b, 4, 2); }, "unsupported version 2"},
        {"huge cluster count", [](auto& b) { put32(b, 8, 0xFFFFFFFFu); }, "tables need"},
        {"huge page count", [](auto& b) { put32(b, 12, 0x7FFFFFFFu); }, "tables need"},
        {"data offset past end", [](auto& b) { put32(b, 24, 0xFFFFFFF0u); }, "page data offset"},
        {"page offset past data",
         [&](auto& b) { put32(b, cl + 152 * size_t(clusters) + 32, 0xFFFFFF00u); }, "page 0 lies outside"},
        {"page outside the stride",
         [&](auto& b) { put32(b, cl + 152 * size_t(clusters) + 40, 70000); }, "page 0 lies outside"},
        {"page index out of range", [&](auto& b) { put32(b, at(leaf, 4), 1u << 20); }, "names a page out of range"},
        {"parent link out of range",
         [&](auto& b) { put32(b, at(leaf, 8), clusters); put32(b, at(leaf, entry + 112), clusters); }, "parents out of range"},
        {"child link out of range",
         [&](auto& b) { put32(b, at(parent, 16), clusters - 1); put32(b, at(parent, entry + 120), clusters - 1); },
         "children out of range"},
        {"link not answered", [&](auto& b) { put32(b, at(parent, 16), 40); put32(b, at(parent, entry + 120), 40); },
         "is not a child of its parent"},
        {"root with a parent count", [&](auto& b) { put32(b, at(clusters - 1, 12), 2); put32(b, at(clusters - 1, entry + 116), 2); },
         "has parents out of range"},
        {"cycle (parent at the child's level)", [&](auto& b) { put32(b, at(parent, entry + 84), 0); }, "(a cycle)"},
        {"relations differ from the record", [&](auto& b) { put32(b, at(leaf, entry + 124), 3); }, "relations that differ"},
        {"vertex payload outside its page", [&](auto& b) { put32(b, at(leaf, entry + 96), 65000); }, "payload outside its page"},
        {"corner payload outside its page", [&](auto& b) { put32(b, at(leaf, entry + 100), 0xFFFFFFF0u); },
         "payload outside its page"},
        {"too many triangles", [&](auto& b) { put32(b, at(leaf, entry + 92), 129); }, "129 triangles"},
        {"root with a parent", [&](auto& b) { put32(b, at(clusters - 1, 8), 0); }, "has a parent"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = good;
        c.mutate(b);
        auto r = virtual_read_archive(b);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, VirtualArchiveError::Kind::Invalid) << c.name;
        EXPECT_NE(r.error().message().find(c.detail), std::string::npos) << c.name << ": " << r.error().message();
        EXPECT_EQ(r.error().message().rfind("invalid virtual-geometry archive: ", 0), 0u) << c.name;
    }
}

TEST(VgCook, CookRefusesBadInput) {
    const float p[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const uint32_t bad_index[3] = {0, 1, 3}, partial[2] = {0, 1};
    VirtualCookInput in;
    in.positions = p;
    in.indices = bad_index;
    EXPECT_FALSE(virtual_cook_mesh(in));
    in.indices = partial;
    EXPECT_FALSE(virtual_cook_mesh(in));
    const uint32_t one[3] = {0, 1, 2};
    in.indices = one;
    auto r = virtual_cook_mesh(in);  // one triangle: one leaf that is its own root
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->archive.clusters.size(), 1u);
    EXPECT_EQ(r->archive.clusters[0].parent_first, kVirtualNoParent);
    EXPECT_TRUE(virtual_read_archive(virtual_archive_bytes(*r)));
}

}  // namespace
}  // namespace alder
