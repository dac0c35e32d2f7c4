// Virtual shadow sampling put into shader texts: the scene shader's directional lookup falls
// back to its cascades, and its point lights are multiplied by their local virtual shadow.
#pragma once

#include <string>
#include <string_view>

namespace alder {

// The declaration block (bindings 13, 14, 15 of group 1) and the four sampling functions.
std::string_view vsm_declarations_text();
std::string_view vsm_sampling_text();

// Stops with "scene shader missing sample_shadow marker" when the source lacks sample_shadow.
std::string vsm_scene_sampling_splice(std::string_view source);
// The forward module: the local-light section only, with its own comparison sampler.
std::string vsm_scene_helper_source(std::string_view source);

// Custom materials: the declarations at bindings 10, 11, 12 of group 1 and, when the source has
// its own cascade lookup, the virtual one in its place (the own one is kept as the fallback).
// Stops with "material shadow helper missing sample_sun_shadow" when the lookup has no caller.
std::string_view vsm_material_sampling_text();
std::string vsm_material_declarations();
std::string vsm_material_sampling_splice(std::string_view source);

}  // namespace alder
