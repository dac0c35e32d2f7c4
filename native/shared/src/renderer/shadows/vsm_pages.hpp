// The shadow pass's virtual-page work: the local lights that get virtual faces (with the frame's
// compacted point-light list), the page jobs, and the page render passes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/renderer/shadows/casters.hpp"
#include "engine/renderer/shadows/virtual_shadows.hpp"
#include "engine/renderer/shadows/vsm_gpu_casters.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct Profiler;
struct ShadowPassFrame;
struct ShadowResources;
struct CascadeLists;

inline constexpr size_t k_vsm_page_casters = 2048;
inline constexpr size_t k_vsm_forced_page_statics = 1792;
inline constexpr size_t k_vsm_forced_caster_budget = 64;
inline constexpr size_t k_vsm_considered_lights = 256;

// Page (x, y) of a level: its 1/32 share plus 1/64 of a page on every side.
Mat4 vsm_directional_page_matrix(const Mat4& level, uint32_t x, uint32_t y);
// A local face over the whole 132-texel page: its 128-texel interior is the face's square.
Mat4 vsm_local_page_matrix(const Mat4& face);

// The frame's point-light block (count as f32 at 0, then 256 records of 32 bytes) with lights
// that only unselected local lights reference removed; `remap` gives each kept slot's new index.
struct VsmPointLightCompaction {
    std::vector<uint8_t> block;  // 16 + 8192 bytes
    std::array<uint16_t, 256> remap{};
    uint32_t count = 0;
};

struct VsmLocalLightsFrame {
    std::vector<LocalVsmLight> lights;
    std::vector<WorldBox> dynamic_boxes;
    VsmPointLightCompaction point_lights;
    VsmLocalLightCounts counts;
};
// Engine-internal: the local lights offered for virtual faces this frame (the shadow pass
// empties the list after use).
void vsm_local_lights_offer(ShadowResources& s, std::span<const ShadowLocalLight> lights);

// `point_block` is the renderer's point-light count and records (16 + 8192 bytes); it is read,
// never changed.
VsmLocalLightsFrame vsm_local_lights_prepare(std::span<const ShadowLocalLight> offered,
                                             std::span<const uint8_t> point_block, const std::array<float, 3>& eye,
                                             const Frustum& camera, std::span<const ShadowCaster> casters);

struct ShadowPageJob {
    std::vector<uint64_t> casters;
    std::vector<uint64_t> gpu_casters;  // arena casters drawn indirectly, in list order
    uint32_t gpu_first = 0;             // their records in the frame's GPU list
    uint32_t gpu_end = 0;
    Mat4 page_matrix{};
    uint64_t stamp = 0;
    PendingShadowPage page;
    uint8_t forced = 0;
};
struct VsmPageJobs {
    std::vector<ShadowPageJob> jobs;
    uint64_t skipped_for_budget = 0;
    uint64_t forced_casters = 0;
    std::vector<VsmGpuCaster> gpu_records;
    uint32_t gpu_pages = 0;
    uint32_t largest_eligible = 0;
};
// Jobs for the pending pages in order; pages of lights not in `lights`, local faces with more
// than 2,048 casters and forced pages past the caster budget are left out. With `indirect`, a
// directional page that is not forced and has 48 or more arena casters hands them to the
// frame's GPU record list.
VsmPageJobs vsm_page_jobs(std::span<const PendingShadowPage> pending, std::span<const VirtualShadowPageKey> forced,
                          std::span<const ShadowCaster> casters,
                          const std::array<std::vector<uint64_t>, 3>& level_lists, const std::array<Mat4, 3>& levels,
                          const std::array<uint64_t, 3>& stamps, std::span<const LocalVsmLight> lights,
                          bool indirect = false);

// For a frame whose indirect path does not run: the arena casters go back to the CPU loop.
void vsm_page_jobs_to_cpu(VsmPageJobs& jobs);

// Renders the state's pending pages and commits them.
void vsm_pages_render(ShadowResources& s, const ShadowPassFrame& f, gpu::CommandEncoder& encoder, Profiler& profiler,
                      const ShadowCasterSet& set, const CascadeLists& lists, const std::array<Mat4, 3>& levels);

}  // namespace alder
