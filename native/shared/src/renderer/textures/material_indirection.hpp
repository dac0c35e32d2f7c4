// Global material, texture and sampler tables reached from shaders through 32-bit identifiers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/slot_pool.hpp"
#include "platform/gpu/gpu.hpp"
#include "engine/renderer/textures/texture_store.hpp"

namespace alder {

// Identifiers: 20 bits of slot number, 12 of generation.
using ResourceIdLayout = SlotLayout<20, 12>;
inline constexpr uint32_t kResourceSlotMask = uint32_t(ResourceIdLayout::kNumberMask);
inline constexpr uint32_t kResourceGenerationShift = ResourceIdLayout::kIndexBits;
inline constexpr uint32_t kResourceCapacityCap = 0xfffff;

struct GlobalMaterialRecord {
    uint32_t header[4];
    float base_color[4];
    float metal_rough[4];
    float emissive[4];
    float spec_gloss[4];
    float shading_model[4];
    float foliage_params[4];
    uint32_t texture_ids_0[4];
    uint32_t texture_ids_1[4];
    uint32_t texture_ids_2[4];
    uint32_t sampler_ids_0[4];
    uint32_t sampler_ids_1[4];
    float uv_transforms[10][4];
};
static_assert(sizeof(GlobalMaterialRecord) == 352);

// Record zero: the diagnostic fallback.
GlobalMaterialRecord global_material_record_zero();

struct MaterialTierInfo {
    std::optional<std::string> warning;
    uint32_t binding_array_elements_limit = 0;
    uint32_t sampler_binding_array_elements_limit = 0;
    uint32_t array_layers_limit = 0;
    uint32_t sampled_textures_per_stage = 0;
    uint32_t samplers_per_stage = 0;
    uint32_t max_records = 0;
    uint32_t texture_count = 0;
    uint32_t sampler_count = 0;
    uint32_t array_layers = 0;
    bool binding_arrays = false;
    bool non_uniform_indexing = false;
    uint8_t natural_tier = 0;
    uint8_t effective_tier = 0;
    uint8_t requested_tier = 0;
};

// Reads ALDER_MATERIAL_TIER and ALDER_FORCE_RENDER_TIER.
MaterialTierInfo material_tier_select(gpu::Features features, const gpu::Limits& limits);
MaterialTierInfo material_tier_resolve(gpu::Features features, const gpu::Limits& limits, uint8_t natural,
                                       uint8_t requested);
uint8_t material_tier_natural(gpu::Features features, const gpu::Limits& limits);

template <typename T>
struct ResourceSlot {
    std::optional<T> payload;
    bool live = false;
    std::optional<uint64_t> retire_epoch;
};

// A retired slot keeps its payload and generation until the GPU is past its retirement epoch.
template <typename T>
struct ResourceTable : SlotPool<ResourceSlot<T>, ResourceIdLayout> {
    uint32_t live_count = 0;
    uint32_t capacity = 0;
};

struct RevisionCounters {
    std::shared_ptr<std::atomic<uint64_t>> submitted;
    std::shared_ptr<std::atomic<uint64_t>> completed;
};
RevisionCounters revision_counters_new();
// Raises a counter to at least v (never lowers it).
void revision_raise(std::atomic<uint64_t>& counter, uint64_t v);

struct GlobalMaterialIndirection {
    MaterialTierInfo tier;
    gpu::Device device;  // null: CPU tables only (tests)
    ResourceTable<GlobalMaterialRecord> materials;
    ResourceTable<GlobalTextureEntry> textures;
    ResourceTable<gpu::Sampler> samplers;
    GlobalMaterialRecord record_zero{};
    RevisionCounters epochs;
    bool records_dirty = true;
    bool record_buffer_replaced = false;
    bool tables_dirty = true;
    uint32_t record_capacity = 0;
    gpu::Buffer generations_buffer;  // "global_resource_generations"
    gpu::Buffer records_buffer;      // "global_material_records"
    gpu::TextureView fallback_view;
    gpu::Sampler fallback_sampler;
    gpu::BindGroupLayout layout;  // tier A only
    gpu::BindGroup bind_group;    // tier A only
};

std::shared_ptr<GlobalMaterialIndirection> global_material_indirection_create(const gpu::Device& device);
// With explicit capabilities; a null device makes no GPU objects.
std::shared_ptr<GlobalMaterialIndirection> global_material_indirection_create(const gpu::Device& device,
                                                                              gpu::Features features,
                                                                              const gpu::Limits& limits);
void global_material_set_fallbacks(GlobalMaterialIndirection& g, gpu::TextureView view, gpu::Sampler sampler);
ResourceId global_texture_register(GlobalMaterialIndirection& g, GlobalTextureEntry entry);
bool global_texture_replace(GlobalMaterialIndirection& g, ResourceId id, GlobalTextureEntry entry);
bool global_texture_release(GlobalMaterialIndirection& g, gpu::Queue queue, ResourceId id);
ResourceId global_sampler_register(GlobalMaterialIndirection& g, gpu::Sampler sampler);
ResourceId global_material_register(GlobalMaterialIndirection& g, GlobalMaterialRecord record);
uint32_t global_material_release(GlobalMaterialIndirection& g, gpu::Queue queue, std::vector<ResourceId>& ids);
void global_material_indirection_flush(GlobalMaterialIndirection& g, gpu::Queue queue);

// Generation-table entry (x texture generation, y sampler generation, z flags, w semantic code) of
// each slot number, entry 0 all zero; as the flush writes it.
std::vector<uint32_t> global_generation_table(const GlobalMaterialIndirection& g);
uint32_t global_texture_flags(const GlobalTextureEntry& e);
uint32_t global_texture_semantic_code(uint8_t semantic);

// WGSL prepended to the GPU-driven opaque passes: constants, records, group 2 and lookups.
const char* global_material_indirection_wgsl();

}  // namespace alder
