/*
 * Builds the bind group layout and the bind groups that give the scene shaders their lighting
 * inputs. lighting_layout_entries lists fixed bindings and adds blocks for froxel, VSM and
 * local-light shadows; lighting_bind_group_create supplies resources at the same numbers, so an
 * edit to one must be repeated in the other. The local-shadow choice is a process-wide atomic
 * switch that lighting_layout_create settles from the device. Bind groups only read the cached
 * switch, so a layout has to be created before any group that carries local shadow maps.
 */
#include "engine/renderer/materials/lighting.hpp"

#include <atomic>

#include "engine/renderer/materials/froxel.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/render_tier.hpp"
#include "base/stop.hpp"
#include "engine/core/switches.hpp"

namespace alder {

namespace {

using gpu::ShaderStage;

constexpr ShaderStage kF = ShaderStage::Fragment;

// -1 unset, 0 off, 1 on.
std::atomic<int> g_local_switch{-1};

gpu::BindGroupEntry buffer_binding(uint32_t binding, const gpu::Buffer& b) { return {.binding = binding, .buffer = b}; }
gpu::BindGroupEntry view_binding(uint32_t binding, const gpu::TextureView& v) {
    return {.binding = binding, .texture_view = v};
}
gpu::BindGroupEntry sampler_binding(uint32_t binding, const gpu::Sampler& s) {
    return {.binding = binding, .sampler = s};
}

}  // namespace

std::vector<gpu::BindGroupLayoutEntry> lighting_layout_entries(bool froxel, bool vsm, bool local_light_shadows) {
    using T = gpu::TextureSampleType;
    using D = gpu::TextureViewDimension;
    using S = gpu::SamplerBindingType;
    // WebGPU wants a bind group to supply exactly the bindings of its layout, so these numbers are
    // a contract with lighting_bind_group_create and the shaders. Optional blocks keep their
    // numbers whatever the flags are: with only vsm true the list ends 9, 13, 14, 15.
    std::vector<gpu::BindGroupLayoutEntry> e = {
        layout_entry::uniform(0, ShaderStage::Vertex | ShaderStage::Fragment, kLightingUniformBytes),
        layout_entry::texture(1, kF, T::Float, D::D2),
        layout_entry::sampler(2, kF, S::Filtering),
        layout_entry::texture(3, kF, T::Float, D::D2),
        layout_entry::sampler(4, kF, S::Filtering),
        layout_entry::texture(5, kF, T::Depth, D::D2Array),
        layout_entry::sampler(8, kF, S::Comparison),
        layout_entry::texture(9, kF, T::Float, D::D2),
    };
    if (froxel) {
        e.push_back(layout_entry::uniform(10, kF, kFroxelParamsBytes));
        e.push_back(layout_entry::storage(11, kF, true, kFroxelCountsBytes));
        e.push_back(layout_entry::storage(12, kF, true, kFroxelIndicesBytes));
    }
    if (vsm) {
        e.push_back(layout_entry::texture(13, kF, T::Uint, D::D2Array));
        e.push_back(layout_entry::texture(14, kF, T::Depth, D::D2Array));
        e.push_back(layout_entry::uniform(15, kF, kVsmSamplingParamsBytes));
    }
    if (local_light_shadows) {
        e.push_back(layout_entry::texture(16, kF, T::Depth, D::D2Array));
        e.push_back(layout_entry::uniform(17, kF, kLocalShadowParamsBytes));
    }
    return e;
}

bool scene_local_light_shadows_compute(const gpu::Device& device) {
    int state = g_local_switch.load(std::memory_order_acquire);
    // A settled value is returned without looking at the device, so a call with another device
    // gets the first answer until scene_local_light_shadows_reset runs.
    if (state >= 0) return state == 1;
    bool on = lighting_local_light_shadows_enabled(render_tier_cell_get(),
                                                   device.limits().max_sampled_textures_per_shader_stage);
    int expected = -1;
    // Two threads may both see -1 and compute. The exchange succeeds only for the first, and the
    // reload below makes the other return that value rather than its own.
    g_local_switch.compare_exchange_strong(expected, on ? 1 : 0, std::memory_order_acq_rel);
    return g_local_switch.load(std::memory_order_acquire) == 1;
}

bool scene_local_light_shadows_cached() { return g_local_switch.load(std::memory_order_acquire) == 1; }

void scene_local_light_shadows_reset() { g_local_switch.store(-1, std::memory_order_release); }

gpu::BindGroupLayout lighting_layout_create(const gpu::Device& device, bool froxel, bool vsm) {
    bool local = scene_local_light_shadows_compute(device);
    return device.create_bind_group_layout(
        {.label = "lighting_layout", .entries = lighting_layout_entries(froxel, vsm, local)});
}

gpu::BindGroup lighting_bind_group_create(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                          const std::string& label, const LightingSources& s,
                                          const gpu::TextureView& env_view, const gpu::TextureView& env_diffuse_view) {
    std::vector<gpu::BindGroupEntry> entries = {
        buffer_binding(0, s.lighting_buffer),
        view_binding(1, env_view),
        sampler_binding(2, s.env_sampler),
        view_binding(3, s.brdf_view),
        sampler_binding(4, s.brdf_sampler),
        view_binding(5, s.shadows.cascade_array),
        sampler_binding(8, s.shadows.comparison_sampler),
        view_binding(9, env_diffuse_view),
    };
    // A non-null froxel pointer must go with a layout created with froxel true, and a null one
    // with false.
    if (s.froxel) {
        entries.push_back(buffer_binding(10, s.froxel->params));
        entries.push_back(buffer_binding(11, s.froxel->counts));
        entries.push_back(buffer_binding(12, s.froxel->indices));
    }
    if (s.shadows.vsm_requested) {
        if (!s.shadows.has_page_table) stop("requested VSM requires a page table");
        entries.push_back(view_binding(13, s.shadows.vsm_page_table));
        entries.push_back(view_binding(14, s.shadows.vsm_physical_pages));
        entries.push_back(buffer_binding(15, s.shadows.vsm_params));
    }
    // The switch is tested as well as the input flag because lighting_layout_create adds bindings
    // 16 and 17 only when the switch is on.
    if (s.shadows.has_local_shadows && scene_local_light_shadows_cached()) {
        entries.push_back(view_binding(16, s.shadows.local_shadow_maps));
        entries.push_back(buffer_binding(17, s.shadows.local_shadow_params));
    }
    return device.create_bind_group({.label = label, .layout = layout, .entries = std::move(entries)});
}

}  // namespace alder
