// Froxel light assignment: up to 256 point lights sorted into a 16 x 9 x 24 grid of view-space
// cells by the compute shader cs_main, read by the clustered point-light loop.
#pragma once

#include <array>
#include <cstdint>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/core/lazy_pipeline.hpp"

namespace alder {

inline constexpr uint32_t kFroxelGridX = 16, kFroxelGridY = 9, kFroxelGridZ = 24;
inline constexpr uint32_t kFroxelCells = kFroxelGridX * kFroxelGridY * kFroxelGridZ;  // 3,456
inline constexpr uint32_t kFroxelMaxLights = 256;
inline constexpr uint64_t kFroxelParamsBytes = 176;
inline constexpr uint64_t kFroxelLightsBytes = 16 + 32 * kFroxelMaxLights;               // 8,208
inline constexpr uint64_t kFroxelCountsBytes = 4ull * kFroxelCells;                      // 13,824
inline constexpr uint64_t kFroxelIndicesBytes = 4ull * kFroxelCells * kFroxelMaxLights;  // 3,538,944

using FroxelMat4 = std::array<float, 16>;  // column-major

struct FroxelResources {
    LazyPipelineRef pipeline;     // "froxel_assign_pipeline", built on first use
    gpu::BindGroupLayout layout;  // "froxel_assign_layout"
    gpu::Buffer params;           // "froxel_params"
    gpu::Buffer lights;           // "froxel_lights"
    gpu::Buffer counts;           // "froxel_counts"
    gpu::Buffer indices;          // "froxel_indices"
    gpu::BindGroup bind_group;    // "froxel_assign_bg"
};

// Froxel resources are made unless ALDER_DISABLE_FROXEL is exactly "1", and only on a device
// with two storage buffers per stage and a storage binding that holds the index lists.
bool froxel_resources_allowed(const gpu::Limits& limits);
FroxelResources froxel_assign_create(const gpu::Device& device);

// The projection terms (c, d) with view depth = -d / (ndc_z + c).
std::array<float, 2> froxel_projection_terms(const FroxelMat4& projection);
struct FroxelDepthRange {
    float near = 0.001f;
    float far = 1.0f;
};
FroxelDepthRange froxel_depth_range(float c, float d);

// Render size: the surface size times the dynamic-resolution scale in [0.15, 1], rounded, >= 1.
std::array<uint32_t, 2> froxel_render_size(uint32_t surface_width, uint32_t surface_height, float scale);
// Point-light count saturated to an integer and capped at 256.
uint32_t froxel_light_count(double point_light_count);

struct FroxelFrame {
    FroxelMat4 view{};
    FroxelMat4 projection{};
    FroxelMat4 inverse_projection{};
    uint32_t render_width = 1;
    uint32_t render_height = 1;
    uint32_t light_count = 0;
};
std::array<uint8_t, kFroxelParamsBytes> froxel_params_bytes(const FroxelFrame& frame);
// `point_lights` holds 256 records of 32 bytes (position xyz + range, colour rgb + intensity).
std::array<uint8_t, kFroxelLightsBytes> froxel_lights_bytes(uint32_t light_count, const uint8_t* point_lights);

// Writes both blocks and records the 4 x 3 x 6 workgroup dispatch.
void froxel_assign_record(FroxelResources& froxel, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                          const std::array<uint8_t, kFroxelParamsBytes>& params,
                          const std::array<uint8_t, kFroxelLightsBytes>& lights);

// The per-frame assignment (frame pass froxel_assign): nothing when ALDER_SKIP lists
// "froxel_assign"; otherwise the render size from the surface size and the dynamic-resolution
// scale, the light count capped at 256, both blocks written and the dispatch recorded.
struct FroxelPassInputs {
    FroxelMat4 view{};
    FroxelMat4 projection{};
    FroxelMat4 inverse_projection{};
    uint32_t surface_width = 1;
    uint32_t surface_height = 1;
    float resolution_scale = 1.0f;
    double point_light_count = 0.0;
    const uint8_t* point_lights = nullptr;  // 256 records of 32 bytes
};
// True when the dispatch was recorded.
bool froxel_assign_pass(FroxelResources& froxel, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                        const FroxelPassInputs& in);

}  // namespace alder
