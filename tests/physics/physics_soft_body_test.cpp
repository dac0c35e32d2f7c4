// Soft bodies: a pinned cloth hanging, vertex access and bad input.
#include "fixture.hpp"

namespace {

using namespace physics_test;

// Drives the soft-body calls of the C API through one small cloth: create it, step the world, then
// read its vertices back by handle and index. The base fixture supplies the world and its
// stepping, and the two helpers here build the cloth and read one vertex. The tests cover hanging
// under gravity, moving and pinning single vertices, general body functions used on a soft body,
// and input that must yield handle 0 and add no body.
class SoftBodyTest : public WorldTest {
public:
    // A 1 m square in the x-z plane at height 2, corners 0 and 1 pinned.
    uint64_t cloth(const uint32_t* faces = nullptr, uint32_t face_count = 2, float gravity_factor = 1) {
        // Four floats per vertex: x, y, z and inverse mass. An inverse mass of 0 pins corners 0
        // and 1, while 1 leaves corners 2 and 3 free.
        const float v[16] = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 1, 0, 1, 1};
        // Two triangles that share the diagonal from corner 1 to corner 2.
        static const uint32_t square[6] = {0, 1, 2, 1, 3, 2};
        const float p[3] = {0, 2, 0}, q[4] = {0, 0, 0, 1};
        return alder_jolt_soft_body_create(world, v, 4, faces ? faces : square, face_count, p, q, 1, 0.0001f,
                                           gravity_factor, 0.05f, 0);
    }
    Vec vertex(uint64_t b, uint32_t i) {
        // The 7s are a marker: a call that left the output untouched would return (7, 7, 7), so
        // tests expecting zeros also prove that the output was written.
        float o[3] = {7, 7, 7};
        alder_jolt_soft_body_get_vertex_position(world, b, i, o);
        return {o[0], o[1], o[2]};
    }
};

TEST_F(SoftBodyTest, PinnedClothHangsBelowItsCorners) {
    uint64_t c = cloth();
    ASSERT_NE(c, 0u);
    EXPECT_EQ(alder_jolt_soft_body_vertex_count(world, c), 4u);
    Vec v2 = vertex(c, 2);
    // Positions come back in world space: local (0, 0, 1) plus the body position (0, 2, 0) gives
    // (0, 2, 1), exact because no step has run yet.
    EXPECT_EQ((std::array<float, 3>{v2.x, v2.y, v2.z}), (std::array<float, 3>{0, 2, 1}));
    step(180);
    for (uint32_t pinned : {0u, 1u}) EXPECT_NEAR(vertex(c, pinned).y, 2, 1e-5f);
    for (uint32_t free : {2u, 3u}) {
        Vec v = vertex(c, free);
        EXPECT_LT(v.y, 1.3f);      // swung down below the pinned edge
        EXPECT_GT(v.y, 2 - 1.1f);  // but held by its edges, not falling away
        // The polynomial is (v.y - 2)² + v.z², so the root is the distance to the pinned edge in
        // the y-z plane. Hanging straight down at y = 1, z = 0 it gives 1.
        EXPECT_NEAR(std::sqrt(v.y * v.y - 4 * v.y + 4 + v.z * v.z), 1, 0.1f);  // edge length kept
    }
}

TEST_F(SoftBodyTest, ClothWithoutGravityFactorStaysFlat) {
    uint64_t c = cloth(nullptr, 2, 0);
    step(60);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_NEAR(vertex(c, i).y, 2, 1e-4f);
}

TEST_F(SoftBodyTest, VertexAccessRoundTripsAndIgnoresBadIndices) {
    uint64_t c = cloth();
    const float at[3] = {0.25f, 3.5f, -0.75f};
    alder_jolt_soft_body_set_vertex_position(world, c, 3, at);
    Vec v = vertex(c, 3);
    EXPECT_EQ((std::array<float, 3>{v.x, v.y, v.z}), (std::array<float, 3>{0.25f, 3.5f, -0.75f}));
    // The cloth has vertices 0 to 3, so 4 is the first index out of range.
    alder_jolt_soft_body_set_vertex_position(world, c, 4, at);  // ignored
    Vec none = vertex(c, 4);
    EXPECT_EQ((std::array<float, 3>{none.x, none.y, none.z}), (std::array<float, 3>{0, 0, 0}));
    // Pinning a free corner keeps it where it is.
    alder_jolt_soft_body_set_vertex_inverse_mass(world, c, 3, 0);
    // Vertex 3 was written at 3.5 and then given inverse mass 0, so it must hold that height while
    // the free vertex 2 sinks.
    step(60);
    EXPECT_NEAR(vertex(c, 3).y, 3.5f, 1e-5f);
    EXPECT_LT(vertex(c, 2).y, 2);

    // Rigid bodies, stale handles and handle 0 are no soft bodies.
    uint64_t rigid = floor();
    Vec r = vertex(rigid, 0);
    EXPECT_EQ((std::array<float, 3>{r.x, r.y, r.z}), (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(alder_jolt_soft_body_vertex_count(world, rigid), 0u);
    EXPECT_EQ(alder_jolt_soft_body_vertex_count(world, 0), 0u);
    EXPECT_EQ(alder_jolt_soft_body_vertex_count(nullptr, c), 0u);
    alder_jolt_body_destroy(world, c);
    EXPECT_EQ(alder_jolt_soft_body_vertex_count(world, c), 0u);
    Vec gone = vertex(c, 0);
    EXPECT_EQ((std::array<float, 3>{gone.x, gone.y, gone.z}), (std::array<float, 3>{0, 0, 0}));
    // There is nothing to compare here; it is enough that the call returns with a null output.
    alder_jolt_soft_body_get_vertex_position(world, c, 0, nullptr);
}

TEST_F(SoftBodyTest, BodyFunctionsApplyToASoftBody) {
    uint64_t c = cloth();
    EXPECT_EQ(alder_jolt_body_is_added(world, c), 1);
    EXPECT_EQ(alder_jolt_body_is_active(world, c), 1);
    alder_jolt_body_set_object_layer(world, c, 3);
    alder_jolt_body_set_user_data(world, c, 42);
    alder_jolt_body_set_friction(world, c, 0.3f);
    alder_jolt_body_set_restitution(world, c, 0.1f);
    EXPECT_EQ(alder_jolt_body_get_object_layer(world, c), 3);
    EXPECT_EQ(alder_jolt_body_get_user_data(world, c), 42u);
    EXPECT_FLOAT_EQ(alder_jolt_body_get_friction(world, c), 0.3f);
    EXPECT_FLOAT_EQ(alder_jolt_body_get_restitution(world, c), 0.1f);
    EXPECT_EQ(alder_jolt_world_active_body_count(world), 0u);  // soft bodies are not counted
    EXPECT_EQ(alder_jolt_world_body_count(world), 1u);
    alder_jolt_body_destroy(world, c);
    EXPECT_EQ(alder_jolt_body_is_added(world, c), 0);
    EXPECT_EQ(alder_jolt_world_body_count(world), 0u);
}

TEST_F(SoftBodyTest, BadInputCreatesNothing) {
    const uint32_t out_of_range[6] = {0, 1, 2, 1, 3, 4};
    // Corner 0 appears twice, so the triangle has no area.
    const uint32_t degenerate[3] = {0, 0, 1};
    EXPECT_EQ(cloth(out_of_range, 2), 0u);
    EXPECT_EQ(cloth(degenerate, 1), 0u);
    EXPECT_EQ(cloth(nullptr, 0), 0u);
    const float v[12] = {0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 1, 1};
    const uint32_t tri[3] = {0, 1, 2};
    const float p[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1};
    // A count of 2 covers vertices 0 and 1 only, yet the triangle names index 2.
    EXPECT_EQ(alder_jolt_soft_body_create(world, v, 2, tri, 1, p, q, 1, 0, 1, 0, 0), 0u);
    EXPECT_EQ(alder_jolt_soft_body_create(nullptr, v, 3, tri, 1, p, q, 1, 0, 1, 0, 0), 0u);
    EXPECT_EQ(alder_jolt_soft_body_create(world, nullptr, 3, tri, 1, p, q, 1, 0, 1, 0, 0), 0u);
    float nan_v[12] = {0, 0, 0, 1, NAN, 0, 0, 1, 0, 0, 1, 1};
    EXPECT_EQ(alder_jolt_soft_body_create(world, nan_v, 3, tri, 1, p, q, 1, 0, 1, 0, 0), 0u);
    EXPECT_EQ(alder_jolt_world_body_count(world), 0u);
    // The same vertices and triangle succeed once every argument is good, which shows that the
    // refusals above came from the one argument spoilt in each call.
    EXPECT_NE(alder_jolt_soft_body_create(world, v, 3, tri, 1, p, q, 1, 0, 1, 0, 0), 0u);
    EXPECT_EQ(alder_jolt_world_body_count(world), 1u);
}

}  // namespace
