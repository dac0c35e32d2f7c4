// The environment-map sky: an equirectangular HDR image behind the scene.
struct SkyUniforms {
    right: vec4<f32>,
    up: vec4<f32>,
    forward: vec4<f32>,
    intensity: vec4<f32>,
};

@group(0) @binding(0) var<uniform> u: SkyUniforms;
@group(0) @binding(1) var env_tex: texture_2d<f32>;
@group(0) @binding(2) var env_samp: sampler;

const PI: f32 = 3.14159265;

struct SkyVsOut {
    @builtin(position) position: vec4<f32>,
    @location(0) ndc: vec2<f32>,
};

struct SkyFsOut {
    @location(0) color: vec4<f32>,
    @location(1) material: vec2<f32>,
    @location(2) motion: vec2<f32>,
    @location(3) albedo: vec4<f32>,
};

@vertex
fn sky_vs(@builtin(vertex_index) i: u32) -> SkyVsOut {
    let x = f32((i & 1u) * 4u) - 1.0;
    let y = f32((i >> 1u) * 4u) - 1.0;
    return SkyVsOut(vec4<f32>(x, y, 1.0, 1.0), vec2<f32>(x, y));
}

@fragment
fn sky_fs(in: SkyVsOut) -> SkyFsOut {
    let dir = normalize(u.forward.xyz + in.ndc.x * u.right.xyz + in.ndc.y * u.up.xyz);
    let w = f32(textureDimensions(env_tex, 0).x);
    var su = fract(atan2(dir.z, dir.x) / (2.0 * PI));
    su = clamp(su, 0.5 / w, 1.0 - 0.5 / w);
    let sv = min(acos(clamp(dir.y, -1.0, 1.0)) / PI, 0.5);
    let radiance = textureSampleLevel(env_tex, env_samp, vec2<f32>(su, sv), 0.0).rgb * u.intensity.x;
    return SkyFsOut(vec4<f32>(radiance, 1.0), vec2<f32>(0.0, 1.0), vec2<f32>(0.0), vec4<f32>(0.0));
}
