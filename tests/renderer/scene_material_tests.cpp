// Node material preparation: packers, material tests, shared global records, texture
// replacement and the mesh-card projection.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/renderer/scene/materials.hpp"
#include "scene_fixture.hpp"

namespace alder {
namespace {

using scene_test::quad_node;

TEST(SceneMaterialPack, TransmissionFactors) {
    // An ior of 0 packs as 1000000, values between 0 and 1 rise to 1, and non-finite ones become
    // 1.5. Thickness is factor times scale, never below 0: -3 * 4 gives 0. A negative or infinite
    // scale acts as 1, so 2 stays 2, but a scale of 0 is valid and gives 0.
    struct Case {
        float ior, thickness, scale, expect_ior, expect_thickness;
    } cases[] = {{0.0f, 2.0f, 1.0f, 1000000.0f, 2.0f}, {0.8f, 2.0f, 1.0f, 1.0f, 2.0f},
                 {INFINITY, 2.0f, 1.0f, 1.5f, 2.0f},   {std::nanf(""), 2.0f, 1.0f, 1.5f, 2.0f},
                 {1.33f, 2.0f, -2.0f, 1.33f, 2.0f},    {1.5f, 2.0f, 0.0f, 1.5f, 0.0f},
                 {1.5f, -3.0f, 4.0f, 1.5f, 0.0f},      {1.5f, 2.0f, INFINITY, 1.5f, 2.0f}};
    for (const Case& c : cases) {
        TransmissionInputs t;
        t.ior = c.ior;
        t.thickness_factor = c.thickness;
        t.thickness_scale = c.scale;
        TransmissionFactors f = transmission_factors_pack(t, false, true);
        EXPECT_EQ(f.transmission[1], c.expect_ior) << c.ior;
        EXPECT_EQ(f.transmission[2], c.expect_thickness) << c.scale;
        EXPECT_EQ(f.transmission_rotation[2], 1.0f);
    }
    // A NaN factor or colour channel packs as 0 and a colour above 1 is cut to 1, so no NaN
    // reaches the shader. The two flags are swapped compared with the loop, which is why
    // transmission[3] is checked here and transmission_rotation[2] there.
    TransmissionInputs t;
    t.transmission_factor = std::nanf("");
    t.attenuation_color[0] = 3.0f;
    t.attenuation_color[1] = std::nanf("");
    t.attenuation_distance = INFINITY;
    TransmissionFactors f = transmission_factors_pack(t, true, false);
    EXPECT_EQ(f.transmission[0], 0.0f);
    EXPECT_EQ(f.transmission[3], 1.0f);
    EXPECT_EQ(f.attenuation[0], 1.0f);
    EXPECT_EQ(f.attenuation[1], 0.0f);
    EXPECT_EQ(f.attenuation[3], 0.0f) << "no absorption";
    EXPECT_EQ(f.transmission_uv[2], 1.0f) << "absent slot: unit scale";
}

TEST(SceneMaterialPack, MaterialFactorsAndCutout) {
    SceneNode n;
    // Only mode 1 passes the cutoff on, with negative and NaN values packed as 0. Mode 0 packs 0
    // and mode 2 packs -1, so one float tells the shader both the mode and the threshold.
    struct Case {
        uint8_t mode;
        float cutoff, expect;
    } cases[] = {{0, 0.5f, 0.0f}, {1, 0.5f, 0.5f}, {1, -0.3f, 0.0f}, {1, std::nanf(""), 0.0f}, {2, 0.5f, -1.0f}};
    for (const Case& c : cases) {
        n.alpha_mode = c.mode;
        n.alpha_cutoff = c.cutoff;
        EXPECT_EQ(material_factors_pack(n).metal_rough[3], c.expect) << int(c.mode) << " " << c.cutoff;
    }
    // The node still has mode 2 from the last case. The normal scales and the occlusion strength
    // travel in the fourth component of uv_transforms rows 2, 3 and 8, so a change to that layout
    // must keep those components free.
    n.normal_scale[0] = 0.5f;
    n.normal_scale[1] = 0.25f;
    n.occlusion_strength = 0.75f;
    n.coverage_mips = 1;
    n.textures[2] = 4;
    MaterialFactors f = material_factors_pack(n);
    EXPECT_EQ(f.metal_rough[2], 1.0f) << "metallic-roughness texture";
    EXPECT_EQ(f.uv_transforms[2][3], 0.5f);
    EXPECT_EQ(f.uv_transforms[3][3], 0.25f);
    EXPECT_EQ(f.uv_transforms[8][3], 0.75f);
    EXPECT_EQ(f.uv_transforms[0][0], 1.0f);
    EXPECT_EQ(f.emissive[3], 1.0f);
    EXPECT_EQ(f.spec_gloss[0], 1.0f);
    // Specular-glossiness wins over the metallic-roughness texture that is still set: the marker
    // goes from 1 to 2.
    n.spec_gloss = std::array<float, 4>{0.2f, 0.3f, 0.4f, 0.5f};
    EXPECT_EQ(material_factors_pack(n).metal_rough[2], 2.0f);
    EXPECT_EQ(material_factors_pack(n).spec_gloss[3], 0.5f);
    // The mode is still 2, for which material_factors_pack writes -1, yet the cutout uniforms
    // carry the plain cutoff. That packer does not look at the mode in this case.
    n.alpha_cutoff = 0.4f;
    CutoutUniforms c = cutout_uniforms_pack(n);
    EXPECT_EQ(c.cutoff[0], 0.4f);
    EXPECT_EQ(c.cutoff[1], 1.0f);
    EXPECT_EQ(c.uv_row_1[1], 1.0f);
}

// Roughness and metallic are held to 0..1 and emission to 0..kEmissionMax, infinities included.
// NaN has its own result for each factor: roughness becomes 1, metallic and emission become 0.
TEST(SceneMaterialPack, FactorsOutsideTheirRangesArePackedClamped) {
    const float nan = std::nanf(""), inf = INFINITY;
    struct Case {
        float roughness, metallic, emission, expect_roughness, expect_metallic, expect_emission;
    } cases[] = {{-1.0f, 5.0f, -1e30f, 0.0f, 1.0f, 0.0f},   {nan, nan, nan, 1.0f, 0.0f, 0.0f},
                 {2.0f, -0.5f, inf, 1.0f, 0.0f, kEmissionMax}, {0.25f, 0.75f, 3.0f, 0.25f, 0.75f, 3.0f},
                 {-inf, inf, 1e30f, 0.0f, 1.0f, kEmissionMax}};
    for (const Case& c : cases) {
        SceneNode n;
        n.roughness = c.roughness;
        n.metallic = c.metallic;
        n.emissive[0] = n.emissive[1] = n.emissive[2] = c.emission;
        const MaterialFactors f = material_factors_pack(n);
        EXPECT_EQ(f.metal_rough[1], c.expect_roughness) << c.roughness;
        EXPECT_EQ(f.metal_rough[0], c.expect_metallic) << c.metallic;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(f.emissive[i], c.expect_emission) << c.emission;
        // Inputs that pack alike share one material record.
        SceneNode same;
        // This node starts from the values the first one should pack to. Equal keys show that the
        // key follows the packed values; with raw inputs, a roughness of -1 and one of 0 would
        // take two records with the same contents.
        same.roughness = c.expect_roughness;
        same.metallic = c.expect_metallic;
        same.emissive[0] = same.emissive[1] = same.emissive[2] = c.expect_emission;
        EXPECT_TRUE(material_key_equal(material_key_build(n), material_key_build(same))) << c.roughness << " " << c.emission;
    }
}

TEST(SceneMaterialTests, LayeredLobesAndUvSets) {
    LayeredMaterialInputs m;
    EXPECT_FALSE(material_uses_layered_pbr(m));
    // A NaN specular factor makes the material layered, whereas an infinite clearcoat factor below
    // does not switch its lobe on.
    LayeredMaterialInputs nan_spec = m;
    nan_spec.specular_factor = std::nanf("");
    EXPECT_TRUE(material_uses_layered_pbr(nan_spec));
    LayeredMaterialInputs coat = m;
    coat.clearcoat_present = 1;
    coat.clearcoat_factor = INFINITY;
    EXPECT_FALSE(material_uses_layered_pbr(coat)) << "an infinite factor is not positive and finite";
    coat.clearcoat_factor = 0.5f;
    // Slot 1 counts because clearcoat is active. With the runtime id set to 0 further down,
    // layered_inputs_use_uv_set still reports the uv set, but layered_textures_use_uv_set requires
    // a texture that is really there.
    coat.slots[1] = {.state = 1, .runtime_id = 3, .texcoord = 1};
    EXPECT_TRUE(material_uses_layered_pbr(coat));
    EXPECT_TRUE(layered_inputs_use_uv_set(coat, 1));
    EXPECT_TRUE(layered_textures_use_uv_set(coat, 1));
    EXPECT_FALSE(layered_textures_use_uv_set(coat, 0));
    coat.slots[1].runtime_id = 0;
    EXPECT_TRUE(layered_inputs_use_uv_set(coat, 1));
    EXPECT_FALSE(layered_textures_use_uv_set(coat, 1)) << "no runtime texture";
    // A slot of an inactive lobe does not count.
    LayeredMaterialInputs sheen = m;
    sheen.slots[5] = {.state = 1, .runtime_id = 3, .texcoord = 1};
    EXPECT_FALSE(layered_inputs_use_uv_set(sheen, 1));

    TransmissionInputs t;
    // A thickness texture alone is not enough. The query reports its uv set once transmission is
    // enabled and has a positive factor.
    t.thickness_texture = {.state = 1, .runtime_id = 2, .texcoord = 1};
    EXPECT_FALSE(transmission_textures_use_uv_set(t, 1)) << "not enabled";
    t.enabled = 1;
    t.transmission_factor = 0.5f;
    EXPECT_TRUE(transmission_textures_use_uv_set(t, 1));
}

TEST(SceneMaterialCards, ProjectionLooksFromTheNamedFace) {
    // The box measures 4 x 2 x 1 and is off the origin, so a swapped axis or a forgotten offset
    // changes the results.
    const float mn[3] = {-1.0f, 2.0f, 10.0f}, mx[3] = {3.0f, 4.0f, 11.0f};
    // Direction 1 mirrors x: the point at minimum y maps to clip x = +1.
    std::array<float, 4> p = mat4_transform_point(mesh_card_capture_projection(1, mn, mx), 0.0f, 2.0f, 10.5f);
    // Seen along x, box y runs across the card and box z up it. At z = 10.5, halfway between 10
    // and 11, clip y is 0.
    EXPECT_FLOAT_EQ(p[0], 1.0f);
    EXPECT_FLOAT_EQ(p[1], 0.0f);
    EXPECT_FLOAT_EQ(p[3], 1.0f);
    // Each direction puts depth 0 on its own face and depth 1 on the opposite one.
    for (uint32_t d = 0; d < 7; ++d) {
        // Directions go in pairs per axis, the even one on the positive side: 3 is the face at
        // minimum y. Direction 6 is out of range and must behave like 5, the face at minimum z.
        uint32_t dir = std::min<uint32_t>(d, 5);
        int axis = int(dir / 2);
        bool positive = dir % 2 == 0;
        float on_face[3] = {1.0f, 3.0f, 10.5f}, opposite[3] = {1.0f, 3.0f, 10.5f};
        on_face[axis] = positive ? mx[axis] : mn[axis];
        opposite[axis] = positive ? mn[axis] : mx[axis];
        Mat4f m = mesh_card_capture_projection(d, mn, mx);
        EXPECT_NEAR(mat4_transform_point(m, on_face[0], on_face[1], on_face[2])[2], 0.0f, 1e-6f) << d;
        EXPECT_NEAR(mat4_transform_point(m, opposite[0], opposite[1], opposite[2])[2], 1.0f, 1e-6f) << d;
        // A box corner must land on a corner of the clip square, so the box fills the card
        // exactly. The sign is dropped because some directions mirror an axis.
        std::array<float, 4> corner = mat4_transform_point(m, mx[0], mx[1], mx[2]);
        EXPECT_NEAR(std::fabs(corner[0]), 1.0f, 1e-6f) << d;
        EXPECT_NEAR(std::fabs(corner[1]), 1.0f, 1e-6f) << d;
    }
    // A box of zero size would otherwise lead to a division by zero in the scale.
    const float flat[3] = {0.0f, 0.0f, 0.0f};
    Mat4f m = mesh_card_capture_projection(0, flat, flat);
    EXPECT_TRUE(std::isfinite(m[4])) << "a flat box uses the minimum extent";
}

TEST(SceneMaterialIridescence, TexturedOnlyWhenUsable) {
    LayeredMaterialInputs m;
    IridescenceTextureRecord plain = pt_iridescence_texture_record(m, 16, false);
    EXPECT_EQ(plain.header[0], 1u);
    EXPECT_EQ(plain.header[1], 0u);
    EXPECT_EQ(plain.factor_matrix[0], 1.0f);
    EXPECT_EQ(plain.factor_matrix[3], 1.0f);
    m.iridescence_present = 1;
    m.iridescence_factor = 1.0f;
    // The uv transform holds the offset first and then the scale. The record stores them apart:
    // scales 2 and 3 go on the diagonal of thickness_matrix, and the offset 0.5 goes into
    // offsets[2].
    m.slots[9] = {.state = 1, .runtime_id = 5, .uv_transform = {0.5f, 0.25f, 2.0f, 3.0f}, .texcoord = 1};
    EXPECT_EQ(pt_iridescence_texture_record(m, 16, false).header[1], 0u) << "TEXCOORD 1 without secondary UVs";
    IridescenceTextureRecord r = pt_iridescence_texture_record(m, 16, true);
    EXPECT_EQ(r.header[1], 8u | (1u << 17));
    EXPECT_EQ(r.header[3], 5u);
    EXPECT_EQ(r.thickness_matrix[0], 2.0f);
    EXPECT_EQ(r.thickness_matrix[3], 3.0f);
    EXPECT_EQ(r.offsets[2], 0.5f);
    // An id must be below the table size, so id 5 fits a table of 16 but not one of 5.
    EXPECT_EQ(pt_iridescence_texture_record(m, 5, true).header[1], 0u) << "id beyond the texture table";
}

TEST(SceneMaterialDeathTest, EmptyTextureStoreStops) {
    // In this style the child process starts the test binary afresh instead of continuing from a
    // fork, which is more dependable when other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<gpu::Texture> none;
    SceneMaterialServices r;
    r.textures = &none;
    // Id 0 needs an entry as well, so even a material without textures of its own cannot be bound
    // from an empty store. The device here is null, so the stop has to come before any GPU call.
    const uint32_t ids[5] = {0, 0, 0, 0, 0};
    EXPECT_DEATH(scene_material_bind_group_create(r, ids, gpu::Buffer{}), "out of range");
}

// Supplies three textures, so ids 0 to 2 are valid, and replaces the global record store with
// counters. The services point at members of the fixture and their callbacks capture it, so tests
// change replaced, retired or the callbacks in place between refreshes.
class SceneMaterialRefresh : public scene_test::SceneGpuTest {
protected:
    void SetUp() override {
        // The base runs first because everything below needs the device it checks for.
        SceneGpuTest::SetUp();
        for (int k = 0; k < 3; ++k)
            textures.push_back(device().create_texture({.label = "tex",
                                                        .size = {4, 4, 1},
                                                        .format = gpu::TextureFormat::Rgba8Unorm,
                                                        .usage = gpu::TextureUsage::TextureBinding}));
        services.device = device();
        services.queue = queue();
        services.scene_material_layout = scene_material_layout_create(device());
        services.shadow_cutout_layout = shadow_cutout_layout_create(device());
        services.material_sampler = device().create_sampler({});
        services.textures = &textures;
        services.default_normal_view = textures[0].create_view();
        services.gpu_driven_enabled = true;
        services.replaced_textures = &replaced;
        // The counter is raised before use, so the first record is 101. Ids stay clear of 0, which
        // stands for no record.
        services.material_record_from_node = [this](const SceneNode&) { return ++next_record; };
        services.material_records_retire = [this](std::vector<uint32_t>& ids) {
            retired.insert(retired.end(), ids.begin(), ids.end());
        };
    }
    std::vector<gpu::Texture> textures;
    std::vector<uint32_t> replaced, retired;
    uint32_t next_record = 100;
    SceneMaterialServices services;
};

TEST_F(SceneMaterialRefresh, EqualBaseMaterialsShareOneGlobalRecord) {
    Scene s = scene_create(false);
    double a = quad_node(s), b = quad_node(s);
    // The scene has its own switch besides gpu_driven_enabled in the services. With this one off,
    // the refresh gives nodes no global record, as the later part of the test shows.
    s.gpu_driven_active = 1;
    scene_materials_refresh(s, services);
    SceneNode& na = *scene_node(s, a);
    SceneNode& nb = *scene_node(s, b);
    ASSERT_EQ(s.material_records.size(), 1u);
    EXPECT_EQ(s.material_records.begin()->second.ref_count, 2u);
    EXPECT_EQ(na.material_record, 101u);
    EXPECT_EQ(nb.material_record, 101u);
    EXPECT_EQ(na.material_bind_group.label(), "scene_material_bg");
    EXPECT_EQ(na.material_factors_buffer.label(), "scene_material_uniform");

    // Starting from the node's current material leaves roughness as the only difference, enough
    // for a new key. Node b drops its share of record 101 and gets 102, and each entry is left
    // with one user.
    NodeMaterialInputs m = scene_node_material(nb);
    m.roughness = 0.25f;
    scene_set_material(s, b, m);
    scene_materials_refresh(s, services);
    EXPECT_EQ(nb.material_record, 102u);
    EXPECT_EQ(na.material_record, 101u);
    EXPECT_EQ(s.material_records.size(), 2u);
    for (auto& [key, entry] : s.material_records) EXPECT_EQ(entry.ref_count, 1u);

    // Turning the mode off makes the refresh release every record. Both ids must reach the retire
    // callback, or their places in the global store would stay taken.
    s.gpu_driven_active = 0;
    scene_materials_refresh(s, services);
    EXPECT_EQ(na.material_record, 0u);
    EXPECT_TRUE(s.material_records.empty());
    // The order in which records are released is not part of the contract, so the ids are sorted
    // before comparing.
    std::sort(retired.begin(), retired.end());
    EXPECT_EQ(retired, (std::vector<uint32_t>{101, 102})) << "handed on in the same refresh";

    // A factory that returns 0 refuses the record. The node must then keep both the id and the
    // flag at 0 instead of treating 0 as a usable record.
    services.material_record_from_node = [](const SceneNode&) { return 0u; };
    s.gpu_driven_active = 1;
    scene_materials_refresh(s, services);
    EXPECT_EQ(na.material_record, 0u) << "a refused record";
    EXPECT_EQ(na.has_material_record, 0u);
}

TEST_F(SceneMaterialRefresh, ReplacedTextureRebuildsOnlyItsUsers) {
    Scene s = scene_create(false);
    double a = quad_node(s), b = quad_node(s);
    NodeMaterialInputs m;
    // Node a alone uses texture 2 and alpha mode 1, so it alone gets a shadow cutout group and
    // should be affected when that texture is replaced.
    m.textures[0] = 2;
    m.alpha_cutoff = 0.5f;
    m.alpha_mode = 1;
    scene_set_material(s, a, m);
    scene_materials_refresh(s, services);
    // These copies of the handles are kept to tell later whether a refresh made new objects or
    // left the old ones.
    gpu::BindGroup ga = scene_node(s, a)->material_bind_group, gb = scene_node(s, b)->material_bind_group;
    EXPECT_EQ(scene_node(s, a)->shadow_cutout_bind_group.label(), "shadow_cutout_bg");
    EXPECT_FALSE(scene_node(s, b)->shadow_cutout_bind_group);
    scene_materials_refresh(s, services);
    EXPECT_TRUE(scene_node(s, a)->material_bind_group == ga) << "unchanged nodes keep their objects";
    // The id goes into the list the services point to. The refresh empties it, so one replacement
    // causes one rebuild and not one on every later refresh.
    replaced = {2};
    scene_materials_refresh(s, services);
    EXPECT_TRUE(replaced.empty()) << "the list is taken";
    EXPECT_FALSE(scene_node(s, a)->material_bind_group == ga);
    EXPECT_TRUE(scene_node(s, b)->material_bind_group == gb);
    EXPECT_EQ(scene_node(s, a)->material_dirty, 0);
}

TEST_F(SceneMaterialRefresh, LayeredRefractiveNodeGetsOnlyARefractionGroup) {
    Scene s = scene_create(false);
    double a = quad_node(s);
    NodeMaterialInputs m;
    m.transmission.enabled = 1;
    m.transmission.transmission_factor = 1.0f;
    // The specular factor makes the material layered as well as refractive, so both binders could
    // apply. Refraction must win and the layered callback must stay uncalled.
    m.layered.specular_factor = 0.5f;
    scene_set_material(s, a, m);
    int layered_calls = 0, streamed = 0;
    services.imported_refraction = 1;
    services.texture_stream_complete_material = [&](const SceneNode&) { ++streamed; };
    services.layered_scene_material_bind = [&](const SceneNode&, const gpu::Buffer&, bool) {
        ++layered_calls;
        return std::optional<LayeredBinding>(LayeredBinding{});
    };
    // Offers the node's base group if it has one and otherwise builds one from the same textures
    // and factors. The needs_uv1 flag has to arrive on the node as refraction_uv1.
    services.physical_refraction_bind = [&](const SceneNode& n, const gpu::Buffer& f, bool) {
        RefractionBinding rb;
        rb.bind_group =
            n.material_bind_group ? n.material_bind_group : scene_material_bind_group_create(services, n.textures, f);
        rb.needs_uv1 = 1;
        return std::optional<RefractionBinding>(rb);
    };
    // With global records switched on, the missing record below comes from the node being
    // refractive and not from the mode being off.
    s.gpu_driven_active = 1;
    scene_materials_refresh(s, services);
    const SceneNode& n = *scene_node(s, a);
    EXPECT_TRUE(n.refraction_bind_group);
    EXPECT_EQ(n.refraction_layered, 0);
    EXPECT_EQ(n.refraction_uv1, 1);
    EXPECT_FALSE(n.layered_bind_group);
    EXPECT_EQ(layered_calls, 0);
    EXPECT_EQ(n.material_record, 0u) << "never a global record";
    EXPECT_EQ(streamed, 1);
}

// A declined layered binder is asked again only once the material changes: the node's objects are
// not rebuilt every frame meanwhile.
TEST_F(SceneMaterialRefresh, ADeclinedLayeredBinderIsRememberedUntilTheMaterialChanges) {
    Scene s = scene_create(false);
    double a = quad_node(s);
    NodeMaterialInputs m;
    m.layered.clearcoat_present = 1;
    m.layered.clearcoat_factor = 1.0f;
    scene_set_material(s, a, m);
    int calls = 0;
    services.layered_scene_material_bind = [&](const SceneNode&, const gpu::Buffer&, bool) {
        ++calls;
        // An empty optional means the binder declines, and the node goes on with its base bind
        // group.
        return std::optional<LayeredBinding>();
    };
    scene_materials_refresh(s, services);
    const gpu::BindGroup first = scene_node(s, a)->material_bind_group;
    // These two refreshes change nothing, so the count must stay at 1. Asking again each time
    // would also rebuild the base objects, which the handle comparison would reveal.
    scene_materials_refresh(s, services);
    scene_materials_refresh(s, services);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(scene_node(s, a)->material_bind_group == first) << "the base objects are kept";
    // Clearcoat stays active at 0.5, so the material is still layered. The edit itself clears the
    // remembered refusal and brings the second call.
    m.layered.clearcoat_factor = 0.5f;
    scene_set_material(s, a, m);
    scene_materials_refresh(s, services);
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace alder
