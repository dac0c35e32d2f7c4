// Blend-mode surfaces drawn far to near: the frame's list from the cached models and the scene,
// its order, and its recording in plain, reactive or weighted form, or merged by depth with the
// custom translucent draws. Also the frame's counts of visible transparent and transmissive draws.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/renderer/core/matrix_bounds.hpp"
#include "engine/renderer/passes/scene_pass.hpp"
#include "engine/renderer/scene/queries.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct Renderer;
struct Scene;
struct MaterialDrawItem;

// A key whose unsigned order is the IEEE total order of the float: -NaN < -inf < ... < -0 < +0 <
// ... < +inf < +NaN.
uint32_t total_order_key(float v);

// Far to near by total order, equal depths by draw key; stable.
void sorted_draws_order(std::vector<SortedDrawItem>& items);
// Custom translucent draws far to near by total order, equal depths in list order; stable.
void custom_translucent_order(std::vector<MaterialDrawItem>& draws);

// The camera frustum of a view-projection (depth range 0..1, planes unnormalised).
Frustum transparency_frustum(const Mat4& view_proj);
// Clip-space w of a point: the distance along the view direction.
float view_depth_of(const Mat4& view_proj, const std::array<float, 3>& p);

// The cached-model draws, in list order (draw key = position in the list).
struct CachedTransparencySource {
    const std::vector<CachedModel>* models = nullptr;
    const ModelPrimitiveMap* primitives = nullptr;
    const std::vector<gpu::BindGroup>* model_bind_groups = nullptr;  // by uniform slot
    gpu::Buffer arena_vertex;
    gpu::Buffer arena_index;
    Mat4 view_proj{};
    uint8_t imported_refraction = 0;
};
void cached_models_collect_sorted(const CachedTransparencySource& src, std::vector<SortedDrawItem>& out);

// Blend-mode primitives of the cached models whose bounds are empty or in the frustum, leaving
// out refracted ones when imported refraction is on. Saturating.
uint64_t cached_models_count_blend(const CachedTransparencySource& src);

// Cached-model draws first, then the scene's.
std::vector<SortedDrawItem> sorted_transparency_collect(Renderer& r, Scene& scene);

// What recording binds besides the items' own groups.
struct SortedRecordBindings {
    gpu::BindGroup lighting_bg;                                   // group 1
    gpu::BindGroup joint_bg;                                      // group 3 default
    const std::vector<gpu::BindGroup>* joint_page_bgs = nullptr;  // page p at index p - 1
    const std::vector<CachedModel>* models = nullptr;             // for the joint pages of cached items
};
struct SortedPipelinePair {
    const gpu::RenderPipeline* single_sided = nullptr;
    const gpu::RenderPipeline* double_sided = nullptr;
    // For mirrored items (clockwise front faces); without them mirrored items take the pair above.
    const gpu::RenderPipeline* single_sided_mirrored = nullptr;
    const gpu::RenderPipeline* double_sided_mirrored = nullptr;
    // For items with a secondary UV stream, when the family has them.
    const gpu::RenderPipeline* single_sided_uv1 = nullptr;
    const gpu::RenderPipeline* double_sided_uv1 = nullptr;
    // Mirrored items with a secondary UV stream; without them such items take the uv1 pair.
    const gpu::RenderPipeline* single_sided_uv1_mirrored = nullptr;
    const gpu::RenderPipeline* double_sided_uv1_mirrored = nullptr;
    // For items with only default textures (not layered, mirrored or with a secondary UV stream),
    // when the family has them.
    const gpu::RenderPipeline* single_sided_default_textures = nullptr;
    const gpu::RenderPipeline* double_sided_default_textures = nullptr;
    // The pipelines of layered items; without them a layered item stops the program.
    const SortedPipelinePair* layered = nullptr;
};
// Records the (already ordered) items; returns the number drawn.
uint32_t sorted_items_record(gpu::RenderPassEncoder& pass, const std::vector<SortedDrawItem>& items,
                             const SortedRecordBindings& b, const SortedPipelinePair& pipelines);

// The joint bind group for a cached model's packed offset: page entry (page - 1) when
// 1 <= page <= pages, else the default. Non-finite offsets take the default.
uint32_t sorted_joint_page(float joint_offset, size_t pages);

// The frame's ordered list with what recording binds around it.
struct SortedFrame {
    std::vector<SortedDrawItem> items;
    std::vector<gpu::BindGroup> pages;
    SortedRecordBindings bindings;
    SortedPipelinePair pipelines;
    SortedPipelinePair layered;
};
// Collects and orders the frame's items and settles their pipelines (the flags as below).
void sorted_frame_prepare(SortedFrame& f, Renderer& r, Scene& scene, bool weighted, bool reactive);

// The pixels of a width x height target that the items' fragments can reach: their world boxes
// projected by `view_proj` (the one their vertices are drawn with), widened by a margin. None when
// some item's box is unknown or reaches behind the camera, or when no pixel would be left.
std::optional<gpu::RenderArea> sorted_items_render_area(const std::vector<SortedDrawItem>& items,
                                                        const Mat4& view_proj, uint32_t width, uint32_t height);

// Collect, order and record into the open pass (weighted: the weighted scene pipelines;
// reactive: the reactive transparent pair; else the ordinary transparent pair).
uint32_t sorted_transparency_draw(Renderer& r, gpu::RenderPassEncoder& pass, Scene& scene, bool weighted,
                                  bool reactive);
// The same merged with the material system's ordered custom translucent list; ties go to the
// built-in draw.
uint32_t sorted_transparency_draw_interleaved(Renderer& r, gpu::RenderPassEncoder& pass, Scene& scene, bool reactive);

// The interleaving order: for each step, true takes the next built-in draw, false the next
// custom one.
std::vector<bool> interleave_order(const std::vector<SortedDrawItem>& items,
                                   const std::vector<MaterialDrawItem>& custom);

// Visible transmissive draws (0 with imported refraction off).
uint64_t transparency_count_transmissive_draws(Renderer& r, Scene& scene);
// Visible transparent draws T of the frame's transparency decision.
uint64_t transparency_count_transparent_draws(Renderer& r, Scene& scene);

}  // namespace alder
