// Mip 0 of the procedural environment: the sky-view table resampled onto an equirectangular map
// (u = azimuth / 2 pi, v = angle from the zenith / pi).
struct BakeParams {
    dims: vec4<f32>,
};

@group(0) @binding(0) var<uniform> u: BakeParams;
@group(0) @binding(1) var sky_view_lut: texture_2d<f32>;
@group(0) @binding(2) var lut_samp: sampler;

@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    let x = f32((i & 1u) * 4u) - 1.0;
    let y = f32((i >> 1u) * 4u) - 1.0;
    return vec4<f32>(x, y, 0.0, 1.0);
}

@fragment
fn fs_main(@builtin(position) position: vec4<f32>) -> @location(0) vec4<f32> {
    let uv = position.xy / u.dims.xy;
    let c = textureSampleLevel(sky_view_lut, lut_samp, vec2<f32>(uv.x, 1.0 - uv.y), 0.0).rgb;
    return vec4<f32>(c, 1.0);
}
