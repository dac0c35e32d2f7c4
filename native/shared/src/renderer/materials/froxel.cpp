/*
 * Sets up and records the compute pass that assigns point lights to the cells of the froxel grid.
 * froxel_assign_create makes the buffers, the bind group and a lazily built pipeline;
 * froxel_assign_pass then turns one frame's matrices, surface size and lights into two byte
 * blocks, which froxel_assign_record uploads ahead of the dispatch. The CPU fills only the
 * parameter and light buffers here, while the counts and indices are storage bindings of the
 * shader. The block builders are plain functions of their inputs, and they clamp bad sizes, counts
 * and projections before anything is uploaded.
 */
#include "engine/renderer/materials/froxel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/numeric.hpp"
#include "engine/core/switches.hpp"
#include "platform/os/os.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/uniform_bytes.hpp"
#include "engine/renderer/materials/scene_shader.hpp"

namespace alder {

bool froxel_resources_allowed(const gpu::Limits& limits) {
    auto v = os::env_text("ALDER_DISABLE_FROXEL");
    if (v && *v == "1") return false;
    // The two storage buffers are the counts and the indices. Checking the binding size against
    // the indices covers both, since the counts need 13,824 bytes and the indices 3,538,944.
    return limits.max_storage_buffers_per_shader_stage >= 2 &&
           limits.max_storage_buffer_binding_size >= kFroxelIndicesBytes;
}

FroxelResources froxel_assign_create(const gpu::Device& device) {
    using gpu::BufferUsage;
    FroxelResources f;
    constexpr gpu::ShaderStage kC = gpu::ShaderStage::Compute;
    f.layout = device.create_bind_group_layout(
        {.label = "froxel_assign_layout",
         .entries = {layout_entry::uniform(0, kC, kFroxelParamsBytes), layout_entry::uniform(1, kC, kFroxelLightsBytes),
                     layout_entry::storage(2, kC, false, kFroxelCountsBytes),
                     layout_entry::storage(3, kC, false, kFroxelIndicesBytes)}});
    // Created mapped so that it starts zero-filled.
    f.params = device.create_buffer({.label = "froxel_params",
                                     .size = kFroxelParamsBytes,
                                     .usage = BufferUsage::Uniform | BufferUsage::CopyDst,
                                     .mapped_at_creation = true});
    std::memset(f.params.get_mapped_range(), 0, kFroxelParamsBytes);
    // The buffer has to be unmapped before the queue may write it or a submitted pass may use it.
    f.params.unmap();
    f.lights = device.create_buffer(
        {.label = "froxel_lights", .size = kFroxelLightsBytes, .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
    f.counts = device.create_buffer(
        {.label = "froxel_counts", .size = kFroxelCountsBytes, .usage = BufferUsage::Storage | BufferUsage::CopyDst});
    f.indices =
        device.create_buffer({.label = "froxel_indices", .size = kFroxelIndicesBytes, .usage = BufferUsage::Storage});
    f.bind_group = device.create_bind_group({.label = "froxel_assign_bg",
                                             .layout = f.layout,
                                             .entries = {{.binding = 0, .buffer = f.params},
                                                         {.binding = 1, .buffer = f.lights},
                                                         {.binding = 2, .buffer = f.counts},
                                                         {.binding = 3, .buffer = f.indices}}});
    gpu::ShaderModule module =
        device.create_shader_module({.label = "froxel_assign_shader", .code = std::string(froxel_assign_source())});
    gpu::PipelineLayout pl =
        device.create_pipeline_layout({.label = "froxel_assign_pl_layout", .bind_group_layouts = {f.layout}});
    f.pipeline = lazy_compute_pipeline_new(
        device, {.label = "froxel_assign_pipeline", .layout = pl, .module = module, .entry_point = "cs_main"});
    return f;
}

// In column-major order, p[10] is column 2, row 2 and p[14] is column 3, row 2. A projection with
// near 1, far 3 and ndc_z from 0 to 1 has both at -1.5, so c = -1.5 and d = 1.5; ndc_z 0 then
// gives depth 1 and ndc_z 1 gives depth 3.
std::array<float, 2> froxel_projection_terms(const FroxelMat4& p) {
    // ndc_z = (p22 z + p32) / -z for a view-space z; with the depth D = -z that is
    // D = p32 / (ndc_z + p22), written -d / (ndc_z + c) with c = p22 and d = -p32.
    return {p[10], -p[14]};
}

FroxelDepthRange froxel_depth_range(float c, float d) {
    // NaN-ignoring min and max keep a degenerate projection from reaching the GPU as NaN.
    double e = -double(d) / double(c);
    // e is the depth at ndc_z 0 and f the depth at ndc_z 1. Taking their minimum and maximum makes
    // the order irrelevant, so a reversed projection works too: c = 0.5 and d = -1.5 give e = 3
    // and f = 1, hence near 1 and far 3.
    double f = -double(d) / (1.0 + double(c));
    double near = num::fmax_nan(num::fmin_nan(e, f), 0.001);
    if (!num::finite(near)) near = 0.001;
    double far = num::fmax_nan(e, f);
    // The factor 1.001 keeps far above near, so the logarithm of their ratio in
    // froxel_params_bytes does not become zero. A reversed projection with an infinite far plane,
    // such as c = 0 and d = -0.1, makes e infinite and ends at the 1e9 cap.
    far = num::fmin_nan(num::fmax_nan(far, 1.001 * near), 1e9);
    if (!num::finite(far)) far = 1e9;
    return {static_cast<float>(near), static_cast<float>(far)};
}

// A 1920 x 1080 surface at scale 0.5 gives 960 x 540; scale 0.1 is raised to 0.15 and gives 288 x
// 162. A zero dimension comes out as 1.
std::array<uint32_t, 2> froxel_render_size(uint32_t w, uint32_t h, float scale) {
    double s = num::fmin_nan(num::fmax_nan(scale, 0.15), 1.0);
    if (!num::finite(s)) s = 1.0;
    auto one = [&](uint32_t v) { return std::max<uint32_t>(num::to_u32(std::round(double(v) * s)), 1u); };
    return {one(w), one(h)};
}

uint32_t froxel_light_count(double count) { return std::min(num::to_u32(count), kFroxelMaxLights); }

using uniform_bytes::put;

// The offsets are a fixed layout: view at 0, grid and light count at 64, depth range at 80, screen
// terms at 96, inverse projection at 112, ending at 176. A change here has to be matched by the
// shader's uniform block and kFroxelParamsBytes.
std::array<uint8_t, kFroxelParamsBytes> froxel_params_bytes(const FroxelFrame& fr) {
    std::array<uint8_t, kFroxelParamsBytes> b{};
    put(b.data(), fr.view.data(), 64);
    // The count is capped again because a FroxelFrame can be filled without going through
    // froxel_light_count.
    uint32_t grid[4] = {kFroxelGridX, kFroxelGridY, kFroxelGridZ, std::min(fr.light_count, kFroxelMaxLights)};
    put(b.data() + 64, grid, 16);
    auto [c, d] = froxel_projection_terms(fr.projection);
    FroxelDepthRange r = froxel_depth_range(c, d);
    float range[4] = {r.near, r.far, std::log(r.far / r.near), 0.0f};
    put(b.data() + 80, range, 16);
    // The first two terms are grid cells per pixel: at width 1920 that is 16 / 1920, so pixel 960
    // falls at cell 8. The maximum with 1 avoids a division by zero.
    float screen[4] = {float(kFroxelGridX) / float(std::max(fr.render_width, 1u)),
                       float(kFroxelGridY) / float(std::max(fr.render_height, 1u)), c, d};
    put(b.data() + 96, screen, 16);
    put(b.data() + 112, fr.inverse_projection.data(), 64);
    return b;
}

std::array<uint8_t, kFroxelLightsBytes> froxel_lights_bytes(uint32_t light_count, const uint8_t* point_lights) {
    std::array<uint8_t, kFroxelLightsBytes> b{};
    float count[4] = {float(std::min(light_count, kFroxelMaxLights)), 0, 0, 0};
    put(b.data(), count, 16);
    // All 8,192 bytes are copied whatever the count, so the source must hold 256 records even for
    // three lights. With a null pointer the records stay zero, though the count is still written.
    if (point_lights) put(b.data() + 16, point_lights, 32 * kFroxelMaxLights);
    return b;
}

void froxel_assign_record(FroxelResources& froxel, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                          const std::array<uint8_t, kFroxelParamsBytes>& params,
                          const std::array<uint8_t, kFroxelLightsBytes>& lights) {
    // Queue writes take effect before command buffers submitted after them. Recording this twice
    // ahead of one submit would therefore make both dispatches read the last blocks written.
    queue.write_buffer(froxel.params, 0, params.data(), params.size());
    queue.write_buffer(froxel.lights, 0, lights.data(), lights.size());
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass({.label = "froxel_assign_pass"});
    pass.set_pipeline(froxel.pipeline->compute_pipeline());
    pass.set_bind_group(0, froxel.bind_group);
    // Spread over the 16 x 9 x 24 grid, 72 workgroups come to 4 x 3 x 4 cells each, and 72 x 48 is
    // 3,456. These numbers must change together with the grid constants.
    pass.dispatch_workgroups(4, 3, 6);
    pass.end();
}

bool froxel_assign_pass(FroxelResources& froxel, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                        const FroxelPassInputs& in) {
    // Returning here leaves all buffers with their earlier contents, so the caller has to use the
    // result to know whether this frame's lists were recorded.
    if (skip_list_contains("froxel_assign")) return false;
    auto size = froxel_render_size(in.surface_width, in.surface_height, in.resolution_scale);
    FroxelFrame frame{.view = in.view,
                      .projection = in.projection,
                      .inverse_projection = in.inverse_projection,
                      .render_width = size[0],
                      .render_height = size[1],
                      .light_count = froxel_light_count(in.point_light_count)};
    // Both blocks take the same capped count, so the shader sees one number whether it reads the
    // parameters or the lights.
    froxel_assign_record(froxel, queue, encoder, froxel_params_bytes(frame),
                         froxel_lights_bytes(frame.light_count, in.point_lights));
    return true;
}

}  // namespace alder
