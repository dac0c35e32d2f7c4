// Volumetric fog's CPU side: the eight nearest point lights, the 720-byte parameter block, the
// frame counter and the history rule.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/renderer/core/matrix_bounds.hpp"
#include "platform/gpu/gpu.hpp"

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
    Mat4 prev_view_proj{};  // the previous frame's, unjittered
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

struct Profiler;

// GPU objects, built once on the first frame that runs the fog.
struct FogResources {
    std::array<gpu::Texture, 2> scatter;  // "vfog_scatter_0", "vfog_scatter_1"
    std::array<gpu::TextureView, 2> scatter_views;
    gpu::Texture integrated;  // "vfog_integrated"
    gpu::TextureView integrated_view;
    gpu::Sampler sampler;  // "vfog_sampler"
    gpu::Buffer params;    // "vfog_params", 720 bytes
    gpu::ComputePipeline scatter_pipeline, integrate_pipeline;
    gpu::RenderPipeline apply_pipeline;
    gpu::BindGroupLayout scatter_layout, integrate_layout, apply_layout;
    std::array<gpu::BindGroup, 2> scatter_bgs;    // [0] reads 0 and writes 1, [1] the reverse
    std::array<gpu::BindGroup, 2> integrate_bgs;  // reading scatter 1 and scatter 0
    gpu::BindGroup apply_bg;                      // built on first use, emptied with the targets
};

// The cascade depth array (three layers) and its comparison sampler feed the sun's visibility.
FogResources fog_resources_create(const gpu::Device& device, const gpu::TextureView& cascades,
                                  const gpu::Sampler& comparison_sampler);
std::string fog_shader_text(std::string_view body_name);  // "scatter", "integrate" or "apply"

// Scatter, integrate and apply for one frame; `counter_before` is the counter before it advanced
// (its parity picks the history volume). The parameters are written first.
void fog_record(FogResources& f, const gpu::Device& device, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                Profiler& profiler, const std::array<uint8_t, kFogParamsBytes>& params, uint32_t counter_before,
                const gpu::TextureView& scene_depth, const gpu::TextureView& composed);

}  // namespace alder
