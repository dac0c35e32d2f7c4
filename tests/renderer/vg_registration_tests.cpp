// Virtual-geometry registration: cooked archives with pinned roots and rebased cluster entries,
// refusals that register nothing, model bindings, nodes that reference a virtual model, and the
// pool's GPU buffers against the device's limits.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/renderer/scene/building.hpp"
#include "engine/renderer/scene/queries.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "engine/virtual_geometry/cook.hpp"
#include "engine/virtual_geometry/registration.hpp"
#include "shader_support.hpp"
#include "vg_fixture.hpp"

namespace alder {
namespace {

using namespace vg_test;
using K = VirtualGeometryPoolError::Kind;

// Keeps each cluster write as its byte offset plus an owned copy of the bytes, in call order, so a
// test can compare contents after the registration call has returned.
class RecordingClusters final : public VirtualClusterWriter {
public:
    std::vector<Write> writes;
    // The span does not own its bytes, so they are copied here; storing the span would leave it
    // dangling once the caller's buffer is gone.
    void write_clusters(uint64_t offset, std::span<const uint8_t> b) override { writes.push_back({offset, {b.begin(), b.end()}}); }
};

// Cooks the sphere on the first call and hands out the same const object afterwards, so the tests
// share one cook. A test that wants to alter the mesh has to copy it first.
const VirtualCookedMesh& cooked_sphere() {
    static const VirtualCookedMesh mesh = [] {
        const VirtualSourceMesh s = virtual_icosphere(3);
        auto m = virtual_cook_mesh({.positions = s.positions, .normals = s.normals, .indices = s.indices});
        EXPECT_TRUE(m) << m.error().message();
        return std::move(*m);
    }();
    return mesh;
}

// Builds a CPU-side pool with room for 65536 clusters and page-table entries unless told
// otherwise. Tests lower one capacity at a time to reach a single limit. The 65536-byte stride is
// the number the page-budget refusal below is measured against.
VirtualGeometryPool pool_of(uint32_t slots, uint32_t clusters = 1u << 16, uint32_t table = 1u << 16) {
    auto p = vg_pool_create({.slot_count = slots, .page_stride = 65536, .page_table_capacity = table, .cluster_capacity = clusters});
    EXPECT_TRUE(p);
    return std::move(*p);
}

// Copies the raw bytes into typed entries, because a byte vector holds no entry objects to point
// at. The division drops an incomplete trailing entry, so callers also compare the resulting
// count.
std::vector<GpuVirtualClusterEntry> entries_of(const Write& w) {
    std::vector<GpuVirtualClusterEntry> e(w.bytes.size() / sizeof(GpuVirtualClusterEntry));
    std::memcpy(e.data(), w.bytes.data(), e.size() * sizeof(GpuVirtualClusterEntry));
    return e;
}

// Registers the same archive twice. The first mesh starts at base 0, where rebased and unrebased
// indices look alike, so the checks on rebasing all look at the second mesh.
TEST(VgRegistration, RootPagesArePinnedAndEntriesRebasedPerMesh) {
    const VirtualCookedMesh& m = cooked_sphere();
    const uint32_t n = uint32_t(m.archive.clusters.size());
    // The 24 slots have to hold the root pages of both meshes. The slot-choice check further down
    // then asks for one slot more than the unpinned remainder, which has to fail.
    VirtualGeometryPool pool = pool_of(24);
    RecordingWriter pages;
    RecordingClusters clusters;
    auto a = vg_register_archive(pool, pages, clusters, m);
    ASSERT_TRUE(a) << a.error().message();
    auto b = vg_register_archive(pool, pages, clusters, m);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(pool.clusters_used, 2 * n);
    EXPECT_EQ(pool.cluster_entries.size(), 2 * n);
    // The first mesh occupies cluster entries 0 to n - 1, so the second one starts at n.
    EXPECT_EQ(pool.bindings[1].cluster_base, n);
    // A root range is half-open: first is included and end is not, which makes end - first the
    // root count.
    const VirtualRootRange roots = m.archive.roots.begin()->second;
    EXPECT_EQ(pool.bindings[1].root_count, roots.end - roots.first);

    // Every page of the root groups is resident and pinned, in both meshes, and nothing else is.
    std::set<uint32_t> root_pages;
    // Collects the pages of each root cluster's whole group, which can be more than the page
    // holding the cluster itself. The set removes pages shared between groups.
    for (uint32_t c = roots.first; c < roots.end; ++c) {
        const auto g = virtual_cluster_group(m.archive, c);
        root_pages.insert(g->pages.begin(), g->pages.end());
    }
    for (uint32_t mesh = 0; mesh < 2; ++mesh)
        for (uint32_t p = 0; p < m.archive.pages.size(); ++p) {
            const VirtualPageResidency& r = pool.meshes[mesh].pages[p];
            // Comparing against contains() checks both directions: a root page must be resident,
            // and a page outside the set must not be.
            EXPECT_EQ(r.resident, root_pages.contains(p)) << p;
            EXPECT_EQ(r.pinned, root_pages.contains(p)) << p;
            if (r.resident) {
                // Page-table entries are pool-wide, so a mesh's local page p is found at its
                // page_table_base + p.
                EXPECT_EQ(pool.page_table[pool.meshes[mesh].page_table_base + p].flags, kVirtualPageResident | kVirtualPagePinned);
            }
        }
    EXPECT_EQ(pool.pages_this_frame, 0u);  // registration is not charged to a frame
    // Pinned slots are never victims.
    EXPECT_FALSE(vg_choose_slots(pool, 24 - 2 * uint32_t(root_pages.size()) + 1, {}, VirtualClaim{99, 0}));

    ASSERT_EQ(clusters.writes.size(), 2u);
    // The writer takes byte offsets, and a cluster entry is 128 bytes, so the second mesh's
    // entries start right after n entries of the first.
    EXPECT_EQ(clusters.writes[1].offset, uint64_t(n) * 128);
    const std::vector<GpuVirtualClusterEntry> second = entries_of(clusters.writes[1]);
    ASSERT_EQ(second.size(), n);
    for (uint32_t i = 0; i < n; ++i) {
        const GpuVirtualClusterEntry& src = m.entries[i];
        const GpuVirtualClusterEntry& e = second[i];
        // payload[3] carries the ID of the mesh that owns the entry, which differs between the two
        // registrations of the same archive.
        EXPECT_EQ(e.payload[3], *b);
        // identity[0] stays the cluster's index inside its own mesh and is not shifted by the
        // cluster base.
        EXPECT_EQ(e.identity[0], i);
        // The entry keeps the page number twice: identity[2] is local to the mesh and
        // page_lod_counts[0] is an index into the pool's table. With a table base of 10, local
        // page 3 stays 3 here and becomes 13 in the next check.
        EXPECT_EQ(e.identity[2], src.page_lod_counts[0]);
        EXPECT_EQ(e.page_lod_counts[0], src.page_lod_counts[0] + pool.meshes[1].page_table_base);
        // relations[1] is the parent count. With no parents the first-parent index becomes a
        // sentinel, since adding n to it would point at an unrelated cluster.
        EXPECT_EQ(e.relations[0], src.relations[1] == 0 ? kVirtualNoParent : src.relations[0] + n);
        // relations[3] is the child count. The first-child index is compared for clusters that
        // have children; for a leaf it has no meaning.
        if (src.relations[3] != 0) {
            EXPECT_EQ(e.relations[2], src.relations[2] + n);
        }
        // Counts and bounds do not depend on where the mesh sits in the pool, so they must come
        // through unchanged.
        EXPECT_EQ(e.relations[1], src.relations[1]);
        EXPECT_EQ(std::memcmp(e.sphere, src.sphere, 16), 0);
    }
}

// Spoils one property of a good archive per case, then checks that the refusal left the pool and
// both writers as they were. A registration that failed halfway would otherwise leave pages or
// table entries that no mesh owns.
TEST(VgRegistration, RefusedArchivesRegisterNothing) {
    // One refusal. A slot count of 0 stands for a pool without a free slot, and an empty message
    // means that just the error kind is compared.
    struct Case {
        const char* name;
        std::function<void(VirtualCookedMesh&)> spoil;
        uint32_t slots;
        K kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no roots", [](VirtualCookedMesh& m) { m.archive.roots.clear(); }, 16, K::NoCoarseFallback,
         "virtual mesh has no always-resident coarse fallback pages"},
        {"page over stride", [](VirtualCookedMesh& m) { m.archive.pages[1].size = 65537; }, 16, K::PageBudgetOverStride,
         "archive page budget 65537 exceeds pool stride 65536"},
        {"payload past its page", [](VirtualCookedMesh& m) { m.entries[3].payload[1] = 65530; }, 16, K::NoPayloadAddress,
         "virtual cluster 3 has no page-local GPU payload address"},
        {"too many children",
         [](VirtualCookedMesh& m) {
             // The limits are read from two places: the child count from the archive's cluster and
             // the level from the GPU entry. Setting both lets the message show children=65 and
             // lod=1.
             m.archive.clusters[0].child_count = 65;
             m.entries[0].page_lod_counts[1] = 1;
         },
         16, K::TraversalLimits, "virtual cluster 0 exceeds traversal limits: parents=0, children=65, lod=1"},
        {"roots need more slots", [](VirtualCookedMesh&) {}, 0, K::PinnedRootsOverPool, ""},
        {"root page digest", [](VirtualCookedMesh& m) {
             // Flips one bit in the digest of the page holding the first root cluster, a page that
             // registration has to load. The XOR changes the byte whatever its value was.
             const uint32_t root = m.archive.roots.begin()->second.first;
             m.archive.pages[m.archive.clusters[root].page].sha256[0] ^= 1;
         }, 16, K::PageContract, ""},
    };
    for (const Case& c : cases) {
        // A private copy, because cooked_sphere() returns an object shared with the other tests.
        VirtualCookedMesh m = cooked_sphere();
        c.spoil(m);
        // A case with 0 slots still gets a pool of one slot, which the next line then withholds.
        VirtualGeometryPool pool = pool_of(c.slots ? c.slots : 1);
        if (c.slots == 0) pool.slots[0].withheld = true;  // no free slot at all
        RecordingWriter pages;
        RecordingClusters clusters;
        auto r = vg_register_archive(pool, pages, clusters, m);
        // Stops the test on an unexpected success, since error() below may be read only when the
        // result holds an error.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message();
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message(), c.message) << c.name;
        }
        // These checks cover each place registration writes to: the mesh list, the page table, the
        // cluster counter, and the page, table and cluster writers.
        EXPECT_TRUE(pool.meshes.empty()) << c.name;
        EXPECT_TRUE(pool.page_table.empty()) << c.name;
        EXPECT_EQ(pool.clusters_used, 0u) << c.name;
        EXPECT_TRUE(pages.pool.empty() && pages.table.empty() && clusters.writes.empty()) << c.name;
    }
    // The tables' room: clusters and page-table entries.
    RecordingWriter pages;
    RecordingClusters clusters;
    const VirtualCookedMesh& m = cooked_sphere();
    // One cluster entry fewer than the mesh needs, so the check is exercised exactly at its
    // boundary.
    VirtualGeometryPool few_clusters = pool_of(16, uint32_t(m.archive.clusters.size()) - 1);
    EXPECT_EQ(vg_register_archive(few_clusters, pages, clusters, m).error().kind, K::ClusterTableFull);
    // The cluster table is roomy again here, so the page table, one entry short, is what refuses.
    VirtualGeometryPool few_entries = pool_of(16, 1u << 16, uint32_t(m.archive.pages.size()) - 1);
    EXPECT_EQ(vg_register_archive(few_entries, pages, clusters, m).error().kind, K::PageTableFull);
    EXPECT_TRUE(few_clusters.meshes.empty() && few_entries.meshes.empty());
}

// vg_register_model returns an error or nullopt, where nullopt means success. The refused calls
// run first, so the checks after them can show that the model map, the binding flags and the
// cluster writes are untouched.
TEST(VgRegistration, ModelsBindOneMaterialPerMesh) {
    VirtualGeometryPool pool = pool_of(16);
    RecordingWriter pages;
    RecordingClusters clusters;
    auto id = vg_register_archive(pool, pages, clusters, cooked_sphere());
    ASSERT_TRUE(id);
    VirtualModelRegistrations models;
    EXPECT_EQ(vg_register_model(models, pool, clusters, 5, *id, 0)->message(),
              "virtual mesh material source None was bound to fallback ID zero");
    // Mesh ID 0 is reserved for the fallback and cannot be bound to a model, just as material ID 0
    // is refused above.
    EXPECT_EQ(vg_register_model(models, pool, clusters, 5, 0, 3)->kind, K::FallbackMesh);
    // Adding 1 << 20 leaves the low 20 bits, the slot part, as they were and changes the bits
    // above, so the ID still points at the mesh's slot but no longer matches it.
    EXPECT_EQ(vg_register_model(models, pool, clusters, 5, *id + (1u << 20), 3)->kind, K::StaleId);
    // A nonzero material ID is not enough: one equal to the flag constant is refused as unbound.
    EXPECT_EQ(vg_register_model(models, pool, clusters, 5, *id, kVirtualMaterialWordFlags)->kind, K::MaterialUnbound);
    EXPECT_TRUE(models.empty());
    // Bit 2 of the binding's flags says that a material is bound. It must stay clear after the
    // refusals and is set by the first success below.
    EXPECT_EQ(pool.bindings[0].flags & 2, 0);
    // The one write so far is the registration of the archive itself.
    EXPECT_EQ(clusters.writes.size(), 1u);
    EXPECT_EQ(vg_register_model(models, pool, clusters, 5, *id, 3), std::nullopt);
    EXPECT_EQ(vg_register_model(models, pool, clusters, 6, *id, 3), std::nullopt);  // a second model of the same mesh
    // A mesh carries one material for all its models. Model 6 could reuse the mesh with material
    // 3, but model 7 asks for 4 and is not added.
    EXPECT_EQ(vg_register_model(models, pool, clusters, 7, *id, 4)->kind, K::MaterialBoundTwice);
    EXPECT_EQ(models.size(), 2u);
    EXPECT_EQ(models.at(6).mesh, *id);
    EXPECT_EQ(pool.bindings[0].material_id, 3u);
    EXPECT_EQ(pool.bindings[0].flags & 2, 2);
    // The material reached every cluster entry once.
    ASSERT_EQ(clusters.writes.size(), 2u);
    // The mesh is the first in the pool, so its entries are rewritten from byte 0. Two models were
    // added but one write followed, because the second found its material already bound.
    EXPECT_EQ(clusters.writes[1].offset, 0u);
    for (const GpuVirtualClusterEntry& e : entries_of(clusters.writes[1])) EXPECT_EQ(e.identity[3], 3u);
    EXPECT_EQ(entries_of(clusters.writes[1]).size(), cooked_sphere().entries.size());
}

// A model reference hides a node's own triangles without deleting them: drawing and shadow bounds
// ignore them while it is set, and they return when it is cleared.
TEST(VgRegistration, NodesReferencingAVirtualModelDrawNoMeshAndCastNoShadow) {
    Scene scene = scene_create(false);
    const double node = scene_insert_node(scene);
    Vertex3D v{};
    std::vector<Vertex3D> tri(3, v);
    tri[1].position[0] = 1;
    tri[2].position[1] = 1;
    ASSERT_TRUE(scene_set_geometry(scene, node, tri, {0, 1, 2}));
    SceneNode* n = scene_node(scene, node);
    ASSERT_TRUE(n);
    EXPECT_TRUE(node_has_geometry(*n));
    // Taken before the reference is set, because changing it must advance the token even though
    // the geometry is the same.
    const uint64_t token = scene.change_token;
    ASSERT_TRUE(scene_set_model_ref(scene, node, NodeModelRef{42, 1}));
    EXPECT_GT(scene.change_token, token);
    EXPECT_EQ(n->model_ref->key, 42u);
    EXPECT_EQ(n->model_ref->source_mesh, 1u);
    EXPECT_FALSE(node_has_geometry(*n));
    // The sole node in the scene has a reference, so there is no caster to bound. The plain node
    // added next gives bounds, which shows that the reference caused the empty result.
    EXPECT_FALSE(scene_shadow_caster_bounds(scene, 0));
    const double plain = scene_insert_node(scene);
    ASSERT_TRUE(scene_set_geometry(scene, plain, tri, {0, 1, 2}));
    EXPECT_TRUE(scene_shadow_caster_bounds(scene, 0));
    ASSERT_TRUE(scene_set_model_ref(scene, node, std::nullopt));
    // Looks the node up again instead of using n, since another node has been inserted since n was
    // taken.
    EXPECT_TRUE(node_has_geometry(*scene_node(scene, node)));
    EXPECT_FALSE(scene_set_model_ref(scene, 12345.0, NodeModelRef{}));
}

class VgRegistrationGpu : public shader_test::ShaderGpuTest {};

TEST_F(VgRegistrationGpu, PoolBuffersFitTheDeviceAndRegistrationReachesThem) {
    const gpu::Device& d = device();
    const gpu::Limits limits = d.limits();
    // A storage buffer has to satisfy both limits, so the smaller one decides.
    const uint64_t limit = std::min(limits.max_storage_buffer_binding_size, limits.max_buffer_size);
    auto pool = vg_pool_create_gpu(d, {});
    ASSERT_TRUE(pool) << pool.error().message();
    // The defaults give 512 slots of 65536 bytes, which is 32 MiB.
    EXPECT_EQ(pool->page_pool.size(), 32u << 20);
    EXPECT_EQ(pool->gpu_page_table.size(), 65536u * 16);
    EXPECT_EQ(pool->cluster_buffer.size(), 65536u * 128);
    EXPECT_EQ(pool->slots.size(), 512u);
    EXPECT_EQ(pool->frame_page_budget, 32u);
    // The byte budget matches the page budget: 32 pages of 65536 bytes are 2 MiB.
    EXPECT_EQ(pool->frame_byte_budget, 2u << 20);
    EXPECT_EQ(pool->frame_eviction_budget, 32u);
    auto other = vg_pool_create_gpu(d, {.slot_count = 16});
    ASSERT_TRUE(other);
    EXPECT_NE(other->identity, pool->identity);

    // The smallest slot count that no longer fits. With a limit of 134217728 bytes the division
    // gives 2048, and 2049 slots need 134283264 bytes.
    const uint32_t too_many = uint32_t(limit / 65536 + 1);
    auto big = vg_pool_create_gpu(d, {.slot_count = too_many});
    ASSERT_FALSE(big);
    // The product is widened to 64 bits first, because 65536 slots of 65536 bytes already overflow
    // 32 bits.
    EXPECT_EQ(big.error().message(), "virtual-geometry page pool requires " + std::to_string(uint64_t(too_many) * 65536) +
                                         " bytes but the device limit is " + std::to_string(limit));
    EXPECT_EQ(vg_pool_create_gpu(d, {.cluster_capacity = uint32_t(limit / 128 + 1)}).error().kind, K::DeviceLimit);
    // A capacity of zero is refused as a bad configuration, not as a device limit.
    EXPECT_EQ(vg_pool_create_gpu(d, {.cluster_capacity = 0}).error().kind, K::InvalidConfig);

    const gpu::Queue q = shader_test::gpu_context().queue;
    // Both writers target the buffers of the 16-slot pool, so the same pool must be passed to the
    // registration below.
    auto pages = virtual_pool_gpu_writer(q, other->gpu_page_table, other->page_pool);
    auto clusters = virtual_cluster_gpu_writer(q, other->cluster_buffer);
    const VirtualCookedMesh& m = cooked_sphere();
    auto id = vg_register_archive(*other, *pages, *clusters, m);
    ASSERT_TRUE(id) << id.error().message();
    const std::vector<uint8_t> pool_bytes = shader_test::read_buffer(other->page_pool);
    const std::vector<uint8_t> cluster_bytes = shader_test::read_buffer(other->cluster_buffer);
    const uint32_t root = m.archive.roots.begin()->second.first;
    const uint32_t page = m.archive.clusters[root].page;
    const auto want = m.archive.page_bytes(page);
    // The page's place in the buffer depends on the slot it was given, not on its page number:
    // slot 3 starts at byte 196608.
    const uint32_t slot = other->meshes[0].pages[page].slot;
    ASSERT_TRUE(want);
    // Compares just the page's own length, which may be shorter than the slot.
    EXPECT_EQ(std::memcmp(pool_bytes.data() + uint64_t(slot) * 65536, want->data(), want->size()), 0);
    GpuVirtualClusterEntry e;
    std::memcpy(&e, cluster_bytes.data() + uint64_t(root) * 128, 128);
    EXPECT_EQ(e.payload[3], *id);
    // This is the pool's first mesh, so its table base is 0 and the pool-wide page index equals
    // the local one.
    EXPECT_EQ(e.page_lod_counts[0], page);
}

}  // namespace
}  // namespace alder
