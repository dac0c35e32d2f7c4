// A WebGPU-shaped GPU interface. One back end: Vulkan 1.3.
//
// Objects are cheap ref-counted handles; the last reference frees the object once no submitted
// work still uses it. Descriptors are plain structs with WebGPU's defaults. Nothing throws: a
// failed creation returns a handle to an invalid object and reports one error (to the innermost
// matching error scope, else to the uncaptured-error handler). Callbacks run only inside
// Device::poll or Queue::submit on the calling thread. Device creation functions are thread-safe;
// queues and encoders belong to one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gpu {

inline constexpr uint64_t kWholeSize = ~uint64_t(0);
inline constexpr uint32_t kRemaining = ~uint32_t(0);  // mip/layer counts: "to the end"
inline constexpr uint32_t kCopyStrideUndefined = ~uint32_t(0);
inline constexpr uint32_t kCopyBytesPerRowAlignment = 256;
inline constexpr uint32_t kCopyBufferAlignment = 4;
inline constexpr uint32_t kQueryResolveBufferAlignment = 256;
inline constexpr uint32_t kMapAlignment = 8;

using SubmissionIndex = uint64_t;

#define ALDER_GPU_FLAGS(T)                                                   \
    constexpr T operator|(T a, T b) { return T(uint32_t(a) | uint32_t(b)); } \
    constexpr T operator&(T a, T b) { return T(uint32_t(a) & uint32_t(b)); } \
    constexpr T operator~(T a) { return T(~uint32_t(a)); }                   \
    constexpr T& operator|=(T& a, T b) { return a = a | b; }                 \
    constexpr bool any(T a) { return uint32_t(a) != 0; }                     \
    constexpr bool contains(T set, T bits) { return (uint32_t(set) & uint32_t(bits)) == uint32_t(bits); }

// ---------------------------------------------------------------------------------------------
// Enumerations and flag sets

enum class Backend : uint8_t { Empty, Vulkan, Dx12, Metal, Gl };
std::string_view backend_name(Backend b);  // "Vulkan", "Dx12", ...

enum class Backends : uint32_t {
    None = 0,
    Vulkan = 1 << 0,
    Dx12 = 1 << 1,
    Metal = 1 << 2,
    Gl = 1 << 3,
    Primary = Vulkan | Dx12 | Metal,
    All = Vulkan | Dx12 | Metal | Gl,
};
ALDER_GPU_FLAGS(Backends)

enum class InstanceFlags : uint32_t {
    None = 0,
    Debug = 1 << 0,  // object names and debug labels reach the back end
};
ALDER_GPU_FLAGS(InstanceFlags)

enum class PowerPreference : uint8_t { None, LowPower, HighPerformance };
enum class DeviceType : uint8_t { Other, IntegratedGpu, DiscreteGpu, VirtualGpu, Cpu };

enum class Feature : uint8_t {
    DepthClipControl,
    Depth32FloatStencil8,
    TextureCompressionBc,
    TextureCompressionBcSliced3d,
    TextureCompressionEtc2,
    TextureCompressionAstc,
    TimestampQuery,
    IndirectFirstInstance,
    ShaderF16,
    Rg11b10UfloatRenderable,
    Bgra8UnormStorage,
    Float32Filterable,
    DualSourceBlending,
    TimestampQueryInsideEncoders,
    TimestampQueryInsidePasses,
    MultiDrawIndirect,
    MultiDrawIndirectCount,
    TextureBindingArray,
    SampledTextureAndStorageBufferArrayNonUniformIndexing,
    PartiallyBoundBindingArray,
    ShaderPrimitiveIndex,
    RayQuery,
    Count_,
};
std::string_view feature_name(Feature f);  // "texture-compression-bc", ...

// A set of features. Its printed form names every member ("a | b"; "none" when empty).
struct Features {
    uint64_t bits = 0;

    constexpr Features() = default;
    constexpr Features(Feature f) : bits(uint64_t(1) << unsigned(f)) {}
    constexpr bool contains(Feature f) const { return (bits >> unsigned(f)) & 1u; }
    constexpr bool contains(Features o) const { return (bits & o.bits) == o.bits; }
    constexpr bool empty() const { return bits == 0; }
    constexpr void insert(Feature f) { bits |= uint64_t(1) << unsigned(f); }
    constexpr void remove(Feature f) { bits &= ~(uint64_t(1) << unsigned(f)); }
    constexpr Features operator|(Features o) const {
        Features r;
        r.bits = bits | o.bits;
        return r;
    }
    constexpr Features operator&(Features o) const {
        Features r;
        r.bits = bits & o.bits;
        return r;
    }
    constexpr bool operator==(const Features&) const = default;
    std::string to_string() const;
};
constexpr Features operator|(Feature a, Feature b) { return Features(a) | Features(b); }

// One field per limit. Default values are WebGPU's defaults (0 for the native extras).
struct Limits {
    uint32_t max_texture_dimension_1d = 8192;
    uint32_t max_texture_dimension_2d = 8192;
    uint32_t max_texture_dimension_3d = 2048;
    uint32_t max_texture_array_layers = 256;
    uint32_t max_bind_groups = 4;
    uint32_t max_bindings_per_bind_group = 1000;
    uint32_t max_dynamic_uniform_buffers_per_pipeline_layout = 8;
    uint32_t max_dynamic_storage_buffers_per_pipeline_layout = 4;
    uint32_t max_sampled_textures_per_shader_stage = 16;
    uint32_t max_samplers_per_shader_stage = 16;
    uint32_t max_storage_buffers_per_shader_stage = 8;
    uint32_t max_storage_textures_per_shader_stage = 4;
    uint32_t max_uniform_buffers_per_shader_stage = 12;
    uint32_t max_binding_array_elements_per_shader_stage = 0;
    uint32_t max_binding_array_acceleration_structure_elements_per_shader_stage = 0;
    uint32_t max_binding_array_sampler_elements_per_shader_stage = 0;
    uint64_t max_uniform_buffer_binding_size = 65536;
    uint64_t max_storage_buffer_binding_size = 134217728;
    uint32_t max_vertex_buffers = 8;
    uint64_t max_buffer_size = 268435456;
    uint32_t max_vertex_attributes = 16;
    uint32_t max_vertex_buffer_array_stride = 2048;
    uint32_t max_inter_stage_shader_variables = 16;
    uint32_t min_uniform_buffer_offset_alignment = 256;
    uint32_t min_storage_buffer_offset_alignment = 256;
    uint32_t max_color_attachments = 8;
    uint32_t max_color_attachment_bytes_per_sample = 32;
    uint32_t max_compute_workgroup_storage_size = 16384;
    uint32_t max_compute_invocations_per_workgroup = 256;
    uint32_t max_compute_workgroup_size_x = 256;
    uint32_t max_compute_workgroup_size_y = 256;
    uint32_t max_compute_workgroup_size_z = 64;
    uint32_t max_compute_workgroups_per_dimension = 65535;
    uint32_t max_immediate_size = 0;
    uint32_t max_non_sampler_bindings = 1000000;
    uint32_t max_task_workgroup_total_count = 0;
    uint32_t max_task_workgroups_per_dimension = 0;
    uint32_t max_mesh_output_layers = 0;
    uint32_t max_mesh_multiview_view_count = 0;
    uint32_t max_multiview_view_count = 0;
    uint32_t max_blas_primitive_count = 0;
    uint32_t max_blas_geometry_count = 0;
    uint32_t max_tlas_instance_count = 0;
    uint32_t max_acceleration_structures_per_shader_stage = 0;

    // The lowest limits every back end offers (WebGPU's defaults).
    static Limits defaults() { return Limits{}; }
    bool operator==(const Limits&) const = default;
};

enum class TextureFormat : uint16_t {
    Undefined,
    R8Unorm,
    R16Uint,
    R16Float,
    Rg8Unorm,
    R32Uint,
    R32Sint,
    R32Float,
    Rg16Float,
    Rgba8Unorm,
    Rgba8UnormSrgb,
    Rgba8Snorm,
    Rgba8Uint,
    Bgra8Unorm,
    Bgra8UnormSrgb,
    Rgb10a2Unorm,
    Rg11b10Ufloat,
    Rg32Uint,
    Rg32Float,
    Rgba16Uint,
    Rgba16Float,
    Rgba32Uint,
    Rgba32Float,
    Stencil8,
    Depth16Unorm,
    Depth24Plus,
    Depth24PlusStencil8,
    Depth32Float,
    Bc1RgbaUnorm,
    Bc1RgbaUnormSrgb,
    Bc2RgbaUnorm,
    Bc2RgbaUnormSrgb,
    Bc3RgbaUnorm,
    Bc3RgbaUnormSrgb,
    Bc4RUnorm,
    Bc4RSnorm,
    Bc5RgUnorm,
    Bc5RgSnorm,
    Bc6hRgbUfloat,
    Bc6hRgbFloat,
    Bc7RgbaUnorm,
    Bc7RgbaUnormSrgb,
    Astc4x4Unorm,
    Astc4x4UnormSrgb,
    Astc5x4Unorm,
    Astc5x4UnormSrgb,
    Astc5x5Unorm,
    Astc5x5UnormSrgb,
    Astc6x5Unorm,
    Astc6x5UnormSrgb,
    Astc6x6Unorm,
    Astc6x6UnormSrgb,
    Astc8x5Unorm,
    Astc8x5UnormSrgb,
    Astc8x6Unorm,
    Astc8x6UnormSrgb,
    Astc8x8Unorm,
    Astc8x8UnormSrgb,
    Astc10x5Unorm,
    Astc10x5UnormSrgb,
    Astc10x6Unorm,
    Astc10x6UnormSrgb,
    Astc10x8Unorm,
    Astc10x8UnormSrgb,
    Astc10x10Unorm,
    Astc10x10UnormSrgb,
    Astc12x10Unorm,
    Astc12x10UnormSrgb,
    Astc12x12Unorm,
    Astc12x12UnormSrgb,
    Count_,
};
std::string_view format_name(TextureFormat f);  // "rgba8unorm-srgb", ...
// ASTC format of a block size (width x height); none for a block ASTC does not have.
std::optional<TextureFormat> astc_format(uint32_t block_width, uint32_t block_height, bool srgb);
// The sRGB form of a format and back; the format itself when it has none.
TextureFormat format_add_srgb(TextureFormat f);
TextureFormat format_remove_srgb(TextureFormat f);
bool format_is_srgb(TextureFormat f);
bool format_is_depth_stencil(TextureFormat f);
bool format_is_compressed(TextureFormat f);
uint32_t format_block_width(TextureFormat f);  // 1 for uncompressed formats
uint32_t format_block_height(TextureFormat f);
uint32_t format_block_size(TextureFormat f);  // bytes per block (texel); 0 for depth/stencil combos
Features format_required_features(TextureFormat f);

enum class TextureDimension : uint8_t { D1, D2, D3 };
enum class TextureViewDimension : uint8_t { Undefined, D1, D2, D2Array, Cube, CubeArray, D3 };
enum class TextureAspect : uint8_t { All, StencilOnly, DepthOnly };

enum class BufferUsage : uint32_t {
    None = 0,
    MapRead = 1 << 0,
    MapWrite = 1 << 1,
    CopySrc = 1 << 2,
    CopyDst = 1 << 3,
    Index = 1 << 4,
    Vertex = 1 << 5,
    Uniform = 1 << 6,
    Storage = 1 << 7,
    Indirect = 1 << 8,
    QueryResolve = 1 << 9,
    BlasInput = 1 << 10,
    TlasInput = 1 << 11,
};
ALDER_GPU_FLAGS(BufferUsage)

enum class TextureUsage : uint32_t {
    None = 0,
    CopySrc = 1 << 0,
    CopyDst = 1 << 1,
    TextureBinding = 1 << 2,
    StorageBinding = 1 << 3,
    RenderAttachment = 1 << 4,
};
ALDER_GPU_FLAGS(TextureUsage)

enum class ShaderStage : uint32_t {
    None = 0,
    Vertex = 1 << 0,
    Fragment = 1 << 1,
    Compute = 1 << 2,
    VertexFragment = Vertex | Fragment,
};
ALDER_GPU_FLAGS(ShaderStage)

enum class MapMode : uint32_t { None = 0, Read = 1 << 0, Write = 1 << 1 };
ALDER_GPU_FLAGS(MapMode)

enum class ColorWrites : uint32_t {
    None = 0,
    Red = 1 << 0,
    Green = 1 << 1,
    Blue = 1 << 2,
    Alpha = 1 << 3,
    Color = Red | Green | Blue,
    All = Red | Green | Blue | Alpha,
};
ALDER_GPU_FLAGS(ColorWrites)

enum class AddressMode : uint8_t { ClampToEdge, Repeat, MirrorRepeat };
enum class FilterMode : uint8_t { Nearest, Linear };
enum class MipmapFilterMode : uint8_t { Nearest, Linear };
enum class CompareFunction : uint8_t {
    Undefined,
    Never,
    Less,
    Equal,
    LessEqual,
    Greater,
    NotEqual,
    GreaterEqual,
    Always
};

enum class BufferBindingType : uint8_t { Undefined, Uniform, Storage, ReadOnlyStorage };
enum class SamplerBindingType : uint8_t { Undefined, Filtering, NonFiltering, Comparison };
enum class TextureSampleType : uint8_t { Undefined, Float, UnfilterableFloat, Depth, Sint, Uint };
enum class StorageTextureAccess : uint8_t { Undefined, WriteOnly, ReadOnly, ReadWrite };

enum class VertexFormat : uint8_t {
    Uint8,
    Uint8x2,
    Uint8x4,
    Sint8,
    Sint8x2,
    Sint8x4,
    Unorm8,
    Unorm8x2,
    Unorm8x4,
    Snorm8,
    Snorm8x2,
    Snorm8x4,
    Uint16,
    Uint16x2,
    Uint16x4,
    Sint16,
    Sint16x2,
    Sint16x4,
    Unorm16,
    Unorm16x2,
    Unorm16x4,
    Snorm16,
    Snorm16x2,
    Snorm16x4,
    Float16,
    Float16x2,
    Float16x4,
    Float32,
    Float32x2,
    Float32x3,
    Float32x4,
    Uint32,
    Uint32x2,
    Uint32x3,
    Uint32x4,
    Sint32,
    Sint32x2,
    Sint32x3,
    Sint32x4,
    Unorm10_10_10_2,
    Unorm8x4Bgra,
};
enum class VertexStepMode : uint8_t { Vertex, Instance };

enum class PrimitiveTopology : uint8_t { PointList, LineList, LineStrip, TriangleList, TriangleStrip };
enum class IndexFormat : uint8_t { Undefined, Uint16, Uint32 };
enum class FrontFace : uint8_t { Ccw, Cw };
enum class CullMode : uint8_t { None, Front, Back };

enum class BlendFactor : uint8_t {
    Zero,
    One,
    Src,
    OneMinusSrc,
    SrcAlpha,
    OneMinusSrcAlpha,
    Dst,
    OneMinusDst,
    DstAlpha,
    OneMinusDstAlpha,
    SrcAlphaSaturated,
    Constant,
    OneMinusConstant,
    Src1,
    OneMinusSrc1,
    Src1Alpha,
    OneMinusSrc1Alpha,
};
enum class BlendOperation : uint8_t { Add, Subtract, ReverseSubtract, Min, Max };
enum class StencilOperation : uint8_t {
    Keep,
    Zero,
    Replace,
    Invert,
    IncrementClamp,
    DecrementClamp,
    IncrementWrap,
    DecrementWrap
};

enum class AccelerationStructureFlags : uint32_t {
    None = 0,
    AllowUpdate = 1 << 0,
    AllowCompaction = 1 << 1,
    PreferFastTrace = 1 << 2,
    PreferFastBuild = 1 << 3,
    LowMemory = 1 << 4,
};
ALDER_GPU_FLAGS(AccelerationStructureFlags)

enum class AccelerationStructureGeometryFlags : uint32_t {
    None = 0,
    Opaque = 1 << 0,
    NoDuplicateAnyHitInvocation = 1 << 1,
};
ALDER_GPU_FLAGS(AccelerationStructureGeometryFlags)

enum class LoadOp : uint8_t { Clear, Load };
enum class StoreOp : uint8_t { Store, Discard };

enum class QueryType : uint8_t { Occlusion, Timestamp };

enum class ErrorFilter : uint8_t { Validation, OutOfMemory, Internal };
enum class ErrorType : uint8_t { NoError, Validation, OutOfMemory, Internal, DeviceLost };

struct Error {
    ErrorType type = ErrorType::NoError;
    std::string message{};
};

enum class PollType : uint8_t { Poll, Wait };

enum class MapState : uint8_t { Unmapped, Pending, Mapped };
enum class MapAsyncStatus : uint8_t { Success, Error, Aborted };

enum class PresentMode : uint8_t { Fifo, FifoRelaxed, Mailbox, Immediate };
enum class CompositeAlphaMode : uint8_t { Auto, Opaque, PreMultiplied, PostMultiplied, Inherit };
// Occluded is never produced here: the window layer knows when the window is hidden.
enum class SurfaceStatus : uint8_t { Success, Suboptimal, Timeout, Occluded, Outdated, Lost, Other };
std::string_view surface_status_name(SurfaceStatus s);  // "success", "timeout", ...

// ---------------------------------------------------------------------------------------------
// Plain values

struct Color {
    double r = 0, g = 0, b = 0, a = 0;
};
struct Origin3d {
    uint32_t x = 0, y = 0, z = 0;
};
struct Extent3d {
    uint32_t width = 1, height = 1, depth_or_array_layers = 1;
};

struct AdapterInfo {
    std::string name{};
    uint32_t vendor = 0;
    uint32_t device = 0;
    DeviceType device_type = DeviceType::Other;
    std::string driver{};
    std::string driver_info{};
    Backend backend = Backend::Empty;
};

// ---------------------------------------------------------------------------------------------
// Handles. A default-constructed handle is null; a handle returned by a failed creation is
// non-null but invalid (is_valid() false). Using an invalid object is a validation error.

namespace detail {
struct InstanceObj;
struct SurfaceObj;
struct AdapterObj;
struct DeviceObj;
struct BufferObj;
struct TextureObj;
struct TextureViewObj;
struct SamplerObj;
struct BindGroupLayoutObj;
struct BindGroupObj;
struct PipelineLayoutObj;
struct ShaderModuleObj;
struct RenderPipelineObj;
struct ComputePipelineObj;
struct CommandEncoderObj;
struct CommandBufferObj;
struct QuerySetObj;
struct BlasObj;
struct TlasObj;
}  // namespace detail

#define ALDER_GPU_HANDLE(Name)                                                   \
public:                                                                          \
    Name() = default;                                                            \
    explicit Name(std::shared_ptr<detail::Name##Obj> o) : impl_(std::move(o)) {} \
    explicit operator bool() const { return impl_ != nullptr; }                  \
    bool is_valid() const;                                                       \
    const std::string& label() const;                                            \
    bool operator==(const Name& o) const { return impl_ == o.impl_; }            \
    detail::Name##Obj* get() const { return impl_.get(); }                       \
    std::shared_ptr<detail::Name##Obj> impl_;

class Adapter;
class Device;
class Queue;
class Texture;
class TextureView;
class Buffer;
class Sampler;
class BindGroupLayout;
class BindGroup;
class PipelineLayout;
class ShaderModule;
class RenderPipeline;
class ComputePipeline;
class CommandEncoder;
class CommandBuffer;
class QuerySet;
class Blas;
class Tlas;
class Surface;

// ---------------------------------------------------------------------------------------------
// Descriptors

struct InstanceDescriptor {
    Backends backends = Backends::Primary;
    InstanceFlags flags = InstanceFlags::None;
};

struct RequestAdapterOptions {
    PowerPreference power_preference = PowerPreference::None;
    bool force_fallback_adapter = false;
    const Surface* compatible_surface = nullptr;
};

struct DeviceDescriptor {
    std::string label{};
    Features required_features{};
    Limits required_limits{};
    bool experimental_features = false;
};

struct BufferDescriptor {
    std::string label{};
    uint64_t size = 0;
    BufferUsage usage = BufferUsage::None;
    bool mapped_at_creation = false;
};

struct TextureDescriptor {
    std::string label{};
    Extent3d size{};
    uint32_t mip_level_count = 1;
    uint32_t sample_count = 1;
    TextureDimension dimension = TextureDimension::D2;
    TextureFormat format = TextureFormat::Undefined;
    TextureUsage usage = TextureUsage::None;
    std::vector<TextureFormat> view_formats{};
};

struct TextureViewDescriptor {
    std::string label{};
    TextureFormat format = TextureFormat::Undefined;                   // the texture's format
    TextureViewDimension dimension = TextureViewDimension::Undefined;  // from the texture
    TextureUsage usage = TextureUsage::None;                           // the texture's usage
    TextureAspect aspect = TextureAspect::All;
    uint32_t base_mip_level = 0;
    uint32_t mip_level_count = kRemaining;
    uint32_t base_array_layer = 0;
    uint32_t array_layer_count = kRemaining;
};

struct SamplerDescriptor {
    std::string label{};
    AddressMode address_mode_u = AddressMode::ClampToEdge;
    AddressMode address_mode_v = AddressMode::ClampToEdge;
    AddressMode address_mode_w = AddressMode::ClampToEdge;
    FilterMode mag_filter = FilterMode::Nearest;
    FilterMode min_filter = FilterMode::Nearest;
    MipmapFilterMode mipmap_filter = MipmapFilterMode::Nearest;
    float lod_min_clamp = 0.0f;
    float lod_max_clamp = 32.0f;
    CompareFunction compare = CompareFunction::Undefined;  // Undefined: not a comparison sampler
    uint16_t max_anisotropy = 1;                           // clamped to the device
};

struct BufferBindingLayout {
    BufferBindingType type = BufferBindingType::Undefined;  // Undefined: not a buffer binding
    bool has_dynamic_offset = false;
    uint64_t min_binding_size = 0;
};
struct SamplerBindingLayout {
    SamplerBindingType type = SamplerBindingType::Undefined;
};
struct TextureBindingLayout {
    TextureSampleType sample_type = TextureSampleType::Undefined;
    TextureViewDimension view_dimension = TextureViewDimension::D2;
    bool multisampled = false;
};
struct StorageTextureBindingLayout {
    StorageTextureAccess access = StorageTextureAccess::Undefined;
    TextureFormat format = TextureFormat::Undefined;
    TextureViewDimension view_dimension = TextureViewDimension::D2;
};

// Exactly one of buffer, sampler, texture, storage_texture, acceleration_structure is set.
struct BindGroupLayoutEntry {
    uint32_t binding = 0;
    ShaderStage visibility = ShaderStage::None;
    BufferBindingLayout buffer{};
    SamplerBindingLayout sampler{};
    TextureBindingLayout texture{};
    StorageTextureBindingLayout storage_texture{};
    bool acceleration_structure = false;
    uint32_t count = 0;  // > 0: a binding array of that many elements (feature gated)
};

struct BindGroupLayoutDescriptor {
    std::string label{};
    std::vector<BindGroupLayoutEntry> entries{};
};

// One resource: a buffer range, a sampler, a texture view, an acceleration structure, or (for
// binding arrays) a list of views or samplers.
struct BindGroupEntry;

struct BindGroupDescriptor;

struct PipelineLayoutDescriptor;

struct ShaderModuleDescriptor {
    std::string label{};
    std::string code{};  // WGSL
    // Precompiled forms, for tools and tests: SPIR-V words, or GLSL of one stage (entry "main").
    // No reflection is available for them, so layout checks against the shader are skipped.
    std::vector<uint32_t> spirv{};
    std::string glsl{};
    ShaderStage glsl_stage = ShaderStage::None;
};

struct ConstantEntry {
    std::string key{};  // name or decimal @id
    double value = 0;
};

struct VertexAttribute {
    VertexFormat format = VertexFormat::Float32;
    uint64_t offset = 0;
    uint32_t shader_location = 0;
};

struct VertexBufferLayout {
    uint64_t array_stride = 0;
    VertexStepMode step_mode = VertexStepMode::Vertex;
    std::vector<VertexAttribute> attributes{};
};

struct BlendComponent {
    BlendOperation operation = BlendOperation::Add;
    BlendFactor src_factor = BlendFactor::One;
    BlendFactor dst_factor = BlendFactor::Zero;
};
struct BlendState {
    BlendComponent color{};
    BlendComponent alpha{};
    static BlendState alpha_blending();       // src-alpha, one-minus-src-alpha
    static BlendState premultiplied_alpha();  // one, one-minus-src-alpha
};

struct ColorTargetState {
    TextureFormat format = TextureFormat::Undefined;  // Undefined: an empty slot
    std::optional<BlendState> blend{};
    ColorWrites write_mask = ColorWrites::All;
};

struct PrimitiveState {
    PrimitiveTopology topology = PrimitiveTopology::TriangleList;
    IndexFormat strip_index_format = IndexFormat::Undefined;
    FrontFace front_face = FrontFace::Ccw;
    CullMode cull_mode = CullMode::None;
    bool unclipped_depth = false;  // needs DepthClipControl
};

struct StencilFaceState {
    CompareFunction compare = CompareFunction::Always;
    StencilOperation fail_op = StencilOperation::Keep;
    StencilOperation depth_fail_op = StencilOperation::Keep;
    StencilOperation pass_op = StencilOperation::Keep;
};

struct DepthStencilState {
    TextureFormat format = TextureFormat::Undefined;
    bool depth_write_enabled = false;
    CompareFunction depth_compare = CompareFunction::Always;
    StencilFaceState stencil_front{};
    StencilFaceState stencil_back{};
    uint32_t stencil_read_mask = 0xFFFFFFFF;
    uint32_t stencil_write_mask = 0xFFFFFFFF;
    int32_t depth_bias = 0;
    float depth_bias_slope_scale = 0;
    float depth_bias_clamp = 0;
};

struct MultisampleState {
    uint32_t count = 1;
    uint32_t mask = 0xFFFFFFFF;
    bool alpha_to_coverage_enabled = false;
};

struct TexelCopyBufferLayout {
    uint64_t offset = 0;
    uint32_t bytes_per_row = kCopyStrideUndefined;
    uint32_t rows_per_image = kCopyStrideUndefined;
};

struct QuerySetDescriptor {
    std::string label{};
    QueryType type = QueryType::Timestamp;
    uint32_t count = 0;
};

struct PassTimestampWrites;

struct CommandEncoderDescriptor {
    std::string label{};
};
struct CommandBufferDescriptor {
    std::string label{};
};

// One triangle geometry of a bottom-level acceleration structure: the most its builds hold.
struct BlasTriangleGeometrySizeDescriptor {
    VertexFormat vertex_format = VertexFormat::Float32x3;  // the only one offered
    uint32_t vertex_count = 0;
    IndexFormat index_format = IndexFormat::Undefined;  // Undefined: triangles of consecutive vertices
    uint32_t index_count = 0;
    AccelerationStructureGeometryFlags flags = AccelerationStructureGeometryFlags::Opaque;
};
struct BlasDescriptor {
    std::string label{};
    AccelerationStructureFlags flags = AccelerationStructureFlags::PreferFastTrace;
    std::vector<BlasTriangleGeometrySizeDescriptor> geometries{};
};
struct TlasDescriptor {
    std::string label{};
    uint32_t max_instances = 0;
    AccelerationStructureFlags flags = AccelerationStructureFlags::PreferFastTrace;
};
// Bytes a structure takes and the scratch its builds need (the back end allocates scratch).
struct AccelerationStructureSizes {
    uint64_t structure = 0;
    uint64_t build_scratch = 0;
    uint64_t update_scratch = 0;
};

struct SurfaceCapabilities {
    std::vector<TextureFormat> formats{};
    std::vector<PresentMode> present_modes{};
    std::vector<CompositeAlphaMode> alpha_modes{};
    TextureUsage usages = TextureUsage::None;
};

struct SurfaceConfiguration {
    TextureUsage usage = TextureUsage::RenderAttachment;
    TextureFormat format = TextureFormat::Undefined;
    uint32_t width = 0;
    uint32_t height = 0;
    PresentMode present_mode = PresentMode::Fifo;
    CompositeAlphaMode alpha_mode = CompositeAlphaMode::Auto;
    std::vector<TextureFormat> view_formats{};
    uint32_t desired_maximum_frame_latency = 2;
};

// ---------------------------------------------------------------------------------------------
// Objects

class Buffer {
    ALDER_GPU_HANDLE(Buffer)
    uint64_t size() const;
    BufferUsage usage() const;
    MapState map_state() const;
    // Maps [offset, offset + size) once the GPU no longer uses the buffer; the callback runs in
    // a later Device::poll or Queue::submit. offset is a multiple of 8, size of 4.
    void map_async(MapMode mode, uint64_t offset, uint64_t size,
                   std::function<void(MapAsyncStatus, std::string_view message)> callback) const;
    // Pointer into a mapped range (or the mapped_at_creation range); null with a validation
    // error when the range is not mapped.
    void* get_mapped_range(uint64_t offset = 0, uint64_t size = kWholeSize) const;
    const void* get_const_mapped_range(uint64_t offset = 0, uint64_t size = kWholeSize) const;
    void unmap() const;
    // Later uses are validation errors; memory is freed when in-flight work completes.
    void destroy() const;
};

class TextureView {
    ALDER_GPU_HANDLE(TextureView)
    Texture texture() const;
};

class Texture {
    ALDER_GPU_HANDLE(Texture)
    TextureView create_view(const TextureViewDescriptor& desc = {}) const;
    uint32_t width() const;
    uint32_t height() const;
    uint32_t depth_or_array_layers() const;
    uint32_t mip_level_count() const;
    uint32_t sample_count() const;
    TextureDimension dimension() const;
    TextureFormat format() const;
    TextureUsage usage() const;
    void destroy() const;
};

class Sampler {
    ALDER_GPU_HANDLE(Sampler)
};

class QuerySet {
    ALDER_GPU_HANDLE(QuerySet)
    QueryType type() const;
    uint32_t count() const;
    void destroy() const;
};

// Acceleration structures (feature ray-query). A bottom-level structure holds triangles, a
// top-level one instances of bottom-level structures; both are filled by
// CommandEncoder::build_acceleration_structures and read by ray queries through bind groups.
class Blas {
    ALDER_GPU_HANDLE(Blas)
    AccelerationStructureSizes sizes() const;
    uint32_t primitive_count() const;  // the most triangles its builds hold
};
class Tlas {
    ALDER_GPU_HANDLE(Tlas)
    AccelerationStructureSizes sizes() const;
    uint32_t max_instances() const;
};

// The data of one geometry of a build: `size` within the structure's descriptor (same vertex and
// index formats, no more vertices or indices), vertices of `vertex_stride` bytes from
// `first_vertex`, indices from `first_index`, and an optional 3x4 row-major transform (48 bytes at
// a multiple of 16). Every buffer needs the blas-input usage.
struct BlasTriangleGeometry {
    BlasTriangleGeometrySizeDescriptor size{};
    Buffer vertex_buffer{};
    uint32_t first_vertex = 0;
    uint64_t vertex_stride = 12;
    Buffer index_buffer{};
    uint32_t first_index = 0;
    Buffer transform_buffer{};
    uint64_t transform_buffer_offset = 0;
};
struct BlasBuildEntry {
    Blas blas{};
    std::vector<BlasTriangleGeometry> geometries{};  // one per geometry of the descriptor, in order
};
// One instance: a built bottom-level structure placed by a 3x4 row-major transform.
struct TlasInstance {
    Blas blas{};
    std::array<float, 12> transform{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    uint32_t custom_index = 0;  // 24 bits, the shader's instance_custom_data
    uint8_t mask = 0xFF;
};
// The instances of a top-level structure, at most its max_instances; an empty slot holds nothing.
struct TlasPackage {
    Tlas tlas{};
    std::vector<std::optional<TlasInstance>> instances{};
};

class BindGroupLayout {
    ALDER_GPU_HANDLE(BindGroupLayout)
};

struct BindGroupEntry {
    uint32_t binding = 0;
    Buffer buffer{};
    uint64_t offset = 0;
    uint64_t size = kWholeSize;
    Sampler sampler{};
    TextureView texture_view{};
    Tlas acceleration_structure{};
    std::vector<TextureView> texture_views{};  // binding arrays
    std::vector<Sampler> samplers{};           // binding arrays
    std::vector<Buffer> buffers{};             // binding arrays of whole buffers
};

struct BindGroupDescriptor {
    std::string label{};
    BindGroupLayout layout{};
    std::vector<BindGroupEntry> entries{};
};

class BindGroup {
    ALDER_GPU_HANDLE(BindGroup)
};

struct PipelineLayoutDescriptor {
    std::string label{};
    std::vector<BindGroupLayout> bind_group_layouts{};
    uint32_t immediate_size = 0;
};

class PipelineLayout {
    ALDER_GPU_HANDLE(PipelineLayout)
};

class ShaderModule {
    ALDER_GPU_HANDLE(ShaderModule)
};

struct VertexState {
    ShaderModule module{};
    std::string entry_point{};  // empty: the module's only vertex entry point
    std::vector<ConstantEntry> constants{};
    std::vector<VertexBufferLayout> buffers{};
};

struct FragmentState {
    ShaderModule module{};
    std::string entry_point{};
    std::vector<ConstantEntry> constants{};
    std::vector<ColorTargetState> targets{};
};

struct RenderPipelineDescriptor {
    std::string label{};
    PipelineLayout layout{};  // null: derived from the shaders
    VertexState vertex{};
    PrimitiveState primitive{};
    std::optional<DepthStencilState> depth_stencil{};
    MultisampleState multisample{};
    std::optional<FragmentState> fragment{};  // none: a vertex-only pipeline
};

struct ComputePipelineDescriptor {
    std::string label{};
    PipelineLayout layout{};  // null: derived from the shader
    ShaderModule module{};
    std::string entry_point{};
    std::vector<ConstantEntry> constants{};
};

class RenderPipeline {
    ALDER_GPU_HANDLE(RenderPipeline)
    BindGroupLayout get_bind_group_layout(uint32_t index) const;
};

class ComputePipeline {
    ALDER_GPU_HANDLE(ComputePipeline)
    BindGroupLayout get_bind_group_layout(uint32_t index) const;
};

struct PassTimestampWrites {
    QuerySet query_set{};
    std::optional<uint32_t> beginning_of_pass_write_index{};
    std::optional<uint32_t> end_of_pass_write_index{};
};

struct RenderPassColorAttachment {
    TextureView view{};  // null: an empty slot
    std::optional<uint32_t> depth_slice{};
    TextureView resolve_target{};
    LoadOp load_op = LoadOp::Clear;
    StoreOp store_op = StoreOp::Store;
    Color clear_value{};
};

struct RenderPassDepthStencilAttachment {
    TextureView view{};
    LoadOp depth_load_op = LoadOp::Clear;
    StoreOp depth_store_op = StoreOp::Store;
    float depth_clear_value = 1.0f;
    bool depth_read_only = false;
    LoadOp stencil_load_op = LoadOp::Clear;
    StoreOp stencil_store_op = StoreOp::Store;
    uint32_t stencil_clear_value = 0;
    bool stencil_read_only = false;
};

// The part of the attachments a pass works on, in pixels from the top left: clears and drawing
// stay inside it and the texels outside keep their contents.
struct RenderArea {
    uint32_t x = 0, y = 0, width = 0, height = 0;
};

struct RenderPassDescriptor {
    std::string label{};
    std::vector<RenderPassColorAttachment> color_attachments{};
    std::optional<RenderPassDepthStencilAttachment> depth_stencil_attachment{};
    QuerySet occlusion_query_set{};
    std::optional<PassTimestampWrites> timestamp_writes{};
    std::optional<RenderArea> render_area{};  // unset: the whole attachments
};

struct ComputePassDescriptor {
    std::string label{};
    std::optional<PassTimestampWrites> timestamp_writes{};
};

struct TexelCopyBufferInfo {
    Buffer buffer{};
    TexelCopyBufferLayout layout{};
};

struct TexelCopyTextureInfo {
    Texture texture{};
    uint32_t mip_level = 0;
    Origin3d origin{};
    TextureAspect aspect = TextureAspect::All;
};

// Pass encoders are valid until end(); commands after end() are validation errors.
class RenderPassEncoder {
public:
    RenderPassEncoder() = default;
    void set_pipeline(const RenderPipeline& pipeline);
    void set_bind_group(uint32_t index, const BindGroup& group, std::span<const uint32_t> dynamic_offsets = {});
    void set_vertex_buffer(uint32_t slot, const Buffer& buffer, uint64_t offset = 0, uint64_t size = kWholeSize);
    void set_index_buffer(const Buffer& buffer, IndexFormat format, uint64_t offset = 0, uint64_t size = kWholeSize);
    void set_viewport(float x, float y, float width, float height, float min_depth, float max_depth);
    void set_scissor_rect(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
    void set_blend_constant(const Color& color);
    void set_stencil_reference(uint32_t reference);
    void draw(uint32_t vertex_count, uint32_t instance_count = 1, uint32_t first_vertex = 0,
              uint32_t first_instance = 0);
    void draw_indexed(uint32_t index_count, uint32_t instance_count = 1, uint32_t first_index = 0,
                      int32_t base_vertex = 0, uint32_t first_instance = 0);
    void draw_indirect(const Buffer& indirect, uint64_t offset);
    void draw_indexed_indirect(const Buffer& indirect, uint64_t offset);
    // MultiDrawIndirect / MultiDrawIndirectCount features.
    void multi_draw_indirect(const Buffer& indirect, uint64_t offset, uint32_t count);
    void multi_draw_indexed_indirect(const Buffer& indirect, uint64_t offset, uint32_t count);
    void multi_draw_indirect_count(const Buffer& indirect, uint64_t offset, const Buffer& count_buffer,
                                   uint64_t count_offset, uint32_t max_count);
    void multi_draw_indexed_indirect_count(const Buffer& indirect, uint64_t offset, const Buffer& count_buffer,
                                           uint64_t count_offset, uint32_t max_count);
    void begin_occlusion_query(uint32_t query_index);
    void end_occlusion_query();
    void push_debug_group(std::string_view label);
    void pop_debug_group();
    void insert_debug_marker(std::string_view label);
    void end();

    std::shared_ptr<detail::CommandEncoderObj> enc_{};
    uint32_t pass_id_ = 0;
};

class ComputePassEncoder {
public:
    ComputePassEncoder() = default;
    void set_pipeline(const ComputePipeline& pipeline);
    void set_bind_group(uint32_t index, const BindGroup& group, std::span<const uint32_t> dynamic_offsets = {});
    void dispatch_workgroups(uint32_t x, uint32_t y = 1, uint32_t z = 1);
    void dispatch_workgroups_indirect(const Buffer& indirect, uint64_t offset);
    void push_debug_group(std::string_view label);
    void pop_debug_group();
    void insert_debug_marker(std::string_view label);
    void end();

    std::shared_ptr<detail::CommandEncoderObj> enc_{};
    uint32_t pass_id_ = 0;
};

class CommandBuffer {
    ALDER_GPU_HANDLE(CommandBuffer)
};

class CommandEncoder {
    ALDER_GPU_HANDLE(CommandEncoder)
    RenderPassEncoder begin_render_pass(const RenderPassDescriptor& desc);
    ComputePassEncoder begin_compute_pass(const ComputePassDescriptor& desc = {});
    void copy_buffer_to_buffer(const Buffer& src, uint64_t src_offset, const Buffer& dst, uint64_t dst_offset,
                               uint64_t size);
    void copy_buffer_to_texture(const TexelCopyBufferInfo& src, const TexelCopyTextureInfo& dst, const Extent3d& size);
    void copy_texture_to_buffer(const TexelCopyTextureInfo& src, const TexelCopyBufferInfo& dst, const Extent3d& size);
    void copy_texture_to_texture(const TexelCopyTextureInfo& src, const TexelCopyTextureInfo& dst,
                                 const Extent3d& size);
    void clear_buffer(const Buffer& buffer, uint64_t offset = 0, uint64_t size = kWholeSize);
    // Builds the bottom-level structures, then the top-level ones from their packages.
    void build_acceleration_structures(std::span<const BlasBuildEntry> blas, std::span<const TlasPackage> tlas);
    void resolve_query_set(const QuerySet& set, uint32_t first_query, uint32_t query_count, const Buffer& destination,
                           uint64_t destination_offset);
    void push_debug_group(std::string_view label);
    void pop_debug_group();
    void insert_debug_marker(std::string_view label);
    CommandBuffer finish(const CommandBufferDescriptor& desc = {});
};

class Queue {
public:
    Queue() = default;
    explicit Queue(std::shared_ptr<detail::DeviceObj> d);
    explicit operator bool() const { return dev_ != nullptr; }

    // Runs the buffers in order after every write staged so far; returns the submission's number.
    // A buffer from a failed encoding is a validation error and nothing of the submit runs.
    SubmissionIndex submit(std::span<const CommandBuffer> buffers) const;
    SubmissionIndex submit(const CommandBuffer& buffer) const;
    // Staged copies that take effect ahead of the next submit's command buffers.
    void write_buffer(const Buffer& buffer, uint64_t offset, const void* data, size_t size) const;
    void write_texture(const TexelCopyTextureInfo& destination, const void* data, size_t size,
                       const TexelCopyBufferLayout& layout, const Extent3d& extent) const;
    // Runs once every submission made so far has completed.
    void on_submitted_work_done(std::function<void()> callback) const;
    float timestamp_period() const;  // nanoseconds per timestamp tick

    std::shared_ptr<detail::DeviceObj> dev_{};
    std::shared_ptr<void> handle_{};  // shared by every handle that can submit to the device
};

using UncapturedErrorHandler = std::function<void(const Error&)>;

class Device {
public:
    Device() = default;
    explicit Device(std::shared_ptr<detail::DeviceObj> d);
    explicit operator bool() const { return impl_ != nullptr; }
    bool operator==(const Device& o) const { return impl_ == o.impl_; }

    const std::string& label() const;
    Features features() const;
    Limits limits() const;
    AdapterInfo adapter_info() const;
    Queue queue() const;

    Buffer create_buffer(const BufferDescriptor& desc) const;
    Texture create_texture(const TextureDescriptor& desc) const;
    // Creates the texture with CopyDst added and writes `data` (every layer of level 0, then
    // every layer of level 1, ..., rows tightly packed) through the queue.
    Texture create_texture_with_data(const Queue& queue, const TextureDescriptor& desc, const void* data,
                                     size_t size) const;
    Sampler create_sampler(const SamplerDescriptor& desc = {}) const;
    BindGroupLayout create_bind_group_layout(const BindGroupLayoutDescriptor& desc) const;
    BindGroup create_bind_group(const BindGroupDescriptor& desc) const;
    PipelineLayout create_pipeline_layout(const PipelineLayoutDescriptor& desc) const;
    ShaderModule create_shader_module(const ShaderModuleDescriptor& desc) const;
    RenderPipeline create_render_pipeline(const RenderPipelineDescriptor& desc) const;
    ComputePipeline create_compute_pipeline(const ComputePipelineDescriptor& desc) const;
    CommandEncoder create_command_encoder(const CommandEncoderDescriptor& desc = {}) const;
    QuerySet create_query_set(const QuerySetDescriptor& desc) const;
    Blas create_blas(const BlasDescriptor& desc) const;
    Tlas create_tlas(const TlasDescriptor& desc) const;

    // Error scopes are per thread.
    void push_error_scope(ErrorFilter filter) const;
    // The first error caught by the innermost scope; none when it caught nothing. Popping an
    // empty stack returns a validation error.
    std::optional<Error> pop_error_scope() const;
    // Receives errors no scope caught. The default prints one line to standard error.
    void set_uncaptured_error_handler(UncapturedErrorHandler handler) const;

    // Runs the callbacks of finished work. Wait blocks until `index` (0: everything submitted)
    // has completed. Returns true when no submitted work is pending.
    bool poll(PollType type = PollType::Poll, SubmissionIndex index = 0) const;
    // Waits for everything submitted, runs its callbacks, then waits until the driver itself is
    // idle: objects released by that work may still be torn down on the driver's own threads.
    // For shut-down, before the process unloads its libraries.
    void wait_idle() const;

    std::shared_ptr<detail::DeviceObj> impl_{};
    std::shared_ptr<void> handle_{};  // shared by every handle that can submit to the device
};

struct RequestDeviceResult {
    Device device{};
    Queue queue{};
    std::string error{};  // display text when the request failed
    bool ok() const { return static_cast<bool>(device); }
};

// An asynchronous result; the Vulkan back end completes requests before returning them.
template <typename T>
class Future {
public:
    Future() = default;
    explicit Future(T v) : value_(std::move(v)) {}
    bool ready() const { return value_.has_value(); }
    T& get() { return *value_; }

private:
    std::optional<T> value_{};
};

class Adapter {
    ALDER_GPU_HANDLE(Adapter)
    AdapterInfo info() const;
    Features features() const;
    Limits limits() const;
    bool is_surface_supported(const Surface& surface) const;
    Future<RequestDeviceResult> request_device(const DeviceDescriptor& desc) const;
};

struct SurfaceTexture {
    Texture texture{};
    SurfaceStatus status = SurfaceStatus::Other;
};

class Surface {
    ALDER_GPU_HANDLE(Surface)
    SurfaceCapabilities get_capabilities(const Adapter& adapter) const;
    void configure(const Device& device, const SurfaceConfiguration& config);
    SurfaceTexture get_current_texture();
    void present();
};

class Instance {
public:
    Instance() = default;
    explicit Instance(const InstanceDescriptor& desc);
    explicit operator bool() const { return impl_ != nullptr; }

    // From a window's native handle (platform/window: native_handle(), an SDL_Window* made with
    // Vulkan support); the window layer creates the Vulkan surface. On failure the surface is null
    // and `error` says why.
    Surface create_surface(void* native_window, std::string* error = nullptr);
    std::vector<Adapter> enumerate_adapters(Backends backends) const;
    // Adapter::impl_ is null when none matches; then `error` names the reason.
    Future<Adapter> request_adapter(const RequestAdapterOptions& options = {}, std::string* error = nullptr) const;

    std::shared_ptr<detail::InstanceObj> impl_{};
};

// Messages the back end's validation layers reported in this process (tests expect none).
uint64_t backend_validation_message_count();

#undef ALDER_GPU_HANDLE

}  // namespace gpu
