/*
 * Two text edits turn existing shaders into the parts of thin-film reflections. The layered scene
 * shader is cut short so that it outputs film Fresnel in rgb and film weight in alpha, and the SSR
 * shader gains a texture binding through which it reads them back. The build function joins these
 * with pipelines and a render-sized target, and publishes the set in `r.layered` once everything
 * in it has been made. Each edit searches for exact shader text and stops the program when it is
 * missing, so the scene or SSR shader must change together with the strings here.
 */
#include "engine/renderer/core/depth_state.hpp"
#include "engine/renderer/materials/layered_pbr_ssr.hpp"

#include "base/log.hpp"
#include "base/stop.hpp"
#include "engine/renderer/core/formats.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/materials/layered_pbr_resources.hpp"
#include "engine/renderer/materials/layered_pbr_scene.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/materials/scene_shader.hpp"
#include "engine/renderer/materials/scene_specialize.hpp"

namespace alder {

namespace {

// Replaces the end of a fragment function, so it relies on `in`, `n`, `lod_bias`, `base_color` and
// `metallic` being in scope there. A NaN channel fails `film == film` and an infinite one fails
// the 3.0e38 bound; `select` then writes 0 for that channel alone. It has no closing brace because
// the splice keeps the one already in the shader.
constexpr std::string_view kMetadataTail =
    "    let v = normalize(lighting.camera_pos.xyz - in.world_pos);\n"
    "    let layered_surface = evaluate_layered_surface(in, n, lod_bias);\n"
    "    let film = layered_raw_iridescence_base_fresnel(layered_surface, max(dot(n, v), 0.0), base_color, metallic);\n"
    "    let film_finite = (film == film) & (abs(film) <= vec3<f32>(3.0e38));\n"
    "    let film_rgb = select(vec3<f32>(0.0), clamp(film, vec3<f32>(0.0), vec3<f32>(1.0)), film_finite);\n"
    "    var result: SceneOut;\n"
    "    result.color = vec4<f32>(film_rgb, clamp(layered_surface.iridescence_factor, 0.0, 1.0));\n"
    "    result.material = vec2<f32>(0.0);\n"
    "    result.velocity = vec2<f32>(0.0);\n"
    "    result.albedo = vec4<f32>(0.0);\n"
    "    return result;\n";

// Only the first occurrence is replaced; text that may occur more than once needs a counted loop
// like the one in `iridescence_ssr_source`.
void replace_or_stop(std::string& t, std::string_view from, std::string_view to, const char* message) {
    const size_t at = t.find(from);
    if (at == std::string::npos) stop(message);
    t.replace(at, from.size(), to);
}

}  // namespace

std::string iridescence_metadata_source(std::string_view scene_source, bool uv1) {
    std::string t = layered_scene_shader_splice(scene_source, uv1, kLayeredSceneBaseBinding);
    // Both scene specialisation switches stay off, since the spliced tail evaluates the film and
    // runs no light loop.
    t = scene_shader_specialize(t, false, false);
    const std::string_view emissive = "let em_tex_sample = material_sample_bias(em_tex, em_samp, em_uv, 0.0);";
    size_t from = t.find(emissive);
    if (from == std::string::npos) stop("layered scene shader keeps the post-material tail anchor");
    // Backs up to the start of the anchor's line so the cut takes its indentation too. Without an
    // earlier newline, `npos + 1` wraps to 0, the start of the text.
    from = t.rfind('\n', from) + 1;
    // The match starts at the brace closing the function before `fs_main_scene`. Everything from
    // the anchor up to that brace is replaced, while the brace and the later entry points survive.
    // Searching from `from` keeps `to - from` from going negative.
    const std::string_view entry = "}\n\n@fragment\nfn fs_main_scene(";
    const size_t to = t.find(entry, from);
    if (to == std::string::npos) stop("layered scene shader keeps the scene fragment entry point");
    t.replace(from, to - from, kMetadataTail);
    return t;
}

std::string iridescence_ssr_source(std::string_view ssr_source) {
    std::string t(ssr_source);
    const std::string_view env = "@group(0) @binding(10) var env_samp: sampler;";
    // The sampler declaration is put back in front of the new one, so bindings 0 to 10 keep their
    // numbers and the film texture takes 11.
    replace_or_stop(t, env, std::string(env) + "\n@group(0) @binding(11) var iridescence_fresnel_tex: texture_2d<f32>;",
                    "SSR bindings changed; iridescence transport must be updated");
    // With weight 0 both the Fresnel and the roughness stay ordinary. With weight 1, roughness 0.1
    // and `params2.x` 4, the reflection roughness is max(0.1, 1 / 4) = 0.25 and the Fresnel is
    // entirely the film's. The inner `max` keeps the divisor at 1 or more.
    replace_or_stop(t, "    let fresnel = f0 + (vec3<f32>(1.0) - f0) * pow(1.0 - max(dot(n, v), 0.0), 5.0);\n",
                    "    let ordinary_fresnel = f0 + (vec3<f32>(1.0) - f0) * pow(1.0 - max(dot(n, v), 0.0), 5.0);\n"
                    "    let film_sample = textureSampleLevel(iridescence_fresnel_tex, mat_samp, uv, 0.0);\n"
                    "    let film_weight = clamp(film_sample.a, 0.0, 1.0);\n"
                    "    let iridescence_reflection_roughness = max(roughness, film_weight / max(u.params2.x, 1.0));\n"
                    "    let fresnel = mix(ordinary_fresnel, film_sample.rgb, film_weight);\n",
                    "SSR Fresnel changed; iridescence transport must be updated");
    const std::string_view call = "env_fallback(r, fresnel, roughness, fade)";
    const std::string_view bent = "env_fallback(r, fresnel, iridescence_reflection_roughness, fade)";
    std::string out;
    size_t pos = 0, calls = 0;
    // Copies the text between matches and swaps each call as it goes. The search runs over `t` and
    // resumes after the match, so inserted text is not scanned again.
    for (size_t at; (at = t.find(call, pos)) != std::string::npos; pos = at + call.size(), ++calls) {
        out.append(t, pos, at - pos);
        out.append(bent);
    }
    out.append(t, pos);
    // Both fallback calls must take the film roughness; a different count means the shader has
    // changed shape, and it stops rather than bend only some of them.
    if (calls != 2)
        stop("SSR env fallback call count changed; iridescence mip bias must be updated (" + std::to_string(calls) +
             " != 2)");
    return out;
}

// Must agree with the bindings of the edited SSR shader: entry 11 is the texture that
// `iridescence_ssr_source` declares.
gpu::BindGroupLayout iridescence_ssr_layout_create(const gpu::Device& device) {
    constexpr gpu::ShaderStage kF = gpu::ShaderStage::Fragment;
    using T = gpu::TextureSampleType;
    using S = gpu::SamplerBindingType;
    return device.create_bind_group_layout(
        {.label = "iridescence_ssr_layout",
         .entries = {layout_entry::uniform(0, kF), layout_entry::texture(1, kF, T::Depth),
                     layout_entry::sampler(2, kF, S::NonFiltering), layout_entry::texture(3, kF, T::Float),
                     layout_entry::sampler(4, kF, S::Filtering), layout_entry::texture(5, kF, T::Float),
                     layout_entry::sampler(6, kF, S::Filtering), layout_entry::texture(7, kF, T::Float),
                     layout_entry::sampler(8, kF, S::Filtering), layout_entry::texture(9, kF, T::Float),
                     layout_entry::sampler(10, kF, S::Filtering), layout_entry::texture(11, kF, T::Float)}});
}

gpu::RenderPipeline iridescence_ssr_pipeline_create(const gpu::Device& device, const gpu::BindGroupLayout& layout,
                                                    std::string_view ssr_shader) {
    gpu::ShaderModule m =
        device.create_shader_module({.label = "iridescence_ssr_shader", .code = iridescence_ssr_source(ssr_shader)});
    gpu::PipelineLayout pl =
        device.create_pipeline_layout({.label = "iridescence_ssr_pipeline_layout", .bind_group_layouts = {layout}});
    // No vertex buffers are bound, so `vs_main` has to produce the triangle by itself. The pass
    // using this pipeline needs one Rgba16Float colour attachment and no depth attachment.
    return device.create_render_pipeline(
        {.label = "iridescence_ssr_pipeline",
         .layout = pl,
         .vertex = {.module = m, .entry_point = "vs_main"},
         .primitive = {.topology = gpu::PrimitiveTopology::TriangleList, .cull_mode = gpu::CullMode::None},
         .fragment = gpu::FragmentState{
             .module = m,
             .entry_point = "fs_main",
             .targets = {{.format = gpu::TextureFormat::Rgba16Float, .write_mask = gpu::ColorWrites::All}}}});
}

void iridescence_ssr_metadata_pipelines(Renderer& r, std::string_view ssr_shader) {
    // Existing resources are kept whatever the current render size is, so a resize has to go
    // through `iridescence_ssr_forget` first.
    if (r.layered && r.layered->iridescence) return;
    if (!layered_scene_pipelines_ensure(r)) return;
    const LayeredSceneResources* scene = layered_scene_resources(r);
    if (!scene || !scene->material_layout) stop("layered scene resources initialized");
    const gpu::Device& d = r.device;
    auto res = std::make_unique<IridescenceSsrResources>();
    // The order gives the group numbers: the layered material layout must be third, because the
    // spliced shader declares its layered bindings in group 2.
    gpu::PipelineLayout layout = d.create_pipeline_layout(
        {.label = "iridescence_ssr_metadata_pipeline_layout",
         .bind_group_layouts = {r.uniform_3d_layout, r.lighting_layout, scene->material_layout, r.joint_layout}});
    // One pipeline per UV variant. The Equal depth test passes only fragments matching the depth
    // already stored, so scene depth must be drawn beforehand with the same vertex positions.
    for (bool uv1 : {false, true}) {
        gpu::ShaderModule m = d.create_shader_module(
            {.label = uv1 ? "iridescence_ssr_metadata_uv1_shader" : "iridescence_ssr_metadata_shader",
             .code = iridescence_metadata_source(scene_shader_source(), uv1)});
        std::vector<gpu::VertexBufferLayout> buffers = {scene_vertex_buffer_layout()};
        // The second UV set comes from its own buffer in slot 1: two 32-bit floats, hence a stride
        // of 8, at offset 0 and shader location 7.
        if (uv1)
            buffers.push_back({.array_stride = 8,
                               .step_mode = gpu::VertexStepMode::Vertex,
                               .attributes = {{gpu::VertexFormat::Float32x2, 0, 7}}});
        (uv1 ? res->metadata_uv1 : res->metadata) = d.create_render_pipeline(
            {.label = uv1 ? "iridescence_ssr_metadata_uv1_pipeline" : "iridescence_ssr_metadata_pipeline",
             .layout = layout,
             .vertex = {.module = m, .entry_point = "vs_main_scene", .buffers = std::move(buffers)},
             .primitive = {.topology = gpu::PrimitiveTopology::TriangleList,
                           .front_face = gpu::FrontFace::Ccw,
                           .cull_mode = gpu::CullMode::Back},
             .depth_stencil = depth32_state(false, gpu::CompareFunction::Equal),
             .fragment = gpu::FragmentState{
                 .module = m,
                 .entry_point = "fs_transparent_scene",
                 .targets = {{.format = gpu::TextureFormat::Rgba8Unorm, .write_mask = gpu::ColorWrites::All}}}});
    }
    // The render size: the surface size times the dynamic-resolution scale held to [0.15, 1].
    const Size2 size = render_size({r.surface_config.width, r.surface_config.height}, r.render_scale);
    // For example, a 1920 by 1080 surface at scale 0.5 gives a 960 by 540 target.
    res->width = size.width;
    res->height = size.height;
    // Needs both usages: the metadata pipelines render into it, then the SSR shader samples it.
    res->target.texture =
        d.create_texture({.label = "iridescence_ssr_metadata",
                          .size = {res->width, res->height, 1},
                          .format = gpu::TextureFormat::Rgba8Unorm,
                          .usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::TextureBinding});
    res->target.view = res->target.texture.create_view();
    res->ssr_layout = iridescence_ssr_layout_create(d);
    res->ssr = iridescence_ssr_pipeline_create(d, res->ssr_layout, ssr_shader);
    // Moved in last, so `iridescence_ssr_resources` returns either nullptr or a complete set. The
    // bind group is emptied with it, as one made earlier could still refer to a previous target.
    r.layered->iridescence = std::move(res);
    r.layered->iridescence_ssr_bind_group = {};
    // Adds the two metadata pipelines and the SSR one, saturating instead of wrapping: at
    // UINT64_MAX - 2, a plain addition of 3 would give 0.
    r.pipelines_built_total = r.pipelines_built_total > UINT64_MAX - 3 ? UINT64_MAX : r.pipelines_built_total + 3;
    log_record(LogLevel::Info, kLayeredSsrTarget,
               "alder materials: lazy iridescence SSR transport enabled (ordinary SSR path remains unchanged)");
}

// `r.layered` keeps ownership, so the pointer must not be held across `iridescence_ssr_forget`.
IridescenceSsrResources* iridescence_ssr_resources(Renderer& r) {
    return r.layered ? r.layered->iridescence.get() : nullptr;
}

// The bind group and the active flag go together with the resources, so neither outlives the
// target. The layered scene pipelines stay, which leaves only the iridescence part to rebuild.
void iridescence_ssr_forget(Renderer& r) {
    if (!r.layered) return;
    r.layered->iridescence.reset();
    r.layered->iridescence_ssr_bind_group = {};
    r.layered->iridescence_active = false;
}

}  // namespace alder
