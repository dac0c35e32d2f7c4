// The renderer's layered-material objects, made on first need.
#pragma once

#include <memory>

#include "engine/renderer/core/targets.hpp"
#include "engine/renderer/materials/layered_pbr_scene.hpp"
#include "engine/renderer/materials/layered_pbr_ssr.hpp"
#include "engine/renderer/passes/layered_pbr_refraction.hpp"

namespace alder {

struct LayeredResources {
    TargetTexture sheen_lut;                       // "scene_sheen_albedo_lut"
    std::unique_ptr<LayeredSceneResources> scene;  // built by layered_scene_pipelines_ensure
    std::unique_ptr<IridescenceSsrResources> iridescence;
    std::unique_ptr<LayeredRefractiveResources> refractive;  // built by layered_refractive_pipelines_ensure
    gpu::BindGroup iridescence_ssr_bind_group;  // made by the SSR pass for the current metadata target
    bool iridescence_active = false;            // the metadata target was drawn this frame
};

}  // namespace alder
