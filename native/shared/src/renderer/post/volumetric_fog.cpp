#include "engine/renderer/post/volumetric_fog.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace alder {

namespace {
// IEEE 754 total order as a signed integer key.
int32_t total_order_key(float f) {
    const int32_t i = std::bit_cast<int32_t>(f);
    return i < 0 ? int32_t(i ^ 0x7fffffff) : i;
}
}  // namespace

FogLightSelection fog_lights_select(std::span<const FogLightRecord> lights, const std::array<float, 3>& cam,
                                    float far_depth, float scale) {
    struct Kept {
        float key;
        FogLight light;
    };
    std::vector<Kept> kept;
    for (const FogLightRecord& l : lights) {
        const float k = l.intensity * scale;
        if (!(l.range > 0.0f) || !(k > 0.0f)) continue;
        const float dx = cam[0] - l.position[0], dy = cam[1] - l.position[1], dz = cam[2] - l.position[2];
        const float dist = std::sqrt(dx * dx + dy * dy + dz * dz);
        if (!(dist - l.range < far_depth)) continue;
        kept.push_back({dist, {{l.position[0], l.position[1], l.position[2], l.range},
                               {l.color[0] * k, l.color[1] * k, l.color[2] * k, 0.0f}}});
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Kept& a, const Kept& b) { return total_order_key(a.key) < total_order_key(b.key); });
    FogLightSelection out;
    out.count = uint32_t(std::min<size_t>(kept.size(), kFogMaxLights));
    for (uint32_t i = 0; i < out.count; ++i) out.lights[i] = kept[i].light;
    return out;
}

uint32_t fog_counter_advance(uint32_t counter) { return (counter + 1) % 1024; }

float fog_far_depth(const FogSettings& s) { return std::isfinite(s.far_depth) ? std::max(s.far_depth, 1.2f) : 1.2f; }

float fog_history_weight(float far_depth, const FogRuntime& rt) {
    return rt.active_last_frame && far_depth == rt.prev_far ? 0.9f : 0.0f;
}

bool fog_runs(const FogSettings& s, const Mat4& proj, bool pt_owns_frame) {
    return s.density > 0.0f && s.enabled && proj[11] < -0.5f && !pt_owns_frame;
}

Mat4 fog_inverse_view(const Mat4& v) {
    Mat4 out{};
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) out[c * 4 + r] = v[r * 4 + c];
    for (int r = 0; r < 3; ++r) out[12 + r] = -(v[r * 4 + 0] * v[12] + v[r * 4 + 1] * v[13] + v[r * 4 + 2] * v[14]);
    out[15] = 1.0f;
    return out;
}

namespace {
void put(uint8_t* b, size_t offset, std::initializer_list<float> values) {
    for (float v : values) {
        std::memcpy(b + offset, &v, 4);
        offset += 4;
    }
}
}  // namespace

std::array<uint8_t, kFogParamsBytes> fog_params_bytes(const FogSettings& s, const FogRuntime& rt, const FogFrame& f,
                                                      float history_weight, const FogLightSelection& lights) {
    std::array<uint8_t, kFogParamsBytes> out{};
    uint8_t* b = out.data();
    const Mat4 inv_view = fog_inverse_view(f.view);
    std::memcpy(b + 0, inv_view.data(), 64);
    std::memcpy(b + 64, rt.prev_view_proj.data(), 64);
    for (int i = 0; i < 3; ++i) std::memcpy(b + 128 + 64 * i, f.cascade_vps[size_t(i)].data(), 64);
    put(b, 320, {f.cascade_splits[0], f.cascade_splits[1], f.cascade_splits[2], f.cascades_available ? 1.0f : 0.0f});
    put(b, 336, {f.proj[0], f.proj[5], f.proj[8], f.proj[9]});
    const float far = fog_far_depth(s);
    put(b, 352, {kFogNear, far, std::log(far / kFogNear), history_weight});
    put(b, 368, {f.proj[10], f.proj[14], float(rt.counter), float(lights.count)});
    put(b, 384, {float(kFogGrid[0]), float(kFogGrid[1]), float(kFogGrid[2]), 0.0f});
    put(b, 400, {s.density, s.height_reference, s.falloff, s.anisotropy});
    put(b, 416, {s.ambient[0], s.ambient[1], s.ambient[2], 0.0f});
    const auto& d = f.sun_dir;
    const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    std::array<float, 3> dir{};
    if (len >= 1e-6f) dir = {d[0] / len, d[1] / len, d[2] / len};
    put(b, 432, {dir[0], dir[1], dir[2], 0.0f});
    float sc = s.sun_scatter * f.sun_intensity / (4.0f * std::numbers::pi_v<float>);
    if (len < 1e-6f || !(sc > 0.0f)) sc = 0.0f;
    put(b, 448, {f.sun_color[0] * sc, f.sun_color[1] * sc, f.sun_color[2] * sc, sc});
    for (uint32_t i = 0; i < kFogMaxLights; ++i) {
        std::memcpy(b + 464 + 32 * i, lights.lights[i].pos_range.data(), 16);
        std::memcpy(b + 480 + 32 * i, lights.lights[i].color.data(), 16);
    }
    return out;
}

}  // namespace alder
