// The render graph model: the frame's resources and passes as plain data, their text forms, the
// declaration operations and the frame's model. No GPU work and no GPU header here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace alder {

// The texture formats of the GPU layer, enumerator for enumerator and in its order, so that a
// value converts by a cast (checked where the graph creates GPU objects).
#define ALDER_GRAPH_FORMATS(X)                                                                                         \
    X(Undefined)                                                                                                       \
    X(R8Unorm) X(R16Uint) X(R16Float) X(Rg8Unorm) X(R32Uint) X(R32Sint) X(R32Float) X(Rg16Float) X(Rgba8Unorm)         \
        X(Rgba8UnormSrgb) X(Rgba8Snorm) X(Rgba8Uint) X(Bgra8Unorm) X(Bgra8UnormSrgb) X(Rgb10a2Unorm) X(Rg11b10Ufloat)  \
            X(Rg32Uint) X(Rg32Float) X(Rgba16Uint) X(Rgba16Float) X(Rgba32Uint) X(Rgba32Float) X(Stencil8)             \
                X(Depth16Unorm) X(Depth24Plus) X(Depth24PlusStencil8) X(Depth32Float) X(Bc1RgbaUnorm)                  \
                    X(Bc1RgbaUnormSrgb) X(Bc2RgbaUnorm) X(Bc2RgbaUnormSrgb) X(Bc3RgbaUnorm) X(Bc3RgbaUnormSrgb)        \
                        X(Bc4RUnorm) X(Bc4RSnorm) X(Bc5RgUnorm) X(Bc5RgSnorm) X(Bc6hRgbUfloat) X(Bc6hRgbFloat)         \
                            X(Bc7RgbaUnorm) X(Bc7RgbaUnormSrgb) X(Astc4x4Unorm) X(Astc4x4UnormSrgb) X(Astc5x4Unorm)    \
                                X(Astc5x4UnormSrgb) X(Astc5x5Unorm) X(Astc5x5UnormSrgb) X(Astc6x5Unorm)                \
                                    X(Astc6x5UnormSrgb) X(Astc6x6Unorm) X(Astc6x6UnormSrgb) X(Astc8x5Unorm)            \
                                        X(Astc8x5UnormSrgb) X(Astc8x6Unorm) X(Astc8x6UnormSrgb) X(Astc8x8Unorm)        \
                                            X(Astc8x8UnormSrgb) X(Astc10x5Unorm) X(Astc10x5UnormSrgb) X(Astc10x6Unorm) \
                                                X(Astc10x6UnormSrgb) X(Astc10x8Unorm) X(Astc10x8UnormSrgb)             \
                                                    X(Astc10x10Unorm) X(Astc10x10UnormSrgb) X(Astc12x10Unorm)          \
                                                        X(Astc12x10UnormSrgb) X(Astc12x12Unorm) X(Astc12x12UnormSrgb)

// Each X entry becomes one enumerator followed by a comma, so values run from 0 (Undefined) in
// list order and Count_, placed last, equals the number of formats. Moving or inserting an entry
// shifts every later value, and the asserts in runtime.cpp then fail until the GPU enum matches.
#define ALDER_GRAPH_FORMAT_ENUMERATOR(name) name,
enum class GraphFormat : uint16_t { ALDER_GRAPH_FORMATS(ALDER_GRAPH_FORMAT_ENUMERATOR) Count_ };
#undef ALDER_GRAPH_FORMAT_ENUMERATOR
std::string_view graph_format_name(GraphFormat f);  // "Rgba16Float"; "Unknown" out of range

// Usage bits. Texture: copy-src, copy-dst, sampled, storage-read, storage-write,
// color-attachment, depth-read, depth-write, present. Buffer: copy-src, copy-dst, uniform,
// storage-read, storage-write, vertex, index, indirect.
namespace tex_usage {
// These masks overlap numerically with the buffer ones: 0x4 is sampled here but uniform there, and
// 0x20 is a color attachment here but a vertex buffer there. A bare mask therefore means nothing
// until its kind is known, which is why GraphUsage carries both.
inline constexpr uint32_t kCopySrc = 0x1, kCopyDst = 0x2, kSampled = 0x4, kStorageRead = 0x8, kStorageWrite = 0x10,
                          kColorAttachment = 0x20, kDepthRead = 0x40, kDepthWrite = 0x80, kPresent = 0x100;
}
namespace buf_usage {
inline constexpr uint32_t kCopySrc = 0x1, kCopyDst = 0x2, kUniform = 0x4, kStorageRead = 0x8, kStorageWrite = 0x10,
                          kVertex = 0x20, kIndex = 0x40, kIndirect = 0x80;
}

// Texture and Buffer; None only as the current usage of an untouched transient.
enum class UsageKind : uint8_t { Texture = 0, Buffer = 1, None = 2 };

// Equality compares kind and bits together, so texture 0x4 and buffer 0x4 differ although the
// masks are the same number.
struct GraphUsage {
    UsageKind kind = UsageKind::Texture;
    uint32_t bits = 0;
    bool operator==(const GraphUsage&) const = default;
};
inline GraphUsage texture_usage(uint32_t bits) { return {UsageKind::Texture, bits}; }
inline GraphUsage buffer_usage(uint32_t bits) { return {UsageKind::Buffer, bits}; }

// The name of a single named bit, else "texture-mixed" / "buffer-mixed".
std::string_view usage_name(GraphUsage usage);

// Unlike UsageKind this has no None: a resource is one of the two from the start, while a usage
// may still be unset.
enum class ResourceKind : uint8_t { Texture = 0, Buffer = 1 };

// Refers to a resource by number instead of by pointer, so a GraphModel can be copied and its
// vectors can grow without leaving dangling references.
struct GraphResourceId {
    ResourceKind kind = ResourceKind::Texture;
    uint32_t index = 0;
};

enum class GraphAccess : uint8_t { Read = 0, Write = 1 };

// Three members describe a kind here: resource.kind and usage.kind tell texture from buffer, while
// the access's own kind tells read from write. Nothing in the type forces the first two to agree,
// so code that fills one in by hand has to keep them matched.
struct ResourceAccess {
    GraphResourceId resource;
    uint32_t version = 0;
    GraphUsage usage;
    GraphAccess kind = GraphAccess::Read;
};

// Producer and previous are optionals because 0 is an ordinary number for a pass or version and
// could not also mean that there is none.
struct ResourceVersion {
    std::optional<uint32_t> producer;
    std::optional<uint32_t> previous;
    bool defined = false;
};

enum class AliasTag : uint16_t { Color = 0, Depth = 1, Storage = 2, Readback = 3, Never = 4, Custom = 5 };
// The default tag is Never, so a descriptor takes on another class only when it is set explicitly.
struct AliasClass {
    AliasTag tag = AliasTag::Never;
    uint16_t value = 0;  // Custom only
};
// AliasClass declares no operator==, so two classes are compared through this function.
bool alias_class_equal(AliasClass a, AliasClass b);

enum class ExtentTag : uint16_t { Fixed = 0, RenderRelative = 1, OutputRelative = 2 };
// The tag decides which fields count when graph_extent_pixels resolves the extent. Fixed uses
// width and height, the relative tags use numerator/denominator of the render or output size, and
// layers applies to all three. For example, RenderRelative 1/2 at a 1920x1080 render size gives
// 960x540.
struct GraphExtent {
    ExtentTag tag = ExtentTag::Fixed;
    uint32_t width = 1, height = 1;           // Fixed
    uint16_t numerator = 1, denominator = 1;  // relative
    uint32_t layers = 1;
};
inline GraphExtent extent_fixed(uint32_t w, uint32_t h) { return {ExtentTag::Fixed, w, h, 1, 1, 1}; }
// Width and height are left at 0 because the relative tags ignore them. The fraction is not
// reduced or checked here; a denominator of 0 is treated as 1 when the extent is resolved.
inline GraphExtent extent_render(uint16_t num, uint16_t den) { return {ExtentTag::RenderRelative, 0, 0, num, den, 1}; }
inline GraphExtent extent_output(uint16_t num, uint16_t den) { return {ExtentTag::OutputRelative, 0, 0, num, den, 1}; }

enum class LoadTag : uint32_t { Discard = 0, Load = 1, ClearColor = 2, ClearDepth = 3 };
// Color and depth are both stored whatever the tag is, so read the tag first: a zero color under
// Load is just the default and not a clear value.
struct GraphLoadOp {
    LoadTag tag = LoadTag::Discard;
    float color[4] = {0, 0, 0, 0};  // ClearColor
    float depth = 0;                // ClearDepth
};

enum class GraphDimension : uint8_t { D1, D2, D3 };

// The defaults describe a 2D texture with one mip and one sample, but format and allowed_usage
// start out empty and have to be filled in. A mip or sample count of 0 is raised to 1 when the GPU
// texture is created.
struct TextureDesc {
    GraphFormat format = GraphFormat::Undefined;
    GraphExtent extent;
    GraphDimension dimension = GraphDimension::D2;
    uint32_t mip_count = 1;
    uint32_t sample_count = 1;
    // A mask of tex_usage bits. The GPU texture is created with the usages translated from this
    // field, so a usage left out here is also absent from the real object.
    uint32_t allowed_usage = 0;
    GraphLoadOp load;
    AliasClass alias_class;
};

struct BufferDesc {
    // In bytes; a size of 0 is allowed and is created as a 1-byte buffer.
    uint64_t size = 0;
    uint32_t allowed_usage = 0;
    AliasClass alias_class;
};

// Texture (tag 0) or Buffer (tag 1).
struct ResourceDesc {
    // Both descriptors are stored side by side and kind selects the live one; the other keeps its
    // defaults. Use the accessors below for shared properties, since reading the wrong member
    // quietly yields values such as usage 0 and class Never.
    ResourceKind kind = ResourceKind::Texture;
    TextureDesc texture;
    BufferDesc buffer;
    AliasClass alias_class() const { return kind == ResourceKind::Texture ? texture.alias_class : buffer.alias_class; }
    uint32_t allowed_usage() const {
        return kind == ResourceKind::Texture ? texture.allowed_usage : buffer.allowed_usage;
    }
};
inline ResourceDesc desc_texture(const TextureDesc& t) { return {ResourceKind::Texture, t, {}}; }
inline ResourceDesc desc_buffer(const BufferDesc& b) { return {ResourceKind::Buffer, {}, b}; }

enum class GraphResourceOrigin : uint8_t { Graph = 0, External = 1 };
enum class OwnershipTag : uint8_t { Transient = 0, Persistent = 1, External = 2 };
// The tag and the ownership field are separate settings, and both enums have an External value.
// Setting one does not change the other.
struct GraphResourceOwnership {
    OwnershipTag tag = OwnershipTag::Transient;
    GraphUsage initial_usage;  // Persistent and External
    GraphUsage final_usage;
    GraphResourceOrigin ownership = GraphResourceOrigin::Graph;
};

enum class QueueClass : uint8_t { Graphics = 0, ComputeCapable = 1, CopyCapable = 2 };
using SideEffects = uint32_t;

struct GraphPassDecl {
    std::string name;
    std::vector<ResourceAccess> accesses;
    std::vector<uint32_t> after;
    std::vector<uint32_t> before;
    uint32_t id = 0;
    SideEffects side_effects = 0;
    QueueClass queue = QueueClass::Graphics;
};

struct GraphResourceDecl {
    std::string name;
    std::vector<ResourceVersion> versions;
    ResourceDesc descriptor;
    GraphResourceOwnership ownership;
    uint32_t id = 0;
};

// A self-contained value: passes and resources refer to each other by number, so the numbers have
// meaning only within the model they came from.
struct GraphModel {
    std::string label;
    std::vector<GraphPassDecl> passes;
    std::vector<GraphResourceDecl> resources;
};

// The frame configuration the graph cache is keyed by; the 3D frame fills it.
struct FrameGraphKey {
    // The defaulted equality covers every field, including ones added later, but FrameGraphKeyHash
    // mixes the fields by hand. A field missing there still gives correct lookups, with more
    // collisions between keys that differ only in it.
    uint8_t resolution_class = 0;
    uint8_t feature_class = 0;
    uint64_t features = 0;
    uint8_t gi_mode = 1;
    uint8_t path_tracing_mode = 0;
    uint16_t effect_chain_len = 0;
    uint8_t external_target = 0;
    bool operator==(const FrameGraphKey&) const = default;
};

// ---- text forms ----
void append_texture_usage_text(std::string& out, uint32_t bits);  // TextureUsage(0x4)
// The append functions write to the end of a string the caller owns, so a nested form such as
// Texture(TextureUsage(0x4)) can be built in one buffer.
void append_buffer_usage_text(std::string& out, uint32_t bits);   // BufferUsage(0x8)
void append_side_effects_text(std::string& out, SideEffects s);   // SideEffects(0x0)
void append_usage_text(std::string& out, GraphUsage u);           // Texture(TextureUsage(0x4))
void append_extent_text(std::string& out, const GraphExtent& e);
void append_load_text(std::string& out, const GraphLoadOp& l);
void append_alias_text(std::string& out, AliasClass a);
void append_desc_text(std::string& out, const ResourceDesc& d);
void append_ownership_text(std::string& out, const GraphResourceOwnership& o);
std::string_view queue_text(QueueClass q);    // "Graphics", "ComputeCapable", "CopyCapable"
std::string_view access_text(GraphAccess a);  // "Read", "Write"
std::string_view dimension_text(GraphDimension d);
// Turns an append function into one that returns its text: it calls the given callable once with
// an empty string. For example, a lambda that calls append_extent_text on its argument yields the
// extent's text alone.
template <typename F>
std::string text_of(F append) {
    std::string s;
    append(s);
    return s;
}

// ---- declaration ----
uint32_t graph_model_add_resource(GraphModel& model, std::string_view name, const ResourceDesc& descriptor,
                                  const GraphResourceOwnership& ownership);
uint32_t graph_model_add_pass(GraphModel& model, std::string_view name);
// Names a resource together with one of its versions. The version can be handed on as the previous
// of a later write or as the version of a read.
struct GraphWrite {
    uint32_t resource = 0;
    uint32_t version = 0;
};
// Stop with "unknown graph resource {}" / "unknown graph pass {}" on an index not in the model.
GraphWrite graph_model_write_texture(GraphModel& model, uint32_t pass, uint32_t resource, uint32_t previous,
                                     uint32_t usage_bits);
GraphWrite graph_model_write_buffer(GraphModel& model, uint32_t pass, uint32_t resource, uint32_t previous,
                                    uint32_t usage_bits);
void graph_model_read_texture(GraphModel& model, uint32_t pass, uint32_t resource, uint32_t version,
                              uint32_t usage_bits);
void graph_model_read_buffer(GraphModel& model, uint32_t pass, uint32_t resource, uint32_t version,
                             uint32_t usage_bits);

// The frame's model for a key; the output format becomes the format of "output".
GraphModel graph_model_build(const FrameGraphKey& key, GraphFormat output_format);

}  // namespace alder
