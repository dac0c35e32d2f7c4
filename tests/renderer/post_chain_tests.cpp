// The post chain's CPU side: compose records and the sun's screen position, the fog's light
// choice, parameter bytes and counter, the TAA state, weights, provenance code and shader
// splices, the tail's source choice and the exposure records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/renderer/post/postfx_chain.hpp"
#include "engine/renderer/post/temporal_reactive.hpp"
#include "engine/renderer/post/volumetric_fog.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

// Copies the four bytes out with memcpy, because a byte record carries no alignment promise and
// reading it through a float pointer would break aliasing rules. The offset counts bytes, and the
// caller must keep offset + 4 inside the record.
float f32_at(const uint8_t* b, size_t offset) {
    float v;
    std::memcpy(&v, b + offset, 4);
    return v;
}

// Relies on the shader support matrix converting implicitly to the engine's Mat4, so both must
// keep the same element layout.
Mat4 to_mat(const shader_test::Mat4& m) { return m; }

// A camera at (0, 2, 5) looking at the origin, 90 degrees, square.
struct Camera {
    Mat4 view = to_mat(shader_test::mat_look_at({0, 2, 5}, {0, 0, 0}, {0, 1, 0}));
    Mat4 proj = to_mat(shader_test::mat_perspective(1.5707964f, 1.0f, 0.1f, 100.0f));
    // Members initialise in declaration order, so vp has to stay below view and proj. The product
    // applies the view first, then the projection.
    Mat4 vp = mat4_mul(proj, view);
};

TEST(ComposeSunUv, InFrontBehindAndOutsideTheRange) {
    const Camera cam;
    // Straight ahead of the camera: the screen centre.
    const float dx = 0 - 0, dy = 0 - 2, dz = 0 - 5;
    // The length is sqrt(29), about 5.385, so the direction passed in is a unit vector of roughly
    // (0, -0.371, -0.928).
    const float l = std::sqrt(dx * dx + dy * dy + dz * dz);
    const SunUv ahead = compose_sun_uv(cam.vp, {dx / l, dy / l, dz / l}, 0.7f);
    EXPECT_NEAR(ahead.u, 0.5f, 1e-3f);
    EXPECT_NEAR(ahead.v, 0.5f, 1e-3f);
    EXPECT_EQ(ahead.strength, 0.7f);
    // Behind the camera (clip w <= 0): nothing.
    EXPECT_EQ(compose_sun_uv(cam.vp, {-dx / l, -dy / l, -dz / l}, 0.7f), SunUv{});
    // Far to the side, past u = 2 (tan 85 degrees on a 90 degree frustum).
    EXPECT_EQ(compose_sun_uv(mat4_mul(cam.proj, mat4_identity()), {0.996f, 0.0f, -0.0872f}, 0.7f), SunUv{});
    // u inside, v outside [-1, 2].
    EXPECT_EQ(compose_sun_uv(mat4_mul(cam.proj, mat4_identity()), {0.0f, 0.996f, -0.0872f}, 0.7f), SunUv{});
    // Just inside the range: u = 1.5 at 63.4 degrees.
    const SunUv side = compose_sun_uv(mat4_mul(cam.proj, mat4_identity()), {0.8944272f, 0.0f, -0.4472136f}, 0.5f);
    // The direction has x / -z = 0.8944 / 0.4472 = 2, and a square 90 degree projection keeps that
    // as NDC x = 2. Mapping to uv gives 2 * 0.5 + 0.5 = 1.5, outside the screen yet still
    // accepted.
    EXPECT_NEAR(side.u, 1.5f, 1e-4f);
    EXPECT_NEAR(side.v, 0.5f, 1e-4f);
    EXPECT_EQ(side.strength, 0.5f);
    // A NaN projection gives nothing either.
    Mat4 bad = cam.vp;
    // The direction used below lies in front of this camera and within the uv range, so the NaN
    // alone has to cause the empty result. Comparisons with NaN are false, so a check that merely
    // rejects values outside a range would let it through.
    bad[15] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(compose_sun_uv(bad, {0, 0, -1}, 1.0f), SunUv{});
}

TEST(ComposeParams, BytesAndSlots) {
    ComposeSettings s;
    s.glow_enabled = true;
    s.procedural_sky = true;
    s.ssgi_on = true;
    s.ssr_on = true;
    s.fog_density = 0.3f;
    Mat4 inv = mat4_identity();
    // A marker in one element shows that the matrix is copied whole and in order: element 13 must
    // land at byte 16 + 13 * 4 = 68.
    inv[13] = 7.0f;
    const auto b = scene_compose_params_bytes(s, inv, {0.25f, 0.75f, 0.5f});
    EXPECT_EQ(f32_at(b.data(), 0), 0.04f);
    EXPECT_EQ(f32_at(b.data(), 4), 1.0f);
    EXPECT_EQ(f32_at(b.data(), 8), 32.0f);
    EXPECT_EQ(f32_at(b.data(), 12), 1.0f);
    EXPECT_EQ(f32_at(b.data(), 16 + 13 * 4), 7.0f);
    EXPECT_EQ(f32_at(b.data(), 80), 0.7f);
    EXPECT_EQ(f32_at(b.data(), 92), 0.3f);
    EXPECT_EQ(f32_at(b.data(), 100), 0.25f);
    EXPECT_EQ(f32_at(b.data(), 104), 1.0f);  // reflections on
    EXPECT_EQ(f32_at(b.data(), 108), 1.0f);  // the indirect-light weight is read
    EXPECT_EQ(f32_at(b.data(), 112), 0.25f);
    EXPECT_EQ(f32_at(b.data(), 116), 0.75f);
    EXPECT_EQ(f32_at(b.data(), 120), 0.5f);
    EXPECT_EQ(f32_at(b.data(), 124), 0.96f);
    EXPECT_EQ(f32_at(b.data(), 132), 0.92f);
    EXPECT_EQ(f32_at(b.data(), 140), 0.0f);
    // Glow off, the path tracer owning the frame: no glow, no GI, no reflections.
    s.glow_enabled = false;
    // ssgi_on and ssr_on stay true from above, so the zeros at 12 and 104 come from the path
    // tracer's ownership and not from the settings.
    s.pt_owns_frame = true;
    const auto c = scene_compose_params_bytes(s, inv, {});
    EXPECT_EQ(f32_at(c.data(), 0), 0.0f);
    EXPECT_EQ(f32_at(c.data(), 12), 0.0f);
    EXPECT_EQ(f32_at(c.data(), 104), 0.0f);
    s.indirect_weight = false;
    EXPECT_EQ(f32_at(scene_compose_params_bytes(s, inv, {}).data(), 108), 0.0f);
    EXPECT_EQ(compose_bind_group_slot(0, 0), 0u);
    // Fits three slots per first index: 1 * 3 + 2 = 5. The first index has two valid values, and 2
    // aborts instead of wrapping onto another bind group.
    EXPECT_EQ(compose_bind_group_slot(1, 2), 5u);
    EXPECT_DEATH(compose_bind_group_slot(2, 0), "in range");
}

TEST(FogLights, NineKeepTheEightNearestAndTiesKeepListOrder) {
    // The intensity equals the distance, so the colour of a selected light identifies which list
    // entry it came from.
    std::vector<FogLightRecord> lights;
    // Distances 9, 8, ..., 1 along x: list order is the reverse of distance order.
    for (int d = 9; d >= 1; --d) lights.push_back({{float(d), 0, 0}, 2.0f, {1, 0.5f, 0.25f}, float(d)});
    // The light at distance 9 is first in the list and must be the one dropped. Taking the first
    // eight entries without sorting would keep it and lose the nearest light.
    const FogLightSelection sel = fog_lights_select(lights, {0, 0, 0}, 80.0f, 0.5f);
    ASSERT_EQ(sel.count, 8u);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(sel.lights[i].pos_range[0], float(i + 1)) << i;
        EXPECT_EQ(sel.lights[i].pos_range[3], 2.0f);
        // For i = 2 the light at distance 3 has intensity 3, so red is 1 * 3 * 0.5 = 1.5 and blue
        // is 0.25 * 3 * 0.5 = 0.375.
        EXPECT_FLOAT_EQ(sel.lights[i].color[0], float(i + 1) * 0.5f);  // colour x intensity x scale
        EXPECT_FLOAT_EQ(sel.lights[i].color[2], float(i + 1) * 0.125f);
        EXPECT_EQ(sel.lights[i].color[3], 0.0f);
    }
    // Two at the same distance keep their list order; refused lights leave zero slots.
    const std::vector<FogLightRecord> tie = {
        {{0, 0, 3}, 1.0f, {1, 0, 0}, 1.0f},    // first at distance 3
        {{0, 0, -1}, 0.0f, {1, 1, 1}, 1.0f},   // no range
        {{3, 0, 0}, 1.0f, {0, 1, 0}, 1.0f},    // second at distance 3
        {{0, 1, 0}, 1.0f, {1, 1, 1}, 0.0f},    // no intensity
        {{0, 0, 90}, 5.0f, {1, 1, 1}, 1.0f},   // 90 - 5 is past the far depth
        {{0, 0, 84}, 5.0f, {0, 0, 1}, 1.0f},   // 84 - 5 reaches inside
        {{0, NAN, 0}, 1.0f, {1, 1, 1}, 1.0f},  // NaN distance is refused
    };
    // With a far depth of 80, the light at 90 starts at 85 and is refused, while the one at 84
    // starts at 79 and stays. Three of the seven entries remain.
    const FogLightSelection t = fog_lights_select(tie, {0, 0, 0}, 80.0f, 1.0f);
    ASSERT_EQ(t.count, 3u);
    // Red is list entry 0 and green is entry 2, both at distance 3. A sort that reorders equal
    // keys could swap them, and the chosen lights could then change without anything moving.
    EXPECT_EQ(t.lights[0].color[0], 1.0f);
    EXPECT_EQ(t.lights[1].color[1], 1.0f);
    EXPECT_EQ(t.lights[2].pos_range[2], 84.0f);
    for (uint32_t i = 3; i < 8; ++i) EXPECT_EQ(t.lights[i], FogLight{});
}

TEST(FogParams, BytesAtTheirOffsets) {
    const Camera cam;
    FogSettings s;
    s.far_depth = 0.5f;  // below the floor of 1.2
    FogRuntime rt;
    // The highest value the counter reaches before it wraps to 0; a float holds it exactly, as the
    // check at byte 376 needs.
    rt.counter = 1023;
    FogFrame f;
    f.prev_view_proj = mat4_identity();
    // Markers like this one give a single matrix element a known value. Element 12 of the matrix
    // that starts at byte 64 is found at 64 + 12 * 4 = 112.
    f.prev_view_proj[12] = 3.0f;
    f.view = cam.view;
    f.proj = cam.proj;
    // Cascade matrices start at byte 128 and take 64 bytes apiece, so the first element of the
    // third is at 128 + 2 * 64 = 256.
    f.cascade_vps[2][0] = 9.0f;
    f.cascade_splits = {5, 15, 40};
    f.cascades_available = true;
    // The length of 2 is deliberate: the record must hold 1 at byte 436, which a direction copied
    // without normalising would fail.
    f.sun_dir = {0, 2, 0};
    f.sun_color = {1, 0.5f, 0.25f};
    // The factor 4 pi cancels in the record, so byte 460 reads 1 and the green value at 452 reads
    // its plain 0.5.
    f.sun_intensity = 4.0f * 3.14159265f;
    FogLightSelection lights;
    lights.count = 1;
    lights.lights[0] = {{1, 2, 3, 4}, {5, 6, 7, 0}};
    const auto b = fog_params_bytes(s, rt, f, 0.9f, lights);
    const uint8_t* p = b.data();
    // The inverse view takes the view-space origin to the camera position.
    EXPECT_NEAR(f32_at(p, 48), 0.0f, 1e-5f);
    // Matrices are column-major, so the translation is elements 12 to 14, at bytes 48, 52 and 56.
    // For the inverse view that is the eye position (0, 2, 5).
    EXPECT_NEAR(f32_at(p, 52), 2.0f, 1e-5f);
    EXPECT_NEAR(f32_at(p, 56), 5.0f, 1e-5f);
    EXPECT_EQ(f32_at(p, 60), 1.0f);
    EXPECT_EQ(f32_at(p, 12), 0.0f);  // last row 0 0 0 1
    EXPECT_EQ(f32_at(p, 64 + 48), 3.0f);
    EXPECT_EQ(f32_at(p, 128 + 128), 9.0f);
    EXPECT_EQ(f32_at(p, 320), 5.0f);
    EXPECT_EQ(f32_at(p, 332), 1.0f);
    EXPECT_EQ(f32_at(p, 336), cam.proj[0]);
    EXPECT_EQ(f32_at(p, 340), cam.proj[5]);
    EXPECT_EQ(f32_at(p, 344), cam.proj[8]);
    EXPECT_EQ(f32_at(p, 348), cam.proj[9]);
    EXPECT_EQ(f32_at(p, 352), 0.3f);
    EXPECT_EQ(f32_at(p, 356), 1.2f);
    // Uses the far depth after the floor: log(1.2 / 0.3) = log 4, about 1.386. The raw setting of
    // 0.5 would give a different value here and at 356.
    EXPECT_FLOAT_EQ(f32_at(p, 360), std::log(1.2f / 0.3f));
    EXPECT_EQ(f32_at(p, 364), 0.9f);
    EXPECT_EQ(f32_at(p, 368), cam.proj[10]);
    EXPECT_EQ(f32_at(p, 372), cam.proj[14]);
    EXPECT_EQ(f32_at(p, 376), 1023.0f);
    EXPECT_EQ(f32_at(p, 380), 1.0f);
    EXPECT_EQ(f32_at(p, 384), 160.0f);
    EXPECT_EQ(f32_at(p, 388), 90.0f);
    EXPECT_EQ(f32_at(p, 392), 64.0f);
    EXPECT_EQ(f32_at(p, 400), 0.02f);
    EXPECT_EQ(f32_at(p, 404), 0.0f);
    EXPECT_EQ(f32_at(p, 408), 0.1f);
    EXPECT_EQ(f32_at(p, 412), 0.4f);
    EXPECT_EQ(f32_at(p, 420), 0.55f);
    EXPECT_EQ(f32_at(p, 436), 1.0f);  // normalised sun direction
    EXPECT_NEAR(f32_at(p, 460), 1.0f, 1e-6f);
    EXPECT_NEAR(f32_at(p, 452), 0.5f, 1e-6f);
    EXPECT_EQ(f32_at(p, 464), 1.0f);
    EXPECT_EQ(f32_at(p, 476), 4.0f);
    // Light slots start at 464 and take 32 bytes: position and range first, colour 16 bytes later.
    // Blue is therefore at 464 + 16 + 8 = 488.
    EXPECT_EQ(f32_at(p, 488), 7.0f);
    EXPECT_EQ(f32_at(p, 464 + 32), 0.0f);
    // The last float of the eighth slot, since 464 + 8 * 32 = 720. Slots past the count are
    // written as zeros up to the end of the array.
    EXPECT_EQ(f32_at(p, 716), 0.0f);
    // A zero-length sun direction gives no sun.
    f.sun_dir = {0, 0, 0};
    // Normalising a zero vector would divide by zero and put NaN in the record. The expected
    // result is a sun with zero colour and strength instead.
    const auto z = fog_params_bytes(s, rt, f, 0.0f, lights);
    EXPECT_EQ(f32_at(z.data(), 460), 0.0f);
    EXPECT_EQ(f32_at(z.data(), 448), 0.0f);
}

TEST(FogRules, CounterHistoryAndWhenItRuns) {
    EXPECT_EQ(fog_counter_advance(0), 1u);
    EXPECT_EQ(fog_counter_advance(1022), 1023u);
    EXPECT_EQ(fog_counter_advance(1023), 0u);
    FogRuntime rt;
    EXPECT_EQ(fog_history_weight(80.0f, rt), 0.0f);  // not active last frame
    rt.active_last_frame = true;
    // History needs both conditions: fog ran last frame, and the far depth is the same as then.
    // The far depth sets the depth scale written to the parameters, so old values would no longer
    // line up after a change.
    rt.prev_far = 80.0f;
    EXPECT_EQ(fog_history_weight(80.0f, rt), 0.9f);
    EXPECT_EQ(fog_history_weight(81.0f, rt), 0.0f);  // far depth changed
    const Camera cam;
    FogSettings s;
    EXPECT_FALSE(fog_runs(s, cam.proj, false));  // off by default
    s.enabled = true;
    EXPECT_TRUE(fog_runs(s, cam.proj, false));
    EXPECT_FALSE(fog_runs(s, cam.proj, true));
    // The identity matrix leaves clip w at 1 with no divide by depth, which is how an orthographic
    // projection differs from the camera's.
    EXPECT_FALSE(fog_runs(s, mat4_identity(), false));  // orthographic
    s.density = 0.0f;
    EXPECT_FALSE(fog_runs(s, cam.proj, false));
    // A NaN far depth has to fall back to the floor. The result of a max with NaN depends on the
    // operand order, so swapping the arguments there could let NaN reach the parameter record.
    s.far_depth = NAN;
    EXPECT_EQ(fog_far_depth(s), 1.2f);
}

TEST(TaaMatrices, PairDiffersAboveOneMillionth) {
    const Mat4 a = mat4_identity();
    Mat4 b = a;
    EXPECT_FALSE(mat4_pair_differs(a, b, a, b));
    // Element 7 is zero in the identity, so the value written is the whole difference: 5e-7 stays
    // under the threshold and 2e-6 passes it.
    b[7] = 5e-7f;
    EXPECT_FALSE(mat4_pair_differs(a, b, a, a));
    b[7] = 2e-6f;
    EXPECT_TRUE(mat4_pair_differs(a, b, a, a));
    EXPECT_TRUE(mat4_pair_differs(a, a, a, b));  // second pair
    b[7] = NAN;
    // NaN counts as a difference. A plain test for "greater than the threshold" is false for NaN
    // and would report a broken matrix as unchanged.
    EXPECT_TRUE(mat4_pair_differs(a, b, a, a));
}

TEST(TaaWeights, BootstrapSteadyStateScaleAndSigns) {
    TaaState s;
    TaaFrameInput f;
    f.view = mat4_identity();
    f.proj = Camera().proj;
    f.view_proj = f.proj;
    // The previous matrices equal the current ones, so the first parameter record below describes
    // a still camera.
    s.prev_view = f.view;
    s.prev_proj = f.proj;
    EXPECT_EQ(taa_current_weight(s, 1.0f), 1.0f);  // invalid history
    s.history_valid = true;
    // Valid history is not enough: for frame counts below 4 the current frame still takes the full
    // weight. The steady weight begins at 4.
    s.frame_count = 3;
    EXPECT_EQ(taa_current_weight(s, 1.0f), 1.0f);  // bootstrap
    s.frame_count = 4;
    EXPECT_FLOAT_EQ(taa_current_weight(s, 1.0f), 0.1f);
    // Half scale lowers the current frame's share from 0.1 to 0.0625, so more history is kept. The
    // weight does not fall in proportion, which would give 0.05.
    EXPECT_FLOAT_EQ(taa_current_weight(s, 0.5f), 0.0625f);
    f.dynamic_resolution_scale = 0.5f;
    EXPECT_EQ(taa_render_scale(f), 0.5f);
    // Without reconstruction TAA works at scale 1 whatever the dynamic resolution is. The tail
    // table below then expects a separate upscale pass as the source.
    f.reconstruct = false;
    EXPECT_EQ(taa_render_scale(f), 1.0f);
    f.reconstruct = true;
    // Jitter is in NDC and the record holds uv: 0.2 * 0.5 = 0.1, and -0.4 * -0.5 = 0.2, because v
    // runs downwards while NDC y runs upwards.
    f.jitter = {0.2f, -0.4f};
    auto p = taa_params_bytes(s, f);
    EXPECT_FLOAT_EQ(f32_at(p.data(), 0), 0.0625f);  // still camera: positive
    EXPECT_FLOAT_EQ(f32_at(p.data(), 4), 0.1f);     // the uv the unjittered point moved to
    EXPECT_FLOAT_EQ(f32_at(p.data(), 8), 0.2f);
    EXPECT_FLOAT_EQ(f32_at(p.data(), 12), 0.5f);  // perspective: positive scale
    f.view[12] = 1.0f;                            // the camera moved
    f.proj = mat4_identity();                     // orthographic
    p = taa_params_bytes(s, f);
    // The sign carries a flag beside the magnitude: negative means the matrices differ from the
    // previous frame's. The scale at byte 12 uses its sign in the same way for the projection
    // type.
    EXPECT_LT(f32_at(p.data(), 0), 0.0f);
    EXPECT_FLOAT_EQ(f32_at(p.data(), 12), -0.5f);
}

TEST(TaaState, EndOfFrameResetAndPathTracingHandover) {
    TaaState s;
    TaaFrameInput f;
    f.view_proj[0] = 2.0f;
    s.ran_this_frame = true;
    s.history_valid = true;
    // A frame in which TAA ran flips the write index, counts the frame, stores its matrix as the
    // previous one and clears the ran flag for the next frame.
    taa_end_frame(s, f, true);
    EXPECT_EQ(s.write_index, 1u);
    EXPECT_EQ(s.frame_count, 1u);
    EXPECT_EQ(s.prev_view_proj[0], 2.0f);
    EXPECT_FALSE(s.ran_this_frame);
    taa_end_frame(s, f, false);  // switched off: history invalid, nothing flips
    EXPECT_EQ(s.write_index, 1u);
    EXPECT_FALSE(s.history_valid);
    s.history_valid = true;
    f.pt_enabled = f.pt_owns_frame = f.pt_exclusive = true;
    // The three path tracing flags together mean exclusive ownership. Entering that state drops
    // the history and returns the write index from 1 to 0.
    taa_path_tracing_handover(s, f);
    EXPECT_FALSE(s.history_valid);
    EXPECT_EQ(s.write_index, 0u);
    s.history_valid = true;
    // The reset happens on a change of ownership, which pt_exclusive_seen remembers. Resetting on
    // the state itself would discard history on each call while the flags stay set.
    taa_path_tracing_handover(s, f);  // no change
    EXPECT_TRUE(s.history_valid);
    f.pt_owns_frame = false;
    taa_path_tracing_handover(s, f);  // released
    EXPECT_FALSE(s.history_valid);
    EXPECT_FALSE(s.pt_exclusive_seen);
    s.frame_count = 9;
    s.write_index = 1;
    taa_reset(s);
    EXPECT_EQ(s.frame_count, 0u);
    EXPECT_EQ(s.write_index, 0u);
}

TEST(TaaProvenance, PackUnpackMirror) {
    struct Case {
        float confidence, reactive, lock, packed;
    };
    // Packing adds 2 for the lock to the clamped confidence, and a reactive pixel becomes -(1 +
    // that sum): confidence 0.5 with lock gives -(1 + 0.5 + 2) = -3.5. The extra 1 keeps a
    // reactive pixel with zero confidence apart from plain 0. Coverage of 0.005 is under the 0.01
    // threshold and sets neither flag.
    const Case cases[] = {
        {0.0f, 1.0f, 0.0f, -1.0f}, {0.5f, 1.0f, 1.0f, -3.5f}, {0.25f, 0.0f, 0.0f, 0.25f},
        {1.0f, 0.0f, 1.0f, 3.0f},  {7.0f, 0.0f, 0.0f, 1.0f},  {-1.0f, 0.005f, 0.005f, 0.0f},
    };
    for (const Case& c : cases) {
        const float p = pack_temporal_history(c.confidence, c.reactive, c.lock);
        EXPECT_EQ(p, c.packed) << c.confidence;
        const TemporalHistory h = unpack_temporal_history(p);
        EXPECT_EQ(h.confidence, std::clamp(c.confidence, 0.0f, 1.0f));
        EXPECT_EQ(h.lock, c.lock > 0.01f);
        EXPECT_EQ(h.reactive, c.reactive > 0.01f);
    }
}

TEST(TaaSplices, ReactiveAndDiagnosticVariantsAndTheirStops) {
    const std::string src = taa_shader_text();
    const std::string reactive = taa_reactive_splice(src);
    EXPECT_NE(reactive.find("@group(0) @binding(10) var reactive_tex: texture_2d<f32>;"), std::string::npos);
    EXPECT_NE(reactive.find("let preserve_reactive_history = true;"), std::string::npos);
    EXPECT_NE(reactive.find("let reactive = max(current_reactive, history_reactive);"), std::string::npos);
    // The base shader passes 0.0 as the middle argument; the splice must replace it, or coverage
    // would not carry over into the next frame.
    EXPECT_NE(reactive.find("pack_temporal_history(next_confidence, current_reactive, next_feature_lock)"),
              std::string::npos);
    // Translating the whole text catches what the substring checks cannot, such as a splice that
    // lands in the wrong place and leaves invalid code.
    EXPECT_EQ(shader_test::translate_all(reactive, "taa_reactive_shader"), "");
    for (bool r : {false, true})
        for (uint32_t g : {0u, 1u}) {
            // Runs both layouts with both group indices. The normal entry point must be gone,
            // replaced by the diagnostic one.
            const std::string diag = taa_diagnostic_splice(src, r, g);
            EXPECT_EQ(diag.find("fn fs_main("), std::string::npos);
            EXPECT_NE(diag.find("fn fs_diagnostics(in: VsOut) -> TaaDiagnosticOut {"), std::string::npos);
            EXPECT_EQ(shader_test::translate_all(diag, "taa_diagnostic_shader"), "") << r << g;
        }
    // Works on a fresh copy, so the cuts do not add up. The text must match the shader exactly,
    // spaces included: if find fails, erase throws std::out_of_range and the splice's own stop is
    // not reached.
    auto without = [&](std::string_view what) {
        std::string t = src;
        t.erase(t.find(what), what.size());
        return t;
    };
    EXPECT_DEATH(taa_reactive_splice(without("@group(0) @binding(9) var history_depth_tex: texture_2d<f32>;")),
                 "TAA binding declarations changed; reactive injection must be updated");
    EXPECT_DEATH(taa_reactive_splice(without("        history_reactive = temporal_history.reactive;")),
                 "reactive TAA shader must declare and persist current/prior coverage");
    EXPECT_DEATH(taa_reactive_splice(without("pack_temporal_history(next_confidence, 0.0, next_feature_lock)")),
                 "reactive TAA shader must declare and persist current/prior coverage");
    EXPECT_DEATH(taa_diagnostic_splice(without("@fragment\nfn fs_main(in: VsOut) -> TaaOut {"), false, 0),
                 "TAA entry point changed; diagnostics must follow it");
    // The expected message is a regular expression, so the parentheses around reactive=true need
    // escaping to match literally.
    EXPECT_DEATH(taa_diagnostic_splice(without("        vec4<f32>(blended, blended_w),"), true, 1),
                 "TAA final output changed; diagnostics must follow it \\(reactive=true\\)");
    EXPECT_DEATH(taa_diagnostic_splice(src, false, 2), "out of range");
    // The device and layout are default-constructed, so the combination of flags has to be
    // rejected before either is used.
    EXPECT_DEATH(taa_diagnostic_pipeline_create(gpu::Device{}, gpu::BindGroupLayout{}, true, 0),
                 "reactive diagnostics require the reactive TAA layout");
}

TEST(TailSources, TheSourceIndexTable) {
    // Fields left out of the initialisers keep their defaults; in want, that default stands for a
    // pass that does not run. Designated initialisers must follow the declaration order of the
    // structs.
    struct Case {
        const char* name;
        TailSettings s;
        TailFrame f;
        TailSources want;
    };
    TailSettings dof;
    dof.dof_enabled = true;
    dof.dof_aperture = 1.0f;
    // Copied from dof, so the aperture of 1 comes along; without it the first pass of the chain
    // would drop out.
    TailSettings all = dof;
    all.motion_blur_enabled = true;
    all.sss_enabled = true;
    all.sharpen_strength = 0.3f;
    TailSettings sharpen;
    sharpen.sharpen_strength = 1.0f;
    TailSettings dof_closed;
    dof_closed.dof_enabled = true;  // aperture 0
    TailSettings mb_zero;
    mb_zero.motion_blur_enabled = true;
    mb_zero.motion_blur_strength = 0.0f;
    const Case cases[] = {
        {"taa native, nothing on", {}, {.taa_on = true}, {.output = kSourceTaaA}},
        {"taa native, write b", {}, {.taa_on = true, .taa_write_index = 1}, {.output = kSourceTaaB}},
        {"taa reduced, reconstruct",
         dof,
         {.taa_on = true, .dynamic_resolution_scale = 0.5f},
         {.dof = kSourceTaaA, .output = kSourceDof}},
        {"taa reduced, no reconstruct",
         dof,
         {.taa_on = true, .taa_reconstruct = false, .dynamic_resolution_scale = 0.5f},
         {.dof = kSourceUpscale, .output = kSourceDof}},
        {"no taa, reduced",
         sharpen,
         {.dynamic_resolution_scale = 0.75f},
         {.sharpen = kSourceUpscale, .output = kSourceSharpen}},
        {"no taa, native, sharpen alone", sharpen, {}, {.sharpen = kSourceComposed, .output = kSourceSharpen}},
        {"no taa, native, dof", dof, {}, {.dof = kSourceComposed, .output = kSourceDof}},
        {"chain of four",
         all,
         {.taa_on = true, .taa_write_index = 1},
         {.dof = kSourceTaaB,
          .motion_blur = kSourceDof,
          .sss = kSourceMotionBlur,
          .sharpen = kSourceSss,
          .output = kSourceSharpen}},
        {"dof with aperture 0 does not run", dof_closed, {.taa_on = true}, {.output = kSourceTaaA}},
        {"motion blur with strength 0 does not run", mb_zero, {}, {.output = kSourceComposed}},
    };
    // A pass that runs reads the last one that ran before it, in the order dof, motion blur, sss,
    // sharpen, and output names the end of that chain. The start is the TAA target picked by the
    // write index, or the upscaled or composed image.
    for (const Case& c : cases) EXPECT_EQ(tail_sources(c.s, c.f), c.want) << c.name;
    EXPECT_TRUE(tail_upscale_runs({.dynamic_resolution_scale = 0.5f}));
    EXPECT_FALSE(tail_upscale_runs({.taa_on = true, .dynamic_resolution_scale = 0.5f}));
    EXPECT_TRUE(tail_upscale_runs({.taa_on = true, .taa_reconstruct = false, .dynamic_resolution_scale = 0.5f}));
    // A scale this close to 1 counts as native, so rounding in the dynamic scale does not bring in
    // an extra pass.
    EXPECT_FALSE(tail_upscale_runs({.dynamic_resolution_scale = 0.999f}));
}

TEST(TailParams, RecordsAtTheirOffsets) {
    TailSettings s;
    s.dof_aperture = 2.0f;
    s.dof_sharp_near = 1.0f;
    s.dof_sharp_far = 3.0f;
    Mat4 proj = Camera().proj;
    const auto d = dof_params(s, 800, 600, proj);
    EXPECT_EQ(d[0], 10.0f);
    EXPECT_EQ(d[1], 2.0f);
    EXPECT_EQ(d[2], 0.006f);
    EXPECT_EQ(d[4], 1.0f);
    EXPECT_EQ(d[5], 3.0f);
    // Height over width: 600 / 800 = 0.75.
    EXPECT_EQ(d[6], 0.75f);
    EXPECT_EQ(d[8], proj[10]);
    EXPECT_EQ(d[9], proj[14]);
    // A width of zero is treated as 1, giving 600 / 1 instead of a division by zero.
    EXPECT_EQ(dof_params(s, 0, 600, proj)[6], 600.0f);
    EXPECT_EQ(upscale_params(s)[0], 1.0f);
    EXPECT_EQ(motion_blur_params(s)[1], 0.05f);
    EXPECT_EQ(sss_params(s)[2], 500.0f);
    EXPECT_EQ(cas_params(s)[0], 0.0f);
}

TEST(ExposureRecords, ParamsSlotsAndTheMeasurement) {
    // The second value is the adaptation rate, and -1 there is the code for seeding when there is
    // no earlier exposure to adapt from.
    EXPECT_EQ(exposure_params({}, false), (std::array<float, 4>{0.18f, -1.0f, 0.1f, 10.0f}));
    EXPECT_EQ(exposure_params({}, true), (std::array<float, 4>{0.18f, 0.05f, 0.1f, 10.0f}));
    // A negative rate is not the seed code once active; a bad key measures the minimum.
    EXPECT_EQ(exposure_params({.key = -1.0f, .adapt_rate = -0.5f}, true),
              (std::array<float, 4>{0.0f, 0.0f, 0.1f, 10.0f}));
    // The rate is capped at 1, so one step can reach the target but not overshoot it.
    EXPECT_EQ(exposure_params({.key = NAN, .adapt_rate = 7.0f}, true)[1], 1.0f);
    // Eight slots per first index: 1 * 8 + 7 = 15, the last valid one.
    EXPECT_EQ(exposure_bind_group_slot(1, 7), 15u);
    EXPECT_DEATH(exposure_bind_group_slot(2, 0), "out of range");
    EXPECT_DEATH(exposure_bind_group_slot(0, 8), "out of range");

    std::vector<float> grey(1024, 0.18f), black(1024, 0.0f);
    const auto seed = exposure_params({}, false);
    // A frame at the key value needs no correction: 0.18 / 0.18 = 1. Seeding ignores the previous
    // pair and sets value and anchor to the same number.
    const auto g = exposure_evaluate(grey.data(), grey.size(), seed, {0, 0});
    EXPECT_NEAR(g[0], 1.0f, 0.05f);
    EXPECT_EQ(g[0], g[1]);
    // Black would ask for an unbounded exposure, so the result stops at the maximum of 10.
    EXPECT_EQ(exposure_evaluate(black.data(), black.size(), seed, {0, 0})[0], 10.0f);
    // Within 2 % of the anchor the anchor holds and the value stays put once converged.
    const auto run = exposure_params({}, true);
    const std::array<float, 2> settled = {g[1], g[1]};
    // One percent brighter stays inside the dead band, so small flicker does not move the
    // exposure; the pair must come back exactly equal.
    std::vector<float> brighter(1024, 0.18f * 1.01f);
    EXPECT_EQ(exposure_evaluate(brighter.data(), brighter.size(), run, settled), settled);
    // A large change moves at the full rate towards the new anchor.
    std::vector<float> dark(1024, 0.018f);
    // The target is 0.18 / 0.018 = 10. The anchor, at index 1, jumps there at once, while the
    // value at index 0 moves 5 % of the way: about 1 + 9 * 0.05 = 1.45.
    const auto moved = exposure_evaluate(dark.data(), dark.size(), run, settled);
    // The median of a uniform frame is its bin's centre, within half a bin (0.11 stops).
    EXPECT_NEAR(std::log2(moved[1]), std::log2(10.0f), 0.11f);
    EXPECT_NEAR(moved[0], settled[0] + (moved[1] - settled[0]) * 0.05f, 1e-4f);
}

}  // namespace
}  // namespace alder
