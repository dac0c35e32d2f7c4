// World-space radiance cache: the rebake rules (camera snap, sun direction, sun and sky
// brightness), the bake order, the uniform block, and on the software driver the baked probes
// against the analytic envelope.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "engine/renderer/gi/wsrc_bake.hpp"
#include "engine/renderer/passes/embedded_wgsl.hpp"
#include "scene_fixture.hpp"
#include "shader_support.hpp"
#include "wsrc_reference.hpp"

namespace alder {
namespace {

// Copies the bytes out because the block is a plain byte array, and reading it through a float
// pointer would break alignment and aliasing rules. `at` is a byte offset and must leave four
// bytes before the end.
float f32_at(const std::array<uint8_t, kWsrcBakeParamsBytes>& b, size_t at) {
    float v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// The baseline that the rebake tests change one part at a time. The products matter more than the
// parts: the sun comes to (3, 2.7, 2.4) and the sky to (0.2, 0.25, 0.45).
WsrcLight sunny() {
    WsrcLight l;
    l.sun_direction = {0.0f, 2.0f, 0.0f};  // kept raw: not unit length
    l.sun_intensity = 3.0f;
    l.sun_color = {1.0f, 0.9f, 0.8f};
    l.sky_color = {0.4f, 0.5f, 0.9f};
    l.sky_intensity = 0.5f;
    return l;
}

// Every cascade baked around `camera` with `light`.
WsrcCascades baked_at(const std::array<float, 3>& camera, const WsrcLight& light) {
    // Only the CPU records are filled, with no GPU work. Each stores the centre snapped for its
    // own cascade, so checking again with the same camera and light finds nothing to rebake.
    WsrcCascades c{};
    for (uint32_t i = 0; i < kWsrcCascadeCount; ++i) wsrc_mark_baked(c[i], wsrc_snap_centre(camera, i), light);
    return c;
}

std::array<bool, 3> flags(const WsrcCascades& c) { return {c[0].baked, c[1].baked, c[2].baked}; }

// The steps are 15, 60 and 250 units, and a cascade is dropped only when its snapped centre
// changes. At x = 31 the first two move, since 31 / 60 rounds to 1, while 31 / 250 rounds to 0 and
// the third stays.
TEST(GiWsrc, CascadeCentresFollowTheCameraInHalfExtentSteps) {
    struct Case {
        std::array<float, 3> camera;
        std::array<bool, 3> kept;
    };
    const Case cases[] = {
        {{7.4f, 0.0f, 0.0f}, {true, true, true}},
        {{-7.4f, 7.4f, -7.4f}, {true, true, true}},
        {{7.5f, 0.0f, 0.0f}, {false, true, true}},  // a half step rounds away from zero
        {{7.6f, 0.0f, 0.0f}, {false, true, true}},
        {{0.0f, -7.6f, 0.0f}, {false, true, true}},
        {{0.0f, 0.0f, 29.0f}, {false, true, true}},
        {{0.0f, 31.0f, 0.0f}, {false, false, true}},
        {{-126.0f, 0.0f, 0.0f}, {false, false, false}},
    };
    for (const Case& c : cases) {
        WsrcCascades cascades = baked_at({0.0f, 0.0f, 0.0f}, sunny());
        // The camera moves away from a bake at the origin while the light stays the same, so a
        // cleared flag can only come from the snap.
        wsrc_invalidate(cascades, c.camera, sunny());
        EXPECT_EQ(flags(cascades), c.kept) << c.camera[0] << " " << c.camera[1] << " " << c.camera[2];
    }
    // Each axis rounds on its own: 7.6 / 15 = 0.51 goes to 1 step, and 22.4 / 15 = 1.49 also goes
    // to 1, which gives 15 for both.
    EXPECT_EQ(wsrc_snap_centre({7.6f, -7.6f, 22.4f}, 0), (std::array<float, 3>{15.0f, -15.0f, 15.0f}));
    EXPECT_EQ(wsrc_snap_centre({-30.0f, 89.0f, 91.0f}, 1), (std::array<float, 3>{-60.0f, 60.0f, 120.0f}));
    // Just under and exactly on the half step: 124.9 / 250 rounds to 0, while -125 / 250 = -0.5
    // rounds away from zero to -1 step, or -250.
    EXPECT_EQ(wsrc_snap_centre({124.9f, 0.0f, -125.0f}, 2), (std::array<float, 3>{0.0f, 0.0f, -250.0f}));
}

TEST(GiWsrc, SunTurnsPastTheToleranceRebakeEveryCascadeLowestFirst) {
    const float deg = 3.14159265f / 180.0f;
    for (const auto& [angle, kept] : {std::pair{0.5f, true}, std::pair{1.5f, false}}) {
        WsrcCascades cascades = baked_at({1.0f, 2.0f, 3.0f}, sunny());
        WsrcLight turned = sunny();
        // The length is 5 where the bake had 2, so the kept case at half a degree also shows that
        // only the angle counts, not the length of the vector.
        turned.sun_direction = {0.0f, 5.0f * std::cos(angle * deg), 5.0f * std::sin(angle * deg)};
        wsrc_invalidate(cascades, {1.0f, 2.0f, 3.0f}, turned);
        EXPECT_EQ(flags(cascades), (std::array<bool, 3>{kept, kept, kept})) << angle;
        if (kept) continue;
        // One cascade a frame, in order 0, 1, 2; then nothing is due.
        for (uint32_t frame = 0; frame < 3; ++frame) {
            // Runs before each pick, as in a real frame. Cascades baked in earlier rounds must
            // survive it because their records now hold the turned sun; otherwise cascade 0 would
            // be picked again and the others would starve.
            wsrc_invalidate(cascades, {1.0f, 2.0f, 3.0f}, turned);
            const std::optional<uint32_t> next = wsrc_next_cascade(cascades);
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(*next, frame);
            wsrc_mark_baked(cascades[*next], wsrc_snap_centre({1.0f, 2.0f, 3.0f}, *next), turned);
        }
        wsrc_invalidate(cascades, {1.0f, 2.0f, 3.0f}, turned);
        EXPECT_FALSE(wsrc_next_cascade(cascades).has_value());
        // The stored y is about 4.998 for the raw vector and would be about 0.9997 for a unit one.
        EXPECT_EQ(cascades[2].sun[1], turned.sun_direction[1]) << "the raw direction is stored";
    }
}

TEST(GiWsrc, BrightnessChangesPastFivePercentRebake) {
    struct Case {
        float sun_scale, sky_scale, sky_color_scale;
        bool kept;
    };
    // The 4 and 6 percent steps lie on either side of the limit in both directions: a sun of 3
    // going to 3.12 or 2.88 is kept, while 3.18 or 2.82 is not.
    const Case cases[] = {
        {1.04f, 1.0f, 1.0f, true}, {1.06f, 1.0f, 1.0f, false}, {0.96f, 1.0f, 1.0f, true},
        {0.94f, 1.0f, 1.0f, false}, {1.0f, 1.04f, 1.0f, true}, {1.0f, 1.06f, 1.0f, false},
        {1.0f, 1.0f, 1.06f, false},  // the sky colour counts as much as its intensity
    };
    for (const Case& c : cases) {
        WsrcCascades cascades = baked_at({}, sunny());
        WsrcLight l = sunny();
        l.sun_intensity *= c.sun_scale;
        l.sky_intensity *= c.sky_scale;
        for (float& k : l.sky_color) k *= c.sky_color_scale;
        wsrc_invalidate(cascades, {}, l);
        EXPECT_EQ(flags(cascades), (std::array<bool, 3>{c.kept, c.kept, c.kept}))
            << c.sun_scale << " " << c.sky_scale << " " << c.sky_color_scale;
    }
    // A sun and sky of 0 stay baked while they stay 0 (the relative test has a floor).
    WsrcLight dark = sunny();
    // The reference value is 0 here, where a purely relative comparison has nothing to divide by,
    // so an unchanged dark scene could otherwise be rebaked again and again.
    dark.sun_intensity = dark.sky_intensity = 0.0f;
    WsrcCascades cascades = baked_at({}, dark);
    wsrc_invalidate(cascades, {}, dark);
    EXPECT_EQ(flags(cascades), (std::array<bool, 3>{true, true, true}));
}

TEST(GiWsrc, NonFiniteCameraAndLightDoNoHarm) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    WsrcCascades cascades = baked_at({}, sunny());
    for (const std::array<float, 3>& camera :
         {std::array<float, 3>{nan, 0.0f, 0.0f}, std::array<float, 3>{0.0f, inf, 0.0f}}) {
        // A position that is not finite has no snapped centre to compare, so the existing bakes
        // are kept. One bad component is enough, and the same cascades go through both cameras.
        wsrc_invalidate(cascades, camera, sunny());
        EXPECT_EQ(flags(cascades), (std::array<bool, 3>{true, true, true})) << "no rebake that frame";
    }
    WsrcLight bad = sunny();
    bad.sun_direction = {nan, inf, nan};
    bad.sun_intensity = nan;
    bad.sky_color = {nan, 0.5f, 0.5f};
    WsrcBakeInputs in;
    in.light = bad;
    const auto p = wsrc_bake_params(in, 0, {0.0f, 0.0f, 0.0f});
    // The first 48 bytes hold the direction, the intensity and the sun and sky colours. Each float
    // is checked because a single NaN in a uniform would spread through the shader's sums.
    for (size_t at = 0; at < 48; at += 4) EXPECT_TRUE(std::isfinite(f32_at(p, at))) << at;
    EXPECT_EQ(f32_at(p, 12), 0.0f) << "intensity 0";
    EXPECT_EQ(f32_at(p, 16), 0.0f) << "so the sun adds nothing";
    // A NaN sun counts as a change for baked cascades, and the stored record stays finite.
    wsrc_invalidate(cascades, {}, bad);
    // NaN needs care because a test such as "difference > limit" is false for it and would leave
    // the old bake in place. Cascade 0 being next shows that its flag was cleared.
    EXPECT_EQ(wsrc_next_cascade(cascades), std::optional<uint32_t>(0));
    wsrc_mark_baked(cascades[0], {}, bad);
    // A NaN kept in the record would make later comparisons fail even after the light became valid
    // again.
    for (const float v : cascades[0].sun) EXPECT_TRUE(std::isfinite(v));
}

// Pins the byte layout shared with the shader, for shadow cascades that are valid and not valid. A
// field that moves here has to move in the shader's struct as well.
TEST(GiWsrc, BakeParamsBytes) {
    WsrcBakeInputs in;
    in.light = sunny();
    in.light.sun_direction = {3.0f, 0.0f, 4.0f};
    in.light.sky_intensity = -2.0f;  // a negative intensity gives no sky
    in.ground_albedo = {0.3f, 0.25f, 0.2f};
    in.splits = {8.0f, 25.0f, 80.0f};
    for (size_t k = 0; k < 3; ++k) {
        in.shadow_vps[k] = mat4_identity();
        // Gives each matrix its own first element, 2, 3 and 4, so a swapped or repeated matrix
        // shows up in the check at 64 + 64k.
        in.shadow_vps[k][0] = float(k + 2);
    }
    const float inf = std::numeric_limits<float>::infinity();
    for (const bool valid : {false, true}) {
        in.cascades_valid = valid;
        const auto p = wsrc_bake_params(in, 2, {0.0f, 250.0f, -500.0f});
        // The direction (3, 0, 4) has length 5 and is written as (0.6, 0, 0.8). The sun colour is
        // already multiplied by the intensity of 3, the negative sky is clamped to 0, and the last
        // four floats are the cascade's centre and its extent of 500.
        const float expect_head[] = {0.6f, 0.0f, 0.8f, 3.0f, 3.0f, 2.7f, 2.4f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                     0.0f, 250.0f, -500.0f, 500.0f};
        for (size_t i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(f32_at(p, 4 * i), expect_head[i]) << 4 * i;
        for (size_t k = 0; k < 3; ++k)
            EXPECT_EQ(f32_at(p, 64 + 64 * k), valid ? float(k + 2) : 1.0f) << "matrix " << k;
        EXPECT_EQ(f32_at(p, 64 + 4), 0.0f);
        // Splits follow the three matrices, at 64 + 3 x 64 = 256. Without valid cascades they are
        // infinite and the matrices are identity, so the values set in `in` must not reach the
        // block.
        EXPECT_EQ(f32_at(p, 256), valid ? 8.0f : inf);
        EXPECT_EQ(f32_at(p, 264), valid ? 80.0f : inf);
        const float tail[] = {0.0f, 2.0f, valid ? 1.0f : 0.0f, 2.0f, 0.0f, 0.3f, 0.25f, 0.2f, 0.0f};
        for (size_t i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(f32_at(p, 268 + 4 * i), tail[i]) << 268 + 4 * i;
    }
}

// On the software driver: a bake's interior texels against the envelope, its border texels
// against the interior texels they wrap to, and the directional shadow inside and outside the
// widest cascade's box.
class GiWsrcGpu : public scene_test::SceneGpuTest {
protected:
    // The base set-up comes first because it provides the device. The cache is then created and
    // the shadow maps are cleared and submitted, so a later bake samples defined depths.
    void SetUp() override {
        SceneGpuTest::SetUp();
        cache_ = wsrc_cache_create(device(), passes_wgsl::ssgi_common);
        for (uint32_t c = 0; c < 3; ++c) {
            depth_[c] = device().create_texture({.label = "wsrc test cascade",
                                                 .size = {4, 4, 1},
                                                 .format = gpu::TextureFormat::Depth32Float,
                                                 .usage = gpu::TextureUsage::TextureBinding |
                                                          gpu::TextureUsage::RenderAttachment});
            shadows_.views[c] = depth_[c].create_view();
        }
        // With LessEqual and maps cleared to 1, a reference depth from 0 to 1 passes the
        // comparison and counts as lit. Darkness in these tests therefore comes from lying outside
        // the box, not from an occluder.
        shadows_.sampler = device().create_sampler(
            {.label = "wsrc test comparison", .compare = gpu::CompareFunction::LessEqual});
        auto enc = device().create_command_encoder({.label = "wsrc test clear"});
        for (uint32_t c = 0; c < 3; ++c) {
            // No draw is recorded: beginning and ending the pass is enough to clear the attachment
            // to 1.
            gpu::RenderPassEncoder clear = enc.begin_render_pass(
                {.label = "wsrc test cascade clear",
                 .depth_stencil_attachment =
                     gpu::RenderPassDepthStencilAttachment{.view = shadows_.views[c], .depth_clear_value = 1.0f}});
            clear.end();
        }
        queue().submit(enc.finish());
    }
    // One call stands for one frame and bakes at most one cascade, returning its index, or nothing
    // when the bake is paused. The encoder is submitted in either case, and the cache keeps its
    // progress for the next call.
    std::optional<uint32_t> bake(const WsrcBakeInputs& in) {
        auto enc = device().create_command_encoder({.label = "wsrc test bake"});
        const std::optional<uint32_t> baked = wsrc_bake_record(cache_, queue(), enc, in, shadows_);
        queue().submit(enc.finish());
        return baked;
    }
    // The 10 x 10 RGBA texels of one probe's tile.
    std::vector<float> tile(uint32_t cascade, uint32_t px, uint32_t py, uint32_t pz) {
        return wsrc_test::atlas_tile(device(), queue(), cache_.atlas, cascade, px, py, pz);
    }
    // Holds both the cascade records and the atlas, so successive bakes in one test advance from
    // cascade 0 to cascade 1.
    WsrcCache cache_;
    std::array<gpu::Texture, 3> depth_;
    WsrcShadows shadows_;
};

// The analytic radiance along `dir` with sun visibility `shadow`.
std::array<double, 3> envelope(const WsrcBakeInputs& in, const std::array<double, 3>& dir, double shadow) {
    const WsrcLight& l = in.light;
    const auto& s = l.sun_direction;
    // The sun is normalised here because inputs keep it raw. A zero vector would divide by zero,
    // so callers must give a real direction.
    const double len = std::sqrt(double(s[0]) * s[0] + double(s[1]) * s[1] + double(s[2]) * s[2]);
    const double sd[3] = {s[0] / len, s[1] / len, s[2] / len};
    const double cos_sun = std::max(dir[0] * sd[0] + dir[1] * sd[1] + dir[2] * sd[2], 0.0);
    // `up` is 1 straight up, 0.5 at the horizon and 0 straight down, and `down` is 0 for any
    // direction above the horizon. Both are squared below, so the horizon receives a quarter of
    // the sky and no ground light.
    const double up = std::clamp(dir[1] * 0.5 + 0.5, 0.0, 1.0), down = std::clamp(-dir[1], 0.0, 1.0);
    std::array<double, 3> out{};
    for (size_t k = 0; k < 3; ++k) {
        const double sun = double(l.sun_color[k]) * l.sun_intensity, sky = double(l.sky_color[k]) * l.sky_intensity;
        // Three terms: the sun's cosine lobe, the sky, and light bounced off the ground. For
        // `gpu_inputs`, red straight down and unshadowed is 0.3 x (3 x 0.808 + 0.5 x 0.2), about
        // 0.757. The shadow scales both sun parts but leaves the sky alone.
        out[k] = sun * cos_sun * shadow + sky * up * up +
                 in.ground_albedo[k] * (sun * std::max(sd[1], 0.0) * shadow + 0.5 * sky) * down * down;
    }
    return out;
}

WsrcBakeInputs gpu_inputs() {
    WsrcBakeInputs in;
    in.light = sunny();
    in.light.sun_direction = {0.3f, 0.8f, -0.5f};
    // Less than 7.5 from the origin on each axis, so the cascades are centred at (0, 0, 0) and
    // probe positions can be worked out by hand.
    in.camera = {3.0f, 1.0f, -2.0f};
    in.ground_albedo = {0.3f, 0.25f, 0.2f};
    return in;
}

// Compares the 8 x 8 interior octels with the formula; the border is checked elsewhere. The fourth
// channel must equal the visibility exactly, which works because callers pass 0 or 1.
void expect_envelope(const std::vector<float>& t, const WsrcBakeInputs& in, double shadow, const char* what) {
    for (uint32_t oy = 0; oy < 8; ++oy)
        for (uint32_t ox = 0; ox < 8; ++ox) {
            const std::array<double, 3> want = envelope(in, wsrc_test::oct_direction(ox, oy), shadow);
            // Skips the one-texel border: octel (0, 0) is texel (1, 1) and starts at float (1 x 10
            // + 1) x 4 = 44, and octel (7, 7) starts at 352.
            const size_t at = (size_t(oy + 1) * kWsrcTileTexels + ox + 1) * 4;
            for (size_t k = 0; k < 3; ++k)
                EXPECT_NEAR(t[at + k], want[k], 2e-3 * std::max(1.0, want[k])) << what << " octel " << ox << "," << oy;
            EXPECT_EQ(t[at + 3], float(shadow)) << what;
        }
}

TEST_F(GiWsrcGpu, ProbesHoldTheEnvelopeAndTheirBordersWrap) {
    WsrcBakeInputs in = gpu_inputs();
    in.scene_busy = true;
    EXPECT_FALSE(bake(in).has_value()) << "pending scene work pauses the bake";
    in.scene_busy = false;
    // The paused call must not use up a turn, so the first cascade baked afterwards is still 0.
    EXPECT_EQ(bake(in), std::optional<uint32_t>(0));
    EXPECT_EQ(bake(in), std::optional<uint32_t>(1));
    EXPECT_EQ(cache_.cascades[1].centre, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
    for (const auto& [cascade, p] : {std::pair{0u, std::array<uint32_t, 3>{3, 7, 11}},
                                     std::pair{1u, std::array<uint32_t, 3>{15, 0, 4}}}) {
        const std::vector<float> t = tile(cascade, p[0], p[1], p[2]);
        // 10 x 10 texels of 4 floats. This is an assertion because the code below indexes the
        // vector without range checks.
        ASSERT_EQ(t.size(), size_t(400));
        expect_envelope(t, in, 1.0, cascade == 0 ? "cascade 0" : "cascade 1");
        auto texel = [&](uint32_t x, uint32_t y) {
            const size_t at = (size_t(y) * kWsrcTileTexels + x) * 4;
            return std::array<float, 4>{t[at], t[at + 1], t[at + 2], t[at + 3]};
        };
        // Border texel -> the tile texel of the interior octel it repeats.
        struct Wrap {
            uint32_t bx, by, ix, iy;
        };
        // On an edge, the coordinate across it moves one texel inwards and the one along it
        // becomes 9 minus itself: (3, 0) reads (6, 1) and (0, 2) reads (1, 7). A corner takes the
        // diagonally opposite interior corner. Filtering across the tile's edge then blends octels
        // that are neighbours on the sphere.
        const Wrap wraps[] = {
            {0, 0, 8, 8}, {0, 9, 8, 1}, {9, 0, 1, 8}, {9, 9, 1, 1},  // corners fold twice
            {3, 0, 6, 1}, {3, 9, 6, 8}, {0, 2, 1, 7}, {9, 6, 8, 3},  // edges mirror along the edge
        };
        // Exact equality is intended: a border texel has to repeat the interior value, not come
        // close to it.
        for (const Wrap& w : wraps)
            EXPECT_EQ(texel(w.bx, w.by), texel(w.ix, w.iy)) << "border " << w.bx << "," << w.by;
    }
    EXPECT_NE(tile(0, 3, 7, 11)[(1 * 10 + 1) * 4], tile(0, 3, 7, 11)[(8 * 10 + 8) * 4])
        << "the fixture's octels differ, so the wrap checks can fail";
}

TEST_F(GiWsrcGpu, TheWidestShadowCascadeShadesProbesInsideItsBoxOnly) {
    WsrcBakeInputs in = gpu_inputs();
    // Needed for the matrices and splits below to reach the shader at all; the parameter block
    // replaces them with identity and infinity otherwise.
    in.cascades_valid = true;
    in.splits = {8.0f, 25.0f, 80.0f};
    // An orthographic box of +-20 units around the origin, depth 0..1 along +z.
    Mat4 box = mat4_identity();
    // x = 20 maps to 1 and z from -20 to 20 maps to depth 0 to 1. Cascade 0 reaches 15 units from
    // its centre, so its x goes up to 0.75 and stays inside.
    box[0] = box[5] = 1.0f / 20.0f;
    box[10] = 1.0f / 40.0f;
    box[14] = 0.5f;
    in.shadow_vps = {mat4_identity(), mat4_identity(), box};
    ASSERT_EQ(bake(in), std::optional<uint32_t>(0));
    // Cascade 1 spans 120 units with probes 7.5 apart, so its first probe is at -60 + 3.75 =
    // -56.25. That maps to about -2.8, far outside the box, and only the sky terms of the envelope
    // remain.
    ASSERT_EQ(bake(in), std::optional<uint32_t>(1));
    // Cascade 0's probes lie inside the box and see the cleared (far) map: lit.
    expect_envelope(tile(0, 8, 8, 8), in, 1.0, "inside");
    // Cascade 1's corner probe at -56.25 lies outside it: no sun.
    expect_envelope(tile(1, 0, 0, 0), in, 0.0, "outside");
}

}  // namespace
}  // namespace alder
