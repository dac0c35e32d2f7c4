// The material system: ABI buffers and defaults, the custom-material registry and the recording
// of custom-material draws.
#include "engine/renderer/materials/material_system.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/stop.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "engine/renderer/textures/material_indirection.hpp"

namespace alder {

namespace {

using gpu::TextureFormat;
using gpu::TextureUsage;

gpu::TextureView texture_1x1(const gpu::Device& d, const gpu::Queue& q, const char* label, TextureFormat format,
                             const void* texel, size_t bytes) {
    gpu::Texture t = d.create_texture_with_data(q,
                                                {.label = label,
                                                 .size = {1, 1, 1},
                                                 .format = format,
                                                 .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst},
                                                texel, bytes);
    return t.create_view();
}

// With no extra usage nothing can write the buffer later, so it keeps the zeros that WebGPU
// initialises buffers with. The stub parameter blocks hold just that.
gpu::Buffer uniform_buffer(const gpu::Device& d, const char* label, uint64_t size,
                           gpu::BufferUsage extra = gpu::BufferUsage::None) {
    return d.create_buffer({.label = label, .size = size, .usage = gpu::BufferUsage::Uniform | extra});
}

gpu::BindGroupEntry buffer_at(uint32_t b, const gpu::Buffer& buf) { return {.binding = b, .buffer = buf}; }
gpu::BindGroupEntry view_at(uint32_t b, const gpu::TextureView& v) { return {.binding = b, .texture_view = v}; }
gpu::BindGroupEntry sampler_at(uint32_t b, const gpu::Sampler& s) { return {.binding = b, .sampler = s}; }

// Per-view stub entries 10-14 for the layout's optional bindings.
void optional_stub_entries(const MaterialSystem& ms, std::vector<gpu::BindGroupEntry>& e) {
    // Tests the flags stored with the layouts, so stubs appear exactly where
    // material_per_view_layout_entries added bindings. The VSM stubs are created only under the
    // same flag.
    if (ms.layouts.flags.vsm) {
        e.push_back(view_at(10, ms.vsm_page_table_stub));
        e.push_back(view_at(11, ms.stub_depth_array_view));
        e.push_back(buffer_at(12, ms.vsm_params_stub));
    }
    if (ms.layouts.flags.local_shadows) {
        e.push_back(view_at(13, ms.stub_depth_array_view));
        e.push_back(buffer_at(14, ms.local_shadow_params_stub));
    }
}

// Handles are 1-based and 0 means no material, so index - 1 is used only after the range test. The
// pointer goes into custom_materials and must not be kept across a registration, whose push_back
// can move the elements.
const CompiledMaterial* built_material(const MaterialSystem& ms, uint32_t index) {
    if (index == 0 || index > ms.custom_materials.size()) return nullptr;
    const CompiledMaterial& m = ms.custom_materials[index - 1];
    return m.state == CompiledMaterial::State::Built ? &m : nullptr;
}

// index must be at least 1, since index - 1 would wrap for 0; the callers make sure by calling
// built_material first. An empty slot, which is what registration leaves, falls back to the
// default group.
const gpu::BindGroup& material_group(const MaterialSystem& ms, uint32_t index) {
    if (index <= ms.material_bind_groups.size() && ms.material_bind_groups[index - 1])
        return *ms.material_bind_groups[index - 1];
    return ms.default_per_material_bg;
}

const gpu::BindGroup& draw_group(const MaterialSystem& ms, uint64_t slot) {
    if (slot >= ms.draw_bind_groups.size()) stop("every custom-material draw has a per-draw bind group");
    return ms.draw_bind_groups[slot];
}

bool drawable(const MaterialGeometry& g) {
    return g.vertex_buffer && g.index_buffer && g.vertex_buffer.size() > 0 && g.index_buffer.size() > 0 &&
           g.index_count > 0;
}

// The instance buffer of an instanced draw; none when the draw must be skipped, and a null
// entry (with ok) for a draw that is not instanced.
struct InstanceChoice {
    bool ok = true;
    const InstanceBufferEntry* entry = nullptr;
};
// An item that is not instanced, or names buffer 0, gives ok with no entry. An unknown or emptied
// buffer, or zero instances, gives ok false. With 2 buffers registered, id 2 reads element 1 and
// id 3 is refused.
InstanceChoice instance_choice(const MaterialSystem& ms, const MaterialDrawItem& d) {
    if (!d.instanced || d.instance_buffer == 0) return {};
    if (d.instance_buffer > ms.instance_buffers.size() || !ms.instance_buffers[d.instance_buffer - 1] ||
        d.instance_count == 0)
        return {.ok = false, .entry = nullptr};
    return {.ok = true, .entry = &*ms.instance_buffers[d.instance_buffer - 1]};
}

// A primitive with both buffers of its own starts at index 0 and vertex 0; otherwise it is a slice
// of the shared buffers. With arena_first_index 300 and index_count 36 the draw reads indices 300
// to 335 and adds arena_base_vertex to each. An empty lookup or an unknown mesh gives nullopt, and
// callers skip the draw.
std::optional<MaterialGeometry> primitive_geometry(const MaterialPrimitiveLookup& primitives,
                                                   const SharedGeometryBuffers& shared, const MaterialDrawItem& d) {
    const MaterialPrimitive* p = primitives ? primitives(d.mesh_key, d.primitive_index) : nullptr;
    if (!p) return std::nullopt;
    if (p->vertex_buffer && p->index_buffer)
        return MaterialGeometry{*p->vertex_buffer, *p->index_buffer, 0, p->index_count, 0};
    return MaterialGeometry{shared.vertex_buffer, shared.index_buffer, p->arena_first_index, p->index_count,
                            p->arena_base_vertex};
}

// A material that reads the scene has group 4 in its layout: without the scene inputs it cannot draw.
bool scene_inputs_ready(const MaterialSystem& ms, const CompiledMaterial& m) {
    return !m.reads_scene || ms.scene_inputs_bind_group.has_value();
}

void bind_geometry(gpu::RenderPassEncoder& pass, const MaterialGeometry& g) {
    pass.set_vertex_buffer(0, g.vertex_buffer);
    pass.set_index_buffer(g.index_buffer, gpu::IndexFormat::Uint32);
}

// Records ms.opaque_draws into one view and returns how many items were recorded. Bindings are set
// again only when the material changes between neighbours: drawable handles 2, 2, 5, 2 bind three
// times, as only the last one is remembered. Groups 0, 1, 2 and 4 follow the material, while group
// 3 and the buffers are set per item.
uint32_t view_walk(MaterialSystem& ms, gpu::RenderPassEncoder& pass, const MaterialViewPass& v,
                   const std::vector<uint32_t>* excluded, const MaterialPrimitiveLookup& primitives,
                   const SharedGeometryBuffers& shared,
                   const std::function<MeshBounds(const MaterialDrawItem&)>& bounds) {
    uint32_t drawn = 0;
    uint32_t bound = 0;  // material whose bindings are set; 0 = none
    bool skip_material = false;
    const CompiledMaterial* m = nullptr;
    for (const MaterialDrawItem& d : ms.opaque_draws) {
        // A non-null list turns on both tests, even when empty: listed materials are left out, and
        // so are handles outside material_flags or with a flag other than 1.
        if (excluded) {
            if (std::find(excluded->begin(), excluded->end(), d.material) != excluded->end()) continue;
            if (d.material == 0 || d.material > ms.material_flags.size() || ms.material_flags[d.material - 1] != 1)
                continue;
        }
        if (d.material != bound || bound == 0) {
            m = built_material(ms, d.material);
            // The null test has to stay first, because the later terms dereference m. Mirrored
            // views leave out translucent materials and those that read the scene.
            skip_material = !m || (v.mirror && (m->translucent || m->reads_scene)) || !scene_inputs_ready(ms, *m);
            // Set for a skipped material too, so that its following items take the skip below
            // without another lookup. Handle 0 is looked up each time, since bound == 0 means
            // nothing is set.
            bound = d.material;
            if (skip_material) continue;
            pass.set_pipeline(v.mirror && m->reflection_pipeline ? m->reflection_pipeline : m->pipeline);
            pass.set_bind_group(0, ms.per_frame_bg);
            // Without a group of its own the view uses per_view_bg_live, which
            // material_per_view_bind_group must have created before.
            pass.set_bind_group(1, v.per_view_bg ? *v.per_view_bg : ms.per_view_bg_live);
            pass.set_bind_group(2, material_group(ms, d.material));
            if (m->reads_scene) pass.set_bind_group(4, *ms.scene_inputs_bind_group);
        }
        if (skip_material) continue;
        std::optional<MaterialGeometry> g = primitive_geometry(primitives, shared, d);
        if (!g || !drawable(*g)) continue;
        const InstanceChoice inst = instance_choice(ms, d);
        // An instanced material's pipeline expects vertex buffer 1, so an item that has none to
        // bind is dropped.
        if (!inst.ok || (m->instanced && !inst.entry)) continue;
        pass.set_bind_group(3, draw_group(ms, d.draw_slot));
        bind_geometry(pass, *g);
        if (inst.entry) pass.set_vertex_buffer(1, inst.entry->buffer);
        const uint32_t count = inst.entry ? d.instance_count : 1;
        // Without a bounds function an inverted box is passed, min x 1 and max x 0, which
        // instance_tiles_runs answers with one run of all instances.
        instance_tiles_draw(inst.entry ? &inst.entry->tiles : nullptr, pass, *g, count, v.frustum, v.view,
                            bounds ? bounds(d) : MeshBounds{{1, 0, 0}, {0, 0, 0}});
        ++drawn;
    }
    return drawn;
}

}  // namespace

// Creates what a draw can bind before any scene data exists. Layouts come first because the bind
// groups are made from them, then default textures, samplers and buffers, then the groups that
// combine these. With a null indirection a new one is made and given fallbacks; a passed one is
// taken with its fallbacks untouched.
FamilyPtr<MaterialSystem> material_system_create(const gpu::Device& device, const gpu::Queue& queue,
                                                 MaterialAbiFlags flags,
                                                 std::shared_ptr<GlobalMaterialIndirection> indirection) {
    auto ms = family_make<MaterialSystem>();
    ms->layouts = material_abi_layouts_create(device, flags);

    // Per-frame and per-view buffers.
    ms->per_frame_buffer =
        uniform_buffer(device, "material_per_frame", kMaterialPerFrameBytes, gpu::BufferUsage::CopyDst);
    ms->per_frame_bg = device.create_bind_group({.label = "material_per_frame_bg",
                                                 .layout = ms->layouts.per_frame,
                                                 .entries = {buffer_at(0, ms->per_frame_buffer)}});
    // Copy source: the view block can be read back.
    ms->per_view_buffer = uniform_buffer(device, "material_per_view", kMaterialPerViewBytes,
                                         gpu::BufferUsage::CopyDst | gpu::BufferUsage::CopySrc);

    // Defaults.
    const uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t black16[8] = {};
    const uint8_t clear[4] = {};
    ms->white_view = texture_1x1(device, queue, "material_default_white", TextureFormat::Rgba8UnormSrgb, white, 4);
    ms->black_reflection_view =
        texture_1x1(device, queue, "material_default_black_reflection", TextureFormat::Rgba16Float, black16, 8);
    {
        gpu::Texture t =
            device.create_texture_with_data(queue,
                                            {.label = "material_default_array_stub",
                                             .size = {1, 1, 1},
                                             .format = TextureFormat::Rgba8Unorm,
                                             .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst},
                                            clear, 4);
        // The layout declares bindings 14 to 16 as arrays, so even a single layer has to be viewed
        // as D2Array.
        ms->array_stub_view = t.create_view(
            {.label = "material_default_array_stub_view", .dimension = gpu::TextureViewDimension::D2Array});
    }
    ms->default_sampler = device.create_sampler({.label = "material_default_samp",
                                                 .address_mode_u = gpu::AddressMode::Repeat,
                                                 .address_mode_v = gpu::AddressMode::Repeat,
                                                 .address_mode_w = gpu::AddressMode::ClampToEdge,
                                                 .mag_filter = gpu::FilterMode::Linear,
                                                 .min_filter = gpu::FilterMode::Linear,
                                                 .mipmap_filter = gpu::MipmapFilterMode::Linear,
                                                 .lod_min_clamp = 0.0f,
                                                 .lod_max_clamp = 32.0f,
                                                 .max_anisotropy = 1});
    ms->comparison_sampler = device.create_sampler({.label = "material_default_cmp_samp",
                                                    .lod_min_clamp = 0.0f,
                                                    .lod_max_clamp = 32.0f,
                                                    .compare = gpu::CompareFunction::LessEqual});
    {
        gpu::Texture depth =
            device.create_texture({.label = "material_stub_depth",
                                   .size = {1, 1, 1},
                                   .format = TextureFormat::Depth32Float,
                                   .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment});
        // One depth texture serves two shapes: the plain view for the cascade bindings, the array
        // view for the VSM pages and the local shadow maps.
        ms->stub_depth_view = depth.create_view();
        ms->stub_depth_array_view =
            depth.create_view({.label = "material_stub_depth_array", .dimension = gpu::TextureViewDimension::D2Array});
    }
    // These stubs exist only with the flag, and optional_stub_entries reads them under the same
    // condition. R32Uint fits the Uint sample type of binding 10.
    if (flags.vsm) {
        const uint32_t zero = 0;
        gpu::Texture pages =
            device.create_texture_with_data(queue,
                                            {.label = "material_vsm_page_table_stub",
                                             .size = {1, 1, 1},
                                             .format = TextureFormat::R32Uint,
                                             .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst},
                                            &zero, 4);
        ms->vsm_page_table_stub = pages.create_view({.dimension = gpu::TextureViewDimension::D2Array});
        ms->vsm_params_stub = uniform_buffer(device, "material_vsm_params_stub", kMaterialVsmParamsBytes);
    }
    ms->local_shadow_params_stub =
        uniform_buffer(device, "local_light_shadow_params_stub", kMaterialLocalShadowParamsBytes);

    {
        // metal_rough, emissive, base_color, shading_model, foliage_params (version 1, lobe mask 0).
        float factors[20] = {0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 0.5f, 0.5f, 0, 0};
        // These two slots hold integers, so their bits are copied in. Assigning 1 to the float
        // element would store 1.0f, whose bits read as an integer are 1065353216.
        const uint32_t version = 1, lobes = 0;
        std::memcpy(&factors[18], &version, 4);
        std::memcpy(&factors[19], &lobes, 4);
        // Mapping at creation lets the 80 bytes be written without CopyDst usage.
        // kMaterialFactorsBytes must be no smaller than that, and the buffer has to be unmapped
        // before the GPU uses it.
        ms->default_factors = device.create_buffer({.label = "material_default_factors",
                                                    .size = kMaterialFactorsBytes,
                                                    .usage = gpu::BufferUsage::Uniform,
                                                    .mapped_at_creation = true});
        std::memcpy(ms->default_factors.get_mapped_range(), factors, sizeof factors);
        ms->default_factors.unmap();
    }
    ms->default_user_params = uniform_buffer(device, "material_default_user_params", kMaterialUserParamsBytes);
    {
        std::vector<gpu::BindGroupEntry> e;
        // Follows per_material_entries binding by binding; leaving one out would make the group
        // invalid against the layout.
        for (uint32_t b = 0; b < 10; b += 2) {
            e.push_back(view_at(b, ms->white_view));
            e.push_back(sampler_at(b + 1, ms->default_sampler));
        }
        e.push_back(buffer_at(10, ms->default_factors));
        e.push_back(buffer_at(11, ms->default_user_params));
        e.push_back(view_at(12, ms->black_reflection_view));
        e.push_back(sampler_at(13, ms->default_sampler));
        for (uint32_t b = 14; b <= 16; ++b) e.push_back(view_at(b, ms->array_stub_view));
        e.push_back(sampler_at(17, ms->default_sampler));
        ms->default_per_material_bg = device.create_bind_group(
            {.label = "material_default_per_material_bg", .layout = ms->layouts.per_material, .entries = std::move(e)});
    }
    {
        // The per-view group made purely of defaults. It has the same shape as the list from
        // material_per_view_entries, which feeds per_view_bg_live.
        std::vector<gpu::BindGroupEntry> e = {
            buffer_at(0, ms->per_view_buffer),    view_at(1, ms->white_view),      sampler_at(2, ms->default_sampler),
            view_at(3, ms->white_view),           view_at(4, ms->white_view),      sampler_at(5, ms->default_sampler),
            view_at(6, ms->stub_depth_view),      view_at(7, ms->stub_depth_view), view_at(8, ms->stub_depth_view),
            sampler_at(9, ms->comparison_sampler)};
        optional_stub_entries(*ms, e);
        ms->per_view_bg = device.create_bind_group(
            {.label = "material_per_view_bg", .layout = ms->layouts.per_view, .entries = std::move(e)});
    }
    ms->scene_color_sampler = device.create_sampler({.label = "scene_color_samp",
                                                     .mag_filter = gpu::FilterMode::Linear,
                                                     .min_filter = gpu::FilterMode::Linear,
                                                     .mipmap_filter = gpu::MipmapFilterMode::Nearest});
    ms->scene_depth_sampler = device.create_sampler({.label = "scene_depth_samp"});
    ms->scene_inputs_stub_view = texture_1x1(device, queue, "scene_inputs_stub", TextureFormat::Rgba8Unorm, clear, 4);
    ms->scene_depth_stub_view = device
                                    .create_texture({.label = "scene_depth_stub",
                                                     .size = {1, 1, 1},
                                                     .format = TextureFormat::Depth32Float,
                                                     .usage = TextureUsage::TextureBinding})
                                    .create_view();

    // The global material indirection.
    if (indirection) {
        ms->indirection = std::move(indirection);
    } else {
        // Done this late because the fallbacks need the white view and the default sampler.
        ms->indirection = global_material_indirection_create(device);
        global_material_set_fallbacks(*ms->indirection, ms->white_view, ms->default_sampler);
    }
    return ms;
}

// Must run before a frame's draws are queued, or the last frame's items would be recorded again.
// Registered materials and their bind groups are untouched.
void material_system_frame_begin(MaterialSystem& ms) {
    ms.opaque_draws.clear();
    ms.translucent_draws.clear();
}

// Lists the renderer's resources in the layout's numbering and puts a default wherever the
// renderer has nothing to offer, because a bind group may not leave a binding out.
std::vector<gpu::BindGroupEntry> material_per_view_entries(const MaterialSystem& ms, const Renderer& r) {
    // The renderer holds no environment maps or BRDF table of its own yet: its fallback texture
    // and the material stubs stand in for them.
    const gpu::TextureView fallback =
        r.texture_store.textures.empty() ? ms.white_view : r.texture_store.textures[0].create_view();
    const ShadowResources* shadows = r.shadows.get();
    std::vector<gpu::BindGroupEntry> e = {buffer_at(0, ms.per_view_buffer),  view_at(1, fallback),
                                          sampler_at(2, ms.default_sampler), view_at(3, fallback),
                                          view_at(4, ms.white_view),         sampler_at(5, ms.default_sampler)};
    if (shadows) {
        for (uint32_t c = 0; c < 3; ++c) e.push_back(view_at(6 + c, shadows->cascade_views[c]));
        e.push_back(sampler_at(9, shadows->sampler));
    } else {
        for (uint32_t c = 0; c < 3; ++c) e.push_back(view_at(6 + c, ms.stub_depth_view));
        e.push_back(sampler_at(9, ms.comparison_sampler));
    }
    // The check also covers a renderer that asks for VSM while the layout was made without it, so
    // that case stops too when the page table is absent.
    if (r.virtual_shadows || ms.layouts.flags.vsm) {
        if (!shadows || !shadows->vsm_directional_page_table_array) stop("requested VSM requires a page table");
        // A layout made before the shadow resources lacks the bindings; they follow the layout.
        if (ms.layouts.flags.vsm) {
            e.push_back(view_at(10, shadows->vsm_directional_page_table_array));
            e.push_back(view_at(11, shadows->vsm_physical_depth_array));
            e.push_back(buffer_at(12, shadows->vsm_sampling_params));
        }
    }
    if (ms.layouts.flags.local_shadows) {
        // Without local-light shadow resources the stubs fill the layout's bindings.
        const LocalLightShadowResources* local =
            shadows && shadows->local_light.resources ? &*shadows->local_light.resources : nullptr;
        e.push_back(view_at(13, local ? local->maps_view : ms.stub_depth_array_view));
        e.push_back(buffer_at(14, local ? local->params_buffer : ms.local_shadow_params_stub));
    }
    return e;
}

// Replaces the live per-view group. A bind group keeps the views and buffers it was made with, so
// this has to run again after shadow resources or the first texture are replaced. Without a
// material system it does nothing.
void material_per_view_bind_group(Renderer& r) {
    if (!r.material_system) return;
    MaterialSystem& ms = *r.material_system;
    ms.per_view_bg_live = r.device.create_bind_group({.label = "material_per_view_bg_live",
                                                      .layout = ms.layouts.per_view,
                                                      .entries = material_per_view_entries(ms, r)});
    ms.per_view_changed = true;
    ++ms.per_view_rebuilds;
}

// Takes the layout flags from the state at this moment, so shadow settings changed later do not
// alter the layouts. The new system starts with no custom materials, and handles from a replaced
// one mean nothing in it. It leaves per_view_bg_live to material_per_view_bind_group.
void renderer_material_system_build(Renderer& r) {
    const bool vsm = r.virtual_shadows || (r.shadows && r.shadows->vsm.enabled);
    const MaterialAbiFlags flags{.vsm = vsm, .local_shadows = material_local_light_shadows()};
    r.material_system = material_system_create(r.device, r.queue, flags, r.texture_store.global_table);
}

gpu::Buffer scene_material_uniform_create(const gpu::Device& device, const gpu::Queue& queue,
                                          const std::array<uint8_t, kSceneMaterialUniformBytes>& factors) {
    gpu::Buffer b = device.create_buffer({.label = "scene_material_uniform",
                                          .size = kSceneMaterialUniformBytes,
                                          .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    queue.write_buffer(b, 0, factors.data(), factors.size());
    return b;
}

// Compiles the source and adds it to four parallel vectors, indexed by handle - 1, so the first
// success returns 1. A failed compile returns handle 0 with the error before anything is appended,
// which keeps the vectors the same length.
UserMaterialResult user_material_register(MaterialSystem& ms, const gpu::Device& device, const std::string& source,
                                          const UserMaterialFlags& flags) {
    MaterialDescription desc{.source = source,
                             .label = "user_material",
                             .root = kUserMaterialRoot,
                             .includes = {{kUserMaterialRoot, source}},
                             .vertex_buffers = {scene_vertex_buffer_layout()},
                             .color_formats = flags.color_formats,
                             .depth_format = flags.depth_format,
                             .blend_mode = flags.blend_mode,
                             .translucent = flags.translucent,
                             .reads_scene = flags.reads_scene,
                             .instanced = flags.instanced};
    MaterialCompileResult c = custom_material_compile(device, ms.layouts, desc);
    if (!c.material) return {.handle = 0, .error = c.error};
    // The kept raw source is resolved again with the user file in the caller includes.
    c.material->includes.clear();
    const uint64_t built = c.material->reflection_pipeline ? 2 : 1;
    // The sum saturates: at UINT64_MAX - 1, adding 2 gives UINT64_MAX instead of wrapping to 0.
    ms.pipelines_built = ms.pipelines_built > UINT64_MAX - built ? UINT64_MAX : ms.pipelines_built + built;
    ms.custom_materials.push_back(std::move(*c.material));
    ms.material_bind_groups.emplace_back();
    ResourceId id = ms.indirection ? global_material_register(*ms.indirection, GlobalMaterialRecord{}) : 0;
    ms.material_ids.push_back(static_cast<uint32_t>(id));
    // The planar walk accepts only flag 1, so a new material takes part in it at once.
    ms.material_flags.push_back(1);
    return {.handle = static_cast<uint32_t>(ms.custom_materials.size()), .error = std::nullopt};
}

// Records one draw, or returns false with nothing recorded, as the tests come before the first
// encoder call. With rebind false the caller vouches that this material's pipeline and groups 0,
// 1, 2 and 4 are still set.
bool material_draw_custom(MaterialSystem& ms, gpu::RenderPassEncoder& pass, const MaterialDrawItem& draw,
                          const MaterialGeometry& geometry, bool reactive, bool rebind) {
    const CompiledMaterial* m = built_material(ms, draw.material);
    if (!m) return false;
    // The reactive pipeline is built on demand by material_draw_custom_translucent_list; while it
    // is null the draw is refused.
    const gpu::RenderPipeline& pipeline = reactive ? m->reactive_pipeline : m->pipeline;
    if (!pipeline || !drawable(geometry) || !scene_inputs_ready(ms, *m)) return false;
    const InstanceChoice inst = instance_choice(ms, draw);
    // An instanced material's pipeline reads vertex buffer 1: without an instance buffer it cannot draw.
    if (!inst.ok || (m->instanced && !inst.entry)) return false;
    if (rebind) {
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, ms.per_frame_bg);
        pass.set_bind_group(1, ms.per_view_bg_live);
        pass.set_bind_group(2, material_group(ms, draw.material));
        if (m->reads_scene && ms.scene_inputs_bind_group) pass.set_bind_group(4, *ms.scene_inputs_bind_group);
    }
    pass.set_bind_group(3, draw_group(ms, draw.draw_slot));
    bind_geometry(pass, geometry);
    uint32_t instances = 1;
    if (inst.entry) {
        pass.set_vertex_buffer(1, inst.entry->buffer);
        instances = draw.instance_count;
    }
    pass.draw_indexed(geometry.index_count, instances, geometry.first_index, geometry.base_vertex, 0);
    return true;
}

// Draws the translucent list in its stored order, which matters for blending, and returns the
// number recorded. In reactive mode a missing pipeline is built just before its first use.
uint32_t material_draw_custom_translucent_list(MaterialSystem& ms, const gpu::Device& device,
                                               gpu::RenderPassEncoder& pass, const MaterialPrimitiveLookup& primitives,
                                               const SharedGeometryBuffers& shared, bool reactive) {
    uint32_t recorded = 0;
    std::optional<uint32_t> last;
    for (const MaterialDrawItem& d : ms.translucent_draws) {
        std::optional<MaterialGeometry> g = primitive_geometry(primitives, shared, d);
        if (!g) continue;
        // The range is tested here because the element is indexed directly below;
        // material_draw_custom checks the handle again for itself.
        if (reactive && d.material >= 1 && d.material <= ms.custom_materials.size()) {
            const uint32_t n = custom_material_pipeline_create(ms.custom_materials[d.material - 1], device);
            ms.pipelines_built = ms.pipelines_built == UINT64_MAX ? UINT64_MAX : ms.pipelines_built + n;
        }
        if (material_draw_custom(ms, pass, d, *g, reactive, last != d.material)) {
            // Updated only on success. If 3 draws, 4 is refused and 3 follows, the refused item
            // recorded nothing, so the bindings of 3 still hold and are not set again.
            last = d.material;
            ++recorded;
        }
    }
    return recorded;
}

uint32_t material_system_per_view_planar(MaterialSystem& ms, gpu::RenderPassEncoder& pass, const MaterialViewPass& v,
                                         const std::vector<uint32_t>& excluded,
                                         const MaterialPrimitiveLookup& primitives, const SharedGeometryBuffers& shared,
                                         const std::function<MeshBounds(const MaterialDrawItem&)>& bounds) {
    // Passing the address, even of an empty list, switches on the exclusion and flag tests in
    // view_walk.
    return view_walk(ms, pass, v, &excluded, primitives, shared, bounds);
}

uint32_t material_system_per_view_translucent(MaterialSystem& ms, gpu::RenderPassEncoder& pass,
                                              const MaterialViewPass& v, const MaterialPrimitiveLookup& primitives,
                                              const SharedGeometryBuffers& shared,
                                              const std::function<MeshBounds(const MaterialDrawItem&)>& bounds) {
    // A null list turns the exclusion and flag tests off. The items still come from
    // ms.opaque_draws, as in the planar walk.
    return view_walk(ms, pass, v, nullptr, primitives, shared, bounds);
}

// Turns a tile table into half-open runs of instances to draw: tiles outside the frustum are
// dropped, distant ones are cut to their leading instances, and runs that touch are joined to save
// draw calls. Without a filled table, a frustum and a usable mesh box, one run covers all
// instances.
std::vector<InstanceRun> instance_tiles_runs(const InstanceTileTable* table, uint32_t instance_count,
                                             const MaterialFrustum* frustum, const MaterialViewData& view,
                                             const MeshBounds& mb) {
    // The negated comparison also catches a NaN bound, which a plain greater-than test would let
    // through.
    if (!table || table->tiles.empty() || !(mb.min[0] <= mb.max[0]) || !frustum) {
        return {{0, instance_count}};
    }
    double diag2 = 0;
    for (int a = 0; a < 3; ++a) {
        const double e = double(mb.max[a]) - double(mb.min[a]);
        diag2 += e * e;
    }
    // Half the box diagonal, the radius of a sphere around the mesh box. Sides 2, 4, 4 give a
    // squared diagonal of 36 and a radius of 3.
    const float radius = float(0.5 * std::sqrt(diag2));
    // Thinning needs the lowest flag bit in both the view and the table.
    const bool thinning = (view.flags & 1u) && (table->flags & 1u);
    std::vector<InstanceRun> runs;
    std::optional<InstanceRun> pending;
    // Empty runs are dropped here, so a tile thinned to 0 instances yields no draw.
    auto flush = [&] {
        if (pending && pending->end > pending->first) runs.push_back(*pending);
        pending.reset();
    };
    for (const InstanceTile& t : table->tiles) {
        bool ordered = true;
        for (int a = 0; a < 3; ++a) ordered = ordered && t.box_min[a] <= t.box_max[a];
        bool visible = ordered;  // an unordered box cannot be tested: the tile is left out
        // Widens the tile box on each side in proportion to the mesh size: factor 2 with radius 3
        // adds 6.
        const float grow = t.margin_factor * radius;
        for (const auto& p : frustum->planes) {
            if (!visible) break;
            bool any = false;
            // The bits of c pick a corner: c = 5 takes max x, min y, max z. One corner on the
            // inner side satisfies a plane, so a tile is dropped only when all eight lie behind
            // the same one. A box near a frustum edge may be kept although unseen, which costs
            // time but loses nothing.
            for (int c = 0; c < 8 && !any; ++c) {
                const float x = (c & 1) ? t.box_max[0] + grow : t.box_min[0] - grow;
                const float y = (c & 2) ? t.box_max[1] + grow : t.box_min[1] - grow;
                const float z = (c & 4) ? t.box_max[2] + grow : t.box_min[2] - grow;
                any = p[0] * x + p[1] * y + p[2] * z + p[3] >= 0.0f;
            }
            visible = any;
        }
        if (!visible) {
            flush();
            continue;
        }
        uint32_t drawn = t.instance_count;
        if (thinning) {
            double d2 = 0;
            for (int a = 0; a < 3; ++a) {
                // The nearest point of the tile box, so a viewer inside the box gets distance 0.
                const float q = std::clamp(view.position[a], t.box_min[a], t.box_max[a]);
                const double e = double(view.position[a]) - double(q);
                d2 += e * e;
            }
            const float distance = float(std::sqrt(d2));
            const float span = table->end - table->start;
            // Runs from 0 at start to 1 at end. A zero span would divide by zero, so it becomes a
            // hard step at end instead.
            float tt = span != 0.0f ? (distance - table->start) / span : (distance >= table->end ? 1.0f : 0.0f);
            tt = std::isnan(tt) ? 0.0f : std::clamp(tt, 0.0f, 1.0f);
            // The level starts above 1 by band, which delays the first loss. With start 10, end
            // 50, band 0.25, min_fraction 0.25 and a low level_floor, distance 20 gives 1.25 -
            // 0.25 = 1, still the full tile, while distance 30 gives 0.75, or 75 of 100 instances.
            const float top = 1.0f + table->band;
            float level = std::max(top + tt * (table->min_fraction - top), t.level_floor);
            if (std::isnan(level)) level = 1.0f;  // non-finite thinning numbers draw the whole tile
            // Rounding up keeps at least one instance for a level above 0: level 0.1 of 5
            // instances is 0.5, drawn as 1.
            const float want = std::ceil(std::clamp(std::min(level, 1.0f), 0.0f, 1.0f) * float(t.instance_count));
            // A float cannot hold every large count: 16777219 becomes 16777220, and the min brings
            // it back to the real number.
            drawn = std::min<uint32_t>(t.instance_count, static_cast<uint32_t>(want));
        }
        // Joins only if the run so far ends where this tile begins. Whole tiles 0 to 9 and 10 to
        // 24 become one run from 0 to 25, end excluded; if the first is thinned to 6, its run ends
        // at 6 and two draws result.
        if (pending && pending->end == t.first_instance) {
            pending->end = t.first_instance + drawn;
        } else {
            flush();
            pending = InstanceRun{t.first_instance, t.first_instance + drawn};
        }
    }
    // The last run is still pending when the loop ends and would be lost without this.
    flush();
    return runs;
}

// Issues one indexed draw per run. The start of the run is passed as the first instance, so
// per-instance vertex data is fetched from that place in the buffer.
void instance_tiles_draw(const InstanceTileTable* table, gpu::RenderPassEncoder& pass, const MaterialGeometry& g,
                         uint32_t instance_count, const MaterialFrustum* frustum, const MaterialViewData& view,
                         const MeshBounds& mesh_bounds) {
    for (const InstanceRun& run : instance_tiles_runs(table, instance_count, frustum, view, mesh_bounds)) {
        // The single run of an uncut draw is returned without the flush test, so it can be empty
        // when instance_count is 0.
        if (run.end > run.first)
            pass.draw_indexed(g.index_count, run.end - run.first, g.first_index, g.base_vertex, run.first);
    }
}

}  // namespace alder
