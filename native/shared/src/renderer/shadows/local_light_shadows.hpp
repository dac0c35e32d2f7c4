// Local-light shadow maps: candidate scoring and order, slot assignment, face matrices, the
// per-face static cache with incremental adds and budgeted rebuilds, the parameter block the
// material shaders read, and the statistics log.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/renderer/core/lighting_upload.hpp"
#include "engine/renderer/shadows/cascades.hpp"
#include "engine/renderer/shadows/casters.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct Profiler;

inline constexpr size_t k_local_shadow_params_size = 5712;
inline constexpr uint64_t k_local_shadow_draws = 2048;
inline constexpr uint64_t k_local_shadow_added_statics = 64;
inline constexpr uint32_t k_local_shadow_rebuilds = 2;

struct LocalShadowCandidate {
    float priority = 0.0f;
    float position[3] = {0, 0, 0};
    float radius = 0.0f;
    uint16_t light_index = 0;
    uint8_t visible = 0;
};

// One candidate per light in light order: distance to the light's sphere, +10 when the sphere
// box is culled, -4 for the first occupied slot of the same range within 0.01 on each axis.
void local_light_faces_collect(std::span<const LocalShadowLight> lights, const Frustum& camera, const Vec3& eye,
                               const std::array<LocalShadowSlot, 4>& slots, std::vector<LocalShadowCandidate>& out);
// Ascending priority in total order, then light index.
bool local_shadow_candidate_before(const LocalShadowCandidate& a, const LocalShadowCandidate& b);
void local_shadow_candidates_sort(std::vector<LocalShadowCandidate>& candidates);

// One face's view-projection from a light position and a projection: a right-handed look-at along
// the face's direction with its up vector (faces +X, -X, +Y, -Y, +Z, -Z).
Mat4 local_light_face_view_proj(const Vec3& position, uint32_t face, const Mat4& projection);
// The six face matrices of a shadow-map slot (near min(r / 2, 0.1), edge overlap 5 texels).
std::array<Mat4, 6> local_light_shadow_matrices(const Vec3& position, float range, uint32_t resolution);
// The six face matrices of a local virtual-shadow light (kind 0 point, else spot with its
// direction and projection scale; a spot light uses face 0 only, the others are identity).
struct VsmLocalFaceLight {
    uint32_t kind = 0;
    float spot_projection_scale = 1.0f;
    Vec3 position{};
    Vec3 direction{0, 0, -1};
    float range = 0.0f;
};
std::array<Mat4, 6> local_vsm_face_matrices(const VsmLocalFaceLight& light);

// Indices of the casters a light reaches: no bounds, or the box within the range (0.75 x range
// for dynamic casters).
std::vector<uint64_t> local_light_casters_collect(std::span<const ShadowCaster> casters, const Vec3& position,
                                                  float range);

// What the update draws with: the frame's casters and their buffers, the caster pipelines and
// joint group of the shadow resources, the camera and the wind.
struct LocalShadowCasterList {
    gpu::Queue queue;
    const ShadowCasterSet* set = nullptr;
    ShadowResources* shadows = nullptr;
    gpu::BindGroup joint_bg;
    std::vector<gpu::BindGroup> joint_page_bgs;  // joint page p at index p - 1
    Frustum camera{};
    Vec3 camera_position{};
    std::array<float, 4> wind{};
};

// Recreates the two depth arrays and their face views at `resolution` for `capacity` lights.
void local_light_shadow_maps_create(const gpu::Device& device, LocalLightShadowResources& r, uint32_t resolution,
                                    uint64_t capacity);

// Makes the arrays useful: `resolution` texels a face for four lights, and a budget of four.
// Nothing without resources (the local-light switch is off).
void local_light_shadows_enable(const gpu::Device& device, LocalLightShadows& state, uint32_t resolution);
// Offers the lighting block's point lights (position, range, index in the view's list).
void local_light_shadows_offer(LocalLightShadows& state, const LightingBlock& lighting);

// The per-frame update (after the cascades); nothing without resources.
void local_light_shadows_update(LocalLightShadows& state, gpu::CommandEncoder& encoder, Profiler& profiler,
                                const LocalShadowCasterList& list);
// The frame of a pass with directional shadows off: the counter advances, the counters clear,
// the block is built for resolution 1.
void local_light_shadows_idle(LocalLightShadows& state, gpu::Queue queue);
// Builds the 5,712-byte block and uploads it when it changed.
void local_light_shadow_params_upload(LocalLightShadows& state, gpu::Queue queue, uint32_t resolution);

}  // namespace alder
