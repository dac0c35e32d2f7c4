// WGSL texts the construction builds modules from: the 3D immediate pipeline's (forward-lit 96-byte
// vertices with optional skinning into the four scene targets) and the scene compose that carries
// the HDR image unchanged while its effects are off.
#pragma once

#include <string>
#include <string_view>

namespace alder {

std::string_view shader_3d_text();
std::string frame_scene_compose_shader_text();

}  // namespace alder
