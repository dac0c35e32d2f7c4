// Transparency: the mode switch, the frame's decision, the far-to-near order, joint pages, the
// translucent pass's passes and attachments on the recording device, and weighted, sorted and
// reactive results on the software driver; the coloured shadows of glass.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/construct.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/frame/frame_3d.hpp"
#include "engine/renderer/frame/pass_context.hpp"
#include "engine/renderer/graph/compiler.hpp"
#include "engine/renderer/materials/material_system.hpp"
#include "engine/renderer/materials/scene_shader.hpp"
#include "base/half_float.hpp"
#include "engine/renderer/passes/embedded_wgsl.hpp"
#include "engine/renderer/passes/planar_pass.hpp"
#include "engine/renderer/passes/refraction.hpp"
#include "engine/renderer/passes/sorted_transparency.hpp"
#include "engine/renderer/passes/transparency_state.hpp"
#include "engine/renderer/scene/building.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "engine/renderer/shadows/shadow_pass.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "engine/renderer/shadows/transmitted_shadows.hpp"
#include "engine/renderer/passes/sky.hpp"
#include "platform/gpu/recording.hpp"
#include "scene_demo_content.hpp"
#include "scene_demo_frame.hpp"
#include "shader_support.hpp"
#include "test_device.hpp"

namespace alder {
namespace {

using shader_test::EnvGuard;

// Builds a float from its exact bit pattern, so that a test can choose the sign of a NaN:
// 0x7fc00000 is a positive quiet NaN and 0xffc00000 the negative one. The copy through memcpy
// avoids reading an integer object as a float, which the language does not allow.
float bits_float(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

TEST(TransparencyMode, EnvironmentTable) {
    // Empty text and an unset variable both mean Auto, mode 1, and so does a word that is not
    // recognised. Letter case and surrounding white space are ignored, but the whole word must
    // match: "weighted2" and "oit x" fall back to 1 instead of reading as 2.
    struct Case {
        std::optional<std::string> text;
        uint32_t mode;
    };
    const Case cases[] = {{std::nullopt, 1}, {"", 1},          {"auto", 1},      {"1", 1},         {"true", 1},
                          {"yes", 1},        {"0", 0},         {"off", 0},       {"SORTED", 0},    {" OFF\n", 0},
                          {"2", 2},          {"OIT", 2},       {"\tWEIGHTED ", 2}, {"WeIgHtEd", 2}, {"weighted2", 1},
                          {"oit x", 1}};
    for (const Case& c : cases) {
        EnvGuard env("ALDER_TRANSPARENCY", c.text);
        EXPECT_EQ(transparency_mode_from_env(), c.mode) << (c.text ? "'" + *c.text + "'" : "unset");
    }
}

TEST(TransparencyMode, FrameDecisionRule) {
    // In Auto the threshold is inclusive: 64 transparent draws select weighted blending and 63 do
    // not. Mode 2 asks for weighted blending from one draw on, but with none there is nothing to
    // resolve and it stays off. Mode 0 stays sorted even at 100000 draws.
    struct Case {
        uint32_t mode;
        uint64_t transparent;
        bool weighted;
    };
    for (const Case c : {Case{1, 64, true}, Case{1, 63, false}, Case{1, 0, false}, Case{2, 0, false},
                         Case{2, 1, true}, Case{0, 100000, false}}) {
        EXPECT_EQ(transparency_decide({.mode = c.mode, .transparent_draws = c.transparent}).weighted, c.weighted)
            << c.mode << " " << c.transparent;
    }
    // Reactive needs TAA and the switch, then any of the three reasons.
    const TransparencyDecisionInputs base{.mode = 1, .transparent_draws = 3, .taa = true, .reactive_switch = true};
    EXPECT_TRUE(transparency_decide(base).reactive);
    // The copy is put back to the passing base before the next condition is removed, so each
    // failing step differs from it in one field. The last steps keep the draw count at zero and
    // add one of the other reasons instead.
    TransparencyDecisionInputs in = base;
    in.reactive_switch = false;
    EXPECT_FALSE(transparency_decide(in).reactive) << "no reactive without the switch";
    in = base;
    in.taa = false;
    EXPECT_FALSE(transparency_decide(in).reactive);
    in = base;
    in.transparent_draws = 0;
    EXPECT_FALSE(transparency_decide(in).reactive);
    in.custom_reactive = true;
    EXPECT_TRUE(transparency_decide(in).reactive);
    in.custom_reactive = false;
    in.transmissive_draws = 1;
    EXPECT_TRUE(transparency_decide(in).reactive);
}

// Visible blend nodes through the frame's count: culled and (with refraction on) transmissive ones
// do not count; 64 select weighted blending in Auto, 63 do not.
TEST(TransparencyMode, AutoThresholdCountsVisibleBlendNodes) {
    // The switch is pinned to off for the whole test, and the reset makes the next read take it
    // from the environment instead of a cached value. The last check depends on it: TAA and
    // visible blend draws are both present there, so only the switch can keep the reactive mask
    // off.
    EnvGuard reactive("ALDER_TEMPORAL_REACTIVE", "0");
    switches_reset();
    Renderer r;
    r.transparency_mode = 1;
    r.physical_transmission = true;
    Scene s = scene_create(false);
    // Inserts one three-vertex blend node. Visibility is written straight into the node's
    // in_frustum flag, so the count can be tested without a camera or a culling pass. A
    // transmissive node keeps alpha mode 2 as well, which is why it can count as a blended draw
    // once refraction is off.
    auto blend_node = [&](bool visible, bool transmissive) {
        std::vector<Vertex3D> v(3);
        const double h = scene_insert_node(s);
        scene_set_geometry(s, h, v, {0, 1, 2});
        NodeMaterialInputs m;
        m.alpha_mode = 2;
        m.opacity = 0.5f;
        if (transmissive) {
            m.transmission.enabled = 1;
            m.transmission.transmission_factor = 0.5f;
        }
        scene_set_material(s, h, m);
        scene_node(s, h)->in_frustum = visible ? 1 : 0;
    };
    for (int i = 0; i < 63; ++i) blend_node(true, false);
    blend_node(false, false);
    blend_node(true, true);
    // The scene's flag is set by hand, since no frame runs here to set it. The count depends on
    // it: clearing it further down makes Weighted see no visible draw although the nodes are still
    // there.
    s.has_blend_nodes = 1;
    // 65 nodes are in the scene, and two are left out: the culled one, and the transmissive one
    // that the refraction pass takes.
    EXPECT_EQ(transparency_count_transparent_draws(r, s), 63u);
    EXPECT_FALSE(transparency_frame_decision(r, s).weighted);
    blend_node(true, false);
    EXPECT_EQ(transparency_count_transparent_draws(r, s), 64u);
    EXPECT_TRUE(transparency_frame_decision(r, s).weighted);
    // With refraction off the transmissive pane is blended like the others, so the blended count
    // becomes 64 + 1 = 65 and the transmissive count 0. The pane is counted on one side or the
    // other, not on both.
    r.physical_transmission = false;
    EXPECT_EQ(transparency_count_transparent_draws(r, s), 65u) << "without refraction a transmissive pane blends";
    EXPECT_EQ(transparency_count_transmissive_draws(r, s), 0u);
    r.transparency_mode = 2;
    s.has_blend_nodes = 0;
    EXPECT_FALSE(transparency_frame_decision(r, s).weighted) << "Weighted with no visible draw stays off";
    r.taa_enabled = true;
    s.has_blend_nodes = 1;
    EXPECT_FALSE(transparency_frame_decision(r, s).reactive) << "no reactive without ALDER_TEMPORAL_REACTIVE";
    switches_reset();  // the next read sees the restored environment
}

// Four models share one mesh of three primitives. With the identity as view-projection, small
// boxes at the origin are in view and the model moved by 50 along x is not. That leaves three
// blended draws: the bounded one, the one with empty bounds and, while refraction is off, the
// refractive one.
TEST(TransparencyMode, CachedModelsCountInViewAndRoutedOnes) {
    std::vector<CachedModel> models(4);
    ModelPrimitiveMap prims;
    ModelPrimitive blend;
    blend.alpha_mode = 2;
    blend.local_min[0] = blend.local_min[1] = blend.local_min[2] = -0.1f;
    blend.local_max[0] = blend.local_max[1] = blend.local_max[2] = 0.1f;
    ModelPrimitive empty_bounds = blend;  // never culled
    // A minimum above its maximum marks a box that holds nothing. Such a primitive is counted
    // whatever the view, because there is no box to test.
    empty_bounds.local_min[0] = 1.0f;
    empty_bounds.local_max[0] = -1.0f;
    ModelPrimitive refracted = blend;
    refracted.transmission_enabled = 1;
    refracted.transmission_factor = 0.7f;
    prims[1] = std::vector<ModelPrimitive>{blend, empty_bounds, refracted};
    for (size_t i = 0; i < models.size(); ++i) {
        models[i].transform = mat4_identity();
        models[i].mesh_key = 1;
        models[i].primitive_index = std::min<size_t>(i, 2);
    }
    models[3].primitive_index = 0;
    models[3].transform[12] = 50.0f;  // out of view
    CachedTransparencySource src;
    src.models = &models;
    src.primitives = &prims;
    src.view_proj = mat4_identity();
    EXPECT_EQ(cached_models_count_blend(src), 3u);
    src.imported_refraction = 1;
    EXPECT_EQ(cached_models_count_blend(src), 2u);
    // Index 7 is past the three primitives of the mesh. The model is skipped rather than read out
    // of range, which leaves only the one with empty bounds.
    models[0].primitive_index = 7;  // does not resolve
    EXPECT_EQ(cached_models_count_blend(src), 1u);
}

TEST(TransparencyMode, RefractionSwitchText) {
    // Anything but a recognised off word leaves refraction on, including "no". White space and
    // letter case do not matter for the words that are recognised.
    struct Case {
        std::optional<std::string> text;
        bool on;
    };
    for (const Case& c : {Case{std::nullopt, true}, Case{"", true}, Case{" OFF ", false}, Case{"False", false},
                          Case{"0", false}, Case{"no", true}, Case{"1", true}})
        EXPECT_EQ(gltf_refraction_from_text(c.text), c.on) << (c.text ? "'" + *c.text + "'" : "unset");
}

// Each text anchor of the refractive variants stops with its sentence when the text lacks it.
TEST(TransparencyModeDeathTest, RefractiveAnchorsStopOnAMutilatedText) {
    // The threadsafe style runs the death-test statement in a freshly started process instead of a
    // plain fork. That matters in a program whose graphics libraries may have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string scene(scene_shader_source());
    // Cuts the first occurrence of one anchor out of the real scene shader. If the shader is
    // reworded, the piece is no longer found and the expectation on the position says so, instead
    // of the test going on with an unchanged text.
    auto without = [&](std::string_view piece) {
        std::string t = scene;
        const size_t at = t.find(piece);
        EXPECT_NE(at, std::string::npos) << piece;
        if (at != std::string::npos) t.erase(at, piece.size());
        return t;
    };
    EXPECT_DEATH(core_refractive_source(without("@group(3) @binding(1) var<uniform> joints_prev: JointMatrices;"),
                                        false, false, false),
                 "scene shader joint declaration changed; refractive ABI injection must be updated");
    EXPECT_DEATH(core_refractive_source(without("    @location(6) prev_clip: vec4<f32>,\n"), false, false, false),
                 "refractive model-scale injection must be updated");
    EXPECT_DEATH(core_refractive_source(scene, true, true, false),
                 "folded four-bind-group targets cannot add native reflection inputs");
    EXPECT_DEATH(core_refractive_source(without("    out.uv = in.uv;\n"), false, false, true),
                 "scene vertex ABI changed; refractive UV1 injection must be updated");
    EXPECT_DEATH(core_refractive_source(scene + "\nfn layered_secondary_uv(in: VertexOutputScene) {}\n", false, false, true),
                 "layered refractive vertex ABI changed; specialization must be updated");
    // The untouched text is the control: it goes through and comes out with the reactive output at
    // location 2, so the stops on mutilated texts are not caused by the shader source itself.
    EXPECT_NE(refractive_reactive_source(scene, false, false, false).find("@location(2) reactive"), std::string::npos);
}

TEST(TransparencyOrder, TotalOrderFarToNearWithTies) {
    const float pnan = bits_float(0x7fc00000u), nnan = bits_float(0xffc00000u);
    const float inf = std::numeric_limits<float>::infinity();
    struct In {
        float depth;
        uint64_t key;
    };
    // Cached models have keys below 3 here; nodes from 3 on.
    const std::vector<In> in = {{1.0f, 4},  {nnan, 0},  {-0.0f, 1}, {pnan, 5}, {1.0f, 3}, {0.0f, 2},
                                {-inf, 6},  {1.0f, 0},  {inf, 7},   {2.0f, 8}};
    // Only the depth and the draw key are filled in, since these two decide the order. The input
    // mixes infinities, both zeros and both NaN signs; an ordinary less-than, which is false for
    // each comparison with a NaN, could not order such a list reliably.
    std::vector<SortedDrawItem> items;
    for (const In& i : in) {
        SortedDrawItem d;
        d.depth_key = i.depth;
        d.draw_key = i.key;
        items.push_back(d);
    }
    sorted_draws_order(items);
    std::vector<uint64_t> keys;
    for (const SortedDrawItem& d : items) keys.push_back(d.draw_key);
    // +NaN, +inf, 2, three at 1 by key (cached 0 before nodes 3 and 4), +0, -0, -inf, -NaN.
    EXPECT_EQ(keys, (std::vector<uint64_t>{5, 7, 8, 0, 3, 4, 2, 1, 6, 0}));
    // Key 0 appears twice in the input, at depth 1 and at the negative NaN, so the key alone does
    // not tell which of them came last. The sign and NaN tests on the last depth settle it.
    EXPECT_TRUE(std::signbit(items.back().depth_key) && std::isnan(items.back().depth_key));
    // As floats the two zeros compare equal; the order key tells them apart and puts -0 below +0,
    // which is what makes the order total.
    EXPECT_LT(total_order_key(-0.0f), total_order_key(0.0f));

    // Custom draws keep list order at equal depth; interleaving draws the built-in one first on a tie.
    std::vector<MaterialDrawItem> custom(4);
    const float depths[] = {1.0f, 3.0f, 1.0f, nnan};
    for (int i = 0; i < 4; ++i) {
        // The mesh key records the position in the list, so the sorted result shows how equal
        // depths were handled: the two draws at depth 1 keep the order 0 then 2, as a stable sort
        // gives.
        custom[i].view_depth = depths[i];
        custom[i].mesh_key = uint64_t(i);
    }
    custom_translucent_order(custom);
    EXPECT_EQ(custom[0].mesh_key, 1u);
    EXPECT_EQ(custom[1].mesh_key, 0u);
    EXPECT_EQ(custom[2].mesh_key, 2u);
    EXPECT_EQ(custom[3].mesh_key, 3u);
    std::vector<SortedDrawItem> builtin(2);
    builtin[0].depth_key = 3.0f;
    builtin[1].depth_key = 0.5f;
    // The result has one entry per draw, true for a built-in one. Depth 3 is a tie, so the
    // built-in draw goes first and the custom one second; the two customs at 1 follow, then the
    // built-in at 0.5, and the custom with the negative NaN ends the list.
    EXPECT_EQ(interleave_order(builtin, custom), (std::vector<bool>{true, false, false, false, true, false}));
}

TEST(TransparencyOrder, JointPagesOfCachedOffsets) {
    struct Case {
        float offset;
        size_t pages;
        uint32_t page;  // 0: the default group, else entry page - 1
    };
    const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    // The offset is divided by 1024 and cut to a whole number: 1023.9 gives 0, 1024 gives 1 and
    // 2048 gives 2. What does not name an entry falls back to page 0, as 5120 does with four
    // pages, 2048 with one page, a negative offset, an infinity or a NaN.
    for (const Case c : {Case{0.0f, 4, 0}, Case{1023.9f, 4, 0}, Case{-5.0f, 4, 0}, Case{2048.0f, 4, 2},
                         Case{1024.0f, 4, 1}, Case{5120.0f, 4, 0}, Case{2048.0f, 1, 0}, Case{nan, 4, 0},
                         Case{inf, 4, 0}, Case{-inf, 4, 0}})
        EXPECT_EQ(sorted_joint_page(c.offset, c.pages), c.page) << c.offset << " of " << c.pages;
}

// A camera at the origin looking down -z, 90 degrees each way: (x, y, z) lands at ndc (x, y) / -z.
TEST(TransparencyOrder, RenderAreaHoldsTheItemsProjectedBoxes) {
    // The matrix is column-major. Element 11 makes w equal to -z, so the divide gives x / -z and y
    // / -z, and a point behind the eye gets a negative w. Elements 10 and 14 only shape the depth,
    // which the expected rectangles do not depend on.
    Mat4 view_proj{};
    view_proj[0] = view_proj[5] = 1.0f;
    view_proj[10] = -1.0f;
    view_proj[14] = -0.1f;
    view_proj[11] = -1.0f;
    auto item = [](std::array<float, 3> mn, std::array<float, 3> mx) {
        SortedDrawItem i;
        i.bounds_min = mn;
        i.bounds_max = mx;
        return i;
    };
    const float nan = std::nanf("");
    // x in [-1, 0], y in [0, 1] at z = -2 is ndc [-0.5, 0] x [0, 0.5]: pixels 16..32 both ways
    // of 64, two more each side.
    const SortedDrawItem square = item({-1.0f, 0.0f, -2.0f}, {0.0f, 1.0f, -2.0f});
    struct Case {
        const char* what;
        std::vector<SortedDrawItem> items;
        std::optional<gpu::RenderArea> area;
    };
    // Pixel rows run downward, so the y range is flipped. In the union case the second box is ndc
    // 0.25 to 0.5 across and -0.5 to -0.25 up, pixels 40 to 48 both ways; together with 16 to 32
    // and two pixels of margin that is 14 to 50, a size of 36. The clamped case would run past the
    // left and the lower edge, so it is cut to 0..34 across and 30..64 down.
    const Case cases[] = {
        {"one box", {square}, gpu::RenderArea{14, 14, 20, 20}},
        {"a deeper box shrinks toward the centre", {item({-1.0f, 0.0f, -4.0f}, {0.0f, 1.0f, -2.0f})},
         gpu::RenderArea{14, 14, 20, 20}},
        {"two boxes: their union", {square, item({0.5f, -1.0f, -2.0f}, {1.0f, -0.5f, -2.0f})},
         gpu::RenderArea{14, 14, 36, 36}},
        {"held to the target", {item({-9.0f, -9.0f, -2.0f}, {0.0f, 0.0f, -2.0f})}, gpu::RenderArea{0, 30, 34, 34}},
        {"an unknown box", {square, SortedDrawItem{}}, std::nullopt},
        {"a box reaching behind the eye", {item({-1.0f, 0.0f, -2.0f}, {0.0f, 1.0f, 1.0f})}, std::nullopt},
        {"a NaN bound", {item({-1.0f, nan, -2.0f}, {0.0f, 1.0f, -2.0f})}, std::nullopt},
        {"off screen", {item({10.0f, 0.0f, -2.0f}, {11.0f, 1.0f, -2.0f})}, std::nullopt},
        {"no items", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<gpu::RenderArea> got = sorted_items_render_area(c.items, view_proj, 64, 64);
        // An empty optional covers two kinds of input: boxes that cannot be projected, such as
        // ones with unknown or NaN bounds or reaching behind the eye, and lists that leave no
        // pixels to draw. Presence is asserted first, so the field checks read a value that both
        // sides have.
        ASSERT_EQ(got.has_value(), c.area.has_value()) << c.what;
        if (!got) continue;
        EXPECT_EQ(got->x, c.area->x) << c.what;
        EXPECT_EQ(got->y, c.area->y) << c.what;
        EXPECT_EQ(got->width, c.area->width) << c.what;
        EXPECT_EQ(got->height, c.area->height) << c.what;
    }
}

// ---- frames ----

// A grey backdrop two units behind the origin and square panes in front of it, seen head on.
struct Pane {
    float z = 0.0f;
    float x = 0.0f;
    std::array<float, 3> color{0.9f, 0.2f, 0.2f};
    float opacity = 0.5f;
    float transmission = 0.0f;  // above 0: an opaque glass pane of this factor
    float thickness = 0.0f;
    float yaw = 0.0f;  // radians about +y
    float roughness = -1.0f;  // below 0: 0.6, or 0.05 for glass
    uint32_t base_texture = 0;  // texture store index of the base colour
};
// The backdrop is inserted first and the panes after it in list order, so node 0 is the bricks and
// node 1 the first pane; a test further down moves the glass by that index. The list order is also
// the insertion order, which the order-independence test reverses.
void transparency_scene(Scene& s, const std::vector<Pane>& panes) {
    auto box = [&](std::array<float, 3> half, float z, const NodeMaterialInputs& m, float yaw = 0.0f, float x = 0.0f) {
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        demo::demo_box(half, v, i);
        Mat4f t = mat4_identity();
        // A rotation about +y in column-major form: columns 0 and 2 hold (cos, 0, -sin) and (sin,
        // 0, cos), and the last column the position. With a yaw of 0 this is the identity plus a
        // translation.
        t[0] = t[10] = std::cos(yaw);
        t[2] = -std::sin(yaw);
        t[8] = std::sin(yaw);
        t[12] = x;
        t[14] = z;
        const double h = scene_insert_node(s, t);
        scene_set_geometry(s, h, std::move(v), std::move(i));
        scene_set_material(s, h, m);
    };
    NodeMaterialInputs back;
    back.textures[0] = demo::kBrickBase;
    box({6.0f, 6.0f, 0.05f}, -2.0f, back);
    for (const Pane& p : panes) {
        NodeMaterialInputs m;
        for (int k = 0; k < 3; ++k) m.base_color[k] = p.color[k];
        m.opacity = p.opacity;
        m.alpha_mode = 2;
        m.roughness = 0.6f;
        // The test is for a non-zero factor, so NaN, infinity and negative factors also take the
        // glass branch. They become opaque nodes with transmission enabled and an unusable factor,
        // which is the input the refraction-draw test needs. A factor of 0 leaves an ordinary
        // blend pane.
        if (p.transmission != 0.0f) {
            m.alpha_mode = 0;
            m.opacity = 1.0f;
            m.roughness = 0.05f;
            m.transmission.enabled = 1;
            m.transmission.transmission_factor = p.transmission;
            m.transmission.thickness_factor = p.thickness;
        }
        if (p.roughness >= 0.0f) m.roughness = p.roughness;
        m.textures[0] = p.base_texture;
        box({0.6f, 0.6f, 0.01f}, p.z, m, p.yaw, p.x);
    }
}

// A refractive cached-model primitive drawn from a prepared glass node's buffers and bind groups
// (own geometry, its local bounds); the node is hidden so that only the model draws.
ModelPrimitive glass_primitive(SceneNode& n) {
    ModelPrimitive p;
    p.material_bind_group = n.material_bind_group;
    p.refraction_bind_group = n.refraction_bind_group;
    p.vertex_buffer = n.vertex_buffer;
    p.index_buffer = n.index_buffer;
    p.index_count = n.index_count;
    p.transmission_enabled = 1;
    p.transmission_factor = 1.0f;
    for (int a = 0; a < 3; ++a) p.local_min[a] = n.local_bounds_min[a], p.local_max[a] = n.local_bounds_max[a];
    n.hidden = 1;
    return p;
}

// The eye is on the +z side at a distance of 3, so a larger pane z is nearer to it and the bricks
// at -2 lie behind each pane the tests place.
const demo::OrbitCamera kHeadOn{.target = {0.0f, 0.0f, 0.0f}, .yaw = 0.0f, .pitch = 0.0f, .distance = 3.0f};

// Follows a graph name to the texture of the current plan: name to resource, then plan and
// resource to the physical entry. Each step can fail and gives null, for example when the frame
// had no such pass. The pointer refers to the renderer's own table, so it is looked up again after
// each frame instead of being kept.
const gpu::Texture* graph_texture(Renderer& r, const char* name) {
    if (!r.current_graph) return nullptr;
    const auto it = r.current_graph->resource_by_name.find(name);
    if (it == r.current_graph->resource_by_name.end()) return nullptr;
    const PhysicalEntry* e = graph_physical_resource_find(r.graph_physical, r.current_graph->plan_id, it->second);
    return e && e->texture ? &e->texture : nullptr;
}

// A transient target has no copy-source usage: a full-screen draw copies it into one that has.
gpu::Texture readable_copy(Renderer& r, const gpu::Texture& src) {
    // The three vertices land at (-1, -1), (3, -1) and (-1, 3), a single triangle that covers the
    // target. The fragment loads the texel at its own integer position, so values arrive without
    // filtering, and the 32-bit float target keeps them unrounded.
    static constexpr const char* kCopy = R"(
@group(0) @binding(0) var src: texture_2d<f32>;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    return vec4<f32>(f32(i & 1u) * 4.0 - 1.0, f32(i >> 1u) * 4.0 - 1.0, 0.0, 1.0);
}
@fragment fn fs(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {
    return textureLoad(src, vec2<i32>(floor(p.xy)), 0);
}
)";
    const gpu::Device& d = r.device;
    const gpu::BindGroupLayout layout = d.create_bind_group_layout(
        {.label = "test_copy_layout",
         .entries = {{.binding = 0,
                      .visibility = gpu::ShaderStage::Fragment,
                      .texture = {.sample_type = gpu::TextureSampleType::Float,
                                  .view_dimension = gpu::TextureViewDimension::D2}}}});
    const gpu::ShaderModule m = d.create_shader_module({.label = "test_copy", .code = kCopy});
    const gpu::RenderPipeline p = d.create_render_pipeline(
        {.label = "test_copy",
         .layout = d.create_pipeline_layout({.label = "test_copy", .bind_group_layouts = {layout}}),
         .vertex = {.module = m, .entry_point = "vs"},
         .fragment = gpu::FragmentState{.module = m,
                                        .entry_point = "fs",
                                        .targets = {{.format = gpu::TextureFormat::Rgba32Float}}}});
    // The copy has the source's size, so texel positions carry over. Four 32-bit floats make 16
    // bytes per texel, the size that callers pass when they read the copy back.
    gpu::Texture out = d.create_texture({.label = "test_copy_target",
                                         .size = {src.width(), src.height(), 1},
                                         .format = gpu::TextureFormat::Rgba32Float,
                                         .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc});
    const gpu::BindGroup bg = d.create_bind_group(
        {.label = "test_copy", .layout = layout, .entries = {{.binding = 0, .texture_view = src.create_view()}}});
    gpu::CommandEncoder enc = d.create_command_encoder({.label = "test_copy"});
    {
        // The inner scope ends the pass encoder's life before the command encoder is finished,
        // which must not happen while a pass is still open.
        gpu::RenderPassEncoder pass = enc.begin_render_pass(
            {.label = "test_copy",
             .color_attachments = {{.view = out.create_view(), .load_op = gpu::LoadOp::Clear, .store_op = gpu::StoreOp::Store}}});
        pass.set_pipeline(p);
        pass.set_bind_group(0, bg);
        pass.draw(3, 1, 0, 0);
        pass.end();
    }
    r.queue.submit(enc.finish());
    return out;
}

// Red channel of a transient target at its centre and at its corner.
std::array<float, 2> transient_red(Renderer& r, const gpu::Texture& t) {
    // The centre lies under a pane that sits at the origin, and the corner is texel (0, 0), which
    // the panes here leave uncovered, so one call gives a covered and an uncovered value.
    const gpu::Texture copy = readable_copy(r, t);
    const std::vector<uint8_t> raw = shader_test::read_texture(r.device, r.queue, copy, 16);
    const size_t centre = (size_t(copy.height() / 2) * copy.width() + copy.width() / 2) * 16;
    float c = 0.0f, corner = 0.0f;
    std::memcpy(&c, raw.data() + centre, 4);
    std::memcpy(&corner, raw.data(), 4);
    return {c, corner};
}

// One renderer serves all the tests of the suite, which spares building the device and the
// pipelines for each of them. Whatever a test changes in it is still there for the next one, so
// SetUp puts back the TAA, glow and mode settings, and tests that resize it or add cached models
// undo that themselves.
class TransparencyFrames : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The environment is settled before the renderer is created, and the reset drops values
        // that earlier suites may have cached. The reactive switch stays on for the suite, so a
        // test gets a reactive mask as soon as it turns TAA on and has something transparent in
        // view.
        unsetenv("ALDER_SKIP");
        unsetenv("ALDER_TRANSPARENCY");
        setenv("ALDER_TEMPORAL_REACTIVE", "1", 1);
        switches_reset();
        renderer_ = new Renderer(negotiate_renderer_device(nullptr, kSize, kSize, kSize, kSize));
        demo::demo_renderer_setup(*renderer_);
    }
    static void TearDownTestSuite() {
        delete renderer_;
        unsetenv("ALDER_TEMPORAL_REACTIVE");
        switches_reset();
    }
    void SetUp() override {
        Renderer& r = *renderer_;
        r.taa_enabled = false;
        r.glow_enabled = false;
        r.transparency_mode = 0;
        // The backend's message count only matters as a difference: it is stored here and compared
        // in TearDown, so a validation message caused by a frame of the test fails that test, even
        // when its pictures are right.
        messages_ = gpu::backend_validation_message_count();
    }
    void TearDown() override { EXPECT_EQ(gpu::backend_validation_message_count(), messages_); }

    // One complete frame from the head-on camera, with the wait at the end so that the GPU work is
    // done before a test reads a target. Each call passes the same time and the same step of 1/60,
    // so pictures of different frames can be compared.
    void frame(Scene& s) {
        Renderer& r = *renderer_;
        renderer_begin_frame(r);
        demo::demo_frame(r, s, kHeadOn, profiler_, 0.0f, 1.0f / 60.0f);
        r.device.poll(gpu::PollType::Wait);
    }
    // The centre texel (or the one at x, y) of a render-size texture, as floats per channel.
    std::vector<float> centre(const gpu::Texture& t, uint32_t bytes_per_texel, bool halves,
                              std::optional<std::array<uint32_t, 2>> xy = std::nullopt) {
        Renderer& r = *renderer_;
        const std::vector<uint8_t> raw = shader_test::read_texture(r.device, r.queue, t, bytes_per_texel);
        const std::array<uint32_t, 2> p = xy.value_or(std::array<uint32_t, 2>{t.width() / 2, t.height() / 2});
        const size_t at = (size_t(p[1]) * t.width() + p[0]) * bytes_per_texel;
        std::vector<uint8_t> texel(raw.begin() + long(at), raw.begin() + long(at + bytes_per_texel));
        if (halves) return shader_test::halves_to_floats(texel);
        std::vector<float> out;
        for (uint8_t b : texel) out.push_back(float(b) / 255.0f);
        return out;
    }
    std::vector<float> hdr_centre() { return centre(renderer_->targets.hdr.texture, 8, true); }
    // Renders one frame of the given panes in a scene of its own and returns the HDR texel at the
    // centre. The mode is left set on the shared renderer, so a check of weighted_transparency
    // after the call speaks about the frame that was just drawn.
    std::vector<float> hdr_with(const std::vector<Pane>& panes, uint32_t mode) {
        renderer_->transparency_mode = mode;
        Scene s = scene_create(false);
        transparency_scene(s, panes);
        frame(s);
        return hdr_centre();
    }

    static constexpr uint32_t kSize = 64;
    static Renderer* renderer_;
    Profiler profiler_;
    uint64_t messages_ = 0;
};
Renderer* TransparencyFrames::renderer_ = nullptr;

// Compares red, green and blue and leaves alpha out. The tolerance is absolute up to 1 and
// relative above it: with 1/255 a channel of 4.0 may be off by 4/255, since HDR values are not
// bounded by 1.
void expect_close(const std::vector<float>& a, const std::vector<float>& b, float tolerance, const char* what) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(a[k], b[k], tolerance * std::max(1.0f, std::fabs(b[k]))) << what << " channel " << k;
}

// With a single layer the weight cancels out: the weighted colour divided by the weight is the
// pane's own colour c, and the revealage is 1 - 0.5. Both modes then give 0.5 c + 0.5 B over a
// backdrop B, so the weighted result can be held to the sorted one within 1/255.
TEST_F(TransparencyFrames, OneLayerWeightedEqualsTheSortedBlend) {
    const std::vector<float> backdrop = hdr_with({}, 0);
    const std::vector<float> sorted = hdr_with({Pane{}}, 0);
    EXPECT_FALSE(renderer_->weighted_transparency);
    const std::vector<float> weighted = hdr_with({Pane{}}, 2);
    EXPECT_TRUE(renderer_->weighted_transparency);
    EXPECT_GT(std::fabs(sorted[0] - backdrop[0]) + std::fabs(sorted[1] - backdrop[1]), 0.01f)
        << "the pane changes the pixel";
    expect_close(weighted, sorted, 1.0f / 255.0f, "one layer");
}

// The weighted targets are cleared only where the frame's panes reach: what an earlier frame left
// elsewhere in them never reaches the picture.
TEST_F(TransparencyFrames, WeightedTargetsLeftFromAnEarlierFrameStayOutOfThePicture) {
    // Column 12 lies in the left part of the 64-pixel image, under the pane at x = -0.9 and clear
    // of the one at x = 0.9. Reading this one place in three frames shows the backdrop, the
    // covered value and then the backdrop again.
    auto hdr_left = [&] { return centre(renderer_->targets.hdr.texture, 8, true, std::array<uint32_t, 2>{12, kSize / 2}); };
    hdr_with({}, 2);
    const std::vector<float> backdrop = hdr_left();
    // This frame fills the weighted targets on the left. The next one has its pane on the right
    // only, so its clear does not reach the left and the old values may still be there; the
    // resolve has to stay out of that part.
    hdr_with({Pane{.x = -0.9f}}, 2);
    const std::vector<float> covered = hdr_left();
    EXPECT_GT(std::fabs(covered[0] - backdrop[0]) + std::fabs(covered[1] - backdrop[1]), 0.01f)
        << "the left pane covers the pixel";
    hdr_with({Pane{.x = 0.9f}}, 2);
    EXPECT_TRUE(renderer_->weighted_transparency);
    expect_close(hdr_left(), backdrop, 1.0f / 512.0f, "left of the right pane");
}

TEST_F(TransparencyFrames, TwoHalfLayersRevealAQuarterInEitherOrder) {
    const Pane near_pane{.z = 0.5f, .color = {0.2f, 0.3f, 0.9f}};
    const Pane far_pane{.z = 0.0f, .color = {0.9f, 0.2f, 0.2f}};
    const std::vector<float> a = hdr_with({near_pane, far_pane}, 2);
    const gpu::Texture* reveal = graph_texture(*renderer_, "transparency-revealage");
    ASSERT_TRUE(reveal);
    EXPECT_NEAR(transient_red(*renderer_, *reveal)[0], 0.25f, 1e-3f) << "revealage (1 - 0.5)(1 - 0.5)";
    const std::vector<float> b = hdr_with({far_pane, near_pane}, 2);
    EXPECT_NEAR(transient_red(*renderer_, *graph_texture(*renderer_, "transparency-revealage"))[0], 0.25f, 1e-3f);
    expect_close(a, b, 1.0f / 512.0f, "list order does not matter");
    // Over the backdrop B the result is colour x 0.75 + B x 0.25 with the weighted mean colour.
    const std::vector<float> backdrop = hdr_with({}, 2);
    const std::vector<float> one_near = hdr_with({near_pane}, 0), one_far = hdr_with({far_pane}, 0);
    // Each channel is bounded on its own. For a backdrop of 0.2 and a single-layer value of 0.5
    // the pane's colour is 2 * 0.5 - 0.2 = 0.8. The two colours found this way bracket the mean,
    // and 0.75 of them plus 0.25 of the backdrop gives the limits for the two-layer value.
    for (size_t k = 0; k < 3; ++k) {
        const float lo = std::min(one_near[k], one_far[k]), hi = std::max(one_near[k], one_far[k]);
        // Each single layer is c x 0.5 + B x 0.5, so c = 2 x layer - B; the mean lies between.
        const float c_lo = 2.0f * lo - backdrop[k], c_hi = 2.0f * hi - backdrop[k];
        EXPECT_GE(a[k], 0.75f * c_lo + 0.25f * backdrop[k] - 0.01f) << k;
        EXPECT_LE(a[k], 0.75f * c_hi + 0.25f * backdrop[k] + 0.01f) << k;
    }
}

// A fresh renderer's first frame draws its shadow casters before the weighted pass: the revealage
// target still multiplies by (1 - alpha) there.
TEST(TransparencyFreshRenderer, FirstWeightedFrameAfterShadowCastersRevealsHalf) {
    unsetenv("ALDER_SKIP");
    unsetenv("ALDER_TRANSPARENCY");
    switches_reset();
    const uint64_t messages = gpu::backend_validation_message_count();
    // The renderer is built here instead of taken from the fixture, because the case is about the
    // very first frame: nothing must have been drawn or created by an earlier test.
    Renderer r(negotiate_renderer_device(nullptr, 64, 64, 64, 64));
    demo::demo_renderer_setup(r);
    r.taa_enabled = false;
    r.glow_enabled = false;
    // The shadow casters draw earlier in the same frame, and the weighted pass must still get a
    // blend state that multiplies the revealage. Half is expected from one pane of opacity 0.5
    // over the cleared value 1.
    r.shadows_enabled = true;
    r.transparency_mode = 2;
    Profiler profiler;
    Scene s = scene_create(false);
    transparency_scene(s, {Pane{}});
    renderer_begin_frame(r);
    demo::demo_frame(r, s, kHeadOn, profiler, 0.0f, 1.0f / 60.0f);
    r.device.poll(gpu::PollType::Wait);
    ASSERT_TRUE(r.weighted_transparency);
    const gpu::Texture* reveal = graph_texture(r, "transparency-revealage");
    ASSERT_TRUE(reveal);
    EXPECT_NEAR(transient_red(r, *reveal)[0], 0.5f, 1e-3f) << "revealage 1 - 0.5 under one pane";
    EXPECT_EQ(gpu::backend_validation_message_count(), messages);
}

TEST_F(TransparencyFrames, ReactiveCoverageIsTheClampedAlpha) {
    Renderer& r = *renderer_;
    r.taa_enabled = true;
    struct Case {
        float opacity;
        uint32_t mode;
        float reactive;
    };
    // An opacity above 1 is clamped, so 1.4 marks the pixel with 1.0. The third row repeats the
    // first in weighted mode, where the mask comes from the resolve instead of the pane's own
    // draw, and expects the same value.
    for (const Case c : {Case{0.3f, 0, 0.3f}, Case{1.4f, 0, 1.0f}, Case{0.3f, 2, 0.3f}}) {
        SCOPED_TRACE(testing::Message() << "opacity " << c.opacity << " mode " << c.mode);
        r.transparency_mode = c.mode;
        Scene s = scene_create(false);
        transparency_scene(s, {Pane{.opacity = c.opacity}});
        frame(s);
        EXPECT_TRUE(r.reactive_taa);
        const gpu::Texture* mask = graph_texture(r, "transparency-reactive");
        ASSERT_TRUE(mask);
        const std::array<float, 2> red = transient_red(r, *mask);
        EXPECT_NEAR(red[0], c.reactive, 1.5f / 255.0f);
        EXPECT_EQ(red[1], 0.0f) << "outside the pane nothing is reactive";
    }
    r.taa_enabled = false;
}

// A glass pane marks its coverage with its transmission weight, transmission times one minus metallic.
TEST_F(TransparencyFrames, GlassReactiveCoverageIsTheTransmissionWeight) {
    Renderer& r = *renderer_;
    ASSERT_TRUE(r.physical_transmission);
    r.taa_enabled = true;
    r.transparency_mode = 0;
    Scene s = scene_create(false);
    transparency_scene(s, {Pane{.color = {1, 1, 1}, .transmission = 0.8f}});
    frame(s);
    EXPECT_TRUE(r.reactive_taa);
    const gpu::Texture* mask = graph_texture(r, "transparency-reactive");
    ASSERT_TRUE(mask);
    const std::array<float, 2> red = transient_red(r, *mask);
    EXPECT_NEAR(red[0], 0.8f, 1.5f / 255.0f);
    EXPECT_EQ(red[1], 0.0f) << "outside the pane nothing is reactive";
    r.taa_enabled = false;
}

TEST_F(TransparencyFrames, SkippedPassLeavesTheOpaqueImageAndNoReactiveMask) {
    Renderer& r = *renderer_;
    const std::vector<float> backdrop = hdr_with({}, 0);
    r.taa_enabled = true;
    {
        // The scope matters: the guard restores ALDER_SKIP when it closes, and the reset after it
        // makes the renderer see the restored value. Inside, the reset is needed too, because a
        // cached switch would hide the new text.
        EnvGuard skip("ALDER_SKIP", "translucent");
        switches_reset();
        const std::vector<float> skipped = hdr_with({Pane{}}, 0);
        // TAA is on and a pane is visible, so the decision alone would ask for a mask. As the pass
        // that fills it did not run, the flag must be off, or TAA would read a target that holds
        // nothing from this frame.
        EXPECT_FALSE(r.reactive_taa) << "cleared by the skipped pass";
        expect_close(skipped, backdrop, 1.0f / 1024.0f, "skipped");
    }
    switches_reset();
    r.taa_enabled = false;
}

// A recording device that offers what the software driver offers, and a small renderer on it.
gpu::Device software_recording_device() {
    gpu::RecordingDeviceDescriptor desc;
    if (test_device().device) {
        desc.features = test_device().device.features();
        desc.limits = test_device().device.limits();
    }
    return gpu::create_recording_device(desc);
}
Renderer recording_renderer(const gpu::Device& dev) {
    Renderer r = renderer_new(dev, dev.queue(), std::nullopt,
                              {.format = gpu::TextureFormat::Rgba8Unorm, .width = 32, .height = 32}, 32, 32);
    demo::demo_renderer_setup(r);
    return r;
}
// The same with reactive masks switched on (the test unsets ALDER_TEMPORAL_REACTIVE) and no glow.
Renderer reactive_recording_renderer(const gpu::Device& dev) {
    // The variable is set before the renderer is built and stays set after the return, as the
    // recorded frames need it too; the caller has to unset it and reset the switches at its end.
    setenv("ALDER_TEMPORAL_REACTIVE", "1", 1);
    switches_reset();
    Renderer r = recording_renderer(dev);
    r.glow_enabled = false;
    return r;
}
// The calls of one head-on frame of the scene.
std::vector<gpu::RecordedCall> recorded_frame(const gpu::Device& dev, Renderer& r, Scene& s, Profiler& profiler) {
    // Clearing first drops the calls of the setup and of earlier frames, so the list holds one
    // frame. Pipelines that were built in an earlier frame therefore do not show up as created
    // again.
    gpu::clear_recording(dev);
    renderer_begin_frame(r);
    demo::demo_frame(r, s, kHeadOn, profiler, 0.0f, 1.0f / 60.0f);
    return gpu::recorded_calls(dev);
}

// The translucent passes of one frame on the recording device, as "label colors=... depth=...".
TEST(TranslucentRecording, PassesAndMaskLoadsPerFlagMix) {
    gpu::Device dev = software_recording_device();
    Renderer r = reactive_recording_renderer(dev);
    Scene s = scene_create(false);
    transparency_scene(s, {Pane{}});
    Profiler profiler;
    // The weighted targets are cleared and drawn in the pane's render area, and the resolve keeps
    // to it: the area is checked apart from the attachments.
    std::string area, resolve_scissor;
    // Turns a frame into the list of its transparency passes and fills the two strings above by
    // reference. Both are cleared on entry, so a frame without a weighted pass leaves them empty
    // instead of keeping the last frame's values.
    auto passes = [&] {
        std::vector<std::string> out;
        area.clear();
        resolve_scissor.clear();
        bool in_resolve = false;
        for (const gpu::RecordedCall& c : recorded_frame(dev, r, s, profiler)) {
            if (c.op == "set_scissor_rect" && in_resolve) resolve_scissor = c.detail;
            if (c.op != "begin_render_pass") continue;
            in_resolve = c.label.find("_resolve_pass") != std::string::npos;
            const bool ours = c.label.starts_with("alder_weighted") || c.label.starts_with("alder_translucent") ||
                              c.label.starts_with("alder_imported") || c.label.starts_with("alder_custom");
            if (!ours) continue;
            std::string detail = c.detail;
            // The render area depends on where the pane projects, so it is cut off the detail text
            // and kept apart; what remains can be compared with fixed strings.
            if (const size_t at = detail.find(" area="); at != std::string::npos) {
                area = detail.substr(at + 6);
                detail.erase(at);
            }
            out.push_back(c.label + " " + detail);
        }
        return out;
    };
    struct Case {
        const char* what;
        uint32_t mode;
        bool taa;
        std::vector<std::string> labels;
    };
    // Views carry no labels: attachments read as load or clear. The first writer of the mask clears it.
    const std::string load = "(unlabeled):load:store", clear = "(unlabeled):clear:store";
    const std::string depth = " depth=(unlabeled):load:store";
    const std::string accumulate =
        "alder_weighted_transparency_accumulation_pass colors=" + clear + "," + clear + depth;
    const Case cases[] = {
        {"sorted", 0, false, {"alder_translucent_pass colors=" + load + depth}},
        {"sorted, reactive", 0, true, {"alder_imported_transparency_reactive_pass colors=" + load + "," + clear + depth}},
        {"weighted", 2, false, {accumulate, "alder_weighted_transparency_resolve_pass colors=" + load}},
        {"weighted, reactive",
         2,
         true,
         {accumulate, "alder_weighted_transparency_reactive_resolve_pass colors=" + load + "," + clear}},
    };
    for (const Case& c : cases) {
        r.transparency_mode = c.mode;
        r.taa_enabled = c.taa;
        EXPECT_EQ(passes(), c.labels) << c.what;
        if (c.mode != 2) continue;
        // "x,y+WxH" against "x=.. y=.. width=.. height=..".
        unsigned x = 0, y = 0, w = 0, h = 0;
        // The area is parsed from text such as "3,4+20x22", and all four numbers must be there.
        // The resolve must have set the same rectangle as its scissor, since outside it the
        // accumulation targets may hold values of an earlier frame.
        ASSERT_EQ(std::sscanf(area.c_str(), "%u,%u+%ux%u", &x, &y, &w, &h), 4) << c.what << ": " << area;
        EXPECT_EQ(resolve_scissor, "x=" + std::to_string(x) + " y=" + std::to_string(y) + " width=" +
                                       std::to_string(w) + " height=" + std::to_string(h))
            << c.what;
        // The pane does not fill the picture, so a correct area keeps clear of all four edges. An
        // area equal to the whole target could pass the comparison with the scissor but fails
        // here.
        const uint32_t size = r.targets.hdr.texture.width();
        EXPECT_TRUE(x > 0 && y > 0 && x + w < size && y + h < size) << c.what << ": the pane leaves a border";
    }
    {
        EnvGuard skip("ALDER_SKIP", "translucent");
        switches_reset();
        EXPECT_TRUE(passes().empty());
        EXPECT_FALSE(r.reactive_taa) << "a skipped pass leaves no reactive mask to read";
    }
    unsetenv("ALDER_TEMPORAL_REACTIVE");
    switches_reset();
}

TEST_F(TransparencyFrames, AResizeRebuildsTheWeightedTargetsAndTheirResolveGroup) {
    Renderer& r = *renderer_;
    hdr_with({Pane{}}, 2);
    ASSERT_TRUE(r.transparency && r.transparency->resolve_built);
    // The handle is kept to compare identities later: after the resize the group must be another
    // object, because the old one still refers to views of the 64 x 64 targets.
    const gpu::BindGroup before = r.transparency->resolve_bind_group;
    const uint64_t generation = r.transparency->resolve_generation;
    renderer_resize(r, 96, 80, 96, 80);
    hdr_with({Pane{}}, 2);
    EXPECT_NE(r.transparency->resolve_generation, generation);
    EXPECT_FALSE(r.transparency->resolve_bind_group == before);
    const gpu::Texture* reveal = graph_texture(r, "transparency-revealage");
    ASSERT_TRUE(reveal);
    EXPECT_EQ(reveal->width(), r.targets.hdr.texture.width());
    EXPECT_NEAR(transient_red(r, *reveal)[0], 0.5f, 1e-3f) << "one half layer";
    renderer_resize(r, kSize, kSize, kSize, kSize);
}

TEST_F(TransparencyFrames, GlassShowsTheSceneBehindItAndThicknessBendsIt) {
    ASSERT_TRUE(renderer_->physical_transmission) << "imported refraction is on by default";
    const std::vector<float> backdrop = hdr_with({}, 0);
    const std::vector<float> thin = hdr_with({Pane{.color = {1, 1, 1}, .transmission = 1.0f}}, 0);
    // Clear thin glass passes the bricks behind it nearly unchanged.
    expect_close(thin, backdrop, 0.15f, "thin glass");
    // Seen at an angle a thick slab shifts them: some pixel over the slab changes.
    auto region = [&](float thickness) {
        // The slab is turned by 0.7 radians, because seen head on the refracted ray would go
        // straight through at the centre and the thickness would change nothing there. The whole
        // image is returned, since which pixels shift depends on the bricks.
        hdr_with({Pane{.color = {1, 1, 1}, .transmission = 1.0f, .thickness = thickness, .yaw = 0.7f}}, 0);
        const gpu::Texture& t = renderer_->targets.hdr.texture;
        return shader_test::halves_to_floats(shader_test::read_texture(renderer_->device, renderer_->queue, t, 8));
    };
    // Both images show the same tilted glass and differ only in thickness, so the largest
    // difference in the 8 x 8 pixels around the centre is due to the bending alone. One channel of
    // one pixel over 8/255 is enough.
    const std::vector<float> flat = region(0.0f), slab = region(0.6f);
    const uint32_t w = renderer_->targets.hdr.texture.width(), h = renderer_->targets.hdr.texture.height();
    float differ = 0.0f;
    for (uint32_t y = h / 2 - 4; y < h / 2 + 4; ++y)
        for (uint32_t x = w / 2 - 4; x < w / 2 + 4; ++x)
            for (uint32_t k = 0; k < 3; ++k) {
                const size_t at = (size_t(y) * w + x) * 4 + k;
                differ = std::max(differ, std::fabs(slab[at] - flat[at]));
            }
    EXPECT_GT(differ, 8.0f / 255.0f);
    const std::vector<float> red = hdr_with({Pane{.color = {1.0f, 0.2f, 0.2f}, .transmission = 1.0f}}, 0);
    EXPECT_LT(red[1], 0.5f * thin[1]) << "red glass tints what it shows";
}

// Glass that lets only part of the light through keeps that share of its lit surface: at factor
// 0.5 it is halfway between the same pane drawn opaque and the pane at factor 1.
TEST_F(TransparencyFrames, PartlyTransmissiveGlassKeepsItsLitSurface) {
    const std::array<float, 3> colour{0.9f, 0.6f, 0.2f};
    const std::vector<float> lit = hdr_with({Pane{.color = colour, .opacity = 1.0f, .roughness = 0.05f}}, 0);
    const std::vector<float> clear = hdr_with({Pane{.color = colour, .transmission = 1.0f}}, 0);
    const std::vector<float> half = hdr_with({Pane{.color = colour, .transmission = 0.5f}}, 0);
    float apart = 0.0f;
    for (size_t k = 0; k < 3; ++k) apart = std::max(apart, std::fabs(lit[k] - clear[k]));
    // If the two ends looked the same, a wrong mixture could pass as well. At least one channel
    // has to be 0.05 apart, and the allowance below grows with the distance between the ends: 0.01
    // plus 2 percent of it.
    ASSERT_GT(apart, 0.05f) << "the lit pane and the clear glass must look different";
    for (size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(half[k], 0.5f * (lit[k] + clear[k]), 0.01f + 0.02f * std::fabs(lit[k] - clear[k])) << "channel " << k;
}

// The pipelines without texture reads draw what the textured ones draw with the default
// textures, for blend panes (sorted and weighted) and for glass.
TEST_F(TransparencyFrames, UntexturedItemsDrawTheSamePictureWithoutTextureReads) {
    const std::vector<Pane> panes = {Pane{.z = 0.3f, .color = {0.3f, 0.6f, 0.9f}},
                                     Pane{.z = 0.6f, .color = {1.0f, 0.3f, 0.2f}, .transmission = 1.0f, .thickness = 0.3f,
                                          .yaw = 0.5f}};
    for (uint32_t mode : {0u, 2u}) {
        // Draws the same scene with or without the shortcut. With "default_textures" in ALDER_SKIP
        // the items fall back to the textured pipelines, which then sample the default textures,
        // so the two images show whether leaving out the reads changes anything.
        auto image = [&](bool skip) {
            EnvGuard guard("ALDER_SKIP", skip ? std::optional<std::string>("default_textures") : std::nullopt);
            switches_reset();
            renderer_->transparency_mode = mode;
            Scene s = scene_create(false);
            transparency_scene(s, panes);
            frame(s);
            const gpu::Texture& t = renderer_->targets.hdr.texture;
            return shader_test::halves_to_floats(shader_test::read_texture(renderer_->device, renderer_->queue, t, 8));
        };
        const std::vector<float> textured = image(true), plain = image(false);
        switches_reset();
        ASSERT_EQ(textured.size(), plain.size());
        float worst = 0.0f;
        for (size_t k = 0; k < plain.size(); ++k)
            worst = std::max(worst, std::fabs(plain[k] - textured[k]) / std::max(1.0f, std::fabs(textured[k])));
        EXPECT_LE(worst, 1.0f / 255.0f) << "mode " << mode;
        // Equal pictures alone would not prove much if both had come from the textured pipelines.
        // The state must therefore hold the variants without texture reads: the refractive one in
        // both modes, and the weighted or the sorted one according to the mode.
        const TransparencyState& t = transparency_state(*renderer_);
        EXPECT_TRUE(t.refractive_default_textures) << "mode " << mode;
        EXPECT_TRUE(mode == 2 ? bool(t.weighted_default_textures) : bool(t.transparent_default_textures)) << "mode " << mode;
    }
}

// A transmission map white on its left half and black on its right over a clear pane whose
// second UV set is the first mirrored (u1 = 1 - u0): on the first set one half of the pane shows
// the bricks and the other its own white surface; on the second set the halves swap, for a scene
// node and for a cached model drawn from the same buffers.
TEST_F(TransparencyFrames, TransmissionMapsOnTheSecondUvSetReadTheSecondStream) {
    Renderer& r = *renderer_;
    std::vector<uint8_t> texels;
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x)
            for (int k = 0; k < 4; ++k) texels.push_back(x < 2 || k == 3 ? 255 : 0);
    const uint32_t map = register_texture(r, 4, 4, texels.data(), texels.size(), false, false, 0, 0.5f);
    ASSERT_NE(map, 0u);
    const uint32_t w = r.targets.hdr.texture.width(), h = r.targets.hdr.texture.height();
    const std::array<int, 2> quarters[2] = {demo::orbit_pixel(kHeadOn, {-0.3f, 0.0f, 0.0f}, w, h),
                                            demo::orbit_pixel(kHeadOn, {0.3f, 0.0f, 0.0f}, w, h)};
    auto hdr = [&] {
        r.device.poll(gpu::PollType::Wait);
        return shader_test::halves_to_floats(shader_test::read_texture(r.device, r.queue, r.targets.hdr.texture, 8));
    };
    std::vector<float> backdrop;
    {
        Scene s = scene_create(false);
        transparency_scene(s, {});
        frame(s);
        frame(s);
        backdrop = hdr();
    }
    // Largest channel difference from the backdrop at the left and right quarter points.
    auto picture = [&](uint32_t texcoord, bool cached) {
        Scene s = scene_create(false);
        transparency_scene(s, {});
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        demo::demo_box({0.6f, 0.6f, 0.01f}, v, i);
        Uv1List uv1;
        // The second stream is the first mirrored along u only. Where the map is white on the
        // first set it is black on the second, so a draw that read the wrong stream would swap the
        // quarters and fail.
        for (const Vertex3D& p : v) uv1.push_back({1.0f - p.uv[0], p.uv[1]});
        const double node = scene_insert_node(s, mat4_identity());
        scene_set_geometry(s, node, std::move(v), std::move(i), uv1);
        NodeMaterialInputs m;
        m.roughness = 0.05f;
        m.transmission.enabled = 1;
        m.transmission.transmission_factor = 1.0f;
        m.transmission.transmission_texture = {.state = 1, .runtime_id = map, .texcoord = texcoord};
        scene_set_material(s, node, m);
        // A first frame prepares the node: afterwards its buffers, its refraction bind group and
        // its uniform slot exist, and the cached path below can borrow them.
        frame(s);
        SceneNode* n = scene_node(s, node);
        if (cached) {
            EXPECT_TRUE(n && n->refraction_uv1 && n->uv1_buffer && n->vertex_buffer && n->uniform_slot_assigned);
            if (!n || !n->uv1_buffer || !n->vertex_buffer) return std::array<float, 2>{};
            // The node's staged uniforms are copied to the start of the model pool for the cached
            // model to draw with. Node and model then share the same uniforms, and a difference in
            // the picture has to come from the UV stream.
            r.queue.write_buffer(r.model_uniform_pool, 0, s.uniform_staging.data() + n->uniform_slot * kUniformSlotBytes,
                                 sizeof(Uniforms3D));
            ModelPrimitive p = glass_primitive(*n);
            p.refraction_uv1 = 1;
            p.refraction_uv1_buffer = n->uv1_buffer;
            CachedModel model;
            model.transform = mat4_identity();
            model.mesh_key = 501;
            r.scene_pass->primitives[model.mesh_key] = std::vector<ModelPrimitive>{p};
            r.scene_pass->models = {model};
        }
        renderer_begin_frame(r);
        r.imported_transmission_frame = cached;  // what submitting the model marks
        demo::demo_frame(r, s, kHeadOn, profiler_, 0.0f, 1.0f / 60.0f);
        const std::vector<float> f = hdr();
        // The scene pass belongs to the shared renderer. Left in place, the model would draw in
        // the frames of later calls and tests.
        r.scene_pass->models.clear();
        r.scene_pass->primitives.clear();
        std::array<float, 2> off{};
        for (int q = 0; q < 2; ++q) {
            const size_t at = (size_t(quarters[q][1]) * w + size_t(quarters[q][0])) * 4;
            for (size_t k = 0; k < 3; ++k) off[q] = std::max(off[q], std::fabs(f[at + k] - backdrop[at + k]));
        }
        return off;
    };
    const float clear = 0.1f, opaque = 0.3f;
    const std::array<float, 2> uv0 = picture(0, false);
    // Which half of the box face the map makes clear depends on how the demo box lays out its UVs.
    // The test finds it from the first set instead of assuming it, and demands that the same
    // quarter turns opaque on the mirrored set.
    const int seen = uv0[0] < uv0[1] ? 0 : 1;  // the quarter the first set makes clear
    EXPECT_LT(uv0[seen], clear);
    EXPECT_GT(uv0[1 - seen], opaque);
    for (const bool cached : {false, true}) {
        const std::array<float, 2> uv1 = picture(1, cached);
        const char* what = cached ? "cached model" : "scene node";
        EXPECT_GT(uv1[seen], opaque) << what << ": the mirrored stream makes that quarter opaque";
        EXPECT_LT(uv1[1 - seen], clear) << what;
    }
}

// Refraction draws and transmitted-shadow casters on the recording device: a transmission factor
// of 0, NaN or infinity makes an ordinary node.
TEST(TranslucentRecording, RefractionDrawsOnlyPositiveFiniteTransmission) {
    gpu::Device dev = software_recording_device();
    Renderer r = recording_renderer(dev);
    r.shadows_enabled = true;
    ASSERT_TRUE(r.physical_transmission);
    const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    struct Case {
        float factor;
        size_t draws;
    };
    // Only 0.5 is a usable factor. NaN, infinity and -1 reach the material as opaque nodes with
    // transmission enabled, 0 as a plain blend pane; in each of these cases the refraction pass
    // must not even begin, and no coloured shadow caster may draw.
    for (const Case c : {Case{0.5f, 1}, Case{0.0f, 0}, Case{nan, 0}, Case{inf, 0}, Case{-1.0f, 0}}) {
        Scene s = scene_create(false);
        transparency_scene(s, {Pane{.transmission = c.factor, .thickness = 0.1f}});
        Profiler profiler;
        gpu::clear_recording(dev);
        renderer_begin_frame(r);
        demo::demo_frame(r, s, kHeadOn, profiler, 0.0f, 1.0f / 60.0f);
        size_t draws = 0, passes = 0, casters = 0;
        for (const gpu::RecordedCall& call : gpu::recorded_calls(dev)) {
            if (call.op == "draw_indexed" && (call.label == "scene_refractive_pipeline" ||
                                              call.label == "scene_refractive_default_textures_pipeline"))
                ++draws;
            if (call.op == "draw_indexed" && call.label == "transmitted_shadow_caster_pipeline") ++casters;
            if (call.op == "begin_render_pass" && call.label == "alder_imported_refractive_pass") ++passes;
        }
        // The pass count is held to the same number as the draws: one pane gives one pass with one
        // draw, and without a usable factor both are 0. A caster may draw into several cascades,
        // so only its presence is compared.
        EXPECT_EQ(draws, c.draws) << c.factor;
        EXPECT_EQ(passes, c.draws) << c.factor;
        EXPECT_EQ(casters > 0, c.draws > 0) << c.factor;
    }
}

// Blend panes and glass whose material textures are all the defaults draw with the pipelines that
// read none, in reactive frames too; textured ones and ALDER_SKIP "default_textures" keep the
// textured ones.
TEST(TranslucentRecording, UntexturedItemsTakeThePipelinesWithoutTextureReads) {
    gpu::Device dev = software_recording_device();
    Renderer r = reactive_recording_renderer(dev);
    Scene s = scene_create(false);
    const uint32_t brick = demo::kBrickBase;
    transparency_scene(s, {Pane{.z = 0.2f}, Pane{.z = 0.4f, .base_texture = brick},
                           Pane{.z = 0.6f, .transmission = 1.0f}, Pane{.z = 0.8f, .transmission = 1.0f, .base_texture = brick}});
    Profiler profiler;
    // "pass: pipeline" for every pipeline our passes set, once each.
    auto pipelines = [&] {
        // The set drops repeats and sorts by text, so the expected lists must be written in
        // alphabetical order and say nothing about the order in which the pipelines were set.
        std::set<std::string> out;
        std::string pass;
        for (const gpu::RecordedCall& c : recorded_frame(dev, r, s, profiler)) {
            if (c.op == "begin_render_pass") pass = c.label;
            const bool ours = pass.starts_with("alder_weighted_transparency_accumulation") ||
                              pass.starts_with("alder_translucent") || pass.starts_with("alder_imported");
            if (ours && c.op == "set_pipeline") out.insert(pass + ": " + c.label);
        }
        return std::vector<std::string>(out.begin(), out.end());
    };
    const std::string refr = "alder_imported_refractive_pass: ", sorted = "alder_translucent_pass: ",
                      weighted = "alder_weighted_transparency_accumulation_pass: ";
    struct Case {
        const char* what;
        uint32_t mode;
        bool taa;
        const char* skip;
        std::vector<std::string> pipelines;
    };
    const Case cases[] = {
        {"sorted", 0, false, nullptr,
         {refr + "scene_refractive_default_textures_pipeline", refr + "scene_refractive_pipeline",
          sorted + "scene_transparent_default_textures_pipeline", sorted + "scene_transparent_pipeline"}},
        {"weighted", 2, false, nullptr,
         {refr + "scene_refractive_default_textures_pipeline", refr + "scene_refractive_pipeline",
          weighted + "scene_weighted_transparency_default_textures_pipeline",
          weighted + "scene_weighted_transparency_pipeline"}},
        {"reactive", 0, true, nullptr,
         {"alder_imported_refractive_reactive_pass: scene_refractive_reactive_default_textures_pipeline",
          "alder_imported_refractive_reactive_pass: scene_refractive_reactive_pipeline",
          "alder_imported_transparency_reactive_pass: scene_transparent_reactive_default_textures_pipeline",
          "alder_imported_transparency_reactive_pass: scene_transparent_reactive_pipeline"}},
        {"skipped", 0, false, "default_textures",
         {refr + "scene_refractive_pipeline", sorted + "scene_transparent_pipeline"}},
    };
    for (const Case& c : cases) {
        EnvGuard skip("ALDER_SKIP", c.skip ? std::optional<std::string>(c.skip) : std::nullopt);
        switches_reset();
        r.transparency_mode = c.mode;
        r.taa_enabled = c.taa;
        EXPECT_EQ(pipelines(), c.pipelines) << c.what;
    }
    unsetenv("ALDER_TEMPORAL_REACTIVE");
    switches_reset();
}

// Group 4 of the refractive draws: the refraction's own inputs with native reflection inputs (the
// default), the material system's scene inputs without them, nothing on a four-group device.
TEST(TranslucentRecording, RefractiveDrawsBindTheirReflectionInputs) {
    struct Case {
        std::optional<bool> native;
        uint32_t max_bind_groups;
        const char* group4;  // "" none
        bool inputs_layout;
    };
    // The three rows take the three possible bindings. In the last one the reflection inputs are
    // asked for outright, but a device with four bind groups has only indices 0 to 3, so there is
    // no group 4 and the request has no effect.
    for (const Case& c : {Case{std::nullopt, 5, "scene_refractive_inputs_bg", true},
                          Case{false, 5, "scene_inputs_bg", false}, Case{true, 4, "", false}}) {
        gpu::RecordingDeviceDescriptor desc;
        if (test_device().device) {
            desc.features = test_device().device.features();
            desc.limits = test_device().device.limits();
        }
        // The limit is set after the copy from the software driver, so the row's value wins. It is
        // fixed once the device exists, which is why each row makes its own device and renderer.
        desc.limits.max_bind_groups = c.max_bind_groups;
        gpu::Device dev = gpu::create_recording_device(desc);
        Renderer r = recording_renderer(dev);
        if (c.native) transparency_state(r).native_reflections = c.native;
        const uint32_t probe = renderer_planar_reflection_add(r, 0.0f, {0.0f, 0.0f, 1.0f});
        Scene s = scene_create(false);
        transparency_scene(s, {Pane{.transmission = 1.0f, .thickness = 0.1f}});
        Profiler profiler;
        gpu::clear_recording(dev);
        renderer_begin_frame(r);
        demo::demo_frame(r, s, kHeadOn, profiler, 0.0f, 1.0f / 60.0f);
        bool in_pass = false, layout = false;
        std::string bound;
        size_t draws = 0;
        for (const gpu::RecordedCall& call : gpu::recorded_calls(dev)) {
            // Layout creation is looked for in the whole frame, since it may happen outside the
            // pass; bindings and draws are taken from the refractive pass alone. The last group
            // bound at index 4 is kept.
            if (call.op == "create_bind_group_layout" && call.label == "scene_refractive_inputs_layout") layout = true;
            if (call.op == "begin_render_pass") in_pass = call.label == "alder_imported_refractive_pass";
            if (!in_pass) continue;
            if (call.op == "set_bind_group" && call.detail == "index=4") bound = call.label;
            if (call.op == "draw_indexed") ++draws;
        }
        EXPECT_EQ(draws, 1u) << c.group4;
        EXPECT_EQ(bound, c.group4);
        EXPECT_EQ(layout, c.inputs_layout) << c.group4;
        EXPECT_EQ(transparency_state(r).refractive_reflections, c.inputs_layout) << c.group4;
        EXPECT_TRUE(renderer_planar_reflection_remove(r, probe));
    }
}

// A transmission map on the second UV set draws with the secondary-UV pipelines, binds the
// stream and readies the secondary-UV shadow caster; without a stream, or on a set past the
// second, the map falls back to the factor and the ordinary pipeline draws.
TEST(TranslucentRecording, SecondaryUvTransmissionMapsTakeTheUv1Pipelines) {
    struct Case {
        uint32_t texcoord;
        bool stream;
        const char* pipeline;
        bool uv1;  // the stream bound, the secondary-UV caster built
    };
    // The pane's material textures are the defaults: without the second set it reads none.
    const char* plain = "scene_refractive_default_textures_pipeline";
    for (const Case& c : {Case{1, true, "scene_refractive_uv1_pipeline", true}, Case{1, false, plain, false},
                          Case{0, true, plain, false}, Case{2, true, plain, false}}) {
        // A new device for each row: pipelines are created once per renderer, and the check on the
        // secondary-UV caster looks for that creation in this frame's calls.
        gpu::Device dev = software_recording_device();
        Renderer r = recording_renderer(dev);
        r.shadows_enabled = true;
        Scene s = scene_create(false);
        transparency_scene(s, {});
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        demo::demo_box({0.6f, 0.6f, 0.01f}, v, i);
        std::optional<Uv1List> uv1;
        // The stream is sized from v before the vertices are moved into the scene, one pair per
        // vertex. The same UV for all of them is enough, as only the bindings are checked.
        if (c.stream) uv1 = Uv1List(v.size(), std::array<float, 2>{0.25f, 0.75f});
        const double h = scene_insert_node(s, mat4_identity());
        scene_set_geometry(s, h, std::move(v), std::move(i), uv1);
        NodeMaterialInputs m;
        m.roughness = 0.05f;
        m.transmission.enabled = 1;
        m.transmission.transmission_factor = 1.0f;
        m.transmission.transmission_texture = {.state = 1, .runtime_id = demo::kBrickBase, .texcoord = c.texcoord};
        scene_set_material(s, h, m);
        Profiler profiler;
        gpu::clear_recording(dev);
        renderer_begin_frame(r);
        demo::demo_frame(r, s, kHeadOn, profiler, 0.0f, 1.0f / 60.0f);
        bool in_pass = false, stream_bound = false, caster = false;
        std::string pipeline;
        for (const gpu::RecordedCall& call : gpu::recorded_calls(dev)) {
            if (call.op == "create_render_pipeline" && call.label == "transmitted_shadow_caster_uv1_pipeline")
                caster = true;
            if (call.op == "begin_render_pass") in_pass = call.label == "alder_imported_refractive_pass";
            if (!in_pass) continue;
            if (call.op == "set_pipeline") pipeline = call.label;
            if (call.op == "set_vertex_buffer" && call.detail.rfind("slot=1 ", 0) == 0) stream_bound = true;
        }
        const std::string what = "TEXCOORD_" + std::to_string(c.texcoord) + (c.stream ? " with stream" : "");
        EXPECT_EQ(pipeline, c.pipeline) << what;
        EXPECT_EQ(stream_bound, c.uv1) << what;
        EXPECT_EQ(caster, c.uv1) << what;
    }
}

// Mirrored glass with a transmission map on the second UV set takes the clockwise twins of the
// secondary-UV pipelines, in plain and reactive frames; an unmirrored pane keeps the plain pair.
TEST(TranslucentRecording, MirroredSecondaryUvGlassTakesTheMirroredUv1Pipelines) {
    EnvGuard reactive_switch("ALDER_TEMPORAL_REACTIVE", "1");
    switches_reset();
    struct Case {
        bool mirrored, double_sided, reactive;
        const char* pipeline;
    };
    for (const Case& c : {Case{true, false, false, "scene_refractive_uv1_mirrored_pipeline"},
                          Case{true, true, false, "scene_refractive_uv1_double_sided_mirrored_pipeline"},
                          Case{false, false, false, "scene_refractive_uv1_pipeline"},
                          Case{true, false, true, "scene_refractive_reactive_uv1_mirrored_pipeline"},
                          Case{true, true, true, "scene_refractive_reactive_uv1_double_sided_mirrored_pipeline"},
                          Case{false, true, true, "scene_refractive_reactive_uv1_double_sided_pipeline"}}) {
        gpu::Device dev = software_recording_device();
        Renderer r = recording_renderer(dev);
        r.taa_enabled = c.reactive;
        Scene s = scene_create(false);
        transparency_scene(s, {});
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        demo::demo_box({0.6f, 0.6f, 0.01f}, v, i);
        const Uv1List uv1(v.size(), std::array<float, 2>{0.25f, 0.75f});
        Mat4f t = mat4_identity();
        // A scale of -1 along x gives the transform a negative determinant, which turns the
        // winding of the triangles around. Culling with the ordinary front face would then remove
        // the wrong side, hence the separate clockwise pipelines.
        if (c.mirrored) t[0] = -1.0f;
        const double h = scene_insert_node(s, t);
        scene_set_geometry(s, h, std::move(v), std::move(i), uv1);
        NodeMaterialInputs m;
        m.roughness = 0.05f;
        m.double_sided = c.double_sided ? 1 : 0;
        m.transmission.enabled = 1;
        m.transmission.transmission_factor = 1.0f;
        m.transmission.transmission_texture = {.state = 1, .runtime_id = demo::kBrickBase, .texcoord = 1};
        scene_set_material(s, h, m);
        Profiler profiler;
        std::string pipeline;
        bool stream_bound = false;
        for (int frame = 0; frame < 2; ++frame) {  // TAA reads a history from the second frame
            // The recording is cleared at the start of each round, so after the loop only the
            // second frame's calls are left to be examined.
            gpu::clear_recording(dev);
            renderer_begin_frame(r);
            demo::demo_frame(r, s, kHeadOn, profiler, 0.0f, 1.0f / 60.0f);
        }
        bool in_pass = false;
        for (const gpu::RecordedCall& call : gpu::recorded_calls(dev)) {
            if (call.op == "begin_render_pass") in_pass = call.label.starts_with("alder_imported_refractive");
            if (!in_pass) continue;
            if (call.op == "set_pipeline") pipeline = call.label;
            if (call.op == "set_vertex_buffer" && call.detail.starts_with("slot=1 ")) stream_bound = true;
        }
        EXPECT_EQ(r.reactive_taa, c.reactive) << c.pipeline;
        EXPECT_EQ(pipeline, c.pipeline);
        EXPECT_TRUE(stream_bound) << c.pipeline;
    }
    switches_reset();
}

// A refractive cached-model primitive made from a prepared TEXCOORD_1 glass node: with its
// secondary-UV flag and buffer it draws and casts with the UV1 pipelines and binds the buffer; the
// flag without a buffer leaves it out; in the shared arena the flagged slice is addressed by byte
// offsets from vertex 0, the unflagged one by first index and base vertex.
TEST(TranslucentRecording, CachedModelsRefractWithTheirSecondaryUvs) {
    struct Case {
        const char* name;
        bool flag, buffer, arena;
        const char* pipeline;  // "" no refractive draw
        const char* vertex;    // slot-0 detail prefix
        const char* draw;      // draw_indexed detail prefix
    };
    // 36 indices are the twelve triangles of a box. The last two rows tell the two ways of
    // addressing the arena apart: with the flag the vertex buffer is bound at byte 960 and the
    // draw starts at index 0 and vertex 0; without it the buffer is bound at 0 and the draw
    // carries first index 12 and base vertex 10.
    const Case cases[] = {
        {"own, flag", true, true, false, "scene_refractive_uv1_pipeline", "slot=0 offset=0 ", "indices=36 instances=1 first_index=0 base_vertex=0"},
        {"flag, no buffer", true, false, false, "", "", ""},
        {"buffer, no flag", false, true, false, "scene_refractive_pipeline", "slot=0 offset=0 ", "indices=36 instances=1 first_index=0 base_vertex=0"},
        {"arena, flag", true, true, true, "scene_refractive_uv1_pipeline", "slot=0 offset=960 ", "indices=36 instances=1 first_index=0 base_vertex=0"},
        {"arena, no flag", false, false, true, "scene_refractive_pipeline", "slot=0 offset=0 ", "indices=36 instances=1 first_index=12 base_vertex=10"},
    };
    for (const Case& c : cases) {
        gpu::Device dev = software_recording_device();
        Renderer r = recording_renderer(dev);
        r.shadows_enabled = true;
        ASSERT_TRUE(r.scene_pass && r.gpu_driven);
        Scene s = scene_create(false);
        transparency_scene(s, {});
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        demo::demo_box({0.6f, 0.6f, 0.01f}, v, i);
        const Uv1List uv1(v.size(), std::array<float, 2>{0.25f, 0.75f});
        const double h = scene_insert_node(s, mat4_identity());
        scene_set_geometry(s, h, std::move(v), std::move(i), uv1);
        NodeMaterialInputs m;
        m.roughness = 0.05f;
        m.transmission.enabled = 1;
        m.transmission.transmission_factor = 1.0f;
        m.transmission.transmission_texture = {.state = 1, .runtime_id = demo::kBrickBase, .texcoord = 1};
        scene_set_material(s, h, m);
        Profiler profiler;
        renderer_begin_frame(r);
        demo::demo_frame(r, s, kHeadOn, profiler, 0.0f, 1.0f / 60.0f);
        SceneNode* node = scene_node(s, h);
        ASSERT_TRUE(node && node->refraction_bind_group && node->uv1_buffer && node->vertex_buffer) << c.name;
        ModelPrimitive p = glass_primitive(*node);
        // Without buffers of its own the primitive is drawn from the shared arena. The numbers
        // need not point at real geometry, as the device only records; they just have to be
        // recognisable in the call details.
        if (c.arena) {
            p.vertex_buffer.reset();
            p.index_buffer.reset();
            p.vertex_offset = 960;
            p.index_offset = 480;
            p.arena_first_index = 12;
            p.arena_base_vertex = 10;
        }
        p.refraction_uv1 = c.flag ? 1 : 0;
        if (c.buffer) p.refraction_uv1_buffer = node->uv1_buffer;
        CachedModel model;
        model.transform = mat4_identity();
        model.mesh_key = 77;
        r.scene_pass->primitives[model.mesh_key] = std::vector<ModelPrimitive>{p};
        r.scene_pass->models.push_back(model);
        gpu::clear_recording(dev);
        renderer_begin_frame(r);
        r.imported_transmission_frame = true;  // what submitting the model marks
        demo::demo_frame(r, s, kHeadOn, profiler, 0.0f, 1.0f / 60.0f);
        bool in_pass = false, stream_bound = false;
        std::string pipeline, vertex, draw;
        size_t casts = 0, uv1_casts = 0;
        for (const gpu::RecordedCall& call : gpu::recorded_calls(dev)) {
            if (call.op == "draw_indexed" && call.label == "transmitted_shadow_caster_pipeline") ++casts;
            if (call.op == "draw_indexed" && call.label == "transmitted_shadow_caster_uv1_pipeline") ++uv1_casts;
            if (call.op == "begin_render_pass") in_pass = call.label == "alder_imported_refractive_pass";
            if (!in_pass) continue;
            if (call.op == "set_pipeline") pipeline = call.label;
            if (call.op == "set_vertex_buffer" && call.detail.starts_with("slot=0 ")) vertex = call.detail;
            if (call.op == "set_vertex_buffer" && call.detail.starts_with("slot=1 ")) stream_bound = true;
            if (call.op == "draw_indexed") draw = call.detail;
        }
        // Both halves are needed for the secondary stream. The row with the flag but no buffer
        // expects empty strings, and any detail starts with an empty prefix; it is the empty
        // pipeline name, compared for equality, that shows nothing was drawn.
        const bool with_uv1 = c.flag && c.buffer, drawn = *c.pipeline != '\0';
        EXPECT_EQ(pipeline, c.pipeline) << c.name;
        EXPECT_EQ(stream_bound, with_uv1) << c.name;
        EXPECT_TRUE(vertex.starts_with(c.vertex)) << c.name << ": " << vertex;
        EXPECT_TRUE(draw.starts_with(c.draw)) << c.name << ": " << draw;
        EXPECT_EQ(uv1_casts > 0, with_uv1) << c.name;
        EXPECT_EQ(casts > 0, drawn && !with_uv1) << c.name;
    }
}

// The reactive secondary-UV pair can be asked for first (it makes the ordinary, ordinary UV1 and
// reactive pairs on the way), and the reactive pair made after the ordinary UV1 one brings its
// UV1 twin along; each pipeline is made and counted once.
TEST(TranslucentRecording, ReactiveSecondaryUvPipelinesComeInAnyOrder) {
    const std::vector<std::string> all = {"scene_refractive_pipeline", "scene_refractive_uv1_pipeline",
                                          "scene_refractive_reactive_pipeline",
                                          "scene_refractive_reactive_uv1_pipeline"};
    for (const bool reactive_uv1_first : {true, false}) {
        gpu::Device dev = software_recording_device();
        Renderer r = recording_renderer(dev);
        gpu::clear_recording(dev);
        const uint64_t before = r.pipelines_built_total;
        uint32_t built = 0;
        // Both orders must end with the same pipelines. Asking for the reactive secondary-UV pair
        // first has to create what it builds on; in the other order three calls add up to the same
        // total.
        if (reactive_uv1_first) {
            built = refractive_reactive_uv1_pipelines_create(r);
        } else {
            built = scene_refractive_pipelines_create(r);
            built += scene_refractive_uv1_pipelines_create(r);
            built += refractive_reactive_pipelines_create(r);
        }
        EXPECT_EQ(refractive_reactive_uv1_pipelines_create(r), 0u) << "once";
        std::map<std::string, int> made;
        for (const gpu::RecordedCall& call : gpu::recorded_calls(dev))
            if (call.op == "create_render_pipeline") ++made[call.label];
        for (const std::string& label : all) EXPECT_EQ(made[label], 1) << label << " " << reactive_uv1_first;
        // Four names are checked but eight pipelines are counted, because each name stands for a
        // pair: 4 * 2 = 8.
        EXPECT_EQ(built, 8u) << reactive_uv1_first;
        EXPECT_EQ(r.pipelines_built_total - before, 8u) << reactive_uv1_first;
    }
}

// A blended cached primitive in the shared geometry arena draws far to near from the arena's
// buffers with its first index and base vertex.
TEST(TranslucentRecording, ArenaBlendPrimitivesDrawFromTheSharedBuffers) {
    gpu::Device dev = software_recording_device();
    Renderer r = recording_renderer(dev);
    ASSERT_TRUE(r.scene_pass && r.gpu_driven);
    Scene s = scene_create(false);
    transparency_scene(s, {Pane{}});
    Profiler profiler;
    renderer_begin_frame(r);
    demo::demo_frame(r, s, kHeadOn, profiler, 0.0f, 1.0f / 60.0f);
    SceneNode* pane = nullptr;
    for (SceneNode& n : s.nodes)
        if (node_occupied(n) && n.alpha_mode == 2) pane = &n;
    ASSERT_TRUE(pane && pane->material_bind_group);
    // No vertex or index buffer is given, which makes the primitive part of the shared arena; its
    // place there is given by the first index and the base vertex. Bounds are copied from the
    // pane, so the model is in view like the pane was.
    ModelPrimitive p;
    p.material_bind_group = pane->material_bind_group;
    p.alpha_mode = 2;
    p.index_count = pane->index_count;
    p.arena_first_index = 12;
    p.arena_base_vertex = 10;
    for (int a = 0; a < 3; ++a) p.local_min[a] = pane->local_bounds_min[a], p.local_max[a] = pane->local_bounds_max[a];
    pane->hidden = 1;
    CachedModel model;
    model.transform = mat4_identity();
    model.mesh_key = 79;
    r.scene_pass->primitives[model.mesh_key] = std::vector<ModelPrimitive>{p};
    r.scene_pass->models.push_back(model);
    gpu::clear_recording(dev);
    renderer_begin_frame(r);
    r.imported_model_frame = true;  // what submitting the model marks
    demo::demo_frame(r, s, kHeadOn, profiler, 0.0f, 1.0f / 60.0f);
    std::string pass, vertex, draw;
    for (const gpu::RecordedCall& call : gpu::recorded_calls(dev)) {
        if (call.op == "begin_render_pass") pass = call.label;
        if (pass != "alder_translucent_pass") continue;
        if (call.op == "set_vertex_buffer" && call.detail.starts_with("slot=0 ")) vertex = call.label;
        if (call.op == "draw_indexed") draw = call.detail;
    }
    EXPECT_EQ(vertex, "gpu_driven_shared_vertices");
    EXPECT_TRUE(draw.starts_with("indices=36 instances=1 first_index=12 base_vertex=10")) << draw;
}

// Cached glass far off to the side: with its bounds it is culled from the refraction draw and
// from every cascade; with empty bounds it is never culled, so it draws and casts into all three.
TEST(TranslucentRecording, CachedGlassWithoutBoundsIsNeverCulled) {
    struct Case {
        const char* name;
        float x;
        bool empty_bounds;
        size_t draws;
        std::optional<size_t> casts;  // none: into some cascades
    };
    // The far rows put the model 1000 units to the side. With its bounds neither the camera nor a
    // cascade sees it; with empty bounds there is nothing to cull by, so it is drawn once and cast
    // into each of the three cascades. In view, the number of cascades that see it depends on
    // their fit, so only a positive count is asked for.
    for (const Case& c : {Case{"in view", 0.0f, false, 1, std::nullopt}, Case{"far, bounded", 1000.0f, false, 0, 0},
                          Case{"far, no bounds", 1000.0f, true, 1, 3}}) {
        gpu::Device dev = software_recording_device();
        Renderer r = recording_renderer(dev);
        r.shadows_enabled = true;
        Scene s = scene_create(false);
        transparency_scene(s, {Pane{.transmission = 1.0f, .thickness = 0.1f}});
        Profiler profiler;
        renderer_begin_frame(r);
        demo::demo_frame(r, s, kHeadOn, profiler, 0.0f, 1.0f / 60.0f);
        SceneNode* pane = nullptr;
        for (SceneNode& n : s.nodes)
            if (node_occupied(n) && n.refraction_bind_group) pane = &n;
        ASSERT_NE(pane, nullptr);
        ModelPrimitive p = glass_primitive(*pane);
        if (c.empty_bounds) p.local_min[0] = 1.0f, p.local_max[0] = -1.0f;
        CachedModel model;
        model.transform = mat4_identity();
        model.transform[12] = c.x;
        model.mesh_key = 78;
        r.scene_pass->primitives[model.mesh_key] = std::vector<ModelPrimitive>{p};
        r.scene_pass->models.push_back(model);
        gpu::clear_recording(dev);
        renderer_begin_frame(r);
        r.imported_transmission_frame = true;  // what submitting the model marks
        demo::demo_frame(r, s, kHeadOn, profiler, 0.0f, 1.0f / 60.0f);
        size_t draws = 0, casts = 0;
        std::string pass;
        for (const gpu::RecordedCall& call : gpu::recorded_calls(dev)) {
            if (call.op == "begin_render_pass") pass = call.label;
            if (call.op != "draw_indexed") continue;
            if (pass == "alder_imported_refractive_pass") ++draws;
            if (pass == "transmitted_shadow_map") ++casts;
        }
        EXPECT_EQ(draws, c.draws) << c.name;
        if (c.casts)
            EXPECT_EQ(casts, *c.casts) << c.name;
        else
            EXPECT_GT(casts, 0u) << c.name;
    }
}

// The refractive draw binds the snapshot group before it looks at its list.
TEST(TranslucentRecordingDeathTest, RefractionWithoutSnapshotsStopsEvenWithNothingToDraw) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The scene inputs group is taken away from a finished renderer, and the draw is called
    // directly with an empty scene, so the stop cannot come from an item in the list. The whole
    // setup sits inside the death statement and therefore runs in the child process.
    EXPECT_DEATH(
        {
            gpu::RecordingDeviceDescriptor desc;
            desc.limits.max_bind_groups = 5;
            gpu::Device dev = gpu::create_recording_device(desc);
            Renderer r = recording_renderer(dev);
            r.material_system->scene_inputs_bind_group.reset();
            Scene s = scene_create(false);
            gpu::Texture t = dev.create_texture({.label = "target",
                                                 .size = {4, 4, 1},
                                                 .format = gpu::TextureFormat::Rgba16Float,
                                                 .usage = gpu::TextureUsage::RenderAttachment});
            gpu::CommandEncoder enc = dev.create_command_encoder({.label = "test"});
            gpu::RenderPassEncoder pass = enc.begin_render_pass(
                {.label = "test", .color_attachments = {{.view = t.create_view()}}});
            imported_refraction_draw(r, pass, s, false);
        },
        "native imported refraction has scene snapshots");
}

// A glass floor under a glowing red block: with native reflection inputs the floor in front of
// the block mirrors it, from the planar probe on the floor's plane or else from the scene
// snapshot; without them only the environment is reflected.
TEST(TransparencyReflections, AGlassFloorMirrorsTheBlockOnIt) {
    unsetenv("ALDER_SKIP");
    switches_reset();
    const uint64_t messages = gpu::backend_validation_message_count();
    constexpr uint32_t kW = 128, kH = 96;
    const demo::OrbitCamera camera{.target = {0.0f, 0.2f, 0.0f}, .yaw = 0.0f, .pitch = 0.3f, .distance = 3.0f};
    auto scene = [](Scene& s) {
        auto box = [&](std::array<float, 3> half, std::array<float, 3> at, const NodeMaterialInputs& m) {
            std::vector<Vertex3D> v;
            std::vector<uint32_t> i;
            demo::demo_box(half, v, i);
            Mat4f t = mat4_identity();
            for (int k = 0; k < 3; ++k) t[12 + k] = at[k];
            const double h = scene_insert_node(s, t);
            scene_set_geometry(s, h, std::move(v), std::move(i));
            scene_set_material(s, h, m);
        };
        NodeMaterialInputs ground;
        ground.base_color[0] = ground.base_color[1] = ground.base_color[2] = 0.3f;
        // Three parts, stacked: a grey ground, the glass slab whose top is at y = 0.02, and the
        // block, whose centre at 0.32 and half height of 0.3 put its underside on that top. The
        // block glows red and has no green or blue in its base colour, which makes red minus green
        // a measure of its mirror image.
        box({3.0f, 0.05f, 3.0f}, {0.0f, -0.3f, 0.0f}, ground);
        NodeMaterialInputs glass;
        glass.roughness = 0.05f;
        glass.transmission.enabled = 1;
        glass.transmission.transmission_factor = 1.0f;
        box({3.0f, 0.02f, 3.0f}, {0.0f, 0.0f, 0.0f}, glass);
        NodeMaterialInputs block;
        block.base_color[1] = block.base_color[2] = 0.0f;
        block.emissive[0] = 6.0f;
        box({0.3f, 0.3f, 0.3f}, {0.0f, 0.32f, -0.6f}, block);
    };
    // Mean red minus green over the floor where the block's mirror image falls.
    auto reflected_red = [&](std::optional<bool> native, bool probe) {
        Renderer r = negotiate_renderer_device(nullptr, kW, kH, kW, kH);
        demo::demo_renderer_setup(r);
        r.taa_enabled = false;
        r.glow_enabled = false;
        if (native) transparency_state(r).native_reflections = native;
        if (probe) renderer_planar_reflection_add(r, 0.02f, {0.0f, 1.0f, 0.0f});
        Scene s = scene_create(false);
        scene(s);
        Profiler profiler;
        for (int k = 0; k < 2; ++k) {
            renderer_begin_frame(r);
            demo::demo_frame(r, s, camera, profiler, 0.0f, 1.0f / 60.0f);
        }
        r.device.poll(gpu::PollType::Wait);
        const gpu::Texture& t = r.targets.hdr.texture;
        const std::vector<float> f = shader_test::halves_to_floats(shader_test::read_texture(r.device, r.queue, t, 8));
        const uint32_t w = t.width(), h = t.height();
        // Mirrored in the slab's top, the block's front face lies at z = -0.3 and reaches from y =
        // 0.02 down to -0.58. The point chosen here is just in front of that image, so its pixel
        // falls on the floor where the reflection is seen.
        const std::array<int, 2> at = demo::orbit_pixel(camera, {0.0f, -0.15f, -0.25f}, w, h);
        float sum = 0.0f;
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -3; dx <= 3; ++dx) {
                const size_t i = (size_t(at[1] + dy) * w + size_t(at[0] + dx)) * 4;
                // 5 rows of 7 pixels make the 35 samples of the mean. Taking green away cancels
                // what is grey, such as the ground.
                sum += (f[i] - f[i + 1]) / 35.0f;
            }
        return sum;
    };
    const float environment = reflected_red(false, false);
    const float screen = reflected_red(std::nullopt, false);
    const float planar = reflected_red(std::nullopt, true);
    EXPECT_GT(screen, environment + 0.3f);
    EXPECT_GT(planar, environment + 0.05f);
    EXPECT_EQ(gpu::backend_validation_message_count(), messages);
}

// ---- transmitted shadows ----

// Casters and resolve passes of one recorded frame.
struct TransmittedRecord {
    std::vector<std::string> map_passes;     // "detail" of each transmitted map pass
    std::vector<uint32_t> map_draws;         // draws of each of them
    std::vector<std::string> resolve_passes;
    size_t caster_draws = 0;
};
// Draws one frame and sorts its calls. map_passes and map_draws grow together, one entry per map
// pass, so index i of the two speaks about the same pass; caster_draws counts by pipeline, the
// per-map numbers by pipeline and pass.
TransmittedRecord transmitted_record(const gpu::Device& dev, Renderer& r, Scene& s, Profiler& profiler) {
    gpu::clear_recording(dev);
    renderer_begin_frame(r);
    demo::demo_frame(r, s, kHeadOn, profiler, 0.0f, 1.0f / 60.0f);
    TransmittedRecord out;
    bool in_map = false;
    for (const gpu::RecordedCall& c : gpu::recorded_calls(dev)) {
        if (c.op == "begin_render_pass") {
            in_map = c.label == "transmitted_shadow_map";
            if (in_map) {
                out.map_passes.push_back(c.detail);
                out.map_draws.push_back(0);
            }
            if (c.label == "transmitted_shadow_resolve") out.resolve_passes.push_back(c.detail);
        }
        if (c.op == "draw_indexed" && c.label == "transmitted_shadow_caster_pipeline") {
            ++out.caster_draws;
            if (in_map) ++out.map_draws.back();
        }
    }
    return out;
}

// Glass casts: its maps clear to white and keep the nearest caster, the resolve loads the HDR
// image; the graph's map names are the state's maps; an unchanged frame draws no map and a change
// of one opaque cascade redraws that cascade alone.
TEST(TransmittedShadowRecording, MapsResolveAndPerCascadeReuse) {
    gpu::Device dev = software_recording_device();
    Renderer r = recording_renderer(dev);
    r.shadows_enabled = true;
    Scene s = scene_create(false);
    transparency_scene(s, {Pane{.color = {1.0f, 0.2f, 0.2f}, .transmission = 1.0f}});
    Profiler profiler;
    const TransmittedRecord first = transmitted_record(dev, r, s, profiler);
    ASSERT_TRUE(r.transmitted_shadows_frame);
    ASSERT_TRUE(r.transmitted_shadows);
    ASSERT_FALSE(first.map_passes.empty());
    EXPECT_EQ(first.map_passes[0], "colors=(unlabeled):clear:store depth=(unlabeled):clear:store");
    EXPECT_GT(first.caster_draws, 0u);
    EXPECT_EQ(first.resolve_passes, std::vector<std::string>{"colors=(unlabeled):load:store"});
    {
        gpu::CommandEncoder enc = dev.create_command_encoder({.label = "test"});
        std::optional<FrameCapture> capture;
        const OutputTarget output;
        // The context is put together by hand to ask the graph's name lookup outside a frame. The
        // names end in the cascade number, and the lookup has to return the state's own maps, not
        // copies.
        FramePassContext ctx{.renderer = r, .encoder = enc, .profiler = profiler, .scene = s, .output = output,
                             .capture = capture};
        EXPECT_TRUE(frame_resource_view(ctx, "transmitted-shadow-color-1") == r.transmitted_shadows->color_views[1]);
        EXPECT_TRUE(frame_resource_texture(ctx, "transmitted-shadow-depth-2") == r.transmitted_shadows->depth_maps[2]);
    }
    // The opaque cascades settle after their first frames; then nothing is drawn again.
    for (int i = 0; i < 3; ++i) transmitted_record(dev, r, s, profiler);
    const TransmittedRecord steady = transmitted_record(dev, r, s, profiler);
    EXPECT_TRUE(steady.map_passes.empty());
    EXPECT_EQ(steady.resolve_passes.size(), 1u) << "the resolve runs every frame";
    ASSERT_TRUE(r.shadows->pass_state);
    // Counting up cascade 1 has the effect of a redraw of its opaque map. The transmitted map was
    // made against the older opaque depth, so that one has to be drawn again and the other two may
    // stay.
    r.shadows->pass_state->update_counters[1] += 1;
    const TransmittedRecord one = transmitted_record(dev, r, s, profiler);
    EXPECT_EQ(one.map_passes.size(), 1u) << "only the changed cascade";
    // A NaN in a remembered light matrix never compares equal: that cascade draws again, and
    // then, with real matrices remembered, nothing does.
    ASSERT_TRUE(r.transmitted_shadows->cached_cascades);
    (*r.transmitted_shadows->cached_cascades)[2][5] = std::nanf("");
    EXPECT_EQ(transmitted_record(dev, r, s, profiler).map_passes.size(), 1u) << "NaN matrix";
    EXPECT_TRUE(transmitted_record(dev, r, s, profiler).map_passes.empty());
    // A NaN in the current light matrix redraws its cascade every time it is seen.
    ASSERT_TRUE(r.transmitted_shadows_frame);
    // This time the current matrix holds the NaN, so what is remembered after the redraw holds it
    // too and the next comparison fails again. The render is called directly, so that it works on
    // the planted value, and the true one is put back afterwards.
    const float kept = r.shadows->cascade_vps[0][5];
    r.shadows->cascade_vps[0][5] = std::nanf("");
    for (int i = 0; i < 2; ++i) {
        gpu::CommandEncoder enc = dev.create_command_encoder({.label = "nan cascade"});
        const TransmittedMapsReport report = transmitted_shadow_maps_render(r, enc, profiler, s);
        EXPECT_TRUE(report.rendered[0]) << i;
        EXPECT_FALSE(report.rendered[1] || report.rendered[2]) << i;
    }
    r.shadows->cascade_vps[0][5] = kept;
    // Moving the glass changes its hash: every cascade that sees it draws again.
    Mat4f moved = mat4_identity();
    moved[12] = 0.05f;
    // Index 1 is the glass pane, since the scene builder inserts the bricks first. The number of
    // redrawn maps is compared with the first frame, in which each cascade that saw the glass was
    // drawn.
    scene_set_transform(s, scene_node_handle(s, 1), moved);
    EXPECT_EQ(transmitted_record(dev, r, s, profiler).map_passes.size(), first.map_passes.size());
}

// Skipping the shadow pass turns the resolve off for the frame; with the switch off the state is
// never made.
TEST(TransmittedShadowRecording, SkipAndSwitchOff) {
    gpu::Device dev = software_recording_device();
    Scene s = scene_create(false);
    transparency_scene(s, {Pane{.transmission = 1.0f}});
    Profiler profiler;
    {
        Renderer r = recording_renderer(dev);
        r.shadows_enabled = true;
        EnvGuard skip("ALDER_SKIP", "shadow");
        switches_reset();
        const TransmittedRecord rec = transmitted_record(dev, r, s, profiler);
        EXPECT_FALSE(r.transmitted_shadows_frame);
        EXPECT_TRUE(rec.map_passes.empty());
        EXPECT_TRUE(rec.resolve_passes.empty());
    }
    switches_reset();
    {
        EnvGuard off("ALDER_TRANSMITTED_SHADOWS", "0");
        Renderer r = recording_renderer(dev);
        r.shadows_enabled = true;
        const TransmittedRecord rec = transmitted_record(dev, r, s, profiler);
        EXPECT_FALSE(r.transmitted_shadows);
        EXPECT_TRUE(rec.resolve_passes.empty());
    }
    Renderer r = recording_renderer(dev);
    transmitted_record(dev, r, s, profiler);
    EXPECT_FALSE(r.transmitted_shadows) << "without the renderer's shadows glass casts nothing";
}

// 2049 visible casters: the first 2048 are drawn and the budget is reported once.
TEST(TransmittedShadowRecording, CasterBudgetKeepsTheSubmissionPrefix) {
    gpu::Device dev = software_recording_device();
    Renderer r = recording_renderer(dev);
    r.shadows_enabled = true;
    Scene s = scene_create(false);
    NodeMaterialInputs glass;
    glass.transmission.enabled = 1;
    glass.transmission.transmission_factor = 1.0f;
    // One caster more than the budget. The boxes are tiny and spread over x = 0 to 0.049, the
    // remainder of i by 50 times 0.001, so all of them fall into view together and each drawn map
    // sees the full list.
    for (int i = 0; i < 2049; ++i) {
        std::vector<Vertex3D> v;
        std::vector<uint32_t> idx;
        demo::demo_box({0.01f, 0.01f, 0.01f}, v, idx);
        Mat4f t = mat4_identity();
        t[12] = 0.001f * float(i % 50);
        const double h = scene_insert_node(s, t);
        scene_set_geometry(s, h, std::move(v), std::move(idx));
        scene_set_material(s, h, glass);
    }
    Profiler profiler;
    // The budget notice goes to the standard error stream, so that is captured around the frame. A
    // second search from just after the first hit shows whether the notice came twice, as it would
    // if each cascade reported it.
    testing::internal::CaptureStderr();
    const TransmittedRecord rec = transmitted_record(dev, r, s, profiler);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(rec.map_draws.empty());
    for (const uint32_t d : rec.map_draws) EXPECT_EQ(d, 2048u);
    const std::string warning = "caster budget exceeded (2049 > 2048)";
    const size_t at = err.find(warning);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << "once";
    EXPECT_EQ(r.transmitted_shadows->caster_count, 2049u);
}

TEST(TransmittedShadowDeathTest, SecondaryUvInjectionStopsWithoutItsAnchors) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string text = transmitted_shadow_caster_text(false);
    const size_t at = text.find("    @location(2) model_scale: f32,\n};");
    ASSERT_NE(at, std::string::npos);
    // Taking the four leading spaces away leaves valid shader text that no longer matches the
    // anchor, so the stop comes from the exact text comparison and not from a broken shader.
    text.replace(at, 4, "");
    EXPECT_DEATH(transmitted_shadow_uv1_inject(text),
                 "transmitted-shadow vertex ABI changed; UV1 injection must be updated");
    EXPECT_NE(transmitted_shadow_caster_text(true).find("in.secondary_uv,\nphysical.thickness_rotation.z > 0.5"),
              std::string::npos);
}

TEST(TransmittedShadowDeathTest, ACascadeOutsideTheThreeStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::array<Mat4, 3> m{mat4_identity(), mat4_identity(), mat4_identity()};
    EXPECT_DEATH(transmitted_cascade_frustum(m, 3), "index out of bounds: the len is 3 but the index is 3");
}

// A white ground under a horizontal pane, lit from above at an angle, seen from above.
class TransmittedShadowFrames : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Environment first, renderer second: a skipped shadow pass or a switched-off feature left
        // over from another suite would keep the glass from casting. Shadows are on for the suite;
        // glow and TAA are off, so that HDR texels can be compared directly between frames.
        unsetenv("ALDER_SKIP");
        unsetenv("ALDER_TRANSMITTED_SHADOWS");
        switches_reset();
        renderer_ = new Renderer(negotiate_renderer_device(nullptr, kSize, kSize, kSize, kSize));
        demo::demo_renderer_setup(*renderer_);
        renderer_->shadows_enabled = true;
        renderer_->glow_enabled = false;
        renderer_->taa_enabled = false;
    }
    static void TearDownTestSuite() { delete renderer_; }
    void SetUp() override {
        messages_ = gpu::backend_validation_message_count();
    }
    void TearDown() override { EXPECT_EQ(gpu::backend_validation_message_count(), messages_); }

    struct Setup {
        float metallic = 0.0f;
        bool blocker = false;
    };
    void frame(const Setup& setup) {
        Renderer& r = *renderer_;
        sky_set_sun(r.sky->state, {kSun[0], kSun[1], kSun[2]}, 12.0f);
        Scene s = scene_create(false);
        auto box = [&](std::array<float, 3> half, std::array<float, 3> at, const NodeMaterialInputs& m) {
            std::vector<Vertex3D> v;
            std::vector<uint32_t> i;
            demo::demo_box(half, v, i);
            Mat4f t = mat4_identity();
            t[12] = at[0];
            t[13] = at[1];
            t[14] = at[2];
            const double h = scene_insert_node(s, t);
            scene_set_geometry(s, h, std::move(v), std::move(i));
            scene_set_material(s, h, m);
        };
        // The ground box is centred at y = -0.05 with a half height of 0.05, so its top is exactly
        // y = 0, the plane on which the tests compute their points.
        box({4.0f, 0.05f, 4.0f}, {0.0f, -0.05f, 0.0f}, NodeMaterialInputs{});
        NodeMaterialInputs glass;
        glass.base_color[1] = glass.base_color[2] = 0.2f;
        glass.roughness = 0.05f;
        glass.metallic = setup.metallic;
        glass.transmission.enabled = 1;
        glass.transmission.transmission_factor = 1.0f;
        // An index of refraction of 1.5 gives a reflectance at normal incidence of (0.5 / 2.5)^2 =
        // 0.04, the f0 that the expected transmittance is built on.
        glass.transmission.ior = 1.5f;
        box({0.4f, 0.01f, 0.4f}, {0.0f, 1.0f, 0.0f}, glass);
        // The blocker hangs on the line from the pane to the sun: one unit up along (0.6, 0.8) is
        // 0.6 / 0.8 = 0.75 to the side. At 0.6 half width against the pane's 0.4 it covers the
        // pane fully.
        if (setup.blocker) box({0.6f, 0.05f, 0.6f}, {0.75f, 2.0f, 0.0f}, NodeMaterialInputs{});
        for (int k = 0; k < 2; ++k) {
            renderer_begin_frame(r);
            demo::demo_frame(r, s, kAbove, profiler_, 0.0f, 1.0f / 60.0f);
        }
        r.device.poll(gpu::PollType::Wait);
    }
    // HDR texel (x, y) of the last frame.
    std::array<float, 3> hdr_at(uint32_t x, uint32_t y) {
        const gpu::Texture& t = renderer_->targets.hdr.texture;
        const std::vector<float> f =
            shader_test::halves_to_floats(shader_test::read_texture(renderer_->device, renderer_->queue, t, 8));
        const size_t at = (size_t(y) * t.width() + x) * 4;
        return {f[at], f[at + 1], f[at + 2]};
    }
    // The HDR texel that shows a world point.
    std::array<uint32_t, 2> pixel_of(const std::array<float, 3>& p) {
        // A column-major multiply, the divide by w and the step from ndc to pixels, with y turned
        // over because rows count downward. The fraction is cut off, which names the texel that
        // contains the point. The matrix is the last frame's, so a frame must have been drawn.
        const Mat4& vp = renderer_->camera_matrices[kCamViewProj];
        float c[4];
        for (int k = 0; k < 4; ++k) c[k] = vp[k] * p[0] + vp[4 + k] * p[1] + vp[8 + k] * p[2] + vp[12 + k];
        const gpu::Texture& t = renderer_->targets.hdr.texture;
        return {uint32_t((c[0] / c[3] * 0.5f + 0.5f) * float(t.width())),
                uint32_t((0.5f - c[1] / c[3] * 0.5f) * float(t.height()))};
    }
    // The transmitted colour map of cascade 0 at a world point, in 8-bit steps.
    std::array<float, 3> map_at(const std::array<float, 3>& p) {
        Renderer& r = *renderer_;
        // The same projection as in pixel_of, but with the light matrix of cascade 0 and the map's
        // own size. The map is read through the drawing copy and scaled by 255, so that
        // expectations can be written as 8-bit steps.
        const auto& vp = r.shadows->cascade_vps[0];
        float c[4];
        for (int k = 0; k < 4; ++k) c[k] = vp[k] * p[0] + vp[4 + k] * p[1] + vp[8 + k] * p[2] + vp[12 + k];
        const uint32_t x = uint32_t((c[0] / c[3] * 0.5f + 0.5f) * float(k_transmitted_map_size));
        const uint32_t y = uint32_t((0.5f - c[1] / c[3] * 0.5f) * float(k_transmitted_map_size));
        const gpu::Texture copy = readable_copy(r, r.transmitted_shadows->color_maps[0]);
        const std::vector<uint8_t> raw = shader_test::read_texture(r.device, r.queue, copy, 16);
        float texel[4];
        std::memcpy(texel, raw.data() + (size_t(y) * copy.width() + x) * 16, 16);
        return {texel[0] * 255.0f, texel[1] * 255.0f, texel[2] * 255.0f};
    }

    static constexpr uint32_t kSize = 64;
    // A unit vector: 0.36 + 0.64 = 1. From the pane at a height of 1 the light needs 1 / 0.8 =
    // 1.25 to reach the ground and moves 1.25 * 0.6 = 0.75 along -x, which is where kShadow comes
    // from.
    static constexpr std::array<float, 3> kSun{0.6f, 0.8f, 0.0f};
    // The pane's shadow centre on the ground (the pane is 1 above it).
    static constexpr std::array<float, 3> kShadow{-0.75f, 0.0f, 0.0f};
    static inline const demo::OrbitCamera kAbove{
        .target = {-0.4f, 0.0f, 0.0f}, .yaw = 0.0f, .pitch = 1.2f, .distance = 4.0f};
    static Renderer* renderer_;
    Profiler profiler_;
    uint64_t messages_ = 0;
};
Renderer* TransmittedShadowFrames::renderer_ = nullptr;

// The sun term the resolve recomputes, for a dielectric of roughness 1.
std::array<float, 3> sun_direct_oracle(const std::array<float, 3>& n, const std::array<float, 3>& v,
                                       const std::array<float, 3>& l, const std::array<float, 3>& base,
                                       const std::array<float, 3>& sun) {
    auto dot = [](const std::array<float, 3>& a, const std::array<float, 3>& b) {
        return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    };
    std::array<float, 3> h{v[0] + l[0], v[1] + l[1], v[2] + l[2]};
    const float hl = std::sqrt(dot(h, h));
    for (float& c : h) c /= hl;
    const float nl = std::max(dot(n, l), 0.0f), nv = std::max(dot(n, v), 1e-4f);
    const float nh = std::max(dot(n, h), 0.0f), vh = std::max(dot(v, h), 0.0f);
    // At roughness 1 a2 is 1, which simplifies the rest: k is 1, d is 1 / pi, and the visibility
    // becomes 0.5 / (nl + nv). The terms are written in their general form all the same.
    const float a2 = 1.0f, pi = 3.14159265f;
    const float k = nh * nh * (a2 - 1.0f) + 1.0f;
    const float d = a2 / (pi * k * k);
    const float vis = 0.5f / std::max(nl * std::sqrt(nv * nv * (1 - a2) + a2) + nv * std::sqrt(nl * nl * (1 - a2) + a2), 1e-5f);
    // Schlick's approximation with f0 = 0.04: 0.04 when the view meets the half vector head on,
    // rising to 1 at grazing angles.
    const float f = 0.04f + 0.96f * std::pow(1.0f - vh, 5.0f);
    const float spec = d * vis * f;
    // The highlight is compressed as it grows: a specular value of 0.3 is halved, and the product
    // spec * cap stays below 0.3.
    const float cap = 1.0f / (1.0f + spec / 0.3f);
    std::array<float, 3> out{};
    for (int c = 0; c < 3; ++c) out[c] = ((1.0f - f) * base[c] / pi + spec * cap) * sun[c] * nl;
    return out;
}

TEST_F(TransmittedShadowFrames, RedGlassTintsTheSunlightOnTheGround) {
    Renderer& r = *renderer_;
    frame({});
    ASSERT_TRUE(r.transmitted_shadows_frame);
    const std::array<uint32_t, 2> p = pixel_of(kShadow);
    const std::array<uint32_t, 2> lit = pixel_of({2.0f, 0.0f, 1.0f});
    const std::array<float, 3> on = hdr_at(p[0], p[1]), lit_on = hdr_at(lit[0], lit[1]);
    const std::array<float, 3> stored = map_at({0.0f, 1.0f, 0.0f});
    {
        // The same scene is drawn without transmitted shadows. The difference of the two pictures
        // is then the contribution of the resolve alone, with the other lighting cancelled.
        EnvGuard off("ALDER_TRANSMITTED_SHADOWS", "0");
        frame({});
        EXPECT_FALSE(r.transmitted_shadows_frame);
    }
    const std::array<float, 3> off = hdr_at(p[0], p[1]), lit_off = hdr_at(lit[0], lit[1]);
    // The stored transmittance: base x (1 - f0) with f0 = 0.04.
    EXPECT_NEAR(stored[0], 245.0f, 1.0f);
    // In 8-bit steps that is 1.0 * 0.96 * 255 = 244.8 for red and 0.2 * 0.96 * 255 = 48.96 for
    // green and blue.
    EXPECT_NEAR(stored[1], 49.0f, 1.0f);
    EXPECT_NEAR(stored[2], 49.0f, 1.0f);
    // The oracle: direct x (T - 1), with the view from the camera to the ground point.
    const Mat4 inv = mat4_inverse(r.camera_matrices[kCamViewProj]);
    const gpu::Texture& t = r.targets.hdr.texture;
    // The pixel's centre, hence the 0.5, is taken back to ndc, because the shader lights the point
    // under the centre and not the world point from which the pixel was found.
    const float ndc[2] = {(float(p[0]) + 0.5f) / float(t.width()) * 2.0f - 1.0f,
                          1.0f - (float(p[1]) + 0.5f) / float(t.height()) * 2.0f};
    auto unproject = [&](float z) {
        std::array<float, 4> w{};
        for (int k = 0; k < 4; ++k) w[k] = inv[k] * ndc[0] + inv[4 + k] * ndc[1] + inv[8 + k] * z + inv[12 + k];
        return std::array<float, 3>{w[0] / w[3], w[1] / w[3], w[2] / w[3]};
    };
    const std::array<float, 3> a = unproject(0.0f), b = unproject(1.0f);
    // The ray between the two depth ends is cut with the plane y = 0. If y is 3 at one end and -1
    // at the other, s is 3 / 4. The formula does not care which end is the nearer one.
    const float s = a[1] / (a[1] - b[1]);
    const std::array<float, 3> ground{a[0] + (b[0] - a[0]) * s, 0.0f, a[2] + (b[2] - a[2]) * s};
    std::array<float, 3> v{r.camera_position[0] - ground[0], r.camera_position[1] - ground[1],
                           r.camera_position[2] - ground[2]};
    const float vl = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (float& c : v) c /= vl;
    namespace lo = lighting_offset;
    // The intensity is stored in the fourth float of the light direction, 12 bytes in, and scales
    // each channel of the light colour.
    const float intensity = r.lighting.f32(lo::light_dir + 12);
    const std::array<float, 3> sun{r.lighting.f32(lo::light_color) * intensity,
                                   r.lighting.f32(lo::light_color + 4) * intensity,
                                   r.lighting.f32(lo::light_color + 8) * intensity};
    const std::array<float, 3> direct = sun_direct_oracle({0, 1, 0}, v, kSun, {1, 1, 1}, sun);
    const std::array<float, 3> transmittance{0.96f, 0.192f, 0.192f};
    for (int c = 0; c < 3; ++c) {
        // The opaque pass has already added the sunlight in full, so the resolve adds direct * (T
        // - 1), which is negative: -0.04 of the direct light in red and -0.808 in green and blue.
        const float expected = direct[c] * (transmittance[c] - 1.0f);
        EXPECT_NEAR(on[c] - off[c], expected, 0.02f * std::fabs(direct[c]) + 2e-3f) << "channel " << c;
        EXPECT_GE(on[c], 0.0f);
        EXPECT_NEAR(lit_on[c], lit_off[c], 1e-3f) << "outside the shadow nothing changes, channel " << c;
    }
    EXPECT_NEAR(on[0], off[0], 0.05f * off[0]) << "red passes";
    EXPECT_LT(on[1], 0.75f * off[1]) << "green is held back";
}

TEST_F(TransmittedShadowFrames, MetalTransmitsNothingAndABlockedPaneWritesNothing) {
    frame({.metallic = 1.0f});
    const std::array<float, 3> metal = map_at({0.0f, 1.0f, 0.0f});
    for (const float c : metal) EXPECT_NEAR(c, 0.0f, 0.5f);
    // With the blocker between the sun and the pane, the pane lies in an opaque shadow already. It
    // must not write to the map, whose white clear value means that nothing is tinted.
    frame({.blocker = true});
    const std::array<float, 3> blocked = map_at({0.0f, 1.0f, 0.0f});
    for (const float c : blocked) EXPECT_NEAR(c, 255.0f, 0.5f) << "the map keeps its clear value";
}

TEST_F(TransmittedShadowFrames, AResizeRebuildsTheResolveGroup) {
    Renderer& r = *renderer_;
    frame({});
    ASSERT_TRUE(r.transmitted_shadows && r.transmitted_shadows->resolve_bind_group);
    // The resolve group refers to views of targets that a resize replaces. If it were kept, the
    // resolve would go on reading the old ones; a new handle shows that it was rebuilt.
    const gpu::BindGroup before = r.transmitted_shadows->resolve_bind_group;
    renderer_resize(r, 96, 80, 96, 80);
    frame({});
    EXPECT_FALSE(r.transmitted_shadows->resolve_bind_group == before);
    renderer_resize(r, kSize, kSize, kSize, kSize);
}

// The glass demo at 256 x 192: the red pane's shadow on the ground keeps its red and loses green.
TEST(TransmittedShadowDemo, TheRedPaneTintsItsShadowOnTheGround) {
    unsetenv("ALDER_SKIP");
    switches_reset();
    const uint64_t messages = gpu::backend_validation_message_count();
    Renderer r = negotiate_renderer_device(nullptr, 256, 192, 256, 192);
    demo::demo_renderer_setup(r);
    r.shadows_enabled = true;
    Scene s = scene_create(false);
    demo::demo_scene_build(s);
    demo::demo_scene_add_glass(s);
    Profiler profiler;
    std::vector<float> last;  // the HDR image of the latest frame
    // Draws two frames, finds the pixel of a world point with the frame's own matrix and returns
    // the mean of the 3 x 3 pixels around it. The whole image is kept in last as a side effect, so
    // a caller that needs it must copy it before the next call.
    auto hdr_mean = [&](const std::array<float, 3>& world) {
        for (int k = 0; k < 2; ++k) {
            renderer_begin_frame(r);
            demo::demo_frame(r, s, demo::OrbitCamera{}, profiler, 0.0f, 1.0f / 60.0f);
        }
        r.device.poll(gpu::PollType::Wait);
        const Mat4& vp = r.camera_matrices[kCamViewProj];
        float c[4];
        for (int k = 0; k < 4; ++k) c[k] = vp[k] * world[0] + vp[4 + k] * world[1] + vp[8 + k] * world[2] + vp[12 + k];
        const gpu::Texture& t = r.targets.hdr.texture;
        const int x = int((c[0] / c[3] * 0.5f + 0.5f) * float(t.width()));
        const int y = int((0.5f - c[1] / c[3] * 0.5f) * float(t.height()));
        const std::vector<float> f = shader_test::halves_to_floats(shader_test::read_texture(r.device, r.queue, t, 8));
        last = f;
        std::array<float, 3> sum{};
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                for (int k = 0; k < 3; ++k) sum[k] += f[(size_t(y + dy) * t.width() + size_t(x + dx)) * 4 + size_t(k)] / 9.0f;
        return sum;
    };
    // The pane's centre, carried down to the ground along the sun of the demo.
    const auto& sun = r.sky->state.sun;
    const float len = std::sqrt(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2]);
    // The pane's centre is at (-2.6, 1.4, 2.2). Going down 1.4 against the unit sun direction
    // takes a length of 1.4 / sun.y, and the same length moves the point in x and z. The sun
    // vector is normalised first, as it need not have unit length.
    const float t = 1.4f / (sun[1] / len);
    const std::array<float, 3> shadow{-2.6f - sun[0] / len * t, 0.0f, 2.2f - sun[2] / len * t};
    const std::array<float, 3> on = hdr_mean(shadow);
    const std::vector<float> image_on = last;
    ASSERT_TRUE(r.transmitted_shadows_frame);
    std::array<float, 3> off{};
    {
        EnvGuard sw("ALDER_TRANSMITTED_SHADOWS", "0");
        off = hdr_mean(shadow);
        EXPECT_FALSE(r.transmitted_shadows_frame);
    }
    // The sky (the top rows) is left as it was.
    ASSERT_EQ(image_on.size(), last.size());
    // The first 16 rows of 256 texels with four values each. They are compared exactly, without a
    // tolerance: the resolve must leave pixels with no surface untouched. The second comparison
    // then makes sure that the two pictures are not simply the same.
    const size_t sky_values = size_t(16) * 256 * 4;
    ASSERT_GE(last.size(), sky_values);
    EXPECT_TRUE(std::equal(image_on.begin(), image_on.begin() + long(sky_values), last.begin()));
    EXPECT_FALSE(std::equal(image_on.begin(), image_on.end(), last.begin())) << "the shadow changes the image";
    EXPECT_NEAR(on[0], off[0], 0.05f * off[0]) << "red passes";
    EXPECT_LE(on[1], 0.75f * off[1]) << "green is held back";
    EXPECT_GE(on[1], 0.0f);
    EXPECT_EQ(gpu::backend_validation_message_count(), messages);
}


// ---- the refracted read of the opaque scene ----
// The glass shader's snapshot read on its own: a full-screen pass hands it each pixel as a
// fragment at a chosen depth, with a refracted ray and a pixel footprint of `pixel` world units,
// over a colour snapshot and a depth snapshot the test fills. Out: the transmitted colour in rgb,
// the undistorted read's red in alpha.
class RefractionRead : public shader_test::ShaderGpuTest {
protected:
    static constexpr uint32_t kW = 128, kH = 64;
    struct Ray {
        // The defaults describe glass that changes nothing: a ray straight through, no thickness
        // and a roughness that reads one texel. A test sets only the fields it is about.
        std::array<float, 3> refracted{0.0f, 0.0f, -1.0f};
        float thickness = 0.0f;
        float roughness = 0.05f;
        float depth = 0.5f;  // the fragment's
        float pixel = 0.01f;
    };
    using Px = std::array<float, 4>;

    gpu::Texture snapshot(const std::function<Px(uint32_t, uint32_t)>& f) {
        std::vector<uint16_t> half;
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x)
                for (float c : f(x, y)) half.push_back(f32_to_f16(c));
        return device().create_texture_with_data(device().queue(),
                                                 {.label = "refractive_scene_color",
                                                  .size = {kW, kH, 1},
                                                  .format = gpu::TextureFormat::Rgba16Float,
                                                  .usage = gpu::TextureUsage::TextureBinding},
                                                 half.data(), half.size() * 2);
    }
    // A depth snapshot from a per-column depth, drawn through frag_depth.
    gpu::Texture depth(const std::function<float(uint32_t)>& column) {
        // A depth texture of this format cannot be filled by a plain copy from the CPU. The values
        // go into an R32Float texture instead, and a full-screen draw writes them out as the
        // fragment depth.
        const gpu::Device& d = device();
        std::vector<float> values(kW * kH);
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) values[y * kW + x] = column(x);
        gpu::Texture src = d.create_texture_with_data(d.queue(),
                                                      {.label = "depth_values",
                                                       .size = {kW, kH, 1},
                                                       .format = gpu::TextureFormat::R32Float,
                                                       .usage = gpu::TextureUsage::TextureBinding},
                                                      values.data(), values.size() * 4);
        gpu::Texture out = d.create_texture(
            {.label = "refractive_scene_depth",
             .size = {kW, kH, 1},
             .format = gpu::TextureFormat::Depth32Float,
             .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::RenderAttachment});
        gpu::ShaderModule m = d.create_shader_module({.label = "depth_writer", .code = R"(
@group(0) @binding(0) var values: texture_2d<f32>;
@vertex fn vs_main(@builtin(vertex_index) id: u32) -> @builtin(position) vec4<f32> {
    return vec4<f32>(f32((id & 1u) * 4u) - 1.0, f32((id >> 1u) * 4u) - 1.0, 0.0, 1.0);
}
struct DepthOut { @builtin(frag_depth) depth: f32 };
@fragment fn fs_main(@builtin(position) p: vec4<f32>) -> DepthOut {
    return DepthOut(textureLoad(values, vec2<i32>(p.xy), 0).r);
}
)"});
        // R32Float is not filterable without an extra feature, so the binding is declared
        // unfilterable and the shader loads texels instead of sampling them.
        gpu::BindGroupLayout layout = d.create_bind_group_layout(
            {.label = "depth_writer_layout",
             .entries = {{.binding = 0,
                          .visibility = gpu::ShaderStage::Fragment,
                          .texture = {.sample_type = gpu::TextureSampleType::UnfilterableFloat}}}});
        gpu::RenderPipeline writer = d.create_render_pipeline(
            {.label = "depth_writer_pipeline",
             .layout = d.create_pipeline_layout({.label = "depth_writer_pl", .bind_group_layouts = {layout}}),
             .vertex = {.module = m, .entry_point = "vs_main"},
             .depth_stencil = gpu::DepthStencilState{.format = gpu::TextureFormat::Depth32Float,
                                                     .depth_write_enabled = true,
                                                     .depth_compare = gpu::CompareFunction::Always},
             .fragment = gpu::FragmentState{.module = m, .entry_point = "fs_main"}});
        gpu::BindGroup g = d.create_bind_group(
            {.label = "depth_writer_bg", .layout = layout, .entries = {{.binding = 0, .texture_view = src.create_view()}}});
        auto enc = d.create_command_encoder({.label = "depth fill"});
        gpu::RenderPassEncoder pass = enc.begin_render_pass(
            {.label = "depth fill",
             .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = out.create_view()}});
        pass.set_pipeline(writer);
        pass.set_bind_group(0, g);
        pass.draw(3, 1, 0, 0);
        pass.end();
        d.queue().submit(enc.finish());
        return out;
    }
    // Shared by the two read shaders, which both have entry points named vs_main and fs_main and
    // keep their bindings in group 0. The float target lets results above 1 or below 0, such as a
    // marker of -1, come through.
    gpu::RenderPipeline read_pipeline(const gpu::ShaderModule& m, const gpu::BindGroupLayout& layout) {
        const gpu::Device& d = device();
        return d.create_render_pipeline(
            {.label = "refraction_read_pipeline",
             .layout = d.create_pipeline_layout({.label = "refraction_read_pl", .bind_group_layouts = {layout}}),
             .vertex = {.module = m, .entry_point = "vs_main"},
             .fragment = gpu::FragmentState{
                 .module = m, .entry_point = "fs_main", .targets = {{.format = gpu::TextureFormat::Rgba32Float}}}});
    }
    // One full-screen triangle into a kW x kH float target, with no validation message; its texels.
    std::vector<uint8_t> draw_full_screen(const gpu::RenderPipeline& pipeline, const gpu::BindGroup& g) {
        const gpu::Device& d = device();
        gpu::Texture out = d.create_texture(
            {.label = "refraction_read_out",
             .size = {kW, kH, 1},
             .format = gpu::TextureFormat::Rgba32Float,
             .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc});
        // The submission runs inside a validation check, so a binding that does not fit the
        // shader's declarations is reported as a text instead of turning up as black pixels.
        const std::string err = validation_error([&] {
            auto enc = d.create_command_encoder({.label = "refraction read"});
            gpu::RenderPassEncoder pass =
                enc.begin_render_pass({.label = "refraction read", .color_attachments = {{.view = out.create_view()}}});
            pass.set_pipeline(pipeline);
            pass.set_bind_group(0, g);
            pass.draw(3, 1, 0, 0);
            pass.end();
            d.queue().submit(enc.finish());
        });
        EXPECT_EQ(err, "");
        return shader_test::read_texture(out, 16);
    }
    // Every pixel's read through the shader's own function.
    std::vector<Px> read(const gpu::Texture& color, const gpu::Texture& depth_snapshot, const Ray& ray) {
        const gpu::Device& d = device();
        // The shader is put together from three parts: a vertex output with just the fields needed
        // here, the renderer's own snapshot snippet, and the entry points. Because the embedded
        // text itself is compiled, a change in the glass shader's read is felt by these tests.
        std::string text = R"(
struct VertexOutputScene { clip_position: vec4<f32>, curr_clip: vec4<f32> };
)";
        std::string snapshot_text(passes_wgsl::refractive_snapshot);
        // The snippet declares its bindings in group 4, but this pipeline has a single group, so
        // the text is moved to group 0. Both spellings are nine characters long, and the loop ends
        // when no old one is left.
        for (size_t at; (at = snapshot_text.find("@group(4)")) != std::string::npos;) snapshot_text.replace(at, 9, "@group(0)");
        text += snapshot_text;
        // The footprint is handed over as two vectors, px along +x for a step to the right and px
        // along -y for a step down. curr_clip is rebuilt from the pixel position with y turned
        // over, so the fragment projects onto itself.
        text += R"(
struct Ray { refracted: vec4<f32>, params: vec4<f32> };
@group(0) @binding(3) var<uniform> ray: Ray;
@vertex fn vs_main(@builtin(vertex_index) id: u32) -> @builtin(position) vec4<f32> {
    return vec4<f32>(f32((id & 1u) * 4u) - 1.0, f32((id >> 1u) * 4u) - 1.0, 0.0, 1.0);
}
@fragment fn fs_main(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {
    let size = vec2<f32>(textureDimensions(refractive_scene_color_tex));
    var frag: VertexOutputScene;
    frag.clip_position = vec4<f32>(p.xy, ray.params.z, 1.0);
    frag.curr_clip = vec4<f32>(p.x / size.x * 2.0 - 1.0, 1.0 - p.y / size.y * 2.0, 0.0, 1.0);
    let px = ray.params.w;
    let seen = refractive_transmitted(frag, vec3<f32>(0.0, 0.0, 1.0), ray.refracted.xyz, ray.params.x,
                                      ray.params.y, vec3<f32>(px, 0.0, 0.0), vec3<f32>(0.0, -px, 0.0));
    return vec4<f32>(seen[0], seen[1].r);
}
)";
        gpu::ShaderModule m = d.create_shader_module({.label = "refraction_read", .code = text});
        gpu::BindGroupLayout layout = d.create_bind_group_layout(
            {.label = "refraction_read_layout",
             .entries = {{.binding = 0,
                          .visibility = gpu::ShaderStage::Fragment,
                          .texture = {.sample_type = gpu::TextureSampleType::Float}},
                         {.binding = 1,
                          .visibility = gpu::ShaderStage::Fragment,
                          .sampler = {.type = gpu::SamplerBindingType::Filtering}},
                         {.binding = 2,
                          .visibility = gpu::ShaderStage::Fragment,
                          .texture = {.sample_type = gpu::TextureSampleType::Depth}},
                         {.binding = 3,
                          .visibility = gpu::ShaderStage::Fragment,
                          .buffer = {.type = gpu::BufferBindingType::Uniform}}}});
        gpu::RenderPipeline pipeline = read_pipeline(m, layout);
        // The order follows the two vec4 of the uniform: the ray with a padding value, then
        // thickness, roughness, depth and footprint, which the shader reads as params.x to
        // params.w.
        const std::array<float, 8> values{ray.refracted[0], ray.refracted[1], ray.refracted[2], 0.0f,
                                          ray.thickness,    ray.roughness,    ray.depth,        ray.pixel};
        gpu::Buffer uniforms = d.create_buffer(
            {.label = "refraction_read_ray", .size = sizeof(values), .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
        d.queue().write_buffer(uniforms, 0, values.data(), sizeof(values));
        gpu::Sampler linear = d.create_sampler(
            {.label = "refractive_scene_sampler", .mag_filter = gpu::FilterMode::Linear, .min_filter = gpu::FilterMode::Linear});
        gpu::BindGroup g = d.create_bind_group({.label = "refraction_read_bg",
                                                .layout = layout,
                                                .entries = {{.binding = 0, .texture_view = color.create_view()},
                                                            {.binding = 1, .sampler = linear},
                                                            {.binding = 2, .texture_view = depth_snapshot.create_view()},
                                                            {.binding = 3, .buffer = uniforms}}});
        const std::vector<uint8_t> raw = draw_full_screen(pipeline, g);
        std::vector<Px> px(kW * kH);
        std::memcpy(px.data(), raw.data(), std::min(raw.size(), px.size() * sizeof(Px)));
        return px;
    }
    // Red and green ramps: red names the column read, green the row.
    gpu::Texture ramp() {
        // The half-texel offset puts each value at the centre of its texel: column 10 holds 10.5 /
        // 128. A value read back times 128 minus 0.5 is then the column it came from, in fractions
        // too when the read is filtered.
        return snapshot([](uint32_t x, uint32_t y) {
            return Px{(float(x) + 0.5f) / float(kW), (float(y) + 0.5f) / float(kH), 0.0f, 1.0f};
        });
    }
};

// The offset of the refracted read in pixels, as the surface's footprint carries the ray
// through the thickness: x along +x, y down the screen (the footprint's second axis is -y).
std::array<float, 2> refraction_offset(const std::array<float, 3>& r, float thickness, float pixel) {
    // The path through the slab grows as the ray leans over, and the floor of 0.15 stops it. For a
    // ray of (0.6, 0, -0.8), a thickness of 0.09 and a footprint of 0.01 the path is 0.1125 and
    // the offset 0.6 * 0.1125 / 0.01 = 6.75 pixels. Each axis is cut at 64 separately.
    const float distance = thickness / std::max(std::fabs(r[2]), 0.15f);
    return {std::clamp(r[0] * distance / pixel, -64.0f, 64.0f), std::clamp(-r[1] * distance / pixel, -64.0f, 64.0f)};
}

// Snell's law in vector form for a view vector v that points away from the surface. With eta below
// 1, as for light entering glass, k stays positive; a larger eta could make it negative and the
// root a NaN.
std::array<float, 3> refract_down(std::array<float, 3> v, float eta) {
    const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (float& c : v) c /= len;
    // incident -v on the normal +z
    const float cosi = v[2];
    const float k = 1.0f - eta * eta * (1.0f - cosi * cosi);
    const float t = eta * cosi - std::sqrt(k);
    return {-eta * v[0], -eta * v[1], -eta * v[2] + t};
}

TEST_F(RefractionRead, AGlassQuadOverARampShowsItAtTheRefractedOffset) {
    const gpu::Texture color = ramp();
    const gpu::Texture far = depth([](uint32_t) { return 1.0f; });
    struct Case {
        const char* what;
        std::array<float, 3> refracted;
        float thickness;
    };
    // Refracted at an index of 1.5 this ray moves the read by about 9.2 pixels to the left and 5.5
    // up at a thickness of 0.3. At a thickness of 4 both axes would go past 64 and are cut there.
    const std::array<float, 3> tilted = refract_down({0.5f, -0.3f, 1.0f}, 1.0f / 1.5f);
    // The length of (1, 0, -0.1). Once normalised the ray has a z of about -0.0995, whose size is
    // below the floor of 0.15, so the path is 0.05 / 0.15 and the offset about 33 pixels instead
    // of 50.
    const float grazing_len = std::sqrt(1.0f + 0.01f);
    for (const Case& c : {Case{"head-on", {0.0f, 0.0f, -1.0f}, 0.3f},
                          Case{"no thickness", tilted, 0.0f},
                          Case{"tilted, IOR 1.5", tilted, 0.3f},
                          Case{"grazing: the path length stops at 1 / 0.15", {1.0f / grazing_len, 0.0f, -0.1f / grazing_len}, 0.05f},
                          Case{"thick: at most 64 pixels", tilted, 4.0f}}) {
        const std::vector<Px> px = read(color, far, Ray{.refracted = c.refracted, .thickness = c.thickness});
        const std::array<float, 2> off = refraction_offset(c.refracted, c.thickness, 0.01f);
        float worst = 0.0f;
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                const Px& p = px[y * kW + x];
                const float seen_x = p[0] * float(kW) - 0.5f, seen_y = p[1] * float(kH) - 0.5f;
                // The expected position is clamped to the image, as a read past the border gives
                // the edge texel. The largest error over the picture is checked once per case,
                // which keeps a failure to one message.
                const float want_x = std::clamp(float(x) + off[0], 0.0f, float(kW - 1));
                const float want_y = std::clamp(float(y) + off[1], 0.0f, float(kH - 1));
                worst = std::max({worst, std::fabs(seen_x - want_x), std::fabs(seen_y - want_y)});
                ASSERT_NEAR(p[3] * float(kW) - 0.5f, float(x), 0.01f) << c.what << ": the undistorted read is the pixel's own";
            }
        EXPECT_LE(worst, 0.5f) << c.what << " offset (" << off[0] << ", " << off[1] << ")";
    }
    EXPECT_GT(std::fabs(refraction_offset(tilted, 0.3f, 0.01f)[0]), 2.0f) << "the tilted case moves the read";
    EXPECT_EQ(std::fabs(refraction_offset(tilted, 4.0f, 0.01f)[0]), 64.0f) << "the thick case reaches the cap";
}

// Geometry nearer than the glass (beyond 0.0005 of slack) is not pulled into it: the read falls
// back to the pixel's own texel; geometry behind it, or within the slack, is refracted.
TEST_F(RefractionRead, AnOpaqueBarInFrontIsNotPulledIn) {
    const gpu::Texture color = ramp();
    // The glass is at depth 0.5. The middle bar is at 0.4997, which with the slack of 0.0005
    // counts as 0.5002 and so not in front; the right one is at 0.498, which gives 0.4985 and is
    // in front.
    const auto column_depth = [](uint32_t x) {
        if (x >= 40 && x < 56) return 0.2f;                // a bar in front of the glass
        if (x >= 80 && x < 96) return 0.5f - 0.0003f;      // just in front, inside the slack
        if (x >= 104 && x < 120) return 0.5f - 0.002f;     // just in front, beyond it
        return 1.0f;
    };
    const gpu::Texture bar = depth(column_depth);
    const std::array<float, 3> r{0.6f, 0.0f, -0.8f};
    const std::array<float, 2> off = refraction_offset(r, 0.09f, 0.01f);  // 6.75 pixels right
    const std::vector<Px> px = read(color, bar, Ray{.refracted = r, .thickness = 0.09f});
    size_t fell_back = 0;
    for (uint32_t x = 0; x < kW; ++x) {
        // The depth is looked up at the texel that holds the refracted position: the pixel centre
        // x + 0.5 plus 6.75, cut to a whole number, is x + 7. The bar at 40 to 55 is therefore met
        // by columns 33 to 48, and the one at 104 to 119 by 97 to 112.
        const uint32_t target = uint32_t(std::clamp(std::floor(float(x) + 0.5f + off[0]), 0.0f, float(kW - 1)));
        const bool in_front = column_depth(target) + 0.0005f < 0.5f;
        fell_back += in_front;
        const float want = in_front ? float(x) : std::min(float(x) + off[0], float(kW - 1));
        for (uint32_t y : {0u, kH / 2, kH - 1})
            EXPECT_NEAR(px[y * kW + x][0] * float(kW) - 0.5f, want, 0.5f) << "column " << x << (in_front ? " (bar)" : "");
    }
    EXPECT_EQ(fell_back, 32u) << "both nearer bars catch 16 columns each";
}

// Stripes in both axes, read head-on: roughness 0.08 reads the centre texel once; 0.5 blends the
// centre 4 and the four texels 8 * 0.5^2 = 2 pixels away, 1 each, over 8.
TEST_F(RefractionRead, RoughGlassBlendsFiveTapsAndSmoothGlassReadsOne) {
    // Values of 0/8 to 6/8 that change from column to column and are exact in half floats. Red
    // depends on x only and green on y only, so the two axes of the blend can be checked
    // independently.
    const auto a = [](int x) { return float((x * 3) % 7) / 8.0f; };
    const auto b = [](int y) { return float((y * 5) % 7) / 8.0f; };
    const gpu::Texture stripes = snapshot([&](uint32_t x, uint32_t y) { return Px{a(int(x)), b(int(y)), 0.0f, 1.0f}; });
    const gpu::Texture far = depth([](uint32_t) { return 1.0f; });
    const std::vector<Px> smooth = read(stripes, far, Ray{.roughness = 0.08f});
    const std::vector<Px> rough = read(stripes, far, Ray{.roughness = 0.5f});
    float worst_smooth = 0.0f, worst_rough = 0.0f;
    bool rough_differs = false;
    // The outermost two rows and columns are left out, because there a tap two pixels away would
    // fall outside the image and be clamped.
    for (int y = 2; y < int(kH) - 2; ++y)
        for (int x = 2; x < int(kW) - 2; ++x) {
            const Px& s = smooth[size_t(y) * kW + size_t(x)];
            const Px& r = rough[size_t(y) * kW + size_t(x)];
            worst_smooth = std::max({worst_smooth, std::fabs(s[0] - a(x)), std::fabs(s[1] - b(y))});
            // Red does not change along y, so the taps above and below give the centre value
            // again: 4 + 1 + 1 = 6 parts of a(x), plus one each from two columns to the left and
            // right. Green is the same with the axes exchanged.
            const float want_r = (6.0f * a(x) + a(x + 2) + a(x - 2)) / 8.0f;
            const float want_g = (6.0f * b(y) + b(y + 2) + b(y - 2)) / 8.0f;
            worst_rough = std::max({worst_rough, std::fabs(r[0] - want_r), std::fabs(r[1] - want_g)});
            rough_differs = rough_differs || std::fabs(want_r - a(x)) > 0.05f;
        }
    EXPECT_LE(worst_smooth, 1.0f / 255.0f);
    EXPECT_LE(worst_rough, 1.0f / 255.0f);
    EXPECT_TRUE(rough_differs) << "the stripes tell the blend from the centre texel";
}


// The reflection inputs of the glass: the parameter record as the buffer holds it after the
// group is made, and the group's five bindings on the layout the shader is given.
TEST_F(RefractionRead, ReflectionInputsWriteTheParametersAndBindTheSnapshots) {
    const gpu::Device& d = device();
    const auto fragment = gpu::ShaderStage::Fragment;
    RefractiveInputs in;
    // The minimum size of 160 bytes is the parameter record: two matrices of 64 bytes, then four
    // floats of parameters and four of the plane.
    in.layout = d.create_bind_group_layout(
        {.label = "scene_refractive_inputs_layout",
         .entries = {{.binding = 0, .visibility = fragment, .texture = {.sample_type = gpu::TextureSampleType::Float}},
                     {.binding = 1, .visibility = fragment, .sampler = {.type = gpu::SamplerBindingType::Filtering}},
                     {.binding = 2, .visibility = fragment, .texture = {.sample_type = gpu::TextureSampleType::Depth}},
                     {.binding = 3,
                      .visibility = fragment,
                      .buffer = {.type = gpu::BufferBindingType::Uniform, .min_binding_size = 160}},
                     {.binding = 4, .visibility = fragment, .texture = {.sample_type = gpu::TextureSampleType::Float}}}});
    in.uniforms = d.create_buffer({.label = "scene_refractive_reflection_params",
                                   .size = 160,
                                   .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst |
                                            gpu::BufferUsage::CopySrc});
    const gpu::Texture color = ramp(), planar = ramp();
    const gpu::Texture depth_snapshot = depth([](uint32_t) { return 1.0f; });
    in.color = color.create_view();
    in.planar = planar.create_view();
    in.depth = depth_snapshot.create_view();
    in.sampler = d.create_sampler({.label = "refraction_sampler", .mag_filter = gpu::FilterMode::Linear});
    // One element of each matrix is changed, so that a record with the two matrices exchanged, or
    // left at the identity, would not pass.
    Mat4f view = mat4_identity(), proj = mat4_identity();
    view[14] = -3.0f;
    proj[11] = -1.0f;
    struct Case {
        bool on;
        std::optional<RefractivePlanarProbe> probe;
        std::array<float, 4> params, plane;
    };
    // The first parameter is 1 when the march is on, and the rest stay the same. A plane is
    // written even when the march is off, and all zeros mean no probe. Its fourth value is the
    // normal's y times the probe's height: 1 * 2 = 2 in the second row and 0.8 * 5 = 4 in the
    // third, the distance of the tilted plane from the origin.
    for (const Case& c : {Case{true, std::nullopt, {1, 8, 8, 0.45f}, {0, 0, 0, 0}},
                          Case{false, RefractivePlanarProbe{{0, 1, 0}, 2.0f}, {0, 8, 8, 0.45f}, {0, 1, 0, 2}},
                          Case{true, RefractivePlanarProbe{{0.6f, 0.8f, 0}, 5.0f}, {1, 8, 8, 0.45f}, {0.6f, 0.8f, 0, 4}}}) {
        gpu::BindGroup g;
        EXPECT_EQ(validation_error([&] { g = refractive_inputs_bind_group(d, d.queue(), in, view, proj, c.on, c.probe); }),
                  "");
        ASSERT_TRUE(g);
        EXPECT_EQ(g.label(), "scene_refractive_inputs_bg");
        const std::vector<uint8_t> raw = shader_test::read_buffer(in.uniforms);
        ASSERT_EQ(raw.size(), 160u);
        std::array<float, 40> f{};
        std::memcpy(f.data(), raw.data(), 160);
        EXPECT_TRUE(std::equal(view.begin(), view.end(), f.begin()));
        EXPECT_TRUE(std::equal(proj.begin(), proj.end(), f.begin() + 16));
        for (int k = 0; k < 4; ++k) {
            EXPECT_FLOAT_EQ(f[32 + k], c.params[k]) << "params " << k;
            EXPECT_FLOAT_EQ(f[36 + k], c.plane[k]) << "plane " << k;
        }
    }
}


// The reflection of a refractive fragment through the shader's own functions: one fragment per
// case, lit by a uniform environment of (0, 0, 1).
// The resolve's cascade choice at camera distances across the three splits (10, 20, 30), with one
// flat tint per cascade (red, green, blue) behind a caster at depth 0: the last tenth of cascades
// 0 and 1 blends towards the next one; cascade 2 never blends.
using TransmittedResolveRead = shader_test::ShaderGpuTest;
TEST_F(TransmittedResolveRead, CascadesBlendOverTheLastTenthOfTheirRange) {
    const gpu::Device& d = device();
    // The range of each cascade is ten units, so the blend zones are 9 to 10 and 19 to 20. The
    // list has values before, on the edge of and inside the zones, and 29.9 lies in the last tenth
    // of cascade 2, where no blend is expected.
    constexpr std::array<float, 9> kDistances{5.0f, 9.0f, 9.5f, 9.9f, 15.0f, 19.5f, 20.5f, 25.0f, 29.9f};
    std::string text = transmitted_shadow_resolve_text();
    // A probe entry point is appended to the real resolve shader, so sample_transmitted_shadow
    // runs unchanged. The output is nine pixels wide, and each pixel picks its distance by its own
    // column.
    text += "\n@fragment fn fs_probe(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {\n"
            "    var distances = array<f32, 9>(";
    for (size_t i = 0; i < kDistances.size(); ++i) text += (i ? ", " : "") + std::to_string(kDistances[i]);
    text += ");\n    let world = vec3<f32>(0.0, 0.0, -distances[u32(p.x)]);\n"
            "    return vec4<f32>(sample_transmitted_shadow(world), 1.0);\n}\n";
    gpu::ShaderModule m = d.create_shader_module({.label = "transmitted_resolve_probe", .code = text});
    const gpu::ShaderStage f = gpu::ShaderStage::Fragment;
    std::vector<gpu::BindGroupLayoutEntry> entries = {
        {.binding = 0, .visibility = f, .buffer = {.type = gpu::BufferBindingType::Uniform}}};
    // Colour maps take bindings 4 to 6 and depth maps 7 to 9. Bindings that the probe does not use
    // are left out, as a pipeline layout only has to cover those that its entry points reach.
    for (uint32_t c = 0; c < 3; ++c) {
        entries.push_back({.binding = 4 + c, .visibility = f, .texture = {.sample_type = gpu::TextureSampleType::UnfilterableFloat}});
        entries.push_back({.binding = 7 + c, .visibility = f, .texture = {.sample_type = gpu::TextureSampleType::Depth}});
    }
    gpu::BindGroupLayout layout = d.create_bind_group_layout({.label = "transmitted_resolve_probe_layout", .entries = entries});
    // Uniforms: each cascade an orthographic view of x, y in [-1, 1] and depth 0..100 along -z.
    std::array<float, 92> u{};
    // The record starts with 16 floats that stay zero here, then come the three cascade matrices
    // at 16, 32 and 48. Element 10 maps z = -9.5 to a depth of 0.095, which is behind the caster
    // at 0, so each sample is tinted.
    for (int c = 0; c < 3; ++c) {
        float* vp = u.data() + 16 + 16 * c;
        vp[0] = vp[5] = vp[15] = 1.0f;
        vp[10] = -0.01f;
    }
    const float splits[3] = {10.0f, 20.0f, 30.0f};
    // The splits start at float 68. The four floats between the last matrix and the splits stay
    // zero, which puts the camera at the origin, so a point's distance equals the number in the
    // list.
    std::memcpy(u.data() + 68, splits, sizeof splits);  // camera at the origin
    gpu::Buffer uniforms = d.create_buffer({.label = "transmitted_resolve_probe_uniforms",
                                            .size = sizeof u,
                                            .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    d.queue().write_buffer(uniforms, 0, u.data(), sizeof u);
    std::vector<gpu::BindGroupEntry> bound = {{.binding = 0, .buffer = uniforms}};
    std::vector<gpu::Texture> keep;
    gpu::CommandEncoder clear = d.create_command_encoder({.label = "transmitted_resolve_probe_maps"});
    for (uint32_t c = 0; c < 3; ++c) {
        std::vector<float> tint(4 * 4 * 4, 0.0f);
        // Channel c is 1 in the map of cascade c, so the output colour shows directly in which
        // shares the cascades were mixed.
        for (size_t t = 0; t < 16; ++t) tint[t * 4 + c] = 1.0f, tint[t * 4 + 3] = 1.0f;
        keep.push_back(d.create_texture_with_data(d.queue(),
                                                  {.label = "transmitted_color",
                                                   .size = {4, 4, 1},
                                                   .format = gpu::TextureFormat::Rgba32Float,
                                                   .usage = gpu::TextureUsage::TextureBinding},
                                                  tint.data(), tint.size() * 4));
        keep.push_back(d.create_texture({.label = "transmitted_depth",
                                         .size = {4, 4, 1},
                                         .format = gpu::TextureFormat::Depth32Float,
                                         .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::RenderAttachment}));
        // An empty pass is enough to fill the depth map: its clear value of 0 is the nearest
        // depth, so the caster is in front of each sampled point.
        gpu::RenderPassEncoder pass = clear.begin_render_pass(
            {.label = "caster depth 0",
             .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = keep.back().create_view(),
                                                                               .depth_clear_value = 0.0f}});
        pass.end();
        bound.push_back({.binding = 4 + c, .texture_view = keep[keep.size() - 2].create_view()});
        bound.push_back({.binding = 7 + c, .texture_view = keep.back().create_view()});
    }
    d.queue().submit(clear.finish());
    gpu::BindGroup g = d.create_bind_group({.label = "transmitted_resolve_probe_bg", .layout = layout, .entries = bound});
    gpu::RenderPipeline pipeline = d.create_render_pipeline(
        {.label = "transmitted_resolve_probe_pipeline",
         .layout = d.create_pipeline_layout({.label = "transmitted_resolve_probe_pl", .bind_group_layouts = {layout}}),
         .vertex = {.module = m, .entry_point = "vs_main"},
         .fragment = gpu::FragmentState{
             .module = m, .entry_point = "fs_probe", .targets = {{.format = gpu::TextureFormat::Rgba32Float}}}});
    gpu::Texture out = d.create_texture({.label = "transmitted_resolve_probe_out",
                                         .size = {uint32_t(kDistances.size()), 1, 1},
                                         .format = gpu::TextureFormat::Rgba32Float,
                                         .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc});
    const std::string err = validation_error([&] {
        gpu::CommandEncoder enc = d.create_command_encoder({.label = "transmitted resolve probe"});
        gpu::RenderPassEncoder pass =
            enc.begin_render_pass({.label = "transmitted resolve probe", .color_attachments = {{.view = out.create_view()}}});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, g);
        pass.draw(3, 1, 0, 0);
        pass.end();
        d.queue().submit(enc.finish());
    });
    ASSERT_EQ(err, "");
    const std::vector<uint8_t> raw = shader_test::read_texture(out, 16);
    std::vector<float> px(raw.size() / 4);
    std::memcpy(px.data(), raw.data(), px.size() * 4);
    // Expected (red, green, blue): the cascade's tint, mixed over the zone of width 1.
    const std::array<std::array<float, 3>, 9> expected{{{1, 0, 0},
                                                         {1, 0, 0},
                                                         {0.5f, 0.5f, 0},
                                                         {0.1f, 0.9f, 0},
                                                         {0, 1, 0},
                                                         {0, 0.5f, 0.5f},
                                                         {0, 0, 1},
                                                         {0, 0, 1},
                                                         {0, 0, 1}}};
    // The blend is linear over the zone: at 9.5 half of cascade 1 is mixed in, at 9.9 nine tenths,
    // and at 9.0, where the zone begins, nothing yet.
    for (size_t i = 0; i < kDistances.size(); ++i)
        for (size_t k = 0; k < 3; ++k)
            EXPECT_NEAR(px[i * 4 + k], expected[i][k], 1e-3f) << "distance " << kDistances[i] << " channel " << k;
}

// Takes the snapshots, the pipeline and the full-screen draw from the class above and adds the
// reflection snippets, a planar probe texture and the parameter record. A test chooses one
// fragment, and each pixel of the pass gets the same world position; only the screen position
// differs, and a pixel at the centre is the one that is read.
class RefractiveReflectionRead : public RefractionRead {
protected:
    // The layout must match the shader's Frag, three vec4 of 16 bytes: the roughness fills the
    // fourth float of the first, and the two pads fill those of the normal and the view direction.
    // The whole struct is uploaded as it is.
    struct Frag {
        std::array<float, 3> world{0.0f, 0.0f, -2.0f};
        float roughness = 0.05f;
        std::array<float, 3> normal{0.0f, 0.0f, 1.0f};
        float pad = 0.0f;
        std::array<float, 3> view_dir{0.0f, 0.0f, -1.0f};  // v: the reflected ray runs along -z
        float pad2 = 0.0f;
    };
    // x the planar sample's weight (-1 none), yzw the reflected radiance at the centre.
    std::array<float, 4> reflect(const gpu::Texture& color, const gpu::Texture& depth_snapshot,
                                 const gpu::Texture& planar, const std::array<float, 40>& params, const Frag& frag) {
        const gpu::Device& d = device();
        // The snippets rely on declarations made ahead of them. Here the vertex output has just
        // the fields that are needed, and refractive_finite replaces a component that differs from
        // itself, which is a NaN, by 0.
        std::string text = R"(
struct VertexOutputScene { clip_position: vec4<f32>, curr_clip: vec4<f32>, world_pos: vec3<f32>, normal: vec3<f32> };
fn refractive_finite(c: vec3<f32>) -> vec3<f32> { return select(c, vec3<f32>(0.0), c != c); }
)";
        std::string inputs = std::string(passes_wgsl::refractive_snapshot) +
                             std::string(passes_wgsl::refractive_reflection_inputs) +
                             std::string(passes_wgsl::refractive_reflection);
        for (size_t at; (at = inputs.find("@group(4)")) != std::string::npos;) inputs.replace(at, 9, "@group(0)");
        text += inputs;
        // The planar sample is asked for on its own as well, so its weight can be returned beside
        // the reflected colour. The environment passed in is pure blue, so blue in the result is
        // the share that neither the probe nor the march has covered.
        text += R"(
struct Frag { world: vec4<f32>, normal: vec4<f32>, v: vec4<f32> };
@group(0) @binding(5) var<uniform> frag: Frag;
@vertex fn vs_main(@builtin(vertex_index) id: u32) -> @builtin(position) vec4<f32> {
    return vec4<f32>(f32((id & 1u) * 4u) - 1.0, f32((id >> 1u) * 4u) - 1.0, 0.0, 1.0);
}
@fragment fn fs_main(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {
    let size = vec2<f32>(textureDimensions(refractive_scene_color_tex));
    var f: VertexOutputScene;
    f.clip_position = vec4<f32>(p.xy, 0.5, 1.0);
    f.curr_clip = vec4<f32>(p.x / size.x * 2.0 - 1.0, 1.0 - p.y / size.y * 2.0, 0.0, 1.0);
    f.world_pos = frag.world.xyz;
    f.normal = frag.normal.xyz;
    let probe = refractive_planar_sample(f, frag.world.w);
    let r = refractive_reflected(f, frag.normal.xyz, frag.v.xyz, frag.world.w, vec3<f32>(0.0, 0.0, 1.0));
    return vec4<f32>(probe.a, r);
}
)";
        const auto fr = gpu::ShaderStage::Fragment;
        gpu::BindGroupLayout layout = d.create_bind_group_layout(
            {.label = "reflection_read_layout",
             .entries = {{.binding = 0, .visibility = fr, .texture = {.sample_type = gpu::TextureSampleType::Float}},
                         {.binding = 1, .visibility = fr, .sampler = {.type = gpu::SamplerBindingType::Filtering}},
                         {.binding = 2, .visibility = fr, .texture = {.sample_type = gpu::TextureSampleType::Depth}},
                         {.binding = 3, .visibility = fr, .buffer = {.type = gpu::BufferBindingType::Uniform}},
                         {.binding = 4, .visibility = fr, .texture = {.sample_type = gpu::TextureSampleType::Float}},
                         {.binding = 5, .visibility = fr, .buffer = {.type = gpu::BufferBindingType::Uniform}}}});
        gpu::ShaderModule m = d.create_shader_module({.label = "reflection_read", .code = text});
        gpu::RenderPipeline pipeline = read_pipeline(m, layout);
        auto uniform = [&](const void* data, size_t size) {
            gpu::Buffer b = d.create_buffer(
                {.label = "reflection_read_uniform", .size = size, .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
            d.queue().write_buffer(b, 0, data, size);
            return b;
        };
        gpu::Sampler linear = d.create_sampler(
            {.label = "refractive_scene_sampler", .mag_filter = gpu::FilterMode::Linear, .min_filter = gpu::FilterMode::Linear});
        gpu::BindGroup g = d.create_bind_group({.label = "reflection_read_bg",
                                                .layout = layout,
                                                .entries = {{.binding = 0, .texture_view = color.create_view()},
                                                            {.binding = 1, .sampler = linear},
                                                            {.binding = 2, .texture_view = depth_snapshot.create_view()},
                                                            {.binding = 3, .buffer = uniform(params.data(), 160)},
                                                            {.binding = 4, .texture_view = planar.create_view()},
                                                            {.binding = 5, .buffer = uniform(&frag, sizeof frag)}}});
        const std::vector<uint8_t> raw = draw_full_screen(pipeline, g);
        std::array<float, 4> px{};
        std::memcpy(px.data(), raw.data() + (size_t(kH / 2) * kW + kW / 2) * 16, 16);
        return px;
    }
    // View identity; a 90-degree projection with depth 0 at 0.1 and 1 at 100.
    static std::array<float, 40> params(float march, float cutoff, std::array<float, 4> plane) {
        // The record has the same layout as the buffer that refractive_inputs_bind_group fills:
        // view, projection, parameters and plane, at floats 0, 16, 32 and 36.
        std::array<float, 40> f{};
        f[0] = f[5] = f[10] = f[15] = 1.0f;
        f[16] = f[21] = 1.0f;
        f[26] = 100.0f / (0.1f - 100.0f);
        f[27] = -1.0f;
        f[30] = 0.1f * 100.0f / (0.1f - 100.0f);
        f[32] = march;
        f[33] = 8.0f;
        f[34] = 8.0f;
        f[35] = cutoff;
        for (int k = 0; k < 4; ++k) f[36 + k] = plane[k];
        return f;
    }
    // The depth that the projection in params gives for a view-space z; a wall at -4 is stored as
    // about 0.976.
    static float ndc_depth(float z) { return (100.0f / (0.1f - 100.0f) * z + 0.1f * 100.0f / (0.1f - 100.0f)) / -z; }
    gpu::Texture flat(Px c) {
        return snapshot([c](uint32_t, uint32_t) { return c; });
    }
};

TEST_F(RefractiveReflectionRead, ThePlanarProbeAppliesOnlyOnItsPlane) {
    const gpu::Texture color = flat({1.0f, 0.0f, 0.0f, 1.0f});
    const gpu::Texture far = depth([](uint32_t) { return 1.0f; });
    const float nan = std::nanf("");
    const gpu::Texture probe = flat({0.0f, 1.0f, 0.0f, 1.0f}), half_probe = flat({0.0f, 1.0f, 0.0f, 0.5f}),
                       nan_probe = flat({nan, 1.0f, 0.0f, 1.0f});
    // A smoothstep from 0.18 to 0.45 fades the probe out with roughness. At 0.3, t is 0.12 / 0.27
    // = 0.444 and the step 0.417, so the probe keeps a weight of 0.583.
    const float partial = 1.0f - [] {
        const float t = (0.3f - 0.18f) / (0.45f - 0.18f);
        return t * t * (3.0f - 2.0f * t);
    }();
    struct Case {
        const char* what;
        const gpu::Texture* planar;
        std::array<float, 4> plane;
        Frag frag;
        float weight;  // -1: no probe, the environment (the march is off)
        std::array<float, 3> expected;
    };
    // The fragment is 0.03 off the plane z = -2 and still counts as on it, while the variant at
    // -2.1 is 0.1 off and does not. The variants start from this one and change a single field.
    const Frag on_plane{.world = {0.0f, 0.0f, -2.03f}};
    Frag rough = on_plane, tilted = on_plane, off_plane = on_plane;
    rough.roughness = 0.3f;
    tilted.normal = {0.0f, 0.7f, 0.714f};
    off_plane.world[2] = -2.1f;
    // Both planes are the same set of points: the second is the first times 2, so it only gives
    // the same result if the normal and the distance are divided by the normal's length.
    const std::array<float, 4> z_plane{0.0f, 0.0f, 1.0f, -2.0f}, long_normal{0.0f, 0.0f, 2.0f, -4.0f};
    // A weight below 1 mixes the probe's green with the blue environment: half alpha gives (0,
    // 0.5, 0.5). The NaN in the red channel becomes 0 and leaves the green. A plane whose normal
    // has a length of 0.5 is taken as no plane, and a surface normal with 0.714 along the plane's
    // is too far tilted; both give -1 and the environment.
    for (const Case& c : {Case{"on the plane", &probe, z_plane, on_plane, 1.0f, {0.0f, 1.0f, 0.0f}},
                          Case{"unnormalised plane", &probe, long_normal, on_plane, 1.0f, {0.0f, 1.0f, 0.0f}},
                          Case{"half alpha", &half_probe, z_plane, on_plane, 0.5f, {0.0f, 0.5f, 0.5f}},
                          Case{"rough", &probe, z_plane, rough, partial, {0.0f, partial, 1.0f - partial}},
                          Case{"NaN colour", &nan_probe, z_plane, on_plane, 1.0f, {0.0f, 1.0f, 0.0f}},
                          Case{"no plane", &probe, {0.0f, 0.0f, 0.5f, -1.0f}, on_plane, -1.0f, {0.0f, 0.0f, 1.0f}},
                          Case{"normal tilted", &probe, z_plane, tilted, -1.0f, {0.0f, 0.0f, 1.0f}},
                          Case{"0.1 off the plane", &probe, z_plane, off_plane, -1.0f, {0.0f, 0.0f, 1.0f}}}) {
        // The march is switched off with 0, so a rejected probe cannot be hidden by a hit in the
        // red colour snapshot.
        const std::array<float, 4> px = reflect(color, far, *c.planar, params(0.0f, 0.45f, c.plane), c.frag);
        EXPECT_NEAR(px[0], c.weight, 1e-3f) << c.what;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[1 + k], c.expected[k], 2e-3f) << c.what << " channel " << k;
    }
}

TEST_F(RefractiveReflectionRead, TheScreenMarchFindsTheSnapshotBehindTheRay) {
    // The ray leaves (0, 0, -2) along -z; its fourth step lands at z = -4.
    const gpu::Texture color = flat({1.0f, 0.5f, 0.0f, 1.0f});
    const gpu::Texture planar = flat({0.0f, 1.0f, 0.0f, 1.0f});
    // The wall fills the whole depth snapshot at the depth of z = -4, so the ray meets it where
    // its fourth step lands. With the far value 1 in the other snapshot no step finds a surface.
    const gpu::Texture wall = depth([](uint32_t) { return ndc_depth(-4.0f); });
    const gpu::Texture sky = depth([](uint32_t) { return 1.0f; });
    const std::array<float, 4> none{0.0f, 0.0f, 0.0f, 0.0f};
    // Roughness 0.5 is above the cut-off of 0.45 that the parameters carry, so the march gives no
    // result and the environment is left.
    Frag rough;
    rough.roughness = 0.5f;
    struct Case {
        const char* what;
        const gpu::Texture* depth;
        float march;
        Frag frag;
        std::array<float, 3> expected;
    };
    for (const Case& c : {Case{"hit", &wall, 1.0f, Frag{}, {1.0f, 0.5f, 0.0f}},
                          Case{"nothing behind", &sky, 1.0f, Frag{}, {0.0f, 0.0f, 1.0f}},
                          Case{"march off", &wall, 0.0f, Frag{}, {0.0f, 0.0f, 1.0f}},
                          Case{"rougher than the cut-off", &wall, 1.0f, rough, {0.0f, 0.0f, 1.0f}}}) {
        const std::array<float, 4> px = reflect(color, *c.depth, planar, params(c.march, 0.45f, none), c.frag);
        EXPECT_FLOAT_EQ(px[0], -1.0f) << c.what;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[1 + k], c.expected[k], 2e-3f) << c.what << " channel " << k;
    }
}

}  // namespace
}  // namespace alder
