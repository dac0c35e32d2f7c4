// Renderer families made by construction whose objects the record keeps together: sky and
// image-based lighting, the scene shaders and pipelines, and the post-processing objects.
#pragma once

#include <string>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/core/targets.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/post/color_grade.hpp"
#include "engine/renderer/post/tonemap_lut.hpp"

namespace alder {

struct SkyResources {
    gpu::Buffer sky_uniform;  // "sky_uniform_buffer", 96 bytes
    gpu::Sampler sky_sampler;
    gpu::BindGroupLayout sky_bgl;
    LazyPipelineRef sky_pipeline;
    TargetTexture sky_view_lut;  // 192 x 108
    gpu::BindGroupLayout sky_view_compute_bgl;
    LazyPipelineRef sky_view_compute_pipeline;
    gpu::Buffer sky_view_uniform;  // 32 bytes
    gpu::BindGroup sky_view_compute_bg;
    gpu::Buffer procedural_sun_uniform;  // 32 bytes
    gpu::BindGroupLayout procedural_sky_bgl;
    LazyPipelineRef procedural_sky_pipeline;
    gpu::BindGroup procedural_sky_bg;
    gpu::Texture procedural_sky_equirect;  // 256 x 128, 9 levels
    gpu::TextureView procedural_sky_view;       // all levels
    gpu::TextureView procedural_sky_mip0_view;  // "procedural_sky_equirect_mip0"
    TargetTexture procedural_env_diffuse;       // 128 x 64
    gpu::Buffer procedural_ibl_uniform;         // 16 bytes
    gpu::BindGroupLayout procedural_ibl_bgl;
    LazyPipelineRef procedural_ibl_pipeline;
    gpu::BindGroup procedural_ibl_bg;
    gpu::BindGroupLayout prefilter_layout;
    LazyPipelineRef prefilter_pipeline;
    gpu::Buffer prefilter_uniform;  // 16 bytes
    LazyPipelineRef prefilter_diffuse_pipeline;
    gpu::BindGroup prefilter_src_bg;  // "procedural_prefilter_src_bg"
    TargetTexture aerial_perspective_lut;  // 32 x 32 x 32
    gpu::Sampler aerial_perspective_sampler;
    gpu::Buffer aerial_perspective_uniform;  // 112 bytes
    gpu::BindGroupLayout aerial_perspective_bgl;
    LazyPipelineRef aerial_perspective_pipeline;
    gpu::BindGroup aerial_perspective_bg;
};

struct ScenePipelines {
    std::string scene_text;
    std::string prepassed_text;
    gpu::BindGroupLayout scene_material_layout;
    LazyPipelineRef scene;                         // "scene_pipeline"
    LazyPipelineRef transparent;                   // "scene_transparent_pipeline"
    LazyPipelineRef transparent_double_sided;      // "scene_transparent_double_sided_pipeline"
    DepthPrepassPipelines depth_prepass;
    LazyPipelineRef prepassed;                     // "scene_pipeline_prepassed"
    LazyPipelineRef node_prepassed;                // "scene_node_pipeline_prepassed"
};

struct PostFxResources {
    // Final composite.
    TonemapLut tonemap;
    ColorGradeLut color_grade;
    gpu::BindGroupLayout composite_layout;
    LazyPipelineRef composite_pipeline;
    gpu::Sampler composite_sampler;
    gpu::Buffer composite_uniform;  // "composite_uniform_buffer", 64 bytes
    // Scene compose.
    gpu::BindGroupLayout scene_compose_layout;
    LazyPipelineRef scene_compose_pipeline;
    gpu::Buffer scene_compose_uniform;  // "scene_compose_uniform_buffer", 144 bytes
};

}  // namespace alder
