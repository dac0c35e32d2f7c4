/*
 * Turns a light direction and the camera into orthographic light matrices, by two independent
 * routes that share light_axes and the caster box. compute_cascade_vps slices the view frustum at
 * the splits, wraps each slice in a sphere and either keeps the cached matrix or fits a new one,
 * so its output depends on state left in ShadowResources by earlier calls. The clipmap route keeps
 * no state: each level is rebuilt from its radius and the camera position, and stability comes
 * from snapping alone. Matrices are column-major, with translation in elements 12 to 14, and map
 * depth to 0 at the end nearest the light and 1 at the far end.
 */
#include "engine/renderer/shadows/cascades.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base/stop.hpp"
#include "engine/renderer/scene/records.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"

namespace alder {

namespace {

float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 add_scaled(const Vec3& a, const Vec3& b, float k) { return {a[0] + b[0] * k, a[1] + b[1] * k, a[2] + b[2] * k}; }
// A zero-length input divides by zero and yields non-finite components, so callers must rule it
// out or test the result.
Vec3 normalize(const Vec3& a) {
    const float len = std::sqrt(dot(a, a));
    return {a[0] / len, a[1] / len, a[2] / len};
}
bool finite3(const Vec3& a) { return std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]); }

// Bits 0, 1 and 2 of k pick max over min for x, y and z: k = 5 gives (max x, min y, max z).
Vec3 box_corner(const WorldBox& b, int k) {
    return {(k & 1) ? b.max[0] : b.min[0], (k & 2) ? b.max[1] : b.min[1], (k & 4) ? b.max[2] : b.min[2]};
}

// Grows (toward, away) to reach every corner of the caster box seen from `centre`; corners that
// are not finite are passed over.
void reach_casters(std::array<float, 2>& need, const std::optional<WorldBox>& bounds, const Vec3& d,
                   const Vec3& centre) {
    if (!bounds) return;
    for (int k = 0; k < 8; ++k) {
        // d points towards the light, so a positive tp extends the toward side and a negative one
        // the away side.
        const float tp = dot(d, sub(box_corner(*bounds, k), centre));
        if (!std::isfinite(tp)) continue;
        need[0] = std::max(need[0], tp);
        need[1] = std::max(need[1], -tp);
    }
}

}  // namespace

// Needs eye and target apart and up not parallel to the line between them, otherwise a normalize
// here has no length to divide by.
Mat4 look_at_rh(const Vec3& eye, const Vec3& target, const Vec3& up) {
    const Vec3 f = normalize(sub(target, eye));
    const Vec3 s = normalize(cross(f, up));
    const Vec3 u = cross(s, f);
    Mat4 m{};
    for (int i = 0; i < 3; ++i) {
        m[i * 4 + 0] = s[i];
        m[i * 4 + 1] = u[i];
        m[i * 4 + 2] = -f[i];
    }
    // The translation moves eye to the origin. Element 14 has the opposite sign because its row
    // holds -f.
    m[12] = -dot(s, eye);
    m[13] = -dot(u, eye);
    m[14] = dot(f, eye);
    m[15] = 1.0f;
    return m;
}

namespace {

bool matrix_finite(const Mat4& m) {
    for (const float v : m)
        if (!std::isfinite(v)) return false;
    return true;
}

// Saturating float to i32; NaN gives 0.
int32_t saturate_i32(float v) {
    if (v != v) return 0;
    // As a float, 2147483647 rounds to 2147483648, so >= also catches the first value the cast
    // could not represent.
    if (v >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

}  // namespace

LightAxes light_axes(const Vec3& light_dir) {
    LightAxes a;
    const float len = std::sqrt(dot(light_dir, light_dir));
    a.d = (len <= 1e-6f || !std::isfinite(len)) ? Vec3{0.0f, 1.0f, 0.0f}
                                                : Vec3{light_dir[0] / len, light_dir[1] / len, light_dir[2] / len};
    // A nearly vertical light would make cross(up, d) almost vanish, so x takes over as up. For d
    // = (0, 1, 0) this gives right = (0, 0, 1) and lup = (1, 0, 0).
    a.up = std::fabs(a.d[1]) > 0.99f ? Vec3{1.0f, 0.0f, 0.0f} : Vec3{0.0f, 1.0f, 0.0f};
    a.right = normalize(cross(a.up, a.d));
    a.lup = cross(a.d, a.right);
    return a;
}

// Averages an even split with a geometric one. For near 1 and far 27 the even splits are about
// 9.67 and 18.33, the geometric ones 3 and 9, giving about 6.33 and 13.67. near_d must not be
// zero, as it is a divisor.
std::array<float, 3> cascade_splits(float near_d, float far_d) {
    const float ratio = far_d / near_d;
    const float range = far_d - near_d;
    const float exps[2] = {0.33333334f, 0.6666667f};
    std::array<float, 3> out{0.0f, 0.0f, far_d};
    for (int i = 0; i < 2; ++i) {
        const float lin = near_d + range * float(i + 1) / 3.0f;
        out[i] = 0.5f * lin + 0.5f * near_d * std::pow(ratio, exps[i]);
    }
    return out;
}

void compute_cascade_vps(ShadowResources& s, const Vec3& light_dir, const Mat4& view, const Mat4& projection,
                         float near_d, float far_d, const std::optional<WorldBox>& caster_bounds) {
    // 1. The no-cache switch.
    if (s.cascade_cache_disabled) {
        for (CascadeFitCache& c : s.fit_caches) c.valid = false;
        for (auto& e : s.depth_extents) e = {0.0f, 0.0f};
    }
    // 2. Splits.
    const std::array<float, 3> splits = cascade_splits(near_d, far_d);
    s.splits = splits;
    // 3. Axes. The raw normalised direction is compared, so a NaN one keeps every cache invalid;
    // the axes themselves fall back to straight up and stay finite.
    const float len = std::sqrt(dot(light_dir, light_dir));
    const Vec3 raw =
        len <= 1e-6f ? Vec3{0.0f, 1.0f, 0.0f} : Vec3{light_dir[0] / len, light_dir[1] / len, light_dir[2] / len};
    const LightAxes axes = light_axes(light_dir);
    const Vec3& d = axes.d;
    if (!s.last_light_dir || (*s.last_light_dir)[0] != raw[0] || (*s.last_light_dir)[1] != raw[1] ||
        (*s.last_light_dir)[2] != raw[2]) {
        for (CascadeFitCache& c : s.fit_caches) c.valid = false;
        s.last_light_dir = raw;
    }
    // 4. Field of view and the camera's world transform.
    const float tx = 1.0f / projection[0];
    const float ty = 1.0f / projection[5];
    const Mat4 inv = mat4_inverse(view);
    const float bounds_lo[3] = {near_d, splits[0], splits[1]};
    // 5. Each cascade.
    for (int i = 0; i < 3; ++i) {
        const float zs[2] = {bounds_lo[i], splits[i]};
        std::array<Vec3, 8> corners{};
        Vec3 c{0.0f, 0.0f, 0.0f};
        int k = 0;
        for (const float z : zs) {
            for (int sy = -1; sy <= 1; sy += 2) {
                for (int sx = -1; sx <= 1; sx += 2) {
                    const std::array<float, 4> p = mat4_transform_point(inv, sx * z * tx, sy * z * ty, -z);
                    corners[k] = {p[0], p[1], p[2]};
                    for (int a = 0; a < 3; ++a) c[a] += p[a];
                    ++k;
                }
            }
        }
        // The mean of the corners and the farthest corner from it define a sphere. Unlike a box,
        // its size does not change when the camera only turns, which lets the fit stay the same.
        for (float& v : c) v /= 8.0f;
        float r2 = 0.0f;
        for (const Vec3& p : corners) {
            const Vec3 e = sub(p, c);
            r2 = std::max(r2, dot(e, e));
        }
        const float radius = std::sqrt(r2);
        CascadeFitCache& cache = s.fit_caches[i];
        // A camera that gives no finite slice keeps last frame's matrix and leaves the cache invalid.
        if (!finite3(c) || !std::isfinite(radius)) {
            cache.valid = false;
            continue;
        }
        // b. Reuse.
        if (cache.valid) {
            const float u = dot(axes.right, c), v = dot(axes.lup, c);
            // The sphere must lie wholly inside the cached square, measured along the same right
            // and lup axes the matrix was built with.
            const bool fits = std::fabs(u - cache.u) + radius <= cache.half_size &&
                              std::fabs(v - cache.v) + radius <= cache.half_size;
            // t is how far the slice moved towards the light since the fit. With radius 10 and t =
            // 2, the cached range must reach 12 toward and 8 away. Casters are measured from the
            // cached centre too, because the stored depths are relative to it.
            const float t = dot(d, sub(c, cache.centre));
            std::array<float, 2> need{radius + t, radius - t};
            reach_casters(need, caster_bounds, d, cache.centre);
            if (fits && cache.depth_toward >= need[0] && cache.depth_away >= need[1]) continue;
        }
        // c. Re-fit on the texel grid.
        const float rq = std::ceil(radius * 1.15f * 16.0f) * 0.0625f;
        const float texel = (rq + rq) / float(k_cascade_map_size);
        const float u = dot(axes.right, c), v = dot(axes.lup, c);
        // Moving the centre only in whole texels keeps static shadow edges from shimmering as the
        // camera moves.
        const float us = std::floor(u / texel) * texel, vs = std::floor(v / texel) * texel;
        const Vec3 snapped = add_scaled(add_scaled(c, axes.right, us - u), axes.lup, vs - v);
        // d-e. Depth extents with hysteresis.
        std::array<float, 2> need{rq, rq};
        reach_casters(need, caster_bounds, d, snapped);
        std::array<float, 2>& ext = s.depth_extents[i];
        // An extent grows as soon as it is too short but shrinks only when more than 4 too long,
        // and lands on even numbers. From 20, a need of 17 keeps 20, 15.5 gives 16 and 20.5 gives
        // 22. The extents outlive a cache invalidated by a light change.
        for (int a = 0; a < 2; ++a)
            if (need[a] > ext[a] || need[a] < ext[a] - 4.0f) ext[a] = 2.0f * std::ceil(need[a] * 0.5f);
        // f. Light camera.
        const Vec3 eye = add_scaled(snapped, d, ext[0]);
        // Looking along -d with axes.up makes the camera's side and up vectors equal right and
        // lup, so the texel snapping above lines up with the map's own grid.
        const Mat4 light_view = look_at_rh(eye, snapped, axes.up);
        Mat4 proj{};
        proj[0] = 1.0f / rq;
        proj[5] = 1.0f / rq;
        // The eye sits at depth 0 and the far end at 1. With extents 20 and 12 the centre lands at
        // 20 / 32 = 0.625.
        proj[10] = -1.0f / (ext[0] + ext[1]);
        proj[15] = 1.0f;
        const Mat4 vp = mat4_mul(proj, light_view);
        // A zero radius, for example, ends here through the division by rq. The previous matrix
        // then stays in place and the next call fits again.
        if (!matrix_finite(vp)) {
            cache.valid = false;
            continue;
        }
        s.cascade_vps[i] = vp;
        // g. Cache.
        cache.valid = true;
        // The snapped centre is stored, not c, since the matrix covers the square around it.
        cache.u = dot(axes.right, snapped);
        cache.v = dot(axes.lup, snapped);
        cache.centre = snapped;
        cache.half_size = rq;
        cache.depth_toward = ext[0];
        cache.depth_away = ext[1];
    }
}

ClipmapLevel directional_clipmap_level(const ClipmapContext& ctx, uint32_t level) {
    if (level > 2) stop("index out of bounds: the len is 3 but the index is " + std::to_string(level));
    // 1-3. Size and page step.
    const float r = std::fmax(ctx.radii[level], 0.5f);
    const float h = std::ceil(r * 1.1f * 16.0f) * 0.0625f;
    // One step is 1/32 of the level's width: radius 10 gives h = 11 and a step of 22 / 32 =
    // 0.6875.
    const float step = (2.0f * h) * 0.03125f;
    // 4. Page-snapped origin.
    auto origin = [&](const Vec3& axis) {
        const float dp = dot(ctx.camera, axis);
        // The origin counts whole steps: 5 units along the axis at step 0.6875 gives 7. The finite
        // test sends infinities to 0 rather than to the integer limits.
        return std::isfinite(dp) ? saturate_i32(std::floor(dp / step)) : 0;
    };
    ClipmapLevel out;
    out.origin_x = origin(ctx.right);
    out.origin_y = origin(ctx.up);
    // 5. Even depth centre.
    float centre = std::floor(dot(ctx.camera, ctx.forward) * 0.5f) * 2.0f;
    if (!std::isfinite(centre)) centre = 0.0f;
    // 6-7. Depth extents, rounded up to even numbers.
    float far_e = h, near_e = h;
    if (ctx.caster_bounds) {
        for (int k = 0; k < 8; ++k) {
            const float dk = dot(box_corner(*ctx.caster_bounds, k), ctx.forward) - centre;
            if (!std::isfinite(dk)) continue;
            far_e = std::max(far_e, dk);
            near_e = std::max(near_e, -dk);
        }
    }
    far_e = std::ceil(far_e * 0.5f) * 2.0f;
    near_e = std::ceil(near_e * 0.5f) * 2.0f;
    // 8. View: rows R, U, F.
    Mat4 v{};
    for (int i = 0; i < 3; ++i) {
        v[i * 4 + 0] = ctx.right[i];
        v[i * 4 + 1] = ctx.up[i];
        v[i * 4 + 2] = ctx.forward[i];
    }
    // Rebuilt from the integer origin, so the translation is bit-identical until the camera
    // crosses a page. One page shifts the result by step / h = 0.0625 in clip space.
    v[12] = -float(out.origin_x) * step;
    v[13] = -float(out.origin_y) * step;
    // forward points towards the light here, so far_e is the reach on the light's side, and that
    // end gets depth 0.
    v[14] = -(centre + far_e);
    v[15] = 1.0f;
    // 9-10. Projection and the record.
    Mat4 p{};
    p[0] = 1.0f / h;
    p[5] = 1.0f / h;
    p[10] = -1.0f / (near_e + far_e);
    p[15] = 1.0f;
    out.view_proj = mat4_mul(p, v);
    // Dropping elements 12 and 13 leaves values that do not change when only the page origin
    // moves, so they can tell a pure scroll from a change of scale, direction or depth range.
    for (int i = 0; i < 12; ++i) out.view_proj_no_xy[i] = out.view_proj[i];
    out.view_proj_no_xy[12] = out.view_proj[14];
    out.view_proj_no_xy[13] = out.view_proj[15];
    return out;
}

std::array<ClipmapLevel, 3> directional_clipmap_levels(const Vec3& light_dir, const Vec3& camera,
                                                       const std::array<float, 3>& splits,
                                                       const std::optional<WorldBox>& caster_bounds) {
    const LightAxes a = light_axes(light_dir);
    // The cascade split distances serve as the level radii. The initialiser is positional, and the
    // up slot takes lup, not the helper vector a.up.
    const ClipmapContext ctx{splits, camera, a.right, a.lup, a.d, caster_bounds};
    return {directional_clipmap_level(ctx, 0), directional_clipmap_level(ctx, 1), directional_clipmap_level(ctx, 2)};
}

uint64_t shadow_caster_cache_key(uint8_t kind, uint64_t first, uint64_t second, const Mat4& model) {
    // One kind byte, two 8-byte values and 64 matrix bytes make 81. Packing by hand keeps struct
    // padding out of the hash. The matrix is hashed by its bits, so 0.0 and -0.0 give different
    // input bytes.
    uint8_t bytes[81];
    bytes[0] = kind;
    for (int i = 0; i < 8; ++i) {
        bytes[1 + i] = uint8_t(first >> (8 * i));
        bytes[9 + i] = uint8_t(second >> (8 * i));
    }
    std::memcpy(bytes + 17, model.data(), 64);
    return fnv1a(kFnvOffset, bytes, sizeof bytes);
}

Frustum cascade_frustum(const std::array<Mat4, 3>& matrices, uint32_t i) {
    // Checked first because operator[] on std::array does not have to check its index.
    if (i > 2) stop("index out of bounds: the len is 3 but the index is " + std::to_string(i));
    return frustum_from_view_proj(matrices[i]);
}

}  // namespace alder
