/*
 * Keeps a field of splats alive on the GPU by reading one texture and writing the next state into
 * the other. Callers append splats to the field's own queue; an update packs them into the uniform
 * block, records one compute pass and flips `a_is_current`. That flag alone decides which texture
 * is source, which is target and what the two accessors return, so a view fetched before an update
 * is the old field after it.
 */
#include "engine/renderer/gi/impulse_field.hpp"

#include <algorithm>
#include <cstring>

#include "engine/renderer/gi/embedded_wgsl.hpp"

namespace alder {

ImpulseField impulse_field_create(const gpu::Device& device, const gpu::Queue& queue) {
    ImpulseField f;
    f.device = device;
    f.queue.reserve(kImpulseMaxSplats);
    // The source is bound as unfilterable because R32Float cannot be filtered without an optional
    // device feature. The entries must stay in step with the bind group made in
    // impulse_field_update.
    f.layout = device.create_bind_group_layout(
        {.label = "impulse_field_bg_layout",
         .entries = {{.binding = 0,
                      .visibility = gpu::ShaderStage::Compute,
                      .texture = {.sample_type = gpu::TextureSampleType::UnfilterableFloat}},
                     {.binding = 1,
                      .visibility = gpu::ShaderStage::Compute,
                      .storage_texture = {.access = gpu::StorageTextureAccess::WriteOnly,
                                          .format = gpu::TextureFormat::R32Float}},
                     {.binding = 2,
                      .visibility = gpu::ShaderStage::Compute,
                      .buffer = {.type = gpu::BufferBindingType::Uniform, .min_binding_size = kImpulseInfoBytes}}}});
    gpu::PipelineLayout pl =
        device.create_pipeline_layout({.label = "impulse_field_pipeline_layout", .bind_group_layouts = {f.layout}});
    gpu::ShaderModule module =
        device.create_shader_module({.label = "impulse_field", .code = std::string(gi_wgsl::impulse_field)});
    f.pipeline = lazy_compute_pipeline_new(
        device, {.label = "impulse_field_pipeline", .layout = pl, .module = module, .entry_point = "cs_main"});
    f.info = device.create_buffer({.label = "impulse_field_info",
                                   .size = kImpulseInfoBytes,
                                   .usage = gpu::BufferUsage::Uniform | gpu::BufferUsage::CopyDst});
    // Each texture is source in one update and target in the next, so both need the sampled and
    // the storage usage. CopyDst, added below, is for the upload of zeros.
    const gpu::TextureUsage usage =
        gpu::TextureUsage::CopySrc | gpu::TextureUsage::TextureBinding | gpu::TextureUsage::StorageBinding;
    f.texture_a = device.create_texture({.label = "impulse_field_a",
                                         .size = {kImpulseFieldSize, kImpulseFieldSize, 1},
                                         .format = gpu::TextureFormat::R32Float,
                                         .usage = usage | gpu::TextureUsage::CopyDst});
    f.texture_b = device.create_texture({.label = "impulse_field_b",
                                         .size = {kImpulseFieldSize, kImpulseFieldSize, 1},
                                         .format = gpu::TextureFormat::R32Float,
                                         .usage = usage | gpu::TextureUsage::CopyDst});
    f.view_a = f.texture_a.create_view();
    f.view_b = f.texture_b.create_view();
    // Both fields start at zero.
    const std::vector<float> zeros(size_t(kImpulseFieldSize) * kImpulseFieldSize, 0.0f);
    for (const gpu::Texture& t : {f.texture_a, f.texture_b})
        queue.write_texture({.texture = t}, zeros.data(), zeros.size() * 4,
                            {.bytes_per_row = kImpulseFieldSize * 4, .rows_per_image = kImpulseFieldSize},
                            {kImpulseFieldSize, kImpulseFieldSize, 1});
    f.sampler = device.create_sampler({.label = "impulse_field_sampler"});
    return f;
}

// Layout: six floats at 0, the splat count at 24, four zero bytes, then splats from 32; 32 + 16 *
// 16 = 288 bytes. With 20 splats queued the count is 16 and the last four are left out.
std::array<uint8_t, kImpulseInfoBytes> impulse_field_info_bytes(const std::vector<ImpulseSplat>& queue) {
    std::array<uint8_t, kImpulseInfoBytes> b{};
    const float head[6] = {-64.0f, -64.0f, 128.0f, 128.0f, kImpulseDecay, 0.0f};
    std::memcpy(b.data(), head, sizeof head);
    const uint32_t count = uint32_t(std::min<size_t>(queue.size(), kImpulseMaxSplats));
    std::memcpy(b.data() + 24, &count, 4);
    // The guard avoids a memcpy from the possibly null data pointer of an empty vector.
    if (count) std::memcpy(b.data() + 32, queue.data(), size_t(count) * sizeof(ImpulseSplat));
    return b;
}

void impulse_field_update(ImpulseField& f, const gpu::Queue& queue, gpu::CommandEncoder& encoder) {
    const gpu::TextureView& src = f.a_is_current ? f.view_a : f.view_b;
    const gpu::TextureView& dst = f.a_is_current ? f.view_b : f.view_a;
    const std::array<uint8_t, kImpulseInfoBytes> info = impulse_field_info_bytes(f.queue);
    // Queue writes land before the command buffer submitted after them, so two updates recorded
    // for one submission would both read the later block.
    queue.write_buffer(f.info, 0, info.data(), info.size());
    // Splats beyond the first 16 are dropped here, not carried to the next update.
    f.queue.clear();
    // Source and target swap on each update, so the group is built anew.
    const gpu::BindGroup group = f.device.create_bind_group({.label = "impulse_field_bg",
                                                             .layout = f.layout,
                                                             .entries = {{.binding = 0, .texture_view = src},
                                                                         {.binding = 1, .texture_view = dst},
                                                                         {.binding = 2, .buffer = f.info}}});
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass({.label = "impulse_field_pass"});
    pass.set_pipeline(f.pipeline->compute_pipeline());
    pass.set_bind_group(0, group);
    // 256 / 8 = 32 groups a side; this divisor and the shader's workgroup size must change
    // together.
    pass.dispatch_workgroups(kImpulseFieldSize / 8, kImpulseFieldSize / 8, 1);
    pass.end();
    // Flipped at recording time: passes recorded from here on get the new field from the
    // accessors, and `src` and `dst` above had to be chosen before this.
    f.a_is_current = !f.a_is_current;
}

const gpu::TextureView& impulse_field_current_view(const ImpulseField& f) {
    return f.a_is_current ? f.view_a : f.view_b;
}
// Must test the flag the same way as the view accessor, or a copy and a binding would use
// different fields.
const gpu::Texture& impulse_field_current_texture(const ImpulseField& f) {
    return f.a_is_current ? f.texture_a : f.texture_b;
}

}  // namespace alder
