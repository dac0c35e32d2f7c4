// The demo's scene, made through the scene-building interface: a ground plane, a row of spheres
// from rough dielectric to smooth metal, a few cubes and one normal-mapped textured panel.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/renderer/scene/building.hpp"

namespace alder::demo {

// Texture indices the scene refers to (0 is white).
inline constexpr uint32_t kBrickBase = 1;
inline constexpr uint32_t kBrickNormal = 2;

// The two brick textures as RGBA8 texels (base colour sRGB-encoded; tangent-space normals).
struct DemoTextures {
    uint32_t size = 256;
    std::vector<uint8_t> base;
    std::vector<uint8_t> normal;
};
DemoTextures demo_textures();

struct DemoLayout {
    std::array<float, 3> sphere_centre[5];
    float sphere_radius = 0.0f;
    std::array<float, 3> panel_centre{};
    std::array<float, 3> cube_centre[3];
    double panel = 0.0;  // the brick panel's node
};

// Fills the scene; returns where things are (for tests and the camera). The panel's normal map is
// applied at `panel_normal_scale` (0 leaves the panel flat).
DemoLayout demo_scene_build(Scene& scene, float panel_normal_scale = 1.0f);

// Adds `count` small cubes on a grid above the ground, each with its own geometry and material (a
// load of many nodes for measuring per-node cost).
void demo_scene_add_crowd(Scene& scene, uint32_t count);

// Adds `count` cubes of 0.3 m on the ground on a grid over x in [-10, 10] and z in [-20, 25]; with
// the default camera about a third of them lie behind it.
void demo_scene_add_cube_grid(Scene& scene, uint32_t count);

// A brick wall with a cube in front of it, for the local lights of `demo_vsm_lights`.
void demo_scene_add_vsm_props(Scene& scene);

// Glass: a red glass pane above the ground, a clear thick slab before the brick panel and three
// overlapping half-transparent panes.
void demo_scene_add_glass(Scene& scene);

// Layered materials: a row of spheres in front of the base row, in this order: a clear coat over
// red, velvet sheen, brushed metal, a thin film, all lobes at once, and the red base without
// lobes. Returns their centres; the radius is kLayeredSphereRadius. Without `lobes` the same row
// with every layered input at its default (the base materials alone).
inline constexpr float kLayeredSphereRadius = 0.5f;
// Two refractive glass spheres above that row: one with a clear coat and a thin film, and its
// twin without lobes. Returns their centres (radius kLayeredSphereRadius).
std::array<std::array<float, 3>, 2> demo_scene_add_layered_glass(Scene& scene);
std::array<std::array<float, 3>, 6> demo_scene_add_layered(Scene& scene, bool lobes = true);

// Bounce light from behind the camera: a light grey floor and an emissive wall (red, or white with
// `red` false) 2 m behind a camera at (0, 1.7, 4.7) looking at the origin, facing it.
struct GiLayout {
    double wall = 0.0;
    std::array<std::array<float, 3>, 3> floor_points{};  // left, centre and right of the nearest floor in view
};
GiLayout demo_scene_build_gi(Scene& scene, bool red);

// Geometry helpers (counter-clockwise front faces).
void demo_sphere(float radius, uint32_t rings, uint32_t segments, std::vector<Vertex3D>& v, std::vector<uint32_t>& i);
void demo_box(std::array<float, 3> half, std::vector<Vertex3D>& v, std::vector<uint32_t>& i);
void demo_plane(float half, float uv_scale, std::vector<Vertex3D>& v, std::vector<uint32_t>& i);

}  // namespace alder::demo
