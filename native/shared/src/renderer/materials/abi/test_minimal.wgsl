// Minimal opaque material: the ABI header, a pulsing colour.
#include "material_abi.wgsl"

struct VsOut {
    @builtin(position) clip: vec4<f32>,
    @location(0) cur_clip: vec4<f32>,
    @location(1) prev_clip: vec4<f32>,
    @location(2) uv: vec2<f32>,
};

@vertex
fn vs_main(v: VertexInput) -> VsOut {
    var o: VsOut;
    let p = vec4<f32>(v.position, 1.0);
    o.clip = draw.mvp * p;
    o.cur_clip = o.clip;
    o.prev_clip = draw.prev_mvp * p;
    o.uv = v.uv;
    return o;
}

@fragment
fn fs_main(i: VsOut) -> OpaqueOut {
    let pulse = 0.5 + 0.5 * sin(frame.time * 3.0);
    let tint = material.base_color.rgb * textureSample(base_color_tex, base_color_samp, i.uv).rgb;
    var o: OpaqueOut;
    o.hdr = vec4<f32>(tint * vec3<f32>(1.0, pulse, 0.25), 1.0);
    o.material = vec2<f32>(material.metal_rough.x, material.metal_rough.y);
    o.velocity = abi_motion_vector(i.cur_clip, i.prev_clip);
    o.albedo = vec4<f32>(tint, 1.0);
    return o;
}
