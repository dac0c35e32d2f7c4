// Virtual geometry in the renderer's frame: enabling, the submission of nodes that reference a
// virtual model, the picture against the same triangles drawn as a plain node, the Hi-Z capture's
// validity from the second frame, and the suppression report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/scene_frame.hpp"
#include "engine/renderer/scene/building.hpp"
#include "engine/virtual_geometry/cook.hpp"
#include "engine/virtual_geometry/integration.hpp"
#include "platform/gpu/gpu.hpp"
#include "scene_demo_content.hpp"
#include "scene_demo_frame.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

using shader_test::EnvGuard;
using IK = VirtualGeometryIntegrationError::Kind;
// Used for both size pairs of the renderer, so the HDR target read back has exactly kW * kH pixels
// and the comparison loop can index it directly.
constexpr uint32_t kW = 160, kH = 120;
// Ties the scene node's model reference to the model registered with the renderer; both sides must
// use the same value.
constexpr uint64_t kKey = 7;

Renderer small_renderer() {
    Renderer r = negotiate_renderer_device(nullptr, kW, kH, kW, kH);
    r.render_scale = 1.0f;
    render_targets_create(r, kW, kH, kW, kH);
    return r;
}

// Both encodings start from the same source triangles; only the vertex format differs. A failed
// cook is not reported here, since the result is dereferenced at once.
VirtualCookedMesh cook_sphere(bool quantise) {
    const VirtualSourceMesh s = virtual_icosphere(4);
    VirtualCookInput in;
    in.positions = s.positions;
    in.normals = s.normals;
    in.indices = s.indices;
    in.quantise = quantise;
    return *virtual_cook_mesh(in);
}

// Cooked on first use and then shared by the tests that take the default, unquantised mesh.
const VirtualCookedMesh& sphere() {
    static const VirtualCookedMesh mesh = cook_sphere(false);
    return mesh;
}

// Column-major: a uniform scale of 1.5 on the diagonal and the translation in elements 12 to 14.
// The virtual node and its dense twin share it, so they cover the same pixels.
Mat4 placement() {
    Mat4 m = mat4_identity();
    m[0] = m[5] = m[10] = 1.5f;
    m[12] = -1.0f, m[13] = 1.6f, m[14] = 3.0f;
    return m;
}

// Given to both kinds of node, so a difference in the picture cannot come from the material
// inputs.
NodeMaterialInputs white() {
    NodeMaterialInputs m;
    m.base_color[0] = m.base_color[1] = m.base_color[2] = 1.0f;
    m.roughness = 0.5f;
    return m;
}

// Turns off shadow casting for both kinds of node, which keeps shadows cast by the sphere out of
// the comparison.
NodeFlags no_shadow() {
    NodeFlags f;
    f.casts_shadow = 0;
    return f;
}

// The leaves' triangles as a plain node.
double dense_node(Scene& scene, const VirtualCookedMesh& m = sphere()) {
    std::vector<Vertex3D> v;
    std::vector<uint32_t> idx;
    for (uint32_t c = 0; c < m.entries.size(); ++c) {
        const GpuVirtualClusterEntry& e = m.entries[c];
        // Only leaves pass. Adding the coarser clusters would draw the same surface several times
        // at different levels of detail.
        if (e.relations[3] != 0) continue;
        const auto page = *m.archive.page_bytes(m.archive.clusters[c].page);
        // Indices in a page are local to their cluster, so they are shifted by the vertices
        // already gathered: after 100 vertices, local index 3 becomes 103.
        const uint32_t base = uint32_t(v.size());
        for (uint32_t k = 0; k < e.page_lod_counts[2]; ++k) {
            const VirtualVertex d = virtual_decode_cluster_vertex(page, e, k);
            Vertex3D out{};
            for (int a = 0; a < 3; ++a) out.position[a] = d.position[a], out.normal[a] = d.normal[a];
            for (int a = 0; a < 4; ++a) out.color[a] = d.color[a];
            v.push_back(out);
        }
        // The count is in triangles, hence the factor of three. The indices are single bytes
        // starting at payload[1] within the page.
        for (uint32_t k = 0; k < e.page_lod_counts[3] * 3; ++k) idx.push_back(base + page[e.payload[1] + k]);
    }
    const double h = scene_insert_node(scene, placement());
    scene_set_geometry(scene, h, std::move(v), std::move(idx));
    scene_set_material(scene, h, white());
    scene_set_flags(scene, h, no_shadow());
    return h;
}

// A node that draws only as the registered virtual model.
double virtual_node(Renderer& r, Scene& scene, const VirtualCookedMesh& cooked = sphere()) {
    // The node still needs geometry of its own, so it gets one triangle with legs of 1e-4, too
    // small to matter in the picture.
    std::vector<Vertex3D> v(3);
    v[1].position[0] = 1e-4f, v[2].position[1] = 1e-4f;
    const double h = scene_insert_node(scene, placement());
    scene_set_geometry(scene, h, std::move(v), {0, 1, 2});
    scene_set_material(scene, h, white());
    scene_set_flags(scene, h, no_shadow());
    scene_set_model_ref(scene, h, NodeModelRef{kKey, kVirtualNoSourceFilter});
    auto mesh = vg_register_archive(r, cooked);
    EXPECT_TRUE(mesh) << mesh.error().message();
    // The record is built from the node as it stands, so the material has to be set on the node
    // before this call.
    const uint32_t material = renderer_material_record_from_node(r, scene.nodes[*scene_handle_resolve(scene, h)]);
    EXPECT_NE(material, 0u);
    // The call returns an optional error, so false means the model was registered. The node's
    // reference resolves through kKey, which must be registered before the first frame is
    // submitted.
    EXPECT_FALSE(vg_register_model(r, kKey, *mesh, material));
    return h;
}

// Camera, time and time step are fixed, so two runs differ only in their scenes and in what the
// renderer carries from frame to frame.
void frame(Renderer& r, Scene& scene, Profiler& profiler) {
    renderer_begin_frame(r);
    demo::demo_frame(r, scene, demo::OrbitCamera{}, profiler, 0.0f, 1.0f / 60.0f);
}

// Draws the cooked mesh's leaves as a plain node in the demo scene and compares the HDR picture with
// `virt`, the virtual node's.
void expect_matches_dense_twin(Renderer& r, Profiler& profiler, const std::vector<float>& virt, const VirtualCookedMesh& m) {
    // The twin gets a fresh scene but the same renderer, so it overwrites the HDR target. The
    // caller must have read `virt` back before calling.
    Scene plain = scene_create(false);
    demo::demo_scene_build(plain);
    dense_node(plain, m);
    for (int f = 0; f < 3; ++f) frame(r, plain, profiler);
    r.device.poll(gpu::PollType::Wait);
    // Eight bytes per pixel are four half floats, which is why the loop below steps through the
    // result four floats at a time.
    const std::vector<float> dense =
        shader_test::halves_to_floats(shader_test::read_texture(r.device, r.queue, r.targets.hdr.texture, 8));
    ASSERT_EQ(virt.size(), dense.size());
    size_t differ = 0, faults = 0, changed = 0;
    for (size_t p = 0; p < size_t(kW) * kH; ++p) {
        const float* a = &virt[p * 4];
        const float* b = &dense[p * 4];
        // Exactly (8, 0, 8) in the virtual picture counts as a fault, and not one such pixel is
        // accepted, however small the overall difference.
        if (a[0] == 8.0f && a[1] == 0.0f && a[2] == 8.0f) ++faults;
        float worst = 0.0f;
        // Relative error per channel, with the divisor held at 0.05 or more so that near-black
        // pixels do not dominate. For 0.012 against 0.010 the result is 0.002 / 0.05 = 0.04, which
        // passes, where a plain ratio would give 0.2.
        for (int k = 0; k < 3; ++k) worst = std::max(worst, std::fabs(a[k] - b[k]) / std::max(0.05f, std::fabs(b[k])));
        differ += worst > 0.05f;
        changed += a[0] != b[0];
    }
    EXPECT_EQ(faults, 0u);
    EXPECT_GT(changed, 0u);  // the two runs are not one picture
    // One percent of 160 * 120 is 192, so at most 191 pixels may differ.
    EXPECT_LT(differ, size_t(kW) * kH / 100) << differ << " pixels differ by more than 5 %";
}

// Reads the 32-bit word at byte 268 of the selector's occlusion buffer. Virtual geometry must be
// enabled, because its state is dereferenced, and the caller waits for the GPU first so the value
// belongs to the frame just drawn.
uint32_t occlusion_valid_word(Renderer& r) {
    const auto bytes = shader_test::read_buffer(r.device, r.queue, r.virtual_geometry->integration.selector.occlusion);
    uint32_t w = 0;
    std::memcpy(&w, bytes.data() + 268, 4);
    return w;
}

TEST(VgFrame, EnablingNeedsTheVisibilityShadePathAndHappensOnce) {
    EnvGuard off("ALDER_VISIBILITY_BUFFER", std::nullopt);
    switches_reset();
    {
        Renderer r = small_renderer();
        // vg_enable and vg_disable return an optional error: a value means refusal and an empty
        // result means success. The ASSERT_FALSE and EXPECT_FALSE checks on them therefore expect
        // success.
        const auto e = vg_enable(r);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message(), "virtual geometry requires the opt-in visibility shade path");
        EXPECT_FALSE(vg_enabled(r));
        EXPECT_EQ(vg_disable(r)->message(), "virtual geometry is not enabled");
    }
    EnvGuard shade("ALDER_VISIBILITY_BUFFER", std::string("shade"));
    switches_reset();
    Renderer r = small_renderer();
    ASSERT_FALSE(vg_enable(r));
    // A refused second enable must leave the first in force, which the successful disable on the
    // next line confirms.
    EXPECT_EQ(vg_enable(r)->kind, IK::AlreadyEnabled);
    EXPECT_FALSE(vg_disable(r));
    EXPECT_EQ(vg_disable(r)->kind, IK::NotEnabled);
    switches_reset();
}

TEST(VgFrame, TheSphereMatchesItsDenseTwinAndTheCaptureIsValidFromTheSecondFrame) {
    EnvGuard shade("ALDER_VISIBILITY_BUFFER", std::string("shade"));
    switches_reset();
    // Taken before the renderer exists, so messages raised while creating the device and targets
    // count as well. The final check demands that none were added.
    const uint64_t messages = gpu::backend_validation_message_count();
    Renderer r = small_renderer();
    ASSERT_FALSE(vg_enable(r));
    Profiler profiler;
    Scene scene = scene_create(false);
    demo::demo_scene_build(scene);
    demo::demo_renderer_setup(r);
    const double node = virtual_node(r, scene);
    VirtualGeometryState& st = *r.virtual_geometry;
    // Waiting after each frame lets the readback see that frame's buffer. Frame 1 has no earlier
    // capture to test against and reads 0; frames 2 and 3 read 1.
    for (uint32_t f = 1; f <= 3; ++f) {
        frame(r, scene, profiler);
        r.device.poll(gpu::PollType::Wait);
        EXPECT_EQ(st.submitted, 1u);
        EXPECT_TRUE(st.integration.frame_recorded) << f;
        EXPECT_EQ(occlusion_valid_word(r), f >= 2 ? 1u : 0u) << "frame " << f;
    }
    EXPECT_EQ(st.integration.selector.captures_recorded, 3u);
    EXPECT_EQ(st.integration.selector.captures_promoted, 3u);
    // Read now, because the frames below draw over the same target.
    const std::vector<float> virt =
        shader_test::halves_to_floats(shader_test::read_texture(r.device, r.queue, r.targets.hdr.texture, 8));

    // A hidden node after a visible one installs an empty submission, then nothing is installed.
    scene_set_flags(scene, node, [] {
        NodeFlags f = no_shadow();
        f.visible = 0;
        return f;
    }());
    frame(r, scene, profiler);
    // Two states are told apart: the first hidden frame leaves a list that is present but empty,
    // and the second leaves no list at all.
    ASSERT_TRUE(st.integration.instances);
    EXPECT_TRUE(st.integration.instances->empty());
    frame(r, scene, profiler);
    EXPECT_FALSE(st.integration.instances);

    // A previous world matrix that is not affine skips the node.
    scene_set_flags(scene, node, no_shadow());
    // The map is keyed by the bit pattern of the double handle, not its numeric value: a handle of
    // 1.0 gives 0x3FF0000000000000. A plain conversion to uint64_t would miss the entry.
    uint64_t key = 0;
    const double handle = node;
    std::memcpy(&key, &handle, 8);
    std::array<float, 16> bad = placement();
    // In this column-major layout an affine matrix has zeros in elements 3, 7 and 11, so one
    // nonzero value there is enough to break it.
    bad[11] = 0.5f;
    st.previous_world[key] = bad;
    // Submitting directly, without drawing a frame, isolates the count: the node is visible again,
    // so the bad matrix is what brings it to 0.
    vg_frame_submit(r, scene);
    EXPECT_EQ(st.submitted, 0u);

    expect_matches_dense_twin(r, profiler, virt, sphere());
    EXPECT_EQ(gpu::backend_validation_message_count(), messages);
    switches_reset();
}

// The quantised encoding through the whole frame: selection, raster and shading decode 16-bit
// positions and octahedral normals alike, so the picture is the dense twin's.
TEST(VgFrame, TheQuantisedSphereMatchesItsDenseTwin) {
    EnvGuard shade("ALDER_VISIBILITY_BUFFER", std::string("shade"));
    switches_reset();
    const uint64_t messages = gpu::backend_validation_message_count();
    const VirtualCookedMesh cooked = cook_sphere(true);
    // Without this check, a cook that ignored the flag would turn the test into a repeat of the
    // unquantised one and still pass.
    ASSERT_EQ(cooked.entries.front().payload[2], kVirtualQuantisedVertexBytes);
    Renderer r = small_renderer();
    ASSERT_FALSE(vg_enable(r));
    Profiler profiler;
    Scene scene = scene_create(false);
    demo::demo_scene_build(scene);
    demo::demo_renderer_setup(r);
    virtual_node(r, scene, cooked);
    for (int f = 0; f < 3; ++f) frame(r, scene, profiler);
    r.device.poll(gpu::PollType::Wait);
    EXPECT_GT(r.virtual_geometry->integration.selector.captures_recorded, 0u);
    const std::vector<float> virt =
        shader_test::halves_to_floats(shader_test::read_texture(r.device, r.queue, r.targets.hdr.texture, 8));
    // The twin is decoded from the same quantised pages, so rounding in the encoding appears in
    // both pictures and does not count as a difference.
    expect_matches_dense_twin(r, profiler, virt, cooked);
    EXPECT_EQ(gpu::backend_validation_message_count(), messages);
    switches_reset();
}

// Three reports produce two lines. The repeat of the first error stays silent, yet every report,
// logged or not, must clear frame_recorded.
TEST(VgFrame, ASuppressionIsLoggedOncePerDistinctMessage) {
    VirtualGeometryIntegration g;
    VirtualGeometryIntegrationError a;
    a.kind = IK::Traversal;
    a.inner = VirtualTraversalError::make(VirtualTraversalError::Kind::InvalidCamera);
    // Shares the outer kind with `a` and differs only in the inner error, so telling them apart by
    // kind alone would lose the second line.
    VirtualGeometryIntegrationError b = a;
    b.inner = VirtualTraversalError::make(VirtualTraversalError::Kind::DifferentPool);
    testing::internal::CaptureStderr();
    g.frame_recorded = true;
    vg_frame_suppressed_report(g, a);
    EXPECT_FALSE(g.frame_recorded);
    // Set again so that the silent repeat has something to clear.
    g.frame_recorded = true;
    vg_frame_suppressed_report(g, a);
    EXPECT_FALSE(g.frame_recorded);
    vg_frame_suppressed_report(g, b);
    const std::string out = testing::internal::GetCapturedStderr();
    const std::string line = "alder: virtual-geometry frame suppressed as one batch: ";
    EXPECT_EQ(out, line + "invalid virtual-geometry camera data\n" + line +
                       "virtual-geometry selector was recorded with a different page pool\n");
    EXPECT_EQ(g.last_suppression_reason, "virtual-geometry selector was recorded with a different page pool");
}

// A file-backed sphere in a pool too small for it streams through the renderer's frames: the page
// worker's pages arrive within the budgets, and disabling joins the worker.
TEST(VgFrame, AFileBackedSphereStreamsThroughTheFramesWithinTheBudgets) {
    EnvGuard shade("ALDER_VISIBILITY_BUFFER", std::string("shade"));
    switches_reset();
    const uint64_t messages = gpu::backend_validation_message_count();
    const VirtualSourceMesh src = virtual_icosphere(5);
    VirtualCookInput in;
    in.positions = src.positions;
    in.normals = src.normals;
    in.indices = src.indices;
    in.max_roots = 8;
    auto cooked = virtual_cook_mesh(in);
    ASSERT_TRUE(cooked);
    const std::vector<uint8_t> bytes = virtual_archive_bytes(*cooked);
    // mkstemp replaces the six X's in place, so the path must be a writable array rather than a
    // string literal.
    char path[] = "/tmp/alder_vg_frames_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fd);
    // The name is removed right after opening, so later page reads depend on what the open call
    // kept. The io_failures check at the end shows they succeeded.
    auto file = virtual_open_archive_file(path);
    ::unlink(path);
    ASSERT_TRUE(file) << file.error().message();

    Renderer r = small_renderer();
    VirtualGeometryConfig config;
    // Twelve slots and two pages a frame are kept small on purpose, so the mesh cannot arrive at
    // once and the budget has to turn uploads away.
    config.pool.slot_count = 12;
    config.pool.frame_page_budget = 2;
    ASSERT_FALSE(vg_enable(r, config));
    Profiler profiler;
    Scene scene = scene_create(false);
    demo::demo_scene_build(scene);
    demo::demo_renderer_setup(r);
    virtual_node(r, scene, *file);
    // Both references point into state that vg_disable releases, so every check through them has
    // to come before that call.
    const VirtualGeometryPool& pool = *r.virtual_geometry->integration.pool;
    const VirtualGeometryStreaming& s = r.virtual_geometry->integration.streaming;
    // Aims at the translation used in placement(), so the sphere sits at the centre of the view.
    const demo::OrbitCamera near{.target = {-1.0f, 1.6f, 3.0f}, .yaw = 0.0f, .pitch = 0.2f, .distance = 2.2f};
    for (int f = 0; f < 12; ++f) {
        renderer_begin_frame(r);
        demo::demo_frame(r, scene, near, profiler, 0.0f, 1.0f / 60.0f);
        r.device.poll(gpu::PollType::Wait);
        EXPECT_TRUE(r.virtual_geometry->integration.frame_recorded) << f;
        // The cap holds in each frame separately, so the twelve frames can bring in at most 24
        // pages.
        EXPECT_LE(pool.pages_this_frame, 2u) << f;
    }
    EXPECT_GT(s.stats.jobs_sent, 0u);
    EXPECT_GT(s.stats.requests_completed, 0u);
    EXPECT_EQ(s.stats.io_failures, 0u);
    EXPECT_GT(pool.budget_rejections, 0u);  // two pages a frame held some uploads back
    EXPECT_FALSE(vg_disable(r));
    EXPECT_FALSE(r.virtual_geometry);
    // Compared after disabling, so messages raised during teardown count too.
    EXPECT_EQ(gpu::backend_validation_message_count(), messages);
    switches_reset();
}

}  // namespace
}  // namespace alder
