/*
 * Marches reflections into a raw target and blends them with the previous frame's result in one of
 * two history textures. ssr_pass_create builds the layouts, pipelines, uniforms and samplers once;
 * each frame ssr_march_record must be recorded before ssr_temporal_record, which samples the raw
 * target the march has drawn. Bind groups are made on first use and kept in SsrPass without a
 * record of what they bind, so ssr_pass_forget has to run when a bound view is replaced. The flag
 * returned by the temporal pass is meant to come back as history_valid, which sets how much of the
 * new frame is blended in. On request the same temporal inputs are drawn again through an edited
 * copy of the shader that colours each pixel by what happened to its history.
 */
#include "engine/renderer/passes/ssr.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/stop.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/profiler.hpp"
#include "engine/renderer/passes/embedded_wgsl.hpp"

namespace alder {

namespace {

// Both bind group layouts are visible to the fragment stage alone, so a vertex shader that reads
// one of these bindings would need a wider visibility here.
constexpr gpu::ShaderStage kF = gpu::ShaderStage::Fragment;

// Without a profiler the result is empty and the pass is recorded with no timestamp writes, so
// callers need no check of their own.
std::optional<gpu::PassTimestampWrites> timestamps(Profiler* p, std::string_view label) {
    return p ? profiler_pass_timestamps(*p, label) : std::nullopt;
}

// Swaps rows and columns: element 4 of the result is element 1 of the input, and the diagonal (0,
// 5, 10, 15) stays where it is.
Mat4 transposed(const Mat4& m) {
    Mat4 t{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) t[c * 4 + r] = m[r * 4 + c];
    return t;
}

// When the searched text is absent the string stays as it was and nothing is reported, so a caller
// that depends on the edit must look for its result.
void replace_first(std::string& text, std::string_view from, std::string_view to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
}

// These anchors are matched byte for byte against the temporal shader, line breaks and indentation
// included; even a reformatting of the WGSL stops them from matching.
constexpr std::string_view kEntry = "@fragment\nfn fs_main(in: VsOut) -> @location(0) vec4<f32> {";
// This return has to go in the diagnostic variant: it yields a vec4, which does not fit the struct
// that fs_diagnostics returns, and it would leave off-screen pixels unclassified.
constexpr std::string_view kEarlyReturn =
    "    if (off_screen) {\n        return vec4<f32>(current.rgb, signed_key);\n    }\n";
constexpr std::string_view kHistoryLookup = "textureSampleLevel(history_tex, history_samp, prev_uv, 0.0)";
constexpr std::string_view kFinal =
    "    let blended = mix(history.rgb, current.rgb, alpha);\n"
    "    return vec4<f32>(select(current.rgb, blended, finite4(vec4<f32>(blended, 0.0))), signed_key);\n";

// The output struct is placed ahead of the fragment attribute because the whole entry line is
// replaced. Its two locations follow the order of the diagnostic textures and of the pipeline's
// colour targets, and the new function name is the entry point that pipeline asks for.
constexpr std::string_view kDiagnosticEntry =
    "struct SsrTemporalDiagnosticOut {\n"
    "    @location(0) rejection_reason: vec4<f32>,\n"
    "    @location(1) temporal_confidence: vec4<f32>,\n"
    "};\n\n"
    "@fragment\nfn fs_diagnostics(in: VsOut) -> SsrTemporalDiagnosticOut {";
constexpr std::string_view kDiagnosticNoReturn =
    "    // Off-screen pixels are classified too: the history lookup is clamped\n"
    "    // to the screen instead of returning early.\n";
// With the early return removed, off-screen pixels reach this lookup too; clamping turns a prev_uv
// of (1.3, 0.5) into (1.0, 0.5).
constexpr std::string_view kDiagnosticClamped =
    "textureSampleLevel(history_tex, history_samp, clamp(prev_uv, vec2<f32>(0.0), vec2<f32>(1.0)), 0.0)";
// The text uses off_screen, history_sample, history, lo, hi, alpha and depth_disocclusion without
// declaring them, so the shader must have them in scope where its final output stood. The first
// matching reason wins: grey for a blend of 1, red off screen, cyan for NaN history (a value
// unequal to itself), magenta for disocclusion, amber for clamped history, and green otherwise.
// The heats stay between 0 and 1 to fit an 8-bit target: a local range of 0.25 gives 1 - exp(-1),
// about 0.63.
constexpr std::string_view kClassification =
    "    let history_finite = all(history_sample == history_sample);\n"
    "    let clamp_delta = length(history_sample.rgb - history.rgb);\n"
    "    let local_range = abs(dot(hi.rgb - lo.rgb, vec3<f32>(0.2126, 0.7152, 0.0722)));\n"
    "    let variation_heat = 1.0 - exp(-4.0 * local_range);\n"
    "    let clamp_heat = select(1.0, 1.0 - exp(-4.0 * clamp_delta), history_finite);\n"
    "    let confident = !off_screen && history_finite && depth_disocclusion < 0.01;\n"
    "    let history_confidence = select(0.0, clamp(1.0 - alpha, 0.0, 1.0), confident);\n"
    "    var reason = vec3<f32>(0.05, 0.65, 0.10);\n"
    "    if (u.params.x >= 0.999) {\n"
    "        reason = vec3<f32>(0.25, 0.25, 0.25);\n"
    "    } else if (off_screen) {\n"
    "        reason = vec3<f32>(1.0, 0.05, 0.02);\n"
    "    } else if (!history_finite) {\n"
    "        reason = vec3<f32>(0.0, 0.9, 1.0);\n"
    "    } else if (depth_disocclusion > 0.01) {\n"
    "        reason = vec3<f32>(1.0, 0.0, 0.8);\n"
    "    } else if (clamp_delta > 0.0001) {\n"
    "        reason = vec3<f32>(1.0, 0.75, 0.0);\n"
    "    }\n"
    "    var out: SsrTemporalDiagnosticOut;\n"
    "    out.rejection_reason = vec4<f32>(reason, 1.0);\n"
    "    out.temporal_confidence = vec4<f32>(variation_heat, clamp_heat, history_confidence, 1.0);\n"
    "    return SsrTemporalDiagnosticOut(out.rejection_reason, out.temporal_confidence);\n";

}  // namespace

// The byte offsets are the shader's uniform layout: inverse projection at 0, projection at 64,
// settings at 128, rotation at 144 and a second settings vector at 208, which ends at 224. A new
// field must move kSsrParamsBytes and the WGSL struct with it.
std::array<uint8_t, kSsrParamsBytes> ssr_params_bytes(const Mat4& inv_proj, const Mat4& proj, const Mat4& view,
                                                      const SsrSettings& s, uint64_t frame_counter) {
    std::array<uint8_t, kSsrParamsBytes> b{};
    std::memcpy(b.data(), inv_proj.data(), 64);
    std::memcpy(b.data() + 64, proj.data(), 64);
    // The step count and the frame counter are converted to float because the four values are
    // copied as one block of floats.
    const float params[4] = {s.strength, s.max_distance, float(s.steps), float(frame_counter)};
    std::memcpy(b.data() + 128, params, 16);
    // View-to-world rotation: column c holds row c of the view's 3 x 3.
    Mat4 rot{};
    // Element 1 of the result comes from view element 4, and element 4 from view element 1. The
    // transpose is the inverse only while the view's 3 x 3 is a pure rotation, so a scaled view
    // would give wrong world directions.
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) rot[c * 4 + r] = view[r * 4 + c];
    // The translation column stays zero, so the matrix turns directions without moving them.
    rot[15] = 1.0f;
    std::memcpy(b.data() + 144, rot.data(), 64);
    // Cloud cover is passed on unchanged, so its negative unset value reaches the shader, which
    // has to tell it from a real cover.
    const float params2[4] = {6.0f, s.env_intensity, s.step_curve, s.cloud_cover};
    std::memcpy(b.data() + 208, params2, 16);
    return b;
}

std::array<uint8_t, kSsrTemporalParamsBytes> ssr_temporal_params_bytes(bool history_valid, const Mat4& proj,
                                                                       const Mat4& inv_view_proj,
                                                                       const Mat4& prev_view_proj) {
    std::array<uint8_t, kSsrTemporalParamsBytes> b{};
    // Element 15 is 0 in a perspective projection and 1 in an orthographic one, so comparing its
    // magnitude with 0.5 separates them without an exact float test.
    const float params[4] = {history_valid ? 0.1f : 1.0f, std::fabs(proj[15]) < 0.5f ? 1.0f : 0.0f, 0.0f, 0.0f};
    std::memcpy(b.data(), params, 16);
    // The inverse is stored transposed while the previous view-projection below is stored as
    // given, so the shader has to multiply the two in opposite orders. Changing one side alone
    // breaks the reprojection.
    const Mat4 t = transposed(inv_view_proj);
    std::memcpy(b.data() + 16, t.data(), 64);
    std::memcpy(b.data() + 80, prev_view_proj.data(), 64);
    return b;
}

// The normal pipeline and the diagnostic variant both start from this text, so a change to the
// shader reaches both.
std::string ssr_temporal_shader_text() { return passes_wgsl::with_fullscreen_triangle(passes_wgsl::ssr_temporal); }

std::string ssr_temporal_diagnostic_source(std::string_view temporal_text) {
    std::string text(temporal_text);
    replace_first(text, kEntry, kDiagnosticEntry);
    // The check looks for the inserted name, since replace_first reports nothing itself.
    if (text.find("fn fs_diagnostics") == std::string::npos)
        stop("SSR temporal entry point changed; diagnostics must follow it");
    replace_first(text, kEarlyReturn, kDiagnosticNoReturn);
    replace_first(text, kHistoryLookup, kDiagnosticClamped);
    replace_first(text, kFinal, kClassification);
    // This phrase occurs in the inserted classification but not in the inserted entry, so it
    // proves that the last edit took place. It is also why the classification ends by constructing
    // the struct: a plain return of its variable would stop here.
    if (text.find("return SsrTemporalDiagnosticOut") == std::string::npos)
        stop("SSR temporal final output changed; diagnostics must follow it");
    return text;
}

// Creates the textures and the pipeline but encodes no commands. The layout must be the temporal
// pass's own, because the draw reuses that pass's bind group.
SsrTemporalDiagnostics ssr_temporal_diagnostics_record(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                                       uint32_t width, uint32_t height) {
    SsrTemporalDiagnostics diag;
    // A texture cannot have a zero extent, so an empty size becomes 1. The clamped size is stored,
    // and the caller clamps in the same way before comparing, so a zero size does not cause a
    // rebuild each frame.
    diag.width = std::max(width, 1u);
    diag.height = std::max(height, 1u);
    static constexpr const char* kNames[2] = {"ssr-rejection-reason", "ssr-temporal-confidence"};
    for (int i = 0; i < 2; ++i) {
        // CopySrc lets a capture copy the channels out after the pass has drawn them.
        diag.textures[i] =
            device.create_texture({.label = kNames[i],
                                   .size = {diag.width, diag.height, 1},
                                   .format = gpu::TextureFormat::Rgba8Unorm,
                                   .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc});
        diag.views[i] = diag.textures[i].create_view();
    }
    gpu::ShaderModule m =
        device.create_shader_module({.label = "ssr_temporal_diagnostic_shader",
                                     .code = ssr_temporal_diagnostic_source(ssr_temporal_shader_text())});
    diag.pipeline = device.create_render_pipeline(
        {.label = "ssr_temporal_diagnostic_pipeline",
         .layout = device.create_pipeline_layout(
             {.label = "ssr_temporal_diagnostic_pipeline_layout", .bind_group_layouts = {layout}}),
         .vertex = {.module = m, .entry_point = "vs_main"},
         .fragment = gpu::FragmentState{
             .module = m,
             .entry_point = "fs_diagnostics",
             .targets = {{.format = gpu::TextureFormat::Rgba8Unorm}, {.format = gpu::TextureFormat::Rgba8Unorm}}}});
    return diag;
}

SsrPass ssr_pass_create(const gpu::Device& device) {
    SsrPass p;
    p.device = device;
    using T = gpu::TextureSampleType;
    using S = gpu::SamplerBindingType;
    const gpu::BufferUsage usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst;
    // The raw target and both history textures must be Rgba16Float, since a pipeline's target
    // format has to match the view it draws to.
    const gpu::ColorTargetState hdr_target{.format = gpu::TextureFormat::Rgba16Float};
    // The march, then its temporal pass, each as shader, layout, pipeline layout, pipeline, uniform.
    gpu::ShaderModule march = device.create_shader_module(
        {.label = "ssr_shader", .code = passes_wgsl::with_fullscreen_triangle(passes_wgsl::ssr)});
    // Depth is paired with a non-filtering sampler, as depth textures cannot be sampled with a
    // filtering one. The binding numbers must agree with the WGSL and with the entries built in
    // ssr_march_record.
    p.layout = device.create_bind_group_layout(
        {.label = "ssr_layout",
         .entries = {layout_entry::uniform(0, kF, kSsrParamsBytes), layout_entry::texture(1, kF, T::Depth),
                     layout_entry::sampler(2, kF, S::NonFiltering), layout_entry::texture(3, kF, T::Float),
                     layout_entry::sampler(4, kF, S::Filtering), layout_entry::texture(5, kF, T::Float),
                     layout_entry::sampler(6, kF, S::Filtering), layout_entry::texture(7, kF, T::Float),
                     layout_entry::sampler(8, kF, S::Filtering), layout_entry::texture(9, kF, T::Float),
                     layout_entry::sampler(10, kF, S::Filtering)}});
    p.pipeline = lazy_render_pipeline_new(
        device, {.label = "ssr_pipeline",
                 .layout = device.create_pipeline_layout({.label = "ssr_pl_layout", .bind_group_layouts = {p.layout}}),
                 .vertex = {.module = march, .entry_point = "vs_main"},
                 .fragment = gpu::FragmentState{.module = march, .entry_point = "fs_main", .targets = {hdr_target}}});
    p.uniform = device.create_buffer({.label = "ssr_uniform_buffer", .size = kSsrParamsBytes, .usage = usage});
    gpu::ShaderModule temporal =
        device.create_shader_module({.label = "ssr_temporal_shader", .code = ssr_temporal_shader_text()});
    // Depth has no sampler beside it here, unlike the three colour inputs before it.
    // ssr_temporal_record fills these eight bindings, and the diagnostic pipeline is built on the
    // same layout.
    p.temporal_layout = device.create_bind_group_layout(
        {.label = "ssr_temporal_layout",
         .entries = {layout_entry::uniform(0, kF, kSsrTemporalParamsBytes), layout_entry::texture(1, kF, T::Float),
                     layout_entry::sampler(2, kF, S::Filtering), layout_entry::texture(3, kF, T::Float),
                     layout_entry::sampler(4, kF, S::Filtering), layout_entry::texture(5, kF, T::Float),
                     layout_entry::sampler(6, kF, S::Filtering), layout_entry::texture(7, kF, T::Depth)}});
    p.temporal_pipeline = lazy_render_pipeline_new(
        device,
        {.label = "ssr_temporal_pipeline",
         .layout = device.create_pipeline_layout(
             {.label = "ssr_temporal_pl_layout", .bind_group_layouts = {p.temporal_layout}}),
         .vertex = {.module = temporal, .entry_point = "vs_main"},
         .fragment = gpu::FragmentState{.module = temporal, .entry_point = "fs_main", .targets = {hdr_target}}});
    p.temporal_uniform = device.create_buffer({.label = "ssr_temporal_uniform_buffer",
                                               .size = kSsrTemporalParamsBytes,
                                               .usage = usage | gpu::BufferUsage::CopySrc});  // readable back
    p.filtering_sampler = device.create_sampler({.label = "ssr_filtering_sampler",
                                                 .mag_filter = gpu::FilterMode::Linear,
                                                 .min_filter = gpu::FilterMode::Linear,
                                                 .mipmap_filter = gpu::MipmapFilterMode::Linear});
    p.depth_sampler = device.create_sampler({.label = "ssr_depth_sampler"});
    return p;
}

// Drops what depends on the frame's views and sizes; the next enabled frame makes it anew.
// Pipelines, uniforms and samplers stay, and so does the count of temporal groups made. The
// thin-film group belongs to the caller and is not touched here.
void ssr_pass_forget(SsrPass& p) {
    p.bind_group = {};
    p.temporal_bgs = {};
    p.diagnostics.reset();
}

void ssr_march_record(SsrPass& p, const gpu::Queue& queue, gpu::CommandEncoder& encoder, const SsrInputs& in) {
    if (!in.raw) stop("the SSR march has its raw target");
    // A disabled march still clears the raw target, so no reflections from an earlier frame remain
    // in it. The pass has no draw: its load operation does the clearing. This is also why the raw
    // target is required before the flag is looked at, and the scene inputs only after it.
    if (!in.enabled) {
        gpu::RenderPassEncoder pass = encoder.begin_render_pass(
            {.label = "ssr_clear",
             .color_attachments = {{.view = *in.raw, .load_op = gpu::LoadOp::Clear, .store_op = gpu::StoreOp::Store}},
             .timestamp_writes = timestamps(in.profiler, "ssr_temporal_pass")});
        pass.end();
        return;
    }
    if (!in.depth || !in.hdr || !in.material || !in.albedo || !in.env) stop("the SSR march has its scene inputs");
    const auto params = ssr_params_bytes(in.inv_proj, in.proj, in.view, in.settings, in.frame_counter);
    queue.write_buffer(p.uniform, 0, params.data(), params.size());
    // All four thin-film pointers must be set; with one missing the ordinary pipeline is used and
    // no error is raised.
    const bool film =
        in.iridescence_pipeline && in.iridescence_layout && in.iridescence_metadata && in.iridescence_bind_group;
    // An empty ordinary group means this is the first march or one after ssr_pass_forget, so the
    // caller's thin-film group may bind replaced views and is dropped. This has to come before the
    // ordinary group is made below, which removes that sign.
    if (!p.bind_group && film) *in.iridescence_bind_group = {};
    const gpu::Sampler& f = p.filtering_sampler;
    auto entries = [&] {
        // The thin-film group takes the same eleven entries and adds the metadata as binding 11,
        // so its layout must repeat bindings 0 to 10 of ssr_layout.
        return std::vector<gpu::BindGroupEntry>{{.binding = 0, .buffer = p.uniform},
                                                {.binding = 1, .texture_view = *in.depth},
                                                {.binding = 2, .sampler = p.depth_sampler},
                                                {.binding = 3, .texture_view = *in.hdr},
                                                {.binding = 4, .sampler = f},
                                                {.binding = 5, .texture_view = *in.material},
                                                {.binding = 6, .sampler = f},
                                                {.binding = 7, .texture_view = *in.albedo},
                                                {.binding = 8, .sampler = f},
                                                {.binding = 9, .texture_view = *in.env},
                                                {.binding = 10, .sampler = f}};
    };
    // An existing group is reused even if the input views have changed since it was made.
    if (!p.bind_group)
        p.bind_group = p.device.create_bind_group({.label = "ssr_bg", .layout = p.layout, .entries = entries()});
    if (film && !*in.iridescence_bind_group) {
        std::vector<gpu::BindGroupEntry> e = entries();
        e.push_back({.binding = 11, .texture_view = *in.iridescence_metadata});
        *in.iridescence_bind_group =
            p.device.create_bind_group({.label = "iridescence_ssr_bg", .layout = *in.iridescence_layout, .entries = e});
    }
    gpu::RenderPassEncoder pass = encoder.begin_render_pass(
        {.label = "ssr_pass",
         .color_attachments = {{.view = *in.raw, .load_op = gpu::LoadOp::Clear, .store_op = gpu::StoreOp::Store}},
         .timestamp_writes = timestamps(in.profiler, "ssr_pass")});
    // Pipeline and bind group are chosen by the same flag because each group fits only its own
    // layout.
    pass.set_pipeline(film ? *in.iridescence_pipeline : p.pipeline->render_pipeline());
    pass.set_bind_group(0, film ? *in.iridescence_bind_group : p.bind_group);
    // Three vertices with no vertex buffer: the vertex stage makes one triangle that covers the
    // target.
    pass.draw(3, 1, 0, 0);
    pass.end();
}

// When disabled it records nothing and hands the incoming flag back, leaving both history textures
// as they were. After an enabled run the result is true, so the blend falls from 1 to 0.1 once the
// caller passes it in again.
bool ssr_temporal_record(SsrPass& p, const gpu::Queue& queue, gpu::CommandEncoder& encoder, const SsrInputs& in) {
    if (!in.enabled) return in.history_valid;
    if (!in.raw || !in.history[0] || !in.history[1] || !in.velocity || !in.depth)
        stop("the SSR temporal pass has its targets");
    const auto params = ssr_temporal_params_bytes(in.history_valid, in.proj, in.inv_view_proj, in.prev_view_proj);
    queue.write_buffer(p.temporal_uniform, 0, params.data(), params.size());
    // Only the parity counts: index 6 gives 0 and index 7 gives 1. The caller has to advance the
    // index between frames so that the texture written now is the one read next.
    const uint32_t h = uint32_t(in.history_index & 1);
    // Index 0 reads B and writes A; index 1 reads A and writes B.
    const gpu::TextureView& read = *in.history[h == 0 ? 1 : 0];
    const gpu::TextureView& write = *in.history[h == 0 ? 0 : 1];
    // One group is kept for each parity, because the history texture being read changes while a
    // texture cannot be sampled and drawn to in the same pass.
    if (!p.temporal_bgs[h]) {
        const gpu::Sampler& f = p.filtering_sampler;
        p.temporal_bgs[h] = p.device.create_bind_group({.label = "ssr_temporal_bg",
                                                        .layout = p.temporal_layout,
                                                        .entries = {{.binding = 0, .buffer = p.temporal_uniform},
                                                                    {.binding = 1, .texture_view = *in.raw},
                                                                    {.binding = 2, .sampler = f},
                                                                    {.binding = 3, .texture_view = read},
                                                                    {.binding = 4, .sampler = f},
                                                                    {.binding = 5, .texture_view = *in.velocity},
                                                                    {.binding = 6, .sampler = f},
                                                                    {.binding = 7, .texture_view = *in.depth}}});
        // Holds at the maximum instead of wrapping to 0. With steady views it stops at 2, and it
        // grows again after ssr_pass_forget has emptied the groups.
        if (p.temporal_bgs_created != UINT32_MAX) p.temporal_bgs_created += 1;
    }
    {
        gpu::RenderPassEncoder pass = encoder.begin_render_pass(
            {.label = "ssr_temporal_pass",
             .color_attachments = {{.view = write, .load_op = gpu::LoadOp::Clear, .store_op = gpu::StoreOp::Store}},
             .timestamp_writes = timestamps(in.profiler, "ssr_resolve_pass")});
        pass.set_pipeline(p.temporal_pipeline->render_pipeline());
        pass.set_bind_group(0, p.temporal_bgs[h]);
        pass.draw(3, 1, 0, 0);
        pass.end();
    }
    if (in.diagnostics) {
        const uint32_t w = std::max(in.raw_width, 1u), hgt = std::max(in.raw_height, 1u);
        // Built on the first frame that asks for diagnostics, and again when the raw size changes
        // or ssr_pass_forget has dropped it.
        if (!p.diagnostics || p.diagnostics->width != w || p.diagnostics->height != hgt)
            p.diagnostics = ssr_temporal_diagnostics_record(p.device, p.temporal_layout, w, hgt);
        auto attach = [](const gpu::TextureView& v) {
            return gpu::RenderPassColorAttachment{
                .view = v, .load_op = gpu::LoadOp::Clear, .store_op = gpu::StoreOp::Store};
        };
        gpu::RenderPassEncoder pass = encoder.begin_render_pass(
            {.label = "ssr_temporal_diagnostic_pass",
             .color_attachments = {attach(p.diagnostics->views[0]), attach(p.diagnostics->views[1])}});
        pass.set_pipeline(p.diagnostics->pipeline);
        // The group of the temporal pass is bound again, so the classification sees the same raw
        // image, history and uniform as the blend. Its output goes to the two diagnostic textures
        // and leaves the history just written unchanged.
        pass.set_bind_group(0, p.temporal_bgs[h]);
        pass.draw(3, 1, 0, 0);
        pass.end();
    }
    return true;
}

}  // namespace alder
