// The scene shader's virtual-shadow sampling on the software driver, against hand-made page tables:
// no live pages gives the cascades exactly, a new page fades in over eight frames, the last page of
// a row serves uv 1, and a local light that is not resident gives no light.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/renderer/frame/frame_shaders.hpp"
#include "engine/renderer/materials/material_system.hpp"
#include "engine/renderer/materials/scene_shader.hpp"
#include "engine/renderer/materials/scene_specialize.hpp"
#include "engine/renderer/materials/vsm_sampling.hpp"
#include "engine/renderer/shadows/local_light_shadows.hpp"
#include "shader_scene_rig.hpp"

namespace alder {
namespace {

using namespace shader_test;
namespace lo = lighting_offset;

using VsmRender = ShaderGpuTest;

struct VsmQuad {
    SceneRig rig{false, false, true};
    gpu::RenderPipeline vsm, plain;
    RigTargets targets = rig.targets();
    std::vector<uint8_t> params = std::vector<uint8_t>(6384, 0);

    VsmQuad() {
        SceneShadowSplices splices;
        splices.virtual_shadows = vsm_scene_sampling_splice;
        const std::string text = scene_shader_specialize(scene_shader_source(), false, true, splices);
        vsm = rig.main_pipeline(rig.device.create_shader_module({.label = "scene_shader_vsm", .code = text}),
                                gpu::CompareFunction::Less, true);
        plain = rig.main_pipeline(
            rig.device.create_shader_module({.label = "scene_shader", .code = std::string(scene_shader_source())}),
            gpu::CompareFunction::Less, true);
        rig.write_uniforms(rig_flat_mvp(), mat_identity());
        // The sun straight at the quad; every cascade sees it at depth 0.5.
        rig.lighting.set_vec4(lo::light_dir, 0, 0, 1, 2.0f);
        rig.lighting.set_vec4(lo::dir_light_count, 0, 1, 0, 1);
        for (int c = 0; c < 3; ++c)
            std::memcpy(rig.lighting.bytes.data() + lo::shadow_cascade_vps + 64 * c, rig_flat_mvp().data(), 64);
        for (int l = 0; l < 3; ++l) set_level(l, rig_flat_mvp());
        for (int j = 0; j < 5; ++j)
            for (int f = 0; f < 6; ++f) std::memcpy(params.data() + 4304 + j * 416 + f * 64, mat_identity().data(), 64);
        set_words(1);
    }
    void set_level(int l, const Mat4& m) { std::memcpy(params.data() + 64 * l, m.data(), 64); }
    void set_words(uint32_t flags) {
        const uint32_t w[4] = {flags, 32, 128, 2};
        std::memcpy(params.data() + 192, w, 16);
    }
    float red(const gpu::RenderPipeline& p, uint32_t x = 32, uint32_t y = 32) {
        rig.write_lighting();
        rig.queue.write_buffer(rig.vsm_params, 0, params.data(), params.size());
        RigMaterial m;
        m.metal_rough = {0.0f, 0.8f, 0.0f, 0.0f};
        gpu::Buffer vb = rig.vertex_buffer(rig_quad({1, 1, 1, 1}, {0, 0, 0, 0}));
        gpu::Buffer ib = rig.index_buffer({0, 1, 2, 0, 2, 3});
        rig.draw(targets, p, rig.material(m), vb, ib, 6);
        return rig.read(targets).at(x, y).color[0];
    }
};

std::vector<uint32_t> table(uint32_t entry, int only_x = -1, int only_y = -1) {
    std::vector<uint32_t> w(3072, 0);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            if ((only_x < 0 || int(x) == only_x) && (only_y < 0 || int(y) == only_y)) w[y * 32 + x] = entry;
    return w;
}

TEST(VsmSplices, AnchorsAndLightIndexNames) {
    const std::string_view forward_term = "pl.color.rgb * pl.color.w * diff * atten2;";
    EXPECT_EQ(count_occurrences(shader_3d_text(), forward_term), 1u);
    const std::string forward = vsm_scene_helper_source(shader_3d_text());
    EXPECT_EQ(count_occurrences(forward, "atten2 * sample_local_shadow(i, in.world_pos);"), 1u);
    EXPECT_EQ(forward.find("fn sample_virtual_shadow("), std::string::npos);

    const std::string scene = vsm_scene_sampling_splice(scene_shader_source());
    EXPECT_EQ(count_occurrences(scene, "return sample_virtual_shadow(cascade, recv_pos, shadow_uv, depth_ref);"), 1u);
    EXPECT_NE(scene.find("sample_local_shadow(i, in.world_pos)"), std::string::npos);
    const std::string clustered = vsm_scene_sampling_splice(froxel_light_loop_splice(scene_shader_source()));
    EXPECT_NE(clustered.find("sample_local_shadow(light_index, in.world_pos)"), std::string::npos);
    EXPECT_DEATH(vsm_scene_sampling_splice("fn main() {}"), "scene shader missing sample_shadow marker");
}

TEST(VsmSplices, CustomMaterialsSampleThePagesOverTheirOwnCascades) {
    const MaterialFiles root = {
        {"m.wgsl", "#include \"materials/test_minimal.wgsl\"\n#include \"common/shadows.wgsl\"\n"}};
    const IncludeResult plain = material_source_resolve("m.wgsl", root, false);
    const IncludeResult spliced = material_source_resolve("m.wgsl", root, false, true);
    ASSERT_TRUE(plain.ok() && spliced.ok());
    const std::string& text = spliced.text;
    EXPECT_EQ(text.rfind(vsm_material_declarations(), 0), 0u);
    EXPECT_NE(text.find("@group(1) @binding(12) var<uniform> vsm_params"), std::string::npos);
    EXPECT_EQ(count_occurrences(text, "fn sample_shadow_cascade_csm("), 1u);
    EXPECT_EQ(count_occurrences(text, "fn sample_shadow_cascade("), 1u);
    // The virtual lookup sits before the sun function that calls it.
    EXPECT_LT(text.find(vsm_material_sampling_text()),
              text.find("fn sample_sun_shadow(world_pos: vec3<f32>) -> f32 {"));
    EXPECT_EQ(shader_test::translate_all(text, "material_vsm"), "");
    // Without its own cascade lookup a material only gains the declarations.
    const std::string bare = "fn helper() -> f32 { return 1.0; }\n";
    EXPECT_EQ(vsm_material_sampling_splice(bare), vsm_material_declarations() + bare);
    EXPECT_DEATH(vsm_material_sampling_splice("fn sample_shadow_cascade(c: u32) -> f32 { return 1.0; }"),
                 "material shadow helper missing sample_sun_shadow");
}

// A custom material that reads the sun shadow builds against the virtual-shadow layout.
TEST_F(VsmRender, ShadowedCustomMaterialBuildsWithThePages) {
    const std::string source = R"(#include "material_abi.wgsl"
#include "common/shadows.wgsl"
struct VsOut {
    @builtin(position) clip: vec4<f32>,
    @location(0) world: vec3<f32>,
};
@vertex
fn vs_main(v: VertexInput) -> VsOut {
    var o: VsOut;
    o.clip = draw.mvp * vec4<f32>(v.position, 1.0);
    o.world = (draw.model * vec4<f32>(v.position, 1.0)).xyz;
    return o;
}
@fragment
fn fs_main(i: VsOut) -> OpaqueOut {
    var o: OpaqueOut;
    o.hdr = vec4<f32>(vec3<f32>(shadow(i.world, vec3<f32>(0.0, 1.0, 0.0))), 1.0);
    o.albedo = vec4<f32>(1.0);
    return o;
}
)";
    auto ms = material_system_create(device(), shader_test::gpu_context().queue, {.vsm = true, .local_shadows = false});
    ASSERT_TRUE(ms);
    const UserMaterialResult r = user_material_register(*ms, device(), source, {});
    EXPECT_FALSE(r.error) << (r.error ? r.error->message : "");
    EXPECT_EQ(r.handle, 1u);
}

TEST_F(VsmRender, DirectionalPagesAgainstTheCascades) {
    VsmQuad q;
    q.rig.clear_shadow(1.0f);
    q.rig.clear_vsm_pages(0.0f);
    q.rig.write_page_table(table(0));
    const float lit = q.red(q.plain);
    ASSERT_GT(lit, 0.05f);

    // No live pages: exactly the cascade result, lit or shadowed.
    q.set_words(0);
    q.rig.write_page_table(table(1u | 8u << 16));
    EXPECT_EQ(q.red(q.vsm), lit);
    q.rig.clear_shadow(0.0f);
    EXPECT_EQ(q.red(q.vsm), q.red(q.plain));

    // A page rendered this frame shows one eighth of its shadow; a settled page all of it.
    q.rig.clear_shadow(1.0f);
    q.set_words(1);
    q.rig.write_page_table(table(1u | 1u << 16));
    EXPECT_NEAR(q.red(q.vsm), lit * (0.03f + 0.97f * 0.875f), 2e-3f + 4e-3f * lit);
    q.rig.write_page_table(table(1u | 8u << 16));
    EXPECT_NEAR(q.red(q.vsm), lit * 0.03f, 2e-3f + 4e-3f * lit);
    // An empty entry falls back to the cascades.
    q.rig.write_page_table(table(0));
    EXPECT_EQ(q.red(q.vsm), lit);

    // uv exactly 1 along x reads page 31 of the row (page 32 would fall back and stay lit).
    // Rows x and w are both (0, 0, 1, 1): ndc.x = w / w = 1 exactly with an x row of length 1.
    Mat4 edge{};
    edge[8] = edge[12] = 1.0f;
    edge[11] = edge[15] = 1.0f;
    edge[14] = 0.5f;
    q.set_level(0, edge);
    q.rig.write_page_table(table(1u | 8u << 16, 31, 16));
    EXPECT_NEAR(q.red(q.vsm), lit * 0.03f, 2e-3f + 4e-3f * lit);
}

TEST_F(VsmRender, LocalLightWaitingForItsFacesGivesNoLight) {
    VsmQuad q;
    q.rig.lighting.set_vec4(lo::light_dir, 0, 0, 1, 0.0f);  // no sun
    q.rig.write_page_table(table(0));
    q.rig.clear_vsm_pages(1.0f);
    q.set_words(2);
    const float dark = q.red(q.vsm);
    q.rig.lighting.set_f32(lo::point_light_count, 1.0f);
    q.rig.lighting.set_vec4(lo::point_lights, 0.0f, 0.0f, 0.5f, 3.0f);
    q.rig.lighting.set_vec4(lo::point_lights + 16, 1.0f, 1.0f, 1.0f, 4.0f);
    const float lit = q.red(q.vsm);  // state 0: an ordinary light
    ASSERT_GT(lit, dark + 0.05f);
    const uint32_t state1[4] = {1, 0, 0, 0};
    std::memcpy(q.params.data() + 208, state1, 16);
    EXPECT_EQ(q.red(q.vsm), dark);
    // Resident in slot 0 with every face page unshadowed and settled: full light again.
    const uint32_t resident[4] = {2, 0, 0, 0};
    std::memcpy(q.params.data() + 208, resident, 16);
    const uint32_t faces[8] = {1u | 8u << 16, 1u | 8u << 16, 1u | 8u << 16, 1u | 8u << 16,
                               1u | 8u << 16, 1u | 8u << 16, 0, 0};
    std::memcpy(q.params.data() + 4304 + 384, faces, 32);
    // Faces that see the quad from the light: identity matrices put every point inside.
    Mat4 face = mat_identity();
    face[10] = 0.0f;
    face[14] = 0.5f;
    for (int f = 0; f < 6; ++f) std::memcpy(q.params.data() + 4304 + f * 64, face.data(), 64);
    EXPECT_NEAR(q.red(q.vsm), lit, 2e-3f + 4e-3f * lit);
    q.rig.clear_vsm_pages(0.0f);
    EXPECT_NEAR(q.red(q.vsm), dark, 2e-3f);

    // The light's real cube faces: the quad lies in its -Z face.
    q.rig.clear_vsm_pages(1.0f);
    VsmLocalFaceLight cube;
    cube.position = {0.0f, 0.0f, 0.5f};
    cube.range = 3.0f;
    const std::array<Mat4, 6> real = local_vsm_face_matrices(cube);
    for (int f = 0; f < 6; ++f) std::memcpy(q.params.data() + 4304 + f * 64, real[f].data(), 64);
    EXPECT_NEAR(q.red(q.vsm), lit, 2e-3f + 4e-3f * lit);
    // The same light admitted second: slot 1, behind a slot of identity faces.
    for (int f = 0; f < 6; ++f) {
        std::memcpy(q.params.data() + 4304 + 416 + f * 64, real[f].data(), 64);
        std::memcpy(q.params.data() + 4304 + f * 64, mat_identity().data(), 64);
    }
    std::memcpy(q.params.data() + 4304 + 416 + 384, faces, 32);
    const uint32_t second[4] = {3, 0, 0, 0};
    std::memcpy(q.params.data() + 208, second, 16);
    EXPECT_NEAR(q.red(q.vsm), lit, 2e-3f + 4e-3f * lit);
}

}  // namespace
}  // namespace alder
