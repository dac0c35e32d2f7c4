// The engine's process-wide state, built once by alder_init_window and kept until exit.
#pragma once

#include <memory>

#include "engine/audio/state.hpp"
#include "engine/core/drs.hpp"
#include "engine/core/frame_callbacks.hpp"
#include "engine/core/frame_timing.hpp"
#include "engine/core/handles.hpp"
#include "engine/core/hot_reload.hpp"
#include "engine/core/input.hpp"
#include "engine/engine/physics_state.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "engine/text/text_renderer.hpp"

namespace alder {

// The time fields (fixed_timestep, fixed_step, frame_start, fps_window_start, engine_start,
// target_fps, last_dt, frame_index, fps_frames, fps, fixed_time) come from FrameClock.
struct EngineState : FrameClock {
    Renderer renderer;
    TextRenderer text;
    AudioState audio;
    Scene scene;
    FrameCallbacks frame_callbacks;
    PhysicsState physics;
    InputState input;
    Profiler profiler;
    HandleTable<TextureEntry> textures;
    Drs drs;
    HotReloadState hot_reload;
    bool should_close = false;
    bool direct_2d = false;
};

// Builds a new state around the renderer (profiler, text renderer, audio, physics, in that order).
std::unique_ptr<EngineState> engine_construct(Renderer renderer);

// Stores the state in the once-cell; false (and the state is dropped) when the cell is set already.
bool engine_store(std::unique_ptr<EngineState> state);
// The state, or null before it exists.
EngineState* engine_if_exists();
// The state; stops with "Engine not initialized" before it exists.
EngineState& engine();

}  // namespace alder
