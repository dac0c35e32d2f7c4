/*
 * Keeps textures, samplers and materials in slot tables addressed by generation-checked ids, and
 * mirrors them into GPU buffers and, at the highest tier, one bind group of binding arrays.
 * Registering, replacing and releasing change only the CPU tables and set dirty flags;
 * global_material_indirection_flush later uploads what changed. Release retires a slot under a new
 * epoch, and a flush reuses it only once the queue has reported that epoch complete. Entry 0 of
 * each GPU table is the fallback, so slot i lives at entry i + 1. Fallbacks must be set before a
 * flush can build the bind group.
 */
#include "engine/renderer/textures/material_indirection.hpp"

#include "engine/renderer/textures/embedded_wgsl.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/switches.hpp"
#include "base/stop.hpp"

namespace alder {

namespace {

constexpr uint32_t kMaxGeneration = ResourceIdLayout::kMaxGeneration;
constexpr uint32_t kMaxSlotIndex = uint32_t(ResourceIdLayout::kMaxIndex);
constexpr uint64_t kRecordBytes = sizeof(GlobalMaterialRecord);

const char* tier_letter(uint8_t t) { return t == 3 ? "A" : t == 2 ? "B" : "C"; }

template <typename T>
ResourceId make_id(const ResourceTable<T>& t, uint32_t slot) {
    return static_cast<ResourceId>(slot_pool_id(t, slot));
}

// Returns the slot index, or a reason on failure.
template <typename T>
std::optional<uint32_t> table_insert(ResourceTable<T>& t, T payload, const char*& reason) {
    // live_count leaves out retired slots, which still occupy space until a flush frees them. With
    // capacity 2, one live and one retired slot, the count is 1 but nothing is free, so the second
    // test refuses the insert.
    if (t.live_count >= t.capacity || (t.free.empty() && t.slots.size() >= t.capacity)) {
        reason = "residency table limit reached";
        return std::nullopt;
    }
    // The identifier space is checked before the slot is touched, so a failure leaves the table as it was.
    const std::optional<uint32_t> slot =
        slot_pool_acquire(t, ResourceSlot<T>{.payload = std::move(payload), .live = true, .retire_epoch = {}});
    if (!slot) {
        reason = "resource ID space exhausted";
        return std::nullopt;
    }
    ++t.live_count;
    return slot;
}

// Returns null for an id that does not resolve and for a retired slot, even though the latter
// still holds its payload.
template <typename T>
ResourceSlot<T>* table_find_live(ResourceTable<T>& t, ResourceId id) {
    const std::optional<uint32_t> i = slot_pool_index(t, id);
    if (!i) return nullptr;
    ResourceSlot<T>& s = t.slots[*i];
    if (!s.live || !s.payload) return nullptr;
    return &s;
}

// Hides the slot from lookups but keeps its payload, since submitted GPU work may still use it. A
// second retire of the same id finds no live slot and returns false, so live_count drops once per
// slot.
template <typename T>
bool table_retire(ResourceTable<T>& t, ResourceId id, uint64_t epoch) {
    ResourceSlot<T>* s = table_find_live(t, id);
    if (s == nullptr) return false;
    s->live = false;
    s->retire_epoch = epoch;
    --t.live_count;
    return true;
}

// Frees slots whose retire epoch has been reached: with completed at 4, a slot retired at 5 stays,
// and at 5 it goes. Returns whether anything was freed, so the caller knows to upload again.
template <typename T>
bool table_free_retired(ResourceTable<T>& t, uint64_t completed) {
    bool freed = false;
    for (uint32_t i = 0; i < t.slots.size(); ++i) {
        ResourceSlot<T>& s = t.slots[i];
        if (s.live || !s.payload || !s.retire_epoch || *s.retire_epoch > completed) continue;
        if (i > kMaxSlotIndex) stop("existing residency slot must have an encodable ID");
        s.payload.reset();
        s.retire_epoch.reset();
        slot_pool_release(t, i);
        freed = true;
    }
    return freed;
}

// Opens a new epoch and has the queue raise the completed counter to it once the work submitted so
// far is done. Without a queue no callback is set, and slots retired under this epoch wait until a
// later one completes.
uint64_t advance_epoch(GlobalMaterialIndirection& g, gpu::Queue queue) {
    const uint64_t e = g.epochs.submitted->fetch_add(1) + 1;
    if (queue) {
        // The callback holds its own reference to the counter, so it may run after g is gone.
        auto completed = g.epochs.completed;
        queue.on_submitted_work_done([completed, e] { revision_raise(*completed, e); });
    }
    return e;
}

gpu::Buffer make_storage(gpu::Device device, const char* label, uint64_t size) {
    return device.create_buffer(
        {.label = label, .size = size, .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst});
}

// Textures and samplers share one table, sized for the larger of the two plus the fallback entry
// 0.
uint32_t generation_entries(const GlobalMaterialIndirection& g) {
    return std::max(g.textures.capacity, g.samplers.capacity) + 1;
}

}  // namespace

// Neutral defaults: white colours, factors of 1 and identity UV transforms. It also fills record 0
// and unused records in the GPU buffer.
GlobalMaterialRecord global_material_record_zero() {
    GlobalMaterialRecord r;
    // Clears padding too, so the bytes uploaded to the GPU are defined throughout.
    std::memset(&r, 0, sizeof r);
    r.header[1] = 1u << 24;
    for (float& v : r.base_color) v = 1.0f;
    r.metal_rough[1] = 1.0f;
    for (float& v : r.spec_gloss) v = 1.0f;
    r.shading_model[1] = r.shading_model[2] = r.shading_model[3] = 1.0f;
    r.foliage_params[0] = r.foliage_params[1] = 0.5f;
    // Each transform takes two rows with a 2 x 2 identity in the first columns; the fourth column
    // carries unrelated scalars, set below.
    for (int p = 0; p < 5; ++p) {
        r.uv_transforms[p * 2][0] = 1.0f;
        r.uv_transforms[p * 2 + 1][1] = 1.0f;
    }
    r.uv_transforms[2][3] = r.uv_transforms[3][3] = 1.0f;  // normal scale x, y
    r.uv_transforms[8][3] = 1.0f;                          // occlusion strength
    return r;
}

// Returns 3, 2 or 1, highest first. Tier 3 needs arrays of at least 2 elements because one element
// goes to the fallback.
uint8_t material_tier_natural(gpu::Features f, const gpu::Limits& l) {
    if (f.contains(gpu::Feature::TextureBindingArray) &&
        f.contains(gpu::Feature::SampledTextureAndStorageBufferArrayNonUniformIndexing) &&
        l.max_binding_array_elements_per_shader_stage >= 2 &&
        l.max_binding_array_sampler_elements_per_shader_stage >= 2)
        return 3;
    if (l.max_sampled_textures_per_shader_stage >= 8 && l.max_texture_array_layers >= 16) return 2;
    return 1;
}

// A request can lower the tier but not raise it. Asking for 2 on a natural 3 gives 2; asking for 3
// on a natural 2 keeps 2 and sets a warning. A request of 0 means no preference.
MaterialTierInfo material_tier_resolve(gpu::Features f, const gpu::Limits& l, uint8_t natural, uint8_t requested) {
    MaterialTierInfo t;
    t.natural_tier = natural;
    t.effective_tier = natural;
    if (requested != 0 && requested <= natural) {
        t.effective_tier = requested;
        t.requested_tier = requested;
    } else if (requested > natural) {
        t.warning = std::string("requested Tier ") + tier_letter(requested) + " exceeds adapter Tier " +
                    tier_letter(natural) + "; using Tier " + tier_letter(natural);
    }
    t.binding_array_elements_limit = l.max_binding_array_elements_per_shader_stage;
    t.sampler_binding_array_elements_limit = l.max_binding_array_sampler_elements_per_shader_stage;
    t.array_layers_limit = l.max_texture_array_layers;
    t.sampled_textures_per_stage = l.max_sampled_textures_per_shader_stage;
    t.samplers_per_stage = l.max_samplers_per_shader_stage;
    // At least one record, even if the binding limit is smaller than a record, and no more than
    // the shared cap.
    t.max_records = static_cast<uint32_t>(std::min<uint64_t>(
        std::max<uint64_t>(1, l.max_storage_buffer_binding_size / kRecordBytes), kResourceCapacityCap));
    // One array element is kept for the fallback: a limit of 16 leaves 15 textures, and a very
    // large limit stops at 4096.
    t.texture_count = t.binding_array_elements_limit == 0 ? 0 : std::min(t.binding_array_elements_limit - 1, 4096u);
    t.sampler_count =
        t.sampler_binding_array_elements_limit == 0 ? 0 : std::min(t.sampler_binding_array_elements_limit - 1, 64u);
    t.array_layers = t.array_layers_limit == 0 ? 1 : std::min(t.array_layers_limit, 256u);
    t.binding_arrays = f.contains(gpu::Feature::TextureBindingArray);
    t.non_uniform_indexing = f.contains(gpu::Feature::SampledTextureAndStorageBufferArrayNonUniformIndexing);
    return t;
}

// When both the material and the render tier are forced, the lower one wins; otherwise whichever
// is nonzero is used.
MaterialTierInfo material_tier_select(gpu::Features f, const gpu::Limits& l) {
    const uint8_t material = forced_material_tier();
    const uint8_t render = forced_render_tier().tier;
    uint8_t requested = material ? material : render;
    if (material && render) requested = std::min(material, render);
    return material_tier_resolve(f, l, material_tier_natural(f, l), requested);
}

RevisionCounters revision_counters_new() {
    return {std::make_shared<std::atomic<uint64_t>>(0), std::make_shared<std::atomic<uint64_t>>(0)};
}

// Raises the counter to v but never lowers it, so completion callbacks may arrive in any order. A
// failed exchange reloads cur, and the loop ends as soon as another thread has stored v or more.
void revision_raise(std::atomic<uint64_t>& counter, uint64_t v) {
    uint64_t cur = counter.load();
    while (cur < v && !counter.compare_exchange_weak(cur, v)) {}
}

std::shared_ptr<GlobalMaterialIndirection> global_material_indirection_create(const gpu::Device& device) {
    return global_material_indirection_create(device, device.features(), device.limits());
}

// Sets up empty tables and their first buffers. A null device is accepted: no buffers are made,
// and flush then keeps only the CPU side up to date.
std::shared_ptr<GlobalMaterialIndirection> global_material_indirection_create(const gpu::Device& device,
                                                                              gpu::Features features,
                                                                              const gpu::Limits& limits) {
    auto g = std::make_shared<GlobalMaterialIndirection>();
    g->tier = material_tier_select(features, limits);
    g->device = device;
    // Follows the natural tier, so forcing a lower tier on a capable adapter does not change the
    // texture and sampler capacities.
    if (g->tier.natural_tier == 3) {
        g->textures.capacity = std::max(1u, g->tier.texture_count);
        g->samplers.capacity = std::max(1u, g->tier.sampler_count);
    } else {
        g->textures.capacity = 8192;
        g->samplers.capacity = 256;
    }
    g->materials.capacity = g->tier.max_records;
    // Starts small and grows in global_material_register; 64 records hold the fallback and 63
    // materials.
    g->record_capacity = std::max(1u, std::min(g->tier.max_records, 64u));
    if (device) {
        // The capacities above must be set first, because they determine this size. Each entry is
        // four 32-bit words.
        g->generations_buffer =
            make_storage(device, "global_resource_generations", uint64_t(generation_entries(*g)) * 16);
        g->records_buffer =
            make_storage(device, "global_material_records", uint64_t(g->record_capacity) * kRecordBytes);
    }
    g->epochs = revision_counters_new();
    g->record_zero = global_material_record_zero();
    g->tables_dirty = true;
    return g;
}

// Stores the views used for empty or hidden array elements and, at tier 3, creates the bind group
// layout. May be called again to swap the fallbacks.
void global_material_set_fallbacks(GlobalMaterialIndirection& g, gpu::TextureView view, gpu::Sampler sampler) {
    g.fallback_view = std::move(view);
    g.fallback_sampler = std::move(sampler);
    if (g.tier.effective_tier == 3 && g.device) {
        using gpu::ShaderStage;
        const ShaderStage all = ShaderStage::Vertex | ShaderStage::Fragment | ShaderStage::Compute;
        const ShaderStage fc = ShaderStage::Fragment | ShaderStage::Compute;
        // Bindings and array counts here must match the bind group built in
        // global_material_indirection_flush.
        gpu::BindGroupLayoutDescriptor d{.label = "global_material_indirection_layout"};
        d.entries.push_back(
            {.binding = 0, .visibility = all, .buffer = {.type = gpu::BufferBindingType::ReadOnlyStorage}});
        d.entries.push_back({.binding = 1,
                             .visibility = fc,
                             .texture = {.sample_type = gpu::TextureSampleType::Float},
                             .count = g.tier.texture_count + 1});
        d.entries.push_back({.binding = 2,
                             .visibility = fc,
                             .sampler = {.type = gpu::SamplerBindingType::Filtering},
                             .count = g.tier.sampler_count + 1});
        d.entries.push_back(
            {.binding = 3, .visibility = all, .buffer = {.type = gpu::BufferBindingType::ReadOnlyStorage}});
        g.layout = g.device.create_bind_group_layout(d);
    }
    // The old group still refers to the previous fallbacks; the dirty flag makes the next flush
    // build a new one.
    g.bind_group = {};
    g.tables_dirty = true;
}

// Returns 0 when the table is full or ids have run out. The shader sees the texture only after the
// next flush.
ResourceId global_texture_register(GlobalMaterialIndirection& g, GlobalTextureEntry entry) {
    const char* reason = "";
    const auto slot = table_insert(g.textures, std::move(entry), reason);
    if (!slot) {
        std::fprintf(stderr, "alder: global texture table allocation failed (%s); using diagnostic fallback\n", reason);
        return 0;
    }
    g.tables_dirty = true;
    return make_id(g.textures, *slot);
}

// The id and its generation stay the same, so materials that hold the id pick up the new texture
// at the next flush. Retired or unknown ids change nothing.
bool global_texture_replace(GlobalMaterialIndirection& g, ResourceId id, GlobalTextureEntry entry) {
    ResourceSlot<GlobalTextureEntry>* s = table_find_live(g.textures, id);
    if (s == nullptr) return false;
    s->payload = std::move(entry);
    g.tables_dirty = true;
    return true;
}

bool global_texture_release(GlobalMaterialIndirection& g, gpu::Queue queue, ResourceId id) {
    const uint64_t e = advance_epoch(g, queue);
    if (!table_retire(g.textures, id, e)) return false;
    g.tables_dirty = true;
    return true;
}

ResourceId global_sampler_register(GlobalMaterialIndirection& g, gpu::Sampler sampler) {
    const char* reason = "";
    const auto slot = table_insert(g.samplers, std::move(sampler), reason);
    if (!slot) {
        std::fprintf(stderr, "alder: global sampler table allocation failed (%s); using diagnostic fallback\n", reason);
        return 0;
    }
    g.tables_dirty = true;
    return make_id(g.samplers, *slot);
}

ResourceId global_material_register(GlobalMaterialIndirection& g, GlobalMaterialRecord record) {
    // Any record whose top byte is not 1 gets this whole word reset, low 24 bits included.
    if ((record.header[1] >> 24) != 1) record.header[1] = 1u << 24;
    const char* reason = "";
    const auto slot = table_insert(g.materials, record, reason);
    if (!slot) {
        std::fprintf(stderr, "alder: material indirection allocation failed (%s); using diagnostic fallback\n", reason);
        return 0;
    }
    g.records_dirty = true;
    // Slot s is stored at record s + 1, so the buffer needs s + 2 records.
    const uint32_t need = *slot + 2;
    if (g.record_capacity < need) {
        // Finds the first power of two above slot + 1: slot 63 needs 65 records and grows the
        // buffer from 64 to 128, provided the tier's record limit allows it.
        uint64_t p = 1;
        while (p <= uint64_t(*slot) + 1) p <<= 1;
        const uint64_t grown = std::max<uint64_t>(need, std::min<uint64_t>(uint64_t(g.tier.max_records) + 1, p));
        g.record_capacity = static_cast<uint32_t>(grown);
        if (g.device) g.records_buffer = make_storage(g.device, "global_material_records", grown * kRecordBytes);
        // The new buffer starts without the old contents, and the bind group still points at the
        // old one. records_dirty, set above, makes flush rewrite every record, and this flag makes
        // it rebuild the group.
        g.record_buffer_replaced = true;
    }
    return make_id(g.materials, *slot);
}

// Retires a batch under one shared epoch and returns how many were live. Zero, stale and repeated
// ids are skipped, so {a, a, 0} with a live counts 1. The list is emptied in any case, and an
// empty list opens no epoch.
uint32_t global_material_release(GlobalMaterialIndirection& g, gpu::Queue queue, std::vector<ResourceId>& ids) {
    if (ids.empty()) return 0;
    const uint64_t e = advance_epoch(g, queue);
    uint32_t n = 0;
    for (ResourceId id : ids) {
        if (id != 0 && table_retire(g.materials, id, e)) {
            ++n;
            g.records_dirty = true;
        }
    }
    ids.clear();
    return n;
}

// Colour space 0 gives 1, or 3 with hardware decode; colour space 1 gives 0; any other value gives
// 4.
uint32_t global_texture_flags(const GlobalTextureEntry& e) {
    if (e.color_space == 0) return 1u + 2u * (e.hardware_decode ? 1u : 0u);
    if (e.color_space == 1) return 0;
    return 4;
}

// Semantics 0 to 4 map to 1 to 5; 5 and anything beyond map to 0.
uint32_t global_texture_semantic_code(uint8_t semantic) {
    static constexpr uint32_t kCodes[6] = {1, 2, 3, 4, 5, 0};
    return semantic < 6 ? kCodes[semantic] : 0;
}

// Lays out four words per entry: texture generation, sampler generation, texture flags and
// semantic code. Entry 0 and slots not yet created stay zero.
std::vector<uint32_t> global_generation_table(const GlobalMaterialIndirection& g) {
    std::vector<uint32_t> t(size_t(generation_entries(g)) * 4, 0);
    // A slot out of use shows the next generation, so no identifier of it resolves.
    auto gen = [](const auto& table, size_t i) {
        const uint32_t g = table.generations[i];
        return table.slots[i].live ? g : (g + 1) % (kMaxGeneration + 1);
    };
    for (size_t i = 0; i < g.textures.slots.size() && i + 1 < generation_entries(g); ++i) {
        const auto& s = g.textures.slots[i];
        uint32_t* e = &t[(i + 1) * 4];
        e[0] = gen(g.textures, i);
        if (s.live && s.payload) {
            e[2] = global_texture_flags(*s.payload);
            e[3] = global_texture_semantic_code(s.payload->semantic);
        }
    }
    for (size_t i = 0; i < g.samplers.slots.size() && i + 1 < generation_entries(g); ++i)
        t[(i + 1) * 4 + 1] = gen(g.samplers, i);
    return t;
}

// Makes the GPU side match the tables. Retired slots are freed first, so the uploads and the bind
// group below already reflect them.
void global_material_indirection_flush(GlobalMaterialIndirection& g, gpu::Queue queue) {
    // Read once, so all three tables are judged by the same epoch even if a callback runs
    // meanwhile.
    const uint64_t completed = g.epochs.completed->load();
    if (table_free_retired(g.materials, completed)) {
        g.tables_dirty = true;
        g.records_dirty = true;
    }
    if (table_free_retired(g.textures, completed)) g.tables_dirty = true;
    if (table_free_retired(g.samplers, completed)) g.tables_dirty = true;

    if (g.records_dirty) {
        // Starting from defaults clears the records of retired and empty slots without tracking
        // which ones changed.
        std::vector<GlobalMaterialRecord> records(g.record_capacity, g.record_zero);
        for (size_t i = 0; i < g.materials.slots.size() && i + 1 < records.size(); ++i) {
            const auto& s = g.materials.slots[i];
            if (!s.live || !s.payload) continue;
            records[i + 1] = *s.payload;
            // The stored record carries its slot's current generation, which the registering
            // caller does not supply.
            records[i + 1].header[0] = g.materials.generations[i];
        }
        if (queue && g.records_buffer)
            queue.write_buffer(g.records_buffer, 0, records.data(), records.size() * kRecordBytes);
        g.records_dirty = false;
    }
    // Taken before the flags are cleared. A replaced record buffer needs a new bind group even
    // when no table entry changed.
    const bool rebuild = g.tables_dirty || g.record_buffer_replaced;
    if (g.tables_dirty) {
        const std::vector<uint32_t> table = global_generation_table(g);
        if (queue && g.generations_buffer) queue.write_buffer(g.generations_buffer, 0, table.data(), table.size() * 4);
    }
    if (g.tier.effective_tier == 3 && rebuild && g.layout && g.fallback_view && g.fallback_sampler && g.device) {
        // Every array element needs a view, so all start as the fallback and live textures
        // overwrite theirs. A texture that is not bindless_visible keeps the fallback here.
        std::vector<gpu::TextureView> views(g.tier.texture_count + 1, g.fallback_view);
        for (size_t i = 0; i < g.textures.slots.size() && i < g.tier.texture_count; ++i) {
            const auto& s = g.textures.slots[i];
            if (s.live && s.payload && s.payload->bindless_visible) views[i + 1] = s.payload->view;
        }
        std::vector<gpu::Sampler> samplers(g.tier.sampler_count + 1, g.fallback_sampler);
        for (size_t i = 0; i < g.samplers.slots.size() && i < g.tier.sampler_count; ++i) {
            const auto& s = g.samplers.slots[i];
            if (s.live && s.payload) samplers[i + 1] = *s.payload;
        }
        gpu::BindGroupDescriptor d{.label = "global_material_indirection_bind_group", .layout = g.layout};
        d.entries.push_back({.binding = 0, .buffer = g.records_buffer});
        d.entries.push_back({.binding = 1, .texture_views = std::move(views)});
        d.entries.push_back({.binding = 2, .samplers = std::move(samplers)});
        d.entries.push_back({.binding = 3, .buffer = g.generations_buffer});
        g.bind_group = g.device.create_bind_group(d);
    }
    g.record_buffer_replaced = false;
    // Cleared even when no bind group could be built for lack of fallbacks; setting them raises
    // tables_dirty again, so the build is not lost.
    g.tables_dirty = false;
}

// Usable as a C string because the embedded text ends with a NUL.
const char* global_material_indirection_wgsl() { return textures_wgsl::global_material_indirection.data(); }

}  // namespace alder
