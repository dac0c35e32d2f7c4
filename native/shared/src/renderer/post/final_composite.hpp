// The final composite (tone curve and display effects into the output view) and the 2D overlay
// drawn over it; the post-processing settings the composite reads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/core/matrix_bounds.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct Profiler;
struct Renderer;

// Post-processing settings with their construction values.
struct PostSettings {
    uint32_t tonemap_mode = 1;  // 0 compact ACES, 1 AgX, 2 full ACES
    float output_saturation = 1.0f;
    float manual_exposure = 1.0f;
    float exposure_key = 0.18f;
    float exposure_adapt_rate = 0.05f;
    float chromatic_aberration = 0.0f;
    float vignette_strength = 0.0f;
    float vignette_softness = 0.25f;
    float film_grain = 0.0f;
    float composite_sharpen = 0.5f;
    uint32_t taa_frame_count = 0;
    uint8_t auto_exposure_requested = 0;
    uint8_t auto_exposure_active = 0;
    uint8_t glow_enabled = 1;
    uint8_t taa_enabled = 1;
    uint8_t taa_reconstruct = 1;
    uint8_t ao_on = 0;  // the occlusion target holds this frame's occlusion (else it is read as 1)
};

inline constexpr uint32_t kCompositeBindGroupSlots = 16;

struct CompositeResources {
    gpu::ShaderModule shader;       // "composite_shader"
    gpu::BindGroupLayout layout;    // "composite_layout"
    gpu::PipelineLayout pl_layout;  // "composite_pl_layout"
    gpu::TextureFormat output_format = gpu::TextureFormat::Undefined;
    // One pipeline per set of switched-on steps ("composite_pipeline"); `pipeline` is the one of
    // the construction settings, the others are made on first use.
    LazyPipelineRef pipeline;
    std::vector<std::pair<uint32_t, LazyPipelineRef>> variants;
    gpu::Sampler sampler;        // "composite_sampler"
    gpu::Buffer uniform_buffer;  // "composite_uniform_buffer", 64 bytes
    std::array<gpu::BindGroup, kCompositeBindGroupSlots> bind_groups{};
    uint32_t bind_group_builds = 0;
};

// The shader is the tone-curve library followed by the composite code.
std::string composite_shader_text();
// `between` runs after the shader and before the layout (construction makes the tone and grade
// tables there).
CompositeResources composite_resources_create(const gpu::Device& device, gpu::TextureFormat output_format,
                                              const std::function<void()>& between = {});
// Drops the cached bind groups (the size-dependent targets were rebuilt).
void composite_bind_groups_reset(CompositeResources& c);

// What picks the composite's source, first match wins (variants 7 down to 0).
struct CompositeSourceState {
    float sharpen_pass_strength = 0.0f;
    bool subsurface_on = false;
    float subsurface_strength = 0.0f;
    bool motion_blur_on = false;
    float motion_blur_strength = 0.0f;
    bool dof_on = false;
    float dof_strength = 0.0f;
    bool taa_enabled = false;
    bool taa_reconstruct = false;
    float dynamic_resolution_scale = 1.0f;
    uint64_t taa_history_index = 0;
};
uint32_t composite_source_variant(const CompositeSourceState& s);

// 1.0 from the fourth TAA frame on when a view or projection element moved by more than 1e-6.
float composite_camera_motion(uint32_t taa_frame_count, const Mat4& view, const Mat4& prev_view, const Mat4& proj,
                              const Mat4& prev_proj);

struct CompositeGrade {
    float strength = 0.0f;
    uint32_t edge = 2;
};
std::array<float, 16> composite_params_pack(const PostSettings& s, float camera_motion, float path_tracing_session,
                                            const CompositeGrade& grade);

// The steps the packed parameters switch on, as the shader tests them: bits 0-1 the tone curve,
// then auto exposure, occlusion, aberration, sharpen, path tracing, camera motion, saturation,
// grade, vignette, grain.
uint32_t composite_variant_key(const std::array<float, 16>& params);
// The pipeline for a key, made on first use.
LazyPipeline& composite_variant_pipeline(CompositeResources& c, const gpu::Device& device, uint32_t key);

// The views one bind-group slot is built from.
struct CompositeInputs {
    gpu::TextureView source;    // the variant's HDR view
    gpu::TextureView exposure;  // of the exposure slot
    gpu::TextureView ssao;
    gpu::TextureView depth;
    gpu::TextureView tonemap;
    gpu::TextureView grade;
};

// Writes the parameters, builds the slot (exposure slot + 2 x variant) when empty and draws the
// full-screen triangle into `output`. With `overlay`, that renderer's 2D batch is drawn over it in
// the same pass; returns true when it was (the batch was not empty).
bool final_composite_record(CompositeResources& c, const gpu::Device& device, const gpu::Queue& queue,
                            gpu::CommandEncoder& encoder, Profiler& profiler, const std::array<float, 16>& params,
                            uint32_t variant, uint32_t exposure_slot, const CompositeInputs& inputs,
                            const gpu::TextureView& output, Renderer* overlay = nullptr);

// The renderer's 2D batch into an open pass over the output; false when the batch is empty.
bool overlay_2d_draw(Renderer& r, gpu::RenderPassEncoder& pass);
// The same in a pass of its own; returns false when the batch was empty and no pass was recorded.
bool overlay_2d_record(Renderer& r, gpu::CommandEncoder& encoder, Profiler& profiler, const gpu::TextureView& output);

}  // namespace alder
