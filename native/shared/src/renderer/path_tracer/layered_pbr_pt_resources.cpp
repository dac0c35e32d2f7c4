/*
 * Turns a material's layered factors and texture slots into fixed-size path tracer records, and
 * gathers them into per-instance tables. push_layered_records runs for one instance at a time,
 * building the material record first and then the texture records; a table stays unset until an
 * instance needs it and from then on gets one entry per instance. A header whose second word is
 * zero marks a record with nothing to apply, and that word decides whether a table is created.
 * Once the tables are built, store_layered_tables compares them with the ones held in PtState, and
 * a difference marks the table as pending and restarts accumulation.
 */
#include "engine/renderer/path_tracer/layered_pbr_pt_resources.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace alder {

namespace {

// State 2 alone means an empty slot. Since layered_texture_usable accepts only state 1, a slot in
// another state counts as present yet unusable, which sends its whole record back to the default.
bool present(const LayeredTextureSlot& s) { return s.state != 2; }
bool finite(float v) { return std::isfinite(v); }
bool any_channel_positive(const float c[3]) {
    return finite_positive(c[0]) || finite_positive(c[1]) || finite_positive(c[2]);
}

bool clearcoat_active(const LayeredMaterialInputs& m) {
    return m.clearcoat_present && finite_positive(m.clearcoat_factor);
}
bool sheen_active(const LayeredMaterialInputs& m) { return m.sheen_present && any_channel_positive(m.sheen_color); }
bool anisotropy_active(const LayeredMaterialInputs& m) {
    return m.anisotropy_present && finite_positive(m.anisotropy_strength);
}
// Checks only that the thickness bounds are finite; whether they leave a film of positive
// thickness is judged in iridescence_texture_record.
bool iridescence_base(const LayeredMaterialInputs& m) {
    return m.iridescence_present && finite_positive(m.iridescence_factor) && finite(m.iridescence_thickness_min) &&
           finite(m.iridescence_thickness_max);
}

// A record over one or two references: valid when at least one is present and every present
// one is usable.
PtTextureRecord pair_record(bool condition, uint32_t lobe, const LayeredTextureSlot& a, const LayeredTextureSlot& b,
                            uint32_t n, bool h) {
    const bool pa = present(a), pb = present(b);
    // One bad texture drops the pair: a usable first slot beside a present second slot with
    // runtime_id 0 gives the default record, not half a record. The default's zero header[1] is
    // what push_layered_records reads as no texture.
    if (!condition || !(pa || pb) || (pa && !layered_texture_usable(a, n, h)) ||
        (pb && !layered_texture_usable(b, n, h)))
        return layered_texture_default(false);
    PtTextureRecord r{};
    r.header[0] = 1;
    // The UV1 bits are set only for present slots, so a leftover texcoord of 1 in an empty slot
    // cannot make the instance ask for a second UV set.
    r.header[1] = lobe | (pa && a.texcoord == 1 ? kFirstTextureUv1 : 0u) | (pb && b.texcoord == 1 ? kSecondTextureUv1 : 0u);
    r.header[2] = pa ? a.runtime_id : 0u;
    r.header[3] = pb ? b.runtime_id : 0u;
    // The absent side gets the identity, with the same -0.0 that layered_texture_matrix yields for
    // rotation 0 and scale 1.
    const std::array<float, 4> ma = pa ? layered_texture_matrix(a) : std::array<float, 4>{1.0f, 0.0f, -0.0f, 1.0f};
    const std::array<float, 4> mb = pb ? layered_texture_matrix(b) : std::array<float, 4>{1.0f, 0.0f, -0.0f, 1.0f};
    std::memcpy(r.first, ma.data(), 16);
    std::memcpy(r.second, mb.data(), 16);
    r.offsets[0] = pa ? a.uv_transform[0] : 0.0f;
    r.offsets[1] = pa ? a.uv_transform[1] : 0.0f;
    r.offsets[2] = pb ? b.uv_transform[0] : 0.0f;
    r.offsets[3] = pb ? b.uv_transform[1] : 0.0f;
    return r;
}

// Keeps a table's length in step with the instance index. If instance 3 is the first to need the
// table, three fallbacks fill entries 0 to 2 and its record lands at index 3. The record is pushed
// without looking at the index again, so instances must arrive in order with none skipped once a
// table exists.
template <class T>
void append(std::optional<std::vector<T>>& table, uint32_t instance_index, const T& record, const T& fallback,
            bool creates) {
    if (!table && creates) table.emplace(instance_index, fallback);
    if (table) table->push_back(record);
}

bool lanes_equal(const float* a, const float* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

// The first 16 bytes are integer header words and are compared bit for bit; the rest is compared
// as floats. So -0.0 matches 0.0 and causes no reset, while a NaN lane never matches and makes the
// table count as changed.
template <class T>
bool records_equal(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    constexpr size_t lanes = (sizeof(T) - 16) / 4;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], 16) != 0) return false;
        float la[lanes], lb[lanes];
        std::memcpy(la, reinterpret_cast<const uint8_t*>(&a[i]) + 16, sizeof la);
        std::memcpy(lb, reinterpret_cast<const uint8_t*>(&b[i]) + 16, sizeof lb);
        if (!lanes_equal(la, lb, lanes)) return false;
    }
    return true;
}

}  // namespace

// Presence alone sets a bit here, whether or not the lobe is active or the texture usable; those
// checks belong to the texture records.
uint32_t layered_textured_lobe_mask(const LayeredMaterialInputs& m) {
    const auto& s = m.slots;
    uint32_t mask = 0;
    if (present(s[kSlotClearcoat]) || present(s[kSlotClearcoatRoughness])) mask |= kLobeClearcoat;
    if (present(s[kSlotSheenColor]) || present(s[kSlotSheenRoughness])) mask |= kLobeSheen;
    if (present(s[kSlotAnisotropy])) mask |= kLobeAnisotropy;
    if (present(s[kSlotIridescence]) || present(s[kSlotIridescenceThickness])) mask |= kLobeIridescence;
    if (present(s[kSlotSpecular]) || present(s[kSlotSpecularColor])) mask |= kLobeSpecular;
    return mask;
}

bool layered_texture_usable(const LayeredTextureSlot& s, uint32_t texture_count, bool has_uv1) {
    if (s.state != 1) return false;
    // Id 0 is what the records write for an absent texture, so it can't name a real one. With a
    // texture_count of 10, ids 1 to 9 pass.
    if (s.runtime_id == 0 || s.runtime_id >= 256 || s.runtime_id >= texture_count) return false;
    if (!(s.texcoord == 0 || (s.texcoord == 1 && has_uv1))) return false;
    return finite(s.uv_transform[0]) && finite(s.uv_transform[1]) && finite(s.uv_transform[2]) &&
           finite(s.uv_transform[3]) && finite(s.rotation);
}

// Column-major rotation times scale, so the scale applies first. A quarter turn with scale (2, 3)
// gives about {0, 2, -3, 0}: U maps to 2 along V, and V to -3 along U. The offset is kept apart in
// the records.
std::array<float, 4> layered_texture_matrix(const LayeredTextureSlot& s) {
    const float c = std::cos(s.rotation), sn = std::sin(s.rotation);
    const float sx = s.uv_transform[2], sy = s.uv_transform[3];
    return {c * sx, sn * sx, -sn * sy, c * sy};
}

PtLayeredMaterial layered_material_default() {
    return PtLayeredMaterial{.header = {1, 0, 0, 0},
                             .clearcoat_ior = {0.0f, 0.0f, 1.0f, 1.5f},
                             .specular = {1.0f, 1.0f, 1.0f, 1.0f},
                             .sheen = {0.0f, 0.0f, 0.0f, 0.0f},
                             .anisotropy = {0.0f, 1.0f, 0.0f, 0.0f},
                             .iridescence = {0.0f, 1.3f, 100.0f, 400.0f}};
}

PtLayeredMaterial layered_material_record(const LayeredMaterialInputs& m) {
    const uint32_t lobes = layered_lobe_mask(m);
    // Without lobes the factors are ignored, so all such materials share one identical record with
    // header[1] at zero.
    if (lobes == 0) return layered_material_default();
    PtLayeredMaterial r{};
    r.header[0] = 1;
    r.header[1] = lobes;
    r.header[2] = layered_textured_lobe_mask(m);
    r.header[3] = 0;
    const LayeredFactors f = layered_factors_sanitise(m);
    r.clearcoat_ior[0] = f.clearcoat_factor;
    r.clearcoat_ior[1] = f.clearcoat_roughness;
    r.clearcoat_ior[2] = f.clearcoat_normal_scale;
    r.clearcoat_ior[3] = f.ior;
    for (int c = 0; c < 3; ++c) r.specular[c] = f.specular_color[c];
    r.specular[3] = f.specular_factor;
    for (int c = 0; c < 3; ++c) r.sheen[c] = f.sheen_color[c];
    r.sheen[3] = f.sheen_roughness;
    r.anisotropy[0] = f.anisotropy_strength;
    // The rotation is stored as its cosine and sine, which is why the default holds 1 and 0 there
    // for an angle of zero.
    r.anisotropy[1] = std::cos(f.anisotropy_rotation);
    r.anisotropy[2] = std::sin(f.anisotropy_rotation);
    r.anisotropy[3] = 0.0f;
    r.iridescence[0] = f.iridescence_factor;
    r.iridescence[1] = f.iridescence_ior;
    r.iridescence[2] = f.iridescence_thickness_min;
    r.iridescence[3] = f.iridescence_thickness_max;
    return r;
}

PtTextureRecord layered_texture_default(bool single) {
    PtTextureRecord r{};
    r.header[0] = 1;
    r.first[0] = 1.0f;
    r.first[3] = 1.0f;
    // In a single-texture record the second block carries the UV offset instead of a matrix, so
    // its default must stay zero rather than identity.
    if (!single) {
        r.second[0] = 1.0f;
        r.second[3] = 1.0f;
    }
    return r;
}

PtClearcoatNormalTexture clearcoat_normal_default() {
    PtClearcoatNormalTexture r{};
    r.header[0] = 1;
    r.matrix[0] = 1.0f;
    r.matrix[3] = 1.0f;
    r.params[2] = 1.0f;
    return r;
}

// Has no activity gate, unlike the other lobes: the two slots alone decide whether the record is
// valid.
PtTextureRecord specular_texture_record(const LayeredMaterialInputs& m, uint32_t n, bool h) {
    return pair_record(true, kLobeSpecular, m.slots[kSlotSpecular], m.slots[kSlotSpecularColor], n, h);
}

PtTextureRecord clearcoat_texture_record(const LayeredMaterialInputs& m, uint32_t n, bool h) {
    return pair_record(clearcoat_active(m), kLobeClearcoat, m.slots[kSlotClearcoat], m.slots[kSlotClearcoatRoughness],
                       n, h);
}

PtTextureRecord sheen_texture_record(const LayeredMaterialInputs& m, uint32_t n, bool h) {
    return pair_record(sheen_active(m), kLobeSheen, m.slots[kSlotSheenColor], m.slots[kSlotSheenRoughness], n, h);
}

PtTextureRecord iridescence_texture_record(const LayeredMaterialInputs& m, uint32_t n, bool h) {
    const bool thickness = present(m.slots[kSlotIridescenceThickness]);
    // Without a thickness texture only the maximum counts; with one, either bound may be positive.
    // A minimum of 100 and a maximum of 0 is therefore accepted with the texture and falls back to
    // the default without it.
    const bool range = thickness ? (m.iridescence_thickness_min > 0.0f || m.iridescence_thickness_max > 0.0f)
                                 : m.iridescence_thickness_max > 0.0f;
    return pair_record(iridescence_base(m) && range, kLobeIridescence, m.slots[kSlotIridescence],
                       m.slots[kSlotIridescenceThickness], n, h);
}

PtTextureRecord anisotropy_texture_record(const LayeredMaterialInputs& m, uint32_t n, bool h) {
    const LayeredTextureSlot& s = m.slots[kSlotAnisotropy];
    if (!anisotropy_active(m) || !layered_texture_usable(s, n, h)) return layered_texture_default(true);
    PtTextureRecord r{};
    r.header[0] = 1;
    r.header[1] = kLobeAnisotropy | (s.texcoord == 1 ? kFirstTextureUv1 : 0u);
    r.header[2] = s.runtime_id;
    const std::array<float, 4> mat = layered_texture_matrix(s);
    std::memcpy(r.first, mat.data(), 16);
    // The offset goes into the second block, as there is no second texture, and the offsets field
    // stays zero.
    r.second[0] = s.uv_transform[0];
    r.second[1] = s.uv_transform[1];
    return r;
}

PtClearcoatNormalTexture clearcoat_normal_texture_record(const LayeredMaterialInputs& m, uint32_t n, bool h) {
    const LayeredTextureSlot& s = m.slots[kSlotClearcoatNormal];
    // The normal scale need only be finite, so zero and negative values pass through to params[2]
    // unchanged.
    if (!clearcoat_active(m) || !finite(m.clearcoat_normal_scale) || !layered_texture_usable(s, n, h))
        return clearcoat_normal_default();
    PtClearcoatNormalTexture r{};
    r.header[0] = 1;
    r.header[1] = kLobeClearcoat | (s.texcoord == 1 ? kFirstTextureUv1 : 0u);
    r.header[2] = s.runtime_id;
    const std::array<float, 4> mat = layered_texture_matrix(s);
    std::memcpy(r.matrix, mat.data(), 16);
    r.params[0] = s.uv_transform[0];
    r.params[1] = s.uv_transform[1];
    r.params[2] = m.clearcoat_normal_scale;
    return r;
}

// Appends one instance to the tables and returns true when a valid record of this instance samples
// the second UV set.
bool push_layered_records(PtLayeredTables& t, uint32_t instance_index, const LayeredMaterialInputs& m,
                          uint32_t texture_count, bool has_uv1) {
    const PtLayeredMaterial material = layered_material_record(m);
    // Leading instances without lobes add nothing. The material table is always created before any
    // texture table, so while it is unset the others are too and none can fall out of step.
    if (!t.material && material.header[1] == 0) return false;
    append(t.material, instance_index, material, layered_material_default(), true);

    bool needs_uv1 = false;
    const auto pair = [&](size_t table, const PtTextureRecord& r, bool single) {
        const bool valid = r.header[1] != 0;
        if (valid && (r.header[1] & (kFirstTextureUv1 | kSecondTextureUv1))) needs_uv1 = true;
        // Only a valid record creates a table, but an existing one also takes defaults, so later
        // untextured instances keep their index.
        append(t.textures[table], instance_index, r, layered_texture_default(single), valid);
    };
    // Tables: 0 specular, 1 clearcoat, 2 sheen, 3 iridescence, 4 anisotropy.
    pair(0, specular_texture_record(m, texture_count, has_uv1), false);
    pair(1, clearcoat_texture_record(m, texture_count, has_uv1), false);
    const PtClearcoatNormalTexture cn = clearcoat_normal_texture_record(m, texture_count, has_uv1);
    if (cn.header[1] != 0 && (cn.header[1] & kFirstTextureUv1)) needs_uv1 = true;
    append(t.clearcoat_normal, instance_index, cn, clearcoat_normal_default(), cn.header[1] != 0 && cn.header[2] != 0);
    pair(2, sheen_texture_record(m, texture_count, has_uv1), false);
    pair(3, iridescence_texture_record(m, texture_count, has_uv1), false);
    pair(4, anisotropy_texture_record(m, texture_count, has_uv1), true);
    return needs_uv1;
}

// Returns true when at least one table differs from the stored one. An unset table is treated as
// empty, so losing the last layered material also counts as a change.
bool store_layered_tables(PtState& pt, const PtLayeredTables& t) {
    bool changed = false;
    const auto store = [&](auto& stored, const auto& built, PtLayeredKind kind) {
        using V = std::decay_t<decltype(stored)>;
        const V empty;
        const V& next = built ? *built : empty;
        if (records_equal(stored, next)) return;
        stored = next;
        // A table that has become empty clears its pending flag, while an unchanged table returns
        // earlier and leaves its flag as it was.
        pt.layered_pending[kind] = !stored.empty();
        changed = true;
    };
    store(pt.layered_material, t.material, kPtLayeredMaterial);
    // The texture indices must match the order used in push_layered_records, as each is tied by
    // hand to its kind here.
    store(pt.layered_textures[0], t.textures[0], kPtLayeredSpecular);
    store(pt.layered_textures[1], t.textures[1], kPtLayeredClearcoat);
    store(pt.layered_clearcoat_normal, t.clearcoat_normal, kPtLayeredClearcoatNormal);
    store(pt.layered_textures[2], t.textures[2], kPtLayeredSheen);
    store(pt.layered_textures[3], t.textures[3], kPtLayeredIridescence);
    store(pt.layered_textures[4], t.textures[4], kPtLayeredAnisotropy);
    if (changed) {
        pt.accumulation_count = 0;
        pt.path_traced_frame = false;
    }
    return changed;
}

}  // namespace alder
