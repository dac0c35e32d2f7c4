// The Vulkan side of bind group layouts, bind groups, pipeline layouts and pipelines: each function
// makes the driver's object for a descriptor whose checks (pipelines.cpp) have passed.
#include "platform/gpu/internal.hpp"

#include <algorithm>
#include <iterator>
#include <map>

namespace gpu::detail {

// Turns checked descriptors into Vulkan descriptor set layouts, descriptor sets, pipeline layouts
// and pipelines, and destroys those objects when their owners go away. Each create function stores
// its handle in an object passed in by the caller and returns the driver's result, while the
// destructors release whatever handles were stored. A descriptor set comes either from pools
// shared across the device, guarded by descriptor_mu, or from a pool made for that one bind group.
// The set layout, the pool choice and the descriptor writes take their Vulkan kinds from
// descriptor_type, so the three agree.
BindGroupLayoutObj::~BindGroupLayoutObj() {
    if (layout && dev) vkDestroyDescriptorSetLayout(dev->device, layout, nullptr);
}
// How the set is released depends on where it came from. A set from a shared pool is returned
// alone, because other bind groups still have sets in that pool; a private pool is destroyed
// whole, which frees its set with it. With no pool there is nothing to release.
BindGroupObj::~BindGroupObj() {
    if (!pool || !dev) return;
    if (shared_pool) {
        // Vulkan requires host access to a descriptor pool to be serialized, and
        // shared_set_allocate uses the same pools under this mutex. The mutex is not recursive, so
        // the last reference to a shared bind group must not be dropped by a thread that already
        // holds descriptor_mu.
        std::lock_guard<std::mutex> lock(dev->descriptor_mu);
        if (set) vkFreeDescriptorSets(dev->device, pool, 1, &set);
    } else {
        vkDestroyDescriptorPool(dev->device, pool, nullptr);
    }
}
PipelineLayoutObj::~PipelineLayoutObj() {
    if (layout && dev) vkDestroyPipelineLayout(dev->device, layout, nullptr);
}
RenderPipelineObj::~RenderPipelineObj() {
    if (pipeline && dev) vkDestroyPipeline(dev->device, pipeline, nullptr);
}
ComputePipelineObj::~ComputePipelineObj() {
    if (pipeline && dev) vkDestroyPipeline(dev->device, pipeline, nullptr);
}

namespace {

// The shared pools: the descriptor kinds small bind groups use, each with room for this many
// descriptors, and this many sets per pool. A bind group needing more of a kind than
// kSharedPoolTypeLimit, or another kind, gets a pool of its own.
constexpr VkDescriptorType kSharedPoolTypes[] = {
    VK_DESCRIPTOR_TYPE_SAMPLER,        VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,          VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
    VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
    VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC};
// This caps live sets in one pool. Together with the factor of 4 in shared_pool_create, it gives
// 4096 descriptors of each kind per pool.
constexpr uint32_t kSharedPoolSets = 1024;
// The limit applies to each kind separately, not to their sum: 32 sampled images plus 32 uniform
// buffers still fit, while 33 sampled images do not. It must stay below the per-kind capacity of a
// pool, or an empty pool could not serve a set that shared_pool_fits accepted.
constexpr uint32_t kSharedPoolTypeLimit = 32;

// Takes descriptor totals per kind and accepts them only if every kind is listed and within the
// limit. An acceleration structure is not in the list, so one such binding is enough to refuse
// sharing. An empty map passes, so a layout with no entries uses a shared pool.
bool shared_pool_fits(const std::map<VkDescriptorType, uint32_t>& counts) {
    for (const auto& [t, c] : counts) {
        if (c > kSharedPoolTypeLimit) return false;
        if (std::find(std::begin(kSharedPoolTypes), std::end(kSharedPoolTypes), t) == std::end(kSharedPoolTypes))
            return false;
    }
    return true;
}

// Every pool gets the same capacity, so any set accepted by shared_pool_fits can be served by any
// pool with room. At 32 descriptors of one kind per set, 4096 / 32 = 128 sets use up that kind
// long before the 1024 set limit is reached.
VkResult shared_pool_create(DeviceObj& d, VkDescriptorPool& out) {
    std::vector<VkDescriptorPoolSize> sizes;
    for (VkDescriptorType t : kSharedPoolTypes) sizes.push_back({t, kSharedPoolSets * 4});
    VkDescriptorPoolCreateInfo pci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // Without this flag vkFreeDescriptorSets is not allowed on the pool, and ~BindGroupObj frees
    // shared sets one at a time.
    pci.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pci.maxSets = kSharedPoolSets;
    pci.poolSizeCount = uint32_t(sizes.size());
    pci.pPoolSizes = sizes.data();
    return vkCreateDescriptorPool(d.device, &pci, nullptr, &out);
}

// A set from the shared pools: the newest pool first, then (when it is full) each older one that
// sets have been freed from, then a new pool.
VkResult shared_set_allocate(DeviceObj& d, VkDescriptorSetLayout layout, VkDescriptorPool& pool, VkDescriptorSet& set) {
    // Held for the whole search and growth, since both the vector of pools and the pools
    // themselves are shared between threads. It also stops two threads from each adding a pool for
    // the same shortage.
    std::lock_guard<std::mutex> lock(d.descriptor_mu);
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout;
    // Counts down from the last index; the test happens before the decrement, so the unsigned
    // index never wraps inside the body. With no pools yet the body is skipped and the first pool
    // is made below.
    for (size_t i = d.descriptor_pools.size(); i-- > 0;) {
        ai.descriptorPool = d.descriptor_pools[i];
        const VkResult r = vkAllocateDescriptorSets(d.device, &ai, &set);
        if (r == VK_SUCCESS) {
            // The caller's pool is written only on success, so it names the pool the set must
            // later be freed to.
            pool = d.descriptor_pools[i];
            return r;
        }
        // Only these two results mean that this pool lacks room and another may do. Anything else,
        // such as running out of host or device memory, would not be cured by trying more pools,
        // so it goes straight back to the caller.
        if (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL) return r;
        // Only the newest pool and the one before it are tried: older full pools rarely have room.
        if (d.descriptor_pools.size() - i >= 2) break;
    }
    VkDescriptorPool fresh = VK_NULL_HANDLE;
    VkResult r = shared_pool_create(d, fresh);
    if (r != VK_SUCCESS) return r;
    // The pool is listed before the set is allocated, so it is kept for later calls even if the
    // allocation below fails. Being last in the vector makes it the first one tried next time.
    d.descriptor_pools.push_back(fresh);
    ai.descriptorPool = fresh;
    r = vkAllocateDescriptorSets(d.device, &ai, &set);
    if (r == VK_SUCCESS) pool = fresh;
    return r;
}

// The stages are independent bits, so Vertex and Fragment together give both Vulkan bits, and an
// empty visibility gives 0.
VkShaderStageFlags vk_stages(ShaderStage s) {
    VkShaderStageFlags r = 0;
    if (any(s & ShaderStage::Vertex)) r |= VK_SHADER_STAGE_VERTEX_BIT;
    if (any(s & ShaderStage::Fragment)) r |= VK_SHADER_STAGE_FRAGMENT_BIT;
    if (any(s & ShaderStage::Compute)) r |= VK_SHADER_STAGE_COMPUTE_BIT;
    return r;
}

// Picks the Vulkan kind from whichever part of the entry is set, testing buffer, sampler, texture
// and storage texture in that order. Every buffer type other than Uniform and Undefined becomes a
// storage buffer. An entry with none of the four set is taken to be an acceleration structure, so
// exactly one kind must be filled in beforehand.
VkDescriptorType descriptor_type(const BindGroupLayoutEntry& e) {
    if (e.buffer.type == BufferBindingType::Uniform)
        return e.buffer.has_dynamic_offset ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC
                                           : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    if (e.buffer.type != BufferBindingType::Undefined)
        return e.buffer.has_dynamic_offset ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC
                                           : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    if (e.sampler.type != SamplerBindingType::Undefined) return VK_DESCRIPTOR_TYPE_SAMPLER;
    if (e.texture.sample_type != TextureSampleType::Undefined) return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    if (e.storage_texture.access != StorageTextureAccess::Undefined) return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    return VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
}

// Returns a null handle on failure and drops the driver's error code; the pipeline functions turn
// a null module into VK_ERROR_INITIALIZATION_FAILED. The caller owns the module and has to destroy
// it.
VkShaderModule make_module(DeviceObj& d, const std::vector<uint32_t>& spirv) {
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan wants the size in bytes, while the vector holds 32-bit words: 250 words give 1000.
    ci.codeSize = spirv.size() * 4;
    ci.pCode = spirv.data();
    VkShaderModule m = VK_NULL_HANDLE;
    if (vkCreateShaderModule(d.device, &ci, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
    return m;
}

// Indexed directly by the CompareFunction value, so the order here must follow that enum. Slot 0
// is for a comparison left undefined and maps to ALWAYS, which lets the test pass.
const VkCompareOp kCompare[] = {
    VK_COMPARE_OP_ALWAYS,        VK_COMPARE_OP_NEVER,   VK_COMPARE_OP_LESS,      VK_COMPARE_OP_EQUAL,
    VK_COMPARE_OP_LESS_OR_EQUAL, VK_COMPARE_OP_GREATER, VK_COMPARE_OP_NOT_EQUAL, VK_COMPARE_OP_GREATER_OR_EQUAL,
    VK_COMPARE_OP_ALWAYS};
// Indexed by the stencil operation's enum value with no range check, so a new or moved enumerator
// needs the same change here.
const VkStencilOp kStencil[] = {VK_STENCIL_OP_KEEP,
                                VK_STENCIL_OP_ZERO,
                                VK_STENCIL_OP_REPLACE,
                                VK_STENCIL_OP_INVERT,
                                VK_STENCIL_OP_INCREMENT_AND_CLAMP,
                                VK_STENCIL_OP_DECREMENT_AND_CLAMP,
                                VK_STENCIL_OP_INCREMENT_AND_WRAP,
                                VK_STENCIL_OP_DECREMENT_AND_WRAP};
// Indexed by the blend factor's enum value, for source and destination and for colour and alpha
// alike. The last four entries read the fragment shader's second colour output, which Vulkan
// allows only with the dual source blending feature.
const VkBlendFactor kBlend[] = {VK_BLEND_FACTOR_ZERO,
                                VK_BLEND_FACTOR_ONE,
                                VK_BLEND_FACTOR_SRC_COLOR,
                                VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
                                VK_BLEND_FACTOR_SRC_ALPHA,
                                VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
                                VK_BLEND_FACTOR_DST_COLOR,
                                VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
                                VK_BLEND_FACTOR_DST_ALPHA,
                                VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
                                VK_BLEND_FACTOR_SRC_ALPHA_SATURATE,
                                VK_BLEND_FACTOR_CONSTANT_COLOR,
                                VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR,
                                VK_BLEND_FACTOR_SRC1_COLOR,
                                VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR,
                                VK_BLEND_FACTOR_SRC1_ALPHA,
                                VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA};
// Indexed by the blend operation's enum value; Vulkan ignores the blend factors for MIN and MAX.
const VkBlendOp kBlendOp[] = {VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_REVERSE_SUBTRACT, VK_BLEND_OP_MIN,
                              VK_BLEND_OP_MAX};

// The initializer is positional and follows VkStencilOpState: fail, pass, depth fail, compare,
// read mask, write mask, reference. Pass comes before depth fail, so swapping them would compile
// and change the result. The reference of 0 is ignored because the pipeline makes it dynamic
// state.
VkStencilOpState stencil_state(const StencilFaceState& s, uint32_t read, uint32_t write) {
    return {kStencil[size_t(s.fail_op)],
            kStencil[size_t(s.pass_op)],
            kStencil[size_t(s.depth_fail_op)],
            kCompare[size_t(s.compare)],
            read,
            write,
            0};
}

VkPipelineColorBlendAttachmentState blend_state(const ColorTargetState& t) {
    VkPipelineColorBlendAttachmentState bs{};
    // An undefined format marks an unused target. It still yields an entry, with a zero write
    // mask, so that later targets keep their index: with targets A, unused, C, the state for C
    // stays at index 2.
    if (t.format == TextureFormat::Undefined) return bs;
    // The bits are passed through unchanged, so the write mask has to use Vulkan's values: red 1,
    // green 2, blue 4, alpha 8.
    bs.colorWriteMask = VkColorComponentFlags(uint32_t(t.write_mask));
    if (t.blend) {
        bs.blendEnable = VK_TRUE;
        bs.srcColorBlendFactor = kBlend[size_t(t.blend->color.src_factor)];
        bs.dstColorBlendFactor = kBlend[size_t(t.blend->color.dst_factor)];
        bs.colorBlendOp = kBlendOp[size_t(t.blend->color.operation)];
        bs.srcAlphaBlendFactor = kBlend[size_t(t.blend->alpha.src_factor)];
        bs.dstAlphaBlendFactor = kBlend[size_t(t.blend->alpha.dst_factor)];
        bs.alphaBlendOp = kBlendOp[size_t(t.blend->alpha.operation)];
    }
    return bs;
}

// Builds the fixed rasterizer state from the primitive part of the descriptor, plus the depth bias
// from its optional depth-stencil part.
VkPipelineRasterizationStateCreateInfo rasterization_state(const RenderPipelineDescriptor& desc) {
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    // Clamping depth rather than clipping it needs the device's depthClamp feature, so
    // unclipped_depth may be set only where that was enabled.
    rs.depthClampEnable = desc.primitive.unclipped_depth;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = desc.primitive.cull_mode == CullMode::Front  ? VK_CULL_MODE_FRONT_BIT
                  : desc.primitive.cull_mode == CullMode::Back ? VK_CULL_MODE_BACK_BIT
                                                               : VK_CULL_MODE_NONE;
    // The viewport is flipped (negative height), which keeps WebGPU's winding meaning.
    rs.frontFace =
        desc.primitive.front_face == FrontFace::Ccw ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
    // Vulkan accepts no other width unless the wideLines feature is enabled, and 0 from the zeroed
    // struct would be invalid.
    rs.lineWidth = 1.0f;
    // A constant or slope bias turns the feature on. A clamp alone leaves it off, which changes
    // nothing because there is then no bias to limit.
    if (desc.depth_stencil && (desc.depth_stencil->depth_bias || desc.depth_stencil->depth_bias_slope_scale)) {
        rs.depthBiasEnable = VK_TRUE;
        rs.depthBiasConstantFactor = float(desc.depth_stencil->depth_bias);
        rs.depthBiasSlopeFactor = desc.depth_stencil->depth_bias_slope_scale;
        rs.depthBiasClamp = desc.depth_stencil->depth_bias_clamp;
    }
    return rs;
}

// With no depth-stencil part the zeroed struct is returned, which leaves both tests and depth
// writes off. Otherwise the tests follow the aspects of the format: a depth-only format leaves the
// stencil test off whatever the stencil faces say.
VkPipelineDepthStencilStateCreateInfo depth_stencil_state(const RenderPipelineDescriptor& desc) {
    VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    if (!desc.depth_stencil) return ds;
    const auto& s = *desc.depth_stencil;
    const FormatInfo& fi = format_info(s.format);
    ds.depthTestEnable = fi.depth;
    ds.depthWriteEnable = s.depth_write_enabled;
    ds.depthCompareOp = kCompare[size_t(s.depth_compare)];
    ds.stencilTestEnable = fi.stencil;
    ds.front = stencil_state(s.stencil_front, s.stencil_read_mask, s.stencil_write_mask);
    ds.back = stencil_state(s.stencil_back, s.stencil_read_mask, s.stencil_write_mask);
    return ds;
}

}  // namespace

// Builds one Vulkan binding per entry, with a parallel list of flags. Binding numbers come from
// the entries, so they may have gaps and need not match the position in the list.
VkResult vk_create_bind_group_layout(DeviceObj& d, BindGroupLayoutObj& l) {
    std::vector<VkDescriptorSetLayoutBinding> vb;
    std::vector<VkDescriptorBindingFlags> flags;
    // Binding arrays may be bound in part where the device allows it; unbound elements are never read.
    const bool can_bind_part = d.features.contains(Feature::PartiallyBoundBindingArray);
    bool partial = false;
    for (const BindGroupLayoutEntry& e : l.entries) {
        // A count of 0 means the entry is not an array and takes one descriptor; a count of 8
        // makes an array of 8. vk_write_bind_group applies the same rule when it totals the
        // layout.
        vb.push_back({e.binding, descriptor_type(e), e.count > 0 ? e.count : 1, vk_stages(e.visibility), nullptr});
        const bool part = e.count > 0 && can_bind_part;
        // Pushed for every entry, even when 0, because Vulkan matches flags to bindings by index
        // and bindingCount must equal that of the layout.
        flags.push_back(part ? VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT : 0);
        partial = partial || part;
    }
    VkDescriptorSetLayoutBindingFlagsCreateInfo fci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
    fci.bindingCount = uint32_t(flags.size());
    fci.pBindingFlags = flags.data();
    VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // The flags are chained only when some binding uses them, so a device without the feature gets
    // a plain layout.
    if (partial) ci.pNext = &fci;
    ci.bindingCount = uint32_t(vb.size());
    ci.pBindings = vb.data();
    return vkCreateDescriptorSetLayout(d.device, &ci, nullptr, &l.layout);
}

// Works in three steps: build the writes without a target set, obtain a set from a shared or
// private pool, then fill in dstSet and submit all writes at once. On failure g holds either no
// pool or its own private one, so its destructor can clean up in both cases.
VkResult vk_write_bind_group(DeviceObj& d, BindGroupObj& g, const std::vector<CheckedBinding>& bindings) {
    // The infos are sized first, so the writes may point into them.
    size_t buffers = 0, images = 0, structures = 0;
    for (const CheckedBinding& b : bindings) {
        buffers += b.buffers.size();
        images += b.samplers.size() + b.views.size();
        structures += b.structure ? 1 : 0;
    }
    std::vector<VkDescriptorBufferInfo> binfo;
    std::vector<VkDescriptorImageInfo> iinfo;
    std::vector<VkAccelerationStructureKHR> handles;
    std::vector<VkWriteDescriptorSetAccelerationStructureKHR> swrites;
    // The writes keep raw pointers into these four vectors, so they must not reallocate while
    // being filled. The totals above have to count everything the loop below pushes; a new kind of
    // binding needs its share added there as well.
    binfo.reserve(buffers);
    iinfo.reserve(images);
    handles.reserve(structures);
    swrites.reserve(structures);
    std::vector<VkWriteDescriptorSet> writes;
    std::map<VkDescriptorType, uint32_t> counts;
    for (const CheckedBinding& b : bindings) {
        // dstArrayElement stays 0, so resources fill an array from its start: three buffers for an
        // array go to elements 0, 1 and 2.
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstBinding = b.layout->binding;
        w.descriptorType = descriptor_type(*b.layout);
        const bool storage = b.layout->storage_texture.access != StorageTextureAccess::Undefined;
        if (!b.buffers.empty()) {
            // Taken before the pushes, this is where the binding's first info will land. If an
            // earlier binding pushed 2 ranges, the pointer is data() + 2 and this binding's ranges
            // follow there without a gap.
            w.pBufferInfo = binfo.data() + binfo.size();
            for (const BufferRange& r : b.buffers) binfo.push_back({r.buffer->buffer, r.offset, r.size});
            w.descriptorCount = uint32_t(b.buffers.size());
        } else if (!b.samplers.empty()) {
            // Samplers and views share iinfo, which is why the image total above adds both. For a
            // sampler Vulkan reads only the sampler handle and ignores the view and layout.
            w.pImageInfo = iinfo.data() + iinfo.size();
            for (const SamplerObj* s : b.samplers)
                iinfo.push_back({s->sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED});
            w.descriptorCount = uint32_t(b.samplers.size());
        } else if (!b.views.empty()) {
            // Storage views are written with the GENERAL layout, which shader writes need, and
            // sampled views with the read-only one. The image must really be in that layout when
            // the set is used. Sampled views prefer sample_view, which vk_create_texture_view
            // makes for combined depth-stencil textures.
            w.pImageInfo = iinfo.data() + iinfo.size();
            for (const TextureViewObj* v : b.views)
                iinfo.push_back(storage
                                    ? VkDescriptorImageInfo{VK_NULL_HANDLE, v->view, VK_IMAGE_LAYOUT_GENERAL}
                                    : VkDescriptorImageInfo{VK_NULL_HANDLE, v->sample_view ? v->sample_view : v->view,
                                                            VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL});
            w.descriptorCount = uint32_t(b.views.size());
        } else {
            // Reached when the binding has no buffers, samplers or views, so b.structure must be
            // set here. Acceleration structures have no info array in the write itself; the handle
            // travels through a struct chained on pNext.
            handles.push_back(b.structure->as);
            VkWriteDescriptorSetAccelerationStructureKHR sw{
                VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR};
            sw.accelerationStructureCount = 1;
            sw.pAccelerationStructures = &handles.back();
            swrites.push_back(sw);
            w.pNext = &swrites.back();
            w.descriptorCount = 1;
        }
        counts[w.descriptorType] += w.descriptorCount;
        writes.push_back(w);
    }
    std::map<VkDescriptorType, uint32_t> layout_counts;  // what a set of the layout takes from a pool
    for (const BindGroupLayoutEntry& e : g.layout->entries) layout_counts[descriptor_type(e)] += e.count > 0 ? e.count : 1;
    // Judged from the layout: three uniform buffers and an array of 16 textures give 3 and 16,
    // both within 32, so the set is shared. An array of 33 textures gets a private pool.
    if (shared_pool_fits(layout_counts)) {
        VkResult r = shared_set_allocate(d, g.layout->layout, g.pool, g.set);
        if (r != VK_SUCCESS) {
            // shared_pool is still false here, so a pool handle left in g would make the
            // destructor destroy a pool that other bind groups use.
            g.pool = VK_NULL_HANDLE;
            g.set = VK_NULL_HANDLE;
            return r;
        }
        // Set only once the set exists; from here on the destructor frees the set and leaves the
        // pool alone.
        g.shared_pool = true;
        for (auto& w : writes) w.dstSet = g.set;
        vkUpdateDescriptorSets(d.device, uint32_t(writes.size()), writes.data(), 0, nullptr);
        return VK_SUCCESS;
    }
    std::vector<VkDescriptorPoolSize> sizes;
    for (auto& [t, c] : counts) sizes.push_back({t, c});
    if (sizes.empty()) sizes.push_back({VK_DESCRIPTOR_TYPE_SAMPLER, 1});
    VkDescriptorPoolCreateInfo pci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pci.maxSets = 1;
    pci.poolSizeCount = uint32_t(sizes.size());
    pci.pPoolSizes = sizes.data();
    VkResult r = vkCreateDescriptorPool(d.device, &pci, nullptr, &g.pool);
    if (r != VK_SUCCESS) {
        g.pool = VK_NULL_HANDLE;
        return r;
    }
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = g.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &g.layout->layout;
    r = vkAllocateDescriptorSets(d.device, &ai, &g.set);
    if (r != VK_SUCCESS) {
        g.set = VK_NULL_HANDLE;
        return r;
    }
    for (auto& w : writes) w.dstSet = g.set;
    vkUpdateDescriptorSets(d.device, uint32_t(writes.size()), writes.data(), 0, nullptr);
    return VK_SUCCESS;
}

// The position in p.groups becomes the set number that shaders use, so the order matters, and
// every group must be non-null because it is dereferenced.
VkResult vk_create_pipeline_layout(DeviceObj& d, PipelineLayoutObj& p) {
    std::vector<VkDescriptorSetLayout> sets;
    for (const auto& g : p.groups) sets.push_back(g->layout);
    VkPipelineLayoutCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ci.setLayoutCount = uint32_t(sets.size());
    ci.pSetLayouts = sets.data();
    VkResult r = vkCreatePipelineLayout(d.device, &ci, nullptr, &p.layout);
    if (r != VK_SUCCESS) p.layout = VK_NULL_HANDLE;
    return r;
}

// Gathers all fixed state into local structs and passes pointers to them in a single create call,
// so the locals must stay alive until it returns. p.layout must already be set. It uses dynamic
// rendering: attachment formats are given instead of a render pass.
VkResult vk_create_render_pipeline(DeviceObj& d, const RenderPipelineDescriptor& desc, RenderPipelineObj& p,
                                   const CompiledStage& vs, const CompiledStage& fs) {
    std::vector<VkVertexInputBindingDescription> vbind;
    std::vector<VkVertexInputAttributeDescription> vattr;
    for (uint32_t i = 0; i < desc.vertex.buffers.size(); ++i) {
        const auto& b = desc.vertex.buffers[i];
        // A slot without attributes is skipped, but i still counts it, so the others keep their
        // slot numbers. With attributes in slots 0 and 2 only, bindings 0 and 2 are described, and
        // vertex buffers must be bound at those numbers.
        if (b.attributes.empty()) continue;
        vbind.push_back(
            {i, uint32_t(b.array_stride),
             b.step_mode == VertexStepMode::Instance ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX});
        for (const auto& a : b.attributes)
            vattr.push_back({a.shader_location, i, vertex_format_vk(a.format), uint32_t(a.offset)});
    }
    std::vector<VkFormat> color_vk;
    std::vector<VkPipelineColorBlendAttachmentState> blends;
    if (desc.fragment)
        for (const ColorTargetState& t : desc.fragment->targets) {
            // Pushed together with the blend state, so both lists have the same length and index,
            // as Vulkan requires for dynamic rendering.
            color_vk.push_back(t.format == TextureFormat::Undefined ? VK_FORMAT_UNDEFINED : format_info(t.format).vk);
            blends.push_back(blend_state(t));
        }

    VkShaderModule vm = make_module(d, *vs.spirv);
    // fs.spirv is dereferenced only when there is a fragment stage. Without one, fm stays null,
    // and the check before pipeline creation does not count that as a failure.
    VkShaderModule fm = desc.fragment ? make_module(d, *fs.spirv) : VK_NULL_HANDLE;
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                 nullptr,
                 0,
                 VK_SHADER_STAGE_VERTEX_BIT,
                 vm,
                 vs.entry,
                 nullptr};
    stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                 nullptr,
                 0,
                 VK_SHADER_STAGE_FRAGMENT_BIT,
                 fm,
                 fs.entry,
                 nullptr};
    VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vi.vertexBindingDescriptionCount = uint32_t(vbind.size());
    vi.pVertexBindingDescriptions = vbind.data();
    vi.vertexAttributeDescriptionCount = uint32_t(vattr.size());
    vi.pVertexAttributeDescriptions = vattr.data();
    // Indexed by the topology's enum value, so the order must follow that enum.
    static const VkPrimitiveTopology topo[] = {VK_PRIMITIVE_TOPOLOGY_POINT_LIST, VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
                                               VK_PRIMITIVE_TOPOLOGY_LINE_STRIP, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
                                               VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP};
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = topo[size_t(desc.primitive.topology)];
    ia.primitiveRestartEnable = desc.primitive.strip_index_format != IndexFormat::Undefined;  // strips only
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // The counts are fixed at one although the rectangles themselves are dynamic; Vulkan still
    // needs the counts here.
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    const VkPipelineRasterizationStateCreateInfo rs = rasterization_state(desc);
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    // The cast works because each Vulkan sample flag has the value of its count: 4 samples is the
    // flag with value 4.
    ms.rasterizationSamples = VkSampleCountFlagBits(desc.multisample.count);
    // Vulkan takes an array of 32-bit words, and one word covers up to 32 samples. The local copy
    // gives it an address that lasts until the create call.
    VkSampleMask mask = desc.multisample.mask;
    ms.pSampleMask = &mask;
    ms.alphaToCoverageEnable = desc.multisample.alpha_to_coverage_enabled;
    const VkPipelineDepthStencilStateCreateInfo ds = depth_stencil_state(desc);
    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = uint32_t(blends.size());
    cb.pAttachments = blends.data();
    // These four values are not baked into the pipeline, so a command buffer has to set those its
    // draws use. This lets one pipeline serve any target size.
    VkDynamicState dyn[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_BLEND_CONSTANTS,
                            VK_DYNAMIC_STATE_STENCIL_REFERENCE};
    VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dy.dynamicStateCount = 4;
    dy.pDynamicStates = dyn;
    VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    ri.colorAttachmentCount = uint32_t(color_vk.size());
    ri.pColorAttachmentFormats = color_vk.data();
    if (desc.depth_stencil) {
        const FormatInfo& dfi = format_info(desc.depth_stencil->format);
        // A combined format is given for both attachments. An aspect the format lacks stays
        // VK_FORMAT_UNDEFINED, which tells Vulkan there is no such attachment.
        if (dfi.depth) ri.depthAttachmentFormat = dfi.vk;
        if (dfi.stencil) ri.stencilAttachmentFormat = dfi.vk;
    }
    VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    ci.pNext = &ri;
    // stages[1] is always filled in, but with a count of 1 the driver never reads it.
    ci.stageCount = desc.fragment ? 2 : 1;
    ci.pStages = stages;
    ci.pVertexInputState = &vi;
    ci.pInputAssemblyState = &ia;
    ci.pViewportState = &vp;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pDepthStencilState = &ds;
    ci.pColorBlendState = &cb;
    ci.pDynamicState = &dy;
    ci.layout = p.layout->layout;
    VkResult r = (vm && (fm || !desc.fragment))
                     ? vkCreateGraphicsPipelines(d.device, VK_NULL_HANDLE, 1, &ci, nullptr, &p.pipeline)
                     : VK_ERROR_INITIALIZATION_FAILED;
    // Modules are needed only during pipeline creation, so they are destroyed on success and
    // failure alike. If just one of the two was made, the create call was skipped and that one is
    // released here.
    if (vm) vkDestroyShaderModule(d.device, vm, nullptr);
    if (fm) vkDestroyShaderModule(d.device, fm, nullptr);
    return r;
}

// Follows the same pattern as the render pipeline: a temporary module, a create call only if the
// module exists, then the module's release. p.layout must be set beforehand.
VkResult vk_create_compute_pipeline(DeviceObj& d, ComputePipelineObj& p, const CompiledStage& cs) {
    VkShaderModule m = make_module(d, *cs.spirv);
    VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                nullptr,
                0,
                VK_SHADER_STAGE_COMPUTE_BIT,
                m,
                cs.entry,
                nullptr};
    ci.layout = p.layout->layout;
    VkResult r = m ? vkCreateComputePipelines(d.device, VK_NULL_HANDLE, 1, &ci, nullptr, &p.pipeline)
                   : VK_ERROR_INITIALIZATION_FAILED;
    if (m) vkDestroyShaderModule(d.device, m, nullptr);
    return r;
}

}  // namespace gpu::detail
