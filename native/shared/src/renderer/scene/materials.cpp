/*
 * Turns the material inputs of scene nodes into what the GPU reads: uniform blocks, bind groups
 * and reference-counted records for GPU-driven draws. The refresh walks the nodes, rebuilds the
 * objects of those that are dirty or lack a binding, and then settles each node's global record.
 * The uniform block and the record key take their factors through the same clamping helpers, so
 * both see the same values. Record ids that lose their last user collect in the scene and are
 * handed to the services at the start and end of a refresh. The mesh-card projection and the
 * iridescence record are separate pure conversions.
 */
#include "engine/renderer/scene/materials.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/materials/layered_pbr_model.hpp"
#include "engine/renderer/scene/residency.hpp"
#include "base/stop.hpp"

namespace alder {

namespace {

bool finite(float v) { return std::isfinite(v); }
// State 2 stands for a slot with no texture.
bool present(const LayeredTextureSlot& s) { return s.state != 2; }
// A slot can be sampled only in state 1 with a nonzero runtime id; a present slot may still fail
// this.
bool resolved_for(const LayeredTextureSlot& s, uint32_t set) {
    return s.state == 1 && s.runtime_id != 0 && s.texcoord == set;
}
// NaN-safe clamp: a NaN becomes the lower bound.
float clamp01(float v) { return std::fmin(std::fmax(v, 0.0f), 1.0f); }

// A spec_gloss value wins over texture slot 2: 2 with spec_gloss, 1 with only the texture, 0 with
// neither.
uint32_t workflow_of(const SceneNode& n) { return n.spec_gloss ? 2u : (n.textures[2] != 0 ? 1u : 0u); }
// Packs mode and cutoff into one float: 0 for mode 0, the cutoff for mode 1, -1 for other modes.
// The cutoff is held at 0 or above, with NaN giving 0, so it cannot be mistaken for the -1.
float alpha_code_of(const SceneNode& n) {
    if (n.alpha_mode == 0) return 0.0f;
    if (n.alpha_mode == 1) return std::fmax(n.alpha_cutoff, 0.0f);
    return -1.0f;
}

// The four floats are offset then scale, so an absent slot gets offset 0 and scale 1 whatever its
// stored transform holds.
void slot_uv(const LayeredTextureSlot& s, float out[4]) {
    if (!present(s)) {
        const float id[4] = {0, 0, 1, 1};
        std::memcpy(out, id, sizeof id);
        return;
    }
    std::memcpy(out, s.uv_transform, 16);
}
float slot_angle(const LayeredTextureSlot& s) { return present(s) ? s.rotation : 0.0f; }

}  // namespace

bool layered_iridescent(const LayeredMaterialInputs& m) { return (layered_lobe_mask(m) & kLobeIridescence) != 0; }

bool material_uses_layered_pbr(const LayeredMaterialInputs& m) { return layered_lobe_mask(m) != 0; }

// Counts a slot when its gate is open and it is present on this UV set, even if its texture is not
// resolved yet.
bool layered_inputs_use_uv_set(const LayeredMaterialInputs& m, uint32_t set) {
    const LayeredSlotFlags gates = layered_slot_gates(m);
    for (size_t i = 0; i < m.slots.size(); ++i)
        if (gates[i] && present(m.slots[i]) && m.slots[i].texcoord == set) return true;
    return false;
}

bool layered_textures_use_uv_set(const LayeredMaterialInputs& m, uint32_t set) {
    if (!layered_inputs_use_uv_set(m, set)) return false;
    for (const LayeredTextureSlot& s : m.slots)
        if (resolved_for(s, set)) return true;
    return false;
}

bool transmission_textures_use_uv_set(const TransmissionInputs& t, uint32_t set) {
    return t.enabled == 1 && finite_positive(t.transmission_factor) &&
           (resolved_for(t.transmission_texture, set) || resolved_for(t.thickness_texture, set));
}

// Caches the answers that depend on the layered and transmission inputs. Code that changes those
// inputs must set material_class_stale, or the old classes stay in use.
void node_material_class_update(SceneNode& n) {
    if (!n.material_class_stale) return;
    n.class_layered = material_uses_layered_pbr(n.layered) ? 1 : 0;
    n.class_uv1_needed =
        transmission_textures_use_uv_set(n.transmission, 1) || layered_textures_use_uv_set(n.layered, 1) ? 1 : 0;
    n.class_transmissive = node_transmissive(n) ? 1 : 0;
    n.material_class_stale = 0;
}

// Computes the answer afresh while the cache is stale, so it is right even before the update has
// run.
bool node_layered(const SceneNode& n) {
    return n.material_class_stale ? material_uses_layered_pbr(n.layered) : n.class_layered != 0;
}

namespace {
// Factors as the shader assumes them: roughness and metallic in [0, 1], emission in
// [0, kEmissionMax]; NaN takes the field's default.
float roughness_of(const SceneNode& n) { return std::isnan(n.roughness) ? 1.0f : clamp01(n.roughness); }
float metallic_of(const SceneNode& n) { return std::isnan(n.metallic) ? 0.0f : clamp01(n.metallic); }
float emission_of(float v) { return std::isnan(v) ? 0.0f : std::fmin(std::fmax(v, 0.0f), kEmissionMax); }
}  // namespace

// Missing spec_gloss is sent as ones. The UV rows are copied whole first, and then the fourth
// floats of rows 2, 3 and 8 are overwritten with the normal scales and the occlusion strength;
// copying later would wipe them.
MaterialFactors material_factors_pack(const SceneNode& n) {
    MaterialFactors f{};
    f.metal_rough[0] = metallic_of(n);
    f.metal_rough[1] = roughness_of(n);
    f.metal_rough[2] = float(workflow_of(n));
    f.metal_rough[3] = alpha_code_of(n);
    for (int i = 0; i < 3; ++i) f.emissive[i] = emission_of(n.emissive[i]);
    f.emissive[3] = n.coverage_mips ? 1.0f : 0.0f;
    const std::array<float, 4> ones{1, 1, 1, 1};
    std::memcpy(f.spec_gloss, n.spec_gloss ? n.spec_gloss->data() : ones.data(), 16);
    std::memcpy(f.uv_transforms, n.uv_rows, sizeof f.uv_transforms);
    f.uv_transforms[2][3] = n.normal_scale[0];
    f.uv_transforms[3][3] = n.normal_scale[1];
    f.uv_transforms[8][3] = n.occlusion_strength;
    return f;
}

// Only UV rows 0 and 1 are needed, because the cutout bind group samples texture slot 0 alone. The
// cutoff goes in unclamped, and the group is built only when it is above 0.
CutoutUniforms cutout_uniforms_pack(const SceneNode& n) {
    CutoutUniforms c{};
    c.cutoff[0] = n.alpha_cutoff;
    c.cutoff[1] = n.coverage_mips ? 1.0f : 0.0f;
    std::memcpy(c.uv_row_0, n.uv_rows[0], 16);
    std::memcpy(c.uv_row_1, n.uv_rows[1], 16);
    return c;
}

TransmissionFactors transmission_factors_pack(const TransmissionInputs& t, bool transmission_usable,
                                              bool thickness_usable) {
    TransmissionFactors f{};
    f.transmission[0] = clamp01(t.transmission_factor);
    // An ior of 0 becomes 1,000,000, a non-finite one 1.5, and the rest are raised to at least 1,
    // so 0.8 gives 1.
    f.transmission[1] = t.ior == 0.0f ? 1000000.0f : (!finite(t.ior) ? 1.5f : std::max(t.ior, 1.0f));
    // A scale of 0 is kept, while a negative, infinite or NaN scale becomes 1: factor 2 with scale
    // -1 gives thickness 2.
    float scale = (t.thickness_scale == 0.0f || finite_positive(t.thickness_scale)) ? t.thickness_scale : 1.0f;
    f.transmission[2] = std::fmax(t.thickness_factor, 0.0f) * scale;
    // Two finite numbers can overflow when multiplied, and an infinite factor times 0 is NaN; both
    // end as 0.
    if (!finite(f.transmission[2])) f.transmission[2] = 0.0f;
    f.transmission[3] = transmission_usable ? 1.0f : 0.0f;
    for (int i = 0; i < 3; ++i) f.attenuation[i] = clamp01(t.attenuation_color[i]);
    f.attenuation[3] = finite_positive(t.attenuation_distance) ? t.attenuation_distance : 0.0f;
    slot_uv(t.transmission_texture, f.transmission_uv);
    float a = slot_angle(t.transmission_texture);
    f.transmission_rotation[0] = std::cos(a);
    f.transmission_rotation[1] = std::sin(a);
    // The thickness flag travels in the transmission rotation's spare float, because the third
    // float of thickness_rotation holds that slot's UV set.
    f.transmission_rotation[2] = thickness_usable ? 1.0f : 0.0f;
    f.transmission_rotation[3] = present(t.transmission_texture) ? float(t.transmission_texture.texcoord) : 0.0f;
    slot_uv(t.thickness_texture, f.thickness_uv);
    float b = slot_angle(t.thickness_texture);
    f.thickness_rotation[0] = std::cos(b);
    f.thickness_rotation[1] = std::sin(b);
    f.thickness_rotation[2] = present(t.thickness_texture) ? float(t.thickness_texture.texcoord) : 0.0f;
    return f;
}

// Builds the identity under which nodes share a global record. Factors are clamped first, so
// roughness 1.7 and 1.0 give equal keys, as do NaN and 1.0. Texture ids are part of the key, while
// UV rows and normal scales enter as stored.
MaterialKey material_key_build(const SceneNode& n) {
    MaterialKey k;
    // Clears padding too, so no indeterminate bytes end up in the key.
    std::memset(&k, 0, sizeof k);
    std::memcpy(k.uv_rows, n.uv_rows, sizeof k.uv_rows);
    k.metallic = metallic_of(n);
    k.roughness = roughness_of(n);
    k.workflow = workflow_of(n);
    k.alpha_code = alpha_code_of(n);
    for (int i = 0; i < 3; ++i) k.emissive[i] = emission_of(n.emissive[i]);
    k.coverage_mips = n.coverage_mips;
    const std::array<float, 4> ones{1, 1, 1, 1};
    std::memcpy(k.spec_gloss, n.spec_gloss ? n.spec_gloss->data() : ones.data(), 16);
    std::memcpy(k.textures, n.textures, sizeof k.textures);
    std::memcpy(k.normal_scale, n.normal_scale, sizeof k.normal_scale);
    k.occlusion_strength = n.occlusion_strength;
    return k;
}

// Builds an orthographic projection, stored by columns, that fits the box to -1..1 in clip x and y
// and 0..1 in depth. For a y range of 1 to 3 on a positive clip x axis, the extent is 2 and the
// sum 4, so the factor is 1 and the offset -2: 1 maps to -1 and 3 to 1.
Mat4f mesh_card_capture_projection(uint32_t direction, const float mn[3], const float mx[3]) {
    float e[3], s[3];
    for (int a = 0; a < 3; ++a) {
        float d = mx[a] - mn[a];
        // The floor keeps a flat box from dividing by zero; its points then land in the middle of
        // the clip axis.
        e[a] = std::isnan(d) ? d : std::max(d, 0.0001f);
        s[a] = mx[a] + mn[a];
    }
    // Per direction: axis of clip x and its sign, axis of clip y, depth axis, depth from the maximum.
    struct Face {
        int x_axis;
        float x_sign;
        int y_axis;
        int depth_axis;
        bool from_max;
    };
    static const Face faces[6] = {{1, 1, 2, 0, true},   {1, -1, 2, 0, false}, {0, 1, 2, 1, true},
                                  {0, -1, 2, 1, false}, {0, 1, 1, 2, true},   {0, -1, 1, 2, false}};
    // Directions above 5 use the last face rather than reading past the table.
    const Face& f = faces[std::min<uint32_t>(direction, 5)];
    Mat4f m{};
    auto set = [&](int row, int axis, float coeff) { m[size_t(axis * 4 + row)] = coeff; };
    set(0, f.x_axis, f.x_sign * 2.0f / e[f.x_axis]);
    m[12] = -f.x_sign * s[f.x_axis] / e[f.x_axis];
    set(1, f.y_axis, 2.0f / e[f.y_axis]);
    m[13] = -s[f.y_axis] / e[f.y_axis];
    int d = f.depth_axis;
    set(2, d, (f.from_max ? -1.0f : 1.0f) / e[d]);
    // Depth is 0 at the side the face looks from. With a range of 0 to 4 from the maximum, 4 gives
    // 0 and 0 gives 1; from the minimum it is the other way round.
    m[14] = f.from_max ? mx[d] / e[d] : -mn[d] / e[d];
    m[15] = 1.0f;
    return m;
}

// Starts from an untextured record with identity matrices and returns it unless every condition
// for texturing holds, so a reader finds valid matrices either way.
IridescenceTextureRecord pt_iridescence_texture_record(const LayeredMaterialInputs& m, uint64_t table_size,
                                                       bool mesh_has_uv1) {
    // The id must lie below both 256 and the table size, UV set 1 needs a mesh that has it, and
    // non-finite transforms are refused.
    auto usable = [&](const LayeredTextureSlot& s) {
        return (s.state & 1) && s.runtime_id != 0 && s.runtime_id < 256 && s.runtime_id < table_size &&
               (s.texcoord == 0 || (s.texcoord == 1 && mesh_has_uv1)) && finite(s.uv_transform[0]) &&
               finite(s.uv_transform[1]) && finite(s.uv_transform[2]) && finite(s.uv_transform[3]) &&
               finite(s.rotation);
    };
    const LayeredTextureSlot& fs = m.slots[8];
    const LayeredTextureSlot& ts = m.slots[9];
    float mn = m.iridescence_thickness_min, mx = m.iridescence_thickness_max;
    // A present factor texture must be usable. Beyond that, either a usable thickness texture
    // comes with finite bounds of which at least one is positive, or there is no thickness texture
    // and the factor texture comes with a positive maximum. With neither texture the record stays
    // untextured.
    bool textured = (!present(fs) || usable(fs)) && m.iridescence_present && finite_positive(m.iridescence_factor) &&
                    finite(mn) &&
                    ((present(ts) && usable(ts) && finite(mx) && (mn > 0.0f || mx > 0.0f)) ||
                     (!present(ts) && present(fs) && finite_positive(mx)));
    IridescenceTextureRecord r{};
    r.header[0] = 1;
    const float identity[4] = {1, 0, 0, 1};
    std::memcpy(r.factor_matrix, identity, 16);
    std::memcpy(r.thickness_matrix, identity, 16);
    if (!textured) return r;
    r.header[1] = 8;
    auto fill = [&](const LayeredTextureSlot& s, float matrix[4], float* offset, uint32_t& id, uint32_t uv1_bit) {
        if (!present(s)) return;
        float c = std::cos(s.rotation), sn = std::sin(s.rotation);
        // Rotation times scale, stored by columns: a quarter turn with scale (2, 3) gives about 0,
        // 2, -3, 0.
        matrix[0] = c * s.uv_transform[2];
        matrix[1] = sn * s.uv_transform[2];
        matrix[2] = -sn * s.uv_transform[3];
        matrix[3] = c * s.uv_transform[3];
        offset[0] = s.uv_transform[0];
        offset[1] = s.uv_transform[1];
        id = s.runtime_id;
        // Each slot marks UV set 1 with its own bit, so a factor texture on set 1 makes header[1]
        // 8 + 65536 = 65544.
        if (s.texcoord == 1) r.header[1] |= uv1_bit;
    };
    fill(fs, r.factor_matrix, r.offsets, r.header[2], 1u << 16);
    fill(ts, r.thickness_matrix, r.offsets + 2, r.header[3], 1u << 17);
    return r;
}

// ---- bind groups ----

namespace {

constexpr gpu::ShaderStage kF = gpu::ShaderStage::Fragment;

// An id past the store falls back to texture 0, so an empty store is the one case with nothing to
// bind.
gpu::TextureView store_view(const SceneMaterialServices& r, uint32_t id) {
    if (!r.textures || r.textures->empty()) stop("texture store index 0 out of range: the store holds no texture");
    const std::vector<gpu::Texture>& t = *r.textures;
    return (id < t.size() ? t[id] : t[0]).create_view();
}

}  // namespace

// Bindings must match scene_material_bind_group_create: texture slots 0 to 3 sit at 0, 2, 4 and 6,
// the factors at 8 and slot 4 at 9, each sampler one above its texture.
gpu::BindGroupLayout scene_material_layout_create(const gpu::Device& device) {
    return device.create_bind_group_layout(
        {.label = "scene_material_layout",
         .entries = {layout_entry::texture(0, kF), layout_entry::sampler(1, kF), layout_entry::texture(2, kF),
                     layout_entry::sampler(3, kF), layout_entry::texture(4, kF), layout_entry::sampler(5, kF),
                     layout_entry::texture(6, kF), layout_entry::sampler(7, kF),
                     layout_entry::uniform(8, gpu::ShaderStage::Vertex | kF, sizeof(MaterialFactors)),
                     layout_entry::texture(9, kF), layout_entry::sampler(10, kF)}});
}

gpu::BindGroupLayout shadow_cutout_layout_create(const gpu::Device& device) {
    return device.create_bind_group_layout(
        {.label = "shadow_cutout_tex_layout",
         .entries = {
             layout_entry::texture(0, kF), layout_entry::sampler(1, kF),
             layout_entry::uniform(2, gpu::ShaderStage::Vertex | gpu::ShaderStage::Fragment, sizeof(CutoutUniforms))}});
}

gpu::BindGroup scene_material_bind_group_create(const SceneMaterialServices& r, const uint32_t textures[5],
                                                const gpu::Buffer& factors) {
    // The normal slot has its own fallback: id 0, an id past the store or an empty texture gives
    // the default normal view, where the other slots would show texture 0. Texture 0 is used here
    // only if that view is missing.
    gpu::TextureView normal =
        (textures[1] == 0 || !r.textures || textures[1] >= r.textures->size() || !(*r.textures)[textures[1]])
            ? r.default_normal_view
            : store_view(r, textures[1]);
    if (!normal) normal = store_view(r, 0);
    std::vector<gpu::BindGroupEntry> e;
    auto tex = [&](uint32_t b, gpu::TextureView v) {
        e.push_back({.binding = b, .texture_view = v});
        e.push_back({.binding = b + 1, .sampler = r.material_sampler});
    };
    tex(0, store_view(r, textures[0]));
    tex(2, normal);
    tex(4, store_view(r, textures[2]));
    tex(6, store_view(r, textures[3]));
    e.push_back({.binding = 8, .buffer = factors});
    tex(9, store_view(r, textures[4]));
    return r.device.create_bind_group({.label = "scene_material_bg", .layout = r.scene_material_layout, .entries = e});
}

gpu::BindGroup shadow_cutout_bind_group_create(const SceneMaterialServices& r, const SceneNode& n) {
    CutoutUniforms c = cutout_uniforms_pack(n);
    gpu::Buffer b = buffer_with_contents(r.device, "shadow_cutout_cutoff", &c, sizeof c, gpu::BufferUsage::Uniform);
    return r.device.create_bind_group({.label = "shadow_cutout_bg",
                                       .layout = r.shadow_cutout_layout,
                                       .entries = {{.binding = 0, .texture_view = store_view(r, n.textures[0])},
                                                   {.binding = 1, .sampler = r.material_sampler},
                                                   {.binding = 2, .buffer = b}}});
}

// ---- the refresh ----

namespace {}  // namespace

// Gives up the node's share of its record; the last user retires the id and erases the entry. The
// lookup uses n.material_key, so that key must not change before the release. Clearing the flag
// first makes a second call harmless.
void node_material_record_release(Scene& s, SceneNode& n) {
    if (!n.has_material_record) return;
    n.has_material_record = 0;
    auto it = s.material_records.find(n.material_key);
    if (it == s.material_records.end()) return;
    if (it->second.ref_count < 2) {
        s.retired_material_records.push_back(it->second.id);
        s.material_records.erase(it);
    } else {
        --it->second.ref_count;
    }
}

namespace {

// The list is emptied even when no service takes the ids.
void hand_retired_records(Scene& s, const SceneMaterialServices& r) {
    if (s.retired_material_records.empty()) return;
    if (r.material_records_retire) r.material_records_retire(s.retired_material_records);
    s.retired_material_records.clear();
}

// Id 0 means no texture here, so replacing texture 0 marks no node.
bool uses_texture(const SceneNode& n, const std::vector<uint32_t>& replaced) {
    for (uint32_t id : n.textures)
        if (id != 0 && std::find(replaced.begin(), replaced.end(), id) != replaced.end()) return true;
    return false;
}

constexpr size_t kSharedMaterialsBound = 4096;

void rebuild_objects(Scene& s, SceneNode& n, const SceneMaterialServices& r, bool refractive, bool layered) {
    MaterialFactors f = material_factors_pack(n);
    gpu::Buffer buffer;
    gpu::BindGroup group;
    // Plain nodes with equal factors and textures share one buffer and bind group.
    const bool plain = !refractive && !layered;
    std::string key;
    if (plain) {
        // The key is the raw bytes of the factors followed by the texture ids, so sharing needs an
        // exact match of both.
        key.assign(reinterpret_cast<const char*>(&f), sizeof f);
        key.append(reinterpret_cast<const char*>(n.textures), sizeof n.textures);
        if (auto it = s.shared_materials.find(key); it != s.shared_materials.end()) {
            buffer = it->second.factors;
            group = it->second.group;
        }
    }
    if (!group) {
        buffer = buffer_with_contents(r.device, "scene_material_uniform", &f, sizeof f, gpu::BufferUsage::Uniform);
        group = scene_material_bind_group_create(r, n.textures, buffer);
        if (plain) {
            // Dropping the whole map at the bound only loses later sharing, since nodes hold their
            // own handles to the buffer and group.
            if (s.shared_materials.size() >= kSharedMaterialsBound) s.shared_materials.clear();
            s.shared_materials.emplace(std::move(key), Scene::SharedMaterial{buffer, group});
        }
    }
    bool has_uv1 = node_uv1(n).has_value();
    std::optional<RefractionBinding> refraction;
    uint8_t refraction_layered = 0;
    if (refractive) {
        // The layered refractive service is asked first, and the physical one only when the first
        // gives nothing.
        if (r.layered_refractive_material_bind) refraction = r.layered_refractive_material_bind(n, buffer, has_uv1);
        if (refraction) {
            refraction_layered = 1;
        } else if (r.physical_refraction_bind) {
            refraction = r.physical_refraction_bind(n, buffer, has_uv1);
        }
    }
    if (refraction) {
        n.refraction_bind_group = refraction->bind_group;
        n.refraction_caster_bind_group = refraction->caster_bind_group;
        n.refraction_buffers = refraction->buffers;
        n.refraction_uv1 = refraction->needs_uv1;
        n.refraction_layered = refraction_layered;
    } else {
        // Emptied so that a node that is no longer refractive does not keep its earlier binding.
        n.refraction_bind_group = {};
        n.refraction_caster_bind_group = {};
        n.refraction_buffers = {};
        n.refraction_uv1 = 0;
        n.refraction_layered = 0;
    }
    std::optional<LayeredBinding> lb;
    if (layered && !refractive && r.layered_scene_material_bind) lb = r.layered_scene_material_bind(n, buffer, has_uv1);
    n.layered_bind_group = lb ? lb->bind_group : gpu::BindGroup{};
    n.layered_factors_buffer = lb ? lb->factors_buffer : gpu::Buffer{};
    n.layered_uv1 = lb ? lb->needs_uv1 : 0;
    // Remembers that no layered binding was given; without it the refresh would rebuild this node
    // every time.
    n.layered_declined = layered && !refractive && !lb ? 1 : 0;
    n.material_bind_group = group;
    n.material_factors_buffer = buffer;
    n.shadow_cutout_bind_group = n.alpha_cutoff > 0.0f ? shadow_cutout_bind_group_create(r, n) : gpu::BindGroup{};
}

// Refractive and layered nodes, and all nodes while the GPU-driven path is inactive, give up their
// record. Others keep theirs while the key is unchanged, even when dirty, and otherwise join an
// existing record or ask for a new one.
void global_record(Scene& s, SceneNode& n, const SceneMaterialServices& r, bool refractive, bool layered) {
    if (refractive || layered || !s.gpu_driven_active) {
        node_material_record_release(s, n);
        n.material_record = 0;
        return;
    }
    if (!r.gpu_driven_enabled) return;
    if (!n.material_dirty && n.material_record != 0) return;
    MaterialKey k = material_key_build(n);
    if (n.has_material_record && material_key_equal(n.material_key, k)) return;
    node_material_record_release(s, n);
    uint32_t id = 0;
    auto it = s.material_records.find(k);
    if (it != s.material_records.end()) {
        it->second.ref_count = saturating_inc(it->second.ref_count);
        id = it->second.id;
    } else {
        // An id of 0 means no record was made; nothing is stored, and the next refresh tries again
        // because material_record is still 0.
        id = r.material_record_from_node ? r.material_record_from_node(n) : 0;
        if (id != 0) s.material_records.emplace(k, MaterialRecordEntry{id, 1});
    }
    n.material_record = id;
    n.has_material_record = id != 0 ? 1 : 0;
    // Set only after the release above, which needed the old key.
    n.material_key = k;
}

}  // namespace

void scene_materials_refresh(Scene& s, const SceneMaterialServices& r) {
    hand_retired_records(s, r);
    std::vector<uint32_t> replaced;
    // The swap takes the list and leaves the services' one empty, so each replacement is handled
    // once.
    if (r.replaced_textures) replaced.swap(*r.replaced_textures);
    // Shared bind groups may still hold views of the replaced textures.
    if (!replaced.empty()) s.shared_materials.clear();
    for (size_t i = 0; i < s.nodes.size(); ++i) {
        SceneNode& n = s.nodes[i];
        if (!node_occupied(n)) continue;
        scene_check_slot(s, i);
        // Marked before the visibility test, so a hidden node keeps the mark and is rebuilt when
        // it is shown.
        if (!replaced.empty() && uses_texture(n, replaced)) n.material_dirty = 1;
        if (!n.visible || !node_has_geometry(n)) continue;
        bool refractive = r.imported_refraction && node_transmissive(n);
        bool layered = node_layered(n);
        if (n.material_dirty || !n.material_bind_group || (refractive && !n.refraction_bind_group) ||
            (layered && !refractive && !n.layered_bind_group && !n.layered_declined)) {
            // Streamed textures of masked, transmissive or layered materials are made whole first.
            if (r.texture_stream_complete_material) r.texture_stream_complete_material(n);
            rebuild_objects(s, n, r, refractive, layered);
        }
        global_record(s, n, r, refractive, layered);
        // Cleared last, because global_record still reads the mark.
        n.material_dirty = 0;
    }
    // Hands over the ids retired during this pass; the first call took those left from node
    // removals.
    hand_retired_records(s, r);
}

}  // namespace alder
