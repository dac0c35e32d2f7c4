/*
 * Runs a compute shader given as SPIR-V on a Vulkan device and copies the resulting buffer
 * contents back to the caller. Compute::get builds one shared instance on first use, picking a
 * device and enabling ray queries when it supports them. Each Compute::run then creates its own
 * buffers, pipeline and descriptors, records a single command buffer, submits it, waits on a fence
 * and destroys what it made; only the device, queue and command pool persist between runs. Errors
 * come back as text, empty on success. Built without ALDER_WGSL_HAVE_VULKAN, get returns null and
 * run returns a fixed error.
 */
#include "vk_harness.hpp"

#ifdef ALDER_WGSL_HAVE_VULKAN
#include <vulkan/vulkan.h>

#include <cstring>

namespace wgsl_test {

// Handles that live as long as the Compute object. Each starts null so that the destructor can
// tell how far setup got.
struct Compute::Impl {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice phys = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t family = 0;
    VkCommandPool pool = VK_NULL_HANDLE;

    // Returns the lowest memory type index that is set in bits and is both host visible and
    // coherent, or UINT32_MAX if there is none. Coherence is what lets run read and write mapped
    // memory without flush or invalidate calls. With bits 0b1010, for instance, only types 1 and 3
    // are considered.
    uint32_t memory_type(uint32_t bits) {
        VkPhysicalDeviceMemoryProperties mp;
        vkGetPhysicalDeviceMemoryProperties(phys, &mp);
        VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        for (uint32_t i = 0; i < mp.memoryTypeCount; ++i)
            if ((bits & (1u << i)) && (mp.memoryTypes[i].propertyFlags & want) == want) return i;
        return UINT32_MAX;
    }
};

Compute::Compute() : impl(std::make_unique<Impl>()) {}

// Children go before parents: the pool belongs to the device and the device to the instance. The
// null checks matter because get drops a partly built object whenever setup fails midway.
Compute::~Compute() {
    if (impl->pool) vkDestroyCommandPool(impl->device, impl->pool, nullptr);
    if (impl->device) vkDestroyDevice(impl->device, nullptr);
    if (impl->instance) vkDestroyInstance(impl->instance, nullptr);
}

// The lambda runs once, on the first call, and its result is kept for the rest of the process. A
// failed setup is kept as well, so later calls return null without trying again. The static keeps
// ownership, so callers must not delete the pointer.
Compute* Compute::get() {
    static std::unique_ptr<Compute> c = []() -> std::unique_ptr<Compute> {
        auto c = std::make_unique<Compute>();
        Impl& m = *c->impl;
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        app.apiVersion = VK_API_VERSION_1_3;
        VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        ici.pApplicationInfo = &app;
        if (vkCreateInstance(&ici, nullptr, &m.instance) != VK_SUCCESS) return nullptr;
        uint32_t n = 0;
        vkEnumeratePhysicalDevices(m.instance, &n, nullptr);
        std::vector<VkPhysicalDevice> devs(n);
        vkEnumeratePhysicalDevices(m.instance, &n, devs.data());
        for (VkPhysicalDevice d : devs) {
            VkPhysicalDeviceProperties p;
            vkGetPhysicalDeviceProperties(d, &p);
            // The Vulkan 1.3 feature structs chained further down need a device that reports at
            // least this version.
            if (p.apiVersion < VK_API_VERSION_1_3) continue;
            // Takes the first suitable device, but lets a CPU implementation replace it. With a
            // discrete GPU, a CPU device and an integrated GPU listed in that order, the first
            // sets phys, the second replaces it and the third is ignored.
            if (!m.phys || p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
                m.phys = d;
                c->device_name = p.deviceName;
            }
        }
        if (!m.phys) return nullptr;
        uint32_t qn = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(m.phys, &qn, nullptr);
        std::vector<VkQueueFamilyProperties> qs(qn);
        vkGetPhysicalDeviceQueueFamilyProperties(m.phys, &qn, qs.data());
        // UINT32_MAX marks "not found", since 0 is a valid family index. The first family with
        // compute support wins, even if it also does graphics.
        m.family = UINT32_MAX;
        for (uint32_t i = 0; i < qn; ++i)
            if (qs[i].queueFlags & VK_QUEUE_COMPUTE_BIT) {
                m.family = i;
                break;
            }
        if (m.family == UINT32_MAX) return nullptr;
        float prio = 1.0f;
        VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        qci.queueFamilyIndex = m.family;
        qci.queueCount = 1;
        qci.pQueuePriorities = &prio;
        // The f structs receive what the device supports, and the e structs further down hold what
        // is requested. The query chain runs f2, f12, f13, then fas and frq.
        VkPhysicalDeviceRayQueryFeaturesKHR frq{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
        VkPhysicalDeviceAccelerationStructureFeaturesKHR fas{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
        fas.pNext = &frq;
        VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
        VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
        f12.pNext = &f13;
        uint32_t en = 0;
        vkEnumerateDeviceExtensionProperties(m.phys, nullptr, &en, nullptr);
        std::vector<VkExtensionProperties> exts(en);
        vkEnumerateDeviceExtensionProperties(m.phys, nullptr, &en, exts.data());
        auto has_ext = [&](const char* name) {
            for (const auto& x : exts)
                if (std::strcmp(x.extensionName, name) == 0) return true;
            return false;
        };
        // Ray query needs the acceleration structure extension, which in turn needs deferred host
        // operations, so all three must be present.
        bool rq_exts = has_ext(VK_KHR_RAY_QUERY_EXTENSION_NAME) &&
                       has_ext(VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME) &&
                       has_ext(VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME);
        // The ray structs join the query only when their extensions exist. Otherwise they stay
        // zeroed, and their feature bits read as false.
        if (rq_exts) f13.pNext = &fas;
        VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
        f2.pNext = &f12;
        vkGetPhysicalDeviceFeatures2(m.phys, &f2);
        // Extensions alone are not enough: the feature bits must be on too, and buffer device
        // addresses are needed because the builds take their inputs by address. Later code in run
        // tests this one flag.
        c->ray_queries = rq_exts && frq.rayQuery && fas.accelerationStructure && f12.bufferDeviceAddress;
        VkPhysicalDeviceRayQueryFeaturesKHR erq{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};
        VkPhysicalDeviceAccelerationStructureFeaturesKHR eas{
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
        eas.pNext = &erq;
        erq.rayQuery = VK_TRUE;
        eas.accelerationStructure = VK_TRUE;
        VkPhysicalDeviceVulkan13Features e13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
        if (c->ray_queries) e13.pNext = &eas;
        // Features are copied from the query rather than set to true, because vkCreateDevice fails
        // if asked for one the device lacks.
        e13.shaderDemoteToHelperInvocation = f13.shaderDemoteToHelperInvocation;
        e13.maintenance4 = f13.maintenance4;  // the shader compiler declares workgroup sizes by id
        VkPhysicalDeviceVulkan12Features e12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
        e12.pNext = &e13;
        e12.vulkanMemoryModel = f12.vulkanMemoryModel;
        e12.vulkanMemoryModelDeviceScope = f12.vulkanMemoryModelDeviceScope;
        // Buffer device addresses are requested only along with ray queries. The make helper in
        // run follows the same flag when it sets usage and allocation bits.
        e12.bufferDeviceAddress = c->ray_queries;
        VkPhysicalDeviceFeatures2 e2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
        e2.pNext = &e12;
        e2.features.robustBufferAccess = f2.features.robustBufferAccess;
        VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        dci.pNext = &e2;
        dci.queueCreateInfoCount = 1;
        dci.pQueueCreateInfos = &qci;
        const char* rq_names[] = {VK_KHR_RAY_QUERY_EXTENSION_NAME, VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME,
                                  VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME};
        if (c->ray_queries) {
            dci.enabledExtensionCount = 3;
            dci.ppEnabledExtensionNames = rq_names;
        }
        if (vkCreateDevice(m.phys, &dci, nullptr, &m.device) != VK_SUCCESS) return nullptr;
        vkGetDeviceQueue(m.device, m.family, 0, &m.queue);
        VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pci.queueFamilyIndex = m.family;
        // Lets command buffers from this pool be reset one by one instead of only all together.
        pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        if (vkCreateCommandPool(m.device, &pci, nullptr, &m.pool) != VK_SUCCESS) return nullptr;
        return c;
    }();
    return c.get();
}

// Binds buffers[i] at binding i of set 0, dispatches groups_x by 1 by 1 workgroups of the entry
// point "main", and overwrites each buffer's data with the result. If triangles is not null, an
// acceleration structure built from it sits at the next binding. On failure the caller's data is
// left as it was. The queue and command pool are shared and no lock is taken, so calls must not
// overlap.
std::string Compute::run(const std::vector<uint32_t>& spirv, std::vector<BufferSpec>& buffers, uint32_t groups_x,
                         const std::vector<float>* triangles) {
    Impl& m = *impl;
    VkDevice dev = m.device;
    std::string err;
    struct Buf {
        VkBuffer buf = VK_NULL_HANDLE;
        VkDeviceMemory mem = VK_NULL_HANDLE;
        void* map = nullptr;
    };
    // Handles are declared ahead of the do block and start null, so the cleanup at the end can run
    // from whichever step failed.
    std::vector<Buf> bufs(buffers.size());
    Buf verts, blas_mem, tlas_mem, inst, scratch_b, scratch_t;  // acceleration structures and their inputs
    VkAccelerationStructureKHR blas = VK_NULL_HANDLE, tlas = VK_NULL_HANDLE;
    // Extension entry points are looked up at run time. They are only called once an acceleration
    // structure is wanted, which requires ray_queries and so the enabled extensions.
    auto fn = [&](const char* name) { return vkGetDeviceProcAddr(dev, name); };
    auto create_as = reinterpret_cast<PFN_vkCreateAccelerationStructureKHR>(fn("vkCreateAccelerationStructureKHR"));
    auto destroy_as = reinterpret_cast<PFN_vkDestroyAccelerationStructureKHR>(fn("vkDestroyAccelerationStructureKHR"));
    auto build_sizes =
        reinterpret_cast<PFN_vkGetAccelerationStructureBuildSizesKHR>(fn("vkGetAccelerationStructureBuildSizesKHR"));
    auto cmd_build =
        reinterpret_cast<PFN_vkCmdBuildAccelerationStructuresKHR>(fn("vkCmdBuildAccelerationStructuresKHR"));
    auto as_address = reinterpret_cast<PFN_vkGetAccelerationStructureDeviceAddressKHR>(
        fn("vkGetAccelerationStructureDeviceAddressKHR"));
    VkShaderModule sm = VK_NULL_HANDLE;
    VkDescriptorSetLayout dsl = VK_NULL_HANDLE;
    VkPipelineLayout pl = VK_NULL_HANDLE;
    VkPipeline pipe = VK_NULL_HANDLE;
    VkDescriptorPool dp = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    // Records only the first failure, so a later one cannot hide the cause. Anything but
    // VK_SUCCESS counts, including positive codes: a fence timeout gives "wait failed (2)".
    auto check = [&](VkResult r, const char* what) {
        if (r != VK_SUCCESS && err.empty()) err = std::string(what) + " failed (" + std::to_string(r) + ")";
        return r == VK_SUCCESS;
    };
    // A host-visible buffer holding `data`, with a device address when ray queries are on.
    auto make = [&](Buf& b, size_t size, VkBufferUsageFlags usage, const void* data, size_t n) {
        VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        // Vulkan forbids zero-sized buffers, so an empty spec still gets 16 bytes.
        bci.size = std::max<size_t>(16, size);
        bci.usage = usage | (ray_queries ? VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT : 0);
        if (!check(vkCreateBuffer(dev, &bci, nullptr, &b.buf), "buffer")) return false;
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(dev, b.buf, &req);
        VkMemoryAllocateFlagsInfo fi{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
        // Memory behind a buffer whose address is taken must be allocated with this flag, so it
        // goes with the usage bit above.
        fi.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
        VkMemoryAllocateInfo mai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        if (ray_queries) mai.pNext = &fi;
        mai.allocationSize = req.size;
        mai.memoryTypeIndex = m.memory_type(req.memoryTypeBits);
        if (!check(vkAllocateMemory(dev, &mai, nullptr, &b.mem), "memory")) return false;
        vkBindBufferMemory(dev, b.buf, b.mem, 0);
        // The mapping stays open until the memory is freed, which lets run read results straight
        // from b.map.
        vkMapMemory(dev, b.mem, 0, VK_WHOLE_SIZE, 0, &b.map);
        // Clears the whole buffer first, so padding beyond n reads as zero. A 4-byte input fills
        // bytes 0 to 3 and leaves 4 to 15 zero. When n is 0, data may be null.
        std::memset(b.map, 0, bci.size);
        if (n) std::memcpy(b.map, data, n);
        return true;
    };
    // Valid only for buffers made while ray_queries is on, since that is what adds the device
    // address usage.
    auto address = [&](const Buf& b) {
        VkBufferDeviceAddressInfo ai{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
        ai.buffer = b.buf;
        return vkGetBufferDeviceAddress(dev, &ai);
    };
    // A block that runs once, so that break jumps to the shared cleanup below. A break inside a
    // nested loop leaves only that loop, so an error raised there has to be tested again
    // afterwards.
    do {
        bool ok = true;
        for (size_t i = 0; i < buffers.size() && ok; ++i)
            ok = make(bufs[i], buffers[i].data.size(),
                      buffers[i].uniform ? VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                      buffers[i].data.data(), buffers[i].data.size());
        if (!err.empty()) break;
        // Without this test, the null extension function pointers would be called further down.
        if (triangles && !ray_queries) {
            err = "no ray queries on this device";
            break;
        }
        VkShaderModuleCreateInfo smi{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        // codeSize is in bytes, while spirv holds 32-bit words.
        smi.codeSize = spirv.size() * 4;
        smi.pCode = spirv.data();
        if (!check(vkCreateShaderModule(dev, &smi, nullptr, &sm), "shader module")) break;
        // One binding per buffer, plus a last one for the acceleration structure. With three
        // buffers, those are 0, 1 and 2, and the structure is at 3. The shader has to declare the
        // same numbers.
        std::vector<VkDescriptorSetLayoutBinding> lb(buffers.size() + (triangles ? 1 : 0));
        for (size_t i = 0; i < buffers.size(); ++i) {
            lb[i].binding = static_cast<uint32_t>(i);
            lb[i].descriptorType =
                buffers[i].uniform ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            lb[i].descriptorCount = 1;
            lb[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        }
        if (triangles) {
            lb.back().binding = static_cast<uint32_t>(buffers.size());
            lb.back().descriptorType = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
            lb.back().descriptorCount = 1;
            lb.back().stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
        }
        VkDescriptorSetLayoutCreateInfo dli{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        dli.bindingCount = static_cast<uint32_t>(lb.size());
        dli.pBindings = lb.data();
        if (!check(vkCreateDescriptorSetLayout(dev, &dli, nullptr, &dsl), "set layout")) break;
        VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        pli.setLayoutCount = 1;
        pli.pSetLayouts = &dsl;
        if (!check(vkCreatePipelineLayout(dev, &pli, nullptr, &pl), "pipeline layout")) break;
        VkComputePipelineCreateInfo cpi{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        cpi.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        cpi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        cpi.stage.module = sm;
        cpi.stage.pName = "main";
        cpi.layout = pl;
        if (!check(vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &cpi, nullptr, &pipe), "pipeline")) break;
        // Room for 16 storage and 16 uniform buffers in a single set. The third entry is counted
        // only with triangles, because its descriptor type belongs to the ray extensions.
        VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 16},
                                         {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 16},
                                         {VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1}};
        VkDescriptorPoolCreateInfo dpi{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        dpi.maxSets = 1;
        dpi.poolSizeCount = triangles ? 3 : 2;
        dpi.pPoolSizes = sizes;
        if (!check(vkCreateDescriptorPool(dev, &dpi, nullptr, &dp), "descriptor pool")) break;
        VkDescriptorSet set;
        VkDescriptorSetAllocateInfo dai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
        dai.descriptorPool = dp;
        dai.descriptorSetCount = 1;
        dai.pSetLayouts = &dsl;
        if (!check(vkAllocateDescriptorSets(dev, &dai, &set), "descriptor set")) break;
        // Sized up front because each write keeps a pointer into infos, which must not move before
        // vkUpdateDescriptorSets reads it.
        std::vector<VkDescriptorBufferInfo> infos(buffers.size());
        std::vector<VkWriteDescriptorSet> writes(buffers.size());
        for (size_t i = 0; i < buffers.size(); ++i) {
            infos[i] = {bufs[i].buf, 0, VK_WHOLE_SIZE};
            writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            writes[i].dstSet = set;
            writes[i].dstBinding = static_cast<uint32_t>(i);
            writes[i].descriptorCount = 1;
            writes[i].descriptorType = lb[i].descriptorType;
            writes[i].pBufferInfo = &infos[i];
        }
        VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        cai.commandPool = m.pool;
        cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cai.commandBufferCount = 1;
        if (!check(vkAllocateCommandBuffers(dev, &cai, &cb), "command buffer")) break;
        VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        // Recording starts before the acceleration structures are set up, so that their builds and
        // the dispatch share one submission.
        vkBeginCommandBuffer(cb, &bi);
        // Declared outside the if because a descriptor write points to it through pNext and is
        // read after that block ends.
        VkWriteDescriptorSetAccelerationStructureKHR was{
            VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR};
        if (triangles) {
            // Bottom level: the triangles, opaque, not indexed; top level: one instance of it.
            uint32_t prims = static_cast<uint32_t>(triangles->size() / 9);
            if (!make(verts, triangles->size() * 4,
                      VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR, triangles->data(),
                      triangles->size() * 4))
                break;
            VkAccelerationStructureGeometryKHR geo[2] = {{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR},
                                                         {VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR}};
            geo[0].geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
            geo[0].flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
            auto& tri = geo[0].geometry.triangles;
            tri.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
            tri.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
            tri.vertexData.deviceAddress = address(verts);
            tri.vertexStride = 12;
            tri.maxVertex = prims * 3 - 1;
            tri.indexType = VK_INDEX_TYPE_NONE_KHR;
            VkAccelerationStructureInstanceKHR instance{};
            // Identity rotation with zero translation, so the triangles keep their given
            // coordinates in world space.
            instance.transform.matrix[0][0] = instance.transform.matrix[1][1] = instance.transform.matrix[2][2] = 1.0f;
            // Shaders can read this value back as the instance custom index of a hit.
            instance.instanceCustomIndex = 7;
            // All eight mask bits are set, so any ray with a nonzero cull mask can hit the
            // instance.
            instance.mask = 0xFF;
            geo[1].geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
            geo[1].geometry.instances.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
            VkAccelerationStructureKHR* as[2] = {&blas, &tlas};
            Buf* mem[2] = {&blas_mem, &tlas_mem};
            Buf* scratch[2] = {&scratch_b, &scratch_t};
            uint32_t counts[2] = {prims, 1};
            // Level 0 builds the bottom structure and level 1 the top one. The order is fixed,
            // because the instance needs the bottom structure's address, which exists only after
            // it has been created.
            for (int level = 0; level < 2 && err.empty(); ++level) {
                if (level == 1) {
                    VkAccelerationStructureDeviceAddressInfoKHR ai{
                        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR};
                    ai.accelerationStructure = blas;
                    instance.accelerationStructureReference = as_address(dev, &ai);
                    if (!make(inst, sizeof instance,
                              VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR, &instance,
                              sizeof instance))
                        break;
                    geo[1].geometry.instances.data.deviceAddress = address(inst);
                }
                VkAccelerationStructureBuildGeometryInfoKHR info{
                    VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
                info.type = level ? VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR
                                  : VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
                info.flags = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
                info.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
                info.geometryCount = 1;
                info.pGeometries = &geo[level];
                VkAccelerationStructureBuildSizesInfoKHR sz{
                    VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
                // Only sizes are asked for here, so the destination and scratch addresses can
                // still be unset. They are filled in once the buffers exist.
                build_sizes(dev, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &info, &counts[level], &sz);
                if (!make(*mem[level], sz.accelerationStructureSize,
                          VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR, nullptr, 0) ||
                    !make(*scratch[level], sz.buildScratchSize + 256, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, nullptr, 0))
                    break;
                VkAccelerationStructureCreateInfoKHR aci{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
                aci.buffer = mem[level]->buf;
                aci.size = sz.accelerationStructureSize;
                aci.type = info.type;
                if (!check(create_as(dev, &aci, nullptr, as[level]), "acceleration structure")) break;
                info.dstAccelerationStructure = *as[level];
                // Rounds the scratch address up to a multiple of 256: 0x1010 becomes 0x1100. This
                // skips at most 255 bytes, which the 256 extra bytes allocated above cover.
                info.scratchData.deviceAddress = (address(*scratch[level]) + 255) & ~VkDeviceAddress(255);
                VkAccelerationStructureBuildRangeInfoKHR range{counts[level], 0, 0, 0};
                const VkAccelerationStructureBuildRangeInfoKHR* ranges = &range;
                cmd_build(cb, 1, &info, &ranges);
                // The builds sit in the same command buffer and could otherwise overlap. After
                // level 0 this makes the bottom structure visible to the top build, and after
                // level 1 it makes the top one visible to the shader.
                VkMemoryBarrier ab{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
                ab.srcAccessMask = VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR;
                ab.dstAccessMask = VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR;
                vkCmdPipelineBarrier(
                    cb, VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                    VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1,
                    &ab, 0, nullptr, 0, nullptr);
            }
            // Catches breaks from the loop above, which would otherwise carry on to the dispatch
            // with a missing structure.
            if (!err.empty() || !tlas) break;
            was.accelerationStructureCount = 1;
            was.pAccelerationStructures = &tlas;
            VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            w.pNext = &was;
            w.dstSet = set;
            w.dstBinding = static_cast<uint32_t>(buffers.size());
            w.descriptorCount = 1;
            w.descriptorType = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
            writes.push_back(w);
        }
        // The set must be written before it is bound, as it was not created for updates after
        // binding.
        vkUpdateDescriptorSets(dev, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipe);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pl, 0, 1, &set, 0, nullptr);
        vkCmdDispatch(cb, groups_x, 1, 1);
        // Makes the shader's writes visible to host reads. The fence shows that the work has
        // finished but does not by itself do this.
        VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0,
                             nullptr, 0, nullptr);
        vkEndCommandBuffer(cb);
        VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        if (!check(vkCreateFence(dev, &fci, nullptr, &fence), "fence")) break;
        VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        if (!check(vkQueueSubmit(m.queue, 1, &si, fence), "submit")) break;
        // The timeout is in nanoseconds, so a shader that hangs is reported after 20 seconds
        // instead of blocking the tests forever.
        if (!check(vkWaitForFences(dev, 1, &fence, VK_TRUE, 20'000'000'000ull), "wait")) break;
        // Copies back every buffer, uniform ones included, using the caller's size so that padding
        // added by make is left out.
        for (size_t i = 0; i < buffers.size(); ++i)
            std::memcpy(buffers[i].data.data(), bufs[i].map, buffers[i].data.size());
    } while (false);
    if (fence) vkDestroyFence(dev, fence, nullptr);
    if (cb) vkFreeCommandBuffers(dev, m.pool, 1, &cb);
    if (dp) vkDestroyDescriptorPool(dev, dp, nullptr);
    if (pipe) vkDestroyPipeline(dev, pipe, nullptr);
    if (pl) vkDestroyPipelineLayout(dev, pl, nullptr);
    if (dsl) vkDestroyDescriptorSetLayout(dev, dsl, nullptr);
    if (sm) vkDestroyShaderModule(dev, sm, nullptr);
    // Acceleration structures live inside blas_mem and tlas_mem, so they go before those buffers
    // are destroyed.
    if (tlas) destroy_as(dev, tlas, nullptr);
    if (blas) destroy_as(dev, blas, nullptr);
    // Adds the ray tracing buffers to the list so one loop frees them all. Those never created
    // hold null handles and are skipped. Freeing the memory also ends its mapping.
    for (Buf* b : {&verts, &blas_mem, &tlas_mem, &inst, &scratch_b, &scratch_t}) bufs.push_back(*b);
    for (Buf& b : bufs) {
        if (b.buf) vkDestroyBuffer(dev, b.buf, nullptr);
        if (b.mem) vkFreeMemory(dev, b.mem, nullptr);
    }
    return err;
}

}  // namespace wgsl_test

#else

namespace wgsl_test {
// An empty definition is enough to make Impl a complete type for the constructor and destructor
// below.
struct Compute::Impl {};
Compute::Compute() = default;
Compute::~Compute() = default;
// Null is also what the Vulkan build returns when no device can be set up, so callers need only
// one check.
Compute* Compute::get() { return nullptr; }
// Returns a non-empty string, which callers read as failure, and leaves the buffers untouched.
std::string Compute::run(const std::vector<uint32_t>&, std::vector<BufferSpec>&, uint32_t, const std::vector<float>*) {
    return "no Vulkan";
}
}  // namespace wgsl_test

#endif
