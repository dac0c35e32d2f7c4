/*
 * Draws small meshes through the engine's scene shader entry points and reads the resulting pixels
 * back for tests to check. The constructor builds the layouts, buffers, textures and lighting bind
 * group once; the write, fill and clear methods then change their contents through the queue, so a
 * test sets its state first and calls draw afterwards. draw uploads the CPU-side lighting block,
 * binds the four groups in pipeline layout order and submits one pass into a RigTargets, which
 * read and depth_image turn into CPU data. Buffer sizes, binding numbers and colour target order
 * are repeated across methods and have to change together.
 */
#include "shader_scene_rig.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/renderer/materials/lighting.hpp"
#include "engine/renderer/materials/scene_pipelines.hpp"

namespace shader_test {

using alder::lighting_offset::ambient;
using gpu::BufferUsage;
using gpu::ShaderStage;
using gpu::TextureUsage;

namespace {

// The size becomes the minimum binding size, so a buffer that is too short is rejected when its
// bind group is created instead of at the draw.
gpu::BindGroupLayoutEntry uniform_entry(uint32_t binding, ShaderStage vis, uint64_t size) {
    return {.binding = binding,
            .visibility = vis,
            .buffer = {.type = gpu::BufferBindingType::Uniform, .min_binding_size = size}};
}
gpu::BindGroupLayoutEntry texture_entry(uint32_t binding) {
    return {.binding = binding,
            .visibility = ShaderStage::Fragment,
            .texture = {.sample_type = gpu::TextureSampleType::Float}};
}
// A filtering sampler can be paired only with filterable textures, which is why texture_entry asks
// for the Float sample type.
gpu::BindGroupLayoutEntry sampler_entry(uint32_t binding) {
    return {.binding = binding,
            .visibility = ShaderStage::Fragment,
            .sampler = {.type = gpu::SamplerBindingType::Filtering}};
}

// Packs a 32-bit float into half-float bits by rebiasing the exponent from 127 to 15 and keeping
// the top 10 mantissa bits. The dropped bits are truncated, not rounded. For 1.0 the exponent
// field is 127, giving 15, so the result is 15 << 10 = 0x3c00; 0.5 gives 14 << 10 = 0x3800.
uint16_t to_half(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    uint32_t sign = (x >> 16) & 0x8000;
    int exp = int((x >> 23) & 0xff) - 127 + 15;
    uint32_t mant = (x >> 13) & 0x3ff;
    if (f == 0.0f) return uint16_t(sign);
    // Values below the smallest normal half, 2^-14, become signed zero; half subnormals are not
    // produced.
    if (exp <= 0) return uint16_t(sign);
    // Magnitudes of 65536 and up become signed infinity. A NaN input also lands here, since its
    // exponent field of 255 rebiases to 143, and its mantissa is dropped.
    if (exp >= 31) return uint16_t(sign | 0x7c00);
    return uint16_t(sign | (uint32_t(exp) << 10) | mant);
}

}  // namespace

// The flags decide which optional resources exist and what the lighting group contains.
// with_froxel and vsm also shape the lighting layout, while local_shadows changes only the sources
// handed to the bind group. Methods that touch the local shadow or vsm textures need a rig built
// with the matching flag.
SceneRig::SceneRig(bool with_froxel, bool local_shadows, bool vsm) {
    Gpu& g = gpu_context();
    device = g.device;
    queue = g.queue;
    const ShaderStage vf = ShaderStage::Vertex | ShaderStage::Fragment;
    // 224 bytes are the 56 floats that write_uniforms fills.
    draw_layout =
        device.create_bind_group_layout({.label = "test_draw_layout", .entries = {uniform_entry(0, vf, 224)}});
    std::vector<gpu::BindGroupLayoutEntry> mat;
    // Textures and samplers interleave as pairs, 0/1, 2/3, 4/5, 6/7 and 9/10, with the factor
    // uniform sitting at 8 between the last two pairs. material() lists its entries by these same
    // numbers.
    for (uint32_t b : {0u, 2u, 4u, 6u, 9u}) mat.push_back(texture_entry(b));
    for (uint32_t b : {1u, 3u, 5u, 7u, 10u}) mat.push_back(sampler_entry(b));
    mat.push_back(uniform_entry(8, vf, 208));
    material_layout = device.create_bind_group_layout({.label = "test_material_layout", .entries = mat});
    // Binding 0 holds the current joint matrices and binding 1 the previous ones. 65536 bytes is
    // room for 1024 matrices of 64 bytes each.
    joint_layout = device.create_bind_group_layout(
        {.label = "test_joint_layout",
         .entries = {uniform_entry(0, ShaderStage::Vertex, 65536), uniform_entry(1, ShaderStage::Vertex, 65536)}});
    // Created before the lighting group because the sources below take a pointer to it.
    if (with_froxel) froxel = alder::froxel_assign_create(device);
    lighting_layout = alder::lighting_layout_create(device, with_froxel, vsm);
    // The position in this list is the group index: 0 draw, 1 lighting, 2 material, 3 joints. draw
    // sets its bind groups by these indices.
    pipeline_layout = device.create_pipeline_layout(
        {.label = "test_scene_pl_layout",
         .bind_group_layouts = {draw_layout, lighting_layout, material_layout, joint_layout}});

    lighting_buffer = device.create_buffer({.label = "test_lighting",
                                            .size = alder::kLightingUniformBytes,
                                            .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
    uniforms = device.create_buffer(
        {.label = "test_uniforms", .size = 224, .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
    joints = device.create_buffer(
        {.label = "test_joints", .size = 65536, .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
    joints_prev = device.create_buffer(
        {.label = "test_joints_prev", .size = 65536, .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
    draw_bg = device.create_bind_group(
        {.label = "test_draw_bg", .layout = draw_layout, .entries = {{.binding = 0, .buffer = uniforms}}});
    joint_bg = device.create_bind_group(
        {.label = "test_joint_bg",
         .layout = joint_layout,
         .entries = {{.binding = 0, .buffer = joints}, {.binding = 1, .buffer = joints_prev}}});

    auto tex = [&](const char* label, uint32_t w, uint32_t h, uint32_t layers, uint32_t mips, gpu::TextureFormat f) {
        return device.create_texture({.label = label,
                                      .size = {w, h, layers},
                                      .mip_level_count = mips,
                                      .format = f,
                                      .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst});
    };
    // Three mips of an 8x4 image are 8x4, 4x2 and 2x1. The environment textures get no upload
    // here, and WebGPU zeroes new textures, so they sample as black until use_environment swaps in
    // other views.
    env_ = tex("test_env", 8, 4, 1, 3, gpu::TextureFormat::Rgba8Unorm);
    env_diffuse_ = tex("test_env_diffuse", 2, 1, 1, 1, gpu::TextureFormat::Rgba8Unorm);
    brdf_ = tex("test_brdf", 4, 4, 1, 1, gpu::TextureFormat::Rgba8Unorm);
    // Three cascade layers of 16x16. RenderAttachment usage is needed because the depths are
    // written by render passes; clear_shadow and write_shadow_layer0 rely on this size and layer
    // count.
    shadow_ = device.create_texture({.label = "test_shadow",
                                     .size = {16, 16, 3},
                                     .format = gpu::TextureFormat::Depth32Float,
                                     .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment});
    if (local_shadows) {
        local_shadow_ = device.create_texture({.label = "test_local_shadow",
                                               .size = {8, 8, 6},
                                               .format = gpu::TextureFormat::Depth32Float,
                                               .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment});
        local_shadow_params = device.create_buffer({.label = "test_local_shadow_params",
                                                    .size = alder::kLocalShadowParamsBytes,
                                                    .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
    }
    if (vsm) {
        // Integer page table, filled by write_page_table with plain texture copies, hence CopyDst
        // where the depth textures have RenderAttachment.
        vsm_table_ = device.create_texture({.label = "test_vsm_page_table",
                                            .size = {32, 32, 3},
                                            .format = gpu::TextureFormat::R32Uint,
                                            .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst});
        vsm_pages_ = device.create_texture({.label = "test_vsm_pages",
                                            .size = {132, 132, 4},
                                            .format = gpu::TextureFormat::Depth32Float,
                                            .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment});
        vsm_params = device.create_buffer(
            {.label = "test_vsm_params", .size = 6384, .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
    }
    uint8_t white[4] = {255, 255, 255, 255};
    // One white texel serves each material texture slot that a test does not vary, so sampling it
    // multiplies by 1.
    white_ = device.create_texture_with_data(queue,
                                             {.label = "test_white",
                                              .size = {1, 1, 1},
                                              .format = gpu::TextureFormat::Rgba8Unorm,
                                              .usage = TextureUsage::TextureBinding},
                                             white, 4);
    linear_ = device.create_sampler({.label = "test_linear",
                                     .mag_filter = gpu::FilterMode::Linear,
                                     .min_filter = gpu::FilterMode::Linear,
                                     .mipmap_filter = gpu::MipmapFilterMode::Linear});
    // LessEqual makes a lookup yield 1 where the reference depth is at or below the stored depth.
    // A map cleared to 1.0 therefore passes every reference in 0..1, and one cleared to 0.0 passes
    // only a reference of 0.
    comparison_ = device.create_sampler({.label = "test_comparison",
                                         .mag_filter = gpu::FilterMode::Linear,
                                         .min_filter = gpu::FilterMode::Linear,
                                         .compare = gpu::CompareFunction::LessEqual});

    // Optional parts are passed as a flag plus a view; when the flag is off the view is an empty
    // handle, because the texture behind it was not created. The vsm flag here must agree with the
    // one given to lighting_layout_create, or group and layout would describe different bindings.
    alder::LightingSources sources{
        .lighting_buffer = lighting_buffer,
        .env_sampler = linear_,
        .brdf_view = brdf_.create_view(),
        .brdf_sampler = linear_,
        .shadows = {.cascade_array = shadow_.create_view({.dimension = gpu::TextureViewDimension::D2Array}),
                    .comparison_sampler = comparison_,
                    .vsm_requested = vsm,
                    .has_page_table = vsm,
                    .vsm_page_table = vsm ? vsm_table_.create_view({.dimension = gpu::TextureViewDimension::D2Array})
                                          : gpu::TextureView{},
                    .vsm_physical_pages =
                        vsm ? vsm_pages_.create_view({.dimension = gpu::TextureViewDimension::D2Array})
                            : gpu::TextureView{},
                    .vsm_params = vsm_params,
                    .has_local_shadows = local_shadows,
                    .local_shadow_maps =
                        local_shadows ? local_shadow_.create_view({.dimension = gpu::TextureViewDimension::D2Array})
                                      : gpu::TextureView{},
                    .local_shadow_params = local_shadow_params},
        .froxel = froxel ? &*froxel : nullptr};
    // Keeps a copy of the sources so use_environment can rebuild the group with only the two
    // environment views changed. The closure holds this and the copied sources point at the froxel
    // member, so the rig has to stay at one address while the closure is in use.
    lighting_group_ = [this, sources](const gpu::TextureView& specular, const gpu::TextureView& diffuse) {
        return alder::lighting_bind_group_create(device, lighting_layout, "test_lighting_bg", sources, specular,
                                                 diffuse);
    };
    lighting_bg = lighting_group_(env_.create_view(), env_diffuse_.create_view());

    // Sun only, no ambient, no shadows; black environment maps.
    lighting = alder::lighting_block_initial();
    lighting.set_vec4(ambient, 1, 1, 1, 0);
    lighting.set_vec4(alder::lighting_offset::dir_light_count, 0, 0, 0, 0);
    lighting.set_vec4(alder::lighting_offset::camera_pos, 0, 0, 2, 1);
    lighting.set_vec4(alder::lighting_offset::cloud, 0, 420, 0.0035f, 8);
}

void SceneRig::write_lighting() {
    queue.write_buffer(lighting_buffer, 0, lighting.bytes.data(), lighting.bytes.size());
}

// Bind groups are immutable, so new views need a new group. The next draw picks it up because it
// binds lighting_bg while recording.
void SceneRig::use_environment(const gpu::TextureView& specular, const gpu::TextureView& diffuse) {
    lighting_bg = lighting_group_(specular, diffuse);
}

// Gives all 16 texels the same value, so the lookup returns one known pair wherever the shader
// samples it. Red is scale and green is bias, both as unorm: 255 reads as 1.0 and 51 as 0.2. Blue
// stays 0 from the vector's initialisation.
void SceneRig::fill_brdf(uint8_t scale, uint8_t bias) {
    std::vector<uint8_t> texels(4 * 4 * 4);
    for (size_t i = 0; i < texels.size(); i += 4) {
        texels[i] = scale;
        texels[i + 1] = bias;
        texels[i + 3] = 255;
    }
    // 16 bytes per row is 4 texels of 4 bytes.
    queue.write_texture({.texture = brdf_}, texels.data(), texels.size(), {.bytes_per_row = 16}, {4, 4, 1});
}

namespace {
// Clears every layer of a depth array texture to one depth.
void clear_depth_layers(const gpu::Device& device, const gpu::Queue& queue, const gpu::Texture& t, uint32_t layers,
                        float depth) {
    auto enc = device.create_command_encoder({.label = "test_depth_clear"});
    // A render pass attaches one layer of the array here, so each layer gets its own view and its
    // own pass. The passes contain no draws; beginning one applies the clear value.
    for (uint32_t layer = 0; layer < layers; ++layer) {
        gpu::TextureView v = t.create_view(
            {.dimension = gpu::TextureViewDimension::D2, .base_array_layer = layer, .array_layer_count = 1});
        gpu::RenderPassDescriptor d{.label = "test_depth_clear"};
        d.depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = v, .depth_clear_value = depth};
        enc.begin_render_pass(d).end();
    }
    queue.submit(enc.finish());
}
}  // namespace

// The 3 must match the layer count given to shadow_ in the constructor.
void SceneRig::clear_shadow(float depth) { clear_depth_layers(device, queue, shadow_, 3, depth); }

// Expects 256 depths, row by row from the top, for the 16x16 cascade 0; the other layers keep
// their contents. The vertices land at (-1,-1), (3,-1) and (-1,3), a triangle that covers the
// whole viewport. Fragment positions are pixel centres, so texel x=3, y=2 arrives as (3.5, 2.5),
// truncates to (3, 2) and reads depths[2 * 16 + 3] = depths[35].
void SceneRig::write_shadow_layer0(const std::vector<float>& depths) {
    // Depth textures take no copies: a full-screen triangle writes each texel's depth.
    static constexpr char kCode[] = R"(
@group(0) @binding(0) var<storage, read> depths: array<f32, 256>;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    return vec4<f32>(f32(i == 1u) * 4.0 - 1.0, f32(i == 2u) * 4.0 - 1.0, 0.0, 1.0);
}
@fragment fn fs(@builtin(position) p: vec4<f32>) -> @builtin(frag_depth) f32 {
    return depths[u32(p.y) * 16u + u32(p.x)];
}
)";
    // The upload below copies a fixed 1024 bytes from the vector, so another length would read
    // past its end or leave texels unspecified. The test is marked failed and the shadow map stays
    // as it was.
    if (depths.size() != 256) {
        ADD_FAILURE() << "cascade 0 holds 256 depths, not " << depths.size();
        return;
    }
    gpu::Buffer b = device.create_buffer(
        {.label = "test_shadow_depths", .size = 1024, .usage = BufferUsage::Storage | BufferUsage::CopyDst});
    queue.write_buffer(b, 0, depths.data(), 1024);
    gpu::ShaderModule m = device.create_shader_module({.label = "test_shadow_write", .code = kCode});
    // No pipeline layout is given, so one is derived from the shader, and the bind group has to
    // take its layout from this pipeline. Compare mode Always lets each written depth replace the
    // stored one whatever its value.
    gpu::RenderPipeline pipe = device.create_render_pipeline(
        {.label = "test_shadow_write",
         .vertex = {.module = m, .entry_point = "vs"},
         .depth_stencil = gpu::DepthStencilState{.format = gpu::TextureFormat::Depth32Float,
                                                 .depth_write_enabled = true,
                                                 .depth_compare = gpu::CompareFunction::Always},
         .fragment = gpu::FragmentState{.module = m, .entry_point = "fs"}});
    gpu::BindGroup bg = device.create_bind_group(
        {.label = "test_shadow_write", .layout = pipe.get_bind_group_layout(0), .entries = {{.binding = 0, .buffer = b}}});
    auto enc = device.create_command_encoder({.label = "test_shadow_write"});
    gpu::RenderPassDescriptor d{.label = "test_shadow_write"};
    d.depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{
        .view = shadow_.create_view(
            {.dimension = gpu::TextureViewDimension::D2, .base_array_layer = 0, .array_layer_count = 1})};
    gpu::RenderPassEncoder pass = enc.begin_render_pass(d);
    pass.set_pipeline(pipe);
    pass.set_bind_group(0, bg);
    pass.draw(3);
    pass.end();
    queue.submit(enc.finish());
}

// Needs a rig built with local_shadows; 6 is that texture's layer count.
void SceneRig::clear_local_shadow(float depth) { clear_depth_layers(device, queue, local_shadow_, 6, depth); }

// Needs a rig built with vsm; 4 is the layer count of vsm_pages_.
void SceneRig::clear_vsm_pages(float depth) { clear_depth_layers(device, queue, vsm_pages_, 4, depth); }

// Takes 32 * 32 * 3 = 3072 words, ordered by layer, then row, then column. The word for layer 1,
// row 2, column 3 is at 1024 + 64 + 3 = 1091. Needs a rig built with vsm. A row is 32 words of 4
// bytes, hence 128.
void SceneRig::write_page_table(const std::vector<uint32_t>& words) {
    queue.write_texture({.texture = vsm_table_}, words.data(), words.size() * 4,
                        {.bytes_per_row = 128, .rows_per_image = 32}, {32, 32, 3});
}

// Writes one matrix at the same offset in both buffers, so slot 3 starts at byte 192 in each. slot
// must be below 1024 to stay inside the 65536 bytes. For a joint that does not move, pass the same
// matrix twice.
void SceneRig::write_joint(uint32_t slot, const Mat4& current, const Mat4& previous) {
    queue.write_buffer(joints, uint64_t(slot) * 64, current.data(), 64);
    queue.write_buffer(joints_prev, uint64_t(slot) * 64, previous.data(), 64);
}

// Fills the 224-byte draw block by float index: mvp at 0, model at 16, mvp again at 32, tint at 48
// and misc at 52. All draws share this one buffer, yet a write between two draw calls affects only
// the later one, because draw submits its work before returning and the queue keeps order.
void SceneRig::write_uniforms(const Mat4& mvp, const Mat4& model, std::array<float, 4> misc) {
    float u[56] = {};
    std::memcpy(u, mvp.data(), 64);
    std::memcpy(u + 16, model.data(), 64);
    std::memcpy(u + 32, mvp.data(), 64);
    u[48] = u[49] = u[50] = u[51] = 1.0f;  // tint
    std::memcpy(u + 52, misc.data(), 16);
    queue.write_buffer(uniforms, 0, u, sizeof(u));
}

// Builds a fresh factor buffer, normal texture and bind group per call, so several materials can
// coexist. The 52 floats are three vec4 factors followed, from index 12, by five UV transforms of
// two vec4 rows each: 12 + 5 * 8 = 52, or 208 bytes.
gpu::BindGroup SceneRig::material(const RigMaterial& m) {
    float f[52] = {};
    std::memcpy(f, m.metal_rough.data(), 16);
    std::memcpy(f + 4, m.emissive.data(), 16);
    std::memcpy(f + 8, m.spec_gloss.data(), 16);
    for (int t = 0; t < 5; ++t) {
        // Each transform is set to identity, so UVs pass through unchanged. row0[5] is the y
        // component of the second row, since that row starts at row0[4].
        float* row0 = f + 12 + t * 8;
        row0[0] = 1;  // (1, 0, 0) . (u, v, 1)
        row0[5] = 1;  // (0, 1, 0) . (u, v, 1)
    }
    // The w components of the transform rows are not needed for the UV product, so they carry
    // extra scalars. Rows 2 and 3 belong to the second transform (t = 1) and land at f[23] and
    // f[27]; row 8 opens the fifth (t = 4), putting the occlusion strength at f[47]. These lines
    // must follow the memcpy and identity setup only in layout, as they touch separate floats.
    f[12 + 2 * 4 + 3] = 1.0f;  // normal x scale (uv_transforms[2].w)
    f[12 + 3 * 4 + 3] = 1.0f;  // normal y scale
    f[12 + 8 * 4 + 3] = m.occlusion_strength;
    gpu::Buffer factors = device.create_buffer(
        {.label = "test_material_factors", .size = 208, .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
    queue.write_buffer(factors, 0, f, 208);
    uint16_t n[4];
    // A half-float texel lets a test use normal values that 8-bit unorm could not hold exactly or
    // at all, such as negative ones.
    for (int i = 0; i < 4; ++i) n[i] = to_half(m.normal_texel[i]);
    gpu::Texture normal = device.create_texture_with_data(queue,
                                                          {.label = "test_normal",
                                                           .size = {1, 1, 1},
                                                           .format = gpu::TextureFormat::Rgba16Float,
                                                           .usage = TextureUsage::TextureBinding},
                                                          n, 8);
    // Holds the texture beyond this call, since the bind group is given just a view of it.
    keep_.push_back(normal);
    gpu::TextureView w = white_.create_view();
    gpu::TextureView occlusion = w;
    if (m.occlusion_texel != 1.0f) {
        // Only red varies. Clamping first keeps the rounded value within a byte; 0.5 becomes
        // lround(127.5) = 128, which samples as about 0.502, so expected results should allow for
        // that step.
        const uint8_t o[4] = {uint8_t(std::lround(std::clamp(m.occlusion_texel, 0.0f, 1.0f) * 255.0f)), 255, 255, 255};
        gpu::Texture t = device.create_texture_with_data(queue,
                                                         {.label = "test_occlusion",
                                                          .size = {1, 1, 1},
                                                          .format = gpu::TextureFormat::Rgba8Unorm,
                                                          .usage = TextureUsage::TextureBinding},
                                                         o, 4);
        keep_.push_back(t);
        occlusion = t.create_view();
    }
    return device.create_bind_group({.label = "test_material_bg",
                                     .layout = material_layout,
                                     .entries = {{.binding = 0, .texture_view = w},
                                                 {.binding = 1, .sampler = linear_},
                                                 {.binding = 2, .texture_view = normal.create_view()},
                                                 {.binding = 3, .sampler = linear_},
                                                 {.binding = 4, .texture_view = w},
                                                 {.binding = 5, .sampler = linear_},
                                                 {.binding = 6, .texture_view = w},
                                                 {.binding = 7, .sampler = linear_},
                                                 {.binding = 8, .buffer = factors},
                                                 {.binding = 9, .texture_view = occlusion},
                                                 {.binding = 10, .sampler = linear_}}});
}

// Compare mode and depth write are parameters so a test can, for example, draw against depth laid
// down by an earlier pass. Culling is off, so the winding of test meshes does not matter. The four
// colour formats must keep the order of the attachments in draw and the formats in targets().
gpu::RenderPipeline SceneRig::main_pipeline(const gpu::ShaderModule& module, gpu::CompareFunction compare,
                                            bool depth_write) {
    using F = gpu::TextureFormat;
    return device.create_render_pipeline(
        {.label = "test_scene_pipeline",
         .layout = pipeline_layout,
         .vertex = {.module = module, .entry_point = "vs_main_scene", .buffers = {alder::scene_vertex_buffer_layout()}},
         .primitive = {.cull_mode = gpu::CullMode::None},
         .depth_stencil =
             gpu::DepthStencilState{
                 .format = F::Depth32Float, .depth_write_enabled = depth_write, .depth_compare = compare},
         .fragment = gpu::FragmentState{.module = module,
                                        .entry_point = "fs_main_scene",
                                        .targets = {{.format = F::Rgba16Float},
                                                    {.format = F::Rg8Unorm},
                                                    {.format = F::Rg16Float},
                                                    {.format = F::Rgba8Unorm}}}});
}

// CopySrc is what allows read and depth_image to copy the textures back after drawing.
RigTargets SceneRig::targets() {
    auto make = [&](const char* label, gpu::TextureFormat f) {
        return device.create_texture({.label = label,
                                      .size = {kRigSize, kRigSize, 1},
                                      .format = f,
                                      .usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc});
    };
    using F = gpu::TextureFormat;
    return {make("test_hdr", F::Rgba16Float), make("test_material", F::Rg8Unorm), make("test_velocity", F::Rg16Float),
            make("test_albedo", F::Rgba8Unorm), make("test_depth", F::Depth32Float)};
}

gpu::Buffer SceneRig::vertex_buffer(const std::vector<RigVertex>& v) {
    gpu::Buffer b = device.create_buffer({.label = "test_vb",
                                          .size = v.size() * sizeof(RigVertex),
                                          .usage = BufferUsage::Vertex | BufferUsage::CopyDst});
    queue.write_buffer(b, 0, v.data(), v.size() * sizeof(RigVertex));
    return b;
}

gpu::Buffer SceneRig::index_buffer(const std::vector<uint32_t>& i) {
    // Rounds the size up to a multiple of 4, as buffer writes require. With 4-byte indices it
    // already is one: 6 indices give (24 + 3) & ~3 = 24.
    gpu::Buffer b = device.create_buffer({.label = "test_ib",
                                          .size = (i.size() * 4 + 3) & ~size_t(3),
                                          .usage = BufferUsage::Index | BufferUsage::CopyDst});
    queue.write_buffer(b, 0, i.data(), i.size() * 4);
    return b;
}

// Records and submits one indexed draw. Colour targets are cleared on each colour draw, so a
// second one replaces the first image, while clear_depth = false keeps the depth of an earlier
// draw. A prepass is thus a depth_only draw with clear_depth set, followed by a colour draw
// without it.
void SceneRig::draw(const RigTargets& t, const gpu::RenderPipeline& pipeline, const gpu::BindGroup& material,
                    const gpu::Buffer& vb, const gpu::Buffer& ib, uint32_t index_count, bool clear_depth,
                    bool depth_only) {
    // Queued ahead of the submit below, so the pass sees the current lighting block.
    write_lighting();
    auto enc = device.create_command_encoder({.label = "test_scene_draw"});
    gpu::RenderPassDescriptor pass_desc{.label = "test_scene_pass"};
    // Leaves one empty colour slot and no colour views. The pipeline passed in has to match such a
    // pass; one from main_pipeline declares four colour formats and does not.
    if (depth_only)
        pass_desc.color_attachments.push_back({});
    else
        for (const gpu::Texture* tex : {&t.color, &t.material, &t.velocity, &t.albedo})
            pass_desc.color_attachments.push_back({.view = tex->create_view(), .load_op = gpu::LoadOp::Clear});
    pass_desc.depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{
        .view = t.depth.create_view(), .depth_load_op = clear_depth ? gpu::LoadOp::Clear : gpu::LoadOp::Load};
    auto pass = enc.begin_render_pass(pass_desc);
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, draw_bg);
    pass.set_bind_group(1, lighting_bg);
    pass.set_bind_group(2, material);
    pass.set_bind_group(3, joint_bg);
    pass.set_vertex_buffer(0, vb);
    pass.set_index_buffer(ib, gpu::IndexFormat::Uint32);
    pass.draw_indexed(index_count);
    pass.end();
    queue.submit(enc.finish());
}

// The second argument is bytes per texel: four halves, two bytes, two halves and four bytes. at()
// uses the same strides.
SceneRig::Images SceneRig::read(const RigTargets& t) {
    return {read_texture(t.color, 8), read_texture(t.material, 2), read_texture(t.velocity, 4),
            read_texture(t.albedo, 4)};
}

// Decodes one pixel from the tightly packed rows, with x and y both below kRigSize as there is no
// bounds check. Colour and velocity are converted from half to float; albedo and material stay raw
// bytes in 0..255. memcpy avoids reading a uint16_t through a byte pointer.
RigPixel SceneRig::Images::at(uint32_t x, uint32_t y) const {
    size_t i = size_t(y) * kRigSize + x;
    RigPixel p{};
    for (int c = 0; c < 4; ++c) {
        uint16_t h;
        std::memcpy(&h, color.data() + i * 8 + c * 2, 2);
        p.color[c] = half_to_float(h);
        p.albedo[c] = albedo[i * 4 + c];
    }
    for (int c = 0; c < 2; ++c) {
        uint16_t h;
        std::memcpy(&h, velocity.data() + i * 4 + c * 2, 2);
        p.velocity[c] = half_to_float(h);
        p.material[c] = material[i * 2 + c];
    }
    return p;
}

// Depth32Float texels are plain 32-bit floats, so the bytes are copied over as they are. The
// result is row by row, with pixel (x, y) at y * kRigSize + x.
std::vector<float> SceneRig::depth_image(const RigTargets& t) {
    std::vector<uint8_t> raw = read_texture(t.depth, 4);
    std::vector<float> out(raw.size() / 4);
    std::memcpy(out.data(), raw.data(), raw.size());
    return out;
}

// Four corners in the order top left, top right, bottom right, bottom left, spanning -1..1 in x
// and y with v running downwards. There are no repeated vertices, so the caller supplies indices
// such as 0,1,2, 0,2,3. c and t are copied unchanged into each vertex.
std::vector<RigVertex> rig_quad(std::array<float, 4> c, std::array<float, 4> t) {
    std::vector<RigVertex> v;
    const float corners[4][4] = {{-1, 1, 0, 0}, {1, 1, 1, 0}, {1, -1, 1, 1}, {-1, -1, 0, 1}};
    for (const auto& k : corners)
        v.push_back(RigVertex{
            {k[0], k[1], 0}, {0, 0, 1}, {c[0], c[1], c[2], c[3]}, {k[2], k[3]}, {}, {}, {t[0], t[1], t[2], t[3]}});
    return v;
}

// Read column by column, index 10 scales z and index 14 offsets it, so depth becomes 0 * z + 0.5 =
// 0.5 for any point with w = 1. x and y pass through, which makes rig_quad fill the viewport at
// one constant depth.
Mat4 rig_flat_mvp() {
    Mat4 m = mat_identity();
    m[10] = 0.0f;
    m[14] = 0.5f;
    return m;
}

}  // namespace shader_test
