// The texture tables' WGSL texts, embedded at build time from the .wgsl files beside this header
// (each is NUL-terminated).
#pragma once

#include <string_view>

namespace alder::textures_wgsl {
extern const std::string_view global_material_indirection;
}  // namespace alder::textures_wgsl
