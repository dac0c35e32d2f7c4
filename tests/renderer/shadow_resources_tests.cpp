// Shadow resources: the 16-bit settings, the VSM decision per tier, the centre-fallback pages, the
// caster shaders, and a cascade layer rendered by the plain caster pipeline.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/core/switches.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "shader_scene_rig.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

using namespace shader_test;

// Runs a table through vsm_u16_parse with a default of 256. Text that is malformed or does not fit
// 16 bits yields the default, while a number that fits is clamped to the range 1 to upper. So
// "5000" becomes 4096, but "70000" becomes 256 and not 4096. Surrounding spaces count as
// malformed; one leading plus sign and leading zeros do not.
TEST(ShadowResourcesSettings, SixteenBitReaderGrammar) {
    struct Case {
        // nullopt stands for an unset variable.
        std::optional<std::string_view> raw;
        // Largest value the parser may return, except that 0 is treated as 1.
        uint16_t upper;
        uint16_t want;
    };
    const Case cases[] = {
        {std::nullopt, 4096, 256},
        {"0", 4096, 1},
        {"5000", 4096, 4096},
        {" 512", 4096, 256},
        {"512 ", 4096, 256},
        {"-3", 4096, 256},
        {"12a", 4096, 256},
        {"70000", 4096, 256},
        {"+300", 4096, 300},
        {"", 4096, 256},
        {"+", 4096, 256},
        {"-", 4096, 256},
        {"++3", 4096, 256},
        {"65535", 65535, 65535},
        {"65536", 65535, 256},
        {"0000000000000000000007", 4096, 7},
        {"99999999999999999999", 4096, 256},
        {"300", 0, 1},  // an upper bound of 0 still gives at least 1
    };
    // The stream operand has to handle nullopt itself, since dereferencing an empty optional for
    // the message would be undefined.
    for (const Case& c : cases)
        EXPECT_EQ(vsm_u16_parse(c.raw, 256, c.upper), c.want) << (c.raw ? std::string(*c.raw) : "<unset>");
}

// Checks that the environment path follows the same grammar as the plain parser, here with a
// default of 8 and an upper bound of 64. Each block ends its guard before the next one sets the
// same variable.
TEST(ShadowResourcesSettings, EnvironmentReaderTakesRawBytes) {
    {
        // A reader that trimmed the value would return 9; the default of 8 shows that the space is
        // not stripped.
        EnvGuard g("ALDER_VSM_PAGE_BUDGET", " 9");
        EXPECT_EQ(vsm_env_u16("ALDER_VSM_PAGE_BUDGET", 8, 64), 8);
    }
    {
        EnvGuard g("ALDER_VSM_PAGE_BUDGET", "+12");
        EXPECT_EQ(vsm_env_u16("ALDER_VSM_PAGE_BUDGET", 8, 64), 12);
    }
    {
        // A lone 0xff byte is not valid UTF-8, so the reader must cope with bytes that are not
        // text and return the default.
        EnvGuard g("ALDER_VSM_PAGE_BUDGET", "\xff");
        EXPECT_EQ(vsm_env_u16("ALDER_VSM_PAGE_BUDGET", 8, 64), 8);
    }
    EnvGuard g("ALDER_VSM_PAGE_BUDGET", std::nullopt);
    EXPECT_EQ(vsm_env_u16("ALDER_VSM_PAGE_BUDGET", 8, 64), 8);
}

// Tiers 3 and 0 both count as high, tiers 1 and 2 do not. A missing request decides the reason
// before the tier does, yet high_tier still reports the tier, so {false, 3} gives "not-requested"
// with high_tier true.
TEST(ShadowResourcesSettings, ReasonsAndSizesPerTier) {
    // Holds 2048 blocks of 524288 bytes, far above the largest budget of 64, so the buffer limit
    // never decides a result here.
    constexpr uint64_t big = 1ull << 30;
    struct Case {
        bool requested;
        uint8_t tier;
        const char* reason;
        bool enabled;
        bool high;
    };
    const Case cases[] = {
        {true, 3, "high-tier-vsm", true, true},
        {true, 2, "lower-tier-csm-fallback", false, false},
        {true, 1, "lower-tier-csm-fallback", false, false},
        {true, 0, "high-tier-vsm", true, true},
        {false, 3, "not-requested", false, true},
        {false, 1, "not-requested", false, false},
        {false, 0, "not-requested", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "requested " << c.requested << " tier " << int(c.tier));
        // The page count is left unset and takes its default of 256. The budget text "100" is
        // clamped to 64, which shows that the request was read when VSM is enabled and ignored
        // when it is not.
        const VsmConfig v = vsm_config_decide(c.requested, c.tier, 2048, big, std::nullopt, "100");
        EXPECT_EQ(v.reason, c.reason);
        EXPECT_EQ(v.enabled, c.enabled);
        EXPECT_EQ(v.high_tier, c.high);
        EXPECT_EQ(v.requested, c.requested);
        // Without VSM one page and a budget of one, even when the budget asks for 100.
        EXPECT_EQ(v.physical_pages, c.enabled ? 256 : 1);
        EXPECT_EQ(v.page_budget, c.enabled ? 64 : 1);
    }
}

// The page count is the parsed value (default 256, at most 4096) cut to the layer limit. The
// budget is the parsed value (default 8, at most 64) cut to the page count and to the whole
// 524288-byte blocks that fit the buffer limit, with a floor of 1. For "10" and "100", the pages
// are 10 and the budget goes 100, 64, 10.
TEST(ShadowResourcesSettings, PageCountAndBudgetLimits) {
    constexpr uint64_t big = 1ull << 30;
    struct Case {
        uint32_t layers;
        uint64_t max_buffer;
        std::optional<std::string_view> pages, budget;
        // Expected values after all the limits have been applied, not just after parsing.
        uint16_t want_pages, want_budget;
    };
    const Case cases[] = {
        {2048, big, std::nullopt, std::nullopt, 256, 8},
        {2048, big, "5000", std::nullopt, 2048, 8},  // 4096, then the layer limit
        {8192, big, "5000", std::nullopt, 4096, 8},
        {2048, big, "0", "5", 1, 1},
        {2048, big, "10", "100", 10, 10},
        {2048, big, std::nullopt, "100", 256, 64},
        {2048, 524287, std::nullopt, "100", 256, 1},          // below one block
        {2048, 524288 * 5 + 1, std::nullopt, "100", 256, 5},  // whole blocks only
        {100, big, std::nullopt, std::nullopt, 100, 8},
        {2048, big, "+300", "0", 300, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "layers " << c.layers << " buffer " << c.max_buffer);
        const VsmConfig v = vsm_config_decide(true, 3, c.layers, c.max_buffer, c.pages, c.budget);
        EXPECT_EQ(v.physical_pages, c.want_pages);
        EXPECT_EQ(v.page_budget, c.want_budget);
    }
}

// The list takes one page from each level in turn while that level still has pages. Within a
// level, pages run outwards from the point between 15 and 16. With dx = |2x - 31| and dy = |2y -
// 31|, the ring is the larger of the two and the sum is dx + dy; ties go by y, then x. Page (15,
// 14) has dx 1 and dy 3, so ring 3 and sum 4.
TEST(ShadowResourcesSettings, CentreFallbackPagesRingOrderInterleaved) {
    const std::vector<VirtualShadowPageKey> keys = vsm_centre_fallback_pages();
    ASSERT_EQ(keys.size(), 224u);
    // The helper takes the level first, while the struct initialiser has it fourth, after x and y.
    // Swapping them would still compile, because the values are all small integers.
    auto key = [](uint8_t level, uint16_t x, uint16_t y) { return VirtualShadowPageKey{0, x, y, level, 0}; };
    // Three levels take turns, so the pages of level 0 sit at indices 0, 3, 6, 9 and 12 in this
    // part of the list.
    EXPECT_EQ(keys[0], key(0, 15, 15));
    EXPECT_EQ(keys[1], key(1, 15, 15));
    EXPECT_EQ(keys[2], key(2, 15, 15));
    EXPECT_EQ(keys[3], key(0, 16, 15));
    // The innermost ring of four, then (15, 14) starts the next ring: sum 4, y smallest.
    EXPECT_EQ(keys[6], key(0, 15, 16));
    EXPECT_EQ(keys[9], key(0, 16, 16));
    EXPECT_EQ(keys[12], key(0, 15, 14));
    // Level 2 runs out after 16 turns, level 1 after 64: the tail is level 0 alone, ending in a
    // corner of its 12 x 12 block (ring 11, sum 22: the last in y then x order).
    EXPECT_EQ(keys[47].level, 2);
    // The expected key borrows x and y from the key under test, so this checks the level and the
    // zero fields but not the position. Index 48 is the first after 16 full turns of three, and
    // level 0 leads the next turn.
    EXPECT_EQ(keys[48], key(0, keys[48].x, keys[48].y));
    EXPECT_EQ(keys[48 + 1].level, 1);
    EXPECT_EQ(keys.back(), key(0, 21, 21));
    size_t per_level[3] = {0, 0, 0};
    for (const auto& k : keys) {
        ++per_level[k.level];
        EXPECT_EQ(k.owner, 0);
        // The blocks are 12, 8 and 4 pages wide for levels 0, 1 and 2, all centred between 15 and
        // 16: 10 to 21, 12 to 19 and 14 to 17.
        const uint16_t lo = k.level == 0 ? 10 : k.level == 1 ? 12 : 14;
        const uint16_t hi = k.level == 0 ? 21 : k.level == 1 ? 19 : 17;
        EXPECT_TRUE(k.x >= lo && k.x <= hi && k.y >= lo && k.y <= hi);
    }
    // 12 x 12, 8 x 8 and 4 x 4 pages add up to the 224 checked above. Counts and bounds alone
    // would not notice a page listed twice in place of another.
    EXPECT_EQ(per_level[0], 144u);
    EXPECT_EQ(per_level[1], 64u);
    EXPECT_EQ(per_level[2], 16u);
}

// The switch text is matched without regard to case or surrounding spaces, unlike the 16-bit
// settings, where a space makes the value invalid. Words outside its list, such as "yes", leave
// the receiver off.
TEST(ShadowResourcesSettings, GpuReceiverNeedsItsSwitchAndTheLimits) {
    const gpu::Limits defaults{};
    EXPECT_TRUE(vsm_gpu_receiver_new(defaults, " Enabled ").enabled);
    EXPECT_TRUE(vsm_gpu_receiver_new(defaults, "1").enabled);
    EXPECT_FALSE(vsm_gpu_receiver_new(defaults, "yes").enabled);
    EXPECT_FALSE(vsm_gpu_receiver_new(defaults, std::nullopt).enabled);
    gpu::Limits small{};
    // One limit is lowered at a time with the switch on, so a refusal can come from that limit
    // alone.
    small.max_compute_workgroup_size_x = 63;
    EXPECT_FALSE(vsm_gpu_receiver_new(small, "on").enabled);
    // Restores the first limit; otherwise the next refusal could still be caused by the workgroup
    // size of 63.
    small = {};
    small.max_uniform_buffer_binding_size = 495;
    EXPECT_FALSE(vsm_gpu_receiver_new(small, "on").enabled);
}

TEST(ShadowResourcesShaders, CasterShadersTranslateAndValidate) {
    // std::pair decays the labels, which are arrays of different lengths, to const char*, so the
    // elements share one type and the braced list can be deduced.
    for (const auto& [label, text] : {std::pair{"shadow_shader", shadow_shader_text()},
                                      std::pair{"shadow_shader_cutout", shadow_shader_cutout_text()},
                                      std::pair{"shadow_shader_skinned", shadow_shader_skinned_text()}}) {
        // translate_all reports success as an empty string. The entry count is checked as well, so
        // that a text without entry points cannot pass.
        size_t entries = 0;
        EXPECT_EQ(translate_all(text, label, &entries), "") << label;
        EXPECT_GE(entries, 1u) << label;
    }
    EXPECT_NE(shadow_shader_text().find("fn foliage_wind_local"), std::string::npos);
    EXPECT_NE(shadow_shader_cutout_text().find("fn foliage_wind_local"), std::string::npos);
}

using ShadowResourcesGpu = ShaderGpuTest;

// Layout for group 1 of the skinned caster: the current joint palette at binding 0 and the
// previous one at binding 1. The bind group in the skinning test has to supply both.
gpu::BindGroupLayout joint_layout_for(const gpu::Device& d) {
    return d.create_bind_group_layout({.label = "joint_layout",
                                       .entries = {{.binding = 0,
                                                    .visibility = gpu::ShaderStage::Vertex,
                                                    .buffer = {.type = gpu::BufferBindingType::Uniform}},
                                                   {.binding = 1,
                                                    .visibility = gpu::ShaderStage::Vertex,
                                                    .buffer = {.type = gpu::BufferBindingType::Uniform}}}});
}

// Creates the resources for a high and a fallback tier under the same settings. The budget of 100
// is clamped to 64 and then to the 6 pages, so both numbers are 6 on tier 3. On tier 2 both are 1,
// and the pool still holds that one page although the VSM textures and buffers are absent.
TEST_F(ShadowResourcesGpu, VsmObjectsExistOnlyOnTheHighTier) {
    EnvGuard vsm("ALDER_VSM", "1");
    EnvGuard pages("ALDER_VSM_PHYSICAL_PAGES", "6");
    EnvGuard budget("ALDER_VSM_PAGE_BUDGET", "100");
    // Comes after the guards so that resource creation sees the values they set.
    switches_reset();
    gpu::BindGroupLayout joints = joint_layout_for(device());
    for (uint8_t tier : {uint8_t(3), uint8_t(2)}) {
        SCOPED_TRACE(testing::Message() << "tier " << int(tier));
        ShadowResources s;
        // s is declared outside the lambda, because the checks below need the resources after the
        // validation scope has closed.
        EXPECT_EQ(validation_error([&] {
                      s = shadow_resources_create_for_tier(device(), scene_vertex_buffer_layout(), joints, tier);
                  }),
                  "");
        const bool high = tier == 3;
        EXPECT_EQ(s.vsm.reason, high ? "high-tier-vsm" : "lower-tier-csm-fallback");
        EXPECT_EQ(bool(s.vsm_physical_depth_pages), high);
        EXPECT_EQ(bool(s.vsm_render_uniforms), high);
        EXPECT_EQ(bool(s.vsm_sampling_params), high);
        EXPECT_EQ(s.gpu_receiver.has_value(), high);
        EXPECT_EQ(s.vsm_state.fallback.size(), high ? 224u : 0u);
        EXPECT_EQ(s.vsm.physical_pages, high ? 6 : 1);
        EXPECT_EQ(s.vsm.page_budget, high ? 6 : 1);
        EXPECT_EQ(s.vsm_state.pool.pages.size(), s.vsm.physical_pages);
        EXPECT_EQ(s.vsm_state.active, high);
        EXPECT_EQ(s.vsm_state.page_budget, s.vsm.page_budget);
        if (high) {
            EXPECT_EQ(s.vsm_physical_depth_pages.depth_or_array_layers(), 6u);
            EXPECT_EQ(s.vsm_physical_page_views.size(), 6u);
            // One 524288-byte block per page of the budget, 3145728 bytes in all. This is the same
            // block size that limits the budget in vsm_config_decide.
            EXPECT_EQ(s.vsm_render_uniforms.size(), 6u * 524288u);
            EXPECT_EQ(s.vsm_sampling_params.size(), 6384u);
            EXPECT_EQ(s.vsm_directional_page_table.format(), gpu::TextureFormat::R32Uint);
        }
        // Every tier has the cascades, the sampler, the uniform pool and three lazy casters.
        EXPECT_EQ(s.depth_cascades.depth_or_array_layers(), 3u);
        EXPECT_EQ(s.depth_cascades.width(), 2048u);
        EXPECT_EQ(s.cascade_views[2].label(), "shadow_depth_cascade_2");
        EXPECT_EQ(s.static_depth[1].label(), "shadow_static_depth_cascade_1");
        EXPECT_EQ(s.uniform_buf.size(), 1572864u);
        // The extra parentheses keep the commas of the template arguments and the braces from
        // splitting the macro's arguments.
        EXPECT_EQ(s.splits, (std::array<float, 3>{8.0f, 25.0f, 80.0f}));
        EXPECT_EQ(s.vsm_state.mode, "disabled");
        EXPECT_FALSE(s.directional_shadows_enabled);
        EXPECT_TRUE(s.shadow_caches_dirty);
        for (const auto& p : {s.pipeline, s.pipeline_cutout, s.pipeline_skinned}) {
            ASSERT_TRUE(p);
            // Creation must not build the pipelines; that is left to the first force() or
            // render_pipeline() call, as in the caster tests below.
            EXPECT_FALSE(p->is_built());
        }
    }
    switches_reset();
}

// The resource switch and the log switch are independent: logging stays on in the second half
// although no resources exist. Detailed logging needs the exact text "2", so "2 " gives plain
// logging only.
TEST_F(ShadowResourcesGpu, LocalLightResourcesFollowTheirSwitchAndLogReadsItsValue) {
    gpu::BindGroupLayout joints = joint_layout_for(device());
    {
        EnvGuard on("ALDER_LOCAL_LIGHT_SHADOWS", "1");
        EnvGuard log("ALDER_LOCAL_LIGHT_SHADOW_LOG", "2");
        switches_reset();
        ShadowResources s = shadow_resources_create_for_tier(device(), scene_vertex_buffer_layout(), joints, 3);
        ASSERT_TRUE(s.local_light.resources.has_value());
        const LocalLightShadowResources& r = *s.local_light.resources;
        EXPECT_EQ(r.maps.label(), "local_light_shadow_maps");
        EXPECT_EQ(r.maps.depth_or_array_layers(), 6u);
        // At creation the map is one texel wide but already has its six layers, so the six face
        // views can exist.
        EXPECT_EQ(r.maps.width(), 1u);
        EXPECT_EQ(r.static_cache.label(), "local_light_shadow_static_cache");
        EXPECT_EQ(r.face_views.size(), 6u);
        EXPECT_EQ(r.static_face_views.size(), 6u);
        EXPECT_EQ(r.params_buffer.size(), 5712u);
        EXPECT_EQ(r.draw_uniforms.size(), 524288u);
        EXPECT_TRUE(s.local_light.log);
        EXPECT_TRUE(s.local_light.log_detailed);
    }
    for (const char* value : {"2 ", "1", ""}) {
        EnvGuard off("ALDER_LOCAL_LIGHT_SHADOWS", "0");
        EnvGuard log("ALDER_LOCAL_LIGHT_SHADOW_LOG", value);
        switches_reset();
        ShadowResources s = shadow_resources_create_for_tier(device(), scene_vertex_buffer_layout(), joints, 3);
        EXPECT_FALSE(s.local_light.resources.has_value());
        EXPECT_TRUE(s.local_light.log) << value;
        EXPECT_FALSE(s.local_light.log_detailed) << value;
    }
    switches_reset();
}

using Vertex = RigVertex;

// All other fields stay zero, including joints, weights, colour and uv. Tests that need one of
// them set it afterwards.
Vertex vertex(float x, float y, float z) {
    Vertex v{};
    v.position[0] = x, v.position[1] = y, v.position[2] = z;
    return v;
}

// Indices 0, 5, 10 and 15 are the diagonal of a 4 x 4 matrix. With both matrices at identity,
// vertex positions are already clip coordinates and z is the depth written. The zeroed misc and
// wind fields mean no joint offset and no wind.
ShadowUniforms identity_uniforms() {
    ShadowUniforms u{};
    for (int i = 0; i < 4; ++i) u.light_vp[i * 5] = u.model[i * 5] = 1.0f;
    return u;
}

// Clip x and y from -1 to 1 span these 64 pixels, so one clip unit is 32 pixels. The expected
// columns and rows in the tests follow from this.
constexpr uint32_t k_view = 64;

// Draws `vertices` with `pipeline` into cascade layer 1 over a 64 x 64 viewport (uniforms in slot
// 1) and returns the depth of that corner plus two texels of margin, row-major (66 x 66).
std::vector<float> draw_cascade(const gpu::Device& d, ShadowResources& s, LazyPipeline& pipeline,
                                const std::vector<Vertex>& vertices, const ShadowUniforms& u,
                                const gpu::BindGroup* group1, std::string* err) {
    gpu::Queue q = d.queue();
    gpu::Buffer vb = d.create_buffer({.label = "shadow test vertices",
                                      .size = vertices.size() * sizeof(Vertex),
                                      .usage = gpu::BufferUsage::Vertex | gpu::BufferUsage::CopyDst});
    q.write_buffer(vb, 0, vertices.data(), vertices.size() * sizeof(Vertex));
    // The byte offset must equal the dynamic offset bound below. A caster that ignored that offset
    // would read slot 0 and not these uniforms.
    q.write_buffer(s.uniform_buf, 256, &u, sizeof(u));
    constexpr uint32_t layer = 1;
    // The scope stays open until after both submits, so validation errors from encoding, drawing
    // or copying reach *err. Callers must check it before they trust the returned depths.
    d.push_error_scope(gpu::ErrorFilter::Validation);
    auto enc = d.create_command_encoder({.label = "shadow test"});
    // There are no colour attachments. The tests rely on the attachment's default operations
    // clearing the layer to 1.0, because they draw into it repeatedly and expect 1.0 wherever
    // nothing was drawn.
    auto pass = enc.begin_render_pass(
        {.label = "shadow test",
         .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = s.cascade_views[layer]}});
    // Places the output in the top-left corner of the much larger layer. The scissor holds it
    // there, which the two margin texels let the callers check.
    pass.set_viewport(0, 0, k_view, k_view, 0, 1);
    pass.set_scissor_rect(0, 0, k_view, k_view);
    pass.set_pipeline(pipeline.render_pipeline());
    const uint32_t offset = 256;
    pass.set_bind_group(0, s.uniform_bg, std::span<const uint32_t>(&offset, 1));
    // The plain caster is drawn without a second group; the skinned one gets its joints here and
    // the cutout one its texture.
    if (group1) pass.set_bind_group(1, *group1);
    pass.set_vertex_buffer(0, vb);
    pass.draw(uint32_t(vertices.size()));
    pass.end();
    q.submit(enc.finish());
    // Depth copies take the whole layer.
    constexpr uint32_t side = k_cascade_map_size;
    gpu::Buffer rb = d.create_buffer({.label = "shadow test readback",
                                      .size = uint64_t(side) * side * 4,
                                      .usage = gpu::BufferUsage::CopySrc | gpu::BufferUsage::CopyDst});
    auto copy = d.create_command_encoder({.label = "shadow readback"});
    copy.copy_texture_to_buffer(
        {.texture = s.depth_cascades, .origin = {0, 0, layer}, .aspect = gpu::TextureAspect::DepthOnly},
        {.buffer = rb, .layout = {.bytes_per_row = side * 4, .rows_per_image = side}}, {side, side, 1});
    q.submit(copy.finish());
    auto e = d.pop_error_scope();
    *err = e ? e->message : "";
    const std::vector<uint8_t> bytes = read_buffer(rb);
    constexpr uint32_t m = k_view + 2;
    std::vector<float> out(size_t(m) * m);
    // Source rows are 2048 x 4 = 8192 bytes apart, but just the first 66 x 4 = 264 bytes of each
    // are kept. Row 0 is the top of the viewport.
    for (uint32_t y = 0; y < m; ++y) std::memcpy(&out[size_t(y) * m], &bytes[size_t(y) * side * 4], m * 4);
    return out;
}

// Two triangles with the same winding. z depends on x alone, so the depth rises evenly from z0 at
// x0 to z1 at x1 and has no vertical slope.
std::vector<Vertex> quad(float x0, float x1, float z0, float z1, float y0 = -1, float y1 = 1) {
    return {vertex(x0, y0, z0), vertex(x1, y0, z1), vertex(x1, y1, z1),
            vertex(x0, y0, z0), vertex(x1, y1, z1), vertex(x0, y1, z0)};
}

// Caster tests on the cascade fallback (modern tier, VSM off).
class ShadowCasters : public ShaderGpuTest {
protected:
    // The base class must run first because it provides the device. The VSM guard is a member and
    // so is already in force when the switches are reset and the resources are created.
    void SetUp() override {
        ShaderGpuTest::SetUp();
        switches_reset();
        joints = joint_layout_for(device());
        s = shadow_resources_create_for_tier(device(), scene_vertex_buffer_layout(), joints, 2);
    }
    void TearDown() override {
        // Releases the resources before the base class tears down, while the device is still
        // there.
        s = {};
        switches_reset();
        ShaderGpuTest::TearDown();
    }
    // As a member, the guard covers SetUp, the test body and TearDown. A local in SetUp would end
    // before the test ran.
    EnvGuard vsm_off{"ALDER_VSM", std::nullopt};
    gpu::BindGroupLayout joints;
    ShadowResources s;
};

TEST_F(ShadowCasters, PlainCasterWritesBiasedDepthIntoACascadeLayer) {
    // Builds the cutout pipeline explicitly, so an error in it is reported here and not in the
    // middle of a draw.
    EXPECT_EQ(validation_error([&] { s.pipeline_cutout->force(); }), "");
    EXPECT_TRUE(s.pipeline_cutout->render_pipeline().is_valid());

    // A quad over the left half of the viewport whose depth runs 0.25 → 0.75 left to right.
    std::string err;
    const std::vector<float> depth =
        draw_cascade(device(), s, *s.pipeline, quad(-1, 0, 0.25f, 0.75f), identity_uniforms(), nullptr, &err);
    ASSERT_EQ(err, "");
    // Slope bias: the depth changes by 0.5 over 32 pixels; the constant bias adds one unit (tiny).
    const double slope = 0.5 / 32.0;
    constexpr uint32_t m = k_view + 2;
    // Samples every fifth row from 0 to 65. Row 65 lies below the viewport and must be untouched.
    for (uint32_t y = 0; y < m; y += 5) {
        for (uint32_t x = 0; x < m; ++x) {
            const float got = depth[size_t(y) * m + x];
            if (x < 32 && y < k_view) {
                // Depth is sampled at the pixel centre: for x = 0 it is 0.25 + 0.5 x 0.5 / 32 =
                // 0.2578, plus a slope bias of 0.0156, giving 0.2734. The tolerance of 0.002 is
                // well under the bias, so a missing slope bias would fail.
                EXPECT_NEAR(got, 0.25 + 0.5 * (x + 0.5) / 32.0 + slope, 2e-3) << x << "," << y;
            } else {
                EXPECT_EQ(got, 1.0f) << x << "," << y;
            }
        }
    }
}

TEST_F(ShadowCasters, SkinnedCasterUsesOffsetJointsOrFallsBackToTheModel) {
    const gpu::Device& d = device();

    // Joint 0 is the identity; joint 3 moves z by -0.3. The model moves z by +0.2.
    std::vector<float> palette(1024 * 16, 0.0f);
    // The other joints are identity, so a caster that picked the wrong one would write 0.5, which
    // matches neither expected depth.
    for (int j = 0; j < 1024; ++j)
        for (int i = 0; i < 4; ++i) palette[size_t(j) * 16 + i * 5] = 1.0f;
    // Element 14 is the z translation of a column-major 4 x 4 matrix.
    palette[3 * 16 + 14] = -0.3f;
    gpu::Buffer current = d.create_buffer(
        {.label = "joints", .size = 65536, .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    // Never written by this test; it exists because the layout has two entries.
    gpu::Buffer previous = d.create_buffer(
        {.label = "joints prev", .size = 65536, .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    d.queue().write_buffer(current, 0, palette.data(), 65536);
    gpu::BindGroup joint_bg =
        d.create_bind_group({.label = "joint_bg",
                             .layout = joints,
                             .entries = {{.binding = 0, .buffer = current}, {.binding = 1, .buffer = previous}}});
    ShadowUniforms u = identity_uniforms();
    u.model[14] = 0.2f;
    u.misc[0] = 3.0f;  // joint base offset

    struct Case {
        const char* name;
        float weight;
        // Skinned vertices take the joint matrix in place of the model matrix: 0.5 - 0.3 = 0.2,
        // not 0.4. The fallback uses the model: 0.5 + 0.2 = 0.7. The middle case shows that a
        // weight sum of exactly 0.01 still falls back.
        float want;
    };
    const Case cases[] = {
        {"weights of 1 on joint 0 + base 3", 1.0f, 0.2f},
        {"weights summing to exactly 0.01", 0.01f, 0.7f},
        {"no weights", 0.0f, 0.7f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Vertex> v = quad(-1, 1, 0.5f, 0.5f);
        for (Vertex& vert : v) vert.weights[0] = c.weight;
        std::string err;
        const std::vector<float> depth = draw_cascade(d, s, *s.pipeline_skinned, v, u, &joint_bg, &err);
        ASSERT_EQ(err, "");
        constexpr uint32_t m = k_view + 2;
        // Indices are y * 66 + x, so these are the top-left, an inner and the bottom-right pixel
        // of the viewport. The quad is flat, which leaves no slope bias and allows a tight
        // tolerance.
        for (uint32_t i : {0u, 33u * m + 17u, 63u * m + 63u}) EXPECT_NEAR(depth[i], c.want, 1e-5) << i;
        EXPECT_EQ(depth[64u * m + 10u], 1.0f);  // outside the viewport
    }
}

TEST_F(ShadowCasters, CutoutCasterKeepsFragmentsByAlphaThroughItsUvTransform) {
    const gpu::Device& d = device();
    // 2 x 1 base texture: opaque left texel, transparent right texel.
    const uint8_t texels[8] = {255, 255, 255, 255, 255, 255, 255, 0};
    gpu::Texture base = d.create_texture_with_data(d.queue(),
                                                   {.label = "cutout base",
                                                    .size = {2, 1, 1},
                                                    .format = gpu::TextureFormat::Rgba8Unorm,
                                                    .usage = gpu::TextureUsage::TextureBinding},
                                                   texels, sizeof(texels));
    gpu::Sampler nearest = d.create_sampler({.label = "cutout sampler"});
    gpu::Buffer cutout = d.create_buffer({.label = "cutout uniforms",
                                          .size = sizeof(CutoutUniforms),
                                          .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    gpu::BindGroup bg = d.create_bind_group({.label = "cutout bg",
                                             .layout = s.cutout_tex_layout,
                                             .entries = {{.binding = 0, .texture_view = base.create_view()},
                                                         {.binding = 1, .sampler = nearest},
                                                         {.binding = 2, .buffer = cutout}}});
    struct Case {
        const char* name;
        float vertex_alpha;
        // First row of the uv transform, applied to (u, v, 1). The row {-1, 0, 1} gives 1 - u and
        // so swaps the two texels.
        float uv_row_0[3];
        bool left_kept, right_kept;
    };
    const Case cases[] = {
        {"opaque texel kept, transparent discarded", 1.0f, {1, 0, 0}, true, false},
        {"vertex alpha scales the base alpha below the cutoff", 0.4f, {1, 0, 0}, false, false},
        {"u mirrored by the transform", 1.0f, {-1, 0, 1}, false, true},
    };
    constexpr uint32_t m = k_view + 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The alpha cutoff of 0.5 comes first, then the two rows of the transform; the second row
        // leaves v unchanged. With a vertex alpha of 0.4 the opaque texel yields 0.4, below the
        // cutoff, so both halves vanish.
        const CutoutUniforms u{{0.5f, 0, 0, 0}, {c.uv_row_0[0], c.uv_row_0[1], c.uv_row_0[2], 0}, {0, 1, 0, 0}};
        // One buffer can serve all the cases because draw_cascade submits and reads back its
        // result before the next write.
        d.queue().write_buffer(cutout, 0, &u, sizeof(u));
        std::vector<Vertex> v = quad(-1, 1, 0.5f, 0.5f);
        for (Vertex& vert : v) {
            vert.color[3] = c.vertex_alpha;
            vert.uv[0] = (vert.position[0] + 1) / 2;
            // v is flipped because clip y points up while texture rows run down: the top edge, y =
            // 1, gets v = 0.
            vert.uv[1] = (1 - vert.position[1]) / 2;
        }
        std::string err;
        const std::vector<float> depth = draw_cascade(d, s, *s.pipeline_cutout, v, identity_uniforms(), &bg, &err);
        ASSERT_EQ(err, "");
        for (uint32_t y : {0u, 40u, 63u}) {
            // Columns 5 and 58 have u of about 0.09 and 0.91, far from the texel boundary at
            // column 32. A discarded fragment leaves the cleared 1.0.
            EXPECT_NEAR(depth[y * m + 5], c.left_kept ? 0.5f : 1.0f, 1e-5) << y;
            EXPECT_NEAR(depth[y * m + 58], c.right_kept ? 0.5f : 1.0f, 1e-5) << y;
        }
    }
}

TEST_F(ShadowCasters, FoliageWindMovesOnlyWhatTheFieldReaches) {
    // A wall facing the light from x = 0 to x = 0.5, in two rows of quads meeting at the model
    // origin's height (y = 0), depth rising with x so a sideways push shows as a depth change.
    // Wind along +x, amplitude 1, at t = 1.
    std::vector<Vertex> wall = quad(0.0f, 0.5f, 0.4f, 0.6f, -1, 0);
    // The seam at y = 0 matters because wind moves vertices. In a single tall quad, the pushed top
    // vertices would also shift the interpolated pixels below the origin.
    for (const Vertex& v : quad(0.0f, 0.5f, 0.4f, 0.6f, 0, 1)) wall.push_back(v);
    constexpr uint32_t m = k_view + 2;
    auto draw = [&](float amount, float amplitude) {
        ShadowUniforms u = identity_uniforms();
        u.misc[2] = amount;
        u.wind[0] = 1.0f, u.wind[2] = amplitude, u.wind[3] = 1.0f;
        std::string err;
        std::vector<float> depth = draw_cascade(device(), s, *s.pipeline, wall, u, nullptr, &err);
        // ASSERT_EQ cannot be used here: it returns without a value, and this lambda returns a
        // vector.
        EXPECT_EQ(err, "");
        return depth;
    };
    // Here the amount is zero and the amplitude is not; the next draw reverses that. Exact
    // equality of the two images shows that either zero removes the displacement.
    const std::vector<float> still = draw(0.0f, 1.0f);
    EXPECT_EQ(draw(1.0f, 0.0f), still) << "no amplitude: no displacement";
    const std::vector<float> windy = draw(1.0f, 1.0f);
    // Rows at or below the model origin (y ≤ 0: bottom half of the viewport, rows 32..63) have no
    // bend and no sway and, not being leaves, no flutter.
    for (uint32_t y = 32; y < k_view; ++y)
        for (uint32_t x = 0; x < m; ++x) ASSERT_EQ(windy[y * m + x], still[y * m + x]) << x << "," << y;
    // The top of the wall is pushed.
    size_t changed = 0;
    // The top 16 rows are clip y from 0.5 to 1. The unmoved wall covers columns 32 to 47, so 256
    // pixels in these rows, and more than 50 must differ.
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < m; ++x) changed += windy[y * m + x] != still[y * m + x];
    EXPECT_GT(changed, 50u);
}

}  // namespace
}  // namespace alder
