// The 3D frame: per-frame decisions, the graph key, binding the frame passes, execution,
// submission, presentation and the temporal histories.
#pragma once

#include <array>
#include <cstdint>

#include "engine/renderer/graph/model.hpp"

namespace alder {

struct Renderer;
struct Scene;
struct Profiler;
struct PassBindings;

// Surface pixels below 409,600 / 921,600 / 2,073,600 / 4,194,304 give classes 0 to 3, else 4.
uint8_t frame_resolution_class(uint32_t width, uint32_t height);
// 0 to 4 from feature bits 0 to 7.
uint8_t frame_feature_class(uint64_t features);
// The frame's key from the renderer's switches and this frame's decisions.
FrameGraphKey frame_graph_key(const Renderer& r, bool external_target);

// Binds every entry of the frame-pass table to the compiled graph: required entries always,
// optional ones when the graph has the pass. A binding error stops the program.
void frame_passes_bind(PassBindings& bindings);

// Weighted blended transparency from the transparency mode (0 sorted, 1 auto, 2 weighted).
bool weighted_transparency_selected(uint32_t mode, uint64_t transparent_count);

// Transparent GI this frame: transmissive carded nodes in the scene, SSGI and physical
// transmission on, and no off-word in ALDER_TRANSPARENT_GI.
bool transparent_gi_selected(uint32_t alpha_fade_count, bool ssgi, bool physical_transmission);

void render_frame_3d(Renderer& r, Scene& scene, Profiler& profiler);
// Marks every temporal history (TAA, SSR, SSGI, fog) as unreadable for the next frame.
void frame_histories_drop(Renderer& r);

}  // namespace alder
