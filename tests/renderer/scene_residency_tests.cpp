// Node geometry residency: content keys and sharing, mesh cache, level buffers, secondary UVs,
// mesh-card slots, acceleration-structure requests and arena placement.
#include <gtest/gtest.h>

#include "engine/renderer/scene/residency.hpp"
#include "scene_fixture.hpp"

namespace alder {
namespace {

using scene_test::quad;
using scene_test::quad_node;

// Gives each test an arena sized to the device's limit. Only tests that pass gd to prepare() place
// geometry in it; the others exercise sharing, slots and level buffers alone.
class SceneResidency : public scene_test::SceneGpuTest {
protected:
    void SetUp() override {
        SceneGpuTest::SetUp();
        gd.arena = geometry_arena_create(device(), geometry_arena_size_limit(device().limits()));
        gd.gpu_driven_enabled = true;
    }
    GpuDrivenState gd;
};

// Swapping two indices keeps the counts and the set of values, so only hashes that depend on order
// can tell the two lists apart.
TEST(SceneGeometryKey, CoversVertexAndIndexOrder) {
    std::vector<Vertex3D> v;
    std::vector<uint32_t> i;
    quad(0, 0, 1, v, i);
    GeometryKey k = geometry_key_of(v, i);
    std::vector<uint32_t> flipped = i;
    std::swap(flipped[1], flipped[2]);
    GeometryKey f = geometry_key_of(v, flipped);
    EXPECT_NE(k.hash_a, f.hash_a);
    EXPECT_NE(k.hash_b, f.hash_b);
    EXPECT_NE(k.hash_a, k.hash_b);
    EXPECT_EQ(k.vertex_count, 4u);
    EXPECT_EQ(k.index_count, 6u);
    EXPECT_EQ(geometry_key_of(v, i), k);
    // With no data nothing is mixed in and each hash keeps its start value. The two starts differ,
    // so the halves of the key are distinct even here.
    GeometryKey empty = geometry_key_of({}, {});
    EXPECT_EQ(empty.hash_a, kFnvOffset);
    EXPECT_EQ(empty.hash_b, 0x84222325cbf29ce4ull);
}

// 32 equal quads end up with one shared entry and one arena range, each counting 32 users. The
// vertex buffer holds 4 vertices of 96 bytes.
TEST_F(SceneResidency, IdenticalGeometryIsSharedAndOutlivesOneUser) {
    Scene s = scene_create(false);
    std::vector<double> nodes;
    for (int k = 0; k < 32; ++k) nodes.push_back(quad_node(s));
    prepare(s, &gd);
    SceneNode& a = *scene_node(s, nodes[0]);
    SceneNode& b = *scene_node(s, nodes[1]);
    EXPECT_TRUE(a.vertex_buffer == b.vertex_buffer);
    EXPECT_TRUE(a.index_buffer == b.index_buffer);
    EXPECT_EQ(a.vertex_buffer.label(), "scene_shared_vb");
    EXPECT_EQ(a.vertex_buffer.size(), 4u * 96u);
    EXPECT_FALSE(gpu::any(a.vertex_buffer.usage() & gpu::BufferUsage::BlasInput));
    EXPECT_EQ(s.shared_geometry.size(), 1u);
    EXPECT_EQ(s.shared_geometry.at(a.shared_key).ref_count, 32u);
    EXPECT_EQ(s.arena_geometry.at(a.arena_key).ref_count, 32u);
    EXPECT_EQ(a.arena_allocation.vertex_offset, b.arena_allocation.vertex_offset);
    EXPECT_EQ(a.index_count, 6u);
    EXPECT_EQ(a.vertex_count, 4u);
    EXPECT_FLOAT_EQ(a.mean_normal[2], 1.0f);
    EXPECT_FALSE(a.blas);
    EXPECT_TRUE(s.blas_requests.empty()) << "ray tracing is off";

    // Clearing one node's geometry gives back its reference at the next preparation. The count
    // falls to 31, not 0, so the buffers that the other nodes use stay valid.
    scene_set_geometry(s, nodes[0], {}, {});
    prepare(s, &gd);
    EXPECT_EQ(s.shared_geometry.size(), 1u);
    EXPECT_EQ(s.shared_geometry.begin()->second.ref_count, 31u);
    EXPECT_EQ(scene_node(s, nodes[0])->shared_key_valid, 0);
    EXPECT_TRUE(b.vertex_buffer.is_valid());
    EXPECT_EQ(scene_node(s, nodes[0])->arena_placed, 0u);
}

TEST_F(SceneResidency, RayTracingRecordsOneRequestPerSharedGeometry) {
    Scene s = scene_create(true);
    quad_node(s);
    quad_node(s);
    quad_node(s, 0.0f, 0.0f, 0.5f);
    // A third distinct size, so it would add a request of its own if its group did not keep it
    // out.
    double overlay = quad_node(s, 0.0f, 0.0f, 0.7f);
    scene_set_group(s, overlay, 1);
    prepare(s);
    EXPECT_EQ(s.blas_requests.size(), 2u) << "the second identical node reuses the first's entry; group 1 asks none";
    // Requests are recorded whenever the scene asks for ray tracing, but the structure and the
    // buffer usage exist only on a device with the feature. Both outcomes are accepted so that the
    // test runs on either kind.
    bool ray_query = device().features().contains(gpu::Feature::RayQuery);
    const SceneNode& n = s.nodes[0];
    EXPECT_EQ(bool(n.blas), ray_query);
    EXPECT_EQ(gpu::any(n.vertex_buffer.usage() & gpu::BufferUsage::BlasInput), ray_query);
    EXPECT_EQ(n.blas_built, 0);
}

// A node takes 6 consecutive slots. Node 681 starts at 681 * 6 = 4086 and ends at 4092; the next
// would need 4098. It stays without a slot and asks for no capture, which leaves 682 requests.
TEST_F(SceneResidency, MeshCardSlotsRunOutAtTheLimit) {
    Scene s = scene_create(false);
    std::vector<double> nodes;
    for (int k = 0; k < 683; ++k) nodes.push_back(quad_node(s));
    prepare(s);
    EXPECT_EQ(scene_node(s, nodes[681])->gi_slot, 4086u);
    EXPECT_EQ(scene_node(s, nodes[682])->gi_slot_assigned, 0u) << "4,092 + 6 exceeds 4,096";
    EXPECT_EQ(s.gi_capture_requests.size(), 682u);
    // Node 3 held the base 3 * 6 = 18, the only one free when the new node is prepared.
    scene_remove_node(s, nodes[3]);
    double again = quad_node(s);
    prepare(s);
    EXPECT_EQ(scene_node(s, again)->gi_slot, 18u) << "a freed base is reused";
}

// The two nodes have different base geometry, so the level buffers are shared because of the
// common mesh and not because the nodes match.
TEST_F(SceneResidency, SharedLevelMeshBuffersAreMadeOnce) {
    Scene s = scene_create(false);
    auto level = std::make_shared<Mesh>();
    quad(0, 0, 0.1f, level->vertices, level->indices);
    double a = quad_node(s), b = quad_node(s, 0.0f, 0.0f, 0.3f);
    for (double h : {a, b})
        scene_set_lods(s, h,
                       {LodInput{.vertices = {}, .indices = {}, .shared_mesh = level, .coverage_threshold = 0.5f}});
    prepare(s);
    const LodLevel& la = scene_node(s, a)->lods[0];
    const LodLevel& lb = scene_node(s, b)->lods[0];
    EXPECT_EQ(la.vertex_buffer.label(), "scene_shared_lod_vb");
    EXPECT_EQ(la.index_buffer.label(), "scene_shared_lod_ib");
    EXPECT_TRUE(la.vertex_buffer == lb.vertex_buffer);
    EXPECT_EQ(la.index_count, 6u);
}

TEST_F(SceneResidency, MeshCacheForgetsMeshesThatAreGone) {
    Scene s = scene_create(false);
    // Each mesh dies at the end of its statement and its address may be given out again. The
    // number of entries is therefore not fixed, and only an upper bound is checked.
    for (int k = 0; k < 256; ++k) mesh_cache_slot(s, std::make_shared<Mesh>());
    auto alive = std::make_shared<Mesh>();
    EXPECT_LE(s.mesh_cache.size(), 256u);
    mesh_cache_slot(s, alive);
    EXPECT_EQ(s.mesh_cache.size(), 1u) << "the dead entries were purged before the lookup";
    EXPECT_EQ(s.mesh_cache_purge_threshold, 0u);
    // A new mesh at a dead one's address starts with a fresh entry.
    MeshCacheEntry& e = mesh_cache_slot(s, alive);
    // Marks the entry to show that a later lookup of the living mesh returns the same one with its
    // state kept.
    e.key_computed = true;
    EXPECT_TRUE(mesh_cache_slot(s, alive).key_computed);
}

// Four UV pairs of two floats make 32 bytes. Once the texture reads set 0 the buffer is dropped at
// the next preparation, although the node still has its UV list.
TEST_F(SceneResidency, SecondaryUvBufferOnlyWhileATextureReadsSetOne) {
    Scene s = scene_create(false);
    double h = quad_node(s);
    scene_set_secondary_uvs(s, h, Uv1List(4, {0.25f, 0.75f}));
    NodeMaterialInputs m;
    m.transmission.enabled = 1;
    m.transmission.transmission_factor = 1.0f;
    m.transmission.transmission_texture = {.state = 1, .runtime_id = 1, .texcoord = 1};
    scene_set_material(s, h, m);
    prepare(s);
    EXPECT_EQ(scene_node(s, h)->uv1_buffer.label(), "scene_node_refractive_uv1_vb");
    EXPECT_EQ(scene_node(s, h)->uv1_buffer.size(), 32u);
    m.transmission.transmission_texture.texcoord = 0;
    scene_set_material(s, h, m);
    prepare(s);
    EXPECT_FALSE(scene_node(s, h)->uv1_buffer);
}

TEST_F(SceneResidency, FullArenaKeepsOwnBuffersUntilTheGeometryChanges) {
    Scene s = scene_create(false);
    // 4 vertices of 96 bytes are 384, so the first node fills the arena. The 33 quads all differ
    // in size, so none of the others can share its range.
    gd.arena = geometry_arena_create(device(), 384);  // room for 4 vertices of one node only
    std::vector<double> nodes;
    for (int k = 0; k < 33; ++k) nodes.push_back(quad_node(s, 0.0f, 0.0f, 0.01f * float(k + 1)));
    testing::internal::CaptureStderr();
    prepare(s, &gd);
    prepare(s, &gd);
    std::string err = testing::internal::GetCapturedStderr();
    // Two preparations with many refused nodes print one line in total, so the message is neither
    // per node nor per frame.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(s.nodes[0].arena_placed, 1u);
    const SceneNode& refused = s.nodes[1];
    EXPECT_EQ(refused.arena_refused, 1);
    EXPECT_EQ(refused.arena_placed, 0u);
    EXPECT_TRUE(refused.vertex_buffer);
    EXPECT_EQ(gd.arena.vertex_end, 384u) << "refused nodes are not retried";
    std::vector<Vertex3D> v;
    std::vector<uint32_t> i;
    quad(0, 0, 0.5f, v, i);
    // New geometry makes node 1 eligible for another attempt. Node 0 gives up its range in the
    // same preparation, too late to help, so node 1 is refused again.
    scene_set_geometry(s, nodes[1], v, i);
    scene_set_geometry(s, nodes[0], {}, {});
    prepare(s, &gd);
    EXPECT_EQ(s.nodes[1].arena_refused, 1) << "retried once the geometry changed; the freed range is not yet reusable";
}

}  // namespace
}  // namespace alder
