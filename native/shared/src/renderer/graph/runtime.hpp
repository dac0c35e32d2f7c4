// The render graph at run time: the cache of compiled graphs, the per-frame binding table and
// its execution, and the GPU objects of transient resources.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "engine/renderer/graph/compiler.hpp"

namespace alder {

// The frame's pass context (defined with the frame-pass table); the graph only hands it on.
struct FramePassContext;
using FramePassBody = std::function<void(FramePassContext&)>;

struct FrameGraphKeyHash {
    size_t operator()(const FrameGraphKey& k) const;
};

struct GraphCache {
    std::unordered_map<FrameGraphKey, std::shared_ptr<const CompiledGraph>, FrameGraphKeyHash> entries;
    uint64_t compiles = 0;  // saturating
    uint64_t hits = 0;      // saturating
};

GraphCompileResult graph_cache_get_or_compile(GraphCache& cache, const FrameGraphKey& key, bool aliasing_enabled,
                                              GraphFormat output_format);

enum class GraphBindingErrorKind : uint8_t { UnknownPass = 0, DuplicateBinding = 1, MissingBinding = 2 };
struct GraphBindingError {
    GraphBindingErrorKind kind = GraphBindingErrorKind::UnknownPass;
    std::string pass;
};
std::string graph_binding_error_message(const GraphBindingError& e);  // "pass 'x' was bound twice"
std::string graph_binding_error_debug(const GraphBindingError& e);    // DuplicateBinding("x")
using GraphBindingResult = std::optional<GraphBindingError>;          // none: success

struct PassBindings {
    std::vector<std::optional<FramePassBody>> slots;  // by schedule position
    std::shared_ptr<const CompiledGraph> graph;
};
// One empty slot per compiled pass.
PassBindings pass_bindings_new(std::shared_ptr<const CompiledGraph> graph);

const CompiledPass* graph_find_pass(const CompiledGraph& graph, std::string_view name);
GraphBindingResult graph_bind_pass(PassBindings& bindings, std::string_view name, FramePassBody body);
// Runs every bound body once, in schedule order; an empty slot stops with MissingBinding.
GraphBindingResult graph_execute(PassBindings bindings, FramePassContext& context);
// The same, with a debug group named after each pass around its body on the frame's encoder.
GraphBindingResult graph_execute_with_markers(PassBindings bindings, FramePassContext& context,
                                              gpu::CommandEncoder& encoder);

// ---- physical resources of transients ----

struct PhysicalEntry {
    gpu::Buffer buffer;  // a buffer entry when set
    gpu::Texture texture;
    gpu::TextureView view;
};

struct PhysicalGraph {
    std::vector<PhysicalEntry> entries;  // allocation order
    std::unordered_map<uint32_t, size_t> by_resource;
};

struct PhysicalResourceStore {
    std::unordered_map<uint64_t, PhysicalGraph> graphs;
    uint64_t invalidations = 0;  // saturating
    uint32_t render_width = 0, render_height = 0, output_width = 0, output_height = 0;
};

struct RealizeCounts {
    uint32_t textures = 0;  // saturating
    uint32_t buffers = 0;
};
using RealizeResult = std::variant<RealizeCounts, std::string>;

RealizeResult graph_physical_resources_realize(PhysicalResourceStore& store, const gpu::Device& device,
                                               const CompiledGraph& graph, uint32_t render_width,
                                               uint32_t render_height, uint32_t output_width, uint32_t output_height);
const PhysicalEntry* graph_physical_resource_find(const PhysicalResourceStore& store, uint64_t plan_id,
                                                  uint32_t resource_id);
std::optional<gpu::TextureView> graph_physical_resource_object_find(const PhysicalResourceStore& store,
                                                                    uint64_t plan_id, uint32_t resource_id);

// "alder_graph_<plan id, 16 hex digits>_physical_<allocation id>"
std::string graph_physical_label(uint64_t plan_id, uint32_t allocation_id);
// Pixels of an extent at the given sizes (relative extents scaled, every value at least 1).
gpu::Extent3d graph_extent_pixels(const GraphExtent& extent, uint32_t render_width, uint32_t render_height,
                                  uint32_t output_width, uint32_t output_height);
gpu::TextureFormat graph_format_to_gpu(GraphFormat f);
GraphFormat graph_format_from_gpu(gpu::TextureFormat f);
gpu::TextureUsage graph_texture_usage_to_gpu(uint32_t bits);
gpu::BufferUsage graph_buffer_usage_to_gpu(uint32_t bits);

}  // namespace alder
