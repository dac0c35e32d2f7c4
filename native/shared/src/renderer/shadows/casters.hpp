// Shadow casters of one frame: the flat caster record with its content keys, gathering from the
// scene, the cascade lists with their static hashes, and the small selection steps and
// orderings the shadow pass and the local-light maps use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/renderer/core/compare.hpp"
#include "engine/renderer/core/matrix_bounds.hpp"
#include "engine/renderer/passes/scene_pass.hpp"
#include "engine/renderer/scene/queries.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct Scene;

struct ShadowCaster {
    Mat4 model{};
    uint64_t vertex_buffer = 0;  // slot in the vertex-buffer list
    uint64_t index_buffer = 0;   // slot in the index-buffer list
    uint64_t cache_key = 0;      // the frame counter for casters that are never cached
    uint64_t identity_key = 0;
    uint32_t first_index = 0;
    uint32_t index_count = 0;
    int32_t base_vertex = 0;
    float bounds_min[3] = {1.0f, 1.0f, 1.0f};  // min.x > max.x: no bounds, never culled
    float bounds_max[3] = {-1.0f, -1.0f, -1.0f};
    int32_t cutout_slot = -1;
    float joint_address = 0.0f;
    float wind_amount = 0.0f;
    uint32_t arena_first_index = 0;
    int32_t arena_base_vertex = 0;
    uint8_t skinned = 0;
    uint8_t dynamic = 0;
    uint8_t gpu_eligible = 0;
};

inline bool caster_has_bounds(const ShadowCaster& c) { return !(c.bounds_min[0] > c.bounds_max[0]); }

// A joint address (page + 1) x 1024 + base, clamped to 0 or more: the base within its page (the
// shader's misc.x) and the bind group of its page (page p >= 1 is extra page p - 1 when it
// exists, else the default group).
float caster_joint_base(float joint_address);
const gpu::BindGroup& caster_joint_group(float joint_address, const gpu::BindGroup& default_group,
                                         std::span<const gpu::BindGroup> pages);

struct ShadowCasterSet {
    std::vector<ShadowCaster> casters;
    std::vector<gpu::Buffer> vertex_buffers;
    std::vector<gpu::Buffer> index_buffers;
    std::vector<gpu::BindGroup> cutout_bind_groups;
    std::vector<WorldBox> receivers;  // VSM mode only
};

using CasterKeySet = std::unordered_set<uint64_t>;

// Scene-node casters in slot order (and, with `vsm`, the visible receiver boxes). A node whose
// model matrix is not finite casts nothing.
void shadow_casters_gather_nodes(ShadowCasterSet& out, const Scene& scene, uint8_t imported_refraction, bool vsm,
                                 const Frustum& camera, const CasterKeySet& previous);

// Cached models and the second model draw list (entries with a non-zero exclusion word are
// left out). Wind amounts come from `wind_map` by mesh key while the foliage switch is on, for
// at most 24 casters a frame.
struct SecondModelDraw {
    Mat4 model{};
    uint64_t mesh_key = 0;
    uint64_t primitive_index = 0;
    uint32_t exclusion = 0;
};
struct ModelCasterSources {
    const std::vector<CachedModel>* models = nullptr;
    const ModelPrimitiveMap* primitives = nullptr;
    const std::vector<SecondModelDraw>* second_list = nullptr;
    const std::unordered_map<uint64_t, float>* wind_map = nullptr;
    bool foliage_wind = false;
    gpu::Buffer arena_vertex;
    gpu::Buffer arena_index;
};
inline constexpr uint32_t k_wind_casters_per_frame = 24;
void shadow_casters_gather_models(ShadowCasterSet& out, const ModelCasterSources& src, uint8_t imported_refraction,
                                  uint64_t frame_counter, bool vsm, const Frustum& camera,
                                  const CasterKeySet& previous);

struct CascadeLists {
    std::array<std::vector<uint64_t>, 3> lists;
    std::array<uint64_t, 3> static_hashes{};
};
// New casters (identity key missing from a non-empty previous set) turn dynamic with the frame
// counter as cache key; static keys enter `current`. Then the per-cascade lists and hashes.
CascadeLists shadow_caster_lists(std::vector<ShadowCaster>& casters, const std::array<Mat4, 3>& cascades,
                                 const CasterKeySet& previous, CasterKeySet& current, uint64_t frame_counter);

// ---- selection steps (each keeps input order) ----

bool caster_visible(const ShadowCaster& c, const Frustum& f);
void collect_visible_box(std::vector<WorldBox>& out, const Frustum& f, const WorldBox& box);
std::vector<uint64_t> dynamic_casters(std::span<const uint64_t> indices, std::span<const ShadowCaster> casters);
std::vector<uint64_t> first_static_casters(std::span<const uint64_t> indices, std::span<const ShadowCaster> casters,
                                           size_t n);
std::vector<uint64_t> visible_dynamic_casters(std::span<const uint64_t> indices, std::span<const ShadowCaster> casters,
                                              const Frustum& f);
void append_visible_static_casters(std::vector<uint64_t>& out, std::span<const uint64_t> indices,
                                   std::span<const ShadowCaster> casters, const Frustum& f, size_t n);
std::vector<uint64_t> visible_caster_positions(std::span<const ShadowCaster> run, uint64_t first, const Frustum& f);
std::vector<WorldBox> dynamic_caster_boxes(std::span<const ShadowCaster> run);

// 0 skinned, 1 plain or cut-out, 2 wind-animated.
uint32_t caster_draw_class(const ShadowCaster& c);
// Stable sort of caster indices by draw class.
void caster_draw_order(std::vector<uint64_t>& indices, std::span<const ShadowCaster> casters);

// A local light of the virtual-shadow list (48 bytes).
struct ShadowLocalLight {
    uint32_t kind = 0;  // 0 point, 1 spot, 2 no shadow faces
    uint8_t data[20] = {};
    float position[3] = {0, 0, 0};
    float range = 0.0f;
    float intensity = 0.0f;
    uint16_t light_index = 0;
    uint16_t pad = 0;
};
static_assert(sizeof(ShadowLocalLight) == 48);

std::vector<ShadowLocalLight> visible_shadow_local_lights(std::span<const ShadowLocalLight> lights, const Frustum& f);
// Stable: sphere distance from `eye` ascending, then intensity x range^2 descending (both in
// total order), then light index.
void local_light_shadow_order(std::vector<ShadowLocalLight>& lights, const std::array<float, 3>& eye);

}  // namespace alder
