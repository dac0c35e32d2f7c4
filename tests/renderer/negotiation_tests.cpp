/*
 * Checks how adapter features and limits become an ordered list of device requests, preferred
 * first and fallback second, or an error text when the adapter misses the minimum contract. Most
 * plan tests pass the forced tier and modes directly to device_plans_build_with, while those for
 * device_plans_build set environment variables and must call switches_reset after each change. The
 * remaining tests cover the JSON summary of the chosen device, the parsing of backend words and
 * the switches for hardware GI. Environment variables are shared by the whole process, so a test
 * that sets one has to unset it again.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/core/switches.hpp"

namespace alder {
namespace {

// The values sit on both sides of the planner's bounds, so a test can tell a limit copied from the
// adapter from one that was raised or capped. They satisfy the contract as they stand; a test that
// needs a weaker adapter changes one field of its own copy.
gpu::Limits adapter_limits() {
    gpu::Limits l;
    l.max_bind_groups = 8;
    l.max_color_attachments = 8;
    l.max_sampled_textures_per_shader_stage = 64;
    l.max_samplers_per_shader_stage = 32;
    l.max_storage_buffers_per_shader_stage = 16;
    l.max_uniform_buffer_binding_size = 65536;
    l.max_storage_buffer_binding_size = 64ull * 1024 * 1024;  // below the 128 MiB floor
    l.max_buffer_size = 4ull * 1024 * 1024 * 1024;            // above the 1 GiB ceiling
    l.max_texture_dimension_2d = 16384;
    l.min_uniform_buffer_offset_alignment = 64;
    l.max_binding_array_elements_per_shader_stage = 100000;
    l.max_binding_array_sampler_elements_per_shader_stage = 100;
    l.max_blas_primitive_count = 16777215;  // below the wanted 268,435,456
    l.max_blas_geometry_count = 4096;
    l.max_tlas_instance_count = 1u << 30;  // above the wanted 16,777,215
    return l;
}

// Holds enough for the high-end tier with ray query. Tests then show that a feature on offer is
// still left out of the request when the tier or a mode does not call for it.
gpu::Features rich_features() {
    gpu::Features f;
    for (gpu::Feature x :
         {gpu::Feature::TextureCompressionBc, gpu::Feature::TimestampQuery, gpu::Feature::TextureBindingArray,
          gpu::Feature::SampledTextureAndStorageBufferArrayNonUniformIndexing, gpu::Feature::MultiDrawIndirectCount,
          gpu::Feature::IndirectFirstInstance, gpu::Feature::RayQuery, gpu::Feature::ShaderPrimitiveIndex}) {
        f.insert(x);
    }
    return f;
}

// EXPECT is used because the ASSERT macros need a function returning void. An error text therefore
// fails the test and yields an empty list, which a caller's size check catches before it indexes.
std::vector<DevicePlan> plans_of(std::variant<std::vector<DevicePlan>, std::string> v) {
    EXPECT_TRUE(std::holds_alternative<std::vector<DevicePlan>>(v));
    if (auto* p = std::get_if<std::vector<DevicePlan>>(&v)) return *p;
    return {};
}

TEST(DevicePlans, HighEndAdapterWithRayQueryGetsTwoPlans) {
    // After the limits come the wish for hardware GI (true) and, further on, the forced tier (0
    // leaves the choice to the adapter) and the visibility buffer (false).
    const auto plans = plans_of(device_plans_build_with(rich_features(), adapter_limits(), true, false, 0, false));
    ASSERT_EQ(plans.size(), 2u);
    const DevicePlan& p = plans[0];
    EXPECT_EQ(p.label, "alder_device_preferred");
    EXPECT_EQ(p.tier, 3);
    EXPECT_TRUE(p.experimental);
    EXPECT_TRUE(p.required_features.contains(gpu::Feature::RayQuery));
    EXPECT_TRUE(p.required_features.contains(gpu::Feature::TextureBindingArray));
    EXPECT_FALSE(p.required_features.contains(gpu::Feature::ShaderPrimitiveIndex));  // no visibility buffer
    // The path-tracing layout and the fullest layered group: min(adapter, 17).
    EXPECT_EQ(p.required_limits.max_storage_buffers_per_shader_stage, 16u) << "the adapter's 16 is below 17";
    EXPECT_EQ(p.required_limits.max_sampled_textures_per_shader_stage, 30u);
    // Binding arrays are requested at a fixed size, not at the adapter's maximum: 4162 of 100000
    // elements here, and 65 of 100 samplers below.
    EXPECT_EQ(p.required_limits.max_binding_array_elements_per_shader_stage, 4162u);
    EXPECT_EQ(p.required_limits.max_binding_array_sampler_elements_per_shader_stage, 65u);
    // Each structure size is the lower of the adapter's and the wanted value.
    EXPECT_EQ(p.required_limits.max_blas_primitive_count, 16777215u);
    EXPECT_EQ(p.required_limits.max_blas_geometry_count, 4096u);
    EXPECT_EQ(p.required_limits.max_tlas_instance_count, 16777215u);
    EXPECT_EQ(p.required_limits.max_acceleration_structures_per_shader_stage, 16u);
    // The 64 MiB of the adapter is lifted to the floor, 128 x 1024 x 1024 = 134217728, and on the
    // next line its 4 GiB is cut to the ceiling of 1073741824.
    EXPECT_EQ(p.required_limits.max_storage_buffer_binding_size, 134217728u);
    EXPECT_EQ(p.required_limits.max_buffer_size, 1073741824u);
    EXPECT_EQ(p.required_limits.max_texture_dimension_2d, 16384u);
    EXPECT_EQ(p.required_limits.min_uniform_buffer_offset_alignment, 64u);
    EXPECT_EQ(p.required_limits.max_inter_stage_shader_variables, 15u);
    EXPECT_EQ(p.required_limits.max_compute_workgroup_storage_size, 16352u);

    // The fallback requires no optional features, so its binding array and acceleration structure
    // sizes drop to zero along with them.
    const DevicePlan& f = plans[1];
    EXPECT_EQ(f.label, "alder_device_fallback");
    EXPECT_EQ(f.tier, 2);
    EXPECT_FALSE(f.experimental);
    EXPECT_TRUE(f.required_features.empty());
    EXPECT_EQ(f.required_limits.max_sampled_textures_per_shader_stage, 19u);
    EXPECT_EQ(f.required_limits.max_storage_buffers_per_shader_stage, 8u);
    EXPECT_EQ(f.required_limits.max_binding_array_elements_per_shader_stage, 0u);
    EXPECT_EQ(f.required_limits.max_blas_primitive_count, 0u);
    // This is the contract's minimum of 5, not the 8 the adapter could give.
    EXPECT_EQ(f.required_limits.max_bind_groups, 5u);
}

TEST(DevicePlans, ForcedModernAsksOnlyForCompressionAndTimestamps) {
    // Hardware GI and the visibility buffer are both switched on here, yet the forced tier 2 keeps
    // ray query and primitive index out.
    const auto plans = plans_of(device_plans_build_with(rich_features(), adapter_limits(), true, false, 2, true));
    ASSERT_EQ(plans.size(), 2u);
    gpu::Features expected;
    expected.insert(gpu::Feature::TextureCompressionBc);
    expected.insert(gpu::Feature::TimestampQuery);
    // Comparing the whole set also fails on an extra feature, which separate contains checks would
    // let through.
    EXPECT_EQ(plans[0].required_features, expected);
    EXPECT_EQ(plans[0].tier, 2);
    EXPECT_EQ(plans[0].required_limits.max_sampled_textures_per_shader_stage, 19u);
    EXPECT_EQ(plans[1].tier, 2);
    // Forced high-end keeps the fallback modern; forced baseline makes it baseline.
    EXPECT_EQ(plans_of(device_plans_build_with(rich_features(), adapter_limits(), true, false, 3, false))[1].tier, 2);
    EXPECT_EQ(plans_of(device_plans_build_with(rich_features(), adapter_limits(), true, false, 1, false))[1].tier, 1);
}

TEST(DevicePlans, PrimitiveIndexNeedsVisibilityBufferAndRayQueryNeedsHardwareGi) {
    // The two modes are swapped against the first test: hardware GI off, visibility buffer on. The
    // adapter is the same, so the differences below come from the modes alone.
    const auto plans = plans_of(device_plans_build_with(rich_features(), adapter_limits(), false, false, 0, true));
    EXPECT_TRUE(plans[0].required_features.contains(gpu::Feature::ShaderPrimitiveIndex));
    EXPECT_FALSE(plans[0].required_features.contains(gpu::Feature::RayQuery));
    EXPECT_FALSE(plans[0].experimental);
    // Without ray query the request falls back to 8, although the adapter still offers 16.
    EXPECT_EQ(plans[0].required_limits.max_storage_buffers_per_shader_stage, 8u);
}

TEST(DevicePlans, PlainAdapterGetsOnePlan) {
    // With no optional features, the wish for hardware GI is not an error: the tier drops to 2 and
    // no separate fallback is added.
    const auto plans = plans_of(device_plans_build_with({}, adapter_limits(), true, false, 0, false));
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].label, "alder_device_preferred");
    EXPECT_EQ(plans[0].tier, 2);
}

TEST(DevicePlans, ContractComesFirst) {
    gpu::Limits weak = adapter_limits();
    weak.max_bind_groups = 4;
    // The variant is inspected directly because plans_of treats an error text as a test failure.
    const auto v = device_plans_build_with(rich_features(), weak, true, false, 0, false);
    ASSERT_TRUE(std::holds_alternative<std::string>(v));
    EXPECT_EQ(std::get<std::string>(v),
              "adapter is below Alder's active platform renderer contract: max_bind_groups requires 5, adapter has 4");
}

TEST(DevicePlans, ReadsForcedTierFromEnvironment) {
    // The spaces and the capital letter check that the word is trimmed and matched without regard
    // to case.
    setenv("ALDER_FORCE_RENDER_TIER", " Modern ", 1);
    switches_reset();
    const auto plans = plans_of(device_plans_build(rich_features(), adapter_limits(), true, false));
    // The variable is cleared before the assertions, because a failing ASSERT leaves the function
    // at once and would let the forced tier leak into later tests.
    unsetenv("ALDER_FORCE_RENDER_TIER");
    switches_reset();
    ASSERT_EQ(plans.size(), 2u);
    // The same adapter gets ray query when no tier is forced, so its absence shows that the
    // variable was read.
    EXPECT_FALSE(plans[0].required_features.contains(gpu::Feature::RayQuery));
}

// Visibility shading asks for nine storage buffers per stage when the adapter offers them.
TEST(DevicePlans, ShadeModeAsksForNineStorageBuffersWhereOffered) {
    // With shading on, the request is min(offered, 9), so 16 gives 9 and 8 stays 8; with shading
    // off it stays at 8 even when 16 are offered.
    const struct {
        uint32_t offered;
        bool shade;
        uint32_t asked;
    } cases[] = {{16, true, 9}, {9, true, 9}, {8, true, 8}, {16, false, 8}};
    for (const auto& c : cases) {
        gpu::Limits l = adapter_limits();
        l.max_storage_buffers_per_shader_stage = c.offered;
        // Hardware GI stays off because the ray query layout asks for up to 17 storage buffers and
        // would hide the nine being tested.
        const auto plans = plans_of(device_plans_build_with(rich_features(), l, false, false, 0, true, c.shade));
        ASSERT_FALSE(plans.empty());
        EXPECT_EQ(plans[0].required_limits.max_storage_buffers_per_shader_stage, c.asked)
            << c.offered << (c.shade ? " shade" : "");
    }
}

// Primitive index follows the visibility-buffer mode words: only a mode other than none asks for it.
TEST(DevicePlans, PrimitiveIndexFollowsTheVisibilityBufferModeWords) {
    // Words are trimmed and matched in any case, but only known modes count: general affirmatives
    // such as "yes" and "enabled" leave the feature out.
    const struct {
        const char* value;
        bool wanted;
    } cases[] = {{"Visualise", true}, {" on ", true},     {"pbr", true}, {"shading", false},
                 {"yes", false},      {"enabled", false}, {"", false}};
    for (const auto& c : cases) {
        // The last argument makes setenv overwrite the value left by the previous round.
        setenv("ALDER_VISIBILITY_BUFFER", c.value, 1);
        switches_reset();
        const auto plans = plans_of(device_plans_build(rich_features(), adapter_limits(), false, false));
        ASSERT_FALSE(plans.empty());
        EXPECT_EQ(plans[0].required_features.contains(gpu::Feature::ShaderPrimitiveIndex), c.wanted) << c.value;
    }
    unsetenv("ALDER_VISIBILITY_BUFFER");
    switches_reset();
}

TEST(Negotiation, SummaryJson) {
    DeviceSelection s;
    s.selected_label = "alder_device_preferred";
    s.preferred_tier = 2;
    s.selected_tier = 2;
    s.required_features.insert(gpu::Feature::TimestampQuery);
    s.required_limits.max_bind_groups = 5;
    s.required_limits.max_color_attachments = 4;
    s.required_limits.max_sampled_textures_per_shader_stage = 19;
    // The feature text is taken from to_string, so this test fixes its place in the JSON and not
    // its spelling.
    const std::string features = gpu::Features(gpu::Feature::TimestampQuery).to_string();
    // The full comparison pins the order of the keys as well as their values. Limits not set
    // above, such as the 16 samplers, show the defaults of a new DeviceSelection.
    EXPECT_EQ(negotiation_summary_json(s),
              "{\"preferred_tier\":\"modern\",\"selected_tier\":\"modern\",\"profile\":\"native-full\","
              "\"selected_request\":\"alder_device_preferred\",\"fallback_cause\":null,\"required_features\":\"" +
                  features +
                  "\",\"required_limits\":{\"max_bind_groups\":5,\"max_color_attachments\":4,"
                  "\"max_sampled_textures_per_shader_stage\":19,\"max_samplers_per_shader_stage\":16,"
                  "\"max_storage_buffers_per_shader_stage\":8,\"max_uniform_buffer_binding_size\":65536,"
                  "\"max_binding_array_elements_per_shader_stage\":0,"
                  "\"max_binding_array_sampler_elements_per_shader_stage\":0}}");
    // The quote marks and the line break have to come out escaped, or the summary would not be
    // valid JSON.
    s.fallback_cause = "feature \"ray-query\" missing\nretry";
    s.preferred_tier = 3;
    s.selected_label = "alder_device_fallback";
    const std::string json = negotiation_summary_json(s);
    EXPECT_NE(json.find("\"preferred_tier\":\"high-end\""), std::string::npos);
    EXPECT_NE(json.find("\"fallback_cause\":\"feature \\\"ray-query\\\" missing\\nretry\""), std::string::npos);
    // Acceleration structure sizes are left out while ray query is not among the required
    // features.
    EXPECT_EQ(json.find("max_blas"), std::string::npos);

    // With ray query the structure sizes that were asked for follow the other limits.
    s.required_features.insert(gpu::Feature::RayQuery);
    s.required_limits.max_blas_primitive_count = 16777215;
    s.required_limits.max_blas_geometry_count = 16777215;
    s.required_limits.max_tlas_instance_count = 1000;
    s.required_limits.max_acceleration_structures_per_shader_stage = 16;
    const std::string rq = negotiation_summary_json(s);
    // The match starts at the last ordinary limit and ends with both closing braces, which proves
    // that the four sizes come last and in this order.
    EXPECT_NE(rq.find("\"max_binding_array_sampler_elements_per_shader_stage\":0,\"max_blas_primitive_count\":16777215,"
                      "\"max_blas_geometry_count\":16777215,\"max_tlas_instance_count\":1000,"
                      "\"max_acceleration_structures_per_shader_stage\":16}}"),
              std::string::npos)
        << rq;
}

TEST(Negotiation, BackendWords) {
    struct Case {
        std::optional<std::string> value;
        gpu::Backends expected;
        bool warns;
    };
    const gpu::Backends both = gpu::Backends::Dx12 | gpu::Backends::Vulkan;
    // An unset value and "auto" select both backends silently, while an unsupported word selects
    // both and warns. "d3d12" is accepted as a second name for DX12.
    const Case cases[] = {
        {std::nullopt, both, false},
        {std::string(""), both, false},
        {std::string(" Vulkan "), gpu::Backends::Vulkan, false},
        {std::string("DX12"), gpu::Backends::Dx12, false},
        {std::string("d3d12"), gpu::Backends::Dx12, false},
        {std::string("auto"), both, false},
        {std::string(" Metal"), both, true},
    };
    for (const Case& c : cases) {
        // A new string for each case keeps an earlier warning from counting for a later one.
        std::string warning;
        EXPECT_EQ(parse_backend_value(c.value, &warning), c.expected) << c.value.value_or("(unset)");
        EXPECT_EQ(!warning.empty(), c.warns);
    }
    std::string warning;
    parse_backend_value(std::string(" GL "), &warning);
    // The message shows the word after trimming and lowercasing, so " GL " appears as gl.
    EXPECT_EQ(warning, "alder: unsupported ALDER_WGPU_BACKEND=gl; using DX12 and Vulkan");
}

TEST(Negotiation, HardwareGiSwitches) {
    // All three variables are cleared first, so that the defaults checked next do not depend on
    // the shell that runs the tests.
    unsetenv("ALDER_HW_GI");
    unsetenv("ALDER_PT");
    unsetenv("ALDER_FORCE_SW_GI");
    EXPECT_TRUE(hardware_gi_allowed());
    EXPECT_FALSE(hardware_gi_wanted({"prog"}));
    EXPECT_TRUE(hardware_gi_wanted({"prog", "--pt"}));
    // The flag must match exactly: another case or an attached value does not count.
    EXPECT_FALSE(hardware_gi_wanted({"prog", "--PT", "--pt=1"}));
    EXPECT_FALSE(hardware_gi_wanted({"--pt"}));  // the program name is not an argument
    // Even "0" turns hardware GI on, so this variable is not read as a boolean.
    setenv("ALDER_PT", "0", 1);
    EXPECT_TRUE(hardware_gi_wanted({"prog"}));
    unsetenv("ALDER_PT");
    // This variable is read by value, and "TRUE" passes in capitals.
    setenv("ALDER_HW_GI", "TRUE", 1);
    EXPECT_TRUE(hardware_gi_wanted({"prog"}));
    setenv("ALDER_HW_GI", " 1", 1);  // not trimmed
    EXPECT_FALSE(hardware_gi_wanted({"prog"}));
    unsetenv("ALDER_HW_GI");
    setenv("ALDER_FORCE_SW_GI", "TRUE", 1);
    EXPECT_FALSE(hardware_gi_allowed());
    // "yes" is not a recognised value here, so hardware GI remains allowed.
    setenv("ALDER_FORCE_SW_GI", "yes", 1);
    EXPECT_TRUE(hardware_gi_allowed());
    unsetenv("ALDER_FORCE_SW_GI");
}

}  // namespace
}  // namespace alder
