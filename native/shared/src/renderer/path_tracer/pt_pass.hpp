// The path-tracing kernel's objects, its text assembly and uniform record, and the `pt` frame
// pass: accumulation buffers, bind groups, restarts, the dispatch and the trace dump.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/path_tracer/pt_state.hpp"

namespace alder {

struct Profiler;

struct PtLight {
    float pos_range[4];
    float color_int[4];
};
static_assert(sizeof(PtLight) == 32);

struct PtParams {
    float inv_vp[16];
    float prev_vp[16];
    float cam_pos[4];
    float sun_dir[4];
    float sun_color[4];
    float sky_color[4];
    uint32_t size[4];
    float cfg[4];
    uint32_t ext[4];
    float shadow_vps[3][16];
    PtLight lights[16];
};
static_assert(sizeof(PtParams) == 944);
static_assert(offsetof(PtParams, size) == 192);
static_assert(offsetof(PtParams, ext) == 224);
static_assert(offsetof(PtParams, shadow_vps) == 240);
static_assert(offsetof(PtParams, lights) == 432);

struct AtrousParams {
    float p[4];   // step, first iteration, trace width, trace height
    float p2[4];  // render width, height, 0, 0
};
static_assert(sizeof(AtrousParams) == 32);

// The six iterations' parameters over a trace grid and render size.
std::array<AtrousParams, 6> pt_atrous_params(uint32_t trace_width, uint32_t trace_height, uint32_t width,
                                             uint32_t height);

// The markers around the kernel's query-diagnostics block.
inline constexpr std::string_view kPtDiagnosticsBegin = "// PT_QUERY_DIAGNOSTICS_BEGIN";
inline constexpr std::string_view kPtDiagnosticsEnd = "// PT_QUERY_DIAGNOSTICS_END";
// The kernel body, with or without its query-diagnostics block.
std::string pt_kernel_source(bool keep_diagnostics);
std::string pt_kernel_source_of(std::string_view body, bool keep_diagnostics);
// The three test-fault constant lines.
std::string pt_test_fault_preamble(PtKernelSwitches::TestFault fault);
// The whole kernel text: enable line, ray-query preamble, test faults, records, body, textures.
std::string pt_kernel_text(std::string_view ray_query_preamble, const PtKernelSwitches& switches, bool texture_arrays);
// The same around another kernel body (the layered variant's).
std::string pt_kernel_text_of(std::string_view ray_query_preamble, const PtKernelSwitches& switches,
                              bool texture_arrays, std::string_view body);

// Trace grid of a render size: the render size in progressive mode; half (rounded up) capped at
// 960 x 540 in realtime mode.
std::array<uint32_t, 2> pt_trace_size(uint32_t mode, uint32_t width, uint32_t height);

// Renderer construction: the kernel's module, layouts, lazy pipeline and uniform buffer (ray
// queries only).
void pt_objects_create(Renderer& r);

struct PtPassInputs {
    gpu::TextureView depth, albedo, material, hdr, velocity;
    std::array<gpu::TextureView, 3> cascades{};
    gpu::Sampler shadow_sampler;
    std::array<float, 48> shadow_vps{};
    bool shadows_enabled = false;
};

// The frame pass's work (render width and height of the frame).
void pt_pass_run(Renderer& r, gpu::CommandEncoder& encoder, Profiler& profiler, const PtPassInputs& in,
                 uint32_t width, uint32_t height);

}  // namespace alder
