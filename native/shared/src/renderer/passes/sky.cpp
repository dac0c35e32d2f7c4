/*
 * Builds the sky's GPU objects, bakes its lookup textures and draws it behind the scene.
 * sky_resources_create makes the buffers, textures, pipelines and bind groups once, wired to the
 * atmosphere tables passed in. The state setters mark the sky dirty, and sky_bake then fills the
 * sky-view table, derives the environment map, its rougher mips and the diffuse map from it, and
 * clears the mark. aerial_perspective_update depends on the camera and is separate from that bake.
 * sky_draw picks the procedural sky or a supplied environment map, both through one uniform
 * buffer. Several uniform buffers are rewritten between submissions, so the order of writes and
 * submits matters.
 */
#include "engine/renderer/passes/sky.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/half_float.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/post/atmosphere_lut.hpp"

namespace alder {
namespace passes_wgsl {
// Pieces of WGSL text defined elsewhere. The extern is needed because a const at namespace scope
// would otherwise have internal linkage.
extern const std::string_view atmosphere_common;
extern const std::string_view atmosphere_scatter;
extern const std::string_view sky_view;
extern const std::string_view sky_clouds;
extern const std::string_view sky_fullscreen;
extern const std::string_view procedural_sky;
extern const std::string_view env_sky;
extern const std::string_view procedural_ibl;
extern const std::string_view prefilter;
extern const std::string_view aerial_perspective;
}  // namespace passes_wgsl

namespace {

using gpu::ShaderStage;
using gpu::TextureFormat;
using gpu::TextureUsage;

// CopyDst is required because these buffers are filled through queue.write_buffer.
constexpr gpu::BufferUsage kUniformCopy = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst;

gpu::Sampler clamp_linear_sampler(const gpu::Device& d, const char* label) {
    return d.create_sampler(
        {.label = label, .mag_filter = gpu::FilterMode::Linear, .min_filter = gpu::FilterMode::Linear});
}

// The four scene targets without blending, no culling; the triangle lies on the far plane and is
// tested against the prepass depth without writing it, so only pixels no geometry covers shade.
gpu::RenderPipelineDescriptor sky_pipeline_desc(const char* label, const gpu::PipelineLayout& layout,
                                                const gpu::ShaderModule& module) {
    // Shared by the procedural and the environment sky, so both shader modules have to provide
    // sky_vs and sky_fs. The target formats and their order must match the attachments of the pass
    // the sky is drawn in. LessEqual, not Less, lets a triangle lying exactly at the far depth
    // pass where the depth buffer still holds that value.
    return {.label = label,
            .layout = layout,
            .vertex = {.module = module, .entry_point = "sky_vs"},
            .primitive = {.cull_mode = gpu::CullMode::None},
            .depth_stencil = gpu::DepthStencilState{.format = TextureFormat::Depth32Float,
                                                    .depth_write_enabled = false,
                                                    .depth_compare = gpu::CompareFunction::LessEqual},
            .fragment = gpu::FragmentState{.module = module,
                                           .entry_point = "sky_fs",
                                           .targets = {{.format = TextureFormat::Rgba16Float},
                                                       {.format = TextureFormat::Rg8Unorm},
                                                       {.format = TextureFormat::Rg16Float},
                                                       {.format = TextureFormat::Rgba8Unorm}}}};
}

gpu::RenderPipelineDescriptor bake_pipeline_desc(const char* label, const gpu::PipelineLayout& layout,
                                                 const gpu::ShaderModule& module, const char* fragment) {
    // No depth state and one half-float target, as the bakes render into plain textures. The
    // fragment entry is a parameter so that the specular and diffuse prefilters can share one
    // module.
    return {.label = label,
            .layout = layout,
            .vertex = {.module = module, .entry_point = "vs_main"},
            .primitive = {.cull_mode = gpu::CullMode::None},
            .fragment = gpu::FragmentState{
                .module = module, .entry_point = fragment, .targets = {{.format = TextureFormat::Rgba16Float}}}};
}

// Records one pass that covers the target with a single triangle. No vertex buffer is bound, so
// the vertex shader has to derive the three positions from the vertex index. The caller keeps the
// encoder and decides when to submit it.
void full_screen_pass(gpu::CommandEncoder& enc, const char* label, const gpu::TextureView& target,
                      LazyPipeline& pipeline, const gpu::BindGroup& bg) {
    gpu::RenderPassDescriptor d{.label = label};
    // Each target is fully overwritten, so its old content is cleared and not loaded.
    d.color_attachments.push_back({.view = target, .load_op = gpu::LoadOp::Clear, .store_op = gpu::StoreOp::Store});
    gpu::RenderPassEncoder pass = enc.begin_render_pass(d);
    pass.set_pipeline(pipeline.render_pipeline());
    pass.set_bind_group(0, bg);
    pass.draw(3, 1, 0, 0);
    // The pass must be ended before the caller finishes the encoder.
    pass.end();
}

}  // namespace

// WGSL allows module-scope declarations in any order, so the joined pieces compile as one module.
// The newline between pieces keeps a trailing line comment in one from swallowing the first line
// of the next.
std::string sky_view_shader_text() {
    return std::string(passes_wgsl::atmosphere_common) + "\n" + std::string(passes_wgsl::atmosphere_scatter) + "\n" +
           std::string(passes_wgsl::sky_view);
}
// Uses the full-screen piece that env_sky_shader_text also uses, so a change to that piece affects
// both sky pipelines.
std::string procedural_sky_shader_text() {
    return std::string(passes_wgsl::atmosphere_common) + "\n" + std::string(passes_wgsl::sky_clouds) + "\n" +
           std::string(passes_wgsl::sky_fullscreen) + "\n" + std::string(passes_wgsl::procedural_sky);
}
std::string aerial_perspective_shader_text() {
    return std::string(passes_wgsl::atmosphere_common) + "\n" + std::string(passes_wgsl::atmosphere_scatter) + "\n" +
           std::string(passes_wgsl::aerial_perspective);
}
std::string env_sky_shader_text() {
    return std::string(passes_wgsl::sky_fullscreen) + "\n" + std::string(passes_wgsl::env_sky);
}
// One piece needs no joining, so the view is returned as it is; callers copy it into a string for
// the module.
std::string_view procedural_ibl_shader_text() { return passes_wgsl::procedural_ibl; }
std::string_view prefilter_shader_text() { return passes_wgsl::prefilter; }

// Creates everything the other functions here rely on. The bind groups refer to the views and
// sampler in `luts`, so replacing those tables means creating these resources again. `extra_usage`
// is added to the four baked textures, for callers that need more than sampling and writing. The
// baked textures hold no useful content until sky_bake and aerial_perspective_update have run.
SkyPass sky_resources_create(const gpu::Device& device, const gpu::Queue& queue, const AtmosphereLuts& luts,
                             gpu::TextureUsage extra_usage) {
    (void)queue;
    SkyPass s;
    const ShaderStage F = ShaderStage::Fragment;
    const ShaderStage C = ShaderStage::Compute;

    // Environment-map sky.
    s.sky_shader = device.create_shader_module({.label = "sky_shader", .code = env_sky_shader_text()});
    // 96 bytes are the 24 floats of sky_uniforms_pack. The procedural sky binds this same buffer.
    s.sky_uniform_buffer = device.create_buffer({.label = "sky_uniform_buffer", .size = 96, .usage = kUniformCopy});
    // Repeat along U makes filtering wrap from the right edge of a panorama to the left, which
    // avoids a visible seam there. V keeps the default address mode.
    s.sky_sampler = device.create_sampler({.label = "sky_sampler",
                                           .address_mode_u = gpu::AddressMode::Repeat,
                                           .mag_filter = gpu::FilterMode::Linear,
                                           .min_filter = gpu::FilterMode::Linear});
    // No bind group is made here, because the environment texture arrives later;
    // sky_environment_set builds one against this layout.
    s.sky_bgl = device.create_bind_group_layout(
        {.label = "sky_bgl",
         .entries = {layout_entry::uniform(0, F), layout_entry::texture(1, F), layout_entry::sampler(2, F)}});
    s.sky_pl = device.create_pipeline_layout({.label = "sky_pl", .bind_group_layouts = {s.sky_bgl}});
    s.sky_pipeline = lazy_render_pipeline_new(device, sky_pipeline_desc("sky_pipeline", s.sky_pl, s.sky_shader));

    // Sky-view table.
    s.sky_view_lut =
        device.create_texture({.label = "sky_view_lut",
                               .size = {kSkyViewWidth, kSkyViewHeight, 1},
                               .format = TextureFormat::Rgba16Float,
                               .usage = TextureUsage::TextureBinding | TextureUsage::StorageBinding | extra_usage});
    // One view serves both as the storage target of the compute pass and as the sampled input of
    // later passes.
    s.sky_view_view = s.sky_view_lut.create_view();
    s.sky_view_compute_shader =
        device.create_shader_module({.label = "sky_view_compute_shader", .code = sky_view_shader_text()});
    // The binding numbers, types and storage format must agree with the compute shader and with
    // the bind group created below.
    s.sky_view_compute_bgl = device.create_bind_group_layout(
        {.label = "sky_view_compute_bgl",
         .entries = {layout_entry::uniform(0, C), layout_entry::texture(1, C), layout_entry::texture(2, C),
                     layout_entry::sampler(3, C),
                     layout_entry::storage_texture(4, C, TextureFormat::Rgba16Float, gpu::TextureViewDimension::D2)}});
    s.sky_view_compute_pl =
        device.create_pipeline_layout({.label = "sky_view_compute_pl", .bind_group_layouts = {s.sky_view_compute_bgl}});
    s.sky_view_compute_pipeline = lazy_compute_pipeline_new(device, {.label = "sky_view_compute_pipeline",
                                                                     .layout = s.sky_view_compute_pl,
                                                                     .module = s.sky_view_compute_shader,
                                                                     .entry_point = "cs_main"});
    // 32 bytes for the eight floats sky_bake writes.
    s.sky_view_uniform_buffer =
        device.create_buffer({.label = "sky_view_uniform_buffer", .size = 32, .usage = kUniformCopy});
    // Takes the atmosphere tables as inputs and the sky-view table as output, so dispatching with
    // it overwrites that table.
    s.sky_view_compute_bg =
        device.create_bind_group({.label = "sky_view_compute_bg",
                                  .layout = s.sky_view_compute_bgl,
                                  .entries = {{.binding = 0, .buffer = s.sky_view_uniform_buffer},
                                              {.binding = 1, .texture_view = luts.transmittance_view},
                                              {.binding = 2, .texture_view = luts.multi_scattering_view},
                                              {.binding = 3, .sampler = luts.sampler},
                                              {.binding = 4, .texture_view = s.sky_view_view}}});

    // Procedural sky.
    s.procedural_sky_shader =
        device.create_shader_module({.label = "procedural_sky_shader", .code = procedural_sky_shader_text()});
    // 32 bytes for the eight floats sky_draw writes.
    s.procedural_sun_uniform_buffer =
        device.create_buffer({.label = "procedural_sun_uniform_buffer", .size = 32, .usage = kUniformCopy});
    s.procedural_sky_bgl = device.create_bind_group_layout(
        {.label = "procedural_sky_bgl",
         .entries = {layout_entry::uniform(0, F), layout_entry::texture(1, F), layout_entry::sampler(2, F),
                     layout_entry::uniform(3, F), layout_entry::texture(4, F)}});
    s.procedural_sky_pl =
        device.create_pipeline_layout({.label = "procedural_sky_pl", .bind_group_layouts = {s.procedural_sky_bgl}});
    s.procedural_sky_pipeline = lazy_render_pipeline_new(
        device, sky_pipeline_desc("procedural_sky_pipeline", s.procedural_sky_pl, s.procedural_sky_shader));
    // Reads the sky-view table, so the procedural sky shows whatever the last bake left in it.
    s.procedural_sky_bg =
        device.create_bind_group({.label = "procedural_sky_bg",
                                  .layout = s.procedural_sky_bgl,
                                  .entries = {{.binding = 0, .buffer = s.sky_uniform_buffer},
                                              {.binding = 1, .texture_view = s.sky_view_view},
                                              {.binding = 2, .sampler = luts.sampler},
                                              {.binding = 3, .buffer = s.procedural_sun_uniform_buffer},
                                              {.binding = 4, .texture_view = luts.transmittance_view}}});

    // Environment maps.
    s.procedural_sky_equirect =
        device.create_texture({.label = "procedural_sky_equirect",
                               .size = {kSkyEquirectWidth, kSkyEquirectHeight, 1},
                               .mip_level_count = kSkyEquirectMips,
                               .format = TextureFormat::Rgba16Float,
                               .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment | extra_usage});
    // Covers the whole mip chain, for readers that choose a level by roughness.
    s.procedural_sky_equirect_view = s.procedural_sky_equirect.create_view();
    // Limited to one level for two reasons: a colour attachment must be a single mip, and the
    // prefilter samples mip 0 while it renders into the other mips, which is allowed only if the
    // sampled view leaves those out.
    s.procedural_sky_equirect_mip0 =
        s.procedural_sky_equirect.create_view({.label = "procedural_sky_equirect_mip0", .mip_level_count = 1});
    s.procedural_env_diffuse =
        device.create_texture({.label = "procedural_env_diffuse",
                               .size = {kSkyDiffuseWidth, kSkyDiffuseHeight, 1},
                               .format = TextureFormat::Rgba16Float,
                               .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment | extra_usage});
    s.procedural_env_diffuse_view = s.procedural_env_diffuse.create_view();

    s.procedural_ibl_shader = device.create_shader_module(
        {.label = "procedural_ibl_shader", .code = std::string(procedural_ibl_shader_text())});
    // 16 bytes, four floats: the map size and two zeros.
    s.procedural_ibl_uniform_buffer =
        device.create_buffer({.label = "procedural_ibl_uniform_buffer", .size = 16, .usage = kUniformCopy});
    s.procedural_ibl_bgl = device.create_bind_group_layout(
        {.label = "procedural_ibl_bgl",
         .entries = {layout_entry::uniform(0, F), layout_entry::texture(1, F), layout_entry::sampler(2, F)}});
    s.procedural_ibl_pl =
        device.create_pipeline_layout({.label = "procedural_ibl_pl", .bind_group_layouts = {s.procedural_ibl_bgl}});
    s.procedural_ibl_pipeline = lazy_render_pipeline_new(
        device, bake_pipeline_desc("procedural_ibl_pipeline", s.procedural_ibl_pl, s.procedural_ibl_shader, "fs_main"));
    // Its source is the sky-view table, which is why that table has to be computed before mip 0 is
    // baked.
    s.procedural_ibl_bg =
        device.create_bind_group({.label = "procedural_ibl_bg",
                                  .layout = s.procedural_ibl_bgl,
                                  .entries = {{.binding = 0, .buffer = s.procedural_ibl_uniform_buffer},
                                              {.binding = 1, .texture_view = s.sky_view_view},
                                              {.binding = 2, .sampler = luts.sampler}}});

    s.prefilter_shader =
        device.create_shader_module({.label = "prefilter_shader", .code = std::string(prefilter_shader_text())});
    // One layout serves both prefilter pipelines, so a single bind group works for the rough mips
    // and the diffuse map.
    s.prefilter_layout = device.create_bind_group_layout(
        {.label = "prefilter_layout",
         .entries = {layout_entry::uniform(0, F), layout_entry::texture(1, F), layout_entry::sampler(2, F)}});
    s.prefilter_pipeline_layout = device.create_pipeline_layout(
        {.label = "prefilter_pipeline_layout", .bind_group_layouts = {s.prefilter_layout}});
    s.prefilter_pipeline = lazy_render_pipeline_new(
        device, bake_pipeline_desc("prefilter_pipeline", s.prefilter_pipeline_layout, s.prefilter_shader, "fs_main"));
    // 16 bytes, rewritten before each prefilter submission with roughness, sample count and target
    // size.
    s.prefilter_uniform_buffer =
        device.create_buffer({.label = "prefilter_uniform_buffer", .size = 16, .usage = kUniformCopy});
    // Same module and layout as the specular prefilter; only the fragment entry differs.
    s.prefilter_diffuse_pipeline =
        lazy_render_pipeline_new(device, bake_pipeline_desc("prefilter_diffuse_pipeline", s.prefilter_pipeline_layout,
                                                            s.prefilter_shader, "fs_diffuse"));
    // Reads mip 0 alone, so each rougher mip is filtered from the sharp map and not from the mip
    // above it. The repeating sampler lets samples wrap around the panorama.
    s.procedural_prefilter_src_bg =
        device.create_bind_group({.label = "procedural_prefilter_src_bg",
                                  .layout = s.prefilter_layout,
                                  .entries = {{.binding = 0, .buffer = s.prefilter_uniform_buffer},
                                              {.binding = 1, .texture_view = s.procedural_sky_equirect_mip0},
                                              {.binding = 2, .sampler = s.sky_sampler}}});

    // Aerial perspective.
    s.aerial_perspective_lut =
        device.create_texture({.label = "aerial_perspective_lut",
                               .size = {kAerialSize, kAerialSize, kAerialSize},
                               .dimension = gpu::TextureDimension::D3,
                               .format = TextureFormat::Rgba16Float,
                               .usage = TextureUsage::TextureBinding | TextureUsage::StorageBinding | extra_usage});
    // A view of the full volume, bound as the compute pass's storage target.
    s.aerial_perspective_view = s.aerial_perspective_lut.create_view();
    s.aerial_perspective_sampler = clamp_linear_sampler(device, "aerial_perspective_sampler");
    s.aerial_perspective_shader =
        device.create_shader_module({.label = "aerial_perspective_shader", .code = aerial_perspective_shader_text()});
    // 112 bytes are the 28 floats of aerial_params_pack.
    s.aerial_perspective_uniform_buffer =
        device.create_buffer({.label = "aerial_perspective_uniform_buffer", .size = 112, .usage = kUniformCopy});
    // Same shape as the sky-view layout except that the storage texture is three-dimensional, so
    // the two layouts are not interchangeable.
    s.aerial_perspective_bgl = device.create_bind_group_layout(
        {.label = "aerial_perspective_bgl",
         .entries = {layout_entry::uniform(0, C), layout_entry::texture(1, C), layout_entry::texture(2, C),
                     layout_entry::sampler(3, C),
                     layout_entry::storage_texture(4, C, TextureFormat::Rgba16Float, gpu::TextureViewDimension::D3)}});
    s.aerial_perspective_pl = device.create_pipeline_layout(
        {.label = "aerial_perspective_pl", .bind_group_layouts = {s.aerial_perspective_bgl}});
    s.aerial_perspective_pipeline = lazy_compute_pipeline_new(device, {.label = "aerial_perspective_pipeline",
                                                                       .layout = s.aerial_perspective_pl,
                                                                       .module = s.aerial_perspective_shader,
                                                                       .entry_point = "cs_main"});
    // Shares the transmittance and multi-scattering tables with the sky-view pass.
    s.aerial_perspective_bg =
        device.create_bind_group({.label = "aerial_perspective_bg",
                                  .layout = s.aerial_perspective_bgl,
                                  .entries = {{.binding = 0, .buffer = s.aerial_perspective_uniform_buffer},
                                              {.binding = 1, .texture_view = luts.transmittance_view},
                                              {.binding = 2, .texture_view = luts.multi_scattering_view},
                                              {.binding = 3, .sampler = luts.sampler},
                                              {.binding = 4, .texture_view = s.aerial_perspective_view}}});
    return s;
}

// Rougher mips spread their samples wider and get more of them, growing linearly from 128 to 512.
// With 5 mips, mip 1 has roughness 0.25 and gets 0.25 * 384 + 128 = 224 samples, and mip 4 gets
// 512.
uint32_t prefilter_sample_count(uint32_t mip, uint32_t mips) {
    // Guards the division below: one mip would divide by zero, and zero mips would wrap the
    // unsigned subtraction.
    if (mips < 2) return 128;
    const double roughness = double(mip) / double(mips - 1);
    return static_cast<uint32_t>(std::round(roughness * 384.0 + 128.0));
}

// Looks up the transmittance for the sun's height, sun[1], and scales it by the intensity in
// sun[3]. An intensity of 0 gives black shafts.
std::array<float, 3> sky_sun_shaft_color(std::span<const uint16_t> transmittance, const std::array<float, 4>& sun) {
    const Rgb t =
        atmosphere_transmittance_sample(transmittance, k_transmittance_width, k_transmittance_height, 6360.5, sun[1]);
    return {t[0] * sun[3], t[1] * sun[3], t[2] * sun[3]};
}

// Blends a fixed daylight colour with a tinted one as the sun sinks, and dims the result. With
// sun[1] at 0.5 or more, t is 1, s is 0 and k is 1, giving (0.45, 0.55, 0.7). At 0.375, t is 0.75,
// so s is 0.5 and k is 0.85. At or below the horizon, t is 0, so the tint is used alone at a
// brightness of 0.4.
std::array<float, 3> sky_fog_color(std::span<const uint16_t> transmittance, const std::array<float, 4>& sun) {
    const float t = std::min(1.0f, 2.0f * std::max(0.0f, sun[1]));
    // Sampled at a fixed height of 0.05 instead of sun[1], so the tint itself stays the same while
    // the sun moves; only its weight s changes.
    const Rgb tr =
        atmosphere_transmittance_sample(transmittance, k_transmittance_width, k_transmittance_height, 6360.5, 0.05);
    const float s = std::sqrt(1.0f - t);
    const float k = 0.4f + 0.6f * t;
    // Each channel is k * mix(day, tint, s), written out as day + s * (tint - day).
    return {k * (0.45f + s * (0.9f * tr[0] - 0.45f)), k * (0.55f + s * (0.55f * tr[1] - 0.55f)),
            k * (0.7f + s * (0.25f * tr[2] - 0.7f))};
}

// Packs what the sky shaders need to turn a screen position into a world-space ray. The order of
// the 24 floats is the uniform layout of the shaders, so both must change together.
std::array<float, 24> sky_uniforms_pack(const SkyUniformInputs& in) {
    const Mat4& m = in.view;
    const float p5 = in.projection[5];
    // For a perspective matrix, element 5 is one over the tangent of half the vertical field of
    // view, so the reciprocal gives that tangent. A value near zero falls back to 1 and avoids a
    // division by zero.
    const float t = std::fabs(p5) > 1e-6f ? 1.0f / p5 : 1.0f;
    // The clamps keep a zero-sized surface from dividing by zero.
    const float aspect =
        float(std::max<uint32_t>(in.surface_width, 1)) / float(std::max<uint32_t>(in.surface_height, 1));
    const std::array<float, 3>& c = in.camera_position;
    // The matrix is column-major, so elements 0, 4 and 8 form its first row, the camera's right
    // axis in world space; the next row is up, and the negated third row is forward. Right and up
    // are pre-scaled to the edge of the view: with element 5 at 2 and a 1920x1080 surface, up is
    // scaled by 0.5 and right by about 0.889. The camera position fills the fourth slot of each of
    // the three vectors.
    return {m[0] * t * aspect,
            m[4] * t * aspect,
            m[8] * t * aspect,
            c[0],
            m[1] * t,
            m[5] * t,
            m[9] * t,
            c[1],
            -m[2],
            -m[6],
            -m[10],
            c[2],
            in.environment_intensity,
            in.time_seconds,
            in.cloud_cover,
            0.0f,
            in.cloud[0],
            in.cloud[1],
            in.cloud[2],
            in.cloud[3],
            in.wind[0],
            in.wind[1],
            in.wind[2],
            in.wind[3]};
}

// Runs all steps whatever sky_dirty holds; the caller decides when a bake is due. Steps 1 and 2
// depend on each other's output and must keep their order. `bind_lighting` may be empty. It is
// called while procedural_lighting_bound is 0, and that flag is not set here, so whoever does the
// binding has to set it or the call repeats on the next bake.
void sky_bake(SkyPass& sky, const gpu::Device& device, const gpu::Queue& queue, std::span<const uint16_t> transmittance,
              const std::function<void()>& bind_lighting) {
    SkyState& st = sky.state;

    // 1. Sky-view table.
    const float view_params[8] = {st.sun[0],
                                  st.sun[1],
                                  st.sun[2],
                                  st.sun[3],
                                  st.atmosphere_knobs[0],
                                  st.atmosphere_knobs[2],
                                  st.atmosphere_knobs[3],
                                  0.0f};
    queue.write_buffer(sky.sky_view_uniform_buffer, 0, view_params, sizeof view_params);
    {
        gpu::CommandEncoder enc = device.create_command_encoder({.label = "sky_view_lut_encoder"});
        gpu::ComputePassEncoder pass = enc.begin_compute_pass({.label = "sky_view_lut_compute"});
        pass.set_pipeline(sky.sky_view_compute_pipeline->compute_pipeline());
        pass.set_bind_group(0, sky.sky_view_compute_bg);
        // Rounds up so a size that is not a multiple of 8 still gets a last, partly used group:
        // 100 gives 13, where plain division would give 12 and leave texels unwritten.
        pass.dispatch_workgroups((kSkyViewWidth + 7) / 8, (kSkyViewHeight + 7) / 8, 1);
        pass.end();
        // Submitted before the environment bake is recorded, since that bake samples this table.
        queue.submit(enc.finish());
    }

    // 2. Environment maps. Each pass reads its own parameters: the encoder is submitted after
    // every pass, once its parameters were written.
    const float bake_params[4] = {float(kSkyEquirectWidth), float(kSkyEquirectHeight), 0.0f, 0.0f};
    queue.write_buffer(sky.procedural_ibl_uniform_buffer, 0, bake_params, sizeof bake_params);
    {
        gpu::CommandEncoder enc = device.create_command_encoder({.label = "procedural_ibl_encoder"});
        // Mip 0 is drawn first because the prefilter passes below take it as their source.
        full_screen_pass(enc, "procedural_ibl_bake_mip0", sky.procedural_sky_equirect_mip0,
                         *sky.procedural_ibl_pipeline, sky.procedural_ibl_bg);
        queue.submit(enc.finish());
    }
    const uint32_t mips = sky.procedural_sky_equirect.mip_level_count();
    // Starts at 1, as mip 0 is the sharp map. With a single mip the loop does not run, so the
    // division by mips - 1 is not reached.
    for (uint32_t i = 1; i < mips; ++i) {
        const float roughness = float(i) / float(mips - 1);
        // Roughness, sample count and the size of the mip being written. The size halves per level
        // and is held at 1, since a shift can reach 0 on the short side first.
        const float params[4] = {roughness, float(prefilter_sample_count(i, mips)),
                                 float(std::max<uint32_t>(1, kSkyEquirectWidth >> i)),
                                 float(std::max<uint32_t>(1, kSkyEquirectHeight >> i))};
        // Queue writes take effect before the next submission. If the mips shared one encoder, all
        // the passes would run after the last write and use the last mip's roughness.
        queue.write_buffer(sky.prefilter_uniform_buffer, 0, params, sizeof params);
        // A colour attachment must be a single level, so each mip gets its own temporary view.
        gpu::TextureView dst = sky.procedural_sky_equirect.create_view(
            {.label = "procedural_ibl_dst_mip", .base_mip_level = i, .mip_level_count = 1});
        gpu::CommandEncoder enc = device.create_command_encoder({.label = "procedural_ibl_encoder"});
        full_screen_pass(enc, "procedural_ibl_prefilter_pass", dst, *sky.prefilter_pipeline,
                         sky.procedural_prefilter_src_bg);
        queue.submit(enc.finish());
    }
    // Overwrites the prefilter parameters once the last mip has been submitted, so that mip still
    // reads its own values.
    const float diffuse_params[4] = {1.0f, float(kSkyDiffuseSamples), float(kSkyDiffuseWidth),
                                     float(kSkyDiffuseHeight)};
    queue.write_buffer(sky.prefilter_uniform_buffer, 0, diffuse_params, sizeof diffuse_params);
    {
        gpu::CommandEncoder enc = device.create_command_encoder({.label = "procedural_ibl_encoder"});
        full_screen_pass(enc, "procedural_ibl_diffuse_pass", sky.procedural_env_diffuse_view,
                         *sky.prefilter_diffuse_pipeline, sky.procedural_prefilter_src_bg);
        queue.submit(enc.finish());
    }

    // 3. The lighting bind group over the procedural environment, once.
    if (st.procedural_lighting_bound == 0 && bind_lighting) bind_lighting();

    // 4-5. Derived colours.
    if (st.sun_shaft_color_user_set == 0) st.sun_shaft_color = sky_sun_shaft_color(transmittance, st.sun);
    // A colour the user has set is kept; otherwise it follows the sun on each bake. Both derived
    // colours are computed on the CPU from the transmittance values passed in.
    if (st.fog_color_user_set == 0) st.fog_color = sky_fog_color(transmittance, st.sun);

    // 6.
    st.sky_dirty = 0;
    // Counts finished bakes, so a change in the number shows that the sky textures were redone.
    st.bakes += 1;
}

// Packs 28 floats in the order of the aerial uniform: camera position and range in 0 to 3, inverse
// view-projection in 4 to 19, sun in 20 to 23, knobs in 24 to 26 and a zero last.
std::array<float, 28> aerial_params_pack(const Mat4& view, const Mat4& projection, const std::array<float, 4>& sun,
                                         const std::array<float, 4>& knobs) {
    // Projection times view maps world to clip space, so its inverse takes a clip-space corner
    // back to the world.
    const Mat4 inv_vp = mat4_inverse(mat4_mul(projection, view));
    const Mat4 inv_view = mat4_inverse(view);
    std::array<float, 28> p{};
    // In a column-major inverse view matrix, elements 12 to 14 are the translation, which is the
    // camera's world position.
    p[0] = inv_view[12];
    p[1] = inv_view[13];
    p[2] = inv_view[14];
    p[3] = kAerialMaxKm;
    // 64 bytes are 16 floats, filling p[4] to p[19]; the sun follows at p[20].
    std::memcpy(&p[4], inv_vp.data(), 64);
    std::memcpy(&p[20], sun.data(), 16);
    p[24] = knobs[0];
    // The knobs go in as 0, 2, 1, not in index order, so the shader's fields must be read in this
    // order.
    p[25] = knobs[2];
    p[26] = knobs[1];
    p[27] = 0.0f;
    return p;
}

// Refills the volume for the given camera, sun and knobs. The volume follows the view, so it goes
// stale when the camera moves, even if sky_dirty is 0. The work goes out in its own submission,
// which has to come before the frame that samples the volume.
void aerial_perspective_update(SkyPass& sky, const gpu::Device& device, const gpu::Queue& queue, const Mat4& view,
                               const Mat4& projection) {
    const std::array<float, 28> p = aerial_params_pack(view, projection, sky.state.sun, sky.state.atmosphere_knobs);
    queue.write_buffer(sky.aerial_perspective_uniform_buffer, 0, p.data(), sizeof(float) * p.size());
    gpu::CommandEncoder enc = device.create_command_encoder({.label = "aerial_perspective_encoder"});
    gpu::ComputePassEncoder pass = enc.begin_compute_pass({.label = "aerial_perspective_compute"});
    pass.set_pipeline(sky.aerial_perspective_pipeline->compute_pipeline());
    pass.set_bind_group(0, sky.aerial_perspective_bg);
    // Tiles of 8 by 8 in the plane and one group per depth slice. The division does not round up,
    // so kAerialSize has to stay a multiple of 8 or the edge texels would be missed. A size of 32
    // would give 4 x 4 x 32 groups.
    pass.dispatch_workgroups(kAerialSize / 8, kAerialSize / 8, kAerialSize);
    pass.end();
    queue.submit(enc.finish());
}

// Draws into a pass the caller has begun and returns whether anything was drawn. The enabled
// procedural sky wins over an environment map. The uniform writes go to the queue, not the pass,
// so they land before the pass runs; two draws in one submission would both see the values written
// last.
bool sky_draw(SkyPass& sky, const gpu::Queue& queue, gpu::RenderPassEncoder& pass,
              const std::array<float, 24>& uniforms) {
    if (sky.state.sky_enabled) {
        queue.write_buffer(sky.sky_uniform_buffer, 0, uniforms.data(), 96);
        // The unit direction and intensity come first; the last two floats fill the buffer to 32
        // bytes.
        const float sun[8] = {
            sky.state.sun[0], sky.state.sun[1], sky.state.sun[2], sky.state.sun[3], 0.012f, 0.6f, 0.0f, 0.0f};
        queue.write_buffer(sky.procedural_sun_uniform_buffer, 0, sun, sizeof sun);
        pass.set_pipeline(sky.procedural_sky_pipeline->render_pipeline());
        pass.set_bind_group(0, sky.procedural_sky_bg);
        pass.draw(3, 1, 0, 0);
        return true;
    }
    // No environment has been set, so the background is left as the pass has it.
    if (!sky.env_sky_bg) return false;
    // Writes the buffer the procedural branch also uses, which works because one call takes only
    // one of the two branches.
    queue.write_buffer(sky.sky_uniform_buffer, 0, uniforms.data(), 96);
    pass.set_pipeline(sky.sky_pipeline->render_pipeline());
    pass.set_bind_group(0, sky.env_sky_bg);
    pass.draw(3, 1, 0, 0);
    return true;
}

// Stores a unit direction with the intensity beside it, the form the packers and colour functions
// here expect. For example, (0, 3, 4) has length 5 and is stored as (0, 0.6, 0.8). Components so
// large that their squares overflow give an infinite length and are refused like a non-finite
// input.
void sky_set_sun(SkyState& s, std::array<float, 3> direction, float intensity) {
    const float len =
        std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
    // A zero or non-finite direction keeps the previous sun.
    if (!(len > 0.0f) || !std::isfinite(len) || !std::isfinite(intensity)) return;
    // A negative intensity is stored as 0.
    s.sun = {direction[0] / len, direction[1] / len, direction[2] / len, std::max(intensity, 0.0f)};
    // Set on every accepted call, even if the sun did not change, so calling this each frame asks
    // for a bake each frame.
    s.sky_dirty = 1;
}

// Replaces the environment map from RGBA floats and returns false, with the current one untouched,
// if the input or the creation fails. It does not turn the procedural sky off, so the map shows
// only while sky_enabled is 0.
bool sky_environment_set(SkyPass& sky, const gpu::Device& device, const gpu::Queue& queue, uint32_t width,
                         uint32_t height, std::span<const float> rgba) {
    if (width == 0 || height == 0) return false;
    // The size is checked against the device limit before anything is allocated.
    const uint32_t limit = device.limits().max_texture_dimension_2d;
    if (width > limit || height > limit) return false;
    // Widened to 64 bits before multiplying, because a large width times height times 4 can
    // overflow 32 bits. A 2x1 image needs 8 values; a longer span is accepted and its tail
    // ignored.
    const uint64_t values = uint64_t(width) * height * 4;
    if (rgba.size() < values) return false;
    std::vector<uint16_t> halves(static_cast<size_t>(values));
    // Non-finite values are 0; finite ones saturate at the largest half.
    for (size_t i = 0; i < halves.size(); ++i)
        halves[i] = std::isfinite(rgba[i]) ? f32_to_f16(std::clamp(rgba[i], -65504.0f, 65504.0f)) : uint16_t(0);
    gpu::Texture t = device.create_texture_with_data(queue,
                                                     {.label = "sky_environment_texture",
                                                      .size = {width, height, 1},
                                                      .format = TextureFormat::Rgba16Float,
                                                      .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst},
                                                     halves.data(), halves.size() * sizeof(uint16_t));
    // Built on the local texture, so the bound environment stays in use until both objects are
    // known to exist.
    gpu::BindGroup bg = device.create_bind_group({.label = "env_sky_bg",
                                                  .layout = sky.sky_bgl,
                                                  .entries = {{.binding = 0, .buffer = sky.sky_uniform_buffer},
                                                              {.binding = 1, .texture_view = t.create_view()},
                                                              {.binding = 2, .sampler = sky.sky_sampler}}});
    if (!t || !bg) return false;
    // Replaced together, so the kept texture and the bind group that samples it stay in step.
    sky.env_texture = t;
    sky.env_sky_bg = bg;
    return true;
}

// Afterwards sky_draw returns false unless the procedural sky is enabled.
void sky_environment_clear(SkyPass& sky) {
    sky.env_sky_bg = {};
    sky.env_texture = {};
}

// Marks the sky dirty only on a real change, in either direction, so repeating the same value does
// not cause a bake. The comparison has to come before the store.
void sky_set_enabled(SkyState& s, bool enabled) {
    const uint8_t v = enabled ? 1 : 0;
    if (v != s.sky_enabled) s.sky_dirty = 1;
    s.sky_enabled = v;
}

}  // namespace alder
