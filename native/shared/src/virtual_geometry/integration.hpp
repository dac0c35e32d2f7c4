// Virtual geometry in the renderer: the integration state (streaming, pool, selector, emitter,
// raster), enabling and disabling, the per-frame submission of scene nodes that reference a
// registered virtual model, the per-frame service the scene pass runs, its raster and shading, the
// Hi-Z capture frame pass and the after-submit steps.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/renderer/core/profiler.hpp"
#include "engine/virtual_geometry/cook.hpp"
#include "engine/virtual_geometry/emission.hpp"
#include "engine/virtual_geometry/errors.hpp"
#include "engine/virtual_geometry/pool.hpp"
#include "engine/virtual_geometry/registration.hpp"
#include "engine/virtual_geometry/selection_pass.hpp"
#include "engine/virtual_geometry/selector.hpp"
#include "engine/virtual_geometry/streaming.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct Renderer;
struct Scene;

struct VirtualGeometryIntegrationError {
    enum class Kind : uint8_t {
        AlreadyEnabled,        // 0
        NotEnabled,            // 1
        NeedsVisibilityShade,  // 2
        SourceClosure,         // 3
        ClosureMismatch,       // 4
        PrimitiveAbsent,       // 5: mesh, primitive
        PlacementsDisagree,    // 6: mesh, primitive
        CompatibilityOwned,    // 7: mesh, primitive
        MaterialSlotDisagree,  // 8: optional slot
        MaterialAllocation,    // 9: optional slot
        Pool,                  // 10
        Traversal,             // 11
        Emission,              // 12
        Visibility,            // 13
        Streaming,             // 14
    };
    Kind kind = Kind::AlreadyEnabled;
    std::array<uint32_t, 2> n{};
    std::optional<uint32_t> slot{};
    std::variant<std::monostate, VirtualGeometryPoolError, VirtualTraversalError, VirtualDrawEmissionError,
                 VirtualVisibilityError, VirtualStreamingError>
        inner{};
    std::string message() const;
};

using VgResult = std::optional<VirtualGeometryIntegrationError>;

struct VirtualGeometryIntegration {
    VirtualGeometryStreaming streaming;
    std::shared_ptr<VirtualGeometryPool> pool;
    VirtualGeometrySelector selector;
    std::optional<std::vector<GpuVirtualInstance>> instances;
    GpuVirtualVisibilityFrame visibility_frame{};
    VirtualCameraBlock camera{};
    std::optional<std::string> last_suppression_reason;
    VirtualRasterState raster;
    VirtualDrawEmitter emitter;
    uint64_t frame_counter = 0;
    uint64_t frame_stamp = 0;
    bool frame_recorded = false;
    // Writers into the pool's GPU buffers.
    std::unique_ptr<VirtualPoolWriter> page_writer;
    std::unique_ptr<VirtualClusterWriter> cluster_writer;
    // The visibility ids the raster writes (render size) and the shading built over them.
    gpu::Texture ids;
    gpu::TextureView ids_view;
    uint32_t ids_width = 0, ids_height = 0;
    gpu::BindGroupLayout shade_layout;
    gpu::RenderPipeline shade_pipeline;  // built on first use, kept
    gpu::BindGroup shade_group;
};

// The renderer's virtual-geometry record: the integration state and the submission's fields.
struct VirtualGeometryState {
    VirtualGeometryIntegration integration;
    VirtualModelRegistrations registrations;
    std::unordered_map<uint64_t, std::array<float, 16>> previous_world, next_world;  // by node handle bits
    std::vector<GpuVirtualInstance> staging;
    uint64_t submitted = 0;
    float error_threshold = 1.0f;
    bool had_instances = false;
    bool submission_error_printed = false;
};

struct VirtualGeometryConfig {
    VirtualPoolConfig pool{};
    VirtualSelectorConfig selector{};
    VirtualStreamingConfig streaming{};
    bool binned = true;
};

// Errors 0 (already enabled), 2 (no visibility shade path), 10, 11, 12, 13 and 14 from the parts.
VgResult vg_enable(Renderer& r, const VirtualGeometryConfig& config = {});
// Error 1 when not enabled; the page worker is joined and late results are dropped with it.
VgResult vg_disable(Renderer& r);
bool vg_enabled(const Renderer& r);

// Registration through the renderer's pool (roots pinned) and models by key.
VgExpected<VirtualMeshId, VirtualGeometryIntegrationError> vg_register_archive(Renderer& r, const VirtualCookedMesh& mesh);
VgResult vg_register_model(Renderer& r, uint64_t key, VirtualMeshId mesh, uint32_t material_id);

// The frame: begin (feedback processed, stamp advanced), submit (after scene preparation),
// and after the queue submission (feedback mapping, Hi-Z promotion).
void vg_frame_begin(Renderer& r);
void vg_frame_submit(Renderer& r, Scene& scene);
void vg_frame_after_submit(Renderer& r);
// A resize drops the captures and the size-dependent objects.
void vg_targets_resized(Renderer& r);

VgResult vg_frame_prepare(Renderer& r, std::vector<GpuVirtualInstance> instances, float error_threshold);
VgResult vg_submission_install(VirtualGeometryIntegration& g, std::vector<GpuVirtualInstance> instances,
                               const VirtualCameraBlock& camera, const GpuVirtualVisibilityFrame& frame);
VgResult vg_streaming_service_record(VirtualGeometryIntegration& g, const gpu::Queue& queue,
                                     gpu::CommandEncoder& encoder, const VirtualFrameDescriptor& descriptor,
                                     Profiler* profiler);
void vg_frame_suppressed_report(VirtualGeometryIntegration& g, const VirtualGeometryIntegrationError& error);

// The scene pass's pieces: the service and the raster after the depth prepass (depth loaded,
// less with writes), and the shading inside the HDR pass after the sky.
void vg_scene_raster(Renderer& r, gpu::CommandEncoder& encoder, Profiler& profiler, const gpu::TextureView& depth,
                     uint32_t width, uint32_t height);
bool vg_scene_shade(Renderer& r, gpu::RenderPassEncoder& pass);
// The shading module over the GPU-driven scene text.
std::string virtual_visibility_shade_wgsl(std::string_view gpu_scene_text);
// The `virtual_hiz_capture` frame pass body's work.
void vg_hiz_capture(Renderer& r, gpu::CommandEncoder& encoder, uint32_t render_width, uint32_t render_height);

}  // namespace alder
