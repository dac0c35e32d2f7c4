// Planar reflection probes: mirror planes rendered from the mirrored camera into targets of their
// own, after the main HDR pass. The renderer holds the probe list; the frame records every live
// probe through a material pass and a small forward pass over cached models and scene nodes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/core/matrix_bounds.hpp"
#include "engine/renderer/core/targets.hpp"
#include "engine/renderer/passes/scene_pass.hpp"
#include "engine/renderer/scene/queries.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct Renderer;
struct Profiler;

inline constexpr uint32_t kPlanarVacant = 3;
inline constexpr uint32_t kPlanarLive = 1;
inline constexpr uint32_t kPlanarMaxSlots = 1024;
inline constexpr uint64_t kPlanarSlotBytes = 256;
inline constexpr uint64_t kPlanarModelBufBytes = kPlanarMaxSlots * kPlanarSlotBytes;  // 262,144
inline constexpr uint64_t kPlanarPerViewBytes = 9168;
inline constexpr uint64_t kReflectLightBytes = 272;
// A slot's used bytes: mvp, model and the base-colour tint.
inline constexpr uint64_t kReflectModelBytes = 144;

// Target order: colour, depth, material properties, motion, albedo.
enum PlanarTarget : uint32_t { kPlanarColor = 0, kPlanarDepth, kPlanarMaterial, kPlanarMotion, kPlanarAlbedo };

struct PlanarReflection {
    uint32_t tag = kPlanarVacant;
    std::array<TargetTexture, 5> targets;
    float height = 0.0f;                            // the plane passes through (0, height, 0)
    std::array<float, 3> normal{0.0f, 1.0f, 0.0f};  // any length
    bool non_finite_reported = false;
};

// The reflect pipeline and its shared objects (made on the first frame with something to reflect).
struct PlanarResources {
    gpu::BindGroupLayout model_dyn_layout;  // "reflect_model_dyn_layout"
    gpu::BindGroupLayout light_layout;      // "reflect_light_layout"
    gpu::ShaderModule module;               // "reflect_scene_shader"
    gpu::PipelineLayout pipeline_layout;    // "reflect_scene_pl"
    LazyPipelineRef pipeline;               // "reflect_scene_pipeline"
    gpu::Buffer light_buf;                  // "reflect_light_buf"
    gpu::BindGroup light_bg;                // "reflect_light_bg"
};

// The renderer's probe list and its parallel lists (same index). Each probe keeps its own slot
// buffer so that two probes of one frame never overwrite each other's slots before they run.
struct PlanarState {
    std::vector<PlanarReflection> list;
    std::vector<std::optional<gpu::Buffer>> per_view;        // 9,168 bytes each
    std::vector<std::optional<gpu::BindGroup>> per_view_bg;  // "planar_probe_per_view_bg_live"
    std::vector<std::optional<gpu::Buffer>> model_buf;       // "reflect_model_buf"
    std::vector<std::optional<gpu::BindGroup>> model_bg;     // "reflect_model_bg"
    std::optional<PlanarResources> resources;
};

PlanarState& planar_state(Renderer& r);

// Adds a live probe (reusing the first vacant entry) with its five targets at half the render size
// and its per-view buffer; the result is its index.
uint32_t renderer_planar_reflection_add(Renderer& r, float height, std::array<float, 3> normal);
// Marks the entry vacant and releases its objects; false for an index that is not live.
bool renderer_planar_reflection_remove(Renderer& r, uint32_t index);
// Rebuilds the targets of every live probe for the current render size.
void planar_reflection_targets_rebuild(Renderer& r);
// Half the render size, rounded up, at least 1.
std::array<uint32_t, 2> planar_target_size(uint32_t render_width, uint32_t render_height);

// The unit normal, or (0, 1, 0) when |m|^2 < 1e-10.
std::array<float, 3> planar_unit_normal(const std::array<float, 3>& m);
// view x R, R the mirror across the plane through (0, height, 0) with the given normal.
Mat4 view_reflect_across_plane(const Mat4& view, float height, const std::array<float, 3>& normal);
// The projection whose depth row is replaced so that its near plane is the view-space plane c;
// unchanged when c . q is below 1e-10 in magnitude.
Mat4 projection_oblique_clip(const Mat4& projection, const std::array<float, 4>& c);

// The mirrored camera of one probe.
struct PlanarCamera {
    Mat4 view{};
    Mat4 projection{};
    Mat4 view_proj{};
    std::array<float, 3> position{};
    std::array<float, 4> clip_plane{};  // in mirrored view space
};
PlanarCamera planar_camera(const Mat4& view, const Mat4& projection, const std::array<float, 3>& camera_position,
                           float height, const std::array<float, 3>& normal);

// The probe's draws: models first, then scene items, sharing at most 1,024 256-byte slots.
struct PlanarModelDraw {
    uint64_t mesh_key = 0;
    uint64_t primitive_index = 0;
    uint32_t slot = 0;
};
struct PlanarNodeDraw {
    uint32_t item = 0;
    uint32_t slot = 0;
};
struct PlanarDraws {
    std::vector<PlanarModelDraw> models;
    std::vector<PlanarNodeDraw> nodes;
    std::vector<uint8_t> slots;  // used slots, 256 bytes each
    uint32_t dropped = 0;        // visible candidates past the slot limit
};
PlanarDraws planar_draws_build(const std::vector<CachedModel>& models, const ModelPrimitiveMap& primitives,
                               const std::vector<PlanarDrawItem>& items, uint8_t imported_refraction,
                               const Mat4& view_proj);

// The reflect shader's text.
std::string reflect_scene_shader_source();

// What one frame's probes did (for tests).
struct PlanarRecordReport {
    uint32_t probes_recorded = 0;
    uint32_t model_draws = 0;
    uint32_t node_draws = 0;
    uint32_t material_draws = 0;
};
PlanarRecordReport planar_reflections_record(Renderer& r, gpu::CommandEncoder& encoder, Scene& scene,
                                             Profiler& profiler);

}  // namespace alder
