/*
 * Turns the HDR image into the displayed one with a single full-screen draw, then lets the 2D
 * batch draw over it. Settings are packed into sixteen floats, which are both uploaded as the
 * uniform and reduced to a key that picks a pipeline. The packing, the key and the pipeline
 * constants therefore rely on one agreed order of indexes and bits. Pipelines and bind groups are
 * made on demand and kept in CompositeResources, so new target views take effect only after
 * composite_bind_groups_reset.
 */
#include "engine/renderer/post/final_composite.hpp"

#include <cmath>
#include <string>

#include "base/stop.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/post/tonemap_lut.hpp"

namespace alder {
namespace post_wgsl {
extern const std::string_view composite;
}  // namespace post_wgsl

namespace {

// Unpacks a key into the shader's pipeline constants. Key 33, for example, is binary 100001: the
// low two bits give tone curve 1, and bit 5 (i = 3) switches on COMPOSITE_SHARPEN.
gpu::RenderPipelineDescriptor composite_pipeline_desc(const CompositeResources& c, uint32_t key) {
    // Name i belongs to key bit 2 + i, so this order must match the `on` array in
    // composite_variant_key; a swap would compile and switch on the wrong step.
    static constexpr const char* kSwitches[] = {
        "COMPOSITE_AUTO_EXPOSURE", "COMPOSITE_OCCLUSION",     "COMPOSITE_ABERRATION", "COMPOSITE_SHARPEN",
        "COMPOSITE_PATH_TRACED",   "COMPOSITE_CAMERA_MOTION", "COMPOSITE_SATURATION", "COMPOSITE_GRADE",
        "COMPOSITE_VIGNETTE",      "COMPOSITE_GRAIN"};
    std::vector<gpu::ConstantEntry> constants{{"COMPOSITE_TONEMAP", double(key & 3u)}};
    for (uint32_t i = 0; i < std::size(kSwitches); ++i)
        constants.push_back({kSwitches[i], ((key >> (2 + i)) & 1u) ? 1.0 : 0.0});
    return {
        .label = "composite_pipeline",
        .layout = c.pl_layout,
        .vertex = {.module = c.shader, .entry_point = "vs_main"},
        .fragment = gpu::FragmentState{.module = c.shader,
                                       .entry_point = "fs_main",
                                       .constants = std::move(constants),
                                       .targets = {{.format = c.output_format, .write_mask = gpu::ColorWrites::All}}}};
}

}  // namespace

std::string composite_shader_text() {
    return std::string(tonemap_library_wgsl()) + "\n" + std::string(post_wgsl::composite);
}

// The shader, pipeline layout and output format must be set before the first variant is requested,
// since composite_pipeline_desc reads them from `c`. The bind groups stay empty until
// final_composite_record fills them.
CompositeResources composite_resources_create(const gpu::Device& device, gpu::TextureFormat output_format,
                                              const std::function<void()>& between) {
    CompositeResources c;
    c.shader = device.create_shader_module({.label = "composite_shader", .code = composite_shader_text()});
    if (between) between();
    const gpu::ShaderStage f = gpu::ShaderStage::Fragment;
    auto tex = [&](uint32_t b, gpu::TextureSampleType t, gpu::TextureViewDimension dim) {
        return gpu::BindGroupLayoutEntry{
            .binding = b, .visibility = f, .texture = {.sample_type = t, .view_dimension = dim}};
    };
    auto samp = [&](uint32_t b) {
        return gpu::BindGroupLayoutEntry{
            .binding = b, .visibility = f, .sampler = {.type = gpu::SamplerBindingType::Filtering}};
    };
    using SD = gpu::TextureViewDimension;
    using ST = gpu::TextureSampleType;
    // The binding numbers must match the entries made in final_composite_record. Depth has its own
    // sample type, and the tonemap and grade tables are 3D. Bindings 1, 4 and 6 are separate in
    // the shader but receive the same sampler.
    c.layout = device.create_bind_group_layout(
        {.label = "composite_layout",
         .entries = {tex(0, ST::Float, SD::D2),
                     samp(1),
                     {.binding = 2, .visibility = f, .buffer = {.type = gpu::BufferBindingType::Uniform}},
                     tex(3, ST::Float, SD::D2),
                     samp(4),
                     tex(5, ST::Float, SD::D2),
                     samp(6),
                     tex(7, ST::Depth, SD::D2),
                     tex(8, ST::Float, SD::D3),
                     tex(9, ST::Float, SD::D3)}});
    c.pl_layout = device.create_pipeline_layout({.label = "composite_pl_layout", .bind_group_layouts = {c.layout}});
    c.output_format = output_format;
    // Default settings give tone 1 and a sharpen of 0.5 with the other steps off, so this makes
    // key 1 + 32 = 33, the first entry of `variants`.
    composite_variant_pipeline(c, device, composite_variant_key(composite_params_pack({}, 0, 0, {})));
    c.pipeline = c.variants.front().second;
    c.sampler = device.create_sampler({.label = "composite_sampler",
                                       .mag_filter = gpu::FilterMode::Linear,
                                       .min_filter = gpu::FilterMode::Linear,
                                       .mipmap_filter = gpu::MipmapFilterMode::Nearest,
                                       .lod_min_clamp = 0.0f,
                                       .lod_max_clamp = 32.0f});
    c.uniform_buffer = device.create_buffer({.label = "composite_uniform_buffer",
                                             .size = 64,
                                             .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    return c;
}

// A filled slot ignores the views passed to final_composite_record, so without this call the old
// targets would stay bound. Each emptied slot is rebuilt the next time it is used.
void composite_bind_groups_reset(CompositeResources& c) {
    for (gpu::BindGroup& g : c.bind_groups) g = {};
}

// An effect needs both its switch and a strength above zero; one that is enabled at strength 0
// falls through to the next test.
uint32_t composite_source_variant(const CompositeSourceState& s) {
    if (s.sharpen_pass_strength > 0.0f) return 7;
    if (s.subsurface_on && s.subsurface_strength > 0.0f) return 6;
    if (s.motion_blur_on && s.motion_blur_strength > 0.0f) return 5;
    if (s.dof_on && s.dof_strength > 0.0f) return 4;
    // At scale 0.7 with TAA on, reconstruction gives 2 or 3 by history index, while without it the
    // result is 1. The 0.999 limit lets a scale that rounds just below 1 count as full size.
    if (s.taa_enabled && (s.dynamic_resolution_scale >= 0.999f || s.taa_reconstruct))
        return s.taa_history_index != 0 ? 3 : 2;
    if (s.dynamic_resolution_scale < 0.999f) return 1;
    return 0;
}

// Returns a flag, not an amount: the first differing element ends the search. Frame counts 0 to 3
// report no motion whatever the matrices hold.
float composite_camera_motion(uint32_t taa_frame_count, const Mat4& view, const Mat4& prev_view, const Mat4& proj,
                              const Mat4& prev_proj) {
    if (taa_frame_count < 4) return 0.0f;
    for (int i = 0; i < 16; ++i) {
        if (std::fabs(view[i] - prev_view[i]) > 1e-6f || std::fabs(proj[i] - prev_proj[i]) > 1e-6f) return 1.0f;
        // A NaN element differs from everything.
        if (view[i] != view[i] || proj[i] != proj[i]) return 1.0f;
    }
    return 0.0f;
}

// The positions are a contract with composite_variant_key and the shader's uniform, so a value
// can't be moved here alone. Integers travel as floats, which are exact up to 16777216; a larger
// TAA frame count is rounded.
std::array<float, 16> composite_params_pack(const PostSettings& s, float camera_motion, float path_tracing_session,
                                            const CompositeGrade& grade) {
    const bool auto_exposure = s.auto_exposure_requested && s.auto_exposure_active;
    return {float(s.tonemap_mode),
            auto_exposure ? 1.0f : 0.0f,
            s.manual_exposure,
            s.exposure_key,
            s.chromatic_aberration,
            s.vignette_strength,
            s.vignette_softness,
            s.film_grain,
            float(s.taa_frame_count),
            s.composite_sharpen,
            camera_motion,
            path_tracing_session,
            s.output_saturation,
            grade.strength,
            float(grade.edge),
            s.ao_on ? 1.0f : 0.0f};
}

uint32_t composite_variant_key(const std::array<float, 16>& p) {
    // The same tests as the shader's, on the same 32-bit values (NaN fails every comparison).
    const uint32_t tone = p[0] < 0.5f ? 0u : p[0] > 1.5f ? 2u : 1u;
    // The order follows kSwitches, not the indexes of `p`, which is why occlusion (15) comes
    // second. Saturation counts as off within 0.0001 of 1, so rounding does not select another
    // pipeline.
    const bool on[10] = {p[1] >= 0.5f,
                         p[15] != 0.0f,
                         p[4] > 0.0f,
                         p[9] > 0.0f,
                         p[11] > 0.5f,
                         p[10] > 0.5f,
                         std::fabs(p[12] - 1.0f) > 0.0001f,
                         p[13] > 0.0f,
                         p[5] > 0.0f,
                         p[7] > 0.0f};
    uint32_t key = tone;
    // The tone takes bits 0-1, so flag i lands on bit 2 + i and the last, grain, on bit 11.
    for (uint32_t i = 0; i < 10; ++i) key |= (on[i] ? 1u : 0u) << (2 + i);
    return key;
}

// Searches the list and appends on a miss, so it grows by one entry per distinct key. The
// reference is to the object behind the stored pointer, so later growth of the vector does not
// invalidate it.
LazyPipeline& composite_variant_pipeline(CompositeResources& c, const gpu::Device& device, uint32_t key) {
    for (const auto& [k, p] : c.variants)
        if (k == key) return *p;
    c.variants.emplace_back(key, lazy_render_pipeline_new(device, composite_pipeline_desc(c, key)));
    return *c.variants.back().second;
}

bool final_composite_record(CompositeResources& c, const gpu::Device& device, const gpu::Queue& queue,
                            gpu::CommandEncoder& encoder, Profiler& profiler, const std::array<float, 16>& params,
                            uint32_t variant, uint32_t exposure_slot, const CompositeInputs& in,
                            const gpu::TextureView& output, Renderer* overlay) {
    profiler_begin_scope(profiler, "post_fx");
    queue.write_buffer(c.uniform_buffer, 0, params.data(), 64);
    // There are two slots per variant, one for each parity of the exposure slot. Variant 7 with
    // exposure slot 1 gives 1 + 14 = 15, the last valid slot; variant 8 would give 16 and is
    // stopped before it indexes past the array.
    const uint32_t slot = (exposure_slot & 1u) + 2u * variant;
    if (slot >= kCompositeBindGroupSlots) stop("composite bind-group slot below 16");
    if (!c.bind_groups[slot]) {
        c.bind_groups[slot] = device.create_bind_group({.label = "composite_bg",
                                                        .layout = c.layout,
                                                        .entries = {{.binding = 0, .texture_view = in.source},
                                                                    {.binding = 1, .sampler = c.sampler},
                                                                    {.binding = 2, .buffer = c.uniform_buffer},
                                                                    {.binding = 3, .texture_view = in.exposure},
                                                                    {.binding = 4, .sampler = c.sampler},
                                                                    {.binding = 5, .texture_view = in.ssao},
                                                                    {.binding = 6, .sampler = c.sampler},
                                                                    {.binding = 7, .texture_view = in.depth},
                                                                    {.binding = 8, .texture_view = in.tonemap},
                                                                    {.binding = 9, .texture_view = in.grade}}});
        c.bind_group_builds = c.bind_group_builds == UINT32_MAX ? c.bind_group_builds : c.bind_group_builds + 1;
    }
    gpu::RenderPassDescriptor d{.label = "alder_composite_pass"};
    d.color_attachments.push_back(
        {.view = output, .load_op = gpu::LoadOp::Clear, .store_op = gpu::StoreOp::Store, .clear_value = {0, 0, 0, 0}});
    d.timestamp_writes = profiler_pass_timestamps(profiler, "final_composite_pass");
    gpu::RenderPassEncoder pass = encoder.begin_render_pass(d);
    pass.set_pipeline(composite_variant_pipeline(c, device, composite_variant_key(params)).render_pipeline());
    if (!c.bind_groups[slot]) stop("final composite bind group was initialized");
    pass.set_bind_group(0, c.bind_groups[slot]);
    pass.draw(3, 1, 0, 0);
    bool overlay_drawn = false;
    // The overlay shares the open pass, so it must be drawn before the pass ends. Its profiler
    // scope nests inside "post_fx" and closes first.
    if (overlay) {
        profiler_begin_scope(profiler, "overlay_2d");
        overlay_drawn = overlay_2d_draw(*overlay, pass);
        profiler_end_scope(profiler, "overlay_2d");
    }
    pass.end();
    profiler_end_scope(profiler, "post_fx");
    return overlay_drawn;
}

// Binds the persistent buffers without uploading, so the batch's data has to reach them
// separately. Vertices without indices lead to the stop, not to a false return.
bool overlay_2d_draw(Renderer& r, gpu::RenderPassEncoder& pass) {
    const Batch2D& b = r.batch_2d;
    if (b.vertices.empty()) return false;
    const uint64_t vb = uint64_t(b.vertices.size()) * sizeof(Vertex2D);
    const uint64_t ib = uint64_t(b.indices.size()) * sizeof(uint32_t);
    if (vb == 0 || ib == 0) stop("buffer slices can not be empty");
    pass.set_pipeline(r.pipeline_2d->render_pipeline());
    pass.set_vertex_buffer(0, r.persistent_vb_2d.buffer, 0, vb);
    pass.set_index_buffer(r.persistent_ib_2d.buffer, gpu::IndexFormat::Uint32, 0, ib);
    const auto& textures = r.texture_store.bind_groups;
    const uint32_t index_count = static_cast<uint32_t>(b.indices.size());
    bool texture_bound = false;
    for (size_t i = 0; i < b.segments.size(); ++i) {
        const DrawSegment2D& s = b.segments[i];
        const uint32_t first = s.first_index;
        // A segment ends where the next one starts, and the last at the index count. Starts 0, 6
        // and 6 over 12 indices give 0-6, 6-6 and 6-12, so the middle one is skipped.
        const uint32_t end = i + 1 < b.segments.size() ? b.segments[i + 1].first_index : index_count;
        if (end == first) continue;
        // With starts out of order, the unsigned end - first would wrap to a huge index count.
        if (end < first) continue;
        if (s.camera_id >= r.camera_bind_groups.size()) stop("2D segment camera id below the camera bind groups");
        pass.set_bind_group(0, r.camera_bind_groups[s.camera_id]);
        // A segment with an unknown texture id keeps the texture bound by an earlier segment.
        if (s.texture_id < textures.size()) {
            pass.set_bind_group(1, textures[s.texture_id]);
            texture_bound = true;
        } else if (!texture_bound && !textures.empty()) {
            // Nothing to keep yet: the white texture.
            pass.set_bind_group(1, textures[0]);
            texture_bound = true;
        }
        pass.draw_indexed(end - first, 1, first, 0, 0);
    }
    return true;
}

bool overlay_2d_record(Renderer& r, gpu::CommandEncoder& encoder, Profiler& profiler, const gpu::TextureView& output) {
    profiler_begin_scope(profiler, "overlay_2d");
    // Tested before the pass begins, so an empty batch records nothing; the scope opened above
    // must still be closed. It also means the draw below has vertices, so its result can be
    // ignored.
    if (r.batch_2d.vertices.empty()) {
        profiler_end_scope(profiler, "overlay_2d");
        return false;
    }
    gpu::RenderPassDescriptor d{.label = "alder_2d_pass"};
    // Load keeps the image already in the output under the overlay, where the composite pass
    // clears it.
    d.color_attachments.push_back({.view = output, .load_op = gpu::LoadOp::Load, .store_op = gpu::StoreOp::Store});
    d.timestamp_writes = profiler_pass_timestamps(profiler, "overlay_2d_pass");
    gpu::RenderPassEncoder pass = encoder.begin_render_pass(d);
    overlay_2d_draw(r, pass);
    pass.end();
    profiler_end_scope(profiler, "overlay_2d");
    return true;
}

}  // namespace alder
