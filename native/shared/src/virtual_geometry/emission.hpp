// Draw emission and raster of the selected clusters: compute passes turn the selector's table into
// indexed indirect draws (counted, or binned by triangle count into 22 commands) and the raster
// pipeline pulls their vertices from the page pool into the visibility buffer, once per vertex.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/renderer/core/profiler.hpp"
#include "engine/virtual_geometry/errors.hpp"
#include "engine/virtual_geometry/selector.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

inline constexpr uint32_t kVirtualDrawBins = 22;
inline constexpr uint32_t kVirtualCornersPerDraw = 384;     // indices of a full cluster
inline constexpr uint32_t kVirtualDrawCommandBytes = 20;    // one indexed indirect command
inline constexpr uint32_t kVirtualIndexCapacity = 1u << 22;  // most indices of a frame (16 MiB)

struct VirtualDrawEmitterBins {
    gpu::Buffer commands;  // 22 indexed draw commands
    gpu::Buffer counters;  // 264 bytes: counts, first entries, cursors
    gpu::BindGroup bind_group;
    gpu::ComputePipeline count, finalize, scatter;
};

struct VirtualDrawEmitter {
    gpu::Buffer indirect;  // kVirtualDrawCommandBytes per draw
    gpu::Buffer counts;    // 48 bytes: draws, selections past the capacity, empty selections, indices
                           // taken (counted), draws past the index buffer
    gpu::Buffer indices;   // u32 entry × 256 + local vertex, index_capacity of them
    gpu::Buffer entries;   // per entry its selection and table slot, then the triangle table
    gpu::Buffer dispatch;  // 12 bytes of dispatch arguments
    gpu::BindGroup prepare_group, emit_group;
    gpu::ComputePipeline prepare, emit;
    uint64_t selector_identity = 0;
    std::optional<VirtualDrawEmitterBins> bins;
    uint32_t capacity = 0;
    uint32_t index_capacity = 0;
    bool binned = false;
};

// The emitter for `selector`, capacity = the selector's drawn capacity; its passes read the
// clusters' corners from the page pool into at most `index_capacity` indices.
VgExpected<VirtualDrawEmitter, VirtualDrawEmissionError> vg_draw_emitter_create(const gpu::Device& device,
                                                                               const VirtualGeometrySelector& selector,
                                                                               const gpu::Buffer& page_pool,
                                                                               const gpu::Buffer& clusters, bool binned,
                                                                               uint32_t index_capacity = kVirtualIndexCapacity);

// Clears the counters and records prepare, emit and (binned) count, finalize and scatter.
std::optional<VirtualDrawEmissionError> vg_draw_emission_record(VirtualDrawEmitter& emitter, const gpu::Queue& queue,
                                                                gpu::CommandEncoder& encoder,
                                                                uint64_t selector_identity, Profiler* profiler);

struct VirtualRasterState {
    gpu::Buffer frame;  // GpuVirtualVisibilityFrame
    gpu::BindGroup bind_group;
    gpu::RenderPipeline pipeline;
    uint64_t selector_identity = 0;
    uint32_t capacity = 0;
    bool counted_submission = false;
};

// The raster pipeline for the emitter's form, drawing Rg32Uint ids with Depth32Float (less, with
// writes). Error 1 without multi-draw-indirect or primitive index, 4 for a capacity past the visibility namespace.
VgExpected<VirtualRasterState, VirtualVisibilityError> vg_raster_state_create(const gpu::Device& device,
                                                                             const VirtualGeometrySelector& selector,
                                                                             const VirtualDrawEmitter& emitter,
                                                                             const gpu::Buffer& page_pool,
                                                                             const gpu::Buffer& clusters);

// Draws the emitter's commands into an open visibility pass. Errors 3 and 5; nothing drawn then.
std::optional<VirtualVisibilityError> vg_binned_emitter_draw(const VirtualRasterState& raster,
                                                             gpu::RenderPassEncoder& pass,
                                                             const VirtualDrawEmitter& emitter);

// The module texts (the corpus builds them too).
std::string virtual_emission_wgsl(int part, bool binned = false);  // 0 prepare, 1 emit, 2 binned
std::string virtual_raster_wgsl();

}  // namespace alder
