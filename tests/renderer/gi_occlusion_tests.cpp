// Occlusion readback: the box projection and test tables on the CPU, and the reduce, readback and
// consume steps on the software driver.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/renderer/gi/occlusion.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

using shader_test::gpu_context;

// A forward-Z perspective looking down -z from the origin.
Mat4 test_view_proj() {
    // The near plane is at 0.1 and the far plane at 100. For this projection w is the distance
    // along -z, which the expected depths below rely on.
    const shader_test::Mat4 p = shader_test::mat_perspective(1.0f, 1.0f, 0.1f, 100.0f);
    return Mat4(p);
}

struct BoxCase {
    const char* name;
    float mn[3];
    float mx[3];
    bool in_front;
};

TEST(OcclusionProject, RectangleOfTheCornersAndTheNearLimit) {
    const Mat4 vp = test_view_proj();
    // Besides a plain box, the table has those for which a screen rectangle would mean nothing:
    // part or all of the box behind the camera, where the divide by w flips or blows up, and a NaN
    // corner.
    const BoxCase cases[] = {
        {"centred", {-1, -1, -11}, {1, 1, -9}, true},
        {"straddles the camera", {-1, -1, -5}, {1, 1, 5}, false},
        {"behind", {-1, -1, 2}, {1, 1, 4}, false},
        {"NaN corner", {NAN, -1, -11}, {1, 1, -9}, false},
    };
    for (const BoxCase& c : cases) {
        const OcclusionScreenRect r = occlusion_project_box(vp, c.mn, c.mx);
        EXPECT_EQ(r.in_front, c.in_front) << c.name;
    }
    const OcclusionScreenRect r = occlusion_project_box(vp, cases[0].mn, cases[0].mx);
    // Symmetric about the centre; v grows downwards; w is the view distance of the near face.
    EXPECT_NEAR(r.min_u + r.max_u, 1.0f, 1e-6f);
    EXPECT_NEAR(r.min_v + r.max_v, 1.0f, 1e-6f);
    EXPECT_LT(r.min_u, 0.5f);
    // The near face lies at z = -9, so its w is 9. The smallest w is kept because the nearest
    // point decides whether any of the box can be seen.
    EXPECT_NEAR(r.min_w, 9.0f, 1e-4f);
    // This box lies wholly above the view axis, so even its lowest edge must stay in the upper
    // half, v below 0.5.
    const float top[3] = {-0.1f, 1.0f, -10.0f}, top_max[3] = {0.1f, 2.0f, -9.9f};
    EXPECT_LT(occlusion_project_box(vp, top, top_max).max_v, 0.5f);
}

// A readback state built without a device: every cell has the same depth, and the grid counts as
// captured with the test camera. Tests then change single cells or flags.
OcclusionReadback cpu_state(float cell_value) {
    OcclusionReadback s;
    std::fill(s.grid.begin(), s.grid.end(), cell_value);
    s.grid_matrix = test_view_proj();
    s.grid_valid = true;
    s.grid_stamp = 1;
    return s;
}

// A box is reported hidden only on clear evidence; a grid that is not valid, a box too flat or one
// not fully on screen in front of the camera counts as visible.
TEST(OcclusionTest, BoxTable) {
    const Mat4 vp = test_view_proj();
    struct Case {
        const char* name;
        float grid;
        float mn[3];
        float mx[3];
        bool valid;
        bool visible;
    };
    // The box's nearest w is 9: occluded when 9 > 1.02 * cell + 0.1.
    const float wall = (9.0f - 0.1f) / 1.02f;
    // With cells at 5 the limit is 1.02 x 5 + 0.1 = 5.2, less than 9, so the box is hidden; at 50
    // it is 51.1 and the box is visible. At wall the limit is 9 itself, and equality counts as
    // visible; 0.999 of wall gives about 8.99, hidden again.
    const Case cases[] = {
        {"far behind a near wall", 5.0f, {-1, -1, -11}, {1, 1, -9}, true, false},
        {"in front of a far wall", 50.0f, {-1, -1, -11}, {1, 1, -9}, true, true},
        {"grid not valid", 5.0f, {-1, -1, -11}, {1, 1, -9}, false, true},
        {"flat box", 5.0f, {-1, -1, -9}, {1, 1, -9.00005f}, true, true},
        {"straddles the near limit", 5.0f, {-1, -1, -11}, {1, 1, 1}, true, true},
        {"off screen to the right", 5.0f, {40, -1, -11}, {42, 1, -9}, true, true},
        {"exactly at the occluder depth", wall, {-1, -1, -11}, {1, 1, -9}, true, true},
        {"just beyond the occluder depth", wall * 0.999f, {-1, -1, -11}, {1, 1, -9}, true, false},
        {"empty grid", 0.0f, {-1, -1, -11}, {1, 1, -9}, true, false},
    };
    for (const Case& c : cases) {
        OcclusionReadback s = cpu_state(c.grid);
        s.grid_valid = c.valid;
        EXPECT_EQ(occlusion_test_box(s, c.mn, c.mx, vp), c.visible) << c.name;
    }
    // Grid and box are those of the first case, which is hidden, so the visible answer here comes
    // from the switch alone.
    OcclusionReadback off = cpu_state(5.0f);
    off.enabled = false;
    const float mn[3] = {-1, -1, -11}, mx[3] = {1, 1, -9};
    EXPECT_TRUE(occlusion_test_box(off, mn, mx, vp));
}

// Cells hold the farthest depth, so a single far cell inside the tested area is enough to make the
// box visible. That lets the test find the exact edge of the area by moving one far cell.
TEST(OcclusionTest, FootprintIsDilatedByOneCellAndUsesBothMatrices) {
    const Mat4 vp = test_view_proj();
    const float mn[3] = {-0.2f, -0.2f, -11}, mx[3] = {0.2f, 0.2f, -9};
    const OcclusionScreenRect r = occlusion_project_box(vp, mn, mx);
    // Everything near; one far cell just outside the footprint's dilation keeps it occluded, one
    // inside the dilation makes it visible.
    OcclusionReadback s = cpu_state(1.0f);
    // The leftmost cell of the footprint less one cell of dilation. If min_u falls in cell 30,
    // first_x is 29, and cell 28 must have no effect.
    const int first_x = int(r.min_u * 64) - 1, y = int(r.min_v * 64);
    s.grid[size_t(y * 64 + first_x - 1)] = 1000.0f;
    EXPECT_FALSE(occlusion_test_box(s, mn, mx, vp));
    s.grid[size_t(y * 64 + first_x)] = 1000.0f;
    EXPECT_TRUE(occlusion_test_box(s, mn, mx, vp));
    // A capture matrix that saw the box elsewhere widens the footprint to the far cell.
    OcclusionReadback moved = cpu_state(1.0f);
    // Cell 2 is far from the box's place near the centre, so with equal matrices the far depth
    // there is not looked at.
    moved.grid[size_t(y * 64 + 2)] = 1000.0f;
    EXPECT_FALSE(occlusion_test_box(moved, mn, mx, vp));
    Mat4 shifted = vp;
    // Adding -9 to clip x at the near face, where w is 9, moves it by -1 after the divide, from
    // the centre to the left edge. The tested area joins the rectangles under both matrices and so
    // reaches cell 2.
    shifted[12] = -9.0f;  // the box sits at the left edge under the capture matrix
    moved.grid_matrix = shifted;
    EXPECT_TRUE(occlusion_test_box(moved, mn, mx, vp));
}

// The sizes cover sources smaller than the grid, equal to it and not a multiple of it. A texel
// that no cell reads could hold the farthest depth, and a visible box would then be reported
// hidden.
TEST(OcclusionGrid, CellsCoverEverySourceTexel) {
    for (const uint32_t size : {1u, 60u, 64u, 100u, 129u}) {
        std::vector<int> covered(size, 0);
        uint32_t previous_end = 0;
        for (uint32_t c = 0; c < 64; ++c) {
            const auto [begin, end] = occlusion_cell_range(c, size);
            // A begin past the previous end would leave a gap between cells. For cell 0 the
            // previous end is 0, so the first range has to start at texel 0.
            EXPECT_LE(begin, previous_end) << size;
            EXPECT_LE(previous_end - begin, 1u) << "cells overlap by at most one texel";
            for (uint32_t t = begin; t < end; ++t) covered[t] += 1;
            previous_end = std::max(previous_end, end);
        }
        for (uint32_t t = 0; t < size; ++t) EXPECT_GE(covered[t], 1) << size << " texel " << t;
    }
}

// Stamps order the captures, and a grid is accepted only with a newer stamp than the one held.
// Losing the candidates uses the same rule to refuse captures already on their way.
TEST(OcclusionGrid, ApplyKeepsTheNewestAndCandidatesInvalidate) {
    OcclusionReadback s;
    const std::vector<float> a(kOcclusionGridCells, 2.0f), b(kOcclusionGridCells, 3.0f);
    EXPECT_TRUE(occlusion_grid_apply(s, b, test_view_proj(), 5));
    EXPECT_FALSE(occlusion_grid_apply(s, a, test_view_proj(), 4));
    EXPECT_EQ(s.grid[0], 3.0f);
    EXPECT_EQ(s.grid_stamp, 5u);
    EXPECT_TRUE(s.grid_valid);
    // The last stamp handed out is then 7. Dropping the candidates raises the grid stamp to 7, so
    // 7 is refused and the next capture, 8, is accepted.
    s.next_stamp = 8;
    occlusion_set_candidates(s, false);
    EXPECT_FALSE(s.grid_valid);
    EXPECT_EQ(s.grid_stamp, 7u);
    EXPECT_FALSE(occlusion_grid_apply(s, a, test_view_proj(), 7)) << "a capture in flight is discarded";
    EXPECT_TRUE(occlusion_grid_apply(s, a, test_view_proj(), 8));
    OcclusionReadback fresh;
    // With no stamp handed out, 0 - 1 would wrap to the largest unsigned value and refuse all
    // later grids; the result has to stay 0.
    fresh.next_stamp = 0;
    occlusion_set_candidates(fresh, false);
    EXPECT_EQ(fresh.grid_stamp, 0u);
}

// ---- on the software driver ----

class OcclusionGpu : public shader_test::ShaderGpuTest {
protected:
    gpu::Texture source(uint32_t w, uint32_t h, const std::vector<float>& values) {
        gpu::Texture t =
            device().create_texture({.label = "occlusion_test_source",
                                     .size = {w, h, 1},
                                     .format = gpu::TextureFormat::R32Float,
                                     .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
        // Queue writes do not need the 256-byte row alignment of buffer copies, so a 100-texel row
        // is passed as 400 bytes.
        gpu_context().queue.write_texture({.texture = t}, values.data(), values.size() * 4,
                                          {.bytes_per_row = w * 4, .rows_per_image = h}, {w, h, 1});
        return t;
    }
    // One frame: capture, submit, request.
    void capture(OcclusionReadback& s, const gpu::TextureView& view, uint32_t w, uint32_t h, const Mat4& m) {
        // The order matters: the readback maps the buffer that the submitted commands write, and a
        // buffer with a mapping pending may not be used in a submission.
        gpu::CommandEncoder enc = device().create_command_encoder({.label = "occlusion_test"});
        occlusion_reduce_record(s, gpu_context().queue, enc, view, w, h, m);
        gpu_context().queue.submit(enc.finish());
        occlusion_request_readback(s);
    }
};

TEST_F(OcclusionGpu, RampReducesToTheCpuMaxGrid) {
    const uint32_t w = 100, h = 60;
    std::vector<float> ramp(size_t(w) * h);
    // Each texel gets a different value, since x stays below 1,000. The maximum of a cell is its
    // last row and column, so a range off by one texel changes the result.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) ramp[y * w + x] = float(x) + 1000.0f * float(y);
    gpu::Texture src = source(w, h, ramp);
    OcclusionReadback s = occlusion_create(device());
    capture(s, src.create_view(), w, h, test_view_proj());
    EXPECT_EQ(s.current_slot, 1u);
    EXPECT_TRUE(s.slots[0].map_requested);
    // Waiting lets the mapping finish; the grid is copied and the slot released only in
    // occlusion_readback_map.
    device().poll(gpu::PollType::Wait);
    occlusion_readback_map(s, device());
    ASSERT_TRUE(s.grid_valid);
    EXPECT_EQ(s.grid_stamp, 1u);
    EXPECT_FALSE(s.slots[0].map_requested);
    for (uint32_t cy = 0; cy < 64; ++cy) {
        for (uint32_t cx = 0; cx < 64; ++cx) {
            const auto [bx, ex] = occlusion_cell_range(cx, w);
            const auto [by, ey] = occlusion_cell_range(cy, h);
            float m = 0.0f;
            for (uint32_t y = by; y < ey; ++y)
                for (uint32_t x = bx; x < ex; ++x) m = std::max(m, ramp[y * w + x]);
            // Exact equality holds because the largest value, 59,099, is a whole number that a
            // float stores without rounding.
            ASSERT_EQ(s.grid[cy * 64 + cx], m) << cx << "," << cy;
        }
    }
}

// The first capture is consumed alone so that the next two land in slots 1 and 0. The newest is
// then in the slot visited first, and the older one must not overwrite it.
TEST_F(OcclusionGpu, TwoReadbacksInOnePollLeaveTheNewestWhateverTheSlotOrder) {
    auto filled = [&](float v) { return source(8, 8, std::vector<float>(64, v)); };
    gpu::Texture t1 = filled(1.0f), t2 = filled(2.0f), t3 = filled(3.0f);
    OcclusionReadback s = occlusion_create(device());
    capture(s, t1.create_view(), 8, 8, test_view_proj());  // slot 0, stamp 1
    device().poll(gpu::PollType::Wait);
    occlusion_readback_map(s, device());
    EXPECT_EQ(s.grid_stamp, 1u);
    capture(s, t2.create_view(), 8, 8, test_view_proj());  // slot 1, stamp 2
    capture(s, t3.create_view(), 8, 8, test_view_proj());  // slot 0, stamp 3
    device().poll(gpu::PollType::Wait);
    occlusion_readback_map(s, device());
    EXPECT_EQ(s.grid_stamp, 3u);
    EXPECT_EQ(s.grid[0], 3.0f);
    EXPECT_EQ(s.discarded, 1u) << "the older slot 1 came second and was dropped";
    // The slot whose result was discarded is released as well, or it would block later captures.
    EXPECT_FALSE(s.slots[0].map_requested);
    EXPECT_FALSE(s.slots[1].map_requested);
}

TEST_F(OcclusionGpu, ABusySlotSkipsTheCaptureAndNoCandidatesSkipIt) {
    gpu::Texture t = source(4, 4, std::vector<float>(16, 1.0f));
    const gpu::TextureView v = t.create_view();
    OcclusionReadback s = occlusion_create(device());
    capture(s, v, 4, 4, test_view_proj());
    capture(s, v, 4, 4, test_view_proj());
    // Both slots requested: the third frame captures nothing.
    gpu::CommandEncoder enc = device().create_command_encoder({.label = "occlusion_test"});
    occlusion_reduce_record(s, gpu_context().queue, enc, v, 4, 4, test_view_proj());
    EXPECT_FALSE(s.captured_this_frame);
    gpu_context().queue.submit(enc.finish());
    // The two captures used stamps 1 and 2. The skipped frame used none, so stamps count captures
    // and not frames.
    EXPECT_EQ(s.next_stamp, 3u);
    device().poll(gpu::PollType::Wait);
    occlusion_readback_map(s, device());
    // Both slots are free again after the consume, so the skip that follows is due to the missing
    // candidates and not to a busy slot.
    occlusion_set_candidates(s, false);
    gpu::CommandEncoder enc2 = device().create_command_encoder({.label = "occlusion_test"});
    occlusion_reduce_record(s, gpu_context().queue, enc2, v, 4, 4, test_view_proj());
    EXPECT_FALSE(s.captured_this_frame);
    gpu_context().queue.submit(enc2.finish());
}

TEST_F(OcclusionGpu, AFailedOrUnansweredReadbackFreesItsSlot) {
    gpu::Texture t = source(4, 4, std::vector<float>(16, 7.0f));
    const gpu::TextureView v = t.create_view();
    OcclusionReadback s = occlusion_create(device());
    // A mapping reported failed: the slot is released at the next consume, the grid untouched.
    capture(s, v, 4, 4, test_view_proj());
    device().poll(gpu::PollType::Wait);
    // The real mapping has finished in the poll above, so nothing overwrites the failure stored
    // here before it is consumed.
    s.slots[0].status->store(OcclusionMapStatus::Failed);
    occlusion_readback_map(s, device());
    EXPECT_FALSE(s.slots[0].map_requested);
    EXPECT_FALSE(s.grid_valid);
    EXPECT_EQ(s.failed, 1u);
    // A request that is never answered (no mapping was started) is dropped after the wait limit.
    s.slots[1].map_requested = true;
    // No mapping holds this status object, so it stays pending however often the device is polled.
    s.slots[1].status = std::make_shared<std::atomic<OcclusionMapStatus>>(OcclusionMapStatus::Pending);
    s.current_slot = 0;
    // The slot survives one call fewer than the limit. With a limit of 4, for example, three calls
    // would keep it and the fourth, after the loop, would drop it.
    for (uint32_t i = 1; i < kOcclusionReadbackMaxWait; ++i) {
        occlusion_readback_map(s, device());
        ASSERT_TRUE(s.slots[1].map_requested) << i;
    }
    occlusion_readback_map(s, device());
    EXPECT_FALSE(s.slots[1].map_requested);
    EXPECT_EQ(s.dropped, 1u);
    // Both slots capture again and a later readback lands.
    capture(s, v, 4, 4, test_view_proj());
    capture(s, v, 4, 4, test_view_proj());
    device().poll(gpu::PollType::Wait);
    occlusion_readback_map(s, device());
    EXPECT_TRUE(s.grid_valid);
    EXPECT_EQ(s.grid[0], 7.0f);
}

}  // namespace
}  // namespace alder
