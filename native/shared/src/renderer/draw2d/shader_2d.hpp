// WGSL of the 2D pipeline, embedded at build time from shader_2d.wgsl beside this header.
#pragma once

#include <string_view>

namespace alder::draw2d_wgsl {
extern const std::string_view shader_2d;
}  // namespace alder::draw2d_wgsl
