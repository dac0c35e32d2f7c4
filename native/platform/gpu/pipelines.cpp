// Bind group layouts, bind groups, pipeline layouts, shader modules and pipelines.
#include "platform/gpu/internal.hpp"

#include <algorithm>
#include <map>

namespace gpu {
using namespace detail;

namespace detail {
BindGroupLayoutObj::~BindGroupLayoutObj() {
    if (layout && dev) vkDestroyDescriptorSetLayout(dev->device, layout, nullptr);
}
const BindGroupLayoutEntry* BindGroupLayoutObj::find(uint32_t binding) const {
    for (const auto& e : entries)
        if (e.binding == binding) return &e;
    return nullptr;
}
BindGroupObj::~BindGroupObj() {
    if (pool && dev) vkDestroyDescriptorPool(dev->device, pool, nullptr);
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
}  // namespace detail

namespace {

VkShaderStageFlags vk_stages(ShaderStage s) {
    VkShaderStageFlags r = 0;
    if (any(s & ShaderStage::Vertex)) r |= VK_SHADER_STAGE_VERTEX_BIT;
    if (any(s & ShaderStage::Fragment)) r |= VK_SHADER_STAGE_FRAGMENT_BIT;
    if (any(s & ShaderStage::Compute)) r |= VK_SHADER_STAGE_COMPUTE_BIT;
    return r;
}

VkDescriptorType descriptor_type(const BindGroupLayoutEntry& e) {
    if (e.buffer.type == BufferBindingType::Uniform)
        return e.buffer.has_dynamic_offset ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    if (e.buffer.type != BufferBindingType::Undefined)
        return e.buffer.has_dynamic_offset ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    if (e.sampler.type != SamplerBindingType::Undefined) return VK_DESCRIPTOR_TYPE_SAMPLER;
    if (e.texture.sample_type != TextureSampleType::Undefined) return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    if (e.storage_texture.access != StorageTextureAccess::Undefined) return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    return VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
}

int kind_count(const BindGroupLayoutEntry& e) {
    return int(e.buffer.type != BufferBindingType::Undefined) + int(e.sampler.type != SamplerBindingType::Undefined) +
           int(e.texture.sample_type != TextureSampleType::Undefined) +
           int(e.storage_texture.access != StorageTextureAccess::Undefined) + int(e.acceleration_structure);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Bind group layouts

BindGroupLayout Device::create_bind_group_layout(const BindGroupLayoutDescriptor& desc) {
    BEGIN_CREATE(l, BindGroupLayoutObj, BindGroupLayout, "BindGroupLayout")
    l->entries = desc.entries;
    std::sort(l->entries.begin(), l->entries.end(),
              [](const BindGroupLayoutEntry& a, const BindGroupLayoutEntry& b) { return a.binding < b.binding; });
    if (l->entries.size() > d.limits.max_bindings_per_bind_group)
        return fail("more entries than max_bindings_per_bind_group");
    std::vector<VkDescriptorSetLayoutBinding> vb;
    for (size_t i = 0; i < l->entries.size(); ++i) {
        const auto& e = l->entries[i];
        std::string at = "entry " + std::to_string(e.binding) + ": ";
        if (i > 0 && l->entries[i - 1].binding == e.binding) return fail(at + "binding number used twice");
        // Drivers size their tables by the largest binding number.
        if (e.binding >= d.limits.max_bindings_per_bind_group)
            return fail(at + "binding number is not below max_bindings_per_bind_group " +
                        std::to_string(d.limits.max_bindings_per_bind_group));
        if (kind_count(e) != 1) return fail(at + "exactly one resource kind must be set");
        if (e.acceleration_structure && !d.features.contains(Feature::RayQuery))
            return fail(at + "acceleration structures require the feature ray-query");
        if (any(e.visibility & ShaderStage::Vertex) &&
            (e.buffer.type == BufferBindingType::Storage ||
             (e.storage_texture.access != StorageTextureAccess::Undefined &&
              e.storage_texture.access != StorageTextureAccess::ReadOnly)))
            return fail(at + "writable storage is not allowed in the vertex stage");
        if (e.count > 0) {
            if (!d.features.contains(Feature::TextureBindingArray))
                return fail(at + "binding arrays require the feature texture-binding-array");
            if (e.buffer.has_dynamic_offset) return fail(at + "binding arrays cannot have dynamic offsets");
            if (e.acceleration_structure) return fail(at + "acceleration structures cannot form binding arrays");
            const bool samplers = e.sampler.type != SamplerBindingType::Undefined;
            const uint32_t max = samplers ? d.limits.max_binding_array_sampler_elements_per_shader_stage
                                          : d.limits.max_binding_array_elements_per_shader_stage;
            if (e.count > max)
                return fail(at + "a binding array of " + std::to_string(e.count) + " elements exceeds " +
                            (samplers ? "max_binding_array_sampler_elements_per_shader_stage "
                                      : "max_binding_array_elements_per_shader_stage ") +
                            std::to_string(max));
        }
        if (e.storage_texture.access != StorageTextureAccess::Undefined) {
            const auto& fi = format_info(e.storage_texture.format);
            if (!fi.storage) return fail(at + "format " + std::string(format_name(e.storage_texture.format)) + " is not a storage format");
            if (e.storage_texture.view_dimension == TextureViewDimension::Cube ||
                e.storage_texture.view_dimension == TextureViewDimension::CubeArray)
                return fail(at + "storage textures cannot be cube views");
        }
        if (e.texture.multisampled && e.texture.view_dimension != TextureViewDimension::D2)
            return fail(at + "multisampled textures must be 2D");
        if (e.buffer.has_dynamic_offset) (e.buffer.type == BufferBindingType::Uniform ? l->dynamic_uniform : l->dynamic_storage)++;
        VkDescriptorSetLayoutBinding b{};
        b.binding = e.binding;
        b.descriptorType = descriptor_type(e);
        b.descriptorCount = e.count > 0 ? e.count : 1;
        b.stageFlags = vk_stages(e.visibility);
        vb.push_back(b);
    }
    if (l->dynamic_uniform > d.limits.max_dynamic_uniform_buffers_per_pipeline_layout)
        return fail("too many dynamic uniform buffers");
    if (l->dynamic_storage > d.limits.max_dynamic_storage_buffers_per_pipeline_layout)
        return fail("too many dynamic storage buffers");
    if (d.recording) {
        l->valid = true;
        record_created(d, *l);
        return handle;
    }
    // Binding arrays may be bound in part where the device allows it; unbound elements are never read.
    std::vector<VkDescriptorBindingFlags> flags(vb.size(), 0);
    bool partial = false;
    for (size_t i = 0; i < vb.size(); ++i)
        if (l->entries[i].count > 0 && d.features.contains(Feature::PartiallyBoundBindingArray)) {
            flags[i] = VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT;
            partial = true;
        }
    VkDescriptorSetLayoutBindingFlagsCreateInfo fci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
    fci.bindingCount = uint32_t(flags.size());
    fci.pBindingFlags = flags.data();
    VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    if (partial) ci.pNext = &fci;
    ci.bindingCount = uint32_t(vb.size());
    ci.pBindings = vb.data();
    return done(vkCreateDescriptorSetLayout(d.device, &ci, nullptr, &l->layout), l->layout,
                VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, ErrorType::OutOfMemory, "out of memory");
}

// ---------------------------------------------------------------------------------------------
// Bind groups

namespace {

bool sample_type_ok(TextureSampleType want, TextureFormat f, TextureAspect aspect, const DeviceObj& d) {
    const FormatInfo& fi = format_info(f);
    TextureSampleType have = fi.sample;
    if (fi.depth && fi.stencil) have = aspect == TextureAspect::StencilOnly ? TextureSampleType::Uint : TextureSampleType::Depth;
    if (have == TextureSampleType::UnfilterableFloat && d.features.contains(Feature::Float32Filterable))
        have = TextureSampleType::Float;
    switch (want) {
        case TextureSampleType::Float: return have == TextureSampleType::Float;
        case TextureSampleType::UnfilterableFloat:
            return have == TextureSampleType::Float || have == TextureSampleType::UnfilterableFloat ||
                   have == TextureSampleType::Depth;
        case TextureSampleType::Depth: return have == TextureSampleType::Depth;
        default: return have == want;
    }
}

}  // namespace

BindGroup Device::create_bind_group(const BindGroupDescriptor& desc) {
    BEGIN_CREATE(g, BindGroupObj, BindGroup, "BindGroup")
    g->layout = desc.layout.impl_;
    if (!desc.layout || !desc.layout.is_valid()) return fail("the layout " + quote(desc.layout.label()) + " is invalid");
    const BindGroupLayoutObj& L = *desc.layout.impl_;
    if (L.dev != impl_) return fail("the layout " + quote(L.label) + " belongs to another device");
    if (desc.entries.size() != L.entries.size())
        return fail(std::to_string(desc.entries.size()) + " entries for a layout " + quote(L.label) + " of " +
                    std::to_string(L.entries.size()));
    std::vector<VkWriteDescriptorSet> writes;
    std::vector<VkDescriptorBufferInfo> binfo;
    std::vector<VkDescriptorImageInfo> iinfo;
    binfo.reserve(desc.entries.size() * 2);
    std::vector<std::pair<size_t, size_t>> ranges;  // per write: first info index, count
    std::map<VkDescriptorType, uint32_t> counts;
    std::vector<bool> seen(L.entries.size(), false);
    // Image infos are counted first so their storage never moves.
    size_t image_total = 0, buffer_total = 0;
    for (const auto& e : desc.entries) {
        image_total += std::max<size_t>(1, std::max(e.texture_views.size(), e.samplers.size()));
        buffer_total += std::max<size_t>(1, e.buffers.size());
    }
    iinfo.reserve(image_total);
    binfo.reserve(buffer_total);
    std::vector<VkAccelerationStructureKHR> structures;
    std::vector<VkWriteDescriptorSetAccelerationStructureKHR> swrites;
    structures.reserve(desc.entries.size());
    swrites.reserve(desc.entries.size());
    const bool partially_bound = d.features.contains(Feature::PartiallyBoundBindingArray);
    auto partial_why = [](size_t given, uint32_t count) {
        return std::to_string(given) + " of " + std::to_string(count) +
               " elements bound: a binding array bound in part needs the feature partially-bound-binding-array";
    };
    for (const auto& e : desc.entries) {
        std::string at = "entry " + std::to_string(e.binding) + ": ";
        const BindGroupLayoutEntry* le = L.find(e.binding);
        if (!le) return fail(at + "the layout " + quote(L.label) + " has no such binding");
        size_t idx = size_t(le - L.entries.data());
        if (seen[idx]) return fail(at + "binding given twice");
        seen[idx] = true;
        VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstBinding = e.binding;
        w.descriptorType = descriptor_type(*le);
        if (le->buffer.type != BufferBindingType::Undefined) {
            std::vector<const Buffer*> bufs;
            if (le->count > 0) {
                if (e.buffers.empty() || e.buffers.size() > le->count) return fail(at + "wrong number of buffers for the binding array");
                if (e.buffers.size() < le->count && !partially_bound) return fail(at + partial_why(e.buffers.size(), le->count));
                for (const auto& b : e.buffers) bufs.push_back(&b);
            } else {
                if (!e.buffer) return fail(at + "a buffer is required");
                bufs.push_back(&e.buffer);
            }
            bool uniform = le->buffer.type == BufferBindingType::Uniform;
            size_t first = binfo.size();
            for (const Buffer* bp : bufs) {
                const Buffer& b = *bp;
                if (!b.is_valid()) return fail(at + "buffer " + quote(b.label()) + " is invalid");
                if (b.impl_->destroyed) return fail(at + "buffer " + quote(b.label()) + " is destroyed");
                if (b.impl_->dev != impl_) return fail(at + "buffer " + quote(b.label()) + " belongs to another device");
                BufferUsage need = uniform ? BufferUsage::Uniform : BufferUsage::Storage;
                if (!any(b.usage() & need))
                    return fail(at + "buffer " + quote(b.label()) + " lacks the " + (uniform ? "uniform" : "storage") + " usage");
                uint64_t off = le->count > 0 ? 0 : e.offset;
                uint64_t align = uniform ? d.limits.min_uniform_buffer_offset_alignment : d.limits.min_storage_buffer_offset_alignment;
                if (off % align) return fail(at + "offset " + std::to_string(off) + " is not a multiple of " + std::to_string(align));
                if (off > b.size()) return fail(at + "offset is past the end of buffer " + quote(b.label()));
                uint64_t size = (le->count > 0 || e.size == kWholeSize) ? b.size() - off : e.size;
                if (size > b.size() - off) return fail(at + "range exceeds buffer " + quote(b.label()));
                if (size == 0) return fail(at + "the binding size is zero");
                if (size < le->buffer.min_binding_size)
                    return fail(at + "binding size " + std::to_string(size) + " is below min_binding_size " +
                                std::to_string(le->buffer.min_binding_size));
                uint64_t max = uniform ? d.limits.max_uniform_buffer_binding_size : d.limits.max_storage_buffer_binding_size;
                if (size > max) return fail(at + "binding size " + std::to_string(size) + " exceeds the limit " + std::to_string(max));
                if (!uniform && size % 4) return fail(at + "storage binding size must be a multiple of 4");
                binfo.push_back({b.impl_->buffer, off, size});
                g->refs.push_back(b.impl_);
                g->buffers.push_back(BoundBuffer{e.binding, b.get(), off, size, le->buffer.has_dynamic_offset,
                                                 le->buffer.type == BufferBindingType::Storage, le->buffer.type,
                                                 le->visibility});
            }
            w.descriptorCount = uint32_t(bufs.size());
            ranges.emplace_back(first, SIZE_MAX);
        } else if (le->sampler.type != SamplerBindingType::Undefined) {
            std::vector<const Sampler*> ss;
            if (le->count > 0) {
                if (e.samplers.empty() || e.samplers.size() > le->count) return fail(at + "wrong number of samplers for the binding array");
                if (e.samplers.size() < le->count && !partially_bound) return fail(at + partial_why(e.samplers.size(), le->count));
                for (const auto& s : e.samplers) ss.push_back(&s);
            } else {
                if (!e.sampler) return fail(at + "a sampler is required");
                ss.push_back(&e.sampler);
            }
            size_t first = iinfo.size();
            for (const Sampler* sp : ss) {
                if (!sp->is_valid() || sp->impl_->dev != impl_)
                    return fail(at + "sampler " + quote(sp->label()) + " is invalid or belongs to another device");
                const SamplerObj& so = *sp->impl_;
                if (le->sampler.type == SamplerBindingType::Comparison && !so.comparison)
                    return fail(at + "sampler " + quote(so.label) + " is not a comparison sampler");
                if (le->sampler.type != SamplerBindingType::Comparison && so.comparison)
                    return fail(at + "sampler " + quote(so.label) + " is a comparison sampler");
                if (le->sampler.type == SamplerBindingType::NonFiltering && so.filtering)
                    return fail(at + "sampler " + quote(so.label) + " filters but the binding is non-filtering");
                iinfo.push_back({so.sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED});
                g->refs.push_back(sp->impl_);
            }
            w.descriptorCount = uint32_t(ss.size());
            ranges.emplace_back(first, SIZE_MAX - 1);
        } else if (le->texture.sample_type != TextureSampleType::Undefined ||
                   le->storage_texture.access != StorageTextureAccess::Undefined) {
            bool storage = le->storage_texture.access != StorageTextureAccess::Undefined;
            std::vector<const TextureView*> vs;
            if (le->count > 0) {
                if (e.texture_views.empty() || e.texture_views.size() > le->count)
                    return fail(at + "wrong number of texture views for the binding array");
                if (e.texture_views.size() < le->count && !partially_bound)
                    return fail(at + partial_why(e.texture_views.size(), le->count));
                for (const auto& v : e.texture_views) vs.push_back(&v);
            } else {
                if (!e.texture_view) return fail(at + "a texture view is required");
                vs.push_back(&e.texture_view);
            }
            size_t first = iinfo.size();
            for (const TextureView* vp : vs) {
                if (!vp->is_valid()) return fail(at + "texture view " + quote(vp->label()) + " is invalid");
                const TextureViewObj& v = *vp->impl_;
                if (v.tex->destroyed) return fail(at + "texture " + quote(v.tex->label) + " is destroyed");
                if (v.tex->dev != impl_) return fail(at + "texture view " + quote(v.label) + " belongs to another device");
                if (!storage) {
                    if (!any(v.usage & TextureUsage::TextureBinding))
                        return fail(at + "texture " + quote(v.tex->label) + " lacks the texture-binding usage");
                    if (v.dimension != le->texture.view_dimension)
                        return fail(at + "view " + quote(v.label) + " has the wrong dimension for the binding");
                    if (le->texture.multisampled != (v.tex->desc.sample_count > 1))
                        return fail(at + "view " + quote(v.label) + " multisampling does not match the binding");
                    if (!sample_type_ok(le->texture.sample_type, v.format, v.aspect, d))
                        return fail(at + "format " + std::string(format_name(v.format)) + " of view " + quote(v.label) +
                                    " does not fit the binding's sample type");
                    if ((v.vk_aspect & VK_IMAGE_ASPECT_DEPTH_BIT) && (v.vk_aspect & VK_IMAGE_ASPECT_STENCIL_BIT) && !v.sample_view)
                        return fail(at + "view " + quote(v.label) + " cannot be sampled");
                    iinfo.push_back({VK_NULL_HANDLE, v.sample_view ? v.sample_view : v.view, VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL});
                } else {
                    if (!any(v.usage & TextureUsage::StorageBinding))
                        return fail(at + "texture " + quote(v.tex->label) + " lacks the storage-binding usage");
                    if (v.format != le->storage_texture.format)
                        return fail(at + "view format " + std::string(format_name(v.format)) + " differs from the binding's " +
                                    std::string(format_name(le->storage_texture.format)));
                    if (v.dimension != le->storage_texture.view_dimension)
                        return fail(at + "view " + quote(v.label) + " has the wrong dimension for the binding");
                    if (v.mip_count != 1) return fail(at + "a storage view must have exactly one mip level");
                    iinfo.push_back({VK_NULL_HANDLE, v.view, VK_IMAGE_LAYOUT_GENERAL});
                }
                g->refs.push_back(vp->impl_);
                g->views.push_back(BoundView{vp->get(), storage,
                                             storage && le->storage_texture.access != StorageTextureAccess::ReadOnly,
                                             le->visibility});
            }
            w.descriptorCount = uint32_t(vs.size());
            ranges.emplace_back(first, SIZE_MAX - 1);
        } else {
            const Tlas& t = e.acceleration_structure;
            if (!t) return fail(at + "an acceleration structure is required");
            if (!t.is_valid()) return fail(at + "acceleration structure " + quote(t.label()) + " is invalid");
            if (t.impl_->dev != impl_) return fail(at + "acceleration structure " + quote(t.label()) + " belongs to another device");
            structures.push_back(t.impl_->as);
            VkWriteDescriptorSetAccelerationStructureKHR sw{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR};
            sw.accelerationStructureCount = 1;
            sw.pAccelerationStructures = &structures.back();
            swrites.push_back(sw);
            w.pNext = &swrites.back();
            w.descriptorCount = 1;
            g->refs.push_back(t.impl_);
            ranges.emplace_back(0, 0);  // neither buffer nor image infos
        }
        counts[w.descriptorType] += w.descriptorCount;
        writes.push_back(w);
    }
    auto complete = [&] {
        // Dynamic buffers first, in binding order, as the offsets are given.
        std::stable_sort(g->buffers.begin(), g->buffers.end(), [](const BoundBuffer& a, const BoundBuffer& b) {
            return a.dynamic != b.dynamic ? a.dynamic : a.binding < b.binding;
        });
        g->dynamic_count = L.dynamic_uniform + L.dynamic_storage;
        g->refs.push_back(desc.layout.impl_);
        g->valid = true;
        return handle;
    };
    if (d.recording) {
        record_created(d, desc);
        return complete();
    }
    for (size_t i = 0; i < writes.size(); ++i) {
        if (ranges[i].second == SIZE_MAX) writes[i].pBufferInfo = &binfo[ranges[i].first];
        else if (ranges[i].second != 0) writes[i].pImageInfo = &iinfo[ranges[i].first];
    }
    std::vector<VkDescriptorPoolSize> sizes;
    for (auto& [t, c] : counts) sizes.push_back({t, c});
    VkDescriptorPoolCreateInfo pci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pci.maxSets = 1;
    pci.poolSizeCount = uint32_t(sizes.size());
    pci.pPoolSizes = sizes.data();
    VkDescriptorPoolSize dummy{VK_DESCRIPTOR_TYPE_SAMPLER, 1};
    if (sizes.empty()) {
        pci.poolSizeCount = 1;
        pci.pPoolSizes = &dummy;
    }
    if (vkCreateDescriptorPool(d.device, &pci, nullptr, &g->pool) != VK_SUCCESS) {
        g->pool = VK_NULL_HANDLE;
        d.report(ErrorType::OutOfMemory, "BindGroup " + quote(desc.label) + ": out of memory");
        return handle;
    }
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = g->pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &L.layout;
    if (vkAllocateDescriptorSets(d.device, &ai, &g->set) != VK_SUCCESS) {
        d.report(ErrorType::OutOfMemory, "BindGroup " + quote(desc.label) + ": out of memory");
        return handle;
    }
    for (auto& w : writes) w.dstSet = g->set;
    vkUpdateDescriptorSets(d.device, uint32_t(writes.size()), writes.data(), 0, nullptr);
    d.set_name(VK_OBJECT_TYPE_DESCRIPTOR_SET, uint64_t(g->set), desc.label);
    return complete();
}

// ---------------------------------------------------------------------------------------------
// Pipeline layouts

namespace {

std::string check_stage_limits(const DeviceObj& d, const std::vector<std::shared_ptr<BindGroupLayoutObj>>& groups) {
    for (ShaderStage st : {ShaderStage::Vertex, ShaderStage::Fragment, ShaderStage::Compute}) {
        uint32_t ub = 0, sb = 0, tex = 0, smp = 0, stex = 0, du = 0, ds = 0, as = 0;
        uint64_t arrays = 0, sampler_arrays = 0;
        for (const auto& g : groups) {
            for (const auto& e : g->entries) {
                uint32_t n = e.count > 0 ? e.count : 1;
                if (e.buffer.has_dynamic_offset) (e.buffer.type == BufferBindingType::Uniform ? du : ds) += 1;
                if (!any(e.visibility & st)) continue;
                if (e.acceleration_structure) ++as;
                // Binding arrays count against their own limits, not the plain per-stage ones.
                if (e.count > 0) {
                    (e.sampler.type != SamplerBindingType::Undefined ? sampler_arrays : arrays) += e.count;
                    continue;
                }
                if (e.buffer.type == BufferBindingType::Uniform) ub += n;
                else if (e.buffer.type != BufferBindingType::Undefined) sb += n;
                else if (e.sampler.type != SamplerBindingType::Undefined) smp += n;
                else if (e.texture.sample_type != TextureSampleType::Undefined) tex += n;
                else if (e.storage_texture.access != StorageTextureAccess::Undefined) stex += n;
            }
        }
        const Limits& L = d.limits;
        if (as > L.max_acceleration_structures_per_shader_stage)
            return "too many acceleration structures in one stage (max_acceleration_structures_per_shader_stage)";
        if (arrays > L.max_binding_array_elements_per_shader_stage)
            return "binding-array elements in one stage exceed max_binding_array_elements_per_shader_stage " +
                   std::to_string(L.max_binding_array_elements_per_shader_stage);
        if (sampler_arrays > L.max_binding_array_sampler_elements_per_shader_stage)
            return "sampler binding-array elements in one stage exceed max_binding_array_sampler_elements_per_shader_stage " +
                   std::to_string(L.max_binding_array_sampler_elements_per_shader_stage);
        if (ub + sb + tex + stex + arrays > d.vk_limits.maxPerStageResources)
            return "more resources in one stage than the device's " + std::to_string(d.vk_limits.maxPerStageResources);
        if (ub > L.max_uniform_buffers_per_shader_stage) return "too many uniform buffers in one stage (max_uniform_buffers_per_shader_stage)";
        if (sb > L.max_storage_buffers_per_shader_stage) return "too many storage buffers in one stage (max_storage_buffers_per_shader_stage)";
        if (tex > L.max_sampled_textures_per_shader_stage) return "too many sampled textures in one stage (max_sampled_textures_per_shader_stage)";
        if (smp > L.max_samplers_per_shader_stage) return "too many samplers in one stage (max_samplers_per_shader_stage)";
        if (stex > L.max_storage_textures_per_shader_stage) return "too many storage textures in one stage (max_storage_textures_per_shader_stage)";
        if (du > L.max_dynamic_uniform_buffers_per_pipeline_layout) return "too many dynamic uniform buffers (max_dynamic_uniform_buffers_per_pipeline_layout)";
        if (ds > L.max_dynamic_storage_buffers_per_pipeline_layout) return "too many dynamic storage buffers (max_dynamic_storage_buffers_per_pipeline_layout)";
    }
    // Totals over the whole layout, which Vulkan limits too.
    uint64_t ub = 0, sb = 0, tex = 0, smp = 0, stex = 0;
    for (const auto& g : groups)
        for (const auto& e : g->entries) {
            uint32_t n = e.count > 0 ? e.count : 1;
            if (e.buffer.type == BufferBindingType::Uniform) ub += n;
            else if (e.buffer.type != BufferBindingType::Undefined) sb += n;
            else if (e.sampler.type != SamplerBindingType::Undefined) smp += n;
            else if (e.texture.sample_type != TextureSampleType::Undefined) tex += n;
            else if (e.storage_texture.access != StorageTextureAccess::Undefined) stex += n;
        }
    const VkPhysicalDeviceLimits& v = d.vk_limits;
    if (ub > v.maxDescriptorSetUniformBuffers || sb > v.maxDescriptorSetStorageBuffers || tex > v.maxDescriptorSetSampledImages ||
        smp > v.maxDescriptorSetSamplers || stex > v.maxDescriptorSetStorageImages)
        return "the layout holds more resources of one kind than the device allows in all bind groups together";
    return {};
}

std::shared_ptr<PipelineLayoutObj> build_pipeline_layout(DeviceObj& d, const std::shared_ptr<DeviceObj>& dp,
                                                         const std::string& label,
                                                         std::vector<std::shared_ptr<BindGroupLayoutObj>> groups,
                                                         std::string* error) {
    auto p = std::make_shared<PipelineLayoutObj>();
    p->dev = dp;
    p->label = label;
    p->groups = std::move(groups);
    if (p->groups.size() > d.limits.max_bind_groups) {
        *error = "more bind group layouts than max_bind_groups " + std::to_string(d.limits.max_bind_groups);
        return p;
    }
    std::vector<VkDescriptorSetLayout> sets;
    for (size_t i = 0; i < p->groups.size(); ++i) {
        if (!p->groups[i] || !p->groups[i]->valid) {
            *error = "bind group layout " + std::to_string(i) + " is invalid";
            return p;
        }
        if (p->groups[i]->dev != dp) {
            *error = "bind group layout " + std::to_string(i) + " belongs to another device";
            return p;
        }
        sets.push_back(p->groups[i]->layout);
    }
    std::string lim = check_stage_limits(d, p->groups);
    if (!lim.empty()) {
        *error = lim;
        return p;
    }
    if (d.recording) {
        p->valid = true;
        record_created(d, *p);
        return p;
    }
    VkPipelineLayoutCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ci.setLayoutCount = uint32_t(sets.size());
    ci.pSetLayouts = sets.data();
    if (vkCreatePipelineLayout(d.device, &ci, nullptr, &p->layout) != VK_SUCCESS) {
        p->layout = VK_NULL_HANDLE;
        *error = "out of memory";
        return p;
    }
    d.set_name(VK_OBJECT_TYPE_PIPELINE_LAYOUT, uint64_t(p->layout), label);
    p->valid = true;
    return p;
}

}  // namespace

PipelineLayout Device::create_pipeline_layout(const PipelineLayoutDescriptor& desc) {
    if (!impl_) return PipelineLayout(std::make_shared<PipelineLayoutObj>());
    if (desc.immediate_size > impl_->limits.max_immediate_size) {
        auto p = std::make_shared<PipelineLayoutObj>();
        p->label = desc.label;
        impl_->report(ErrorType::Validation, "PipelineLayout " + quote(desc.label) + ": immediate_size exceeds max_immediate_size");
        return PipelineLayout(p);
    }
    std::vector<std::shared_ptr<BindGroupLayoutObj>> groups;
    for (const auto& g : desc.bind_group_layouts) groups.push_back(g.impl_);
    std::string error;
    auto p = build_pipeline_layout(*impl_, impl_, desc.label, std::move(groups), &error);
    if (!error.empty()) impl_->report(ErrorType::Validation, "PipelineLayout " + quote(desc.label) + ": " + error);
    return PipelineLayout(p);
}

// ---------------------------------------------------------------------------------------------
// Shader modules

ShaderModule Device::create_shader_module(const ShaderModuleDescriptor& desc) {
    auto m = std::make_shared<ShaderModuleObj>();
    m->dev = impl_;
    m->label = desc.label;
    m->wgsl = desc.code;
    m->spirv = desc.spirv;
    m->glsl = desc.glsl;
    m->glsl_stage = desc.glsl_stage;
    ShaderModule handle(m);
    if (!impl_) return handle;
    int sources = int(!desc.code.empty()) + int(!desc.spirv.empty()) + int(!desc.glsl.empty());
    if (sources != 1) {
        impl_->report(ErrorType::Validation, "ShaderModule " + quote(desc.label) + ": exactly one source must be given");
        return handle;
    }
    if (!desc.glsl.empty() && desc.glsl_stage != ShaderStage::Vertex && desc.glsl_stage != ShaderStage::Fragment &&
        desc.glsl_stage != ShaderStage::Compute) {
        impl_->report(ErrorType::Validation, "ShaderModule " + quote(desc.label) + ": GLSL needs exactly one stage");
        return handle;
    }
    if (!desc.code.empty()) {
#ifdef ALDER_GPU_HAS_WGSL
        auto info = wgsl::check(desc.code, desc.label.empty() ? "(unlabeled)" : desc.label);
        if (!info) {
            impl_->report(ErrorType::Validation, "ShaderModule " + quote(desc.label) + ": " + info.error.text());
            return handle;
        }
        m->info = std::move(*info);
        const bool ray_queries = std::any_of(m->info.enables.begin(), m->info.enables.end(),
                                             [](const std::string& e) { return e.find("ray_query") != std::string::npos; });
        if (ray_queries && !impl_->features.contains(Feature::RayQuery)) {
            impl_->report(ErrorType::Validation,
                          "ShaderModule " + quote(desc.label) + ": ray queries require the feature ray-query");
            return handle;
        }
#else
        impl_->report(ErrorType::Validation,
                      "ShaderModule " + quote(desc.label) + ": WGSL is not available in this build (no translator)");
        return handle;
#endif
    }
    m->valid = true;
    if (impl_->recording) record_created(*impl_, desc);
    return handle;
}

// ---------------------------------------------------------------------------------------------
// Pipelines

namespace {

// One compiled stage and, for WGSL, what it uses.
struct StageCode {
    std::vector<uint32_t> spirv;
    std::string entry = "main";
    bool reflected = false;
#ifdef ALDER_GPU_HAS_WGSL
    wgsl::EntryPointInfo info;
#endif
};

std::vector<uint32_t> compile_glsl(const std::string& src, ShaderStage stage, const std::string& label, std::string* error) {
#ifdef ALDER_GPU_HAS_WGSL
    wgsl::Stage ws = stage == ShaderStage::Vertex ? wgsl::Stage::Vertex
                     : stage == ShaderStage::Fragment ? wgsl::Stage::Fragment : wgsl::Stage::Compute;
    auto r = wgsl::compile_to_spirv(src, ws, label);
    if (r) return std::move(*r);
    *error = r.error.text();
#else
    (void)src;
    (void)stage;
    (void)label;
    *error = "GLSL needs the shader compiler, which is not in this build";
#endif
    return {};
}

bool stage_code(DeviceObj& d, const ShaderModuleObj& m, ShaderStage stage, const std::string& entry,
                const std::vector<ConstantEntry>& constants, StageCode* out, std::string* error) {
    const char* stage_name = stage == ShaderStage::Vertex ? "vertex" : stage == ShaderStage::Fragment ? "fragment" : "compute";
    if (!m.spirv.empty()) {
        out->spirv = m.spirv;
        out->entry = entry.empty() ? "main" : entry;
        return true;
    }
    if (!m.glsl.empty()) {
        if (m.glsl_stage != stage) {
            *error = "shader " + quote(m.label) + " is GLSL of another stage than " + stage_name;
            return false;
        }
        if (d.recording) return true;  // nothing is compiled for a recording device
        out->spirv = compile_glsl(m.glsl, stage, m.label, error);
        if (out->spirv.empty()) {
            *error = "shader " + quote(m.label) + ": " + *error;
            return false;
        }
        return true;
    }
#ifdef ALDER_GPU_HAS_WGSL
    std::string name = entry;
    wgsl::Stage ws = stage == ShaderStage::Vertex ? wgsl::Stage::Vertex
                     : stage == ShaderStage::Fragment ? wgsl::Stage::Fragment : wgsl::Stage::Compute;
    if (name.empty()) {
        int n = 0;
        for (const auto& ep : m.info.entry_points)
            if (ep.stage == ws) {
                name = ep.name;
                ++n;
            }
        if (n != 1) {
            *error = "shader " + quote(m.label) + " has " + std::to_string(n) + " " + stage_name +
                     " entry points; name one";
            return false;
        }
    }
    wgsl::Options opts;
    for (const auto& c : constants) opts.overrides.emplace_back(c.key, c.value);
    auto tr = wgsl::translate(m.wgsl, m.label.empty() ? "(unlabeled)" : m.label, name, opts);
    if (!tr) {
        *error = tr.error.text();
        return false;
    }
    if (tr->info.stage != ws) {
        *error = "entry point '" + name + "' of shader " + quote(m.label) + " is not a " + stage_name + " entry point";
        return false;
    }
    out->info = std::move(tr->info);
    out->reflected = true;
    if (d.recording) return true;
    auto spv = d.spirv_cache.get(tr->glsl, ws, m.label);
    if (!spv) {
        *error = spv.error.text();
        return false;
    }
    out->spirv = **spv;
    return true;
#else
    (void)d;
    (void)constants;
    *error = "WGSL is not available in this build";
    return false;
#endif
}

#ifdef ALDER_GPU_HAS_WGSL
// Layout terms of what the shader declares.
TextureViewDimension layout_dimension(wgsl::ViewDimension d) {
    static const TextureViewDimension dims[] = {TextureViewDimension::D2, TextureViewDimension::D1, TextureViewDimension::D2,
                                                TextureViewDimension::D2Array, TextureViewDimension::Cube,
                                                TextureViewDimension::CubeArray, TextureViewDimension::D3};
    return dims[size_t(d)];
}
StorageTextureAccess layout_access(wgsl::StorageAccess a) {
    return a == wgsl::StorageAccess::Read        ? StorageTextureAccess::ReadOnly
           : a == wgsl::StorageAccess::ReadWrite ? StorageTextureAccess::ReadWrite
                                                 : StorageTextureAccess::WriteOnly;
}
TextureFormat layout_format(wgsl::TexelFormat f) {
    for (size_t k = 1; k < size_t(TextureFormat::Count_); ++k)
        if (format_name(TextureFormat(k)) == wgsl::texel_format_name(f)) return TextureFormat(k);
    return TextureFormat::Undefined;
}

// Checks the shader's bindings against the layout.
std::string check_bindings(const wgsl::EntryPointInfo& info, const PipelineLayoutObj& pl, ShaderStage stage) {
    for (const auto& b : info.bindings) {
        std::string at = "binding @group(" + std::to_string(b.group) + ") @binding(" + std::to_string(b.binding) + ") '" + b.name + "': ";
        if (b.group >= pl.groups.size()) return at + "the pipeline layout has no bind group " + std::to_string(b.group);
        const BindGroupLayoutEntry* e = pl.groups[b.group]->find(b.binding);
        if (!e) return at + "missing from bind group layout " + quote(pl.groups[b.group]->label);
        if (!any(e->visibility & stage)) return at + "not visible to this stage in " + quote(pl.groups[b.group]->label);
        bool ok = true;
        switch (b.kind) {
            case wgsl::ResourceKind::UniformBuffer: ok = e->buffer.type == BufferBindingType::Uniform; break;
            case wgsl::ResourceKind::StorageBuffer: ok = e->buffer.type == BufferBindingType::Storage; break;
            case wgsl::ResourceKind::ReadOnlyStorageBuffer:
                ok = e->buffer.type == BufferBindingType::ReadOnlyStorage || e->buffer.type == BufferBindingType::Storage;
                break;
            case wgsl::ResourceKind::Sampler:
                ok = e->sampler.type == SamplerBindingType::Filtering || e->sampler.type == SamplerBindingType::NonFiltering;
                break;
            case wgsl::ResourceKind::ComparisonSampler: ok = e->sampler.type == SamplerBindingType::Comparison; break;
            case wgsl::ResourceKind::SampledTexture: {
                ok = e->texture.sample_type != TextureSampleType::Undefined &&
                     e->texture.sample_type != TextureSampleType::Depth && e->texture.multisampled == b.multisampled;
                if (ok && b.sample_type == wgsl::SampleType::Sint) ok = e->texture.sample_type == TextureSampleType::Sint;
                if (ok && b.sample_type == wgsl::SampleType::Uint) ok = e->texture.sample_type == TextureSampleType::Uint;
                if (ok && b.sample_type == wgsl::SampleType::Float)
                    ok = e->texture.sample_type == TextureSampleType::Float || e->texture.sample_type == TextureSampleType::UnfilterableFloat;
                break;
            }
            case wgsl::ResourceKind::DepthTexture:
                ok = (e->texture.sample_type == TextureSampleType::Depth ||
                      e->texture.sample_type == TextureSampleType::UnfilterableFloat) &&
                     e->texture.multisampled == b.multisampled;
                break;
            case wgsl::ResourceKind::StorageTexture:
                // The access decides the barriers, so it must be the shader's.
                ok = e->storage_texture.access == layout_access(b.access) && e->storage_texture.format == layout_format(b.format) &&
                     e->storage_texture.view_dimension == layout_dimension(b.view_dimension);
                break;
            case wgsl::ResourceKind::AccelerationStructure: ok = e->acceleration_structure; break;
        }
        if (ok && (b.kind == wgsl::ResourceKind::SampledTexture || b.kind == wgsl::ResourceKind::DepthTexture))
            ok = e->texture.view_dimension == layout_dimension(b.view_dimension);
        if (!ok) return at + "its type does not match the layout entry";
        if (b.min_binding_size > 0 && e->buffer.min_binding_size > 0 && e->buffer.min_binding_size < b.min_binding_size)
            return at + "layout min_binding_size " + std::to_string(e->buffer.min_binding_size) + " is below the shader's " +
                   std::to_string(b.min_binding_size);
        if (b.is_binding_array != (e->count > 0)) return at + "binding-array use does not match the layout";
    }
    return {};
}

// Shader buffer sizes that the layout does not already require of every bind group.
void add_min_sizes(const wgsl::EntryPointInfo& info, const PipelineLayoutObj& pl, std::vector<ShaderBufferSize>& out) {
    for (const auto& b : info.bindings) {
        if (b.min_binding_size == 0 || b.group >= pl.groups.size()) continue;
        const BindGroupLayoutEntry* e = pl.groups[b.group]->find(b.binding);
        if (!e || e->buffer.type == BufferBindingType::Undefined || e->buffer.min_binding_size >= b.min_binding_size) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](const ShaderBufferSize& s) { return s.group == b.group && s.binding == b.binding; });
        if (it == out.end()) out.push_back({b.group, b.binding, b.min_binding_size});
        else it->size = std::max(it->size, b.min_binding_size);
    }
}

void add_auto_entries(const wgsl::EntryPointInfo& info, ShaderStage stage,
                      std::vector<std::vector<BindGroupLayoutEntry>>& groups) {
    for (const auto& b : info.bindings) {
        if (groups.size() <= b.group) groups.resize(b.group + 1);
        auto& g = groups[b.group];
        auto it = std::find_if(g.begin(), g.end(), [&](const BindGroupLayoutEntry& e) { return e.binding == b.binding; });
        if (it != g.end()) {
            it->visibility |= stage;
            continue;
        }
        BindGroupLayoutEntry e{.binding = b.binding, .visibility = stage};
        TextureViewDimension vd = layout_dimension(b.view_dimension);
        switch (b.kind) {
            case wgsl::ResourceKind::UniformBuffer: e.buffer = {BufferBindingType::Uniform, false, b.min_binding_size}; break;
            case wgsl::ResourceKind::StorageBuffer: e.buffer = {BufferBindingType::Storage, false, b.min_binding_size}; break;
            case wgsl::ResourceKind::ReadOnlyStorageBuffer: e.buffer = {BufferBindingType::ReadOnlyStorage, false, b.min_binding_size}; break;
            case wgsl::ResourceKind::Sampler: e.sampler.type = SamplerBindingType::Filtering; break;
            case wgsl::ResourceKind::ComparisonSampler: e.sampler.type = SamplerBindingType::Comparison; break;
            case wgsl::ResourceKind::SampledTexture:
                e.texture.sample_type = b.sample_type == wgsl::SampleType::Sint   ? TextureSampleType::Sint
                                        : b.sample_type == wgsl::SampleType::Uint ? TextureSampleType::Uint
                                                                                   : TextureSampleType::Float;
                e.texture.view_dimension = vd;
                e.texture.multisampled = b.multisampled;
                break;
            case wgsl::ResourceKind::DepthTexture:
                e.texture.sample_type = TextureSampleType::Depth;
                e.texture.view_dimension = vd;
                e.texture.multisampled = b.multisampled;
                break;
            case wgsl::ResourceKind::StorageTexture:
                e.storage_texture.access = layout_access(b.access);
                e.storage_texture.format = layout_format(b.format);
                e.storage_texture.view_dimension = vd;
                break;
            case wgsl::ResourceKind::AccelerationStructure: e.acceleration_structure = true; break;
        }
        if (b.is_binding_array) e.count = b.array_count > 0 ? b.array_count : 1;
        g.push_back(e);
    }
}
#endif

#ifdef ALDER_GPU_HAS_WGSL
// The layout of a pipeline given none. What is wrong with its parts comes back in `why` (null
// result), so the pipeline reports one error instead of one per part.
std::shared_ptr<PipelineLayoutObj> derive_layout(Device& dev, const std::string& label,
                                                 const std::vector<std::vector<BindGroupLayoutEntry>>& groups, std::string* why) {
    dev.push_error_scope(ErrorFilter::Validation);
    PipelineLayoutDescriptor pld{.label = label};
    for (size_t i = 0; i < groups.size(); ++i)
        pld.bind_group_layouts.push_back(dev.create_bind_group_layout({.label = label + " group " + std::to_string(i), .entries = groups[i]}));
    PipelineLayout made = dev.create_pipeline_layout(pld);
    std::optional<Error> e = dev.pop_error_scope();
    if (made.is_valid()) return made.impl_;
    *why = "the derived layout is invalid" + (e ? ": " + e->message : std::string());
    return nullptr;
}
#endif

VkShaderModule make_module(DeviceObj& d, const std::vector<uint32_t>& spirv) {
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    ci.codeSize = spirv.size() * 4;
    ci.pCode = spirv.data();
    VkShaderModule m = VK_NULL_HANDLE;
    if (vkCreateShaderModule(d.device, &ci, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
    return m;
}

const VkCompareOp kCompare[] = {VK_COMPARE_OP_ALWAYS,   VK_COMPARE_OP_NEVER,         VK_COMPARE_OP_LESS,
                                VK_COMPARE_OP_EQUAL,    VK_COMPARE_OP_LESS_OR_EQUAL, VK_COMPARE_OP_GREATER,
                                VK_COMPARE_OP_NOT_EQUAL, VK_COMPARE_OP_GREATER_OR_EQUAL, VK_COMPARE_OP_ALWAYS};
const VkStencilOp kStencil[] = {VK_STENCIL_OP_KEEP, VK_STENCIL_OP_ZERO, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_INVERT,
                                VK_STENCIL_OP_INCREMENT_AND_CLAMP, VK_STENCIL_OP_DECREMENT_AND_CLAMP,
                                VK_STENCIL_OP_INCREMENT_AND_WRAP, VK_STENCIL_OP_DECREMENT_AND_WRAP};
const VkBlendFactor kBlend[] = {VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_SRC_COLOR,
                                VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR, VK_BLEND_FACTOR_SRC_ALPHA,
                                VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_FACTOR_DST_COLOR,
                                VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR, VK_BLEND_FACTOR_DST_ALPHA,
                                VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA, VK_BLEND_FACTOR_SRC_ALPHA_SATURATE,
                                VK_BLEND_FACTOR_CONSTANT_COLOR, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR,
                                VK_BLEND_FACTOR_SRC1_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR,
                                VK_BLEND_FACTOR_SRC1_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA};
const VkBlendOp kBlendOp[] = {VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_REVERSE_SUBTRACT, VK_BLEND_OP_MIN,
                              VK_BLEND_OP_MAX};

VkStencilOpState stencil_state(const StencilFaceState& s, uint32_t read, uint32_t write) {
    return {kStencil[size_t(s.fail_op)], kStencil[size_t(s.pass_op)], kStencil[size_t(s.depth_fail_op)],
            kCompare[size_t(s.compare)], read, write, 0};
}

#ifdef ALDER_GPU_HAS_WGSL
// What a vertex attribute or a colour target holds, as the sample type naming it: Float, Sint or Uint.
TextureSampleType vertex_format_kind(VertexFormat f) {
    if ((f >= VertexFormat::Uint8 && f <= VertexFormat::Uint8x4) || (f >= VertexFormat::Uint16 && f <= VertexFormat::Uint16x4) ||
        (f >= VertexFormat::Uint32 && f <= VertexFormat::Uint32x4))
        return TextureSampleType::Uint;
    if ((f >= VertexFormat::Sint8 && f <= VertexFormat::Sint8x4) || (f >= VertexFormat::Sint16 && f <= VertexFormat::Sint16x4) ||
        (f >= VertexFormat::Sint32 && f <= VertexFormat::Sint32x4))
        return TextureSampleType::Sint;
    return TextureSampleType::Float;
}
TextureSampleType numeric_kind(wgsl::ScalarKind k) {
    return k == wgsl::ScalarKind::U32 ? TextureSampleType::Uint
           : k == wgsl::ScalarKind::I32 ? TextureSampleType::Sint
                                        : TextureSampleType::Float;
}
TextureSampleType target_kind(TextureFormat f) {
    TextureSampleType s = format_info(f).sample;
    return s == TextureSampleType::Uint || s == TextureSampleType::Sint ? s : TextureSampleType::Float;
}
#endif

bool is_int_format(TextureFormat f) {
    auto s = format_info(f).sample;
    return s == TextureSampleType::Uint || s == TextureSampleType::Sint;
}

}  // namespace

RenderPipeline Device::create_render_pipeline(const RenderPipelineDescriptor& desc) {
    BEGIN_CREATE(p, RenderPipelineObj, RenderPipeline, "RenderPipeline")
    if (!desc.vertex.module.is_valid()) return fail("vertex shader module " + quote(desc.vertex.module.label()) + " is invalid");
    if (desc.fragment && !desc.fragment->module.is_valid())
        return fail("fragment shader module " + quote(desc.fragment->module.label()) + " is invalid");
    if (desc.layout && (!desc.layout.is_valid() || desc.layout.impl_->dev != impl_))
        return fail("pipeline layout " + quote(desc.layout.label()) + " is invalid or belongs to another device");

    // Fixed-function state checks.
    const Limits& L = d.limits;
    if (desc.vertex.buffers.size() > L.max_vertex_buffers) return fail("more vertex buffers than max_vertex_buffers");
    std::vector<VkVertexInputBindingDescription> vbind;
    std::vector<VkVertexInputAttributeDescription> vattr;
    std::map<uint32_t, VertexFormat> locations;
    for (uint32_t i = 0; i < desc.vertex.buffers.size(); ++i) {
        const auto& b = desc.vertex.buffers[i];
        std::string at = "vertex buffer " + std::to_string(i) + ": ";
        if (b.array_stride > L.max_vertex_buffer_array_stride) return fail(at + "array_stride exceeds max_vertex_buffer_array_stride");
        if (b.array_stride % 4) return fail(at + "array_stride must be a multiple of 4");
        p->vertex_slots.push_back({b.array_stride, 0, b.step_mode == VertexStepMode::Instance});
        if (b.attributes.empty()) continue;
        vbind.push_back({i, uint32_t(b.array_stride),
                         b.step_mode == VertexStepMode::Instance ? VK_VERTEX_INPUT_RATE_INSTANCE : VK_VERTEX_INPUT_RATE_VERTEX});
        for (const auto& a : b.attributes) {
            uint32_t sz = vertex_format_size(a.format);
            if (a.shader_location >= L.max_vertex_attributes) return fail(at + "shader_location exceeds max_vertex_attributes");
            if (locations.count(a.shader_location)) return fail(at + "shader_location " + std::to_string(a.shader_location) + " used twice");
            if (a.offset % std::min(4u, sz)) return fail(at + "attribute offset is misaligned");
            uint64_t room = b.array_stride ? b.array_stride : L.max_vertex_buffer_array_stride;
            if (sz > room || a.offset > room - sz)
                return fail(at + "attribute at offset " + std::to_string(a.offset) + " does not fit the stride");
            locations[a.shader_location] = a.format;
            p->vertex_slots.back().last_stride = std::max(p->vertex_slots.back().last_stride, a.offset + sz);
            vattr.push_back({a.shader_location, i, vertex_format_vk(a.format), uint32_t(a.offset)});
        }
    }
    if (locations.size() > L.max_vertex_attributes) return fail("more vertex attributes than max_vertex_attributes");
    bool strip = desc.primitive.topology == PrimitiveTopology::LineStrip || desc.primitive.topology == PrimitiveTopology::TriangleStrip;
    if (desc.primitive.strip_index_format != IndexFormat::Undefined && !strip)
        return fail("strip_index_format is only for strip topologies");
    if (desc.primitive.unclipped_depth && !d.features.contains(Feature::DepthClipControl))
        return fail("unclipped_depth requires the feature depth-clip-control");
    if (desc.multisample.count != 1 && desc.multisample.count != 4) return fail("multisample count must be 1 or 4");
    if (desc.multisample.alpha_to_coverage_enabled && desc.multisample.count == 1)
        return fail("alpha_to_coverage needs multisampling");
    const FormatInfo* dfi = nullptr;
    if (desc.depth_stencil) {
        dfi = &format_info(desc.depth_stencil->format);
        if (!dfi->depth && !dfi->stencil) return fail("depth_stencil format " + std::string(format_name(desc.depth_stencil->format)) + " is not a depth or stencil format");
        if (!d.features.contains(format_required_features(desc.depth_stencil->format)))
            return fail("depth_stencil format needs a feature");
        if (!dfi->depth && (desc.depth_stencil->depth_write_enabled ||
                            (desc.depth_stencil->depth_compare != CompareFunction::Always &&
                             desc.depth_stencil->depth_compare != CompareFunction::Undefined)))
            return fail("depth test or write on a format without depth");
        p->depth_format = desc.depth_stencil->format;
        p->writes_depth = desc.depth_stencil->depth_write_enabled;
        auto writes_stencil = [](const StencilFaceState& s) {
            return s.fail_op != StencilOperation::Keep || s.depth_fail_op != StencilOperation::Keep || s.pass_op != StencilOperation::Keep;
        };
        p->writes_stencil = dfi->stencil && desc.depth_stencil->stencil_write_mask != 0 &&
                            (writes_stencil(desc.depth_stencil->stencil_front) || writes_stencil(desc.depth_stencil->stencil_back));
    }
    std::vector<VkFormat> color_vk;
    std::vector<VkPipelineColorBlendAttachmentState> blends;
    if (desc.fragment) {
        if (desc.fragment->targets.size() > L.max_color_attachments) return fail("more color targets than max_color_attachments");
        uint32_t bytes = 0;
        for (size_t i = 0; i < desc.fragment->targets.size(); ++i) {
            const auto& t = desc.fragment->targets[i];
            std::string at = "color target " + std::to_string(i) + ": ";
            p->color_formats.push_back(t.format);
            VkPipelineColorBlendAttachmentState bs{};
            if (t.format == TextureFormat::Undefined) {
                color_vk.push_back(VK_FORMAT_UNDEFINED);
                blends.push_back(bs);
                continue;
            }
            const FormatInfo& fi = format_info(t.format);
            bool renderable = fi.renderable || (t.format == TextureFormat::Rg11b10Ufloat && d.features.contains(Feature::Rg11b10UfloatRenderable));
            if (!renderable || fi.depth || fi.stencil) return fail(at + "format " + std::string(format_name(t.format)) + " is not color-renderable");
            if (t.blend && (is_int_format(t.format) || fi.sample == TextureSampleType::UnfilterableFloat))
                return fail(at + "format " + std::string(format_name(t.format)) + " cannot blend");
            bytes += std::max<uint32_t>(fi.color_bytes, 4);
            color_vk.push_back(fi.vk);
            bs.colorWriteMask = VkColorComponentFlags(uint32_t(t.write_mask));
            if (t.blend) {
                bs.blendEnable = VK_TRUE;
                bs.srcColorBlendFactor = kBlend[size_t(t.blend->color.src_factor)];
                bs.dstColorBlendFactor = kBlend[size_t(t.blend->color.dst_factor)];
                bs.colorBlendOp = kBlendOp[size_t(t.blend->color.operation)];
                bs.srcAlphaBlendFactor = kBlend[size_t(t.blend->alpha.src_factor)];
                bs.dstAlphaBlendFactor = kBlend[size_t(t.blend->alpha.dst_factor)];
                bs.alphaBlendOp = kBlendOp[size_t(t.blend->alpha.operation)];
                for (const BlendComponent* c : {&t.blend->color, &t.blend->alpha}) {
                    if ((c->operation == BlendOperation::Min || c->operation == BlendOperation::Max) &&
                        (c->src_factor != BlendFactor::One || c->dst_factor != BlendFactor::One))
                        return fail(at + "min and max blending need factors one");
                    if (c->src_factor >= BlendFactor::Src1 || c->dst_factor >= BlendFactor::Src1)
                        if (!d.features.contains(Feature::DualSourceBlending))
                            return fail(at + "dual-source factors require the feature dual-source-blending");
                }
            }
            blends.push_back(bs);
        }
        if (bytes > L.max_color_attachment_bytes_per_sample) return fail("color targets exceed max_color_attachment_bytes_per_sample");
    }
    if (!desc.fragment && !desc.depth_stencil) return fail("a pipeline without fragment stage needs a depth_stencil state");
    p->sample_count = desc.multisample.count;
    p->strip_index_format = desc.primitive.strip_index_format;

    // Shaders.
    StageCode vs, fs;
    std::string err;
    if (!stage_code(d, *desc.vertex.module.impl_, ShaderStage::Vertex, desc.vertex.entry_point, desc.vertex.constants, &vs, &err))
        return fail(err);
    if (desc.fragment && !stage_code(d, *desc.fragment->module.impl_, ShaderStage::Fragment, desc.fragment->entry_point,
                                     desc.fragment->constants, &fs, &err))
        return fail(err);
#ifdef ALDER_GPU_HAS_WGSL
    if (vs.reflected) {
        for (const auto& in : vs.info.vertex_inputs) {
            auto it = locations.find(in.location);
            if (it == locations.end())
                return fail("vertex input '" + in.name + "' at location " + std::to_string(in.location) + " has no vertex attribute");
            if (vertex_format_kind(it->second) != numeric_kind(in.scalar))
                return fail("vertex input '" + in.name + "' at location " + std::to_string(in.location) +
                            " does not match its attribute format");
        }
    }
    if (desc.fragment && fs.reflected && vs.reflected) {
        // Every fragment input is a vertex output of the same type.
        for (const auto& in : fs.info.fragment_inputs) {
            auto it = std::find_if(vs.info.vertex_outputs.begin(), vs.info.vertex_outputs.end(),
                                   [&](const wgsl::InterfaceVar& v) { return v.location == in.location; });
            std::string at = "fragment input '" + in.name + "' at location " + std::to_string(in.location);
            if (it == vs.info.vertex_outputs.end()) return fail(at + " is not written by the vertex stage");
            if (it->scalar != in.scalar || it->components != in.components)
                return fail(at + " does not have the type of vertex output '" + it->name + "'");
        }
    }
    if (desc.fragment && fs.reflected) {
        for (size_t i = 0; i < p->color_formats.size(); ++i) {
            if (p->color_formats[i] == TextureFormat::Undefined) continue;
            auto it = std::find_if(fs.info.fragment_outputs.begin(), fs.info.fragment_outputs.end(),
                                   [&](const wgsl::InterfaceVar& v) { return v.location == i; });
            if (it == fs.info.fragment_outputs.end()) {
                if (desc.fragment->targets[i].write_mask != ColorWrites::None)
                    return fail("color target " + std::to_string(i) + " has no fragment output");
                continue;
            }
            if (numeric_kind(it->scalar) != target_kind(p->color_formats[i]))
                return fail("fragment output " + std::to_string(i) + " does not match the format " +
                            std::string(format_name(p->color_formats[i])));
        }
    }
#endif

    // Layout.
    std::shared_ptr<PipelineLayoutObj> layout = desc.layout.impl_;
    if (!layout) {
#ifdef ALDER_GPU_HAS_WGSL
        if (!vs.reflected || (desc.fragment && !fs.reflected)) return fail("a derived layout needs WGSL shaders");
        std::vector<std::vector<BindGroupLayoutEntry>> groups;
        add_auto_entries(vs.info, ShaderStage::Vertex, groups);
        if (desc.fragment) add_auto_entries(fs.info, ShaderStage::Fragment, groups);
        std::string why;
        layout = derive_layout(*this, desc.label, groups, &why);
        if (!layout) return fail(why);
#else
        return fail("a derived layout needs WGSL shaders");
#endif
    }
#ifdef ALDER_GPU_HAS_WGSL
    if (vs.reflected) {
        std::string e = check_bindings(vs.info, *layout, ShaderStage::Vertex);
        if (!e.empty()) return fail("vertex stage " + e);
    }
    if (desc.fragment && fs.reflected) {
        std::string e = check_bindings(fs.info, *layout, ShaderStage::Fragment);
        if (!e.empty()) return fail("fragment stage " + e);
    }
    if (vs.reflected) add_min_sizes(vs.info, *layout, p->min_sizes);
    if (desc.fragment && fs.reflected) add_min_sizes(fs.info, *layout, p->min_sizes);
#endif
    p->layout = layout;
    if (d.recording) {
        p->valid = true;
        record_created(d, desc, *layout);
        return handle;
    }

    VkShaderModule vm = make_module(d, vs.spirv);
    VkShaderModule fm = desc.fragment ? make_module(d, fs.spirv) : VK_NULL_HANDLE;
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, vm, vs.entry.c_str(), nullptr};
    stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT, fm, fs.entry.c_str(), nullptr};
    VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vi.vertexBindingDescriptionCount = uint32_t(vbind.size());
    vi.pVertexBindingDescriptions = vbind.data();
    vi.vertexAttributeDescriptionCount = uint32_t(vattr.size());
    vi.pVertexAttributeDescriptions = vattr.data();
    static const VkPrimitiveTopology topo[] = {VK_PRIMITIVE_TOPOLOGY_POINT_LIST, VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
                                               VK_PRIMITIVE_TOPOLOGY_LINE_STRIP, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
                                               VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP};
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = topo[size_t(desc.primitive.topology)];
    ia.primitiveRestartEnable = strip && desc.primitive.strip_index_format != IndexFormat::Undefined;
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.depthClampEnable = desc.primitive.unclipped_depth;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = desc.primitive.cull_mode == CullMode::Front  ? VK_CULL_MODE_FRONT_BIT
                  : desc.primitive.cull_mode == CullMode::Back ? VK_CULL_MODE_BACK_BIT
                                                               : VK_CULL_MODE_NONE;
    // The viewport is flipped (negative height), which keeps WebGPU's winding meaning.
    rs.frontFace = desc.primitive.front_face == FrontFace::Ccw ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
    rs.lineWidth = 1.0f;
    if (desc.depth_stencil && (desc.depth_stencil->depth_bias || desc.depth_stencil->depth_bias_slope_scale)) {
        rs.depthBiasEnable = VK_TRUE;
        rs.depthBiasConstantFactor = float(desc.depth_stencil->depth_bias);
        rs.depthBiasSlopeFactor = desc.depth_stencil->depth_bias_slope_scale;
        rs.depthBiasClamp = desc.depth_stencil->depth_bias_clamp;
    }
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VkSampleCountFlagBits(desc.multisample.count);
    VkSampleMask mask = desc.multisample.mask;
    ms.pSampleMask = &mask;
    ms.alphaToCoverageEnable = desc.multisample.alpha_to_coverage_enabled;
    VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    if (desc.depth_stencil) {
        const auto& s = *desc.depth_stencil;
        ds.depthTestEnable = dfi->depth;
        ds.depthWriteEnable = s.depth_write_enabled;
        ds.depthCompareOp = kCompare[size_t(s.depth_compare)];
        ds.stencilTestEnable = dfi->stencil;
        ds.front = stencil_state(s.stencil_front, s.stencil_read_mask, s.stencil_write_mask);
        ds.back = stencil_state(s.stencil_back, s.stencil_read_mask, s.stencil_write_mask);
    }
    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = uint32_t(blends.size());
    cb.pAttachments = blends.data();
    VkDynamicState dyn[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_BLEND_CONSTANTS,
                            VK_DYNAMIC_STATE_STENCIL_REFERENCE};
    VkPipelineDynamicStateCreateInfo dy{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dy.dynamicStateCount = 4;
    dy.pDynamicStates = dyn;
    VkPipelineRenderingCreateInfo ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    ri.colorAttachmentCount = uint32_t(color_vk.size());
    ri.pColorAttachmentFormats = color_vk.data();
    if (dfi) {
        if (dfi->depth) ri.depthAttachmentFormat = dfi->vk;
        if (dfi->stencil) ri.stencilAttachmentFormat = dfi->vk;
    }
    VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    ci.pNext = &ri;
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
    ci.layout = layout->layout;
    VkResult r = (vm && (fm || !desc.fragment))
                     ? vkCreateGraphicsPipelines(d.device, VK_NULL_HANDLE, 1, &ci, nullptr, &p->pipeline)
                     : VK_ERROR_INITIALIZATION_FAILED;
    if (vm) vkDestroyShaderModule(d.device, vm, nullptr);
    if (fm) vkDestroyShaderModule(d.device, fm, nullptr);
    return done(r, p->pipeline, VK_OBJECT_TYPE_PIPELINE, ErrorType::Internal, "the driver failed to build it");
}

ComputePipeline Device::create_compute_pipeline(const ComputePipelineDescriptor& desc) {
    BEGIN_CREATE(p, ComputePipelineObj, ComputePipeline, "ComputePipeline")
    if (!desc.module.is_valid()) return fail("shader module " + quote(desc.module.label()) + " is invalid");
    if (desc.layout && (!desc.layout.is_valid() || desc.layout.impl_->dev != impl_))
        return fail("pipeline layout " + quote(desc.layout.label()) + " is invalid or belongs to another device");
    StageCode cs;
    std::string err;
    if (!stage_code(d, *desc.module.impl_, ShaderStage::Compute, desc.entry_point, desc.constants, &cs, &err)) return fail(err);
    std::shared_ptr<PipelineLayoutObj> layout = desc.layout.impl_;
#ifdef ALDER_GPU_HAS_WGSL
    if (cs.reflected) {
        const Limits& L = d.limits;
        const uint32_t* w = cs.info.workgroup_size;
        if (w[0] > L.max_compute_workgroup_size_x || w[1] > L.max_compute_workgroup_size_y ||
            w[2] > L.max_compute_workgroup_size_z || uint64_t(w[0]) * w[1] * w[2] > L.max_compute_invocations_per_workgroup)
            return fail("workgroup size exceeds the device limits");
        if (cs.info.workgroup_storage_size > L.max_compute_workgroup_storage_size)
            return fail("workgroup variables take " + std::to_string(cs.info.workgroup_storage_size) +
                        " bytes, more than max_compute_workgroup_storage_size " +
                        std::to_string(L.max_compute_workgroup_storage_size));
    }
    if (!layout) {
        if (!cs.reflected) return fail("a derived layout needs a WGSL shader");
        std::vector<std::vector<BindGroupLayoutEntry>> groups;
        add_auto_entries(cs.info, ShaderStage::Compute, groups);
        std::string why;
        layout = derive_layout(*this, desc.label, groups, &why);
        if (!layout) return fail(why);
    }
    if (cs.reflected) {
        std::string e = check_bindings(cs.info, *layout, ShaderStage::Compute);
        if (!e.empty()) return fail("compute stage " + e);
        add_min_sizes(cs.info, *layout, p->min_sizes);
    }
#endif
    if (!layout) return fail("a derived layout needs a WGSL shader");
    p->layout = layout;
    if (d.recording) {
        p->valid = true;
        record_created(d, desc, *layout);
        return handle;
    }
    VkShaderModule m = make_module(d, cs.spirv);
    VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT, m, cs.entry.c_str(), nullptr};
    ci.layout = layout->layout;
    VkResult r = m ? vkCreateComputePipelines(d.device, VK_NULL_HANDLE, 1, &ci, nullptr, &p->pipeline) : VK_ERROR_INITIALIZATION_FAILED;
    if (m) vkDestroyShaderModule(d.device, m, nullptr);
    return done(r, p->pipeline, VK_OBJECT_TYPE_PIPELINE, ErrorType::Internal, "the driver failed to build it");
}

namespace {
template <typename Obj>
BindGroupLayout layout_at(Obj* p, const char* kind, uint32_t index) {
    if (!p || !p->valid || index >= p->layout->groups.size()) {
        if (p && p->dev)
            p->dev->report(ErrorType::Validation, std::string(kind) + " " + quote(p->label) + ": no bind group layout " +
                                                      std::to_string(index));
        return BindGroupLayout(std::make_shared<BindGroupLayoutObj>());
    }
    return BindGroupLayout(p->layout->groups[index]);
}
}  // namespace

BindGroupLayout RenderPipeline::get_bind_group_layout(uint32_t index) const {
    return layout_at(impl_.get(), "RenderPipeline", index);
}

BindGroupLayout ComputePipeline::get_bind_group_layout(uint32_t index) const {
    return layout_at(impl_.get(), "ComputePipeline", index);
}

}  // namespace gpu
