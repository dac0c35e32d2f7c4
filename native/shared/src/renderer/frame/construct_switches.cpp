// The switches and capability gates that renderer construction reads.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "platform/os/os.hpp"
#include "base/switch_grammar.hpp"
#include "engine/core/switches.hpp"
#include "engine/renderer/frame/construct.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/materials/vsm_sampling.hpp"

namespace alder {

namespace {

// Absent text and text that unsigned_decimal rejects both end as nullopt, so each caller states
// its default once, through value_or.
std::optional<uint64_t> parse_unsigned(const std::optional<std::string>& text) {
    return text ? unsigned_decimal(*text) : std::nullopt;
}

}  // namespace

// Clamps to 0..2, with 0 for unset or unparsable text. The minimum is taken in 64 bits before the
// cast, so "7" and "4294967296" both give 2; casting first would wrap the latter to 0.
uint32_t pt_mode_from_text(const std::optional<std::string>& text) {
    return static_cast<uint32_t>(std::min<uint64_t>(parse_unsigned(text).value_or(0), 2));
}

// Saturates instead of wrapping: "4294967297" becomes 4294967295, not 1.
uint32_t pt_debug_mode_from_text(const std::optional<std::string>& text) {
    return static_cast<uint32_t>(
        std::min<uint64_t>(parse_unsigned(text).value_or(0), std::numeric_limits<uint32_t>::max()));
}

// strtof stops at the first character it can't use, so "2.5x" gives 2.5. Text with no leading
// number leaves end at begin and gives 0, as do infinities, NaN and values that overflow a float.
float pt_debug_view_from_text(const std::optional<std::string>& text) {
    if (!text) return 0.0f;
    const char* begin = text->c_str();
    char* end = nullptr;
    const float v = std::strtof(begin, &end);
    return (end == begin || !std::isfinite(v)) ? 0.0f : v;
}

// Only the exact text "0" turns this off; unset, empty, "false" and " 0" all leave it on.
bool restir_from_text(const std::optional<std::string>& text) { return !(text && *text == "0"); }

bool hardware_ray_query_on(bool has_ray_query_feature) {
    if (!has_ray_query_feature) return false;
    const uint8_t t = forced_render_tier().tier;
    return !(t == kTierBaseline || t == kTierModern);
}

PtKernelSwitches pt_kernel_switches_from(const std::optional<std::string>& golden,
                                         const std::optional<std::string>& debug,
                                         const std::optional<std::string>& test_fault) {
    PtKernelSwitches s;
    const bool golden_on = golden && (*golden == "1" || lower_ascii(*golden) == "true");
    // Kept in 64 bits so that a huge number can't wrap into the range tested below. Modes 6 and 19
    // turn diagnostics on, 5 and 20 don't, and golden_on does so whatever the mode.
    const uint64_t mode = parse_unsigned(debug).value_or(0);
    s.diagnostics = golden_on || (mode >= 6 && mode <= 19);
    // Fault names must match exactly, case included; other text leaves the struct's default.
    if (test_fault && *test_fault == "brdf-energy") s.test_fault = PtKernelSwitches::TestFault::BrdfEnergy;
    if (test_fault && *test_fault == "reprojection") s.test_fault = PtKernelSwitches::TestFault::Reprojection;
    return s;
}

// Doesn't test for hardware ray query itself, so that check falls to the caller.
PtKernelSwitches pt_kernel_switches_read() {
    return pt_kernel_switches_from(os::env_text("ALDER_GOLDEN_DIAGNOSTICS"), os::env_text("ALDER_PT_DEBUG"),
                                   os::env_text("ALDER_PT_TEST_FAULT"));
}

uint32_t transparency_mode_from_env() {
    const auto v = os::env_text("ALDER_TRANSPARENCY");
    if (!v) return 1;
    // Case and surrounding white space don't matter: " OIT " gives 2. Empty or unknown words fall
    // through to 1, the same as unset.
    const std::string w = lower_ascii(trim_white_space(*v));
    if (w == "sorted" || w == "off" || w == "0") return 0;
    if (w == "oit" || w == "weighted" || w == "2") return 2;
    return 1;
}

// Virtual shadows are sampled through the scene splice; local-light shadow maps use the
// specialisation's own splice.
SceneShadowSplices scene_shadow_splices() {
    SceneShadowSplices s;
    s.virtual_shadows = vsm_scene_sampling_splice;
    return s;
}

}  // namespace alder
