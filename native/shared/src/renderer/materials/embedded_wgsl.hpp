// The materials' WGSL texts, embedded at build time from the .wgsl files beside this header.
#pragma once

#include <string_view>

namespace alder::embedded_wgsl {
// The extern is needed on each of these: a const object at namespace scope otherwise has internal
// linkage, and would need its own initializer in every source file that includes this header.
extern const std::string_view scene_shader;
extern const std::string_view scene_shading_low_tier;
extern const std::string_view scene_shading_mobile;
extern const std::string_view froxel_assign;
extern const std::string_view froxel_scene_declarations;
extern const std::string_view froxel_scene_loop;
extern const std::string_view scene_local_shadows;
extern const std::string_view local_shadow_sampling;
extern const std::string_view material_abi;
extern const std::string_view material_common_pbr;
extern const std::string_view material_common_shadows;
extern const std::string_view material_common_fog;
extern const std::string_view material_common_tonemap;
extern const std::string_view material_common_sky;
extern const std::string_view material_common_instance_lod;
extern const std::string_view material_common_local_shadows;
extern const std::string_view material_common_local_shadows_sampling;
extern const std::string_view material_test_minimal;
// layered_pbr_common_wgsl returns this view as it is, so callers share the embedded text and must
// not expect a null-terminated copy; a string_view promises no terminator.
extern const std::string_view layered_pbr_common;
extern const std::string_view layered_pbr_contract;
}  // namespace alder::embedded_wgsl
