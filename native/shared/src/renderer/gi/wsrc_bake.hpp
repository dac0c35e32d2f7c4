// World-space radiance cache: three nested 16^3 probe grids around the camera (30, 120 and 500
// units), each probe an 8 x 8 octahedral radiance tile with a wrapped one-texel border, in one
// 160 x 160 x 48 atlas. A cascade is rebaked when the camera, the sun or the sky brightness moved
// past its tolerances, one cascade a frame, lowest first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/core/matrix_bounds.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct Profiler;

inline constexpr uint32_t kWsrcCascadeCount = 3;
inline constexpr uint32_t kWsrcGridRes = 16;
inline constexpr uint32_t kWsrcProbeCount = kWsrcGridRes * kWsrcGridRes * kWsrcGridRes;
inline constexpr uint32_t kWsrcOctTexels = 8;
inline constexpr uint32_t kWsrcTileTexels = 10;  // the octahedral tile with its border
inline constexpr uint32_t kWsrcAtlasWidth = kWsrcGridRes * kWsrcTileTexels;    // 160
inline constexpr uint32_t kWsrcAtlasDepth = kWsrcGridRes * kWsrcCascadeCount;  // 48
inline constexpr uint64_t kWsrcBakeParamsBytes = 304;
inline constexpr std::array<float, kWsrcCascadeCount> kWsrcExtent{30.0f, 120.0f, 500.0f};

// Extent / 2: the grid centre moves in these steps.
float wsrc_snap_step(uint32_t cascade);
// The camera taken to the nearest multiple of the cascade's step on each axis (halves away from 0).
std::array<float, 3> wsrc_snap_centre(const std::array<float, 3>& camera, uint32_t cascade);

// The sun and sky as the renderer keeps them: direction and intensity raw, colours unscaled.
struct WsrcLight {
    std::array<float, 3> sun_direction{0.0f, 1.0f, 0.0f};
    float sun_intensity = 0.0f;
    std::array<float, 3> sun_color{1.0f, 1.0f, 1.0f};
    std::array<float, 3> sky_color{1.0f, 1.0f, 1.0f};
    float sky_intensity = 0.0f;
};
// Non-finite direction components, intensities or colour channels become 0.
WsrcLight wsrc_light_sanitised(const WsrcLight& l);

// What a cascade was last baked with.
struct WsrcCascade {
    bool baked = false;
    bool ever_baked = false;  // its atlas layers hold a bake (maybe an outdated one)
    std::array<float, 3> centre{};
    std::array<float, 4> sun{};  // raw direction and intensity
    std::array<float, 3> sun_color{};  // scaled by max(intensity, 0)
    std::array<float, 3> sky_color{};
};
using WsrcCascades = std::array<WsrcCascade, kWsrcCascadeCount>;

// Clears the flag of every baked cascade whose centre, sun direction or sun or sky luminance no
// longer matches. A non-finite camera changes nothing.
void wsrc_invalidate(WsrcCascades& cascades, const std::array<float, 3>& camera, const WsrcLight& light);
// The lowest cascade that needs a bake.
std::optional<uint32_t> wsrc_next_cascade(const WsrcCascades& cascades);
// Records a finished bake of `cascade`.
void wsrc_mark_baked(WsrcCascade& cascade, const std::array<float, 3>& centre, const WsrcLight& light);

struct WsrcBakeInputs {
    WsrcLight light;
    std::array<float, 3> camera{};
    bool cascades_valid = false;  // the directional shadow cascades
    std::array<Mat4, 3> shadow_vps{};
    std::array<float, 3> splits{};
    std::array<float, 3> ground_albedo{};
    // The scene still builds acceleration structures or captures cards.
    bool scene_busy = false;
    bool hardware_gi = false;    // the renderer's hardware-GI switch
    bool transparent_gi = false;  // transparent GI is active this frame
};
// `WsrcBakeParams` of one cascade bake centred at `centre`.
std::array<uint8_t, kWsrcBakeParamsBytes> wsrc_bake_params(const WsrcBakeInputs& in, uint32_t cascade,
                                                           const std::array<float, 3>& centre);

// Clears every cascade's baked flag: the cache is rebuilt over the next three frames.
void wsrc_clear_baked(WsrcCascades& cascades);

struct WsrcCache {
    gpu::Device device;
    gpu::Texture atlas;  // "wsrc_atlas"
    gpu::TextureView atlas_view, atlas_storage_view;
    gpu::Sampler atlas_sampler;  // "wsrc_atlas_sampler"
    gpu::BindGroupLayout layout;
    LazyPipelineRef pipeline;  // "wsrc_bake_pipeline"
    gpu::Buffer uniform;       // "wsrc_bake_uniform"
    gpu::BindGroup bg;         // "wsrc_bake_bg"
    std::array<gpu::TextureView, 3> bg_cascades{};  // the shadow views `bg` binds
    // The ray-traced bake, made only with ray queries and an acceleration structure per stage: a
    // first dispatch traces every probe's sun visibility into `hw_probe_sun`, the second the texels.
    std::string hw_text;  // its shader text, for the transparent specialisation
    gpu::BindGroupLayout hw_layout;
    gpu::PipelineLayout hw_pl_layout;  // "wsrc_bake_hw_pl_layout"
    LazyPipelineRef hw_pipeline;       // "wsrc_bake_hw_pipeline"
    LazyPipelineRef hw_sun_pipeline;   // "wsrc_bake_hw_sun_pipeline"
    gpu::Buffer hw_probe_sun;          // "wsrc_probe_sun": one f32 a probe
    // Its transparent-GI specialisation, made by the 3D frame while transparent GI is active.
    gpu::ComputePipeline hw_transparent_pipeline;
    gpu::BindGroup hw_bg;  // "wsrc_bake_hw_bg"
    struct HwBound {
        std::array<gpu::TextureView, 5> views;  // three cascades, card albedo, card emissive
        gpu::Tlas tlas;
        gpu::Buffer instances;
        bool operator==(const HwBound&) const = default;
    };
    HwBound hw_bound;  // what `hw_bg` binds
    WsrcCascades cascades{};
};
// The bake's shader text: the shared probe include, then the bake source.
std::string wsrc_bake_text(std::string_view probe_include);
// The ray-traced bake's: the ray-query enable line, the preamble, the probe include, the source.
std::string wsrc_bake_hw_text(std::string_view probe_include, std::string_view ray_query_preamble);
// With a ray-query preamble (empty: none) the ray-traced bake is made too, when the device's
// limits allow an acceleration structure per stage.
WsrcCache wsrc_cache_create(const gpu::Device& device, std::string_view probe_include,
                            std::string_view ray_query_preamble = {});

// The directional cascade depth views and their comparison sampler.
struct WsrcShadows {
    std::array<gpu::TextureView, 3> views{};
    gpu::Sampler sampler;
};
// Makes the ray-traced bake's transparent-GI specialisation when the bake exists and it is still
// missing; returns whether it made it.
bool wsrc_bake_hw_transparent_ensure(WsrcCache& c);

// What the ray-traced bake binds besides: the scene's acceleration structure, its GI instance
// records ("tlas_instance_data") and the card albedo and emissive atlases with their sampler.
// Null: absent.
struct WsrcHwScene {
    const gpu::Tlas* tlas = nullptr;
    const gpu::Buffer* instances = nullptr;
    const gpu::TextureView* card_albedo = nullptr;
    const gpu::TextureView* card_emissive = nullptr;
    const gpu::Sampler* card_sampler = nullptr;
};
// The ray-traced bake runs with hardware GI on, its pipeline made, and the scene's acceleration
// structure and instance records present; else the analytic one.
bool wsrc_bake_uses_hw(const WsrcCache& c, const WsrcBakeInputs& in, const WsrcHwScene& hw);
// Bakes the lowest cascade that needs it unless the scene is busy (run `wsrc_invalidate` first).
// Returns the cascade baked.
std::optional<uint32_t> wsrc_bake_record(WsrcCache& c, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                                         const WsrcBakeInputs& in, const WsrcShadows& shadows,
                                         Profiler* profiler = nullptr, const WsrcHwScene& hw = {});
// The probe trace's view of the cascades: centre and extent, extent 0 for one never baked.
std::array<std::array<float, 4>, 3> wsrc_trace_cascades(const WsrcCascades& cascades);

}  // namespace alder
