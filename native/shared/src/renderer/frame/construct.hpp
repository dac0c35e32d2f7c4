// Steps of renderer construction that are decided by switches and capabilities, and the families
// construction builds through their own functions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/core/family_ptr.hpp"
#include "engine/renderer/materials/scene_specialize.hpp"

namespace alder {

struct Renderer;
struct PtKernelSwitches;

// Hardware ray query: on with the feature unless ALDER_FORCE_RENDER_TIER (read only then) names
// tier 1 or 2.
bool hardware_ray_query_on(bool has_ray_query_feature);

// The path-tracer kernel's switches, read only when hardware ray query is on.
PtKernelSwitches pt_kernel_switches_from(const std::optional<std::string>& golden,
                                         const std::optional<std::string>& debug,
                                         const std::optional<std::string>& test_fault);
PtKernelSwitches pt_kernel_switches_read();

uint32_t transparency_mode_from_env();

// The splices of the scene shader that the shadow work provides.
SceneShadowSplices scene_shadow_splices();

// The lighting bind group "lighting_bg" over the given environment views.
gpu::BindGroup renderer_lighting_bind_group(Renderer& r, const gpu::TextureView& env_view,
                                            const gpu::TextureView& env_diffuse_view);

}  // namespace alder
