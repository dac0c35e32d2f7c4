// The size-dependent render targets and history textures of the 3D frame, rebuilt together by
// render_targets_create whenever the window size or the render scale changes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/core/formats.hpp"

namespace alder {

// A colour target that frames draw into: the surface texture, the headless target or an
// external one.
struct OutputTarget {
    gpu::TextureView view;
    gpu::Texture texture;
};

struct TargetTexture {
    gpu::Texture texture;
    gpu::TextureView view;
};

struct RenderTargets {
    std::array<TargetTexture, 2> depth;       // "depth_texture" twice
    TargetTexture hdr;                        // "hdr_rt"
    TargetTexture material;                   // "material_rt"
    TargetTexture albedo;                     // "albedo_rt"
    TargetTexture composed;                   // "composed_rt"
    std::vector<gpu::Texture> glow_textures;  // "glow_mip_tex" levels 0-3
    std::vector<gpu::TextureView> glow_views;
    gpu::TextureView glow_level0_view;          // the extra view of level 0
    TargetTexture ssao;                         // "ssao_rt"
    std::array<TargetTexture, 2> ssao_history;  // "ssao_history_a", "ssao_history_b"
    TargetTexture ssao_blur;                    // "ssao_blur_rt"
    std::vector<gpu::Texture> hiz_textures;     // "linear_depth_hiz_mip" levels 0-4
    std::vector<gpu::TextureView> hiz_views;
    std::array<TargetTexture, 2> taa;        // "taa_a", "taa_b"
    std::array<TargetTexture, 2> taa_depth;  // "taa_depth_history_a", "taa_depth_history_b"
    TargetTexture ssr;                       // "ssr_rt"
    std::array<TargetTexture, 2> ssr_history;
    std::array<TargetTexture, 2> ssgi;  // "ssgi_rt" twice
    TargetTexture probe_trace;          // 3D, depth 64
    std::array<TargetTexture, 2> probe_history;
    gpu::Buffer probe_header;  // "probe_header_buffer"
    // Post-processing: "dof_rt" four times, "velocity_rt", "sss_rt", in creation order
    // dof[0], velocity, dof[1], sss, dof[2], dof[3].
    std::array<TargetTexture, 4> dof;
    TargetTexture velocity;
    TargetTexture sss;
    std::array<TargetTexture, 2> exposure;  // "exposure_a", "exposure_b"
};

// History and state that every target rebuild resets.
struct TargetHistories {
    uint32_t ssao_count = 0;
    bool ssao_valid = false;
    uint32_t taa_count = 0;
    bool taa_valid = false;
    bool taa_written = false;
    bool taa_reactive_seeded = false;
    uint32_t ssr_count = 0;
    bool ssr_valid = false;
    // The SSR temporal pass wrote ssr_history[ssr_history_index] this frame (cleared at frame start).
    bool ssr_temporal_written = false;
    uint32_t probe_count = 0;
    bool probe_valid = false;
    float probe_blend = 0.0f;
    float probe_energy = 0.0f;
};

}  // namespace alder
