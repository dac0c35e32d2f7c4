// The renderer's GI cache objects (its `gi` record): for now the scene distance-field clipmap,
// made by the clipmap pass on its first software-path frame.
#pragma once

#include "engine/renderer/gi/sdf_clipmap_bake.hpp"
#include "engine/renderer/gi/sdf_clipmap_prep.hpp"

namespace alder {

struct Renderer;
struct Scene;

struct GiResources {
    SdfClipmapGpu clipmap;
    SdfClipmapState clipmap_state;
};

// One frame of the clipmap: the rebake decisions, then the upload and a slice batch when due.
// With hardware GI on it drops any bake in progress and records nothing.
void scene_sdf_clipmap_run(Renderer& r, const Scene& scene, gpu::CommandEncoder& encoder);

}  // namespace alder
