/*
 * Keeps cube shadow maps for up to four local lights and spreads the cost of drawing them over
 * frames. local_light_shadows_offer reads the lights, then local_light_shadows_update ranks them,
 * assigns slots, renders faces and uploads the shader block; local_light_shadows_idle stands in
 * for the update when no shadows are drawn. A face has two layers at the same index: a static
 * cache holding only resting casters, and the sampled map, made by copying the cache and drawing
 * the moving casters over it. The frame number ties it together, since a slot counts as selected
 * only while its last_frame equals it.
 */
#include "engine/renderer/shadows/local_light_shadows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include "base/stop.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/core/uniform_bytes.hpp"
#include "engine/renderer/scene/records.hpp"

namespace alder {

namespace {

// Both tables share the face order +X, -X, +Y, -Y, +Z, -Z, which also decides the texture layer,
// so they must change together. The two Y faces take their up vector along Z because an up vector
// parallel to the view direction gives no valid view.
constexpr Vec3 kFaceForward[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
constexpr Vec3 kFaceUp[6] = {{0, -1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {0, -1, 0}, {0, -1, 0}};

// Right-handed projection with depth from 0 to 1: a point at view z = -near_d gets depth 0 and one
// at -far_d gets 1. The two distances must differ, or the divisions are by zero. A scale of 1
// spans 90 degrees, exactly one cube face.
Mat4 perspective_01(float scale, float near_d, float far_d) {
    Mat4 m{};
    m[0] = scale;
    m[5] = scale;
    m[10] = far_d / (near_d - far_d);
    m[11] = -1.0f;
    m[14] = near_d * far_d / (near_d - far_d);
    return m;
}

// NaN and infinity fail here, so later steps can rely on finite positions and a positive range.
// The index limit matches the 256 entries of the light table that local_light_shadow_params_upload
// fills.
bool usable_light(const LocalShadowLight& l) {
    return std::isfinite(l.position[0]) && std::isfinite(l.position[1]) && std::isfinite(l.position[2]) &&
           std::isfinite(l.range) && l.range > 0.0f && l.light_index < 256;
}

// Tolerates jitter below 0.01 on each axis, while the range must be equal. The slot keeps the
// position its faces were built for, so slow drift adds up against that position and in the end
// fails the match.
bool slot_matches(const LocalShadowSlot& s, const float position[3], float range) {
    return s.occupied && s.range == range && std::fabs(s.position[0] - position[0]) < 0.01f &&
           std::fabs(s.position[1] - position[1]) < 0.01f && std::fabs(s.position[2] - position[2]) < 0.01f;
}

bool box_culled(const Frustum& f, const WorldBox& b) { return frustum_culls_aabb(f, b.min, b.max); }

WorldBox caster_box(const ShadowCaster& c) {
    return WorldBox{{c.bounds_min[0], c.bounds_min[1], c.bounds_min[2]},
                    {c.bounds_max[0], c.bounds_max[1], c.bounds_max[2]}};
}

std::string vec3_text(const float v[3]) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "[%g, %g, %g]", v[0], v[1], v[2]);
    return buf;
}

// The working values of one update.
struct FaceDrawContext {
    LocalLightShadows& state;
    const LocalShadowCasterList& list;
    gpu::CommandEncoder& encoder;
    Profiler& profiler;
    // Also the next free position in the uniform buffer. It grows across all passes of the update
    // because queue writes land before the encoded passes run, so reusing a position would
    // overwrite data an earlier pass still needs.
    uint64_t used_draws = 0;
    uint64_t added_statics = 0;
    // Shared by all slots and faces of one update, so first builds of several lights are spread
    // over frames.
    uint32_t rebuilds_left = k_local_shadow_rebuilds;
    std::vector<uint8_t> staging{};
};

// One render pass of `draws` into `target`; false (nothing recorded) when the update's draw
// budget cannot hold them.
bool face_draw(FaceDrawContext& ctx, const gpu::TextureView& target, bool clear, const Mat4& face_vp,
               std::span<const uint64_t> draws) {
    const uint64_t n = draws.size();
    // Checked before anything is written or recorded, so after a false result the caller's cache
    // state still describes the texture.
    if (ctx.used_draws + n > k_local_shadow_draws) return false;
    const ShadowCasterSet& set = *ctx.list.set;
    LocalLightShadowResources& res = *ctx.state.resources;
    // Zero-filled because a slot may be larger than ShadowUniforms. The vector lives in the
    // context so its memory is reused between passes.
    ctx.staging.assign(n * k_shadow_uniform_slot, 0);
    for (uint64_t i = 0; i < n; ++i) {
        const ShadowCaster& c = set.casters.at(draws[i]);
        ShadowUniforms u{};
        std::memcpy(u.light_vp, face_vp.data(), 64);
        std::memcpy(u.model, c.model.data(), 64);
        u.misc[0] = caster_joint_base(c.joint_address);
        u.misc[2] = std::isfinite(c.wind_amount) ? c.wind_amount : 0.0f;
        std::memcpy(u.wind, ctx.list.wind.data(), 16);
        std::memcpy(ctx.staging.data() + i * k_shadow_uniform_slot, &u, sizeof u);
    }
    if (n)
        ctx.list.queue.write_buffer(res.draw_uniforms, ctx.used_draws * k_shadow_uniform_slot, ctx.staging.data(),
                                    ctx.staging.size());
    // The pass is opened even with no draws, so a cleared face without casters ends up at depth
    // 1.0 everywhere.
    gpu::RenderPassEncoder pass = ctx.encoder.begin_render_pass(
        {.label = "local_light_shadow_face",
         .depth_stencil_attachment =
             gpu::RenderPassDepthStencilAttachment{.view = target,
                                                   .depth_load_op = clear ? gpu::LoadOp::Clear : gpu::LoadOp::Load,
                                                   .depth_clear_value = 1.0f},
         .timestamp_writes = profiler_pass_timestamps(ctx.profiler, "local_light_shadows")});
    ShadowResources& s = *ctx.list.shadows;
    // The position in this array is the `kind` computed below: 0 plain, 1 cut-out, 2 skinned.
    // Skinned is tested first, so it wins over a cut-out slot.
    LazyPipeline* pipelines[3] = {s.pipeline.get(), s.pipeline_cutout.get(), s.pipeline_skinned.get()};
    int current = -1;
    for (uint64_t i = 0; i < n; ++i) {
        const ShadowCaster& c = set.casters.at(draws[i]);
        const int kind = c.skinned ? 2 : (c.cutout_slot >= 0 ? 1 : 0);
        if (kind != current) {
            pass.set_pipeline(pipelines[kind]->render_pipeline());
            current = kind;
        }
        // Dynamic offset of this draw's uniforms; it must match where the write above put them,
        // hence the same used_draws + i.
        const uint32_t offset = uint32_t((ctx.used_draws + i) * k_shadow_uniform_slot);
        pass.set_bind_group(0, res.draw_bind_group, std::span<const uint32_t>(&offset, 1));
        if (kind == 1) pass.set_bind_group(1, set.cutout_bind_groups.at(size_t(c.cutout_slot)));
        if (kind == 2)
            pass.set_bind_group(1, caster_joint_group(c.joint_address, ctx.list.joint_bg, ctx.list.joint_page_bgs));
        pass.set_vertex_buffer(0, set.vertex_buffers.at(c.vertex_buffer));
        pass.set_index_buffer(set.index_buffers.at(c.index_buffer), gpu::IndexFormat::Uint32);
        pass.draw_indexed(c.index_count, 1, c.first_index, c.base_vertex, 0);
    }
    pass.end();
    // Advanced only after the loop, because the write offset and the dynamic offsets above both
    // start from the old value.
    ctx.used_draws += n;
    ctx.state.stats.draws = uint32_t(std::min<uint64_t>(uint64_t(ctx.state.stats.draws) + n, 0xFFFFFFFFu));
    return true;
}

// Brings the six faces of one selected slot up to date. For each face it first updates the static
// cache, then decides whether the sampled map needs a new copy with the movers on top. Budgets are
// shared through ctx, so slots handled earlier get first claim on them.
void slot_faces_render(FaceDrawContext& ctx, uint32_t k) {
    LocalLightShadows& st = ctx.state;
    LocalShadowSlot& slot = st.slots[k];
    LocalLightShadowResources& res = *st.resources;
    const ShadowCasterSet& set = *ctx.list.set;
    const Vec3 p{slot.position[0], slot.position[1], slot.position[2]};
    // 1-2. The casters the light reaches, and their diagnostics.
    const std::vector<uint64_t> collected = local_light_casters_collect(set.casters, p, slot.range);
    if (st.log_detailed && st.frame % 240 == 0) {
        for (const uint64_t i : collected) {
            const ShadowCaster& c = set.casters[i];
            float d2 = 0.0f;
            for (int a = 0; a < 3; ++a) {
                const float d = std::fmax(std::fmax(c.bounds_min[a] - p[a], p[a] - c.bounds_max[a]), 0.0f);
                d2 += d * d;
            }
            const float dist = std::sqrt(d2);
            // Limits the log to dynamic casters and those closer than 1 m.
            if (!(dist < 1.0f) && !c.dynamic) continue;
            std::fprintf(
                stderr,
                "alder: local light at %s: caster %.2f m away, min %s max %s, %u indices, moving %s, skinned %s\n",
                vec3_text(slot.position).c_str(), double(dist), vec3_text(c.bounds_min).c_str(),
                vec3_text(c.bounds_max).c_str(), c.index_count, c.dynamic ? "true" : "false",
                c.skinned ? "true" : "false");
        }
    }
    // 3. Each face.
    for (uint32_t f = 0; f < 6; ++f) {
        // Six layers per slot: slot 2, face 3 is layer 15.
        const uint32_t layer = 6 * k + f;
        std::vector<uint64_t> statics, added, movers;
        std::unordered_set<uint64_t> cur;
        for (const uint64_t i : collected) {
            const ShadowCaster& c = set.casters[i];
            // A caster can land in several faces, and one without bounds lands in all six.
            if (caster_has_bounds(c) && frustum_culls_aabb(slot.face_frusta[f], c.bounds_min, c.bounds_max)) continue;
            if (c.dynamic) {
                movers.push_back(i);
                continue;
            }
            statics.push_back(i);
            cur.insert(c.identity_key);
            if (!slot.face_static[f].count(c.identity_key)) added.push_back(i);
        }
        std::unordered_map<uint64_t, WorldBox>& cached = slot.face_static[f];
        bool visible_removal = false;
        // Cheap test for whether a cached key is gone. With 5 cached, 1 of them gone and 2 added,
        // cur has 6 keys and 2 + 5 = 7 exceeds it. If nothing is gone the sums are equal and the
        // search is skipped.
        if (added.size() + cached.size() > cur.size()) {
            // Only a vanished caster whose stored box the camera can see asks for a rebuild.
            // Others, and those stored without bounds, remain in the cached depth until the face
            // is rebuilt for another reason.
            for (const auto& [key, box] : cached)
                if (!cur.count(key) && !(box.min[0] > box.max[0]) && !box_culled(ctx.list.camera, box))
                    visible_removal = true;
        }
        bool fresh = false;
        // Depth can be drawn on top of but not taken out, so new statics are added to a valid
        // cache while a removal needs a cleared rebuild. Until removal_rebuild_frame is reached, a
        // face with a removal keeps taking additions instead.
        if (slot.cache_valid[f] && (!visible_removal || st.frame < st.removal_rebuild_frame)) {
            if (!added.empty() && ctx.added_statics < k_local_shadow_added_statics &&
                face_draw(ctx, res.static_face_views.at(layer), false, slot.face_view_proj[f], added)) {
                // Recorded only after the draw succeeded. If a budget refused it, these keys stay
                // missing from the cache and are found again as added in the next update.
                for (const uint64_t i : added) cached[set.casters[i].identity_key] = caster_box(set.casters[i]);
                ctx.added_statics += added.size();
                st.stats.added_to = saturating_inc(st.stats.added_to);
                fresh = true;
            }
        } else if (ctx.rebuilds_left > 0 &&
                   face_draw(ctx, res.static_face_views.at(layer), true, slot.face_view_proj[f], statics)) {
            // Only rebuilds of an already valid face start the wait, so first builds are not
            // delayed by it. The frame number is shared by all slots: a removal rebuild at frame
            // 100 holds back every other one until frame 130.
            if (slot.cache_valid[f]) st.removal_rebuild_frame = st.frame + 30;
            slot.cache_valid[f] = true;
            // The clear wiped the old casters from the texture, so their records must go as well.
            cached.clear();
            for (const uint64_t i : statics) cached[set.casters[i].identity_key] = caster_box(set.casters[i]);
            ctx.rebuilds_left -= 1;
            st.stats.faces_built = saturating_inc(st.stats.faces_built);
            fresh = true;
        }
        // A face whose cache was never drawn has nothing valid to copy.
        if (!slot.cache_valid[f]) continue;
        // The cache above is maintained for unseen lights too, but the sampled map is not. Marking
        // it dirty forces a copy once the light is visible again.
        if (!slot.visible) {
            slot.dirty[f] = true;
            continue;
        }
        bool refresh = fresh;
        if (!refresh) {
            // Without movers a copy is needed only if the map still shows movers from before or
            // was marked stale.
            if (movers.empty()) {
                refresh = slot.dirty[f];
            } else if ((st.frame + f) % 2 == 0) {
                refresh = true;
            } else {
                for (const uint64_t i : movers) refresh = refresh || set.casters[i].skinned;
            }
        }
        // The room for the movers is checked before the copy, because the copy erases the movers
        // drawn earlier and their shadows would vanish if the new draw were then refused.
        if (!refresh || ctx.used_draws + movers.size() > k_local_shadow_draws) continue;
        ctx.encoder.copy_texture_to_texture({.texture = res.static_cache, .origin = {0, 0, layer}},
                                            {.texture = res.maps, .origin = {0, 0, layer}},
                                            {res.resolution, res.resolution, 1});
        // With movers in the map, a clean copy is owed once they have left the face.
        slot.dirty[f] = !movers.empty();
        if (!movers.empty() && face_draw(ctx, res.face_views.at(layer), false, slot.face_view_proj[f], movers))
            st.stats.movers_redrawn = saturating_inc(st.stats.movers_redrawn);
    }
    // 4. Fade-in once every face is built.
    if (std::all_of(slot.cache_valid.begin(), slot.cache_valid.end(), [](bool v) { return v; }))
        slot.strength = std::min(slot.strength + 0.083333336f, 1.0f);
}

using uniform_bytes::put_f32;
using uniform_bytes::put_u32;

// Both blocks must have the full parameter size. The count and light table are compared as bytes,
// the rest as floats: 0.0 and -0.0 count as equal, while a NaN makes the blocks differ and so
// causes an upload.
bool block_equal(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    constexpr size_t head = 16 + 4096;
    if (std::memcmp(a.data(), b.data(), head) != 0) return false;
    for (size_t at = head; at < k_local_shadow_params_size; at += 4) {
        float x, y;
        std::memcpy(&x, a.data() + at, 4);
        std::memcpy(&y, b.data() + at, 4);
        if (!(x == y)) return false;
    }
    return true;
}

}  // namespace

void local_light_faces_collect(std::span<const LocalShadowLight> lights, const Frustum& camera, const Vec3& eye,
                               const std::array<LocalShadowSlot, 4>& slots, std::vector<LocalShadowCandidate>& out) {
    for (const LocalShadowLight& l : lights) {
        float mn[3], mx[3];
        for (int a = 0; a < 3; ++a) {
            mn[a] = l.position[a] - l.range;
            mx[a] = l.position[a] + l.range;
        }
        const bool culled = frustum_culls_aabb(camera, mn, mx);
        const float dx = l.position[0] - eye[0], dy = l.position[1] - eye[1], dz = l.position[2] - eye[2];
        LocalShadowCandidate c;
        // Lower is better. A light 12 away with range 3 scores 9; holding a slot brings it to 5,
        // ahead of a newcomer at 6. The bonus stops lights of similar distance from trading slots
        // back and forth, each trade costing a full rebuild.
        c.priority = std::sqrt(dx * dx + dy * dy + dz * dz) - l.range;
        // Lights out of view are pushed back by 10 but stay candidates, so a close one can keep
        // its cache while the camera looks away.
        if (culled) c.priority += 10.0f;
        for (const LocalShadowSlot& s : slots) {
            if (!slot_matches(s, l.position, l.range)) continue;
            c.priority -= 4.0f;
            break;
        }
        std::memcpy(c.position, l.position, sizeof c.position);
        c.radius = l.range;
        // The narrowing loses nothing because usable_light has already limited the index to below
        // 256.
        c.light_index = uint16_t(l.light_index);
        c.visible = culled ? 0 : 1;
        out.push_back(c);
    }
}

bool local_shadow_candidate_before(const LocalShadowCandidate& a, const LocalShadowCandidate& b) {
    // Total-order keys keep the comparison strict for every float value, and the light index
    // settles ties, so equal lights do not swap from frame to frame.
    const int32_t ka = float_total_order_key(a.priority), kb = float_total_order_key(b.priority);
    if (ka != kb) return ka < kb;
    return a.light_index < b.light_index;
}

void local_shadow_candidates_sort(std::vector<LocalShadowCandidate>& candidates) {
    std::stable_sort(candidates.begin(), candidates.end(), local_shadow_candidate_before);
}

Mat4 local_light_face_view_proj(const Vec3& position, uint32_t face, const Mat4& projection) {
    // The constant tables below have six entries and no bounds check of their own.
    if (face > 5) stop("index out of bounds: the len is 6 but the index is " + std::to_string(face));
    const Vec3& d = kFaceForward[face];
    const Vec3 target{position[0] + d[0], position[1] + d[1], position[2] + d[2]};
    return mat4_mul(projection, look_at_rh(position, target, kFaceUp[face]));
}

std::array<Mat4, 6> local_light_shadow_matrices(const Vec3& position, float range, uint32_t resolution) {
    // The near distance is 0.1 or half the range, so a light with range 0.1 gets 0.05. The added
    // 0.001 keeps far above near for tiny ranges.
    const float near_d = std::min(0.5f * range, 0.1f);
    const float far_d = std::max(range, near_d + 0.001f);
    const float s = float(resolution);
    // Makes each face slightly wider than 90 degrees so that sampling near an edge still finds
    // depth on the same face. At resolution 512 the half-width is 1 + 5/512, about 1.0098, an
    // extra border of roughly 2.5 texels per side.
    const Mat4 proj = perspective_01(1.0f / (1.0f + 5.0f / s), near_d, far_d);
    std::array<Mat4, 6> out{};
    for (uint32_t f = 0; f < 6; ++f) out[f] = local_light_face_view_proj(position, f, proj);
    return out;
}

std::array<Mat4, 6> local_vsm_face_matrices(const VsmLocalFaceLight& l) {
    const float r = l.range;
    // The near distance follows the range within 0.02 to 0.25: range 50 gives 0.1, range 10 gives
    // 0.02, range 200 gives 0.25. The next lines also hold it to half the range, so a range of
    // 0.02 gives 0.01.
    const float b = std::min(std::fmax(0.002f * r, 0.02f), 0.25f);
    const float half = 0.5f * r;
    // half != half is true only for NaN; the near distance then falls back to b, and the
    // comparison for far_d, false for NaN, picks far_cand. The projection thus stays finite.
    const float near_d = half != half ? b : std::min(b, half);
    const float far_cand = near_d + 1.1920929e-07f;
    const float far_d = r > far_cand ? r : far_cand;
    const float scale = l.kind != 0 ? l.spot_projection_scale : 1.0f;
    const Mat4 proj = perspective_01(scale, near_d, far_d);
    std::array<Mat4, 6> out{};
    // A spot light needs one view, so only out[0] is meaningful and the other five are identity.
    if (l.kind == 1) {
        for (Mat4& m : out) m = mat4_identity();
        const Vec3& d = l.direction;
        // Switches the up vector when the direction is almost vertical, since it would otherwise
        // be nearly parallel to it.
        const Vec3 up = std::fabs(d[1]) < 0.999f ? Vec3{0, 1, 0} : Vec3{0, 0, 1};
        const Vec3 target{l.position[0] + d[0], l.position[1] + d[1], l.position[2] + d[2]};
        out[0] = mat4_mul(proj, look_at_rh(l.position, target, up));
        return out;
    }
    for (uint32_t f = 0; f < 6; ++f) out[f] = local_light_face_view_proj(l.position, f, proj);
    return out;
}

std::vector<uint64_t> local_light_casters_collect(std::span<const ShadowCaster> casters, const Vec3& p, float range) {
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < casters.size(); ++i) {
        const ShadowCaster& c = casters[i];
        // Nothing is known about its extent, so it is assumed to be in reach.
        if (!caster_has_bounds(c)) {
            out.push_back(i);
            continue;
        }
        float d2 = 0.0f;
        for (int a = 0; a < 3; ++a) {
            // Distance to the box on one axis, 0 when the point lies within it. For a box from 2
            // to 4 and a point at 0 this is 2.
            const float d = std::fmax(std::fmax(c.bounds_min[a] - p[a], p[a] - c.bounds_max[a]), 0.0f);
            d2 += d * d;
        }
        // Moving casters are redrawn again and again, so they get a shorter reach. At range 3 a
        // resting caster 2.5 away is kept, but a dynamic one is dropped because its reach is 2.25.
        const float reach = c.dynamic ? 0.75f * range : range;
        if (d2 <= reach * reach) out.push_back(i);
    }
    return out;
}

void local_light_shadow_maps_create(const gpu::Device& d, LocalLightShadowResources& r, uint32_t resolution,
                                    uint64_t capacity) {
    resolution = std::max<uint32_t>(1, resolution);
    capacity = std::max<uint64_t>(1, capacity);
    // One layer per cube face, so capacity 4 gives 24 layers.
    const uint32_t layers = uint32_t(capacity * 6);
    using gpu::TextureUsage;
    r.maps = d.create_texture(
        {.label = "local_light_shadow_maps",
         .size = {resolution, resolution, layers},
         .format = gpu::TextureFormat::Depth32Float,
         .usage = TextureUsage::CopyDst | TextureUsage::TextureBinding | TextureUsage::RenderAttachment});
    // Must keep the size and format of the sampled maps, because layers are copied across one to
    // one. It is never sampled, hence no TextureBinding.
    r.static_cache = d.create_texture({.label = "local_light_shadow_static_cache",
                                       .size = {resolution, resolution, layers},
                                       .format = gpu::TextureFormat::Depth32Float,
                                       .usage = TextureUsage::CopySrc | TextureUsage::RenderAttachment});
    // A render pass draws into one layer, so each gets its own single-layer view; shaders read the
    // whole array through maps_view.
    auto face_views = [&](const gpu::Texture& t) {
        std::vector<gpu::TextureView> views;
        for (uint32_t i = 0; i < layers; ++i)
            views.push_back(t.create_view({.label = "local_light_shadow_face",
                                           .dimension = gpu::TextureViewDimension::D2,
                                           .base_array_layer = i,
                                           .array_layer_count = 1}));
        return views;
    };
    r.face_views = face_views(r.maps);
    r.static_face_views = face_views(r.static_cache);
    r.maps_view =
        r.maps.create_view({.label = "local_light_shadow_maps", .dimension = gpu::TextureViewDimension::D2Array});
    r.resolution = resolution;
    r.capacity = capacity;
}

void local_light_shadows_enable(const gpu::Device& device, LocalLightShadows& st, uint32_t resolution) {
    if (!st.resources) return;
    local_light_shadow_maps_create(device, *st.resources, resolution, 4);
    // Set after the maps exist: a non-zero budget is what makes the update choose lights and the
    // upload write slot records.
    st.budget = 4;
}

void local_light_shadows_offer(LocalLightShadows& st, const LightingBlock& lighting) {
    namespace lo = lighting_offset;
    st.lights.clear();
    const float count = lighting.f32(lo::point_light_count);
    // A NaN count fails the comparison and gives 0, and the cap at 256 comes before the cast, so a
    // huge count cannot overflow it.
    const uint32_t n = count >= 1.0f ? uint32_t(std::min(count, 256.0f)) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        // Lights are 32 bytes apart, with position in the first 12 bytes and range right after.
        // The index i is kept because the shader table is addressed by it.
        const size_t at = lo::point_lights + 32 * size_t(i);
        st.lights.push_back({{lighting.f32(at), lighting.f32(at + 4), lighting.f32(at + 8)}, lighting.f32(at + 12), i});
    }
}

void local_light_shadows_update(LocalLightShadows& st, gpu::CommandEncoder& encoder, Profiler& profiler,
                                const LocalShadowCasterList& list) {
    // 1-2.
    if (!st.resources) return;
    // Advanced before any slot is touched: slots selected in the previous update now read as
    // last_frame + 1 == frame.
    st.frame += 1;
    st.stats = {};
    st.stats.requested = uint32_t(std::min<size_t>(st.lights.size(), 0xFFFFFFFFu));
    // 3-5. Candidates: lights without a finite position and a positive finite range, or with an
    // index beyond the view's point lights, cast nothing.
    const uint32_t budget = uint32_t(std::min<uint64_t>({st.budget, st.resources->capacity, 4}));
    if (budget > 0) {
        std::vector<LocalShadowLight> usable;
        usable.reserve(st.lights.size());
        for (const LocalShadowLight& l : st.lights)
            if (usable_light(l)) usable.push_back(l);
        std::vector<LocalShadowCandidate> candidates;
        candidates.reserve(usable.size());
        local_light_faces_collect(usable, list.camera, list.camera_position, st.slots, candidates);
        if (candidates.size() >= 2) local_shadow_candidates_sort(candidates);
        if (candidates.size() > budget) candidates.resize(budget);
        if (!candidates.empty()) {
            profiler_begin_scope(profiler, "local_light_shadows");
            // 6. Lights that keep their slot.
            std::vector<const LocalShadowCandidate*> newcomers;
            for (const LocalShadowCandidate& c : candidates) {
                LocalShadowSlot* match = nullptr;
                for (LocalShadowSlot& s : st.slots)
                    if (slot_matches(s, c.position, c.radius)) {
                        match = &s;
                        break;
                    }
                if (!match) {
                    newcomers.push_back(&c);
                    continue;
                }
                // The slot missed at least one update, so its sampled maps may show old movers.
                // The static caches are kept and only the copies are renewed.
                if (match->last_frame + 1 != st.frame) match->dirty.fill(true);
                match->last_frame = st.frame;
                match->visible = c.visible != 0;
                match->light_index = c.light_index;
            }
            // 7. Newcomers take an empty slot or the least recently selected one.
            for (const LocalShadowCandidate* c : newcomers) {
                LocalShadowSlot* target = nullptr;
                for (uint32_t k = 0; k < budget && !target; ++k)
                    if (!st.slots[k].occupied) target = &st.slots[k];
                for (uint32_t k = 0; k < budget && !target; ++k) {
                    LocalShadowSlot& s = st.slots[k];
                    if (s.last_frame == st.frame) continue;
                    if (!target || s.last_frame < target->last_frame) target = &s;
                }
                if (!target) continue;
                // Built from defaults and assigned as a whole, so no cached keys, flags or
                // strength of the previous light carry over.
                LocalShadowSlot fresh;
                fresh.occupied = true;
                fresh.last_frame = st.frame;
                std::memcpy(fresh.position, c->position, sizeof fresh.position);
                fresh.range = c->radius;
                fresh.light_index = c->light_index;
                fresh.visible = c->visible != 0;
                // Computed once per assignment; a light that moves far enough to need new matrices
                // no longer matches its slot and returns as a newcomer.
                const std::array<Mat4, 6> m = local_light_shadow_matrices(
                    {c->position[0], c->position[1], c->position[2]}, c->radius, st.resources->resolution);
                for (int f = 0; f < 6; ++f) {
                    fresh.face_view_proj[f] = m[f];
                    fresh.face_frusta[f] = frustum_from_view_proj(m[f]);
                }
                *target = std::move(fresh);
            }
            // 8. Faces of the selected slots.
            FaceDrawContext ctx{.state = st, .list = list, .encoder = encoder, .profiler = profiler, .staging = {}};
            for (uint32_t k = 0; k < 4; ++k)
                if (st.slots[k].occupied && st.slots[k].last_frame == st.frame) slot_faces_render(ctx, k);
            profiler_end_scope(profiler, "local_light_shadows");
        }
    }
    // 9-10.
    local_light_shadow_params_upload(st, list.queue, st.resources->resolution);
    if (!st.log) return;
    const uint32_t add[4] = {st.stats.faces_built, st.stats.added_to, st.stats.movers_redrawn, st.stats.draws};
    for (int i = 0; i < 4; ++i)
        st.window_totals[i] = uint32_t(std::min<uint64_t>(uint64_t(st.window_totals[i]) + add[i], 0xFFFFFFFFu));
    if (st.frame % 120 != 0) return;
    std::fprintf(
        stderr,
        "alder: local light shadows, 120 frames: %u requested, %u shadowed now; %u faces built, %u added to, %u "
        "with movers redrawn, %u draws\n",
        st.stats.requested, st.stats.shadowed_now, st.window_totals[0], st.window_totals[1], st.window_totals[2],
        st.window_totals[3]);
    st.window_totals = {};
}

void local_light_shadows_idle(LocalLightShadows& st, gpu::Queue queue) {
    if (!st.resources) return;
    // Moving the frame on deselects every slot, so the upload finds none to write and the
    // resolution of 1 has no effect. On the next update a returning light sees the gap and marks
    // its faces dirty.
    st.frame += 1;
    st.stats = {};
    local_light_shadow_params_upload(st, queue, 1);
}

void local_light_shadow_params_upload(LocalLightShadows& st, gpu::Queue queue, uint32_t resolution) {
    // While disabled, a last block with count 0 already says there are no shadows, so nothing has
    // to be built or compared.
    if (st.budget == 0 && st.last_params) {
        uint32_t words_x;
        std::memcpy(&words_x, st.last_params->data(), 4);
        if (words_x == 0) return;
    }
    std::vector<uint8_t> block(k_local_shadow_params_size, 0);
    uint32_t count = 0;
    if (st.budget != 0) {
        const float s = float(std::max<uint32_t>(1, resolution));
        for (uint32_t k = 0; k < 4; ++k) {
            const LocalShadowSlot& slot = st.slots[k];
            // Skipped lights keep 0 in the table, and strength 0 covers cubes that are not yet
            // fully built.
            if (!slot.occupied || slot.last_frame != st.frame || !slot.visible || !(slot.strength > 0.0f)) continue;
            if (slot.light_index >= 256) continue;
            // The table starts at byte 16 with 16 bytes per light and stores k + 1, so 0 can mean
            // no shadow.
            put_u32(block, 16 + 16 * size_t(slot.light_index), k + 1);
            // Slot records follow the 4096-byte table, 400 bytes each: six matrices fill 384 bytes
            // and four floats the rest. Slot 1 starts at 4512.
            const size_t at = 4112 + 400 * size_t(k);
            for (int f = 0; f < 6; ++f) std::memcpy(block.data() + at + 64 * f, slot.face_view_proj[f].data(), 64);
            // Width of one texel at distance 1 from the light. The factor 1 + 5 / s has to stay
            // the same as in local_light_shadow_matrices; for 512 the value is about 0.00394.
            put_f32(block, at + 384, 2.0f * (1.0f + 5.0f / s) / s);
            put_f32(block, at + 388, slot.strength);
            put_f32(block, at + 392, float(6 * k));
            put_f32(block, at + 396, 1.0f / s);
            ++count;
        }
    }
    put_u32(block, 0, count);
    st.stats.shadowed_now = count;
    if (st.last_params && block_equal(*st.last_params, block)) return;
    if (st.resources) queue.write_buffer(st.resources->params_buffer, 0, block.data(), block.size());
    st.last_params = std::move(block);
}

}  // namespace alder
