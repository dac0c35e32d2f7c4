#include "engine/renderer/path_tracer/pt_state.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include "engine/renderer/core/mod.hpp"

namespace alder {

float pt_debug_value() {
    static const float value = [] {
        const char* text = std::getenv("ALDER_PT_DEBUG");
        if (!text) return 0.0f;
        char* end = nullptr;
        const float v = std::strtof(text, &end);
        return (end == text || !std::isfinite(v)) ? 0.0f : v;
    }();
    return value;
}

PtState& pt_state(Renderer& r) {
    if (!r.path_tracer) {
        r.path_tracer = family_make<PtState>();
        r.path_tracer->debug_value = pt_debug_value();
    }
    return *r.path_tracer;
}

}  // namespace alder
