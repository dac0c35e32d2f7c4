// WGSL -> GLSL 4.60 (Vulkan) translator and the SPIR-V step after it.
//
// translate() turns one entry point of a WGSL module into a self-contained GLSL compute,
// vertex or fragment shader plus a reflection record of what that entry point uses.
// compile_to_spirv() runs shaderc on the result; SpirvCache memoises that per device.
// Nothing here throws; failures are values carrying one positioned diagnostic.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wgsl {

// One positioned error. text() is "<label>:<line>:<col>: error: <message>".
// line and column count from 1; column counts Unicode code points. 0:0 means "no position"
// (for example a missing entry point or a shaderc failure).
struct Diagnostic {
    std::string label;
    uint32_t line = 0;
    uint32_t column = 0;
    std::string message;
    std::string text() const;
};

// A value or a diagnostic.
template <typename T>
struct Result {
    std::optional<T> value;
    Diagnostic error;

    bool ok() const { return value.has_value(); }
    explicit operator bool() const { return ok(); }
    T& operator*() { return *value; }
    const T& operator*() const { return *value; }
    T* operator->() { return &*value; }
    const T* operator->() const { return &*value; }
};

enum class Stage { Vertex, Fragment, Compute };

enum class ResourceKind {
    UniformBuffer,
    StorageBuffer,          // read_write
    ReadOnlyStorageBuffer,  // read
    Sampler,
    ComparisonSampler,
    SampledTexture,  // texture_1d/2d/2d_array/cube/cube_array/3d/multisampled_2d
    DepthTexture,    // texture_depth_* (sample type Depth)
    StorageTexture,
    AccelerationStructure,
};

enum class SampleType { None, Float, Sint, Uint, Depth };
enum class ViewDimension { None, D1, D2, D2Array, Cube, CubeArray, D3 };
enum class StorageAccess { None, Read, Write, ReadWrite };

// Texel formats of storage textures.
enum class TexelFormat {
    None,
    Rgba8Unorm,
    Rgba8Snorm,
    Rgba8Uint,
    Rgba8Sint,
    Rgba16Uint,
    Rgba16Sint,
    Rgba16Float,
    R32Uint,
    R32Sint,
    R32Float,
    Rg32Uint,
    Rg32Sint,
    Rg32Float,
    Rgba32Uint,
    Rgba32Sint,
    Rgba32Float,
    Bgra8Unorm,
    R8Unorm,
    Rg8Unorm,
    R16Uint,
    R16Float,
    Rg16Float,
    Rgb10a2Unorm,
    Rg11b10Ufloat,
};
// WGSL spelling ("rgba8unorm", ...); "" for None.
std::string_view texel_format_name(TexelFormat f);

// One resource binding the entry point statically uses.
struct Binding {
    uint32_t group = 0;
    uint32_t binding = 0;
    ResourceKind kind = ResourceKind::UniformBuffer;
    std::string name;               // the WGSL variable name
    uint64_t min_binding_size = 0;  // buffers: size of the store type (a runtime-sized array counts one element)
    SampleType sample_type = SampleType::None;
    ViewDimension view_dimension = ViewDimension::None;
    bool multisampled = false;
    TexelFormat format = TexelFormat::None;
    StorageAccess access = StorageAccess::None;
    bool is_binding_array = false;
    uint32_t array_count = 0;  // binding_array<T, N>: N; 0 when runtime-sized
};

enum class ScalarKind { F32, F16, I32, U32, Bool };

// A user-defined stage input or output (one @location).
struct InterfaceVar {
    uint32_t location = 0;
    ScalarKind scalar = ScalarKind::F32;
    uint32_t components = 1;  // 1..4
    std::string name;
};

struct EntryPointInfo {
    std::string name;
    Stage stage = Stage::Compute;
    uint32_t workgroup_size[3] = {1, 1, 1};  // compute only
    uint64_t workgroup_storage_size = 0;     // compute: bytes of the workgroup variables it uses, each rounded up to 16
    std::vector<Binding> bindings;           // sorted by (group, binding)
    std::vector<InterfaceVar> vertex_inputs;     // vertex stage, sorted by location
    std::vector<InterfaceVar> vertex_outputs;    // vertex stage, sorted by location
    std::vector<InterfaceVar> fragment_inputs;   // fragment stage, sorted by location
    std::vector<InterfaceVar> fragment_outputs;  // fragment stage, sorted by location
    bool writes_frag_depth = false;
    bool uses_sample_mask = false;
    std::vector<std::string> enables;  // enable directives of the module ("f16", ...)
};

struct Translation {
    std::string glsl;
    EntryPointInfo info;
};

struct Options {
    // Pipeline-overridable constants: by name or by the decimal text of their @id.
    std::vector<std::pair<std::string, double>> overrides;
};

// The enable directive, as one line, that a shader using ray queries starts with.
inline constexpr std::string_view kRayQueryEnableLine = "enable wgpu_ray_query;\n";

// Translates one entry point. `label` only names the shader in diagnostics.
Result<Translation> translate(std::string_view source, std::string_view label, std::string_view entry_point,
                              const Options& options = {});

struct EntryPointSummary {
    std::string name;
    Stage stage = Stage::Compute;
};

struct ModuleInfo {
    std::vector<EntryPointSummary> entry_points;  // in declaration order
    std::vector<std::string> enables;
};

// Parses and checks the whole module (every declaration, every entry point) without writing
// GLSL. Used at shader-module creation, by tests and by the fuzzer.
Result<ModuleInfo> check(std::string_view source, std::string_view label);

// GLSL -> SPIR-V words (Vulkan 1.3, SPIR-V 1.6) through the Khronos GLSL front end.
Result<std::vector<uint32_t>> compile_to_spirv(std::string_view glsl, Stage stage, std::string_view label);

// Thread-safe cache of compile_to_spirv results keyed by (stage, GLSL text); one per device.
class SpirvCache {
public:
    SpirvCache();
    ~SpirvCache();
    SpirvCache(const SpirvCache&) = delete;
    SpirvCache& operator=(const SpirvCache&) = delete;

    // Compiles on a miss; failures are not cached.
    Result<std::shared_ptr<const std::vector<uint32_t>>> get(std::string_view glsl, Stage stage,
                                                             std::string_view label);
    size_t size() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wgsl
