// Occlusion readback: the first Hi-Z level reduced on the GPU into a 64 x 64 grid of farthest
// depths, read back a frame or more late, and the CPU box test that scene preparation runs
// against it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/core/lazy_pipeline.hpp"
#include "engine/renderer/core/matrix_bounds.hpp"

namespace alder {

inline constexpr uint32_t kOcclusionGridSize = 64;
inline constexpr uint32_t kOcclusionGridCells = kOcclusionGridSize * kOcclusionGridSize;
inline constexpr uint64_t kOcclusionReadbackBytes = uint64_t(kOcclusionGridCells) * 4;
// A requested readback still unmapped after this many consume steps is dropped and its slot
// returned to use, so one lost mapping never stops the captures for good.
inline constexpr uint32_t kOcclusionReadbackMaxWait = 8;

struct OcclusionScreenRect {
    bool in_front = false;  // every corner beyond w = 0.05
    float min_u = 0, min_v = 0, max_u = 0, max_v = 0;
    float min_w = 0;
};

// State of one mapping, shared with its callback; a new request gets a new cell, so a late
// callback of a dropped mapping changes nothing.
enum class OcclusionMapStatus : uint8_t { Pending, Done, Failed };

struct OcclusionReadbackSlot {
    gpu::Buffer buffer;  // "occlusion_readback"
    uint64_t size = kOcclusionReadbackBytes;
    std::shared_ptr<std::atomic<OcclusionMapStatus>> status = std::make_shared<std::atomic<OcclusionMapStatus>>();
    Mat4 matrix{};
    uint64_t stamp = 0;
    bool map_requested = false;
    uint32_t waited = 0;  // consume steps since the request
};

struct OcclusionReadback {
    gpu::Device device;
    std::vector<float> grid = std::vector<float>(kOcclusionGridCells, 0.0f);
    gpu::Texture grid_texture;  // "occlusion_grid"
    gpu::TextureView grid_view;
    std::array<OcclusionReadbackSlot, 2> slots;
    LazyPipelineRef pipeline;  // "occlusion_reduce_pipeline"
    gpu::BindGroupLayout layout;
    gpu::Buffer uniform;  // "occlusion_reduce_uniform"
    gpu::BindGroup bind_group;
    gpu::TextureView bound_source;  // the source view the bind group was made for
    uint32_t current_slot = 0;
    Mat4 grid_matrix{};
    uint64_t grid_stamp = 0;
    uint64_t next_stamp = 1;
    bool grid_valid = false;
    bool enabled = true;
    bool scene_has_candidates = true;
    bool captured_this_frame = false;
    // Counters (saturating): readbacks applied, discarded as stale, failed, and dropped unanswered.
    uint32_t applied = 0;
    uint32_t discarded = 0;
    uint32_t failed = 0;
    uint32_t dropped = 0;
};

OcclusionReadback occlusion_create(const gpu::Device& device);

// Reduces the source (Hi-Z level 0, width x height texels) into the grid and copies the grid into
// the current slot; nothing when off, without candidates, or while that slot is still requested.
void occlusion_reduce_record(OcclusionReadback& s, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                             const gpu::TextureView& source, uint32_t width, uint32_t height, const Mat4& view_proj);
// After the frame's submission: maps the captured slot and moves to the other one.
void occlusion_request_readback(OcclusionReadback& s);
// Before scene preparation: polls without waiting, applies the newest finished readback.
void occlusion_readback_map(OcclusionReadback& s, const gpu::Device& device);
// The grid side of consuming: takes the cells when the stamp is newer than the grid's.
bool occlusion_grid_apply(OcclusionReadback& s, std::span<const float> cells, const Mat4& matrix, uint64_t stamp);
// The end-frame's candidate rule: without candidates the grid is invalid and in-flight captures
// are discarded when they arrive.
void occlusion_set_candidates(OcclusionReadback& s, bool has_candidates);

OcclusionScreenRect occlusion_project_box(const Mat4& m, const float mn[3], const float mx[3]);
// True when the box may be visible.
bool occlusion_test_box(const OcclusionReadback& s, const float mn[3], const float mx[3], const Mat4& view_proj);

// The reduce's cell rule on the CPU: cell (x, y) covers [x * size / 64, ((x + 1) * size + 63) / 64).
std::array<uint32_t, 2> occlusion_cell_range(uint32_t cell, uint32_t size);

}  // namespace alder
