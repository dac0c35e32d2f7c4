// The recording back end: records what it is asked to create and to run.
#include "platform/gpu/recording.hpp"

#include <cstring>

#include "platform/gpu/internal.hpp"

namespace gpu {
using namespace detail;

namespace {

// Turns created objects, queue writes and submitted command lists into short text entries in a
// device's log, which callers can read back or clear. create_recording_device builds a device
// whose recording member is set, and that member is what the queue tests to choose this path.
// Small formatting helpers supply the wording, the record_created overloads cover creation, and
// ListRecorder walks the commands of a submission. The log is shared and guarded by its mutex:
// record locks it per entry, while record_submit holds it for a whole list, so the entries of one
// submission stay together.
template <typename Flags>
std::string flag_names(Flags set, std::initializer_list<const char*> names) {
    std::string s;
    // Names are matched to bits from the lowest up, so each list must follow the bit order of its
    // enum. A buffer usage of 9 has bits 1 and 8 set and reads map-read|copy-dst. Bits past the
    // end of the list are left out of the text.
    uint32_t bit = 1;
    for (const char* n : names) {
        if (uint32_t(set) & bit) s += (s.empty() ? "" : "|") + std::string(n);
        bit <<= 1;
    }
    return s.empty() ? "none" : s;
}

std::string buffer_usage_names(BufferUsage u) {
    return flag_names(u, {"map-read", "map-write", "copy-src", "copy-dst", "index", "vertex", "uniform", "storage",
                          "indirect", "query-resolve", "blas-input", "tlas-input"});
}
std::string texture_usage_names(TextureUsage u) {
    return flag_names(u, {"copy-src", "copy-dst", "texture-binding", "storage-binding", "render-attachment"});
}
std::string stage_names(ShaderStage s) { return flag_names(s, {"vertex", "fragment", "compute"}); }

// The enum value is used as the index, here and in the similar tables below, with no range check.
// A new or moved enumerator needs the same change in its table.
const char* view_dimension_name(TextureViewDimension d) {
    static const char* n[] = {"undefined", "1d", "2d", "2d-array", "cube", "cube-array", "3d"};
    return n[size_t(d)];
}
const char* dimension_name(TextureDimension d) {
    static const char* n[] = {"1d", "2d", "3d"};
    return n[size_t(d)];
}
const char* aspect_name(TextureAspect a) {
    static const char* n[] = {"all", "stencil-only", "depth-only"};
    return n[size_t(a)];
}
// Entry 0 is the case where no comparison is set, so the real functions start at index 1.
const char* compare_name(CompareFunction c) {
    static const char* n[] = {"none",    "never",     "less",          "equal", "less-equal",
                              "greater", "not-equal", "greater-equal", "always"};
    return n[size_t(c)];
}
const char* address_name(AddressMode m) {
    static const char* n[] = {"clamp-to-edge", "repeat", "mirror-repeat"};
    return n[size_t(m)];
}
// Takes a bool because the magnification and minification filters and the mipmap filter have
// different enum types; the caller compares each with its own Linear value.
const char* filter_name(bool linear) { return linear ? "linear" : "nearest"; }
// Any value other than Clear reads as load; store_name likewise reads anything other than Store as
// discard.
const char* load_name(LoadOp o) { return o == LoadOp::Clear ? "clear" : "load"; }
const char* store_name(StoreOp o) { return o == StoreOp::Store ? "store" : "discard"; }
const char* topology_name(PrimitiveTopology t) {
    static const char* n[] = {"point-list", "line-list", "line-strip", "triangle-list", "triangle-strip"};
    return n[size_t(t)];
}

std::string extent_text(const Extent3d& e) {
    return std::to_string(e.width) + "x" + std::to_string(e.height) + "x" + std::to_string(e.depth_or_array_layers);
}
std::string origin_text(const Origin3d& o) {
    return std::to_string(o.x) + "," + std::to_string(o.y) + "," + std::to_string(o.z);
}
// A dash keeps an undefined stride apart from every number a caller could have passed.
std::string stride_text(uint32_t v) { return v == kCopyStrideUndefined ? "-" : std::to_string(v); }
std::string float_text(float f) {
    char buf[32];
    // %g gives at most six significant digits and drops trailing zeros, so 1.0f is logged as 1 and
    // 0.5f as 0.5. The longest such text fits easily in 32 bytes.
    std::snprintf(buf, sizeof buf, "%g", double(f));
    return buf;
}
template <typename Handle>
std::string label_list(const std::vector<Handle>& hs) {
    std::string s;
    for (const Handle& h : hs) s += (s.empty() ? "" : ",") + quote(h.label());
    return s;
}

// The first binding kind that is set decides the text, tested in the order buffer, sampler,
// texture, storage texture, acceleration structure. A uniform buffer at binding 0 with a dynamic
// offset and a 64-byte minimum reads "0 vertex|fragment uniform dynamic min=64" when both of those
// stages see it.
std::string layout_entry_text(const BindGroupLayoutEntry& e) {
    std::string s = std::to_string(e.binding) + " " + stage_names(e.visibility) + " ";
    if (e.buffer.type != BufferBindingType::Undefined) {
        // Index 0 is a filler in this and the sibling tables, because the branch has already ruled
        // out Undefined.
        static const char* n[] = {"", "uniform", "storage", "read-only-storage"};
        s += n[size_t(e.buffer.type)];
        if (e.buffer.has_dynamic_offset) s += " dynamic";
        if (e.buffer.min_binding_size) s += " min=" + std::to_string(e.buffer.min_binding_size);
    } else if (e.sampler.type != SamplerBindingType::Undefined) {
        static const char* n[] = {"", "filtering", "non-filtering", "comparison"};
        s += std::string("sampler ") + n[size_t(e.sampler.type)];
    } else if (e.texture.sample_type != TextureSampleType::Undefined) {
        static const char* n[] = {"", "float", "unfilterable-float", "depth", "sint", "uint"};
        s += std::string("texture ") + n[size_t(e.texture.sample_type)] + " " +
             view_dimension_name(e.texture.view_dimension);
        if (e.texture.multisampled) s += " multisampled";
    } else if (e.storage_texture.access != StorageTextureAccess::Undefined) {
        static const char* n[] = {"", "write-only", "read-only", "read-write"};
        s += std::string("storage-texture ") + n[size_t(e.storage_texture.access)] + " " +
             std::string(format_name(e.storage_texture.format)) + " " +
             view_dimension_name(e.storage_texture.view_dimension);
    } else if (e.acceleration_structure) {
        s += "acceleration-structure";
    }
    // A count of 0 means a plain binding; a count of 1 is still logged as an array.
    if (e.count > 0) s += " array=" + std::to_string(e.count);
    return s;
}

// The first resource found wins, with single handles tested before the array forms. A buffer range
// is written as offset+size, so offset 256 with kWholeSize gives 256+whole. Entries of the array
// forms show labels only.
std::string group_entry_text(const BindGroupEntry& e) {
    std::string s = std::to_string(e.binding) + " ";
    if (e.buffer)
        return s + "buffer " + quote(e.buffer.label()) + " " + std::to_string(e.offset) + "+" +
               (e.size == kWholeSize ? std::string("whole") : std::to_string(e.size));
    if (e.sampler) return s + "sampler " + quote(e.sampler.label());
    if (e.texture_view) return s + "view " + quote(e.texture_view.label());
    if (e.acceleration_structure) return s + "tlas " + quote(e.acceleration_structure.label());
    if (!e.texture_views.empty()) return s + "views " + label_list(e.texture_views);
    if (!e.samplers.empty()) return s + "samplers " + label_list(e.samplers);
    if (!e.buffers.empty()) return s + "buffers " + label_list(e.buffers);
    return s + "empty";
}

// An empty entry name is logged as (only), which keeps it apart from a named entry point.
std::string stage_text(const ShaderModule& m, const std::string& entry) {
    return quote(m.label()) + "." + (entry.empty() ? std::string("(only)") : entry);
}

// Returns an empty string without a query set, so callers can append the result unconditionally.
// Otherwise the text starts with a space, and a negative index, meaning no write at that end,
// becomes a dash: begin 0 and end -1 give 0,- after the label.
std::string timestamps_text(const QuerySetObj* q, int64_t b, int64_t e) {
    if (!q) return {};
    auto idx = [](int64_t i) { return i < 0 ? std::string("-") : std::to_string(i); };
    return " timestamps=" + quote(q->label) + ":" + idx(b) + "," + idx(e);
}

// Walks one submitted command list.
class ListRecorder {
public:
    // Keeps references only, so the device and the list must outlive the recorder. record_submit
    // meets this by running a temporary on the spot.
    ListRecorder(DeviceObj& d, const CommandList& l) : d_(d), l_(l) {}

    void run() {
        for (const Cmd& c : l_.cmds) one(c);
    }

private:
    // Appends without locking, because record_submit already holds the mutex for the whole walk.
    // Calling record from here would lock the same std::mutex twice on one thread.
    void add(const char* op, const std::string& label, std::string detail, bool named = true) {
        d_.recording->calls.push_back(RecordedCall{op, label, std::move(detail), named});
    }
    const std::string& text(uint32_t i) const { return l_.strings[i]; }
    // The pointer arrives untyped from a command, so it must come from an op that stores a
    // BufferObj in that field.
    static std::string buf(const void* p) { return quote(static_cast<const BufferObj*>(p)->label); }

    // The meaning of a to e, x to z, p and q depends on the op, so each case must read the fields
    // just as the encoder filled them. Where a command needs more than those fields hold, one of
    // them is an index into a side table of the list.
    void one(const Cmd& c) {
        switch (c.op) {
            case Op::BeginRender: return begin_render(l_.render_passes[c.a]);
            case Op::EndRender: return add("end_render_pass", pass_, {});
            case Op::BeginCompute: {
                const ComputePassRecord& r = l_.compute_passes[c.a];
                // Remembered because the matching end command is logged under this label.
                pass_ = r.label;
                // The timestamp text starts with a space meant for joining, which is cut off here
                // as nothing precedes it. Without a query set the text is empty and the cut must
                // be 0, since substr(1) on an empty string throws.
                return add("begin_compute_pass", r.label,
                           timestamps_text(r.ts, r.ts_begin, r.ts_end).substr(r.ts ? 1 : 0));
            }
            case Op::EndCompute: return add("end_compute_pass", pass_, {});
            case Op::SetRenderPipeline:
                // Kept so that later draws can be logged under the pipeline they run with.
                pipeline_ = static_cast<const RenderPipelineObj*>(c.p)->label;
                return add("set_pipeline", pipeline_, {});
            case Op::SetComputePipeline:
                pipeline_ = static_cast<const ComputePipelineObj*>(c.p)->label;
                return add("set_pipeline", pipeline_, {});
            case Op::SetBindGroup: {
                // b is the first slot in the list's shared offset table and c the number of
                // offsets. With b=4 and c=2, slots 4 and 5 are read, giving for example "index=1
                // offsets=256,512".
                std::string s = "index=" + std::to_string(c.a);
                for (uint32_t i = 0; i < c.c; ++i)
                    s += (i ? "," : " offsets=") + std::to_string(l_.dynamic_offsets[c.b + i]);
                return add("set_bind_group", static_cast<const BindGroupObj*>(c.p)->label, s);
            }
            case Op::SetVertexBuffer:
                return add(
                    "set_vertex_buffer", static_cast<const BufferObj*>(c.p)->label,
                    "slot=" + std::to_string(c.a) + " offset=" + std::to_string(c.x) + " size=" + std::to_string(c.y));
            case Op::SetIndexBuffer:
                return add("set_index_buffer", static_cast<const BufferObj*>(c.p)->label,
                           std::string("format=") + (IndexFormat(c.a) == IndexFormat::Uint16 ? "uint16" : "uint32") +
                               " offset=" + std::to_string(c.x) + " size=" + std::to_string(c.y));
            case Op::SetViewport: {
                // The viewport's six floats are packed as raw bits: five in a to e and the last in
                // the first four bytes of x. memcpy gets the bits back where a cast would convert
                // the integer's value. It depends on a to e staying adjacent 32-bit fields in this
                // order.
                float v[6];
                std::memcpy(v, &c.a, sizeof(float) * 5);
                std::memcpy(&v[5], &c.x, sizeof(float));
                return add("set_viewport", {},
                           "x=" + float_text(v[0]) + " y=" + float_text(v[1]) + " width=" + float_text(v[2]) +
                               " height=" + float_text(v[3]) + " depth=" + float_text(v[4]) + ".." + float_text(v[5]),
                           false);
            }
            case Op::SetScissor:
                // State that belongs to no labelled object is logged with named false, which
                // leaves the label out of the line.
                return add("set_scissor_rect", {},
                           "x=" + std::to_string(c.a) + " y=" + std::to_string(c.b) + " width=" + std::to_string(c.c) +
                               " height=" + std::to_string(c.d),
                           false);
            case Op::SetBlendConstant: {
                float v[4];
                // Raw float bits again, here in a to d.
                std::memcpy(v, &c.a, sizeof v);
                return add("set_blend_constant", {},
                           "r=" + float_text(v[0]) + " g=" + float_text(v[1]) + " b=" + float_text(v[2]) +
                               " a=" + float_text(v[3]),
                           false);
            }
            case Op::SetStencilRef: return add("set_stencil_reference", {}, "reference=" + std::to_string(c.a), false);
            case Op::Draw:
                return add("draw", pipeline_,
                           "vertices=" + std::to_string(c.a) + " instances=" + std::to_string(c.b) +
                               " first_vertex=" + std::to_string(c.c) + " first_instance=" + std::to_string(c.d));
            case Op::DrawIndexed:
                // base_vertex is signed but is held in an unsigned field; the cast restores it, so
                // a stored 4294967292 is logged as -4.
                return add("draw_indexed", pipeline_,
                           "indices=" + std::to_string(c.a) + " instances=" + std::to_string(c.b) +
                               " first_index=" + std::to_string(c.c) + " base_vertex=" + std::to_string(int32_t(c.d)) +
                               " first_instance=" + std::to_string(c.e));
            case Op::DrawIndirect:
            case Op::DrawIndexedIndirect: {
                const bool indexed = c.op == Op::DrawIndexedIndirect;
                std::string s = "buffer=" + buf(c.p) + " offset=" + std::to_string(c.x);
                // A nonzero b marks the multi-draw form, whose draw count is in a. The single form
                // logs no count.
                if (c.b)
                    return add(indexed ? "multi_draw_indexed_indirect" : "multi_draw_indirect", pipeline_,
                               s + " count=" + std::to_string(c.a));
                return add(indexed ? "draw_indexed_indirect" : "draw_indirect", pipeline_, s);
            }
            case Op::DrawIndirectCount:
            case Op::DrawIndexedIndirectCount:
                // p and x locate the draw arguments, q and y locate the count, and a is the upper
                // bound on the number of draws.
                return add(
                    c.op == Op::DrawIndirectCount ? "multi_draw_indirect_count" : "multi_draw_indexed_indirect_count",
                    pipeline_,
                    "buffer=" + buf(c.p) + " offset=" + std::to_string(c.x) + " count_buffer=" + buf(c.q) +
                        " count_offset=" + std::to_string(c.y) + " max_count=" + std::to_string(c.a));
            case Op::Dispatch:
                return add("dispatch_workgroups", pipeline_,
                           "x=" + std::to_string(c.a) + " y=" + std::to_string(c.b) + " z=" + std::to_string(c.c));
            case Op::DispatchIndirect:
                return add("dispatch_workgroups_indirect", pipeline_,
                           "buffer=" + buf(c.p) + " offset=" + std::to_string(c.x));
            case Op::BeginOcclusion:
                return add("begin_occlusion_query", static_cast<const QuerySetObj*>(c.p)->label,
                           "index=" + std::to_string(c.a));
            // The query set comes from the command itself, so nothing has to be remembered from
            // the begin command.
            case Op::EndOcclusion: return add("end_occlusion_query", static_cast<const QuerySetObj*>(c.p)->label, {});
            case Op::PushDebug: return add("push_debug_group", text(c.a), {});
            case Op::PopDebug: return add("pop_debug_group", {}, {}, false);
            case Op::Marker: return add("insert_debug_marker", text(c.a), {});
            case Op::CopyBB:
                // The entry is labelled with the source buffer, and the destination goes into the
                // detail. The other copy commands follow the same rule.
                return add("copy_buffer_to_buffer", static_cast<const BufferObj*>(c.p)->label,
                           "src_offset=" + std::to_string(c.x) + " dst=" + buf(c.q) +
                               " dst_offset=" + std::to_string(c.y) + " size=" + std::to_string(c.z));
            case Op::CopyBT: {
                // Only buffer, layout, dst and extent matter for this direction; the opposite copy
                // reads src in place of dst.
                const CopyRecord& r = l_.copies[c.a];
                return add("copy_buffer_to_texture", r.buffer->label,
                           layout_text(r.layout) + " dst=" + quote(r.dst.tex->label) + " " + place_text(r.dst) +
                               " size=" + extent_text(r.extent));
            }
            case Op::CopyTB: {
                const CopyRecord& r = l_.copies[c.a];
                return add("copy_texture_to_buffer", r.src.tex->label,
                           place_text(r.src) + " dst=" + quote(r.buffer->label) + " " + layout_text(r.layout) +
                               " size=" + extent_text(r.extent));
            }
            case Op::CopyTT: {
                const CopyRecord& r = l_.copies[c.a];
                return add("copy_texture_to_texture", r.src.tex->label,
                           place_text(r.src) + " dst=" + quote(r.dst.tex->label) + " " + place_text(r.dst) +
                               " size=" + extent_text(r.extent));
            }
            case Op::ClearBuffer:
                return add("clear_buffer", static_cast<const BufferObj*>(c.p)->label,
                           "offset=" + std::to_string(c.x) + " size=" + std::to_string(c.y));
            case Op::ResolveQuery:
                return add("resolve_query_set", static_cast<const QuerySetObj*>(c.p)->label,
                           "first=" + std::to_string(c.a) + " count=" + std::to_string(c.b) + " dst=" + buf(c.q) +
                               " offset=" + std::to_string(c.x));
            case Op::BuildAccelerationStructures: return build(l_.as_builds[c.a]);
            default: return;  // the back end's own work (staging, resets) is not the caller's
        }
    }

    // Packs a whole build into one entry. A BLAS with an indexed geometry of 24 vertices and 36
    // indices and a plain one of 3 vertices ends in v24/i36+v3. Commas separate structures and
    // plus signs separate geometries.
    void build(const AsBuildRecord& r) {
        std::string s;
        for (const BlasBuildRecord& b : r.blas) {
            s += (s.empty() ? "blas=" : ",") + quote(b.blas->label) + ":";
            for (size_t i = 0; i < b.geometries.size(); ++i) {
                const GeometryRecord& g = b.geometries[i];
                s += (i ? "+" : "") + std::string("v") + std::to_string(g.size.vertex_count) +
                     (g.indices ? "/i" + std::to_string(g.size.index_count) : std::string());
            }
        }
        for (size_t k = 0; k < r.tlas.size(); ++k) {
            // Instance slots may lack a BLAS, so both numbers are logged: 8 slots of which 3 have
            // one give 3/8.
            size_t active = 0;
            for (const InstanceRecord& in : r.tlas[k].instances) active += in.blas != nullptr;
            // The prefix appears once, before the first TLAS, with a space in front only if BLAS
            // text comes before it.
            s += (k           ? ","
                  : s.empty() ? "tlas="
                              : " tlas=") +
                 quote(r.tlas[k].tlas->label) + ":" + std::to_string(active) + "/" +
                 std::to_string(r.tlas[k].instances.size());
        }
        add("build_acceleration_structures", {}, s, false);
    }

    // Writes the attachments in slot order as label:load:store, with a resolve target added where
    // one is set. A cleared and stored color followed by an empty slot reads as the label, then
    // ":clear:store,none".
    void begin_render(const RenderPassRecord& r) {
        pass_ = r.label;
        std::string s = "colors=";
        for (size_t i = 0; i < r.colors.size(); ++i) {
            const ColorAttach& a = r.colors[i];
            if (i) s += ",";
            // Empty slots are written out so that later attachments keep their position in the
            // text.
            if (!a.view) {
                s += "none";
                continue;
            }
            s += quote(a.view->label) + ":" + load_name(a.load) + ":" + store_name(a.store);
            if (a.resolve) s += ":resolve=" + quote(a.resolve->label);
        }
        // A pass with no color slots therefore reads the same as one with a single empty slot.
        if (r.colors.empty()) s += "none";
        // A read-only depth attachment shows read-only in place of its load op, while the store op
        // is still written. Stencil settings are not part of the text.
        if (r.depth)
            s += " depth=" + quote(r.depth->label) + ":" +
                 (r.ds.depth_read_only ? "read-only" : load_name(r.ds.depth_load_op)) + ":" +
                 store_name(r.ds.depth_store_op);
        if (r.occlusion) s += " occlusion=" + quote(r.occlusion->label);
        // Logged only when an area was set, as x,y+widthxheight, for example 0,0+640x480.
        if (r.area_set)
            s += " area=" + std::to_string(r.area.x) + "," + std::to_string(r.area.y) + "+" +
                 std::to_string(r.area.width) + "x" + std::to_string(r.area.height);
        s += timestamps_text(r.ts, r.ts_begin, r.ts_end);
        add("begin_render_pass", r.label, s);
    }

    static std::string layout_text(const TexelCopyBufferLayout& l) {
        return "offset=" + std::to_string(l.offset) + " bytes_per_row=" + stride_text(l.bytes_per_row) +
               " rows_per_image=" + stride_text(l.rows_per_image);
    }
    static std::string place_text(const CopyTexInfo& t) {
        return "mip=" + std::to_string(t.mip) + " origin=" + origin_text(t.origin) + " aspect=" + aspect_name(t.aspect);
    }

    DeviceObj& d_;
    const CommandList& l_;
    // Label of the pass begun last, needed by the end commands.
    std::string pass_;
    // Label of the pipeline set last. Render and compute share it, and it stays until the next
    // set_pipeline in the list.
    std::string pipeline_;
};

}  // namespace

// The label depends on named and not on whether it is empty, so an object created without a label
// still shows an empty quoted one, while calls that have no object show nothing.
std::string RecordedCall::text() const {
    std::string s = op;
    if (named) s += " " + quote(label);
    if (!detail.empty()) s += " " + detail;
    return s;
}

Features RecordingDeviceDescriptor::all_features() {
    Features f;
    // Relies on the enumerators running from 0 without gaps and on Count_ staying last.
    for (size_t i = 0; i < size_t(Feature::Count_); ++i) f.insert(Feature(i));
    return f;
}

// Limits not assigned here keep the defaults that Limits gives them.
Limits RecordingDeviceDescriptor::recording_limits() {
    Limits l;
    l.max_texture_dimension_1d = l.max_texture_dimension_2d = 16384;
    l.max_texture_array_layers = 2048;
    l.max_bind_groups = 8;
    l.max_bindings_per_bind_group = 4096;
    l.max_dynamic_uniform_buffers_per_pipeline_layout = 16;
    l.max_dynamic_storage_buffers_per_pipeline_layout = 8;
    l.max_sampled_textures_per_shader_stage = 64;
    l.max_samplers_per_shader_stage = 32;
    l.max_storage_buffers_per_shader_stage = 32;
    l.max_storage_textures_per_shader_stage = 16;
    l.max_uniform_buffers_per_shader_stage = 24;
    l.max_binding_array_elements_per_shader_stage = 500000;
    l.max_binding_array_acceleration_structure_elements_per_shader_stage = 16;
    l.max_binding_array_sampler_elements_per_shader_stage = 4096;
    l.max_storage_buffer_binding_size = uint64_t(1) << 30;
    l.max_vertex_buffers = 16;
    // The operand is widened before the shift because 1 << 32 doesn't fit a 32-bit int. The result
    // is 4294967296 bytes, or 4 GiB.
    l.max_buffer_size = uint64_t(1) << 32;
    l.max_vertex_attributes = 32;
    l.max_inter_stage_shader_variables = 28;
    l.max_color_attachment_bytes_per_sample = 64;
    l.max_compute_workgroup_storage_size = 32768;
    l.max_compute_invocations_per_workgroup = 1024;
    l.max_compute_workgroup_size_x = l.max_compute_workgroup_size_y = 1024;
    l.max_blas_primitive_count = 268435456;
    l.max_blas_geometry_count = 16777215;
    l.max_tlas_instance_count = 16777215;
    l.max_acceleration_structures_per_shader_stage = 16;
    return l;
}

// Features and limits are taken from the descriptor unchanged and given to both adapter and
// device, so the two agree. No graphics driver is called in this function.
Device create_recording_device(const RecordingDeviceDescriptor& desc) {
    auto a = std::make_shared<AdapterObj>();
    a->info.name = "recording";
    a->info.driver = "recording";
    a->features = desc.features;
    a->limits = desc.limits;
    auto d = std::make_shared<DeviceObj>();
    // This member sends the queue's writes to the log and makes is_recording_device return true.
    // The functions that write to the log dereference it without a test, so they need a device
    // made here.
    d->recording = std::make_shared<Recording>();
    d->adapter = a;
    d->label = desc.label;
    d->features = desc.features;
    d->limits = desc.limits;
    d->max_anisotropy = 16.0f;
    // The back end's own per-stage and per-layout totals: nothing beyond the WebGPU limits.
    const uint32_t big = 1u << 30;
    VkPhysicalDeviceLimits& v = d->vk_limits;
    v.maxPerStageResources = v.maxDescriptorSetUniformBuffers = v.maxDescriptorSetStorageBuffers = big;
    v.maxDescriptorSetSampledImages = v.maxDescriptorSetSamplers = v.maxDescriptorSetStorageImages = big;
    // Sets the device's initial handler for uncaptured errors.
    d->uncaptured = print_uncaptured_error;
    return Device(d);
}

bool is_recording_device(const Device& device) { return device.impl_ && device.impl_->recording; }

// Returns a copy made under the lock, so the result stays valid while other threads record or
// clear. A device of another kind, or an empty handle, gives an empty list.
std::vector<RecordedCall> recorded_calls(const Device& device) {
    if (!is_recording_device(device)) return {};
    Recording& r = *device.impl_->recording;
    std::lock_guard<std::mutex> lock(r.mu);
    return r.calls;
}

std::vector<std::string> recorded_lines(const Device& device) {
    std::vector<std::string> out;
    // The text is built from the copy, after the lock has been released.
    for (const RecordedCall& c : recorded_calls(device)) out.push_back(c.text());
    return out;
}

// Empties the log only; the device and its objects stay as they are, so a caller can drop setup
// entries before the part it wants to look at.
void clear_recording(const Device& device) {
    if (!is_recording_device(device)) return;
    Recording& r = *device.impl_->recording;
    std::lock_guard<std::mutex> lock(r.mu);
    r.calls.clear();
}

namespace detail {

// Takes the log's mutex itself, so it must not be called by code that already holds it, such as
// ListRecorder.
void record(DeviceObj& d, const char* op, const std::string& label, std::string detail, bool named) {
    std::lock_guard<std::mutex> lock(d.recording->mu);
    d.recording->calls.push_back(RecordedCall{op, label, std::move(detail), named});
}

void record_created(DeviceObj& d, const BufferDescriptor& desc) {
    record(d, "create_buffer", desc.label,
           "size=" + std::to_string(desc.size) + " usage=" + buffer_usage_names(desc.usage) +
               (desc.mapped_at_creation ? " mapped_at_creation" : ""));
}

void record_created(DeviceObj& d, const TextureDescriptor& desc) {
    std::string s = "size=" + extent_text(desc.size) + " format=" + std::string(format_name(desc.format)) +
                    " usage=" + texture_usage_names(desc.usage) + " mips=" + std::to_string(desc.mip_level_count) +
                    " samples=" + std::to_string(desc.sample_count) + " dimension=" + dimension_name(desc.dimension);
    // The key is written with the first format, so a texture without extra view formats has no
    // such part.
    for (size_t i = 0; i < desc.view_formats.size(); ++i)
        s += (i ? "," : " view_formats=") + std::string(format_name(desc.view_formats[i]));
    record(d, "create_texture", desc.label, s);
}

// Takes the finished view and not its descriptor, so the numbers are those stored on the object.
// Ranges read as first+count: mips=2+3 covers levels 2, 3 and 4.
void record_created(DeviceObj& d, const TextureViewObj& v) {
    record(d, "create_texture_view", v.label,
           "texture=" + quote(v.tex->label) + " format=" + std::string(format_name(v.format)) +
               " dimension=" + view_dimension_name(v.dimension) + " mips=" + std::to_string(v.base_mip) + "+" +
               std::to_string(v.mip_count) + " layers=" + std::to_string(v.base_layer) + "+" +
               std::to_string(v.layer_count) + " aspect=" + aspect_name(v.aspect));
}

void record_created(DeviceObj& d, const SamplerDescriptor& desc) {
    // Address modes are in u, v, w order, and filters are in magnification, minification, mipmap
    // order.
    record(d, "create_sampler", desc.label,
           std::string("address=") + address_name(desc.address_mode_u) + "," + address_name(desc.address_mode_v) + "," +
               address_name(desc.address_mode_w) + " filter=" + filter_name(desc.mag_filter == FilterMode::Linear) +
               "," + filter_name(desc.min_filter == FilterMode::Linear) + "," +
               filter_name(desc.mipmap_filter == MipmapFilterMode::Linear) + " lod=" + float_text(desc.lod_min_clamp) +
               ".." + float_text(desc.lod_max_clamp) + " compare=" + compare_name(desc.compare) +
               " anisotropy=" + std::to_string(desc.max_anisotropy));
}

void record_created(DeviceObj& d, const QuerySetDescriptor& desc) {
    record(d, "create_query_set", desc.label,
           std::string("type=") + (desc.type == QueryType::Timestamp ? "timestamp" : "occlusion") +
               " count=" + std::to_string(desc.count));
}

void record_created(DeviceObj& d, const BindGroupLayoutObj& l) {
    std::string s = "entries=";
    // Entries are split by a semicolon because the text of one entry contains spaces itself.
    for (size_t i = 0; i < l.entries.size(); ++i) s += (i ? "; " : "") + layout_entry_text(l.entries[i]);
    if (l.entries.empty()) s += "none";
    record(d, "create_bind_group_layout", l.label, s);
}

void record_created(DeviceObj& d, const BindGroupDescriptor& desc) {
    std::string s = "layout=" + quote(desc.layout.label()) + " entries=";
    // Uses the same separator as the layout, but a group entry can hold commas too, from its label
    // lists.
    for (size_t i = 0; i < desc.entries.size(); ++i) s += (i ? "; " : "") + group_entry_text(desc.entries[i]);
    if (desc.entries.empty()) s += "none";
    record(d, "create_bind_group", desc.label, s);
}

void record_created(DeviceObj& d, const PipelineLayoutObj& p) {
    std::string s = "groups=";
    for (size_t i = 0; i < p.groups.size(); ++i) s += (i ? "," : "") + quote(p.groups[i]->label);
    if (p.groups.empty()) s += "none";
    record(d, "create_pipeline_layout", p.label, s);
}

void record_created(DeviceObj& d, const ShaderModuleDescriptor& desc) {
    // The first source that isn't empty is logged, as a byte count and not as text. SPIR-V is
    // counted in four-byte words, so 300 words become 1200 bytes.
    std::string s = !desc.code.empty()   ? "wgsl=" + std::to_string(desc.code.size())
                    : !desc.glsl.empty() ? "glsl=" + std::to_string(desc.glsl.size())
                                         : "spirv=" + std::to_string(desc.spirv.size() * 4);
    record(d, "create_shader_module", desc.label, s + " bytes");
}

// The layout is a separate argument, so the logged label is that of the object passed in and not
// one looked up in the descriptor.
void record_created(DeviceObj& d, const RenderPipelineDescriptor& desc, const PipelineLayoutObj& layout) {
    std::string s =
        "layout=" + quote(layout.label) + " vertex=" + stage_text(desc.vertex.module, desc.vertex.entry_point);
    if (desc.fragment) {
        s += " fragment=" + stage_text(desc.fragment->module, desc.fragment->entry_point) + " targets=";
        // Targets keep their slot order, and +blend marks those that have a blend state.
        for (size_t i = 0; i < desc.fragment->targets.size(); ++i)
            s += (i ? "," : "") + std::string(format_name(desc.fragment->targets[i].format)) +
                 (desc.fragment->targets[i].blend ? "+blend" : "");
        if (desc.fragment->targets.empty()) s += "none";
    }
    // Depth is written as the format, then +write if depth writes are on, then the comparison
    // after a colon.
    if (desc.depth_stencil)
        s += " depth=" + std::string(format_name(desc.depth_stencil->format)) +
             (desc.depth_stencil->depth_write_enabled ? "+write" : "") + ":" +
             compare_name(desc.depth_stencil->depth_compare);
    s += std::string(" topology=") + topology_name(desc.primitive.topology);
    // Left out for single-sampled pipelines, so a line without samples means a count of 1 or less.
    if (desc.multisample.count > 1) s += " samples=" + std::to_string(desc.multisample.count);
    record(d, "create_render_pipeline", desc.label, s);
}

void record_created(DeviceObj& d, const ComputePipelineDescriptor& desc, const PipelineLayoutObj& layout) {
    record(d, "create_compute_pipeline", desc.label,
           "layout=" + quote(layout.label) + " compute=" + stage_text(desc.module, desc.entry_point));
}

// Vertex and index counts come from the descriptor, one group per geometry, while the triangle
// total is read from the built object. Geometry without an index format shows vertices only.
void record_created(DeviceObj& d, const BlasDescriptor& desc, const BlasObj& blas) {
    std::string s;
    for (size_t i = 0; i < desc.geometries.size(); ++i) {
        const auto& g = desc.geometries[i];
        s += (i ? "; " : "geometries=") + std::string("vertices=") + std::to_string(g.vertex_count);
        if (g.index_format != IndexFormat::Undefined)
            s += std::string(" indices=") + std::to_string(g.index_count) +
                 (g.index_format == IndexFormat::Uint16 ? ":uint16" : ":uint32");
    }
    record(d, "create_blas", desc.label, s + " triangles=" + std::to_string(blas.primitives));
}

void record_created(DeviceObj& d, const TlasDescriptor& desc) {
    record(d, "create_tlas", desc.label, "max_instances=" + std::to_string(desc.max_instances));
}

// Where the buffer has a shadow copy, the bytes are stored there; the log gets only offset and
// size. The memcpy does no bounds check of its own and relies on write_buffer having checked the
// range against the buffer's size.
void record_write_buffer(DeviceObj& d, BufferObj& b, uint64_t offset, const void* data, size_t size) {
    if (!b.shadow.empty()) std::memcpy(b.shadow.data() + offset, data, size);
    record(d, "write_buffer", b.label, "offset=" + std::to_string(offset) + " size=" + std::to_string(size));
}

// The data pointer isn't passed in, so the texel contents are not kept. bytes is the size of the
// caller's memory, padding included, and can be larger than the texels need.
void record_write_texture(DeviceObj& d, const TexelCopyTextureInfo& dst, size_t size, const Extent3d& extent) {
    record(d, "write_texture", dst.texture.label(),
           "mip=" + std::to_string(dst.mip_level) + " origin=" + origin_text(dst.origin) + " aspect=" +
               aspect_name(dst.aspect) + " size=" + extent_text(extent) + " bytes=" + std::to_string(size));
}

// The submit entry goes in first and the list's commands follow it. Holding the mutex throughout
// keeps entries from other threads out of the middle. Queue::submit calls this before it empties
// the list, which is still read here.
void record_submit(DeviceObj& d, const std::string& label, const CommandList& list) {
    std::lock_guard<std::mutex> lock(d.recording->mu);
    d.recording->calls.push_back(RecordedCall{"submit", label, {}, true});
    ListRecorder(d, list).run();
}

}  // namespace detail

}  // namespace gpu
