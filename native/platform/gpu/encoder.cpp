// Command encoders and pass encoders: validation and recording.
#include "platform/gpu/internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace gpu {
using namespace detail;

namespace detail {

// Holds a shared reference in the command list so that the raw pointers stored in commands stay
// usable for as long as the list lives. Callers pass the object's shared_ptr right after they
// accept it.
void CommandEncoderObj::ref(const std::shared_ptr<void>& p) {
    // Only a repeat of the immediately preceding object is skipped, so A, A, B, A is stored as A,
    // B, A. That is enough to keep runs of the same object short. Comparing raw addresses works
    // because refs still owns the last object, so its address cannot have been reused.
    if (p.get() == last_ref) return;
    last_ref = p.get();
    list.refs.push_back(p);
}

// Records one use of a texture view in the current usage scope and compares it with the uses
// already noted for the same texture. It returns false after failing the encoder when a
// subresource is used in two incompatible ways.
bool CommandEncoderObj::add_scope(TextureViewObj* v, Use use) {
    // Two uses may share a subresource in two cases: both are sampled or read-only depth, in
    // either mix, or both are storage reads. Sampled together with storage read counts as a
    // conflict, and so do two storage writes or an attachment with anything else.
    auto read_only = [](Use a, Use b) {
        auto r = [](Use u) { return u == Use::Sampled || u == Use::DepthReadOnly; };
        return (r(a) && r(b)) || (a == Use::StorageRead && b == Use::StorageRead);
    };
    // A 3D texture is tracked as a single layer, so its depth slices are never told apart and two
    // views of it conflict whenever their mips meet.
    uint32_t layers = v->tex->desc.dimension == TextureDimension::D3 ? 1 : v->layer_count;
    // The ranges are half open: a view with base_mip 2 and mip_count 3 becomes mips 2 to 5, with 5
    // excluded. The overlap test below depends on this.
    ScopeUse u{v->base_mip, v->base_mip + v->mip_count, v->base_layer, v->base_layer + layers, use};
    // This local list hides the member of the same name. It is the list of uses of this one
    // texture, not the command list.
    auto& list = scope[v->tex.get()];
    for (const ScopeUse& o : list) {
        // A read-only use already in the scope was checked against every other one: a repeat of
        // it has nothing new to find and is not recorded again.
        if (o.mip0 == u.mip0 && o.mip1 == u.mip1 && o.layer0 == u.layer0 && o.layer1 == u.layer1 && o.use == u.use &&
            read_only(u.use, o.use))
            return true;
        // Two uses overlap only if both their mip ranges and their layer ranges meet. Mips [0,1)
        // and [1,2) of the same layer do not, so a pass can sample mip 0 while it renders into mip
        // 1.
        bool overlap = u.mip0 < o.mip1 && o.mip0 < u.mip1 && u.layer0 < o.layer1 && o.layer0 < u.layer1;
        if (overlap && !read_only(u.use, o.use)) {
            fail("texture " + quote(v->tex->label) +
                 " is used in conflicting ways (for example bound and written) in one pass or dispatch");
            return false;
        }
    }
    list.push_back(u);
    return true;
}

// Buffers are tracked whole, without ranges. Bit 1 stands for a read and bit 2 for a write,
// gathered over the scope. Many reads or many writes pass, but one of each gives 3 and fails, even
// if they touch different parts of the buffer.
bool CommandEncoderObj::add_scope(BufferObj* b, bool write) {
    uint8_t bit = write ? 2 : 1;
    // Fast path for the same buffer used again in a row: if the wanted bit was already noted, the
    // map lookup is skipped. A new kind of use on that buffer still goes through the map, so a
    // read followed by a write is caught.
    if (b == scope_last_buffer && (scope_last_bits & bit)) return true;
    uint8_t& bits = buffer_scope[b];
    bits |= bit;
    if (bits == 3) {
        fail(
            "buffer " + quote(b->label) +
            " is used in conflicting ways (for example bound as storage and as a vertex buffer) in one pass or dispatch");
        return false;
    }
    scope_last_buffer = b;
    scope_last_bits = bits;
    return true;
}

// Starts a new usage scope. A render pass calls this once when it begins, while a compute pass
// calls it before each dispatch. The one-entry buffer cache has to be reset with the map,
// otherwise the first use of that buffer in the new scope would be taken as noted and never
// stored.
void CommandEncoderObj::clear_scope() {
    if (!scope.empty()) scope.clear();
    scope_groups.clear();
    if (!buffer_scope.empty()) buffer_scope.clear();
    scope_last_buffer = nullptr;
    scope_last_bits = 0;
}

// Adds every texture and buffer of a bind group to the usage scope once.
bool scope_group(CommandEncoderObj* e, BindGroupObj* g) {
    // The early return is more than a shortcut. A group with a writable storage texture that was
    // added twice would conflict with itself in add_scope, so setting the same group again in a
    // render pass depends on this set.
    if (!e->scope_groups.insert(g).second) return true;
    using U = CommandEncoderObj::Use;
    for (const BoundView& bv : g->views)
        if (!e->add_scope(bv.view, bv.storage ? (bv.write ? U::StorageWrite : U::StorageRead) : U::Sampled))
            return false;
    for (const BoundBuffer& bb : g->buffers)
        if (!e->add_scope(bb.buffer, bb.write)) return false;
    return true;
}

// Reports the first error and marks the encoder invalid. Later failures stay silent because valid
// is already false, and the recording calls return early through usable(). Nothing recorded so far
// is undone, but finish() will not hand the list over.
void CommandEncoderObj::fail(const std::string& message) {
    if (valid && dev) dev->report(ErrorType::Validation, "CommandEncoder " + quote(label) + ": " + message);
    valid = false;
}

}  // namespace detail

namespace {

// The encoder may record: valid, not finished. Reports a finished encoder once.
bool usable(CommandEncoderObj* e) {
    // An invalid encoder is refused without a message, since its first error was already reported
    // or it was created without a device.
    if (!e || !e->valid) return false;
    if (e->finished) {
        e->fail("used after finish()");
        return false;
    }
    return true;
}

// Gate for the commands that belong to the encoder itself, such as copies, clears, builds and the
// start of a pass. The what text is the name of the calling method and starts the error message.
bool outside_pass(CommandEncoderObj* e, const char* what) {
    if (!usable(e)) return false;
    if (e->pass != CommandEncoderObj::Pass::None) {
        e->fail(std::string(what) + " while a pass is open");
        return false;
    }
    return true;
}

// Gate for commands issued through a pass object. The pass object holds only the encoder and an
// id, so this is where a stale handle is told from the open pass.
bool in_pass(CommandEncoderObj* e, uint32_t id, CommandEncoderObj::Pass kind, const char* what) {
    if (!usable(e)) return false;
    // Both tests are needed. After end() the id still matches but the kind is None. When pass 1
    // has ended and pass 2 of the same kind is open, the kind matches but a call through the old
    // handle brings id 1 against 2.
    if (e->pass != kind || e->pass_id != id) {
        e->fail(std::string(what) + " on a pass that has ended");
        return false;
    }
    return true;
}

// Checks common to every buffer argument, made in an order where each step relies on the one
// before: non-null, valid, same device, not destroyed, right usage. Offsets and sizes are left to
// the caller. One shared bit is enough to pass the usage test, and callers here ask for a single
// usage.
bool buffer_ok(CommandEncoderObj* e, const Buffer& b, BufferUsage need, const char* what, const char* usage_name) {
    if (!b) {
        e->fail(std::string(what) + ": buffer is null");
        return false;
    }
    if (!b.is_valid()) {
        e->fail(std::string(what) + ": buffer " + quote(b.label()) + " is invalid");
        return false;
    }
    if (b.impl_->dev != e->dev) {
        e->fail(std::string(what) + ": buffer " + quote(b.label()) + " belongs to another device");
        return false;
    }
    if (b.impl_->destroyed) {
        e->fail(std::string(what) + ": buffer " + quote(b.label()) + " is destroyed");
        return false;
    }
    if (!any(b.usage() & need)) {
        e->fail(std::string(what) + ": buffer " + quote(b.label()) + " lacks the " + usage_name + " usage");
        return false;
    }
    return true;
}

// The texture counterpart of buffer_ok. It must pass before validate_texture_copy, which
// dereferences the texture without a test of its own.
bool texture_ok(CommandEncoderObj* e, const Texture& t, TextureUsage need, const char* what, const char* usage_name) {
    if (!t || !t.is_valid()) {
        e->fail(std::string(what) + ": texture " + quote(t.label()) + " is invalid");
        return false;
    }
    if (t.impl_->dev != e->dev) {
        e->fail(std::string(what) + ": texture " + quote(t.label()) + " belongs to another device");
        return false;
    }
    if (t.impl_->destroyed) {
        e->fail(std::string(what) + ": texture " + quote(t.label()) + " is destroyed");
        return false;
    }
    if (!any(t.usage() & need)) {
        e->fail(std::string(what) + ": texture " + quote(t.label()) + " lacks the " + usage_name + " usage");
        return false;
    }
    return true;
}

// Two layouts are compatible when they are the same object or when their entries are equal field
// by field. This lets a bind group made from one layout be used with a pipeline made from an equal
// one.
bool same_layout(const BindGroupLayoutObj* a, const BindGroupLayoutObj* b) {
    if (a == b) return true;
    if (!a || !b || a->entries.size() != b->entries.size()) return false;
    // Entries are compared position by position, so two layouts with the same entries in a
    // different order do not match here.
    for (size_t i = 0; i < a->entries.size(); ++i) {
        const auto& x = a->entries[i];
        const auto& y = b->entries[i];
        if (x.binding != y.binding || x.visibility != y.visibility || x.count != y.count ||
            x.buffer.type != y.buffer.type || x.buffer.has_dynamic_offset != y.buffer.has_dynamic_offset ||
            x.buffer.min_binding_size != y.buffer.min_binding_size || x.sampler.type != y.sampler.type ||
            x.texture.sample_type != y.texture.sample_type || x.texture.view_dimension != y.texture.view_dimension ||
            x.texture.multisampled != y.texture.multisampled || x.storage_texture.access != y.storage_texture.access ||
            x.storage_texture.format != y.storage_texture.format ||
            x.storage_texture.view_dimension != y.storage_texture.view_dimension ||
            x.acceleration_structure != y.acceleration_structure)
            return false;
    }
    return true;
}

// Checks at draw or dispatch time that the groups set so far satisfy the pipeline. It is done this
// late because groups and pipeline may be set in any order. Groups beyond the ones the layout
// names are ignored.
bool groups_ok(CommandEncoderObj* e, const PipelineLayoutObj& pl, const std::vector<ShaderBufferSize>& min_sizes,
               const char* what) {
    for (size_t i = 0; i < pl.groups.size(); ++i) {
        // e->groups grows only as far as the highest index that was set, so a missing group is
        // either past the end or a null gap. Both come out as null here.
        BindGroupObj* g = i < e->groups.size() ? e->groups[i] : nullptr;
        if (!g) {
            e->fail(std::string(what) + ": bind group " + std::to_string(i) + " is not set");
            return false;
        }
        if (!same_layout(g->layout.get(), pl.groups[i].get())) {
            e->fail(std::string(what) + ": bind group " + quote(g->label) + " at index " + std::to_string(i) +
                    " does not match the pipeline's layout " + quote(pl.groups[i]->label));
            return false;
        }
    }
    // The loop above has shown that a group is present at each index of the layout, so e->groups
    // can be indexed directly as long as m.group is one of those indices. The size compared is
    // that of the binding, not of the buffer: a 48-byte binding fails a shader minimum of 64 even
    // in a 1 MB buffer.
    for (const ShaderBufferSize& m : min_sizes)
        for (const BoundBuffer& b : e->groups[m.group]->buffers)
            if (b.binding == m.binding && b.size < m.size) {
                e->fail(std::string(what) + ": bind group " + quote(e->groups[m.group]->label) + " binds " +
                        std::to_string(b.size) + " bytes at binding " + std::to_string(m.binding) +
                        ", less than the shader's minimum of " + std::to_string(m.size));
                return false;
            }
    return true;
}

// Shared by both pass kinds. It checks the group and its dynamic offsets, remembers the group for
// groups_ok and records the command. Usage scopes are left to the callers, because render passes
// track them for the whole pass and compute passes for each dispatch.
void set_bind_group(CommandEncoderObj* e, uint32_t index, const BindGroup& group, std::span<const uint32_t> offsets) {
    DeviceObj& d = *e->dev;
    if (index >= d.limits.max_bind_groups) {
        e->fail("set_bind_group: index " + std::to_string(index) + " exceeds max_bind_groups");
        return;
    }
    if (!group || !group.is_valid()) {
        e->fail("set_bind_group: bind group " + quote(group.label()) + " is invalid");
        return;
    }
    BindGroupObj& g = *group.impl_;
    if (g.dev != e->dev) {
        e->fail("set_bind_group: bind group " + quote(g.label) + " belongs to another device");
        return;
    }
    // Exactly one offset per dynamic binding is required, neither fewer nor more. A group without
    // dynamic bindings takes an empty span.
    if (offsets.size() != g.dynamic_count) {
        e->fail("set_bind_group: bind group " + quote(g.label) + " needs " + std::to_string(g.dynamic_count) +
                " dynamic offsets, got " + std::to_string(offsets.size()));
        return;
    }
    // Offset i is paired with g.buffers[i], so this relies on a group keeping its dynamic buffers
    // first, in the order in which the offsets are given.
    for (size_t i = 0; i < offsets.size(); ++i) {
        const BoundBuffer& b = g.buffers[i];
        uint64_t align = b.type == BufferBindingType::Uniform ? d.limits.min_uniform_buffer_offset_alignment
                                                              : d.limits.min_storage_buffer_offset_alignment;
        // With an alignment of 256, an offset of 512 passes, while 384 leaves a remainder of 128
        // and fails. The alignment limits must not be zero.
        if (offsets[i] % align) {
            e->fail("set_bind_group: dynamic offset " + std::to_string(offsets[i]) + " of bind group " +
                    quote(g.label) + " is not a multiple of " + std::to_string(align));
            return;
        }
        // The dynamic offset is added to the binding's own offset. For a binding of 256 bytes at
        // offset 256 in a 1024-byte buffer, a dynamic offset of 512 ends exactly at 1024 and
        // passes, and 768 fails. The sum is made in 64 bits.
        if (b.offset + b.size + offsets[i] > b.buffer->size) {
            e->fail("set_bind_group: dynamic offset " + std::to_string(offsets[i]) + " of bind group " +
                    quote(g.label) + " runs past buffer " + quote(b.buffer->label));
            return;
        }
    }
    // Setting index 2 first leaves null entries at 0 and 1, which groups_ok reports only if the
    // pipeline's layout needs them.
    if (e->groups.size() <= index) e->groups.resize(index + 1, nullptr);
    e->groups[index] = &g;
    // The command stores a slice of the shared dynamic_offsets array: b is the start and c the
    // length. The start has to be read before the insert below. With 3 offsets stored and 2 new
    // ones, b is 3, c is 2 and the array then holds 5.
    Cmd c{.op = Op::SetBindGroup,
          .a = index,
          .b = uint32_t(e->list.dynamic_offsets.size()),
          .c = uint32_t(offsets.size()),
          .p = &g};
    e->list.dynamic_offsets.insert(e->list.dynamic_offsets.end(), offsets.begin(), offsets.end());
    e->list.cmds.push_back(c);
    // Only a repeat of the last group is skipped, so a group can occur more than once in this
    // list.
    if (e->list.groups.empty() || e->list.groups.back() != &g) e->list.groups.push_back(&g);
    e->ref(group.impl_);
}

// Labels are copied into the list's string table and the command keeps the index, so the caller's
// string_view only has to live for this call. A pop carries no label and leaves a at its default.
// Depth counting is done by the callers.
void debug_cmd(CommandEncoderObj* e, Op op, std::string_view label) {
    Cmd c{.op = op};
    if (op != Op::PopDebug) {
        c.a = uint32_t(e->list.strings.size());
        e->list.strings.emplace_back(label);
    }
    e->list.cmds.push_back(c);
}

// Checks the optional timestamp writes of a pass and fills the three outputs. Without timestamp
// writes it succeeds and leaves the outputs as the caller's record initialised them. On failure
// the outputs are not written either.
bool timestamps_ok(CommandEncoderObj* e, const std::optional<PassTimestampWrites>& tw, QuerySetObj** set, int64_t* b,
                   int64_t* en) {
    if (!tw) return true;
    if (!e->dev->features.contains(Feature::TimestampQuery)) {
        e->fail("timestamp_writes require the feature timestamp-query");
        return false;
    }
    if (!tw->query_set || !tw->query_set.is_valid() || tw->query_set.type() != QueryType::Timestamp) {
        e->fail("timestamp_writes: query set " + quote(tw->query_set.label()) + " is not a valid timestamp query set");
        return false;
    }
    if (tw->query_set.impl_->destroyed) {
        e->fail("timestamp_writes: query set " + quote(tw->query_set.label()) + " is destroyed");
        return false;
    }
    if (tw->query_set.impl_->dev != e->dev) {
        e->fail("timestamp_writes: query set " + quote(tw->query_set.label()) + " belongs to another device");
        return false;
    }
    // Each given index must be below the count of the set, so a set of 2 queries takes indices 0
    // and 1.
    uint32_t n = tw->query_set.count();
    if ((tw->beginning_of_pass_write_index && *tw->beginning_of_pass_write_index >= n) ||
        (tw->end_of_pass_write_index && *tw->end_of_pass_write_index >= n)) {
        e->fail("timestamp_writes: index out of range of query set " + quote(tw->query_set.label()));
        return false;
    }
    // One of the two indices may be left out, but not both, and they may not name the same query.
    // A missing one is handed back as -1, which is why the outputs are signed and wider than the
    // 32-bit index.
    if (!tw->beginning_of_pass_write_index && !tw->end_of_pass_write_index) {
        e->fail("timestamp_writes: neither index is given");
        return false;
    }
    if (tw->beginning_of_pass_write_index && tw->end_of_pass_write_index &&
        *tw->beginning_of_pass_write_index == *tw->end_of_pass_write_index) {
        e->fail("timestamp_writes: both indices are the same");
        return false;
    }
    *set = tw->query_set.get();
    e->list.query_sets.push_back(*set);
    *b = tw->beginning_of_pass_write_index ? int64_t(*tw->beginning_of_pass_write_index) : -1;
    *en = tw->end_of_pass_write_index ? int64_t(*tw->end_of_pass_write_index) : -1;
    e->ref(tw->query_set.impl_);
    return true;
}

// Extent of a mip level (virtual size).
Extent3d mip_extent(const TextureObj& t, uint32_t mip) {
    // Each level halves the size, rounding down, and stops at 1: a 300x200 texture has 75x50 at
    // mip 2, and a width of 5 gives 1 at mip 3. Array layers do not shrink, only the depth of a 3D
    // texture does. Callers must check the mip first, since a shift by 32 or more is undefined.
    const Extent3d& s = t.desc.size;
    Extent3d r{std::max(1u, s.width >> mip), std::max(1u, s.height >> mip), s.depth_or_array_layers};
    if (t.desc.dimension == TextureDimension::D3)
        r.depth_or_array_layers = std::max(1u, s.depth_or_array_layers >> mip);
    if (t.desc.dimension == TextureDimension::D1) r.height = 1;
    return r;
}

}  // namespace

// Shared by encoder copies and queue writes. Returns "" when the copy is valid.
std::string validate_texture_copy(const TexelCopyTextureInfo& t, const Extent3d& size, bool to_texture) {
    // The texture must already have passed a null and validity check. Only the texture side is
    // examined here, and the bytes on the other side are the work of validate_buffer_layout.
    const TextureObj& tex = *t.texture.impl_;
    const FormatInfo& fi = format_info(tex.desc.format);
    if (tex.desc.sample_count != 1) return "texture " + quote(tex.label) + " is multisampled";
    // This has to come before mip_extent below, which shifts by the mip level.
    if (t.mip_level >= tex.desc.mip_level_count) return "mip level " + std::to_string(t.mip_level) + " is out of range";
    if (fi.depth && fi.stencil && t.aspect == TextureAspect::All)
        return "copies of " + std::string(format_name(tex.desc.format)) + " must select one aspect";
    if (t.aspect == TextureAspect::DepthOnly && !fi.depth) return "depth aspect of a format without depth";
    if (t.aspect == TextureAspect::StencilOnly && !fi.stencil) return "stencil aspect of a format without stencil";
    // For a format with depth but no stencil, the aspect All means the depth aspect, so it goes
    // through the same restriction as DepthOnly. The stencil aspect of a combined format skips it.
    bool depth_aspect = fi.depth && t.aspect != TextureAspect::StencilOnly;
    if (depth_aspect) {
        // Depth can be written from a buffer only for Depth16Unorm, and read back for Depth16Unorm
        // and Depth32Float. The depth aspect of a combined depth-stencil format is therefore
        // refused in both directions.
        bool ok = to_texture ? tex.desc.format == TextureFormat::Depth16Unorm
                             : (tex.desc.format == TextureFormat::Depth16Unorm ||
                                tex.desc.format == TextureFormat::Depth32Float);
        if (!ok)
            return "the depth aspect of " + std::string(format_name(tex.desc.format)) + " cannot be copied this way";
    }
    Extent3d m = mip_extent(tex, t.mip_level);
    // Compressed mips are addressed in whole blocks (their physical size).
    uint32_t pw = (m.width + fi.block_w - 1) / fi.block_w * fi.block_w;
    // A 10x10 mip in a format with 4x4 blocks counts as 12x12, so a copy of 12x12 at the origin
    // fits. Sums are made in 64 bits so that a huge origin cannot wrap around and appear to fit.
    uint32_t ph = (m.height + fi.block_h - 1) / fi.block_h * fi.block_h;
    if (uint64_t(t.origin.x) + size.width > pw || uint64_t(t.origin.y) + size.height > ph ||
        uint64_t(t.origin.z) + size.depth_or_array_layers > m.depth_or_array_layers)
        return "copy of " + std::to_string(size.width) + "x" + std::to_string(size.height) + "x" +
               std::to_string(size.depth_or_array_layers) + " at (" + std::to_string(t.origin.x) + ", " +
               std::to_string(t.origin.y) + ", " + std::to_string(t.origin.z) + ") exceeds mip " +
               std::to_string(t.mip_level) + " of texture " + quote(tex.label);
    // With 4x4 blocks a copy of a 10-wide mip has to ask for a width of 12, not 10. Later code
    // divides by the block size and counts on there being no remainder.
    if (t.origin.x % fi.block_w || t.origin.y % fi.block_h || size.width % fi.block_w || size.height % fi.block_h)
        return "copy origin and size must be multiples of the format's block";
    // Only width and height must be complete. A copy may still pick some of the array layers
    // through origin.z and the layer count.
    if ((fi.depth || fi.stencil) && (t.origin.x || t.origin.y || size.width != m.width || size.height != m.height))
        return "depth and stencil copies must cover the whole mip";
    return {};
}

// Bytes the buffer side of a copy needs; "" when valid.
std::string validate_buffer_layout(const TextureObj& tex, TextureAspect aspect, const TexelCopyBufferLayout& l,
                                   const Extent3d& size, uint64_t buffer_size, bool strict, uint64_t* needed) {
    // The copy size must already be known to be a multiple of the block size, because the
    // divisions below would drop a partial block. The strict flag adds the alignment rules for
    // bytes_per_row and offset, and the encoder's own copies set it.
    const FormatInfo& fi = format_info(tex.desc.format);
    uint32_t bb = fi.block_bytes;
    // In a combined format the single aspect is copied, not the whole texel: 1 byte per texel for
    // stencil and 4 otherwise. The table's block_bytes is used for all other formats.
    if (fi.depth && fi.stencil) bb = aspect == TextureAspect::StencilOnly ? 1 : 4;
    if (bb == 0) return "format " + std::string(format_name(tex.desc.format)) + " has no copyable layout";
    uint64_t blocks_w = size.width / fi.block_w, rows = size.height / fi.block_h;
    uint64_t row_bytes = blocks_w * bb;
    if (strict && l.bytes_per_row != kCopyStrideUndefined && l.bytes_per_row % kCopyBytesPerRowAlignment)
        return "bytes_per_row " + std::to_string(l.bytes_per_row) + " is not a multiple of 256";
    // Depth and stencil copies need an offset that is a multiple of at least 4, even when a texel
    // is 1 byte. Other formats need a multiple of their block size, so an 8-byte block refuses
    // offset 12.
    if (strict && l.offset % std::max<uint32_t>(bb, (fi.depth || fi.stencil) ? 4u : 1u))
        return "buffer offset is not a multiple of the texel block size";
    // A stride matters only if there is a next row to step to. A copy of one row in one image may
    // leave bytes_per_row undefined, and the row's own length is then used.
    bool multi_row = rows > 1 || size.depth_or_array_layers > 1;
    if (l.bytes_per_row == kCopyStrideUndefined && multi_row) return "bytes_per_row is required for more than one row";
    if (l.bytes_per_row != kCopyStrideUndefined && l.bytes_per_row < row_bytes && rows > 0)
        return "bytes_per_row " + std::to_string(l.bytes_per_row) + " is smaller than a row of " +
               std::to_string(row_bytes);
    if (l.rows_per_image == kCopyStrideUndefined && size.depth_or_array_layers > 1)
        return "rows_per_image is required for more than one image";
    if (l.rows_per_image != kCopyStrideUndefined && l.rows_per_image < rows)
        return "rows_per_image is smaller than the copy";
    // Replaces undefined strides by tight ones. The checks above leave this only for cases where
    // the stride is never used to reach further data.
    uint64_t bpr = l.bytes_per_row == kCopyStrideUndefined ? row_bytes : l.bytes_per_row;
    uint64_t rpi = l.rows_per_image == kCopyStrideUndefined ? rows : l.rows_per_image;
    // In 128 bits: two 32-bit strides times the image count can pass 2^64.
    unsigned __int128 need = 0;
    // The last row and the last image are counted without padding. For 100x50 texels of 4 bytes in
    // 2 layers with 512 bytes per row and 50 rows per image, that is 512*50 + 512*49 + 400 = 51088
    // bytes. An empty copy needs 0, and this test also keeps the minus-one terms from wrapping.
    if (blocks_w && rows && size.depth_or_array_layers)
        need = (unsigned __int128)bpr * rpi * (size.depth_or_array_layers - 1) + bpr * (rows - 1) + row_bytes;
    // Testing the offset first keeps buffer_size - l.offset from wrapping below zero. An empty
    // copy still fails if its offset lies beyond the end.
    if (l.offset > buffer_size || need > buffer_size - l.offset)
        return "the copy needs " +
               (need > UINT64_MAX ? std::string("more than ") + std::to_string(UINT64_MAX)
                                  : std::to_string(uint64_t(need))) +
               " bytes from offset " + std::to_string(l.offset) + " but the data holds " + std::to_string(buffer_size);
    // The narrowing loses nothing, since the check above has limited need to the 64-bit buffer
    // size.
    if (needed) *needed = uint64_t(need);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Encoder

CommandEncoder Device::create_command_encoder(const CommandEncoderDescriptor& desc) const {
    // An encoder is returned even without a device. It starts out invalid, so commands on it do
    // nothing and finish() returns a command buffer that was never marked valid.
    auto e = std::make_shared<CommandEncoderObj>();
    e->dev = impl_;
    e->label = desc.label;
    // Room for a pass or two up front: the list's first growths then happen here, not in the
    // middle of recording a pass (a growth is where the allocator tidies the last frame's frees).
    e->list.cmds.reserve(256);
    e->list.refs.reserve(128);
    e->valid = impl_ != nullptr;
    return CommandEncoder(e);
}

namespace {

// The attachments of a render pass being begun, checked one by one into its record; a failed
// check has reported on the encoder.
struct PassAttachments {
    CommandEncoderObj* e;
    DeviceObj& d;
    // This and the record below are references to locals of begin_render_pass, so the struct may
    // not outlive that call. The record is moved into the list only after the last check has run.
    const std::string& where;
    RenderPassRecord& r;
    // Size and sample count are taken from the first attachment, and w == 0 means that none has
    // been seen yet. mip_extent never returns a width of 0, so the marker cannot be mistaken for a
    // real size. bytes adds up the color cost per sample.
    uint32_t w = 0, h = 0, samples = 0, bytes = 0;

    bool fail(const std::string& why) {
        e->fail(where + why);
        return false;
    }

    // Every attachment has the size and sample count of the first.
    bool same_size(const TextureViewObj& v) {
        Extent3d m = mip_extent(*v.tex, v.base_mip);
        uint32_t s = v.tex->desc.sample_count;
        if (w == 0) {
            w = m.width;
            h = m.height;
            samples = s;
            return true;
        }
        return (w == m.width && h == m.height && samples == s) || fail("attachment sizes or sample counts differ");
    }

    // Checks that hold for every kind of attachment, including resolve targets, and on success
    // registers the texture with the command list. It returns null after reporting the reason.
    // Format, size and scope are left to the caller, since they depend on the role of the view.
    TextureViewObj* view(const TextureView& tv, const char* what) {
        if (!tv.is_valid()) {
            fail(std::string(what) + " view " + quote(tv.label()) + " is invalid");
            return nullptr;
        }
        TextureViewObj& v = *tv.impl_;
        if (v.tex->dev != e->dev || v.tex->destroyed || !v.tex->valid) {
            fail(std::string(what) + " texture " + quote(v.tex->label) + " is destroyed, invalid or foreign");
            return nullptr;
        }
        if (!any(v.usage & TextureUsage::RenderAttachment)) {
            fail(std::string(what) + " texture " + quote(v.tex->label) + " lacks the render-attachment usage");
            return nullptr;
        }
        if (v.mip_count != 1 || v.layer_count != 1) {
            fail(std::string(what) + " view " + quote(v.label) + " must have one mip and one layer");
            return nullptr;
        }
        e->ref(tv.impl_);
        e->list.use(v.tex.get());
        // Swapchain textures are also listed apart from the ordinary uses, here and in the keep()
        // overload for textures.
        if (v.tex->swapchain) e->list.swapchain_textures.push_back(v.tex.get());
        return &v;
    }

    // A resolve needs a multisampled source and a single-sampled target with the same view format
    // and the same mip size. The target does not go through same_size, because its sample count
    // has to differ.
    bool resolve_fits(const TextureViewObj& v, const TextureViewObj& res) {
        Extent3d a = mip_extent(*v.tex, v.base_mip), b = mip_extent(*res.tex, res.base_mip);
        if (v.tex->desc.sample_count == 1 || res.tex->desc.sample_count != 1 || res.format != v.format ||
            a.width != b.width || a.height != b.height)
            return fail("resolve target " + quote(res.label) + " does not fit its multisampled attachment");
        return true;
    }

    bool color(const RenderPassColorAttachment& ca) {
        // An empty slot is stored as a null attachment instead of being dropped, so that positions
        // still line up with the pipeline's color formats. It adds neither size nor bytes.
        if (!ca.view) {
            r.colors.push_back(ColorAttach{nullptr, nullptr, ca.load_op, ca.store_op, ca.clear_value});
            return true;
        }
        TextureViewObj* v = view(ca.view, "color attachment");
        if (!v) return false;
        const FormatInfo& fi = format_info(v->format);
        // Rg11b10Ufloat is the one format here that depends on a device feature. The format tested
        // is the view's, which need not be the texture's own.
        if (fi.depth || fi.stencil ||
            !(fi.renderable ||
              (v->format == TextureFormat::Rg11b10Ufloat && d.features.contains(Feature::Rg11b10UfloatRenderable))))
            return fail("color attachment format " + std::string(format_name(v->format)) + " is not color-renderable");
        if (v->tex->desc.dimension == TextureDimension::D3) return fail("3D color attachments are not supported");
        if (!same_size(*v)) return false;
        // Each attachment counts for at least 4 bytes, so one with color_bytes of 1 adds 4 to the
        // sum. begin_render_pass compares the total with the device limit.
        bytes += std::max<uint32_t>(fi.color_bytes, 4);
        TextureViewObj* res = nullptr;
        if (ca.resolve_target) {
            res = view(ca.resolve_target, "resolve target");
            if (!res || !resolve_fits(*v, *res)) return false;
        }
        // Both views enter the scope as attachments, so using the same mip and layer twice, as two
        // colors or as color and resolve target, fails here. A later bind group that samples them
        // fails in the same way.
        if (!e->add_scope(v, CommandEncoderObj::Use::Attachment) ||
            (res && !e->add_scope(res, CommandEncoderObj::Use::Attachment)))
            return false;
        r.colors.push_back(ColorAttach{v, res, ca.load_op, ca.store_op, ca.clear_value});
        return true;
    }

    bool depth_stencil(const RenderPassDepthStencilAttachment& ds) {
        TextureViewObj* v = view(ds.view, "depth-stencil attachment");
        if (!v) return false;
        const FormatInfo& fi = format_info(v->format);
        if (!fi.depth && !fi.stencil)
            return fail("depth-stencil attachment format " + std::string(format_name(v->format)) +
                        " has no depth or stencil");
        if (v->aspect != TextureAspect::All) return fail("depth-stencil attachment views must cover every aspect");
        if (!same_size(*v)) return false;
        // An aspect that the format does not have counts as read-only. A depth-only format with
        // depth_read_only set is therefore read-only whatever the stencil flag says.
        const bool ro = (!fi.depth || ds.depth_read_only) && (!fi.stencil || ds.stencil_read_only);
        // The read-only use lets a bind group of the same pass sample this texture. As a normal
        // attachment it would conflict with any sampling of the same subresource.
        if (!e->add_scope(v, ro ? CommandEncoderObj::Use::DepthReadOnly : CommandEncoderObj::Use::Attachment))
            return false;
        r.depth = v;
        return true;
    }

    bool occlusion(const QuerySet& set) {
        if (!set.is_valid() || set.type() != QueryType::Occlusion || set.impl_->destroyed)
            return fail("occlusion query set " + quote(set.label()) + " is not a valid occlusion set");
        if (set.impl_->dev != e->dev)
            return fail("occlusion query set " + quote(set.label()) + " belongs to another device");
        r.occlusion = set.get();
        e->list.query_sets.push_back(r.occlusion);
        e->ref(set.impl_);
        return true;
    }
};

}  // namespace

// Opens the pass first and then checks the descriptor step by step into a local record. The
// command and the record are pushed only when every check has passed. A failed check makes the
// encoder invalid, so commands on the returned pass are dropped without more messages.
RenderPassEncoder CommandEncoder::begin_render_pass(const RenderPassDescriptor& desc) {
    RenderPassEncoder pass;
    pass.enc_ = impl_;
    CommandEncoderObj* e = impl_.get();
    if (!outside_pass(e, "begin_render_pass")) {
        if (e) ++e->pass_id;  // the returned pass is not the open one
        return pass;
    }
    DeviceObj& d = *e->dev;
    // The pass is open even when its descriptor is wrong, so its commands are accepted quietly.
    e->pass = CommandEncoderObj::Pass::Render;
    // Each pass gets a fresh id from a counter shared by render and compute passes. in_pass
    // compares it to refuse handles of earlier passes.
    pass.pass_id_ = e->pass_id = e->pass_id + 1;
    // Pipeline, groups and buffers do not carry over from an earlier pass, so each pass must set
    // its own. In vb_size, 0 means that a slot is unbound.
    e->render_pipeline = nullptr;
    e->groups.clear();
    e->vb_size.assign(d.limits.max_vertex_buffers, 0);
    e->ib = nullptr;
    e->pass_debug_depth = 0;
    e->occlusion_active = false;
    e->clear_scope();
    const std::string where = "render pass " + quote(desc.label) + ": ";
    RenderPassRecord r;
    r.label = desc.label;
    r.ds = desc.depth_stencil_attachment.value_or(RenderPassDepthStencilAttachment{});
    PassAttachments at{e, d, where, r};
    // The checks stop at the first failure, and no record is added in that case. Code that reads
    // render_passes.back() is still right, because in_pass refuses an invalid encoder before it
    // gets there.
    if (desc.color_attachments.size() > d.limits.max_color_attachments) {
        at.fail("more color attachments than max_color_attachments");
        return pass;
    }
    for (const RenderPassColorAttachment& ca : desc.color_attachments)
        if (!at.color(ca)) return pass;
    if (at.bytes > d.limits.max_color_attachment_bytes_per_sample) {
        at.fail("color attachments exceed max_color_attachment_bytes_per_sample");
        return pass;
    }
    if (desc.depth_stencil_attachment && !at.depth_stencil(*desc.depth_stencil_attachment)) return pass;
    // Empty color slots leave w at 0, so a pass made only of such slots is refused like one with
    // no attachments at all.
    if (at.w == 0) {
        at.fail("a render pass needs at least one attachment");
        return pass;
    }
    r.width = at.w;
    r.height = at.h;
    // The render area covers the whole attachment unless one is given. area_set keeps the two
    // cases apart even when the given area is the full size.
    r.area = {0, 0, at.w, at.h};
    if (desc.render_area) {
        const RenderArea& a = *desc.render_area;
        // On a 100-wide attachment, x 60 with width 40 passes and width 41 does not. The 64-bit
        // sums keep large values from wrapping.
        if (a.width == 0 || a.height == 0 || uint64_t(a.x) + a.width > at.w || uint64_t(a.y) + a.height > at.h) {
            at.fail("the render area is empty or leaves the attachments");
            return pass;
        }
        r.area = a;
        r.area_set = true;
    }
    if (desc.occlusion_query_set && !at.occlusion(desc.occlusion_query_set)) return pass;
    if (!timestamps_ok(e, desc.timestamp_writes, &r.ts, &r.ts_begin, &r.ts_end)) return pass;
    // The index is the record's position after the push below, so the command has to be built
    // first.
    e->list.cmds.push_back(Cmd{.op = Op::BeginRender, .a = uint32_t(e->list.render_passes.size())});
    e->list.render_passes.push_back(std::move(r));
    return pass;
}

ComputePassEncoder CommandEncoder::begin_compute_pass(const ComputePassDescriptor& desc) {
    ComputePassEncoder pass;
    pass.enc_ = impl_;
    CommandEncoderObj* e = impl_.get();
    if (!outside_pass(e, "begin_compute_pass")) {
        if (e) ++e->pass_id;
        return pass;
    }
    // As with render passes, the pass counts as open before its timestamps are checked. The usage
    // scope is not cleared here, because dispatch_scope does so for each dispatch.
    e->pass = CommandEncoderObj::Pass::Compute;
    pass.pass_id_ = e->pass_id = e->pass_id + 1;
    e->compute_pipeline = nullptr;
    e->groups.clear();
    e->pass_debug_depth = 0;
    ComputePassRecord r;
    r.label = desc.label;
    if (!timestamps_ok(e, desc.timestamp_writes, &r.ts, &r.ts_begin, &r.ts_end)) return pass;
    e->list.cmds.push_back(Cmd{.op = Op::BeginCompute, .a = uint32_t(e->list.compute_passes.size())});
    e->list.compute_passes.push_back(std::move(r));
    return pass;
}

namespace {

// What every command that reads or writes a resource keeps: the object alive, and its use checked at submit.
void keep(CommandEncoderObj* e, const Buffer& b) {
    // The reference keeps the object alive, and use() puts it on the list of resources. Commands
    // that take a buffer or texture need both calls.
    e->ref(b.impl_);
    e->list.use(b.get());
}
void keep(CommandEncoderObj* e, const Texture& t) {
    e->ref(t.impl_);
    e->list.use(t.get());
    if (t.impl_->swapchain) e->list.swapchain_textures.push_back(t.get());
}

// A copy between a buffer and a texture, either way.
void buffer_texture_copy(CommandEncoderObj* e, const char* what, const TexelCopyBufferInfo& buf,
                         const TexelCopyTextureInfo& tex, const Extent3d& size, bool to_texture) {
    // The two directions differ only in which usages are required and in which side of the record
    // the texture fills. The buffer and its layout are stored in the same fields either way, and
    // the op tells the direction.
    if (!outside_pass(e, what)) return;
    const std::string side_b = std::string(what) + (to_texture ? " source" : " destination");
    const std::string side_t = std::string(what) + (to_texture ? " destination" : " source");
    // The buffer is checked before the texture, and the second check is skipped once the first has
    // failed.
    if (!buffer_ok(e, buf.buffer, to_texture ? BufferUsage::CopySrc : BufferUsage::CopyDst, side_b.c_str(),
                   to_texture ? "copy-src" : "copy-dst") ||
        !texture_ok(e, tex.texture, to_texture ? TextureUsage::CopyDst : TextureUsage::CopySrc, side_t.c_str(),
                    to_texture ? "copy-dst" : "copy-src"))
        return;
    // The order matters: this call proves that the size is made of whole blocks, which the byte
    // count in validate_buffer_layout takes for granted.
    std::string why = validate_texture_copy(tex, size, to_texture);
    if (why.empty())
        why =
            validate_buffer_layout(*tex.texture.impl_, tex.aspect, buf.layout, size, buf.buffer.size(), true, nullptr);
    if (!why.empty()) return e->fail(std::string(what) + ": " + why);
    keep(e, buf.buffer);
    keep(e, tex.texture);
    const CopyTexInfo info{tex.texture.get(), tex.mip_level, tex.origin, tex.aspect};
    CopyRecord r{.buffer = buf.buffer.get(), .layout = buf.layout, .extent = size};
    (to_texture ? r.dst : r.src) = info;
    e->list.copies.push_back(r);
    e->list.cmds.push_back(Cmd{.op = to_texture ? Op::CopyBT : Op::CopyTB, .a = uint32_t(e->list.copies.size() - 1)});
}

}  // namespace

// Validates both ranges and records one command. The objects are registered only after every check
// has passed.
void CommandEncoder::copy_buffer_to_buffer(const Buffer& src, uint64_t src_offset, const Buffer& dst,
                                           uint64_t dst_offset, uint64_t size) {
    CommandEncoderObj* e = impl_.get();
    if (!outside_pass(e, "copy_buffer_to_buffer")) return;
    if (!buffer_ok(e, src, BufferUsage::CopySrc, "copy_buffer_to_buffer source", "copy-src") ||
        !buffer_ok(e, dst, BufferUsage::CopyDst, "copy_buffer_to_buffer destination", "copy-dst"))
        return;
    // Turns kWholeSize into the rest of the source: offset 256 of a 1024-byte buffer gives 768. An
    // offset past the end gives 0 here, so the subtraction cannot wrap, and the range check below
    // then reports the offset.
    if (size == kWholeSize) size = src_offset <= src.size() ? src.size() - src_offset : 0;
    // Copies within one buffer are refused even when the two ranges do not overlap.
    if (src.get() == dst.get())
        return e->fail("copy_buffer_to_buffer: source and destination are the same buffer " + quote(src.label()));
    if (size % 4 || src_offset % 4 || dst_offset % 4)
        return e->fail("copy_buffer_to_buffer: offsets and size must be multiples of 4");
    // Written as a subtraction after the offset test, so that a very large size cannot overflow
    // the sum of offset and size.
    if (src_offset > src.size() || size > src.size() - src_offset)
        return e->fail("copy_buffer_to_buffer: range exceeds source buffer " + quote(src.label()));
    if (dst_offset > dst.size() || size > dst.size() - dst_offset)
        return e->fail("copy_buffer_to_buffer: range exceeds destination buffer " + quote(dst.label()));
    keep(e, src);
    keep(e, dst);
    // A zero-sized copy is valid and still registers both buffers, but it records no command.
    if (size)
        e->list.cmds.push_back(
            Cmd{.op = Op::CopyBB, .x = src_offset, .y = dst_offset, .z = size, .p = src.get(), .q = dst.get()});
}

void CommandEncoder::copy_buffer_to_texture(const TexelCopyBufferInfo& src, const TexelCopyTextureInfo& dst,
                                            const Extent3d& size) {
    buffer_texture_copy(impl_.get(), "copy_buffer_to_texture", src, dst, size, true);
}

void CommandEncoder::copy_texture_to_buffer(const TexelCopyTextureInfo& src, const TexelCopyBufferInfo& dst,
                                            const Extent3d& size) {
    buffer_texture_copy(impl_.get(), "copy_texture_to_buffer", dst, src, size, false);
}

// Checks that the two textures agree in format and sample count, then each side against its own
// mip, and finally that the two sides do not overlap.
void CommandEncoder::copy_texture_to_texture(const TexelCopyTextureInfo& src, const TexelCopyTextureInfo& dst,
                                             const Extent3d& size) {
    CommandEncoderObj* e = impl_.get();
    if (!outside_pass(e, "copy_texture_to_texture")) return;
    if (!texture_ok(e, src.texture, TextureUsage::CopySrc, "copy_texture_to_texture source", "copy-src") ||
        !texture_ok(e, dst.texture, TextureUsage::CopyDst, "copy_texture_to_texture destination", "copy-dst"))
        return;
    const TextureObj& s = *src.texture.impl_;
    const TextureObj& t = *dst.texture.impl_;
    // Formats that differ only in being sRGB or not count as equal. This also lets the block size
    // of the source format serve for both sides below.
    if (format_remove_srgb(s.desc.format) != format_remove_srgb(t.desc.format))
        return e->fail("copy_texture_to_texture: formats " + std::string(format_name(s.desc.format)) + " and " +
                       std::string(format_name(t.desc.format)) + " differ");
    if (s.desc.sample_count != t.desc.sample_count) return e->fail("copy_texture_to_texture: sample counts differ");
    const FormatInfo& fi = format_info(s.desc.format);
    if (fi.depth && fi.stencil && (src.aspect != TextureAspect::All || dst.aspect != TextureAspect::All))
        return e->fail("copy_texture_to_texture: depth-stencil copies take every aspect");
    TexelCopyTextureInfo s2 = src, d2 = dst;
    if (fi.depth && fi.stencil) s2.aspect = d2.aspect = TextureAspect::DepthOnly;  // both aspects are copied
    // Repeats the bounds and block rules of validate_texture_copy for one side. The rules for
    // multisampled textures and single depth aspects are not applied here, since a texture copy
    // allows cases that a buffer copy does not.
    auto check = [&](const TexelCopyTextureInfo& x) -> std::string {
        const TextureObj& tx = *x.texture.impl_;
        if (x.mip_level >= tx.desc.mip_level_count) return "mip level out of range";
        Extent3d m = mip_extent(tx, x.mip_level);
        uint32_t pw = (m.width + fi.block_w - 1) / fi.block_w * fi.block_w;
        uint32_t ph = (m.height + fi.block_h - 1) / fi.block_h * fi.block_h;
        if (uint64_t(x.origin.x) + size.width > pw || uint64_t(x.origin.y) + size.height > ph ||
            uint64_t(x.origin.z) + size.depth_or_array_layers > m.depth_or_array_layers)
            return "copy exceeds mip " + std::to_string(x.mip_level) + " of texture " + quote(tx.label);
        if (x.origin.x % fi.block_w || x.origin.y % fi.block_h || size.width % fi.block_w || size.height % fi.block_h)
            return "copy origin and size must be multiples of the format's block";
        if ((fi.depth || fi.stencil) && (x.origin.x || x.origin.y || size.width != m.width || size.height != m.height))
            return "depth and stencil copies must cover the whole mip";
        return {};
    };
    std::string why = check(s2);
    if (why.empty()) why = check(d2);
    // Only a copy within one mip of one texture can overlap. Layer ranges are half open: 2 layers
    // from 0 to 2 are [0,2) and [2,4), which pass, while 0 to 1 meets at layer 1. A 3D texture is
    // refused whatever its slices, matching its single layer in add_scope.
    if (why.empty() && &s == &t && src.mip_level == dst.mip_level) {
        // These sums cannot wrap, because the checks before have already bounded origin.z plus the
        // layer count by the size of the mip.
        uint32_t a0 = src.origin.z, a1 = a0 + size.depth_or_array_layers, b0 = dst.origin.z,
                 b1 = b0 + size.depth_or_array_layers;
        if (s.desc.dimension == TextureDimension::D3 || (a0 < b1 && b0 < a1))
            why = "source and destination subresources overlap";
    }
    if (!why.empty()) return e->fail("copy_texture_to_texture: " + why);
    keep(e, src.texture);
    keep(e, dst.texture);
    e->list.copies.push_back(CopyRecord{.src = {src.texture.get(), src.mip_level, src.origin, src.aspect},
                                        .dst = {dst.texture.get(), dst.mip_level, dst.origin, dst.aspect},
                                        .extent = size});
    e->list.cmds.push_back(Cmd{.op = Op::CopyTT, .a = uint32_t(e->list.copies.size() - 1)});
}

// Takes its range as copy_buffer_to_buffer does: kWholeSize means from offset to the end, both
// values must be multiples of 4, and a size of 0 passes without recording a command. A buffer
// whose size is not a multiple of 4 therefore cannot be cleared with kWholeSize.
void CommandEncoder::clear_buffer(const Buffer& buffer, uint64_t offset, uint64_t size) {
    CommandEncoderObj* e = impl_.get();
    if (!outside_pass(e, "clear_buffer")) return;
    if (!buffer_ok(e, buffer, BufferUsage::CopyDst, "clear_buffer", "copy-dst")) return;
    if (size == kWholeSize) size = offset <= buffer.size() ? buffer.size() - offset : 0;
    if (offset % 4 || size % 4) return e->fail("clear_buffer: offset and size must be multiples of 4");
    if (offset > buffer.size() || size > buffer.size() - offset)
        return e->fail("clear_buffer: range exceeds buffer " + quote(buffer.label()));
    keep(e, buffer);
    if (size) e->list.cmds.push_back(Cmd{.op = Op::ClearBuffer, .x = offset, .y = size, .p = buffer.get()});
}

void CommandEncoder::resolve_query_set(const QuerySet& set, uint32_t first, uint32_t count, const Buffer& dst,
                                       uint64_t dst_offset) {
    CommandEncoderObj* e = impl_.get();
    if (!outside_pass(e, "resolve_query_set")) return;
    if (!set || !set.is_valid() || set.impl_->destroyed)
        return e->fail("resolve_query_set: query set " + quote(set.label()) + " is invalid or destroyed");
    if (set.impl_->dev != e->dev)
        return e->fail("resolve_query_set: query set " + quote(set.label()) + " belongs to another device");
    if (!buffer_ok(e, dst, BufferUsage::QueryResolve, "resolve_query_set", "query-resolve")) return;
    // The sum is made in 64 bits, so a large first query cannot wrap into range. On a set of 8,
    // first 6 with count 2 passes and count 3 fails.
    if (uint64_t(first) + count > set.count())
        return e->fail("resolve_query_set: queries " + std::to_string(first) + "+" + std::to_string(count) +
                       " exceed query set " + quote(set.label()));
    if (dst_offset % kQueryResolveBufferAlignment)
        return e->fail("resolve_query_set: destination offset must be a multiple of 256");
    // Each query result takes 8 bytes, so 4 queries need 32 bytes from dst_offset.
    if (dst_offset > dst.size() || uint64_t(count) * 8 > dst.size() - dst_offset)
        return e->fail("resolve_query_set: results do not fit buffer " + quote(dst.label()));
    e->ref(set.impl_);
    e->ref(dst.impl_);
    e->list.use(dst.get());
    e->list.query_sets.push_back(set.get());
    // Resolving zero queries passes the same checks but records nothing.
    if (count)
        e->list.cmds.push_back(
            Cmd{.op = Op::ResolveQuery, .a = first, .b = count, .x = dst_offset, .p = set.get(), .q = dst.get()});
}

namespace {

// One geometry of a bottom-level build against its structure's descriptor.
std::string check_geometry(CommandEncoderObj* e, const BlasTriangleGeometrySizeDescriptor& want,
                           const BlasTriangleGeometry& g, GeometryRecord* out) {
    // The structure's descriptor is an upper bound. The formats must be equal, while the counts of
    // a build may be smaller than those it was made for.
    const BlasTriangleGeometrySizeDescriptor& s = g.size;
    if (s.vertex_format != want.vertex_format || s.index_format != want.index_format)
        return "its vertex or index format differs from the structure's";
    if (s.vertex_count > want.vertex_count || s.index_count > want.index_count)
        return "it holds more vertices or indices than the structure was made for";
    // A geometry without an index format must have a multiple of 3 vertices, an indexed one a
    // multiple of 3 indices. Vertices may not be zero in either case, which also keeps the
    // vertex_count - 1 below from wrapping.
    if (s.vertex_count == 0 || (s.index_format == IndexFormat::Undefined ? s.vertex_count % 3 : s.index_count % 3) ||
        (s.index_format != IndexFormat::Undefined && s.index_count == 0))
        return "its vertex or index count is not a whole, non-zero number of triangles";
    auto input = [&](const Buffer& b, const char* what) -> std::string {
        if (!b) return std::string(what) + " buffer is missing";
        if (!b.is_valid()) return std::string(what) + " buffer " + quote(b.label()) + " is invalid";
        if (b.impl_->dev != e->dev)
            return std::string(what) + " buffer " + quote(b.label()) + " belongs to another device";
        if (!any(b.usage() & BufferUsage::BlasInput))
            return std::string(what) + " buffer " + quote(b.label()) + " lacks the blas-input usage";
        return {};
    };
    std::string why = input(g.vertex_buffer, "the vertex");
    if (!why.empty()) return why;
    if (g.vertex_stride < 12 || g.vertex_stride % 4) return "the vertex stride must be a multiple of 4 of at least 12";
    // The last vertex needs only its 12 bytes, not a full stride. Three vertices from 0 with a
    // stride of 16 need 2*16 + 12 = 44 bytes.
    if ((uint64_t(g.first_vertex) + s.vertex_count - 1) * g.vertex_stride + 12 > g.vertex_buffer.size())
        return "vertices " + std::to_string(g.first_vertex) + "+" + std::to_string(s.vertex_count) +
               " run past buffer " + quote(g.vertex_buffer.label());
    *out = GeometryRecord{s, g.vertex_buffer.get(), g.first_vertex, g.vertex_stride, nullptr, 0, nullptr, 0};
    // The index fields of the record were set to null and 0 above and are filled only for an
    // indexed geometry. An index buffer without an index format is refused instead of ignored.
    if (s.index_format != IndexFormat::Undefined) {
        why = input(g.index_buffer, "the index");
        if (!why.empty()) return why;
        const uint64_t isz = s.index_format == IndexFormat::Uint16 ? 2 : 4;
        // Indices 6 to 41, that is 36 from first_index 6, need 42*2 = 84 bytes as Uint16 and 168
        // bytes in the other index format.
        if ((uint64_t(g.first_index) + s.index_count) * isz > g.index_buffer.size())
            return "indices " + std::to_string(g.first_index) + "+" + std::to_string(s.index_count) +
                   " run past buffer " + quote(g.index_buffer.label());
        out->indices = g.index_buffer.get();
        out->first_index = g.first_index;
    } else if (g.index_buffer) {
        return "an index buffer is given for a geometry without an index format";
    }
    if (g.transform_buffer) {
        why = input(g.transform_buffer, "the transform");
        if (!why.empty()) return why;
        if (g.transform_buffer_offset % 16) return "the transform offset must be a multiple of 16";
        // The transform takes 48 bytes. Comparing the offset first keeps the subtraction from
        // wrapping in a buffer that is too short.
        if (g.transform_buffer_offset > g.transform_buffer.size() ||
            g.transform_buffer.size() - g.transform_buffer_offset < 48)
            return "the transform runs past buffer " + quote(g.transform_buffer.label());
        out->transform = g.transform_buffer.get();
        out->transform_offset = g.transform_buffer_offset;
    }
    return {};
}

void use_input(CommandEncoderObj* e, const Buffer& b) {
    // Index and transform buffers are optional, so a null one is skipped.
    if (b) keep(e, b);
}

}  // namespace

// Works in two phases. First everything is checked into a local record, bottom-level structures
// before top-level ones. Then the structures are marked as built and the resources registered. An
// error in the first phase thus leaves no structure marked as built.
void CommandEncoder::build_acceleration_structures(std::span<const BlasBuildEntry> blas,
                                                   std::span<const TlasPackage> tlas) {
    CommandEncoderObj* e = impl_.get();
    if (!outside_pass(e, "build_acceleration_structures")) return;
    if (!e->dev->features.contains(Feature::RayQuery))
        return e->fail("build_acceleration_structures: acceleration structures require the feature ray-query");
    AsBuildRecord rec;
    for (const BlasBuildEntry& entry : blas) {
        const Blas& b = entry.blas;
        if (!b || !b.is_valid() || b.impl_->dev != e->dev)
            return e->fail("build_acceleration_structures: Blas " + quote(b.label()) +
                           " is invalid or belongs to another device");
        const std::string at = "build_acceleration_structures: Blas " + quote(b.label()) + ": ";
        BlasObj& o = *b.impl_;
        // Each structure may appear once per call. The search is linear in the number of
        // structures already accepted, and the top-level loop does the same.
        for (const BlasBuildRecord& r : rec.blas)
            if (r.blas == &o) return e->fail(at + "it is built twice in one call");
        if (entry.geometries.empty()) return e->fail(at + "a build needs at least one geometry");
        // The number of geometries must equal that of the structure, because geometry i is checked
        // against descriptor i.
        if (entry.geometries.size() != o.geometries.size())
            return e->fail(at + std::to_string(entry.geometries.size()) + " geometries for a structure of " +
                           std::to_string(o.geometries.size()));
        BlasBuildRecord r{&o, {}};
        for (size_t i = 0; i < entry.geometries.size(); ++i) {
            GeometryRecord g;
            std::string why = check_geometry(e, o.geometries[i], entry.geometries[i], &g);
            if (!why.empty()) return e->fail(at + "geometry " + std::to_string(i) + ": " + why);
            r.geometries.push_back(g);
        }
        rec.blas.push_back(std::move(r));
    }
    for (const TlasPackage& p : tlas) {
        const Tlas& t = p.tlas;
        if (!t || !t.is_valid() || t.impl_->dev != e->dev)
            return e->fail("build_acceleration_structures: Tlas " + quote(t.label()) +
                           " is invalid or belongs to another device");
        const std::string at = "build_acceleration_structures: Tlas " + quote(t.label()) + ": ";
        for (const TlasBuildRecord& r : rec.tlas)
            if (r.tlas == t.get()) return e->fail(at + "it is built twice in one call");
        if (p.instances.size() > t.impl_->max_instances)
            return e->fail(at + std::to_string(p.instances.size()) + " instances exceed its max_instances " +
                           std::to_string(t.impl_->max_instances));
        TlasBuildRecord r{t.get(), {}};
        r.instances.reserve(p.instances.size());
        for (size_t i = 0; i < p.instances.size(); ++i) {
            InstanceRecord ir;
            // An empty instance slot keeps a default InstanceRecord, so the instances after it
            // keep their index.
            if (const auto& in = p.instances[i]) {
                const std::string where = at + "instance " + std::to_string(i) + ": ";
                if (!in->blas || !in->blas.is_valid() || in->blas.impl_->dev != e->dev)
                    return e->fail(where + "Blas " + quote(in->blas.label()) +
                                   " is invalid or belongs to another device");
                // An instance may refer to a bottom-level structure built in this same call, which
                // is why that list is completed first. Otherwise the structure must have been
                // recorded in an earlier build.
                const bool built_here = std::any_of(rec.blas.begin(), rec.blas.end(),
                                                    [&](const BlasBuildRecord& b) { return b.blas == in->blas.get(); });
                if (!built_here && !in->blas.impl_->build_encoded)
                    return e->fail(where + "Blas " + quote(in->blas.label()) + " has never been built");
                // Fields of 24 bits hold values up to 16777215.
                if (in->custom_index >= (1u << 24)) return e->fail(where + "the custom index does not fit 24 bits");
                for (float v : in->transform)
                    if (!std::isfinite(v)) return e->fail(where + "the transform is not finite");
                ir = InstanceRecord{in->blas.get(), in->transform, in->custom_index, in->mask};
                e->ref(in->blas.impl_);
            }
            r.instances.push_back(ir);
        }
        rec.tlas.push_back(std::move(r));
    }
    for (const BlasBuildEntry& entry : blas) {
        // The flag is set when the build is recorded, not when it runs, so later calls and other
        // encoders may refer to the structure from now on.
        entry.blas.impl_->build_encoded = true;
        e->ref(entry.blas.impl_);
        for (const BlasTriangleGeometry& g : entry.geometries) {
            use_input(e, g.vertex_buffer);
            use_input(e, g.index_buffer);
            use_input(e, g.transform_buffer);
        }
    }
    for (const TlasPackage& p : tlas) e->ref(p.tlas.impl_);
    // Two empty spans are valid and record no command.
    if (rec.blas.empty() && rec.tlas.empty()) return;
    e->list.as_builds.push_back(std::move(rec));
    e->list.cmds.push_back(Cmd{.op = Op::BuildAccelerationStructures, .a = uint32_t(e->list.as_builds.size() - 1)});
}

// Groups opened on the encoder are counted in debug_depth, apart from the pass_debug_depth of
// passes. Since outside_pass refuses these calls during a pass, the two kinds cannot interleave.
void CommandEncoder::push_debug_group(std::string_view label) {
    if (!outside_pass(impl_.get(), "push_debug_group")) return;
    impl_->debug_depth++;
    debug_cmd(impl_.get(), Op::PushDebug, label);
}
void CommandEncoder::pop_debug_group() {
    if (!outside_pass(impl_.get(), "pop_debug_group")) return;
    if (impl_->debug_depth == 0) return impl_->fail("pop_debug_group without a matching push");
    impl_->debug_depth--;
    debug_cmd(impl_.get(), Op::PopDebug, {});
}
void CommandEncoder::insert_debug_marker(std::string_view label) {
    if (!outside_pass(impl_.get(), "insert_debug_marker")) return;
    debug_cmd(impl_.get(), Op::Marker, label);
}

// Always returns a handle, but marks the command buffer valid only at the end, once the encoder is
// valid, not finished, outside a pass and without open debug groups. Without its own label the
// command buffer takes the encoder's.
CommandBuffer CommandEncoder::finish(const CommandBufferDescriptor& desc) {
    auto cb = std::make_shared<CommandBufferObj>();
    cb->label = desc.label.empty() && impl_ ? impl_->label : desc.label;
    CommandBuffer handle(cb);
    CommandEncoderObj* e = impl_.get();
    if (!e) return handle;
    cb->dev = e->dev;
    // The error that made the encoder invalid was reported when it happened, so nothing more is
    // said here.
    if (!e->valid) return handle;
    if (e->finished) {
        e->fail("finish() called twice");
        return handle;
    }
    if (e->pass != CommandEncoderObj::Pass::None) {
        e->fail("finish() while a pass is open");
        return handle;
    }
    if (e->debug_depth != 0) {
        e->fail("finish() with an open debug group");
        return handle;
    }
    // The list is moved, not copied, which leaves the encoder without its commands. From now on
    // usable() refuses every call, and the command buffer owns the references that keep the
    // objects alive.
    e->finished = true;
    cb->list = std::move(e->list);
    cb->valid = true;
    return handle;
}

// ---------------------------------------------------------------------------------------------
// Render pass

#define RP(what)                       \
    CommandEncoderObj* e = enc_.get(); \
    if (!in_pass(e, pass_id_, CommandEncoderObj::Pass::Render, what)) return;

// Accepts a pipeline only if its color formats, depth format and sample count equal those of the
// open pass. The RP macro declares e and leaves the method when this pass is not the open one.
void RenderPassEncoder::set_pipeline(const RenderPipeline& pipeline) {
    RP("set_pipeline");
    if (!pipeline || !pipeline.is_valid())
        return e->fail("set_pipeline: render pipeline " + quote(pipeline.label()) + " is invalid");
    const RenderPipelineObj& p = *pipeline.impl_;
    const RenderPassRecord& r = e->list.render_passes.back();
    bool ok = p.dev == e->dev && p.color_formats.size() <= r.colors.size();
    // The loop runs over the pass's attachments, and slots past the pipeline's formats count as
    // Undefined. A pass with one color and one empty slot thus accepts a pipeline with one format,
    // but a second real attachment would not match.
    for (size_t i = 0; ok && i < r.colors.size(); ++i) {
        TextureFormat have = r.colors[i].view ? r.colors[i].view->format : TextureFormat::Undefined;
        TextureFormat want = i < p.color_formats.size() ? p.color_formats[i] : TextureFormat::Undefined;
        if (have != want) ok = false;
    }
    TextureFormat depth = r.depth ? r.depth->format : TextureFormat::Undefined;
    uint32_t samples = r.colors.size() && r.colors[0].view ? r.colors[0].view->tex->desc.sample_count
                       : r.depth                           ? r.depth->tex->desc.sample_count
                                                           : 1;
    // The first slot may be empty, so the count is taken from whichever slot has a view. It does
    // not matter which one, because same_size has made them all agree.
    for (const auto& c : r.colors)
        if (c.view) samples = c.view->tex->desc.sample_count;
    if (!ok || depth != p.depth_format || samples != p.sample_count)
        return e->fail("set_pipeline: attachments of render pass " + quote(r.label) + " do not match render pipeline " +
                       quote(p.label));
    // A pipeline that writes an aspect the pass declared read-only is refused. The scope relies on
    // this, since it let a read-only depth texture be sampled in the same pass.
    if (r.depth && ((p.writes_depth && r.ds.depth_read_only) || (p.writes_stencil && r.ds.stencil_read_only)))
        return e->fail("set_pipeline: render pipeline " + quote(p.label) +
                       " writes a read-only depth-stencil attachment");
    e->render_pipeline = pipeline.get();
    e->ref(pipeline.impl_);
    e->list.cmds.push_back(Cmd{.op = Op::SetRenderPipeline, .p = pipeline.get()});
}

void RenderPassEncoder::set_bind_group(uint32_t index, const BindGroup& group, std::span<const uint32_t> offsets) {
    RP("set_bind_group");
    gpu::set_bind_group(e, index, group, offsets);
    // The group joins the scope only if it was accepted: a refused one has made the encoder
    // invalid. The scope covers the whole pass, so a group conflicts with uses by earlier draws
    // even after it has been replaced.
    if (e->valid && group.is_valid()) detail::scope_group(e, group.get());
}

// Binds a range of a buffer to a slot and keeps its size, so that draws can be checked against it.
// The buffer enters the pass scope as a read, so it cannot also be bound as writable storage in
// this pass.
void RenderPassEncoder::set_vertex_buffer(uint32_t slot, const Buffer& buffer, uint64_t offset, uint64_t size) {
    RP("set_vertex_buffer");
    if (slot >= e->dev->limits.max_vertex_buffers) return e->fail("set_vertex_buffer: slot exceeds max_vertex_buffers");
    if (!buffer_ok(e, buffer, BufferUsage::Vertex, "set_vertex_buffer", "vertex")) return;
    if (size == kWholeSize) size = offset <= buffer.size() ? buffer.size() - offset : 0;
    if (offset % 4) return e->fail("set_vertex_buffer: offset must be a multiple of 4");
    if (offset > buffer.size() || size > buffer.size() - offset)
        return e->fail("set_vertex_buffer: range exceeds buffer " + quote(buffer.label()));
    if (!e->add_scope(buffer.get(), false)) return;
    e->vb_size[slot] = size + 1;  // +1: bound (a zero-sized binding is allowed)
    e->ref(buffer.impl_);
    e->list.use(buffer.get());
    e->list.cmds.push_back(Cmd{.op = Op::SetVertexBuffer, .a = slot, .x = offset, .y = size, .p = buffer.get()});
}

void RenderPassEncoder::set_index_buffer(const Buffer& buffer, IndexFormat format, uint64_t offset, uint64_t size) {
    RP("set_index_buffer");
    if (!buffer_ok(e, buffer, BufferUsage::Index, "set_index_buffer", "index")) return;
    if (format == IndexFormat::Undefined) return e->fail("set_index_buffer: index format is undefined");
    uint32_t isz = format == IndexFormat::Uint16 ? 2 : 4;
    if (size == kWholeSize) size = offset <= buffer.size() ? buffer.size() - offset : 0;
    // Offsets must be multiples of the index size: 2 for Uint16, 4 otherwise. Offset 6 is fine for
    // the first and refused for the second.
    if (offset % isz) return e->fail("set_index_buffer: offset is not a multiple of the index size");
    if (offset > buffer.size() || size > buffer.size() - offset)
        return e->fail("set_index_buffer: range exceeds buffer " + quote(buffer.label()));
    if (!e->add_scope(buffer.get(), false)) return;
    // Format and size are kept beside the buffer because draw_indexed needs them to check its
    // range. Setting another index buffer replaces all three.
    e->ib = buffer.get();
    e->ib_format = format;
    e->ib_size = size;
    e->ref(buffer.impl_);
    e->list.use(buffer.get());
    e->list.cmds.push_back(
        Cmd{.op = Op::SetIndexBuffer, .a = uint32_t(format), .x = offset, .y = size, .p = buffer.get()});
}

void RenderPassEncoder::set_viewport(float x, float y, float w, float h, float min_depth, float max_depth) {
    RP("set_viewport");
    const RenderPassRecord& r = e->list.render_passes.back();
    // Written as a negated list of conditions so that a NaN in any value fails: each comparison
    // with NaN is false, which makes the whole test true. An empty viewport is allowed.
    if (!(w >= 0 && h >= 0 && x >= 0 && y >= 0 && x + w <= float(r.width) && y + h <= float(r.height) &&
          min_depth >= 0 && max_depth <= 1 && min_depth <= max_depth))
        return e->fail("set_viewport: the viewport leaves the attachments or has a bad depth range");
    Cmd c{.op = Op::SetViewport};
    float v[6] = {x, y, w, h, min_depth, max_depth};
    static_assert(sizeof(float) * 6 <= sizeof(uint32_t) * 5 + sizeof(uint64_t));
    // Packs six floats into a command without a float field: x, y, w, h and min_depth fill the
    // five 32-bit fields starting at a, and max_depth takes the first 4 bytes of the 64-bit field
    // x. Whatever reads the command must unpack it the same way, and those fields must stay
    // adjacent.
    std::memcpy(&c.a, v, sizeof(float) * 5);
    std::memcpy(&c.x, &v[5], sizeof(float));
    e->list.cmds.push_back(c);
}

void RenderPassEncoder::set_scissor_rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    RP("set_scissor_rect");
    const RenderPassRecord& r = e->list.render_passes.back();
    if (uint64_t(x) + w > r.width || uint64_t(y) + h > r.height)
        return e->fail("set_scissor_rect: the rectangle leaves the attachments");
    // The rectangle must also lie inside the render area. For an area from 10 with width 50, x 20
    // with width 40 ends at 60 and passes, while width 41 does not.
    if (x < r.area.x || y < r.area.y || uint64_t(x) + w > uint64_t(r.area.x) + r.area.width ||
        uint64_t(y) + h > uint64_t(r.area.y) + r.area.height)
        return e->fail("set_scissor_rect: the rectangle leaves the render area");
    e->list.cmds.push_back(Cmd{.op = Op::SetScissor, .a = x, .b = y, .c = w, .d = h});
}

void RenderPassEncoder::set_blend_constant(const Color& color) {
    RP("set_blend_constant");
    Cmd c{.op = Op::SetBlendConstant};
    float v[4] = {float(color.r), float(color.g), float(color.b), float(color.a)};
    // The four color values are narrowed to float and stored as raw bits in the fields a to d.
    std::memcpy(&c.a, v, sizeof(v));
    e->list.cmds.push_back(c);
}

void RenderPassEncoder::set_stencil_reference(uint32_t reference) {
    RP("set_stencil_reference");
    e->list.cmds.push_back(Cmd{.op = Op::SetStencilRef, .a = reference});
}

namespace {

// Checks that the state needed by a draw is complete: a pipeline, its bind groups, its vertex
// buffers and, for indexed draws, an index buffer. It has to run before vertex_ranges_ok, which
// uses the pipeline and the slots without testing them.
bool draw_ready(CommandEncoderObj* e, const char* what, bool indexed) {
    if (!e->render_pipeline) {
        e->fail(std::string(what) + ": no pipeline is set");
        return false;
    }
    const RenderPipelineObj& p = *e->render_pipeline;
    if (!groups_ok(e, *p.layout, p.min_sizes, what)) return false;
    for (size_t i = 0; i < p.vertex_slots.size(); ++i) {
        if (i >= e->vb_size.size() || e->vb_size[i] == 0) {
            e->fail(std::string(what) + ": vertex buffer slot " + std::to_string(i) + " is not set");
            return false;
        }
    }
    if (indexed) {
        if (!e->ib) {
            e->fail(std::string(what) + ": no index buffer is set");
            return false;
        }
        // The index format is compared only if the pipeline names one for strips. Other pipelines
        // accept either format.
        if (p.strip_index_format != IndexFormat::Undefined && p.strip_index_format != e->ib_format) {
            e->fail(std::string(what) + ": index format differs from the pipeline's strip_index_format");
            return false;
        }
    }
    return true;
}

// Each bound vertex buffer must hold every element the draw reads: per-vertex buffers its
// vertices (indexed draws pick those through the indices), per-instance buffers its instances.
bool vertex_ranges_ok(CommandEncoderObj* e, const char* what, bool indexed, uint32_t first_vertex,
                      uint32_t vertex_count, uint32_t first_instance, uint32_t instance_count) {
    const RenderPipelineObj& p = *e->render_pipeline;
    for (size_t i = 0; i < p.vertex_slots.size(); ++i) {
        const auto& s = p.vertex_slots[i];
        // In an indexed draw the indices pick the vertices, so only per-instance buffers can be
        // measured from the draw's arguments.
        if (indexed && !s.per_instance) continue;
        uint64_t first = s.per_instance ? first_instance : first_vertex;
        uint64_t count = s.per_instance ? instance_count : vertex_count;
        if (count == 0) continue;
        // The last element needs last_stride bytes instead of a whole stride. With stride 16 and
        // last_stride 12, vertices 0 to 2 need 2*16 + 12 = 44 bytes. The stored size is one too
        // high, hence the - 1, and draw_ready has excluded the 0 that would wrap here.
        if ((first + count - 1) * s.stride + s.last_stride > e->vb_size[i] - 1) {
            e->fail(std::string(what) + ": " + (s.per_instance ? "instances " : "vertices ") + std::to_string(first) +
                    "+" + std::to_string(count) + " run past vertex buffer slot " + std::to_string(i));
            return false;
        }
    }
    return true;
}

// Checks a buffer that the GPU reads arguments or a count from, and adds it to the scope as a
// read. A buffer bound as writable storage in the same scope therefore cannot supply the
// arguments.
bool indirect_ok(CommandEncoderObj* e, const Buffer& b, uint64_t offset, uint64_t bytes, const char* what) {
    if (!buffer_ok(e, b, BufferUsage::Indirect, what, "indirect")) return false;
    if (offset % 4) {
        e->fail(std::string(what) + ": indirect offset must be a multiple of 4");
        return false;
    }
    if (offset > b.size() || bytes > b.size() - offset) {
        e->fail(std::string(what) + ": indirect arguments run past buffer " + quote(b.label()));
        return false;
    }
    if (!e->add_scope(b.get(), false)) return false;
    e->ref(b.impl_);
    e->list.use(b.get());
    return true;
}

}  // namespace

void RenderPassEncoder::draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex,
                             uint32_t first_instance) {
    RP("draw");
    if (!draw_ready(e, "draw", false) ||
        !vertex_ranges_ok(e, "draw", false, first_vertex, vertex_count, first_instance, instance_count))
        return;
    e->list.cmds.push_back(
        Cmd{.op = Op::Draw, .a = vertex_count, .b = instance_count, .c = first_vertex, .d = first_instance});
}

void RenderPassEncoder::draw_indexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index,
                                     int32_t base_vertex, uint32_t first_instance) {
    RP("draw_indexed");
    // The vertex range is passed as 0, 0 because it is not known here; only the instance range is
    // checked.
    if (!draw_ready(e, "draw_indexed", true) ||
        !vertex_ranges_ok(e, "draw_indexed", true, 0, 0, first_instance, instance_count))
        return;
    uint32_t isz = e->ib_format == IndexFormat::Uint16 ? 2 : 4;
    // ib_size is the size of the bound range, not of the buffer. From first_index 6, 36 indices of
    // Uint16 need (6 + 36) * 2 = 84 bytes of it.
    if ((uint64_t(first_index) + index_count) * isz > e->ib_size)
        return e->fail("draw_indexed: indices " + std::to_string(first_index) + "+" + std::to_string(index_count) +
                       " run past the index buffer " + quote(e->ib->label));
    // base_vertex may be negative. It is stored by its bits in an unsigned field, so -1 becomes
    // 4294967295 and has to be turned back into a signed value when read.
    e->list.cmds.push_back(Cmd{.op = Op::DrawIndexed,
                               .a = index_count,
                               .b = instance_count,
                               .c = first_index,
                               .d = uint32_t(base_vertex),
                               .e = first_instance});
}

namespace {

// Every indirect draw: count 0 means a single draw; a count buffer means the counted forms.
void indirect_draw(CommandEncoderObj* e, const char* what, bool indexed, bool multi, const Buffer& indirect,
                   uint64_t offset, uint32_t count, const Buffer* count_buffer, uint64_t count_offset) {
    // The counted forms need their own feature and are not also tested for the plain multi-draw
    // one. Single indirect draws need neither.
    Features& f = e->dev->features;
    if (count_buffer && !f.contains(Feature::MultiDrawIndirectCount))
        return e->fail(std::string(what) + " requires the feature multi-draw-indirect-count");
    if (multi && !count_buffer && !f.contains(Feature::MultiDrawIndirect))
        return e->fail(std::string(what) + " requires the feature multi-draw-indirect");
    uint64_t stride = indexed ? 20 : 16;
    // One set of arguments is 16 bytes, or 20 when indexed, and they lie one after another. Ten
    // indexed draws thus need 200 bytes from the offset. In the counted forms count is the
    // maximum, so the buffer must have room for all of them.
    if (!draw_ready(e, what, indexed) || !indirect_ok(e, indirect, offset, uint64_t(count) * stride, what)) return;
    if (count_buffer && !indirect_ok(e, *count_buffer, count_offset, 4, what)) return;
    // Placed after the checks so that wrong arguments are reported even for zero draws. The
    // buffers have joined the scope by then.
    if (count == 0) return;
    Op op = count_buffer ? (indexed ? Op::DrawIndexedIndirectCount : Op::DrawIndirectCount)
                         : (indexed ? Op::DrawIndexedIndirect : Op::DrawIndirect);
    e->list.cmds.push_back(Cmd{.op = op,
                               .a = count,
                               .b = multi,
                               .x = offset,
                               .y = count_offset,
                               .p = indirect.get(),
                               .q = count_buffer ? count_buffer->get() : nullptr});
}

}  // namespace

// The six indirect methods differ only in the flags they pass on. This one and its indexed twin
// draw once, with a count of 1 and no count buffer.
void RenderPassEncoder::draw_indirect(const Buffer& indirect, uint64_t offset) {
    RP("draw_indirect");
    indirect_draw(e, "draw_indirect", false, false, indirect, offset, 1, nullptr, 0);
}

void RenderPassEncoder::draw_indexed_indirect(const Buffer& indirect, uint64_t offset) {
    RP("draw_indexed_indirect");
    indirect_draw(e, "draw_indexed_indirect", true, false, indirect, offset, 1, nullptr, 0);
}

void RenderPassEncoder::multi_draw_indirect(const Buffer& indirect, uint64_t offset, uint32_t count) {
    RP("multi_draw_indirect");
    indirect_draw(e, "multi_draw_indirect", false, true, indirect, offset, count, nullptr, 0);
}

void RenderPassEncoder::multi_draw_indexed_indirect(const Buffer& indirect, uint64_t offset, uint32_t count) {
    RP("multi_draw_indexed_indirect");
    indirect_draw(e, "multi_draw_indexed_indirect", true, true, indirect, offset, count, nullptr, 0);
}

void RenderPassEncoder::multi_draw_indirect_count(const Buffer& indirect, uint64_t offset, const Buffer& count_buffer,
                                                  uint64_t count_offset, uint32_t max_count) {
    RP("multi_draw_indirect_count");
    indirect_draw(e, "multi_draw_indirect_count", false, true, indirect, offset, max_count, &count_buffer,
                  count_offset);
}

void RenderPassEncoder::multi_draw_indexed_indirect_count(const Buffer& indirect, uint64_t offset,
                                                          const Buffer& count_buffer, uint64_t count_offset,
                                                          uint32_t max_count) {
    RP("multi_draw_indexed_indirect_count");
    indirect_draw(e, "multi_draw_indexed_indirect_count", true, true, indirect, offset, max_count, &count_buffer,
                  count_offset);
}

// Opens a query of the pass's occlusion set. Queries do not nest, and each index can be used once
// per pass.
void RenderPassEncoder::begin_occlusion_query(uint32_t index) {
    RP("begin_occlusion_query");
    const RenderPassRecord& r = e->list.render_passes.back();
    if (!r.occlusion) return e->fail("begin_occlusion_query: the pass has no occlusion query set");
    if (index >= r.occlusion->count)
        return e->fail("begin_occlusion_query: index exceeds query set " + quote(r.occlusion->label));
    if (e->occlusion_active) return e->fail("begin_occlusion_query: a query is already active");
    // Searches the recorded commands for the same index. Each of these commands carries its pass
    // number in b, so a query used in an earlier pass does not count as used here. The search
    // covers the whole list, so its cost grows with the commands recorded before.
    for (const Cmd& c : e->list.cmds)
        if (c.op == Op::BeginOcclusion && c.p == r.occlusion && c.a == index &&
            c.b == uint32_t(e->list.render_passes.size() - 1))
            return e->fail("begin_occlusion_query: query " + std::to_string(index) + " was already used in this pass");
    e->occlusion_active = true;
    e->list.cmds.push_back(
        Cmd{.op = Op::BeginOcclusion, .a = index, .b = uint32_t(e->list.render_passes.size() - 1), .p = r.occlusion});
}

void RenderPassEncoder::end_occlusion_query() {
    RP("end_occlusion_query");
    if (!e->occlusion_active) return e->fail("end_occlusion_query without an active query");
    e->occlusion_active = false;
    e->list.cmds.push_back(Cmd{.op = Op::EndOcclusion, .p = e->list.render_passes.back().occlusion});
}

// Counted apart from the encoder's own groups, starting at 0 in each pass. A pass can therefore
// neither close a group opened outside it nor leave its own open.
void RenderPassEncoder::push_debug_group(std::string_view label) {
    RP("push_debug_group");
    e->pass_debug_depth++;
    debug_cmd(e, Op::PushDebug, label);
}
void RenderPassEncoder::pop_debug_group() {
    RP("pop_debug_group");
    if (e->pass_debug_depth == 0) return e->fail("pop_debug_group without a matching push");
    e->pass_debug_depth--;
    debug_cmd(e, Op::PopDebug, {});
}
void RenderPassEncoder::insert_debug_marker(std::string_view label) {
    RP("insert_debug_marker");
    debug_cmd(e, Op::Marker, label);
}

void RenderPassEncoder::end() {
    RP("end");
    // The pass is closed before the last checks, so it counts as ended even when one of them
    // fails. The id is kept, and the changed kind is what stops further calls through this handle.
    e->pass = CommandEncoderObj::Pass::None;
    if (e->occlusion_active) return e->fail("render pass ended with an active occlusion query");
    if (e->pass_debug_depth) return e->fail("render pass ended with an open debug group");
    e->list.cmds.push_back(Cmd{.op = Op::EndRender});
}
#undef RP

// ---------------------------------------------------------------------------------------------
// Compute pass

namespace {
// Builds the usage scope of one dispatch from the groups the pipeline's layout uses. Clearing
// first lets one dispatch write a buffer that the next one reads. groups_ok must have passed
// before, since the group pointers are not tested here.
bool dispatch_scope(CommandEncoderObj* e) {
    e->clear_scope();
    for (size_t i = 0; i < e->compute_pipeline->layout->groups.size(); ++i)
        if (!detail::scope_group(e, e->groups[i])) return false;
    return true;
}
}  // namespace

#define CP(what)                       \
    CommandEncoderObj* e = enc_.get(); \
    if (!in_pass(e, pass_id_, CommandEncoderObj::Pass::Compute, what)) return;

void ComputePassEncoder::set_pipeline(const ComputePipeline& pipeline) {
    CP("set_pipeline");
    if (!pipeline || !pipeline.is_valid() || pipeline.impl_->dev != e->dev)
        return e->fail("set_pipeline: compute pipeline " + quote(pipeline.label()) + " is invalid");
    e->compute_pipeline = pipeline.get();
    e->ref(pipeline.impl_);
    e->list.cmds.push_back(Cmd{.op = Op::SetComputePipeline, .p = pipeline.get()});
}

void ComputePassEncoder::set_bind_group(uint32_t index, const BindGroup& group, std::span<const uint32_t> offsets) {
    CP("set_bind_group");
    // Unlike in a render pass, the group does not join a scope here. A group that is replaced
    // before the next dispatch is never checked for conflicts.
    gpu::set_bind_group(e, index, group, offsets);
}

void ComputePassEncoder::dispatch_workgroups(uint32_t x, uint32_t y, uint32_t z) {
    CP("dispatch_workgroups");
    if (!e->compute_pipeline) return e->fail("dispatch_workgroups: no pipeline is set");
    // The order is fixed: groups_ok proves that the groups are present, and only then can
    // dispatch_scope walk through them.
    if (!groups_ok(e, *e->compute_pipeline->layout, e->compute_pipeline->min_sizes, "dispatch_workgroups") ||
        !dispatch_scope(e))
        return;
    // The limit applies to each dimension by itself, not to the product. Zero passes and is
    // recorded like any other count.
    uint32_t m = e->dev->limits.max_compute_workgroups_per_dimension;
    if (x > m || y > m || z > m)
        return e->fail("dispatch_workgroups: count exceeds max_compute_workgroups_per_dimension");
    e->list.cmds.push_back(Cmd{.op = Op::Dispatch, .a = x, .b = y, .c = z});
}

void ComputePassEncoder::dispatch_workgroups_indirect(const Buffer& indirect, uint64_t offset) {
    CP("dispatch_workgroups_indirect");
    if (!e->compute_pipeline) return e->fail("dispatch_workgroups_indirect: no pipeline is set");
    if (!groups_ok(e, *e->compute_pipeline->layout, e->compute_pipeline->min_sizes, "dispatch_workgroups_indirect") ||
        !dispatch_scope(e))
        return;
    // The arguments are three 32-bit counts, 12 bytes. This must follow dispatch_scope, which
    // clears the scope: the buffer then joins the groups of this dispatch, and one that they write
    // is refused as the source of the arguments.
    if (!indirect_ok(e, indirect, offset, 12, "dispatch_workgroups_indirect")) return;
    e->list.cmds.push_back(Cmd{.op = Op::DispatchIndirect, .x = offset, .p = indirect.get()});
}

// Shares the pass_debug_depth counter with render passes. That works because only one pass can be
// open at a time and each one starts it at 0.
void ComputePassEncoder::push_debug_group(std::string_view label) {
    CP("push_debug_group");
    e->pass_debug_depth++;
    debug_cmd(e, Op::PushDebug, label);
}
void ComputePassEncoder::pop_debug_group() {
    CP("pop_debug_group");
    if (e->pass_debug_depth == 0) return e->fail("pop_debug_group without a matching push");
    e->pass_debug_depth--;
    debug_cmd(e, Op::PopDebug, {});
}
void ComputePassEncoder::insert_debug_marker(std::string_view label) {
    CP("insert_debug_marker");
    debug_cmd(e, Op::Marker, label);
}

void ComputePassEncoder::end() {
    CP("end");
    // Closed before the debug check, as in the render pass. The end command is recorded only for a
    // pass that ended properly.
    e->pass = CommandEncoderObj::Pass::None;
    if (e->pass_debug_depth) return e->fail("compute pass ended with an open debug group");
    e->list.cmds.push_back(Cmd{.op = Op::EndCompute});
}
#undef CP

}  // namespace gpu
