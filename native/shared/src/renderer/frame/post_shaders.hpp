// WGSL of the scene compose as the frame runs it while its effects are off: it carries the HDR
// image unchanged.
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

}  // namespace alder
