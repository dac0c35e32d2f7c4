#include "scene_demo_frame.hpp"

#include <cmath>
#include <cstring>

#include "engine/renderer/core/brdf_lut.hpp"
#include "engine/renderer/frame/capture.hpp"
#include "engine/renderer/materials/lighting.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"
#include "engine/renderer/passes/hi_z.hpp"
#include "engine/renderer/passes/ssao.hpp"
#include "engine/renderer/scene/arena.hpp"
#include "engine/renderer/scene/materials.hpp"
#include "engine/renderer/scene/prepare.hpp"
#include "engine/renderer/shadows/local_light_shadows.hpp"
#include "engine/renderer/shadows/shadow_pass.hpp"
#include "engine/renderer/shadows/shadow_resources.hpp"
#include "scene_demo_content.hpp"

namespace alder::demo {

Mat4 perspective(float fov_y, float aspect, float n, float f) {
    const float t = 1.0f / std::tan(fov_y * 0.5f);
    Mat4 m{};
    m[0] = t / aspect;
    m[5] = t;
    m[10] = f / (n - f);
    m[11] = -1.0f;
    m[14] = n * f / (n - f);
    return m;
}

std::array<float, 3> orbit_position(const OrbitCamera& c) {
    const float cp = std::cos(c.pitch);
    return {c.target[0] + c.distance * cp * std::sin(c.yaw), c.target[1] + c.distance * std::sin(c.pitch),
            c.target[2] + c.distance * cp * std::cos(c.yaw)};
}

Mat4 orbit_view(const OrbitCamera& c) {
    const auto eye = orbit_position(c);
    std::array<float, 3> f{c.target[0] - eye[0], c.target[1] - eye[1], c.target[2] - eye[2]};
    auto norm = [](std::array<float, 3> v) {
        const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        return l > 0.0f ? std::array<float, 3>{v[0] / l, v[1] / l, v[2] / l} : std::array<float, 3>{0, 0, -1};
    };
    f = norm(f);
    const std::array<float, 3> up{0, 1, 0};
    const auto s = norm({f[1] * up[2] - f[2] * up[1], f[2] * up[0] - f[0] * up[2], f[0] * up[1] - f[1] * up[0]});
    const std::array<float, 3> u{s[1] * f[2] - s[2] * f[1], s[2] * f[0] - s[0] * f[2], s[0] * f[1] - s[1] * f[0]};
    auto dot = [](auto a, auto b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    return {s[0], u[0], -f[0], 0, s[1], u[1], -f[1], 0, s[2], u[2], -f[2], 0, -dot(s, eye), -dot(u, eye), dot(f, eye), 1};
}

namespace {

using gpu::TextureFormat;
using gpu::TextureUsage;

struct Target {
    gpu::Texture texture;
    gpu::TextureView view;
};

Target make_target(gpu::Device& d, const char* label, uint32_t w, uint32_t h, TextureFormat f, TextureUsage usage) {
    Target t;
    t.texture = d.create_texture({.label = label, .size = {w, h, 1}, .format = f, .usage = usage});
    t.view = t.texture.create_view();
    return t;
}

gpu::Texture texture_rgba8(gpu::Device& d, gpu::Queue& q, const char* label, uint32_t w, uint32_t h, const uint8_t* px,
                           uint32_t mips) {
    gpu::Texture t = d.create_texture({.label = label, .size = {w, h, 1}, .mip_level_count = mips, .format = TextureFormat::Rgba8Unorm,
                                       .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst});
    // A box-filtered chain so distant texels do not shimmer.
    std::vector<uint8_t> level(px, px + size_t(w) * h * 4);
    for (uint32_t m = 0; m < mips; ++m) {
        const uint32_t lw = std::max<uint32_t>(1, w >> m), lh = std::max<uint32_t>(1, h >> m);
        q.write_texture({.texture = t, .mip_level = m}, level.data(), level.size(), {.bytes_per_row = lw * 4, .rows_per_image = lh},
                        {lw, lh, 1});
        const uint32_t nw = std::max<uint32_t>(1, lw / 2), nh = std::max<uint32_t>(1, lh / 2);
        std::vector<uint8_t> next(size_t(nw) * nh * 4);
        for (uint32_t y = 0; y < nh; ++y)
            for (uint32_t x = 0; x < nw; ++x)
                for (int c = 0; c < 4; ++c) {
                    uint32_t s = 0;
                    for (uint32_t dy = 0; dy < 2; ++dy)
                        for (uint32_t dx = 0; dx < 2; ++dx)
                            s += level[(size_t(std::min(lh - 1, y * 2 + dy)) * lw + std::min(lw - 1, x * 2 + dx)) * 4 + c];
                    next[(size_t(y) * nw + x) * 4 + c] = uint8_t((s + 2) / 4);
                }
        level.swap(next);
    }
    return t;
}

}  // namespace

struct DemoFrame::Impl {
    gpu::Device device;
    gpu::Queue queue;
    AtmosphereLuts atmosphere;
    BrdfLut brdf;
    TonemapLut tonemap;
    ColorGradeLut grade;
    gpu::BindGroupLayout uniform_layout, lighting_layout, material_layout, cutout_layout;
    gpu::PipelineLayout scene_layout;
    SceneShaderModules modules;
    DepthPrepassPipelines prepass;
    LazyPipelineRef scene_pipeline, scene_prepassed, node_prepassed;
    gpu::Sampler env_sampler, material_sampler, comparison_sampler;
    gpu::Texture env_default, shadow_stub;
    LightingSources lighting_sources;
    gpu::BindGroup lighting_bg;
    std::vector<gpu::Texture> textures;
    gpu::TextureView default_normal_view;
    std::vector<uint32_t> replaced_textures;
    GlowPipelines glow;
    std::optional<GlowChain> glow_chain;
    CompositeResources composite;
    gpu::Texture exposure, ssao;
    uint32_t width = 0, height = 0;
    Target depth, overlay_depth, hdr, material, velocity, albedo;
    Mat4 prev_view_proj = mat4_identity();
    // Ambient occlusion and the occlusion readback.
    bool ao_on = false;
    bool ao_bound = false;  // the composite's group reads the filtered AO
    std::optional<HizPass> hiz_pass;
    std::optional<SsaoPass> ao_pass;
    std::shared_ptr<OcclusionReadback> occlusion;
    OcclusionState occlusion_test;
    std::vector<Target> hiz;
    std::vector<gpu::TextureView> hiz_views;
    Target ao_raw, ao_filtered;
    std::array<Target, 2> ao_history;
    std::unique_ptr<DemoPostChain> chain;
    std::vector<CachedModel> no_models;
    ModelPrimitiveMap no_primitives;

    void targets_ensure(uint32_t w, uint32_t h, SkyPass& sky) {
        (void)sky;
        if (w == width && h == height) return;
        width = w;
        height = h;
        const TextureUsage rt = TextureUsage::RenderAttachment | TextureUsage::TextureBinding | TextureUsage::CopySrc;
        depth = make_target(device, "depth_texture", w, h, TextureFormat::Depth32Float, rt);
        overlay_depth = make_target(device, "depth_texture", w, h, TextureFormat::Depth32Float, rt);
        hdr = make_target(device, "hdr_rt", w, h, TextureFormat::Rgba16Float, rt | TextureUsage::StorageBinding);
        material = make_target(device, "material_rt", w, h, TextureFormat::Rg8Unorm, rt);
        velocity = make_target(device, "velocity_rt", w, h, TextureFormat::Rg16Float, rt);
        albedo = make_target(device, "albedo_rt", w, h, TextureFormat::Rgba8Unorm, rt);
        glow_chain = glow_chain_create(device, glow, hdr.view, w, h, composite.sampler, glow_threshold(false, 1.0f));
        composite_bind_groups_reset(composite);
        hiz.clear();
        hiz_views.clear();
        for (const Size2 s : hiz_levels({w, h})) {
            hiz.push_back(make_target(device, "linear_depth_hiz_mip", s.width, s.height, TextureFormat::R32Float,
                                      TextureUsage::TextureBinding | TextureUsage::StorageBinding));
            hiz_views.push_back(hiz.back().view);
        }
        const Size2 a = ssao_size({w, h});
        const TextureUsage st = TextureUsage::TextureBinding | TextureUsage::StorageBinding;
        ao_raw = make_target(device, "ssao_rt", a.width, a.height, TextureFormat::Rgba8Unorm, st);
        ao_history[0] = make_target(device, "ssao_history_a", a.width, a.height, TextureFormat::Rgba8Unorm, st);
        ao_history[1] = make_target(device, "ssao_history_b", a.width, a.height, TextureFormat::Rgba8Unorm, st);
        ao_filtered = make_target(device, "ssao_blur_rt", a.width, a.height, TextureFormat::Rgba8Unorm,
                                  TextureUsage::TextureBinding | TextureUsage::RenderAttachment);
        if (hiz_pass) hiz_pass_forget(*hiz_pass);
        if (ao_pass) ssao_pass_reset(*ao_pass);
    }
};

DemoFrame::DemoFrame(Renderer& r) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.device = r.device;
    m.queue = r.queue;
    gpu::Device& d = m.device;
    m.atmosphere = atmosphere_luts_create(d, m.queue);
    m.brdf = brdf_lut_create(d, m.queue);
    m.tonemap = tonemap_lut_bake(d, m.queue);
    m.grade = color_grade_lut_create(d, m.queue);
    m.uniform_layout = uniform_3d_layout_create(d);
    m.lighting_layout = lighting_layout_create(d, false, false);
    m.material_layout = scene_material_layout_create(d);
    m.cutout_layout = shadow_cutout_layout_create(d);
    m.scene_layout = d.create_pipeline_layout(
        {.label = "scene_pl_layout", .bind_group_layouts = {m.uniform_layout, m.lighting_layout, m.material_layout, r.joint_layout}});
    m.modules = scene_shader_modules_create(d, false, false);
    m.prepass = depth_prepass_pipelines_create(d, m.scene_layout, m.modules.scene, false);
    auto main_pipeline = [&](const char* label, const gpu::ShaderModule& module, gpu::CompareFunction cmp, bool write,
                             gpu::CullMode cull) {
        return lazy_render_pipeline_new(
            d, {.label = label,
                .layout = m.scene_layout,
                .vertex = {.module = module, .entry_point = "vs_main_scene", .buffers = {scene_vertex_buffer_layout()}},
                .primitive = {.front_face = gpu::FrontFace::Ccw, .cull_mode = cull},
                .depth_stencil = gpu::DepthStencilState{.format = TextureFormat::Depth32Float, .depth_write_enabled = write,
                                                        .depth_compare = cmp},
                .fragment = gpu::FragmentState{.module = module,
                                               .entry_point = "fs_main_scene",
                                               .targets = {{.format = TextureFormat::Rgba16Float}, {.format = TextureFormat::Rg8Unorm},
                                                           {.format = TextureFormat::Rg16Float}, {.format = TextureFormat::Rgba8Unorm}}}});
    };
    m.scene_pipeline = main_pipeline("scene_pipeline", m.modules.scene, gpu::CompareFunction::Less, true, gpu::CullMode::Back);
    m.scene_prepassed =
        main_pipeline("scene_pipeline_prepassed", m.modules.prepassed, gpu::CompareFunction::Equal, false, gpu::CullMode::None);
    m.node_prepassed =
        main_pipeline("scene_node_pipeline_prepassed", m.modules.prepassed, gpu::CompareFunction::Equal, false, gpu::CullMode::Back);

    m.env_sampler = d.create_sampler({.label = "env_sampler", .address_mode_u = gpu::AddressMode::Repeat,
                                      .mag_filter = gpu::FilterMode::Linear, .min_filter = gpu::FilterMode::Linear,
                                      .mipmap_filter = gpu::MipmapFilterMode::Linear});
    m.material_sampler = d.create_sampler({.label = "material_sampler", .address_mode_u = gpu::AddressMode::Repeat,
                                           .address_mode_v = gpu::AddressMode::Repeat, .mag_filter = gpu::FilterMode::Linear,
                                           .min_filter = gpu::FilterMode::Linear, .mipmap_filter = gpu::MipmapFilterMode::Linear,
                                           .max_anisotropy = 4});
    m.comparison_sampler = d.create_sampler({.label = "shadow_comparison_sampler", .mag_filter = gpu::FilterMode::Linear,
                                             .min_filter = gpu::FilterMode::Linear, .compare = gpu::CompareFunction::LessEqual});
    const uint16_t grey[4] = {0x3800, 0x3800, 0x3800, 0x3C00};
    m.env_default = d.create_texture_with_data(m.queue, {.label = "scene_env_default_texture", .size = {1, 1, 1},
                                                         .format = TextureFormat::Rgba16Float, .usage = TextureUsage::TextureBinding},
                                               grey, 8);
    // Shadows are not drawn yet: a one-texel cascade array that the lighting layout binds.
    m.shadow_stub = d.create_texture({.label = "shadow_depth_cascades", .size = {1, 1, 3}, .format = TextureFormat::Depth32Float,
                                      .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment});
    m.lighting_sources.lighting_buffer = r.lighting_buffer;
    m.lighting_sources.env_sampler = m.env_sampler;
    m.lighting_sources.brdf_view = m.brdf.view;
    m.lighting_sources.brdf_sampler = m.brdf.sampler;
    m.lighting_sources.shadows.cascade_array = m.shadow_stub.create_view({.dimension = gpu::TextureViewDimension::D2Array});
    m.lighting_sources.shadows.comparison_sampler = m.comparison_sampler;
    // With the renderer's shadow resources the scene samples the sun's cascades.
    if (r.shadows) {
        m.lighting_sources.shadows.cascade_array = r.shadows->cascades_array_view;
        m.lighting_sources.shadows.comparison_sampler = r.shadows->sampler;
        // Point lights cast shadows through the local-light maps when their switch is on.
        if (r.shadows->local_light.resources && scene_local_light_shadows_compute(d)) {
            local_light_shadows_enable(d, r.shadows->local_light, 512);
            m.lighting_sources.shadows.has_local_shadows = true;
            m.lighting_sources.shadows.local_shadow_maps = r.shadows->local_light.resources->maps_view;
            m.lighting_sources.shadows.local_shadow_params = r.shadows->local_light.resources->params_buffer;
        }
    }
    gpu::TextureView env_view = m.env_default.create_view();
    m.lighting_bg = lighting_bind_group_create(d, m.lighting_layout, "lighting_bg", m.lighting_sources, env_view, env_view);

    const DemoTextures t = demo_textures();
    const uint8_t white[4] = {255, 255, 255, 255};
    const uint8_t flat[4] = {128, 128, 255, 0};
    m.textures.push_back(texture_rgba8(d, m.queue, "white_texture", 1, 1, white, 1));
    m.textures.push_back(texture_rgba8(d, m.queue, "demo_brick_base", t.size, t.size, t.base.data(), 9));
    m.textures.push_back(texture_rgba8(d, m.queue, "demo_brick_normal", t.size, t.size, t.normal.data(), 9));
    m.default_normal_view = texture_rgba8(d, m.queue, "default_normal_texture", 1, 1, flat, 1).create_view();

    m.glow = glow_pipelines_create(d);
    m.composite = composite_resources_create(d, r.output_format);
    const uint16_t one[4] = {0x3C00, 0x3C00, 0x3C00, 0x3C00};
    m.exposure = d.create_texture_with_data(m.queue, {.label = "exposure_a", .size = {1, 1, 1}, .format = TextureFormat::Rgba16Float,
                                                      .usage = TextureUsage::TextureBinding}, one, 8);
    m.ssao = texture_rgba8(d, m.queue, "ssao_blur_rt", 1, 1, white, 1);

    sky_ = std::make_unique<SkyPass>(sky_resources_create(d, m.queue, m.atmosphere));
}

DemoFrame::~DemoFrame() = default;

const DemoPostChain* DemoFrame::post_chain_objects() const { return impl_->chain.get(); }

void DemoFrame::render(Renderer& r, Scene& scene, const OrbitCamera& camera, Profiler& profiler, float time_seconds) {
    Impl& m = *impl_;
    SkyPass& sky = *sky_;
    const uint32_t w = std::max<uint32_t>(1, r.surface_config.width), h = std::max<uint32_t>(1, r.surface_config.height);
    m.targets_ensure(w, h, sky);

    // Camera.
    const Mat4 view = orbit_view(camera);
    const Mat4 proj = perspective(camera.fov_y, float(w) / float(h), 0.1f, 500.0f);
    const Mat4 view_proj = mat4_mul(proj, view);
    const auto eye = orbit_position(camera);

    // Lighting: the sun of the sky, a little ambient, the environment at full strength.
    namespace lo = lighting_offset;
    const auto& sun = sky.state.sun;
    const std::array<float, 3> sun_colour = sky_sun_shaft_color(m.atmosphere.transmittance, {sun[0], sun[1], sun[2], 1.0f});
    r.lighting.set_vec4(lo::ambient, 1.0f, 1.0f, 1.0f, 0.0f);
    r.lighting.set_vec4(lo::light_dir, sun[0], sun[1], sun[2], 3.0f);
    r.lighting.set_vec4(lo::light_color, sun_colour[0], sun_colour[1], sun_colour[2], 1.0f);
    r.lighting.set_vec4(lo::camera_pos, eye[0], eye[1], eye[2], 1.0f);
    lighting_upload(r);

    // Scene preparation (against the occlusion grid of earlier frames) and the node materials.
    const OcclusionState* occlusion = nullptr;
    if (m.occlusion) {
        occlusion_readback_map(*m.occlusion, m.device);
        bool candidates = false;
        for (const SceneNode& n : scene.nodes) candidates = candidates || (node_occupied(n) && n.visible && !n.hidden);
        occlusion_set_candidates(*m.occlusion, candidates);
        occlusion = &m.occlusion_test;
    }
    scene_prepare_nodes(scene, m.device, m.queue, view_proj, frames_ ? m.prev_view_proj : view_proj, m.uniform_layout, occlusion,
                        nullptr, 0);
    SceneMaterialServices services;
    services.device = m.device;
    services.queue = m.queue;
    services.scene_material_layout = m.material_layout;
    services.shadow_cutout_layout = m.cutout_layout;
    services.material_sampler = m.material_sampler;
    services.textures = &m.textures;
    services.default_normal_view = m.default_normal_view;
    services.replaced_textures = &m.replaced_textures;
    scene_materials_refresh(scene, services);

    // Output target.
    AcquireOutcome acquired = surface_acquire(r);
    if (acquired.kind == AcquireKind::Skip) return;
    gpu::Texture output = acquired.kind == AcquireKind::Headless ? *r.headless_target : acquired.texture;
    gpu::TextureView output_view = output.create_view({.format = r.output_format});

    gpu::CommandEncoder encoder = m.device.create_command_encoder({.label = "alder_encoder"});

    // 2D batch upload for the overlay.
    if (!r.batch_2d.vertices.empty()) {
        const uint64_t vb = r.batch_2d.vertices.size() * sizeof(Vertex2D), ib = r.batch_2d.indices.size() * 4;
        reserve_persistent_2d(r, vb, ib);
        m.queue.write_buffer(r.persistent_vb_2d.buffer, 0, r.batch_2d.vertices.data(), vb);
        if (ib) m.queue.write_buffer(r.persistent_ib_2d.buffer, 0, r.batch_2d.indices.data(), ib);
    }

    SkyUniformInputs sky_inputs{.view = view,
                                .projection = proj,
                                .camera_position = eye,
                                .surface_width = w,
                                .surface_height = h,
                                .environment_intensity = 1.0f,
                                .time_seconds = time_seconds,
                                .cloud_cover = r.weather[0],
                                .cloud = r.cloud};
    ScenePassFrame f;
    f.device = m.device;
    f.queue = m.queue;
    f.scene = &scene;
    f.pipelines.depth_prepass = m.prepass.alpha_tested;
    f.pipelines.depth_prepass_opaque = m.prepass.opaque;
    f.pipelines.node_depth_prepass = m.prepass.node;
    f.pipelines.scene = m.scene_pipeline;
    f.pipelines.scene_prepassed = m.scene_prepassed;
    f.pipelines.node_prepassed = m.node_prepassed;
    f.targets = {m.depth.view, m.overlay_depth.view, m.hdr.view, m.material.view, m.velocity.view, m.albedo.view};
    f.lighting_bg = m.lighting_bg;
    f.joint_bg = r.joint_bg;
    f.models = &m.no_models;
    f.primitives = &m.no_primitives;
    f.view = view;
    f.projection = proj;
    f.culling_projection = proj;
    f.clear_color = {0, 0, 0, 1};
    f.sky = &sky;
    f.sky_inputs = &sky_inputs;
    f.transmittance = m.atmosphere.transmittance;
    f.bind_procedural_lighting = [&] {
        m.lighting_bg = lighting_bind_group_create(m.device, m.lighting_layout, "lighting_bg_procedural", m.lighting_sources,
                                                   sky.procedural_sky_equirect_view, sky.procedural_env_diffuse_view);
        sky.state.procedural_lighting_bound = 1;
        f.lighting_bg = m.lighting_bg;
    };
    // The sun's cascades, drawn before the scene that samples them.
    if (r.shadows && r.shadows_enabled) {
        ShadowPassFrame shadow = shadow_pass_frame(r, scene);
        shadow.view = view;
        shadow.projection = proj;
        shadow.camera_position = eye;
        shadow_pass_execute(shadow, encoder, profiler);
        r.lighting.set_f32(lo::dir_light_count + 4, 1.0f);
        lighting_upload(r);
    }
    hdr_scene(f, encoder, profiler);

    if (m.ao_on) {
        if (!m.hiz_pass) m.hiz_pass = hiz_pass_create(m.device);
        if (!m.ao_pass) m.ao_pass = ssao_pass_create(m.device);
        hiz_record(*m.hiz_pass, m.queue, encoder,
                   {.depth = &m.depth.view, .levels = m.hiz_views, .render_width = w, .render_height = h, .projection = proj,
                    .downsample = true, .profiler = &profiler});
        occlusion_reduce_record(*m.occlusion, m.queue, encoder, m.hiz_views[0], std::max(1u, w / 2), std::max(1u, h / 2), view_proj);
        const Size2 a = ssao_size({w, h});
        SsaoFrame ao;
        ao.radius = 0.5f;
        ao.strength = 1.0f;
        ao.projection = proj;
        ao.view = view;
        ao.sun_direction = {sun[0], sun[1], sun[2]};
        gtao_record(*m.ao_pass, m.queue, encoder,
                    {.hiz = m.hiz_views, .raw = &m.ao_raw.view, .history = {&m.ao_history[0].view, &m.ao_history[1].view},
                     .velocity = &m.velocity.view, .ao_width = a.width, .ao_height = a.height, .frame = ao, .profiler = &profiler});
        ssao_blur_record(*m.ao_pass, m.queue, encoder,
                         {.raw = &m.ao_raw.view, .depth = &m.depth.view, .target = &m.ao_filtered.view, .ao_width = a.width,
                          .ao_height = a.height, .enabled = true, .profiler = &profiler});
    }
    if (m.ao_bound != m.ao_on) {
        composite_bind_groups_reset(m.composite);
        m.ao_bound = m.ao_on;
    }

    glow_record(*m.glow_chain, m.glow, m.queue, encoder, profiler,
                {.enabled = post_.glow_enabled != 0, .auto_exposure = false, .manual_exposure = post_.manual_exposure,
                 .width = w, .height = h});

    DemoPostChain::Output source{m.hdr.view, 0};
    if (post_chain_.enabled) {
        if (!m.chain) m.chain = std::make_unique<DemoPostChain>(m.device);
        source = m.chain->record(encoder, profiler, post_chain_,
                                 {.hdr = m.hdr.view, .depth = m.depth.view, .velocity = m.velocity.view, .albedo = m.albedo.view,
                                  .glow = m.glow_chain->views[0], .width = w, .height = h, .view = view, .proj = proj,
                                  .view_proj = view_proj, .glow_enabled = post_.glow_enabled != 0});
    }
    const float motion = composite_camera_motion(post_.taa_frame_count, view, view, proj, proj);
    final_composite_record(m.composite, m.device, m.queue, encoder, profiler, composite_params_pack(post_, motion, 0.0f, {}),
                           source.variant, 0,
                           {.source = source.view, .exposure = m.exposure.create_view(), .ssao = m.ao_on ? m.ao_filtered.view : m.ssao.create_view(),
                            .depth = m.depth.view, .tonemap = m.tonemap.view, .grade = m.grade.view},
                           output_view);
    overlay_2d_record(r, encoder, profiler, output_view);
    profiler_resolve(profiler, encoder);

    if (r.screenshot_requested && r.screenshot_path) {
        FrameCapture cap = capture_readback_record(m.device, encoder, output, {}, nullptr, {});
        capture_frame_service(r, encoder, cap);
    } else {
        const gpu::SubmissionIndex index = m.queue.submit(encoder.finish());
        if (!r.surface) {
            r.in_flight_submissions.push_back(index);
            if (r.in_flight_submissions.size() >= 4) {
                const gpu::SubmissionIndex oldest = r.in_flight_submissions.front();
                r.in_flight_submissions.pop_front();
                m.device.poll(gpu::PollType::Wait, oldest);
            }
        }
    }
    if (m.occlusion) occlusion_request_readback(*m.occlusion);
    profiler_end_frame(profiler, m.device);
    if (acquired.kind == AcquireKind::Frame) r.surface->present();
    m.prev_view_proj = view_proj;
    ++frames_;
}

void DemoFrame::set_ambient_occlusion(bool on) {
    Impl& m = *impl_;
    m.ao_on = on;
    if (on && !m.occlusion) {
        m.occlusion = std::make_shared<OcclusionReadback>(occlusion_create(m.device));
        std::weak_ptr<OcclusionReadback> weak = m.occlusion;
        m.occlusion_test.test = [weak](const float mn[3], const float mx[3], const Mat4f& vp) {
            const auto o = weak.lock();
            return !o || occlusion_test_box(*o, mn, mx, vp);
        };
    }
}

const OcclusionReadback* DemoFrame::occlusion() const { return impl_->occlusion.get(); }

}  // namespace alder::demo
