/*
 * Turns CPU float arrays into GPU textures for tests and turns textures back into CPU values, all
 * on the device and queue of the shared gpu_context. Float data goes through an allocation and
 * then a queue upload, with a conversion to half floats when the format needs it. Depth data takes
 * one more step: it is uploaded to a float texture, then drawn into the depth attachment. The
 * readers unpack the raw bytes of shader_test::read_texture, so the caller must pick the one
 * matching the texture's texel size.
 */
#include "ssfx_fixture.hpp"

#include <cmath>
#include <cstring>

namespace ssfx_test {

using shader_test::gpu_context;

Target make_target(const std::string& label, uint32_t w, uint32_t h, gpu::TextureFormat format,
                   gpu::TextureUsage usage) {
    Target t;
    t.texture =
        gpu_context().device.create_texture({.label = label, .size = {w, h, 1}, .format = format, .usage = usage});
    t.view = t.texture.create_view();
    return t;
}

// Moves the exponent from bias 127 to bias 15 and keeps the top 10 mantissa bits: 1.0f has
// exponent field 127, which becomes 15 and gives 0x3c00.
uint16_t float_to_half(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000;
    const int32_t exp = int32_t((x >> 23) & 0xff) - 127 + 15;
    uint32_t mant = x & 0x7fffff;
    // A NaN also has an exponent above 31 here, so it must be caught before the next test turns it
    // into infinity.
    if (std::isnan(f)) return uint16_t(sign | 0x7e00);
    // 65536 is 2^16, so exp is 31 and the result is infinity with the sign kept.
    if (exp >= 31) return uint16_t(sign | 0x7c00);
    if (exp <= 0) {
        // Zero arrives with exp -112; without this return the shift below would be 126, beyond the
        // 32-bit width.
        if (exp < -10) return uint16_t(sign);
        mant |= 0x800000;
        // Subnormal halves store the leading 1 explicitly: 2^-15 has exp 0, and 0x800000 >> 14
        // gives 0x200.
        return uint16_t(sign | (mant >> (14 - exp)));
    }
    // Round to nearest.
    uint32_t h = sign | (uint32_t(exp) << 10) | (mant >> 13);
    // Tests the highest dropped bit. A carry out of a full mantissa runs into the exponent, as
    // intended: 65520 goes from 0x7bff to 0x7c00, infinity.
    if (mant & 0x1000) h += 1;
    return uint16_t(h);
}

// `values` must hold w * h texels with all their channels, tightly packed by row, because the row
// pitch is computed from w alone.
void write_float(const Target& t, uint32_t w, uint32_t h, gpu::TextureFormat format, const std::vector<float>& values) {
    auto& q = gpu_context().queue;
    if (format == gpu::TextureFormat::Rgba16Float) {
        std::vector<uint16_t> half(values.size());
        for (size_t i = 0; i < values.size(); ++i) half[i] = float_to_half(values[i]);
        q.write_texture({.texture = t.texture}, half.data(), half.size() * 2,
                        {.bytes_per_row = w * 8, .rows_per_image = h}, {w, h, 1});
    } else {
        // Any format other than the two named is laid out as four 32-bit floats per texel.
        const uint32_t channels =
            format == gpu::TextureFormat::R32Float ? 1 : (format == gpu::TextureFormat::Rg32Float ? 2 : 4);
        q.write_texture({.texture = t.texture}, values.data(), values.size() * 4,
                        {.bytes_per_row = w * 4 * channels, .rows_per_image = h}, {w, h, 1});
    }
}

Target float_target(const std::string& label, uint32_t w, uint32_t h, gpu::TextureFormat format,
                    const std::vector<float>& values, gpu::TextureUsage extra) {
    // CopyDst is required by the upload that follows and by later write_float calls on the same
    // target.
    Target t = make_target(label, w, h, format, gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst | extra);
    write_float(t, w, h, format, values);
    return t;
}

Target depth_target(uint32_t w, uint32_t h, const std::vector<float>& depths) {
    auto& g = gpu_context();
    Target src = float_target("ssfx_depth_source", w, h, gpu::TextureFormat::R32Float, depths);
    Target depth = make_target("ssfx_depth", w, h, gpu::TextureFormat::Depth32Float,
                               gpu::TextureUsage::TextureBinding | gpu::TextureUsage::RenderAttachment);
    // Vertices 0, 1 and 2 land at (-1,-1), (3,-1) and (-1,3), one triangle covering the whole
    // viewport. The fragment position is a pixel centre, so (0.5, 0.5) truncates to texel (0, 0)
    // and each pixel copies its own depth.
    static const char* kShader = R"(
@group(0) @binding(0) var src: texture_2d<f32>;
@vertex fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    return vec4<f32>(f32(i & 1u) * 4.0 - 1.0, f32(i >> 1u) * 4.0 - 1.0, 0.0, 1.0);
}
struct Out { @builtin(frag_depth) depth: f32 };
@fragment fn fs_main(@builtin(position) p: vec4<f32>) -> Out {
    var o: Out;
    o.depth = textureLoad(src, vec2<i32>(p.xy), 0).r;
    return o;
}
)";
    gpu::ShaderModule m = g.device.create_shader_module({.label = "ssfx_depth_fill", .code = kShader});
    gpu::BindGroupLayout layout = g.device.create_bind_group_layout(
        {.label = "ssfx_depth_fill_layout",
         .entries = {{.binding = 0,
                      .visibility = gpu::ShaderStage::Fragment,
                      .texture = {.sample_type = gpu::TextureSampleType::UnfilterableFloat}}}});
    // There is no colour target. The Always comparison makes the stored depth independent of the
    // clear value.
    gpu::RenderPipeline pipeline = g.device.create_render_pipeline(
        {.label = "ssfx_depth_fill",
         .layout = g.device.create_pipeline_layout({.label = "ssfx_depth_fill", .bind_group_layouts = {layout}}),
         .vertex = {.module = m, .entry_point = "vs_main"},
         .depth_stencil = gpu::DepthStencilState{.format = gpu::TextureFormat::Depth32Float,
                                                 .depth_write_enabled = true,
                                                 .depth_compare = gpu::CompareFunction::Always},
         .fragment = gpu::FragmentState{.module = m, .entry_point = "fs_main"}});
    gpu::BindGroup bg = g.device.create_bind_group(
        {.label = "ssfx_depth_fill", .layout = layout, .entries = {{.binding = 0, .texture_view = src.view}}});
    submit([&](gpu::CommandEncoder& enc) {
        gpu::RenderPassEncoder pass = enc.begin_render_pass(
            {.label = "ssfx_depth_fill",
             .depth_stencil_attachment = gpu::RenderPassDepthStencilAttachment{.view = depth.view,
                                                                               .depth_load_op = gpu::LoadOp::Clear,
                                                                               .depth_store_op = gpu::StoreOp::Store,
                                                                               .depth_clear_value = 1.0f}});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, bg);
        pass.draw(3);
        // The pass has to end before submit() finishes the encoder.
        pass.end();
    });
    return depth;
}

std::vector<float> read_r32(const gpu::Texture& t) {
    const std::vector<uint8_t> raw = shader_test::read_texture(t, 4);
    std::vector<float> out(raw.size() / 4);
    std::memcpy(out.data(), raw.data(), raw.size());
    return out;
}

// Each texel is 8 bytes, four halves, so the result has four floats per texel: a 2 x 2 texture
// gives 16.
std::vector<float> read_rgba16f(const gpu::Texture& t) {
    const std::vector<uint8_t> raw = shader_test::read_texture(t, 8);
    std::vector<float> out(raw.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        uint16_t h;
        std::memcpy(&h, raw.data() + i * 2, 2);
        out[i] = shader_test::half_to_float(h);
    }
    return out;
}

std::vector<uint8_t> read_rgba8(const gpu::Texture& t) { return shader_test::read_texture(t, 4); }

}  // namespace ssfx_test
