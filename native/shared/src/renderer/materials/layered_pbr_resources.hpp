// The renderer's layered-material objects, made on first need.
#pragma once

#include "engine/renderer/core/targets.hpp"

namespace alder {

struct LayeredResources {
    TargetTexture sheen_lut;  // "scene_sheen_albedo_lut"
};

}  // namespace alder
