#include "engine/renderer/post/tonemap_lut.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/half_float.hpp"

namespace alder {
namespace post_wgsl {
extern const std::string_view tonemap_lut;
extern const std::string_view tonemap_lut_bake;
}  // namespace post_wgsl

namespace {

// The value a texel stands for, clamped to the display range: what the table holds when the
// curve could not be baked.
std::vector<uint16_t> identity_table() {
    constexpr uint32_t n = k_tonemap_lut_size;
    std::vector<uint16_t> out;
    out.reserve(size_t(n) * n * n * 4);
    // x runs fastest, then y, then z, which is the tightly packed order a 3D texture upload
    // expects. Swapping the loops would exchange the colour axes.
    for (uint32_t z = 0; z < n; ++z)
        for (uint32_t y = 0; y < n; ++y)
            for (uint32_t x = 0; x < n; ++x) {
                for (uint32_t i : {x, y, z}) {
                    // Indices 0 to 63 spread evenly over exponents -12.5 to 9, so the axis is
                    // logarithmic. Index 36 gives about 0.86, index 37 is already above 1, and
                    // from there up the clamp stores 1.0. The divisor is the table size less one
                    // and has to follow it.
                    const double hdr = std::exp2(-12.5 + 21.5 * double(i) / 63.0);
                    out.push_back(f32_to_f16(static_cast<float>(std::min(hdr, 1.0))));
                }
                // 1.0 as a half float, the opaque alpha of the texel.
                out.push_back(0x3C00);
            }
    return out;
}

}  // namespace

std::string_view tonemap_library_wgsl() { return post_wgsl::tonemap_lut; }

std::string tonemap_lut_bake_wgsl() {
    // The newline keeps the last line of the library from running into the first line of the bake
    // text.
    return std::string(post_wgsl::tonemap_lut) + "\n" + std::string(post_wgsl::tonemap_lut_bake);
}

TonemapLut tonemap_lut_bake(const gpu::Device& device, const gpu::Queue& queue) {
    return tonemap_lut_bake_from(device, queue, tonemap_lut_bake_wgsl(), gpu::TextureUsage::None);
}

void tonemap_lut_bake_prewarm(const gpu::Device& device) {
    // The scope swallows validation errors from this trial compile, so a bad shader is reported
    // once, by the real bake. The push needs its matching pop on the way out.
    device.push_error_scope(gpu::ErrorFilter::Validation);
    gpu::ShaderModule module = device.create_shader_module({.code = tonemap_lut_bake_wgsl()});
    gpu::BindGroupLayout layout = device.create_bind_group_layout(
        {.entries = {{.binding = 0,
                      .visibility = gpu::ShaderStage::Compute,
                      .storage_texture = {.access = gpu::StorageTextureAccess::WriteOnly,
                                          .format = gpu::TextureFormat::Rgba16Float,
                                          .view_dimension = gpu::TextureViewDimension::D3}}}});
    gpu::PipelineLayout pl = device.create_pipeline_layout({.bind_group_layouts = {layout}});
    device.create_compute_pipeline({.layout = pl, .module = module, .entry_point = "bake"});
    (void)device.pop_error_scope();
}

TonemapLut tonemap_lut_bake_from(const gpu::Device& device, const gpu::Queue& queue, const std::string& bake_source,
                                 gpu::TextureUsage extra_usage) {
    constexpr uint32_t n = k_tonemap_lut_size;
    gpu::TextureDescriptor desc{
        .label = "tonemap_lut",
        .size = {n, n, n},
        .dimension = gpu::TextureDimension::D3,
        .format = gpu::TextureFormat::Rgba16Float,
        .usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::StorageBinding | extra_usage};
    TonemapLut lut;
    lut.texture = device.create_texture(desc);
    lut.view = lut.texture.create_view();

    // The scope stays open until after the submit, so a validation error in the shader, layout,
    // pipeline, encoding or submission ends up in the one check below.
    device.push_error_scope(gpu::ErrorFilter::Validation);
    {
        gpu::ShaderModule module = device.create_shader_module({.label = "tonemap_lut_bake", .code = bake_source});
        gpu::BindGroupLayout layout = device.create_bind_group_layout(
            {.label = "tonemap_lut_bake_layout",
             .entries = {{.binding = 0,
                          .visibility = gpu::ShaderStage::Compute,
                          .storage_texture = {.access = gpu::StorageTextureAccess::WriteOnly,
                                              .format = gpu::TextureFormat::Rgba16Float,
                                              .view_dimension = gpu::TextureViewDimension::D3}}}});
        gpu::PipelineLayout pl =
            device.create_pipeline_layout({.label = "tonemap_lut_bake_pl_layout", .bind_group_layouts = {layout}});
        gpu::ComputePipeline pipeline = device.create_compute_pipeline(
            {.label = "tonemap_lut_bake", .layout = pl, .module = module, .entry_point = "bake"});
        gpu::BindGroup bg = device.create_bind_group(
            {.label = "tonemap_lut_bake_bg", .layout = layout, .entries = {{.binding = 0, .texture_view = lut.view}}});
        gpu::CommandEncoder enc = device.create_command_encoder({.label = "tonemap_lut_bake"});
        gpu::ComputePassEncoder pass = enc.begin_compute_pass();
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, bg);
        // With 16 groups on each axis of a 64-texel table, the shader's workgroup has to cover 4
        // texels per axis to fill it.
        pass.dispatch_workgroups(16, 16, 16);
        pass.end();
        queue.submit(enc.finish());
    }
    const std::optional<gpu::Error> error = device.pop_error_scope();
    if (!error) return lut;

    std::fprintf(stderr, "alder: tonemap_lut bake failed, using the identity tone table: %s\n", error->message.c_str());
    // The bake texture has no copy usage: the fallback is a texture of its own.
    desc.usage = desc.usage | gpu::TextureUsage::CopyDst;
    const std::vector<uint16_t> identity = identity_table();
    // The size is in bytes, two per half float: 64 * 64 * 64 * 4 values make 2,097,152 bytes.
    lut.texture = device.create_texture_with_data(queue, desc, identity.data(), identity.size() * 2);
    lut.view = lut.texture.create_view();
    return lut;
}

}  // namespace alder
