// Buffers, textures, views, samplers, query sets and acceleration structures: their checks.
// The Vulkan objects behind them are made in vk_resources.cpp.
#include "platform/gpu/internal.hpp"

#include <algorithm>
#include <cstring>

namespace gpu {
using namespace detail;

// ---------------------------------------------------------------------------------------------
// Buffers

namespace {
// Puts the buffer in the state a finished write mapping of its whole range would have, without
// going through map_async. The usage checks there are skipped on purpose: a buffer without
// map-write usage may still be filled at creation, and get_mapped_range looks at the state and the
// range, not at the usage.
void mapped_at_creation(BufferObj& b) {
    b.map_state = MapState::Mapped;
    b.map_mode = MapMode::Write;
    b.map_offset = 0;
    b.map_size = b.size;
}
// What refused the memory, as a parenthesis after "out of memory".
std::string reason(const std::string& why) { return why.empty() ? std::string() : " (" + why + ")"; }
}  // namespace

// Runs the checks in order, and the first that fails ends the call. The handle comes back in every
// case; b->valid is set once the buffer really exists, so callers test the handle with is_valid().
// Size and usage are stored before the checks, so size() and usage() answer for a refused buffer
// too. The names handle, d and fail come from the BEGIN_CREATE macro.
Buffer Device::create_buffer(const BufferDescriptor& desc) const {
    BEGIN_CREATE(b, BufferObj, Buffer, "Buffer")
    b->size = desc.size;
    b->usage = desc.usage;
    if (desc.usage == BufferUsage::None) return fail("usage must not be empty");
    // contains asks whether the second set lies within the first, so map-read with copy-dst
    // passes, while adding any third usage to them fails.
    if (any(desc.usage & BufferUsage::MapRead) && !contains(BufferUsage::MapRead | BufferUsage::CopyDst, desc.usage))
        return fail("map-read may only be combined with copy-dst");
    if (any(desc.usage & BufferUsage::MapWrite) && !contains(BufferUsage::MapWrite | BufferUsage::CopySrc, desc.usage))
        return fail("map-write may only be combined with copy-src");
    if (any(desc.usage & (BufferUsage::BlasInput | BufferUsage::TlasInput)) && !d.features.contains(Feature::RayQuery))
        return fail("acceleration-structure input usage requires the ray-query feature");
    if (desc.size > d.limits.max_buffer_size)
        return fail("size " + std::to_string(desc.size) + " exceeds max_buffer_size " +
                    std::to_string(d.limits.max_buffer_size));
    if (desc.mapped_at_creation && desc.size % 4 != 0)
        return fail("mapped_at_creation needs a size that is a multiple of 4");
    // The recording branch comes after every check and before the first driver call, so both kinds
    // of device refuse the same descriptors.
    if (d.recording) {
        // Only what the host can see needs bytes: mapped ranges and the queue writes into them.
        if (any(desc.usage & (BufferUsage::MapRead | BufferUsage::MapWrite)) || desc.mapped_at_creation) {
            // At least 4 bytes, so that a buffer of size 0 still gets a non-null host pointer. The
            // bytes start as zeros, as the real path also arranges.
            b->shadow.assign(size_t(std::max<uint64_t>(4, desc.size)), 0);
            b->host = b->shadow.data();
        }
        // There is no device memory to clear here, so the buffer counts as initialized from the
        // start and no clear command is queued.
        b->state.initialized = true;
        b->valid = true;
        record_created(d, desc);
        if (desc.mapped_at_creation) mapped_at_creation(*b);
        return handle;
    }

    // The allocation is rounded up to a multiple of 4 and is never empty: size 10 allocates 12
    // bytes, size 0 allocates 4. b->size keeps the requested value, and the range checks of
    // mapping use that one.
    const uint64_t vk_size = std::max<uint64_t>(4, (desc.size + 3) & ~uint64_t(3));
    std::string why;
    if (vk_create_buffer(d, *b, vk_size, &why) != VK_SUCCESS) {
        // Reported as out-of-memory rather than through fail, since the descriptor was valid. The
        // handle returned here stays invalid.
        d.report(ErrorType::OutOfMemory, "Buffer " + quote(desc.label) + ": out of memory" + reason(why));
        return handle;
    }
    b->valid = true;
    // Memory the host can reach is zeroed right here, padding included, so it needs no queued
    // clear.
    if (b->host) {
        std::memset(b->host, 0, size_t(vk_size));
        b->state.initialized = true;
    } else {
        // Device memory starts as garbage: clear it ahead of the next submit.
        std::lock_guard<std::mutex> lock(d.queue_mu);
        // Clears vk_size bytes, not b->size, so the padding is covered as well. The command holds
        // a bare pointer; the entry in refs is what keeps the buffer alive if the caller drops its
        // handle before the next submit.
        d.pending.cmds.push_back(Cmd{.op = Op::ClearBuffer, .x = 0, .y = vk_size, .p = b.get()});
        d.pending.refs.push_back(b);
    }
    if (desc.mapped_at_creation) {
        // Memory the host cannot reach is mapped through a second buffer: the caller writes into
        // the staging buffer, and unmap queues the copy into this one. The staging descriptor
        // leaves mapped_at_creation off, so this recursion goes one level deep.
        if (!b->host) {
            BufferDescriptor sd{.label = desc.label + " (staging)",
                                .size = vk_size,
                                .usage = BufferUsage::MapWrite | BufferUsage::CopySrc};
            Buffer staging = create_buffer(sd);
            // The inner call has already reported its error under the "(staging)" label. This
            // buffer becomes invalid too, because its caller was promised a mapping that cannot be
            // given.
            if (!staging.is_valid()) {
                b->valid = false;
                return handle;
            }
            b->creation_staging = staging.impl_;
        }
        // Comes last, so that the buffer is never marked mapped without either host memory or a
        // staging buffer behind it.
        mapped_at_creation(*b);
    }
    return handle;
}

// The getters accept a null handle and then answer with zero or the empty value, so a result of 0
// does not tell a null buffer from an empty one.
uint64_t Buffer::size() const { return impl_ ? impl_->size : 0; }
BufferUsage Buffer::usage() const { return impl_ ? impl_->usage : BufferUsage::None; }
MapState Buffer::map_state() const { return impl_ ? impl_->map_state : MapState::Unmapped; }

// Asks for a mapping that becomes ready once the work submitted so far has completed. The request
// is checked, stored in the buffer as pending, and put on d.pending_maps. Until it is ready,
// get_mapped_range refuses and a second map_async is an error; unmap withdraws the request.
void Buffer::map_async(MapMode mode, uint64_t offset, uint64_t size,
                       std::function<void(MapAsyncStatus, std::string_view)> callback) const {
    // Without a device there is no error scope to report to and no poll to wait for, so here the
    // callback runs inside the call itself.
    if (!impl_ || !impl_->dev) {
        if (callback) callback(MapAsyncStatus::Error, "the buffer is null");
        return;
    }
    BufferObj& b = *impl_;
    DeviceObj& d = *b.dev;
    // An offset past the end would make the subtraction wrap. It gives size 0 instead, and the
    // range check at the end of the chain then refuses the offset.
    if (size == kWholeSize) size = offset <= b.size ? b.size - offset : 0;
    std::string why;
    // The first reason that applies is the one reported. State comes before arguments, so a
    // destroyed buffer is named as such whatever range was asked for. The last test compares size
    // with what remains after offset, which cannot overflow as offset + size could.
    if (!b.valid)
        why = "the buffer is invalid";
    else if (b.destroyed)
        why = "the buffer is destroyed";
    else if (b.map_state != MapState::Unmapped)
        why = "the buffer is already mapped or has a pending map";
    else if (mode != MapMode::Read && mode != MapMode::Write)
        why = "the map mode must be exactly read or write";
    else if (mode == MapMode::Read && !any(b.usage & BufferUsage::MapRead))
        why = "map for reading needs map-read usage";
    else if (mode == MapMode::Write && !any(b.usage & BufferUsage::MapWrite))
        why = "map for writing needs map-write usage";
    else if (offset % kMapAlignment != 0)
        why = "offset " + std::to_string(offset) + " is not a multiple of 8";
    else if (size % 4 != 0)
        why = "size " + std::to_string(size) + " is not a multiple of 4";
    else if (offset > b.size || size > b.size - offset)
        why = "range exceeds the buffer size " + std::to_string(b.size);
    // A refused request reaches the caller twice, as a validation error and through the callback.
    // The buffer's map fields are left alone, so a mapping that was already active or pending
    // carries on.
    if (!why.empty()) {
        std::string msg = "Buffer " + quote(b.label) + ": map_async: " + why;
        d.report(ErrorType::Validation, msg);
        if (callback) {
            // Runs in the next poll, like every map callback.
            std::lock_guard<std::mutex> lock(d.queue_mu);
            // The message is captured by value because the callback receives a string_view and
            // runs after this function has returned.
            d.work_done.emplace_back(0, [callback, msg] { callback(MapAsyncStatus::Error, msg); });
        }
        return;
    }
    // The range is stored now and not when the map completes, since get_mapped_range later
    // measures requests against map_offset and map_size.
    b.map_state = MapState::Pending;
    b.map_mode = mode;
    b.map_offset = offset;
    b.map_size = size;
    b.map_callback = std::move(callback);
    QueueLock lock(d);
    // Queue writes to this buffer that wait for the next submit go first, so the map sees them.
    if (std::any_of(d.pending.refs.begin(), d.pending.refs.end(),
                    [&](const auto& r) { return r.get() == impl_.get(); })) {
        // An empty list of command lists submits just the pending work. Finding the buffer in refs
        // is the test for such work, which also catches a copy that unmap queued.
        std::vector<CommandList*> none;
        d.submit_lists(none, {});
    }
    // Must follow the flush above: that raises d.submitted, and a value read earlier would let the
    // map complete before those writes had landed.
    b.last_use = d.submitted;  // ready once everything submitted so far has completed
    d.pending_maps.push_back(impl_);
}

// Returns a pointer into the mapped bytes, or null with a validation error. The offset counts from
// the start of the buffer, not of the mapped range, and must be a multiple of kMapAlignment.
// Nothing is locked or counted, so the pointer is good until unmap.
void* Buffer::get_mapped_range(uint64_t offset, uint64_t size) const {
    if (!impl_ || !impl_->dev) return nullptr;
    BufferObj& b = *impl_;
    // kWholeSize reaches to the end of the buffer, not of the mapping. With 64 bytes of which the
    // first 32 are mapped, asking for the whole size from offset 0 means 64 bytes and is refused.
    if (size == kWholeSize) size = offset <= b.size ? b.size - offset : 0;
    // offset >= map_offset and size <= map_size are tested first so that neither subtraction in
    // the last test can wrap. With 16 bytes mapped at offset 8, a request for 8 bytes at 16 passes
    // (8 <= 8), and one for 12 bytes at 16 fails (8 <= 4).
    bool ok = b.valid && !b.destroyed && b.map_state == MapState::Mapped && offset >= b.map_offset &&
              offset % kMapAlignment == 0 && size <= b.map_size && offset - b.map_offset <= b.map_size - size;
    if (!ok) {
        b.dev->report(ErrorType::Validation, "Buffer " + quote(b.label) + ": get_mapped_range of [" +
                                                 std::to_string(offset) + ", +" + std::to_string(size) +
                                                 ") outside the mapped range");
        return nullptr;
    }
    // While a staging buffer exists the caller's writes belong there, as this buffer then has no
    // host memory of its own.
    uint8_t* base = b.creation_staging ? b.creation_staging->host : b.host;
    return base + offset;
}

// Goes through the same checks and yields the same address; the const return type is the one
// difference.
const void* Buffer::get_const_mapped_range(uint64_t offset, uint64_t size) const {
    return get_mapped_range(offset, size);
}

// Ends a mapping in any state. A pending one is cancelled and its callback told so, an active one
// is closed, and an unmapped buffer is left as it is, so calling this twice does no harm.
void Buffer::unmap() const {
    if (!impl_ || !impl_->dev) return;
    BufferObj& b = *impl_;
    DeviceObj& d = *b.dev;
    if (b.map_state == MapState::Pending) {
        b.map_state = MapState::Unmapped;
        // The callback is moved out of the buffer before it is queued, so the buffer no longer
        // holds it and it cannot be called a second time for the same request.
        auto cb = std::move(b.map_callback);
        b.map_callback = nullptr;
        std::lock_guard<std::mutex> lock(d.queue_mu);
        // Taken off the list under the queue lock, so that the request can no longer complete as a
        // success after it was aborted.
        std::erase(d.pending_maps, impl_);
        if (cb)
            d.work_done.emplace_back(0, [cb] { cb(MapAsyncStatus::Aborted, "unmapped before the mapping completed"); });
        return;
    }
    if (b.map_state != MapState::Mapped) return;
    b.map_state = MapState::Unmapped;
    if (b.creation_staging) {
        std::lock_guard<std::mutex> lock(d.queue_mu);
        // The copy joins the pending commands and so runs ahead of the next submit. The clear that
        // create_buffer queued for this buffer was added earlier and therefore comes first; in the
        // other order it would wipe the data.
        if (!d.unreachable()) {  // else no submit can carry the copy any more
            Cmd c{.op = Op::CopyBB, .x = 0, .y = 0, .z = b.size, .p = b.creation_staging.get(), .q = &b};
            c.z = (b.size + 3) & ~uint64_t(3);
            d.pending.cmds.push_back(c);
            // Both buffers go into refs because the command holds bare pointers. For the staging
            // buffer this matters at once: the reset below drops this buffer's own reference to
            // it.
            d.pending.refs.push_back(b.creation_staging);
            d.pending.refs.push_back(impl_);
        }
        // Dropped even when no copy was queued, so that a later get_mapped_range cannot reach the
        // old staging memory.
        b.creation_staging.reset();
    }
}

// Unmapping first means a pending map still gets its aborted callback and a buffer mapped at
// creation gives up its staging buffer. After that the object is merely marked; repeated calls
// change nothing more.
void Buffer::destroy() const {
    if (!impl_) return;
    if (impl_->map_state != MapState::Unmapped) unmap();
    impl_->destroyed = true;
}

// ---------------------------------------------------------------------------------------------
// Textures

namespace {

// Length of the full mip chain, counted by halving the largest side until it is 1. A 16x5 2D
// texture gives 16, 8, 4, 2, 1, so 5 levels. Depth counts for 3D textures alone, and array layers
// never do, since they do not shrink from level to level.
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

// Fills in what follows from the descriptor, without checking it and without a Vulkan image. The
// object starts out not valid; create_texture sets that once its checks and the creation have
// passed. dev may be null, as it is just stored.
std::shared_ptr<TextureObj> detail::make_texture_obj(const std::shared_ptr<DeviceObj>& dev,
                                                     const TextureDescriptor& desc) {
    auto t = std::make_shared<TextureObj>();
    t->dev = dev;
    t->label = desc.label;
    t->desc = desc;
    // The depth of a 3D texture is not a set of layers: a 32x32x8 volume has 1 layer, while a 2D
    // array with 8 layers has 8.
    t->layers = desc.dimension == TextureDimension::D3 ? 1 : desc.size.depth_or_array_layers;
    const FormatInfo& fi = format_info(desc.format);
    // Depth and stencil bits combine for a combined format. A format with neither is a colour
    // format.
    t->aspect = (fi.depth ? VK_IMAGE_ASPECT_DEPTH_BIT : 0) | (fi.stencil ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
    if (!t->aspect) t->aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    return t;
}

// Builds the object first and checks afterwards, so a refused texture still has its label, size
// and format to answer with, but stays invalid. The checks run from the format through the size,
// mips and samples to the usage, and later ones rely on earlier ones: max_mips, for example, sees
// sizes that are not zero.
Texture Device::create_texture(const TextureDescriptor& desc) const {
    auto t = make_texture_obj(impl_, desc);
    Texture handle(t);
    if (!impl_) return handle;
    DeviceObj& d = *impl_;
    // Looked up before an undefined format is refused below, so format_info has to accept that
    // value.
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
        if (fi.compressed || fi.depth || fi.stencil)
            return fail("1D textures cannot use format " + std::string(format_name(desc.format)));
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
    // The upper bound depends on the size: an 8x8 2D texture allows 1 to 4 levels.
    if (desc.mip_level_count == 0 || desc.mip_level_count > max_mips(desc))
        return fail("mip_level_count " + std::to_string(desc.mip_level_count) + " is out of range");
    // Applies to the base level. Smaller levels may end in a partial block, which
    // create_texture_with_data rounds up.
    if (fi.compressed && (s.width % fi.block_w || s.height % fi.block_h))
        return fail("size must be a multiple of the " + std::to_string(fi.block_w) + "x" + std::to_string(fi.block_h) +
                    " block");
    if (desc.sample_count != 1 && desc.sample_count != 4) return fail("sample_count must be 1 or 4");
    if (desc.sample_count > 1 && (desc.dimension != TextureDimension::D2 || desc.mip_level_count != 1 ||
                                  s.depth_or_array_layers != 1 || !any(desc.usage & TextureUsage::RenderAttachment) ||
                                  any(desc.usage & TextureUsage::StorageBinding) || !fi.renderable))
        return fail("a multisampled texture must be a renderable 2D texture with one mip and one layer");
    if (any(desc.usage & TextureUsage::RenderAttachment) &&
        (!fi.renderable || desc.dimension == TextureDimension::D1) &&
        !(desc.format == TextureFormat::Rg11b10Ufloat && d.features.contains(Feature::Rg11b10UfloatRenderable)))
        return fail("format " + std::string(format_name(desc.format)) + " cannot be a render attachment");
    if (any(desc.usage & TextureUsage::StorageBinding) && !fi.storage &&
        !(desc.format == TextureFormat::Bgra8Unorm && d.features.contains(Feature::Bgra8UnormStorage)))
        return fail("format " + std::string(format_name(desc.format)) + " cannot be a storage texture");
    // Set when a listed view format really differs from the texture's own; vk_create_texture is
    // told so. Listing the same format again changes nothing. A different one is accepted if it is
    // the same format apart from sRGB encoding.
    bool mutable_format = false;
    for (TextureFormat vf : desc.view_formats) {
        if (vf == desc.format) continue;
        if (format_remove_srgb(vf) != format_remove_srgb(desc.format))
            return fail("view format " + std::string(format_name(vf)) + " is not compatible with " +
                        std::string(format_name(desc.format)));
        mutable_format = true;
    }
    if (d.recording) {
        // One use state for each mip of each layer: 4 mips and 6 layers give 24 entries. Both
        // paths fill this before the texture becomes valid.
        t->sub.assign(size_t(desc.mip_level_count) * t->layers, UseState{});
        t->valid = true;
        record_created(d, desc);
        return handle;
    }

    std::string why;
    const VkResult r = vk_create_texture(d, *t, mutable_format, &why);
    // A driver that lacks the combination of format and usage is a validation error, since asking
    // again cannot help; other failures count as out of memory.
    if (r == VK_ERROR_FORMAT_NOT_SUPPORTED)
        return fail("format " + std::string(format_name(desc.format)) +
                    " with this usage is not supported by the device");
    if (r != VK_SUCCESS) {
        d.report(ErrorType::OutOfMemory, "Texture " + quote(desc.label) + ": out of memory" + reason(why));
        return handle;
    }
    t->sub.assign(size_t(desc.mip_level_count) * t->layers, UseState{});
    t->valid = true;
    return handle;
}

// Creates the texture and uploads every level from one tightly packed block of memory. The data is
// ordered by mip first: all layers of mip 0, then all layers of mip 1, and so on, without row
// padding. Data sorted layer by layer has to be reordered by the caller.
Texture Device::create_texture_with_data(const Queue& queue, const TextureDescriptor& desc, const void* data,
                                         size_t size) const {
    TextureDescriptor d = desc;
    // The upload needs copy-dst, so it is added to the caller's usage and shows up in usage().
    d.usage |= TextureUsage::CopyDst;
    Texture t = create_texture(d);
    if (!t.is_valid()) return t;
    const FormatInfo& fi = format_info(desc.format);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t at = 0;
    uint32_t layers = desc.dimension == TextureDimension::D3 ? 1 : desc.size.depth_or_array_layers;
    for (uint32_t mip = 0; mip < desc.mip_level_count; ++mip) {
        uint32_t w = std::max(1u, desc.size.width >> mip), h = std::max(1u, desc.size.height >> mip);
        // Depth halves with each level of a 3D texture; the layers of an array stay the same in
        // number.
        uint32_t depth =
            desc.dimension == TextureDimension::D3 ? std::max(1u, desc.size.depth_or_array_layers >> mip) : 1;
        // Counts whole blocks, rounding up. With 4x4 blocks of 8 bytes, a 6x6 level has 2x2
        // blocks: a row is 16 bytes and the level 32. The write below then covers 8x8 texels,
        // because its extent is given in whole blocks.
        uint32_t bw = (w + fi.block_w - 1) / fi.block_w, bh = (h + fi.block_h - 1) / fi.block_h;
        uint32_t row = bw * fi.block_bytes;
        size_t level_bytes = size_t(row) * bh * depth;
        for (uint32_t layer = 0; layer < layers; ++layer) {
            // Checked before each write, so no write reads past size. When the data runs out, an
            // error is reported and the texture is returned valid, with the levels before this
            // point already queued for writing.
            if (at + level_bytes > size) {
                impl_->report(ErrorType::Validation, "Texture " + quote(desc.label) + ": create_texture_with_data: " +
                                                         std::to_string(size) + " bytes are too few for every level");
                return t;
            }
            const_cast<const Queue&>(queue).write_texture(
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
// Sets a mark that create_view tests; the image itself is not released here.
void Texture::destroy() const {
    if (impl_) impl_->destroyed = true;
}

// The handle shares the texture object with the view. It is available for a view that failed as
// well, since create_view stores the texture before any check.
Texture TextureView::texture() const { return impl_ ? Texture(impl_->tex) : Texture(); }

// Resolves the defaults of the descriptor (format, dimension, counts, usage) against the texture,
// checks the result, and stores the resolved values in the view. A null texture gives an invalid
// view without an error, as there is no device to report to.
TextureView Texture::create_view(const TextureViewDescriptor& desc) const {
    auto v = std::make_shared<TextureViewObj>();
    v->tex = impl_;
    v->label = desc.label;
    TextureView handle(v);
    if (!impl_ || !impl_->dev) return handle;
    TextureObj& t = *impl_;
    DeviceObj& d = *t.dev;
    auto fail = [&](const std::string& why) {
        d.report(ErrorType::Validation,
                 "TextureView " + quote(desc.label) + " of texture " + quote(t.label) + ": " + why);
        return handle;
    };
    if (!t.valid) return fail("the texture is invalid");
    if (t.destroyed) return fail("the texture is destroyed");
    TextureFormat fmt = desc.format == TextureFormat::Undefined ? t.desc.format : desc.format;
    const FormatInfo& tfi = format_info(t.desc.format);
    if (desc.aspect != TextureAspect::All && tfi.depth && tfi.stencil) {
        // An aspect of a combined format views as its single-aspect format.
        TextureFormat single =
            desc.aspect == TextureAspect::DepthOnly ? TextureFormat::Depth24Plus : TextureFormat::Stencil8;
        if (fmt != t.desc.format && fmt != single)
            return fail("format " + std::string(format_name(fmt)) + " is not the format of the view's aspect " +
                        std::string(format_name(single)));
    } else if (fmt != t.desc.format &&
               std::find(t.desc.view_formats.begin(), t.desc.view_formats.end(), fmt) == t.desc.view_formats.end()) {
        return fail("format " + std::string(format_name(fmt)) + " is not among the texture's view formats");
    }
    TextureViewDimension dim = desc.dimension;
    if (dim == TextureViewDimension::Undefined) {
        // Without an explicit dimension, a 2D texture becomes a plain 2D view if exactly one layer
        // is selected and an array view otherwise: 6 layers with base layer 5 and the remaining
        // count give 1, so D2. Cube views have to be asked for. The min keeps the subtraction from
        // wrapping when the base layer is too large, which is reported further down.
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
    // Compares with the levels left after the base, which the check above has shown to be at least
    // 1, so base + count is never formed and cannot overflow.
    if (mc == 0 || mc > mips - desc.base_mip_level) return fail("mip range is out of range");
    if (desc.base_array_layer >= t.layers) return fail("base_array_layer is out of range");
    uint32_t lc = desc.array_layer_count == kRemaining ? t.layers - desc.base_array_layer : desc.array_layer_count;
    if (lc == 0 || lc > t.layers - desc.base_array_layer) return fail("layer range is out of range");
    bool dim_ok = false;
    // The layer count is known to be nonzero here, so the multiple-of-6 test for cube arrays means
    // at least one cube. Cube faces must also be square.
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
    // An empty usage inherits the texture's. The view may narrow that set but not add to it.
    TextureUsage usage = desc.usage == TextureUsage::None ? t.desc.usage : desc.usage;
    if (!contains(t.desc.usage, usage)) return fail("view usage is not a subset of the texture's usage");
    const FormatInfo& vfi = format_info(fmt);
    if (any(usage & TextureUsage::StorageBinding) && fmt != t.desc.format && !vfi.storage) {
        // The texture's own format was checked at creation; another view format may lack storage.
        if (desc.usage != TextureUsage::None)
            return fail("format " + std::string(format_name(fmt)) + " cannot be a storage binding");
        // Storage that was merely inherited is dropped quietly, whereas storage the caller named
        // is an error above. If nothing but copy usages remains after this, the view ends up
        // without a Vulkan object below.
        usage = usage & ~TextureUsage::StorageBinding;
    }

    // Stored before the Vulkan view is made, because vk_create_texture_view gets no descriptor and
    // has just this object to work from.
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

    if (vk_create_texture_view(d, *v) != VK_SUCCESS) {
        d.report(ErrorType::OutOfMemory, "TextureView " + quote(desc.label) + ": out of memory");
        return handle;
    }
    v->valid = true;
    return handle;
}

// ---------------------------------------------------------------------------------------------
// Samplers

Sampler Device::create_sampler(const SamplerDescriptor& desc) const {
    // The lod checks below are written as negated comparisons so that a NaN clamp is refused too;
    // the plain forms min < 0 and max < min would both be false for it and let it through.
    BEGIN_CREATE(s, SamplerObj, Sampler, "Sampler")
    if (!(desc.lod_min_clamp >= 0) || !(desc.lod_max_clamp >= desc.lod_min_clamp))
        return fail("lod clamps must satisfy 0 <= min <= max");
    if (desc.max_anisotropy < 1) return fail("max_anisotropy must be at least 1");
    if (desc.max_anisotropy > 1 && (desc.mag_filter != FilterMode::Linear || desc.min_filter != FilterMode::Linear ||
                                    desc.mipmap_filter != MipmapFilterMode::Linear))
        return fail("anisotropic filtering needs linear mag, min and mipmap filters");
    s->comparison = desc.compare != CompareFunction::Undefined;
    // One linear filter among the three is enough to count as filtering; nearest for all three
    // gives false.
    s->filtering = desc.mag_filter == FilterMode::Linear || desc.min_filter == FilterMode::Linear ||
                   desc.mipmap_filter == MipmapFilterMode::Linear;
    if (d.recording) {
        s->valid = true;
        record_created(d, desc);
        return handle;
    }
    return done(vk_create_sampler(d, *s, desc), s->sampler, VK_OBJECT_TYPE_SAMPLER, ErrorType::OutOfMemory,
                "out of memory");
}

// ---------------------------------------------------------------------------------------------
// Query sets and acceleration structures

QuerySet Device::create_query_set(const QuerySetDescriptor& desc) const {
    BEGIN_CREATE(q, QuerySetObj, QuerySet, "QuerySet")
    q->type = desc.type;
    q->count = desc.count;
    // The count is bounded before it sizes the written list, so a huge request does not allocate
    // anything.
    if (desc.count == 0 || desc.count > 4096) return fail("count must be 1 to 4096");
    q->written.assign(desc.count, 0);
    if (desc.type == QueryType::Timestamp && !d.features.contains(Feature::TimestampQuery))
        return fail("timestamp queries require the feature timestamp-query");
    if (d.recording) {
        q->valid = true;
        record_created(d, desc);
        return handle;
    }
    // done hands back the handle, and the reset is queued only if the pool was really created. The
    // command goes ahead of the next submit and covers all queries, from 0 to count.
    if (done(vk_create_query_pool(d, *q), q->pool, VK_OBJECT_TYPE_QUERY_POOL, ErrorType::OutOfMemory, "out of memory")
            .is_valid()) {
        // Every query starts reset and zero, so resolving an unwritten query reads 0.
        std::lock_guard<std::mutex> lock(d.queue_mu);
        d.pending.cmds.push_back(Cmd{.op = Op::ResetQueries, .a = 0, .b = desc.count, .p = q.get()});
        // Keeps the query set alive for the queued command, which refers to it by bare pointer.
        d.pending.refs.push_back(q);
    }
    return handle;
}

QueryType QuerySet::type() const { return impl_ ? impl_->type : QueryType::Timestamp; }
uint32_t QuerySet::count() const { return impl_ ? impl_->count : 0; }
// Just marks the set; type() and count() keep answering afterwards.
void QuerySet::destroy() const {
    if (impl_) impl_->destroyed = true;
}

namespace {

// Like the two checks below, returns the reason for refusal, or an empty string when there is
// none.
std::string check_flags(AccelerationStructureFlags f) {
    if (any(f & AccelerationStructureFlags::PreferFastTrace) && any(f & AccelerationStructureFlags::PreferFastBuild))
        return "prefer-fast-trace and prefer-fast-build exclude each other";
    return {};
}

// Triangles of one geometry; zero when its counts are not whole triangles.
uint32_t triangles(const BlasTriangleGeometrySizeDescriptor& g) {
    return g.index_format == IndexFormat::Undefined ? g.vertex_count / 3 : g.index_count / 3;
}

// Checks a bottom-level descriptor and counts its triangles on the way. The count is written to
// primitives on success alone, so after a refusal the caller's value is unchanged.
std::string check_blas(const DeviceObj& d, const BlasDescriptor& desc, uint32_t* primitives) {
    if (!d.features.contains(Feature::RayQuery)) return "acceleration structures require the feature ray-query";
    std::string why = check_flags(desc.flags);
    if (!why.empty()) return why;
    if (desc.geometries.empty()) return "a bottom-level structure needs at least one geometry";
    if (desc.geometries.size() > d.limits.max_blas_geometry_count)
        return std::to_string(desc.geometries.size()) + " geometries exceed max_blas_geometry_count " +
               std::to_string(d.limits.max_blas_geometry_count);
    // Summed in 64 bits, so that many large geometries cannot wrap around to a small total and
    // slip under the limit. It is narrowed after the limit check.
    uint64_t total = 0;
    for (size_t i = 0; i < desc.geometries.size(); ++i) {
        const auto& g = desc.geometries[i];
        const std::string at = "geometry " + std::to_string(i) + ": ";
        if (g.vertex_format != VertexFormat::Float32x3) return at + "the vertex format must be float32x3";
        if (g.vertex_count == 0) return at + "a geometry needs vertices";
        // Without an index format the vertices themselves form the triangles; with one, the
        // indices do, and the vertex count need not divide by 3. A quad of 4 vertices and 6
        // indices passes and counts as 2 triangles.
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

// max_instances is a capacity, and zero passes. It is compared with the limit, and nothing is said
// about the instances that will later fill it.
std::string check_tlas(const DeviceObj& d, const TlasDescriptor& desc) {
    if (!d.features.contains(Feature::RayQuery)) return "acceleration structures require the feature ray-query";
    std::string why = check_flags(desc.flags);
    if (!why.empty()) return why;
    if (desc.max_instances > d.limits.max_tlas_instance_count)
        return std::to_string(desc.max_instances) + " instances exceed max_tlas_instance_count " +
               std::to_string(d.limits.max_tlas_instance_count);
    return {};
}

}  // namespace

Blas Device::create_blas(const BlasDescriptor& desc) const {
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
    // Follows the recording branch, since a recording device needs no driver functions.
    if (!d.as) return fail("the device has no acceleration-structure functions");
    // Returns null on success and otherwise the text of the failure, which goes into the error
    // message.
    if (const char* failure = vk_create_blas(d, *b)) {
        d.report(ErrorType::OutOfMemory, "Blas " + quote(desc.label) + ": " + failure);
        return handle;
    }
    b->valid = true;
    return handle;
}

Tlas Device::create_tlas(const TlasDescriptor& desc) const {
    BEGIN_CREATE(t, TlasObj, Tlas, "Tlas")
    t->flags = desc.flags;
    t->max_instances = desc.max_instances;
    std::string why = check_tlas(d, desc);
    if (!why.empty()) return fail(why);
    if (d.recording) {
        // Same scheme as for a Blas, by capacity: 8 instances give 1280 and 512.
        t->sizes = {256 + uint64_t(desc.max_instances) * 128, uint64_t(desc.max_instances) * 64, 0};  // nominal
        t->valid = true;
        record_created(d, desc);
        return handle;
    }
    if (!d.as) return fail("the device has no acceleration-structure functions");
    if (const char* failure = vk_create_tlas(d, *t)) {
        d.report(ErrorType::OutOfMemory, "Tlas " + quote(desc.label) + ": " + failure);
        return handle;
    }
    t->valid = true;
    return handle;
}

// Sizes and counts come from the object and are filled during creation; a null handle answers with
// zeros.
AccelerationStructureSizes Blas::sizes() const { return impl_ ? impl_->sizes : AccelerationStructureSizes{}; }
uint32_t Blas::primitive_count() const { return impl_ ? impl_->primitives : 0; }
AccelerationStructureSizes Tlas::sizes() const { return impl_ ? impl_->sizes : AccelerationStructureSizes{}; }
uint32_t Tlas::max_instances() const { return impl_ ? impl_->max_instances : 0; }

}  // namespace gpu
