// Buffers, textures, views, samplers, query sets and acceleration structures.
#include "platform/gpu/internal.hpp"

#include <algorithm>
#include <cstring>

namespace gpu {
using namespace detail;

namespace detail {

BufferObj::~BufferObj() {
    if (!dev || !dev->device) return;
    if (host) vkUnmapMemory(dev->device, memory);
    if (buffer) vkDestroyBuffer(dev->device, buffer, nullptr);
    if (memory) vkFreeMemory(dev->device, memory, nullptr);
}
TextureObj::~TextureObj() {
    if (!dev || !dev->device || swapchain) return;
    if (image) vkDestroyImage(dev->device, image, nullptr);
    if (memory) vkFreeMemory(dev->device, memory, nullptr);
}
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
AccelStructObj::~AccelStructObj() {
    if (!dev || !dev->device) return;
    if (as && dev->as) dev->as.destroy(dev->device, as, nullptr);
    if (buffer) vkDestroyBuffer(dev->device, buffer, nullptr);
    if (memory) vkFreeMemory(dev->device, memory, nullptr);
}

std::shared_ptr<BufferObj> DeviceObj::internal_buffer(uint64_t size, VkBufferUsageFlags usage, bool host) {
    auto b = std::make_shared<BufferObj>();
    b->dev = shared_from_this();
    b->size = size;
    VkBufferCreateInfo ci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    ci.size = std::max<uint64_t>(16, size);
    ci.usage = usage | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    if (vkCreateBuffer(device, &ci, nullptr, &b->buffer) != VK_SUCCESS) {
        b->buffer = VK_NULL_HANDLE;
        return nullptr;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, b->buffer, &req);
    bool visible = false;
    void* p = nullptr;
    if (allocate(req, host, &b->memory, &visible, true) != VK_SUCCESS) {
        b->memory = VK_NULL_HANDLE;
        return nullptr;
    }
    vkBindBufferMemory(device, b->buffer, b->memory, 0);
    if (host && (!visible || vkMapMemory(device, b->memory, 0, VK_WHOLE_SIZE, 0, &p) != VK_SUCCESS)) return nullptr;
    b->host = static_cast<uint8_t*>(p);
    VkBufferDeviceAddressInfo ai{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    ai.buffer = b->buffer;
    b->address = vkGetBufferDeviceAddress(device, &ai);
    b->valid = true;
    return b;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Buffers

namespace {
void mapped_at_creation(BufferObj& b) {
    b.map_state = MapState::Mapped;
    b.map_mode = MapMode::Write;
    b.map_offset = 0;
    b.map_size = b.size;
}
}  // namespace

Buffer Device::create_buffer(const BufferDescriptor& desc) {
    BEGIN_CREATE(b, BufferObj, Buffer, "Buffer")
    b->size = desc.size;
    b->usage = desc.usage;
    if (desc.usage == BufferUsage::None) return fail("usage must not be empty");
    if (any(desc.usage & BufferUsage::MapRead) && !contains(BufferUsage::MapRead | BufferUsage::CopyDst, desc.usage))
        return fail("map-read may only be combined with copy-dst");
    if (any(desc.usage & BufferUsage::MapWrite) && !contains(BufferUsage::MapWrite | BufferUsage::CopySrc, desc.usage))
        return fail("map-write may only be combined with copy-src");
    if (any(desc.usage & (BufferUsage::BlasInput | BufferUsage::TlasInput)) && !d.features.contains(Feature::RayQuery))
        return fail("acceleration-structure input usage requires the ray-query feature");
    if (desc.size > d.limits.max_buffer_size)
        return fail("size " + std::to_string(desc.size) + " exceeds max_buffer_size " + std::to_string(d.limits.max_buffer_size));
    if (desc.mapped_at_creation && desc.size % 4 != 0) return fail("mapped_at_creation needs a size that is a multiple of 4");
    if (d.recording) {
        // Only what the host can see needs bytes: mapped ranges and the queue writes into them.
        if (any(desc.usage & (BufferUsage::MapRead | BufferUsage::MapWrite)) || desc.mapped_at_creation) {
            b->shadow.assign(size_t(std::max<uint64_t>(4, desc.size)), 0);
            b->host = b->shadow.data();
        }
        b->state.initialized = true;
        b->valid = true;
        record_created(d, desc);
        if (desc.mapped_at_creation) mapped_at_creation(*b);
        return handle;
    }

    VkBufferCreateInfo ci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    ci.size = std::max<uint64_t>(4, (desc.size + 3) & ~uint64_t(3));
    ci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    if (any(desc.usage & BufferUsage::Index)) ci.usage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
    if (any(desc.usage & BufferUsage::Vertex)) ci.usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    if (any(desc.usage & BufferUsage::Uniform)) ci.usage |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    if (any(desc.usage & BufferUsage::Storage)) ci.usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    if (any(desc.usage & BufferUsage::Indirect)) ci.usage |= VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
    const bool as_input = any(desc.usage & (BufferUsage::BlasInput | BufferUsage::TlasInput));
    if (as_input)
        ci.usage |= VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (vkCreateBuffer(d.device, &ci, nullptr, &b->buffer) != VK_SUCCESS) {
        b->buffer = VK_NULL_HANDLE;
        d.report(ErrorType::OutOfMemory, "Buffer " + quote(desc.label) + ": out of memory");
        return handle;
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(d.device, b->buffer, &req);
    bool mappable = any(desc.usage & (BufferUsage::MapRead | BufferUsage::MapWrite));
    bool host_visible = false;
    if (d.allocate(req, mappable, &b->memory, &host_visible, as_input) != VK_SUCCESS) {
        b->memory = VK_NULL_HANDLE;
        d.report(ErrorType::OutOfMemory, "Buffer " + quote(desc.label) + ": out of memory");
        return handle;
    }
    vkBindBufferMemory(d.device, b->buffer, b->memory, 0);
    if (as_input) {
        VkBufferDeviceAddressInfo ai{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
        ai.buffer = b->buffer;
        b->address = vkGetBufferDeviceAddress(d.device, &ai);
    }
    d.set_name(VK_OBJECT_TYPE_BUFFER, uint64_t(b->buffer), desc.label);
    if (host_visible) {
        void* p = nullptr;
        if (vkMapMemory(d.device, b->memory, 0, VK_WHOLE_SIZE, 0, &p) == VK_SUCCESS) b->host = static_cast<uint8_t*>(p);
    }
    b->valid = true;
    if (b->host) {
        std::memset(b->host, 0, size_t(ci.size));
        b->state.initialized = true;
    } else {
        // Device memory starts as garbage: clear it ahead of the next submit.
        std::lock_guard<std::mutex> lock(d.queue_mu);
        d.pending.cmds.push_back(Cmd{.op = Op::ClearBuffer, .x = 0, .y = ci.size, .p = b.get()});
        d.pending.refs.push_back(b);
    }
    if (desc.mapped_at_creation) {
        if (!b->host) {
            BufferDescriptor sd{.label = desc.label + " (staging)", .size = ci.size, .usage = BufferUsage::MapWrite | BufferUsage::CopySrc};
            Buffer staging = create_buffer(sd);
            if (!staging.is_valid()) {
                b->valid = false;
                return handle;
            }
            b->creation_staging = staging.impl_;
        }
        mapped_at_creation(*b);
    }
    return handle;
}

uint64_t Buffer::size() const { return impl_ ? impl_->size : 0; }
BufferUsage Buffer::usage() const { return impl_ ? impl_->usage : BufferUsage::None; }
MapState Buffer::map_state() const { return impl_ ? impl_->map_state : MapState::Unmapped; }

void Buffer::map_async(MapMode mode, uint64_t offset, uint64_t size,
                       std::function<void(MapAsyncStatus, std::string_view)> callback) {
    if (!impl_ || !impl_->dev) {
        if (callback) callback(MapAsyncStatus::Error, "the buffer is null");
        return;
    }
    BufferObj& b = *impl_;
    DeviceObj& d = *b.dev;
    if (size == kWholeSize) size = offset <= b.size ? b.size - offset : 0;
    std::string why;
    if (!b.valid) why = "the buffer is invalid";
    else if (b.destroyed) why = "the buffer is destroyed";
    else if (b.map_state != MapState::Unmapped) why = "the buffer is already mapped or has a pending map";
    else if (mode != MapMode::Read && mode != MapMode::Write) why = "the map mode must be exactly read or write";
    else if (mode == MapMode::Read && !any(b.usage & BufferUsage::MapRead)) why = "map for reading needs map-read usage";
    else if (mode == MapMode::Write && !any(b.usage & BufferUsage::MapWrite)) why = "map for writing needs map-write usage";
    else if (offset % kMapAlignment != 0) why = "offset " + std::to_string(offset) + " is not a multiple of 8";
    else if (size % 4 != 0) why = "size " + std::to_string(size) + " is not a multiple of 4";
    else if (offset > b.size || size > b.size - offset) why = "range exceeds the buffer size " + std::to_string(b.size);
    if (!why.empty()) {
        std::string msg = "Buffer " + quote(b.label) + ": map_async: " + why;
        d.report(ErrorType::Validation, msg);
        if (callback) {
            // Runs in the next poll, like every map callback.
            std::lock_guard<std::mutex> lock(d.queue_mu);
            d.work_done.emplace_back(0, [callback, msg] { callback(MapAsyncStatus::Error, msg); });
        }
        return;
    }
    b.map_state = MapState::Pending;
    b.map_mode = mode;
    b.map_offset = offset;
    b.map_size = size;
    b.map_callback = std::move(callback);
    QueueLock lock(d);
    // Queue writes to this buffer that wait for the next submit go first, so the map sees them.
    if (std::any_of(d.pending.refs.begin(), d.pending.refs.end(), [&](const auto& r) { return r.get() == impl_.get(); })) {
        std::vector<CommandList*> none;
        d.submit_lists(none, {});
    }
    b.last_use = d.submitted;  // ready once everything submitted so far has completed
    d.pending_maps.push_back(impl_);
}

void* Buffer::get_mapped_range(uint64_t offset, uint64_t size) {
    if (!impl_ || !impl_->dev) return nullptr;
    BufferObj& b = *impl_;
    if (size == kWholeSize) size = offset <= b.size ? b.size - offset : 0;
    bool ok = b.valid && !b.destroyed && b.map_state == MapState::Mapped && offset >= b.map_offset &&
              offset % kMapAlignment == 0 && size <= b.map_size && offset - b.map_offset <= b.map_size - size;
    if (!ok) {
        b.dev->report(ErrorType::Validation, "Buffer " + quote(b.label) + ": get_mapped_range of [" +
                                                 std::to_string(offset) + ", +" + std::to_string(size) +
                                                 ") outside the mapped range");
        return nullptr;
    }
    uint8_t* base = b.creation_staging ? b.creation_staging->host : b.host;
    return base + offset;
}

const void* Buffer::get_const_mapped_range(uint64_t offset, uint64_t size) { return get_mapped_range(offset, size); }

void Buffer::unmap() {
    if (!impl_ || !impl_->dev) return;
    BufferObj& b = *impl_;
    DeviceObj& d = *b.dev;
    if (b.map_state == MapState::Pending) {
        b.map_state = MapState::Unmapped;
        auto cb = std::move(b.map_callback);
        b.map_callback = nullptr;
        std::lock_guard<std::mutex> lock(d.queue_mu);
        std::erase(d.pending_maps, impl_);
        if (cb) d.work_done.emplace_back(0, [cb] { cb(MapAsyncStatus::Aborted, "unmapped before the mapping completed"); });
        return;
    }
    if (b.map_state != MapState::Mapped) return;
    b.map_state = MapState::Unmapped;
    if (b.creation_staging) {
        std::lock_guard<std::mutex> lock(d.queue_mu);
        if (!d.unreachable()) {  // else no submit can carry the copy any more
            Cmd c{.op = Op::CopyBB, .x = 0, .y = 0, .z = b.size, .p = b.creation_staging.get(), .q = &b};
            c.z = (b.size + 3) & ~uint64_t(3);
            d.pending.cmds.push_back(c);
            d.pending.refs.push_back(b.creation_staging);
            d.pending.refs.push_back(impl_);
        }
        b.creation_staging.reset();
    }
}

void Buffer::destroy() {
    if (!impl_) return;
    if (impl_->map_state != MapState::Unmapped) unmap();
    impl_->destroyed = true;
}

// ---------------------------------------------------------------------------------------------
// Textures

namespace {

VkImageUsageFlags image_usage(TextureUsage u, const FormatInfo& fi) {
    VkImageUsageFlags r = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (any(u & TextureUsage::TextureBinding)) r |= VK_IMAGE_USAGE_SAMPLED_BIT;
    if (any(u & TextureUsage::StorageBinding)) r |= VK_IMAGE_USAGE_STORAGE_BIT;
    if (any(u & TextureUsage::RenderAttachment))
        r |= (fi.depth || fi.stencil) ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    return r;
}

uint32_t max_mips(const TextureDescriptor& d) {
    uint32_t m = std::max(d.size.width, d.dimension == TextureDimension::D1 ? 1u : d.size.height);
    if (d.dimension == TextureDimension::D3) m = std::max(m, d.size.depth_or_array_layers);
    uint32_t n = 1;
    while (m > 1) {
        m >>= 1;
        ++n;
    }
    return n;
}

}  // namespace

std::shared_ptr<TextureObj> detail::make_texture_obj(const std::shared_ptr<DeviceObj>& dev, const TextureDescriptor& desc) {
    auto t = std::make_shared<TextureObj>();
    t->dev = dev;
    t->label = desc.label;
    t->desc = desc;
    t->layers = desc.dimension == TextureDimension::D3 ? 1 : desc.size.depth_or_array_layers;
    const FormatInfo& fi = format_info(desc.format);
    t->aspect = (fi.depth ? VK_IMAGE_ASPECT_DEPTH_BIT : 0) | (fi.stencil ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
    if (!t->aspect) t->aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    return t;
}

Texture Device::create_texture(const TextureDescriptor& desc) {
    auto t = make_texture_obj(impl_, desc);
    Texture handle(t);
    if (!impl_) return handle;
    DeviceObj& d = *impl_;
    const FormatInfo& fi = format_info(desc.format);
    auto fail = [&](const std::string& why) {
        d.report(ErrorType::Validation, "Texture " + quote(desc.label) + ": " + why);
        return handle;
    };
    const Extent3d& s = desc.size;
    if (desc.format == TextureFormat::Undefined) return fail("format is undefined");
    Features need = format_required_features(desc.format);
    if (!d.features.contains(need))
        return fail("format " + std::string(format_name(desc.format)) + " requires the feature " + need.to_string());
    if (desc.usage == TextureUsage::None) return fail("usage must not be empty");
    if (s.width == 0 || s.height == 0 || s.depth_or_array_layers == 0) return fail("size must not be zero");
    const Limits& L = d.limits;
    if (desc.dimension == TextureDimension::D1) {
        if (s.width > L.max_texture_dimension_1d || s.height != 1 || s.depth_or_array_layers != 1)
            return fail("1D size exceeds max_texture_dimension_1d or has height/depth");
        if (fi.compressed || fi.depth || fi.stencil) return fail("1D textures cannot use format " + std::string(format_name(desc.format)));
    } else if (desc.dimension == TextureDimension::D2) {
        if (s.width > L.max_texture_dimension_2d || s.height > L.max_texture_dimension_2d)
            return fail("size exceeds max_texture_dimension_2d " + std::to_string(L.max_texture_dimension_2d));
        if (s.depth_or_array_layers > L.max_texture_array_layers)
            return fail("array layers exceed max_texture_array_layers " + std::to_string(L.max_texture_array_layers));
    } else {
        if (s.width > L.max_texture_dimension_3d || s.height > L.max_texture_dimension_3d ||
            s.depth_or_array_layers > L.max_texture_dimension_3d)
            return fail("size exceeds max_texture_dimension_3d " + std::to_string(L.max_texture_dimension_3d));
        if (fi.depth || fi.stencil) return fail("3D textures cannot use depth or stencil formats");
        if (fi.compressed && !d.features.contains(Feature::TextureCompressionBcSliced3d))
            return fail("3D compressed textures require the feature texture-compression-bc-sliced-3d");
    }
    if (desc.mip_level_count == 0 || desc.mip_level_count > max_mips(desc))
        return fail("mip_level_count " + std::to_string(desc.mip_level_count) + " is out of range");
    if (fi.compressed && (s.width % fi.block_w || s.height % fi.block_h))
        return fail("size must be a multiple of the " + std::to_string(fi.block_w) + "x" + std::to_string(fi.block_h) + " block");
    if (desc.sample_count != 1 && desc.sample_count != 4) return fail("sample_count must be 1 or 4");
    if (desc.sample_count > 1 &&
        (desc.dimension != TextureDimension::D2 || desc.mip_level_count != 1 || s.depth_or_array_layers != 1 ||
         !any(desc.usage & TextureUsage::RenderAttachment) || any(desc.usage & TextureUsage::StorageBinding) || !fi.renderable))
        return fail("a multisampled texture must be a renderable 2D texture with one mip and one layer");
    if (any(desc.usage & TextureUsage::RenderAttachment) &&
        (!fi.renderable || desc.dimension == TextureDimension::D1) &&
        !(desc.format == TextureFormat::Rg11b10Ufloat && d.features.contains(Feature::Rg11b10UfloatRenderable)))
        return fail("format " + std::string(format_name(desc.format)) + " cannot be a render attachment");
    if (any(desc.usage & TextureUsage::StorageBinding) && !fi.storage &&
        !(desc.format == TextureFormat::Bgra8Unorm && d.features.contains(Feature::Bgra8UnormStorage)))
        return fail("format " + std::string(format_name(desc.format)) + " cannot be a storage texture");
    bool mutable_format = false;
    for (TextureFormat vf : desc.view_formats) {
        if (vf == desc.format) continue;
        if (format_remove_srgb(vf) != format_remove_srgb(desc.format))
            return fail("view format " + std::string(format_name(vf)) + " is not compatible with " + std::string(format_name(desc.format)));
        mutable_format = true;
    }
    if (d.recording) {
        t->sub.assign(size_t(desc.mip_level_count) * t->layers, UseState{});
        t->valid = true;
        record_created(d, desc);
        return handle;
    }

    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = desc.dimension == TextureDimension::D1 ? VK_IMAGE_TYPE_1D
                   : desc.dimension == TextureDimension::D2 ? VK_IMAGE_TYPE_2D : VK_IMAGE_TYPE_3D;
    ci.format = fi.vk;
    ci.extent = {s.width, s.height, desc.dimension == TextureDimension::D3 ? s.depth_or_array_layers : 1};
    ci.mipLevels = desc.mip_level_count;
    ci.arrayLayers = t->layers;
    ci.samples = VkSampleCountFlagBits(desc.sample_count);
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = image_usage(desc.usage, fi);
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (mutable_format) ci.flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    if (desc.dimension == TextureDimension::D2 && t->layers >= 6 && s.width == s.height)
        ci.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    VkImageFormatProperties ifp{};
    if (vkGetPhysicalDeviceImageFormatProperties(d.phys, ci.format, ci.imageType, ci.tiling, ci.usage, ci.flags, &ifp) !=
        VK_SUCCESS)
        return fail("format " + std::string(format_name(desc.format)) + " with this usage is not supported by the device");
    if (vkCreateImage(d.device, &ci, nullptr, &t->image) != VK_SUCCESS) {
        t->image = VK_NULL_HANDLE;
        d.report(ErrorType::OutOfMemory, "Texture " + quote(desc.label) + ": out of memory");
        return handle;
    }
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(d.device, t->image, &req);
    if (d.allocate(req, false, &t->memory, nullptr) != VK_SUCCESS) {
        t->memory = VK_NULL_HANDLE;
        d.report(ErrorType::OutOfMemory, "Texture " + quote(desc.label) + ": out of memory");
        return handle;
    }
    vkBindImageMemory(d.device, t->image, t->memory, 0);
    d.set_name(VK_OBJECT_TYPE_IMAGE, uint64_t(t->image), desc.label);
    t->sub.assign(size_t(desc.mip_level_count) * t->layers, UseState{});
    t->valid = true;
    return handle;
}

Texture Device::create_texture_with_data(const Queue& queue, const TextureDescriptor& desc, const void* data, size_t size) {
    TextureDescriptor d = desc;
    d.usage |= TextureUsage::CopyDst;
    Texture t = create_texture(d);
    if (!t.is_valid()) return t;
    const FormatInfo& fi = format_info(desc.format);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t at = 0;
    uint32_t layers = desc.dimension == TextureDimension::D3 ? 1 : desc.size.depth_or_array_layers;
    for (uint32_t mip = 0; mip < desc.mip_level_count; ++mip) {
        uint32_t w = std::max(1u, desc.size.width >> mip), h = std::max(1u, desc.size.height >> mip);
        uint32_t depth = desc.dimension == TextureDimension::D3 ? std::max(1u, desc.size.depth_or_array_layers >> mip) : 1;
        uint32_t bw = (w + fi.block_w - 1) / fi.block_w, bh = (h + fi.block_h - 1) / fi.block_h;
        uint32_t row = bw * fi.block_bytes;
        size_t level_bytes = size_t(row) * bh * depth;
        for (uint32_t layer = 0; layer < layers; ++layer) {
            if (at + level_bytes > size) {
                impl_->report(ErrorType::Validation, "Texture " + quote(desc.label) + ": create_texture_with_data: " +
                                                         std::to_string(size) + " bytes are too few for every level");
                return t;
            }
            const_cast<Queue&>(queue).write_texture(
                TexelCopyTextureInfo{.texture = t, .mip_level = mip, .origin = {0, 0, layer}}, p + at, level_bytes,
                TexelCopyBufferLayout{.offset = 0, .bytes_per_row = row, .rows_per_image = bh},
                Extent3d{bw * fi.block_w, bh * fi.block_h, depth});
            at += level_bytes;
        }
    }
    return t;
}

uint32_t Texture::width() const { return impl_ ? impl_->desc.size.width : 0; }
uint32_t Texture::height() const { return impl_ ? impl_->desc.size.height : 0; }
uint32_t Texture::depth_or_array_layers() const { return impl_ ? impl_->desc.size.depth_or_array_layers : 0; }
uint32_t Texture::mip_level_count() const { return impl_ ? impl_->desc.mip_level_count : 0; }
uint32_t Texture::sample_count() const { return impl_ ? impl_->desc.sample_count : 0; }
TextureDimension Texture::dimension() const { return impl_ ? impl_->desc.dimension : TextureDimension::D2; }
TextureFormat Texture::format() const { return impl_ ? impl_->desc.format : TextureFormat::Undefined; }
TextureUsage Texture::usage() const { return impl_ ? impl_->desc.usage : TextureUsage::None; }
void Texture::destroy() {
    if (impl_) impl_->destroyed = true;
}

Texture TextureView::texture() const { return impl_ ? Texture(impl_->tex) : Texture(); }

TextureView Texture::create_view(const TextureViewDescriptor& desc) const {
    auto v = std::make_shared<TextureViewObj>();
    v->tex = impl_;
    v->label = desc.label;
    TextureView handle(v);
    if (!impl_ || !impl_->dev) return handle;
    TextureObj& t = *impl_;
    DeviceObj& d = *t.dev;
    auto fail = [&](const std::string& why) {
        d.report(ErrorType::Validation, "TextureView " + quote(desc.label) + " of texture " + quote(t.label) + ": " + why);
        return handle;
    };
    if (!t.valid) return fail("the texture is invalid");
    if (t.destroyed) return fail("the texture is destroyed");
    TextureFormat fmt = desc.format == TextureFormat::Undefined ? t.desc.format : desc.format;
    const FormatInfo& tfi = format_info(t.desc.format);
    if (desc.aspect != TextureAspect::All && tfi.depth && tfi.stencil) {
        // An aspect of a combined format views as its single-aspect format.
        TextureFormat single = desc.aspect == TextureAspect::DepthOnly ? TextureFormat::Depth24Plus : TextureFormat::Stencil8;
        if (fmt != t.desc.format && fmt != single)
            return fail("format " + std::string(format_name(fmt)) + " is not the format of the view's aspect " +
                        std::string(format_name(single)));
    } else if (fmt != t.desc.format &&
               std::find(t.desc.view_formats.begin(), t.desc.view_formats.end(), fmt) == t.desc.view_formats.end()) {
        return fail("format " + std::string(format_name(fmt)) + " is not among the texture's view formats");
    }
    TextureViewDimension dim = desc.dimension;
    if (dim == TextureViewDimension::Undefined) {
        dim = t.desc.dimension == TextureDimension::D1   ? TextureViewDimension::D1
              : t.desc.dimension == TextureDimension::D3 ? TextureViewDimension::D3
              : (desc.array_layer_count == kRemaining ? t.layers - std::min(desc.base_array_layer, t.layers)
                                                      : desc.array_layer_count) == 1
                  ? TextureViewDimension::D2
                  : TextureViewDimension::D2Array;
    }
    uint32_t mips = t.desc.mip_level_count;
    if (desc.base_mip_level >= mips) return fail("base_mip_level is out of range");
    uint32_t mc = desc.mip_level_count == kRemaining ? mips - desc.base_mip_level : desc.mip_level_count;
    if (mc == 0 || mc > mips - desc.base_mip_level) return fail("mip range is out of range");
    if (desc.base_array_layer >= t.layers) return fail("base_array_layer is out of range");
    uint32_t lc = desc.array_layer_count == kRemaining ? t.layers - desc.base_array_layer : desc.array_layer_count;
    if (lc == 0 || lc > t.layers - desc.base_array_layer) return fail("layer range is out of range");
    bool dim_ok = false;
    switch (dim) {
        case TextureViewDimension::D1: dim_ok = t.desc.dimension == TextureDimension::D1 && lc == 1; break;
        case TextureViewDimension::D2: dim_ok = t.desc.dimension == TextureDimension::D2 && lc == 1; break;
        case TextureViewDimension::D2Array: dim_ok = t.desc.dimension == TextureDimension::D2; break;
        case TextureViewDimension::Cube:
            dim_ok = t.desc.dimension == TextureDimension::D2 && lc == 6 && t.desc.size.width == t.desc.size.height;
            break;
        case TextureViewDimension::CubeArray:
            dim_ok = t.desc.dimension == TextureDimension::D2 && lc % 6 == 0 && t.desc.size.width == t.desc.size.height;
            break;
        case TextureViewDimension::D3: dim_ok = t.desc.dimension == TextureDimension::D3 && lc == 1; break;
        default: break;
    }
    if (!dim_ok) return fail("view dimension does not fit the texture");
    VkImageAspectFlags aspect = t.aspect;
    if (desc.aspect == TextureAspect::DepthOnly) {
        if (!tfi.depth) return fail("depth-only aspect of a format without depth");
        aspect = VK_IMAGE_ASPECT_DEPTH_BIT;
    } else if (desc.aspect == TextureAspect::StencilOnly) {
        if (!tfi.stencil) return fail("stencil-only aspect of a format without stencil");
        aspect = VK_IMAGE_ASPECT_STENCIL_BIT;
    }
    TextureUsage usage = desc.usage == TextureUsage::None ? t.desc.usage : desc.usage;
    if (!contains(t.desc.usage, usage)) return fail("view usage is not a subset of the texture's usage");
    const FormatInfo& vfi = format_info(fmt);
    if (any(usage & TextureUsage::StorageBinding) && fmt != t.desc.format && !vfi.storage) {
        // The texture's own format was checked at creation; another view format may lack storage.
        if (desc.usage != TextureUsage::None)
            return fail("format " + std::string(format_name(fmt)) + " cannot be a storage binding");
        usage = usage & ~TextureUsage::StorageBinding;
    }

    v->format = fmt;
    v->dimension = dim;
    v->aspect = desc.aspect;
    v->vk_aspect = aspect;
    v->base_mip = desc.base_mip_level;
    v->mip_count = mc;
    v->base_layer = desc.base_array_layer;
    v->layer_count = lc;
    v->usage = usage;
    if (d.recording) {
        v->valid = true;
        record_created(d, *v);
        return handle;
    }
    // Vulkan has no view of an image used only for copies; such a view can never be bound or
    // attached, so it needs none.
    if (!any(usage & (TextureUsage::TextureBinding | TextureUsage::StorageBinding | TextureUsage::RenderAttachment))) {
        v->valid = true;
        return handle;
    }

    VkImageViewUsageCreateInfo uci{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO};
    uci.usage = image_usage(usage, tfi);
    VkImageViewCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    ci.pNext = &uci;
    ci.image = t.image;
    static const VkImageViewType types[] = {VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_VIEW_TYPE_1D, VK_IMAGE_VIEW_TYPE_2D,
                                            VK_IMAGE_VIEW_TYPE_2D_ARRAY, VK_IMAGE_VIEW_TYPE_CUBE,
                                            VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, VK_IMAGE_VIEW_TYPE_3D};
    ci.viewType = types[size_t(dim)];
    ci.format = (desc.aspect != TextureAspect::All && tfi.depth && tfi.stencil) ? tfi.vk : vfi.vk;
    ci.subresourceRange = {aspect, v->base_mip, mc, v->base_layer, lc};
    if (vkCreateImageView(d.device, &ci, nullptr, &v->view) != VK_SUCCESS) {
        v->view = VK_NULL_HANDLE;
        d.report(ErrorType::OutOfMemory, "TextureView " + quote(desc.label) + ": out of memory");
        return handle;
    }
    if (aspect == (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT) && any(usage & TextureUsage::TextureBinding)) {
        // Sampling a combined depth-stencil view reads its depth.
        uci.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
        ci.subresourceRange.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
        if (vkCreateImageView(d.device, &ci, nullptr, &v->sample_view) != VK_SUCCESS) v->sample_view = VK_NULL_HANDLE;
    }
    v->valid = true;
    return handle;
}

// ---------------------------------------------------------------------------------------------
// Samplers

Sampler Device::create_sampler(const SamplerDescriptor& desc) {
    BEGIN_CREATE(s, SamplerObj, Sampler, "Sampler")
    if (!(desc.lod_min_clamp >= 0) || !(desc.lod_max_clamp >= desc.lod_min_clamp))
        return fail("lod clamps must satisfy 0 <= min <= max");
    if (desc.max_anisotropy < 1) return fail("max_anisotropy must be at least 1");
    if (desc.max_anisotropy > 1 && (desc.mag_filter != FilterMode::Linear || desc.min_filter != FilterMode::Linear ||
                                    desc.mipmap_filter != MipmapFilterMode::Linear))
        return fail("anisotropic filtering needs linear mag, min and mipmap filters");
    auto am = [](AddressMode m) {
        return m == AddressMode::Repeat         ? VK_SAMPLER_ADDRESS_MODE_REPEAT
               : m == AddressMode::MirrorRepeat ? VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT
                                                : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    };
    static const VkCompareOp cmp[] = {VK_COMPARE_OP_NEVER,   VK_COMPARE_OP_NEVER,         VK_COMPARE_OP_LESS,
                                      VK_COMPARE_OP_EQUAL,   VK_COMPARE_OP_LESS_OR_EQUAL, VK_COMPARE_OP_GREATER,
                                      VK_COMPARE_OP_NOT_EQUAL, VK_COMPARE_OP_GREATER_OR_EQUAL, VK_COMPARE_OP_ALWAYS};
    VkSamplerCreateInfo ci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    ci.magFilter = desc.mag_filter == FilterMode::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    ci.minFilter = desc.min_filter == FilterMode::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    ci.mipmapMode = desc.mipmap_filter == MipmapFilterMode::Linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    ci.addressModeU = am(desc.address_mode_u);
    ci.addressModeV = am(desc.address_mode_v);
    ci.addressModeW = am(desc.address_mode_w);
    float aniso = std::min(float(desc.max_anisotropy), d.max_anisotropy);
    ci.anisotropyEnable = aniso > 1.0f;
    ci.maxAnisotropy = std::max(1.0f, aniso);
    ci.compareEnable = desc.compare != CompareFunction::Undefined;
    ci.compareOp = cmp[size_t(desc.compare)];
    ci.minLod = desc.lod_min_clamp;
    ci.maxLod = desc.lod_max_clamp;
    ci.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    s->comparison = ci.compareEnable;
    s->filtering = desc.mag_filter == FilterMode::Linear || desc.min_filter == FilterMode::Linear ||
                   desc.mipmap_filter == MipmapFilterMode::Linear;
    if (d.recording) {
        s->valid = true;
        record_created(d, desc);
        return handle;
    }
    return done(vkCreateSampler(d.device, &ci, nullptr, &s->sampler), s->sampler, VK_OBJECT_TYPE_SAMPLER,
                ErrorType::OutOfMemory, "out of memory");
}

// ---------------------------------------------------------------------------------------------
// Query sets and acceleration structures

QuerySet Device::create_query_set(const QuerySetDescriptor& desc) {
    BEGIN_CREATE(q, QuerySetObj, QuerySet, "QuerySet")
    q->type = desc.type;
    q->count = desc.count;
    if (desc.count == 0 || desc.count > 4096) return fail("count must be 1 to 4096");
    q->written.assign(desc.count, 0);
    if (desc.type == QueryType::Timestamp && !d.features.contains(Feature::TimestampQuery))
        return fail("timestamp queries require the feature timestamp-query");
    if (d.recording) {
        q->valid = true;
        record_created(d, desc);
        return handle;
    }
    VkQueryPoolCreateInfo ci{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    ci.queryType = desc.type == QueryType::Timestamp ? VK_QUERY_TYPE_TIMESTAMP : VK_QUERY_TYPE_OCCLUSION;
    ci.queryCount = desc.count;
    if (done(vkCreateQueryPool(d.device, &ci, nullptr, &q->pool), q->pool, VK_OBJECT_TYPE_QUERY_POOL,
             ErrorType::OutOfMemory, "out of memory").is_valid()) {
        // Every query starts reset and zero, so resolving an unwritten query reads 0.
        std::lock_guard<std::mutex> lock(d.queue_mu);
        d.pending.cmds.push_back(Cmd{.op = Op::ResetQueries, .a = 0, .b = desc.count, .p = q.get()});
        d.pending.refs.push_back(q);
    }
    return handle;
}

QueryType QuerySet::type() const { return impl_ ? impl_->type : QueryType::Timestamp; }
uint32_t QuerySet::count() const { return impl_ ? impl_->count : 0; }
void QuerySet::destroy() {
    if (impl_) impl_->destroyed = true;
}

namespace {

VkBuildAccelerationStructureFlagsKHR build_flags(AccelerationStructureFlags f) {
    VkBuildAccelerationStructureFlagsKHR r = 0;
    if (any(f & AccelerationStructureFlags::AllowUpdate)) r |= VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR;
    if (any(f & AccelerationStructureFlags::AllowCompaction)) r |= VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_COMPACTION_BIT_KHR;
    if (any(f & AccelerationStructureFlags::PreferFastTrace)) r |= VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
    if (any(f & AccelerationStructureFlags::PreferFastBuild)) r |= VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_BUILD_BIT_KHR;
    if (any(f & AccelerationStructureFlags::LowMemory)) r |= VK_BUILD_ACCELERATION_STRUCTURE_LOW_MEMORY_BIT_KHR;
    return r;
}

std::string check_flags(AccelerationStructureFlags f) {
    if (any(f & AccelerationStructureFlags::PreferFastTrace) && any(f & AccelerationStructureFlags::PreferFastBuild))
        return "prefer-fast-trace and prefer-fast-build exclude each other";
    return {};
}

// Triangles of one geometry; zero when its counts are not whole triangles.
uint32_t triangles(const BlasTriangleGeometrySizeDescriptor& g) {
    return g.index_format == IndexFormat::Undefined ? g.vertex_count / 3 : g.index_count / 3;
}

std::string check_blas(const DeviceObj& d, const BlasDescriptor& desc, uint32_t* primitives) {
    if (!d.features.contains(Feature::RayQuery)) return "acceleration structures require the feature ray-query";
    std::string why = check_flags(desc.flags);
    if (!why.empty()) return why;
    if (desc.geometries.empty()) return "a bottom-level structure needs at least one geometry";
    if (desc.geometries.size() > d.limits.max_blas_geometry_count)
        return std::to_string(desc.geometries.size()) + " geometries exceed max_blas_geometry_count " +
               std::to_string(d.limits.max_blas_geometry_count);
    uint64_t total = 0;
    for (size_t i = 0; i < desc.geometries.size(); ++i) {
        const auto& g = desc.geometries[i];
        const std::string at = "geometry " + std::to_string(i) + ": ";
        if (g.vertex_format != VertexFormat::Float32x3) return at + "the vertex format must be float32x3";
        if (g.vertex_count == 0) return at + "a geometry needs vertices";
        if (g.index_format == IndexFormat::Undefined ? g.vertex_count % 3 : (g.index_count % 3 || g.index_count == 0))
            return at + "the vertex or index count is not a whole number of triangles";
        total += triangles(g);
    }
    if (total > d.limits.max_blas_primitive_count)
        return std::to_string(total) + " triangles exceed max_blas_primitive_count " +
               std::to_string(d.limits.max_blas_primitive_count);
    *primitives = uint32_t(total);
    return {};
}

std::string check_tlas(const DeviceObj& d, const TlasDescriptor& desc) {
    if (!d.features.contains(Feature::RayQuery)) return "acceleration structures require the feature ray-query";
    std::string why = check_flags(desc.flags);
    if (!why.empty()) return why;
    if (desc.max_instances > d.limits.max_tlas_instance_count)
        return std::to_string(desc.max_instances) + " instances exceed max_tlas_instance_count " +
               std::to_string(d.limits.max_tlas_instance_count);
    return {};
}

// Makes the structure's buffer and object of the queried size; false after reporting.
bool make_structure(DeviceObj& d, AccelStructObj& o, const char* kind, VkAccelerationStructureTypeKHR type,
                    const VkAccelerationStructureBuildSizesInfoKHR& sizes) {
    auto oom = [&](const char* why) {
        d.report(ErrorType::OutOfMemory, std::string(kind) + " " + quote(o.label) + ": " + why);
        return false;
    };
    o.sizes = {sizes.accelerationStructureSize, sizes.buildScratchSize, sizes.updateScratchSize};
    VkBufferCreateInfo ci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    ci.size = std::max<uint64_t>(256, sizes.accelerationStructureSize);
    ci.usage = VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    if (vkCreateBuffer(d.device, &ci, nullptr, &o.buffer) != VK_SUCCESS) {
        o.buffer = VK_NULL_HANDLE;
        return oom("out of memory");
    }
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(d.device, o.buffer, &req);
    if (d.allocate(req, false, &o.memory, nullptr, true) != VK_SUCCESS) {
        o.memory = VK_NULL_HANDLE;
        return oom("out of memory");
    }
    vkBindBufferMemory(d.device, o.buffer, o.memory, 0);
    VkAccelerationStructureCreateInfoKHR ai{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
    ai.buffer = o.buffer;
    ai.size = sizes.accelerationStructureSize;
    ai.type = type;
    if (d.as.create(d.device, &ai, nullptr, &o.as) != VK_SUCCESS) {
        o.as = VK_NULL_HANDLE;
        return oom("the driver could not create it");
    }
    VkAccelerationStructureDeviceAddressInfoKHR adi{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR};
    adi.accelerationStructure = o.as;
    o.address = d.as.address(d.device, &adi);
    d.set_name(VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_KHR, uint64_t(o.as), o.label);
    o.valid = true;
    return true;
}

}  // namespace

namespace detail {
VkAccelerationStructureGeometryKHR triangle_geometry(const BlasTriangleGeometrySizeDescriptor& g) {
    VkAccelerationStructureGeometryKHR geo{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    geo.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
    auto& t = geo.geometry.triangles;
    t.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
    t.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
    t.vertexStride = 12;
    t.maxVertex = g.vertex_count ? g.vertex_count - 1 : 0;
    t.indexType = g.index_format == IndexFormat::Uint16   ? VK_INDEX_TYPE_UINT16
                  : g.index_format == IndexFormat::Uint32 ? VK_INDEX_TYPE_UINT32
                                                          : VK_INDEX_TYPE_NONE_KHR;
    if (any(g.flags & AccelerationStructureGeometryFlags::Opaque)) geo.flags |= VK_GEOMETRY_OPAQUE_BIT_KHR;
    if (any(g.flags & AccelerationStructureGeometryFlags::NoDuplicateAnyHitInvocation))
        geo.flags |= VK_GEOMETRY_NO_DUPLICATE_ANY_HIT_INVOCATION_BIT_KHR;
    return geo;
}
VkBuildAccelerationStructureFlagsKHR vk_build_flags(AccelerationStructureFlags f) { return build_flags(f); }
}  // namespace detail

Blas Device::create_blas(const BlasDescriptor& desc) {
    BEGIN_CREATE(b, BlasObj, Blas, "Blas")
    b->flags = desc.flags;
    b->geometries = desc.geometries;
    std::string why = check_blas(d, desc, &b->primitives);
    if (!why.empty()) return fail(why);
    if (d.recording) {
        b->sizes = {256 + uint64_t(b->primitives) * 64, uint64_t(b->primitives) * 32, 0};  // nominal
        b->valid = true;
        record_created(d, desc, *b);
        return handle;
    }
    if (!d.as) return fail("the device has no acceleration-structure functions");
    std::vector<VkAccelerationStructureGeometryKHR> geos;
    std::vector<uint32_t> counts;
    for (const auto& g : desc.geometries) {
        geos.push_back(triangle_geometry(g));
        counts.push_back(triangles(g));
    }
    VkAccelerationStructureBuildGeometryInfoKHR bi{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    bi.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
    bi.flags = build_flags(desc.flags);
    bi.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    bi.geometryCount = uint32_t(geos.size());
    bi.pGeometries = geos.data();
    VkAccelerationStructureBuildSizesInfoKHR sizes{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
    d.as.build_sizes(d.device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &bi, counts.data(), &sizes);
    make_structure(d, *b, "Blas", VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, sizes);
    return handle;
}

Tlas Device::create_tlas(const TlasDescriptor& desc) {
    BEGIN_CREATE(t, TlasObj, Tlas, "Tlas")
    t->flags = desc.flags;
    t->max_instances = desc.max_instances;
    std::string why = check_tlas(d, desc);
    if (!why.empty()) return fail(why);
    if (d.recording) {
        t->sizes = {256 + uint64_t(desc.max_instances) * 128, uint64_t(desc.max_instances) * 64, 0};  // nominal
        t->valid = true;
        record_created(d, desc);
        return handle;
    }
    if (!d.as) return fail("the device has no acceleration-structure functions");
    VkAccelerationStructureGeometryKHR geo{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    geo.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
    geo.geometry.instances.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
    VkAccelerationStructureBuildGeometryInfoKHR bi{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    bi.type = VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
    bi.flags = build_flags(desc.flags);
    bi.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    bi.geometryCount = 1;
    bi.pGeometries = &geo;
    VkAccelerationStructureBuildSizesInfoKHR sizes{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
    d.as.build_sizes(d.device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &bi, &desc.max_instances, &sizes);
    make_structure(d, *t, "Tlas", VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, sizes);
    return handle;
}

AccelerationStructureSizes Blas::sizes() const { return impl_ ? impl_->sizes : AccelerationStructureSizes{}; }
uint32_t Blas::primitive_count() const { return impl_ ? impl_->primitives : 0; }
AccelerationStructureSizes Tlas::sizes() const { return impl_ ? impl_->sizes : AccelerationStructureSizes{}; }
uint32_t Tlas::max_instances() const { return impl_ ? impl_->max_instances : 0; }

}  // namespace gpu
