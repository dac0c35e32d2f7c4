// Screen-space reflections: the uniform records, and the march and temporal passes on a floor
// facing a wall, on the software driver.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/renderer/passes/ssr.hpp"
#include "ssfx_fixture.hpp"

namespace alder {
namespace {

using shader_test::gpu_context;
using ssfx_test::Target;

// The near and far values are repeated in SsrGpu::device_depth and must stay equal to the ones
// there.
Mat4 perspective() { return Mat4(shader_test::mat_perspective(1.0f, 1.0f, 0.1f, 100.0f)); }
// Goes through the test library's own matrix type and its inverse, so the expected values do not
// depend on the engine's code for inverting a matrix.
Mat4 inverse(const Mat4& m) { return Mat4(shader_test::mat_inverse(shader_test::Mat4(m))); }

TEST(SsrParams, LayoutOfTheMarchAndTemporalRecords) {
    // The camera is moved and turned, so a transposed rotation or a leaked translation would show
    // up; the identity would hide both.
    const Mat4 view = Mat4(shader_test::mat_look_at({1, 2, 3}, {4, 2, -1}, {0, 1, 0}));
    SsrSettings s{.strength = 0.8f,
                  .max_distance = 12.0f,
                  .steps = 24,
                  .step_curve = 2.0f,
                  .env_intensity = 1.5f,
                  .cloud_cover = 0.3f};
    const auto b = ssr_params_bytes(inverse(perspective()), perspective(), view, s, 77);
    // The march record is 56 floats, 224 bytes. The projection sits at floats 16 to 31, and the
    // frame counter 77 is stored as a float in f[35].
    float f[56];
    std::memcpy(f, b.data(), sizeof f);
    EXPECT_EQ(f[16 + 10], perspective()[10]);
    EXPECT_EQ(f[32], 0.8f);
    EXPECT_EQ(f[33], 12.0f);
    EXPECT_EQ(f[34], 24.0f);
    EXPECT_EQ(f[35], 77.0f);
    // Floats 36 to 51 hold the inverse view rotation. The inverse of a rotation is its transpose,
    // hence the swapped indices on the right, and the translation is left out.
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) EXPECT_EQ(f[36 + c * 4 + r], view[r * 4 + c]) << c << r;
    EXPECT_EQ(f[36 + 3], 0.0f);
    EXPECT_EQ(f[36 + 15], 1.0f);
    EXPECT_EQ(f[52], 6.0f);
    EXPECT_EQ(f[53], 1.5f);
    EXPECT_EQ(f[54], 2.0f);
    EXPECT_EQ(f[55], 0.3f);

    // The view is part of this matrix, so it is not symmetric and element 4 tells a transposed
    // copy from a plain one.
    const Mat4 ivp = inverse(mat4_mul(perspective(), view));
    for (const bool valid : {false, true}) {
        const auto t = ssr_temporal_params_bytes(valid, perspective(), ivp, perspective());
        float g[36];
        std::memcpy(g, t.data(), sizeof g);
        // g[0] is the weight of the current frame: 0.1 blends with the history, and 1 ignores it
        // when there is none.
        EXPECT_EQ(g[0], valid ? 0.1f : 1.0f);
        EXPECT_EQ(g[1], 1.0f) << "perspective";
        EXPECT_EQ(g[4 + 1], ivp[4]) << "rows as columns";
        // The matrix from float 20 on keeps its storage order, unlike the one at float 4, whose
        // rows are stored as columns.
        EXPECT_EQ(g[20 + 11], perspective()[11]);
    }
    // The identity has no perspective term, so it serves as an orthographic projection and the
    // flag in g[1] must be 0.
    Mat4 ortho = mat4_identity();
    const auto o = ssr_temporal_params_bytes(true, ortho, ivp, ortho);
    float y;
    std::memcpy(&y, o.data() + 4, 4);
    EXPECT_EQ(y, 0.0f);
}

// The diagnostic shader is made by replacing pieces of the ordinary shader's text, so it depends
// on the exact wording of that source. The test checks that the replacements happened and that the
// result still translates.
TEST(SsrDiagnostics, ShaderTextEdits) {
    const std::string diag = ssr_temporal_diagnostic_source(ssr_temporal_shader_text());
    EXPECT_NE(diag.find("fn fs_diagnostics(in: VsOut) -> SsrTemporalDiagnosticOut {"), std::string::npos);
    EXPECT_EQ(diag.find("fn fs_main("), std::string::npos);
    EXPECT_NE(diag.find("clamp(prev_uv, vec2<f32>(0.0), vec2<f32>(1.0))"), std::string::npos);
    EXPECT_EQ(diag.find("return vec4<f32>(current.rgb, signed_key);"), std::string::npos);
    // translate_all gives back its error text, so an empty string means the edited shader was
    // accepted.
    EXPECT_EQ(shader_test::translate_all(diag, "ssr_temporal_diagnostic_shader"), "");
    // A missing anchor must stop the program, not yield a half-edited shader. This source lacks
    // the entry point; the next has the entry point but not the final return, so it gets past the
    // first edit and stops at the second.
    EXPECT_DEATH(ssr_temporal_diagnostic_source("fn other() {}"),
                 "SSR temporal entry point changed; diagnostics must follow it");
    EXPECT_DEATH(ssr_temporal_diagnostic_source("@fragment\nfn fs_main(in: VsOut) -> @location(0) vec4<f32> {\n}\n"),
                 "SSR temporal final output changed; diagnostics must follow it");
}

// A floor at y = -1 running to a wall at z = -6, seen from the origin looking down -z.
class SsrGpu : public shader_test::ShaderGpuTest {
protected:
    static constexpr uint32_t kW = 64, kH = 64;
    struct Scene {
        Target depth, hdr, material, albedo, env, raw, hist_a, hist_b, velocity;
    };
    // Gives 0 at distance 0.1 and 1 at distance 100, as the projection above does.
    static float device_depth(float dist) { return (100.0f * (dist - 0.1f)) / (dist * (100.0f - 0.1f)); }
    // Distance along -z of the pixel's surface and whether it is the floor.
    static std::pair<float, bool> surface(uint32_t /*x*/, uint32_t y) {
        const Mat4 p = perspective();
        const float ndc_y = 1.0f - 2.0f * (float(y) + 0.5f) / float(kH);
        const float dir_y = ndc_y / p[5];
        if (dir_y < -1.0f / 6.0f) return {-1.0f / dir_y, true};
        return {6.0f, false};
    }
    // The material target: R metallic, G roughness; the wall is rough.
    static std::vector<float> materials(float roughness, float floor_metallic) {
        std::vector<float> mat(kW * kH * 4, 0.0f);
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                const bool floor = surface(x, y).second;
                mat[(y * kW + x) * 4 + 0] = floor ? floor_metallic : 0.0f;
                mat[(y * kW + x) * 4 + 1] = floor ? roughness : 1.0f;
            }
        return mat;
    }
    // Builds depth, colour and material from surface(), so the three agree on which pixels are
    // floor.
    Scene scene(float roughness, float wall_value, float floor_metallic = 1.0f) {
        Scene s;
        std::vector<float> depth(kW * kH), hdr(kW * kH * 4), albedo(kW * kH * 4, 1.0f);
        const std::vector<float> mat = materials(roughness, floor_metallic);
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                const size_t i = y * kW + x;
                depth[i] = device_depth(surface(x, y).first);
                // The colour is the same on floor and wall, so a hit returns wall_value wherever
                // the ray lands.
                for (int c = 0; c < 3; ++c) hdr[i * 4 + c] = wall_value;
                hdr[i * 4 + 3] = 1.0f;
            }
        const auto rt = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc;
        s.depth = ssfx_test::depth_target(kW, kH, depth);
        s.hdr = ssfx_test::float_target("test_hdr", kW, kH, gpu::TextureFormat::Rgba16Float, hdr);
        s.material = ssfx_test::float_target("test_material", kW, kH, gpu::TextureFormat::Rgba16Float, mat);
        s.albedo = ssfx_test::float_target("test_albedo", kW, kH, gpu::TextureFormat::Rgba16Float, albedo);
        // A single black texel: a ray that misses adds no environment light, and any colour in the
        // output comes from a screen hit.
        s.env = ssfx_test::float_target("test_env", 1, 1, gpu::TextureFormat::Rgba16Float, {0, 0, 0, 1});
        s.raw = ssfx_test::make_target("test_ssr_rt", kW, kH, gpu::TextureFormat::Rgba16Float,
                                       rt | gpu::TextureUsage::TextureBinding);
        s.hist_a = ssfx_test::make_target("test_ssr_a", kW, kH, gpu::TextureFormat::Rgba16Float,
                                          rt | gpu::TextureUsage::TextureBinding);
        s.hist_b = ssfx_test::make_target("test_ssr_b", kW, kH, gpu::TextureFormat::Rgba16Float,
                                          rt | gpu::TextureUsage::TextureBinding);
        s.velocity = ssfx_test::float_target("test_velocity", kW, kH, gpu::TextureFormat::Rgba16Float,
                                             std::vector<float>(kW * kH * 4, 0.0f));
        return s;
    }
    // The result points into the views of s, so the Scene must stay alive and in place while these
    // inputs are in use.
    SsrInputs inputs(const Scene& s) {
        SsrInputs in;
        in.depth = &s.depth.view;
        in.hdr = &s.hdr.view;
        in.material = &s.material.view;
        in.albedo = &s.albedo.view;
        in.env = &s.env.view;
        in.raw = &s.raw.view;
        in.history = {&s.hist_a.view, &s.hist_b.view};
        in.velocity = &s.velocity.view;
        in.raw_width = kW;
        in.raw_height = kH;
        in.proj = perspective();
        in.inv_proj = inverse(perspective());
        in.view = mat4_identity();
        // The view is the identity, so the inverse projection is also the inverse of the combined
        // matrix, and the previous frame's matrix below is simply the projection.
        in.inv_view_proj = inverse(perspective());
        in.prev_view_proj = perspective();
        in.enabled = true;
        return in;
    }
    // Runs the march alone on a fresh pass and scene, so no result depends on an earlier call, and
    // returns the raw target with colour in the first three channels and the edge fade in alpha.
    std::vector<float> march(float roughness, float wall, float metallic = 1.0f) {
        SsrPass pass = ssr_pass_create(device());
        Scene s = scene(roughness, wall, metallic);
        ssfx_test::submit(
            [&](gpu::CommandEncoder& enc) { ssr_march_record(pass, gpu_context().queue, enc, inputs(s)); });
        return ssfx_test::read_rgba16f(s.raw.texture);
    }
    // The floor pixels whose mirror image lies on the open wall.
    static std::vector<size_t> probe_pixels() {
        // Rows 44 to 49 by columns 24 to 39 give 96 pixels, all on the floor and away from the
        // sides of the screen.
        std::vector<size_t> px;
        for (uint32_t y = 44; y < 50; ++y)
            for (uint32_t x = 24; x < 40; ++x) px.push_back(y * kW + x);
        return px;
    }
};

TEST_F(SsrGpu, RoughnessFadeAndTheLuminanceCap) {
    // Mirror floor, wall of luminance 16: the hit is halved to luminance 8.
    const std::vector<float> mirror = march(0.0f, 16.0f);
    for (const size_t i : probe_pixels()) {
        ASSERT_NEAR(mirror[i * 4 + 3], 1.0f, 1e-3f) << "edge fade " << i;
        ASSERT_NEAR(mirror[i * 4 + 0], 8.0f, 0.02f) << i;
    }
    struct Case {
        float roughness;
        float wall;
        float weight;  // expected colour / wall value
    };
    // The wall value 4 stays below the luminance cap, so only roughness can dim the result.
    // Reflection is still whole at 0.45 and gone by 0.70, which places the fade between the two.
    for (const Case c :
         {Case{0.0f, 4.0f, 1.0f}, Case{0.45f, 4.0f, 1.0f}, Case{0.70f, 4.0f, 0.0f}, Case{0.9f, 4.0f, 0.0f}}) {
        const std::vector<float> out = march(c.roughness, c.wall);
        size_t hits = 0;
        for (const size_t i : probe_pixels()) {
            const float edge = out[i * 4 + 3];
            hits += edge > 0.5f ? 1 : 0;
            // The expected colour is scaled by the pixel's own edge fade, so a hit that is partly
            // faded still has to match. The hit count below keeps this from passing on misses
            // alone: more than 86 of the 96 pixels must hit.
            ASSERT_NEAR(out[i * 4 + 0], c.wall * c.weight * edge, 0.01f) << c.roughness << " " << i;
        }
        if (c.weight > 0) {
            EXPECT_GT(hits, probe_pixels().size() * 9 / 10) << c.roughness;
        }
    }
    // The rough wall gives nothing; a dielectric floor reflects by its Fresnel term only.
    const std::vector<float> dielectric = march(0.0f, 4.0f, 0.0f);
    const size_t i = probe_pixels()[0];
    // A dielectric reflects about 4 % head on and more at a slant. With a wall of 4 the lower
    // limit is about 0.158, and the upper limit of 2 shows it is far from a mirror.
    EXPECT_GT(dielectric[i * 4], 0.04f * 4.0f * 0.99f);
    EXPECT_LT(dielectric[i * 4], 4.0f * 0.5f);
    EXPECT_EQ(mirror[10 * kW + 32], 0.0f) << "the wall itself is rough";
}

TEST_F(SsrGpu, NotANumberMaterialsReflectNothing) {
    // Roughness and metallic of the floor are both NaN. A NaN that reached the output would fail
    // the comparison with 0, because NaN equals nothing.
    const std::vector<float> out = march(NAN, 4.0f, NAN);
    for (const size_t i : probe_pixels())
        for (int c = 0; c < 4; ++c) ASSERT_EQ(out[i * 4 + c], 0.0f) << i;
}

// Four frames of a static mirror floor through the history and its diagnostic channels: the
// first seeds from the current frame (grey), the second keeps the history (green); motion that
// carries every pixel off screen gives the current value (red, no confidence); a floor turned
// rough loses its hits: blend weight 1 (no confidence) and the current value.
TEST_F(SsrGpu, TemporalHistoryAndItsDiagnostics) {
    SsrPass pass = ssr_pass_create(device());
    Scene s = scene(0.0f, 4.0f);
    SsrInputs in = inputs(s);
    in.diagnostics = true;
    struct Frame {
        std::vector<float> history, raw;
        std::vector<uint8_t> reason, confidence;
    };
    // Carries the temporal pass's return value into the next run, as a renderer would from frame
    // to frame, so only the first run has no history.
    bool valid = false;
    auto run = [&](uint64_t index) {
        in.history_index = index;
        in.history_valid = valid;
        in.frame_counter = index;
        ssfx_test::submit([&](gpu::CommandEncoder& enc) {
            // The march must be recorded before the temporal pass, which reads the raw target it
            // fills.
            ssr_march_record(pass, gpu_context().queue, enc, in);
            valid = ssr_temporal_record(pass, gpu_context().queue, enc, in);
        });
        EXPECT_TRUE(valid);
        Frame f;
        // Even indices write history A and odd ones history B, so this picks the texture just
        // written.
        f.history = ssfx_test::read_rgba16f((index & 1) == 0 ? s.hist_a.texture : s.hist_b.texture);
        f.raw = ssfx_test::read_rgba16f(s.raw.texture);
        f.reason = ssfx_test::read_rgba8(pass.diagnostics->textures[0]);
        f.confidence = ssfx_test::read_rgba8(pass.diagnostics->textures[1]);
        return f;
    };
    auto rgb = [](const std::vector<uint8_t>& v, size_t i) {
        return std::array<int, 3>{v[i * 4], v[i * 4 + 1], v[i * 4 + 2]};
    };
    const Frame first = run(0);
    const Frame second = run(1);
    // Two frames have used both directions of the history pair, with one bind group for each.
    EXPECT_EQ(pass.temporal_bgs_created, 2u);
    ASSERT_EQ(pass.diagnostics->textures[0].width(), kW);
    for (const size_t i : probe_pixels()) {
        // A static mirror: the 3 x 3 mean of an even image is the image; the key is positive on hits.
        ASSERT_NEAR(first.history[i * 4], first.raw[i * 4], 0.02f) << i;
        ASSERT_GT(first.history[i * 4 + 3], 0.0f) << i;
        ASSERT_NEAR(second.history[i * 4], first.history[i * 4], 0.02f) << i;
        ASSERT_EQ(rgb(first.reason, i), (std::array<int, 3>{64, 64, 64})) << i;
        // The colours are fractions stored in 8 bits: 0.05, 0.65 and 0.1 become 13, 166 and 26.
        ASSERT_EQ(rgb(second.reason, i), (std::array<int, 3>{13, 166, 26})) << i;
        ASSERT_EQ(first.confidence[i * 4 + 2], 0) << "no confidence in a seeded history";
        // Confidence is in the blue channel. The current weight of 0.1 leaves 0.9, and 0.9 * 255
        // is 229.5, so a tolerance of 1 allows either rounding.
        ASSERT_NEAR(second.confidence[i * 4 + 2], 230, 1) << "1 - alpha 0.1";
    }
    // The rough wall reflects nothing: a miss stores a negative key.
    EXPECT_LT(first.history[(10 * kW + 32) * 4 + 3], 0.0f);

    std::vector<float> away(kW * kH * 4, 0.0f);
    // A shift of 2 in x is larger than the whole 0 to 1 width of texture coordinates, so no pixel
    // can land on screen in the previous frame.
    for (size_t i = 0; i < away.size(); i += 4) away[i] = 2.0f;
    ssfx_test::write_float(s.velocity, kW, kH, gpu::TextureFormat::Rgba16Float, away);
    // The index goes back to 0 for its even parity: history B from the second frame is read and A
    // is written. The history is still valid here, so the rejection comes from the motion alone.
    const Frame moved = run(0);
    for (const size_t i : probe_pixels()) {
        ASSERT_EQ(rgb(moved.reason, i), (std::array<int, 3>{255, 13, 5})) << i;
        ASSERT_EQ(moved.confidence[i * 4 + 2], 0) << i;
        ASSERT_NEAR(moved.history[i * 4], moved.raw[i * 4], 0.02f) << i;
    }
    // Velocity goes back to zero before the floor is made rough, so the next frame can reject its
    // history only because the hits are lost.
    ssfx_test::write_float(s.velocity, kW, kH, gpu::TextureFormat::Rgba16Float, std::vector<float>(kW * kH * 4, 0.0f));
    ssfx_test::write_float(s.material, kW, kH, gpu::TextureFormat::Rgba16Float, materials(0.9f, 1.0f));
    const Frame rough = run(1);
    for (const size_t i : probe_pixels()) {
        ASSERT_EQ(rough.raw[i * 4], 0.0f) << i;
        // The stored reflection was about 4, so an exact 0 proves that none of it was blended in.
        ASSERT_EQ(rough.history[i * 4], 0.0f) << i;
        ASSERT_EQ(rough.confidence[i * 4 + 2], 0) << "the hit was lost: the history is ignored " << i;
        ASSERT_LT(rough.history[i * 4 + 3], 0.0f) << i;
    }

    in.enabled = false;
    ssfx_test::submit([&](gpu::CommandEncoder& enc) {
        ssr_march_record(pass, gpu_context().queue, enc, in);
        // The inputs name no textures at all, so with the effect disabled the temporal pass must
        // return before using them, and it reports no valid history.
        EXPECT_FALSE(ssr_temporal_record(pass, gpu_context().queue, enc, {.enabled = false, .history_valid = false}));
    });
    // Alpha is included, so the disabled march clears the edge fade together with the colour.
    for (const float v : ssfx_test::read_rgba16f(s.raw.texture)) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace alder
