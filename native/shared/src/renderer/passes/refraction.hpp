// Physical refraction: the switch, the refractive scene-shader variant and its pipelines (plain
// and reactive), the per-node refractive material bind group, and the draw of the refractive
// cached-model primitives and scene nodes over the scene snapshot.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/renderer/scene/materials.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct Renderer;
struct Scene;
struct SceneNode;

// ALDER_GLTF_REFRACTION: on unless its trimmed, lower-cased text is "false", "off" or "0".
bool gltf_refraction_from_text(const std::optional<std::string>& text);
bool gltf_refraction_flag();

// The scene text (already specialised) with the transmission bindings, the model-scale varying
// and fs_refractive_scene. Folded: no group 4, the environment stands in for the snapshot.
std::string core_refractive_source(std::string_view scene_text, bool folded, bool native_reflection_inputs,
                                   bool uv1);
// The same with the reactive coverage as a third output.
std::string refractive_reactive_source(std::string_view scene_text, bool folded, bool native_reflection_inputs,
                                       bool uv1);

// The renderer's device lacks a fifth bind group.
bool refraction_folded(const Renderer& r);

// "scene_refractive_pipeline" and its double-sided twin with their layouts; nothing once built.
uint32_t scene_refractive_pipelines_create(Renderer& r);
// "scene_refractive_reactive_pipeline" and its double-sided twin.
uint32_t refractive_reactive_pipelines_create(Renderer& r);

// The ordinary pair without material-texture reads, for glass whose texture slots all hold the
// defaults; needs the ordinary pair, nothing once built.
uint32_t refractive_default_textures_pipelines_create(Renderer& r);
// The secondary-UV twins of the two pairs above. The ordinary twins need the ordinary pair; the
// reactive twins make whatever they need first, and the reactive pair makes them once the
// ordinary twins exist.
uint32_t scene_refractive_uv1_pipelines_create(Renderer& r);
uint32_t refractive_reactive_uv1_pipelines_create(Renderer& r);

// The refractive bind group of a node, or none when the node is not refractive.
std::optional<RefractionBinding> refractive_material_bind(Renderer& r, const SceneNode& n,
                                                          const gpu::Buffer& material_uniform, bool has_uv1);

// The refraction inputs of group 4 with native reflection inputs: the snapshots, their sampler,
// the reflection parameters and the planar reflection texture.
struct RefractiveInputs {
    gpu::BindGroupLayout layout;
    gpu::Buffer uniforms;  // 160 bytes, uniform and copy-destination
    gpu::TextureView color;
    gpu::Sampler sampler;
    gpu::TextureView depth;
    gpu::TextureView planar;
};
struct RefractivePlanarProbe {
    std::array<float, 3> normal{0.0f, 1.0f, 0.0f};
    float height = 0.0f;
};
constexpr size_t kRefractiveReflectionParamsSize = 160;
// RefractiveReflectionParams: view (0), projection (64), params (128: screen march on, 8 units,
// 8 steps, roughness cut-off 0.45), the probe's plane (144: normal, normal.y x height; 0 without).
std::array<uint8_t, kRefractiveReflectionParamsSize> refractive_reflection_params_bytes(
    const Mat4f& view, const Mat4f& proj, bool reflections_on, const std::optional<RefractivePlanarProbe>& probe);
// Writes the parameters into the inputs' buffer and makes "scene_refractive_inputs_bg".
gpu::BindGroup refractive_inputs_bind_group(const gpu::Device& device, const gpu::Queue& queue,
                                            const RefractiveInputs& inputs, const Mat4f& view, const Mat4f& proj,
                                            bool reflections_on, const std::optional<RefractivePlanarProbe>& probe);
// Refractive draws far to near into the open pass (hdr, velocity and, reactive, the mask).
uint32_t imported_refraction_draw(Renderer& r, gpu::RenderPassEncoder& pass, Scene& scene, bool reactive);

}  // namespace alder
