// The scene record held by the engine state. No native adds nodes, so it stays empty here.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace alder {

inline constexpr uint32_t kSceneSlotVacant = 2;

struct SceneNode {
    uint32_t slot_tag = kSceneSlotVacant;
    uint8_t visible = 0;
    uint8_t in_view = 0;
    uint8_t hidden = 0;
    uint8_t casts_shadows = 0;
    std::array<float, 16> local{};       // world matrix = local x parent
    std::array<float, 16> parent{};
    std::array<float, 16> previous_world{};
};

struct Scene {
    std::vector<SceneNode> nodes;
    uint64_t node_count = 0;
    uint8_t has_transmission = 0;
    uint8_t blended_content = 0;
    uint8_t fade = 0;
};

// True when some slot is live, visible and not hidden.
inline bool scene_any_visible(const Scene& s) {
    for (const SceneNode& n : s.nodes)
        if (n.slot_tag != kSceneSlotVacant && n.visible && !n.hidden) return true;
    return false;
}

}  // namespace alder
