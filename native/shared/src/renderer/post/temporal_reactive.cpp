/*
 * Resolves temporal anti-aliasing by blending the current image with a history pair, writing one
 * slot while reading the other. Each frame, taa_record fills the uniforms from TaaState, picks or
 * builds a bind group, draws one full-screen triangle and marks the state as run; taa_end_frame
 * must follow, since it swaps the slots and saves the matrices the next frame reprojects with. The
 * reactive and diagnostic variants are not separate shaders: they are made by editing the base
 * shader text, and the edits stop the program when key anchors are gone. Bind groups and reactive
 * objects are built on first need and kept by write index.
 */
#include "engine/renderer/post/temporal_reactive.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/stop.hpp"
#include "engine/renderer/core/profiler.hpp"

namespace alder {
namespace post_wgsl {
extern const std::string_view fullscreen;
extern const std::string_view taa;
}  // namespace post_wgsl

// Packs a confidence and two flags into one signed float. Confidence fills 0 to 1, the lock adds
// 2, and reactive maps e to -e - 1, so even a confidence of 0 turns into -1 and the sign still
// tells. Confidence 0.5 with lock and reactive gives e = 2.5 and a payload of -3.5.
float pack_temporal_history(float confidence, float reactive, float lock) {
    // NaN is replaced before the clamp because std::clamp would pass it through, and it would then
    // persist in the payload.
    float e = std::clamp(std::isnan(confidence) ? 0.0f : confidence, 0.0f, 1.0f);
    if (lock > 0.01f) e += 2.0f;
    return reactive > 0.01f ? -e - 1.0f : e;
}

// Inverse of the packing: the sign is undone first, because the lock test works on the plain e. A
// payload of -3.5 gives reactive, e = 2.5, lock, confidence 0.5. Flags come back as booleans, so
// the original reactive and lock strengths are lost.
TemporalHistory unpack_temporal_history(float payload) {
    const bool reactive = payload < 0.0f;
    const float e = reactive ? -payload - 1.0f : payload;
    const bool lock = e >= 2.0f;
    return {std::clamp(e - (lock ? 2.0f : 0.0f), 0.0f, 1.0f), lock, reactive};
}

// Returns to the first slot and forces full current weight until four more frames have run. The
// saved matrices and pt_exclusive_seen are left as they were.
void taa_reset(TaaState& s) {
    s.write_index = 0;
    s.frame_count = 0;
    s.history_valid = false;
    s.ran_this_frame = false;
}

// Drops the history whenever the path tracer's exclusive mode flips while it owns the frame, or
// when it stops owning the frame after exclusive use. frame_count is kept, so if it has already
// reached 4, a single full-weight frame is enough before blending resumes.
void taa_path_tracing_handover(TaaState& s, const TaaFrameInput& f) {
    if (f.pt_enabled && f.pt_owns_frame) {
        if (f.pt_exclusive != s.pt_exclusive_seen) {
            s.pt_exclusive_seen = f.pt_exclusive;
            s.history_valid = false;
            s.write_index = 0;
        }
    } else if (s.pt_exclusive_seen) {
        s.pt_exclusive_seen = false;
        s.history_valid = false;
        s.write_index = 0;
    }
}

// Only a reconstructing frame below 0.999 reports its reduced scale; values just under 1 count as
// full resolution.
float taa_render_scale(const TaaFrameInput& f) {
    return f.reconstruct && f.dynamic_resolution_scale < 0.999f ? f.dynamic_resolution_scale : 1.0f;
}

// Share of the current frame in the blend. Without valid history, or before four recorded frames,
// it is 1 and the history has no weight. After that it falls with the rendered area: scale 1 gives
// 0.10, scale 0.5 gives 0.05 + 0.05 x 0.25 = 0.0625.
float taa_current_weight(const TaaState& s, float scale) {
    return s.history_valid && s.frame_count >= 4 ? 0.05f + 0.05f * scale * scale : 1.0f;
}

// Lays out the uniform block: four floats at byte 0, the inverse view-projection at 16 and the
// previous view-projection at 80, ending at byte 144. The offsets must agree with the shader's
// struct. Call it after the path tracing handover, which may clear history_valid and so change the
// weight.
std::array<uint8_t, kTaaParamsBytes> taa_params_bytes(const TaaState& s, const TaaFrameInput& f) {
    const float scale = taa_render_scale(f);
    float weight = taa_current_weight(s, scale);
    // The sign carries a camera-moved flag, so the shader must take the absolute value to get the
    // weight. A moving camera at scale 0.5 sends -0.0625. The weight is at least 0.05, so the sign
    // is not lost to zero.
    if (mat4_pair_differs(f.view, s.prev_view, f.proj, s.prev_proj)) weight = -weight;
    // Element 15 is 0 in a perspective projection and 1 in an orthographic one, so a positive
    // scale means perspective and a negative one orthographic.
    const float sw = std::abs(f.proj[15]) < 0.5f ? scale : -scale;
    // The jitter moves the image by (jx, jy) / 2 in uv (y down): the unjittered point lies there.
    const float p[4] = {weight, 0.5f * f.jitter[0], -0.5f * f.jitter[1], sw};
    std::array<uint8_t, kTaaParamsBytes> out{};
    std::memcpy(out.data(), p, 16);
    const Mat4 inv = mat4_inverse(f.view_proj);
    std::memcpy(out.data() + 16, inv.data(), 64);
    std::memcpy(out.data() + 80, s.prev_view_proj.data(), 64);
    return out;
}

// Call once per frame after any taa_record. Only a frame that really ran swaps the slots and saves
// its matrices, so after a skipped frame the history still pairs with the camera that produced it.
void taa_end_frame(TaaState& s, const TaaFrameInput& f, bool taa_enabled) {
    if (s.ran_this_frame) {
        s.write_index ^= 1u;
        // The count saturates, because wrapping to 0 would bring back the full-weight warm-up.
        if (s.frame_count != UINT32_MAX) ++s.frame_count;
        s.prev_view_proj = f.view_proj;
        s.prev_view = f.view;
        s.prev_proj = f.proj;
    }
    // With TAA off the stored image goes stale, so turning it on again starts from the current
    // frame alone.
    if (!taa_enabled) s.history_valid = false;
    s.ran_this_frame = false;
}

// Joined source for every pipeline here; the splices below search this text literally, so even
// whitespace changes in the shader can break their matches.
std::string taa_shader_text() {
    std::string s(post_wgsl::fullscreen);
    s += post_wgsl::taa;
    return s;
}

namespace {

// Leaves the text untouched and returns false when the pattern is missing. Only the first match
// changes.
bool replace_first(std::string& text, std::string_view from, std::string_view to) {
    const size_t at = text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
    return true;
}

}  // namespace

// Derives the reactive shader from the base text: it declares a coverage texture at binding 10,
// samples it, combines it with the coverage remembered from history and stores the new coverage.
// Binding 10 must match the extra entry taa_layout_create adds for the reactive layout.
std::string taa_reactive_splice(std::string_view source) {
    std::string t(source);
    const std::string_view binding9 = "@group(0) @binding(9) var history_depth_tex: texture_2d<f32>;";
    if (!replace_first(t, binding9,
                       std::string(binding9) + "\n@group(0) @binding(10) var reactive_tex: texture_2d<f32>;"))
        stop("TAA binding declarations changed; reactive injection must be updated");
    replace_first(t, "    let preserve_reactive_history = false;", "    let preserve_reactive_history = true;");
    replace_first(t, "    let current_reactive = 0.0;",
                  "    let current_reactive = textureSampleLevel(reactive_tex, composed_samp, clamp(source_uv, "
                  "vec2<f32>(0.0), vec2<f32>(1.0)), 0.0).r;");
    replace_first(t, "    let reactive = 0.0;", "    let reactive = max(current_reactive, history_reactive);");
    // Stores this frame's coverage, not the maximum with history. Storing the combined value would
    // let a flag renew itself every frame and never fade once the covering object is gone.
    replace_first(t, "pack_temporal_history(next_confidence, 0.0, next_feature_lock)",
                  "pack_temporal_history(next_confidence, current_reactive, next_feature_lock)");
    // The second string is not added by any edit above, so it must already be in the base shader;
    // the third appears once the packing call has been rewritten.
    if (t.find("var reactive_tex") == std::string::npos ||
        t.find("history_reactive = temporal_history.reactive") == std::string::npos ||
        t.find("current_reactive, next_feature_lock") == std::string::npos)
        stop("reactive TAA shader must declare and persist current/prior coverage");
    return t;
}

// Turns the resolve into a debug shader that runs the same calculations but returns four colour
// outputs in place of the blended result. Group 0 shows the decision taken, velocity, reprojection
// and confidence; group 1 shows reactive coverage, clamping, colour statistics and locks. The
// reactive splice goes first, while the text it searches for is still in place.
std::string taa_diagnostic_splice(std::string_view source, bool reactive, uint32_t group) {
    if (group > 1) stop("TAA diagnostic group " + std::to_string(group) + " is out of range");
    std::string t = reactive ? taa_reactive_splice(source) : std::string(source);
    replace_first(t, "@fragment\nfn fs_main(in: VsOut) -> TaaOut {",
                  "struct TaaDiagnosticOut {\n"
                  "    @location(0) a: vec4<f32>,\n"
                  "    @location(1) b: vec4<f32>,\n"
                  "    @location(2) c: vec4<f32>,\n"
                  "    @location(3) d: vec4<f32>,\n"
                  "};\n\n"
                  "@fragment\nfn fs_diagnostics(in: VsOut) -> TaaDiagnosticOut {");
    if (t.find("fn fs_diagnostics(") == std::string::npos) stop("TAA entry point changed; diagnostics must follow it");
    const std::string_view head = "    return TaaOut(\n        vec4<f32>(blended, blended_w),";
    // Finds the start of the final return and then the first closing line after it, so the whole
    // statement can be swapped. A missing start also leaves end at npos, and one check covers
    // both.
    const size_t at = t.find(head);
    const size_t end = at == std::string::npos ? std::string::npos : t.find("\n    );", at);
    if (end == std::string::npos)
        stop(std::string("TAA final output changed; diagnostics must follow it (reactive=") +
             (reactive ? "true" : "false") + ")");
    // The reason colour is the first match in the chain: grey for full current weight, red for out
    // of bounds, cyan for reactive, magenta for disocclusion, yellow for clamping, blue for
    // motion, otherwise green. Velocity is centred on 0.5 and scaled by 32, so v.x = 0.01 shows as
    // 0.82 and anything from 1/64 up saturates.
    const char* group0 =
        "    var reason = vec3<f32>(0.05, 0.65, 0.10);\n"
        "    if (abs(u.params.x) >= 0.999) {\n        reason = vec3<f32>(0.25);\n"
        "    } else if (!in_bounds) {\n        reason = vec3<f32>(1.0, 0.05, 0.02);\n"
        "    } else if (reactive > 0.01 && reactive >= max(max(disocclusion, depth_disocclusion), motion_ramped)) {\n"
        "        reason = vec3<f32>(0.0, 0.9, 1.0);\n"
        "    } else if (max(disocclusion, depth_disocclusion) > 0.01 && max(disocclusion, depth_disocclusion) >= motion_ramped) {\n"
        "        reason = vec3<f32>(1.0, 0.0, 0.8);\n"
        "    } else if (clamp_displacement > 0.0001) {\n        reason = vec3<f32>(1.0, 0.75, 0.0);\n"
        "    } else if (motion_a > 0.01) {\n        reason = vec3<f32>(0.05, 0.25, 1.0);\n    }\n"
        "    return TaaDiagnosticOut(\n"
        "        vec4<f32>(reason, 1.0),\n"
        "        vec4<f32>(clamp(vec3<f32>(0.5 + 32.0 * v.x, 0.5 - 32.0 * v.y, 64.0 * speed), vec3<f32>(0.0), vec3<f32>(1.0)), 1.0),\n"
        "        vec4<f32>(clamp(prev_uv, vec2<f32>(0.0), vec2<f32>(1.0)), select(0.0, 1.0, in_bounds), 1.0),\n"
        "        vec4<f32>(clamp(vec3<f32>(confidence, next_confidence, 1.0 - alpha), vec3<f32>(0.0), vec3<f32>(1.0)), 1.0),\n"
        "    );";
    // Small differences are multiplied by 8, so 0.125 already shows as full. The 0.05 floor under
    // the mean keeps the relative deviation finite in dark areas.
    const char* group1 =
        "    return TaaDiagnosticOut(\n"
        "        vec4<f32>(clamp(vec3<f32>(current_reactive, history_reactive, reactive), vec3<f32>(0.0), vec3<f32>(1.0)), 1.0),\n"
        "        vec4<f32>(clamp(vec3<f32>(8.0 * clamp_displacement, alpha, rejection), vec3<f32>(0.0), vec3<f32>(1.0)), 1.0),\n"
        "        vec4<f32>(clamp(vec3<f32>(8.0 * length(current.rgb - centre.rgb), sigma.x / max(abs(mean.x), 0.05),\n"
        "            8.0 * clamp_displacement), vec3<f32>(0.0), vec3<f32>(1.0)), 1.0),\n"
        "        vec4<f32>(clamp(vec3<f32>(lock_seed, temporal_history.lock, next_feature_lock), vec3<f32>(0.0), vec3<f32>(1.0)), 1.0),\n"
        "    );";
    t.replace(at, end + 6 - at, group == 0 ? group0 : group1);
    return t;
}

// Bindings 0 to 9 are common to both variants; only the reactive one has 10. The entries
// taa_record builds must follow the same numbering.
gpu::BindGroupLayout taa_layout_create(const gpu::Device& device, const std::string& label, bool reactive) {
    const gpu::ShaderStage f = gpu::ShaderStage::Fragment;
    using ST = gpu::TextureSampleType;
    auto tex = [&](uint32_t b, ST t) {
        return gpu::BindGroupLayoutEntry{.binding = b, .visibility = f, .texture = {.sample_type = t}};
    };
    auto smp = [&](uint32_t b, gpu::SamplerBindingType t) {
        return gpu::BindGroupLayoutEntry{.binding = b, .visibility = f, .sampler = {.type = t}};
    };
    std::vector<gpu::BindGroupLayoutEntry> e = {
        {.binding = 0, .visibility = f, .buffer = {.type = gpu::BufferBindingType::Uniform}},
        tex(1, ST::Float),
        smp(2, gpu::SamplerBindingType::Filtering),
        tex(3, ST::Float),
        smp(4, gpu::SamplerBindingType::Filtering),
        tex(5, ST::Depth),
        smp(6, gpu::SamplerBindingType::NonFiltering),
        tex(7, ST::Float),
        smp(8, gpu::SamplerBindingType::Filtering),
        tex(9, ST::UnfilterableFloat)};
    if (reactive) e.push_back(tex(10, ST::Float));
    return device.create_bind_group_layout({.label = label, .entries = std::move(e)});
}

namespace {
// Target order and formats must match the colour and provenance attachments that taa_record binds.
gpu::RenderPipelineDescriptor taa_pipeline_desc(const char* label, const gpu::PipelineLayout& layout,
                                                const gpu::ShaderModule& shader, const char* entry) {
    return gpu::RenderPipelineDescriptor{
        .label = label,
        .layout = layout,
        .vertex = {.module = shader, .entry_point = "vs_main"},
        .fragment = gpu::FragmentState{.module = shader,
                                       .entry_point = entry,
                                       .targets = {{.format = gpu::TextureFormat::Rgba16Float},
                                                   {.format = gpu::TextureFormat::Rg16Float,
                                                    .write_mask = gpu::ColorWrites::Red | gpu::ColorWrites::Green}}}};
}
}  // namespace

// Both groups use the layout of the matching resolve, which lets the diagnostic pass reuse the
// resolve's bind group unchanged.
gpu::RenderPipeline taa_diagnostic_pipeline_create(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                                   bool reactive, uint32_t group) {
    if (reactive && !layout) stop("reactive diagnostics require the reactive TAA layout");
    const std::string code = taa_diagnostic_splice(taa_shader_text(), reactive, group);
    gpu::ShaderModule m = device.create_shader_module({.label = "taa_diagnostic_shader", .code = code});
    const gpu::ColorTargetState rgba8{.format = gpu::TextureFormat::Rgba8Unorm};
    return device.create_render_pipeline(
        {.label = "taa_diagnostic_pipeline",
         .layout =
             device.create_pipeline_layout({.label = "taa_diagnostic_pipeline_layout", .bind_group_layouts = {layout}}),
         .vertex = {.module = m, .entry_point = "vs_main"},
         .fragment = gpu::FragmentState{
             .module = m, .entry_point = "fs_diagnostics", .targets = {rgba8, rgba8, rgba8, rgba8}}});
}

// Creates the channel textures and the two non-reactive pipelines. Reactive pipelines stay empty
// here and are added by taa_record when needed. Sizes are raised to at least 1, since a texture
// cannot have a zero extent.
TaaDiagnostics taa_diagnostic_pass_record(const gpu::Device& device, const gpu::BindGroupLayout& layout, uint32_t width,
                                          uint32_t height) {
    TaaDiagnostics g;
    g.width = std::max(width, 1u);
    g.height = std::max(height, 1u);
    for (size_t i = 0; i < g.textures.size(); ++i) {
        g.textures[i] =
            device.create_texture({.label = kTaaDiagnosticChannels[i],
                                   .size = {g.width, g.height, 1},
                                   .format = gpu::TextureFormat::Rgba8Unorm,
                                   .usage = gpu::TextureUsage::CopySrc | gpu::TextureUsage::RenderAttachment});
        g.views[i] = g.textures[i].create_view();
    }
    for (uint32_t k = 0; k < 2; ++k) g.pipelines[k] = taa_diagnostic_pipeline_create(device, layout, false, k);
    return g;
}

// Builds the reactive objects on first use. The pipeline is the guard and is assigned last, after
// everything it depends on.
void taa_reactive_ensure(TaaReactive& r, const gpu::Device& device) {
    if (r.pipeline) return;
    r.layout = taa_layout_create(device, "taa_reactive_layout", true);
    r.shader =
        device.create_shader_module({.label = "taa_reactive_shader", .code = taa_reactive_splice(taa_shader_text())});
    r.pl_layout =
        device.create_pipeline_layout({.label = "taa_reactive_pipeline_layout", .bind_group_layouts = {r.layout}});
    r.pipeline =
        device.create_render_pipeline(taa_pipeline_desc("taa_reactive_pipeline", r.pl_layout, r.shader, "fs_main"));
    if (r.pipeline_builds != UINT64_MAX) ++r.pipeline_builds;
}

// The normal and fast pipelines share one module and one layout, differing only in fragment entry
// point, so one bind group serves both.
TaaPipelines taa_pipelines_create(const gpu::Device& device) {
    TaaPipelines p;
    p.shader = device.create_shader_module({.label = "taa_shader", .code = taa_shader_text()});
    p.layout = taa_layout_create(device, "taa_layout", false);
    p.pl_layout = device.create_pipeline_layout({.label = "taa_pl_layout", .bind_group_layouts = {p.layout}});
    p.pipeline = lazy_render_pipeline_new(device, taa_pipeline_desc("taa_pipeline", p.pl_layout, p.shader, "fs_main"));
    p.pipeline_fast =
        lazy_render_pipeline_new(device, taa_pipeline_desc("taa_pipeline_fast", p.pl_layout, p.shader, "fs_main_fast"));
    p.uniform_buffer = device.create_buffer({.label = "taa_uniform_buffer",
                                             .size = kTaaParamsBytes,
                                             .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    return p;
}

// Records the resolve and, on request, the diagnostic passes. A non-null reactive selects the
// reactive pipeline, requires coverage and makes the fast flag irrelevant. The slots are not
// swapped here; that waits for taa_end_frame.
void taa_record(TaaPipelines& p, TaaBindGroups& g, TaaState& s, const gpu::Device& device, const gpu::Queue& queue,
                gpu::CommandEncoder& encoder, Profiler& profiler, const TaaFrameInput& f, bool fast,
                const TaaInputs& in, const TaaTargets& t, TaaReactive* reactive, const TaaCoverage* coverage,
                std::optional<TaaDiagnostics>* diagnostics) {
    // Must come before the uniforms and the write index are read, because it can invalidate the
    // history and move the index to 0.
    taa_path_tracing_handover(s, f);
    const auto params = taa_params_bytes(s, f);
    queue.write_buffer(p.uniform_buffer, 0, params.data(), params.size());
    if (s.write_index > 1) stop("TAA write index " + std::to_string(s.write_index) + " is out of range");
    // w is written and h is read, so no texture is both input and target in the pass. The range
    // check above keeps 1 - w from wrapping.
    const uint32_t w = s.write_index, h = 1 - w;
    std::vector<gpu::BindGroupEntry> entries = {
        {.binding = 0, .buffer = p.uniform_buffer},  {.binding = 1, .texture_view = in.composed},
        {.binding = 2, .sampler = in.sampler},       {.binding = 3, .texture_view = t.color[h]},
        {.binding = 4, .sampler = in.sampler},       {.binding = 5, .texture_view = in.depth},
        {.binding = 6, .sampler = in.depth_sampler}, {.binding = 7, .texture_view = in.velocity},
        {.binding = 8, .sampler = in.sampler},       {.binding = 9, .texture_view = t.provenance[h]}};
    const gpu::BindGroup* group = nullptr;
    const gpu::RenderPipeline* pipeline = nullptr;
    if (reactive) {
        if (!coverage) stop("reactive topology declares its coverage input");
        taa_reactive_ensure(*reactive, device);
        // A cached group is reused only while plan, table and coverage view all match. The other
        // inputs are not compared, so the slots must be emptied when those views change.
        if (!reactive->slots[w] || reactive->slot_plan[w] != coverage->plan_id ||
            reactive->slot_table[w] != coverage->table_id || !(reactive->slot_coverage[w] == coverage->view)) {
            entries.push_back({.binding = 10, .texture_view = coverage->view});
            reactive->slots[w] =
                device.create_bind_group({.label = "taa_reactive_bg", .layout = reactive->layout, .entries = entries});
            reactive->slot_plan[w] = coverage->plan_id;
            reactive->slot_table[w] = coverage->table_id;
            reactive->slot_coverage[w] = coverage->view;
            if (reactive->bind_group_builds != UINT32_MAX) ++reactive->bind_group_builds;
        }
        if (!reactive->slots[w]) stop("reactive TAA bind group was initialized");
        if (!reactive->pipeline) stop("reactive TAA pipeline initialized");
        group = &reactive->slots[w];
        pipeline = &reactive->pipeline;
    } else {
        // Keyed by write index alone: the group keeps the views it was first built with until the
        // slot is emptied.
        if (!g.slots[w]) {
            g.slots[w] = device.create_bind_group({.label = "taa_bg", .layout = p.layout, .entries = entries});
            if (g.builds != UINT32_MAX) ++g.builds;
        }
        group = &g.slots[w];
        pipeline = fast ? &p.pipeline_fast->render_pipeline() : &p.pipeline->render_pipeline();
    }
    gpu::RenderPassDescriptor pd{
        .label = "taa_pass",
        .color_attachments = {{.view = t.color[w], .load_op = gpu::LoadOp::Clear, .store_op = gpu::StoreOp::Store},
                              {.view = t.provenance[w],
                               .load_op = gpu::LoadOp::Clear,
                               .store_op = gpu::StoreOp::Store,
                               .clear_value = {10000.0, 0.0, 0.0, 0.0}}}};
    pd.timestamp_writes = profiler_pass_timestamps(profiler, "taa_pass");
    gpu::RenderPassEncoder pass = encoder.begin_render_pass(pd);
    pass.set_pipeline(*pipeline);
    pass.set_bind_group(0, *group);
    pass.draw(3, 1, 0, 0);
    pass.end();
    // Runs the resolve's calculations again with the same uniforms and bind group, writing only to
    // the diagnostic textures, so the history is unaffected.
    if (diagnostics) {
        std::optional<TaaDiagnostics>& diag = *diagnostics;
        // Clamped the same way as the stored size; comparing a raw 0 with the stored 1 would
        // rebuild everything on each call.
        const uint32_t dw = std::max(t.width, 1u), dh = std::max(t.height, 1u);
        if (!diag || diag->width != dw || diag->height != dh)
            diag = taa_diagnostic_pass_record(device, p.layout, dw, dh);
        std::array<gpu::RenderPipeline, 2>* pipelines = &diag->pipelines;
        if (reactive) {
            // Built per group when first needed. A size change replaces the whole diagnostics
            // object, so these are then built again.
            for (uint32_t k = 0; k < 2; ++k)
                if (!diag->reactive_pipelines[k])
                    diag->reactive_pipelines[k] = taa_diagnostic_pipeline_create(device, reactive->layout, true, k);
            pipelines = &diag->reactive_pipelines;
        }
        // Group k fills views 4k to 4k + 3, so the second pass writes 4 to 7.
        for (uint32_t k = 0; k < 2; ++k) {
            gpu::RenderPassDescriptor dd{.label = "taa_diagnostic_pass"};
            for (uint32_t i = 0; i < 4; ++i)
                dd.color_attachments.push_back(
                    {.view = diag->views[4 * k + i], .load_op = gpu::LoadOp::Clear, .store_op = gpu::StoreOp::Store});
            gpu::RenderPassEncoder dp = encoder.begin_render_pass(dd);
            dp.set_pipeline((*pipelines)[k]);
            dp.set_bind_group(0, *group);
            dp.draw(3, 1, 0, 0);
            dp.end();
        }
    }
    // Set after the uniforms were computed, so it affects the next frame's weight, not this one's.
    // The second flag tells taa_end_frame to advance.
    s.history_valid = true;
    s.ran_this_frame = true;
}

}  // namespace alder
