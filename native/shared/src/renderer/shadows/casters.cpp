/*
 * Turns scene nodes, cached models and a second draw list into one flat array of shadow casters,
 * then answers selection questions about it. Both gather functions append to the same
 * ShadowCasterSet, where a caster refers to its buffers and cut-out group by position in parallel
 * lists. shadow_caster_lists runs after them: it compares identity keys with an earlier key set,
 * turns unseen casters dynamic, and builds the cascade lists and hashes. The other functions
 * mostly filter or order indices into that array, so its order must not change once lists exist.
 */
#include "engine/renderer/shadows/casters.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/renderer/scene/records.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "engine/renderer/shadows/cascades.hpp"

namespace alder {

namespace {

// One NaN or infinity would spread into the world box and the draw, so the gather functions drop
// the whole entry when this fails.
bool model_finite(const Mat4& m) {
    for (const float v : m)
        if (!std::isfinite(v)) return false;
    return true;
}

// Result vectors start at room for 4 when the first element qualifies.
template <typename T>
void push_grow(std::vector<T>& v, const T& x) {
    if (v.capacity() == 0) v.reserve(4);
    v.push_back(x);
}

WorldBox transformed_box(const Mat4& m, const float mn[3], const float mx[3]) {
    const Aabb a = aabb_transform(m, Aabb{{mn[0], mn[1], mn[2]}, {mx[0], mx[1], mx[2]}});
    return WorldBox{{a.min[0], a.min[1], a.min[2]}, {a.max[0], a.max[1], a.max[2]}};
}

bool node_caster_geometry(const SceneNode& n) {
    return node_has_geometry(n) && bool(n.vertex_buffer) && bool(n.index_buffer);
}

// The identity key covers the slot, the index count and the matrix; a node's geometry, material
// or re-insertion moves its shadow revision, which the cache key folds in.
uint64_t node_cache_key(uint64_t identity, uint64_t shadow_revision) {
    // Revision 0 leaves the identity key as it is. Otherwise the revision is cut into bytes by
    // shifts, lowest first, so the hash does not depend on the machine's byte order: 0x0102 is
    // hashed as 02, 01 and six zeros.
    if (shadow_revision == 0) return identity;
    uint8_t bytes[8];
    for (int b = 0; b < 8; ++b) bytes[b] = uint8_t(shadow_revision >> (8 * b));
    return fnv1a(identity, bytes, sizeof bytes);
}

}  // namespace

namespace {
// The clamp comes before the cast because converting a negative, too large or NaN float to
// uint32_t is undefined. fmax returns its other argument for NaN, so NaN ends up as 0, and the
// upper limit is the largest float below 2^32.
uint32_t joint_address_u32(float a) { return uint32_t(std::fmin(std::fmax(a, 0.0f), 4294967040.0f)); }
}  // namespace

float caster_joint_base(float joint_address) { return float(joint_address_u32(joint_address) % 1024u); }

const gpu::BindGroup& caster_joint_group(float joint_address, const gpu::BindGroup& default_group,
                                         std::span<const gpu::BindGroup> pages) {
    // Address 2053 is page 2 with base 5, so it takes pages[1]. Testing page >= 1 first keeps page
    // - 1 from wrapping around. The result is a reference to one of the caller's groups, not a
    // copy.
    const uint32_t page = joint_address_u32(joint_address) / 1024u;
    return page >= 1 && page - 1 < pages.size() ? pages[page - 1] : default_group;
}

void shadow_casters_gather_nodes(ShadowCasterSet& out, const Scene& scene, uint8_t imported_refraction, bool vsm,
                                 const Frustum& camera, const CasterKeySet& previous) {
    uint64_t running = 0;
    for (const SceneNode& n : scene.nodes) {
        if (!node_occupied(n)) continue;
        // Counted before the finite check, so a node whose matrix goes bad does not shift the
        // index, and with it the key, of the nodes after it.
        const uint64_t index = running++;
        const Mat4 model = node_model(n);
        if (!model_finite(model)) continue;
        const bool transmissive = imported_refraction && node_transmissive(n);
        const bool geometry = node_caster_geometry(n);
        // The leading 0 marks scene nodes; cached models use 1 and the second list 2, which keeps
        // the three sources apart. The matrix is part of the key, so a node that moves gets a new
        // identity.
        const uint64_t key = shadow_caster_cache_key(0, index, n.index_count, model);
        if (n.visible && (!n.hidden || n.shadow_when_hidden) && n.casts_shadow && n.alpha_mode != 2 && !transmissive &&
            geometry) {
            ShadowCaster c;
            c.model = model;
            // The slots are read before the push_back calls, so each is the position its buffer is
            // about to take.
            c.vertex_buffer = out.vertex_buffers.size();
            c.index_buffer = out.index_buffers.size();
            out.vertex_buffers.push_back(n.vertex_buffer);
            out.index_buffers.push_back(n.index_buffer);
            if (bool(n.shadow_cutout_bind_group)) {
                c.cutout_slot = int32_t(out.cutout_bind_groups.size());
                out.cutout_bind_groups.push_back(n.shadow_cutout_bind_group);
            }
            c.identity_key = key;
            c.cache_key = node_cache_key(key, n.shadow_revision);
            c.index_count = n.index_count;
            std::memcpy(c.bounds_min, n.world_bounds_min, sizeof c.bounds_min);
            std::memcpy(c.bounds_max, n.world_bounds_max, sizeof c.bounds_max);
            if (n.arena_placed) {
                c.arena_first_index = n.arena_allocation.first_index;
                c.arena_base_vertex = int32_t(n.arena_allocation.base_vertex);
            }
            c.gpu_eligible = n.arena_placed && c.cutout_slot < 0;
            out.casters.push_back(c);
        }
        // Being a receiver is decided separately from casting: a node that failed the test above
        // can still be collected here.
        if (!vsm || !n.visible || n.hidden || n.static_shadow != 1 || !geometry) continue;
        // A casting node missing from a non-empty previous set is one that shadow_caster_lists
        // will turn dynamic, so its box stays out of the receivers. A node with casts_shadow off
        // puts no key in such a set and therefore skips the test.
        if (n.casts_shadow && !previous.empty() && !previous.count(key)) continue;
        collect_visible_box(out.receivers, camera, transformed_box(model, n.local_bounds_min, n.local_bounds_max));
    }
}

namespace {

bool primitive_transmissive(const ModelPrimitive& p) {
    return p.transmission_enabled == 1 && finite_positive(p.transmission_factor);
}

// The draw's buffers: the mesh's own, else the shared arena's at the mesh's place in it.
void model_buffers(ShadowCasterSet& out, ShadowCaster& c, const ModelPrimitive& p, const ModelCasterSources& src) {
    c.vertex_buffer = out.vertex_buffers.size();
    c.index_buffer = out.index_buffers.size();
    // Both buffers must be present, since indices from one source do not fit vertices from the
    // other. With its own buffers the caster keeps first_index and base_vertex at 0; the arena_
    // fields are filled either way.
    const bool own = p.vertex_buffer && p.index_buffer && bool(*p.vertex_buffer) && bool(*p.index_buffer);
    out.vertex_buffers.push_back(own ? *p.vertex_buffer : src.arena_vertex);
    out.index_buffers.push_back(own ? *p.index_buffer : src.arena_index);
    if (!own) {
        c.first_index = p.arena_first_index;
        c.base_vertex = p.arena_base_vertex;
    }
    c.arena_first_index = p.arena_first_index;
    c.arena_base_vertex = p.arena_base_vertex;
    c.index_count = p.index_count;
}

void set_bounds(ShadowCaster& c, const WorldBox& b) {
    std::memcpy(c.bounds_min, b.min, sizeof c.bounds_min);
    std::memcpy(c.bounds_max, b.max, sizeof c.bounds_max);
}

}  // namespace

void shadow_casters_gather_models(ShadowCasterSet& out, const ModelCasterSources& src, uint8_t imported_refraction,
                                  uint64_t frame_counter, bool vsm, const Frustum& camera,
                                  const CasterKeySet& previous) {
    // Without primitives neither list can be resolved to geometry, so this also skips the second
    // list.
    if (!src.primitives || src.primitives->empty()) return;
    uint32_t wind_casters = 0;
    if (src.models) {
        for (const CachedModel& m : *src.models) {
            const ModelPrimitive* p = cached_model_primitive(*src.primitives, m);
            if (!p || !model_finite(m.transform)) continue;
            const uint64_t key = shadow_caster_cache_key(1, m.mesh_key, m.primitive_index, m.transform);
            const WorldBox mesh_box = transformed_box(m.transform, p->local_min, p->local_max);
            // Skinned models are left out because their mesh box does not follow the pose. For the
            // rest, bit 0 of explicit_bounds selects the model's own box over the transformed mesh
            // box.
            if (vsm && !m.skinned && (previous.empty() || previous.count(key)))
                collect_visible_box(out.receivers, camera,
                                    (m.explicit_bounds & 1)
                                        ? WorldBox{{m.bounds_min[0], m.bounds_min[1], m.bounds_min[2]},
                                                   {m.bounds_max[0], m.bounds_max[1], m.bounds_max[2]}}
                                        : mesh_box);
            // Placed after the receiver step, so a primitive that casts nothing can still receive.
            if (p->alpha_mode == 2 || (imported_refraction && primitive_transmissive(*p))) continue;
            ShadowCaster c;
            c.model = m.transform;
            model_buffers(out, c, *p, src);
            if (!m.skinned) {
                // Once the cap is reached, further models keep a wind amount of 0 and are handled
                // as static casters. Only amounts above 0 count towards the cap, so map entries
                // holding 0 use up nothing.
                if (src.foliage_wind && wind_casters < k_wind_casters_per_frame && src.wind_map &&
                    !src.wind_map->empty()) {
                    const auto it = src.wind_map->find(m.mesh_key);
                    if (it != src.wind_map->end() && std::isfinite(it->second)) c.wind_amount = it->second;
                    if (c.wind_amount > 0.0f) ++wind_casters;
                }
                set_bounds(c, mesh_box);
                c.identity_key = key;
                // A swaying caster changes shape every frame, so the frame counter replaces its
                // content key and nothing cached under an earlier frame can match.
                c.cache_key = c.wind_amount > 0.0f ? frame_counter : key;
                c.dynamic = c.wind_amount > 0.0f;
                c.gpu_eligible = c.wind_amount == 0.0f && !p->vertex_buffer;
            } else {
                // Without explicit bounds the default inverted box stays, so the model is never
                // culled. The identity key stays 0, which is harmless because shadow_caster_lists
                // skips dynamic casters before it reads that key.
                if (m.explicit_bounds & 1)
                    set_bounds(c, WorldBox{{m.bounds_min[0], m.bounds_min[1], m.bounds_min[2]},
                                           {m.bounds_max[0], m.bounds_max[1], m.bounds_max[2]}});
                c.cache_key = frame_counter;
                c.joint_address = m.joint_offset;
                c.skinned = 1;
                c.dynamic = 1;
            }
            out.casters.push_back(c);
        }
    }
    if (!src.second_list) return;
    for (const SecondModelDraw& e : *src.second_list) {
        if (e.exclusion != 0 || !model_finite(e.model)) continue;
        // cached_model_primitive looks up by CachedModel, so a temporary one carries the two key
        // fields.
        CachedModel probe;
        probe.mesh_key = e.mesh_key;
        probe.primitive_index = e.primitive_index;
        const ModelPrimitive* p = cached_model_primitive(*src.primitives, probe);
        if (!p) continue;
        const uint64_t key = shadow_caster_cache_key(2, e.mesh_key, e.primitive_index, e.model);
        const WorldBox box = transformed_box(e.model, p->local_min, p->local_max);
        if (vsm && (previous.empty() || previous.count(key))) collect_visible_box(out.receivers, camera, box);
        ShadowCaster c;
        c.model = e.model;
        model_buffers(out, c, *p, src);
        set_bounds(c, box);
        c.cache_key = c.identity_key = key;
        c.gpu_eligible = !p->vertex_buffer;
        out.casters.push_back(c);
    }
}

CascadeLists shadow_caster_lists(std::vector<ShadowCaster>& casters, const std::array<Mat4, 3>& cascades,
                                 const CasterKeySet& previous, CasterKeySet& current, uint64_t frame_counter) {
    // New casters.
    for (ShadowCaster& c : casters) {
        if (c.dynamic) continue;
        current.insert(c.identity_key);
        // An empty previous set means there is nothing to compare with, so no caster counts as
        // new. When each frame's current set is the next frame's previous one, a new caster is
        // dynamic for one frame, and one that keeps moving stays dynamic because its matrix
        // changes its key.
        if (!previous.empty() && !previous.count(c.identity_key)) {
            c.dynamic = 1;
            c.cache_key = frame_counter;
        }
    }
    CascadeLists out;
    for (uint32_t i = 0; i < 3; ++i) {
        const Frustum f = cascade_frustum(cascades, i);
        for (uint64_t k = 0; k < casters.size(); ++k)
            if (caster_visible(casters[k], f)) out.lists[i].push_back(k);
        // The hash folds the cache keys in list order, so adding, removing or changing a static
        // caster alters it. Dynamic casters are left out, otherwise any movement would make the
        // static part look changed. A cascade without statics keeps the plain offset value.
        uint64_t h = kFnvOffset;
        for (const uint64_t k : out.lists[i]) {
            if (casters[k].dynamic) continue;
            uint8_t bytes[8];
            for (int b = 0; b < 8; ++b) bytes[b] = uint8_t(casters[k].cache_key >> (8 * b));
            h = fnv1a(h, bytes, 8);
        }
        out.static_hashes[i] = h;
    }
    return out;
}

bool caster_visible(const ShadowCaster& c, const Frustum& f) {
    return !caster_has_bounds(c) || !frustum_culls_aabb(f, c.bounds_min, c.bounds_max);
}

// Non-finite boxes are dropped first because comparisons with NaN are false and would let them
// through the later tests. An inverted x range means the box has no bounds.
void collect_visible_box(std::vector<WorldBox>& out, const Frustum& f, const WorldBox& box) {
    for (int a = 0; a < 3; ++a)
        if (!std::isfinite(box.min[a]) || !std::isfinite(box.max[a])) return;
    if (box.min[0] > box.max[0]) return;
    if (!frustum_culls_aabb(f, box.min, box.max)) push_grow(out, box);
}

std::vector<uint64_t> dynamic_casters(std::span<const uint64_t> indices, std::span<const ShadowCaster> casters) {
    std::vector<uint64_t> out;
    for (const uint64_t i : indices)
        if (casters[i].dynamic) push_grow(out, i);
    return out;
}

std::vector<uint64_t> first_static_casters(std::span<const uint64_t> indices, std::span<const ShadowCaster> casters,
                                           size_t n) {
    std::vector<uint64_t> out;
    for (const uint64_t i : indices) {
        // The limit counts statics taken, not indices read, so skipped dynamic casters do not use
        // it up.
        if (out.size() >= n) break;
        if (!casters[i].dynamic) push_grow(out, i);
    }
    return out;
}

std::vector<uint64_t> visible_dynamic_casters(std::span<const uint64_t> indices, std::span<const ShadowCaster> casters,
                                              const Frustum& f) {
    std::vector<uint64_t> out;
    for (const uint64_t i : indices)
        if (casters[i].dynamic && caster_visible(casters[i], f)) push_grow(out, i);
    return out;
}

void append_visible_static_casters(std::vector<uint64_t>& out, std::span<const uint64_t> indices,
                                   std::span<const ShadowCaster> casters, const Frustum& f, size_t n) {
    // Counts only what this call appends: with 3 entries already in out and n = 2, the result can
    // hold 5.
    size_t taken = 0;
    for (const uint64_t i : indices) {
        if (taken >= n) break;
        if (casters[i].dynamic || !caster_visible(casters[i], f)) continue;
        push_grow(out, i);
        ++taken;
    }
}

// `run` is a slice that starts at position `first` of a longer list, and results are positions in
// that list: with first = 10, a visible run[2] yields 12.
std::vector<uint64_t> visible_caster_positions(std::span<const ShadowCaster> run, uint64_t first, const Frustum& f) {
    std::vector<uint64_t> out;
    for (uint64_t k = 0; k < run.size(); ++k)
        if (caster_visible(run[k], f)) push_grow(out, first + k);
    return out;
}

// A dynamic caster without bounds contributes its inverted box, so callers have to expect min.x >
// max.x.
std::vector<WorldBox> dynamic_caster_boxes(std::span<const ShadowCaster> run) {
    std::vector<WorldBox> out;
    for (const ShadowCaster& c : run)
        if (c.dynamic)
            push_grow(out, WorldBox{{c.bounds_min[0], c.bounds_min[1], c.bounds_min[2]},
                                    {c.bounds_max[0], c.bounds_max[1], c.bounds_max[2]}});
    return out;
}

uint32_t caster_draw_class(const ShadowCaster& c) {
    if (c.skinned) return 0;
    return c.wind_amount > 0.0f ? 2 : 1;
}

void caster_draw_order(std::vector<uint64_t>& indices, std::span<const ShadowCaster> casters) {
    // Stability keeps the gathered order within a class, so the sort only groups draws that share
    // a class.
    std::stable_sort(indices.begin(), indices.end(), [&](uint64_t a, uint64_t b) {
        return caster_draw_class(casters[a]) < caster_draw_class(casters[b]);
    });
}

std::vector<ShadowLocalLight> visible_shadow_local_lights(std::span<const ShadowLocalLight> lights, const Frustum& f) {
    std::vector<ShadowLocalLight> out;
    for (const ShadowLocalLight& l : lights) {
        if (l.kind == 2) continue;
        float mn[3], mx[3];
        // The sphere is tested as its enclosing cube, which may keep a light just outside the view
        // but does not lose one whose sphere reaches into it.
        for (int a = 0; a < 3; ++a) {
            mn[a] = l.position[a] - l.range;
            mx[a] = l.position[a] + l.range;
        }
        if (!frustum_culls_aabb(f, mn, mx)) push_grow(out, l);
    }
    return out;
}

void local_light_shadow_order(std::vector<ShadowLocalLight>& lights, const std::array<float, 3>& eye) {
    // Distance to the sphere's surface, negative when the eye is inside. A light 10 away with
    // range 4 scores 6 and goes before one 8 away with range 1, which scores 7.
    auto surface = [&](const ShadowLocalLight& l) {
        const float dx = l.position[0] - eye[0], dy = l.position[1] - eye[1], dz = l.position[2] - eye[2];
        return std::sqrt(dx * dx + dy * dy + dz * dz) - l.range;
    };
    std::stable_sort(lights.begin(), lights.end(), [&](const ShadowLocalLight& a, const ShadowLocalLight& b) {
        // Integer keys give NaN a fixed place too. Comparing the raw floats would break the strict
        // ordering that stable_sort requires.
        const int32_t sa = float_total_order_key(surface(a)), sb = float_total_order_key(surface(b));
        if (sa != sb) return sa < sb;
        const int32_t wa = float_total_order_key(a.intensity * a.range * a.range);
        const int32_t wb = float_total_order_key(b.intensity * b.range * b.range);
        if (wa != wb) return wa > wb;
        return a.light_index < b.light_index;
    });
}

}  // namespace alder
