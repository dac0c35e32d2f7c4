// Virtual geometry: the selection pass's CPU checks, root spans, workgroup count, camera block and
// the bytes of its two uniform blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/renderer/scene/queries.hpp"
#include "engine/virtual_geometry/selection_pass.hpp"

namespace alder {
namespace {

using TK = VirtualTraversalError::Kind;

// Holds a pool with one mesh, a selector and a camera that together pass vg_selection_prepare.
// Each test then changes one part, so a refusal can be traced to that change.
struct Fixture {
    VirtualGeometryPool pool;
    VirtualMeshId id = 0;
    VirtualSelectorState selector;
    VirtualCameraBlock camera{};

    // root_count goes straight into the mesh's binding. A nonzero second_source gives the archive
    // a second source mesh with a root range of its own.
    explicit Fixture(uint32_t root_count = 10, uint32_t second_source = 0) {
        pool = *vg_pool_create({.slot_count = 4, .page_stride = 64});
        // Must equal the selector's pool_identity set below; a mismatch is refused before the
        // instances matter.
        pool.identity = 77;
        auto a = std::make_shared<VirtualArchive>();
        a->clusters.resize(4);
        a->clusters[3].source_mesh = second_source;
        a->pages.resize(1);
        // Source 0 has roots 0 and 1. The optional second source gets the half-open range {3, 4},
        // which is cluster 3 alone.
        a->roots[0] = {0, 2};
        if (second_source) a->roots[second_source] = {3, 4};
        id = *vg_add_mesh(pool, a);
        // Overwrites the binding after the mesh is added, so a test can claim 129 roots without
        // building that many clusters. The 2 is the flag bit for a bound material, without which
        // selection is refused.
        pool.bindings[0] = {root_count, 2};
        selector.pool_identity = 77;
        selector.instance_capacity = 4;
        // Column-major projection with its near plane at 0.1 and no finite far plane. At z = -0.1
        // clip z is 0 and w is 0.1; farther away, z / w approaches 1.
        const std::array<float, 16> vp = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, -1, 0, 0, -0.1f, 0};
        camera = vg_camera_block(vp, frustum_from_view_proj(vp).planes, {0, 0, 0}, 1.0f, 600, 1.0f);
    }

    // Builds an instance that passes the checks. The index, 7 by default, is the number that error
    // messages name.
    GpuVirtualInstance instance(uint32_t index = 7) const {
        GpuVirtualInstance in{};
        // Column-major: a uniform scale of 2 and a translation of (1, 2, 3) in the last column.
        const float m[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1};
        std::memcpy(in.model, m, 64);
        std::memcpy(in.previous_model, m, 64);
        // The rows have to come from this function, not from constants written by hand, because
        // selection refuses rows that differ from its own result by a single bit.
        const auto nd = vg_instance_normal_data(m);
        std::memcpy(in.normal_rows, nd->rows.data(), sizeof(in.normal_rows));
        in.instance_info[0] = id;
        in.instance_info[1] = index;
        in.instance_info[2] = 1;  // uniform scale
        in.instance_info[3] = kVirtualNoSourceFilter;
        for (float& t : in.model_tint) t = 1;
        return in;
    }
};

TEST(VgSelectionPass, ChecksRefuseWithTheRightErrorAndLeaveTheInstancesAlone) {
    // One refusal. A null message means that only the kind is compared; otherwise the text has to
    // appear somewhere in the error.
    struct Case {
        const char* name;
        std::function<void(Fixture&, std::vector<GpuVirtualInstance>&)> setup;
        TK kind;
        const char* message;
    };
    const Case cases[] = {
        {"other pool", [](Fixture& f, auto&) { f.selector.pool_identity = 1; }, TK::DifferentPool,
         "virtual-geometry selector was recorded with a different page pool"},
        {"projection scale 0", [](Fixture& f, auto&) { f.camera.projection_scale = 0; }, TK::InvalidCamera,
         "invalid virtual-geometry camera data"},
        {"negative threshold", [](Fixture& f, auto&) { f.camera.error_threshold = -1; }, TK::InvalidCamera, nullptr},
        {"NaN plane", [](Fixture& f, auto&) { f.camera.planes[5][2] = std::nanf(""); }, TK::InvalidCamera, nullptr},
        {"too many instances", [](Fixture& f, auto& v) { f.selector.instance_capacity = 1; v.push_back(f.instance(8)); },
         TK::TooManyInstances, nullptr},
        {"normal rows off by one bit",
         [](Fixture&, auto& v) { v[0].normal_rows[1][1] = std::nextafter(v[0].normal_rows[1][1], 1.0f); },
         TK::BadTransform, "virtual-geometry instance 7 has a non-finite or singular transform"},
        {"flags not the transform's", [](Fixture&, auto& v) { v[0].instance_info[2] = 0; }, TK::BadTransform, nullptr},
        {"singular model", [](Fixture&, auto& v) { v[0].model[0] = 0; std::memset(v[0].normal_rows, 0, 48); },
         TK::BadTransform, nullptr},
        {"previous not affine", [](Fixture&, auto& v) { v[0].previous_model[3] = 0.5f; }, TK::BadTransform, nullptr},
        {"NaN tint", [](Fixture&, auto& v) { v[0].model_tint[2] = std::nanf(""); }, TK::BadTransform, nullptr},
        {"slot part 0", [](Fixture&, auto& v) { v[0].instance_info[0] = 1u << 20; }, TK::BadTransform, nullptr},
        {"stale ID", [](Fixture&, auto& v) { v[0].instance_info[0] = virtual_mesh_id(0, 5); }, TK::Pool,
         "is stale"},
        {"no complete material binding", [](Fixture& f, auto&) { f.pool.bindings[0].flags = 0; }, TK::NoMaterialBinding,
         nullptr},
        {"65 roots, one workgroup allowed",
         [](Fixture& f, auto&) { f.pool.bindings[0].root_count = 65; f.selector.workgroup_limit = 1; },
         TK::TooManyWorkgroups, nullptr},
    };
    for (const Case& c : cases) {
        Fixture f;
        std::vector<GpuVirtualInstance> v = {f.instance()};
        c.setup(f, v);
        // Copied after setup, because setup itself edits the instances and may append one. The
        // comparison is then about what vg_selection_prepare did.
        const std::vector<GpuVirtualInstance> before = v;
        auto r = vg_selection_prepare(f.selector, f.pool, v, f.camera);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message();
        if (c.message) {
            EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
        }
        // Compares bytes, not values: some cases put a NaN in the instance, and a NaN never equals
        // itself. It also shows that no root span was written before the refusal.
        EXPECT_EQ(std::memcmp(v.data(), before.data(), v.size() * sizeof(GpuVirtualInstance)), 0) << c.name;
    }
}

// Walks one instance through the filter outcomes. On success the chosen span is written back into
// the instance as first root and count.
TEST(VgSelectionPass, SourceFiltersChooseTheRootSpan) {
    Fixture two(10, 5);  // cluster 3 comes from source mesh 5
    std::vector<GpuVirtualInstance> v = {two.instance()};
    auto r = vg_selection_prepare(two.selector, two.pool, v, two.camera);
    ASSERT_FALSE(r);
    // With two source meshes and no filter the choice is ambiguous, so the call fails instead of
    // taking the first range.
    EXPECT_EQ(r.error().kind, TK::NeedsSourceFilter);
    // No cluster comes from source 9, so the filter leaves nothing to select.
    v[0].instance_info[3] = 9;
    r = vg_selection_prepare(two.selector, two.pool, v, two.camera);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TK::NoEligibleClusters);
    v[0].instance_info[3] = 5;
    r = vg_selection_prepare(two.selector, two.pool, v, two.camera);
    ASSERT_TRUE(r) << r.error().message();
    // Source 5 has the range {3, 4}, giving first root 3 and count 1.
    EXPECT_EQ(v[0].root_span[0], 3u);
    EXPECT_EQ(v[0].root_span[1], 1u);
    // No filter on a one-source mesh: (0, the binding's root count).
    Fixture one(10);
    std::vector<GpuVirtualInstance> w = {one.instance()};
    ASSERT_TRUE(vg_selection_prepare(one.selector, one.pool, w, one.camera));
    EXPECT_EQ(w[0].root_span[0], 0u);
    // The count is the binding's 10, not the 2 roots listed in the archive, so without a filter
    // the binding decides.
    EXPECT_EQ(w[0].root_span[1], 10u);
}

TEST(VgSelectionPass, WorkgroupsCoverTheLargestRootCount) {
    // One workgroup covers 64 roots and a partial group counts as a whole one: 64 needs 1, 65
    // needs 2 and 129 needs 3. Zero roots is a valid result with nothing to dispatch.
    for (auto [roots, groups] : {std::pair{0u, 0u}, {1u, 1u}, {64u, 1u}, {65u, 2u}, {128u, 2u}, {129u, 3u}}) {
        Fixture f(roots);
        std::vector<GpuVirtualInstance> v = {f.instance()};
        auto r = vg_selection_prepare(f.selector, f.pool, v, f.camera);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->workgroups_x, groups) << roots;
        EXPECT_EQ(r->largest_root_count, roots);
        EXPECT_EQ(r->instance_count, 1u);
    }
    Fixture f;
    f.camera.error_threshold = -0.0f;  // zero of either sign passes
    // An empty instance list succeeds as well and asks for no workgroups.
    std::vector<GpuVirtualInstance> none;
    auto r = vg_selection_prepare(f.selector, f.pool, none, f.camera);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->instance_count, 0u);
    EXPECT_EQ(r->workgroups_x, 0u);
}

// Reads a value out of a byte block through memcpy, since the offset need not be aligned for T.
// The caller must keep offset + sizeof(T) inside the block.
template <class T>
T at(const uint8_t* p, size_t offset) {
    T v;
    std::memcpy(&v, p + offset, sizeof(T));
    return v;
}

TEST(VgSelectionPass, CameraBlockAndSelectionUniform) {
    EXPECT_EQ(vg_render_height(600, 1.0f), 600u);
    EXPECT_EQ(vg_render_height(600, 0.05f), 90u);  // clamped to 0.15
    // 601 × 0.5 is 300.5, which becomes 301, so the fraction is not cut off.
    EXPECT_EQ(vg_render_height(601, 0.5f), 301u);
    // A height of zero still yields one row.
    EXPECT_EQ(vg_render_height(0, 1.0f), 1u);
    // The largest height must survive unchanged. As a float it would round up to 2^32, which no
    // longer fits in 32 bits.
    EXPECT_EQ(vg_render_height(0xFFFFFFFFu, 1.0f), 0xFFFFFFFFu);

    Fixture f;
    // Planes from rows: near = r2 = (0, 0, -1, -0.1), far = r3 - r2 = (0, 0, 0, 0.1), left = r3 + r0.
    EXPECT_EQ(f.camera.planes[4][2], -1.0f);
    EXPECT_EQ(f.camera.planes[4][3], -0.1f);
    // The far plane has a zero normal and a distance of 0.1, so each point lies inside it, as fits
    // a projection without a far limit.
    EXPECT_EQ(f.camera.planes[5][2], 0.0f);
    EXPECT_EQ(f.camera.planes[0][0], 1.0f);
    EXPECT_EQ(f.camera.planes[0][2], -1.0f);
    // Half the 600-pixel height times the matrix's vertical scale of 1.
    EXPECT_EQ(f.camera.projection_scale, 300.0f);
    EXPECT_NEAR(vg_near_distance(f.camera), 0.1f, 1e-7f);
    // Clears the matrix but keeps the planes. The result drops to the lower bound of 1e-5, so the
    // near distance is taken from the matrix and not from the near plane.
    VirtualCameraBlock flat = f.camera;
    std::memset(flat.view_projection, 0, 64);
    EXPECT_EQ(vg_near_distance(flat), 1e-5f);

    EXPECT_EQ(f.pool.p1, 64u);  // page stride
    EXPECT_EQ(f.pool.p2, 4u);   // slot count
    // Each word gets a different value, so two fields swapped in the uniform would show up.
    f.selector.word_a = 11, f.selector.word_b = 12, f.selector.follow_up_size = 4096;
    f.pool.p1 = 21, f.pool.p2 = 22;
    // The last argument follows the order of the prepared result: 3 instances, a largest root
    // count of 65 and 2 workgroups. The workgroup count does not appear among the words below.
    const auto u = vg_selection_uniform(f.camera, f.selector, f.pool, {3, 65, 2});
    const uint8_t* p = u.data();
    EXPECT_EQ(std::memcmp(p, f.camera.planes, 96), 0);
    EXPECT_EQ(std::memcmp(p + 96, f.camera.view_projection, 64), 0);
    // The matrix ends at byte 160. The 12 bytes before this offset are not compared here.
    EXPECT_EQ(at<float>(p, 172), 300.0f);
    EXPECT_EQ(at<float>(p, 176), 1.0f);
    EXPECT_EQ(at<float>(p, 180), 1e-5f);
    EXPECT_NEAR(at<float>(p, 184), 0.1f, 1e-7f);
    // The words from byte 188 to 223. The slot count, 22, comes before the page stride, 21, the
    // reverse of p1 and p2.
    const uint32_t words[] = {0, 3, 65, 11, 12, 22, 21, 4096, 0};
    for (size_t k = 0; k < 9; ++k) EXPECT_EQ(at<uint32_t>(p, 188 + 4 * k), words[k]) << "offset " << 188 + 4 * k;
}

// The block holds the captured matrices, then the current ones, then the size and validity of the
// depth pyramid. A capture counts only if it comes from the frame just before, with usable history
// and the same size.
TEST(VgSelectionPass, OcclusionUniformByCase) {
    Fixture f;
    VirtualFrameDescriptor d;
    d.stamp = 5;
    d.width = 600, d.height = 400;
    // The frame's matrices count upward and the capture's count downward, so the four comparisons
    // can tell them apart.
    for (int i = 0; i < 16; ++i) d.view_projection[i] = float(i + 1), d.view[i] = float(i + 100);
    VirtualHizCaptureRecord cap;
    // Stamp 4 directly precedes the frame's 5 and the size matches, so this capture is usable.
    cap.stamp = 4, cap.width = 600, cap.height = 400;
    for (int i = 0; i < 16; ++i) cap.view_projection[i] = float(-i), cap.view[i] = float(-i - 50);

    auto u = vg_occlusion_uniform(f.camera, d, cap);
    EXPECT_EQ(std::memcmp(u.data(), cap.view_projection.data(), 64), 0);
    EXPECT_EQ(std::memcmp(u.data() + 64, cap.view.data(), 64), 0);
    EXPECT_EQ(std::memcmp(u.data() + 128, d.view_projection.data(), 64), 0);
    EXPECT_EQ(std::memcmp(u.data() + 192, d.view.data(), 64), 0);
    EXPECT_EQ(at<uint32_t>(u.data(), 256), 256u);  // 300 capped
    // The pyramid starts at half the frame size: 600 × 400 becomes 300 × 200. The width is capped
    // at 256 while 200 already fits.
    EXPECT_EQ(at<uint32_t>(u.data(), 260), 200u);
    // Halving 256 down to 1 gives 9 levels.
    EXPECT_EQ(at<uint32_t>(u.data(), 264), 9u);
    // This word is 1 when the first two matrices really come from a capture, and 0 in the fallback
    // cases below.
    EXPECT_EQ(at<uint32_t>(u.data(), 268), 1u);
    EXPECT_EQ(at<float>(u.data(), 272), 1.0f / 256);
    EXPECT_EQ(at<float>(u.data(), 280), 0.02f);
    EXPECT_EQ(at<float>(u.data(), 284), 0.1f);

    // A skipped frame, history flagged unusable, another size: the current matrices twice, not valid.
    const std::function<void(VirtualFrameDescriptor&)> invalidate[] = {
        [](auto& x) { x.stamp = 6; }, [](auto& x) { x.flags = 1; }, [](auto& x) { x.width = 800; },
        [](auto& x) { x.stamp = 0; }};
    for (const auto& change : invalidate) {
        // Each case starts from a fresh copy, so it breaks one condition alone. With stamp 6, for
        // example, the capture from 4 is two frames old.
        VirtualFrameDescriptor e = d;
        change(e);
        u = vg_occlusion_uniform(f.camera, e, cap);
        // The current matrices fill the captured slots too, so these never hold stale values even
        // though the block is marked not valid.
        EXPECT_EQ(std::memcmp(u.data(), e.view_projection.data(), 64), 0);
        EXPECT_EQ(std::memcmp(u.data() + 64, e.view.data(), 64), 0);
        EXPECT_EQ(std::memcmp(u.data() + 128, e.view_projection.data(), 64), 0);
        EXPECT_EQ(at<uint32_t>(u.data(), 268), 0u);
    }
    // Without a capture the validity word is cleared in the same way.
    u = vg_occlusion_uniform(f.camera, d, std::nullopt);
    EXPECT_EQ(at<uint32_t>(u.data(), 268), 0u);
    // No descriptor: the camera's view-projection and the identity view, size 1 × 1.
    u = vg_occlusion_uniform(f.camera, std::nullopt, cap);
    EXPECT_EQ(std::memcmp(u.data(), f.camera.view_projection, 64), 0);
    EXPECT_EQ(std::memcmp(u.data() + 128, f.camera.view_projection, 64), 0);
    // Elements 0, 1 and 5 of the view matrix, at byte offsets 0, 4 and 20, are enough to recognise
    // the identity's diagonal.
    EXPECT_EQ(at<float>(u.data(), 64), 1.0f);
    EXPECT_EQ(at<float>(u.data(), 64 + 4), 0.0f);
    EXPECT_EQ(at<float>(u.data(), 64 + 20), 1.0f);
    EXPECT_EQ(at<uint32_t>(u.data(), 256), 1u);
    EXPECT_EQ(at<uint32_t>(u.data(), 260), 1u);
    // A capture was passed in, but without a descriptor there is no frame to match it with, so it
    // is not used.
    EXPECT_EQ(at<uint32_t>(u.data(), 268), 0u);
}

}  // namespace
}  // namespace alder
