// Progressive path tracing of the demo scene at 800 x 600 on the frame's device. Prints the
// `pt_pass` GPU time per frame (one sample per pixel), the rays the kernel traces in one frame,
// counted by a copy of the kernel that adds each workgroup's ray queries to one counter over the
// same inputs and frame index, and the raw rate of incoherent ray queries over the same
// acceleration structure with the ray benches' trace shader, each frame followed by one raw
// dispatch. Goal: kernel rays/s at least half the raw rate.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../gpu/ray_trace_shader.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/path_tracer/pt_pass.hpp"
#include "engine/renderer/scene/scene.hpp"
#include "scene_demo_content.hpp"
#include "scene_demo_frame.hpp"

using namespace alder;

namespace {

constexpr uint32_t kWidth = 800, kHeight = 600;

// The kernel text with every ray query counted: a workgroup counter raised before each query and
// added once per workgroup to `pt_ray_count`, behind the entry point "cs_count".
std::string counting_kernel(std::string text, uint32_t group) {
    // Changes the first match only and ends the process when there is none, so a kernel whose text
    // has moved on cannot yield a count from a half-edited shader.
    const auto replace = [&](std::string_view from, std::string_view to) {
        const size_t at = text.find(from);
        if (at == std::string::npos) {
            std::fprintf(stderr, "pt_bench: the kernel no longer has \"%.*s\"\n", int(from.size()), from.data());
            std::exit(1);
        }
        text.replace(at, from.size(), to);
    };
    // Every query site (closest-hit and first-hit rays).
    const std::string_view query = "    rayQueryInitialize(&rq, accel,";
    const std::string counted = "    atomicAdd(&pt_wg_rays, 1u);\n" + std::string(query);
    size_t sites = 0;
    // The inserted text ends with the query itself, so the search resumes at + counted.size();
    // resuming any earlier than the end of that query would find the same site again and never
    // finish.
    for (size_t at = text.find(query); at != std::string::npos; at = text.find(query, at + counted.size())) {
        text.replace(at, query.size(), counted);
        ++sites;
    }
    // Without a counted site the kernel would still compile and report 0 rays, which would read as
    // a very slow kernel.
    if (sites == 0) {
        std::fprintf(stderr, "pt_bench: the kernel has no ray query\n");
        std::exit(1);
    }
    // A WGSL entry point cannot be called from another function, so the header loses its
    // attributes and becomes a plain function. The match is exact, line break included.
    replace("@compute @workgroup_size(8, 8, 1)\nfn cs_main(@builtin(workgroup_id) wg: vec3<u32>, "
            "@builtin(local_invocation_id) local: vec3<u32>) {",
            "fn pt_counted_main(wg: vec3<u32>, local: vec3<u32>) {");
    // Workgroup variables start at zero for each workgroup. Because the kernel body is now a
    // called function, an early return in it still comes back here and reaches the barrier. After
    // the barrier the adds of all 64 invocations are visible, and invocation 0 alone adds the sum
    // to the storage counter.
    text += "\nvar<workgroup> pt_wg_rays: atomic<u32>;\n@group(" + std::to_string(group) +
            ") @binding(0) var<storage, read_write> pt_ray_count: array<atomic<u32>>;\n"
            "@compute @workgroup_size(8, 8, 1)\n"
            "fn cs_count(@builtin(workgroup_id) wg: vec3<u32>, @builtin(local_invocation_id) local: vec3<u32>,\n"
            "            @builtin(local_invocation_index) li: u32) {\n"
            "    pt_counted_main(wg, local);\n"
            "    workgroupBarrier();\n"
            "    if (li == 0u) {\n"
            "        atomicAdd(&pt_ray_count[0], atomicLoad(&pt_wg_rays));\n"
            "    }\n"
            "}\n";
    return text;
}

// Returns 0.0 when the scope is unknown or has no GPU time yet, which main takes as "skip this
// frame". The newest sample sits one slot behind h.index in the ring; adding kProfilerHistory
// first makes index 0 wrap to the last slot instead of going below zero.
double last_gpu_ms(const Profiler& p, const char* scope) {
    const auto it = p.scope_histories.find(scope);
    if (it == p.scope_histories.end() || !it->second.has_gpu || it->second.count == 0) return 0.0;
    const ScopeHistory& h = it->second;
    return h.gpu_us[(h.index + kProfilerHistory - 1) % kProfilerHistory] / 1000.0;
}

// Blocks until the value is on the CPU. Storage buffers cannot be mapped for reading here, so the
// four bytes go through a MapRead copy; b must have been created with CopySrc.
uint32_t read_u32(Renderer& r, const gpu::Buffer& b) {
    gpu::Buffer rb = r.device.create_buffer(
        {.label = "pt_bench_readback", .size = 4, .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
    gpu::CommandEncoder enc = r.device.create_command_encoder({.label = "pt_bench_readback"});
    enc.copy_buffer_to_buffer(b, 0, rb, 0, 4);
    r.queue.submit(enc.finish());
    // The callback holds a reference to this local, so the function must not return before the
    // callback has run; the polling loop sees to that.
    bool done = false;
    rb.map_async(gpu::MapMode::Read, 0, 4, [&](gpu::MapAsyncStatus, std::string_view) { done = true; });
    while (!done) r.device.poll(gpu::PollType::Wait);
    uint32_t v = 0;
    // The mapped pointer is valid only until unmap, so the value is copied out first.
    std::memcpy(&v, rb.get_const_mapped_range(), 4);
    rb.unmap();
    return v;
}

// Rays the kernel traces over the inputs of the last frame (its bind group, uniform and frame index).
uint64_t kernel_rays(Renderer& r) {
    // The path tracer must exist and have traced a frame; main checks this before it calls.
    PtState& pt = *r.path_tracer;
    // The counter takes the first free group: 2 when the bindless textures occupy group 1, else 1.
    // The shader text, the layout list and set_bind_group all depend on this one number.
    const uint32_t group = r.bindless_textures ? 2 : 1;
    const std::string preamble = "const ALDER_RAY_QUERY_NEEDS_PROCEED: bool = true;\n";
    gpu::ShaderModule m = r.device.create_shader_module(
        {.label = "pt_count_shader",
         .code = counting_kernel(pt_kernel_text(preamble, r.pt_kernel, r.bindless_textures), group)});
    gpu::BindGroupLayout count_layout =
        r.device.create_bind_group_layout({.label = "pt_count_layout",
                                           .entries = {{.binding = 0,
                                                        .visibility = gpu::ShaderStage::Compute,
                                                        .buffer = {.type = gpu::BufferBindingType::Storage}}}});
    // The position in this list is the group number, so the counter's layout has to be pushed last
    // to land on `group`.
    std::vector<gpu::BindGroupLayout> layouts{pt.layout};
    if (r.bindless_textures) layouts.push_back(pt.tex_layout);
    layouts.push_back(count_layout);
    gpu::ComputePipeline pipeline = r.device.create_compute_pipeline(
        {.label = "pt_count_pipeline",
         .layout = r.device.create_pipeline_layout({.label = "pt_count_pl", .bind_group_layouts = layouts}),
         .module = m,
         .entry_point = "cs_count"});
    gpu::Buffer counter = r.device.create_buffer(
        {.label = "pt_ray_count",
         .size = 4,
         .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopySrc | gpu::BufferUsage::CopyDst});
    const uint32_t zero = 0;
    r.queue.write_buffer(counter, 0, &zero, 4);
    gpu::BindGroup count_bg = r.device.create_bind_group(
        {.label = "pt_count_bg", .layout = count_layout, .entries = {{.binding = 0, .buffer = counter}}});
    gpu::CommandEncoder enc = r.device.create_command_encoder({.label = "pt_count"});
    gpu::ComputePassEncoder pass = enc.begin_compute_pass({.label = "pt_count"});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, pt.pt_bg[1 - pt.history_index]);  // the group the last frame traced with
    if (r.bindless_textures) pass.set_bind_group(1, pt.tex_bg);
    pass.set_bind_group(group, count_bg);
    // Rounds up so that a partial tile at the right or bottom edge is still traced: 800 x 600
    // gives 100 x 75 workgroups, and a width of 801 would give 101.
    pass.dispatch_workgroups((pt.trace_width + 7) / 8, (pt.trace_height + 7) / 8, 1);
    pass.end();
    r.queue.submit(enc.finish());
    r.device.poll(gpu::PollType::Wait);
    return read_u32(r, counter);
}

// Copied to the GPU as raw bytes, 32 per ray without padding, so its order and size must stay in
// step with what the trace shader reads.
struct Ray {
    float origin[4];
    float dir[4];
};

// Incoherent rays over the path tracer's TLAS: random origins in the demo's play area, random
// directions, one dispatch of all of them at a time.
struct RawRays {
    uint32_t count = 0;
    gpu::ComputePipeline pipeline;
    gpu::BindGroup bg;
    gpu::Buffer rays, hits;
    // Kept apart from the frame's profiler, so that ending a raw dispatch does not advance the
    // history that holds `pt_pass`.
    Profiler profiler;

    // Needs the path tracer's TLAS, because the bind group refers to it; main therefore constructs
    // this only after a frame has been path traced.
    RawRays(Renderer& r, uint32_t n) : count(n) {
        // The fixed seed gives the same rays from run to run with the same standard library, so
        // results can be compared.
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> x(-8.0f, 8.0f), y(0.05f, 4.0f);
        std::normal_distribution<float> normal;
        std::vector<Ray> list;
        list.reserve(count);
        while (list.size() < count) {
            // Three independent normal values, once normalised, point evenly over the sphere;
            // uniform values from a cube would favour its corners.
            float d[3] = {normal(rng), normal(rng), normal(rng)};
            const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            // A nearly zero vector has no usable direction. It is drawn again, and the loop still
            // ends with exactly `count` rays.
            if (len < 1e-3f) continue;
            list.push_back(Ray{{x(rng), y(rng), x(rng), 0}, {d[0] / len, d[1] / len, d[2] / len, 100.0f}});
        }
        rays = r.device.create_buffer({.label = "rays",
                                       .size = list.size() * sizeof(Ray),
                                       .usage = gpu::BufferUsage::Storage | gpu::BufferUsage::CopyDst});
        r.queue.write_buffer(rays, 0, list.data(), list.size() * sizeof(Ray));
        hits = r.device.create_buffer({.label = "hits", .size = uint64_t(count) * 4, .usage = gpu::BufferUsage::Storage});
        gpu::ShaderModule m = r.device.create_shader_module({.label = "trace_shader", .code = kRayTraceShader});
        // No layout is passed, so it is derived from the shader, and the bind group below has to
        // take its layout from this pipeline.
        pipeline = r.device.create_compute_pipeline({.label = "trace_pipeline", .module = m, .entry_point = "main"});
        bg = r.device.create_bind_group({.label = "trace_bg",
                                         .layout = pipeline.get_bind_group_layout(0),
                                         .entries = {{.binding = 0, .acceleration_structure = r.path_tracer->tlas},
                                                     {.binding = 1, .buffer = rays},
                                                     {.binding = 2, .buffer = hits}}});
        profiler.enabled = 1;
        profiler_enable_gpu_timing(profiler, r.device, r.queue);
    }
    // GPU milliseconds of one dispatch.
    double run(Renderer& r) {
        gpu::CommandEncoder enc = r.device.create_command_encoder({.label = "raw_rays"});
        gpu::ComputePassDescriptor desc{.label = "raw_rays"};
        // The timestamps belong to the pass descriptor, so they must be set before the pass
        // begins. The resolve is then recorded after the pass ends but before the encoder
        // finishes, and the profiler's frame ends only once the GPU is done.
        desc.timestamp_writes = profiler_pass_timestamps(profiler, "raw_rays");
        gpu::ComputePassEncoder pass = enc.begin_compute_pass(desc);
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, bg);
        // One workgroup per 64 rays, rounded up: 1,048,576 rays make 16,384 groups. WebGPU's
        // default limit of 65,535 groups per dimension caps this at 4,194,240 rays.
        pass.dispatch_workgroups((count + 63) / 64);
        pass.end();
        profiler_resolve(profiler, enc);
        r.queue.submit(enc.finish());
        r.device.poll(gpu::PollType::Wait);
        profiler_end_frame(profiler, r.device);
        return last_gpu_ms(profiler, "raw_rays");
    }
};

// Sorts its own copy, so the caller's lists stay paired by index. The list must not be empty; {4,
// 1, 3, 2} gives 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

// The optional argument is the number of pairs, 8 by default and at least 2; text that is no
// number counts as 0 and becomes 2. Returns 1 when nothing could be measured and 3 when the
// backend reported validation messages.
int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 8;
    setenv("ALDER_PT", "1", 1);  // before negotiation: it asks for ray queries
    Renderer r = negotiate_renderer_device(nullptr, kWidth, kHeight, kWidth, kHeight);
    r.render_scale = 1.0f;
    // The size-dependent targets were made at the scale used during construction, so they are made
    // again after render_scale is set.
    render_targets_create(r, kWidth, kHeight, kWidth, kHeight);
    r.shadows_enabled = true;
    if (!r.hardware_ray_query) {
        std::fprintf(stderr, "pt_bench: the device has no ray queries\n");
        return 1;
    }
    Scene scene = scene_create(r.hardware_ray_query);
    demo::demo_scene_build(scene);
    demo::demo_renderer_setup(r);
    const demo::OrbitCamera camera;
    Profiler profiler;
    profiler.enabled = 1;
    profiler_enable_gpu_timing(profiler, r.device, r.queue);
    // The first frames build the BLAS and restart the count; then path-traced frames and raw
    // dispatches alternate, so that both rates see the same load, pair by pair.
    std::optional<RawRays> raw;
    std::vector<double> pt_ms, raw_ms;
    // The cap of 200 frames ends the loop even if the path tracer never starts or never delivers a
    // GPU time.
    for (int n = 0; n < 200 && int(pt_ms.size()) < frames; ++n) {
        renderer_begin_frame(r);
        const uint32_t before = r.path_tracer ? r.path_tracer->accumulation_count : 0;
        demo::demo_frame(r, scene, camera, profiler, 0.0f, 1.0f / 60.0f);
        r.device.poll(gpu::PollType::Wait);
        // Keeps a frame only if it added exactly one sample to at least two earlier ones. Going
        // from 5 to 6 counts; 5 to 1 is a restart and 1 to 2 is too early, so both are dropped.
        if (!r.path_tracer || r.path_tracer->accumulation_count != before + 1 || before < 2) continue;
        const double ms = last_gpu_ms(profiler, "pt_pass");
        if (ms <= 0.0) continue;
        if (!raw) raw.emplace(r, 1u << 20);
        pt_ms.push_back(ms);
        raw_ms.push_back(raw->run(r));
    }
    // Also guards what follows: `raw` is set whenever pt_ms has an entry, and the medians need at
    // least one.
    if (!r.path_tracer || pt_ms.empty()) {
        std::fprintf(stderr, "pt_bench: the path tracer did not run (or has no GPU timing)\n");
        return 1;
    }
    PtState& pt = *r.path_tracer;
    // Runs after the timed loop, so the counting dispatch disturbs no measurement. This single
    // count is used for every pair.
    const uint64_t rays = kernel_rays(r);
    const double texels = double(pt.trace_width) * pt.trace_height;
    std::vector<double> ratios;
    // Both rates are in rays per millisecond, so the units cancel: 2,000,000 rays in 4 ms against
    // 1,048,576 in 2 ms is 500,000 / 524,288, about 0.95.
    for (size_t i = 0; i < pt_ms.size(); ++i)
        ratios.push_back((double(rays) / pt_ms[i]) / (double(raw->count) / raw_ms[i]));
    const double pt_med = median(pt_ms), raw_med = median(raw_ms);
    const double kernel_rate = double(rays) / (pt_med / 1000.0);
    const double raw_rate = double(raw->count) / (raw_med / 1000.0);
    std::printf("progressive path tracing, demo scene, %u x %u, %u instances, %zu alternating pairs (medians):\n",
                pt.trace_width, pt.trace_height, pt.instance_count, pt_ms.size());
    std::printf("  pt_pass %10.3f ms GPU a frame: %.3f samples/s, %.3f M paths/s\n", pt_med, 1000.0 / pt_med,
                texels * 1000.0 / pt_med / 1e6);
    std::printf("  kernel  %10llu rays a frame (%.2f a path): %.3f M rays/s\n", static_cast<unsigned long long>(rays),
                double(rays) / texels, kernel_rate / 1e6);
    std::printf("  raw     %10u incoherent rays in %.3f ms GPU: %.3f M rays/s\n", raw->count, raw_med, raw_rate / 1e6);
    std::printf("  kernel / raw per pair: median %.3f, min %.3f, max %.3f (goal >= 0.5)\n", median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    const uint64_t messages = gpu::backend_validation_message_count();
    if (messages)
        std::fprintf(stderr, "pt_bench: %llu validation messages\n", static_cast<unsigned long long>(messages));
    return messages ? 3 : 0;
}
