/*
 * Records a frame's scene work into one command encoder: a record list of draws culled on the GPU,
 * a depth prepass, the main HDR pass, an overlay pass and a thin-film metadata pass. Cached models
 * and scene nodes that qualify become records; the rest go through per-draw loops, and the same
 * predicates decide both sides so that a draw is not made twice. Data flows through
 * ScenePassFrame, which carries the inputs, targets and optional pipelines, and ScenePassReport,
 * which collects what was drawn. The order matters: the list must exist before the prepass, the
 * prepass fills the depth that the main pass loads, and the metadata pass loads that same depth
 * again.
 */
#include "engine/renderer/passes/scene_pass.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/stop.hpp"
#include "engine/core/switches.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/materials/layered_pbr_ssr.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/passes/gpu_driven.hpp"
#include "engine/renderer/passes/sky.hpp"
#include "engine/renderer/passes/visibility_buffer.hpp"
#include "engine/renderer/scene/materials.hpp"

namespace alder {

// Gives null when the map is empty, the mesh key is absent, its primitive list is null or the
// index is past the end. Callers treat that as a model to skip or to count as per-draw, not as an
// error. The result points into the map's own vector, so it must not be kept across a change to
// that map.
const ModelPrimitive* cached_model_primitive(const ModelPrimitiveMap& map, const CachedModel& m) {
    if (map.empty()) return nullptr;
    const auto it = map.find(m.mesh_key);
    if (it == map.end() || !it->second) return nullptr;
    if (m.primitive_index >= it->second->size()) return nullptr;
    return &(*it->second)[size_t(m.primitive_index)];
}

// With the switch at zero, transmissive primitives stay in the ordinary draws. The record list,
// the per-draw loop and the metadata pass share this test, so a routed primitive leaves them
// together; a different test in one of them would draw it twice or lose it.
bool primitive_routed_to_refraction(const ModelPrimitive& p, uint8_t imported_refraction) {
    return imported_refraction && p.transmission_enabled == 1 && finite_positive(p.transmission_factor);
}

// Phase 0 is opaque and phase 1 alpha-tested. Mode 0 still lands in phase 1 when the primitive has
// an alpha-test bind group, as its cut-outs must not write depth. Modes other than 0 and 1 have no
// phase and stay out of the prepass.
std::optional<int> primitive_prepass_phase(const ModelPrimitive& p) {
    if (p.alpha_mode == 0) return p.alpha_test_bind_group ? 1 : 0;
    if (p.alpha_mode == 1) return 1;
    return std::nullopt;
}

// Skinned models, primitives with their own vertex buffer and layered materials keep drawing one
// by one. These three conditions mirror those in gpu_driven_model_records; a new exclusion there
// needs its counterpart here, or the model would be in neither path.
bool model_left_to_gpu_driven(const CachedModel& m, const ModelPrimitive& p) {
    return !m.skinned && !p.vertex_buffer && !material_uses_layered_pbr(p.layered);
}

// Explicit bounds, flagged by the lowest bit, are taken as world space and tested without the
// transform. Otherwise the primitive's local box is transformed first.
bool cached_model_culled(const CachedModel& m, const ModelPrimitive& p, const Frustum& planes) {
    Aabb box{};
    if (m.explicit_bounds & 1) {
        box = {{m.bounds_min[0], m.bounds_min[1], m.bounds_min[2]},
               {m.bounds_max[0], m.bounds_max[1], m.bounds_max[2]}};
    } else {
        box = aabb_transform(m.transform, {{p.local_min[0], p.local_min[1], p.local_min[2]},
                                           {p.local_max[0], p.local_max[1], p.local_max[2]}});
    }
    // A box whose minimum exceeds its maximum on x holds no usable bounds, so the model is kept
    // and drawn instead of being culled on meaningless numbers.
    if (box.min[0] > box.max[0]) return false;
    return frustum_culls_aabb(planes, box.min.data(), box.max.data());
}

// Maps a joint offset to its page of 1024 joints: 1023 gives page 0, 1024 gives page 1 and 2500
// gives page 2. Negative offsets also give page 0.
uint32_t joint_page_of(float joint_offset) {
    const float o = joint_offset > 0.0f ? joint_offset : 0.0f;  // NaN counts as 0
    const double f = std::floor(double(o));
    // The cap comes before the conversion because casting a double outside the integer's range is
    // undefined. An infinite offset therefore ends at 4294967295 / 1024 = page 4194303, which the
    // callers then compare with their page table.
    const uint64_t whole = f >= 4294967295.0 ? 4294967295ull : uint64_t(f);
    return uint32_t(whole / 1024);
}

// Multiplying projection by view gives planes in world space, the space of the boxes that
// cached_model_culled tests. The culling projection is a separate input from the frame's own
// projection.
Frustum scene_pass_frustum(const Mat4& culling_projection, const Mat4& view) {
    return frustum_from_view_proj(mat4_mul(culling_projection, view));
}

// The sum is made in 64 bits because a 32-bit one could wrap: a first index of 4294967290 with 12
// indices would come out as 6 and pass. A range ending exactly at the arena's end is accepted.
bool arena_primitive_in_range(const ModelPrimitive& p, uint64_t arena_indices) {
    return uint64_t(p.arena_first_index) + p.index_count <= arena_indices;
}

// Appends a record for each eligible model and returns how many were left to per-draw calls.
// Models keep their list order in the output, and records already in the vector are not touched,
// so the caller clears it first.
uint32_t gpu_driven_model_records(const std::vector<CachedModel>& models, const ModelPrimitiveMap& primitives,
                                  std::span<const uint8_t> uniform_pool, uint8_t imported_refraction,
                                  uint64_t arena_indices, std::vector<GpuDrawRecord>& out) {
    uint32_t per_draw = 0;
    for (const CachedModel& m : models) {
        const ModelPrimitive* p = cached_model_primitive(primitives, m);
        // A slot so large that its byte offset plus 224 would wrap becomes the maximum 64-bit
        // value, a marker for "no valid offset". The eligibility test rejects that marker before
        // it adds 224 to the offset.
        const uint64_t at = m.uniform_slot > (std::numeric_limits<uint64_t>::max() - 224) / kUniformSlotBytes
                                ? std::numeric_limits<uint64_t>::max()
                                : m.uniform_slot * kUniformSlotBytes;
        // The order of the terms matters: the null check guards the dereferences, and the marker
        // check guards the addition after it. The pool and arena checks keep the copy below and
        // the indices of the later indirect draw inside their buffers.
        const bool eligible = p && p->alpha_mode != 2 && !primitive_routed_to_refraction(*p, imported_refraction) &&
                              !material_uses_layered_pbr(p->layered) && !p->vertex_buffer && !m.skinned &&
                              at != std::numeric_limits<uint64_t>::max() && at + 224 <= uniform_pool.size() &&
                              arena_primitive_in_range(*p, arena_indices);
        if (!eligible) {
            // Counts models without a primitive too, and saturates instead of wrapping to zero.
            per_draw = saturating_inc(per_draw);
            continue;
        }
        GpuDrawRecord r{};
        // The model's 224-byte uniform block is copied into the record, so the record no longer
        // depends on the pool once built.
        std::memcpy(r.uniforms, uniform_pool.data() + at, 224);
        const Aabb box = aabb_transform(m.transform, {{p->local_min[0], p->local_min[1], p->local_min[2]},
                                                      {p->local_max[0], p->local_max[1], p->local_max[2]}});
        for (int a = 0; a < 3; ++a) {
            r.bounds_min[a] = box.min[a];
            r.bounds_max[a] = box.max[a];
        }
        float misc_z = 0.0f;
        // Reads the third float of the four that start at byte 208 of the block, which is byte
        // 216. The copy avoids reading a float through a byte pointer that may not be aligned for
        // it.
        std::memcpy(&misc_z, uniform_pool.data() + at + 208 + 8, 4);
        // A value within 2^-23 of zero, about 0.00000012, gives flags 3; others give 1. So bit 0
        // is set in both cases and bit 1 marks the near-zero value. NaN fails the comparison and
        // gives 1.
        const uint32_t flags = std::fabs(misc_z) <= std::ldexp(1.0f, -23) ? 3u : 1u;
        // The flags travel as raw bits in the spare fourth float of the minimum. Assigning them as
        // a number would store 3.0 and change the bit pattern.
        std::memcpy(&r.bounds_min[3], &flags, 4);
        r.bounds_max[3] = 0.0f;
        r.draw[0] = p->index_count;
        r.draw[1] = p->arena_first_index;
        // The base vertex may be negative, so its bits are copied unchanged into the unsigned
        // slot.
        std::memcpy(&r.draw[2], &p->arena_base_vertex, 4);
        r.draw[3] = p->material_id;
        out.push_back(r);
    }
    return per_draw;
}

// Decides whether the list is used at all. One that is too short or too long for the device is
// emptied and its entries are added to the per-draw count: with 3 models left over, 2 CPU-visible
// nodes and a dropped list of 10, the count is 3 + 2 + 10 = 15.
GpuDrivenRecords gpu_driven_records_finish(std::vector<GpuDrawRecord>& list, uint32_t per_draw,
                                           const ScenePassCounts& scene_counts, uint64_t max_records,
                                           bool* oversize_warned) {
    // Adds in 64 bits and caps at the 32-bit maximum, so huge counts cannot wrap to small ones.
    auto add = [](uint32_t a, uint64_t b) { return uint32_t(std::min<uint64_t>(uint64_t(a) + b, 0xFFFFFFFFu)); };
    GpuDrivenRecords out;
    out.per_draw = add(per_draw, scene_counts.cpu_visible);
    const bool oversize = list.size() > max_records;
    // The flag belongs to the caller and outlives the frame, which limits the message to one. A
    // null flag silences the message but does not change the decision.
    if (oversize && oversize_warned && !*oversize_warned) {
        *oversize_warned = true;
        std::fprintf(stderr,
                     "alder: gpu-driven record table of %zu records exceeds the device's storage binding (%llu "
                     "records); drawing per draw this frame\n",
                     list.size(), static_cast<unsigned long long>(max_records));
    }
    if (list.size() < kGpuDrivenMinRecords || oversize) {
        // The size has to be read before the clear on the next line, or the dropped entries would
        // add nothing.
        out.per_draw = add(out.per_draw, list.size());
        list.clear();
        // Only the CPU-visible count survives, because without records there is nothing in the
        // frustum or outside it for the GPU to report.
        out.scene_counts = {scene_counts.cpu_visible, 0, 0};
    } else {
        out.scene_counts = scene_counts;
    }
    return out;
}

// Limits the scale to 0.15 through 1, with NaN falling to 0.15, and rounds to whole pixels. For
// 1920 by 1080, a scale of 0.5 gives 960 by 540 and 0.1 gives 288 by 162. A zero dimension comes
// out as 1, so a target of this size is never empty.
std::array<uint32_t, 2> scene_render_size(uint32_t w, uint32_t h, float scale) {
    const float s = scale >= 0.15f ? std::min(scale, 1.0f) : 0.15f;
    auto dim = [&](uint32_t v) {
        const double x = std::round(double(v) * double(s));
        const uint32_t r = x >= 4294967295.0 ? 4294967295u : uint32_t(x);
        return std::max<uint32_t>(r, 1);
    };
    return {dim(w), dim(h)};
}

namespace {

// A lasting empty reference that main_pass_record can bind to when there is no GPU-driven state;
// it tests as false, so no pipeline is taken from it.
const LazyPipelineRef kNoPipeline;

// Starts from a fresh cursor and stops at the first live node, so it costs little in a populated
// scene.
bool scene_has_live_node(Scene& s) {
    LiveNodeCursor c;
    return live_nodes_next(s, c).has_value();
}

// The cached-model draws of a prepass phase (0 or 1) or of the main pass (phase none).
uint32_t draw_cached_models(ScenePassFrame& f, gpu::RenderPassEncoder& pass, const Frustum& planes,
                            std::optional<int> phase, uint64_t limit, bool gpu_driven_records) {
    // The caller must have set the pipeline, group 1 and the default joint group at group 3. This
    // loop binds groups 0 and 2, and rebinds group 3 only when the joint page changes.
    if (!f.models || !f.primitives) return 0;
    uint32_t drawn = 0;
    // Page 0 stands for the joint group the caller has already bound, so a run of models on that
    // page needs no rebinding.
    uint32_t page_bound = 0;
    bool layered_bound = false;
    const size_t n = size_t(std::min<uint64_t>(limit, f.models->size()));
    for (size_t i = 0; i < n; ++i) {
        const CachedModel& m = (*f.models)[i];
        const ModelPrimitive* p = cached_model_primitive(*f.primitives, m);
        if (!p) continue;
        if (phase) {
            const std::optional<int> ph = primitive_prepass_phase(*p);
            if (!ph || *ph != *phase) continue;
        } else if (p->alpha_mode == 2) {
            continue;
        }
        if (primitive_routed_to_refraction(*p, f.imported_refraction)) continue;
        // These models are already covered by the indirect draws when records exist. Without
        // records this line does not apply and they draw here.
        if (gpu_driven_records && model_left_to_gpu_driven(m, *p)) continue;
        if (cached_model_culled(m, *p, planes)) continue;
        // A layered primitive draws with the prepassed layered pipeline of its UV set, then the
        // main pass's pipeline is set back.
        const bool layered = !phase && p->layered_bind_group;
        if (layered && !f.layered_pipelines) stop("layered material initialized its pipelines");
        // The secondary-UV pipeline reads a second vertex buffer, so a primitive that lacks it is
        // skipped before anything is bound for it.
        if (layered && p->layered_uv1_variant && !p->layered_uv1_buffer) continue;
        const uint32_t page = joint_page_of(m.joint_offset);
        if (page != page_bound) {
            // Pages above 0 live in the table at page - 1: offset 2048 is page 2, entry 1. A page
            // beyond the table, or a missing table, falls back to the default joint group.
            const bool own = page != 0 && f.joint_page_bgs && page <= f.joint_page_bgs->size();
            pass.set_bind_group(3, own ? (*f.joint_page_bgs)[page - 1] : f.joint_bg);
            page_bound = page;
        }
        if (!f.model_bind_groups || m.uniform_slot >= f.model_bind_groups->size())
            stop("cached model uniform slot within the per-model bind groups");
        pass.set_bind_group(0, (*f.model_bind_groups)[size_t(m.uniform_slot)]);
        if (layered) {
            // A mirroring transform reverses the winding of the triangles, so culling needs the
            // mirrored set. Without that set the ordinary layered pipelines are used.
            const bool mirrored = f.layered_mirrored_pipelines && mat4_mirrors(m.transform);
            // Of the layered set, entry 1 is the prepassed pipeline with one UV set and entry 3
            // the one with secondary UVs.
            pass.set_pipeline((*(mirrored ? f.layered_mirrored_pipelines : f.layered_pipelines))[p->layered_uv1_variant ? 3 : 1]);
            layered_bound = true;
            pass.set_bind_group(2, p->layered_bind_group);
            if (p->layered_uv1_variant) pass.set_vertex_buffer(1, p->layered_uv1_buffer);
        } else {
            // After a layered draw the pass still holds its pipeline, so the ordinary one is set
            // back once, at the next ordinary primitive. In the prepass phases no layered pipeline
            // is bound and this does nothing.
            if (layered_bound && f.pipelines.scene_prepassed)
                pass.set_pipeline(f.pipelines.scene_prepassed->render_pipeline());
            layered_bound = false;
            pass.set_bind_group(2, p->material_bind_group);
        }
        uint32_t first = 0;
        int32_t base = 0;
        if (p->vertex_buffer) {
            if (p->vertex_buffer->size() == 0 || !p->index_buffer || p->index_buffer->size() == 0)
                stop("buffer slices can not be empty");
            // A primitive with its own buffers is reached through byte offsets, so first index and
            // base vertex stay zero.
            pass.set_vertex_buffer(0, *p->vertex_buffer, p->vertex_offset);
            pass.set_index_buffer(*p->index_buffer, gpu::IndexFormat::Uint32, p->index_offset);
        } else {
            if (!f.arena_vertex || !f.arena_index || f.arena_vertex.size() == 0 || f.arena_index.size() == 0)
                stop("buffer slices can not be empty");
            // Indices are 4 bytes, so size / 4 is the arena's index count. Leaving here after
            // groups and pipeline were set does no harm, because page_bound and layered_bound
            // already describe them.
            if (!arena_primitive_in_range(*p, f.arena_index.size() / 4)) continue;
            if (layered && p->layered_uv1_variant) {
                // The secondary UVs start at the primitive's first vertex: bind the arena from it.
                if (p->arena_base_vertex < 0) continue;
                // Both vertex streams must start at the same vertex, so the position is moved into
                // the buffer offsets and the draw starts at zero. A base vertex of 100 and first
                // index of 300 become offsets of 100 strides and 1200 bytes. A base vertex applied
                // in the draw would shift the secondary UVs as well.
                pass.set_vertex_buffer(0, f.arena_vertex, uint64_t(p->arena_base_vertex) * kSceneVertexStride);
                pass.set_index_buffer(f.arena_index, gpu::IndexFormat::Uint32, uint64_t(p->arena_first_index) * 4);
            } else {
                pass.set_vertex_buffer(0, f.arena_vertex);
                pass.set_index_buffer(f.arena_index, gpu::IndexFormat::Uint32);
                first = p->arena_first_index;
                base = p->arena_base_vertex;
            }
        }
        pass.draw_indexed(p->index_count, 1, first, base, 0);
        ++drawn;
    }
    // Puts the default joint group back, because the next phase and the node draws assume page 0
    // is bound.
    if (page_bound != 0) pass.set_bind_group(3, f.joint_bg);
    return drawn;
}

// Draws the immediate batch, split by texture. It sets its own pipeline, groups and buffers and
// does not restore them, so whatever follows in the pass has to bind its own.
void draw_immediate(ScenePassFrame& f, gpu::RenderPassEncoder& pass) {
    const ImmediateBatch& b = f.immediate;
    if (b.vertex_count == 0 || skip_list_contains("imm3d") || !f.pipelines.immediate) return;
    if (b.vertex_bytes == 0 || b.index_bytes == 0) stop("buffer slices can not be empty");
    if (!b.texture_bind_groups || b.texture_bind_groups->empty())
        stop("3D batch texture bind group table is not empty");
    pass.set_pipeline(f.pipelines.immediate->render_pipeline());
    pass.set_bind_group(0, b.uniform_bind_group);
    pass.set_bind_group(1, f.lighting_bg);
    pass.set_bind_group(3, f.joint_bg);
    pass.set_vertex_buffer(0, b.vertex_buffer, 0, b.vertex_bytes);
    pass.set_index_buffer(b.index_buffer, gpu::IndexFormat::Uint32, 0, b.index_bytes);
    const auto& groups = *b.texture_bind_groups;
    // A texture id outside the table uses entry 0, which is why an empty table stops the program
    // above.
    auto group_of = [&](uint32_t id) -> const gpu::BindGroup& { return id < groups.size() ? groups[id] : groups[0]; };
    if (b.segments.empty()) {
        pass.set_bind_group(2, groups[0]);
        pass.draw_indexed(b.index_count, 1, 0, 0, 0);
        return;
    }
    // A segment holds a texture id and its first index, and runs to the start of the next one or
    // to the end of the batch. Segments (5, 0) and (2, 36) with 60 indices draw 36 indices with
    // texture 5, then 24 with texture 2.
    for (size_t i = 0; i < b.segments.size(); ++i) {
        const uint32_t first = b.segments[i].second;
        const uint32_t end = i + 1 < b.segments.size() ? b.segments[i + 1].second : b.index_count;
        // Skips empty segments, and also keeps the unsigned subtraction below from wrapping when
        // starts are out of order.
        if (end <= first) continue;
        pass.set_bind_group(2, group_of(b.segments[i].first));
        pass.draw_indexed(end - first, 1, first, 0, 0);
    }
}

// The clear colour has an effect only with a clearing load; with a loading one it is ignored.
gpu::RenderPassColorAttachment color_target(const gpu::TextureView& v, gpu::LoadOp load, gpu::Color clear = {}) {
    return {.view = v, .load_op = load, .store_op = gpu::StoreOp::Store, .clear_value = clear};
}

// A cached model whose film the metadata pass draws: resolves to an iridescent primitive with a
// layered bind group, not routed to refraction, not left to the GPU-driven draws, not culled.
const ModelPrimitive* iridescent_model_primitive(const ScenePassFrame& f, const CachedModel& m, const Frustum& planes,
                                                 bool gpu_driven_records) {
    // Expects the frame's primitive map to be set; iridescence_metadata_record checks this before
    // it calls here.
    const ModelPrimitive* p = cached_model_primitive(*f.primitives, m);
    if (!p || !p->layered_bind_group || !layered_iridescent(p->layered)) return nullptr;
    if (primitive_routed_to_refraction(*p, f.imported_refraction)) return nullptr;
    if (gpu_driven_records && model_left_to_gpu_driven(m, *p)) return nullptr;
    if (cached_model_culled(m, *p, planes)) return nullptr;
    return p;
}

// The metadata draws of the cached models, in list order.
void collect_iridescent_models(const ScenePassFrame& f, const Frustum& planes, bool gpu_driven_records,
                               std::vector<IridescenceDrawItem>& out) {
    // Resolves buffers as draw_cached_models does, but stores them in items instead of binding
    // them, so models and nodes can share one draw loop.
    for (const CachedModel& m : *f.models) {
        const ModelPrimitive* p = iridescent_model_primitive(f, m, planes, gpu_driven_records);
        if (!p) continue;
        if (p->layered_uv1_variant && !p->layered_uv1_buffer) continue;
        if (!f.model_bind_groups || m.uniform_slot >= f.model_bind_groups->size())
            stop("cached model uniform slot within the per-model bind groups");
        IridescenceDrawItem item;
        item.uniform_bind_group = (*f.model_bind_groups)[size_t(m.uniform_slot)];
        item.layered_bind_group = p->layered_bind_group;
        item.index_count = p->index_count;
        item.joint_offset = m.joint_offset;
        if (p->layered_uv1_variant) item.uv1_buffer = p->layered_uv1_buffer;
        if (p->vertex_buffer) {
            if (!p->index_buffer) continue;
            item.vertex_buffer = *p->vertex_buffer;
            item.vertex_offset = p->vertex_offset;
            item.index_buffer = *p->index_buffer;
            item.index_offset = p->index_offset;
        } else {
            if (!f.arena_vertex || !f.arena_index || !arena_primitive_in_range(*p, f.arena_index.size() / 4)) continue;
            item.vertex_buffer = f.arena_vertex;
            item.index_buffer = f.arena_index;
            if (p->layered_uv1_variant) {
                // The secondary UVs start at the primitive's first vertex: the arena is bound from it.
                if (p->arena_base_vertex < 0) continue;
                // Turns the base vertex and first index into byte offsets, leaving the item's own
                // index and vertex fields at their defaults, so the secondary UV buffer is read
                // from its beginning.
                item.vertex_offset = uint64_t(p->arena_base_vertex) * kSceneVertexStride;
                item.index_offset = uint64_t(p->arena_first_index) * 4;
            } else {
                item.first_index = p->arena_first_index;
                item.base_vertex = p->arena_base_vertex;
            }
        }
        out.push_back(std::move(item));
    }
}

// Film Fresnel and weight of the visible iridescent models and nodes into the metadata target; the
// count drawn.
uint32_t iridescence_metadata_record(ScenePassFrame& f, gpu::CommandEncoder& encoder, Profiler& profiler,
                                     const Frustum& planes, bool gpu_driven_records) {
    // Cleared first so that each early return below leaves it false. It turns true only after the
    // pass has been recorded.
    if (f.iridescence_active) *f.iridescence_active = false;
    if (!f.ssr_in_use || !f.layered_pipelines || !f.iridescence_ensure || !f.scene) return 0;
    // Looks for at least one drawable model before the resources are requested, so a frame without
    // thin film does not ask for them.
    const bool models = f.models && f.primitives && !skip_list_contains("cached_models") &&
                        std::any_of(f.models->begin(), f.models->end(), [&](const CachedModel& m) {
                            return iridescent_model_primitive(f, m, planes, gpu_driven_records) != nullptr;
                        });
    const bool nodes =
        !skip_list_contains("scene_graph") && scene_has_iridescent_node(*f.scene, f.imported_refraction);
    if (!models && !nodes) return 0;
    IridescenceSsrResources* res = f.iridescence_ensure();
    if (!res) return 0;
    std::vector<IridescenceDrawItem> items;
    if (models) collect_iridescent_models(f, planes, gpu_driven_records, items);
    if (nodes) scene_collect_iridescent_draws(*f.scene, items);
    // The list can be empty even though a candidate was found, since collection drops models whose
    // buffers are missing or out of range. No pass is begun then.
    if (items.empty()) return 0;
    profiler_begin_scope(profiler, "iridescence_ssr_metadata");
    gpu::RenderPassDescriptor d{.label = "iridescence_ssr_metadata_pass"};
    d.color_attachments = {color_target(res->target.view, gpu::LoadOp::Clear)};
    d.depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{
        .view = f.targets.depth, .depth_load_op = gpu::LoadOp::Load, .depth_store_op = gpu::StoreOp::Store};
    d.timestamp_writes = profiler_pass_timestamps(profiler, "iridescence_ssr_metadata");
    gpu::RenderPassEncoder pass = encoder.begin_render_pass(d);
    pass.set_bind_group(1, f.lighting_bg);
    pass.set_bind_group(3, f.joint_bg);
    // Neither 0 nor 1, so the first item always sets a pipeline.
    int current = -1;
    uint32_t page_bound = 0;
    for (const IridescenceDrawItem& item : items) {
        const uint32_t page = joint_page_of(item.joint_offset);
        if (page != page_bound) {
            const bool own = page != 0 && f.joint_page_bgs && page <= f.joint_page_bgs->size();
            pass.set_bind_group(3, own ? (*f.joint_page_bgs)[page - 1] : f.joint_bg);
            page_bound = page;
        }
        // Items carry no pipeline of their own; the presence of a secondary UV buffer selects it,
        // and a switch happens only when that changes between neighbours.
        const int uv1 = item.uv1_buffer ? 1 : 0;
        if (uv1 != current) {
            pass.set_pipeline(uv1 ? res->metadata_uv1 : res->metadata);
            current = uv1;
        }
        pass.set_bind_group(0, item.uniform_bind_group);
        pass.set_bind_group(2, item.layered_bind_group);
        pass.set_vertex_buffer(0, item.vertex_buffer, item.vertex_offset);
        if (uv1) pass.set_vertex_buffer(1, item.uv1_buffer);
        pass.set_index_buffer(item.index_buffer, gpu::IndexFormat::Uint32, item.index_offset);
        pass.draw_indexed(item.index_count, 1, item.first_index, item.base_vertex, 0);
    }
    pass.end();
    profiler_end_scope(profiler, "iridescence_ssr_metadata");
    if (f.iridescence_active) *f.iridescence_active = true;
    return uint32_t(items.size());
}

// A run of the record list that one pipeline draws: the cached models, then the node records
// textured single- and double-sided, then those with only default textures single- and
// double-sided (the order scene_pass_node_counts appends them in).
struct RecordSegment {
    GpuDrawRange range;
    bool model = false;
    bool single_sided = false;
    bool default_textures = false;
};
// Holds up to five runs without allocating. Only the first count entries are valid, and begin and
// end expose just those to a range loop.
struct RecordSegments {
    std::array<RecordSegment, 5> at{};
    size_t count = 0;
    const RecordSegment* begin() const { return at.data(); }
    const RecordSegment* end() const { return at.data() + count; }
};

// Cuts the list by the stored counts. With 100 records, 20 models, 30 default-texture records, 35
// textured single-sided and 10 default single-sided, the runs start at 0, 20, 55, 70 and 80 with
// lengths 20, 35, 15, 10 and 20.
RecordSegments record_segments(const GpuDrivenState& gd) {
    const uint32_t n = gd.stats.records;
    // Each count is limited to what remains, so the subtractions cannot wrap and the runs stay
    // inside the list even if the stored counts disagree with it.
    const uint32_t models = std::min(gd.model_records, n);
    const uint32_t defaults = std::min(gd.default_texture_records, n - models);
    const uint32_t textured = n - models - defaults;
    const uint32_t textured_single = std::min(gd.textured_single_sided, textured);
    const uint32_t default_single = std::min(gd.default_single_sided, defaults);
    RecordSegments out;
    auto add = [&](uint32_t first, uint32_t count, bool model, bool single_sided, bool default_textures) {
        // Empty runs are left out, so the loops over the result do not switch pipelines for
        // nothing.
        if (count > 0) out.at[out.count++] = {{first, count}, model, single_sided, default_textures};
    };
    add(0, models, true, false, false);
    add(models, textured_single, false, true, false);
    add(models + textured_single, textured - textured_single, false, false, false);
    add(models + textured, default_single, false, true, true);
    add(models + textured + default_single, defaults - default_single, false, false, true);
    return out;
}

// What the record list leaves to the later passes.
struct GpuDrivenList {
    bool records = false;    // records were made: their draws leave the per-draw loops
    bool nodes_left = true;  // a group-0 node may still draw per node
};

// The GPU-driven record list: models, then scene nodes, culled on the GPU.
GpuDrivenList gpu_driven_list_build(ScenePassFrame& f, gpu::CommandEncoder& encoder, const Frustum& planes,
                                    ScenePassReport& report) {
    GpuDrivenList out;
    Scene& scene = *f.scene;
    GpuDrivenState* gd = f.gpu_driven;
    // Done before the early branch, so records of an earlier frame cannot remain when the feature
    // is off.
    if (gd) gd->records.clear();
    const uint32_t model_count = f.models ? uint32_t(std::min<size_t>(f.models->size(), 0xFFFFFFFFu)) : 0;
    if (!f.gpu_driven_enabled || !gd) {
        report.gpu_driven_fallback = model_count;
        if (gd) gd->stats = {0, model_count, 0, 0, 0};
    } else {
        static const std::vector<CachedModel> kNoModels;
        static const ModelPrimitiveMap kNoPrimitives;
        const uint64_t arena_indices = gd->arena.index_buffer ? gd->arena.index_buffer.size() / 4 : 0;
        const uint32_t per_model =
            gpu_driven_model_records(f.models ? *f.models : kNoModels, f.primitives ? *f.primitives : kNoPrimitives,
                                     f.uniform_pool, f.imported_refraction, arena_indices, gd->records);
        // Taken between the two appends, as this is the one moment when the list holds models
        // alone. The node records follow, and record_segments relies on that order.
        const size_t model_records = gd->records.size();
        const ScenePassCounts counts = scene_pass_node_counts(scene, gd->records);
        const GpuDrivenRecords r =
            gpu_driven_records_finish(gd->records, per_model, counts, gd->max_records, &gd->oversize_warned);
        // The finishing step may have emptied the list; the run counts then have to be zero as
        // well, or they would describe records that are gone.
        gd->default_texture_records = gd->records.empty() ? 0 : r.scene_counts.default_textures;
        gd->model_records = gd->records.empty() ? 0 : uint32_t(std::min<size_t>(model_records, 0xFFFFFFFFu));
        gd->textured_single_sided = gd->records.empty() ? 0 : r.scene_counts.textured_single_sided;
        gd->default_single_sided = gd->records.empty() ? 0 : r.scene_counts.default_single_sided;
        report.gpu_driven_fallback = r.per_draw;
        report.gpu_driven_records = uint32_t(std::min<size_t>(gd->records.size(), 0xFFFFFFFFu));
        // Recorded before any render pass begins, because compute work cannot be dispatched inside
        // one and the prepass already draws from the list.
        gpu_driven_cull_dispatch(*gd, f.device, f.queue, encoder, planes.planes, r.per_draw,
                                 r.scene_counts.gpu_in_frustum, r.scene_counts.gpu_out_of_frustum);
        out.records = !gd->records.empty();
        // Every group-0 node the per-node loops could draw was counted as CPU-visible.
        out.nodes_left = !out.records || r.scene_counts.cpu_visible > 0;
    }
    return out;
}

// The depth prepass, then the visibility raster when it runs. True when scene nodes were drawn
// into it (the main pass then takes their prepassed pipelines).
bool depth_prepass_record(ScenePassFrame& f, gpu::CommandEncoder& encoder, Profiler& profiler, const Frustum& planes,
                          const GpuDrivenList& list, ScenePassReport& report) {
    const bool gpu_driven_records = list.records;
    Scene& scene = *f.scene;
    GpuDrivenState* gd = f.gpu_driven;
    const bool skip_prepass = skip_list_contains("prepass");
    const bool skip_prepass_draws = skip_list_contains("prepass_draws");
    const bool skip_graph = skip_list_contains("scene_graph");
    // Depends only on the skip switches. The main pass uses it to decide whether nodes may take
    // the prepassed pipelines.
    const bool prepass_nodes = !(skip_prepass || skip_prepass_draws || skip_graph);
    // Opened and closed outside the skip test, so the profiler scopes stay paired when the prepass
    // is switched off.
    profiler_begin_scope(profiler, "depth_prepass");
    if (!skip_prepass) {
        gpu::RenderPassDescriptor d{.label = "alder_depth_prepass"};
        // The prepass pipelines keep one empty colour slot (the visibility target's place).
        d.color_attachments.push_back({});
        // Cleared to 1.0, the far end of the depth range, and stored because the main and metadata
        // passes load it.
        d.depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = f.targets.depth,
                                                                           .depth_load_op = gpu::LoadOp::Clear,
                                                                           .depth_store_op = gpu::StoreOp::Store,
                                                                           .depth_clear_value = 1.0f};
        d.timestamp_writes = profiler_pass_timestamps(profiler, "depth_prepass");
        gpu::RenderPassEncoder pass = encoder.begin_render_pass(d);
        report.prepass_recorded = true;
        if (!skip_prepass_draws) {
            // The state needs no null check of its own here, since records exist only when it is
            // set.
            if (gpu_driven_records && f.global_material_bg && gd->depth_pipeline) {
                // Model records may be alpha-tested; node records never are and take the pipelines
                // that compute the clip position alone, culling back faces of single-sided ones.
                const bool lean = gd->depth_records_pipeline && gd->depth_records_double_sided_pipeline;
                const LazyPipeline* bound = nullptr;
                for (const RecordSegment& seg : record_segments(*gd)) {
                    const LazyPipelineRef& p = seg.model || !lean ? gd->depth_pipeline
                                               : seg.single_sided ? gd->depth_records_pipeline
                                                                  : gd->depth_records_double_sided_pipeline;
                    // Runs that share a pipeline keep the bound one. When the leaner pipelines are
                    // missing, the whole list draws with the general depth pipeline, bound once.
                    if (p.get() != bound) pass.set_pipeline(p->render_pipeline());
                    bound = p.get();
                    gpu_driven_issue_draws(*gd, pass, f.lighting_bg, f.global_material_bg, f.joint_bg, false,
                                           seg.range);
                }
                report.gpu_driven_prepass_drawn = true;
            }
            // Set again for the per-draw loops below, which rely on groups 1 and 3 but do not bind
            // their defaults first.
            pass.set_bind_group(1, f.lighting_bg);
            pass.set_bind_group(3, f.joint_bg);
            const bool split = skip_list_contains("prepass_split");
            // Draws opaque models before alpha-tested ones. A depth-visibility pipeline, when
            // present, serves both phases; otherwise phase 0 takes the opaque pipeline unless the
            // split is switched off, which puts both on the general one.
            for (int phase = 0; phase < 2; ++phase) {
                LazyPipeline* pipeline = f.pipelines.depth_visibility ? f.pipelines.depth_visibility.get()
                                         : split || phase == 1        ? f.pipelines.depth_prepass.get()
                                                                      : f.pipelines.depth_prepass_opaque.get();
                if (pipeline) pass.set_pipeline(pipeline->render_pipeline());
                report.prepass_model_draws += draw_cached_models(
                    f, pass, planes, phase, std::numeric_limits<uint64_t>::max(), gpu_driven_records);
            }
            if (!skip_graph && f.pipelines.node_depth_prepass && list.nodes_left) {
                // Nodes without an alpha test take the position-only pipeline when there is one;
                // mirrored nodes take the mirrored pipeline in either run.
                const uint8_t exclude = gpu_driven_records ? 1 : 0;
                // Stays null when the scene has no mirrored nodes or the pipeline is missing, so
                // it is not created without need.
                const gpu::RenderPipeline* mirrored_pipeline =
                    scene.has_mirrored_nodes && f.pipelines.node_depth_prepass_mirrored
                        ? &f.pipelines.node_depth_prepass_mirrored->render_pipeline()
                        : nullptr;
                // Double-sided nodes take the prepass pipelines that cull nothing.
                auto uncull = [](const LazyPipelineRef& p) { return p ? &p->render_pipeline() : nullptr; };
                // Starts as "any", so a single run covers the nodes when there is no opaque
                // pipeline. Once the opaque run has drawn those without an alpha test, it narrows
                // to the others and no node is drawn twice.
                NodeAlphaTest which = NodeAlphaTest::Any;
                if (f.pipelines.node_depth_prepass_opaque) {
                    const gpu::RenderPipeline& opaque = f.pipelines.node_depth_prepass_opaque->render_pipeline();
                    pass.set_pipeline(opaque);
                    report.prepass_node_draws +=
                        scene_draw_opaque_nodes(scene, pass, exclude, f.imported_refraction, {&opaque, mirrored_pipeline},
                                                NodeAlphaTest::Without, uncull(f.pipelines.depth_prepass_opaque));
                    which = NodeAlphaTest::With;
                }
                const gpu::RenderPipeline& plain = f.pipelines.node_depth_prepass->render_pipeline();
                pass.set_pipeline(plain);
                report.prepass_node_draws +=
                    scene_draw_opaque_nodes(scene, pass, exclude, f.imported_refraction, {&plain, mirrored_pipeline},
                                            which, uncull(f.pipelines.depth_prepass));
            }
        }
        pass.end();
    }
    profiler_end_scope(profiler, "depth_prepass");
    // 6.13. Visibility raster and reconstruction (validate and debug).
    if (gd && gd->visibility.available && !skip_prepass && !skip_prepass_draws && f.global_material_bg)
        visibility_raster_and_reconstruct(*gd, f.device, encoder, profiler, f.targets.depth, f.lighting_bg,
                                          f.global_material_bg, f.joint_bg, f.render_width, f.render_height);

    return prepass_nodes;
}

// Group-1 nodes over everything, depth-tested only against each other.
void overlay_pass_record(ScenePassFrame& f, gpu::CommandEncoder& encoder, Profiler& profiler, ScenePassReport& report) {
    Scene& scene = *f.scene;
    // The cheap flag is tested first, so the node search happens only in scenes that may have
    // overlay nodes.
    if (scene.may_have_overlay_nodes && scene_find_node_in_group(scene, 1) && f.pipelines.scene) {
        gpu::RenderPassDescriptor o{.label = "alder_hdr_overlay_pass"};
        // The colour targets are loaded to keep the main pass's image, while the overlay has a
        // depth target of its own that starts cleared. That is why scene geometry cannot hide
        // these nodes.
        o.color_attachments = {
            color_target(f.targets.hdr, gpu::LoadOp::Load), color_target(f.targets.material, gpu::LoadOp::Load),
            color_target(f.targets.velocity, gpu::LoadOp::Load), color_target(f.targets.albedo, gpu::LoadOp::Load)};
        o.depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = f.targets.overlay_depth,
                                                                           .depth_load_op = gpu::LoadOp::Clear,
                                                                           .depth_store_op = gpu::StoreOp::Store,
                                                                           .depth_clear_value = 1.0f};
        o.timestamp_writes = profiler_pass_timestamps(profiler, "hdr_overlay_pass");
        gpu::RenderPassEncoder op = encoder.begin_render_pass(o);
        const gpu::RenderPipeline& main = f.pipelines.scene->render_pipeline();
        op.set_pipeline(main);
        op.set_bind_group(1, f.lighting_bg);
        op.set_bind_group(3, f.joint_bg);
        const gpu::RenderPipeline* main_mirrored = scene.has_mirrored_nodes && f.pipelines.scene_mirrored
                                                       ? &f.pipelines.scene_mirrored->render_pipeline()
                                                       : nullptr;
        // Draws group 1 and passes no prepassed pipeline, as this depth target holds nothing from
        // the prepass.
        scene_draw_nodes(scene, op, 0, f.imported_refraction, &main, f.layered_pipelines, 1, nullptr, main_mirrored);
        op.end();
        report.overlay_recorded = true;
    }
}

// The main HDR pass: sky, immediate draws, models and scene nodes over the prepass depth.
void main_pass_record(ScenePassFrame& f, gpu::CommandEncoder& encoder, Profiler& profiler, const GpuDrivenList& list,
                      bool prepass_nodes, ScenePassReport& report) {
    const bool gpu_driven_records = list.records;
    Scene& scene = *f.scene;
    GpuDrivenState* gd = f.gpu_driven;
    const bool skip_graph = skip_list_contains("scene_graph");
    profiler_begin_scope(profiler, "main_hdr_pass");
    // The overlay pass is recorded inside this branch, so skipping the HDR pass drops it too.
    if (!skip_list_contains("hdr_pass")) {
        gpu::RenderPassDescriptor d{.label = "alder_hdr_pass"};
        // The order of the four targets has to match the shader outputs and is repeated in the
        // overlay pass. Only the HDR target takes the frame's clear colour.
        d.color_attachments = {color_target(f.targets.hdr, gpu::LoadOp::Clear,
                                            {f.clear_color[0], f.clear_color[1], f.clear_color[2], f.clear_color[3]}),
                               color_target(f.targets.material, gpu::LoadOp::Clear),
                               color_target(f.targets.velocity, gpu::LoadOp::Clear),
                               color_target(f.targets.albedo, gpu::LoadOp::Clear)};
        d.depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{
            .view = f.targets.depth, .depth_load_op = gpu::LoadOp::Load, .depth_store_op = gpu::StoreOp::Store};
        d.timestamp_writes = profiler_pass_timestamps(profiler, "main_hdr_pass");
        gpu::RenderPassEncoder pass = encoder.begin_render_pass(d);
        report.main_recorded = true;
        if (!skip_sky_enabled() && f.sky && f.sky_inputs)
            report.sky_drawn = sky_draw(*f.sky, f.queue, pass, sky_uniforms_pack(*f.sky_inputs));
        if (f.virtual_geometry_shade) report.virtual_geometry_shaded = f.virtual_geometry_shade(pass);
        // 7.2. Visibility shading of the eligible pixels (shade mode, after the ids were rastered).
        if (gd && f.global_material_bg)
            report.visibility_shaded = visibility_shade_draw(gd->visibility, pass, gd->draw_bind_group, f.lighting_bg,
                                                             f.global_material_bg, f.joint_bg);
        // Comes before the models, whose setup below binds pipeline and groups again.
        draw_immediate(f, pass);
        const bool has_models = f.models && !f.models->empty();
        if (has_models || scene_has_live_node(scene)) {
            // With the eligible pixels shaded, the compatibility stream draws the rest.
            const bool compatibility = report.visibility_shaded && gd->compat_main_prepassed_pipeline;
            // The choice binds a reference to an existing pipeline slot. The compatibility
            // pipeline applies only if the visibility shading really drew this frame; otherwise
            // its pixels would be left without a draw.
            const LazyPipelineRef& main_pipeline = gd && compatibility ? gd->compat_main_prepassed_pipeline
                                                   : gd                ? gd->main_prepassed_pipeline
                                                                       : kNoPipeline;
            if (gpu_driven_records && f.global_material_bg && main_pipeline) {
                // The records with only default textures take the pipelines without material-texture
                // reads, single-sided node records those culling back faces, node records the rigid
                // vertex entry; the compatibility stream keeps one pipeline.
                if (compatibility) {
                    pass.set_pipeline(main_pipeline->render_pipeline());
                    gpu_driven_issue_draws(*gd, pass, f.lighting_bg, f.global_material_bg, f.joint_bg, true);
                } else {
                    const bool defaults =
                        gd->main_prepassed_default_textures_pipeline && !skip_list_contains("default_textures");
                    const LazyPipeline* bound = nullptr;
                    for (const RecordSegment& seg : record_segments(*gd)) {
                        // A default-texture run counts as plain only when its pipeline exists and
                        // is not switched off; otherwise it draws like a textured run.
                        const bool plain = seg.default_textures && defaults;
                        const LazyPipelineRef& single = plain
                                                            ? gd->main_prepassed_default_textures_single_sided_pipeline
                                                            : gd->main_prepassed_single_sided_pipeline;
                        const LazyPipelineRef& nodes = gd->main_prepassed_records_double_sided_pipeline;
                        const LazyPipelineRef& both = plain ? gd->main_prepassed_default_textures_pipeline
                                                      : !seg.model && nodes ? nodes
                                                                            : main_pipeline;
                        // Falls back step by step: a single-sided run uses the culling pipeline if
                        // there is one, else the one for both sides. For textured node records
                        // that is the double-sided record pipeline, and the main pipeline when
                        // that is missing too.
                        const LazyPipelineRef& p = seg.single_sided && single ? single : both;
                        if (p.get() != bound) pass.set_pipeline(p->render_pipeline());
                        bound = p.get();
                        gpu_driven_issue_draws(*gd, pass, f.lighting_bg, f.global_material_bg, f.joint_bg, false,
                                               seg.range);
                    }
                }
                report.gpu_driven_main_drawn = true;
            }
            // draw_cached_models expects this pipeline to be bound and sets it again only after a
            // layered draw.
            if (f.pipelines.scene_prepassed) pass.set_pipeline(f.pipelines.scene_prepassed->render_pipeline());
            pass.set_bind_group(1, f.lighting_bg);
            pass.set_bind_group(3, f.joint_bg);
            if (has_models && !skip_list_contains("cached_models")) {
                // Unlike the prepass, which has no limit, the main pass draws from at most
                // max_models() entries of the list.
                report.main_model_draws = draw_cached_models(f, pass, scene_pass_frustum(f.culling_projection, f.view),
                                                             std::nullopt, max_models(), gpu_driven_records);
            }
            if (!skip_graph && f.pipelines.scene && list.nodes_left) {
                const gpu::RenderPipeline& main = f.pipelines.scene->render_pipeline();
                pass.set_pipeline(main);
                // Without the nodes in the prepass, the loaded depth would lack them, so a null
                // here keeps them on the main pipeline.
                const gpu::RenderPipeline* prepassed = prepass_nodes && f.pipelines.node_prepassed
                                                           ? &f.pipelines.node_prepassed->render_pipeline()
                                                           : nullptr;
                const bool mirrored = scene.has_mirrored_nodes && f.pipelines.scene_mirrored;
                const gpu::RenderPipeline* main_mirrored =
                    mirrored ? &f.pipelines.scene_mirrored->render_pipeline() : nullptr;
                const gpu::RenderPipeline* prepassed_mirrored =
                    mirrored && prepassed && f.pipelines.node_prepassed_mirrored
                        ? &f.pipelines.node_prepassed_mirrored->render_pipeline()
                        : nullptr;
                // ALDER_SKIP "default_textures" keeps every node on the textured pipelines.
                MirroredPipelines untextured;
                // The untextured pipelines are variants of the prepassed one, so they are offered
                // only when that is in use. The mirrored variant likewise needs the mirrored
                // prepassed pipeline.
                if (prepassed && f.pipelines.node_prepassed_default_textures && !skip_list_contains("default_textures")) {
                    untextured.plain = &f.pipelines.node_prepassed_default_textures->render_pipeline();
                    if (prepassed_mirrored && f.pipelines.node_prepassed_default_textures_mirrored)
                        untextured.mirrored = &f.pipelines.node_prepassed_default_textures_mirrored->render_pipeline();
                }
                // Double-sided nodes take the prepassed pipeline that culls nothing.
                const gpu::RenderPipeline* two_sided = prepassed && f.pipelines.scene_prepassed
                                                           ? &f.pipelines.scene_prepassed->render_pipeline()
                                                           : nullptr;
                // The third argument is 1 when records exist, so nodes already drawn from the list
                // are left out; the later 0 selects the main node group.
                report.main_node_draws = scene_draw_nodes(
                    scene, pass, gpu_driven_records ? 1 : 0, f.imported_refraction, &main, f.layered_pipelines, 0,
                    prepassed, main_mirrored, prepassed_mirrored, f.layered_mirrored_pipelines, untextured, two_sided);
            }
        }
        pass.end();
        // Follows the end of the main pass because an encoder can have only one render pass open
        // at a time.
        overlay_pass_record(f, encoder, profiler, report);
    }
    profiler_end_scope(profiler, "main_hdr_pass");
}

}  // namespace

// When switched off, the report is empty and nothing is recorded, including the sky bakes and the
// callbacks for virtual geometry and planar reflections.
ScenePassReport hdr_scene(ScenePassFrame& f, gpu::CommandEncoder& encoder, Profiler& profiler) {
    if (skip_list_contains("hdr_scene")) return {};
    return hdr_scene_record(f, encoder, profiler);
}

// Runs the stages in their fixed order and fills the report as they go. The list from step 2 is
// passed on to the prepass, main and metadata steps, so they agree on which draws the GPU has
// taken over.
ScenePassReport hdr_scene_record(ScenePassFrame& f, gpu::CommandEncoder& encoder, Profiler& profiler) {
    ScenePassReport report;

    // 1. Sky bakes and the aerial-perspective volume, in encoders of their own.
    if (f.sky && f.sky->state.sky_enabled) {
        // The bake depends on the dirty flag, while the aerial-perspective update runs each frame
        // with the sky enabled because it takes the current view and projection.
        if (f.sky->state.sky_dirty) sky_bake(*f.sky, f.device, f.queue, f.transmittance, f.bind_procedural_lighting);
        aerial_perspective_update(*f.sky, f.device, f.queue, f.view, f.projection);
    }

    // 2. The GPU-driven record list; 6. depth prepass; 7. main HDR pass and 8. its overlay pass.
    const Frustum planes = scene_pass_frustum(f.culling_projection, f.view);
    const GpuDrivenList list = gpu_driven_list_build(f, encoder, planes, report);
    const bool prepass_nodes = depth_prepass_record(f, encoder, profiler, planes, list, report);
    // Placed between the prepass and the main pass because it is given the same depth target. It
    // follows the prepass switch, since that pass is what clears the depth.
    if (f.virtual_geometry_raster && !skip_list_contains("prepass"))
        f.virtual_geometry_raster(encoder, profiler, f.targets.depth, f.render_width, f.render_height);
    main_pass_record(f, encoder, profiler, list, prepass_nodes, report);
    // 12. The thin-film metadata for the reflections.
    report.iridescence_draws = iridescence_metadata_record(f, encoder, profiler, planes, list.records);
    // 10. Planar reflection probes.
    if (f.planar_reflections) {
        profiler_begin_scope(profiler, "planar_reflections");
        f.planar_reflections(encoder, profiler);
        profiler_end_scope(profiler, "planar_reflections");
    }
    // 13. The visibility debug view over the HDR colour.
    if (f.gpu_driven) visibility_debug_overlay_record(*f.gpu_driven, encoder, profiler, f.targets.hdr);
    return report;
}

}  // namespace alder
