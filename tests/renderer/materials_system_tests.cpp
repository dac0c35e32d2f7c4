// The material system on the software driver: construction, registration, drawing into the scene
// targets, lazy reactive pipelines and hot reload of material files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>

#include "engine/core/hot_reload.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/frame/frame_2d.hpp"
#include "engine/renderer/materials/material_system.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

using gpu::TextureFormat;

// Registers small WGSL materials with a MaterialSystem, draws them over a full-screen quad into
// off-screen targets, and checks pixels, pipeline counts and error text. The fixtures build on
// each other: MaterialSystemGpu creates a system with one identity draw slot and a per-view group,
// MaterialSystemDraw adds a register, draw and read-back helper for opaque materials, and
// MaterialFiles adds a temporary directory with hot-reload state. Handles start at 1 while
// custom_materials is indexed from 0, so handle 1 is slot 0, and 0 means failure. Block contents
// must be written to the queue before the submit whose draw reads them. The last test drives a
// whole Renderer and uses no fixture.
constexpr uint32_t kSize = 64;

// Has no fs_reactive entry, which the reactive test relies on. The hot-reload test searches for
// the literal colour text "0.0, 1.0, 0.0, 0.5" and replaces it, so its spelling and spacing must
// stay as they are.
const char* const kTranslucent = R"(
#include "material_abi.wgsl"
struct VsOut { @builtin(position) clip: vec4<f32> };
@vertex fn vs_main(v: VertexInput) -> VsOut {
    var o: VsOut;
    o.clip = draw.mvp * vec4<f32>(v.position, 1.0);
    return o;
}
@fragment fn fs_main(i: VsOut) -> TranslucentOut {
    var o: TranslucentOut;
    o.hdr = vec4<f32>(0.0, 1.0, 0.0, 0.5);
    return o;
}
)";

struct Quad {
    gpu::Buffer vb;
    gpu::Buffer ib;
};

// A full-screen quad of Vertex3D records at depth 0.5, counter-clockwise.
Quad make_quad(const gpu::Device& d) {
    // Each vertex takes 24 floats, or 96 bytes, so the buffer holds 384 bytes. Attributes not set
    // in the loop stay zero.
    std::vector<float> v(4 * 24, 0.0f);
    // The corners run bottom left, bottom right, top right, top left. The index list depends on
    // this order for its winding.
    const float xy[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (int i = 0; i < 4; ++i) {
        float* p = &v[size_t(i) * 24];
        p[0] = xy[i][0];
        p[1] = xy[i][1];
        p[2] = 0.5f;
        p[5] = 1.0f;                       // normal z
        p[6] = p[7] = p[8] = p[9] = 1.0f;  // colour
        // Maps clip x from -1..1 to u 0..1, and flips y so that v is 0 at the top edge: corner
        // (-1, 1) gets uv (0, 0) and corner (1, -1) gets (1, 1).
        p[10] = 0.5f * (xy[i][0] + 1);     // uv
        p[11] = 0.5f * (1 - xy[i][1]);
    }
    // Both triangles share the diagonal from corner 0 to corner 2, so together they cover the
    // square without a gap.
    const uint32_t idx[6] = {0, 1, 2, 0, 2, 3};
    Quad q;
    q.vb = d.create_buffer(
        {.label = "quad_vb", .size = v.size() * 4, .usage = gpu::BufferUsage::Vertex | gpu::BufferUsage::CopyDst});
    q.ib = d.create_buffer(
        {.label = "quad_ib", .size = sizeof idx, .usage = gpu::BufferUsage::Index | gpu::BufferUsage::CopyDst});
    gpu::Queue queue = d.queue();
    queue.write_buffer(q.vb, 0, v.data(), v.size() * 4);
    queue.write_buffer(q.ib, 0, idx, sizeof idx);
    return q;
}

// Per-draw slot 0: identity matrices, white tint.
void add_identity_draw_slot(MaterialSystem& ms, const gpu::Device& d) {
    // 56 floats are 224 bytes: three 4x4 matrices at floats 0, 16 and 32, the tint at 48 to 51,
    // and four trailing floats left at zero. The diagonal of a matrix lies 5 floats apart, so
    // matrix 1, element 2 is float 16 + 10 = 26.
    float block[56] = {};
    for (int m = 0; m < 3; ++m)
        for (int i = 0; i < 4; ++i) block[m * 16 + i * 5] = 1.0f;
    block[48] = block[49] = block[50] = block[51] = 1.0f;
    gpu::Buffer draw = d.create_buffer({.label = "per_draw",
                                        .size = kMaterialPerDrawBytes,
                                        .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    // Nothing writes to this buffer, hence no CopyDst. It is there because the bind group built
    // below fills binding 1 as well as binding 0.
    gpu::Buffer joints = d.create_buffer({.label = "joints", .size = 65536, .usage = gpu::BufferUsage::Uniform});
    d.queue().write_buffer(draw, 0, block, sizeof block);
    // The group must come from the system's own per_draw layout to be compatible with the
    // pipelines the system builds.
    ms.draw_bind_groups.push_back(
        d.create_bind_group({.label = "per_draw_bg",
                             .layout = ms.layouts.per_draw,
                             .entries = {{.binding = 0, .buffer = draw}, {.binding = 1, .buffer = joints}}}));
}

// Gives each test its own material system on the test device. GoogleTest constructs a new fixture
// object per test, so handles and pipelines_built start afresh and tests can assert exact values
// such as handle 1.
class MaterialSystemGpu : public shader_test::ShaderGpuTest {
protected:
    void SetUp() override {
        ShaderGpuTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function. Without this check
        // the code would go on to use a device that may not exist.
        if (HasFatalFailure()) return;
        ms = material_system_create(device(), device().queue(), MaterialAbiFlags{});
        // Has to be fatal, because the next lines dereference the pointer.
        ASSERT_TRUE(ms);
        add_identity_draw_slot(*ms, device());
        // No renderer here: the stub per-view group stands in for the live one.
        ms->per_view_bg_live = ms->per_view_bg;
    }

    // CopySrc is needed because the tests copy the rendered texture back to the CPU. Pipelines
    // must be built for the same format as the target they draw into.
    gpu::Texture target(const char* label, TextureFormat f) {
        return device().create_texture({.label = label,
                                        .size = {kSize, kSize, 1},
                                        .format = f,
                                        .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc});
    }

    FamilyPtr<MaterialSystem> ms;
};

// The four scene targets after one full-screen draw of an opaque material; pixel values as floats.
struct SceneTargets {
    // Pixels are in row order, so pixel (x, y) is entry y * kSize + x. Targets with two channels
    // leave the last two floats of an entry at zero. All four vectors are empty if registration
    // failed.
    std::vector<std::array<float, 4>> hdr, material, velocity, albedo;  // one entry per pixel
};

// Folds many default bindings into a few channels. The five base textures are multiplied, so one
// that is not white pulls the product away from 1; the three arrays are summed, so one that is not
// zero shows up in the sum. Reflection red and alpha are added, so 0 means that both are zero.
const char* const kDefaultsProbe = R"(
#include "material_abi.wgsl"
struct VsOut { @builtin(position) clip: vec4<f32>, @location(0) uv: vec2<f32> };
@vertex fn vs_main(v: VertexInput) -> VsOut {
    var o: VsOut;
    o.clip = draw.mvp * vec4<f32>(v.position, 1.0);
    o.uv = v.uv;
    return o;
}
@fragment fn fs_main(i: VsOut) -> OpaqueOut {
    let white = textureSample(base_color_tex, base_color_samp, i.uv) * textureSample(normal_tex, normal_samp, i.uv)
        * textureSample(mr_tex, mr_samp, i.uv) * textureSample(em_tex, em_samp, i.uv) * textureSample(occ_tex, occ_samp, i.uv);
    let reflection = textureSample(planar_reflection_tex, planar_reflection_samp, i.uv);
    let arrays = textureSample(albedo_array, albedo_array_samp, i.uv, 0) + textureSample(normal_array, albedo_array_samp, i.uv, 0)
        + textureSample(mr_array, albedo_array_samp, i.uv, 0);
    var o: OpaqueOut;
    o.hdr = vec4<f32>(white.rgb * material.base_color.rgb, white.a);
    o.material = vec2<f32>(material.metal_rough.x, material.metal_rough.y);
    o.velocity = vec2<f32>(reflection.r + reflection.a, f32(alder_bound_material_record_version()));
    o.albedo = arrays;
    return o;
}
)";

// Takes an opaque material through its whole path in one call: register it, fill the blocks, draw
// the quad once, and decode the four colour targets to floats.
class MaterialSystemDraw : public MaterialSystemGpu {
protected:
    // `before` writes the blocks the draw reads (the per-frame block starts zero). The targets have
    // the formats of `flags`.
    SceneTargets draw_opaque(const std::string& source, uint32_t* handle, const std::function<void()>& before = {},
                             const UserMaterialFlags& flags = {}) {
        UserMaterialResult reg = user_material_register(*ms, device(), source, flags);
        // GoogleTest allows fatal assertions only in functions returning void, so this one is
        // non-fatal and the early return below does the stopping.
        EXPECT_FALSE(reg.error) << shader_build_error_debug(*reg.error);
        *handle = reg.handle;
        // The handle has been stored by now, as 0 on failure. Callers assert on it first and so
        // stop before they index into the empty vectors returned here.
        if (reg.error) return {};
        std::vector<uint8_t> zero(kMaterialPerFrameBytes, 0);  // time 0
        device().queue().write_buffer(ms->per_frame_buffer, 0, zero.data(), zero.size());
        // Runs after the zero fill, so that its own per-frame writes win, and before the pass is
        // recorded, so that a per-view group it swaps in is the one the draw binds.
        if (before) before();
        gpu::Texture t[4];
        std::vector<gpu::RenderPassColorAttachment> colors;
        for (size_t i = 0; i < 4; ++i) {
            t[i] = target("scene_target", flags.color_formats[i]);
            // A grey clear colour makes a missed pixel visible: it would read about 0.5 in each
            // channel instead of the 0 or 1 that many of the checks expect.
            colors.push_back({.view = t[i].create_view(), .clear_value = {0.5, 0.5, 0.5, 0.5}});
        }
        gpu::Texture depth = target("depth", TextureFormat::Depth32Float);
        Quad quad = make_quad(device());
        gpu::CommandEncoder enc = device().create_command_encoder({.label = "materials"});
        // The attachments have to match what the pipelines were built for: four colour targets in
        // the order and formats of the flags, plus the depth target.
        gpu::RenderPassEncoder pass = enc.begin_render_pass(
            {.label = "material_pass",
             .color_attachments = colors,
             .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = depth.create_view()}});
        const MaterialDrawItem item{.material = reg.handle};
        // The return value tells whether a draw was recorded. The geometry names both buffers and
        // the six indices of the quad, and the first of the two trailing flags asks for the
        // reactive pipeline.
        EXPECT_TRUE(material_draw_custom(*ms, pass, item, {quad.vb, quad.ib, 0, 6, 0}, false, true));
        // An opaque material has no reactive pipeline: nothing is recorded.
        EXPECT_FALSE(material_draw_custom(*ms, pass, item, {quad.vb, quad.ib, 0, 6, 0}, true, true));
        pass.end();
        device().queue().submit(enc.finish());

        SceneTargets out;
        // The order of these pointers must follow the order of the colour attachments, because the
        // same index picks the texture, its format and its destination.
        std::vector<std::array<float, 4>>* dst[4] = {&out.hdr, &out.material, &out.velocity, &out.albedo};
        for (size_t i = 0; i < 4; ++i) {
            const TextureFormat f = flags.color_formats[i];
            const bool half = f == TextureFormat::Rgba16Float || f == TextureFormat::Rg16Float;
            // The decoder below understands only these four formats. A test that chooses another
            // one fails here instead of passing on misread bytes.
            EXPECT_TRUE(half || f == TextureFormat::Rgba8Unorm || f == TextureFormat::Rg8Unorm) << "slot " << i;
            const uint32_t channels = f == TextureFormat::Rgba16Float || f == TextureFormat::Rgba8Unorm ? 4 : 2;
            // The second argument is the size of a pixel in bytes: 4 * 2 = 8 for Rgba16Float, 2 *
            // 2 = 4 for Rg16Float, 4 for Rgba8Unorm and 2 for Rg8Unorm. The loop indexes pixels
            // without any gap between rows, so the helper has to return tightly packed data.
            const std::vector<uint8_t> bytes = shader_test::read_texture(t[i], channels * (half ? 2 : 1));
            for (size_t px = 0; px < size_t(kSize) * kSize; ++px) {
                std::array<float, 4> v{};
                for (uint32_t c = 0; c < channels; ++c) {
                    if (half) {
                        uint16_t h;
                        // Copies the two bytes rather than casting the pointer, which avoids
                        // alignment and aliasing trouble. Pixel 10, channel 1 of a four-channel
                        // target starts at byte (10 * 4 + 1) * 2 = 82.
                        std::memcpy(&h, &bytes[(px * channels + c) * 2], 2);
                        v[c] = shader_test::half_to_float(h);
                    } else {
                        // Undoes the unorm encoding: byte 255 becomes exactly 1.0 and byte 51
                        // becomes 0.2.
                        v[c] = bytes[px * channels + c] / 255.0f;
                    }
                }
                dst[i]->push_back(v);
            }
        }
        return out;
    }
};

TEST_F(MaterialSystemDraw, TestMinimalRegistersTwoPipelinesAndDrawsIntoTheFourSceneTargets) {
    uint32_t handle = 0;
    const SceneTargets t = draw_opaque("#include \"materials/test_minimal.wgsl\"\n", &handle);
    ASSERT_EQ(handle, 1u);
    // The two are the main pipeline and the reflection pipeline. An opaque material gets no
    // reactive one, neither here nor later in the draw.
    EXPECT_EQ(ms->pipelines_built, 2u);
    const CompiledMaterial& m = ms->custom_materials[0];
    ASSERT_TRUE(m.pipeline && m.reflection_pipeline);
    EXPECT_EQ(m.pipeline.label(), "user_material");
    EXPECT_EQ(m.reflection_pipeline.label(), "user_material_reflection");
    EXPECT_FALSE(m.reactive_pipeline);
    EXPECT_EQ(ms->material_flags, std::vector<uint8_t>{1});
    EXPECT_EQ(ms->material_ids.size(), 1u);
    ASSERT_EQ(t.hdr.size(), size_t(kSize) * kSize);
    // Checks the first pixel, the centre and the last pixel. With kSize 64 these are entries 0,
    // 2080 (row 32, column 32) and 4095, so a quad that covers only part of the target is noticed.
    for (size_t px : {size_t(0), size_t(kSize * kSize / 2 + kSize / 2), size_t(kSize * kSize - 1)}) {
        SCOPED_TRACE(px);
        // White base colour, pulse 0.5 at time 0.
        EXPECT_EQ(t.hdr[px], (std::array<float, 4>{1.0f, 0.5f, 0.25f, 1.0f}));
        // Only the first two values come from the shader. The material and velocity targets have
        // two channels, and the reader fills the rest with zeros.
        EXPECT_EQ(t.material[px], (std::array<float, 4>{0.0f, 1.0f, 0.0f, 0.0f}));
        EXPECT_EQ(t.velocity[px], (std::array<float, 4>{0.0f, 0.0f, 0.0f, 0.0f}));
        EXPECT_EQ(t.albedo[px], (std::array<float, 4>{1.0f, 1.0f, 1.0f, 1.0f}));
    }
}

// Draws without binding any texture or parameter of its own, so every value read back comes from
// what the system supplies by default.
TEST_F(MaterialSystemDraw, UnboundMaterialInputsReadTheDefaults) {
    uint32_t handle = 0;
    const SceneTargets t = draw_opaque(kDefaultsProbe, &handle);
    ASSERT_EQ(handle, 1u);
    // Entry 2048 + 21 = 2069, which is row 32, column 21: inside the quad and away from the centre
    // column.
    const size_t px = size_t(kSize * kSize / 2 + kSize / 3);
    EXPECT_EQ(t.hdr[px], (std::array<float, 4>{1.0f, 1.0f, 1.0f, 1.0f}));       // opaque white textures
    EXPECT_EQ(t.material[px], (std::array<float, 4>{0.0f, 1.0f, 0.0f, 0.0f}));  // metallic 0, roughness 1
    EXPECT_EQ(t.velocity[px], (std::array<float, 4>{0.0f, 1.0f, 0.0f, 0.0f}));  // black reflection, record version 1
    EXPECT_EQ(t.albedo[px], (std::array<float, 4>{0.0f, 0.0f, 0.0f, 0.0f}));    // transparent-black arrays
}

// Sends each field under test to an output channel of its own, so a wrong value points to one
// wrong offset. Several fields are the last component of a vector or of an array element, where a
// layout difference adds up.
const char* const kBlockProbe = R"(
#include "material_abi.wgsl"
struct VsOut { @builtin(position) clip: vec4<f32> };
@vertex fn vs_main(v: VertexInput) -> VsOut {
    var o: VsOut;
    o.clip = draw.mvp * vec4<f32>(v.position, 1.0);
    return o;
}
@fragment fn fs_main(i: VsOut) -> OpaqueOut {
    var o: OpaqueOut;
    o.hdr = vec4<f32>(frame.time, f32(frame.frame_index), frame.weather.y, frame.cloud.w);
    o.material = vec2<f32>(view.dir_light_count.y, view.point_light_count.x);
    o.velocity = vec2<f32>(view.camera_dir.w, view.shadow_splits.z);
    o.albedo = vec4<f32>(view.shadow_cascades[2][3].x, view.sun_color.g, view.point_lights[255].color.w, draw.model_tint.a);
    return o;
}
)";

// The per-frame and per-view blocks as the engine writes them (floats, counts included) reach
// the header's fields at their offsets. A half-float material target carries the count 3 unclamped.
TEST_F(MaterialSystemDraw, PerFrameAndPerViewFieldsSitAtTheirOffsets) {
    uint32_t handle = 0;
    UserMaterialFlags halves;
    // This single entry changes both sides at once: registration builds the pipeline for it, and
    // draw_opaque creates and decodes the target with it.
    halves.color_formats[1] = TextureFormat::Rg16Float;
    const SceneTargets t = draw_opaque(kBlockProbe, &handle, [&] {
        std::vector<uint8_t> frame(kMaterialPerFrameBytes, 0), view(kMaterialPerViewBytes, 0);
        // Copies the bytes of the argument in its own type, so the literal's suffix matters: 7u is
        // stored as an integer, which the shader converts with f32(), while 2.5f is stored as a
        // float. Offsets are in bytes.
        auto put = [](std::vector<uint8_t>& b, size_t at, auto v) { std::memcpy(b.data() + at, &v, sizeof v); };
        put(frame, 0, 2.5f);     // time
        put(frame, 8, 7u);       // frame_index
        put(frame, 44, 0.75f);   // weather.y
        put(frame, 76, 8.0f);    // cloud.w
        put(view, 420, 1.0f);    // dir_light_count.y: shadows on
        put(view, 688, 3.0f);    // point_light_count.x
        put(view, 348, 1.25f);   // camera_dir.w
        put(view, 8904, 80.0f);  // shadow_splits.z
        // The cascade matrices start at byte 8976 and take 64 bytes each, with 16 bytes per
        // column: 8976 + 2 * 64 + 3 * 16 = 9152.
        put(view, 9152, 0.2f);   // shadow_cascades[2], column 3, row 0
        put(view, 404, 0.4f);    // sun_color.g
        // The last float of the light array, directly before the splits that begin at byte 8896. A
        // different light count or element size in the header would move it.
        put(view, 8892, 0.6f);   // point_lights[255].color.w
        // Writes the whole block, replacing the zeros that draw_opaque queued just before this
        // callback.
        device().queue().write_buffer(ms->per_frame_buffer, 0, frame.data(), frame.size());
        device().queue().write_buffer(ms->per_view_buffer, 0, view.data(), view.size());
    }, halves);
    ASSERT_EQ(handle, 1u);
    const size_t px = size_t(kSize * kSize / 2 + kSize / 2);
    EXPECT_EQ(t.hdr[px], (std::array<float, 4>{2.5f, 7.0f, 0.75f, 8.0f}));
    EXPECT_EQ(t.material[px], (std::array<float, 4>{1.0f, 3.0f, 0.0f, 0.0f}));
    EXPECT_EQ(t.velocity[px], (std::array<float, 4>{1.25f, 80.0f, 0.0f, 0.0f}));
    // The albedo target stores 8 bits per channel, so the tolerance is half a step. The inputs
    // fall on whole steps: 0.2, 0.4 and 0.6 are the bytes 51, 102 and 153.
    EXPECT_NEAR(t.albedo[px][0], 0.2f, 0.5f / 255);
    EXPECT_NEAR(t.albedo[px][1], 0.4f, 0.5f / 255);
    EXPECT_NEAR(t.albedo[px][2], 0.6f, 0.5f / 255);
    EXPECT_EQ(t.albedo[px][3], 1.0f);  // per-draw tint alpha
}

// Evaluates both shadow functions at the same point, one per hdr channel. World x and y equal the
// clip position and z is 0, so depth in a view comes only from that view's matrix. The other
// outputs keep the zero value WGSL gives a variable declared without an initialiser.
const char* const kSunShadowProbe = R"(
#include "material_abi.wgsl"
#include "common/shadows.wgsl"
struct VsOut { @builtin(position) clip: vec4<f32>, @location(0) world: vec3<f32> };
@vertex fn vs_main(v: VertexInput) -> VsOut {
    var o: VsOut;
    o.clip = draw.mvp * vec4<f32>(v.position, 1.0);
    o.world = vec3<f32>(v.position.xy, 0.0);
    return o;
}
@fragment fn fs_main(i: VsOut) -> OpaqueOut {
    var o: OpaqueOut;
    o.hdr = vec4<f32>(sample_sun_shadow(i.world), shadow(i.world, vec3<f32>(0.0, 0.0, 1.0)), 0.0, 1.0);
    return o;
}
)";

// The sun shadow of the library picks its cascade by the shadow view (not the camera view) and
// compares against that cascade's map; with shadows off it is 1.
TEST_F(MaterialSystemDraw, SunShadowSamplesTheCascadeOfTheShadowView) {
    // Cascade 0 holds an occluder everywhere, cascades 1 and 2 hold none.
    gpu::Texture cascades[3];
    // One encoder records the clears of all three maps, and they are submitted before any draw
    // samples them.
    gpu::CommandEncoder clear = device().create_command_encoder({.label = "cascade_clear"});
    for (int c = 0; c < 3; ++c) {
        cascades[c] =
            device().create_texture({.label = "cascade",
                                     .size = {16, 16, 1},
                                     .format = TextureFormat::Depth32Float,
                                     .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::RenderAttachment});
        gpu::RenderPassDescriptor d{.label = "cascade_clear"};
        // The receiver projects to depth 0.5 in every cascade. A map cleared to 0.0 has something
        // nearer everywhere, so the point is in shadow; a map cleared to 1.0 has nothing nearer,
        // so it is lit.
        d.depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = cascades[c].create_view(),
                                                                           .depth_clear_value = c == 0 ? 0.0f : 1.0f};
        // A pass without draws still carries out its clear, which is all these maps need.
        clear.begin_render_pass(d).end();
    }
    device().queue().submit(clear.finish());
    // Bindings 0 to 5 take the per-view buffer and the system's own white view and sampler. Only
    // the cascades at 6 to 8 and the comparison sampler at 9 matter to this test.
    std::vector<gpu::BindGroupEntry> e = {
        {.binding = 0, .buffer = ms->per_view_buffer},  {.binding = 1, .texture_view = ms->white_view},
        {.binding = 2, .sampler = ms->default_sampler}, {.binding = 3, .texture_view = ms->white_view},
        {.binding = 4, .texture_view = ms->white_view}, {.binding = 5, .sampler = ms->default_sampler}};
    for (uint32_t c = 0; c < 3; ++c) e.push_back({.binding = 6 + c, .texture_view = cascades[c].create_view()});
    e.push_back({.binding = 9, .sampler = ms->comparison_sampler});
    // The group refers to per_view_buffer and does not hold its contents, so one group serves all
    // cases while each case writes new data into the buffer.
    const gpu::BindGroup per_view =
        device().create_bind_group({.label = "per_view_with_cascades", .layout = ms->layouts.per_view, .entries = e});

    struct Case {
        const char* name;
        float shadows_on;
        float camera_z;  // camera view translation; the shadow view stays the identity
        float expected;
    };
    // The third case tells the two views apart. By the camera view the point is 50 units away,
    // between the splits 25 and 80, which would choose cascade 2 and give 1. By the shadow view
    // its distance is 0, below the split at 8, so cascade 0 is sampled and gives 0.
    const Case cases[] = {
        {"shadows off", 0.0f, 0.0f, 1.0f},
        {"cascade 0 by the shadow view", 1.0f, 0.0f, 0.0f},
        {"a far camera does not move the cascade", 1.0f, -50.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the per-material lists together, so that they stay in step and the next
        // registration yields handle 1 again, as asserted below.
        ms->custom_materials.clear();
        ms->material_ids.clear();
        ms->material_flags.clear();
        ms->material_bind_groups.clear();
        uint32_t handle = 0;
        const SceneTargets t = draw_opaque(kSunShadowProbe, &handle, [&] {
            // Held as floats, so the byte offsets used below are divided by 4 to become indices.
            std::vector<float> view(kMaterialPerViewBytes / 4, 0.0f);
            auto identity = [&](size_t at) {
                // Sets the diagonal of the matrix that starts at this byte offset. For 8912 these
                // are floats 2228, 2233, 2238 and 2243.
                for (int k = 0; k < 4; ++k) view[at / 4 + size_t(k) * 5] = 1.0f;
            };
            identity(0);  // camera view
            // Matrices are stored by columns, so float 14 is column 3, row 2: the z translation.
            view[14] = c.camera_z;
            identity(8912);  // shadow_view
            for (int k = 0; k < 3; ++k) {
                // Cascade k: world (x, y, z) -> (x, y, 0.5) in NDC.
                const size_t at = 8976 + 64 * size_t(k);
                identity(at);
                // Float 10 of the matrix scales z and float 14 translates it. With 0 and 0.5 the
                // projected depth is 0 * z + 0.5, the same for every world position.
                view[at / 4 + 10] = 0.0f;
                view[at / 4 + 14] = 0.5f;
            }
            view[420 / 4] = c.shadows_on;                                           // dir_light_count.y
            // Far limits of the three cascades along the view depth: 8, 25 and 80, in consecutive
            // floats.
            view[8896 / 4] = 8.0f, view[8900 / 4] = 25.0f, view[8904 / 4] = 80.0f;  // splits
            view[384 / 4 + 2] = 1.0f;                                               // sun_dir (0, 0, 1)
            device().queue().write_buffer(ms->per_view_buffer, 0, view.data(), view.size() * 4);
            // The live group has to be replaced before the draw is recorded. With the stub from
            // SetUp the shader would not see the cascade maps made above.
            ms->per_view_bg_live = per_view;
        });
        ASSERT_EQ(handle, 1u);
        const size_t px = size_t(kSize * kSize / 2 + kSize / 2);
        // Exact comparison is possible because each map is uniform: all samples a filter may take
        // agree, so the result is fully lit or fully shadowed.
        EXPECT_EQ(t.hdr[px][0], c.expected) << "sample_sun_shadow";
        EXPECT_EQ(t.hdr[px][1], c.expected) << "shadow";
    }
}

// Looks up four horizontal directions a quarter turn apart and keeps only u. They share the same
// y, so only the heading varies from channel to channel.
const char* const kEquirectProbe = R"(
#include "material_abi.wgsl"
#include "common/pbr.wgsl"
struct VsOut { @builtin(position) clip: vec4<f32> };
@vertex fn vs_main(v: VertexInput) -> VsOut {
    var o: VsOut;
    o.clip = draw.mvp * vec4<f32>(v.position, 1.0);
    return o;
}
@fragment fn fs_main(i: VsOut) -> OpaqueOut {
    var o: OpaqueOut;
    o.hdr = vec4<f32>(dir_to_equirect_uv(vec3<f32>(1.0, 0.2, 0.0)).x, dir_to_equirect_uv(vec3<f32>(0.0, 0.2, 1.0)).x,
                      dir_to_equirect_uv(vec3<f32>(-1.0, 0.2, 0.0)).x, dir_to_equirect_uv(vec3<f32>(0.0, 0.2, -1.0)).x);
    return o;
}
)";

// The library's environment look-up reads the map in the orientation the environment bake writes:
// +X at u = 0, +Z at a quarter turn, -X at the middle.
TEST_F(MaterialSystemDraw, LibraryEquirectLookupMatchesTheBakedOrientation) {
    uint32_t handle = 0;
    const SceneTargets t = draw_opaque(kEquirectProbe, &handle);
    ASSERT_EQ(handle, 1u);
    const std::array<float, 4> u = t.hdr[size_t(kSize * kSize / 2 + kSize / 2)];
    // The first value must be near 0, not 1, although both name the same seam of the map. The four
    // results also fix the sense of rotation: a mirrored map would swap the values of +Z and -Z.
    EXPECT_NEAR(u[0], 0.0f, 1e-3f) << "+X";
    EXPECT_NEAR(u[1], 0.25f, 1e-3f) << "+Z";
    EXPECT_NEAR(u[2], 0.5f, 1e-3f) << "-X";
    EXPECT_NEAR(u[3], 0.75f, 1e-3f) << "-Z";
}

// Follows the pipeline count through three passes: 1 after registration and after the normal pass,
// 2 after the first reactive pass, and still 2 after the second one.
TEST_F(MaterialSystemGpu, TranslucentMaterialGetsItsReactivePipelineOnFirstReactiveUse) {
    UserMaterialResult reg = user_material_register(*ms, device(), kTranslucent, {.translucent = true});
    ASSERT_FALSE(reg.error) << shader_build_error_debug(*reg.error);
    EXPECT_EQ(ms->pipelines_built, 1u);
    EXPECT_FALSE(ms->custom_materials[0].reflection_pipeline);
    EXPECT_FALSE(ms->custom_materials[0].reactive_pipeline);
    EXPECT_FALSE(ms->custom_materials[0].has_reactive_entry);

    Quad quad = make_quad(device());
    MaterialPrimitive prim{.vertex_buffer = quad.vb, .index_buffer = quad.ib, .index_count = 6};
    // Returns the address of a local, so prim must outlive every run. Any key other than 7 gives
    // null, which makes the list skip that draw.
    MaterialPrimitiveLookup lookup = [&](uint64_t key, uint64_t index) -> const MaterialPrimitive* {
        return key == 7 && index == 0 ? &prim : nullptr;
    };
    ms->translucent_draws = {{.mesh_key = 7, .material = reg.handle}, {.mesh_key = 8, .material = reg.handle}};
    gpu::Texture hdr = target("hdr", TextureFormat::Rgba16Float);
    gpu::Texture reactive = target("reactive", TextureFormat::R8Unorm);
    gpu::Texture depth = target("depth", TextureFormat::Depth32Float);
    // Records and submits one complete pass and returns the number of draws recorded. The second
    // colour target is attached only for the reactive variant, because a pipeline and its pass
    // must agree on the number of targets.
    auto run = [&](bool reactive_pass) {
        gpu::CommandEncoder enc = device().create_command_encoder({.label = "translucent"});
        std::vector<gpu::RenderPassColorAttachment> colors = {{.view = hdr.create_view(), .clear_value = {0, 0, 0, 1}}};
        if (reactive_pass) colors.push_back({.view = reactive.create_view(), .clear_value = {0.25, 0, 0, 0}});
        gpu::RenderPassEncoder pass = enc.begin_render_pass(
            {.label = "translucent_pass",
             .color_attachments = colors,
             .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = depth.create_view()}});
        const uint32_t n = material_draw_custom_translucent_list(*ms, device(), pass, lookup, {}, reactive_pass);
        pass.end();
        device().queue().submit(enc.finish());
        return n;
    };
    EXPECT_EQ(run(false), 1u);  // key 8 does not resolve
    EXPECT_FALSE(ms->custom_materials[0].reactive_pipeline);
    EXPECT_EQ(run(true), 1u);
    ASSERT_TRUE(ms->custom_materials[0].reactive_pipeline);
    EXPECT_EQ(ms->custom_materials[0].reactive_pipeline.label(), "user_material_reactive_compatible");
    EXPECT_EQ(ms->pipelines_built, 2u);
    // Kept to compare identity after another pass. The count alone would not show a pipeline
    // swapped for a different one.
    const gpu::RenderPipeline first = ms->custom_materials[0].reactive_pipeline;
    run(true);
    EXPECT_TRUE(ms->custom_materials[0].reactive_pipeline == first);
    EXPECT_EQ(ms->pipelines_built, 2u);
    // Without fs_reactive the reactive target keeps its clear value; the colour blends at alpha 0.5.
    const std::vector<uint8_t> r = shader_test::read_texture(reactive, 1);
    // The clear value 0.25 becomes 0.25 * 255 = 63.75, stored as 64. The draw covers this pixel,
    // so an unchanged value shows that it wrote nothing to the target.
    EXPECT_EQ(r[0], 64);
    const std::vector<uint8_t> h = shader_test::read_texture(hdr, 8);
    uint16_t g;
    // A pixel has four half floats, so green of the first pixel is at byte 2. Green 1.0 at alpha
    // 0.5 over black gives 1.0 * 0.5 + 0 * 0.5 = 0.5.
    std::memcpy(&g, &h[2], 2);
    EXPECT_NEAR(shader_test::half_to_float(g), 0.5f, 1e-3);
}

// Group 4 and vertex buffer 1 are part of those materials' pipelines: a draw without them records
// nothing (and the validation layer stays silent).
TEST_F(MaterialSystemGpu, SceneReadingAndInstancedMaterialsDrawOnlyWithTheirInputs) {
    const std::string vs = R"(
#include "material_abi.wgsl"
struct VsOut { @builtin(position) clip: vec4<f32> };
)";
    const std::string fs = R"(
@fragment fn fs_main(i: VsOut) -> TranslucentOut {
    var o: TranslucentOut;
    o.hdr = vec4<f32>(0.0, 0.0, 1.0, 0.5) + SCENE;
    return o;
}
)";
    // Joins the shared header, one vertex stage and the fragment stage, with the SCENE marker
    // replaced by an expression. The 5 is the length of the marker, and the edit is made on a copy
    // so that fs can be used again.
    auto source = [&](const std::string& vertex, const std::string& scene) {
        std::string f = fs;
        f.replace(f.find("SCENE"), 5, scene);
        return vs + vertex + f;
    };
    // Multiplying by 0.0 leaves the colour alone, but the shader still refers to the scene
    // texture, so the binding remains part of its interface.
    const std::string reads = source(R"(@vertex fn vs_main(v: VertexInput) -> VsOut {
    var o: VsOut;
    o.clip = draw.mvp * vec4<f32>(v.position, 1.0);
    return o;
}
)",
                                     "textureSample(scene_color_tex, scene_color_samp, vec2<f32>(0.5)) * 0.0");
    const std::string instanced = source(R"(@vertex fn vs_main(v: VertexInput, inst: InstanceInput) -> VsOut {
    var o: VsOut;
    o.clip = draw.mvp * vec4<f32>(v.position + inst.instance_pos, 1.0);
    return o;
}
)",
                                         "vec4<f32>(0.0)");
    // The error text is not looked at here. A failed registration returns handle 0, which the
    // assertions below catch.
    const uint32_t a = user_material_register(*ms, device(), reads, {.translucent = true, .reads_scene = true}).handle;
    const uint32_t b =
        user_material_register(*ms, device(), instanced, {.translucent = true, .instanced = true}).handle;
    ASSERT_EQ(a, 1u);
    ASSERT_EQ(b, 2u);

    Quad quad = make_quad(device());
    MaterialPrimitive prim{.vertex_buffer = quad.vb, .index_buffer = quad.ib, .index_count = 6};
    // Resolves every key to the same primitive, so a draw that is skipped was skipped for want of
    // its inputs and not for want of geometry.
    MaterialPrimitiveLookup lookup = [&](uint64_t, uint64_t) -> const MaterialPrimitive* { return &prim; };
    gpu::Texture hdr = target("hdr", TextureFormat::Rgba16Float);
    gpu::Texture depth = target("depth", TextureFormat::Depth32Float);
    auto run = [&] {
        gpu::CommandEncoder enc = device().create_command_encoder({.label = "translucent"});
        gpu::RenderPassEncoder pass = enc.begin_render_pass(
            {.label = "translucent_pass",
             .color_attachments = {{.view = hdr.create_view(), .clear_value = {0, 0, 0, 1}}},
             .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = depth.create_view()}});
        const uint32_t n = material_draw_custom_translucent_list(*ms, device(), pass, lookup, {}, false);
        pass.end();
        device().queue().submit(enc.finish());
        return n;
    };
    // The first draw lacks the scene group, the second names no instance buffer, and the third
    // names one that has not been added yet.
    ms->translucent_draws = {
        {.material = a}, {.material = b}, {.material = b, .instanced = 1, .instance_buffer = 1, .instance_count = 2}};
    EXPECT_EQ(run(), 0u) << "no scene inputs, no instance buffer";

    // The stub views fill the texture slots. That is enough, since the test counts recorded draws
    // and does not look at the pixels.
    ms->scene_inputs_bind_group =
        device().create_bind_group({.label = "scene_inputs_bg",
                                    .layout = ms->layouts.scene_inputs,
                                    .entries = {{.binding = 0, .texture_view = ms->scene_inputs_stub_view},
                                                {.binding = 1, .sampler = ms->scene_color_sampler},
                                                {.binding = 2, .texture_view = ms->scene_depth_stub_view},
                                                {.binding = 3, .sampler = ms->scene_depth_sampler},
                                                {.binding = 4, .texture_view = ms->scene_inputs_stub_view},
                                                {.binding = 5, .sampler = ms->scene_depth_sampler},
                                                {.binding = 6, .texture_view = ms->scene_inputs_stub_view}}});
    gpu::Buffer instances = device().create_buffer({.label = "instances",
                                                    .size = 2 * kMaterialInstanceStride,
                                                    .usage = gpu::BufferUsage::Vertex | gpu::BufferUsage::CopyDst});
    // Zero bytes give both instances a zero instance_pos, so they lie exactly on the quad.
    const std::vector<uint8_t> zero(2 * kMaterialInstanceStride, 0);
    device().queue().write_buffer(instances, 0, zero.data(), zero.size());
    // From here the number 1 in the third draw resolves to a buffer.
    ms->instance_buffers.push_back(InstanceBufferEntry{instances, {}});
    // Of the three draws the second is still skipped, because its item names no instance buffer
    // however many exist.
    EXPECT_EQ(run(), 2u) << "the scene-reading draw and the draw with its instance buffer";
}

TEST_F(MaterialSystemGpu, FailedRegistrationLeavesTheRegistryUnchanged) {
    // Both entry points compile as WGSL, but the reactive one returns the wrong type, so this case
    // reaches the check of the entry's result and not a syntax error.
    const std::string wrong_reactive =
        std::string(kTranslucent) +
        "@fragment fn fs_reactive() -> TranslucentOut { var o: TranslucentOut; return o; }\n";
    // The kind tells include failures from shader failures. The fragment is searched for anywhere
    // in the printed error, so the rest of the wording is free to change.
    struct Case {
        const char* name;
        std::string source;
        ShaderBuildError::Kind kind;
        std::string fragment;
    };
    // Material text is compiled under the name __user_material.wgsl, as the third case shows, so
    // including that name makes the source include itself. In the third case the bad token is on
    // the second line, hence the ":2".
    const Case cases[] = {
        {"missing include", "#include \"nope.wgsl\"\n", ShaderBuildError::Kind::Include, "nope.wgsl"},
        {"circular", "#include \"__user_material.wgsl\"\n", ShaderBuildError::Kind::Include, "Circular"},
        {"invalid WGSL", "#include \"material_abi.wgsl\"\nfn broken( {\n", ShaderBuildError::Kind::Shader,
         "__user_material.wgsl:2"},
        {"reactive entry with another result", wrong_reactive, ShaderBuildError::Kind::Shader, "must return"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserMaterialResult reg = user_material_register(*ms, device(), c.source, {.translucent = true});
        ASSERT_TRUE(reg.error);
        EXPECT_EQ(reg.handle, 0u);
        EXPECT_EQ(reg.error->kind, c.kind);
        EXPECT_NE(shader_build_error_debug(*reg.error).find(c.fragment), std::string::npos)
            << shader_build_error_debug(*reg.error);
    }
    // Checked after all the cases, so one failure that left an entry behind or counted a pipeline
    // would be seen here.
    EXPECT_TRUE(ms->custom_materials.empty());
    EXPECT_TRUE(ms->material_ids.empty());
    EXPECT_EQ(ms->pipelines_built, 0u);
}

// Material files: hot reload and bad input.
class MaterialFiles : public MaterialSystemGpu {
protected:
    void SetUp() override {
        MaterialSystemGpu::SetUp();
        // The process id keeps test processes running at the same time out of each other's files.
        dir = std::filesystem::temp_directory_path() / ("alder_materials_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        // Deletes everything the test wrote, including files left broken on purpose, before the
        // base fixture is torn down.
        std::filesystem::remove_all(dir);
        MaterialSystemGpu::TearDown();
    }
    // Replaces the whole file, and binary mode stores the bytes unchanged, which the test with
    // invalid UTF-8 needs. The temporary stream is closed at the end of its statement, so the
    // content is written before the path is returned.
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string p = (dir / name).string();
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // Runs the end-of-frame file check and reload after the file on disk changed; the lines printed.
    std::vector<std::string> changed_and_reload(const std::string& path, uint32_t* reloaded) {
        // Forgets when changes were last accepted. Without this, an edit made soon after the
        // previous one could be held back and the count below would be 0.
        hot_reload.last_accepted.clear();  // outside the debounce window
        EXPECT_EQ(hot_reload_check_files(hot_reload), 1u) << path;
        // Capturing starts after the file check, so the returned lines come from the reload alone.
        testing::internal::CaptureStderr();
        *reloaded = custom_materials_hot_reload(*ms, device(), hot_reload);
        return lines(testing::internal::GetCapturedStderr());
    }
    // Keeps only lines that end in a newline: "a\nb\n" gives two entries, while "a\nb" gives just
    // "a". A message printed without its newline therefore changes the count the tests assert.
    static std::vector<std::string> lines(const std::string& s) {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t lf; (lf = s.find('\n', start)) != std::string::npos; start = lf + 1)
            out.push_back(s.substr(start, lf - start));
        return out;
    }

    std::filesystem::path dir;
    HotReloadState hot_reload;
};

TEST_F(MaterialFiles, EditRebuildsWithinOneCheckAndABrokenEditKeepsThePreviousPipeline) {
    const std::string path = write("glass.wgsl", kTranslucent);
    const uint32_t handle = custom_material_watch(*ms, device(), hot_reload, path, {.translucent = true});
    ASSERT_EQ(handle, 1u);
    // Kept so that the rebuilt pipeline can be told from the first one by identity.
    const gpu::RenderPipeline original = ms->custom_materials[0].pipeline;

    uint32_t reloaded = 0;
    std::string edited = kTranslucent;
    // Both colour strings are 18 characters long. The edit changes the result of the shader but
    // not its structure, so the reload has to succeed.
    edited.replace(edited.find("0.0, 1.0, 0.0, 0.5"), 18, "1.0, 0.0, 0.0, 0.5");
    write("glass.wgsl", edited);
    std::vector<std::string> out = changed_and_reload(path, &reloaded);
    EXPECT_EQ(reloaded, 1u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "[hot_reload] reloaded " + path + " (handle 1)");
    ASSERT_EQ(ms->custom_materials.size(), 2u);  // the appended slot stays, failed
    EXPECT_EQ(ms->custom_materials[1].state, CompiledMaterial::State::Failed);
    ASSERT_EQ(ms->custom_materials[0].state, CompiledMaterial::State::Built);
    // The rebuilt material lands in slot 0, so handle 1, held by existing draws, now leads to the
    // new pipeline without being changed.
    const gpu::RenderPipeline rebuilt = ms->custom_materials[0].pipeline;
    EXPECT_FALSE(rebuilt == original);
    EXPECT_NE(ms->custom_materials[0].retained_text.find("1.0, 0.0, 0.0, 0.5"), std::string::npos);

    write("glass.wgsl", "#include \"material_abi.wgsl\"\nfn broken( {\n");
    out = changed_and_reload(path, &reloaded);
    EXPECT_EQ(reloaded, 0u);
    ASSERT_EQ(out.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. The compiler's
    // own message follows the prefix and is not fixed here.
    EXPECT_EQ(out[0].rfind("[hot_reload] compile " + path + " failed: Shader(", 0), 0u) << out[0];
    EXPECT_NE(out[0].find("keeping previous"), std::string::npos);
    // Compared with the rebuilt pipeline and not with the original: a failed reload falls back to
    // the last version that worked.
    EXPECT_TRUE(ms->custom_materials[0].pipeline == rebuilt);
}

TEST_F(MaterialFiles, BadFilesPrintOneLineNamingTheFileAndTheCause) {
    const std::string good = write("good.wgsl", kTranslucent);
    ASSERT_EQ(custom_material_watch(*ms, device(), hot_reload, good, {.translucent = true}), 1u);
    const gpu::RenderPipeline kept = ms->custom_materials[0].pipeline;
    struct Case {
        const char* name;
        std::optional<std::string> bytes;  // none: the file is deleted
        std::string cause;
    };
    // The cases run in order on the same watched path. The first deletes the file and the second
    // creates it again, so the check must notice a file disappearing and coming back. An empty
    // string writes an empty file, unlike nullopt.
    const Case cases[] = {
        {"missing", std::nullopt, "read " + good + " failed: no such file"},
        {"empty", std::string(), "read " + good + " failed: the file is empty"},
        {"not UTF-8", std::string("fn \xFF\xFE() {}"), "read " + good + " failed: the file is not valid UTF-8"},
        {"circular", std::string("#include \"__user_material.wgsl\"\n"),
         "compile " + good + " failed: Include(Circular"},
        {"invalid WGSL", std::string("@vertex fn vs_main( {"),
         "compile " + good + " failed: Shader(\"__user_material.wgsl:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bytes)
            write("good.wgsl", *c.bytes);
        else
            std::filesystem::remove(good);
        uint32_t reloaded = 0;
        const std::vector<std::string> out = changed_and_reload(good, &reloaded);
        EXPECT_EQ(reloaded, 0u);
        // Exactly one line per failed reload: silence and repeated messages both fail the test.
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].rfind("[hot_reload] " + c.cause, 0), 0u) << out[0];
        // Checked after each case, so no failure, nor several in a row, may drop the pipeline that
        // was built at the start.
        EXPECT_TRUE(ms->custom_materials[0].pipeline == kept);
    }
    // A file that never compiled has no material: its draws record nothing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(custom_material_watch(*ms, device(), hot_reload, (dir / "absent.wgsl").string(), {}), 0u);
    EXPECT_EQ(lines(testing::internal::GetCapturedStderr()).size(), 1u);
}

// Renderer construction builds the system; every 2D frame rebuilds the live per-view group.
TEST(MaterialRenderer, BuiltAtConstructionAndPerViewGroupRebuiltEvery2DFrame) {
    Renderer r = negotiate_renderer_device(nullptr, kSize, kSize, kSize, kSize);
    ASSERT_TRUE(r.material_system);
    EXPECT_EQ(r.material_system->per_view_rebuilds, 0u);
    for (int frame = 1; frame <= 3; ++frame) {
        renderer_begin_frame(r);
        // Taken after renderer_begin_frame, so a difference found below was made by
        // render_frame_2d and not by the start of the frame.
        const gpu::BindGroup before = r.material_system->per_view_bg_live;
        render_frame_2d(r);
        // Exactly one rebuild per frame: the count is 1, 2 and 3 after the three frames.
        EXPECT_EQ(r.material_system->per_view_rebuilds, uint64_t(frame));
        EXPECT_FALSE(r.material_system->per_view_bg_live == before);
        EXPECT_EQ(r.material_system->per_view_bg_live.label(), "material_per_view_bg_live");
    }
    // Waits for the submitted frames to finish before the renderer goes out of scope and its
    // resources are released.
    r.device.poll(gpu::PollType::Wait);
}

}  // namespace
}  // namespace alder
