#include "engine/renderer/core/mod.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/os/os.hpp"
#include "engine/renderer/core/device_negotiation.hpp"
#include "engine/renderer/draw2d/shader_2d.hpp"
#include "base/stop.hpp"
#include "engine/core/switches.hpp"

namespace alder {

// Warm-up threads end first; then the device finishes its work, so nothing it still runs
// outlives the renderer (a leftover frame would keep the device and its threads alive).
Renderer::~Renderer() {
    warmer.join();
    device.wait_idle();
}

gpu::TextureFormat srgb_companion(gpu::TextureFormat f) {
    if (f == gpu::TextureFormat::Rgba8Unorm) return gpu::TextureFormat::Rgba8UnormSrgb;
    if (f == gpu::TextureFormat::Bgra8Unorm) return gpu::TextureFormat::Bgra8UnormSrgb;
    return f;
}

namespace {

Mat4 identity_mat4() {
    Mat4 m{};
    m[0] = m[5] = m[10] = m[15] = 1.0f;
    return m;
}

std::optional<uint64_t> parse_unsigned(const std::optional<std::string>& text) {
    return text ? unsigned_decimal(*text) : std::nullopt;
}

uint32_t transparency_mode_from_env() {
    const auto v = os::env_text("ALDER_TRANSPARENCY");
    if (!v) return 1;
    const std::string w = lower_ascii(trim_white_space(*v));
    if (w == "sorted" || w == "off" || w == "0") return 0;
    if (w == "oit" || w == "weighted" || w == "2") return 2;
    return 1;
}

gpu::Buffer make_buffer(gpu::Device& d, const char* label, uint64_t size, gpu::BufferUsage usage) {
    return d.create_buffer({.label = label, .size = size, .usage = usage});
}

PersistentBuffer make_persistent(gpu::Device& d, const char* label, uint64_t size, gpu::BufferUsage usage) {
    return {make_buffer(d, label, size, usage | gpu::BufferUsage::CopyDst), size};
}

gpu::Texture make_headless_target(Renderer& r, uint32_t w, uint32_t h) {
    return r.device.create_texture({
        .label = "headless_swapchain",
        .size = {w, h, 1},
        .format = r.output_format,
        .usage = gpu::TextureUsage::CopySrc | gpu::TextureUsage::TextureBinding | gpu::TextureUsage::RenderAttachment,
    });
}

void grow_persistent(Renderer& r, PersistentBuffer& b, uint64_t needed, gpu::BufferUsage usage) {
    if (needed <= b.capacity) return;
    const uint64_t cap = persistent_capacity_for(needed);
    const std::string label = b.buffer ? b.buffer.label() : std::string();
    b.buffer = make_buffer(r.device, label.c_str(), cap, usage | gpu::BufferUsage::CopyDst);
    b.capacity = cap;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t pipeline_creation_total(const Renderer& r) {
    // The material system's own count joins here once it exists.
    return saturating_add(r.pipelines_built_total, 0);
}

}  // namespace

uint32_t pt_mode_from_text(const std::optional<std::string>& text) {
    return static_cast<uint32_t>(std::min<uint64_t>(parse_unsigned(text).value_or(0), 2));
}

uint32_t pt_debug_mode_from_text(const std::optional<std::string>& text) {
    return static_cast<uint32_t>(std::min<uint64_t>(parse_unsigned(text).value_or(0), std::numeric_limits<uint32_t>::max()));
}

bool restir_from_text(const std::optional<std::string>& text) { return !(text && *text == "0"); }

Renderer renderer_new(gpu::Device device, gpu::Queue queue, std::optional<gpu::Surface> surface,
                      const gpu::SurfaceConfiguration& config, uint32_t logical_width, uint32_t logical_height) {
    os::keep_freed_memory();
    Renderer r;
    r.device = device;
    r.queue = queue;
    const gpu::Features features = device.features();
    const gpu::Limits limits = device.limits();

    // 1. Capabilities.
    r.tier = select_render_tier(tier_caps_from(features, limits));
    render_tier_cell_set(r.tier.effective_tier);

    // 2. Render format: the sRGB companion of the surface format.
    r.surface_config = config;
    const gpu::TextureFormat companion = srgb_companion(config.format);
    if (companion != config.format &&
        std::find(r.surface_config.view_formats.begin(), r.surface_config.view_formats.end(), companion) ==
            r.surface_config.view_formats.end()) {
        r.surface_config.view_formats.push_back(companion);
    }
    r.output_format = companion;
    r.surface = std::move(surface);

    // 3-4. Hardware ray query and bindless textures.
    if (features.contains(gpu::Feature::RayQuery)) {
        const uint8_t t = forced_render_tier().tier;
        r.hardware_ray_query = !(t == kTierBaseline || t == kTierModern);
    }
    r.bindless_textures = features.contains(gpu::Feature::TextureBindingArray) &&
                          features.contains(gpu::Feature::SampledTextureAndStorageBufferArrayNonUniformIndexing) &&
                          limits.max_binding_array_elements_per_shader_stage >= 256;

    // 5. Core shader and layouts.
    const gpu::ShaderModule shader_2d =
        device.create_shader_module({.label = "shader_2d", .code = std::string(draw2d_wgsl::shader_2d)});
    const gpu::BindGroupLayout uniform_2d_layout = device.create_bind_group_layout({
        .label = "uniform_2d_layout",
        .entries = {{.binding = 0,
                     .visibility = gpu::ShaderStage::Vertex,
                     .buffer = {.type = gpu::BufferBindingType::Uniform}}},
    });
    r.texture_layout = device.create_bind_group_layout({
        .label = "texture_layout",
        .entries =
            {
                {.binding = 0,
                 .visibility = gpu::ShaderStage::Fragment,
                 .texture = {.sample_type = gpu::TextureSampleType::Float,
                             .view_dimension = gpu::TextureViewDimension::D2}},
                {.binding = 1,
                 .visibility = gpu::ShaderStage::Fragment,
                 .sampler = {.type = gpu::SamplerBindingType::Filtering}},
            },
    });

    // 6. Eight 2D camera slots.
    const Uniforms2D screen = uniforms_2d_screen(logical_width, logical_height);
    r.camera_buffers.reserve(kCameraSlots2D);
    r.camera_bind_groups.reserve(kCameraSlots2D);
    for (uint32_t i = 0; i < kCameraSlots2D; ++i) {
        const std::string n = std::to_string(i);
        gpu::Buffer buf = make_buffer(device, ("uniform_2d_" + n).c_str(), sizeof(Uniforms2D),
                                      gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst);
        queue.write_buffer(buf, 0, &screen, sizeof screen);
        r.camera_bind_groups.push_back(device.create_bind_group({
            .label = "uniform_2d_bg_" + n,
            .layout = uniform_2d_layout,
            .entries = {{.binding = 0, .buffer = buf}},
        }));
        r.camera_buffers.push_back(std::move(buf));
    }

    // 10. Lighting buffer and the two 2D samplers.
    r.lighting = lighting_block_initial();
    r.lighting_buffer =
        make_buffer(device, "lighting_buffer", kLightingBytes, gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst);
    queue.write_buffer(r.lighting_buffer, 0, r.lighting.bytes.data(), kLightingBytes);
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

    // 11. Joint layout.
    r.joint_layout = device.create_bind_group_layout({
        .label = "joint_layout",
        .entries =
            {
                {.binding = 0, .visibility = gpu::ShaderStage::Vertex, .buffer = {.type = gpu::BufferBindingType::Uniform}},
                {.binding = 1, .visibility = gpu::ShaderStage::Vertex, .buffer = {.type = gpu::BufferBindingType::Uniform}},
            },
    });

    // 12. The white texture: texture index 0.
    const uint8_t white[4] = {255, 255, 255, 255};
    gpu::Texture white_texture = device.create_texture_with_data(
        queue,
        {.label = "white_texture",
         .size = {1, 1, 1},
         .format = gpu::TextureFormat::Rgba8Unorm,
         .usage = gpu::TextureUsage::TextureBinding},
        white, sizeof white);
    gpu::BindGroup white_bg = device.create_bind_group({
        .label = "white_texture_bg",
        .layout = r.texture_layout,
        // One white texel reads white through any sampler; the nearest one is far cheaper on
        // software rasterisers than trilinear 16x anisotropic filtering, and every untextured
        // shape samples it.
        .entries = {{.binding = 0, .texture_view = white_texture.create_view()},
                    {.binding = 1, .sampler = r.alder_nearest_sampler}},
    });
    texture_store_init(r, std::move(white_texture), std::move(white_bg));

    // 13. Persistent buffers.
    r.persistent_vb_3d = make_persistent(device, "persistent_vb_3d", kPersistentVb3dBytes, gpu::BufferUsage::Vertex);
    r.persistent_ib_3d = make_persistent(device, "persistent_ib_3d", kPersistentIb3dBytes, gpu::BufferUsage::Index);
    r.persistent_vb_2d = make_persistent(device, "persistent_vb_2d", kPersistentVb2dBytes, gpu::BufferUsage::Vertex);
    r.persistent_ib_2d = make_persistent(device, "persistent_ib_2d", kPersistentIb2dBytes, gpu::BufferUsage::Index);

    // 14. The 2D pipeline (compiled on first use or by the warm-up).
    const gpu::PipelineLayout pipeline_layout_2d = device.create_pipeline_layout({
        .label = "pipeline_layout_2d",
        .bind_group_layouts = {uniform_2d_layout, r.texture_layout},
    });
    r.pipeline_2d = lazy_render_pipeline_new(
        device, {
                    .label = "pipeline_2d",
                    .layout = pipeline_layout_2d,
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
                        .module = shader_2d,
                        .entry_point = "fs_main",
                        .targets = {{.format = r.output_format,
                                     .blend = gpu::BlendState{
                                         .color = {gpu::BlendOperation::Add, gpu::BlendFactor::SrcAlpha,
                                                   gpu::BlendFactor::OneMinusSrcAlpha},
                                         .alpha = {gpu::BlendOperation::Add, gpu::BlendFactor::One,
                                                   gpu::BlendFactor::OneMinusSrcAlpha}},
                                     .write_mask = gpu::ColorWrites::All}}},
                });

    // 15. Joint buffers, seeded with identity matrices.
    r.joint_buffer = make_buffer(device, "joint_buffer", 65536, gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst);
    r.joint_prev_buffer =
        make_buffer(device, "joint_prev_buffer", 65536, gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst);
    r.joint_bg = device.create_bind_group({
        .label = "joint_bg",
        .layout = r.joint_layout,
        .entries = {{.binding = 0, .buffer = r.joint_buffer}, {.binding = 1, .buffer = r.joint_prev_buffer}},
    });
    {
        std::vector<Mat4> identities(1024, identity_mat4());
        queue.write_buffer(r.joint_buffer, 0, identities.data(), 65536);
        queue.write_buffer(r.joint_prev_buffer, 0, identities.data(), 65536);
    }

    // 23. Path-tracing debug mode and ReSTIR.
    r.pt_debug_mode = pt_debug_mode_from_text(os::env_text("ALDER_PT_DEBUG"));
    r.restir = restir_from_text(os::env_text("ALDER_PT_RESTIR"));

    // 24. Material system.
    if (renderer_family_builders().material_system) renderer_family_builders().material_system(r);

    // 28. Headless swap chain.
    if (!r.surface) r.headless_target = make_headless_target(r, config.width, config.height);

    // 29. Path-tracing mode and transparency mode.
    r.pt_mode = pt_mode_from_text(os::env_text("ALDER_PT"));
    r.transparency_mode = transparency_mode_from_env();

    // 30. Assembly.
    for (Mat4& m : r.camera_matrices) m = identity_mat4();
    r.batch_2d.vertices.reserve(4096);
    r.batch_2d.indices.reserve(8192);
    r.logical_width = std::max<uint32_t>(1, logical_width);
    r.logical_height = std::max<uint32_t>(1, logical_height);
    render_targets_create(r, r.surface_config.width, r.surface_config.height, logical_width, logical_height);
    return r;
}

RendererFamilyBuilders& renderer_family_builders() {
    static RendererFamilyBuilders builders;
    return builders;
}

void renderer_set_negotiation_summary(Renderer& r, std::string summary) { r.negotiation_summary = std::move(summary); }

uint64_t persistent_capacity_for(uint64_t needed) {
    uint64_t cap = 1;
    while (cap < needed && cap <= (uint64_t(1) << 62)) cap <<= 1;
    return cap;
}

void reserve_persistent_2d(Renderer& r, uint64_t vb, uint64_t ib) {
    grow_persistent(r, r.persistent_vb_2d, vb, gpu::BufferUsage::Vertex);
    grow_persistent(r, r.persistent_ib_2d, std::max<uint64_t>(ib, 1), gpu::BufferUsage::Index);
}

void reserve_persistent_3d(Renderer& r, uint64_t vb, uint64_t ib) {
    grow_persistent(r, r.persistent_vb_3d, vb, gpu::BufferUsage::Vertex);
    grow_persistent(r, r.persistent_ib_3d, std::max<uint64_t>(ib, 1), gpu::BufferUsage::Index);
}

std::atomic<uint32_t>& surface_failure_count() {
    static std::atomic<uint32_t> count{0};
    return count;
}

bool surface_failure_logs(uint32_t n) { return n == 1 || n % 300 == 0; }

bool surface_failure_reconfigures(gpu::SurfaceStatus status, uint32_t n) {
    switch (status) {
        case gpu::SurfaceStatus::Outdated:
        case gpu::SurfaceStatus::Lost: return n == 1 || n % 60 == 0;
        case gpu::SurfaceStatus::Occluded: return n == 1;
        default: return false;
    }
}

namespace {
const char* acquire_status_name(gpu::SurfaceStatus s) {
    switch (s) {
        case gpu::SurfaceStatus::Timeout: return "timeout";
        case gpu::SurfaceStatus::Occluded: return "occluded";
        case gpu::SurfaceStatus::Outdated: return "outdated";
        case gpu::SurfaceStatus::Lost: return "lost";
        default: return "validation";
    }
}
}  // namespace

AcquireOutcome surface_acquire(Renderer& r) {
    if (!r.surface) return {AcquireKind::Headless, {}};
    gpu::SurfaceTexture st = r.surface->get_current_texture();
    if (st.status == gpu::SurfaceStatus::Success || st.status == gpu::SurfaceStatus::Suboptimal) {
        surface_failure_count().store(0);
        return {AcquireKind::Frame, std::move(st.texture)};
    }
    const uint32_t n = surface_failure_count().fetch_add(1) + 1;
    if (surface_failure_logs(n)) {
        std::fprintf(stderr, "alder: surface acquire %s (count=%u) \xE2\x80\x94 skipping frame\n",
                     acquire_status_name(st.status), n);
    }
    if (surface_failure_reconfigures(st.status, n)) r.surface->configure(r.device, r.surface_config);
    os::sleep_seconds(0.016);
    return {AcquireKind::Skip, {}};
}

void render_targets_create(Renderer& r, uint32_t width, uint32_t height, uint32_t lw, uint32_t lh) {
    if (width != 0 && height != 0) r.physical_size = {width, height};
    const Size2 out = output_size(width, height, r.output_scale);
    r.history_reset = true;
    r.surface_config.width = out.width;
    r.surface_config.height = out.height;
    r.logical_width = std::max<uint32_t>(1, lw);
    r.logical_height = std::max<uint32_t>(1, lh);
    if (r.surface) {
        r.surface->configure(r.device, r.surface_config);
    } else {
        r.headless_target = make_headless_target(r, out.width, out.height);
    }
    // The 3D frame's targets follow the render size; they are built by the 3D frame's own work.
    r.render_size_px = render_size(out, r.render_scale);
}

void renderer_resize(Renderer& r, uint32_t w, uint32_t h, uint32_t lw, uint32_t lh) {
    if (w == 0 || h == 0) return;
    const Size2 current = r.physical_size.width != 0 ? r.physical_size
                                                     : Size2{r.surface_config.width, r.surface_config.height};
    const uint32_t lw1 = std::max<uint32_t>(1, lw);
    const uint32_t lh1 = std::max<uint32_t>(1, lh);
    if (w != current.width || h != current.height || lw1 != r.logical_width || lh1 != r.logical_height) {
        render_targets_create(r, w, h, lw, lh);
    }
}

uint64_t pipeline_warm_key(const Renderer& r, bool is_3d) {
    uint64_t key = is_3d ? 1 : 0;
    // The 3D feature flags (bits 1-14) join as their passes exist; the plain upscale needs bit 8.
    if (is_3d && r.render_scale < 0.999f) key |= uint64_t(1) << 8;
    return key;
}

void pipeline_warm_request(Renderer& r, bool is_3d) {
    const uint64_t key = pipeline_warm_key(r, is_3d);
    if (key == r.warm_key) return;
    r.warm_key = key;
    std::vector<LazyPipelineRef> list;
    if (r.pipeline_2d) list.push_back(r.pipeline_2d);
    r.warmer.spawn(std::move(list));
}

void joint_pages_flush(Renderer& r) {
    const size_t n = r.joints_current.size();
    if (n > 0) {
        constexpr size_t kPage = 1024;
        std::vector<Mat4> page(kPage, Mat4{});
        const size_t first = std::min(n, kPage);
        std::copy_n(r.joints_current.begin(), first, page.begin());
        r.queue.write_buffer(r.joint_buffer, 0, page.data(), 65536);
        for (size_t i = 0; i < first; ++i) {
            page[i] = i < r.joints_previous.size() ? r.joints_previous[i] : r.joints_current[i];
        }
        r.queue.write_buffer(r.joint_prev_buffer, 0, page.data(), 65536);
        const size_t pages = std::min<size_t>((n + kPage - 1) / kPage, 16);
        for (size_t p = 1; p < pages; ++p) {
            while (r.joint_pages.size() < p) {
                JointPage jp;
                jp.joint_buffer = make_buffer(r.device, "joint_page_buffer", 65536,
                                              gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst);
                jp.joint_prev_buffer = make_buffer(r.device, "joint_page_prev_buffer", 65536,
                                                   gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst);
                jp.bind_group = r.device.create_bind_group({
                    .label = "joint_page_bg",
                    .layout = r.joint_layout,
                    .entries = {{.binding = 0, .buffer = jp.joint_buffer},
                                {.binding = 1, .buffer = jp.joint_prev_buffer}},
                });
                r.joint_pages.push_back(std::move(jp));
            }
            const size_t begin = kPage * p;
            const size_t end = std::min(kPage * (p + 1), n);
            const JointPage& jp = r.joint_pages[p - 1];
            r.queue.write_buffer(jp.joint_buffer, 0, r.joints_current.data() + begin, (end - begin) * sizeof(Mat4));
            const auto& prev = r.joints_previous.size() >= end ? r.joints_previous : r.joints_current;
            r.queue.write_buffer(jp.joint_prev_buffer, 0, prev.data() + begin, (end - begin) * sizeof(Mat4));
        }
    }
    r.joints_current.clear();
    r.joints_previous.clear();
}

void lighting_upload(Renderer& r) {
    const auto ranges = lighting_upload_ranges(r.lighting_upload, r.lighting);
    for (const auto& range : ranges) {
        if (!range) continue;
        r.queue.write_buffer(r.lighting_buffer, range->start, r.lighting.bytes.data() + range->start,
                             range->end - range->start);
    }
}

std::optional<std::pair<uint32_t, uint32_t>> renderer_texture_size(const Renderer& r, uint32_t id) {
    const auto size = texture_store_size(r.texture_store, id);
    if (!size) return std::nullopt;
    return std::make_pair(size->width, size->height);
}

void renderer_write_camera_slot(Renderer& r, uint32_t slot, const Uniforms2D& u) {
    camera_slot_write(r, slot, u);
}

void renderer_request_screenshot(Renderer& r) {
    r.screenshot_path = "screenshot_" + std::to_string(os::unix_time_ms()) + ".png";
    r.screenshot_requested = true;
}

void renderer_begin_frame(Renderer& r) {
    // Texture streaming runs here once the streaming table exists.
    r.frame_stats = FrameStats{};
    r.frame_stats.pipelines_at_frame_start = pipeline_creation_total(r);
    r.batch_2d.vertices.clear();
    r.batch_2d.indices.clear();
    r.batch_2d.segments.clear();
    r.frame_counter += 1;
    std::swap(r.joints_current, r.joints_previous);
    r.joints_current.clear();
    r.camera_2d = Camera2DState{};
    renderer_write_camera_slot(r, 0, uniforms_2d_screen(r.logical_width, r.logical_height));
    LightingFrameSettings settings;
    settings.weather = r.weather;
    lighting_block_frame_defaults(r.lighting, settings);
}

}  // namespace alder
