// The frame bracket: the start of a frame (time, input edges, renderer frame start, callbacks) and
// its end (rendering, profiler, input resets, glyph atlas, frame-rate cap).
#pragma once

#include "engine/engine/engine_state.hpp"

namespace alder {

void engine_begin_frame(EngineState& s);
void engine_end_frame(EngineState& s);
// Seconds since the state was built; always real time.
double engine_time(const EngineState& s);
// The surface's present mode by the GPU interface's numbering (Fifo 2, FifoRelaxed 3, ...).
uint32_t present_mode_number(gpu::PresentMode mode);

}  // namespace alder
