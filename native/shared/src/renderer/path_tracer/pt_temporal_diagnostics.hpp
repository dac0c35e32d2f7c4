// The realtime path tracer's temporal diagnostics: four RGBA8 channels at the trace size that
// say, per texel, why the accumulated history was kept or thrown away. Built for a quality
// capture and released by its servicing.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gpu/gpu.hpp"

namespace alder {

struct Renderer;
struct CaptureSource;

inline constexpr std::array<const char*, 4> kPtDiagnosticChannels = {"pt-rejection-reason", "pt-motion",
                                                                     "pt-reprojected-uv", "pt-temporal-confidence"};

struct PtTemporalDiagnostics {
    std::array<gpu::Texture, 4> textures;  // in channel order
    std::array<gpu::TextureView, 4> views;
    gpu::BindGroupLayout layout;  // "pt_temporal_diagnostic_layout"
    gpu::ComputePipeline pipeline;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The diagnostic shader: the shared records followed by the classification pass.
std::string pt_temporal_diagnostic_text();

PtTemporalDiagnostics pt_temporal_diagnostics_create(const gpu::Device& device, uint32_t width, uint32_t height);

// Records "pt_temporal_diagnostic_pass" over the trace grid, reading the buffers the kernel
// wrote at accumulation index `index` (0 or 1), the scene depth and the motion vectors.
void pt_temporal_diagnostics_record(Renderer& r, gpu::CommandEncoder& encoder, const gpu::TextureView& depth,
                                    const gpu::TextureView& motion, uint32_t index, uint32_t trace_width,
                                    uint32_t trace_height);

// The channels of a quality capture (8-bit colour), when the diagnostics exist.
std::vector<CaptureSource> pt_temporal_diagnostic_sources(const Renderer& r);
// The capture servicing drops them; the next capture builds them anew.
void pt_temporal_diagnostics_release(Renderer& r);

}  // namespace alder
