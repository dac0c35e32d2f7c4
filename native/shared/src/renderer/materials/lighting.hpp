// The scene shaders' group 1: the bind group layout "lighting_layout" and its bind groups.
#pragma once

#include <string>
#include <vector>

#include "platform/gpu/gpu.hpp"

namespace alder {

struct FroxelResources;

inline constexpr uint64_t kLightingUniformBytes = 8880;
inline constexpr uint64_t kVsmSamplingParamsBytes = 6384;
inline constexpr uint64_t kLocalShadowParamsBytes = 5712;

// Entries of "lighting_layout" for a flag combination, in binding order.
std::vector<gpu::BindGroupLayoutEntry> lighting_layout_entries(bool froxel, bool vsm, bool local_light_shadows);

// Computes the scene local-light shadow switch with this device first (once per process), then
// makes the layout.
gpu::BindGroupLayout lighting_layout_create(const gpu::Device& device, bool froxel, bool vsm);

// The scene local-light shadow switch: computed once with a device; off until then.
bool scene_local_light_shadows_compute(const gpu::Device& device);
bool scene_local_light_shadows_cached();
void scene_local_light_shadows_reset();  // tests

// What the shadow work provides to group 1.
struct LightingShadowInputs {
    gpu::TextureView cascade_array;  // depth 2D array, one layer per cascade
    gpu::Sampler comparison_sampler;
    bool vsm_requested = false;
    bool has_page_table = false;
    gpu::TextureView vsm_page_table;
    gpu::TextureView vsm_physical_pages;
    gpu::Buffer vsm_params;
    bool has_local_shadows = false;
    gpu::TextureView local_shadow_maps;
    gpu::Buffer local_shadow_params;
};

struct LightingSources {
    gpu::Buffer lighting_buffer;
    gpu::Sampler env_sampler;
    gpu::TextureView brdf_view;
    gpu::Sampler brdf_sampler;
    LightingShadowInputs shadows;
    const FroxelResources* froxel = nullptr;
};

gpu::BindGroup lighting_bind_group_create(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                          const std::string& label, const LightingSources& sources,
                                          const gpu::TextureView& env_view, const gpu::TextureView& env_diffuse_view);

}  // namespace alder
