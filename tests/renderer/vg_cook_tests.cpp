// Virtual geometry: the offline cook on an icosphere (clusters, groups, pages, the hierarchy's
// invariants), the archive reader's refusals and the cut the selection rule draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/virtual_geometry/cook.hpp"
#include "engine/virtual_geometry/embedded_wgsl.hpp"
#include "engine/virtual_geometry/selection.hpp"
#include "engine/virtual_geometry/selection_pass.hpp"
#include "platform/hash/sha256.hpp"
#include "shader_support.hpp"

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


// The drawn set is an exact cut: along every leaf's chain of ancestor ranges exactly one range is
// drawn, and a range is drawn whole or not at all. Returns the first fault, or "".
std::string cut_fault(const VirtualArchive& a, const std::vector<uint32_t>& drawn_list) {
    std::vector<bool> drawn(a.clusters.size());
    for (uint32_t c : drawn_list) drawn[c] = true;
    auto range_drawn = [&](uint32_t first, uint32_t count) -> int {
        uint32_t n = 0;
        for (uint32_t i = first; i < first + count; ++i) n += drawn[i];
        return n == 0 ? 0 : n == count ? 1 : -1;
    };
    for (uint32_t leaf = 0; leaf < a.clusters.size(); ++leaf) {
        if (a.clusters[leaf].child_count != 0) continue;
        int on_chain = drawn[leaf];
        for (uint32_t c = leaf; a.clusters[c].parent_first != kVirtualNoParent;) {
            const VirtualClusterRecord& r = a.clusters[c];
            const int d = range_drawn(r.parent_first, r.parent_count);
            if (d < 0) return "parent range at " + std::to_string(r.parent_first) + " is drawn in part";
            on_chain += d;
            c = r.parent_first;
        }
        if (on_chain != 1) return "leaf " + std::to_string(leaf) + " has " + std::to_string(on_chain) + " drawn ranges above it";
    }
    return "";
}

VirtualRootRange root_range(const VirtualCookedMesh& m) { return m.archive.roots.begin()->second; }

TEST(VgSelection, EveryDistanceDrawsAnExactCut) {
    const VirtualCookedMesh& m = cooked_icosphere();
    const auto all = [](uint32_t) { return true; };
    struct Case {
        float z;
        bool only_roots;
    };
    std::set<uint32_t> levels_seen;
    for (const Case& c : {Case{1.05f, false}, Case{4.f, false}, Case{400.f, true}}) {
        VirtualSelectionView v;
        v.camera = {0, 0, c.z};
        v.projection_scale = 1000;
        v.near_distance = 0.01f;
        const VirtualCut cut = virtual_select_cut(m.archive, m.entries, root_range(m), v, all);
        ASSERT_FALSE(cut.drawn.empty()) << c.z;
        EXPECT_EQ(cut_fault(m.archive, cut.drawn), "") << "camera at z = " << c.z;
        EXPECT_EQ(std::adjacent_find(cut.drawn.begin(), cut.drawn.end()), cut.drawn.end()) << "a cluster drawn twice";
        EXPECT_TRUE(cut.requests.empty());
        std::set<uint32_t> levels;
        for (uint32_t d : cut.drawn) {
            levels.insert(m.entries[d].page_lod_counts[1]);
            // Drawn: within the threshold or a leaf, and its parents (if any) are not.
            const float own = virtual_projected_error(m.entries[d], v);
            EXPECT_TRUE(own <= v.threshold || m.archive.clusters[d].child_count == 0) << d;
            if (m.archive.clusters[d].parent_first != kVirtualNoParent) {
                EXPECT_GT(virtual_projected_error(m.entries[m.archive.clusters[d].parent_first], v), v.threshold) << d;
            }
        }
        levels_seen.insert(levels.begin(), levels.end());
        if (c.only_roots) {
            EXPECT_EQ(cut.drawn.size(), root_range(m).end - root_range(m).first);
        }
        if (c.z < 1.1f) {
            EXPECT_TRUE(levels.count(0) && levels.size() >= 2) << "near the surface the cut mixes levels";
        }
        std::set<uint32_t> groups;
        for (uint32_t d : cut.drawn) groups.insert(virtual_cluster_group(m.archive, d)->first);
        EXPECT_EQ(std::vector<uint32_t>(groups.begin(), groups.end()), cut.retained);
    }
    EXPECT_EQ(levels_seen.size(), 3u) << "the three distances reach every level";
    // A broken cut is caught: a drawn cluster's parent range added, or one sibling dropped.
    VirtualSelectionView v;
    v.camera = {0, 0, 1.05f};
    v.projection_scale = 1000;
    const VirtualCut cut = virtual_select_cut(m.archive, m.entries, root_range(m), v, all);
    std::vector<uint32_t> both = cut.drawn, part = cut.drawn;
    const VirtualClusterRecord& leaf = m.archive.clusters[cut.drawn.front()];
    ASSERT_NE(leaf.parent_first, kVirtualNoParent);
    for (uint32_t p = leaf.parent_first; p < leaf.parent_first + leaf.parent_count; ++p) both.push_back(p);
    part.erase(part.begin());
    EXPECT_NE(cut_fault(m.archive, both), "");
    EXPECT_NE(cut_fault(m.archive, part), "");
}

TEST(VgSelection, MissingPagesCoarsenTheCutAndAreRequested) {
    const VirtualCookedMesh& m = cooked_icosphere();
    VirtualSelectionView v;
    v.camera = {0, 0, 1.05f};
    v.projection_scale = 1000;
    v.near_distance = 0.01f;
    const VirtualCut full = virtual_select_cut(m.archive, m.entries, root_range(m), v, [](uint32_t) { return true; });
    // Withhold the page of the first drawn leaf group: its parents are drawn instead and it is asked for.
    const uint32_t leaf = full.drawn.front();
    const uint32_t missing = m.archive.clusters[leaf].page;
    const VirtualCut cut = virtual_select_cut(m.archive, m.entries, root_range(m), v,
                                              [&](uint32_t page) { return page != missing; });
    EXPECT_EQ(cut_fault(m.archive, cut.drawn), "");
    const uint32_t parent = m.archive.clusters[leaf].parent_first;
    EXPECT_TRUE(std::binary_search(cut.drawn.begin(), cut.drawn.end(), parent));
    EXPECT_FALSE(std::binary_search(cut.drawn.begin(), cut.drawn.end(), leaf));
    ASSERT_EQ(cut.requests.size(), 1u);
    EXPECT_EQ(cut.requests[0].cluster, m.archive.clusters[parent].child_first);
    const float err = virtual_projected_error(m.entries[parent], v);
    EXPECT_EQ(cut.requests[0].level, 1 + std::min(30u, uint32_t(std::floor(std::log2(err)))));
    // No root resident: nothing drawn, one request per root group.
    const VirtualCut none = virtual_select_cut(m.archive, m.entries, root_range(m), v, [](uint32_t) { return false; });
    EXPECT_TRUE(none.drawn.empty());
    std::set<uint32_t> root_pages;
    for (uint32_t r = root_range(m).first; r < root_range(m).end; ++r) root_pages.insert(m.archive.clusters[r].page);
    EXPECT_EQ(none.requests.size(), root_pages.size());
}

class VgSelectionGpu : public shader_test::ShaderGpuTest {
protected:
    // A camera on the z axis looking down it, near plane 0.01 ahead, 1,000 pixels of scale.
    static VirtualCameraBlock camera(float z) {
        VirtualCameraBlock c{};
        c.view_projection[11] = -1;
        c.planes[4][2] = -1, c.planes[4][3] = z - 0.01f;
        c.position[2] = z;
        c.projection_scale = 1000;
        c.error_threshold = 1;
        return c;
    }
    static std::array<uint8_t, 224> selection_uniform(float z) {
        VirtualGeometryPool pool = *vg_pool_create({.slot_count = 64, .page_stride = kVirtualCookPageBytes});
        return vg_selection_uniform(camera(z), VirtualSelectorState{}, pool, {1, 0, 0});
    }
    struct Result {
        uint32_t count = 0, overflow = 0;
        std::vector<GpuSelectedVirtualCluster> entries;
    };
    // Runs the selection passes (roots, then one per level) with every page resident in slot = page.
    Result select(const VirtualCookedMesh& m, float z, uint32_t drawn_capacity) {
        const gpu::Device& d = device();
        const gpu::Queue& q = shader_test::gpu_context().queue;
        auto storage = [&](const char* label, const void* data, uint64_t size) {
            gpu::Buffer b = d.create_buffer({.label = label,
                                             .size = size,
                                             .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst |
                                                      gpu::BufferUsage::CopySrc});
            if (data) q.write_buffer(b, 0, data, size);
            return b;
        };
        const std::array<uint8_t, 224> params = selection_uniform(z);
        const uint32_t n = uint32_t(m.entries.size());
        std::vector<GpuVirtualPageTableEntry> pages(m.archive.pages.size());
        for (uint32_t p = 0; p < pages.size(); ++p) pages[p] = {p + 1, m.archive.pages[p].size, 7, kVirtualPageResident};
        gpu::Buffer pb = storage("selection uniform", params.data(), params.size());
        std::vector<GpuVirtualClusterEntry> entries = m.entries;
        for (GpuVirtualClusterEntry& e : entries) e.payload[3] = 7;  // the registered mesh ID
        gpu::Buffer cb = storage("clusters", entries.data(), n * sizeof(GpuVirtualClusterEntry));
        gpu::Buffer tb = storage("page table", pages.data(), pages.size() * sizeof(GpuVirtualPageTableEntry));
        const VirtualRootRange r = root_range(m);
        std::vector<uint32_t> roots = {r.end - r.first, 0, 0, 0};
        for (uint32_t c = r.first; c < r.end; ++c) roots.push_back(c);
        roots.resize(4 + n);
        uint32_t levels = 0;
        for (const auto& e : m.entries) levels = std::max(levels, e.page_lod_counts[1] + 1);
        std::vector<gpu::Buffer> lists = {storage("roots", roots.data(), roots.size() * 4)};
        const std::vector<uint32_t> empty(4 + n, 0);
        for (uint32_t l = 0; l < levels; ++l) lists.push_back(storage("list", empty.data(), empty.size() * 4));
        std::vector<uint32_t> drawn0(4 + drawn_capacity * 8, 0);
        gpu::Buffer db = storage("drawn", drawn0.data(), drawn0.size() * 4);
        const std::string src = std::string(vg_wgsl::raw_page_abi) + std::string(vg_wgsl::hierarchy_select);
        for (uint32_t l = 0; l < levels; ++l)
            shader_test::run_compute(src, "main", {pb, cb, tb, lists[l], lists[l + 1], db}, (n + 63) / 64);
        const std::vector<uint8_t> raw = shader_test::read_buffer(db);
        Result out;
        std::memcpy(&out.count, raw.data(), 4);
        std::memcpy(&out.overflow, raw.data() + 4, 4);
        out.entries.resize(std::min(out.count, drawn_capacity));
        std::memcpy(out.entries.data(), raw.data() + 16, out.entries.size() * sizeof(GpuSelectedVirtualCluster));
        return out;
    }
};

TEST_F(VgSelectionGpu, ReadbackIsAnExactCutAtThreeDistances) {
    const VirtualCookedMesh& m = cooked_icosphere();
    for (float z : {1.05f, 4.f, 400.f}) {
        const Result r = select(m, z, uint32_t(m.entries.size()));
        ASSERT_EQ(r.overflow, 0u);
        std::vector<uint32_t> drawn;
        for (const GpuSelectedVirtualCluster& s : r.entries) {
            drawn.push_back(s.cluster_table_index);
            const GpuVirtualClusterEntry& e = m.entries[s.cluster_table_index];
            EXPECT_EQ(s.mesh_id, 7u);
            EXPECT_EQ(s.physical_page_base, m.archive.clusters[s.cluster_table_index].page * kVirtualCookPageBytes);
            EXPECT_EQ(s.lod_level, e.page_lod_counts[1]);
            EXPECT_EQ(s.triangle_count, e.page_lod_counts[3]);
            EXPECT_EQ(s.flags, 1u << kVirtualVertexEncodingShift);
        }
        std::sort(drawn.begin(), drawn.end());
        EXPECT_EQ(std::adjacent_find(drawn.begin(), drawn.end()), drawn.end()) << "z = " << z;
        EXPECT_EQ(cut_fault(m.archive, drawn), "") << "z = " << z;
        VirtualSelectionView v;
        v.camera = {0, 0, z};
        v.projection_scale = 1000;
        v.near_distance = vg_near_distance(camera(z));
        EXPECT_NEAR(v.near_distance, 0.01f, 1e-4f);
        EXPECT_EQ(drawn, virtual_select_cut(m.archive, m.entries, root_range(m), v, [](uint32_t) { return true; }).drawn)
            << "z = " << z;
    }
}

TEST_F(VgSelectionGpu, AFullDrawnListCountsTheRestAndKeepsWhatFits) {
    const VirtualCookedMesh& m = cooked_icosphere();
    const Result r = select(m, 400.f, 8);  // the 40 roots are drawn, 8 fit
    const VirtualRootRange roots = root_range(m);
    EXPECT_EQ(r.count, roots.end - roots.first);
    EXPECT_EQ(r.overflow, r.count - 8);
    ASSERT_EQ(r.entries.size(), 8u);
    for (const auto& s : r.entries) {
        EXPECT_GE(s.cluster_table_index, roots.first);
        EXPECT_LT(s.cluster_table_index, roots.end);
    }
}

}  // namespace
}  // namespace alder
