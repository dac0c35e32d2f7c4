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
