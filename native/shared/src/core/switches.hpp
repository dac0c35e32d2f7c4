// Environment switches (variables beginning with ALDER_): the engine-wide accessors and the
// parsers of single switches. Cached accessors read their variable once, at the first call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/switch_grammar.hpp"

namespace alder {

enum class VisibilityBufferMode : uint8_t { None = 0, Validate = 1, Debug = 2, Shade = 3 };
const char* visibility_buffer_mode_name(VisibilityBufferMode mode);
VisibilityBufferMode visibility_buffer_mode_parse(std::optional<std::string_view> text);
std::optional<bool> texture_stream_raise_parse(std::optional<std::string_view> text);
bool refractive_reflections_parse(std::optional<std::string_view> text);

// ---- cached accessors ----
bool vsm_enabled();
bool gpu_time_enabled();
VisibilityBufferMode visibility_buffer_mode();
bool sorted_interleaving_enabled();
uint64_t texture_stream_budget_bytes();
bool temporal_reactive_enabled();
bool pipeline_log_enabled();
bool graph_debug_markers_enabled();
uint64_t max_models();
const std::string& skip_list();
bool skip_list_contains(std::string_view name);  // the ALDER_SKIP list names this piece
bool texture_stream_raise();
bool skip_sky_enabled();
bool refractive_reflections_enabled();

// ALDER_FORCE_RENDER_TIER: its text (absent when unset or not valid text) and its render-tier word
// (0 for none).
struct ForcedRenderTier {
    std::optional<std::string> text;
    uint8_t tier = 0;
};
const ForcedRenderTier& forced_render_tier();
// ALDER_MATERIAL_TIER's material-tier word (0 for none).
uint8_t forced_material_tier();

// The three switches that depend on the render tier take what they need from the caller, so that
// this module does not depend on the renderer:
// - render_tier_cell: the process-wide render-tier cell's value (0 while unset);
// - forced_tier: ALDER_FORCE_RENDER_TIER decoded with the render-tier words (0 for none).
bool local_light_shadows_enabled(uint8_t render_tier_cell);
bool lighting_local_light_shadows_enabled(uint8_t render_tier_cell, uint32_t max_sampled_textures_per_shader_stage);
bool gpu_driven_disabled(uint8_t forced_tier);

// ---- read at every call ----
bool transparent_gi_override();
bool transmitted_shadows_enabled();

// Test hook: forgets every cached value.
void switches_reset();

}  // namespace alder
