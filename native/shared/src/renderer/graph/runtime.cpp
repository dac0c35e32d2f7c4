/*
 * Fetches or compiles the graph for a frame key, runs its passes and creates the GPU objects
 * behind its allocations. A compiled graph is shared read-only; a binding table made from it is
 * filled with one closure per pass, looked up by name, and is used up by execution, which ends at
 * the first empty slot. Realizing is a separate path: it stores buffers and textures under the
 * graph's plan id and drops them all when a render or output size changes. The resource lookups
 * only read that store, so realizing has to come first. Errors a caller can handle are returned,
 * while broken invariants call stop.
 */
#include "engine/renderer/graph/runtime.hpp"

#include <cstdio>
#include <limits>

#include "base/stop.hpp"

namespace alder {

// The graph's formats mirror the GPU layer's, so a cast converts them.
#define ALDER_GRAPH_FORMAT_CHECK(name) static_assert(uint16_t(GraphFormat::name) == uint16_t(gpu::TextureFormat::name));
// Expands to one compile-time check per format, so reordering either enum breaks the build instead
// of silently creating textures in the wrong format. The Count_ check below also catches a format
// appended to only one of them.
ALDER_GRAPH_FORMATS(ALDER_GRAPH_FORMAT_CHECK)
#undef ALDER_GRAPH_FORMAT_CHECK
static_assert(uint16_t(GraphFormat::Count_) == uint16_t(gpu::TextureFormat::Count_));

gpu::TextureFormat graph_format_to_gpu(GraphFormat f) { return gpu::TextureFormat(uint16_t(f)); }
GraphFormat graph_format_from_gpu(gpu::TextureFormat f) { return GraphFormat(uint16_t(f)); }

namespace {
// Stays at the maximum instead of wrapping, so a counter that has been running for long never
// falls back to 0.
uint64_t saturating_inc(uint64_t v) { return v == std::numeric_limits<uint64_t>::max() ? v : v + 1; }
uint32_t saturating_inc(uint32_t v) { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }
}  // namespace

size_t FrameGraphKeyHash::operator()(const FrameGraphKey& k) const {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&](uint64_t v) {
        h ^= v;
        h *= 0x100000001b3ull;
        // Multiplication carries differences only towards the higher bits. Folding the high bits
        // back down lets them affect the low ones, which are what remains if size_t is narrower
        // than 64 bits.
        h ^= h >> 29;
    };
    mix(k.resolution_class);
    mix(k.feature_class);
    mix(k.features);
    mix(k.gi_mode);
    mix(k.path_tracing_mode);
    mix(k.effect_chain_len);
    mix(k.external_target);
    return size_t(h);
}

GraphCompileResult graph_cache_get_or_compile(GraphCache& cache, const FrameGraphKey& key, bool aliasing_enabled,
                                              GraphFormat output_format) {
    // Skips hashing the key while the cache is empty. On a hit the key alone decides;
    // aliasing_enabled and output_format are used only when compiling.
    if (!cache.entries.empty()) {
        const auto it = cache.entries.find(key);
        if (it != cache.entries.end()) {
            cache.hits = saturating_inc(cache.hits);
            return it->second;
        }
    }
    GraphCompileResult result = graph_compile(graph_model_build(key, output_format), aliasing_enabled);
    // Only a successful compile is stored and counted. An error goes back to the caller uncached,
    // so the next call with the same key compiles again.
    if (const auto* graph = std::get_if<std::shared_ptr<const CompiledGraph>>(&result)) {
        cache.compiles = saturating_inc(cache.compiles);
        cache.entries.insert_or_assign(key, *graph);
    }
    return result;
}

std::string graph_binding_error_message(const GraphBindingError& e) {
    switch (e.kind) {
        case GraphBindingErrorKind::UnknownPass: return "compiled graph has no pass '" + e.pass + "'";
        case GraphBindingErrorKind::DuplicateBinding: return "pass '" + e.pass + "' was bound twice";
        case GraphBindingErrorKind::MissingBinding: return "compiled pass '" + e.pass + "' has no execution closure";
    }
    // Reached only when kind holds a value outside the three enumerators.
    return "render graph binding error";
}

// A pass named a"b bound twice gives DuplicateBinding("a\"b"). Any kind other than the first two
// is shown as MissingBinding.
std::string graph_binding_error_debug(const GraphBindingError& e) {
    std::string s = e.kind == GraphBindingErrorKind::UnknownPass        ? "UnknownPass(\""
                    : e.kind == GraphBindingErrorKind::DuplicateBinding ? "DuplicateBinding(\""
                                                                        : "MissingBinding(\"";
    // Quotes and backslashes inside the name are escaped as a debug form shows them.
    for (const char c : e.pass) {
        if (c == '"' || c == '\\') s += '\\';
        s += c;
    }
    return s + "\")";
}

PassBindings pass_bindings_new(std::shared_ptr<const CompiledGraph> graph) {
    PassBindings b;
    // Has to run before the move on the next line, which leaves graph null. A null graph gives a
    // table without slots: binding to it stops, and executing it succeeds without running
    // anything.
    b.slots.resize(graph ? graph->passes.size() : 0);
    b.graph = std::move(graph);
    return b;
}

// Resolves in two steps, from name to pass id and from id to schedule position. If a name maps to
// id 7 and id 7 to position 2, the result is passes[2]. A gap at either step gives null, and the
// pointer is valid only as long as the graph lives.
const CompiledPass* graph_find_pass(const CompiledGraph& graph, std::string_view name) {
    const auto id = graph.pass_by_name.find(std::string(name));
    if (id == graph.pass_by_name.end()) return nullptr;
    const auto pos = graph.position_of_pass.find(id->second);
    if (pos == graph.position_of_pass.end() || pos->second >= graph.passes.size()) return nullptr;
    return &graph.passes[pos->second];
}

GraphBindingResult graph_bind_pass(PassBindings& bindings, std::string_view name, FramePassBody body) {
    if (!bindings.graph) stop("pass bindings refer to a compiled graph");
    const CompiledPass* pass = graph_find_pass(*bindings.graph, name);
    if (!pass) return GraphBindingError{GraphBindingErrorKind::UnknownPass, std::string(name)};
    const auto pos = bindings.graph->position_of_pass.find(pass->id);
    // The name was already found, so a failure here or on the next line means that the graph's
    // tables or the slot count disagree. That is a broken invariant and not a caller's naming
    // mistake, hence stop instead of an error value.
    if (pos == bindings.graph->position_of_pass.end()) stop("compiled pass has a schedule position");
    if (pos->second >= bindings.slots.size()) stop("compiled pass position is within the binding table");
    auto& slot = bindings.slots[pos->second];
    // The first binding stays in place and the new body is dropped. The test looks at the optional
    // and not at the function inside it, so the body passed in must be callable.
    if (slot) return GraphBindingError{GraphBindingErrorKind::DuplicateBinding, std::string(name)};
    slot = std::move(body);
    return std::nullopt;
}

namespace {

// Takes the table by value because running it uses it up; a new table is needed for each
// execution. A null encoder means no debug groups.
GraphBindingResult execute(PassBindings bindings, FramePassContext& context, gpu::CommandEncoder* encoder) {
    const size_t count = bindings.graph ? bindings.graph->passes.size() : 0;
    if (bindings.slots.size() < count) stop("compiled pass position is within the binding table");
    for (size_t i = 0; i < count; ++i) {
        std::optional<FramePassBody> body = std::move(bindings.slots[i]);
        // Moving from an optional leaves it engaged, so the slot is cleared explicitly. The body
        // now lives in the loop's local, and its captures are released before the next pass runs.
        bindings.slots[i].reset();
        // Found only when the loop reaches the slot, so the passes before it have already run.
        // Returning before the push keeps the debug groups balanced.
        if (!body) return GraphBindingError{GraphBindingErrorKind::MissingBinding, bindings.graph->passes[i].name};
        if (encoder) encoder->push_debug_group(bindings.graph->passes[i].name);
        (*body)(context);
        if (encoder) encoder->pop_debug_group();
    }
    return std::nullopt;
}

}  // namespace

GraphBindingResult graph_execute(PassBindings bindings, FramePassContext& context) {
    return execute(std::move(bindings), context, nullptr);
}

GraphBindingResult graph_execute_with_markers(PassBindings bindings, FramePassContext& context,
                                              gpu::CommandEncoder& encoder) {
    return execute(std::move(bindings), context, &encoder);
}

// ---- physical resources ----

std::string graph_physical_label(uint64_t plan_id, uint32_t allocation_id) {
    // The longest label is 12 + 16 + 10 + 10 = 48 characters plus the terminator, so 64 bytes
    // never truncate and n is the real length. Plan 0x2a with allocation 3 gives
    // alder_graph_000000000000002a_physical_3.
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "alder_graph_%016llx_physical_%u",
                                static_cast<unsigned long long>(plan_id), allocation_id);
    return std::string(buf, size_t(n));
}

namespace {
uint32_t scaled(uint32_t size, uint16_t numerator, uint16_t denominator) {
    // Multiplying before dividing keeps precision: 1001 at 2/3 gives 2002 / 3 = 667, while
    // dividing first would give 666. The product needs up to 48 bits, hence the 64-bit type, and
    // is clamped to 32 bits before the division, which rounds down.
    const uint64_t product = uint64_t(size) * numerator;
    const uint32_t clamped = product > 0xffffffffull ? 0xffffffffu : uint32_t(product);
    return clamped / (denominator == 0 ? 1u : denominator);
}
uint32_t at_least_one(uint32_t v) { return v < 1 ? 1 : v; }
}  // namespace

gpu::Extent3d graph_extent_pixels(const GraphExtent& e, uint32_t render_width, uint32_t render_height,
                                  uint32_t output_width, uint32_t output_height) {
    // Fixed extents keep these values; the relative tags overwrite both. Rounding down can reach
    // 0, as 4 pixels at 1/8 do, so each value is raised to at least 1 on return.
    uint32_t w = e.width, h = e.height;
    if (e.tag == ExtentTag::RenderRelative) {
        w = scaled(render_width, e.numerator, e.denominator);
        h = scaled(render_height, e.numerator, e.denominator);
    } else if (e.tag == ExtentTag::OutputRelative) {
        w = scaled(output_width, e.numerator, e.denominator);
        h = scaled(output_height, e.numerator, e.denominator);
    }
    return {at_least_one(w), at_least_one(h), at_least_one(e.layers)};
}

gpu::TextureUsage graph_texture_usage_to_gpu(uint32_t bits) {
    using U = gpu::TextureUsage;
    // Starts empty and adds only the bits listed below, so kPresent adds nothing to the result.
    U u = U::None;
    if (bits & tex_usage::kCopySrc) u |= U::CopySrc;
    if (bits & tex_usage::kCopyDst) u |= U::CopyDst;
    if (bits & tex_usage::kSampled) u |= U::TextureBinding;
    // Storage reads and writes share one GPU usage, and so do color and depth attachments on the
    // next line. The mapping therefore cannot be reversed: sampled plus depth-read (0x44) becomes
    // TextureBinding plus RenderAttachment.
    if (bits & (tex_usage::kStorageRead | tex_usage::kStorageWrite)) u |= U::StorageBinding;
    if (bits & (tex_usage::kColorAttachment | tex_usage::kDepthRead | tex_usage::kDepthWrite)) u |= U::RenderAttachment;
    return u;
}

gpu::BufferUsage graph_buffer_usage_to_gpu(uint32_t bits) {
    using U = gpu::BufferUsage;
    U u = U::None;
    if (bits & buf_usage::kCopySrc) u |= U::CopySrc;
    if (bits & buf_usage::kCopyDst) u |= U::CopyDst;
    if (bits & buf_usage::kUniform) u |= U::Uniform;
    if (bits & (buf_usage::kStorageRead | buf_usage::kStorageWrite)) u |= U::Storage;
    if (bits & buf_usage::kVertex) u |= U::Vertex;
    if (bits & buf_usage::kIndex) u |= U::Index;
    if (bits & buf_usage::kIndirect) u |= U::Indirect;
    return u;
}

RealizeResult graph_physical_resources_realize(PhysicalResourceStore& store, const gpu::Device& device,
                                               const CompiledGraph& graph, uint32_t render_width,
                                               uint32_t render_height, uint32_t output_width, uint32_t output_height) {
    if (render_width != store.render_width || render_height != store.render_height ||
        output_width != store.output_width || output_height != store.output_height) {
        // Sizes start at 0, so the first call only records them and does not count as an
        // invalidation. A later change counts once, and only if graphs were stored.
        const bool had_sizes = store.render_width || store.render_height || store.output_width || store.output_height;
        if (had_sizes && !store.graphs.empty()) store.invalidations = saturating_inc(store.invalidations);
        // Drops every plan, including ones with only fixed extents, because the store keeps a
        // single set of sizes for all. Pointers returned earlier by graph_physical_resource_find
        // dangle after this.
        store.graphs.clear();
        store.render_width = render_width;
        store.render_height = render_height;
        store.output_width = output_width;
        store.output_height = output_height;
    }
    // This plan is already realized at the current sizes. The zero counts tell the caller that
    // nothing was created.
    if (store.graphs.count(graph.plan_id)) return RealizeCounts{};

    RealizeCounts counts;
    // Built locally and moved into the store only at the end, so returning an error leaves no
    // half-filled plan behind and a later call starts over.
    PhysicalGraph physical;
    std::unordered_map<uint32_t, size_t> entry_of_allocation;
    for (const PhysicalAllocation& a : graph.allocations) {
        const std::string label = graph_physical_label(graph.plan_id, a.id);
        PhysicalEntry entry;
        if (a.descriptor.kind == ResourceKind::Buffer) {
            const BufferDesc& b = a.descriptor.buffer;
            entry.buffer = device.create_buffer({.label = label,
                                                 .size = b.size == 0 ? 1 : b.size,
                                                 .usage = graph_buffer_usage_to_gpu(b.allowed_usage),
                                                 .mapped_at_creation = false});
            counts.buffers = saturating_inc(counts.buffers);
        } else {
            const TextureDesc& t = a.descriptor.texture;
            // Ordered like GraphDimension, whose value is the index; a value past the end falls
            // back to D2.
            static constexpr gpu::TextureDimension kDims[] = {gpu::TextureDimension::D1, gpu::TextureDimension::D2,
                                                              gpu::TextureDimension::D3};
            entry.texture = device.create_texture(
                {.label = label,
                 .size = graph_extent_pixels(t.extent, render_width, render_height, output_width, output_height),
                 .mip_level_count = at_least_one(t.mip_count),
                 .sample_count = at_least_one(t.sample_count),
                 .dimension = kDims[size_t(t.dimension) < 3 ? size_t(t.dimension) : 1],
                 .format = graph_format_to_gpu(t.format),
                 .usage = graph_texture_usage_to_gpu(t.allowed_usage),
                 .view_formats = {}});
            counts.textures = saturating_inc(counts.textures);
            entry.view = entry.texture.create_view();
        }
        // Taken before the push, so the size is the index the new entry is about to get. Resources
        // refer to allocations by id, which need not equal that index.
        entry_of_allocation[a.id] = physical.entries.size();
        physical.entries.push_back(std::move(entry));
    }
    for (const ResourcePlan& r : graph.resources) {
        // A resource without a physical allocation gets no mapping, and looking it up later gives
        // null.
        if (!r.physical) continue;
        const auto it = entry_of_allocation.find(*r.physical);
        if (it == entry_of_allocation.end()) return "missing physical allocation " + std::to_string(*r.physical);
        // Several resources may name the same allocation, in which case they share one entry and
        // so the same GPU object.
        physical.by_resource[r.id] = it->second;
    }
    store.graphs.emplace(graph.plan_id, std::move(physical));
    return counts;
}

const PhysicalEntry* graph_physical_resource_find(const PhysicalResourceStore& store, uint64_t plan_id,
                                                  uint32_t resource_id) {
    const auto g = store.graphs.find(plan_id);
    if (g == store.graphs.end()) return nullptr;
    const auto r = g->second.by_resource.find(resource_id);
    if (r == g->second.by_resource.end() || r->second >= g->second.entries.size()) return nullptr;
    const PhysicalEntry& e = g->second.entries[r->second];
    // Only texture entries are returned; a buffer resource gives null just like an unknown one.
    // The pointer lasts until a realize call with different sizes clears the store.
    return e.texture ? &e : nullptr;
}

std::optional<gpu::TextureView> graph_physical_resource_object_find(const PhysicalResourceStore& store,
                                                                    uint64_t plan_id, uint32_t resource_id) {
    const PhysicalEntry* e = graph_physical_resource_find(store, plan_id, resource_id);
    // Covers an unknown plan, an unmapped resource and a buffer alike, so the caller cannot tell
    // them apart.
    if (!e) return std::nullopt;
    return e->view;
}

}  // namespace alder
