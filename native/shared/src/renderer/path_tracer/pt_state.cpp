/*
 * Creates the renderer's path-tracing record on first request; later requests return the existing
 * one.
 */
#include "engine/renderer/path_tracer/pt_state.hpp"

#include "engine/renderer/core/mod.hpp"

namespace alder {

PtState& pt_state(Renderer& r) {
    if (!r.path_tracer) r.path_tracer = family_make<PtState>();
    return *r.path_tracer;
}

}  // namespace alder
