/*
 * Records probe-based global illumination: it places probes from Hi-Z depth, traces them with one
 * of three backends, filters over time and space, and resolves to a half-resolution output.
 * ssgi_record drives these steps in order, packing an SsgiFrame into uniforms and sharing one
 * buffer that holds probe headers followed by a world cache. The parity of the history index picks
 * which history and resolve textures are written and which serve as the previous frame's. Bind
 * groups are cached in SsgiPass, so ssgi_pass_forget must run when the textures or probe buffer
 * they hold are replaced.
 */
#include "engine/renderer/passes/ssgi.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/stop.hpp"
#include "engine/core/switches.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/core/transparent_gi.hpp"
#include "engine/renderer/core/uniform_bytes.hpp"
#include "engine/renderer/gi/embedded_wgsl.hpp"
#include "engine/renderer/passes/embedded_wgsl.hpp"
#include "platform/gpu/wgsl/wgsl.hpp"

namespace alder {

namespace {

constexpr gpu::ShaderStage kC = gpu::ShaderStage::Compute;
using T = gpu::TextureSampleType;
using S = gpu::SamplerBindingType;
using D = gpu::TextureViewDimension;

// Without a profiler the pass gets no timestamp writes and runs untimed.
std::optional<gpu::PassTimestampWrites> timestamps(Profiler* p, std::string_view label) {
    return p ? profiler_pass_timestamps(*p, label) : std::nullopt;
}

using uniform_bytes::put;
using uniform_bytes::put4f;
using uniform_bytes::put4u;

// Each stage compiles as one module, so the shared declarations are joined in front as text. The
// newline keeps the last common line from running into the body.
std::string with_common(std::string_view body) {
    return std::string(passes_wgsl::ssgi_common) + "\n" + std::string(body);
}

// Size of the probe headers rounded up to 256, which is also where the world cache starts. The
// cache is bound at this offset, and 256 is WebGPU's default alignment for storage buffer offsets.
// For example, 1000 bytes give 1255 / 256 = 4 blocks, so 1024, while 1024 stays 1024. The cast to
// 64 bits comes first so that the product of a large grid does not wrap.
uint64_t header_region(uint32_t gw, uint32_t gh) { return (uint64_t(gw) * gh * kProbeHeaderBytes + 255) / 256 * 256; }

// `variant`, when given, stands in for `pipeline`.
void dispatch(gpu::CommandEncoder& encoder, const char* label, Profiler* profiler, LazyPipeline& pipeline,
              const gpu::BindGroup& group, bool skip, uint32_t x, uint32_t y,
              const gpu::ComputePipeline* variant = nullptr) {
    // The pass is opened even when the work is skipped, so its label still gets timestamps.
    gpu::ComputePassEncoder pass =
        encoder.begin_compute_pass({.label = label, .timestamp_writes = timestamps(profiler, label)});
    if (!skip) {
        // Just one side of the choice is evaluated, so with a variant the lazy pipeline is not
        // asked for its object.
        pass.set_pipeline(variant ? *variant : pipeline.compute_pipeline());
        pass.set_bind_group(0, group);
        // A count of 0 would run nothing, so both are raised to at least 1.
        pass.dispatch_workgroups(std::max(x, 1u), std::max(y, 1u), 1);
    }
    pass.end();
}

}  // namespace

// HizScreen breaks out to the shared return, so a value outside the enum also gets a name and no
// path ends without one. ssgi_backend_announce compares these strings to notice a change, so they
// must stay distinct.
const char* ssgi_backend_name(SsgiBackend b) {
    switch (b) {
        case SsgiBackend::HwRayQuery: return "hw-ray-query";
        case SsgiBackend::SdfClipmap: return "sdf-clipmap";
        case SsgiBackend::HizScreen: break;
    }
    return "hiz-screen";
}

// Tried from the most demanding to the least. The ray-query trace needs all four of its inputs,
// the distance-field trace needs a clipmap and instance data, and the screen trace needs none of
// them. A clipmap without instance data therefore still ends in HizScreen.
SsgiBackend ssgi_choose_backend(const SsgiBackendInputs& in) {
    if (in.ray_query && in.hw_pipeline && in.acceleration_structure && in.instance_data) return SsgiBackend::HwRayQuery;
    if (in.clipmap && in.instance_data) return SsgiBackend::SdfClipmap;
    return SsgiBackend::HizScreen;
}

// 64-bit FNV-1a over the 16 bytes of the words. Bytes are taken low first by shifting, so the seed
// does not depend on the machine's byte order. Different words can still share a seed, since the
// result has 32 bits.
uint32_t ssgi_cache_seed(const std::array<uint32_t, 4>& words) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const uint32_t w : words)
        for (int i = 0; i < 4; ++i) {
            h ^= (w >> (8 * i)) & 0xffu;
            h *= 0x100000001b3ull;
        }
    // The XOR lets the high half of the hash count too: halves of 0x00000005 and 0x00000003 fold
    // to 6. Equal halves fold to 0, which is raised to 1, so a seed is never 0.
    const uint32_t folded = uint32_t(h >> 32) ^ uint32_t(h);
    return std::max(folded, 1u);
}

// Climbs by 1/48 a call, so about 48 calls with card lighting take it from 0 to 1, and it falls
// straight back to 0 without. From 0.5 the next value is about 0.521; from 0.99 the sum is capped
// at 1.
float ssgi_fade_step(float fade, bool card_lighting) {
    if (!card_lighting) return 0.0f;
    return std::min(1.0f, fade + 0.020833334f);
}

// The offsets are set by hand and must match the shader's uniform struct: inverse view at 0,
// projection terms at 64, sizes at 80 and frame values at 96.
std::array<uint8_t, kPlaceParamsBytes> ssgi_place_params(const SsgiFrame& f) {
    std::array<uint8_t, kPlaceParamsBytes> b{};
    put(b.data(), f.inv_view.data(), 64);
    put4f(b.data() + 64, f.proj[0], f.proj[5], f.proj[8], f.proj[9]);
    put4u(b.data() + 80, f.half_width, f.half_height, f.grid_width, f.grid_height);
    // The modulo keeps the counter exact as a float, which a raw count above 2^24 would not be.
    // Frame 4095 sends 4095 and frame 4096 starts again at 0.
    put4f(b.data() + 96, float(f.frame_counter % 4096), 8.0f, 0.0f, 0.0f);
    return b;
}

// Fills the one uniform buffer that all three traces bind, so a changed offset affects each of
// them. The last vector ends at byte 576.
std::array<uint8_t, kTraceParamsBytes> ssgi_trace_params(const SsgiFrame& f) {
    std::array<uint8_t, kTraceParamsBytes> b{};
    put(b.data(), f.view.data(), 64);
    put(b.data() + 64, f.proj.data(), 64);
    put(b.data() + 128, f.inv_view.data(), 64);
    put4f(b.data() + 192, f.proj[0], f.proj[5], f.proj[8], f.proj[9]);
    put4u(b.data() + 208, f.half_width, f.half_height, f.grid_width, f.grid_height);
    put4f(b.data() + 224, float(f.frame_counter % 4096), f.settings.intensity, f.settings.max_distance, 10.0f);
    const auto& s = f.sun_direction;
    const float len = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    // A zero direction would divide by zero, so its factor becomes 0 and a zero vector is sent. A
    // direction of (0, 2, 0) has length 2 and factor 0.5, and goes out as (0, 1, 0).
    const float inv = len > 0.0f && std::isfinite(len) ? 1.0f / len : 0.0f;
    put4f(b.data() + 240, s[0] * inv, s[1] * inv, s[2] * inv, f.sun_intensity);
    // Clamped before the multiplication so that a negative intensity cannot turn a colour
    // negative: an intensity of -2 sends black.
    const float si = std::max(f.sun_intensity, 0.0f), ki = std::max(f.sky_intensity, 0.0f);
    put4f(b.data() + 256, f.sun_color[0] * si, f.sun_color[1] * si, f.sun_color[2] * si, 0.0f);
    put4f(b.data() + 272, f.sky_color[0] * ki, f.sky_color[1] * ki, f.sky_color[2] * ki, 0.0f);
    put4f(b.data() + 288, f.clipmap[0], f.clipmap[1], f.clipmap[2], f.clipmap[3]);
    // Three vectors at 304, 320 and 336, ending at 352 where the matrices begin.
    for (size_t c = 0; c < 3; ++c) {
        const auto& w = f.wsrc_cascades[c];
        put4f(b.data() + 304 + 16 * c, w[0], w[1], w[2], w[3]);
    }
    // Identity cascade matrices and infinite splits: no probe trace reads the sun's shadow.
    const Mat4 id = mat4_identity();
    // The matrices sit at 352, 416 and 480 and end at 544, where the splits follow.
    for (int i = 0; i < 3; ++i) put(b.data() + 352 + 64 * i, id.data(), 64);
    const float inf = std::numeric_limits<float>::infinity();
    put4f(b.data() + 544, inf, inf, inf, 0.0f);
    // The fade must already hold this frame's step, which ssgi_record sets before packing. The
    // instance count travels as a float and stays exact up to 2^24.
    put4f(b.data() + 560, 0.002f, 1.0f, f.fade, float(f.gi_instances));
    return b;
}

// Reads the reset flag, backend, capacity and seed, which ssgi_record settles after the trace.
// Packing any earlier would send whatever the caller left in those fields.
std::array<uint8_t, kTemporalParamsBytes> ssgi_temporal_params(const SsgiFrame& f) {
    std::array<uint8_t, kTemporalParamsBytes> b{};
    put4f(b.data(), 1.0f / 16.0f, f.reset ? 1.0f : 0.0f, float(f.grid_width), float(f.grid_height));
    put4f(b.data() + 16, float(f.half_width), float(f.half_height), 8.0f, f.proj[0]);
    put4f(b.data() + 32, f.hw_backend ? 1.0f : 0.0f, float(f.frame_counter % 16), 0.125f, 0.0f);
    // Holds once the fade has run its course. The threshold of 0.999 leaves room for rounding in
    // the sum of the steps: after 47 of them the fade is about 0.979 and the flag is still off.
    const bool coherent = f.hw_backend && f.card_lighting && f.fade >= 0.999f;
    // The other backends send a capacity of 0, although the cache range stays bound in the same
    // group.
    put4u(b.data() + 48, f.hw_backend ? f.cache_capacity : 0, f.cache_seed, f.frame_counter, coherent ? 1u : 0u);
    return b;
}

// Like the temporal parameters, this depends on the reset, backend and seed-change fields, so it
// must be packed after ssgi_record has set them.
std::array<uint8_t, kResolveParamsBytes> ssgi_resolve_params(const SsgiFrame& f) {
    std::array<uint8_t, kResolveParamsBytes> b{};
    put(b.data(), f.inv_view.data(), 64);
    put(b.data() + 64, f.prev_view.data(), 64);
    put4f(b.data() + 128, f.proj[0], f.proj[5], f.proj[8], f.proj[9]);
    put4u(b.data() + 144, f.half_width, f.half_height, f.grid_width, f.grid_height);
    // A reset wins with 1. Otherwise the ray-query backend sends 0.125 in a frame whose cache seed
    // changed, and the remaining cases send 0. A seed change under another backend thus has no
    // effect here.
    const float floor_w = f.reset ? 1.0f : (f.hw_backend && f.seed_changed ? 0.125f : 0.0f);
    // The last value is 1 when the view differs from the previous frame's, so a still camera sends
    // 0.
    put4f(b.data() + 160, 8.0f, 1.0f, floor_w, mat4_pair_differs(f.view, f.prev_view) ? 1.0f : 0.0f);
    put4f(b.data() + 176, float(f.frame_counter % 16), 0.0f, 0.0f, 0.0f);
    return b;
}

// Binding numbers and types here must agree with both the WGSL text and the entries made while
// recording. Textures and the probe buffer come from the caller with each record, so no bind group
// is made yet. When ray queries cannot be used the function returns early with the trace_hw
// members empty, and the empty pipeline then keeps ssgi_choose_backend from picking that trace.
SsgiPass ssgi_pass_create(const gpu::Device& device, std::string_view ray_query_preamble) {
    SsgiPass p;
    p.device = device;
    p.place_layout = device.create_bind_group_layout(
        {.label = "probe_place_layout",
         .entries = {layout_entry::uniform(0, kC, kPlaceParamsBytes),
                     layout_entry::texture(1, kC, T::UnfilterableFloat), layout_entry::sampler(2, kC, S::NonFiltering),
                     layout_entry::storage(3, kC, false)}});
    // The screen trace binds parameters and probe headers at 0 and 1, the Hi-Z levels at 2 to 6
    // with their sampler at 7, the HDR colour and its sampler at 8 and 9, the radiance volume it
    // writes at 10 and the previous history at 11.
    std::vector<gpu::BindGroupLayoutEntry> trace = {layout_entry::uniform(0, kC, kTraceParamsBytes),
                                                    layout_entry::storage(1, kC, true)};
    for (uint32_t i = 0; i < 5; ++i) trace.push_back(layout_entry::texture(2 + i, kC, T::UnfilterableFloat));
    trace.push_back(layout_entry::sampler(7, kC, S::NonFiltering));
    trace.push_back(layout_entry::texture(8, kC, T::Float));
    trace.push_back(layout_entry::sampler(9, kC, S::Filtering));
    trace.push_back(layout_entry::storage_texture(10, kC, gpu::TextureFormat::Rgba16Float, D::D3));
    trace.push_back(layout_entry::texture(11, kC, T::UnfilterableFloat, D::D3));
    p.trace_layout = device.create_bind_group_layout({.label = "probe_trace_layout", .entries = std::move(trace)});
    // Serves both the temporal and the spatial pipeline, which are two entry points of one module,
    // so one bind group fits both. Bindings 4 and 6 are the two parts of the probe buffer: headers
    // and world cache.
    p.temporal_layout = device.create_bind_group_layout(
        {.label = "probe_temporal_layout",
         .entries = {layout_entry::uniform(0, kC, kTemporalParamsBytes),
                     layout_entry::texture(1, kC, T::UnfilterableFloat, D::D3),
                     layout_entry::texture(2, kC, T::UnfilterableFloat, D::D3),
                     layout_entry::storage_texture(3, kC, gpu::TextureFormat::Rgba16Float, D::D3),
                     layout_entry::storage(4, kC, false), layout_entry::texture(5, kC, T::UnfilterableFloat),
                     layout_entry::storage(6, kC, false)}});
    p.resolve_layout = device.create_bind_group_layout(
        {.label = "probe_resolve_layout",
         .entries = {layout_entry::uniform(0, kC, kResolveParamsBytes), layout_entry::storage(1, kC, true),
                     layout_entry::texture(2, kC, T::Float, D::D3), layout_entry::sampler(3, kC, S::Filtering),
                     layout_entry::texture(4, kC, T::UnfilterableFloat), layout_entry::sampler(5, kC, S::NonFiltering),
                     layout_entry::texture(6, kC, T::Float), layout_entry::texture(7, kC, T::Float),
                     layout_entry::storage_texture(8, kC, gpu::TextureFormat::Rgba16Float)}});
    auto pipeline = [&](const char* label, const char* layout_label, const gpu::BindGroupLayout& layout,
                        const gpu::ShaderModule& module, const char* entry) {
        return lazy_compute_pipeline_new(
            device, {.label = label,
                     .layout = device.create_pipeline_layout({.label = layout_label, .bind_group_layouts = {layout}}),
                     .module = module,
                     .entry_point = entry});
    };
    gpu::ShaderModule place =
        device.create_shader_module({.label = "probe_place_shader", .code = ssgi_shader_text("place")});
    gpu::ShaderModule tr =
        device.create_shader_module({.label = "probe_trace_shader", .code = ssgi_shader_text("trace")});
    gpu::ShaderModule temporal =
        device.create_shader_module({.label = "probe_temporal_shader", .code = ssgi_shader_text("temporal")});
    gpu::ShaderModule resolve =
        device.create_shader_module({.label = "probe_resolve_shader", .code = ssgi_shader_text("resolve")});
    p.place_pipeline = pipeline("probe_place_pipeline", "probe_place_pl_layout", p.place_layout, place, "cs_main");
    p.trace_pipeline = pipeline("probe_trace_pipeline", "probe_trace_pl_layout", p.trace_layout, tr, "cs_main");
    // The distance-field trace: shader, layout, pipeline layout and pipeline.
    gpu::ShaderModule trace_sdf =
        device.create_shader_module({.label = "probe_trace_sdf_shader", .code = ssgi_shader_text("trace_sdf")});
    // Separate from the screen trace's layout because it binds a 3D clipmap, the instance buffer
    // and lighting textures where that one has Hi-Z levels and the HDR colour.
    p.trace_sdf_layout = device.create_bind_group_layout(
        {.label = "probe_trace_sdf_layout",
         .entries = {layout_entry::uniform(0, kC, kTraceParamsBytes), layout_entry::storage(1, kC, true),
                     layout_entry::texture(2, kC, T::UnfilterableFloat, D::D3),
                     layout_entry::sampler(3, kC, S::NonFiltering),
                     layout_entry::storage_texture(4, kC, gpu::TextureFormat::Rgba16Float, D::D3),
                     layout_entry::storage(5, kC, true), layout_entry::texture(6, kC, T::Float),
                     layout_entry::sampler(7, kC, S::Filtering), layout_entry::texture(8, kC, T::Float, D::D3),
                     layout_entry::sampler(9, kC, S::Filtering),
                     layout_entry::texture(10, kC, T::UnfilterableFloat, D::D3)}});
    p.trace_sdf_pipeline = pipeline("probe_trace_sdf_pipeline", "probe_trace_sdf_pl_layout", p.trace_sdf_layout,
                                    trace_sdf, "cs_main");
    p.temporal_pipeline =
        pipeline("probe_temporal_pipeline", "probe_temporal_pl_layout", p.temporal_layout, temporal, "cs_main");
    p.spatial_pipeline =
        pipeline("probe_spatial_pipeline", "probe_temporal_pl_layout", p.temporal_layout, temporal, "cs_spatial");
    p.resolve_pipeline =
        pipeline("probe_resolve_pipeline", "probe_resolve_pl_layout", p.resolve_layout, resolve, "cs_main");
    const gpu::BufferUsage usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst;
    p.place_uniform = device.create_buffer({.label = "probe_place_uniform", .size = kPlaceParamsBytes, .usage = usage});
    p.trace_uniform = device.create_buffer({.label = "probe_trace_uniform", .size = kTraceParamsBytes, .usage = usage});
    p.temporal_uniform =
        device.create_buffer({.label = "probe_temporal_uniform", .size = kTemporalParamsBytes, .usage = usage});
    p.resolve_uniform =
        device.create_buffer({.label = "probe_resolve_uniform", .size = kResolveParamsBytes, .usage = usage});
    // Goes into the NonFiltering slots, so it must not ask for linear filtering; the linear
    // sampler below goes into the Filtering ones.
    p.point_sampler = device.create_sampler({.label = "probe_point_sampler"});
    p.linear_sampler = device.create_sampler({.label = "probe_linear_sampler",
                                              .mag_filter = gpu::FilterMode::Linear,
                                              .min_filter = gpu::FilterMode::Linear});
    // The ray-query trace binds one acceleration structure.
    if (ray_query_preamble.empty() || device.limits().max_acceleration_structures_per_shader_stage < 1) return p;
    // Reached after the checks above because the text enables ray queries, which a device without
    // that feature rejects when the module is created.
    gpu::ShaderModule trace_hw = device.create_shader_module(
        {.label = "probe_trace_hw_shader", .code = ssgi_trace_hw_text(ray_query_preamble)});
    // The depth textures and comparison sampler at 10 to 13 belong to this layout, so a group
    // needs the cascade shadow maps even though the matrices sent with it are identity.
    p.trace_hw_layout = device.create_bind_group_layout(
        {.label = "probe_trace_hw_layout",
         .entries = {layout_entry::uniform(0, kC, kTraceParamsBytes), layout_entry::storage(1, kC, true),
                     {.binding = 2, .visibility = kC, .acceleration_structure = true},
                     layout_entry::storage(3, kC, true),
                     layout_entry::storage_texture(4, kC, gpu::TextureFormat::Rgba16Float, D::D3),
                     layout_entry::texture(5, kC, T::Float), layout_entry::sampler(6, kC, S::Filtering),
                     layout_entry::texture(7, kC, T::Float, D::D3), layout_entry::sampler(8, kC, S::Filtering),
                     layout_entry::texture(9, kC, T::UnfilterableFloat, D::D3), layout_entry::texture(10, kC, T::Depth),
                     layout_entry::texture(11, kC, T::Depth), layout_entry::texture(12, kC, T::Depth),
                     layout_entry::sampler(13, kC, S::Comparison), layout_entry::texture(14, kC, T::Float),
                     layout_entry::texture(15, kC, T::Float)}});
    p.trace_hw_pipeline =
        pipeline("probe_trace_hw_pipeline", "probe_trace_hw_pl_layout", p.trace_hw_layout, trace_hw, "cs_main");
    // An owned copy, since the view passed in need not outlive this call.
    // ssgi_transparent_pipelines_ensure builds its variant from it later.
    p.ray_query_preamble = std::string(ray_query_preamble);
    return p;
}

// Makes the variants that are missing and returns how many: 2 on a first call with hw and a
// ray-query layout, 0 when repeated. Run it before recording with transparent_gi set, as the
// distance-field and ray-query traces stop when their variant is absent. The variants use the
// ordinary traces' layouts, so the cached bind groups fit both.
uint32_t ssgi_transparent_pipelines_ensure(SsgiPass& p, bool hw) {
    // Creates the pipeline directly and not through the lazy wrapper. The module can be local
    // because the pipeline is made from it before it goes out of scope.
    const auto make = [&](const std::string& name, const std::string& text, const gpu::BindGroupLayout& layout) {
        const gpu::ShaderModule module = p.device.create_shader_module({.label = name + "_shader", .code = text});
        return p.device.create_compute_pipeline(
            {.label = name + "_pipeline",
             .layout = p.device.create_pipeline_layout({.label = name + "_pl", .bind_group_layouts = {layout}}),
             .module = module,
             .entry_point = "cs_main"});
    };
    uint32_t made = 0;
    if (!p.trace_sdf_transparent) {
        p.trace_sdf_transparent = make("probe_trace_sdf_transparent",
                                       transparent_gi_specialise(ssgi_shader_text("trace_sdf")), p.trace_sdf_layout);
        ++made;
    }
    // Without the ray-query trace there is nothing to vary.
    if (hw && p.trace_hw_layout && !p.trace_hw_transparent) {
        p.trace_hw_transparent = make("probe_trace_hw_transparent",
                                      transparent_gi_specialise(ssgi_trace_hw_text(p.ray_query_preamble)),
                                      p.trace_hw_layout);
        ++made;
    }
    return made;
}

// Clearing history_valid makes the next enabled frame send a reset, so it does not rely on history
// from before the change. Pipelines, uniforms, fade, seed and the announced backend are kept. The
// remembered distance-field instance buffer and atlas can stay too, because an empty group alone
// forces a rebuild.
void ssgi_pass_forget(SsgiPass& p) {
    p.place_bg = {};
    p.trace_bgs = {};
    p.trace_sdf_bgs = {};
    p.trace_hw_bgs = {};
    p.trace_hw_bound = {};
    p.temporal_bgs = {};
    p.resolve_bgs = {};
    p.history_valid = false;
}

// Returns true and logs when the name differs from the last one, so a steady backend is reported
// once. A null stream still updates the remembered name, which means a stream given later does not
// hear about a backend already in use.
bool ssgi_backend_announce(SsgiPass& p, SsgiBackend backend, std::FILE* out) {
    const std::string name = ssgi_backend_name(backend);
    if (p.last_backend && *p.last_backend == name) return false;
    p.last_backend = name;
    if (out) std::fprintf(out, "alder: ssgi trace backend = %s\n", name.c_str());
    return true;
}

// The size key keeps the sizes as passed and not the clamped ones. ssgi_diagnostics_record
// compares it with unclamped sizes, so a zero half size still matches and does not rebuild the set
// on each call.
SsgiDiagnostics ssgi_diagnostics_create(const gpu::Device& device, uint32_t tile_width, uint32_t tile_height,
                                        uint32_t half_width, uint32_t half_height) {
    SsgiDiagnostics g;
    g.size_key = {tile_width, tile_height, half_width, half_height};
    // The index decides the writer as well as the size: 0 to 3 belong to the temporal pass, 4 to 7
    // to the integrated one and 8 to 11 to resolve support. kSsgiDiagnosticChannels must hold a
    // name for each of the twelve.
    for (size_t i = 0; i < 12; ++i) {
        const bool tiles = i < 8;
        g.textures[i] =
            device.create_texture({.label = kSsgiDiagnosticChannels[i],
                                   .size = {std::max(tiles ? tile_width : half_width, 1u),
                                            std::max(tiles ? tile_height : half_height, 1u), 1},
                                   .format = gpu::TextureFormat::Rgba8Unorm,
                                   .usage = gpu::TextureUsage::CopySrc | gpu::TextureUsage::StorageBinding});
        g.views[i] = g.textures[i].create_view();
    }
    const gpu::TextureFormat rgba8 = gpu::TextureFormat::Rgba8Unorm;
    // This layout and the two below have four storage textures each, which is WebGPU's default
    // limit per shader stage. A fifth output in one pass would need a device with a higher limit.
    g.temporal_layout = device.create_bind_group_layout(
        {.label = "ssgi_temporal_diagnostic_layout",
         .entries = {layout_entry::uniform(0, kC, kTemporalParamsBytes),
                     layout_entry::texture(1, kC, T::UnfilterableFloat, D::D3),
                     layout_entry::texture(2, kC, T::UnfilterableFloat, D::D3), layout_entry::storage(3, kC, true),
                     layout_entry::texture(4, kC, T::UnfilterableFloat), layout_entry::storage_texture(5, kC, rgba8),
                     layout_entry::storage_texture(6, kC, rgba8), layout_entry::storage_texture(7, kC, rgba8),
                     layout_entry::storage_texture(8, kC, rgba8)}});
    // Shares its shader module with the layout above, so the numbers are not consecutive: the
    // outputs move to 9 to 12, clear of the other entry point's 5 to 8, and binding 1 is left out.
    g.integrated_layout = device.create_bind_group_layout(
        {.label = "ssgi_integrated_diagnostic_layout",
         .entries = {layout_entry::uniform(0, kC, kTemporalParamsBytes),
                     layout_entry::texture(2, kC, T::UnfilterableFloat, D::D3), layout_entry::storage(3, kC, true),
                     layout_entry::texture(4, kC, T::UnfilterableFloat), layout_entry::storage_texture(9, kC, rgba8),
                     layout_entry::storage_texture(10, kC, rgba8), layout_entry::storage_texture(11, kC, rgba8),
                     layout_entry::storage_texture(12, kC, rgba8)}});
    g.resolve_support_layout = device.create_bind_group_layout(
        {.label = "ssgi_resolve_support_diagnostic_layout",
         .entries = {layout_entry::uniform(0, kC, kResolveParamsBytes), layout_entry::storage(1, kC, true),
                     layout_entry::texture(2, kC, T::UnfilterableFloat), layout_entry::storage_texture(3, kC, rgba8),
                     layout_entry::storage_texture(4, kC, rgba8), layout_entry::storage_texture(5, kC, rgba8),
                     layout_entry::storage_texture(6, kC, rgba8), layout_entry::texture(7, kC, T::UnfilterableFloat),
                     layout_entry::texture(8, kC, T::UnfilterableFloat)}});
    gpu::ShaderModule temporal = device.create_shader_module(
        {.label = "ssgi_temporal_diagnostic_shader", .code = ssgi_shader_text("diagnostics")});
    gpu::ShaderModule support = device.create_shader_module(
        {.label = "ssgi_resolve_support_diagnostic_shader", .code = ssgi_shader_text("resolve_support")});
    auto make = [&](const char* label, const char* layout_label, const gpu::BindGroupLayout& layout,
                    const gpu::ShaderModule& m, const char* entry) {
        return device.create_compute_pipeline(
            {.label = label,
             .layout = device.create_pipeline_layout({.label = layout_label, .bind_group_layouts = {layout}}),
             .module = m,
             .entry_point = entry});
    };
    g.temporal_pipeline = make("ssgi_temporal_diagnostic_pipeline", "ssgi_temporal_diagnostic_pipeline_layout",
                               g.temporal_layout, temporal, "cs_main");
    g.integrated_pipeline = make("ssgi_integrated_diagnostic_pipeline", "ssgi_integrated_diagnostic_pipeline_layout",
                                 g.integrated_layout, temporal, "cs_integrated");
    g.resolve_support_pipeline =
        make("ssgi_resolve_support_diagnostic_pipeline", "ssgi_resolve_support_diagnostic_pipeline_layout",
             g.resolve_support_layout, support, "cs_resolve_support");
    return g;
}

namespace {

// Unlike dispatch, this takes no skip flag and writes no timestamps, so the skip list does not
// hold diagnostics back.
void diagnostic_dispatch(gpu::CommandEncoder& encoder, const char* label, const gpu::ComputePipeline& pipeline,
                         const gpu::BindGroup& group, uint32_t x, uint32_t y) {
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass({.label = label});
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    pass.dispatch_workgroups(std::max(x, 1u), std::max(y, 1u), 1);
    pass.end();
}

}  // namespace

// Recorded between the spatial filter and the resolve. It reads history[h], the volume this
// frame's temporal group writes, and resolve[1 - h], the previous output, which the coming resolve
// pass does not overwrite. It also binds the temporal and resolve uniforms, so both need this
// frame's values by then.
void ssgi_diagnostics_record(SsgiPass& p, gpu::CommandEncoder& encoder, const SsgiInputs& in, uint32_t h,
                             const SsgiFrame& f) {
    const uint32_t gw = f.grid_width, gh = f.grid_height;
    // Tile channels have 8 x 8 texels per probe: a grid of 120 x 68 gives 960 x 544. A change in
    // one of the four sizes replaces the whole set.
    const std::array<uint32_t, 4> key = {gw * 8, gh * 8, f.half_width, f.half_height};
    if (!p.diagnostics || p.diagnostics->size_key != key)
        p.diagnostics = ssgi_diagnostics_create(p.device, key[0], key[1], key[2], key[3]);
    SsgiDiagnostics& g = *p.diagnostics;
    const uint64_t headers = uint64_t(gw) * gh * kProbeHeaderBytes;
    // These groups are made anew on each call, so they follow the views and buffer passed in and
    // need no help from ssgi_pass_forget.
    const gpu::BindGroup temporal =
        p.device.create_bind_group({.label = "ssgi_temporal_diagnostic_bg",
                                    .layout = g.temporal_layout,
                                    .entries = {{.binding = 0, .buffer = p.temporal_uniform},
                                                {.binding = 1, .texture_view = *in.radiance},
                                                {.binding = 2, .texture_view = *in.history[h]},
                                                {.binding = 3, .buffer = *in.probes, .size = headers},
                                                {.binding = 4, .texture_view = *in.velocity},
                                                {.binding = 5, .texture_view = g.views[0]},
                                                {.binding = 6, .texture_view = g.views[1]},
                                                {.binding = 7, .texture_view = g.views[2]},
                                                {.binding = 8, .texture_view = g.views[3]}}});
    const gpu::BindGroup integrated =
        p.device.create_bind_group({.label = "ssgi_integrated_diagnostic_bg",
                                    .layout = g.integrated_layout,
                                    .entries = {{.binding = 0, .buffer = p.temporal_uniform},
                                                {.binding = 2, .texture_view = *in.history[h]},
                                                {.binding = 3, .buffer = *in.probes, .size = headers},
                                                {.binding = 4, .texture_view = *in.velocity},
                                                {.binding = 9, .texture_view = g.views[4]},
                                                {.binding = 10, .texture_view = g.views[5]},
                                                {.binding = 11, .texture_view = g.views[6]},
                                                {.binding = 12, .texture_view = g.views[7]}}});
    const gpu::BindGroup support =
        p.device.create_bind_group({.label = "ssgi_resolve_support_diagnostic_bg",
                                    .layout = g.resolve_support_layout,
                                    .entries = {{.binding = 0, .buffer = p.resolve_uniform},
                                                {.binding = 1, .buffer = *in.probes, .size = headers},
                                                {.binding = 2, .texture_view = in.hiz[0]},
                                                {.binding = 3, .texture_view = g.views[8]},
                                                {.binding = 4, .texture_view = g.views[9]},
                                                {.binding = 5, .texture_view = g.views[10]},
                                                {.binding = 6, .texture_view = g.views[11]},
                                                {.binding = 7, .texture_view = *in.resolve[1 - h]},
                                                {.binding = 8, .texture_view = *in.velocity}}});
    // The first two passes use one workgroup per probe, the third one per 8 x 8 pixels rounded up:
    // 960 x 540 gives 120 x 68.
    diagnostic_dispatch(encoder, "ssgi_temporal_diagnostic_pass", g.temporal_pipeline, temporal, gw, gh);
    diagnostic_dispatch(encoder, "ssgi_integrated_diagnostic_pass", g.integrated_pipeline, integrated, gw, gh);
    diagnostic_dispatch(encoder, "ssgi_resolve_support_diagnostic_pass", g.resolve_support_pipeline, support,
                        (f.half_width + 7) / 8, (f.half_height + 7) / 8);
}

namespace {

// The usage allows binding and nothing else, so no copy or pass can fill it. WebGPU starts
// textures at zero, which is what makes it black.
gpu::Texture black_texture(const gpu::Device& device, const char* label, gpu::TextureDimension dim) {
    return device.create_texture({.label = label,
                                  .size = {1, 1, 1},
                                  .dimension = dim,
                                  .format = gpu::TextureFormat::Rgba16Float,
                                  .usage = gpu::TextureUsage::TextureBinding});
}

// The four members are made together, so testing the first is enough. The two scene traces call
// this on each record, and after the first time it returns at once.
void ensure_placeholders(SsgiPass& p) {
    if (p.card_placeholder) return;
    p.card_placeholder = black_texture(p.device, "probe_trace_sdf_card_placeholder", gpu::TextureDimension::D2);
    p.wsrc_placeholder = black_texture(p.device, "probe_trace_sdf_wsrc_placeholder", gpu::TextureDimension::D3);
    p.card_placeholder_view = p.card_placeholder.create_view();
    p.wsrc_placeholder_view = p.wsrc_placeholder.create_view();
}

// The ray-query trace: its group per history index, remade when the acceleration structure, the
// instance buffer or a cache view it binds is replaced.
void ssgi_trace_hw_record(SsgiPass& p, gpu::CommandEncoder& encoder, const SsgiInputs& in, uint32_t h2,
                          uint64_t headers, uint32_t gw, uint32_t gh) {
    const SsgiSdfScene& sdf = in.sdf;
    if (!sdf.instances || !sdf.tlas) stop("the ray-query probe trace has its acceleration structure and instances");
    // The layout has slots for three cascade maps and a comparison sampler. No placeholder exists
    // for them, so the trace stops here instead of falling back as it does for card views.
    if (sdf.cascades.size() < 3 || !sdf.shadow_sampler) stop("the ray-query probe trace has the cascade shadow maps");
    ensure_placeholders(p);
    // A bind group must fill each slot of its layout, so a missing card view is replaced by the
    // black texel.
    const auto or_black = [&](const gpu::TextureView* v) { return v ? *v : p.card_placeholder_view; };
    // The order is albedo, emissive, radiance, atlas and then the cascades, but the bindings below
    // do not follow it: slot 7 takes views[3], while 14 and 15 take views[1] and views[2]. Change
    // both places together.
    SsgiPass::HwBound bound{.tlas = *sdf.tlas,
                            .instances = *sdf.instances,
                            .views = {or_black(sdf.card_albedo), or_black(sdf.card_emissive),
                                      or_black(sdf.card_radiance), sdf.wsrc_atlas ? *sdf.wsrc_atlas : p.wsrc_placeholder_view,
                                      sdf.cascades[0], sdf.cascades[1], sdf.cascades[2]}};
    // Checked per history index, since the two groups are made in different frames and one may
    // still hold older handles. The probe buffer, radiance, history and shadow sampler are not
    // compared, so replacing one of those calls for ssgi_pass_forget.
    if (!p.trace_hw_bgs[h2] || !(p.trace_hw_bound[h2] == bound)) {
        p.trace_hw_bgs[h2] = p.device.create_bind_group(
            {.label = "probe_trace_hw_bg",
             .layout = p.trace_hw_layout,
             .entries = {{.binding = 0, .buffer = p.trace_uniform},
                         {.binding = 1, .buffer = *in.probes, .size = headers},
                         {.binding = 2, .acceleration_structure = bound.tlas},
                         {.binding = 3, .buffer = bound.instances},
                         {.binding = 4, .texture_view = *in.radiance},
                         {.binding = 5, .texture_view = bound.views[0]},
                         {.binding = 6, .sampler = p.linear_sampler},
                         {.binding = 7, .texture_view = bound.views[3]},
                         {.binding = 8, .sampler = p.linear_sampler},
                         {.binding = 9, .texture_view = *in.history[h2]},
                         {.binding = 10, .texture_view = bound.views[4]},
                         {.binding = 11, .texture_view = bound.views[5]},
                         {.binding = 12, .texture_view = bound.views[6]},
                         {.binding = 13, .sampler = *sdf.shadow_sampler},
                         {.binding = 14, .texture_view = bound.views[1]},
                         {.binding = 15, .texture_view = bound.views[2]}}});
        // Moved last, because the entries above still read from it.
        p.trace_hw_bound[h2] = std::move(bound);
    }
    // The variant is expected here and not built, so ssgi_transparent_pipelines_ensure must have
    // run with hw set.
    if (in.transparent_gi && !p.trace_hw_transparent) stop("active transparent GI has a lazy HW specialization");
    // The group count is the grid's columns over 8, rounded up, by all its rows: 120 x 68 probes
    // give 15 x 68.
    dispatch(encoder, "probe_trace_hw_pass", in.profiler, *p.trace_hw_pipeline, p.trace_hw_bgs[h2],
             skip_list_contains("gi_trace"), (gw + 7) / 8, gh, in.transparent_gi ? &p.trace_hw_transparent : nullptr);
}

// The distance-field trace: its group per history index, remade when the instance buffer or the
// radiance-cache atlas it binds is replaced.
void ssgi_trace_sdf_record(SsgiPass& p, gpu::CommandEncoder& encoder, const SsgiInputs& in, uint32_t h2,
                           uint64_t headers, uint32_t gw, uint32_t gh) {
    const SsgiSdfScene& sdf = in.sdf;
    if (!sdf.instances) stop("V4: instance_data buffer must exist before SDF dispatch");
    ensure_placeholders(p);
    // Settled before the comparison, so an atlas that appears or goes away counts as a change too,
    // because the placeholder's view takes part like a real one.
    const gpu::TextureView& wsrc = sdf.wsrc_atlas ? *sdf.wsrc_atlas : p.wsrc_placeholder_view;
    if (!p.trace_sdf_bgs[h2] || !(p.trace_sdf_bg_instances[h2] == *sdf.instances) ||
        !(p.trace_sdf_bg_wsrc[h2] == wsrc)) {
        // Stored together with the new group; with stale values here the comparison would fail
        // again and remake the group on the next use.
        p.trace_sdf_bg_instances[h2] = *sdf.instances;
        p.trace_sdf_bg_wsrc[h2] = wsrc;
        // The clipmap pointer is set at this point, as the backend choice requires it. The
        // clipmap, card radiance, probe buffer and history are not compared above, so replacing
        // one of them calls for ssgi_pass_forget.
        p.trace_sdf_bgs[h2] = p.device.create_bind_group(
            {.label = "probe_trace_sdf_bg",
             .layout = p.trace_sdf_layout,
             .entries = {{.binding = 0, .buffer = p.trace_uniform},
                         {.binding = 1, .buffer = *in.probes, .size = headers},
                         {.binding = 2, .texture_view = *sdf.clipmap},
                         {.binding = 3, .sampler = p.point_sampler},
                         {.binding = 4, .texture_view = *in.radiance},
                         {.binding = 5, .buffer = *sdf.instances},
                         {.binding = 6, .texture_view = sdf.card_radiance ? *sdf.card_radiance : p.card_placeholder_view},
                         {.binding = 7, .sampler = p.linear_sampler},
                         {.binding = 8, .texture_view = wsrc},
                         {.binding = 9, .sampler = p.linear_sampler},
                         {.binding = 10, .texture_view = *in.history[h2]}}});
    }
    // Expects the variant to exist already; a call to ssgi_transparent_pipelines_ensure makes it
    // with or without hw.
    if (in.transparent_gi && !p.trace_sdf_transparent) stop("active transparent GI has a lazy SDF specialization");
    dispatch(encoder, "probe_trace_sdf_pass", in.profiler, *p.trace_sdf_pipeline, p.trace_sdf_bgs[h2],
             skip_list_contains("gi_trace"), (gw + 7) / 8, gh,
             in.transparent_gi ? &p.trace_sdf_transparent : nullptr);
}

}  // namespace

// Returns false when disabled and true once the passes are recorded. The caller owns history_index
// and must change its parity each frame, since nothing here advances it. Queue writes land before
// the encoder's commands execute, so two calls in one submission would both run with the second
// call's parameters.
bool ssgi_record(SsgiPass& p, const gpu::Queue& queue, gpu::CommandEncoder& encoder, const SsgiInputs& in) {
    // Slot h is written this frame and h2 holds the previous frame: index 6 gives h = 0 and h2 =
    // 1, index 7 the reverse.
    const uint32_t h = uint32_t(in.history_index & 1), h2 = 1 - h;
    if (!in.resolve[0] || !in.resolve[1]) stop("the SSGI pass has its two resolve outputs");
    // Clears this frame's output alone and marks the history invalid, so the first enabled frame
    // afterwards sends a reset. The fade and the cache seed keep their values meanwhile.
    if (!in.enabled) {
        p.history_valid = false;
        gpu::RenderPassEncoder pass =
            encoder.begin_render_pass({.label = "ssgi_clear",
                                       .color_attachments = {{.view = *in.resolve[h],
                                                              .load_op = gpu::LoadOp::Clear,
                                                              .store_op = gpu::StoreOp::Store}},
                                       .timestamp_writes = timestamps(in.profiler, "ssgi_apply_pass")});
        pass.end();
        return false;
    }
    // Checked after the disabled path, which gets by with the resolve views.
    if (in.hiz.size() < 5 || !in.hdr || !in.velocity || !in.probes || !in.radiance || !in.history[0] || !in.history[1])
        stop("the SSGI pass has its inputs");
    // A working copy. The steps below fill in the fields that depend on the pass or the chosen
    // backend, each before the packing function that reads it.
    SsgiFrame f = in.frame;
    // 1. Coherent-lighting fade.
    p.fade = ssgi_fade_step(p.fade, in.card_lighting);
    f.fade = p.fade;
    f.card_lighting = in.card_lighting;
    // Clamped before anything is derived from the grid, so the header size, cache offset, uniforms
    // and dispatch counts agree.
    const uint32_t gw = std::max(f.grid_width, 1u), gh = std::max(f.grid_height, 1u);
    f.grid_width = gw;
    f.grid_height = gh;
    const uint64_t headers = uint64_t(gw) * gh * kProbeHeaderBytes;
    // The bound header range ends at headers, while the cache starts at this rounded offset; the
    // bytes between them are padding.
    const uint64_t cache_offset = header_region(gw, gh);
    // Demands room for at least one 64-byte entry, without which the cache binding would be empty.
    // With the cache at 1024 the buffer needs 1088 bytes. Partial entries do not count towards the
    // capacity: 1000 bytes behind the offset hold 15 entries.
    if (in.probes->size() < cache_offset + 64) stop("the probe buffer holds the probe headers and the world cache");

    // 2. Placement.
    const auto place = ssgi_place_params(f);
    queue.write_buffer(p.place_uniform, 0, place.data(), place.size());
    // Placement gets Hi-Z level 0 and the header range alone, so it has no access to the world
    // cache.
    if (!p.place_bg) {
        p.place_bg = p.device.create_bind_group({.label = "probe_place_bg",
                                                 .layout = p.place_layout,
                                                 .entries = {{.binding = 0, .buffer = p.place_uniform},
                                                             {.binding = 1, .texture_view = in.hiz[0]},
                                                             {.binding = 2, .sampler = p.point_sampler},
                                                             {.binding = 3, .buffer = *in.probes, .size = headers}}});
    }
    // The skip flag is fixed at false because the trace, temporal and resolve stages all bind the
    // headers that placement fills.
    dispatch(encoder, "probe_place_pass", in.profiler, *p.place_pipeline, p.place_bg, false, (gw + 7) / 8,
             (gh + 7) / 8);

    // 3-4. Backend and trace.
    const SsgiSdfScene& sdf = in.sdf;
    // A missing ray-query pipeline carries the result of the check made at creation. The flags for
    // the acceleration structure and the baked clipmap are joined with their pointers, so the
    // chosen trace can dereference them.
    const SsgiBackend backend = ssgi_choose_backend({.ray_query = sdf.ray_query,
                                                     .hw_pipeline = bool(p.trace_hw_pipeline),
                                                     .acceleration_structure = sdf.acceleration_structure && sdf.tlas,
                                                     .instance_data = sdf.instances != nullptr,
                                                     .clipmap = sdf.clipmap_baked && sdf.clipmap != nullptr});
    // The result is ignored here; the call is made for its log line when the backend changes.
    ssgi_backend_announce(p, backend, in.log);
    // The screen trace keeps the values the caller put in the frame. For the other two, a missing
    // atlas also zeroes the cascades, so no real cascade data accompanies the placeholder that is
    // bound in its place.
    if (backend != SsgiBackend::HizScreen) {
        f.clipmap = sdf.clipmap_params;
        f.wsrc_cascades = sdf.wsrc_atlas ? sdf.wsrc_cascades : std::array<std::array<float, 4>, 3>{};
        f.gi_instances = sdf.instance_count;
    }
    const auto trace = ssgi_trace_params(f);
    queue.write_buffer(p.trace_uniform, 0, trace.data(), trace.size());
    // The two scene traces keep their own groups and record their own dispatch. The last branch
    // just builds the screen trace's group when it is missing.
    if (backend == SsgiBackend::HwRayQuery) {
        ssgi_trace_hw_record(p, encoder, in, h2, headers, gw, gh);
    } else if (backend == SsgiBackend::SdfClipmap) {
        ssgi_trace_sdf_record(p, encoder, in, h2, headers, gw, gh);
    } else if (!p.trace_bgs[h2]) {
        std::vector<gpu::BindGroupEntry> e = {{.binding = 0, .buffer = p.trace_uniform},
                                              {.binding = 1, .buffer = *in.probes, .size = headers}};
        for (uint32_t i = 0; i < 5; ++i) e.push_back({.binding = 2 + i, .texture_view = in.hiz[i]});
        e.push_back({.binding = 7, .sampler = p.point_sampler});
        e.push_back({.binding = 8, .texture_view = *in.hdr});
        e.push_back({.binding = 9, .sampler = p.linear_sampler});
        e.push_back({.binding = 10, .texture_view = *in.radiance});
        e.push_back({.binding = 11, .texture_view = *in.history[h2]});
        p.trace_bgs[h2] =
            p.device.create_bind_group({.label = "probe_trace_bg", .layout = p.trace_layout, .entries = std::move(e)});
    }
    // Kept apart from the chain above, whose last branch is entered only while the group is
    // missing, whereas this dispatch is needed in each frame that uses the screen trace.
    if (backend == SsgiBackend::HizScreen)
        dispatch(encoder, "probe_trace_pass", in.profiler, *p.trace_pipeline, p.trace_bgs[h2],
                 skip_list_contains("gi_trace"), (gw + 7) / 8, gh);

    // 5. Reset and cache seed.
    f.reset = !p.history_valid || in.reset_request;
    // Compared with the stored seed before that is overwritten, so a change is flagged for a
    // single frame. This runs under each backend, so the stored seed stays current when the
    // backend switches.
    const uint32_t seed = ssgi_cache_seed(in.seed_words);
    f.seed_changed = seed != p.cache_seed;
    // From here the frame carries what the temporal and resolve packing need. The trace parameters
    // were packed earlier and read none of these fields.
    f.hw_backend = backend == SsgiBackend::HwRayQuery;
    // The world cache: 64-byte entries behind the headers (saturating at 2^32 - 1).
    f.cache_capacity = uint32_t(std::min<uint64_t>((in.probes->size() - cache_offset) / 64, 0xffffffffu));
    f.cache_seed = seed;
    // The clear below falls between the trace and temporal passes in the encoder. The trace binds
    // the header range alone, so the temporal group is the first to see the emptied cache.
    p.cache_seed = seed;
    // The hardware backend's cache holds only entries of this seed since the last reset.
    if (f.hw_backend && (f.reset || f.seed_changed))
        encoder.clear_buffer(*in.probes, cache_offset, in.probes->size() - cache_offset);

    // 6. Temporal ring and spatial filter.
    const auto temporal = ssgi_temporal_params(f);
    queue.write_buffer(p.temporal_uniform, 0, temporal.data(), temporal.size());
    // Bindings 4 and 6 are ranges of one buffer that must not overlap, as WebGPU rejects
    // overlapping writable storage bindings. The cache range runs to the buffer's end, so a probe
    // buffer of another size needs new groups. The previous history is read at 2 and this frame's
    // is written at 3, which is why there is a group per index.
    if (!p.temporal_bgs[h]) {
        p.temporal_bgs[h] =
            p.device.create_bind_group({.label = "probe_temporal_bg",
                                        .layout = p.temporal_layout,
                                        .entries = {{.binding = 0, .buffer = p.temporal_uniform},
                                                    {.binding = 1, .texture_view = *in.radiance},
                                                    {.binding = 2, .texture_view = *in.history[h2]},
                                                    {.binding = 3, .texture_view = *in.history[h]},
                                                    {.binding = 4, .buffer = *in.probes, .size = headers},
                                                    {.binding = 5, .texture_view = *in.velocity},
                                                    {.binding = 6,
                                                     .buffer = *in.probes,
                                                     .offset = cache_offset,
                                                     .size = in.probes->size() - cache_offset}}});
    }
    // Uses one workgroup per probe, while the spatial pass below uses one per 8 x 8 probes: a grid
    // of 120 x 68 takes 8160 groups here and 15 x 9 = 135 there.
    dispatch(encoder, "probe_temporal_pass", in.profiler, *p.temporal_pipeline, p.temporal_bgs[h],
             skip_list_contains("gi_temporal"), gw, gh);
    dispatch(encoder, "probe_spatial_pass", in.profiler, *p.spatial_pipeline, p.temporal_bgs[h],
             skip_list_contains("gi_spatial"), (gw + 7) / 8, (gh + 7) / 8);
    // Set even when the skip list held the passes back. From now on a reset comes from a request,
    // a disabled frame or ssgi_pass_forget.
    p.history_valid = true;

    // 7. Resolve.
    const auto resolve = ssgi_resolve_params(f);
    queue.write_buffer(p.resolve_uniform, 0, resolve.data(), resolve.size());
    // Placed after the resolve uniform is written, as the support pass binds it, and before the
    // resolve pass itself.
    if (in.diagnostics) ssgi_diagnostics_record(p, encoder, in, h, f);
    // Reads the history volume written this frame and the previous output in resolve[h2], and
    // writes resolve[h]. The roles swap with the index, hence two groups.
    if (!p.resolve_bgs[h]) {
        p.resolve_bgs[h] =
            p.device.create_bind_group({.label = "probe_resolve_bg",
                                        .layout = p.resolve_layout,
                                        .entries = {{.binding = 0, .buffer = p.resolve_uniform},
                                                    {.binding = 1, .buffer = *in.probes, .size = headers},
                                                    {.binding = 2, .texture_view = *in.history[h]},
                                                    {.binding = 3, .sampler = p.linear_sampler},
                                                    {.binding = 4, .texture_view = in.hiz[0]},
                                                    {.binding = 5, .sampler = p.point_sampler},
                                                    {.binding = 6, .texture_view = *in.resolve[h2]},
                                                    {.binding = 7, .texture_view = *in.velocity},
                                                    {.binding = 8, .texture_view = *in.resolve[h]}}});
    }
    dispatch(encoder, "probe_resolve_pass", in.profiler, *p.resolve_pipeline, p.resolve_bgs[h],
             skip_list_contains("gi_resolve"), (f.half_width + 7) / 8, (f.half_height + 7) / 8);
    return true;
}

namespace {
// A probe-trace body after the trace parameters and the GI instance record.
std::string trace_text(std::string_view body) {
    // The parameter struct is one shared text, so all three traces agree with the single layout
    // that ssgi_trace_params packs.
    return with_common(std::string(passes_wgsl::ssgi_trace_params) + std::string(gi_wgsl::gi_instance) + "\n" +
                       std::string(body));
}
}  // namespace

// The enable line comes first because WGSL requires directives to stand before any declaration.
// The preamble follows, then the shared trace text with the card lookup and hit code ahead of the
// trace that uses them.
std::string ssgi_trace_hw_text(std::string_view ray_query_preamble) {
    std::string text(wgsl::kRayQueryEnableLine);
    text += ray_query_preamble;
    text += trace_text(std::string(gi_wgsl::card_lookup) + std::string(gi_wgsl::ray_query_hit) +
                       std::string(passes_wgsl::ssgi_trace_hw));
    return text;
}

// An unknown stage gives an empty string and no error, so a misspelt name is not caught here. The
// ray-query trace is not among the names, because it needs the preamble and has
// ssgi_trace_hw_text.
std::string ssgi_shader_text(std::string_view stage) {
    if (stage == "place") return with_common(passes_wgsl::ssgi_place);
    if (stage == "trace")
        return trace_text(passes_wgsl::ssgi_trace);
    if (stage == "trace_sdf")
        return trace_text(passes_wgsl::ssgi_trace_sdf);
    // The search text is also part of the diagnostics stage below, so an edit to it changes both
    // modules.
    if (stage == "temporal")
        return with_common(std::string(passes_wgsl::ssgi_search) + "\n" + std::string(passes_wgsl::ssgi_temporal));
    if (stage == "resolve")
        return with_common(std::string(passes_wgsl::ssgi_resolve_common) + "\n" +
                           std::string(passes_wgsl::ssgi_resolve));
    if (stage == "diagnostics")
        return with_common(std::string(passes_wgsl::ssgi_search) + "\n" + std::string(passes_wgsl::ssgi_diagnostics));
    // Built on the same common text as the resolve stage, so the support channels and the resolve
    // change together when that text does.
    if (stage == "resolve_support")
        return with_common(std::string(passes_wgsl::ssgi_resolve_common) + "\n" +
                           std::string(passes_wgsl::ssgi_resolve_support));
    return {};
}

}  // namespace alder
