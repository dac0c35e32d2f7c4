// Directional shadow geometry: the three cascade fits with their caches, the clipmap levels of
// the virtual shadow maps, the caster cache key and the frustum of a cascade or level.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "engine/renderer/core/matrix_bounds.hpp"
#include "engine/renderer/scene/queries.hpp"

namespace alder {

struct ShadowResources;

using Vec3 = std::array<float, 3>;

// Light axes from a direction towards the light: d normalised ((0, 1, 0) when its length is at
// most 1e-6 or not finite), up (0, 1, 0) or (1, 0, 0) when |d.y| > 0.99, right = cross(up, d)
// normalised, lup = cross(d, right).
struct LightAxes {
    Vec3 d{};
    Vec3 up{};
    Vec3 right{};
    Vec3 lup{};
};
LightAxes light_axes(const Vec3& light_dir);

// Right-handed look-at: rows side, camera up and -forward with forward = normalize(target - eye),
// side = normalize(forward x up), camera up = side x forward.
Mat4 look_at_rh(const Vec3& eye, const Vec3& target, const Vec3& up);

// Practical splits with weight 0.5: (split 1, split 2, far).
std::array<float, 3> cascade_splits(float near_d, float far_d);

// Fits the three cascades to the camera's view slices and writes their view-projections and
// the splits into `s`. A fit that stays inside last frame's square and depth range keeps its
// matrix bit for bit. `projection` is read only at [0][0] and [1][1].
void compute_cascade_vps(ShadowResources& s, const Vec3& light_dir, const Mat4& view, const Mat4& projection,
                         float near_d, float far_d, const std::optional<WorldBox>& caster_bounds);

// One clipmap level (orthographic, centred on the camera, snapped to whole pages).
struct ClipmapLevel {
    Mat4 view_proj{};
    int32_t origin_x = 0;
    int32_t origin_y = 0;
    std::array<float, 14> view_proj_no_xy{};  // elements 0..11, 14, 15
};
static_assert(sizeof(ClipmapLevel) == 128);

struct ClipmapContext {
    std::array<float, 3> radii{};
    Vec3 camera{};
    Vec3 right{};
    Vec3 up{};
    Vec3 forward{};
    std::optional<WorldBox> caster_bounds;
};
// `level` above 2 stops the program.
ClipmapLevel directional_clipmap_level(const ClipmapContext& ctx, uint32_t level);
std::array<ClipmapLevel, 3> directional_clipmap_levels(const Vec3& light_dir, const Vec3& camera,
                                                       const std::array<float, 3>& splits,
                                                       const std::optional<WorldBox>& caster_bounds);

// FNV-1a 64 over the kind byte, both values (little-endian) and the 64 matrix bytes.
uint64_t shadow_caster_cache_key(uint8_t kind, uint64_t first, uint64_t second, const Mat4& model);

// The planes of cascade or level `i` (above 2 stops the program).
Frustum cascade_frustum(const std::array<Mat4, 3>& matrices, uint32_t i);

}  // namespace alder
