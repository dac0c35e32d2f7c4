/*
 * Builds test scenes for the renderer from procedural meshes, plus one brick texture pair. The
 * mesh functions append vertices and indices to the caller's vectors, offsetting indices by the
 * vertices already there, so one pair of vectors can hold several shapes. The scene functions fill
 * a material, build a mesh and hand both to add_node, which is the single path into the Scene.
 * They only add nodes and never clear the scene, so the add functions can be stacked on a base
 * scene. Positions are y-up with the floors at y = 0, and returned layouts carry the centres,
 * points and node handles a caller needs afterwards.
 */
#include "scene_demo_content.hpp"

#include <algorithm>
#include <cmath>

namespace alder::demo {

namespace {

constexpr float kPi = 3.14159265f;

// Colour is opaque white and the whole skinning weight sits in slot 0; fields not set here keep
// the zero or default value from the braces.
Vertex3D vertex(std::array<float, 3> p, std::array<float, 3> n, std::array<float, 2> uv, std::array<float, 4> t) {
    Vertex3D v{};
    for (int k = 0; k < 3; ++k) {
        v.position[k] = p[k];
        v.normal[k] = n[k];
    }
    v.color[0] = v.color[1] = v.color[2] = v.color[3] = 1.0f;
    v.uv[0] = uv[0];
    v.uv[1] = uv[1];
    for (int k = 0; k < 4; ++k) v.tangent[k] = t[k];
    v.weights[0] = 1.0f;
    return v;
}

// Elements 12 to 14 hold the translation, so elements 0, 2, 8 and 10 stay free for the yaw that
// several callers write in afterwards.
Mat4f translation(std::array<float, 3> p) {
    Mat4f m = mat4_identity();
    m[12] = p[0];
    m[13] = p[1];
    m[14] = p[2];
    return m;
}

uint8_t srgb_byte(float linear) {
    const float x = std::clamp(linear, 0.0f, 1.0f);
    const float s = x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
    return uint8_t(s * 255.0f + 0.5f);
}

// The insert comes first because its handle addresses the geometry, material and flags set after
// it. Mesh vectors are taken by value: a caller that passes its own vectors keeps them intact and
// can reuse them, while one that moves them in gives them up.
double add_node(Scene& s, std::vector<Vertex3D> v, std::vector<uint32_t> i, const Mat4f& transform,
                const NodeMaterialInputs& m) {
    const double h = scene_insert_node(s, transform);
    scene_set_geometry(s, h, std::move(v), std::move(i));
    scene_set_material(s, h, m);
    // Every node receives the sun's virtual shadow pages.
    NodeFlags flags;
    flags.static_shadow = 1;
    scene_set_flags(s, h, flags);
    return h;
}

}  // namespace

// Appends a latitude-longitude sphere around the origin, from the +y pole (ring 0) to the -y pole.
// Both rings and segments are divisors and must not be zero. A 24 by 48 sphere adds 25 * 49 = 1225
// vertices and 6912 indices.
void demo_sphere(float radius, uint32_t rings, uint32_t segments, std::vector<Vertex3D>& v,
                 std::vector<uint32_t>& idx) {
    const uint32_t base = uint32_t(v.size());
    for (uint32_t r = 0; r <= rings; ++r) {
        const float theta = kPi * float(r) / float(rings);
        // The loop runs to segments inclusive, so each ring ends with a second vertex at the start
        // position but with u = 1. Without it the last strip would interpolate u backwards from
        // nearly 1 to 0.
        for (uint32_t s = 0; s <= segments; ++s) {
            const float phi = 2.0f * kPi * float(s) / float(segments);
            const std::array<float, 3> n{std::sin(theta) * std::cos(phi), std::cos(theta),
                                         -std::sin(theta) * std::sin(phi)};
            // Unit direction of increasing phi, and so of increasing u. It leaves out sin(theta),
            // so it keeps its length at the poles, where the ring shrinks to a point.
            const std::array<float, 4> t{-std::sin(phi), 0.0f, -std::cos(phi), 1.0f};
            v.push_back(
                vertex({n[0] * radius, n[1] * radius, n[2] * radius}, n, {float(s) / segments, float(r) / rings}, t));
        }
    }
    for (uint32_t r = 0; r < rings; ++r)
        for (uint32_t s = 0; s < segments; ++s) {
            // Vertex b lies directly below a on the next ring, hence the stride of segments + 1.
            // Both triangles run counter-clockwise seen from outside. At the poles one triangle of
            // each quad has no area.
            const uint32_t a = base + r * (segments + 1) + s, b = a + segments + 1;
            idx.insert(idx.end(), {a, b, a + 1, a + 1, b, b + 1});
        }
}

// Appends a box around the origin; h holds half extents, so the full size is twice h. Corners are
// not shared between faces, since each face needs its own normal, tangent and 0 to 1 UVs: 24
// vertices and 36 indices in all.
void demo_box(std::array<float, 3> h, std::vector<Vertex3D>& v, std::vector<uint32_t>& idx) {
    // Six faces: normal, tangent (u direction), bitangent (v direction, downwards in the texture).
    const float faces[6][3][3] = {{{1, 0, 0}, {0, 0, -1}, {0, -1, 0}}, {{-1, 0, 0}, {0, 0, 1}, {0, -1, 0}},
                                  {{0, 1, 0}, {1, 0, 0}, {0, 0, 1}},   {{0, -1, 0}, {1, 0, 0}, {0, 0, -1}},
                                  {{0, 0, 1}, {1, 0, 0}, {0, -1, 0}},  {{0, 0, -1}, {-1, 0, 0}, {0, -1, 0}}};
    for (const auto& f : faces) {
        const uint32_t base = uint32_t(v.size());
        for (int c = 0; c < 4; ++c) {
            const float su = (c == 1 || c == 2) ? 1.0f : -1.0f;
            const float sv = (c >= 2) ? 1.0f : -1.0f;
            std::array<float, 3> p{};
            // Adds the face's normal and its signed u and v directions, giving a corner of the
            // unit cube, then scales per axis. With h = {8, 2.5, 0.1}, corner 0 of the +x face is
            // (1, 1, 1) before scaling and (8, 2.5, 0.1) after.
            for (int k = 0; k < 3; ++k) p[k] = (f[0][k] + f[1][k] * su + f[2][k] * sv) * h[k];
            v.push_back(vertex(p, {f[0][0], f[0][1], f[0][2]}, {0.5f + 0.5f * su, 0.5f + 0.5f * sv},
                               {f[1][0], f[1][1], f[1][2], 1.0f}));
        }
        // In every row of the table u cross v points against the normal, so the order 0, 2, 1 is
        // counter-clockwise from outside. A new or edited row must keep that relation or its face
        // turns inside out.
        idx.insert(idx.end(), {base, base + 2, base + 1, base, base + 3, base + 2});
    }
}

// Appends a square in the y = 0 plane, facing +y, with sides of 2 * half. UVs run from 0 to
// uv_scale, so a scale above 1 relies on a repeating sampler.
void demo_plane(float half, float uv_scale, std::vector<Vertex3D>& v, std::vector<uint32_t>& idx) {
    const uint32_t base = uint32_t(v.size());
    const float c[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (const auto& k : c)
        v.push_back(vertex({k[0] * half, 0.0f, k[1] * half}, {0, 1, 0},
                           {(k[0] * 0.5f + 0.5f) * uv_scale, (k[1] * 0.5f + 0.5f) * uv_scale}, {1, 0, 0, 1}));
    idx.insert(idx.end(), {base, base + 3, base + 2, base, base + 2, base + 1});
}

// Works in two passes: the first writes the base colour and a height field, the second turns
// height differences into normals. They cannot be merged, because a normal also reads the heights
// to its right and below, which would not be filled yet.
DemoTextures demo_textures() {
    DemoTextures t;
    const uint32_t n = t.size;
    t.base.resize(size_t(n) * n * 4);
    t.normal.resize(size_t(n) * n * 4);
    // Bricks of 64 x 32 texels, every other row shifted; mortar 4 texels wide, bevelled.
    std::vector<float> height(size_t(n) * n);
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x) {
            const uint32_t row = y / 32;
            // Odd rows move by half a brick. Wrapping at n gives both halves of a brick cut by the
            // border the same number, so the pattern tiles when n is a multiple of 64.
            const uint32_t xs = (x + (row % 2) * 32) % n;
            const float dx = float(std::min(xs % 64, 63 - xs % 64));
            const float dy = float(std::min(y % 32, 31 - y % 32));
            const float edge = std::min(dx, dy);
            // Height from the distance to the nearest brick edge: 0 up to 2 texels, 0.5 at 4 and 1
            // from 6 onwards. Height 0 also selects the mortar colour below.
            const float h = std::clamp((edge - 2.0f) / 4.0f, 0.0f, 1.0f);
            height[size_t(y) * n + x] = h;
            const uint32_t brick = (xs / 64) * 7 + row * 13;
            // Multiplicative hash that relies on 32-bit wraparound. Three of the top bits give a
            // step from 0 to 7, so the tint runs from 0.85 to 1.0 and is constant over a brick.
            // Brick 1 hashes to step 1, a tint of about 0.871.
            const float tint = 0.85f + 0.15f * float((brick * 2654435761u >> 28) & 7) / 7.0f;
            const float r = h > 0.0f ? 0.55f * tint : 0.35f, g = h > 0.0f ? 0.20f * tint : 0.33f,
                        b = h > 0.0f ? 0.13f * tint : 0.30f;
            uint8_t* p = &t.base[(size_t(y) * n + x) * 4];
            p[0] = srgb_byte(r);
            p[1] = srgb_byte(g);
            p[2] = srgb_byte(b);
            p[3] = 255;
        }
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x) {
            // Wraps neighbours across the borders so the normals tile too. For -1 the unsigned sum
            // with n comes out as n - 1.
            auto at = [&](int xx, int yy) { return height[size_t((yy + n) % n) * n + size_t((xx + n) % n)]; };
            const float strength = 3.0f;
            const float gx = (at(int(x) + 1, int(y)) - at(int(x) - 1, int(y))) * strength;
            const float gy = (at(int(x), int(y) + 1) - at(int(x), int(y) - 1)) * strength;
            // Tangent space: +x along u, +y along the bitangent (v downwards), +z out of the surface.
            float nx = -gx, ny = -gy, nz = 1.0f;
            const float len = std::sqrt(nx * nx + ny * ny + nz * nz);
            nx /= len;
            ny /= len;
            nz /= len;
            uint8_t* p = &t.normal[(size_t(y) * n + x) * 4];
            // Maps -1..1 to 0..255 without the sRGB curve, since these are directions and not
            // colours. A flat texel gives 128, 128, 255. On a bevel rising by 0.25 per texel along
            // u, gx is 1.5 and the result is 21, 128, 198.
            p[0] = uint8_t((nx * 0.5f + 0.5f) * 255.0f + 0.5f);
            p[1] = uint8_t((ny * 0.5f + 0.5f) * 255.0f + 0.5f);
            p[2] = uint8_t((nz * 0.5f + 0.5f) * 255.0f + 0.5f);
            p[3] = 0;
        }
    return t;
}

// Builds a grey floor and one glowing wall, with red choosing between red and white emission. The
// returned wall handle lets the caller address that node later, and the floor points lie at y = 0
// on the camera's side of the wall.
GiLayout demo_scene_build_gi(Scene& scene, bool red) {
    GiLayout layout;
    std::vector<Vertex3D> v;
    std::vector<uint32_t> i;
    demo_plane(12.0f, 1.0f, v, i);
    NodeMaterialInputs floor;
    floor.base_color[0] = floor.base_color[1] = floor.base_color[2] = 0.7f;
    floor.roughness = 0.9f;
    add_node(scene, v, i, mat4_identity(), floor);
    // The camera of the GI view stands at z = 4.7; the wall's face towards it at z = 6.7.
    v.clear();
    i.clear();
    demo_box({8.0f, 2.5f, 0.1f}, v, i);
    NodeMaterialInputs wall;
    // With a black base colour the wall reflects no diffuse light, so what it adds to the floor
    // comes from its emission.
    wall.base_color[0] = wall.base_color[1] = wall.base_color[2] = 0.0f;
    wall.emissive[0] = 1.0f;
    wall.emissive[1] = wall.emissive[2] = red ? 0.0f : 1.0f;
    layout.wall = add_node(scene, v, i, translation({0.0f, 2.5f, 6.8f}), wall);
    layout.floor_points = {{{-1.2f, 0.0f, 2.6f}, {0.0f, 0.0f, 2.4f}, {1.2f, 0.0f, 2.6f}}};
    return layout;
}

// Base scene: a 60 by 60 ground, five spheres, three cubes and a brick panel. The layout records
// the centres passed to the transforms, so they stay in step with the nodes.
DemoLayout demo_scene_build(Scene& scene, float panel_normal_scale) {
    DemoLayout layout;
    {
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        demo_plane(30.0f, 1.0f, v, i);
        NodeMaterialInputs m;
        m.base_color[0] = 0.16f;
        m.base_color[1] = 0.30f;
        m.base_color[2] = 0.08f;
        m.roughness = 0.9f;
        add_node(scene, v, i, mat4_identity(), m);
    }
    layout.sphere_radius = 0.7f;
    for (int s = 0; s < 5; ++s) {
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        demo_sphere(layout.sphere_radius, 24, 48, v, i);
        // Runs from 0 to 1 over the five spheres and drives colour, roughness and metalness
        // together. The middle sphere has t = 0.5, which gives roughness 0.525 and metallic 0.5.
        const float t = float(s) / 4.0f;
        NodeMaterialInputs m;
        // From a rough red dielectric to a smooth silver metal.
        m.base_color[0] = 0.75f + 0.2f * t;
        m.base_color[1] = 0.12f + 0.78f * t;
        m.base_color[2] = 0.10f + 0.80f * t;
        m.roughness = 1.0f - 0.95f * t;
        m.metallic = t;
        layout.sphere_centre[s] = {-4.0f + 2.0f * float(s), layout.sphere_radius, 0.0f};
        add_node(scene, v, i, translation(layout.sphere_centre[s]), m);
    }
    const std::array<float, 3> cube_colours[3] = {{0.1f, 0.3f, 0.8f}, {0.85f, 0.65f, 0.15f}, {0.2f, 0.7f, 0.35f}};
    for (int c = 0; c < 3; ++c) {
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        // Half sizes are 0.45, 0.6 and 0.75. The same value is used as the centre height, so each
        // cube rests on the ground.
        const float h = 0.45f + 0.15f * float(c);
        demo_box({h, h, h}, v, i);
        NodeMaterialInputs m;
        for (int k = 0; k < 3; ++k) m.base_color[k] = cube_colours[c][k];
        m.roughness = 0.5f;
        layout.cube_centre[c] = {-5.0f + 4.0f * float(c), h, -3.5f + float(c % 2)};
        Mat4f tr = translation(layout.cube_centre[c]);
        const float a = 0.4f + 0.5f * float(c);
        // Overwrites the rotation part with a turn about y, leaving the translation alone. Local
        // +z ends up pointing along (sin a, 0, cos a), so a positive angle swings it towards +x.
        tr[0] = std::cos(a);
        tr[2] = -std::sin(a);
        tr[8] = std::sin(a);
        tr[10] = std::cos(a);
        add_node(scene, v, i, tr, m);
    }
    {
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        demo_box({1.6f, 1.0f, 0.15f}, v, i);
        NodeMaterialInputs m;
        m.textures[0] = kBrickBase;
        m.textures[1] = kBrickNormal;
        m.roughness = 0.8f;
        // Both axes take the caller's scale, so passing 0 flattens the normal map's tilt while the
        // rest of the panel is unchanged.
        m.normal_scale[0] = m.normal_scale[1] = panel_normal_scale;
        layout.panel_centre = {5.2f, 1.0f, -2.5f};
        Mat4f tr = translation(layout.panel_centre);
        const float a = -0.6f;
        tr[0] = std::cos(a);
        tr[2] = -std::sin(a);
        tr[8] = std::sin(a);
        tr[10] = std::cos(a);
        layout.panel = add_node(scene, v, i, tr, m);
    }
    return layout;
}

// Adds a wall whose front face is at z = -7.35 and a cube that floats before it. The cube's back
// is at z = -6.65, leaving a gap of 0.7 across which its shadow can fall on the wall.
void demo_scene_add_vsm_props(Scene& scene) {
    {
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        demo_box({3.2f, 2.6f, 0.15f}, v, i);
        NodeMaterialInputs m;
        m.base_color[0] = m.base_color[1] = m.base_color[2] = 0.3f;
        m.roughness = 0.9f;
        add_node(scene, v, i, translation({-1.5f, 2.6f, -7.5f}), m);
    }
    std::vector<Vertex3D> v;
    std::vector<uint32_t> i;
    demo_box({0.45f, 0.45f, 0.45f}, v, i);
    NodeMaterialInputs m;
    m.base_color[0] = 0.7f;
    m.base_color[1] = 0.2f;
    m.base_color[2] = 0.6f;
    m.roughness = 0.6f;
    add_node(scene, v, i, translation({-1.3f, 3.3f, -6.2f}), m);
}

// Spreads count cubes over a square grid covering -20 to 20 in x and z, with their undersides at y
// = 2.5. Cube size follows the spacing, so cubes fill 0.6 of a cell at any count. For count = 10
// the side is 4, the spacing 10 and the half size 3; cube 5 is centred at x = z = -5.
void demo_scene_add_crowd(Scene& scene, uint32_t count) {
    const uint32_t side = uint32_t(std::ceil(std::sqrt(double(count))));
    // The lower bound of 1 avoids dividing by zero when count is 0; the loop then adds nothing.
    const float spacing = 40.0f / float(std::max(side, 1u));
    for (uint32_t n = 0; n < count; ++n) {
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        const float h = 0.3f * spacing;
        demo_box({h, h, h}, v, i);
        NodeMaterialInputs m;
        m.base_color[0] = 0.3f + 0.6f * float(n % 7) / 6.0f;
        m.base_color[1] = 0.3f + 0.6f * float(n % 5) / 4.0f;
        m.base_color[2] = 0.3f + 0.6f * float(n % 3) / 2.0f;
        m.roughness = 0.6f;
        const float x = -20.0f + spacing * (float(n % side) + 0.5f);
        const float z = -20.0f + spacing * (float(n / side) + 0.5f);
        add_node(scene, v, i, translation({x, 2.5f + h, z}), m);
    }
}

// Lays cubes of fixed size on the ground over x from -10 to 10 and z from -20 to 25. Columns are
// chosen in the ratio 20 to 45 to keep cells roughly square. For count = 100 that is 7 columns and
// 15 rows, the last one partly empty.
void demo_scene_add_cube_grid(Scene& scene, uint32_t count) {
    // With no cubes cols would be 0, and the row count below divides by it.
    if (count == 0) return;
    const uint32_t cols = uint32_t(std::ceil(std::sqrt(double(count) * 20.0 / 45.0)));
    const uint32_t rows = (count + cols - 1) / cols;
    const float dx = 20.0f / float(cols), dz = 45.0f / float(rows);
    for (uint32_t n = 0; n < count; ++n) {
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        demo_box({0.15f, 0.15f, 0.15f}, v, i);
        NodeMaterialInputs m;
        m.base_color[0] = 0.25f + 0.7f * float(n % 5) / 4.0f;
        m.base_color[1] = 0.25f + 0.7f * float(n % 3) / 2.0f;
        m.base_color[2] = 0.25f + 0.7f * float(n % 4) / 3.0f;
        m.roughness = 0.55f;
        const float x = -10.0f + dx * (float(n % cols) + 0.5f);
        const float z = -20.0f + dz * (float(n / cols) + 0.5f);
        add_node(scene, v, i, translation({x, 0.15f, z}), m);
    }
}

// Adds two transmissive panes and three alpha-blended ones, so both kinds of see-through material
// appear in one view.
void demo_scene_add_glass(Scene& scene) {
    auto pane = [&](std::array<float, 3> half, std::array<float, 3> at, float yaw, const NodeMaterialInputs& m) {
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        demo_box(half, v, i);
        Mat4f tr = translation(at);
        tr[0] = std::cos(yaw);
        tr[2] = -std::sin(yaw);
        tr[8] = std::sin(yaw);
        tr[10] = std::cos(yaw);
        add_node(scene, v, i, tr, m);
    };
    auto glass = [](std::array<float, 3> colour, float thickness) {
        NodeMaterialInputs m;
        for (int k = 0; k < 3; ++k) m.base_color[k] = colour[k];
        m.roughness = 0.05f;
        m.transmission.enabled = 1;
        m.transmission.transmission_factor = 1.0f;
        m.transmission.ior = 1.5f;
        // Callers pass the full depth of the box, twice its half extent in z: 0.06 for 0.03 and
        // 0.6 for 0.3. Change the two together.
        m.transmission.thickness_factor = thickness;
        return m;
    };
    pane({0.9f, 0.7f, 0.03f}, {-2.6f, 1.4f, 2.2f}, 0.2f, glass({1.0f, 0.2f, 0.2f}, 0.06f));
    NodeMaterialInputs slab = glass({1.0f, 1.0f, 1.0f}, 0.6f);
    slab.transmission.attenuation_color[0] = 0.85f;
    slab.transmission.attenuation_color[1] = 0.95f;
    slab.transmission.attenuation_color[2] = 0.9f;
    slab.transmission.attenuation_distance = 1.0f;
    // Uses the yaw of the brick panel in demo_scene_build and stands about 1.5 units in front of
    // its +z face, so the bricks show through the slab.
    pane({0.9f, 0.75f, 0.3f}, {4.3f, 1.0f, -1.3f}, -0.6f, slab);
    const std::array<float, 3> tints[3] = {{0.2f, 0.5f, 0.95f}, {0.95f, 0.85f, 0.2f}, {0.3f, 0.9f, 0.4f}};
    for (int p = 0; p < 3; ++p) {
        NodeMaterialInputs m;
        for (int k = 0; k < 3; ++k) m.base_color[k] = tints[p][k];
        m.opacity = 0.5f;
        m.alpha_mode = 2;
        m.roughness = 0.4f;
        // Each pane is 1.2 wide but shifts by only 0.55 in x and 0.25 in y, so they overlap when
        // seen along z. The 0.4 steps in depth give the blending a definite back-to-front order.
        pane({0.6f, 0.6f, 0.02f}, {0.6f + 0.55f * float(p), 1.2f + 0.25f * float(p), 2.6f - 0.4f * float(p)}, 0.0f, m);
    }
}

// Adds six spheres in a row, all from one mesh that add_node copies each time. The returned
// centres have the same index as the materials: 0 clearcoat, 1 sheen, 2 anisotropy, 3 iridescence,
// 4 all of them combined, 5 plain red as a reference.
std::array<std::array<float, 3>, 6> demo_scene_add_layered(Scene& scene, bool lobes) {
    std::vector<Vertex3D> v;
    std::vector<uint32_t> i;
    demo_sphere(kLayeredSphereRadius, 32, 64, v, i);
    auto red = [] {
        NodeMaterialInputs m;
        m.base_color[0] = 0.7f;
        m.base_color[1] = 0.08f;
        m.base_color[2] = 0.06f;
        m.roughness = 0.55f;
        return m;
    };
    std::array<NodeMaterialInputs, 6> m = {red(), red(), red(), red(), red(), red()};
    m[0].layered.clearcoat_present = 1;
    m[0].layered.clearcoat_factor = 1.0f;
    m[0].layered.clearcoat_roughness = 0.05f;
    m[1].base_color[0] = 0.12f, m[1].base_color[1] = 0.01f, m[1].base_color[2] = 0.03f, m[1].roughness = 0.9f;
    m[1].layered.sheen_present = 1;
    m[1].layered.sheen_color[0] = 1.0f, m[1].layered.sheen_color[1] = 0.8f, m[1].layered.sheen_color[2] = 0.9f;
    m[1].layered.sheen_roughness = 0.4f;
    m[2].base_color[0] = m[2].base_color[1] = m[2].base_color[2] = 0.9f;
    m[2].metallic = 1.0f, m[2].roughness = 0.35f;
    m[2].layered.anisotropy_present = 1;
    m[2].layered.anisotropy_strength = 0.9f;
    m[3].base_color[0] = m[3].base_color[1] = m[3].base_color[2] = 0.05f;
    m[3].roughness = 0.2f;
    m[3].layered.iridescence_present = 1;
    m[3].layered.iridescence_factor = 1.0f;
    m[3].layered.iridescence_ior = 1.3f;
    m[3].layered.iridescence_thickness_max = 420.0f;
    // Starts from sphere 0's finished clearcoat, so this copy has to stay after those settings.
    m[4].layered = m[0].layered;
    m[4].layered.sheen_present = 1;
    m[4].layered.sheen_color[0] = m[4].layered.sheen_color[1] = m[4].layered.sheen_color[2] = 0.5f;
    m[4].layered.sheen_roughness = 0.5f;
    m[4].layered.anisotropy_present = 1;
    m[4].layered.anisotropy_strength = 0.5f;
    m[4].layered.iridescence_present = 1;
    m[4].layered.iridescence_factor = 1.0f;
    m[4].layered.iridescence_thickness_max = 380.0f;
    m[4].layered.ior = 1.6f;
    // Resets only the layered part and must follow all the settings above. Base colour, roughness
    // and metalness survive, so the two variants differ in the lobes alone.
    if (!lobes)
        for (NodeMaterialInputs& plain : m) plain.layered = LayeredMaterialInputs{};
    std::array<std::array<float, 3>, 6> centres{};
    for (int s = 0; s < 6; ++s) {
        centres[size_t(s)] = {-3.75f + 1.5f * float(s), kLayeredSphereRadius, 2.4f};
        add_node(scene, v, i, translation(centres[size_t(s)]), m[size_t(s)]);
    }
    return centres;
}

// Adds two glass spheres that differ only in their layered inputs: index 0 is coated, index 1 is
// bare.
std::array<std::array<float, 3>, 2> demo_scene_add_layered_glass(Scene& scene) {
    std::vector<Vertex3D> v;
    std::vector<uint32_t> i;
    demo_sphere(kLayeredSphereRadius, 32, 64, v, i);
    NodeMaterialInputs glass;
    glass.base_color[0] = 0.9f, glass.base_color[1] = 0.95f, glass.base_color[2] = 1.0f;
    glass.roughness = 0.35f;
    glass.transmission.enabled = 1;
    glass.transmission.transmission_factor = 1.0f;
    glass.transmission.ior = 1.5f;
    glass.transmission.thickness_factor = 0.5f;
    // The copy is taken once the shared glass values are complete; a later change to glass would
    // reach only the bare sphere.
    NodeMaterialInputs coated = glass;
    coated.layered.clearcoat_present = 1;
    coated.layered.clearcoat_factor = 1.0f;
    coated.layered.clearcoat_roughness = 0.03f;
    coated.layered.iridescence_present = 1;
    coated.layered.iridescence_factor = 1.0f;
    coated.layered.iridescence_ior = 1.3f;
    coated.layered.iridescence_thickness_max = 450.0f;
    const std::array<std::array<float, 3>, 2> centres = {{{-0.75f, 1.7f, 2.4f}, {0.75f, 1.7f, 2.4f}}};
    add_node(scene, v, i, translation(centres[0]), coated);
    // The last use of the mesh, so it is moved instead of copied. Any further sphere has to be
    // added before this call.
    add_node(scene, std::move(v), std::move(i), translation(centres[1]), glass);
    return centres;
}

}  // namespace alder::demo
