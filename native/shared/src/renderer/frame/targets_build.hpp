// The pieces of the size-dependent targets, as construction and render_targets_create make them.
#pragma once

#include <cstdint>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/core/formats.hpp"
#include "engine/renderer/core/targets.hpp"

namespace alder {

struct Renderer;
struct ShadowResources;

void targets_create_scene(Renderer& r, Size2 render);  // depth x 2, hdr, material, albedo, composed
void targets_create_glow(Renderer& r, Size2 render);
void targets_create_ssao(Renderer& r, Size2 render, bool with_blur);
void targets_create_ssao_blur(Renderer& r, Size2 render);
void targets_create_hiz(Renderer& r, Size2 render);
void targets_create_taa(Renderer& r, Size2 output, Size2 render);
void targets_create_reflections(Renderer& r, Size2 render);  // ssr, its history, then ssgi
void targets_create_probes(Renderer& r, Size2 render);       // stores the probe grid
// dof, velocity, dof, sss and, when full, two more dof.
void targets_create_post(Renderer& r, Size2 output, Size2 render, bool full);
TargetTexture target_create_dof(Renderer& r, Size2 output);
void targets_create_exposure(Renderer& r);
gpu::Texture headless_target_create(Renderer& r, uint32_t width, uint32_t height);
// Cached cascades, fits and every virtual page go stale; returns the pages marked dirty.
uint32_t shadow_state_invalidate(ShadowResources& s);
// 2.5 with auto exposure, else 2.5 / max(manual exposure, 0.05).
float glow_param_value(bool auto_exposure, float manual_exposure);

}  // namespace alder
