// Local lights in the virtual page pool: face matrices and content stamps, and the face grants
// of page selection.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "engine/renderer/shadows/virtual_shadows.hpp"

namespace alder {

// FNV-1a over face matrix i, then the cache keys of the casters with no bounds or inside the
// face frustum; 0 for faces beyond the light's face count.
uint64_t local_light_face_stamp(const ShadowLocalLight& light, const std::array<Mat4, 6>& faces,
                                std::span<const ShadowCaster> casters, uint32_t face);

inline VirtualShadowPageKey local_face_key(uint16_t slot, uint32_t face) {
    return {uint16_t(slot + 1), 0, 0, uint8_t(face), 0};
}
inline bool is_local_face_key(const VirtualShadowPageKey& k) {
    return k.owner >= 1 && k.x == 0 && k.y == 0 && k.level < 6;
}

// Grants the faces of the frame's lights in order; grants that need a render join the pending
// list while it holds fewer than the page budget.
void vsm_local_faces_grant(VirtualShadowState& s);

}  // namespace alder
