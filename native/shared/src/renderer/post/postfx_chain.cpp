/*
 * Holds the building blocks of the post chain: uniform packing, the choice of which effect reads
 * which image, pipeline creation, and the recording of each fullscreen draw. tail_sources walks
 * the enabled effects and links each to the image before it, and tail_effects_record then draws
 * them in that same order. Every recorder uploads its uniforms, finds or builds a bind group in a
 * slot chosen by its input images, and draws one triangle. Cached groups hold on to their texture
 * views, so post_chain_bind_groups_reset must run when the targets are rebuilt. The exposure maths
 * also exists as a CPU function over a list of lumas.
 */
#include "engine/renderer/post/postfx_chain.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/stop.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/core/uniform_bytes.hpp"

namespace alder {
namespace post_wgsl {
// Constants at namespace scope are local to their translation unit by default; extern lets these
// names refer to definitions made elsewhere.
extern const std::string_view fullscreen;
extern const std::string_view scene_compose;
extern const std::string_view exposure;
extern const std::string_view upscale;
extern const std::string_view dof;
extern const std::string_view motion_blur;
extern const std::string_view sss;
extern const std::string_view cas;
}  // namespace post_wgsl

namespace {

// Holds at the maximum instead of wrapping, so a long-running counter never looks freshly reset.
uint32_t saturating_inc(uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

using uniform_bytes::put;

}  // namespace

// ---- compose ----

SunUv compose_sun_uv(const Mat4& m, const std::array<float, 3>& d, float strength) {
    // Stands in for the sun with a point 1000 units along its direction, then projects it through
    // the column-major matrix. The fourth component of 1 keeps the camera translation in the
    // result.
    const float p[4] = {1000.0f * d[0], 1000.0f * d[1], 1000.0f * d[2], 1.0f};
    float clip[4];
    for (int r = 0; r < 4; ++r) clip[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r] * p[3];
    // A w of zero or less means the sun is behind the camera, where dividing would mirror it onto
    // the screen. Written as a negated test so that NaN is rejected too.
    if (!(clip[3] > 0.0f)) return {};
    const float u = clip[0] / clip[3] * 0.5f + 0.5f;
    // Accepts one screen width beyond either edge, so shafts can still enter from a sun just out
    // of view.
    if (!(u >= -1.0f && u <= 2.0f)) return {};
    // Clip space points up and texture space down, hence the flip: a normalized position of (0.5,
    // 0.5) becomes u 0.75 and v 0.25.
    const float v = 1.0f - (clip[1] / clip[3] * 0.5f + 0.5f);
    if (!(v >= -1.0f && v <= 2.0f)) return {};
    return {u, v, strength};
}

std::array<uint8_t, kSceneComposeParamsBytes> scene_compose_params_bytes(const ComposeSettings& s, const Mat4& inv_vp,
                                                                         const SunUv& sun) {
    std::array<uint8_t, kSceneComposeParamsBytes> out{};
    uint8_t* b = out.data();
    // The layout is written by byte offset: a vec4 at 0, the matrix at 16 to 79, then four vec4s
    // from 80 up to 144. That total is the uniform size post_step_create asks for, and the shader
    // must read the same offsets. Switches travel as 0 or 1 floats, and glow is turned off by a
    // zero intensity.
    put(b, 0,
        {s.glow_enabled ? s.glow_intensity : 0.0f, s.procedural_sky ? 1.0f : 0.0f, 32.0f,
         s.ssgi_on && !s.pt_owns_frame ? 1.0f : 0.0f});
    std::memcpy(b + 16, inv_vp.data(), 64);
    put(b, 80, {s.fog_color[0], s.fog_color[1], s.fog_color[2], s.fog_density});
    put(b, 96, {s.fog_height, s.fog_falloff, s.ssr_on && !s.pt_owns_frame ? 1.0f : 0.0f, s.indirect_weight ? 1.0f : 0.0f});
    put(b, 112, {sun.u, sun.v, sun.strength, s.shaft_decay});
    put(b, 128, {s.shaft_tint[0], s.shaft_tint[1], s.shaft_tint[2], 0.0f});
    return out;
}

uint32_t compose_bind_group_slot(uint32_t ssgi_index, uint32_t ssr_source) {
    // Two GI histories times three reflection sources give slots 0 to 5. The source is 0 for the
    // raw march and 1 or 2 for a resolved history, so GI 1 with source 2 is slot 5.
    if (ssgi_index > 1 || ssr_source > 2) stop("compose bind-group slot index is in range");
    return ssgi_index + 2 * ssr_source;
}

// ---- tail ----

bool tail_dof_runs(const TailSettings& s) { return s.dof_enabled && s.dof_aperture > 0.0f; }
bool tail_motion_blur_runs(const TailSettings& s) { return s.motion_blur_enabled && s.motion_blur_strength > 0.0f; }
bool tail_sss_runs(const TailSettings& s) { return s.sss_enabled && s.sss_strength > 0.0f; }
bool tail_sharpen_runs(const TailSettings& s) { return s.sharpen_strength > 0.0f; }
bool tail_upscale_runs(const TailFrame& f) {
    // The margin below 1 keeps rounding in the scale from triggering an upscale: 0.9995 counts as
    // native, 0.75 does not. TAA with reconstruction already delivers the full-size image, so it
    // needs no extra step.
    if (!(f.dynamic_resolution_scale < 0.999f)) return false;
    return !f.taa_on || !f.taa_reconstruct;
}

TailSources tail_sources(const TailSettings& s, const TailFrame& f) {
    const bool reduced = f.dynamic_resolution_scale < 0.999f;
    uint32_t base = kSourceComposed;
    if (f.taa_on)
        base = (!reduced || f.taa_reconstruct) ? (f.taa_write_index ? kSourceTaaB : kSourceTaaA) : kSourceUpscale;
    else if (reduced)
        base = kSourceUpscale;
    // At native scale without TAA every step starts from the composed image, so the compose
    // additions (reflections, GI, glow, fog, the luma cap) are kept under the effects.
    TailSources out;
    // Tracks the newest image while the steps are visited in drawing order. With depth of field
    // and sharpening on at native scale and no TAA, dof reads the composed image, sharpen reads
    // kSourceDof, and output is kSourceSharpen. Steps that do not run keep their default source,
    // which is how the recorder knows to pass over them. With no effects at all, output is simply
    // the base.
    uint32_t latest = base;
    if (tail_dof_runs(s)) {
        out.dof = latest;
        latest = kSourceDof;
    }
    if (tail_motion_blur_runs(s)) {
        out.motion_blur = latest;
        latest = kSourceMotionBlur;
    }
    if (tail_sss_runs(s)) {
        out.sss = latest;
        latest = kSourceSss;
    }
    if (tail_sharpen_runs(s)) {
        out.sharpen = latest;
        latest = kSourceSharpen;
    }
    out.output = latest;
    return out;
}

std::array<float, 4> upscale_params(const TailSettings& s) { return {float(s.upscale_mode), 0, 0, 0}; }

// Twelve floats fill the 48-byte uniform. The height over width ratio, 0.5625 at 1920 by 1080,
// lets a radius be the same length on both axes, and the width is held to at least 1 to avoid
// dividing by zero. Entries 10 and 14 are the column-major projection terms that relate stored
// depth to view distance.
std::array<float, 12> dof_params(const TailSettings& s, uint32_t w, uint32_t h, const Mat4& proj) {
    return {s.dof_focus_distance,
            s.dof_aperture,
            s.dof_max_radius,
            0.0f,
            s.dof_sharp_near,
            s.dof_sharp_far,
            float(h) / float(std::max<uint32_t>(w, 1)),
            0.0f,
            proj[10],
            proj[14],
            0.0f,
            0.0f};
}
std::array<float, 4> motion_blur_params(const TailSettings& s) {
    return {s.motion_blur_strength, s.motion_blur_max, 0, 0};
}
std::array<float, 4> sss_params(const TailSettings& s) { return {s.sss_strength, s.sss_width, 500.0f, 0}; }
std::array<float, 4> cas_params(const TailSettings& s) { return {s.sharpen_strength, 0, 0, 0}; }

// ---- exposure ----

std::array<float, 4> exposure_params(const ExposureSettings& s, bool active) {
    // A key that is not finite or not positive becomes 0, and exposure_evaluate then clamps the
    // resulting zero exposure up to the minimum.
    const float key = std::isfinite(s.key) && s.key > 0.0f ? s.key : 0.0f;
    const float rate = std::isfinite(s.adapt_rate) ? std::clamp(s.adapt_rate, 0.0f, 1.0f) : 0.0f;
    // The sign of the rate doubles as a flag: a negative value tells the evaluation that there is
    // no usable previous exposure, so it must jump straight to the target. A real rate is clamped
    // to 0 to 1 and can never be mistaken for it.
    return {key, active ? rate : -1.0f, kExposureMin, kExposureMax};
}

uint32_t exposure_bind_group_slot(uint32_t h, uint32_t variant) {
    if (h > 1) stop("exposure history index " + std::to_string(h) + " is out of range");
    // Pairs the history index with the source variant, so each mix of previous exposure and input
    // image has its own group. Index 1 with variant 3 gives slot 7.
    const uint32_t slot = h + 2 * variant;
    if (slot >= kExposureBindGroupSlots) stop("exposure bind-group slot " + std::to_string(slot) + " is out of range");
    return slot;
}

namespace {
float smoothstep(float a, float b, float x) {
    const float t = std::clamp((x - a) / (b - a), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}
}  // namespace

// Finds the median luma through a histogram, turns it into an exposure, and eases the previous one
// towards it. The u array has the layout exposure_params returns: key, rate, minimum, maximum. The
// pair p, like the result, holds the smoothed exposure and then the anchor it is moving to.
std::array<float, 2> exposure_evaluate(const float* lumas, size_t count, const std::array<float, 4>& u,
                                       std::array<float, 2> p) {
    uint32_t bins[64] = {};
    for (size_t i = 0; i < count; ++i) {
        const float l = std::max(lumas[i], 1e-4f);
        // The 64 bins cover 14 stops, from 2^-8 to 2^6, at about 0.22 stops each. A luma of 1
        // gives t = 8 / 14 = 0.571 and lands in bin 36. The upper limit sits just below 1 because
        // t = 1 would index bin 64, past the end; the floor on the luma keeps the logarithm off
        // zero.
        const float t = std::clamp((std::log2(l) + 8.0f) / 14.0f, 0.0f, 0.9999f);
        ++bins[uint32_t(std::floor(t * 64.0f))];
    }
    const uint32_t target = uint32_t(count) / 2;
    uint32_t running = 0, bin = 32, bin_count = 0;
    bool found = false;
    for (uint32_t i = 0; i < 64; ++i) {
        running += bins[i];
        if (running >= target) {
            bin = i;
            bin_count = bins[i];
            found = true;
            break;
        }
    }
    // Places the median inside its bin by how far the target count reaches into it, so the
    // exposure does not jump by a whole bin. Four lumas of 1 give a target of 2 in a bin of 4, so
    // the fraction is 0.5 and the median is 2^-0.016, about 0.99. An empty bin keeps the middle,
    // which also avoids dividing by zero.
    float frac = 0.5f;
    if (found && bin_count > 0) {
        const float below = float(running - bin_count);
        frac = std::clamp((float(target) - below) / float(bin_count), 0.0f, 1.0f);
    }
    const float median = std::exp2(-8.0f + (float(bin) + frac) / 64.0f * 14.0f);
    // The floor of 0.01 on the median stops a black image from producing a huge exposure before
    // the clamp.
    const float raw = std::clamp(u[0] / std::max(median, 0.01f), u[2], u[3]);
    float anchor = p[1];
    // The anchor stays put while the new value is within 2 percent of it, so small flicker does
    // not move the exposure: from 1.0, a reading of 1.01 is ignored and 1.05 is taken. An anchor
    // below half the minimum cannot be a clamped result, so it counts as unset.
    if (u[1] < 0.0f || anchor < 0.5f * u[2] || std::abs(raw - anchor) > 0.02f * anchor) anchor = raw;
    const float gap = std::abs(anchor - p[0]) / std::max(p[0], 1e-3f);
    // The step shrinks as the exposure nears its anchor, and the full rate applies from a relative
    // gap of 0.25 up. Going from 1.0 towards 1.1, the gap of 0.1 gives a smoothstep of 0.352, so a
    // rate of 0.1 moves the exposure by about 0.0035.
    float smoothed = p[0] + (anchor - p[0]) * (std::abs(u[1]) * smoothstep(0.0f, 0.25f, gap));
    // Overrides the eased value on a first run or an unset history. The absolute rate of 1 would
    // not be enough, as the smoothstep still damps small gaps.
    if (u[1] < 0.0f || p[0] < 0.5f * u[2]) smoothed = anchor;
    return {smoothed, anchor};
}

// ---- GPU objects ----

namespace {

using gpu::ShaderStage;
constexpr ShaderStage kF = ShaderStage::Fragment;

// Puts the shared vertex stage in front of the fragment code, so one module holds both the vs_main
// and fs_main entry points that step_create names.
std::string with_vertex(std::string_view body) {
    std::string s(post_wgsl::fullscreen);
    s += body;
    return s;
}

FullscreenStep step_create(const gpu::Device& d, const std::string& name, const std::string& code,
                           std::vector<gpu::BindGroupLayoutEntry> entries, uint64_t uniform_bytes,
                           gpu::TextureFormat format) {
    FullscreenStep s;
    s.shader = d.create_shader_module({.label = name + "_shader", .code = code});
    s.layout = d.create_bind_group_layout({.label = name + "_layout", .entries = std::move(entries)});
    s.pl_layout = d.create_pipeline_layout({.label = name + "_pl_layout", .bind_group_layouts = {s.layout}});
    // The pipeline is wrapped as a lazy one and fetched through render_pipeline() when a draw
    // needs it. The layouts and uniform buffer are made right away, since bind groups refer to
    // them.
    s.pipeline = lazy_render_pipeline_new(
        d, {.label = name + "_pipeline",
            .layout = s.pl_layout,
            .vertex = {.module = s.shader, .entry_point = "vs_main"},
            .fragment =
                gpu::FragmentState{.module = s.shader, .entry_point = "fs_main", .targets = {{.format = format}}}});
    s.uniform_buffer = d.create_buffer({.label = name + "_uniform_buffer",
                                        .size = uniform_bytes,
                                        .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    return s;
}

// Depth textures may not be read through a filtering sampler, so the depth input at 3 has its own
// non-filtering sampler at 4, apart from the colour sampler at 2.
std::vector<gpu::BindGroupLayoutEntry> source_depth_entries() {
    return {layout_entry::uniform(0, kF), layout_entry::texture(1, kF), layout_entry::sampler(2, kF),
            layout_entry::texture(3, kF, gpu::TextureSampleType::Depth),
            layout_entry::sampler(4, kF, gpu::SamplerBindingType::NonFiltering)};
}
std::vector<gpu::BindGroupLayoutEntry> two_source_entries() {
    return {layout_entry::uniform(0, kF), layout_entry::texture(1, kF), layout_entry::sampler(2, kF),
            layout_entry::texture(3, kF), layout_entry::sampler(4, kF)};
}

// Three vertices and no vertex buffer make one triangle that covers the target. The default clear
// load suits steps that replace the whole image, as it spares loading the old contents. The label
// also names the pass for the GPU timings.
void draw_fullscreen(gpu::CommandEncoder& encoder, Profiler& profiler, const char* label,
                     const gpu::TextureView& target, LazyPipeline& pipeline, const gpu::BindGroup& group,
                     gpu::LoadOp load = gpu::LoadOp::Clear) {
    gpu::RenderPassDescriptor d{
        .label = label, .color_attachments = {{.view = target, .load_op = load, .store_op = gpu::StoreOp::Store}}};
    d.timestamp_writes = profiler_pass_timestamps(profiler, label);
    gpu::RenderPassEncoder pass = encoder.begin_render_pass(d);
    pass.set_pipeline(pipeline.render_pipeline());
    pass.set_bind_group(0, group);
    pass.draw(3, 1, 0, 0);
    pass.end();
}

}  // namespace

std::string scene_compose_shader_text() { return with_vertex(post_wgsl::scene_compose); }
std::string exposure_shader_text() { return with_vertex(post_wgsl::exposure); }
std::string upscale_shader_text() { return with_vertex(post_wgsl::upscale); }
std::string dof_shader_text() { return with_vertex(post_wgsl::dof); }
std::string motion_blur_shader_text() { return with_vertex(post_wgsl::motion_blur); }
std::string sss_shader_text() { return with_vertex(post_wgsl::sss); }
std::string cas_shader_text() { return with_vertex(post_wgsl::cas); }

FullscreenStep post_step_create(const gpu::Device& device, PostStep step) {
    using F = gpu::TextureFormat;
    switch (step) {
        case PostStep::Compose: {
            std::vector<gpu::BindGroupLayoutEntry> compose = {layout_entry::uniform(0, kF)};
            // Steps through 1, 3, 5, 7 and 9, adding a texture and the sampler after it, which
            // fills bindings 1 to 10 with the five colour inputs. The order must match the entries
            // in scene_compose_record.
            for (uint32_t b = 1; b <= 9; b += 2) {
                compose.push_back(layout_entry::texture(b, kF));
                compose.push_back(layout_entry::sampler(b + 1, kF));
            }
            compose.push_back(layout_entry::texture(11, kF, gpu::TextureSampleType::Depth));
            compose.push_back(layout_entry::sampler(12, kF, gpu::SamplerBindingType::NonFiltering));
            compose.push_back(
                layout_entry::texture(13, kF, gpu::TextureSampleType::Float, gpu::TextureViewDimension::D3));
            compose.push_back(layout_entry::sampler(14, kF));
            return step_create(device, "scene_compose", scene_compose_shader_text(), std::move(compose), 144,
                               F::Rgba16Float);
        }
        case PostStep::Upscale:
            return step_create(
                device, "upscale", upscale_shader_text(),
                {layout_entry::uniform(0, kF), layout_entry::texture(1, kF), layout_entry::sampler(2, kF)}, 16,
                F::Rgba16Float);
        case PostStep::Sharpen:
            return step_create(
                device, "cas", cas_shader_text(),
                {layout_entry::uniform(0, kF), layout_entry::texture(1, kF), layout_entry::sampler(2, kF)}, 16,
                F::Rgba16Float);
        case PostStep::Dof:
            return step_create(device, "dof", dof_shader_text(), source_depth_entries(), 48, F::Rgba16Float);
        case PostStep::MotionBlur:
            return step_create(device, "motion_blur", motion_blur_shader_text(), two_source_entries(), 16,
                               F::Rgba16Float);
        case PostStep::Sss:
            return step_create(device, "sss", sss_shader_text(), source_depth_entries(), 16, F::Rgba16Float);
        case PostStep::Exposure:
            // The exposure is the one step with a two-channel target; its pipeline format has to
            // match the exposure textures it renders to.
            return step_create(device, "exposure", exposure_shader_text(), two_source_entries(), 16, F::Rg16Float);
    }
    // Reached only when an integer outside the enum was cast to PostStep.
    stop("post step " + std::to_string(int(step)) + " is one of the chain's steps");
}

// Cached bind groups refer to the uniform buffers and layouts made here, so groups built against
// an earlier set must not be used with a new one.
PostChainPipelines post_chain_pipelines_create(const gpu::Device& device) {
    PostChainPipelines p;
    p.upscale = post_step_create(device, PostStep::Upscale);
    p.cas = post_step_create(device, PostStep::Sharpen);
    p.compose = post_step_create(device, PostStep::Compose);
    p.dof = post_step_create(device, PostStep::Dof);
    p.motion_blur = post_step_create(device, PostStep::MotionBlur);
    p.sss = post_step_create(device, PostStep::Sss);
    p.exposure = post_step_create(device, PostStep::Exposure);
    return p;
}

void post_chain_bind_groups_reset(PostChainBindGroups& g) {
    // Copies the group arrays member by member from a fresh object instead of replacing g whole,
    // so the build counters keep running across a reset.
    const PostChainBindGroups fresh;
    g.compose = fresh.compose;
    g.exposure = fresh.exposure;
    g.upscale = fresh.upscale;
    g.dof = fresh.dof;
    g.motion_blur = fresh.motion_blur;
    g.sss = fresh.sss;
    g.cas = fresh.cas;
}

void scene_compose_record(PostChainPipelines& p, PostChainBindGroups& g, const gpu::Device& device,
                          const gpu::Queue& queue, gpu::CommandEncoder& encoder, Profiler& profiler,
                          const std::array<uint8_t, kSceneComposeParamsBytes>& params, uint32_t slot,
                          const ComposeInputs& in, const gpu::TextureView& composed) {
    // Queue writes take effect before the command buffer submitted after them runs. Recording this
    // step twice in one submission would therefore give both draws the last parameters written.
    queue.write_buffer(p.compose.uniform_buffer, 0, params.data(), params.size());
    if (slot >= kComposeBindGroupSlots) stop("compose bind-group slot is in range");
    // A filled slot ignores the views in the current call, so every input that the slot number
    // does not encode has to stay the same until the next reset.
    if (!g.compose[slot]) {
        g.compose[slot] = device.create_bind_group({.label = "scene_compose_bg",
                                                    .layout = p.compose.layout,
                                                    .entries = {{.binding = 0, .buffer = p.compose.uniform_buffer},
                                                                {.binding = 1, .texture_view = in.hdr},
                                                                {.binding = 2, .sampler = in.sampler},
                                                                {.binding = 3, .texture_view = in.ssr},
                                                                {.binding = 4, .sampler = in.sampler},
                                                                {.binding = 5, .texture_view = in.ssgi},
                                                                {.binding = 6, .sampler = in.sampler},
                                                                {.binding = 7, .texture_view = in.glow},
                                                                {.binding = 8, .sampler = in.sampler},
                                                                {.binding = 9, .texture_view = in.albedo},
                                                                {.binding = 10, .sampler = in.sampler},
                                                                {.binding = 11, .texture_view = in.depth},
                                                                {.binding = 12, .sampler = in.depth_sampler},
                                                                {.binding = 13, .texture_view = in.aerial},
                                                                {.binding = 14, .sampler = in.aerial_sampler}}});
        g.compose_builds = saturating_inc(g.compose_builds);
    }
    if (!g.compose[slot]) stop("scene-compose bind group was initialized");
    draw_fullscreen(encoder, profiler, "scene_compose_pass", composed, *p.compose.pipeline, g.compose[slot]);
}

void exposure_record(PostChainPipelines& p, PostChainBindGroups& g, const gpu::Device& device, const gpu::Queue& queue,
                     gpu::CommandEncoder& encoder, Profiler& profiler, const std::array<float, 4>& params,
                     uint32_t slot, const ExposureInputs& in, const gpu::TextureView& target) {
    queue.write_buffer(p.exposure.uniform_buffer, 0, params.data(), 16);
    if (slot >= kExposureBindGroupSlots) stop("exposure bind-group slot " + std::to_string(slot) + " is out of range");
    // The slot from exposure_bind_group_slot already encodes both the source and the previous
    // exposure, the two views that vary from frame to frame.
    if (!g.exposure[slot]) {
        g.exposure[slot] = device.create_bind_group({.label = "exposure_bg",
                                                     .layout = p.exposure.layout,
                                                     .entries = {{.binding = 0, .buffer = p.exposure.uniform_buffer},
                                                                 {.binding = 1, .texture_view = in.source},
                                                                 {.binding = 2, .sampler = in.sampler},
                                                                 {.binding = 3, .texture_view = in.previous},
                                                                 {.binding = 4, .sampler = in.sampler}}});
        g.exposure_builds = saturating_inc(g.exposure_builds);
    }
    if (!g.exposure[slot]) stop("auto-exposure bind group was initialized");
    draw_fullscreen(encoder, profiler, "exposure_pass", target, *p.exposure.pipeline, g.exposure[slot]);
}

void upscale_record(PostChainPipelines& p, PostChainBindGroups& g, const gpu::Device& device, const gpu::Queue& queue,
                    gpu::CommandEncoder& encoder, Profiler& profiler, const TailSettings& s, uint32_t source,
                    const TailViews& v) {
    // Only three images can be enlarged, so they are packed into slots 0 to 2 while the view is
    // still looked up by source number. Anything else stops, including the output of an effect, as
    // the upscale comes before the effects.
    uint32_t slot = 0;
    if (source == kSourceComposed)
        slot = 0;
    else if (source == kSourceTaaA)
        slot = 1;
    else if (source == kSourceTaaB)
        slot = 2;
    else
        stop("upscale source is the composed image or a TAA target");
    const auto params = upscale_params(s);
    queue.write_buffer(p.upscale.uniform_buffer, 0, params.data(), 16);
    if (!g.upscale[slot]) {
        g.upscale[slot] = device.create_bind_group({.label = "upscale_bg",
                                                    .layout = p.upscale.layout,
                                                    .entries = {{.binding = 0, .buffer = p.upscale.uniform_buffer},
                                                                {.binding = 1, .texture_view = v.source[source]},
                                                                {.binding = 2, .sampler = v.sampler}}});
        g.upscale_builds = saturating_inc(g.upscale_builds);
    }
    if (!g.upscale[slot]) stop("upscale bind group was initialized");
    draw_fullscreen(encoder, profiler, "upscale_pass", v.upscale_out, *p.upscale.pipeline, g.upscale[slot]);
}

uint32_t tail_effects_record(PostChainPipelines& p, PostChainBindGroups& g, const gpu::Device& device,
                             const gpu::Queue& queue, gpu::CommandEncoder& encoder, Profiler& profiler,
                             const TailSettings& s, const TailSources& src, uint32_t w, uint32_t h, const Mat4& proj,
                             const TailViews& v) {
    uint32_t recorded = 0;
    // Shared body of the four effects. The cache is indexed directly by the source number, so an
    // effect whose input changes, say when another effect is switched on, gets a second group and
    // both stay ready for reuse.
    auto run = [&](FullscreenStep& step, std::array<gpu::BindGroup, 9>& cache, uint32_t& builds, uint32_t source,
                   const float* params, size_t bytes, const char* bg_label, const char* pass_label, const char* missing,
                   const gpu::TextureView& target, int kind) {
        // A step that tail_sources left out is passed over before any upload, so its parameters
        // are computed below but not sent.
        if (source == kNoSource) return;
        if (source >= cache.size() || !v.source[source])
            stop(std::string(pass_label) + " reads an image the chain wrote");
        queue.write_buffer(step.uniform_buffer, 0, params, bytes);
        if (!cache[source]) {
            std::vector<gpu::BindGroupEntry> e = {{.binding = 0, .buffer = step.uniform_buffer},
                                                  {.binding = 1, .texture_view = v.source[source]},
                                                  {.binding = 2, .sampler = v.sampler}};
            // The kind must agree with the layout made in post_step_create: 1 for
            // source_depth_entries, 2 for two_source_entries, and 0 for the sharpen layout that
            // ends at binding 2.
            if (kind == 1) {  // depth
                e.push_back({.binding = 3, .texture_view = v.depth});
                e.push_back({.binding = 4, .sampler = v.depth_sampler});
            } else if (kind == 2) {  // velocity
                e.push_back({.binding = 3, .texture_view = v.velocity});
                e.push_back({.binding = 4, .sampler = v.sampler});
            }
            cache[source] =
                device.create_bind_group({.label = bg_label, .layout = step.layout, .entries = std::move(e)});
            builds = saturating_inc(builds);
        }
        if (!cache[source]) stop(missing);
        draw_fullscreen(encoder, profiler, pass_label, target, *step.pipeline, cache[source]);
        ++recorded;
    };
    const auto dp = dof_params(s, w, h, proj);
    // The calls follow the order in which tail_sources links the effects: depth of field, motion
    // blur, subsurface scattering, sharpening. Each may read what an earlier call wrote, so
    // swapping two would make one sample an image from before this frame's draw.
    run(p.dof, g.dof, g.dof_builds, src.dof, dp.data(), 48, "dof_bg", "dof_pass",
        "depth-of-field bind group was initialized", v.dof_out, 1);
    const auto mp = motion_blur_params(s);
    run(p.motion_blur, g.motion_blur, g.motion_blur_builds, src.motion_blur, mp.data(), 16, "motion_blur_bg",
        "motion_blur_pass", "motion-blur bind group was initialized", v.motion_blur_out, 2);
    const auto sp = sss_params(s);
    run(p.sss, g.sss, g.sss_builds, src.sss, sp.data(), 16, "sss_bg", "sss_pass",
        "subsurface-scattering bind group was initialized", v.sss_out, 1);
    const auto cp = cas_params(s);
    run(p.cas, g.cas, g.cas_builds, src.sharpen, cp.data(), 16, "cas_bg", "cas_pass",
        "contrast-adaptive-sharpen bind group was initialized", v.cas_out, 0);
    // Counts the passes drawn, from 0 with all effects off to 4 with all of them on.
    return recorded;
}

}  // namespace alder
