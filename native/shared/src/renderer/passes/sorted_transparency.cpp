/*
 * Gathers the blended draws of cached models and scene nodes into one list, orders it far to near
 * and records it into an open render pass, optionally merged with the custom materials'
 * translucent draws. sorted_frame_prepare comes first: it collects, sorts, picks the pipelines and
 * fills the bindings that the recording functions read. Recording goes item by item through
 * record_item, with a RecordState that remembers what the pass has bound so that unchanged state
 * is not set again. The counting functions at the end repeat the collection's filters without
 * building draws, so a change to one filter belongs in the others too.
 */
#include "engine/renderer/passes/sorted_transparency.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/stop.hpp"
#include "engine/core/switches.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/materials/layered_pbr_scene.hpp"
#include "engine/renderer/materials/material_system.hpp"
#include "engine/renderer/passes/transparency_state.hpp"
#include "engine/renderer/scene/arena.hpp"
#include "engine/renderer/scene/scene.hpp"

namespace alder {

namespace {

// Stays at the maximum instead of wrapping to 0, so a full counter can not look like an empty one.
uint64_t saturating_inc_u64(uint64_t v) { return v == std::numeric_limits<uint64_t>::max() ? v : v + 1; }
// The comparison subtracts from the maximum because a + b could itself wrap. With a = max - 1 and
// b = 3, a is above max - 3 and the result is max.
uint64_t saturating_add_u64(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The finite test turns away infinity, which the comparison alone would accept.
bool finite_positive(float v) { return std::isfinite(v) && v > 0.0f; }

// Bit 0 of the flag decides, so a value of 2 counts as off. A factor of zero, below zero or not
// finite also makes the primitive an ordinary one.
bool primitive_transmissive(const ModelPrimitive& p) {
    return (p.transmission_enabled & 1) && finite_positive(p.transmission_factor);
}

Aabb cached_world_bounds(const CachedModel& m, const ModelPrimitive& p) {
    // Explicit bounds are used as they stand, without the model's transform, so they have to be in
    // world space already. The primitive's local box is transformed instead.
    if (m.explicit_bounds & 1)
        return {{m.bounds_min[0], m.bounds_min[1], m.bounds_min[2]}, {m.bounds_max[0], m.bounds_max[1], m.bounds_max[2]}};
    return aabb_transform(m.transform,
                          {{p.local_min[0], p.local_min[1], p.local_min[2]}, {p.local_max[0], p.local_max[1], p.local_max[2]}});
}

// Empty: min x above max x, or not comparable.
bool box_empty(const Aabb& b) { return !(b.min[0] <= b.max[0]); }

// The model, primitive and bind group pointers are borrowed from the renderer, so the result is
// for use within the call and must not outlive a change to those lists. Without a scene pass the
// two model pointers are not set here, and the readers test them before use.
CachedTransparencySource cached_source(Renderer& r) {
    CachedTransparencySource src;
    if (r.scene_pass) {
        src.models = &r.scene_pass->models;
        src.primitives = &r.scene_pass->primitives;
    }
    if (r.gpu_driven) {
        src.arena_vertex = r.gpu_driven->arena.vertex_buffer;
        src.arena_index = r.gpu_driven->arena.index_buffer;
    }
    src.model_bind_groups = &r.model_uniform_bgs;
    src.view_proj = mat4_mul(r.camera_matrices[kCamProj], r.camera_matrices[kCamView]);
    // With physical transmission on, transmissive primitives are kept out of the sorted list and
    // counted by transparency_count_transmissive_draws.
    src.imported_refraction = r.physical_transmission ? 1 : 0;
    return src;
}

// Entry k holds page k + 1, because page 0 stands for the ordinary joint group, which is bound
// separately.
std::vector<gpu::BindGroup> joint_page_groups(const Renderer& r) {
    std::vector<gpu::BindGroup> pages;
    pages.reserve(r.joint_pages.size());
    for (const JointPage& p : r.joint_pages) pages.push_back(p.bind_group);
    return pages;
}

// An offset equal to the buffer's size leaves no bytes to bind: offset 1024 in a buffer of 1024
// bytes stops here, before the slice reaches the pass.
void check_slices(const SortedDrawItem& item) {
    if (!item.vertex_buffer || !item.index_buffer || item.vertex_offset >= item.vertex_buffer.size() ||
        item.index_offset >= item.index_buffer.size())
        stop("buffer slices can not be empty");
}

// Pipeline and joint-page state carried between consecutive built-in draws.
struct RecordState {
    // False makes the next draw set a pipeline whatever the other fields hold, so their starting
    // values need not match any real pipeline.
    bool have_pipeline = false;
    uint8_t layered = 0;
    bool uv1 = false;
    uint8_t double_sided = 0;
    bool mirrored = false;
    bool plain = false;
    // The joint page bound at group 3: 0 is the ordinary joint group, and page n is entry n - 1 of
    // joint_page_bgs.
    uint32_t page = 0;
};

// Records one indexed draw and updates `st` to match. Pipeline and joint page are set when they
// differ from the previous item's; groups 0 and 2 and the geometry buffers are set for each item.
// With `rebind_shared` false the caller must have bound groups 1 and 3 beforehand.
void record_item(gpu::RenderPassEncoder& pass, const SortedDrawItem& item, const SortedRecordBindings& b,
                 const SortedPipelinePair& pipelines, RecordState& st, bool rebind_shared) {
    const size_t cached = b.models ? b.models->size() : 0;
    const size_t pages = b.joint_page_bgs ? b.joint_page_bgs->size() : 0;
    // Keys below the cached model count are indices into the model list, which is where the joint
    // offset comes from. Larger keys belong to scene nodes and use the ordinary joint group.
    if (item.draw_key < cached) {
        const uint32_t page = sorted_joint_page((*b.models)[size_t(item.draw_key)].joint_offset, pages);
        if (page != st.page) {
            pass.set_bind_group(3, page != 0 ? (*b.joint_page_bgs)[page - 1] : b.joint_bg);
            st.page = page;
        }
    } else if (st.page != 0) {
        pass.set_bind_group(3, b.joint_bg);
        st.page = 0;
    }
    const bool uv1 = bool(item.uv1_buffer);
    if (item.layered && !pipelines.layered) stop("layered material initialized its pipelines");
    const SortedPipelinePair& family = item.layered ? *pipelines.layered : pipelines;
    // The single-sided pointer stands for the whole secondary-UV set. A family without it draws
    // the item with its ordinary pipelines, even though the second buffer is still bound.
    const bool uv1_family = uv1 && family.single_sided_uv1;
    const gpu::RenderPipeline* flipped =
        uv1_family ? (item.double_sided ? family.double_sided_uv1_mirrored : family.single_sided_uv1_mirrored)
                   : (item.double_sided ? family.double_sided_mirrored : family.single_sided_mirrored);
    // When the mirrored pipelines were not supplied, `flipped` is null and the item falls back to
    // the unmirrored one, so the pointer is not dereferenced by mistake.
    const bool mirrored = item.mirrored && flipped;
    // Both sidedness variants must exist, because the choice between them comes later and is
    // dereferenced without another test.
    const bool plain = item.default_textures && !item.layered && !uv1 && !mirrored &&
                       family.single_sided_default_textures && family.double_sided_default_textures;
    // The comparison is on the features that select a pipeline. Any new feature that changes the
    // choice below needs a field in RecordState and a term here, or a run of items would keep the
    // pipeline of its first one.
    if (!st.have_pipeline || st.layered != item.layered || st.uv1 != uv1 || st.double_sided != item.double_sided ||
        st.mirrored != mirrored || st.plain != plain) {
        const gpu::RenderPipeline* chosen =
            uv1_family ? (item.double_sided ? family.double_sided_uv1 : family.single_sided_uv1)
                       : (item.double_sided ? family.double_sided : family.single_sided);
        // The overrides can not conflict, since `plain` is false for an item that takes a mirrored
        // pipeline.
        if (mirrored) chosen = flipped;
        if (plain) chosen = item.double_sided ? family.double_sided_default_textures : family.single_sided_default_textures;
        pass.set_pipeline(*chosen);
        if (rebind_shared) {
            pass.set_bind_group(1, b.lighting_bg);
            pass.set_bind_group(3, b.joint_bg);
            st.page = 0;
        }
        st.have_pipeline = true;
        st.layered = item.layered;
        st.uv1 = uv1;
        st.double_sided = item.double_sided;
        st.mirrored = mirrored;
        st.plain = plain;
    }
    pass.set_bind_group(0, item.uniform_bind_group);
    pass.set_bind_group(2, item.material_bind_group);
    check_slices(item);
    pass.set_vertex_buffer(0, item.vertex_buffer, item.vertex_offset);
    if (uv1) pass.set_vertex_buffer(1, item.uv1_buffer);
    pass.set_index_buffer(item.index_buffer, gpu::IndexFormat::Uint32, item.index_offset);
    pass.draw_indexed(item.index_count, 1, item.first_index, item.base_vertex, 0);
}

// The mirrored pipelines only when some item needs them (the weighted and reactive ones are made
// then).
// The pair without texture reads only when some item can use it (`plain`).
SortedPipelinePair pipeline_pair(Renderer& r, bool weighted, bool reactive, bool mirrored, bool plain) {
    // Weighted wins when both flags are set. The returned pointers refer to pipelines held by the
    // renderer's transparency state, which must stay in place until recording is done.
    if (weighted) {
        TransparencyState* t = r.transparency.get();
        if (!t || !t->weighted) stop("weighted transparency initialized its pipeline");
        if (!t->weighted_double_sided) stop("weighted transparency initialized its double-sided pipeline");
        SortedPipelinePair pair{&t->weighted, &t->weighted_double_sided};
        if (mirrored) {
            // Creation comes before the pointers are handed out, so the first frame with a
            // mirrored item already has its pipelines.
            transparency_mirrored_pipelines_create(r, true, false);
            pair.single_sided_mirrored = &t->weighted_mirrored;
            pair.double_sided_mirrored = &t->weighted_double_sided_mirrored;
        }
        if (plain) {
            transparency_default_textures_pipelines_create(r, TransparentFamily::Weighted);
            pair.single_sided_default_textures = &t->weighted_default_textures;
            pair.double_sided_default_textures = &t->weighted_default_textures_double_sided;
        }
        return pair;
    }
    if (reactive) {
        TransparencyState* t = r.transparency.get();
        if (!t || !t->reactive) stop("reactive sorted transparency initialized its pipeline");
        if (!t->reactive_double_sided) stop("reactive sorted transparency initialized its double-sided pipeline");
        SortedPipelinePair pair{&t->reactive, &t->reactive_double_sided};
        if (mirrored) {
            transparency_mirrored_pipelines_create(r, false, true);
            pair.single_sided_mirrored = &t->reactive_mirrored;
            pair.double_sided_mirrored = &t->reactive_double_sided_mirrored;
        }
        if (plain) {
            transparency_default_textures_pipelines_create(r, TransparentFamily::Reactive);
            pair.single_sided_default_textures = &t->reactive_default_textures;
            pair.double_sided_default_textures = &t->reactive_default_textures_double_sided;
        }
        return pair;
    }
    // The ordinary pipelines live in the renderer's scene resources and can not be made here, so a
    // missing one stops instead of giving a null pointer.
    if (!r.scene || !r.scene->transparent || !r.scene->transparent_double_sided)
        stop("the ordinary transparent pipelines exist");
    SortedPipelinePair pair{&r.scene->transparent->render_pipeline(),
                            &r.scene->transparent_double_sided->render_pipeline()};
    // Mirrored variants are optional for this family. Unless both exist the two pointers stay
    // unset, and record_item uses the unmirrored pipelines.
    if (mirrored && r.scene->transparent_mirrored && r.scene->transparent_double_sided_mirrored) {
        pair.single_sided_mirrored = &r.scene->transparent_mirrored->render_pipeline();
        pair.double_sided_mirrored = &r.scene->transparent_double_sided_mirrored->render_pipeline();
    }
    if (plain) {
        transparency_default_textures_pipelines_create(r, TransparentFamily::Ordinary);
        const TransparencyState& t = transparency_state(r);
        pair.single_sided_default_textures = &t.transparent_default_textures;
        pair.double_sided_default_textures = &t.transparent_default_textures_double_sided;
    }
    return pair;
}

// The layered family matching the frame's flags, with its secondary-UV pipelines and, for
// mirrored items, its clockwise twins.
SortedPipelinePair layered_pair(Renderer& r, bool weighted, bool reactive, bool mirrored) {
    const LayeredSceneResources* res = layered_scene_resources(r);
    if (!res) stop("layered material initialized its pipelines");
    // The frame's weighted and reactive flags are fixed for the whole pair, so just the UV set and
    // the sidedness vary between the four picks.
    auto pick = [&](bool uv1, bool both) {
        return &layered_transparency_resources_ready(*res, uv1, both, reactive, weighted);
    };
    SortedPipelinePair p{pick(false, false), pick(false, true)};
    p.single_sided_uv1 = pick(true, false);
    p.double_sided_uv1 = pick(true, true);
    if (mirrored) {
        // The array's order is single-sided, double-sided, then the same two with secondary UVs;
        // the indices below depend on it.
        const std::array<gpu::RenderPipeline, 4>& cw = layered_transparency_mirrored_pipelines(r, reactive, weighted);
        p.single_sided_mirrored = &cw[0];
        p.double_sided_mirrored = &cw[1];
        p.single_sided_uv1_mirrored = &cw[2];
        p.double_sided_uv1_mirrored = &cw[3];
    }
    return p;
}
// True when the built-in item is at least as far as the custom draw, so an exact tie goes to the
// built-in one. Depths 5 and 5 give true; 4.9 against 5 gives false and the custom draw goes
// first.
bool custom_before_or_tie(const SortedDrawItem& item, const MaterialDrawItem& custom) {
    return total_order_key(item.depth_key) >= total_order_key(custom.view_depth);
}

}  // namespace

// Filled in place: the bindings point at the frame's own page list.
void sorted_frame_prepare(SortedFrame& f, Renderer& r, Scene& scene, bool weighted, bool reactive) {
    // Sorting has to follow collection directly, since both the recording and the merge with
    // custom draws take the list's order as given.
    f.items = sorted_transparency_collect(r, scene);
    sorted_draws_order(f.items);
    // Layered items count here as well, so a single mirrored layered item also causes the mirrored
    // pipelines of the non-layered family to be requested.
    const bool mirrored =
        std::any_of(f.items.begin(), f.items.end(), [](const SortedDrawItem& i) { return i.mirrored != 0; });
    // ALDER_SKIP "default_textures" keeps every item on the textured pipelines.
    const bool plain = !skip_list_contains("default_textures") &&
                       std::any_of(f.items.begin(), f.items.end(), [](const SortedDrawItem& i) {
                           return i.default_textures && !i.layered && !i.uv1_buffer && !i.mirrored;
                       });
    f.pipelines = pipeline_pair(r, weighted, reactive, mirrored, plain);
    if (std::any_of(f.items.begin(), f.items.end(), [](const SortedDrawItem& i) { return i.layered != 0; })) {
        const bool layered_mirrored = std::any_of(f.items.begin(), f.items.end(),
                                                  [](const SortedDrawItem& i) { return i.layered && i.mirrored; });
        f.layered = layered_pair(r, weighted, reactive, layered_mirrored);
        // This points into the frame itself, so copying or moving the frame afterwards would leave
        // the copy referring to the old one.
        f.pipelines.layered = &f.layered;
    }
    f.pages = joint_page_groups(r);
    f.bindings = {.lighting_bg = r.lighting_bg,
                  .joint_bg = r.joint_bg,
                  .joint_page_bgs = &f.pages,
                  .models = r.scene_pass ? &r.scene_pass->models : nullptr};
}

// Projects the eight corners of each item's box and returns the pixel rectangle around them all,
// clipped to the target. No value means that there is nothing to cover or that no bound could be
// found; the caller can not tell which. One item without a usable box gives up the result for the
// whole list.
std::optional<gpu::RenderArea> sorted_items_render_area(const std::vector<SortedDrawItem>& items,
                                                        const Mat4& view_proj, uint32_t width, uint32_t height) {
    if (items.empty() || width == 0 || height == 0) return std::nullopt;
    // Past the vertices' own pixels: rounding between this product and the vertex stage's.
    constexpr float kMargin = 2.0f;
    const float w = float(width), h = float(height);
    // The range starts inside out, with the low end at the far edge and the high end at 0, so the
    // corners can only widen it.
    float lo[2] = {w, h}, hi[2] = {0.0f, 0.0f};
    for (const SortedDrawItem& item : items) {
        const std::array<float, 3>&mn = item.bounds_min, &mx = item.bounds_max;
        // Written as a negated test so that a NaN bound fails it too, as does an empty box.
        if (!(mn[0] <= mx[0] && mn[1] <= mx[1] && mn[2] <= mx[2])) return std::nullopt;
        // Each bit of `c` chooses minimum or maximum on one axis: c = 5 is binary 101 and gives
        // maximum x, minimum y and maximum z.
        for (int c = 0; c < 8; ++c) {
            const float p[3] = {(c & 4) ? mx[0] : mn[0], (c & 2) ? mx[1] : mn[1], (c & 1) ? mx[2] : mn[2]};
            float clip[4];
            // The matrix is stored by columns, so a row's terms lie four elements apart; the
            // point's fourth coordinate is 1, which adds the last column unscaled.
            for (int row = 0; row < 4; ++row)
                clip[row] = view_proj[size_t(row)] * p[0] + view_proj[size_t(4 + row)] * p[1] +
                            view_proj[size_t(8 + row)] * p[2] + view_proj[size_t(12 + row)];
            // A corner at or behind the eye: the box's image is unbounded.
            if (!(clip[3] > 1e-4f)) return std::nullopt;
            // Maps -1..1 after the divide to 0..width. With clip x = 1, clip w = 2 and a width of
            // 1920, x is (0.5 * 0.5 + 0.5) * 1920 = 1440. The y line is flipped, because clip
            // space points up while pixel rows run down.
            const float x = (clip[0] / clip[3] * 0.5f + 0.5f) * w;
            const float y = (0.5f - clip[1] / clip[3] * 0.5f) * h;
            if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
            lo[0] = std::min(lo[0], x - kMargin), hi[0] = std::max(hi[0], x + kMargin);
            lo[1] = std::min(lo[1], y - kMargin), hi[1] = std::max(hi[1], y + kMargin);
        }
    }
    // Rounding goes outwards so that partly covered pixels stay inside: a corner at x = 12.4 less
    // the margin is 10.4, which becomes 10. Clamping to the target follows, keeping the unsigned
    // conversion below in range.
    const float x0 = std::max(std::floor(lo[0]), 0.0f), y0 = std::max(std::floor(lo[1]), 0.0f);
    const float x1 = std::min(std::ceil(hi[0]), w), y1 = std::min(std::ceil(hi[1]), h);
    // Boxes wholly outside the target end up with no width or height after clamping.
    if (!(x1 > x0 && y1 > y0)) return std::nullopt;
    return gpu::RenderArea{uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)};
}

// Maps a float's bits to an integer whose unsigned order follows the number's. Positive values get
// the top bit set, negative ones are inverted so that larger magnitudes come lower: -2 gives
// 0x3FFFFFFF, -1 gives 0x407FFFFF and 1 gives 0xBF800000. A NaN gets a fixed place as well, which
// keeps the sorts valid; comparing floats directly would break the ordering std::stable_sort
// requires.
uint32_t total_order_key(float v) {
    uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

// Farthest first, as blending over what lies behind requires. Equal depths go by the lower draw
// key, so coplanar items keep the same order from frame to frame while their keys do not change.
void sorted_draws_order(std::vector<SortedDrawItem>& items) {
    if (items.size() < 2) return;
    std::stable_sort(items.begin(), items.end(), [](const SortedDrawItem& a, const SortedDrawItem& b) {
        const uint32_t ka = total_order_key(a.depth_key), kb = total_order_key(b.depth_key);
        if (ka != kb) return ka > kb;
        return a.draw_key < b.draw_key;
    });
}

// Uses the same key and direction as the built-in sort, which interleave_order relies on when it
// merges the two lists. Ties keep the order in which the draws were listed.
void custom_translucent_order(std::vector<MaterialDrawItem>& draws) {
    if (draws.size() < 2) return;
    std::stable_sort(draws.begin(), draws.end(), [](const MaterialDrawItem& a, const MaterialDrawItem& b) {
        return total_order_key(a.view_depth) > total_order_key(b.view_depth);
    });
}

Frustum transparency_frustum(const Mat4& view_proj) { return frustum_from_view_proj(view_proj); }

// The fourth row of the matrix times the point, which is clip w. For the usual perspective
// projection this is the distance along the view direction, so a larger value is farther away.
float view_depth_of(const Mat4& m, const std::array<float, 3>& p) {
    return m[3] * p[0] + m[7] * p[1] + m[11] * p[2] + m[15];
}

// Gives a page that is valid for indexing page - 1, or 0 for the ordinary joint group. With two
// pages, 1 and 2 pass and 3 becomes 0. The finite test comes first so that joint_page_of does not
// see a NaN or infinity.
uint32_t sorted_joint_page(float joint_offset, size_t pages) {
    if (!std::isfinite(joint_offset)) return 0;
    const uint32_t page = joint_page_of(joint_offset);
    return page >= 1 && page <= pages ? page : 0;
}

// Appends one item for each visible blended model and leaves what `out` already holds. Missing or
// empty lists add nothing.
void cached_models_collect_sorted(const CachedTransparencySource& src, std::vector<SortedDrawItem>& out) {
    if (!src.models || !src.primitives || src.models->empty() || src.primitives->empty()) return;
    const Frustum frustum = transparency_frustum(src.view_proj);
    for (size_t i = 0; i < src.models->size(); ++i) {
        const CachedModel& m = (*src.models)[i];
        const ModelPrimitive* p = cached_model_primitive(*src.primitives, m);
        if (!p || p->alpha_mode != 2) continue;
        if (src.imported_refraction && primitive_transmissive(*p)) continue;
        const Aabb box = cached_world_bounds(m, *p);
        // The translation column, meaning the model's origin, is the sort point when the box is
        // empty. Such a model also skips culling, as there is no box to test.
        std::array<float, 3> reference{m.transform[12], m.transform[13], m.transform[14]};
        if (!box_empty(box)) {
            if (frustum_culls_aabb(frustum, box.min.data(), box.max.data())) continue;
            // The box's centre represents the whole model in the sort: bounds of 2 and 6 on an
            // axis give 4.
            for (int a = 0; a < 3; ++a) reference[a] = 0.5f * (box.min[a] + box.max[a]);
        }
        SortedDrawItem item;
        const bool layered = bool(p->layered_bind_group);
        const bool needs_uv1 = layered && p->layered_uv1_variant;
        if (p->vertex_buffer) {
            item.vertex_buffer = *p->vertex_buffer;
            // Without an index buffer the item's stays empty, and check_slices stops when the item
            // is recorded.
            if (p->index_buffer) item.index_buffer = *p->index_buffer;
        } else if (!needs_uv1) {
            item.vertex_buffer = src.arena_vertex;
            item.index_buffer = src.arena_index;
            // The shared arena is bound from its start and the draw's own index and vertex offsets
            // find the primitive in it.
            item.first_index = p->arena_first_index;
            item.base_vertex = p->arena_base_vertex;
        } else {
            // A secondary-UV primitive in the arena can not be drawn without its second stream, so
            // the model is passed over.
            if (!p->layered_uv1_buffer) continue;
            item.vertex_buffer = src.arena_vertex;
            item.index_buffer = src.arena_index;
            // A base vertex would shift both vertex streams, but the second buffer is bound from
            // its own start. Offsetting the arena's binding moves the first stream alone.
            item.vertex_offset = p->vertex_offset;
            item.index_offset = p->index_offset;
        }
        if (needs_uv1) item.uv1_buffer = p->layered_uv1_buffer;
        // Stops before the lookup, since a slot past the list would read outside it.
        if (!src.model_bind_groups || m.uniform_slot >= src.model_bind_groups->size())
            stop("cached model uniform slot within the per-model bind groups");
        item.uniform_bind_group = (*src.model_bind_groups)[size_t(m.uniform_slot)];
        item.material_bind_group = layered ? p->layered_bind_group : p->material_bind_group;
        item.index_count = p->index_count;
        item.double_sided = p->double_sided;
        item.layered = layered ? 1 : 0;
        // A mirroring transform reverses the triangles' winding, so culling needs the pipelines
        // with the opposite front face.
        item.mirrored = mat4_mirrors(m.transform) ? 1 : 0;
        // The index in the full model list, counting skipped models too, because record_item uses
        // it to find the model again.
        item.draw_key = i;
        item.depth_key = view_depth_of(src.view_proj, reference);
        out.push_back(std::move(item));
    }
}

// Applies the alpha, transmission and culling tests in the same order as
// cached_models_collect_sorted.
uint64_t cached_models_count_blend(const CachedTransparencySource& src) {
    if (!src.models || !src.primitives || src.models->empty() || src.primitives->empty()) return 0;
    const Frustum frustum = transparency_frustum(src.view_proj);
    uint64_t count = 0;
    for (const CachedModel& m : *src.models) {
        const ModelPrimitive* p = cached_model_primitive(*src.primitives, m);
        if (!p || p->alpha_mode != 2) continue;
        if (src.imported_refraction && primitive_transmissive(*p)) continue;
        const Aabb box = cached_world_bounds(m, *p);
        if (!box_empty(box) && frustum_culls_aabb(frustum, box.min.data(), box.max.data())) continue;
        count = saturating_inc_u64(count);
    }
    return count;
}

// Scene nodes take keys from the cached model count upwards: with 10 cached models they start at
// 10. Both sources use one view-projection matrix, so their depths can be compared directly.
std::vector<SortedDrawItem> sorted_transparency_collect(Renderer& r, Scene& scene) {
    std::vector<SortedDrawItem> items;
    const CachedTransparencySource src = cached_source(r);
    cached_models_collect_sorted(src, items);
    const uint64_t first_key = src.models ? src.models->size() : 0;
    scene_collect_sorted_transparency(scene, items, src.view_proj, first_key, src.imported_refraction);
    return items;
}

uint32_t sorted_items_record(gpu::RenderPassEncoder& pass, const std::vector<SortedDrawItem>& items,
                             const SortedRecordBindings& b, const SortedPipelinePair& pipelines) {
    pass.set_bind_group(1, b.lighting_bg);
    pass.set_bind_group(3, b.joint_bg);
    // A fresh state says page 0, which is true because the ordinary joint group has just been
    // bound.
    RecordState st;
    for (const SortedDrawItem& item : items) record_item(pass, item, b, pipelines, st, false);
    // Puts the ordinary joint group back, so later draws in the pass do not inherit the last
    // item's page.
    if (st.page != 0) pass.set_bind_group(3, b.joint_bg);
    return uint32_t(std::min<size_t>(items.size(), std::numeric_limits<uint32_t>::max()));
}

// The frame is local and has to live until recording returns, since the bindings and the layered
// pipelines point into it.
uint32_t sorted_transparency_draw(Renderer& r, gpu::RenderPassEncoder& pass, Scene& scene, bool weighted,
                                  bool reactive) {
    SortedFrame f;
    sorted_frame_prepare(f, r, scene, weighted, reactive);
    return sorted_items_record(pass, f.items, f.bindings, f.pipelines);
}

// Merges two lists that are already sorted far to near; true stands for the next built-in item and
// false for the next custom draw. Built-in depths 9 and 4 with custom depths 6 and 4 give true,
// false, true, false.
std::vector<bool> interleave_order(const std::vector<SortedDrawItem>& items,
                                   const std::vector<MaterialDrawItem>& custom) {
    std::vector<bool> order;
    order.reserve(items.size() + custom.size());
    size_t i = 0, c = 0;
    while (i < items.size() || c < custom.size()) {
        // The end tests come before the comparison, so neither list is read past its last element.
        const bool builtin = c == custom.size() || (i < items.size() && custom_before_or_tie(items[i], custom[c]));
        order.push_back(builtin);
        if (builtin)
            ++i;
        else
            ++c;
    }
    return order;
}

uint32_t sorted_transparency_draw_interleaved(Renderer& r, gpu::RenderPassEncoder& pass, Scene& scene,
                                              bool reactive) {
    SortedFrame f;
    sorted_frame_prepare(f, r, scene, false, reactive);
    const std::vector<SortedDrawItem>& items = f.items;
    const SortedRecordBindings& b = f.bindings;
    const SortedPipelinePair& pair = f.pipelines;
    MaterialSystem* ms = r.material_system.get();
    // Static so that the reference below has something lasting to bind to, and so that no list is
    // copied when a material system exists.
    static const std::vector<MaterialDrawItem> kNone;
    const std::vector<MaterialDrawItem>& custom = ms ? ms->translucent_draws : kNone;
    const MaterialPrimitiveLookup lookup = transparency_material_lookup(r);
    const SharedGeometryBuffers shared{};
    RecordState st;
    constexpr uint32_t kNoMaterial = std::numeric_limits<uint32_t>::max();
    uint32_t last_custom = kNoMaterial;
    bool after_custom = false;
    uint32_t drawn = 0;
    size_t i = 0, c = 0;
    for (const bool builtin : interleave_order(items, custom)) {
        if (builtin) {
            // A pipeline change after a custom draw sets the shared groups again.
            if (after_custom) st.have_pipeline = false;
            record_item(pass, items[i++], b, pair, st, true);
            after_custom = false;
            last_custom = kNoMaterial;
            ++drawn;
            continue;
        }
        // The position advances before any skip, which keeps it in step with the merge order when
        // a draw has no geometry or is not recorded.
        const MaterialDrawItem& d = custom[c++];
        const std::optional<MaterialGeometry> g = transparency_custom_geometry(lookup, shared, d);
        if (!g || !ms) continue;
        // Material numbers start at 1 and index the list at number - 1. The range test keeps 0 and
        // numbers past the end away from the lookup.
        if (reactive && d.material >= 1 && d.material <= ms->custom_materials.size()) {
            const uint32_t n = custom_material_pipeline_create(ms->custom_materials[d.material - 1], r.device);
            ms->pipelines_built = saturating_add_u64(ms->pipelines_built, n);
        }
        // The last argument is false when the previous recorded draw was a custom one with the
        // same material. A built-in draw in between makes it true again, since that draw has
        // replaced the bound state.
        if (material_draw_custom(*ms, pass, d, *g, reactive, !(after_custom && last_custom == d.material))) {
            last_custom = d.material;
            after_custom = true;
            st.page = 0;
            ++drawn;
        }
    }
    if (st.page != 0) pass.set_bind_group(3, b.joint_bg);
    return drawn;
}

// Cached primitives need a refraction bind group to count, and their alpha mode plays no part.
// Without physical transmission the answer is 0 and nothing is walked.
uint64_t transparency_count_transmissive_draws(Renderer& r, Scene& scene) {
    if (!r.physical_transmission) return 0;
    uint64_t count = 0;
    const CachedTransparencySource src = cached_source(r);
    if (src.models && src.primitives && !src.models->empty()) {
        const Frustum frustum = transparency_frustum(src.view_proj);
        for (const CachedModel& m : *src.models) {
            const ModelPrimitive* p = cached_model_primitive(*src.primitives, m);
            if (!p || !primitive_transmissive(*p) || !p->refraction_bind_group) continue;
            const Aabb box = cached_world_bounds(m, *p);
            if (!box_empty(box) && frustum_culls_aabb(frustum, box.min.data(), box.max.data())) continue;
            count = saturating_inc_u64(count);
        }
    }
    if (scene.has_transmissive_nodes) {
        for (const SceneNode& n : scene.nodes) {
            // Visibility is read from the nodes' stored flags, not tested here, so the frame's
            // culling has to be done before the call.
            if (!node_occupied(n) || !n.visible || n.hidden || !node_has_geometry(n) || !n.in_frustum || n.occluded)
                continue;
            if (node_transmissive(n)) count = saturating_inc_u64(count);
        }
    }
    return count;
}

// Passes the transmission setting to both counts, so the cached models and the scene nodes leave
// out transmissive surfaces under the same condition.
uint64_t transparency_count_transparent_draws(Renderer& r, Scene& scene) {
    const CachedTransparencySource src = cached_source(r);
    const uint64_t cached = cached_models_count_blend(src);
    const uint64_t nodes = scene_count_blend_nodes(scene, src.imported_refraction);
    return saturating_add_u64(cached, nodes);
}

}  // namespace alder
