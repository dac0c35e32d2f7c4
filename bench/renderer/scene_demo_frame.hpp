// The demo's 3D frame over the engine's passes: scene preparation and material refresh, the HDR
// scene pass with the procedural sky, the glow chain, the final composite, the 2D overlay and the
// capture path, on the renderer's device and output target.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/gi/occlusion.hpp"
#include "engine/renderer/passes/scene_pass.hpp"
#include "engine/renderer/passes/sky.hpp"
#include "engine/renderer/post/atmosphere_lut.hpp"
#include "engine/renderer/post/color_grade.hpp"
#include "engine/renderer/post/final_composite.hpp"
#include "engine/renderer/post/glow.hpp"
#include "engine/renderer/post/tonemap_lut.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "scene_demo_post.hpp"

namespace alder::demo {

struct OrbitCamera {
    std::array<float, 3> target{0.0f, 0.8f, 0.0f};
    float yaw = 0.0f;     // radians around +y; 0 looks along -z
    float pitch = 0.25f;  // radians above the horizon
    float distance = 10.0f;
    float fov_y = 0.9f;
};
Mat4 orbit_view(const OrbitCamera& c);
std::array<float, 3> orbit_position(const OrbitCamera& c);
Mat4 perspective(float fov_y, float aspect, float near_plane, float far_plane);

class DemoFrame {
public:
    // Builds every object the frame needs on the renderer's device.
    explicit DemoFrame(Renderer& r);
    ~DemoFrame();

    // One frame: camera, scene, capture requests from the renderer (screenshot) are serviced.
    void render(Renderer& r, Scene& scene, const OrbitCamera& camera, Profiler& profiler, float time_seconds);

    // Output size changes rebuild the size-dependent targets on the next frame.
    SkyPass& sky() { return *sky_; }
    PostSettings& post() { return post_; }
    // Ambient occlusion over the Hi-Z pyramid into the composite, with the occlusion readback
    // that the next frames' scene preparation tests nodes against.
    void set_ambient_occlusion(bool on);
    const OcclusionReadback* occlusion() const;
    // Compose, TAA and the tail between the glow and the composite (off unless enabled).
    DemoPostSettings& post_chain() { return post_chain_; }
    const DemoPostChain* post_chain_objects() const;
    uint32_t frames() const { return frames_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<SkyPass> sky_;
    PostSettings post_;
    DemoPostSettings post_chain_;
    uint32_t frames_ = 0;
};

}  // namespace alder::demo
