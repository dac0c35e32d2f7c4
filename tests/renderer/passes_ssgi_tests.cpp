// Screen-space GI probes: the records, the backend choice and its message, the cache seed and
// fade, and the probe pipeline with its diagnostics on the software driver.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/formats.hpp"
#include "engine/renderer/passes/hi_z.hpp"
#include "engine/renderer/passes/ssgi.hpp"
#include "ssfx_fixture.hpp"

namespace alder {
namespace {

using shader_test::gpu_context;
using ssfx_test::Target;

// Near 0.1 and far 100 are repeated as constants in SsgiGpu::device_depth, so changing one without
// the other puts the synthetic depth out of step with the projection. Element [5] is the vertical
// scale that rig() divides by to turn a screen row into a view slope.
Mat4 perspective() { return Mat4(shader_test::mat_perspective(1.0f, 1.0f, 0.1f, 100.0f)); }

// Two separate rules are checked: which backend a set of capabilities leads to, and that the log
// gets a line only when the announced backend changes.
TEST(SsgiBackend, ChoiceAndTheOnceOnlyMessage) {
    struct Case {
        SsgiBackendInputs in;
        const char* name;
    };
    // The ray-query backend loses its place as soon as the acceleration structure or the pipeline
    // is absent. A clipmap alone is not enough for the distance-field backend: the second clipmap
    // row has no instance data and falls back to the screen trace.
    const Case cases[] = {
        {{}, "hiz-screen"},
        {{.ray_query = true, .hw_pipeline = true, .acceleration_structure = true, .instance_data = true},
         "hw-ray-query"},
        {{.ray_query = true,
          .hw_pipeline = true,
          .acceleration_structure = false,
          .instance_data = true,
          .clipmap = true},
         "sdf-clipmap"},
        {{.clipmap = true}, "hiz-screen"},
        {{.ray_query = true, .hw_pipeline = false, .acceleration_structure = true, .instance_data = true},
         "hiz-screen"},
    };
    for (const Case& c : cases) EXPECT_STREQ(ssgi_backend_name(ssgi_choose_backend(c.in)), c.name);

    // The pass carries the memory of what was last announced, so the same SsgiPass must be used
    // for all three calls. The return value says whether a line was written: true for the first
    // call, false for the repeat, true again once the backend changes.
    SsgiPass p;
    std::FILE* log = std::tmpfile();
    EXPECT_TRUE(ssgi_backend_announce(p, SsgiBackend::HizScreen, log));
    EXPECT_FALSE(ssgi_backend_announce(p, SsgiBackend::HizScreen, log));
    EXPECT_TRUE(ssgi_backend_announce(p, SsgiBackend::SdfClipmap, log));
    // C streams need a repositioning call between writing and reading, and the read must start at
    // the first line in any case.
    std::rewind(log);
    char buf[256] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, log);
    std::fclose(log);
    // Comparing the whole text, not just searching it, also proves that the repeated announcement
    // wrote nothing.
    EXPECT_EQ(std::string(buf, n), "alder: ssgi trace backend = hiz-screen\nalder: ssgi trace backend = sdf-clipmap\n");
}

TEST(SsgiRecords, CacheSeedFadeAndCameraMotion) {
    // FNV-1a 64 of sixteen zero bytes, folded.
    uint64_t h = 0xcbf29ce484222325ull;
    // The input bytes are all zero, so the XOR changes nothing and each round is only the
    // multiplication by the FNV prime. Sixteen rounds cover the four 32-bit words of the argument.
    for (int i = 0; i < 16; ++i) h = (h ^ 0) * 0x100000001b3ull;
    // Folding XORs the upper and lower halves of the 64-bit hash. The lower bound of 1 keeps the
    // seed from being 0.
    EXPECT_EQ(ssgi_cache_seed({0, 0, 0, 0}), std::max(uint32_t(h >> 32) ^ uint32_t(h), 1u));
    // The same words in a different order must give different seeds, which a plain sum or XOR of
    // the words would not do.
    EXPECT_NE(ssgi_cache_seed({1, 0, 0, 0}), ssgi_cache_seed({0, 1, 0, 0}));
    EXPECT_GE(ssgi_cache_seed({0xffffffffu, 7, 9, 11}), 1u);
    float fade = 0.0f;
    // Each enabled step adds 1/48, so 47 steps give about 0.979. The sum is built from rounded
    // floats, hence the tolerance here.
    for (int i = 0; i < 47; ++i) fade = ssgi_fade_step(fade, true);
    EXPECT_NEAR(fade, 47.0f / 48.0f, 1e-5f);
    // The first of these two steps reaches 48/48 and the second would pass it. The result must be
    // exactly 1, so the step clamps.
    fade = ssgi_fade_step(ssgi_fade_step(fade, true), true);
    EXPECT_EQ(fade, 1.0f);
    // Switching off does not fade out: one disabled step drops the value from 1 straight to 0.
    EXPECT_EQ(ssgi_fade_step(fade, false), 0.0f);
    Mat4 a = mat4_identity(), b = a;
    EXPECT_FALSE(mat4_pair_differs(a, b));
    // The tolerance of the comparison lies between 5e-7, which counts as equal, and 2e-6, which
    // counts as different.
    b[13] += 2e-6f;
    EXPECT_TRUE(mat4_pair_differs(a, b));
    b = a;
    // This b, 5e-7 away from the identity, is used again below as the previous view matrix, so its
    // value matters beyond the next check.
    b[13] += 5e-7f;
    EXPECT_FALSE(mat4_pair_differs(a, b));

    // One SsgiFrame is changed step by step and fed to each record builder in turn, so the order
    // of the blocks below matters: every block starts from the fields the earlier ones left
    // behind.
    SsgiFrame f;
    f.half_width = 32;
    f.half_height = 24;
    f.grid_width = 4;
    f.grid_height = 3;
    f.proj = perspective();
    f.view = mat4_identity();
    f.prev_view = b;
    // The counter is larger than both wrap lengths used below: 4113 % 16 is 1 and 4113 % 4096 is
    // 17, so a builder that forgot to wrap would be caught.
    f.frame_counter = 4113;
    f.reset = true;
    const auto r = ssgi_resolve_params(f);
    float params[4], temporal[4];
    // Offsets here are bytes into the uniform record: 160 is float 40 and 176 is float 44. They
    // have to follow the shader's struct whenever that changes.
    std::memcpy(params, r.data() + 160, 16);
    std::memcpy(temporal, r.data() + 176, 16);
    EXPECT_EQ(params[2], 1.0f) << "current-weight floor after a reset";
    EXPECT_EQ(params[3], 0.0f) << "a change of 5e-7 is no camera motion";
    EXPECT_EQ(temporal[0], float(4113 % 16));
    f.reset = false;
    // The identity has 1 here, so the previous view now differs far beyond the tolerance and the
    // motion flag must go to 1. With the reset gone, the current-weight floor drops to 0.
    f.prev_view[0] = 2.0f;
    // The returned record is a temporary that lives until the end of this statement, so copying
    // straight out of it is valid; keeping the pointer for later would not be.
    std::memcpy(params, ssgi_resolve_params(f).data() + 160, 16);
    EXPECT_EQ(params[2], 0.0f);
    EXPECT_EQ(params[3], 1.0f);
    const auto t = ssgi_temporal_params(f);
    float tp[12];
    uint32_t wc[4];
    // The temporal record is twelve floats followed by four unsigned words from byte 48. The words
    // are copied into integers because reading them as floats would give meaningless values.
    std::memcpy(tp, t.data(), 48);
    std::memcpy(wc, t.data() + 48, 16);
    // Without a reset, the blend weight of the new sample is one sixteenth, the same length as the
    // 16-frame phase in tp[9].
    EXPECT_EQ(tp[0], 1.0f / 16.0f);
    EXPECT_EQ(tp[1], 0.0f);
    EXPECT_EQ(tp[2], 4.0f);
    EXPECT_EQ(tp[7], perspective()[0]);
    EXPECT_EQ(tp[9], float(4113 % 16));
    EXPECT_EQ(wc[0], 0u) << "no world cache without the hardware backend";
    // The hardware backend's cache capacity, and its coherent-lighting word: card lighting on and
    // the fade at 0.999 or more.
    f.cache_capacity = 48;
    // The first row has everything but the hardware backend and gets neither capacity nor coherent
    // lighting. The other rows show that capacity depends on the backend alone, while the coherent
    // word also needs card lighting and enough fade: 0.999 passes and 0.99 does not.
    const struct {
        bool hw, cards;
        float fade;
        uint32_t capacity, coherent;
    } words[] = {{false, true, 1.0f, 0, 0}, {true, true, 1.0f, 48, 1}, {true, true, 0.999f, 48, 1},
                 {true, true, 0.99f, 48, 0}, {true, false, 1.0f, 48, 0}};
    for (const auto& c : words) {
        f.hw_backend = c.hw;
        f.card_lighting = c.cards;
        f.fade = c.fade;
        std::memcpy(wc, ssgi_temporal_params(f).data() + 48, 16);
        EXPECT_EQ(wc[0], c.capacity) << c.hw << c.cards << c.fade;
        EXPECT_EQ(wc[3], c.coherent) << c.hw << c.cards << c.fade;
    }
    // Puts the swept fields back, so that the placement and trace records below are built for a
    // frame without the hardware backend.
    f.hw_backend = f.card_lighting = false;
    f.fade = 0.0f;
    const auto place = ssgi_place_params(f);
    float pp[4];
    std::memcpy(pp, place.data() + 96, 16);
    // Placement wraps the counter at 4096, not 16 as the temporal and resolve records do, so 4113
    // becomes 17.
    EXPECT_EQ(pp[0], float(4113 % 4096));
    // prev_view still differs from view at this point, so the zero is not simply the result of a
    // still camera.
    EXPECT_EQ(pp[2], 0.0f) << "the camera-moving flag is written 0";
    const auto trace = ssgi_trace_params(f);
    float sp[4];
    std::memcpy(sp, trace.data() + 560, 16);
    EXPECT_EQ(sp[0], 0.002f);
    // The last component is the instance count, still at its default here; the same slot is read
    // again below once gi_instances is 7.
    EXPECT_EQ(sp[3], 0.0f);
    // The distance-field trace's scene: clipmap centre and extent, three cascades, instance count.
    f.clipmap = {1.25f, 0.0f, -2.5f, 40.0f};
    // Each cascade is a centre and an extent. The third one has extent 0, which marks it as
    // absent.
    f.wsrc_cascades = {{{1, 2, 3, 30.0f}, {4, 5, 6, 120.0f}, {0, 0, 0, 0.0f}}};
    f.gi_instances = 7;
    const auto sdf = ssgi_trace_params(f);
    float cm[16];
    // Sixteen floats from byte 288: the clipmap in cm[0..3], then one group of four per cascade.
    // The extents therefore land in cm[7], cm[11] and cm[15].
    std::memcpy(cm, sdf.data() + 288, 64);
    EXPECT_EQ(cm[0], 1.25f);
    EXPECT_EQ(cm[2], -2.5f);
    EXPECT_EQ(cm[3], 40.0f);
    EXPECT_EQ(cm[6], 3.0f);
    EXPECT_EQ(cm[7], 30.0f);
    EXPECT_EQ(cm[11], 120.0f);
    EXPECT_EQ(cm[15], 0.0f) << "no third cascade";
    std::memcpy(sp, sdf.data() + 560, 16);
    EXPECT_EQ(sp[3], 7.0f);
}

// A floor at y = -1 meeting a bright wall at z = -6 (or an empty sky), seen from the origin.
class SsgiGpu : public shader_test::ShaderGpuTest {
protected:
    static constexpr uint32_t kW = 128, kH = 128;
    // Owns all textures and buffers of one test scene. The views in hiz belong to the textures in
    // hiz_levels, and frame() passes pointers into this struct, so a Rig must outlive every frame
    // recorded with it.
    struct Rig {
        Target depth, hdr, velocity, radiance, hist[2], resolve[2];
        std::vector<Target> hiz_levels;
        std::vector<gpu::TextureView> hiz;
        gpu::Buffer probes;
        Size2 half, grid;
    };
    // Maps a distance along -z to the depth value the projection would write: 0 at the near
    // distance 0.1, 1 at the far distance 100, and about 0.984 for the wall at 6.
    static float device_depth(float dist) { return (100.0f * (dist - 0.1f)) / (dist * (100.0f - 0.1f)); }
    // Builds the scene on the CPU, analytically per pixel, instead of rendering it, so the
    // expected depth and light at each pixel are known exactly.
    Rig rig(bool sky) {
        Rig r;
        r.half = half_size({kW, kH});
        r.grid = probe_grid({kW, kH});
        // Depth starts at 1, the far plane, and colour at black. With sky set, only alpha is
        // filled in and the depth stays at the far plane everywhere.
        std::vector<float> depth(kW * kH, 1.0f), hdr(kW * kH * 4, 0.0f);
        for (uint32_t y = 0; y < kH; ++y)
            for (uint32_t x = 0; x < kW; ++x) {
                const size_t i = y * kW + x;
                hdr[i * 4 + 3] = 1.0f;
                if (sky) continue;
                // Takes the pixel's centre to normalised coordinates, with row 0 at the top and
                // therefore near +1.
                const float ndc_y = 1.0f - 2.0f * (float(y) + 0.5f) / float(kH);
                const float dir_y = ndc_y / perspective()[5];
                // A ray with slope dir_y has fallen to y = 6 * dir_y when it reaches the wall. If
                // that is below -1, it met the floor first, at distance -1 / dir_y: a slope of
                // -0.25 hits the floor at 4, while -0.1 hits the wall at 6.
                const bool floor = dir_y < -1.0f / 6.0f;
                depth[i] = device_depth(floor ? -1.0f / dir_y : 6.0f);
                // Only the wall carries light. The floor is black in the input, so light in its
                // resolved pixels has to come from the probes.
                for (int c = 0; c < 3; ++c) hdr[i * 4 + c] = floor ? 0.0f : 2.0f;
            }
        r.depth = ssfx_test::depth_target(kW, kH, depth);
        r.hdr = ssfx_test::float_target("test_hdr", kW, kH, gpu::TextureFormat::Rgba16Float, hdr);
        // Zero velocity everywhere: each pixel was at the same place in the frame before.
        r.velocity = ssfx_test::float_target("test_velocity", kW, kH, gpu::TextureFormat::Rgba16Float,
                                             std::vector<float>(kW * kH * 4, 0.0f));
        auto& d = device();
        const auto u3 =
            gpu::TextureUsage::TextureBinding | gpu::TextureUsage::StorageBinding | gpu::TextureUsage::CopySrc;
        // One texel column per probe, 64 layers deep; the diagnostics lay the same 64 lanes out as
        // an 8 by 8 tile. Storage use lets the compute passes write the volumes, and texture
        // binding lets later ones sample them.
        auto volume = [&](const char* label) {
            Target t;
            t.texture = d.create_texture({.label = label,
                                          .size = {r.grid.width, r.grid.height, 64},
                                          .dimension = gpu::TextureDimension::D3,
                                          .format = gpu::TextureFormat::Rgba16Float,
                                          .usage = u3});
            t.view = t.texture.create_view();
            return t;
        };
        r.radiance = volume("test_probe_trace");
        r.hist[0] = volume("test_probe_history_0");
        r.hist[1] = volume("test_probe_history_1");
        for (int i = 0; i < 2; ++i)
            r.resolve[i] =
                ssfx_test::make_target("test_ssgi_rt", r.half.width, r.half.height, gpu::TextureFormat::Rgba16Float,
                                       u3 | gpu::TextureUsage::RenderAttachment);
        // Each Hi-Z level is a texture of its own, not a mip of a shared one. hiz_levels and hiz
        // are filled together and must keep the same order, as the passes address a level by its
        // index in hiz.
        for (const Size2 s : hiz_levels({kW, kH})) {
            r.hiz_levels.push_back(
                ssfx_test::make_target("test_hiz", s.width, s.height, gpu::TextureFormat::R32Float, u3));
            r.hiz.push_back(r.hiz_levels.back().view);
        }
        r.probes = d.create_buffer(
            {.label = "test_probe_header_buffer",
             .size = probe_header_bytes(r.grid, false),
             .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc | gpu::BufferUsage::CopyDst});
        // Zeroed headers have validity 0, so the first frame finds no usable previous probe.
        ssfx_test::submit([&](gpu::CommandEncoder& enc) { enc.clear_buffer(r.probes); });
        return r;
    }
    // Records one full frame: the Hi-Z pyramid first, because the probe passes read it, then SSGI
    // in the same encoder. The parity of index selects the history and resolve target that is
    // written, so successive frames must use successive indices.
    void frame(SsgiPass& p, HizPass& hiz, Rig& r, uint64_t index, bool diagnostics, std::FILE* log) {
        ssfx_test::submit([&](gpu::CommandEncoder& enc) {
            hiz_record(hiz, gpu_context().queue, enc,
                       {.depth = &r.depth.view,
                        .levels = r.hiz,
                        .render_width = kW,
                        .render_height = kH,
                        .projection = perspective(),
                        .downsample = true});
            SsgiInputs in;
            in.hiz = r.hiz;
            in.hdr = &r.hdr.view;
            in.velocity = &r.velocity.view;
            in.probes = &r.probes;
            in.radiance = &r.radiance.view;
            in.history = {&r.hist[0].view, &r.hist[1].view};
            in.resolve = {&r.resolve[0].view, &r.resolve[1].view};
            in.history_index = index;
            in.enabled = true;
            in.diagnostics = diagnostics;
            in.log = log;
            in.frame.half_width = r.half.width;
            in.frame.half_height = r.half.height;
            in.frame.grid_width = r.grid.width;
            in.frame.grid_height = r.grid.height;
            in.frame.proj = perspective();
            // Current and previous view are the same identity, so these frames have no camera
            // motion, and the identity is also its own inverse.
            in.frame.view = in.frame.inv_view = in.frame.prev_view = mat4_identity();
            in.frame.frame_counter = uint32_t(index);
            EXPECT_TRUE(ssgi_record(p, gpu_context().queue, enc, in));
        });
    }
    // Reads back the headers as 28 floats per probe, row by row. In this layout, floats 0 to 2 are
    // the position, 3 the validity, 4 to 6 the normal and 7 the depth.
    std::vector<float> probe_floats(const Rig& r) {
        const std::vector<uint8_t> raw = shader_test::read_buffer(r.probes);
        std::vector<float> f(size_t(r.grid.width) * r.grid.height * 28);
        std::memcpy(f.data(), raw.data(), f.size() * 4);
        return f;
    }
};

TEST_F(SsgiGpu, AnAllSkyFrameGivesInvalidProbesAndAZeroResolve) {
    Rig r = rig(true);
    SsgiPass p = ssgi_pass_create(device());
    HizPass hiz = hiz_pass_create(device());
    std::FILE* log = std::tmpfile();
    frame(p, hiz, r, 0, false, log);
    // The second frame writes the other resolve target, so both can be checked below, and it gives
    // the backend message a chance to appear twice.
    frame(p, hiz, r, 1, false, log);
    std::rewind(log);
    char buf[256] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, log);
    std::fclose(log);
    EXPECT_EQ(std::string(buf, n), "alder: ssgi trace backend = hiz-screen\n") << "printed once over two frames";
    const std::vector<float> probes = probe_floats(r);
    for (size_t i = 0; i < probes.size() / 28; ++i) {
        ASSERT_EQ(probes[i * 28 + 3], 0.0f) << "probe " << i << " invalid";
        ASSERT_EQ(probes[i * 28 + 5], 1.0f) << "sky normal (0, 1, 0)";
    }
    // All four channels are compared, so alpha must be 0 as well and not the depth of the far
    // plane.
    for (const int i : {0, 1})
        for (const float v : ssfx_test::read_rgba16f(r.resolve[i].texture)) ASSERT_EQ(v, 0.0f);
}

TEST_F(SsgiGpu, ABrightWallLightsTheFloorAndTheResetFrameIsGrey) {
    Rig r = rig(false);
    SsgiPass p = ssgi_pass_create(device());
    HizPass hiz = hiz_pass_create(device());
    // The pass is new and has no valid history, so this first frame counts as a reset.
    frame(p, hiz, r, 0, true, nullptr);
    const std::vector<uint8_t> reason0 = ssfx_test::read_rgba8(p.diagnostics->textures[0]);
    const std::vector<float> probes = probe_floats(r);
    // Each probe takes an 8 by 8 block of pixels in the diagnostic textures, which makes a row of
    // the image eight times the grid width.
    const uint32_t tile_w = r.grid.width * 8;
    size_t valid = 0;
    for (uint32_t py = 0; py < r.grid.height; ++py)
        for (uint32_t px = 0; px < r.grid.width; ++px) {
            const size_t i = py * r.grid.width + px;
            if (probes[i * 28 + 3] != 1.0f) continue;
            ++valid;
            // Byte offset of the top left pixel of the probe's tile: 8 rows down per probe row, 8
            // pixels across per probe column, 4 bytes a pixel.
            const size_t t = (size_t(py) * 8 * tile_w + px * 8) * 4;
            ASSERT_EQ(reason0[t], 64) << "reset frame paints the reason grey: probe " << i;
            ASSERT_EQ(reason0[t + 1], 64);
        }
    // The loop skips invalid probes, so this count is what proves that none were skipped: every
    // pixel here lies on the floor or the wall.
    EXPECT_EQ(valid, size_t(r.grid.width) * r.grid.height);
    // The current-radiance channel shows black for lanes 8 to 63; without the hardware backend
    // the source identity is (0, 0, 0, 1).
    const std::vector<uint8_t> radiance = ssfx_test::read_rgba8(p.diagnostics->textures[2]);
    const std::vector<uint8_t> identity = ssfx_test::read_rgba8(p.diagnostics->textures[3]);
    // Row 0 of the tile holds lanes 0 to 7 and is left out; rows 1 to 7 are lanes 8 to 63. The
    // tile starts at pixel (24, 40), which is the probe in column 3, row 5.
    for (uint32_t y = 1; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            const size_t t = (size_t(40 + y) * tile_w + 24 + x) * 4;
            ASSERT_EQ(radiance[t] + radiance[t + 1] + radiance[t + 2], 0) << x << "," << y;
            ASSERT_EQ(identity[t] + identity[t + 1] + identity[t + 2], 0);
            ASSERT_EQ(identity[t + 3], 255);
        }
    // Frames 1 to 3 continue the history of frame 0. The last index is odd, so the newest result
    // is in resolve[1], which is read below.
    for (uint64_t i = 1; i < 4; ++i) frame(p, hiz, r, i, true, nullptr);
    const std::vector<uint8_t> reason = ssfx_test::read_rgba8(p.diagnostics->textures[0]);
    // Static frames: the floor probes find themselves again (green).
    const size_t floor_tile = (size_t(7 * 8) * tile_w + 4 * 8) * 4;
    // 0.65 * 255 is 165.75, which an 8-bit target stores as 166.
    EXPECT_EQ(reason[floor_tile + 1], uint8_t(std::lround(0.65f * 255.0f)));
    // Floor pixels near the wall receive its light; the wall itself faces away from everything lit.
    const std::vector<float> resolved = ssfx_test::read_rgba16f(r.resolve[1].texture);
    const uint32_t hw = r.half.width;
    float floor_sum = 0.0f;
    for (uint32_t y = 40; y < 50; ++y)
        for (uint32_t x = 16; x < 48; ++x) floor_sum += resolved[(y * hw + x) * 4];
    // The test takes the mean red of 32 columns by 10 rows, so a few dark or noisy pixels cannot
    // decide it.
    EXPECT_GT(floor_sum / (10.0f * 32.0f), 0.05f);
    // Row 10 is well above the centre of the half-size image, so this pixel is on the wall, at
    // distance 6.
    EXPECT_NEAR(resolved[(10 * hw + 32) * 4 + 3], 6.0f, 0.05f) << "alpha holds the linear depth";
}

// Output 0 is written by even frames only. The test takes a copy after frame 0, skips the resolve
// in frame 2, and expects the copy to match until frame 4 writes there again.
TEST_F(SsgiGpu, TheResolveSkipTokenKeepsThePreviousOutput) {
    Rig r = rig(false);
    SsgiPass p = ssgi_pass_create(device());
    HizPass hiz = hiz_pass_create(device());
    frame(p, hiz, r, 0, false, nullptr);
    const std::vector<float> written = ssfx_test::read_rgba16f(r.resolve[0].texture);
    frame(p, hiz, r, 1, false, nullptr);
    {
        shader_test::EnvGuard skip("ALDER_SKIP", " gi_resolve ");
        // The environment is read again only after a reset, so one is needed here to pick up the
        // token, and another after the guard's scope ends to drop it. Without the second, the skip
        // would carry over into the frames below.
        switches_reset();
        frame(p, hiz, r, 2, false, nullptr);  // would rewrite output 0
    }
    switches_reset();
    EXPECT_TRUE(p.history_valid) << "the other stages still ran";
    EXPECT_EQ(ssfx_test::read_rgba16f(r.resolve[0].texture), written);
    // Frame 3 writes output 1; it is needed to keep the index sequence unbroken before frame 4
    // rewrites output 0.
    frame(p, hiz, r, 3, false, nullptr);
    frame(p, hiz, r, 4, false, nullptr);
    EXPECT_NE(ssfx_test::read_rgba16f(r.resolve[0].texture), written) << "without the token it is rewritten";
}

TEST_F(SsgiGpu, DisabledClearsTheResolveAndInvalidatesTheHistory) {
    Rig r = rig(false);
    SsgiPass p = ssgi_pass_create(device());
    // Apart from the two resolve views the inputs are left at their defaults, so the disabled path
    // must return before it touches the Hi-Z, colour, probe or history pointers.
    ssfx_test::submit([&](gpu::CommandEncoder& enc) {
        SsgiInputs in;
        in.resolve = {&r.resolve[0].view, &r.resolve[1].view};
        in.enabled = false;
        EXPECT_FALSE(ssgi_record(p, gpu_context().queue, enc, in));
    });
    EXPECT_FALSE(p.history_valid);
    for (const float v : ssfx_test::read_rgba16f(r.resolve[0].texture)) ASSERT_EQ(v, 0.0f);
}

// The temporal pass alone over two probes with the ray-query backend's world cache behind the
// probe headers: rings that settled under cache-writing frames are published, and a later
// unsettled ring reads them back, but never an entry whose sequence says it is mid-write or unset.
class SsgiWorldCache : public shader_test::ShaderGpuTest {
protected:
    static constexpr uint32_t kGw = 2, kGh = 1, kHalfW = 16, kHalfH = 8;
    static constexpr uint64_t kHeaders = kGw * kGh * kProbeHeaderBytes;
    // Rounds the header size up to a multiple of 256, the default WebGPU alignment for storage
    // buffer offsets, because the cache is bound at this offset. Two headers of 112 bytes make
    // 224, so the cache starts at 256.
    static constexpr uint64_t kCacheAt = (kHeaders + 255) / 256 * 256;
    // Four slots a probe: 8 entries of 64 bytes here, which leaves spare slots once both probes
    // have published.
    static constexpr uint32_t kCapacity = 4 * kGw * kGh;
    // The seed stays the same across frames, so the same probe leads to the same key and a later
    // frame can find what an earlier one stored.
    static constexpr uint32_t kSeed = 0x1234567u;

    // The base SetUp must run first, since everything here is created from its device. Headers and
    // cache share one buffer, and every test starts with valid probes and an empty cache.
    void SetUp() override {
        ShaderGpuTest::SetUp();
        auto& d = device();
        pass_ = ssgi_pass_create(d);
        probes_ = d.create_buffer({.label = "test_probe_header_buffer",
                                   .size = kCacheAt + kCapacity * 64,
                                   .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc |
                                            gpu::BufferUsage::CopyDst});
        const auto volume = [&](const char* label, uint32_t layers) {
            Target t;
            t.texture = d.create_texture({.label = label,
                                          .size = {kGw, kGh, layers},
                                          .dimension = gpu::TextureDimension::D3,
                                          .format = gpu::TextureFormat::Rgba16Float,
                                          .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::StorageBinding |
                                                   gpu::TextureUsage::CopyDst});
            t.view = t.texture.create_view();
            return t;
        };
        radiance_ = volume("test_probe_trace", 8);
        history_[0] = volume("test_probe_history_0", 64);
        history_[1] = volume("test_probe_history_1", 64);
        velocity_ = ssfx_test::float_target("test_velocity", kHalfW, kHalfH, gpu::TextureFormat::Rgba16Float,
                                            std::vector<float>(kHalfW * kHalfH * 4, 0.0f));
        // Two floor probes 1 m apart, 3 m away; each finds itself as the previous probe.
        std::vector<float> headers(kGw * kGh * 28, 0.0f);
        for (uint32_t i = 0; i < kGw * kGh; ++i) {
            float* h = headers.data() + i * 28;
            // Position, validity 1, an upward normal and depth 3, in the order of the header's
            // first eight floats. The copy at float 16 is the previous frame's probe; because it
            // is identical, reprojection finds a match.
            const float probe[8] = {0.5f + float(i), 0.0f, -3.0f, 1.0f, 0.0f, 1.0f, 0.0f, 3.0f};
            std::memcpy(h, probe, sizeof probe);
            std::memcpy(h + 16, probe, sizeof probe);
        }
        gpu_context().queue.write_buffer(probes_, 0, headers.data(), headers.size() * 4);
        // Clears only the cache range, after the headers; key 0 is what marks a slot as empty.
        ssfx_test::submit([&](gpu::CommandEncoder& enc) { enc.clear_buffer(probes_, kCacheAt, kCapacity * 64); });
    }

    // Gives every ray of both probes the same grey, so the integrated diffuse must equal that grey
    // however the rays are weighted. It replaces the trace pass, which is not run here.
    void rays(float grey) {
        std::vector<uint16_t> texels(kGw * kGh * 8 * 4);
        for (size_t k = 0; k < texels.size(); ++k) texels[k] = ssfx_test::float_to_half(k % 4 == 3 ? 2.0f : grey);
        gpu_context().queue.write_texture({.texture = radiance_.texture}, texels.data(), texels.size() * 2,
                                          {.bytes_per_row = kGw * 8, .rows_per_image = kGh}, {kGw, kGh, 8});
    }
    // One temporal dispatch; `writable`: the frame may feed the cache.
    void frame(uint32_t counter, bool reset, bool writable) {
        SsgiFrame f;
        f.half_width = kHalfW;
        f.half_height = kHalfH;
        f.grid_width = kGw;
        f.grid_height = kGh;
        f.proj = perspective();
        f.frame_counter = counter;
        f.reset = reset;
        f.hw_backend = true;
        f.card_lighting = writable;
        // With the hardware backend on and the fade at 1, the coherent-lighting word depends on
        // card_lighting alone, which is why `writable` is passed through that field.
        f.fade = 1.0f;
        f.cache_capacity = kCapacity;
        f.cache_seed = kSeed;
        const auto params = ssgi_temporal_params(f);
        // Queue writes take effect before the commands submitted after them. Every frame rewrites
        // the same uniform, so each needs its own submit; two dispatches in one submit would both
        // see the last values.
        gpu_context().queue.write_buffer(pass_.temporal_uniform, 0, params.data(), params.size());
        // The counter's parity picks the volume to write and the other is read, so consecutive
        // counters hand the history on from one frame to the next.
        const uint32_t out = counter & 1;
        const gpu::BindGroup group = device().create_bind_group(
            {.label = "probe_temporal_bg",
             .layout = pass_.temporal_layout,
             .entries = {{.binding = 0, .buffer = pass_.temporal_uniform},
                         {.binding = 1, .texture_view = radiance_.view},
                         {.binding = 2, .texture_view = history_[1 - out].view},
                         {.binding = 3, .texture_view = history_[out].view},
                         {.binding = 4, .buffer = probes_, .size = kHeaders},
                         {.binding = 5, .texture_view = velocity_.view},
                         {.binding = 6, .buffer = probes_, .offset = kCacheAt, .size = kCapacity * 64}}});
        ssfx_test::submit([&](gpu::CommandEncoder& enc) {
            gpu::ComputePassEncoder pass = enc.begin_compute_pass({.label = "probe_temporal_pass"});
            pass.set_pipeline(pass_.temporal_pipeline->compute_pipeline());
            pass.set_bind_group(0, group);
            // One workgroup for each probe.
            pass.dispatch_workgroups(kGw, kGh, 1);
            pass.end();
        });
    }
    // Mirrors the shader's cache entry: 16 bytes of words and three 16-byte vectors make the 64
    // bytes that the buffer size and the binding assume.
    struct Entry {
        uint32_t key, sequence, pad[2];
        float world_pos[4], normal[4], diffuse[4];
    };
    std::vector<Entry> cache() {
        const std::vector<uint8_t> raw = shader_test::read_buffer(probes_);
        std::vector<Entry> e(kCapacity);
        std::memcpy(e.data(), raw.data() + kCacheAt, kCapacity * sizeof(Entry));
        return e;
    }
    // Keeps the entries with a non-zero key, in slot order. Slots come from the key, so that order
    // need not be the order of the probes.
    std::vector<Entry> published() {
        std::vector<Entry> e = cache();
        std::erase_if(e, [](const Entry& x) { return x.key == 0; });
        return e;
    }
    // Overwrites from the first slot on, so a full image as returned by cache() is needed to
    // replace the whole cache.
    void set_cache(const std::vector<Entry>& e) {
        gpu_context().queue.write_buffer(probes_, kCacheAt, e.data(), e.size() * sizeof(Entry));
    }
    // The integrated diffuse of each probe.
    std::vector<float> diffuse_red() {
        const std::vector<uint8_t> raw = shader_test::read_buffer(probes_);
        std::vector<float> out;
        for (uint32_t i = 0; i < kGw * kGh; ++i) {
            float v;
            // Byte 32 is float 8, directly after the eight floats for position, validity, normal
            // and depth.
            std::memcpy(&v, raw.data() + i * kProbeHeaderBytes + 32, 4);
            out.push_back(v);
        }
        return out;
    }
    // A reset frame, then frames 1..15 writing their phase: the ring settles on the last.
    void settle(float grey, bool writable) {
        rays(grey);
        for (uint32_t k = 0; k < 16; ++k) {
            frame(k, k == 0, writable);
            if (k == 14) {
                EXPECT_TRUE(published().empty()) << "one phase is still unwritten";
            }
        }
    }
    // Exactly representable as a half float, so storing it in the Rgba16Float volumes loses
    // nothing.
    static constexpr float kRing = 0.25f;

    SsgiPass pass_;
    gpu::Buffer probes_;
    Target radiance_, history_[2], velocity_;
};

TEST_F(SsgiWorldCache, ASettledRingIsPublishedUnderAnEvenSequence) {
    // Running the read-only settle first also leaves the cache empty, as the second settle needs.
    settle(kRing, false);
    EXPECT_TRUE(published().empty()) << "frames that may not write publish nothing";
    settle(kRing, true);
    const std::vector<Entry> e = published();
    ASSERT_EQ(e.size(), size_t(kGw * kGh)) << "one entry a probe";
    EXPECT_NE(e[0].key, e[1].key);
    for (const Entry& x : e) {
        // A finished write in frame n leaves 2n + 2, here 32; the odd value just below it means
        // the write is still open.
        EXPECT_EQ(x.sequence, 2u * 15u + 2u) << "written by frame 15 and closed";
        EXPECT_NEAR(x.diffuse[0], kRing, 1e-3f);
        EXPECT_EQ(x.diffuse[3], 1.0f);
        EXPECT_EQ(x.world_pos[1], 0.0f);
        EXPECT_EQ(x.world_pos[2], -3.0f);
        EXPECT_EQ(x.normal[1], 1.0f);
        // Entries appear in slot order, so either probe's x is accepted for each of them.
        EXPECT_TRUE(x.world_pos[0] == 0.5f || x.world_pos[0] == 1.5f) << x.world_pos[0];
    }
    // Publishing again reuses the key's slot.
    frame(16, false, true);
    EXPECT_EQ(published().size(), size_t(kGw * kGh));
    EXPECT_EQ(published()[0].sequence, 2u * 16u + 2u);
}

TEST_F(SsgiWorldCache, AResetRingReadsThePublishedEntryButNoneMidWriteOrOutOfPlace) {
    settle(kRing, true);
    const std::vector<Entry> kept = cache();
    // If nothing had been published, the cases below would have no entry to spoil and the first
    // would fail for the wrong reason.
    ASSERT_EQ(published().size(), size_t(kGw * kGh));
    // Each case alters one property of a good entry. The two distance rows place the position
    // tolerance between 0.03 and 0.05, and the last row requires a normal whose cosine with the
    // probe's is about 0.966 to be turned down.
    const struct Case {
        const char* what;
        void (*spoil)(Entry&);
        bool used;
    } cases[] = {
        {"as published", [](Entry&) {}, true},
        {"sequence odd: a write in progress", [](Entry& e) { e.sequence -= 1; }, false},
        {"sequence 0: never closed", [](Entry& e) { e.sequence = 0; }, false},
        {"another key", [](Entry& e) { e.key ^= 0x100u; }, false},
        {"0.05 away", [](Entry& e) { e.world_pos[2] += 0.05f; }, false},
        {"0.03 away", [](Entry& e) { e.world_pos[2] += 0.03f; }, true},
        {"normal 15 degrees off", [](Entry& e) {
             e.normal[1] = std::cos(0.2618f);
             e.normal[0] = std::sin(0.2618f);
         }, false},
    };
    // Fresh rays are 0.05 and the cached value is 0.25, so the diffuse alone shows which source
    // was used.
    rays(0.05f);
    for (const Case& c : cases) {
        std::vector<Entry> e = kept;
        for (Entry& x : e) {
            // Empty slots are left alone: flipping a key bit or lowering the sequence there would
            // turn an unused slot into something that looks like an entry.
            if (x.key != 0) c.spoil(x);
        }
        set_cache(e);
        // The frame is not writable, so it cannot publish over the entries under test, and the
        // reset removes the influence of the case before.
        frame(20, true, false);  // a reset: the ring holds only this frame's rays
        for (const float v : diffuse_red()) EXPECT_NEAR(v, c.used ? kRing : 0.05f, 1e-3f) << c.what;
    }
}

}  // namespace
}  // namespace alder
