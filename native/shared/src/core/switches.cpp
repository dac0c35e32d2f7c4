/*
 * Turns the ALDER_ environment variables into typed values. A cached accessor owns a
 * function-local static Cell; its first call runs a lambda that reads and parses the variable, and
 * later calls return the stored value, so a change in the environment goes unnoticed until
 * switches_reset. Each Cell adds a resetter to one shared list when it is built, and the reset
 * walks that list. transparent_gi_override and transmitted_shadows_enabled hold no cell and parse
 * again on each call.
 */
#include "engine/core/switches.hpp"

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/os/os.hpp"

namespace alder {

namespace {
// Lets " Shade " and "shade" compare equal to the lower-case words below.
std::string normal(std::string_view text) { return lower_ascii(trim_white_space(text)); }
}  // namespace

const char* visibility_buffer_mode_name(VisibilityBufferMode mode) {
    switch (mode) {
        case VisibilityBufferMode::Validate: return "validate";
        case VisibilityBufferMode::Debug: return "debug";
        case VisibilityBufferMode::Shade: return "shade";
        // Covers None and also a number outside the enumerators.
        default: return "none";
    }
}

VisibilityBufferMode visibility_buffer_mode_parse(std::optional<std::string_view> text) {
    if (!text) return VisibilityBufferMode::None;
    std::string t = normal(*text);
    if (t == "1" || t == "on" || t == "true" || t == "validate") return VisibilityBufferMode::Validate;
    if (t == "debug" || t == "visualize" || t == "visualise") return VisibilityBufferMode::Debug;
    if (t == "pbr" || t == "shade") return VisibilityBufferMode::Shade;
    // An unknown word counts as unset, so a misspelt mode turns the feature off rather than
    // failing.
    return VisibilityBufferMode::None;
}

// Keeps "not set" apart from a plain false; texture_stream_raise later settles the empty case as
// false.
std::optional<bool> texture_stream_raise_parse(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return tri_state_words(*text);
}

bool refractive_reflections_parse(std::optional<std::string_view> text) {
    // An unset variable takes the same path as the text "on", so the two cannot drift apart.
    return off_words(text ? *text : std::string_view("on"));
}

// ---- cells ----

namespace {
std::mutex g_registry_mutex;
// Built at first use, so the list exists before the first Cell registers, whatever the order of
// static initialisation.
std::vector<std::function<void()>>& resetters() {
    static std::vector<std::function<void()>> r;
    return r;
}

// A once-cell: the first get() runs the initialiser, later ones load the stored value.
template <typename T>
class Cell {
public:
    Cell() {
        std::lock_guard lock(g_registry_mutex);
        // The resetter captures this, so a Cell must keep its address and live as long as the
        // list; the function-local statics below do.
        resetters().push_back([this] {
            std::lock_guard lock(mutex_);
            // Only the flag is cleared; the old value stays in place until the next get()
            // overwrites it.
            ready_.store(false, std::memory_order_release);
        });
    }
    // mutex_ is held while init runs and is not recursive, so an initialiser may call another
    // accessor but not its own.
    template <typename Init>
    const T& get(Init init) {
        // This acquire pairs with the release store below: a thread that sees true also sees the
        // finished value_ and skips the lock.
        if (!ready_.load(std::memory_order_acquire)) {
            std::lock_guard lock(mutex_);
            // Tested again because another thread may have filled the cell while this one waited;
            // the mutex already gives the ordering, so relaxed is enough.
            if (!ready_.load(std::memory_order_relaxed)) {
                value_ = init();
                ready_.store(true, std::memory_order_release);
            }
        }
        return value_;
    }

private:
    std::atomic<bool> ready_{false};
    std::mutex mutex_;
    T value_{};
};

std::optional<std::string> text(const char* name) { return os::env_text(name); }
bool present_raw(const char* name) { return os::env_raw(name).has_value(); }
}  // namespace

const ForcedRenderTier& forced_render_tier() {
    static Cell<ForcedRenderTier> c;
    return c.get([] {
        ForcedRenderTier f{.text = text("ALDER_FORCE_RENDER_TIER")};
        // The text is kept beside the tier, so a caller can tell an unset variable from a word
        // that gave tier 0.
        if (f.text) f.tier = parse_render_tier(*f.text);
        return f;
    });
}

uint8_t forced_material_tier() {
    static Cell<uint8_t> c;
    return c.get([] {
        auto t = text("ALDER_MATERIAL_TIER");
        return t ? parse_material_tier(*t) : uint8_t(0);
    });
}

bool vsm_enabled() {
    static Cell<bool> c;
    return c.get([] {
        auto t = text("ALDER_VSM");
        return t && on_words(*t);
    });
}

bool gpu_time_enabled() {
    static Cell<bool> c;
    return c.get([] {
        auto t = text("ALDER_GPU_TIME");
        return t && exact_one(*t);
    });
}

VisibilityBufferMode visibility_buffer_mode() {
    static Cell<VisibilityBufferMode> c;
    return c.get([] {
        auto t = text("ALDER_VISIBILITY_BUFFER");
        return visibility_buffer_mode_parse(t ? std::optional<std::string_view>(*t) : std::nullopt);
    });
}

bool sorted_interleaving_enabled() {
    static Cell<bool> c;
    return c.get([] {
        auto t = text("ALDER_SORTED_INTERLEAVING");
        // On when unset, unlike vsm_enabled, which needs an explicit word.
        return !t || off_words(*t);
    });
}

uint64_t texture_stream_budget_bytes() {
    static Cell<uint64_t> c;
    return c.get([] {
        // 384 MiB (384 x 1,048,576), used when the variable is unset or is not a number.
        constexpr uint64_t kDefault = 402'653'184;
        auto t = text("ALDER_TEXTURE_STREAM_MB");
        if (!t) return kDefault;
        auto n = unsigned_decimal(trim_white_space(*t));
        if (!n) return kDefault;
        constexpr uint64_t kMiB = 1'048'576;
        // Saturates instead of wrapping: the largest count that fits is 17,592,186,044,415. A
        // value of 512 gives 536,870,912 bytes.
        if (*n > std::numeric_limits<uint64_t>::max() / kMiB) return std::numeric_limits<uint64_t>::max();
        return *n * kMiB;
    });
}

bool temporal_reactive_enabled() {
    static Cell<bool> c;
    return c.get([] {
        auto t = text("ALDER_TEMPORAL_REACTIVE");
        return off_words(t ? *t : "on");
    });
}

bool pipeline_log_enabled() {
    static Cell<bool> c;
    // Presence alone counts, so a value of "0" also turns the log on.
    return c.get([] { return present_raw("ALDER_PIPELINE_LOG"); });
}

bool graph_debug_markers_enabled() {
    static Cell<bool> c;
    return c.get([] {
        auto raw = os::env_raw("ALDER_GRAPH_DEBUG_MARKERS");
        // The comparison is exact and untrimmed: a present value other than the single character 0
        // turns the markers on.
        return raw && *raw != "0";
    });
}

uint64_t max_models() {
    static Cell<uint64_t> c;
    return c.get([] {
        auto t = text("ALDER_MAX_MODELS");
        std::optional<uint64_t> n = t ? unsigned_decimal(*t) : std::nullopt;
        // An unset or unparsable value gives the largest uint64_t, which acts as no cap.
        return n ? *n : std::numeric_limits<uint64_t>::max();
    });
}

const std::string& skip_list() {
    static Cell<std::string> c;
    return c.get([] { return text("ALDER_SKIP").value_or(std::string()); });
}

// Walks the comma-separated list without copying it. With "sky, bloom" and the name "bloom", "sky"
// fails, four characters are dropped, and " bloom" is trimmed and matches. The name itself is not
// trimmed, and case matters.
bool skip_list_contains(std::string_view name) {
    std::string_view list = skip_list();
    if (list.empty()) return false;
    while (true) {
        size_t comma = list.find(',');
        // For the last item comma is npos, and substr then takes the whole rest.
        if (trim_white_space(list.substr(0, comma)) == name) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

bool texture_stream_raise() {
    static Cell<bool> c;
    return c.get([] {
        auto t = text("ALDER_TEXTURE_STREAM_RAISE");
        auto v = texture_stream_raise_parse(t ? std::optional<std::string_view>(*t) : std::nullopt);
        return v.value_or(false);
    });
}

bool skip_sky_enabled() {
    static Cell<bool> c;
    return c.get([] {
        auto t = text("ALDER_SKIP_SKY");
        return t && exact_one(*t);
    });
}

bool refractive_reflections_enabled() {
    static Cell<bool> c;
    return c.get([] {
        auto t = text("ALDER_REFRACTIVE_REFLECTIONS");
        return refractive_reflections_parse(t ? std::optional<std::string_view>(*t) : std::nullopt);
    });
}

namespace {
// Local-light shadows from the variable alone: only a trimmed "0" turns them off.
bool local_light_variable_on() {
    auto t = text("ALDER_LOCAL_LIGHT_SHADOWS");
    return !t || trim_white_space(*t) != "0";
}
}  // namespace

bool local_light_shadows_enabled(uint8_t render_tier_cell) {
    // The first call's tier fixes the answer; later arguments are ignored until the cells are
    // reset.
    static Cell<bool> c;
    return c.get([&] {
        if (render_tier_cell != 0 && render_tier_cell != 3) return false;
        return local_light_variable_on();
    });
}

bool lighting_local_light_shadows_enabled(uint8_t render_tier_cell, uint32_t max_sampled_textures) {
    static Cell<bool> c;
    return c.get([&] {
        if (!local_light_shadows_enabled(render_tier_cell)) return false;
        if (vsm_enabled()) {
            if (render_tier_cell == 0 || render_tier_cell == 3) return false;
        }
        // The base device limit of 19 fails here; device_plans_build_with asks for up to 30 on the
        // high-end path.
        if (max_sampled_textures < 30) return false;
        auto t = text("ALDER_LOCAL_LIGHT_SHADOWS");
        // "material" turns off only this switch; local_light_shadows_enabled still accepts it.
        return !t || trim_white_space(*t) != "material";
    });
}

bool gpu_driven_disabled(uint8_t forced_tier) {
    static Cell<bool> c;
    return c.get([&] {
        auto t = text("ALDER_GPU_DRIVEN");
        // A set variable can only force the disabled state; otherwise the forced tier decides.
        if (t && !off_words(*t)) return true;
        return forced_tier == 1 || forced_tier == 2;
    });
}

bool transparent_gi_override() {
    auto t = text("ALDER_TRANSPARENT_GI");
    return !t || off_words(*t);
}

bool transmitted_shadows_enabled() {
    auto t = text("ALDER_TRANSMITTED_SHADOWS");
    return !t || off_words(*t);
}

void switches_reset() {
    // The registry lock is taken first, then each cell's own lock inside its resetter. References
    // handed out earlier, such as skip_list's, still point at the cell and show the new value once
    // it is read again.
    std::lock_guard lock(g_registry_mutex);
    for (auto& r : resetters()) r();
}

}  // namespace alder
