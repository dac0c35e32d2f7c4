// The construction-time scene shader modules, the depth prepass pipelines and the per-slot model
// uniform bind groups.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/materials/scene_specialize.hpp"

namespace alder {

inline constexpr uint64_t kUniforms3DBytes = 224;
inline constexpr uint64_t kModelUniformSlotStride = 256;
inline constexpr uint64_t kSceneVertexStride = 96;

// The seven Vertex3D attributes at locations 0-6, stride 96, stepped per vertex.
gpu::VertexBufferLayout scene_vertex_buffer_layout();

// "scene_shader" and "scene_shader_prepassed" with the texts they were made from.
struct SceneShaderModules {
    std::string scene_text;
    std::string prepassed_text;
    gpu::ShaderModule scene;
    gpu::ShaderModule prepassed;
    gpu::ShaderModule prepassed_default_textures;  // the prepassed text without material-texture reads
};
// Scene text -> tier variant -> specialisation -> "scene_shader"; the same text without the
// prepass block -> "scene_shader_prepassed".
SceneShaderModules scene_shader_modules_create(const gpu::Device& device, bool froxel, bool vsm,
                                               const SceneShadowSplices& splices = {});

// A lazily built depth prepass pipeline: vs_main_scene, Depth32Float written with Less, and
// fs_depth_prepass (alpha-tested) or fs_depth_prepass_opaque; with the visibility-target flag an
// Rg32Uint slot that is never written.
LazyPipelineRef depth_prepass_pipeline_create(const gpu::Device& device, const gpu::PipelineLayout& layout,
                                              const gpu::ShaderModule& module, const std::string& label,
                                              bool visibility_target, gpu::CullMode cull_mode, bool alpha_tested,
                                              gpu::FrontFace front_face = gpu::FrontFace::Ccw);

// The four depth prepass pipelines of renderer construction; the visibility one exists only with
// the visibility-buffer module, which also gives the node pipeline its visibility target.
struct DepthPrepassPipelines {
    LazyPipelineRef alpha_tested;  // "scene_depth_prepass_pipeline"
    LazyPipelineRef opaque;        // "scene_depth_prepass_opaque_pipeline"
    LazyPipelineRef visibility;    // "scene_depth_visibility_prepass_pipeline", or empty
    LazyPipelineRef node;           // "scene_node_depth_prepass_pipeline" (alpha-tested nodes)
    LazyPipelineRef node_opaque;    // "scene_node_depth_prepass_opaque_pipeline"
    LazyPipelineRef node_mirrored;  // "scene_node_depth_prepass_mirrored_pipeline": clockwise front faces
};
DepthPrepassPipelines depth_prepass_pipelines_create(const gpu::Device& device, const gpu::PipelineLayout& layout,
                                                     const gpu::ShaderModule& scene_module,
                                                     bool visibility_buffer_module);

// One "model_uniform_bg" per slot in [first_slot, end_slot): binding 0 = the buffer at slot * 256,
// 224 bytes.
std::vector<gpu::BindGroup> model_uniform_bind_groups_collect(const gpu::Device& device,
                                                              const gpu::BindGroupLayout& layout,
                                                              const gpu::Buffer& model_uniforms, uint64_t first_slot,
                                                              uint64_t end_slot);

}  // namespace alder
