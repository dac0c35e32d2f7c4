/*
 * Checks how a material tier is chosen from adapter features, limits and environment switches, and
 * how the global tables hand out, retire and reuse identifiers. Device and queue are default-made
 * handles, so the tests look at CPU state. An identifier has its slot number in the low bits and a
 * generation from bit 20. A released slot becomes free only when its epoch has completed and a
 * flush has run after that.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/core/switches.hpp"
#include "engine/renderer/textures/material_indirection.hpp"

using namespace alder;

namespace {

gpu::Features bindless() {
    return gpu::Feature::TextureBindingArray | gpu::Feature::SampledTextureAndStorageBufferArrayNonUniformIndexing;
}

gpu::Limits limits(uint32_t elements, uint32_t sampler_elements) {
    gpu::Limits l;
    l.max_binding_array_elements_per_shader_stage = elements;
    l.max_binding_array_sampler_elements_per_shader_stage = sampler_elements;
    return l;
}

// Clears both switches on entry and on exit, so neither the caller's environment nor an earlier
// test decides the tier. The reset has to follow the change of the variables, or values already
// read would stay in use.
struct EnvGuard {
    EnvGuard() { clear(); }
    ~EnvGuard() { clear(); }
    static void clear() {
        unsetenv("ALDER_MATERIAL_TIER");
        unsetenv("ALDER_FORCE_RENDER_TIER");
        switches_reset();
    }
    static void set(const char* name, const char* value) {
        setenv(name, value, 1);
        switches_reset();  // switches are read once
    }
};

// CPU tables only: no device, so no GPU objects.
std::shared_ptr<GlobalMaterialIndirection> tables(gpu::Features f, const gpu::Limits& l) {
    return global_material_indirection_create(gpu::Device{}, f, l);
}

GlobalTextureEntry entry(uint8_t color_space = 0, uint8_t semantic = 0) {
    GlobalTextureEntry e;
    e.color_space = color_space;
    e.semantic = semantic;
    return e;
}

// Marks all submitted work as finished without a GPU. It frees no slot by itself; the next flush
// does.
void complete_all(GlobalMaterialIndirection& g) { revision_raise(*g.epochs.completed, g.epochs.submitted->load()); }

}  // namespace

TEST(MaterialTier, NaturalTierFromFeaturesAndLimits) {
    EnvGuard env;
    struct Case {
        gpu::Features features;
        gpu::Limits limits;
        uint8_t tier;
    };
    // The limits not set here keep their defaults; four sampled textures per stage are too few for
    // tier 2.
    gpu::Limits low = limits(0, 0);
    low.max_sampled_textures_per_shader_stage = 4;
    // Two elements of each kind are enough for tier 3, but a single sampler element or the lack of
    // non-uniform indexing brings it down to 2.
    const Case cases[] = {
        {bindless(), limits(2, 2), 3},
        {bindless(), limits(1024, 1), 2},
        {gpu::Features(gpu::Feature::TextureBindingArray), limits(1024, 64), 2},
        {gpu::Features(), limits(0, 0), 2},
        {gpu::Features(), low, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(material_tier_natural(c.features, c.limits), c.tier);

    const MaterialTierInfo a = material_tier_select(bindless(), limits(100000, 2000));
    EXPECT_EQ(a.effective_tier, 3);
    // The adapter offers 100000 textures and 2000 samplers, so these counts are the tables' own
    // caps.
    EXPECT_EQ(a.texture_count, 4096u);
    EXPECT_EQ(a.sampler_count, 64u);
    // 128 MiB divided by 352 bytes for each record rounds down to 381300.
    EXPECT_EQ(a.max_records, 134217728u / 352u);
    EXPECT_EQ(a.array_layers, 256u);
}

TEST(MaterialTier, RequestsAboveTheAdapterAreRefused) {
    EnvGuard env;
    env.set("ALDER_MATERIAL_TIER", "a");
    const MaterialTierInfo refused = material_tier_select(gpu::Features(), limits(0, 0));
    EXPECT_EQ(refused.natural_tier, 2);
    EXPECT_EQ(refused.effective_tier, 2);
    // A refused request is reported as 0, as if none had been made.
    EXPECT_EQ(refused.requested_tier, 0);
    EXPECT_EQ(refused.warning, "requested Tier A exceeds adapter Tier B; using Tier B");

    env.set("ALDER_FORCE_RENDER_TIER", "1");  // the lower of the two requests is taken
    const MaterialTierInfo taken = material_tier_select(gpu::Features(), limits(0, 0));
    EXPECT_EQ(taken.effective_tier, 1);
    EXPECT_EQ(taken.requested_tier, 1);
    EXPECT_FALSE(taken.warning);
}

TEST(GlobalTables, IdentifierIsReusedWithTheNextGenerationOnlyAfterTheEpoch) {
    EnvGuard env;
    auto g = tables(gpu::Features(), limits(0, 0));
    const ResourceId first = global_texture_register(*g, entry());
    // Identifiers start at 1, and 0 stands for failure, so slots[0] belongs to identifier 1.
    EXPECT_EQ(first, 1u);
    EXPECT_TRUE(global_texture_release(*g, gpu::Queue{}, first));
    // A second release must be refused, or one slot could be retired twice and later given to two
    // textures.
    EXPECT_FALSE(global_texture_release(*g, gpu::Queue{}, first));

    // Not yet completed: the slot stays retired, its entry kept, and a new texture takes slot 1.
    global_material_indirection_flush(*g, gpu::Queue{});
    EXPECT_TRUE(g->textures.slots[0].payload);
    // Each identifier has a row of four words, so that of identifier 1 starts at word 4. The
    // release moved its generation from 0 to 1, and the old identifier, still at 0, no longer
    // matches.
    EXPECT_EQ(global_generation_table(*g)[4], 1u);  // stops resolving at once on the GPU
    const ResourceId second = global_texture_register(*g, entry());
    EXPECT_EQ(second, 2u);

    // The epoch has to complete before the flush: the flush above, run without that, kept the
    // payload.
    complete_all(*g);
    global_material_indirection_flush(*g, gpu::Queue{});
    EXPECT_FALSE(g->textures.slots[0].payload);
    const ResourceId reused = global_texture_register(*g, entry());
    // Slot 1 again, now with generation 1: 1048576 + 1 = 1048577.
    EXPECT_EQ(reused, (1u << 20) + 1);
    EXPECT_FALSE(global_texture_replace(*g, first, entry()));  // stale generation
    EXPECT_TRUE(global_texture_replace(*g, reused, entry(1, 1)));
    const auto table = global_generation_table(*g);
    EXPECT_EQ(table[4 + 0], 1u);  // generation
    EXPECT_EQ(table[4 + 2], 0u);  // linear: no flags
    EXPECT_EQ(table[4 + 3], 2u);  // normal map
}

TEST(GlobalTables, DeviceWithoutBindingArraysKeepsCpuTablesOnly) {
    EnvGuard env;
    auto g = tables(gpu::Features(), limits(0, 0));
    EXPECT_LT(g->tier.effective_tier, 3);
    EXPECT_EQ(g->textures.capacity, 8192u);
    EXPECT_EQ(g->samplers.capacity, 256u);
    // One row more than the capacity, because identifier 0 has a row too, with four words in each.
    EXPECT_EQ(global_generation_table(*g).size(), 8193u * 4);
    global_material_set_fallbacks(*g, gpu::TextureView{}, gpu::Sampler{});
    global_material_indirection_flush(*g, gpu::Queue{});
    EXPECT_FALSE(g->layout);
    EXPECT_FALSE(g->bind_group);
}

TEST(GlobalTables, FullTableFailsWithOneLineAndLeavesTheTable) {
    EnvGuard env;
    auto g = tables(bindless(), limits(3, 2));  // tier A: 2 texture slots, 1 sampler slot
    ASSERT_EQ(g->textures.capacity, 2u);
    EXPECT_NE(global_texture_register(*g, entry()), 0u);
    EXPECT_NE(global_texture_register(*g, entry()), 0u);
    // Capturing starts once the texture table is full, so the text must consist of the two
    // failures; the sampler that still fits prints nothing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(global_texture_register(*g, entry()), 0u);
    EXPECT_EQ(global_sampler_register(*g, gpu::Sampler{}), 1u);
    EXPECT_EQ(global_sampler_register(*g, gpu::Sampler{}), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "alder: global texture table allocation failed (residency table limit reached); using diagnostic "
              "fallback\n"
              "alder: global sampler table allocation failed (residency table limit reached); using diagnostic "
              "fallback\n");
    // The failed call must neither grow the table nor change the live count.
    EXPECT_EQ(g->textures.slots.size(), 2u);
    EXPECT_EQ(g->textures.live_count, 2u);
}

TEST(GlobalTables, MaterialRecordsGrowAndNormaliseTheirVersion) {
    EnvGuard env;
    auto g = tables(gpu::Features(), limits(0, 0));
    EXPECT_EQ(g->record_capacity, 64u);
    GlobalMaterialRecord r = global_material_record_zero();
    // Holds version 2 in the top byte and some low bits; the stored copy must come out with
    // version 1 and the rest of the word cleared.
    r.header[1] = (2u << 24) | 0x55;
    ResourceId last = 0;
    for (int i = 0; i < 63; ++i) last = global_material_register(*g, r);
    EXPECT_EQ(g->record_capacity, 64u);  // record zero plus 63
    EXPECT_EQ(last, 63u);
    // Record zero and 64 materials make 65, one more than fits, so the capacity doubles and the
    // buffer is flagged as replaced.
    global_material_register(*g, r);
    EXPECT_EQ(g->record_capacity, 128u);
    EXPECT_TRUE(g->record_buffer_replaced);
    EXPECT_EQ(g->materials.slots[0].payload->header[1], 1u << 24);

    // Identifier 0 is skipped and the second 1 is already released by then, so only 1 and 2 count.
    std::vector<ResourceId> ids = {0, 1, 1, 2};
    EXPECT_EQ(global_material_release(*g, gpu::Queue{}, ids), 2u);
    EXPECT_TRUE(ids.empty());
}

TEST(GlobalTables, FlagsAndSemanticCodes) {
    GlobalTextureEntry e;
    e.color_space = 0;
    EXPECT_EQ(global_texture_flags(e), 1u);
    e.hardware_decode = 1;
    EXPECT_EQ(global_texture_flags(e), 3u);
    // hardware_decode is still 1 here: it adds the value 2 for colour space 0 but nothing for 1 or
    // 2.
    e.color_space = 1;
    EXPECT_EQ(global_texture_flags(e), 0u);
    e.color_space = 2;
    EXPECT_EQ(global_texture_flags(e), 4u);
    const uint32_t codes[6] = {1, 2, 3, 4, 5, 0};
    // Semantic s gives code s + 1, except 5, which gives 0.
    for (uint8_t s = 0; s < 6; ++s) EXPECT_EQ(global_texture_semantic_code(s), codes[s]);

    // The zero record is not all zero bits: it has a version, ones in some transforms and a
    // foliage default.
    const GlobalMaterialRecord z = global_material_record_zero();
    EXPECT_EQ(z.header[1], 1u << 24);
    EXPECT_EQ(z.uv_transforms[2][3], 1.0f);
    EXPECT_EQ(z.uv_transforms[8][3], 1.0f);
    EXPECT_EQ(z.uv_transforms[9][3], 0.0f);
    EXPECT_EQ(z.foliage_params[0], 0.5f);
}

#ifdef ALDER_TEST_WGSL
#include "platform/gpu/wgsl/wgsl.hpp"

TEST(GlobalTables, ShaderHeaderTranslatesWithEveryLookup) {
    std::string src = global_material_indirection_wgsl();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(src.rfind("// Alder global material indirection ABI — version 2", 0), 0u);
    // The added entry point calls the lookup functions and feeds their results into its output, so
    // they take part in the translation to GLSL and then to SPIR-V.
    src += R"(
@fragment fn fs(@location(0) uv: vec2<f32>, @location(1) @interpolate(flat) id: u32) -> @location(0) vec4<f32> {
    let r = alder_material_record(id);
    let n = alder_sample_normal(r, uv);
    let nb = alder_sample_normal_raw_bias(r, uv, 0.5);
    let d = alder_base_color_dimensions(r);
    let raw = alder_sample_raw(r.texture_ids_0.z, r.sampler_ids_0.z, uv) + alder_sample_raw_level(1u, 1u, uv, 0.0)
        + alder_sample_raw_bias(1u, 1u, uv, 0.0) + alder_sample_registered_color_bias(1u, 1u, uv, 0.0);
    let v = f32(alder_global_material_record_version(r) + alder_global_material_lobe_mask(r) + d.x);
    return alder_sample_base_color(r, uv) + vec4<f32>(n, v) + nb + raw;
}
)";
    const auto t = wgsl::translate(src, "global_material_indirection", "fs");
    ASSERT_TRUE(t) << t.error.text();
    const auto spirv = wgsl::compile_to_spirv(t->glsl, wgsl::Stage::Fragment, "global_material_indirection");
    EXPECT_TRUE(spirv) << spirv.error.text();
}
#endif
