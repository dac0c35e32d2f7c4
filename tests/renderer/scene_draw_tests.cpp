// One real draw: three prepared nodes drawn by the scene's draw loops into an offscreen target.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/renderer/scene/materials.hpp"
#include "engine/renderer/scene/queries.hpp"
#include "scene_fixture.hpp"

namespace alder {
namespace {

using scene_test::vertex;

// Positions go through mvp alone, and the output is texture colour times vertex colour times tint,
// so a white texture leaves the pure node colour. The cut-out test runs only when metal_rough.w is
// above 0: with a cutoff of 0.5 a texel of alpha 0 is discarded and one of alpha 1 stays. Output
// alpha is fixed at 1. Groups 0 and 2 are read; group 1 is not.
const char* const kSceneTestShader = R"(
struct Uniforms3D { mvp: mat4x4<f32>, model: mat4x4<f32>, prev_mvp: mat4x4<f32>, model_tint: vec4<f32>, misc: vec4<f32> }
struct MaterialFactors { metal_rough: vec4<f32>, emissive: vec4<f32>, spec_gloss: vec4<f32>, uv_transforms: array<vec4<f32>, 10> }
@group(0) @binding(0) var<uniform> u: Uniforms3D;
@group(2) @binding(0) var base_tex: texture_2d<f32>;
@group(2) @binding(1) var base_sampler: sampler;
@group(2) @binding(8) var<uniform> material: MaterialFactors;
struct VOut { @builtin(position) pos: vec4<f32>, @location(0) color: vec4<f32>, @location(1) uv: vec2<f32> }
@vertex fn vs(@location(0) p: vec3<f32>, @location(2) c: vec4<f32>, @location(3) uv: vec2<f32>) -> VOut {
    var o: VOut;
    o.pos = u.mvp * vec4<f32>(p, 1.0);
    o.color = c * u.model_tint;
    o.uv = uv;
    return o;
}
@fragment fn fs(i: VOut) -> @location(0) vec4<f32> {
    let t = textureSample(base_tex, base_sampler, i.uv);
    if (material.metal_rough.w > 0.0 && t.a < material.metal_rough.w) { discard; }
    return vec4<f32>(i.color.rgb * t.rgb, 1.0);
}
)";

// Appends to lists that may already hold geometry, so the indices start from the current vertex
// count. V runs downwards: corners with positive y get v = 0, which puts the first texel row at
// the top of the square.
void add_quad(std::vector<Vertex3D>& v, std::vector<uint32_t>& idx, float h) {
    uint32_t b = uint32_t(v.size());
    const float corners[4][2] = {{-h, -h}, {h, -h}, {h, h}, {-h, h}};
    for (int k = 0; k < 4; ++k) {
        Vertex3D x = vertex(corners[k][0], corners[k][1], 0.0f);
        x.uv[0] = corners[k][0] > 0 ? 1.0f : 0.0f;
        x.uv[1] = corners[k][1] > 0 ? 0.0f : 1.0f;
        v.push_back(x);
    }
    for (uint32_t k : {0u, 1u, 2u, 0u, 2u, 3u}) idx.push_back(b + k);
}

// Bits 0, 1 and 2 of the corner number choose the sign of x, y and z, so corner 5 is (h, -h, h).
// The indices carry no base offset, unlike in add_quad, so both lists must be empty on entry. The
// uvs stay 0.
void add_cube(std::vector<Vertex3D>& v, std::vector<uint32_t>& idx, float h) {
    for (int c = 0; c < 8; ++c) v.push_back(vertex(c & 1 ? h : -h, c & 2 ? h : -h, c & 4 ? h : -h));
    // Each face lists its corners in order round the edge, so the two triangles sharing its first
    // and third corner cover it fully. The first face, 0 1 3 2, is the one at z = -h.
    const uint32_t faces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
    for (const auto& f : faces)
        for (uint32_t k : {f[0], f[1], f[2], f[0], f[2], f[3]}) idx.push_back(k);
}

// The matrix is column-major, so elements 12 to 14 are the translation.
Mat4f at(float x, float y, float z) {
    Mat4f m = mat4_identity();
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

class SceneDraw : public scene_test::SceneGpuTest {};

TEST_F(SceneDraw, ThreeNodesReachThePixels) {
    // With an identity camera one clip unit spans 32 pixels, so a node at (x, y) is centred at
    // pixel ((x + 1) * 32, (1 - y) * 32).
    const uint32_t size = 64;
    // Texture 0: white. Texture 1: a 2 x 2 checker of opaque and clear texels.
    auto texture = [&](uint32_t w, const std::vector<uint8_t>& texels) {
        gpu::Texture t =
            device().create_texture({.label = "scene_test_texture",
                                     .size = {w, w, 1},
                                     .format = gpu::TextureFormat::Rgba8Unorm,
                                     .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
        queue().write_texture({.texture = t}, texels.data(), texels.size(),
                              {.bytes_per_row = w * 4, .rows_per_image = w}, {w, w, 1});
        return t;
    };
    // Materials name textures by their index in this list. The clear texels are white too and
    // differ from the opaque ones in alpha alone, so a missing cut shows up as extra green pixels.
    std::vector<gpu::Texture> textures = {
        texture(1, {255, 255, 255, 255}),
        texture(2, {255, 255, 255, 255, 255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 255})};

    Scene s = scene_create(false);
    std::vector<Vertex3D> v;
    std::vector<uint32_t> i;
    // The centre lands on pixel (16, 16). A half size of 0.2 keeps depth between 0.3 and 0.7,
    // inside the clip range.
    double cube = scene_insert_node(s, at(-0.5f, 0.5f, 0.5f));
    add_cube(v, i, 0.2f);
    scene_set_geometry(s, cube, v, i);
    NodeMaterialInputs red;
    red.base_color[1] = red.base_color[2] = 0.0f;
    scene_set_material(s, cube, red);

    double cutout = scene_insert_node(s, at(0.5f, 0.5f, 0.5f));
    // add_quad appends, so without clearing, the cube's triangles would be drawn as part of this
    // node too.
    v.clear();
    i.clear();
    add_quad(v, i, 0.3f);
    scene_set_geometry(s, cutout, v, i);
    NodeMaterialInputs green;
    green.base_color[0] = green.base_color[2] = 0.0f;
    green.textures[0] = 1;
    // Mode 1 is needed for the cutoff to reach the shader: material_factors_pack writes 0 for mode
    // 0, which turns the shader's alpha test off.
    green.alpha_mode = 1;
    green.alpha_cutoff = 0.5f;
    scene_set_material(s, cutout, green);

    double overlay = scene_insert_node(s, at(0.0f, -0.5f, 0.5f));
    v.clear();
    i.clear();
    add_quad(v, i, 0.2f);
    scene_set_geometry(s, overlay, v, i);
    NodeMaterialInputs blue;
    blue.base_color[0] = blue.base_color[1] = 0.0f;
    scene_set_material(s, overlay, blue);
    // Group 1 is drawn by its own scene_draw_nodes call below, so a blue pixel proves that the
    // second call works.
    scene_set_group(s, overlay, 1);

    gpu::BindGroupLayout uniform_layout = scene_test::scene_gpu().uniform_layout;
    // Identity matrices for both the current and the previous frame make each node's translation
    // its clip position. The layout passed here is the one the pipeline uses for group 0, so the
    // nodes' uniform bind groups fit the pipeline.
    scene_prepare_nodes(s, device(), queue(), mat4_identity(), mat4_identity(), uniform_layout, nullptr, nullptr, 0);
    SceneMaterialServices services;
    services.device = device();
    services.queue = queue();
    services.scene_material_layout = scene_material_layout_create(device());
    services.shadow_cutout_layout = shadow_cutout_layout_create(device());
    services.material_sampler = device().create_sampler({});  // nearest
    // The services keep a pointer to the list, so it has to outlive their use.
    services.textures = &textures;
    services.default_normal_view = textures[0].create_view();
    scene_materials_refresh(s, services);

    // Pipeline layouts take their groups by position. This empty one fills slot 1, so the material
    // layout lands at index 2, where the shader expects it.
    gpu::BindGroupLayout empty = device().create_bind_group_layout({.label = "scene_test_empty"});
    gpu::PipelineLayout layout = device().create_pipeline_layout(
        {.label = "scene_test_layout", .bind_group_layouts = {uniform_layout, empty, services.scene_material_layout}});
    gpu::ShaderModule module = device().create_shader_module({.label = "scene_test_shader", .code = kSceneTestShader});
    // There is no depth state, matching a pass without a depth attachment. Draw order does not
    // matter because the three nodes cover separate parts of the target.
    gpu::RenderPipeline pipeline = device().create_render_pipeline(
        {.label = "scene_test_pipeline",
         .layout = layout,
         .vertex = {.module = module, .entry_point = "vs", .buffers = {vertex3d_buffer_layout()}},
         .fragment = gpu::FragmentState{
             .module = module, .entry_point = "fs", .targets = {{.format = gpu::TextureFormat::Rgba8Unorm}}}});
    gpu::Texture target =
        device().create_texture({.label = "scene_test_target",
                                 .size = {size, size, 1},
                                 .format = gpu::TextureFormat::Rgba8Unorm,
                                 .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc});
    gpu::CommandEncoder enc = device().create_command_encoder({.label = "scene_test_draw"});
    // Clearing to opaque black makes a discarded texel readable as black in the pixel counts
    // below.
    gpu::RenderPassEncoder pass =
        enc.begin_render_pass({.label = "scene_test_pass",
                               .color_attachments = {{.view = target.create_view(), .clear_value = {0, 0, 0, 1}}}});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(1, device().create_bind_group({.layout = empty}));
    scene_draw_nodes(s, pass, 0, 0, &pipeline, nullptr, 0, nullptr);
    ASSERT_TRUE(scene_find_node_in_group(s, 1));
    scene_draw_nodes(s, pass, 0, 0, &pipeline, nullptr, 1, nullptr);
    pass.end();
    // The texture is copied into a mappable buffer of 64 * 64 * 4 = 16384 bytes. Rows are 256
    // bytes with no padding, which the offsets in pixel() rely on.
    gpu::Buffer rb = device().create_buffer({.label = "scene_test_readback",
                                             .size = size * size * 4,
                                             .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
    enc.copy_texture_to_buffer({.texture = target},
                               {.buffer = rb, .layout = {.bytes_per_row = size * 4, .rows_per_image = size}},
                               {size, size, 1});
    queue().submit(enc.finish());
    // The callback writes to this local by reference, so the loop must not be left before it has
    // run.
    bool done = false;
    rb.map_async(gpu::MapMode::Read, 0, rb.size(), [&](gpu::MapAsyncStatus, std::string_view) { done = true; });
    while (!done) device().poll(gpu::PollType::Wait);
    // The mapped pointer is valid only until unmap, so the bytes are copied out first.
    std::vector<uint8_t> px(static_cast<const uint8_t*>(rb.get_const_mapped_range()),
                            static_cast<const uint8_t*>(rb.get_const_mapped_range()) + rb.size());
    rb.unmap();

    // Row 0 is the top of the image. Pixel (16, 16), for example, starts at byte (16 * 64 + 16) *
    // 4 = 4160.
    auto pixel = [&](uint32_t x, uint32_t y) { return &px[(y * size + x) * 4]; };
    const uint8_t* c = pixel(16, 16);
    EXPECT_EQ((std::array<int, 3>{c[0], c[1], c[2]}), (std::array<int, 3>{255, 0, 0})) << "the cube";
    // The node at (0, -0.5) is centred at x = 32 and y = 1.5 * 32 = 48.
    c = pixel(32, 48);
    EXPECT_EQ((std::array<int, 3>{c[0], c[1], c[2]}), (std::array<int, 3>{0, 0, 255})) << "the group-1 node";
    // The cut-out quad covers x 38..57, y 6..25: half its texels are cut away.
    int green_px = 0, black_px = 0;
    // This 16 x 16 window shares the quad's centre (48, 16) and stays clear of its edges. The
    // checker splits it into four 8 x 8 blocks, about 128 pixels green and 128 black. The limits
    // of 64 leave slack for rounding, while the sum of 256 rules out any third colour.
    for (uint32_t y = 8; y < 24; ++y)
        for (uint32_t x = 40; x < 56; ++x) {
            const uint8_t* p = pixel(x, y);
            if (p[0] == 0 && p[1] == 255 && p[2] == 0) ++green_px;
            if (p[0] == 0 && p[1] == 0 && p[2] == 0) ++black_px;
        }
    EXPECT_GT(green_px, 64);
    EXPECT_GT(black_px, 64);
    EXPECT_EQ(green_px + black_px, 256);
    c = pixel(2, 62);
    EXPECT_EQ(c[0] + c[1] + c[2], 0) << "background";
}

}  // namespace
}  // namespace alder
