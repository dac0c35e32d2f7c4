// The directional shadow pass: cascade set-up, caster gathering, and the three cascades drawn
// from a static cache per cascade plus the frame's dynamic casters.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/renderer/core/lighting_upload.hpp"
#include "engine/renderer/shadows/cascades.hpp"
#include "engine/renderer/shadows/casters.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct Profiler;
struct Scene;
struct ShadowResources;
struct Renderer;

inline constexpr uint64_t k_cascade_uniform_window = 524288;
inline constexpr uint64_t k_cascade_dynamic_offset = 458752;
inline constexpr size_t k_cascade_static_casters = 1792;
inline constexpr size_t k_cascade_dynamic_casters = 256;

// What the pass keeps between frames.
struct ShadowPassState {
    uint64_t frame_counter = 0;
    uint32_t stagger_counter = 0;
    bool no_cache = false;
    bool stagger = false;
    bool cache_valid = false;
    std::array<Mat4, 3> cached_matrices{};
    std::optional<Vec3> light_dir;
    std::array<uint64_t, 3> static_hashes{};
    std::array<bool, 3> dynamic_drawn{};
    std::array<uint64_t, 3> update_counters{};
    CasterKeySet previous_keys;
};

// What one frame of the pass reads.
struct ShadowPassFrame {
    gpu::Device device;  // absent: no GPU receiver marking
    gpu::Queue queue;
    ShadowResources* shadows = nullptr;
    Scene* scene = nullptr;
    bool shadows_on = false;
    Vec3 light_dir{};
    Mat4 view{};
    Mat4 projection{};
    Vec3 camera_position{};
    std::array<float, 4> wind{};
    float render_scale = 1.0f;
    uint8_t imported_refraction = 0;
    gpu::BindGroup joint_bg;
    std::vector<gpu::BindGroup> joint_page_bgs;  // joint page p at index p - 1
    ModelCasterSources models;                   // cached models and the second list
    LightingBlock* lighting = nullptr;           // the shadow tail is mirrored here
    gpu::Buffer per_view_buffer;                 // absent: no per-view write
    // Virtual-shadow mode: the buffers that get the frame's compacted point lights.
    gpu::Buffer lighting_buffer;
    gpu::Buffer froxel_lights;
    // The shared geometry arena, for the indirect page casters.
    gpu::Buffer arena_vertices;
    gpu::Buffer arena_indices;
};

// What the pass recorded (statistics and tests).
struct ShadowPassReport {
    bool ran = false;
    std::array<bool, 3> skipped{};
    std::array<bool, 3> static_pass{};
    std::array<bool, 3> copied{};
    std::array<uint32_t, 3> static_draws{};
    std::array<uint32_t, 3> dynamic_draws{};
    uint32_t casters = 0;
    uint32_t pages_rendered = 0;  // virtual pages committed this frame
};

// A cascade's dynamic draws: every dynamic caster of its list; above 256, the first 256 after a
// stable sort by draw class.
std::vector<uint64_t> cascade_dynamic_draws(std::span<const uint64_t> list, std::span<const ShadowCaster> casters);

// The 256-byte uniform slots of `draws` and the draw loop over them (pipelines change only with
// the draw kind), shared by cascade and page passes.
void shadow_write_slots(std::vector<uint8_t>& staging, const Mat4& light_vp, std::span<const uint64_t> draws,
                        std::span<const ShadowCaster> casters, const std::array<float, 4>& wind);
void shadow_draw_casters(gpu::RenderPassEncoder& pass, const ShadowPassFrame& f, const ShadowCasterSet& set,
                         std::span<const uint64_t> draws, uint64_t first_offset, const gpu::BindGroup& uniform_bg);

ShadowPassReport shadow_pass_execute(ShadowPassFrame& f, gpu::CommandEncoder& encoder, Profiler& profiler);

// The frame of the pass from the renderer: its switch, sun, camera, wind, joints, lighting
// mirror and per-view buffer. `r.shadows` must exist.
ShadowPassFrame shadow_pass_frame(Renderer& r, const Scene& scene);

}  // namespace alder
