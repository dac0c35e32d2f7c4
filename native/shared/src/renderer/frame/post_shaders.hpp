// WGSL of the scene compose and the final composite as the frame runs them while their effects
// are off: compose carries the HDR image unchanged; the final composite scales it by the exposure,
// tone-maps it through the baked tone table and writes the render format (the sRGB view encodes).
#pragma once

namespace alder {

inline constexpr const char* kFullscreenVertexWgsl = R"(struct FullscreenOut {
    @builtin(position) clip: vec4<f32>,
    @location(0) uv: vec2<f32>,
};

@vertex
fn vs_main(@builtin(vertex_index) index: u32) -> FullscreenOut {
    let xy = vec2<f32>(f32((index << 1u) & 2u), f32(index & 2u));
    var out: FullscreenOut;
    out.clip = vec4<f32>(xy * 2.0 - 1.0, 0.0, 1.0);
    out.uv = vec2<f32>(xy.x, 1.0 - xy.y);
    return out;
}
)";

inline constexpr const char* kSceneComposeWgsl = R"(
@group(0) @binding(1) var hdr_tex: texture_2d<f32>;
@group(0) @binding(2) var hdr_samp: sampler;

@fragment
fn fs_main(in: FullscreenOut) -> @location(0) vec4<f32> {
    return textureSampleLevel(hdr_tex, hdr_samp, in.uv, 0.0);
}
)";

inline constexpr const char* kCompositeWgsl = R"(
struct CompositeUniforms {
    exposure: vec4<f32>,
    misc: array<vec4<f32>, 3>,
};

@group(0) @binding(0) var hdr_tex: texture_2d<f32>;
@group(0) @binding(1) var hdr_samp: sampler;
@group(0) @binding(2) var<uniform> cu: CompositeUniforms;
@group(0) @binding(8) var tonemap_lut: texture_3d<f32>;

@fragment
fn fs_main(in: FullscreenOut) -> @location(0) vec4<f32> {
    let hdr = textureSampleLevel(hdr_tex, hdr_samp, in.uv, 0.0).rgb * cu.exposure.x;
    let mapped = textureSampleLevel(tonemap_lut, hdr_samp, tonemap_lut_uvw(hdr), 0.0).rgb;
    return vec4<f32>(mapped, 1.0);
}
)";

}  // namespace alder
