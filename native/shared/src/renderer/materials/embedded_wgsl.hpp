// The materials' WGSL texts, embedded at build time from the .wgsl files beside this header.
#pragma once

#include <string_view>

namespace alder::embedded_wgsl {
extern const std::string_view scene_shader;
extern const std::string_view scene_shading_low_tier;
extern const std::string_view scene_shading_mobile;
extern const std::string_view froxel_assign;
extern const std::string_view froxel_scene_declarations;
extern const std::string_view froxel_scene_loop;
}  // namespace alder::embedded_wgsl
