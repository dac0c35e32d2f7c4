/*
 * Builds the demo's camera matrices, sets up the renderer once and then drives it frame by frame.
 * The orbit camera is turned into an eye position, then a view matrix, and with the projection it
 * feeds both the renderer's camera block and the world-to-pixel helper. Setup leaves the sun in
 * the sky state, from where each frame's light is taken again. Within a frame the lighting block
 * is filled first, an optional hook may then overwrite parts of it, and only after that is the
 * scene prepared and rendered.
 */
#include "scene_demo_frame.hpp"

#include <cmath>
#include <cstring>
#include <vector>
#include <string>

#include "base/stop.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/construct.hpp"
#include "engine/renderer/frame/frame_3d.hpp"
#include "engine/renderer/frame/scene_frame.hpp"
#include "engine/renderer/passes/sky.hpp"
#include "engine/renderer/post/atmosphere_lut.hpp"
#include "engine/renderer/materials/lighting.hpp"
#include "engine/renderer/passes/screen_space.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "engine/renderer/shadows/local_light_shadows.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "engine/renderer/shadows/vsm_pages.hpp"
#include "scene_demo_content.hpp"

namespace alder::demo {

namespace {
// Setup compares the current maps with this size, so maps that already have it are left alone.
constexpr uint32_t kLocalShadowResolution = 512;
}  // namespace

// Column-major, right-handed projection looking down -z, with depth from 0 to 1: at z = -n clip z
// is 0, and at z = -f both clip z and w equal f, which gives 1. `n` and `f` must differ and
// `aspect` must not be zero, as all three end up in divisors.
Mat4 perspective(float fov_y, float aspect, float n, float f) {
    const float t = 1.0f / std::tan(fov_y * 0.5f);
    Mat4 m{};
    m[0] = t / aspect;
    m[5] = t;
    m[10] = f / (n - f);
    m[11] = -1.0f;
    m[14] = n * f / (n - f);
    return m;
}

// Spherical offset around the target: yaw 0 and pitch 0 put the eye `distance` along +z, and a
// positive pitch raises it.
std::array<float, 3> orbit_position(const OrbitCamera& c) {
    const float cp = std::cos(c.pitch);
    return {c.target[0] + c.distance * cp * std::sin(c.yaw), c.target[1] + c.distance * std::sin(c.pitch),
            c.target[2] + c.distance * cp * std::cos(c.yaw)};
}

// The rows of the rotation are side, up and negated forward, stored column by column. The last
// column moves the eye to the origin by dot products with those same axes, so axes and translation
// have to change together.
Mat4 orbit_view(const OrbitCamera& c) {
    const auto eye = orbit_position(c);
    std::array<float, 3> f{c.target[0] - eye[0], c.target[1] - eye[1], c.target[2] - eye[2]};
    auto norm = [](std::array<float, 3> v) {
        const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        // A zero vector has no direction. With a distance of 0 the camera thus looks along -z and
        // no NaN gets into the matrix.
        return l > 0.0f ? std::array<float, 3>{v[0] / l, v[1] / l, v[2] / l} : std::array<float, 3>{0, 0, -1};
    };
    f = norm(f);
    const std::array<float, 3> up{0, 1, 0};
    const auto s = norm({f[1] * up[2] - f[2] * up[1], f[2] * up[0] - f[0] * up[2], f[0] * up[1] - f[1] * up[0]});
    // No normalising is needed here, because `s` and `f` are already perpendicular unit vectors.
    const std::array<float, 3> u{s[1] * f[2] - s[2] * f[1], s[2] * f[0] - s[0] * f[2], s[0] * f[1] - s[1] * f[0]};
    auto dot = [](auto a, auto b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    return {s[0], u[0], -f[0], 0, s[1],         u[1],         -f[1],       0,
            s[2], u[2], -f[2], 0, -dot(s, eye), -dot(u, eye), dot(f, eye), 1};
}

// Projects with the same field of view and planes as `demo_frame`, so the two must be kept in
// step. The camera's target lands in the middle, for instance at (640, 360) in a 1280 x 720 image.
// The point has to lie in front of the camera, since clip w is a divisor, and the result is not
// clamped to the image.
std::array<int, 2> orbit_pixel(const OrbitCamera& c, std::array<float, 3> p, uint32_t width, uint32_t height) {
    const Mat4 vp = mat4_mul(perspective(c.fov_y, float(width) / float(height), 0.1f, 500.0f), orbit_view(c));
    float clip[4];
    for (int i = 0; i < 4; ++i) clip[i] = vp[i] * p[0] + vp[4 + i] * p[1] + vp[8 + i] * p[2] + vp[12 + i];
    // Clip y points up while pixel rows count down, hence the subtraction for y.
    return {int(std::lround((clip[0] / clip[3] * 0.5f + 0.5f) * float(width))),
            int(std::lround((0.5f - clip[1] / clip[3] * 0.5f) * float(height)))};
}

void demo_renderer_setup(Renderer& r) {
    // The scene's materials name the textures by fixed index, so they must land at 1 and 2. That
    // works when the store holds just entry 0; with two entries the base colour would get index 2
    // and the check below stops the program.
    if (r.texture_store.textures.size() <= kBrickNormal) {
        const DemoTextures t = demo_textures();
        const size_t bytes = size_t(t.size) * t.size * 4;
        const uint32_t base = register_texture(r, t.size, t.size, t.base.data(), bytes, false, false, 0, 0.5f);
        const uint32_t normal = register_texture(r, t.size, t.size, t.normal.data(), bytes, true, false, 0, 0.5f);
        if (base != kBrickBase || normal != kBrickNormal)
            stop("the demo's textures take store indices " + std::to_string(kBrickBase) + " and " +
                 std::to_string(kBrickNormal));
    }
    sky_set_enabled(r.sky->state, true);
    sky_set_sun(r.sky->state, {0.55f, 0.42f, 0.35f}, 12.0f);
    r.glow_enabled = true;
    // Point lights cast shadows through the local-light maps when their switch is on; the
    // lighting bind group then names the new maps.
    LocalLightShadows& local = r.shadows->local_light;
    // Skipped when there are no local shadow resources or when they already have the wanted size,
    // so a repeated setup does not build them again.
    if (local.resources && local.resources->resolution != kLocalShadowResolution &&
        scene_local_light_shadows_compute(r.device)) {
        local_light_shadows_enable(r.device, local, kLocalShadowResolution);
        // The new bind group also carries the environment views, so it has to pick the sky's own
        // views or the default one according to what is bound now.
        const bool procedural = r.sky->state.procedural_lighting_bound != 0;
        r.lighting_bg =
            renderer_lighting_bind_group(r, procedural ? r.sky->procedural_sky_equirect_view : r.scene_env_default.view,
                                         procedural ? r.sky->procedural_env_diffuse_view : r.scene_env_default.view);
    }
}

// Writes each light twice: into the lighting block for shading and into a record offered for
// shadow faces. The kind, direction and cone go only into the record.
void demo_vsm_lights(Renderer& r) {
    namespace lo = lighting_offset;
    struct Light {
        std::array<float, 3> at;
        float range;
        std::array<float, 3> colour;
        float intensity;
        uint32_t kind;
        std::array<float, 3> dir;
    };
    const Light lights[2] = {{{-0.9f, 3.6f, -4.6f}, 7.0f, {1.0f, 0.55f, 0.2f}, 40.0f, 0, {}},
                             {{-4.6f, 4.2f, -3.4f}, 10.0f, {0.3f, 0.55f, 1.0f}, 60.0f, 1, {0.45f, -0.2f, -0.87f}}};
    r.lighting.set_f32(lo::point_light_count, 2.0f);
    std::vector<ShadowLocalLight> offered;
    for (uint32_t k = 0; k < 2; ++k) {
        const Light& l = lights[k];
        // A light takes 32 bytes, two vec4s: light 1 has its position and range at +32 and its
        // colour and intensity at +48.
        r.lighting.set_vec4(lo::point_lights + 32 * k, l.at[0], l.at[1], l.at[2], l.range);
        r.lighting.set_vec4(lo::point_lights + 32 * k + 16, l.colour[0], l.colour[1], l.colour[2], l.intensity);
        ShadowLocalLight s;
        s.kind = l.kind;
        if (l.kind == 1) {
            // The direction must not be zero, since it is divided by its length.
            const float len = std::sqrt(l.dir[0] * l.dir[0] + l.dir[1] * l.dir[1] + l.dir[2] * l.dir[2]);
            const float dir[3] = {l.dir[0] / len, l.dir[1] / len, l.dir[2] / len};
            const float inner = 0.7f, scale = 1.0f;  // a 45-degree cone, soft from 70 % of its radius
            // Byte layout of a spot light's data: the unit direction in bytes 0 to 11, the inner
            // fraction at 12 and the scale at 16.
            std::memcpy(s.data, dir, 12);
            std::memcpy(s.data + 12, &inner, 4);
            std::memcpy(s.data + 16, &scale, 4);
        }
        std::memcpy(s.position, l.at.data(), 12);
        s.range = l.range;
        s.intensity = l.intensity;
        // Ties the shadow record to the light's slot in the lighting block, so both must use the
        // same `k`.
        s.light_index = uint16_t(k);
        offered.push_back(s);
    }
    if (r.shadows) vsm_local_lights_offer(*r.shadows, offered);
}

// Runs every frame before the `after_light` hook. The hooks below replace only `light_dir`, so the
// ambient and sun colour written here stay in force under them.
void demo_sun_light(Renderer& r) {
    // The sun of the sky, a little ambient; the environment lights the rest.
    namespace lo = lighting_offset;
    const auto& sun = r.sky->state.sun;
    const std::array<float, 3> colour =
        sky_sun_shaft_color(r.atmosphere->transmittance, {sun[0], sun[1], sun[2], 1.0f});
    r.lighting.set_vec4(lo::ambient, 1.0f, 1.0f, 1.0f, 0.0f);
    r.lighting.set_vec4(lo::light_dir, sun[0], sun[1], sun[2], 3.0f);
    r.lighting.set_vec4(lo::light_color, colour[0], colour[1], colour[2], 1.0f);
    // The sun casts the cascades' shadows when the shadow pass runs.
    if (r.shadows && r.shadows_enabled) r.lighting.set_f32(lo::dir_light_count + 4, 1.0f);
}

void demo_gi_evening_sun(Renderer& r) {
    r.lighting.set_vec4(lighting_offset::light_dir, -0.4f, 0.75f, -0.53f, 0.3f);
}

void demo_gi_sun_behind_the_wall(Renderer& r) {
    r.lighting.set_vec4(lighting_offset::light_dir, -0.4f, 0.35f, 0.85f, 0.3f);
}

void demo_frame(Renderer& r, Scene& scene, const OrbitCamera& camera, Profiler& profiler, float time_seconds,
                float delta_seconds, void (*after_light)(Renderer&)) {
    // A surface of zero width or height counts as one pixel, which keeps the aspect ratio finite.
    const uint32_t w = std::max<uint32_t>(1, r.surface_config.width),
                   h = std::max<uint32_t>(1, r.surface_config.height);
    renderer_camera_3d_set(r, orbit_view(camera), perspective(camera.fov_y, float(w) / float(h), 0.1f, 500.0f));
    demo_sun_light(r);
    // Must come after `demo_sun_light`, which would otherwise overwrite the hook's values, and
    // before the preparation.
    if (after_light) after_light(r);
    screen_space_before_prepare(r, scene);
    renderer_scene_prepare(r, scene, profiler);
    frame_uniforms_update(r, time_seconds, delta_seconds);
    render_frame_3d(r, scene, profiler);
    profiler_end_frame(profiler, r.device);
}

}  // namespace alder::demo
