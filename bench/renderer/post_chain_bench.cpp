// Post chain at 800 x 600 on the device, timed by the profiler's GPU timestamps, over a synthetic
// lit frame; mean GPU milliseconds per pass. First the renderer's default chain (compose at the
// default render scale 0.75, upscale, final composite), then every step on: compose, the
// volumetric fog, TAA (full and fast), upscale, depth of field, motion blur, subsurface, sharpen
// and auto exposure.
//
//   post_chain_bench [--frames N] [--size WxH]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/half_float.hpp"
#include "engine/renderer/core/frame_view.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/post/color_grade.hpp"
#include "engine/renderer/post/final_composite.hpp"
#include "engine/renderer/post/postfx_chain.hpp"
#include "engine/renderer/post/temporal_reactive.hpp"
#include "engine/renderer/post/tonemap_lut.hpp"
#include "engine/renderer/post/volumetric_fog.hpp"
#include "platform/gpu/gpu.hpp"

namespace {

using namespace alder;
using gpu::TextureFormat;
using gpu::TextureUsage;

// Times post-processing passes over a synthetic frame and prints mean GPU milliseconds per
// profiler scope. main fills half-float textures, clears a depth buffer and then runs three loops,
// each with its own profiler: a short chain at 0.75 scale, the full chain, and the fast TAA
// variant alone. Within a loop one encoder carries a frame: the passes are recorded in the order
// the image flows through them, then the profiler's resolve, the submit and the end of the
// profiler's frame. The figures are printed after the last loop, once the device has been waited
// for.
struct Target {
    gpu::Texture texture;
    gpu::TextureView view;
};

// Makes a texture that one pass can render to and a later one can sample. It gets no contents
// here, unlike the textures from filled.
Target target(const gpu::Device& d, const char* label, uint32_t w, uint32_t h, TextureFormat f) {
    Target t;
    t.texture = d.create_texture({.label = label,
                                  .size = {w, h, 1},
                                  .format = f,
                                  .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment});
    t.view = t.texture.create_view();
    return t;
}

// Calls value for each texel and channel and uploads the results as half floats. The format must
// therefore be a 16-bit float one with exactly that many channels; nothing checks this. value is a
// plain function pointer, so the lambdas passed in cannot capture anything.
Target filled(const gpu::Device& d, const char* label, uint32_t w, uint32_t h, TextureFormat f, uint32_t channels,
              float (*value)(uint32_t, uint32_t, uint32_t)) {
    std::vector<uint16_t> px(size_t(w) * h * channels);
    // Rows are packed without padding. At width 800 with 4 channels, channel 3 of the texel at x
    // 2, y 1 lands at (800 + 2) * 4 + 3 = 3211.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < channels; ++c) px[(size_t(y) * w + x) * channels + c] = f32_to_f16(value(x, y, c));
    Target t;
    t.texture = d.create_texture_with_data(d.queue(),
                                           {.label = label,
                                            .size = {w, h, 1},
                                            .format = f,
                                            .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment},
                                           px.data(), px.size() * 2);
    t.view = t.texture.create_view();
    return t;
}

// Builds a column-major projection for a camera looking down negative z, with a vertical field of
// view in radians. Depth runs from 0 at the near plane to 1 at the far plane: z = -n makes the two
// depth terms cancel, and z = -f gives f, which the divide by w = f turns into 1.
Mat4 perspective(float fov, float aspect, float n, float f) {
    const float t = 1.0f / std::tan(fov * 0.5f);
    Mat4 m{};
    m[0] = t / aspect;
    m[5] = t;
    m[10] = f / (n - f);
    m[11] = -1.0f;
    m[14] = n * f / (n - f);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t w = 800, h = 600;
    int frames = 20;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) {
            // At least two frames are needed, because the report leaves out the first sample of
            // each scope and skips a scope that has only one. Text that is not a number reads as 0
            // and also ends up as 2.
            frames = std::max(2, std::atoi(argv[++i]));
        } else if (!std::strcmp(argv[i], "--size") && i + 1 < argc) {
            unsigned a = 0, b = 0;
            // Both numbers must be read and lie between 1 and 8192: 1920x1080 passes, while 1920
            // alone yields one value and ends the program with code 2.
            if (std::sscanf(argv[++i], "%ux%u", &a, &b) != 2 || !a || !b || a > 8192 || b > 8192) {
                std::fprintf(stderr, "post_chain_bench: --size wants WxH\n");
                return 2;
            }
            w = a;
            h = b;
        } else {
            std::fprintf(stderr, "usage: post_chain_bench [--frames N] [--size WxH]\n");
            return 2;
        }
    }
    gpu::Instance instance(gpu::InstanceDescriptor{});
    gpu::Adapter adapter = instance.request_adapter().get();
    if (!adapter) {
        std::fprintf(stderr, "post_chain_bench: no adapter\n");
        return 1;
    }
    // Requests whatever features the adapter has, so that timestamp queries are enabled where it
    // supports them.
    auto got = adapter.request_device({.label = "post_chain_bench", .required_features = adapter.features()}).get();
    // A lit frame: a busy HDR image, ground depth rising towards the horizon, sky above, a small
    // sideways motion.
    Target hdr =
        filled(got.device, "hdr_rt", w, h, TextureFormat::Rgba16Float, 4, [](uint32_t x, uint32_t y, uint32_t c) {
            // The remainder runs from 0 to 12, so colours stay between 0.2 and about 0.94, and
            // alpha is 1. The factor 3 + c gives each channel its own pattern: texel (1, 0) has
            // red 0.2 + 0.8 * 3 / 13, about 0.385.
            return c == 3 ? 1.0f : 0.2f + 0.8f * float((x * (3 + c) + y * 7) % 13) / 13.0f;
        });
    // One black texture serves as the ssr, ssgi and glow inputs of the compose pass. The pass
    // still has something bound for each, but they carry no light.
    Target zero = filled(got.device, "ssr_rt", w, h, TextureFormat::Rgba16Float, 4,
                         [](uint32_t, uint32_t, uint32_t) { return 0.0f; });
    Target albedo = filled(got.device, "albedo_rt", w, h, TextureFormat::Rgba16Float, 4,
                           [](uint32_t, uint32_t, uint32_t) { return 0.5f; });
    Target velocity = filled(got.device, "velocity_rt", w, h, TextureFormat::Rg16Float, 2,
                             [](uint32_t, uint32_t, uint32_t c) { return c == 0 ? 0.002f : 0.0f; });
    gpu::Texture depth =
        got.device.create_texture({.label = "depth_texture",
                                   .size = {w, h, 1},
                                   .format = TextureFormat::Depth32Float,
                                   .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment});
    {
        // The pass draws nothing; beginning and ending it performs the clear. The whole buffer
        // then holds 0.995, which under the projection below (near 0.1, far 500) is a surface
        // about 19 units from the camera.
        auto enc = got.device.create_command_encoder({.label = "depth clear"});
        enc.begin_render_pass(
               {.label = "depth clear",
                .depth_stencil_attachment =
                    gpu::RenderPassDepthStencilAttachment{.view = depth.create_view(), .depth_clear_value = 0.995f}})
            .end();
        got.queue.submit(enc.finish());
    }
    // 0x3C00 is 1.0 as a half float, so this single texel is black with an alpha of one. Four
    // halves make the 8 bytes uploaded below.
    const uint16_t aerial_texel[4] = {0, 0, 0, 0x3C00};
    gpu::Texture aerial = got.device.create_texture_with_data(got.queue,
                                                              {.label = "aerial_perspective_lut",
                                                               .size = {1, 1, 1},
                                                               .dimension = gpu::TextureDimension::D3,
                                                               .format = TextureFormat::Rgba16Float,
                                                               .usage = TextureUsage::TextureBinding},
                                                              aerial_texel, 8);
    // Nothing here renders into these layers; they exist so that the fog can be given a depth
    // array view and a comparison sampler to go with it.
    gpu::Texture cascades =
        got.device.create_texture({.label = "shadow_depth_cascades",
                                   .size = {4, 4, 3},
                                   .format = TextureFormat::Depth32Float,
                                   .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment});
    gpu::Sampler linear = got.device.create_sampler(
        {.label = "composite_sampler", .mag_filter = gpu::FilterMode::Linear, .min_filter = gpu::FilterMode::Linear});
    // Depth gets a sampler of its own with the filters left at their defaults, since WebGPU does
    // not allow linear filtering of a Depth32Float texture.
    gpu::Sampler point = got.device.create_sampler({.label = "post_pass_depth_sampler"});
    gpu::Sampler comparison = got.device.create_sampler({.label = "shadow_comparison_sampler",
                                                         .mag_filter = gpu::FilterMode::Linear,
                                                         .min_filter = gpu::FilterMode::Linear,
                                                         .compare = gpu::CompareFunction::LessEqual});

    Target composed = target(got.device, "composed_rt", w, h, TextureFormat::Rgba16Float);
    // TAA keeps two colour and two provenance targets, so that a frame can read the previous
    // result from one while it writes the other. The state's write index says which is which.
    Target taa_c[2] = {target(got.device, "taa_a", w, h, TextureFormat::Rgba16Float),
                       target(got.device, "taa_b", w, h, TextureFormat::Rgba16Float)};
    Target taa_p[2] = {target(got.device, "taa_depth_history_a", w, h, TextureFormat::Rg16Float),
                       target(got.device, "taa_depth_history_b", w, h, TextureFormat::Rg16Float)};
    // The first four share one label, so in a GPU capture they can be told apart only by their
    // use, not by name.
    Target dof = target(got.device, "dof_rt", w, h, TextureFormat::Rgba16Float),
           mb = target(got.device, "dof_rt", w, h, TextureFormat::Rgba16Float),
           up = target(got.device, "dof_rt", w, h, TextureFormat::Rgba16Float),
           cas = target(got.device, "dof_rt", w, h, TextureFormat::Rgba16Float),
           sss = target(got.device, "sss_rt", w, h, TextureFormat::Rgba16Float);
    // A pair again, as each exposure step reads the previous value and writes a new one, and a
    // pass cannot sample the texture it renders to.
    Target exposure[2] = {target(got.device, "exposure_a", 1, 1, TextureFormat::Rg16Float),
                          target(got.device, "exposure_b", 1, 1, TextureFormat::Rg16Float)};

    PostChainPipelines pipelines = post_chain_pipelines_create(got.device);
    PostChainBindGroups groups;
    // The full and fast variants share these pipelines but have separate bind groups and state, so
    // the fast loop does not inherit the frame counting or write index of the full one.
    TaaPipelines taa = taa_pipelines_create(got.device);
    TaaBindGroups taa_groups, taa_fast_groups;
    TaaState taa_state, taa_fast_state;
    FogResources fog = fog_resources_create(
        got.device, cascades.create_view({.dimension = gpu::TextureViewDimension::D2Array}), comparison);
    FogSettings fog_settings;
    fog_settings.enabled = true;
    FogRuntime fog_rt;
    Mat4 fog_prev_view_proj{};

    // Switches on the optional effects that the full chain is meant to time. The default chain
    // passes a fresh TailSettings instead and is not affected by these.
    TailSettings tail;
    tail.dof_enabled = true;
    tail.dof_aperture = 0.03f;
    tail.motion_blur_enabled = true;
    tail.sss_enabled = true;
    tail.sharpen_strength = 0.5f;

    Profiler profiler;
    profiler.enabled = 1;
    profiler_enable_gpu_timing(profiler, got.device, got.queue);

    TaaFrameInput f;
    f.proj = perspective(1.0f, float(w) / float(h), 0.1f, 500.0f);
    // With an identity view, the combined matrix equals the projection. The camera never moves, so
    // motion reaches the passes only through the velocity texture and the jitter.
    f.view = mat4_identity();
    f.view_proj = mat4_mul(f.proj, f.view);
    // TAA sees the frame's projection jitter: the 8 Halton phases, in device units.
    const auto jitter_at = [&](int n) {
        // The phase repeats every 8 frames. Device space is 2 units wide, hence the factor 2 over
        // the size: an offset of half a pixel at width 800 becomes 2 * 0.5 / 800 = 0.00125.
        const std::array<float, 2> px = halton_jitter(uint32_t(n) % 8);
        return std::array<float, 2>{2.0f * px[0] / float(w), 2.0f * px[1] / float(h)};
    };

    TailViews v;
    // Each slot maps a source number to the view a pass samples. The output views further down are
    // the same textures as the matching slots, so what one effect writes, a later one can pick as
    // its source.
    v.source[kSourceHdr] = hdr.view;
    v.source[kSourceComposed] = composed.view;
    v.source[kSourceUpscale] = up.view;
    v.source[kSourceTaaA] = taa_c[0].view;
    v.source[kSourceTaaB] = taa_c[1].view;
    v.source[kSourceDof] = dof.view;
    v.source[kSourceMotionBlur] = mb.view;
    v.source[kSourceSss] = sss.view;
    v.source[kSourceSharpen] = cas.view;
    v.depth = depth.create_view();
    v.velocity = velocity.view;
    v.sampler = linear;
    v.depth_sampler = point;
    v.upscale_out = up.view;
    v.dof_out = dof.view;
    v.motion_blur_out = mb.view;
    v.sss_out = sss.view;
    v.cas_out = cas.view;

    // The default chain: compose at the default render scale, upscale to the output, composite
    // into an sRGB target (the default composite sharpen and tone table included).
    double default_chain = 0.0;
    Profiler default_profiler;
    {
        // The default output size of 800 x 600 gives a render size of 600 x 450, and the upscale
        // brings it back to full size.
        const uint32_t rw = std::max(1u, uint32_t(std::lround(w * 0.75))),
                       rh = std::max(1u, uint32_t(std::lround(h * 0.75)));
        Target r_hdr =
            filled(got.device, "hdr_rt", rw, rh, TextureFormat::Rgba16Float, 4, [](uint32_t x, uint32_t y, uint32_t c) {
                return c == 3 ? 1.0f : 0.2f + 0.8f * float((x * (3 + c) + y * 7) % 13) / 13.0f;
            });
        Target r_albedo = filled(got.device, "albedo_rt", rw, rh, TextureFormat::Rgba16Float, 4,
                                 [](uint32_t, uint32_t, uint32_t) { return 0.5f; });
        Target r_composed = target(got.device, "composed_rt", rw, rh, TextureFormat::Rgba16Float);
        gpu::Texture r_depth =
            got.device.create_texture({.label = "depth_texture",
                                       .size = {rw, rh, 1},
                                       .format = TextureFormat::Depth32Float,
                                       .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment});
        {
            auto enc = got.device.create_command_encoder({.label = "depth clear"});
            enc.begin_render_pass(
                   {.label = "depth clear",
                    .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = r_depth.create_view(),
                                                                                      .depth_clear_value = 0.995f}})
                .end();
            got.queue.submit(enc.finish());
        }
        const uint8_t white[4] = {255, 255, 255, 255};
        gpu::Texture ao = got.device.create_texture_with_data(got.queue,
                                                              {.label = "ssao_blur_rt",
                                                               .size = {1, 1, 1},
                                                               .format = TextureFormat::Rgba8Unorm,
                                                               .usage = TextureUsage::TextureBinding},
                                                              white, 4);
        // The target's format must match the one the composite resources are created with below,
        // since a render pipeline is tied to its attachment format.
        Target out = target(got.device, "headless_swapchain", w, h, TextureFormat::Rgba8UnormSrgb);
        TonemapLut tone = tonemap_lut_bake(got.device, got.queue);
        ColorGradeLut grade = color_grade_lut_create(got.device, got.queue);
        CompositeResources composite = composite_resources_create(got.device, TextureFormat::Rgba8UnormSrgb);
        // This chain has its own pipelines and bind groups, so the full chain afterwards still
        // builds its own.
        PostChainPipelines dp = post_chain_pipelines_create(got.device);
        PostChainBindGroups dg;
        // Only the composed source, the sampler and the upscale output are filled in, because the
        // upscale is the only pass of this chain that takes these views.
        TailViews dv;
        dv.source[kSourceComposed] = r_composed.view;
        dv.sampler = linear;
        dv.upscale_out = target(got.device, "dof_rt", w, h, TextureFormat::Rgba16Float).view;
        const PostSettings settings;
        const uint32_t variant = composite_source_variant({.dynamic_resolution_scale = 0.75f});
        default_profiler.enabled = 1;
        profiler_enable_gpu_timing(default_profiler, got.device, got.queue);
        const gpu::TextureView aerial_view = aerial.create_view(), depth_view = r_depth.create_view();
        for (int n = 0; n < frames; ++n) {
            auto enc = got.device.create_command_encoder({.label = "post_chain_bench default"});
            ComposeSettings cs;
            // The full chain below passes default compose settings, so the two compose figures
            // differ in this switch as well as in resolution.
            cs.glow_enabled = false;
            scene_compose_record(dp, dg, got.device, got.queue, enc, default_profiler,
                                 scene_compose_params_bytes(cs, mat4_inverse(f.view_proj), {}), 0,
                                 {.hdr = r_hdr.view,
                                  .ssr = zero.view,
                                  .ssgi = zero.view,
                                  .glow = zero.view,
                                  .albedo = r_albedo.view,
                                  .depth = depth_view,
                                  .aerial = aerial_view,
                                  .sampler = linear,
                                  .depth_sampler = point,
                                  .aerial_sampler = linear},
                                 r_composed.view);
            upscale_record(dp, dg, got.device, got.queue, enc, default_profiler, TailSettings{}, kSourceComposed, dv);
            final_composite_record(composite, got.device, got.queue, enc, default_profiler,
                                   composite_params_pack(settings, 0.0f, 0.0f, {}), variant, 0,
                                   {.source = dv.upscale_out,
                                    .exposure = exposure[0].view,
                                    .ssao = ao.create_view(),
                                    .depth = depth_view,
                                    .tonemap = tone.view,
                                    .grade = grade.view},
                                   out.view);
            // The resolve is recorded into the frame's own encoder, so it has to come before
            // finish. The profiler's frame ends only after the submit, when the queries are
            // already on their way to the GPU. The other loops keep the same order.
            profiler_resolve(default_profiler, enc);
            got.queue.submit(enc.finish());
            profiler_end_frame(default_profiler, got.device);
        }
    }

    // The wall clock starts after the default chain, so the printed time covers only the full
    // chain and the fast TAA frames.
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < frames; ++n) {
        f.jitter = jitter_at(n);
        auto enc = got.device.create_command_encoder({.label = "post_chain_bench"});
        const auto compose_params = scene_compose_params_bytes({}, mat4_inverse(f.view_proj), {});
        scene_compose_record(pipelines, groups, got.device, got.queue, enc, profiler, compose_params, 0,
                             {.hdr = hdr.view,
                              .ssr = zero.view,
                              .ssgi = zero.view,
                              .glow = zero.view,
                              .albedo = albedo.view,
                              .depth = v.depth,
                              .aerial = aerial.create_view(),
                              .sampler = linear,
                              .depth_sampler = point,
                              .aerial_sampler = linear},
                             composed.view);
        FogFrame ff;
        ff.view = f.view;
        ff.proj = f.proj;
        ff.prev_view_proj = fog_prev_view_proj;
        // The parameters are packed with the advanced counter, while fog_record receives the value
        // from before the step. Both are needed, so the old one is saved first.
        const uint32_t before = fog_rt.counter;
        fog_rt.counter = fog_counter_advance(fog_rt.counter);
        const float far = fog_far_depth(fog_settings);
        fog_record(fog, got.device, got.queue, enc, profiler,
                   fog_params_bytes(fog_settings, fog_rt, ff, fog_history_weight(far, fog_rt), {}), before, v.depth,
                   composed.view);
        // These record the frame just made for the next one to use. Moved above fog_record, they
        // would make the fog compare the frame with itself instead of with its predecessor.
        fog_rt.active_last_frame = true;
        fog_rt.prev_far = far;
        fog_prev_view_proj = f.view_proj;

        // Saved before taa_end_frame gets the chance to move the state on. The upscale and the
        // tail must read the target written in this frame: index 0 means taa_a, 1 means taa_b.
        const uint32_t write = taa_state.write_index;
        taa_record(taa, taa_groups, taa_state, got.device, got.queue, enc, profiler, f, false,
                   {.composed = composed.view,
                    .depth = v.depth,
                    .velocity = velocity.view,
                    .sampler = linear,
                    .depth_sampler = point},
                   {.color = {taa_c[0].view, taa_c[1].view}, .provenance = {taa_p[0].view, taa_p[1].view}});
        taa_end_frame(taa_state, f, true);
        upscale_record(pipelines, groups, got.device, got.queue, enc, profiler, tail, write ? kSourceTaaB : kSourceTaaA,
                       v);
        // Works out which target each effect reads from the enabled effects and from the TAA
        // target just written, so a switch in tail also changes where the later effects get their
        // image.
        const TailSources sources = tail_sources(tail, {.taa_on = true, .taa_write_index = write});
        tail_effects_record(pipelines, groups, got.device, got.queue, enc, profiler, tail, sources, w, h, f.proj, v);
        // Alternates the two exposure textures: frame 0 reads a and writes b, frame 1 reads b and
        // writes a, so each frame starts from the value the last one produced. The n > 0 below
        // tells the first frame apart, as it has no such value.
        const uint32_t e = uint32_t(n & 1);
        exposure_record(pipelines, groups, got.device, got.queue, enc, profiler, exposure_params({}, n > 0),
                        exposure_bind_group_slot(e, 7),
                        {.source = cas.view, .previous = exposure[e].view, .sampler = linear}, exposure[1 - e].view);
        profiler_resolve(profiler, enc);
        got.queue.submit(enc.finish());
        profiler_end_frame(profiler, got.device);
    }
    // The fast TAA variant, in frames of its own.
    Profiler fast_profiler;
    // With a separate profiler, the fast samples cannot land in the same histories as the full
    // variant's.
    fast_profiler.enabled = 1;
    profiler_enable_gpu_timing(fast_profiler, got.device, got.queue);
    // Only TAA is recorded here. It takes the image that the last full frame left in composed and
    // reuses the same colour and provenance targets, so this loop has to come after the full
    // chain.
    for (int n = 0; n < frames; ++n) {
        f.jitter = jitter_at(n);
        auto enc = got.device.create_command_encoder({.label = "post_chain_bench fast"});
        taa_record(taa, taa_fast_groups, taa_fast_state, got.device, got.queue, enc, fast_profiler, f, true,
                   {.composed = composed.view,
                    .depth = v.depth,
                    .velocity = velocity.view,
                    .sampler = linear,
                    .depth_sampler = point},
                   {.color = {taa_c[0].view, taa_c[1].view}, .provenance = {taa_p[0].view, taa_p[1].view}});
        taa_end_frame(taa_fast_state, f, true);
        profiler_resolve(fast_profiler, enc);
        got.queue.submit(enc.finish());
        profiler_end_frame(fast_profiler, got.device);
    }
    // Waits for the submitted work, so that the wall time includes the GPU's share and not just
    // the recording.
    got.device.poll(gpu::PollType::Wait);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    std::printf("post_chain_bench: %u x %u, %d frames of the chain, %d of fast TAA, %.1f ms wall in all\n", w, h,
                frames, frames, wall);
    double chain = 0.0;
    // Prints one line per scope and, when sum is set, adds the means to chain. It captures chain
    // by reference, so the caller has to read and reset it between two reports that should not be
    // added together.
    auto report = [&](const Profiler& p, const char* suffix, bool sum) {
        for (const auto& [name, hist] : p.scope_histories) {
            const uint64_t n = std::min<uint64_t>(hist.count, kProfilerHistory);
            // A scope with a single sample would leave nothing once the first is dropped, and the
            // mean would divide by zero. Scopes without GPU timings are left out as well.
            if (n <= 1 || !hist.has_gpu) continue;
            double total = 0, least = hist.gpu_us[1];
            for (uint64_t i = 1; i < n; ++i) {  // the first sample pays for the pipeline build
                total += hist.gpu_us[i];
                least = std::min<double>(least, hist.gpu_us[i]);
            }
            // Divides by n - 1 because the first sample is not in the total. Samples of 900, 400
            // and 600 microseconds give (400 + 600) / 2 / 1000 = 0.5 ms, with a least of 0.4.
            const double ms = total / double(n - 1) / 1000.0;
            // The least sample is the steadier figure on a shared machine.
            std::printf("  %-20s %-6s %8.3f ms GPU (least %.3f)\n", name.c_str(), suffix, ms, least / 1000.0);
            // rfind from position 0 tests for a prefix. Fog scopes are still printed above but do
            // not count towards the sum, which is why the last line speaks of a chain without the
            // fog.
            if (sum && name.rfind("vfog_", 0) != 0) chain += ms;
        }
    };
    report(default_profiler, "(dflt)", true);
    // The sum is saved and cleared here, or the default chain's passes would be counted again in
    // the full chain's total.
    default_chain = chain;
    chain = 0.0;
    std::printf("  default chain: %.3f ms GPU (compose at 0.75 scale, upscale, final composite)\n", default_chain);
    report(profiler, "", true);
    // Printed but not summed, since the full TAA is already part of the chain and a frame runs
    // only one of the two variants.
    report(fast_profiler, "(fast)", false);
    std::printf("  chain without the fog: %.3f ms GPU (compose, TAA, upscale, four effects, exposure)\n", chain);
    return 0;
}
