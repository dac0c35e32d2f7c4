// Custom (user) materials: the material ABI's bind group layouts, include table and pipelines, the
// material system that owns the ABI's buffers, defaults and registry, and the recording of
// custom-material draws.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/renderer/core/family_ptr.hpp"
#include "engine/renderer/materials/shader_include.hpp"
#include "platform/gpu/gpu.hpp"

namespace alder {

struct Renderer;
struct HotReloadState;
struct GlobalMaterialIndirection;

inline constexpr uint64_t kMaterialPerFrameBytes = 80;
inline constexpr uint64_t kMaterialPerViewBytes = 9168;
inline constexpr uint64_t kMaterialFactorsBytes = 80;
inline constexpr uint64_t kMaterialUserParamsBytes = 256;
inline constexpr uint64_t kMaterialPerDrawBytes = 224;
inline constexpr uint64_t kMaterialInstanceStride = 48;
inline constexpr uint64_t kSceneMaterialUniformBytes = 208;
inline constexpr uint64_t kMaterialVsmParamsBytes = 6384;
inline constexpr uint64_t kMaterialLocalShadowParamsBytes = 5712;
inline constexpr uint8_t kBlendModeAdditive = 4;
inline constexpr const char* kUserMaterialRoot = "__user_material.wgsl";

// ---------------------------------------------------------------------------------------------
// ABI

// The local-light shadow switch of the material side (ALDER_LOCAL_LIGHT_SHADOWS with the recorded
// render tier; computed once per process).
bool material_local_light_shadows();

struct MaterialAbiFlags {
    bool vsm = false;            // per-view bindings 10-12
    bool local_shadows = false;  // per-view bindings 13-14
};

struct MaterialAbiLayouts {
    gpu::BindGroupLayout per_frame;     // "abi_per_frame"
    gpu::BindGroupLayout per_view;      // "abi_per_view"
    gpu::BindGroupLayout per_material;  // "abi_per_material"
    gpu::BindGroupLayout per_draw;      // "abi_per_draw"
    gpu::BindGroupLayout scene_inputs;  // "abi_scene_inputs"
    MaterialAbiFlags flags;
};

std::vector<gpu::BindGroupLayoutEntry> material_per_view_layout_entries(MaterialAbiFlags flags);
MaterialAbiLayouts material_abi_layouts_create(const gpu::Device& device, MaterialAbiFlags flags);

// The built-in virtual files, in lookup order; the local-shadow flag picks the sampling version of
// "common/local_shadows.wgsl".
std::vector<std::pair<std::string, std::string>> material_include_table(bool local_shadows);

using MaterialFiles = std::vector<std::pair<std::string, std::string>>;

// Built-in files first, then the caller's; resolved from `root`.
// With `vsm`, the resolved text samples the virtual shadow pages.
IncludeResult material_source_resolve(std::string_view root, const MaterialFiles& caller_files, bool local_shadows,
                                      bool vsm = false);

// The optional reactive entry of a translucent material's resolved text.
struct ReactiveEntryCheck {
    bool has_entry = false;
    std::optional<std::string> error;
};
ReactiveEntryCheck reactive_entry_check(std::string_view text);

struct MaterialDescription {
    std::optional<std::string> source;  // the raw user source, when there is one
    std::string label;
    std::string root;
    MaterialFiles includes;  // the caller's files
    std::vector<gpu::VertexBufferLayout> vertex_buffers;
    std::array<gpu::TextureFormat, 4> color_formats{};
    gpu::TextureFormat depth_format = gpu::TextureFormat::Depth32Float;
    uint8_t blend_mode = 0;
    bool translucent = false;
    bool reads_scene = false;
    bool instanced = false;
};

struct CompiledMaterial {
    enum class State : uint8_t { Built, Failed } state = State::Failed;
    // What the lazy reactive-compatible build starts from.
    enum class Retained : uint8_t { ResolvedText, RawSource, Nothing } retained = Retained::Nothing;
    std::optional<ShaderBuildError> error;  // State::Failed
    std::string retained_text;
    MaterialFiles includes;
    bool local_shadows = false;
    bool vsm = false;
    std::array<gpu::TextureFormat, 4> color_formats{};
    gpu::TextureFormat depth_format = gpu::TextureFormat::Depth32Float;
    std::string label;
    std::vector<gpu::VertexBufferLayout> vertex_buffers;  // with the instance layout when instanced
    gpu::PipelineLayout layout;
    gpu::RenderPipeline pipeline;
    gpu::RenderPipeline reactive_pipeline;    // null until the first reactive use
    gpu::RenderPipeline reflection_pipeline;  // opaque materials only
    bool translucent = false;
    bool reads_scene = false;
    bool instanced = false;
    bool has_reactive_entry = false;
    uint8_t blend_mode = 0;
};

struct MaterialCompileResult {
    std::optional<CompiledMaterial> material;
    std::optional<ShaderBuildError> error;
};
MaterialCompileResult custom_material_compile(const gpu::Device& device, const MaterialAbiLayouts& layouts,
                                              const MaterialDescription& desc);
// Builds the reactive-compatible pipeline once; nothing for opaque materials. Returns the number
// of pipelines built (0 or 1).
uint32_t custom_material_pipeline_create(CompiledMaterial& m, const gpu::Device& device);

gpu::VertexBufferLayout material_instance_buffer_layout();

// ---------------------------------------------------------------------------------------------
// Material system

struct MaterialDrawItem {
    uint64_t mesh_key = 0;
    uint64_t primitive_index = 0;
    uint64_t draw_slot = 0;
    uint32_t material = 0;  // 1-based custom material index, 0 = none
    float view_depth = 0.0f;
    uint8_t instanced = 0;
    uint32_t instance_buffer = 0;  // 1-based, 0 = none
    uint32_t instance_count = 0;
};

struct InstanceTile {
    uint32_t first_instance = 0;
    uint32_t instance_count = 0;
    std::array<float, 3> box_min{};
    std::array<float, 3> box_max{};
    float margin_factor = 0.0f;
    float level_floor = 0.0f;
};

struct InstanceTileTable {
    std::vector<InstanceTile> tiles;
    uint32_t flags = 0;  // bit 0: distance thinning
    float start = 0.0f;
    float end = 0.0f;
    float min_fraction = 0.0f;
    float band = 0.0f;
};

struct InstanceBufferEntry {
    gpu::Buffer buffer;
    InstanceTileTable tiles;
};

// Six planes (a, b, c, d); a point is inside a plane when a x + b y + c z + d >= 0.
struct MaterialFrustum {
    std::array<std::array<float, 4>, 6> planes{};
};

// What the tile walk needs of the view.
struct MaterialViewData {
    std::array<float, 3> position{};
    uint32_t flags = 0;  // bit 0: distance thinning
};

struct MeshBounds {
    std::array<float, 3> min{};
    std::array<float, 3> max{};
};

// One draw's geometry: buffers and its index range.
struct MaterialGeometry {
    gpu::Buffer vertex_buffer;
    gpu::Buffer index_buffer;
    uint32_t first_index = 0;
    uint32_t index_count = 0;
    int32_t base_vertex = 0;
};

// A primitive's geometry as the translucent lists look it up.
struct MaterialPrimitive {
    std::optional<gpu::Buffer> vertex_buffer;  // own buffers; absent: the shared geometry buffers
    std::optional<gpu::Buffer> index_buffer;
    uint32_t arena_first_index = 0;
    int32_t arena_base_vertex = 0;
    uint32_t index_count = 0;
};
using MaterialPrimitiveLookup = std::function<const MaterialPrimitive*(uint64_t mesh_key, uint64_t primitive_index)>;

struct SharedGeometryBuffers {
    gpu::Buffer vertex_buffer;
    gpu::Buffer index_buffer;
};

struct UserMaterialFlags {
    // The scene targets that material instances draw into (main HDR pass, planar probes):
    // colour, material properties (metallic, roughness), motion, albedo.
    std::array<gpu::TextureFormat, 4> color_formats{gpu::TextureFormat::Rgba16Float, gpu::TextureFormat::Rg8Unorm,
                                                    gpu::TextureFormat::Rg16Float, gpu::TextureFormat::Rgba8Unorm};
    gpu::TextureFormat depth_format = gpu::TextureFormat::Depth32Float;
    uint8_t blend_mode = 0;
    bool translucent = false;
    bool reads_scene = false;
    bool instanced = false;
};

// A watched custom-material source file.
struct CustomMaterialWatch {
    uint32_t watch_id = 0;
    std::string path;     // as given; read through the asset paths
    uint32_t handle = 0;  // 1-based custom material index; 0 while the file never compiled
    UserMaterialFlags flags;
};

struct MaterialSystem {
    MaterialAbiLayouts layouts;
    gpu::Buffer per_frame_buffer;  // "material_per_frame"
    gpu::BindGroup per_frame_bg;   // "material_per_frame_bg"
    gpu::Buffer per_view_buffer;   // "material_per_view"
    gpu::BindGroup per_view_bg;    // "material_per_view_bg" (stubs)
    gpu::BindGroup per_view_bg_live;
    bool per_view_changed = false;
    uint64_t per_view_rebuilds = 0;

    gpu::TextureView white_view;
    gpu::TextureView black_reflection_view;
    gpu::TextureView array_stub_view;
    gpu::Sampler default_sampler;
    gpu::Sampler comparison_sampler;
    gpu::TextureView stub_depth_view;
    gpu::TextureView stub_depth_array_view;
    gpu::TextureView vsm_page_table_stub;  // when the layout has bindings 10-12
    gpu::Buffer vsm_params_stub;
    gpu::Buffer local_shadow_params_stub;  // "local_light_shadow_params_stub"
    gpu::Buffer default_factors;           // "material_default_factors"
    gpu::Buffer default_user_params;       // "material_default_user_params"
    gpu::BindGroup default_per_material_bg;
    gpu::Sampler scene_color_sampler;
    gpu::Sampler scene_depth_sampler;
    gpu::TextureView scene_inputs_stub_view;
    gpu::TextureView scene_depth_stub_view;

    std::shared_ptr<GlobalMaterialIndirection> indirection;
    uint64_t pipelines_built = 0;
    std::vector<CompiledMaterial> custom_materials;  // index i holds material i + 1
    std::vector<uint32_t> material_ids;
    std::vector<uint8_t> material_flags;
    std::vector<std::optional<gpu::BindGroup>> material_bind_groups;
    std::vector<std::pair<uint32_t, uint32_t>> planar_exclusion_marks;
    std::vector<gpu::BindGroup> draw_bind_groups;
    std::vector<MaterialDrawItem> opaque_draws;
    std::vector<MaterialDrawItem> translucent_draws;
    std::vector<std::optional<InstanceBufferEntry>> instance_buffers;  // index i holds buffer i + 1
    std::optional<gpu::BindGroup> scene_inputs_bind_group;
    std::vector<CustomMaterialWatch> watches;
};

// The whole system; `indirection` is shared when given, else created with the white fallbacks.
FamilyPtr<MaterialSystem> material_system_create(const gpu::Device& device, const gpu::Queue& queue,
                                                 MaterialAbiFlags flags,
                                                 std::shared_ptr<GlobalMaterialIndirection> indirection = nullptr);

// Frame start: empties the frame's opaque and translucent custom-material draw lists.
void material_system_frame_begin(MaterialSystem& ms);

// The entries of "material_per_view_bg_live" from what the renderer has.
std::vector<gpu::BindGroupEntry> material_per_view_entries(const MaterialSystem& ms, const Renderer& r);
void material_per_view_bind_group(Renderer& r);

// Renderer construction's step: the material system over the texture store's indirection.
void renderer_material_system_build(Renderer& r);

// A 208-byte "scene_material_uniform" buffer holding `factors`.
gpu::Buffer scene_material_uniform_create(const gpu::Device& device, const gpu::Queue& queue,
                                          const std::array<uint8_t, kSceneMaterialUniformBytes>& factors);

struct UserMaterialResult {
    uint32_t handle = 0;  // 1-based; 0 with an error
    std::optional<ShaderBuildError> error;
};
UserMaterialResult user_material_register(MaterialSystem& ms, const gpu::Device& device, const std::string& source,
                                          const UserMaterialFlags& flags);

// Custom materials from files: the file is read through the asset paths, registered and watched.
// A file that cannot be read or compiled prints one line and gets handle 0 (draws of it record
// nothing) until an edit compiles; the result is the handle.
inline constexpr uint8_t kWatchTagCustomMaterial = 3;
uint32_t custom_material_watch(MaterialSystem& ms, const gpu::Device& device, HotReloadState& hot_reload,
                               const std::string& path, const UserMaterialFlags& flags);
// End of frame: rebuilds every watched material whose file changed. A failed read or compile
// prints one line and keeps the previous material. Returns the number reloaded.
uint32_t custom_materials_hot_reload(MaterialSystem& ms, const gpu::Device& device, HotReloadState& hot_reload);

// Records one custom-material draw; false when nothing was recorded.
bool material_draw_custom(MaterialSystem& ms, gpu::RenderPassEncoder& pass, const MaterialDrawItem& draw,
                          const MaterialGeometry& geometry, bool reactive, bool rebind);
// All translucent draws with the ordinary or the reactive-compatible pipeline (built on first use).
uint32_t material_draw_custom_translucent_list(MaterialSystem& ms, const gpu::Device& device,
                                               gpu::RenderPassEncoder& pass, const MaterialPrimitiveLookup& primitives,
                                               const SharedGeometryBuffers& shared, bool reactive);

// The walk of the opaque draws into a view; the planar variant leaves out excluded materials and
// those whose flag byte is not 1.
struct MaterialViewPass {
    const gpu::BindGroup* per_view_bg = nullptr;
    bool mirror = false;
    const MaterialFrustum* frustum = nullptr;
    MaterialViewData view;
};
uint32_t material_system_per_view_planar(MaterialSystem& ms, gpu::RenderPassEncoder& pass, const MaterialViewPass& v,
                                         const std::vector<uint32_t>& excluded,
                                         const MaterialPrimitiveLookup& primitives, const SharedGeometryBuffers& shared,
                                         const std::function<MeshBounds(const MaterialDrawItem&)>& bounds);
uint32_t material_system_per_view_translucent(MaterialSystem& ms, gpu::RenderPassEncoder& pass,
                                              const MaterialViewPass& v, const MaterialPrimitiveLookup& primitives,
                                              const SharedGeometryBuffers& shared,
                                              const std::function<MeshBounds(const MaterialDrawItem&)>& bounds);

// One instanced draw split by tiles. Returns the instance ranges drawn, in order.
struct InstanceRun {
    uint32_t first = 0;
    uint32_t end = 0;
    bool operator==(const InstanceRun&) const = default;
};
std::vector<InstanceRun> instance_tiles_runs(const InstanceTileTable* table, uint32_t instance_count,
                                             const MaterialFrustum* frustum, const MaterialViewData& view,
                                             const MeshBounds& mesh_bounds);
void instance_tiles_draw(const InstanceTileTable* table, gpu::RenderPassEncoder& pass, const MaterialGeometry& g,
                         uint32_t instance_count, const MaterialFrustum* frustum, const MaterialViewData& view,
                         const MeshBounds& mesh_bounds);

}  // namespace alder
