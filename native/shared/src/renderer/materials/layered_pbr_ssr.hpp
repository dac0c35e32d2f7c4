// Screen-space reflections of thin-film surfaces: a metadata target holding each pixel's film
// Fresnel and film weight, drawn from the iridescent layered nodes, and an SSR pipeline that
// reads it. Built on the first frame with a visible iridescent node.
#pragma once

#include <string>
#include <string_view>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/core/targets.hpp"

namespace alder {

struct Renderer;

inline constexpr std::string_view kLayeredSsrTarget = "alder_shared::renderer::layered_pbr_ssr";

struct IridescenceSsrResources {
    gpu::RenderPipeline metadata;      // "iridescence_ssr_metadata_pipeline"
    gpu::RenderPipeline metadata_uv1;  // "iridescence_ssr_metadata_uv1_pipeline"
    gpu::BindGroupLayout ssr_layout;   // "iridescence_ssr_layout"
    gpu::RenderPipeline ssr;           // "iridescence_ssr_pipeline"
    TargetTexture target;              // "iridescence_ssr_metadata", Rgba8Unorm
    uint32_t width = 0, height = 0;
};

// The layered scene shader cut after the material evaluation: it writes (film Fresnel, film
// weight) and nothing else.
std::string iridescence_metadata_source(std::string_view scene_source, bool uv1);
// The SSR shader reading the metadata: its Fresnel mixed toward the film's, its environment
// fallback blurred by the film weight.
std::string iridescence_ssr_source(std::string_view ssr_source);
gpu::BindGroupLayout iridescence_ssr_layout_create(const gpu::Device& device);
// `ssr_shader` is the SSR module's text (full-screen triangle included).
gpu::RenderPipeline iridescence_ssr_pipeline_create(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                                    std::string_view ssr_shader);
// Builds the resources once (nothing when the layered pipelines cannot be built).
void iridescence_ssr_metadata_pipelines(Renderer& r, std::string_view ssr_shader);
// The resources, or nullptr.
IridescenceSsrResources* iridescence_ssr_resources(Renderer& r);
// Drops the resources (the render size changed); the next iridescent frame builds them again.
void iridescence_ssr_forget(Renderer& r);

}  // namespace alder
