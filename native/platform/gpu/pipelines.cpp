// Bind group layouts, bind groups, pipeline layouts, shader modules and pipelines: their checks.
// The Vulkan objects behind them are made in vk_pipelines.cpp.
#include "platform/gpu/internal.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

namespace gpu {
using namespace detail;

namespace detail {
// A linear search that returns a pointer into entries, or null. create_bind_group turns that
// pointer into an index, so the entries must not move while it is in use.
const BindGroupLayoutEntry* BindGroupLayoutObj::find(uint32_t binding) const {
    for (const auto& e : entries)
        if (e.binding == binding) return &e;
    return nullptr;
}
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Bind group layouts

namespace {

// Counts how many of the five resource kinds an entry sets. A valid entry has exactly one, and the
// code that later branches on an entry's kind relies on that.
int kind_count(const BindGroupLayoutEntry& e) {
    return int(e.buffer.type != BufferBindingType::Undefined) + int(e.sampler.type != SamplerBindingType::Undefined) +
           int(e.texture.sample_type != TextureSampleType::Undefined) +
           int(e.storage_texture.access != StorageTextureAccess::Undefined) + int(e.acceleration_structure);
}

// A binding array's element count against the device; "" when it fits.
std::string check_binding_array(const DeviceObj& d, const BindGroupLayoutEntry& e) {
    // The feature is tested first, so a device without it gets that answer and not a complaint
    // about some limit.
    if (!d.features.contains(Feature::TextureBindingArray))
        return "binding arrays require the feature texture-binding-array";
    if (e.buffer.has_dynamic_offset) return "binding arrays cannot have dynamic offsets";
    if (e.acceleration_structure) return "acceleration structures cannot form binding arrays";
    // Samplers have a limit of their own. The test here is for one array alone; check_stage_limits
    // adds up the arrays of a whole stage.
    const bool samplers = e.sampler.type != SamplerBindingType::Undefined;
    const uint32_t max = samplers ? d.limits.max_binding_array_sampler_elements_per_shader_stage
                                  : d.limits.max_binding_array_elements_per_shader_stage;
    if (e.count > max)
        return "a binding array of " + std::to_string(e.count) + " elements exceeds " +
               (samplers ? "max_binding_array_sampler_elements_per_shader_stage "
                         : "max_binding_array_elements_per_shader_stage ") +
               std::to_string(max);
    return {};
}

// One layout entry on its own; "" when it is valid.
std::string check_layout_entry(const DeviceObj& d, const BindGroupLayoutEntry& e) {
    // Drivers size their tables by the largest binding number.
    if (e.binding >= d.limits.max_bindings_per_bind_group)
        return "binding number is not below max_bindings_per_bind_group " +
               std::to_string(d.limits.max_bindings_per_bind_group);
    // Must come before the kind-specific checks below: each of them looks at one kind and takes
    // the others as unset.
    if (kind_count(e) != 1) return "exactly one resource kind must be set";
    if (e.acceleration_structure && !d.features.contains(Feature::RayQuery))
        return "acceleration structures require the feature ray-query";
    // Read-only storage, as a buffer or as a texture, passes; only access that can write is
    // refused in the vertex stage. The entry is refused even if other stages see it too.
    if (any(e.visibility & ShaderStage::Vertex) &&
        (e.buffer.type == BufferBindingType::Storage || (e.storage_texture.access != StorageTextureAccess::Undefined &&
                                                         e.storage_texture.access != StorageTextureAccess::ReadOnly)))
        return "writable storage is not allowed in the vertex stage";
    // A count of 0 means a plain binding and 1 or more a binding array, so an array of one element
    // also goes through the array checks.
    if (e.count > 0) {
        std::string why = check_binding_array(d, e);
        if (!why.empty()) return why;
    }
    if (e.storage_texture.access != StorageTextureAccess::Undefined) {
        if (!format_info(e.storage_texture.format).storage)
            return "format " + std::string(format_name(e.storage_texture.format)) + " is not a storage format";
        if (e.storage_texture.view_dimension == TextureViewDimension::Cube ||
            e.storage_texture.view_dimension == TextureViewDimension::CubeArray)
            return "storage textures cannot be cube views";
    }
    // The sample type needs no test here, since multisampled is read only as a property of the
    // texture kind.
    if (e.texture.multisampled && e.texture.view_dimension != TextureViewDimension::D2)
        return "multisampled textures must be 2D";
    return {};
}

}  // namespace

BindGroupLayout Device::create_bind_group_layout(const BindGroupLayoutDescriptor& desc) const {
    BEGIN_CREATE(l, BindGroupLayoutObj, BindGroupLayout, "BindGroupLayout")
    l->entries = desc.entries;
    // Sorting brings equal binding numbers next to each other, so the duplicate test in the loop
    // compares neighbours only. Later code sees the entries in this order, whatever order the
    // descriptor had.
    std::sort(l->entries.begin(), l->entries.end(),
              [](const BindGroupLayoutEntry& a, const BindGroupLayoutEntry& b) { return a.binding < b.binding; });
    if (l->entries.size() > d.limits.max_bindings_per_bind_group)
        return fail("more entries than max_bindings_per_bind_group");
    for (size_t i = 0; i < l->entries.size(); ++i) {
        // Errors name the binding number and not the position, which the sort may have changed.
        const auto& e = l->entries[i];
        std::string at = "entry " + std::to_string(e.binding) + ": ";
        if (i > 0 && l->entries[i - 1].binding == e.binding) return fail(at + "binding number used twice");
        std::string why = check_layout_entry(d, e);
        if (!why.empty()) return fail(at + why);
        // Counted per layout for two uses: the limits just below and the dynamic_count of each
        // bind group made from it. Every dynamic buffer that is not uniform counts as storage,
        // read-only ones included.
        if (e.buffer.has_dynamic_offset)
            (e.buffer.type == BufferBindingType::Uniform ? l->dynamic_uniform : l->dynamic_storage)++;
    }
    if (l->dynamic_uniform > d.limits.max_dynamic_uniform_buffers_per_pipeline_layout)
        return fail("too many dynamic uniform buffers");
    if (l->dynamic_storage > d.limits.max_dynamic_storage_buffers_per_pipeline_layout)
        return fail("too many dynamic storage buffers");
    // A recording device stops here: the layout has passed all checks and becomes valid, but no
    // Vulkan object is made for it.
    if (d.recording) {
        l->valid = true;
        record_created(d, *l);
        return handle;
    }
    return done(vk_create_bind_group_layout(d, *l), l->layout, VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT,
                ErrorType::OutOfMemory, "out of memory");
}

// ---------------------------------------------------------------------------------------------
// Bind groups

namespace {

// Tells whether a view of format f can be bound where the layout wants a given sample type. It
// first settles what the view yields, then compares; the wider types accept more than an exact
// match.
bool sample_type_ok(TextureSampleType want, TextureFormat f, TextureAspect aspect, const DeviceObj& d) {
    const FormatInfo& fi = format_info(f);
    TextureSampleType have = fi.sample;
    // A format with both depth and stencil has no single sample type, so the view's aspect
    // decides: stencil alone reads as unsigned integers, everything else as depth.
    if (fi.depth && fi.stencil)
        have = aspect == TextureAspect::StencilOnly ? TextureSampleType::Uint : TextureSampleType::Depth;
    // With the feature on, such formats count as fully filterable and so fit a Float binding as
    // well.
    if (have == TextureSampleType::UnfilterableFloat && d.features.contains(Feature::Float32Filterable))
        have = TextureSampleType::Float;
    switch (want) {
        case TextureSampleType::Float: return have == TextureSampleType::Float;
        // The most lenient case: a binding that promises not to filter can take filterable,
        // unfilterable and depth formats alike. Float, by contrast, takes only filterable ones.
        case TextureSampleType::UnfilterableFloat:
            return have == TextureSampleType::Float || have == TextureSampleType::UnfilterableFloat ||
                   have == TextureSampleType::Depth;
        case TextureSampleType::Depth: return have == TextureSampleType::Depth;
        // The integer types must match exactly, so Sint never fits Uint.
        default: return have == want;
    }
}

// A view bound in several places with the same access (the unused slots of a binding array all
// hold the same fallback) is kept once: every later scan of a group's views would only repeat it.
void drop_repeated_views(std::vector<BoundView>& views) {
    // With fewer than two views nothing can repeat, and the set is not built.
    if (views.size() < 2) return;
    struct Key {
        // Compared by address, so two views of the same texture are different keys and both stay.
        const TextureViewObj* view;
        uint32_t bits;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const { return std::hash<const void*>()(k.view) ^ (size_t(k.bits) << 1); }
    };
    std::unordered_set<Key, KeyHash> seen;
    seen.reserve(views.size());
    // insert reports whether the key was new, so the first occurrence stays and later ones go.
    // Only the group's record shrinks; the checked bindings keep every element, because each array
    // slot still needs its descriptor.
    std::erase_if(views, [&](const BoundView& v) {
        // Packs the access into one number: storage in bit 0, write in bit 1, visibility from bit
        // 2 up. A written storage view with visibility value 4 gives 1 + 2 + 16 = 19. The same
        // view with another access keeps its own entry.
        const uint32_t bits = uint32_t(v.storage) | uint32_t(v.write) << 1 | uint32_t(v.visibility) << 2;
        return !seen.insert(Key{v.view, bits}).second;
    });
}

// Checks of one bind group entry against its layout entry, each filling the checked binding and
// the group's records of what it uses.
struct EntryChecks {
    // The members are references, so an EntryChecks is meant to live only for one run() inside
    // create_bind_group. Its methods are const yet still fill g and out, since the constness does
    // not reach through references.
    const DeviceObj& d;
    const std::shared_ptr<DeviceObj>& dev;
    BindGroupObj& g;
    const BindGroupLayoutEntry& le;
    const BindGroupEntry& e;
    CheckedBinding& out;

    // The elements given for the entry: a binding array takes the list (all of it, or a part where
    // the device allows it), any other binding the single object.
    template <typename T>
    std::string elements(const std::vector<T>& list, const T& one, const char* what, std::vector<const T*>& got) const {
        // For a plain binding only the single object counts. For an array of 8, a list of 0 or 9
        // elements is always refused, 8 is accepted, and 5 only with the feature for partly bound
        // arrays.
        if (le.count == 0) {
            if (!one) return std::string("a ") + what + " is required";
            got.push_back(&one);
            return {};
        }
        if (list.empty() || list.size() > le.count)
            return std::string("wrong number of ") + what + "s for the binding array";
        if (list.size() < le.count && !d.features.contains(Feature::PartiallyBoundBindingArray))
            return std::to_string(list.size()) + " of " + std::to_string(le.count) +
                   " elements bound: a binding array bound in part needs the feature partially-bound-binding-array";
        // Collects pointers and not copies, so they hold only as long as the descriptor that owns
        // the list.
        for (const T& x : list) got.push_back(&x);
        return {};
    }

    // Checks one buffer and the range bound of it, then records it three times: for the descriptor
    // write, for keeping it alive and for the group's list of buffers in use.
    std::string buffer(const Buffer& b) const {
        if (!b.is_valid()) return "buffer " + quote(b.label()) + " is invalid";
        if (b.impl_->destroyed) return "buffer " + quote(b.label()) + " is destroyed";
        if (b.impl_->dev != dev) return "buffer " + quote(b.label()) + " belongs to another device";
        const bool uniform = le.buffer.type == BufferBindingType::Uniform;
        if (!any(b.usage() & (uniform ? BufferUsage::Uniform : BufferUsage::Storage)))
            return "buffer " + quote(b.label()) + " lacks the " + (uniform ? "uniform" : "storage") + " usage";
        // Elements of a binding array are bound whole; the entry's offset and size apply to a
        // plain binding only.
        const uint64_t off = le.count > 0 ? 0 : e.offset;
        const uint64_t align =
            uniform ? d.limits.min_uniform_buffer_offset_alignment : d.limits.min_storage_buffer_offset_alignment;
        if (off % align) return "offset " + std::to_string(off) + " is not a multiple of " + std::to_string(align);
        // Has to precede the subtractions below, which are unsigned and would wrap for an offset
        // past the end.
        if (off > b.size()) return "offset is past the end of buffer " + quote(b.label());
        // A buffer of 256 bytes bound from offset 64 with kWholeSize gives 192 bytes.
        const uint64_t size = (le.count > 0 || e.size == kWholeSize) ? b.size() - off : e.size;
        // Written as a subtraction so that a huge size cannot overflow, as offset + size could.
        if (size > b.size() - off) return "range exceeds buffer " + quote(b.label());
        // Reached by an explicit size of 0, and also by kWholeSize with the offset exactly at the
        // end of the buffer.
        if (size == 0) return "the binding size is zero";
        if (size < le.buffer.min_binding_size)
            return "binding size " + std::to_string(size) + " is below min_binding_size " +
                   std::to_string(le.buffer.min_binding_size);
        const uint64_t max =
            uniform ? d.limits.max_uniform_buffer_binding_size : d.limits.max_storage_buffer_binding_size;
        if (size > max) return "binding size " + std::to_string(size) + " exceeds the limit " + std::to_string(max);
        // Checked on the resolved size, so binding the whole of a 10-byte storage buffer fails as
        // well.
        if (!uniform && size % 4) return "storage binding size must be a multiple of 4";
        // The checked binding holds a plain pointer; the reference pushed to g.refs on the next
        // line is what keeps the buffer alive for the group.
        out.buffers.push_back({b.impl_.get(), off, size});
        g.refs.push_back(b.impl_);
        g.buffers.push_back(BoundBuffer{e.binding, b.get(), off, size, le.buffer.has_dynamic_offset,
                                        le.buffer.type == BufferBindingType::Storage, le.buffer.type, le.visibility});
        return {};
    }

    // A comparison binding and a comparison sampler must go together in both directions. A
    // non-filtering binding also refuses samplers that filter, while a filtering one takes either
    // sort.
    std::string sampler(const Sampler& s) const {
        if (!s.is_valid() || s.impl_->dev != dev)
            return "sampler " + quote(s.label()) + " is invalid or belongs to another device";
        const SamplerObj& so = *s.impl_;
        if (le.sampler.type == SamplerBindingType::Comparison && !so.comparison)
            return "sampler " + quote(so.label) + " is not a comparison sampler";
        if (le.sampler.type != SamplerBindingType::Comparison && so.comparison)
            return "sampler " + quote(so.label) + " is a comparison sampler";
        if (le.sampler.type == SamplerBindingType::NonFiltering && so.filtering)
            return "sampler " + quote(so.label) + " filters but the binding is non-filtering";
        out.samplers.push_back(&so);
        g.refs.push_back(s.impl_);
        return {};
    }

    // Checks a view that a shader samples or loads from. The usage tested is the view's own,
    // though the message names its texture.
    std::string sampled_view(const TextureViewObj& v) const {
        if (!any(v.usage & TextureUsage::TextureBinding))
            return "texture " + quote(v.tex->label) + " lacks the texture-binding usage";
        if (v.dimension != le.texture.view_dimension)
            return "view " + quote(v.label) + " has the wrong dimension for the binding";
        // Compares two truth values: a sample count above 1 must meet a multisampled binding, and
        // a count of 1 a plain one.
        if (le.texture.multisampled != (v.tex->desc.sample_count > 1))
            return "view " + quote(v.label) + " multisampling does not match the binding";
        if (!sample_type_ok(le.texture.sample_type, v.format, v.aspect, d))
            return "format " + std::string(format_name(v.format)) + " of view " + quote(v.label) +
                   " does not fit the binding's sample type";
        // A view that covers both depth and stencil can be sampled only through a separate
        // sample_view, so one without it is refused.
        if ((v.vk_aspect & VK_IMAGE_ASPECT_DEPTH_BIT) && (v.vk_aspect & VK_IMAGE_ASPECT_STENCIL_BIT) && !v.sample_view)
            return "view " + quote(v.label) + " cannot be sampled";
        return {};
    }

    std::string storage_view(const TextureViewObj& v) const {
        if (!any(v.usage & TextureUsage::StorageBinding))
            return "texture " + quote(v.tex->label) + " lacks the storage-binding usage";
        // Storage access has no conversion rules like those for sampled types: the format must be
        // the very one in the layout.
        if (v.format != le.storage_texture.format)
            return "view format " + std::string(format_name(v.format)) + " differs from the binding's " +
                   std::string(format_name(le.storage_texture.format));
        if (v.dimension != le.storage_texture.view_dimension)
            return "view " + quote(v.label) + " has the wrong dimension for the binding";
        if (v.mip_count != 1) return "a storage view must have exactly one mip level";
        return {};
    }

    // Shared by sampled and storage textures; the layout entry decides which of the two sets of
    // checks runs. Validity comes first, because everything after it dereferences the view and its
    // texture.
    std::string view(const TextureView& tv) const {
        if (!tv.is_valid()) return "texture view " + quote(tv.label()) + " is invalid";
        const TextureViewObj& v = *tv.impl_;
        if (v.tex->destroyed) return "texture " + quote(v.tex->label) + " is destroyed";
        if (v.tex->dev != dev) return "texture view " + quote(v.label) + " belongs to another device";
        const bool storage = le.storage_texture.access != StorageTextureAccess::Undefined;
        std::string why = storage ? storage_view(v) : sampled_view(v);
        if (!why.empty()) return why;
        out.views.push_back(&v);
        g.refs.push_back(tv.impl_);
        // Write access is noted only for storage bindings that are not read-only, so a sampled
        // view is never recorded as written.
        g.views.push_back(BoundView{
            tv.get(), storage, storage && le.storage_texture.access != StorageTextureAccess::ReadOnly, le.visibility});
        return {};
    }

    // Unlike the other checks this takes no element, as acceleration structures cannot form
    // binding arrays. A missing one is told apart from an invalid one for the message.
    std::string structure() const {
        const Tlas& t = e.acceleration_structure;
        if (!t) return "an acceleration structure is required";
        if (!t.is_valid()) return "acceleration structure " + quote(t.label()) + " is invalid";
        if (t.impl_->dev != dev) return "acceleration structure " + quote(t.label()) + " belongs to another device";
        out.structure = t.impl_.get();
        g.refs.push_back(t.impl_);
        return {};
    }

    // Every element of the entry, by the layout entry's kind.
    template <typename T, typename Check>
    std::string each(const std::vector<T>& list, const T& one, const char* what, Check check) const {
        // Stays empty if the element count is wrong, and the loop below does not run then.
        // Otherwise the loop stops at the first element that fails and returns its message.
        std::vector<const T*> got;
        std::string why = elements(list, one, what, got);
        for (size_t i = 0; why.empty() && i < got.size(); ++i) why = (this->*check)(*got[i]);
        return why;
    }
    // Relies on check_layout_entry having allowed exactly one kind, so the order of the tests does
    // not matter and whatever is left is an acceleration structure.
    std::string run() const {
        if (le.buffer.type != BufferBindingType::Undefined)
            return each(e.buffers, e.buffer, "buffer", &EntryChecks::buffer);
        if (le.sampler.type != SamplerBindingType::Undefined)
            return each(e.samplers, e.sampler, "sampler", &EntryChecks::sampler);
        if (le.texture.sample_type != TextureSampleType::Undefined ||
            le.storage_texture.access != StorageTextureAccess::Undefined)
            return each(e.texture_views, e.texture_view, "texture view", &EntryChecks::view);
        return structure();
    }
};

}  // namespace

BindGroup Device::create_bind_group(const BindGroupDescriptor& desc) const {
    BEGIN_CREATE(g, BindGroupObj, BindGroup, "BindGroup")
    g->layout = desc.layout.impl_;
    // Tested before the layout is dereferenced below, so an empty handle ends as a reported error.
    if (!desc.layout || !desc.layout.is_valid())
        return fail("the layout " + quote(desc.layout.label()) + " is invalid");
    const BindGroupLayoutObj& L = *desc.layout.impl_;
    if (L.dev != impl_) return fail("the layout " + quote(L.label) + " belongs to another device");
    // Together with the two tests in the loop this proves that every layout entry is bound. With
    // equal counts, no unknown binding and none given twice, none can be left out, so no separate
    // search for missing ones is needed.
    if (desc.entries.size() != L.entries.size())
        return fail(std::to_string(desc.entries.size()) + " entries for a layout " + quote(L.label) + " of " +
                    std::to_string(L.entries.size()));
    // Sized up front, as each EntryChecks holds a reference to its element and a growing vector
    // would move them. It follows the order of the descriptor, not of the layout.
    std::vector<CheckedBinding> checked(desc.entries.size());
    std::vector<bool> seen(L.entries.size(), false);
    for (size_t i = 0; i < desc.entries.size(); ++i) {
        const BindGroupEntry& e = desc.entries[i];
        std::string at = "entry " + std::to_string(e.binding) + ": ";
        const BindGroupLayoutEntry* le = L.find(e.binding);
        if (!le) return fail(at + "the layout " + quote(L.label) + " has no such binding");
        // The pointer from find points into L.entries, so the difference is the entry's index
        // there.
        const size_t idx = size_t(le - L.entries.data());
        if (seen[idx]) return fail(at + "binding given twice");
        seen[idx] = true;
        checked[i].layout = le;
        // Fills g and checked[i] as it goes. On a failure the group may be partly filled, but it
        // is returned through fail and the remaining entries are not looked at.
        std::string why = EntryChecks{d, impl_, *g, *le, e, checked[i]}.run();
        if (!why.empty()) return fail(at + why);
    }
    // Must wait until all entries are checked, since the same view may come from different
    // bindings.
    drop_repeated_views(g->views);
    // Dynamic buffers first, in binding order, as the offsets are given.
    std::stable_sort(g->buffers.begin(), g->buffers.end(), [](const BoundBuffer& a, const BoundBuffer& b) {
        return a.dynamic != b.dynamic ? a.dynamic : a.binding < b.binding;
    });
    // The first dynamic_count elements of the sorted buffers are thus the ones that take an
    // offset, because dynamic offsets are barred from binding arrays and each such binding has one
    // buffer.
    g->dynamic_count = L.dynamic_uniform + L.dynamic_storage;
    // The group also holds on to its layout, which may otherwise be dropped by the caller while
    // the group is in use.
    g->refs.push_back(desc.layout.impl_);
    if (d.recording) {
        g->valid = true;
        record_created(d, desc);
        return handle;
    }
    return done(vk_write_bind_group(d, *g, checked), g->set, VK_OBJECT_TYPE_DESCRIPTOR_SET, ErrorType::OutOfMemory,
                "out of memory");
}

// ---------------------------------------------------------------------------------------------
// Pipeline layouts

namespace {

// Bindings of a layout counted by the kind of resource they bind.
struct ResourceCounts {
    // 64-bit sums, so adding up large binding arrays cannot wrap a 32-bit count and slip under a
    // limit.
    uint64_t ub = 0, sb = 0, tex = 0, smp = 0, stex = 0;
    // Acceleration structures fall through all branches and are not counted here;
    // check_stage_limits counts them itself. Read-only storage buffers go with the writable ones.
    void add(const BindGroupLayoutEntry& e, uint64_t n) {
        if (e.buffer.type == BufferBindingType::Uniform)
            ub += n;
        else if (e.buffer.type != BufferBindingType::Undefined)
            sb += n;
        else if (e.sampler.type != SamplerBindingType::Undefined)
            smp += n;
        else if (e.texture.sample_type != TextureSampleType::Undefined)
            tex += n;
        else if (e.storage_texture.access != StorageTextureAccess::Undefined)
            stex += n;
    }
};

// Checks each stage alone and then the layout as a whole. The groups must be non-null already,
// which build_pipeline_layout makes sure of. Returns the first limit exceeded, or an empty string.
std::string check_stage_limits(const DeviceObj& d, const std::vector<std::shared_ptr<BindGroupLayoutObj>>& groups) {
    for (ShaderStage st : {ShaderStage::Vertex, ShaderStage::Fragment, ShaderStage::Compute}) {
        ResourceCounts c;
        uint32_t du = 0, ds = 0, as = 0;
        uint64_t arrays = 0, sampler_arrays = 0;
        for (const auto& g : groups) {
            for (const auto& e : g->entries) {
                uint32_t n = e.count > 0 ? e.count : 1;
                // Stands before the visibility test because these limits hold for the whole
                // layout: du and ds come to the same numbers in every round of the stage loop.
                if (e.buffer.has_dynamic_offset) (e.buffer.type == BufferBindingType::Uniform ? du : ds) += 1;
                if (!any(e.visibility & st)) continue;
                if (e.acceleration_structure) ++as;
                // Binding arrays count against their own limits, not the plain per-stage ones.
                if (e.count > 0) {
                    (e.sampler.type != SamplerBindingType::Undefined ? sampler_arrays : arrays) += e.count;
                    continue;
                }
                c.add(e, n);
            }
        }
        // Unpacks by position, so the names must follow the order of the members of
        // ResourceCounts.
        const auto [ub, sb, tex, smp, stex] = c;
        const Limits& L = d.limits;
        if (as > L.max_acceleration_structures_per_shader_stage)
            return "too many acceleration structures in one stage (max_acceleration_structures_per_shader_stage)";
        if (arrays > L.max_binding_array_elements_per_shader_stage)
            return "binding-array elements in one stage exceed max_binding_array_elements_per_shader_stage " +
                   std::to_string(L.max_binding_array_elements_per_shader_stage);
        if (sampler_arrays > L.max_binding_array_sampler_elements_per_shader_stage)
            return "sampler binding-array elements in one stage exceed max_binding_array_sampler_elements_per_shader_stage " +
                   std::to_string(L.max_binding_array_sampler_elements_per_shader_stage);
        // Here the array elements do join the plain bindings, as the device's total is about all
        // of them. Samplers, sampler arrays and acceleration structures are not part of the sum.
        if (ub + sb + tex + stex + arrays > d.vk_limits.maxPerStageResources)
            return "more resources in one stage than the device's " + std::to_string(d.vk_limits.maxPerStageResources);
        if (ub > L.max_uniform_buffers_per_shader_stage)
            return "too many uniform buffers in one stage (max_uniform_buffers_per_shader_stage)";
        if (sb > L.max_storage_buffers_per_shader_stage)
            return "too many storage buffers in one stage (max_storage_buffers_per_shader_stage)";
        if (tex > L.max_sampled_textures_per_shader_stage)
            return "too many sampled textures in one stage (max_sampled_textures_per_shader_stage)";
        if (smp > L.max_samplers_per_shader_stage)
            return "too many samplers in one stage (max_samplers_per_shader_stage)";
        if (stex > L.max_storage_textures_per_shader_stage)
            return "too many storage textures in one stage (max_storage_textures_per_shader_stage)";
        if (du > L.max_dynamic_uniform_buffers_per_pipeline_layout)
            return "too many dynamic uniform buffers (max_dynamic_uniform_buffers_per_pipeline_layout)";
        if (ds > L.max_dynamic_storage_buffers_per_pipeline_layout)
            return "too many dynamic storage buffers (max_dynamic_storage_buffers_per_pipeline_layout)";
    }
    // Totals over the whole layout, which Vulkan limits too.
    ResourceCounts c;
    // Regardless of stage, and with arrays at full length: the array of 16 textures that was left
    // out of tex above counts 16 here.
    for (const auto& g : groups)
        for (const auto& e : g->entries) c.add(e, e.count > 0 ? e.count : 1);
    const auto [ub, sb, tex, smp, stex] = c;
    const VkPhysicalDeviceLimits& v = d.vk_limits;
    if (ub > v.maxDescriptorSetUniformBuffers || sb > v.maxDescriptorSetStorageBuffers ||
        tex > v.maxDescriptorSetSampledImages || smp > v.maxDescriptorSetSamplers ||
        stex > v.maxDescriptorSetStorageImages)
        return "the layout holds more resources of one kind than the device allows in all bind groups together";
    return {};
}

// Returns an object in every case and never null; on failure it is left invalid and the reason is
// in error. Reporting is the caller's job, and error must be a real string, since it is written
// without a test.
std::shared_ptr<PipelineLayoutObj> build_pipeline_layout(DeviceObj& d, const std::shared_ptr<DeviceObj>& dp,
                                                         const std::string& label,
                                                         std::vector<std::shared_ptr<BindGroupLayoutObj>> groups,
                                                         std::string* error) {
    auto p = std::make_shared<PipelineLayoutObj>();
    // Set before the checks, so even a refused layout carries its device and label.
    p->dev = dp;
    p->label = label;
    p->groups = std::move(groups);
    if (p->groups.size() > d.limits.max_bind_groups) {
        *error = "more bind group layouts than max_bind_groups " + std::to_string(d.limits.max_bind_groups);
        return p;
    }
    // Runs before check_stage_limits, which dereferences each group without looking.
    for (size_t i = 0; i < p->groups.size(); ++i) {
        if (!p->groups[i] || !p->groups[i]->valid) {
            *error = "bind group layout " + std::to_string(i) + " is invalid";
            return p;
        }
        if (p->groups[i]->dev != dp) {
            *error = "bind group layout " + std::to_string(i) + " belongs to another device";
            return p;
        }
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
    // Only reached on a device that is not recording; p stays invalid until the Vulkan object
    // exists.
    if (vk_create_pipeline_layout(d, *p) != VK_SUCCESS) {
        *error = "out of memory";
        return p;
    }
    d.set_name(VK_OBJECT_TYPE_PIPELINE_LAYOUT, uint64_t(p->layout), label);
    p->valid = true;
    return p;
}

}  // namespace

PipelineLayout Device::create_pipeline_layout(const PipelineLayoutDescriptor& desc) const {
    // Without a device there is nowhere to report to, so the caller just gets an invalid layout.
    if (!impl_) return PipelineLayout(std::make_shared<PipelineLayoutObj>());
    // Checked here and not in build_pipeline_layout, which is not told the size. The layout
    // returned carries the label but no device and is never marked valid.
    if (desc.immediate_size > impl_->limits.max_immediate_size) {
        auto p = std::make_shared<PipelineLayoutObj>();
        p->label = desc.label;
        impl_->report(ErrorType::Validation,
                      "PipelineLayout " + quote(desc.label) + ": immediate_size exceeds max_immediate_size");
        return PipelineLayout(p);
    }
    std::vector<std::shared_ptr<BindGroupLayoutObj>> groups;
    // An empty handle passes a null pointer on; build_pipeline_layout turns it into an error that
    // names its index.
    for (const auto& g : desc.bind_group_layouts) groups.push_back(g.impl_);
    std::string error;
    auto p = build_pipeline_layout(*impl_, impl_, desc.label, std::move(groups), &error);
    if (!error.empty()) impl_->report(ErrorType::Validation, "PipelineLayout " + quote(desc.label) + ": " + error);
    return PipelineLayout(p);
}

// ---------------------------------------------------------------------------------------------
// Shader modules

ShaderModule Device::create_shader_module(const ShaderModuleDescriptor& desc) const {
    // The handle is made from m before any check, so every early return below gives a module that
    // has its label but stays invalid. Only reaching the end sets valid.
    auto m = std::make_shared<ShaderModuleObj>();
    m->dev = impl_;
    m->label = desc.label;
    m->wgsl = desc.code;
    m->spirv = desc.spirv;
    m->glsl = desc.glsl;
    m->glsl_stage = desc.glsl_stage;
    ShaderModule handle(m);
    if (!impl_) return handle;
    // Counts the sources that are not empty; none is as wrong as two. The later code can then pick
    // the source by testing which one is filled.
    int sources = int(!desc.code.empty()) + int(!desc.spirv.empty()) + int(!desc.glsl.empty());
    if (sources != 1) {
        impl_->report(ErrorType::Validation,
                      "ShaderModule " + quote(desc.label) + ": exactly one source must be given");
        return handle;
    }
    // An equality test against each stage, so a combination of stages is refused too.
    if (!desc.glsl.empty() && desc.glsl_stage != ShaderStage::Vertex && desc.glsl_stage != ShaderStage::Fragment &&
        desc.glsl_stage != ShaderStage::Compute) {
        impl_->report(ErrorType::Validation, "ShaderModule " + quote(desc.label) + ": GLSL needs exactly one stage");
        return handle;
    }
    if (!desc.code.empty()) {
#ifdef ALDER_GPU_HAS_WGSL
        // WGSL is checked as soon as the module is made, so its errors appear here and not at the
        // first pipeline. SPIR-V and GLSL are taken as they are at this point.
        auto info = wgsl::check(desc.code, desc.label.empty() ? "(unlabeled)" : desc.label);
        if (!info) {
            impl_->report(ErrorType::Validation, "ShaderModule " + quote(desc.label) + ": " + info.error.text());
            return handle;
        }
        m->info = std::move(*info);
        // Matches any enabled extension whose name contains the text, so variants with a prefix
        // are found as well.
        const bool ray_queries = std::any_of(m->info.enables.begin(), m->info.enables.end(), [](const std::string& e) {
            return e.find("ray_query") != std::string::npos;
        });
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
    // Valid means that the source was accepted; code for a stage is produced only when a pipeline
    // asks for it in stage_code.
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
    // Stays "main" for GLSL; SPIR-V may replace it with the entry point the pipeline names.
    std::string entry = "main";
    // Set only for WGSL. The interface, binding and workgroup checks are skipped for a stage
    // without it, as nothing is known about what such a shader uses.
    bool reflected = false;
#ifdef ALDER_GPU_HAS_WGSL
    wgsl::EntryPointInfo info;
#endif
};

std::vector<uint32_t> compile_glsl(const std::string& src, ShaderStage stage, const std::string& label,
                                   std::string* error) {
#ifdef ALDER_GPU_HAS_WGSL
    // Everything that is neither vertex nor fragment is treated as compute, so the caller must
    // pass a single stage.
    wgsl::Stage ws = stage == ShaderStage::Vertex     ? wgsl::Stage::Vertex
                     : stage == ShaderStage::Fragment ? wgsl::Stage::Fragment
                                                      : wgsl::Stage::Compute;
    auto r = wgsl::compile_to_spirv(src, ws, label);
    if (r) return std::move(*r);
    *error = r.error.text();
#else
    (void)src;
    (void)stage;
    (void)label;
    *error = "GLSL needs the shader compiler, which is not in this build";
#endif
    // An empty result means failure, with the reason in error; stage_code tests for exactly that.
    return {};
}

// Turns a module into code for one stage. SPIR-V is passed through, GLSL is compiled, and WGSL is
// translated to GLSL, reflected and then compiled. Returns false with error set on failure. Note
// that true does not promise SPIR-V: a recording device gets none for GLSL or WGSL.
bool stage_code(DeviceObj& d, const ShaderModuleObj& m, ShaderStage stage, const std::string& entry,
                const std::vector<ConstantEntry>& constants, StageCode* out, std::string* error) {
    const char* stage_name = stage == ShaderStage::Vertex     ? "vertex"
                             : stage == ShaderStage::Fragment ? "fragment"
                                                              : "compute";
    if (!m.spirv.empty()) {
        out->spirv = m.spirv;
        out->entry = entry.empty() ? "main" : entry;
        return true;
    }
    if (!m.glsl.empty()) {
        // GLSL source is written for one stage, fixed when the module was made, so a pipeline
        // cannot use it for another.
        if (m.glsl_stage != stage) {
            *error = "shader " + quote(m.label) + " is GLSL of another stage than " + stage_name;
            return false;
        }
        // This stands after the stage test, so a recording device still reports that mismatch.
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
    wgsl::Stage ws = stage == ShaderStage::Vertex     ? wgsl::Stage::Vertex
                     : stage == ShaderStage::Fragment ? wgsl::Stage::Fragment
                                                      : wgsl::Stage::Compute;
    // With no name given, the stage must have exactly one entry point. The loop keeps the last
    // match, but the count decides: with 0 or with 2 the pipeline has to name one.
    if (name.empty()) {
        int n = 0;
        for (const auto& ep : m.info.entry_points)
            if (ep.stage == ws) {
                name = ep.name;
                ++n;
            }
        if (n != 1) {
            *error =
                "shader " + quote(m.label) + " has " + std::to_string(n) + " " + stage_name + " entry points; name one";
            return false;
        }
    }
    wgsl::Options opts;
    // The pipeline's constants become the values of the shader's overrides, so the translation
    // belongs to this pipeline and is done anew for each.
    for (const auto& c : constants) opts.overrides.emplace_back(c.key, c.value);
    auto tr = wgsl::translate(m.wgsl, m.label.empty() ? "(unlabeled)" : m.label, name, opts);
    if (!tr) {
        *error = tr.error.text();
        return false;
    }
    // Needed when the caller named the entry point: the name may exist in the module but belong to
    // another stage.
    if (tr->info.stage != ws) {
        *error = "entry point '" + name + "' of shader " + quote(m.label) + " is not a " + stage_name + " entry point";
        return false;
    }
    // Reflection is stored before the recording device leaves, so the checks on bindings and
    // interfaces run there just as on a real one.
    out->info = std::move(tr->info);
    out->reflected = true;
    if (d.recording) return true;
    // Looks up by the translated GLSL, in which the overrides are already applied. The cache
    // reports its own failures through error.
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
    static const TextureViewDimension dims[] = {TextureViewDimension::D2,   TextureViewDimension::D1,
                                                TextureViewDimension::D2,   TextureViewDimension::D2Array,
                                                TextureViewDimension::Cube, TextureViewDimension::CubeArray,
                                                TextureViewDimension::D3};
    return dims[size_t(d)];
}
// Anything other than read and read-write becomes write-only.
StorageTextureAccess layout_access(wgsl::StorageAccess a) {
    return a == wgsl::StorageAccess::Read        ? StorageTextureAccess::ReadOnly
           : a == wgsl::StorageAccess::ReadWrite ? StorageTextureAccess::ReadWrite
                                                 : StorageTextureAccess::WriteOnly;
}
// Matches by name, trying every format after value 0. A name without a counterpart gives
// Undefined, which then fails to match a real format in the layout entry.
TextureFormat layout_format(wgsl::TexelFormat f) {
    for (size_t k = 1; k < size_t(TextureFormat::Count_); ++k)
        if (format_name(TextureFormat(k)) == wgsl::texel_format_name(f)) return TextureFormat(k);
    return TextureFormat::Undefined;
}

// Checks the shader's bindings against the layout.
std::string check_bindings(const wgsl::EntryPointInfo& info, const PipelineLayoutObj& pl, ShaderStage stage) {
    for (const auto& b : info.bindings) {
        std::string at = "binding @group(" + std::to_string(b.group) + ") @binding(" + std::to_string(b.binding) +
                         ") '" + b.name + "': ";
        // Comes first, because the lookup below indexes groups with this number.
        if (b.group >= pl.groups.size()) return at + "the pipeline layout has no bind group " + std::to_string(b.group);
        const BindGroupLayoutEntry* e = pl.groups[b.group]->find(b.binding);
        if (!e) return at + "missing from bind group layout " + quote(pl.groups[b.group]->label);
        if (!any(e->visibility & stage)) return at + "not visible to this stage in " + quote(pl.groups[b.group]->label);
        bool ok = true;
        switch (b.kind) {
            case wgsl::ResourceKind::UniformBuffer: ok = e->buffer.type == BufferBindingType::Uniform; break;
            case wgsl::ResourceKind::StorageBuffer: ok = e->buffer.type == BufferBindingType::Storage; break;
            // A shader that only reads may run against a writable entry, but not the other way
            // round: the case above wants Storage exactly.
            case wgsl::ResourceKind::ReadOnlyStorageBuffer:
                ok = e->buffer.type == BufferBindingType::ReadOnlyStorage ||
                     e->buffer.type == BufferBindingType::Storage;
                break;
            // Whether the entry filters makes no difference to the shader's declaration, so both
            // sorts fit; only comparison samplers are a type apart.
            case wgsl::ResourceKind::Sampler:
                ok = e->sampler.type == SamplerBindingType::Filtering ||
                     e->sampler.type == SamplerBindingType::NonFiltering;
                break;
            case wgsl::ResourceKind::ComparisonSampler: ok = e->sampler.type == SamplerBindingType::Comparison; break;
            case wgsl::ResourceKind::SampledTexture: {
                ok = e->texture.sample_type != TextureSampleType::Undefined &&
                     e->texture.sample_type != TextureSampleType::Depth && e->texture.multisampled == b.multisampled;
                // Narrows the general test above: integer textures need the same integer type,
                // while a float texture fits both a filterable and an unfilterable entry.
                if (ok && b.sample_type == wgsl::SampleType::Sint)
                    ok = e->texture.sample_type == TextureSampleType::Sint;
                if (ok && b.sample_type == wgsl::SampleType::Uint)
                    ok = e->texture.sample_type == TextureSampleType::Uint;
                if (ok && b.sample_type == wgsl::SampleType::Float)
                    ok = e->texture.sample_type == TextureSampleType::Float ||
                         e->texture.sample_type == TextureSampleType::UnfilterableFloat;
                break;
            }
            // Unfilterable float is accepted besides depth, in line with sample_type_ok, which
            // lets a depth view into such a binding.
            case wgsl::ResourceKind::DepthTexture:
                ok = (e->texture.sample_type == TextureSampleType::Depth ||
                      e->texture.sample_type == TextureSampleType::UnfilterableFloat) &&
                     e->texture.multisampled == b.multisampled;
                break;
            case wgsl::ResourceKind::StorageTexture:
                // The access decides the barriers, so it must be the shader's.
                ok = e->storage_texture.access == layout_access(b.access) &&
                     e->storage_texture.format == layout_format(b.format) &&
                     e->storage_texture.view_dimension == layout_dimension(b.view_dimension);
                break;
            case wgsl::ResourceKind::AccelerationStructure: ok = e->acceleration_structure; break;
        }
        // Sampled and depth textures share this test; storage textures have compared their
        // dimension already.
        if (ok && (b.kind == wgsl::ResourceKind::SampledTexture || b.kind == wgsl::ResourceKind::DepthTexture))
            ok = e->texture.view_dimension == layout_dimension(b.view_dimension);
        if (!ok) return at + "its type does not match the layout entry";
        // Both sizes must be set for a conflict: a layout that requires 16 bytes against a shader
        // that needs 64 is refused here, while a layout with 0 leaves the matter to add_min_sizes.
        if (b.min_binding_size > 0 && e->buffer.min_binding_size > 0 && e->buffer.min_binding_size < b.min_binding_size)
            return at + "layout min_binding_size " + std::to_string(e->buffer.min_binding_size) +
                   " is below the shader's " + std::to_string(b.min_binding_size);
        // Both must be arrays or both plain. An entry of count 1 is an array and so does not fit a
        // plain variable.
        if (b.is_binding_array != (e->count > 0)) return at + "binding-array use does not match the layout";
        // The shader may index every element it declares; the layout must have them all.
        if (b.array_count > e->count)
            return at + "its binding array of " + std::to_string(b.array_count) +
                   " elements is larger than the layout's " + std::to_string(e->count);
    }
    return {};
}

// Shader buffer sizes that the layout does not already require of every bind group.
void add_min_sizes(const wgsl::EntryPointInfo& info, const PipelineLayoutObj& pl, std::vector<ShaderBufferSize>& out) {
    for (const auto& b : info.bindings) {
        if (b.min_binding_size == 0 || b.group >= pl.groups.size()) continue;
        const BindGroupLayoutEntry* e = pl.groups[b.group]->find(b.binding);
        if (!e || e->buffer.type == BufferBindingType::Undefined || e->buffer.min_binding_size >= b.min_binding_size)
            continue;
        // One record for each group and binding across the stages, holding the largest need: 64
        // bytes in the vertex stage and 80 in the fragment stage leave a single record of 80.
        auto it = std::find_if(out.begin(), out.end(),
                               [&](const ShaderBufferSize& s) { return s.group == b.group && s.binding == b.binding; });
        if (it == out.end())
            out.push_back({b.group, b.binding, b.min_binding_size});
        else
            it->size = std::max(it->size, b.min_binding_size);
    }
}

// Called once for each stage with the same groups, so the entries of all stages gather in one set
// of layouts.
void add_auto_entries(const wgsl::EntryPointInfo& info, ShaderStage stage,
                      std::vector<std::vector<BindGroupLayoutEntry>>& groups) {
    for (const auto& b : info.bindings) {
        // Gaps are filled with empty groups: a shader that uses only group 2 gets empty groups 0
        // and 1, so the index stays the group number. The reference is taken after the resize,
        // which may move the vectors.
        if (groups.size() <= b.group) groups.resize(b.group + 1);
        auto& g = groups[b.group];
        auto it =
            std::find_if(g.begin(), g.end(), [&](const BindGroupLayoutEntry& e) { return e.binding == b.binding; });
        // A binding that another stage has already added stays one entry and becomes visible to
        // both. A second entry with the same number would be refused by create_bind_group_layout.
        if (it != g.end()) {
            it->visibility |= stage;
            continue;
        }
        BindGroupLayoutEntry e{.binding = b.binding, .visibility = stage};
        TextureViewDimension vd = layout_dimension(b.view_dimension);
        switch (b.kind) {
            case wgsl::ResourceKind::UniformBuffer:
                e.buffer = {BufferBindingType::Uniform, false, b.min_binding_size};
                break;
            case wgsl::ResourceKind::StorageBuffer:
                e.buffer = {BufferBindingType::Storage, false, b.min_binding_size};
                break;
            case wgsl::ResourceKind::ReadOnlyStorageBuffer:
                e.buffer = {BufferBindingType::ReadOnlyStorage, false, b.min_binding_size};
                break;
            // The shader does not say whether it filters, so the derived entry takes the type that
            // accepts samplers of both sorts.
            case wgsl::ResourceKind::Sampler: e.sampler.type = SamplerBindingType::Filtering; break;
            case wgsl::ResourceKind::ComparisonSampler: e.sampler.type = SamplerBindingType::Comparison; break;
            case wgsl::ResourceKind::SampledTexture:
                // Floating-point textures are taken as filterable, which means an unfilterable
                // format does not fit a derived layout unless the device has the feature for it.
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
        // An array for which the shader gives no length has array_count 0. It becomes 1, because a
        // count of 0 would make the entry a plain binding and check_bindings would then refuse it.
        if (b.is_binding_array) e.count = b.array_count > 0 ? b.array_count : 1;
        g.push_back(e);
    }
}
#endif

#ifdef ALDER_GPU_HAS_WGSL
// The layout of a pipeline given none. What is wrong with its parts comes back in `why` (null
// result), so the pipeline reports one error instead of one per part.
std::shared_ptr<PipelineLayoutObj> derive_layout(const Device& dev, const std::string& label,
                                                 const std::vector<std::vector<BindGroupLayoutEntry>>& groups,
                                                 std::string* why) {
    // Catches the validation errors that the calls below report, so they can go into the
    // pipeline's own message. The pop must follow in every case, which is why nothing returns in
    // between.
    dev.push_error_scope(ErrorFilter::Validation);
    PipelineLayoutDescriptor pld{.label = label};
    // An invalid group layout needs no test here: create_pipeline_layout refuses it, so the one
    // check of the result covers all parts.
    for (size_t i = 0; i < groups.size(); ++i)
        pld.bind_group_layouts.push_back(
            dev.create_bind_group_layout({.label = label + " group " + std::to_string(i), .entries = groups[i]}));
    PipelineLayout made = dev.create_pipeline_layout(pld);
    std::optional<Error> e = dev.pop_error_scope();
    if (made.is_valid()) return made.impl_;
    *why = "the derived layout is invalid" + (e ? ": " + e->message : std::string());
    return nullptr;
}
#endif

#ifdef ALDER_GPU_HAS_WGSL
// What a vertex attribute or a colour target holds, as the sample type naming it: Float, Sint or Uint.
TextureSampleType vertex_format_kind(VertexFormat f) {
    if ((f >= VertexFormat::Uint8 && f <= VertexFormat::Uint8x4) ||
        (f >= VertexFormat::Uint16 && f <= VertexFormat::Uint16x4) ||
        (f >= VertexFormat::Uint32 && f <= VertexFormat::Uint32x4))
        return TextureSampleType::Uint;
    if ((f >= VertexFormat::Sint8 && f <= VertexFormat::Sint8x4) ||
        (f >= VertexFormat::Sint16 && f <= VertexFormat::Sint16x4) ||
        (f >= VertexFormat::Sint32 && f <= VertexFormat::Sint32x4))
        return TextureSampleType::Sint;
    return TextureSampleType::Float;
}
// Scalars other than u32 and i32 count as Float, which puts shader types on the same three-way
// scale as the formats.
TextureSampleType numeric_kind(wgsl::ScalarKind k) {
    return k == wgsl::ScalarKind::U32   ? TextureSampleType::Uint
           : k == wgsl::ScalarKind::I32 ? TextureSampleType::Sint
                                        : TextureSampleType::Float;
}
// Reduces a format's sample type to Float, Sint or Uint, so that filterable and unfilterable
// formats compare alike with a fragment output.
TextureSampleType target_kind(TextureFormat f) {
    TextureSampleType s = format_info(f).sample;
    return s == TextureSampleType::Uint || s == TextureSampleType::Sint ? s : TextureSampleType::Float;
}
#endif

// Outside the WGSL guard because check_targets needs it in every build.
bool is_int_format(TextureFormat f) {
    auto s = format_info(f).sample;
    return s == TextureSampleType::Uint || s == TextureSampleType::Sint;
}

// Vertex buffers and their attributes; fills the pipeline's slots and the attribute formats by location.
std::string check_vertex_buffers(const DeviceObj& d, const VertexState& v, RenderPipelineObj& p,
                                 std::map<uint32_t, VertexFormat>& locations) {
    const Limits& L = d.limits;
    if (v.buffers.size() > L.max_vertex_buffers) return "more vertex buffers than max_vertex_buffers";
    for (uint32_t i = 0; i < v.buffers.size(); ++i) {
        const auto& b = v.buffers[i];
        std::string at = "vertex buffer " + std::to_string(i) + ": ";
        if (b.array_stride > L.max_vertex_buffer_array_stride)
            return at + "array_stride exceeds max_vertex_buffer_array_stride";
        // Zero passes this test and is handled further down as a stride without a bound of its
        // own.
        if (b.array_stride % 4) return at + "array_stride must be a multiple of 4";
        p.vertex_slots.push_back({b.array_stride, 0, b.step_mode == VertexStepMode::Instance});
        for (const auto& a : b.attributes) {
            uint32_t sz = vertex_format_size(a.format);
            if (a.shader_location >= L.max_vertex_attributes)
                return at + "shader_location exceeds max_vertex_attributes";
            if (locations.count(a.shader_location))
                return at + "shader_location " + std::to_string(a.shader_location) + " used twice";
            // Formats smaller than 4 bytes align to their own size, larger ones to 4: a 2-byte
            // attribute may start at 6, a 16-byte one at 4 but not at 6.
            if (a.offset % std::min(4u, sz)) return at + "attribute offset is misaligned";
            // With stride 0 the device's largest stride is the bound instead.
            uint64_t room = b.array_stride ? b.array_stride : L.max_vertex_buffer_array_stride;
            // The size is tested first so that room - sz cannot wrap. With a stride of 16, a
            // 12-byte attribute fits up to offset 4.
            if (sz > room || a.offset > room - sz)
                return at + "attribute at offset " + std::to_string(a.offset) + " does not fit the stride";
            locations[a.shader_location] = a.format;
            // The furthest byte any attribute of this buffer reaches, which can be less than the
            // stride: attributes ending at 12 and 20 leave 20.
            p.vertex_slots.back().last_stride = std::max(p.vertex_slots.back().last_stride, a.offset + sz);
        }
    }
    if (locations.size() > L.max_vertex_attributes) return "more vertex attributes than max_vertex_attributes";
    return {};
}

// Topology, depth clipping and multisampling.
std::string check_primitive(const DeviceObj& d, const RenderPipelineDescriptor& desc) {
    // Only strips can be cut by a special index value, so only they need to know the index format
    // in advance.
    const bool strip = desc.primitive.topology == PrimitiveTopology::LineStrip ||
                       desc.primitive.topology == PrimitiveTopology::TriangleStrip;
    if (desc.primitive.strip_index_format != IndexFormat::Undefined && !strip)
        return "strip_index_format is only for strip topologies";
    if (desc.primitive.unclipped_depth && !d.features.contains(Feature::DepthClipControl))
        return "unclipped_depth requires the feature depth-clip-control";
    if (desc.multisample.count != 1 && desc.multisample.count != 4) return "multisample count must be 1 or 4";
    // The count is 1 or 4 by now, so this refuses the single-sampled case alone.
    if (desc.multisample.alpha_to_coverage_enabled && desc.multisample.count == 1)
        return "alpha_to_coverage needs multisampling";
    return {};
}

// The depth-stencil state; fills the pipeline's depth format and what it writes.
std::string check_depth_stencil(const DeviceObj& d, const DepthStencilState& s, RenderPipelineObj& p) {
    const FormatInfo& fi = format_info(s.format);
    if (!fi.depth && !fi.stencil)
        return "depth_stencil format " + std::string(format_name(s.format)) + " is not a depth or stencil format";
    if (!d.features.contains(format_required_features(s.format))) return "depth_stencil format needs a feature";
    // A stencil-only format may still carry a depth compare that does nothing, so Always and
    // Undefined pass.
    if (!fi.depth && (s.depth_write_enabled ||
                      (s.depth_compare != CompareFunction::Always && s.depth_compare != CompareFunction::Undefined)))
        return "depth test or write on a format without depth";
    p.depth_format = s.format;
    p.writes_depth = s.depth_write_enabled;
    // If all three operations keep the old value, the face never changes the stencil.
    auto writes_stencil = [](const StencilFaceState& f) {
        return f.fail_op != StencilOperation::Keep || f.depth_fail_op != StencilOperation::Keep ||
               f.pass_op != StencilOperation::Keep;
    };
    // All of it is needed for a write: a stencil part in the format, a write mask that is not zero
    // and an operation on either face that changes something.
    p.writes_stencil =
        fi.stencil && s.stencil_write_mask != 0 && (writes_stencil(s.stencil_front) || writes_stencil(s.stencil_back));
    return {};
}

// Colour and alpha obey the same rules, so both go through one loop.
std::string check_blend(const DeviceObj& d, const BlendState& blend) {
    for (const BlendComponent* c : {&blend.color, &blend.alpha}) {
        // Vulkan ignores the factors for min and max, so any factor other than one would have no
        // effect; it is refused instead.
        if ((c->operation == BlendOperation::Min || c->operation == BlendOperation::Max) &&
            (c->src_factor != BlendFactor::One || c->dst_factor != BlendFactor::One))
            return "min and max blending need factors one";
        // The comparison depends on the dual-source factors standing at the end of the enum, from
        // Src1 on.
        if ((c->src_factor >= BlendFactor::Src1 || c->dst_factor >= BlendFactor::Src1) &&
            !d.features.contains(Feature::DualSourceBlending))
            return "dual-source factors require the feature dual-source-blending";
    }
    return {};
}

// Colour targets and their blending; fills the pipeline's colour formats.
std::string check_targets(const DeviceObj& d, const FragmentState& f, RenderPipelineObj& p) {
    const Limits& L = d.limits;
    if (f.targets.size() > L.max_color_attachments) return "more color targets than max_color_attachments";
    uint32_t bytes = 0;
    for (size_t i = 0; i < f.targets.size(); ++i) {
        const auto& t = f.targets[i];
        std::string at = "color target " + std::to_string(i) + ": ";
        // Pushed before the skip below, so an unused target keeps its place and index i means the
        // same in color_formats, in the targets and in the shader's output locations.
        p.color_formats.push_back(t.format);
        if (t.format == TextureFormat::Undefined) continue;
        const FormatInfo& fi = format_info(t.format);
        // One format becomes renderable through a feature, so the table alone does not decide.
        const bool renderable = fi.renderable || (t.format == TextureFormat::Rg11b10Ufloat &&
                                                  d.features.contains(Feature::Rg11b10UfloatRenderable));
        if (!renderable || fi.depth || fi.stencil)
            return at + "format " + std::string(format_name(t.format)) + " is not color-renderable";
        // Integer formats have no blending, and unfilterable float formats are refused along with
        // them.
        if (t.blend && (is_int_format(t.format) || fi.sample == TextureSampleType::UnfilterableFloat))
            return at + "format " + std::string(format_name(t.format)) + " cannot blend";
        // Every used target costs at least 4 bytes: one of 1 byte and one of 8 add up to 12.
        // Undefined targets have been skipped and cost nothing.
        bytes += std::max<uint32_t>(fi.color_bytes, 4);
        if (t.blend) {
            std::string why = check_blend(d, *t.blend);
            if (!why.empty()) return at + why;
        }
    }
    if (bytes > L.max_color_attachment_bytes_per_sample)
        return "color targets exceed max_color_attachment_bytes_per_sample";
    return {};
}

#ifdef ALDER_GPU_HAS_WGSL
// The stages' interfaces: vertex inputs against the attributes, fragment inputs against the vertex
// outputs, fragment outputs against the colour targets.
std::string check_interface(const RenderPipelineDescriptor& desc, const StageCode& vs, const StageCode& fs,
                            const std::map<uint32_t, VertexFormat>& locations, const RenderPipelineObj& p) {
    if (vs.reflected) {
        for (const auto& in : vs.info.vertex_inputs) {
            auto it = locations.find(in.location);
            const std::string at = "vertex input '" + in.name + "' at location " + std::to_string(in.location);
            if (it == locations.end()) return at + " has no vertex attribute";
            // Compares only the kind of number. The count of components may differ between
            // attribute and input.
            if (vertex_format_kind(it->second) != numeric_kind(in.scalar))
                return at + " does not match its attribute format";
        }
    }
    if (!desc.fragment || !fs.reflected) return {};
    if (vs.reflected) {
        // Goes from the inputs, so the vertex stage may write outputs that the fragment stage
        // leaves unread.
        for (const auto& in : fs.info.fragment_inputs) {
            auto it = std::find_if(vs.info.vertex_outputs.begin(), vs.info.vertex_outputs.end(),
                                   [&](const wgsl::InterfaceVar& v) { return v.location == in.location; });
            const std::string at = "fragment input '" + in.name + "' at location " + std::to_string(in.location);
            if (it == vs.info.vertex_outputs.end()) return at + " is not written by the vertex stage";
            // Between the stages the match is stricter than for attributes: both the scalar type
            // and the number of components must agree.
            if (it->scalar != in.scalar || it->components != in.components)
                return at + " does not have the type of vertex output '" + it->name + "'";
        }
    }
    for (size_t i = 0; i < p.color_formats.size(); ++i) {
        if (p.color_formats[i] == TextureFormat::Undefined) continue;
        auto it = std::find_if(fs.info.fragment_outputs.begin(), fs.info.fragment_outputs.end(),
                               [&](const wgsl::InterfaceVar& v) { return v.location == i; });
        if (it == fs.info.fragment_outputs.end()) {
            // A target without an output is fine as long as its write mask lets nothing through.
            // The lookup in targets is in range, since check_targets pushed one format for each of
            // them.
            if (desc.fragment->targets[i].write_mask != ColorWrites::None)
                return "color target " + std::to_string(i) + " has no fragment output";
            continue;
        }
        if (numeric_kind(it->scalar) != target_kind(p.color_formats[i]))
            return "fragment output " + std::to_string(i) + " does not match the format " +
                   std::string(format_name(p.color_formats[i]));
    }
    return {};
}
#endif

// Borrows the stage's code, so the StageCode must outlive the list. The name is the one that
// binding errors start with.
struct NamedStage {
    const StageCode* code;
    ShaderStage stage;
    const char* name;
};

// A pipeline's layout: the one given, or one derived from its shaders, with the shaders' bindings
// checked against it and the buffer sizes they read added to `min_sizes`. Null with `why` set on failure.
std::shared_ptr<PipelineLayoutObj> pipeline_layout(const Device& dev, const std::string& label,
                                                   const std::shared_ptr<PipelineLayoutObj>& given,
                                                   const std::vector<NamedStage>& stages,
                                                   std::vector<ShaderBufferSize>& min_sizes, std::string* why) {
    std::shared_ptr<PipelineLayoutObj> layout = given;
#ifdef ALDER_GPU_HAS_WGSL
    if (!layout) {
        std::vector<std::vector<BindGroupLayoutEntry>> groups;
        for (const NamedStage& s : stages) {
            // Only reflection tells which bindings a shader uses, so a single stage in SPIR-V or
            // GLSL rules out a derived layout.
            if (!s.code->reflected) {
                *why =
                    stages.size() > 1 ? "a derived layout needs WGSL shaders" : "a derived layout needs a WGSL shader";
                return nullptr;
            }
            add_auto_entries(s.code->info, s.stage, groups);
        }
        layout = derive_layout(dev, label, groups, why);
        if (!layout) return nullptr;
    }
    for (const NamedStage& s : stages) {
        if (!s.code->reflected) continue;
        std::string e = check_bindings(s.code->info, *layout, s.stage);
        if (!e.empty()) {
            *why = std::string(s.name) + " stage " + e;
            return nullptr;
        }
    }
    // A loop of its own, after all stages have passed, so min_sizes stays untouched when the
    // pipeline is refused.
    for (const NamedStage& s : stages)
        if (s.code->reflected) add_min_sizes(s.code->info, *layout, min_sizes);
#else
    (void)dev;
    (void)label;
    (void)min_sizes;
    // Without the WGSL translator no stage is ever reflected, so a pipeline without a layout of
    // its own always fails here.
    if (!layout)
        *why = stages.size() > 1 ? "a derived layout needs WGSL shaders" : "a derived layout needs a WGSL shader";
#endif
    return layout;
}

}  // namespace

RenderPipeline Device::create_render_pipeline(const RenderPipelineDescriptor& desc) const {
    BEGIN_CREATE(p, RenderPipelineObj, RenderPipeline, "RenderPipeline")
    if (!desc.vertex.module.is_valid())
        return fail("vertex shader module " + quote(desc.vertex.module.label()) + " is invalid");
    if (desc.fragment && !desc.fragment->module.is_valid())
        return fail("fragment shader module " + quote(desc.fragment->module.label()) + " is invalid");
    // An empty layout handle is no error: it asks pipeline_layout to derive one. Only a handle
    // that is given has to be valid and of this device.
    if (desc.layout && (!desc.layout.is_valid() || desc.layout.impl_->dev != impl_))
        return fail("pipeline layout " + quote(desc.layout.label()) + " is invalid or belongs to another device");

    // Filled by check_vertex_buffers and read again by check_interface, once the shaders are
    // known.
    std::map<uint32_t, VertexFormat> locations;
    // The checks run in a chain that stops at the first message. They also fill p on the way, and
    // all of them come before the shaders are compiled, the costly part.
    std::string why = check_vertex_buffers(d, desc.vertex, *p, locations);
    if (why.empty()) why = check_primitive(d, desc);
    if (why.empty() && desc.depth_stencil) why = check_depth_stencil(d, *desc.depth_stencil, *p);
    if (why.empty() && desc.fragment) why = check_targets(d, *desc.fragment, *p);
    // Such a pipeline would have neither colour nor depth to write.
    if (why.empty() && !desc.fragment && !desc.depth_stencil)
        why = "a pipeline without fragment stage needs a depth_stencil state";
    if (!why.empty()) return fail(why);
    p->sample_count = desc.multisample.count;
    p->strip_index_format = desc.primitive.strip_index_format;

    StageCode vs, fs;
    if (!stage_code(d, *desc.vertex.module.impl_, ShaderStage::Vertex, desc.vertex.entry_point, desc.vertex.constants,
                    &vs, &why))
        return fail(why);
    // Without a fragment stage fs stays as constructed, with no code and no reflection, which
    // check_interface relies on.
    if (desc.fragment && !stage_code(d, *desc.fragment->module.impl_, ShaderStage::Fragment, desc.fragment->entry_point,
                                     desc.fragment->constants, &fs, &why))
        return fail(why);
#ifdef ALDER_GPU_HAS_WGSL
    why = check_interface(desc, vs, fs, locations, *p);
    if (!why.empty()) return fail(why);
#endif
    std::vector<NamedStage> stages = {{&vs, ShaderStage::Vertex, "vertex"}};
    if (desc.fragment) stages.push_back({&fs, ShaderStage::Fragment, "fragment"});
    // A derived layout is stored in the pipeline, and get_bind_group_layout is how the caller
    // reaches its groups.
    p->layout = pipeline_layout(*this, desc.label, desc.layout.impl_, stages, p->min_sizes, &why);
    if (!p->layout) return fail(why);
    if (d.recording) {
        p->valid = true;
        record_created(d, desc, *p->layout);
        return handle;
    }
    // The stages are handed over as pointers into vs and fs, which live until the end of this
    // function.
    const VkResult r =
        vk_create_render_pipeline(d, desc, *p, {&vs.spirv, vs.entry.c_str()}, {&fs.spirv, fs.entry.c_str()});
    return done(r, p->pipeline, VK_OBJECT_TYPE_PIPELINE, ErrorType::Internal, "the driver failed to build it");
}

ComputePipeline Device::create_compute_pipeline(const ComputePipelineDescriptor& desc) const {
    BEGIN_CREATE(p, ComputePipelineObj, ComputePipeline, "ComputePipeline")
    if (!desc.module.is_valid()) return fail("shader module " + quote(desc.module.label()) + " is invalid");
    if (desc.layout && (!desc.layout.is_valid() || desc.layout.impl_->dev != impl_))
        return fail("pipeline layout " + quote(desc.layout.label()) + " is invalid or belongs to another device");
    StageCode cs;
    std::string why;
    if (!stage_code(d, *desc.module.impl_, ShaderStage::Compute, desc.entry_point, desc.constants, &cs, &why))
        return fail(why);
#ifdef ALDER_GPU_HAS_WGSL
    // Reads the workgroup size after overrides have been applied, as the reflection comes from the
    // translation for this pipeline. Shaders in SPIR-V or GLSL are not reflected and skip these
    // limits.
    if (cs.reflected) {
        const Limits& L = d.limits;
        const uint32_t* w = cs.info.workgroup_size;
        // The cast makes the whole product 64-bit: 65536 * 65536 * 1 would be 0 in 32 bits and
        // pass. The limits for each axis are tested first.
        if (w[0] > L.max_compute_workgroup_size_x || w[1] > L.max_compute_workgroup_size_y ||
            w[2] > L.max_compute_workgroup_size_z ||
            uint64_t(w[0]) * w[1] * w[2] > L.max_compute_invocations_per_workgroup)
            return fail("workgroup size exceeds the device limits");
        if (cs.info.workgroup_storage_size > L.max_compute_workgroup_storage_size)
            return fail("workgroup variables take " + std::to_string(cs.info.workgroup_storage_size) +
                        " bytes, more than max_compute_workgroup_storage_size " +
                        std::to_string(L.max_compute_workgroup_storage_size));
    }
#endif
    // The single stage in the list also selects the singular wording when a layout cannot be
    // derived.
    p->layout = pipeline_layout(*this, desc.label, desc.layout.impl_, {{&cs, ShaderStage::Compute, "compute"}},
                                p->min_sizes, &why);
    if (!p->layout) return fail(why);
    if (d.recording) {
        p->valid = true;
        record_created(d, desc, *p->layout);
        return handle;
    }
    const VkResult r = vk_create_compute_pipeline(d, *p, {&cs.spirv, cs.entry.c_str()});
    return done(r, p->pipeline, VK_OBJECT_TYPE_PIPELINE, ErrorType::Internal, "the driver failed to build it");
}

namespace {
// One body for both pipeline classes, which need only have valid, layout, dev and label in common.
template <typename Obj>
BindGroupLayout layout_at(Obj* p, const char* kind, uint32_t index) {
    // The order matters: a null pipeline is caught first, and an invalid one, whose layout may be
    // null, before the layout is read.
    if (!p || !p->valid || index >= p->layout->groups.size()) {
        // A handle without an object or device has nowhere to report to, but the caller still
        // receives an invalid layout object and not a null one.
        if (p && p->dev)
            p->dev->report(ErrorType::Validation, std::string(kind) + " " + quote(p->label) +
                                                      ": no bind group layout " + std::to_string(index));
        return BindGroupLayout(std::make_shared<BindGroupLayoutObj>());
    }
    // Shares the pipeline's own layout object and makes no copy, so bind groups made with it refer
    // to the same layout as the pipeline.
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
