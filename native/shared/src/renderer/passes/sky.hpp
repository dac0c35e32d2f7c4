// The renderer's sky: the environment-map sky, the procedural sky with its sky-view table, the
// procedural image-based lighting bake, the derived fog and sun-shaft colours and the
// aerial-perspective volume.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/core/matrix_bounds.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct AtmosphereLuts;

inline constexpr uint32_t kSkyViewWidth = 192;
inline constexpr uint32_t kSkyViewHeight = 108;
inline constexpr uint32_t kSkyEquirectWidth = 256;
inline constexpr uint32_t kSkyEquirectHeight = 128;
inline constexpr uint32_t kSkyEquirectMips = 9;
inline constexpr uint32_t kSkyDiffuseWidth = 128;
inline constexpr uint32_t kSkyDiffuseHeight = 64;
inline constexpr uint32_t kAerialSize = 32;
inline constexpr float kAerialMaxKm = 32.0f;
inline constexpr uint32_t kSkyDiffuseSamples = 1024;

// The renderer's sky state, values at construction.
struct SkyState {
    uint8_t sky_enabled = 0;
    uint8_t sky_dirty = 1;
    uint8_t procedural_lighting_bound = 0;
    uint8_t sun_shaft_color_user_set = 0;
    uint8_t fog_color_user_set = 0;
    std::array<float, 4> sun{0.0f, 1.0f, 0.0f, 1.0f};  // direction towards the sun, intensity
    // Rayleigh density, aerial-perspective strength, Mie density, ground albedo.
    std::array<float, 4> atmosphere_knobs{1.0f, 1.0f, 1.0f, 0.1f};
    std::array<float, 3> fog_color{0.45f, 0.55f, 0.7f};
    std::array<float, 3> sun_shaft_color{1.0f, 1.0f, 1.0f};
    uint64_t bakes = 0;
};

// GPU objects of the sky (created at renderer construction) and its state.
struct SkyPass {
    SkyState state;

    gpu::ShaderModule sky_shader;
    gpu::Buffer sky_uniform_buffer;  // 96 bytes
    gpu::Sampler sky_sampler;
    gpu::BindGroupLayout sky_bgl;
    gpu::PipelineLayout sky_pl;
    LazyPipelineRef sky_pipeline;
    gpu::Texture env_texture;   // the environment map (rgba16float), while one is set
    gpu::BindGroup env_sky_bg;  // only while an environment map is set

    gpu::Texture sky_view_lut;
    gpu::TextureView sky_view_view;
    gpu::ShaderModule sky_view_compute_shader;
    gpu::BindGroupLayout sky_view_compute_bgl;
    gpu::PipelineLayout sky_view_compute_pl;
    LazyPipelineRef sky_view_compute_pipeline;
    gpu::Buffer sky_view_uniform_buffer;  // 32 bytes
    gpu::BindGroup sky_view_compute_bg;

    gpu::ShaderModule procedural_sky_shader;
    gpu::Buffer procedural_sun_uniform_buffer;  // 32 bytes
    gpu::BindGroupLayout procedural_sky_bgl;
    gpu::PipelineLayout procedural_sky_pl;
    LazyPipelineRef procedural_sky_pipeline;
    gpu::BindGroup procedural_sky_bg;

    gpu::Texture procedural_sky_equirect;
    gpu::TextureView procedural_sky_equirect_view;  // all mips
    gpu::TextureView procedural_sky_equirect_mip0;
    gpu::Texture procedural_env_diffuse;
    gpu::TextureView procedural_env_diffuse_view;

    gpu::ShaderModule procedural_ibl_shader;
    gpu::Buffer procedural_ibl_uniform_buffer;  // 16 bytes
    gpu::BindGroupLayout procedural_ibl_bgl;
    gpu::PipelineLayout procedural_ibl_pl;
    LazyPipelineRef procedural_ibl_pipeline;
    gpu::BindGroup procedural_ibl_bg;

    gpu::ShaderModule prefilter_shader;
    gpu::BindGroupLayout prefilter_layout;
    gpu::PipelineLayout prefilter_pipeline_layout;
    LazyPipelineRef prefilter_pipeline;
    gpu::Buffer prefilter_uniform_buffer;  // 16 bytes
    LazyPipelineRef prefilter_diffuse_pipeline;
    gpu::BindGroup procedural_prefilter_src_bg;

    gpu::Texture aerial_perspective_lut;
    gpu::TextureView aerial_perspective_view;
    gpu::Sampler aerial_perspective_sampler;
    gpu::ShaderModule aerial_perspective_shader;
    gpu::Buffer aerial_perspective_uniform_buffer;  // 112 bytes
    gpu::BindGroupLayout aerial_perspective_bgl;
    gpu::PipelineLayout aerial_perspective_pl;
    LazyPipelineRef aerial_perspective_pipeline;
    gpu::BindGroup aerial_perspective_bg;
};

// Creates every sky object in construction order over the atmosphere tables; `extra_usage` is
// added to the tables' and maps' usages (tests read them back).
SkyPass sky_resources_create(const gpu::Device& device, const gpu::Queue& queue, const AtmosphereLuts& luts,
                             gpu::TextureUsage extra_usage = gpu::TextureUsage::None);

// The WGSL of the five sky shaders, as the modules are made from them.
std::string sky_view_shader_text();
std::string procedural_sky_shader_text();
std::string aerial_perspective_shader_text();
std::string env_sky_shader_text();
std::string_view procedural_ibl_shader_text();
std::string_view prefilter_shader_text();

// Prefilter samples of mip i of m: round(i / (m - 1) * 384 + 128), halves away from zero.
uint32_t prefilter_sample_count(uint32_t mip, uint32_t mips);

// The derived colours (CPU transmittance table of 256 x 64 texels).
std::array<float, 3> sky_sun_shaft_color(std::span<const uint16_t> transmittance, const std::array<float, 4>& sun);
std::array<float, 3> sky_fog_color(std::span<const uint16_t> transmittance, const std::array<float, 4>& sun);

// 96 bytes of SkyUniforms.
struct SkyUniformInputs {
    Mat4 view{};
    Mat4 projection{};
    std::array<float, 3> camera_position{};
    uint32_t surface_width = 1;
    uint32_t surface_height = 1;
    float environment_intensity = 1.0f;
    float time_seconds = 0.0f;
    float cloud_cover = -1.0f;
    std::array<float, 4> cloud{};
    std::array<float, 4> wind{};
};
std::array<float, 24> sky_uniforms_pack(const SkyUniformInputs& in);

// The sky bake: the sky-view table, then the environment maps (mip 0, eight prefiltered mips,
// the diffuse map), each encoder submitted at once; then `bind_lighting` when the procedural
// environment is not bound yet (it sets procedural_lighting_bound); then the derived colours;
// sky_dirty is cleared.
void sky_bake(SkyPass& sky, const gpu::Device& device, const gpu::Queue& queue, std::span<const uint16_t> transmittance,
              const std::function<void()>& bind_lighting);

// 112 bytes of AerialParams from the camera.
std::array<float, 28> aerial_params_pack(const Mat4& view, const Mat4& projection, const std::array<float, 4>& sun,
                                         const std::array<float, 4>& knobs);
// Writes AerialParams and submits the volume's compute pass in its own encoder.
void aerial_perspective_update(SkyPass& sky, const gpu::Device& device, const gpu::Queue& queue, const Mat4& view,
                               const Mat4& projection);

// The sky's draw in the open main pass: the procedural sky when enabled, else the environment-map
// sky when its bind group exists. Returns true when a sky was drawn.
bool sky_draw(SkyPass& sky, const gpu::Queue& queue, gpu::RenderPassEncoder& pass,
              const std::array<float, 24>& uniforms);

// Turns the procedural sky on (or off) with a sun; any change marks the sky for a new bake.
void sky_set_sun(SkyState& s, std::array<float, 3> direction, float intensity);
void sky_set_enabled(SkyState& s, bool enabled);

// The environment-map sky (drawn while the procedural sky is off) from an equirectangular image of
// width x height RGBA texels, four floats each, top row first; non-finite values are stored as 0.
// Refused (false, the earlier map kept) for a zero size, fewer values than the size needs or a
// size above the device's 2D limit.
bool sky_environment_set(SkyPass& sky, const gpu::Device& device, const gpu::Queue& queue, uint32_t width,
                         uint32_t height, std::span<const float> rgba);
void sky_environment_clear(SkyPass& sky);

}  // namespace alder
