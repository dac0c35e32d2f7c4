// The visibility buffer: barycentrics on the GPU against the CPU, the vertex windows, availability,
// the size-dependent resources, and a validate frame whose reconstruction matches the face normals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/core/switches.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/passes/embedded_wgsl.hpp"
#include "engine/renderer/passes/gpu_driven.hpp"
#include "engine/renderer/passes/visibility_buffer.hpp"
#include "engine/renderer/scene/building.hpp"
#include "engine/renderer/textures/material_indirection.hpp"
#include "platform/gpu/recording.hpp"
#include "scene_demo_content.hpp"
#include "scene_demo_frame.hpp"
#include "shader_support.hpp"

namespace alder {
namespace {

using shader_test::EnvGuard;
using shader_test::gpu_context;

// The CPU form of the shader's perspective barycentrics.
std::array<double, 3> cpu_barycentrics(std::array<double, 2> p, const std::array<std::array<double, 4>, 3>& c) {
    // A magnitude of 1e-12 or less becomes 1e-12 with the sign kept, and zero counts as positive,
    // so a collinear triangle or a zero sum still gives a finite quotient.
    auto guard = [](double v) { return std::fabs(v) <= 1e-12 ? (v >= 0 ? 1e-12 : -1e-12) : v; };
    // Twice the signed area of triangle a, b, q: zero when q lies on the line through a and b,
    // with a sign that depends on the side.
    auto edge = [](std::array<double, 2> a, std::array<double, 2> b, std::array<double, 2> q) {
        return (q[0] - a[0]) * (b[1] - a[1]) - (q[1] - a[1]) * (b[0] - a[0]);
    };
    std::array<std::array<double, 2>, 3> n;
    // Clip to normalised device coordinates. The clip w is divided by without a guard, so it must
    // not be zero; the cases below use 1, 2 and 4.
    for (int i = 0; i < 3; ++i) n[i] = {c[i][0] / c[i][3], c[i][1] / c[i][3]};
    // The area uses the same edge order as the first weight, so the winding sign cancels and p at
    // corner 0 gives weights 1, 0, 0.
    const double area = guard(edge(n[1], n[2], n[0]));
    std::array<double, 3> w = {edge(n[1], n[2], p) / area, edge(n[2], n[0], p) / area, edge(n[0], n[1], p) / area};
    // Screen-linear weights become perspective-correct by dividing each by its corner's w and
    // normalising again. Equal weights of 1/3 with w = 1, 2, 4 become 1/3, 1/6, 1/12, sum 7/12,
    // and so 4/7, 2/7, 1/7.
    for (int i = 0; i < 3; ++i) w[i] /= c[i][3];
    const double sum = guard(w[0] + w[1] + w[2]);
    for (double& v : w) v /= sum;
    return w;
}

class VisibilityGpu : public shader_test::ShaderGpuTest {};

// Runs the shader's function once per case in a small compute pass and reads the results back. The
// first two cases must agree with cpu_barycentrics; the two degenerate ones have no meaningful
// reference, so they need only be finite.
TEST_F(VisibilityGpu, BarycentricsMatchTheCpuAndStayFiniteOnDegenerateTriangles) {
    struct Case {
        std::array<std::array<double, 4>, 3> clip;
        std::array<double, 2> p;
    };
    // In the second case the corners project to (-1, -1), (1, -1) and (0, 1), and p lies on the
    // edge between corners 0 and 2. The screen weights are 0.3, 0, 0.7; divided by w they are 0.3,
    // 0, 0.175, which normalise to about 0.632, 0, 0.368. In the last case two corners differ in
    // clip space but both project to (0.15, 0.15).
    const Case cases[] = {
        {{{{-0.5, -0.5, 0.3, 1.0}, {1.0, -0.4, 0.5, 2.0}, {0.2, 2.8, 0.7, 4.0}}}, {0.1, 0.05}},
        {{{{-1.0, -1.0, 0.3, 1.0}, {2.0, -2.0, 0.5, 2.0}, {0.0, 4.0, 0.7, 4.0}}}, {-0.3, 0.4}},
        {{{{0.0, 0.0, 0.0, 1.0}, {0.5, 0.5, 0.0, 1.0}, {1.0, 1.0, 0.0, 1.0}}}, {0.2, 0.1}},  // degenerate
        {{{{0.3, 0.3, 0.0, 1.0}, {0.3, 0.3, 0.0, 2.0}, {0.6, 0.6, 0.0, 4.0}}}, {0.3, 0.3}},  // degenerate
    };
    // The shared shader text goes in front because it has to supply
    // alder_perspective_barycentrics, which the entry point below calls.
    std::string src(passes_wgsl::visibility_abi);
    src += R"(
struct Case { c0: vec4<f32>, c1: vec4<f32>, c2: vec4<f32>, p: vec4<f32> };
@group(0) @binding(0) var<storage, read> cases: array<Case>;
@group(0) @binding(1) var<storage, read_write> out: array<vec4<f32>>;
@compute @workgroup_size(1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let c = cases[id.x];
    out[id.x] = vec4<f32>(alder_perspective_barycentrics(c.p.xy, c.c0, c.c1, c.c2), 0.0);
}
)";
    const gpu::Device& d = device();
    gpu::Queue q = gpu_context().queue;
    // Flattened to match the WGSL struct: three clip positions of four floats, then p padded with
    // two zeros to a full vec4, giving 16 floats or 64 bytes per case. A change to either layout
    // must be made in both.
    std::vector<float> in;
    for (const Case& c : cases) {
        for (const auto& v : c.clip)
            for (double x : v) in.push_back(float(x));
        in.insert(in.end(), {float(c.p[0]), float(c.p[1]), 0.0f, 0.0f});
    }
    const uint64_t n = std::size(cases);
    gpu::Buffer ib = d.create_buffer(
        {.label = "cases", .size = in.size() * 4, .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst});
    q.write_buffer(ib, 0, in.data(), in.size() * 4);
    // One vec4<f32> of 16 bytes per case; CopySrc lets the result be copied out for the read-back.
    gpu::Buffer ob = d.create_buffer(
        {.label = "out", .size = n * 16, .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc});
    gpu::ShaderModule m = d.create_shader_module({.label = "bary", .code = src});
    gpu::ComputePipeline pipe = d.create_compute_pipeline({.label = "bary", .module = m, .entry_point = "main"});
    gpu::BindGroup bg = d.create_bind_group({.label = "bary",
                                             .layout = pipe.get_bind_group_layout(0),
                                             .entries = {{.binding = 0, .buffer = ib}, {.binding = 1, .buffer = ob}}});
    gpu::CommandEncoder e = d.create_command_encoder({});
    gpu::ComputePassEncoder pass = e.begin_compute_pass({});
    pass.set_pipeline(pipe);
    pass.set_bind_group(0, bg);
    // The workgroup size is 1, so n workgroups give one invocation per case and id.x is the case
    // index.
    pass.dispatch_workgroups(uint32_t(n));
    pass.end();
    q.submit({e.finish()});
    const std::vector<uint8_t> raw = shader_test::read_buffer(ob);
    for (uint64_t i = 0; i < n; ++i) {
        float got[4];
        std::memcpy(got, raw.data() + i * 16, 16);
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isfinite(got[k])) << i;
        if (i < 2) {
            const auto want = cpu_barycentrics(cases[i].p, cases[i].clip);
            // The shader works on inputs narrowed to 32-bit floats while the reference uses
            // doubles, hence a tolerance and not equality.
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 1e-5) << i << " " << k;
        }
    }
}

// Each expected window is an offset and a size in bytes. The windows follow one another without
// gaps, the last one in use is cut to the bytes that remain, and one with nothing to cover falls
// back to the first 96-byte vertex, so no window is ever empty.
TEST(VisibilityWindows, CoverTheUsedBytesWithThreeWindowsOrTheFirstVertex) {
    struct Case {
        uint64_t max_binding, alignment, used;
        std::array<VisibilityWindow, 3> want;
    };
    // In the third row 1536 + 1536 + 928 = 4000. In the last row an alignment of 0 adds no
    // constraint, so the window is the largest multiple of 96 within 2000, which is 1920, and 80
    // bytes are left for the second.
    const Case cases[] = {
        {134217728, 256, 40, {{{0, 96}, {0, 96}, {0, 96}}}},
        {134217728, 256, 9600, {{{0, 9600}, {0, 96}, {0, 96}}}},
        // W = 1536 (the largest multiple of lcm(96, 256) = 768 below 2000).
        {2000, 256, 4000, {{{0, 1536}, {1536, 1536}, {3072, 928}}}},
        {2000, 0, 2000, {{{0, 1920}, {1920, 80}, {0, 96}}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(visibility_vertex_windows(c.max_binding, c.alignment, c.used, 1 << 20), c.want);
    // The threadsafe style runs the death test in a freshly started process, which matters when
    // other threads may exist at the time of the fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Three ways to stop: a binding limit one byte short of a vertex, 5000 used bytes in an arena
    // of 4000, and 3000 used bytes where three windows of 960 reach only 2880.
    EXPECT_DEATH(visibility_vertex_windows(95, 1, 0, 1 << 20), "96-byte aligned storage window");
    EXPECT_DEATH(visibility_vertex_windows(1 << 20, 1, 5000, 4000), "exceeds its 4000-byte arena");
    EXPECT_DEATH(visibility_vertex_windows(960, 1, 3000, 1 << 20), "three device-sized storage windows of 960");
}

TEST(VisibilityRuntime, AvailabilityReasonsComeInOrder) {
    gpu::Device d = gpu::create_recording_device();
    gpu::BindGroupLayout l = d.create_bind_group_layout({.label = "l"});
    const std::optional<std::string> text = std::string("fn f() {}");
    struct Case {
        VisibilityOptions o;
        bool enabled;
        bool layout;
        const char* reason;
    };
    // Each row breaks one condition and meets the others, so the reason can come from that
    // condition alone. The options are the mode, the primitive-index support and the storage
    // buffer limit, where 9 passes and 8 does not.
    const Case cases[] = {
        {{0, true, 9}, true, true, "not-requested"},
        {{2, false, 9}, true, true, "primitive-index-unavailable"},
        {{2, true, 9}, false, true, "gpu-driven-unavailable"},
        {{1, true, 9}, true, false, "tier-a-materials-unavailable"},
        {{3, true, 8}, true, true, "storage-buffer-limit"},
    };
    for (const Case& c : cases) {
        // Drops what was recorded before, such as the layout made above, so that the emptiness
        // check below sees this row's creation alone.
        gpu::clear_recording(d);
        const auto g = c.layout ? std::optional(l) : std::nullopt;
        VisibilityBufferRuntime v = visibility_runtime_create(d, c.enabled, l, l, g, l, text, c.o);
        EXPECT_STREQ(v.reason, c.reason);
        EXPECT_EQ(v.available, 0);
        EXPECT_EQ(v.mode, c.o.mode);
        EXPECT_TRUE(gpu::recorded_calls(d).empty()) << c.reason;  // no pipelines, no resources
        // An unavailable runtime must also ignore a later request for size-dependent resources:
        // nothing is rebuilt and both counts stay 0.
        EXPECT_EQ(visibility_resources_ensure(v, d, 8, 8, {}), (std::pair<uint32_t, uint32_t>{0, 0}));
    }
}

// A renderer on the software driver at full render scale.
Renderer small_renderer(uint32_t w, uint32_t h) {
    // A null window handle asks for a renderer without a window. The frame tests index the
    // read-back texels as w x h, so output and render size are the same here.
    Renderer r = negotiate_renderer_device(nullptr, w, h, w, h);
    r.render_scale = 1.0f;
    render_targets_create(r, w, h, w, h);
    return r;
}

// A frame of the renderer at a small size with the visibility buffer in validate mode: 40 cubes
// on the GPU-driven path, three of them large, rotated and in front of the camera.
TEST(VisibilityFrame, ValidateReconstructsFaceNormalsWithoutFaults) {
    EnvGuard mode("ALDER_VISIBILITY_BUFFER", std::string("validate"));
    // The switches are reset once the variable is set and before the renderer exists, so that its
    // creation sees the requested mode.
    switches_reset();
    constexpr uint32_t kW = 160, kH = 120;
    Renderer r = small_renderer(kW, kH);
    ASSERT_TRUE(r.gpu_driven && r.gpu_driven->gpu_driven_enabled);
    ASSERT_EQ(r.gpu_driven->visibility.available, 1) << r.gpu_driven->visibility.reason;
    Scene scene = scene_create(false);
    // Normals a covered pixel may show. The six axis directions serve unrotated faces; each
    // rotated cube adds six more below, for 24 in all.
    std::vector<std::array<float, 3>> normals = {{0, 1, 0}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}};
    for (int c = 0; c < 3; ++c) {
        std::vector<Vertex3D> v;
        std::vector<uint32_t> i;
        demo::demo_box({0.8f, 0.8f, 0.8f}, v, i);
        const float a = 0.3f + 0.5f * float(c), b = 0.2f * float(c + 1);
        // Rotation about y by a, then about x by b.
        const float ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
        // Column-major: elements 0, 4 and 8 start the images of the x, y and z axes, and 12 to 14
        // hold the translation. There is no scale, so each column has unit length and can be used
        // directly as a face normal. The cubes stand at x = -2.2, 0 and 2.2.
        Mat4f t = mat4_identity();
        t[0] = ca, t[1] = sa * sb, t[2] = -sa * cb;
        t[4] = 0, t[5] = cb, t[6] = sb;
        t[8] = sa, t[9] = -ca * sb, t[10] = ca * cb;
        t[12] = -2.2f + 2.2f * float(c), t[13] = 1.0f, t[14] = 0.0f;
        const double h = scene_insert_node(scene, t);
        scene_set_geometry(scene, h, std::move(v), std::move(i));
        scene_set_material(scene, h, NodeMaterialInputs{});
        for (int axis = 0; axis < 3; ++axis)
            for (float s : {1.0f, -1.0f})
                normals.push_back({t[axis * 4] * s, t[axis * 4 + 1] * s, t[axis * 4 + 2] * s});
    }
    demo::demo_scene_add_cube_grid(scene, 40);
    demo::demo_renderer_setup(r);
    Profiler profiler;
    for (int f = 0; f < 2; ++f) {
        renderer_begin_frame(r);
        demo::demo_frame(r, scene, demo::OrbitCamera{}, profiler, 0.0f, 1.0f / 60.0f);
    }
    // The frames' GPU work has to finish before the counters and the texture are looked at.
    r.device.poll(gpu::PollType::Wait);
    VisibilityBufferRuntime& v = r.gpu_driven->visibility;
    ASSERT_TRUE(v.resources.has_value());
    EXPECT_EQ(v.rastered, 1);
    // The 40 grid cubes and the three large ones.
    EXPECT_GE(v.eligible, 43u);
    const std::vector<float> texels =
        shader_test::halves_to_floats(shader_test::read_texture(r.device, r.queue, v.resources->reconstruction, 8));
    ASSERT_EQ(texels.size(), size_t(kW) * kH * 4);
    size_t covered = 0, faults = 0, off_normal = 0;
    for (size_t p = 0; p < size_t(kW) * kH; ++p) {
        const float* c = &texels[p * 4];
        // The fault colour (8, 0, 8) cannot be mistaken for a normal, since encoded normals lie
        // between 0 and 1.
        if (c[0] == 8.0f && c[1] == 0.0f && c[2] == 8.0f && c[3] == 1.0f) ++faults;
        // Alpha 1 marks a reconstructed pixel; the rest hold no normal to compare.
        if (c[3] != 1.0f) continue;
        ++covered;
        float best = 1e9f;
        for (const auto& n : normals) {
            float worst = 0.0f;
            // Normals are stored as n * 0.5 + 0.5, so (0, 1, 0) reads (0.5, 1, 0.5). A candidate
            // scores its worst channel and the pixel keeps the best candidate, so all three
            // channels must fit the same normal.
            for (int k = 0; k < 3; ++k) worst = std::max(worst, std::fabs(c[k] - (n[k] * 0.5f + 0.5f)));
            best = std::min(best, worst);
        }
        if (best > 2.0f / 255.0f) ++off_normal;
    }
    EXPECT_EQ(faults, 0u);
    EXPECT_GT(covered, size_t(kW) * kH / 20);  // the three large cubes alone cover about 8 %
    EXPECT_EQ(off_normal, 0u);
    // A 0 x 0 size makes 1 x 1 targets; the same key again rebuilds nothing.
    GpuDrivenState& s = *r.gpu_driven;
    // Describes the arena exactly as the renderer holds it, so that the size is what changes in
    // the calls below.
    const VisibilityArena arena{s.arena.vertex_buffer, s.arena.vertex_end, s.arena.index_buffer,
                                s.draw_records,        s.capacity,         s.arena.generation};
    EXPECT_EQ(visibility_resources_ensure(s.visibility, r.device, 0, 0, arena), (std::pair<uint32_t, uint32_t>{2, 1}));
    EXPECT_EQ(s.visibility.resources->ids.width(), 1u);
    EXPECT_EQ(s.visibility.resources->reconstruction.height(), 1u);
    EXPECT_EQ(visibility_resources_ensure(s.visibility, r.device, 1, 1, arena), (std::pair<uint32_t, uint32_t>{0, 0}));
    switches_reset();
}


// Shade mode at a small size: the demo scene and 40 grid cubes; the eligible pixels are lit by the
// full-screen pass and match the forward pass; a word with the namespace bit is never shaded.
TEST(VisibilityFrame, ShadeLightsTheEligiblePixelsAsTheForwardPassDoes) {
    EnvGuard mode("ALDER_VISIBILITY_BUFFER", std::string("shade"));
    switches_reset();
    constexpr uint32_t kW = 160, kH = 120;
    Renderer r = small_renderer(kW, kH);
    ASSERT_TRUE(r.gpu_driven && r.gpu_driven->gpu_driven_enabled);
    GpuDrivenState& s = *r.gpu_driven;
    ASSERT_EQ(s.visibility.available, 1) << s.visibility.reason;
    ASSERT_TRUE(s.compatibility_stream);
    Scene scene = scene_create(false);
    // Untextured: the normal-mapped panel samples with other gradients than the forward pass's.
    ASSERT_TRUE(scene_remove_node(scene, demo::demo_scene_build(scene).panel));
    demo::demo_scene_add_cube_grid(scene, 40);
    demo::demo_renderer_setup(r);
    Profiler profiler;
    // Draws the same still scene through whichever path is switched on and returns the HDR target,
    // four floats per pixel, so both calls can be compared pixel by pixel.
    auto frames = [&] {
        for (int f = 0; f < 2; ++f) {
            renderer_begin_frame(r);
            demo::demo_frame(r, scene, demo::OrbitCamera{}, profiler, 0.0f, 1.0f / 60.0f);
        }
        r.device.poll(gpu::PollType::Wait);
        return shader_test::halves_to_floats(shader_test::read_texture(r.device, r.queue, r.targets.hdr.texture, 8));
    };
    const std::vector<float> shaded = frames();
    EXPECT_EQ(s.visibility.rastered, 1);
    EXPECT_GE(s.visibility.eligible, 40u);
    // With the GPU-driven path off, the same scene goes through the forward pass and gives the
    // reference. The visibility counters are checked before this point, while they still describe
    // the shaded frames.
    r.gpu_driven_on = false;
    const std::vector<float> forward = frames();
    r.gpu_driven_on = true;
    ASSERT_EQ(shaded.size(), forward.size());
    size_t differ = 0, faults = 0;
    for (size_t p = 0; p < size_t(kW) * kH; ++p) {
        const float* a = &shaded[p * 4];
        const float* b = &forward[p * 4];
        if (a[0] == 8.0f && a[1] == 0.0f && a[2] == 8.0f) ++faults;
        float worst = 0.0f;
        // Relative error with a floor of 0.05 on the divisor, so noise in dark channels does not
        // count: against 0.5 the 2 % limit allows 0.01, and against anything below 0.05 it allows
        // 0.001.
        for (int k = 0; k < 3; ++k) worst = std::max(worst, std::fabs(a[k] - b[k]) / std::max(0.05f, std::fabs(b[k])));
        if (worst > 0.02f) ++differ;
    }
    EXPECT_EQ(faults, 0u);
    // Fewer than 192 of the 19,200 pixels may differ.
    EXPECT_LT(differ, size_t(kW) * kH / 100) << differ << " pixels differ by more than 2 %";

    // The ids cleared to one word, then the shading pass alone over a cleared HDR target.
    auto shade_with = [&](double x, double y) {
        gpu::CommandEncoder enc = r.device.create_command_encoder({});
        gpu::RenderPassDescriptor ids{.label = "test_ids_clear"};
        ids.color_attachments.push_back({.view = s.visibility.resources->ids_view, .clear_value = {x, y, 0, 0}});
        // A pass without draws still performs its clear, which is all that is needed to fill the
        // ids.
        enc.begin_render_pass(ids).end();
        gpu::RenderPassDescriptor d{.label = "test_shade"};
        // 0.25, 0.5 and 0.75 are exact in half floats, so an untouched pixel can be found below by
        // plain equality.
        for (const TargetTexture* t : {&r.targets.hdr, &r.targets.material, &r.targets.velocity, &r.targets.albedo})
            d.color_attachments.push_back({.view = t->view, .clear_value = {0.25, 0.5, 0.75, 0.0}});
        d.depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = r.targets.depth[0].view};
        gpu::RenderPassEncoder pass = enc.begin_render_pass(d);
        // Set by hand, because no raster pass runs here and the draw is expected to go ahead.
        s.visibility.rastered = 1;
        EXPECT_TRUE(visibility_shade_draw(s.visibility, pass, s.draw_bind_group, r.lighting_bg,
                                          r.texture_store.global_table->bind_group, r.joint_bg));
        pass.end();
        r.queue.submit(enc.finish());
        const std::vector<float> t =
            shader_test::halves_to_floats(shader_test::read_texture(r.device, r.queue, r.targets.hdr.texture, 8));
        size_t untouched = 0;
        for (size_t p = 0; p < size_t(kW) * kH; ++p)
            untouched += t[p * 4] == 0.25f && t[p * 4 + 1] == 0.5f && t[p * 4 + 2] == 0.75f && t[p * 4 + 3] == 0.0f;
        return untouched;
    };
    // 2147483648 is 2^31, the top bit alone with record 0 beneath it. Doubles hold every 32-bit
    // integer exactly, so the clear value arrives unchanged.
    EXPECT_EQ(shade_with(2147483648.0, 0.0), size_t(kW) * kH) << "record 0 in the virtual-geometry namespace";
    EXPECT_EQ(shade_with(4294967295.0, 4294967295.0), size_t(kW) * kH) << "the empty word";
    // The counterpart to the two checks above: it shows that the pass does write when the word is
    // valid, so their untouched pixels are due to the word.
    EXPECT_EQ(shade_with(0.0, 0.0), 0u) << "record 0, triangle 0 shades every pixel";
    switches_reset();
}

}  // namespace
}  // namespace alder
