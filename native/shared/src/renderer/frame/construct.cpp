// Renderer construction: every object the renderer keeps, created once in a fixed order.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/os/os.hpp"
#include "base/stop.hpp"
#include "engine/core/switches.hpp"
#include "engine/renderer/core/depth_state.hpp"
#include "engine/renderer/core/brdf_lut.hpp"
#include "engine/renderer/core/layout_entries.hpp"
#include "engine/renderer/frame/frame_shaders.hpp"
#include "engine/renderer/frame/construct.hpp"
#include "engine/renderer/gi/gi_resources.hpp"
#include "engine/renderer/path_tracer/pt_pass.hpp"
#include "engine/renderer/materials/vsm_sampling.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/frame/families.hpp"
#include "engine/renderer/core/mod.hpp"
#include "engine/renderer/frame/targets_build.hpp"
#include "engine/renderer/draw2d/shader_2d.hpp"
#include "engine/renderer/frame/pass_context.hpp"
#include "engine/renderer/gi/impulse_field.hpp"
#include "engine/renderer/materials/froxel.hpp"
#include "engine/renderer/materials/lighting.hpp"
#include "engine/renderer/materials/material_system.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/materials/scene_specialize.hpp"
#include "engine/renderer/passes/embedded_wgsl.hpp"
#include "engine/renderer/passes/gpu_driven.hpp"
#include "engine/renderer/passes/refraction.hpp"
#include "engine/renderer/passes/screen_space.hpp"
#include "engine/renderer/textures/material_indirection.hpp"
#include "engine/renderer/post/atmosphere_lut.hpp"
#include "engine/renderer/post/post_chain_frame.hpp"
#include "engine/renderer/scene/prepare.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"

namespace alder {
namespace frame_wgsl {
extern const std::string_view shader_3d;
}  // namespace frame_wgsl

// The view does not own its text. Callers that need a string of their own copy it, as the shader
// module descriptor below does.
std::string_view shader_3d_text() { return frame_wgsl::shader_3d; }

namespace {

using BU = gpu::BufferUsage;
using TU = gpu::TextureUsage;
using SS = gpu::ShaderStage;

gpu::Buffer make_buffer(const gpu::Device& d, const char* label, uint64_t size, gpu::BufferUsage usage) {
    return d.create_buffer({.label = label, .size = size, .usage = usage});
}

// CopyDst is included because these buffers get their contents through queue.write_buffer, which
// WebGPU refuses on a buffer without that usage.
gpu::Buffer make_uniform(const gpu::Device& d, const char* label, uint64_t size) {
    return make_buffer(d, label, size, BU::Uniform | BU::CopyDst);
}

// Callers pass just the Vertex or Index usage, since CopyDst is added here for the uploads. The
// byte size is stored beside the handle and has to stay equal to the size the buffer was created
// with.
PersistentBuffer make_persistent(const gpu::Device& d, const char* label, uint64_t size, gpu::BufferUsage usage) {
    return {make_buffer(d, label, size, usage | BU::CopyDst), size};
}

// Only the filters are set; the address modes and the mipmap filter keep the descriptor's
// defaults.
gpu::Sampler clamp_sampler(const gpu::Device& d, const char* label, gpu::FilterMode filter) {
    return d.create_sampler({.label = label, .mag_filter = filter, .min_filter = filter});
}

Mat4 identity() { return mat4_identity(); }

gpu::ColorTargetState target(gpu::TextureFormat f, std::optional<gpu::BlendState> blend = std::nullopt) {
    return {.format = f, .blend = blend, .write_mask = gpu::ColorWrites::All};
}

gpu::BlendState scene_blend() {
    return {.color = {gpu::BlendOperation::Add, gpu::BlendFactor::SrcAlpha, gpu::BlendFactor::OneMinusSrcAlpha},
            .alpha = {gpu::BlendOperation::Add, gpu::BlendFactor::One, gpu::BlendFactor::OneMinusSrcAlpha}};
}

// The four scene targets: HDR colour (alpha-blended), material, velocity, albedo.
std::vector<gpu::ColorTargetState> scene_targets() {
    // The order is the order of the fragment shader's output locations and of the pass's colour
    // attachments, so a change here has to be made in both. The last three have no blend state and
    // overwrite what is stored.
    return {target(gpu::TextureFormat::Rgba16Float, scene_blend()), target(gpu::TextureFormat::Rg8Unorm),
            target(gpu::TextureFormat::Rg16Float), target(gpu::TextureFormat::Rgba8Unorm)};
}

// The same for opaque nodes over the prepass depth: their colour replaces the target. Without
// a blend here no driver can carry the colour blend over to the other three targets (seen in
// the first frame after new targets: material, velocity and albedo scaled by their own alpha).
std::vector<gpu::ColorTargetState> opaque_scene_targets() {
    // Starting from the blended list keeps the formats and their order identical, which lets
    // pipelines of both kinds draw in the same render pass. Slot 0 is the only one with a blend to
    // remove.
    std::vector<gpu::ColorTargetState> t = scene_targets();
    t[0].blend = std::nullopt;
    return t;
}


}  // namespace

// Any other format, including one that is already sRGB, comes back unchanged. The caller can
// therefore compare the result with its input to learn whether a separate view format is needed.
gpu::TextureFormat srgb_companion(gpu::TextureFormat f) {
    if (f == gpu::TextureFormat::Rgba8Unorm) return gpu::TextureFormat::Rgba8UnormSrgb;
    if (f == gpu::TextureFormat::Bgra8Unorm) return gpu::TextureFormat::Bgra8UnormSrgb;
    return f;
}

namespace {

// One construction: the record being built, its inputs, and the shader modules and pipeline
// layouts that several steps share (released when construction ends). Each step below is one
// builder, and renderer_new calls them in order.
struct Construction {
    // The renderer and the configuration are held by reference, to a local and a parameter of
    // renderer_new, so this object is usable only during that call.
    Renderer& r;
    gpu::Device device;
    gpu::Queue queue;
    const gpu::SurfaceConfiguration& config;
    uint32_t logical_width;
    uint32_t logical_height;
    gpu::Features features;
    gpu::Limits limits;
    // Both modules are filled by core_shaders_and_layouts. pipeline_2d and immediate_3d_pipeline
    // read them later and would get empty handles if they ran first.
    gpu::ShaderModule shader_2d{};
    gpu::ShaderModule shader_3d{};
    // This layout and the module below are set in scene_pipelines and read again in
    // scene_prepasses, so that the prepasses share the vertex code and bind groups of the colour
    // pipelines.
    gpu::PipelineLayout scene_layout{};
    gpu::ShaderModule scene_module{};

    void capabilities();
    void render_format(std::optional<gpu::Surface> surface);
    void ray_query_and_bindless();
    void core_shaders_and_layouts();
    void cameras_2d();
    void immediate_3d_uniform();
    void froxels_and_lighting_layout();
    void samplers_and_tables();
    void shadows_and_white_texture();
    void size_targets_and_persistent_buffers();
    void pipeline_2d();
    void immediate_3d_pipeline();
    void sky();
    void scene_pipelines();
    void composite(std::thread& bake_prewarm);
    void screen_space_and_post();
    void screen_space_gi();
    void path_tracing_switches_and_post_effects();
    void material_system();
    void scene_prepasses();
    void gpu_driven();
    void post_depth_sampler();
    void headless_swap_chain();
    void path_tracing_and_transparency_modes();
    void assemble();
};

// 1. Capabilities.
void Construction::capabilities() {
    // The tier is also published through the tier cell, which core_shaders_and_layouts reads when
    // it decides on virtual shadows. This step therefore has to come before that one.
    r.tier = select_render_tier(tier_caps_from(features, limits));
    render_tier_cell_set(r.tier.effective_tier);
}

// 2. Render format: the sRGB companion of the surface format.
void Construction::render_format(std::optional<gpu::Surface> surface) {
    // The configuration is copied because a view format may be added to it. With a Bgra8Unorm
    // surface, Bgra8UnormSrgb joins the view formats and becomes the output format, so the GPU
    // encodes sRGB when it writes. With a surface that is already sRGB the companion equals the
    // format and nothing is added.
    r.surface_config = config;
    const gpu::TextureFormat companion = srgb_companion(config.format);
    if (companion != config.format &&
        std::find(r.surface_config.view_formats.begin(), r.surface_config.view_formats.end(), companion) ==
            r.surface_config.view_formats.end()) {
        // WebGPU allows a view in a different format only if the texture's configuration lists it.
        // The search above avoids listing it twice when the caller already did.
        r.surface_config.view_formats.push_back(companion);
    }
    r.output_format = companion;
    // From here on the renderer's own optional tells a windowed renderer from a headless one;
    // headless_swap_chain tests it.
    r.surface = std::move(surface);
}

// 3-4. Hardware ray query and bindless textures.
void Construction::ray_query_and_bindless() {
    r.hardware_ray_query = hardware_ray_query_on(features.contains(gpu::Feature::RayQuery));
    // The ray-query probe trace keeps a world cache behind the probe headers.
    r.gi_mode_flag = r.hardware_ray_query;
    // All three conditions are needed: arrays of textures, indexing them by a value that differs
    // between invocations, and room for at least 256 elements in one stage. A device with a limit
    // of 255 stays without bindless textures even if it has both features.
    r.bindless_textures = features.contains(gpu::Feature::TextureBindingArray) &&
                          features.contains(gpu::Feature::SampledTextureAndStorageBufferArrayNonUniformIndexing) &&
                          limits.max_binding_array_elements_per_shader_stage >= 256;
}

// 5. Core shaders and layouts. Virtual shadows follow ALDER_VSM on the highest tier.
void Construction::core_shaders_and_layouts() {
    // Both the environment switch and the highest tier are required. The flag then steers the
    // shader source below and the lighting layout in step 9, which must agree or the 3D pipeline
    // would not match its shader.
    r.virtual_shadows = vsm_enabled() && render_tier_cell_get() == kTierHighEnd;
    shader_2d = device.create_shader_module({.label = "shader_2d", .code = std::string(draw2d_wgsl::shader_2d)});
    // With virtual shadows the shader text goes through the splicing helper first; otherwise it is
    // compiled as it stands.
    shader_3d = device.create_shader_module(
        {.label = "shader_3d",
         .code = r.virtual_shadows ? vsm_scene_helper_source(shader_3d_text()) : std::string(shader_3d_text())});
    r.uniform_2d_layout = device.create_bind_group_layout(
        {.label = "uniform_2d_layout", .entries = {layout_entry::uniform(0, SS::Vertex)}});
    // The same texture layout serves group 1 of the 2D pipeline and group 2 of the immediate 3D
    // pipeline, so one texture bind group fits both. The sampler is part of the group, so a
    // different filter needs another bind group.
    r.texture_layout = device.create_bind_group_layout(
        {.label = "texture_layout",
         .entries = {layout_entry::texture(0, SS::Fragment), layout_entry::sampler(1, SS::Fragment)}});
    r.uniform_3d_layout = uniform_3d_layout_create(device);
}

// 6. Eight 2D camera slots.
void Construction::cameras_2d() {
    // Every slot starts with the same screen projection for the logical size, so a slot that
    // nobody has set yet still draws in screen coordinates.
    const Uniforms2D screen = uniforms_2d_screen(logical_width, logical_height);
    r.camera_buffers.reserve(kCameraSlots2D);
    r.camera_bind_groups.reserve(kCameraSlots2D);
    for (uint32_t i = 0; i < kCameraSlots2D; ++i) {
        const std::string n = std::to_string(i);
        gpu::Buffer buf = make_uniform(device, ("uniform_2d_" + n).c_str(), sizeof(Uniforms2D));
        queue.write_buffer(buf, 0, &screen, sizeof screen);
        r.camera_bind_groups.push_back(device.create_bind_group({.label = "uniform_2d_bg_" + n,
                                                                 .layout = r.uniform_2d_layout,
                                                                 .entries = {{.binding = 0, .buffer = buf}}}));
        // The buffer is moved into the list last, because the upload and the bind group above
        // still use it. Buffers and bind groups are appended in the same loop, so index i means
        // the same slot in both lists.
        r.camera_buffers.push_back(std::move(buf));
    }
}

// 7. The immediate 3D uniform record: identity matrices, white tint.
void Construction::immediate_3d_uniform() {
    // The record is 56 floats, or 224 bytes: three matrices at floats 0, 16 and 32, the tint at 48
    // to 51, and four trailing floats left at zero by the initialiser. The offsets, the buffer
    // size and the shader's struct have to change together.
    std::array<float, 56> init{};
    std::memcpy(init.data(), identity().data(), 64);
    std::memcpy(init.data() + 16, identity().data(), 64);
    std::memcpy(init.data() + 32, identity().data(), 64);
    init[48] = init[49] = init[50] = init[51] = 1.0f;
    r.uniform_3d = make_uniform(device, "uniform_3d", 224);
    queue.write_buffer(r.uniform_3d, 0, init.data(), 224);
    r.uniform_3d_bg = device.create_bind_group(
        {.label = "uniform_3d_bg", .layout = r.uniform_3d_layout, .entries = {{.binding = 0, .buffer = r.uniform_3d}}});
}

// 8-9. Froxel light assignment, then the material-side lighting layout.
void Construction::froxels_and_lighting_layout() {
    // When the device limits do not allow froxels the pointer stays null, and the rest of
    // construction goes on without them.
    if (froxel_resources_allowed(limits)) {
        r.froxel = family_make<FroxelResources>(froxel_assign_create(device));
    }
    // One flag drives the lighting layout here and the scene shader modules in step 17, so the
    // shader declares the froxel bindings exactly when the layout has them.
    r.froxel_present = r.froxel != nullptr;

    // 9. The material-side lighting layout.
    r.lighting_layout = lighting_layout_create(device, r.froxel_present, r.virtual_shadows);
}

// 10-11. Lighting buffer, base samplers, default environment, BRDF table, atmosphere tables.
void Construction::samplers_and_tables() {
    // The CPU copy is kept in the renderer and the same bytes are uploaded, so both sides start
    // out equal.
    r.lighting = lighting_block_initial();
    r.lighting_buffer = make_uniform(device, "lighting_buffer", kLightingBytes);
    queue.write_buffer(r.lighting_buffer, 0, r.lighting.bytes.data(), kLightingBytes);
    // All three filters are linear because WebGPU rejects a sampler with anisotropy above 1 if any
    // of them is nearest.
    r.alder_sampler = device.create_sampler({
        .label = "alder_sampler",
        .address_mode_u = gpu::AddressMode::Repeat,
        .address_mode_v = gpu::AddressMode::Repeat,
        .address_mode_w = gpu::AddressMode::Repeat,
        .mag_filter = gpu::FilterMode::Linear,
        .min_filter = gpu::FilterMode::Linear,
        .mipmap_filter = gpu::MipmapFilterMode::Linear,
        .max_anisotropy = 16,
    });
    r.alder_nearest_sampler = device.create_sampler({.label = "alder_nearest_sampler"});
    // Only U repeats, so filtering runs on across the left and right edges of the environment map,
    // while V and W keep the default address mode.
    r.env_sampler = device.create_sampler({.label = "env_sampler",
                                           .address_mode_u = gpu::AddressMode::Repeat,
                                           .mag_filter = gpu::FilterMode::Linear,
                                           .min_filter = gpu::FilterMode::Linear,
                                           .mipmap_filter = gpu::MipmapFilterMode::Linear});
    {
        r.scene_env_default.texture = device.create_texture({.label = "scene_env_default_texture",
                                                             .size = {1, 1, 1},
                                                             .format = gpu::TextureFormat::Rgba16Float,
                                                             .usage = TU::CopyDst | TU::TextureBinding});
        // These are half floats: 0x3800 is 0.5 and 0x3C00 is 1.0, so the default environment is an
        // even mid grey with full alpha. Four of them take 8 bytes, which is the row size passed
        // below.
        const uint16_t texel[4] = {0x3800, 0x3800, 0x3800, 0x3C00};
        queue.write_texture({.texture = r.scene_env_default.texture}, texel, sizeof texel, {.bytes_per_row = 8},
                            {1, 1, 1});
        r.scene_env_default.view = r.scene_env_default.texture.create_view();
    }
    // The table has to exist before step 12, where the lighting bind group takes its view and
    // sampler.
    r.brdf = family_make<BrdfLut>(brdf_lut_create(device, queue));

    // 11. Atmosphere tables (baked on worker threads), then the joint layout.
    r.atmosphere = family_make<AtmosphereLuts>(atmosphere_luts_create(device, queue));
    // The two uniforms are the current and the previous joint matrices; joint_bg fills them in
    // step 15. The layout is made this early because the shadow resources in the next step already
    // need it.
    r.joint_layout = device.create_bind_group_layout(
        {.label = "joint_layout",
         .entries = {layout_entry::uniform(0, SS::Vertex), layout_entry::uniform(1, SS::Vertex)}});
}

// 12. Shadow resources, the lighting bind group, the white texture (texture index 0).
void Construction::shadows_and_white_texture() {
    // The shadow pipelines take the same vertex buffer layout as the scene, so a mesh can be drawn
    // into the shadow maps from the buffers it already has.
    r.shadows =
        family_make<ShadowResources>(shadow_resources_create(device, scene_vertex_buffer_layout(), r.joint_layout));
    // The one-texel default serves as both the environment and the diffuse environment. The call
    // reads the shadow resources, the BRDF table, the lighting buffer and the lighting layout, so
    // all of them must be in place by now.
    r.lighting_bg = renderer_lighting_bind_group(r, r.scene_env_default.view, r.scene_env_default.view);
    {
        const uint8_t white[4] = {255, 255, 255, 255};
        gpu::Texture white_texture = device.create_texture_with_data(queue,
                                                                     {.label = "white_texture",
                                                                      .size = {1, 1, 1},
                                                                      .format = gpu::TextureFormat::Rgba8Unorm,
                                                                      .usage = TU::TextureBinding},
                                                                     white, sizeof white);
        // One white texel reads white through any sampler; the nearest one is far cheaper on
        // software rasterisers than trilinear anisotropic filtering, and every untextured shape
        // samples it.
        gpu::BindGroup white_bg = device.create_bind_group({
            .label = "white_texture_bg",
            .layout = r.texture_layout,
            .entries = {{.binding = 0, .texture_view = white_texture.create_view()},
                        {.binding = 1, .sampler = r.alder_nearest_sampler}},
        });
        texture_store_init(r, std::move(white_texture), std::move(white_bg));
    }
}

// 13. Size-dependent targets for the configured size, then the persistent buffers.
void Construction::size_targets_and_persistent_buffers() {
    {
        // The render size is derived from the output size, so the output scale affects both and
        // the render scale only the second. screen_space_and_post repeats these two calls with the
        // same inputs and therefore gets the same sizes.
        const Size2 out = output_size(config.width, config.height, r.output_scale);
        const Size2 render = render_size(out, r.render_scale);
        targets_create_scene(r, render);
        targets_create_glow(r, render);
        targets_create_ssao(r, render, false);
        targets_create_taa(r, out, render);
        targets_create_reflections(r, render);
        targets_create_probes(r, render);
        targets_create_post(r, out, render, false);
        targets_create_exposure(r);
    }
    r.persistent_vb_3d = make_persistent(device, "persistent_vb_3d", kPersistentVb3dBytes, BU::Vertex);
    r.persistent_ib_3d = make_persistent(device, "persistent_ib_3d", kPersistentIb3dBytes, BU::Index);
    r.persistent_vb_2d = make_persistent(device, "persistent_vb_2d", kPersistentVb2dBytes, BU::Vertex);
    r.persistent_ib_2d = make_persistent(device, "persistent_ib_2d", kPersistentIb2dBytes, BU::Index);
}

// 14. The 2D pipeline.
void Construction::pipeline_2d() {
    // The order fixes the group numbers of the 2D shader: group 0 is the camera slot and group 1
    // the texture.
    const gpu::PipelineLayout layout = device.create_pipeline_layout(
        {.label = "pipeline_layout_2d", .bind_group_layouts = {r.uniform_2d_layout, r.texture_layout}});
    // The attributes are two floats at byte 0, two at byte 8 and four at byte 16, at shader
    // locations 0, 1 and 2. They mirror the Vertex2D struct, so a new or moved field has to be
    // changed here and in the shader as well. Culling is off, so a shape flipped by a negative
    // scale stays visible.
    r.pipeline_2d = lazy_render_pipeline_new(
        device,
        {.label = "pipeline_2d",
         .layout = layout,
         .vertex = {.module = shader_2d,
                    .entry_point = "vs_main",
                    .buffers = {{.array_stride = sizeof(Vertex2D),
                                 .step_mode = gpu::VertexStepMode::Vertex,
                                 .attributes = {{gpu::VertexFormat::Float32x2, 0, 0},
                                                {gpu::VertexFormat::Float32x2, 8, 1},
                                                {gpu::VertexFormat::Float32x4, 16, 2}}}}},
         .primitive = {.topology = gpu::PrimitiveTopology::TriangleList,
                       .front_face = gpu::FrontFace::Ccw,
                       .cull_mode = gpu::CullMode::None},
         .fragment = gpu::FragmentState{
             .module = shader_2d, .entry_point = "fs_main", .targets = {target(r.output_format, scene_blend())}}});
}

// 15. Joint buffers seeded with identities, the 3D pipeline, the model uniform pool.
void Construction::immediate_3d_pipeline() {
    // 65536 bytes hold 1024 matrices of 64 bytes, which matches the count of identities written
    // below. It is also WebGPU's default limit for one uniform binding, so a larger joint count
    // needs more than a bigger number here.
    r.joint_buffer = make_uniform(device, "joint_buffer", 65536);
    r.joint_prev_buffer = make_uniform(device, "joint_prev_buffer", 65536);
    r.joint_bg = device.create_bind_group({
        .label = "joint_bg",
        .layout = r.joint_layout,
        .entries = {{.binding = 0, .buffer = r.joint_buffer}, {.binding = 1, .buffer = r.joint_prev_buffer}},
    });
    {
        // With identities in both buffers, a mesh drawn before any pose is written stays in its
        // rest shape instead of collapsing to the origin. Current and previous joints being equal
        // also means that they add no motion.
        std::vector<Mat4> identities(1024, identity());
        queue.write_buffer(r.joint_buffer, 0, identities.data(), 65536);
        queue.write_buffer(r.joint_prev_buffer, 0, identities.data(), 65536);
    }
    {
        // Groups 0, 1 and 3 use the same layouts as the scene pipelines' layout in step 17; only
        // group 2 differs, a single texture here and the full material there. Bind groups for the
        // other three slots fit both kinds of pipeline.
        const gpu::PipelineLayout layout = device.create_pipeline_layout(
            {.label = "pipeline_layout_3d",
             .bind_group_layouts = {r.uniform_3d_layout, r.lighting_layout, r.texture_layout, r.joint_layout}});
        // This pipeline writes its own depth and all four scene targets, so it can draw in the
        // same pass as the scene pipelines.
        r.pipeline_3d = lazy_render_pipeline_new(
            device,
            {.label = "pipeline_3d",
             .layout = layout,
             .vertex = {.module = shader_3d, .entry_point = "vs_main_3d", .buffers = {scene_vertex_buffer_layout()}},
             .primitive = {.topology = gpu::PrimitiveTopology::TriangleList,
                           .front_face = gpu::FrontFace::Ccw,
                           .cull_mode = gpu::CullMode::Back},
             .depth_stencil = depth32_state(true, gpu::CompareFunction::Less),
             .fragment =
                 gpu::FragmentState{.module = shader_3d, .entry_point = "fs_main_3d", .targets = scene_targets()}});
    }
    // The pool holds 1024 slots and the bind groups below are collected for the same 1024. The two
    // numbers have to change together, or a bind group would point past the end of the buffer.
    r.model_uniform_pool = make_uniform(device, "model_uniform_pool", 1024 * kModelUniformSlotStride);
    r.model_uniform_bgs = model_uniform_bind_groups_collect(device, r.uniform_3d_layout, r.model_uniform_pool, 0, 1024);
}

// 16. Sky, sky view, procedural sky and IBL, prefilter, aerial perspective.
void Construction::sky() { r.sky = family_make<SkyPass>(sky_resources_create(device, queue, *r.atmosphere)); }

// 17-18. Scene shaders, scene material layout, scene pipelines, default normal texture.
void Construction::scene_pipelines() {
    r.scene = family_make<ScenePipelines>();
    {
        ScenePipelines& sp = *r.scene;
        const SceneShadowSplices splices = scene_shadow_splices();
        // Sampling virtual shadows takes both the shadow resources made in step 12 and splices
        // that could be applied to the shader. If either is missing, the scene modules are built
        // for the ordinary shadows.
        const bool vsm_sampling = r.shadows->vsm.enabled && splices.virtual_shadows;
        SceneShaderModules modules = scene_shader_modules_create(device, r.froxel_present, vsm_sampling, splices);
        // The other modules are local to this block, but scene_prepasses still needs this one, so
        // its handle is kept in the construction record.
        scene_module = modules.scene;
        // The source text is stored as well as the module because gpu_driven later builds its own
        // shaders from it.
        sp.scene_text = std::move(modules.scene_text);
        sp.prepassed_text = std::move(modules.prepassed_text);
        std::vector<gpu::BindGroupLayoutEntry> entries;
        // The loop runs for b = 0, 2, 4 and 6 and gives four pairs, textures at even bindings and
        // their samplers one above, up to binding 7. The material uniform takes 8, and a fifth
        // pair follows it at 9 and 10.
        for (uint32_t b = 0; b < 8; b += 2) {
            entries.push_back(layout_entry::texture(b, SS::Fragment));
            entries.push_back(layout_entry::sampler(b + 1, SS::Fragment));
        }
        entries.push_back(layout_entry::uniform(8, SS::Vertex | SS::Fragment));
        entries.push_back(layout_entry::texture(9, SS::Fragment));
        entries.push_back(layout_entry::sampler(10, SS::Fragment));
        sp.scene_material_layout =
            device.create_bind_group_layout({.label = "scene_material_layout", .entries = entries});
        scene_layout = device.create_pipeline_layout(
            {.label = "scene_pipeline_layout",
             .bind_group_layouts = {r.uniform_3d_layout, r.lighting_layout, sp.scene_material_layout, r.joint_layout}});
        // The vertex stage always comes from the plain scene module, even when the fragment module
        // is a prepassed one. The prepasses use that module too, and the Equal depth test below
        // works only if both passes compute exactly the same positions.
        auto scene_pipeline = [&](const char* label, const gpu::ShaderModule& m, const char* entry,
                                  std::vector<gpu::ColorTargetState> targets, gpu::DepthStencilState depth,
                                  gpu::CullMode cull, gpu::FrontFace front = gpu::FrontFace::Ccw) {
            return lazy_render_pipeline_new(
                device,
                {.label = label,
                 .layout = scene_layout,
                 .vertex = {.module = modules.scene,
                            .entry_point = "vs_main_scene",
                            .buffers = {scene_vertex_buffer_layout()}},
                 .primitive = {.topology = gpu::PrimitiveTopology::TriangleList,
                               .front_face = front,
                               .cull_mode = cull},
                 .depth_stencil = depth,
                 .fragment = gpu::FragmentState{.module = m, .entry_point = entry, .targets = std::move(targets)}});
        };
        using CF = gpu::CompareFunction;
        // Transparent surfaces write only the HDR colour, so their pipelines fit a pass with that
        // single colour attachment and leave material, velocity and albedo as the opaque surfaces
        // wrote them.
        const std::vector<gpu::ColorTargetState> blended = {target(gpu::TextureFormat::Rgba16Float, scene_blend())};
        // This is the path without a prepass: it tests with Less and writes depth itself.
        sp.scene = scene_pipeline("scene_pipeline", modules.scene, "fs_main_scene", scene_targets(),
                                  depth32_state(true, CF::Less), gpu::CullMode::Back);
        // Depth is tested but not written. Transparent surfaces stay hidden behind opaque ones,
        // yet one transparent surface does not cut away another that is drawn after it and lies
        // behind it.
        sp.transparent = scene_pipeline("scene_transparent_pipeline", modules.scene, "fs_transparent_scene", blended,
                                        depth32_state(false, CF::LessEqual), gpu::CullMode::Back);
        sp.transparent_double_sided =
            scene_pipeline("scene_transparent_double_sided_pipeline", modules.scene, "fs_transparent_scene", blended,
                           depth32_state(false, CF::LessEqual), gpu::CullMode::None);
        sp.transparent_mirrored =
            scene_pipeline("scene_transparent_mirrored_pipeline", modules.scene, "fs_transparent_scene", blended,
                           depth32_state(false, CF::LessEqual), gpu::CullMode::Back, gpu::FrontFace::Cw);
        // Without culling the winding removes no triangle, but it still decides what the fragment
        // shader sees as front facing, so mirrored double-sided surfaces need their own pipeline.
        sp.transparent_double_sided_mirrored =
            scene_pipeline("scene_transparent_double_sided_mirrored_pipeline", modules.scene, "fs_transparent_scene",
                           blended, depth32_state(false, CF::LessEqual), gpu::CullMode::None, gpu::FrontFace::Cw);
        // The last argument separates this pipeline from the opaque one below, which passes false.
        // Neither culls, in step with the prepassed pipeline that shades over their depth.
        sp.depth_prepass.alpha_tested = depth_prepass_pipeline_create(
            device, scene_layout, modules.scene, "scene_depth_prepass_pipeline", false, gpu::CullMode::None, true);
        sp.depth_prepass.opaque =
            depth_prepass_pipeline_create(device, scene_layout, modules.scene, "scene_depth_prepass_opaque_pipeline",
                                          false, gpu::CullMode::None, false);
        // The depth is already final, so Equal lets through just the surface that won the prepass:
        // with 0.40 stored, a fragment at 0.55 is rejected before it is shaded into the targets.
        // The cull mode must match the prepass; a face drawn there but culled here would leave
        // depth without colour.
        sp.prepassed = scene_pipeline("scene_pipeline_prepassed", modules.prepassed, "fs_main_scene", scene_targets(),
                                      depth32_state(false, CF::Equal), gpu::CullMode::None);
        // Nodes are culled here, so their depth has to come from the node prepasses of step 25,
        // which cull back faces as well.
        sp.node_prepassed = scene_pipeline("scene_node_pipeline_prepassed", modules.prepassed, "fs_main_scene",
                                           opaque_scene_targets(), depth32_state(false, CF::Equal), gpu::CullMode::Back);
        // Nodes with mirrored model matrices wind their front faces clockwise.
        sp.scene_mirrored = scene_pipeline("scene_mirrored_pipeline", modules.scene, "fs_main_scene", scene_targets(),
                                           depth32_state(true, CF::Less), gpu::CullMode::Back, gpu::FrontFace::Cw);
        // This pairs with the mirrored node prepass, which uses the same clockwise front face.
        // With the usual winding a mirrored model would lose its outer faces and show its inner
        // ones.
        sp.node_prepassed_mirrored =
            scene_pipeline("scene_node_pipeline_prepassed_mirrored", modules.prepassed, "fs_main_scene",
                           opaque_scene_targets(), depth32_state(false, CF::Equal), gpu::CullMode::Back, gpu::FrontFace::Cw);
        // Only the fragment module differs from node_prepassed. Targets, depth test and culling
        // are the same, so a node can be switched between the two without touching its prepass.
        sp.node_prepassed_default_textures =
            scene_pipeline("scene_node_pipeline_prepassed_default_textures", modules.prepassed_default_textures,
                           "fs_main_scene", opaque_scene_targets(), depth32_state(false, CF::Equal), gpu::CullMode::Back);
        sp.node_prepassed_default_textures_mirrored = scene_pipeline(
            "scene_node_pipeline_prepassed_default_textures_mirrored", modules.prepassed_default_textures,
            "fs_main_scene", opaque_scene_targets(), depth32_state(false, CF::Equal), gpu::CullMode::Back,
            gpu::FrontFace::Cw);
        // Read as a normal with the usual 2c - 1, the texel is about (0.004, 0.004, 1), the
        // unperturbed surface direction. The format is plain Unorm because an sRGB one would bend
        // these values.
        const uint8_t flat[4] = {128, 128, 255, 0};
        r.default_normal.texture = device.create_texture_with_data(queue,
                                                                   {.label = "default_normal_texture",
                                                                    .size = {1, 1, 1},
                                                                    .format = gpu::TextureFormat::Rgba8Unorm,
                                                                    .usage = TU::TextureBinding},
                                                                   flat, sizeof flat);
        r.default_normal.view = r.default_normal.texture.create_view();
    }
}

// 19. Final composite: shader, tone and grade tables, layout, pipeline, sampler, uniform.
void Construction::composite(std::thread& bake_prewarm) {
    r.postfx = family_make<PostFxResources>();
    PostFxResources& pf = *r.postfx;
    // The callback runs inside the creation and fills the tone and grade tables in the same
    // PostFxResources; the composite itself is assigned when the call returns.
    pf.composite = composite_resources_create(device, r.output_format, [&] {
        // The join makes sure that the worker's compile is finished before the bake starts. It is
        // also the only join of this thread, and destroying a std::thread that is still joinable
        // ends the process, so this callback must run before renderer_new returns.
        bake_prewarm.join();
        pf.tonemap = tonemap_lut_bake(device, queue);
        pf.color_grade = color_grade_lut_create(device, queue);
    });
}

// 20. Glow, Hi-Z, occlusion, the Hi-Z levels, ambient occlusion and its blur target, TAA, upscale
// and sharpening with their output-size "dof_rt", reflections and their temporal pass.
void Construction::screen_space_and_post() {
    // The post effect resources come from the composite step, so this step cannot move ahead of
    // it.
    r.postfx->glow = glow_pipelines_create(device);
    r.screen_space = family_make<ScreenSpaceState>();
    ScreenSpaceState& ss = *r.screen_space;
    r.post_chain = family_make<PostChainState>();
    PostChainState& pc = *r.post_chain;
    const Size2 out = output_size(config.width, config.height, r.output_scale);
    const Size2 render = render_size(out, r.render_scale);
    // A minimised window can report a size of zero, and a texture may not have a zero extent, so 0
    // x 720 becomes 1 x 720.
    const Size2 surface{std::max<uint32_t>(1, config.width), std::max<uint32_t>(1, config.height)};
    ss.hiz = hiz_pass_create(device);
    ss.occlusion = std::make_shared<OcclusionReadback>(occlusion_create(device));
    screen_space_occlusion_attach(r);
    targets_create_hiz(r, render);
    ss.ssao = ssao_pass_create(device);
    targets_create_ssao_blur(r, render);
    pc.taa = taa_pipelines_create(device);
    pc.pipelines.upscale = post_step_create(device, PostStep::Upscale);
    // Slots 2 and 3 belong to the upscale and sharpening steps. They take the surface size, not
    // the render size, because both steps work after the image has left the render resolution.
    r.targets.dof[2] = target_create_dof(r, surface);
    pc.pipelines.cas = post_step_create(device, PostStep::Sharpen);
    r.targets.dof[3] = target_create_dof(r, surface);
    ss.ssr = ssr_pass_create(device);
}

// 21-22. Screen-space GI probes; the ray-query probe trace with hardware ray query.
void Construction::screen_space_gi() {
    // The ray-query preamble is requested only when step 3 found hardware ray query. Without it
    // the view is empty and adds no ray-query declarations, which a device lacking the feature
    // could not compile.
    r.screen_space->ssgi =
        ssgi_pass_create(device, r.hardware_ray_query ? ray_query_preamble(device) : std::string_view{});
}

// 22-23. Path-tracing switches; scene compose, depth of field, motion blur, subsurface, exposure.
void Construction::path_tracing_switches_and_post_effects() {
    // Hardware-ray probe tracing and the path tracer read their switches only with ray query.
    if (r.hardware_ray_query) r.pt_kernel = pt_kernel_switches_read();

    // 23. Path-tracing debug mode and ReSTIR, then the post chain's effect steps.
    const std::optional<std::string> pt_debug = os::env_text("ALDER_PT_DEBUG");
    // The variable is read once and parsed twice, so the mode and the view come from the same
    // text.
    r.pt_debug_mode = pt_debug_mode_from_text(pt_debug);
    r.pt_debug_view = pt_debug_view_from_text(pt_debug);
    r.restir = restir_from_text(os::env_text("ALDER_PT_RESTIR"));
    // The GI caches: mesh cards, the clipmap bake and its volumes, the radiance cache.
    gi_caches_create(r, r.hardware_ray_query ? ray_query_preamble(device) : std::string_view{});
    gi_resources(r).wsrc = wsrc_cache_create(device, passes_wgsl::ssgi_common,
                                             r.hardware_ray_query ? ray_query_preamble(device) : std::string_view{});
    // The pipeline set already holds upscale and sharpening from step 20; the remaining effect
    // steps are added to the same object.
    PostChainPipelines& p = r.post_chain->pipelines;
    p.compose = post_step_create(device, PostStep::Compose);
    p.dof = post_step_create(device, PostStep::Dof);
    p.motion_blur = post_step_create(device, PostStep::MotionBlur);
    p.sss = post_step_create(device, PostStep::Sss);
    p.exposure = post_step_create(device, PostStep::Exposure);
}

// 24-26. Material system over the texture store's indirection; the impulse field.
void Construction::material_system() {
    renderer_material_system_build(r);
    r.impulse_field = family_make<ImpulseField>(impulse_field_create(device, queue));
    // Without imported refraction transmissive materials take the ordinary transparent path (the
    // warning goes to the logging facade, which has no logger installed).
    r.physical_transmission = gltf_refraction_flag();
}

// 25. The visibility and node depth prepasses.
void Construction::scene_prepasses() {
    // These pipelines join the two made in scene_pipelines and reuse its saved layout and module,
    // so that step has to run first.
    DepthPrepassPipelines& dp = r.scene->depth_prepass;
    // This is the one prepass created with the fifth argument set to true. It does not cull, like
    // the two scene prepasses.
    dp.visibility = depth_prepass_pipeline_create(
        device, scene_layout, scene_module, "scene_depth_visibility_prepass_pipeline", true, gpu::CullMode::None, true);
    // Back faces are culled to match the node pipelines that shade over this depth with Equal. The
    // opaque variant below differs only in its last argument.
    dp.node = depth_prepass_pipeline_create(device, scene_layout, scene_module, "scene_node_depth_prepass_pipeline",
                                            false, gpu::CullMode::Back, true);
    dp.node_opaque =
        depth_prepass_pipeline_create(device, scene_layout, scene_module, "scene_node_depth_prepass_opaque_pipeline",
                                      false, gpu::CullMode::Back, false);
    // The clockwise front face matches the mirrored node pipelines. There is one mirrored prepass,
    // created with the same last argument as the plain node one.
    dp.node_mirrored =
        depth_prepass_pipeline_create(device, scene_layout, scene_module, "scene_node_depth_prepass_mirrored_pipeline",
                                      false, gpu::CullMode::Back, true, gpu::FrontFace::Cw);
}

// The GPU-driven state with its geometry arena; pipelines only when the path is enabled.
void Construction::gpu_driven() {
    // The layout stays empty unless the texture store has a global table and that table has a
    // layout, so the GPU-driven state can be created on devices without one.
    std::optional<gpu::BindGroupLayout> global_layout;
    const auto& g = r.texture_store.global_table;
    if (g && g->layout) global_layout = g->layout;
    // The inputs come from several earlier steps: the lighting and joint layouts, the texture
    // store's table and the scene text stored by scene_pipelines.
    r.gpu_driven = family_make<GpuDrivenState>(
        gpu_driven_create(device, r.lighting_layout, r.joint_layout, global_layout, r.scene->scene_text));
    r.gpu_driven_on = r.gpu_driven->gpu_driven_enabled;
    // The casters live in the shadow resources of step 12 but can be created only now, because
    // they depend on whether the GPU-driven path turned out to be enabled.
    vsm_gpu_casters_create(r.shadows->gpu_casters, device, scene_vertex_buffer_layout(), r.gpu_driven_on,
                           os::env_text("ALDER_VSM_GPU_CASTERS"));
}

// 27. The post passes' depth sampler.
void Construction::post_depth_sampler() {
    // Depth must not be blended between texels: halfway between 0.2 and 0.8, a linear filter would
    // return 0.5, a depth at which there is no surface.
    r.post_pass_depth_sampler = clamp_sampler(device, "post_pass_depth_sampler", gpu::FilterMode::Nearest);
}

// 28. Headless swap chain.
void Construction::headless_swap_chain() {
    // Without a surface there is no swap chain image to draw to, so a target of the configured
    // size takes its place.
    if (!r.surface) r.headless_target = headless_target_create(r, config.width, config.height);
}

// 29. Path-tracing mode and transparency mode.
void Construction::path_tracing_and_transparency_modes() {
    // The mode is read before pt_objects_create, which gets the whole renderer and can look at it.
    r.pt_mode = pt_mode_from_text(os::env_text("ALDER_PT"));
    r.hw_gi = r.hardware_ray_query;
    pt_objects_create(r);
    r.transparency_mode = transparency_mode_from_env();
    r.scene_pass = family_make<ScenePassState>();
}

// 30. Assembly, then the size-dependent targets for the configured and logical sizes.
void Construction::assemble() {
    for (Mat4& m : r.camera_matrices) m = identity();
    // The reserve avoids regrowing the lists during the first frames. 4096 vertices are 1024 quads
    // of four, and their 6144 indices fit into the 8192 reserved.
    r.batch_2d.vertices.reserve(4096);
    r.batch_2d.indices.reserve(8192);
    // A logical size of zero is stored as 1, which keeps later divisions by it defined.
    r.logical_width = std::max<uint32_t>(1, logical_width);
    r.logical_height = std::max<uint32_t>(1, logical_height);
    // This comes after the other steps because it takes the finished renderer and sets up the
    // size-dependent targets once more, now for the logical size as well as the surface size.
    render_targets_create(r, r.surface_config.width, r.surface_config.height, logical_width, logical_height);
    // The line is empty in the ordinary case, and then nothing is printed.
    const std::string minimal = frame_pass_minimal_line();
    if (!minimal.empty()) std::fprintf(stderr, "%s\n", minimal.c_str());
}

}  // namespace

// Builds the renderer in a local, lets each step of Construction add to it, and returns it by
// value. Device and queue are stored before the first step because helpers that take just the
// renderer, such as the target builders, reach the GPU through it. The surface is optional;
// without one the renderer draws to a headless target.
Renderer renderer_new(gpu::Device device, gpu::Queue queue, std::optional<gpu::Surface> surface,
                      const gpu::SurfaceConfiguration& config, uint32_t logical_width, uint32_t logical_height) {
    os::keep_freed_memory();
    Renderer r;
    r.device = device;
    r.queue = queue;
    Construction c{.r = r,
                   .device = device,
                   .queue = queue,
                   .config = config,
                   .logical_width = logical_width,
                   .logical_height = logical_height,
                   .features = device.features(),
                   .limits = device.limits()};

    // The tone-table bake's compile is the slowest piece of construction; it runs on a worker
    // while the steps before the bake go on, so the bake itself finds it compiled.
    std::thread bake_prewarm([device] { tonemap_lut_bake_prewarm(device); });

    // The order of the calls is a chain of dependencies, not a preference: tier before shaders,
    // layouts before the pipelines and bind groups that use them, shadows before the scene
    // shaders, scene pipelines before prepasses and GPU-driven drawing. Before moving a step,
    // check what it reads from the renderer and from the shared members.
    c.capabilities();
    // The surface is moved away here, so later steps have to ask the renderer for it and not this
    // parameter.
    c.render_format(std::move(surface));
    c.ray_query_and_bindless();
    c.core_shaders_and_layouts();
    c.cameras_2d();
    c.immediate_3d_uniform();
    c.froxels_and_lighting_layout();
    c.samplers_and_tables();
    c.shadows_and_white_texture();
    c.size_targets_and_persistent_buffers();
    c.pipeline_2d();
    c.immediate_3d_pipeline();
    c.sky();
    c.scene_pipelines();
    // The worker is handed over by reference because it is joined inside this step. Work placed
    // before this call overlaps with the compile; work placed after it does not.
    c.composite(bake_prewarm);
    c.screen_space_and_post();
    c.screen_space_gi();
    c.path_tracing_switches_and_post_effects();
    c.material_system();
    c.scene_prepasses();
    c.gpu_driven();
    c.post_depth_sampler();
    c.headless_swap_chain();
    c.path_tracing_and_transparency_modes();
    c.assemble();
    return r;
}

// Everything except the two environment views is taken from the renderer as it is at the time of
// the call. A bind group keeps the resources it was made with, so after a shadow map or table is
// replaced the group has to be built again. The shadow resources and the BRDF table must exist,
// since both are dereferenced.
gpu::BindGroup renderer_lighting_bind_group(Renderer& r, const gpu::TextureView& env_view,
                                            const gpu::TextureView& env_diffuse_view) {
    const ShadowResources& s = *r.shadows;
    // Optional parts are described by a flag plus a handle: without local shadows the flag is
    // false and the view and buffer are empty. The froxel pointer is null when the device has no
    // froxels, in step with the layout that was created from the same condition.
    LightingSources sources{
        .lighting_buffer = r.lighting_buffer,
        .env_sampler = r.env_sampler,
        .brdf_view = r.brdf->view,
        .brdf_sampler = r.brdf->sampler,
        .shadows = {.cascade_array = s.cascades_array_view,
                    .comparison_sampler = s.sampler,
                    .vsm_requested = r.virtual_shadows,
                    .has_page_table = bool(s.vsm_directional_page_table),
                    .vsm_page_table = s.vsm_directional_page_table_array,
                    .vsm_physical_pages = s.vsm_physical_depth_array,
                    .vsm_params = s.vsm_sampling_params,
                    .has_local_shadows = s.local_light.resources.has_value(),
                    .local_shadow_maps =
                        s.local_light.resources ? s.local_light.resources->maps_view : gpu::TextureView{},
                    .local_shadow_params =
                        s.local_light.resources ? s.local_light.resources->params_buffer : gpu::Buffer{}},
        .froxel = r.froxel.get()};
    // The layout is the one from step 9, so the sources have to agree with the froxel and
    // virtual-shadow flags it was created with.
    return lighting_bind_group_create(r.device, r.lighting_layout, "lighting_bg", sources, env_view, env_diffuse_view);
}

}  // namespace alder
