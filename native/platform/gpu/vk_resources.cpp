// The Vulkan side of buffers, textures, views, samplers, query sets and acceleration structures:
// each function makes the driver's object for a descriptor whose checks (resources.cpp) have passed.
#include "platform/gpu/internal.hpp"

#include <algorithm>

namespace gpu::detail {

// Creates and destroys the Vulkan objects behind buffers, textures, views, samplers, query sets
// and acceleration structures. The create functions fill an object that the caller already owns,
// in the order handle, memory, then name or address. When a later step fails they return at once
// and leave the earlier handles in the object, whose destructor releases them. Acceleration
// structures are first measured by a size query and then built over a buffer of their own by
// make_structure.
BufferObj::~BufferObj() {
    if (!dev || !dev->device) return;
    if (buffer) vkDestroyBuffer(dev->device, buffer, nullptr);
    dev->memory.free(memory);
}
// A texture with swapchain set owns neither image nor memory, since Vulkan destroys such images
// together with their swapchain. Otherwise the image goes before the memory it is bound to.
TextureObj::~TextureObj() {
    if (!dev || !dev->device || swapchain) return;
    if (image) vkDestroyImage(dev->device, image, nullptr);
    dev->memory.free(memory);
}
// The view has no device pointer of its own and reaches the device through its texture.
// sample_view exists only for some depth-stencil views, so it is checked separately.
TextureViewObj::~TextureViewObj() {
    if (view && tex && tex->dev) vkDestroyImageView(tex->dev->device, view, nullptr);
    if (sample_view && tex && tex->dev) vkDestroyImageView(tex->dev->device, sample_view, nullptr);
}
SamplerObj::~SamplerObj() {
    if (sampler && dev) vkDestroySampler(dev->device, sampler, nullptr);
}
QuerySetObj::~QuerySetObj() {
    if (pool && dev) vkDestroyQueryPool(dev->device, pool, nullptr);
}
// The order matters: the structure lives inside the buffer, and the buffer is bound to the memory,
// so they are released from the outside in.
AccelStructObj::~AccelStructObj() {
    if (!dev || !dev->device) return;
    if (as && dev->as) dev->as.destroy(dev->device, as, nullptr);
    if (buffer) vkDestroyBuffer(dev->device, buffer, nullptr);
    dev->memory.free(memory);
}

// Makes a buffer from raw Vulkan usage bits and returns null on any failure; the shared pointer's
// destructor then releases what was already made. The DeviceObj must itself be held by a
// shared_ptr, because shared_from_this is called.
std::shared_ptr<BufferObj> DeviceObj::internal_buffer(uint64_t size, VkBufferUsageFlags usage, bool host) {
    auto b = std::make_shared<BufferObj>();
    b->dev = shared_from_this();
    b->size = size;
    VkBufferCreateInfo ci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Vulkan refuses a buffer of size 0, so small requests are raised to 16 bytes. b->size keeps
    // the requested value: a request for 0 gives size 0 over a 16 byte buffer.
    ci.size = std::max<uint64_t>(16, size);
    ci.usage = usage | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    if (vkCreateBuffer(device, &ci, nullptr, &b->buffer) != VK_SUCCESS) {
        b->buffer = VK_NULL_HANDLE;
        return nullptr;
    }
    if (bind_buffer_memory(b->buffer, host, MemoryKind::AddressedBuffer, &b->memory) != VK_SUCCESS) return nullptr;
    // The caller asked to reach the memory from the CPU, so a buffer without a host pointer is of
    // no use and counts as a failure.
    if (host && !b->memory.host) return nullptr;
    b->host = b->memory.host;
    VkBufferDeviceAddressInfo ai{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    ai.buffer = b->buffer;
    // Valid only after memory is bound, and only because the address usage bit was added above.
    b->address = vkGetBufferDeviceAddress(device, &ai);
    b->valid = true;
    return b;
}

namespace {

// Used for images and for their views, so a view's usage bits are derived just as its image's
// were. Copy usage is always included, whatever the texture asked for. A render attachment becomes
// depth-stencil or colour usage according to the format, as Vulkan keeps those two apart.
VkImageUsageFlags image_usage(TextureUsage u, const FormatInfo& fi) {
    VkImageUsageFlags r = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (any(u & TextureUsage::TextureBinding)) r |= VK_IMAGE_USAGE_SAMPLED_BIT;
    if (any(u & TextureUsage::StorageBinding)) r |= VK_IMAGE_USAGE_STORAGE_BIT;
    if (any(u & TextureUsage::RenderAttachment))
        r |= (fi.depth || fi.stencil) ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                                      : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    return r;
}

VkBuildAccelerationStructureFlagsKHR build_flags(AccelerationStructureFlags f) {
    VkBuildAccelerationStructureFlagsKHR r = 0;
    if (any(f & AccelerationStructureFlags::AllowUpdate)) r |= VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR;
    if (any(f & AccelerationStructureFlags::AllowCompaction))
        r |= VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_COMPACTION_BIT_KHR;
    if (any(f & AccelerationStructureFlags::PreferFastTrace))
        r |= VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
    if (any(f & AccelerationStructureFlags::PreferFastBuild))
        r |= VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_BUILD_BIT_KHR;
    if (any(f & AccelerationStructureFlags::LowMemory)) r |= VK_BUILD_ACCELERATION_STRUCTURE_LOW_MEMORY_BIT_KHR;
    return r;
}

// Makes the structure's buffer and object of the queried size; null, or what failed.
const char* make_structure(DeviceObj& d, AccelStructObj& o, VkAccelerationStructureTypeKHR type,
                           const VkAccelerationStructureBuildSizesInfoKHR& sizes) {
    // Stored before anything can fail. The two scratch sizes are what later builds and updates of
    // this structure need, so they are kept along with its own size.
    o.sizes = {sizes.accelerationStructureSize, sizes.buildScratchSize, sizes.updateScratchSize};
    VkBufferCreateInfo ci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Raised to at least 256 bytes; a structure of 100 bytes gets a 256 byte buffer, while ai.size
    // below still passes the exact 100. The structure starts at offset 0 of the buffer.
    ci.size = std::max<uint64_t>(256, sizes.accelerationStructureSize);
    ci.usage = VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    if (vkCreateBuffer(d.device, &ci, nullptr, &o.buffer) != VK_SUCCESS) {
        o.buffer = VK_NULL_HANDLE;
        return "out of memory";
    }
    if (d.bind_buffer_memory(o.buffer, false, MemoryKind::AddressedBuffer, &o.memory) != VK_SUCCESS)
        return "out of memory";
    VkAccelerationStructureCreateInfoKHR ai{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
    ai.buffer = o.buffer;
    ai.size = sizes.accelerationStructureSize;
    ai.type = type;
    // The buffer must have its memory bound before this call. If it fails, o.as is cleared and the
    // destructor releases only the buffer and memory.
    if (d.as.create(d.device, &ai, nullptr, &o.as) != VK_SUCCESS) {
        o.as = VK_NULL_HANDLE;
        return "the driver could not create it";
    }
    VkAccelerationStructureDeviceAddressInfoKHR adi{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR};
    adi.accelerationStructure = o.as;
    // The address of the structure itself, not of its buffer; this is what a top level instance
    // refers to.
    o.address = d.as.address(d.device, &adi);
    d.set_name(VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_KHR, uint64_t(o.as), o.label);
    return nullptr;
}

}  // namespace

// vk_size is what Vulkan allocates and is passed apart from the object, so the caller may round it
// up. Copy usage is always added to what the descriptor asks for.
VkResult vk_create_buffer(DeviceObj& d, BufferObj& b, uint64_t vk_size, std::string* why) {
    VkBufferCreateInfo ci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    ci.size = vk_size;
    ci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    if (any(b.usage & BufferUsage::Index)) ci.usage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
    if (any(b.usage & BufferUsage::Vertex)) ci.usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    if (any(b.usage & BufferUsage::Uniform)) ci.usage |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    if (any(b.usage & BufferUsage::Storage)) ci.usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    if (any(b.usage & BufferUsage::Indirect)) ci.usage |= VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
    // Acceleration structure builds read their input through device addresses. That one fact
    // decides three things that must agree: the usage bits, the memory kind and the address query
    // further down.
    const bool as_input = any(b.usage & (BufferUsage::BlasInput | BufferUsage::TlasInput));
    if (as_input)
        ci.usage |= VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR |
                    VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult r = vkCreateBuffer(d.device, &ci, nullptr, &b.buffer);
    if (r != VK_SUCCESS) {
        b.buffer = VK_NULL_HANDLE;
        return r;
    }
    // Either map direction asks for memory the CPU can reach; b.host below then takes over the
    // pointer from the allocation.
    const bool mappable = any(b.usage & (BufferUsage::MapRead | BufferUsage::MapWrite));
    r = d.bind_buffer_memory(b.buffer, mappable, as_input ? MemoryKind::AddressedBuffer : MemoryKind::Buffer,
                             &b.memory, why);
    if (r != VK_SUCCESS) return r;
    if (as_input) {
        VkBufferDeviceAddressInfo ai{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
        ai.buffer = b.buffer;
        b.address = vkGetBufferDeviceAddress(d.device, &ai);
    }
    d.set_name(VK_OBJECT_TYPE_BUFFER, uint64_t(b.buffer), b.label);
    b.host = b.memory.host;
    return VK_SUCCESS;
}

// Fills the whole create info first, asks the driver whether it supports that combination, and
// only then makes the image and binds its memory. t.desc and t.layers must be set beforehand.
VkResult vk_create_texture(DeviceObj& d, TextureObj& t, bool mutable_format, std::string* why) {
    const TextureDescriptor& desc = t.desc;
    const Extent3d& s = desc.size;
    const FormatInfo& fi = format_info(desc.format);
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = desc.dimension == TextureDimension::D1   ? VK_IMAGE_TYPE_1D
                   : desc.dimension == TextureDimension::D2 ? VK_IMAGE_TYPE_2D
                                                            : VK_IMAGE_TYPE_3D;
    ci.format = fi.vk;
    // depth_or_array_layers is a depth only for 3D textures. A 256 by 256 2D texture with 6 layers
    // gets extent 256, 256, 1, and its 6 goes into arrayLayers through t.layers.
    ci.extent = {s.width, s.height, desc.dimension == TextureDimension::D3 ? s.depth_or_array_layers : 1};
    ci.mipLevels = desc.mip_level_count;
    ci.arrayLayers = t.layers;
    ci.samples = VkSampleCountFlagBits(desc.sample_count);
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = image_usage(desc.usage, fi);
    // The contents start out undefined, so the image needs a layout transition before its first
    // use.
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Vulkan allows views in another format only if the image was created with this flag.
    if (mutable_format) ci.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    // Cube views need this flag at creation, when it is not yet known whether one will be made, so
    // every image that could serve gets it. Six layers of 256 by 256 qualify; five layers, or 256
    // by 128, do not.
    if (desc.dimension == TextureDimension::D2 && t.layers >= 6 && s.width == s.height)
        ci.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    VkImageFormatProperties ifp{};
    // Asked with exactly the usage and flags used below, so any change to ci belongs above this
    // call. It turns an unsupported combination into a clear error before an image is created.
    if (vkGetPhysicalDeviceImageFormatProperties(d.phys, ci.format, ci.imageType, ci.tiling, ci.usage, ci.flags,
                                                 &ifp) != VK_SUCCESS)
        return VK_ERROR_FORMAT_NOT_SUPPORTED;
    VkResult r = vkCreateImage(d.device, &ci, nullptr, &t.image);
    if (r != VK_SUCCESS) {
        t.image = VK_NULL_HANDLE;
        return r;
    }
    r = d.bind_image_memory(t.image, &t.memory, why);
    if (r != VK_SUCCESS) return r;
    d.set_name(VK_OBJECT_TYPE_IMAGE, uint64_t(t.image), t.label);
    return VK_SUCCESS;
}

// Makes the main view and, for some depth-stencil views, a second one for sampling. The mip and
// layer ranges are passed on as they stand, so v must already hold resolved counts.
VkResult vk_create_texture_view(DeviceObj& d, TextureViewObj& v) {
    const TextureObj& t = *v.tex;
    const FormatInfo& tfi = format_info(t.desc.format);
    VkImageViewUsageCreateInfo uci{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO};
    // Limits the view to its own usage instead of inheriting all of the image's, which matters
    // when the view's format supports fewer uses than the texture's format.
    uci.usage = image_usage(v.usage, tfi);
    VkImageViewCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    ci.pNext = &uci;
    ci.image = t.image;
    // Indexed by the view dimension's enum value; slot 0, like slot 2, gives a plain 2D view.
    static const VkImageViewType types[] = {
        VK_IMAGE_VIEW_TYPE_2D,   VK_IMAGE_VIEW_TYPE_1D,         VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D_ARRAY,
        VK_IMAGE_VIEW_TYPE_CUBE, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, VK_IMAGE_VIEW_TYPE_3D};
    ci.viewType = types[size_t(v.dimension)];
    // An aspect of a combined depth-stencil format is viewed in the texture's own format.
    ci.format = (v.aspect != TextureAspect::All && tfi.depth && tfi.stencil) ? tfi.vk : format_info(v.format).vk;
    ci.subresourceRange = {v.vk_aspect, v.base_mip, v.mip_count, v.base_layer, v.layer_count};
    VkResult r = vkCreateImageView(d.device, &ci, nullptr, &v.view);
    if (r != VK_SUCCESS) {
        v.view = VK_NULL_HANDLE;
        return r;
    }
    // An attachment view covers both aspects, but Vulkan lets a sampled descriptor name only one.
    // The second view is therefore made here, and vk_write_bind_group picks it for sampled
    // bindings.
    if (v.vk_aspect == (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT) &&
        any(v.usage & TextureUsage::TextureBinding)) {
        // Sampling a combined depth-stencil view reads its depth.
        uci.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
        // ci still points to uci, so changing the usage and the aspect is enough to reuse it;
        // format, mips and layers stay those of the main view.
        ci.subresourceRange.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
        if (vkCreateImageView(d.device, &ci, nullptr, &v.sample_view) != VK_SUCCESS) v.sample_view = VK_NULL_HANDLE;
    }
    return VK_SUCCESS;
}

VkResult vk_create_sampler(DeviceObj& d, SamplerObj& s, const SamplerDescriptor& desc) {
    // Any mode other than the two repeating ones, including an unset one, clamps to the edge.
    auto am = [](AddressMode m) {
        return m == AddressMode::Repeat         ? VK_SAMPLER_ADDRESS_MODE_REPEAT
               : m == AddressMode::MirrorRepeat ? VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT
                                                : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    };
    // Indexed by the CompareFunction value. Slot 0 is a filler for an undefined comparison, for
    // which compareEnable is off and the operation is not used.
    static const VkCompareOp cmp[] = {
        VK_COMPARE_OP_NEVER,         VK_COMPARE_OP_NEVER,   VK_COMPARE_OP_LESS,      VK_COMPARE_OP_EQUAL,
        VK_COMPARE_OP_LESS_OR_EQUAL, VK_COMPARE_OP_GREATER, VK_COMPARE_OP_NOT_EQUAL, VK_COMPARE_OP_GREATER_OR_EQUAL,
        VK_COMPARE_OP_ALWAYS};
    VkSamplerCreateInfo ci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    ci.magFilter = desc.mag_filter == FilterMode::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    ci.minFilter = desc.min_filter == FilterMode::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    ci.mipmapMode =
        desc.mipmap_filter == MipmapFilterMode::Linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    ci.addressModeU = am(desc.address_mode_u);
    ci.addressModeV = am(desc.address_mode_v);
    ci.addressModeW = am(desc.address_mode_w);
    // The request is capped by the device: 16 on a device with a limit of 8 gives 8. A result of 1
    // or less turns anisotropy off, and maxAnisotropy is then kept at 1.
    const float aniso = std::min(float(desc.max_anisotropy), d.max_anisotropy);
    ci.anisotropyEnable = aniso > 1.0f;
    ci.maxAnisotropy = std::max(1.0f, aniso);
    ci.compareEnable = desc.compare != CompareFunction::Undefined;
    ci.compareOp = cmp[size_t(desc.compare)];
    ci.minLod = desc.lod_min_clamp;
    ci.maxLod = desc.lod_max_clamp;
    // Has no effect, because none of the address modes chosen above samples the border.
    ci.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    return vkCreateSampler(d.device, &ci, nullptr, &s.sampler);
}

// Every type other than Timestamp becomes an occlusion pool. Vulkan requires queries to be reset
// before their first use, which is not done here.
VkResult vk_create_query_pool(DeviceObj& d, QuerySetObj& q) {
    VkQueryPoolCreateInfo ci{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    ci.queryType = q.type == QueryType::Timestamp ? VK_QUERY_TYPE_TIMESTAMP : VK_QUERY_TYPE_OCCLUSION;
    ci.queryCount = q.count;
    return vkCreateQueryPool(d.device, &ci, nullptr, &q.pool);
}

// Describes the shape of one triangle geometry without any buffer addresses. That is enough for a
// size query, but a real build also needs the vertex and index addresses filled in.
VkAccelerationStructureGeometryKHR triangle_geometry(const BlasTriangleGeometrySizeDescriptor& g) {
    VkAccelerationStructureGeometryKHR geo{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    geo.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
    auto& t = geo.geometry.triangles;
    t.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
    t.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
    // Three 32-bit floats, 3 * 4 = 12 bytes, so positions are taken as tightly packed.
    t.vertexStride = 12;
    // The highest vertex index, not a count: 100 vertices give 99. The test keeps 0 vertices from
    // wrapping round to the largest unsigned value.
    t.maxVertex = g.vertex_count ? g.vertex_count - 1 : 0;
    t.indexType = g.index_format == IndexFormat::Uint16   ? VK_INDEX_TYPE_UINT16
                  : g.index_format == IndexFormat::Uint32 ? VK_INDEX_TYPE_UINT32
                                                          : VK_INDEX_TYPE_NONE_KHR;
    if (any(g.flags & AccelerationStructureGeometryFlags::Opaque)) geo.flags |= VK_GEOMETRY_OPAQUE_BIT_KHR;
    if (any(g.flags & AccelerationStructureGeometryFlags::NoDuplicateAnyHitInvocation))
        geo.flags |= VK_GEOMETRY_NO_DUPLICATE_ANY_HIT_INVOCATION_BIT_KHR;
    return geo;
}

// Makes the mapping available outside the unnamed namespace. A build should use the same flags as
// the size query, since the sizes depend on them.
VkBuildAccelerationStructureFlagsKHR vk_build_flags(AccelerationStructureFlags f) { return build_flags(f); }

// Asks the driver how large a structure for these geometries can get, then makes one of that size.
// Nothing is built here. Returns null on success, or a text saying what failed.
const char* vk_create_blas(DeviceObj& d, BlasObj& b) {
    std::vector<VkAccelerationStructureGeometryKHR> geos;
    std::vector<uint32_t> counts;
    for (const auto& g : b.geometries) {
        geos.push_back(triangle_geometry(g));
        // Triangles, not vertices, one count per geometry in the same order as geos. Without an
        // index format 36 vertices give 12; with one, 36 indices give 12 whatever the vertex
        // count.
        counts.push_back(g.index_format == IndexFormat::Undefined ? g.vertex_count / 3 : g.index_count / 3);
    }
    VkAccelerationStructureBuildGeometryInfoKHR bi{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    bi.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
    bi.flags = build_flags(b.flags);
    bi.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    bi.geometryCount = uint32_t(geos.size());
    bi.pGeometries = geos.data();
    VkAccelerationStructureBuildSizesInfoKHR sizes{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
    d.as.build_sizes(d.device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &bi, counts.data(), &sizes);
    return make_structure(d, b, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, sizes);
}

// A top level structure has a single geometry holding all instances, so one count is enough and
// the address of max_instances serves as the array. Sizing for the maximum leaves room for builds
// with fewer instances.
const char* vk_create_tlas(DeviceObj& d, TlasObj& t) {
    VkAccelerationStructureGeometryKHR geo{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    geo.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
    geo.geometry.instances.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
    VkAccelerationStructureBuildGeometryInfoKHR bi{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    bi.type = VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
    bi.flags = build_flags(t.flags);
    bi.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    bi.geometryCount = 1;
    bi.pGeometries = &geo;
    VkAccelerationStructureBuildSizesInfoKHR sizes{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
    d.as.build_sizes(d.device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &bi, &t.max_instances, &sizes);
    return make_structure(d, t, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, sizes);
}

}  // namespace gpu::detail
