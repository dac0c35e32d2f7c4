// Rendering: triangles through vertex and index buffers, winding and culling, sampling,
// blending, depth, indirect draws and occlusion queries.
#include "fixture.hpp"

#include <cstring>

using namespace gpu;

namespace {

// Draws small images on a real device and checks single texels, and checks that bad pipelines,
// passes and bind group uses give validation errors naming the right object. pipeline() and draw()
// form the common path: vertices in this layout, position then colour, go through vertex and index
// buffers into a cleared target that is read back as bytes. draw_triangle() serves shaders that
// make their own positions, and px() finds a texel in the result. Errors are caught by wrapping
// the calls in validation_error(), which gives an empty string when all is well.
struct V {
    float x, y, z, r, g, b, a;
};

class RenderTest : public GpuTest {
protected:
    // Defaults give an opaque pipeline without depth. The attributes mirror V: position at byte 0,
    // colour at byte 12, 28 bytes in all. A pipeline made with `depth` needs a pass with a depth
    // attachment, so draw() must then be called with `with_depth`.
    RenderPipeline pipeline(PrimitiveState prim = {}, std::optional<BlendState> blend = std::nullopt,
                            std::optional<DepthStencilState> depth = std::nullopt) {
        ShaderModule m = wgsl(kColorShader, "color shader");
        // The colour shader uses no bindings, so the layout has no groups.
        PipelineLayout pl = device().create_pipeline_layout({.label = "empty pl"});
        return device().create_render_pipeline({
            .label = "color pipeline",
            .layout = pl,
            .vertex = {.module = m,
                       .entry_point = "vs",
                       .buffers = {{.array_stride = sizeof(V),
                                    .attributes = {{VertexFormat::Float32x3, 0, 0},
                                                   {VertexFormat::Float32x4, 12, 1}}}}},
            .primitive = prim,
            .depth_stencil = depth,
            .fragment = FragmentState{.module = m,
                                      .entry_point = "fs",
                                      .targets = {{.format = TextureFormat::Rgba8Unorm, .blend = blend}}},
        });
    }

    // Draws the vertices (as a list, through an index buffer) into a cleared w x h target.
    std::vector<uint8_t> draw(const RenderPipeline& p, const std::vector<V>& verts, uint32_t w = 8, uint32_t h = 8,
                              Color clear = {0, 0, 0, 0}, bool with_depth = false) {
        Texture t = target(w, h);
        Buffer vb = upload(verts.data(), verts.size() * sizeof(V), BufferUsage::Vertex);
        std::vector<uint32_t> idx(verts.size());
        // Indices simply count up, so the triangles keep the order of `verts`, which the depth and
        // blending tests rely on.
        for (uint32_t i = 0; i < idx.size(); ++i) idx[i] = i;
        Buffer ib = upload(idx.data(), idx.size() * 4, BufferUsage::Index);
        // Declared outside the if block so that the handle lives until the pass has been encoded
        // and submitted.
        Texture depth;
        RenderPassDescriptor rp{.label = "draw",
                                .color_attachments = {{.view = t.create_view(), .clear_value = clear}}};
        if (with_depth) {
            depth = device().create_texture({.label = "depth",
                                             .size = {w, h, 1},
                                             .format = TextureFormat::Depth32Float,
                                             .usage = TextureUsage::RenderAttachment});
            // Clearing to 1, the far end of the depth range, lets a first triangle at any smaller
            // depth pass a Less test.
            rp.depth_stencil_attachment =
                RenderPassDepthStencilAttachment{.view = depth.create_view(), .depth_clear_value = 1.0f};
        }
        auto enc = device().create_command_encoder({.label = "draw"});
        auto pass = enc.begin_render_pass(rp);
        pass.set_pipeline(p);
        pass.set_vertex_buffer(0, vb);
        pass.set_index_buffer(ib, IndexFormat::Uint32);
        pass.draw_indexed(uint32_t(idx.size()));
        pass.end();
        queue().submit(enc.finish());
        return read_texture(t);
    }

    // One triangle with one bind group into the whole of `t`, submitted.
    void draw_triangle(const RenderPipeline& p, const BindGroup& bg, const Texture& t, const std::string& label = "") {
        auto enc = device().create_command_encoder({.label = label});
        auto pass = enc.begin_render_pass({.color_attachments = {{.view = t.create_view()}}});
        pass.set_pipeline(p);
        pass.set_bind_group(0, bg);
        // No vertex buffer is bound, so the shader has to derive its three positions from
        // vertex_index.
        pass.draw(3);
        pass.end();
        queue().submit(enc.finish());
    }

    // Texels are 4 bytes, row by row from the top: (3, 1) in an image 8 wide starts at byte (8 +
    // 3) * 4 = 44. `w` must be the width the image was drawn with, and the pointer is valid only
    // as long as `img` lives.
    static const uint8_t* px(const std::vector<uint8_t>& img, uint32_t x, uint32_t y, uint32_t w = 8) {
        return &img[(y * w + x) * 4];
    }
};

}  // namespace

TEST_F(RenderTest, ClearAndReadBack) {
    Texture t = target(4, 4);
    auto enc = device().create_command_encoder();
    auto pass = enc.begin_render_pass(
        {.label = "clear", .color_attachments = {{.view = t.create_view(), .clear_value = {0.25, 0.5, 0.75, 1}}}});
    // A pass without any draw still clears its attachment.
    pass.end();
    queue().submit(enc.finish());
    auto img = read_texture(t);
    for (int i = 0; i < 16; ++i) {
        // 0.25 * 255 is 63.75 and 0.5 * 255 is 127.5, which may round either way, hence the
        // tolerance of 1. Alpha 1 is exact.
        EXPECT_NEAR(img[i * 4 + 0], 64, 1);
        EXPECT_NEAR(img[i * 4 + 1], 128, 1);
        EXPECT_NEAR(img[i * 4 + 2], 191, 1);
        EXPECT_EQ(img[i * 4 + 3], 255);
    }
}

// A pass narrowed to a render area clears and draws only inside it; the texels outside keep what
// an earlier pass wrote.
TEST_F(RenderTest, ARenderAreaClearsAndDrawsOnlyInsideIt) {
    RenderPipeline p = pipeline();
    Texture t = target(8, 8);
    // Two triangles that cover clip x from -1 to 0, which is columns 0 to 3 of the target. The
    // geometry reaches beyond the render area, so the area alone has to cut it off.
    const std::vector<V> left_half = {{-1, -1, 0, 0, 1, 0, 1}, {0, -1, 0, 0, 1, 0, 1}, {0, 1, 0, 0, 1, 0, 1},
                                      {-1, -1, 0, 0, 1, 0, 1}, {0, 1, 0, 0, 1, 0, 1}, {-1, 1, 0, 0, 1, 0, 1}};
    Buffer vb = upload(left_half.data(), left_half.size() * sizeof(V), BufferUsage::Vertex);
    auto enc = device().create_command_encoder({.label = "render area"});
    enc.begin_render_pass({.label = "red", .color_attachments = {{.view = t.create_view(), .clear_value = {1, 0, 0, 1}}}})
        .end();
    // The area starts at column 2, row 1 and is 4 wide and 3 high. Both its clear to blue and the
    // green draw have to stay within it.
    auto pass = enc.begin_render_pass({.label = "blue inside",
                                       .color_attachments = {{.view = t.create_view(), .clear_value = {0, 0, 1, 1}}},
                                       .render_area = RenderArea{2, 1, 4, 3}});
    pass.set_pipeline(p);
    pass.set_vertex_buffer(0, vb);
    pass.draw(6);
    pass.end();
    queue().submit(enc.finish());
    const std::vector<uint8_t> img = read_texture(t);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            const bool inside = x >= 2 && x < 6 && y >= 1 && y < 4;
            // Red outside, green where the geometry meets the area, blue in the rest of it. In row
            // 2, column 1 is red, column 3 green and column 4 blue.
            const uint8_t want[3] = {uint8_t(inside ? 0 : 255), uint8_t(inside && x < 4 ? 255 : 0),
                                     uint8_t(inside && x >= 4 ? 255 : 0)};
            for (int k = 0; k < 3; ++k) EXPECT_EQ(px(img, x, y)[k], want[k]) << x << "," << y << " channel " << k;
        }
    // A null `error` means that the pass has to succeed. A scissor of zero width means that none
    // is set.
    struct Case {
        const char* what;
        RenderArea area;
        uint32_t scissor[4];
        const char* error;
    };
    // In an 8 x 8 target, 6 + 3 = 9 passes the right edge. The refused scissor starts at column 1,
    // left of the area's column 2, while the accepted one ends at column 6 and row 6, exactly
    // where the area ends.
    const Case cases[] = {
        {"empty", {2, 2, 0, 3}, {}, "render area is empty or leaves the attachments"},
        {"past the right edge", {6, 0, 3, 8}, {}, "render area is empty or leaves the attachments"},
        {"a scissor leaving it", {2, 2, 4, 4}, {1, 2, 2, 2}, "the rectangle leaves the render area"},
        {"a scissor inside it", {2, 2, 4, 4}, {2, 3, 4, 3}, nullptr},
    };
    for (const Case& c : cases) {
        const std::string e = validation_error([&] {
            auto enc = device().create_command_encoder({.label = c.what});
            auto pass = enc.begin_render_pass(
                {.label = c.what, .color_attachments = {{.view = t.create_view()}}, .render_area = c.area});
            if (c.scissor[2]) pass.set_scissor_rect(c.scissor[0], c.scissor[1], c.scissor[2], c.scissor[3]);
            pass.end();
            queue().submit(enc.finish());
        });
        if (c.error)
            EXPECT_NE(e.find(c.error), std::string::npos) << c.what << ": " << e;
        else
            EXPECT_EQ(e, "") << c.what;
    }
}

TEST_F(RenderTest, TriangleThroughVertexAndIndexBuffers) {
    RenderPipeline p = pipeline();
    ASSERT_TRUE(p.is_valid());
    // Upper half only: y up in clip space means the top rows of the image.
    auto img = draw(p, {{-1, 0, 0, 1, 0, 0, 1}, {3, 0, 0, 1, 0, 0, 1}, {-1, 2, 0, 1, 0, 0, 1}});
    // Row 1 has its centre at clip y = 1 - 1.5 / 4 = 0.625, above the triangle's lower edge at 0.
    // Row 6 lies at -0.625, below it.
    EXPECT_EQ(px(img, 3, 1)[0], 255) << "top rows are covered";
    EXPECT_EQ(px(img, 3, 6)[0], 0) << "bottom rows are not";
}

TEST_F(RenderTest, FrontFaceAndCullFollowWebGpuClipSpace) {
    // Counter-clockwise as seen with y up.
    std::vector<V> ccw = {{-1, -1, 0, 0, 1, 0, 1}, {1, -1, 0, 0, 1, 0, 1}, {0, 1, 0, 0, 1, 0, 1}};
    struct Case {
        FrontFace front;
        CullMode cull;
        bool visible;
    };
    // The triangle stays the same and the state changes: it is visible when its winding makes it
    // the face that is not culled, or when nothing is culled.
    for (Case c : {Case{FrontFace::Ccw, CullMode::Back, true}, Case{FrontFace::Ccw, CullMode::Front, false},
                   Case{FrontFace::Cw, CullMode::Back, false}, Case{FrontFace::Cw, CullMode::Front, true},
                   Case{FrontFace::Cw, CullMode::None, true}}) {
        auto img = draw(pipeline({.front_face = c.front, .cull_mode = c.cull}), ccw);
        // Texel (4, 4) lies close to the centre of the image, well inside the triangle, and the
        // green channel tells it from the black clear.
        EXPECT_EQ(px(img, 4, 4)[1] == 255, c.visible) << int(c.front) << " " << int(c.cull);
    }
}

TEST_F(RenderTest, SamplingNearestAndLinear) {
    // One triangle reaching out to 3 covers the whole target. Each fragment samples the same
    // point, so any texel of the result will do for the check.
    const char* code = R"(
@group(0) @binding(0) var tex: texture_2d<f32>;
@group(0) @binding(1) var smp: sampler;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
    let p = array(vec2f(-1.0, -1.0), vec2f(3.0, -1.0), vec2f(-1.0, 3.0));
    return vec4f(p[i], 0.0, 1.0);
}
@fragment fn fs() -> @location(0) vec4f { return textureSample(tex, smp, vec2f(0.375, 0.5)); }
)";
    ShaderModule m = wgsl(code, "sample shader");
    uint8_t texels[8] = {0, 0, 0, 255, 255, 255, 255, 255};  // black, white
    Texture src = device().create_texture_with_data(
        queue(),
        {.label = "2x1", .size = {2, 1, 1}, .format = TextureFormat::Rgba8Unorm, .usage = TextureUsage::TextureBinding},
        texels, sizeof texels);
    BindGroupLayout l = device().create_bind_group_layout(
        {.label = "sample layout",
         .entries = {
             {.binding = 0, .visibility = ShaderStage::Fragment, .texture = {.sample_type = TextureSampleType::Float}},
             {.binding = 1, .visibility = ShaderStage::Fragment, .sampler = {.type = SamplerBindingType::Filtering}}}});
    PipelineLayout pl = device().create_pipeline_layout({.label = "sample pl", .bind_group_layouts = {l}});
    // Entry points are left out because the module has just one for each stage.
    RenderPipeline p = device().create_render_pipeline(
        {.label = "sample pipeline",
         .layout = pl,
         .vertex = {.module = m},
         .fragment = FragmentState{.module = m, .targets = {{.format = TextureFormat::Rgba8Unorm}}}});
    ASSERT_TRUE(p.is_valid());
    for (FilterMode f : {FilterMode::Nearest, FilterMode::Linear}) {
        // Both filters are set alike, so the result does not depend on whether the sampler
        // magnifies or minifies.
        Sampler s = device().create_sampler({.label = "smp", .mag_filter = f, .min_filter = f});
        BindGroup bg = device().create_bind_group(
            {.label = "sample bg",
             .layout = l,
             .entries = {{.binding = 0, .texture_view = src.create_view()}, {.binding = 1, .sampler = s}}});
        Texture t = target(4, 4);
        draw_triangle(p, bg, t);
        auto img = read_texture(t);
        // Over two texels, 0.375 falls at 0.75, inside the first texel, so nearest gives black.
        // The texel centres are at 0.5 and 1.5, so linear mixes in a quarter of white: 0.25 * 255
        // is about 64.
        if (f == FilterMode::Nearest)
            EXPECT_EQ(img[0], 0);
        else
            EXPECT_NEAR(img[0], 64, 2);
    }
}

TEST_F(RenderTest, AlphaBlending) {
    RenderPipeline p = pipeline({}, BlendState::alpha_blending());
    // Red with alpha 0.5 over opaque blue: red becomes 1 * 0.5 and blue 1 * (1 - 0.5), both about
    // 128 of 255.
    auto img =
        draw(p, {{-1, -1, 0, 1, 0, 0, 0.5f}, {3, -1, 0, 1, 0, 0, 0.5f}, {-1, 3, 0, 1, 0, 0, 0.5f}}, 8, 8, {0, 0, 1, 1});
    EXPECT_NEAR(px(img, 2, 2)[0], 128, 2);
    EXPECT_NEAR(px(img, 2, 2)[2], 128, 2);
}

TEST_F(RenderTest, DepthTest) {
    DepthStencilState ds{
        .format = TextureFormat::Depth32Float, .depth_write_enabled = true, .depth_compare = CompareFunction::Less};
    RenderPipeline p = pipeline({}, std::nullopt, ds);
    ASSERT_TRUE(p.is_valid());
    // Covers the whole target at one depth, so a single texel tells which triangle won.
    auto tri = [](float z, float r, float g, float b) {
        return std::vector<V>{{-1, -1, z, r, g, b, 1}, {3, -1, z, r, g, b, 1}, {-1, 3, z, r, g, b, 1}};
    };
    std::vector<V> verts = tri(0.5f, 1, 0, 0);
    auto far = tri(0.7f, 0, 1, 0), near = tri(0.3f, 0, 0, 1);
    // The farther triangle comes second on purpose. Without a working depth test, the later one
    // would overwrite the nearer and the texel would be green.
    verts.insert(verts.end(), far.begin(), far.end());
    auto img = draw(p, verts, 8, 8, {0, 0, 0, 0}, true);
    EXPECT_EQ(px(img, 1, 1)[0], 255) << "the farther triangle fails the test";
    EXPECT_EQ(px(img, 1, 1)[1], 0);
    verts.insert(verts.end(), near.begin(), near.end());
    // Drawn anew into a fresh target and depth buffer, now with all three triangles; blue at 0.3
    // comes last and is less than 0.5.
    img = draw(p, verts, 8, 8, {0, 0, 0, 0}, true);
    EXPECT_EQ(px(img, 1, 1)[2], 255) << "the nearer one passes";
}

TEST_F(RenderTest, IndirectDrawsAndOcclusionQueries) {
    RenderPipeline p = pipeline();
    std::vector<V> verts = {{-1, -1, 0, 1, 1, 1, 1}, {3, -1, 0, 1, 1, 1, 1}, {-1, 3, 0, 1, 1, 1, 1}};
    Buffer vb = upload(verts.data(), verts.size() * sizeof(V), BufferUsage::Vertex);
    // Two records of four 32-bit values: vertex count, instance count, first vertex, first
    // instance. The second starts at byte 16 and has no vertices.
    uint32_t args[8] = {3, 1, 0, 0, /* second draw: nothing */ 0, 1, 0, 0};
    Buffer ind = upload(args, sizeof args, BufferUsage::Indirect);
    QuerySet occ = device().create_query_set({.label = "occ", .type = QueryType::Occlusion, .count = 2});
    Buffer res = make_buffer(256, BufferUsage::QueryResolve | BufferUsage::CopySrc, "occ results");
    Texture t = target(8, 8);
    auto enc = device().create_command_encoder();
    // Occlusion queries work only in a pass that was begun with their query set.
    auto pass = enc.begin_render_pass({.color_attachments = {{.view = t.create_view()}}, .occlusion_query_set = occ});
    pass.set_pipeline(p);
    pass.set_vertex_buffer(0, vb);
    pass.begin_occlusion_query(0);
    pass.draw_indirect(ind, 0);
    pass.end_occlusion_query();
    pass.begin_occlusion_query(1);
    pass.draw_indirect(ind, 16);
    pass.end_occlusion_query();
    // Runs both records in one call where the device can do it. It stands outside the two queries,
    // so it cannot change their counts.
    if (device().features().contains(Feature::MultiDrawIndirect)) pass.multi_draw_indirect(ind, 0, 2);
    pass.end();
    // Resolving is an encoder command, so it has to wait until the pass has ended. Each result
    // takes 8 bytes, and two of them fill the first 16 of the buffer.
    enc.resolve_query_set(occ, 0, 2, res, 0);
    queue().submit(enc.finish());
    auto img = read_texture(t);
    EXPECT_EQ(img[0], 255);
    auto r = read_buffer(res);
    uint64_t q[2];
    std::memcpy(q, r.data(), 16);
    // Only zero or non-zero is checked, because a query that is not precise need not return the
    // exact number of samples.
    EXPECT_GT(q[0], 0u);
    EXPECT_EQ(q[1], 0u);
}

TEST_F(RenderTest, PipelineChecksAgainstTheShader) {
    ShaderModule m = wgsl(kColorShader, "color shader");
    PipelineLayout pl = device().create_pipeline_layout({.label = "empty pl"});
    std::string e = validation_error([&] {
        // The shader reads location 1 as well, but the vertex buffer supplies only location 0. The
        // message has to name both the pipeline and the missing location.
        device().create_render_pipeline({
            .label = "missing attribute",
            .layout = pl,
            .vertex = {.module = m,
                       .entry_point = "vs",
                       .buffers = {{.array_stride = 28, .attributes = {{VertexFormat::Float32x3, 0, 0}}}}},
            .fragment =
                FragmentState{.module = m, .entry_point = "fs", .targets = {{.format = TextureFormat::Rgba8Unorm}}},
        });
    });
    EXPECT_NE(e.find("'missing attribute'"), std::string::npos) << e;
    EXPECT_NE(e.find("location 1"), std::string::npos) << e;
    // An offset near 2^64 must not wrap past the stride check.
    for (uint64_t stride : {uint64_t(28), uint64_t(0)}) {
        std::string e = validation_error([&] {
            device().create_render_pipeline({
                .label = "wrapping offset",
                .layout = pl,
                .vertex = {.module = m,
                           .entry_point = "vs",
                           .buffers = {{.array_stride = stride,
                                        .attributes = {{VertexFormat::Float32x3, 0, 0},
                                                       {VertexFormat::Float32x4, ~uint64_t(3), 1}}}}},
                .fragment =
                    FragmentState{.module = m, .entry_point = "fs", .targets = {{.format = TextureFormat::Rgba8Unorm}}},
            });
        });
        EXPECT_NE(e.find("does not fit the stride"), std::string::npos) << stride << ": " << e;
    }
    std::string e2 = validation_error([&] { wgsl("fn broken( {", "broken shader"); });
    EXPECT_NE(e2.find("broken shader"), std::string::npos) << e2;
    // The bound attachments must match the pipeline.
    RenderPipeline p = pipeline();
    // The pipeline draws to Rgba8Unorm, so this format makes the attachment differ from it in
    // nothing but the format.
    Texture t = target(4, 4, TextureFormat::Bgra8Unorm);
    std::string e3 = validation_error([&] {
        auto enc = device().create_command_encoder({.label = "mismatch"});
        auto pass = enc.begin_render_pass({.label = "bgra pass", .color_attachments = {{.view = t.create_view()}}});
        pass.set_pipeline(p);
        pass.end();
        // Finishing inside the scope catches the error whether it is raised by set_pipeline or
        // only at the end of encoding. Nothing is submitted.
        enc.finish();
    });
    EXPECT_NE(e3.find("'color pipeline'"), std::string::npos) << e3;
}

TEST_F(RenderTest, ShaderScalarKindsMustMatchAttributesAndTargets) {
    // A signed attribute read as u32 (or an i32 output into a uint target) reached the back end,
    // whose validation layer reported the type mismatch; the teardown fails on such reports.
    struct Case {
        const char* name;
        const char* input;
        VertexFormat attribute;
        const char* output;
        TextureFormat target;
        bool ok;
    };
    const Case cases[] = {
        {"float attribute, float output", "vec4f", VertexFormat::Float32x4, "vec4f", TextureFormat::Rgba8Unorm, true},
        {"uint attribute into u32", "vec4u", VertexFormat::Uint32x4, "vec4f", TextureFormat::Rgba8Unorm, true},
        {"sint attribute into u32", "vec4u", VertexFormat::Sint32x4, "vec4f", TextureFormat::Rgba8Unorm, false},
        {"uint attribute into i32", "vec4i", VertexFormat::Uint16x4, "vec4f", TextureFormat::Rgba8Unorm, false},
        {"u32 output into a uint target", "vec4f", VertexFormat::Float32x4, "vec4u", TextureFormat::R32Uint, true},
        {"i32 output into a uint target", "vec4f", VertexFormat::Float32x4, "vec4i", TextureFormat::R32Uint, false},
        {"f32 output into an unfilterable float target", "vec4f", VertexFormat::Float32x4, "vec4f",
         TextureFormat::Rgba32Float, true},
    };
    for (const Case& c : cases) {
        // The conversion vec4f(p) accepts any of the input types and vec4u(1) or vec4i(1) fills
        // all components, so each generated shader is valid by itself and only the pipeline can be
        // at fault.
        std::string code = std::string("@vertex fn vs(@location(0) p: ") + c.input +
                           ") -> @builtin(position) vec4f { return vec4f(p); }\n" +
                           "@fragment fn fs() -> @location(0) " + c.output + " { return " + c.output + "(1); }\n";
        ShaderModule m = wgsl(code, c.name);
        // Declared outside the lambda so that its validity can be checked after the error scope
        // has closed.
        RenderPipeline p;
        std::string e = validation_error([&] {
            p = device().create_render_pipeline({
                .label = c.name,
                .vertex = {.module = m, .buffers = {{.array_stride = 16, .attributes = {{c.attribute, 0, 0}}}}},
                .fragment = FragmentState{.module = m, .targets = {{.format = c.target}}},
            });
        });
        EXPECT_EQ(p.is_valid(), c.ok) << c.name;
        if (c.ok)
            EXPECT_EQ(e, "") << c.name;
        else
            EXPECT_NE(e.find(std::string("'") + c.name + "'"), std::string::npos) << c.name << ": " << e;
    }
}

TEST_F(RenderTest, FragmentInputsMustBeVertexOutputsOfTheSameType) {
    // A mismatch reached the back end, whose validation layer reported it; the teardown fails on such reports.
    struct Case {
        const char* name;
        const char* outputs;  // members after the position
        const char* input;    // the fragment's parameter
        bool ok;
    };
    // The fragment stage may read less than the vertex stage writes, but each location it reads
    // needs an output with the same scalar kind and enough components. Integers have to be
    // declared flat in WGSL, so the u32 output carries that attribute.
    const Case cases[] = {
        {"same location and type", "@location(0) c: vec4f", "@location(0) c: vec4f", true},
        {"unread outputs are fine", "@location(0) a: vec2f, @location(1) c: vec4f", "@location(1) c: vec4f", true},
        {"input at a location nothing writes", "@location(0) c: vec4f", "@location(2) c: vec4f", false},
        {"output with fewer components", "@location(0) c: vec2f", "@location(0) c: vec4f", false},
        {"u32 output read as f32", "@location(0) @interpolate(flat) c: vec4u", "@location(0) c: vec4f", false},
    };
    for (const Case& c : cases) {
        // `o` starts zeroed, as WGSL does for a var without a value, so the extra outputs need no
        // assignment. Only their declarations matter here.
        std::string vs = std::string("struct VOut { @builtin(position) pos: vec4f, ") + c.outputs + " }\n" +
                         "@vertex fn vs() -> VOut { var o: VOut; o.pos = vec4f(0.0, 0.0, 0.0, 1.0); return o; }\n";
        std::string fs = std::string("@fragment fn fs(") + c.input + ") -> @location(0) vec4f { return vec4f(c); }\n";
        // Two modules, each valid alone, so a mismatch can come to light only when the pipeline
        // joins them.
        ShaderModule vm = wgsl(vs, "outputs"), fm = wgsl(fs, "inputs");
        RenderPipeline p;
        std::string e = validation_error([&] {
            p = device().create_render_pipeline(
                {.label = c.name,
                 .vertex = {.module = vm},
                 .fragment = FragmentState{.module = fm, .targets = {{.format = TextureFormat::Rgba8Unorm}}}});
        });
        EXPECT_EQ(p.is_valid(), c.ok) << c.name;
        if (c.ok)
            EXPECT_EQ(e, "") << c.name;
        else
            EXPECT_NE(e.find(std::string("'") + c.name + "'"), std::string::npos) << c.name << ": " << e;
    }
}

TEST_F(RenderTest, ConflictingUsesInOnePassAreValidationErrors) {
    const char* code = R"(
@group(0) @binding(0) var tex: texture_2d<f32>;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
    let p = array(vec2f(-1.0, -1.0), vec2f(3.0, -1.0), vec2f(-1.0, 3.0));
    return vec4f(p[i], 0.0, 1.0);
}
@fragment fn fs() -> @location(0) vec4f { return textureLoad(tex, vec2i(0, 0), 0); }
)";
    ShaderModule m = wgsl(code, "load shader");
    RenderPipeline p = device().create_render_pipeline(
        {.label = "load pipeline",
         .vertex = {.module = m},
         .fragment = FragmentState{.module = m, .targets = {{.format = TextureFormat::Rgba8Unorm}}}});
    ASSERT_TRUE(p.is_valid());
    Texture t = target(4, 4);
    // Binding the texture is fine in itself. The conflict arises when the same texture is also the
    // colour attachment of the pass, so it is reported for the pass and not here.
    BindGroup bg = device().create_bind_group({.label = "self bg",
                                               .layout = p.get_bind_group_layout(0),
                                               .entries = {{.binding = 0, .texture_view = t.create_view()}}});
    ASSERT_TRUE(bg.is_valid());
    // `t` is read by the shader and written as the attachment in one pass; the error has to name
    // the texture.
    std::string e = validation_error([&] { draw_triangle(p, bg, t, "feedback"); });
    EXPECT_NE(e.find("'target'"), std::string::npos) << e;

    // An empty viewport is allowed and draws nothing; one outside the target is an error.
    Texture other = target(4, 4);
    auto enc = device().create_command_encoder();
    auto pass =
        enc.begin_render_pass({.color_attachments = {{.view = other.create_view(), .clear_value = {0, 0, 0, 1}}}});
    pass.set_pipeline(p);
    // The same bind group is legal now, because the pass writes to `other` while the shader reads
    // `t`.
    pass.set_bind_group(0, bg);
    // A width of 0 leaves no room for fragments, so the texel read back keeps the clear colour.
    pass.set_viewport(0, 0, 0, 4, 0, 1);
    pass.draw(3);
    pass.end();
    queue().submit(enc.finish());
    EXPECT_EQ(read_texture(other)[0], 0);
    std::string e2 = validation_error([&] {
        auto enc2 = device().create_command_encoder({.label = "viewport"});
        auto pass2 = enc2.begin_render_pass({.color_attachments = {{.view = other.create_view()}}});
        // 8 x 8 goes beyond the 4 x 4 target. The error is expected without finish() or submit(),
        // and it names the encoder's label.
        pass2.set_viewport(0, 0, 8, 8, 0, 1);
        pass2.end();
    });
    EXPECT_NE(e2.find("'viewport'"), std::string::npos) << e2;
}
