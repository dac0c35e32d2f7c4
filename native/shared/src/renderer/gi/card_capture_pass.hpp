// Mesh cards: six 64 x 64 orthographic captures a node (albedo, emission and a packed normal) in
// two atlases, and their outgoing radiance at 16 x 16 texels a card, relit when an input changes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/core/matrix_bounds.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct Scene;
struct SceneNode;
struct Renderer;
struct Profiler;

inline constexpr uint32_t kCardSlotCount = 4096;
inline constexpr uint32_t kCardSlotsPerRow = 64;
inline constexpr uint32_t kCardTexels = 64;          // albedo and emissive atlases, a slot
inline constexpr uint32_t kCardRadianceTexels = 16;  // radiance atlas, a slot
inline constexpr uint32_t kCardsPerFrame = 20;
inline constexpr uint64_t kSlotMetaBytes = 160;
inline constexpr uint64_t kCaptureParamsBytes = 96;
inline constexpr uint64_t kCaptureParamsStride = 256;
inline constexpr uint64_t kCardLightParamsBytes = 352;

struct SlotMeta {
    float normal_ws[4];  // w: the face index
    float aabb_min[4];
    float aabb_max[4];
    float transform[16];
    float normal_transform[12];  // three columns, w 0
};
static_assert(sizeof(SlotMeta) == kSlotMetaBytes);

// The handles of this frame's batch: the first 20 of the queue; the rest stay queued in order.
std::vector<double> card_capture_take(std::vector<double>& queue);
// The slot of a node that can be captured, or none (bad, stale or vacant handle, no six slots
// below 4,096, no buffers or no indices).
std::optional<uint32_t> card_capture_resolve(const Scene& scene, double handle);
// Inverse transpose of the upper 3 x 3, columns; the identity when |det| < 1e-10 or not finite.
std::array<float, 9> card_normal_matrix(const Mat4& world);
SlotMeta card_slot_meta(const SceneNode& n, const Mat4& world, const std::array<float, 9>& normal_matrix,
                        uint32_t face);
// `CaptureParams` of one face (96 bytes).
std::array<uint8_t, kCaptureParamsBytes> card_capture_params(const SceneNode& n, uint32_t face, bool has_albedo_texture,
                                                            bool has_emissive_texture);

// One face drawn by the capture pass.
struct CardDraw {
    uint32_t node_slot = 0;
    uint32_t uniform_offset = 0;
    uint32_t x = 0, y = 0;  // scratch position
    uint32_t card_slot = 0;
};
struct CardCapturePlan {
    std::vector<uint32_t> nodes;  // accepted node slots, one scratch row each
    std::vector<CardDraw> draws;
    std::vector<uint8_t> uniform;  // 256 bytes a face
    std::vector<std::pair<uint32_t, SlotMeta>> metas;
    bool queue_drained = false;
};
// The CPU half of a capture frame: takes the batch from the scene's queue and builds the uniform
// block, the draws and the slot records. `texture_count` is the registered texture table length.
CardCapturePlan card_capture_plan(Scene& scene, size_t texture_count);

struct CardLightInputs {
    std::array<float, 3> sun_direction{0.0f, 1.0f, 0.0f};
    float sun_intensity = 0.0f;
    std::array<float, 3> sun_color{1.0f, 1.0f, 1.0f};
    std::array<float, 3> sky_color{1.0f, 1.0f, 1.0f};
    float sky_intensity = 0.0f;
    uint32_t active_slots = 0;
    bool cascades_valid = false;
    std::array<Mat4, 3> shadow_vps{};
    std::array<float, 3> splits{};
    Mat4 view{};
    uint64_t capture_generation = 0;
    // The ray-traced path: the scene generation goes into the digest in place of the cascades.
    bool hardware = false;
    uint64_t scene_generation = 0;
};
// `CardLightParams` (352 bytes) and the digest that decides whether the lighting reruns.
std::array<uint8_t, kCardLightParamsBytes> card_light_params(const CardLightInputs& in);
uint64_t card_light_digest(const CardLightInputs& in);

struct MeshCards {
    gpu::Device device;
    gpu::Texture albedo_atlas, emissive_atlas, radiance_atlas;
    gpu::TextureView albedo_view, emissive_view, radiance_view;
    gpu::Buffer slot_meta;  // "card_slot_meta_buffer"
    gpu::Sampler atlas_sampler;
    gpu::BindGroupLayout capture_uniform_layout, capture_texture_layout;
    LazyPipelineRef capture_pipeline;
    gpu::Buffer capture_uniform;
    gpu::Texture albedo_scratch, emissive_scratch, depth_scratch;
    gpu::TextureView albedo_scratch_view, emissive_scratch_view, depth_scratch_view;
    gpu::Texture fallback;
    gpu::TextureView fallback_view;
    gpu::BindGroupLayout light_layout;
    LazyPipelineRef light_pipeline;
    gpu::Buffer light_uniform;
    gpu::BindGroup light_bg;
    std::array<gpu::TextureView, 3> light_bg_cascades{};  // the views `light_bg` binds
    // The ray-traced lighting, made only on devices with ray queries.
    gpu::BindGroupLayout light_hw_layout;
    LazyPipelineRef light_hw_pipeline;
    gpu::BindGroup light_hw_bg;
    gpu::Tlas light_hw_bg_tlas;  // what `light_hw_bg` binds
    // Renderer-kept state.
    uint64_t capture_generation = 0;
    std::optional<uint64_t> last_digest;
    bool cards_hw_lit = false;
};
// `ray_query_preamble` empty: no ray-traced lighting objects.
MeshCards mesh_cards_create(const gpu::Device& device, const gpu::Queue& queue,
                            std::string_view ray_query_preamble = {});
// The lighting's shader text; the ray-traced one's for a ray-query preamble.
std::string card_light_text();
std::string card_light_hw_text(std::string_view ray_query_preamble);

// Records the capture batch; returns the node slots captured.
std::vector<uint32_t> card_capture_record(MeshCards& cards, Scene& scene, const gpu::Queue& queue,
                                          gpu::CommandEncoder& encoder, const std::vector<gpu::Texture>& textures,
                                          Profiler* profiler = nullptr, bool* queue_drained = nullptr);

// The directional cascade depth views and their comparison sampler.
struct CardLightShadows {
    std::array<gpu::TextureView, 3> views{};
    gpu::Sampler sampler;
};
// Relights the radiance atlas when the digest changed; returns whether it recorded work.
bool card_light_record(MeshCards& cards, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                       const CardLightInputs& in, const CardLightShadows& shadows, Profiler* profiler);
// The same with ray-traced sun visibility against the scene's acceleration structure.
bool card_light_record_hw(MeshCards& cards, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                          const CardLightInputs& in, const gpu::Tlas& tlas, Profiler* profiler);

}  // namespace alder
