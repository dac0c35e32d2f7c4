// The GI family's WGSL texts, embedded at build time from the .wgsl files beside this header.
#pragma once

#include <string_view>

namespace alder::gi_wgsl {
extern const std::string_view occlusion_reduce;
extern const std::string_view impulse_field;
extern const std::string_view sdf_clipmap_bake;
extern const std::string_view card_capture;
extern const std::string_view card_light_common;
extern const std::string_view card_light;
extern const std::string_view card_light_hw;
extern const std::string_view card_lookup;
extern const std::string_view ray_query_hit;
extern const std::string_view gi_instance;
extern const std::string_view wsrc_bake_common;
extern const std::string_view wsrc_bake;
extern const std::string_view wsrc_bake_hw;
extern const std::string_view sdf_triangle_distance;
extern const std::string_view sdf_node_bake;
}  // namespace alder::gi_wgsl
