// Node queries: the frustum test, the draw cursor's filter, counts, collectors and the GI gathering.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/renderer/scene/queries.hpp"
#include "engine/renderer/scene/rt_sizes.hpp"
#include "scene_fixture.hpp"

namespace alder {
namespace {

using scene_test::quad_node;

// With an identity matrix the frustum is the clip volume itself: x and y from -1 to 1, z from 0 to
// 1. A plane holds (a, b, c, d), and a point is inside while a*x + b*y + c*z + d is not negative.
// Plane 0 is therefore x + 1, plane 4 is z alone and plane 5 is 1 - z.
TEST(SceneFrustum, PlanesOfTheViewProjection) {
    Frustum f = frustum_from_view_proj(mat4_identity());
    EXPECT_EQ(f.planes[0], (std::array<float, 4>{1, 0, 0, 1}));
    EXPECT_EQ(f.planes[4], (std::array<float, 4>{0, 0, 1, 0})) << "near: clip depth from 0";
    EXPECT_EQ(f.planes[5], (std::array<float, 4>{0, 0, -1, 1}));
    // Comparisons with NaN are false, so a plain "distance below zero" reject would keep a NaN
    // box. The last row pins the opposite answer: a box without usable bounds is culled.
    const float n = std::nanf("");
    // A box is culled only when it lies wholly outside some plane. Against the right plane, 1 - x,
    // the box from 0.5 to 2 still has a corner at +0.5 and stays, while the box from 2 to 3
    // reaches -1 at best and goes.
    struct Case {
        const char* what;
        float mn[3], mx[3];
        bool culled;
    } cases[] = {{"inside", {-0.5f, -0.5f, 0.2f}, {0.5f, 0.5f, 0.8f}, false},
                 {"straddling the right plane", {0.5f, -0.5f, 0.2f}, {2.0f, 0.5f, 0.8f}, false},
                 {"right of the frustum", {2.0f, -0.5f, 0.2f}, {3.0f, 0.5f, 0.8f}, true},
                 {"behind the near plane", {-0.5f, -0.5f, -2.0f}, {0.5f, 0.5f, -1.0f}, true},
                 {"all NaN", {n, n, n}, {n, n, n}, true}};
    for (const Case& c : cases) EXPECT_EQ(frustum_culls_aabb(f, c.mn, c.mx), c.culled) << c.what;
}

// Builds nodes whose buffers, bind groups and visibility marks are written by hand. No preparation
// pass runs in these tests, so a query sees exactly the state that a test gave the node, and one
// changed field is enough to explain a changed result.
class SceneQueries : public scene_test::SceneGpuTest {
protected:
    // A node every filter step lets through, with stand-in GPU objects.
    double drawable(Scene& s) {
        double h = quad_node(s);
        SceneNode& n = *scene_node(s, h);
        n.vertex_buffer = buffer(gpu::BufferUsage::Vertex);
        n.index_buffer = buffer(gpu::BufferUsage::Index);
        // Two triangles, matching the quad; the draw records below repeat this count.
        n.index_count = 6;
        n.uniform_bind_group = group();
        n.material_bind_group = group();
        // Both marks are needed: without them the node would already be filtered out, and the rows
        // that change something else would prove nothing.
        n.in_frustum = 1;
        n.uniform_slot_assigned = 1;
        return h;
    }
    gpu::Buffer buffer(gpu::BufferUsage u) {
        // Uniform is added to whatever is asked for, so passing None gives a plain uniform buffer
        // that group() can bind. The 256 bytes also cover the 224-byte range bound there.
        return device().create_buffer({.label = "b", .size = 256, .usage = u | gpu::BufferUsage::Uniform});
    }
    gpu::BindGroup group() {
        return device().create_bind_group(
            {.layout = scene_test::scene_gpu().uniform_layout,
             .entries = {{.binding = 0, .buffer = buffer(gpu::BufferUsage::None), .size = 224}}});
    }
};

// Each row starts from a node that passes the whole filter and changes one condition, so the row's
// result belongs to that condition alone. Rows that expect true guard against a step that rejects
// too much.
TEST_F(SceneQueries, DrawCursorFilterSteps) {
    struct Case {
        const char* what;
        std::function<void(Scene&, SceneNode&)> change;
        uint32_t group;
        uint8_t exclude, refraction;
        bool yielded;
    };
    // Puts the scene and the node in the state that the exclusion switch looks for: the path is
    // active, the node has an arena place and it has a material record. The same state is used
    // with the switch on, where the node is dropped, and off, where it is kept.
    auto gpu_driven = [](Scene& s, SceneNode& n) {
        s.gpu_driven_active = 1;
        n.arena_placed = 1;
        n.material_record = 5;
    };
    std::vector<Case> cases = {
        {"drawable", [](Scene&, SceneNode&) {}, 0, 0, 0, true},
        {"hidden", [](Scene&, SceneNode& n) { n.hidden = 1; }, 0, 0, 0, false},
        {"not visible", [](Scene&, SceneNode& n) { n.visible = 0; }, 0, 0, 0, false},
        {"no geometry", [](Scene&, SceneNode& n) { n.indices.clear(); }, 0, 0, 0, false},
        {"other group", [](Scene&, SceneNode&) {}, 1, 0, 0, false},
        {"outside the frustum", [](Scene&, SceneNode& n) { n.in_frustum = 0; }, 0, 0, 0, false},
        {"group 1 outside the frustum",
         [](Scene&, SceneNode& n) {
             // The frustum mark counts for group 0 only in these rows: the same in_frustum = 0
             // that drops a node there leaves a group 1 node in the draw.
             n.group = 1;
             n.in_frustum = 0;
         },
         1, 0, 0, true},
        {"occluded", [](Scene&, SceneNode& n) { n.occluded = 1; }, 0, 0, 0, false},
        {"taken by the GPU-driven path", gpu_driven, 0, 1, 0, false},
        {"GPU-driven kept without exclusion", gpu_driven, 0, 0, 0, true},
        {"GPU-driven node at level 0",
         [&](Scene& s, SceneNode& n) {
             // A node drawn at a detail level stays with the per-node loop even when exclusion is
             // on. If it were excluded here like a base-geometry node, the loop would lose it.
             gpu_driven(s, n);
             n.lods.resize(1);
             // The level borrows the node's own buffers, because a level without buffers is
             // dropped for that reason alone, as the next row shows.
             n.lods[0].vertex_buffer = n.vertex_buffer;
             n.lods[0].index_buffer = n.index_buffer;
             n.lod = 0;
         },
         0, 1, 0, true},
        {"level without buffers",
         [](Scene&, SceneNode& n) {
             // The chosen level exists but has no buffers. The cursor skips such a node instead of
             // drawing its base geometry, unlike the refraction collector tested further down.
             n.lods.resize(1);
             n.lod = 0;
         },
         0, 0, 0, false},
        {"blend", [](Scene&, SceneNode& n) { n.alpha_mode = 2; }, 0, 0, 0, false},
        {"transmissive with the switch",
         [](Scene&, SceneNode& n) {
             // The transmissive node leaves this loop only when the refraction switch is on. With
             // the switch off, in the next row, it must still be drawn here.
             n.transmission.enabled = 1;
             n.transmission.transmission_factor = 1;
         },
         0, 0, 1, false},
        {"transmissive without the switch",
         [](Scene&, SceneNode& n) {
             n.transmission.enabled = 1;
             n.transmission.transmission_factor = 1;
         },
         0, 0, 0, true},
        {"no material group", [](Scene&, SceneNode& n) { n.material_bind_group = {}; }, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        Scene s = scene_create(false);
        // Leaves an empty slot ahead of the tested node, so the cursor has to step over a vacancy
        // before it can yield anything. The node is removed only after the second one exists;
        // otherwise the second would take over the freed slot.
        double vacant = drawable(s);
        double h = drawable(s);
        scene_remove_node(s, vacant);
        c.change(s, *scene_node(s, h));
        // The filter carries the cursor position, starting at slot 0, and is updated by each call.
        // It must be kept for the whole walk; a new filter would start over and yield the same
        // node again.
        DrawFilter f{&s, c.group, c.exclude, c.refraction, 0};
        std::optional<DrawStep> step = scene_draw_cursor_next(f);
        EXPECT_EQ(step.has_value(), c.yielded) << c.what;
        if (step) {
            EXPECT_EQ(step->node, scene_node(s, h)) << c.what;
            // The second call with the same filter finds nothing, which shows that the first one
            // moved past the node it returned.
            EXPECT_FALSE(scene_draw_cursor_next(f)) << c.what;
        }
    }
}

// Follows three nodes through both modes: one in the frustum, one outside it and one with an alpha
// cutoff. Without the GPU-driven path the two nodes in the frustum count as CPU work. With it, the
// first two become draw records whether in the frustum or not, and the cutoff node remains CPU
// work.
TEST_F(SceneQueries, PassCountsAndGpuDrawRecords) {
    Scene s = scene_create(false);
    double in = drawable(s), out = drawable(s), cut = drawable(s);
    scene_node(s, out)->in_frustum = 0;
    scene_node(s, cut)->alpha_cutoff = 0.5f;
    std::vector<GpuDrawRecord> records;
    ScenePassCounts c = scene_pass_node_counts(s, records);
    EXPECT_EQ(c.cpu_visible, 2u);
    EXPECT_EQ(c.gpu_in_frustum + c.gpu_out_of_frustum, 0u);
    EXPECT_TRUE(records.empty());

    s.gpu_driven_active = 1;
    s.uniform_staging.assign(3 * 256, 0);
    // Uniforms take 256 bytes per slot, so byte 256 is the first byte of slot 1, which belongs to
    // the node outside the frustum. Finding 42 in a record proves that it copied the right slot.
    s.uniform_staging[256] = 42;
    for (double h : {in, out, cut}) {
        SceneNode& n = *scene_node(s, h);
        n.arena_placed = 1;
        n.material_record = 9;
        // Uses the node's table index as its uniform slot, giving 0, 1 and 2 in order of creation;
        // the marker byte above relies on this.
        n.uniform_slot = uint32_t(scene_handle_resolve(s, h).value());
    }
    // These values are set on this node alone, so a record filled from a neighbour would show a
    // wrong flag or first index.
    scene_node(s, out)->double_sided = 1;
    scene_node(s, out)->arena_allocation.first_index = 30;
    c = scene_pass_node_counts(s, records);
    EXPECT_EQ(c.gpu_in_frustum, 1u);
    EXPECT_EQ(c.gpu_out_of_frustum, 1u);
    EXPECT_EQ(c.cpu_visible, 1u) << "the cut-out node stays per node";
    ASSERT_EQ(records.size(), 2u);
    // Records follow table order, so index 1 is the node outside the frustum.
    const GpuDrawRecord& r = records[1];
    EXPECT_EQ(r.uniforms[0], 42);
    // The flags are stored as raw bits in a float lane. They must be copied out bytewise, since a
    // numeric conversion would change them.
    uint32_t flags;
    std::memcpy(&flags, &r.bounds_min[3], 4);
    EXPECT_EQ(flags, 3u);
    // The draw lanes hold the index count at 0, the first index in the arena at 1 and the material
    // record at 3.
    EXPECT_EQ(r.draw[0], 6u);
    EXPECT_EQ(r.draw[1], 30u);
    EXPECT_EQ(r.draw[3], 9u);
    // Slot 0 ends at byte 256 and is still covered, but slot 1 starts there and would run past
    // 300. Its node gets no record, so nothing is read beyond the end of the staging data.
    s.uniform_staging.resize(300);
    records.clear();
    c = scene_pass_node_counts(s, records);
    EXPECT_EQ(records.size(), 1u) << "staging must cover the slot";
}

// The refraction and the transparency collector walk the same scene, with the glass node in slot 0
// and the blended node in slot 1. Each must pick only its own kind and number its items by table
// position.
TEST_F(SceneQueries, CollectorsFallBackToBaseGeometry) {
    Scene s = scene_create(false);
    double glass = drawable(s), blend = drawable(s);
    SceneNode& g = *scene_node(s, glass);
    g.transmission.enabled = 1;
    g.transmission.transmission_factor = 1.0f;
    g.refraction_bind_group = group();
    g.lods.resize(1);  // no buffers yet
    g.lod = 0;
    scene_node(s, blend)->alpha_mode = 2;
    Mat4f vp = mat4_identity();
    // Makes clip w equal to 2 for any point, while an identity matrix would give 1. The depth key
    // of 2 expected below therefore shows that the matrix was applied.
    vp[15] = 2.0f;
    std::vector<SortedDrawItem> items;
    scene_collect_imported_refraction(s, items, vp, 100);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].vertex_buffer == g.vertex_buffer);
    EXPECT_TRUE(items[0].material_bind_group == g.refraction_bind_group);
    EXPECT_EQ(items[0].draw_key, 100u);
    // The bind group now reads secondary UVs, but the node has no buffer for them. The collector
    // leaves the node out, since drawing it would lack a vertex input.
    g.refraction_uv1 = 1;
    items.clear();
    scene_collect_imported_refraction(s, items, vp, 100);
    EXPECT_TRUE(items.empty()) << "needs a secondary-UV buffer";

    items.clear();
    // The keys start at 10 and the glass node occupies the slot before, so the blended node gets
    // 11. The glass node counts towards the key although it is not collected itself.
    scene_collect_sorted_transparency(s, items, vp, 10, 1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].draw_key, 11u) << "first key + occupied slots before";
    EXPECT_EQ(items[0].layered, 0);
    EXPECT_FLOAT_EQ(items[0].depth_key, 2.0f);
    scene_node(s, blend)->layered_bind_group = group();
    scene_node(s, blend)->layered_uv1 = 1;
    items.clear();
    scene_collect_sorted_transparency(s, items, vp, 10, 1);
    EXPECT_TRUE(items.empty()) << "a layered node without secondary UVs is skipped";
}

// Switches one condition at a time on a single node, then counts blended nodes with the same
// refraction argument. That argument means that transmissive nodes are handled by another pass, so
// they drop out of both answers when it is 1.
TEST_F(SceneQueries, IridescentNodeAndBlendCounts) {
    Scene s = scene_create(false);
    EXPECT_FALSE(scene_has_iridescent_node(s, 0));
    EXPECT_EQ(scene_count_blend_nodes(s, 0), 0u);
    SceneNode& film = *scene_node(s, drawable(s));
    film.layered.iridescence_present = 1;
    film.layered.iridescence_factor = 1.0f;
    EXPECT_FALSE(scene_has_iridescent_node(s, 0)) << "no layered bind group yet";
    film.layered_bind_group = group();
    EXPECT_TRUE(scene_has_iridescent_node(s, 0));
    film.transmission.enabled = 1;
    film.transmission.transmission_factor = 1.0f;
    EXPECT_TRUE(scene_has_iridescent_node(s, 0));
    EXPECT_FALSE(scene_has_iridescent_node(s, 1)) << "refracted instead";
    film.transmission.enabled = 0;
    film.in_frustum = 0;
    EXPECT_FALSE(scene_has_iridescent_node(s, 0));
    film.in_frustum = 1;
    film.layered.iridescence_thickness_max = std::nanf("");
    EXPECT_FALSE(scene_has_iridescent_node(s, 0)) << "a non-finite thickness is not iridescent";

    // The three nodes are created before any reference is taken, so adding a node cannot move what
    // a reference points to. The earlier reference is not used again.
    const double ha = drawable(s), hb = drawable(s), hoff = drawable(s);
    SceneNode& a = *scene_node(s, ha);
    SceneNode& b = *scene_node(s, hb);
    SceneNode& off = *scene_node(s, hoff);
    a.alpha_mode = b.alpha_mode = off.alpha_mode = 2;
    b.transmission.enabled = 1;
    b.transmission.transmission_factor = 0.5f;
    // The occluded node is blended like the others but must not count. With the argument 0 that
    // leaves a and b, so 2; with 1 the transmissive b leaves too, so 1.
    off.occluded = 1;
    EXPECT_EQ(scene_count_blend_nodes(s, 0), 0u) << "gated by the scene flag";
    s.has_blend_nodes = 1;
    EXPECT_EQ(scene_count_blend_nodes(s, 0), 2u);
    EXPECT_EQ(scene_count_blend_nodes(s, 1), 1u);
    a.hidden = 1;
    EXPECT_EQ(scene_count_blend_nodes(s, 0), 1u);
}

// These queries read only node data, so no device is needed. An empty scene gives no box and no
// node instead of a zero-sized box or a slot index.
TEST(SceneQueriesCpu, ShadowBoundsCountsAndGroups) {
    Scene s = scene_create(false);
    EXPECT_FALSE(scene_shadow_caster_bounds(s, 0));
    EXPECT_FALSE(scene_find_node_in_group(s, 1));
    EXPECT_EQ(scene_count_card_transmissive_nodes(s), 0u);
    // A quad centred at x = 1 with half-size 0.5, hence the bounds 0.5 and 1.5 below.
    double h = quad_node(s, 1.0f, 0.0f, 0.5f);
    NodeFlags f;
    f.hidden = 1;
    // Shadow casting is switched off as well as visibility, and neither takes the node out of the
    // box.
    f.casts_shadow = 0;
    scene_set_flags(s, h, f);
    std::optional<WorldBox> box = scene_shadow_caster_bounds(s, 0);
    ASSERT_TRUE(box) << "a hidden node counts for shadow bounds";
    EXPECT_EQ(box->min[0], 0.5f);
    EXPECT_EQ(box->max[0], 1.5f);
    // A node with a NaN translation ahead of it leaves the box as it was (the setter refuses one,
    // so it is written to the table directly).
    Scene broken = scene_create(false);
    Mat4f nan_move = mat4_identity();
    nan_move[12] = std::nanf("");
    scene_node(broken, quad_node(broken))->transform = nan_move;
    quad_node(broken, 1.0f, 0.0f, 0.5f);
    std::optional<WorldBox> kept = scene_shadow_caster_bounds(broken, 0);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->min[0], 0.5f);
    EXPECT_EQ(kept->max[0], 1.5f);
    // Only the x translation is NaN, so this also checks an axis on which the broken node's
    // corners stay finite.
    EXPECT_EQ(kept->min[1], -0.5f);
    double g1 = quad_node(s);
    scene_set_group(s, g1, 1);
    EXPECT_TRUE(scene_find_node_in_group(s, 1));

    SceneNode& glass = *scene_node(s, quad_node(s));
    glass.transmission.enabled = 1;
    glass.transmission.transmission_factor = 0.5f;
    // The count needs a mesh-card slot besides transmission; it is set by hand because nothing
    // here assigns slots.
    glass.gi_slot_assigned = 1;
    EXPECT_EQ(scene_count_card_transmissive_nodes(s), 0u) << "gated by the scene flag";
    s.has_transmissive_dielectric_nodes = 1;
    EXPECT_EQ(scene_count_card_transmissive_nodes(s), 1u);
    glass.metallic = 1.0f;
    EXPECT_EQ(scene_count_card_transmissive_nodes(s), 0u) << "a metal";
}

// Collection walks the nodes by ordinal and can stop between calls. The caller passes next_ordinal
// back in until done is set, as the last two calls do.
TEST(SceneQueriesCpu, GiTrianglesResumeWithinABudget) {
    Scene s = scene_create(false);
    double a = quad_node(s), b = quad_node(s), c = quad_node(s);
    scene_remove_node(s, b);
    b = quad_node(s);  // reuses the slot
    (void)a;
    (void)c;
    // Appends one entry per index, so a quad adds 6, and returns 1, so the result's sum equals the
    // number of nodes built in that call.
    GiSoupBuild build = [](const std::vector<Vertex3D>&, const std::vector<uint32_t>& idx, const Mat4f&, float,
                           const float*, const float*, std::vector<std::array<float, 4>>& tris) {
        for (size_t t = 0; t < idx.size(); ++t) tris.push_back({});
        return 1u;
    };
    std::vector<std::array<float, 4>> tris;
    // Starting at ordinal 1 with a budget of 0 makes no progress: the ordinal comes back unchanged
    // and done stays 0. A caller that loops until done needs a budget above zero.
    GiCollectResult r = scene_gi_collect_triangles(s, 0, 1, 0, 0.078125f, build, tris);
    EXPECT_EQ(r.next_ordinal, 1u);
    EXPECT_EQ(r.done, 0);
    EXPECT_TRUE(tris.empty());
    r = scene_gi_collect_triangles(s, 0, 0, 1, 0.078125f, build, tris);
    EXPECT_EQ(r.next_ordinal, 1u) << "one node overshoots the budget of 1 with its 2 triangles";
    EXPECT_EQ(r.sum, 1u);
    EXPECT_EQ(tris.size(), 6u);
    // Resumes at ordinal 1 and builds the two remaining nodes. The sum is 2 and not 3 because it
    // covers this call only; the caller has to add up the parts.
    r = scene_gi_collect_triangles(s, 0, r.next_ordinal, 100, 0.078125f, build, tris);
    EXPECT_EQ(r.next_ordinal, 3u);
    EXPECT_EQ(r.done, 1);
    EXPECT_EQ(r.sum, 2u);
}

// A limit above the number of records takes them all, a lower one takes the leading ones and 0
// gives an empty list. The second record keeps its counts of 4 and 12, so order is preserved.
TEST(SceneRtSizes, TakesUpToTheLimitAsOpaqueThirtyTwoBitGeometry) {
    std::vector<PtGeometryCounts> recs = {{3, 6}, {4, 12}};
    EXPECT_TRUE(pt_instances_take(recs, 0).empty());
    std::vector<gpu::BlasTriangleGeometrySizeDescriptor> all = pt_instances_take(recs, 99);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].vertex_count, 4u);
    EXPECT_EQ(all[1].index_count, 12u);
    for (const gpu::BlasTriangleGeometrySizeDescriptor& d : all) {
        EXPECT_EQ(d.flags, gpu::AccelerationStructureGeometryFlags::Opaque);
        EXPECT_EQ(d.index_format, gpu::IndexFormat::Uint32);
        EXPECT_EQ(d.vertex_format, gpu::VertexFormat::Float32x3);
    }
    EXPECT_EQ(pt_instances_take(recs, 1).size(), 1u);
}

}  // namespace
}  // namespace alder
