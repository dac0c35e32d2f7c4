// Planar reflection probes: the mirror and oblique-clip matrices, the probe's draw list and its
// slot limit, the reflect shader, and probes rendered in the demo scene.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/passes/planar_pass.hpp"
#include "engine/renderer/scene/records.hpp"
#include "scene_demo_content.hpp"
#include "scene_demo_frame.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

// Multiplies a column vector by a column-major matrix: element (row, col) sits at m[col * 4 +
// row], so a translation occupies indices 12 to 14. The other helpers and the expected values here
// rely on this layout.
std::array<float, 4> apply(const Mat4& m, std::array<float, 4> v) {
    std::array<float, 4> o{0, 0, 0, 0};
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) o[row] += m[col * 4 + row] * v[col];
    return o;
}

// Transforms the point with w = 1 and divides z by w, giving the depth a depth buffer would hold.
// The point must not lie in the plane where w is 0, since the divide has no guard.
float ndc_depth(const Mat4& m, std::array<float, 3> p) {
    const auto c = apply(m, {p[0], p[1], p[2], 1.0f});
    return c[2] / c[3];
}

TEST(PlanarMath, MirrorMapsPointsAcrossThePlaneForAnyNormalLength) {
    const Mat4 id = mat4_identity();
    // One probe plane and one point with its mirror image. The plane passes through (0, h, 0) and
    // is perpendicular to normal, whose length carries no meaning.
    struct Case {
        float h;
        std::array<float, 3> normal;
        std::array<float, 3> point, expected;
    };
    const Case cases[] = {
        {2.0f, {0, 1, 0}, {3, 3, -1}, {3, 1, -1}},  // y = h + 1 maps to h - 1
        {2.0f, {0, 7, 0}, {3, 3, -1}, {3, 1, -1}},  // the length does not matter
        {2.0f, {0, 0, 0}, {3, 3, -1}, {3, 1, -1}},  // a zero normal acts as (0, 1, 0)
        {-0.5f, {0, 1, 0}, {0, 0.5f, 0}, {0, -1.5f, 0}},
        {1.0f, {1, 1, 0}, {0, 1, 0}, {0, 1, 0}},   // (0, h, 0) lies on every plane of the probe
        {1.0f, {1, 1, 0}, {1, 2, 0}, {-1, 0, 0}},  // x + y = 1: (1, 2) and (-1, 0) mirror each other
    };
    for (const Case& c : cases) {
        // With an identity view the result is the bare reflection p - 2 ((p - (0, h, 0)) . n) n.
        // For h = 1 and normal (1, 1, 0), the point (1, 2, 0) is offset (1, 1, 0) from the plane's
        // anchor, so it moves by (-2, -2, 0) to (-1, 0, 0).
        const Mat4 m = view_reflect_across_plane(id, c.h, c.normal);
        const auto out = apply(m, {c.point[0], c.point[1], c.point[2], 1.0f});
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(out[a], c.expected[a], 1e-5f) << "h " << c.h << " normal (" << c.normal[0] << ", "
                                                      << c.normal[1] << ", " << c.normal[2] << ") axis " << a;
        // A reflection is affine, so w stays 1 and the coordinates above can be compared without a
        // divide.
        EXPECT_NEAR(out[3], 1.0f, 1e-6f);
    }
    // The mirror applies after the view: V x R.
    Mat4 view = mat4_identity();
    // The view shifts x by 5. The point (0, 3, 0) mirrors across y = 2 to (0, 1, 0), and the shift
    // then gives (5, 1, 0).
    view[12] = 5.0f;
    const auto moved = apply(view_reflect_across_plane(view, 2.0f, {0, 1, 0}), {0, 3, 0, 1});
    EXPECT_NEAR(moved[0], 5.0f, 1e-6f);
    EXPECT_NEAR(moved[1], 1.0f, 1e-6f);
}

TEST(PlanarMath, ReflectedCameraPositionTreatsAZeroNormalAsUp) {
    const Mat4 proj = demo::perspective(1.0f, 1.0f, 0.1f, 100.0f);
    // Both normals must give the same camera: the zero one falls back to up and the long one is
    // normalized. A plain normalize of the zero vector would divide by zero and spread NaN into
    // the position and the clip plane.
    for (const auto& normal : {std::array<float, 3>{0, 0, 0}, std::array<float, 3>{0, 3, 0}}) {
        const PlanarCamera cam = planar_camera(mat4_identity(), proj, {1, 5, 2}, 1.0f, normal);
        EXPECT_NEAR(cam.position[0], 1.0f, 1e-6f);
        // The eye is mirrored across y = 1, so its height becomes 2 * 1 - 5 = -3 while x and z
        // stay.
        EXPECT_NEAR(cam.position[1], -3.0f, 1e-5f);
        EXPECT_NEAR(cam.position[2], 2.0f, 1e-6f);
        // The clip plane uses the unit normal: y - 1 = 0, mirrored into view space.
        EXPECT_TRUE(std::isfinite(cam.clip_plane[0] + cam.clip_plane[1] + cam.clip_plane[2] + cam.clip_plane[3]));
        // A view made of rotation, translation and reflection keeps lengths, so the plane's normal
        // is still a unit vector in view space.
        EXPECT_NEAR(std::hypot(cam.clip_plane[0], cam.clip_plane[1], cam.clip_plane[2]), 1.0f, 1e-5f);
    }
}

TEST(PlanarMath, ObliqueClipPutsTheNearPlaneOnTheMirror) {
    const Mat4 proj = demo::perspective(1.0f, 4.0f / 3.0f, 0.1f, 500.0f);
    demo::OrbitCamera orbit;
    const Mat4 view = demo::orbit_view(orbit);
    // The last column of the inverse view is the camera's world position, which planar_camera
    // takes besides the view itself.
    const Mat4 world = mat4_inverse(view);
    const PlanarCamera cam = planar_camera(view, proj, {world[12], world[13], world[14]}, 0.25f, {0, 1, 0});
    // Points on the mirror plane that the mirrored camera sees have depth 0; above it, inside
    // (0, 1]; below it (behind the mirror), negative.
    for (const auto& xz : {std::array<float, 2>{0, 0}, std::array<float, 2>{-3, 1}, std::array<float, 2>{2, -4}}) {
        // The heights tested are the mirror's own 0.25 and half a unit to each side of it, 0.75
        // and -0.25. A negative depth falls outside the [0, 1] clip range, which is how geometry
        // behind the mirror disappears without a separate clip step.
        EXPECT_NEAR(ndc_depth(cam.view_proj, {xz[0], 0.25f, xz[1]}), 0.0f, 1e-4f) << xz[0] << ", " << xz[1];
        const float above = ndc_depth(cam.view_proj, {xz[0], 0.75f, xz[1]});
        EXPECT_GT(above, 0.0f);
        EXPECT_LE(above, 1.0f);
        EXPECT_LT(ndc_depth(cam.view_proj, {xz[0], -0.25f, xz[1]}), 0.0f);
    }
    // The other rows are untouched.
    for (int col = 0; col < 4; ++col)
        for (int row : {0, 1, 3}) EXPECT_EQ(cam.projection[col * 4 + row], proj[col * 4 + row]);
}

TEST(PlanarMath, ObliqueClipLeavesTheProjectionWhenThePlaneMissesTheFarCorner) {
    const Mat4 proj = demo::perspective(1.0f, 1.0f, 0.1f, 100.0f);
    // q for non-negative c.x and c.y; a plane with c . q = 0 and those signs.
    const auto q = apply(mat4_inverse(proj), {1, 1, 1, 1});
    const float a = 0.5f, b = 0.25f;
    // Solves a * q.x + b * q.y + c.z * q.z = 0 for c.z. With c.w = 0 the term in q.w drops out, so
    // c . q is zero up to rounding.
    const std::array<float, 4> c{a, b, -(a * q[0] + b * q[1]) / q[2], 0.0f};
    EXPECT_EQ(projection_oblique_clip(proj, c), proj);
    // The all-zero plane has a zero product with any corner and takes the same way out. The plane
    // on the next line is the control: it must change the matrix, so a function that always
    // returned its input would fail.
    EXPECT_EQ(projection_oblique_clip(proj, {0, 0, 0, 0}), proj);
    EXPECT_NE(projection_oblique_clip(proj, {0, 1, 0, 1}), proj);
}

TEST(PlanarMath, TargetsAreHalfTheRenderSizeRoundedUp) {
    EXPECT_EQ(planar_target_size(800, 600), (std::array<uint32_t, 2>{400, 300}));
    // The odd side shows the rounding: 255 gives (255 + 1) / 2 = 128. A side of 1 stays 1, and a
    // side of 0 is raised to 1, since a texture cannot have an empty side.
    EXPECT_EQ(planar_target_size(255, 1), (std::array<uint32_t, 2>{128, 1}));
    EXPECT_EQ(planar_target_size(0, 0), (std::array<uint32_t, 2>{1, 1}));
}

// Clip space [-1, 1] x [-1, 1] x [0, 1] is the probe's view under an identity view-projection.
Mat4 translated(float x, float y, float z) {
    Mat4 m = mat4_identity();
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

// Makes a drawable whose box reaches 0.1 to each side of (x, 0, 0.5). Under an identity
// view-projection only x decides visibility: 0.5 is inside, 9 or 30 is outside. The tint's first
// component repeats x so that a slot can be matched to its item.
PlanarDrawItem item_at(float x) {
    PlanarDrawItem it;
    it.model = translated(x, 0, 0.5f);
    it.index_count = 3;
    for (int a = 0; a < 3; ++a) {
        // The nested choice picks the box centre for the axis: x on axis 0, 0 on axis 1 and 0.5 on
        // axis 2.
        it.world_min[a] = (a == 0 ? x : a == 2 ? 0.5f : 0.0f) - 0.1f;
        it.world_max[a] = (a == 0 ? x : a == 2 ? 0.5f : 0.0f) + 0.1f;
    }
    it.tint[0] = x;
    return it;
}

TEST(PlanarDrawList, ModelsFirstCulledByTheProbeFrustumAndCappedAt1024Slots) {
    ModelPrimitiveMap primitives;
    // Builds a primitive with a cubic local box from lo to hi. Passing lo greater than hi gives a
    // box with no valid extent, which the culling has to treat as unknown and not as empty.
    auto prim = [](float lo, float hi, uint8_t alpha_mode) {
        ModelPrimitive p;
        for (int a = 0; a < 3; ++a) {
            p.local_min[a] = lo;
            p.local_max[a] = hi;
        }
        p.alpha_mode = alpha_mode;
        p.index_count = 6;
        return p;
    };
    primitives[1] = std::vector<ModelPrimitive>{prim(-0.1f, 0.1f, 0)};
    primitives[2] = std::vector<ModelPrimitive>{prim(1.0f, -1.0f, 0)};  // inverted box
    primitives[3] = std::vector<ModelPrimitive>{prim(-0.1f, 0.1f, 2)};  // blended
    auto model = [](uint64_t key, float x, uint8_t skinned = 0) {
        CachedModel m;
        m.mesh_key = key;
        m.transform = translated(x, 0, 0.5f);
        m.skinned = skinned;
        return m;
    };
    // Six models, of which two survive. The inverted box is placed at x = 50, far out of view, so
    // it can only appear if culling is skipped for it.
    const std::vector<CachedModel> models = {model(1, 0.0f),  model(1, 9.0f),     // in view, culled
                                             model(2, 50.0f),                     // inverted: drawn
                                             model(3, 0.0f),  model(1, 0.0f, 1),  // blended, skinned
                                             model(7, 0.0f)};                     // no primitive
    std::vector<PlanarDrawItem> items;
    // Visible items cycle through x = -0.5, 0 and 0.5. Item 5 alone sits at 9, outside the
    // frustum, so the list has a gap early on that shows whether item indices and slots are kept
    // apart.
    for (int i = 0; i < 1100; ++i) items.push_back(item_at(i == 5 ? 9.0f : 0.5f * float(i % 3) - 0.5f));
    const Mat4 vp = mat4_identity();
    const PlanarDraws d = planar_draws_build(models, primitives, items, 0, vp);

    ASSERT_EQ(d.models.size(), 2u);
    EXPECT_EQ(d.models[0].mesh_key, 1u);
    EXPECT_EQ(d.models[0].slot, 0u);
    EXPECT_EQ(d.models[1].mesh_key, 2u);
    EXPECT_EQ(d.models[1].slot, 1u);
    // Models and nodes share 1024 slots and the two models take theirs first, which leaves 1022
    // for nodes.
    ASSERT_EQ(d.nodes.size(), 1022u);
    EXPECT_EQ(d.nodes.front().item, 0u);
    EXPECT_EQ(d.nodes.front().slot, 2u);
    EXPECT_EQ(d.nodes[5].item, 6u);  // item 5 is culled
    // Items 0 to 1022 are 1023 candidates. Without the culled item 5 they fill the 1022 node slots
    // exactly, ending at slot 1023.
    EXPECT_EQ(d.nodes.back().item, 1022u);
    EXPECT_EQ(d.nodes.back().slot, 1023u);
    // Dropped counts only visible items that found no slot: 1100 - 1 - 1022 = 77. The culled item
    // is not among them.
    EXPECT_EQ(d.dropped, 1100u - 1u - 1022u);
    ASSERT_EQ(d.slots.size(), 1024u * kPlanarSlotBytes);
    // A slot holds mvp = VP x model, the model and the tint.
    Mat4 mvp, m;
    float tint[4];
    // Reads the last slot, where an error in the slot stride would have added up the most. Its
    // content must belong to item 1022, the last one that fitted.
    const uint8_t* s = d.slots.data() + 1023 * kPlanarSlotBytes;
    std::memcpy(mvp.data(), s, 64);
    std::memcpy(m.data(), s + 64, 64);
    std::memcpy(tint, s + 128, 16);
    EXPECT_EQ(m, items[1022].model);
    EXPECT_EQ(mvp, mat4_mul(vp, items[1022].model));
    EXPECT_EQ(tint[0], items[1022].tint[0]);
    // The two matrices and the tint take 64 + 64 + 16 = 144 bytes. The rest of the stride must be
    // zero and not leftover memory.
    for (size_t b = 144; b < kPlanarSlotBytes; ++b) ASSERT_EQ(s[b], 0) << b;

    // Transmissive primitives leave the probe only while imported refraction takes them.
    ModelPrimitiveMap glass;
    ModelPrimitive g = prim(-0.1f, 0.1f, 0);
    g.transmission_enabled = 1;
    g.transmission_factor = 0.5f;
    glass[1] = std::vector<ModelPrimitive>{g};
    // The fourth argument is the switch for imported refraction. With 1 the glass primitive is
    // left out of the probe, with 0 it is drawn like any opaque one, so it never vanishes from
    // both.
    EXPECT_EQ(planar_draws_build({model(1, 0.0f)}, glass, {}, 1, vp).models.size(), 0u);
    EXPECT_EQ(planar_draws_build({model(1, 0.0f)}, glass, {}, 0, vp).models.size(), 1u);
}

TEST(PlanarDrawList, ABoxWithoutAnOrderedXIsDrawnAndNothingVisibleGivesNoSlots) {
    PlanarDrawItem nan_item = item_at(30.0f);
    // Every ordered comparison with NaN is false, so this box cannot be shown to be outside. It is
    // kept, although the same item with a finite box at x = 30 is culled, as the second entry
    // shows.
    nan_item.world_min[0] = std::nanf("");
    const PlanarDraws d = planar_draws_build({}, {}, {nan_item, item_at(30.0f)}, 0, mat4_identity());
    ASSERT_EQ(d.nodes.size(), 1u);
    EXPECT_EQ(d.nodes[0].item, 0u);
    // With nothing visible the slot data is empty, so there is no upload or draw to prepare.
    EXPECT_TRUE(planar_draws_build({}, {}, {item_at(30.0f)}, 0, mat4_identity()).slots.empty());
}

// The reflect shader on its own: a quad facing the sun over a shadow map that shadows everything.
class ReflectShader : public shader_test::ShaderGpuTest {
protected:
    static constexpr uint32_t kSize = 64;
    struct Out {
        float r, g, b, a;
    };
    // Draws one quad through the reflect pipeline and returns the target's centre texel.
    // alpha_bits is the base texture's alpha as a half float. Each call creates its own buffers,
    // textures and pipeline, so two calls differ only through the arguments.
    Out draw(uint16_t alpha_bits, bool shadows_on) {
        const gpu::Device& d = device();
        gpu::Queue q = shader_test::gpu_context().queue;
        using F = gpu::TextureFormat;
        using U = gpu::TextureUsage;
        constexpr gpu::ShaderStage kFr = gpu::ShaderStage::Fragment;
        // The per-draw block has a dynamic offset, so one bind group can serve many slots. The
        // price is that each binding of this group must supply an offset, even when it is 0.
        gpu::BindGroupLayout model_layout =
            d.create_bind_group_layout({.label = "t_model",
                                        .entries = {{.binding = 0,
                                                     .visibility = gpu::ShaderStage::Vertex | kFr,
                                                     .buffer = {.type = gpu::BufferBindingType::Uniform,
                                                                .has_dynamic_offset = true,
                                                                .min_binding_size = kReflectModelBytes}}}});
        gpu::BindGroupLayout light_layout = d.create_bind_group_layout(
            {.label = "t_light",
             .entries = {layout_entry::uniform(0, kFr, kReflectLightBytes),
                         layout_entry::texture(1, kFr, gpu::TextureSampleType::Depth),
                         layout_entry::texture(2, kFr, gpu::TextureSampleType::Depth),
                         layout_entry::texture(3, kFr, gpu::TextureSampleType::Depth),
                         layout_entry::sampler(4, kFr, gpu::SamplerBindingType::Comparison)}});
        gpu::BindGroupLayout material_layout = d.create_bind_group_layout(
            {.label = "t_material", .entries = {layout_entry::texture(0, kFr), layout_entry::sampler(1, kFr)}});
        gpu::ShaderModule module =
            d.create_shader_module({.label = "t_reflect", .code = reflect_scene_shader_source()});
        // The position in this list is the group index: 0 for the draw slot, 1 for the light and 2
        // for the material. The set_bind_group calls below must use the same order.
        gpu::PipelineLayout pl = d.create_pipeline_layout(
            {.label = "t_reflect_pl", .bind_group_layouts = {model_layout, light_layout, material_layout}});
        gpu::RenderPipeline pipeline = d.create_render_pipeline(
            {.label = "t_reflect_pipeline",
             .layout = pl,
             .vertex = {.module = module, .entry_point = "vs_reflect", .buffers = {scene_vertex_buffer_layout()}},
             .primitive = {.topology = gpu::PrimitiveTopology::TriangleList, .cull_mode = gpu::CullMode::None},
             .depth_stencil = gpu::DepthStencilState{.format = F::Depth32Float,
                                                     .depth_write_enabled = true,
                                                     .depth_compare = gpu::CompareFunction::Less},
             .fragment = gpu::FragmentState{
                 .module = module, .entry_point = "fs_reflect", .targets = {{.format = F::Rgba16Float}}}});
        // Slot 0: identity mvp and model, white tint.
        std::vector<uint8_t> slot(kPlanarSlotBytes, 0);
        const Mat4 id = mat4_identity();
        // The byte offsets 0, 64 and 128 are the slot layout that planar_draws_build writes: mvp,
        // model, tint.
        std::memcpy(slot.data(), id.data(), 64);
        std::memcpy(slot.data() + 64, id.data(), 64);
        const float white[4] = {1, 1, 1, 1};
        std::memcpy(slot.data() + 128, white, 16);
        gpu::Buffer model_buf = d.create_buffer({.label = "t_slots",
                                                 .size = kPlanarSlotBytes,
                                                 .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
        q.write_buffer(model_buf, 0, slot.data(), slot.size());
        // Sun straight above, intensity 1; ambient white at 0.5; cascade 0 reaches 1 m from the origin.
        float light[68] = {};
        // The last float switches shadows on or off; the three before it are the cascade distances
        // 1, 2 and 3.
        const float head[20] = {0, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 0.5f, 0, 0, 0, 0, 1, 2, 3, shadows_on ? 1.0f : 0.0f};
        std::memcpy(light, head, sizeof head);
        // Identity cascade matrices make light space equal to world space. The quad's centre (0,
        // 0, 0.5) then falls in the middle of the shadow map with a depth of 0.5.
        for (int c = 0; c < 3; ++c) std::memcpy(light + 20 + 16 * c, id.data(), 64);
        gpu::Buffer light_buf = d.create_buffer({.label = "t_light",
                                                 .size = kReflectLightBytes,
                                                 .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
        q.write_buffer(light_buf, 0, light, sizeof light);
        // A shadow map at depth 0: every receiver is behind it.
        gpu::Texture shadow = d.create_texture({.label = "t_shadow",
                                                .size = {256, 256, 1},
                                                .format = F::Depth32Float,
                                                .usage = U::RenderAttachment | U::TextureBinding});
        gpu::Texture base = d.create_texture(
            {.label = "t_base", .size = {1, 1, 1}, .format = F::Rgba16Float, .usage = U::TextureBinding | U::CopyDst});
        const uint16_t texel[4] = {0x3C00, 0x3800, 0, alpha_bits};  // (1, 0.5, 0, alpha)
        q.write_texture({.texture = base}, texel, sizeof texel, {.bytes_per_row = 8}, {1, 1, 1});
        gpu::Texture target = d.create_texture({.label = "t_target",
                                                .size = {kSize, kSize, 1},
                                                .format = F::Rgba16Float,
                                                .usage = U::RenderAttachment | U::CopySrc});
        gpu::Texture depth = d.create_texture(
            {.label = "t_depth", .size = {kSize, kSize, 1}, .format = F::Depth32Float, .usage = U::RenderAttachment});
        // The same view serves all three cascades, so the result does not depend on which cascade
        // the shader picks. It is also the attachment of the clearing pass, which therefore has to
        // end before the map is sampled.
        const gpu::TextureView sv = shadow.create_view();
        gpu::BindGroup model_bg = d.create_bind_group(
            {.label = "t_model_bg",
             .layout = model_layout,
             .entries = {{.binding = 0, .buffer = model_buf, .offset = 0, .size = kPlanarSlotBytes}}});
        gpu::BindGroup light_bg = d.create_bind_group(
            {.label = "t_light_bg",
             .layout = light_layout,
             .entries = {{.binding = 0, .buffer = light_buf},
                         {.binding = 1, .texture_view = sv},
                         {.binding = 2, .texture_view = sv},
                         {.binding = 3, .texture_view = sv},
                         {.binding = 4, .sampler = d.create_sampler({.compare = gpu::CompareFunction::LessEqual})}}});
        gpu::BindGroup material_bg =
            d.create_bind_group({.label = "t_material_bg",
                                 .layout = material_layout,
                                 .entries = {{.binding = 0, .texture_view = base.create_view()},
                                             {.binding = 1, .sampler = d.create_sampler({})}}});
        // A quad over the middle of the target at depth 0.5, normal up.
        std::vector<Vertex3D> v(4);
        const float xy[4][2] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
        for (int i = 0; i < 4; ++i) {
            v[i] = {};
            v[i].position[0] = xy[i][0];
            v[i].position[1] = xy[i][1];
            v[i].position[2] = 0.5f;
            // The shading normal points along the sun direction, giving n.l = 1, although the quad
            // itself lies in the xy plane. Lighting follows this attribute and not the triangle's
            // orientation.
            v[i].normal[1] = 1.0f;
            for (float& c : v[i].color) c = 1.0f;
            v[i].uv[0] = v[i].uv[1] = 0.5f;
        }
        const uint32_t idx[6] = {0, 1, 2, 0, 2, 3};
        gpu::Buffer vb = d.create_buffer({.label = "t_vb",
                                          .size = v.size() * sizeof(Vertex3D),
                                          .usage = gpu::BufferUsage::Vertex | gpu::BufferUsage::CopyDst});
        gpu::Buffer ib = d.create_buffer(
            {.label = "t_ib", .size = sizeof idx, .usage = gpu::BufferUsage::Index | gpu::BufferUsage::CopyDst});
        q.write_buffer(vb, 0, v.data(), v.size() * sizeof(Vertex3D));
        q.write_buffer(ib, 0, idx, sizeof idx);
        gpu::CommandEncoder enc = d.create_command_encoder({});
        {
            gpu::RenderPassDescriptor sd{.label = "t_shadow_clear"};
            // A pass without draws is enough to fill the map with 0. With the LessEqual comparison
            // a receiver at 0.5 fails against 0 and counts as shadowed. This pass must be encoded
            // before the reflect pass.
            sd.depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = sv, .depth_clear_value = 0.0f};
            enc.begin_render_pass(sd).end();
        }
        gpu::RenderPassDescriptor rd{.label = "t_reflect"};
        rd.color_attachments.push_back({.view = target.create_view()});
        rd.depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = depth.create_view()};
        gpu::RenderPassEncoder pass = enc.begin_render_pass(rd);
        pass.set_pipeline(pipeline);
        const uint32_t offset = 0;
        pass.set_bind_group(0, model_bg, {&offset, 1});
        pass.set_bind_group(1, light_bg);
        pass.set_bind_group(2, material_bg);
        pass.set_vertex_buffer(0, vb);
        pass.set_index_buffer(ib, gpu::IndexFormat::Uint32);
        pass.draw_indexed(6, 1, 0, 0, 0);
        pass.end();
        q.submit(enc.finish());
        const std::vector<float> px = shader_test::halves_to_floats(shader_test::read_texture(target, 8));
        // Index of texel (32, 32): (32 * 64 + 32) * 4 = 8320. The quad covers the middle half of
        // each axis, texels 16 to 47, so this one lies well inside it.
        const size_t at = (size_t(kSize / 2) * kSize + kSize / 2) * 4;
        // A corner stays clear.
        EXPECT_EQ(px[3], 0.0f);
        return {px[at], px[at + 1], px[at + 2], px[at + 3]};
    }
};

TEST_F(ReflectShader, CutOutBelowHalfAlphaAndOneShadowTapUnlessShadowsAreOff) {
    constexpr uint16_t kAlpha049 = 0x37D7, kAlpha05 = 0x3800;
    // A discarded fragment leaves the clear value, so alpha 0 at the centre means that nothing was
    // written. Exactly 0.5 still passes in the next draw: the cut-out applies strictly below one
    // half.
    const Out cut = draw(kAlpha049, false);
    EXPECT_EQ(cut.a, 0.0f) << "alpha 0.49 is discarded";
    // base = (1, 0.5^2.4-ish sRGB decode, 0); ambient 0.5 x hemisphere 1, sun 1 x n.l 1 x shadow.
    const float g = std::pow((0.5f + 0.055f) / 1.055f, 2.4f);
    const Out lit = draw(kAlpha05, false);
    EXPECT_EQ(lit.a, 1.0f) << "alpha 0.5 is shaded";
    // Ambient 0.5 plus sun 1 gives 1.5 for red and about 0.321 for green. In the shadowed draw
    // below only the ambient 0.5 remains, giving 0.5 and about 0.107.
    EXPECT_NEAR(lit.r, 1.5f, 2e-3f);
    EXPECT_NEAR(lit.g, 1.5f * g, 2e-3f);
    EXPECT_EQ(lit.b, 0.0f);
    const Out shadowed = draw(kAlpha05, true);
    EXPECT_EQ(shadowed.a, 1.0f);
    EXPECT_NEAR(shadowed.r, 0.5f, 2e-3f);
    EXPECT_NEAR(shadowed.g, 0.5f * g, 2e-3f);
}

// The demo scene (ground, spheres, cubes, panel) with probes, at 256 x 192.
class PlanarDemo : public ::testing::Test {
protected:
    static constexpr uint32_t kW = 256, kH = 192;
    // The renderer and the scene are built once and shared by the tests of this suite. The targets
    // need the renderer first, and the scene takes its ray query flag from it.
    static void SetUpTestSuite() {
        renderer_ = new Renderer(negotiate_renderer_device(nullptr, kW, kH, kW, kH));
        // At scale 1 the render size equals 256 x 192, so the probes come out at 128 x 96, the
        // size that probe() and project() assume.
        renderer_->render_scale = 1.0f;
        render_targets_create(*renderer_, kW, kH, kW, kH);
        scene_ = new Scene(scene_create(renderer_->hardware_ray_query));
        layout_ = demo::demo_scene_build(*scene_);
        demo::demo_renderer_setup(*renderer_);
    }
    static void TearDownTestSuite() {
        delete scene_;
        delete renderer_;
        // Read after both objects are gone, so messages raised while they are destroyed count too.
        EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
    }
    void TearDown() override {
        // The planar state may not exist yet if no probe was added. Clearing the entries keeps
        // probes from leaking into the next test; an index that is already vacant merely returns
        // false.
        if (renderer_->planar)
            for (uint32_t i = 0; i < renderer_->planar->list.size(); ++i)
                renderer_planar_reflection_remove(*renderer_, i);
    }
    // Renders one whole frame and waits for the GPU. The arguments are the same on each call,
    // which is what lets tests compare the probe images of two frames for exact equality.
    static void frame() {
        Profiler profiler;
        renderer_begin_frame(*renderer_);
        demo::demo_frame(*renderer_, *scene_, {}, profiler, 0.0f, 1.0f / 60.0f);
        renderer_->device.poll(gpu::PollType::Wait);
    }
    // The probe's colour target as floats (rgba per texel).
    static std::vector<float> probe(uint32_t i) {
        const gpu::Texture& t = renderer_->planar->list[i].targets[kPlanarColor].texture;
        EXPECT_EQ(t.width(), kW / 2);
        EXPECT_EQ(t.height(), kH / 2);
        return shader_test::halves_to_floats(shader_test::read_texture(renderer_->device, renderer_->queue, t, 8));
    }
    // Probe texel of a world point seen by the main camera.
    static std::array<int, 2> project(std::array<float, 3> p) {
        const demo::OrbitCamera cam;
        const Mat4 vp =
            mat4_mul(demo::perspective(cam.fov_y, float(kW) / float(kH), 0.1f, 500.0f), demo::orbit_view(cam));
        float clip[4];
        // The matrix is column-major and the point's w is 1, so column 3 is added unscaled. The
        // divide that follows expects a point in front of the camera, where w is positive.
        for (int i = 0; i < 4; ++i) clip[i] = vp[i] * p[0] + vp[4 + i] * p[1] + vp[8 + i] * p[2] + vp[12 + i];
        // Maps [-1, 1] to the 128 x 96 probe target. y is flipped because clip y points up while
        // texel rows run down: the clip centre lands on (64, 48).
        return {int((clip[0] / clip[3] * 0.5f + 0.5f) * float(kW / 2)),
                int((0.5f - clip[1] / clip[3] * 0.5f) * float(kH / 2))};
    }
    static Renderer* renderer_;
    static Scene* scene_;
    static demo::DemoLayout layout_;
};
Renderer* PlanarDemo::renderer_ = nullptr;
Scene* PlanarDemo::scene_ = nullptr;
demo::DemoLayout PlanarDemo::layout_;

TEST_F(PlanarDemo, TheMirrorShowsTheRedSphereAndNotTheGroundBehindIt) {
    const uint32_t i = renderer_planar_reflection_add(*renderer_, 0.02f, {0, 1, 0});
    frame();
    const std::vector<float> px = probe(i);
    const uint32_t w = kW / 2, h = kH / 2;
    std::array<float, 3> c = layout_.sphere_centre[0];
    // Mirrors the sphere's centre across y = 0.02; a centre at height 1 would go to -0.96. The
    // probe draws with V x R, so the real sphere appears where the main camera would see this
    // mirrored point. The oblique clip alters only depth, so the position on screen still holds.
    c[1] = 2.0f * 0.02f - c[1];
    const auto at = project(c);
    ASSERT_GE(at[0], 0);
    ASSERT_LT(at[0], int(w));
    ASSERT_GE(at[1], 0);
    ASSERT_LT(at[1], int(h));
    const float* t = &px[(size_t(at[1]) * w + size_t(at[0])) * 4];
    // Alpha separates drawn texels (1) from cleared ones (0), so this rules out a hit on the empty
    // background before the colour is judged.
    EXPECT_EQ(t[3], 1.0f);
    EXPECT_GT(t[0], 2.0f * t[1]) << "r " << t[0] << " g " << t[1];
    size_t empty = 0;
    // The lower half has 128 * 48 = 6144 texels, of which at least 3687 must stay clear. Ground
    // drawn from behind the mirror would cover them, so this checks the clip plane in a real
    // frame.
    for (uint32_t y = h / 2; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) empty += px[(size_t(y) * w + x) * 4 + 3] == 0.0f;
    EXPECT_GE(double(empty), 0.6 * double(w) * double(h - h / 2));
}

TEST_F(PlanarDemo, TwoLiveProbesKeepTheirOwnSlotsAndRemovalFreesTheEntry) {
    const uint32_t a = renderer_planar_reflection_add(*renderer_, 0.02f, {0, 1, 0});
    frame();
    const std::vector<float> alone = probe(a);
    // A tilted mirror draws the scene from another camera into slots of its own.
    const uint32_t b = renderer_planar_reflection_add(*renderer_, 0.02f, {0.4f, 1, 0});
    EXPECT_NE(a, b);
    frame();
    // Exact equality shows that the second probe left the first one's draw data alone. Buffer
    // writes queued before a submit take effect before its draws, so with shared slots the later
    // probe's matrices would replace the earlier ones.
    EXPECT_EQ(probe(a), alone);
    const std::vector<float> tilted = probe(b);
    double diff = 0;
    for (size_t k = 0; k < tilted.size(); ++k) diff += std::fabs(tilted[k] - alone[k]);
    // The mean is taken over 128 * 96 * 4 = 49152 channel values, so the differences must add up
    // to more than about 492. This guards against the tilted probe being a copy of the first.
    EXPECT_GT(diff / double(tilted.size()), 0.01);
    // Removing the first leaves the second; the next add takes the vacant entry.
    EXPECT_TRUE(renderer_planar_reflection_remove(*renderer_, a));
    // Removing a vacant entry or an index past the end is a reported no-op, not an error.
    EXPECT_FALSE(renderer_planar_reflection_remove(*renderer_, a));
    EXPECT_FALSE(renderer_planar_reflection_remove(*renderer_, 99));
    frame();
    // The index b still names the same probe, so removal leaves a hole and does not shift later
    // entries. The add below then fills that hole.
    EXPECT_EQ(probe(b), tilted);
    EXPECT_EQ(renderer_planar_reflection_add(*renderer_, 0.02f, {0, 1, 0}), a);
}

TEST_F(PlanarDemo, NonFiniteProbesAndEmptyScenesRecordNothing) {
    frame();  // the scene pass's lists are current
    Profiler profiler;
    // Records the probes into an encoder of its own and submits it, outside any frame. That is why
    // a full frame has to run first: the recording reads lists that the scene pass left in the
    // renderer.
    auto record = [&](Scene& s) {
        gpu::CommandEncoder enc = renderer_->device.create_command_encoder({});
        const PlanarRecordReport rep = planar_reflections_record(*renderer_, enc, s, profiler);
        renderer_->queue.submit(enc.finish());
        return rep;
    };
    EXPECT_EQ(record(*scene_).probes_recorded, 0u) << "no live probe";
    // A NaN height and an infinite normal are accepted by the add and skipped only when recording.
    // They still occupy entries 0 and 1, which is why the good probe gets index 2.
    renderer_planar_reflection_add(*renderer_, std::nanf(""), {0, 1, 0});
    renderer_planar_reflection_add(*renderer_, 0.0f, {0, INFINITY, 0});
    const uint32_t good = renderer_planar_reflection_add(*renderer_, 0.02f, {0, 1, 0});
    // The reflect objects are made once (they count as one pipeline built).
    renderer_->planar->resources.reset();
    const uint64_t built = renderer_->pipelines_built_total;
    // The capture must span both recordings, because a warning repeated per recording shows up
    // only from the second one on.
    testing::internal::CaptureStderr();
    const PlanarRecordReport rep = record(*scene_);
    record(*scene_);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(renderer_->pipelines_built_total, built + 1);
    EXPECT_EQ(rep.probes_recorded, 1u);
    EXPECT_GT(rep.node_draws, 0u);
    EXPECT_EQ(good, 2u);
    // One line per skipped probe, not one per frame.
    size_t lines = 0;
    // Counts the occurrences of the message by searching on from one past the last hit. Two bad
    // probes over two recordings would give 4 if the warning were not limited to once per probe.
    for (size_t at = err.find("planar reflection"); at != std::string::npos; at = err.find("planar reflection", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << err;
    Scene empty = scene_create(renderer_->hardware_ray_query);
    // Cached models live in the renderer and not in the scene passed in. If there were some, the
    // good probe, which is still live, would have something to draw even with an empty scene.
    ASSERT_TRUE(renderer_->scene_pass && renderer_->scene_pass->models.empty()) << "the demo has no cached models";
    EXPECT_EQ(record(empty).probes_recorded, 0u) << "nothing to draw";
}

}  // namespace
}  // namespace alder
