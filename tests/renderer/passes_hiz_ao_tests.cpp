// Hi-Z pyramid and ambient occlusion on the software driver with small targets.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/renderer/passes/hi_z.hpp"
#include "engine/renderer/passes/ssao.hpp"
#include "ssfx_fixture.hpp"

namespace alder {
namespace {

using shader_test::gpu_context;
using ssfx_test::Target;

// Expected values elsewhere write out this matrix's near plane 0.1 and far plane 100 as literals,
// in the 0.5 depth check and in both device_depth lambdas, so these arguments cannot change alone.
Mat4 perspective() { return Mat4(shader_test::mat_perspective(1.0f, 1.0f, 0.1f, 100.0f)); }

// Index l names the same mip in both vectors. The passes are handed views as a contiguous list,
// while the tests read texels and sizes back through levels.
struct Pyramid {
    std::vector<Target> levels;
    std::vector<gpu::TextureView> views;
};

// Level 0 is half the render size, and each later level halves again by shifting, with a floor of
// one texel. A 16 x 12 render gives 8 x 6, 4 x 3, 2 x 1, 1 x 1 and 1 x 1.
Pyramid make_pyramid(uint32_t rw, uint32_t rh) {
    Pyramid p;
    uint32_t w = std::max(1u, rw / 2), h = std::max(1u, rh / 2);
    for (uint32_t l = 0; l < kHizLevels; ++l) {
        // Every level is its own single texture instead of a mip of a shared one. CopySrc is
        // needed for the readback in the tests.
        p.levels.push_back(ssfx_test::make_target(
            "test_hiz", std::max(1u, w >> l), std::max(1u, h >> l), gpu::TextureFormat::R32Float,
            gpu::TextureUsage::TextureBinding | gpu::TextureUsage::StorageBinding | gpu::TextureUsage::CopySrc));
        p.views.push_back(p.levels.back().view);
    }
    return p;
}

// rw and rh are the size of the full depth target, not of level 0. They must be the values given
// to make_pyramid, or the recorded sizes and the level textures disagree.
void build_hiz(HizPass& pass, const Target& depth, const Pyramid& pyr, uint32_t rw, uint32_t rh, const Mat4& proj) {
    ssfx_test::submit([&](gpu::CommandEncoder& enc) {
        hiz_record(pass, gpu_context().queue, enc,
                   {.depth = &depth.view,
                    .levels = pyr.views,
                    .render_width = rw,
                    .render_height = rh,
                    .projection = proj,
                    .downsample = true});
    });
}

class HizGpu : public shader_test::ShaderGpuTest {};

TEST_F(HizGpu, LevelZeroIsTheCpuFormulaSkyIsFarAndCoarseLevelsTakeTheMinimum) {
    const uint32_t rw = 16, rh = 12;
    // Depth constant over 2 x 2 blocks, so the half-resolution sample sees one value.
    std::vector<float> block(8 * 6);
    // 37 and 48 share no factor, so the 48 blocks get 48 different depths, and neighbours are far
    // apart: block 0 is 0.2 and block 1 is about 0.809. A sample taken from the wrong block
    // therefore shows up as a wrong value.
    for (uint32_t i = 0; i < block.size(); ++i) block[i] = 0.2f + 0.79f * float((i * 37) % 48) / 48.0f;
    block[5] = 1.0f;         // cleared sky
    // This is the largest float below 1, 1 - 2^-24, and it must still count as sky. The next
    // entry, 1 - 2^-23, is the float just below it and must not, which pins the threshold between
    // two adjacent floats.
    block[6] = 0.99999994f;  // sky with one unit of slack
    block[7] = 0.99999988f;  // geometry just below it
    std::vector<float> depth(rw * rh);
    for (uint32_t y = 0; y < rh; ++y)
        for (uint32_t x = 0; x < rw; ++x) depth[y * rw + x] = block[(y / 2) * 8 + x / 2];
    const Target d = ssfx_test::depth_target(rw, rh, depth);
    Pyramid pyr = make_pyramid(rw, rh);
    HizPass pass = hiz_pass_create(device());
    build_hiz(pass, d, pyr, rw, rh, perspective());
    const std::vector<float> l0 = ssfx_test::read_r32(pyr.levels[0].texture);
    ASSERT_EQ(l0.size(), 48u);
    for (uint32_t i = 0; i < 48; ++i) {
        // The CPU function is the reference for the shader. The tolerance is absolute up to a
        // depth of 1 and relative beyond it, since linear depths here reach about 100 and sky is
        // larger still.
        const float expect = hiz_linear_depth(block[i], perspective());
        EXPECT_NEAR(l0[i], expect, 1e-5f * std::max(1.0f, expect)) << i;
    }
    EXPECT_EQ(l0[5], kHizSkyZ);
    EXPECT_EQ(l0[6], kHizSkyZ);
    // Block 7 sits almost on the far plane, so its linear depth is close to 100. The bound of 200
    // shows that it went through the division and did not become the sky value.
    EXPECT_LT(l0[7], 200.0f);
    // A depth of 0.5 under the engine's projection is about 0.2 view units away.
    EXPECT_NEAR(hiz_linear_depth(0.5f, perspective()), 0.1f * 100.0f / (100.0f - 0.5f * 99.9f), 1e-5f);
    const std::vector<float> l1 = ssfx_test::read_r32(pyr.levels[1].texture);
    ASSERT_EQ(l1.size(), 4u * 3u);
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 4; ++x) {
            // Texel (x, y) covers the 2 x 2 texels of level 0 starting at (2x, 2y), in rows of 8.
            // For x = 1, y = 2 these are indices 34, 35, 42 and 43. A minimum returns one of its
            // inputs unchanged, so the comparison can be exact, and a sky texel loses to any
            // geometry beside it.
            const float m = std::min({l0[(2 * y) * 8 + 2 * x], l0[(2 * y) * 8 + 2 * x + 1], l0[(2 * y + 1) * 8 + 2 * x],
                                      l0[(2 * y + 1) * 8 + 2 * x + 1]});
            EXPECT_EQ(l1[y * 4 + x], m) << x << "," << y;
        }
    // 2 x 1, then 1 x 1 twice: each the minimum of what lies below.
    const std::vector<float> l2 = ssfx_test::read_r32(pyr.levels[2].texture);
    const std::vector<float> l4 = ssfx_test::read_r32(pyr.levels[4].texture);
    // Level 1 has rows of 4, so its first 2 x 2 group is 0, 1, 4, 5. Its third row takes no part,
    // because 3 rows halve to 1.
    EXPECT_EQ(l2[0], std::min({l1[0], l1[1], l1[4], l1[5]}));
    // Level 3 reduces the two texels of level 2 to one, and level 4 reads that single texel again,
    // so the value must arrive unchanged.
    EXPECT_EQ(l4[0], std::min(l2[0], l2[1]));
}

TEST_F(HizGpu, NonPositiveQuotientsStoreTheFloorAndOneByOneStaysOneByOne) {
    Mat4 proj = perspective();
    // The linear depth is proj[14] / (d + proj[10]). With these entries d = 0.5 gives -0.09 / -0.4
    // = 0.225 and d = 0 gives 0.1, while d = 0.95 gives -0.09 / 0.05 = -1.8, which must be
    // replaced by the floor of 0.0001.
    proj[10] = -0.9f;  // d + p22 > 0 for d > 0.9
    proj[14] = -0.09f;
    const Target d = ssfx_test::depth_target(2, 2, {0.95f, 0.5f, 0.0f, 1.0f});
    Pyramid pyr = make_pyramid(2, 2);
    HizPass pass = hiz_pass_create(device());
    build_hiz(pass, d, pyr, 2, 2, proj);
    const float v = ssfx_test::read_r32(pyr.levels[0].texture)[0];
    // Level 0 is 1 x 1 and samples the centre of the 2 x 2 depth: one of the four.
    const float candidates[4] = {0.0001f, 0.225f, 0.1f, kHizSkyZ};
    // The centre lies on the corner shared by all four texels, so whichever one the sampler picks
    // is accepted. A blend is not: the mean depth 0.6125 would give about 0.313, which matches no
    // candidate.
    EXPECT_TRUE(std::any_of(std::begin(candidates), std::end(candidates), [&](float c) {
        return std::fabs(c - v) < 1e-5f;
    })) << v;
    EXPECT_EQ(hiz_linear_depth(0.95f, proj), 0.0001f);
    // From here on each level has the same 1 x 1 size as the one above it, so the reduction can
    // only see that one texel and must hand it down bit for bit.
    for (uint32_t l = 1; l < kHizLevels; ++l) {
        EXPECT_EQ(pyr.levels[l].texture.width(), 1u);
        EXPECT_EQ(ssfx_test::read_r32(pyr.levels[l].texture)[0], v) << l;
    }
    // Half of 1 rounds down to 0 and is raised to 1, so level 0 is as large as the depth target
    // here. Checking the last level proves the value survived the whole chain.
    const Target d1 = ssfx_test::depth_target(1, 1, {0.5f});
    Pyramid one = make_pyramid(1, 1);
    HizPass pass1 = hiz_pass_create(device());
    build_hiz(pass1, d1, one, 1, 1, perspective());
    EXPECT_NEAR(ssfx_test::read_r32(one.levels[4].texture)[0], hiz_linear_depth(0.5f, perspective()), 1e-5f);
}

// ---- ambient occlusion ----

TEST(SsaoParams, HaltonPhaseAndFirstFrames) {
    // The base 5 digits of the index are mirrored behind the point. 1 gives 1/5, 5 is written 10
    // and gives 1/25 = 0.04, and 7 is written 12 and gives 2/5 + 1/25 = 0.44.
    EXPECT_FLOAT_EQ(halton_base5(1), 0.2f);
    EXPECT_FLOAT_EQ(halton_base5(5), 0.04f);
    EXPECT_FLOAT_EQ(halton_base5(7), 0.44f);
    SsaoFrame f;
    f.ao_width = 400;
    f.ao_height = 300;
    f.radius = 0.75f;
    f.strength = 0.5f;
    f.projection = perspective();
    f.view = Mat4(shader_test::mat_look_at({0, 0, 0}, {1, 0, 0}, {0, 1, 0}));
    f.sun_direction = {1.0f, 0.0f, 0.0f};
    struct Case {
        uint32_t counter;
        uint32_t phase;
        uint32_t first;
        float halton;
    };
    // The phase is the counter modulo 4, and the first-frames flag holds while the counter is
    // below 4. The Halton index is the counter plus one, so counter 4 uses index 5 and expects
    // 0.04. Starting at index 1 avoids the zero that index 0 would give.
    for (const Case c : {Case{0, 0, 1, 0.2f}, Case{3, 3, 1, 0.8f}, Case{4, 0, 0, 0.04f}, Case{6, 2, 0, 0.44f}}) {
        f.counter = c.counter;
        const auto b = ssao_params_bytes(f);
        uint32_t size[4];
        float temporal[4], params[4], proj_z[4], light[4];
        // The offsets restate the uniform layout in blocks of 16 bytes. The block at 64 holds
        // integers and is copied into a uint32_t array; the others read here are floats.
        std::memcpy(params, b.data(), 16);
        std::memcpy(proj_z, b.data() + 32, 16);
        std::memcpy(light, b.data() + 48, 16);
        std::memcpy(size, b.data() + 64, 16);
        std::memcpy(temporal, b.data() + 80, 16);
        EXPECT_EQ(size[0], 400u);
        EXPECT_EQ(size[2], c.phase) << c.counter;
        EXPECT_EQ(size[3], c.first) << c.counter;
        EXPECT_FLOAT_EQ(temporal[0], 0.25f);
        EXPECT_NEAR(temporal[1], c.halton, 1e-6f) << c.counter;
        EXPECT_FLOAT_EQ(params[0], 1.0f / 400.0f);
        EXPECT_FLOAT_EQ(params[2], 0.75f);
        EXPECT_FLOAT_EQ(proj_z[0], f.projection[10]);
        EXPECT_FLOAT_EQ(proj_z[2], 1.0f / f.projection[0]);
        // Looking down +x, the sun along +x is straight ahead: view -z.
        EXPECT_NEAR(light[2], -1.0f, 1e-6f);
        EXPECT_EQ(light[3], 0.0f);
    }
}

class SsaoGpu : public shader_test::ShaderGpuTest {
protected:
    // Holds the targets for one render size. The history index, the frame counter and the cached
    // bind groups live in SsaoPass instead, so a pass that moves on to another rig has to go
    // through ssao_pass_reset first.
    struct Rig {
        Target depth;
        Pyramid pyr;
        Target raw, hist_a, hist_b, filtered, velocity;
        uint32_t aw, ah;
    };
    Rig rig(uint32_t rw, uint32_t rh, const std::vector<float>& depths) {
        Rig r;
        r.depth = ssfx_test::depth_target(rw, rh, depths);
        r.pyr = make_pyramid(rw, rh);
        // This is the same halving as level 0 of make_pyramid, so one occlusion texel corresponds
        // to one Hi-Z texel.
        r.aw = std::max(1u, rw / 2);
        r.ah = std::max(1u, rh / 2);
        const auto usage =
            gpu::TextureUsage::TextureBinding | gpu::TextureUsage::StorageBinding | gpu::TextureUsage::CopySrc;
        r.raw = ssfx_test::make_target("test_ssao_rt", r.aw, r.ah, gpu::TextureFormat::Rgba8Unorm, usage);
        r.hist_a = ssfx_test::make_target("test_ssao_a", r.aw, r.ah, gpu::TextureFormat::Rgba8Unorm, usage);
        r.hist_b = ssfx_test::make_target("test_ssao_b", r.aw, r.ah, gpu::TextureFormat::Rgba8Unorm, usage);
        // The blur output is a render attachment, not a storage texture like the other three,
        // because it is drawn to, and cleared when the effect is off.
        r.filtered = ssfx_test::make_target(
            "test_ssao_blur", r.aw, r.ah, gpu::TextureFormat::Rgba8Unorm,
            gpu::TextureUsage::TextureBinding | gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc);
        // Velocity has the full render size and four floats per texel. All zeros mean a still
        // image, so history is looked up at the same place in the next frame.
        r.velocity = ssfx_test::float_target("test_velocity", rw, rh, gpu::TextureFormat::Rgba16Float,
                                             std::vector<float>(size_t(rw) * rh * 4, 0.0f));
        return r;
    }
    // Records one frame into a single encoder. The order matters: the occlusion pass reads the
    // pyramid built just before it, and the blur reads the raw result. With enabled false the
    // occlusion pass is left out, but the blur is still recorded, since it has to fill the target.
    void run(SsaoPass& pass, HizPass& hiz, Rig& r, uint32_t rw, uint32_t rh, float radius, bool enabled = true) {
        ssfx_test::submit([&](gpu::CommandEncoder& enc) {
            hiz_record(hiz, gpu_context().queue, enc,
                       {.depth = &r.depth.view,
                        .levels = r.pyr.views,
                        .render_width = rw,
                        .render_height = rh,
                        .projection = perspective(),
                        .downsample = true});
            // The occlusion size and the counter are not set on this struct, unlike in the
            // parameter test: the size is passed beside it, and the running counter is kept in the
            // pass.
            SsaoFrame f;
            f.radius = radius;
            f.strength = 1.0f;
            f.projection = perspective();
            f.view = mat4_identity();
            if (enabled) {
                gtao_record(pass, gpu_context().queue, enc,
                            {.hiz = r.pyr.views,
                             .raw = &r.raw.view,
                             .history = {&r.hist_a.view, &r.hist_b.view},
                             .velocity = &r.velocity.view,
                             .ao_width = r.aw,
                             .ao_height = r.ah,
                             .frame = f});
            }
            ssao_blur_record(pass, gpu_context().queue, enc,
                             {.raw = &r.raw.view,
                              .depth = &r.depth.view,
                              .target = &r.filtered.view,
                              .ao_width = r.aw,
                              .ao_height = r.ah,
                              .enabled = enabled});
        });
    }
};

TEST_F(SsaoGpu, SkyIsUnoccludedInRawHistoryAndBlurAndDisabledClearsToOne) {
    const uint32_t rw = 64, rh = 64;
    Rig r = rig(rw, rh, std::vector<float>(rw * rh, 1.0f));
    SsaoPass pass = ssao_pass_create(device());
    HizPass hiz = hiz_pass_create(device());
    run(pass, hiz, r, rw, rh, 1.0f);
    EXPECT_EQ(pass.history_index, 1u);
    EXPECT_EQ(pass.counter, 1u);
    const std::vector<uint8_t> raw = ssfx_test::read_rgba8(r.raw.texture);
    const std::vector<uint8_t> hist = ssfx_test::read_rgba8(r.hist_a.texture);  // index 0 writes A
    const std::vector<uint8_t> blur = ssfx_test::read_rgba8(r.filtered.texture);
    for (size_t i = 0; i < raw.size(); i += 4) {
        // Packs the four bytes into one word so that a single comparison covers the texel: red
        // 255, green 255, blue 0, alpha 255. The unsigned factors matter, since 255 * 0x1000000
        // does not fit in an int.
        ASSERT_EQ(raw[i] * 0x1000000u + raw[i + 1] * 0x10000u + raw[i + 2] * 0x100u + raw[i + 3], 0xFFFF00FFu) << i;
        ASSERT_EQ(hist[i] * 0x1000000u + hist[i + 1] * 0x10000u + hist[i + 2] * 0x100u + hist[i + 3], 0xFFFF00FFu) << i;
        ASSERT_EQ(blur[i] * 0x1000000u + blur[i + 1] * 0x10000u + blur[i + 2] * 0x100u + blur[i + 3], 0xFFFF00FFu) << i;
    }
    // The second dispatch reads A and writes B; the counter leaves the first frames after four.
    EXPECT_EQ(ssfx_test::read_rgba8(r.hist_b.texture)[0], 0) << "B is untouched by the first dispatch";
    run(pass, hiz, r, rw, rh, 1.0f);
    EXPECT_EQ(pass.history_index, 0u);
    EXPECT_EQ(pass.counter, 2u);
    const std::vector<uint8_t> hist_b = ssfx_test::read_rgba8(r.hist_b.texture);
    EXPECT_EQ((std::array<int, 4>{hist_b[0], hist_b[1], hist_b[2], hist_b[3]}), (std::array<int, 4>{255, 255, 0, 255}));
    // A target rebuild restarts both and drops the cached groups.
    ssao_pass_reset(pass);
    EXPECT_EQ(pass.history_index, 0u);
    EXPECT_EQ(pass.counter, 0u);
    EXPECT_FALSE(pass.bind_groups[0]);
    EXPECT_FALSE(pass.bind_groups[1]);
    EXPECT_FALSE(pass.blur_bg);
    // Off: the filtered target reads (1, 1, 1, 1).
    Rig off = rig(rw, rh, std::vector<float>(rw * rh, 0.5f));
    // The depth is geometry, not sky, so nothing but the clear makes this target white. Blue is
    // 255 as well, whereas the enabled path leaves it at 0.
    run(pass, hiz, off, rw, rh, 1.0f, false);
    for (const uint8_t v : ssfx_test::read_rgba8(off.filtered.texture)) ASSERT_EQ(v, 255);
}

// A wall facing the camera with a box standing out of it in the middle: the wall next to the
// box is darker than the open wall, and the open wall and the box face are unoccluded.
TEST_F(SsaoGpu, WallBesideABoxIsDarkerThanTheOpenWall) {
    const uint32_t rw = 128, rh = 128;
    // Device depth of a view distance under the forward-Z projection.
    auto device_depth = [&](float dist) { return (100.0f * (dist - 0.1f)) / (dist * (100.0f - 0.1f)); };
    // The wall is 5 units away and the box face 4.7, a step of 0.3 that is well inside the radius
    // of 2. Render pixels 48 to 79 become occlusion texels 24 to 39, so texel 22 lies on the wall
    // just outside the box.
    std::vector<float> depths(rw * rh, device_depth(5.0f));
    for (uint32_t y = 48; y < 80; ++y)
        for (uint32_t x = 48; x < 80; ++x) depths[y * rw + x] = device_depth(4.7f);
    Rig r = rig(rw, rh, depths);
    SsaoPass pass = ssao_pass_create(device());
    HizPass hiz = hiz_pass_create(device());
    // Four frames take the counter through all four phases. The raw target is overwritten each
    // time, so the checks below see the fourth frame.
    for (int frame = 0; frame < 4; ++frame) run(pass, hiz, r, rw, rh, 2.0f);
    const std::vector<uint8_t> raw = ssfx_test::read_rgba8(r.raw.texture);
    auto ao = [&](uint32_t x, uint32_t y) { return raw[(y * r.aw + x) * 4]; };
    // Confirms that device_depth inverts the linearisation. A distance of 5 gives 490 / 499.5 =
    // 0.98098, and 10 / (100 - 98) leads back to 5.
    EXPECT_NEAR(hiz_linear_depth(device_depth(5.0f), perspective()), 5.0f, 1e-3f);

    EXPECT_GE(ao(4, 4), 250) << "open wall";
    EXPECT_GE(ao(32, 32), 250) << "box face";
    // The bytes are promoted to int before 20 is subtracted, so a dark reference texel gives a
    // negative bound instead of wrapping.
    EXPECT_LT(ao(22, 32), ao(4, 32) - 20) << "wall beside the box";
    EXPECT_LT(ao(32, 22), ao(32, 4) - 20) << "wall above the box";
}

// Open ground receding to the horizon: a plane does not occlude itself, at any distance.
TEST_F(SsaoGpu, OpenGroundIsUnoccluded) {
    const uint32_t rw = 128, rh = 128;
    auto device_depth = [&](float dist) { return (100.0f * (dist - 0.1f)) / (dist * (100.0f - 0.1f)); };
    const Mat4 proj = perspective();
    std::vector<float> depths(rw * rh, 1.0f);
    for (uint32_t y = 0; y < rh; ++y) {
        // Slope of the ray through the centre of the pixel row, per unit of view depth. On a plane
        // one unit below the camera it ends at depth 1 / -dir_y: the bottom row has a slope of
        // about -0.542 and a depth of about 1.85.
        const float dir_y = (1.0f - 2.0f * (float(y) + 0.5f) / float(rh)) / proj[5];
        // Limits the ground to a depth of 50, half the far distance. Rows above the horizon or
        // closer to it keep the cleared depth of 1, which is sky. The first ground row is 66, at
        // about 47 units.
        if (dir_y < -0.02f) {
            for (uint32_t x = 0; x < rw; ++x) depths[y * rw + x] = device_depth(1.0f / -dir_y);
        }
    }
    Rig r = rig(rw, rh, depths);
    SsaoPass pass = ssao_pass_create(device());
    HizPass hiz = hiz_pass_create(device());
    for (int frame = 0; frame < 4; ++frame) run(pass, hiz, r, rw, rh, 0.5f);
    const std::vector<uint8_t> raw = ssfx_test::read_rgba8(r.raw.texture);
    int worst = 255;
    // Starts at occlusion row 34, which is render row 68. Row 33 is the first with ground in it
    // and borders directly on the sky, so it is left out.
    for (uint32_t y = r.ah / 2 + 2; y < r.ah; ++y)
        for (uint32_t x = 0; x < r.aw; ++x) worst = std::min(worst, int(raw[(y * r.aw + x) * 4]));
    EXPECT_GE(worst, 250);
}

TEST_F(SsaoGpu, OneByOneTargetGivesADefinedValue) {
    Rig r = rig(1, 1, {0.5f});
    SsaoPass pass = ssao_pass_create(device());
    HizPass hiz = hiz_pass_create(device());
    run(pass, hiz, r, 1, 1, 1.0f);
    EXPECT_EQ(r.aw, 1u);
    // Every tap clamps onto the one texel: nothing occludes it, and nothing turns into NaN.
    for (const Target* t : {&r.raw, &r.hist_a, &r.filtered}) {
        const std::vector<uint8_t> v = ssfx_test::read_rgba8(t->texture);
        EXPECT_EQ((std::array<int, 4>{v[0], v[1], v[2], v[3]}), (std::array<int, 4>{255, 255, 0, 255}));
    }
}

}  // namespace
}  // namespace alder
