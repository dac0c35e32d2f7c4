/*
 * Renders volumetric fog through a 3D grid in three passes: scatter writes lighting into one of
 * two volumes while reading the other as history, integrate turns that result into a second
 * volume, and apply blends it over the scene colour. The small functions on top prepare a frame on
 * the CPU by choosing lights, deciding whether fog runs and how much history counts, and packing
 * it all into one uniform block that the three passes share. The frame counter's parity selects
 * the volume to write, so it has to advance by one between recorded frames for the history to be
 * the latest result.
 */
#include "engine/renderer/post/volumetric_fog.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "base/stop.hpp"
#include "engine/renderer/core/compare.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/core/uniform_bytes.hpp"

namespace alder {
namespace post_wgsl {
extern const std::string_view vfog_header;
extern const std::string_view vfog_scatter;
extern const std::string_view vfog_integrate;
extern const std::string_view vfog_apply;
}  // namespace post_wgsl

// Filters the lights, sorts them by distance to the camera and keeps the nearest kFogMaxLights.
// The scale is multiplied into the stored colour, so a selection is tied to the scale it was made
// with.
FogLightSelection fog_lights_select(std::span<const FogLightRecord> lights, const std::array<float, 3>& cam,
                                    float far_depth, float scale) {
    struct Kept {
        float key;
        FogLight light;
    };
    std::vector<Kept> kept;
    for (const FogLightRecord& l : lights) {
        const float k = l.intensity * scale;
        // Written as negated comparisons so that a NaN range or intensity is dropped along with
        // zero and negative ones.
        if (!(l.range > 0.0f) || !(k > 0.0f)) continue;
        const float dx = cam[0] - l.position[0], dy = cam[1] - l.position[1], dz = cam[2] - l.position[2];
        const float dist = std::sqrt(dx * dx + dy * dy + dz * dz);
        // Drops a light whose sphere begins beyond the fog's far depth. With far_depth 100 and a
        // light 120 away, range 30 keeps it (90 < 100) and range 15 drops it (105). A NaN distance
        // fails the test too and never reaches the sort.
        if (!(dist - l.range < far_depth)) continue;
        kept.push_back({dist,
                        {{l.position[0], l.position[1], l.position[2], l.range},
                         {l.color[0] * k, l.color[1] * k, l.color[2] * k, 0.0f}}});
    }
    // The stable sort leaves lights at equal distance in input order, so the cut at the maximum
    // does not change from frame to frame while the input order holds.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Kept& a, const Kept& b) { return float_total_order_key(a.key) < float_total_order_key(b.key); });
    FogLightSelection out;
    out.count = uint32_t(std::min<size_t>(kept.size(), kFogMaxLights));
    for (uint32_t i = 0; i < out.count; ++i) out.lights[i] = kept[i].light;
    return out;
}

// Wraps from 1023 to 0. The period is even, so odd and even still alternate across the wrap and
// the two scatter volumes keep swapping.
uint32_t fog_counter_advance(uint32_t counter) { return (counter + 1) % 1024; }

// Infinite and NaN settings fall back to 1.2, the same floor that applies to small or negative
// values.
float fog_far_depth(const FogSettings& s) { return std::isfinite(s.far_depth) ? std::max(s.far_depth, 1.2f) : 1.2f; }

// History counts for 0.9 only if fog ran last frame with exactly the same far depth. The far depth
// enters the logarithmic depth term of the parameters, so a volume made with another value would
// not line up with this frame's slices; going from 100 to 101 gives weight 0.
float fog_history_weight(float far_depth, const FogRuntime& rt) {
    return rt.active_last_frame && far_depth == rt.prev_far ? 0.9f : 0.0f;
}

// Element 11 of a column-major projection is -1 for a right-handed perspective and 0 for an
// orthographic one, so the -0.5 test lets perspective cameras through. A NaN density also turns
// fog off.
bool fog_runs(const FogSettings& s, const Mat4& proj, bool pt_owns_frame) {
    return s.density > 0.0f && s.enabled && proj[11] < -0.5f && !pt_owns_frame;
}

// Inverts by transposing the rotation, which holds only for a view made of rotation and
// translation. Scale or shear in the view would give a wrong result.
Mat4 fog_inverse_view(const Mat4& v) {
    Mat4 out{};
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) out[c * 4 + r] = v[r * 4 + c];
    // The translation is minus the transposed rotation times the view's translation, which is the
    // camera position. An unrotated view with translation (0, 0, -5) gives (0, 0, 5).
    for (int r = 0; r < 3; ++r) out[12 + r] = -(v[r * 4 + 0] * v[12] + v[r * 4 + 1] * v[13] + v[r * 4 + 2] * v[14]);
    out[15] = 1.0f;
    return out;
}

using uniform_bytes::put;

// Writes the uniform block at fixed byte offsets, which have to agree with the struct the shaders
// declare. Three matrices follow the first two at 128, 192 and 256, then come rows of four floats,
// and the lights start at 464. Bytes that no write reaches stay zero.
std::array<uint8_t, kFogParamsBytes> fog_params_bytes(const FogSettings& s, const FogRuntime& rt, const FogFrame& f,
                                                      float history_weight, const FogLightSelection& lights) {
    std::array<uint8_t, kFogParamsBytes> out{};
    uint8_t* b = out.data();
    const Mat4 inv_view = fog_inverse_view(f.view);
    std::memcpy(b + 0, inv_view.data(), 64);
    std::memcpy(b + 64, f.prev_view_proj.data(), 64);
    for (int i = 0; i < 3; ++i) std::memcpy(b + 128 + 64 * i, f.cascade_vps[size_t(i)].data(), 64);
    put(b, 320, {f.cascade_splits[0], f.cascade_splits[1], f.cascade_splits[2], f.cascades_available ? 1.0f : 0.0f});
    // The projection's x and y scales and its off-centre terms, enough to go between view-space
    // and screen x and y without the whole matrix. Elements 10 and 14 in a later row do the same
    // for depth.
    put(b, 336, {f.proj[0], f.proj[5], f.proj[8], f.proj[9]});
    const float far = fog_far_depth(s);
    // The logarithm of far over near is computed once here. It uses the clamped far depth, not the
    // raw setting.
    put(b, 352, {kFogNear, far, std::log(far / kFogNear), history_weight});
    put(b, 368, {f.proj[10], f.proj[14], float(rt.counter), float(lights.count)});
    put(b, 384, {float(kFogGrid[0]), float(kFogGrid[1]), float(kFogGrid[2]), 0.0f});
    put(b, 400, {s.density, s.height_reference, s.falloff, s.anisotropy});
    put(b, 416, {s.ambient[0], s.ambient[1], s.ambient[2], 0.0f});
    const auto& d = f.sun_dir;
    const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    std::array<float, 3> dir{};
    // A sun direction too short to normalise stays zero, and the scatter strength below is zeroed
    // with it.
    if (len >= 1e-6f) dir = {d[0] / len, d[1] / len, d[2] / len};
    put(b, 432, {dir[0], dir[1], dir[2], 0.0f});
    // The division by 4 pi spreads the light evenly over the full sphere of directions: a scatter
    // of 1 with intensity 12.566 gives about 1. Negative and NaN results become zero on the next
    // line, so they cannot darken or poison the volume.
    float sc = s.sun_scatter * f.sun_intensity / (4.0f * std::numbers::pi_v<float>);
    if (len < 1e-6f || !(sc > 0.0f)) sc = 0.0f;
    put(b, 448, {f.sun_color[0] * sc, f.sun_color[1] * sc, f.sun_color[2] * sc, sc});
    // Each light takes 32 bytes, position and range first, then colour, so light 1 sits at 496 and
    // 512. All slots are copied, and the count in the row at 368 tells how many were selected.
    for (uint32_t i = 0; i < kFogMaxLights; ++i) {
        std::memcpy(b + 464 + 32 * i, lights.lights[i].pos_range.data(), 16);
        std::memcpy(b + 480 + 32 * i, lights.lights[i].color.data(), 16);
    }
    return out;
}

// Joins the shared header to one of three named bodies, so the three shaders see the same
// declarations. An unknown name ends in stop.
std::string fog_shader_text(std::string_view body) {
    std::string s(post_wgsl::vfog_header);
    if (body == "scatter")
        s += post_wgsl::vfog_scatter;
    else if (body == "integrate")
        s += post_wgsl::vfog_integrate;
    else if (body == "apply")
        s += post_wgsl::vfog_apply;
    else
        stop("fog shader body '" + std::string(body) + "' exists");
    return s;
}

// Creates the objects that last across frames. The cascade view and comparison sampler are bound
// into the scatter groups here, so replacing either one calls for new groups. The apply group is
// left out because the scene depth arrives only when a frame is recorded.
FogResources fog_resources_create(const gpu::Device& device, const gpu::TextureView& cascades,
                                  const gpu::Sampler& comparison_sampler) {
    using gpu::ShaderStage;
    using gpu::TextureViewDimension;
    FogResources f;
    // Both usages are needed because each volume is written as a storage texture in one pass and
    // read as an ordinary texture in another.
    const gpu::TextureUsage usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::StorageBinding;
    const gpu::Extent3d size{kFogGrid[0], kFogGrid[1], kFogGrid[2]};
    const char* names[2] = {"vfog_scatter_0", "vfog_scatter_1"};
    for (int i = 0; i < 2; ++i) {
        f.scatter[i] = device.create_texture({.label = names[i],
                                              .size = size,
                                              .dimension = gpu::TextureDimension::D3,
                                              .format = gpu::TextureFormat::Rgba16Float,
                                              .usage = usage});
        f.scatter_views[i] = f.scatter[i].create_view();
    }
    f.integrated = device.create_texture({.label = "vfog_integrated",
                                          .size = size,
                                          .dimension = gpu::TextureDimension::D3,
                                          .format = gpu::TextureFormat::Rgba16Float,
                                          .usage = usage});
    f.integrated_view = f.integrated.create_view();
    f.sampler = device.create_sampler({.label = "vfog_sampler",
                                       .mag_filter = gpu::FilterMode::Linear,
                                       .min_filter = gpu::FilterMode::Linear,
                                       .lod_min_clamp = 0.0f,
                                       .lod_max_clamp = 32.0f});
    f.params = device.create_buffer(
        {.label = "vfog_params",
         .size = kFogParamsBytes,
         .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst | gpu::BufferUsage::CopySrc});  // readable back
    const ShaderStage C = ShaderStage::Compute, F = ShaderStage::Fragment;
    const gpu::BindGroupLayoutEntry params_c{
        .binding = 0, .visibility = C, .buffer = {.type = gpu::BufferBindingType::Uniform}};
    const gpu::BindGroupLayoutEntry params_f{
        .binding = 0, .visibility = F, .buffer = {.type = gpu::BufferBindingType::Uniform}};
    auto storage = [&](uint32_t b) {
        return gpu::BindGroupLayoutEntry{.binding = b,
                                         .visibility = C,
                                         .storage_texture = {.access = gpu::StorageTextureAccess::WriteOnly,
                                                             .format = gpu::TextureFormat::Rgba16Float,
                                                             .view_dimension = TextureViewDimension::D3}};
    };
    f.scatter_layout = device.create_bind_group_layout(
        {.label = "vfog_scatter_layout",
         .entries = {
             params_c,
             {.binding = 1,
              .visibility = C,
              .texture = {.sample_type = gpu::TextureSampleType::Depth,
                          .view_dimension = TextureViewDimension::D2Array}},
             {.binding = 2, .visibility = C, .sampler = {.type = gpu::SamplerBindingType::Comparison}},
             {.binding = 3,
              .visibility = C,
              .texture = {.sample_type = gpu::TextureSampleType::Float, .view_dimension = TextureViewDimension::D3}},
             {.binding = 4, .visibility = C, .sampler = {.type = gpu::SamplerBindingType::Filtering}},
             storage(5)}});
    // This layout has no sampler, so the scatter volume is read by texel and can be declared
    // unfilterable. The scatter and apply layouts bind a filtering sampler and need the filterable
    // type.
    f.integrate_layout = device.create_bind_group_layout(
        {.label = "vfog_integrate_layout",
         .entries = {params_c,
                     {.binding = 1,
                      .visibility = C,
                      .texture = {.sample_type = gpu::TextureSampleType::UnfilterableFloat,
                                  .view_dimension = TextureViewDimension::D3}},
                     storage(2)}});
    f.apply_layout = device.create_bind_group_layout(
        {.label = "vfog_apply_layout",
         .entries = {
             params_f,
             {.binding = 1, .visibility = F, .texture = {.sample_type = gpu::TextureSampleType::Depth}},
             {.binding = 2,
              .visibility = F,
              .texture = {.sample_type = gpu::TextureSampleType::Float, .view_dimension = TextureViewDimension::D3}},
             {.binding = 3, .visibility = F, .sampler = {.type = gpu::SamplerBindingType::Filtering}}}});
    const gpu::ShaderModule scatter =
        device.create_shader_module({.label = "vfog_scatter_shader", .code = fog_shader_text("scatter")});
    const gpu::ShaderModule integrate =
        device.create_shader_module({.label = "vfog_integrate_shader", .code = fog_shader_text("integrate")});
    const gpu::ShaderModule apply =
        device.create_shader_module({.label = "vfog_apply_shader", .code = fog_shader_text("apply")});
    f.scatter_pipeline =
        device.create_compute_pipeline({.label = "vfog_scatter_pipeline",
                                        .layout = device.create_pipeline_layout(
                                            {.label = "vfog_scatter_pl", .bind_group_layouts = {f.scatter_layout}}),
                                        .module = scatter,
                                        .entry_point = "cs_main"});
    f.integrate_pipeline =
        device.create_compute_pipeline({.label = "vfog_integrate_pipeline",
                                        .layout = device.create_pipeline_layout(
                                            {.label = "vfog_integrate_pl", .bind_group_layouts = {f.integrate_layout}}),
                                        .module = integrate,
                                        .entry_point = "cs_main"});
    gpu::ColorTargetState target{.format = gpu::TextureFormat::Rgba16Float};
    // The result is fog colour plus scene colour times the fog's alpha, so alpha acts as the share
    // of the scene that still shows through: fog 0.2 with alpha 0.75 over scene 1.0 gives 0.95.
    // The alpha factors leave the target's own alpha unchanged.
    target.blend =
        gpu::BlendState{.color = {gpu::BlendOperation::Add, gpu::BlendFactor::One, gpu::BlendFactor::SrcAlpha},
                        .alpha = {gpu::BlendOperation::Add, gpu::BlendFactor::Zero, gpu::BlendFactor::One}};
    f.apply_pipeline = device.create_render_pipeline(
        {.label = "vfog_apply_pipeline",
         .layout = device.create_pipeline_layout({.label = "vfog_apply_pl", .bind_group_layouts = {f.apply_layout}}),
         .vertex = {.module = apply, .entry_point = "vs_main"},
         .fragment = gpu::FragmentState{.module = apply, .entry_point = "fs_main", .targets = {target}}});
    // Scatter group i reads volume i as history and writes volume 1 - i. The two must differ,
    // since WebGPU does not allow a texture to be sampled and written as storage in the same
    // dispatch.
    for (int i = 0; i < 2; ++i) {
        f.scatter_bgs[i] =
            device.create_bind_group({.label = "vfog_scatter_bg",
                                      .layout = f.scatter_layout,
                                      .entries = {{.binding = 0, .buffer = f.params},
                                                  {.binding = 1, .texture_view = cascades},
                                                  {.binding = 2, .sampler = comparison_sampler},
                                                  {.binding = 3, .texture_view = f.scatter_views[i]},
                                                  {.binding = 4, .sampler = f.sampler},
                                                  {.binding = 5, .texture_view = f.scatter_views[1 - i]}}});
        // Integrate group i reads the volume scatter group i wrote.
        f.integrate_bgs[i] =
            device.create_bind_group({.label = "vfog_integrate_bg",
                                      .layout = f.integrate_layout,
                                      .entries = {{.binding = 0, .buffer = f.params},
                                                  {.binding = 1, .texture_view = f.scatter_views[1 - i]},
                                                  {.binding = 2, .texture_view = f.integrated_view}}});
    }
    return f;
}

// Records the three passes in dependency order, each reading what the one before wrote. The
// parameters go through the queue rather than the encoder, so they land before the encoder's
// commands are submitted; recording twice before one submit would leave both sets of passes with
// the last parameters.
void fog_record(FogResources& f, const gpu::Device& device, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                Profiler& profiler, const std::array<uint8_t, kFogParamsBytes>& params, uint32_t counter_before,
                const gpu::TextureView& scene_depth, const gpu::TextureView& composed) {
    queue.write_buffer(f.params, 0, params.data(), params.size());
    // Built on first use and then reused, so a different scene_depth takes effect only after
    // f.apply_bg has been cleared.
    if (!f.apply_bg) {
        f.apply_bg = device.create_bind_group({.label = "vfog_apply_bg",
                                               .layout = f.apply_layout,
                                               .entries = {{.binding = 0, .buffer = f.params},
                                                           {.binding = 1, .texture_view = scene_depth},
                                                           {.binding = 2, .texture_view = f.integrated_view},
                                                           {.binding = 3, .sampler = f.sampler}}});
    }
    if (!f.scatter_pipeline || !f.integrate_pipeline || !f.apply_pipeline) stop("created above");
    if (!f.apply_bg) stop("built above");
    // An odd counter reads volume 0 and writes 1, an even one the reverse.
    const uint32_t g = (counter_before & 1u) ? 0u : 1u;
    {
        gpu::ComputePassDescriptor d{.label = "vfog_scatter"};
        d.timestamp_writes = profiler_pass_timestamps(profiler, "vfog_scatter");
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass(d);
        pass.set_pipeline(f.scatter_pipeline);
        pass.set_bind_group(0, f.scatter_bgs[g]);
        // The group counts here and in the integrate pass are plain numbers, not derived from
        // kFogGrid. A change to the grid or to a shader's workgroup size has to be carried over to
        // them.
        pass.dispatch_workgroups(40, 23, 16);
        pass.end();
    }
    {
        gpu::ComputePassDescriptor d{.label = "vfog_integrate"};
        d.timestamp_writes = profiler_pass_timestamps(profiler, "vfog_integrate");
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass(d);
        pass.set_pipeline(f.integrate_pipeline);
        pass.set_bind_group(0, f.integrate_bgs[g]);
        pass.dispatch_workgroups(20, 12, 1);
        pass.end();
    }
    // The scene colour has to be loaded, not cleared, because the blend multiplies what is already
    // in the target.
    gpu::RenderPassDescriptor d{
        .label = "vfog_apply",
        .color_attachments = {{.view = composed, .load_op = gpu::LoadOp::Load, .store_op = gpu::StoreOp::Store}}};
    d.timestamp_writes = profiler_pass_timestamps(profiler, "vfog_apply");
    gpu::RenderPassEncoder pass = encoder.begin_render_pass(d);
    pass.set_pipeline(f.apply_pipeline);
    pass.set_bind_group(0, f.apply_bg);
    // The pipeline has no vertex buffers, so vs_main works out the three positions from the vertex
    // index.
    pass.draw(3, 1, 0, 0);
    pass.end();
}

}  // namespace alder
