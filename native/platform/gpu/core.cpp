// Instance, adapters, device requests, errors and the handle basics.
#include "platform/gpu/internal.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace gpu {
using namespace detail;

namespace {

// Process-wide count of the messages on_vulkan_message accepts, summed over all instances. It is
// atomic because Vulkan may run the callback on whichever thread made the triggering call.
std::atomic<uint64_t> g_backend_messages{0};

// Registered by the Instance constructor, both as a messenger and for the span of instance
// creation. Returning VK_FALSE tells the validation layer to let the triggering Vulkan call go
// ahead instead of aborting it.
VKAPI_ATTR VkBool32 VKAPI_CALL on_vulkan_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                 VkDebugUtilsMessageTypeFlagsEXT type,
                                                 const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    // The type is a bit mask, so a message marked both validation and performance still passes.
    // General messages, which the messenger also subscribes to, end here uncounted.
    if (!(type & VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT)) return VK_FALSE;
    // Severity bits grow with seriousness (verbose, info, warning, error), which is why a plain
    // less-than works as a threshold.
    if (severity < VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) return VK_FALSE;
    g_backend_messages.fetch_add(1);
    std::fprintf(stderr, "alder gpu: vulkan: %s\n", data && data->pMessage ? data->pMessage : "");
    return VK_FALSE;
}

// Extension names are fixed char arrays in the Vulkan struct, so the comparison is by content with
// strcmp, not by pointer.
bool has_extension(const std::vector<VkExtensionProperties>& exts, const char* name) {
    for (const auto& e : exts)
        if (std::strcmp(e.extensionName, name) == 0) return true;
    return false;
}

// The table of limits, for request validation.
enum class LimitKind { Max, Alignment };
// One row per limit. Exactly one of the two member pointers is set and the other is null;
// limit_value relies on that to choose the width. The kind decides which direction counts as
// asking for more than the adapter has.
struct LimitField {
    const char* name;
    LimitKind kind;
    uint32_t Limits::*u32;
    uint64_t Limits::*u64;
};
// The stringized member name doubles as the name in the error text, so renaming a Limits member
// also changes the message.
#define L32(n) \
    { #n, LimitKind::Max, &Limits::n, nullptr }
#define L64(n) \
    { #n, LimitKind::Max, nullptr, &Limits::n }
// Alignment rows use the 32-bit pointer, and a smaller value is the stronger request, the reverse
// of the Max rows.
#define LA(n) \
    { #n, LimitKind::Alignment, &Limits::n, nullptr }
// check_device_request walks this table in order and reports the first failure, so row order
// decides which limit is named when several are out of range. A Limits member without a row here
// is not compared at all.
const LimitField kLimitFields[] = {
    L32(max_texture_dimension_1d),
    L32(max_texture_dimension_2d),
    L32(max_texture_dimension_3d),
    L32(max_texture_array_layers),
    L32(max_bind_groups),
    L32(max_bindings_per_bind_group),
    L32(max_dynamic_uniform_buffers_per_pipeline_layout),
    L32(max_dynamic_storage_buffers_per_pipeline_layout),
    L32(max_sampled_textures_per_shader_stage),
    L32(max_samplers_per_shader_stage),
    L32(max_storage_buffers_per_shader_stage),
    L32(max_storage_textures_per_shader_stage),
    L32(max_uniform_buffers_per_shader_stage),
    L32(max_binding_array_elements_per_shader_stage),
    L32(max_binding_array_acceleration_structure_elements_per_shader_stage),
    L32(max_binding_array_sampler_elements_per_shader_stage),
    L64(max_uniform_buffer_binding_size),
    L64(max_storage_buffer_binding_size),
    L32(max_vertex_buffers),
    L64(max_buffer_size),
    L32(max_vertex_attributes),
    L32(max_vertex_buffer_array_stride),
    L32(max_inter_stage_shader_variables),
    LA(min_uniform_buffer_offset_alignment),
    LA(min_storage_buffer_offset_alignment),
    L32(max_color_attachments),
    L32(max_color_attachment_bytes_per_sample),
    L32(max_compute_workgroup_storage_size),
    L32(max_compute_invocations_per_workgroup),
    L32(max_compute_workgroup_size_x),
    L32(max_compute_workgroup_size_y),
    L32(max_compute_workgroup_size_z),
    L32(max_compute_workgroups_per_dimension),
    L32(max_immediate_size),
    L32(max_non_sampler_bindings),
    L32(max_task_workgroup_total_count),
    L32(max_task_workgroups_per_dimension),
    L32(max_mesh_output_layers),
    L32(max_mesh_multiview_view_count),
    L32(max_multiview_view_count),
    L32(max_blas_primitive_count),
    L32(max_blas_geometry_count),
    L32(max_tlas_instance_count),
    L32(max_acceleration_structures_per_shader_stage),
};
#undef L32
#undef L64
#undef LA

// Widens 32-bit limits to 64 bits so that both kinds go through the same comparisons.
uint64_t limit_value(const Limits& l, const LimitField& f) { return f.u32 ? l.*(f.u32) : l.*(f.u64); }

// Usual Vulkan two-call pattern: the first call yields the count, the second fills the array. The
// vector is zero-initialized, so an entry left unfilled has an empty name and matches no extension
// looked up here.
std::vector<VkExtensionProperties> device_extensions(VkPhysicalDevice p) {
    uint32_t n = 0;
    vkEnumerateDeviceExtensionProperties(p, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> exts(n);
    vkEnumerateDeviceExtensionProperties(p, nullptr, &n, exts.data());
    return exts;
}

// The extensions ray queries take.
const char* const kRayQueryExtensions[] = {VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME,
                                           VK_KHR_RAY_QUERY_EXTENSION_NAME,
                                           VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME};

// All three must be present; one missing extension turns ray queries off for the adapter.
bool has_ray_query_extensions(const std::vector<VkExtensionProperties>& exts) {
    for (const char* e : kRayQueryExtensions)
        if (!has_extension(exts, e)) return false;
    return true;
}

// Everything the adapter offers, read from the physical device.
struct DeviceCaps {
    // Each struct carries its own sType and is otherwise zero, so a feature the driver doesn't
    // write reads as unsupported.
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    VkPhysicalDeviceVulkan11Features f11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceAccelerationStructureFeaturesKHR as{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
    VkPhysicalDeviceRayQueryFeaturesKHR rq{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
    bool ray_query_extensions = false;
    // Links the member structs into one pNext chain and lets the driver fill them in a single
    // call. The chain holds pointers to this object's own members, so a copy made afterwards would
    // still point into the original.
    void read(VkPhysicalDevice p) {
        ray_query_extensions = has_ray_query_extensions(device_extensions(p));
        f2.pNext = &f11;
        f11.pNext = &f12;
        f12.pNext = &f13;
        // The chain stops at f13 on a device without the extensions. The acceleration structure
        // and ray query structs then stay zero, although they are linked to each other below.
        f13.pNext = ray_query_extensions ? &as : nullptr;
        as.pNext = &rq;
        rq.pNext = nullptr;
        vkGetPhysicalDeviceFeatures2(p, &f2);
    }
    // The extensions alone are not enough: each feature bit must be set too, and buffer device
    // addresses are needed because acceleration structure builds take their inputs by address.
    bool ray_query() const {
        return ray_query_extensions && as.accelerationStructure && rq.rayQuery && f12.bufferDeviceAddress;
    }
};

// True only when all requested bits are present for optimal tiling; linear tiling is ignored. With
// color attachment and blend both requested, a format offering just the attachment bit fails,
// since the masked result differs from bits.
bool format_feature(VkPhysicalDevice p, VkFormat f, VkFormatFeatureFlags bits) {
    VkFormatProperties props{};
    vkGetPhysicalDeviceFormatProperties(p, f, &props);
    return (props.optimalTilingFeatures & bits) == bits;
}

// Turns a physical device into an adapter, or returns null when it misses something the back end
// can't work without; enumerate_adapters skips the nulls. Features are filled before limits
// because several limits depend on them.
std::shared_ptr<AdapterObj> make_adapter(const std::shared_ptr<InstanceObj>& inst, VkPhysicalDevice p) {
    VkPhysicalDeviceProperties2 props2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    VkPhysicalDeviceMaintenance4Properties m4{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES};
    VkPhysicalDeviceVulkan12Properties p12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES};
    VkPhysicalDeviceMaintenance3Properties m3{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES};
    VkPhysicalDeviceAccelerationStructurePropertiesKHR asp{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_PROPERTIES_KHR};
    DeviceCaps caps;
    caps.read(p);
    // Properties are chained like the features in DeviceCaps::read. The chain must be complete
    // before the query, and none of these structs may be read before it.
    props2.pNext = &m4;
    m4.pNext = &p12;
    p12.pNext = &m3;
    // The acceleration structure properties are filled only in this case, so later reads of asp
    // are guarded by the RayQuery feature, which implies the extensions.
    m3.pNext = caps.ray_query_extensions ? &asp : nullptr;
    vkGetPhysicalDeviceProperties2(p, &props2);
    const VkPhysicalDeviceProperties& pr = props2.properties;
    if (pr.apiVersion < VK_API_VERSION_1_3) return nullptr;
    // request_device switches these three features on without looking again, so a device lacking
    // one has to be turned away here.
    if (!caps.f13.dynamicRendering || !caps.f13.synchronization2 || !caps.f12.timelineSemaphore) return nullptr;

    uint32_t nq = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(p, &nq, nullptr);
    std::vector<VkQueueFamilyProperties> qf(nq);
    vkGetPhysicalDeviceQueueFamilyProperties(p, &nq, qf.data());
    // One family has to serve both graphics and compute, because request_device creates a single
    // queue. The first match wins, and -1 marks that none was found.
    int32_t family = -1;
    for (uint32_t i = 0; i < nq; ++i) {
        if ((qf[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) && (qf[i].queueFlags & VK_QUEUE_COMPUTE_BIT)) {
            family = int32_t(i);
            break;
        }
    }
    if (family < 0) return nullptr;

    // The adapter keeps a reference to the instance, so the physical device handle stays usable as
    // long as the adapter exists.
    auto a = std::make_shared<AdapterObj>();
    a->inst = inst;
    a->phys = p;
    a->queue_family = uint32_t(family);
    a->timestamp_period = pr.limits.timestampPeriod;
    a->info.name = pr.deviceName;
    a->info.vendor = pr.vendorID;
    a->info.device = pr.deviceID;
    a->info.backend = Backend::Vulkan;
    a->info.driver = p12.driverName;
    a->info.driver_info = p12.driverInfo;
    // Device types that Vulkan may report beyond these four fall into Other, which request_adapter
    // ranks behind real and virtual GPUs but ahead of CPU devices.
    switch (pr.deviceType) {
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: a->info.device_type = DeviceType::IntegratedGpu; break;
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: a->info.device_type = DeviceType::DiscreteGpu; break;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: a->info.device_type = DeviceType::VirtualGpu; break;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: a->info.device_type = DeviceType::Cpu; break;
        default: a->info.device_type = DeviceType::Other; break;
    }

    const VkPhysicalDeviceFeatures& f = caps.f2.features;
    Features& ft = a->features;
    if (f.depthClamp) ft.insert(Feature::DepthClipControl);
    // This depends on a format rather than a feature flag, so it is asked of the format's
    // optimal-tiling support.
    if (format_feature(p, VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT))
        ft.insert(Feature::Depth32FloatStencil8);
    if (f.textureCompressionBC) ft.insert(Feature::TextureCompressionBc);
    // Either ASTC profile is enough to advertise the feature; request_device enables whichever of
    // the two the device has.
    if (caps.f13.textureCompressionASTC_HDR || f.textureCompressionASTC_LDR) ft.insert(Feature::TextureCompressionAstc);
    // The second test matters because a queue family with zero valid timestamp bits can't write
    // timestamps, whatever the device-wide limit says.
    if (pr.limits.timestampComputeAndGraphics && qf[size_t(family)].timestampValidBits > 0)
        ft.insert(Feature::TimestampQuery);
    if (f.drawIndirectFirstInstance) ft.insert(Feature::IndirectFirstInstance);
    // Half-float arithmetic alone doesn't allow 16-bit values in buffers, so both 16-bit storage
    // features are required as well.
    if (caps.f12.shaderFloat16 && caps.f11.storageBuffer16BitAccess && caps.f11.uniformAndStorageBuffer16BitAccess)
        ft.insert(Feature::ShaderF16);
    if (format_feature(p, VK_FORMAT_B10G11R11_UFLOAT_PACK32,
                       VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT))
        ft.insert(Feature::Rg11b10UfloatRenderable);
    if (format_feature(p, VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT))
        ft.insert(Feature::Bgra8UnormStorage);
    // The feature covers the one, two and four channel 32-bit float formats together, so a device
    // that filters only some of them doesn't get it.
    if (format_feature(p, VK_FORMAT_R32_SFLOAT, VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) &&
        format_feature(p, VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) &&
        format_feature(p, VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT))
        ft.insert(Feature::Float32Filterable);
    if (f.dualSrcBlend) ft.insert(Feature::DualSourceBlending);
    if (f.multiDrawIndirect) ft.insert(Feature::MultiDrawIndirect);
    // Taking the draw count from a buffer is offered only on top of plain multi-draw, so this
    // feature implies MultiDrawIndirect.
    if (f.multiDrawIndirect && caps.f12.drawIndirectCount) ft.insert(Feature::MultiDrawIndirectCount);
    if (f.shaderSampledImageArrayDynamicIndexing) ft.insert(Feature::TextureBindingArray);
    if (caps.f12.shaderSampledImageArrayNonUniformIndexing && caps.f12.shaderStorageBufferArrayNonUniformIndexing)
        ft.insert(Feature::SampledTextureAndStorageBufferArrayNonUniformIndexing);
    if (caps.f12.descriptorBindingPartiallyBound) ft.insert(Feature::PartiallyBoundBindingArray);
    // In SPIR-V, reading the primitive index in a fragment shader can be unlocked by the Geometry
    // capability, hence the link to geometry shader support.
    if (f.geometryShader) ft.insert(Feature::ShaderPrimitiveIndex);
    if (caps.ray_query()) ft.insert(Feature::RayQuery);

    const VkPhysicalDeviceLimits& l = pr.limits;
    Limits& lm = a->limits;
    lm.max_texture_dimension_1d = l.maxImageDimension1D;
    // The framebuffer limits take part so that a texture of the largest allowed size can also be
    // rendered to. With images up to 32768 and framebuffers up to 16384, the limit becomes 16384.
    lm.max_texture_dimension_2d = std::min({l.maxImageDimension2D, l.maxFramebufferWidth, l.maxFramebufferHeight});
    lm.max_texture_dimension_3d = l.maxImageDimension3D;
    lm.max_texture_array_layers = l.maxImageArrayLayers;
    lm.max_bind_groups = std::min(l.maxBoundDescriptorSets, 8u);  // command replay tracks 8 groups
    lm.max_bindings_per_bind_group = m3.maxPerSetDescriptors;
    lm.max_non_sampler_bindings = ~uint32_t(0);  // Vulkan has no such limit
    lm.max_dynamic_uniform_buffers_per_pipeline_layout = l.maxDescriptorSetUniformBuffersDynamic;
    lm.max_dynamic_storage_buffers_per_pipeline_layout = l.maxDescriptorSetStorageBuffersDynamic;
    lm.max_sampled_textures_per_shader_stage = l.maxPerStageDescriptorSampledImages;
    lm.max_samplers_per_shader_stage = l.maxPerStageDescriptorSamplers;
    lm.max_storage_buffers_per_shader_stage = l.maxPerStageDescriptorStorageBuffers;
    lm.max_storage_textures_per_shader_stage = l.maxPerStageDescriptorStorageImages;
    lm.max_uniform_buffers_per_shader_stage = l.maxPerStageDescriptorUniformBuffers;
    // Without the feature both limits are zero, so check_device_request refuses a request for even
    // one array element.
    if (ft.contains(Feature::TextureBindingArray)) {
        lm.max_binding_array_elements_per_shader_stage = l.maxPerStageDescriptorSampledImages;
        lm.max_binding_array_sampler_elements_per_shader_stage = l.maxPerStageDescriptorSamplers;
    } else {
        lm.max_binding_array_elements_per_shader_stage = 0;
        lm.max_binding_array_sampler_elements_per_shader_stage = 0;
    }
    // Arrays of acceleration structures are not offered, even when RayQuery is.
    lm.max_binding_array_acceleration_structure_elements_per_shader_stage = 0;
    lm.max_uniform_buffer_binding_size = l.maxUniformBufferRange;
    lm.max_storage_buffer_binding_size = l.maxStorageBufferRange;
    lm.max_vertex_buffers = l.maxVertexInputBindings;
    lm.max_buffer_size = m4.maxBufferSize;
    lm.max_vertex_attributes = l.maxVertexInputAttributes;
    lm.max_vertex_buffer_array_stride = l.maxVertexInputBindingStride;
    // Vulkan counts scalar components while this limit counts four-component variables. With 128
    // output and 112 input components the smaller side gives 112 / 4 = 28.
    lm.max_inter_stage_shader_variables = std::min(l.maxVertexOutputComponents, l.maxFragmentInputComponents) / 4;
    lm.min_uniform_buffer_offset_alignment = uint32_t(l.minUniformBufferOffsetAlignment);
    lm.min_storage_buffer_offset_alignment = uint32_t(l.minStorageBufferOffsetAlignment);
    lm.max_color_attachments = std::min(l.maxColorAttachments, 8u);
    // Allows 16 bytes for each attachment, the size of a four-channel 32-bit float texel. Eight
    // attachments give 128.
    lm.max_color_attachment_bytes_per_sample = lm.max_color_attachments * 16;
    lm.max_compute_workgroup_storage_size = l.maxComputeSharedMemorySize;
    lm.max_compute_invocations_per_workgroup = l.maxComputeWorkGroupInvocations;
    lm.max_compute_workgroup_size_x = l.maxComputeWorkGroupSize[0];
    lm.max_compute_workgroup_size_y = l.maxComputeWorkGroupSize[1];
    lm.max_compute_workgroup_size_z = l.maxComputeWorkGroupSize[2];
    // Vulkan has a separate count per axis but this limit is shared by all three, so the smallest
    // axis decides.
    lm.max_compute_workgroups_per_dimension =
        std::min({l.maxComputeWorkGroupCount[0], l.maxComputeWorkGroupCount[1], l.maxComputeWorkGroupCount[2]});
    // Not offered by this back end: immediates, task/mesh shaders, multiview.
    lm.max_immediate_size = 0;
    lm.max_task_workgroup_total_count = 0;
    lm.max_task_workgroups_per_dimension = 0;
    lm.max_mesh_output_layers = 0;
    lm.max_mesh_multiview_view_count = 0;
    lm.max_multiview_view_count = 0;
    const bool rq = ft.contains(Feature::RayQuery);
    // Clamps instead of truncating. A driver value of 4294967297 would become 1 with a bare cast;
    // here it becomes 4294967295.
    auto u32 = [](uint64_t v) { return uint32_t(std::min<uint64_t>(v, ~uint32_t(0))); };
    lm.max_blas_primitive_count = rq ? u32(asp.maxPrimitiveCount) : 0;
    lm.max_blas_geometry_count = rq ? u32(asp.maxGeometryCount) : 0;
    lm.max_tlas_instance_count = rq ? u32(asp.maxInstanceCount) : 0;
    lm.max_acceleration_structures_per_shader_stage = rq ? asp.maxPerStageDescriptorAccelerationStructures : 0;
    a->max_allocation_size = m3.maxMemoryAllocationSize;
    // At least 1 in either case, so the value can be used as an alignment without a zero check.
    a->as_scratch_alignment = rq ? std::max(1u, asp.minAccelerationStructureScratchOffsetAlignment) : 1;
    return a;
}

}  // namespace

// The default handler for errors that no scope catches; request_device installs it and a null
// handler brings it back.
void detail::print_uncaptured_error(const Error& e) {
    // The last branch takes every type not tested before it, so a new ErrorType would be printed
    // as device-lost until it gets its own case.
    const char* kind = e.type == ErrorType::Validation    ? "validation"
                       : e.type == ErrorType::OutOfMemory ? "out-of-memory"
                       : e.type == ErrorType::Internal    ? "internal"
                                                          : "device-lost";
    // Works on a copy because the error is const. Line breaks become spaces so that one error
    // stays one line in the log.
    std::string line = e.message;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    std::fprintf(stderr, "alder gpu: %s error: %s\n", kind, line.c_str());
}

// The total since the process started; nothing here resets it, so a caller interested in one span
// has to compare two readings.
uint64_t backend_validation_message_count() { return g_backend_messages.load(); }

// ---------------------------------------------------------------------------------------------
// Instance

namespace detail {
// The messenger is a child of the instance and has to go first. Its destroy function belongs to an
// extension, so it is looked up through the instance, which must therefore still be alive.
InstanceObj::~InstanceObj() {
    if (messenger) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy) destroy(instance, messenger, nullptr);
    }
    // The handle is null when Vulkan was not requested or instance creation failed, and then there
    // is nothing to destroy.
    if (instance) vkDestroyInstance(instance, nullptr);
}
}  // namespace detail

// Doesn't report failure to the caller: impl_ is set on every path, but its Vulkan handle stays
// null when there is no back end. enumerate_adapters and request_adapter test that handle.
Instance::Instance(const InstanceDescriptor& desc) {
    auto inst = std::make_shared<InstanceObj>();
    inst->flags = desc.flags;
    inst->backends = desc.backends;
    if (!any(desc.backends & Backends::Vulkan)) {
        impl_ = inst;  // no back end: no adapters
        return;
    }
    uint32_t n = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> exts(n);
    vkEnumerateInstanceExtensionProperties(nullptr, &n, exts.data());
    std::vector<const char*> enable;
    // Only extensions the loader lists are enabled, because vkCreateInstance fails if asked for
    // one that is absent. A system with just Wayland still gets an instance.
    for (const char* e : {"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_KHR_xcb_surface", "VK_KHR_wayland_surface"})
        if (has_extension(exts, e)) enable.push_back(e);
    inst->debug_utils = has_extension(exts, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    if (inst->debug_utils) enable.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "alder";
    app.pEngineName = "alder";
    app.apiVersion = VK_API_VERSION_1_3;
    VkDebugUtilsMessengerCreateInfoEXT mci{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    // Info and verbose messages are not subscribed to at all, so they don't reach the callback.
    mci.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    mci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
    mci.pfnUserCallback = on_vulkan_message;
    VkInstanceCreateInfo ci{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ci.pApplicationInfo = &app;
    ci.enabledExtensionCount = uint32_t(enable.size());
    ci.ppEnabledExtensionNames = enable.data();
    // Chaining the messenger settings here covers messages raised while the instance is being
    // created or destroyed, when no messenger object exists. mci has to stay alive until
    // vkCreateInstance returns.
    if (inst->debug_utils) ci.pNext = &mci;
    if (vkCreateInstance(&ci, nullptr, &inst->instance) != VK_SUCCESS) {
        // The output handle can't be relied on after a failure, so it is set to null for the
        // destructor and the later checks.
        inst->instance = VK_NULL_HANDLE;
        impl_ = inst;
        return;
    }
    // Extension entry points must be fetched at run time. Any lookup may give null, which is why
    // create is tested here and DeviceObj::set_name tests its pointer before use.
    if (inst->debug_utils) {
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(inst->instance, "vkCreateDebugUtilsMessengerEXT"));
        if (create) create(inst->instance, &mci, nullptr, &inst->messenger);
        inst->set_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
            vkGetInstanceProcAddr(inst->instance, "vkSetDebugUtilsObjectNameEXT"));
        inst->cmd_begin_label = reinterpret_cast<PFN_vkCmdBeginDebugUtilsLabelEXT>(
            vkGetInstanceProcAddr(inst->instance, "vkCmdBeginDebugUtilsLabelEXT"));
        inst->cmd_end_label = reinterpret_cast<PFN_vkCmdEndDebugUtilsLabelEXT>(
            vkGetInstanceProcAddr(inst->instance, "vkCmdEndDebugUtilsLabelEXT"));
        inst->cmd_insert_label = reinterpret_cast<PFN_vkCmdInsertDebugUtilsLabelEXT>(
            vkGetInstanceProcAddr(inst->instance, "vkCmdInsertDebugUtilsLabelEXT"));
    }
    impl_ = inst;
}

// Returns an empty list, not an error, when there is no instance or Vulkan is not among the
// requested back ends. Each call builds new adapter objects, so two calls give distinct objects
// for the same device.
std::vector<Adapter> Instance::enumerate_adapters(Backends backends) const {
    std::vector<Adapter> out;
    if (!impl_ || !impl_->instance || !any(backends & Backends::Vulkan)) return out;
    uint32_t n = 0;
    vkEnumeratePhysicalDevices(impl_->instance, &n, nullptr);
    std::vector<VkPhysicalDevice> devs(n);
    vkEnumeratePhysicalDevices(impl_->instance, &n, devs.data());
    for (VkPhysicalDevice p : devs)
        if (auto a = make_adapter(impl_, p)) out.emplace_back(std::move(a));
    return out;
}

// Does its work before returning, so the future already holds its value. On failure it holds an
// empty adapter, and the reason goes to error if the caller passed one.
Future<Adapter> Instance::request_adapter(const RequestAdapterOptions& options, std::string* error) const {
    if (!impl_ || !impl_->instance) {
        if (error) *error = "the Vulkan back end was not requested or is not available";
        return Future<Adapter>(Adapter{});
    }
    auto all = enumerate_adapters(Backends::Vulkan);
    // Lower is better, and 100 or more means not eligible.
    auto rank = [&](const Adapter& a) {
        DeviceType t = a.get()->info.device_type;
        // A forced fallback accepts only CPU devices. Every other type gets 100 and is dropped by
        // the r < 100 test below.
        if (options.force_fallback_adapter) return t == DeviceType::Cpu ? 0 : 100;
        // Indexed by the numeric value of DeviceType, so reordering that enum would silently
        // change the ranking. With an integrated and a discrete GPU present, this table gives
        // ranks 1 and 0 and picks the discrete one; the low-power table gives 0 and 1 and picks
        // the integrated one.
        int order_high[] = {3, 1, 0, 2, 4};  // Other, Integrated, Discrete, Virtual, Cpu
        int order_low[] = {3, 0, 1, 2, 4};
        return options.power_preference == PowerPreference::LowPower ? order_low[int(t)] : order_high[int(t)];
    };
    Adapter best;
    int best_rank = 1000;
    for (auto& a : all) {
        // Surface support is a hard requirement rather than a matter of rank, so a device that
        // can't present is skipped before scoring.
        if (options.compatible_surface && !a.is_surface_supported(*options.compatible_surface)) continue;
        int r = rank(a);
        // Strictly less, so among equally ranked devices the first one Vulkan enumerated is kept.
        if (r < best_rank && r < 100) {
            best = a;
            best_rank = r;
        }
    }
    // Tells apart a system where no device passed make_adapter from one where devices exist but
    // the options ruled them all out.
    if (!best && error)
        *error = all.empty() ? "no Vulkan 1.3 device with dynamic rendering, synchronization2 and timeline semaphores"
                             : "no device matches the request options";
    return Future<Adapter>(best);
}

// ---------------------------------------------------------------------------------------------
// Adapter

AdapterInfo Adapter::info() const { return impl_ ? impl_->info : AdapterInfo{}; }
// An empty handle yields default values rather than failing, here and in limits().
Features Adapter::features() const { return impl_ ? impl_->features : Features{}; }
Limits Adapter::limits() const { return impl_ ? impl_->limits : Limits{}; }

namespace {

// The request against the adapter: the first feature it lacks or limit it cannot give; "" when it fits.
std::string check_device_request(const AdapterObj& a, const DeviceDescriptor& desc) {
    // Covers every enum value below Count_, so a feature added before Count_ is checked without a
    // change here.
    for (size_t i = 0; i < size_t(Feature::Count_); ++i)
        if (desc.required_features.contains(Feature(i)) && !a.features.contains(Feature(i)))
            return "Unsupported feature requested: " + std::string(feature_name(Feature(i)));
    for (const LimitField& f : kLimitFields) {
        uint64_t want = limit_value(desc.required_limits, f);
        uint64_t have = limit_value(a.limits, f);
        // Equality is accepted: asking for exactly what the adapter has is fine.
        if (f.kind == LimitKind::Max && want > have)
            return "Limit '" + std::string(f.name) + "' value " + std::to_string(want) + " is better than allowed " +
                   std::to_string(have);
        // An offset alignment may be raised but not lowered, and must be a power of two. If the
        // adapter has 64, then 256 passes, 32 is better than allowed, and 96 fails because 96 & 95
        // is 64. Zero needs its own test because 0 & (0 - 1) is 0 and would pass the bit check.
        if (f.kind == LimitKind::Alignment && (want < have || want == 0 || (want & (want - 1)) != 0))
            return "Limit '" + std::string(f.name) + "' value " + std::to_string(want) +
                   (want < have ? " is better than allowed " + std::to_string(have) : " is not a power of two");
    }
    return {};
}

// The Vulkan 1.0 features the back end enables wherever the device has them.
VkPhysicalDeviceFeatures core_features(const VkPhysicalDeviceFeatures& have) {
    // Starts with everything off and copies flags from the device, so it can't ask for a missing
    // feature, which would make vkCreateDevice fail. A feature not copied here stays disabled even
    // if make_adapter advertises it, so the two lists have to be kept in step.
    VkPhysicalDeviceFeatures en{};
    en.robustBufferAccess = have.robustBufferAccess;
    en.independentBlend = have.independentBlend;
    en.samplerAnisotropy = have.samplerAnisotropy;
    en.imageCubeArray = have.imageCubeArray;
    en.fragmentStoresAndAtomics = have.fragmentStoresAndAtomics;
    en.vertexPipelineStoresAndAtomics = have.vertexPipelineStoresAndAtomics;
    en.shaderStorageImageWriteWithoutFormat = have.shaderStorageImageWriteWithoutFormat;
    en.shaderStorageImageReadWithoutFormat = have.shaderStorageImageReadWithoutFormat;
    en.shaderStorageImageExtendedFormats = have.shaderStorageImageExtendedFormats;
    en.sampleRateShading = have.sampleRateShading;
    en.fullDrawIndexUint32 = have.fullDrawIndexUint32;
    en.shaderClipDistance = have.shaderClipDistance;
    en.depthBiasClamp = have.depthBiasClamp;
    en.occlusionQueryPrecise = have.occlusionQueryPrecise;
    en.depthClamp = have.depthClamp;
    en.textureCompressionBC = have.textureCompressionBC;
    en.textureCompressionASTC_LDR = have.textureCompressionASTC_LDR;
    en.drawIndirectFirstInstance = have.drawIndirectFirstInstance;
    en.multiDrawIndirect = have.multiDrawIndirect;
    en.dualSrcBlend = have.dualSrcBlend;
    en.geometryShader = have.geometryShader;
    en.shaderSampledImageArrayDynamicIndexing = have.shaderSampledImageArrayDynamicIndexing;
    en.shaderStorageBufferArrayDynamicIndexing = have.shaderStorageBufferArrayDynamicIndexing;
    en.shaderInt16 = have.shaderInt16;
    return en;
}

}  // namespace

// Failures are returned in the result's error text with an empty device and queue, not through the
// error scopes, which need an existing device. As in request_adapter, the future is complete on
// return.
Future<RequestDeviceResult> Adapter::request_device(const DeviceDescriptor& desc) const {
    RequestDeviceResult r;
    if (!impl_) {
        r.error = "the adapter is invalid";
        return Future<RequestDeviceResult>(std::move(r));
    }
    const AdapterObj& a = *impl_;
    // Must come before any Vulkan object is made: the code below trusts that the adapter has every
    // requested feature, ray queries above all.
    if (std::string why = check_device_request(a, desc); !why.empty()) {
        r.error = std::move(why);
        return Future<RequestDeviceResult>(std::move(r));
    }

    DeviceCaps caps;
    caps.read(a.phys);
    // Enable what the back end relies on plus what was asked for; validation uses the request.
    const VkPhysicalDeviceFeatures& have = caps.f2.features;
    const VkPhysicalDeviceFeatures en = core_features(have);
    VkPhysicalDeviceVulkan11Features e11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    VkPhysicalDeviceVulkan12Features e12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan13Features e13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    e11.storageBuffer16BitAccess = caps.f11.storageBuffer16BitAccess;
    e11.uniformAndStorageBuffer16BitAccess = caps.f11.uniformAndStorageBuffer16BitAccess;
    e11.shaderDrawParameters = caps.f11.shaderDrawParameters;
    // Set without a lookup, like dynamic rendering and synchronization2 below, because
    // make_adapter rejects devices that lack them.
    e12.timelineSemaphore = VK_TRUE;
    e12.drawIndirectCount = caps.f12.drawIndirectCount;
    e12.shaderFloat16 = caps.f12.shaderFloat16;
    e12.hostQueryReset = caps.f12.hostQueryReset;
    e12.descriptorIndexing = caps.f12.descriptorIndexing;
    e12.shaderSampledImageArrayNonUniformIndexing = caps.f12.shaderSampledImageArrayNonUniformIndexing;
    e12.shaderStorageBufferArrayNonUniformIndexing = caps.f12.shaderStorageBufferArrayNonUniformIndexing;
    e12.descriptorBindingPartiallyBound = caps.f12.descriptorBindingPartiallyBound;
    e12.runtimeDescriptorArray = caps.f12.runtimeDescriptorArray;
    e12.scalarBlockLayout = caps.f12.scalarBlockLayout;
    e12.uniformBufferStandardLayout = caps.f12.uniformBufferStandardLayout;
    e12.vulkanMemoryModel = caps.f12.vulkanMemoryModel;
    e12.vulkanMemoryModelDeviceScope = caps.f12.vulkanMemoryModelDeviceScope;
    e13.dynamicRendering = VK_TRUE;
    e13.synchronization2 = VK_TRUE;
    e13.maintenance4 = caps.f13.maintenance4;
    e13.shaderDemoteToHelperInvocation = caps.f13.shaderDemoteToHelperInvocation;
    e13.textureCompressionASTC_HDR = caps.f13.textureCompressionASTC_HDR;
    VkPhysicalDeviceFeatures2 ef2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    ef2.features = en;
    ef2.pNext = &e11;
    e11.pNext = &e12;
    e12.pNext = &e13;
    // Ray queries only when asked for: structures need device addresses on every input buffer.
    const bool ray_query = desc.required_features.contains(Feature::RayQuery);
    VkPhysicalDeviceAccelerationStructureFeaturesKHR eas{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
    VkPhysicalDeviceRayQueryFeaturesKHR erq{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
    // No support test is needed: the request was checked against the adapter, whose RayQuery
    // feature already required all of these. Without the request the chain ends at e13.
    if (ray_query) {
        e12.bufferDeviceAddress = VK_TRUE;
        eas.accelerationStructure = VK_TRUE;
        erq.rayQuery = VK_TRUE;
        e13.pNext = &eas;
        eas.pNext = &erq;
    }

    const std::vector<VkExtensionProperties> exts = device_extensions(a.phys);
    std::vector<const char*> enable;
    // Pushed without has_extension for the same reason: an adapter offers RayQuery only when all
    // three extensions are listed.
    if (ray_query)
        for (const char* e : kRayQueryExtensions) enable.push_back(e);
    // Recorded on the device so other code knows whether the extension was enabled. It builds on
    // the swapchain extension, hence the nested test.
    bool mutable_format = false;
    if (has_extension(exts, VK_KHR_SWAPCHAIN_EXTENSION_NAME)) {
        enable.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
        if (has_extension(exts, VK_KHR_SWAPCHAIN_MUTABLE_FORMAT_EXTENSION_NAME)) {
            enable.push_back(VK_KHR_SWAPCHAIN_MUTABLE_FORMAT_EXTENSION_NAME);
            mutable_format = true;
        }
    }

    float prio = 1.0f;
    VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qci.queueFamilyIndex = a.queue_family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &prio;
    VkDeviceCreateInfo ci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    // Features travel in the pNext chain, so pEnabledFeatures must stay null; Vulkan forbids using
    // both. The chained structs, the queue info and the priority are locals that must live until
    // vkCreateDevice returns.
    ci.pNext = &ef2;
    ci.queueCreateInfoCount = 1;
    ci.pQueueCreateInfos = &qci;
    ci.enabledExtensionCount = uint32_t(enable.size());
    ci.ppEnabledExtensionNames = enable.data();

    auto d = std::make_shared<DeviceObj>();
    d->inst = a.inst;
    d->adapter = impl_;
    d->label = desc.label;
    d->phys = a.phys;
    d->queue_family = a.queue_family;
    // The device reports what was requested, not what the adapter could do. On an adapter with a
    // 2D texture limit of 16384, a request for 8192 gives a device whose limit is 8192.
    d->features = desc.required_features;
    d->limits = desc.required_limits;
    d->timestamp_period = a.timestamp_period;
    d->swapchain_mutable_format = mutable_format;
    VkResult res = vkCreateDevice(a.phys, &ci, nullptr, &d->device);
    if (res != VK_SUCCESS) {
        // A null handle makes the DeviceObj destructor return at once when d goes out of scope.
        d->device = VK_NULL_HANDLE;
        r.error = "Device creation failed in the Vulkan driver (VkResult " + std::to_string(int(res)) + ")";
        return Future<RequestDeviceResult>(std::move(r));
    }
    if (ray_query) d->as = load_acceleration_structure_functions(d->device, a.as_scratch_alignment);
    vkGetDeviceQueue(d->device, a.queue_family, 0, &d->queue);
    vkGetPhysicalDeviceMemoryProperties(a.phys, &d->memory_props);
    VkPhysicalDeviceProperties pr{};
    vkGetPhysicalDeviceProperties(a.phys, &pr);
    // Without the feature a sampler may not use anisotropy, so the maximum is 1.
    d->max_anisotropy = have.samplerAnisotropy ? pr.limits.maxSamplerAnisotropy : 1.0f;
    d->vk_limits = pr.limits;
    // Needs the device handle and the memory properties read just above, and has to run before any
    // buffer or image is bound.
    d->memory.init(d->device, d->memory_props, pr.limits, a.max_allocation_size);

    VkSemaphoreTypeCreateInfo sti{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    // The initial value is zero from the struct's initialization, so submission numbers have to
    // start above it for a wait to mean anything.
    sti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    sci.pNext = &sti;
    vkCreateSemaphore(d->device, &sci, nullptr, &d->timeline);
    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Lets command buffers be reset one by one, so a finished one can be reused while others from
    // the pool are still in flight.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = a.queue_family;
    vkCreateCommandPool(d->device, &pci, nullptr, &d->pool);
    d->uncaptured = print_uncaptured_error;
    // The device and queue share one DeviceHandle through handle(), so either of them keeps the
    // device reachable. handle() uses shared_from_this, which works because d is already owned by
    // a shared_ptr.
    r.device = Device(d);
    r.queue = Queue(d);
    return Future<RequestDeviceResult>(std::move(r));
}

// ---------------------------------------------------------------------------------------------
// Device basics and errors

namespace detail {

// Sends an error along one of three routes: held back if this thread owns the queue lock, stored
// in the innermost matching scope of this thread, or passed to the uncaptured handler.
void DeviceObj::report(ErrorType type, std::string message) {
    // A handler run now could call back into the device and try to take the queue mutex this
    // thread already holds. The error waits in held_errors, which the lock protects, until
    // QueueLock::unlock reports it again.
    if (queue_owner.load() == std::this_thread::get_id()) {
        held_errors.push_back(Error{type, std::move(message)});
        return;
    }
    // The handler is copied under error_mu and called after the mutex is released, so it may
    // itself push scopes or replace the handler without deadlocking.
    UncapturedErrorHandler handler;
    {
        std::lock_guard<std::mutex> lock(error_mu);
        auto it = scopes.find(std::this_thread::get_id());
        if (it != scopes.end()) {
            // Walks from the most recently pushed scope outwards. With a Validation scope outside
            // an OutOfMemory scope, a validation error skips the inner one and lands in the outer.
            for (auto s = it->second.rbegin(); s != it->second.rend(); ++s) {
                // Device-lost errors match none of the filters, so they go past all scopes to the
                // handler.
                bool match = (s->filter == ErrorFilter::Validation && type == ErrorType::Validation) ||
                             (s->filter == ErrorFilter::OutOfMemory && type == ErrorType::OutOfMemory) ||
                             (s->filter == ErrorFilter::Internal && type == ErrorType::Internal);
                if (!match) continue;
                // A scope keeps its first error. Later matching ones are swallowed: the return
                // below is taken either way, so they reach neither an outer scope nor the handler.
                if (!s->error) s->error = Error{type, std::move(message)};
                return;
            }
        }
        handler = uncaptured;
    }
    if (handler) handler(Error{type, std::move(message)});
}

// Releases the lock and then delivers the errors collected under it. Clearing held_ first makes a
// second call do nothing.
void QueueLock::unlock() {
    if (!held_) return;
    held_ = false;
    // The list is taken while the mutex is still held, since another thread may add to it as soon
    // as the lock is free.
    std::vector<Error> errors = std::move(d_.held_errors);
    d_.held_errors.clear();
    // The owner must be cleared before the mutex is released. Done afterwards, it could wipe the
    // id of a thread that had just taken the lock, and that thread's errors would no longer be
    // held back.
    d_.queue_owner.store(std::thread::id());
    d_.queue_mu.unlock();
    // This thread no longer counts as the owner, so report now goes on to the scopes and the
    // handler instead of holding the errors again.
    for (Error& e : errors) d_.report(e.type, std::move(e.message));
}

namespace {

// Allocates for a buffer or an image (the other handle null) and binds the range to it.
VkResult bind_memory(DeviceObj& d, VkBuffer buffer, VkImage image, MemoryRequest r, MemoryRange* out,
                     std::string* why) {
    // Chained to the requirements query so the driver can say whether the resource wants an
    // allocation of its own.
    VkMemoryDedicatedRequirements dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS};
    VkMemoryRequirements2 req{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2};
    req.pNext = &dedicated;
    if (image) {
        VkImageMemoryRequirementsInfo2 info{VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2};
        info.image = image;
        vkGetImageMemoryRequirements2(d.device, &info, &req);
    } else {
        VkBufferMemoryRequirementsInfo2 info{VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2};
        info.buffer = buffer;
        vkGetBufferMemoryRequirements2(d.device, &info, &req);
    }
    r.req = req.memoryRequirements;
    // A preference is treated like a requirement. Only one of the two handles is non-null, which
    // fits Vulkan's rule that a dedicated allocation names either a buffer or an image.
    if (dedicated.prefersDedicatedAllocation || dedicated.requiresDedicatedAllocation) {
        r.dedicated_buffer = buffer;
        r.dedicated_image = image;
    }
    VkResult res = d.memory.allocate(r, out, why);
    if (res != VK_SUCCESS) return res;
    res = image ? vkBindImageMemory(d.device, image, out->memory, out->offset)
                : vkBindBufferMemory(d.device, buffer, out->memory, out->offset);
    if (res != VK_SUCCESS) {
        // The range is returned and out is reset, so the caller doesn't end up holding or freeing
        // memory that was never bound.
        d.memory.free(*out);
        *out = MemoryRange{};
        if (why) *why = "the driver could not bind the memory";
    }
    return res;
}

}  // namespace

// The flag and kind describe the wanted memory; size, alignment and allowed memory types are
// filled in by bind_memory from the driver's answer.
VkResult DeviceObj::bind_buffer_memory(VkBuffer buffer, bool host, MemoryKind kind, MemoryRange* out,
                                       std::string* why) {
    return bind_memory(*this, buffer, VK_NULL_HANDLE, MemoryRequest{.host = host, .kind = kind}, out, why);
}

VkResult DeviceObj::bind_image_memory(VkImage image, MemoryRange* out, std::string* why) {
    return bind_memory(*this, VK_NULL_HANDLE, image, MemoryRequest{.kind = MemoryKind::Image}, out, why);
}

// Does nothing unless the debug extension was found, the instance has the Debug flag and the name
// is non-empty, so callers can pass labels without checking.
void DeviceObj::set_name(VkObjectType type, uint64_t handle, const std::string& name) {
    if (!inst || !inst->set_name || name.empty() || !any(inst->flags & InstanceFlags::Debug)) return;
    VkDebugUtilsObjectNameInfoEXT ni{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
    ni.objectType = type;
    ni.objectHandle = handle;
    ni.pObjectName = name.c_str();
    inst->set_name(device, &ni);
}

// Looks the functions up through the device, since they come from extensions enabled on it.
// request_device calls it only when ray queries were requested.
AsFunctions load_acceleration_structure_functions(VkDevice device, uint32_t scratch_alignment) {
    AsFunctions f;
    auto get = [&](const char* name) { return vkGetDeviceProcAddr(device, name); };
    f.create = reinterpret_cast<PFN_vkCreateAccelerationStructureKHR>(get("vkCreateAccelerationStructureKHR"));
    f.destroy = reinterpret_cast<PFN_vkDestroyAccelerationStructureKHR>(get("vkDestroyAccelerationStructureKHR"));
    f.build_sizes =
        reinterpret_cast<PFN_vkGetAccelerationStructureBuildSizesKHR>(get("vkGetAccelerationStructureBuildSizesKHR"));
    f.cmd_build = reinterpret_cast<PFN_vkCmdBuildAccelerationStructuresKHR>(get("vkCmdBuildAccelerationStructuresKHR"));
    f.address = reinterpret_cast<PFN_vkGetAccelerationStructureDeviceAddressKHR>(
        get("vkGetAccelerationStructureDeviceAddressKHR"));
    f.scratch_alignment = scratch_alignment;
    // If one of the others is missing, create is cleared too, so testing create alone tells
    // whether the whole set is usable.
    if (!f.destroy || !f.build_sizes || !f.cmd_build || !f.address) f.create = nullptr;
    return f;
}

namespace {
// Shared by all Device and Queue handles of one device. When the last of them goes, the destructor
// discards recorded work that was not submitted, even if other references keep the DeviceObj
// alive. The body runs before dev is released, so the device still exists during the cleanup.
struct DeviceHandle {
    std::shared_ptr<DeviceObj> dev;
    ~DeviceHandle() {
        if (dev) dev->drop_unsubmitted();
    }
};
}  // namespace

// Returns the current shared handle or makes a new one. Only a weak reference is stored: a strong
// one would form a cycle with the handle's dev pointer, and neither object would ever be freed.
std::shared_ptr<void> DeviceObj::handle() {
    std::lock_guard<std::mutex> lock(handle_mu);
    std::shared_ptr<void> h = handles.lock();
    if (!h) {
        auto fresh = std::make_shared<DeviceHandle>();
        fresh->dev = shared_from_this();
        handles = h = fresh;
    }
    return h;
}

// True when no handle from handle() is alive, which is also the case before the first one is made.
bool DeviceObj::unreachable() {
    std::lock_guard<std::mutex> lock(handle_mu);
    return handles.expired();
}

void DeviceObj::drop_unsubmitted() {
    CommandList dropped;  // released after the lock: the refs' destructors may use the device
    QueueLock lock(*this);
    dropped = std::move(pending);
    pending = CommandList{};
    // The commands that would have read these staging chunks are gone and were not submitted, so
    // the chunks can be reused at once, from offset zero.
    for (auto& c : staging_pending) {
        c.used = 0;
        staging_free.push_back(c);
    }
    staging_pending.clear();
}

// Teardown order matters: wait for the GPU, release the work that holds references, destroy the
// device's own objects, free the memory, then destroy the device.
DeviceObj::~DeviceObj() {
    if (!device) return;
    vkDeviceWaitIdle(device);
    // After the idle wait all submissions are finished, so the counter is moved up by hand. The
    // loop below depends on retire seeing them as complete, or in_flight would not empty.
    completed = submitted;
    while (!in_flight.empty()) retire();
    // Recorded commands hold references whose destructors may use the device, so they are dropped
    // while it is still valid.
    pending = CommandList{};
    pending_maps.clear();
    for (auto* v : {&staging_free, &staging_pending})
        for (auto& c : *v) {
            // The buffer goes before the memory it is bound to.
            vkDestroyBuffer(device, c.buffer, nullptr);
            memory.free(c.memory);
        }
    for (VkSemaphore s : free_semaphores) vkDestroySemaphore(device, s, nullptr);
    if (pool) vkDestroyCommandPool(device, pool, nullptr);
    for (VkDescriptorPool p : descriptor_pools) vkDestroyDescriptorPool(device, p, nullptr);
    if (timeline) vkDestroySemaphore(device, timeline, nullptr);
    // Must follow every individual free above and precede vkDestroyDevice, which requires that the
    // device's child objects are gone.
    memory.release_all();
    vkDestroyDevice(device, nullptr);
}

}  // namespace detail

// handle_ is built from impl_, so impl_ has to be declared first in the class; members are
// initialized in declaration order. A null pointer gives an invalid Device with no handle.
Device::Device(std::shared_ptr<detail::DeviceObj> d)
    : impl_(std::move(d)), handle_(impl_ ? impl_->handle() : nullptr) {}

const std::string& Device::label() const {
    // The function returns a reference, so the empty label needs storage that outlives the call.
    static const std::string empty;
    return impl_ ? impl_->label : empty;
}
Features Device::features() const { return impl_ ? impl_->features : Features{}; }
Limits Device::limits() const { return impl_ ? impl_->limits : Limits{}; }
AdapterInfo Device::adapter_info() const { return impl_ ? impl_->adapter->info : AdapterInfo{}; }
Queue Device::queue() const { return Queue(impl_); }
Queue::Queue(std::shared_ptr<detail::DeviceObj> d) : dev_(std::move(d)), handle_(dev_ ? dev_->handle() : nullptr) {}

// Scopes are kept per thread: one pushed here catches only errors reported on this thread and has
// to be popped on it too.
void Device::push_error_scope(ErrorFilter filter) const {
    if (!impl_) return;
    std::lock_guard<std::mutex> lock(impl_->error_mu);
    impl_->scopes[std::this_thread::get_id()].push_back(ErrorScope{filter, std::nullopt});
}

// An empty optional means the scope caught nothing. An invalid device or a pop without a push is
// returned as a validation error of its own, so callers can't mistake it for success.
std::optional<Error> Device::pop_error_scope() const {
    if (!impl_) return Error{ErrorType::Validation, "the device is invalid"};
    std::lock_guard<std::mutex> lock(impl_->error_mu);
    auto it = impl_->scopes.find(std::this_thread::get_id());
    if (it == impl_->scopes.end() || it->second.empty())
        return Error{ErrorType::Validation, "pop_error_scope on an empty error scope stack"};
    // Taken out before pop_back destroys the scope that holds it.
    std::optional<Error> e = std::move(it->second.back().error);
    it->second.pop_back();
    return e;
}

// A null handler restores printing to stderr rather than silencing errors.
void Device::set_uncaptured_error_handler(UncapturedErrorHandler handler) const {
    if (!impl_) return;
    std::lock_guard<std::mutex> lock(impl_->error_mu);
    impl_->uncaptured = handler ? std::move(handler) : UncapturedErrorHandler(print_uncaptured_error);
}

// Collects finished work, optionally waits for a submission first, then runs the callbacks.
// Returns true when nothing is left in flight, also for an invalid device.
bool Device::poll(PollType type, SubmissionIndex index) const {
    if (!impl_) return true;
    DeviceObj& d = *impl_;
    {
        std::lock_guard<std::mutex> lock(d.queue_mu);
        // Index 0 means everything submitted so far. Higher indices are clamped: with 7
        // submissions, waiting for 9 waits for 7, since 9 might never be signalled and the timeout
        // is unlimited.
        if (type == PollType::Wait) d.wait_for(index == 0 ? d.submitted : std::min(index, d.submitted), UINT64_MAX);
        d.retire();
    }
    // Runs without the queue mutex, so a callback may submit work or poll again.
    d.run_callbacks();
    // Locked afresh because callbacks or other threads may have submitted more in the meantime;
    // the answer reflects the state after them.
    std::lock_guard<std::mutex> lock(d.queue_mu);
    return d.in_flight.empty();
}

void Device::wait_idle() const {
    if (!impl_) return;
    // Polling first lets finished work be retired and its callbacks run, which the plain Vulkan
    // wait below wouldn't do.
    poll(PollType::Wait);
    DeviceObj& d = *impl_;
    std::lock_guard<std::mutex> lock(d.queue_mu);
    // Called under queue_mu because Vulkan requires that no other thread uses the device's queues
    // during this wait.
    if (d.device) vkDeviceWaitIdle(d.device);
}

// ---------------------------------------------------------------------------------------------
// Handle basics

#define HANDLE_BASICS(Name)                                       \
    bool Name::is_valid() const { return impl_ && impl_->valid; } \
    const std::string& Name::label() const {                      \
        static const std::string empty;                           \
        return impl_ ? impl_->label : empty;                      \
    }
// Every class listed needs an implementation object with valid and label members. A handle with an
// object can still be invalid, so is_valid tests both, while label works for an invalid object
// too.
HANDLE_BASICS(Buffer)
HANDLE_BASICS(Texture)
HANDLE_BASICS(TextureView)
HANDLE_BASICS(Sampler)
HANDLE_BASICS(QuerySet)
HANDLE_BASICS(Blas)
HANDLE_BASICS(Tlas)
HANDLE_BASICS(BindGroupLayout)
HANDLE_BASICS(BindGroup)
HANDLE_BASICS(PipelineLayout)
HANDLE_BASICS(ShaderModule)
HANDLE_BASICS(RenderPipeline)
HANDLE_BASICS(ComputePipeline)
HANDLE_BASICS(CommandEncoder)
HANDLE_BASICS(CommandBuffer)
HANDLE_BASICS(Adapter)
#undef HANDLE_BASICS

}  // namespace gpu
