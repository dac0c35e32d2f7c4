// Shared head of the fog shaders: the parameter block and the froxel mapping.
struct FogLight {
    pos_range: vec4<f32>,
    color: vec4<f32>,
};

struct FogParams {
    inv_view: mat4x4<f32>,
    prev_view_proj: mat4x4<f32>,
    cascade_vps: array<mat4x4<f32>, 3>,
    cascade_splits: vec4<f32>,
    proj: vec4<f32>,
    depth: vec4<f32>,   // near, far, ln(far / near), history weight
    lin: vec4<f32>,     // P[2][2], P[3][2], frame counter, light count
    grid: vec4<f32>,
    medium: vec4<f32>,  // density, height reference, falloff, anisotropy
    ambient: vec4<f32>,
    sun_dir: vec4<f32>,
    sun_color: vec4<f32>,
    lights: array<FogLight, 8>,
};

@group(0) @binding(0) var<uniform> p: FogParams;

fn ign(q: vec2<f32>) -> f32 {
    return fract(52.9829189 * fract(dot(q, vec2<f32>(0.06711056, 0.00583715))));
}

// Exponential slices from the near to the far depth.
fn slice_depth(w: f32) -> f32 {
    return p.depth.x * exp(w * p.depth.z);
}

fn view_ray(uv: vec2<f32>) -> vec3<f32> {
    let ndc = vec2<f32>(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0);
    return vec3<f32>((ndc.x + p.proj.z) / p.proj.x, (ndc.y + p.proj.w) / p.proj.y, -1.0);
}
