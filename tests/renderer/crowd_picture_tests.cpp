// The demo with 400 cubes on the ground grid (the scene of docs/scene_demo_crowd.png), drawn
// through the GPU-driven path and per draw, compared at named sample pixels.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/scene/arena.hpp"
#include "engine/renderer/scene/building.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "platform/image/image.hpp"
#include "scene_demo_content.hpp"
#include "scene_demo_frame.hpp"
#include "scene_fixture.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

// The picture tests draw at kW x kH with a render scale of 1, so a pixel found by orbit_pixel
// indexes the decoded screenshot directly. kCrowd also serves as the lower bound on the record
// count, which shows that the cubes took the GPU-driven path.
constexpr uint32_t kW = 256, kH = 192, kCrowd = 400;

// Draws one frame with a capture request, waits for the device, then decodes the PNG into RGBA8
// rows without padding. On a bad PNG it records a failure and still returns a buffer, because the
// fatal ASSERT macros cannot be used in a function that returns a value.
std::vector<uint8_t> screenshot(Renderer& r, Scene& scene) {
    // The process id keeps test processes that run at the same time from reading or removing each
    // other's file.
    const auto path =
        std::filesystem::temp_directory_path() / ("alder_crowd_picture_" + std::to_string(::getpid()) + ".png");
    Profiler profiler;
    renderer_begin_frame(r);
    // Both fields must be set before the frame is drawn, and again for each call.
    r.screenshot_path = path.string();
    r.screenshot_requested = true;
    demo::demo_frame(r, scene, {}, profiler, 0.0f, 1.0f / 60.0f);
    r.device.poll(gpu::PollType::Wait);
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator stop the line from being parsed as a
    // function declaration.
    const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    auto img = image::decode(reinterpret_cast<const uint8_t*>(png.data()), png.size());
    if (!img || img->width != kW || img->height != kH) {
        ADD_FAILURE() << "the screenshot is a " << kW << " x " << kH << " PNG";
        // A zeroed picture of full size, 256 * 192 * 4 = 196,608 bytes, keeps the callers' pixel
        // offsets in range after a failure.
        return std::vector<uint8_t>(size_t(kW) * kH * 4, 0);
    }
    // The conversion guarantees four bytes a pixel whatever the PNG holds; the offsets computed by
    // the callers depend on that.
    return image::to_rgba8(*img).pixels;
}

// A grid cube's top centre (the grid of demo_scene_add_cube_grid for 400 cubes: 14 columns, 29 rows).
std::array<float, 3> cube_top(uint32_t n) {
    // These counts must match the grid that the scene builder lays out, or the samples miss the
    // cubes. The column is n % cols and the row is the integer quotient n / cols, each moved by
    // half a cell to its centre. Cube 216 is in column 6, row 15, which gives x = -10 + 20 / 14 *
    // 6.5 = -0.71 and z = -20 + 45 / 29 * 15.5 = 4.05.
    const uint32_t cols = 14, rows = 29;
    return {-10.0f + 20.0f / cols * (float(n % cols) + 0.5f), 0.3f, -20.0f + 45.0f / rows * (float(n / cols) + 0.5f)};
}

// One scene and one renderer serve both pictures, and only gpu_driven_on changes between them, so
// a difference at a sample comes from the path and not from the content.
TEST(CrowdPicture, GpuDrivenAndPerDrawAgreeAtTheNamedSamples) {
    Renderer r = negotiate_renderer_device(nullptr, kW, kH, kW, kH);
    r.render_scale = 1.0f;
    render_targets_create(r, kW, kH, kW, kH);
    Scene scene = scene_create(r.hardware_ray_query);
    // The layout returns the world positions of the spheres and the panel, so those samples follow
    // the scene if it is rearranged.
    const demo::DemoLayout layout = demo::demo_scene_build(scene);
    demo::demo_scene_add_cube_grid(scene, kCrowd);
    demo::demo_renderer_setup(r);
    // The pointer is tested as well as the flag because the statistics are read through it below.
    if (!r.gpu_driven_on || !r.gpu_driven) GTEST_SKIP() << "the GPU-driven path is off on this device";
    // Twice: the first frame builds the scene's tables.
    screenshot(r, scene);
    const std::vector<uint8_t> on = screenshot(r, scene);
    // Without this check both pictures could come from per-draw frames and agree trivially. The
    // bound is not an exact count because the demo's own nodes may add records to those of the
    // cubes.
    ASSERT_GE(r.gpu_driven->stats.records, kCrowd) << "the cubes went through the GPU-driven path";
    r.gpu_driven_on = false;
    const std::vector<uint8_t> off = screenshot(r, scene);
    r.gpu_driven_on = true;

    // The samples are projected through a default camera, so they hit the named objects only while
    // the frames are drawn through the same one.
    const demo::OrbitCamera cam;
    struct Sample {
        const char* name;
        std::array<float, 3> world;
    };
    // The points cover the ground, two spheres, the panel, four cube tops and the background. Each
    // must project inside the picture; the loop below stops the test if one does not.
    const Sample samples[] = {
        {"ground left", {-3.5f, 0.0f, 1.5f}},
        {"ground right", {3.5f, 0.0f, 2.0f}},
        {"ground near", {1.43f, 0.0f, 4.8f}},
        {"ground far", {-1.4f, 0.0f, -9.0f}},
        {"red sphere", layout.sphere_centre[0]},
        {"metal sphere", layout.sphere_centre[4]},
        {"panel", layout.panel_centre},
        {"cube 216", cube_top(216)},
        {"cube 230", cube_top(230)},
        {"cube 231", cube_top(231)},
        {"cube 187", cube_top(187)},
        {"sky", {0.0f, 60.0f, -400.0f}},
    };
    for (const Sample& s : samples) {
        const auto px = demo::orbit_pixel(cam, s.world, kW, kH);
        // This has to be fatal, since the coordinates become a byte offset on the next line and a
        // point outside the picture would read out of bounds.
        ASSERT_TRUE(px[0] >= 0 && px[0] < int(kW) && px[1] >= 0 && px[1] < int(kH)) << s.name;
        const size_t at = (size_t(px[1]) * kW + size_t(px[0])) * 4;
        // Only red, green and blue are compared. A difference of up to 3 steps out of 255 is
        // accepted, so the two paths need not be bit-identical.
        for (int c = 0; c < 3; ++c)
            EXPECT_LE(std::abs(int(on[at + c]) - int(off[at + c])), 3)
                << s.name << " channel " << c << " at (" << px[0] << ", " << px[1] << ")";
    }
    // The grid cubes are really there: their tops differ from the ground beside them.
    for (uint32_t n : {216u, 231u}) {
        // Both cubes are also in the sample list, so their top pixels have already been checked to
        // lie inside the picture.
        const auto top = demo::orbit_pixel(cam, cube_top(n), kW, kH);
        auto beside_world = cube_top(n);
        // Columns are 20 / 14 = 1.43 apart, so 0.7 is about half a step and lands in the gap
        // between two cubes. For cube 216 the point moves from x = -0.71 to -0.01; the height then
        // drops to the ground.
        beside_world[0] += 0.7f;
        beside_world[1] = 0.0f;
        const auto beside = demo::orbit_pixel(cam, beside_world, kW, kH);
        // Sums the differences of the three channels. Two pictures that both lack the cubes would
        // pass the comparison above, and this check catches that.
        int diff = 0;
        for (int c = 0; c < 3; ++c)
            diff += std::abs(int(on[(size_t(top[1]) * kW + size_t(top[0])) * 4 + c]) -
                             int(on[(size_t(beside[1]) * kW + size_t(beside[0])) * 4 + c]));
        EXPECT_GT(diff, 20) << "cube " << n;
    }
    EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
}

// Scene nodes leave the per-node loops of both passes only in frames whose record list exists;
// without records (too few plain nodes, a table past the storage binding, the path switched off)
// every frustum-visible node draws per node, and a node the records cannot take (a mirrored one)
// draws per node beside them.
TEST(CrowdPicture, NodesLeaveThePerNodeDrawsOnlyWhileRecordsExist) {
    // Only counters are read here, never a picture, so a tiny target is enough. One renderer
    // serves all the cases.
    Renderer r = negotiate_renderer_device(nullptr, 64, 64, 64, 64);
    r.render_scale = 1.0f;
    render_targets_create(r, 64, 64, 64, 64);
    demo::demo_renderer_setup(r);
    if (!r.gpu_driven_on || !r.gpu_driven) GTEST_SKIP() << "the GPU-driven path is off on this device";
    // The cases overwrite this limit, so the device's own value is kept for the cases that need it
    // and for the end of the test.
    const uint64_t max_records = r.gpu_driven->max_records;
    // The first four fields after the name set up a case; the last, records, is the expected
    // outcome: whether a record list exists after the frames.
    struct Case {
        const char* name;
        uint32_t cubes;
        bool mirror_one;     // the first cube gets a mirrored model matrix
        uint64_t max_records;
        bool path_on;
        bool records;
    };
    // 31 and 32 plain nodes sit on either side of the threshold. The mirrored case needs 33 cubes
    // so that 32 plain ones remain. The last two cases use 40, well over the threshold, so only
    // the limit of 16 or the switch can be what prevents the records.
    const Case cases[] = {
        {"31 plain nodes", 31, false, max_records, true, false},
        {"32 plain nodes", 32, false, max_records, true, true},
        {"32 plain nodes and a mirrored one", 33, true, max_records, true, true},
        {"a table past the storage binding", 40, false, 16, true, false},
        {"the path switched off", 40, false, max_records, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene = scene_create(r.hardware_ray_query);
        demo::demo_scene_add_cube_grid(scene, c.cubes);
        if (c.mirror_one) {
            Mat4f m = scene.nodes[0].transform;
            // Negating one axis makes the determinant negative, which is what marks the node as
            // mirrored. Negating two axes would only be a rotation.
            m[0] = -m[0];
            ASSERT_TRUE(scene_set_transform(scene, scene_node_handle(scene, 0), m));
        }
        r.gpu_driven->max_records = c.max_records;
        r.gpu_driven_on = c.path_on;
        Profiler profiler;
        // The first frame builds the scene's tables, so the counters are read after the second.
        for (int frame = 0; frame < 2; ++frame) {
            renderer_begin_frame(r);
            demo::demo_frame(r, scene, {}, profiler, 0.0f, 1.0f / 60.0f);
        }
        r.device.poll(gpu::PollType::Wait);
        uint32_t visible = 0, visible_mirrored = 0;
        // The expected draw count is taken from the flags the frame left on the nodes, not from
        // fixed numbers, so it holds wherever the camera points.
        for (const SceneNode& n : scene.nodes)
            if (node_occupied(n) && n.in_frustum && !n.occluded) {
                ++visible;
                if (n.mirrored) ++visible_mirrored;
            }
        // With nothing visible, the comparisons below could pass as 0 == 0.
        ASSERT_GT(visible, 0u) << "the camera sees part of the grid";
        const ScenePassReport& report = r.scene_pass->last_report;
        EXPECT_EQ(r.gpu_driven->stats.records > 0, c.records);
        // With records only the visible mirrored nodes are left to the loops: none for 32 plain
        // nodes, one in the mirrored case. Without records every visible node is expected there,
        // in the prepass and in the main pass alike.
        const uint32_t per_node = c.records ? visible_mirrored : visible;
        EXPECT_EQ(report.prepass_node_draws, per_node);
        EXPECT_EQ(report.main_node_draws, per_node);
        // If the mirrored cube were out of view, its case would expect no per-node draws and prove
        // nothing about mirrored nodes.
        EXPECT_EQ(visible_mirrored, c.mirror_one ? 1u : 0u) << "the mirrored cube is in view";
    }
    r.gpu_driven->max_records = max_records;
    r.gpu_driven_on = true;
    EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
}

// Single-sided node records cull their back faces, double-sided ones draw them: a green quad
// turned away from the camera shows only when double-sided, with the crowd drawn as records.
TEST(CrowdPicture, DoubleSidedNodesShowTheirBackFacesSingleSidedOnesDoNot) {
    Renderer r = negotiate_renderer_device(nullptr, kW, kH, kW, kH);
    r.render_scale = 1.0f;
    render_targets_create(r, kW, kH, kW, kH);
    demo::demo_renderer_setup(r);
    if (!r.gpu_driven_on || !r.gpu_driven) GTEST_SKIP() << "the GPU-driven path is off on this device";
    // The quad is moved so that its middle lies here, and the same point is projected to find the
    // pixel to read.
    const std::array<float, 3> centre{0.0f, 1.5f, 3.0f};
    // Builds a fresh scene for each call and returns how far green exceeds the stronger of red and
    // blue at the quad's centre. A pixel of (10, 200, 30) gives 170, and a grey one gives 0.
    auto green_at_centre = [&](bool double_sided) {
        Scene scene = scene_create(r.hardware_ray_query);
        // 40 cubes exceed the 32 plain nodes that records need, so the quad is drawn beside a real
        // crowd.
        demo::demo_scene_add_cube_grid(scene, 40);
        // The fixture's quad faces +z (the camera); turned half a turn about y it faces away.
        const double quad = scene_test::quad_node(scene, 0.0f, 0.0f, 1.0f);
        Mat4f m = mat4_identity();
        // Two negated axes are a half turn about y with a positive determinant. The quad therefore
        // does not count as mirrored and can still become a record.
        m[0] = -1.0f;
        m[10] = -1.0f;
        m[12] = centre[0];
        m[13] = centre[1];
        // The turn takes the quad's own z = 0.5 to -0.5, and adding 3.5 brings it to the 3.0 of
        // centre.
        m[14] = centre[2] + 0.5f;  // the quad lies at z = 0.5 in its own space
        EXPECT_TRUE(scene_set_transform(scene, quad, m));
        NodeMaterialInputs green;
        // With no red or blue in the base colour and a strong green emission, the quad reads as
        // green whatever light reaches it.
        green.base_color[0] = green.base_color[2] = 0.0f;
        green.emissive[1] = 4.0f;
        green.double_sided = double_sided ? 1 : 0;
        scene_set_material(scene, quad, green);
        // This picture is dropped, because the first frame of a new scene builds its tables.
        screenshot(r, scene);
        const std::vector<uint8_t> px = screenshot(r, scene);
        if (r.gpu_driven_on) {
            // More than 40 means that the quad is a record too. This has to hold for the
            // single-sided quad as well, or its absence from the picture would say nothing about
            // culling.
            EXPECT_GT(r.gpu_driven->stats.records, 40u) << "the quad and the cubes are records";
        }
        const auto at = demo::orbit_pixel({}, centre, kW, kH);
        const uint8_t* c = &px[(size_t(at[1]) * kW + size_t(at[0])) * 4];
        return int(c[1]) - std::max(int(c[0]), int(c[2]));
    };
    for (bool gpu_driven : {true, false}) {
        SCOPED_TRACE(gpu_driven ? "GPU-driven records" : "per-draw nodes");
        r.gpu_driven_on = gpu_driven;
        // The two limits leave a wide gap, 100 against 40, so that shading or a greenish
        // background cannot turn one result into the other.
        EXPECT_GT(green_at_centre(true), 100) << "the back face of the double-sided quad";
        EXPECT_LT(green_at_centre(false), 40) << "the culled back face shows what is behind";
    }
    r.gpu_driven_on = true;
    EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
}

// Returns the largest channel difference over whole pictures, skipping every fourth byte, the
// alpha. For {10, 20, 30, 255} and {12, 20, 25, 0} it is 5. It stops at the shorter input and
// gives 0 for an empty one, so the callers must pass pictures of equal size.
int largest_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int most = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (i % 4 != 3) most = std::max(most, std::abs(int(a[i]) - int(b[i])));
    return most;
}

// Every node but the brick panel holds only default textures. Through the GPU-driven path their
// records form the last range, drawn without material-texture reads; per draw they take the node
// pipeline without them. Either way the picture is the one the textured pipelines draw.
TEST(CrowdPicture, NodesWithDefaultTexturesDrawTheSamePictureWithoutTextureReads) {
    Renderer r = negotiate_renderer_device(nullptr, kW, kH, kW, kH);
    r.render_scale = 1.0f;
    render_targets_create(r, kW, kH, kW, kH);
    Scene scene = scene_create(r.hardware_ray_query);
    demo::demo_scene_build(scene);
    demo::demo_scene_add_cube_grid(scene, kCrowd);
    demo::demo_renderer_setup(r);
    if (!r.gpu_driven_on || !r.gpu_driven) GTEST_SKIP() << "the GPU-driven path is off on this device";
    // This draws the table-building first frame, so that both pictures compared below come from a
    // settled scene.
    screenshot(r, scene);
    for (bool gpu_driven : {true, false}) {
        SCOPED_TRACE(gpu_driven ? "GPU-driven" : "per draw");
        r.gpu_driven_on = gpu_driven;
        const std::vector<uint8_t> folded = screenshot(r, scene);
        if (gpu_driven) {
            // This is fatal also because the next check subtracts one from the count, which would
            // wrap around at zero.
            ASSERT_GE(r.gpu_driven->stats.records, kCrowd);
            EXPECT_EQ(r.gpu_driven->default_texture_records, r.gpu_driven->stats.records - 1)
                << "all but the panel";
        }
        std::vector<uint8_t> textured;
        {
            // The inner block limits the variable's life to one screenshot. The switches must be
            // reset after it is set, or the frame would go on using the values read before.
            shader_test::EnvGuard skip("ALDER_SKIP", "default_textures");
            switches_reset();
            textured = screenshot(r, scene);
        }
        // This second reset comes after the guard's block has closed, so that the next turn of the
        // loop draws its folded picture without the skip.
        switches_reset();
        // Every pixel counts here, not just named samples, and a difference of one step is allowed
        // for rounding.
        EXPECT_LE(largest_difference(folded, textured), 1);
    }
    r.gpu_driven_on = true;
    EXPECT_EQ(gpu::backend_validation_message_count(), 0u);
}

// The warm-up threads build the GPU-driven pipelines, so that the first frame's passes do not.
TEST(CrowdPicture, TheWarmUpListHoldsTheGpuDrivenPipelines) {
    // Nothing is drawn, so no targets or scene are needed; the test only compares the labels in
    // two warm-up lists.
    Renderer r = negotiate_renderer_device(nullptr, 64, 64, 64, 64);
    if (!r.gpu_driven_on || !r.gpu_driven) GTEST_SKIP() << "the GPU-driven path is off on this device";
    // The flag must be set before the key and the list are computed, since both are made from the
    // renderer's state. The labels are copied into strings so that they outlive the list.
    auto labels = [&](bool gpu_driven) {
        r.gpu_driven_on = gpu_driven;
        std::vector<std::string> out;
        for (const LazyPipelineRef& p : pipeline_warm_list(r, pipeline_warm_key(r, true))) out.push_back(p->label());
        return out;
    };
    auto has = [](const std::vector<std::string>& l, const char* name) {
        return std::find(l.begin(), l.end(), name) != l.end();
    };
    // The second list shows that the names depend on the switch: with the path off, the warm-up
    // does not spend time on pipelines that no pass would use.
    const std::vector<std::string> on = labels(true), off = labels(false);
    for (const char* name :
         {"gpu_driven_cull_pipeline", "gpu_driven_depth_pipeline", "gpu_driven_depth_records_pipeline",
          "gpu_driven_depth_records_double_sided_pipeline", "gpu_driven_main_prepassed_pipeline",
          "gpu_driven_main_prepassed_default_textures_pipeline", "gpu_driven_main_prepassed_single_sided_pipeline",
          "gpu_driven_main_prepassed_default_textures_single_sided_pipeline",
          "gpu_driven_main_prepassed_records_double_sided_pipeline"}) {
        EXPECT_TRUE(has(on, name)) << name;
        EXPECT_FALSE(has(off, name)) << name;
    }
    // The last call of labels left the flag off.
    r.gpu_driven_on = true;
}

}  // namespace
}  // namespace alder
