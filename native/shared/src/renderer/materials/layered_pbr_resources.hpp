// The renderer's layered-material objects, made on first need.
#pragma once

#include <memory>

#include "engine/renderer/core/targets.hpp"
#include "engine/renderer/materials/layered_pbr_scene.hpp"

namespace alder {

struct LayeredResources {
    TargetTexture sheen_lut;                       // "scene_sheen_albedo_lut"
    std::unique_ptr<LayeredSceneResources> scene;  // built by layered_scene_pipelines_ensure
};

}  // namespace alder
