// The queue's interface: submit, staged writes and completion callbacks.
#include "platform/gpu/internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace gpu {
using namespace detail;

// Checks work handed to a device queue, then either submits it or stages it for the next
// submission. Buffer and texture writes copy the caller's bytes into staging memory and append
// commands to the device's pending list, and submit passes finished command lists to submit_lists.
// Pending state, submission counters and completion callbacks live in the shared DeviceObj, and
// are touched here under QueueLock. A failed check becomes one reported error and the call has no
// other effect, except that submit marks its command buffers as used. A recording device logs
// writes instead of staging them.
std::string validate_texture_copy(const TexelCopyTextureInfo& t, const Extent3d& size, bool to_texture);
// Both validators return a reason as text, and write_texture takes an empty string as a pass. It
// hands in the byte count of the caller's memory as buffer_size.
std::string validate_buffer_layout(const TextureObj& tex, TextureAspect aspect, const TexelCopyBufferLayout& l,
                                   const Extent3d& size, uint64_t buffer_size, bool strict, uint64_t* needed);

// ---------------------------------------------------------------------------------------------
// Queue

SubmissionIndex Queue::submit(const CommandBuffer& buffer) const {
    return submit(std::span<const CommandBuffer>(&buffer, 1));
}

// Validation runs over the whole span before anything is logged or submitted, so one bad command
// buffer stops the good ones beside it too. The index returned on failure, or when there is
// nothing to do, is the device's current d.submitted; without a device it is 0.
SubmissionIndex Queue::submit(std::span<const CommandBuffer> buffers) const {
    if (!dev_) return 0;
    DeviceObj& d = *dev_;
    SubmissionIndex index = 0;
    {
        QueueLock lock(d);
        std::string why;
        for (const CommandBuffer& b : buffers) {
            if (!b || !b.is_valid())
                why = "command buffer " + quote(b.label()) + " is invalid";
            else if (b.impl_->submitted)
                why = "command buffer " + quote(b.label()) + " was already submitted";
            else if (b.impl_->dev != dev_)
                why = "command buffer " + quote(b.label()) + " belongs to another device";
            if (!why.empty()) break;
            const CommandList& l = b.impl_->list;
            // Shared by the list's own buffers and those reached through bind groups. A buffer has
            // to be unmapped at submit time, whatever its state was when the commands were
            // encoded.
            auto buffer_why = [&](const BufferObj* x) -> std::string {
                if (x->destroyed)
                    return "buffer " + quote(x->label) + " used by command buffer " + quote(b.label()) +
                           " is destroyed";
                if (x->map_state != MapState::Unmapped)
                    return "buffer " + quote(x->label) + " used by command buffer " + quote(b.label()) + " is mapped";
                return {};
            };
            // The why.empty() guards here and below keep the first reason found, so the report
            // names one cause.
            for (const BufferObj* x : l.buffers)
                if (why.empty()) why = buffer_why(x);
            for (const TextureObj* t : l.textures)
                if (why.empty() && t->destroyed)
                    why =
                        "texture " + quote(t->label) + " used by command buffer " + quote(b.label()) + " is destroyed";
            for (const QuerySetObj* q : l.query_sets)
                if (why.empty() && q->destroyed)
                    why = "query set " + quote(q->label) + " used by command buffer " + quote(b.label()) +
                          " is destroyed";
            // Resources used through a bind group are checked through the group: buffers directly,
            // textures by way of the view that refers to them.
            for (const BindGroupObj* g : l.groups) {
                for (const auto& bb : g->buffers)
                    if (why.empty()) why = buffer_why(bb.buffer);
                for (const auto& v : g->views)
                    if (why.empty() && v.view->tex->destroyed)
                        why = "texture " + quote(v.view->tex->label) + " in bind group " + quote(g->label) +
                              " is destroyed";
            }
            if (!why.empty()) break;
        }
        if (!why.empty()) {
            // The span may contain empty handles, hence the test before impl_ is touched. Buffers
            // that passed the checks are consumed as well.
            for (const CommandBuffer& b : buffers)
                if (b && b.impl_) b.impl_->submitted = true;  // a failed submit consumes its buffers
            index = d.submitted;
            d.report(ErrorType::Validation, "Queue submit: " + why + "; nothing was submitted");
        } else {
            std::vector<CommandList*> lists;
            for (const CommandBuffer& b : buffers) {
                // Logging has to read the list here, since the lists are emptied further down.
                if (d.recording) record_submit(d, b.label(), b.impl_->list);
                lists.push_back(&b.impl_->list);
                b.impl_->submitted = true;
            }
            // An empty span still flushes staged writes that are waiting in pending.
            if (!lists.empty() || !d.pending.cmds.empty())
                index = d.submit_lists(lists, {});
            else
                index = d.submitted;
            // lists holds pointers into these objects, so they can be emptied only after
            // submit_lists has returned.
            for (const CommandBuffer& b : buffers) b.impl_->list = CommandList{};
        }
        d.retire();
    }
    // Runs after the lock's scope has closed, so a callback may call back into the queue without
    // meeting a lock held by this call.
    d.run_callbacks();
    return index;
}

// The bytes are copied before the call returns, so the caller may reuse its memory at once. The
// write itself waits in pending until a submission.
void Queue::write_buffer(const Buffer& buffer, uint64_t offset, const void* data, size_t size) const {
    if (!dev_) return;
    DeviceObj& d = *dev_;
    std::string why;
    // The first failing test gives the message. In the range test, offset is compared first so
    // that the subtraction can't wrap: for a 16-byte buffer, offset 20 fails at once, while offset
    // 8 with size 12 fails because 12 exceeds the 8 bytes left.
    if (!buffer || !buffer.is_valid())
        why = "buffer " + quote(buffer.label()) + " is invalid";
    else if (buffer.impl_->dev != dev_)
        why = "buffer " + quote(buffer.label()) + " belongs to another device";
    else if (buffer.impl_->destroyed)
        why = "buffer " + quote(buffer.label()) + " is destroyed";
    else if (!any(buffer.usage() & BufferUsage::CopyDst))
        why = "buffer " + quote(buffer.label()) + " lacks the copy-dst usage";
    else if (offset % 4 || size % 4)
        why = "offset and size must be multiples of 4";
    else if (offset > buffer.size() || size > buffer.size() - offset)
        why = "writing " + std::to_string(size) + " bytes at " + std::to_string(offset) + " exceeds buffer " +
              quote(buffer.label()) + " of " + std::to_string(buffer.size());
    else if (buffer.impl_->map_state != MapState::Unmapped)
        why = "buffer " + quote(buffer.label()) + " is mapped";
    else if (size && !data)
        why = "data is null";
    if (!why.empty()) return d.report(ErrorType::Validation, "Queue write_buffer: " + why);
    // Comes before the zero-size return, so an empty write still shows up in the log.
    if (d.recording) return record_write_buffer(d, *buffer.impl_, offset, data, size);
    if (size == 0) return;
    QueueLock lock(d);
    uint64_t off = 0;
    StagingChunk c = d.stage(size, 16, &off);
    if (!c.buffer) return d.report(ErrorType::OutOfMemory, "Queue write_buffer: out of staging memory");
    std::memcpy(c.host + off, data, size);
    // x is the offset in the staging chunk, y the offset in the target and z the byte count; p and
    // q are source and target.
    d.pending.cmds.push_back(
        Cmd{.op = Op::StageToBuffer, .x = off, .y = offset, .z = size, .p = c.buffer, .q = buffer.get()});
    // The command carries plain pointers, so the target's handle is stored beside it in refs.
    d.pending.refs.push_back(buffer.impl_);
}

void Queue::write_texture(const TexelCopyTextureInfo& dst, const void* data, size_t size,
                          const TexelCopyBufferLayout& layout, const Extent3d& extent) const {
    if (!dev_) return;
    DeviceObj& d = *dev_;
    std::string why;
    const Texture& t = dst.texture;
    if (!t || !t.is_valid())
        why = "texture " + quote(t.label()) + " is invalid";
    else if (t.impl_->dev != dev_)
        why = "texture " + quote(t.label()) + " belongs to another device";
    else if (t.impl_->destroyed)
        why = "texture " + quote(t.label()) + " is destroyed";
    else if (!any(t.usage() & TextureUsage::CopyDst))
        why = "texture " + quote(t.label()) + " lacks the copy-dst usage";
    if (why.empty()) why = validate_texture_copy(dst, extent, true);
    if (why.empty()) why = validate_buffer_layout(*t.impl_, dst.aspect, layout, extent, size, false, nullptr);
    if (why.empty() && size && !data) why = "data is null";
    if (!why.empty()) return d.report(ErrorType::Validation, "Queue write_texture: " + why);
    if (d.recording) return record_write_texture(d, dst, size, extent);
    const FormatInfo& fi = format_info(t.format());
    uint32_t bb = fi.block_bytes;
    // For a format with both depth and stencil the texel size depends on the aspect copied: 1 byte
    // for stencil, 4 otherwise.
    if (fi.depth && fi.stencil) bb = dst.aspect == TextureAspect::StencilOnly ? 1 : 4;
    // Sizes are counted in blocks from here on. With 4x4 blocks of 8 bytes, a 64x32 extent gives
    // 16 blocks by 8 rows, and row becomes 128 bytes.
    uint64_t blocks_w = extent.width / fi.block_w, rows = extent.height / fi.block_h,
             depth = extent.depth_or_array_layers;
    uint64_t row = blocks_w * bb;
    if (row == 0 || rows == 0 || depth == 0) return;
    // An undefined stride means the source is tightly packed.
    uint64_t bpr = layout.bytes_per_row == kCopyStrideUndefined ? row : layout.bytes_per_row;
    uint64_t rpi = layout.rows_per_image == kCopyStrideUndefined ? rows : layout.rows_per_image;
    QueueLock lock(d);
    uint64_t off = 0;
    StagingChunk c = d.stage(row * rows * depth, 16, &off);
    if (!c.buffer) return d.report(ErrorType::OutOfMemory, "Queue write_texture: out of staging memory");
    // Repacked tightly: the staging copy needs no row alignment.
    const uint8_t* src = static_cast<const uint8_t*>(data) + layout.offset;
    // Source rows are bpr apart and staged rows are row apart. With row 128 and bpr 256, the
    // second row is read at byte 256 and written at byte 128, so padding is never copied.
    for (uint64_t z = 0; z < depth; ++z)
        for (uint64_t y = 0; y < rows; ++y)
            std::memcpy(c.host + off + (z * rows + y) * row, src + z * bpr * rpi + y * bpr, size_t(row));
    CopyRecord r{.dst = {t.get(), dst.mip_level, dst.origin, dst.aspect},
                 .layout = {.offset = off, .bytes_per_row = uint32_t(row), .rows_per_image = uint32_t(rows)},
                 .extent = extent};
    d.pending.copies.push_back(r);
    // The command finds its record by index, so the record must be pushed first.
    d.pending.cmds.push_back(Cmd{.op = Op::StageToTexture, .a = uint32_t(d.pending.copies.size() - 1), .p = c.buffer});
    d.pending.refs.push_back(t.impl_);
    if (t.impl_->swapchain) d.pending.swapchain_textures.push_back(t.get());
}

void Queue::on_submitted_work_done(std::function<void()> callback) const {
    if (!dev_ || !callback) return;
    DeviceObj& d = *dev_;
    {
        QueueLock lock(d);
        // Flushing staged writes first lets the callback's index, read below, cover them too. The
        // callback is only stored here, not called.
        if (!d.pending.cmds.empty()) {
            std::vector<CommandList*> none;
            d.submit_lists(none, {});
        }
        d.work_done.emplace_back(d.submitted, std::move(callback));
    }
}

float Queue::timestamp_period() const { return dev_ ? dev_->timestamp_period : 1.0f; }

}  // namespace gpu
