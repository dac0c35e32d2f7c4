/*
 * Checks how a renderer tier is parsed, detected, forced and resolved, and how adapter limits are
 * held against the platform contract. The capability builders feed detection and selection
 * directly, so no GPU device is created. A forced tier travels through the environment: EnvGuard
 * writes the variable, drops the cached switches, and the next selection reads it again. The
 * remaining cases check exact warning and shortfall texts, string escaping and a set-once cell
 * that is shared by the whole process.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/renderer/core/render_tier.hpp"

namespace alder {
namespace {

TierCaps modern_caps() {
    TierCaps c;
    c.max_sampled_textures_per_shader_stage = 16;
    c.max_texture_array_layers = 256;
    return c;
}

TierCaps high_caps() {
    TierCaps c = modern_caps();
    c.texture_binding_array = true;
    c.non_uniform_indexing = true;
    c.max_binding_array_elements_per_shader_stage = 500000;
    c.max_binding_array_sampler_elements_per_shader_stage = 1000;
    return c;
}

// Both ends reset the switches: the constructor so that values cached by an earlier test are
// dropped, the destructor so that later tests do not see the forced tier. The name is kept as a
// bare pointer, so it must outlive the guard; a string literal does.
struct EnvGuard {
    explicit EnvGuard(const char* n) : name(n) { alder::switches_reset(); }
    ~EnvGuard() {
        unsetenv(name);
        alder::switches_reset();
    }
    void set(const char* v) {
        setenv(name, v, 1);
        alder::switches_reset();  // switches are read once
    }
    const char* name;
};

TEST(RenderTier, WordsOfBothGrammars) {
    struct Case {
        const char* text;
        uint8_t render;
        uint8_t material;
    };
    const Case cases[] = {
        {"1", 1, 1},
        {"  LOW\t", 1, 0},
        {"base", 1, 0},
        {"Baseline", 1, 0},
        {"2", 2, 2},
        {"mid", 2, 0},
        {"MEDIUM", 2, 0},
        {"modern", 2, 0},
        {"3", 3, 3},
        {"high", 3, 0},
        {"HighEnd", 3, 0},
        {"HIGH-END", 3, 0},
        {"high_end", 3, 0},
        {"ultra", 0, 0},
        {"", 0, 0},
        {"\xC2\xA0"
         "2\xE3\x80\x80",
         2, 2},  // no-break space and ideographic space are white space
        {"c", 0, 1},
        {"Tier-B", 0, 2},
        {"TIER-A", 0, 3},
        {"a", 0, 3},
        {"d", 0, 0},
        {"4", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_render_tier(c.text), c.render) << '"' << c.text << '"';
        EXPECT_EQ(parse_material_tier(c.text), c.material) << '"' << c.text << '"';
    }
}

TEST(RenderTier, DetectionRules) {
    TierCaps one_sampler = high_caps();
    // A single sampler element is enough to miss the high tier although the other high-end limits
    // are met, so detection settles on modern.
    one_sampler.max_binding_array_sampler_elements_per_shader_stage = 1;
    EXPECT_EQ(render_tier_detect(one_sampler), kTierModern);
    TierCaps low;
    low.max_sampled_textures_per_shader_stage = 8;
    low.max_texture_array_layers = 15;
    EXPECT_EQ(render_tier_detect(low), kTierBaseline);
    low.max_texture_array_layers = 16;
    EXPECT_EQ(render_tier_detect(low), kTierModern);
    // Detection judges the high tier by its own limits: one sampled texture would fail the modern
    // check, yet the result is still high-end.
    TierCaps high_without_modern = high_caps();
    high_without_modern.max_sampled_textures_per_shader_stage = 1;
    EXPECT_EQ(render_tier_detect(high_without_modern), kTierHighEnd);
}

TEST(RenderTier, ForcedTierOnlyLowersAndWarns) {
    EnvGuard env("ALDER_FORCE_RENDER_TIER");
    TierSelection s = select_render_tier(high_caps());
    EXPECT_EQ(s.effective_tier, 3);
    EXPECT_FALSE(s.warning);

    env.set("HIGH-END");
    s = select_render_tier(high_caps());
    EXPECT_EQ(s.effective_tier, 3);
    EXPECT_EQ(s.accepted_request, 3);
    EXPECT_FALSE(s.warning);

    env.set("base");
    s = select_render_tier(high_caps());
    EXPECT_EQ(s.effective_tier, 1);
    EXPECT_EQ(s.accepted_request, 1);

    // A request above the detected tier is refused: 3 against a detected 2 leaves 2 in effect, and
    // accepted_request is 0, the same value that parsing gives for an unknown word.
    env.set("3");
    s = select_render_tier(modern_caps());
    EXPECT_EQ(s.effective_tier, 2);
    EXPECT_EQ(s.accepted_request, 0);
    EXPECT_EQ(s.warning.value_or(""), "requested renderer tier high-end exceeds detected tier modern; using modern");

    env.set("ultra");
    s = select_render_tier(high_caps());
    EXPECT_EQ(s.effective_tier, 3);
    EXPECT_EQ(s.warning.value_or(""), "invalid ALDER_FORCE_RENDER_TIER value \"ultra\"; using detected tier high-end");

    env.set("");
    s = select_render_tier(modern_caps());
    EXPECT_EQ(s.effective_tier, 2);
    EXPECT_EQ(s.warning.value_or(""), "invalid ALDER_FORCE_RENDER_TIER value \"\"; using detected tier modern");

    // The value is escaped before it enters the warning, so the quote and the line feed appear as
    // two-character sequences and the message stays on one line.
    env.set("a\"b\n");
    s = select_render_tier(modern_caps());
    EXPECT_EQ(s.warning.value_or(""),
              "invalid ALDER_FORCE_RENDER_TIER value \"a\\\"b\\n\"; using detected tier modern");
}

TEST(RenderTier, SelectionCopiesLimitsAndFlags) {
    TierCaps c = high_caps();
    c.ray_query = true;
    c.max_bind_groups = 8;
    c.max_color_attachments = 6;
    const TierSelection s = render_tier_resolve(c, 0);
    EXPECT_EQ(s.caps.max_bind_groups, 8u);
    EXPECT_EQ(s.caps.max_color_attachments, 6u);
    EXPECT_EQ(s.caps.max_binding_array_sampler_elements_per_shader_stage, 1000u);
    EXPECT_TRUE(s.caps.ray_query);
    EXPECT_TRUE(s.caps.texture_binding_array);
    EXPECT_FALSE(s.caps.indirect_first_instance);
}

TEST(RenderTier, ContractShortfallTexts) {
    ContractLimits ok{5, 4, 19, 16, 8, 65536};
    EXPECT_FALSE(adapter_contract_check(ok, false));

    // Only two of the six limits are lowered, and the message lists just those, in field order and
    // joined by semicolons.
    ContractLimits weak = ok;
    weak.max_bind_groups = 4;
    weak.max_storage_buffers_per_shader_stage = 4;
    EXPECT_EQ(adapter_contract_check(weak, false).value_or(""),
              "adapter is below Alder's active platform renderer contract: max_bind_groups requires 5, adapter has "
              "4; max_storage_buffers_per_shader_stage requires 8, adapter has 4");
    EXPECT_FALSE(adapter_contract_check(weak, true));  // the folded-mobile floor is lower

    ContractLimits all_low{1, 2, 3, 4, 5, 6};
    const auto texts = adapter_contract_shortfalls_collect(all_low, false);
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[1], "max_color_attachments requires 4, adapter has 2");
    EXPECT_EQ(texts[2], "max_sampled_textures_per_shader_stage requires 19, adapter has 3");
    EXPECT_EQ(texts[3], "max_samplers_per_shader_stage requires 16, adapter has 4");
    EXPECT_EQ(texts[5], "max_uniform_buffer_binding_size requires 65536, adapter has 6");
}

TEST(RenderTier, JsonStringEscape) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
        {"tab\tcr\rback\\", "\"tab\\tcr\\rback\\\\\""},
        {std::string("\x1f\x01", 2), "\"\\u001f\\u0001\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x7f\xC3\xA9", "\"\x7f\xC3\xA9\""},  // DEL and non-ASCII are copied
    };
    for (const Case& c : cases) EXPECT_EQ(json_string_escape(c.in), c.out);
}

TEST(RenderTier, CellIsSetOnce) {
    render_tier_cell_set(2);
    const uint8_t first = render_tier_cell_get();
    // The cell belongs to the process, so another test may have filled it before. The second write
    // picks a tier different from the one read, so an overwrite would show whatever the first
    // value was: 2 is followed by 3, and 3 by 1.
    render_tier_cell_set(first == 3 ? 1 : 3);
    EXPECT_EQ(render_tier_cell_get(), first);
    EXPECT_NE(first, 0);
}

}  // namespace
}  // namespace alder
