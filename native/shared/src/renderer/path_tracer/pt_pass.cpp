/*
 * Builds the GPU objects of a ray-query path tracer and records its compute work for each frame.
 * pt_objects_create runs first and fills the PtState held by the renderer; pt_pass_run then
 * returns early unless that pipeline and the scene geometry are there. A frame decides whether its
 * history still holds, uploads a PtParams record, traces into one buffer of each history pair
 * while reading the other, and swaps the two through history_index. In mode 2 six filter
 * iterations follow and the last one is dispatched over the render size. Mode 1 instead gathers
 * samples while camera and geometry stand still.
 */
#include "engine/renderer/path_tracer/pt_pass.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "base/stop.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/lighting_upload.hpp"
#include "engine/renderer/core/matrix_bounds.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/gi/embedded_wgsl.hpp"
#include "engine/renderer/path_tracer/embedded_wgsl.hpp"
#include "engine/renderer/path_tracer/pt_geometry.hpp"
#include "engine/renderer/path_tracer/pt_layered.hpp"
#include "platform/gpu/wgsl/wgsl.hpp"

namespace alder {

namespace {

constexpr std::string_view kDiagBegin = kPtDiagnosticsBegin;
constexpr std::string_view kDiagEnd = kPtDiagnosticsEnd;

// The array length of 256 has to agree with the count in pt_tex_layout and with the number of
// views that pt_pass_run puts into pt_tex_bg.
constexpr std::string_view kTexturesOn =
    "const PT_HAS_TEXTURES: bool = true;\n"
    "@group(1) @binding(0) var pt_textures: binding_array<texture_2d<f32>, 256>;\n"
    "fn pt_tex_sample(idx: u32, uv: vec2<f32>) -> vec3<f32> {\n"
    "    return textureSampleLevel(pt_textures[idx], card_samp, uv, 0.0).rgb;\n"
    "}\n";
// Declares the same function without any group 1 binding, so the kernel body can call
// pt_tex_sample in both builds; here each sample is plain white.
constexpr std::string_view kTexturesOff =
    "const PT_HAS_TEXTURES: bool = false;\n"
    "fn pt_tex_sample(idx: u32, uv: vec2<f32>) -> vec3<f32> {\n"
    "    return vec3<f32>(1.0, 1.0, 1.0);\n"
    "}\n";

// Turns NaN and both infinities into 0, because std::clamp passes NaN through and converting NaN
// to an integer is undefined.
float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

// All six buffers get the same size, 16 bytes for each trace pixel. The accum pair is a copy
// target because the denoiser writes its first iteration back into it, and scratch is a copy
// source for that same copy. Bind groups made earlier keep naming the old buffers, so the caller
// has to drop them.
void make_buffers(Renderer& r, PtState& pt, uint64_t bytes) {
    const auto make = [&](const char* label, gpu::BufferUsage usage) {
        return r.device.create_buffer({.label = label, .size = bytes, .usage = usage});
    };
    using U = gpu::BufferUsage;
    pt.accum = {make("pt_accum_a", U::Storage | U::CopyDst | U::CopySrc), make("pt_accum_b", U::Storage | U::CopyDst | U::CopySrc)};
    // Copy-source as well, so that diagnostics can read the history back.
    const U kept = U::Storage | U::CopyDst | U::CopySrc;
    pt.moments = {make("pt_moments_a", kept), make("pt_moments_b", kept)};
    pt.resv = {make("pt_resv_a", kept), make("pt_resv_b", kept)};
    pt.scratch = make("pt_atrous_scratch", U::Storage | U::CopySrc);
    pt.scratch2 = make("pt_atrous_scratch2", U::Storage);
}

// Builds one of two mirrored groups. The buffers at index go to the read-only bindings 8, 18 and
// 20, and their partners at 1 - index go to the writable bindings 13, 19 and 21. With index 0 the
// kernel reads accum[0] and writes accum[1].
gpu::BindGroup make_pt_bg(Renderer& r, PtState& pt, const PtPassInputs& in, uint32_t index) {
    const uint32_t a = index, b = 1 - index;
    if (!pt.tlas || !pt.instance_buffer || !pt.geo_vertices || !pt.geo_indices || !pt.accum[0] || !in.depth ||
        !in.albedo || !in.material || !in.hdr || !in.velocity || !in.shadow_sampler || !in.cascades[0])
        stop("every resource of the path-tracing bind group exists");
    return r.device.create_bind_group({.label = "pt_bg",
                                       .layout = pt.layout,
                                       .entries = {{.binding = 0, .buffer = pt.uniform},
                                                   {.binding = 1, .acceleration_structure = pt.tlas},
                                                   {.binding = 2, .buffer = pt.instance_buffer},
                                                   {.binding = 3, .texture_view = in.depth},
                                                   {.binding = 4, .texture_view = in.albedo},
                                                   {.binding = 5, .texture_view = in.material},
                                                   {.binding = 6, .texture_view = pt.card_fallback},
                                                   {.binding = 7, .sampler = r.alder_sampler},
                                                   {.binding = 8, .buffer = pt.accum[a]},
                                                   {.binding = 9, .texture_view = in.hdr},
                                                   {.binding = 10, .buffer = pt.geo_vertices},
                                                   {.binding = 11, .buffer = pt.geo_indices},
                                                   {.binding = 13, .buffer = pt.accum[b]},
                                                   {.binding = 14, .texture_view = in.cascades[0]},
                                                   {.binding = 15, .texture_view = in.cascades[1]},
                                                   {.binding = 16, .texture_view = in.cascades[2]},
                                                   {.binding = 17, .sampler = in.shadow_sampler},
                                                   {.binding = 18, .buffer = pt.moments[a]},
                                                   {.binding = 19, .buffer = pt.moments[b]},
                                                   {.binding = 20, .buffer = pt.resv[a]},
                                                   {.binding = 21, .buffer = pt.resv[b]},
                                                   {.binding = 22, .texture_view = in.velocity}}});
}

// Fills the kernel's uniform record from the lighting block, the camera and the pass state. It
// reads trace_width, trace_height and accumulation_count from pt, so the caller must have settled
// those for this frame.
PtParams params_for(const Renderer& r, const PtState& pt, const PtPassInputs& in, const Mat4& vp, const Mat4& prev_vp,
                    uint32_t width, uint32_t height) {
    // Zeroing the record first leaves the light slots past the copied count, and the unused fourth
    // components, at 0.
    PtParams p{};
    // The shader computes inv_vp * v; its column layout is the engine's.
    const Mat4 inv = mat4_inverse(vp);
    std::memcpy(p.inv_vp, inv.data(), 64);
    std::memcpy(p.prev_vp, prev_vp.data(), 64);
    const LightingBlock& l = r.lighting;
    for (int i = 0; i < 3; ++i) p.cam_pos[i] = r.camera_position[size_t(i)];
    float sun[3] = {l.f32(lighting_offset::light_dir), l.f32(lighting_offset::light_dir + 4),
                    l.f32(lighting_offset::light_dir + 8)};
    // The floor of 1e-4 avoids dividing by zero: a sun vector of (0, 0, 0) stays (0, 0, 0) instead
    // of becoming NaN. A vector of (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8).
    const float len = std::max(std::sqrt(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2]), 1e-4f);
    const float sun_int = std::max(l.f32(lighting_offset::light_dir + 12), 0.0f);
    const float amb_int = std::max(l.f32(lighting_offset::ambient + 12), 0.0f);
    for (int i = 0; i < 3; ++i) {
        p.sun_dir[i] = sun[i] / len;
        // Colours are sent already multiplied by their intensity, which is floored at 0 above: a
        // channel of 0.5 at intensity 4 is stored as 2.
        p.sun_color[i] = l.f32(lighting_offset::light_color + 4 * size_t(i)) * sun_int;
        p.sky_color[i] = l.f32(lighting_offset::ambient + 4 * size_t(i)) * amb_int;
    }
    p.size[0] = pt.trace_width;
    p.size[1] = pt.trace_height;
    p.size[2] = pt.frame_counter;
    p.size[3] = pt.accumulation_count;
    const float count_f = finite_or_zero(l.f32(lighting_offset::point_light_count));
    // The limit of 16 is the length of PtParams::lights and so bounds the copy at the end of this
    // function. A stored count of 20 gives 16, 2.7 gives 2, and NaN gives 0.
    const uint32_t lights = uint32_t(std::clamp(count_f, 0.0f, 16.0f));
    p.cfg[0] = float(r.pt_mode);
    p.cfg[1] = r.pt_mode == 1 ? 8.0f : 2.0f;
    p.cfg[2] = float(lights);
    p.cfg[3] = r.pt_debug_view;
    // The render size travels next to the trace size in p.size, since the two differ in mode 2.
    p.ext[0] = width;
    p.ext[1] = height;
    p.ext[2] = (r.pt_mode == 2 && in.shadows_enabled) ? 1u : 0u;
    p.ext[3] = (r.pt_mode == 2 && r.restir) ? 1u : 0u;
    std::memcpy(p.shadow_vps, in.shadow_vps.data(), sizeof p.shadow_vps);
    // Each light is a 32-byte PtLight, so three lights copy 96 bytes and a count of 0 copies
    // nothing.
    std::memcpy(p.lights, l.bytes.data() + lighting_offset::point_lights, lights * sizeof(PtLight));
    return p;
}

// The comparison is exact, so 16.5 or NaN selects no dump.
bool dump_view(float v) { return v == 16.0f || v == 17.0f || v == 19.0f || v == 22.0f || v == 23.0f; }

std::string list_text(const float* v, int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
        if (i) s += ", ";
        s += pt_float_text(v[i]);
    }
    return s + "]";
}

// Works in two steps over two qualifying frames. The first creates the readback buffer and records
// a copy, which holds no data until the encoder has been submitted; a later frame maps the buffer
// and writes the text file. The existence of pt.readback tells the steps apart, and dump_written
// stops any further run.
void trace_dump(Renderer& r, PtState& pt, gpu::CommandEncoder& encoder, const gpu::Buffer& written) {
    if (!dump_view(r.pt_debug_view) || pt.accumulation_count < 31 || pt.dump_written) return;
    // At most 4096 pixels of the row are read, which limits the buffer to 65536 bytes.
    const uint64_t texels = std::min<uint32_t>(pt.trace_width, 4096);
    const uint64_t bytes = texels * 16;
    if (!pt.readback) {
        pt.readback = r.device.create_buffer(
            {.label = "pt_readback", .size = bytes, .usage = gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
        // The offset is the start of the middle row. On a 960 by 540 grid that is row 270, so 270
        // * 960 * 16 = 4147200 bytes in, and 15360 bytes are copied.
        encoder.copy_buffer_to_buffer(written, uint64_t(pt.trace_height / 2) * pt.trace_width * 16, pt.readback, 0, bytes);
        return;
    }
    bool done = false, ok = false;
    // The callback writes to locals through references, so this function must not return before it
    // has run. The loop below therefore blocks until the map finishes, whether it succeeds or
    // fails.
    pt.readback.map_async(gpu::MapMode::Read, 0, pt.readback.size(), [&](gpu::MapAsyncStatus s, std::string_view) {
        done = true;
        ok = s == gpu::MapAsyncStatus::Success;
    });
    while (!done) r.device.poll(gpu::PollType::Wait);
    // Set before the result is looked at, so a failed map is not tried again on each later frame.
    pt.dump_written = true;
    if (!ok) return;  // a failed map writes no file
    const auto* f = static_cast<const float*>(pt.readback.get_const_mapped_range());
    // The pixel count comes from the buffer and not from trace_width, which may have changed since
    // the copy was recorded.
    const size_t n = size_t(pt.readback.size() / 16);
    std::string text = "middle row, " + std::to_string(n) + " pixels, mode " + pt_float_text(r.pt_debug_view) + "\n";
    char line[160];
    // One pixel in 64 is printed, so a row of 960 pixels gives 15 lines.
    for (size_t c = 0; c < n; c += 64) {
        std::snprintf(line, sizeof line, "col %zu: %.4f %.4f %.4f %.6f\n", c, double(f[c * 4]), double(f[c * 4 + 1]),
                      double(f[c * 4 + 2]), double(f[c * 4 + 3]));
        text += line;
    }
    const Mat4 vp = mat4_mul(r.camera_matrices[kCamProj], r.camera_matrices[kCamView]);
    const Mat4 inv = mat4_inverse(vp);
    const float clip[4] = {0.0f, 0.0f, 0.998647f, 1.0f};
    float h_cols[4] = {0, 0, 0, 0}, h_rows[4] = {0, 0, 0, 0};
    // Unprojects the same clip point twice: h_cols treats each run of four floats as a column, as
    // the shader does, and h_rows treats it as a row. Printing both beside the camera position
    // lets a reader see which layout yields a sensible world position.
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) {
            h_cols[i] += inv[size_t(k * 4 + i)] * clip[k];
            h_rows[i] += inv[size_t(i * 4 + k)] * clip[k];
        }
    const float p_cols[3] = {h_cols[0] / h_cols[3], h_cols[1] / h_cols[3], h_cols[2] / h_cols[3]};
    const float p_rows[3] = {h_rows[0] / h_rows[3], h_rows[1] / h_rows[3], h_rows[2] / h_rows[3]};
    text += "cpu cam_pos = " + list_text(r.camera_position.data(), 3) + "\n";
    text += "unproject as columns: h=" + list_text(h_cols, 4) + " p=" + list_text(p_cols, 3) + "\n";
    text += "unproject transposed: h=" + list_text(h_rows, 4) + " p=" + list_text(p_rows, 3) + "\n";
    std::set<int64_t> ids;
    size_t misses = 0;
    for (size_t i = 0; i < n; ++i) {
        // A fourth component of 0 marks a miss, and its second component is then left out of the
        // id set.
        if (f[i * 4 + 3] == 0.0f) {
            ++misses;
            continue;
        }
        const float y = f[i * 4 + 1];
        // Converting a float outside the int64 range is undefined, so such values are pinned to
        // the ends of the range and NaN becomes 0. As a float the upper literal rounds to 2^63,
        // the first value that no longer fits. Fractions are cut off, so 3.0 and 3.7 count as one
        // id.
        ids.insert(std::isnan(y) ? 0 : y >= 9.2233720e18f ? INT64_MAX : y <= -9.2233720e18f ? INT64_MIN : int64_t(y));
    }
    text += "distinct hit ids: [";
    bool first = true;
    for (int64_t id : ids) {
        if (!first) text += ", ";
        first = false;
        text += std::to_string(id);
    }
    text += "]\nmisses: " + std::to_string(misses) + "\n";
    // The pointer f is invalid once the buffer is unmapped, so every read from it comes before
    // this line.
    pt.readback.unmap();
    if (std::FILE* out = std::fopen("pt_trace_dump.txt", "w")) {
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
    }
}

}  // namespace

// Cuts out everything from the begin marker through the end marker, both included, and joins the
// rest: text A, begin, B, end, C becomes A followed by C. A body that lacks either marker stops
// the program, but with keep set the markers are not looked for.
std::string pt_kernel_source_of(std::string_view body, bool keep) {
    if (keep) return std::string(body);
    const size_t begin = body.find(kDiagBegin);
    if (begin == std::string_view::npos) stop("PT query diagnostics begin marker");
    const size_t end = body.find(kDiagEnd);
    if (end == std::string_view::npos) stop("PT query diagnostics end marker");
    return std::string(body.substr(0, begin)) + std::string(body.substr(end + kDiagEnd.size()));
}

std::string pt_kernel_source(bool keep) { return pt_kernel_source_of(pt_wgsl::pt_kernel, keep); }

// All three constants are emitted for every fault value, so the kernel can name them
// unconditionally. Without a matching fault they are 1.0, 0.0 and false; Reprojection changes the
// last two together.
std::string pt_test_fault_preamble(PtKernelSwitches::TestFault fault) {
    using F = PtKernelSwitches::TestFault;
    const char* energy = fault == F::BrdfEnergy ? "1.25" : "1.0";
    const char* offset = fault == F::Reprojection ? "0.05" : "0.0";
    const char* bypass = fault == F::Reprojection ? "true" : "false";
    return std::string("const PT_TEST_BRDF_ENERGY_SCALE: f32 = ") + energy + ";\nconst PT_TEST_REPROJECTION_OFFSET: f32 = " +
           offset + ";\nconst PT_TEST_REPROJECTION_BYPASS_VALIDATION: bool = " + bypass + ";\n";
}

std::string pt_kernel_text(std::string_view preamble, const PtKernelSwitches& switches, bool texture_arrays) {
    return pt_kernel_text_of(preamble, switches, texture_arrays, pt_kernel_source(switches.diagnostics));
}

std::string pt_kernel_text_of(std::string_view preamble, const PtKernelSwitches& switches, bool texture_arrays,
                              std::string_view body) {
    // WGSL wants enable directives ahead of all declarations, so this line has to stay first.
    std::string text(wgsl::kRayQueryEnableLine);
    text += preamble;
    text += "\n";
    text += pt_test_fault_preamble(switches.test_fault);
    text += "\n";
    text += gi_wgsl::gi_instance;
    text += "\n";
    text += gi_wgsl::card_lookup;
    text += "\n";
    text += pt_wgsl::pt_records;
    text += body;
    text += "\n";
    // The texture function may follow the body that calls it, because WGSL does not depend on the
    // order of module-scope declarations.
    text += texture_arrays ? kTexturesOn : kTexturesOff;
    return text;
}

// Subtracting the halved size rounds up, so 1279 gives 640 and a size of 1 stays 1 rather than 0.
// Each axis is capped on its own, so the grid can have other proportions than the image: 3440 by
// 1440 becomes 960 by 540.
std::array<uint32_t, 2> pt_trace_size(uint32_t mode, uint32_t width, uint32_t height) {
    if (mode < 2) return {width, height};
    return {std::min(width - width / 2, 960u), std::min(height - height / 2, 540u)};
}

// Both early returns happen before a pipeline is made, and pt_pass_run treats a missing pipeline
// as not ready.
void pt_objects_create(Renderer& r) {
    if (!r.hardware_ray_query) return;
    const gpu::Device& d = r.device;
    // "pt_layout" binds one acceleration structure and nine storage buffers.
    const gpu::Limits limits = d.limits();
    if (limits.max_acceleration_structures_per_shader_stage < 1 || limits.max_storage_buffers_per_shader_stage < 9) {
        // The message appears only if path tracing was asked for; otherwise the limits are of no
        // concern to the user.
        if (r.pt_mode != 0)
            std::fprintf(stderr, "alder: path tracing off: the device allows too few acceleration structures or "
                                 "storage buffers per shader stage\n");
        return;
    }
    PtState& pt = pt_state(r);
    const bool backend_metal = d.adapter_info().backend == gpu::Backend::Metal;
    const std::string_view preamble = backend_metal ? "const ALDER_RAY_QUERY_NEEDS_PROCEED: bool = false;\n"
                                                    : "const ALDER_RAY_QUERY_NEEDS_PROCEED: bool = true;\n";
    pt.kernel_preamble = preamble;
    pt.kernel_shader = d.create_shader_module(
        {.label = "pt_kernel_shader", .code = pt_kernel_text(preamble, r.pt_kernel, r.bindless_textures)});
    using T = gpu::TextureSampleType;
    constexpr gpu::ShaderStage C = gpu::ShaderStage::Compute;
    // These entries must match make_pt_bg in number and kind; 12 is skipped in both places. The
    // last argument separates the read-only half of each history pair from the writable half.
    std::vector<gpu::BindGroupLayoutEntry> e = {
        layout_entry::uniform(0, C),
        {.binding = 1, .visibility = gpu::ShaderStage::Compute, .acceleration_structure = true},
        layout_entry::storage(2, C, true),
        layout_entry::texture(3, C, T::Depth),
        layout_entry::texture(4, C, T::UnfilterableFloat),
        layout_entry::texture(5, C, T::UnfilterableFloat),
        layout_entry::texture(6, C, T::Float),
        layout_entry::sampler(7, C, gpu::SamplerBindingType::Filtering),
        layout_entry::storage(8, C, true),
        layout_entry::storage_texture(9, C, gpu::TextureFormat::Rgba16Float),
        layout_entry::storage(10, C, true),
        layout_entry::storage(11, C, true),
        layout_entry::storage(13, C, false),
        layout_entry::texture(14, C, T::Depth),
        layout_entry::texture(15, C, T::Depth),
        layout_entry::texture(16, C, T::Depth),
        layout_entry::sampler(17, C, gpu::SamplerBindingType::Comparison),
        layout_entry::storage(18, C, true),
        layout_entry::storage(19, C, false),
        layout_entry::storage(20, C, true),
        layout_entry::storage(21, C, false),
        layout_entry::texture(22, C, T::UnfilterableFloat)};
    pt.layout = d.create_bind_group_layout({.label = "pt_layout", .entries = e});
    std::vector<gpu::BindGroupLayout> groups{pt.layout};
    // Group 1 joins the pipeline layout only when the kernel text declares the texture array,
    // which depends on the same flag.
    if (r.bindless_textures) {
        pt.tex_layout = d.create_bind_group_layout(
            {.label = "pt_tex_layout",
             .entries = {{.binding = 0,
                          .visibility = gpu::ShaderStage::Compute,
                          .texture = {.sample_type = T::Float},
                          .count = 256}}});
        groups.push_back(pt.tex_layout);
    }
    pt.pl_layout = d.create_pipeline_layout({.label = "pt_pl_layout", .bind_group_layouts = groups});
    pt.pipeline = lazy_compute_pipeline_new(
        d, {.label = "pt_pipeline", .layout = pt.pl_layout, .module = pt.kernel_shader, .entry_point = "cs_main"});
    pt.uniform = d.create_buffer(
        {.label = "pt_uniform", .size = sizeof(PtParams), .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    // A single white pixel fills binding 6, and also the texture array while the texture store is
    // empty.
    gpu::Texture white = d.create_texture({.label = "pt_card_albedo_fallback",
                                           .size = {1, 1, 1},
                                           .format = gpu::TextureFormat::Rgba8Unorm,
                                           .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
    const uint8_t texel[4] = {255, 255, 255, 255};
    r.queue.write_texture({.texture = white}, texel, 4, {.bytes_per_row = 4, .rows_per_image = 1}, {1, 1, 1});
    pt.card_fallback = white.create_view();

    pt.atrous_shader = d.create_shader_module({.label = "pt_atrous_shader", .code = std::string(pt_wgsl::pt_atrous)});
    // Both denoiser entry points share this layout, so one kind of bind group serves the middle
    // iterations and the final one.
    pt.atrous_layout = d.create_bind_group_layout(
        {.label = "pt_atrous_layout",
         .entries = {layout_entry::uniform(0, C), layout_entry::storage(1, C, true), layout_entry::storage(2, C, false),
                     layout_entry::storage_texture(3, C, gpu::TextureFormat::Rgba16Float),
                     layout_entry::texture(4, C, T::Depth), layout_entry::texture(5, C, T::UnfilterableFloat),
                     layout_entry::storage(6, C, true)}});
    const gpu::PipelineLayout atrous_pl =
        d.create_pipeline_layout({.label = "pt_atrous_pl", .bind_group_layouts = {pt.atrous_layout}});
    pt.atrous_mid = lazy_compute_pipeline_new(
        d, {.label = "pt_atrous_mid", .layout = atrous_pl, .module = pt.atrous_shader, .entry_point = "cs_mid"});
    pt.atrous_final = lazy_compute_pipeline_new(
        d, {.label = "pt_atrous_final", .layout = atrous_pl, .module = pt.atrous_shader, .entry_point = "cs_final"});
    // Each iteration has a buffer of its own because queue writes land before the submitted
    // commands run. With one shared buffer, every dispatch would see the values written last.
    for (size_t i = 0; i < 6; ++i)
        pt.atrous_params[i] = d.create_buffer({.label = "pt_atrous_params_" + std::to_string(i),
                                               .size = sizeof(AtrousParams),
                                               .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
}

std::array<AtrousParams, 6> pt_atrous_params(uint32_t tw, uint32_t th, uint32_t width, uint32_t height) {
    std::array<AtrousParams, 6> out{};
    const float steps[6] = {1, 2, 4, 8, 16, 1};
    // The flag in the second slot is 1 for iteration 0 alone. Iteration 2, for example, gets step
    // 4 and flag 0, and the last iteration returns to step 1.
    for (size_t i = 0; i < 6; ++i)
        out[i] = {{steps[i], i == 0 ? 1.0f : 0.0f, float(tw), float(th)}, {float(width), float(height), 0.0f, 0.0f}};
    return out;
}

// Every early return clears pt_output_ready and path_traced_frame, so a frame without a dispatch
// is not taken for a traced one.
void pt_pass_run(Renderer& r, gpu::CommandEncoder& encoder, Profiler& profiler, const PtPassInputs& in,
                 uint32_t width, uint32_t height) {
    PtState* ptp = r.path_tracer.get();
    const bool ready = r.pt_mode != 0 && r.hardware_ray_query && ptp && ptp->pipeline && ptp->tlas &&
                       ptp->instance_buffer && ptp->geo_vertices && ptp->geo_indices;
    if (!ready) {
        if (ptp) {
            // Samples gathered before the interruption are given up, so tracing starts again from
            // a count of 0.
            ptp->accumulation_count = 0;
            ptp->path_traced_frame = false;
        }
        r.pt_output_ready = false;
        return;
    }
    PtState& pt = *ptp;
    const PtLayeredFeatures layered_features = pt_layered_features(pt, r.bindless_textures);
    const bool layered = pt_layered_prepare(r, pt, layered_features);
    const uint64_t textures = r.texture_store.textures.size();
    // A new texture count or a replaced texture (streaming) leaves the group on stale views.
    if (r.bindless_textures && (textures != pt.tex_bg_count || r.texture_replacements != pt.tex_bg_replacements))
        pt.tex_bg = {};

    const Mat4 vp = mat4_mul(r.camera_matrices[kCamProj], r.camera_matrices[kCamView]);
    bool moved = false;
    // The test is written as a negated <= so that a NaN in either matrix counts as movement. A
    // change of 2e-5 in one element is enough.
    for (size_t i = 0; i < 16; ++i)
        if (!(std::fabs(vp[i] - pt.stored_vp[i]) <= 1e-5f)) moved = true;
    if (moved && r.pt_mode == 1) pt.accumulation_count = 0;
    // Taken before stored_vp is overwritten; in the other order the shader would get the current
    // matrix as the previous one too.
    const Mat4 prev_vp = pt.stored_vp;
    pt.stored_vp = vp;
    if (pt.geometry_generation != pt.pass_generation) {
        pt.pass_generation = pt.geometry_generation;
        // Mode 1 sits out the frame in which the geometry changed, and resumes on a later frame if
        // the camera is still. Mode 2 carries on with its history.
        if (r.pt_mode == 1) {
            pt.accumulation_count = 0;
            pt.path_traced_frame = false;
            r.pt_output_ready = false;
            return;
        }
    } else if (r.pt_mode == 1 && moved) {
        pt.path_traced_frame = false;
        r.pt_output_ready = false;
        return;
    }

    // A zero render size is raised to 1, so the grid and its buffers are never empty.
    const std::array<uint32_t, 2> grid = pt_trace_size(r.pt_mode, std::max(1u, width), std::max(1u, height));
    // Widened before multiplying, because 16384 * 16384 * 16 is 2^32 and would wrap to 0 in 32
    // bits. A grid of 960 by 540 needs 8294400 bytes.
    const uint64_t bytes = uint64_t(grid[0]) * grid[1] * 16;
    pt.trace_width = grid[0];
    pt.trace_height = grid[1];
    // New buffers hold no usable history, so the count and index restart, and both kinds of cached
    // group that name the old buffers are dropped.
    if (!pt.accum[0] || pt.accum[0].size() != bytes) {
        make_buffers(r, pt, bytes);
        pt.pt_bg = {};
        pt.atrous_bg = {};
        pt.accumulation_count = 0;
        pt.history_index = 0;
    }
    // Targets remade (a resize, a scale change) leave the cached groups bound to the old ones.
    const std::array<gpu::TextureView, 6> views{in.depth, in.albedo, in.material, in.hdr, in.velocity, in.cascades[0]};
    if (views != pt.bound_views) {
        pt.pt_bg = {};
        pt.atrous_bg = {};
        pt.bound_views = views;
    }
    // Has to follow the size and restart steps above, so that the shader sees the final grid and
    // count for this frame.
    const PtParams params = params_for(r, pt, in, vp, prev_vp, width, height);
    r.queue.write_buffer(pt.uniform, 0, &params, sizeof params);
    // Both directions are cached, so swapping the history needs no new group on the next frame.
    for (uint32_t i = 0; i < 2; ++i)
        if (!pt.pt_bg[i]) pt.pt_bg[i] = make_pt_bg(r, pt, in, i);
    if (r.bindless_textures && !pt.tex_bg) {
        // All 256 slots are filled, as the layout asks. With 10 textures, slots 10 to 255 repeat
        // texture 0; textures from index 256 on are not bound.
        std::vector<gpu::TextureView> views(256);
        gpu::TextureView fallback = r.texture_store.textures.empty() ? pt.card_fallback
                                                                     : r.texture_store.textures[0].create_view();
        for (size_t i = 0; i < 256; ++i)
            views[i] = i < textures ? r.texture_store.textures[i].create_view() : fallback;
        pt.tex_bg = r.device.create_bind_group(
            {.label = "pt_tex_bg", .layout = pt.tex_layout, .entries = {{.binding = 0, .texture_views = views}}});
        pt.tex_bg_count = textures;
        pt.tex_bg_replacements = r.texture_replacements;
    }

    gpu::ComputePassDescriptor desc{.label = "pt_pass"};
    desc.timestamp_writes = profiler_pass_timestamps(profiler, "pt_pass");
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass(desc);
    if (layered) {
        if (layered_features.pipeline_key >= pt.layered_pipelines.size() ||
            layered_features.bind_group_key >= pt.layered_bind_groups.size() ||
            !pt.layered_pipelines[layered_features.pipeline_key] ||
            !pt.layered_bind_groups[layered_features.bind_group_key])
            stop("the layered pipeline and bind group of the frame exist");
        pass.set_pipeline(pt.layered_pipelines[layered_features.pipeline_key]);
    } else {
        pass.set_pipeline(pt.pipeline->compute_pipeline());
    }
    pass.set_bind_group(0, pt.pt_bg[pt.history_index]);
    if (r.bindless_textures) pass.set_bind_group(1, pt.tex_bg);
    if (layered) {
        // The layered resources sit at group 2, so without texture arrays an empty group takes the
        // place of group 1.
        if (!r.bindless_textures) pass.set_bind_group(1, pt.empty_bg);
        pass.set_bind_group(2, pt.layered_bind_groups[layered_features.bind_group_key]);
    }
    // Rounds up to whole tiles of 8, so a partial tile at the edge is still traced: 540 rows need
    // 68 groups.
    pass.dispatch_workgroups((grid[0] + 7) / 8, (grid[1] + 7) / 8, 1);
    pass.end();

    // From here on history_index names the buffers just written, which the next frame reads. If
    // the frame began with 0, it read accum[0], and now is 1.
    pt.history_index = 1 - pt.history_index;
    const uint32_t now = pt.history_index;
    const gpu::Buffer& written = pt.accum[now];
    // Recorded ahead of the denoiser, whose copy later replaces the contents of accum[now].
    if (r.pt_mode == 2 && r.quality_capture_dir)
        pt_temporal_diagnostics_record(r, encoder, in.depth, in.velocity, now, grid[0], grid[1]);

    bool denoised = false;
    // Any debug view skips the filter, which leaves the traced values in the buffer as they were
    // for trace_dump.
    if (r.pt_mode == 2 && r.pt_debug_view == 0.0f && pt.atrous_mid && pt.scratch) {
        if (!pt.atrous_final || !pt.scratch2) stop("the denoiser's final pipeline and second scratch buffer exist");
        const std::array<AtrousParams, 6> ap = pt_atrous_params(grid[0], grid[1], width, height);
        for (size_t i = 0; i < 6; ++i) r.queue.write_buffer(pt.atrous_params[i], 0, &ap[i], sizeof(AtrousParams));
        // One set is kept for each history index, since the first input and the moments buffer
        // depend on it.
        std::array<gpu::BindGroup, 6>& set = pt.atrous_bg[now];
        if (!set[0]) {
            // Each iteration reads what the one before it wrote, alternating between the two
            // scratch buffers, so no dispatch has the same buffer as input and output.
            const gpu::Buffer* from[6] = {&written, &pt.scratch, &pt.scratch2, &pt.scratch, &pt.scratch2, &pt.scratch};
            const gpu::Buffer* to[6] = {&pt.scratch, &pt.scratch2, &pt.scratch, &pt.scratch2, &pt.scratch, &pt.scratch2};
            for (size_t g = 0; g < 6; ++g)
                set[g] = r.device.create_bind_group({.label = "pt_atrous_bg",
                                                     .layout = pt.atrous_layout,
                                                     .entries = {{.binding = 0, .buffer = pt.atrous_params[g]},
                                                                 {.binding = 1, .buffer = *from[g]},
                                                                 {.binding = 2, .buffer = *to[g]},
                                                                 {.binding = 3, .texture_view = in.hdr},
                                                                 {.binding = 4, .texture_view = in.depth},
                                                                 {.binding = 5, .texture_view = in.albedo},
                                                                 {.binding = 6, .buffer = pt.moments[now]}}});
        }
        const uint32_t gx = (grid[0] + 7) / 8, gy = (grid[1] + 7) / 8;
        gpu::ComputePassDescriptor d1{.label = "pt_atrous"};
        d1.timestamp_writes = profiler_pass_timestamps(profiler, "pt_atrous");
        gpu::ComputePassEncoder p1 = encoder.begin_compute_pass(d1);
        p1.set_pipeline(pt.atrous_mid->compute_pipeline());
        p1.set_bind_group(0, set[0]);
        p1.dispatch_workgroups(gx, gy, 1);
        // A buffer copy cannot be recorded inside a compute pass, hence the split into two passes.
        // The copy must also come before the second pass, because iteration 2 overwrites scratch.
        p1.end();
        // The first filtered iteration is the next frame's history.
        encoder.copy_buffer_to_buffer(pt.scratch, 0, written, 0, pt.scratch.size());
        gpu::ComputePassDescriptor d2{.label = "pt_atrous2"};
        d2.timestamp_writes = profiler_pass_timestamps(profiler, "pt_atrous2");
        gpu::ComputePassEncoder p2 = encoder.begin_compute_pass(d2);
        p2.set_pipeline(pt.atrous_mid->compute_pipeline());
        for (size_t g = 1; g <= 4; ++g) {
            p2.set_bind_group(0, set[g]);
            p2.dispatch_workgroups(gx, gy, 1);
        }
        p2.set_pipeline(pt.atrous_final->compute_pipeline());
        p2.set_bind_group(0, set[5]);
        // The final iteration covers the render size instead of the trace grid: 1920 by 1080 takes
        // 240 by 135 groups, where the half-size grid took 120 by 68.
        p2.dispatch_workgroups((width + 7) / 8, (height + 7) / 8, 1);
        p2.end();
        denoised = true;
    }

    // A NaN view counts as debug, in line with the denoiser test above, which NaN fails.
    const bool debug = r.pt_debug_view != 0.0f || std::isnan(r.pt_debug_view);
    // The count is read before it is raised below, so mode 1 first reports a traced frame on its
    // ninth dispatch since a restart, when eight earlier ones are in the history.
    pt.path_traced_frame = debug || r.pt_mode >= 2 || pt.accumulation_count >= 8;
    // Realtime light reaches the image only through the denoiser (or a debug view).
    r.pt_output_ready = pt.path_traced_frame && (r.pt_mode == 1 || denoised || debug);
    // Stops at the maximum, since wrapping to 0 would look like a restart. frame_counter may wrap,
    // and restarts do not reset it.
    if (pt.accumulation_count != UINT32_MAX) pt.accumulation_count += 1;
    pt.frame_counter += 1;
    trace_dump(r, pt, encoder, written);
}

}  // namespace alder
