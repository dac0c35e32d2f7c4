// Renderer families made by construction whose objects the record keeps together: the scene
// shaders and pipelines, the post-processing objects and the HDR scene pass's state. The sky is
// the passes' SkyPass.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/core/targets.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/passes/scene_pass.hpp"
#include "engine/renderer/passes/sky.hpp"
#include "engine/renderer/post/color_grade.hpp"
#include "engine/renderer/post/final_composite.hpp"
#include "engine/renderer/post/glow.hpp"
#include "engine/renderer/post/tonemap_lut.hpp"

namespace alder {

struct ScenePipelines {
    std::string scene_text;
    std::string prepassed_text;
    gpu::BindGroupLayout scene_material_layout;
    LazyPipelineRef scene;                     // "scene_pipeline"
    LazyPipelineRef transparent;               // "scene_transparent_pipeline"
    LazyPipelineRef transparent_double_sided;  // "scene_transparent_double_sided_pipeline"
    LazyPipelineRef transparent_mirrored;      // the two above with clockwise front faces
    LazyPipelineRef transparent_double_sided_mirrored;
    DepthPrepassPipelines depth_prepass;
    LazyPipelineRef prepassed;       // "scene_pipeline_prepassed"
    LazyPipelineRef node_prepassed;  // "scene_node_pipeline_prepassed"
    LazyPipelineRef scene_mirrored;           // "scene_mirrored_pipeline"
    LazyPipelineRef node_prepassed_mirrored;  // "scene_node_pipeline_prepassed_mirrored"
    // The two node pipelines above for materials whose texture slots all hold the defaults: no
    // material-texture reads.
    LazyPipelineRef node_prepassed_default_textures;
    LazyPipelineRef node_prepassed_default_textures_mirrored;
};

struct PostFxResources {
    // Final composite with the tone and grade tables, its settings, the glow chain.
    TonemapLut tonemap;
    ColorGradeLut color_grade;
    CompositeResources composite;
    gpu::Texture composite_source;  // the source its cached bind groups were made over
    PostSettings settings;
    GlowPipelines glow;
    std::optional<GlowChain> glow_chain;  // built over the glow targets on first use after a rebuild
};

// What the HDR scene pass keeps between frames: the cached model list and its primitives (filled
// by imported models).
struct ScenePassState {
    std::vector<CachedModel> models;
    ModelPrimitiveMap primitives;
    ScenePassReport last_report;  // what the last frame's scene pass drew
};

}  // namespace alder
