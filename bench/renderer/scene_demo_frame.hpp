// The demo's camera and its frame: the orbit camera into the renderer's camera block, the sun of
// the procedural sky as the light, the end of frame's scene preparation and the renderer's 3D
// frame.
#pragma once

#include <array>

#include "engine/renderer/core/matrix_bounds.hpp"

namespace alder {
struct Renderer;
struct Scene;
struct Profiler;
}  // namespace alder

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
// Pixel position of a world point in a width x height image of the camera (the demo's planes).
std::array<int, 2> orbit_pixel(const OrbitCamera& c, std::array<float, 3> p, uint32_t width, uint32_t height);

// Once per renderer: the brick textures into the texture store (at kBrickBase and kBrickNormal),
// the procedural sky with the demo's sun, glow on, and the local-light shadow maps when their
// switch is on.
void demo_renderer_setup(Renderer& r);

// A point light and a spot light by the wall of `demo_scene_add_vsm_props`, offered for virtual
// shadow faces; call every frame before `demo_frame`.
void demo_vsm_lights(Renderer& r);

// The sky's sun with its colour through the atmosphere, a little ambient, and the cascades' shadows when
// they are on: the lighting block of every demo frame.
void demo_sun_light(Renderer& r);
// A weak evening sun high over -Z: a wall across the view at -Z shades the floor before it. An
// `after_light` of `demo_frame`.
void demo_gi_evening_sun(Renderer& r);
// The GI view's light: a weak, low sun behind the wall at +Z, whose shadow covers the floor in
// view, so the floor is lit by the sky and by what the wall sends back. An `after_light`.
void demo_gi_sun_behind_the_wall(Renderer& r);

// One frame: camera, sun light, the occlusion readback, scene preparation and the 3D frame (which services a pending
// screenshot), then the profiler's end of frame. `after_light` may change the lighting block before the preparation.
void demo_frame(Renderer& r, Scene& scene, const OrbitCamera& camera, Profiler& profiler, float time_seconds,
                float delta_seconds, void (*after_light)(Renderer&) = nullptr);

}  // namespace alder::demo
