/*
 * Draws transmissive shadow casters into three cascade colour and depth maps, then adds their
 * effect to the HDR target with one resolve pass. In a frame, transmitted_shadows_frame_decide
 * creates the state if it is wanted, transmitted_shadow_maps_render collects, culls and hashes the
 * casters and redraws stale cascades, and transmitted_shadow_resolve_record samples the maps. The
 * last two share the state held in the renderer and do nothing unless it, the opaque shadows and
 * the frame flag are all set. A caster with secondary UVs needs
 * transmitted_shadows_enable_for_material to have run first, because drawing it without that
 * pipeline stops the program.
 */
#include "engine/renderer/shadows/transmitted_shadows.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/stop.hpp"
#include "engine/core/switches.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/scene/arena.hpp"
#include "engine/renderer/passes/transparency_state.hpp"
#include "engine/renderer/scene/materials.hpp"
#include "engine/renderer/scene/records.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "engine/renderer/shadows/cascades.hpp"
#include "engine/renderer/shadows/shadow_pass.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"

namespace alder {

namespace shadow_wgsl {
extern const std::string_view transmitted_shadow_caster;
extern const std::string_view transmitted_shadow_resolve;
}  // namespace shadow_wgsl
namespace passes_wgsl {
extern const std::string_view sky_clouds;
}  // namespace passes_wgsl

namespace {

constexpr gpu::ShaderStage kF = gpu::ShaderStage::Fragment;

// Compares against max - b before adding, so the test itself cannot wrap; a sum that would
// overflow sticks at the maximum.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Leaves the text untouched and returns false when the anchor is absent.
bool replace_first(std::string& text, std::string_view anchor, std::string_view replacement) {
    const size_t at = text.find(anchor);
    if (at == std::string::npos) return false;
    text.replace(at, anchor.size(), replacement);
    return true;
}

// The search resumes behind the inserted text, so a replacement that contains the searched word is
// not expanded again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Hashes the raw bytes of the value, so T should have no padding: stray padding bytes would make
// equal values hash differently.
template <class T>
uint64_t fold(uint64_t h, const T& v) {
    return fnv1a(h, &v, sizeof v);
}

// State 2 marks an absent texture. Such a slot adds just the one presence byte, so leftover values
// in its other fields cannot change the hash and cause a needless redraw.
uint64_t fold_slot(uint64_t h, const LayeredTextureSlot& s) {
    const uint8_t present = s.state != 2 ? 1 : 0;
    h = fold(h, present);
    if (!present) return h;
    h = fold(h, s.state);
    h = fold(h, s.runtime_id);
    h = fold(h, s.source_index);
    h = fold(h, s.texcoord);
    h = fnv1a(h, s.uv_transform, sizeof s.uv_transform);
    return fold(h, s.rotation);
}

// Compares as floats, not as bytes: 0.0 and -0.0 match, while a matrix holding NaN differs even
// from itself and so keeps its cascade from being reused.
bool matrices_equal(const Mat4& a, const Mat4& b) {
    for (int i = 0; i < 16; ++i)
        if (!(a[i] == b[i])) return false;  // NaN never equals
    return true;
}

// Page number of a palette offset with 1024 joints to a page: 2053 gives 2053 >> 10 = 2. NaN and
// negative offsets count as 0, and values of 2^32 or more are clamped first, because converting
// them to uint32_t would be undefined.
uint32_t joint_page(float joint_offset) {
    const float v = std::isnan(joint_offset) ? 0.0f : std::max(joint_offset, 0.0f);
    const uint32_t u = v >= 4294967295.0f ? std::numeric_limits<uint32_t>::max() : uint32_t(v);
    return u >> 10;
}

// The other half of joint_page, with the same clamping: 2053 & 1023 = 5, the joint's place inside
// page 2. The two must keep the same page size, or a caster would read joints of another page.
float joint_in_page(float joint_offset) {
    const float v = std::isnan(joint_offset) ? 0.0f : std::max(joint_offset, 0.0f);
    const uint32_t u = v >= 4294967295.0f ? std::numeric_limits<uint32_t>::max() : uint32_t(v);
    return float(u & 1023u);
}

// Tells whether a node can really be drawn, beyond being visible and transmissive. A node whose
// material needs secondary UVs is refused when it has no such buffer, since the pipeline for it
// reads a second vertex buffer.
bool node_casts_transmitted(const SceneNode& n) {
    if (!node_occupied(n) || !n.visible || n.hidden || !n.casts_shadow) return false;
    if (!node_transmissive(n) || n.index_count == 0) return false;
    if (!n.vertex_buffer || !n.index_buffer || !n.refraction_bind_group) return false;
    return !(n.class_uv1_needed && !n.uv1_buffer);
}

}  // namespace

// Turns the caster WGSL into its secondary-UV form by text edits: a vertex input at location 7, an
// output at location 3, the copy between them, and a choice of UV set for the transmission and
// thickness lookups. The choice is made per material in the shader, by testing whether a rotation
// component is above 0.5. The anchors match whitespace exactly, so reformatting the shader source
// breaks them.
std::string transmitted_shadow_uv1_inject(std::string text) {
    replace_first(text, "    @location(5) weights: vec4<f32>,\n};",
                  "    @location(5) weights: vec4<f32>,\n@location(7) secondary_uv: vec2<f32>,\n};");
    replace_first(text, "    @location(2) model_scale: f32,\n};",
                  "    @location(2) model_scale: f32,\n@location(3) secondary_uv: vec2<f32>,\n};");
    replace_first(text, "    out.uv = v.uv;", "    out.uv = v.uv;\n    out.secondary_uv = v.secondary_uv;");
    replace_first(text, "    let transmission_uv = physical_uv(\n        in.uv,",
                  "    let transmission_source_uv = select(\nin.uv,\nin.secondary_uv,\nphysical.transmission_rotation.w > "
                  "0.5,\n);\nlet transmission_uv = physical_uv(\ntransmission_source_uv,");
    replace_first(text, "    let thickness_uv = physical_uv(\n        in.uv,",
                  "    let thickness_source_uv = select(\nin.uv,\nin.secondary_uv,\nphysical.thickness_rotation.z > "
                  "0.5,\n);\nlet thickness_uv = physical_uv(\nthickness_source_uv,");
    // Looks for the output field that the second replacement inserts; if that anchor has moved,
    // the program stops here with a clear message.
    if (text.find("@location(3) secondary_uv") == std::string::npos)
        stop("transmitted-shadow vertex ABI changed; UV1 injection must be updated");
    return text;
}

// The placeholder becomes a literal that has to agree with k_transmitted_map_size; change both
// together.
std::string transmitted_shadow_caster_text(bool uv1) {
    std::string text(shadow_wgsl::transmitted_shadow_caster);
    replace_all(text, "TRANSMITTED_SHADOW_MAP_SIZE", "1024.0");
    return uv1 ? transmitted_shadow_uv1_inject(std::move(text)) : text;
}

// WGSL has no include, so the two sources are joined into one module. They share a single scope,
// and neither may declare a name that the other already uses.
std::string transmitted_shadow_resolve_text() {
    return std::string(passes_wgsl::sky_clouds) + "\n" + std::string(shadow_wgsl::transmitted_shadow_resolve);
}

// Builds either caster form over the same pipeline layout, so bind groups stay valid when a pass
// switches between them. Culling is off, so thin or open surfaces cast from both sides. There is
// no blending: with the Less depth test the nearest surface overwrites the colour, whatever the
// draw order.
gpu::RenderPipeline transmitted_shadow_caster_shaders(const gpu::Device& device, const gpu::PipelineLayout& layout,
                                                      bool uv1) {
    const gpu::ShaderModule module = device.create_shader_module(
        {.label = uv1 ? "transmitted_shadow_caster_uv1_shader" : "transmitted_shadow_caster_shader",
         .code = transmitted_shadow_caster_text(uv1)});
    std::vector<gpu::VertexBufferLayout> buffers = {vertex3d_buffer_layout()};
    // Becomes vertex buffer slot 1, the slot that transmitted_shadow_maps_render fills for casters
    // with secondary UVs.
    if (uv1) buffers.push_back(secondary_uv_buffer_layout());
    return device.create_render_pipeline(
        {.label = uv1 ? "transmitted_shadow_caster_uv1_pipeline" : "transmitted_shadow_caster_pipeline",
         .layout = layout,
         .vertex = {.module = module, .entry_point = "vs_main", .buffers = buffers},
         .primitive = {.front_face = gpu::FrontFace::Ccw, .cull_mode = gpu::CullMode::None},
         .depth_stencil = gpu::DepthStencilState{.format = gpu::TextureFormat::Depth16Unorm,
                                                 .depth_write_enabled = true,
                                                 .depth_compare = gpu::CompareFunction::Less,
                                                 .depth_bias = 1,
                                                 .depth_bias_slope_scale = 1.0f},
         .fragment = gpu::FragmentState{
             .module = module, .entry_point = "fs_main", .targets = {{.format = gpu::TextureFormat::Rgba8Unorm}}}});
}

// Creates everything except the secondary-UV caster pipeline, which stays empty until a material
// asks for it. The blocker bind groups are made over the opaque views passed in, so the state
// belongs to those views.
TransmittedShadows transmitted_shadow_maps_create(const gpu::Device& device,
                                                  std::span<const gpu::TextureView, 3> opaque_views,
                                                  const gpu::BindGroupLayout& material_layout,
                                                  const gpu::BindGroupLayout& joint_layout) {
    TransmittedShadows t;
    const gpu::TextureUsage usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::RenderAttachment;
    for (uint32_t c = 0; c < 3; ++c) {
        t.color_maps[c] = device.create_texture({.label = "transmitted_shadow_color_" + std::to_string(c),
                                                 .size = {k_transmitted_map_size, k_transmitted_map_size, 1},
                                                 .format = gpu::TextureFormat::Rgba8Unorm,
                                                 .usage = usage});
    }
    for (uint32_t c = 0; c < 3; ++c) {
        t.depth_maps[c] = device.create_texture({.label = "transmitted_shadow_depth_" + std::to_string(c),
                                                 .size = {k_transmitted_map_size, k_transmitted_map_size, 1},
                                                 .format = gpu::TextureFormat::Depth16Unorm,
                                                 .usage = usage});
    }
    for (uint32_t c = 0; c < 3; ++c) {
        t.color_views[c] = t.color_maps[c].create_view();
        t.depth_views[c] = t.depth_maps[c].create_view();
    }
    t.draw_layout = device.create_bind_group_layout(
        {.label = "transmitted_shadow_draw_layout",
         .entries = {{.binding = 0,
                      .visibility = gpu::ShaderStage::Vertex | gpu::ShaderStage::Fragment,
                      .buffer = {.type = gpu::BufferBindingType::Uniform,
                                 .has_dynamic_offset = true,
                                 .min_binding_size = k_transmitted_draw_uniform_size}}}});
    // Holds one window per cascade, and each window has one slot per caster in the budget: 2048 x
    // 256 = 524288 bytes, times 3 = 1572864. Changing the budget or the slot size means changing
    // the window and buffer constants as well.
    t.draw_uniforms = device.create_buffer({.label = "transmitted_shadow_draw_uniforms",
                                            .size = k_transmitted_draw_buffer_size,
                                            .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    // The binding covers one 160-byte record at offset 0; the dynamic offset given at each draw
    // moves it to that caster's slot.
    t.draw_bind_group = device.create_bind_group(
        {.label = "transmitted_shadow_draw_bg",
         .layout = t.draw_layout,
         .entries = {{.binding = 0, .buffer = t.draw_uniforms, .offset = 0, .size = k_transmitted_draw_uniform_size}}});
    // Lets the caster's fragment stage read the opaque depth of the same cascade. This is why the
    // cached maps also depend on the opaque update counters.
    t.blocker_layout =
        device.create_bind_group_layout({.label = "transmitted_shadow_blocker_layout",
                                         .entries = {layout_entry::texture(0, kF, gpu::TextureSampleType::Depth)}});
    for (uint32_t c = 0; c < 3; ++c) {
        t.blocker_bind_groups[c] =
            device.create_bind_group({.label = "transmitted_shadow_blocker_bg",
                                      .layout = t.blocker_layout,
                                      .entries = {{.binding = 0, .texture_view = opaque_views[c]}}});
    }
    // The position in this list is the group number used while drawing: 0 draw record, 1 material,
    // 2 opaque depth, 3 joints.
    t.caster_pipeline_layout = device.create_pipeline_layout(
        {.label = "transmitted_shadow_caster_pipeline_layout",
         .bind_group_layouts = {t.draw_layout, material_layout, t.blocker_layout, joint_layout}});
    t.caster_pipeline = transmitted_shadow_caster_shaders(device, t.caster_pipeline_layout, false);

    // Bindings 0 to 3 are the uniforms, scene depth, albedo and material targets; 4 to 6 are the
    // cascade colour maps and 7 to 9 their depth maps. The bind group in
    // transmitted_shadow_resolve_record must follow the same numbering.
    std::vector<gpu::BindGroupLayoutEntry> e = {
        layout_entry::uniform(0, kF),
        layout_entry::texture(1, kF, gpu::TextureSampleType::Depth),
        layout_entry::texture(2, kF),
        layout_entry::texture(3, kF),
    };
    for (uint32_t b = 4; b < 7; ++b) e.push_back(layout_entry::texture(b, kF));
    for (uint32_t b = 7; b < 10; ++b) e.push_back(layout_entry::texture(b, kF, gpu::TextureSampleType::Depth));
    t.resolve_layout = device.create_bind_group_layout({.label = "transmitted_shadow_resolve_layout", .entries = e});
    t.resolve_shader = device.create_shader_module(
        {.label = "transmitted_shadow_resolve_shader", .code = transmitted_shadow_resolve_text()});
    t.resolve_pipeline_layout = device.create_pipeline_layout(
        {.label = "transmitted_shadow_resolve_pipeline_layout", .bind_group_layouts = {t.resolve_layout}});
    // Colour is source plus destination, so the shader's output is added to what the HDR target
    // already holds. The write mask below leaves out alpha, which keeps the target's own alpha.
    const gpu::BlendState add{.color = {gpu::BlendOperation::Add, gpu::BlendFactor::One, gpu::BlendFactor::One},
                              .alpha = {gpu::BlendOperation::Add, gpu::BlendFactor::One, gpu::BlendFactor::Zero}};
    t.resolve_pipeline = device.create_render_pipeline(
        {.label = "transmitted_shadow_resolve_pipeline",
         .layout = t.resolve_pipeline_layout,
         .vertex = {.module = t.resolve_shader, .entry_point = "vs_main"},
         .primitive = {.front_face = gpu::FrontFace::Ccw, .cull_mode = gpu::CullMode::None},
         .fragment = gpu::FragmentState{
             .module = t.resolve_shader,
             .entry_point = "fs_main",
             .targets = {{.format = gpu::TextureFormat::Rgba16Float,
                          .blend = add,
                          .write_mask = gpu::ColorWrites::Red | gpu::ColorWrites::Green | gpu::ColorWrites::Blue}}}});
    t.resolve_uniforms = device.create_buffer({.label = "transmitted_shadow_resolve_uniforms",
                                               .size = k_transmitted_resolve_uniform_size,
                                               .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    return t;
}

namespace {

// Gives the buffer defined contents before the first resolve: identity matrices and a 1 x 1 target
// size instead of zeros, which could be neither inverted nor divided by.
void resolve_uniforms_initial(TransmittedShadows& t, const gpu::Queue& queue) {
    TransmittedResolveUniforms u{};
    const Mat4 id = mat4_identity();
    std::memcpy(u.inv_vp, id.data(), 64);
    for (auto& m : u.cascade_vps) std::memcpy(m, id.data(), 64);
    u.target_size[0] = u.target_size[1] = 1.0f;
    queue.write_buffer(t.resolve_uniforms, 0, &u, sizeof u);
}

}  // namespace

// Can be called repeatedly: existing state is kept and reported as success before the switch is
// even looked at. Otherwise it needs the opaque cascades, whose views become the blockers, and the
// refractive material layout. While either is absent it returns false and changes nothing, so a
// later call can still succeed.
bool transmitted_shadows_enable(Renderer& r) {
    if (r.transmitted_shadows) return true;
    if (!transmitted_shadows_enabled() || !r.shadows || !r.transparency) return false;
    const TransparencyState& tp = *r.transparency;
    if (!tp.refractive_material_layout) return false;
    r.transmitted_shadows = family_make<TransmittedShadows>(transmitted_shadow_maps_create(
        r.device, std::span<const gpu::TextureView, 3>(r.shadows->cascade_views), tp.refractive_material_layout,
        r.joint_layout));
    resolve_uniforms_initial(*r.transmitted_shadows, r.queue);
    // Counts the plain caster pipeline and the resolve pipeline.
    r.pipelines_built_total = saturating_add(r.pipelines_built_total, 2);
    return true;
}

// Prepares for a material that may use secondary UVs. The pipeline is built at most once per
// state, and it has to exist before transmitted_shadow_maps_render meets a caster with a secondary
// UV buffer.
void transmitted_shadows_enable_for_material(Renderer& r) {
    if (!transmitted_shadows_enabled() || !r.shadows_enabled) return;
    transmitted_shadows_enable(r);
    // Checks the pointer because enabling may have failed; in that case there is no pipeline
    // layout to build on.
    if (!r.transmitted_shadows || r.transmitted_shadows->uv1_caster_pipeline) return;
    TransmittedShadows& t = *r.transmitted_shadows;
    t.uv1_caster_pipeline = transmitted_shadow_caster_shaders(r.device, t.caster_pipeline_layout, true);
    r.pipelines_built_total = saturating_add(r.pipelines_built_total, 1);
}

// Goes field by field instead of hashing the whole struct, so padding and the stale contents of
// absent texture slots stay out of the key.
uint64_t transmission_material_fold(uint64_t key, const TransmissionInputs& t) {
    key = fold(key, t.enabled);
    for (const float v : {t.transmission_factor, t.ior, t.thickness_factor, t.attenuation_distance,
                          t.attenuation_color[0], t.attenuation_color[1], t.attenuation_color[2], t.thickness_scale})
        key = fold(key, v);
    key = fold_slot(key, t.transmission_texture);
    return fold_slot(key, t.thickness_texture);
}

Frustum transmitted_cascade_frustum(const std::array<Mat4, 3>& matrices, uint32_t i) {
    return cascade_frustum(matrices, i);
}

// Gathers drawable casters with their buffers, bounds, tint and a hash of the inputs that shape
// their shadow. The order is stable for an unchanged scene, and that matters twice: the cascade
// hash depends on it, and so does which casters survive the budget.
std::vector<TransmittedCaster> transmitted_casters_collect(Renderer& r, const Scene& scene) {
    std::vector<TransmittedCaster> out;
    uint64_t live = 0;
    for (const SceneNode& n : scene.nodes) {
        if (!node_occupied(n)) continue;
        // Counts occupied nodes, including those that cast nothing here, so the number is the
        // node's position among live nodes, not among casters.
        const uint64_t index = live++;
        if (!node_casts_transmitted(n)) continue;
        TransmittedCaster c;
        c.vertex_buffer = n.vertex_buffer;
        c.index_buffer = n.index_buffer;
        c.material_bind_group = n.refraction_caster_bind_group ? n.refraction_caster_bind_group : n.refraction_bind_group;
        if (n.class_uv1_needed) c.uv1_buffer = n.uv1_buffer;
        c.model = node_model(n);
        // A NaN or infinite opacity is drawn as fully opaque, so it cannot spread into the colour
        // map.
        const float opacity = std::isfinite(n.opacity) ? n.opacity : 1.0f;
        c.tint = {n.base_color[0], n.base_color[1], n.base_color[2], opacity};
        c.index_count = n.index_count;
        std::memcpy(c.bounds_min, n.world_bounds_min, sizeof c.bounds_min);
        std::memcpy(c.bounds_max, n.world_bounds_max, sizeof c.bounds_max);
        // The leading byte is 0 for scene nodes and 1 for cached models, which keeps the two kinds
        // apart even if the fields that follow should match.
        uint64_t h = fold(kFnvOffset, uint8_t(0));
        h = fold(h, index);
        h = fnv1a(h, c.model.data(), 64);
        h = transmission_material_fold(h, n.transmission);
        h = fold(h, n.textures[0]);
        h = fnv1a(h, n.base_color, sizeof n.base_color);
        h = fold(h, n.opacity);
        // What else the caster shader reads (metallic, alpha mode, texture rows) and the geometry.
        const MaterialKey material = material_key_build(n);
        h = fnv1a(h, &material, sizeof material);
        h = fold(h, n.shadow_revision);
        c.hash = h;
        out.push_back(std::move(c));
    }
    const ScenePassState* sp = r.scene_pass.get();
    if (!sp || sp->models.empty() || sp->primitives.empty()) return out;
    const uint32_t shadow_frame = r.shadows ? r.shadows->frame_counter : 0;
    for (const CachedModel& m : sp->models) {
        const ModelPrimitive* p = cached_model_primitive(sp->primitives, m);
        if (!p || p->transmission_enabled != 1 || !finite_positive(p->transmission_factor) ||
            !p->refraction_bind_group)
            continue;
        TransmittedCaster c;
        if (p->refraction_uv1) {
            // Without its secondary UVs the primitive cannot use the pipeline it needs, so it is
            // left out instead of being drawn with the wrong coordinates.
            if (!p->refraction_uv1_buffer) continue;
            c.uv1_buffer = p->refraction_uv1_buffer;
        }
        if (p->vertex_buffer) {
            c.vertex_buffer = *p->vertex_buffer;
            if (p->index_buffer) c.index_buffer = *p->index_buffer;
        } else if (r.gpu_driven) {
            c.vertex_buffer = r.gpu_driven->arena.vertex_buffer;
            c.index_buffer = r.gpu_driven->arena.index_buffer;
            if (p->refraction_uv1) {
                // The secondary UVs hold only this primitive: address its slice from vertex 0.
                c.vertex_offset = p->vertex_offset;
                c.index_offset = p->index_offset;
            } else {
                // The draw call itself picks the range out of the shared arena. This does not work
                // with a secondary UV buffer, because the base vertex shifts every bound vertex
                // buffer and would run past the slice's own UVs.
                c.first_index = p->arena_first_index;
                c.base_vertex = p->arena_base_vertex;
            }
        }
        // Also drops a primitive that has its own vertex buffer but no index buffer, and one that
        // has neither while no arena exists.
        if (!c.vertex_buffer || !c.index_buffer) continue;
        c.material_bind_group = p->refraction_caster_bind_group ? p->refraction_caster_bind_group : p->refraction_bind_group;
        c.model = m.transform;
        c.index_count = p->index_count;
        // Bit 0 says the model carries its own bounds, which are used as they are; otherwise the
        // primitive's local box is transformed by the model matrix.
        if (m.explicit_bounds & 1) {
            std::memcpy(c.bounds_min, m.bounds_min, sizeof c.bounds_min);
            std::memcpy(c.bounds_max, m.bounds_max, sizeof c.bounds_max);
        } else {
            const Aabb box = aabb_transform(m.transform, {{p->local_min[0], p->local_min[1], p->local_min[2]},
                                                          {p->local_max[0], p->local_max[1], p->local_max[2]}});
            std::memcpy(c.bounds_min, box.min.data(), sizeof c.bounds_min);
            std::memcpy(c.bounds_max, box.max.data(), sizeof c.bounds_max);
        }
        c.joint_offset = m.joint_offset;
        c.skinned = m.skinned != 0;
        uint64_t h = fold(kFnvOffset, uint8_t(1));
        h = fold(h, m.mesh_key);
        h = fold(h, m.primitive_index);
        h = fnv1a(h, c.model.data(), 64);
        h = fold(h, p->transmission_enabled);
        h = fold(h, p->transmission_factor);
        h = fold(h, p->refraction_uv1);
        h = fold(h, p->layered_refractive);
        h = fold(h, p->material_id);
        h = fold(h, p->base_texture);
        h = fnv1a(h, c.tint.data(), 16);
        // A new pose changes none of the fields hashed above. Mixing in the shadow frame counter
        // makes the hash change along with it, so skinned casters are redrawn instead of leaving a
        // frozen shadow.
        if (m.skinned) h = fold(h, uint64_t(shadow_frame));
        c.hash = h;
        out.push_back(std::move(c));
    }
    return out;
}

// Decides before any pass is recorded and creates the state only when something wants it. An
// imported transmission frame is enough by itself; otherwise the scan ends at the first suitable
// node.
bool transmitted_shadows_frame_decide(Renderer& r, const Scene& scene) {
    if (!transmitted_shadows_enabled() || !r.physical_transmission || !r.shadows_enabled) return false;
    bool wanted = r.imported_transmission_frame;
    if (!wanted && r.scene_transmission && scene.has_transmissive_nodes) {
        for (const SceneNode& n : scene.nodes) {
            // Looser than node_casts_transmitted, as it does not ask for vertex, index or
            // secondary UV buffers. A frame may therefore be accepted and still collect no
            // casters.
            if (node_occupied(n) && n.visible && !n.hidden && n.casts_shadow && n.index_count > 0 &&
                node_transmissive(n) && n.refraction_bind_group) {
                wanted = true;
                break;
            }
        }
    }
    if (!wanted) return false;
    return transmitted_shadows_enable(r);
}

// For each cascade: cull the casters, hash the survivors, skip the cascade if nothing changed,
// otherwise upload the draw records and redraw the map. A skipped cascade keeps its stored
// textures and is reported as not rendered.
TransmittedMapsReport transmitted_shadow_maps_render(Renderer& r, gpu::CommandEncoder& encoder, Profiler& profiler,
                                                     const Scene& scene) {
    TransmittedMapsReport report;
    if (!r.transmitted_shadows_frame || !r.transmitted_shadows || !r.shadows) return report;
    // The state is out of the renderer while the maps are drawn.
    FamilyPtr<TransmittedShadows> held = std::move(r.transmitted_shadows);
    TransmittedShadows& t = *held;
    t.budget_warned = false;  // reported once per frame
    const std::vector<TransmittedCaster> casters = transmitted_casters_collect(r, scene);
    report.collected = uint32_t(std::min<size_t>(casters.size(), std::numeric_limits<uint32_t>::max()));
    t.caster_count = report.collected;
    const ShadowResources& s = *r.shadows;
    std::array<Mat4, 3> cascades;
    for (uint32_t c = 0; c < 3; ++c) std::memcpy(cascades[c].data(), s.cascade_vps[c].data(), 64);
    // The casters read the opaque depth, so a redrawn opaque cascade makes the matching map stale
    // even when no transmissive caster changed. Without a pass state the counters are all zero.
    const std::array<uint64_t, 3> opaque_counters =
        s.pass_state ? s.pass_state->update_counters : std::array<uint64_t, 3>{};
    profiler_begin_scope(profiler, "transmitted_shadow_maps");
    std::vector<uint8_t> staging;
    for (uint32_t c = 0; c < 3; ++c) {
        const Frustum frustum = transmitted_cascade_frustum(cascades, c);
        std::vector<size_t> visible;
        uint64_t hash = kFnvOffset;
        for (size_t i = 0; i < casters.size(); ++i) {
            const TransmittedCaster& k = casters[i];
            // An inverted x range means the bounds are unknown; such a caster skips the frustum
            // test and goes into every cascade.
            const bool bounded = !(k.bounds_min[0] > k.bounds_max[0]);
            if (bounded && frustum_culls_aabb(frustum, k.bounds_min, k.bounds_max)) continue;
            visible.push_back(i);
            // Taken in order and before the budget cut, so a caster entering, leaving or changing
            // places alters the hash, even one beyond the budget. With no visible caster the hash
            // keeps its start value, so an empty cascade is cleared once and then reused.
            hash = fold(hash, k.hash);
        }
        // Nothing is cached before the first run, so that run draws all three cascades.
        if (t.cached_cascades && matrices_equal(cascades[c], (*t.cached_cascades)[c]) && hash == t.cached_hashes[c] &&
            opaque_counters[c] == t.cached_opaque_counters[c])
            continue;
        if (visible.size() > k_transmitted_caster_budget) {
            if (!t.budget_warned) {
                std::fprintf(stderr,
                             "alder transmitted shadows: caster budget exceeded (%zu > %u); keeping deterministic "
                             "submission prefix\n",
                             casters.size(), k_transmitted_caster_budget);
                t.budget_warned = true;
            }
            // Keeps the first casters in collection order. The draw uniform window has room for
            // exactly this many slots, so more would write into the next cascade's window.
            visible.resize(k_transmitted_caster_budget);
        }
        // A record takes 160 of its 256 bytes and the rest stays zero. The wider slot meets
        // WebGPU's default 256-byte alignment for dynamic uniform offsets.
        staging.assign(visible.size() * k_transmitted_slot, 0);
        for (size_t j = 0; j < visible.size(); ++j) {
            const TransmittedCaster& k = casters[visible[j]];
            TransmittedDrawUniforms u{};
            std::memcpy(u.light_vp, cascades[c].data(), 64);
            std::memcpy(u.model, k.model.data(), 64);
            std::memcpy(u.tint, k.tint.data(), 16);
            u.misc[0] = joint_in_page(k.joint_offset);
            u.misc[1] = k.skinned ? 1.0f : 0.0f;
            std::memcpy(staging.data() + j * k_transmitted_slot, &u, sizeof u);
        }
        // Queue writes take effect before the recorded passes are submitted, so a window shared by
        // the cascades would leave all three passes reading the last cascade's records. Cascade 1
        // starts at byte 524288.
        const uint64_t window = uint64_t(c) * k_transmitted_cascade_window;
        if (!staging.empty()) r.queue.write_buffer(t.draw_uniforms, window, staging.data(), staging.size());
        // Clearing to white and depth 1.0 stands for no caster: light passes unchanged where
        // nothing is drawn. Both attachments are stored, since the resolve samples them and later
        // frames may reuse them.
        gpu::RenderPassEncoder pass = encoder.begin_render_pass(
            {.label = "transmitted_shadow_map",
             .color_attachments = {{.view = t.color_views[c],
                                    .load_op = gpu::LoadOp::Clear,
                                    .store_op = gpu::StoreOp::Store,
                                    .clear_value = {1.0, 1.0, 1.0, 1.0}}},
             .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = t.depth_views[c],
                                                                               .depth_load_op = gpu::LoadOp::Clear,
                                                                               .depth_store_op = gpu::StoreOp::Store,
                                                                               .depth_clear_value = 1.0f},
             .timestamp_writes = profiler_pass_timestamps(profiler, "transmitted_shadow_maps")});
        pass.set_bind_group(2, t.blocker_bind_groups[c]);
        pass.set_bind_group(3, r.joint_bg);
        // Zero matches the main joint group bound just above, so casters on page 0 need no
        // rebinding.
        uint32_t bound_page = 0;
        int bound_pipeline = -1;
        for (size_t j = 0; j < visible.size(); ++j) {
            const TransmittedCaster& k = casters[visible[j]];
            const uint32_t page = joint_page(k.joint_offset);
            if (page != bound_page) {
                // Page 0 is the main joint group and page n is joint_pages[n - 1]: offset 2053
                // lies on page 2 and binds joint_pages[1]. A page beyond the list falls back to
                // the main group.
                const bool extra = page >= 1 && page <= r.joint_pages.size();
                pass.set_bind_group(3, extra ? r.joint_pages[page - 1].bind_group : r.joint_bg);
                bound_page = page;
            }
            const int want = k.uv1_buffer ? 1 : 0;
            // Starts at -1, so the first caster always sets a pipeline; after that it is set only
            // when the UV form changes.
            if (want != bound_pipeline) {
                if (want == 1 && !t.uv1_caster_pipeline)
                    stop("UV1 transmitted-shadow pipeline initialized on material use");
                pass.set_pipeline(want == 1 ? *t.uv1_caster_pipeline : t.caster_pipeline);
                bound_pipeline = want;
            }
            // Slot 3 of cascade 1 lies at 524288 + 3 x 256 = 525056. The largest possible offset
            // is 1572608, so the narrowing to 32 bits loses nothing.
            const uint32_t offset = uint32_t(window + j * k_transmitted_slot);
            pass.set_bind_group(0, t.draw_bind_group, std::span<const uint32_t>(&offset, 1));
            pass.set_bind_group(1, k.material_bind_group);
            // An offset at or past the end would leave nothing to bind, so it stops here, before
            // the slices are made.
            if (k.vertex_offset >= k.vertex_buffer.size() || k.index_offset >= k.index_buffer.size())
                stop("buffer slices can not be empty");
            pass.set_vertex_buffer(0, k.vertex_buffer, k.vertex_offset);
            if (k.uv1_buffer) pass.set_vertex_buffer(1, *k.uv1_buffer);
            pass.set_index_buffer(k.index_buffer, gpu::IndexFormat::Uint32, k.index_offset);
            pass.draw_indexed(k.index_count, 1, k.first_index, k.base_vertex, 0);
        }
        pass.end();
        // Recorded only for a cascade that was redrawn; a skipped one already holds these same
        // values.
        t.cached_hashes[c] = hash;
        t.cached_opaque_counters[c] = opaque_counters[c];
        report.rendered[c] = true;
        report.draws[c] = uint32_t(visible.size());
    }
    // Can be stored whole, because a skipped cascade was skipped only after its matrix compared
    // equal.
    t.cached_cascades = cascades;
    profiler_end_scope(profiler, "transmitted_shadow_maps");
    // Must be handed back on the way out: otherwise the resolve would find no state, and the next
    // frame would build every map and pipeline anew with an empty cache.
    r.transmitted_shadows = std::move(held);
    return report;
}

// Record this after transmitted_shadow_maps_render on the same frame, since it samples the maps
// drawn there. The uniforms are rewritten on each call, while the bind group is kept for as long
// as the scene targets stay the same.
bool transmitted_shadow_resolve_record(Renderer& r, gpu::CommandEncoder& encoder, Profiler& profiler, uint32_t width,
                                       uint32_t height) {
    if (!r.transmitted_shadows_frame || !r.transmitted_shadows || !r.shadows) return false;
    TransmittedShadows& t = *r.transmitted_shadows;
    namespace lo = lighting_offset;
    TransmittedResolveUniforms u{};
    const Mat4 inv = mat4_inverse(r.camera_matrices[kCamViewProj]);
    std::memcpy(u.inv_vp, inv.data(), 64);
    for (uint32_t c = 0; c < 3; ++c) std::memcpy(u.cascade_vps[c], r.shadows->cascade_vps[c].data(), 64);
    for (int i = 0; i < 3; ++i) u.camera_pos[i] = r.camera_position[i];
    for (int i = 0; i < 3; ++i) u.cascade_splits[i] = r.shadows->splits[i];
    // Reads four components because w carries the intensity; the colour below takes three and
    // leaves its w at zero.
    for (int i = 0; i < 4; ++i) u.sun_dir[i] = r.lighting.f32(lo::light_dir + 4 * i);
    for (int i = 0; i < 3; ++i) u.sun_color[i] = r.lighting.f32(lo::light_color + 4 * i);
    for (int i = 0; i < 4; ++i) u.wind[i] = r.lighting.f32(lo::wind + 4 * i);
    // The albedo target's alpha already carries the cloud shadow.
    for (int i = 1; i < 4; ++i) u.cloud[i] = r.cloud[i];
    u.cloud[0] = 0.0f;
    // A zero width or height becomes 1, so the shader does not receive an empty target size.
    u.target_size[0] = float(std::max<uint32_t>(width, 1));
    u.target_size[1] = float(std::max<uint32_t>(height, 1));
    r.queue.write_buffer(t.resolve_uniforms, 0, &u, sizeof u);
    RenderTargets& rt = r.targets;
    const std::array<gpu::TextureView, 3> inputs = {rt.depth[0].view, rt.albedo.view, rt.material.view};
    // The scene target views can be replaced, for instance on a resize, and a bind group over the
    // old ones would sample stale textures. The maps' own views need no comparison, as they are
    // created together with this state.
    if (!t.resolve_bind_group || inputs != t.resolve_inputs) {
        std::vector<gpu::BindGroupEntry> e = {{.binding = 0, .buffer = t.resolve_uniforms},
                                              {.binding = 1, .texture_view = inputs[0]},
                                              {.binding = 2, .texture_view = inputs[1]},
                                              {.binding = 3, .texture_view = inputs[2]}};
        for (uint32_t c = 0; c < 3; ++c) e.push_back({.binding = 4 + c, .texture_view = t.color_views[c]});
        for (uint32_t c = 0; c < 3; ++c) e.push_back({.binding = 7 + c, .texture_view = t.depth_views[c]});
        t.resolve_bind_group = r.device.create_bind_group(
            {.label = "transmitted_shadow_resolve_bg", .layout = t.resolve_layout, .entries = e});
        t.resolve_inputs = inputs;
    }
    profiler_begin_scope(profiler, "transmitted_shadow_resolve");
    // Loads the HDR target instead of clearing it, because the pipeline adds to the lit scene
    // already there. No depth attachment is used; the scene depth comes in as a texture.
    gpu::RenderPassEncoder pass = encoder.begin_render_pass(
        {.label = "transmitted_shadow_resolve",
         .color_attachments = {{.view = rt.hdr.view, .load_op = gpu::LoadOp::Load, .store_op = gpu::StoreOp::Store}},
         .timestamp_writes = profiler_pass_timestamps(profiler, "transmitted_shadow_resolve")});
    pass.set_pipeline(t.resolve_pipeline);
    pass.set_bind_group(0, t.resolve_bind_group);
    // Three vertices without a vertex buffer: the vertex shader has to derive the one covering
    // triangle from the vertex index.
    pass.draw(3, 1, 0, 0);
    pass.end();
    profiler_end_scope(profiler, "transmitted_shadow_resolve");
    return true;
}

}  // namespace alder

