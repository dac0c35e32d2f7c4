// Mesh cards: the capture queue and its skips, the slot records and lighting uniform bytes, the
// lighting digest, and on the software driver the captured texels and their radiance.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/gi/card_capture_pass.hpp"
#include "engine/renderer/materials/scene_specialize.hpp"
#include "engine/renderer/path_tracer/pt_geometry.hpp"
#include "engine/renderer/path_tracer/pt_state.hpp"
#include "engine/renderer/scene/building.hpp"
#include "engine/renderer/scene/materials.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "scene_demo_content.hpp"
#include "scene_fixture.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

using scene_test::SceneGpuTest;

// The bytes are copied out because an offset into a byte array need not be aligned for a float,
// and reading through a cast pointer would break the aliasing rules.
float f32_at(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}
uint32_t u32_at(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Matrices are column-major, so elements 12 to 14 are the fourth column. A row-major reading would
// put the offset in the wrong place, and the byte checks on translation below depend on this
// order.
Mat4 translation(float x, float y, float z) {
    Mat4 m = mat4_identity();
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

// Fixture for the tests that need a scene. box() only inserts the node with its geometry and
// material; slots and queue entries are checked after the test itself calls prepare(s), so a test
// adds its boxes first and prepares once.
class GiCards : public SceneGpuTest {
protected:
    // A node of a box, prepared, so it has its GPU buffers, its six card slots and a queue entry.
    double box(Scene& s, std::array<float, 3> at, std::array<float, 3> albedo, std::array<float, 3> emissive = {}) {
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        // Half extents of 0.5 give a unit cube from -0.5 to 0.5 on each axis, the bounds that the
        // slot record test reads back.
        demo::demo_box({0.5f, 0.5f, 0.5f}, v, i);
        const double h = scene_insert_node(s, translation(at[0], at[1], at[2]));
        scene_set_geometry(s, h, std::move(v), std::move(i));
        NodeMaterialInputs m;
        // Three components are written; whatever else the material inputs hold keeps its default.
        std::copy(albedo.begin(), albedo.end(), m.base_color);
        std::copy(emissive.begin(), emissive.end(), m.emissive);
        scene_set_material(s, h, m);
        return h;
    }
};

// Each plan takes at most 20 nodes from the front of the queue, so 45 nodes need three plans. The
// test also checks the take step alone on a long queue, and that repeated preparation adds no
// duplicates.
TEST_F(GiCards, AQueueOf45IsTakenAs20And20And5InOrder) {
    Scene s = scene_create(false);
    std::vector<double> handles;
    // The unit boxes stand 2 apart along x and so never touch. Their slots follow insertion order.
    for (int k = 0; k < 45; ++k) handles.push_back(box(s, {float(k) * 2.0f, 0, 0}, {1, 1, 1}));
    prepare(s);
    ASSERT_EQ(s.gi_capture_requests, handles) << "preparation queues every new node once";
    // Nodes taken by earlier plans. It turns a position inside the batch into a position in the
    // whole queue.
    size_t at = 0;
    for (const size_t expected : {20u, 20u, 5u}) {
        // Planning removes what it takes, so the three calls must run in this order and none can
        // be repeated.
        const CardCapturePlan p = card_capture_plan(s, 1);
        ASSERT_EQ(p.nodes.size(), expected);
        // A node owns six consecutive slots, one for each face. The first node of the second batch
        // is number 20 overall and starts at slot 120.
        for (size_t k = 0; k < expected; ++k) EXPECT_EQ(s.nodes[p.nodes[k]].gi_slot, uint32_t(6 * (at + k)));
        EXPECT_EQ(p.draws.size(), 6 * expected);
        // After the first plan 25 nodes are left, after the second 5, after the third none, so the
        // drained flag is set by the last one alone.
        EXPECT_EQ(p.queue_drained, expected == 5u);
        at += expected;
    }
    EXPECT_TRUE(card_capture_plan(s, 1).nodes.empty());
    // A long queue loses nothing: 20 from the front, the rest in order.
    std::vector<double> many(100000);
    // Distinct values make a lost, doubled or reordered entry show up. They need not be real
    // handles, because the take step is tested here without a scene.
    for (size_t k = 0; k < many.size(); ++k) many[k] = double(k + 1);
    std::vector<double> queue = many;
    const std::vector<double> batch = card_capture_take(queue);
    EXPECT_EQ(batch, std::vector<double>(many.begin(), many.begin() + 20));
    EXPECT_EQ(queue, std::vector<double>(many.begin() + 20, many.end()));
    // Another preparation queues nothing again; a node flagged for recapture is queued once.
    scene_set_flags(s, handles[3], {.gi_recapture = 1});
    // The first call queues the flagged node. The second finds it still waiting, since nothing was
    // taken in between, and must not add it again.
    prepare(s);
    prepare(s);
    EXPECT_EQ(s.gi_capture_requests, std::vector<double>{handles[3]});
}

// Unusable queue entries are dropped without leaving a gap in the scratch layout, so valid nodes
// that follow them move up.
TEST_F(GiCards, BadHandlesAndUnfitNodesTakeNoRow) {
    Scene s = scene_create(false);
    const double a = box(s, {0, 0, 0}, {1, 1, 1});
    const double stale = box(s, {2, 0, 0}, {1, 1, 1});
    const double b = box(s, {4, 0, 0}, {1, 1, 1});
    const double high = box(s, {6, 0, 0}, {1, 1, 1});
    const double edge = box(s, {8, 0, 0}, {1, 1, 1});
    prepare(s);
    // Despite its name this is the node's index in the scene, not a card slot; it is compared with
    // the node indices in the plan.
    const uint32_t b_slot = *scene_handle_resolve(s, b);
    // There are 4,096 slots, 0 to 4,095, and a node needs six, so 4,090 is the highest usable
    // first slot. The values are set after prepare(), which has assigned the regular ones by then.
    scene_node(s, high)->gi_slot = 4091;  // would end at 4,096
    scene_node(s, edge)->gi_slot = 4090;  // ends at 4,095
    // The node is removed after preparation, so its handle was valid once and is now out of date.
    scene_remove_node(s, stale);
    // Handles are doubles, and converting NaN, an infinity or 1e300 to an integer is undefined in
    // C++. These entries check that such values are turned away as handles.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    s.gi_capture_requests = {0.0, -1.0, nan, inf, -inf, stale, a, 1e300, b, high, edge};
    const CardCapturePlan p = card_capture_plan(s, 1);
    // Of the eleven entries three remain: a, b and edge, in queue order.
    ASSERT_EQ(p.nodes.size(), 3u);
    EXPECT_EQ(p.nodes[0], *scene_handle_resolve(s, a));
    EXPECT_EQ(p.nodes[1], b_slot);
    EXPECT_EQ(p.nodes[2], *scene_handle_resolve(s, edge));
    // The next valid node takes the next scratch row; the 4,090 node writes slots up to 4,095.
    EXPECT_EQ(p.draws[6].y, 64u);
    // Draws come six to a node, so draw 6 is the first face of b. It starts the second scratch row
    // at x 0, y 64, and its uniform block lies at 6 x 256 = 1,536 bytes.
    EXPECT_EQ(p.draws[6].x, 0u);
    EXPECT_EQ(p.draws[6].uniform_offset, 6u * 256u);
    EXPECT_EQ(p.draws.back().card_slot, 4095u);
    // The last draw is face 5 of the edge node: slot 4,090 + 5 = 4,095, in the sixth 64-texel
    // column at x 320.
    EXPECT_EQ(p.draws.back().x, 5u * 64u);
    // A node without indices is not captured either.
    scene_node(s, a)->index_count = 0;
    // The handle itself is still valid here; the refusal comes from the index count of 0.
    EXPECT_FALSE(card_capture_resolve(s, a));
}

// The records are compared byte by byte at fixed offsets, so moving a field or changing its
// padding fails here.
TEST_F(GiCards, SlotMetaAndCaptureParamsBytes) {
    Scene s = scene_create(false);
    const double h = box(s, {1, 2, 3}, {0.25f, 0.5f, 0.75f}, {2, 0, 0});
    prepare(s);
    SceneNode& n = *scene_node(s, h);
    // A world matrix that scales x by 2: the normal matrix scales x by 1/2 and the card normal of
    // +X is still +X after normalising; a rotation about z turns the +X card towards +Y.
    Mat4 w = translation(1, 2, 3);
    // Column 0 becomes (0, 2, 0) and column 1 (-1, 0, 0): object x points along world +Y at double
    // length, and object y along world -X.
    w[0] = 0.0f;
    w[1] = 2.0f;
    w[4] = -1.0f;
    w[5] = 0.0f;
    // Normals transform by the inverse transpose, which keeps the rotation and inverts the scale.
    // The column of length 2 therefore comes back with length 1/2, and the one of length 1 is
    // unchanged.
    const std::array<float, 9> nm = card_normal_matrix(w);
    EXPECT_NEAR(nm[1], 0.5f, 1e-6f);   // column 0: N × (1, 0, 0) = (0, 0.5, 0)
    EXPECT_NEAR(nm[3], -1.0f, 1e-6f);  // column 1
    const SlotMeta m = card_slot_meta(n, w, nm, 0);
    // The record is 160 bytes: normal with the face in w at 0, bounds at 16 and 32, world matrix
    // at 48, and the normal matrix at 112 as three columns of 16 bytes.
    std::array<uint8_t, 160> b{};
    std::memcpy(b.data(), &m, 160);
    // The +X normal goes through the normal matrix to (0, 0.5, 0) and is normalised to (0, 1, 0).
    EXPECT_NEAR(f32_at(b.data() + 0), 0.0f, 1e-6f);
    EXPECT_NEAR(f32_at(b.data() + 4), 1.0f, 1e-6f);
    EXPECT_EQ(f32_at(b.data() + 12), 0.0f) << "face 0";
    EXPECT_EQ(f32_at(b.data() + 16), -0.5f) << "object-space bounds min";
    EXPECT_EQ(f32_at(b.data() + 28), 0.0f);
    EXPECT_EQ(f32_at(b.data() + 32), 0.5f) << "bounds max";
    EXPECT_EQ(f32_at(b.data() + 48 + 4), 2.0f) << "world matrix, column-major";
    EXPECT_EQ(f32_at(b.data() + 48 + 48), 1.0f) << "translation x";
    EXPECT_NEAR(f32_at(b.data() + 112 + 4), 0.5f, 1e-6f) << "normal matrix column 0";
    // Each column is padded to four floats, so the fourth of the nine tightly packed values lands
    // at 112 + 16 = 128 and not at 124.
    EXPECT_NEAR(f32_at(b.data() + 128), -1.0f, 1e-6f) << "normal matrix column 1";
    EXPECT_EQ(f32_at(b.data() + 140), 0.0f) << "w 0";
    EXPECT_EQ(card_slot_meta(n, w, nm, 5).normal_ws[3], 5.0f);

    // Singular and NaN world matrices get the identity normal matrix.
    Mat4 flat = mat4_identity();
    // A z scale of 0 makes the determinant 0, so there is no inverse to take the normal matrix
    // from.
    flat[10] = 0.0f;
    Mat4 bad = mat4_identity();
    bad[5] = std::numeric_limits<float>::quiet_NaN();
    const std::array<float, 9> id = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(card_normal_matrix(flat), id);
    EXPECT_EQ(card_normal_matrix(bad), id);

    // The two flags say whether base colour and emissive are textured. They are passed with
    // different values so that swapping them would be noticed in the w components at 76 and 92.
    const auto c = card_capture_params(n, 3, true, false);
    const Mat4 vp = mesh_card_capture_projection(3, n.local_bounds_min, n.local_bounds_max);
    // The comparison is bit for bit: the matrix in the uniform block has to be the one projected
    // from the node's object-space bounds for the same face.
    EXPECT_EQ(std::memcmp(c.data(), vp.data(), 64), 0);
    EXPECT_EQ(f32_at(c.data() + 64), 0.25f);
    EXPECT_EQ(f32_at(c.data() + 72), 0.75f);
    EXPECT_EQ(f32_at(c.data() + 76), 1.0f) << "base colour textured";
    // The emissive value 2 goes through as it is, not clamped to 1.
    EXPECT_EQ(f32_at(c.data() + 80), 2.0f);
    EXPECT_EQ(f32_at(c.data() + 92), 0.0f) << "no emissive texture";
}

// Inputs shared by the byte and digest tests. The values are picked so that each conversion shows:
// a direction of length 5, a slot count over the cap, and different colour channels.
CardLightInputs light_inputs() {
    CardLightInputs in;
    in.sun_direction = {0.0f, 3.0f, 4.0f};
    in.sun_intensity = 2.0f;
    in.sun_color = {1.0f, 0.5f, 0.25f};
    in.sky_color = {0.5f, 0.5f, 1.0f};
    in.sky_intensity = 0.5f;
    in.active_slots = 5000;
    in.cascades_valid = true;
    for (size_t c = 0; c < 3; ++c) {
        in.shadow_vps[c] = mat4_identity();
        // The cascades get the scales 2, 3 and 4, so a matrix written to the wrong place can be
        // told from the right one.
        in.shadow_vps[c][0] = float(c + 2);
    }
    in.splits = {8.0f, 25.0f, 80.0f};
    in.view = translation(0, 0, -5);
    in.capture_generation = 3;
    return in;
}

TEST(GiCardLight, ParamsBytes) {
    CardLightInputs in = light_inputs();
    auto b = card_light_params(in);
    // The direction (0, 3, 4) has length 5 and is normalised to (0, 0.6, 0.8).
    EXPECT_FLOAT_EQ(f32_at(b.data() + 4), 0.6f);
    EXPECT_FLOAT_EQ(f32_at(b.data() + 8), 0.8f);
    EXPECT_EQ(f32_at(b.data() + 12), 2.0f) << "raw intensity";
    // Offset 20 is the green channel: 0.5 x 2 = 1. The raw intensity is kept beside the
    // premultiplied colour.
    EXPECT_EQ(f32_at(b.data() + 20), 1.0f) << "sun colour x intensity";
    EXPECT_EQ(f32_at(b.data() + 40), 0.5f) << "sky colour x intensity";
    EXPECT_EQ(u32_at(b.data() + 48), 1024u);
    EXPECT_EQ(u32_at(b.data() + 52), 16u);
    EXPECT_EQ(u32_at(b.data() + 56), 64u);
    // 5,000 slots are asked for and 4,096 written, the same limit that the capture plan keeps.
    EXPECT_EQ(u32_at(b.data() + 60), 4096u) << "active slots capped";
    // The matrices start at 64 and take 64 bytes each, so the third begins at 192, where its x
    // scale of 4 is read.
    EXPECT_EQ(f32_at(b.data() + 64 + 128), 4.0f) << "third cascade matrix";
    EXPECT_EQ(f32_at(b.data() + 260), 25.0f);
    // Offset 56 in the view matrix is element 14, the z translation.
    EXPECT_EQ(f32_at(b.data() + 272 + 56), -5.0f) << "view matrix";
    EXPECT_EQ(f32_at(b.data() + 336), 1.0f);
    EXPECT_EQ(f32_at(b.data() + 340), 1.0f) << "cascades valid";
    EXPECT_EQ(f32_at(b.data() + 344), 0.0f) << "software path";

    // Without cascades: identity matrices and infinite splits. A NaN sun gives a floored
    // direction, negative intensities no colour.
    in.cascades_valid = false;
    // Only one component is NaN, yet the whole direction has to read 0, y included, or the NaN
    // would spread into the lighting.
    in.sun_direction = {std::nanf(""), 1.0f, 0.0f};
    in.sun_intensity = -1.0f;
    in.sky_intensity = std::nanf("");
    b = card_light_params(in);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(f32_at(b.data() + 4 * k), 0.0f) << "a NaN direction lights nothing";
    EXPECT_EQ(f32_at(b.data() + 12), -1.0f) << "intensity as stored";
    EXPECT_EQ(f32_at(b.data() + 16), 0.0f) << "no colour from a negative intensity";
    in.sun_direction = {0.0f, 0.0f, 0.0f};
    // Infinity differs from the -1 above: a finite negative intensity is stored unchanged and only
    // its colour becomes 0, while a non-finite one is stored as 0 too.
    in.sun_intensity = std::numeric_limits<float>::infinity();
    b = card_light_params(in);
    EXPECT_EQ(f32_at(b.data() + 4), 0.0f) << "a zero direction stays 0";
    EXPECT_EQ(f32_at(b.data() + 12), 0.0f) << "a non-finite intensity reads 0";
    EXPECT_EQ(f32_at(b.data() + 16), 0.0f);
    EXPECT_EQ(f32_at(b.data() + 32), 0.0f);
    // The inputs still hold the scale 4 for this cascade; reading 1 shows that they are replaced
    // by the identity when the cascades are not valid.
    EXPECT_EQ(f32_at(b.data() + 64 + 128), 1.0f);
    EXPECT_TRUE(std::isinf(f32_at(b.data() + 256)));
    EXPECT_EQ(f32_at(b.data() + 340), 0.0f);
}

// The digest decides whether the cards are lit again. An input left out of it would leave old
// radiance in the atlas after that input changed.
TEST(GiCardLight, DigestFollowsEveryInputButTheView) {
    const CardLightInputs base = light_inputs();
    const uint64_t d = card_light_digest(base);
    EXPECT_EQ(card_light_digest(base), d);
    CardLightInputs v = base;
    v.view = mat4_identity();
    EXPECT_EQ(card_light_digest(v), d) << "the camera alone does not relight";
    // Each edit is made to a fresh copy of the base inputs, so a changed digest can come from that
    // one field alone.
    auto changed = [&](auto edit) {
        CardLightInputs in = base;
        edit(in);
        return card_light_digest(in) != d;
    };
    EXPECT_TRUE(changed([](CardLightInputs& in) { in.sun_direction[0] = 0.1f; }));
    EXPECT_TRUE(changed([](CardLightInputs& in) { in.sun_intensity = 2.5f; }));
    EXPECT_TRUE(changed([](CardLightInputs& in) { in.sky_color[1] = 0.6f; }));
    // An element in the middle of the last matrix is edited, so a digest over just the first
    // cascade would fail.
    EXPECT_TRUE(changed([](CardLightInputs& in) { in.shadow_vps[2][5] = 2.0f; }));
    EXPECT_TRUE(changed([](CardLightInputs& in) { in.splits[1] = 26.0f; }));
    EXPECT_TRUE(changed([](CardLightInputs& in) { in.cascades_valid = false; }));
    EXPECT_TRUE(changed([](CardLightInputs& in) { in.active_slots = 12; }));
    EXPECT_TRUE(changed([](CardLightInputs& in) { in.capture_generation = 4; }));
}

// On the software driver: a red box by the origin inside a cascade, a green emissive box far out
// of it, and a third box whose slots the lighting later leaves behind the active count.
class GiCardsGpu : public GiCards {
protected:
    // RGBA8 or RGBA16F texels of one square block.
    std::vector<uint8_t> block(const gpu::Texture& t, uint32_t x, uint32_t y, uint32_t size, uint32_t bpt) {
        // A texture-to-buffer copy needs rows in multiples of 256 bytes. A 64-texel row of 4 bytes
        // is exactly 256; a 16-texel row of 8 bytes is 128 and is padded to 256.
        const uint32_t bpr = (size * bpt + 255) / 256 * 256;
        gpu::Buffer rb = device().create_buffer(
            {.label = "card readback", .size = uint64_t(bpr) * size, .usage = gpu::BufferUsage::CopyDst | gpu::BufferUsage::CopySrc});
        auto enc = device().create_command_encoder({.label = "card readback"});
        enc.copy_texture_to_buffer({.texture = t, .origin = {x, y, 0}},
                                   {.buffer = rb, .layout = {.bytes_per_row = bpr, .rows_per_image = size}},
                                   {size, size, 1});
        // This submits an encoder of its own, so the passes that fill the atlas must have been
        // submitted before block() is called.
        queue().submit(enc.finish());
        const std::vector<uint8_t> raw = read_buffer(rb, 0, uint64_t(bpr) * size);
        std::vector<uint8_t> out;
        // The row padding is dropped here, so callers can index the result as tightly packed
        // texels.
        for (uint32_t r = 0; r < size; ++r)
            out.insert(out.end(), raw.begin() + r * bpr, raw.begin() + r * bpr + size * bpt);
        return out;
    }
    // The card texel at the centre of a slot's block.
    std::array<uint8_t, 4> card_centre(const gpu::Texture& atlas, uint32_t slot) {
        // The atlas has 64 blocks in a row, each 64 texels wide. Slot 70, for example, lies at x 6
        // x 64 = 384, y 64.
        const std::vector<uint8_t> b = block(atlas, (slot % 64) * 64, (slot / 64) * 64, 64, 4);
        const size_t at = (32 * 64 + 32) * 4;
        return {b[at], b[at + 1], b[at + 2], b[at + 3]};
    }
    // The radiance atlas uses the same slot grid with blocks of 16 texels. Each texel is four half
    // floats, 8 bytes, so after conversion the index counts four floats per texel.
    std::array<float, 4> radiance_centre(const gpu::Texture& atlas, uint32_t slot) {
        const std::vector<float> f =
            shader_test::halves_to_floats(block(atlas, (slot % 64) * 16, (slot / 64) * 16, 16, 8));
        const size_t at = (8 * 16 + 8) * 4;
        return {f[at], f[at + 1], f[at + 2], f[at + 3]};
    }
};

// Capture, cascade clears and lighting are recorded into one encoder in that order, because the
// lighting reads the results of both earlier steps. Submission comes before the first readback.
TEST_F(GiCardsGpu, RedAndGreenBoxCardsAndTheirRadiance) {
    Scene s = scene_create(false);
    box(s, {0, 0, 0}, {1, 0, 0});
    box(s, {100, 0, 0}, {0, 1, 0}, {0, 0.5f, 0});
    box(s, {3, 0, 0}, {1, 1, 1}, {1, 1, 1});
    prepare(s);
    MeshCards cards = mesh_cards_create(device(), queue());
    auto enc = device().create_command_encoder({.label = "cards"});
    bool drained = false;
    const std::vector<uint32_t> captured =
        card_capture_record(cards, s, queue(), enc, {}, nullptr, &drained);
    ASSERT_EQ(captured.size(), 3u);
    EXPECT_TRUE(drained);
    EXPECT_EQ(cards.capture_generation, 1u);

    // Three cascades of 64 x 64 cleared to the far plane; cascade 0 looks down on x, z in -2..2.
    std::array<gpu::Texture, 3> depth;
    CardLightShadows shadows;
    for (size_t c = 0; c < 3; ++c) {
        depth[c] = device().create_texture({.label = "test cascade",
                                            .size = {64, 64, 1},
                                            .format = gpu::TextureFormat::Depth32Float,
                                            .usage = gpu::TextureUsage::RenderAttachment |
                                                     gpu::TextureUsage::TextureBinding});
        shadows.views[c] = depth[c].create_view();
        gpu::RenderPassEncoder clear = enc.begin_render_pass(
            {.label = "test cascade clear",
             .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = shadows.views[c]}});
        // The pass draws nothing; beginning and ending it is enough to clear the cascade. With no
        // casters in the maps, no box shadows another.
        clear.end();
    }
    // A point is lit when its depth is at most the stored one. The red top at y = 0.5 has depth (5
    // - 0.5) / 10 = 0.45, in front of the cleared far plane.
    shadows.sampler = device().create_sampler({.label = "test comparison", .compare = gpu::CompareFunction::LessEqual});
    CardLightInputs in;
    in.sun_direction = {0, 1, 0};
    // An intensity of pi cancels the 1 / pi of a diffuse surface, so a white surface facing the
    // sun receives exactly 1 from it.
    in.sun_intensity = 3.14159265f;
    in.sky_color = {0.2f, 0.2f, 0.2f};
    in.sky_intensity = 1.0f;
    // Three boxes of six slots each, so all of them are lit in this first pass.
    in.active_slots = 18;
    in.cascades_valid = true;
    Mat4 vp{};  // x -> x / 2, z -> y / 2, depth (5 - y) / 10
    vp[0] = 0.5f;
    vp[9] = 0.5f;
    vp[6] = -0.1f;
    vp[14] = 0.5f;
    vp[15] = 1.0f;
    // All three cascades cover the same area, so it does not matter which one a split distance
    // selects. The box at x = 3 projects to 1.5 and the one at x = 100 to 50, both outside.
    in.shadow_vps = {vp, vp, vp};
    in.splits = {8, 25, 80};
    in.capture_generation = cards.capture_generation;
    EXPECT_TRUE(card_light_record(cards, queue(), enc, in, shadows, nullptr));
    // The digest is remembered when the pass is recorded, not when it is submitted, so an encoder
    // holding a recorded pass must not be thrown away.
    EXPECT_FALSE(card_light_record(cards, queue(), enc, in, shadows, nullptr)) << "same digest: no pass";
    queue().submit(enc.finish());

    const uint32_t red = 0, green = 6, white = 12;
    ASSERT_EQ(s.nodes[captured[0]].gi_slot, red);
    ASSERT_EQ(s.nodes[captured[1]].gi_slot, green);
    // Albedo texels with the packed normal: +X (1, 0.5), -X (0, 0.5), +Y (0.5, 1), -Z (1, 1).
    const std::array<std::array<uint8_t, 4>, 4> albedo_want = {
        {{255, 0, 0, 255}, {255, 0, 0, 0}, {255, 0, 0, 128}, {255, 0, 0, 255}}};
    const std::array<uint8_t, 4> emissive_alpha = {128, 128, 255, 255};
    const std::array<uint32_t, 4> faces = {0, 1, 2, 5};
    for (size_t k = 0; k < 4; ++k) {
        // The packed normal is split over two textures: its first component is the albedo alpha,
        // its second the emissive alpha.
        const auto a = card_centre(cards.albedo_atlas, red + faces[k]);
        const auto e = card_centre(cards.emissive_atlas, red + faces[k]);
        // One step of tolerance is allowed because 0.5 x 255 = 127.5 may round either way.
        for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(a[size_t(ch)], albedo_want[k][size_t(ch)], 1) << "face " << faces[k];
        EXPECT_NEAR(e[3], emissive_alpha[k], 1) << "face " << faces[k];
        EXPECT_EQ(e[0], 0);
    }
    const auto g = card_centre(cards.emissive_atlas, green + 2);
    EXPECT_NEAR(g[1], 188, 1) << "emissive 0.5 stored as sRGB";
    EXPECT_EQ(card_centre(cards.albedo_atlas, green + 3)[1], 255);

    // Radiance: the red top in the cascade sees the sun (1) and the sky (0.2); its sides nothing.
    const auto top = radiance_centre(cards.radiance_atlas, red + 2);
    EXPECT_NEAR(top[0], 1.2f, 0.01f);
    EXPECT_NEAR(top[1], 0.0f, 1e-3f);
    EXPECT_EQ(top[3], 1.0f);
    EXPECT_NEAR(radiance_centre(cards.radiance_atlas, red + 0)[0], 0.0f, 1e-3f);
    // The green top is outside every cascade: sky and emission only.
    const auto far = radiance_centre(cards.radiance_atlas, green + 2);
    EXPECT_NEAR(far[1], 0.2f + 0.5f, 0.01f);
    EXPECT_NEAR(radiance_centre(cards.radiance_atlas, green + 3)[1], 0.5f, 0.01f) << "bottom: emission";
    const auto lit_white = radiance_centre(cards.radiance_atlas, white + 2);
    EXPECT_NEAR(lit_white[0], 0.2f + 1.0f, 0.01f) << "white top at x = 3, past the cascade: sky and emission";

    // Fewer active slots: the third box's texels are written 0.
    enc = device().create_command_encoder({.label = "cards"});
    // Only the slot count changes. That alone gives a new digest, so the next call records a pass.
    in.active_slots = 12;
    EXPECT_TRUE(card_light_record(cards, queue(), enc, in, shadows, nullptr));
    queue().submit(enc.finish());
    // Box three owns slots 12 to 17, all at or past the new count. Alpha tells the cases apart: 1
    // for a lit texel, 0 for an inactive one.
    for (const uint32_t slot : {white, white + 2, white + 5, 17u}) {
        const auto t = radiance_centre(cards.radiance_atlas, slot);
        EXPECT_EQ(t[0], 0.0f);
        EXPECT_EQ(t[3], 0.0f);
    }
    EXPECT_NEAR(radiance_centre(cards.radiance_atlas, red + 2)[0], 1.2f, 0.01f);
}

// With ray queries: the sun is traced against the scene's acceleration structure, so a box under
// a roof has a dark top while an open box's top is lit; the digest follows the scene generation.
TEST_F(GiCardsGpu, RayTracedSunShadowsTheRoofedBoxTop) {
    if (!device().features().contains(gpu::Feature::RayQuery) ||
        device().limits().max_acceleration_structures_per_shader_stage < 1)
        GTEST_SKIP() << "the device has no ray queries";
    // The path tracer may still be null at this point; the rebuild loop below runs until it exists
    // and has its top-level structure.
    Renderer r;
    r.device = device();
    r.queue = queue();
    r.hardware_ray_query = true;
    Scene s = scene_create(true);
    box(s, {0, 0, 0}, {1, 0, 0});
    box(s, {10, 0, 0}, {1, 0, 0});
    // The roof spans y 1.5 to 2.5 right above a box whose top is at 0.5, so a ray going straight
    // up from that top hits it.
    const double roof_node = box(s, {10, 2, 0}, {1, 1, 1});
    prepare(s);
    MeshCards cards = mesh_cards_create(device(), queue(), ray_query_preamble(device()));
    ASSERT_TRUE(cards.light_hw_pipeline);
    auto enc = device().create_command_encoder({.label = "cards"});
    const std::vector<uint32_t> captured = card_capture_record(cards, s, queue(), enc, {}, nullptr);
    ASSERT_EQ(captured.size(), 3u);
    // One rebuild may not finish all the work. The limit of 8 turns a rebuild that never completes
    // into a failed assertion instead of an endless loop.
    for (int k = 0; k < 8 && (!r.path_tracer || !r.path_tracer->tlas || !s.blas_requests.empty()); ++k)
        rebuild_ray_scene(r, s, enc, nullptr);
    ASSERT_TRUE(s.blas_requests.empty());
    ASSERT_TRUE(r.path_tracer && r.path_tracer->tlas);
    CardLightInputs in;
    in.sun_direction = {0, 1, 0};
    in.sun_intensity = 3.14159265f;
    in.sky_color = {0.2f, 0.2f, 0.2f};
    in.sky_intensity = 1.0f;
    in.active_slots = 16;  // the roof's last two slots stay dark
    in.cascades_valid = true;
    in.capture_generation = cards.capture_generation;
    in.hardware = true;
    // The generation comes from the path tracer, not from the scene, because it has to describe
    // the geometry in the structure being traced.
    in.scene_generation = r.path_tracer->geometry_generation;
    EXPECT_TRUE(card_light_record_hw(cards, queue(), enc, in, r.path_tracer->tlas, nullptr));
    EXPECT_FALSE(card_light_record_hw(cards, queue(), enc, in, r.path_tracer->tlas, nullptr)) << "same digest";
    queue().submit(enc.finish());

    const uint32_t open = 0, roofed = 6, roof = 12;
    ASSERT_EQ(s.nodes[captured[1]].gi_slot, roofed);
    EXPECT_NEAR(radiance_centre(cards.radiance_atlas, open + 2)[0], 1.2f, 0.01f) << "open top: sun and sky";
    // Just the sun is blocked by the roof; the sky term of 0.2 is added without an occlusion test.
    EXPECT_NEAR(radiance_centre(cards.radiance_atlas, roofed + 2)[0], 0.2f, 0.01f) << "roofed top: sky only";
    // Green is read here because the roof is white; on the red boxes that channel would be 0.
    EXPECT_NEAR(radiance_centre(cards.radiance_atlas, roof + 2)[1], 1.2f, 0.01f) << "the roof's top is lit";
    EXPECT_NEAR(radiance_centre(cards.radiance_atlas, open + 0)[0], 0.0f, 1e-3f) << "a side faces away";
    for (const uint32_t slot : {roof + 4, roof + 5}) EXPECT_EQ(radiance_centre(cards.radiance_atlas, slot)[3], 0.0f);

    // The roof taken away: a new scene generation relights, and the roofed top sees the sun.
    ASSERT_TRUE(scene_remove_node(s, roof_node));
    prepare(s);
    enc = device().create_command_encoder({.label = "cards"});
    // The removal gives the scene a new generation, and the traced structure has to catch up with
    // it before it is used for lighting.
    for (int k = 0; k < 8 && r.path_tracer->geometry_generation != s.generation; ++k) rebuild_ray_scene(r, s, enc, nullptr);
    in.scene_generation = r.path_tracer->geometry_generation;
    // The capture generation is unchanged, so the scene generation is what makes this a new
    // digest.
    EXPECT_TRUE(card_light_record_hw(cards, queue(), enc, in, r.path_tracer->tlas, nullptr));
    queue().submit(enc.finish());
    EXPECT_NEAR(radiance_centre(cards.radiance_atlas, roofed + 2)[0], 1.2f, 0.01f);
}

}  // namespace
}  // namespace alder
