/*
 * Builds the GPU objects of scene drawing from one shader text, one vertex layout and one uniform
 * buffer. The shader modules come from a chain in which the text gets its tier shading, then its
 * splices, then loses its prepass block, so an early edit reaches all the modules. The depth
 * prepass pipelines take such a module, pick their entry points by name and are handed out as lazy
 * references. The bind groups cut the model uniform buffer into slots of fixed stride.
 */
#include "engine/renderer/materials/scene_pipelines.hpp"

#include "engine/renderer/materials/scene_shader.hpp"

namespace alder {

// The attributes are packed without gaps: each offset is the previous offset plus the previous
// size, so the two floats at 40 take 8 bytes and the next attribute starts at 48. The last one
// ends at 80 + 16 = 96, the stride, so a changed format moves all later offsets and the stride
// with it.
gpu::VertexBufferLayout scene_vertex_buffer_layout() {
    using F = gpu::VertexFormat;
    return {.array_stride = kSceneVertexStride,
            .step_mode = gpu::VertexStepMode::Vertex,
            .attributes = {{F::Float32x3, 0, 0},
                           {F::Float32x3, 12, 1},
                           {F::Float32x4, 24, 2},
                           {F::Float32x2, 40, 3},
                           {F::Float32x4, 48, 4},
                           {F::Float32x4, 64, 5},
                           {F::Float32x4, 80, 6}}};
}

SceneShaderModules scene_shader_modules_create(const gpu::Device& device, bool froxel, bool vsm,
                                               const SceneShadowSplices& splices) {
    // The tier variant has to come before the specialisation. It replaces shade_main_scene as a
    // whole, and would throw away a light loop or shadow term already spliced into that function.
    ShaderText tiered = scene_shading_tier_variant(ShaderText(scene_shader_source()));
    SceneShaderModules m;
    m.scene_text = scene_shader_specialize(tiered.view(), froxel, vsm, splices);
    // Stripped from the specialised text, so both modules carry the same light loop and shadow
    // splices.
    m.prepassed_text = prepass_strip(m.scene_text);
    m.scene = device.create_shader_module({.label = "scene_shader", .code = m.scene_text});
    m.prepassed = device.create_shader_module({.label = "scene_shader_prepassed", .code = m.prepassed_text});
    m.prepassed_default_textures = device.create_shader_module(
        {.label = "scene_shader_prepassed_default_textures", .code = default_texture_reads_fold(m.prepassed_text)});
    return m;
}

LazyPipelineRef depth_prepass_pipeline_create(const gpu::Device& device, const gpu::PipelineLayout& layout,
                                              const gpu::ShaderModule& module, const std::string& label,
                                              bool visibility_target, gpu::CullMode cull_mode, bool alpha_tested,
                                              gpu::FrontFace front_face) {
    // The entry points go in pairs with the vertex stage below: fs_depth_prepass reads a
    // VertexOutputScene, which vs_main_scene must supply, while fs_depth_prepass_opaque takes no
    // inputs and can run behind vs_depth_scene.
    gpu::FragmentState fragment{.module = module,
                                .entry_point = alpha_tested ? "fs_depth_prepass" : "fs_depth_prepass_opaque"};
    // A pipeline has to declare the color formats of the pass it is used in. The masked Rg32Uint
    // slot meets that rule without writing; otherwise the single slot is left Undefined.
    if (visibility_target)
        fragment.targets.push_back(
            {.format = gpu::TextureFormat::Rg32Uint, .blend = std::nullopt, .write_mask = gpu::ColorWrites::None});
    else
        fragment.targets.push_back({.format = gpu::TextureFormat::Undefined});
    gpu::RenderPipelineDescriptor desc{
        .label = label,
        .layout = layout,
        .vertex = {.module = module,
                   .entry_point = alpha_tested ? "vs_main_scene" : "vs_depth_scene",
                   .buffers = {scene_vertex_buffer_layout()}},
        .primitive = {.topology = gpu::PrimitiveTopology::TriangleList,
                      .front_face = front_face,
                      .cull_mode = cull_mode},
        .depth_stencil = gpu::DepthStencilState{.format = gpu::TextureFormat::Depth32Float,
                                                .depth_write_enabled = true,
                                                .depth_compare = gpu::CompareFunction::Less},
        .multisample = {.count = 1},
        .fragment = std::move(fragment),
    };
    return lazy_render_pipeline_new(device, desc);
}

DepthPrepassPipelines depth_prepass_pipelines_create(const gpu::Device& device, const gpu::PipelineLayout& layout,
                                                     const gpu::ShaderModule& m, bool visibility_buffer_module) {
    using gpu::CullMode;
    DepthPrepassPipelines p;
    p.alpha_tested =
        depth_prepass_pipeline_create(device, layout, m, "scene_depth_prepass_pipeline", false, CullMode::None, true);
    p.opaque = depth_prepass_pipeline_create(device, layout, m, "scene_depth_prepass_opaque_pipeline", false,
                                             CullMode::None, false);
    // Without the visibility-buffer module the reference keeps its default state, so callers must
    // check it before use.
    if (visibility_buffer_module)
        p.visibility = depth_prepass_pipeline_create(device, layout, m, "scene_depth_visibility_prepass_pipeline", true,
                                                     CullMode::None, true);
    p.node = depth_prepass_pipeline_create(device, layout, m, "scene_node_depth_prepass_pipeline",
                                           visibility_buffer_module, CullMode::Back, true);
    p.node_opaque = depth_prepass_pipeline_create(device, layout, m, "scene_node_depth_prepass_opaque_pipeline",
                                                  visibility_buffer_module, CullMode::Back, false);
    // A mirroring transform reverses the winding on screen. With counter-clockwise front faces,
    // back-face culling would drop the visible side of such nodes and keep the hidden one.
    p.node_mirrored = depth_prepass_pipeline_create(device, layout, m, "scene_node_depth_prepass_mirrored_pipeline",
                                                    visibility_buffer_module, CullMode::Back, true, gpu::FrontFace::Cw);
    return p;
}

// Element i of the result belongs to slot first_slot + i, not to slot i. An empty or reversed
// range gives an empty vector.
std::vector<gpu::BindGroup> model_uniform_bind_groups_collect(const gpu::Device& device,
                                                              const gpu::BindGroupLayout& layout,
                                                              const gpu::Buffer& model_uniforms, uint64_t first_slot,
                                                              uint64_t end_slot) {
    std::vector<gpu::BindGroup> groups;
    // The difference is unsigned: slots 5 to 3 would wrap to a huge reservation without this test.
    if (end_slot > first_slot) groups.reserve(end_slot - first_slot);
    // Slot 3 starts at 3 * 256 = 768 and exposes bytes 768 to 991; the other 32 bytes are padding
    // that keeps each offset a multiple of 256. The buffer must reach at least (end_slot - 1) *
    // 256 + 224 bytes.
    for (uint64_t s = first_slot; s < end_slot; ++s)
        groups.push_back(device.create_bind_group({.label = "model_uniform_bg",
                                                   .layout = layout,
                                                   .entries = {{.binding = 0,
                                                                .buffer = model_uniforms,
                                                                .offset = s * kModelUniformSlotStride,
                                                                .size = kUniforms3DBytes}}}));
    return groups;
}

}  // namespace alder
