// The WGSL text of the 3D immediate pipeline (forward-lit 96-byte vertices with optional skinning
// into the four scene targets), which construction builds its module from.
#pragma once

#include <string>
#include <string_view>

namespace alder {

std::string_view shader_3d_text();

}  // namespace alder
