// The post chain in the 3D frame: the bodies of the `compose`, `postfx_tail` and
// `auto_exposure` passes over the renderer's targets, and the chain's state and settings the
// renderer keeps between frames.
#pragma once

#include <optional>

#include "engine/renderer/core/targets.hpp"
#include "engine/renderer/post/postfx_chain.hpp"
#include "engine/renderer/post/temporal_reactive.hpp"
#include "engine/renderer/post/volumetric_fog.hpp"

namespace alder {

struct FramePassContext;
struct Renderer;

struct PostChainState {
    PostChainPipelines pipelines;
    PostChainBindGroups groups;
    TaaPipelines taa;
    TaaBindGroups taa_groups;
    TaaReactive taa_reactive;
    uint32_t taa_frames = 0;   // TAA frames since the last reset
    bool taa_pt_seen = false;  // the path tracer owned the last TAA frame
    // Settings with their construction values.
    ComposeSettings compose;
    FogSettings fog;
    FogRuntime fog_runtime;
    std::optional<FogResources> fog_resources;
    TailSettings tail;
    ExposureSettings exposure;
    bool taa_fast = false;
    // A temporal-diagnostics request: the TAA's eight diagnostic views, kept while requested.
    bool taa_diagnostics = false;
    std::optional<TaaDiagnostics> taa_diagnostic_views;
    bool auto_exposure_active = false;
    // What the chain left this frame for the exposure and the composite.
    uint32_t output_source = kSourceComposed;
    // The composed target the cached bind groups were built against; a rebuild of the targets
    // empties them and restarts the TAA history.
    gpu::Texture built_for;
};

// The renderer's chain; renderer construction makes its objects.
PostChainState& post_chain_state(Renderer& r);

void post_compose_body(FramePassContext& ctx);
void post_tail_body(FramePassContext& ctx);
void post_exposure_body(FramePassContext& ctx);

// The target a post source index names (the composed image for an index the frame has not
// written); what "postfx-hdr" resolves to.
const TargetTexture& post_chain_source_target(Renderer& r, uint32_t source);
const TargetTexture& post_chain_output(Renderer& r);

}  // namespace alder
