/*
 * Stamps the content of a local light's shadow faces and requests pool pages for the lights of the
 * frame. For each face the grant loop looks the page up before it acquires it, because acquiring
 * changes the very state that the hit, stale and miss counts are read from. Grants that need a
 * render go to the pending list shared with the directional pages.
 */
#include "engine/renderer/shadows/virtual_shadow_local_lights.hpp"

#include <cstring>

#include "engine/renderer/scene/records.hpp"

namespace alder {

namespace {
void sat_inc(uint32_t& c) {
    if (c != 0xFFFFFFFFu) ++c;
}
}  // namespace

uint64_t local_light_face_stamp(const ShadowLocalLight& light, const std::array<Mat4, 6>& faces,
                                std::span<const ShadowCaster> casters, uint32_t face) {
    if (face >= local_vsm_face_count(light) || face >= 6) return 0;
    uint64_t h = fnv1a(kFnvOffset, faces[face].data(), 64);
    const Frustum frustum = frustum_from_view_proj(faces[face]);
    for (const ShadowCaster& c : casters) {
        // A caster without bounds cannot be culled, so its key enters the stamp of every face.
        if (caster_has_bounds(c) && frustum_culls_aabb(frustum, c.bounds_min, c.bounds_max)) continue;
        uint8_t le[8];
        for (int i = 0; i < 8; ++i) le[i] = uint8_t(c.cache_key >> (8 * i));
        h = fnv1a(h, le, 8);
    }
    return h;
}

void vsm_local_faces_grant(VirtualShadowState& s) {
    for (const LocalVsmLight& l : s.local_lights) {
        const uint16_t slot = local_vsm_slot(l.light);
        if (slot >= 256) continue;  // beyond the point-light table: never granted
        LocalVsmLightStats& st = s.light_stats[slot];
        const uint32_t faces = local_vsm_face_count(l.light);
        for (uint32_t f = 0; f < faces; ++f) {
            const VirtualShadowPageKey key = local_face_key(slot, f);
            const uint64_t stamp = l.face_stamps[f];
            sat_inc(st.requested);
            const VsmPageLookup look = vsm_page_lookup(s.pool, key);
            if (look.state != 2) {
                sat_inc(st.hits);
                // State 0 is a resident clean page; one that is already dirty counts as a hit but
                // not as stale.
                if (look.state == 0 && look.stamp != stamp) sat_inc(st.stale);
            } else {
                sat_inc(st.misses);
            }
            const std::optional<VsmPageGrant> g = vsm_page_acquire(s.pool, key, stamp);
            if (!g) {
                sat_inc(st.denied);
                continue;
            }
            // A page turned away here keeps its pool slot and stays dirty, so a later grant
            // reports needs_render again.
            if (g->needs_render && s.pending.size() < s.page_budget) s.pending.push_back(*g);
        }
    }
}

}  // namespace alder
