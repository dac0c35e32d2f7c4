// The path-tracing kernel and pass on the software driver: text assembly, restarts, the
// progressive image threshold, realtime sky texels and empty reservoirs, the test fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/renderer/core/lighting_upload.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/path_tracer/embedded_wgsl.hpp"
#include "engine/renderer/path_tracer/layered_pbr_pt_resources.hpp"
#include "engine/renderer/path_tracer/pt_geometry.hpp"
#include "engine/renderer/scene/building.hpp"
#include "engine/renderer/path_tracer/pt_pass.hpp"
#include "engine/renderer/path_tracer/pt_temporal_diagnostics.hpp"
#include "engine/renderer/frame/capture.hpp"
#include "engine/renderer/materials/layered_pbr_model.hpp"
#include "scene_fixture.hpp"

namespace alder {
namespace {

// Tests the path tracer at four levels: the helpers that assemble kernel text and choose sizes,
// whole traced frames over a tiny G-buffer, the layered texture code inside a small harness
// shader, and the tile walk on its own. The frame tests share a fixture that makes the inputs;
// setup() creates the tracer and runs a first frame, frame() runs further ones and waits, and the
// results are read from the accumulation, moment and HDR images. History index and sample count
// carry over between frames, so the tests count frames exactly and reset the tracer to start
// afresh. Derived fixtures add a visible plane with layered materials and textures.
TEST(PtRecords, KernelTextAssemblyAndTraceSizes) {
    const std::string cut = pt_kernel_source(false);
    EXPECT_EQ(cut.find(kPtDiagnosticsBegin), std::string::npos);
    EXPECT_EQ(cut.find(kPtDiagnosticsEnd), std::string::npos);
    EXPECT_EQ(cut.find("dbg == 6.0"), std::string::npos);
    EXPECT_NE(pt_kernel_source(true).find("dbg == 6.0"), std::string::npos);
    // The cut takes both markers and the text between them, and leaves the blank before the first
    // marker and the line break after the second.
    EXPECT_EQ(pt_kernel_source_of("a // PT_QUERY_DIAGNOSTICS_BEGIN x // PT_QUERY_DIAGNOSTICS_END\nb", false), "a \nb");
    // A missing marker ends the process instead of returning uncut text, so these two checks need
    // death tests.
    EXPECT_DEATH(pt_kernel_source_of("no markers", false), "PT query diagnostics begin marker");
    EXPECT_DEATH(pt_kernel_source_of("// PT_QUERY_DIAGNOSTICS_BEGIN", false), "PT query diagnostics end marker");
    using F = PtKernelSwitches::TestFault;
    EXPECT_NE(pt_test_fault_preamble(F::BrdfEnergy).find("PT_TEST_BRDF_ENERGY_SCALE: f32 = 1.25;"), std::string::npos);
    EXPECT_NE(pt_test_fault_preamble(F::Reprojection).find("BYPASS_VALIDATION: bool = true;"), std::string::npos);
    // Without a fault the constants are still declared, with neutral values, because the kernel
    // text refers to them in either case.
    EXPECT_NE(pt_test_fault_preamble(F::None).find("OFFSET: f32 = 0.0;"), std::string::npos);
    PtKernelSwitches s;
    const std::string text = pt_kernel_text("const ALDER_RAY_QUERY_NEEDS_PROCEED: bool = true;\n", s, false);
    // rfind with position 0 matches only at the start of the text. WGSL wants enable directives
    // ahead of every declaration, so the given preamble has to follow that line.
    EXPECT_EQ(text.rfind("enable wgpu_ray_query;\nconst ALDER_RAY_QUERY_NEEDS_PROCEED: bool = true;\n\n", 0), 0u);
    EXPECT_NE(text.find("const PT_HAS_TEXTURES: bool = false;"), std::string::npos);
    const struct {
        uint32_t mode, w, h, tw, th;
    } sizes[] = {{2, 1921, 1081, 960, 540}, {2, 1000, 600, 500, 300}, {2, 1, 1, 1, 1}, {1, 1921, 1081, 1921, 1081}};
    // Mode 2 halves and rounds down but stays at 1 or more: 1921 x 1081 gives 960 x 540, and 1 x 1
    // stays 1 x 1. Mode 1 keeps the full size.
    for (const auto& c : sizes) EXPECT_EQ(pt_trace_size(c.mode, c.w, c.h), (std::array<uint32_t, 2>{c.tw, c.th}));
    // A number above the range is clamped to mode 2, while text that is not a number gives mode 0.
    EXPECT_EQ(pt_mode_from_text(std::string("7")), 2u);
    EXPECT_EQ(pt_mode_from_text(std::string("on")), 0u);
}

// In realtime mode this size gives an 8 x 8 trace grid, which is the row length behind the index
// arithmetic in the tests below.
constexpr uint32_t kSize = 16;

// Runs the real pass on hand-made G-buffer inputs. With identity matrices a texel's screen
// position and depth are also its world position, so a test can place lights and quads by simple
// arithmetic.
class PtKernel : public scene_test::SceneGpuTest {
protected:
    void SetUp() override {
        SceneGpuTest::SetUp();
        // The skip returns from this function only; a derived SetUp has to ask IsSkipped before it
        // goes on.
        if (!device().features().contains(gpu::Feature::RayQuery)) GTEST_SKIP() << "the device has no ray queries";
        r_.device = device();
        r_.queue = queue();
        r_.hardware_ray_query = true;
        r_.lighting = lighting_block_initial();
        r_.alder_sampler = device().create_sampler({.label = "alder_sampler"});
        // The index i % 5 stays within entries 0 to 4, so all five are written, some of them
        // several times.
        for (int i = 0; i < 16; ++i) r_.camera_matrices[i % 5] = mat4_identity();
        in_.shadow_sampler = device().create_sampler({.label = "shadow", .compare = gpu::CompareFunction::LessEqual});
        // The cascades are cleared to 1, the farthest depth, so the LessEqual comparison finds no
        // occluder and the shadow maps darken nothing.
        for (auto& v : in_.cascades) v = depth_target(1.0f).create_view();
        gpu::Texture albedo = color_target(gpu::TextureFormat::Rgba8Unorm, "albedo");
        // A mid grey, 128 / 255 or about 0.5, gives all three channels the same albedo, so any
        // colour in a result comes from light or material.
        const std::vector<uint8_t> grey(kSize * kSize * 4, 128);
        queue().write_texture({.texture = albedo}, grey.data(), grey.size(), {.bytes_per_row = kSize * 4},
                              {kSize, kSize, 1});
        in_.albedo = albedo.create_view();
        in_.material = color_target(gpu::TextureFormat::Rg8Unorm, "material").create_view();
        in_.velocity = color_target(gpu::TextureFormat::Rg16Float, "velocity").create_view();
        // The kernel writes this image as storage, and CopySrc lets hdr_texel read it back.
        hdr_ = device().create_texture({.label = "hdr_rt",
                                        .size = {kSize, kSize, 1},
                                        .format = gpu::TextureFormat::Rgba16Float,
                                        .usage = gpu::TextureUsage::StorageBinding | gpu::TextureUsage::CopySrc |
                                                 gpu::TextureUsage::TextureBinding});
        in_.hdr = hdr_.create_view();
        // A quad far below so the ray scene has one instance.
        const double h = scene_test::quad_node(scene_, 0.0f, 0.0f, 0.5f);
        Mat4f m = mat4_identity();
        // Entry 13 is the y translation of the matrix; entries 12 and 14, used further down, are x
        // and z.
        m[13] = -50.0f;
        scene_set_transform(scene_, h, m);
    }

    // Fills the texture through a render pass without draws, since WebGPU does not allow buffer
    // data to be copied into a Depth32Float texture.
    gpu::Texture depth_target(float clear) {
        gpu::Texture t = device().create_texture(
            {.label = "depth",
             .size = {kSize, kSize, 1},
             .format = gpu::TextureFormat::Depth32Float,
             .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::TextureBinding});
        gpu::CommandEncoder enc = device().create_command_encoder({.label = "clear_depth"});
        gpu::RenderPassEncoder pass = enc.begin_render_pass(
            {.label = "clear_depth",
             .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{
                 .view = t.create_view(), .depth_load_op = gpu::LoadOp::Clear, .depth_store_op = gpu::StoreOp::Store,
                 .depth_clear_value = clear}});
        pass.end();
        queue().submit(enc.finish());
        return t;
    }
    // CopyDst lets a test upload its own texels; whatever is not uploaded is left as created.
    gpu::Texture color_target(gpu::TextureFormat f, const char* label) {
        return device().create_texture({.label = label,
                                        .size = {kSize, kSize, 1},
                                        .format = f,
                                        .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
    }
    // Creates the tracer for a mode over a G-buffer of constant depth and already runs one frame.
    // The mode is set first because the objects are created from it. A caller that switches mode
    // or kernel settings resets r_.path_tracer beforehand.
    void setup(uint32_t mode, float depth) {
        r_.pt_mode = mode;
        pt_objects_create(r_);
        in_.depth = depth_target(depth).create_view();
        prepare(scene_);
        frame();
    }
    void frame() {
        gpu::CommandEncoder enc = device().create_command_encoder({.label = "pt_frame"});
        // The ray scene is rebuilt in the same encoder ahead of the pass, so the rays see the
        // scene as it is now.
        rebuild_ray_scene(r_, scene_, enc, nullptr);
        pt_pass_run(r_, enc, profiler_, in_, kSize, kSize);
        queue().submit(enc.finish());
        // Waiting here lets a test read buffers and CPU state right after frame() returns.
        device().poll(gpu::PollType::Wait);
    }
    std::vector<float> floats(const gpu::Buffer& b) {
        const std::vector<uint8_t> bytes = read_buffer(b, 0, b.size());
        std::vector<float> out(bytes.size() / 4);
        // The bytes are copied because a byte vector may not be accessed as floats; the buffer
        // size has to be a multiple of 4.
        std::memcpy(out.data(), bytes.data(), bytes.size());
        return out;
    }
    void fill(const gpu::Buffer& b, float v) {
        const std::vector<float> data(b.size() / 4, v);
        // A queued write takes effect before the next submit, so filling and then calling frame()
        // gives the kernel the filled buffer.
        queue().write_buffer(b, 0, data.data(), b.size());
    }
    // The rows of a texture of at most 64 bytes a row, 256 bytes apart.
    std::vector<uint8_t> texture_rows(const gpu::Texture& t) {
        const uint32_t w = t.width(), h = t.height();
        // WebGPU wants the rows of a copy 256 bytes apart, so the buffer has 256 bytes for each
        // row however short the row is.
        gpu::Buffer rb = device().create_buffer(
            {.label = "texture_rows", .size = 256 * h, .usage = gpu::BufferUsage::CopySrc | gpu::BufferUsage::CopyDst});
        gpu::CommandEncoder enc = device().create_command_encoder({.label = "texture_readback"});
        enc.copy_texture_to_buffer({.texture = t}, {.buffer = rb, .layout = {.bytes_per_row = 256}}, {w, h, 1});
        queue().submit(enc.finish());
        return read_buffer(rb, 0, rb.size());
    }
    // Texel (x, y) of the HDR target as four floats.
    std::array<float, 4> hdr_texel(uint32_t x, uint32_t y) {
        const std::vector<uint8_t> rows = texture_rows(hdr_);
        std::array<float, 4> out{};
        for (uint32_t c = 0; c < 4; ++c) {
            uint16_t h = 0;
            // A channel is 2 bytes and a texel 8: red of texel (3, 3) is at 3 x 256 + 3 x 8 = 792.
            std::memcpy(&h, rows.data() + y * 256 + (x * 4 + c) * 2, 2);
            out[c] = half_to_float(h);
        }
        return out;
    }
    static float half_to_float(uint16_t h) {
        const uint32_t e = (h >> 10) & 31, m = h & 1023;
        // An exponent of 0 marks zero and subnormals, m x 2^-24. Otherwise the hidden bit is
        // added: 0x3C00 has e = 15 and m = 0, so 1024 x 2^-10 = 1.
        const float v = e == 0 ? std::ldexp(float(m), -24) : std::ldexp(float(m | 1024), int(e) - 25);
        return (h & 0x8000) ? -v : v;
    }
    // Texel (x, y) of an RGBA8 image.
    std::array<int, 4> rgba8_texel(const gpu::Texture& t, uint32_t x, uint32_t y) {
        const std::vector<uint8_t> rows = texture_rows(t);
        std::array<int, 4> out{};
        for (uint32_t c = 0; c < 4; ++c) out[c] = rows[y * 256 + x * 4 + c];
        return out;
    }
    // There is no tracer before setup() or after a reset, so this may be called only once setup()
    // has run.
    PtState& pt() { return *r_.path_tracer; }

    Renderer r_;
    Scene scene_ = scene_create(true);
    PtPassInputs in_;
    gpu::Texture hdr_;
    Profiler profiler_;
};

TEST_F(PtKernel, ProgressiveWritesTheImageFromTheEighthSampleOn) {
    r_.lighting.set_vec4(lighting_offset::ambient, 1.0f, 1.0f, 1.0f, 1.0f);
    setup(1, 0.5f);
    EXPECT_EQ(pt().accumulation_count, 0u) << "the first frame sees a new geometry generation and traces nothing";
    EXPECT_FALSE(r_.pt_output_ready);
    frame();
    EXPECT_EQ(pt().accumulation_count, 1u);
    // The count is set by hand so that the test need not trace six more frames.
    pt().accumulation_count = 7;
    frame();
    const std::vector<float> a = floats(pt().accum[pt().history_index]);
    // Only two samples were really traced, so the stored weight follows the count handed to the
    // kernel, 7 + 1, and not the number of traces.
    EXPECT_EQ(a[3], 8.0f) << "the sum holds eight samples";
    EXPECT_GT(a[0], 0.0f) << "sky light through the bounce";
    EXPECT_EQ(hdr_texel(3, 3), (std::array<float, 4>{0, 0, 0, 0})) << "seven earlier samples: the raster stays";
    EXPECT_FALSE(r_.pt_output_ready);
    // Eight samples now exist before the frame starts, which is what the threshold looks at, so
    // this frame is the first to replace the raster image.
    frame();
    const std::array<float, 4> px = hdr_texel(3, 3);
    EXPECT_GT(px[0], 0.0f);
    EXPECT_EQ(px[3], 1.0f);
    EXPECT_TRUE(r_.pt_output_ready);
    // A camera move restarts and skips the frame.
    r_.camera_matrices[kCamView][12] = 0.5f;
    frame();
    EXPECT_EQ(pt().accumulation_count, 0u);
    EXPECT_FALSE(r_.pt_output_ready);
}

TEST_F(PtKernel, RealtimeSkyTexelsClearTheirHistoryAndLeaveTheImage) {
    setup(2, 1.0f);
    // The marker value 7 differs from anything expected below, so a texel that the kernel did not
    // write would stand out.
    fill(pt().accum[0], 7.0f);
    fill(pt().moments[0], 7.0f);
    // The index names the buffer last written: the next frame reads buffer 1 and writes buffer 0,
    // the one filled above.
    ASSERT_EQ(pt().history_index, 1u);
    frame();  // writes the "a" buffers
    const std::vector<float> a = floats(pt().accum[0]);
    const std::vector<float> m = floats(pt().moments[0]);
    EXPECT_EQ((std::array<float, 4>{a[0], a[1], a[2], a[3]}), (std::array<float, 4>{0, 0, 0, 0}));
    // Floats 4 to 7 are the second texel. Its history length, the third value, is 0, and the last
    // one is the sky's depth of 1.
    EXPECT_EQ((std::array<float, 4>{m[4], m[5], m[6], m[7]}), (std::array<float, 4>{0, 0, 0, 1}));
    EXPECT_EQ(hdr_texel(1, 1), (std::array<float, 4>{0, 0, 0, 0}));
    EXPECT_EQ(pt().trace_width, kSize / 2);
}

TEST_F(PtKernel, RestirWithoutPointLightsWritesEmptyReservoirs) {
    r_.restir = true;
    setup(2, 0.5f);
    // Old reservoirs are overwritten with 7 to show that the kernel stores empty ones actively
    // instead of leaving the buffer alone when there are no lights.
    fill(pt().resv[0], 7.0f);
    frame();
    const std::vector<float> v = floats(pt().resv[0]);
    // A reservoir texel is four floats, and -1 in the first stands for no light; 0 would not do,
    // as it is a valid light index.
    for (size_t i = 0; i < v.size(); i += 4)
        ASSERT_EQ((std::array<float, 4>{v[i], v[i + 1], v[i + 2], v[i + 3]}), (std::array<float, 4>{-1, 0, 0, 0})) << i;
}

TEST_F(PtKernel, RealtimeLightReachesTheImageThroughTheDenoiser) {
    r_.lighting.set_vec4(lighting_offset::ambient, 1.0f, 1.0f, 1.0f, 1.0f);
    setup(2, 0.5f);
    // The frame run by setup() is enough here: the realtime mode has no eight-sample threshold
    // like the progressive one.
    EXPECT_TRUE(r_.pt_output_ready);
    const std::array<float, 4> px = hdr_texel(5, 5);
    EXPECT_GT(px[0], 0.0f) << "the upsampled, re-modulated irradiance";
    EXPECT_EQ(px[3], 1.0f);
    const auto ap = pt_atrous_params(8, 8, 16, 16);
    // The spacing of an à-trous filter doubles with each iteration, so the fifth entry has 2^4 =
    // 16.
    EXPECT_EQ(ap[4].p[0], 16.0f);
    EXPECT_EQ(ap[0].p[1], 1.0f);
    EXPECT_EQ(ap[5].p[1], 0.0f);
    // The entry after the five filter steps carries the full image width, 16, rather than the
    // trace width, 8.
    EXPECT_EQ(ap[5].p2[0], 16.0f);
}

// A point light between the camera and the G-buffer plane z = 0.5 lights it directly, through
// next-event estimation (progressive) and ReSTIR (realtime); a quad between the light and the
// plane takes all of it (sun and sky are off, so nothing else lights the plane).
TEST_F(PtKernel, APointLightIsShadowedByAQuadBetweenItAndTheSurface) {
    // With sky and sun at zero the shadowed result can be compared with exactly 0 further down.
    r_.lighting.set_vec4(lighting_offset::ambient, 0.0f, 0.0f, 0.0f, 0.0f);
    r_.lighting.set_vec4(lighting_offset::light_color, 0.0f, 0.0f, 0.0f, 0.0f);
    // The light is 0.3 in front of the plane, well within its range of 5, and near the middle of
    // the image where the texel is read.
    const PointLight light{.position = {0.0f, 0.0f, 0.2f}, .range = 5.0f, .intensity = 2.0f};
    ASSERT_TRUE(lighting_point_lights_write(r_.lighting, std::span<const PointLight>(&light, 1)));
    // Texel (8, 8) of the progressive grid, (4, 4) of the half-size realtime grid.
    const auto centre = [&](uint32_t mode) {
        // A fresh tracer for each run keeps the history of another mode, or of the scene without
        // the quad, out of the result.
        r_.path_tracer.reset();
        setup(mode, 0.5f);
        // The progressive mode needs this second frame, because the one in setup() sees new
        // geometry and traces nothing.
        frame();
        const std::vector<float> a = floats(pt().accum[pt().history_index]);
        // The index is row times width plus column: 8 x 16 + 8 = 136 in progressive mode, 4 x 8 +
        // 4 = 36 in realtime mode.
        const size_t i = mode == 1 ? 8 * kSize + 8 : 4 * (kSize / 2) + 4;
        return std::array<float, 3>{a[i * 4], a[i * 4 + 1], a[i * 4 + 2]};
    };
    // Both lit values have to be taken before the quad enters the scene.
    const std::array<float, 3> lit[] = {centre(1), centre(2)};
    const double blocker = scene_test::quad_node(scene_, 0.0f, 0.0f, 2.0f);
    Mat4f m = mat4_identity();
    m[14] = -0.15f;  // z = 0.35
    scene_set_transform(scene_, blocker, m);
    const std::array<float, 3> shadowed[] = {centre(1), centre(2)};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k == 0 ? "progressive" : "realtime");
        for (int c = 0; c < 3; ++c) {
            // A lit value clearly above zero is needed first; otherwise the zero with the quad
            // would prove nothing.
            EXPECT_GT(lit[k][c], 0.01f) << "the light reaches the plane";
            EXPECT_EQ(shadowed[k][c], 0.0f) << "the quad blocks the shadow ray";
        }
    }
}

TEST_F(PtKernel, TheBrdfEnergyFaultScalesEverySampleByAQuarter) {
    r_.lighting.set_vec4(lighting_offset::ambient, 1.0f, 1.0f, 1.0f, 0.5f);
    // Two renderers over the same inputs and seeds, one with the fault constant.
    const auto sums = [&](PtKernelSwitches::TestFault fault) {
        r_.path_tracer.reset();
        // The fault has to be set after the reset and before setup(), which builds the kernel with
        // it.
        r_.pt_kernel.test_fault = fault;
        setup(1, 0.5f);
        for (int i = 0; i < 3; ++i) frame();
        return floats(pt().accum[pt().history_index]);
    };
    const std::vector<float> plain = sums(PtKernelSwitches::TestFault::None);
    const std::vector<float> scaled = sums(PtKernelSwitches::TestFault::BrdfEnergy);
    ASSERT_EQ(plain.size(), scaled.size());
    double a = 0, b = 0;
    for (size_t i = 0; i < plain.size(); i += 4) {
        // The frame in setup() adds no sample, so three further frames make three. Equal weights
        // let the sums be compared without dividing.
        ASSERT_EQ(plain[i + 3], 3.0f);
        // Red alone is enough, since albedo and sky are grey and the fault scales all three
        // channels alike.
        a += plain[i];
        b += scaled[i];
    }
    ASSERT_GT(a, 0.0);
    // Both runs use the same seeds, so the noise is the same in both and cancels in the ratio; the
    // tolerance is 2% of 1.25.
    EXPECT_NEAR(b / a, 1.25, 0.025);
}

TEST_F(PtKernel, RealtimeHistoryAcrossADepthStepIsKeptByTheFootprintWindow) {
    // The G-buffer sits at linear depth 0.04 (depth 0.5): the bilinear taps accept stored depths
    // within 0.024 of it; the nearest stored texel is kept whole while it lies within
    // 0.1 x stored + 0.02 of the block's depth range.
    const struct {
        // Against linear depth 0.04, 0.05 is 0.01 off and passes the bilinear test. 0.065 is 0.025
        // off, too far for the taps but within 0.0065 + 0.02 = 0.0265. 0.07 is 0.03 off and misses
        // its window of 0.027.
        float stored_linear;
        // The stored length is 5. Blending adds this frame's sample and gives 6, the whole copy
        // keeps 5, and a rejected history starts again at 1.
        float length_after;
        bool copied;
    } cases[] = {{0.05f, 6.0f, false}, {0.065f, 5.0f, true}, {0.07f, 1.0f, false}};
    for (const auto& c : cases) {
        r_.path_tracer.reset();
        setup(2, 0.5f);
        ASSERT_EQ(pt().history_index, 1u);
        const std::vector<float> accum(pt().accum[1].size() / 4, 7.0f);
        std::vector<float> moments;
        // The third value is the history length. The last is the stored depth 1 - 0.02 / linear,
        // so 0.05 is stored as 0.6, and linear 0.04 matches the G-buffer's 0.5.
        for (size_t i = 0; i < accum.size() / 4; ++i)
            moments.insert(moments.end(), {0.3f, 0.2f, 5.0f, 1.0f - 0.02f / c.stored_linear});
        // The history is written after setup(), whose own frame would otherwise replace it, and
        // goes into buffer 1, the one the next frame reads.
        queue().write_buffer(pt().accum[1], 0, accum.data(), accum.size() * 4);
        queue().write_buffer(pt().moments[1], 0, moments.data(), moments.size() * 4);
        frame();
        const std::vector<float> a = floats(pt().accum[0]), m = floats(pt().moments[0]);
        // The first float of texel (4, 3) on the 8-wide trace grid: (3 x 8 + 4) x 4 = 112. It lies
        // away from the border, so the taps around it hold history too.
        const size_t t = (3 * 8 + 4) * 4;
        EXPECT_EQ(m[t + 2], c.length_after) << c.stored_linear;
        if (c.copied) {
            // (The denoiser's first iteration then filters the copy in place: a uniform colour stays.)
            EXPECT_EQ((std::array<float, 3>{a[t], a[t + 1], a[t + 2]}), (std::array<float, 3>{7, 7, 7}));
            EXPECT_EQ(m[t + 3], moments[t + 3]) << "the stored depth is kept";
        } else {
            EXPECT_EQ(m[t + 3], 0.5f) << "this frame's depth";
        }
    }
}

TEST_F(PtKernel, TheTextureGroupFollowsTheTextureCountAndReplacementsOnly) {
    if (!device().features().contains(gpu::Feature::TextureBindingArray)) GTEST_SKIP() << "no texture arrays";
    // Set before setup(), so that the tracer's objects are created with a texture group.
    r_.bindless_textures = true;
    const auto texture = [&] {
        return device().create_texture({.label = "t",
                                        .size = {1, 1, 1},
                                        .format = gpu::TextureFormat::Rgba8Unorm,
                                        .usage = gpu::TextureUsage::TextureBinding});
    };
    r_.texture_store.textures = {texture(), texture()};
    setup(2, 0.5f);
    ASSERT_TRUE(pt().tex_bg);
    // Copies of the group handles are kept, so equality later means that the very same groups are
    // still in use.
    const std::array<gpu::BindGroup, 2> pt_bg = pt().pt_bg;
    struct Step {
        const char* what;
        std::function<void()> change;
        bool rebuilt;
    } steps[] = {
        {"nothing changed", [] {}, false},
        {"a streamed replacement",
         [&] {
             // The array still has two entries after this, so its size does not reveal the change;
             // the replacement counter below does.
             r_.texture_store.textures[1] = texture();
             r_.texture_replacements += 1;
         },
         true},
        {"a new texture", [&] { r_.texture_store.textures.push_back(texture()); }, true},
        {"nothing changed again", [] {}, false},
    };
    for (const Step& st : steps) {
        // The group is taken before the change and compared after the frame, because the rebuild
        // happens within the frame.
        const gpu::BindGroup before = pt().tex_bg;
        st.change();
        frame();
        EXPECT_EQ(!(pt().tex_bg == before), st.rebuilt) << st.what;
        EXPECT_TRUE(pt().pt_bg == pt_bg) << st.what << ": the kernel groups stay";
    }
}

// The G-buffer plane z = 0.5 (identity camera at the origin) with a rough base, and a quad on it
// for the primary rays: the luma of texel (8, 8) after four samples, plain and with `layered`.
class PtLayeredKernel : public PtKernel {
protected:
    void SetUp() override {
        PtKernel::SetUp();
        // When the base has skipped, the renderer and the inputs are not set up, so nothing below
        // may run.
        if (IsSkipped()) return;
        // The quad lies where the G-buffer plane is, which gives a primary ray an instance, and
        // with it a material, at that point.
        plane_ = scene_test::quad_node(scene_, 0.0f, 0.0f, 1.5f);
        roughness(255);
        r_.lighting.set_vec4(lighting_offset::light_color, 1.0f, 1.0f, 1.0f, 1.0f);
    }
    // The G-buffer roughness of every texel (0 to 255).
    void roughness(uint8_t value) {
        gpu::Texture material = color_target(gpu::TextureFormat::Rg8Unorm, "material");
        std::vector<uint8_t> texels(kSize * kSize * 2, 0);
        // A texel has two bytes and roughness is the second, so only odd positions are set: 60
        // gives 60 / 255, about 0.24.
        for (size_t i = 1; i < texels.size(); i += 2) texels[i] = value;
        queue().write_texture({.texture = material}, texels.data(), texels.size(), {.bytes_per_row = kSize * 2},
                              {kSize, kSize, 1});
        in_.material = material.create_view();
    }
    // The sun along the mirror direction of texel (8, 8): v = -p / |p| about the normal -z.
    void sun_at_mirror() {
        const std::array<float, 3> p = centre_point();
        const float len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        // Mirroring v = -p / |p| about the normal (0, 0, -1) keeps x and y of p and flips its z,
        // which gives (p.x, p.y, -p.z) / |p|.
        r_.lighting.set_vec4(lighting_offset::light_dir, p[0] / len, p[1] / len, -p[2] / len, 1.0f);
    }
    // The world point of texel (8, 8).
    static std::array<float, 3> centre_point() { return {(8.5f / kSize) * 2 - 1, 1 - (8.5f / kSize) * 2, 0.5f}; }
    // The accumulation buffer after four samples of the plane with these layered lobes.
    std::vector<float> trace(const LayeredMaterialInputs* layered) {
        NodeMaterialInputs m;
        m.roughness = 1.0f;
        if (layered) m.layered = *layered;
        // The material has to be set before the scene is prepared and traced below.
        scene_set_material(scene_, plane_, m);
        // The path tracer stays (its pipelines with it); each trace starts at sample 0 of frame 0.
        if (!r_.path_tracer) {
            // Only the first trace goes through setup(), so switches that shape the kernel or its
            // bindings have to be set before it.
            setup(1, 0.5f);
        } else {
            prepare(scene_);
            // Resetting both counters gives each trace the same seeds, so two traces differ by
            // their material and inputs and not by noise.
            pt().accumulation_count = 0;
            pt().frame_counter = 0;
            frame();
        }
        // A frame that restarts the accumulation adds no sample, so the loop counts samples and
        // not frames; the limit of 8 ends it if the count never gets there.
        for (int i = 0; i < 8 && pt().accumulation_count < 4; ++i) frame();
        std::vector<float> a = floats(pt().accum[pt().history_index]);
        // Confirms that the loop really reached four samples, since it also ends when its limit
        // runs out.
        EXPECT_EQ(a[(8 * kSize + 8) * 4 + 3], 4.0f);
        return a;
    }
    static float luma(const std::vector<float>& a, uint32_t x, uint32_t y) {
        const size_t t = (y * kSize + x) * 4;
        // The buffer holds a sum whose fourth float is the number of samples, so the division
        // gives the mean; the weights are those of Rec. 709 luma.
        return (0.2126f * a[t] + 0.7152f * a[t + 1] + 0.0722f * a[t + 2]) / a[t + 3];
    }
    float centre(const LayeredMaterialInputs* layered) { return luma(trace(layered), 8, 8); }
    // The sun along the mirror direction of texel (x, y).
    void sun_at_mirror_of(uint32_t x, uint32_t y) {
        // The same mapping as in centre_point for any texel: x = 12 gives 12.5 / 16 x 2 - 1 =
        // 0.5625.
        const float p[3] = {((float(x) + 0.5f) / kSize) * 2 - 1, 1 - ((float(y) + 0.5f) / kSize) * 2, 0.5f};
        const float len = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        r_.lighting.set_vec4(lighting_offset::light_dir, p[0] / len, p[1] / len, -p[2] / len, 1.0f);
    }
    double plane_ = 0;
};

TEST_F(PtLayeredKernel, AClearcoatAddsTheHighlightOfItsSmoothCoatOverARoughBase) {
    sun_at_mirror();
    // The reference runs first, while no layered material has been seen, so the check for an empty
    // pipeline list means something.
    const float plain = centre(nullptr);
    EXPECT_TRUE(pt().layered_pipelines.empty()) << "no layered instance, no layered pipeline";
    LayeredMaterialInputs coat;
    coat.clearcoat_present = 1;
    coat.clearcoat_factor = 1.0f;
    coat.clearcoat_roughness = 0.05f;
    const float coated = centre(&coat);
    // One variant is compiled on demand, for the coat; the uncoated trace before it added none.
    ASSERT_EQ(pt().layered_pipelines_compiled, 1u);
    // The ratio below would hold for any coat if the plain plane were black.
    EXPECT_GT(plain, 0.0f);
    EXPECT_GT(coated, 10.0f * plain) << "plain " << plain << ", coated " << coated;
}

TEST_F(PtLayeredKernel, ASheenLightsABlackBaseAtGrazingLight) {
    gpu::Texture black = color_target(gpu::TextureFormat::Rgba8Unorm, "albedo");
    const std::vector<uint8_t> zeros(kSize * kSize * 4, 0);
    queue().write_texture({.texture = black}, zeros.data(), zeros.size(), {.bytes_per_row = kSize * 4}, {kSize, kSize, 1});
    // With a black albedo the diffuse part of the base is gone, so the light that sheen adds is
    // not hidden under it.
    in_.albedo = black.create_view();
    // The plane's normal is -z, so the cosine to the sun is 0.243, about 76 degrees from the
    // normal, where sheen is strong.
    r_.lighting.set_vec4(lighting_offset::light_dir, 0.97f, 0.0f, -0.243f, 1.0f);
    const float plain = centre(nullptr);
    LayeredMaterialInputs sheen;
    sheen.sheen_present = 1;
    sheen.sheen_color[0] = sheen.sheen_color[1] = sheen.sheen_color[2] = 1.0f;
    sheen.sheen_roughness = 0.5f;
    const float lit = centre(&sheen);
    // The list is indexed by pipeline key and grows just far enough, so key 1 gives a size of 2
    // with entry 0 unused.
    ASSERT_EQ(pt().layered_pipelines.size(), 2u) << "the sheen variant, pipeline key 1";
    EXPECT_TRUE(pt().layered_pipelines[1]);
    EXPECT_GT(lit, 3.0f * plain) << "plain " << plain << ", sheen " << lit;
}

TEST_F(PtLayeredKernel, AThinFilmColoursTheHighlight) {
    roughness(60);  // 0.24
    sun_at_mirror();
    const auto chroma = [&](const LayeredMaterialInputs* l) {
        // Called for its trace only; the colour ratios are then read from the buffer it leaves.
        centre(l);
        const std::vector<float> a = floats(pt().accum[pt().history_index]);
        const size_t t = (8 * kSize + 8) * 4;
        // Dividing by green removes brightness and sample count, so (1, 1) means grey.
        return std::array<float, 2>{a[t] / a[t + 1], a[t + 2] / a[t + 1]};
    };
    const std::array<float, 2> plain = chroma(nullptr);
    // The plain plane has to be neutral first, so that a tint can be put down to the film.
    EXPECT_NEAR(plain[0], 1.0f, 0.02f) << "grey base, white sun";
    EXPECT_NEAR(plain[1], 1.0f, 0.02f);
    LayeredMaterialInputs film;
    film.iridescence_present = 1;
    film.iridescence_factor = 1.0f;
    film.iridescence_ior = 1.3f;
    film.iridescence_thickness_max = 400.0f;
    const std::array<float, 2> coloured = chroma(&film);
    // Key 4 makes the list five long. Since the size follows the highest key, it does not tell how
    // many variants exist.
    ASSERT_EQ(pt().layered_pipelines.size(), 5u) << "pipeline key 4";
    // Which channel gains depends on the film's thickness and index, so the larger of the two
    // deviations is tested and not a certain hue.
    EXPECT_GT(std::max(std::fabs(coloured[0] - 1.0f), std::fabs(coloured[1] - 1.0f)), 0.1f)
        << "red/green " << coloured[0] << ", blue/green " << coloured[1];
}

TEST_F(PtLayeredKernel, FullAnisotropySpreadsTheHighlightAlongTheTangent) {
    roughness(60);  // 0.24
    sun_at_mirror();
    const float plain = centre(nullptr);
    LayeredMaterialInputs aniso;
    aniso.anisotropy_present = 1;
    aniso.anisotropy_strength = 1.0f;
    const float spread = centre(&aniso);
    ASSERT_EQ(pt().layered_pipelines.size(), 3u) << "pipeline key 2";
    // The sun stands at the mirror direction, where an isotropic lobe peaks; spreading the lobe
    // along the tangent lowers that peak.
    EXPECT_LT(spread, 0.7f * plain) << "the mirror texel loses the peak: plain " << plain << ", anisotropic " << spread;
    EXPECT_GT(spread, 0.0f);
}

TEST_F(PtLayeredKernel, QueryProbesReadTheRaySceneAtTheGBufferPoint) {
    // Has to come before the first trace, because the diagnostic part is cut from the kernel text
    // otherwise.
    r_.pt_kernel.diagnostics = true;
    const struct {
        float view;
        std::array<float, 3> colour;  // texel (8, 8) of the HDR target
    } views[] = {{8.0f, {100, 100, 100}}, {9.0f, {0, 0, 50}}, {13.0f, {0, 50, 0}}, {16.0f, {0.2f, 0.0f, 0.4f}}};
    for (const auto& c : views) {
        // centre() expects four accumulated samples, so it has to run with the normal view; the
        // probe view is switched on for a single frame after it.
        r_.pt_debug_view = 0.0f;  // the view of the last round
        centre(nullptr);
        r_.pt_debug_view = c.view;
        frame();
        const std::array<float, 4> px = hdr_texel(8, 8);
        for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(px[k], c.colour[k], 0.01f) << "view " << c.view << " channel " << k;
        if (c.view == 16.0f) {
            const std::vector<float> a = floats(pt().accum[pt().history_index]);
            const size_t t = (8 * kSize + 8) * 4;
            const std::array<float, 3> p = centre_point();
            // The camera is at the origin, so the distance is the length of (0.0625, -0.0625,
            // 0.5), about 0.508.
            EXPECT_NEAR(a[t], std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), 1e-3f) << "hit distance";
            EXPECT_EQ(a[t + 3], 1.0f) << "a triangle hit";
        }
    }
}

// ---- texture passes ----

// The texture passes and the coat normal map of the layered kernel on their own: one case per
// invocation, each with its records (built by the CPU record builders) and a constant texel per
// texture index; the material after the passes and the coat normal come back.
struct PassCase {
    // The members mirror the WGSL struct of the same name in order and size; the array is copied
    // to the GPU as raw bytes, so a change here needs the same change in the harness.
    PtLayeredMaterial m;
    PtTextureRecord sp, cc, sh, ir, an;
    PtClearcoatNormalTexture cn;
    float texels[10][4];  // by texture index
};
// The fourth value of coat_n is 1 if the coat normal code ran and 0 if it did not, which a normal
// of (0, 0, 1) alone could not show.
struct PassResult {
    PtLayeredMaterial m;
    float coat_n[4];
};

// Supplies what the tested texture code calls but the kernel defines elsewhere: lobe bits, feature
// constants, record accessors and a sampler that returns the case's constant texel. The basis is
// the identity for a normal of +z, so tangent space and world space agree. WGSL lets declarations
// come in any order, so this text can stand before the code that uses it.
constexpr std::string_view kPassHarness = R"(
struct PassCase {
    m: PtLayeredMaterial,
    sp: PtLayeredTexture,
    cc: PtClearcoatTexture,
    sh: PtSheenTexture,
    ir: PtIridescenceTexture,
    an: PtAnisotropyTexture,
    cn: PtClearcoatNormalTexture,
    texels: array<vec4<f32>, 10>,
}
struct PassResult {
    m: PtLayeredMaterial,
    coat_n: vec4<f32>,
}
@group(0) @binding(0) var<storage, read> cases: array<PassCase>;
@group(0) @binding(1) var<storage, read_write> results: array<PassResult>;
var<private> current: u32;
const PT_LAYERED_CLEARCOAT_LOBE: u32 = 1u;
const PT_LAYERED_SHEEN_LOBE: u32 = 2u;
const PT_LAYERED_ANISOTROPY_LOBE: u32 = 4u;
const PT_LAYERED_IRIDESCENCE_LOBE: u32 = 8u;
const PT_LAYERED_SPECULAR_IOR_LOBE: u32 = 16u;
const PT_HAS_LAYERED_TEXTURES: bool = true;
const PT_HAS_CLEARCOAT_TEXTURES: bool = true;
const PT_HAS_CLEARCOAT_NORMALS: bool = true;
const PT_HAS_SHEEN_TEXTURES: bool = true;
const PT_HAS_IRIDESCENCE_TEXTURES: bool = true;
const PT_HAS_ANISOTROPY_TEXTURES: bool = true;
struct PtTriangle {
    v: vec3<u32>,
    w: vec3<f32>,
}
fn vertex_word(slot: u32, word: u32) -> f32 { return 0.0; }
fn pt_layered_uv1_at(slot: u32) -> vec2<f32> { return vec2<f32>(0.0); }
fn basis(n: vec3<f32>) -> mat3x3<f32> { return mat3x3<f32>(vec3<f32>(1.0, 0.0, 0.0), vec3<f32>(0.0, 1.0, 0.0), n); }
fn pt_tex_sample_rgba(idx: u32, uv: vec2<f32>) -> vec4<f32> { return cases[current].texels[idx]; }
fn pt_layered_has_clearcoat(m: PtLayeredMaterial) -> bool {
    return m.header.x == 1u && (m.header.y & 1u) != 0u && (m.header.z & 1u) == 0u && m.clearcoat_ior.x > 0.0;
}
fn pt_specular_texture_record(i: u32) -> PtLayeredTexture { return cases[i].sp; }
fn pt_clearcoat_texture_record(i: u32) -> PtClearcoatTexture { return cases[i].cc; }
fn pt_sheen_texture_record(i: u32) -> PtSheenTexture { return cases[i].sh; }
fn pt_iridescence_texture_record(i: u32) -> PtIridescenceTexture { return cases[i].ir; }
fn pt_anisotropy_texture_record(i: u32) -> PtAnisotropyTexture { return cases[i].an; }
fn pt_clearcoat_normal_record(i: u32) -> PtClearcoatNormalTexture { return cases[i].cn; }
@compute @workgroup_size(1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    current = id.x;
    let tx = pt_layered_fetch(id.x, PtLayeredUvs(vec2<f32>(0.5), vec2<f32>(0.5)));
    var r: PassResult;
    r.m = pt_layered_texture_passes(cases[id.x].m, id.x, tx);
    r.coat_n = vec4<f32>(0.0, 0.0, 1.0, 0.0);
    if (pt_layered_coat_mapped(r.m, id.x)) {
        let c = pt_layered_clearcoat_normal(r.m, id.x, tx.t[9], vec3<f32>(0.0, 0.0, 1.0), vec4<f32>(1.0, 0.0, 0.0, 1.0));
        r.m = c.material;
        r.coat_n = vec4<f32>(c.normal, 1.0);
    }
    results[id.x] = r;
}
)";

// One dispatch of a harness whose group 0 holds the buffers `a` and `b` at bindings 0 and 1.
void run_compute(const gpu::Device& d, const gpu::Queue& q, const gpu::ComputePipeline& pipeline,
                 const gpu::Buffer& a, const gpu::Buffer& b, uint32_t x, uint32_t y) {
    // The layout is taken from the pipeline itself, so a harness has to use both bindings in its
    // entry point.
    gpu::BindGroup bg = d.create_bind_group({.label = "pt_harness",
                                             .layout = pipeline.get_bind_group_layout(0),
                                             .entries = {{.binding = 0, .buffer = a}, {.binding = 1, .buffer = b}}});
    gpu::CommandEncoder enc = d.create_command_encoder({.label = "pt_harness"});
    gpu::ComputePassEncoder pass = enc.begin_compute_pass({.label = "pt_harness"});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, bg);
    pass.dispatch_workgroups(x, y, 1);
    pass.end();
    // Submits without waiting; the caller reads the output buffer afterwards.
    q.submit(enc.finish());
}

PassCase pass_case(const LayeredMaterialInputs& in) {
    // Value initialisation sets the texels to 0, so a case fills in only the ones it needs.
    PassCase c{};
    c.m = layered_material_record(in);
    // The 10 is the number of textures: a slot with index 0 to 9 gives a usable record and 12 does
    // not, which the first test relies on.
    c.sp = specular_texture_record(in, 10, false);
    c.cc = clearcoat_texture_record(in, 10, false);
    c.sh = sheen_texture_record(in, 10, false);
    c.ir = iridescence_texture_record(in, 10, false);
    c.an = anisotropy_texture_record(in, 10, false);
    c.cn = clearcoat_normal_texture_record(in, 10, false);
    return c;
}

// The sRGB decoding curve: values up to 0.04045 are divided by 12.92, so 0.04 becomes about
// 0.0031, and larger ones take the power branch.
float srgb(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }

class PtTexturePasses : public scene_test::SceneGpuTest {
protected:
    std::vector<PassResult> run(const std::vector<PassCase>& cases) {
        // The records come from the kernel's own text, so the harness reads the same layouts that
        // the CPU builders fill.
        const std::string text = std::string(pt_wgsl::pt_records) + std::string(kPassHarness) +
                                 std::string(pt_wgsl::pt_layered_textures);
        gpu::ComputePipeline pipeline = device().create_compute_pipeline(
            {.label = "pt_pass_harness",
             .module = device().create_shader_module({.label = "pt_pass_harness", .code = text}),
             .entry_point = "main"});
        gpu::Buffer in = device().create_buffer({.label = "pass_cases",
                                                 .size = cases.size() * sizeof(PassCase),
                                                 .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst});
        queue().write_buffer(in, 0, cases.data(), cases.size() * sizeof(PassCase));
        gpu::Buffer out = device().create_buffer({.label = "pass_results",
                                                  .size = cases.size() * sizeof(PassResult),
                                                  .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc});
        // One workgroup of one invocation runs for each case, so result i belongs to case i.
        run_compute(device(), queue(), pipeline, in, out, uint32_t(cases.size()), 1);
        const std::vector<uint8_t> bytes = read_buffer(out, 0, out.size());
        std::vector<PassResult> r(cases.size());
        // The result vector and the buffer have the same size, and PassResult has to match the
        // WGSL struct byte for byte.
        std::memcpy(r.data(), bytes.data(), bytes.size());
        return r;
    }
};

TEST_F(PtTexturePasses, EachTextureScalesItsOwnFactorsAndClearsItsPendingBit) {
    using scene_test::texture_slot;
    // Every lobe textured, each reference its own texture index with its own texel.
    LayeredMaterialInputs all;
    all.clearcoat_present = all.sheen_present = all.anisotropy_present = all.iridescence_present = 1;
    all.clearcoat_factor = 0.8f;
    all.clearcoat_roughness = 0.5f;
    all.specular_factor = 0.9f;
    all.specular_color[1] = 0.5f;
    all.specular_color[2] = 2.0f;
    for (float& c : all.sheen_color) c = 1.0f;
    all.sheen_roughness = 0.5f;
    all.anisotropy_strength = 0.8f;
    all.anisotropy_rotation = 0.3f;
    all.iridescence_factor = 1.0f;
    const uint32_t slots[] = {kSlotClearcoat,  kSlotClearcoatRoughness, kSlotSpecular,
                              kSlotSpecularColor, kSlotSheenColor,     kSlotSheenRoughness,
                              kSlotIridescence,   kSlotIridescenceThickness, kSlotAnisotropy};
    // The slot at position k gets texture k + 1, so the first is texture 1 and anisotropy is
    // texture 9; index 0 is left for nothing.
    for (uint32_t k = 0; k < 9; ++k) all.slots[slots[k]] = texture_slot(k + 1);
    // The coat normal shares texture 1 with the coat factor, so one texel serves both: red as the
    // factor, all four channels as normal and variance.
    all.slots[kSlotClearcoatNormal] = texture_slot(1);
    PassCase a = pass_case(all);
    // The channel a pass should use differs from the 0.9 in the channels it should ignore, so a
    // wrong channel gives a wrong product.
    const float texels[10][4] = {{0, 0, 0, 0},          {0.5f, 0.9f, 0.9f, 0.9f}, {0.9f, 0.4f, 0.9f, 0.9f},
                                 {0.9f, 0.9f, 0.9f, 0.5f}, {0.5f, 0.04f, 1.0f, 0.9f}, {0.5f, 0.5f, 0.5f, 0.9f},
                                 {0.9f, 0.9f, 0.9f, 0.6f}, {0.25f, 0.9f, 0.9f, 0.9f}, {0.9f, 0.25f, 0.9f, 0.9f},
                                 {0.8f, 0.9f, 0.5f, 0.9f}};
    std::memcpy(a.texels, texels, sizeof texels);
    // The five lobe bits 1 + 2 + 4 + 8 + 16 make 31; a pass clears its bit when it has run.
    ASSERT_EQ(a.m.header[2], 31u) << "every lobe waits for its texture";

    // Records that do not apply (an index past the count): the lobes stay pending.
    LayeredMaterialInputs unusable = all;
    for (LayeredTextureSlot& sl : unusable.slots) sl = texture_slot(12);
    PassCase u = pass_case(unusable);
    std::memcpy(u.texels, texels, sizeof texels);

    // A thickness texel of 0 over a minimum of 0 switches the film off.
    LayeredMaterialInputs thin;
    thin.iridescence_present = 1;
    thin.iridescence_factor = 1.0f;
    thin.iridescence_thickness_min = 0.0f;
    thin.slots[kSlotIridescenceThickness] = texture_slot(2);
    PassCase t = pass_case(thin);
    // The thickness is read from green; 0 selects the minimum, which is 0 here, so the film has no
    // thickness.
    t.texels[2][1] = 0.0f;

    const std::vector<PassResult> r = run({a, u, t});
    const PtLayeredMaterial& m = r[0].m;
    EXPECT_EQ(m.header[2], 0u) << "every pass ran";
    // The set of lobes that are present must not change when their pending bits are cleared.
    EXPECT_EQ(m.header[1], a.m.header[1]);
    EXPECT_FLOAT_EQ(m.clearcoat_ior[0], 0.8f * 0.5f) << "coat factor x red of texture 1";
    EXPECT_FLOAT_EQ(m.specular[3], 0.9f * 0.5f) << "specular factor x alpha of texture 3";
    EXPECT_NEAR(m.specular[0], srgb(0.5f), 1e-5f) << "specular colour x decoded texture 4";
    EXPECT_NEAR(m.specular[1], 0.5f * 0.04f / 12.92f, 1e-6f);
    // The blue texel is 1, so the product is the factor 2 itself, above 1 and not cut off.
    EXPECT_NEAR(m.specular[2], 2.0f, 1e-5f) << "no upper bound";
    EXPECT_NEAR(m.sheen[0], srgb(0.5f), 1e-5f) << "sheen colour x decoded texture 5";
    EXPECT_FLOAT_EQ(m.sheen[3], 0.5f * 0.6f) << "sheen roughness x alpha of texture 6";
    EXPECT_FLOAT_EQ(m.iridescence[0], 0.25f) << "film factor x red of texture 7";
    // Green is 0.25, so the thickness lies a quarter of the way from 100 to 400, at 175.
    EXPECT_NEAR(m.iridescence[3], 100.0f + 0.25f * 300.0f, 1e-3f) << "thickness from min to max by green of texture 8";
    // The texel's (0.8, 0.9) becomes (0.6, 0.8), which already has length 1, so the expected
    // values need no further scaling.
    const float d[2] = {0.6f, 0.8f};  // rg x 2 - 1 of texture 9, normalised
    const float c = std::cos(0.3f), sn = std::sin(0.3f);
    EXPECT_NEAR(m.anisotropy[0], 0.8f * 0.5f, 1e-6f) << "strength x blue";
    EXPECT_NEAR(m.anisotropy[1], d[0] * c - d[1] * sn, 1e-5f) << "direction turned by the rotation";
    EXPECT_NEAR(m.anisotropy[2], d[0] * sn + d[1] * c, 1e-5f);
    EXPECT_EQ(m.anisotropy[3], 0.0f);
    // Coat normal texel (0.5, 0.9, 0.9, 0.9): tangent normal (0, 0.8, 0.8), squared length 1.28
    // clamped to 1; variance 0.9 / 0.1 = 9 widens the roughness (0.5 x 0.4 = 0.2) to 1.
    EXPECT_NEAR(r[0].coat_n[1], std::sqrt(0.5f), 1e-4f);
    EXPECT_NEAR(r[0].coat_n[2], std::sqrt(0.5f), 1e-4f);
    // The coat roughness texture is applied before the normal map, so the variance is added to the
    // already scaled roughness.
    EXPECT_FLOAT_EQ(m.clearcoat_ior[1], 1.0f);

    EXPECT_EQ(r[1].m.header[2], 31u) << "no record applies, every lobe stays pending";
    // A byte comparison also catches changes in fields that have no check of their own.
    EXPECT_EQ(std::memcmp(&r[1].m, &u.m, sizeof u.m), 0) << "the material is unchanged";
    EXPECT_EQ(r[1].coat_n[3], 0.0f) << "no coat normal map";

    EXPECT_EQ(r[2].m.header[2], 0u);
    EXPECT_EQ(r[2].m.iridescence[0], 0.0f) << "a thickness of 0 turns the film off";
    EXPECT_EQ(r[2].m.iridescence[3], 0.0f);
}

// The coat normal map alone: a flat texel leaves normal and roughness, a baked variance widens
// the roughness, a shortened normal widens it by (1 - len^2) / len^2, a normal below the surface
// is pushed back into the hemisphere.
TEST_F(PtTexturePasses, TheCoatNormalMapBendsTheNormalAndWidensTheRoughness) {
    LayeredMaterialInputs coat;
    coat.clearcoat_present = 1;
    coat.clearcoat_factor = 1.0f;
    coat.clearcoat_roughness = 0.3f;
    // No other slot is filled, so the roughness enters the normal step as 0.3 and each change
    // below comes from the normal texel.
    coat.slots[kSlotClearcoatNormal] = scene_test::texture_slot(1);
    const struct {
        const char* what;
        std::array<float, 4> texel;
        std::array<float, 3> normal;
        // The widening is added to the squared roughness: variance 0.2 gives 0.2 / 0.8 = 0.25 and
        // sqrt(0.09 + 0.25), about 0.58. Half length gives 0.75 / 0.25 = 3, which is clamped to a
        // roughness of 1.
        float roughness;
    } cases[] = {
        {"flat", {0.5f, 0.5f, 1.0f, 0.0f}, {0, 0, 1}, 0.3f},
        {"variance 0.5", {0.5f, 0.5f, 1.0f, 0.5f}, {0, 0, 1}, 1.0f},
        {"variance 0.2", {0.5f, 0.5f, 1.0f, 0.2f}, {0, 0, 1}, std::sqrt(0.09f + 0.25f)},
        {"half length", {0.5f, 0.5f, 0.75f, 0.0f}, {0, 0, 1}, 1.0f},
        {"0.9 long", {0.5f, 0.5f, 0.95f, 0.0f}, {0, 0, 1}, std::sqrt(0.09f + (1 - 0.81f) / 0.81f)},
        {"tilted 30 degrees", {0.75f, 0.5f, 0.5f + 0.5f * std::sqrt(0.75f), 0.0f}, {0.5f, 0, std::sqrt(0.75f)}, 0.3f},
    };
    std::vector<PassCase> list;
    for (const auto& c : cases) {
        PassCase p = pass_case(coat);
        // 16 bytes are one texel of four floats; it goes to index 1, the texture that the slot
        // names.
        std::memcpy(p.texels[1], c.texel.data(), 16);
        list.push_back(p);
    }
    const std::vector<PassResult> r = run(list);
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(r[i].coat_n[k], cases[i].normal[size_t(k)], 1e-4f) << k;
        EXPECT_NEAR(r[i].m.clearcoat_ior[1], cases[i].roughness, 1e-4f);
    }
}

// The plane with uv (x + 1.5) / 3 over x, its mirror on the secondary set, and a tangent along
// +x; textures 1.. of the texture array (0 is white), each an 8 x 1 strip or one texel.
class PtLayeredTextures : public PtLayeredKernel {
protected:
    void SetUp() override {
        PtLayeredKernel::SetUp();
        if (IsSkipped()) return;
        if (!device().features().contains(gpu::Feature::TextureBindingArray)) GTEST_SKIP() << "no texture arrays";
        // Set here, before the first trace, because setup() creates the texture bindings from it.
        r_.bindless_textures = true;
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        scene_test::quad(0.0f, 0.0f, 1.5f, v, i);
        Uv1List uv1;
        for (Vertex3D& q : v) {
            // x runs from -1.5 to 1.5 across the quad, so u runs from 0 to 1: texel (12, 8) at x =
            // 0.5625 has u = 0.6875 and texel (4, 8) at x = -0.4375 has about 0.35.
            q.uv[0] = (q.position[0] + 1.5f) / 3.0f;
            q.uv[1] = (q.position[1] + 1.5f) / 3.0f;
            // The tangent follows the direction in which u grows, so red in a normal map tilts
            // along +x; the fourth value is the handedness.
            q.tangent[0] = 1.0f;
            q.tangent[3] = 1.0f;
            uv1.push_back({1.0f - q.uv[0], q.uv[1]});
        }
        // The three lists are moved into the scene, so they must not be used after this call.
        scene_set_geometry(scene_, plane_, std::move(v), std::move(i), std::move(uv1));
        // Taking index 0 for white makes the first texture a test adds index 1.
        add_texture({255, 255, 255, 255});
    }
    // Appends a texture: `texels` of RGBA8 in one row; its index.
    uint32_t add_texture(std::vector<uint8_t> texels) {
        const uint32_t w = uint32_t(texels.size() / 4);
        gpu::Texture t = device().create_texture({.label = "layered_texture",
                                                  .size = {w, 1, 1},
                                                  .format = gpu::TextureFormat::Rgba8Unorm,
                                                  .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
        queue().write_texture({.texture = t}, texels.data(), texels.size(), {.bytes_per_row = w * 4}, {w, 1, 1});
        r_.texture_store.textures.push_back(t);
        return uint32_t(r_.texture_store.textures.size() - 1);
    }
    // Black on the left half of uv, white on the right.
    uint32_t halves() {
        std::vector<uint8_t> t(32, 0);
        // Eight texels are 32 bytes: the first 16 stay 0, alpha included, and the last 16 become
        // 255.
        std::fill(t.begin() + 16, t.end(), uint8_t(255));
        return add_texture(t);
    }
    static LayeredTextureSlot slot(uint32_t index, uint32_t set) { return scene_test::texture_slot(index, set); }
};

// A coat factor texel of 0 on the left half of the first uv set and 1 on the right (swapped on
// the second): texel (4, 8) traces as the plane without a coat, texel (12, 8) as the untextured
// coat, and the other way round on the second set.
TEST_F(PtLayeredTextures, ACoatFactorTextureCoatsThePlaneWhereItsTexelsSayOnEitherUvSet) {
    const uint32_t strip = halves();
    roughness(60);
    // The highlight is aimed at texel (12, 8), which lies in the right half of the strip, where
    // the coat is kept on the first uv set.
    sun_at_mirror_of(12, 8);
    LayeredMaterialInputs coat;
    coat.clearcoat_present = 1;
    coat.clearcoat_factor = 1.0f;
    coat.clearcoat_roughness = 0.05f;
    const std::vector<float> plain = trace(nullptr);
    const std::vector<float> coated = trace(&coat);
    // The coat has to make a clear difference here, or the comparisons below could not tell coated
    // from plain.
    ASSERT_GT(luma(coated, 12, 8), 1.5f * luma(plain, 12, 8)) << "the coat shows";
    for (uint32_t set : {0u, 1u}) {
        coat.slots[kSlotClearcoat] = slot(strip, set);
        const std::vector<float> t = trace(&coat);
        // The second set mirrors u, so 0.6875 becomes 0.3125 and lands on the black half; the
        // reference for each side is swapped to match.
        const std::vector<float>& right = set == 0 ? coated : plain;
        const std::vector<float>& left = set == 0 ? plain : coated;
        // The sun and the seeds are the same in each trace, so 2% is enough for the comparison.
        EXPECT_NEAR(luma(t, 12, 8), luma(right, 12, 8), 0.02f * luma(right, 12, 8)) << "uv set " << set;
        EXPECT_NEAR(luma(t, 4, 8), luma(left, 4, 8), 0.02f * luma(left, 4, 8)) << "uv set " << set;
    }
}

// The coat normal map on a smooth coat at the mirror texel: a flat texel keeps the coat's
// highlight, a tilted normal moves it away, a baked variance widens the coat's roughness.
TEST_F(PtLayeredTextures, TheCoatNormalMapBendsAndWidensTheCoat) {
    sun_at_mirror_of(12, 8);
    LayeredMaterialInputs coat;
    coat.clearcoat_present = 1;
    coat.clearcoat_factor = 1.0f;
    coat.clearcoat_roughness = 0.05f;
    const float plain = luma(trace(nullptr), 12, 8);
    const float unmapped = luma(trace(&coat), 12, 8);
    // The coat makes up nearly all the light at this texel, so a drop of the ratio shows what
    // happens to the coat and not to the base.
    ASSERT_GT(unmapped, 10.0f * plain);
    const struct {
        const char* what;
        std::vector<uint8_t> texel;
        // The byte 128 decodes to about 0.004 and not to 0, so even the flat normal is slightly
        // off, which the 2% band allows. For the tilt, 191 decodes to about 0.5 and 238 to about
        // 0.87, the sine and cosine of 30 degrees.
        float lo, hi;  // of the result over the unmapped coat
    } cases[] = {{"flat", {128, 128, 255, 0}, 0.98f, 1.02f},
                 {"tilted by 30 degrees", {191, 128, 238, 0}, 0.0f, 0.3f},
                 {"flat with variance", {128, 128, 255, 128}, 0.0f, 0.3f}};
    for (const auto& c : cases) {
        // Each case appends a texture of its own instead of rewriting one, so the texture count
        // changes and the tracer picks up the new group.
        coat.slots[kSlotClearcoatNormal] = slot(add_texture(c.texel), 0);
        const float mapped = luma(trace(&coat), 12, 8);
        EXPECT_GE(mapped, c.lo * unmapped) << c.what << ": " << mapped << " vs " << unmapped;
        EXPECT_LE(mapped, c.hi * unmapped) << c.what << ": " << mapped << " vs " << unmapped;
        // Some light from the base has to remain even when the highlight has moved away.
        EXPECT_GT(mapped, 0.0f) << c.what;
    }
}

// ---- temporal diagnostics ----

void expect_colour(const std::array<int, 4>& got, std::array<int, 3> want, const char* what) {
    // One step is allowed because the shader writes fractions: 0.25 x 255 = 63.75 is stored as 64.
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 1) << what << " channel " << c;
    EXPECT_EQ(got[3], 255) << what;
}

// The colours the classification view uses: grey for no history to judge, red for a rejected one,
// blue for one followed along its motion vector, green for one kept in place.
constexpr std::array<int, 3> kGrey{64, 64, 64}, kRed{255, 13, 5}, kBlue{13, 64, 255}, kGreen{13, 166, 26};

TEST_F(PtKernel, TemporalDiagnosticsClassifyTheRealtimeHistory) {
    // Motion vectors: full-resolution column 14 (trace column 7) reprojects to u = 1.0 exactly,
    // column 2 (trace column 1) moves inside the screen; the rest is still.
    gpu::Texture velocity = color_target(gpu::TextureFormat::Rg16Float, "velocity");
    std::vector<uint16_t> v(kSize * kSize * 2, 0);
    for (uint32_t y = 0; y < kSize; ++y) {
        // Two half floats make a texel and the first is horizontal motion. The previous position
        // is the present one minus the motion, so the negative value moves the lookup to the
        // right.
        v[(y * kSize + 14) * 2] = 0xAE00;  // -3/32: 14.5/16 + 3/32 = 1
        // The lookup goes from 2.5 / 16 to 1.5 / 16, still on the screen, so the history is found
        // at another place.
        v[(y * kSize + 2) * 2] = 0x2C00;   // 1/16
    }
    queue().write_texture({.texture = velocity}, v.data(), v.size() * 2, {.bytes_per_row = kSize * 4},
                          {kSize, kSize, 1});
    in_.velocity = velocity.create_view();
    // Has to be set before setup(), whose first frame already creates the diagnostics.
    r_.quality_capture_dir = "unused";
    setup(2, 0.5f);
    ASSERT_TRUE(pt().temporal_diagnostics);
    const PtTemporalDiagnostics& d = *pt().temporal_diagnostics;
    for (const gpu::Texture& t : d.textures) {
        EXPECT_EQ(t.width(), 8u) << "the trace size";
        EXPECT_EQ(t.height(), 8u);
    }
    expect_colour(rgba8_texel(d.textures[0], 4, 4), kGrey, "first frame: history seeded");
    frame();
    // The object is fetched again after the frame, so that no reference is kept across a call that
    // may replace it.
    const PtTemporalDiagnostics& e = *pt().temporal_diagnostics;
    expect_colour(rgba8_texel(e.textures[0], 4, 4), kGreen, "still camera");
    expect_colour(rgba8_texel(e.textures[0], 1, 3), kBlue, "moved along its motion vector");
    // The upper bound is exclusive: a previous u of exactly 1.0 already counts as outside.
    expect_colour(rgba8_texel(e.textures[0], 7, 3), kRed, "previous uv 1.0 is off-screen");
    const std::array<int, 4> uv = rgba8_texel(e.textures[2], 7, 3);
    // Red holds the previous u, where 1.0 is stored as 255, and blue tells whether the position
    // was in bounds.
    EXPECT_EQ(uv[0], 255);
    EXPECT_EQ(uv[2], 0) << "not in bounds";
    EXPECT_EQ(rgba8_texel(e.textures[2], 4, 4)[2], 255);
    const std::array<int, 4> motion = rgba8_texel(e.textures[1], 7, 3);
    EXPECT_EQ(motion[0], 0) << "0.5 + 32 x (-3/32) clamps to 0";
    EXPECT_EQ(motion[2], 255);
    // The view shows length over 32: 2 / 32 x 255 is about 16.
    EXPECT_NEAR(rgba8_texel(e.textures[3], 4, 4)[1], 16, 1) << "history length 2 of 32";
    const std::vector<CaptureSource> sources = pt_temporal_diagnostic_sources(r_);
    ASSERT_EQ(sources.size(), 4u);
    EXPECT_EQ(sources[3].name, "pt-temporal-confidence");
    EXPECT_EQ(sources[3].kind, 2);
    // After the release the list of sources is empty, so a capture finds nothing to write instead
    // of images that are gone.
    pt_temporal_diagnostics_release(r_);
    EXPECT_TRUE(pt_temporal_diagnostic_sources(r_).empty());

    // Sky: grey with no history length.
    r_.path_tracer.reset();
    // Depth 1 marks the whole G-buffer as sky; the second frame makes sure the grey is not just
    // that of a first frame.
    setup(2, 1.0f);
    frame();
    ASSERT_TRUE(pt().temporal_diagnostics);
    expect_colour(rgba8_texel(pt().temporal_diagnostics->textures[0], 4, 4), kGrey, "sky");
    EXPECT_EQ(rgba8_texel(pt().temporal_diagnostics->textures[3], 4, 4)[1], 0);

    // Progressive mode records none.
    r_.path_tracer.reset();
    setup(1, 0.5f);
    frame();
    EXPECT_FALSE(pt().temporal_diagnostics);
}

// The kernel's tile walk on its own: for each trace size, every texel is taken by exactly one
// invocation of the pass's dispatch, and the rest fall outside the grid.
class PtTiles : public scene_test::SceneGpuTest {};

TEST_F(PtTiles, EveryTexelIsTracedByExactlyOneInvocation) {
    const std::string kernel = pt_kernel_source(false);
    // The second search starts at the first hit, so the cut ends at the next entry point; the text
    // between holds trace_texel and the functions it needs.
    const size_t from = kernel.find("fn gcd("), to = kernel.find("@compute", from);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    // The kernel's entry point is replaced by one that only counts. The counters are atomic
    // because two invocations would hit the same texel if the walk were wrong.
    const std::string text = kernel.substr(from, to - from) + R"(
@group(0) @binding(0) var<uniform> size: vec4<u32>;
@group(0) @binding(1) var<storage, read_write> hits: array<atomic<u32>>;
@compute @workgroup_size(8, 8, 1)
fn main(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_id) local: vec3<u32>) {
    let t = trace_texel(wg.xy, local.xy, size.xy);
    if (t.x < size.x && t.y < size.y) {
        atomicAdd(&hits[t.y * size.x + t.x], 1u);
    } else {
        atomicAdd(&hits[size.x * size.y], 1u);
    }
}
)";
    gpu::ComputePipeline pipeline = device().create_compute_pipeline(
        {.label = "pt_tiles",
         .module = device().create_shader_module({.label = "pt_tiles", .code = text}),
         .entry_point = "main"});
    // Square, one-tile, one-row and one-column grids, edges that cut tiles, a tile count with
    // many divisors (120 = 2^3 * 3 * 5) and the largest realtime grid.
    const std::array<uint32_t, 2> sizes[] = {{1, 1},   {8, 8},   {67, 45},  {800, 600},
                                             {960, 540}, {9, 1000}, {1000, 3}, {5, 7}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        // Rounded up to whole 8 x 8 tiles: 67 x 45 takes 9 x 6 workgroups.
        const uint32_t tx = (w + 7) / 8, ty = (h + 7) / 8;
        const uint32_t params[4] = {w, h, 0, 0};
        gpu::Buffer ub = device().create_buffer(
            {.label = "pt_tiles_size", .size = 16, .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
        queue().write_buffer(ub, 0, params, 16);
        // One counter for each texel and a last one that collects the invocations outside the
        // grid.
        const std::vector<uint32_t> zero(size_t(w) * h + 1, 0);
        gpu::Buffer hits = device().create_buffer({.label = "pt_tiles_hits",
                                                   .size = zero.size() * 4,
                                                   .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc |
                                                            gpu::BufferUsage::CopyDst});
        queue().write_buffer(hits, 0, zero.data(), zero.size() * 4);
        run_compute(device(), queue(), pipeline, ub, hits, tx, ty);
        const std::vector<uint8_t> bytes = read_buffer(hits, 0, hits.size());
        std::vector<uint32_t> count(zero.size());
        std::memcpy(count.data(), bytes.data(), bytes.size());
        size_t wrong = 0;
        // The loop stops before that last counter. It finds texels that were missed as well as
        // those taken twice, and sums them so that a large grid gives one message.
        for (size_t i = 0; i + 1 < count.size(); ++i) wrong += count[i] != 1;
        EXPECT_EQ(wrong, 0u) << "texels not traced exactly once";
        // For 67 x 45 there are 9 x 6 x 64 = 3456 invocations and 3015 texels, so 441 fall
        // outside.
        EXPECT_EQ(count.back(), tx * ty * 64 - w * h) << "invocations outside the grid";
    }
}

}  // namespace
}  // namespace alder
