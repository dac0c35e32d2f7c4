// Internal object records of the Vulkan back end.
#pragma once

#include "platform/gpu/gpu.hpp"
#include "platform/gpu/memory.hpp"
#include "platform/gpu/recording.hpp"

#include <vulkan/vulkan.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#ifdef ALDER_GPU_HAS_WGSL
#include "platform/gpu/wgsl/wgsl.hpp"
#endif

namespace gpu::detail {

struct DeviceObj;

// Format facts used by validation and the back end.
struct FormatInfo {
    VkFormat vk = VK_FORMAT_UNDEFINED;
    uint8_t block_w = 1, block_h = 1;
    uint8_t block_bytes = 0;  // 0: depth/stencil without a copyable byte layout
    bool depth = false, stencil = false;
    bool srgb = false;
    bool compressed = false;
    bool renderable = false;
    bool storage = false;
    bool filterable = true;
    TextureSampleType sample = TextureSampleType::Float;
    uint8_t color_bytes = 0;  // bytes per sample as a colour attachment
};
const FormatInfo& format_info(TextureFormat f);
VkFormat vertex_format_vk(VertexFormat f);
uint32_t vertex_format_size(VertexFormat f);

struct InstanceObj {
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    bool debug_utils = false;
    InstanceFlags flags = InstanceFlags::None;
    Backends backends = Backends::None;
    PFN_vkSetDebugUtilsObjectNameEXT set_name = nullptr;
    PFN_vkCmdBeginDebugUtilsLabelEXT cmd_begin_label = nullptr;
    PFN_vkCmdEndDebugUtilsLabelEXT cmd_end_label = nullptr;
    PFN_vkCmdInsertDebugUtilsLabelEXT cmd_insert_label = nullptr;
    ~InstanceObj();
};

struct AdapterObj {
    std::shared_ptr<InstanceObj> inst;
    VkPhysicalDevice phys = VK_NULL_HANDLE;
    AdapterInfo info;
    Features features;
    Limits limits;
    uint32_t queue_family = 0;
    float timestamp_period = 1.0f;
    uint32_t as_scratch_alignment = 1;
    VkDeviceSize max_allocation_size = 0;  // 0: no limit reported
    std::string label;  // always empty
    bool valid = true;
};

// Acceleration-structure entry points of a device created with ray queries.
struct AsFunctions {
    PFN_vkCreateAccelerationStructureKHR create = nullptr;
    PFN_vkDestroyAccelerationStructureKHR destroy = nullptr;
    PFN_vkGetAccelerationStructureBuildSizesKHR build_sizes = nullptr;
    PFN_vkCmdBuildAccelerationStructuresKHR cmd_build = nullptr;
    PFN_vkGetAccelerationStructureDeviceAddressKHR address = nullptr;
    uint32_t scratch_alignment = 1;
    explicit operator bool() const { return create != nullptr; }
};
AsFunctions load_acceleration_structure_functions(VkDevice device, uint32_t scratch_alignment);

// Tracked state of a buffer or one texture subresource.
struct UseState {
    VkPipelineStageFlags2 write_stages = 0;  // stages of the last write (or layout change)
    VkAccessFlags2 write_access = 0;
    VkPipelineStageFlags2 read_stages = 0;  // reads since then
    VkPipelineStageFlags2 vis_stages = 0;   // where the last write is visible
    VkAccessFlags2 vis_access = 0;
    VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
    bool initialized = false;
};

struct BufferObj {
    std::shared_ptr<DeviceObj> dev;
    std::string label;
    bool valid = false;
    bool destroyed = false;
    VkBuffer buffer = VK_NULL_HANDLE;
    MemoryRange memory;
    uint8_t* host = nullptr;      // persistent mapping of host-visible memory
    VkDeviceAddress address = 0;  // acceleration-structure inputs and the back end's own buffers
    uint64_t size = 0;
    BufferUsage usage = BufferUsage::None;
    UseState state;
    SubmissionIndex last_use = 0;
    // Mapping.
    MapState map_state = MapState::Unmapped;
    MapMode map_mode = MapMode::None;
    uint64_t map_offset = 0, map_size = 0;
    std::function<void(MapAsyncStatus, std::string_view)> map_callback;
    // mapped_at_creation of memory the host cannot see: contents go through this staging buffer.
    std::shared_ptr<BufferObj> creation_staging;
    std::vector<uint8_t> shadow;  // the recording device's bytes of a mappable buffer
    ~BufferObj();
};

struct SurfaceObj;

struct TextureObj {
    std::shared_ptr<DeviceObj> dev;
    std::string label;
    bool valid = false;
    bool destroyed = false;
    VkImage image = VK_NULL_HANDLE;
    MemoryRange memory;
    bool swapchain = false;  // image owned by a swapchain
    TextureDescriptor desc;
    uint32_t layers = 1;  // array layers (1 for 3D)
    VkImageAspectFlags aspect = 0;
    std::vector<UseState> sub;  // [mip * layers + layer]
    SubmissionIndex last_use = 0;
    // Swapchain images: the semaphore the first submit that uses the image must wait on.
    VkSemaphore acquire_wait = VK_NULL_HANDLE;
    UseState& state(uint32_t mip, uint32_t layer) { return sub[mip * layers + layer]; }
    ~TextureObj();
};

struct TextureViewObj {
    std::shared_ptr<TextureObj> tex;
    std::string label;
    bool valid = false;
    VkImageView view = VK_NULL_HANDLE;
    VkImageView sample_view = VK_NULL_HANDLE;  // depth aspect of a combined depth-stencil view
    TextureFormat format = TextureFormat::Undefined;
    TextureViewDimension dimension = TextureViewDimension::D2;
    TextureAspect aspect = TextureAspect::All;
    VkImageAspectFlags vk_aspect = 0;
    uint32_t base_mip = 0, mip_count = 1, base_layer = 0, layer_count = 1;
    TextureUsage usage = TextureUsage::None;
    ~TextureViewObj();
};

struct SamplerObj {
    std::shared_ptr<DeviceObj> dev;
    std::string label;
    bool valid = false;
    VkSampler sampler = VK_NULL_HANDLE;
    bool comparison = false;
    bool filtering = false;
    ~SamplerObj();
};

struct QuerySetObj {
    std::shared_ptr<DeviceObj> dev;
    std::string label;
    bool valid = false;
    bool destroyed = false;
    VkQueryPool pool = VK_NULL_HANDLE;
    QueryType type = QueryType::Timestamp;
    uint32_t count = 0;
    std::vector<uint8_t> written;  // per query, as of the commands translated so far
    ~QuerySetObj();
};

// What both kinds of acceleration structure hold: the structure and the buffer it lives in.
struct AccelStructObj {
    std::shared_ptr<DeviceObj> dev;
    std::string label;
    bool valid = false;
    VkBuffer buffer = VK_NULL_HANDLE;
    MemoryRange memory;
    VkAccelerationStructureKHR as = VK_NULL_HANDLE;
    VkDeviceAddress address = 0;
    AccelerationStructureSizes sizes;
    AccelerationStructureFlags flags = AccelerationStructureFlags::None;
    ~AccelStructObj();
};
struct BlasObj : AccelStructObj {
    std::vector<BlasTriangleGeometrySizeDescriptor> geometries;
    uint32_t primitives = 0;
    bool build_encoded = false;  // a build of it has been encoded (instances may refer to it)
};
struct TlasObj : AccelStructObj {
    uint32_t max_instances = 0;
};

struct BindGroupLayoutObj {
    std::shared_ptr<DeviceObj> dev;
    std::string label;
    bool valid = false;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    std::vector<BindGroupLayoutEntry> entries;  // sorted by binding
    uint32_t dynamic_uniform = 0, dynamic_storage = 0;
    const BindGroupLayoutEntry* find(uint32_t binding) const;
    ~BindGroupLayoutObj();
};

// One resource use recorded by a bind group, for barriers.
struct BoundBuffer {
    uint32_t binding;
    BufferObj* buffer;
    uint64_t offset, size;
    bool dynamic;
    bool write;  // storage read-write
    BufferBindingType type;
    ShaderStage visibility;
};
struct BoundView {
    TextureViewObj* view;
    bool storage;
    bool write;
    ShaderStage visibility;
};

struct BindGroupObj {
    std::shared_ptr<DeviceObj> dev;
    std::string label;
    bool valid = false;
    std::shared_ptr<BindGroupLayoutObj> layout;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    bool shared_pool = false;  // the set came from the device's shared pools and is freed back to them
    VkDescriptorSet set = VK_NULL_HANDLE;
    std::vector<std::shared_ptr<void>> refs;
    std::vector<BoundBuffer> buffers;  // dynamic ones in binding order
    std::vector<BoundView> views;
    uint32_t dynamic_count = 0;
    ~BindGroupObj();
};

struct PipelineLayoutObj {
    std::shared_ptr<DeviceObj> dev;
    std::string label;
    bool valid = false;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    std::vector<std::shared_ptr<BindGroupLayoutObj>> groups;
    ~PipelineLayoutObj();
};

struct ShaderModuleObj {
    std::shared_ptr<DeviceObj> dev;
    std::string label;
    bool valid = false;
    std::string wgsl;
    std::vector<uint32_t> spirv;
    std::string glsl;
    ShaderStage glsl_stage = ShaderStage::None;
#ifdef ALDER_GPU_HAS_WGSL
    wgsl::ModuleInfo info;
#endif
};

// A buffer binding whose layout entry leaves its minimum size to the shader: checked at each draw
// or dispatch against the bound range.
struct ShaderBufferSize {
    uint32_t group, binding;
    uint64_t size;
};

struct RenderPipelineObj {
    std::shared_ptr<DeviceObj> dev;
    std::string label;
    bool valid = false;
    VkPipeline pipeline = VK_NULL_HANDLE;
    std::shared_ptr<PipelineLayoutObj> layout;
    std::vector<TextureFormat> color_formats;
    TextureFormat depth_format = TextureFormat::Undefined;
    uint32_t sample_count = 1;
    struct VertexSlot {
        uint64_t stride;
        uint64_t last_stride;  // bytes the last element reads (end of its furthest attribute)
        bool per_instance;
    };
    std::vector<VertexSlot> vertex_slots;
    bool writes_depth = false, writes_stencil = false;
    IndexFormat strip_index_format = IndexFormat::Undefined;
    std::vector<ShaderBufferSize> min_sizes;
    ~RenderPipelineObj();
};

struct ComputePipelineObj {
    std::shared_ptr<DeviceObj> dev;
    std::string label;
    bool valid = false;
    VkPipeline pipeline = VK_NULL_HANDLE;
    std::shared_ptr<PipelineLayoutObj> layout;
    std::vector<ShaderBufferSize> min_sizes;
    ~ComputePipelineObj();
};

// Recorded commands, turned into Vulkan commands at submit time (when the state of every
// resource is known, so barriers and lazy clears can be placed exactly).
enum class Op : uint8_t {
    CopyBB,
    CopyBT,
    CopyTB,
    CopyTT,
    ClearBuffer,
    ResolveQuery,
    BeginRender,
    EndRender,
    BeginCompute,
    EndCompute,
    SetRenderPipeline,
    SetComputePipeline,
    SetBindGroup,
    SetVertexBuffer,
    SetIndexBuffer,
    SetViewport,
    SetScissor,
    SetBlendConstant,
    SetStencilRef,
    Draw,
    DrawIndexed,
    DrawIndirect,
    DrawIndexedIndirect,
    DrawIndirectCount,
    DrawIndexedIndirectCount,
    Dispatch,
    DispatchIndirect,
    BeginOcclusion,
    EndOcclusion,
    PushDebug,
    PopDebug,
    Marker,
    BuildAccelerationStructures,
    ResetQueries,
    StageToBuffer,
    StageToTexture,
};

struct Cmd {
    Op op;
    uint32_t a = 0, b = 0, c = 0, d = 0, e = 0;
    uint64_t x = 0, y = 0, z = 0;
    void* p = nullptr;
    void* q = nullptr;
};

struct CopyTexInfo {
    TextureObj* tex;
    uint32_t mip;
    Origin3d origin;
    TextureAspect aspect;
};
struct CopyRecord {
    CopyTexInfo src{}, dst{};
    BufferObj* buffer = nullptr;
    TexelCopyBufferLayout layout;
    Extent3d extent;
};

struct ColorAttach {
    TextureViewObj* view;
    TextureViewObj* resolve;
    LoadOp load;
    StoreOp store;
    Color clear;
};
struct RenderPassRecord {
    std::string label;
    std::vector<ColorAttach> colors;  // null view: empty slot
    TextureViewObj* depth = nullptr;
    RenderPassDepthStencilAttachment ds;
    QuerySetObj* occlusion = nullptr;
    QuerySetObj* ts = nullptr;
    int64_t ts_begin = -1, ts_end = -1;
    uint32_t width = 0, height = 0;
    RenderArea area;  // the whole attachments unless the descriptor narrowed it
    bool area_set = false;
};
struct ComputePassRecord {
    std::string label;
    QuerySetObj* ts = nullptr;
    int64_t ts_begin = -1, ts_end = -1;
};

// One build_acceleration_structures call: the bottom-level builds, then the top-level ones.
struct GeometryRecord {
    BlasTriangleGeometrySizeDescriptor size;
    BufferObj* vertices = nullptr;
    uint32_t first_vertex = 0;
    uint64_t stride = 12;
    BufferObj* indices = nullptr;
    uint32_t first_index = 0;
    BufferObj* transform = nullptr;
    uint64_t transform_offset = 0;
};
struct BlasBuildRecord {
    BlasObj* blas = nullptr;
    std::vector<GeometryRecord> geometries;
};
struct InstanceRecord {
    BlasObj* blas = nullptr;  // null: an empty slot
    std::array<float, 12> transform{};
    uint32_t custom_index = 0;
    uint8_t mask = 0;
};
struct TlasBuildRecord {
    TlasObj* tlas = nullptr;
    std::vector<InstanceRecord> instances;
};
struct AsBuildRecord {
    std::vector<BlasBuildRecord> blas;
    std::vector<TlasBuildRecord> tlas;
};

// A copy of a build's triangles, checked on the host once the submission completes.
struct GeometryCheck {
    std::string blas;  // label
    std::shared_ptr<BufferObj> copy;
    struct Part {
        uint64_t vertices, indices;  // offsets in the copy
        uint32_t vertex_count, index_count;
        uint64_t stride;
        IndexFormat format;
    };
    std::vector<Part> parts;
};
// The first degenerate, non-finite or out-of-range triangle of the copy; empty when none.
std::string check_triangles(const GeometryCheck& c);

struct CommandList {
    std::vector<Cmd> cmds;
    std::vector<AsBuildRecord> as_builds;
    std::vector<GeometryCheck> geometry_checks;
    std::vector<uint32_t> dynamic_offsets;
    std::vector<std::string> strings;
    std::vector<CopyRecord> copies;
    std::vector<RenderPassRecord> render_passes;
    std::vector<ComputePassRecord> compute_passes;
    std::vector<std::shared_ptr<void>> refs;
    std::vector<TextureObj*> swapchain_textures;
    // Resources to check at submit (destroyed, mapped).
    std::vector<BufferObj*> buffers;
    std::vector<TextureObj*> textures;
    std::vector<BindGroupObj*> groups;
    std::vector<QuerySetObj*> query_sets;
    void use(BufferObj* b) {
        if (buffers.empty() || buffers.back() != b) buffers.push_back(b);
    }
    void use(TextureObj* t) {
        if (textures.empty() || textures.back() != t) textures.push_back(t);
    }
};

struct CommandEncoderObj {
    std::shared_ptr<DeviceObj> dev;
    std::string label;
    bool valid = true;
    bool finished = false;
    CommandList list;
    // Pass state while recording.
    enum class Pass : uint8_t { None, Render, Compute } pass = Pass::None;
    uint32_t pass_id = 0;
    int debug_depth = 0;
    int pass_debug_depth = 0;
    RenderPipelineObj* render_pipeline = nullptr;
    ComputePipelineObj* compute_pipeline = nullptr;
    std::vector<BindGroupObj*> groups;
    std::vector<uint64_t> vb_size;  // bytes bound per vertex slot, 0 = unbound
    BufferObj* ib = nullptr;
    IndexFormat ib_format = IndexFormat::Undefined;
    uint64_t ib_size = 0;
    bool occlusion_active = false;
    const void* last_ref = nullptr;
    // Texture uses of the current usage scope (a render pass, or one dispatch).
    enum class Use : uint8_t { Sampled, StorageRead, StorageWrite, Attachment, DepthReadOnly };
    struct ScopeUse {
        uint32_t mip0, mip1, layer0, layer1;
        Use use;
    };
    // Per texture, its distinct uses: a repeated use is recorded once.
    std::unordered_map<TextureObj*, std::vector<ScopeUse>> scope;
    std::unordered_set<BindGroupObj*> scope_groups;
    // Buffer uses of the scope, per whole buffer: bit 1 read-only, bit 2 writable storage.
    std::unordered_map<BufferObj*, uint8_t> buffer_scope;
    BufferObj* scope_last_buffer = nullptr;  // the last buffer added and its bits, to skip repeats
    uint8_t scope_last_bits = 0;
    // Adds the subresources of a view; false (after reporting) when they conflict with the scope.
    bool add_scope(TextureViewObj* v, Use use);
    // Adds a buffer use; false (after reporting) when it mixes writable storage with a read.
    bool add_scope(BufferObj* b, bool write);
    // Starts a new usage scope.
    void clear_scope();
    void ref(const std::shared_ptr<void>& p);
    // Reports a validation error naming this encoder and invalidates it.
    void fail(const std::string& message);
};

struct CommandBufferObj {
    std::shared_ptr<DeviceObj> dev;
    std::string label;
    bool valid = false;
    bool submitted = false;
    CommandList list;
};

struct StagingChunk {
    VkBuffer buffer = VK_NULL_HANDLE;
    MemoryRange memory;
    uint8_t* host = nullptr;
    uint64_t size = 0, used = 0;
};

struct InFlight {
    SubmissionIndex index = 0;
    std::vector<VkCommandBuffer> cbs;
    std::vector<std::shared_ptr<void>> refs;
    std::vector<StagingChunk> staging;
    std::vector<VkSemaphore> semaphores;  // acquire semaphores to recycle
    std::vector<GeometryCheck> geometry_checks;
};

struct ErrorScope {
    ErrorFilter filter;
    std::optional<Error> error;
};

// What a recording device has recorded (recording.cpp).
struct Recording {
    std::mutex mu;
    std::vector<RecordedCall> calls;
};

struct DeviceObj : std::enable_shared_from_this<DeviceObj> {
    std::shared_ptr<InstanceObj> inst;
    std::shared_ptr<AdapterObj> adapter;
    std::string label;
    VkPhysicalDevice phys = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t queue_family = 0;
    Features features;
    Limits limits;
    VkPhysicalDeviceMemoryProperties memory_props{};
    float timestamp_period = 1.0f;
    float max_anisotropy = 1.0f;
    VkPhysicalDeviceLimits vk_limits{};  // back-end limits beyond the WebGPU record
    // Set on a recording device: there is no driver device, and what would reach it is recorded.
    std::shared_ptr<Recording> recording;
    AsFunctions as;  // set when ray queries were requested

    // Errors.
    std::mutex error_mu;
    std::unordered_map<std::thread::id, std::vector<ErrorScope>> scopes;
    UncapturedErrorHandler uncaptured;
    // Delivers an error to the thread's innermost matching scope or to the uncaptured handler.
    // While the calling thread holds queue_mu (through a QueueLock) the error is held back and
    // delivered, in order, once the lock is released, so a handler may call into the device.
    void report(ErrorType type, std::string message);

    // Queue state (queue thread).
    std::mutex queue_mu;
    std::atomic<std::thread::id> queue_owner{};  // the thread holding queue_mu through a QueueLock
    std::vector<Error> held_errors;              // reported under queue_mu, not yet delivered
    uint64_t staging_cap = ~uint64_t(0);         // largest staged write accepted (tests lower it)
    VkSemaphore timeline = VK_NULL_HANDLE;
    SubmissionIndex submitted = 0;
    SubmissionIndex completed = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
    std::vector<VkCommandBuffer> free_cbs;
    std::deque<InFlight> in_flight;
    // Staged writes for the next submit.
    std::vector<StagingChunk> staging_free;
    std::vector<StagingChunk> staging_pending;
    CommandList pending;  // copies recorded by queue writes
    std::vector<std::pair<SubmissionIndex, std::function<void()>>> work_done;
    std::vector<std::shared_ptr<void>> garbage;  // released by the caller after unlocking
    std::vector<std::shared_ptr<BufferObj>> pending_maps;
    std::vector<VkSemaphore> free_semaphores;

    // Device, Queue and configured surfaces share one handle. When the last goes nothing can
    // submit again, so the work staged for the next submit is dropped: its refs would otherwise
    // keep the device alive forever through the objects' own device references.
    std::mutex handle_mu;
    std::weak_ptr<void> handles;
    std::shared_ptr<void> handle();
    bool unreachable();
    void drop_unsubmitted();

#ifdef ALDER_GPU_HAS_WGSL
    wgsl::SpirvCache spirv_cache;
#endif

    ~DeviceObj();

    // Memory.
    MemoryAllocator memory;
    // Descriptor sets of small bind groups come from shared pools (one driver allocation per pool,
    // not per bind group); the last pool is the one being filled.
    std::mutex descriptor_mu;
    std::vector<VkDescriptorPool> descriptor_pools;
    // Allocates memory for the buffer and binds it; on failure `why` says what refused it.
    VkResult bind_buffer_memory(VkBuffer buffer, bool host, MemoryKind kind, MemoryRange* out,
                                std::string* why = nullptr);
    VkResult bind_image_memory(VkImage image, MemoryRange* out, std::string* why = nullptr);
    // A buffer of the back end's own (acceleration-structure scratch and instances), with its
    // device address; null when out of memory.
    std::shared_ptr<BufferObj> internal_buffer(uint64_t size, VkBufferUsageFlags usage, bool host);
    void set_name(VkObjectType type, uint64_t handle, const std::string& name);

    // Queue.
    StagingChunk stage(uint64_t size, uint64_t align, uint64_t* offset);
    VkCommandBuffer get_cb();
    void retire();  // frees finished submissions and runs their callbacks
    bool wait_for(SubmissionIndex index, uint64_t timeout_ns);
    void run_callbacks();
    SubmissionIndex submit_lists(std::vector<CommandList*>& lists, std::vector<std::shared_ptr<void>>&& keep,
                                 TextureObj* present = nullptr, VkSemaphore present_signal = VK_NULL_HANDLE);
    bool swapchain_mutable_format = false;
};

// Holds a device's queue_mu. Errors reported meanwhile on this thread are delivered when the lock
// is released, so that handlers run with the lock free.
class QueueLock {
public:
    explicit QueueLock(DeviceObj& d) : d_(d) {
        d_.queue_mu.lock();
        d_.queue_owner.store(std::this_thread::get_id());
        held_ = true;
    }
    ~QueueLock() { unlock(); }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;
    // Releases the lock, then delivers the errors held back while it was held.
    void unlock();

private:
    DeviceObj& d_;
    bool held_ = false;
};

std::shared_ptr<TextureObj> make_texture_obj(const std::shared_ptr<DeviceObj>& dev, const TextureDescriptor& desc);

// The common start of a creation function: a fresh object `var` of type Obj bound to the
// device and the descriptor's label, its handle, and `fail(why)` reporting a validation error
// that names the object and returning the (invalid) handle.
#define BEGIN_CREATE(var, Obj, Handle, kind)                                                       \
    auto var = std::make_shared<Obj>();                                                            \
    var->dev = impl_;                                                                              \
    var->label = desc.label;                                                                       \
    Handle handle(var);                                                                            \
    if (!impl_) return handle;                                                                     \
    DeviceObj& d = *impl_;                                                                         \
    auto fail = [&](const std::string& why) {                                                      \
        d.report(ErrorType::Validation, std::string(kind) + " " + quote(desc.label) + ": " + why); \
        return handle;                                                                             \
    };                                                                                             \
    /* Ends with the Vulkan object's creation: names it and marks the object valid. */             \
    auto done = [&](VkResult r, auto& vk, VkObjectType type, ErrorType err, const char* why) {     \
        if (r != VK_SUCCESS) {                                                                     \
            vk = VK_NULL_HANDLE;                                                                   \
            d.report(err, std::string(kind) + " " + quote(desc.label) + ": " + why);               \
            return handle;                                                                         \
        }                                                                                          \
        d.set_name(type, uint64_t(vk), desc.label);                                                \
        var->valid = true;                                                                         \
        return handle;                                                                             \
    };                                                                                             \
    (void)fail;                                                                                    \
    (void)done;

// The Vulkan objects behind buffers, textures, views, samplers, query sets and acceleration
// structures (vk_resources.cpp), made once the checks of resources.cpp have passed. A failure
// leaves the object's handles null. A buffer of `vk_size` bytes is mapped when its memory is
// host-visible; a texture whose format and usage the device does not offer gives
// VK_ERROR_FORMAT_NOT_SUPPORTED; the structures return null, or what failed.
// On failure `why` says what refused the memory (empty when it was not the memory).
VkResult vk_create_buffer(DeviceObj& d, BufferObj& b, uint64_t vk_size, std::string* why);
VkResult vk_create_texture(DeviceObj& d, TextureObj& t, bool mutable_format, std::string* why);
VkResult vk_create_texture_view(DeviceObj& d, TextureViewObj& v);
VkResult vk_create_sampler(DeviceObj& d, SamplerObj& s, const SamplerDescriptor& desc);
VkResult vk_create_query_pool(DeviceObj& d, QuerySetObj& q);
const char* vk_create_blas(DeviceObj& d, BlasObj& b);
const char* vk_create_tlas(DeviceObj& d, TlasObj& t);
// Vulkan forms of acceleration-structure descriptors, for builds.
VkAccelerationStructureGeometryKHR triangle_geometry(const BlasTriangleGeometrySizeDescriptor& g);
VkBuildAccelerationStructureFlagsKHR vk_build_flags(AccelerationStructureFlags f);

// Error text helpers.
std::string quote(const std::string& label);  // "'label'" or "(unlabeled)"

// The Vulkan objects behind bind group layouts, bind groups, pipeline layouts and pipelines
// (vk_pipelines.cpp), made once the checks of pipelines.cpp have passed. A failure leaves the
// object's handle null.
struct BufferRange {
    BufferObj* buffer;
    uint64_t offset, size;
};
// One bind group entry after its checks: its layout entry and what it binds, in array order
// (exactly one of the lists is filled, or the structure is set).
struct CheckedBinding {
    const BindGroupLayoutEntry* layout = nullptr;
    std::vector<BufferRange> buffers;
    std::vector<const SamplerObj*> samplers;
    std::vector<const TextureViewObj*> views;
    const AccelStructObj* structure = nullptr;
};
// A shader stage's SPIR-V and entry point.
struct CompiledStage {
    const std::vector<uint32_t>* spirv = nullptr;
    const char* entry = "main";
};
VkResult vk_create_bind_group_layout(DeviceObj& d, BindGroupLayoutObj& layout);
VkResult vk_write_bind_group(DeviceObj& d, BindGroupObj& group, const std::vector<CheckedBinding>& bindings);
VkResult vk_create_pipeline_layout(DeviceObj& d, PipelineLayoutObj& layout);
VkResult vk_create_render_pipeline(DeviceObj& d, const RenderPipelineDescriptor& desc, RenderPipelineObj& p,
                                   const CompiledStage& vs, const CompiledStage& fs);
VkResult vk_create_compute_pipeline(DeviceObj& d, ComputePipelineObj& p, const CompiledStage& cs);

// Turns one command list into Vulkan commands (translate.cpp).
void translate(DeviceObj& dev, VkCommandBuffer cb, CommandList& list);
// Moves a swapchain image to the layout it is presented in, after the submission's commands.
void translate_present(DeviceObj& dev, VkCommandBuffer cb, TextureObj* present);
void memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access,
                    VkPipelineStageFlags2 dst_stages, VkAccessFlags2 dst_access);

// The default uncaptured-error handler: one line on standard error.
void print_uncaptured_error(const Error& e);

// The recording back end (recording.cpp): one call per object created without error, per queue
// write, and per submitted command buffer with its commands.
void record(DeviceObj& d, const char* op, const std::string& label, std::string detail, bool named = true);
void record_created(DeviceObj& d, const BufferDescriptor& desc);
void record_created(DeviceObj& d, const TextureDescriptor& desc);
void record_created(DeviceObj& d, const TextureViewObj& view);
void record_created(DeviceObj& d, const SamplerDescriptor& desc);
void record_created(DeviceObj& d, const QuerySetDescriptor& desc);
void record_created(DeviceObj& d, const BindGroupLayoutObj& layout);
void record_created(DeviceObj& d, const BindGroupDescriptor& desc);
void record_created(DeviceObj& d, const PipelineLayoutObj& layout);
void record_created(DeviceObj& d, const ShaderModuleDescriptor& desc);
void record_created(DeviceObj& d, const RenderPipelineDescriptor& desc, const PipelineLayoutObj& layout);
void record_created(DeviceObj& d, const ComputePipelineDescriptor& desc, const PipelineLayoutObj& layout);
void record_write_buffer(DeviceObj& d, BufferObj& b, uint64_t offset, const void* data, size_t size);
void record_write_texture(DeviceObj& d, const TexelCopyTextureInfo& dst, size_t size, const Extent3d& extent);
void record_submit(DeviceObj& d, const std::string& label, const CommandList& list);
void record_created(DeviceObj& d, const BlasDescriptor& desc, const BlasObj& blas);
void record_created(DeviceObj& d, const TlasDescriptor& desc);

}  // namespace gpu::detail
