// Texture constants; textures are loaded with the natives directly.
#pragma once

// Filter mode for alder_set_texture_filter: sample without smoothing.
inline constexpr double FILTER_NEAREST = 1;

void initTexturesModule();
