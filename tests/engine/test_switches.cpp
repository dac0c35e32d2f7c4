/*
 * Tests the environment variables that switch engine features. Small parsers turn text into a
 * bool, number or mode, and each accessor pairs one variable with one parser and a default. Many
 * accessors keep their first answer, so a test must clear the cached values after changing a
 * variable or it reads the old one. The grammars differ on purpose from switch to switch, and the
 * tables pin those differences. Variables are unset at the end of a test so the next one starts
 * from the defaults.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "engine/core/switches.hpp"

namespace {
using namespace alder;

// Sets (or with nullptr unsets) a variable and forgets every cached switch.
void env(const char* name, const char* value) {
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
    // Without this an accessor that was already called would keep returning the value of an
    // earlier case.
    switches_reset();
}

TEST(Switches, WordGrammars) {
    EXPECT_EQ(trim_white_space("\t\xE3\x80\x80 on\xC2\xA0\n"), "on");  // ideographic and no-break spaces
    // Only these words, trimmed and in any case, turn the switch on; near misses such as "enable"
    // leave it off.
    for (const char* on : {"1", " On ", "TRUE", "enabled"}) EXPECT_TRUE(on_words(on)) << on;
    for (const char* off : {"yes", "", "2", "enable"}) EXPECT_FALSE(on_words(off)) << off;
    // The mirror image, for switches that default to on: the result is false only for an explicit
    // off word, so "no", "00" and the empty string stay true.
    for (const char* off : {"0", " OFF", "False", "disabled"}) EXPECT_FALSE(off_words(off)) << off;
    for (const char* on : {"", "no", "00"}) EXPECT_TRUE(off_words(on)) << on;
    EXPECT_TRUE(exact_one("1"));
    // No trimming here, unlike the word lists.
    EXPECT_FALSE(exact_one(" 1"));
    EXPECT_EQ(tri_state_words(" on"), std::optional<bool>(true));
    EXPECT_EQ(tri_state_words("FALSE"), std::optional<bool>(false));
    // The three-way grammar does not know "enabled" and answers with no value, leaving the default
    // to the caller.
    EXPECT_EQ(tri_state_words("enabled"), std::nullopt);
    EXPECT_EQ(tri_state_words(""), std::nullopt);
}

TEST(Switches, UnsignedDecimal) {
    EXPECT_EQ(unsigned_decimal("+64"), std::optional<uint64_t>(64));
    EXPECT_EQ(unsigned_decimal("18446744073709551615"), std::optional<uint64_t>(UINT64_MAX));
    // One plus sign is allowed, but no spaces, minus sign or trailing text. 18446744073709551616
    // is UINT64_MAX + 1 and is refused, not wrapped.
    for (const char* bad : {"", "+", "-1", "12ab", "18446744073709551616", " 5", "++1"})
        EXPECT_EQ(unsigned_decimal(bad), std::nullopt) << bad;
}

TEST(Switches, VisibilityBufferModeWords) {
    EXPECT_EQ(visibility_buffer_mode_parse(std::nullopt), VisibilityBufferMode::None);
    EXPECT_EQ(visibility_buffer_mode_parse("VISUALISE"), VisibilityBufferMode::Debug);
    EXPECT_EQ(visibility_buffer_mode_parse(" validate "), VisibilityBufferMode::Validate);
    EXPECT_EQ(visibility_buffer_mode_parse("true"), VisibilityBufferMode::Validate);
    EXPECT_EQ(visibility_buffer_mode_parse("pbr"), VisibilityBufferMode::Shade);
    // "shading" is not an accepted word although "pbr" selects Shade; unknown words give None,
    // just as an unset variable does.
    EXPECT_EQ(visibility_buffer_mode_parse("shading"), VisibilityBufferMode::None);
    EXPECT_STREQ(visibility_buffer_mode_name(VisibilityBufferMode::Shade), "shade");
}

// One row of the accessor table. It stores the accessor and not its result, because the call has
// to come after the variable is set.
struct BoolCase {
    const char* var;
    const char* value;  // nullptr: unset
    std::function<bool()> read;
    bool expect;
};

TEST(Switches, BooleanAccessors) {
    // The rows show which grammar each variable follows. ALDER_GPU_TIME and ALDER_SKIP_SKY need
    // exactly "1". ALDER_PIPELINE_LOG is on whenever the variable exists, even as "0" or bytes
    // that are not Unicode. ALDER_GRAPH_DEBUG_MARKERS is off when unset or exactly "0", so "0 "
    // with a space turns it on.
    const BoolCase cases[] = {
        {"ALDER_VSM", " On ", vsm_enabled, true},
        {"ALDER_VSM", "yes", vsm_enabled, false},
        {"ALDER_VSM", nullptr, vsm_enabled, false},
        {"ALDER_VSM", "\xFF", vsm_enabled, false},  // not Unicode reads as unset
        {"ALDER_GPU_TIME", " 1", gpu_time_enabled, false},
        {"ALDER_GPU_TIME", "1", gpu_time_enabled, true},
        {"ALDER_SKIP_SKY", "1 ", skip_sky_enabled, false},
        {"ALDER_SKIP_SKY", "1", skip_sky_enabled, true},
        {"ALDER_SORTED_INTERLEAVING", nullptr, sorted_interleaving_enabled, true},
        {"ALDER_SORTED_INTERLEAVING", "disabled", sorted_interleaving_enabled, false},
        {"ALDER_TEMPORAL_REACTIVE", "\xFF", temporal_reactive_enabled, true},
        {"ALDER_TEMPORAL_REACTIVE", "off", temporal_reactive_enabled, false},
        {"ALDER_PIPELINE_LOG", "", pipeline_log_enabled, true},
        {"ALDER_PIPELINE_LOG", "0", pipeline_log_enabled, true},
        {"ALDER_PIPELINE_LOG", "\xFF", pipeline_log_enabled, true},
        {"ALDER_PIPELINE_LOG", nullptr, pipeline_log_enabled, false},
        {"ALDER_GRAPH_DEBUG_MARKERS", "0 ", graph_debug_markers_enabled, true},
        {"ALDER_GRAPH_DEBUG_MARKERS", "0", graph_debug_markers_enabled, false},
        {"ALDER_GRAPH_DEBUG_MARKERS", nullptr, graph_debug_markers_enabled, false},
        {"ALDER_TEXTURE_STREAM_RAISE", "enabled", texture_stream_raise, false},
        {"ALDER_TEXTURE_STREAM_RAISE", " ON", texture_stream_raise, true},
        {"ALDER_REFRACTIVE_REFLECTIONS", " ", refractive_reflections_enabled, true},
        {"ALDER_REFRACTIVE_REFLECTIONS", "false", refractive_reflections_enabled, false},
        {"ALDER_TRANSPARENT_GI", "0", transparent_gi_override, false},
        {"ALDER_TRANSMITTED_SHADOWS", nullptr, transmitted_shadows_enabled, true},
    };
    for (const BoolCase& c : cases) {
        env(c.var, c.value);
        EXPECT_EQ(c.read(), c.expect) << c.var << "=" << (c.value ? c.value : "(unset)");
        // Unset after each row, so that no switch is still set while another one is read.
        unsetenv(c.var);
    }
    // Drops the answer cached by the last row.
    switches_reset();
}

TEST(Switches, NumbersAndTexts) {
    struct Case {
        const char* value;
        uint64_t budget;
    };
    // The value counts units of 1,048,576 bytes: 64 gives 67,108,864. Spaces are trimmed, 0 is a
    // real budget of nothing, and text that does not parse falls back to 384 units, 402,653,184
    // bytes.
    for (Case c : {Case{"+64", 67'108'864}, Case{"0", 0}, Case{" 2 ", 2'097'152}, Case{"-1", 402'653'184},
                   Case{"8mb", 402'653'184}, Case{"", 402'653'184}, Case{nullptr, 402'653'184}}) {
        env("ALDER_TEXTURE_STREAM_MB", c.value);
        EXPECT_EQ(texture_stream_budget_bytes(), c.budget) << (c.value ? c.value : "(unset)");
    }
    env("ALDER_MAX_MODELS", " 5");
    // This variable is not trimmed, so " 5" fails to parse and means no limit; "0" is a valid
    // limit of zero.
    EXPECT_EQ(max_models(), UINT64_MAX);
    env("ALDER_MAX_MODELS", "0");
    EXPECT_EQ(max_models(), 0u);
    env("ALDER_SKIP", "sky, gtao ,");
    // The list comes back as written. The lookup splits it at commas and trims the entries, which
    // is why "gtao" is found in " gtao ".
    EXPECT_EQ(skip_list(), "sky, gtao ,");
    EXPECT_TRUE(skip_list_contains("gtao"));
    EXPECT_TRUE(skip_list_contains("sky"));
    EXPECT_FALSE(skip_list_contains("ssr"));
    env("ALDER_SKIP", "");
    // An empty list does not contain the empty name.
    EXPECT_FALSE(skip_list_contains(""));
    env("ALDER_VISIBILITY_BUFFER", "Debug");
    EXPECT_EQ(visibility_buffer_mode(), VisibilityBufferMode::Debug);
    for (const char* v : {"ALDER_TEXTURE_STREAM_MB", "ALDER_MAX_MODELS", "ALDER_SKIP", "ALDER_VISIBILITY_BUFFER"})
        unsetenv(v);
    switches_reset();
}

TEST(Switches, CachedVersusReadEveryCall) {
    env("ALDER_VSM", "1");
    EXPECT_TRUE(vsm_enabled());
    // Plain setenv, since env() would also clear the cache this test is about.
    setenv("ALDER_VSM", "0", 1);
    EXPECT_TRUE(vsm_enabled());  // cached
    setenv("ALDER_TRANSPARENT_GI", "on", 1);
    EXPECT_TRUE(transparent_gi_override());
    setenv("ALDER_TRANSPARENT_GI", "off", 1);
    EXPECT_FALSE(transparent_gi_override());  // read again
    unsetenv("ALDER_VSM");
    unsetenv("ALDER_TRANSPARENT_GI");
    switches_reset();
}

TEST(Switches, TierDependentSwitches) {
    env("ALDER_LOCAL_LIGHT_SHADOWS", "off");
    // "off" is not an off word for this variable, so tier 0 keeps its shadows; " 0 " is trimmed
    // and does turn them off at tier 3.
    EXPECT_TRUE(local_light_shadows_enabled(0));
    env("ALDER_LOCAL_LIGHT_SHADOWS", " 0 ");
    EXPECT_FALSE(local_light_shadows_enabled(3));
    env("ALDER_LOCAL_LIGHT_SHADOWS", nullptr);
    EXPECT_FALSE(local_light_shadows_enabled(2));  // tier 1 or 2 in the cell: off whatever the variable
    // Clears the answer given for tier 2 so that tier 3 is worked out afresh.
    switches_reset();
    EXPECT_TRUE(local_light_shadows_enabled(3));

    switches_reset();
    // At tier 3 the second argument has to reach 30: 30 passes and 29 does not.
    EXPECT_TRUE(lighting_local_light_shadows_enabled(3, 30));
    switches_reset();
    EXPECT_FALSE(lighting_local_light_shadows_enabled(3, 29));
    env("ALDER_LOCAL_LIGHT_SHADOWS", "material");
    // "material" switches this one off even though 64 is well above the threshold.
    EXPECT_FALSE(lighting_local_light_shadows_enabled(3, 64));
    env("ALDER_LOCAL_LIGHT_SHADOWS", nullptr);
    env("ALDER_VSM", "1");
    EXPECT_FALSE(lighting_local_light_shadows_enabled(0, 64));
    env("ALDER_VSM", nullptr);

    // Tier 2 is disabled without any variable; tier 3 is disabled only once an off word is set.
    EXPECT_TRUE(gpu_driven_disabled(2));  // "modern"
    switches_reset();
    EXPECT_FALSE(gpu_driven_disabled(3));
    env("ALDER_GPU_DRIVEN", " Off");
    EXPECT_TRUE(gpu_driven_disabled(3));
    // Unsets the variable and clears the cache in one step, so nothing carries over to later
    // tests.
    env("ALDER_GPU_DRIVEN", nullptr);
}
}  // namespace
