// Render tiers, their word grammars, the adapter contract and JSON string escaping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/switches.hpp"

namespace alder {

// 1 baseline, 2 modern, 3 high-end; 0 = no tier.
inline constexpr uint8_t kTierBaseline = 1;
inline constexpr uint8_t kTierModern = 2;
inline constexpr uint8_t kTierHighEnd = 3;

// What tier detection needs from a feature set and a limit record.
struct TierCaps {
    bool texture_binding_array = false;
    bool non_uniform_indexing = false;  // sampled-texture and storage-buffer arrays
    bool indirect_first_instance = false;
    bool ray_query = false;
    uint32_t max_binding_array_elements_per_shader_stage = 0;
    uint32_t max_binding_array_sampler_elements_per_shader_stage = 0;
    uint32_t max_texture_array_layers = 0;
    uint32_t max_sampled_textures_per_shader_stage = 0;
    uint32_t max_samplers_per_shader_stage = 0;
    uint32_t max_bind_groups = 0;
    uint32_t max_color_attachments = 0;
};

struct TierSelection {
    std::optional<std::string> warning;
    TierCaps caps;  // the copied limits and capability flags
    uint8_t detected_tier = 0;
    uint8_t effective_tier = 0;
    uint8_t requested_tier = 0;
    uint8_t accepted_request = 0;
};

// "baseline", "modern", "high-end"; "none" for 0.
const char* render_tier_name(uint8_t tier);

uint8_t render_tier_detect(const TierCaps& caps);
TierSelection render_tier_resolve(const TierCaps& caps, uint8_t requested);
// Takes ALDER_FORCE_RENDER_TIER from the cached switches.
TierSelection select_render_tier(const TierCaps& caps);

// Process-wide once-set tier (0 while unset).
void render_tier_cell_set(uint8_t tier);
uint8_t render_tier_cell_get();
// Test hook: replaces the tier (0 = unset again) and returns the previous one.
uint8_t render_tier_cell_exchange(uint8_t tier);

// Adapter limits the contract looks at.
struct ContractLimits {
    uint32_t max_bind_groups = 0;
    uint32_t max_color_attachments = 0;
    uint32_t max_sampled_textures_per_shader_stage = 0;
    uint32_t max_samplers_per_shader_stage = 0;
    uint32_t max_storage_buffers_per_shader_stage = 0;
    uint64_t max_uniform_buffer_binding_size = 0;
};
std::vector<std::string> adapter_contract_shortfalls_collect(const ContractLimits& adapter, bool folded_mobile);
// The error text when the adapter falls short, else nothing.
std::optional<std::string> adapter_contract_check(const ContractLimits& adapter, bool folded_mobile);

// The text as a JSON string literal, quotes included.
std::string json_string_escape(std::string_view text);
// Double-quoted debug form: escapes quotes, backslashes and control characters.
std::string debug_quote(std::string_view text);

}  // namespace alder
