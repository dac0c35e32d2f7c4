// Node table: handles, the live-node cursor and the writer rules of the building interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "engine/renderer/scene/materials.hpp"
#include "engine/renderer/scene/residency.hpp"
#include "scene_fixture.hpp"

namespace alder {
namespace {

using scene_test::quad;
using scene_test::quad_node;
using scene_test::vertex;

// A handle is a double that packs the generation above bit 32 and the slot index plus one below
// it. The first insert, generation 0 in slot 0, gives 1.0 and the second gives 2.0. Once slot 0 is
// freed and reused, its generation is 1 and the handle is 2^32 + 1.
TEST(SceneHandles, EncodeGenerationAndSlotAndRejectStaleOrVacant) {
    Scene s = scene_create(false);
    double a = scene_insert_node(s);
    double b = scene_insert_node(s);
    EXPECT_EQ(a, 1.0);
    EXPECT_EQ(b, 2.0);
    ASSERT_TRUE(scene_remove_node(s, a));
    EXPECT_FALSE(scene_handle_resolve(s, a)) << "stale generation";
    EXPECT_FALSE(scene_remove_node(s, a));
    // The vacant slot is reused with the next generation.
    double c = scene_insert_node(s);
    EXPECT_EQ(c, double((uint64_t(1) << 32) | 1));
    EXPECT_EQ(scene_handle_resolve(s, c), 0u);
    EXPECT_EQ(scene_handle_resolve(s, b), 1u);
    const double inf = std::numeric_limits<double>::infinity();
    // Each value fails on a different rule. 0.0 would mean a slot before the first, 3.0 names slot
    // 2 while the table has two slots, and the last one names slot 1 with generation 7 although
    // that slot is still at generation 0.
    for (double bad : {0.0, -1.0, std::nan(""), inf, 3.0, double((uint64_t(7) << 32) | 2)})
        EXPECT_FALSE(scene_handle_resolve(s, bad)) << bad;
    // A vacant slot between occupied ones still counts as an index.
    double d = scene_insert_node(s);
    // Freeing slot 1 must not renumber the slots after it: d was issued for slot 2 and has to
    // resolve there still.
    ASSERT_TRUE(scene_remove_node(s, b));
    EXPECT_EQ(d, 3.0);
    EXPECT_EQ(scene_handle_resolve(s, d), 2u);
}

TEST(SceneHandles, SlotWhoseGenerationNoLongerFitsADoubleIsRetired) {
    Scene s = scene_create(false);
    double h = scene_insert_node(s);
    // A double holds integers exactly up to 53 bits, and 32 of them go to the slot part, which
    // leaves 21 for the generation. 2^21 - 1 is the last one that fits. The next would make a
    // handle of 2^53 + 1, which rounds to another number, so the slot has to leave circulation.
    s.generations[0] = (uint64_t(1) << 21) - 1;
    // The generation was written behind the table's back, so the handle from the insert is stale
    // and has to be built again from the slot.
    h = scene_node_handle(s, 0);
    ASSERT_TRUE(scene_remove_node(s, h));
    double next = scene_insert_node(s);
    EXPECT_EQ(scene_handle_resolve(s, next), 1u) << "a new slot, not the retired one";
    EXPECT_EQ(s.nodes.size(), 2u);
}

TEST(SceneCursor, SkipsVacantSlotsAndCountsMissing) {
    Scene s = scene_create(false);
    double h[4];
    for (double& x : h) x = scene_insert_node(s);
    scene_remove_node(s, h[1]);
    LiveNodeCursor c;
    std::vector<uint32_t> seen;
    while (auto n = live_nodes_next(s, c)) seen.push_back(n->slot);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 2, 3}));
    // The advance returns how many of the requested steps found no live node. Two steps pass slots
    // 0 and 2 with none missing, so the next node is slot 3. Five steps over three live nodes
    // leave two missing.
    LiveNodeCursor c2;
    EXPECT_EQ(live_nodes_advance(s, c2, 2), 0u);
    EXPECT_EQ(live_nodes_next(s, c2)->slot, 3u);
    LiveNodeCursor c3;
    EXPECT_EQ(live_nodes_advance(s, c3, 5), 2u);
}

TEST(SceneCursorDeathTest, SlotBeyondGenerationsStops) {
    // This style runs the death statement in a freshly started copy of the test program, so
    // threads that are already running cannot disturb the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Scene s = scene_create(false);
    scene_insert_node(s);
    // Nodes and generations are parallel arrays indexed by slot. With one emptied, the cursor has
    // to stop the program instead of reading past the end.
    s.generations.clear();
    LiveNodeCursor c;
    EXPECT_DEATH(live_nodes_next(s, c), "out of range");
}

TEST(SceneWriters, InsertStartsAtBaseLevelWithNoMotion) {
    Scene s = scene_create(false);
    EXPECT_EQ(s.change_token, 1u);
    Mat4f t = mat4_identity();
    t[12] = 5.0f;
    SceneNode* n = scene_node(s, scene_insert_node(s, t));
    EXPECT_EQ(n->lod, -1);
    EXPECT_EQ(n->prev_transform, t);
    EXPECT_FALSE(node_has_geometry(*n));
    EXPECT_GT(n->local_bounds_min[0], n->local_bounds_max[0]) << "no geometry: an empty box";
    uint64_t token = s.change_token;
    EXPECT_GT(token, 1u) << "the shadow caches see the new node";
    // 99.0 decodes to slot 98, which this one-node table does not have, so the write is refused
    // before it touches the token.
    EXPECT_FALSE(scene_set_transform(s, 99.0, t));
    EXPECT_EQ(s.change_token, token) << "a refused write changes nothing";
    scene_set_flags(s, scene_node_handle(s, 0), NodeFlags{});
    EXPECT_GT(s.change_token, token);
}

TEST(SceneWriters, GeometryChangesMarkDirtyDropSecondaryUvsAndKeepBounds) {
    Scene s = scene_create(false);
    double h = quad_node(s, 1.0f, 2.0f, 0.5f);
    SceneNode* n = scene_node(s, h);
    // The quad is centred on (1, 2) with half size 0.5, so its box starts at x = 1 - 0.5 and ends
    // at y = 2 + 0.5.
    EXPECT_EQ(n->local_bounds_min[0], 0.5f);
    EXPECT_EQ(n->local_bounds_max[1], 2.5f);

    // One writer and the dirty flags it must raise. The two flags are independent, so a material
    // change must not cause geometry work, nor the reverse.
    struct Case {
        const char* what;
        std::function<void()> write;
        bool geometry, material;
    };
    std::vector<Case> cases = {
        {"inline geometry",
         [&] {
             std::vector<Vertex3D> v;
             std::vector<uint32_t> i;
             quad(0, 0, 2.0f, v, i);
             scene_set_geometry(s, h, v, i);
         },
         true, false},
        {"shared mesh",
         [&] {
             auto m = std::make_shared<Mesh>();
             quad(0, 0, 3.0f, m->vertices, m->indices);
             scene_set_shared_mesh(s, h, m);
         },
         true, false},
        {"material", [&] { scene_set_material(s, h, NodeMaterialInputs{}); }, false, true},
    };
    for (const Case& c : cases) {
        // Both flags are cleared before each write, otherwise a flag left by the previous case
        // would hide a writer that forgets to raise its own.
        n->geometry_dirty = n->material_dirty = 0;
        c.write();
        EXPECT_EQ(n->geometry_dirty, c.geometry ? 1 : 0) << c.what;
        EXPECT_EQ(n->material_dirty, c.material ? 1 : 0) << c.what;
    }
    // The last geometry written was the shared quad of half size 3 around the origin. The material
    // write that followed must leave the bounds as they were.
    EXPECT_EQ(n->local_bounds_max[0], 3.0f) << "bounds follow the shared mesh";
    EXPECT_TRUE(node_has_geometry(*n)) << "shared mesh with empty inline lists";
}

TEST(SceneWriters, NonFiniteTransformsAreRefusedAndTheNodeKeepsItsLastOne) {
    Scene s = scene_create(false);
    Mat4f good = mat4_identity();
    good[12] = 2.0f;
    double h = scene_insert_node(s, good);
    const float bad_values[] = {std::nanf(""), std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()};
    // The elements sample different parts of the matrix: 0 and 5 lie on the diagonal, 13 is in the
    // translation and 15 is the last corner. A check of the translation alone would let some of
    // them through.
    for (int element : {0, 5, 13, 15}) {
        for (float bad : bad_values) {
            Mat4f m = good;
            m[size_t(element)] = bad;
            const uint64_t token = s.change_token;
            testing::internal::CaptureStderr();
            EXPECT_FALSE(scene_set_transform(s, h, m)) << element << " " << bad;
            EXPECT_FALSE(scene_set_mesh_transform(s, h, m)) << element << " " << bad;
            const std::string err = testing::internal::GetCapturedStderr();
            // Two refused writes, one line of output each, hence two newlines. The unchanged token
            // shows that a refusal does not invalidate caches either.
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
            EXPECT_EQ(s.change_token, token);
        }
    }
    const SceneNode& n = *scene_node(s, h);
    // The bytes are compared, so even a change of sign on a zero would show. The temporary
    // identity matrix lives until the end of its full expression, which keeps its data pointer
    // valid during the comparison.
    EXPECT_EQ(std::memcmp(n.transform.data(), good.data(), sizeof good), 0);
    EXPECT_EQ(std::memcmp(n.prev_transform.data(), good.data(), sizeof good), 0);
    EXPECT_EQ(std::memcmp(n.mesh_transform.data(), mat4_identity().data(), sizeof good), 0);
    good[13] = 1.0f;
    EXPECT_TRUE(scene_set_transform(s, h, good));
    EXPECT_EQ(scene_node(s, h)->transform[13], 1.0f);
}

TEST(SceneWriters, GeometryWithIndicesPastItsVerticesIsRefusedOnce) {
    Scene s = scene_create(false);
    double h = scene_insert_node(s);
    struct Case {
        const char* what;
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
    };
    // In the second case two vertices allow the indices 0 and 1, so the 2 is one past the end. The
    // first case has no vertices at all, which makes any index invalid.
    std::vector<Case> cases = {{"indices without vertices", {}, {0, 1, 2}},
                               {"index past the vertex count", {vertex(0, 0, 0), vertex(1, 0, 0)}, {0, 1, 2}}};
    for (Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(scene_set_geometry(s, h, c.v, c.i)) << c.what;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("draws nothing"), std::string::npos) << err;
        EXPECT_FALSE(node_has_geometry(*scene_node(s, h))) << c.what;
    }
    auto lod = LodInput{.vertices = {vertex(0, 0, 0)}, .indices = {0, 0, 4}};
    // The output is captured only to keep the message out of the test log; its text is not checked
    // for levels.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(scene_set_lods(s, h, {lod}));
    testing::internal::GetCapturedStderr();
}

// The empty subclass gives these tests a suite name of their own while device() and prepare() come
// from the shared fixture.
class SceneWritersGpu : public scene_test::SceneGpuTest {};

TEST_F(SceneWritersGpu, SecondaryUvAndLevelChangesDropOrReuploadBuffers) {
    Scene s = scene_create(false);
    double h = quad_node(s);
    SceneNode* n = scene_node(s, h);
    // A buffer is put in by hand, so that its disappearance after the write proves the writer
    // dropped it.
    n->uv1_buffer = device().create_buffer({.label = "uv1", .size = 32, .usage = gpu::BufferUsage::Vertex});
    ASSERT_TRUE(scene_set_secondary_uvs(s, h, Uv1List(4, {0.5f, 0.5f})));
    EXPECT_FALSE(n->uv1_buffer) << "preparation makes it again only when absent";
    EXPECT_FALSE(scene_set_secondary_uvs(s, h, Uv1List(3))) << "one pair per vertex";

    std::vector<Vertex3D> v;
    std::vector<uint32_t> i;
    quad(0, 0, 0.1f, v, i);
    ASSERT_TRUE(scene_set_lods(s, h, {LodInput{.vertices = v, .indices = i, .coverage_threshold = 0.5f}}));
    prepare(s);
    ASSERT_EQ(n->lods.size(), 1u);
    EXPECT_EQ(n->lods[0].upload_pending, 0);
    EXPECT_EQ(n->lods[0].index_count, 6u);
    EXPECT_EQ(n->lods[0].vertex_buffer.label(), "scene_node_lod_vb");
    // Vertices and indices are the same as before and only the threshold moves from 0.5 to 0.4.
    // Replacing the levels still asks for a new upload, which the next preparation would perform.
    ASSERT_TRUE(scene_set_lods(s, h, {LodInput{.vertices = v, .indices = i, .coverage_threshold = 0.4f}}));
    EXPECT_EQ(n->lods[0].upload_pending, 1);
}

TEST_F(SceneWritersGpu, RemovingANodeReleasesWhatItHeld) {
    Scene s = scene_create(false);
    GpuDrivenState gd;
    gd.arena = geometry_arena_create(device(), geometry_arena_size_limit(device().limits()));
    gd.gpu_driven_enabled = true;
    std::vector<double> nodes;
    for (int k = 0; k < 32; ++k) nodes.push_back(quad_node(s));  // one shared geometry
    prepare(s, &gd);
    ASSERT_EQ(s.gpu_driven_active, 1);
    SceneNode* first = scene_node(s, nodes[0]);
    ASSERT_EQ(first->gi_slot_assigned, 1u);
    ASSERT_EQ(first->arena_placed, 1u);
    // The key and the slot number are copied out now because the removal below clears the node
    // that holds them.
    GeometryKey key = first->shared_key;
    uint32_t card = first->gi_slot;
    // The material record is planted by hand. After the removal its number 77 must be on the
    // retired list and the map must be empty.
    first->has_material_record = 1;
    first->material_key = material_key_build(*first);
    s.material_records.emplace(first->material_key, MaterialRecordEntry{77, 1});

    ASSERT_TRUE(scene_remove_node(s, nodes[0]));
    // All 32 quads share one geometry, so removing one node leaves 31 references in both maps. The
    // entries go, and the single arena placement retires, only when the loop below removes the
    // last node.
    EXPECT_EQ(s.shared_geometry.at(key).ref_count, 31u);
    EXPECT_EQ(s.arena_geometry.at(key).ref_count, 31u);
    EXPECT_EQ(s.free_gi_slots, (std::vector<int32_t>{int32_t(card)}));
    EXPECT_EQ(s.retired_material_records, (std::vector<uint32_t>{77}));
    EXPECT_TRUE(s.material_records.empty());
    for (size_t k = 1; k < nodes.size(); ++k) scene_remove_node(s, nodes[k]);
    EXPECT_TRUE(s.shared_geometry.empty());
    EXPECT_TRUE(s.arena_geometry.empty());
    EXPECT_EQ(s.retired_allocations.size(), 1u) << "the shared placement retires once";
}

TEST_F(SceneWritersGpu, ReusedTableSlotsKeepTheirUniformSlot) {
    Scene s = scene_create(false);
    std::vector<double> nodes;
    for (int k = 0; k < 3; ++k) nodes.push_back(quad_node(s, 0.1f * float(k)));
    prepare(s);
    EXPECT_EQ(s.next_uniform_slot, 3u);
    // A node that comes and goes every frame: the pool does not grow with it.
    for (int frame = 0; frame < 100; ++frame) {
        // The removal vacates table slot 1 and the insert takes that same slot again, so its
        // uniform slot can be kept. Taking a fresh one each time would bring the counter from 3 to
        // 103 after the loop.
        ASSERT_TRUE(scene_remove_node(s, nodes[1]));
        nodes[1] = quad_node(s, 0.5f);
        prepare(s);
    }
    EXPECT_EQ(s.next_uniform_slot, 3u);
    EXPECT_EQ(s.uniform_pool_capacity, 64u);
    const SceneNode& again = *scene_node(s, nodes[1]);
    EXPECT_EQ(again.uniform_slot, 1u);
    ASSERT_TRUE(again.uniform_bind_group);
    Uniforms3D u;
    // Uniform blocks lie 256 bytes apart in the staging memory, so slot 1 starts at byte 256. The
    // quad's position is in its vertices, not in its transform, so the translation is 0 while the
    // bounds start at 0.5 - 0.25 = 0.25.
    std::memcpy(&u, s.uniform_staging.data() + 256, sizeof u);
    EXPECT_EQ(u.model[12], 0.0f) << "the new node's own bytes";
    EXPECT_EQ(again.world_bounds_min[0], 0.25f);
}

TEST_F(SceneWritersGpu, ReferenceCountsSaturate) {
    Scene s = scene_create(false);
    double a = quad_node(s);
    prepare(s);
    GeometryKey key = scene_node(s, a)->shared_key;
    // The count is set to the largest 32-bit value. A plain increment by the second identical quad
    // would wrap it to 0 and make geometry that is in use look unreferenced.
    s.shared_geometry.at(key).ref_count = 0xFFFFFFFFu;
    quad_node(s);
    prepare(s);
    EXPECT_EQ(s.shared_geometry.at(key).ref_count, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace alder
