// Environment switches (variables beginning with ALDER_): value grammars and the engine-wide
// accessors. Cached accessors read their variable once, at the first call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace alder {

// ---- grammars ----
std::string_view trim_white_space(std::string_view text);  // Unicode White_Space
std::string lower_ascii(std::string_view text);
bool on_words(std::string_view text);   // on for "1", "on", "true", "enabled"
bool off_words(std::string_view text);  // off for "0", "off", "false", "disabled"; else on
bool exact_one(std::string_view raw);   // on only for "1"
std::optional<bool> tri_state_words(std::string_view text);
std::optional<uint64_t> unsigned_decimal(std::string_view text);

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

// The three switches that depend on the render tier take what they need from the caller, so that
// this module does not depend on the renderer:
// - render_tier_cell: the process-wide render-tier cell's value (0 while unset);
// - forced_tier: ALDER_FORCE_RENDER_TIER decoded with the render-tier words (0 for none).
bool local_light_shadows_enabled(uint8_t render_tier_cell);
bool lighting_local_light_shadows_enabled(uint8_t render_tier_cell,
                                          uint32_t max_sampled_textures_per_shader_stage);
bool gpu_driven_disabled(uint8_t forced_tier);

// ---- read at every call ----
bool transparent_gi_override();
bool transmitted_shadows_enabled();

// Test hook: forgets every cached value.
void switches_reset();

}  // namespace alder
