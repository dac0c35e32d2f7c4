/*
 * Reports the state of the virtual shadow maps as one compact JSON object. The work has two steps:
 * virtual_shadow_report_inputs reads the live shadow resources into a plain value, and
 * virtual_shadow_report_json turns that value into text without touching the renderer. The second
 * step first derives sums, sizes and light states, then writes them in a fixed order through a
 * small writer class. Costs that belong to no local light are credited to the directional light by
 * subtraction.
 */
#include "engine/renderer/frame/virtual_shadow_report.hpp"

#include <algorithm>

#include "base/stop.hpp"
#include "engine/renderer/core/render_tier.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "engine/renderer/shadows/virtual_shadow_local_lights.hpp"

namespace alder {

namespace {

// Turns page counts into bytes for the pool and for the pages owned by a light: 10 resident pages
// are reported as 696960 bytes.
constexpr uint64_t kPageBytes = 69696;

// Keys in the order they are added; no white space.
class Json {
public:
    // The comma expression first writes the key and the brace, with a separating comma if needed,
    // and then marks the new level as empty so its first member gets no comma.
    Json& open(const char* key = nullptr) { return raw(key, "{"), depth_open(); }
    // The closed object is itself a member of its parent, so the flag goes to false and the next
    // sibling gets a comma. That is why one flag serves nested levels without a stack.
    Json& close() {
        out_ += '}';
        first_ = false;
        return *this;
    }
    Json& open_array(const char* key) { return raw(key, "["), depth_open(); }
    Json& close_array() {
        out_ += ']';
        first_ = false;
        return *this;
    }
    Json& num(const char* key, uint64_t v) { return raw(key, std::to_string(v)); }
    Json& flag(const char* key, bool v) { return raw(key, v ? "true" : "false"); }
    // The value is placed between quotes as it stands, without escaping, so it must not contain
    // quotes, backslashes or control characters.
    Json& text(const char* key, std::string_view v) { return raw(key, "\"" + std::string(v) + "\""); }
    // Moves the text out, so it has to be the last call on the writer.
    std::string take() { return std::move(out_); }

private:
    // The single place that decides on commas; the other members go through it for each key or
    // value. A null key writes the bare value, as array elements need.
    Json& raw(const char* key, const std::string& value) {
        if (!first_) out_ += ',';
        first_ = false;
        if (key) out_ += "\"" + std::string(key) + "\":";
        out_ += value;
        return *this;
    }
    Json& depth_open() {
        first_ = true;
        return *this;
    }
    std::string out_;
    bool first_ = true;
};

// Subtraction that stops at 0 instead of wrapping to a huge unsigned value.
uint64_t floor_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

VsmReportInputs virtual_shadow_report_inputs(const ShadowResources& s) {
    const VirtualShadowState& v = s.vsm_state;
    VsmReportInputs in;
    in.requested = s.vsm.requested;
    in.eligible = render_tier_cell_get() == kTierHighEnd;
    in.enabled = s.vsm.enabled;
    in.active = v.active;
    in.selection_reason = s.vsm.reason;
    in.marking_backend = v.mode;
    in.stats = v.pool.stats;
    // Capped at 65535 before narrowing, so a larger pool does not wrap to a small number. The slot
    // list below keeps its full length.
    in.capacity = uint16_t(std::min<size_t>(v.pool.pages.size(), 0xFFFF));
    in.resident = v.pool.resident;
    in.dirty = v.pool.dirty;
    // Free pages are recorded too, with state 0, so the length of slots equals the size of the
    // pool and can be used for its byte size.
    for (const VsmPhysicalPage& p : v.pool.pages)
        in.slots.push_back({uint16_t(p.occupied ? 1 : 0), p.key.owner, p.dirty, p.key.level});
    in.overlay_pages = v.forced.size();
    in.overlay_rendered = v.counters.forced_jobs;
    in.overlay_draws = v.counters.forced_casters;
    in.deferred = v.counters.overflow;
    in.cutout_draws = v.counters.cutout;
    in.skinned_draws = v.counters.skinned;
    in.pending = v.pending.size();
    in.budget = v.page_budget;
    in.demand_count = v.selection_count;
    in.receiver_count = v.receiver_count;
    in.whole_frame_fallback = v.csm_fallback;
    in.receivers_available = v.receiver_count > 0;
    // Copied in order, because the JSON step finds the cost of a light by using its index as the
    // position in this list.
    in.light_costs.assign(v.light_stats.begin(), v.light_stats.end());
    // The lowest bit of kind marks a spot light; the other bits are ignored here.
    for (const ShadowLocalLight& l : s.vsm_submitted_lights) in.submitted.push_back({l.light_index, (l.kind & 1u) != 0});
    for (const LocalVsmLight& l : v.local_lights)
        in.admitted.push_back({l.light.light_index, (l.light.kind & 1u) != 0});
    in.light_counts = s.vsm_light_counts;
    in.has_receiver = s.gpu_receiver.has_value();
    in.receiver_enabled = v.receiver.enabled;
    in.receiver_validated = v.receiver.validated;
    // Capped to 32 bits. When a GPU receiver exists, its own dispatch count replaces this value
    // below.
    in.dispatches = uint32_t(std::min<uint64_t>(v.receiver.dispatches, 0xFFFFFFFFu));
    if (s.gpu_receiver) {
        const VsmGpuReceiver& g = *s.gpu_receiver;
        in.dispatches = g.dispatches;
        in.completions = g.readbacks;
        in.validation_failures = g.failures;
        in.receiver_buffers = g.resources.has_value();
        in.bounds_capacity = g.bounds_capacity;
        if (g.resources) in.in_flight = {g.resources->slots[0].pending, g.resources->slots[1].pending};
    }
    for (const VsmReportLight& l : in.submitted) {
        // The face table has 256 rows, so a larger index is left out here;
        // virtual_shadow_report_json stops when it meets such a light.
        if (l.index > 255) continue;
        // Six faces are looked up for spot lights as well, although the JSON step reads just face
        // 0 for them.
        for (uint32_t f = 0; f < 6; ++f) {
            const VirtualShadowPageKey key = local_face_key(l.index, f);
            const VsmPageLookup look = vsm_page_lookup(v.pool, key);
            // The first flag is set by a non-zero page table entry. Lookup state 2 clears the
            // second flag and state 1 sets the third, so a page in state 1 counts as both present
            // and dirty.
            in.faces[l.index][f] = {vsm_page_table_entry(v.pool, key) != 0, look.state != 2, look.state == 1};
        }
    }
    return in;
}

// Depends on its argument alone, so the same inputs give the same text. It stops the program on a
// directional page level above 2 or a light index above 255, and light_costs must have an entry
// for the index of each submitted light.
std::string virtual_shadow_report_json(const VsmReportInputs& in) {
    // 1-2. Residency by owner and level.
    std::array<uint64_t, 3> level_resident{}, level_dirty{};
    uint64_t local_resident = 0, local_dirty = 0;
    for (const VsmReportSlot& slot : in.slots) {
        if (slot.state != 1) continue;
        // Owner 0 is the directional light, whose pages are counted by clipmap level. Pages of
        // other owners go into one common local count.
        if (slot.owner == 0) {
            if (slot.level > 2) stop("index out of bounds: the len is 3 but the index is " + std::to_string(slot.level));
            level_resident[slot.level] += 1;
            level_dirty[slot.level] += slot.dirty;
        } else {
            local_resident += 1;
            local_dirty += slot.dirty;
        }
    }
    local_resident = std::min<uint64_t>(local_resident, 0xFFFF);
    local_dirty = std::min<uint64_t>(local_dirty, 0xFFFF);
    // 3-4. Local sums and the directional remainder.
    uint64_t sum[6] = {};
    // Adds up the costs over the whole list, in the order requested, hits, misses, denied, stale,
    // rendered. The totals below use the same order, so position k means the same quantity in
    // both.
    for (const LocalVsmLightStats& c : in.light_costs) {
        const uint64_t v[6] = {c.requested, c.hits, c.misses, c.denied, c.stale, c.rendered};
        for (int k = 0; k < 6; ++k) sum[k] += v[k];
    }
    const uint64_t totals[6] = {in.stats.lookups, in.stats.hits,        in.stats.misses,
                                in.stats.denied,  in.stats.invalidated, in.stats.rendered};
    uint64_t directional[6];
    // The directional share is what the local lights do not explain: 40 lookups with 25 from local
    // lights leave 15. If the local sum is larger than the total, the share is 0.
    for (int k = 0; k < 6; ++k) directional[k] = floor_sub(totals[k], sum[k]);
    const uint64_t dir_resident = floor_sub(in.resident, local_resident), dir_dirty = floor_sub(in.dirty, local_dirty);
    // 5. Sizes.
    const uint64_t receiver_bytes = in.has_receiver && in.receiver_buffers ? 37360 + 32 * in.bounds_capacity : 0;
    // With a budget of 4 and no receiver buffers this is 524288 * 4 + 18672 = 2115824 bytes. A
    // receiver with room for 1024 bounds adds 37360 + 32768 = 70128. A disabled system reports 0.
    const uint64_t overhead = in.enabled ? receiver_bytes + 524288 * in.budget + 18672 : 0;
    const uint64_t physical_bytes = in.enabled ? in.slots.size() * kPageBytes : 0;
    const uint64_t capacity = in.enabled ? in.capacity : 0;
    const uint64_t budget = in.enabled ? in.budget : 0;
    // 6-7. Local lights.
    uint64_t points = 0, spots = 0, active_shaded = 0;
    for (const VsmReportLight& l : in.submitted) {
        // Checked before the face table is used, so the later loop over the submitted lights can
        // index it without a test of its own.
        if (l.index > 255) stop("index out of bounds: the len is 256 but the index is " + std::to_string(l.index));
        (l.spot ? spots : points) += 1;
    }
    // A spot light needs one valid face and a point light needs six; one missing face is enough to
    // make the light incomplete.
    auto all_valid = [&](const VsmReportLight& l) {
        for (uint32_t f = 0; f < (l.spot ? 1u : 6u); ++f)
            if (!in.faces[l.index][f].valid) return false;
        return true;
    };
    for (const VsmReportLight& l : in.admitted) {
        if (l.index > 255) stop("selected local light has valid page addresses");
        // An admitted light counts as shaded once its faces are valid. Until then it is reported
        // as admitted-pending further down.
        if (all_valid(l)) active_shaded += 1;
    }
    // 8-10.
    const char* mode = in.whole_frame_fallback ? "whole-frame-csm"
                       : in.overlay_pages == 0 ? "none"
                       : in.deferred != 0      ? "bounded-page-overlay-with-csm"
                                               : "page-overlay";
    // Either cause sets the flag. In the mode text above, the whole-frame case outranks the page
    // overlay, so the overlay counts do not matter for the text when it applies.
    const bool dynamic_fallback = in.whole_frame_fallback || in.deferred != 0;
    const char* demand = !in.enabled ? "disabled" : in.receivers_available ? "receiver-bounds" : "bounded-center-fallback";
    const uint64_t in_flight = in.has_receiver && in.receiver_buffers ? uint64_t(in.in_flight[0]) + in.in_flight[1] : 0;

    Json j;
    j.open();
    j.flag("requested", in.requested).flag("capability_eligible", in.eligible).flag("enabled", in.enabled);
    j.flag("active", in.active).text("selection_reason", in.selection_reason);
    j.text("projection", "camera-centered-page-snapped-clipmap").text("fallback", "csm");
    j.flag("dynamic_fallback", dynamic_fallback).text("dynamic_fallback_mode", mode);
    j.num("dynamic_fallback_pages", in.deferred).num("dynamic_overlay_pages", in.overlay_pages);
    j.num("dynamic_overlay_rendered_pages", in.overlay_rendered).num("dynamic_overlay_draws", in.overlay_draws);
    j.num("dynamic_overlay_deferred_pages", in.deferred);
    j.num("page_cutout_draws", in.cutout_draws).num("page_skinned_draws", in.skinned_draws);
    // These two budgets are literals, not values from the inputs, so they must be edited here if
    // the real limits change. The same goes for the light and face limits below.
    j.num("dynamic_overlay_page_budget", 4).num("dynamic_overlay_draw_budget", 64);
    j.open("local_lights");
    j.num("submission_limit", 256).num("admission_limit", 5).num("faces_per_light", 6);
    j.num("point_faces_per_light", 6).num("spot_faces_per_light", 1);
    // The point and spot counts come from the submitted list, while the submitted number is the
    // considered counter kept by the shadow code.
    j.num("point_submitted", points).num("spot_submitted", spots).num("submitted", in.light_counts.considered);
    j.num("visible", in.light_counts.visible).num("admitted", in.light_counts.selected);
    j.num("active_shaded", active_shaded).num("visibility_rejected", in.light_counts.culled);
    j.num("budget_suppressed", in.light_counts.over_budget);
    j.num("requested_pages", sum[0]).num("rendered_pages", sum[5]);
    j.num("resident_pages", local_resident).num("dirty_pages", local_dirty);
    j.flag("shared_page_budget", true).text("fallback", "suppress-direct-contribution");
    j.close();
    j.num("physical_capacity", capacity).num("physical_bytes", physical_bytes);
    j.num("gpu_overhead_bytes", overhead).num("gpu_total_bytes", physical_bytes + overhead);
    j.num("resident", in.resident).num("dirty", in.dirty);
    j.num("requested_pages", in.stats.lookups).num("cache_hits", in.stats.hits).num("cache_misses", in.stats.misses);
    j.num("evictions", in.stats.evictions).num("denied", in.stats.denied).num("invalidated", in.stats.invalidated);
    j.num("rendered", in.stats.rendered).num("clipmap_level_rebases", in.stats.rebases);
    j.num("clipmap_pages_preserved", in.stats.kept).num("clipmap_pages_dropped", in.stats.dropped);
    j.num("pending_render", in.pending).num("render_budget", budget).text("demand_source", demand);
    j.num("demand_count", in.demand_count).num("receiver_bounds_count", in.receiver_count);
    j.text("receiver_marking_backend", in.marking_backend);
    j.num("gpu_receiver_min_bounds", 1024).num("gpu_receiver_max_bounds", 4096);
    // Receiver values are masked by has_receiver, because the inputs can carry state from the
    // shadow system even when no GPU receiver exists.
    j.flag("gpu_receiver_enabled", in.has_receiver && in.receiver_enabled);
    j.flag("gpu_receiver_validated", in.has_receiver && in.receiver_validated);
    j.num("gpu_receiver_in_flight", in_flight);
    j.num("gpu_receiver_dispatches", in.has_receiver ? in.dispatches : 0);
    j.num("gpu_receiver_completions", in.has_receiver ? in.completions : 0);
    j.num("gpu_receiver_validation_failures", in.has_receiver ? in.validation_failures : 0);
    j.num("gpu_receiver_bytes", receiver_bytes);
    j.open("debug_views");
    j.flag("available", in.enabled).flag("capture_only", true);
    j.text("virtual_pages", "virtual-shadow-pages.png").text("physical_occupancy", "virtual-shadow-physical.png");
    j.text("legend", "virtual-shadow-legend.png").text("report", "virtual-shadow-report.json");
    j.open_array("legend_order");
    for (const char* s : {"free", "miss-unrendered", "invalidated", "clip-level-0", "clip-level-1", "clip-level-2"})
        j.text(nullptr, s);
    j.close_array().open_array("colors");
    // The colours pair with the legend names by position, so an entry added to or moved in one
    // list needs the same change in the other.
    for (const char* s : {"#080808", "#ffb423", "#ff37be", "#46d26e", "#4696ff", "#be64ff"}) j.text(nullptr, s);
    j.close_array().close();
    j.open_array("per_light_cost");
    // The directional light comes first, as light 0 of kind directional. A local light can also
    // have index 0, so readers need the kind to tell them apart.
    j.open().num("light", 0).text("kind", "directional");
    j.num("requested_pages", directional[0]).num("cache_hits", directional[1]).num("cache_misses", directional[2]);
    j.num("denied_pages", directional[3]).num("invalidated_pages", directional[4]);
    j.num("rendered_pages", directional[5]).num("resident_pages", dir_resident).num("dirty_pages", dir_dirty);
    j.num("clipmap_level_rebases", in.stats.rebases).num("dynamic_overlay_draws", in.overlay_draws);
    // The owned bytes cover the pages of this light alone. The pool and staging sizes are shared,
    // and the same values are repeated in the entries of the local lights, so they must not be
    // added up.
    j.num("physical_depth_bytes_owned", dir_resident * kPageBytes).num("shared_pool_bytes", physical_bytes);
    j.num("shared_metadata_staging_bytes", overhead).num("render_budget_pages", budget);
    j.close();
    for (const VsmReportLight& l : in.submitted) {
        // Submitted and admitted lights are matched by index, not by position, because the
        // admitted list can be shorter.
        const bool admitted = std::any_of(in.admitted.begin(), in.admitted.end(),
                                          [&](const VsmReportLight& a) { return a.index == l.index; });
        uint64_t resident = 0, dirty = 0;
        // Counts present and dirty faces from the face table, over one face for a spot light and
        // six for a point light.
        for (uint32_t f = 0; f < (l.spot ? 1u : 6u); ++f) {
            resident += in.faces[l.index][f].present;
            dirty += in.faces[l.index][f].dirty;
        }
        const LocalVsmLightStats& c = in.light_costs[l.index];
        // The cache number is the light index plus 1, which leaves 0 for the directional light:
        // light 0 is written with cache_light 1.
        j.open().num("light", l.index).num("cache_light", uint64_t(l.index) + 1).text("kind", l.spot ? "spot" : "point");
        // A light that was not admitted is suppressed even if its old pages are still valid;
        // validity is tested for admitted lights only.
        j.text("state", !admitted ? "suppressed" : all_valid(l) ? "active" : "admitted-pending");
        j.num("requested_pages", c.requested).num("cache_hits", c.hits).num("cache_misses", c.misses);
        j.num("denied_pages", c.denied).num("invalidated_pages", c.stale).num("rendered_pages", c.rendered);
        j.num("resident_pages", resident).num("dirty_pages", dirty);
        j.num("physical_depth_bytes_owned", resident * kPageBytes).num("shared_pool_bytes", physical_bytes);
        j.num("shared_metadata_staging_bytes", overhead).num("render_budget_pages", budget);
        j.close();
    }
    j.close_array();
    j.open_array("levels");
    // Three entries are written even when a level has no resident page, so readers can rely on the
    // length of the array.
    for (uint64_t l = 0; l < 3; ++l) j.open().num("level", l).num("resident", level_resident[l]).num("dirty", level_dirty[l]).close();
    j.close_array();
    j.close();
    return j.take();
}

}  // namespace alder
