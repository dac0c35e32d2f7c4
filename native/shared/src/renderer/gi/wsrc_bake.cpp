/*
 * Keeps the radiance probe cascades around the camera up to date in one 3D atlas, baking at most
 * one cascade per record call. Invalidation clears the baked flag of cascades whose snapped centre
 * or light no longer fits; recording then picks the first unbaked one, fills the uniform block,
 * and dispatches either the shadow-map bake or the ray-traced one. It finally stores the centre
 * and light used, which later invalidations compare against. The cascade records and GPU objects
 * live together in WsrcCache, and tracing reads the stored centres, so a stale cascade stays
 * usable until it is baked again.
 */
#include "engine/renderer/gi/wsrc_bake.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/core/transparent_gi.hpp"
#include "engine/renderer/core/uniform_bytes.hpp"
#include "engine/renderer/gi/embedded_wgsl.hpp"
#include "base/stop.hpp"
#include "platform/gpu/wgsl/wgsl.hpp"

namespace alder {

namespace {

using uniform_bytes::put;
using uniform_bytes::put4f;

constexpr gpu::ShaderStage kC = gpu::ShaderStage::Compute;

// A NaN let through would make the light comparisons in wsrc_invalidate come out false, hiding a
// real change.
float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

// Rec. 709 weights for linear RGB; they sum to 1, so white (1, 1, 1) gives 1.
float luminance(const std::array<float, 3>& c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }

// A negative intensity gives black instead of negative light.
std::array<float, 3> scaled(const std::array<float, 3>& c, float intensity) {
    const float k = std::max(intensity, 0.0f);
    return {c[0] * k, c[1] * k, c[2] * k};
}

// A relative luminance change past 5 %.
bool luminance_moved(float current, float stored) {
    // Going from 1.0 to 1.04 gives 0.04 / 1.04 = 0.038 and is ignored, while 1.0 to 1.06 gives
    // 0.057 and counts. The 0.0001 floor turns two black values into 0 / 0.0001 = 0 instead of a
    // NaN.
    return std::fabs(current - stored) / std::max({current, stored, 0.0001f}) > 0.05f;
}

bool finite3(const std::array<float, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

}  // namespace

// With a step of half the extent, the snapped centre is at most a quarter of the extent from the
// camera on each axis. An index past the last cascade uses the last one's extent.
float wsrc_snap_step(uint32_t cascade) { return kWsrcExtent[std::min(cascade, kWsrcCascadeCount - 1)] * 0.5f; }

// With a step of 10, a camera x of 14 snaps to 10 and 15 snaps to 20, as std::round takes halves
// away from zero. Camera moves within one step cell return the very same floats, which the exact
// comparison in wsrc_invalidate needs.
std::array<float, 3> wsrc_snap_centre(const std::array<float, 3>& camera, uint32_t cascade) {
    const float s = wsrc_snap_step(cascade);
    return {std::round(camera[0] / s) * s, std::round(camera[1] / s) * s, std::round(camera[2] / s) * s};
}

WsrcLight wsrc_light_sanitised(const WsrcLight& l) {
    WsrcLight o;
    for (size_t k = 0; k < 3; ++k) {
        o.sun_direction[k] = finite_or_zero(l.sun_direction[k]);
        o.sun_color[k] = finite_or_zero(l.sun_color[k]);
        o.sky_color[k] = finite_or_zero(l.sky_color[k]);
    }
    o.sun_intensity = finite_or_zero(l.sun_intensity);
    o.sky_intensity = finite_or_zero(l.sky_intensity);
    return o;
}

// Clears only the baked flag; ever_baked and the stored centre stay, so tracing can go on with the
// old contents. A camera that is not finite leaves all cascades as they are, because its snapped
// centre would differ from any stored one and force a full rebake.
void wsrc_invalidate(WsrcCascades& cascades, const std::array<float, 3>& camera, const WsrcLight& raw) {
    if (!finite3(camera)) return;
    const WsrcLight l = wsrc_light_sanitised(raw);
    const std::array<float, 3>& d = l.sun_direction;
    const float sun_now = l.sun_intensity * luminance(l.sun_color);
    const float sky_now = l.sky_intensity * luminance(l.sky_color);
    for (uint32_t i = 0; i < kWsrcCascadeCount; ++i) {
        WsrcCascade& c = cascades[i];
        if (!c.baked) continue;
        // Exact comparison works because the stored centre came from the same snapping function
        // with the same step.
        if (wsrc_snap_centre(camera, i) != c.centre) {
            c.baked = false;
            continue;
        }
        const float dot = c.sun[0] * d[0] + c.sun[1] * d[1] + c.sun[2] * d[2];
        const float rr = c.sun[0] * c.sun[0] + c.sun[1] * c.sun[1] + c.sun[2] * c.sun[2];
        const float dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        // The dot product is divided by both lengths, so neither direction has to be normalised. A
        // cosine of 0.99985 is an angle of about one degree, and a larger turn of the sun makes
        // the cascade stale.
        if (dot / std::max(std::sqrt(rr * dd), 1e-8f) < 0.99985f) {
            c.baked = false;
            continue;
        }
        // The stored colours already include their intensity, so the current side is intensity
        // times luminance as well.
        if (luminance_moved(sun_now, luminance(c.sun_color)) || luminance_moved(sky_now, luminance(c.sky_color)))
            c.baked = false;
    }
}

void wsrc_clear_baked(WsrcCascades& cascades) {
    for (WsrcCascade& c : cascades) c.baked = false;
}

// The lowest index wins, so a stale cascade waits until those before it are baked. With cascades 1
// and 2 stale, 1 is returned now and 2 once 1 has been marked.
std::optional<uint32_t> wsrc_next_cascade(const WsrcCascades& cascades) {
    for (uint32_t i = 0; i < kWsrcCascadeCount; ++i)
        if (!cascades[i].baked) return i;
    return std::nullopt;
}

// Stores the sanitised light, the same form wsrc_invalidate compares with. The direction is kept
// at its given length and the intensity goes into the fourth component unscaled, while both
// colours are stored multiplied by their intensity.
void wsrc_mark_baked(WsrcCascade& c, const std::array<float, 3>& centre, const WsrcLight& raw) {
    const WsrcLight l = wsrc_light_sanitised(raw);
    c.baked = true;
    c.ever_baked = true;
    c.centre = centre;
    c.sun = {l.sun_direction[0], l.sun_direction[1], l.sun_direction[2], l.sun_intensity};
    c.sun_color = scaled(l.sun_color, l.sun_intensity);
    c.sky_color = scaled(l.sky_color, l.sky_intensity);
}

// Byte offsets must match the shader's uniform struct: sun at 0, colours at 16 and 32, centre and
// extent at 48, three matrices from 64, splits at 256, then 272 and 288. The last write ends at
// byte 304.
std::array<uint8_t, kWsrcBakeParamsBytes> wsrc_bake_params(const WsrcBakeInputs& in, uint32_t cascade,
                                                           const std::array<float, 3>& centre) {
    std::array<uint8_t, kWsrcBakeParamsBytes> b{};
    const WsrcLight l = wsrc_light_sanitised(in.light);
    const auto& d = l.sun_direction;
    // The floor keeps a zero direction from dividing by zero; it simply stays zero.
    const float len = std::max(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), 0.0001f);
    put4f(b.data(), d[0] / len, d[1] / len, d[2] / len, l.sun_intensity);
    const auto sun = scaled(l.sun_color, l.sun_intensity);
    const auto sky = scaled(l.sky_color, l.sky_intensity);
    put4f(b.data() + 16, sun[0], sun[1], sun[2], 0.0f);
    put4f(b.data() + 32, sky[0], sky[1], sky[2], 0.0f);
    // The clamp keeps the extent lookup inside the table, and the same clamped index is what the
    // shader receives at byte 280.
    const uint32_t c = std::min(cascade, kWsrcCascadeCount - 1);
    put4f(b.data() + 48, centre[0], centre[1], centre[2], kWsrcExtent[c]);
    const float inf = std::numeric_limits<float>::infinity();
    for (size_t k = 0; k < 3; ++k) {
        // Each matrix takes 64 bytes, so they start at 64, 128 and 192 and end where the splits
        // begin. Without valid shadow cascades the shader gets identity matrices, infinite splits
        // and a 0 at byte 276.
        const Mat4 m = in.cascades_valid ? in.shadow_vps[k] : mat4_identity();
        put(b.data() + 64 + 64 * k, m.data(), 64);
    }
    if (in.cascades_valid)
        put4f(b.data() + 256, in.splits[0], in.splits[1], in.splits[2], 0.0f);
    else
        put4f(b.data() + 256, inf, inf, inf, 0.0f);
    put4f(b.data() + 272, 2.0f, in.cascades_valid ? 1.0f : 0.0f, float(c), 0.0f);
    const auto& g = in.ground_albedo;
    // Ground albedo is not part of WsrcLight, so it is cleaned here. A new value reaches a cascade
    // only when that cascade is next baked.
    put4f(b.data() + 288, finite_or_zero(g[0]), finite_or_zero(g[1]), finite_or_zero(g[2]), 0.0f);
    return b;
}

std::string wsrc_bake_text(std::string_view probe_include) {
    return std::string(probe_include) + "\n" + std::string(gi_wgsl::wsrc_bake_common) + std::string(gi_wgsl::wsrc_bake);
}

std::string wsrc_bake_hw_text(std::string_view probe_include, std::string_view ray_query_preamble) {
    // WGSL requires enable directives ahead of all declarations, so this line must stay first.
    std::string text(wgsl::kRayQueryEnableLine);
    text += ray_query_preamble;
    text += probe_include;
    text += "\n";
    text += gi_wgsl::wsrc_bake_common;
    text += gi_wgsl::gi_instance;
    text += gi_wgsl::card_lookup;
    text += gi_wgsl::ray_query_hit;
    text += gi_wgsl::wsrc_bake_hw;
    return text;
}

namespace {

// Bindings 0-5, shared by both bakes.
std::vector<gpu::BindGroupLayoutEntry> bake_layout_entries() {
    const auto depth = gpu::TextureSampleType::Depth;
    // The shared entries in wsrc_bake_record must fill these six slots in kind and number; the
    // ray-traced layout adds its own from 6 on.
    return {layout_entry::uniform(0, kC, kWsrcBakeParamsBytes), layout_entry::texture(1, kC, depth),
            layout_entry::texture(2, kC, depth), layout_entry::texture(3, kC, depth),
            layout_entry::sampler(4, kC, gpu::SamplerBindingType::Comparison),
            layout_entry::storage_texture(5, kC, gpu::TextureFormat::Rgba16Float, gpu::TextureViewDimension::D3)};
}

}  // namespace

// The shadow-map bake is always set up. The ray-traced objects are made only with a ray-query
// preamble and a device that allows an acceleration structure; otherwise they stay empty, and
// wsrc_bake_uses_hw sees that from the missing hw_pipeline.
WsrcCache wsrc_cache_create(const gpu::Device& device, std::string_view probe_include,
                            std::string_view ray_query_preamble) {
    WsrcCache c;
    c.device = device;
    c.atlas = device.create_texture({.label = "wsrc_atlas",
                                     .size = {kWsrcAtlasWidth, kWsrcAtlasWidth, kWsrcAtlasDepth},
                                     .dimension = gpu::TextureDimension::D3,
                                     .format = gpu::TextureFormat::Rgba16Float,
                                     .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::StorageBinding |
                                              gpu::TextureUsage::CopySrc});
    c.atlas_view = c.atlas.create_view();
    // A second view of the same texture, used for the bake's storage writes at binding 5.
    c.atlas_storage_view = c.atlas.create_view();
    c.atlas_sampler = device.create_sampler({.label = "wsrc_atlas_sampler",
                                             .mag_filter = gpu::FilterMode::Linear,
                                             .min_filter = gpu::FilterMode::Linear});
    gpu::ShaderModule module =
        device.create_shader_module({.label = "wsrc_bake_shader", .code = wsrc_bake_text(probe_include)});
    c.layout = device.create_bind_group_layout({.label = "wsrc_bake_layout", .entries = bake_layout_entries()});
    c.pipeline = lazy_compute_pipeline_new(
        device,
        {.label = "wsrc_bake_pipeline",
         .layout = device.create_pipeline_layout({.label = "wsrc_bake_pl_layout", .bind_group_layouts = {c.layout}}),
         .module = module,
         .entry_point = "cs_main"});
    c.uniform = device.create_buffer({.label = "wsrc_bake_uniform",
                                      .size = kWsrcBakeParamsBytes,
                                      .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    // The ray-traced bake binds one acceleration structure.
    if (ray_query_preamble.empty() || device.limits().max_acceleration_structures_per_shader_stage < 1) return c;
    // The text is kept because wsrc_bake_hw_transparent_ensure specialises it later.
    c.hw_text = wsrc_bake_hw_text(probe_include, ray_query_preamble);
    gpu::ShaderModule hw = device.create_shader_module({.label = "wsrc_bake_hw_shader", .code = c.hw_text});
    std::vector<gpu::BindGroupLayoutEntry> entries = bake_layout_entries();
    entries.push_back({.binding = 6, .visibility = kC, .acceleration_structure = true});
    entries.push_back(layout_entry::storage(7, kC, true));
    entries.push_back(layout_entry::texture(8, kC));
    entries.push_back(layout_entry::sampler(9, kC));
    entries.push_back(layout_entry::texture(10, kC));
    entries.push_back(layout_entry::storage(11, kC, false));
    c.hw_layout = device.create_bind_group_layout({.label = "wsrc_bake_hw_layout", .entries = std::move(entries)});
    c.hw_pl_layout =
        device.create_pipeline_layout({.label = "wsrc_bake_hw_pl_layout", .bind_group_layouts = {c.hw_layout}});
    c.hw_pipeline = lazy_compute_pipeline_new(
        device, {.label = "wsrc_bake_hw_pipeline", .layout = c.hw_pl_layout, .module = hw, .entry_point = "cs_main"});
    // Shares the module and pipeline layout of the main ray-traced bake, so one bind group serves
    // both dispatches of the pass.
    c.hw_sun_pipeline = lazy_compute_pipeline_new(
        device, {.label = "wsrc_bake_hw_sun_pipeline", .layout = c.hw_pl_layout, .module = hw, .entry_point = "cs_sun"});
    c.hw_probe_sun = device.create_buffer(
        {.label = "wsrc_probe_sun", .size = 4ull * kWsrcProbeCount, .usage = gpu::BufferUsage::Storage});
    return c;
}

// True means the pipeline was built by this call; false means it already existed or there is no
// ray-traced bake. It has to run before wsrc_bake_record takes the ray-traced path with
// transparent GI, since that stops the program when the pipeline is missing.
bool wsrc_bake_hw_transparent_ensure(WsrcCache& c) {
    if (!c.hw_pipeline || c.hw_transparent_pipeline) return false;
    const gpu::ShaderModule module = c.device.create_shader_module(
        {.label = "wsrc_bake_hw_transparent_shader", .code = transparent_gi_specialise(c.hw_text)});
    c.hw_transparent_pipeline = c.device.create_compute_pipeline({.label = "wsrc_bake_hw_transparent_pipeline",
                                                                  .layout = c.hw_pl_layout,
                                                                  .module = module,
                                                                  .entry_point = "cs_main"});
    return true;
}

// For the acceleration structure and the instance buffer both the pointer and the object behind it
// must be set. If one piece is missing, the bake falls back to the shadow-map pipeline.
bool wsrc_bake_uses_hw(const WsrcCache& c, const WsrcBakeInputs& in, const WsrcHwScene& hw) {
    return in.hardware_gi && c.hw_pipeline && hw.tlas && *hw.tlas && hw.instances && *hw.instances &&
           hw.card_albedo && hw.card_emissive && hw.card_sampler;
}

std::optional<uint32_t> wsrc_bake_record(WsrcCache& c, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                                         const WsrcBakeInputs& in, const WsrcShadows& shadows, Profiler* profiler,
                                         const WsrcHwScene& hw) {
    // Nothing is marked on this exit, so the cascade stays unbaked and a later call picks it up.
    if (in.scene_busy || !finite3(in.camera)) return std::nullopt;
    const std::optional<uint32_t> next = wsrc_next_cascade(c.cascades);
    if (!next) return std::nullopt;
    const bool ray_traced = wsrc_bake_uses_hw(c, in, hw);
    // Stays null unless the transparent variant is chosen; the branches below then fill in the
    // ordinary pipeline for their path.
    const gpu::ComputePipeline* pipeline = nullptr;
    if (ray_traced && in.transparent_gi) {
        if (!c.hw_transparent_pipeline) stop("active transparent GI has a lazy HW WSRC specialization");
        pipeline = &c.hw_transparent_pipeline;
    }
    const std::array<float, 3> centre = wsrc_snap_centre(in.camera, *next);
    const auto params = wsrc_bake_params(in, *next, centre);
    // There is one uniform block, and queue writes land before the submitted commands run. Two
    // bakes recorded into one submission would both read the second one's parameters.
    queue.write_buffer(c.uniform, 0, params.data(), params.size());
    const std::vector<gpu::BindGroupEntry> shared = {{.binding = 0, .buffer = c.uniform},
                                                     {.binding = 1, .texture_view = shadows.views[0]},
                                                     {.binding = 2, .texture_view = shadows.views[1]},
                                                     {.binding = 3, .texture_view = shadows.views[2]},
                                                     {.binding = 4, .sampler = shadows.sampler},
                                                     {.binding = 5, .texture_view = c.atlas_storage_view}};
    const gpu::BindGroup* group = &c.bg;
    if (ray_traced) {
        // Made once; again only when something it binds was replaced.
        const WsrcCache::HwBound bound{
            .views = {shadows.views[0], shadows.views[1], shadows.views[2], *hw.card_albedo, *hw.card_emissive},
            .tlas = *hw.tlas,
            .instances = *hw.instances};
        if (!c.hw_bg || !(c.hw_bound == bound)) {
            // The key is stored along with the group, so the next call compares against what the
            // group really binds.
            c.hw_bound = bound;
            std::vector<gpu::BindGroupEntry> entries = shared;
            entries.push_back({.binding = 6, .acceleration_structure = *hw.tlas});
            entries.push_back({.binding = 7, .buffer = *hw.instances});
            entries.push_back({.binding = 8, .texture_view = *hw.card_albedo});
            entries.push_back({.binding = 9, .sampler = *hw.card_sampler});
            entries.push_back({.binding = 10, .texture_view = *hw.card_emissive});
            entries.push_back({.binding = 11, .buffer = c.hw_probe_sun});
            c.hw_bg = c.device.create_bind_group(
                {.label = "wsrc_bake_hw_bg", .layout = c.hw_layout, .entries = std::move(entries)});
        }
        group = &c.hw_bg;
        if (!pipeline) pipeline = &c.hw_pipeline->compute_pipeline();
    } else {
        // Made once; again only when the shadow targets were replaced.
        if (!c.bg || c.bg_cascades != shadows.views) {
            c.bg_cascades = shadows.views;
            c.bg = c.device.create_bind_group({.label = "wsrc_bake_bg", .layout = c.layout, .entries = shared});
        }
        pipeline = &c.pipeline->compute_pipeline();
    }
    const char* label = ray_traced ? "wsrc_bake_hw_pass" : "wsrc_bake_pass";
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass(
        {.label = label, .timestamp_writes = profiler ? profiler_pass_timestamps(*profiler, label) : std::nullopt});
    pass.set_bind_group(0, *group);
    if (ray_traced) {
        // The sun dispatch goes first so that its writes to the storage buffer at binding 11 are
        // visible to the main dispatch. The division by 64 drops a remainder, so the probe count
        // has to be a multiple of 64 for full coverage.
        pass.set_pipeline(c.hw_sun_pipeline->compute_pipeline());
        pass.dispatch_workgroups(kWsrcProbeCount / 64, 1, 1);
    }
    pass.set_pipeline(*pipeline);
    pass.dispatch_workgroups(kWsrcGridRes, kWsrcGridRes, kWsrcGridRes);
    pass.end();
    // The cascade counts as baked from recording on, not from GPU completion. The encoder must
    // therefore be submitted, or the atlas keeps old contents under the new centre.
    wsrc_mark_baked(c.cascades[*next], centre, in.light);
    return next;
}

std::array<std::array<float, 4>, 3> wsrc_trace_cascades(const WsrcCascades& cascades) {
    std::array<std::array<float, 4>, 3> out{};
    for (uint32_t i = 0; i < kWsrcCascadeCount; ++i) {
        const WsrcCascade& c = cascades[i];
        // Tests ever_baked rather than baked, so a stale cascade is still traced at the centre of
        // its last bake. One that was never baked stays all zero, with an extent of 0.
        if (c.ever_baked) out[i] = {c.centre[0], c.centre[1], c.centre[2], kWsrcExtent[i]};
    }
    return out;
}

}  // namespace alder
