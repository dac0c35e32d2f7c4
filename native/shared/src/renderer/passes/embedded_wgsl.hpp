// The screen-space passes' WGSL texts, embedded at build time from the .wgsl files beside this
// header.
#pragma once

#include <string>
#include <string_view>

namespace alder::passes_wgsl {
// A namespace-scope const has internal linkage by default, so the definitions need this extern
// declaration, or their own, to be visible to the linker.
extern const std::string_view hiz_linearize;
extern const std::string_view hiz_downsample;
extern const std::string_view fullscreen_triangle;
extern const std::string_view ssao;
extern const std::string_view ssao_blur;
extern const std::string_view ssr;
extern const std::string_view ssr_temporal;
extern const std::string_view ssgi_common;
extern const std::string_view ssgi_place;
extern const std::string_view ssgi_trace_params;
extern const std::string_view ssgi_trace;
extern const std::string_view ssgi_trace_sdf;
extern const std::string_view ssgi_trace_hw;
extern const std::string_view ssgi_search;
extern const std::string_view ssgi_temporal;
extern const std::string_view ssgi_resolve_common;
extern const std::string_view ssgi_resolve;
extern const std::string_view ssgi_diagnostics;
extern const std::string_view ssgi_resolve_support;
extern const std::string_view weighted_resolve_common;
extern const std::string_view weighted_resolve;
extern const std::string_view weighted_reactive_resolve;
// The GPU-driven pass edits this text by exact match: the record marker, the counters declaration
// and the command statement must each stay there once, character for character.
extern const std::string_view gpu_driven_cull;
// Put in place of a marker line in other texts by gpu_draw_record_wgsl, so that they share one
// record layout.
extern const std::string_view gpu_draw_record;
extern const std::string_view reflect_scene;
extern const std::string_view visibility_gradients;
extern const std::string_view visibility_shade;
extern const std::string_view visibility_abi;
extern const std::string_view visibility_fetch;
extern const std::string_view visibility_reconstruct;
extern const std::string_view visibility_overlay;
extern const std::string_view refractive_declarations;
extern const std::string_view refractive_snapshot;
extern const std::string_view refractive_reflection_inputs;
extern const std::string_view refractive_reflection;
extern const std::string_view refractive_environment;
extern const std::string_view refractive_fragment;

// A drawing pass's text after the shared full-screen triangle it draws with.
inline std::string with_fullscreen_triangle(std::string_view body) {
    // The two texts are joined with no separator, and checker line numbers count from the start of
    // the triangle text. A body cannot begin with an enable directive, because WGSL wants
    // directives before all declarations.
    std::string s(fullscreen_triangle);
    s += body;
    return s;
}
}  // namespace alder::passes_wgsl
