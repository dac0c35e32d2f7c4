// The translation of recorded commands into Vulkan commands, with automatic barriers and lazy
// zero-initialisation of what is read before it was written.
#include "platform/gpu/internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace gpu {
using namespace detail;

namespace {

// The access bits that track() counts as a write. A use with any of them waits for earlier reads
// as well as earlier writes, so a new kind of writing access has to be added here or it would be
// tracked as a read. Acceleration-structure writes are not in the list, because build_structures
// orders those with global barriers and does not use track().
constexpr VkAccessFlags2 kWrites = VK_ACCESS_2_SHADER_WRITE_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT |
                                   VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT |
                                   VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_HOST_WRITE_BIT |
                                   VK_ACCESS_2_MEMORY_WRITE_BIT;
constexpr VkPipelineStageFlags2 kTransfer = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;

// Turns the shader visibility of a binding into the Vulkan stages a barrier must name. The bits
// add up, so a binding seen by vertex and fragment shaders yields both, and one seen by no stage
// yields 0.
VkPipelineStageFlags2 shader_stages(ShaderStage s) {
    VkPipelineStageFlags2 r = 0;
    if (any(s & ShaderStage::Vertex)) r |= VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT;
    if (any(s & ShaderStage::Fragment)) r |= VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
    if (any(s & ShaderStage::Compute)) r |= VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    return r;
}

// The size in texels of one mip level. Each halving rounds down but stops at 1: a 10x6 texture is
// 2x1 at mip 2 and 1x1 at mip 3. The third member shrinks for 3D textures only; for the other
// dimensions it is 1 and not the number of array layers, so callers must take the layer count from
// elsewhere.
Extent3d mip_size(const TextureObj& t, uint32_t mip) {
    const Extent3d& s = t.desc.size;
    Extent3d r{std::max(1u, s.width >> mip), std::max(1u, s.height >> mip), 1};
    if (t.desc.dimension == TextureDimension::D3)
        r.depth_or_array_layers = std::max(1u, s.depth_or_array_layers >> mip);
    if (t.desc.dimension == TextureDimension::D1) r.height = 1;
    return r;
}

// True for formats with integer samples, whose values cannot be averaged; color_attachment_info
// picks the resolve mode by it.
bool is_int(TextureFormat f) {
    auto s = format_info(f).sample;
    return s == TextureSampleType::Uint || s == TextureSampleType::Sint;
}

// The sum of what one pass or dispatch does with a buffer: the stages and accesses of its uses are
// ORed together before track() sees them.
struct BufferUse {
    BufferObj* b;
    VkPipelineStageFlags2 st;
    VkAccessFlags2 ac;
};
// The same sum for one mip and layer of a texture. A view over several mips or layers makes one
// entry for each, because layouts and zero-initialisation are tracked per subresource.
struct TexUse {
    TextureObj* t;
    uint32_t mip, layer;
    VkImageLayout layout;
    VkPipelineStageFlags2 st;
    VkAccessFlags2 ac;
    // True only while every merged use replaces the whole content; it lets texture() skip the
    // clear and drop the old texels.
    bool overwrite;
};

// Records one CommandList into one Vulkan command buffer. The barriers waiting in bb and ib and
// the bound state live here and end with the translator, while the tracked UseState sits in the
// buffers and textures and carries over to the next list. A use is first declared with buffer(),
// texture() or the add_ methods, then flushed, and only then is the command that needs it
// recorded.
struct Translator {
    DeviceObj& d;
    VkCommandBuffer cb;
    CommandList& L;
    // Barriers collected for the next flush(). Nothing is synchronised while they wait here, so a
    // command must not be recorded between declaring its uses and flushing.
    std::vector<VkBufferMemoryBarrier2> bb;
    std::vector<VkImageMemoryBarrier2> ib;
    std::vector<BufferUse> buses;
    std::vector<TexUse> tuses;
    // Bound state.
    VkPipelineBindPoint bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    PipelineLayoutObj* layout_obj = nullptr;
    BindGroupObj* groups[8] = {};
    // The dynamic offsets of each bound group, copied out of the command list when the group is
    // set and handed over when bind_groups() binds it.
    std::vector<uint32_t> offsets[8];
    // Bit i is set when group i must be bound before the next draw or dispatch. Setting a group or
    // changing the pipeline layout sets bits; bind_groups() clears them.
    uint32_t dirty = 0;
    uint32_t pass_height = 0;
    // The scissor last asked for. It is kept even while an empty viewport has replaced it with an
    // empty one, so that a later non-empty viewport can bring it back.
    VkRect2D scissor{};
    bool empty_viewport = false;
    bool debug = false;

    // Issues all waiting barriers in one call, which lets the driver handle them together, and
    // does nothing when none wait. It has to run outside vkCmdBeginRendering and
    // vkCmdEndRendering, where such buffer and layout barriers are not allowed.
    void flush() {
        if (bb.empty() && ib.empty()) return;
        VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
        di.bufferMemoryBarrierCount = uint32_t(bb.size());
        di.pBufferMemoryBarriers = bb.data();
        di.imageMemoryBarrierCount = uint32_t(ib.size());
        di.pImageMemoryBarriers = ib.data();
        vkCmdPipelineBarrier2(cb, &di);
        bb.clear();
        ib.clear();
    }

    // Updates the tracked state for a use; returns true when a barrier is needed and fills it.
    static bool track(UseState& s, VkPipelineStageFlags2 st, VkAccessFlags2 ac, VkImageLayout layout, bool image,
                      VkPipelineStageFlags2* src_st, VkAccessFlags2* src_ac, VkImageLayout* old_layout) {
        bool write = (ac & kWrites) != 0;
        // A change of layout rewrites the image as far as synchronisation goes, so even a pure
        // read that needs another layout takes the write path below. Buffers pass image = false
        // and skip this.
        bool relayout = image && s.layout != layout;
        *old_layout = s.layout;
        if (!write && !relayout) {
            // Reads with no earlier write have nothing to wait for. Their stages are still noted,
            // because a later write must wait for them.
            if (s.write_stages == 0) {
                s.read_stages |= st;
                return false;
            }
            // A read needs a barrier only if the last write has not yet been made visible to its
            // stage and access. After a transfer write, a first sampled read in the vertex shader
            // needs one, a second such read does not, and a read in the fragment shader needs one
            // again because its stage is new.
            bool need = (st & ~s.vis_stages) || (ac & ~s.vis_access);
            *src_st = s.write_stages;
            *src_ac = s.write_access;
            s.vis_stages |= st;
            s.vis_access |= ac;
            s.read_stages |= st;
            return need;
        }
        *src_st = s.write_stages | s.read_stages;
        *src_ac = s.write_access;
        // A write waits for the previous write and for all reads since. The reads add stages to
        // wait for but no source access, since a read leaves nothing to flush. The very first use
        // needs a barrier only when the layout changes.
        bool need = *src_st != 0 || relayout;
        s.layout = layout;
        // The stages are stored as write stages even when only the layout changed, so that later
        // readers in other stages wait for the transition. If a fragment read moved an image to a
        // read-only layout, a following compute read finds the compute stage missing from
        // vis_stages and gets a barrier with the fragment stage as its source and no source
        // access.
        s.write_stages = st;
        s.write_access = write ? (ac & kWrites) : 0;
        s.read_stages = write ? 0 : st;
        // Visibility starts afresh here: what the earlier write was visible to says nothing about
        // the new one.
        s.vis_stages = st;
        s.vis_access = ac;
        return need;
    }

    // Declares one use of a buffer and queues a barrier if track() asks for it. The buffer is
    // tracked as a whole, so uses of two separate ranges still wait for each other. The caller
    // must flush() before recording the command.
    void buffer(BufferObj* b, VkPipelineStageFlags2 st, VkAccessFlags2 ac) {
        VkPipelineStageFlags2 sst = 0;
        VkAccessFlags2 sac = 0;
        VkImageLayout ol;
        if (!track(b->state, st, ac, VK_IMAGE_LAYOUT_UNDEFINED, false, &sst, &sac, &ol)) return;
        VkBufferMemoryBarrier2 m{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
        m.srcStageMask = sst ? sst : VK_PIPELINE_STAGE_2_NONE;
        m.srcAccessMask = sac;
        m.dstStageMask = st;
        m.dstAccessMask = ac;
        m.srcQueueFamilyIndex = m.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        m.buffer = b->buffer;
        m.offset = 0;
        m.size = VK_WHOLE_SIZE;
        bb.push_back(m);
    }

    void image_barrier(TextureObj* t, uint32_t mip, uint32_t layer, VkPipelineStageFlags2 sst, VkAccessFlags2 sac,
                       VkPipelineStageFlags2 st, VkAccessFlags2 ac, VkImageLayout ol, VkImageLayout nl) {
        VkImageMemoryBarrier2 m{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        // The source is empty when an image changes its layout on its first use: there is no
        // earlier work to wait for, only the transition to do.
        m.srcStageMask = sst ? sst : VK_PIPELINE_STAGE_2_NONE;
        m.srcAccessMask = sac;
        m.dstStageMask = st;
        m.dstAccessMask = ac;
        m.oldLayout = ol;
        m.newLayout = nl;
        m.srcQueueFamilyIndex = m.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        m.image = t->image;
        m.subresourceRange = {t->aspect, mip, 1, layer, 1};
        ib.push_back(m);
    }

    // One subresource; clears it first when it was never written and this use reads it.
    void texture(TextureObj* t, uint32_t mip, uint32_t layer, VkImageLayout layout, VkPipelineStageFlags2 st,
                 VkAccessFlags2 ac, bool overwrite) {
        // This refers to the stored state itself. If zero() runs, it leaves the transfer write and
        // its layout in there, and the track() call below then produces the barrier from the clear
        // to the real use.
        UseState& s = t->state(mip, layer);
        if (!s.initialized && !overwrite) zero(t, mip, layer);
        // Set for reading and writing uses alike, since after either the content is defined.
        // render_pass() takes it back for discarded attachments.
        s.initialized = true;
        VkPipelineStageFlags2 sst = 0;
        VkAccessFlags2 sac = 0;
        VkImageLayout ol;
        // With no stage on record the stored layout is forgotten, so that track() sees a change of
        // layout and the barrier into the wanted one is issued.
        if (overwrite && s.write_stages == 0 && s.read_stages == 0) s.layout = VK_IMAGE_LAYOUT_UNDEFINED;
        if (!track(s, st, ac, layout, true, &sst, &sac, &ol)) return;
        // An old layout of UNDEFINED allows the driver to throw the texels away, which spares it
        // work but is right only when this use replaces all of them. Every other use passes the
        // tracked layout to keep its content.
        image_barrier(t, mip, layer, sst, sac, st, ac, overwrite ? VK_IMAGE_LAYOUT_UNDEFINED : ol, layout);
    }

    // Clears one mip and layer to zero and leaves it in the transfer destination layout with the
    // clear tracked as its last write. It records transfer commands, so it must run outside
    // rendering; render_pass() ensures that by applying all uses before it begins.
    void zero(TextureObj* t, uint32_t mip, uint32_t layer) {
        UseState& s = t->state(mip, layer);
        VkPipelineStageFlags2 sst = 0;
        VkAccessFlags2 sac = 0;
        VkImageLayout ol;
        track(s, kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, true, &sst, &sac,
              &ol);
        // The barrier is issued whatever track() returned, and from UNDEFINED, because the old
        // texels are about to be replaced.
        image_barrier(t, mip, layer, sst, sac, kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        // The clear needs its layout now, so the queue is emptied here and not at the end of the
        // scope. Barriers already queued for other resources go out with it, which is merely
        // earlier than they were needed.
        flush();
        VkImageSubresourceRange r{t->aspect, mip, 1, layer, 1};
        const FormatInfo& fi = format_info(t->desc.format);
        // Vulkan does not allow vkCmdClearColorImage on block-compressed formats, so zero bytes
        // are copied in from a staging buffer.
        if (fi.compressed) {
            Extent3d m = mip_size(*t, mip);
            // Sizes round up to whole blocks: a 10x6 mip with 4x4 blocks of 8 bytes has 3x2 blocks
            // and takes 48 bytes. The first factor is widened to 64 bits so that the product does
            // not overflow in 32.
            uint64_t bytes = uint64_t((m.width + fi.block_w - 1) / fi.block_w) *
                             ((m.height + fi.block_h - 1) / fi.block_h) * fi.block_bytes * m.depth_or_array_layers;
            uint64_t off = 0;
            StagingChunk c = d.stage(bytes, 16, &off);
            if (!c.buffer) {
                // The copy is left out and the error reported; the translation of the list goes
                // on.
                d.report(ErrorType::OutOfMemory, "Queue submit: out of staging memory to clear a compressed texture");
            } else {
                std::memset(c.host + off, 0, size_t(bytes));
                // The row length and image height stay 0, which tells Vulkan that the rows are
                // tightly packed, matching the byte count above.
                VkBufferImageCopy bic{};
                bic.bufferOffset = off;
                bic.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, mip, layer, 1};
                bic.imageExtent = {m.width, m.height, m.depth_or_array_layers};
                vkCmdCopyBufferToImage(cb, c.buffer, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &bic);
            }
        } else if (fi.depth || fi.stencil) {
            VkClearDepthStencilValue v{0.0f, 0};
            vkCmdClearDepthStencilImage(cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &v, 1, &r);
        } else {
            VkClearColorValue v{};
            vkCmdClearColorImage(cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &v, 1, &r);
        }
        s.initialized = true;
    }

    // Merges uses of one scope (a render pass or a dispatch) per resource before tracking them.
    void add_buffer_use(BufferObj* b, VkPipelineStageFlags2 st, VkAccessFlags2 ac) {
        for (auto& u : buses)
            if (u.b == b) {
                // One merged entry leads to one barrier ahead of the scope. Tracked one after the
                // other, a read and a write of the same buffer would ask for a barrier between
                // them, and inside a render pass there is no place for it.
                u.st |= st;
                u.ac |= ac;
                return;
            }
        buses.push_back({b, st, ac});
    }
    // Spreads a view over the subresources it covers, so 3 mips of 2 layers make 6 entries, and
    // merges each with a use already listed. The search is linear over the uses of the current
    // scope.
    void add_view_use(TextureViewObj* v, VkImageLayout layout, VkPipelineStageFlags2 st, VkAccessFlags2 ac,
                      bool overwrite) {
        TextureObj* t = v->tex.get();
        // A 3D image has a single array layer in Vulkan, and its depth slices are tracked together
        // as layer 0.
        uint32_t layers = t->desc.dimension == TextureDimension::D3 ? 1 : v->layer_count;
        for (uint32_t m = v->base_mip; m < v->base_mip + v->mip_count; ++m)
            for (uint32_t l = v->base_layer; l < v->base_layer + layers; ++l) {
                bool found = false;
                for (auto& u : tuses)
                    if (u.t == t && u.mip == m && u.layer == l) {
                        u.st |= st;
                        u.ac |= ac;
                        // A subresource has just one layout at a time, so uses that disagree
                        // within the scope meet in GENERAL.
                        if (u.layout != layout) u.layout = VK_IMAGE_LAYOUT_GENERAL;
                        // One use that needs the old content is enough to keep it, and to have it
                        // cleared first if it was never written.
                        u.overwrite = u.overwrite && overwrite;
                        found = true;
                        break;
                    }
                if (!found) tuses.push_back({t, m, l, layout, st, ac, overwrite});
            }
    }
    // Adds everything a bind group can reach to the current scope. What the shader really touches
    // is not known here, so a writable storage binding counts as both read and written.
    void add_group_uses(BindGroupObj* g) {
        for (const auto& b : g->buffers) {
            VkAccessFlags2 ac = b.type == BufferBindingType::Uniform ? VK_ACCESS_2_UNIFORM_READ_BIT
                                : b.write ? (VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT)
                                          : VK_ACCESS_2_SHADER_STORAGE_READ_BIT;
            add_buffer_use(b.buffer, shader_stages(b.visibility), ac);
        }
        for (const auto& v : g->views) {
            // Storage images are accessed in GENERAL; sampled ones go to the read-only layout,
            // which several reading stages can share without another transition.
            if (v.storage)
                add_view_use(v.view, VK_IMAGE_LAYOUT_GENERAL, shader_stages(v.visibility),
                             v.write ? (VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT)
                                     : VK_ACCESS_2_SHADER_STORAGE_READ_BIT,
                             false);
            else
                add_view_use(v.view, VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL, shader_stages(v.visibility),
                             VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, false);
        }
    }
    // Ends the collection of a scope: every merged use goes through tracking, the lists are
    // emptied for the next scope and the barriers are issued. Textures may record clears on the
    // way, so this belongs before the draw or dispatch and before rendering begins.
    void apply_uses() {
        for (const auto& u : buses) buffer(u.b, u.st, u.ac);
        for (const auto& u : tuses) texture(u.t, u.mip, u.layer, u.layout, u.st, u.ac, u.overwrite);
        buses.clear();
        tuses.clear();
        flush();
    }

    // Binds the changed groups just before a draw or dispatch, so groups and pipeline may be set
    // in any order. Without a pipeline there is no layout to bind against and nothing happens,
    // with the dirty bits kept for later.
    void bind_groups() {
        if (!layout_obj) return;
        for (uint32_t i = 0; i < layout_obj->groups.size() && i < 8; ++i) {
            if (!(dirty & (1u << i)) || !groups[i]) continue;
            vkCmdBindDescriptorSets(cb, bind_point, layout, i, 1, &groups[i]->set, uint32_t(offsets[i].size()),
                                    offsets[i].data());
        }
        // This also drops the bits of groups the current layout does not use. They are not lost,
        // because set_layout() marks all slots again when the layout changes.
        dirty = 0;
    }

    void set_layout(PipelineLayoutObj* p) {
        // Bindings made with one pipeline layout may not hold for another, so all eight slots are
        // bound again after a change. Pipelines that share the same layout object keep their
        // bindings.
        if (p != layout_obj) {
            dirty = 0xff;
            layout_obj = p;
            layout = p->layout;
        }
    }

    void label(Op op, const Cmd& c) {
        // Labels need the debug flag, and each entry point is tested as well because it may not
        // have been loaded. A pop carries no text, so the string table is not read for it.
        if (!debug) return;
        VkDebugUtilsLabelEXT l{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
        if (op != Op::PopDebug) l.pLabelName = L.strings[c.a].c_str();
        if (op == Op::PushDebug && d.inst->cmd_begin_label) d.inst->cmd_begin_label(cb, &l);
        if (op == Op::PopDebug && d.inst->cmd_end_label) d.inst->cmd_end_label(cb);
        if (op == Op::Marker && d.inst->cmd_insert_label) d.inst->cmd_insert_label(cb, &l);
    }

    // Describes one copy between a buffer and a texture in Vulkan's terms. CopyTT uses it too,
    // once for each side, and takes only the image parts of the result.
    VkBufferImageCopy region(const CopyRecord& r, const CopyTexInfo& t) {
        const FormatInfo& fi = format_info(t.tex->desc.format);
        VkBufferImageCopy bic{};
        bic.bufferOffset = r.layout.offset;
        uint32_t bb = fi.block_bytes;
        // The aspects of a combined format are copied separately and have their own texel size in
        // the buffer: 1 byte for stencil and 4 for depth, whatever the format's own block size is.
        if (fi.depth && fi.stencil) bb = t.aspect == TextureAspect::StencilOnly ? 1 : 4;
        // Vulkan counts the row length in texels, not bytes. With 256 bytes per row, a 4-byte
        // format with 1x1 blocks gives 64 texels, and one with 4x4 blocks of 16 bytes gives 256 /
        // 16 * 4 = 64 as well. An undefined stride becomes 0, meaning tightly packed.
        bic.bufferRowLength =
            r.layout.bytes_per_row == kCopyStrideUndefined ? 0 : r.layout.bytes_per_row / bb * fi.block_w;
        bic.bufferImageHeight =
            r.layout.rows_per_image == kCopyStrideUndefined ? 0 : r.layout.rows_per_image * fi.block_h;
        VkImageAspectFlags aspect = t.aspect == TextureAspect::DepthOnly ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT)
                                    : t.aspect == TextureAspect::StencilOnly
                                        ? VkImageAspectFlags(VK_IMAGE_ASPECT_STENCIL_BIT)
                                        : t.tex->aspect;
        bool d3 = t.tex->desc.dimension == TextureDimension::D3;
        // The third coordinate means a depth slice for 3D textures and an array layer for the
        // others. Four slices become one layer with depth 4; four layers become a layer count of 4
        // with depth 1.
        bic.imageSubresource = {aspect, t.mip, d3 ? 0 : t.origin.z, d3 ? 1 : r.extent.depth_or_array_layers};
        bic.imageOffset = {int32_t(t.origin.x), int32_t(t.origin.y), d3 ? int32_t(t.origin.z) : 0};
        // A 4x4 block copied to a 2x2 mip is cut to 2x2 by this size. The inner minimum below
        // keeps the subtraction from wrapping when the origin lies past the edge; the extent is
        // then 0, and the callers skip such a copy.
        Extent3d m = mip_size(*t.tex, t.mip);
        // Compressed extents may reach past a small mip (its physical size); Vulkan takes the real one.
        bic.imageExtent = {std::min(r.extent.width, m.width - std::min(m.width, t.origin.x)),
                           std::min(r.extent.height, m.height - std::min(m.height, t.origin.y)),
                           d3 ? r.extent.depth_or_array_layers : 1};
        return bic;
    }

    // Tells whether a copy replaces a whole mip, which makes clearing it first needless. Array
    // layers play no part, because use_copy_texture() declares each layer it touches separately;
    // for a 3D texture all slices must be covered, since they share one state.
    bool covers(const CopyTexInfo& t, const Extent3d& e) {
        Extent3d m = mip_size(*t.tex, t.mip);
        return t.origin.x == 0 && t.origin.y == 0 && e.width >= m.width && e.height >= m.height &&
               (t.tex->desc.dimension != TextureDimension::D3 ||
                (t.origin.z == 0 && e.depth_or_array_layers >= m.depth_or_array_layers));
    }

    void use_copy_texture(const CopyTexInfo& t, const Extent3d& e, bool dst) {
        bool d3 = t.tex->desc.dimension == TextureDimension::D3;
        uint32_t l0 = d3 ? 0 : t.origin.z, ln = d3 ? 1 : e.depth_or_array_layers;
        // A copy into one aspect of a combined format does not initialise the other.
        const FormatInfo& fi = format_info(t.tex->desc.format);
        // Writing only the depth of a depth-stencil texture gives false here, so texture() clears
        // both aspects before the copy if nothing was written yet. A source is never full, as its
        // texels are needed.
        bool full = dst && covers(t, e) && !(fi.depth && fi.stencil && t.aspect != TextureAspect::All);
        for (uint32_t l = l0; l < l0 + ln; ++l)
            texture(t.tex, t.mip, l, dst ? VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                    kTransfer, dst ? VK_ACCESS_2_TRANSFER_WRITE_BIT : VK_ACCESS_2_TRANSFER_READ_BIT, full);
    }

    // Vulkan requires a query to be reset before it is written again, and does not allow the reset
    // inside rendering. Clearing the written marks makes ResolveQuery give zero for these queries
    // until they are written anew.
    void reset(QuerySetObj* q, uint32_t first, uint32_t n) {
        vkCmdResetQueryPool(cb, q->pool, first, n);
        std::fill(q->written.begin() + first, q->written.begin() + first + n, 0);
    }
    void timestamp(QuerySetObj* q, int64_t index, VkPipelineStageFlags2 stage) {
        // A negative index means that no timestamp was asked for at this end of the pass.
        if (index < 0) return;
        vkCmdWriteTimestamp2(cb, stage, q->pool, uint32_t(index));
        q->written[size_t(index)] = 1;
    }

    // Commands both kinds of pass share; false when `c` is none of them.
    bool common(const Cmd& c) {
        switch (c.op) {
            case Op::SetBindGroup:
                // A slot of 8 or more is ignored but still counts as handled. For the others, c.b
                // and c.c give the start and length of the group's slice in the shared list of
                // dynamic offsets.
                if (c.a < 8) {
                    groups[c.a] = static_cast<BindGroupObj*>(c.p);
                    offsets[c.a].assign(L.dynamic_offsets.begin() + c.b, L.dynamic_offsets.begin() + c.b + c.c);
                    dirty |= 1u << c.a;
                }
                return true;
            case Op::PushDebug:
            case Op::PopDebug:
            case Op::Marker: label(c.op, c); return true;
            default: return false;
        }
    }

    // Opens either kind of pass. A render pass must call it before begin_rendering(), because the
    // query resets are not allowed once rendering has begun.
    void pass_begin(VkPipelineBindPoint point, const std::string& name, QuerySetObj* ts, int64_t ts_begin,
                    int64_t ts_end) {
        if (ts) {
            if (ts_begin >= 0) reset(ts, uint32_t(ts_begin), 1);
            if (ts_end >= 0) reset(ts, uint32_t(ts_end), 1);
            timestamp(ts, ts_begin, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT);
        }
        if (debug && d.inst->cmd_begin_label && !name.empty()) {
            VkDebugUtilsLabelEXT l{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
            l.pLabelName = name.c_str();
            d.inst->cmd_begin_label(cb, &l);
        }
        // Groups and pipeline do not carry over from one pass to the next, so each pass starts
        // with nothing bound.
        bind_point = point;
        layout_obj = nullptr;
        layout = VK_NULL_HANDLE;
        dirty = 0;
        std::fill(std::begin(groups), std::end(groups), nullptr);
    }

    // Closes what pass_begin() opened. The label is ended under the same name test as it was
    // begun, which keeps the two balanced. The timestamp is taken at the bottom of the pipe, after
    // the earlier commands have finished.
    void pass_end(const std::string& name, QuerySetObj* ts, int64_t ts_end) {
        if (debug && d.inst->cmd_end_label && !name.empty()) d.inst->cmd_end_label(cb);
        if (ts) timestamp(ts, ts_end, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT);
    }

    void render_pass(size_t& i);
    size_t render_pass_uses(size_t i, const RenderPassRecord& r, VkImageLayout dl, std::vector<uint32_t>& occlusion);
    void begin_rendering(const RenderPassRecord& r, VkImageLayout dl);
    void render_command(size_t i);
    void compute_pass(size_t& i);
    void build_structures(const AsBuildRecord& r);
    void copy_for_check(const BlasBuildRecord& b);
    void run();
};

// Walks the list once, in order, because tracking and the written marks of queries depend on what
// was translated before. The pass methods take i by reference and move it to the end of their
// pass, so the loop goes on after it.
void Translator::run() {
    debug = any(d.inst->flags & InstanceFlags::Debug);
    for (size_t i = 0; i < L.cmds.size(); ++i) {
        const Cmd& c = L.cmds[i];
        switch (c.op) {
            case Op::CopyBB: {
                auto* s = static_cast<BufferObj*>(c.p);
                auto* t = static_cast<BufferObj*>(c.q);
                // Both uses are queued before the one flush, so their barriers go out together
                // ahead of the copy.
                buffer(s, kTransfer, VK_ACCESS_2_TRANSFER_READ_BIT);
                buffer(t, kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT);
                flush();
                VkBufferCopy r{c.x, c.y, c.z};
                vkCmdCopyBuffer(cb, s->buffer, t->buffer, 1, &r);
                break;
            }
            case Op::StageToBuffer: {
                auto* t = static_cast<BufferObj*>(c.q);
                // The source is a bare VkBuffer in c.p without tracked state, so only the target
                // is declared.
                buffer(t, kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT);
                flush();
                VkBufferCopy r{c.x, c.y, c.z};
                vkCmdCopyBuffer(cb, VkBuffer(c.p), t->buffer, 1, &r);
                break;
            }
            case Op::CopyBT:
            case Op::StageToTexture: {
                const CopyRecord& r = L.copies[c.a];
                VkBuffer src = c.op == Op::CopyBT ? r.buffer->buffer : VkBuffer(c.p);
                // For StageToTexture the source again has no tracked state and needs no barrier
                // from here.
                if (c.op == Op::CopyBT) buffer(r.buffer, kTransfer, VK_ACCESS_2_TRANSFER_READ_BIT);
                use_copy_texture(r.dst, r.extent, true);
                flush();
                VkBufferImageCopy bic = region(r, r.dst);
                // Vulkan does not accept empty extents, and region() can cut a copy down to
                // nothing, so such a copy is skipped. The texture use has been tracked by then.
                if (bic.imageExtent.width && bic.imageExtent.height && bic.imageExtent.depth &&
                    bic.imageSubresource.layerCount)
                    vkCmdCopyBufferToImage(cb, src, r.dst.tex->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &bic);
                break;
            }
            case Op::CopyTB: {
                const CopyRecord& r = L.copies[c.a];
                buffer(r.buffer, kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT);
                use_copy_texture(r.src, r.extent, false);
                flush();
                VkBufferImageCopy bic = region(r, r.src);
                if (bic.imageExtent.width && bic.imageExtent.height && bic.imageExtent.depth &&
                    bic.imageSubresource.layerCount)
                    vkCmdCopyImageToBuffer(cb, r.src.tex->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, r.buffer->buffer,
                                           1, &bic);
                break;
            }
            case Op::CopyTT: {
                const CopyRecord& r = L.copies[c.a];
                use_copy_texture(r.src, r.extent, false);
                use_copy_texture(r.dst, r.extent, true);
                flush();
                VkBufferImageCopy a = region(r, r.src), b = region(r, r.dst);
                VkImageCopy ic{};
                ic.srcSubresource = a.imageSubresource;
                ic.dstSubresource = b.imageSubresource;
                // Copies between combined depth-stencil textures always take both aspects,
                // whichever single one the record names.
                if (format_info(r.src.tex->desc.format).depth && format_info(r.src.tex->desc.format).stencil)
                    ic.srcSubresource.aspectMask = ic.dstSubresource.aspectMask = r.src.tex->aspect;
                // For 4 slices copied from a 3D texture into 4 array layers, the source has depth
                // 4 and one layer and the destination depth 1 and four layers, so the larger
                // depth, 4, is the right one. Between two 2D textures both depths are 1 and the
                // layer counts carry the number.
                ic.srcOffset = a.imageOffset;
                ic.dstOffset = b.imageOffset;
                // Between a 3D texture and 2D layers, the depth counts the slices (the 2D side has one per layer).
                ic.extent = {std::min(a.imageExtent.width, b.imageExtent.width),
                             std::min(a.imageExtent.height, b.imageExtent.height),
                             std::max(a.imageExtent.depth, b.imageExtent.depth)};
                if (ic.extent.width && ic.extent.height && ic.extent.depth && ic.srcSubresource.layerCount)
                    vkCmdCopyImage(cb, r.src.tex->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, r.dst.tex->image,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &ic);
                break;
            }
            case Op::ClearBuffer: {
                auto* b = static_cast<BufferObj*>(c.p);
                buffer(b, kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT);
                flush();
                vkCmdFillBuffer(cb, b->buffer, c.x, c.y, 0);
                break;
            }
            case Op::ResolveQuery: {
                auto* q = static_cast<QuerySetObj*>(c.p);
                auto* b = static_cast<BufferObj*>(c.q);
                buffer(b, kTransfer, VK_ACCESS_2_TRANSFER_WRITE_BIT);
                flush();
                // Written queries are waited for; the others resolve to zero.
                for (uint32_t k = c.a; k < c.a + c.b;) {
                    // Neighbouring queries in the same state are handled as one run. For five
                    // queries from 2 on with the marks 1 1 0 0 1, this copies 2 results at offset
                    // 0, fills 16 bytes at 16 and copies 1 result at 32, all relative to c.x.
                    // Waiting on a query that was not written might not end, hence the split.
                    uint32_t n = 1;
                    while (k + n < c.a + c.b && q->written[k + n] == q->written[k]) ++n;
                    uint64_t at = c.x + uint64_t(k - c.a) * 8;
                    if (q->written[k])
                        vkCmdCopyQueryPoolResults(cb, q->pool, k, n, b->buffer, at, 8,
                                                  VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
                    else
                        vkCmdFillBuffer(cb, b->buffer, at, uint64_t(n) * 8, 0);
                    k += n;
                }
                break;
            }
            case Op::ResetQueries: reset(static_cast<QuerySetObj*>(c.p), c.a, c.b); break;
            case Op::BuildAccelerationStructures: build_structures(L.as_builds[c.a]); break;
            case Op::BeginRender: render_pass(i); break;
            case Op::BeginCompute: compute_pass(i); break;
            case Op::PushDebug:
            case Op::PopDebug:
            case Op::Marker: label(c.op, c); break;
            default: break;
        }
    }
    flush();
}

namespace {

constexpr VkPipelineStageFlags2 kAsBuild = VK_PIPELINE_STAGE_2_ACCELERATION_STRUCTURE_BUILD_BIT_KHR;
constexpr VkAccessFlags2 kAsRead = VK_ACCESS_2_ACCELERATION_STRUCTURE_READ_BIT_KHR;
constexpr VkAccessFlags2 kAsWrite = VK_ACCESS_2_ACCELERATION_STRUCTURE_WRITE_BIT_KHR;

// Rounds v up to a multiple of a, which must not be zero but need not be a power of two: 300
// aligned to 256 gives 512.
VkDeviceSize align_up(VkDeviceSize v, VkDeviceSize a) { return (v + a - 1) / a * a; }

}  // namespace

// The triangles of a build are copied as they are built from and checked on the host when the
// submission has completed: the driver takes degenerate and non-finite triangles as inactive,
// which the caller should hear of.
void Translator::copy_for_check(const BlasBuildRecord& b) {
    GeometryCheck check{b.blas->label, nullptr, {}};
    uint64_t size = 0;
    std::vector<VkBufferCopy> vertex_copies, index_copies;
    for (const GeometryRecord& g : b.geometries) {
        // The last vertex needs only its 12 bytes of position, not a full stride: 4 vertices with
        // a stride of 32 take 3 * 32 + 12 = 108 bytes. The vertex count must be at least 1, or the
        // subtraction wraps.
        const uint64_t vbytes = (uint64_t(g.size.vertex_count) - 1) * g.stride + 12;
        const uint64_t isz = g.size.index_format == IndexFormat::Uint16 ? 2 : 4;
        const uint64_t ibytes = g.indices ? uint64_t(g.size.index_count) * isz : 0;
        // Offsets of this geometry within the shared copy, vertices first and indices after them
        // at a multiple of 4. With 108 bytes of vertices and six 16-bit indices, the indices start
        // at 108 and the next geometry at 120.
        GeometryCheck::Part part{size,
                                 size + align_up(vbytes, 4),
                                 g.size.vertex_count,
                                 g.indices ? g.size.index_count : 0,
                                 g.stride,
                                 g.indices ? g.size.index_format : IndexFormat::Undefined};
        // The copy starts at the first vertex in use, just as the build's device address does, so
        // the indices mean the same vertices in both.
        vertex_copies.push_back({uint64_t(g.first_vertex) * g.stride, part.vertices, vbytes});
        if (g.indices) index_copies.push_back({uint64_t(g.first_index) * isz, part.indices, ibytes});
        size = align_up(part.indices + ibytes, 4);
        check.parts.push_back(part);
    }
    check.copy = d.internal_buffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    if (!check.copy) return;  // unchecked rather than unbuilt
    // Geometries without indices have no entry in index_copies, so that list is walked with its
    // own counter k.
    for (size_t i = 0, k = 0; i < b.geometries.size(); ++i) {
        vkCmdCopyBuffer(cb, b.geometries[i].vertices->buffer, check.copy->buffer, 1, &vertex_copies[i]);
        if (b.geometries[i].indices)
            vkCmdCopyBuffer(cb, b.geometries[i].indices->buffer, check.copy->buffer, 1, &index_copies[k++]);
    }
    // The check travels with the list, because the copied bytes exist only once the GPU has run
    // the copies; check_triangles() reads them then.
    L.geometry_checks.push_back(std::move(check));
}

// Structures are not tracked one by one: every build waits for all earlier work (a structure may
// be read by an earlier trace or be the scratch of an earlier build) and all later work waits for
// it. The input buffers are tracked, so their earlier writes are waited for and later writes wait.
void Translator::build_structures(const AsBuildRecord& r) {
    const AsFunctions& as = d.as;
    for (const BlasBuildRecord& b : r.blas)
        for (const GeometryRecord& g : b.geometries)
            for (BufferObj* in : {g.vertices, g.indices, g.transform})
                if (in) buffer(in, kAsBuild | kTransfer, VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_TRANSFER_READ_BIT);
    flush();
    for (const BlasBuildRecord& b : r.blas) copy_for_check(b);
    memory_barrier(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT | kAsWrite, kAsBuild,
                   kAsRead | kAsWrite | VK_ACCESS_2_SHADER_READ_BIT);
    const VkDeviceSize align = std::max<VkDeviceSize>(as.scratch_alignment, 256);
    // The bottom-level builds run in one call and may overlap, so their scratch sizes add up. The
    // top-level builds come later and use the same memory, so the larger sum is enough. With an
    // alignment of 256, sizes 1000 and 300 need 1024 + 512 = 1536; a top level of 2000 needs 2048,
    // which wins.
    VkDeviceSize scratch = 0;
    for (const BlasBuildRecord& b : r.blas) scratch += align_up(b.blas->sizes.build_scratch, align);
    VkDeviceSize tlas_scratch = 0;
    for (const TlasBuildRecord& t : r.tlas) tlas_scratch += align_up(t.tlas->sizes.build_scratch, align);
    auto scratch_buffer =
        d.internal_buffer(std::max(scratch, tlas_scratch) + align, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
    if (!scratch_buffer)
        return d.report(ErrorType::OutOfMemory, "Queue submit: out of memory for acceleration-structure scratch");
    // The GPU uses the scratch long after this method has returned, so the list keeps hold of it.
    // The extra align bytes in its size leave room for rounding the base address up on the next
    // line.
    L.refs.push_back(scratch_buffer);
    const VkDeviceAddress scratch_base = align_up(scratch_buffer->address, align);

    // Bottom level: one call, each build with its own part of the scratch.
    std::vector<std::vector<VkAccelerationStructureGeometryKHR>> geos(r.blas.size());
    // The build infos keep raw pointers into geos and ranges, so both are sized up front and each
    // inner vector is filled completely before its data() is taken.
    std::vector<std::vector<VkAccelerationStructureBuildRangeInfoKHR>> ranges(r.blas.size());
    std::vector<VkAccelerationStructureBuildGeometryInfoKHR> infos;
    std::vector<const VkAccelerationStructureBuildRangeInfoKHR*> range_ptrs;
    VkDeviceSize at = 0;
    for (size_t i = 0; i < r.blas.size(); ++i) {
        const BlasBuildRecord& b = r.blas[i];
        for (const GeometryRecord& g : b.geometries) {
            VkAccelerationStructureGeometryKHR geo = triangle_geometry(g.size);
            auto& t = geo.geometry.triangles;
            // The first vertex is worked into the address (vertex 10 with a stride of 32 adds 320
            // bytes), and the first index likewise. That is why the offsets in the build range are
            // all 0.
            t.vertexData.deviceAddress = g.vertices->address + VkDeviceAddress(g.first_vertex) * g.stride;
            t.vertexStride = g.stride;
            const uint32_t isz = g.size.index_format == IndexFormat::Uint16 ? 2 : 4;
            if (g.indices) t.indexData.deviceAddress = g.indices->address + VkDeviceAddress(g.first_index) * isz;
            if (g.transform) t.transformData.deviceAddress = g.transform->address + g.transform_offset;
            geos[i].push_back(geo);
            // Counts whole triangles; one or two leftover vertices or indices are dropped.
            const uint32_t tris = g.indices ? g.size.index_count / 3 : g.size.vertex_count / 3;
            ranges[i].push_back(VkAccelerationStructureBuildRangeInfoKHR{tris, 0, 0, 0});
        }
        VkAccelerationStructureBuildGeometryInfoKHR bi{
            VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
        bi.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
        bi.flags = vk_build_flags(b.blas->flags);
        bi.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
        bi.dstAccelerationStructure = b.blas->as;
        bi.geometryCount = uint32_t(geos[i].size());
        bi.pGeometries = geos[i].data();
        bi.scratchData.deviceAddress = scratch_base + at;
        at += align_up(b.blas->sizes.build_scratch, align);
        infos.push_back(bi);
        range_ptrs.push_back(ranges[i].data());
    }
    if (!infos.empty()) as.cmd_build(cb, uint32_t(infos.size()), infos.data(), range_ptrs.data());

    // Top level, once the bottom level is written (the scratch is used again).
    if (!r.tlas.empty()) {
        // Top-level builds read the bottom-level structures and write the same scratch again, so
        // they wait for both. Without bottom-level builds in this record, the barrier before the
        // scratch setup already orders them.
        if (!infos.empty()) memory_barrier(cb, kAsBuild, kAsWrite, kAsBuild, kAsRead | kAsWrite);
        infos.clear();
        range_ptrs.clear();
        // Sized up front because the infos point at single elements, which would move if the
        // vectors grew.
        std::vector<VkAccelerationStructureGeometryKHR> tgeos(r.tlas.size());
        std::vector<VkAccelerationStructureBuildRangeInfoKHR> tranges(r.tlas.size());
        at = 0;
        for (size_t i = 0; i < r.tlas.size(); ++i) {
            const TlasBuildRecord& t = r.tlas[i];
            // At least one instance is allocated, so an empty top level still has a valid buffer
            // and address while its range says 0 instances.
            auto instances =
                d.internal_buffer(std::max<size_t>(1, t.instances.size()) * sizeof(VkAccelerationStructureInstanceKHR),
                                  VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR, true);
            if (!instances)
                return d.report(ErrorType::OutOfMemory,
                                "Queue submit: out of memory for instances of Tlas " + quote(t.tlas->label));
            L.refs.push_back(instances);
            auto* out = reinterpret_cast<VkAccelerationStructureInstanceKHR*>(instances->host);
            for (size_t k = 0; k < t.instances.size(); ++k) {
                const InstanceRecord& in = t.instances[k];
                VkAccelerationStructureInstanceKHR v{};
                if (in.blas) {  // an empty slot keeps reference 0: an inactive instance
                    std::memcpy(&v.transform, in.transform.data(), sizeof(v.transform));
                    // Vulkan has 24 bits for this field, so the higher bits are cut off: 0x1000005
                    // becomes 5.
                    v.instanceCustomIndex = in.custom_index & 0xFFFFFF;
                    v.mask = in.mask;
                    v.accelerationStructureReference = in.blas->address;
                }
                out[k] = v;
            }
            VkAccelerationStructureGeometryKHR& geo = tgeos[i];
            geo = VkAccelerationStructureGeometryKHR{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
            geo.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
            geo.geometry.instances.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
            geo.geometry.instances.data.deviceAddress = instances->address;
            tranges[i] = VkAccelerationStructureBuildRangeInfoKHR{uint32_t(t.instances.size()), 0, 0, 0};
            VkAccelerationStructureBuildGeometryInfoKHR bi{
                VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
            bi.type = VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
            bi.flags = vk_build_flags(t.tlas->flags);
            bi.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
            bi.dstAccelerationStructure = t.tlas->as;
            bi.geometryCount = 1;
            bi.pGeometries = &geo;
            bi.scratchData.deviceAddress = scratch_base + at;
            at += align_up(t.tlas->sizes.build_scratch, align);
            infos.push_back(bi);
            range_ptrs.push_back(&tranges[i]);
        }
        as.cmd_build(cb, uint32_t(infos.size()), infos.data(), range_ptrs.data());
    }
    memory_barrier(cb, kAsBuild, kAsWrite, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, kAsRead | VK_ACCESS_2_SHADER_READ_BIT);
}

// The read-only layout is chosen only if every aspect the format has is read-only. With read-only
// depth but writable stencil, the whole attachment stays in the writable layout. The same result
// feeds the tracking and the rendering info, which must agree.
VkImageLayout depth_layout(const RenderPassRecord& r) {
    const FormatInfo& fi = format_info(r.depth->format);
    bool ro = (!fi.depth || r.ds.depth_read_only) && (!fi.stencil || r.ds.stencil_read_only);
    return ro ? VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
}

// The rendering info of one colour attachment (an unused slot: no view).
VkRenderingAttachmentInfo color_attachment_info(const ColorAttach& ca) {
    VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    if (ca.view) {
        a.imageView = ca.view->view;
        a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        a.loadOp = ca.load == LoadOp::Clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
        a.storeOp = ca.store == StoreOp::Store ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
        auto st = format_info(ca.view->format).sample;
        // The clear colour is a union that Vulkan reads by the type of the format, so the member
        // written must match it. Integer formats take the values cut to whole numbers.
        if (st == TextureSampleType::Uint) {
            a.clearValue.color.uint32[0] = uint32_t(ca.clear.r);
            a.clearValue.color.uint32[1] = uint32_t(ca.clear.g);
            a.clearValue.color.uint32[2] = uint32_t(ca.clear.b);
            a.clearValue.color.uint32[3] = uint32_t(ca.clear.a);
        } else if (st == TextureSampleType::Sint) {
            a.clearValue.color.int32[0] = int32_t(ca.clear.r);
            a.clearValue.color.int32[1] = int32_t(ca.clear.g);
            a.clearValue.color.int32[2] = int32_t(ca.clear.b);
            a.clearValue.color.int32[3] = int32_t(ca.clear.a);
        } else {
            a.clearValue.color.float32[0] = float(ca.clear.r);
            a.clearValue.color.float32[1] = float(ca.clear.g);
            a.clearValue.color.float32[2] = float(ca.clear.b);
            a.clearValue.color.float32[3] = float(ca.clear.a);
        }
        if (ca.resolve) {
            // Integer samples cannot be averaged, so the resolve takes sample 0 for them.
            a.resolveMode = is_int(ca.view->format) ? VK_RESOLVE_MODE_SAMPLE_ZERO_BIT : VK_RESOLVE_MODE_AVERAGE_BIT;
            a.resolveImageView = ca.resolve->view;
            a.resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        }
    }
    return a;
}

// Scans the pass ahead of recording it, because the barriers it needs cannot be issued once
// rendering has begun. It records no Vulkan commands: it fills the use lists for apply_uses(),
// collects the occlusion queries to be reset, and returns the index of EndRender, or the length of
// the list if there is none.
size_t Translator::render_pass_uses(size_t i, const RenderPassRecord& r, VkImageLayout dl,
                                    std::vector<uint32_t>& occlusion) {
    // Every use of the pass makes one usage scope.
    size_t end = i + 1;
    for (; end < L.cmds.size() && L.cmds[end].op != Op::EndRender; ++end) {
        const Cmd& c = L.cmds[end];
        switch (c.op) {
            case Op::SetBindGroup: add_group_uses(static_cast<BindGroupObj*>(c.p)); break;
            case Op::SetVertexBuffer:
                add_buffer_use(static_cast<BufferObj*>(c.p), VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT,
                               VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT);
                break;
            case Op::SetIndexBuffer:
                add_buffer_use(static_cast<BufferObj*>(c.p), VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT,
                               VK_ACCESS_2_INDEX_READ_BIT);
                break;
            case Op::DrawIndirect:
            case Op::DrawIndexedIndirect:
            case Op::DrawIndirectCount:
            case Op::DrawIndexedIndirectCount:
                add_buffer_use(static_cast<BufferObj*>(c.p), VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT,
                               VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT);
                // Only the draws with a count have a second buffer, which holds that count and is
                // read at the same stage.
                if (c.q)
                    add_buffer_use(static_cast<BufferObj*>(c.q), VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT,
                                   VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT);
                break;
            case Op::BeginOcclusion: occlusion.push_back(c.a); break;
            default: break;
        }
    }
    // A clear inside a narrowed area keeps the texels outside it.
    const bool whole = !r.area_set || (r.area.width == r.width && r.area.height == r.height);
    // A colour target that is cleared as a whole needs neither its old texels nor a zero clear.
    // With a load, or a clear of only part of it, the content matters, and a target that was never
    // written is zeroed before the pass.
    for (const auto& ca : r.colors) {
        if (!ca.view) continue;
        add_view_use(ca.view, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     ca.load == LoadOp::Clear && whole);
        if (ca.resolve)
            add_view_use(ca.resolve, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, true);
    }
    if (r.depth) {
        const FormatInfo* dfi = &format_info(r.depth->format);
        // Depth and stencil share one state, so the old content may go only if every aspect
        // present is cleared. A format without stencil is judged by its depth alone.
        bool overwrite = whole && (!dfi->depth || r.ds.depth_load_op == LoadOp::Clear) &&
                         (!dfi->stencil || r.ds.stencil_load_op == LoadOp::Clear);
        if ((dfi->depth && r.ds.depth_read_only) || (dfi->stencil && r.ds.stencil_read_only)) overwrite = false;
        VkAccessFlags2 ac = VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT;
        // Without the write bit track() sees a plain read, so several passes that only test
        // against the same depth need no barrier between them once it is in this layout.
        if (dl != VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL) ac |= VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
        add_view_use(r.depth, dl,
                     VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT, ac,
                     overwrite);
    }
    return end;
}

void Translator::begin_rendering(const RenderPassRecord& r, VkImageLayout dl) {
    const FormatInfo* dfi = r.depth ? &format_info(r.depth->format) : nullptr;
    std::vector<VkRenderingAttachmentInfo> colors;
    for (const auto& ca : r.colors) colors.push_back(color_attachment_info(ca));
    VkRenderingAttachmentInfo da{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    VkRenderingAttachmentInfo sa{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    if (r.depth) {
        da.imageView = sa.imageView = r.depth->view;
        da.imageLayout = sa.imageLayout = dl;
        // A read-only aspect is always loaded and stored, whatever its load and store operations
        // say, because its content has to survive the pass.
        da.loadOp = r.ds.depth_read_only                  ? VK_ATTACHMENT_LOAD_OP_LOAD
                    : r.ds.depth_load_op == LoadOp::Clear ? VK_ATTACHMENT_LOAD_OP_CLEAR
                                                          : VK_ATTACHMENT_LOAD_OP_LOAD;
        da.storeOp = r.ds.depth_read_only || r.ds.depth_store_op == StoreOp::Store ? VK_ATTACHMENT_STORE_OP_STORE
                                                                                   : VK_ATTACHMENT_STORE_OP_DONT_CARE;
        sa.loadOp = r.ds.stencil_read_only                  ? VK_ATTACHMENT_LOAD_OP_LOAD
                    : r.ds.stencil_load_op == LoadOp::Clear ? VK_ATTACHMENT_LOAD_OP_CLEAR
                                                            : VK_ATTACHMENT_LOAD_OP_LOAD;
        sa.storeOp = r.ds.stencil_read_only || r.ds.stencil_store_op == StoreOp::Store
                         ? VK_ATTACHMENT_STORE_OP_STORE
                         : VK_ATTACHMENT_STORE_OP_DONT_CARE;
        // Even a store counts as a write to the attachment, which would contradict the read-only
        // use that was tracked; NONE leaves the memory untouched.
        if (dl == VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL) da.storeOp = sa.storeOp = VK_ATTACHMENT_STORE_OP_NONE;
        da.clearValue.depthStencil = {r.ds.depth_clear_value, r.ds.stencil_clear_value};
        sa.clearValue = da.clearValue;
    }
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    const VkRect2D area{{int32_t(r.area.x), int32_t(r.area.y)}, {r.area.width, r.area.height}};
    ri.renderArea = area;
    ri.layerCount = 1;
    ri.colorAttachmentCount = uint32_t(colors.size());
    ri.pColorAttachments = colors.data();
    // Each pointer is set only if the format has that aspect; otherwise it stays null and Vulkan
    // takes the aspect as absent.
    if (dfi && dfi->depth) ri.pDepthAttachment = &da;
    if (dfi && dfi->stencil) ri.pStencilAttachment = &sa;
    vkCmdBeginRendering(cb, &ri);
    // The negative height turns the y axis so that +1 in clip space is at the top. With a height
    // of 600 the viewport starts at y = 600 and runs upwards, so y = +1 lands on row 0 and y = -1
    // on row 600.
    VkViewport vp{0, float(r.height), float(r.width), -float(r.height), 0.0f, 1.0f};
    vkCmdSetViewport(cb, 0, 1, &vp);
    // Dynamic state stays in the command buffer from pass to pass. Setting the scissor, blend
    // constants and stencil reference here gives every pass the same starting values.
    vkCmdSetScissor(cb, 0, 1, &area);
    scissor = area;
    empty_viewport = false;
    float zero[4] = {0, 0, 0, 0};
    vkCmdSetBlendConstants(cb, zero);
    vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    pass_height = r.height;
}

void Translator::render_command(size_t i) {
    const Cmd& c = L.cmds[i];
    switch (c.op) {
        case Op::SetRenderPipeline: {
            auto* p = static_cast<RenderPipelineObj*>(c.p);
            vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p->pipeline);
            set_layout(p->layout.get());
            break;
        }
        case Op::SetVertexBuffer: {
            VkBuffer b = static_cast<BufferObj*>(c.p)->buffer;
            VkDeviceSize off = c.x, size = c.y;
            if (size == 0) break;
            vkCmdBindVertexBuffers2(cb, c.a, 1, &b, &off, &size, nullptr);
            break;
        }
        case Op::SetIndexBuffer:
            vkCmdBindIndexBuffer(cb, static_cast<BufferObj*>(c.p)->buffer, c.x,
                                 IndexFormat(c.a) == IndexFormat::Uint16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
            break;
        case Op::SetViewport: {
            // The six values are x, y, width, height and the two depths. Five lie as raw float
            // bits in consecutive 32-bit fields from c.a on and the sixth in the first bytes of
            // c.x, so this depends on the order of the fields in Cmd.
            float v[6];
            std::memcpy(v, &c.a, sizeof(float) * 5);
            std::memcpy(&v[5], &c.x, sizeof(float));
            // Vulkan needs a positive width; an empty viewport draws nothing, like an empty scissor.
            empty_viewport = v[2] <= 0 || v[3] <= 0;
            // Flipped like the default viewport: y = 10 with height 100 becomes y = 110 with
            // height -100. An empty size is raised to 1 to satisfy Vulkan, and the empty scissor
            // below then stops all drawing.
            VkViewport vv{v[0], v[1] + v[3], std::max(v[2], 1.0f), -std::max(v[3], 1.0f), v[4], v[5]};
            vkCmdSetViewport(cb, 0, 1, &vv);
            VkRect2D s = empty_viewport ? VkRect2D{{0, 0}, {0, 0}} : scissor;
            vkCmdSetScissor(cb, 0, 1, &s);
            break;
        }
        case Op::SetScissor: {
            scissor = VkRect2D{{int32_t(c.a), int32_t(c.b)}, {c.c, c.d}};
            // While the viewport is empty, a new scissor is only remembered and takes effect with
            // the next viewport that is not.
            VkRect2D s = empty_viewport ? VkRect2D{{0, 0}, {0, 0}} : scissor;
            vkCmdSetScissor(cb, 0, 1, &s);
            break;
        }
        case Op::SetBlendConstant: {
            float v[4];
            std::memcpy(v, &c.a, sizeof(v));
            vkCmdSetBlendConstants(cb, v);
            break;
        }
        case Op::SetStencilRef: vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, c.a); break;
        case Op::Draw:
            bind_groups();
            vkCmdDraw(cb, c.a, c.b, c.c, c.d);
            break;
        case Op::DrawIndexed:
            bind_groups();
            // c.d carries the bits of a signed base vertex, so the cast brings negative offsets
            // back.
            vkCmdDrawIndexed(cb, c.a, c.b, c.c, int32_t(c.d), c.e);
            break;
        case Op::DrawIndirect:
            bind_groups();
            // The stride is the size of one tightly packed argument record: four 32-bit values
            // make 16 bytes here, and five make 20 for the indexed draws.
            vkCmdDrawIndirect(cb, static_cast<BufferObj*>(c.p)->buffer, c.x, c.a, 16);
            break;
        case Op::DrawIndexedIndirect:
            bind_groups();
            vkCmdDrawIndexedIndirect(cb, static_cast<BufferObj*>(c.p)->buffer, c.x, c.a, 20);
            break;
        case Op::DrawIndirectCount:
            bind_groups();
            // The number of draws is read from the second buffer at c.y, with c.a as its upper
            // limit.
            vkCmdDrawIndirectCount(cb, static_cast<BufferObj*>(c.p)->buffer, c.x, static_cast<BufferObj*>(c.q)->buffer,
                                   c.y, c.a, 16);
            break;
        case Op::DrawIndexedIndirectCount:
            bind_groups();
            vkCmdDrawIndexedIndirectCount(cb, static_cast<BufferObj*>(c.p)->buffer, c.x,
                                          static_cast<BufferObj*>(c.q)->buffer, c.y, c.a, 20);
            break;
        case Op::BeginOcclusion: vkCmdBeginQuery(cb, static_cast<QuerySetObj*>(c.p)->pool, c.a, 0); break;
        case Op::EndOcclusion: {
            // The active query is the last begun one.
            for (size_t k = i; k-- > 0;)
                if (L.cmds[k].op == Op::BeginOcclusion) {
                    auto* q = static_cast<QuerySetObj*>(L.cmds[k].p);
                    vkCmdEndQuery(cb, q->pool, L.cmds[k].a);
                    q->written[L.cmds[k].a] = 1;
                    break;
                }
            break;
        }
        default: break;
    }
}

// The order of the steps matters: collect the uses, issue barriers and clears, reset the queries
// and write the first timestamp, and only then begin rendering, inside which none of the barriers,
// clears and resets is allowed.
void Translator::render_pass(size_t& i) {
    const RenderPassRecord& r = L.render_passes[L.cmds[i].a];
    const VkImageLayout dl = r.depth ? depth_layout(r) : VK_IMAGE_LAYOUT_UNDEFINED;
    std::vector<uint32_t> occlusion;
    const size_t end = render_pass_uses(i, r, dl, occlusion);
    apply_uses();
    for (uint32_t q : occlusion) reset(r.occlusion, q, 1);
    pass_begin(VK_PIPELINE_BIND_POINT_GRAPHICS, r.label, r.ts, r.ts_begin, r.ts_end);
    begin_rendering(r, dl);
    for (++i; i < end; ++i)
        if (!common(L.cmds[i])) render_command(i);
    const FormatInfo* dfi = r.depth ? &format_info(r.depth->format) : nullptr;
    vkCmdEndRendering(cb);
    pass_end(r.label, r.ts, r.ts_end);
    // Discarded attachments read as zero again.
    for (const auto& ca : r.colors)
        if (ca.view && ca.store == StoreOp::Discard)
            ca.view->tex->state(ca.view->base_mip, ca.view->base_layer).initialized = false;
    // A read-only attachment is left out, since the pass cannot have thrown its content away.
    if (r.depth && dl != VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL) {
        // An aspect the format lacks counts as discarded. The single initialized flag covers both
        // aspects, so with depth discarded but stencil stored the texture stays initialised, or
        // the next read would clear the stencil too.
        bool dd = !dfi->depth || r.ds.depth_store_op == StoreOp::Discard;
        bool sd = !dfi->stencil || r.ds.stencil_store_op == StoreOp::Discard;
        if (dd && sd) r.depth->tex->state(r.depth->base_mip, r.depth->base_layer).initialized = false;
    }
    // i is at EndRender; the caller's loop steps past it.
}

// Unlike a render pass this needs no scan ahead, because barriers are allowed between dispatches
// and each one gets its own just before it.
void Translator::compute_pass(size_t& i) {
    const ComputePassRecord& r = L.compute_passes[L.cmds[i].a];
    pass_begin(VK_PIPELINE_BIND_POINT_COMPUTE, r.label, r.ts, r.ts_begin, r.ts_end);
    for (++i; i < L.cmds.size() && L.cmds[i].op != Op::EndCompute; ++i) {
        const Cmd& c = L.cmds[i];
        if (common(c)) continue;
        switch (c.op) {
            case Op::SetComputePipeline: {
                auto* p = static_cast<ComputePipelineObj*>(c.p);
                vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, p->pipeline);
                set_layout(p->layout.get());
                break;
            }
            case Op::Dispatch:
            // All groups the current layout uses are declared again, not just the changed ones.
            // Two dispatches that write the same storage buffer through unchanged bindings need a
            // barrier between them, and this is where the second one gets it.
            case Op::DispatchIndirect: {
                // Every dispatch is its own usage scope.
                for (uint32_t g = 0; layout_obj && g < layout_obj->groups.size() && g < 8; ++g)
                    if (groups[g]) add_group_uses(groups[g]);
                if (c.op == Op::DispatchIndirect)
                    add_buffer_use(static_cast<BufferObj*>(c.p), VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT,
                                   VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT);
                apply_uses();
                bind_groups();
                if (c.op == Op::Dispatch)
                    vkCmdDispatch(cb, c.a, c.b, c.c);
                else
                    vkCmdDispatchIndirect(cb, static_cast<BufferObj*>(c.p)->buffer, c.x);
                break;
            }
            default: break;
        }
    }
    pass_end(r.label, r.ts, r.ts_end);
}

}  // namespace

namespace detail {

// Looks through the copies made by copy_for_check() and describes the first bad triangle, or
// returns an empty string if there is none. It reads host memory that the GPU fills, so it may run
// only after the submission has completed.
std::string check_triangles(const GeometryCheck& c) {
    for (size_t p = 0; p < c.parts.size(); ++p) {
        const GeometryCheck::Part& g = c.parts[p];
        const uint8_t* base = c.copy->host;
        auto vertex = [&](uint32_t i, double out[3]) {
            float v[3];
            // Copied bytewise because neither the offset nor the stride needs to suit a float. The
            // values widen to double, where the products below cannot overflow for any finite
            // float.
            std::memcpy(v, base + g.vertices + uint64_t(i) * g.stride, sizeof v);
            for (int k = 0; k < 3; ++k) out[k] = v[k];
        };
        const uint32_t count = g.format == IndexFormat::Undefined ? g.vertex_count / 3 : g.index_count / 3;
        const std::string at = "Blas " + quote(c.blas) + ": geometry " + std::to_string(p) + ": triangle ";
        for (uint32_t t = 0; t < count; ++t) {
            double v[3][3];
            for (uint32_t k = 0; k < 3; ++k) {
                // Starts as the running number of the corner, which is the vertex itself without
                // indices; with indices it is replaced by the value stored at that place.
                uint32_t i = 3 * t + k;
                if (g.format == IndexFormat::Uint16) {
                    uint16_t x;
                    std::memcpy(&x, base + g.indices + uint64_t(i) * 2, 2);
                    i = x;
                } else if (g.format == IndexFormat::Uint32) {
                    std::memcpy(&i, base + g.indices + uint64_t(i) * 4, 4);
                }
                // Must come before the vertex is fetched, or a bad index would read outside the
                // copied vertices. Without indices it does not trigger, as count allows only whole
                // triangles.
                if (i >= g.vertex_count)
                    return at + std::to_string(t) + " has index " + std::to_string(i) + ", beyond its " +
                           std::to_string(g.vertex_count) + " vertices";
                vertex(i, v[k]);
                for (double x : v[k])
                    if (!std::isfinite(x)) return at + std::to_string(t) + " has a NaN or infinite vertex";
            }
            // The cross product of two edges is zero exactly when the corners coincide or lie on a
            // line. For (0,0,0), (1,0,0) and (2,0,0) the edges are (1,0,0) and (2,0,0) and all
            // three components are 0. The test is for exact zero, so a very thin triangle passes.
            const double a[3] = {v[1][0] - v[0][0], v[1][1] - v[0][1], v[1][2] - v[0][2]};
            const double b[3] = {v[2][0] - v[0][0], v[2][1] - v[0][1], v[2][2] - v[0][2]};
            const double n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
            if (n[0] == 0 && n[1] == 0 && n[2] == 0) return at + std::to_string(t) + " is degenerate (it has no area)";
        }
    }
    return {};
}

// Records a global barrier at once, covering all resources and bypassing the translator's queue.
// Barriers still waiting there come after it unless they are flushed first, as build_structures()
// does.
void memory_barrier(VkCommandBuffer cb, VkPipelineStageFlags2 sst, VkAccessFlags2 sac, VkPipelineStageFlags2 dst,
                    VkAccessFlags2 dac) {
    VkMemoryBarrier2 mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    mb.srcStageMask = sst;
    mb.srcAccessMask = sac;
    mb.dstStageMask = dst;
    mb.dstAccessMask = dac;
    VkDependencyInfo di{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    vkCmdPipelineBarrier2(cb, &di);
}

// The tracked state in the buffers and textures goes on from one call to the next, so lists must
// be translated in the order in which the GPU will run them.
void translate(DeviceObj& dev, VkCommandBuffer cb, CommandList& list) {
    Translator t{dev, cb, list};
    t.run();
}

// Moves the image to be presented into the layout the presentation needs. Translator wants a list,
// so it gets an empty one and run() is not called.
void translate_present(DeviceObj& dev, VkCommandBuffer cb, TextureObj* present) {
    CommandList none;
    Translator t{dev, cb, none};
    // Not an overwrite, so the drawn texels are kept and an image nothing was drawn to is cleared
    // to zero first. The access is 0 because presenting needs no memory access named in the
    // barrier.
    t.texture(present, 0, 0, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0, false);
    t.flush();
}

}  // namespace detail

}  // namespace gpu
