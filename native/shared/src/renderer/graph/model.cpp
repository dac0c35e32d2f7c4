/*
 * Gives graph enums and descriptors their text forms, declares resources and passes in a
 * GraphModel, and builds the whole model of a frame from its key. Ids are positions in the model's
 * vectors, and a write appends a version to its resource, so a resource and a version together
 * name one product. The frame builder adds the resources first, then the geometry, screen-space
 * and output passes; reads take the latest version at that moment, so the order of the statements
 * is the data flow. Feature bits decide which optional resources exist and which passes use them,
 * and the two tests must agree.
 */
#include "engine/renderer/graph/model.hpp"

#include <charconv>
#include <cstdio>

#include "base/stop.hpp"

namespace alder {

// The format list expands into a table of its own names, indexed by the enum value. This holds as
// long as the enum counts from 0 in list order; a value past the end gives "Unknown".
std::string_view graph_format_name(GraphFormat f) {
#define ALDER_GRAPH_FORMAT_NAME(name) #name,
    static constexpr std::string_view kNames[] = {ALDER_GRAPH_FORMATS(ALDER_GRAPH_FORMAT_NAME)};
#undef ALDER_GRAPH_FORMAT_NAME
    const auto i = size_t(f);
    return i < std::size(kNames) ? kNames[i] : std::string_view("Unknown");
}

std::string_view usage_name(GraphUsage usage) {
    // The index is the bit number, so the names must stay in the order of the usage bits. Bits 0x4
    // give index 2, "sampled" here but "uniform" in the buffer table.
    static constexpr std::string_view kTexture[] = {"copy-src",     "copy-dst",      "sampled",
                                                    "storage-read", "storage-write", "color-attachment",
                                                    "depth-read",   "depth-write",   "present"};
    static constexpr std::string_view kBuffer[] = {"copy-src",      "copy-dst", "uniform", "storage-read",
                                                   "storage-write", "vertex",   "index",   "indirect"};
    const uint32_t b = usage.bits;
    // Clearing the lowest set bit leaves zero only for a single bit: 4 & 3 is 0, while 6 & 5 is 4.
    // Zero would pass that test too, and __builtin_ctz(0) is undefined, hence the separate check.
    const bool single = b != 0 && (b & (b - 1)) == 0;
    const int bit = single ? __builtin_ctz(b) : -1;
    // The tables differ in length: bit 8 is "present" for a texture, but lies past the eight
    // buffer names and gives "buffer-mixed".
    if (usage.kind == UsageKind::Buffer) {
        return single && bit < int(std::size(kBuffer)) ? kBuffer[bit] : std::string_view("buffer-mixed");
    }
    return single && bit < int(std::size(kTexture)) ? kTexture[bit] : std::string_view("texture-mixed");
}

// The value counts only for Custom. Two Color classes are equal even if their values differ, so
// comparing both fields directly would be wrong.
bool alias_class_equal(AliasClass a, AliasClass b) {
    return a.tag == b.tag && (a.tag != AliasTag::Custom || a.value == b.value);
}

// ---- text forms ----

namespace {

// A 32-bit value needs at most ten characters with its prefix, so snprintf never truncates and n
// is the true length to append.
void append_hex(std::string& out, std::string_view type, uint32_t v) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, "0x%x", v);
    out += type;
    out += '(';
    out.append(buf, size_t(n));
    out += ')';
}

void append_num(std::string& out, uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Shortest text that reads back as the same f32, always with a fraction or exponent.
void append_float(std::string& out, float v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    const std::string_view s(buf, size_t(r.ptr - buf));
    out += s;
    // A whole number gets a fraction, so 1 becomes 1.0, while 0.5 and 1e+20 stay as they are. The
    // letters i and n in the set keep inf and nan from turning into inf.0 and nan.0.
    if (s.find_first_of(".eEin") == std::string_view::npos) out += ".0";
}

}  // namespace

void append_texture_usage_text(std::string& out, uint32_t bits) { append_hex(out, "TextureUsage", bits); }
void append_buffer_usage_text(std::string& out, uint32_t bits) { append_hex(out, "BufferUsage", bits); }
void append_side_effects_text(std::string& out, SideEffects s) { append_hex(out, "SideEffects", s); }

// The texts nest, as in Texture(TextureUsage(0x4)). None has no parenthesis to close and so
// returns early.
void append_usage_text(std::string& out, GraphUsage u) {
    if (u.kind == UsageKind::Buffer) {
        out += "Buffer(";
        append_buffer_usage_text(out, u.bits);
    } else if (u.kind == UsageKind::Texture) {
        out += "Texture(";
        append_texture_usage_text(out, u.bits);
    } else {
        out += "None";
        return;
    }
    out += ')';
}

// Fixed sizes print pixels and relative ones print their ratio, so half of render size reads
// numerator 1, denominator 2. The layer count follows in each form.
void append_extent_text(std::string& out, const GraphExtent& e) {
    if (e.tag == ExtentTag::Fixed) {
        out += "Fixed { width: ";
        append_num(out, e.width);
        out += ", height: ";
        append_num(out, e.height);
    } else {
        out += e.tag == ExtentTag::RenderRelative ? "RenderRelative { numerator: " : "OutputRelative { numerator: ";
        append_num(out, e.numerator);
        out += ", denominator: ";
        append_num(out, e.denominator);
    }
    out += ", layers: ";
    append_num(out, e.layers);
    out += " }";
}

// Only the clear operations carry values: opaque black reads ClearColor([0.0, 0.0, 0.0, 1.0]).
void append_load_text(std::string& out, const GraphLoadOp& l) {
    switch (l.tag) {
        case LoadTag::Discard: out += "Discard"; return;
        case LoadTag::Load: out += "Load"; return;
        case LoadTag::ClearColor:
            out += "ClearColor([";
            for (int i = 0; i < 4; ++i) {
                if (i) out += ", ";
                append_float(out, l.color[i]);
            }
            out += "])";
            return;
        case LoadTag::ClearDepth:
            out += "ClearDepth(";
            append_float(out, l.depth);
            out += ')';
            return;
    }
}

// Custom is handled before the table because it carries a number. The other tags index kNames, so
// the names must keep the enumerators' order.
void append_alias_text(std::string& out, AliasClass a) {
    static constexpr std::string_view kNames[] = {"Color", "Depth", "Storage", "Readback", "Never"};
    if (a.tag == AliasTag::Custom) {
        out += "Custom(";
        append_num(out, a.value);
        out += ')';
    } else if (size_t(a.tag) < std::size(kNames)) {
        out += kNames[size_t(a.tag)];
    } else {
        out += "Unknown";
    }
}

std::string_view dimension_text(GraphDimension d) {
    return d == GraphDimension::D1 ? "D1" : d == GraphDimension::D3 ? "D3" : "D2";
}

// Only the member chosen by kind is read. A field added to either descriptor has to be added here
// as well, or two differing descriptors would print the same text.
void append_desc_text(std::string& out, const ResourceDesc& d) {
    if (d.kind == ResourceKind::Buffer) {
        out += "Buffer(BufferDesc { size: ";
        append_num(out, d.buffer.size);
        out += ", allowed_usage: ";
        append_buffer_usage_text(out, d.buffer.allowed_usage);
        out += ", alias_class: ";
        append_alias_text(out, d.buffer.alias_class);
        out += " })";
        return;
    }
    const TextureDesc& t = d.texture;
    out += "Texture(TextureDesc { format: ";
    out += graph_format_name(t.format);
    out += ", extent: ";
    append_extent_text(out, t.extent);
    out += ", dimension: ";
    out += dimension_text(t.dimension);
    out += ", mip_count: ";
    append_num(out, t.mip_count);
    out += ", sample_count: ";
    append_num(out, t.sample_count);
    out += ", allowed_usage: ";
    append_texture_usage_text(out, t.allowed_usage);
    out += ", load: ";
    append_load_text(out, t.load);
    out += ", alias_class: ";
    append_alias_text(out, t.alias_class);
    out += " })";
}

// A transient has no usage outside the graph, so its text stops at the tag. Persistent and
// external resources share one layout and also print their first and last usage and their origin.
void append_ownership_text(std::string& out, const GraphResourceOwnership& o) {
    if (o.tag == OwnershipTag::Transient) {
        out += "Transient";
        return;
    }
    out += o.tag == OwnershipTag::Persistent ? "Persistent { initial_usage: " : "External { initial_usage: ";
    append_usage_text(out, o.initial_usage);
    out += ", final_usage: ";
    append_usage_text(out, o.final_usage);
    out += ", ownership: ";
    out += o.ownership == GraphResourceOrigin::External ? "External" : "Graph";
    out += " }";
}

std::string_view queue_text(QueueClass q) {
    switch (q) {
        case QueueClass::Graphics: return "Graphics";
        case QueueClass::ComputeCapable: return "ComputeCapable";
        case QueueClass::CopyCapable: return "CopyCapable";
    }
    // Reached when a number outside the enumerators was cast to QueueClass, which can happen where
    // queues are stored as plain bytes.
    return "Unknown";
}

std::string_view access_text(GraphAccess a) { return a == GraphAccess::Write ? "Write" : "Read"; }

// ---- declaration ----

uint32_t graph_model_add_resource(GraphModel& model, std::string_view name, const ResourceDesc& descriptor,
                                  const GraphResourceOwnership& ownership) {
    // The id is the index the new entry is about to take, so entries must not be removed or
    // reordered once ids are handed out.
    const auto id = uint32_t(model.resources.size());
    // The list starts with version 0, the content before any write in the graph. Names are not
    // compared here: a repeated name simply gets a new id, and the compiler has an error kind for
    // it.
    model.resources.push_back({std::string(name), {ResourceVersion{}}, descriptor, ownership, id});
    return id;
}

uint32_t graph_model_add_pass(GraphModel& model, std::string_view name) {
    const auto id = uint32_t(model.passes.size());
    GraphPassDecl pass;
    pass.name = std::string(name);
    pass.id = id;
    model.passes.push_back(std::move(pass));
    return id;
}

namespace {

GraphPassDecl& pass_at(GraphModel& model, uint32_t pass) {
    if (pass >= model.passes.size()) stop("unknown graph pass " + std::to_string(pass));
    return model.passes[pass];
}

// Appends a version that records its producer and the version it replaces, then notes the access
// on the pass. The first write to a new resource returns version 1, the next one 2. The previous
// version is stored as given.
GraphWrite write(GraphModel& model, uint32_t pass, uint32_t resource, uint32_t previous, GraphUsage usage) {
    if (resource >= model.resources.size()) stop("unknown graph resource " + std::to_string(resource));
    auto& versions = model.resources[resource].versions;
    const auto version = uint32_t(versions.size());
    versions.push_back({pass, previous, true});
    // The handle's kind comes from the usage and not from the resource's descriptor, so using the
    // texture call on a buffer leaves a mismatch for the compiler to report.
    const auto kind = usage.kind == UsageKind::Buffer ? ResourceKind::Buffer : ResourceKind::Texture;
    pass_at(model, pass).accesses.push_back({{kind, resource}, version, usage, GraphAccess::Write});
    return {resource, version};
}

// Records the access and nothing else: no version is added, and the resource and version are
// stored as passed in.
void read(GraphModel& model, uint32_t pass, uint32_t resource, uint32_t version, GraphUsage usage) {
    const auto kind = usage.kind == UsageKind::Buffer ? ResourceKind::Buffer : ResourceKind::Texture;
    pass_at(model, pass).accesses.push_back({{kind, resource}, version, usage, GraphAccess::Read});
}

}  // namespace

// The four public calls differ only in direction and in how they tag the usage bits. The choice
// matters because the same bit means different things for textures and buffers.
GraphWrite graph_model_write_texture(GraphModel& model, uint32_t pass, uint32_t resource, uint32_t previous,
                                     uint32_t usage_bits) {
    return write(model, pass, resource, previous, texture_usage(usage_bits));
}
GraphWrite graph_model_write_buffer(GraphModel& model, uint32_t pass, uint32_t resource, uint32_t previous,
                                    uint32_t usage_bits) {
    return write(model, pass, resource, previous, buffer_usage(usage_bits));
}
void graph_model_read_texture(GraphModel& model, uint32_t pass, uint32_t resource, uint32_t version,
                              uint32_t usage_bits) {
    read(model, pass, resource, version, texture_usage(usage_bits));
}
void graph_model_read_buffer(GraphModel& model, uint32_t pass, uint32_t resource, uint32_t version,
                             uint32_t usage_bits) {
    read(model, pass, resource, version, buffer_usage(usage_bits));
}

// ---- the frame's model ----

namespace {

using namespace tex_usage;
// Allowed-usage masks for most frame textures. A usage declared by a pass should lie within the
// mask of its resource, as the compiler has an error kind for one that is not permitted. kC has
// the storage and colour attachment bits, kD the depth ones, and neither allows present.
constexpr uint32_t kC = kCopySrc | kCopyDst | kSampled | kStorageRead | kStorageWrite | kColorAttachment;
constexpr uint32_t kD = kCopySrc | kCopyDst | kSampled | kDepthRead | kDepthWrite;
// The largest 32-bit value, so it cannot be a real index. It marks both a resource that was not
// created and, in last_pass, that no pass has been declared.
constexpr uint32_t kNoResource = ~uint32_t(0);

// Declares in the frame's order: reads name the latest version, writes replace it, and every
// pass follows the one declared before it.
struct FrameBuilder {
    GraphModel model;
    // The pass that r and w add to, so pass() must come before either of them.
    uint32_t last_pass = kNoResource;

    // Starts and ends the frame as sampled, so one frame's end state fits the next one's start.
    // Never keeps its memory from being shared, and keep marks the incoming content as readable.
    uint32_t persistent_texture(std::string_view name, GraphFormat format, GraphExtent extent, uint32_t usage) {
        TextureDesc t;
        t.format = format;
        t.extent = extent;
        t.allowed_usage = usage;
        t.alias_class = {AliasTag::Never, 0};
        return keep(graph_model_add_resource(
            model, name, desc_texture(t),
            {OwnershipTag::Persistent, texture_usage(kSampled), texture_usage(kSampled), GraphResourceOrigin::Graph}));
    }
    // Always render size. It does not go through keep, so version 0 is not marked as defined and a
    // pass has to write the texture before anything reads it.
    uint32_t transient_texture(std::string_view name, GraphFormat format, uint32_t usage, AliasTag alias) {
        TextureDesc t;
        t.format = format;
        t.extent = extent_render(1, 1);
        t.allowed_usage = usage;
        t.alias_class = {alias, 0};
        return graph_model_add_resource(model, name, desc_texture(t), {});
    }
    // Marks version 0 as holding content, which makes a read legal before any write in this frame.
    // The id is returned so that the call can wrap an add.
    uint32_t keep(uint32_t id) {
        model.resources[id].versions[0].defined = true;
        return id;
    }
    uint32_t pass(std::string_view name, SideEffects side_effects = 0) {
        const uint32_t id = graph_model_add_pass(model, name);
        model.passes[id].side_effects = side_effects;
        // Chains the passes into one line: the first has no predecessor, the second follows the
        // first, and so on. Passes that share no resource keep their declared order through this
        // alone.
        if (last_pass != kNoResource) model.passes[id].after.push_back(last_pass);
        last_pass = id;
        return id;
    }
    // Cannot underflow for a valid id, as a resource is created with version 0. After two writes
    // it returns 2.
    uint32_t latest(uint32_t resource) const { return uint32_t(model.resources[resource].versions.size() - 1); }
    // Called after w in the same pass, this names the version that pass has just written; called
    // before it, the one from earlier passes.
    void r(uint32_t resource, uint32_t usage) {
        graph_model_read_texture(model, last_pass, resource, latest(resource), usage);
    }
    // Replacing the latest version keeps a resource's versions in a single chain without forks.
    void w(uint32_t resource, uint32_t usage) {
        graph_model_write_texture(model, last_pass, resource, latest(resource), usage);
    }
};

// The bit number must stay below 64, the width of the mask.
bool bit(uint64_t features, unsigned n) { return (features >> n) & 1u; }

// The frame's resources, by the names its passes use.
struct FrameResources {
    // Fields keep this marker when their feature is off, so a pass must test the same bit as the
    // code that creates the resource before using its id.
    uint32_t froxels = kNoResource;
    uint32_t cascade[3] = {kNoResource, kNoResource, kNoResource};
    uint32_t tcolor[3] = {kNoResource, kNoResource, kNoResource};
    uint32_t tdepth[3] = {kNoResource, kNoResource, kNoResource};
    uint32_t hdr = kNoResource, depth = kNoResource, material = kNoResource, motion = kNoResource, albedo = kNoResource,
             hiz = kNoResource, ssao_raw = kNoResource, ssao_filtered = kNoResource, ssr = kNoResource,
             ssgi = kNoResource, glow = kNoResource, composed = kNoResource, postfx = kNoResource,
             exposure = kNoResource;
    uint32_t tl_color = kNoResource, tl_depth = kNoResource;
    uint32_t accum = kNoResource, reveal = kNoResource, reactive = kNoResource;
    uint32_t output = kNoResource;
    // Results of the feature tests, kept here so that the pass functions cannot drift from the
    // resources that were created.
    bool transmitted = false;
    bool gi = false;
};

// The order of creation fixes the ids. Froxels take 0 and the cascades 1 to 3; with bit 22 the
// transmitted textures take 4 to 9, so hdr-scene is 10 with that bit and 4 without.
FrameResources frame_resources_add(FrameBuilder& b, uint64_t f, GraphFormat output_format) {
    using F = GraphFormat;
    FrameResources t;
    BufferDesc froxel_desc{1, buf_usage::kStorageRead | buf_usage::kStorageWrite, {AliasTag::Never, 0}};
    t.froxels = b.keep(graph_model_add_resource(b.model, "froxel-clusters", desc_buffer(froxel_desc),
                                                {OwnershipTag::Persistent, buffer_usage(buf_usage::kStorageRead),
                                                 buffer_usage(buf_usage::kStorageRead), GraphResourceOrigin::Graph}));
    for (int i = 0; i < 3; ++i) {
        t.cascade[i] =
            b.persistent_texture("shadow-cascade-" + std::to_string(i), F::Depth32Float, extent_fixed(2048, 2048), kD);
    }
    t.transmitted = bit(f, 22);
    if (t.transmitted) {
        for (int i = 0; i < 3; ++i) {
            t.tcolor[i] = b.persistent_texture("transmitted-shadow-color-" + std::to_string(i), F::Rgba8Unorm,
                                               extent_fixed(1024, 1024), kSampled | kColorAttachment);
        }
        for (int i = 0; i < 3; ++i) {
            t.tdepth[i] = b.persistent_texture("transmitted-shadow-depth-" + std::to_string(i), F::Depth16Unorm,
                                               extent_fixed(1024, 1024), kSampled | kDepthWrite);
        }
    }
    const GraphExtent full = extent_render(1, 1);
    // Half of the render size along the ratio 1/2, used by the Hi-Z pyramid and the effects built
    // around it.
    const GraphExtent half = extent_render(1, 2);
    t.hdr = b.persistent_texture("hdr-scene", F::Rgba16Float, full, kC);
    t.depth = b.persistent_texture("scene-depth", F::Depth32Float, full, kD);
    t.material = b.persistent_texture("material-properties", F::Rg8Unorm, full, kC);
    t.motion = b.persistent_texture("motion-vectors", F::Rg16Float, full, kC);
    t.albedo = b.persistent_texture("albedo", F::Rgba8Unorm, full, kC);
    t.hiz = b.persistent_texture("hiz-pyramid", F::R32Float, half, kC);
    t.ssao_raw = b.persistent_texture("ssao-raw", F::R8Unorm, half, kC);
    t.ssao_filtered = b.persistent_texture("ssao-filtered", F::R8Unorm, half, kC);
    t.ssr = b.persistent_texture("ssr", F::Rgba16Float, half, kC);
    t.ssgi = b.persistent_texture("ssgi", F::Rgba16Float, half, kC);
    t.glow = b.persistent_texture("glow-chain", F::Rgba16Float, half, kC);
    t.composed = b.persistent_texture("composed-hdr", F::Rgba16Float, full, kC);
    t.postfx = b.persistent_texture("postfx-hdr", F::Rgba16Float, extent_output(1, 1), kC);
    t.exposure = b.persistent_texture("exposure-history", F::Rg16Float, extent_fixed(1, 1), kC);
    // The same bit guards the use of this pair in the translucent pass. Their masks hold just copy
    // destination and sampled, the two usages declared there.
    if (bit(f, 16)) {
        t.tl_color =
            b.transient_texture("translucent-scene-color", F::Rgba16Float, kCopyDst | kSampled, AliasTag::Color);
        t.tl_depth =
            b.transient_texture("translucent-scene-depth", F::Depth32Float, kCopyDst | kSampled, AliasTag::Depth);
    }
    if (bit(f, 20)) {
        t.accum = b.transient_texture("transparency-accumulation", F::Rgba16Float, kSampled | kColorAttachment,
                                      AliasTag::Color);
        t.reveal =
            b.transient_texture("transparency-revealage", F::R16Float, kSampled | kColorAttachment, AliasTag::Color);
    }
    if (bit(f, 21)) {
        t.reactive =
            b.transient_texture("transparency-reactive", F::R8Unorm, kSampled | kColorAttachment, AliasTag::Color);
    }
    // The target comes from outside the graph: it arrives as a colour attachment and must be left
    // ready to present. Copy source is allowed for the capture pass, but sampled is not, so passes
    // read it as an attachment or a copy source.
    TextureDesc out_desc;
    out_desc.format = output_format;
    out_desc.extent = extent_output(1, 1);
    out_desc.allowed_usage = kCopySrc | kColorAttachment | kPresent;
    out_desc.alias_class = {AliasTag::Never, 0};
    t.output = b.keep(graph_model_add_resource(b.model, "output", desc_texture(out_desc),
                                               {OwnershipTag::External, texture_usage(kColorAttachment),
                                                texture_usage(kPresent), GraphResourceOrigin::External}));

    t.gi = bit(f, 5);
    return t;
}

// GI preparation, froxels, shadows, the scene and what draws into it.
void geometry_passes_add(FrameBuilder& b, const FrameGraphKey& key, const FrameResources& t) {
    const uint64_t f = key.features;
    // Path tracing and GI both need these two passes, so either one brings them in. They declare
    // no accesses, and only the pass chain orders them.
    if (key.path_tracing_mode != 0 || t.gi) {
        b.pass("accel_rebuild", 8);
        b.pass("card_capture", 8);
    }
    if (t.gi) {
        b.pass("sdf_bake", 8);
        b.pass("scene_sdf_clipmap", 8);
    }
    b.pass("froxel_assign");
    // Goes to the model directly, because w declares texture usages and this is a buffer.
    graph_model_write_buffer(b.model, b.last_pass, t.froxels, b.latest(t.froxels), buf_usage::kStorageWrite);
    b.pass("shadow");
    for (const uint32_t c : t.cascade) b.w(c, kDepthWrite);
    if (t.transmitted) {
        for (const uint32_t c : t.tcolor) b.w(c, kColorAttachment);
        for (const uint32_t c : t.tdepth) b.w(c, kDepthWrite);
    }
    // These passes sample the cascades, so they must stand after the shadow pass. There latest
    // gives version 1; declared earlier they would read version 0, last frame's shadows.
    if (t.gi) {
        for (const char* name : {"card_light", "wsrc_bake"}) {
            b.pass(name, 8);
            for (const uint32_t c : t.cascade) b.r(c, kSampled);
        }
    }
    b.pass("hdr_scene");
    for (const uint32_t c : t.cascade) b.r(c, kSampled);
    graph_model_read_buffer(b.model, b.last_pass, t.froxels, b.latest(t.froxels), buf_usage::kStorageRead);
    b.w(t.hdr, kColorAttachment);
    b.w(t.depth, kDepthWrite);
    for (const uint32_t id : {t.material, t.motion, t.albedo}) b.w(id, kColorAttachment);
    // Added for each key, as path_tracing_mode is not tested here. It reads version 1 of hdr from
    // hdr_scene and writes version 2; the read has to come first, or it would name this pass's own
    // output.
    b.pass("pt");
    b.r(t.depth, kSampled);
    b.r(t.hdr, kStorageRead);
    b.w(t.hdr, kStorageWrite);
    if (t.transmitted) {
        b.pass("transmitted_shadow_resolve");
        for (const uint32_t id : {t.depth, t.albedo, t.material}) b.r(id, kSampled);
        for (const uint32_t id : t.tcolor) b.r(id, kSampled);
        for (const uint32_t id : t.tdepth) b.r(id, kSampled);
        // Reading and writing with the same attachment usage states that the pass draws over the
        // existing image and so depends on it. This makes hdr version 3, and the translucent pass
        // then writes version 4; without bit 22 it writes 3.
        b.r(t.hdr, kColorAttachment);
        b.w(t.hdr, kColorAttachment);
    }
    b.pass("translucent");
    // Depth is tested but not written, so later passes still read the version from hdr_scene.
    b.r(t.depth, kDepthRead);
    // Here the write comes before the read on purpose: the sampled version is the one this pass
    // has just filled by copying.
    if (bit(f, 16)) {
        for (const uint32_t id : {t.tl_color, t.tl_depth}) {
            b.w(id, kCopyDst);
            b.r(id, kSampled);
        }
    }
    if (bit(f, 20)) {
        for (const uint32_t id : {t.accum, t.reveal}) {
            b.w(id, kColorAttachment);
            b.r(id, kSampled);
        }
    }
    if (bit(f, 21)) b.w(t.reactive, kColorAttachment);
    b.r(t.hdr, kSampled);
    b.w(t.hdr, kColorAttachment);
    // Motion is extended over its earlier content and becomes version 2. Later readers ask for the
    // latest version and pick this up without a test of their own.
    if (bit(f, 19)) {
        b.r(t.motion, kColorAttachment);
        b.w(t.motion, kColorAttachment);
    }
}

// Hi-Z and the screen-space effects that read it.
void screen_space_passes_add(FrameBuilder& b, uint64_t f, const FrameResources& t) {
    // The condition joins the needs of the readers below: bit 1 for occlusion_capture and gtao, GI
    // for ssgi, bit 24 for virtual_hiz_capture. A new reader has to be added here, or it would get
    // version 0, the pyramid of an earlier frame.
    if (bit(f, 1) || t.gi || bit(f, 24)) {
        b.pass("hiz_build");
        b.r(t.depth, kSampled);
        b.w(t.hiz, kStorageWrite);
    }
    if (bit(f, 24)) {
        b.pass("virtual_hiz_capture");
        b.r(t.hiz, kSampled);
    }
    if (bit(f, 1)) {
        b.pass("occlusion_capture");
        b.r(t.hiz, kSampled);
        b.pass("gtao");
        b.r(t.hiz, kSampled);
        b.w(t.ssao_raw, kStorageWrite);
    }
    // Runs even when gtao does not. It then reads version 0 of ssao-raw, which is permitted only
    // because keep marked it as defined.
    b.pass("ssao_blur");
    b.r(t.ssao_raw, kSampled);
    b.w(t.ssao_filtered, kColorAttachment);
    if (bit(f, 4)) {
        b.pass("ssr_march");
        for (const uint32_t id : {t.hdr, t.depth, t.material}) b.r(id, kSampled);
        b.w(t.ssr, kColorAttachment);
        // Reads version 1 from the march and writes version 2 of the same texture, so compose
        // receives the filtered result through latest.
        b.pass("ssr_temporal");
        b.r(t.ssr, kSampled);
        b.w(t.ssr, kColorAttachment);
    }
    // Relies on the pyramid built above, whose condition includes GI.
    if (t.gi) {
        b.pass("ssgi");
        for (const uint32_t id : {t.hdr, t.depth, t.hiz, t.albedo}) b.r(id, kSampled);
        b.w(t.ssgi, kStorageWrite);
    }
    if (bit(f, 2)) {
        b.pass("glow");
        b.r(t.hdr, kSampled);
        b.w(t.glow, kColorAttachment);
    }
}

// Compose, the post chain, the output and the capture read-back.
void output_passes_add(FrameBuilder& b, uint64_t f, const FrameResources& t) {
    b.pass("compose");
    // The inputs are the same for each key. When SSR, SSGI or glow is off, the read names version
    // 0 of its persistent texture, so those textures are created without a feature test.
    for (const uint32_t id : {t.hdr, t.ssao_filtered, t.ssr, t.ssgi, t.glow}) b.r(id, kSampled);
    b.w(t.composed, kColorAttachment);
    b.pass("postfx_tail");
    for (const uint32_t id : {t.composed, t.motion, t.depth}) b.r(id, kSampled);
    // Needs the same bit that created the texture; without it the id is kNoResource.
    if (bit(f, 21)) b.r(t.reactive, kSampled);
    b.w(t.postfx, kColorAttachment);
    // Stands between postfx_tail and final_composite, so the composite reads the exposure written
    // in this frame.
    b.pass("auto_exposure");
    b.r(t.postfx, kSampled);
    b.w(t.exposure, kColorAttachment);
    b.pass("final_composite");
    for (const uint32_t id : {t.postfx, t.exposure, t.ssao_filtered}) b.r(id, kSampled);
    b.w(t.output, kColorAttachment);
    b.pass("overlay_2d", 5);
    // Draws over version 1 from final_composite and leaves version 2, which is the one the capture
    // copies.
    b.r(t.output, kColorAttachment);
    b.w(t.output, kColorAttachment);
    if (bit(f, 17)) {
        b.pass("capture_readback", 2);
        // Set on the declaration just added, since pass() takes no queue and leaves the default.
        b.model.passes[b.last_pass].queue = QueueClass::CopyCapable;
        b.r(t.output, kCopySrc);
        // Bits 18 and 23 count only together with bit 17, as both tests sit inside the capture
        // pass. With both set, hdr is recorded twice at one version, once as a copy source and
        // once as sampled.
        if (bit(f, 18)) {
            for (const uint32_t id : {t.hdr, t.depth, t.ssr, t.ssgi, t.cascade[0], t.cascade[1], t.cascade[2]})
                b.r(id, kCopySrc);
        }
        if (bit(f, 23)) {
            for (const uint32_t id : {t.hdr, t.material, t.motion, t.albedo}) b.r(id, kSampled);
        }
    }
}

}  // namespace

// Resources must come first because the passes use their ids. The three pass functions run in
// frame order, as each one reads versions left by those before it.
GraphModel graph_model_build(const FrameGraphKey& key, GraphFormat output_format) {
    FrameBuilder b;
    b.model.label = "alder-frame";
    const FrameResources t = frame_resources_add(b, key.features, output_format);
    geometry_passes_add(b, key, t);
    screen_space_passes_add(b, key.features, t);
    output_passes_add(b, key.features, t);
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // model would be copied.
    return std::move(b.model);
}

}  // namespace alder
