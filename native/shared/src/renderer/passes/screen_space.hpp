// The screen-space frame passes bound into the 3D frame: hiz_build, occlusion_capture, gtao,
// ssao_blur, ssr_march, ssr_temporal and ssgi, over one state the renderer keeps.
#pragma once

#include <memory>

#include "engine/renderer/gi/occlusion.hpp"
#include "engine/renderer/passes/hi_z.hpp"
#include "engine/renderer/passes/ssao.hpp"
#include "engine/renderer/passes/ssgi.hpp"
#include "engine/renderer/passes/ssr.hpp"

namespace alder {

struct Renderer;
struct Scene;
struct FramePassContext;

struct ScreenSpaceSettings {
    float ao_radius = 0.5f;
    float ao_strength = 1.0f;
    SsrSettings ssr;
    SsgiSettings ssgi;
    bool ssr_diagnostics = false;   // the SSR history's channels for a quality capture
    bool ssgi_diagnostics = false;  // the probe pipeline's channels
};

struct ScreenSpaceState {
    HizPass hiz;
    SsaoPass ssao;
    SsrPass ssr;
    SsgiPass ssgi;
    std::shared_ptr<OcclusionReadback> occlusion;
    ScreenSpaceSettings settings;
    gpu::Texture targets_seen;  // the Hi-Z level 0 the cached groups were made for
};

// The state renderer construction made; a rebuild of the size-dependent targets empties the
// cached groups and restarts the AO counter and the SSGI history.
ScreenSpaceState& screen_space_state(Renderer& r);
// Routes scene preparation's occlusion test through the state's readback.
void screen_space_occlusion_attach(Renderer& r);

// True when the hardware-ray lighting stands in for the screen-space effects this frame: their
// targets then hold no effect (occlusion reads 1, reflections 0).
bool rt_lighting_override(const Renderer& r);

void hiz_build_body(FramePassContext& ctx);
void occlusion_capture_body(FramePassContext& ctx);
void gtao_body(FramePassContext& ctx);
void ssao_blur_body(FramePassContext& ctx);
void ssr_march_body(FramePassContext& ctx);
void ssr_temporal_body(FramePassContext& ctx);
// The probes; `sdf` is what the distance-field trace reads of the GI caches.
void ssgi_body(FramePassContext& ctx, const SsgiSdfScene& sdf);

// After the frame's submission: the occlusion readback is requested.
void screen_space_after_submit(Renderer& r);
// The end-frame before scene preparation: finished readbacks are applied and the candidate rule
// is run over the scene.
void screen_space_before_prepare(Renderer& r, const Scene& scene);

}  // namespace alder
