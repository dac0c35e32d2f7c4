// The scene demo's virtual-geometry sphere: drawn as virtual geometry (--virtual-geometry) or as a
// plain node of the same full-detail triangles (--dense-ordinary), without shadows either way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/scene/scene.hpp"

namespace alder::demo {

struct DemoVg {
    bool virtual_mode = false;
    double node = 0;
    uint32_t mesh = 0;
};

// The sphere's centre and scale in the demo scene.
inline constexpr float kVgSphereCentre[3] = {-1.2f, 1.6f, 3.0f};
inline constexpr float kVgSphereScale = 1.1f;

// Loads the cooked sphere (or cooks a smaller one when none was built), enables virtual geometry
// and registers it with the node's global material (virtual mode), and adds the node. Returns the error text on a failure.
std::optional<std::string> demo_vg_setup(Renderer& r, Scene& scene, bool virtual_mode, DemoVg& out);

// With virtual geometry enabled, one line from the last feedback read back: the clusters the cut
// wanted to draw, the page requests, the frustum and Hi-Z culls. "" otherwise.
std::string demo_vg_report(const Renderer& r);

}  // namespace alder::demo
