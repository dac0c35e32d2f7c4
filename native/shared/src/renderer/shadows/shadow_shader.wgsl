// Opaque shadow casters: depth only.
struct ShadowUniforms {
    light_vp: mat4x4<f32>,
    model: mat4x4<f32>,
    misc: vec4<f32>,
    wind: vec4<f32>,
}

@group(0) @binding(0) var<uniform> su: ShadowUniforms;

@vertex
fn vs_shadow(@location(0) position: vec3<f32>) -> @builtin(position) vec4<f32> {
    let p = foliage_wind_local(position, su.model, su.wind, su.misc.z, 0.0);
    return su.light_vp * su.model * vec4<f32>(p, 1.0);
}
