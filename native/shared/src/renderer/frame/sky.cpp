// Sky, sky-view table, procedural sky and image-based lighting, prefilter and aerial perspective.
#include <string>

#include "engine/renderer/frame/construct.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/frame/sky_shaders.hpp"
#include "engine/renderer/post/atmosphere_lut.hpp"

namespace alder {

namespace {

using SS = gpu::ShaderStage;
using TF = gpu::TextureFormat;

// Creates the GPU objects for the sky and the lighting derived from it: layouts, pipelines,
// textures, uniform buffers and bind groups. It records no pass and writes no uniform. Small
// helpers fill the descriptors, and one creation function runs through the stages in dependency
// order, because a bind group needs its views to exist already. The sky-view table feeds the
// procedural sky, and the equirectangular map feeds both the diffuse bake and the prefilter. The
// atmosphere tables come from the renderer and are bound by the sky-view, procedural sky and
// aerial stages.
gpu::BindGroupLayoutEntry uniform_at(uint32_t b, SS s) {
    return {.binding = b, .visibility = s, .buffer = {.type = gpu::BufferBindingType::Uniform}};
}
// The Float sample type is the filterable one, which is what allows these textures to be read
// through the filtering samplers declared beside them.
gpu::BindGroupLayoutEntry tex_at(uint32_t b, SS s) {
    return {.binding = b, .visibility = s, .texture = {.sample_type = gpu::TextureSampleType::Float}};
}
gpu::BindGroupLayoutEntry sampler_at(uint32_t b, SS s) {
    return {.binding = b, .visibility = s, .sampler = {.type = gpu::SamplerBindingType::Filtering}};
}
// The format is fixed to the one the texture helper creates and the compute shaders declare. The
// dimension must match the shader's storage type: 2D for the sky-view table, 3D for the aerial
// volume.
gpu::BindGroupLayoutEntry storage_at(uint32_t b, gpu::TextureViewDimension dim) {
    return {.binding = b,
            .visibility = SS::Compute,
            .storage_texture = {.access = gpu::StorageTextureAccess::WriteOnly, .format = TF::Rgba16Float, .view_dimension = dim}};
}

// CopyDst is needed so that the contents can be written after creation. The size must cover the
// whole WGSL struct bound to the buffer.
gpu::Buffer uniform_buffer(gpu::Device& d, const char* label, uint64_t size) {
    return d.create_buffer({.label = label, .size = size, .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
}

// Only the u address mode can be chosen. Longitude wraps round at the seam of an equirectangular
// map, while v ends at the poles and must not wrap.
gpu::Sampler linear_clamp(gpu::Device& d, const char* label, gpu::AddressMode u = gpu::AddressMode::ClampToEdge) {
    return d.create_sampler(
        {.label = label, .address_mode_u = u, .mag_filter = gpu::FilterMode::Linear, .min_filter = gpu::FilterMode::Linear});
}

// Four scene targets without blending, depth read-only with compare always, no culling.
gpu::RenderPipelineDescriptor sky_pipeline_desc(const char* label, const gpu::PipelineLayout& layout,
                                                const gpu::ShaderModule& m) {
    // The order of the targets follows the shader's output locations: colour, material, velocity,
    // albedo. Since the depth test always passes and nothing is blended, the sky replaces whatever
    // its pixels held, so scene geometry has to be drawn after it. The module must contain both
    // sky_vs and sky_fs, which is why the shared vertex text is joined to each sky fragment text.
    return {.label = label,
            .layout = layout,
            .vertex = {.module = m, .entry_point = "sky_vs"},
            .primitive = {.topology = gpu::PrimitiveTopology::TriangleList, .cull_mode = gpu::CullMode::None},
            .depth_stencil = gpu::DepthStencilState{.format = TF::Depth32Float,
                                                    .depth_write_enabled = false,
                                                    .depth_compare = gpu::CompareFunction::Always},
            .fragment = gpu::FragmentState{.module = m,
                                           .entry_point = "sky_fs",
                                           .targets = {{.format = TF::Rgba16Float}, {.format = TF::Rg8Unorm},
                                                       {.format = TF::Rg16Float}, {.format = TF::Rgba8Unorm}}}};
}

// For passes without depth that write one Rgba16Float target. The fragment entry is a parameter so
// that two pipelines can share one module, as the two prefilter forms do; the vertex entry must be
// called vs_main in that module.
gpu::RenderPipelineDescriptor single_target_desc(const char* label, const gpu::PipelineLayout& layout,
                                                 const gpu::ShaderModule& m, const char* fragment) {
    return {.label = label,
            .layout = layout,
            .vertex = {.module = m, .entry_point = "vs_main"},
            .primitive = {.topology = gpu::PrimitiveTopology::TriangleList, .cull_mode = gpu::CullMode::None},
            .fragment = gpu::FragmentState{.module = m, .entry_point = fragment, .targets = {{.format = TF::Rgba16Float}}}};
}

// The format is fixed to Rgba16Float and the view is the default one over the whole texture. A
// texture that needs a mip chain is created directly instead, as the equirectangular sky is.
TargetTexture texture(gpu::Device& d, const char* label, gpu::Extent3d size, gpu::TextureUsage usage,
                      gpu::TextureDimension dim = gpu::TextureDimension::D2) {
    TargetTexture t;
    t.texture = d.create_texture({.label = label, .size = size, .dimension = dim, .format = TF::Rgba16Float, .usage = usage});
    t.view = t.texture.create_view();
    return t;
}

}  // namespace

// The renderer's atmosphere tables and environment sampler must exist before this runs; the
// atmosphere pointer is dereferenced without a test. Bind groups keep the views they were built
// with, so if the atmosphere tables are recreated, the groups that name them must be rebuilt too.
// The caller receives ownership of the finished set.
FamilyPtr<SkyResources> sky_resources_create(Renderer& r) {
    auto sky = family_make<SkyResources>();
    SkyResources& s = *sky;
    gpu::Device& d = r.device;
    const AtmosphereLuts& atm = *r.atmosphere;
    // WGSL has no include, so the shared constants and lookups are joined to each shader text. A
    // std::string is used because two character pointers cannot be added.
    const std::string common = kSkyCommonWgsl;
    using TU = gpu::TextureUsage;
    const SS F = SS::Fragment, C = SS::Compute;

    // Sky.
    const gpu::ShaderModule sky_shader =
        d.create_shader_module({.label = "sky_shader", .code = common + kFullscreenSkyVertexWgsl + kSkyWgsl});
    // 96 bytes hold a 4x4 matrix (64) and two vec4 (16 each), as the sky's uniform struct
    // declares.
    s.sky_uniform = uniform_buffer(d, "sky_uniform_buffer", 96);
    s.sky_sampler = linear_clamp(d, "sky_sampler", gpu::AddressMode::Repeat);
    // Only the layout is made for this stage. Binding 1 takes the equirectangular environment to
    // be shown, and no group is built for it here.
    s.sky_bgl = d.create_bind_group_layout({.label = "sky_bgl", .entries = {uniform_at(0, F), tex_at(1, F), sampler_at(2, F)}});
    const gpu::PipelineLayout sky_pl = d.create_pipeline_layout({.label = "sky_pl", .bind_group_layouts = {s.sky_bgl}});
    s.sky_pipeline = lazy_render_pipeline_new(d, sky_pipeline_desc("sky_pipeline", sky_pl, sky_shader));

    // Sky view table.
    s.sky_view_lut = texture(d, "sky_view_lut", {192, 108, 1}, TU::TextureBinding | TU::StorageBinding);
    const gpu::ShaderModule sky_view_shader =
        d.create_shader_module({.label = "sky_view_compute_shader", .code = common + kSkyViewComputeWgsl});
    s.sky_view_compute_bgl = d.create_bind_group_layout(
        {.label = "sky_view_compute_bgl",
         .entries = {uniform_at(0, C), tex_at(1, C), tex_at(2, C), sampler_at(3, C),
                     storage_at(4, gpu::TextureViewDimension::D2)}});
    const gpu::PipelineLayout sky_view_pl =
        d.create_pipeline_layout({.label = "sky_view_compute_pl", .bind_group_layouts = {s.sky_view_compute_bgl}});
    // The shader works in groups of 8 by 8, so the 192 by 108 table needs 24 by 14 groups. As 108
    // / 8 is 13.5, the last row of groups reaches past the edge, and the shader returns early for
    // those texels.
    s.sky_view_compute_pipeline = lazy_compute_pipeline_new(
        d, {.label = "sky_view_compute_pipeline", .layout = sky_view_pl, .module = sky_view_shader, .entry_point = "cs_main"});
    // Two vec4: the sun direction with its intensity in w, and the parameters, whose x is the
    // camera altitude in kilometres.
    s.sky_view_uniform = uniform_buffer(d, "sky_view_uniform_buffer", 32);
    // Bindings 1 and 2 have the same layout type, so swapping the two tables would pass validation
    // and still give a wrong sky.
    s.sky_view_compute_bg = d.create_bind_group({.label = "sky_view_compute_bg",
                                                 .layout = s.sky_view_compute_bgl,
                                                 .entries = {{.binding = 0, .buffer = s.sky_view_uniform},
                                                             {.binding = 1, .texture_view = atm.transmittance_view},
                                                             {.binding = 2, .texture_view = atm.multi_scattering_view},
                                                             {.binding = 3, .sampler = atm.sampler},
                                                             {.binding = 4, .texture_view = s.sky_view_lut.view}}});

    // Procedural sky.
    const gpu::ShaderModule procedural_shader = d.create_shader_module(
        {.label = "procedural_sky_shader", .code = common + kFullscreenSkyVertexWgsl + kProceduralSkyWgsl});
    // Two vec4: the sun's direction, and its colour with a multiplier in w.
    s.procedural_sun_uniform = uniform_buffer(d, "procedural_sun_uniform_buffer", 32);
    s.procedural_sky_bgl = d.create_bind_group_layout(
        {.label = "procedural_sky_bgl",
         .entries = {uniform_at(0, F), tex_at(1, F), sampler_at(2, F), uniform_at(3, F), tex_at(4, F)}});
    const gpu::PipelineLayout procedural_pl =
        d.create_pipeline_layout({.label = "procedural_sky_pl", .bind_group_layouts = {s.procedural_sky_bgl}});
    s.procedural_sky_pipeline =
        lazy_render_pipeline_new(d, sky_pipeline_desc("procedural_sky_pipeline", procedural_pl, procedural_shader));
    // The sky uniform buffer is shared with the plain sky, whose struct has the same layout.
    // Binding 1 reads the sky-view table, so the compute pass that fills it has to run before a
    // draw with this group.
    s.procedural_sky_bg = d.create_bind_group({.label = "procedural_sky_bg",
                                               .layout = s.procedural_sky_bgl,
                                               .entries = {{.binding = 0, .buffer = s.sky_uniform},
                                                           {.binding = 1, .texture_view = s.sky_view_lut.view},
                                                           {.binding = 2, .sampler = s.sky_sampler},
                                                           {.binding = 3, .buffer = s.procedural_sun_uniform},
                                                           {.binding = 4, .texture_view = atm.transmittance_view}}});
    // Nine levels are the full chain for a width of 256: 256, 128, 64, 32, 16, 8, 4, 2, 1. The
    // texture is both rendered to and sampled, hence the two usages.
    s.procedural_sky_equirect = d.create_texture({.label = "procedural_sky_equirect",
                                                  .size = {256, 128, 1},
                                                  .mip_level_count = 9,
                                                  .format = TF::Rgba16Float,
                                                  .usage = TU::TextureBinding | TU::RenderAttachment});
    // This view spans all nine levels for sampling. A render attachment may cover only one level,
    // so drawing needs the separate level 0 view made next.
    s.procedural_sky_view = s.procedural_sky_equirect.create_view();
    s.procedural_sky_mip0_view =
        s.procedural_sky_equirect.create_view({.label = "procedural_sky_equirect_mip0", .mip_level_count = 1});
    s.procedural_env_diffuse =
        texture(d, "procedural_env_diffuse", {128, 64, 1}, TU::TextureBinding | TU::RenderAttachment);

    // Procedural image-based lighting.
    const gpu::ShaderModule ibl_shader =
        d.create_shader_module({.label = "procedural_ibl_shader", .code = common + kProceduralIblWgsl});
    s.procedural_ibl_uniform = uniform_buffer(d, "procedural_ibl_uniform_buffer", 16);
    // The bindings match the prefilter's layout in kind and order, but each stage keeps a layout
    // of its own.
    s.procedural_ibl_bgl = d.create_bind_group_layout(
        {.label = "procedural_ibl_bgl", .entries = {uniform_at(0, F), tex_at(1, F), sampler_at(2, F)}});
    const gpu::PipelineLayout ibl_pl =
        d.create_pipeline_layout({.label = "procedural_ibl_pl", .bind_group_layouts = {s.procedural_ibl_bgl}});
    s.procedural_ibl_pipeline =
        lazy_render_pipeline_new(d, single_target_desc("procedural_ibl_pipeline", ibl_pl, ibl_shader, "fs_main"));
    // The view with all levels is needed here because the shader reads level 3, which is 32 by 16
    // texels. Its 16 by 8 samples are then two texels apart on each axis. Level 3 must therefore
    // be filled before this bake, not just level 0.
    s.procedural_ibl_bg = d.create_bind_group({.label = "procedural_ibl_bg",
                                               .layout = s.procedural_ibl_bgl,
                                               .entries = {{.binding = 0, .buffer = s.procedural_ibl_uniform},
                                                           {.binding = 1, .texture_view = s.procedural_sky_view},
                                                           {.binding = 2, .sampler = s.sky_sampler}}});

    // Prefilter.
    const gpu::ShaderModule prefilter_shader =
        d.create_shader_module({.label = "prefilter_shader", .code = common + kPrefilterWgsl});
    // Both prefilter pipelines are built on this layout, so one bind group serves either of them.
    s.prefilter_layout = d.create_bind_group_layout(
        {.label = "prefilter_layout", .entries = {uniform_at(0, F), tex_at(1, F), sampler_at(2, F)}});
    const gpu::PipelineLayout prefilter_pl =
        d.create_pipeline_layout({.label = "prefilter_pipeline_layout", .bind_group_layouts = {s.prefilter_layout}});
    // The cone widens with the square of the roughness, as 1.5 times that square: roughness 0.5
    // gives a spread of 0.375, and roughness 1 gives 1.5.
    s.prefilter_pipeline =
        lazy_render_pipeline_new(d, single_target_desc("prefilter_pipeline", prefilter_pl, prefilter_shader, "fs_main"));
    // One vec4: x is the roughness and y the source level to read. Queue writes take effect before
    // a submission starts, so passes within one submission cannot get different values by
    // rewriting this buffer that way.
    s.prefilter_uniform = uniform_buffer(d, "prefilter_uniform_buffer", 16);
    // The same module and layout with another fragment entry. It ignores the roughness and uses a
    // fixed spread of 1.5, which equals the specular form at roughness 1.
    s.prefilter_diffuse_pipeline = lazy_render_pipeline_new(
        d, single_target_desc("prefilter_diffuse_pipeline", prefilter_pl, prefilter_shader, "fs_diffuse"));
    // The source is the procedural sky with all its levels, because the shader picks the level
    // from the uniform. The sampler is the renderer's environment sampler, not the sky's own.
    s.prefilter_src_bg = d.create_bind_group({.label = "procedural_prefilter_src_bg",
                                              .layout = s.prefilter_layout,
                                              .entries = {{.binding = 0, .buffer = s.prefilter_uniform},
                                                          {.binding = 1, .texture_view = s.procedural_sky_view},
                                                          {.binding = 2, .sampler = r.env_sampler}}});

    // Aerial perspective.
    s.aerial_perspective_lut = texture(d, "aerial_perspective_lut", {32, 32, 32}, TU::TextureBinding | TU::StorageBinding,
                                       gpu::TextureDimension::D3);
    s.aerial_perspective_sampler = linear_clamp(d, "aerial_perspective_sampler");
    const gpu::ShaderModule aerial_shader =
        d.create_shader_module({.label = "aerial_perspective_shader", .code = common + kAerialPerspectiveWgsl});
    // 112 bytes: a 4x4 matrix (64) and three vec4 for the camera position, the sun and the
    // parameters (48).
    s.aerial_perspective_uniform = uniform_buffer(d, "aerial_perspective_uniform_buffer", 112);
    s.aerial_perspective_bgl = d.create_bind_group_layout(
        {.label = "aerial_perspective_bgl",
         .entries = {uniform_at(0, C), tex_at(1, C), tex_at(2, C), sampler_at(3, C),
                     storage_at(4, gpu::TextureViewDimension::D3)}});
    const gpu::PipelineLayout aerial_pl =
        d.create_pipeline_layout({.label = "aerial_perspective_pl", .bind_group_layouts = {s.aerial_perspective_bgl}});
    // With groups of 4 by 4 by 4, the 32-cubed volume takes 8 groups along each axis.
    s.aerial_perspective_pipeline = lazy_compute_pipeline_new(
        d, {.label = "aerial_perspective_pipeline", .layout = aerial_pl, .module = aerial_shader, .entry_point = "cs_main"});
    // The first four bindings follow the sky-view stage, with the same atmosphere tables and
    // sampler, so the two stages depend on the same source. Only the uniform and the 3D output
    // differ.
    s.aerial_perspective_bg = d.create_bind_group({.label = "aerial_perspective_bg",
                                                   .layout = s.aerial_perspective_bgl,
                                                   .entries = {{.binding = 0, .buffer = s.aerial_perspective_uniform},
                                                               {.binding = 1, .texture_view = atm.transmittance_view},
                                                               {.binding = 2, .texture_view = atm.multi_scattering_view},
                                                               {.binding = 3, .sampler = atm.sampler},
                                                               {.binding = 4, .texture_view = s.aerial_perspective_lut.view}}});
    return sky;
}

}  // namespace alder
