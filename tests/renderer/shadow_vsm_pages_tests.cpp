// Virtual page work of the shadow pass on the CPU: the local lights chosen for virtual faces with
// the frame's compacted point lights, page matrices, and the page jobs with their caster cuts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include "engine/renderer/shadows/virtual_shadow_local_lights.hpp"
#include "engine/renderer/shadows/vsm_pages.hpp"

namespace alder {
namespace {

Mat4 ortho_level() {
    const float s = 1.0f / 16.0f;
    return {s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

// A frustum that culls nothing near the origin.
Frustum wide_camera() { return frustum_from_view_proj({0.001f, 0, 0, 0, 0, 0.001f, 0, 0, 0, 0, 0.001f, 0, 0, 0, 0.5f, 1}); }

ShadowLocalLight light(uint16_t slot, float x, uint32_t kind = 0) {
    ShadowLocalLight l;
    l.kind = kind;
    l.position[0] = x;
    l.position[2] = 0.0f;
    l.range = 2.0f;
    l.intensity = 5.0f;
    l.light_index = slot;
    if (kind == 1) {
        const float dir[3] = {0, -1, 0}, inner = 0.5f, scale = 1.0f;
        std::memcpy(l.data, dir, 12);
        std::memcpy(l.data + 12, &inner, 4);
        std::memcpy(l.data + 16, &scale, 4);
    }
    return l;
}

std::vector<uint8_t> point_block(uint32_t count) {
    std::vector<uint8_t> b(16 + 8192, 0);
    const float n = float(count);
    std::memcpy(b.data(), &n, 4);
    for (uint32_t i = 0; i < count; ++i) {
        const float rec[8] = {float(i), 0, 0, 2, 1, 1, 1, 1};
        std::memcpy(b.data() + 16 + 32 * i, rec, 32);
    }
    return b;
}

float block_f32(const std::vector<uint8_t>& b, size_t off) {
    float v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

TEST(VsmLocalLights, FiveOfSixAndTheSixthsPointLightGoes) {
    // Slots 0..5 at increasing distance; slot 6 is an ordinary light; slot 7 is named by a light of
    // kind 2.
    std::vector<ShadowLocalLight> offered;
    for (uint16_t k = 0; k < 6; ++k) offered.push_back(light(k, 3.0f * float(k)));
    offered.push_back(light(7, 1.0f, 2));
    const std::vector<uint8_t> block = point_block(8);
    const VsmLocalLightsFrame f = vsm_local_lights_prepare(offered, block, {0, 0, 0}, wide_camera(), {});
    ASSERT_EQ(f.lights.size(), 5u);
    for (uint16_t k = 0; k < 5; ++k) EXPECT_EQ(f.lights[k].light.light_index, k);
    EXPECT_EQ(f.counts.considered, 7);
    EXPECT_EQ(f.counts.visible, 6);
    EXPECT_EQ(f.counts.selected, 5);
    EXPECT_EQ(f.counts.over_budget, 1);
    // Kept: 0..4 and the unreferenced 6; gone: 5 (the sixth light) and 7 (kind 2).
    EXPECT_EQ(f.point_lights.count, 6u);
    EXPECT_EQ(block_f32(f.point_lights.block, 0), 6.0f);
    EXPECT_EQ(block_f32(f.point_lights.block, 16 + 32 * 5), 6.0f);  // light 6 moved down to index 5
    EXPECT_EQ(f.point_lights.remap[4], 4);
    EXPECT_EQ(f.point_lights.remap[5], 0xFFFF);
    // The renderer's own list is untouched.
    EXPECT_EQ(block_f32(block, 0), 8.0f);
}

TEST(VsmLocalLights, BadInputsAreNeverSelected) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<ShadowLocalLight> offered{light(300, 0.0f), light(1, 0.0f)};
    offered[1].position[1] = nan;  // its face matrices are not finite
    std::vector<uint8_t> block = point_block(2);
    const float huge = 1e9f;
    std::memcpy(block.data(), &huge, 4);
    const VsmLocalLightsFrame f = vsm_local_lights_prepare(offered, block, {0, 0, 0}, wide_camera(), {});
    EXPECT_TRUE(f.lights.empty());
    EXPECT_EQ(f.point_lights.count, 255u);  // 1e9 reads as 256; slot 1 goes (named, not selected)
    std::memcpy(block.data(), &nan, 4);
    EXPECT_EQ(vsm_local_lights_prepare({}, block, {0, 0, 0}, wide_camera(), {}).point_lights.count, 0u);
}

TEST(VsmLocalLights, SpotFaceRoundTripsThroughThePageInterior) {
    const VsmLocalLightsFrame f = vsm_local_lights_prepare(std::vector<ShadowLocalLight>{light(0, 0.0f, 1)},
                                                           point_block(1), {0, 0, 0}, wide_camera(), {});
    ASSERT_EQ(f.lights.size(), 1u);
    const Mat4& face = f.lights[0].face_vps[0];
    const Mat4 page = vsm_local_page_matrix(face);
    // A point at face ndc (0.95, -0.95) lands on the page where the sampling reads it.
    const float p[3] = {0.5f, -1.0f, 0.3f};
    auto clip = [&](const Mat4& m) {
        std::array<float, 4> c{};
        for (int r = 0; r < 4; ++r) c[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r];
        return c;
    };
    const auto cf = clip(face), cp = clip(page);
    const float fx = cf[0] / cf[3], fy = cf[1] / cf[3];
    const float px = cp[0] / cp[3], py = cp[1] / cp[3];
    const float sample_u = (2.0f + (fx * 0.5f + 0.5f) * 128.0f) / 132.0f;
    const float sample_v = (2.0f + (1.0f - (fy * 0.5f + 0.5f)) * 128.0f) / 132.0f;
    EXPECT_NEAR(px * 0.5f + 0.5f, sample_u, 1e-5f);
    EXPECT_NEAR(1.0f - (py * 0.5f + 0.5f), sample_v, 1e-5f);
    for (uint32_t k = 1; k < 6; ++k) EXPECT_EQ(f.lights[0].face_stamps[k], 0u);
}

TEST(VsmPageMatrix, CornerPageCentre) {
    const Mat4 m = vsm_directional_page_matrix(mat4_identity(), 0, 0);
    const float s = 1024.0f / 33.0f;
    EXPECT_FLOAT_EQ(m[12], -s * -0.96875f);
    EXPECT_FLOAT_EQ(m[13], -s * 0.96875f);
    EXPECT_FLOAT_EQ(m[0], s);
}

ShadowCaster caster(bool dynamic, float x = 0.0f) {
    ShadowCaster c;
    c.dynamic = dynamic ? 1 : 0;
    c.bounds_min[0] = x - 0.1f;
    c.bounds_max[0] = x + 0.1f;
    c.bounds_min[1] = c.bounds_min[2] = 0.4f;
    c.bounds_max[1] = c.bounds_max[2] = 0.6f;
    return c;
}

TEST(VsmPageJobs, ForcedBudgetAndCasterCuts) {
    // Three forced pages at the level centre with 30 casters each: 60 drawn, the third skipped.
    std::vector<ShadowCaster> casters(30, caster(true));
    std::array<std::vector<uint64_t>, 3> lists;
    for (uint64_t i = 0; i < casters.size(); ++i) lists[0].push_back(i);
    const std::array<Mat4, 3> levels{ortho_level(), ortho_level(), ortho_level()};
    const std::vector<VirtualShadowPageKey> forced{{0, 16, 15, 0, 0}, {0, 15, 15, 0, 0}, {0, 16, 16, 0, 0}};
    std::vector<PendingShadowPage> pending;
    for (const auto& k : forced) pending.push_back({std::nullopt, k, uint16_t(pending.size()), true});
    // Casters cover the four centre pages: widen them.
    for (ShadowCaster& c : casters) c.bounds_min[0] = c.bounds_min[1] = -0.5f, c.bounds_max[0] = c.bounds_max[1] = 0.5f;
    VsmPageJobs jobs = vsm_page_jobs(pending, forced, casters, lists, levels, {7, 8, 9}, {});
    ASSERT_EQ(jobs.jobs.size(), 2u);
    EXPECT_EQ(jobs.jobs[0].casters.size(), 30u);
    EXPECT_EQ(jobs.forced_casters, 60u);
    EXPECT_EQ(jobs.skipped_for_budget, 1u);
    EXPECT_EQ(jobs.jobs[0].stamp, 7u);
    EXPECT_EQ(jobs.jobs[0].forced, 1);

    // An unforced page takes at most 2,048 static casters and no dynamic ones; a forced one 1,792.
    std::vector<ShadowCaster> many(2100, caster(false));
    many.push_back(caster(true));
    lists[0].clear();
    for (uint64_t i = 0; i < many.size(); ++i) lists[0].push_back(i);
    const VirtualShadowPageKey centre{0, 16, 15, 0, 0};
    const PendingShadowPage one{std::nullopt, centre, 0, true};
    for (ShadowCaster& c : many) c.bounds_min[0] = -0.5f, c.bounds_max[0] = 0.5f;
    jobs = vsm_page_jobs(std::span(&one, 1), {}, many, lists, levels, {}, {});
    ASSERT_EQ(jobs.jobs.size(), 1u);
    EXPECT_EQ(jobs.jobs[0].casters.size(), 2048u);
    EXPECT_EQ(jobs.jobs[0].casters.back(), 2047u);
    jobs = vsm_page_jobs(std::span(&one, 1), std::span(&centre, 1), many, lists, levels, {}, {});
    EXPECT_TRUE(jobs.jobs.empty());  // 1,792 + 1 is past the forced budget
    EXPECT_EQ(jobs.skipped_for_budget, 1u);

    // Local faces: a light that is not in the frame's list is dropped, one with more than 2,048
    // casters too.
    const PendingShadowPage face{std::nullopt, local_face_key(3, 0), 1, true};
    EXPECT_TRUE(vsm_page_jobs(std::span(&face, 1), {}, casters, lists, levels, {}, {}).jobs.empty());
    LocalVsmLight l;
    l.light.light_index = 3;
    for (Mat4& m : l.face_vps) m = ortho_level();
    l.face_stamps[0] = 99;
    jobs = vsm_page_jobs(std::span(&face, 1), {}, casters, lists, levels, {}, std::span(&l, 1));
    ASSERT_EQ(jobs.jobs.size(), 1u);
    EXPECT_EQ(jobs.jobs[0].casters.size(), 30u);  // static and dynamic alike
    EXPECT_EQ(jobs.jobs[0].stamp, 99u);
    EXPECT_TRUE(vsm_page_jobs(std::span(&face, 1), {}, many, lists, levels, {}, std::span(&l, 1)).jobs.empty());
}

TEST(VsmPageJobs, ArenaCastersGoIndirectFromFortyEight) {
    const std::array<Mat4, 3> levels{ortho_level(), ortho_level(), ortho_level()};
    const VirtualShadowPageKey centre{0, 16, 15, 0, 0};
    const PendingShadowPage one{std::nullopt, centre, 0, true};
    auto page = [&](size_t eligible, bool indirect, bool forced) {
        // Two plain casters around the arena ones; all of them cover the page.
        std::vector<ShadowCaster> casters(eligible + 2, caster(false));
        std::array<std::vector<uint64_t>, 3> lists;
        for (uint64_t i = 0; i < casters.size(); ++i) {
            ShadowCaster& c = casters[i];
            c.bounds_min[0] = -0.5f, c.bounds_max[0] = 0.5f;
            c.gpu_eligible = i > 0 && i <= eligible ? 1 : 0;
            c.index_count = 36;
            c.arena_first_index = uint32_t(36 * i);
            c.arena_base_vertex = -int32_t(i);
            c.model[12] = float(i);
            lists[0].push_back(i);
        }
        return vsm_page_jobs(std::span(&one, 1),
                             forced ? std::span(&centre, 1) : std::span<const VirtualShadowPageKey>{}, casters, lists,
                             levels, {}, {}, indirect);
    };
    VsmPageJobs jobs = page(48, true, false);
    ASSERT_EQ(jobs.jobs.size(), 1u);
    const ShadowPageJob& j = jobs.jobs[0];
    EXPECT_EQ(j.casters, (std::vector<uint64_t>{0, 49}));
    EXPECT_EQ(j.gpu_casters.size(), 48u);
    EXPECT_EQ(j.gpu_first, 0u);
    EXPECT_EQ(j.gpu_end, 48u);
    EXPECT_EQ(jobs.gpu_pages, 1u);
    EXPECT_EQ(jobs.largest_eligible, 48u);
    ASSERT_EQ(jobs.gpu_records.size(), 48u);
    const VsmGpuCaster& r = jobs.gpu_records[4];  // caster 5
    EXPECT_EQ(r.draw[0], 36u);
    EXPECT_EQ(r.draw[1], 180u);
    EXPECT_EQ(int32_t(r.draw[2]), -5);
    Mat4 model5{};
    model5[12] = 5.0f;
    const Mat4 clip = mat4_mul(j.page_matrix, model5);
    for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(r.clip_from_local[i], clip[i]);
    // A frame whose indirect path does not run draws them all through the CPU loop.
    VsmPageJobs back = jobs;
    vsm_page_jobs_to_cpu(back);
    EXPECT_EQ(back.jobs[0].casters.size(), 50u);
    EXPECT_TRUE(back.jobs[0].gpu_casters.empty());
    EXPECT_EQ(back.jobs[0].gpu_first, back.jobs[0].gpu_end);
    EXPECT_TRUE(back.gpu_records.empty());

    // 47, a forced page, or the path off: every caster stays with the CPU loop.
    for (const auto& [eligible, indirect, forced] :
         {std::tuple{size_t(47), true, false}, std::tuple{size_t(48), true, true},
          std::tuple{size_t(48), false, false}}) {
        jobs = page(eligible, indirect, forced);
        ASSERT_EQ(jobs.jobs.size(), 1u);
        EXPECT_EQ(jobs.jobs[0].forced, forced ? 1 : 0);
        EXPECT_EQ(jobs.jobs[0].casters.size(), eligible + 2);
        EXPECT_TRUE(jobs.gpu_records.empty());
        EXPECT_EQ(jobs.gpu_pages, 0u);
        EXPECT_EQ(jobs.jobs[0].gpu_first, jobs.jobs[0].gpu_end);
    }
}

}  // namespace
}  // namespace alder
