// Volumetric fog's CPU side: the eight nearest point lights, the 720-byte parameter block, the
// frame counter and the history rule.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "engine/renderer/core/matrix_bounds.hpp"

namespace alder {

// A point light as the lighting block holds it: position, range, colour, intensity.
struct FogLightRecord {
    std::array<float, 3> position{};
    float range = 0.0f;
    std::array<float, 3> color{};
    float intensity = 0.0f;
};

struct FogLight {
    std::array<float, 4> pos_range{};
    std::array<float, 4> color{};
    bool operator==(const FogLight&) const = default;
};

inline constexpr uint32_t kFogMaxLights = 8;
struct FogLightSelection {
    std::array<FogLight, kFogMaxLights> lights{};
    uint32_t count = 0;
};
// Lights with range > 0, intensity x scale > 0 and reach inside the far depth, nearest first
// (total order on the distance, list order on ties), at most eight.
FogLightSelection fog_lights_select(std::span<const FogLightRecord> lights, const std::array<float, 3>& camera,
                                    float far_depth, float point_light_scale);

struct FogSettings {
    bool enabled = false;
    float density = 0.02f;
    float height_reference = 0.0f;
    float falloff = 0.1f;
    float far_depth = 80.0f;
    std::array<float, 3> ambient{0.5f, 0.55f, 0.6f};
    float sun_scatter = 1.0f;
    float point_light_scatter = 1.0f;
    float anisotropy = 0.4f;
};

// Carried between frames.
struct FogRuntime {
    Mat4 prev_view_proj{};
    float prev_far = 0.0f;
    uint32_t counter = 0;  // 0..1023
    bool active_last_frame = false;
};

inline constexpr float kFogNear = 0.3f;
inline constexpr uint32_t kFogGrid[3] = {160, 90, 64};

uint32_t fog_counter_advance(uint32_t counter);  // (counter + 1) mod 1024
float fog_far_depth(const FogSettings& s);       // max(setting, 1.2)
float fog_history_weight(float far_depth, const FogRuntime& rt);
// Density > 0, enabled, a perspective projection (P[2][3] < -0.5), the path tracer not owning
// the frame.
bool fog_runs(const FogSettings& s, const Mat4& proj, bool pt_owns_frame);

// Inverse of a rigid view matrix: rotation transposed, translation -R^T t.
Mat4 fog_inverse_view(const Mat4& view);

struct FogFrame {
    Mat4 view{};
    Mat4 proj{};  // unjittered
    std::array<Mat4, 3> cascade_vps{};
    std::array<float, 3> cascade_splits{};
    bool cascades_available = false;
    std::array<float, 3> sun_dir{};
    std::array<float, 3> sun_color{};
    float sun_intensity = 0.0f;
};

inline constexpr size_t kFogParamsBytes = 720;
std::array<uint8_t, kFogParamsBytes> fog_params_bytes(const FogSettings& s, const FogRuntime& rt, const FogFrame& f,
                                                      float history_weight, const FogLightSelection& lights);

}  // namespace alder
