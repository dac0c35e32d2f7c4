// The scene demo's virtual-geometry sphere: drawn as virtual geometry (--virtual-geometry) or as a
// plain node of the same full-detail triangles (--dense-ordinary), without shadows either way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "scene_demo_frame.hpp"

namespace alder::demo {

struct DemoVg {
    bool virtual_mode = false;
    bool stream_from_file = false;  // set before setup: pages stay in the archive file, read by the page worker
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

// The zoom path: frame `frame` of `frames` (120 when not positive) moves the camera from 12 m to
// 3.2 m from the sphere's centre, evenly in log distance; it stays at the end afterwards.
void demo_vg_zoom(OrbitCamera& camera, long frame, long frames);

// The pool's per-frame upload counts against its budgets, watched after every frame.
struct DemoVgStreamWatch {
    long frames = 0;
    uint32_t pages_max = 0, evictions_max = 0;
    uint64_t bytes_max = 0;
    uint64_t over_budget_frames = 0;
};
void demo_vg_stream_watch(const Renderer& r, DemoVgStreamWatch& w);
// "VG_STREAM frames=… pages_max=…/budget bytes_max=…/budget evictions_max=…/budget over_budget_frames=…
// completed=… pages_streamed=… jobs=… io_failures=… pool_slots=… archive_pages=…".
std::string demo_vg_stream_line(const Renderer& r, const DemoVgStreamWatch& w);

}  // namespace alder::demo
